// The Zorvane operations: parse (sync, or async and polled), submit,
// retrieve once, and the webhook reader that has nothing to read.
#include "providers/zorvane/zorvane.hpp"

#include <chrono>
#include <utility>

#include "log.hpp"
#include "options.hpp"
#include "retry.hpp"

namespace vantorel {

using namespace std::chrono_literals;

namespace {

// Builds an input error tagged with this provider's id, for requests refused before anything is
// sent.
Error zorvane_input(std::string message) {
  return with_provider(input_error(std::move(message)), kZorvaneId);
}

// Attaches the service's job id to an error raised after the request was accepted, so the failure
// can be tied to that job.
Error with_job(Error e, const std::string& id) {
  e.job_id = id;
  return e;
}

// Only an object whose "status" is exactly the string "processing" counts, so any other reply,
// including a non-object, ends polling.
bool is_processing(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("status");
  return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == "processing";
}

// A "pages" value that is not a string counts as no selection when pages are counted.
std::optional<std::string_view> body_pages(const Json& body) {
  auto it = body.find("pages");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Accepted, polled while "processing", then fetched part by part.
Task<Result<ParseResponse>> run_async(const ZorvaneConfig& config, const DocumentRequest& request,
                                      const std::string& model, Json body) {
  // Runs before the post so that the body sent carries the async mode and cache settings.
  if (auto ok = zorvane_check_cache(body); !ok) co_return fail(std::move(ok.error()));
  auto layout_it = body.find("layout");
  // Read before the body is moved into the post, because it decides which parts are fetched after
  // polling.
  bool layout = layout_it != body.end() && layout_it->is_boolean() && layout_it->get<bool>();
  auto accepted = co_await zorvane_post_parse(config, std::move(body));
  if (!accepted) co_return fail(std::move(accepted.error()));
  auto id = zorvane_response_id(*accepted);
  if (!id) co_return fail(std::move(id.error()));
  if (log_enabled(kZorvaneLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kZorvaneLogTarget, "zorvane: async request accepted",
              {service_field("id", *id)});
  // A reply that is already rejected or expired is converted at once, without polling.
  if (zorvane_is_rejected_or_expired(*accepted))
    co_return zorvane_read_record(*accepted, request, model);

  PollPolicy policy{1s, 10s, std::string(kZorvaneId), config.deadline};
  // Each poll asks only for the status, with no expand or cursor. The settling reply just ends the
  // wait, and the full result is fetched below.
  auto settled = co_await poll_until(
      policy, [&] { return zorvane_get_parse(config, *id, std::nullopt, std::nullopt); },
      [](const Json& reply) { return !is_processing(reply); });
  if (!settled) co_return fail(with_job(std::move(settled.error()), *id));

  // The layout part is requested only when the body asked for layout.
  auto merged = co_await zorvane_fetch_parts(config, *id, layout ? "markdown,layout" : "markdown");
  if (!merged) co_return fail(with_job(std::move(merged.error()), *id));
  co_return zorvane_read_record(*merged, request, model);
}

}  // namespace

ProviderHandle zorvane_provider() {
  return provider_from_functions({.id = kZorvaneId,
                                  .parse = zorvane_parse,
                                  .submit = zorvane_submit,
                                  .retrieve = zorvane_retrieve,
                                  .parse_webhook = zorvane_parse_webhook});
}

// Checks settings and body, loads the bytes, chooses the mode, uploads, then posts. A mode given
// in provider_options wins; otherwise the call goes async only when the count is known and over
// kZorvaneMaxSyncPages. For example, a 51-page selection goes async, while an unknown count stays
// sync.
Task<Result<ParseResponse>> zorvane_parse(DocumentRequest request, std::string model) {
  auto config = zorvane_config(request);
  if (!config) co_return fail(std::move(config.error()));
  auto body = zorvane_request_body(request, model);
  if (!body) co_return fail(std::move(body.error()));
  auto document = co_await load_bytes(request.input, config->deadline);
  if (!document) co_return fail(std::move(document.error()));
  // The mode is read before any upload, so a bad mode fails without sending bytes.
  auto mode = zorvane_read_mode(*body);
  if (!mode) co_return fail(std::move(mode.error()));
  ZorvanePageCount count = zorvane_count_pages(body_pages(*body), *document);
  bool async = *mode ? **mode == ZorvaneMode::async
                     : count.known && count.count > kZorvaneMaxSyncPages;

  auto reference = co_await zorvane_upload_file(*config, request, *document);
  if (!reference) co_return fail(std::move(reference.error()));
  (*body)["document"] = std::move(*reference);

  if (!async) {
    // The body is passed as an lvalue to a by-value parameter, so it is copied and stays available
    // for the async retry.
    auto reply = co_await zorvane_post_parse(*config, *body);
    if (reply) co_return zorvane_read_record(*reply, request, model);
    // Only a size refusal of a request whose mode was not chosen leads on.
    if (*mode || reply.error().status_code != 413) co_return fail(std::move(reply.error()));
    if (log_enabled(kZorvaneLogTarget, LogLevel::info))
      log_event(LogLevel::info, kZorvaneLogTarget,
                "zorvane: sync request refused as too large; retrying async",
                {{"error", error_display(reply.error())}});
    // An upload id is spent by the refused request: upload again.
    if ((*body)["document"].contains("upload_id")) {
      auto fresh = co_await zorvane_upload_file(*config, request, *document);
      if (!fresh) co_return fail(std::move(fresh.error()));
      (*body)["document"] = std::move(*fresh);
    }
  }
  // Reached for an explicit or counted async mode, or after a 413 on a sync request whose mode was
  // not chosen.
  co_return co_await run_async(*config, request, model, std::move(*body));
}

// Refuses a webhook URL and an explicit sync mode, then forces async with caching, uploads, posts,
// and returns a handle that records the layout choice for retrieve.
Task<Result<JobHandle>> zorvane_submit(DocumentRequest request, std::string model) {
  auto webhook = check_webhook_url(request);
  if (!webhook) co_return fail(std::move(webhook.error()));
  if (*webhook)
    co_return fail(zorvane_input(
        "zorvane sends no webhooks; leave webhook_url unset and poll the job with retrieve_parse"));
  auto config = zorvane_config(request);
  if (!config) co_return fail(std::move(config.error()));
  auto body = zorvane_request_body(request, model);
  if (!body) co_return fail(std::move(body.error()));
  auto mode = zorvane_read_mode(*body);
  if (!mode) co_return fail(std::move(mode.error()));
  // An unset mode compares unequal to sync, so only an explicitly requested sync mode is refused.
  if (*mode == ZorvaneMode::sync)
    co_return fail(zorvane_input("zorvane: jobs always use mode \"async\"; drop provider_options.mode"));
  if (auto ok = zorvane_check_cache(*body); !ok) co_return fail(std::move(ok.error()));

  auto document = co_await load_bytes(request.input, config->deadline);
  if (!document) co_return fail(std::move(document.error()));
  auto reference = co_await zorvane_upload_file(*config, request, *document);
  if (!reference) co_return fail(std::move(reference.error()));
  (*body)["document"] = std::move(*reference);

  bool layout = false;
  // Read before the body is moved into the post; it defaults to false when absent and is stored in
  // the handle.
  if (auto it = body->find("layout"); it != body->end() && it->is_boolean()) layout = it->get<bool>();
  auto reply = co_await zorvane_post_parse(*config, std::move(*body));
  if (!reply) co_return fail(std::move(reply.error()));
  auto id = zorvane_response_id(*reply);
  if (!id) co_return fail(std::move(id.error()));
  if (log_enabled(kZorvaneLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kZorvaneLogTarget, "zorvane: job submitted",
              {service_field("id", *id)});
  JobHandle job = new_job_handle(std::string(kZorvaneId), std::move(model), std::move(*id));
  co_return insert_option(std::move(job), "layout", layout);
}

// Makes one status request and answers pending while the job is processing. Transport failures
// come back as errors, while a failed conversion, such as for a rejected or expired job, becomes
// JobFailed.
Task<Result<RetrieveStatus>> zorvane_retrieve(JobHandle job, DocumentRequest request,
                                              std::string model) {
  auto config = zorvane_config(request);
  if (!config) co_return fail(std::move(config.error()));
  auto reply = co_await zorvane_get_parse(*config, job.job_id, std::nullopt, std::nullopt);
  if (!reply) co_return fail(with_job(std::move(reply.error()), job.job_id));
  if (is_processing(*reply)) co_return JobPending{};

  Result<ParseResponse> converted;
  if (zorvane_is_rejected_or_expired(*reply)) {
    converted = zorvane_read_record(*reply, request, model);
  } else {
    // The layout choice made at submit comes back in provider_options.
    bool layout = true;
    if (const auto& options = request.provider_options; options && options->is_object()) {
      auto it = options->find("layout");
      if (it != options->end() && it->is_boolean()) layout = it->get<bool>();
    }
    auto merged =
        co_await zorvane_fetch_parts(*config, job.job_id, layout ? "markdown,layout" : "markdown");
    if (!merged) co_return fail(with_job(std::move(merged.error()), job.job_id));
    converted = zorvane_read_record(*merged, request, model);
  }
  if (!converted) co_return JobFailed{std::move(converted.error())};
  co_return JobSucceeded{std::move(*converted)};
}

Result<WebhookResult> zorvane_parse_webhook(std::string_view, const Json&) {
  return fail(zorvane_input("zorvane sends no webhooks; poll the job with retrieve_parse"));
}

}  // namespace vantorel

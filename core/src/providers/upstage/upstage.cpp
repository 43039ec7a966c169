/*
 * Runs Upstage document digitization over a multipart upload, in one of two ways. By default it is
 * a single synchronous POST. When provider_options sets async to true, a submitted request is
 * polled until it completes or fails, then its result batches are fetched and merged. Model and
 * page selection are checked before any bytes are loaded, and a URL input is downloaded here with
 * retries. Both paths end in upstage_convert, and the async path passes the request id along as
 * the job id.
 */
#include "providers/upstage/upstage.hpp"

#include <algorithm>
#include <chrono>

#include "document.hpp"
#include "log.hpp"
#include "service.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using upstage::AsyncStatus;
using upstage::AsyncSubmit;
using upstage::Batch;
using upstage::DigitizationResult;

namespace {

constexpr ServiceConfig kConfig{kUpstageId, "UPSTAGE_API_KEY", "UPSTAGE_BASE_URL",
                                "https://api.upstage.ai"};
constexpr std::string_view kSyncPath = "/v1/document-digitization";
constexpr std::string_view kAsyncPath = "/v1/document-digitization/async";
// Ends in a slash; the percent-encoded request id is appended as the last path segment.
constexpr std::string_view kStatusPath = "/v1/document-digitization/requests/";

Error upstage_error(ErrorKind kind, std::string message, bool retryable,
                    std::optional<std::string> job_id = std::nullopt) {
  // Tags the error with this provider and, for async failures, the request id so the job can be
  // traced.
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kUpstageId);
  e.job_id = std::move(job_id);
  return e;
}

std::string message_or_unknown(const std::optional<std::string>& message) {
  // Gives "unknown" for a missing or empty message, so failure text always has something after the
  // colon.
  return message && !message->empty() ? service_text(*message) : "unknown";
}

// The caller's URL input, fetched without credentials and retried like any
// request; a refusal keeps the status's kind under its own message.
Task<Result<ByteBuffer>> download_input(const ServiceSettings& settings, std::string url) {
  // This check runs once, before any attempt, so its error is tagged with the provider and not
  // retried.
  if (auto ok = check_fetch_url(url, false); !ok) {
    ok.error().provider = settings.provider;
    co_return fail(std::move(ok.error()));
  }
  co_return co_await send_with_retry(
      settings.provider, settings.retry, settings.deadline, [&]() -> Task<Result<ByteBuffer>> {
        HttpRequest r = service_request(settings, "GET", url);
        r.max_body_bytes = kMaxFetchedBytes;
        auto reply = co_await settings.client->send(std::move(r));
        if (!reply) co_return fail(std::move(reply.error()));
        // Any 2xx status counts as success, and the body is taken as it is.
        if (reply->status >= 200 && reply->status < 300)
          co_return make_bytes(std::move(reply->body));
        // Other statuses are classified by error_from_response, given a download prefix, and
        // marked retryable only for the rate-limit, provider, timeout and network kinds.
        Error e = error_from_response(kUpstageId, reply->status, to_valid_utf8(reply->body));
        e.message = "failed to download input URL: " + e.message;
        e.retryable = e.kind == ErrorKind::rate_limit || e.kind == ErrorKind::provider ||
                      e.kind == ErrorKind::timeout || e.kind == ErrorKind::network;
        co_return fail(std::move(e));
      });
}

// Polls the request until it is "completed" or "failed"; status requests are
// sent once each, never retried.
Task<Result<AsyncStatus>> poll_request(const ServiceSettings& settings,
                                       const std::string& request_id) {
  const std::string url = settings.base_url + std::string(kStatusPath) +
                          percent_encode_segment(request_id);
  // Polling is bounded by the settings' deadline, with the 2 s and 15 s timings the policy takes.
  PollPolicy policy{2s, 15s, settings.provider, settings.deadline};
  auto status = co_await poll_until(
      policy,
      [&]() -> Task<Result<AsyncStatus>> {
        HttpRequest r = service_request(settings, "GET", url);
        r.headers.push_back({"authorization", "Bearer " + settings.api_key});
        co_return co_await service_exchange<AsyncStatus>(settings, std::move(r));
      },
      [](const AsyncStatus& s) { return s.status == "completed" || s.status == "failed"; });
  if (!status) co_return fail(std::move(status.error()));
  // A failed request becomes a retryable provider error that carries the request id.
  if (status->status == "failed")
    co_return fail(upstage_error(ErrorKind::provider,
                                 "request " + status->status + ": " +
                                     message_or_unknown(status->failure_message),
                                 true, request_id));
  co_return std::move(*status);
}

// The batches in id order, one after another; the first that is not
// completed, names no URL or cannot be fetched ends the call.
Task<Result<std::vector<UpstageBatchResult>>> fetch_batches(const ServiceSettings& settings,
                                                            std::vector<Batch> batches,
                                                            const std::string& request_id) {
  // stable_sort keeps batches with equal ids in the order the reply listed them.
  std::stable_sort(batches.begin(), batches.end(),
                   [](const Batch& a, const Batch& b) { return a.id < b.id; });
  std::vector<UpstageBatchResult> out;
  out.reserve(batches.size());
  // Taken by non-const reference because each batch is moved into the output once its result is
  // in.
  for (Batch& batch : batches) {
    const std::string id = std::to_string(batch.id);
    // One batch that is not completed fails the whole call, even after earlier batches were
    // fetched.
    if (batch.status != "completed")
      co_return fail(upstage_error(ErrorKind::provider,
                                   "batch " + id + " " + service_text(batch.status) + ": " +
                                       message_or_unknown(batch.failure_message),
                                   true, request_id));
    if (!batch.download_url || batch.download_url->empty())
      co_return fail(upstage_error(ErrorKind::provider, "batch " + id + " has no download_url",
                                   true, request_id));
    const std::string& url = *batch.download_url;
    // The fetch and the JSON read are retried together, so a body that fails to parse goes through
    // the same retry decision as a failed fetch.
    auto result = co_await send_with_retry(
        settings.provider, settings.retry, settings.deadline,
        [&]() -> Task<Result<DigitizationResult>> {
          auto reply = co_await fetch_named_url(settings, url);
          if (!reply) co_return fail(std::move(reply.error()));
          co_return read_json<DigitizationResult>(std::move(*reply), kUpstageId);
        });
    if (!result) co_return fail(std::move(result.error()));
    // The batch is moved only here, after its id, status and URL are no longer read.
    out.push_back({std::move(batch), std::move(*result)});
  }
  co_return out;
}

}  // namespace

bool upstage_wants_async(const DocumentRequest& request) {
  // Only a JSON boolean true selects async; a string "true" or the number 1 stays on the
  // synchronous path.
  if (!request.provider_options || !request.provider_options->is_object()) return false;
  auto it = request.provider_options->find("async");
  return it != request.provider_options->end() && it->is_boolean() && it->get<bool>();
}

Result<FormFields> upstage_form_fields(const DocumentRequest& request, std::string_view model) {
  // The model is checked first, so an unknown one fails before the fields are built; this error is
  // not retryable.
  if (model != "document-parse" && model != "document-parse-nightly")
    return fail(upstage_error(ErrorKind::unsupported_model,
                              "upstage: unknown model '" + std::string(model) + "'", false));
  FormFields fields{{"model", std::string(model)},
                    {"output_formats", R"(["html","markdown","text"])"},
                    {"ocr", "auto"},
                    {"coordinates", "true"}};
  // "async" is skipped because it only picks the endpoint here and is not sent as a form field.
  merge_form_options(fields, request.provider_options, {.skip = {"async"}});
  return fields;
}

HttpRequest upstage_build_request(const FormFields& fields, const ByteBuffer& document,
                                  const DocumentInput& input, std::string url,
                                  std::string_view api_key, const Deadline& deadline) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"authorization", "Bearer " + std::string(api_key)});
  r.headers.push_back({"accept", "application/json"});
  // The time-out is whatever is left of the deadline when the request is built, so a later rebuild
  // gets less time.
  r.timeout = time_left(deadline);
  MultipartForm form;
  for (const auto& [name, value] : fields) form.add_text(name, value);
  form.add_file("document", document_part(document, input));
  r.body = std::move(form);
  return r;
}

Task<Result<ParseResponse>> upstage_parse(DocumentRequest request, std::string model) {
  auto settings = service_settings(request, kConfig);
  if (!settings) co_return fail(std::move(settings.error()));
  const ServiceSettings& s = *settings;
  auto fields = upstage_form_fields(request, model);
  if (!fields) co_return fail(std::move(fields.error()));
  // A selection that cannot be applied afterwards must not cost a conversion.
  if (request.pages)
    if (auto selection = parse_page_selection(*request.pages); !selection)
      co_return fail(std::move(selection.error()));

  auto loaded = co_await load_bytes(request.input, s.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  ByteBuffer document;
  // An empty inner value means there are no local bytes, and the input is then read as a UrlInput.
  if (loaded->has_value()) {
    document = std::move(**loaded);
  } else {
    auto downloaded = co_await download_input(s, std::get<UrlInput>(request.input).url);
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    document = std::move(*downloaded);
  }

  const bool async = upstage_wants_async(request);
  // The async flag only picks the endpoint; the form is the same on both paths.
  const std::string url = s.base_url + std::string(async ? kAsyncPath : kSyncPath);
  // Captures by reference so service_call can build the request on demand from the same fields and
  // document.
  auto build = [&] {
    return upstage_build_request(*fields, document, request.input, url, s.api_key, s.deadline);
  };
  if (!async) {
    auto result = co_await service_call<DigitizationResult>(s, build);
    if (!result) co_return fail(std::move(result.error()));
    // The synchronous path has no request id, so the response carries no job id.
    co_return upstage_convert(*result, request, model, std::nullopt);
  }

  auto submitted = co_await service_call<AsyncSubmit>(s, build);
  if (!submitted) co_return fail(std::move(submitted.error()));
  // request_id is preferred and id is the fallback; if both are missing or empty, the submit is
  // treated as failed.
  std::string request_id =
      submitted->request_id ? *submitted->request_id : submitted->id.value_or("");
  if (request_id.empty())
    co_return fail(upstage_error(ErrorKind::provider, "async submit returned no request_id", true));
  if (log_enabled(kUpstageLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kUpstageLogTarget, "upstage: async request submitted",
              {service_field("request_id", request_id)});

  auto status = co_await poll_request(s, request_id);
  if (!status) co_return fail(std::move(status.error()));
  // The batches are moved out of the status, which still supplies the model and total_pages to the
  // merge.
  auto batches = co_await fetch_batches(s, std::move(status->batches), request_id);
  if (!batches) co_return fail(std::move(batches.error()));
  // request_id is moved only here, after every use above.
  co_return upstage_convert(upstage_merge_batches(*status, *batches), request, model,
                            std::move(request_id));
}

ProviderHandle upstage_provider() {
  return provider_from_functions({.id = kUpstageId,
                                  .parse = upstage_parse});
}

}  // namespace vantorel

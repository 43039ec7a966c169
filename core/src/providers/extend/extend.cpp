/*
 * Runs documents through the Extend parse-run service and maps its results onto the library's
 * parse, job and webhook shapes. Every operation first builds an ExtendConfig from the request,
 * whose workspace and responseType set a header and a query rather than the body. extend_parse
 * makes a file reference (an upload id or a URL), posts a run body, polls until the run ends, then
 * reads the output inline or from outputUrl and converts it. extend_submit starts the same run and
 * returns a job handle that also stores the two options. extend_retrieve makes one retried GET per
 * call, and extend_parse_webhook reads a run from a posted event body.
 */
#include "providers/extend/extend.hpp"

#include <chrono>
#include <utility>

#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "options.hpp"
#include "retry.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using extend::Output;
using extend::ParseRun;

namespace {

// The provider id, the two environment variables for the key and base URL, and the default URL
// that service_settings resolves settings from.
constexpr ServiceConfig kExtendService{kExtendId, kExtendKeyVar, kExtendBaseUrlVar,
                                       kExtendDefaultBaseUrl};

// Returned by extend_submit as an input error whenever the request names a webhook URL.
constexpr std::string_view kWebhookRefusal =
    "extend has no per-run webhook URL: register an endpoint once (POST /webhook_endpoints or "
    "the dashboard) subscribed to parse_run.processed / parse_run.failed, then hand its bodies "
    "to vantorel parse_webhook / resolve_webhook";

// Every error from this file carries the provider id, and the run id when one is known, so a
// failure can be traced to its run.
Error extend_error(ErrorKind kind, std::string message, bool retryable,
                   std::optional<std::string> job_id = std::nullopt) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kExtendId);
  e.job_id = std::move(job_id);
  return e;
}

// The level check comes first, so the log fields are built only when debug logging is on.
void log_run(std::string_view message, const ParseRun& run) {
  if (!log_enabled(kExtendLogTarget, LogLevel::debug)) return;
  log_event(LogLevel::debug, kExtendLogTarget, message,
            {service_field("run_id", run.id), service_field("status", run.status)});
}

// The text of member `key` of an object, when it is a string.
std::optional<std::string> string_member(const std::optional<Json>& object,
                                         std::string_view key) {
  // A missing or non-object options value, or a member that is not a string such as
  // "workspace_id": 42, yields nullopt and the option is treated as unset.
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Cancelled runs end the wait as failed ones do: the service will not
// process them any further.
bool parse_run_has_ended(std::string_view status) {
  // Statuses are compared exactly, so any other value, such as "PROCESSING" or a lowercase
  // "processed", keeps the wait going.
  return status == "PROCESSED" || status == "FAILED" || status == "CANCELLED";
}

// Sends the bytes as the multipart part "file" to /files/upload; the request is built inside the
// lambda handed to service_call rather than once up front.
Task<Result<extend::UploadResponse>> extend_upload_file(const ExtendConfig& config,
                                                        ByteBuffer bytes,
                                                        const DocumentInput& input) {
  auto reply = co_await service_call<extend::UploadResponse>(config.service, [&] {
    HttpRequest r = service_request(config.service, "POST", config.service.base_url + "/files/upload");
    extend_headers(r, config);
    MultipartForm form;
    form.add_file("file", document_part(bytes, input));
    r.body = std::move(form);
    return r;
  });
  // A failed upload returns its error unchanged; only a success is logged, with the new file id.
  if (!reply) co_return reply;
  if (log_enabled(kExtendLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kExtendLogTarget, "extend: uploaded",
              {service_field("file_id", reply->id)});
  co_return reply;
}

}  // namespace

// ---- Settings, headers -----------------------------------------------------------

Result<ExtendConfig> extend_config(const DocumentRequest& request) {
  // A failure here, such as a missing key, ends the operation before any request is sent.
  auto service = service_settings(request, kExtendService);
  if (!service) return fail(std::move(service.error()));
  ExtendConfig config;
  config.service = std::move(*service);
  // A base URL given but blank asks for the public endpoint, whatever
  // EXTEND_BASE_URL holds.
  if (request.base_url && is_blank(*request.base_url))
    config.service.base_url = std::string(kExtendDefaultBaseUrl);
  // These two options travel as the workspace header and the poll query, which is why
  // extend_parse_config lists them among the keys dropped from the run body.
  config.workspace_id = string_member(request.provider_options, "workspace_id");
  config.response_type = string_member(request.provider_options, "responseType");
  return config;
}

void extend_headers(HttpRequest& request, const ExtendConfig& config) {
  // push_back appends, so calling this twice on one request would send each header twice.
  request.headers.push_back({"Authorization", "Bearer " + config.service.api_key});
  request.headers.push_back({"x-extend-api-version", std::string(kExtendApiVersion)});
  if (config.workspace_id)
    request.headers.push_back({"x-extend-workspace-id", *config.workspace_id});
}

// ---- Parse runs ------------------------------------------------------------------

Task<Result<Json>> extend_file_reference(const ExtendConfig& config,
                                         const DocumentRequest& request) {
  // load_bytes yields no buffer for an input the service fetches itself; std::get below assumes
  // that input is a UrlInput.
  auto loaded = co_await load_bytes(request.input, config.service.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  Json reference = Json::object();
  if (!loaded->has_value()) {
    reference["url"] = service_document_url(std::get<UrlInput>(request.input));
    reference["name"] = document_file_name(request.input);
    co_return reference;
  }
  // Path and byte inputs are uploaded first, and the run then refers to the upload only by its id.
  auto upload = co_await extend_upload_file(config, std::move(**loaded), request.input);
  if (!upload) co_return fail(std::move(upload.error()));
  reference["id"] = std::move(upload->id);
  co_return reference;
}

// Example: ranges 1-3 and 5- become [{"start":1,"end":3},{"start":5,"end":750}].
Json extend_page_ranges(const PageSelection& selection) {
  Json ranges = Json::array();
  for (const PageRange& r : selection) {
    Json range = Json::object();
    range["start"] = r.first;
    range["end"] = r.last.value_or(kExtendOpenRangeEnd);
    ranges.push_back(std::move(range));
  }
  return ranges;
}

void extend_merge_options(Json& body, const std::optional<Json>& options,
                          std::initializer_list<std::string_view> ours,
                          std::initializer_list<std::string_view> config_keys) {
  // Absent options leave the body exactly as built.
  if (!options) return;
  if (!options->is_object()) {
    merge_json(body, *options);
    return;
  }
  // The caller's options are copied, so removing the header-only keys does not change the request.
  Json copy = *options;
  for (std::string_view key : ours) copy.erase(std::string(key));
  Json moved = Json::object();
  // Example: {"engine":"parse_light","config":{"target":"spatial"},"workspace_id":"w"} drops
  // workspace_id and becomes {"config":{"target":"spatial","engine":"parse_light"}} before it is
  // merged into the body.
  for (std::string_view key : config_keys) {
    auto it = copy.find(key);
    if (it == copy.end()) continue;
    moved[std::string(key)] = std::move(*it);
    copy.erase(it);
  }
  // "config" is rebuilt only when some key moved; otherwise a nested config given by the caller
  // passes through untouched.
  if (!moved.empty()) {
    Json inner = Json::object();
    if (auto it = copy.find("config"); it != copy.end()) {
      inner = std::move(*it);
      copy.erase(it);
    }
    merge_json(inner, moved);
    copy["config"] = std::move(inner);
  }
  merge_json(body, copy);
}

Result<Json> extend_parse_config(const DocumentRequest& request, std::string_view model,
                                 Json file_reference) {
  // Only these three engine names are accepted. Because extend_start_parse_run makes the file
  // reference first, an unknown name fails after any upload.
  if (model != "parse_performance" && model != "parse_light" && model != "parse_auto")
    return fail(make_error(ErrorKind::unsupported_model,
                           "extend: unknown engine '" + std::string(model) + "'"));
  Json config = Json::object();
  // Defaults are markdown output, one chunk per page and markdown tables; provider_options merged
  // below can replace any of them.
  config["target"] = "markdown";
  config["chunkingStrategy"] = Json{{"type", "page"}};
  config["engine"] = std::string(model);
  config["blockOptions"] = Json{{"tables", Json{{"targetFormat", "markdown"}}}};
  // A page string that does not parse fails the whole request with that parse error.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    config["advancedOptions"] = Json{{"pageRanges", extend_page_ranges(*selection)}};
  }
  Json body = Json::object();
  body["file"] = std::move(file_reference);
  body["config"] = std::move(config);
  // Configuration keys given at the top level belong under "config".
  extend_merge_options(body, request.provider_options, {"workspace_id", "responseType"},
                       {"target", "chunkingStrategy", "engine", "engineVersion", "blockOptions",
                        "advancedOptions"});
  return body;
}

Task<Result<ParseRun>> extend_post_parse_run(const ExtendConfig& config, Json body) {
  // The body is captured by reference and serialized each time the lambda builds the request.
  co_return co_await service_call<ParseRun>(config.service, [&] {
    HttpRequest r = service_request(config.service, "POST", config.service.base_url + "/parse_runs");
    extend_headers(r, config);
    r.body = json_body(body);
    return r;
  });
}

Task<Result<ParseRun>> extend_start_parse_run(const ExtendConfig& config,
                                              const DocumentRequest& request,
                                              std::string_view model) {
  auto file = co_await extend_file_reference(config, request);
  if (!file) co_return fail(std::move(file.error()));
  auto body = extend_parse_config(request, model, std::move(*file));
  if (!body) co_return fail(std::move(body.error()));
  co_return co_await extend_post_parse_run(config, std::move(*body));
}

Task<Result<ParseRun>> extend_get_parse_run(const ExtendConfig& config, std::string run_id) {
  // The run id is percent-encoded as one path segment, so a "/" inside an id cannot change the
  // path.
  std::string url = config.service.base_url + "/parse_runs/" + percent_encode_segment(run_id);
  if (config.response_type) url += "?" + query_string({{"responseType", *config.response_type}});
  HttpRequest r = service_request(config.service, "GET", std::move(url));
  extend_headers(r, config);
  // service_exchange sends this prepared request once; retries are left to the caller, the poll
  // loop or send_with_retry.
  co_return co_await service_exchange<ParseRun>(config.service, std::move(r));
}

Error extend_run_failure(const ParseRun& run) {
  // A run with no failure reason is reported as "UNKNOWN", which falls through to a non-retryable
  // bad_request.
  const std::string reason = run.failure_reason.value_or("UNKNOWN");
  ErrorKind kind = ErrorKind::bad_request;
  bool retryable = false;
  // OCR and internal errors become retryable provider errors and OUT_OF_CREDITS a non-retryable
  // authentication error; every other reason stays bad_request.
  if (reason == "OCR_ERROR" || reason == "INTERNAL_ERROR") {
    kind = ErrorKind::provider;
    retryable = true;
  } else if (reason == "OUT_OF_CREDITS") {
    kind = ErrorKind::authentication;
  }
  // Example: reason OCR_ERROR with message "timeout" gives "parse run failed: OCR_ERROR: timeout",
  // with the run id as the job id.
  return extend_error(kind,
                      "parse run failed: " + service_text(reason) + ": " +
                          service_text(run.failure_message.value_or("")),
                      retryable, run.id);
}

Task<Result<ParseResponse>> extend_parse(DocumentRequest request, std::string model) {
  auto config = extend_config(request);
  if (!config) co_return fail(std::move(config.error()));
  auto run = co_await extend_start_parse_run(*config, request, model);
  if (!run) co_return fail(std::move(run.error()));
  log_run("extend: run created", *run);

  // A run that has already ended when it is created skips polling entirely.
  if (!parse_run_has_ended(run->status)) {
    // The id is copied because `run` is overwritten by the poll result while the poll lambda still
    // needs the id.
    const std::string id = run->id;
    // Polling is bounded by the deadline that was started when the config was built, so the upload
    // and creation time count against it.
    PollPolicy policy{1s, 10s, std::string(kExtendId), config->service.deadline};
    run = co_await poll_until(
        std::move(policy), [&] { return extend_get_parse_run(*config, id); },
        [](const ParseRun& r) { return parse_run_has_ended(r.status); });
    if (!run) co_return fail(std::move(run.error()));
  }
  // Both FAILED and CANCELLED become errors here; only PROCESSED goes on to read output.
  if (run->status != "PROCESSED") co_return fail(extend_run_failure(*run));
  co_return co_await extend_read_parse_output(std::move(*run), *config, request);
}

Task<Result<ParseResponse>> extend_read_parse_output(ParseRun run, const ExtendConfig& config,
                                                     const DocumentRequest& request) {
  Output output;
  // Inline output takes precedence; outputUrl is fetched only when the run carries no inline
  // output.
  if (run.output) {
    output = *run.output;
  } else if (run.output_url) {
    // A URL the service named: fetched once, without our headers, capped.
    auto reply = co_await fetch_named_url(config.service, *run.output_url);
    if (!reply) co_return fail(std::move(reply.error()));
    auto text = read_checked_body(std::move(*reply), kExtendId);
    if (!text) co_return fail(std::move(text.error()));
    auto read = read_record<Output>(std::string_view(*text));
    // A body that does not match the Output record becomes a response-shape error that includes
    // the received text.
    if (!read) co_return fail(response_shape_error(kExtendId, read.error(), *text));
    output = std::move(*read);
  } else {
    // A processed run with neither form of output is reported as a retryable provider error.
    co_return fail(extend_error(ErrorKind::provider, "run finished without output", true, run.id));
  }

  std::optional<Json> raw;
  // The raw value is the whole run as it was returned, written back before the output is
  // converted.
  if (request.include_raw) raw = extend_parse_run_to_value(run);
  auto response = extend_convert_output(run, std::move(output), request.output);
  if (!response) co_return response;
  response->provider_job_id = run.id;
  response->raw = std::move(raw);
  co_return response;
}

// ---- Jobs ------------------------------------------------------------------------

Task<Result<JobHandle>> extend_submit(DocumentRequest request, std::string model) {
  auto webhook = check_webhook_url(request);
  if (!webhook) co_return fail(std::move(webhook.error()));
  // Any webhook URL is refused, because Extend runs cannot be given one per request.
  if (*webhook) co_return fail(extend_error(ErrorKind::input, std::string(kWebhookRefusal), false));

  auto config = extend_config(request);
  if (!config) co_return fail(std::move(config.error()));
  auto run = co_await extend_start_parse_run(*config, request, model);
  if (!run) co_return fail(std::move(run.error()));
  log_run("extend: run submitted", *run);

  JobHandle job = new_job_handle(std::string(kExtendId), std::move(model), run->id);
  // Retrieve needs the same workspace and response type to find the run.
  if (const auto& options = request.provider_options; options && options->is_object()) {
    // These values are stored as given, whatever their JSON type; extend_retrieve later uses them
    // only when they are strings.
    for (const char* key : {"workspace_id", "responseType"})
      if (auto it = options->find(key); it != options->end())
        job = insert_option(std::move(job), key, *it);
  }
  co_return job;
}

Task<Result<RetrieveStatus>> extend_retrieve(JobHandle job, DocumentRequest request,
                                             std::string model) {
  (void)model;
  auto config = extend_config(request);
  if (!config) co_return fail(std::move(config.error()));
  // A run made in another workspace is found only there.
  if (!config->workspace_id) config->workspace_id = string_member(job.provider_state, "workspace_id");
  if (!config->response_type)
    config->response_type = string_member(job.provider_state, "responseType");

  // Unlike the parse poll loop, retrieve makes a single status check, but retries it under the
  // service retry policy.
  auto run = co_await send_with_retry(std::string(kExtendId), config->service.retry,
                                      config->service.deadline,
                                      [&] { return extend_get_parse_run(*config, job.job_id); });
  if (!run) co_return fail(std::move(run.error()));
  // A running run reports pending, a failed or cancelled one reports JobFailed, and a processed
  // one is read and converted.
  if (!parse_run_has_ended(run->status)) co_return JobPending{};
  if (run->status != "PROCESSED") co_return JobFailed{extend_run_failure(*run)};
  auto response = co_await extend_read_parse_output(std::move(*run), *config, request);
  if (!response) co_return fail(std::move(response.error()));
  co_return JobSucceeded{std::move(*response)};
}

// ---- Webhooks --------------------------------------------------------------------

Result<WebhookResult> extend_parse_webhook(std::string_view model, const Json& payload) {
  auto refuse = [](std::string message) {
    return fail(extend_error(ErrorKind::input, std::move(message), false));
  };
  // eventType is checked only when it is a non-empty string; for example "extract_run.processed"
  // is refused, while an absent or empty name passes.
  if (payload.is_object()) {
    auto event = payload.find("eventType");
    if (event != payload.end() && event->is_string()) {
      const auto& name = event->get_ref<const std::string&>();
      if (!name.empty() && !name.starts_with("parse_run."))
        return refuse("extend webhook event '" + service_text(name) + "' is not a parse run event");
    }
  }
  // The run is read from a nested "payload" member when one is present, otherwise from the whole
  // body.
  const Json* body = &payload;
  if (payload.is_object())
    if (auto it = payload.find("payload"); it != payload.end()) body = &*it;
  // A non-empty body with no id but a string "data" member is a download link rather than a run,
  // and is refused.
  if (body->is_object() && !body->empty() && !body->contains("id")) {
    auto data = body->find("data");
    if (data != body->end() && data->is_string())
      return refuse(
          "extend webhook body is a signed download URL (payload.data): download it and pass "
          "the JSON it holds instead");
  }
  auto run = read_record<ParseRun>(*body);
  if (!run) return refuse("extend webhook payload is not a parse run status: " + run.error());

  WebhookResult result;
  result.job = new_job_handle(std::string(kExtendId), std::string(model), run->id);
  // Inline output is always converted as markdown, whatever output the original request asked for;
  // without inline output the status is JobFinished.
  if (run->status == "PROCESSED") {
    if (run->output) {
      auto response = extend_convert_output(*run, *run->output, OutputKind::markdown);
      if (!response) return fail(std::move(response.error()));
      response->provider_job_id = run->id;
      result.status = JobSucceeded{std::move(*response)};
    } else {
      result.status = JobFinished{};
    }
  } else if (run->status == "FAILED" || run->status == "CANCELLED") {
    result.status = JobFailed{extend_run_failure(*run)};
  } else {
    result.status = JobPending{};
  }
  return result;
}

// ---- The provider ----------------------------------------------------------------

ProviderHandle extend_provider() {
  // One function per operation; extraction is handled by extend_extract.
  return provider_from_functions({.id = kExtendId,
                                  .parse = extend_parse,
                                  .extract = extend_extract,
                                  .submit = extend_submit,
                                  .retrieve = extend_retrieve,
                                  .parse_webhook = extend_parse_webhook});
}

}  // namespace vantorel

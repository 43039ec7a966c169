/*
 * Runs LlamaParse parsing in two ways: as one blocking call, and as a job submitted now and
 * retrieved later. Both start the same way: llamaparse_config reads the settings,
 * llamaparse_upload_form checks the tier and builds the text fields, and llamaparse_upload_file
 * posts them with the document. llamaparse_parse then polls the job until it reaches a terminal
 * status and fetches its JSON result through llamaparse_get_result. llamaparse_submit returns a
 * handle at once, and each llamaparse_retrieve call checks the status once. The LlamaParseConfig
 * is passed by reference to every step, and its deadline bounds loading, polling and each request.
 */
#include "providers/llamaparse/llamaparse.hpp"

#include <algorithm>
#include <chrono>

#include "document.hpp"
#include "log.hpp"
#include "options.hpp"
#include "url.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using llamaparse::JsonResult;
using llamaparse::ParsingJob;

namespace {

// Ties the provider id, the key variable, the base URL variable and the public endpoint together
// for service_settings.
constexpr ServiceConfig kConfig{kLlamaparseId, kLlamaparseKeyVar, kLlamaparseBaseUrlVar,
                                kLlamaparseDefaultBaseUrl};

// The service has no "to the end" form: an open range ends at this page.
constexpr std::string_view kOpenRangeEnd = "100000";

// An unknown tier is refused here, before anything is sent. This list differs from the extraction
// tiers in llamaparse_extract_credits_per_page: "fast" appears only here and "turbo" only there.
bool is_parse_tier(std::string_view model) {
  return model == "fast" || model == "cost_effective" || model == "agentic" ||
         model == "agentic_plus";
}

void log_job(std::string_view message, const ParsingJob& job) {
  // Returns early so the two fields are not built when debug logging is off.
  if (!log_enabled(kLlamaparseLogTarget, LogLevel::debug)) return;
  log_event(LogLevel::debug, kLlamaparseLogTarget, message,
            {service_field("job_id", job.id), service_field("status", job.status)});
}

// The path is appended to config.base_url as given, so each caller passes it with its leading
// slash.
HttpRequest authorized(const LlamaParseConfig& config, std::string method, std::string path) {
  HttpRequest r = service_request(config, std::move(method), config.base_url + path);
  r.headers.push_back({"Authorization", "Bearer " + config.api_key});
  return r;
}

// Removes every field with this name and then appends the new one, which keeps names unique and
// moves the field to the end. For example, [tier, version, language] with set_field("tier",
// "agentic") becomes [version, language, tier].
void set_field(LlamaParseForm& form, std::string name, std::string value) {
  std::erase_if(form, [&](const auto& field) { return field.first == name; });
  form.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// ---- Settings and upload ---------------------------------------------------------

Result<LlamaParseConfig> llamaparse_config(const DocumentRequest& request) {
  auto config = service_settings(request, kConfig);
  // A base_url given blank asks for the public endpoint: the variable is
  // read only when the request has none.
  if (config && request.base_url && is_blank(*request.base_url))
    config->base_url = std::string(kLlamaparseDefaultBaseUrl);
  return config;
}

// Converts 1-based ranges to the service's 0-based form. For example, {1-3}, {7}, {10-open}
// becomes "0-2,6,9-100000", and a single page {5-5} becomes "4".
std::string llamaparse_target_pages(const PageSelection& selection) {
  std::string out;
  for (const PageRange& r : selection) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.first - 1);
    // An open range takes kOpenRangeEnd as its end, and that end is not shifted down by one.
    if (!r.last) {
      out += '-';
      out += kOpenRangeEnd;
    } else if (*r.last != r.first) {
      out += '-';
      out += std::to_string(*r.last - 1);
    }
  }
  return out;
}

// Null returns none, so the caller skips the member and leaves any default field of that name in
// place; for example, {"language": null} keeps the request's language. A string keeps its text
// without quotes, and true becomes "true".
std::optional<std::string> llamaparse_form_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return to_json_text(value);
}

Result<LlamaParseForm> llamaparse_upload_form(const DocumentRequest& request,
                                              std::string_view model) {
  if (!is_parse_tier(model))
    return fail(make_error(ErrorKind::unsupported_model,
                           "llamaparse: unknown tier '" + std::string(model) + "'"));
  LlamaParseForm form;
  // tier and version go in first. A provider_options member of the same name replaces either one
  // through set_field below.
  form.emplace_back("tier", std::string(model));
  form.emplace_back("version", "latest");
  if (request.language) form.emplace_back("language", *request.language);
  if (request.pages) {
    // A malformed page selection fails the whole form, and its error is passed on unchanged.
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    form.emplace_back("target_pages", llamaparse_target_pages(*selection));
  }
  // provider_options that is absent or not an object adds nothing, and no error is raised.
  if (request.provider_options && request.provider_options->is_object()) {
    for (const auto& [key, value] : request.provider_options->items()) {
      auto text = llamaparse_form_value(value);
      if (!text) continue;
      set_field(form, key, std::move(*text));
    }
  }
  return form;
}

Task<Result<ParsingJob>> llamaparse_upload_file(const LlamaParseConfig& config,
                                                LlamaParseForm form,
                                                const DocumentRequest& request) {
  // Loads the document once for every attempt. An empty LoadedDocument is treated as a URL input,
  // which is sent as input_url below.
  auto loaded = co_await load_bytes(request.input, config.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  // Shared between attempts; each attempt's body points at the same bytes.
  const LoadedDocument document = std::move(*loaded);
  // The lambda builds a fresh request on each attempt, because the body is moved into it. It
  // captures form and document by reference, and both live in this coroutine's frame until
  // service_call finishes.
  co_return co_await service_call<ParsingJob>(config, [&] {
    HttpRequest r = authorized(config, "POST", "/api/v1/parsing/upload");
    r.headers.push_back({"accept", "application/json"});
    MultipartForm body;
    for (const auto& [name, value] : form) {
      // Handed to the service, which may quote it back; registered only
      // now, as a call refused before this sends nothing.
      if (name == "webhook_url") register_url_credentials(value, UrlUse::for_service);
      body.add_text(name, value);
    }
    if (document)
      body.add_file("file", document_part(*document, request.input));
    else
      body.add_text("input_url", service_document_url(std::get<UrlInput>(request.input)));
    r.body = std::move(body);
    return r;
  });
}

// ---- Parsing jobs ----------------------------------------------------------------

bool llamaparse_is_terminal(std::string_view status) {
  // The match is exact and case-sensitive. Any other status, including one the code does not know,
  // counts as still running.
  return status == "SUCCESS" || status == "PARTIAL_SUCCESS" || status == "ERROR" ||
         status == "CANCELLED";
}

// The message is "job <status>: <code> <message>", and trim_space removes the spaces left by an
// absent code or message. A code starting with "INVALID" becomes bad_request with false as
// make_error's third argument; any other code becomes provider with true.
Error llamaparse_job_error(const ParsingJob& job) {
  const std::string code = job.error_code.value_or("");
  const std::string message = job.error_message.value_or("");
  std::string text = "job " + job.status + ": " + service_text(code) + " " + service_text(message);
  const bool invalid = code.starts_with("INVALID");
  Error e = make_error(invalid ? ErrorKind::bad_request : ErrorKind::provider,
                       std::string(trim_space(text)), !invalid);
  e.provider = std::string(kLlamaparseId);
  e.job_id = job.id;
  return e;
}

Task<Result<ParsingJob>> llamaparse_get_job(const LlamaParseConfig& config, std::string job_id) {
  // The id is percent-encoded as one path segment, so a "/" or "?" in it cannot change the path.
  // The request is sent once through service_exchange and is not retried here.
  HttpRequest r = authorized(config, "GET", "/api/v1/parsing/job/" + percent_encode_segment(job_id));
  co_return co_await service_exchange<ParsingJob>(config, std::move(r));
}

Task<Result<ParseResponse>> llamaparse_get_result(const LlamaParseConfig& config,
                                                  const ParsingJob& job,
                                                  const DocumentRequest& request,
                                                  std::string model) {
  // The path is built once, outside the lambda that service_call may call more than once.
  const std::string path =
      "/api/v1/parsing/job/" + percent_encode_segment(job.id) + "/result/json";
  auto result = co_await service_call<JsonResult>(
      config, [&] { return authorized(config, "GET", path); });
  if (!result) co_return fail(std::move(result.error()));

  std::optional<Json> raw;
  // raw is built from the wire result before conversion. A conversion failure below discards it.
  if (request.include_raw) raw = llamaparse_result_to_value(*result);
  auto response = llamaparse_convert_result(*result, request.output, model);
  // Returns the failed Result as it is.
  if (!response) co_return response;
  response->provider_job_id = job.id;
  // PARTIAL_SUCCESS is fetched like SUCCESS. This metadata flag is the only sign of it in the
  // response.
  if (job.status == "PARTIAL_SUCCESS") response->metadata["llamaparse_partial_success"] = true;
  response->raw = std::move(raw);
  co_return response;
}

// The config and form are validated before upload, so a bad tier or page selection fails before
// any bytes are loaded or sent.
Task<Result<ParseResponse>> llamaparse_parse(DocumentRequest request, std::string model) {
  auto config = llamaparse_config(request);
  if (!config) co_return fail(std::move(config.error()));
  auto form = llamaparse_upload_form(request, model);
  if (!form) co_return fail(std::move(form.error()));
  auto job = co_await llamaparse_upload_file(*config, std::move(*form), request);
  if (!job) co_return fail(std::move(job.error()));
  log_job("llamaparse: job created", *job);

  // Polls only when the upload reply is not yet terminal. A reply that is already terminal goes
  // straight to the checks below.
  if (!llamaparse_is_terminal(job->status)) {
    PollPolicy policy{1s, 5s, std::string(kLlamaparseId), config->deadline};
    // The id is copied because poll_until's result is assigned over job, and the lambda must not
    // read from the object being replaced.
    const std::string job_id = job->id;
    job = co_await poll_until(
        std::move(policy), [&] { return llamaparse_get_job(*config, job_id); },
        [](const ParsingJob& j) { return llamaparse_is_terminal(j.status); });
    if (!job) co_return fail(std::move(job.error()));
  }

  // The terminal statuses left over, SUCCESS and PARTIAL_SUCCESS, go on to fetch the result.
  if (job->status == "ERROR" || job->status == "CANCELLED")
    co_return fail(llamaparse_job_error(*job));
  co_return co_await llamaparse_get_result(*config, *job, request, std::move(model));
}

// ---- Jobs --------------------------------------------------------------------------

Task<Result<JobHandle>> llamaparse_submit(DocumentRequest request, std::string model) {
  // This is the same preparation as llamaparse_parse, with a webhook URL added.
  auto config = llamaparse_config(request);
  if (!config) co_return fail(std::move(config.error()));
  auto form = llamaparse_upload_form(request, model);
  if (!form) co_return fail(std::move(form.error()));
  // A failed check fails the submission. An empty result leaves the form without webhook_url.
  auto webhook = check_webhook_url(request);
  if (!webhook) co_return fail(std::move(webhook.error()));
  // set_field lets the checked URL replace any webhook_url taken from provider_options.
  // llamaparse_upload_file registers its credentials when it sends the field.
  if (*webhook) set_field(*form, "webhook_url", std::move(**webhook));

  auto job = co_await llamaparse_upload_file(*config, std::move(*form), request);
  if (!job) co_return fail(std::move(job.error()));
  log_job("llamaparse: job submitted", *job);
  co_return new_job_handle(std::string(kLlamaparseId), std::move(model), std::move(job->id));
}

Task<Result<RetrieveStatus>> llamaparse_retrieve(JobHandle handle, DocumentRequest request,
                                                 std::string model) {
  auto config = llamaparse_config(request);
  if (!config) co_return fail(std::move(config.error()));
  // Makes one status check per retrieve call, with send_with_retry handling transient failures. It
  // does not poll.
  auto job = co_await send_with_retry(std::string(kLlamaparseId), config->retry,
                                      config->deadline,
                                      [&] { return llamaparse_get_job(*config, handle.job_id); });
  if (!job) co_return fail(std::move(job.error()));

  // Both success statuses fetch and convert the result in this call. A failed fetch fails the
  // retrieve rather than reporting a failed job.
  if (job->status == "SUCCESS" || job->status == "PARTIAL_SUCCESS") {
    auto response = co_await llamaparse_get_result(*config, *job, request, std::move(model));
    if (!response) co_return fail(std::move(response.error()));
    co_return RetrieveStatus{JobSucceeded{std::move(*response)}};
  }
  if (job->status == "ERROR" || job->status == "CANCELLED")
    co_return RetrieveStatus{JobFailed{llamaparse_job_error(*job)}};
  // Any other status, including an unknown one, is reported as still pending.
  co_return RetrieveStatus{JobPending{}};
}

// ---- The provider --------------------------------------------------------------------

ProviderHandle llamaparse_provider() {
  // Registers the five operations under provider id "llamaparse"; extraction and webhook handling
  // come from the other two files.
  return provider_from_functions({.id = kLlamaparseId,
                                  .parse = llamaparse_parse,
                                  .extract = llamaparse_extract,
                                  .submit = llamaparse_submit,
                                  .retrieve = llamaparse_retrieve,
                                  .parse_webhook = llamaparse_parse_webhook});
}

}  // namespace vantorel

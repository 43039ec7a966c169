/*
 * Runs one Azure Document Intelligence analysis per call and turns its outcome into a result or an
 * error. azure_analyze_document resolves settings, model id and query first, loads the document,
 * posts it as base64 JSON or as a URL source with retries, and keeps the Operation-Location only
 * when it shares the endpoint's origin. It then waits any Retry-After, polls that location with
 * retries until the status is no longer running or notStarted, and maps a non-succeeded end to an
 * error carrying the result id. The three provider operations each run one analysis and hand it to
 * their conversion; the job operations stay the base refusals.
 */
#include "providers/azure/azure.hpp"

#include <chrono>

#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "options.hpp"
#include "retry.hpp"
#include "service.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using azure::AnalyzeOperation;

namespace {

// Shown only in the no-endpoint message as the form the setting takes.
constexpr std::string_view kExampleEndpoint = "https://<resource-name>.cognitiveservices.azure.com";

// Every error raised here carries provider "azure" so callers can attribute it.
Error azure_error(ErrorKind kind, std::string message, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kAzureId);
  return e;
}

// Not retryable: repeating the call cannot produce an endpoint.
Error no_endpoint_error() {
  return azure_error(ErrorKind::authentication,
                     "no endpoint for azure: set " + std::string(kAzureEndpointVar) + " (e.g. " +
                         std::string(kExampleEndpoint) + ") or pass base_url",
                     false);
}

// Visible ASCII, space and tab: what a header value the service names may hold.
bool is_printable_header(std::string_view value) {
  // Any control byte other than tab, such as CR or LF, or any byte above 0x7E rejects the value,
  // and submit_once then treats the header as absent.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

// Every other status, including succeeded, failed or one not listed, ends the polling.
bool is_transient_status(std::string_view status) {
  return status == "running" || status == "notStarted";
}

// "InvalidRequest" matches by prefix and becomes a non-retryable bad_request; a code such as
// "InternalServerError" stays a retryable provider error.
bool code_is_bad_request(std::string_view code) {
  return code.starts_with("Invalid") || code.starts_with("Unsupported") ||
         code.starts_with("NotSupported") || code == "ContentSourceTimeout" ||
         code == "ContentSourceSizeExceeded" || code == "ContentSourceNotAccessible";
}

// What the accepted submission tells.
struct Accepted {
  // The URL to poll, taken from the Operation-Location header.
  std::string location;
  // Seconds the service asked to wait before the first poll, when it gave a value.
  std::optional<double> retry_after;
};

struct Polled {
  // The decoded operation; raw is filled only for a succeeded reply when include_raw is set.
  AnalyzeOperation operation;
  std::optional<Json> raw;
};

HttpRequest keyed_request(const ServiceSettings& settings, std::string method, std::string url) {
  HttpRequest r = service_request(settings, std::move(method), std::move(url));
  // The key header is added to the submission and to each poll; the check after submission keeps
  // polls on the endpoint's origin.
  r.headers.push_back({std::string(kAzureKeyHeader), settings.api_key});
  return r;
}

Task<Result<HttpResponse>> send(const ServiceSettings& settings, HttpRequest request) {
  auto reply = co_await settings.client->send(std::move(request));
  // Transport failures are tagged with the provider id before send_with_retry sees them.
  if (!reply) co_return fail(with_provider(std::move(reply.error()), kAzureId));
  co_return std::move(*reply);
}

Task<Result<Accepted>> submit_once(const ServiceSettings& settings, const std::string& url,
                                   const HttpBody& body) {
  HttpRequest r = keyed_request(settings, "POST", url);
  // The body is copied for each attempt; it shares its bytes, so the document is not re-encoded.
  r.body = body;
  auto reply = co_await send(settings, std::move(r));
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    // A status outside 2xx always reads as its error.
    co_return fail(std::move(read_checked_body(std::move(*reply), kAzureId).error()));
  }
  auto location = reply->header("operation-location");
  // An accepted reply with no usable location is a retryable provider error: without it the
  // operation cannot be followed.
  if (!location || !is_printable_header(*location))
    co_return fail(azure_error(ErrorKind::provider,
                               "analyze was accepted without an Operation-Location header", true));
  // Untrimmed; a value too large for a duration ("inf", "1e400") is kept, so
  // the first poll waits the time left as for any value above it.
  co_return Accepted{std::string(*location), retry_after_seconds(*reply, false, true)};
}

Task<Result<Polled>> poll_once(const ServiceSettings& settings, const std::string& location,
                               bool include_raw) {
  // Each poll is a fresh GET carrying the key.
  auto reply = co_await send(settings, keyed_request(settings, "GET", location));
  if (!reply) co_return fail(std::move(reply.error()));
  // read_checked_body turns a status outside 2xx into its error before any decoding.
  auto text = read_checked_body(std::move(*reply), kAzureId);
  if (!text) co_return fail(std::move(text.error()));
  auto read = azure::read_analyze_operation(*text);
  // A reply that is not JSON is a shape error; JSON that does not fit the operation record is a
  // retryable provider error.
  if (!read.not_json.empty()) co_return fail(response_shape_error(kAzureId, read.not_json, *text));
  if (!read.operation)
    co_return fail(azure_error(ErrorKind::provider,
                               "unexpected analyze operation shape: " + read.shape_fault, true));
  Polled out{std::move(*read.operation), std::nullopt};
  // Only the final reply becomes raw, so running replies are not kept twice.
  if (include_raw && out.operation.status == "succeeded") {
    // A reply that cannot be read as a JSON value leaves raw empty rather than failing the poll.
    auto value = read_json_value(*text);
    if (value) out.raw = std::move(*value);
  }
  co_return out;
}

}  // namespace

Result<std::string> azure_endpoint(const DocumentRequest& request) {
  std::string endpoint = resolve_base_url(request, kAzureEndpointVar, "");
  // An empty setting counts as absent, giving the authentication error.
  if (endpoint.empty()) return fail(no_endpoint_error());
  return endpoint;
}

std::string azure_result_id(std::string_view operation_location) {
  // For ".../analyzeResults/abc?api-version=x" the query is dropped and "abc" is kept; a location
  // with no "/" is returned whole, one ending in "/" gives an empty id.
  std::string_view path = operation_location.substr(0, operation_location.find('?'));
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error azure_api_error(const AnalyzeOperation& operation) {
  // No error object: the message names the final status, and the error is retryable.
  if (!operation.error)
    return azure_error(ErrorKind::provider,
                       "analysis ended with status '" + service_text(operation.status) + "'",
                       true);
  const azure::AzureError& e = *operation.error;
  std::string code = e.code.value_or("");
  std::string message =
      "analysis failed: " + service_text(code) + ": " + service_text(e.message.value_or(""));
  if (e.innererror)
    message += " (" + service_text(e.innererror->code.value_or("")) + ": " +
               service_text(e.innererror->message.value_or("")) + ")";
  // The kind follows the top-level code only; the inner error contributes to the message alone.
  bool bad_request = code_is_bad_request(code);
  return azure_error(bad_request ? ErrorKind::bad_request : ErrorKind::provider,
                     std::move(message), !bad_request);
}

Task<Result<AzureAnalysis>> azure_analyze_document(DocumentRequest request, std::string model,
                                                   Mode mode) {
  // Settings, endpoint, model id and query are all checked before the document is loaded, so a
  // configuration error never reads the file.
  auto settings =
      service_settings(request, ServiceConfig{kAzureId, kAzureKeyVar, kAzureEndpointVar, ""});
  if (!settings) co_return fail(std::move(settings.error()));
  if (settings->base_url.empty()) co_return fail(no_endpoint_error());
  auto model_id = azure_model_to_id(request, model);
  if (!model_id) co_return fail(std::move(model_id.error()));
  auto query = azure_query_params(request, mode);
  if (!query) co_return fail(std::move(query.error()));
  const Deadline deadline = settings->deadline;

  // The deadline also bounds reading a path from disk.
  auto loaded = co_await load_bytes(request.input, deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  // Built once: every attempt sends the same shared bytes.
  HttpBody body;
  if (loaded->has_value()) {
    // Written by hand since base64 output holds no character that JSON must escape.
    std::string text = R"({"base64Source":")";
    // Three dereferences: the Result, the optional bytes, then the shared byte buffer.
    text += base64_encode(***loaded);
    text += "\"}";
    body = BytesBody{make_bytes(std::move(text)), "application/json"};
  } else {
    Json source = Json::object();
    // load_bytes gives no bytes only for a URL input, so this alternative is the one held.
    source["urlSource"] = service_document_url(std::get<UrlInput>(request.input));
    body = json_body(source);
  }

  // The id is one path segment, so no model id can reach another path or
  // add to the query.
  std::string url = settings->base_url + "/documentintelligence/documentModels/" +
                    percent_encode_segment(*model_id) + ":analyze?" +
                    query_string(*query);

  // The lambda captures url and body by reference; both live in this frame across every attempt.
  auto accepted = co_await send_with_retry(
      std::string(kAzureId), settings->retry, deadline,
      [&]() { return submit_once(*settings, url, body); });
  if (!accepted) co_return fail(std::move(accepted.error()));

  // The key goes only to the configured endpoint.
  if (!same_origin(accepted->location, settings->base_url))
    co_return fail(azure_error(ErrorKind::provider,
                               "analyze returned an Operation-Location on another origin than "
                               "the endpoint (" +
                                   url_for_message(accepted->location) +
                                   "); the key is not sent there",
                               false));
  const std::string result_id = azure_result_id(accepted->location);
  if (log_enabled(kAzureLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kAzureLogTarget, "azure: analysis started",
              {service_field("result_id", result_id), {"model_id", *model_id}});

  // A zero or negative Retry-After skips the wait; a positive one is cut to the time left before
  // the deadline.
  if (accepted->retry_after && *accepted->retry_after > 0) {
    co_await sleep_for(seconds_to_wait(*accepted->retry_after, time_remaining(deadline)));
    // Checked after sleeping so an exhausted deadline fails here rather than sending a poll.
    if (auto ok = check_deadline(deadline, kAzureId, "waiting for job to finish"); !ok)
      co_return fail(std::move(ok.error()));
  }

  const std::string& location = accepted->location;
  const bool include_raw = request.include_raw;
  // A named policy: g++ 12 destroys a braced temporary in a co_await twice.
  PollPolicy policy{2s, 10s, std::string(kAzureId), deadline};
  // Each poll is itself retried through send_with_retry, and polling stops once the predicate sees
  // a status that is not transient.
  auto polled = co_await poll_until(
      std::move(policy),
      [&]() {
        return send_with_retry(std::string(kAzureId), settings->retry, deadline,
                               [&]() { return poll_once(*settings, location, include_raw); });
      },
      [](const Polled& p) { return !is_transient_status(p.operation.status); });

  // Every failure after submission carries the result id so it can be matched to the service's
  // operation.
  auto with_job = [&](Error e) {
    e.job_id = result_id;
    return fail(std::move(e));
  };
  if (!polled) co_return with_job(std::move(polled.error()));
  AnalyzeOperation& op = polled->operation;
  if (op.status != "succeeded") co_return with_job(azure_api_error(op));
  // A succeeded status without its result is still treated as a retryable provider error.
  if (!op.analyzeResult)
    co_return with_job(azure_error(ErrorKind::provider,
                                   "operation succeeded without an analyzeResult", true));
  co_return AzureAnalysis{std::move(*op.analyzeResult), result_id, std::move(*model_id),
                          std::move(polled->raw)};
}

// ---- Provider operations ------------------------------------------------------

Task<Result<TextResponse>> azure_ocr(DocumentRequest request, std::string model) {
  // model is copied into the analysis because the conversion needs it afterwards.
  auto analysis = co_await azure_analyze_document(std::move(request), model, Mode::ocr);
  if (!analysis) co_return fail(std::move(analysis.error()));
  co_return azure_text_response(std::move(*analysis), model);
}

Task<Result<ParseResponse>> azure_parse(DocumentRequest request, std::string model) {
  // Read before request is moved into the analysis.
  const OutputKind output = request.output;
  auto analysis = co_await azure_analyze_document(std::move(request), model, Mode::parse);
  if (!analysis) co_return fail(std::move(analysis.error()));
  co_return azure_parse_response(std::move(*analysis), model, output);
}

Task<Result<ExtractResponse>> azure_extract(ExtractRequest request, std::string model) {
  // The inner request is copied, not moved, because request.schema is still used after the await.
  auto analysis = co_await azure_analyze_document(request.request, model, Mode::extract);
  if (!analysis) co_return fail(std::move(analysis.error()));
  co_return azure_extract_response(std::move(*analysis), model, request.schema);
}

// submit, retrieve and parse_webhook are left null, so they answer with the base no-job-API error.
ProviderHandle azure_provider() {
  return provider_from_functions({.id = kAzureId,
                                  .parse = azure_parse,
                                  .ocr = azure_ocr,
                                  .extract = azure_extract});
}

}  // namespace vantorel

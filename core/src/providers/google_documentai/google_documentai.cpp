/*
 * Runs one Document AI process call together with its setup. The model is checked first, then the
 * access token and the processor settings are taken from the request, its provider_options or the
 * environment, so a missing setting fails before any input is read or fetched. The input is loaded
 * next, and a URL input is downloaded with retries. The code builds the JSON body, posts it to the
 * processor and reads the reply as a ProcessResponse. The provider handle at the end registers the
 * parse, ocr and extract operations under the provider id.
 */
#include "providers/google_documentai/google_documentai.hpp"

#include <cstdlib>

#include "document.hpp"
#include "log.hpp"
#include "options.hpp"
#include "service.hpp"
#include "strings.hpp"

namespace vantorel {

using google_documentai::ProcessResponse;

namespace {

// Every error built in this file goes through here, so each one carries the provider id.
Error documentai_error(ErrorKind kind, std::string message, bool retryable) {
  return with_provider(make_error(kind, std::move(message), retryable), kGoogleDocumentAiId);
}

// A variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string> env_text(std::string_view name) {
  // getenv needs a NUL-terminated name, so the string_view is copied first; unset, invalid UTF-8
  // or blank values all come back as nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s) || is_blank(s)) return std::nullopt;
  return std::string(s);
}

// The member `key` when provider_options is an object holding it as a string.
const std::string* option_string(const std::optional<Json>& options, std::string_view key) {
  // The pointer refers into the options JSON and stays valid only while that value lives
  // unchanged.
  if (!options || !options->is_object()) return nullptr;
  auto it = options->find(key);
  if (it == options->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A setting that the option decides alone when given as a string, else the
// variable; blank or missing fails.
Result<std::string> required_setting(const std::optional<Json>& options, std::string_view key,
                                     std::string_view var) {
  // A string option settles the matter even when it is blank: "project": "  " fails although
  // GOOGLE_DOCUMENTAI_PROJECT may be set. A missing option, or one that is not a string, falls
  // back to the variable.
  std::optional<std::string> value;
  if (const std::string* s = option_string(options, key)) {
    if (!is_blank(*s)) value = *s;
  } else {
    value = env_text(var);
  }
  if (value) return std::move(*value);
  return fail(documentai_error(ErrorKind::input,
                               "google_documentai: no " + std::string(key) + "; set " +
                                   std::string(var) + " or provider_options." + std::string(key),
                               false));
}

bool sends_language_hints(std::string_view model) { return model == "ocr" || model == "form"; }

// Sets body[path...] = value, making the objects on the way.
void set_path(Json& body, std::initializer_list<std::string_view> path, Json value) {
  // A non-object met on the way is replaced. For example, path {"a","b"} on {"a":5} yields
  // {"a":{"b":value}}.
  Json* at = &body;
  for (std::string_view key : path) {
    if (!at->is_object()) *at = Json::object();
    at = &(*at)[std::string(key)];
  }
  *at = std::move(value);
}

// The bytes of a caller's URL: each attempt one GET without credentials; a
// non-2xx status keeps its kind, so a 503 is retried like one from the
// service.
Task<Result<ByteBuffer>> download_document(const ServiceSettings& settings,
                                           const std::string& url) {
  // The URL is checked once, before any attempt. The lambda captures by reference, which holds
  // because it is awaited inside this frame while settings and url are alive.
  if (auto ok = check_fetch_url(url, false); !ok) co_return fail(std::move(ok.error()));
  co_return co_await send_with_retry(
      settings.provider, settings.retry, settings.deadline, [&]() -> Task<Result<ByteBuffer>> {
        auto reply = co_await fetch_named_url(settings, url);
        if (!reply) co_return fail(std::move(reply.error()));
        if (reply->status >= 200 && reply->status <= 299) co_return make_bytes(std::move(reply->body));
        Error cause = error_from_response(kGoogleDocumentAiId, reply->status,
                                          to_valid_utf8(reply->body));
        // Only rate_limit and provider kinds may be retried; any other kind that
        // error_from_response gives ends the attempts at once.
        bool retryable = cause.kind == ErrorKind::rate_limit || cause.kind == ErrorKind::provider;
        Error e = documentai_error(cause.kind, "failed to download input URL: " + cause.message,
                                   retryable);
        // The URL's own HTTP status is kept so the caller sees it rather than none.
        e.status_code = cause.status_code;
        co_return fail(std::move(e));
      });
}

}  // namespace

Result<void> google_documentai_model(std::string_view model) {
  if (model == "ocr" || model == "form" || model == "layout" || model == "prebuilt") return {};
  return fail(make_error(ErrorKind::unsupported_model,
                         "google_documentai: unknown model '" + std::string(model) + "'"));
}

// A blank api_key or access_token falls through to the next source instead of failing.
Result<std::string> google_documentai_access_token(const DocumentRequest& request) {
  if (request.api_key && !is_blank(*request.api_key)) return *request.api_key;
  if (const std::string* s = option_string(request.provider_options, "access_token");
      s && !is_blank(*s))
    return *s;
  if (auto v = env_text(kGoogleDocumentAiTokenVar)) return std::move(*v);
  std::string var(kGoogleDocumentAiTokenVar);
  return fail(documentai_error(ErrorKind::authentication,
                               "no access token for google_documentai: set " + var +
                                   " (e.g. `export " + var +
                                   "=$(gcloud auth print-access-token)`), "
                                   "provider_options.access_token, or api_key",
                               false));
}

Result<DocumentAiConfig> google_documentai_config(const std::optional<Json>& provider_options) {
  DocumentAiConfig config;
  // A string location option that is blank keeps "us" and does not consult
  // GOOGLE_DOCUMENTAI_LOCATION, because the else branch is skipped.
  std::string location = "us";
  if (const std::string* s = option_string(provider_options, "location")) {
    if (!is_blank(*s)) location = *s;
  } else if (auto v = env_text(kGoogleDocumentAiLocationVar)) {
    location = std::move(*v);
  }
  // Lower-cased before validation, so "EU" is checked and later used as "eu" in the endpoint host.
  config.location = ascii_lower(location);
  if (auto ok = check_region_name(kGoogleDocumentAiId, "location", config.location); !ok)
    return fail(std::move(ok.error()));

  // Project is resolved before processor, so a request missing both reports the project.
  auto project = required_setting(provider_options, "project", kGoogleDocumentAiProjectVar);
  if (!project) return fail(std::move(project.error()));
  config.project = std::move(*project);
  auto processor =
      required_setting(provider_options, "processor_id", kGoogleDocumentAiProcessorVar);
  if (!processor) return fail(std::move(processor.error()));
  config.processor_id = std::move(*processor);
  // Taken as given, even when empty; google_documentai_processor_name skips an empty version.
  if (const std::string* s = option_string(provider_options, "processor_version"))
    config.processor_version = *s;
  return config;
}

std::string google_documentai_processor_name(const DocumentAiConfig& config) {
  // Encoding each id as one segment keeps a "/" inside an id from adding path levels to the URL.
  std::string name = "projects/" + percent_encode_segment(config.project) + "/locations/" +
                     percent_encode_segment(config.location) + "/processors/" +
                     percent_encode_segment(config.processor_id);
  if (config.processor_version && !config.processor_version->empty())
    name += "/processorVersions/" + percent_encode_segment(*config.processor_version);
  return name;
}

Result<Json> google_documentai_request_body(const DocumentRequest& request, std::string_view model,
                                            std::string_view bytes) {
  Json body = Json::object();
  body["rawDocument"] = Json::object();
  body["rawDocument"]["content"] = base64_encode(bytes);
  body["rawDocument"]["mimeType"] = mime_from_file_name(request.input);
  body["skipHumanReview"] = true;

  // The selection is parsed and then listed out. A failure other than an open range is reported as
  // more than kMaxListedPages pages.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    auto pages = list_selected_pages(*selection);
    if (!pages) {
      // For example, "5-" has no last page, so it cannot become the explicit list
      // individualPageSelector takes.
      if (pages.error() == PageListFault::open_range)
        return fail(documentai_error(
            ErrorKind::input,
            "google_documentai: open-ended page range '" + *request.pages +
                "' is not supported; individualPageSelector needs explicit page numbers "
                "(e.g. \"10-15\")",
            false));
      return fail(documentai_error(ErrorKind::input,
                                   "google_documentai: page selection '" + *request.pages +
                                       "' names more than " + std::to_string(kMaxListedPages) +
                                       " pages",
                                   false));
    }
    set_path(body, {"processOptions", "individualPageSelector", "pages"}, Json(*pages));
  }

  if (request.language && sends_language_hints(model))
    set_path(body, {"processOptions", "ocrConfig", "hints", "languageHints"},
             Json::array({*request.language}));

  if (request.provider_options) {
    // Anything but an object would take the place of the whole body.
    if (!request.provider_options->is_object())
      return fail(documentai_error(ErrorKind::input,
                                   "google_documentai: provider_options must be a JSON object",
                                   false));
    // The settings keys are stripped so they are not sent to the service; every other key is
    // merged into the built body.
    Json patch = *request.provider_options;
    for (std::string_view key :
         {"project", "location", "processor_id", "processor_version", "access_token"})
      patch.erase(std::string(key));
    merge_json(body, patch);
  }
  return body;
}

std::string google_documentai_base_url(const DocumentRequest& request,
                                       const DocumentAiConfig& config) {
  return resolve_base_url(request, kGoogleDocumentAiBaseUrlVar,
                          "https://" + config.location + "-documentai.googleapis.com");
}

Task<Result<ProcessedDocument>> google_documentai_process_document(DocumentRequest request,
                                                                   std::string model) {
  if (auto ok = google_documentai_model(model); !ok) co_return fail(std::move(ok.error()));
  auto token = google_documentai_access_token(request);
  if (!token) co_return fail(std::move(token.error()));
  register_credential(*token);
  auto config = google_documentai_config(request.provider_options);
  if (!config) co_return fail(std::move(config.error()));

  const std::string default_base = google_documentai_base_url(request, *config);
  ServiceConfig service{kGoogleDocumentAiId, "", kGoogleDocumentAiBaseUrlVar, default_base, false};
  auto settings = service_settings(request, service);
  if (!settings) co_return fail(std::move(settings.error()));

  auto loaded = co_await load_bytes(request.input, settings->deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  ByteBuffer bytes;
  // An empty optional from load_bytes is taken to be a URL input, which is fetched here with the
  // service settings.
  if (loaded->has_value()) {
    bytes = std::move(**loaded);
  } else {
    auto downloaded = co_await download_document(*settings, std::get<UrlInput>(request.input).url);
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    bytes = std::move(*downloaded);
  }

  std::string body_text;
  {
    auto body = google_documentai_request_body(request, model, *bytes);
    if (!body) co_return fail(std::move(body.error()));
    body_text = to_json_text(*body);
  }
  bytes.reset();

  const std::string name = google_documentai_processor_name(*config);
  const std::string url = settings->base_url + "/v1/" + name + ":process";
  if (log_enabled(kGoogleDocumentAiLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kGoogleDocumentAiLogTarget, "google_documentai: processing",
              {{"processor", name}});

  // The request is rebuilt for each attempt, with the bearer header attached every time.
  auto reply = co_await service_call<Json>(*settings, [&] {
    HttpRequest r = service_request(*settings, "POST", url);
    r.headers.push_back({"Authorization", "Bearer " + *token});
    r.body = JsonBody{body_text};
    return r;
  });
  if (!reply) co_return fail(std::move(reply.error()));

  // A reply of the wrong shape or one with no document is reported as a retryable provider error.
  auto response = read_record<ProcessResponse>(*reply);
  if (!response)
    co_return fail(
        documentai_error(ErrorKind::provider, "unexpected response shape: " + response.error(), true));
  if (!response->document)
    co_return fail(documentai_error(ErrorKind::provider, "response has no document", true));

  ProcessedDocument out;
  out.document = std::move(*response->document);
  if (request.include_raw) out.raw = std::move(*reply);
  // A nonzero code in the document's own error fails the call even though the HTTP exchange
  // succeeded; an absent code or code 0 counts as success.
  if (const auto& status = out.document.error; status && status->code && *status->code != 0)
    co_return fail(documentai_error(
        ErrorKind::provider,
        status->message ? service_text(*status->message)
                        : std::string(google_documentai_default_error),
        true));
  co_return out;
}

// ---- The provider ------------------------------------------------------------------

ProviderHandle google_documentai_provider() {
  return provider_from_functions({.id = kGoogleDocumentAiId,
                                  .parse = google_documentai_parse,
                                  .ocr = google_documentai_ocr,
                                  .extract = google_documentai_extract});
}

}  // namespace vantorel

// The Mathpix client and its two operations. Every request carries the
// "app_id" and "app_key" headers; only the submit request is retried, the
// status and output polls end the call on their first failure.
#include "providers/mathpix/mathpix.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "builders.hpp"
#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "options.hpp"
#include "retry.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using mathpix::LinesJson;
using mathpix::PdfStatus;
using mathpix::TextResult;

namespace {

// Every failure built here is tagged with the "mathpix" provider id, so callers can tell which
// service failed.
Error mathpix_failure(ErrorKind kind, std::string message, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kMathpixId);
  return e;
}

// Only a failure gets the job id; a success passes through unchanged.
template <class T>
Result<T> with_job_id(Result<T> result, const std::string& pdf_id) {
  if (!result) result.error().job_id = pdf_id;
  return result;
}

// Adds the two authentication headers to the base service request; the app key is the service's
// api_key, and the app id is resolved separately by mathpix_app_id.
HttpRequest mathpix_request(const MathpixSettings& settings, std::string method, std::string url) {
  HttpRequest r = service_request(settings.service, std::move(method), std::move(url));
  r.headers.push_back({"app_id", settings.app_id});
  r.headers.push_back({"app_key", settings.service.api_key});
  return r;
}

// The id is percent-encoded as one path segment. For example, id "abc" with ext "lines.json" gives
// base + "/v3/pdf/abc.lines.json", and with no ext it gives the status URL base + "/v3/pdf/abc".
std::string pdf_url(const MathpixSettings& settings, std::string_view pdf_id,
                    std::string_view ext = {}) {
  std::string url = settings.service.base_url + "/v3/pdf/" + percent_encode_segment(pdf_id);
  if (!ext.empty()) {
    url += '.';
    url += ext;
  }
  return url;
}

// A JSON null counts the same as no options at all.
bool has_options(const DocumentRequest& request) {
  return request.provider_options && !request.provider_options->is_null();
}

// One submit to `url`: multipart for bytes, JSON with the URL under
// `url_key` for a URL input. In-band error reports fail the attempt.
Task<Result<Json>> submit(const MathpixSettings& settings, const DocumentRequest& request,
                          const LoadedDocument& document, const Json& options, std::string url,
                          std::string_view url_key) {
  co_return co_await send_with_retry(
      settings.service.provider, settings.service.retry, settings.service.deadline,
      [&]() -> Task<Result<Json>> {
        // The request is built inside the attempt because its body is moved into it, so each retry
        // needs a fresh one.
        HttpRequest r = mathpix_request(settings, "POST", url);
        // Loaded bytes go as a multipart form; with no bytes the input is a URL, and
        // std::get<UrlInput> relies on that.
        if (document) {
          MultipartForm form;
          form.add_file("file", document_part(*document, request.input));
          // The options travel as serialized JSON text in their own form field.
          form.add_text("options_json", to_json_text(options));
          r.body = std::move(form);
        } else {
          // A copy, so the URL key is added for this attempt only and the caller's options stay
          // unchanged.
          Json body = options;
          body[std::string(url_key)] = service_document_url(std::get<UrlInput>(request.input));
          r.body = json_body(body);
        }
        auto reply = co_await service_exchange<Json>(settings.service, std::move(r));
        if (!reply) co_return reply;
        // A reply that arrives but carries an error report still fails this attempt.
        if (auto error = mathpix_error(*reply)) co_return fail(std::move(*error));
        co_return reply;
      });
}

// The parsed status together with the whole reply, which is kept so an error report can be read
// from it once the status is "error".
struct StatusReply {
  PdfStatus status;
  Json value;
};

// A single status request with no retry; a transport failure or an unreadable record ends it as a
// failure.
Task<Result<StatusReply>> get_status(const MathpixSettings& settings, const std::string& pdf_id) {
  auto reply = co_await service_exchange<Json>(
      settings.service, mathpix_request(settings, "GET", pdf_url(settings, pdf_id)));
  if (!reply) co_return fail(std::move(reply.error()));
  auto status = read_record<PdfStatus>(*reply);
  if (!status) co_return fail(provider_json_error(status.error()));
  co_return StatusReply{std::move(*status), std::move(*reply)};
}

bool status_is(const StatusReply& reply, std::string_view value) {
  // False when the reply has no status at all.
  return reply.status.status && *reply.status.status == value;
}

// Polls the job until "completed" (its page count) or "error".
Task<Result<std::optional<std::uint32_t>>> wait_for_pdf(const MathpixSettings& settings,
                                                        const std::string& pdf_id) {
  PollPolicy policy{2s, 10s, std::string(kMathpixId), settings.service.deadline};
  auto reply = co_await poll_until(
      std::move(policy), [&] { return get_status(settings, pdf_id); },
      [](const StatusReply& r) { return status_is(r, "completed") || status_is(r, "error"); });
  if (!reply) co_return fail(std::move(reply.error()));
  if (status_is(*reply, "error")) {
    // The service's own report is preferred; without one, a generic retryable provider error is
    // returned.
    if (auto error = mathpix_error(reply->value)) co_return fail(std::move(*error));
    co_return fail(mathpix_failure(ErrorKind::provider, "document processing failed", true));
  }
  // May be empty when the status gives no page count; pdf_usage then counts the pages from the
  // line data instead.
  co_return reply->status.num_pages;
}

}  // namespace

bool mathpix_uses_text_api(std::string_view model, const DocumentInput& input) {
  // Image input takes the text route even under model "pdf": a file named "scan.png" goes there if
  // its name maps to an "image/" type.
  return model == "text" || mime_from_file_name(input).starts_with("image/");
}

Result<std::string> mathpix_app_id(const DocumentRequest& request) {
  // A non-string or blank "app_id" is ignored and the lookup falls through to the environment
  // variable; if both are missing, the failure is a non-retryable authentication error.
  if (request.provider_options && request.provider_options->is_object()) {
    auto it = request.provider_options->find("app_id");
    if (it != request.provider_options->end() && it->is_string() &&
        !is_blank(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  if (const char* env = std::getenv(std::string(kMathpixAppIdVar).c_str());
      env != nullptr && !is_blank(env))
    return std::string(env);
  return fail(mathpix_failure(ErrorKind::authentication,
                              "no app id for mathpix: set " + std::string(kMathpixAppIdVar) +
                                  " or pass provider_options={\"app_id\": \"…\"}",
                              false));
}

// Math comes back between $…$ inline and $$…$$ for display; these are set first so
// provider_options can override them.
Json mathpix_set_delimiters() {
  Json options = Json::object();
  options["math_inline_delimiters"] = Json::array({"$", "$"});
  options["math_display_delimiters"] = Json::array({"$$", "$$"});
  return options;
}

void mathpix_merge_options(Json& options, const DocumentRequest& request) {
  if (!has_options(request)) return;
  Json patch = *request.provider_options;
  // "app_id" is removed because it is sent as a header, not as a service option; the copy leaves
  // the request untouched.
  if (patch.is_object()) patch.erase("app_id");
  merge_json(options, patch);
}

Json mathpix_text_options(const DocumentRequest& request, bool ocr) {
  Json options = mathpix_set_delimiters();
  options["formats"] = Json::array({"text"});
  options["include_line_data"] = true;
  // OCR asks for word data and parse asks for the document layout; the caller's options are merged
  // last so they can override either one.
  if (ocr) {
    options["include_word_data"] = true;
  } else {
    options["enable_document_layout"] = true;
  }
  mathpix_merge_options(options, request);
  return options;
}

Result<Json> mathpix_pdf_options(const DocumentRequest& request) {
  Json options = mathpix_set_delimiters();
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    // Builds the service's range string. For example, ranges {1–3}, {5–5} and {7–open} give
    // "1-3,5,7--1": a single page has no dash, and an open end is written as "-1".
    std::string ranges;
    for (const PageRange& r : *selection) {
      if (!ranges.empty()) ranges += ',';
      ranges += std::to_string(r.first);
      if (!r.last) {
        ranges += "--1";  // to the last page
      } else if (*r.last != r.first) {
        ranges += '-';
        ranges += std::to_string(*r.last);
      }
    }
    options["page_ranges"] = std::move(ranges);
  }
  mathpix_merge_options(options, request);
  return options;
}

std::optional<Error> mathpix_error(const Json& reply) {
  // Only a JSON object can carry a report, so any other reply means no error.
  if (!reply.is_object()) return std::nullopt;
  std::string id, message;
  bool have_message = false;
  if (auto info = reply.find("error_info"); info != reply.end() && info->is_object()) {
    if (auto v = info->find("id"); v != info->end() && v->is_string()) id = v->get<std::string>();
    if (auto v = info->find("message"); v != info->end() && v->is_string()) {
      message = v->get<std::string>();
      have_message = true;
    }
  }
  // The "error_info" message wins; the top-level "error" string is used only when there is none.
  // The id comes only from "error_info".
  if (!have_message)
    if (auto v = reply.find("error"); v != reply.end() && v->is_string())
      message = v->get<std::string>();
  if (id.empty() && message.empty()) return std::nullopt;
  // A message without an id is always a retryable provider error.
  if (id.empty()) return mathpix_failure(ErrorKind::provider, service_text(message), true);

  // Ids not listed below stay bad_request and are not retryable. For example, the id
  // "http_max_requests" with message "Too many" gives a retryable rate_limit error whose text
  // joins the id and the message with ": ".
  ErrorKind kind = ErrorKind::bad_request;
  if (id == "expired_license" || id == "account_disabled" || id == "http_unauthorized" ||
      id == "unauthorized_token_request") {
    kind = ErrorKind::authentication;
  } else if (id == "http_max_requests") {
    kind = ErrorKind::rate_limit;
  } else if (id == "math_syntax" || id == "sys_exception" || id == "math_confidence" ||
             id == "image_no_content" || id == "connection_closed" ||
             id == "strokes_no_content") {
    kind = ErrorKind::provider;
  }
  bool retryable = kind == ErrorKind::rate_limit || kind == ErrorKind::provider;
  return mathpix_failure(kind, service_text(id) + ": " + service_text(message), retryable);
}

Task<Result<std::string>> mathpix_poll_pdf_output(const MathpixSettings& settings,
                                                  std::string pdf_id, std::string ext) {
  PollPolicy policy{1s, 5s, std::string(kMathpixId), settings.service.deadline};
  // None while the output answers 404.
  auto fetch = [&]() -> Task<Result<std::optional<std::string>>> {
    // The client is called directly, not through service_exchange, so a 404 can be seen as "not
    // ready yet" instead of a failure.
    auto reply =
        co_await settings.service.client->send(mathpix_request(settings, "GET", pdf_url(settings, pdf_id, ext)));
    if (!reply) co_return fail(std::move(reply.error()));
    // The body is forced to valid UTF-8 before it is returned or used in an error.
    std::string body = to_valid_utf8(reply->body);
    if (reply->status >= 200 && reply->status <= 299) co_return std::move(body);
    if (reply->status == 404) {
      if (log_enabled(kMathpixLogTarget, LogLevel::debug))
        log_event(LogLevel::debug, kMathpixLogTarget, "mathpix: output not ready yet",
                  {service_field("pdf_id", pdf_id), {"ext", ext},
                   {"status", std::to_string(reply->status)}});
      co_return std::optional<std::string>();
    }
    // Any status other than 2xx or 404 becomes an error built from the response.
    co_return fail(error_from_response(kMathpixId, reply->status, body));
  };
  auto output = co_await poll_until(std::move(policy), fetch,
                                    [](const std::optional<std::string>& o) { return o.has_value(); });
  if (!output) {
    // The failure names the job so the caller can follow it up.
    output.error().job_id = pdf_id;
    co_return fail(std::move(output.error()));
  }
  // Both layers are present here: the Result succeeded, and the stop condition only accepts a
  // filled optional.
  co_return std::move(**output);
}

Task<Result<MathpixOutput>> mathpix_process_document(DocumentRequest request, std::string model,
                                                     bool ocr) {
  // Unknown models fail before any settings are read or any request is sent.
  if (model != "pdf" && model != "text")
    co_return fail(make_error(ErrorKind::unsupported_model,
                              "mathpix: unknown model '" + model + "'"));
  auto service = service_settings(
      request, ServiceConfig{kMathpixId, kMathpixKeyVar, kMathpixBaseUrlVar, kMathpixDefaultBaseUrl});
  if (!service) co_return fail(std::move(service.error()));
  auto app_id = mathpix_app_id(request);
  if (!app_id) co_return fail(std::move(app_id.error()));
  const MathpixSettings settings{std::move(*service), std::move(*app_id)};

  const bool text_route = mathpix_uses_text_api(model, request.input);
  Json options;
  // Options are built before the document is loaded, so an unreadable page selection fails before
  // any download.
  if (text_route) {
    options = mathpix_text_options(request, ocr);
  } else {
    auto pdf_options = mathpix_pdf_options(request);
    if (!pdf_options) co_return fail(std::move(pdf_options.error()));
    options = std::move(*pdf_options);
  }

  // An empty optional here means the input is a URL, which is sent to the service rather than
  // fetched.
  auto loaded = co_await load_bytes(request.input, settings.service.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  // A URL goes into the body beside the options, which must then be an
  // object (provider_options of another type replace them whole).
  if (!loaded->has_value() && !options.is_object())
    co_return fail(input_error("mathpix: provider_options must be a JSON object"));

  if (text_route) {
    // The text route is a single synchronous submit that puts a URL under "src"; the raw reply is
    // kept along with its record.
    auto reply = co_await submit(settings, request, *loaded, options,
                                 settings.service.base_url + "/v3/text", "src");
    if (!reply) co_return fail(std::move(reply.error()));
    auto record = read_record<TextResult>(*reply);
    if (!record) co_return fail(provider_json_error(record.error()));
    co_return MathpixText{std::move(*record), std::move(*reply)};
  }

  // The PDF route puts a URL under "url" instead, and returns a job id to poll.
  auto reply = co_await submit(settings, request, *loaded, options,
                               settings.service.base_url + "/v3/pdf", "url");
  if (!reply) co_return fail(std::move(reply.error()));
  std::string pdf_id;
  if (auto it = reply->find("pdf_id"); reply->is_object() && it != reply->end() && it->is_string())
    pdf_id = it->get<std::string>();
  // An empty id names no job: polling it would ask for the job list.
  if (pdf_id.empty())
    co_return fail(
        mathpix_failure(ErrorKind::provider, "v3/pdf response carried no pdf_id", true));
  if (log_enabled(kMathpixLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kMathpixLogTarget, "mathpix: document submitted",
              {service_field("pdf_id", pdf_id)});

  auto num_pages = with_job_id(co_await wait_for_pdf(settings, pdf_id), pdf_id);
  if (!num_pages) co_return fail(std::move(num_pages.error()));

  // The line data is fetched only after the status reports completion, and it too may carry an
  // in-band error report.
  auto lines_text = co_await mathpix_poll_pdf_output(settings, pdf_id, "lines.json");
  if (!lines_text) co_return fail(std::move(lines_text.error()));
  auto lines_value = read_json_value(*lines_text);
  if (!lines_value) co_return fail(provider_json_error(lines_value.error()));
  if (auto error = mathpix_error(*lines_value)) co_return fail(std::move(*error));
  auto lines = read_record<LinesJson>(*lines_value);
  if (!lines) co_return fail(provider_json_error(lines.error()));

  MathpixPdf out;
  // The Mathpix Markdown is fetched for parse only; OCR uses the line data alone.
  if (!ocr) {
    auto mmd = co_await mathpix_poll_pdf_output(settings, pdf_id, "mmd");
    if (!mmd) co_return fail(std::move(mmd.error()));
    out.mmd = std::move(*mmd);
  }
  out.pages = std::move(lines->pages);
  out.pdf_id = std::move(pdf_id);
  out.num_pages = *num_pages;
  // `raw` holds the lines.json reply, not the submit reply.
  out.raw = std::move(*lines_value);
  co_return std::move(out);
}

// ---- Operations ------------------------------------------------------------------

namespace {

Usage pdf_usage(const MathpixPdf& pdf) {
  Usage usage;
  // The reported page count wins unless it is missing or zero. With no count and three pages of
  // line data, usage is 3.
  usage.pages = pdf.num_pages && *pdf.num_pages != 0
                    ? *pdf.num_pages
                    : static_cast<std::uint32_t>(pdf.pages.size());
  return usage;
}

// For example, model "pdf" gives "mathpix/pdf".
std::string model_id(std::string_view model) { return "mathpix/" + std::string(model); }

}  // namespace

Task<Result<ParseResponse>> mathpix_parse(DocumentRequest request, std::string model) {
  // Copied before the request is moved into mathpix_process_document.
  const OutputKind output = request.output;
  const bool include_raw = request.include_raw;
  auto processed = co_await mathpix_process_document(std::move(request), model, false);
  if (!processed) co_return fail(std::move(processed.error()));

  if (auto* text = std::get_if<MathpixText>(&*processed)) {
    std::vector<Page> pages{mathpix_text_page(text->reply, output)};
    auto response = new_parse_response(std::string(kMathpixId), model_id(model), std::move(pages),
                                       Usage{1, std::nullopt, std::nullopt});
    if (!response) co_return response;
    if (text->reply.confidence) {
      double c = *text->reply.confidence;
      // A non-finite confidence is stored as JSON null, since JSON has no NaN or infinity.
      response->metadata["mathpix_confidence"] = std::isfinite(c) ? Json(c) : Json();
    }
    response->provider_job_id = text->reply.request_id;
    if (include_raw) response->raw = std::move(text->raw);
    co_return response;
  }

  auto& pdf = std::get<MathpixPdf>(*processed);
  std::vector<Page> pages;
  pages.reserve(pdf.pages.size());
  for (const auto& page : pdf.pages) pages.push_back(mathpix_pdf_page(page, output));
  auto response = new_parse_response(std::string(kMathpixId), model_id(model), std::move(pages),
                                     pdf_usage(pdf));
  if (!response) co_return response;
  // The service's own rendering of the whole document beats the joined pages.
  if (pdf.mmd && output == OutputKind::markdown) {
    std::string_view mmd = trim_space(*pdf.mmd);
    if (!mmd.empty()) response->markdown = std::string(mmd);
  }
  response->provider_job_id = pdf.pdf_id;
  if (include_raw) response->raw = std::move(pdf.raw);
  co_return response;
}

Task<Result<TextResponse>> mathpix_ocr(DocumentRequest request, std::string model) {
  const bool include_raw = request.include_raw;
  // Passing true asks for word data and skips the mmd fetch.
  auto processed = co_await mathpix_process_document(std::move(request), model, true);
  if (!processed) co_return fail(std::move(processed.error()));

  if (auto* text = std::get_if<MathpixText>(&*processed)) {
    std::vector<OcrPage> pages{mathpix_text_ocr_page(text->reply)};
    auto response = new_text_response(std::string(kMathpixId), model_id(model), std::move(pages),
                                      Usage{1, std::nullopt, std::nullopt});
    if (!response) co_return response;
    response->provider_job_id = text->reply.request_id;
    if (include_raw) response->raw = std::move(text->raw);
    co_return response;
  }

  auto& pdf = std::get<MathpixPdf>(*processed);
  std::vector<OcrPage> pages;
  pages.reserve(pdf.pages.size());
  for (const auto& page : pdf.pages) pages.push_back(mathpix_pdf_ocr_page(page));
  auto response = new_text_response(std::string(kMathpixId), model_id(model), std::move(pages),
                                    pdf_usage(pdf));
  if (!response) co_return response;
  response->provider_job_id = pdf.pdf_id;
  if (include_raw) response->raw = std::move(pdf.raw);
  co_return response;
}

// ---- The provider ------------------------------------------------------------------

ProviderHandle mathpix_provider() {
  // Only parse and OCR are supplied here; the provider's other operations come from the base.
  return provider_from_functions({.id = kMathpixId,
                                  .parse = mathpix_parse,
                                  .ocr = mathpix_ocr});
}

}  // namespace vantorel

/*
 * Runs LandingAI parsing and extraction as multipart POSTs against a configurable base URL.
 * landingai_post_parse is the shared path: it resolves the key, reads the settings, builds the
 * form fields, optionally checks the page selection, loads the input, then posts to /v1/ade/parse.
 * landingai_parse converts that reply directly. landingai_extract first runs the same parse over
 * the whole document, then posts the parse's markdown and the schema to /v1/ade/extract, adding
 * the two calls' credits together. Every POST gets its Authorization header from form_post, so the
 * auth_scheme option applies to both calls.
 */
#include "providers/landingai/landingai.hpp"

#include "builders.hpp"
#include "document.hpp"
#include "log.hpp"
#include "service.hpp"
#include "strings.hpp"

namespace vantorel {

using landingai::ExtractWire;
using landingai::ParseWire;

namespace {

// Tried first; the variable on the next line is only consulted when this one yields no key.
constexpr std::string_view kKeyVar = "LANDINGAI_API_KEY";
constexpr std::string_view kAltKeyVar = "VISION_AGENT_API_KEY";
// The key is resolved on its own (two variables), so the settings take none.
constexpr ServiceConfig kConfig{kLandingaiId, "", "LANDINGAI_BASE_URL", "https://api.va.landing.ai",
                                false};

// The key is resolved before the settings, so a missing key fails first. Because kConfig names no
// key variable, the resolved key is written into the settings afterwards.
Result<ServiceSettings> settings_with_key(const DocumentRequest& request) {
  auto key = landingai_api_key(request);
  if (!key) return fail(std::move(key.error()));
  auto settings = service_settings(request, kConfig);
  if (!settings) return settings;
  settings->api_key = std::move(*key);
  return settings;
}

// The URL is base_url and path joined as they are, so a base URL ending in "/" gives a doubled
// slash.
HttpRequest form_post(const ServiceSettings& s, std::string_view path, MultipartForm form,
                      const std::optional<Json>& options) {
  HttpRequest r = service_request(s, "POST", s.base_url + std::string(path));
  landingai_auth_header(r, s.api_key, options);
  r.body = std::move(form);
  return r;
}

}  // namespace

// Each resolve_api_key failure is discarded. Only when both variables give nothing is an
// authentication error built, tagged with the provider id so callers can tell which service lacked
// a key.
Result<std::string> landingai_api_key(const DocumentRequest& request) {
  if (auto key = resolve_api_key(request, kKeyVar, kLandingaiId)) return key;
  if (auto key = resolve_api_key(request, kAltKeyVar, kLandingaiId)) return key;
  Error e = make_error(ErrorKind::authentication,
                       "no API key for landingai: set LANDINGAI_API_KEY (or VISION_AGENT_API_KEY) "
                       "or pass api_key");
  e.provider = std::string(kLandingaiId);
  return fail(std::move(e));
}

// Only "dpt-2" is accepted, and it is sent as "dpt-2-latest". "split=page" asks for the per-page
// splits that landingai_convert_parse uses for page texts. extract_model and auth_scheme are
// skipped because post_extract and the auth header consume them instead.
Result<FormFields> landingai_config(const DocumentRequest& request, std::string_view model) {
  if (model != "dpt-2")
    return fail(make_error(ErrorKind::unsupported_model,
                           "landingai: unknown model '" + std::string(model) + "'"));
  FormFields fields{{"model", "dpt-2-latest"}, {"split", "page"}};
  merge_form_options(fields, request.provider_options,
                     {.skip = {"extract_model", "auth_scheme"}});
  return fields;
}

void landingai_auth_header(HttpRequest& request, std::string_view key,
                           const std::optional<Json>& provider_options) {
  // A missing, non-string or empty auth_scheme keeps this default.
  std::string scheme = "bearer";
  if (provider_options && provider_options->is_object()) {
    auto it = provider_options->find("auth_scheme");
    if (it != provider_options->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      scheme = ascii_lower(it->get_ref<const std::string&>());
  }
  // Only the two known schemes are capitalised. For example, "BASIC" lowers to "basic" and is
  // written "Basic", while "Token" is written as "token".
  std::string written = scheme == "bearer" ? "Bearer" : scheme == "basic" ? "Basic" : scheme;
  request.headers.push_back({"Authorization", written + " " + std::string(key)});
}

Task<Result<ParseWire>> landingai_post_parse(DocumentRequest request, std::string model,
                                             bool check_pages) {
  // Order matters: key, then model, then page selection, all before the input is loaded, so bad
  // arguments fail without any I/O or upload.
  auto settings = settings_with_key(request);
  if (!settings) co_return fail(std::move(settings.error()));
  const ServiceSettings& s = *settings;
  auto fields = landingai_config(request, model);
  if (!fields) co_return fail(std::move(fields.error()));
  // The selection is applied to the result; a bad one must not cost a parse.
  if (check_pages && request.pages)
    if (auto selection = parse_page_selection(*request.pages); !selection)
      co_return fail(std::move(selection.error()));
  // The loaded value is empty for URL input. The form then sends document_url instead of file
  // bytes, which relies on the input being a UrlInput in that case.
  auto loaded = co_await load_bytes(request.input, s.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));

  // The form is built inside the callback from the fields and loaded bytes captured by reference.
  // These stay alive until the co_await finishes.
  auto reply = co_await service_call<ParseWire>(s, [&] {
    MultipartForm form;
    for (const auto& [name, value] : *fields) form.add_text(name, value);
    if (loaded->has_value())
      form.add_file("document", document_part(**loaded, request.input));
    else
      form.add_text("document_url", service_document_url(std::get<UrlInput>(request.input)));
    return form_post(s, "/v1/ade/parse", std::move(form), request.provider_options);
  });
  if (!reply) co_return fail(std::move(reply.error()));
  // The log field is built only when a job id exists and debug logging is on for this target.
  if (reply->metadata && reply->metadata->job_id &&
      log_enabled(kLandingaiLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kLandingaiLogTarget, "landingai: parse done",
              {service_field("job_id", *reply->metadata->job_id)});
  co_return std::move(*reply);
}

namespace {

// The second exchange of an extraction: the parse's markdown and the schema
// under the extract call's own deadline, which the parse already counted
// against.
Task<Result<ExtractWire>> post_extract(const ServiceSettings& s, const ExtractRequest& request,
                                       const ParseWire& parse) {
  // The schema is copied so the caller's request is left unchanged. Instructions become the
  // description only for an object schema that has none; an existing description wins.
  Json schema = request.schema;
  if (schema.is_object() && request.instructions && !schema.contains("description"))
    schema["description"] = *request.instructions;
  const std::string schema_text = to_json_text(schema);
  // The default extract model can be overridden by a string extract_model provider option. A
  // non-string value is ignored.
  std::string model = "extract-latest";
  if (const auto& options = request.request.provider_options; options && options->is_object()) {
    auto it = options->find("extract_model");
    if (it != options->end() && it->is_string()) model = it->get<std::string>();
  }
  co_return co_await service_call<ExtractWire>(s, [&] {
    MultipartForm form;
    form.add_text("markdown", parse.markdown);
    form.add_text("schema", schema_text);
    form.add_text("model", model);
    return form_post(s, "/v1/ade/extract", std::move(form), request.request.provider_options);
  });
}

}  // namespace

Task<Result<ExtractResponse>> landingai_extract(ExtractRequest request, std::string model) {
  // The parse below resolves its own settings. These are used for the extract call and for an
  // early key failure.
  auto settings = settings_with_key(request.request);
  if (!settings) co_return fail(std::move(settings.error()));
  // The whole document is parsed for an extraction: its pages play no part.
  auto parse = co_await landingai_post_parse(request.request, model);
  if (!parse) co_return fail(std::move(parse.error()));
  auto extract = co_await post_extract(*settings, request, *parse);
  if (!extract) co_return fail(std::move(extract.error()));

  // Pages come from the parse's page_count, or 0 without metadata. Credits are set only if either
  // call reported some: parse 3.0 with no extract figure gives 3.0, and neither reported leaves
  // credits unset.
  Usage usage;
  usage.pages = parse->metadata ? parse->metadata->page_count : 0;
  std::optional<double> parse_credits = parse->metadata ? parse->metadata->credit_usage : std::nullopt;
  std::optional<double> extract_credits =
      extract->metadata ? extract->metadata->credit_usage : std::nullopt;
  if (parse_credits || extract_credits)
    usage.credits = parse_credits.value_or(0) + extract_credits.value_or(0);

  // The model reported in the response is prefixed, for example "landingai/dpt-2".
  auto response = new_extract_response(std::string(kLandingaiId), "landingai/" + model,
                                       extract->extraction, usage);
  if (!response) co_return response;
  // The walk starts at the root path "", which landingai_references records as "/".
  landingai_references(extract->extraction_metadata, "", *parse, response->fields);
  if (const auto& meta = extract->metadata) {
    response->provider_job_id = meta->job_id;
    if (meta->schema_violation_error)
      response->metadata["landingai_schema_violation_error"] = *meta->schema_violation_error;
    if (meta->version) response->metadata["landingai_extract_version"] = *meta->version;
  }
  // With include_raw, both wire replies are kept under "parse" and "extract".
  if (request.request.include_raw) {
    Json raw = Json::object();
    raw["parse"] = write_record(*parse);
    raw["extract"] = write_record(*extract);
    response->raw = std::move(raw);
  }
  co_return response;
}

Task<Result<ParseResponse>> landingai_parse(DocumentRequest request, std::string model) {
  // check_pages is true, so a malformed selection fails before upload. landingai_convert_parse
  // then applies the selection to the converted pages.
  auto reply = co_await landingai_post_parse(request, model, true);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return landingai_convert_parse(*reply, request, model);
}

ProviderHandle landingai_provider() {
  return provider_from_functions({.id = kLandingaiId,
                                  .parse = landingai_parse,
                                  .extract = landingai_extract});
}

}  // namespace vantorel

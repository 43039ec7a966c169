/*
 * Runs an Unstructured partition call. It checks the strategy name and the page selection before
 * any bytes move, then loads the input. A URL input is downloaded once here, because the form
 * carries the file itself. It then sends one multipart POST and hands the JSON reply to
 * unstructured_convert. The form fields and the parsed selection are built once: the fields feed
 * the request builder, and the selection filters pages after the reply.
 */
#include "providers/unstructured/unstructured.hpp"

#include <variant>

#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "service.hpp"

namespace vantorel {

namespace {

// The provider id, the key and base-URL variable names and the default base URL, in the form
// service_settings takes them.
constexpr ServiceConfig kConfig{kUnstructuredId, kUnstructuredKeyVar, kUnstructuredBaseUrlVar,
                                kUnstructuredDefaultBaseUrl};

// Only these three strategies are accepted; any other model name fails before the input is loaded,
// so a mistyped strategy costs no upload.
bool known_strategy(std::string_view model) {
  return model == "hi_res" || model == "fast" || model == "auto";
}

}  // namespace

FormFields unstructured_form_fields(const DocumentRequest& request, std::string_view model) {
  // The fixed fields come ahead of the merged options. Coordinates and page breaks are requested
  // because unstructured_convert derives boxes and page sizes from coordinates and numbers pages
  // from PageBreak elements.
  FormFields fields{{"strategy", std::string(model)},
                        {"output_format", "application/json"},
                        {"coordinates", "true"},
                        {"include_page_breaks", "true"}};
  if (request.language) fields.emplace_back("languages", *request.language);
  merge_form_options(fields, request.provider_options, {.split_arrays = true});
  return fields;
}

Task<Result<ParseResponse>> unstructured_parse(DocumentRequest request, std::string model) {
  auto settings = service_settings(request, kConfig);
  if (!settings) co_return fail(std::move(settings.error()));
  // Checked after settings but before the selection and the load, so a bad strategy never reaches
  // the network.
  if (!known_strategy(model))
    co_return fail(make_error(ErrorKind::unsupported_model,
                              "unstructured: unknown strategy '" + model + "'"));
  const FormFields fields = unstructured_form_fields(request, model);

  std::optional<PageSelection> selection;
  // The selection is parsed before loading so a malformed range fails without a download or call;
  // it is not added to the form here but applied to the converted reply.
  if (request.pages) {
    auto parsed = parse_page_selection(*request.pages);
    if (!parsed) co_return fail(std::move(parsed.error()));
    selection = std::move(*parsed);
  }

  auto loaded = co_await load_bytes(request.input, settings->deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  ByteBuffer bytes;
  // An empty inner value means there are no local bytes, and the input is then read as a UrlInput.
  if (*loaded) {
    bytes = std::move(**loaded);
  } else {
    // The endpoint takes uploads only: a URL input is fetched here, once.
    const std::string& url = std::get<UrlInput>(request.input).url;
    // The level check comes first so url_for_message is only built when debug logging is on.
    if (log_enabled(kUnstructuredLogTarget, LogLevel::debug))
      log_event(LogLevel::debug, kUnstructuredLogTarget,
                "unstructured: downloading remote document (no URL input on this endpoint)",
                {{"url", url_for_message(url)}});
    auto downloaded = co_await download_input_url(std::string(kUnstructuredId), url,
                                                  settings->deadline);
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    bytes = std::move(*downloaded);
  }

  const std::string url = settings->base_url + std::string(kUnstructuredPath);
  // The request is built inside a lambda so service_call makes it when needed; it captures fields,
  // bytes and settings by reference, all alive in this frame across the co_await.
  auto reply = co_await service_call<Json>(*settings, [&] {
    HttpRequest r = service_request(*settings, "POST", url);
    r.headers.push_back({"unstructured-api-key", settings->api_key});
    r.headers.push_back({"accept", "application/json"});
    MultipartForm form;
    for (const auto& [name, value] : fields) form.add_text(name, value);
    // The file part goes after every text field.
    form.add_file("files", document_part(bytes, request.input));
    r.body = std::move(form);
    return r;
  });
  if (!reply) co_return fail(std::move(reply.error()));
  // The model goes along so the response names the strategy, and the selection so pages are
  // filtered here.
  co_return unstructured_convert(std::move(*reply), request, model, selection);
}

ProviderHandle unstructured_provider() {
  return provider_from_functions({.id = kUnstructuredId,
                                  .parse = unstructured_parse});
}

}  // namespace vantorel

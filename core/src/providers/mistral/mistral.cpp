// The Mistral OCR client: the document chunk (URL, data URL or uploaded
// file), the OCR body, and the one OCR request. Each of the upload, signed
// URL and OCR requests is retried on its own within the call's deadline.
#include "providers/mistral/mistral.hpp"

#include <algorithm>
#include <numeric>

#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "options.hpp"
#include "retry.hpp"
#include "strings.hpp"

namespace vantorel {

using mistral::OcrWire;
using mistral::SignedUrl;
using mistral::UploadedFile;

namespace {

// Builds the shared service request against the configured base URL and adds the key as a bearer
// token. Every Mistral call below goes through this function.
HttpRequest mistral_request(const ServiceSettings& settings, std::string method,
                            std::string_view path) {
  HttpRequest r = service_request(settings, std::move(method), settings.base_url + std::string(path));
  r.headers.push_back({"authorization", "Bearer " + settings.api_key});
  return r;
}

bool is_image(std::string_view mime) { return mime.starts_with("image/"); }

// Document chunks carry the input's file name, while the image chunks built below carry only the
// URL.
Json document_url_chunk(std::string url, const DocumentInput& input) {
  Json chunk = Json::object();
  chunk["type"] = "document_url";
  chunk["document_url"] = std::move(url);
  chunk["document_name"] = document_file_name(input);
  return chunk;
}

Json image_url_chunk(std::string url) {
  Json chunk = Json::object();
  chunk["type"] = "image_url";
  chunk["image_url"] = std::move(url);
  return chunk;
}

}  // namespace

// Maps the short model names to the API's names. Any other name, including the full
// "mistral-ocr-latest", gives none, which mistral_body_fields reports as unsupported_model.
std::optional<std::string_view> mistral_model_value(std::string_view model) {
  if (model == "ocr-latest") return "mistral-ocr-latest";
  if (model == "ocr-4-1") return "mistral-ocr-4-1";
  if (model == "ocr-4-0") return "mistral-ocr-4-0";
  if (model == "ocr-2512") return "mistral-ocr-2512";
  return std::nullopt;
}

std::string mistral_data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + base64_encode(bytes);
}

// The chunk kind is judged only from the input's file name, not from the URL or the content.
Json mistral_document_chunk(std::string_view url, const DocumentInput& input) {
  if (is_image(mime_from_file_name(input))) return image_url_chunk(std::string(url));
  return document_url_chunk(std::string(url), input);
}

Task<Result<Json>> mistral_prepare_document(const ServiceSettings& settings,
                                            const DocumentRequest& request) {
  // An empty loaded value means no bytes were fetched. That input is then read as a UrlInput and
  // sent on by its URL.
  auto loaded = co_await load_bytes(request.input, settings.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  if (!loaded->has_value())
    co_return mistral_document_chunk(service_document_url(std::get<UrlInput>(request.input)), request.input);

  const ByteBuffer bytes = std::move(**loaded);
  // Only the file name decides what the document is.
  const std::string mime = mime_from_file_name(request.input);
  // One of two routes follows. An image of at most 10 MiB (10485760 bytes) goes inline as a data
  // URL, so no upload is needed. Anything else, such as a larger image or any non-image file, is
  // uploaded and then referenced by a signed URL.
  if (is_image(mime) && bytes->size() <= kMistralMaxInlineImage)
    co_return image_url_chunk(mistral_data_url(mime, *bytes));

  // service_call is given a callable that builds the request, not a finished request; the
  // multipart form with purpose "ocr" is made inside that callable.
  auto uploaded = co_await service_call<UploadedFile>(settings, [&] {
    HttpRequest r = mistral_request(settings, "POST", "/v1/files");
    MultipartForm form = add_purpose_field(MultipartForm{}, "ocr");
    form.add_file("file", document_part(bytes, request.input));
    r.body = std::move(form);
    return r;
  });
  if (!uploaded) co_return fail(std::move(uploaded.error()));
  if (log_enabled(kMistralLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kMistralLogTarget, "mistral: uploaded",
              {service_field("file_id", uploaded->id)});

  // The signed URL is requested for the uploaded file, so an uploaded image becomes a document_url
  // chunk, not an image_url chunk.
  const std::string path = "/v1/files/" + percent_encode_segment(uploaded->id) + "/url?expiry=1";
  auto signed_url = co_await service_call<SignedUrl>(settings, [&] {
    HttpRequest r = mistral_request(settings, "GET", path);
    r.headers.push_back({"accept", "application/json"});
    return r;
  });
  if (!signed_url) co_return fail(std::move(signed_url.error()));
  co_return document_url_chunk(std::move(signed_url->url), request.input);
}

Result<Json> mistral_page_indexes(std::string_view pages) {
  auto selection = parse_page_selection(pages);
  if (!selection) return fail(std::move(selection.error()));
  // Every range must have an end before anything is listed, so "5-" fails here with a hint of
  // "5-20".
  for (const PageRange& r : *selection)
    if (!r.last)
      return fail(input_error("mistral: open-ended page range in '" + std::string(pages) +
                              "' is not supported — give an explicit end (e.g. \"" +
                              std::to_string(r.first) + "-20\")"));
  // The distinct pages are counted before any is listed, so a huge range
  // fails at once.
  auto sorted = list_selected_pages(*selection);
  if (!sorted)
    return fail(input_error("mistral: page selection '" + std::string(pages) +
                            "' names more than " + std::to_string(kMaxListedPages) + " pages"));
  // Ranges in the order written, each page once: `next[i]` skips to the
  // first sorted page at or after i not listed yet.
  std::vector<size_t> next(sorted->size() + 1);
  // At the start every slot points at itself, meaning nothing is listed yet. The extra last slot,
  // index sorted->size(), is never marked, so it ends every search.
  std::iota(next.begin(), next.end(), size_t{0});
  // Follows next to the first slot not yet listed, then points each slot on that path straight at
  // it, so a later search across a listed stretch takes one step.
  auto find = [&](size_t i) {
    size_t root = i;
    while (next[root] != root) root = next[root];
    while (next[i] != root) i = std::exchange(next[i], root);
    return root;
  };
  Json indexes = Json::array();
  for (const PageRange& r : *selection) {
    // [begin, end) is the slice of sorted pages that falls inside this range. For example, take
    // "3-5,1-4" with sorted pages 1 to 5. The first range lists slots 2, 3 and 4. The second range
    // covers slots 0 to 3: it lists 0 and 1, then find(2) jumps to 5, which is past end. The
    // result is [2,3,4,0,1].
    auto begin = std::lower_bound(sorted->begin(), sorted->end(), r.first) - sorted->begin();
    auto end = std::upper_bound(sorted->begin(), sorted->end(), *r.last) - sorted->begin();
    for (size_t i = find(static_cast<size_t>(begin)); i < static_cast<size_t>(end); i = find(i)) {
      // Pages are one-based in the selection and zero-based in the body.
      indexes.push_back((*sorted)[i] - 1);
      // Marks slot i as listed by pointing it to the next slot.
      next[i] = i + 1;
    }
  }
  return indexes;
}

Result<Json> mistral_body_fields(const DocumentRequest& request, std::string_view model,
                                 const std::optional<AnnotationRequest>& annotation) {
  auto value = mistral_model_value(model);
  if (!value)
    return fail(make_error(ErrorKind::unsupported_model,
                           "mistral: unknown model '" + std::string(model) + "'"));
  Json body = Json::object();
  body["model"] = std::string(*value);
  body["include_image_base64"] = false;
  // The page selection is checked here, so a bad selection fails in mistral_post_ocr before any
  // upload.
  if (request.pages) {
    auto pages = mistral_page_indexes(*request.pages);
    if (!pages) return fail(std::move(pages.error()));
    body["pages"] = std::move(*pages);
  }
  if (annotation) {
    const Json& schema = annotation->schema;
    if (!schema.is_object())
      return fail(input_error("mistral: extract schema must be a JSON Schema object"));
    auto extra = schema.find("additionalProperties");
    // strict is true only when additionalProperties is exactly the boolean false; an absent key,
    // true, or a schema object all give false.
    const bool strict = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
    Json json_schema = Json::object();
    json_schema["name"] = "document_annotation";
    json_schema["schema"] = schema;
    json_schema["strict"] = strict;
    Json format = Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(json_schema);
    body["document_annotation_format"] = std::move(format);
    if (annotation->prompt) body["document_annotation_prompt"] = *annotation->prompt;
  }
  return body;
}

namespace {

// The computed fields and the chunk are set first, and provider_options are merged last, after the
// document key. A null options value is skipped.
Json finish_body(Json fields, Json chunk, const DocumentRequest& request) {
  fields["document"] = std::move(chunk);
  if (request.provider_options && !request.provider_options->is_null())
    merge_json(fields, *request.provider_options);
  return fields;
}

}  // namespace

Result<Json> mistral_request_body(const DocumentRequest& request, std::string_view model,
                                  Json chunk, const std::optional<AnnotationRequest>& annotation) {
  // Builds the same body as mistral_post_ocr but with no network work; the chunk is used as given.
  auto fields = mistral_body_fields(request, model, annotation);
  if (!fields) return fail(std::move(fields.error()));
  return finish_body(std::move(*fields), std::move(chunk), request);
}

Task<Result<MistralReply>> mistral_post_ocr(DocumentRequest request, std::string model,
                                            std::optional<AnnotationRequest> annotation) {
  auto settings = service_settings(
      request, ServiceConfig{kMistralId, kMistralKeyVar, kMistralBaseUrlVar, kMistralDefaultBaseUrl});
  if (!settings) co_return fail(std::move(settings.error()));
  // The checks that need nothing sent come before any upload.
  auto fields = mistral_body_fields(request, model, annotation);
  if (!fields) co_return fail(std::move(fields.error()));
  auto chunk = co_await mistral_prepare_document(*settings, request);
  if (!chunk) co_return fail(std::move(chunk.error()));
  const Json body = finish_body(std::move(*fields), std::move(*chunk), request);

  // The body is built once, before the call. Only the HTTP request is made inside service_call.
  auto value = co_await service_call<Json>(*settings, [&] {
    HttpRequest r = mistral_request(*settings, "POST", "/v1/ocr");
    r.body = json_body(body);
    return r;
  });
  if (!value) co_return fail(std::move(value.error()));
  // The reply is kept both as the typed record and as the JSON value, which serves include_raw. A
  // shape mismatch error carries the reply text.
  auto wire = read_record<OcrWire>(*value);
  if (!wire) co_return fail(response_shape_error(kMistralId, wire.error(), to_json_text(*value)));
  co_return MistralReply{std::move(*wire), std::move(*value)};
}

}  // namespace vantorel

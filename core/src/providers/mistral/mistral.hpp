// The Mistral OCR provider: one OCR call per operation, the document given
// by URL, inline as a data URL (images up to 10 MiB) or uploaded to the
// account's file store first. Parse and extract (through a document
// annotation in the caller's schema) are its own; ocr converts the parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "providers/mistral/mistral_records.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace vantorel {

inline constexpr std::string_view kMistralId = "mistral";
inline constexpr std::string_view kMistralKeyVar = "MISTRAL_API_KEY";
inline constexpr std::string_view kMistralBaseUrlVar = "MISTRAL_BASE_URL";
inline constexpr std::string_view kMistralDefaultBaseUrl = "https://api.mistral.ai";
inline constexpr std::string_view kMistralLogTarget = "vantorel_core::providers::mistral";

// Largest image sent inline; larger ones and every other document are
// uploaded.
inline constexpr std::uint64_t kMistralMaxInlineImage = 10ull << 20;

ProviderHandle mistral_provider();

// The structured output an extract asks for.
struct AnnotationRequest {
  Json schema;
  std::optional<std::string> prompt;  // never empty
};

struct MistralReply {
  mistral::OcrWire wire;
  Json value;  // the reply as received
};

// ---- Client --------------------------------------------------------------------

Task<Result<MistralReply>> mistral_post_ocr(DocumentRequest request, std::string model,
                                            std::optional<AnnotationRequest> annotation);

// The document chunk: by URL, inline, or uploaded (upload, then a signed URL).
Task<Result<Json>> mistral_prepare_document(const ServiceSettings& settings,
                                            const DocumentRequest& request);

// The chunk of a URL input: "image_url" for an image, else "document_url".
Json mistral_document_chunk(std::string_view url, const DocumentInput& input);

// "data:{mime};base64,{bytes}"
std::string mistral_data_url(std::string_view mime, std::string_view bytes);

// "mistral-ocr-…" for a model name of the table; none otherwise.
std::optional<std::string_view> mistral_model_value(std::string_view model);

// The zero-based page indexes of a selection, each once, in the order of
// first appearance. Open ranges and selections of more than
// kMaxListedPages distinct pages fail with kind input.
Result<Json> mistral_page_indexes(std::string_view pages);

// Every key of the body but "document" and the provider_options: checks the
// model, the pages and the schema without sending anything.
Result<Json> mistral_body_fields(const DocumentRequest& request, std::string_view model,
                                 const std::optional<AnnotationRequest>& annotation);

// The whole OCR body: the fields above, the chunk, then provider_options.
Result<Json> mistral_request_body(const DocumentRequest& request, std::string_view model,
                                  Json chunk, const std::optional<AnnotationRequest>& annotation);

// ---- Operations and conversion ---------------------------------------------------

Task<Result<ParseResponse>> mistral_parse(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> mistral_extract(ExtractRequest request, std::string model);

BlockType mistral_block_type(std::string_view type);
// The corners as fractions of the page; none without all four corners or a
// positive page width and height.
std::optional<BBox> mistral_box(const mistral::Corners& corners,
                                const std::optional<mistral::Dimensions>& dimensions);
Page mistral_page(const mistral::WirePage& page, OutputKind output);
// "pages_processed" unless absent or 0, else the number of reply pages.
Usage mistral_usage(const mistral::OcrWire& reply);

}  // namespace vantorel

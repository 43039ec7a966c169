// The Google Document AI provider: one synchronous process call to a
// configured processor, and the Document it returns turned into OCR, parse
// (from pages or from layout blocks) and extract results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builders.hpp"
#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "providers/google_documentai/google_documentai_records.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kGoogleDocumentAiId = "google_documentai";
inline constexpr std::string_view kGoogleDocumentAiTokenVar = "GOOGLE_DOCUMENTAI_ACCESS_TOKEN";
inline constexpr std::string_view kGoogleDocumentAiProjectVar = "GOOGLE_DOCUMENTAI_PROJECT";
inline constexpr std::string_view kGoogleDocumentAiLocationVar = "GOOGLE_DOCUMENTAI_LOCATION";
inline constexpr std::string_view kGoogleDocumentAiProcessorVar = "GOOGLE_DOCUMENTAI_PROCESSOR_ID";
inline constexpr std::string_view kGoogleDocumentAiBaseUrlVar = "GOOGLE_DOCUMENTAI_BASE_URL";
inline constexpr std::string_view kGoogleDocumentAiLogTarget =
    "vantorel_core::providers::google_documentai";

// The implementation of provider "google_documentai" for the table.
ProviderHandle google_documentai_provider();

// ---- Process call --------------------------------------------------------------

struct DocumentAiConfig {
  std::string project;
  std::string location = "us";
  std::string processor_id;
  std::optional<std::string> processor_version;
};

struct ProcessedDocument {
  google_documentai::WireDocument document;
  std::optional<Json> raw;  // the whole reply, only when include_raw
};

// "ocr", "form", "layout" and "prebuilt"; any other name is unsupported.
Result<void> google_documentai_model(std::string_view model);

// The request's api_key, else provider_options "access_token", else
// GOOGLE_DOCUMENTAI_ACCESS_TOKEN; the first that is not blank, untrimmed.
Result<std::string> google_documentai_access_token(const DocumentRequest& request);

// Project, location (lower-cased, a valid region name), processor and
// version from provider_options, else the environment.
Result<DocumentAiConfig> google_documentai_config(const std::optional<Json>& provider_options);

// "projects/{p}/locations/{l}/processors/{id}[/processorVersions/{v}]", each
// id written as one percent-encoded path segment.
std::string google_documentai_processor_name(const DocumentAiConfig& config);

// The process body: the document inline, human review skipped, the listed
// pages, language hints for "ocr" and "form", provider_options merged in
// (less the settings keys; a value that is not an object is refused).
Result<Json> google_documentai_request_body(const DocumentRequest& request, std::string_view model,
                                            std::string_view bytes);

// The request's base_url, else GOOGLE_DOCUMENTAI_BASE_URL, else the regional
// endpoint of the location.
std::string google_documentai_base_url(const DocumentRequest& request,
                                       const DocumentAiConfig& config);

// POST {base}/v1/{name}:process with the document (a URL input downloaded
// first), retried on transient failures; the reply's Document.
Task<Result<ProcessedDocument>> google_documentai_process_document(DocumentRequest request,
                                                                   std::string model);

// ---- Conversion ----------------------------------------------------------------

// The document text with its code-point offsets: anchors count code points.
class DocumentText {
 public:
  explicit DocumentText(std::string_view text);
  // Code points [start, end) of the text; the part beyond its end left out.
  // Empty once the slices taken pass text_slice_budget of the text.
  std::string_view slice(std::uint64_t start, std::uint64_t end) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> offsets_;  // byte offset of each code point and the end; empty for ASCII
  mutable CopyBudget budget_;
};

// The text an anchor stands for: its segments' pieces joined, else its
// content, else "".
std::string google_documentai_anchor_text(const DocumentText& text,
                                          const std::optional<google_documentai::TextAnchor>& anchor);

// Lines of a page: anchor text trimmed at its end only, empty ones skipped.
std::vector<TextSpan> google_documentai_text_items(
    const std::vector<google_documentai::LayoutHolder>& items, const DocumentText& text,
    const std::optional<std::pair<double, double>>& page_size);

// "| a | b |" of a page table's cells.
std::string google_documentai_table_row(const DocumentText& text,
                                        const std::vector<google_documentai::LayoutHolder>& cells);

// The pipe table of a page table; "" when it has no cells.
std::string google_documentai_table_markdown(const DocumentText& text,
                                             const google_documentai::TableWire& table);

// Appends the blocks of one layout block and of its nested text blocks.
void google_documentai_layout_markdown(const google_documentai::LayoutBlock& block,
                                       std::vector<Block>& out);

// "| a | b |" of a layout table row.
std::string google_documentai_layout_table_row(
    const std::vector<google_documentai::LayoutTableCell>& cells);

// The parse result of a processed document (no network).
Result<ParseResponse> google_documentai_parse_document(ProcessedDocument processed,
                                                       std::string_view model, OutputKind output);

// The OCR result of a processed document (no network).
Result<TextResponse> google_documentai_ocr_document(ProcessedDocument processed,
                                                    std::string_view model);

// Sibling entities as one JSON object keyed by type (repeated types as
// arrays); each value's confidence and citations go into `fields` under its
// JSON Pointer path below `prefix`.
Json google_documentai_entity_value(const std::vector<google_documentai::Entity>& entities,
                                    const std::string& prefix,
                                    std::map<std::string, ExtractField>& fields);

// The extract result of a processed document (no network).
Result<ExtractResponse> google_documentai_extract_document(ProcessedDocument processed,
                                                           std::string_view model);

// ---- Operations ------------------------------------------------------------------

Task<Result<ParseResponse>> google_documentai_parse(DocumentRequest request, std::string model);
Task<Result<TextResponse>> google_documentai_ocr(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> google_documentai_extract(ExtractRequest request, std::string model);

}  // namespace vantorel

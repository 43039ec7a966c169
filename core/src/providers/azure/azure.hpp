// The Azure Document Intelligence provider: every call is one run of the
// service's long-running analyze operation (POST, 202 with an
// Operation-Location, GET until it has ended), and the AnalyzeResult it
// yields becomes an OCR, parse or extract result.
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
#include "providers/azure/azure_records.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "strings.hpp"

namespace vantorel {

inline constexpr std::string_view kAzureId = "azure";
inline constexpr std::string_view kAzureKeyVar = "AZURE_DOCUMENT_INTELLIGENCE_KEY";
inline constexpr std::string_view kAzureEndpointVar = "AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT";
inline constexpr std::string_view kAzureKeyHeader = "Ocp-Apim-Subscription-Key";
inline constexpr std::string_view kAzureLogTarget = "vantorel_core::providers::azure";
inline constexpr std::string_view kAzureDefaultApiVersion = "2024-11-30";

// The implementation of provider "azure" for the table.
ProviderHandle azure_provider();

// ---- The analyze operation ------------------------------------------------

// What one analysis gives its caller.
struct AzureAnalysis {
  azure::AnalyzeResult result;
  std::optional<std::string> result_id;  // from the Operation-Location
  std::string model_id;                  // the Azure model id sent
  std::optional<Json> raw;               // the final reply, when include_raw is set
};

// Submits the document to the model, polls the operation until it has
// ended, and gives its result; `mode` only picks the default content format.
Task<Result<AzureAnalysis>> azure_analyze_document(DocumentRequest request, std::string model,
                                                   Mode mode);

// The request's base_url, else AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT, without
// trailing "/"; an authentication error when neither is set.
Result<std::string> azure_endpoint(const DocumentRequest& request);

// The last path segment of an Operation-Location, its query left out.
std::string azure_result_id(std::string_view operation_location);

// The error of an operation that ended other than succeeded: kind from the
// service's error code. The caller sets the job id.
Error azure_api_error(const azure::AnalyzeOperation& operation);

// ---- Model id and query -----------------------------------------------------

// A non-blank provider_options "model_id" (trimmed), else the prebuilt id of
// the model name; custom without a model id and unknown names fail.
Result<std::string> azure_model_to_id(const DocumentRequest& request, std::string_view model);

// api-version, stringIndexType, outputContentFormat, pages, locale,
// features, queryFields, output, in that order; fails only on the page
// selection.
Result<QueryPairs> azure_query_params(const DocumentRequest& request, Mode mode);

// A provider_options member as a list of texts: a string as one element, an
// array element by element (non-strings as compact JSON); nothing otherwise.
std::optional<std::vector<std::string>> option_string_list(const DocumentRequest& request,
                                                           std::string_view key);

// ---- Geometry and text shared by the conversions ----------------------------

// The result's content indexed by code point, which is what span offsets
// count whatever stringIndexType says.
class ContentIndex {
 public:
  explicit ContentIndex(std::string_view content);
  std::uint64_t size() const { return count_; }
  // The code points [begin, end) as UTF-8; both already cut to size().
  // Empty once the slices taken pass text_slice_budget of the content.
  std::string_view slice(std::uint64_t begin, std::uint64_t end) const;

 private:
  std::string_view text_;
  std::uint64_t count_ = 0;
  std::vector<size_t> starts_;  // byte start of each code point, then the end; empty for ASCII
  mutable CopyBudget budget_;
};

using WordConfidences = std::vector<std::pair<std::uint64_t, double>>;

// A polygon's box as fractions of the page, clamped to [0, 1]; none for
// fewer than 4 numbers, no finite x or y, or no positive page size.
std::optional<BBox> azure_polygon_bbox(const std::vector<double>& polygon,
                                       std::optional<std::pair<double, double>> page_size);

// The spans' text joined, page-break comments removed, trimmed.
std::string azure_span_text(const ContentIndex& content, const std::vector<azure::Span>& spans);

// Plain text of the service's markdown: "<!-- key=value -->" comments keep
// their value, other comments vanish, then markdown_to_text.
std::string azure_markdown_text(std::string_view markdown);

// Sizes of the pages that have a positive width and height.
PageSizes azure_page_sizes(const std::vector<azure::WirePage>& pages);

// (span offset, confidence) of every word that has both, sorted by offset.
WordConfidences azure_word_confidences(const std::vector<azure::WirePage>& pages);

// Mean confidence of the words whose offsets fall inside the spans.
std::optional<double> azure_span_confidence(const WordConfidences& words,
                                            const std::vector<azure::Span>& spans);

// ---- Conversions ------------------------------------------------------------

Task<Result<TextResponse>> azure_ocr(DocumentRequest request, std::string model);
Task<Result<ParseResponse>> azure_parse(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> azure_extract(ExtractRequest request, std::string model);

// The results of a finished analysis; they fail only when no id can be made
// (and extraction when the analysis found no document and no key-value pair).
Result<TextResponse> azure_text_response(AzureAnalysis analysis, std::string_view model);
Result<ParseResponse> azure_parse_response(AzureAnalysis analysis, std::string_view model,
                                           OutputKind output);
Result<ExtractResponse> azure_extract_response(AzureAnalysis analysis, std::string_view model,
                                               const Json& schema);

// A field's value as JSON; evidence (confidence and cited regions) of the
// field and of everything nested in it goes into `evidence` by path.
Json azure_field_value(const azure::WireField& field, const std::string& path,
                       const PageSizes& sizes, std::map<std::string, ExtractField>& evidence);

}  // namespace vantorel

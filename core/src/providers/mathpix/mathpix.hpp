// The Mathpix provider: images go to the synchronous image route, other
// documents to the PDF route (submit, poll the status, fetch the line data
// and, for parse, the Mathpix Markdown). Parse and OCR are its own; the
// other operations are the base ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "providers/mathpix/mathpix_records.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace vantorel {

inline constexpr std::string_view kMathpixId = "mathpix";
inline constexpr std::string_view kMathpixKeyVar = "MATHPIX_APP_KEY";
inline constexpr std::string_view kMathpixAppIdVar = "MATHPIX_APP_ID";
inline constexpr std::string_view kMathpixBaseUrlVar = "MATHPIX_BASE_URL";
inline constexpr std::string_view kMathpixDefaultBaseUrl = "https://api.mathpix.com";
inline constexpr std::string_view kMathpixLogTarget = "vantorel_core::providers::mathpix";

ProviderHandle mathpix_provider();

// The service's output for one document.
struct MathpixText {
  mathpix::TextResult reply;
  Json raw;  // the whole /v3/text reply
};
struct MathpixPdf {
  std::vector<mathpix::LinesPage> pages;
  std::string pdf_id;
  std::optional<std::string> mmd;  // parse only
  std::optional<std::uint32_t> num_pages;
  Json raw;  // the lines.json reply
};
using MathpixOutput = std::variant<MathpixText, MathpixPdf>;

// What every request of one call carries.
struct MathpixSettings {
  ServiceSettings service;  // app key in api_key
  std::string app_id;
};

// ---- Client --------------------------------------------------------------------

// The whole exchange for model "pdf" or "text"; `ocr` asks for word data
// instead of the layout and skips the Markdown output.
Task<Result<MathpixOutput>> mathpix_process_document(DocumentRequest request, std::string model,
                                                     bool ocr);

// Model "text", or an input whose file name gives an image type.
bool mathpix_uses_text_api(std::string_view model, const DocumentInput& input);

// provider_options "app_id" unless blank, else MATHPIX_APP_ID unless blank.
Result<std::string> mathpix_app_id(const DocumentRequest& request);

Json mathpix_set_delimiters();
Json mathpix_text_options(const DocumentRequest& request, bool ocr);
// Fails only on a page selection that does not read.
Result<Json> mathpix_pdf_options(const DocumentRequest& request);
// provider_options less a top-level "app_id", merged into `options`.
void mathpix_merge_options(Json& options, const DocumentRequest& request);

// The in-band error report of a reply ("error_info", "error"), if any.
std::optional<Error> mathpix_error(const Json& reply);

// One output of a finished PDF job ("lines.json", "mmd"), polled while it
// answers 404.
Task<Result<std::string>> mathpix_poll_pdf_output(const MathpixSettings& settings,
                                                  std::string pdf_id, std::string ext);

// ---- Operations ------------------------------------------------------------------

Task<Result<ParseResponse>> mathpix_parse(DocumentRequest request, std::string model);
Task<Result<TextResponse>> mathpix_ocr(DocumentRequest request, std::string model);

// ---- Line conversion (pure) --------------------------------------------------------

// (width, height), present only when the reply gives both.
using MathpixSize = std::optional<std::pair<double, double>>;

Page mathpix_text_page(const mathpix::TextResult& reply, OutputKind output);
Page mathpix_pdf_page(const mathpix::LinesPage& page, OutputKind output);
OcrPage mathpix_text_ocr_page(const mathpix::TextResult& reply);
OcrPage mathpix_pdf_ocr_page(const mathpix::LinesPage& page);

std::vector<Block> mathpix_line_data_to_blocks(const std::vector<mathpix::LineData>& lines,
                                               OutputKind output, const MathpixSize& size);
std::vector<TextSpan> mathpix_line_data_to_ocr_lines(const std::vector<mathpix::LineData>& lines,
                                                     const MathpixSize& size);
std::vector<TextSpan> mathpix_words_to_ocr_words(const std::vector<mathpix::WordData>& words,
                                                 const MathpixSize& size);
std::vector<TextSpan> mathpix_lines_to_ocr_lines(const std::vector<mathpix::PdfLine>& lines,
                                                 const MathpixSize& size);

BlockType mathpix_line_kind(std::string_view type, const std::optional<std::string>& subtype);
std::string mathpix_line_text(const mathpix::PdfLine& line);
std::string mathpix_line_markdown(const mathpix::PdfLine& line);
std::vector<std::pair<double, double>> mathpix_contour_points(
    const std::optional<mathpix::Contour>& contour);
std::optional<BBox> mathpix_contour_box(const std::optional<mathpix::Contour>& contour,
                                        const MathpixSize& size);

}  // namespace vantorel

// The PaddleOCR provider: a client of a PaddleX serving instance the caller
// runs. Both operations send the whole document in one JSON POST to a
// pipeline ("/ocr" or "/layout-parsing") and read one JSON reply; the page
// selection is applied to the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kPaddleocrId = "paddleocr";
inline constexpr std::string_view kPaddleocrBaseUrlVar = "PADDLEOCR_BASE_URL";
inline constexpr std::string_view kPaddleocrParseBaseUrlVar = "PADDLEOCR_PARSE_BASE_URL";
inline constexpr std::string_view kPaddleocrVlBaseUrlVar = "PADDLEOCR_VL_BASE_URL";
inline constexpr std::string_view kPaddleocrDefaultBaseUrl = "http://localhost:8080";

// The implementation of provider "paddleocr" for the table.
ProviderHandle paddleocr_provider();

// Layout parsing: PP-StructureV3 for "default", PaddleOCR-VL for "vl".
Task<Result<ParseResponse>> paddleocr_parse(DocumentRequest request, std::string model);

// Text lines of the OCR pipeline; for "vl", the parse result converted.
Task<Result<TextResponse>> paddleocr_ocr(DocumentRequest request, std::string model);

// ---- Client ----------------------------------------------------------------

// The base URL of an operation and model: the request's base_url (a blank
// one selects the default), else the first usable variable of the
// operation's list (PADDLEOCR_VL_BASE_URL or PADDLEOCR_PARSE_BASE_URL for
// parse, then PADDLEOCR_BASE_URL), else the default; trailing "/" removed.
std::string paddleocr_base_url(const DocumentRequest& request, Mode mode, std::string_view model);

// Reads the input, builds the body ({"file", "fileType", "visualize"} with
// provider_options merged in) and posts it to `url` with retries. The whole
// reply, which has an object under "result".
Task<Result<Json>> paddleocr_post_pipeline(const DocumentRequest& request, std::string url);

// The reply envelope: a failed reply (HTTP status or "errorCode") becomes
// the error of its status; a 2xx reply must be JSON with a "result" object.
Result<Json> paddleocr_read_response(std::uint16_t status, std::string_view body);

// A send failure: a refused connection names the URL and the variables that
// choose the server; anything else stays as it is.
Error paddleocr_unreachable(Error error, std::string_view url);

// ---- Reply contents ----------------------------------------------------------

using PixelSize = std::pair<double, double>;  // width, height

// The page size of result entry `index`: "dataInfo" "pages"[index], else an
// image's "dataInfo" size, else the entry's own "prunedResult" size.
// `data_info` may be null.
std::optional<PixelSize> paddleocr_page_sizes(const Json* data_info, size_t index,
                                              const Json& pruned_result);

// A box given as corner points or as x_min, y_min, x_max, y_max, as
// fractions of the page.
std::optional<BBox> paddleocr_points_bbox(const Json& value, const std::optional<PixelSize>& size);

// "paddleocr_log_id", and "paddleocr_pages_truncated" when the document has
// more pages than the reply's `count` entries.
JsonMap paddleocr_page_metadata(const Json& reply, size_t count);

// The words of OCR lines: white-space-separated runs, without boxes, with
// the line's confidence.
std::vector<TextSpan> paddleocr_line_words(const std::vector<TextSpan>& lines);

// One layout block of a parse reply; nothing for a dropped one.
std::optional<Block> paddleocr_layout_block(const Json& element,
                                            const std::optional<PixelSize>& size,
                                            std::uint32_t page);

}  // namespace vantorel

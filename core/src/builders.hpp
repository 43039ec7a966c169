// Builders of the unified results: a fresh id and creation time, pages in
// page order, document texts joined from the pages by one rule. The entry
// points stamp model, latency, cost, metadata and raw afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "records.hpp"

namespace vantorel {

// Page sizes (width, height) by page number, in the service's own unit.
using PageSizes = std::map<std::uint32_t, std::pair<double, double>>;

// Trims each text, drops the empty ones, joins the rest with one blank line.
std::string join_page_texts(const std::vector<std::string>& texts);

// The id builders fail only when the operating system gives no random bytes.
Result<ParseResponse> new_parse_response(std::string provider, std::string model,
                                         std::vector<Page> pages, Usage usage);
Result<TextResponse> new_text_response(std::string provider, std::string model,
                                       std::vector<OcrPage> pages, Usage usage);
Result<ExtractResponse> new_extract_response(std::string provider, std::string model, Json data,
                                             Usage usage);

// Groups blocks into pages by page number (ascending; blocks keep their
// order). A block's text is its own when it has one, else derived from its
// content.
std::vector<Page> pages_from_blocks(std::vector<Block> blocks, const PageSizes& page_sizes);

// An OCR result from a finished parse result: page texts as they are, lines
// and words derived from the blocks. Fails only as the id builders do.
Result<TextResponse> text_response_from_parse(const ParseResponse& parse);

}  // namespace vantorel

// LlamaParse shapes: a job result of pages with layout items in page units,
// and an extraction result keyed by dotted field names.
#include <string>

#include "compat/vendors.hpp"

namespace vantorel {
namespace {

// x and y are the scaled top-left corner, and w and h are the scaled extents. For example, x0 =
// 0.2 and x1 = 0.5 on a 600-wide page give x 120 and w 180. Titles get lvl 1 and section headers
// lvl 2; both are typed "heading". value is null when the block has no text.
Json llamaparse_item(const Block& block, const PageSize& size) {
  Json out = Json::object();
  if (block.bbox) {
    // Subtract first, then scale to page units.
    const BBox& b = *block.bbox;
    out["bBox"] = Json{{"confidence", json_float(block.confidence)},
                       {"h", json_float((b.y1 - b.y0) * size.height)},
                       {"w", json_float((b.x1 - b.x0) * size.width)},
                       {"x", json_float(b.x0 * size.width)},
                       {"y", json_float(b.y0 * size.height)}};
  } else {
    out["bBox"] = nullptr;
  }
  out["layoutAwareBbox"] = Json::array();
  if (block.type == BlockType::title)
    out["lvl"] = json_uint(1);
  else if (block.type == BlockType::section_header)
    out["lvl"] = json_uint(2);
  else
    out["lvl"] = nullptr;
  out["md"] = block.content;
  bool heading = block.type == BlockType::title || block.type == BlockType::section_header;
  out["type"] = heading ? "heading" : block.type == BlockType::table ? "table" : "text";
  out["value"] = json_text_or_null(block.text);
  return out;
}

// confidence is the mean over the blocks that have one. Scores 0.6 and 0.8 give 0.7, and a page
// with none gives null. The header, footer and printed-number members are fixed empty strings.
Json llamaparse_page(const Page& page) {
  PageSize size = page_size(page);
  Json items = Json::array();
  double sum = -0.0;
  size_t count = 0;
  for (const Block& block : page.blocks) {
    items.push_back(llamaparse_item(block, size));
    if (block.confidence) {
      sum += *block.confidence;
      ++count;
    }
  }
  Json out = Json::object();
  out["charts"] = Json::array();
  out["confidence"] = count ? json_float(sum / static_cast<double>(count)) : Json(nullptr);
  out["height"] = json_float(size.height);
  out["images"] = Json::array();
  out["items"] = std::move(items);
  out["links"] = Json::array();
  out["md"] = page.markdown;
  out["noStructuredContent"] = false;
  out["noTextContent"] = false;
  out["page"] = json_uint(page.page_number);
  out["pageFooterMarkdown"] = "";
  out["pageHeaderMarkdown"] = "";
  out["parsingMode"] = nullptr;
  out["printedPageNumber"] = "";
  out["status"] = "OK";
  out["structuredData"] = nullptr;
  out["text"] = page.text;
  out["triggeredAutoMode"] = false;
  out["width"] = json_float(size.width);
  return out;
}

// The citation box is not scaled. w and h are plain differences of the stored corners: x0 0.1 and
// x1 0.4 give w 0.3.
Json llamaparse_citation(const Citation& c) {
  Json out = Json::object();
  out["page"] = json_uint(c.page_number);
  if (c.bbox) {
    const BBox& b = *c.bbox;
    out["bBox"] = Json{{"x", json_float(b.x0)},
                       {"y", json_float(b.y0)},
                       {"w", json_float(b.x1 - b.x0)},
                       {"h", json_float(b.y1 - b.y0)}};
  } else {
    out["bBox"] = nullptr;
  }
  out["text"] = json_text_or_null(c.text);
  return out;
}

// "/line_items/0/amount" -> "line_items.0.amount"; pointer escapes stay.
std::string dotted_name(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  // A path that is empty or made only of slashes yields the empty name.
  if (start == std::string::npos) return {};
  std::string name = path.substr(start);
  for (char& c : name)
    if (c == '/') c = '.';
  return name;
}

}  // namespace

// Missing credits are written as 0.0 here, not as null. Only a boolean true under
// llamaparse_cache_hit marks a cache hit; a string "true" or a number does not.
Json render_llamaparse_parse(const ParseResponse& r) {
  double credits = r.usage.credits ? *r.usage.credits : 0.0;
  auto cache_hit = r.metadata.find("llamaparse_cache_hit");
  bool hit = cache_hit != r.metadata.end() && cache_hit->second.is_boolean() &&
             cache_hit->second.get<bool>();
  Json pages = Json::array();
  for (const Page& page : r.pages) pages.push_back(llamaparse_page(page));
  Json out = Json::object();
  out["job_metadata"] = Json{{"credits_used", json_float(credits)},
                             {"job_auto_mode_triggered_pages", json_uint(0)},
                             {"job_credits_usage", json_float(credits)},
                             {"job_is_cache_hit", hit},
                             {"job_pages", json_uint(r.usage.pages)}};
  out["pages"] = std::move(pages);
  return out;
}

// Because slashes become dots, "/a/b" and "/a.b" both map to "a.b" and land on the same member.
Json render_llamaparse_extract(const ExtractResponse& r) {
  // The walk is in path order, so on equal member names the later path wins.
  Json metadata = Json::object();
  for (const auto& [path, field] : r.fields) {
    Json cites = Json::array();
    for (const Citation& c : field.citations) cites.push_back(llamaparse_citation(c));
    metadata[dotted_name(path)] =
        Json{{"confidence", json_float(field.confidence)}, {"citations", std::move(cites)}};
  }
  Json out = Json::object();
  out["data"] = r.data;
  out["extraction_metadata"] =
      Json{{"field_metadata", std::move(metadata)}, {"job_id", vendor_job_id(r)}};
  return out;
}

}  // namespace vantorel

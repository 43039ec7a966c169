// Extend shapes: a finished "parse_run" with one chunk per page and boxes in
// page units, and a finished "extract_run" with per-field metadata.
#include <cmath>
#include <string>

#include "compat/vendors.hpp"

namespace vantorel {
namespace {

// Extend has fewer block kinds than the unified model, so text, list, footnote, caption and other
// all become "text". The return after the switch covers a value outside the listed enumerators.
const char* extend_block_type(BlockType type) {
  switch (type) {
    case BlockType::title: return "heading";
    case BlockType::section_header: return "section_heading";
    case BlockType::table: return "table";
    case BlockType::figure: return "figure";
    case BlockType::header: return "header";
    case BlockType::footer: return "footer";
    case BlockType::formula: return "formula";
    case BlockType::text:
    case BlockType::list:
    case BlockType::footnote:
    case BlockType::caption:
    case BlockType::other: return "text";
  }
  return "text";
}

// One polygon vertex; a NaN or infinite coordinate is written as null through json_float.
Json point(double x, double y) { return Json{{"x", json_float(x)}, {"y", json_float(y)}}; }

// `position` is the block's 1-based index on its page, so the third block of page 2 gets the id
// "block_2_3". The id uses the page's number, while metadata.page.number uses the block's own.
// Both confidence members repeat the block's single confidence, or are null when it is absent or
// not finite.
Json extend_block(const Block& block, const Page& page, const PageSize& size, size_t position) {
  Json out = Json::object();
  Json polygon = Json::array();
  if (block.bbox) {
    // Unified boxes are fractions of the page; Extend's are page units.
    double x0 = block.bbox->x0 * size.width;
    double y0 = block.bbox->y0 * size.height;
    double x1 = block.bbox->x1 * size.width;
    double y1 = block.bbox->y1 * size.height;
    out["boundingBox"] = Json{{"bottom", json_float(y1)},
                              {"left", json_float(x0)},
                              {"right", json_float(x1)},
                              {"top", json_float(y0)}};
    // The corners run clockwise from the top-left: (x0,y0), (x1,y0), (x1,y1), (x0,y1). A block
    // without a box keeps an empty polygon and a null boundingBox.
    polygon.push_back(point(x0, y0));
    polygon.push_back(point(x1, y0));
    polygon.push_back(point(x1, y1));
    polygon.push_back(point(x0, y1));
  } else {
    out["boundingBox"] = nullptr;
  }
  out["content"] = block.content;
  out["details"] = Json::object();
  out["id"] = "block_" + std::to_string(page.page_number) + "_" + std::to_string(position);
  out["metadata"] = Json{{"avgOcrConfidence", json_float(block.confidence)},
                         {"minOcrConfidence", json_float(block.confidence)},
                         {"page",
                          Json{{"height", json_float(size.height)},
                               {"number", json_uint(block.page_number)},
                               {"width", json_float(size.width)}}}};
  out["object"] = "block";
  out["polygon"] = std::move(polygon);
  out["type"] = extend_block_type(block.type);
  return out;
}

// Only blocks that have a confidence count toward the page figures. For confidences 0.9, none and
// 0.7, count is 2, the average is 0.8 and the minimum is 0.7. With no confidences at all, both
// figures are null.
Json extend_chunk(const Page& page, const PageSize& size) {
  Json blocks = Json::array();
  std::optional<double> min;
  // Starting from -0.0 means a lone confidence of -0.0 keeps its sign in the average; a start of
  // +0.0 would turn it into 0.0.
  double sum = -0.0;
  size_t count = 0;
  for (size_t i = 0; i < page.blocks.size(); ++i) {
    const Block& block = page.blocks[i];
    blocks.push_back(extend_block(block, page, size, i + 1));
    if (!block.confidence) continue;
    // fmin skips a NaN on either side, so NaN survives only when all are NaN.
    min = min ? std::fmin(*min, *block.confidence) : *block.confidence;
    // One NaN confidence makes the sum NaN, so the average is written as null even when other
    // blocks are finite.
    sum += *block.confidence;
    ++count;
  }
  Json out = Json::object();
  out["blocks"] = std::move(blocks);
  out["content"] = page.markdown;
  out["id"] = "chunk_" + std::to_string(page.page_number);
  out["metadata"] =
      Json{{"avgOcrConfidence",
            count ? json_float(sum / static_cast<double>(count)) : Json(nullptr)},
           {"minOcrConfidence", json_float(min)},
           {"pageRange",
            Json{{"end", json_uint(page.page_number)}, {"start", json_uint(page.page_number)}}}};
  out["object"] = "chunk";
  out["type"] = "page";
  return out;
}

// The same credits value fills both credits and totalCredits, and it is null when credits are
// unknown. breakdown is always empty.
Json usage_object(const Usage& usage) {
  Json credits = json_float(usage.credits);
  return Json{{"breakdown", Json::array()}, {"credits", credits}, {"totalCredits", credits}};
}

// Unlike block boxes, citation boxes are not scaled: they keep the units the citation stores.
Json extend_citation(const Citation& c) {
  Json out = Json::object();
  out["pageNumber"] = json_uint(c.page_number);
  if (c.bbox)
    out["boundingBox"] = Json{{"left", json_float(c.bbox->x0)},
                              {"top", json_float(c.bbox->y0)},
                              {"right", json_float(c.bbox->x1)},
                              {"bottom", json_float(c.bbox->y1)}};
  else
    out["boundingBox"] = nullptr;
  out["content"] = json_text_or_null(c.text);
  return out;
}

}  // namespace

// Scales the page's blocks by that page's own size, or by the 1000 x 1000 fallback.
Json render_extend_chunks(const Page& page) { return extend_chunk(page, page_size(page)); }

Json render_extend_parse(const ParseResponse& r) {
  Json chunks = Json::array();
  Json page_entries = Json::array();
  bool synthetic = false;
  for (const Page& page : r.pages) {
    PageSize size = page_size(page);
    // One page with a fallback size is enough to flag the whole run in metadata; with no such
    // page, metadata is null.
    synthetic = synthetic || size.synthetic;
    chunks.push_back(extend_chunk(page, size));
    page_entries.push_back(Json{{"dpi", nullptr},
                                {"number", json_uint(page.page_number)},
                                {"originalPageHeight", json_float(size.height)},
                                {"originalPageWidth", json_float(size.width)},
                                {"rotationApplied", json_uint(0)}});
  }
  Json out = Json::object();
  out["batchId"] = nullptr;
  out["config"] = Json{{"chunkingStrategy", Json{{"type", "page"}}},
                       {"engine", nullptr},
                       {"target", "markdown"}};
  out["dataRetention"] = nullptr;
  out["failureMessage"] = nullptr;
  out["failureReason"] = nullptr;
  out["file"] = nullptr;
  out["id"] = vendor_job_id(r);
  out["metadata"] = synthetic ? Json{{"vantorel_synthetic_page_dims", true}} : Json(nullptr);
  out["metrics"] = Json{{"pageCount", json_uint(r.usage.pages)},
                        {"processingTimeMs", json_uint(r.latency_ms)}};
  out["object"] = "parse_run";
  out["output"] =
      Json{{"chunks", std::move(chunks)}, {"metadata", Json{{"pages", std::move(page_entries)}}}};
  out["outputUrl"] = nullptr;
  out["status"] = "PROCESSED";
  out["usage"] = usage_object(r.usage);
  return out;
}

// The member name is the path with its leading slashes removed and inner slashes kept: "/a/b"
// becomes "a/b", while "" or "/" becomes the empty name.
Json render_extend_extract(const ExtractResponse& r) {
  // The walk is in path order, so on equal member names the later path wins.
  Json metadata = Json::object();
  for (const auto& [path, field] : r.fields) {
    Json cites = Json::array();
    for (const Citation& c : field.citations) cites.push_back(extend_citation(c));
    size_t start = path.find_first_not_of('/');
    std::string name = start == std::string::npos ? std::string() : path.substr(start);
    metadata[name] = Json{{"confidence", json_float(field.confidence)}, {"citations", cites}};
  }
  Json out = Json::object();
  out["object"] = "extract_run";
  out["id"] = vendor_job_id(r);
  out["status"] = "PROCESSED";
  out["output"] = Json{{"value", r.data}, {"metadata", std::move(metadata)}};
  out["usage"] = usage_object(r.usage);
  return out;
}

}  // namespace vantorel

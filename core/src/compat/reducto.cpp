// Reducto shapes: a "parse" response of one chunk per page, and a
// "v3_extract" response whose cited values are wrapped with their citations.
#include <string>

#include "compat/vendors.hpp"
#include "options.hpp"

namespace vantorel {
namespace {

// Footnote, caption, formula and other have no Reducto kind of their own and are written as
// "Text".
const char* reducto_block_type(BlockType type) {
  switch (type) {
    case BlockType::text: return "Text";
    case BlockType::title: return "Title";
    case BlockType::section_header: return "Section Header";
    case BlockType::list: return "List Item";
    case BlockType::table: return "Table";
    case BlockType::figure: return "Figure";
    case BlockType::header: return "Header";
    case BlockType::footer: return "Footer";
    case BlockType::footnote:
    case BlockType::caption:
    case BlockType::formula:
    case BlockType::other: return "Text";
  }
  return "Text";
}

// "high" from 0.8 up, "low" below (NaN included), null when unknown.
Json confidence_label(const std::optional<double>& confidence) {
  if (!confidence) return nullptr;
  return *confidence >= 0.8 ? "high" : "low";
}

// Unified boxes are copied as they are: no scaling, no clamping.
Json reducto_box(const std::optional<BBox>& bbox, std::uint32_t page_number) {
  Json out = Json::object();
  if (bbox) {
    out["height"] = json_float(bbox->y1 - bbox->y0);
    out["left"] = json_float(bbox->x0);
    out["top"] = json_float(bbox->y0);
    out["width"] = json_float(bbox->x1 - bbox->x0);
  } else {
    // Without a box, Reducto still gets a zero-size box at the origin that carries the page
    // number, not a null.
    out["height"] = 0.0;
    out["left"] = 0.0;
    out["top"] = 0.0;
    out["width"] = 0.0;
  }
  out["original_page"] = json_uint(page_number);
  out["page"] = json_uint(page_number);
  return out;
}

// The same confidence appears twice: as a high/low label, and as the raw parse_confidence, which
// is null when absent or not finite.
Json reducto_block(const Block& block) {
  Json out = Json::object();
  out["bbox"] = reducto_box(block.bbox, block.page_number);
  out["chart_data"] = nullptr;
  out["confidence"] = confidence_label(block.confidence);
  out["content"] = block.content;
  out["extra"] = nullptr;
  out["granular_confidence"] =
      Json{{"extract_confidence", nullptr}, {"parse_confidence", json_float(block.confidence)}};
  out["image_url"] = nullptr;
  out["type"] = reducto_block_type(block.type);
  return out;
}

// content and embed both carry the page markdown. Blocks keep page order.
Json reducto_chunk(const Page& page) {
  Json out = Json::object();
  Json blocks = Json::array();
  for (const Block& block : page.blocks) blocks.push_back(reducto_block(block));
  out["blocks"] = std::move(blocks);
  out["content"] = page.markdown;
  out["embed"] = page.markdown;
  out["enriched"] = nullptr;
  out["enrichment_success"] = false;
  return out;
}

// The label and extract_confidence come from the field, not the citation, so every citation of a
// field carries the same confidence. Missing citation text becomes "" rather than null.
Json reducto_citation(const Citation& c, const ExtractField& field) {
  Json out = Json::object();
  out["type"] = "Text";
  if (c.bbox) {
    Json box = Json::object();
    box["left"] = json_float(c.bbox->x0);
    box["top"] = json_float(c.bbox->y0);
    box["width"] = json_float(c.bbox->x1 - c.bbox->x0);
    box["height"] = json_float(c.bbox->y1 - c.bbox->y0);
    box["page"] = json_uint(c.page_number);
    box["original_page"] = json_uint(c.page_number);
    out["bbox"] = std::move(box);
  } else {
    out["bbox"] = nullptr;
  }
  out["content"] = c.text ? *c.text : std::string();
  out["confidence"] = confidence_label(field.confidence);
  out["granular_confidence"] =
      Json{{"extract_confidence", json_float(field.confidence)}, {"parse_confidence", nullptr}};
  return out;
}

// The caller's own count when it is a non-negative integer, else the
// top-level member count of an object, else null.
Json num_fields(const ExtractResponse& r) {
  // A stored 5 is returned as 5. A stored -1 or 3.5 falls through to counting the top-level
  // members of data. When data is not an object, the result is null.
  auto it = r.metadata.find("reducto_num_fields");
  if (it != r.metadata.end()) {
    const Json& v = it->second;
    if (v.is_number_unsigned()) return v;
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      return json_uint(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  }
  if (r.data.is_object()) return json_uint(r.data.size());
  return nullptr;
}

}  // namespace

Json render_reducto_parse(const ParseResponse& r) {
  Json out = Json::object();
  out["document_properties"] = nullptr;
  // Milliseconds become seconds: 1530 ms gives 1.53.
  out["duration"] = json_float(static_cast<double>(r.latency_ms) / 1000.0);
  out["job_id"] = vendor_job_id(r);
  out["parse_mode"] = nullptr;
  out["pdf_url"] = nullptr;
  out["response_type"] = "parse";
  Json chunks = Json::array();
  for (const Page& page : r.pages) chunks.push_back(reducto_chunk(page));
  out["result"] =
      Json{{"chunks", std::move(chunks)}, {"custom", nullptr}, {"ocr", nullptr}, {"type", "full"}};
  out["studio_link"] = nullptr;
  out["usage"] = Json{{"credit_breakdown", nullptr},
                      {"credits", json_float(r.usage.credits)},
                      {"non_empty_cell_count", nullptr},
                      {"num_pages", json_uint(r.usage.pages)},
                      {"page_billing_breakdown", nullptr}};
  return out;
}

// The lookup uses the exact pointer string. The root pointer "" lets a field on the whole document
// wrap the entire result. The wrapped value is itself rendered as a tree, so cited children inside
// a cited node are wrapped too.
Json render_reducto_value(const Json& node, const std::string& pointer, const FieldMap& fields) {
  auto it = fields.find(pointer);
  if (it == fields.end()) return render_reducto_tree(node, pointer, fields);
  Json out = Json::object();
  out["value"] = render_reducto_tree(node, pointer, fields);
  Json cites = Json::array();
  for (const Citation& c : it->second.citations) cites.push_back(reducto_citation(c, it->second));
  out["citations"] = std::move(cites);
  return out;
}

// Each child's pointer is built from the parent pointer and the index or key through
// escape_json_pointer, which must give the same spelling as the keys in `fields` for a match.
// Scalars come back as they are. Recursion goes as deep as the data, which is why render_extract
// checks data depth before this runs.
Json render_reducto_tree(const Json& node, const std::string& pointer, const FieldMap& fields) {
  if (node.is_array()) {
    Json out = Json::array();
    for (size_t i = 0; i < node.size(); ++i)
      out.push_back(render_reducto_value(node[i], escape_json_pointer(pointer, std::to_string(i)),
                                         fields));
    return out;
  }
  if (node.is_object()) {
    Json out = Json::object();
    for (const auto& [key, child] : node.items())
      out[key] = render_reducto_value(child, escape_json_pointer(pointer, key), fields);
    return out;
  }
  return node;
}

Json render_reducto_extract(const ExtractResponse& r) {
  Json out = Json::object();
  out["response_type"] = "v3_extract";
  out["job_id"] = vendor_job_id(r);
  out["usage"] = Json{{"num_pages", json_uint(r.usage.pages)},
                      {"num_fields", num_fields(r)},
                      {"credits", json_float(r.usage.credits)}};
  // The walk starts at the root pointer "", with data as its node.
  out["result"] = render_reducto_value(r.data, std::string(), r.fields);
  out["studio_link"] = nullptr;
  return out;
}

}  // namespace vantorel

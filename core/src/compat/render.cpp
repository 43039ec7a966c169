/*
 * Turns output format names into an OutputFormat and renders parse and extract responses, either
 * in the unified shape built here or by handing off to the vendor renderers. The unified shape is
 * built from unified_common plus the write_*_entry helpers, and optional members are left out when
 * absent. Before any shape copies a generic JSON value (data, metadata or raw), check_depth tests
 * its nesting, so an over-deep value fails the whole render before any output exists.
 */
#include "compat/render.hpp"

#include <string>

#include "compat/vendors.hpp"
#include "strings.hpp"

namespace vantorel {

// The trailing return covers a value outside the four enumerators.
std::string_view output_format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::vantorel: return "vantorel";
    case OutputFormat::reducto: return "reducto";
    case OutputFormat::extend: return "extend";
    case OutputFormat::llamaparse: return "llamaparse";
  }
  return "vantorel";
}

std::vector<std::string_view> output_formats() {
  std::vector<std::string_view> names;
  // The names follow the order of kAllOutputFormats.
  for (OutputFormat f : kAllOutputFormats) names.push_back(output_format_name(f));
  return names;
}

Result<OutputFormat> parse_output_format(std::string_view text) {
  // For example, " Llama-Index " is trimmed, lower-cased and has its "-" read as "_", giving
  // "llama_index", which selects llamaparse. The error message quotes this normalised text, not
  // the caller's original.
  std::string name = replace_all(ascii_lower(trim_space(text)), "-", "_");
  if (name == "vantorel" || name == "unified" || name == "native") return OutputFormat::vantorel;
  if (name == "reducto") return OutputFormat::reducto;
  if (name == "extend") return OutputFormat::extend;
  if (name == "llamaparse" || name == "llama_parse" || name == "llama" || name == "llamaindex" ||
      name == "llama_index")
    return OutputFormat::llamaparse;
  return fail(input_error("unknown output_format '" + quote_for_message(name) +
                          "' (vantorel | reducto | extend | llamaparse)"));
}

// The unified block and citation builders call this only when a box exists, so in their output an
// absent box is omitted rather than written as null.
void write_bbox_entry(Json& object, const std::optional<BBox>& bbox) {
  if (!bbox) {
    object["bbox"] = nullptr;
    return;
  }
  object["bbox"] = Json{{"x0", json_float(bbox->x0)},
                        {"x1", json_float(bbox->x1)},
                        {"y0", json_float(bbox->y0)},
                        {"y1", json_float(bbox->y1)}};
}

// Each value is copied whole, which is why render_parse and render_extract check metadata depth
// first.
void write_metadata_entry(Json& object, const JsonMap& metadata) {
  Json out = Json::object();
  for (const auto& [key, value] : metadata) out[key] = value;
  object["metadata"] = std::move(out);
}

// Absent credits and provider cost are left out. A present but non-finite value is written as
// null.
void write_usage_entry(Json& object, const Usage& usage) {
  Json out = Json::object();
  if (usage.credits) out["credits"] = json_float(*usage.credits);
  out["pages"] = json_uint(usage.pages);
  if (usage.provider_cost_usd) out["provider_cost_usd"] = json_float(*usage.provider_cost_usd);
  object["usage"] = std::move(out);
}

void write_latency_entry(Json& object, std::uint64_t latency_ms) {
  object["latency_ms"] = json_uint(latency_ms);
}

namespace {

// Copying a generic value recurses once per level; refuse what is too deep
// to copy safely.
Result<void> check_depth(const Json& value, std::string_view what) {
  if (json_depth(value) <= kMaxJsonDepth) return {};
  return fail(input_error("cannot render: " + std::string(what) + " is nested deeper than " +
                          std::to_string(kMaxJsonDepth) + " levels"));
}

// Stops at the first entry that is too deep; the error does not name its key.
Result<void> check_metadata_depth(const JsonMap& metadata) {
  for (const auto& [key, value] : metadata)
    if (auto ok = check_depth(value, "metadata"); !ok) return ok;
  return {};
}

// Optional members are left out when absent, unlike the vendor shapes, which write null.
Json unified_block(const Block& block) {
  Json out = Json::object();
  if (block.bbox) write_bbox_entry(out, block.bbox);
  if (block.confidence) out["confidence"] = json_float(*block.confidence);
  out["content"] = block.content;
  out["page_number"] = json_uint(block.page_number);
  if (block.text) out["text"] = *block.text;
  out["type"] = std::string(block_type_name(block.type));
  return out;
}

Json unified_page(const Page& page) {
  Json out = Json::object();
  Json blocks = Json::array();
  for (const Block& block : page.blocks) blocks.push_back(unified_block(block));
  out["blocks"] = std::move(blocks);
  if (page.height) out["height"] = json_float(*page.height);
  out["markdown"] = page.markdown;
  out["page_number"] = json_uint(page.page_number);
  out["text"] = page.text;
  if (page.width) out["width"] = json_float(*page.width);
  return out;
}

// Members both unified results share.
template <class R>
void unified_common(Json& out, const R& r) {
  if (r.cost_usd) out["cost_usd"] = json_float(*r.cost_usd);
  out["created_at"] = r.created_at;
  out["id"] = r.id;
  write_latency_entry(out, r.latency_ms);
  // Empty metadata leaves out the member entirely rather than writing an empty object.
  if (!r.metadata.empty()) write_metadata_entry(out, r.metadata);
  out["model"] = r.model;
  out["provider"] = r.provider;
  if (r.provider_job_id) out["provider_job_id"] = *r.provider_job_id;
  if (r.raw) out["raw"] = *r.raw;
  write_usage_entry(out, r.usage);
}

Json unified_parse(const ParseResponse& r) {
  Json out = Json::object();
  unified_common(out, r);
  out["markdown"] = r.markdown;
  Json pages = Json::array();
  for (const Page& page : r.pages) pages.push_back(unified_page(page));
  out["pages"] = std::move(pages);
  out["text"] = r.text;
  return out;
}

Json unified_citation(const Citation& c) {
  Json out = Json::object();
  if (c.bbox) write_bbox_entry(out, c.bbox);
  out["page_number"] = json_uint(c.page_number);
  if (c.text) out["text"] = *c.text;
  return out;
}

Json unified_extract(const ExtractResponse& r) {
  Json out = Json::object();
  unified_common(out, r);
  out["data"] = r.data;
  // A field with neither citations nor confidence is still listed, as an empty object under its
  // path.
  if (!r.fields.empty()) {
    Json fields = Json::object();
    for (const auto& [path, field] : r.fields) {
      Json f = Json::object();
      if (!field.citations.empty()) {
        Json cites = Json::array();
        for (const Citation& c : field.citations) cites.push_back(unified_citation(c));
        f["citations"] = std::move(cites);
      }
      if (field.confidence) f["confidence"] = json_float(*field.confidence);
      fields[path] = std::move(f);
    }
    out["fields"] = std::move(fields);
  }
  return out;
}

}  // namespace

// Only the unified shape copies metadata and raw. The vendor parse shapes copy neither and read at
// most one boolean from metadata, so they skip these checks.
Result<Json> render_parse(const ParseResponse& response, OutputFormat format) {
  switch (format) {
    case OutputFormat::vantorel:
      if (auto ok = check_metadata_depth(response.metadata); !ok) return fail(ok.error());
      if (response.raw)
        if (auto ok = check_depth(*response.raw, "raw"); !ok) return fail(ok.error());
      return unified_parse(response);
    case OutputFormat::reducto: return render_reducto_parse(response);
    case OutputFormat::extend: return render_extend_parse(response);
    case OutputFormat::llamaparse: return render_llamaparse_parse(response);
  }
  // Reached only for a value outside the enumerators, which falls back to the unified shape.
  return unified_parse(response);
}

Result<Json> render_extract(const ExtractResponse& response, OutputFormat format) {
  // Every shape copies data; only the unified one copies metadata and raw.
  if (auto ok = check_depth(response.data, "data"); !ok) return fail(ok.error());
  switch (format) {
    case OutputFormat::vantorel:
      if (auto ok = check_metadata_depth(response.metadata); !ok) return fail(ok.error());
      if (response.raw)
        if (auto ok = check_depth(*response.raw, "raw"); !ok) return fail(ok.error());
      return unified_extract(response);
    case OutputFormat::reducto: return render_reducto_extract(response);
    case OutputFormat::extend: return render_extend_extract(response);
    case OutputFormat::llamaparse: return render_llamaparse_extract(response);
  }
  return unified_extract(response);
}

}  // namespace vantorel

// A finished parse run's chunks and blocks to the unified parse result.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "builders.hpp"
#include "providers/extend/extend.hpp"
#include "text.hpp"

namespace vantorel {

using extend::Chunk;
using extend::Output;
using extend::ParseRun;
using extend::WireBlock;

namespace {

// Maps the service's block type name to the unified BlockType by a linear scan of the table.
// "key_value" folds into text and all three table names fold into table. Any name not listed,
// including an empty one, becomes other.
BlockType block_type(std::string_view type) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  static constexpr Entry kTypes[] = {
      {"text", BlockType::text},        {"key_value", BlockType::text},
      {"heading", BlockType::title},    {"section_heading", BlockType::section_header},
      {"table", BlockType::table},      {"table_head", BlockType::table},
      {"table_cell", BlockType::table}, {"figure", BlockType::figure},
      {"header", BlockType::header},    {"footer", BlockType::footer},
      {"formula", BlockType::formula},
  };
  for (const Entry& e : kTypes)
    if (e.name == type) return e.type;
  return BlockType::other;
}

// Holds a normalised coordinate to 0…1, so a box that runs past a page edge ends at that edge.
double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// A page chunk is one typed "page" whose range starts and ends on the same page. A chunk spanning
// pages 2–3 does not count, so its content never becomes a page's markdown.
bool is_page_chunk(const Chunk& chunk) {
  return chunk.type == "page" && chunk.metadata && chunk.metadata->page_range &&
         chunk.metadata->page_range->start == chunk.metadata->page_range->end;
}

// A count from a float: halves away from zero, held to 0 … 2^32 − 1.
std::uint32_t count_from(double value) {
  double r = std::round(value);
  // Negative values and NaN, which fails every comparison, both end here and give 0.
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

Result<ParseResponse> extend_convert_output(const ParseRun& run, Output output, OutputKind kind) {
  PageSizes sizes;
  std::map<std::uint32_t, std::string> page_content;
  std::vector<Block> blocks;

  for (Chunk& chunk : output.chunks) {
    // A chunk without a page range puts its blocks on page 1.
    std::uint32_t chunk_page = 1;
    if (chunk.metadata && chunk.metadata->page_range) {
      chunk_page = chunk.metadata->page_range->start;
      // The last page chunk for a page wins.
      if (is_page_chunk(chunk)) page_content[chunk_page] = std::move(chunk.content);
    }
    for (WireBlock& b : chunk.blocks) {
      Block out;
      const auto* page = b.metadata && b.metadata->page ? &*b.metadata->page : nullptr;
      // A block's own page number takes precedence over the page its chunk starts on.
      out.page_number = page ? page->number : chunk_page;
      // The first block that carries both sizes fixes its page's size.
      if (page && page->width && page->height)
        sizes.try_emplace(out.page_number, *page->width, *page->height);
      // A box is normalised only once its page's size is known, so a block that comes before the
      // first size-carrying block of its page keeps no bbox. Example: on a 600×800 page, left 60,
      // top 80, right 300 and bottom 400 give 0.1, 0.1, 0.5 and 0.5.
      if (b.bounding_box) {
        auto size = sizes.find(out.page_number);
        if (size != sizes.end() && size->second.first > 0 && size->second.second > 0) {
          const auto [w, h] = size->second;
          const auto& box = *b.bounding_box;
          out.bbox = BBox{clamp_unit(box.left / w), clamp_unit(box.top / h),
                          clamp_unit((box.left + (box.right - box.left)) / w),
                          clamp_unit((box.top + (box.bottom - box.top)) / h)};
        }
      }
      // In text mode each block's markdown is turned to plain text, and the page markdown is
      // replaced with text further down.
      out.content = kind == OutputKind::text ? markdown_to_text(b.content) : std::move(b.content);
      out.type = block_type(b.type);
      if (b.metadata) out.confidence = b.metadata->avg_ocr_confidence;
      blocks.push_back(std::move(out));
    }
  }

  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  for (Page& page : pages) {
    auto it = page_content.find(page.page_number);
    if (it == page_content.end()) continue;
    page.markdown = std::move(it->second);
    page.text = markdown_to_text(page.markdown);
    // Erasing the matched entry leaves only pages that have a page chunk but no blocks. The next
    // loop appends those as block-less pages in ascending page order.
    page_content.erase(it);
  }
  for (auto& [number, content] : page_content) {
    Page page;
    page.page_number = number;
    if (auto size = sizes.find(number); size != sizes.end()) {
      page.width = size->second.first;
      page.height = size->second.second;
    }
    page.text = markdown_to_text(content);
    page.markdown = std::move(content);
    pages.push_back(std::move(page));
  }
  // In text mode the markdown field repeats the plain text, so both fields hold the same content.
  if (kind == OutputKind::text)
    for (Page& page : pages) page.markdown = page.text;

  Usage usage;
  if (run.metrics && run.metrics->page_count) usage.pages = count_from(*run.metrics->page_count);
  // A missing, zero, negative or NaN page count falls back to the number of pages built.
  if (usage.pages == 0) usage.pages = static_cast<std::uint32_t>(pages.size());
  if (run.usage) usage.credits = run.usage->credits;

  // The engine stays "parse_performance" when the run's config is not an object or has no string
  // "engine". The model name is "extend/" followed by the engine.
  std::string engine = "parse_performance";
  if (run.config && run.config->is_object())
    if (auto it = run.config->find("engine"); it != run.config->end() && it->is_string())
      engine = it->get<std::string>();

  auto response = new_parse_response(std::string(kExtendId), "extend/" + engine,
                                     std::move(pages), usage);
  if (!response) return response;
  if (run.metrics && run.metrics->processing_time_ms) {
    double ms = *run.metrics->processing_time_ms;
    // A non-finite time is recorded as JSON null rather than as a number.
    response->metadata["extend_processing_time_ms"] = std::isfinite(ms) ? Json(ms) : Json();
  }
  return response;
}

}  // namespace vantorel

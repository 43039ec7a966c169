// The partition reply (a list of typed elements) as the unified result.
#include <algorithm>
#include <limits>
#include <set>

#include "builders.hpp"
#include "log.hpp"
#include "providers/unstructured/unstructured.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using unstructured::Coordinates;
using unstructured::Element;
using unstructured::Point;

std::expected<Point, std::string> Point::wire_from_json(const Json& value) {
  // Only a two-element array of numbers is accepted; [1], [1,2,3] or ["1",2] fail with the value's
  // JSON text in the message.
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    return std::unexpected("invalid point " + to_json_text(value) + ", expected [x, y]");
  return Point{value[0].get<double>(), value[1].get<double>()};
}

Json Point::wire_to_json(const Point& point) { return Json::array({point.x, point.y}); }

namespace {

struct TypeEntry {
  std::string_view name;
  BlockType type;
};

// Searched linearly in this order; several wire names share one block type, and any name absent
// here becomes BlockType::other. "Title" is not listed because element_type decides it by depth.
constexpr TypeEntry kTypes[] = {
    {"SectionHeader", BlockType::section_header}, {"Headline", BlockType::section_header},
    {"Subtitle", BlockType::section_header},      {"ListItem", BlockType::list},
    {"List-item", BlockType::list},               {"BulletedText", BlockType::list},
    {"Table", BlockType::table},                  {"TableChunk", BlockType::table},
    {"NarrativeText", BlockType::text},           {"Text", BlockType::text},
    {"UncategorizedText", BlockType::text},       {"CompositeElement", BlockType::text},
    {"Abstract", BlockType::text},                {"Address", BlockType::text},
    {"EmailAddress", BlockType::text},            {"CodeSnippet", BlockType::text},
    {"FormKeysValues", BlockType::text},          {"Field-Name", BlockType::text},
    {"Value", BlockType::text},                   {"Threading", BlockType::text},
    {"Image", BlockType::figure},                 {"Figure", BlockType::figure},
    {"Picture", BlockType::figure},               {"Header", BlockType::header},
    {"PageHeader", BlockType::header},            {"Footer", BlockType::footer},
    {"PageFooter", BlockType::footer},            {"Footnote", BlockType::footnote},
    {"Caption", BlockType::caption},              {"FigureCaption", BlockType::caption},
    {"Formula", BlockType::formula},
};

BlockType element_type(const Element& e) {
  // A Title with category_depth 1 or more is treated as a nested heading. Example: depth 2 gives
  // section_header, while depth 0 or no depth stays title.
  if (e.type == "Title") {
    const auto depth = e.metadata.category_depth;
    return depth && *depth >= 1 ? BlockType::section_header : BlockType::title;
  }
  for (const TypeEntry& entry : kTypes)
    if (entry.name == e.type) return entry.type;
  return BlockType::other;
}

std::string heading(std::optional<std::uint32_t> depth, std::string_view text) {
  // Depth is clamped to 1..5 and one is added, so headings use 2 to 6 hashes and never a single
  // '#', which titles use. Example: depth 3 gives "#### text", no depth gives "## text", depth 9
  // gives "###### text".
  const std::uint32_t d = std::clamp<std::uint32_t>(depth.value_or(1), 1, 5);
  return std::string(d + 1, '#') + " " + std::string(text);
}

std::string table_content(const Element& e, std::string_view text) {
  // The HTML form of a table is preferred: converted to Markdown when html_table_to_markdown
  // succeeds, otherwise kept as trimmed HTML. The plain text is used only when the HTML is missing
  // or blank.
  if (e.metadata.text_as_html && !is_blank(*e.metadata.text_as_html)) {
    if (auto table = html_table_to_markdown(*e.metadata.text_as_html)) return std::move(*table);
    return std::string(trim_space(*e.metadata.text_as_html));
  }
  return std::string(text);
}

std::string markdown_content(const Element& e, BlockType type, std::string_view text) {
  // Only title, section_header, list and table are decorated; every other type keeps the trimmed
  // text unchanged.
  switch (type) {
    case BlockType::title: return "# " + std::string(text);
    case BlockType::section_header: return heading(e.metadata.category_depth, text);
    case BlockType::list: return "- " + std::string(text);
    case BlockType::table: return table_content(e, text);
    default: return std::string(text);
  }
}

std::optional<double> size_field(const std::optional<double>& own, const std::optional<Json>& system,
                                 std::string_view key) {
  // The element's own field wins. Otherwise a numeric value under the same key in the system
  // object is used; a non-object system or a non-numeric value gives nothing.
  if (own) return own;
  if (system && system->is_object()) {
    auto it = system->find(key);
    if (it != system->end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

bool in_selection(const PageSelection& selection, std::uint32_t page) {
  // A range with no last page is open-ended: first 3 with no last keeps page 3 and every later
  // page. An empty selection keeps no page.
  return std::any_of(selection.begin(), selection.end(), [&](const PageRange& r) {
    return r.first <= page && (!r.last || page <= *r.last);
  });
}

}  // namespace

std::optional<std::pair<double, double>> unstructured_layout_size(const Coordinates& c) {
  auto width = size_field(c.layout_width, c.system, "layout_width");
  auto height = size_field(c.layout_height, c.system, "layout_height");
  // Written as !(x > 0) so that NaN is refused as well as zero and negative sizes.
  if (!width || !height || !(*width > 0) || !(*height > 0)) return std::nullopt;
  return std::pair{*width, *height};
}

Result<ParseResponse> unstructured_convert(Json reply, const DocumentRequest& request,
                                           std::string_view model,
                                           const std::optional<PageSelection>& selection) {
  auto elements = read_record<std::vector<Element>>(reply);
  if (!elements) return fail(provider_json_error(elements.error()));
  if (log_enabled(kUnstructuredLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kUnstructuredLogTarget, "unstructured: partitioned",
              {{"elements", std::to_string(elements->size())}});

  // Numbers pages for elements without page_number. It starts at 1, each PageBreak moves it on by
  // one, and it stops at the uint32 maximum instead of wrapping.
  std::uint32_t counter = 1;
  // Collects every page an element named, including filtered or blank elements, so usage can count
  // pages the service processed.
  std::set<std::uint32_t> seen;
  PageSizes sizes;
  std::vector<Block> blocks;
  std::optional<std::string> filetype;
  for (const Element& e : *elements) {
    // The first element that names a filetype sets it; later ones are ignored.
    if (!filetype && e.metadata.filetype) filetype = e.metadata.filetype;
    if (e.type == "PageBreak") {
      if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
      continue;
    }
    // An explicit page_number wins over the break counter; page 0 is moved to 1 because pages
    // count from 1.
    std::uint32_t page = e.metadata.page_number.value_or(counter);
    if (page == 0) page = 1;
    seen.insert(page);
    std::optional<std::pair<double, double>> size;
    if (e.metadata.coordinates) size = unstructured_layout_size(*e.metadata.coordinates);
    // try_emplace keeps the first size seen for a page, and sizes are recorded before the
    // selection check, so later elements on that page cannot change it.
    if (size) sizes.try_emplace(page, *size);
    // Filtering happens only after the page has been counted and sized, so an unselected element
    // drops out of the blocks alone.
    if (selection && !in_selection(*selection, page)) continue;

    const BlockType type = element_type(e);
    const std::string_view text = trim_space(e.text);
    // Text output keeps the trimmed plain text; any other output gets Markdown decoration chosen
    // by block type.
    std::string content = request.output == OutputKind::text
                              ? std::string(text)
                              : markdown_content(e, type, text);
    // Elements whose content is blank add no block.
    if (is_blank(content)) continue;

    Block block;
    block.type = type;
    block.content = std::move(content);
    block.text = std::string(text);
    // A box needs both a layout size for the page and at least one corner; the width and height go
    // to bbox_around_points with the corners.
    if (size && !e.metadata.coordinates->points.empty()) {
      std::vector<std::pair<double, double>> corners;
      corners.reserve(e.metadata.coordinates->points.size());
      for (const Point& p : e.metadata.coordinates->points) corners.emplace_back(p.x, p.y);
      block.bbox = bbox_around_points(corners, size->first, size->second);
    }
    block.confidence = e.metadata.detection_class_prob;
    block.page_number = page;
    blocks.push_back(std::move(block));
  }

  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  Usage usage;
  // The larger of the built page count and the distinct pages seen, but at least 1. Example:
  // elements on pages 1 to 4 with a selection of page 2 build one page yet report 4.
  usage.pages = static_cast<std::uint32_t>(std::max<size_t>({pages.size(), seen.size(), 1}));
  auto response = new_parse_response(std::string(kUnstructuredId),
                                     "unstructured/" + std::string(model), std::move(pages),
                                     usage);
  if (!response) return fail(std::move(response.error()));
  // Records that the selection was applied to the reply here rather than by the service.
  if (selection) response->metadata["unstructured_pages_filtered_client_side"] = true;
  if (filetype) response->metadata["unstructured_filetype"] = *filetype;
  // The reply is moved rather than copied, since nothing reads it after the loop.
  if (request.include_raw) response->raw = std::move(reply);
  return response;
}

}  // namespace vantorel

// What the PaddleOCR operations read from a PaddleX reply: page sizes,
// boxes, reply metadata, layout blocks, and HTML tables as plain text.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "providers/paddleocr/paddleocr.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

namespace {

// Reads numeric "width" and "height" members. If either is missing or not a number there is no
// size, so the caller moves on to its next source.
std::optional<PixelSize> size_of(const Json& value) {
  const Json* w = json_member(value, "width");
  const Json* h = json_member(value, "height");
  if (w == nullptr || h == nullptr || !w->is_number() || !h->is_number()) return std::nullopt;
  return PixelSize{w->get<double>(), h->get<double>()};
}

// Keeps a coordinate inside the page as a fraction, so a box running past an edge stays valid:
// 1.02 becomes 1.0 and -0.01 becomes 0.
double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// Gives the trimmed "block_content". A missing or non-string value gives an empty string, which
// later drops the block unless it is a figure.
std::string content_of(const Json& element) {
  const Json* c = json_member(element, "block_content");
  if (c == nullptr || !c->is_string()) return {};
  return std::string(trim_space(c->get_ref<const std::string&>()));
}

// The view points into `element`'s own string, so it is valid only while the element lives. A
// missing label gives an empty view, which matches no label, so the block stays text.
std::string_view label_of(const Json& element) {
  const Json* l = json_member(element, "block_label");
  if (l == nullptr || !l->is_string()) return {};
  return l->get_ref<const std::string&>();
}

bool one_of(std::string_view label, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), label) != names.end();
}

}  // namespace

// The sources are tried in order. First the entry of dataInfo "pages" at `index`. Next the
// dataInfo size itself, but only when its "type" is exactly "image". Last the prunedResult's own
// size. For example, index 2 with a two-entry "pages" array falls through to the later sources.
std::optional<PixelSize> paddleocr_page_sizes(const Json* data_info, size_t index,
                                              const Json& pruned_result) {
  if (data_info != nullptr && data_info->is_object()) {
    const Json* pages = json_member(*data_info, "pages");
    if (pages != nullptr && pages->is_array() && pages->size() > index)
      if (auto size = size_of((*pages)[index])) return size;
    const Json* type = json_member(*data_info, "type");
    if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "image")
      if (auto size = size_of(*data_info)) return size;
  }
  return size_of(pruned_result);
}

std::optional<BBox> paddleocr_points_bbox(const Json& value,
                                          const std::optional<PixelSize>& size) {
  // With no page size there is nothing to divide by, so there is no box. An empty list also gives
  // none.
  if (!size || !value.is_array() || value.empty()) return std::nullopt;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  // The first element picks the shape. An array means corner points, like
  // [[10,20],[110,20],[110,60],[10,60]]. Anything else is read as a flat x_min, y_min, x_max,
  // y_max list.
  if (value.front().is_array()) {
    bool any = false;
    for (const Json& point : value) {
      // A malformed point is skipped rather than failing the box. Only when no point has two
      // numbers is there no box.
      if (!point.is_array() || point.size() < 2 || !point[0].is_number() ||
          !point[1].is_number())
        continue;
      double x = point[0].get<double>();
      double y = point[1].get<double>();
      if (!any) {
        x_min = x_max = x;
        y_min = y_max = y;
        any = true;
      } else {
        x_min = std::min(x_min, x);
        x_max = std::max(x_max, x);
        y_min = std::min(y_min, y);
        y_max = std::max(y_max, y);
      }
    }
    if (!any) return std::nullopt;
  } else {
    const auto& list = value.get_ref<const Json::array_t&>();
    std::vector<double> n = json_numbers(std::span<const Json>(list.data(), list.size()));
    if (n.size() < 4) return std::nullopt;
    // Min and max put the edges in order even if the corners come swapped, e.g. [110,60,10,20]
    // gives x 10..110 and y 20..60.
    x_min = std::min(n[0], n[2]);
    x_max = std::max(n[0], n[2]);
    y_min = std::min(n[1], n[3]);
    y_max = std::max(n[1], n[3]);
  }
  auto [width, height] = *size;
  // A negated comparison also rejects NaN, because every comparison with NaN is false. A zero or
  // negative side gives no box.
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  double w = x_max - x_min;
  double h = y_max - y_min;
  // Points spanning x 10..110 and y 20..60 on a 200×100 page give (0.05, 0.2, 0.55, 0.6).
  return BBox{clamp_unit(x_min / width), clamp_unit(y_min / height),
              clamp_unit((x_min + w) / width), clamp_unit((y_min + h) / height)};
}

JsonMap paddleocr_page_metadata(const Json& reply, size_t count) {
  JsonMap out;
  if (const Json* log_id = json_member(reply, "logId"); log_id && log_id->is_string())
    out["paddleocr_log_id"] = *log_id;
  const Json* result = json_member(reply, "result");
  const Json* info = result ? json_member(*result, "dataInfo") : nullptr;
  const Json* num = info ? json_member(*info, "numPages") : nullptr;
  std::optional<std::uint64_t> pages;
  // A count may be stored as unsigned or as signed. A negative or fractional "numPages" is
  // ignored, so no truncation is reported.
  if (num != nullptr && num->is_number_unsigned()) {
    pages = num->get<std::uint64_t>();
  } else if (num != nullptr && num->is_number_integer() && num->get<std::int64_t>() >= 0) {
    pages = static_cast<std::uint64_t>(num->get<std::int64_t>());
  }
  // Truncation is reported only for a surplus. numPages 10 with 3 entries gives
  // {"document_pages":10,"returned":3}. Equal counts, or no count at all, add nothing.
  if (pages && *pages > count) {
    Json truncated = Json::object();
    truncated["document_pages"] = *pages;
    truncated["returned"] = static_cast<std::uint64_t>(count);
    out["paddleocr_pages_truncated"] = std::move(truncated);
  }
  return out;
}

// A line's box is not divided among its words, so the words carry none. Each word keeps its line's
// confidence.
std::vector<TextSpan> paddleocr_line_words(const std::vector<TextSpan>& lines) {
  std::vector<TextSpan> words;
  for (const TextSpan& line : lines)
    for (std::string_view word : split_space(line.text))
      words.push_back(TextSpan{std::string(word), std::nullopt, line.confidence});
  return words;
}

std::optional<Block> paddleocr_layout_block(const Json& element,
                                            const std::optional<PixelSize>& size,
                                            std::uint32_t page) {
  if (!element.is_object()) return std::nullopt;
  const std::string_view label = label_of(element);
  const std::string content = content_of(element);
  // A label not matched below, including an empty one, leaves the block as text, with the content
  // serving as both markdown and plain text.
  BlockType type = BlockType::text;
  std::string markdown = content;
  std::string text = content;
  if (label == "doc_title") {
    type = BlockType::title;
    markdown = "# " + content;
  } else if (label == "paragraph_title") {
    type = BlockType::section_header;
    markdown = "## " + content;
  } else if (label == "table") {
    type = BlockType::table;
    // If the HTML does not convert, the markdown stays the raw content. Plain text is taken from
    // the HTML only when the content has a '<'.
    if (auto table = html_table_to_markdown(content)) markdown = std::move(*table);
    if (content.find('<') != std::string::npos) text = table_html_to_text(content);
  } else if (one_of(label, {"image", "chart", "seal", "header_image", "footer_image"})) {
    type = BlockType::figure;
  } else if (label == "header") {
    type = BlockType::header;
  } else if (label == "footer" || label == "number") {
    type = BlockType::footer;
  } else if (label == "footnote" || label == "vision_footnote") {
    type = BlockType::footnote;
  } else if (one_of(label, {"formula", "inline_formula", "display_formula"})) {
    type = BlockType::formula;
    // Content already starting with '$' is kept as it is. Anything else is fenced as display math,
    // so "x^2" becomes "$$\nx^2\n$$".
    if (!content.starts_with('$')) markdown = "$$\n" + content + "\n$$";
  } else if (one_of(label,
                    {"table_title", "chart_title", "figure_title", "figure_table_chart_title"})) {
    type = BlockType::caption;
  } else if (label == "algorithm") {
    type = BlockType::other;
    markdown = "```\n" + content + "\n```";
  } else if (label == "formula_number") {
    type = BlockType::other;
  }
  // The check is on the markdown as built above. Figures pass even when empty, because an image
  // block may have no text.
  if (markdown.empty() && type != BlockType::figure) return std::nullopt;

  Block block;
  block.type = type;
  block.content = std::move(markdown);
  block.text = std::move(text);
  // The box is set only when "block_bbox" is present and readable with the page size. Otherwise
  // the block has no box.
  if (const Json* box = json_member(element, "block_bbox"))
    block.bbox = paddleocr_points_bbox(*box, size);
  block.page_number = page;
  return block;
}

}  // namespace vantorel

// A finished conversion as the unified result: the block tree's pages and
// blocks, the page split of the markdown, usage and metadata.
#include <cmath>
#include <limits>
#include <set>

#include "builders.hpp"
#include "providers/datalab/datalab.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using datalab::ConvertResult;
using datalab::JsonBlock;

namespace {

// This is the highest page number. page_after and read_u32 both stop at it instead of wrapping.
constexpr std::uint32_t kMaxPage = std::numeric_limits<std::uint32_t>::max();

// Index N names page N + 1; the last index stays on the last page number
// rather than wrapping to 0.
std::uint32_t page_after(std::uint64_t index) {
  // For example, index 0 gives page 1, 4 gives 5, and 4294967295 stays 4294967295.
  return index >= kMaxPage ? kMaxPage : static_cast<std::uint32_t>(index + 1);
}

// "+"? digits, at most 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  // For example, "+12" gives 12, while "", "+", "1a" and "-3" give nothing. Checking the limit
  // after each digit keeps the 64-bit value from overflowing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kMaxPage) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The number after the first "page" piece of a "/page/3/..." id.
std::optional<std::uint32_t> page_index_of(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  // The id is split at every slash and empty pieces are kept. For example, "/page/3/Text/1" gives
  // "", "page", "3", "Text", "1".
  std::vector<std::string_view> pieces;
  std::string_view rest = *id;
  for (;;) {
    size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Only the first "page" piece counts, and empty pieces after it are skipped. So "/page//3"
    // gives 3, while "/page/x/page/2" gives nothing.
    if (pieces[i] != "page") continue;
    for (size_t j = i + 1; j < pieces.size(); ++j)
      if (!pieces[j].empty()) return read_u32(pieces[j]);
    return std::nullopt;
  }
  return std::nullopt;
}

// Types are matched exactly and case-sensitively; any type not listed becomes BlockType::other.
BlockType kind_of(std::string_view type) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  static constexpr Entry kKinds[] = {
      {"Text", BlockType::text},           {"TextInlineMath", BlockType::text},
      {"Form", BlockType::text},           {"Code", BlockType::text},
      {"Span", BlockType::text},           {"Line", BlockType::text},
      {"Handwriting", BlockType::text},    {"Reference", BlockType::text},
      {"Title", BlockType::title},         {"SectionHeader", BlockType::section_header},
      {"ListItem", BlockType::list},       {"ListGroup", BlockType::list},
      {"Table", BlockType::table},         {"TableGroup", BlockType::table},
      {"TableCell", BlockType::table},     {"Figure", BlockType::figure},
      {"Picture", BlockType::figure},      {"FigureGroup", BlockType::figure},
      {"PictureGroup", BlockType::figure}, {"PageHeader", BlockType::header},
      {"PageFooter", BlockType::footer},   {"Footnote", BlockType::footnote},
      {"Caption", BlockType::caption},     {"Equation", BlockType::formula},
  };
  for (const Entry& e : kKinds)
    if (e.name == type) return e.type;
  return BlockType::other;
}

// One "- item" line per <li> with text.
std::vector<std::string> list_lines(std::string_view html, std::string_view lowered) {
  std::vector<std::string> lines;
  size_t cursor = 0;
  // Positions are found in `lowered` and used to cut `html`, so both strings must have the same
  // length. Each item's text runs from the end of its opening tag to the next "</li", or to the
  // end when none follows.
  while (cursor <= lowered.size()) {
    size_t open = lowered.find("<li", cursor);
    if (open == std::string_view::npos) break;
    size_t gt = lowered.find('>', open);
    if (gt == std::string_view::npos) break;
    size_t close = lowered.find("</li", gt + 1);
    size_t end = close == std::string_view::npos ? html.size() : close;
    std::string text = decode_html_entities(html.substr(gt + 1, end - (gt + 1)));
    if (!text.empty()) lines.push_back("- " + text);
    // When no closing tag is found, the cursor moves past the end, which ends the loop.
    cursor = close == std::string_view::npos ? html.size() + 1 : close + 1;
  }
  return lines;
}

// The separator line "{N}--------" (eight "-" or more), giving N.
std::optional<std::uint32_t> separator_number(std::string_view line) {
  // For example, "{2}--------" gives 2, as does " {2}  ----------- ". "{2}---" (too few dashes)
  // and "{x}--------" give nothing.
  line = trim_space(line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  size_t close = line.find('}');
  if (close == std::string_view::npos) return std::nullopt;
  auto number = read_u32(line.substr(1, close - 1));
  if (!number) return std::nullopt;
  std::string_view dashes = trim_space(line.substr(close + 1));
  if (dashes.size() < 8 || dashes.find_first_not_of('-') != std::string_view::npos)
    return std::nullopt;
  return number;
}

// The tree of "json": an object given as it is, or JSON text in a string.
std::optional<JsonBlock> read_tree(const std::optional<Json>& json) {
  if (!json) return std::nullopt;
  // A string is read as JSON text, anything else as the tree itself. Any read failure leaves no
  // tree, and the result then relies on the markdown pages alone.
  std::expected<JsonBlock, std::string> tree =
      json->is_string() ? read_record<JsonBlock>(std::string_view(json->get_ref<const std::string&>()))
                        : read_record<JsonBlock>(*json);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

}  // namespace

std::optional<int> datalab_heading_level(std::string_view html) {
  const std::string lowered = ascii_lower(html);
  for (int n = 1; n <= 6; ++n) {
    const char tag[] = {'<', 'h', static_cast<char>('0' + n), '\0'};
    if (lowered.find(tag) != std::string::npos) return n;
  }
  return std::nullopt;
}

std::vector<std::pair<double, double>> datalab_polygon_points(const JsonBlock& block) {
  std::vector<std::pair<double, double>> points;
  if (!block.polygon) return points;
  for (const auto& p : *block.polygon)
    if (p.size() >= 2) points.emplace_back(p[0], p[1]);
  return points;
}

// Lines before the first separator are dropped, and each separator closes the page that is open.
// For example, "{0}--------\nA\n{1}--------\nB" gives {1:"A", 2:"B"}. A separator number that
// appears twice keeps the later page's text.
std::map<std::uint32_t, std::string> datalab_markdown_pages(std::string_view markdown) {
  std::map<std::uint32_t, std::string> pages;
  std::optional<std::uint32_t> open;
  std::string buffer;
  auto close_page = [&] {
    if (open) pages[*open] = std::string(trim_space(buffer));
    buffer.clear();
  };
  size_t start = 0;
  while (start <= markdown.size()) {
    size_t nl = markdown.find('\n', start);
    // On the last line, nl is npos and substr takes the rest. A trailing "\r" is removed only
    // before a newline.
    std::string_view line = markdown.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (auto number = separator_number(line)) {
      close_page();
      open = page_after(*number);
    } else if (open) {
      buffer.append(line);
      buffer.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  close_page();
  return pages;
}

void datalab_block_markdown(const JsonBlock& block, std::uint32_t page,
                            const std::optional<std::pair<double, double>>& page_size,
                            OutputKind output, std::vector<Block>& out) {
  const std::string_view html = block.html ? std::string_view(*block.html) : std::string_view();
  // A block whose HTML holds "<content-ref" is replaced by its children, each rendered recursively
  // on the same page. Without children, the block is rendered itself.
  if (html.find("<content-ref") != std::string_view::npos && block.children &&
      !block.children->empty()) {
    for (const JsonBlock& child : *block.children)
      datalab_block_markdown(child, page, page_size, output, out);
    return;
  }
  BlockType type = kind_of(block.block_type);
  // 0: no heading level (levels run from 1).
  const int level = type == BlockType::title || type == BlockType::section_header
                        ? datalab_heading_level(html).value_or(0)
                        : 0;
  // A SectionHeader whose HTML holds "<h1" is promoted to a title. "<h2>" on a SectionHeader gives
  // "## text". With no <hn> tag, a title gets "#" and a section header gets "##".
  if (block.block_type == "SectionHeader" && level == 1) type = BlockType::title;
  const std::string text = decode_html_entities(html);

  std::string content;
  switch (type) {
    case BlockType::title:
    case BlockType::section_header:
      content = std::string(level > 0 ? level : type == BlockType::title ? 1 : 2, '#') + " " + text;
      break;
    case BlockType::list: {
      const std::string lowered = ascii_lower(html);
      // Each <li> with text becomes its own "- " line. A list block without <li> becomes one item
      // made of its whole decoded text.
      if (lowered.find("<li") != std::string::npos)
        content = join(list_lines(html, lowered), "\n");
      else
        content = "- " + text;
      break;
    }
    case BlockType::table:
      // A table that html_table_to_markdown cannot convert keeps its trimmed raw HTML as content.
      if (auto table = html_table_to_markdown(html))
        content = std::move(*table);
      else
        content = std::string(trim_space(html));
      break;
    case BlockType::formula:
      // An empty formula gives empty content, which the blank check below then drops.
      content = text.empty() ? std::string() : "$$" + text + "$$";
      break;
    default:
      content = text;
  }
  // In text output every type yields its decoded text. A block whose content is blank is dropped
  // in both modes.
  if (output == OutputKind::text) content = text;
  if (is_blank(content)) return;

  Block b;
  b.type = type;
  b.content = std::move(content);
  b.text = text;
  // A box is set only when the page has a size; it is built from the block's polygon points
  // against that page's width and height.
  if (page_size)
    b.bbox = bbox_around_points(datalab_polygon_points(block), page_size->first,
                                page_size->second);
  b.page_number = page;
  out.push_back(std::move(b));
}

Result<ParseResponse> datalab_result_to_pages(ConvertResult result, OutputKind output,
                                              std::string_view model) {
  const std::optional<JsonBlock> tree = read_tree(result.json);
  const std::map<std::uint32_t, std::string> markdown_pages =
      result.markdown ? datalab_markdown_pages(*result.markdown)
                      : std::map<std::uint32_t, std::string>();

  PageSizes sizes;
  std::vector<Block> blocks;
  if (tree && tree->children) {
    std::uint64_t position = 0;
    for (const JsonBlock& page_block : *tree->children) {
      // The page comes from the id's "page" piece, else from the child's position; both are
      // 0-based. For example, "/page/4/Page/0" gives page 5, and a third child without an id gives
      // page 3.
      const std::uint32_t page = page_after(page_index_of(page_block.id).value_or(position));
      ++position;
      std::optional<std::pair<double, double>> size;
      auto points = datalab_polygon_points(page_block);
      // The page size is the largest x and the largest y among the page polygon's points. A width
      // or height that is not positive leaves the page with no size, and its blocks with no box.
      if (!points.empty()) {
        double width = points[0].first, height = points[0].second;
        for (const auto& [x, y] : points) width = std::max(width, x), height = std::max(height, y);
        if (width > 0 && height > 0) {
          size = std::pair{width, height};
          sizes[page] = *size;
        }
      }
      if (page_block.children)
        for (const JsonBlock& child : *page_block.children)
          datalab_block_markdown(child, page, size, output, blocks);
    }
  }

  // Where the page numbers match, the markdown page's text replaces the page's markdown and text.
  // Markdown pages without blocks are appended after the block pages, with a size when the tree
  // gave one.
  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  std::set<std::uint32_t> present;
  for (Page& p : pages) {
    present.insert(p.page_number);
    if (auto it = markdown_pages.find(p.page_number); it != markdown_pages.end()) {
      p.markdown = it->second;
      p.text = markdown_to_text(it->second);
    }
  }
  for (const auto& [number, text] : markdown_pages) {
    if (present.contains(number)) continue;
    Page p;
    p.page_number = number;
    if (auto it = sizes.find(number); it != sizes.end()) {
      p.width = it->second.first;
      p.height = it->second.second;
    }
    p.markdown = text;
    p.text = markdown_to_text(text);
    pages.push_back(std::move(p));
  }
  if (output == OutputKind::text)
    for (Page& p : pages) p.markdown = p.text;

  Usage usage;
  // A page_count that is absent or 0 falls back to the number of pages built, capped at kMaxPage.
  usage.pages = result.page_count && *result.page_count != 0
                    ? *result.page_count
                    : static_cast<std::uint32_t>(std::min<size_t>(pages.size(), kMaxPage));
  auto response = new_parse_response(std::string(kDatalabId), "datalab/" + std::string(model),
                                     std::move(pages), usage);
  if (!response) return fail(std::move(response.error()));
  JsonMap& meta = response->metadata;
  // A NaN or infinite score is stored as null, since JSON cannot hold such numbers.
  if (result.parse_quality_score)
    meta["datalab_parse_quality_score"] = std::isfinite(*result.parse_quality_score)
                                              ? Json(*result.parse_quality_score)
                                              : Json(nullptr);
  if (result.checkpoint_id) meta["datalab_checkpoint_id"] = *result.checkpoint_id;
  if (result.cost_breakdown) meta["datalab_cost_breakdown"] = std::move(*result.cost_breakdown);
  // failed_pages is copied only when the metadata is an object and failed_pages is a non-empty
  // array.
  if (result.metadata && result.metadata->is_object()) {
    auto it = result.metadata->find("failed_pages");
    if (it != result.metadata->end() && it->is_array() && !it->empty())
      meta["datalab_failed_pages"] = *it;
  }
  return response;
}

}  // namespace vantorel

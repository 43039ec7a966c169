// Reading a layout model's answer for one page: fences, the list of items
// wherever the JSON puts it, answers cut off by the token limit, categories
// by dialect, formula and table text, and boxes as fractions of the page.
#include <cmath>
#include <limits>

#include "builders.hpp"
#include "options.hpp"
#include "providers/vllm/vllm.hpp"
#include "strings.hpp"
#include "text.hpp"
#include "wire.hpp"

namespace vantorel {

namespace {

// vllm_strip_fences searches for this same marker to find both the opening fence and the first
// closing fence after it.
constexpr std::string_view kFence = "```";
// Items are recognised only when they begin with exactly this text, with no space after the brace
// and "bbox" as the first key; vllm_recover_layout counts these starts and cuts at the last one.
constexpr std::string_view kItemStart = "{\"bbox\"";

// The first complete JSON value at the start of `text`; what follows it is
// not looked at, so a finished list followed by prose keeps all its items.
std::optional<Json> first_json_value(std::string_view text) {
  // Any read failure, including a value cut off before its end, gives nullopt; vllm_page_blocks
  // takes that as the cue to attempt recovery.
  wire::TextReader reader(text);
  Json value;
  if (!reader.read_json(value)) return std::nullopt;
  return value;
}

// Accepts a bare list, a single item object (one that has "bbox" or "category"), or an object
// wrapping a list. Every resulting item must be an object, or the whole answer is refused rather
// than partly read. For example, {"n":1,"blocks":[...]} yields the blocks, while {"n":1} yields
// nullopt.
std::optional<std::vector<Json>> items_of(const Json& value) {
  std::vector<Json> candidates;
  if (value.is_array()) {
    candidates.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    if (value.contains("bbox") || value.contains("category")) {
      candidates.push_back(value);
    } else {
      // Keys are held in byte order, so the first list found is the one
      // whose key sorts first.
      const Json* list = nullptr;
      for (const auto& [key, member] : value.items())
        if (member.is_array()) {
          list = &member;
          break;
        }
      if (list == nullptr) return std::nullopt;
      candidates.assign(list->begin(), list->end());
    }
  } else {
    return std::nullopt;
  }

  // One level of nesting (a list per column) is opened; deeper lists are not.
  std::vector<Json> items;
  // The candidates are moved from here and are not read again. For example, [[{…},{…}],[{…}]]
  // flattens to three items.
  for (Json& c : candidates) {
    if (c.is_array()) {
      for (Json& inner : c) items.push_back(std::move(inner));
    } else {
      items.push_back(std::move(c));
    }
  }
  // A single non-object item refuses the whole list, such as a string or a list nested two levels
  // deep.
  for (const Json& item : items)
    if (!item.is_object()) return std::nullopt;
  return items;
}

// Counts non-overlapping matches, resuming each search after the end of the previous match.
size_t count_occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Uses an exact, case-sensitive match against the dialect's table, and any unlisted category
// becomes plain text. For example, "Section-header" maps to a section header under the dots table
// but to text under infinity.
BlockType block_type(std::string_view category, VllmLayoutDialect dialect) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  static constexpr Entry kInfinity[] = {
      {"title", BlockType::title},
      {"header", BlockType::header},
      {"footer", BlockType::footer},
      {"table", BlockType::table},
      {"figure", BlockType::figure},
      {"formula", BlockType::formula},
      {"table_caption", BlockType::caption},
      {"figure_caption", BlockType::caption},
      {"formula_caption", BlockType::caption},
      {"page_footnote", BlockType::footnote},
      {"table_footnote", BlockType::footnote},
      {"figure_footnote", BlockType::footnote},
  };
  static constexpr Entry kDots[] = {
      {"Title", BlockType::title},
      {"Section-header", BlockType::section_header},
      {"List-item", BlockType::list},
      {"Page-header", BlockType::header},
      {"Page-footer", BlockType::footer},
      {"Table", BlockType::table},
      {"Picture", BlockType::figure},
      {"Formula", BlockType::formula},
      {"Caption", BlockType::caption},
      {"Footnote", BlockType::footnote},
  };
  auto find = [&](const auto& table) {
    for (const Entry& e : table)
      if (e.name == category) return e.type;
    return BlockType::text;
  };
  // Any dialect other than infinity uses the dots table.
  return dialect == VllmLayoutDialect::infinity ? find(kInfinity) : find(kDots);
}

// Returns the formula as a $$ display block, and returns the input unchanged when it holds other
// math delimiters that rewrapping could break. For example, "$$ x^2 $$" becomes "$$\nx^2\n$$",
// "\\[a\\]" becomes "$$\na\n$$", and "$a$ and $b$" is returned as is.
std::string display_math(const std::string& t) {
  auto wrap = [](std::string_view inside) { return "$$\n" + std::string(inside) + "\n$$"; };
  std::string_view s = t;
  // The minimum length of 4 keeps the opening and closing "$$" from overlapping, so "$$$" does not
  // count as a wrapped formula.
  if (s.size() >= 4 && s.starts_with("$$") && s.ends_with("$$")) {
    std::string_view inside = trim_space(s.substr(2, s.size() - 4));
    // A $ inside means the text is more than one display block, as in "$$a$$ and $$b$$", so it is
    // left untouched.
    if (inside.find('$') != std::string_view::npos) return t;
    return wrap(inside);
  }
  if (s.size() >= 4 && s.starts_with("\\[") && s.ends_with("\\]"))
    return wrap(trim_space(s.substr(2, s.size() - 4)));
  if (s.find('$') != std::string_view::npos || s.find("\\[") != std::string_view::npos) return t;
  return wrap(s);
}

// NaN and non-positive values fail the v > 0 test and give 0, and large values clamp to the
// maximum, so the cast only ever sees an in-range value.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Keeps the body of the first fenced block, drops a "json" or "markdown" tag that directly follows
// the fence along with the line breaks after it, and discards any text before the fence. An
// unclosed fence keeps everything after it, so a cut-off answer can still reach recovery. With no
// fence at all, the trimmed answer is returned.
std::string vllm_strip_fences(std::string_view answer) {
  std::string_view text = trim_space(answer);
  size_t fence = text.find(kFence);
  if (fence == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(fence + kFence.size());
  if (rest.starts_with("json"))
    rest.remove_prefix(4);
  else if (rest.starts_with("markdown"))
    rest.remove_prefix(8);
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  if (size_t close = rest.find(kFence); close != std::string_view::npos) rest = rest.substr(0, close);
  return std::string(trim_space(rest));
}

// Only the first JSON value is read, and any text after it is ignored.
std::optional<std::vector<Json>> vllm_layout_items(std::string_view text) {
  auto value = first_json_value(text);
  if (!value) return std::nullopt;
  return items_of(*value);
}

// Rebuilds a list cut off by the token limit. Everything from the last item start onward is
// dropped as possibly unfinished, then trailing space and a comma are removed and "]" is appended.
// For example, '[{"bbox":[1,2,3,4],"text":"a"}, {"bbox":[5,' becomes
// '[{"bbox":[1,2,3,4],"text":"a"}]'. At least two starts are required so that at least one item is
// kept.
std::optional<std::vector<Json>> vllm_recover_layout(std::string_view text) {
  if (count_occurrences(text, kItemStart) < 2) return std::nullopt;
  std::string_view head = text.substr(0, text.rfind(kItemStart));
  while (size_t n = space_before(head, head.size())) head.remove_suffix(n);
  if (head.ends_with(',')) head.remove_suffix(1);
  return vllm_layout_items(std::string(head) + "]");
}

// Predicts the image size the model worked on. Each side is rounded to a multiple of 28, then both
// sides are scaled by one factor when the area falls outside the bounds, which keeps the aspect
// ratio. For example, 1000x1400 rounds to 1008x1400 (36 and 50 multiples), and its area of 1411200
// is within bounds.
ImageSize vllm_resized_size(std::uint32_t width, std::uint32_t height) {
  constexpr double kFactor = 28, kMinPixels = 3136, kMaxPixels = 11289600;
  const double fw = width, fh = height;
  double w = std::max(kFactor, kFactor * std::nearbyint(fw / kFactor));
  double h = std::max(kFactor, kFactor * std::nearbyint(fh / kFactor));
  // When the area is too large, both sides are divided by the same factor b and rounded down to
  // multiples, so the result lands at or under the maximum.
  if (w * h > kMaxPixels) {
    const double b = std::sqrt(fw * fh / kMaxPixels);
    w = std::max(kFactor, std::floor(fw / b / kFactor) * kFactor);
    h = std::max(kFactor, std::floor(fh / b / kFactor) * kFactor);
  } else if (w * h < kMinPixels) {
    const double b = std::sqrt(kMinPixels / (fw * fh));
    w = std::ceil(fw * b / kFactor) * kFactor;
    h = std::ceil(fh * b / kFactor) * kFactor;
    if (w * h > kMaxPixels) {
      const double c = std::sqrt(w * h / kMaxPixels);
      w = std::max(kFactor, std::floor(w / c / kFactor) * kFactor);
      h = std::max(kFactor, std::floor(h / c / kFactor) * kFactor);
    }
  }
  return ImageSize{saturate_u32(w), saturate_u32(h)};
}

// Returns nullopt for an item with empty text unless it is a figure, so figures without text still
// give a block. text holds plain text, while content keeps the model's markup unless output is
// text.
std::optional<Block> vllm_item_block(const Json& item, std::uint32_t page_number,
                                     const VllmPageSize& size, VllmLayoutDialect dialect,
                                     OutputKind output) {
  std::string t;
  if (auto it = item.find("text"); it != item.end() && it->is_string())
    t = std::string(trim_space(it->get_ref<const std::string&>()));
  std::string_view category = "Text";
  if (auto it = item.find("category"); it != item.end() && it->is_string())
    category = it->get_ref<const std::string&>();
  const BlockType type = block_type(category, dialect);
  if (t.empty() && type != BlockType::figure) return std::nullopt;

  Block block;
  block.type = type;
  block.page_number = page_number;
  switch (type) {
    case BlockType::table:
      // Only text containing '<' is treated as HTML and flattened for text; content keeps the
      // original.
      block.text = t.find('<') != std::string::npos ? table_html_to_text(t) : t;
      block.content = std::move(t);
      break;
    case BlockType::figure:
      block.text = t;
      block.content = std::move(t);
      break;
    case BlockType::formula:
      // The $$ wrapping goes into content only, and text keeps the raw formula.
      block.content = display_math(t);
      block.text = std::move(t);
      break;
    default:
      block.text = markdown_to_text(t);
      block.content = std::move(t);
  }
  // With text output, content mirrors text, so a formula loses its $$ wrapping and a table loses
  // its HTML.
  if (output == OutputKind::text) block.content = *block.text;

  auto it = item.find("bbox");
  if (it != item.end() && it->is_array()) {
    std::vector<Json> list(it->begin(), it->end());
    std::vector<double> n = json_numbers(list);
    std::optional<std::pair<double, double>> divisor;
    // Infinity boxes are divided by 1000 on both axes, while dots boxes are divided by the resized
    // page size. For example, a 1000x1400 dots page resizes to 1008x1400, so the box
    // [504,700,1008,1400] becomes 0.5, 0.5, 1, 1. A dots item on a page of unknown size gets no
    // bbox.
    if (dialect == VllmLayoutDialect::infinity) {
      divisor.emplace(1000.0, 1000.0);
    } else if (size) {
      ImageSize r = vllm_resized_size(size->width, size->height);
      divisor.emplace(r.width, r.height);
    }
    if (n.size() == 4 && divisor) {
      const auto [dw, dh] = *divisor;
      // Taking min and max of each axis means a box given with swapped corners still yields left ≤
      // right and top ≤ bottom.
      block.bbox = clamped_bbox(std::min(n[0], n[2]) / dw, std::min(n[1], n[3]) / dh,
                                std::max(n[0], n[2]) / dw, std::max(n[1], n[3]) / dh);
    }
  }
  return block;
}

// Strips fences, then reads the first JSON value; if no complete value is found, it tries recovery
// and marks the result as rescued. Items become blocks, and items dropped for empty text leave
// fewer blocks, possibly none. Only when no item list is found at all does the trimmed text become
// one unstructured text block; an empty answer gives no blocks.
VllmPageBlocks vllm_page_blocks(std::string_view answer, std::uint32_t page_number,
                                const VllmPageSize& size, VllmLayoutDialect dialect,
                                OutputKind output) {
  VllmPageBlocks out;
  const std::string text = vllm_strip_fences(answer);
  std::optional<std::vector<Json>> items;
  // Only an unfinished value is rescued: a complete one is read or refused
  // as it stands.
  if (auto value = first_json_value(text)) {
    // A complete value that is not an item list is not sent to recovery; items stays empty and the
    // answer becomes unstructured text.
    items = items_of(*value);
  } else if ((items = vllm_recover_layout(text))) {
    out.rescued = true;
  }
  if (items) {
    for (const Json& item : *items)
      if (auto block = vllm_item_block(item, page_number, size, dialect, output))
        out.blocks.push_back(std::move(*block));
    return out;
  }
  const std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return out;
  out.unstructured = true;
  Block block;
  block.type = BlockType::text;
  block.page_number = page_number;
  block.text = markdown_to_text(trimmed);
  block.content = output == OutputKind::text ? *block.text : std::string(trimmed);
  out.blocks.push_back(std::move(block));
  return out;
}

}  // namespace vantorel

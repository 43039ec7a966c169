// Docling's document JSON to pages and blocks. The document is a set of item
// lists (texts, tables, pictures, groups) tied together by "$ref" pointers
// from two roots; the walk follows them in reading order and emits one block
// per item and region.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local.hpp"
#include "providers/docling/docling.hpp"
#include "text.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// Layers order the blocks of one page: furniture and page headers, body,
// page footers.
constexpr std::uint8_t kLayerFurniture = 0;
constexpr std::uint8_t kLayerBody = 1;
constexpr std::uint8_t kLayerFooter = 2;

// Pairs a block with its layer, used only to sort blocks within a page; the layer is dropped
// afterwards.
struct DoclingBlock {
  std::uint8_t layer = kLayerBody;
  Block block;
};

// A missing or non-string member gives an empty view; the view points into `value`.
std::string_view text_member(const Json& value, std::string_view key) {
  const Json* v = json_member(value, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

const std::string* ref_of(const Json& child) {
  const Json* ref = json_member(child, "$ref");
  if (ref == nullptr || !ref->is_string()) return nullptr;
  return &ref->get_ref<const std::string&>();
}

// Negative numbers and anything that is not an integer give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    std::int64_t n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<double> number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// RFC 6901 pointer (without the leading "#") into the document.
const Json* resolve_pointer(const Json& root, std::string_view pointer) {
  // An empty pointer means the root. In a token "~0" becomes "~" and "~1" becomes "/"; any other
  // "~" fails the whole lookup.
  const Json* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  size_t pos = 1;
  for (;;) {
    size_t end = pointer.find('/', pos);
    std::string_view raw =
        pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string token;
    token.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
      } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        return nullptr;
      }
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Array tokens must be plain decimal without a leading zero and within range, so "/texts/12"
      // is index 12 while "/texts/012" and "/texts/" resolve to nothing.
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      size_t index = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || p != token.data() + token.size() || index >= at->size())
        return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return at;
    pos = end + 1;
  }
}

// A missing or negative page_no places the entry on page 1.
std::uint32_t prov_page(const Json& entry) {
  auto page = non_negative_integer(json_member(entry, "page_no"));
  return page ? static_cast<std::uint32_t>(*page) : 1;
}

// Byte offsets of the scalar values of `text`, plus its length at the end.
std::vector<size_t> scalar_offsets(std::string_view text) {
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    char32_t cp = 0;
    size_t n = decode_utf8(text, i, cp);
    // An undecodable byte (decode_utf8 returning 0) counts as one scalar value of one byte.
    // Example: "aé" gives offsets [0, 1, 3].
    i += n == 0 ? 1 : n;
  }
  offsets.push_back(text.size());
  return offsets;
}

// Example: level 2 and "Intro" give "## Intro".
std::string heading(size_t level, std::string_view text) {
  std::string out(level, '#');
  out += ' ';
  out += text;
  return out;
}

// The state of one walk over one document.
class Walk {
 public:
  // root_ and sizes_ are held by reference and must outlive the Walk; the table budget is copied
  // in and then shared by every table this walk meets.
  Walk(const Json& root, const PageSizes& sizes, bool text_output, CopyBudget tables)
      : root_(root), sizes_(sizes), text_output_(text_output), tables_(tables) {}

  // Walks the children of a root node. An explicit stack of child lists
  // keeps the place, so a long chain of references cannot exhaust the
  // thread's stack.
  void walk_root(const Json* root_node, std::uint8_t layer) {
    // A missing root or children list pushes nothing, so the loop ends at once.
    const Json* children = root_node ? json_member(*root_node, "children") : nullptr;
    push(children, layer);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next >= top.list->size()) {
        stack_.pop_back();
        continue;
      }
      // `next` is advanced before the child is walked, since walk_node may push a frame and
      // reallocate stack_, leaving `top` dangling.
      const Json& child = (*top.list)[top.next++];
      // The layer is copied for the same reason: `top` must not be read after walk_node runs.
      std::uint8_t frame_layer = top.layer;
      // Children without a string "$ref" are skipped.
      if (const std::string* ref = ref_of(child)) walk_node(*ref, frame_layer);
    }
  }

  std::vector<DoclingBlock> take_blocks() { return std::move(blocks_); }

 private:
  struct Frame {
    const Json* list;
    size_t next;
    std::uint8_t layer;
  };

  // Queues a list of child references; the caller's loop walks them next.
  void push(const Json* list, std::uint8_t layer) {
    // Missing, non-array and empty lists are never pushed, so every frame holds at least one
    // child.
    if (list != nullptr && list->is_array() && !list->empty())
      stack_.push_back(Frame{list, 0, layer});
  }

  // Emits the item's own blocks at once and queues what lies below it.
  void walk_node(const std::string& ref, std::uint8_t layer) {
    // Marking before the other checks walks each reference at most once, which also stops cycles;
    // because furniture is walked first, an item reached from both roots stays furniture.
    if (!visited_.insert(ref).second) return;
    if (ref.empty() || ref.front() != '#') return;
    const Json* item = resolve_pointer(root_, std::string_view(ref).substr(1));
    if (item == nullptr) return;
    std::string_view label = text_member(*item, "label");
    std::string_view r(ref);
    // Items are dispatched by list prefix; any other prefix is marked visited and emits nothing. A
    // group that is not inline emits no block of its own, only its children.
    if (r.starts_with("#/groups/")) {
      if (label == "inline")
        inline_group(*item, layer);
      else
        push(json_member(*item, "children"), layer);
    } else if (r.starts_with("#/tables/")) {
      // The table's block is emitted now and its captions are queued on top of the stack, so they
      // follow the table before its later siblings.
      table_item(*item, layer);
      push(json_member(*item, "captions"), layer);
    } else if (r.starts_with("#/pictures/")) {
      // A picture yields a figure block with empty content and text, one per region.
      item_prov(*item, BlockType::figure, "", "", layer);
      push(json_member(*item, "captions"), layer);
    } else if (r.starts_with("#/texts/")) {
      text_item(*item, label, layer);
      push(json_member(*item, "children"), layer);
    }
  }

  // The texts of an inline group become one block, placed by the first
  // child that contributed text.
  void inline_group(const Json& group, std::uint8_t layer) {
    const Json* children = json_member(group, "children");
    if (children == nullptr || !children->is_array()) return;
    std::vector<std::string> texts;
    const Json* anchor = nullptr;
    for (const Json& child : *children) {
      const std::string* ref = ref_of(child);
      if (ref == nullptr) continue;
      // Children are marked visited even when they add no text, so they are never emitted again on
      // their own; their own children are not walked.
      visited_.insert(*ref);
      if (ref->empty() || ref->front() != '#') continue;
      const Json* item = resolve_pointer(root_, std::string_view(*ref).substr(1));
      if (item == nullptr) continue;
      const Json* text = json_member(*item, "text");
      if (text == nullptr || !text->is_string()) continue;
      std::string_view trimmed = trim_space(text->get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      texts.emplace_back(trimmed);
      if (anchor == nullptr) anchor = item;
    }
    if (anchor == nullptr) return;
    // Example: child texts " a ", "" and "b" give "a b", placed at the first child.
    std::string joined = join(texts, " ");
    item_prov(*anchor, BlockType::text, joined, joined, layer);
  }

  void text_item(const Json& item, std::string_view label, std::uint8_t layer) {
    std::string text(trim_space(text_member(item, "text")));
    // A text item with only spaces emits nothing; its children are still queued by walk_node.
    if (text.empty()) return;
    BlockType type = BlockType::text;
    std::string markdown;
    if (label == "title") {
      type = BlockType::title;
      markdown = heading(1, text);
    } else if (label == "section_header") {
      type = BlockType::section_header;
      // A level n of 1 or more gives n + 1 marks, capped at 6 from n = 5; a missing, zero,
      // negative or non-integer level gives 2. Example: level 3 gives "#### ".
      size_t level = 2;
      const Json* lv = json_member(item, "level");
      if (lv != nullptr && lv->is_number_integer()) {
        if (lv->is_number_unsigned()) {
          std::uint64_t n = lv->get<std::uint64_t>();
          if (n >= 1) level = n >= 5 ? 6 : static_cast<size_t>(n) + 1;
        } else {
          std::int64_t n = lv->get<std::int64_t>();
          if (n >= 1) level = n >= 5 ? 6 : static_cast<size_t>(n) + 1;
        }
      }
      markdown = heading(level, text);
    } else if (label == "list_item") {
      type = BlockType::list;
      const Json* enumerated = json_member(item, "enumerated");
      // Only an enumerated item uses its own trimmed marker, or "1." without one; others always
      // get "-". Example: enumerated, marker "a)", text "x" gives "a) x".
      std::string marker = "-";
      if (enumerated != nullptr && enumerated->is_boolean() && enumerated->get<bool>()) {
        std::string_view own = trim_space(text_member(item, "marker"));
        marker = own.empty() ? "1." : std::string(own);
      }
      markdown = marker + " " + text;
    } else if (label == "code") {
      type = BlockType::other;
      markdown = "```\n" + text + "\n```";
    } else if (label == "formula") {
      type = BlockType::formula;
      markdown = "$$\n" + text + "\n$$";
    } else if (label == "caption") {
      type = BlockType::caption;
      markdown = text;
    } else if (label == "footnote") {
      type = BlockType::footnote;
      markdown = text;
    } else if (label == "page_header") {
      type = BlockType::header;
      markdown = text;
      // A page header moves to the furniture layer whatever root reached it, so it sorts first on
      // its page; a page footer likewise goes last.
      layer = kLayerFurniture;
    } else if (label == "page_footer") {
      type = BlockType::footer;
      markdown = text;
      layer = kLayerFooter;
    } else if (label == "checkbox_selected") {
      markdown = "[x] " + text;
    } else if (label == "checkbox_unselected") {
      markdown = "[ ] " + text;
    } else {
      markdown = text;
    }
    item_prov(item, type, markdown, text, layer);
  }

  void table_item(const Json& item, std::uint8_t layer) {
    // A table with no rows still emits a table block, with empty content and text.
    auto rows = docling_table_rows(item, tables_);
    std::string markdown;
    std::string text;
    if (!rows.empty()) {
      size_t ncols = 0;
      std::uint64_t cells = 0;
      for (const auto& row : rows) ncols = std::max(ncols, row.size()), cells += row.size();
      // Short rows are padded to the longest, unless that would fill more
      // positions than the cells allow: many empty rows beside one long one
      // are then written as they came.
      const bool pad = fits_table_grid(rows.size(), ncols, table_grid_cap(cells));
      auto width = [&](const std::vector<std::string>& row) { return pad ? ncols : row.size(); };
      // With no columns every row is empty and no markdown is written. The separator always has
      // ncols columns, even when rows are not padded.
      if (ncols > 0) {
        markdown = markdown_table_row(width(rows[0]), rows[0]);
        markdown += "\n|";
        for (size_t c = 0; c < ncols; ++c) markdown += "---|";
        for (size_t r = 1; r < rows.size(); ++r) {
          markdown += '\n';
          markdown += markdown_table_row(width(rows[r]), rows[r]);
        }
      }
      // Plain text joins a row's cells with spaces and rows with newlines: [["a","b"],["c"]] gives
      // "a b\nc".
      for (size_t r = 0; r < rows.size(); ++r) {
        if (r > 0) text += '\n';
        text += join(rows[r], " ");
      }
    }
    item_prov(item, BlockType::table, markdown, text, layer);
  }

  // One block per provenance region; regions after the first carry only
  // their own slice of the text.
  void item_prov(const Json& item, BlockType type, const std::string& markdown,
                 const std::string& text, std::uint8_t layer) {
    const std::string& content = text_output_ ? text : markdown;
    const Json* prov = json_member(item, "prov");
    // An item without regions yields one block on page 1 with no box.
    if (prov == nullptr || !prov->is_array() || prov->empty()) {
      emit(layer, type, content, text, std::nullopt, 1);
      return;
    }
    if (prov->size() == 1) {
      const Json& entry = (*prov)[0];
      std::uint32_t page = prov_page(entry);
      emit(layer, type, content, text, docling_bbox(sizes_, entry, page), page);
      return;
    }
    // Charspans are read as indices over scalar values of `text`; `length` is their count.
    std::vector<size_t> offsets = scalar_offsets(text);
    const size_t length = offsets.size() - 1;
    bool first = true;
    for (const Json& entry : *prov) {
      std::uint32_t page = prov_page(entry);
      std::optional<std::string> piece;
      if (const Json* span = json_member(entry, "charspan"); span && span->is_array() &&
                                                         span->size() >= 2) {
        auto s = non_negative_integer(&(*span)[0]);
        auto e = non_negative_integer(&(*span)[1]);
        // A span is used only when start < end <= length. Example: text "Hello world" with
        // charspan [6, 11] gives "world".
        if (s && e && *s < *e && *e <= length) {
          size_t from = offsets[*s];
          size_t to = offsets[*e];
          piece = std::string(trim_space(std::string_view(text).substr(from, to - from)));
        }
      }
      // The first region gets the whole content unless its own piece differs; a piece is plain
      // text, so markdown marks such as heading hashes are dropped. Later regions without a valid
      // piece emit nothing.
      if (first) {
        first = false;
        if (piece && *piece != text)
          emit(layer, type, *piece, *piece, docling_bbox(sizes_, entry, page), page);
        else
          emit(layer, type, content, text, docling_bbox(sizes_, entry, page), page);
      } else if (piece) {
        emit(layer, type, *piece, *piece, docling_bbox(sizes_, entry, page), page);
      }
    }
  }

  void emit(std::uint8_t layer, BlockType type, const std::string& content,
            const std::string& text, std::optional<BBox> bbox, std::uint32_t page) {
    DoclingBlock b;
    b.layer = layer;
    b.block.type = type;
    b.block.content = content;
    b.block.text = text;
    b.block.bbox = bbox;
    b.block.page_number = page;
    blocks_.push_back(std::move(b));
  }

  const Json& root_;
  const PageSizes& sizes_;
  const bool text_output_;
  CopyBudget tables_;  // shared by every table of the document
  std::vector<DoclingBlock> blocks_;
  // Shared by both root walks; the transparent comparator lets lookups take other string types.
  std::set<std::string, std::less<>> visited_;
  // Empty between walk_root calls, since each walk runs until it drains.
  std::vector<Frame> stack_;
};

// No selection keeps every page.
bool selected(const std::optional<PageSelection>& selection, std::uint32_t page) {
  return !selection || page_selected(*selection, page);
}

// The member key of a page entry as a page number: decimal, optional "+".
std::optional<std::uint32_t> key_page_number(std::string_view key) {
  // Example: "+3" and "03" give 3; "-1", "3a" and values beyond uint32 give nothing.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || p != key.data() + key.size()) return std::nullopt;
  return value;
}

double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

// Keeps pages with a number and numeric width and height; a later entry for the same number
// replaces an earlier one; a missing or non-object "pages" gives no sizes.
PageSizes docling_page_sizes(const Json& json_content) {
  PageSizes sizes;
  const Json* pages = json_member(json_content, "pages");
  if (pages == nullptr || !pages->is_object()) return sizes;
  for (auto it = pages->begin(); it != pages->end(); ++it) {
    const Json& entry = it.value();
    std::optional<std::uint32_t> page;
    // "page_no" wins; the member key is read only when page_no is missing or not a non-negative
    // integer.
    if (auto n = non_negative_integer(json_member(entry, "page_no")))
      page = static_cast<std::uint32_t>(*n);
    else
      page = key_page_number(it.key());
    if (!page) continue;
    const Json* size = json_member(entry, "size");
    auto width = size ? number(json_member(*size, "width")) : std::nullopt;
    auto height = size ? number(json_member(*size, "height")) : std::nullopt;
    if (!width || !height) continue;
    sizes[*page] = {*width, *height};
  }
  return sizes;
}

std::optional<BBox> docling_bbox(const PageSizes& sizes, const Json& entry, std::uint32_t page) {
  auto size = sizes.find(page);
  if (size == sizes.end()) return std::nullopt;
  auto [w, h] = size->second;
  const Json* box = json_member(entry, "bbox");
  // No box for an unsized page, a missing box, or a width or height that is not positive; `!(w >
  // 0)` also catches NaN.
  if (box == nullptr || !box->is_object() || !(w > 0) || !(h > 0)) return std::nullopt;
  auto l = number(json_member(*box, "l"));
  auto t = number(json_member(*box, "t"));
  auto r = number(json_member(*box, "r"));
  auto b = number(json_member(*box, "b"));
  if (!l || !t || !r || !b) return std::nullopt;
  double top = *t;
  double bottom = *b;
  const Json* origin = json_member(*box, "coord_origin");
  // A missing or non-string origin counts as bottom-left; any other string is read as top-left.
  // Example: height 800, t 700 and b 650 become top 100 and bottom 150.
  if (origin == nullptr || !origin->is_string() ||
      origin->get_ref<const std::string&>() == "BOTTOMLEFT") {
    top = h - top;
    bottom = h - bottom;
  }
  // Min and max order swapped edges, and clamping keeps the box on its page. Example: width 600, l
  // 60, r 300 give 0.1 to 0.5.
  return BBox{clamp_unit(std::min(*l, *r) / w), clamp_unit(std::min(top, bottom) / h),
              clamp_unit(std::max(*l, *r) / w), clamp_unit(std::max(top, bottom) / h)};
}

std::vector<std::vector<std::string>> docling_table_rows(const Json& item, CopyBudget& budget) {
  std::vector<std::vector<std::string>> rows;
  static const Json kEmpty = Json::object();
  const Json* data = json_member(item, "data");
  // Missing "data" reads as an empty object, which ends with no rows.
  if (data == nullptr) data = &kEmpty;

  const Json* grid = json_member(*data, "grid");
  // A non-empty grid wins and is copied as it is, with no cap or budget; rows may differ in
  // length, and a non-array row becomes an empty row.
  if (grid != nullptr && grid->is_array() && !grid->empty()) {
    rows.reserve(grid->size());
    for (const Json& row : *grid) {
      std::vector<std::string> cells;
      if (row.is_array()) {
        cells.reserve(row.size());
        for (const Json& cell : row) cells.emplace_back(trim_space(text_member(cell, "text")));
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  std::uint64_t nrows = non_negative_integer(json_member(*data, "num_rows")).value_or(0);
  std::uint64_t ncols = non_negative_integer(json_member(*data, "num_cols")).value_or(0);
  // Zero counts, or a product beyond kMaxTableGridCells, give no rows.
  if (nrows == 0 || ncols == 0 || !fits_table_grid(nrows, ncols, kMaxTableGridCells)) return rows;
  const Json* cells = json_member(*data, "table_cells");
  // A non-array table_cells counts as none: a grid that holds is still built, all empty.
  if (cells != nullptr && !cells->is_array()) cells = nullptr;

  // The positions [row, row end) × [column, column end) a cell fills within
  // the counts; nothing for one outside them. An end before its start fills
  // nothing.
  struct Range {
    std::uint64_t row, row_end, column, column_end;
  };
  // The end defaults to start + 1 and is clamped to the count. Example: 3 rows, start row 2, end
  // row 5 give rows [2, 3).
  auto range_of = [&](const Json& cell) -> std::optional<Range> {
    auto rs = non_negative_integer(json_member(cell, "start_row_offset_idx"));
    auto cs = non_negative_integer(json_member(cell, "start_col_offset_idx"));
    if (!rs || !cs || *rs >= nrows || *cs >= ncols) return std::nullopt;
    std::uint64_t re =
        std::min(non_negative_integer(json_member(cell, "end_row_offset_idx")).value_or(*rs + 1), nrows);
    std::uint64_t ce =
        std::min(non_negative_integer(json_member(cell, "end_col_offset_idx")).value_or(*cs + 1), ncols);
    return Range{*rs, re, *cs, ce};
  };
  // A grid within the cells' share, or a small one the budget pays for,
  // holds its counts; others shrink to what the cells reach, and where their
  // spans reach too far, to where the cells start, so no cell's text is lost.
  const std::uint64_t cap = table_grid_cap(cells ? cells->size() : 0);
  // A grid inside the cap costs nothing; a larger one within kTableGridFloor holds only if the
  // budget pays for each position.
  auto holds = [&](std::uint64_t r, std::uint64_t c) {
    return fits_table_grid(r, c, cap) ||
           (fits_table_grid(r, c, kTableGridFloor) && budget.take(kTablePositionBytes, r * c));
  };
  if (!holds(nrows, ncols)) {
    // Reach counts each cell's span end; start counts only its first position. Example: a cell at
    // row 0 ending at row 10 and one at row 4 give reach 10 and start 5.
    std::uint64_t reach_rows = 0, reach_columns = 0, start_rows = 0, start_columns = 0;
    if (cells != nullptr)
      for (const Json& cell : *cells)
        if (auto r = range_of(cell)) {
          reach_rows = std::max({reach_rows, r->row + 1, r->row_end});
          reach_columns = std::max({reach_columns, r->column + 1, r->column_end});
          start_rows = std::max(start_rows, r->row + 1);
          start_columns = std::max(start_columns, r->column + 1);
        }
    // No cell inside the counts leaves no rows.
    if (reach_rows == 0 || reach_columns == 0) return rows;
    if (holds(reach_rows, reach_columns))
      nrows = reach_rows, ncols = reach_columns;
    else if (holds(start_rows, start_columns))
      nrows = start_rows, ncols = start_columns;  // spans are cut at the grid's edge
    else
      return rows;
  }
  rows.assign(nrows, std::vector<std::string>(ncols));
  if (cells == nullptr) return rows;
  // Cells are written in order, so a later cell overwrites an earlier one where they overlap.
  for (const Json& cell : *cells) {
    auto r = range_of(cell);
    if (!r) continue;
    std::string text(trim_space(text_member(cell, "text")));
    // Each position past the first costs its copy and its place in the
    // rendering, so spans of empty text are paid for too: they would
    // otherwise write the whole grid once per cell.
    if (r->row_end > r->row && r->column_end > r->column &&
        !budget.take(text.size() + kTablePositionBytes,
                     (r->row_end - r->row) * (r->column_end - r->column) - 1))
      r->row_end = r->row + 1, r->column_end = r->column + 1;
    for (std::uint64_t row = r->row; row < r->row_end; ++row)
      for (std::uint64_t c = r->column; c < r->column_end; ++c) rows[row][c] = text;
  }
  return rows;
}

std::vector<Page> docling_document_pages(const Json& json_content, OutputKind output,
                                         const std::optional<PageSelection>& selection,
                                         std::uint64_t reply_bytes) {
  const PageSizes sizes = docling_page_sizes(json_content);
  const bool text_output = output == OutputKind::text;
  // One budget, sized from the whole reply, covers every table of the document.
  Walk walk(json_content, sizes, text_output, table_budget(reply_bytes));
  // Furniture first: an item both roots reach is emitted once, as furniture.
  walk.walk_root(json_member(json_content, "furniture"), kLayerFurniture);
  walk.walk_root(json_member(json_content, "body"), kLayerBody);

  std::vector<DoclingBlock> walked = walk.take_blocks();
  // The stable sort orders by page, then layer, and keeps walk order otherwise: a footer walked
  // before page 2's body text still ends up after it.
  std::stable_sort(walked.begin(), walked.end(), [](const DoclingBlock& a, const DoclingBlock& b) {
    if (a.block.page_number != b.block.page_number)
      return a.block.page_number < b.block.page_number;
    return a.layer < b.layer;
  });
  std::vector<Block> blocks;
  blocks.reserve(walked.size());
  // The selection is applied after the walk, so pages the server converted only to fill a hull's
  // gaps are dropped here.
  for (DoclingBlock& b : walked)
    if (selected(selection, b.block.page_number)) blocks.push_back(std::move(b.block));

  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  // Each selected page with a known size is handed on, so it appears even without blocks.
  std::vector<std::uint32_t> sized;
  for (const auto& [number, size] : sizes)
    if (selected(selection, number)) sized.push_back(number);
  add_empty_pages(pages, sized, sizes);
  // With text output, each page's markdown is replaced by its plain text.
  if (text_output)
    for (Page& page : pages) page.markdown = page.text;
  return pages;
}

}  // namespace vantorel

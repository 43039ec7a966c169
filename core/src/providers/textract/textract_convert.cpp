// From Textract's block graph to the unified results: OCR lines and words,
// layout blocks with markdown, and fields from queries or form pairs.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "builders.hpp"
#include "providers/textract/textract.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using textract::Relationship;
using textract::WireBlock;

namespace {

// A column count beyond any real table: a reply's huge ColumnIndex or
// ColumnSpan cannot make rows of gigabytes.
constexpr std::uint64_t kMaxTableColumns = 1000;

// A block without a Page, or with Page 0, counts as page 1. Pages therefore start at 1, and
// pages[page_of(b) - 1] in the OCR loop never goes below zero.
std::uint32_t page_of(const WireBlock& b) { return b.page && *b.page > 0 ? *b.page : 1; }

// Textract gives left, top, width and height; this turns them into corners before passing them to
// clamped_bbox. For example, left 0.1, top 0.2, width 0.3, height 0.4 gives x0 0.1, y0 0.2, x1
// 0.4, y1 0.6. Without a geometry or a bounding box there is no box.
std::optional<BBox> bbox_of(const WireBlock& b) {
  if (!b.geometry || !b.geometry->bounding_box) return std::nullopt;
  const auto& box = *b.geometry->bounding_box;
  return clamped_bbox(box.left, box.top, box.left + box.width, box.top + box.height);
}

// Confidence arrives on a 0–100 scale and leaves on 0–1. 87.5 gives 0.875, and a value above 100
// or below 0 is held to 1.0 or 0.0.
std::optional<double> confidence_of(const WireBlock& b) {
  if (!b.confidence) return std::nullopt;
  return std::clamp(*b.confidence / 100.0, 0.0, 1.0);
}

// The highest page of any block (0 without blocks), raised to the document's
// page count and to 1.
std::uint32_t page_count(const TextractAnalysis& analysis) {
  // Starting from DocumentMetadata.Pages keeps trailing pages that have no blocks. Pages 3 with
  // blocks up to page 5 gives 5; Pages 0 with no blocks gives 1.
  std::uint32_t n = analysis.pages;
  for (const WireBlock& b : analysis.blocks) n = std::max(n, page_of(b));
  return std::max<std::uint32_t>(n, 1);
}

// The Ids of the first relationship of that type.
const std::vector<std::string>& ids_of(const std::vector<Relationship>& relationships,
                                       std::string_view type) {
  // The empty list is a function-local static, so the returned reference stays valid whatever list
  // was passed. Only the first relationship of the type is read; a later one of the same type is
  // ignored.
  static const std::vector<std::string> kNone;
  for (const Relationship& r : relationships)
    if (r.type == type) return r.ids;
  return kNone;
}

const WireBlock* resolve(const TextractBlockIndex& index, std::string_view id) {
  return index.find(id);
}

// True for every type with the LAYOUT_ prefix, the nested layout kinds included.
bool is_layout(std::string_view type) { return type.size() >= 7 && type.starts_with("LAYOUT_"); }

bool has_entity(const WireBlock& b, std::string_view entity) {
  return std::find(b.entity_types.begin(), b.entity_types.end(), entity) != b.entity_types.end();
}

std::string model_id(std::string_view model) { return "textract/" + std::string(model); }

// Every error built in this file goes through here, so each one carries the provider id
// "textract".
Error textract_error(ErrorKind kind, std::string message) {
  Error e = make_error(kind, std::move(message), false);
  e.provider = std::string(kTextractId);
  return e;
}

// Model "forms" asked for OCR gives the unsupported_model error "textract/forms does not implement
// mode 'ocr'".
Error mode_error(std::string_view model, std::string_view mode) {
  return textract_error(ErrorKind::unsupported_model, "textract/" + std::string(model) +
                                                          " does not implement mode '" +
                                                          std::string(mode) + "'");
}

}  // namespace

// ---- Shared by the three modes ---------------------------------------------------

Json textract_raw_json(const TextractAnalysis& analysis) {
  // The blocks are written from their records; the envelope is by hand, since
  // an analysis gathers several replies and the document's page count.
  Json out = Json::object();
  // Pages is the count stored on the analysis, not one recomputed from the blocks.
  out["DocumentMetadata"] = {{"Pages", analysis.pages}};
  out["AnalyzeDocumentModelVersion"] = write_record(analysis.model_version);
  out["Blocks"] = write_record(analysis.blocks);
  out["Warnings"] = analysis.warnings;
  return out;
}

void textract_metadata(const TextractAnalysis& analysis, JsonMap& metadata,
                       std::string_view region) {
  // The region is always written. The other three keys appear only when they have content, so the
  // metadata never holds an empty list or a missing version for them.
  metadata["textract_region"] = std::string(region);
  if (analysis.model_version) metadata["textract_model_version"] = *analysis.model_version;
  if (!analysis.feature_types.empty()) metadata["textract_feature_types"] = analysis.feature_types;
  if (!analysis.warnings.empty()) metadata["textract_warnings"] = analysis.warnings;
}

// The slot count doubles from 16 until it reaches twice the block count. For 100 blocks it goes
// 16, 32, 64, 128, 256 (128 < 200), so the mask is 255.
TextractBlockIndex::TextractBlockIndex(const std::vector<WireBlock>& blocks) {
  // At most half full, so probe runs stay short.
  std::size_t size = 16;
  while (size < 2 * blocks.size()) size *= 2;
  slots_.resize(size);
  mask_ = size - 1;
  const std::hash<std::string_view> hasher;
  for (const WireBlock& b : blocks) {
    const std::size_t h = hasher(b.id);
    // Linear probing from h & mask_. The loop always ends, because at least half the slots stay
    // empty.
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      // A slot already holding the same Id is overwritten, which is how a later duplicate wins.
      // The full hash is compared first, so most string comparisons are skipped.
      if (!slot.block || (slot.hash == h && slot.block->id == b.id)) {
        slot = Slot{h, &b};
        break;
      }
    }
  }
}

// The lookup probes the same sequence as insertion. An Id never inserted reaches an empty slot,
// which the half-full table guarantees exists, and yields null.
const WireBlock* TextractBlockIndex::find(std::string_view id) const {
  const std::size_t h = std::hash<std::string_view>{}(id);
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (!slot.block) return nullptr;
    if (slot.hash == h && slot.block->id == id) return slot.block;
  }
}

// The index holds pointers into `blocks`. That vector must stay alive and unresized for as long as
// the index is used.
TextractBlockIndex textract_block_index(const std::vector<WireBlock>& blocks) {
  return TextractBlockIndex(blocks);
}

std::string textract_child_text(const std::vector<Relationship>& relationships,
                                const TextractBlockIndex& index) {
  std::string out;
  // Suppose the CHILD ids name a WORD "Total" and a SELECTION_ELEMENT whose status is SELECTED:
  // the result is "Total [x]". Any other status gives "[ ]".
  for (const std::string& id : ids_of(relationships, "CHILD")) {
    const WireBlock* b = resolve(index, id);
    if (b == nullptr) continue;
    std::string_view part;
    // Unresolved ids, LINE children and empty words are skipped. Only pieces actually appended get
    // a separating space, so no doubled spaces appear.
    if (b->block_type == "SELECTION_ELEMENT") {
      part = b->selection_status == "SELECTED" ? "[x]" : "[ ]";
    } else if (b->block_type == "WORD" && b->text && !b->text->empty()) {
      part = *b->text;
    } else {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// ---- OCR ----------------------------------------------------------------------------

Task<Result<TextResponse>> textract_ocr(DocumentRequest request, std::string model) {
  // The configuration is built before the model is checked. A bad configuration is therefore
  // reported even for an unknown model.
  auto config = textract_config(request);
  if (!config) co_return fail(std::move(config.error()));
  // "layout" asks for LAYOUT and TABLES. "detect-text" leaves the list empty, which selects plain
  // text detection. Any other model is refused before any call is made.
  std::vector<std::string> features;
  if (model == "layout") {
    features.emplace_back("LAYOUT");
    features.emplace_back("TABLES");
  } else if (model != "detect-text") {
    co_return fail(mode_error(model, "ocr"));
  }
  auto analysis = co_await textract_analyze_document(*config, request, std::move(features),
                                                     std::nullopt);
  if (!analysis) co_return fail(std::move(analysis.error()));

  // n is at least every block's page_of, so the index at the next loop stays in range. Pages
  // without blocks still appear, empty, numbered 1 to n.
  const std::uint32_t n = page_count(*analysis);
  std::vector<OcrPage> pages(n);
  for (std::uint32_t i = 0; i < n; ++i) pages[i].page_number = i + 1;
  for (const WireBlock& b : analysis->blocks) {
    OcrPage& page = pages[page_of(b) - 1];
    // Only non-empty LINE and WORD texts are kept: LINEs go into lines, WORDs into words. Every
    // other block kind is dropped.
    if (!b.text || b.text->empty()) continue;
    const bool line = b.block_type == "LINE";
    if (!line && b.block_type != "WORD") continue;
    TextSpan span{*b.text, bbox_of(b), confidence_of(b)};
    (line ? page.lines : page.words).push_back(std::move(span));
  }
  // A page's text is its lines in reply order joined by "\n". Words add nothing to it.
  for (OcrPage& page : pages) {
    for (size_t i = 0; i < page.lines.size(); ++i) {
      if (i > 0) page.text += '\n';
      page.text += page.lines[i].text;
    }
  }

  // The usage carries n, the same page count used to size the pages.
  auto response = new_text_response(std::string(kTextractId), model_id(model), std::move(pages),
                                     Usage{n, std::nullopt, std::nullopt});
  if (!response) co_return fail(std::move(response.error()));
  response->provider_job_id = analysis->job_id;
  textract_metadata(*analysis, response->metadata, config->region);
  if (request.include_raw) response->raw = textract_raw_json(*analysis);
  co_return std::move(*response);
}

// ---- Layout parsing ---------------------------------------------------------------------

std::vector<std::string> textract_layout_text(const WireBlock& block,
                                              const TextractBlockIndex& index,
                                              std::uint8_t depth) {
  std::vector<std::string> pieces;
  // Each LINE or WORD child gives its trimmed text as one piece, and blank ones are dropped. If a
  // layout's children include both lines and their words, both kinds are included.
  for (const std::string& id : ids_of(block.relationships, "CHILD")) {
    const WireBlock* child = resolve(index, id);
    if (child == nullptr) continue;
    // A nested layout child is expanded only while depth is at most 3. Called with 0, this reaches
    // depths 1 to 4, and anything deeper is dropped. A nested block's pieces are joined by " "
    // into a single piece.
    if (child->block_type == "LINE" || child->block_type == "WORD") {
      if (child->text) {
        std::string_view t = trim_space(*child->text);
        if (!t.empty()) pieces.emplace_back(t);
      }
    } else if (is_layout(child->block_type) && depth <= 3) {
      std::string nested =
          join(textract_layout_text(*child, index, static_cast<std::uint8_t>(depth + 1)), " ");
      if (!nested.empty()) pieces.push_back(std::move(nested));
    }
  }
  return pieces;
}

namespace {

// Missing cells print empty. With 3 columns and only (row, 2) holding "b", the row is "|  | b |
// |".
std::string table_row(std::uint64_t columns,
                      const std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>& grid,
                      std::uint32_t row) {
  std::string out = "| ";
  for (std::uint64_t c = 1; c <= columns; ++c) {
    if (c > 1) out += " | ";
    auto it = grid.find({row, static_cast<std::uint32_t>(c)});
    if (it != grid.end()) out += it->second;
  }
  out += " |";
  return out;
}

}  // namespace

// Example: header cells (1,1) "Item" and (1,2) "Qty", plus body cells (2,1) "Pen" and (2,2) "3",
// give "| Item | Qty |", then "| --- | --- |", then "| Pen | 3 |".
std::string textract_table_markdown(const std::vector<Relationship>& relationships,
                                    const TextractBlockIndex& index) {
  // Without CHILD ids there are no cells, and the result is "".
  const auto& children = ids_of(relationships, "CHILD");
  if (children.empty()) return "";
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> grid;
  std::uint64_t columns = 0;
  std::optional<std::uint32_t> header;
  // Children that do not resolve, are not CELL, or lack a row or column index are skipped.
  for (const std::string& id : children) {
    const WireBlock* cell = resolve(index, id);
    if (cell == nullptr || cell->block_type != "CELL" || !cell->row_index || !cell->column_index)
      continue;
    const std::uint32_t row = *cell->row_index;
    const std::uint32_t col = *cell->column_index;
    // The header row is the smallest row of any COLUMN_HEADER cell. Without such a cell, the first
    // row present is used instead.
    if (has_entity(*cell, "COLUMN_HEADER")) header = header ? std::min(*header, row) : row;
    std::string text = textract_child_text(cell->relationships, index);
    // Pipes are escaped and line breaks become spaces, so one cell's text can never split a
    // markdown row.
    text = replace_all(text, "|", "\\|");
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    // columns is the largest ColumnIndex + ColumnSpan - 1, capped at 1000. ColumnIndex 3 with
    // ColumnSpan 2 makes at least 4 columns. A spanning cell's text appears only in its first
    // column.
    const std::uint64_t span =
        cell->column_span && *cell->column_span > 0 ? *cell->column_span : 1;
    columns = std::min(std::max<std::uint64_t>(columns, std::uint64_t{col} + span - 1),
                       kMaxTableColumns);
    // A second cell at the same (row, column) replaces the first.
    grid[{row, col}] = std::string(trim_space(text));
  }
  // columns stays 0 only when every cell has ColumnIndex 0 and span 1. Such cells could never
  // print, because columns count from 1.
  if (columns == 0 || grid.empty()) return "";

  // The map orders keys by row and then column, so this yields the distinct row numbers in
  // ascending order.
  std::vector<std::uint32_t> rows;
  for (const auto& [pos, _] : grid)
    if (rows.empty() || rows.back() != pos.first) rows.push_back(pos.first);
  const std::uint32_t header_row = header.value_or(rows.front());

  std::vector<std::string> lines;
  // Rows above the header row become plain lines: their non-empty cells joined by spaces. Rows
  // whose cells are all empty are dropped.
  for (std::uint32_t row : rows) {
    if (row >= header_row) break;
    std::vector<std::string> texts;
    for (std::uint64_t c = 1; c <= columns; ++c) {
      auto it = grid.find({row, static_cast<std::uint32_t>(c)});
      if (it != grid.end() && !it->second.empty()) texts.push_back(it->second);
    }
    if (!texts.empty()) lines.push_back(join(texts, " "));
  }
  // Table titles follow those lines. If anything precedes the table, a blank line then separates
  // it from the header row.
  for (const std::string& id : ids_of(relationships, "TABLE_TITLE")) {
    const WireBlock* title = resolve(index, id);
    if (title && title->text && !is_blank(*title->text))
      lines.emplace_back(trim_space(*title->text));
  }
  if (!lines.empty()) lines.emplace_back();
  // The separator has one " --- |" per column; 2 columns give "| --- | --- |".
  lines.push_back(table_row(columns, grid, header_row));
  std::string separator = "|";
  for (std::uint64_t c = 0; c < columns; ++c) separator += " --- |";
  lines.push_back(std::move(separator));
  // Rows after the header follow in order. Each non-blank footer then comes after its own blank
  // line.
  for (std::uint32_t row : rows)
    if (row > header_row) lines.push_back(table_row(columns, grid, row));
  for (const std::string& id : ids_of(relationships, "TABLE_FOOTER")) {
    const WireBlock* footer = resolve(index, id);
    if (footer && footer->text && !is_blank(*footer->text)) {
      lines.emplace_back();
      lines.emplace_back(trim_space(*footer->text));
    }
  }
  return join(lines, "\n");
}

namespace {

// LAYOUT_KEY_VALUE reads as plain text. Layout types not listed here become other.
BlockType layout_kind(std::string_view type) {
  if (type == "LAYOUT_TEXT" || type == "LAYOUT_KEY_VALUE") return BlockType::text;
  if (type == "LAYOUT_TITLE") return BlockType::title;
  if (type == "LAYOUT_SECTION_HEADER") return BlockType::section_header;
  if (type == "LAYOUT_LIST") return BlockType::list;
  if (type == "LAYOUT_TABLE") return BlockType::table;
  if (type == "LAYOUT_FIGURE") return BlockType::figure;
  if (type == "LAYOUT_HEADER") return BlockType::header;
  if (type == "LAYOUT_FOOTER") return BlockType::footer;
  return BlockType::other;
}

// Every parsed block takes its box, confidence and page from its source block through the same
// helpers as OCR.
Block block_from(const WireBlock& source, BlockType type, std::string content,
                 std::optional<std::string> text) {
  Block out;
  out.type = type;
  out.content = std::move(content);
  out.text = std::move(text);
  out.bbox = bbox_of(source);
  out.confidence = confidence_of(source);
  out.page_number = page_of(source);
  return out;
}

// This is the share of the table's area covered by the layout box, not a symmetric measure. A
// layout box that wholly contains the table gives 1.0 however much larger it is. The area is
// floored at 1e-9, so a zero-size table gives no division by zero.
double overlap_ratio(const BBox& layout, const BBox& table) {
  double w = std::min(layout.x1, table.x1) - std::max(layout.x0, table.x0);
  double h = std::min(layout.y1, table.y1) - std::max(layout.y0, table.y0);
  double inter = std::max(w, 0.0) * std::max(h, 0.0);
  double area = std::max((table.x1 - table.x0) * (table.y1 - table.y0), 1e-9);
  return inter / area;
}

// The TABLEs of each page, in reply order.
using TablesByPage = std::unordered_map<std::uint32_t, std::vector<const WireBlock*>>;

// The TABLE a LAYOUT_TABLE stands for: a TABLE child, else the unused TABLE
// on its page that it overlaps most.
const WireBlock* pick_table(const WireBlock& layout, const TextractBlockIndex& index,
                            const TablesByPage& tables,
                            const std::unordered_set<std::string_view>& used) {
  // A TABLE child is returned without consulting `used`. Only the overlap search below skips
  // tables already claimed.
  for (const std::string& id : ids_of(layout.relationships, "CHILD")) {
    const WireBlock* b = resolve(index, id);
    if (b && b->block_type == "TABLE") return b;
  }
  // The overlap fallback needs a box on the layout block and at least one TABLE on its page.
  auto layout_box = bbox_of(layout);
  if (!layout.geometry || !layout_box) return nullptr;
  auto on_page = tables.find(page_of(layout));
  if (on_page == tables.end()) return nullptr;
  const WireBlock* best = nullptr;
  double best_ratio = 0.0;
  for (const WireBlock* t : on_page->second) {
    if (used.contains(t->id)) continue;
    auto box = bbox_of(*t);
    if (!box) continue;
    double ratio = overlap_ratio(*layout_box, *box);
    // The overlap must exceed 0.1 to count. Because the comparison is >=, an equal ratio goes to
    // the later table in reply order.
    if (ratio > 0.1 && (best == nullptr || ratio >= best_ratio)) {
      best = t;
      best_ratio = ratio;
    }
  }
  return best;
}

std::vector<Block> layout_blocks(const TextractAnalysis& analysis, const TextractBlockIndex& index,
                                 const std::vector<const WireBlock*>& tables) {
  // Layout blocks that are children of another layout block are collected first. They are then
  // emitted only inside their parent's text, never again at top level. The set keeps views of Id
  // strings owned by analysis.blocks, which outlive it.
  std::unordered_set<std::string_view> nested;
  for (const WireBlock& b : analysis.blocks) {
    if (!is_layout(b.block_type)) continue;
    for (const std::string& id : ids_of(b.relationships, "CHILD")) {
      const WireBlock* child = resolve(index, id);
      if (child && is_layout(child->block_type)) nested.insert(id);
    }
  }
  // Indexed once: looking through every TABLE of the reply for each
  // LAYOUT_TABLE grows with the square of the page count.
  TablesByPage tables_by_page;
  for (const WireBlock* t : tables) tables_by_page[page_of(*t)].push_back(t);
  // used stops two LAYOUT_TABLEs from claiming the same TABLE through the overlap search.
  std::unordered_set<std::string_view> used;
  std::vector<Block> out;
  // Each top-level layout block yields at most one Block, in reply order.
  for (const WireBlock& b : analysis.blocks) {
    if (!is_layout(b.block_type) || nested.contains(b.id)) continue;
    std::vector<std::string> pieces = textract_layout_text(b, index, 0);
    std::string text = join(pieces, "\n");
    std::string content;
    // List pieces become "- a" and "- b" lines joined by "\n". Titles become "# " and section
    // headers "## ", each with its pieces joined by spaces. Other layout kinds use the
    // newline-joined text.
    if (b.block_type == "LAYOUT_LIST") {
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) content += '\n';
        content += "- " + pieces[i];
      }
    } else if (b.block_type == "LAYOUT_TITLE") {
      content = "# " + join(pieces, " ");
    } else if (b.block_type == "LAYOUT_SECTION_HEADER") {
      content = "## " + join(pieces, " ");
    } else if (b.block_type == "LAYOUT_TABLE") {
      const WireBlock* table = pick_table(b, index, tables_by_page, used);
      std::string markdown;
      if (table) {
        used.insert(table->id);
        markdown = textract_table_markdown(table->relationships, index);
      }
      // A table that cannot be found, or whose markdown comes out empty, falls back to the layout
      // block's own text.
      content = markdown.empty() ? text : std::move(markdown);
    } else {
      content = text;
    }
    // Blocks whose content is blank are dropped, such as a figure with no lines.
    if (is_blank(content)) continue;
    // text is absent when there were no pieces. Text output then falls back to markdown_to_text;
    // this happens, for example, for a table rendered only as markdown.
    out.push_back(block_from(b, layout_kind(b.block_type), std::move(content),
                             text.empty() ? std::nullopt : std::optional(std::move(text))));
  }
  return out;
}

// Without layout blocks: the tables, then the lines that are not wholly
// table words.
std::vector<Block> fallback_blocks(const TextractAnalysis& analysis,
                                   const TextractBlockIndex& index,
                                   const std::vector<const WireBlock*>& tables) {
  // table_words collects the ids of every child of every table cell: the words and selection marks
  // that the tables already show.
  std::unordered_set<std::string_view> table_words;
  for (const WireBlock* t : tables)
    for (const std::string& cell_id : ids_of(t->relationships, "CHILD"))
      if (const WireBlock* cell = resolve(index, cell_id))
        for (const std::string& id : ids_of(cell->relationships, "CHILD")) table_words.insert(id);
  std::vector<Block> out;
  // Tables come first, in reply order. Each becomes a table block whose content is markdown and
  // which has no plain text.
  for (const WireBlock* t : tables) {
    std::string markdown = textract_table_markdown(t->relationships, index);
    if (!markdown.empty())
      out.push_back(block_from(*t, BlockType::table, std::move(markdown), std::nullopt));
  }
  for (const WireBlock& b : analysis.blocks) {
    if (b.block_type != "LINE") continue;
    // A LINE is skipped only when it has children and every one of them is a table word. A LINE
    // without children is kept if its text is not blank.
    const auto& children = ids_of(b.relationships, "CHILD");
    if (!children.empty() &&
        std::all_of(children.begin(), children.end(),
                    [&](const std::string& id) { return table_words.contains(id); }))
      continue;
    if (!b.text || is_blank(*b.text)) continue;
    // For these blocks the line's text serves as both content and text.
    out.push_back(block_from(b, BlockType::text, *b.text, *b.text));
  }
  return out;
}

}  // namespace

Task<Result<ParseResponse>> textract_parse(DocumentRequest request, std::string model) {
  // Here the model is checked before the configuration, unlike OCR and extract, so an unknown
  // model is refused first.
  if (model != "layout") co_return fail(mode_error(model, "parse"));
  auto config = textract_config(request);
  if (!config) co_return fail(std::move(config.error()));
  std::vector<std::string> features;
  features.emplace_back("LAYOUT");
  features.emplace_back("TABLES");
  auto analysis =
      co_await textract_analyze_document(*config, request, std::move(features), std::nullopt);
  if (!analysis) co_return fail(std::move(analysis.error()));

  // The index is built once and shared by every layout and table helper. It points into
  // analysis->blocks, which is not changed from here on.
  const TextractBlockIndex index = textract_block_index(analysis->blocks);
  std::vector<const WireBlock*> tables;
  bool any_layout = false;
  for (const WireBlock& b : analysis->blocks) {
    if (b.block_type == "TABLE") tables.push_back(&b);
    any_layout = any_layout || is_layout(b.block_type);
  }
  // The layout path is taken as soon as any LAYOUT_ block exists, even a single one. Otherwise
  // tables and loose lines are used.
  std::vector<Block> blocks = any_layout ? layout_blocks(*analysis, index, tables)
                                         : fallback_blocks(*analysis, index, tables);
  // For text output, the plain text gathered from lines wins. Blocks without it have their
  // markdown converted to text.
  if (request.output == OutputKind::text) {
    for (Block& b : blocks) b.content = b.text ? *b.text : markdown_to_text(b.content);
  }

  std::vector<Page> pages = pages_from_blocks(std::move(blocks), PageSizes{});
  const std::uint32_t n = page_count(*analysis);
  // present is indexed by page number and sized n + 1, so page n is a valid index. The guard keeps
  // a larger page number from writing past the end.
  std::vector<bool> present(n + 1, false);
  for (const Page& p : pages)
    if (p.page_number <= n) present[p.page_number] = true;
  // Pages that received no blocks are appended empty, after the pages built from blocks, so every
  // page from 1 to n exists.
  for (std::uint32_t i = 1; i <= n; ++i) {
    if (present[i]) continue;
    Page empty;
    empty.page_number = i;
    pages.push_back(std::move(empty));
  }

  auto response = new_parse_response(std::string(kTextractId), model_id(model), std::move(pages),
                                      Usage{n, std::nullopt, std::nullopt});
  if (!response) co_return fail(std::move(response.error()));
  response->provider_job_id = analysis->job_id;
  textract_metadata(*analysis, response->metadata, config->region);
  if (request.include_raw) response->raw = textract_raw_json(*analysis);
  co_return std::move(*response);
}

// ---- Queries and forms -------------------------------------------------------------------

std::string textract_query_alias(std::string_view name) {
  // Example: "Total €" gives "Total", then "_" for the space, then one "_" for the three-byte €.
  // That makes "Total__", which is trimmed to "Total".
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(name, i, cp);
    // A byte that decode_utf8 cannot read (length 0) counts as one byte and becomes "_".
    if (len == 0) len = 1;
    char c = name[i];
    bool keep = len == 1 && (is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_');
    out += keep ? c : '_';
    i += len;
  }
  // A name made only of "_" or of replaced characters has nothing left, and so becomes "field".
  size_t start = out.find_first_not_of('_');
  if (start == std::string::npos) return "field";
  size_t end = out.find_last_not_of('_');
  out = out.substr(start, end - start + 1);
  // The cut to 200 bytes comes after trimming.
  if (out.size() > 200) out.resize(200);
  return out;
}

namespace {

// A decimal number from the digits, signs and dots of `t`; none when the
// rest does not read as one. Overflow gives an infinity, underflow 0.
std::optional<double> loose_number(std::string_view t) {
  // Everything but digits, signs and dots is dropped. "$1,234.50" keeps "1234.50", which reads as
  // 1234.5.
  std::string kept;
  for (char c : t)
    if (is_ascii_digit(c) || c == '+' || c == '-' || c == '.') kept += c;
  std::string_view s = kept;
  // One leading '+' is removed, because from_chars does not accept it. "++5" and "+-5" are
  // refused.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  // The whole kept string must parse. "1-2" stops at the '-', so it gives none.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (end != s.data() + s.size()) return std::nullopt;
  // On out_of_range, a nonzero digit before the dot means the magnitude overflowed, giving
  // ±infinity. Otherwise the number is a tiny fraction, giving ±0.
  if (ec == std::errc::result_out_of_range) {
    std::string_view whole = s.substr(0, s.find('.'));
    bool big = whole.find_first_of("123456789") != std::string_view::npos;
    bool negative = s.starts_with('-');
    double inf = std::numeric_limits<double>::infinity();
    return big ? (negative ? -inf : inf) : (negative ? -0.0 : 0.0);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

Json textract_typed_answer(std::string_view text, const Json* schema) {
  // The type comes from the schema's string "type". A missing schema, a non-object, or a
  // non-string type all count as "string".
  const std::string t(trim_space(text));
  std::string type = "string";
  if (schema && schema->is_object()) {
    auto it = schema->find("type");
    if (it != schema->end() && it->is_string()) type = it->get<std::string>();
  }
  // Integers truncate toward zero: "12.9" gives 12 and "-3.7" gives -3. Text that does not read as
  // a number comes back as the trimmed string.
  if (type == "integer") {
    auto v = loose_number(t);
    if (!v) return t;
    double x = std::trunc(*v);
    if (std::isnan(x)) return std::int64_t{0};
    // 9223372036854775807.0 rounds to 2^63 as a double. The check therefore holds infinities and
    // every value outside int64 to its bounds before the cast.
    if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
  }
  // An infinite result is not a valid JSON number, so the text is kept instead.
  if (type == "number") {
    auto v = loose_number(t);
    if (!v || !std::isfinite(*v)) return t;
    return *v;
  }
  // The match ignores case: "Yes" gives true and "[ ]" gives false. An empty answer is false. Any
  // other word, such as "maybe", stays a string.
  if (type == "boolean") {
    if (t.empty()) return false;
    const std::string lower = ascii_lower(t);
    static constexpr std::string_view kTrue[] = {"true", "yes", "y",       "1",
                                                 "x",    "[x]", "checked", "selected"};
    static constexpr std::string_view kFalse[] = {"false", "no",  "n",         "0",
                                                  "[]",    "[ ]", "unchecked", "not_selected"};
    for (std::string_view w : kTrue)
      if (lower == w) return true;
    for (std::string_view w : kFalse)
      if (lower == w) return false;
    return t;
  }
  // String and unknown types return the trimmed text.
  return t;
}

namespace {

// Confidence and, when asked, the one citation of a value's source block.
ExtractField field_from(const WireBlock& source, bool citations,
                        std::optional<std::string> text) {
  // The single citation carries the block's page, its box and the given text; it is added only
  // when citations are asked for.
  ExtractField f;
  f.confidence = confidence_of(source);
  if (citations) f.citations.push_back(Citation{page_of(source), bbox_of(source), std::move(text)});
  return f;
}

// {2, none} gives "2-*", {3, 3} gives "3", and {1, 4} gives "1-4".
std::string page_spec(const PageRange& r) {
  if (!r.last) return std::to_string(r.first) + "-*";
  if (*r.last == r.first) return std::to_string(r.first);
  return std::to_string(r.first) + "-" + std::to_string(*r.last);
}

// Arrays, objects, and any schema with properties or items cannot be put as one question, so they
// are listed as unsupported.
bool unsupported_query_property(const Json& schema) {
  if (!schema.is_object()) return false;
  auto type = schema.find("type");
  if (type != schema.end() && (*type == "array" || *type == "object")) return true;
  return schema.contains("properties") || schema.contains("items");
}

// data is keyed by property name, fields by "/" plus that name. metadata is merged into the
// response last.
struct ExtractResult {
  Json data = Json::object();
  std::map<std::string, ExtractField> fields;
  JsonMap metadata;
};

// Absent unless the schema is an object whose member at key is a string.
std::optional<std::string> string_member(const Json& schema, const char* key) {
  if (!schema.is_object()) return std::nullopt;
  auto it = schema.find(key);
  if (it == schema.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// alias_to_name maps reply aliases back to property names. schemas points into the request's
// schema, so the plan must not outlive it; in textract_extract both live in the same coroutine
// frame.
struct QueryPlan {
  Json queries = Json::array();
  std::map<std::string, std::string> alias_to_name;
  std::map<std::string, const Json*> schemas;
  std::vector<std::string> unsupported;
};

// A schema without a top-level properties object is an input error, raised before any call.
Result<QueryPlan> plan_queries(const Json& schema, const TextractConfig& config) {
  const Json* properties = nullptr;
  if (schema.is_object()) {
    auto it = schema.find("properties");
    if (it != schema.end() && it->is_object()) properties = &*it;
  }
  if (properties == nullptr)
    return fail(textract_error(ErrorKind::input,
                               "textract/queries: schema must have a top-level 'properties' "
                               "object"));
  // The page list is built once and copied into every query. Ranges {1, 1} and {3, none} give
  // ["1", "3-*"].
  Json pages;
  if (config.pages) {
    pages = Json::array();
    for (const PageRange& r : *config.pages) pages.push_back(page_spec(r));
  }
  QueryPlan plan;
  for (const auto& [name, property] : properties->items()) {
    if (unsupported_query_property(property)) {
      plan.unsupported.push_back(name);
      continue;
    }
    // The question is the description, else the title, else the name with '_' and '-' as spaces,
    // so "invoice_number" asks "invoice number".
    auto text = string_member(property, "description");
    if (!text) text = string_member(property, "title");
    if (!text) {
      text = name;
      std::replace(text->begin(), text->end(), '_', ' ');
      std::replace(text->begin(), text->end(), '-', ' ');
    }
    // Names that sanitize alike get numbered aliases. "a b" and "a_b" both give "a_b", so the
    // second becomes "a_b_2" and a third "a_b_3".
    const std::string base = textract_query_alias(name);
    std::string alias = base;
    for (std::uint64_t n = 2; plan.alias_to_name.contains(alias); ++n)
      alias = base + "_" + std::to_string(n);
    Json query = Json::object();
    query["Text"] = std::move(*text);
    query["Alias"] = alias;
    if (config.pages) query["Pages"] = pages;
    plan.queries.push_back(std::move(query));
    plan.alias_to_name[alias] = name;
    plan.schemas[name] = &property;
  }
  // If every property was unsupported, the error lists them all.
  if (plan.queries.empty())
    return fail(textract_error(
        ErrorKind::input,
        "textract/queries: the schema has no flat (string / number / boolean) properties to "
        "query; nested properties are not supported: " +
            join(plan.unsupported, ", ")));
  // The limit is 30 with an S3 object, which uses the asynchronous job, and 15 otherwise. It is
  // checked against the full query count before any call.
  const size_t limit = config.s3_object ? 30 : 15;
  if (plan.queries.size() > limit)
    return fail(textract_error(
        ErrorKind::input, "textract/queries: " + std::to_string(plan.queries.size()) +
                              " queries requested but Textract allows at most " +
                              std::to_string(limit) +
                              " per page (15 synchronous, 30 asynchronous). Trim the schema or "
                              "split the call."));
  return plan;
}

void read_answers(const TextractAnalysis& analysis, const QueryPlan& plan, bool citations,
                  ExtractResult& out) {
  const TextractBlockIndex index = textract_block_index(analysis.blocks);
  std::set<std::string> seen;
  for (const WireBlock& b : analysis.blocks) {
    // QUERY blocks without an alias, or with an alias not in the plan, are skipped.
    if (b.block_type != "QUERY" || !b.query || !b.query->alias) continue;
    auto named = plan.alias_to_name.find(*b.query->alias);
    if (named == plan.alias_to_name.end()) continue;
    const std::string& name = named->second;
    seen.insert(name);
    const WireBlock* answer = nullptr;
    // The chosen answer is the non-blank QUERY_RESULT with the highest confidence; a missing
    // confidence counts as 0. Because the comparison is >=, ties go to the later result.
    for (const std::string& id : ids_of(b.relationships, "ANSWER")) {
      const WireBlock* r = resolve(index, id);
      if (!r || r->block_type != "QUERY_RESULT" || !r->text || is_blank(*r->text)) continue;
      if (!answer || r->confidence.value_or(0) >= answer->confidence.value_or(0)) answer = r;
    }
    // A question with no usable answer gives null and no fields entry.
    if (!answer) {
      out.data[name] = nullptr;
      continue;
    }
    // Each QUERY block with a known alias writes its name. A later block for the same alias, for
    // example on another page, replaces the earlier value.
    out.data[name] = textract_typed_answer(*answer->text, plan.schemas.at(name));
    out.fields["/" + name] = field_from(*answer, citations, *answer->text);
  }
  // Names with no QUERY block at all are set to null, so every planned property appears in data.
  for (const auto& [alias, name] : plan.alias_to_name)
    if (!seen.contains(name) && !out.data.contains(name)) out.data[name] = nullptr;
  if (!plan.unsupported.empty()) out.metadata["textract_unsupported_fields"] = plan.unsupported;
}

// key holds the normalized key text. value_block may be null, and taken marks a pair already given
// to a property.
struct FormPair {
  std::string key;
  const WireBlock* key_block = nullptr;
  const WireBlock* value_block = nullptr;
  bool taken = false;
};

void match_forms(const TextractAnalysis& analysis, const Json& schema, bool citations,
                 ExtractResult& out) {
  const TextractBlockIndex index = textract_block_index(analysis.blocks);
  std::vector<FormPair> pairs;
  for (const WireBlock& b : analysis.blocks) {
    // Only KEY entities start a pair, and keys whose child text is blank are skipped.
    if (b.block_type != "KEY_VALUE_SET" || !has_entity(b, "KEY")) continue;
    std::string key_text = textract_child_text(b.relationships, index);
    if (is_blank(key_text)) continue;
    FormPair pair{normalize_field_key(key_text), &b, nullptr, false};
    // The first VALUE id that resolves becomes the value; a pair may end up with none.
    for (const std::string& id : ids_of(b.relationships, "VALUE")) {
      if ((pair.value_block = resolve(index, id))) break;
    }
    pairs.push_back(std::move(pair));
  }

  std::vector<std::string> unmatched;
  const Json* properties = nullptr;
  if (schema.is_object()) {
    auto it = schema.find("properties");
    if (it != schema.end() && it->is_object()) properties = &*it;
  }
  if (properties) {
    for (const auto& [name, property] : properties->items()) {
      // Properties typed array or object are reported unmatched and set to null, without searching
      // the pairs.
      if (property.is_object()) {
        auto type = property.find("type");
        if (type != property.end() && (*type == "array" || *type == "object")) {
          unmatched.push_back(name);
          out.data[name] = nullptr;
          continue;
        }
      }
      // Candidates are the normalized property name and, when the title is a string, the
      // normalized title.
      std::vector<std::string> candidates{normalize_field_key(name)};
      if (auto title = string_member(property, "title"))
        candidates.push_back(normalize_field_key(*title));
      FormPair* match = nullptr;
      // First pass: exact equality against the untaken pairs in reply order; the first match wins.
      for (FormPair& p : pairs) {
        if (p.taken) continue;
        if (std::any_of(candidates.begin(), candidates.end(),
                        [&](const std::string& c) { return !c.empty() && c == p.key; })) {
          match = &p;
          break;
        }
      }
      // Second pass: containment either way, but only for candidates longer than 2 characters. For
      // example, a normalized candidate "date" meets a key "invoice date". Shorter candidates can
      // only match exactly.
      if (!match) {
        for (FormPair& p : pairs) {
          if (p.taken) continue;
          if (std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
                return c.size() > 2 && (c.find(p.key) != std::string::npos ||
                                        p.key.find(c) != std::string::npos);
              })) {
            match = &p;
            break;
          }
        }
      }
      if (!match) {
        unmatched.push_back(name);
        out.data[name] = nullptr;
        continue;
      }
      // Each pair fills at most one property. Properties earlier in the iteration get first pick.
      match->taken = true;
      std::string value_text =
          match->value_block ? textract_child_text(match->value_block->relationships, index) : "";
      const bool has_value = !is_blank(value_text);
      out.data[name] = has_value ? textract_typed_answer(value_text, &property) : Json(nullptr);
      // The citation points at the value block when there is one, else at the key block. When the
      // value is blank, both the data and the citation text are null.
      const WireBlock& source = match->value_block ? *match->value_block : *match->key_block;
      out.fields["/" + name] = field_from(
          source, citations, has_value ? std::optional(std::move(value_text)) : std::nullopt);
    }
  }
  // The count covers every KEY pair found, matched or not. With no properties object, data stays
  // empty and only this count is reported.
  if (!unmatched.empty()) out.metadata["textract_unmatched_fields"] = unmatched;
  out.metadata["textract_form_keys_found"] = static_cast<std::uint64_t>(pairs.size());
}

}  // namespace

Task<Result<ExtractResponse>> textract_extract(ExtractRequest request, std::string model) {
  // The configuration is built before the model is checked, as in OCR.
  auto config = textract_config(request.request);
  if (!config) co_return fail(std::move(config.error()));
  const bool queries = model == "queries";
  if (!queries && model != "forms") co_return fail(mode_error(model, "extract"));

  ExtractResult result;
  std::optional<QueryPlan> plan;
  // The plan is built before the analysis, so schema errors and the query limit fail without a
  // call to Textract.
  if (queries) {
    auto planned = plan_queries(request.schema, *config);
    if (!planned) co_return fail(std::move(planned.error()));
    plan = std::move(*planned);
  }
  std::vector<std::string> features;
  features.emplace_back(queries ? "QUERIES" : "FORMS");
  std::optional<Json> query_list;
  if (queries) query_list = plan->queries;
  auto analysis = co_await textract_analyze_document(*config, request.request,
                                                     std::move(features), std::move(query_list));
  if (!analysis) co_return fail(std::move(analysis.error()));
  if (queries) {
    read_answers(*analysis, *plan, request.citations, result);
  } else {
    match_forms(*analysis, request.schema, request.citations, result);
  }

  // This is the same page count as page_count computes: the highest block page, raised to Pages
  // and to 1.
  std::uint32_t pages = analysis->pages;
  for (const WireBlock& b : analysis->blocks) pages = std::max(pages, page_of(b));
  auto response =
      new_extract_response(std::string(kTextractId), model_id(model), std::move(result.data),
                           Usage{std::max<std::uint32_t>(pages, 1), std::nullopt, std::nullopt});
  if (!response) co_return fail(std::move(response.error()));
  response->fields = std::move(result.fields);
  response->provider_job_id = analysis->job_id;
  textract_metadata(*analysis, response->metadata, config->region);
  // Mode-specific metadata is applied after the shared keys, so it replaces any key of the same
  // name.
  for (auto& [key, value] : result.metadata) response->metadata[key] = std::move(value);
  // Instructions are not sent to Textract; this flag records that they were given and ignored.
  if (request.instructions) response->metadata["textract_instructions_ignored"] = true;
  if (request.request.include_raw) response->raw = textract_raw_json(*analysis);
  co_return std::move(*response);
}

}  // namespace vantorel

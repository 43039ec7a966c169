/*
 * Builds the unified parse, OCR and extraction results, and converts service boxes and tables into
 * the shared forms. Each response builder first draws a fresh id, sorts pages by number (stable),
 * joins the page texts with `join_trimmed`, and stamps the creation time. Callers set any further
 * fields afterwards. `pages_from_blocks`, `text_response_from_parse` and `keep_selected_pages`
 * build their pages or selection and then hand them to those builders. `fill_table_grid` sizes a
 * table from its reported counts and its cells within `table_grid_cap`, dropping outlying rows or
 * columns until it fits. It then copies each cell's text into the positions the cell spans, for as
 * long as one `CopyBudget` allows.
 */
#include "builders.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <set>
#include <string_view>

#include "local.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

namespace {

// The one joining rule, over any list: `piece` gives each item's text.
template <class Range, class Piece>
std::string join_trimmed(const Range& items, Piece piece) {
  // Reserves each untrimmed length plus two bytes for a separator. Trimming only shortens an item
  // and the first item takes no separator, so this is an upper bound and the appends below never
  // reallocate.
  size_t total = 0;
  for (const auto& item : items) total += std::string_view(piece(item)).size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& item : items) {
    std::string_view t = trim_space(std::string_view(piece(item)));
    // Blank or all-space items add neither text nor a separator: the items "a", " ", "b" join to
    // "a\n\nb".
    if (t.empty()) continue;
    if (!out.empty()) out.append("\n\n");
    out.append(t);
  }
  return out;
}

// A block's plain text: its own even when empty, else derived from content.
std::string block_text(const Block& block) {
  // An empty text that is present is kept as it is; only a block with no text has its text derived
  // from its markdown content.
  return block.text ? *block.text : markdown_to_text(block.content);
}

}  // namespace

std::string join_page_texts(const std::vector<std::string>& texts) {
  return join_trimmed(texts, [](const std::string& s) -> const std::string& { return s; });
}

Result<ParseResponse> new_parse_response(std::string provider, std::string model,
                                         std::vector<Page> pages, Usage usage) {
  // The id comes first, so if it cannot be drawn nothing else is built and its error is passed on.
  auto id = new_uuid_v4();
  if (!id) return fail(std::move(id.error()));
  std::stable_sort(pages.begin(), pages.end(),
                   [](const Page& a, const Page& b) { return a.page_number < b.page_number; });
  ParseResponse r;
  r.id = std::move(*id);
  r.provider = std::move(provider);
  r.model = std::move(model);
  // Both texts are joined before `pages` is moved into the response.
  r.markdown = join_trimmed(pages, [](const Page& p) -> const std::string& { return p.markdown; });
  r.text = join_trimmed(pages, [](const Page& p) -> const std::string& { return p.text; });
  r.pages = std::move(pages);
  r.usage = std::move(usage);
  r.created_at = now_rfc3339();
  return r;
}

Result<TextResponse> new_text_response(std::string provider, std::string model,
                                       std::vector<OcrPage> pages, Usage usage) {
  auto id = new_uuid_v4();
  if (!id) return fail(std::move(id.error()));
  std::stable_sort(pages.begin(), pages.end(), [](const OcrPage& a, const OcrPage& b) {
    return a.page_number < b.page_number;
  });
  TextResponse r;
  r.id = std::move(*id);
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.text = join_trimmed(pages, [](const OcrPage& p) -> const std::string& { return p.text; });
  r.pages = std::move(pages);
  r.usage = std::move(usage);
  r.created_at = now_rfc3339();
  return r;
}

Result<ExtractResponse> new_extract_response(std::string provider, std::string model, Json data,
                                             Usage usage) {
  auto id = new_uuid_v4();
  if (!id) return fail(std::move(id.error()));
  ExtractResponse r;
  r.id = std::move(*id);
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.data = std::move(data);
  r.usage = std::move(usage);
  r.created_at = now_rfc3339();
  return r;
}

std::vector<Page> pages_from_blocks(std::vector<Block> blocks, const PageSizes& page_sizes) {
  // The map keeps page numbers ascending. Appending keeps each page's blocks in their input order.
  std::map<std::uint32_t, std::vector<Block>> by_page;
  for (Block& b : blocks) by_page[b.page_number].push_back(std::move(b));

  std::vector<Page> pages;
  pages.reserve(by_page.size());
  std::vector<std::string> texts;
  for (auto& [number, page_blocks] : by_page) {
    Page page;
    page.page_number = number;
    page.markdown =
        join_trimmed(page_blocks, [](const Block& b) -> const std::string& { return b.content; });
    // The buffer is reused from page to page, so it is cleared before each page.
    texts.clear();
    for (const Block& b : page_blocks) texts.push_back(block_text(b));
    page.text = join_page_texts(texts);
    // A page with no entry in `page_sizes` keeps its default width and height.
    if (auto size = page_sizes.find(number); size != page_sizes.end()) {
      page.width = size->second.first;
      page.height = size->second.second;
    }
    // The blocks are moved only after the markdown and text were built from them.
    page.blocks = std::move(page_blocks);
    pages.push_back(std::move(page));
  }
  return pages;
}

Result<TextResponse> text_response_from_parse(const ParseResponse& parse) {
  std::vector<OcrPage> pages;
  pages.reserve(parse.pages.size());
  for (const Page& page : parse.pages) {
    OcrPage ocr;
    ocr.page_number = page.page_number;
    ocr.width = page.width;
    ocr.height = page.height;
    ocr.text = page.text;
    for (const Block& block : page.blocks) {
      // `derived` owns the converted text for this block, so the view `text` stays valid through
      // the line loop below.
      std::string derived;
      std::string_view text;
      if (block.text) {
        text = *block.text;
      } else {
        derived = markdown_to_text(block.content);
        text = derived;
      }
      for (std::string_view line : split_lines(text)) {
        std::string_view trimmed = trim_space(line);
        if (trimmed.empty()) continue;
        // Each nonblank, trimmed line carries its whole block's box and confidence.
        ocr.lines.push_back(TextSpan{std::string(trimmed), block.bbox, block.confidence});
      }
    }
    // Words are split out after all of the page's lines are collected. Each word has no box and
    // takes its line's confidence.
    for (const TextSpan& line : ocr.lines)
      for (std::string_view word : split_space(line.text))
        ocr.words.push_back(TextSpan{std::string(word), std::nullopt, line.confidence});
    pages.push_back(std::move(ocr));
  }

  auto result = new_text_response(parse.provider, parse.model, std::move(pages), parse.usage);
  if (!result) return result;
  result->provider_job_id = parse.provider_job_id;
  result->metadata = parse.metadata;
  // Set after the metadata is copied, so it overwrites any same key taken from the parse.
  result->metadata["vantorel_derived_from"] = "parse";
  result->raw = parse.raw;
  return result;
}

void add_empty_pages(std::vector<Page>& pages, const std::vector<std::uint32_t>& page_numbers,
                     const PageSizes& page_sizes) {
  // Seeded with the existing numbers, so `insert(...).second` is false both for pages already
  // present and for numbers repeated in `page_numbers`. Each missing number therefore gets one
  // page.
  std::set<std::uint32_t> present;
  for (const Page& p : pages) present.insert(p.page_number);
  for (std::uint32_t number : page_numbers) {
    if (!present.insert(number).second) continue;
    Page empty;
    empty.page_number = number;
    if (auto it = page_sizes.find(number); it != page_sizes.end()) {
      empty.width = it->second.first;
      empty.height = it->second.second;
    }
    pages.push_back(std::move(empty));
  }
  // The new pages were appended at the end; the stable sort moves them into place and keeps equal
  // numbers in their existing order.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const Page& a, const Page& b) { return a.page_number < b.page_number; });
}

BBox clamped_bbox(double x0, double y0, double x1, double y1) {
  // Both comparisons are false for NaN, so NaN becomes 0.0. For example, 1.3 becomes 1.0 and -0.2
  // becomes 0.0.
  auto unit = [](double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; };
  x0 = unit(x0), y0 = unit(y0), x1 = unit(x1), y1 = unit(y1);
  // Swapping happens after clamping: x0 = 0.8 and x1 = 0.2 give 0.2 to 0.8.
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  return BBox{x0, y0, x1, y1};
}

std::optional<BBox> bbox_around_points(const std::vector<std::pair<double, double>>& points,
                                       double page_width, double page_height) {
  // Written as `!(w > 0)` so that a NaN page size is also rejected.
  if (points.empty() || !(page_width > 0) || !(page_height > 0)) return std::nullopt;
  // Starts from the first point, so min and max need no sentinel value.
  double x0 = points[0].first, x1 = x0, y0 = points[0].second, y1 = y0;
  for (const auto& [x, y] : points) {
    x0 = std::min(x0, x), x1 = std::max(x1, x);
    y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return clamped_bbox(x0 / page_width, y0 / page_height, x1 / page_width, y1 / page_height);
}

std::uint64_t table_grid_cap(std::uint64_t cells) {
  // most_cells = 1'000'000 / 256 = 3906. From 3906 cells up the cap is 1'000'000. Below that it is
  // (cells + 1) * 256: 0 cells give 256, and 10 cells give 2816.
  const std::uint64_t most_cells = kMaxTableGridCells / kTablePositionsPerCell;
  return cells >= most_cells ? kMaxTableGridCells : (cells + 1) * kTablePositionsPerCell;
}

bool fits_table_grid(std::uint64_t rows, std::uint64_t columns, std::uint64_t cap) {
  // `rows <= cap / columns` is equivalent to rows × columns <= cap under integer division, without
  // multiplying. A zero side counts as 1. With cap 256, 16 × 16 fits and 17 × 16 does not.
  return rows <= cap && columns <= cap &&
         std::max<std::uint64_t>(rows, 1) <= cap / std::max<std::uint64_t>(columns, 1);
}

bool CopyBudget::take(std::uint64_t bytes, std::uint64_t times) {
  // Zero bytes or zero copies cost nothing; this also keeps `bytes` from being a zero divisor
  // below.
  if (bytes == 0 || times == 0) return true;
  // Tests `bytes * times > left_` without overflow; a refusal leaves `left_` unchanged.
  if (times > left_ / bytes) return false;
  left_ -= bytes * times;
  return true;
}

namespace {

CopyBudget multiple_plus(std::uint64_t bytes, std::uint64_t factor, std::uint64_t plus) {
  // Saturates to UINT64_MAX when `bytes * factor + plus` would overflow.
  return CopyBudget(bytes > (UINT64_MAX - plus) / factor ? UINT64_MAX : bytes * factor + plus);
}

}  // namespace

CopyBudget span_copy_budget(std::uint64_t cell_text_bytes) {
  return multiple_plus(cell_text_bytes, 16, 4096);
}

CopyBudget text_slice_budget(std::uint64_t text_bytes) {
  return multiple_plus(text_bytes, 32, 1 << 20);
}

CopyBudget table_budget(std::uint64_t reply_bytes) {
  return multiple_plus(reply_bytes, 32, 1 << 20);
}

namespace {

// One row or column of the cells: the cells at that index and how many of
// them are still kept.
struct GridLine {
  // Indexes into the `cells` vector. `kept` falls as crossing lines are dropped, and the line is
  // erased when it reaches zero.
  std::vector<size_t> cells;
  size_t kept = 0;
};
using GridLines = std::map<std::uint64_t, GridLine>;

// One past the highest index, or `base` if that is larger. An index of UINT64_MAX stays UINT64_MAX
// instead of wrapping to 0. An empty map gives `base`.
std::uint64_t extent(const GridLines& lines, std::uint64_t base) {
  if (lines.empty()) return base;
  std::uint64_t last = lines.rbegin()->first;
  return std::max(base, last == UINT64_MAX ? last : last + 1);
}

// Drops the cells of the last line of `lines` from `kept` and from the
// crossing lines.
void drop_last_line(GridLines& lines, GridLines& crossing, std::vector<bool>& kept,
                    const std::vector<TableGridCell>& cells, bool lines_are_rows) {
  // Precondition: `lines` is not empty. A cell already dropped through a crossing line is skipped,
  // so no count is decremented twice.
  auto last = std::prev(lines.end());
  for (size_t id : last->second.cells) {
    if (!kept[id]) continue;
    kept[id] = false;
    auto other = crossing.find(lines_are_rows ? cells[id].column : cells[id].row);
    // The crossing line still exists, because its count includes this kept cell. Erasing it at
    // zero lets its extent shrink too.
    if (--other->second.kept == 0) crossing.erase(other);
  }
  lines.erase(last);
}

}  // namespace

std::vector<std::vector<std::string>> fill_table_grid(std::uint64_t rows, std::uint64_t columns,
                                                      const std::vector<TableGridCell>& cells,
                                                      bool repeat_spans) {
  // Counts past the cap say nothing about the table: size it from its cells.
  const std::uint64_t cap = table_grid_cap(cells.size());
  auto fits_grid_cap = [cap](std::uint64_t r, std::uint64_t c) { return fits_table_grid(r, c, cap); };
  // Counts that do not fit are both discarded, so the grid is sized only from the cells.
  if (!fits_grid_cap(rows, columns)) rows = columns = 0;
  std::vector<bool> kept(cells.size(), true);
  std::uint64_t need_rows = rows, need_columns = columns;
  for (const TableGridCell& cell : cells) {
    // Saturating +1: an index of UINT64_MAX stays there, so the cap check below fails.
    need_rows = std::max(need_rows, cell.row == UINT64_MAX ? cell.row : cell.row + 1);
    need_columns = std::max(need_columns, cell.column == UINT64_MAX ? cell.column : cell.column + 1);
  }
  if (!fits_grid_cap(need_rows, need_columns)) {
    // Some cells lie too far out. Drop the last row or column past the
    // counts, whichever holds fewer cells, until the rest fits: a stray
    // index costs only its own cells, never the table.
    GridLines by_row, by_column;
    for (size_t i = 0; i < cells.size(); ++i) {
      GridLine& r = by_row[cells[i].row];
      r.cells.push_back(i), ++r.kept;
      GridLine& c = by_column[cells[i].column];
      c.cells.push_back(i), ++c.kept;
    }
    for (;;) {
      // Recomputed on every pass, because each drop shrinks one map and may empty lines in the
      // other.
      need_rows = extent(by_row, rows);
      need_columns = extent(by_column, columns);
      if (fits_grid_cap(need_rows, need_columns)) break;
      // Within the counts both extents fit, so one line lies past them.
      const bool row_past = !by_row.empty() && by_row.rbegin()->first >= rows;
      const bool column_past = !by_column.empty() && by_column.rbegin()->first >= columns;
      if (!row_past && !column_past) return {};  // not reached: the counts fit
      bool drop_row = row_past;
      if (row_past && column_past) {
        const GridLine& r = by_row.rbegin()->second;
        const GridLine& c = by_column.rbegin()->second;
        // The line with fewer kept cells goes; on a tie the higher index goes, and rows go on
        // equal indexes. For example, a last row 900 holding 1 cell is dropped before a last
        // column 3 holding 5 cells.
        drop_row = r.kept != c.kept ? r.kept < c.kept
                                    : by_row.rbegin()->first >= by_column.rbegin()->first;
      }
      if (drop_row)
        drop_last_line(by_row, by_column, kept, cells, true);
      else
        drop_last_line(by_column, by_row, kept, cells, false);
    }
  }

  std::vector<std::vector<std::string>> grid;
  // Zero on either side, for example no counts and no cells, yields an empty grid.
  if (need_rows == 0 || need_columns == 0) return grid;
  grid.assign(need_rows, std::vector<std::string>(need_columns));
  // A span of 0 counts as 1, and the end is cut at `limit` without overflow: start 3, span 4,
  // limit 5 gives 5.
  auto end_of = [](std::uint64_t start, std::uint64_t span, std::uint64_t limit) {
    std::uint64_t n = span == 0 ? 1 : span;
    return n > limit - start ? limit : start + n;  // start < limit here
  };
  std::uint64_t text_bytes = 0;
  for (const TableGridCell& cell : cells) text_bytes += cell.text.size();
  // One budget for the whole table, spent in cell order, so later cells lose their spans first.
  CopyBudget copies = span_copy_budget(text_bytes);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!kept[i]) continue;
    const TableGridCell& cell = cells[i];
    std::uint64_t row_end = repeat_spans ? end_of(cell.row, cell.row_span, need_rows) : cell.row + 1;
    std::uint64_t col_end =
        repeat_spans ? end_of(cell.column, cell.column_span, need_columns) : cell.column + 1;
    // Both ends are at most the grid's sides, so the product fits.
    if (!copies.take(cell.text.size(), (row_end - cell.row) * (col_end - cell.column) - 1))
      row_end = cell.row + 1, col_end = cell.column + 1;
    for (std::uint64_t r = cell.row; r < row_end; ++r)
      for (std::uint64_t c = cell.column; c < col_end; ++c) grid[r][c] = cell.text;
  }
  return grid;
}

Result<ParseResponse> keep_selected_pages(ParseResponse response,
                                          const PageSelection& selection) {
  std::vector<Page> kept;
  for (Page& page : response.pages)
    if (page_selected(selection, page.page_number)) kept.push_back(std::move(page));
  auto rebuilt = new_parse_response(std::move(response.provider), std::move(response.model),
                                    std::move(kept), response.usage);
  // On failure the error is returned and the remaining fields are not moved.
  if (!rebuilt) return rebuilt;
  // The new id, creation time and joined texts come from the rebuild; the job id, metadata and raw
  // are moved over unchanged.
  rebuilt->provider_job_id = std::move(response.provider_job_id);
  rebuilt->metadata = std::move(response.metadata);
  rebuilt->raw = std::move(response.raw);
  return rebuilt;
}

}  // namespace vantorel

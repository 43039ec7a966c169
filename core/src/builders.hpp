// Builders of the unified results: a fresh id and creation time, pages in
// page order, document texts joined from the pages by one rule. The entry
// points stamp model, latency, cost, metadata and raw afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "options.hpp"
#include "records.hpp"

namespace vantorel {

// Page sizes (width, height) by page number, in the service's own unit.
using PageSizes = std::map<std::uint32_t, std::pair<double, double>>;

// Trims each text, drops the empty ones, joins the rest with one blank line.
std::string join_page_texts(const std::vector<std::string>& texts);

// The id builders fail only when the operating system gives no random bytes.
Result<ParseResponse> new_parse_response(std::string provider, std::string model,
                                         std::vector<Page> pages, Usage usage);
Result<TextResponse> new_text_response(std::string provider, std::string model,
                                       std::vector<OcrPage> pages, Usage usage);
Result<ExtractResponse> new_extract_response(std::string provider, std::string model, Json data,
                                             Usage usage);

// Groups blocks into pages by page number (ascending; blocks keep their
// order). A block's text is its own when it has one, else derived from its
// content.
std::vector<Page> pages_from_blocks(std::vector<Block> blocks, const PageSizes& page_sizes);

// Adds an empty page (its size from `page_sizes` when known) for every number
// in `page_numbers` that has no page yet, then orders the pages by number
// (stable), so every page a service processed stands in the result.
void add_empty_pages(std::vector<Page>& pages, const std::vector<std::uint32_t>& page_numbers,
                     const PageSizes& page_sizes);

// ---- Boxes and tables from service coordinates ------------------------------

// A box from fractions of the page, each clamped to [0, 1] (NaN gives 0);
// x0 <= x1 and y0 <= y1 are restored by swapping.
BBox clamped_bbox(double x0, double y0, double x1, double y1);

// The box around `points` (x, y pairs in the page's unit) divided by the
// page's width and height and clamped; none for no points or a page size that
// is not positive.
std::optional<BBox> bbox_around_points(const std::vector<std::pair<double, double>>& points,
                                       double page_width = 1.0, double page_height = 1.0);

// One cell of a service's table: a 0-based position and its spans.
struct TableGridCell {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::uint64_t row_span = 1;
  std::uint64_t column_span = 1;
  std::string text;
};

// Most positions (rows × columns) a table grid may hold.
inline constexpr std::uint64_t kMaxTableGridCells = 1'000'000;

// A table may also hold at most this many positions per cell it has (plus
// one), so counts or indexes with nothing in them cannot make a few bytes of
// a reply render megabytes of empty rows.
inline constexpr std::uint64_t kTablePositionsPerCell = 256;

// Most positions a table of `cells` cells may hold: the lower of the two caps.
std::uint64_t table_grid_cap(std::uint64_t cells);

// Whether a grid of `rows` × `columns` fits `cap` positions. No overflow.
bool fits_table_grid(std::uint64_t rows, std::uint64_t columns, std::uint64_t cap);

// A bound on what is copied out of text a conversion already holds, so that
// many small references to one long text cost in proportion to the reply,
// not to references × text.
class CopyBudget {
 public:
  explicit CopyBudget(std::uint64_t bytes) : left_(bytes) {}
  // Whether `bytes` may be copied `times` times; takes them from what is
  // left if so. Arithmetic saturates.
  bool take(std::uint64_t bytes, std::uint64_t times = 1);

 private:
  std::uint64_t left_;
};

// What a table's spanning cells may copy of their text into the positions
// they span beyond their first: sixteen times the text of all its cells,
// plus 4 KiB.
CopyBudget span_copy_budget(std::uint64_t cell_text_bytes);

// Positions any table may hold, whatever its cells, while its conversion's
// table_budget pays for them: a small table without cells (an empty 20 × 20
// grid) renders whole. Past it the per-cell cap (table_grid_cap) applies.
inline constexpr std::uint64_t kTableGridFloor = 4096;

// What one position of such a table costs the budget: about what an empty
// one renders to in markdown and text.
inline constexpr std::uint64_t kTablePositionBytes = 4;

// What the tables of one conversion may render beyond what their cells
// hold (positions under kTableGridFloor, copies of a spanning cell's text
// into the positions it covers): 32 times the whole reply, plus 1 MiB.
// Real tables stay far below it.
CopyBudget table_budget(std::uint64_t reply_bytes);

// What a conversion may copy out of a reply's shared text through offsets
// into it (text anchors, spans): 32 times the text, plus 1 MiB. Real replies
// refer to each part of it a few times (page, block, line, word).
CopyBudget text_slice_budget(std::uint64_t text_bytes);

// The grid of cell texts of a table whose service reports `rows` × `columns`:
// each cell in every position it spans (or only its first when `repeat_spans`
// is false, or when span_copy_budget runs out), spans cut at the grid's edges.
// The grid holds the counts when they fit table_grid_cap() (else they are
// ignored) and grows to hold the cells. While it would pass the cap, the last
// row or column beyond the counts, whichever holds fewer cells, is dropped, so
// a stray index or a hostile count never empties the table and the grid stays
// sized to the cells present.
// Empty when no rows or no columns remain. Arithmetic saturates.
std::vector<std::vector<std::string>> fill_table_grid(std::uint64_t rows, std::uint64_t columns,
                                                      const std::vector<TableGridCell>& cells,
                                                      bool repeat_spans = true);

// An OCR result from a finished parse result: page texts as they are, lines
// and words derived from the blocks. Fails only as the id builders do.
Result<TextResponse> text_response_from_parse(const ParseResponse& parse);

// The response rebuilt (new id and creation time, texts joined again) from
// the pages the selection names, their numbers kept; usage, job id, metadata
// and raw carry over unchanged. For services that always convert every page.
Result<ParseResponse> keep_selected_pages(ParseResponse response, const PageSelection& selection);

}  // namespace vantorel

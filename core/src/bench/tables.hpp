// Tables of a text for the table metrics: HTML tables (from a "<table" tag)
// and markdown pipe tables, each turned into a grid of cell texts. Any markup
// is tolerated; malformed tables give whatever the reader makes of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/normalize.hpp"
#include "error.hpp"

namespace vantorel {

// Rows in table order, each a list of cell texts in column order. Grids read
// from HTML are rectangular; grids read from markdown keep each row's width.
using TableGrid = std::vector<std::vector<std::string>>;

struct HtmlCell {
  std::string text;           // entities decoded
  std::uint32_t colspan = 1;  // 1 to 64
  std::uint32_t rowspan = 1;  // 1 to 64
};

// Spans let a few bytes of HTML cover thousands of cells, so the tables of
// one text are held to these totals: cells (after padding rows to the grid
// width) and bytes of cell text (every spanned copy counted).
inline constexpr size_t kMaxTableCells = 1'000'000;
inline constexpr size_t kMaxTableTextBytes = size_t{32} << 20;

struct TableBudget {
  size_t cells = kMaxTableCells;
  size_t text_bytes = kMaxTableTextBytes;
  bool exceeded = false;

  // Takes the amounts; false (and `exceeded` set) when they do not fit.
  bool take(size_t cell_count, size_t bytes);
};

// The tables of `text` in text order, every cell normalised with `options`.
// Fails (input) only when the tables exceed the totals above.
Result<std::vector<TableGrid>> table_grids(std::string_view text, NormalizeOptions options);

// The tables of `text` in text order, cells as written (HTML entities
// decoded, white space collapsed in HTML cells).
Result<std::vector<TableGrid>> find_tables(std::string_view text);

// Markdown pipe tables of a piece of text, in order.
std::vector<TableGrid> find_markdown_tables(std::string_view text, TableBudget& budget);

// Cells of one table line: "| a | b |" gives "a" and "b"; "\|" is a literal
// pipe.
std::vector<std::string> markdown_row_cells(std::string_view line);

struct HtmlTable {
  TableGrid grid;
  size_t used = 0;  // bytes consumed, counted from the "<table"
};

// Reads the table whose "<table" tag starts `text`.
HtmlTable parse_html_table(std::string_view text, TableBudget& budget);

// The span named `name` ("colspan" or "rowspan") in a tag's attribute text;
// 1 unless it is a number from 1 to 64.
std::uint32_t span_attribute(std::string_view attributes, std::string_view name);

// Lays the parsed rows out on a grid, spanning cells filling every position
// they cover; rows are padded to the widest and all-empty rows dropped.
TableGrid build_grid(const std::vector<std::vector<HtmlCell>>& rows, TableBudget& budget);

}  // namespace vantorel

// The quick paths of table extraction (rows without row spans laid out
// directly, cell texts joined in place, case-folded tag searches) against
// the plain forms of the same steps, on random tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/tables.hpp"
#include "strings.hpp"

namespace vantorel {
namespace {

// The grid of every slot filled by the cell covering it, written out
// plainly: slots marked as filled, texts joined from split_space.
TableGrid plain_build_grid(const std::vector<std::vector<HtmlCell>>& rows, TableBudget& budget) {
  struct Slot {
    bool filled = false;
    std::string text;
  };
  std::vector<std::vector<Slot>> grid;
  size_t allocated = 0, bytes = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (grid.size() <= r) grid.resize(r + 1);
    size_t cursor = 0;
    for (const HtmlCell& cell : rows[r]) {
      while (cursor < grid[r].size() && grid[r][cursor].filled) ++cursor;
      std::vector<std::string_view> words = split_space(cell.text);
      std::string text;
      for (std::string_view w : words) text += (text.empty() ? "" : " ") + std::string(w);
      // Spans are clamped to 1..64, so a colspan of 0 counts as 1 and a rowspan of 100 counts as
      // 64.
      const size_t rowspan = std::clamp<size_t>(cell.rowspan, 1, 64);
      const size_t colspan = std::clamp<size_t>(cell.colspan, 1, 64);
      // The number of new slots this cell needs over all the rows it covers. For example, cursor
      // 2, colspan 3 and a row holding 3 slots need 2 more slots in that row.
      size_t grow = 0;
      for (size_t i = 0; i < rowspan; ++i) {
        size_t have = r + i < grid.size() ? grid[r + i].size() : 0;
        if (have < cursor + colspan) grow += cursor + colspan - have;
      }
      // The check comes before anything is written or taken from the budget, so a refused table
      // only sets exceeded and returns an empty grid.
      if (allocated + grow > budget.cells || bytes + rowspan * colspan * text.size() > budget.text_bytes) {
        budget.exceeded = true;
        return {};
      }
      for (size_t i = 0; i < rowspan; ++i) {
        if (grid.size() <= r + i) grid.resize(r + i + 1);
        std::vector<Slot>& row = grid[r + i];
        if (row.size() < cursor + colspan) {
          allocated += cursor + colspan - row.size();
          row.resize(cursor + colspan);
        }
        // Every covered slot gets a copy of the same joined text.
        for (size_t j = 0; j < colspan; ++j) row[cursor + j] = Slot{true, text};
        // Text bytes are counted once per covered slot, so a 2 by 3 cell with 4 bytes of text adds
        // 24.
        bytes += colspan * text.size();
      }
      cursor += colspan;
    }
  }
  size_t width = 0;
  for (const auto& row : grid) width = std::max(width, row.size());
  auto has_text = [](const std::vector<Slot>& row) {
    return std::any_of(row.begin(), row.end(), [](const Slot& s) { return !s.text.empty(); });
  };
  // Only rows holding some non-empty text are kept; rows made only of empty slots are dropped from
  // the output.
  size_t kept = static_cast<size_t>(std::count_if(grid.begin(), grid.end(), has_text));
  // Comparing width with cells / kept tests kept * width against the budget without multiplying.
  // With 10 cells, 3 kept rows and width 4, 10 / 3 is 3, which is below 4, so the table is
  // refused.
  if (kept != 0 && width > budget.cells / kept) {
    budget.exceeded = true;
    return {};
  }
  if (!budget.take(kept * width, bytes)) return {};
  TableGrid out;
  for (auto& row : grid) {
    if (!has_text(row)) continue;
    std::vector<std::string> cells;
    for (Slot& s : row) cells.push_back(s.text);
    // Shorter rows are padded with empty strings up to the widest row.
    cells.resize(width);
    out.push_back(cells);
  }
  return out;
}

// find_tables with the searches run on a lower-cased copy.
Result<std::vector<TableGrid>> plain_find_tables(std::string_view text) {
  // One budget is spent across every table in the text, HTML and markdown alike.
  TableBudget budget;
  // Positions found in the lowered copy are used to index text, so the search relies on both
  // having the same byte offsets.
  const std::string lower = ascii_lower(text);
  const size_t n = text.size();
  std::vector<TableGrid> out;
  auto add_markdown = [&](std::string_view piece) {
    for (TableGrid& g : find_markdown_tables(piece, budget)) out.push_back(std::move(g));
  };
  // pending is where the text not yet given to the markdown search begins; search is where the
  // next tag search starts.
  size_t search = 0, pending = 0;
  while (true) {
    const size_t at = lower.find("<table", search);
    if (at == std::string::npos) {
      add_markdown(text.substr(pending));
      break;
    }
    const size_t after = at + 6;
    // The tag name must end here. "<tables>" is skipped, while "<table>", "<table\n" and "<table"
    // at the very end of the text are taken.
    if (after < n) {
      const char c = text[after];
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ' && c != '/' && c != '>') {
        search = after;
        continue;
      }
    }
    // The text before the table is searched for markdown first, so tables come out in text order.
    add_markdown(text.substr(pending, at - pending));
    HtmlTable table = parse_html_table(text.substr(at), budget);
    if (budget.exceeded) break;
    if (!table.grid.empty()) out.push_back(std::move(table.grid));
    // Moving on by at least one byte keeps a parse that used nothing from finding the same tag
    // forever.
    size_t next = at + std::max<size_t>(table.used, 1);
    while (next < n && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    pending = search = next;
  }
  if (budget.exceeded) return fail(input_error("too large"));
  return out;
}

std::string random_cell_text(std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "bc", "Word", " ", "  ", "\t", "\n", "\u00A0", "\u3000",
                                        "\u2003x", "\xE2\x80", "\xFF", "\u00E9", "|", "&amp;"};
  std::string s;
  for (int k = static_cast<int>(rng() % 6); k > 0; --k) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

TEST(BuildGrid, MatchesThePlainLayoutOnRandomRows) {
  std::mt19937 rng(11);
  for (int n = 0; n < 4000; ++n) {
    // Even cases use row spans; odd cases keep every rowspan at 1.
    const bool row_spans = n % 2 == 0;
    std::vector<std::vector<HtmlCell>> rows(rng() % 6);
    for (auto& row : rows) {
      row.resize(rng() % 5);
      for (HtmlCell& cell : row) {
        cell.text = random_cell_text(rng);
        // Colspans of 0 to 3 appear, 0 among them.
        cell.colspan = rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 4) : 1;
        cell.rowspan = row_spans && rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 4) : 1;
      }
    }
    // Tight budgets now and then, so that refusals are compared too.
    TableBudget a, b;
    // Both budgets get the same limits, since each layout spends its own.
    if (n % 5 == 0) a.cells = b.cells = rng() % 12;
    if (n % 7 == 0) a.text_bytes = b.text_bytes = rng() % 20;
    const TableGrid got = build_grid(rows, a);
    const TableGrid want = plain_build_grid(rows, b);
    ASSERT_EQ(got, want) << "case " << n;
    ASSERT_EQ(a.exceeded, b.exceeded) << "case " << n;
    ASSERT_EQ(a.cells, b.cells) << "case " << n;
    ASSERT_EQ(a.text_bytes, b.text_bytes) << "case " << n;
  }
}

TEST(FindTables, MatchesThePlainSearchOnRandomTexts) {
  static const char* const kPieces[] = {
      "<table>", "<TABLE border=1>", "<TaBle\n>", "<tables>", "<table", "</table>", "<tr>", "<TR>",
      "</tr>", "<td>", "<td colspan=2>", "<td rowspan=\"3\">", "<th>", "</td>", "<p>", "<br/>",
      "<!--", "-->", "x", "Cell one", " ", "\n", "| a | b |\n", "|---|\n", "| c |", "\u00C9",
      "\xE2\x80", "&lt;", "<", ">"};
  std::mt19937 rng(12);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    for (int k = static_cast<int>(rng() % 25); k > 0; --k) text += kPieces[rng() % std::size(kPieces)];
    auto got = find_tables(text);
    auto want = plain_find_tables(text);
    // Both must fail together or succeed together; grids are compared only on success.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) ASSERT_EQ(*got, *want) << text;
  }
}

}  // namespace
}  // namespace vantorel

// Tables of the scorer: extraction from HTML and markdown, the bounds on
// what one text may hold, and the table metrics (flattened text and TEDS).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_distance.hpp"
#include "bench/tables.hpp"
#include "bench/teds.hpp"

namespace vantorel {
namespace {

using Grids = std::vector<TableGrid>;

// Unwraps find_tables. A failure is recorded with the text that caused it, and an empty list is
// returned so the case can still be compared.
Grids tables_of(std::string_view text) {
  auto r = find_tables(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Grids{};
}

// Spanned cells copy their text into every slot they cover. Rows are padded with "" to the widest
// row. Rows whose cells are all empty are dropped, but they still count towards the width. A table
// with no text at all disappears.
TEST(FindTables, HtmlCases) {
  struct Case {
    const char* name;
    std::string text;
    Grids want;
  };
  // In "span grid overlap moves right", the rowspan holds column 0 of the second row. "c" and "d"
  // shift to columns 1 and 2, and the first row is padded to three.
  const Case cases[] = {
      {"colspan fills",
       "<TABLE BORDER=1><TR><TD>a</TD><TD colspan=2>b</TD></TR><tr><td>c</td><td>d</td><td>e</td></tr></TABLE>",
       {{{"a", "b", "b"}, {"c", "d", "e"}}}},
      {"rowspan fills", "<table><tr><td rowspan=2>x</td><td>1</td></tr><tr><td>2</td></tr></table>",
       {{{"x", "1"}, {"x", "2"}}}},
      {"rows padded", "<table><tr><td>a</td></tr><tr><td>b</td><td>c</td></tr></table>", {{{"a", ""}, {"b", "c"}}}},
      {"only empty cells", "<table><tr><td></td></tr></table>", {}},
      {"empty row dropped, width kept", "<table><tr><td>a</td><td>b</td></tr><tr><td> </td></tr></table>",
       {{{"a", "b"}}}},
      {"not a table tag", "<tables><tr><td>a</td></tr></tables>", {}},
      {"tag at the very end", "text <table", {}},
      {"tag with slash", "<table/><tr><td>a</td></tr></table>", {{{"a"}}}},
      {"entities and comments",
       "<table><tr><td>&lt;&amp;&hellip;&#x41;</td><td>a<!-- note -->b</td></tr></table>",
       {{{"<&\u2026A", "ab"}}}},
      {"inline tags vanish, block tags space",
       "<table><tr><td>a<b>b</b>c</td><td>a<br>b</td><td><p>x</p><div>y</div><li>z</li></td></tr></table>",
       {{{"abc", "a b", "x y z"}}}},
      {"white space collapsed", "<table><tr><td>\n  a \u00A0\t b  </td></tr></table>", {{{"a b"}}}},
      {"text outside cells dropped", "<table>junk<tr>junk<td>a</td>junk</tr>junk</table>", {{{"a"}}}},
      {"th and self-closing td", "<table><tr><th>h</th><td/>v</tr></table>", {{{"h", "v"}}}},
      {"cell closed by the next", "<table><tr><td>a<td>b</tr><tr><td>c</table>", {{{"a", "b"}, {"c", ""}}}},
      {"nested table joins its cell",
       "<table><tr><td>a<table><tr><td>b</td></tr></table>c</td><td>d</td></tr></table>", {{{"a b c", "d"}}}},
      {"digit after < is text", "<table><tr><td>1 <2 and 3> 4</td></tr></table>", {{{"1 <2 and 3> 4"}}}},
      {"< with nothing after", "<table><tr><td>x < y", {{{"x < y"}}}},
      {"no closing tag: rest of text", "<table><tr><td>abc<", {{{"abc<"}}}},
      {"span grid overlap moves right",
       "<table><tr><td rowspan=2>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>",
       {{{"a", "b", ""}, {"a", "c", "d"}}}},
      {"closing tags with attributes", "<table><tr><td>a</td ><td>b</td x></tr></table >", {{{"a", "b"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tables_of(c.text), c.want) << c.name;
}

// Consecutive pipe lines form one table, and a blank or other line ends it. Tables come out in the
// order they appear, HTML and markdown mixed. An HTML table consumes its enclosed lines, and an
// unclosed one consumes everything after it.
TEST(FindTables, MarkdownCases) {
  struct Case {
    const char* name;
    std::string text;
    Grids want;
  };
  const Case cases[] = {
      {"one row", "| a | b |", {{{"a", "b"}}}},
      {"separator rows skipped", "| h1 | h2 |\n|---|:--:|\n| a | b |", {{{"h1", "h2"}, {"a", "b"}}}},
      {"only separators", "|---|---|\n| - | : |", {}},
      {"escaped pipe", "| a \\| b |", {{{"a | b"}}}},
      {"other escapes kept", "| a\\b | c\\ |", {{{"a\\b", "c\\"}}}},
      {"empty last cell kept when not trailing", "| a | |", {{{"a", ""}}}},
      {"leading pipes all skipped", "||| a | b", {{{"a", "b"}}}},
      {"ragged rows", "| a |\n| b | c | d |", {{{"a"}, {"b", "c", "d"}}}},
      {"blank line splits", "| a |\n\n| b |", {{{"a"}}, {{"b"}}}},
      {"other line splits", "| a |\ntext\n| b |", {{{"a"}}, {{"b"}}}},
      {"indented and CRLF", "  | a | b |  \r\n\t| c | d |\r\n", {{{"a", "b"}, {"c", "d"}}}},
      {"markdown before html comes first", "| m |\n\n<table><tr><td>h</td></tr></table>\n| n |",
       {{{"m"}}, {{"h"}}, {{"n"}}}},
      {"html table takes enclosed pipe lines", "<table><tr><td>\n| x |\n</td></tr></table>", {{{"| x |"}}}},
      {"unclosed html table hides later markdown", "<table><tr><td>a</td></tr>\n| m |", {{{"a"}}}},
      {"unclosed comment swallows the rest", "<table><tr><td>a<!-- x </td></tr></table>\n| m |", {{{"a"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tables_of(c.text), c.want) << c.name;
}

// The attribute name matches without regard to case, spaces may surround "=", and quotes are
// stripped. Values from 1 to 64 are kept; 0, 65, non-digits and overflowing digits give 1. A bare
// "colspan" does not borrow the next attribute's value. A longer name such as "colspanx" is
// skipped and the search goes on.
TEST(FindTables, SpanAttribute) {
  struct Case {
    const char* attrs;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"", 1},
      {" colspan=2", 2},
      {" COLSPAN=\"4\"", 4},
      {" colspan = '3'", 3},
      {" colspan=\"'5\"", 5},
      {" colspan=0", 1},
      {" colspan=64", 64},
      {" colspan=65", 1},
      {" colspan=abc", 1},
      {" colspan=99999999999999999999999", 1},
      {" xcolspan=2", 1},
      {" data-colspan=2", 2},
      {" colspan rowspan=3", 1},
      {" colspanx colspan=7", 7},
      {" class=\"colspan\" colspan=6", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(span_attribute(c.attrs, "colspan"), c.want) << c.attrs;
  EXPECT_EQ(span_attribute(" colspan=2 rowspan=9", "rowspan"), 9u);
}

// Outer pipes are optional. A lone "|" yields one empty cell, and an empty interior cell keeps its
// place.
TEST(FindTables, MarkdownRowCells) {
  EXPECT_EQ(markdown_row_cells("| a | b |"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(markdown_row_cells("|a|b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(markdown_row_cells("| a \\| b |"), (std::vector<std::string>{"a | b"}));
  EXPECT_EQ(markdown_row_cells("| a | |"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(markdown_row_cells("|"), (std::vector<std::string>{""}));
  EXPECT_EQ(markdown_row_cells("| \u00E9 |\u65E5|"), (std::vector<std::string>{"\u00E9", "\u65E5"}));
}

// table_grids runs each cell through normalisation with the given options. Markup, the full-width
// digit and the em dash are handled cell by cell.
TEST(TableGrids, CellsAreNormalised) {
  auto grids = table_grids("| **Total** | \uFF15 |\n| A\u2014B | &amp; |", NormalizeOptions{});
  ASSERT_TRUE(grids);
  EXPECT_EQ(*grids, (Grids{{{"total", "5"}, {"a-b", "&"}}}));
  auto kept = table_grids("| **Total** |", NormalizeOptions{false, false, false});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Grids{{{"**Total**"}}}));
  // Cells that become empty keep their place.
  auto emptied = table_grids("| ! | a |", NormalizeOptions{true, true, true});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied, (Grids{{{"", "a"}}}));
}

std::string repeat(std::string_view piece, size_t times) {
  std::string s;
  for (size_t k = 0; k < times; ++k) s += piece;
  return s;
}

// 250 x 64 x 64 comes to 1,024,000 slots. Such input is refused as an input error before it is
// allocated.
TEST(FindTables, SpansCannotBlowUpMemory) {
  // 250 cells of 64 x 64 would be over a million slots.
  const std::string spans = "<table><tr>" + repeat("<td colspan=64 rowspan=64>x", 250) + "</table>";
  auto r = find_tables(spans);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::input);
  // A wide first row padded over many rows.
  const std::string wide =
      "<table><tr>" + repeat("<td colspan=64>w", 1000) + "</tr>" + repeat("<tr><td>x</td></tr>", 20) + "</table>";
  EXPECT_FALSE(find_tables(wide));
  // Long cell text copied into many spanned slots.
  const std::string copies =
      "<table><tr><td colspan=64 rowspan=64>" + std::string(10000, 'y') + "</td></tr></table>";
  EXPECT_FALSE(find_tables(copies));
  // The budget is for the whole text, over several tables.
  const std::string many = repeat("<table><tr><td colspan=64 rowspan=64>x</td></tr></table>", 250);
  EXPECT_FALSE(find_tables(many));
  // Below the limits the same shapes are read.
  auto ok = find_tables("<table><tr>" + repeat("<td colspan=64 rowspan=64>x", 3) + "</table>");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].size(), 64u);
  EXPECT_EQ((*ok)[0][0].size(), 192u);
}

TEST(FindTables, ManyOpenAnglesStayLinear) {
  // Every "<" looks for the next ">"; one far away must not be sought anew
  // for each of them.
  const std::string text = "<table><tr><td>" + repeat("<1", 200000) + ">x";
  auto grids = find_tables(text);
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->size(), 1u);
  EXPECT_EQ((*grids)[0][0][0], repeat("<1", 200000) + ">x");
}

// ------------------------------------------------------------------ TEDS

// Zhang-Shasha exactly as defined, with full matrices, on the trees of the
// code under test.
double reference_teds(const TableGrid& pred, const TableGrid& truth) {
  const TableTree a = build_table_tree(pred), b = build_table_tree(truth);
  const size_t na = a.size(), nb = b.size();
  // Relabel cost: 1 between nodes of different kinds and 0 between equal table or row nodes.
  // Between cells it is the code-point edit distance divided by the longer label, and two empty
  // cells cost 0.
  auto cost = [&](size_t x, size_t y) {
    if (a.kinds[x] != b.kinds[y]) return 1.0;
    if (a.kinds[x] != TableNodeKind::cell) return 0.0;
    const size_t longer = std::max(a.labels[x].size(), b.labels[y].size());
    if (longer == 0) return 0.0;
    // A plain programme, independent of the code under test.
    const std::u32string& s = a.labels[x];
    const std::u32string& t = b.labels[y];
    std::vector<size_t> prev(t.size() + 1), cur(t.size() + 1);
    for (size_t j = 0; j <= t.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= s.size(); ++i) {
      cur[0] = i;
      for (size_t j = 1; j <= t.size(); ++j)
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (s[i - 1] == t[j - 1] ? 0 : 1)});
      std::swap(prev, cur);
    }
    return static_cast<double>(prev[t.size()]) / static_cast<double>(longer);
  };
  // td keeps the distance for each pair of subtrees, indexed by post-order numbers. fd is the
  // forest table, refilled for each pair of keyroots. Row and column 0 stand for the empty forest.
  std::vector<double> td(na * nb, 0.0), fd((na + 1) * (nb + 1), 0.0);
  auto F = [&](size_t r, size_t c) -> double& { return fd[r * (nb + 1) + c]; };
  // Keyroots ascend, so any subtree distance read from td in the else branch was stored by an
  // earlier, smaller keyroot pair.
  for (std::uint32_t i : a.keyroots)
    for (std::uint32_t j : b.keyroots) {
      const size_t li = a.leftmost[i], lj = b.leftmost[j];
      F(0, 0) = 0;
      for (size_t x = li; x <= i; ++x) F(x - li + 1, 0) = F(x - li, 0) + 1;
      for (size_t y = lj; y <= j; ++y) F(0, y - lj + 1) = F(0, y - lj) + 1;
      for (size_t x = li; x <= i; ++x)
        for (size_t y = lj; y <= j; ++y) {
          const size_t r = x - li + 1, c = y - lj + 1;
          // Both nodes start at their keyroot's leftmost leaf, so the forests are whole subtrees
          // and the result is stored in td.
          if (a.leftmost[x] == li && b.leftmost[y] == lj) {
            F(r, c) = std::min({F(r - 1, c) + 1, F(r, c - 1) + 1, F(r - 1, c - 1) + cost(x, y)});
            td[x * nb + y] = F(r, c);
          } else {
            F(r, c) = std::min({F(r - 1, c) + 1, F(r, c - 1) + 1,
                                F(a.leftmost[x] - li, b.leftmost[y] - lj) + td[x * nb + y]});
          }
        }
    }
  // The root is last in post-order, so the last td slot is the distance between the two whole
  // trees.
  const double ted = td[na * nb - 1];
  // The distance is scaled by the larger node count and clamped to the range 0 to 1.
  return std::min(1.0, std::max(0.0, 1.0 - ted / static_cast<double>(std::max(na, nb))));
}

TEST(Teds, TreeOfAGrid) {
  const TableTree t = build_table_tree({{"a", "b"}, {"c"}});
  // a, b, row, c, row, table
  EXPECT_EQ(t.kinds, (std::vector<TableNodeKind>{TableNodeKind::cell, TableNodeKind::cell, TableNodeKind::row,
                                                 TableNodeKind::cell, TableNodeKind::row, TableNodeKind::table}));
  // Each cell is its own leftmost node. A row points at its first cell, and the table points at 0.
  EXPECT_EQ(t.leftmost, (std::vector<std::uint32_t>{0, 1, 0, 3, 3, 0}));
  // Keyroots are the highest nodes for each distinct leftmost value: cell b (1), the second row
  // (4) and the table (5).
  EXPECT_EQ(t.keyroots, (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_EQ(t.labels[3], U"c");
  const TableTree empty = build_table_tree({});
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.keyroots, (std::vector<std::uint32_t>{0}));
  const TableTree no_cells = build_table_tree({{}, {"x"}});
  // An empty row has no child, so its leftmost is itself: 0 for the first row, while the table
  // keeps 0.
  EXPECT_EQ(no_cells.leftmost, (std::vector<std::uint32_t>{0, 1, 1, 0}));
}

TEST(Teds, KnownValues) {
  EXPECT_EQ(teds({{"a", "b"}, {"c", "d"}}, {{"a", "b"}, {"c", "d"}}), 1.0);
  // Each tree has four nodes and only the b-to-c relabel costs 1, so the score is 1 - 1/4.
  EXPECT_DOUBLE_EQ(*teds({{"a", "b"}}, {{"a", "c"}}), 0.75);
  // Trees of 3 and 5 nodes differ by one inserted row and cell, 2 in all, so the score is 1 - 2/5.
  EXPECT_DOUBLE_EQ(*teds({{"a"}}, {{"a"}, {"b"}}), 0.6);
  // The cells differ in one of four code points, costing 0.25, over three nodes.
  EXPECT_DOUBLE_EQ(*teds({{"abcd"}}, {{"abce"}}), 1.0 - 0.25 / 3.0);
  EXPECT_DOUBLE_EQ(*teds({{"x"}}, {{"y"}}), 1.0 - 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(*teds({{"", ""}}, {{"", ""}}), 1.0);
  // A single table node against three nodes needs two insertions.
  EXPECT_DOUBLE_EQ(*teds({}, {{"a"}}), 1.0 - 2.0 / 3.0);
  // A cell against a row costs a relabelling of 1.
  EXPECT_DOUBLE_EQ(*teds({{}}, {{"a"}}), 1.0 - 1.0 / 3.0);
  // Cells far apart: distances beyond 16 bits.
  const std::string long_a(70000, 'a');
  const std::string long_b = std::string(1000, 'a') + std::string(69000, 'b');
  // The edit distance is 69,000 over 70,000 code points, and each tree has 4 nodes.
  EXPECT_DOUBLE_EQ(*teds({{long_a, "x"}}, {{long_b, "x"}}), 1.0 - (69000.0 / 70000.0) / 4.0);
}

TEST(Teds, MatchesZhangShashaOnRandomGrids) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> labels = {"", "a", "ab", "ba", "abc", "x\u00E9", "abcabcabc", "long cell text here"};
  auto grid = [&](size_t max_rows, size_t max_cols) {
    TableGrid g(rng() % (max_rows + 1));
    for (auto& row : g) {
      row.resize(rng() % (max_cols + 1));
      for (auto& cell : row) cell = labels[rng() % labels.size()];
    }
    return g;
  };
  for (int round = 0; round < 300; ++round) {
    // 250 rounds use grids up to 4 by 4 and the last 50 use grids up to 12 by 12.
    const size_t size = round < 250 ? 4 : 12;
    const TableGrid p = grid(size, size), t = grid(size, size);
    const auto got = teds(p, t);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, reference_teds(p, t)) << "round " << round;  // the same value, not merely close
  }
}

TEST(Teds, SizeLimit) {
  // One row of 3,998 cells: 4,000 nodes.
  const TableGrid big{std::vector<std::string>(3998, "c")};
  const TableGrid bigger{std::vector<std::string>(3999, "c")};
  // The count is cells, plus rows, plus 1 for the table: 3,998 + 1 + 1.
  ASSERT_EQ(table_node_count(big), 4000u);
  ASSERT_EQ(table_node_count(bigger), 4001u);
  EXPECT_EQ(teds(big, big), 1.0);  // 16,000,000 pairs: compared
  // Either side above 4,000 nodes makes teds return no value.
  EXPECT_FALSE(teds(bigger, big));
  EXPECT_FALSE(teds(big, bigger));
  // A pair over the limit leaves the best value of its truth grid alone.
  EXPECT_EQ(teds_grid_score({big}, {bigger}), 0.0);
  // The oversized grid is skipped and the small matching one scores 1.
  EXPECT_DOUBLE_EQ(teds_grid_score({{{"a"}}}, {bigger, {{"a"}}}), 1.0);
  // Work counts node products only for pairs within the limit: 4,000 nodes times the 3 nodes of
  // the small grid.
  EXPECT_EQ(teds_work({big}, {bigger, {{"a"}}}), 4000u * 3u);
}

TEST(TableMetrics, GridScoreAndTextScore) {
  // The first argument holds the truth grids. With no predictions each truth grid scores 0.
  EXPECT_EQ(teds_grid_score({{{"a"}}}, {}), 0.0);
  // The two truth grids score 1 and 2/3 against the one prediction, and their mean is the result.
  EXPECT_NEAR(teds_grid_score({{{"x"}}, {{"y"}}}, {{{"x"}}}), (1.0 + 2.0 / 3.0) / 2.0, 1e-15);
  // The best predicted grid counts for each truth grid.
  EXPECT_DOUBLE_EQ(teds_grid_score({{{"a", "b"}}}, {{{"z"}}, {{"a", "b"}}, {{"a", "c"}}}), 1.0);

  // table_text_score compares the flattened texts by edit distance over the longer text, and two
  // empty texts score 1.
  EXPECT_EQ(table_text_score({{{"a", "b"}}}, {}), 0.0);
  EXPECT_EQ(table_text_score({{{""}}}, {}), 1.0);  // one row without words: both texts empty
  EXPECT_EQ(table_text_score({{{""}, {""}}}, {}), 0.0);  // two empty rows flatten to one LF
  // A cell split in two with the same words leaves the text unchanged.
  EXPECT_EQ(table_text_score({{{"a b", "c"}}}, {{{"a", "b", "c"}}}), 1.0);
  // "ab\ncd" against "ab cd" differs by one substitution over 5 characters.
  EXPECT_DOUBLE_EQ(table_text_score({{{"ab"}, {"cd"}}}, {{{"ab", "cd"}}}), 1.0 - 1.0 / 5.0);
  // Within a row, cells are joined by one space with inner spaces collapsed and trimmed. Rows and
  // grids are separated by LF, so the empty row leaves an empty line.
  EXPECT_EQ(join_cells({{{"a  b", " c"}, {}}, {{"d"}}}), U"a b c\n\nd");
  // Empty cells are dropped, and the no-break space counts as a space to collapse.
  EXPECT_EQ(join_row_cells({"", " x ", "y\u00A0z"}), "x y z");
}

}  // namespace
}  // namespace vantorel

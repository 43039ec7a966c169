// TEDS checked against a plain Zhang-Shasha written here from the
// definition: its own trees, full matrices, a plain edit distance. The fast
// code must give the same doubles, not merely close ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_distance.hpp"
#include "bench/teds.hpp"

namespace vantorel {
namespace {

enum class Kind { table, row, cell };

struct PlainTree {
  std::vector<Kind> kind;
  std::vector<std::u32string> text;
  std::vector<size_t> leftmost;
  std::vector<size_t> keyroots;
};

// Post-order: each row's cells, then the row; the table last.
PlainTree plain_tree(const TableGrid& grid) {
  PlainTree t;
  for (const auto& row : grid) {
    const size_t first = t.kind.size();
    for (const std::string& cell : row) {
      t.kind.push_back(Kind::cell);
      t.text.push_back(utf8_chars(cell));
      t.leftmost.push_back(t.kind.size() - 1);
    }
    t.kind.push_back(Kind::row);
    t.text.emplace_back();
    t.leftmost.push_back(row.empty() ? t.kind.size() - 1 : first);
  }
  t.kind.push_back(Kind::table);
  t.text.emplace_back();
  t.leftmost.push_back(0);
  // Keyroots: the largest node of each leftmost leaf.
  std::vector<bool> seen(t.kind.size(), false);
  for (size_t k = t.kind.size(); k-- > 0;) {
    if (!seen[t.leftmost[k]]) t.keyroots.push_back(k);
    seen[t.leftmost[k]] = true;
  }
  std::reverse(t.keyroots.begin(), t.keyroots.end());
  return t;
}

size_t plain_levenshtein(const std::u32string& s, const std::u32string& t) {
  std::vector<size_t> prev(t.size() + 1), cur(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= s.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= t.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (s[i - 1] == t[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

double plain_teds(const TableGrid& pred, const TableGrid& truth) {
  const PlainTree a = plain_tree(pred), b = plain_tree(truth);
  const size_t na = a.kind.size(), nb = b.kind.size();
  auto relabel = [&](size_t x, size_t y) {
    if (a.kind[x] != b.kind[y]) return 1.0;
    if (a.kind[x] != Kind::cell) return 0.0;
    const size_t longer = std::max(a.text[x].size(), b.text[y].size());
    if (longer == 0) return 0.0;
    return static_cast<double>(plain_levenshtein(a.text[x], b.text[y])) / static_cast<double>(longer);
  };
  std::vector<double> td(na * nb, 0.0), fd((na + 1) * (nb + 1), 0.0);
  auto F = [&](size_t r, size_t c) -> double& { return fd[r * (nb + 1) + c]; };
  for (size_t i : a.keyroots)
    for (size_t j : b.keyroots) {
      const size_t li = a.leftmost[i], lj = b.leftmost[j];
      F(0, 0) = 0;
      for (size_t x = li; x <= i; ++x) F(x - li + 1, 0) = F(x - li, 0) + 1;
      for (size_t y = lj; y <= j; ++y) F(0, y - lj + 1) = F(0, y - lj) + 1;
      for (size_t x = li; x <= i; ++x)
        for (size_t y = lj; y <= j; ++y) {
          const size_t r = x - li + 1, c = y - lj + 1;
          if (a.leftmost[x] == li && b.leftmost[y] == lj) {
            F(r, c) = std::min({F(r - 1, c) + 1, F(r, c - 1) + 1, F(r - 1, c - 1) + relabel(x, y)});
            td[x * nb + y] = F(r, c);
          } else {
            F(r, c) = std::min({F(r - 1, c) + 1, F(r, c - 1) + 1,
                                F(a.leftmost[x] - li, b.leftmost[y] - lj) + td[x * nb + y]});
          }
        }
    }
  const double sim = 1.0 - td[na * nb - 1] / static_cast<double>(std::max(na, nb));
  return std::min(1.0, std::max(0.0, sim));
}

struct GridMaker {
  std::mt19937_64 rng;
  std::vector<std::string> pool;

  explicit GridMaker(std::uint64_t seed) : rng(seed) {
    pool = {"",      "a",        "b",         "ab",           "ba",        "abc",     "abd", "x\u00E9",
            "\u00E9x", "\xFF" "a", "a\xC3",     "\u65E5\u672C", "cell one",  "cell two",
            std::string(70, 'q'), std::string(69, 'q') + "r", std::string(130, 'z')};
  }
  size_t below(size_t n) { return static_cast<size_t>(rng() % n); }
  std::string cell() {
    if (below(4) == 0) {  // a fresh text, often near another
      std::string s = pool[below(pool.size())];
      if (!s.empty() && below(2) == 0) s[below(s.size())] = static_cast<char>('a' + below(3));
      if (below(3) == 0) s.push_back(static_cast<char>('a' + below(3)));
      return s;
    }
    return pool[below(pool.size())];
  }
  // Ragged (rows of any width, empty rows) or rectangular.
  TableGrid grid(size_t max_rows, size_t max_cols) {
    TableGrid g(below(max_rows + 1));
    const bool ragged = below(2) == 0;
    const size_t width = below(max_cols + 1);
    for (auto& row : g) {
      row.resize(ragged ? below(max_cols + 1) : width);
      for (auto& c : row) c = cell();
    }
    return g;
  }
};

TEST(TedsCrossCheck, RandomGridsGiveTheSameDoubles) {
  GridMaker make(20240611);
  struct Size {
    size_t rows, cols, rounds;
  };
  // Small shapes in number; wider ones run rows of one size side by side
  // (up to eight at a time, padded groups included).
  for (const Size s : {Size{3, 3, 600}, Size{6, 4, 300}, Size{12, 3, 120}, Size{20, 2, 40}}) {
    for (size_t round = 0; round < s.rounds; ++round) {
      const TableGrid p = make.grid(s.rows, s.cols), t = make.grid(s.rows, s.cols);
      const auto got = teds(p, t);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, plain_teds(p, t)) << "size " << s.rows << "x" << s.cols << " round " << round;
    }
  }
}

TEST(TedsCrossCheck, RelatedGridsGiveTheSameDoubles) {
  // A truth and a damaged copy (cells edited, a row dropped and one added),
  // the pairs the score sees most.
  GridMaker make(7);
  for (int round = 0; round < 60; ++round) {
    const size_t rows = 2 + make.below(12), cols = 1 + make.below(5);
    TableGrid truth(rows, std::vector<std::string>(cols));
    for (auto& row : truth)
      for (auto& c : row) c = make.cell();
    TableGrid pred = truth;
    for (auto& row : pred)
      for (auto& c : row)
        if (!c.empty() && make.below(3) == 0) c[make.below(c.size())] = 'k';
    pred.erase(pred.begin() + static_cast<std::ptrdiff_t>(make.below(pred.size())));
    pred.insert(pred.begin() + static_cast<std::ptrdiff_t>(make.below(pred.size() + 1)),
                std::vector<std::string>(cols, "new"));
    ASSERT_EQ(*teds(pred, truth), plain_teds(pred, truth)) << "round " << round;
    ASSERT_EQ(*teds(truth, pred), plain_teds(truth, pred)) << "round " << round;
    ASSERT_EQ(*teds(truth, truth), 1.0);
  }
}

TEST(TedsCrossCheck, DegenerateShapes) {
  const std::vector<TableGrid> grids = {
      {},
      {{}},
      {{}, {}},
      {{""}},
      {{"a"}},
      {{}, {"a"}},
      {{"a"}, {}},
      {{"a", "b", "c"}},
      {{"a"}, {"b"}, {"c"}},
      {{}, {"a", "b"}, {}, {"c"}},
      {{"", ""}, {"", ""}},
      // Every cell longer than every cell of the other table: the matrix
      // of waiting distances stays empty (a fuzz finding).
      {{"ab", "cd"}},
      {{"x"}},
  };
  for (const TableGrid& p : grids)
    for (const TableGrid& t : grids) ASSERT_EQ(*teds(p, t), plain_teds(p, t));
}

TEST(TedsCrossCheck, VeryLongRow) {
  // A row of 40,000 cells: its programmes are too long to run eight at a time.
  TableGrid wide(1);
  for (int k = 0; k < 40000; ++k) wide[0].push_back(k % 7 == 0 ? "ab" : "b");
  const TableGrid small = {{"a", "b", "c", "ab", "ba", "b"}, {"b"}};
  EXPECT_EQ(*teds(small, wide), plain_teds(small, wide));
  EXPECT_EQ(*teds(wide, small), plain_teds(wide, small));
}

TEST(TedsCrossCheck, CellsFarApart) {
  // Distances of 65,535 and more, with either tree's text the longer (one
  // side short, so that the plain programme stays quick).
  const TableGrid short_cells = {{"a", "ab"}, {"b"}};
  const std::string long_b(70000, 'b');
  const std::string long_mixed = std::string(100, 'a') + std::string(69900, 'c');
  const std::vector<TableGrid> long_cells = {
      {{long_b, "a"}}, {{"b"}, {long_mixed}}, {{long_b, long_mixed, ""}}};
  for (const TableGrid& g : long_cells) {
    ASSERT_EQ(*teds(short_cells, g), plain_teds(short_cells, g));
    ASSERT_EQ(*teds(g, short_cells), plain_teds(g, short_cells));
  }
}

TEST(TedsCrossCheck, GridScoreAndTextScore) {
  GridMaker make(99);
  for (int round = 0; round < 40; ++round) {
    std::vector<TableGrid> truth(1 + make.below(3)), pred(make.below(4));
    for (auto& g : truth) g = make.grid(5, 3);
    for (auto& g : pred) g = make.grid(5, 3);
    double sum = 0.0;
    for (const TableGrid& t : truth) {
      double best = 0.0;
      for (const TableGrid& p : pred) best = std::max(best, plain_teds(p, t));
      sum += best;
    }
    ASSERT_EQ(teds_grid_score(truth, pred), sum / static_cast<double>(truth.size())) << "round " << round;

    const std::u32string a = join_cells(truth), b = join_cells(pred);
    const size_t longer = std::max(a.size(), b.size());
    const double want =
        longer == 0 ? 1.0 : 1.0 - static_cast<double>(plain_levenshtein(a, b)) / static_cast<double>(longer);
    ASSERT_EQ(table_text_score(truth, pred), want) << "round " << round;
  }
}

}  // namespace
}  // namespace vantorel

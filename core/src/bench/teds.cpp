#include "bench/teds.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "bench/edit_distance.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// a * b, or nothing when it overflows 64 bits.
std::optional<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

constexpr std::uint32_t kNotCell = 0xFFFFFFFFu;

bool comparable(std::uint64_t na, std::uint64_t nb) {
  auto p = checked_product(na, nb);
  return p && *p <= kMaxTedsNodePairs;
}

// Taken by value: std::min's references keep the running value in memory.
inline double min2(double a, double b) { return b < a ? b : a; }

// One row of forest distances for a node x that does not start its keyroot's
// subtree: every cell takes the tree distance of (x, y) already known.
// `td_row[yc]`, `ly_of[yc]`: tree distance and leftmost leaf of column yc.
__attribute__((noinline)) void forest_row(const double* __restrict prev, double* __restrict cur,
                const double* __restrict left_of_x, const double* __restrict td_row,
                const std::uint32_t* __restrict ly_of, size_t lj, size_t cols) {
  double last = prev[0] + 1.0;
  cur[0] = last;
  for (size_t yc = 1; yc <= cols; ++yc) {
    const double other = min2(prev[yc] + 1.0, left_of_x[ly_of[yc] - lj] + td_row[yc]);
    last = min2(other, last + 1.0);
    cur[yc] = last;
  }
}

// Cell distances are held in 16 bits; 65535 and more (cells that long, few
// in any text) go to a side table.
constexpr std::uint16_t kLong = 0xFFFF;

// Relabelling node x of the first tree as node y of the second.
struct RelabelCost {
  const TableTree& a;
  const TableTree& b;
  const std::vector<std::uint32_t>& a_text;  // node -> distinct cell text
  const std::vector<std::uint32_t>& b_text;
  const std::vector<std::uint16_t>& cell_distance;  // distinct text pairs
  const std::unordered_map<std::uint64_t, size_t>& long_distance;
  size_t db;

  double operator()(size_t x, size_t y) const {
    if (a.kinds[x] != b.kinds[y]) return 1.0;
    if (a.kinds[x] != TableNodeKind::cell) return 0.0;
    size_t d = cell_distance[a_text[x] * db + b_text[y]];
    if (d == kLong) d = long_distance.at(std::uint64_t{a_text[x]} << 32 | b_text[y]);
    const size_t longer = std::max(a.labels[x].size(), b.labels[y].size());
    return longer == 0 ? 0.0 : static_cast<double>(d) / static_cast<double>(longer);
  }
};

// One row of forest distances for a node x that starts its keyroot's
// subtree: where y starts its subtree too, the tree distance of (x, y) is
// found and stored.
__attribute__((noinline)) void subtree_row(const double* __restrict prev, double* __restrict cur,
                                           const double* __restrict left_of_x, double* __restrict td_row,
                                           const std::uint32_t* __restrict ly_of, size_t lj, size_t cols,
                                           const RelabelCost& relabel, size_t x) {
  double last = prev[0] + 1.0;
  cur[0] = last;
  for (size_t yc = 1; yc <= cols; ++yc) {
    const size_t ly = ly_of[yc];
    const double m = min2(prev[yc] + 1.0, last + 1.0);
    if (ly == lj) {
      // A relabelling cost is never negative: when the diagonal alone is no
      // better, the minimum is already known.
      const double diag = prev[yc - 1];
      last = diag >= m ? m : min2(m, diag + relabel(x, lj + yc - 1));
      td_row[yc] = last;
    } else {
      last = min2(m, left_of_x[ly - lj] + td_row[yc]);
    }
    cur[yc] = last;
  }
}

}  // namespace

std::uint64_t table_node_count(const TableGrid& grid) {
  std::uint64_t n = 1 + grid.size();
  for (const auto& row : grid) n += row.size();
  return n;
}

std::string join_row_cells(const std::vector<std::string>& row) {
  std::string out;
  for (const std::string& cell : row)
    for (std::string_view word : split_space(cell)) {
      if (!out.empty()) out.push_back(' ');
      out.append(word);
    }
  return out;
}

std::u32string join_cells(const std::vector<TableGrid>& grids) {
  std::string text;
  bool first = true;
  for (const TableGrid& grid : grids)
    for (const auto& row : grid) {
      if (!first) text.push_back('\n');
      first = false;
      text += join_row_cells(row);
    }
  return utf8_chars(text);
}

TableTree build_table_tree(const TableGrid& grid) {
  TableTree t;
  const size_t n = static_cast<size_t>(table_node_count(grid));
  t.kinds.reserve(n);
  t.labels.reserve(n);
  t.leftmost.reserve(n);
  auto add = [&](TableNodeKind kind, std::u32string label, size_t leftmost) {
    t.kinds.push_back(kind);
    t.labels.push_back(std::move(label));
    t.leftmost.push_back(static_cast<std::uint32_t>(leftmost));
  };
  for (const auto& row : grid) {
    const size_t first = t.size();
    for (const std::string& cell : row) add(TableNodeKind::cell, utf8_chars(cell), t.size());
    add(TableNodeKind::row, {}, row.empty() ? t.size() : first);
  }
  add(TableNodeKind::table, {}, 0);

  // For each leftmost-leaf value the largest node having it.
  constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
  std::vector<std::uint32_t> largest(t.size(), kUnset);
  for (size_t k = 0; k < t.size(); ++k) largest[t.leftmost[k]] = static_cast<std::uint32_t>(k);
  for (std::uint32_t k : largest)
    if (k != kUnset) t.keyroots.push_back(k);
  std::sort(t.keyroots.begin(), t.keyroots.end());
  return t;
}

std::optional<double> teds(const TableGrid& predicted, const TableGrid& truth) {
  if (!comparable(table_node_count(predicted), table_node_count(truth))) return std::nullopt;
  const TableTree a = build_table_tree(predicted);
  const TableTree b = build_table_tree(truth);
  const size_t na = a.size(), nb = b.size();

  // Cell relabelling costs come from the edit distances of the distinct cell
  // texts, computed once per pair of texts.
  auto intern = [](const TableTree& t, std::vector<std::uint32_t>& ids,
                   std::vector<std::u32string_view>& distinct) {
    std::unordered_map<std::u32string_view, std::uint32_t> seen;
    ids.assign(t.size(), kNotCell);
    for (size_t k = 0; k < t.size(); ++k) {
      if (t.kinds[k] != TableNodeKind::cell) continue;
      auto [it, added] = seen.try_emplace(t.labels[k], static_cast<std::uint32_t>(distinct.size()));
      if (added) distinct.push_back(t.labels[k]);
      ids[k] = it->second;
    }
  };
  std::vector<std::uint32_t> a_text, b_text;
  std::vector<std::u32string_view> a_distinct, b_distinct;
  intern(a, a_text, a_distinct);
  intern(b, b_text, b_distinct);
  {
    // Texts of like length side by side suit the batched distances.
    std::vector<std::uint32_t> order(b_distinct.size()), rank(b_distinct.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t p, std::uint32_t q) {
      return b_distinct[p].size() < b_distinct[q].size();
    });
    std::vector<std::u32string_view> sorted(b_distinct.size());
    for (size_t k = 0; k < order.size(); ++k) {
      sorted[k] = b_distinct[order[k]];
      rank[order[k]] = static_cast<std::uint32_t>(k);
    }
    b_distinct = std::move(sorted);
    for (std::uint32_t& id : b_text)
      if (id != kNotCell) id = rank[id];
  }
  const size_t db = b_distinct.size();
  std::vector<std::uint16_t> cell_distance(a_distinct.size() * db);
  std::unordered_map<std::uint64_t, size_t> long_distance;
  std::vector<size_t> row_distance(db);
  for (size_t ia = 0; ia < a_distinct.size(); ++ia) {
    CharPattern(a_distinct[ia]).distances(b_distinct, row_distance);
    std::uint16_t* out = cell_distance.data() + ia * db;
    for (size_t ib = 0; ib < db; ++ib) {
      if (row_distance[ib] < kLong) {
        out[ib] = static_cast<std::uint16_t>(row_distance[ib]);
      } else {
        out[ib] = kLong;
        long_distance[std::uint64_t{ia} << 32 | ib] = row_distance[ib];
      }
    }
  }
  const RelabelCost relabel{a, b, a_text, b_text, cell_distance, long_distance, db};

  std::vector<double> td(na * nb, 0.0);

  // Forest distances of one keyroot pair, row by row: row r (the forest of
  // the first r nodes of the first subtree) is read by row r + 1 and by the
  // rows of nodes whose subtree starts right after it. A row holds its slot
  // until its last reader is done, so few slots are live at once (about
  // three for a table). Row 0 is the same for every pair and never written.
  std::vector<size_t> slot, last_use, free_slots;
  std::vector<std::ptrdiff_t> expiring_head, expiring_next;
  auto assign_slots = [&](size_t li, size_t rows) {
    last_use.assign(rows + 1, 0);
    for (size_t r = 0; r <= rows; ++r) last_use[r] = r + 1;
    for (size_t xr = 1; xr <= rows; ++xr) {
      size_t& use = last_use[a.leftmost[li + xr - 1] - li];
      use = std::max(use, xr);
    }
    expiring_head.assign(rows + 2, -1);
    expiring_next.assign(rows + 1, -1);
    for (size_t r = 1; r <= rows; ++r) {
      expiring_next[r] = expiring_head[last_use[r]];
      expiring_head[last_use[r]] = static_cast<std::ptrdiff_t>(r);
    }
    slot.assign(rows + 1, 0);
    free_slots.clear();
    size_t used = 0;
    for (size_t r = 1; r <= rows; ++r) {
      for (std::ptrdiff_t k = expiring_head[r - 1]; k >= 0; k = expiring_next[static_cast<size_t>(k)])
        free_slots.push_back(slot[static_cast<size_t>(k)]);
      if (free_slots.empty()) {
        slot[r] = used++;
      } else {
        slot[r] = free_slots.back();
        free_slots.pop_back();
      }
    }
    return used;
  };
  size_t max_slots = 1;
  for (std::uint32_t i : a.keyroots) {
    const size_t li = a.leftmost[i];
    max_slots = std::max(max_slots, assign_slots(li, i - li + 1));
  }
  const size_t stride = nb + 1;
  std::vector<double> fd(max_slots * stride, 0.0);
  std::vector<double> ramp(stride);  // row 0: y for y nodes, sums of ones being exact
  for (size_t y = 1; y < stride; ++y) ramp[y] = ramp[y - 1] + 1.0;
  const std::uint32_t* const blm = b.leftmost.data();
  std::vector<std::uint32_t> leaf_keyroots;
  for (std::uint32_t j : b.keyroots)
    if (blm[j] == j) leaf_keyroots.push_back(j);
  std::vector<double> column;

  for (std::uint32_t i : a.keyroots) {
    const size_t li = a.leftmost[i], rows = i - li + 1;
    assign_slots(li, rows);

    // The keyroot pairs of one i do not read each other's results, so the
    // leaf keyroots of the second tree are run side by side: each is a
    // one-column programme, its forest distances one running value per row,
    // and a row of the first subtree then touches one row of `td` instead of
    // one cell in each of its rows.
    if (!leaf_keyroots.empty()) {
      column.assign(leaf_keyroots.size(), 1.0);  // fd[0][1] = 0 + 1
      double fd0_prev = 0.0;                     // fd[xr - 1][0]
      for (size_t xr = 1; xr <= rows; ++xr) {
        const size_t x = li + xr - 1;
        const size_t lx = a.leftmost[x];
        const double fd0 = fd0_prev + 1.0;  // fd[xr][0]
        const double ins = fd0 + 1.0;
        double* const td_row = td.data() + x * nb;
        if (lx == li) {
          for (size_t k = 0; k < leaf_keyroots.size(); ++k) {
            const size_t j = leaf_keyroots[k];
            const double m = min2(column[k] + 1.0, ins);
            const double v = fd0_prev >= m ? m : min2(m, fd0_prev + relabel(x, j));
            td_row[j] = v;
            column[k] = v;
          }
        } else {
          // fd[lx - li][0], a sum of ones, is exactly lx - li.
          const double left = static_cast<double>(lx - li);
          for (size_t k = 0; k < leaf_keyroots.size(); ++k)
            column[k] = min2(min2(column[k] + 1.0, left + td_row[leaf_keyroots[k]]), ins);
        }
        fd0_prev = fd0;
      }
    }

    for (std::uint32_t j : b.keyroots) {
      const size_t lj = blm[j], cols = j - lj + 1;
      if (cols == 1) continue;  // done above
      auto row_at = [&](size_t r) { return r == 0 ? ramp.data() : fd.data() + slot[r] * stride; };
      for (size_t xr = 1; xr <= rows; ++xr) {
        const size_t x = li + xr - 1;
        const size_t lx = a.leftmost[x];
        const double* __restrict prev = row_at(xr - 1);
        double* __restrict cur = fd.data() + slot[xr] * stride;
        const double* __restrict left_of_x = row_at(lx - li);
        double* __restrict td_row = td.data() + x * nb;
        const std::uint32_t* __restrict ly_of = blm + lj - 1;  // ly_of[yc]: leftmost leaf of y
        if (lx == li) {
          subtree_row(prev, cur, left_of_x, td_row + lj - 1, ly_of, lj, cols, relabel, x);
        } else {
          forest_row(prev, cur, left_of_x, td_row + lj - 1, ly_of, lj, cols);
        }
      }
    }
  }

  const double ted = td[(na - 1) * nb + (nb - 1)];
  const double sim = 1.0 - ted / static_cast<double>(std::max(na, nb));
  return std::min(1.0, std::max(0.0, sim));
}

double table_text_score(const std::vector<TableGrid>& truth, const std::vector<TableGrid>& predicted) {
  const std::u32string a = join_cells(truth);
  const std::u32string b = join_cells(predicted);
  const size_t longer = std::max(a.size(), b.size());
  if (longer == 0) return 1.0;
  return 1.0 - static_cast<double>(levenshtein(a, b)) / static_cast<double>(longer);
}

double teds_grid_score(const std::vector<TableGrid>& truth, const std::vector<TableGrid>& predicted) {
  if (truth.empty()) return 0.0;
  double sum = 0.0;
  for (const TableGrid& t : truth) {
    double best = 0.0;
    for (const TableGrid& p : predicted) {
      std::optional<double> v = teds(p, t);
      if (v && *v > best) best = *v;
    }
    sum += best;
  }
  return sum / static_cast<double>(truth.size());
}

std::uint64_t teds_work(const std::vector<TableGrid>& truth, const std::vector<TableGrid>& predicted) {
  std::uint64_t total = 0;
  std::vector<std::uint64_t> pn;
  pn.reserve(predicted.size());
  for (const TableGrid& p : predicted) pn.push_back(table_node_count(p));
  for (const TableGrid& t : truth) {
    const std::uint64_t tn = table_node_count(t);
    for (std::uint64_t n : pn) {
      if (!comparable(n, tn)) continue;
      total += n * tn;
      if (total > kMaxTedsTotalNodePairs) return total;  // enough to refuse; avoids overflow
    }
  }
  return total;
}

}  // namespace vantorel

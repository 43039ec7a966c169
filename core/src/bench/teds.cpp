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
  // Distances of 65535 and more (cells that long) are recomputed when asked.
  constexpr std::uint16_t kLong = 0xFFFF;
  const size_t db = b_distinct.size();
  std::vector<std::uint16_t> cell_distance(a_distinct.size() * db);
  for (size_t ia = 0; ia < a_distinct.size(); ++ia) {
    const CharPattern pattern(a_distinct[ia]);
    std::uint16_t* out = cell_distance.data() + ia * db;
    for (size_t ib = 0; ib < db; ++ib) {
      const size_t d = a_distinct[ia] == b_distinct[ib] ? 0 : pattern.distance(b_distinct[ib]);
      out[ib] = d < kLong ? static_cast<std::uint16_t>(d) : kLong;
    }
  }
  auto relabel = [&](size_t x, size_t y) -> double {
    if (a.kinds[x] != b.kinds[y]) return 1.0;
    if (a.kinds[x] != TableNodeKind::cell) return 0.0;
    const std::u32string_view ta = a.labels[x], tb = b.labels[y];
    const size_t longer = std::max(ta.size(), tb.size());
    if (longer == 0) return 0.0;
    size_t d = cell_distance[a_text[x] * db + b_text[y]];
    if (d == kLong) d = levenshtein(ta, tb);
    return static_cast<double>(d) / static_cast<double>(longer);
  };

  std::vector<double> td(na * nb, 0.0);

  // Forest distances of one keyroot pair: row r (the forest of the first r
  // nodes of the first subtree) is read again later only when some node's
  // leftmost leaf starts right after it; such rows get a slot of their own,
  // every other row one of two alternating scratch slots.
  std::vector<char> keep;
  std::vector<size_t> slot;
  size_t max_slots = 2;
  for (std::uint32_t i : a.keyroots) {
    const size_t li = a.leftmost[i], rows = i - li + 1;
    keep.assign(rows + 1, 0);
    for (size_t x = li; x <= i; ++x) keep[a.leftmost[x] - li] = 1;
    max_slots = std::max<size_t>(max_slots, 2 + static_cast<size_t>(std::count(keep.begin(), keep.end(), 1)));
  }
  const size_t stride = nb + 1;
  std::vector<double> fd(max_slots * stride, 0.0);
  const std::uint32_t* const blm = b.leftmost.data();

  for (std::uint32_t i : a.keyroots) {
    const size_t li = a.leftmost[i], rows = i - li + 1;
    keep.assign(rows + 1, 0);
    for (size_t x = li; x <= i; ++x) keep[a.leftmost[x] - li] = 1;
    slot.assign(rows + 1, 0);
    size_t next_kept = 2, scratch = 1;
    for (size_t r = 0; r <= rows; ++r) {
      if (keep[r]) {
        slot[r] = next_kept++;
      } else {
        scratch ^= 1;
        slot[r] = scratch;
      }
    }

    for (std::uint32_t j : b.keyroots) {
      const size_t lj = blm[j], cols = j - lj + 1;
      if (rows == 1 && cols == 1) {
        // Two leaves: min(0 + 1 + 1, 0 + 1 + 1, 0 + relabel), as the general
        // loop below would compute it.
        td[i * nb + j] = std::min(2.0, relabel(i, j));
        continue;
      }
      double* const row0 = fd.data() + slot[0] * stride;
      row0[0] = 0.0;
      for (size_t yc = 1; yc <= cols; ++yc) row0[yc] = row0[yc - 1] + 1.0;
      for (size_t xr = 1; xr <= rows; ++xr) {
        const size_t x = li + xr - 1;
        const size_t lx = a.leftmost[x];
        const double* __restrict prev = fd.data() + slot[xr - 1] * stride;
        double* __restrict cur = fd.data() + slot[xr] * stride;
        const double* __restrict left_of_x = fd.data() + slot[lx - li] * stride;
        double* __restrict td_row = td.data() + x * nb;
        const std::uint32_t* __restrict ly_of = blm + lj - 1;  // ly_of[yc]: leftmost leaf of y
        double last = prev[0] + 1.0;
        cur[0] = last;
        if (lx == li) {
          for (size_t yc = 1; yc <= cols; ++yc) {
            const size_t y = lj + yc - 1;
            const size_t ly = ly_of[yc];
            const double m = std::min(prev[yc] + 1.0, last + 1.0);
            double v;
            if (ly == lj) {
              // A relabelling cost is never negative: when the diagonal alone
              // is no better, the minimum is already known.
              const double diag = prev[yc - 1];
              v = diag >= m ? m : std::min(m, diag + relabel(x, y));
              td_row[y] = v;
            } else {
              v = std::min(m, left_of_x[ly - lj] + td_row[y]);
            }
            cur[yc] = v;
            last = v;
          }
        } else {
          for (size_t yc = 1; yc <= cols; ++yc) {
            const size_t y = lj + yc - 1;
            const double v = std::min(std::min(prev[yc] + 1.0, left_of_x[ly_of[yc] - lj] + td_row[y]),
                                      last + 1.0);
            cur[yc] = v;
            last = v;
          }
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

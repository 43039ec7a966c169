#include "bench/teds.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Programmes run side by side take a row of this many doubles at most
// (times the few live rows).
constexpr size_t kMaxLaneDoubles = size_t{1} << 18;

// Programmes of one row (a leaf of the first tree) run this many at a time.
constexpr size_t kLeafLanes = 8;

bool comparable(std::uint64_t na, std::uint64_t nb) {
  auto p = checked_product(na, nb);
  return p && *p <= kMaxTedsNodePairs;
}

// Taken by value: std::min's references keep the running value in memory.
inline double min2(double a, double b) { return b < a ? b : a; }

// Writes the characters of a UTF-8 text (at most one per byte), an invalid
// byte as one U+FFFD (as utf8_chars does); returns the end.
char32_t* write_chars(std::string_view text, char32_t* out) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      *out++ = byte;
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    *out++ = cp;
    i += len;
  }
  return out;
}

// The tree of a grid as the distance takes it: the node arrays of a
// TableTree, the cell texts in one buffer, and each cell's distinct text.
struct PreparedTree {
  std::vector<TableNodeKind> kinds;
  std::vector<std::uint32_t> leftmost;
  std::vector<std::uint32_t> keyroots;
  std::u32string chars;
  std::vector<std::uint32_t> text_id;  // node -> distinct text; kNone for rows and the table
  // Distinct texts, shortest first: offset in `chars` and length (offsets,
  // not views, so that the tree may move).
  std::vector<std::pair<size_t, size_t>> distinct;

  size_t size() const { return kinds.size(); }
  std::vector<std::u32string_view> distinct_texts() const {
    std::vector<std::u32string_view> out;
    out.reserve(distinct.size());
    for (auto [at, len] : distinct) out.emplace_back(chars.data() + at, len);
    return out;
  }
};

PreparedTree prepare(const TableGrid& grid) {
  PreparedTree t;
  const size_t n = static_cast<size_t>(table_node_count(grid));
  t.kinds.reserve(n);
  t.leftmost.reserve(n);
  size_t bytes = 0;
  for (const auto& row : grid)
    for (const std::string& cell : row) bytes += cell.size();
  t.chars.resize(bytes);
  char32_t* const chars = t.chars.data();
  char32_t* end = chars;
  std::vector<size_t> begin;  // per node: offset of its text in `chars`
  begin.reserve(n + 1);
  auto add = [&](TableNodeKind kind, size_t leftmost) {
    t.kinds.push_back(kind);
    t.leftmost.push_back(static_cast<std::uint32_t>(leftmost));
    begin.push_back(static_cast<size_t>(end - chars));
  };
  for (const auto& row : grid) {
    const size_t first = t.size();
    for (const std::string& cell : row) {
      add(TableNodeKind::cell, t.size());
      end = write_chars(cell, end);
    }
    add(TableNodeKind::row, row.empty() ? t.size() : first);
  }
  add(TableNodeKind::table, 0);
  begin.push_back(static_cast<size_t>(end - chars));
  t.chars.resize(begin.back());

  // For each leftmost-leaf value the largest node having it.
  std::vector<std::uint32_t> largest(n, kNone);
  for (size_t k = 0; k < n; ++k) largest[t.leftmost[k]] = static_cast<std::uint32_t>(k);
  t.keyroots.reserve(n);
  for (std::uint32_t k : largest)
    if (k != kNone) t.keyroots.push_back(k);
  std::sort(t.keyroots.begin(), t.keyroots.end());

  // Distinct texts, shortest first (texts of like length side by side suit
  // the batched distances).
  auto text = [&](std::uint32_t x) {
    return std::u32string_view(t.chars.data() + begin[x], begin[x + 1] - begin[x]);
  };
  std::vector<std::uint32_t> cells;
  cells.reserve(n);
  for (size_t k = 0; k < n; ++k)
    if (t.kinds[k] == TableNodeKind::cell) cells.push_back(static_cast<std::uint32_t>(k));
  std::sort(cells.begin(), cells.end(), [&](std::uint32_t p, std::uint32_t q) {
    const std::u32string_view tp = text(p), tq = text(q);
    return tp.size() != tq.size() ? tp.size() < tq.size() : tp < tq;
  });
  t.text_id.assign(n, kNone);
  t.distinct.reserve(cells.size());
  for (size_t k = 0; k < cells.size(); ++k) {
    const std::uint32_t x = cells[k];
    if (k == 0 || text(cells[k - 1]) != text(x)) t.distinct.emplace_back(begin[x], begin[x + 1] - begin[x]);
    t.text_id[x] = static_cast<std::uint32_t>(t.distinct.size() - 1);
  }
  return t;
}

// Rows of one forest-distance programme for the nodes li..li+rows-1 of a
// tree: row r (the forest of its first r nodes) is read by row r + 1 and by
// the row of the node whose subtree starts right after it. A row holds its
// slot until its last reader is done, so few slots are live at once (about
// three for a table). Row 0 is the same for every programme and has no slot.
// Rows of nodes that do not start the subtree come in groups of up to
// `kRowGroup` that may be computed together: a slot freed inside a group is
// taken again only after it.
constexpr size_t kRowGroup = 4;

struct SlotPlan {
  std::vector<std::uint32_t> slot, last_use, free_slots, group_len;
  std::vector<std::int32_t> expiring_head, expiring_next;
  size_t used = 0;

  void plan(const std::uint32_t* leftmost, size_t li, size_t rows) {
    last_use.resize(rows + 1);
    for (size_t r = 0; r <= rows; ++r) last_use[r] = static_cast<std::uint32_t>(r + 1);
    for (size_t xr = 1; xr <= rows; ++xr) {
      std::uint32_t& use = last_use[leftmost[li + xr - 1] - li];
      use = std::max(use, static_cast<std::uint32_t>(xr));
    }
    expiring_head.assign(rows + 2, -1);
    expiring_next.assign(rows + 1, -1);
    for (size_t r = 1; r <= rows; ++r) {
      expiring_next[r] = expiring_head[last_use[r]];
      expiring_head[last_use[r]] = static_cast<std::int32_t>(r);
    }
    slot.assign(rows + 1, 0);
    group_len.assign(rows + 1, 0);
    free_slots.clear();
    used = 0;
    size_t freed = 0;  // rows last read before row `freed` have given their slots back
    for (size_t r = 1; r <= rows;) {
      size_t g = 1;
      if (leftmost[li + r - 1] != li)
        while (g < kRowGroup && r + g <= rows && leftmost[li + r + g - 1] != li) ++g;
      group_len[r] = static_cast<std::uint32_t>(g);
      for (; freed < r; ++freed)
        for (std::int32_t k = expiring_head[freed]; k >= 0; k = expiring_next[static_cast<size_t>(k)])
          free_slots.push_back(slot[static_cast<size_t>(k)]);
      for (size_t q = r; q < r + g; ++q) {
        if (free_slots.empty()) {
          slot[q] = static_cast<std::uint32_t>(used++);
        } else {
          slot[q] = free_slots.back();
          free_slots.pop_back();
        }
      }
      r += g;
    }
  }
};

// G consecutive rows of one programme, none starting the subtree, computed
// together: row g + 1 takes row g's value of a column as soon as it is
// found, so the G running values advance side by side. `left[g]` is the
// row left of x's subtree (row g - 1 itself for a leaf), `td[g]` the tree
// distances of x (column yc at [yc - 1]).
template <int G>
inline void forest_rows(const double* prev, double* const* cur, const double* const* left,
                        const double* const* td, const std::uint32_t* __restrict left_col, size_t cols,
                        double first) {
  double last[G];
  double* out[G];
  const double *lt[G], *tt[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    last[g] = first + g;  // sums of ones
    out[g] = cur[g];
    lt[g] = left[g];
    tt[g] = td[g];
  }
  for (size_t yc = 1; yc <= cols; ++yc) {
    const size_t c = left_col[yc];
    double above = prev[yc];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const double o = min2(above + 1.0, lt[g][c] + tt[g][yc - 1]);
      last[g] = min2(o, last[g] + 1.0);
      out[g][yc] = last[g];
      above = last[g];
    }
  }
}

// Forest distances of K programmes of one shape side by side (lane k of
// column yc at [yc * K + k]), columns from..to-1 of one row: each programme
// is a chain along its row, and K of them keep the processor busy. Every
// cell here takes the tree distance of (x, y) already known; `td[k]` holds
// the lane's column yc at [yc - 1].
template <int K>
inline void forest_cells(const double* __restrict prev, double* __restrict cur, const double* __restrict left,
                         const double* const* td_lanes, const std::uint32_t* __restrict left_col, size_t from,
                         size_t to, double* __restrict last_io) {
  const double* td[K];
  for (int k = 0; k < K; ++k) td[k] = td_lanes[k];
#if defined(__SSE2__)
  if constexpr (K % 2 == 0) {
    constexpr int V = K / 2;
    const __m128d one = _mm_set1_pd(1.0);
    __m128d last[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) last[v] = _mm_loadu_pd(last_io + 2 * v);
    for (size_t yc = from; yc < to; ++yc) {
      const double* l = left + size_t{left_col[yc]} * K;
      const double* p = prev + yc * K;
      double* c = cur + yc * K;
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        const __m128d t = _mm_loadh_pd(_mm_load_sd(td[2 * v] + yc - 1), td[2 * v + 1] + yc - 1);
        const __m128d o =
            _mm_min_pd(_mm_add_pd(_mm_loadu_pd(p + 2 * v), one), _mm_add_pd(_mm_loadu_pd(l + 2 * v), t));
        last[v] = _mm_min_pd(o, _mm_add_pd(last[v], one));
        _mm_storeu_pd(c + 2 * v, last[v]);
      }
    }
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) _mm_storeu_pd(last_io + 2 * v, last[v]);
    return;
  }
#endif
  double last[K];
  for (int k = 0; k < K; ++k) last[k] = last_io[k];
  for (size_t yc = from; yc < to; ++yc) {
    const double* l = left + size_t{left_col[yc]} * K;
    const double* p = prev + yc * K;
    double* c = cur + yc * K;
    for (int k = 0; k < K; ++k) {
      const double o = min2(p[k] + 1.0, l[k] + td[k][yc - 1]);
      last[k] = min2(o, last[k] + 1.0);
      c[k] = last[k];
    }
  }
  for (int k = 0; k < K; ++k) last_io[k] = last[k];
}

// One-row programmes of K leaves of the first tree side by side, columns
// from..to-1: the row above and the forest left of x are row 0, so a cell
// takes fd[0][yc] + 1 = yc + 1, fd[0][left] + td = left + td (sums of ones)
// and the running value + 1. `td[k]` holds the lane's column yc at [yc - 1].
template <size_t K>
inline void leaf_cells(double* const* td_lanes, const std::uint32_t* __restrict left_col, size_t from, size_t to,
                       double* __restrict last_io) {
  const double* td[K];
  for (size_t k = 0; k < K; ++k) td[k] = td_lanes[k];
#if defined(__SSE2__)
  if constexpr (K % 2 == 0) {
    constexpr int V = static_cast<int>(K / 2);
    const __m128d one = _mm_set1_pd(1.0);
    __m128d last[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) last[v] = _mm_loadu_pd(last_io + 2 * v);
    for (size_t yc = from; yc < to; ++yc) {
      const __m128d above = _mm_set1_pd(static_cast<double>(yc + 1));
      const __m128d left = _mm_set1_pd(static_cast<double>(left_col[yc]));
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) {
        const __m128d t = _mm_loadh_pd(_mm_load_sd(td[2 * v] + yc - 1), td[2 * v + 1] + yc - 1);
        last[v] = _mm_min_pd(_mm_min_pd(above, _mm_add_pd(left, t)), _mm_add_pd(last[v], one));
      }
    }
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) _mm_storeu_pd(last_io + 2 * v, last[v]);
    return;
  }
#endif
  for (size_t yc = from; yc < to; ++yc) {
    const double above = static_cast<double>(yc + 1), left = static_cast<double>(left_col[yc]);
    for (size_t k = 0; k < K; ++k) last_io[k] = min2(min2(above, left + td[k][yc - 1]), last_io[k] + 1.0);
  }
}

// d / n for the small n cell texts mostly have, computed once: the same
// doubles as the division, without its latency.
constexpr size_t kSmallLength = 64;

// Cell distances held in 16 bits; this value and more (cells that long, few
// in any text) are kept aside.
constexpr std::uint16_t kLongDistance = 0xFFFF;

const double* small_ratios() {
  static const std::vector<double> table = [] {
    std::vector<double> t((kSmallLength + 1) * (kSmallLength + 2) / 2);
    for (size_t n = 1; n <= kSmallLength; ++n)
      for (size_t d = 0; d <= n; ++d)
        t[n * (n + 1) / 2 + d] = static_cast<double>(d) / static_cast<double>(n);
    return t;
  }();
  return table.data();
}

// Zhang-Shasha over the keyroot pairs of two trees. Tree distances of two
// leaves are their relabelling costs (a one-node programme), so they are
// written into `td` up front and the leaf-by-leaf programmes are skipped.
// The other programmes run in an order where each comes after the ones it
// reads (for a subtree pair, the pairs of smaller subtrees inside them), and
// programmes of one shape that do not read each other run side by side.
class Distance {
 public:
  Distance(const PreparedTree& a, const PreparedTree& b) : a_(a), b_(b), na_(a.size()), nb_(b.size()) {}

  double run() {
    td_.reset(new double[na_ * nb_]);
    relabel_costs();

    std::vector<std::uint32_t> a_leaves[3], a_rows, b_rows;
    std::uint32_t a_table = kNone, b_table = kNone;
    a_leaves[static_cast<size_t>(TableNodeKind::cell)].reserve(a_.keyroots.size());
    a_rows.reserve(a_.keyroots.size());
    b_rows.reserve(b_.keyroots.size());
    b_leaves_.reserve(b_.keyroots.size());
    for (std::uint32_t i : a_.keyroots) {
      if (a_.leftmost[i] == i) {
        a_leaves[static_cast<size_t>(a_.kinds[i])].push_back(i);
      } else if (a_.kinds[i] == TableNodeKind::row) {
        a_rows.push_back(i);
      } else {
        a_table = i;
      }
    }
    for (std::uint32_t j : b_.keyroots) {
      if (b_.leftmost[j] == j) {
        b_leaves_.push_back(j);
      } else if (b_.kinds[j] == TableNodeKind::row) {
        b_rows.push_back(j);
      } else {
        b_table = j;
      }
    }
    for (std::uint32_t j : b_leaves_) {
      leaf_cost_row_.push_back(b_.kinds[j] != TableNodeKind::row ? 1.0 : 0.0);
      leaf_cost_table_.push_back(b_.kinds[j] != TableNodeKind::table ? 1.0 : 0.0);
    }

    // Leaves of the first tree against the inner subtrees of the second
    // (each programme one row), the second's in ascending order.
    std::vector<std::uint32_t> b_inner = b_rows;
    if (b_table != kNone) b_inner.push_back(b_table);
    for (std::uint32_t j : b_inner) {
      plan_columns(j);
      for (const auto& leaves : a_leaves)
        for (size_t s = 0; s < leaves.size(); s += kLeafLanes) {
          std::uint32_t lanes[kLeafLanes];
          for (size_t k = 0; k < kLeafLanes; ++k) lanes[k] = leaves[std::min(s + k, leaves.size() - 1)];
          leaf_programmes(lanes, j);
        }
    }

    // Rows of one size are programmes of one shape.
    auto by_size = [](const PreparedTree& t, std::vector<std::uint32_t>& roots) {
      std::stable_sort(roots.begin(), roots.end(), [&](std::uint32_t p, std::uint32_t q) {
        return p - t.leftmost[p] < q - t.leftmost[q];
      });
    };
    auto each_size = [](const PreparedTree& t, const std::vector<std::uint32_t>& roots, auto&& f) {
      for (size_t s = 0; s < roots.size();) {
        size_t e = s + 1;
        const size_t size = roots[s] - t.leftmost[roots[s]];
        while (e < roots.size() && roots[e] - t.leftmost[roots[e]] == size) ++e;
        f(roots.data() + s, e - s);
        s = e;
      }
    };
    by_size(b_, b_rows);
    by_size(a_, a_rows);

    // Rows of the first tree against the leaves and rows of the second, then
    // against the second table.
    for (std::uint32_t i : a_rows) {
      plan_rows(i);
      columns(i);
      each_size(b_, b_rows, [&](const std::uint32_t* js, size_t n) {
        plan_columns(js[0]);
        side_by_side(js, n, i, true);
      });
    }
    if (b_table != kNone) {
      plan_columns(b_table);
      each_size(a_, a_rows, [&](const std::uint32_t* is, size_t n) {
        plan_rows(is[0]);
        side_by_side(is, n, b_table, false);
      });
    }

    // The first table against everything.
    if (a_table != kNone) {
      plan_rows(a_table);
      columns(a_table);
      each_size(b_, b_rows, [&](const std::uint32_t* js, size_t n) {
        plan_columns(js[0]);
        side_by_side(js, n, a_table, true);
      });
      if (b_table != kNone) {
        plan_columns(b_table);
        programmes<1>(&a_table, &b_table);
      }
    }
    return td_[na_ * nb_ - 1];
  }

 private:
  // Tree distances of leaf pairs (their relabelling costs), zero elsewhere.
  void relabel_costs() {
    const std::vector<std::u32string_view> a_texts = a_.distinct_texts(), b_texts = b_.distinct_texts();
    const size_t da = a_texts.size(), db = b_texts.size();
    // Per node of the second tree: its distinct text, or db for a leaf of
    // another kind, db + 1 for an inner node.
    std::vector<std::uint32_t> code(nb_);
    for (size_t y = 0; y < nb_; ++y) {
      code[y] = b_.kinds[y] == TableNodeKind::cell ? b_.text_id[y]
                : b_.leftmost[y] == y              ? static_cast<std::uint32_t>(db)
                                                   : static_cast<std::uint32_t>(db + 1);
    }
    std::vector<std::uint32_t> head(da, kNone), next(na_, kNone);
    for (size_t x = na_; x-- > 0;)
      if (a_.kinds[x] == TableNodeKind::cell) {
        next[x] = head[a_.text_id[x]];
        head[a_.text_id[x]] = static_cast<std::uint32_t>(x);
      }
    // Each pair's distance is found with the longer text as the pattern:
    // the batched distances take one step per character of the other text.
    // Both lists are shortest first, so the texts shorter than a pattern
    // are a prefix of the other list. Distances with the second tree's text
    // as the pattern wait in a matrix (16 bits; the rare longer ones aside).
    std::vector<std::uint16_t> waiting;
    std::unordered_map<std::uint64_t, size_t> waiting_long;
    std::vector<size_t> distance(std::max(da, db));
    auto shorter_than = [](const std::vector<std::u32string_view>& texts, size_t n) {
      return static_cast<size_t>(std::partition_point(texts.begin(), texts.end(),
                                                      [&](std::u32string_view t) { return t.size() < n; }) -
                                 texts.begin());
    };
    for (size_t ib = 0; ib < db; ++ib) {
      const size_t n = shorter_than(a_texts, b_texts[ib].size());
      if (n == 0) continue;
      if (waiting.empty()) waiting.resize(da * db);
      CharPattern(b_texts[ib]).distances(std::span(a_texts.data(), n), std::span(distance.data(), n));
      for (size_t ia = 0; ia < n; ++ia) {
        std::uint16_t& w = waiting[ia * db + ib];
        if (distance[ia] < kLongDistance) {
          w = static_cast<std::uint16_t>(distance[ia]);
        } else {
          w = kLongDistance;
          waiting_long[std::uint64_t{ia} << 32 | ib] = distance[ia];
        }
      }
    }
    // The cost of a pair is d / longer length: from the table of ratios by
    // the longer length's row, or divided for long texts.
    const double* const ratio = small_ratios();
    std::vector<std::uint32_t> b_ratio_row(db);
    for (size_t ib = 0; ib < db; ++ib) {
      const size_t n = b_texts[ib].size();
      b_ratio_row[ib] = n <= kSmallLength ? static_cast<std::uint32_t>(n * (n + 1) / 2) : kNone;
    }
    std::vector<double> cost(db + 2);
    cost[db] = 1.0;
    cost[db + 1] = 0.0;
    for (size_t ia = 0; ia < da; ++ia) {
      const std::u32string_view s = a_texts[ia];
      const size_t la = s.size();
      // Texts of the second tree up to this one's length: this one is the
      // longer (both empty: cost 0).
      const size_t n = shorter_than(b_texts, la + 1);
      if (n > 0) CharPattern(s).distances(std::span(b_texts.data(), n), std::span(distance.data(), n));
      if (la == 0) {
        std::fill(cost.begin(), cost.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
      } else if (la <= kSmallLength) {
        const double* row = ratio + la * (la + 1) / 2;
        for (size_t ib = 0; ib < n; ++ib) cost[ib] = row[distance[ib]];
      } else {
        for (size_t ib = 0; ib < n; ++ib)
          cost[ib] = static_cast<double>(distance[ib]) / static_cast<double>(la);
      }
      // The longer ones: their distances wait in the matrix (left empty,
      // and never offset into, when no text of the second tree is longer).
      const std::uint16_t* w = n < db ? waiting.data() + ia * db : nullptr;
      for (size_t ib = n; ib < db; ++ib) {
        if (b_ratio_row[ib] != kNone) {
          cost[ib] = ratio[b_ratio_row[ib] + w[ib]];
        } else {
          const size_t d = w[ib] == kLongDistance ? waiting_long.at(std::uint64_t{ia} << 32 | ib) : w[ib];
          cost[ib] = static_cast<double>(d) / static_cast<double>(b_texts[ib].size());
        }
      }
      for (std::uint32_t x = head[ia]; x != kNone; x = next[x]) {
        double* row = td_.get() + size_t{x} * nb_;
        for (size_t y = 0; y < nb_; ++y) row[y] = cost[code[y]];
      }
    }
    for (size_t x = 0; x < na_; ++x) {
      if (a_.kinds[x] == TableNodeKind::cell) continue;
      double* row = td_.get() + x * nb_;
      const bool leaf = a_.leftmost[x] == x;
      for (size_t y = 0; y < nb_; ++y)
        row[y] = leaf && b_.leftmost[y] == y && b_.kinds[y] != a_.kinds[x] ? 1.0 : 0.0;
    }
  }

  // Row slots for programmes whose first-tree subtree has i's shape.
  void plan_rows(std::uint32_t i) {
    const size_t li = a_.leftmost[i];
    rows_ = i - li + 1;
    slots_.plan(a_.leftmost.data(), li, rows_);
  }

  // Per column of programmes whose second-tree subtree has j's shape: the
  // column left of y's subtree, and the columns where y starts the subtree
  // too (where a relabelling may apply).
  void plan_columns(std::uint32_t j) {
    const size_t lj = b_.leftmost[j];
    cols_ = j - lj + 1;
    left_col_.resize(cols_ + 1);
    path_cols_.clear();
    for (size_t yc = 1; yc <= cols_; ++yc) {
      left_col_[yc] = b_.leftmost[lj + yc - 1] - static_cast<std::uint32_t>(lj);
      if (left_col_[yc] == 0) path_cols_.push_back(static_cast<std::uint32_t>(yc));
    }
  }

  // The programmes of `roots` (one shape) against `other`, up to eight at a
  // time: roots of the second tree when `roots_in_b`, else of the first.
  void side_by_side(const std::uint32_t* roots, size_t count, std::uint32_t other, bool roots_in_b) {
    // Lanes cost memory in proportion to the row length; very long rows run
    // fewer at a time.
    size_t most = 8;
    while (most > 1 && (cols_ + 1) * most > kMaxLaneDoubles) most /= 2;
    std::uint32_t lanes[8], others[8];
    std::fill(others, others + 8, other);
    for (size_t s = 0; s < count;) {
      const size_t n = std::min(most, count - s);
      const size_t k_lanes = n == 1 ? 1 : n == 2 ? 2 : n <= 4 ? 4 : 8;
      for (size_t k = 0; k < k_lanes; ++k) lanes[k] = roots[s + std::min(k, n - 1)];  // padded with a copy
      const std::uint32_t* is = roots_in_b ? others : lanes;
      const std::uint32_t* js = roots_in_b ? lanes : others;
      switch (k_lanes) {
        case 1: programmes<1>(is, js); break;
        case 2: programmes<2>(is, js); break;
        case 4: programmes<4>(is, js); break;
        default: programmes<8>(is, js); break;
      }
      s += n;
    }
  }

  // Row 0 of a programme (y for column y, sums of ones being exact), K lanes.
  template <int K>
  const double* ramp(size_t cols) {
    std::vector<double>& r = ramps_[K == 1 ? 0 : K == 2 ? 1 : K == 4 ? 2 : 3];
    const size_t have = r.size() / K;
    if (have <= cols) {
      r.resize((cols + 1) * K);
      for (size_t y = have; y <= cols; ++y)
        for (int k = 0; k < K; ++k) r[y * K + k] = static_cast<double>(y);
    }
    return r.data();
  }

  // K programmes (is[k], js[k]) of the shapes planned.
  template <int K>
  void programmes(const std::uint32_t* is, const std::uint32_t* js) {
    std::uint32_t li[K], lj[K];
    for (int k = 0; k < K; ++k) {
      li[k] = a_.leftmost[is[k]];
      lj[k] = b_.leftmost[js[k]];
    }
    const size_t rows = rows_, cols = cols_;
    const std::uint32_t* const alm = a_.leftmost.data();
    const std::uint32_t* const blm = b_.leftmost.data();
    const std::uint32_t* const left_col = left_col_.data();
    const size_t row_len = (cols + 1) * K;
    if (fd_.size() < slots_.used * row_len) fd_.resize(slots_.used * row_len);
    double* const fd = fd_.data();
    const double* const ramp = this->ramp<K>(cols);
    const std::uint32_t* const slot = slots_.slot.data();
    auto row_at = [&](size_t r) -> const double* { return r == 0 ? ramp : fd + slot[r] * row_len; };

    for (size_t xr = 1; xr <= rows; ++xr) {
      if constexpr (K == 1) {
        const size_t g = slots_.group_len[xr];
        if (g > 1) {
          double* cur[kRowGroup];
          const double* left[kRowGroup];
          const double* td[kRowGroup];
          for (size_t q = 0; q < g; ++q) {
            const size_t x = li[0] + xr - 1 + q;
            cur[q] = fd + slot[xr + q] * row_len;
            cur[q][0] = static_cast<double>(xr + q);
            left[q] = row_at(alm[x] - li[0]);
            td[q] = td_.get() + x * nb_ + lj[0];
          }
          const double* prev = row_at(xr - 1);
          const double first = static_cast<double>(xr);
          switch (g) {
            case 2: forest_rows<2>(prev, cur, left, td, left_col, cols, first); break;
            case 3: forest_rows<3>(prev, cur, left, td, left_col, cols, first); break;
            default: forest_rows<4>(prev, cur, left, td, left_col, cols, first); break;
          }
          xr += g - 1;
          continue;
        }
      }
      const size_t x0 = li[0] + xr - 1;
      const size_t left_row = alm[x0] - li[0];
      const double* prev = row_at(xr - 1);
      double* cur = fd + slot[xr] * row_len;
      const double* left = row_at(left_row);
      double* td[K];
      for (int k = 0; k < K; ++k) td[k] = td_.get() + (li[k] + xr - 1) * nb_ + lj[k];
      double last[K];
      for (int k = 0; k < K; ++k) last[k] = cur[k] = static_cast<double>(xr);  // sums of ones
      if (left_row != 0) {
        forest_cells<K>(prev, cur, left, td, left_col, 1, cols + 1, last);
        continue;
      }
      // x starts the subtree: where y does too, (x, y) is a subtree pair
      // whose tree distance is found here and stored. Two leaves keep the
      // relabelling cost already stored; for the others the cost is 1 when
      // the kinds differ, 0 for two rows or two tables.
      const bool x_leaf = alm[x0] == x0;
      size_t from = 1;
      for (std::uint32_t yc : path_cols_) {
        const size_t y0 = lj[0] + yc - 1;
        if (x_leaf && blm[y0] == y0) continue;
        forest_cells<K>(prev, cur, left, td, left_col, from, yc, last);
        const double relabel = a_.kinds[x0] != b_.kinds[y0] ? 1.0 : 0.0;
        for (int k = 0; k < K; ++k) {
          const double o = min2(prev[yc * K + k] + 1.0, prev[(yc - 1) * K + k] + relabel);
          last[k] = min2(o, last[k] + 1.0);
          cur[yc * K + k] = last[k];
          td[k][yc - 1] = last[k];
        }
        from = yc + 1;
      }
      forest_cells<K>(prev, cur, left, td, left_col, from, cols + 1, last);
    }
  }

  // Programmes of leaves of the first tree (one kind; padded with copies)
  // against j, planned: one row each, whose row above and forest left of x
  // are row 0, so only the running values are kept.
  void leaf_programmes(const std::uint32_t* is, std::uint32_t j) {
    constexpr size_t K = kLeafLanes;
    const size_t lj = b_.leftmost[j], cols = cols_;
    const std::uint32_t* const left_col = left_col_.data();
    double* td[K];
    for (size_t k = 0; k < K; ++k) td[k] = td_.get() + size_t{is[k]} * nb_ + lj;  // column yc at [yc - 1]
    double last[K];
    for (size_t k = 0; k < K; ++k) last[k] = 1.0;  // fd[1][0]
    auto forest = [&](size_t from, size_t to) { leaf_cells<K>(td, left_col, from, to, last); };
    // Where y starts the subtree and is an inner node, (x, y) is a subtree
    // pair: relabelling a leaf as a row or table costs 1 unless the kinds
    // agree; fd[0][yc - 1] = yc - 1.
    size_t from = 1;
    for (std::uint32_t yc : path_cols_) {
      const size_t y = lj + yc - 1;
      if (b_.leftmost[y] == y) continue;
      forest(from, yc);
      const double relabel = a_.kinds[is[0]] != b_.kinds[y] ? 1.0 : 0.0;
      const double above = static_cast<double>(yc + 1), diag = static_cast<double>(yc - 1);
      for (size_t k = 0; k < K; ++k) {
        last[k] = min2(min2(above, diag + relabel), last[k] + 1.0);
        td[k][yc - 1] = last[k];
      }
      from = yc + 1;
    }
    forest(from, cols + 1);
  }

  // The programmes of inner node i against every leaf keyroot of the second
  // tree: one column each, run side by side as one running value per leaf,
  // so a row of i's subtree touches one row of `td`.
  void columns(std::uint32_t i) {
    const size_t n = b_leaves_.size();
    if (n == 0) return;
    const size_t li = a_.leftmost[i], rows = i - li + 1;
    column_.assign(n, 1.0);  // fd[0][1] = 0 + 1
    const std::uint32_t* const leaves = b_leaves_.data();
    double* const column = column_.data();
    for (size_t xr = 1; xr <= rows; ++xr) {
      const size_t x = li + xr - 1;
      const size_t left_row = a_.leftmost[x] - li;
      const double ins = static_cast<double>(xr + 1);  // fd[xr][0] + 1
      double* const td_row = td_.get() + x * nb_;
      if (left_row == 0 && a_.leftmost[x] != x) {
        const double diag = static_cast<double>(xr - 1);  // fd[xr - 1][0]
        const double* cost = (a_.kinds[x] == TableNodeKind::row ? leaf_cost_row_ : leaf_cost_table_).data();
        for (size_t k = 0; k < n; ++k) {
          const double v = min2(min2(column[k] + 1.0, ins), diag + cost[k]);
          td_row[leaves[k]] = v;
          column[k] = v;
        }
      } else {
        // A leaf pair's stored cost is its relabelling cost, so one formula
        // serves x = li too; fd[left_row][0] is exactly left_row.
        const double left = static_cast<double>(left_row);
        size_t k = 0;
#if defined(__SSE2__)
        const __m128d one = _mm_set1_pd(1.0), left2 = _mm_set1_pd(left), ins2 = _mm_set1_pd(ins);
        for (; k + 2 <= n; k += 2) {
          const __m128d t = _mm_loadh_pd(_mm_load_sd(td_row + leaves[k]), td_row + leaves[k + 1]);
          const __m128d c = _mm_add_pd(_mm_loadu_pd(column + k), one);
          _mm_storeu_pd(column + k, _mm_min_pd(_mm_min_pd(c, _mm_add_pd(left2, t)), ins2));
        }
#endif
        for (; k < n; ++k) column[k] = min2(min2(column[k] + 1.0, left + td_row[leaves[k]]), ins);
      }
    }
  }

  const PreparedTree& a_;
  const PreparedTree& b_;
  const size_t na_, nb_;
  std::unique_ptr<double[]> td_;
  std::vector<double> ramps_[4], fd_, column_, leaf_cost_row_, leaf_cost_table_;
  std::vector<std::uint32_t> b_leaves_, left_col_, path_cols_;
  SlotPlan slots_;
  size_t rows_ = 0, cols_ = 0;
};

double teds_prepared(const PreparedTree& a, const PreparedTree& b) {
  const double ted = Distance(a, b).run();
  const double sim = 1.0 - ted / static_cast<double>(std::max(a.size(), b.size()));
  return std::min(1.0, std::max(0.0, sim));
}

}  // namespace

std::uint64_t table_node_count(const TableGrid& grid) {
  std::uint64_t n = 1 + grid.size();
  for (const auto& row : grid) n += row.size();
  return n;
}

namespace {

// Appends the words of a row's cells (split as split_space does), each after
// a single space unless `out` ends where the row started.
void append_row_words(const std::vector<std::string>& row, std::string& out) {
  const size_t start = out.size();
  for (const std::string& cell : row) {
    const std::string_view s = cell;
    size_t i = 0;
    while (i < s.size()) {
      while (size_t l = space_at(s, i)) i += l;
      if (i >= s.size()) break;
      const size_t word = i;
      while (i < s.size() && !space_at(s, i)) ++i;
      if (out.size() > start) out.push_back(' ');
      out.append(s.substr(word, i - word));
    }
  }
}

}  // namespace

std::string join_row_cells(const std::vector<std::string>& row) {
  std::string out;
  append_row_words(row, out);
  return out;
}

std::u32string join_cells(const std::vector<TableGrid>& grids) {
  std::string text;
  bool first = true;
  for (const TableGrid& grid : grids)
    for (const auto& row : grid) {
      if (!first) text.push_back('\n');
      first = false;
      append_row_words(row, text);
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
  std::vector<std::uint32_t> largest(t.size(), kNone);
  for (size_t k = 0; k < t.size(); ++k) largest[t.leftmost[k]] = static_cast<std::uint32_t>(k);
  for (std::uint32_t k : largest)
    if (k != kNone) t.keyroots.push_back(k);
  std::sort(t.keyroots.begin(), t.keyroots.end());
  return t;
}

std::optional<double> teds(const TableGrid& predicted, const TableGrid& truth) {
  if (!comparable(table_node_count(predicted), table_node_count(truth))) return std::nullopt;
  return teds_prepared(prepare(predicted), prepare(truth));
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
  // Each tree is prepared once, when first compared.
  std::vector<std::optional<PreparedTree>> pred_trees(predicted.size());
  double sum = 0.0;
  for (const TableGrid& t : truth) {
    const std::uint64_t tn = table_node_count(t);
    std::optional<PreparedTree> truth_tree;
    double best = 0.0;
    for (size_t k = 0; k < predicted.size(); ++k) {
      if (!comparable(table_node_count(predicted[k]), tn)) continue;
      if (!truth_tree) truth_tree = prepare(t);
      if (!pred_trees[k]) pred_trees[k] = prepare(predicted[k]);
      const double v = teds_prepared(*pred_trees[k], *truth_tree);
      if (v > best) best = v;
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

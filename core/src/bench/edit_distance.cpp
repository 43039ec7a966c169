#include "bench/edit_distance.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTOREL_AVX2 1
#endif

#include "strings.hpp"

namespace vantorel {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Dense ids for the symbols of the pattern: a direct table for small symbols
// (ASCII and Latin-1 characters) and an open-addressing table for the rest.
class SymbolIndex {
 public:
  SymbolIndex() { small_.fill(kNone); }

  std::uint32_t add(std::uint32_t sym) {
    if (sym < small_.size()) {
      std::uint32_t& slot = small_[sym];
      if (slot == kNone) slot = count_++;
      return slot;
    }
    return add_large(sym);
  }

  std::uint32_t find(std::uint32_t sym) const { return sym < small_.size() ? small_[sym] : find_large(sym); }

  std::uint32_t count() const { return count_; }

 private:
  [[gnu::noinline]] std::uint32_t add_large(std::uint32_t sym) {
    if (sym == kNone) {
      if (none_id_ == kNone) none_id_ = count_++;
      return none_id_;
    }
    if ((large_count_ + 1) * 2 > keys_.size()) grow();
    size_t at = probe(sym);
    if (keys_[at] == kNone) {
      keys_[at] = sym;
      ids_[at] = count_++;
      ++large_count_;
    }
    return ids_[at];
  }

  [[gnu::noinline]] std::uint32_t find_large(std::uint32_t sym) const {
    if (sym == kNone) return none_id_;
    if (keys_.empty()) return kNone;
    size_t at = probe(sym);
    return keys_[at] == kNone ? kNone : ids_[at];
  }

  size_t probe(std::uint32_t sym) const {
    const size_t mask = keys_.size() - 1;
    size_t at = (static_cast<size_t>(sym) * 0x9E3779B97F4A7C15ull >> 32) & mask;
    while (keys_[at] != kNone && keys_[at] != sym) at = (at + 1) & mask;
    return at;
  }

  void grow() {
    std::vector<std::uint32_t> old_keys = std::move(keys_), old_ids = std::move(ids_);
    size_t cap = old_keys.empty() ? 64 : old_keys.size() * 2;
    keys_.assign(cap, kNone);
    ids_.assign(cap, 0);
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kNone) continue;
      size_t at = probe(old_keys[i]);
      keys_[at] = old_keys[i];
      ids_[at] = old_ids[i];
    }
  }

  // kNone marks empty slots; the symbol of that value has its own id.
  std::array<std::uint32_t, 256> small_;
  std::uint32_t none_id_ = kNone;
  std::vector<std::uint32_t> keys_, ids_;
  std::uint32_t count_ = 0;
  size_t large_count_ = 0;
};

// One column step of the bit-parallel programme for one 64-row block: the
// vertical deltas (vp, vn) are updated in place; the horizontal delta coming
// in at the block's top (hp_carry, hn_carry) is replaced by the one going out
// at its bottom.
inline void advance_block(std::uint64_t eq, std::uint64_t& vp, std::uint64_t& vn,
                          std::uint64_t& hp_carry, std::uint64_t& hn_carry) {
  const std::uint64_t x = eq | hn_carry;
  const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
  std::uint64_t hp = vn | ~(d0 | vp);
  std::uint64_t hn = d0 & vp;
  const std::uint64_t hp_out = hp >> 63;
  const std::uint64_t hn_out = hn >> 63;
  hp = (hp << 1) | hp_carry;
  hn = (hn << 1) | hn_carry;
  vp = hn | ~(d0 | hp);
  vn = hp & d0;
  hp_carry = hp_out;
  hn_carry = hn_out;
}

// Portable population count (std::popcount becomes a library call without
// a processor-specific build).
inline size_t bit_count(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<size_t>((v * 0x0101010101010101ull) >> 56);
}

// The single-word programme (the pattern fits one word). Only the vertical
// deltas are kept: after n columns the distance is n plus the sum of the
// last column's vertical deltas.
struct WordState {
  std::uint64_t vp = ~0ull, vn = 0;

  void step(std::uint64_t eq) {
    const std::uint64_t d0 = (((eq & vp) + vp) ^ vp) | eq | vn;
    std::uint64_t hp = vn | ~(d0 | vp);
    const std::uint64_t hn = (d0 & vp) << 1;
    hp = (hp << 1) | 1;  // row 0 grows by one per column
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }

  size_t distance(size_t m, size_t n) const {
    const std::uint64_t rows = m == 64 ? ~0ull : (1ull << m) - 1;
    return n + bit_count(vp & rows) - bit_count(vn & rows);
  }
};

// Readable zero words around the match table and the vertical-delta arrays:
// the vector walks read (and write, in the arrays) a few blocks past either
// end of the band instead of testing for its edges.
constexpr size_t kPad = 16;

// Match masks of every symbol: one row of `blocks` words per symbol id; the
// row of id k (symbols absent from the pattern) is all zero.
struct MatchTable {
  std::vector<std::uint64_t> words;
  size_t blocks = 0;

  MatchTable(const std::vector<std::uint32_t>& pat, std::uint32_t k) : blocks((pat.size() + 63) / 64) {
    words.assign(kPad + (static_cast<size_t>(k) + 1) * blocks + kPad, 0);
    std::uint64_t* rows = words.data() + kPad;
    for (size_t i = 0; i < pat.size(); ++i) rows[pat[i] * blocks + i / 64] |= 1ull << (i % 64);
  }
  const std::uint64_t* row0() const { return words.data() + kPad; }
};

// Match masks of a dense table; the text holds each column's row offset.
struct DenseSource {
  const std::uint64_t* table;
  using Lane = const std::uint64_t*;
  Lane start(std::uint32_t row, size_t /*first_block*/) const { return table + row; }
  static std::uint64_t next(Lane& lane, size_t b) { return lane[b]; }
};

// Match masks of a sparse table: for each symbol only the blocks it occurs
// in, ascending.
struct SparseSource {
  struct Entry {
    std::uint32_t block;
    std::uint64_t mask;
  };
  const Entry* entries;
  const size_t* start_of;  // symbol -> first entry; start_of[k + 1] ends the last
  struct Lane {
    const Entry* at;
    const Entry* end;
  };
  Lane start(std::uint32_t sym, size_t first_block) const {
    const Entry* begin = entries + start_of[sym];
    const Entry* end = entries + start_of[sym + 1];
    begin = std::lower_bound(begin, end, first_block,
                             [](const Entry& e, size_t b) { return e.block < b; });
    return Lane{begin, end};
  }
  static std::uint64_t next(Lane& lane, size_t b) {
    if (lane.at != lane.end && lane.at->block == b) return (lane.at++)->mask;
    return 0;
  }
};

#ifdef VANTOREL_AVX2

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return yes;
}

#define VANTOREL_VECTOR __attribute__((target("avx2,popcnt")))
#define VANTOREL_VECTOR_INLINE __attribute__((target("avx2,popcnt"), always_inline)) inline

// advance_block on four independent blocks, with the positive horizontal
// carry kept negated (nhp = 1 - hp): ~hp comes out of one and-not, which
// shortens the chain from one column's deltas to the next.
VANTOREL_VECTOR_INLINE void advance4(__m256i eq, __m256i& vp, __m256i& vn, __m256i& nhp_carry,
                                     __m256i& hn_carry) {
  const __m256i x = _mm256_or_si256(eq, hn_carry);
  const __m256i sum = _mm256_add_epi64(_mm256_and_si256(x, vp), vp);
  const __m256i d0 = _mm256_or_si256(_mm256_xor_si256(sum, vp), _mm256_or_si256(x, vn));
  __m256i nhp = _mm256_andnot_si256(vn, _mm256_or_si256(d0, vp));  // ~(vn | ~(d0 | vp))
  __m256i hn = _mm256_and_si256(d0, vp);
  const __m256i nhp_out = _mm256_srli_epi64(nhp, 63);
  const __m256i hn_out = _mm256_srli_epi64(hn, 63);
  nhp = _mm256_or_si256(_mm256_slli_epi64(nhp, 1), nhp_carry);  // ~((hp << 1) | hp_carry)
  hn = _mm256_or_si256(_mm256_slli_epi64(hn, 1), hn_carry);
  vp = _mm256_or_si256(hn, _mm256_andnot_si256(d0, nhp));
  vn = _mm256_andnot_si256(nhp, d0);
  nhp_carry = nhp_out;
  hn_carry = hn_out;
}

// WordState::step on four independent words (the same negation).
VANTOREL_VECTOR_INLINE void word_step4(__m256i eq, __m256i& vp, __m256i& vn) {
  const __m256i sum = _mm256_add_epi64(_mm256_and_si256(eq, vp), vp);
  const __m256i d0 = _mm256_or_si256(_mm256_xor_si256(sum, vp), _mm256_or_si256(eq, vn));
  const __m256i nhp = _mm256_slli_epi64(_mm256_andnot_si256(vn, _mm256_or_si256(d0, vp)), 1);  // row 0 adds one
  const __m256i hn = _mm256_slli_epi64(_mm256_and_si256(d0, vp), 1);
  vp = _mm256_or_si256(hn, _mm256_andnot_si256(d0, nhp));
  vn = _mm256_andnot_si256(nhp, d0);
}

// Moves every element up one place (element 3 to 0).
VANTOREL_VECTOR_INLINE __m256i rotate_up(__m256i v) {
  return _mm256_permute4x64_epi64(v, _MM_SHUFFLE(2, 1, 0, 3));
}
// Moves every element down one place (element 0 to 3).
VANTOREL_VECTOR_INLINE __m256i rotate_down(__m256i v) {
  return _mm256_permute4x64_epi64(v, _MM_SHUFFLE(0, 3, 2, 1));
}

VANTOREL_VECTOR_INLINE __m256i gather4(const std::uint64_t* p0, const std::uint64_t* p1,
                                       const std::uint64_t* p2, const std::uint64_t* p3, size_t i) {
  return _mm256_set_epi64x(static_cast<long long>(p3[i]), static_cast<long long>(p2[i]),
                           static_cast<long long>(p1[i]), static_cast<long long>(p0[i]));
}

// kLaneBit + 8 - g, read as eight 64-bit elements, is all ones in element g
// only.
alignas(32) constexpr std::int64_t kLaneBit[16] = {0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};

VANTOREL_VECTOR_INLINE __m256i lane_mask(size_t g, size_t half) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneBit + 8 + 4 * half - g));
}

// The column sum of one block's vertical deltas (the rows of `rows`).
VANTOREL_VECTOR_INLINE std::int64_t delta_sum(std::uint64_t vp, std::uint64_t vn, std::uint64_t rows) {
  return static_cast<std::int64_t>(__builtin_popcountll(vp & rows)) -
         static_cast<std::int64_t>(__builtin_popcountll(vn & rows));
}

// Eight columns (j + 1 ... j + 8) over blocks f ... f + w - 1 of a dense
// table, column j + g one block behind column j + g - 1: at step t lane g
// works on block t - g, so the carry chains of neighbouring blocks overlap.
// `row[g]` points at block f of column j + g's match row, `vp`/`vn` at block
// f of the vertical deltas (column j in, column j + 8 out). Before a lane
// reaches the band and after it leaves, it works on blocks outside it: their
// match words and deltas are read from the padding or from blocks no longer
// (or not yet) in use, and only blocks above the band are written, so the
// steps need no edge tests. Adds to `bottom` the horizontal deltas of the
// band's last row over the eight columns.
VANTOREL_VECTOR void tiles8(const std::uint64_t* const row[8], std::uint64_t* vp, std::uint64_t* vn,
                            size_t w, std::int64_t& bottom) {
  const std::uint64_t* p0 = row[0];
  const std::uint64_t* p1 = row[1] - 1;
  const std::uint64_t* p2 = row[2] - 2;
  const std::uint64_t* p3 = row[3] - 3;
  const std::uint64_t* p4 = row[4] - 4;
  const std::uint64_t* p5 = row[5] - 5;
  const std::uint64_t* p6 = row[6] - 6;
  const std::uint64_t* p7 = row[7] - 7;
  __m256i vp_a = _mm256_set1_epi64x(static_cast<long long>(vp[0]));
  __m256i vn_a = _mm256_set1_epi64x(static_cast<long long>(vn[0]));
  __m256i vp_b = _mm256_setzero_si256(), vn_b = _mm256_setzero_si256();
  __m256i hp_a = _mm256_setzero_si256(), hn_a = _mm256_setzero_si256();
  __m256i hp_b = _mm256_setzero_si256(), hn_b = _mm256_setzero_si256();
  __m256i bottom_a = _mm256_setzero_si256(), bottom_b = _mm256_setzero_si256();
  const size_t steps = w + 7;
  for (size_t t = 0; t < steps; ++t) {
    if (t < 8) {
      // Lane t enters the band at its first block: the row above it grows by
      // one per column.
      const __m256i ma = lane_mask(t, 0), mb = lane_mask(t, 1);
      hp_a = _mm256_andnot_si256(ma, hp_a);  // negated: hp 1
      hp_b = _mm256_andnot_si256(mb, hp_b);
      hn_a = _mm256_andnot_si256(ma, hn_a);
      hn_b = _mm256_andnot_si256(mb, hn_b);
    }
    const __m256i eq_a = gather4(p0, p1, p2, p3, t);
    const __m256i eq_b = gather4(p4, p5, p6, p7, t);
    advance4(eq_a, vp_a, vn_a, hp_a, hn_a);
    advance4(eq_b, vp_b, vn_b, hp_b, hn_b);
    if (t + 1 >= w) {
      // Lane t + 1 - w has just done the band's last block.
      const size_t g = t + 1 - w;
      const __m256i ma = lane_mask(g, 0), mb = lane_mask(g, 1);
      // hp - hn = 1 - (nhp + hn); the eight lanes each pass once.
      bottom_a = _mm256_add_epi64(bottom_a, _mm256_and_si256(_mm256_add_epi64(hp_a, hn_a), ma));
      bottom_b = _mm256_add_epi64(bottom_b, _mm256_and_si256(_mm256_add_epi64(hp_b, hn_b), mb));
    }
    // Block t - g is next needed by lane g + 1: the deltas move up one lane;
    // lane 0 reads its next block, lane 7's block is written back.
    const __m256i pa = rotate_up(vp_a), pb = rotate_up(vp_b);
    const __m256i qa = rotate_up(vn_a), qb = rotate_up(vn_b);
    const std::ptrdiff_t back = static_cast<std::ptrdiff_t>(t) - 7;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(vp + back), _mm256_castsi256_si128(pb));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(vn + back), _mm256_castsi256_si128(qb));
    vp_a = _mm256_blend_epi32(pa, _mm256_set1_epi64x(static_cast<long long>(vp[t + 1])), 0x03);
    vn_a = _mm256_blend_epi32(qa, _mm256_set1_epi64x(static_cast<long long>(vn[t + 1])), 0x03);
    vp_b = _mm256_blend_epi32(pb, pa, 0x03);
    vn_b = _mm256_blend_epi32(qb, qa, 0x03);
  }
  alignas(32) std::int64_t sums[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), _mm256_add_epi64(bottom_a, bottom_b));
  bottom += 8 - (sums[0] + sums[1] + sums[2] + sums[3]);
}

// Match words of the S = 4V elements of a strip at column c: element e works
// on block top + e of column c - e.
template <int V>
VANTOREL_VECTOR_INLINE void strip_gather(const std::uint64_t* top, const std::uint32_t* off, std::ptrdiff_t c,
                                         __m256i (&eq)[V]) {
#pragma GCC unroll 2
  for (int v = 0; v < V; ++v) {
    const std::ptrdiff_t e = 4 * v;
    eq[v] = _mm256_set_epi64x(static_cast<long long>(top[off[c - e - 3] + e + 3]),
                              static_cast<long long>(top[off[c - e - 2] + e + 2]),
                              static_cast<long long>(top[off[c - e - 1] + e + 1]),
                              static_cast<long long>(top[off[c - e] + e]));
  }
}

// One strip step: the carries leaving each element enter the one below; the
// first element's comes from the row above the strip, which grows by one
// per column. The positive carries `hp` are kept negated.
template <int V>
VANTOREL_VECTOR_INLINE void strip_step(const std::uint64_t* top, const std::uint32_t* off, std::ptrdiff_t c,
                                       __m256i (&vp)[V], __m256i (&vn)[V], __m256i (&hp)[V],
                                       __m256i (&hn)[V]) {
  __m256i eq[V];
  strip_gather<V>(top, off, c, eq);
  const __m256i hp0 = rotate_up(hp[0]), hn0 = rotate_up(hn[0]);
  if constexpr (V == 2) {
    const __m256i hp1 = rotate_up(hp[1]), hn1 = rotate_up(hn[1]);
    hp[1] = _mm256_blend_epi32(hp1, hp0, 0x03);
    hn[1] = _mm256_blend_epi32(hn1, hn0, 0x03);
  }
  hp[0] = _mm256_blend_epi32(hp0, _mm256_setzero_si256(), 0x03);  // negated: hp 1
  hn[0] = _mm256_blend_epi32(hn0, _mm256_setzero_si256(), 0x03);
#pragma GCC unroll 2
  for (int v = 0; v < V; ++v) advance4(eq[v], vp[v], vn[v], hp[v], hn[v]);
}

// The programme over a strip of S = 4V consecutive blocks per column that
// moves down the pattern with the columns: column c covers blocks f_c ...
// f_c + S - 1, f_c = clamp((c - lo) / 64, 0, blocks - S), which steps down
// one block every 64 columns. Element e of the vectors works on block f + e
// of column c - e, so a carry leaving a block enters the element below at
// the next step, the vertical deltas stay in place, and the match words of
// all elements are read at once. When the strip steps down, the first
// element's block is left behind (its column sum goes to the row above) and
// a fresh block enters at the bottom, one more than the row above it per
// row. With blocks <= S the strip is the whole pattern (the elements past
// the last block work on padding). `off[c]` is the match row offset of
// column c's symbol for c in [-S, n + S] (the zero row outside 1 ... n).
// Returns the value of the last row at the last column: an upper bound of
// the distance, and the distance when a path of least cost stays inside.
template <int V, bool kTrack = false>
VANTOREL_VECTOR size_t strip_walk(const std::uint64_t* table, size_t blocks, const std::uint32_t* off, size_t n,
                                  size_t m, size_t lo) {
  constexpr size_t S = 4 * V;
  static_assert(V == 1 || V == 2);
  const __m256i ones = _mm256_set1_epi64x(-1);
  const __m256i zero = _mm256_setzero_si256();
  const size_t max_f = blocks > S ? blocks - S : 0;
  __m256i vp[V], vn[V], hp[V], hn[V];
#pragma GCC unroll 2
  for (int v = 0; v < V; ++v) {
    vp[v] = ones;
    vn[v] = hn[v] = zero;
    hp[v] = _mm256_set1_epi64x(1);  // negated carries: no elements work before their first column
  }
  size_t f = 0;
  std::int64_t left = 0;  // column sums of the blocks left behind
  size_t next = max_f > 0 ? lo + 64 : n + 1;  // the column at which the strip steps down
  __m256i low = _mm256_setzero_si256();         // (tracking) carries leaving the strip's last block
  std::int64_t bottom = 64 * S;  // (tracking) value of the strip's last row: bottom + steps - low
  for (size_t c = 1; c <= n; ++c) {
    if constexpr (kTrack) {
      // Step down when the row above the strip is worth more than its last
      // row by over a block: the best paths run in the strip's lower half.
      if (c % 8 == 0 && f < max_f) {
        alignas(32) std::int64_t sums[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums), low);
        const std::int64_t last = bottom + static_cast<std::int64_t>(c - 1) - sums[3];
        next = static_cast<std::int64_t>(c) + left - last > 64 ? c : n + 1;
      }
    }
    if (c == next) {
      // (tracking) the last row moves down a block: its value at column
      // c - S is the old one's at c - S - 1 plus the block's 64 rows, and
      // the step below adds its own delta.
      if constexpr (kTrack)
        bottom += 64 - (1 - _mm256_extract_epi64(hp[V - 1], 3) - _mm256_extract_epi64(hn[V - 1], 3));
      // Element 0 holds block f at column c - 1, its last.
      left += delta_sum(static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(vp[0]))),
                        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(vn[0]))), ~0ull);
      const __m256i p0 = rotate_down(vp[0]), n0 = rotate_down(vn[0]);
      if constexpr (V == 2) {
        const __m256i p1 = rotate_down(vp[1]), n1 = rotate_down(vn[1]);
        vp[0] = _mm256_blend_epi32(p0, p1, 0xC0);
        vn[0] = _mm256_blend_epi32(n0, n1, 0xC0);
        vp[1] = _mm256_blend_epi32(p1, ones, 0xC0);
        vn[1] = _mm256_blend_epi32(n1, zero, 0xC0);
      } else {
        vp[0] = _mm256_blend_epi32(p0, ones, 0xC0);
        vn[0] = _mm256_blend_epi32(n0, zero, 0xC0);
      }
      ++f;
      next = kTrack || f >= max_f ? n + 1 : lo + 64 * (f + 1);
      // Element e now holds block f + e at column c - 2 - e: one step on
      // column c - 1 brings it level, each block taking the carry of the
      // block above it, which the element itself produced last step.
      __m256i eq[V];
      strip_gather<V>(table + f, off, static_cast<std::ptrdiff_t>(c) - 1, eq);
#pragma GCC unroll 2
      for (int v = 0; v < V; ++v) advance4(eq[v], vp[v], vn[v], hp[v], hn[v]);
      if constexpr (kTrack) bottom += 1 - _mm256_extract_epi64(hp[V - 1], 3) - _mm256_extract_epi64(hn[V - 1], 3);
    }
    strip_step<V>(table + f, off, static_cast<std::ptrdiff_t>(c), vp, vn, hp, hn);
    if constexpr (kTrack) low = _mm256_add_epi64(low, _mm256_add_epi64(hp[V - 1], hn[V - 1]));
  }
  // Element e reaches column n e steps after element 0.
  std::int64_t total = static_cast<std::int64_t>(n) + left;
  const std::uint64_t last_rows = m % 64 ? (1ull << (m % 64)) - 1 : ~0ull;
  for (size_t e = 0; e < S; ++e) {
    if (e > 0) strip_step<V>(table + f, off, static_cast<std::ptrdiff_t>(n + e), vp, vn, hp, hn);
    if (f + e >= blocks) continue;
    alignas(32) std::uint64_t p[4], q[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), vp[e / 4]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(q), vn[e / 4]);
    total += delta_sum(p[e % 4], q[e % 4], f + e + 1 == blocks ? last_rows : ~0ull);
  }
  // Rows below the strip, if it stopped short of the last: one more each.
  if (64 * (f + S) < m) total += static_cast<std::int64_t>(m - 64 * (f + S));
  return static_cast<size_t>(total);
}

// The match mask of character c in a pattern of at most 64 characters.
inline std::uint64_t pattern_mask(const std::uint64_t* ascii, const std::pair<char32_t, std::uint64_t>* other,
                                  size_t others, char32_t c) {
  if (c < 128) return ascii[c];
  const auto* end = other + others;
  const auto* it = std::lower_bound(other, end, c, [](const auto& e, char32_t v) { return e.first < v; });
  return it != end && it->first == c ? it->second : 0;
}

// Whether the first n characters of each of eight texts are ASCII.
VANTOREL_VECTOR_INLINE bool ascii_prefixes(const std::u32string_view* t, size_t n) {
  __m256i any = _mm256_setzero_si256();
  const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n % 8)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  for (size_t g = 0; g < 8; ++g) {
    const int* s = reinterpret_cast<const int*>(t[g].data());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    if (i < n) any = _mm256_or_si256(any, _mm256_maskload_epi32(s + i, tail));
  }
  return _mm256_testz_si256(any, _mm256_set1_epi32(~127));
}

// The eight programmes over the texts' first n characters, from the state
// in vp_a, vn_a (texts 0-3) and vp_b, vn_b (4-7).
template <class Mask>
VANTOREL_VECTOR_INLINE void batch8_common(const std::u32string_view* t, size_t n, Mask mask, __m256i& vp_a,
                                          __m256i& vn_a, __m256i& vp_b, __m256i& vn_b) {
  const char32_t* s0 = t[0].data();
  const char32_t* s1 = t[1].data();
  const char32_t* s2 = t[2].data();
  const char32_t* s3 = t[3].data();
  const char32_t* s4 = t[4].data();
  const char32_t* s5 = t[5].data();
  const char32_t* s6 = t[6].data();
  const char32_t* s7 = t[7].data();
  for (size_t j = 0; j < n; ++j) {
    const __m256i eq_a = _mm256_set_epi64x(static_cast<long long>(mask(s3[j])), static_cast<long long>(mask(s2[j])),
                                           static_cast<long long>(mask(s1[j])), static_cast<long long>(mask(s0[j])));
    const __m256i eq_b = _mm256_set_epi64x(static_cast<long long>(mask(s7[j])), static_cast<long long>(mask(s6[j])),
                                           static_cast<long long>(mask(s5[j])), static_cast<long long>(mask(s4[j])));
    word_step4(eq_a, vp_a, vn_a);
    word_step4(eq_b, vp_b, vn_b);
  }
}

// Distances of eight texts to a pattern of 1 to 64 characters (its match
// masks: `ascii` below 128, the sorted `other` for the rest): the eight
// programmes side by side for the texts' common length, then each text's
// own rest (the processor overlaps these, as they are independent).
VANTOREL_VECTOR void batch8(const std::uint64_t* ascii, const std::pair<char32_t, std::uint64_t>* other,
                            size_t others, size_t m, const std::u32string_view* t, size_t* out) {
  size_t common = t[0].size();
  for (size_t g = 1; g < 8; ++g) common = std::min(common, t[g].size());
  __m256i vp_a = _mm256_set1_epi64x(-1), vp_b = vp_a;
  __m256i vn_a = _mm256_setzero_si256(), vn_b = vn_a;
  if (ascii_prefixes(t, common)) {
    batch8_common(t, common, [&](char32_t c) { return ascii[c]; }, vp_a, vn_a, vp_b, vn_b);
  } else {
    batch8_common(t, common, [&](char32_t c) { return pattern_mask(ascii, other, others, c); }, vp_a, vn_a, vp_b, vn_b);
  }
  alignas(32) std::uint64_t vp[8], vn[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(vp), vp_a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(vp + 4), vp_b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(vn), vn_a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(vn + 4), vn_b);
  const std::uint64_t rows = m == 64 ? ~0ull : (1ull << m) - 1;
  for (size_t g = 0; g < 8; ++g) {
    WordState st{vp[g], vn[g]};
    for (size_t j = common; j < t[g].size(); ++j) st.step(pattern_mask(ascii, other, others, t[g][j]));
    out[g] = static_cast<size_t>(static_cast<std::int64_t>(t[g].size()) + delta_sum(st.vp, st.vn, rows));
  }
}

#endif  // VANTOREL_AVX2

// Four columns over blocks f ... l, each one block behind the one before
// (column g works on block t - g at step t), so the carry chains of
// neighbouring blocks overlap instead of waiting on each other. Adds to
// `bottom` the horizontal deltas of block l's last row.
template <class Source>
void group4(const Source& src, const std::uint32_t* syms, size_t count, size_t f, size_t l, std::uint64_t* vp,
            std::uint64_t* vn, std::int64_t& bottom) {
  constexpr size_t G = 4;
  const size_t width = l - f + 1;
  typename Source::Lane lane[G];
  std::uint64_t hp[G], hn[G];
  for (size_t g = 0; g < count; ++g) {
    lane[g] = src.start(syms[g], f);
    hp[g] = 1;  // the row above the band grows by one per column
    hn[g] = 0;
  }
  auto step = [&](size_t g, size_t t) {
    if (g >= count || t < g || t - g >= width) return;
    const size_t b = f + t - g;
    advance_block(Source::next(lane[g], b), vp[b], vn[b], hp[g], hn[g]);
  };
  const size_t steps = width + count - 1;
  size_t t = 0;
  if (count == G) {
    for (; t < G - 1; ++t)
      for (size_t g = 0; g < G; ++g) step(g, t);
    // Every lane inside the band.
    for (; t < width; ++t) {
      const size_t b = f + t;
      advance_block(Source::next(lane[0], b), vp[b], vn[b], hp[0], hn[0]);
      advance_block(Source::next(lane[1], b - 1), vp[b - 1], vn[b - 1], hp[1], hn[1]);
      advance_block(Source::next(lane[2], b - 2), vp[b - 2], vn[b - 2], hp[2], hn[2]);
      advance_block(Source::next(lane[3], b - 3), vp[b - 3], vn[b - 3], hp[3], hn[3]);
    }
  }
  for (; t < steps; ++t)
    for (size_t g = 0; g < G; ++g) step(g, t);
  // Each lane's carry is the one leaving block l.
  for (size_t g = 0; g < count; ++g) bottom += static_cast<std::int64_t>(hp[g]) - static_cast<std::int64_t>(hn[g]);
}

enum class Region {
  full,    // every block of every column
  band,    // the diagonals within `limit` (a path costing at most `limit` stays on them)
  cutoff,  // the cells a path costing at most `limit` may cross, found as the columns go
};

// The programme column by column over the blocks of a region, eight columns
// at a time over the same blocks. Cells outside the region are taken as one
// more than their neighbour above or to the left, never less than their true
// value, so the result is never below the distance; it is the distance when
// that is at most `limit`.
//
// The cutoff region keeps the blocks that may hold a cell (i, j) with
// D(i, j) + |(m - i) - (n - j)| <= limit: a path of that cost crosses only
// such cells, and their computed values are exact, since a path of least
// cost to one of them crosses only such cells too. Computed values of such
// cells therefore decide soundly which blocks to drop: block f, and all above
// it, can never again hold one once its last row's value V at column j has
// V - 64(f + 1) + j - (n - m) > limit (values change by at most one per row,
// the second term by exactly one against them); and rows below block l can
// hold one within the next eight columns only through a diagonal from rows
// l's last eight at column j (values never fall along a diagonal), which are
// within two per row of its last row.
template <class Source, bool kVector>
size_t walk_blocks(const Source& src, size_t m, const std::uint32_t* text, size_t n, Region region,
                   size_t limit) {
  constexpr size_t G = 8;
  const size_t blocks = (m + 63) / 64;
  const std::int64_t skew = static_cast<std::int64_t>(n - m);
  const std::int64_t cutoff = static_cast<std::int64_t>(limit);
  const std::ptrdiff_t slack = region == Region::band ? static_cast<std::ptrdiff_t>((limit - (n - m)) / 2) : 0;
  // Blocks of the first and last band row of column j (from 1).
  auto first_of = [&](size_t j) -> size_t {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) - skew - slack;
    return row <= 1 ? 0 : std::min(static_cast<size_t>(row - 1) / 64, blocks - 1);
  };
  auto last_of = [&](size_t j) -> size_t {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) + slack;
    return row >= static_cast<std::ptrdiff_t>(m) ? blocks - 1
                                                 : static_cast<size_t>(std::max<std::ptrdiff_t>(row, 1) - 1) / 64;
  };
  auto rows_of = [&](size_t b) -> std::int64_t { return b + 1 == blocks ? static_cast<std::int64_t>(m - 64 * b) : 64; };

  std::vector<std::uint64_t> store(2 * (blocks + 2 * kPad), 0);
  std::uint64_t* vp = store.data() + kPad;
  std::uint64_t* vn = vp + blocks + 2 * kPad;
  auto column_sum = [&](size_t b) {
    const std::uint64_t rows = b + 1 == blocks && m % 64 ? (1ull << (m % 64)) - 1 : ~0ull;
    return static_cast<std::int64_t>(bit_count(vp[b] & rows)) - static_cast<std::int64_t>(bit_count(vn[b] & rows));
  };

  size_t f = 0;            // first block of the region
  size_t l = 0;            // last block of the region
  size_t ready = 0;        // blocks holding column values; later ones are entered fresh
  std::int64_t above = 0;  // value of the row above block f at the columns done
  std::int64_t bottom = 0; // value of block l's last row at the columns done
  if (region == Region::full) l = blocks - 1;
  if (region == Region::cutoff) {
    // Column 0 holds i at row i, which is of use while 2i + (n - m) <= limit.
    const std::int64_t live = (cutoff - skew) / 2;
    l = live <= 1 ? 0 : std::min(static_cast<size_t>(live - 1) / 64, blocks - 1);
    bottom = std::min<std::int64_t>(64 * static_cast<std::int64_t>(l + 1), static_cast<std::int64_t>(m));
  }

  size_t j = 0;
  while (j < n) {
    const size_t count = std::min(G, n - j);
    if (region == Region::band) {
      size_t nf = first_of(j + 1);
      if (j > 0) nf = std::min(nf, l);
      for (; f < nf; ++f) above += column_sum(f);
      l = std::max({l, last_of(j + count), f});
    } else if (region == Region::cutoff) {
      const std::int64_t col = static_cast<std::int64_t>(j);
      while (f < l) {
        const std::int64_t v = above + column_sum(f);
        if (v - 64 * static_cast<std::int64_t>(f + 1) + col - skew <= cutoff) break;
        above = v;
        ++f;
      }
      if (l + 1 < blocks) {
        const std::int64_t row = 64 * static_cast<std::int64_t>(l + 1);
        const std::int64_t rest = col - row - skew;  // (m - row) - (n - col), negated
        if (bottom + (rest < 0 ? -rest : rest) - 2 * static_cast<std::int64_t>(G - 1) <= cutoff) {
          ++l;
          bottom += rows_of(l);
        }
      }
    }
    // A block entering the region starts one more per row than the row above it.
    for (; ready <= l; ++ready) {
      vp[ready] = ~0ull;
      vn[ready] = 0;
    }
    above += static_cast<std::int64_t>(count);  // the row above grows by one per column
#ifdef VANTOREL_AVX2
    if constexpr (kVector && std::is_same_v<Source, DenseSource>) {
      if (count == G) {
        const std::uint64_t* row[G];
        for (size_t g = 0; g < G; ++g) row[g] = src.start(text[j + g], f) + f;
        tiles8(row, vp + f, vn + f, l - f + 1, bottom);
        j += G;
        continue;
      }
    }
#endif
    for (size_t g = 0; g < count; g += 4) group4(src, text + j + g, std::min<size_t>(4, count - g), f, l, vp, vn, bottom);
    j += count;
  }
  // The last row's value: the row above the region plus the vertical deltas.
  std::int64_t total = above;
  for (size_t b = f; b < blocks; ++b) total += b < ready ? column_sum(b) : rows_of(b);
  return static_cast<size_t>(total);
}

// Narrow band first, as similar texts have distances far below their
// lengths; when the distance does not fit, the band's result bounds it and
// the cells a path within that bound may cross are computed.
template <class Source, bool kVector>
size_t banded(const Source& src, size_t m, const std::uint32_t* text, size_t n) {
  const size_t band = std::max<size_t>(n - m + 128, 256);
  if (band >= m / 2) return walk_blocks<Source, kVector>(src, m, text, n, Region::full, 0);
  const size_t d = walk_blocks<Source, kVector>(src, m, text, n, Region::band, band);
  if (d <= band) return d;
  return walk_blocks<Source, kVector>(src, m, text, n, Region::cutoff, d);
}

// Readable entries around the text's row offsets (the zero row): the strip
// walk reads a few columns past either end.
constexpr size_t kTextPad = 16;

#ifdef VANTOREL_AVX2
// The dense-table distance with the vector walks. Patterns of up to eight
// blocks are computed whole in one strip. Longer ones are first computed in
// a strip around the diagonals (four blocks, eight for lengths further
// apart), which settles distances within its band; otherwise its result
// bounds the distance, a wider strip may still settle it, and the cells a
// path within the bound may cross are computed. When that bound is large, a
// strip that follows the paths of least cost first finds a closer one.
// `text` holds row offsets, with kTextPad zero-row entries on either side.
size_t dense_vector(const MatchTable& table, size_t m, const std::uint32_t* text, size_t n) {
  const size_t blocks = table.blocks, skew = n - m;
  const std::uint64_t* rows = table.row0();
  const std::uint32_t* off = text - 1;  // column c (from 1) at off[c]
  if (blocks <= 4) return strip_walk<1>(rows, blocks, off, n, m, 1);
  if (blocks <= 8) return strip_walk<2>(rows, blocks, off, n, m, 1);

  // A strip of S blocks holds every row of the band of width 64(S - 1),
  // placed with lo one past the band's first row.
  auto band_of = [&](size_t strip) { return skew + 2 * ((64 * (strip - 1) - skew) / 2); };
  auto fixed = [&](size_t strip) {
    const size_t lo = skew + (band_of(strip) - skew) / 2 + 1;
    return strip == 4 ? strip_walk<1>(rows, blocks, off, n, m, lo) : strip_walk<2>(rows, blocks, off, n, m, lo);
  };
  size_t d = 0;
  if (skew <= 128) {
    d = fixed(4);
    if (d <= band_of(4)) return d;
  }
  if (skew <= 384 && (skew > 128 || d <= band_of(8))) {
    d = fixed(8);
    if (d <= band_of(8)) return d;
  } else if (skew > 384) {
    const size_t band = skew + 128;
    d = walk_blocks<DenseSource, true>(DenseSource{rows}, m, text, n, Region::band, band);
    if (d <= band) return d;
  }
  if (d > 2048) d = std::min(d, strip_walk<1, true>(rows, blocks, off, n, m, 1));
  return walk_blocks<DenseSource, true>(DenseSource{rows}, m, text, n, Region::cutoff, d);
}
#endif

// Dense ids for symbols that are small numbers (word ids): a plain table.
class DirectIndex {
 public:
  explicit DirectIndex(size_t size) : ids_(size, kNone) {}
  std::uint32_t add(std::uint32_t sym) {
    std::uint32_t& slot = ids_[sym];
    if (slot == kNone) slot = count_++;
    return slot;
  }
  std::uint32_t find(std::uint32_t sym) const { return sym < ids_.size() ? ids_[sym] : kNone; }
  std::uint32_t count() const { return count_; }

 private:
  std::vector<std::uint32_t> ids_;
  std::uint32_t count_ = 0;
};

// The distance of a pattern (the shorter) and a text, both non-empty, their
// symbols numbered by `index`.
template <class Index, class T>
size_t indexed_distance(Index& index, std::span<const T> a, std::span<const T> b) {
  const size_t m = a.size(), n = b.size();
  std::vector<std::uint32_t> pat(m);
  for (size_t i = 0; i < m; ++i) pat[i] = index.add(static_cast<std::uint32_t>(a[i]));
  const std::uint32_t k = index.count();  // the id of symbols absent from the pattern
  auto id_of = [&](T v) {
    const std::uint32_t id = index.find(static_cast<std::uint32_t>(v));
    return id == kNone ? k : id;
  };
  if (m <= 64) {
    std::vector<std::uint64_t> peq(k + 1, 0);
    for (size_t i = 0; i < m; ++i) peq[pat[i]] |= 1ull << i;
    WordState st;
    for (size_t j = 0; j < n; ++j) st.step(peq[id_of(b[j])]);
    return st.distance(m, n);
  }

  const size_t blocks = (m + 63) / 64;
  // Dense match table while it stays small (16 MiB); a sparse one otherwise.
  if ((static_cast<size_t>(k) + 1) * blocks <= (size_t{1} << 21)) {
    const MatchTable table(pat, k);
    // The text as match-row offsets, with zero rows around it.
    std::vector<std::uint32_t> cols(n + 2 * kTextPad, static_cast<std::uint32_t>(k * blocks));
    std::uint32_t* text = cols.data() + kTextPad;
    for (size_t j = 0; j < n; ++j) text[j] = static_cast<std::uint32_t>(id_of(b[j]) * blocks);
#ifdef VANTOREL_AVX2
    if (have_avx2()) return dense_vector(table, m, text, n);
#endif
    return banded<DenseSource, false>(DenseSource{table.row0()}, m, text, n);
  }

  std::vector<std::uint32_t> text(n);
  for (size_t j = 0; j < n; ++j) text[j] = id_of(b[j]);
  using Entry = SparseSource::Entry;
  std::vector<size_t> start(static_cast<size_t>(k) + 2, 0);
  std::vector<std::uint32_t> last_block(k, kNone);
  for (size_t i = 0; i < m; ++i) {
    std::uint32_t blk = static_cast<std::uint32_t>(i / 64);
    if (last_block[pat[i]] != blk) {
      last_block[pat[i]] = blk;
      ++start[pat[i] + 1];
    }
  }
  for (size_t s = 0; s <= k; ++s) start[s + 1] += start[s];
  std::vector<Entry> entries(start[k]);
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  std::fill(last_block.begin(), last_block.end(), kNone);
  for (size_t i = 0; i < m; ++i) {
    std::uint32_t s = pat[i], blk = static_cast<std::uint32_t>(i / 64);
    if (last_block[s] != blk) {
      last_block[s] = blk;
      entries[fill[s]++] = Entry{blk, 0};
    }
    entries[fill[s] - 1].mask |= 1ull << (i % 64);
  }
  return banded<SparseSource, false>(SparseSource{entries.data(), start.data()}, m, text.data(), n);
}

template <class T>
size_t distance_of(std::span<const T> a, std::span<const T> b) {
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  a = a.subspan(pre);
  b = b.subspan(pre);
  size_t suf = 0;
  while (suf < a.size() && suf < b.size() && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  a = a.first(a.size() - suf);
  b = b.first(b.size() - suf);
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  if (a.size() > b.size()) std::swap(a, b);  // the shorter one is the pattern

  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Ids that are small numbers (words numbered in order) index a plain
    // table of the pattern's range.
    std::uint32_t top = 0;
    for (std::uint32_t v : a) top = std::max(top, v);
    if (top / 4 < a.size() + b.size() && top < (1u << 24)) {
      DirectIndex index(static_cast<size_t>(top) + 1);
      return indexed_distance(index, a, b);
    }
  }
  SymbolIndex index;
  return indexed_distance(index, a, b);
}

// Numbers words by their text, in order of first sight: open addressing
// over slots holding a word's first eight bytes and its length, so words of
// up to eight bytes are told apart without reading their text again.
class WordIds {
 public:
  explicit WordIds(size_t words) {
    size_t cap = 64;
    while (cap < 2 * std::min<size_t>(words, 4096)) cap *= 2;
    slots_.assign(cap, Slot{0, kNone, 0});
  }

  std::uint32_t id_of(std::string_view w) {
    const std::uint64_t key = head(w);
    const std::uint32_t len = static_cast<std::uint32_t>(w.size());
    for (size_t at = hash(w, key) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[at];
      if (s.id == kNone) break;
      if (s.key == key && s.len == len &&
          (len <= 8 || std::memcmp(words_[s.id].data() + 8, w.data() + 8, len - 8) == 0))
        return s.id;
    }
    // A new word.
    const std::uint32_t id = static_cast<std::uint32_t>(words_.size());
    words_.push_back(w);
    if (2 * words_.size() > slots_.size()) grow();
    place(Slot{key, id, len});
    return id;
  }

 private:
  struct Slot {
    std::uint64_t key;  // the first eight bytes, zero past the end
    std::uint32_t id, len;
  };

  static std::uint64_t load(const char* p, size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
  }
  static std::uint64_t head(std::string_view w) {
    const char* p = w.data();
    const size_t n = w.size();
    if (n >= 8) return load(p, 8);
    if (n >= 4) return load(p, 4) | load(p + n - 4, 4) << (8 * (n - 4));
    std::uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
  }
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
  }
  static std::uint64_t hash(std::string_view w, std::uint64_t key) {
    const size_t n = w.size();
    std::uint64_t h = mix(key ^ n * 0x9E3779B97F4A7C15ull);
    if (n > 8) {
      for (size_t i = 8; i + 8 < n; i += 8) h = mix(h ^ load(w.data() + i, 8));
      h = mix(h ^ load(w.data() + n - 8, 8));
    }
    return h;
  }

  void place(const Slot& s) {
    size_t at = hash(words_[s.id], s.key) & (slots_.size() - 1);
    while (slots_[at].id != kNone) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = s;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, kNone, 0});
    for (const Slot& s : old)
      if (s.id != kNone) place(s);
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> words_;  // by id
};

}  // namespace

std::u32string utf8_chars(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) {
    // ASCII: each byte is its character.
    out.resize(text.size());
    for (size_t k = 0; k < text.size(); ++k) out[k] = static_cast<unsigned char>(text[k]);
    return out;
  }
  out.reserve(text.size());
  for (size_t k = 0; k < i; ++k) out.push_back(static_cast<unsigned char>(text[k]));
  while (i < text.size()) {
    char32_t cp;
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  return distance_of<char32_t>(std::span<const char32_t>(a.data(), a.size()),
                               std::span<const char32_t>(b.data(), b.size()));
}

size_t levenshtein_ids(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return distance_of<std::uint32_t>(a, b);
}

size_t word_distance(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  WordIds ids(a.size() + b.size());
  std::vector<std::uint32_t> ia(a.size()), ib(b.size());
  for (size_t i = 0; i < a.size(); ++i) ia[i] = ids.id_of(a[i]);
  for (size_t i = 0; i < b.size(); ++i) ib[i] = ids.id_of(b[i]);
  return levenshtein_ids(ia, ib);
}

CharPattern::CharPattern(std::u32string_view text) : text_(text) {
  if (text_.empty() || text_.size() > 64) return;
  short_ = true;
  for (size_t i = 0; i < text_.size(); ++i) {
    char32_t c = text_[i];
    if (c < 128) {
      ascii_[c] |= 1ull << i;
    } else {
      other_.emplace_back(c, 1ull << i);
    }
  }
  std::sort(other_.begin(), other_.end());
  // Merge the masks of repeated characters.
  size_t w = 0;
  for (size_t r = 0; r < other_.size(); ++r) {
    if (w > 0 && other_[w - 1].first == other_[r].first) {
      other_[w - 1].second |= other_[r].second;
    } else {
      other_[w++] = other_[r];
    }
  }
  other_.resize(w);
}

std::uint64_t CharPattern::other_mask(char32_t c) const {
  auto it = std::lower_bound(other_.begin(), other_.end(), c,
                             [](const auto& e, char32_t v) { return e.first < v; });
  return (it != other_.end() && it->first == c) ? it->second : 0;
}

size_t CharPattern::distance(std::u32string_view other) const {
  if (text_.empty()) return other.size();
  if (other.empty()) return text_.size();
  if (!short_) return levenshtein(text_, other);
  WordState s;
  for (char32_t c : other) s.step(mask_of(c));
  return s.distance(text_.size(), other.size());
}

void CharPattern::distances(std::span<const std::u32string_view> others, std::span<size_t> out) const {
  size_t k = 0;
  if (short_) {
    const size_t m = text_.size();
#ifdef VANTOREL_AVX2
    if (have_avx2()) {
      // Eight texts at a time, side by side in vector lanes.
      for (; k + 8 <= others.size(); k += 8)
        batch8(ascii_.data(), other_.data(), other_.size(), m, others.data() + k, out.data() + k);
    }
#endif
    // Four texts at a time: their programmes are independent, so the
    // processor overlaps them.
    for (; k + 4 <= others.size(); k += 4) {
      const std::u32string_view* t = others.data() + k;
      WordState s[4];
      const size_t common = std::min({t[0].size(), t[1].size(), t[2].size(), t[3].size()});
      for (size_t j = 0; j < common; ++j) {
        s[0].step(mask_of(t[0][j]));
        s[1].step(mask_of(t[1][j]));
        s[2].step(mask_of(t[2][j]));
        s[3].step(mask_of(t[3][j]));
      }
      for (size_t g = 0; g < 4; ++g) {
        for (size_t j = common; j < t[g].size(); ++j) s[g].step(mask_of(t[g][j]));
        out[k + g] = s[g].distance(m, t[g].size());
      }
    }
  }
  for (; k < others.size(); ++k) out[k] = distance(others[k]);
}

}  // namespace vantorel

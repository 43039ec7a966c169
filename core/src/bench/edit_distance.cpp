#include "bench/edit_distance.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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
    if (sym == kNone) {
      if (none_id_ == kNone) none_id_ = count_++;
      return none_id_;
    }
    if (sym < small_.size()) {
      std::uint32_t& slot = small_[sym];
      if (slot == kNone) slot = count_++;
      return slot;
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

  std::uint32_t find(std::uint32_t sym) const {
    if (sym == kNone) return none_id_;
    if (sym < small_.size()) return small_[sym];
    if (keys_.empty()) return kNone;
    size_t at = probe(sym);
    return keys_[at] == kNone ? kNone : ids_[at];
  }

  std::uint32_t count() const { return count_; }

 private:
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

// Match masks of a dense table: one row of `blocks` words per symbol.
struct DenseSource {
  const std::uint64_t* table;
  size_t blocks;
  using Lane = const std::uint64_t*;
  Lane start(std::uint32_t sym, size_t /*first_block*/) const {
    return table + static_cast<size_t>(sym) * blocks;
  }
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

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOREL_AVX2_WALK 1

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The steady part of `walk_blocks` for a dense table, steps t_begin to
// t_end - 1: the four lanes in the four 64-bit elements of one vector
// (element g works on block t - g). Between steps the vertical deltas move up
// one element, since block t - g is next needed by lane g + 1; the block
// lane 3 leaves is written back and the block lane 0 enters is read.
__attribute__((target("avx2"))) void steady_avx2(const std::uint64_t* const rows[4],
                                                 std::uint64_t* vp, std::uint64_t* vn,
                                                 std::uint64_t hp_carry[4], std::uint64_t hn_carry[4],
                                                 size_t t_begin, size_t t_end) {
  const __m256i ones = _mm256_set1_epi64x(-1);
  size_t t = t_begin;
  __m256i VP = _mm256_set_epi64x(static_cast<long long>(vp[t - 3]), static_cast<long long>(vp[t - 2]),
                                 static_cast<long long>(vp[t - 1]), static_cast<long long>(vp[t]));
  __m256i VN = _mm256_set_epi64x(static_cast<long long>(vn[t - 3]), static_cast<long long>(vn[t - 2]),
                                 static_cast<long long>(vn[t - 1]), static_cast<long long>(vn[t]));
  __m256i HP = _mm256_set_epi64x(static_cast<long long>(hp_carry[3]), static_cast<long long>(hp_carry[2]),
                                 static_cast<long long>(hp_carry[1]), static_cast<long long>(hp_carry[0]));
  __m256i HN = _mm256_set_epi64x(static_cast<long long>(hn_carry[3]), static_cast<long long>(hn_carry[2]),
                                 static_cast<long long>(hn_carry[1]), static_cast<long long>(hn_carry[0]));
  for (; t < t_end; ++t) {
    const __m256i eq = _mm256_set_epi64x(
        static_cast<long long>(rows[3][t - 3]), static_cast<long long>(rows[2][t - 2]),
        static_cast<long long>(rows[1][t - 1]), static_cast<long long>(rows[0][t]));
    const __m256i x = _mm256_or_si256(eq, HN);
    const __m256i sum = _mm256_add_epi64(_mm256_and_si256(x, VP), VP);
    const __m256i d0 = _mm256_or_si256(_mm256_or_si256(_mm256_xor_si256(sum, VP), x), VN);
    __m256i hp = _mm256_or_si256(VN, _mm256_xor_si256(_mm256_or_si256(d0, VP), ones));
    __m256i hn = _mm256_and_si256(d0, VP);
    const __m256i hp_out = _mm256_srli_epi64(hp, 63);
    const __m256i hn_out = _mm256_srli_epi64(hn, 63);
    hp = _mm256_or_si256(_mm256_slli_epi64(hp, 1), HP);
    hn = _mm256_or_si256(_mm256_slli_epi64(hn, 1), HN);
    HP = hp_out;
    HN = hn_out;
    const __m256i new_vp = _mm256_or_si256(hn, _mm256_xor_si256(_mm256_or_si256(d0, hp), ones));
    const __m256i new_vn = _mm256_and_si256(hp, d0);
    vp[t - 3] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vp, 3));
    vn[t - 3] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vn, 3));
    if (t + 1 == t_end) {
      vp[t] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vp, 0));
      vp[t - 1] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vp, 1));
      vp[t - 2] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vp, 2));
      vn[t] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vn, 0));
      vn[t - 1] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vn, 1));
      vn[t - 2] = static_cast<std::uint64_t>(_mm256_extract_epi64(new_vn, 2));
      break;
    }
    VP = _mm256_blend_epi32(_mm256_permute4x64_epi64(new_vp, _MM_SHUFFLE(2, 1, 0, 3)),
                            _mm256_set1_epi64x(static_cast<long long>(vp[t + 1])), 0x03);
    VN = _mm256_blend_epi32(_mm256_permute4x64_epi64(new_vn, _MM_SHUFFLE(2, 1, 0, 3)),
                            _mm256_set1_epi64x(static_cast<long long>(vn[t + 1])), 0x03);
  }
  for (size_t g = 0; g < 4; ++g) {
    hp_carry[g] = static_cast<std::uint64_t>(_mm256_extract_epi64(HP, 0));
    hn_carry[g] = static_cast<std::uint64_t>(_mm256_extract_epi64(HN, 0));
    HP = _mm256_permute4x64_epi64(HP, _MM_SHUFFLE(0, 3, 2, 1));
    HN = _mm256_permute4x64_epi64(HN, _MM_SHUFFLE(0, 3, 2, 1));
  }
}
#endif

// The programme column by column over the blocks of a band of diagonals:
// with `full` over every block, else over the rows i of column j with
// |i - j| + |(n - m) - (j - i)| <= band, the cells a path of cost at most
// `band` can cross (band >= n - m). Cells outside are taken as one more
// than their neighbour above or to the left, never less than their true
// value, so the result is never below the distance and equals it whenever
// it is at most `band`.
//
// Four columns are in flight at once, each one block behind the one before
// (column j + g works on block t - g at step t), so the carry chains of
// neighbouring blocks overlap instead of waiting on each other; every cell
// is still computed after its upper and left neighbours.
template <class Source>
size_t walk_blocks(const Source& src, size_t m, const std::vector<std::uint32_t>& text, bool full,
                   size_t band) {
  constexpr size_t G = 4;
  const size_t n = text.size();
  const size_t blocks = (m + 63) / 64;
  const std::ptrdiff_t skew = static_cast<std::ptrdiff_t>(n - m);
  const std::ptrdiff_t slack = full ? 0 : static_cast<std::ptrdiff_t>((band - (n - m)) / 2);
  // Blocks of the first and last band row of column j (from 1).
  auto first_of = [&](size_t j) -> size_t {
    if (full) return 0;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) - skew - slack;
    return row <= 1 ? 0 : std::min(static_cast<size_t>(row - 1) / 64, blocks - 1);
  };
  auto last_of = [&](size_t j) -> size_t {
    if (full) return blocks - 1;
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(j) + slack;
    return row >= static_cast<std::ptrdiff_t>(m) ? blocks - 1 : static_cast<size_t>(std::max<std::ptrdiff_t>(row, 1) - 1) / 64;
  };

  std::vector<std::uint64_t> vp(blocks), vn(blocks);
  size_t ready = 0;           // blocks holding column values; later ones are entered fresh
  size_t first = 0;           // first block of the band
  size_t last_done = 0;       // last block of the previous columns
  std::int64_t above = 0;     // value of the row above block `first` at the columns done
  auto column_sum = [&](size_t b) {
    const std::uint64_t rows = b + 1 == blocks && m % 64 ? (1ull << (m % 64)) - 1 : ~0ull;
    return static_cast<std::int64_t>(bit_count(vp[b] & rows)) - static_cast<std::int64_t>(bit_count(vn[b] & rows));
  };

  size_t j = 0;
  while (j < n) {
    const size_t count = std::min(G, n - j);
    size_t f = first_of(j + 1);
    if (j > 0) f = std::min(f, last_done);
    const size_t l = std::max(last_of(j + count), f);
    // A block entering the band starts one more per row than the row above it.
    for (; ready <= l; ++ready) {
      vp[ready] = ~0ull;
      vn[ready] = 0;
    }
    for (; first < f; ++first) above += column_sum(first);
    above += static_cast<std::int64_t>(count);  // the row above grows by one per column
    const size_t width = l - f + 1;

    typename Source::Lane lane[G];
    std::uint64_t hp[G], hn[G];
    for (size_t g = 0; g < count; ++g) {
      lane[g] = src.start(text[j + g], f);
      hp[g] = 1;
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
#ifdef VANTOREL_AVX2_WALK
      if constexpr (std::is_same_v<Source, DenseSource>) {
        if (t < width && have_avx2()) {
          const std::uint64_t* rows[G] = {lane[0] + f, lane[1] + f, lane[2] + f, lane[3] + f};
          steady_avx2(rows, vp.data() + f, vn.data() + f, hp, hn, t, width);
          t = width;
        }
      }
#endif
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
    last_done = l;
    j += count;
  }
  // The last row's value: the row above the band plus the vertical deltas.
  for (size_t b = first; b < blocks; ++b) above += column_sum(b);
  return static_cast<size_t>(above);
}

// Pattern ids (dense, < k) against text ids (k for symbols absent from the
// pattern). Both non-empty.
size_t blocked(const std::vector<std::uint32_t>& pat, std::uint32_t k,
               const std::vector<std::uint32_t>& text) {
  const size_t m = pat.size(), n = text.size();
  if (m <= 64) {
    std::vector<std::uint64_t> peq(k + 1, 0);
    for (size_t i = 0; i < m; ++i) peq[pat[i]] |= 1ull << i;
    WordState st;
    for (size_t j = 0; j < n; ++j) st.step(peq[text[j]]);
    return st.distance(m, n);
  }

  // Narrow bands first, as similar texts have distances far below their
  // lengths; a band past an eighth of the pattern costs nearly as much as
  // the whole, which is then computed at once.
  auto run = [&](const auto& src) {
    size_t band = std::max<size_t>(n - m + 128, 256);
    while (band <= m / 8) {
      const size_t d = walk_blocks(src, m, text, false, band);
      if (d <= band) return d;
      band = std::min(2 * band, d);  // d bounds the distance, so a band of d is enough
    }
    return walk_blocks(src, m, text, true, 0);
  };

  const size_t blocks = (m + 63) / 64;
  // Dense match table while it stays small (16 MiB); a sparse one otherwise.
  if ((static_cast<size_t>(k) + 1) * blocks <= (size_t{1} << 21)) {
    std::vector<std::uint64_t> peq((static_cast<size_t>(k) + 1) * blocks, 0);
    for (size_t i = 0; i < m; ++i) peq[pat[i] * blocks + i / 64] |= 1ull << (i % 64);
    return run(DenseSource{peq.data(), blocks});
  }

  using Entry = SparseSource::Entry;
  std::vector<size_t> start(static_cast<size_t>(k) + 2, 0);
  std::vector<std::uint32_t> last_block(k, kNone);
  for (size_t i = 0; i < m; ++i) {
    std::uint32_t b = static_cast<std::uint32_t>(i / 64);
    if (last_block[pat[i]] != b) {
      last_block[pat[i]] = b;
      ++start[pat[i] + 1];
    }
  }
  for (size_t s = 0; s <= k; ++s) start[s + 1] += start[s];
  std::vector<Entry> entries(start[k]);
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  std::fill(last_block.begin(), last_block.end(), kNone);
  for (size_t i = 0; i < m; ++i) {
    std::uint32_t s = pat[i], b = static_cast<std::uint32_t>(i / 64);
    if (last_block[s] != b) {
      last_block[s] = b;
      entries[fill[s]++] = Entry{b, 0};
    }
    entries[fill[s] - 1].mask |= 1ull << (i % 64);
  }
  return run(SparseSource{entries.data(), start.data()});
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

  SymbolIndex index;
  std::vector<std::uint32_t> pat(a.size());
  for (size_t i = 0; i < a.size(); ++i) pat[i] = index.add(static_cast<std::uint32_t>(a[i]));
  const std::uint32_t k = index.count();
  std::vector<std::uint32_t> text(b.size());
  for (size_t j = 0; j < b.size(); ++j) {
    std::uint32_t id = index.find(static_cast<std::uint32_t>(b[j]));
    text[j] = id == kNone ? k : id;
  }
  return blocked(pat, k, text);
}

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
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(std::min(a.size() + b.size(), size_t{1} << 20));
  auto id_of = [&](std::string_view w) {
    return ids.try_emplace(w, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> ia(a.size()), ib(b.size());
  for (size_t i = 0; i < a.size(); ++i) ia[i] = id_of(a[i]);
  for (size_t i = 0; i < b.size(); ++i) ib[i] = id_of(b[i]);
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
    // Four texts at a time: their programmes are independent, so the
    // processor overlaps them.
    const size_t m = text_.size();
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

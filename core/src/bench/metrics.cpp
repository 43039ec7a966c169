#include "bench/metrics.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bench/edit_distance.hpp"
#include "bench/tables.hpp"
#include "bench/teds.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

namespace {

constexpr size_t npos = std::string_view::npos;

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Invalid UTF-8 bytes become U+FFFD (the text then lives in `storage`);
// refused beyond the character limit.
Result<std::string_view> checked_text(std::string_view text, std::string_view what,
                                      std::string& storage) {
  auto too_long = [&] {
    return input_error(std::string(what) + " too long to score: more than " +
                       std::to_string(kMaxScoreChars) + " characters");
  };
  if (text.size() > 4 * kMaxScoreChars) return fail(too_long());
  std::string_view s = text;
  if (!is_ascii_text(text) && !is_valid_utf8(text)) {
    storage = to_valid_utf8(text);
    s = storage;
  }
  // A text holds at most as many characters as bytes.
  if (s.size() > kMaxScoreChars && char_count(s) > kMaxScoreChars) return fail(too_long());
  return s;
}

// The characters of normalised (valid UTF-8) text.
std::u32string chars_of(std::string_view s) {
  if (!is_ascii_text(s)) return utf8_chars(s);
  std::u32string out;
  // The size given to the callback may exceed the one asked for (g++ 12),
  // so the loop keeps to the text's own.
  out.resize_and_overwrite(s.size(), [&](char32_t* d, size_t) {
    const size_t n = s.size();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      __m128i* out32 = reinterpret_cast<__m128i*>(d + i);
      _mm_storeu_si128(out32, _mm_unpacklo_epi16(lo, zero));
      _mm_storeu_si128(out32 + 1, _mm_unpackhi_epi16(lo, zero));
      _mm_storeu_si128(out32 + 2, _mm_unpacklo_epi16(hi, zero));
      _mm_storeu_si128(out32 + 3, _mm_unpackhi_epi16(hi, zero));
    }
#endif
    for (; i < n; ++i) d[i] = static_cast<unsigned char>(s[i]);
    return n;
  });
  return out;
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Dense ids (0, 1, 2 ... in order of first sight) for distinct texts: open
// addressing with linear probing over views into texts that outlive it.
// A text's first 16 bytes (zero-padded) are kept in its slot, so short
// texts (most words) are hashed and compared without branching on their
// length and without reading the text again.
class TextIds {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // Room for about `expected` texts (at most a few thousand: long texts
  // repeat their words) before the table first grows.
  explicit TextIds(size_t expected = 0) {
    size_t cap = 64;
    while (cap < 2 * std::min<size_t>(expected, 4096)) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  std::uint32_t size() const { return count_; }

  // `readable_end`: the bytes of the text's buffer up to there may be read.
  std::uint32_t id(std::string_view s, const char* readable_end) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const Key k = key_of(s, readable_end);
    for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kNone) {
        slot = Slot{k.lo, k.hi, s.data(), static_cast<std::uint32_t>(s.size()), count_};
        return count_++;
      }
      if (equal(slot, k, s)) return slot.id;
    }
  }

  std::uint32_t find(std::string_view s) const {
    if (count_ == 0) return kNone;
    const Key k = key_of(s, nullptr);
    for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == kNone) return kNone;
      if (equal(slot, k, s)) return slot.id;
    }
  }

 private:
  struct Key {
    std::uint64_t lo, hi, hash;
  };

  struct Slot {
    std::uint64_t lo = 0, hi = 0;
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t id = kNone;
  };

  static Key key_of(std::string_view s, const char* readable_end) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                            k2 = 0x8ebc6af09c88c6e3ull;
    const char* p = s.data();
    const size_t n = s.size();
    Key k{0, 0, 0};
    if (std::endian::native == std::endian::little && n >= 1 && n <= 16 && readable_end &&
        readable_end - p >= 16) {
      // Masked loads (the same bytes as the copy below); the bytes past the
      // text do not count.
      k.lo = load64(p) & (~0ull >> (8 * (8 - std::min<size_t>(n, 8))));
      k.hi = n > 8 ? load64(p + 8) & (~0ull >> (8 * (16 - n))) : 0;
    } else {
      char buf[16] = {};
      std::memcpy(buf, p, std::min<size_t>(n, 16));
      k.lo = load64(buf);
      k.hi = load64(buf + 8);
    }
    std::uint64_t seed = k2 ^ n;
    for (size_t i = 16; i < n; i += 16) {
      char buf[16] = {};
      std::memcpy(buf, p + i, std::min<size_t>(n - i, 16));
      seed = mix(load64(buf) ^ k0, load64(buf + 8) ^ seed);
    }
    k.hash = mix(k.lo ^ k1, k.hi ^ seed);
    return k;
  }

  static bool equal(const Slot& slot, const Key& k, std::string_view s) {
    if (((slot.lo ^ k.lo) | (slot.hi ^ k.hi) | (slot.size ^ s.size())) != 0) return false;
    return s.size() <= 16 || std::memcmp(slot.data + 16, s.data() + 16, s.size() - 16) == 0;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(2 * old.size(), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id == kNone) continue;
      size_t i = key_of(std::string_view(slot.data, slot.size), nullptr).hash & mask_;
      while (slots_[i].id != kNone) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::uint32_t count_ = 0;
};

// Appends the id of each space-separated word of `s`; the spaces of 16
// bytes are found at once.
void word_ids(std::string_view s, TextIds& ids, std::vector<std::uint32_t>& out) {
  const char* d = s.data();
  const size_t n = s.size();
  size_t start = 0, i = 0;
  auto space_at = [&](size_t pos) {
    if (pos > start) out.push_back(ids.id(s.substr(start, pos - start), d + n));
    start = pos + 1;
  };
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  for (; i + 16 <= n; i += 16) {
    unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), space)));
    for (; m; m &= m - 1) space_at(i + static_cast<size_t>(__builtin_ctz(m)));
  }
#endif
  for (; i < n; ++i)
    if (d[i] == ' ') space_at(i);
  if (n > start) out.push_back(ids.id(s.substr(start), d + n));
}

double ratio(size_t num, size_t den) { return static_cast<double>(num) / static_cast<double>(den); }

// Error rate of a distance against the truth length: 1.0 for anything
// against an empty truth, 0.0 when both are empty.
double error_rate(size_t distance, size_t pred_len, size_t truth_len) {
  if (truth_len > 0) return ratio(distance, truth_len);
  return pred_len > 0 ? 1.0 : 0.0;
}

// Pairs i < j with m[i] < m[j]; the values are distinct and below `bound`.
std::uint64_t ordered_pairs(const std::vector<size_t>& m, size_t bound) {
  std::vector<std::uint32_t> tree(bound + 1, 0);  // Fenwick tree of values seen
  std::uint64_t pairs = 0;
  for (size_t v : m) {
    for (size_t k = v; k > 0; k -= k & (~k + 1)) pairs += tree[k];  // seen values < v
    for (size_t k = v + 1; k <= bound; k += k & (~k + 1)) ++tree[k];
  }
  return pairs;
}

// The normalised lines of at least 4 characters.
std::vector<std::string_view> blocks_of(const NormalizedLines& n) {
  std::vector<std::string_view> out;
  out.reserve(n.lines.size());
  for (std::string_view line : n.lines) {
    // Four bytes of ASCII are four characters; otherwise count.
    if (line.size() < 4) continue;
    if (line.size() >= 16 || char_count(line) >= 4) out.push_back(line);
  }
  return out;
}

std::optional<double> order_score(const std::vector<std::string_view>& truth_blocks,
                                  const std::vector<std::string_view>& pred_blocks) {
  // Equal prediction blocks are taken in text order: each distinct text
  // keeps the first unused index of its chain of equal blocks.
  constexpr std::uint32_t kNone = TextIds::kNone;
  TextIds ids(pred_blocks.size());
  std::vector<std::uint32_t> block_id(pred_blocks.size());
  for (size_t i = 0; i < pred_blocks.size(); ++i) block_id[i] = ids.id(pred_blocks[i], nullptr);
  std::vector<std::uint32_t> head(ids.size(), kNone), next(pred_blocks.size(), kNone);
  for (size_t i = pred_blocks.size(); i-- > 0;) {
    next[i] = head[block_id[i]];
    head[block_id[i]] = static_cast<std::uint32_t>(i);
  }
  std::vector<size_t> matched;
  for (std::string_view t : truth_blocks) {
    const std::uint32_t id = ids.find(t);
    if (id == kNone || head[id] == kNone) continue;
    matched.push_back(head[id]);
    head[id] = next[head[id]];
  }
  if (matched.size() < 2) return std::nullopt;
  const std::uint64_t n = matched.size();
  return static_cast<double>(ordered_pairs(matched, pred_blocks.size())) /
         static_cast<double>(n * (n - 1) / 2);
}

// strip_figures of `text`, or `text` itself when it holds neither a figure
// nor an image opening.
std::string_view without_figures(std::string_view text, std::string& storage) {
  if (text.find('<') == npos && text.find("![") == npos) return text;
  storage = strip_figures(text);
  return storage;
}

}  // namespace

std::string strip_figures(std::string_view text) {
  std::string first;
  if (text.find('<') == npos) {
    first = std::string(text);  // no figure to look for
  } else {
    // Searches fold ASCII case in place of a lower-cased copy.
    auto find_folded = [&](std::string_view pattern, size_t from) {
      auto at = find_ignore_ascii_case(text.substr(from), pattern);
      return at ? from + *at : npos;
    };
    const size_t n = text.size();
    first.reserve(n);
    size_t pos = 0;
    while (true) {
      const size_t at = find_folded("<figure", pos);
      if (at == npos) {
        first.append(text.substr(pos));
        break;
      }
      const size_t after = at + 7;
      const char c = after < n ? text[after] : '\0';
      if (after < n && (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>')) {
        first.append(text.substr(pos, at - pos));
        first.push_back(' ');
        const size_t close = find_folded("</figure>", at);
        if (close == npos) break;
        pos = close + 9;
      } else {
        first.append(text.substr(pos, after - pos));
        pos = after;
      }
    }
  }

  const std::string_view s = first;
  if (s.find("![") == npos) return first;
  std::string out;
  out.reserve(s.size());
  // The next "](", ")" and LF at or after the last place asked; searches only
  // move forward, so each is found once however many "![" there are.
  size_t next_link = 0, next_paren = 0, next_lf = 0;
  bool link_known = false, paren_known = false, lf_known = false;
  auto next_from = [&](size_t& cache, bool& known, size_t from, auto find) {
    if (!known || (cache != npos && cache < from)) {
      cache = find(from);
      known = true;
    }
    return cache;
  };
  size_t pos = 0;
  while (true) {
    const size_t at = s.find("![", pos);
    if (at == npos) {
      out.append(s.substr(pos));
      break;
    }
    const size_t alt = at + 2;
    size_t close = npos;
    const size_t mid = next_from(next_link, link_known, alt, [&](size_t f) { return s.find("](", f); });
    if (mid != npos) {
      const size_t lf = next_from(next_lf, lf_known, alt, [&](size_t f) { return s.find('\n', f); });
      if (lf == npos || lf >= mid)
        close = next_from(next_paren, paren_known, mid + 2, [&](size_t f) { return s.find(')', f); });
    }
    if (close != npos) {
      out.append(s.substr(pos, at - pos));
      out.push_back(' ');
      pos = close + 1;
    } else {
      out.append(s.substr(pos, alt - pos));
      pos = alt;
    }
  }
  return out;
}

std::vector<std::string> split_blocks(std::string_view text, NormalizeOptions options) {
  NormalizedLines n;
  normalize_lines(text, options, n);
  std::vector<std::string> out;
  for (std::string_view block : blocks_of(n)) out.emplace_back(block);
  return out;
}

Result<ScoreResult> score(std::string_view prediction, std::string_view truth,
                          NormalizeOptions options) {
  std::string pred_storage, truth_storage, figure_storage;
  auto pred_raw = checked_text(prediction, "prediction", pred_storage);
  if (!pred_raw) return fail(pred_raw.error());
  auto truth_raw = checked_text(truth, "truth", truth_storage);
  if (!truth_raw) return fail(truth_raw.error());

  const std::string_view stripped = without_figures(*pred_raw, figure_storage);
  // Each text is normalised whole and line by line (for the reading order).
  NormalizedLines pn, tn;
  normalize_lines(stripped, options, pn);
  normalize_lines(*truth_raw, options, tn);
  const std::string_view p = pn.text, t = tn.text;
  const std::u32string pc = chars_of(p), tc = chars_of(t);
  if (pc.size() > kMaxScoreChars)
    return fail(input_error("prediction too long to score: more than " +
                            std::to_string(kMaxScoreChars) + " characters after normalisation"));
  if (tc.size() > kMaxScoreChars)
    return fail(input_error("truth too long to score: more than " +
                            std::to_string(kMaxScoreChars) + " characters after normalisation"));

  // Tables are read before any distance is computed, so an oversized input
  // is refused at once.
  auto truth_grids = table_grids(*truth_raw, options);
  if (!truth_grids) return fail(truth_grids.error());
  std::vector<TableGrid> pred_grids;
  if (!truth_grids->empty()) {
    auto g = table_grids(stripped, options);
    if (!g) return fail(g.error());
    pred_grids = std::move(*g);
    if (teds_work(*truth_grids, pred_grids) > kMaxTedsTotalNodePairs)
      return fail(input_error("tables too large to score: more than " +
                              std::to_string(kMaxTedsTotalNodePairs) +
                              " node pairs to compare"));
  }

  ScoreResult r;
  r.pred_chars = pc.size();
  r.truth_chars = tc.size();

  const size_t d = levenshtein(pc, tc);
  const size_t longer = std::max(pc.size(), tc.size());
  r.char_similarity = longer == 0 ? 1.0 : 1.0 - ratio(d, longer);
  r.cer = error_rate(d, pc.size(), tc.size());

  // One id per distinct word serves the distance and the matching counts.
  TextIds ids((p.size() + t.size()) / 8);
  std::vector<std::uint32_t> ip, it;
  ip.reserve(p.size() / 4 + 1);
  it.reserve(t.size() / 4 + 1);
  word_ids(p, ids, ip);
  word_ids(t, ids, it);
  r.wer = error_rate(levenshtein_ids(ip, it), ip.size(), it.size());

  if (ip.empty() && it.empty()) {
    r.word_recall = r.word_precision = 1.0;
  } else {
    std::vector<std::uint32_t> counts(ids.size(), 0);
    for (std::uint32_t id : it) ++counts[id];
    size_t matches = 0;
    for (std::uint32_t id : ip) {
      if (counts[id] > 0) {
        --counts[id];
        ++matches;
      }
    }
    r.word_recall = it.empty() ? 0.0 : ratio(matches, it.size());
    r.word_precision = ip.empty() ? 0.0 : ratio(matches, ip.size());
  }
  const double pr = r.word_precision + r.word_recall;
  r.word_f1 = pr != 0.0 ? 2.0 * r.word_precision * r.word_recall / pr : 0.0;

  r.order_score = order_score(blocks_of(tn), blocks_of(pn));

  if (!truth_grids->empty()) {
    r.table_score = table_text_score(*truth_grids, pred_grids);
    r.teds_grid = teds_grid_score(*truth_grids, pred_grids);
  }
  return r;
}

}  // namespace vantorel

#include "bench/metrics.hpp"

#include <algorithm>
#include <unordered_map>

#include "bench/edit_distance.hpp"
#include "bench/tables.hpp"
#include "bench/teds.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

constexpr size_t npos = std::string_view::npos;

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Invalid UTF-8 bytes become U+FFFD; refused beyond the character limit.
Result<std::string> checked_text(std::string_view text, std::string_view what) {
  auto too_long = [&] {
    return input_error(std::string(what) + " too long to score: more than " +
                       std::to_string(kMaxScoreChars) + " characters");
  };
  if (text.size() > 4 * kMaxScoreChars) return fail(too_long());
  std::string s = is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
  if (char_count(s) > kMaxScoreChars) return fail(too_long());
  return s;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t sp = s.find(' ', i);
    if (sp == npos) sp = s.size();
    if (sp > i) out.push_back(s.substr(i, sp - i));
    i = sp + 1;
  }
  return out;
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

std::optional<double> order_score(const std::vector<std::string>& truth_blocks,
                                  const std::vector<std::string>& pred_blocks) {
  // Equal prediction blocks are taken in text order, so each text keeps the
  // queue of its indices; the first unused one is the front.
  struct Queue {
    std::vector<size_t> indices;
    size_t next = 0;
  };
  std::unordered_map<std::string_view, Queue> by_text;
  by_text.reserve(pred_blocks.size());
  for (size_t i = 0; i < pred_blocks.size(); ++i) by_text[pred_blocks[i]].indices.push_back(i);
  std::vector<size_t> matched;
  for (const std::string& t : truth_blocks) {
    auto it = by_text.find(t);
    if (it == by_text.end() || it->second.next == it->second.indices.size()) continue;
    matched.push_back(it->second.indices[it->second.next++]);
  }
  if (matched.size() < 2) return std::nullopt;
  const std::uint64_t n = matched.size();
  return static_cast<double>(ordered_pairs(matched, pred_blocks.size())) /
         static_cast<double>(n * (n - 1) / 2);
}

}  // namespace

std::string strip_figures(std::string_view text) {
  std::string first;
  if (text.find('<') == npos) {
    first = std::string(text);  // no figure to look for
  } else {
    const std::string lower = ascii_lower(text);
    const size_t n = text.size();
    first.reserve(n);
    size_t pos = 0;
    while (true) {
      const size_t at = lower.find("<figure", pos);
      if (at == npos) {
        first.append(text.substr(pos));
        break;
      }
      const size_t after = at + 7;
      const char c = after < n ? text[after] : '\0';
      if (after < n && (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>')) {
        first.append(text.substr(pos, at - pos));
        first.push_back(' ');
        const size_t close = lower.find("</figure>", at);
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
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    std::string n = normalize_text(line, options);
    if (char_count(n) >= 4) out.push_back(std::move(n));
  }
  return out;
}

Result<ScoreResult> score(std::string_view prediction, std::string_view truth,
                          NormalizeOptions options) {
  auto pred_raw = checked_text(prediction, "prediction");
  if (!pred_raw) return fail(pred_raw.error());
  auto truth_raw = checked_text(truth, "truth");
  if (!truth_raw) return fail(truth_raw.error());

  const std::string stripped = strip_figures(*pred_raw);
  const std::string p = normalize_text(stripped, options);
  const std::string t = normalize_text(*truth_raw, options);
  const std::u32string pc = utf8_chars(p), tc = utf8_chars(t);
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

  const std::vector<std::string_view> wp = words_of(p), wt = words_of(t);
  // One id per distinct word serves the distance and the matching counts.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(std::min(wp.size() + wt.size(), size_t{1} << 20));
  auto id_of = [&](std::string_view w) {
    return ids.try_emplace(w, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> ip(wp.size()), it(wt.size());
  for (size_t i = 0; i < wp.size(); ++i) ip[i] = id_of(wp[i]);
  for (size_t i = 0; i < wt.size(); ++i) it[i] = id_of(wt[i]);
  r.wer = error_rate(levenshtein_ids(ip, it), wp.size(), wt.size());

  if (wp.empty() && wt.empty()) {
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
    r.word_recall = wt.empty() ? 0.0 : ratio(matches, wt.size());
    r.word_precision = wp.empty() ? 0.0 : ratio(matches, wp.size());
  }
  const double pr = r.word_precision + r.word_recall;
  r.word_f1 = pr != 0.0 ? 2.0 * r.word_precision * r.word_recall / pr : 0.0;

  r.order_score = order_score(split_blocks(*truth_raw, options), split_blocks(stripped, options));

  if (!truth_grids->empty()) {
    r.table_score = table_text_score(*truth_grids, pred_grids);
    r.teds_grid = teds_grid_score(*truth_grids, pred_grids);
  }
  return r;
}

}  // namespace vantorel

// Timings of the benchmark scorer: edit distances, word error rate, TEDS and
// whole score() calls. Run with "--limits" to add the runs at the input
// limits (they take several seconds each).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_distance.hpp"
#include "bench/metrics.hpp"
#include "bench/teds.hpp"

using namespace vantorel;

namespace {

// Runs f reps times and returns the mean wall time of one run in milliseconds, measured on the
// steady clock so clock adjustments cannot skew it; for example three runs taking 300 ms in all
// report 100 ms.
template <class F>
double time_ms(F&& f, int reps = 1) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count() / reps;
}

// Peak resident memory of this process so far, in whole megabytes rounded down, since Linux
// reports ru_maxrss in kilobytes. The value never falls, so a later call includes every earlier
// peak.
long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// One generator with a fixed seed feeds every random helper below, so each run builds the same
// inputs as long as the helpers are called in the same order.
std::mt19937_64 rng(42);

// Draws n characters uniformly from alphabet, which must not be empty, or pick's upper bound wraps
// around. A symbol repeated in the alphabet, like the spaces of latin, is drawn that many times
// more often.
std::u32string random_chars(size_t n, std::u32string_view alphabet) {
  std::u32string s(n, U' ');
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

// About `rate` of the positions substituted, deleted or preceded by an insertion.
template <class S>
S mutate(const S& s, double rate, const S& alphabet) {
  S out;
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (auto c : s) {
    // With rate 0.06, r below 0.02 deletes c, 0.02 to 0.04 substitutes it, and 0.04 to 0.06
    // inserts a random symbol before keeping it. A substitute may equal c, so the real edit count
    // can fall a little short.
    double r = u(rng);
    if (r < rate / 3) continue;
    if (r < 2 * rate / 3) {
      out.push_back(alphabet[pick(rng)]);
      continue;
    }
    if (r < rate) out.push_back(alphabet[pick(rng)]);
    out.push_back(c);
  }
  return out;
}

// Builds `words` tokens of "w" plus a number below vocabulary, joined by single spaces with none
// at the end, e.g. "w17 w3 w4012". vocabulary must be at least one.
std::string random_words_text(size_t words, size_t vocabulary) {
  std::uniform_int_distribution<size_t> pick(0, vocabulary - 1);
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i) s.push_back(' ');
    s += "w" + std::to_string(pick(rng));
  }
  return s;
}

// Fills a rows × cols grid with "cell " plus a number below vocabulary, so two random grids drawn
// from a small vocabulary share many cell texts.
TableGrid random_grid(size_t rows, size_t cols, size_t vocabulary) {
  std::uniform_int_distribution<size_t> pick(0, vocabulary - 1);
  TableGrid g(rows, std::vector<std::string>(cols));
  for (auto& row : g)
    for (auto& cell : row) cell = "cell " + std::to_string(pick(rng));
  return g;
}

std::string page_markdown(size_t paragraphs) {
  std::string s = "# Quarterly report\n\n";
  std::uniform_int_distribution<int> w(0, 40);
  const char* vocab[] = {"revenue", "growth", "the",    "of",      "segment", "market",
                         "and",     "increased", "by",  "percent", "quarter", "costs",
                         "operating", "margin", "year", "compared", "with",   "prior",
                         "period",  "net",     "income", "cash",   "flow",    "capital"};
  for (size_t p = 0; p < paragraphs; ++p) {
    for (int k = 0; k < 60; ++k) {
      // w ranges over 0 to 40, so index w % 24 picks words 0 to 16 twice as often as words 17 to
      // 23.
      s += vocab[w(rng) % 24];
      // A full stop and newline follow words k = 11, 23, 35, 47 and 59, giving five sentence lines
      // per paragraph.
      s += k % 12 == 11 ? ".\n" : " ";
    }
    s += "\n\n";
  }
  s += "| Item | Q1 | Q2 | Q3 | Q4 |\n|---|---|---|---|---|\n";
  for (int r = 0; r < 12; ++r) {
    s += "| line " + std::to_string(r);
    // Each cell is 1000 + 37·w, between 1000 and 2480.
    for (int c = 0; c < 4; ++c) s += " | " + std::to_string(1000 + w(rng) * 37);
    s += " |\n";
  }
  return s;
}

// The name is padded to 58 columns so the times line up.
void report(const char* what, double ms) { std::printf("%-58s %10.2f ms\n", what, ms); }

}  // namespace

int main(int argc, char** argv) {
  // The runs at the input limits are enabled only when the first argument is exactly "--limits".
  // Any other argument is ignored.
  const bool limits = argc > 1 && std::strcmp(argv[1], "--limits") == 0;
  const std::u32string latin = U"abcdefghijklmnopqrstuvwxyz      ";
  // mixed holds characters above 255, so its symbols go through SymbolIndex's hashed table rather
  // than its direct table of 256.
  const std::u32string mixed = U"abcdeéèàçñßαβγδεжзийкл日本語中文한국어 ";

  {
    auto a = random_chars(100000, latin), b = random_chars(100000, latin);
    size_t d = 0;
    // d is captured by reference and printed afterwards, so the result is used. The time is the
    // mean of three runs.
    report("char distance, 100k vs 100k random Latin", time_ms([&] { d = levenshtein(a, b); }, 3));
    std::printf("  (distance %zu)\n", d);
    auto c = random_chars(100000, mixed), e = random_chars(100000, mixed);
    report("char distance, 100k vs 100k random mixed scripts", time_ms([&] { d = levenshtein(c, e); }, 3));
    // f is a copy of a with about 2% of its positions edited. The distance is therefore at most
    // the number of edits, roughly 2,000 here.
    auto f = mutate(a, 0.02, latin);
    report("char distance, 100k vs 2% edited copy", time_ms([&] { d = levenshtein(a, f); }, 3));
    std::printf("  (distance %zu)\n", d);
  }

  {
    std::string a = random_words_text(20000, 5000), b = random_words_text(20000, 5000);
    std::string pa = "x", pb = "y";
    ScoreResult r;
    report("score() on 20k-word texts (char distance + WER + rest)", time_ms([&] {
             r = *score(a, b, NormalizeOptions{});
           }));
    std::printf("  (wer %.4f, %llu vs %llu chars)\n", r.wer,
                static_cast<unsigned long long>(r.pred_chars),
                static_cast<unsigned long long>(r.truth_chars));
    std::vector<std::string_view> wa, wb;
    // Splits a on single spaces into views of a, which must outlive wa. i runs up to a.size() so
    // the last word is closed at the end. For example, "w1 w2" yields "w1" at i = 2 (s becomes 3)
    // and "w2" at i = 5.
    for (size_t i = 0, s = 0; i <= a.size(); ++i)
      if (i == a.size() || a[i] == ' ') wa.push_back(std::string_view(a).substr(s, i - s)), s = i + 1;
    for (size_t i = 0, s = 0; i <= b.size(); ++i)
      if (i == b.size() || b[i] == ' ') wb.push_back(std::string_view(b).substr(s, i - s)), s = i + 1;
    size_t dw = 0;
    report("word distance alone, 20k vs 20k words", time_ms([&] { dw = word_distance(wa, wb); }));
    std::printf("  (distance %zu)\n", dw);
  }

  {
    TableGrid a = random_grid(50, 50, 400), b = random_grid(50, 50, 400);
    double v = 0;
    // The peak RSS printed next is the highest so far in the whole run, so it also reflects the
    // earlier sections.
    report("teds, 50x50 vs 50x50 random cells", time_ms([&] { v = *teds(a, b); }));
    std::printf("  (teds %.4f, peak RSS %ld MB)\n", v, peak_rss_mb());
    report("teds, 50x50 vs itself", time_ms([&] { v = *teds(a, a); }));
    TableGrid c = random_grid(100, 38, 400);  // 3,800 + 100 + 1 nodes
    TableGrid d = random_grid(100, 38, 400);
    // When teds returns an empty result for these 3,901-node grids, v is set to -1 and that is
    // printed.
    report("teds, 3901 vs 3901 nodes (limit 16M node pairs)", time_ms([&] {
             auto r = teds(c, d);
             v = r ? *r : -1;
           }));
    std::printf("  (teds %.4f, peak RSS %ld MB)\n", v, peak_rss_mb());
  }

  {
    std::string truth = page_markdown(6);
    std::string pred = truth;
    // OCR-like damage: a few substitutions and a dropped line.
    for (size_t i = 7; i < pred.size(); i += 53)
      if (pred[i] >= 'a' && pred[i] <= 'z') pred[i] = static_cast<char>('a' + (pred[i] - 'a' + 1) % 26);
    ScoreResult r;
    // 20 calls are averaged, and r keeps the result of the last one.
    report("score() on a realistic page pair", time_ms([&] { r = *score(pred, truth, NormalizeOptions{}); }, 20));
    // value_or(-1) prints -1 for any part score that the result leaves empty.
    std::printf("  (%zu chars; cer %.4f, wer %.4f, order %.3f, table %.3f, teds %.3f)\n", truth.size(),
                r.cer, r.wer, r.order_score.value_or(-1), r.table_score.value_or(-1),
                r.teds_grid.value_or(-1));
  }

  {
    // Normalisation alone: a long markdown page whole, whole and line by
    // line at once, and every cell of an HTML table.
    const std::string page = page_markdown(300);
    std::string out;
    report("normalize_text, ~125k-char markdown page", time_ms([&] { out = normalize_text(page, NormalizeOptions{}); }, 20));
    std::printf("  (%zu chars in, %zu out)\n", page.size(), out.size());
    NormalizedLines lines;
    report("normalize_lines (whole and per line), same page",
           time_ms([&] { normalize_lines(page, NormalizeOptions{}, lines); }, 20));
    std::string html = "<table>";
    for (int r = 0; r < 40; ++r) {
      html += "<tr>";
      // r * 8 + c numbers the 320 cells 0 to 319, so every cell differs, and each one carries an
      // &amp; entity.
      for (int c = 0; c < 8; ++c) html += "<td>Cell " + std::to_string(r * 8 + c) + " &amp; more</td>";
      html += "</tr>";
    }
    html += "</table>";
    size_t rows = 0;
    // 200 runs are made. Only the row count of the first grid returned is kept and printed.
    report("table_grids, 40x8 HTML table", time_ms([&] { rows = (*table_grids(html, NormalizeOptions{}))[0].size(); }, 200));
    std::printf("  (%zu rows)\n", rows);
  }

  {
    // Edit distances as scoring meets them: word texts against a copy with
    // 6% of the characters edited (1k, 10k, 100k characters), by character
    // and by word; and the cell distances of the table metric (320 cells of
    // one to three words against 320 edited ones, shortest first).
    const std::string letters = "abcdefghijklmnopqrstuvwxyz ";
    // At 2 to 5 characters per "wN" word plus a space, 170, 1,700 and 17,000 words give about 1k,
    // 10k and 100k characters.
    for (size_t words : {170u, 1700u, 17000u}) {
      const std::string truth = random_words_text(words, 3000);
      // letters includes a space, so edits can split or join words as well as change them. This
      // moves the word distance, not only the character distance.
      const std::string pred = mutate(truth, 0.06, letters);
      const std::u32string a = utf8_chars(pred), b = utf8_chars(truth);
      // Smaller pairs repeat more to keep timings measurable: 170 words run 2,000 times, 1,700
      // words 100 times and 17,000 words 5 times.
      const int reps = words < 1000 ? 2000 : words < 10000 ? 100 : 5;
      size_t d = 0;
      std::string what = "char distance, " + std::to_string(b.size()) + " chars vs 6% edited";
      double ms = time_ms([&] { d = levenshtein(a, b); }, reps);
      report(what.c_str(), ms);
      // ms * 1e3 turns the mean milliseconds per run into microseconds.
      std::printf("  (distance %zu, %.1f us)\n", d, ms * 1e3);
      std::vector<std::string_view> wa, wb;
      // The mutated text can hold adjacent spaces, and each of those yields an empty word view
      // that counts in the word distance.
      for (size_t i = 0, s = 0; i <= pred.size(); ++i)
        if (i == pred.size() || pred[i] == ' ') wa.push_back(std::string_view(pred).substr(s, i - s)), s = i + 1;
      for (size_t i = 0, s = 0; i <= truth.size(); ++i)
        if (i == truth.size() || truth[i] == ' ') wb.push_back(std::string_view(truth).substr(s, i - s)), s = i + 1;
      what = "word distance, " + std::to_string(wb.size()) + " words, same pair";
      ms = time_ms([&] { d = word_distance(wa, wb); }, reps);
      report(what.c_str(), ms);
      std::printf("  (distance %zu, %.1f us)\n", d, ms * 1e3);
    }
    std::vector<std::u32string> cells_a, cells_b;
    for (int k = 0; k < 320; ++k) {
      // k % 3 makes the cells one, two and three words long in turn.
      const std::string cell = random_words_text(1 + k % 3, 3000);
      cells_a.push_back(utf8_chars(mutate(cell, 0.08, letters)));
      cells_b.push_back(utf8_chars(cell));
    }
    std::vector<std::u32string_view> by_length;
    // Orders cells_b by length, shortest first, keeping input order within each length. A truth
    // cell is at most 17 characters ("w2999 w2999 w2999"), so the 64 bound drops none.
    for (size_t len = 0; len <= 64; ++len)
      for (const std::u32string& c : cells_b)
        if (c.size() == len) by_length.push_back(c);
    std::vector<size_t> out(by_length.size());
    size_t sum = 0;
    const double ms = time_ms([&] {
      for (const std::u32string& c : cells_a) {
        // Each pattern is built inside the timed loop, so its set-up cost counts. out[0] is summed
        // so the results are used, and the sum is printed as a check.
        CharPattern(c).distances(by_length, out);
        sum += out[0];
      }
    }, 20);
    report("cell distances, 320 x 320 short cells", ms);
    // ms is the mean of one run, and a run covers 320 patterns against every text in by_length.
    // For example, 2 ms gives 2e6 / (320 · 320) ≈ 19.5 ns per pair.
    std::printf("  (%.1f ns per pair, check %zu)\n", ms * 1e6 / (320.0 * static_cast<double>(by_length.size())), sum);
  }

  if (limits) {
    auto a = random_chars(1000000, latin), b = random_chars(1000000, latin);
    size_t d = 0;
    report("char distance, 1M vs 1M random (the text limit)", time_ms([&] { d = levenshtein(a, b); }));
    std::printf("  (distance %zu)\n", d);
    std::string wa = random_words_text(140000, 20000), wb = random_words_text(140000, 20000);
    bool ok = false;
    // Only whether score returned a value is kept, and "refused" is printed when it did not.
    report("score() on 140k-word texts (~950k chars)", time_ms([&] { ok = score(wa, wb, NormalizeOptions{}).has_value(); }));
    std::printf("  (%s)\n", ok ? "scored" : "refused");
    auto e = mutate(a, 0.02, latin);
    report("char distance, 1M vs 2% edited copy", time_ms([&] { d = levenshtein(a, e); }));
  }
  // The peak covers every section above, the limit runs included.
  std::printf("peak RSS %ld MB\n", peak_rss_mb());
  return 0;
}

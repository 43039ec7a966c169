// The scorer as a whole: character, word, reading-order and table metrics,
// figure and image removal, line blocks, and the input limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/edit_distance.hpp"
#include "bench/metrics.hpp"
#include "bench/tables.hpp"
#include "bench/teds.hpp"
#include "strings.hpp"

namespace vantorel {
namespace {

// Checks score() from end to end. Table-driven cases pin exact text, word, order and table
// metrics, character counts, option handling, figure and image removal, block splitting, UTF-8
// repair and the input limits. A randomized test then compares score() with plain_score, which
// rebuilds every metric from the public pieces (strip_figures, normalize_text, levenshtein,
// word_distance, split_lines, table_grids and the two table scorers). Any field that differs fails
// the test. score_of turns an error from score() into a test failure and returns a default
// ScoreResult, so the checks after it still run.
ScoreResult score_of(std::string_view prediction, std::string_view truth, NormalizeOptions options = {}) {
  auto r = score(prediction, truth, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ScoreResult{};
}

// Expected values in the order expect_metrics reads them; an empty order means score() must leave
// order_score unset, which happens when fewer than two blocks match.
struct Expect {
  double char_similarity, cer, wer, recall, precision, f1;
  std::optional<double> order;
};

// Compares each metric with EXPECT_DOUBLE_EQ, so the expected fractions must be computed the same
// way the scorer divides. Presence of order_score must agree before its value is compared.
void expect_metrics(const ScoreResult& r, const Expect& e, const char* name) {
  EXPECT_DOUBLE_EQ(r.char_similarity, e.char_similarity) << name;
  EXPECT_DOUBLE_EQ(r.cer, e.cer) << name;
  EXPECT_DOUBLE_EQ(r.wer, e.wer) << name;
  EXPECT_DOUBLE_EQ(r.word_recall, e.recall) << name;
  EXPECT_DOUBLE_EQ(r.word_precision, e.precision) << name;
  EXPECT_DOUBLE_EQ(r.word_f1, e.f1) << name;
  EXPECT_EQ(r.order_score.has_value(), e.order.has_value()) << name;
  if (r.order_score && e.order) EXPECT_DOUBLE_EQ(*r.order_score, *e.order) << name;
  // Plain scoring fills no rule fields: the pass rate, passed count and total must all stay empty
  // or zero.
  EXPECT_FALSE(r.rule_pass_rate || r.rules_passed || r.rules_total) << name;
}

// Worked numbers: kitten/sitting is 3 edits over 7 truth characters. In "a b b" against "a a b",
// one character and one of three words differ, and the multiset match pairs two words each way.
// "bravo" against 19 truth characters costs 14 edits and matches one block, which is too few for
// an order score. With reversed lines, no matched pair keeps its order.
TEST(Score, TextMetrics) {
  struct Case {
    const char* name;
    std::string prediction, truth;
    Expect want;
  };
  const Case cases[] = {
      {"identical lines", "First line here\nSecond line here", "First line here\nSecond line here",
       {1, 0, 0, 1, 1, 1, 1.0}},
      {"identical, one line", "just one line", "just one line", {1, 0, 0, 1, 1, 1, std::nullopt}},
      {"both empty", "", "", {1, 0, 0, 1, 1, 1, std::nullopt}},
      {"empty truth", "some words", "", {0, 1, 1, 0, 0, 0, std::nullopt}},
      {"empty prediction", "", "some words", {0, 1, 1, 0, 0, 0, std::nullopt}},
      {"kitten", "kitten", "sitting", {1 - 3.0 / 7, 3.0 / 7, 1, 0, 0, 0, std::nullopt}},
      {"word multiset", "a b b", "a a b", {1 - 1.0 / 5, 1.0 / 5, 1.0 / 3, 2.0 / 3, 2.0 / 3, 2.0 / 3, std::nullopt}},
      {"reversed lines", "charlie\nbravo\nalpha", "alpha\nbravo\ncharlie",
       {1 - 12.0 / 19, 12.0 / 19, 2.0 / 3, 1, 1, 1, 0.0}},
      {"one line matched", "bravo", "alpha\nbravo\ncharlie",
       {5.0 / 19, 14.0 / 19, 2.0 / 3, 1.0 / 3, 1, 0.5, std::nullopt}},
      // "1." is under four characters and takes no part.
      {"short lines ignored", "alpha\nbravo\n1.", "1.\nalpha\nbravo", {1 - 6.0 / 14, 6.0 / 14, 2.0 / 3, 1, 1, 1, 1.0}},
      // Equal blocks pair up in text order: M = [0, 2, 1].
      {"repeated lines", "same line\nsame line\nother line", "same line\nother line\nsame line",
       {1 - 8.0 / 30, 8.0 / 30, 2.0 / 6, 1, 1, 1, 2.0 / 3}},
      {"normalised before comparing", "HELLO,\u00A0 World\u2026\u2026", "hello, world", {1, 0, 0, 1, 1, 1, std::nullopt}},
  };
  for (const Case& c : cases) expect_metrics(score_of(c.prediction, c.truth), c.want, c.name);
}

// Counts are taken after normalisation, in characters rather than bytes: the surrounding spaces
// go, and the truth's asterisks and capitals are removed.
TEST(Score, CountsAreNormalisedCharacters) {
  const ScoreResult r = score_of("  \u00C9t\u00E9 \U0001F600  ", "**ETE**");
  EXPECT_EQ(r.pred_chars, 5u);  // "été 😀"
  EXPECT_EQ(r.truth_chars, 3u);  // "ete"
  // With these options the accents survive, so each É costs one edit: 2 of 3 truth characters.
  const ScoreResult kept = score_of("\u00C9T\u00C9", "ETE", NormalizeOptions{false, true, false});
  EXPECT_DOUBLE_EQ(kept.cer, 2.0 / 3.0);
}

// All options off: the two capitals are 2 edits over 11 characters, and both words differ, giving
// a WER of 2/2.
TEST(Score, OptionsReachEveryMetric) {
  const NormalizeOptions strict{false, false, false};
  const ScoreResult r = score_of("Hello World", "hello world", strict);
  EXPECT_DOUBLE_EQ(r.cer, 2.0 / 11.0);
  EXPECT_DOUBLE_EQ(r.wer, 1.0);
  // Tables are read with the same options: case kept, cells differ.
  const ScoreResult t = score_of("| A |", "| a |", strict);
  ASSERT_TRUE(t.table_score && t.teds_grid);
  EXPECT_DOUBLE_EQ(*t.table_score, 0.0);
  // The grid metric keeps 2/3 even though the cell text scores 0, so the structure is credited
  // apart from the text.
  EXPECT_DOUBLE_EQ(*t.teds_grid, 1.0 - 1.0 / 3.0);
  const ScoreResult folded = score_of("| A |", "| a |");
  EXPECT_DOUBLE_EQ(*folded.table_score, 1.0);
}

// Table metrics exist only when the truth holds a table. A truth table with nothing to match
// scores 0 on both metrics.
TEST(Score, Tables) {
  const std::string truth = "Intro\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
  const ScoreResult none = score_of("no tables here", "no tables here");
  EXPECT_FALSE(none.table_score);
  EXPECT_FALSE(none.teds_grid);

  const ScoreResult same = score_of(truth, truth);
  EXPECT_EQ(same.table_score, 1.0);
  EXPECT_EQ(same.teds_grid, 1.0);

  const ScoreResult missing = score_of("Intro", truth);
  EXPECT_EQ(missing.table_score, 0.0);
  EXPECT_EQ(missing.teds_grid, 0.0);

  // The same table in HTML scores the same.
  const ScoreResult html =
      score_of("Intro <table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>", truth);
  EXPECT_EQ(html.table_score, 1.0);
  EXPECT_EQ(html.teds_grid, 1.0);

  // A truth table whose cells all vanish: one row, both flattened texts empty.
  const ScoreResult blank = score_of("", "| ! |", NormalizeOptions{true, true, true});
  EXPECT_EQ(blank.table_score, 1.0);
  EXPECT_EQ(blank.teds_grid, 0.0);

  const ScoreResult two = score_of("| x |", "| x |\n\n| y |");
  // The expected value is the mean over the two truth tables, one matched fully and one at 2/3.
  // The tolerance absorbs rounding in the division.
  EXPECT_NEAR(*two.teds_grid, (1.0 + 2.0 / 3.0) / 2.0, 1e-15);
}

// Figures are matched without regard to case and may carry attributes. An unclosed figure runs to
// the end of the text, so "keep <figure> the rest" scores as "keep".
TEST(Score, FiguresAndImagesLeaveThePrediction) {
  const ScoreResult fig = score_of("before <FIGURE class=x>inside\n</Figure> after", "before after");
  EXPECT_EQ(fig.cer, 0.0);
  EXPECT_EQ(score_of("keep <figure> the rest", "keep").cer, 0.0);
  // The truth keeps its figures.
  EXPECT_GT(score_of("before after", "before <figure>x</figure> after").cer, 0.0);
  // A table inside a figure is not a predicted table.
  const ScoreResult t = score_of("<figure><table><tr><td>a</td></tr></table></figure>", "| a |");
  // Stripping happens before tables are read, so the figure's table never reaches the grid
  // comparison.
  EXPECT_EQ(t.teds_grid, 0.0);
}

// Each removed figure or image becomes one space, so "a <figure>x</figure> b" keeps three spaces.
// The first closing tag ends a figure. An image's alt text may not cross a newline but its target
// may. The alt runs to the first "](", and a later "![" inside it does not restart the match.
TEST(StripFigures, Cases) {
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {"a <figure>x</figure> b", "a   b"},
      {"a <FIGURE class=x>x</Figure> b", "a   b"},
      {"a <figure\n>x</figure>b<figure/>y</figure>c", "a  b c"},
      {"a <figure>x</figure> b </figure> c", "a   b </figure> c"},  // no nesting
      {"a <figure> never closed", "a  "},
      {"<figures>x</figures>", "<figures>x</figures>"},
      {"ends with <figure", "ends with <figure"},
      {"![logo](img.png)", " "},
      {"a ![logo](img.png) b", "a   b"},
      {"![a\nb](c)", "![a\nb](c)"},
      {"![a](b\nc) d", "  d"},
      {"![a] text [b](c)", " "},
      {"![a] no link", "![a] no link"},
      {"![a](unclosed", "![a](unclosed"},
      {"![![x](y)", " "},
      {"<figure>![i](j)</figure>![k](l)", "  "},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_figures(c.input), c.want) << c.input;
}

// Each opening lacks a "](" before the newline, so nothing is removed and the output must equal
// the input unchanged.
TEST(StripFigures, ManyOpeningsStayLinear) {
  // Each "![" would otherwise search the whole rest of the text again.
  std::string s;
  for (int k = 0; k < 200000; ++k) s += "![";
  s += "\n](x)";
  EXPECT_EQ(strip_figures(s), s);
}

// CRLF endings split lines, runs of spaces collapse and ends are trimmed. A line is kept only at
// four or more characters: "a b" and "1." go, while "abcd" stays.
TEST(SplitBlocks, KeepsNormalisedLinesOfFourOrMore) {
  EXPECT_EQ(split_blocks("Alpha\r\na b\n1.\n\n  Bravo  Two \nabcd", NormalizeOptions{}),
            (std::vector<std::string>{"alpha", "bravo two", "abcd"}));
  // Length is counted in characters: "étés" is 6 bytes but 4 characters, so it is kept, while
  // "xyz" is dropped.
  EXPECT_EQ(split_blocks("\u00E9t\u00E9s\nxyz", NormalizeOptions{}), (std::vector<std::string>{"\u00E9t\u00E9s"}));
  EXPECT_TRUE(split_blocks("", NormalizeOptions{}).empty());
}

// The lone 0xFF byte becomes U+FFFD, which equals the truth's encoded replacement character, so
// nothing differs and the prediction counts 3 characters.
TEST(Score, InvalidUtf8IsScoredAsReplacementCharacters) {
  const ScoreResult r = score_of("a\xFF" "b", "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r.cer, 0.0);
  EXPECT_EQ(r.pred_chars, 3u);
}

// The limit applies to either side, one character past it fails as an input error, and exactly
// kMaxScoreChars is accepted.
TEST(Score, RefusesInputsBeyondTheLimits) {
  const std::string long_text(kMaxScoreChars + 1, 'a');
  auto a = score(long_text, "x", NormalizeOptions{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ErrorKind::input);
  EXPECT_FALSE(score("x", long_text, NormalizeOptions{}));
  EXPECT_TRUE(score(std::string(kMaxScoreChars, 'a'), "x", NormalizeOptions{false, false, false}));

  // Few characters that normalisation expands past the limit.
  std::string expanding;
  // Normalisation expands each U+FDFA into 18 characters, so kMaxScoreChars/18 + 1 copies pass the
  // raw check but exceed the limit afterwards.
  for (size_t k = 0; k < kMaxScoreChars / 18 + 1; ++k) expanding += "\uFDFA";
  auto e = score(expanding, "x", NormalizeOptions{});
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("after normalisation"), std::string::npos);

  // Tables beyond what one text may hold.
  std::string spans = "<table><tr>";
  // 250 cells of 64 by 64 spans ask for 1,024,000 grid positions in a single table.
  for (int k = 0; k < 250; ++k) spans += "<td colspan=64 rowspan=64>x";
  EXPECT_FALSE(score("x", spans, NormalizeOptions{}));
  EXPECT_FALSE(score(spans, "| x |", NormalizeOptions{}));
  // Prediction tables are read only when the truth has tables, so here the oversized prediction is
  // never examined.
  EXPECT_TRUE(score(spans, "no table", NormalizeOptions{}));  // prediction tables unread

  // Many large tables: more node pairs than the comparisons may take on.
  std::string tables;
  // Twenty tables of 1999 single-cell rows on both sides stay under the character limit but are
  // refused for the cost of the table comparisons.
  for (int t = 0; t < 20; ++t) {
    for (int r = 0; r < 1999; ++r) tables += "| c |\n";
    tables += "\n";
  }
  auto w = score(tables, tables, NormalizeOptions{});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("node pairs"), std::string::npos);
}

// ------------------------------------------------------------------
// score() against the metrics computed the plain way, from the public
// pieces: every line normalised by itself, words in a std::map, blocks
// matched by a scan.

ScoreResult plain_score(std::string_view prediction, std::string_view truth, NormalizeOptions o) {
  // Invalid UTF-8 is repaired before anything else, matching the U+FFFD behaviour that score()
  // shows above.
  const std::string pred_raw = is_valid_utf8(prediction) ? std::string(prediction) : to_valid_utf8(prediction);
  const std::string truth_raw = is_valid_utf8(truth) ? std::string(truth) : to_valid_utf8(truth);
  // Only the prediction loses its figures; the truth text is scored as given.
  const std::string stripped = strip_figures(pred_raw);
  const std::string p = normalize_text(stripped, o), t = normalize_text(truth_raw, o);
  const std::u32string pc = utf8_chars(p), tc = utf8_chars(t);
  ScoreResult r;
  r.pred_chars = pc.size();
  r.truth_chars = tc.size();
  const size_t d = levenshtein(pc, tc);
  const size_t longer = std::max(pc.size(), tc.size());
  r.char_similarity = longer == 0 ? 1.0 : 1.0 - static_cast<double>(d) / static_cast<double>(longer);
  // Empty truth: CER is 0 if the prediction is empty too and 1 otherwise. Similarity is 1 when
  // both texts are empty.
  r.cer = !tc.empty() ? static_cast<double>(d) / static_cast<double>(tc.size()) : pc.empty() ? 0.0 : 1.0;

  auto words = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view w : split_space(s)) out.push_back(w);
    return out;
  };
  const std::vector<std::string_view> wp = words(p), wt = words(t);
  const size_t dw = word_distance(wp, wt);
  r.wer = !wt.empty() ? static_cast<double>(dw) / static_cast<double>(wt.size()) : wp.empty() ? 0.0 : 1.0;
  // Two empty word lists count as a perfect match, and the F1 formula below then yields 1.
  if (wp.empty() && wt.empty()) {
    r.word_recall = r.word_precision = 1.0;
  } else {
    // Multiset match: each predicted word consumes one remaining truth occurrence. For "a b b"
    // against "a a b", the counts a:2, b:1 allow two matches.
    std::map<std::string_view, size_t> counts;
    for (std::string_view w : wt) ++counts[w];
    size_t m = 0;
    for (std::string_view w : wp)
      if (counts[w] > 0) --counts[w], ++m;
    r.word_recall = wt.empty() ? 0.0 : static_cast<double>(m) / static_cast<double>(wt.size());
    r.word_precision = wp.empty() ? 0.0 : static_cast<double>(m) / static_cast<double>(wp.size());
  }
  const double pr = r.word_precision + r.word_recall;
  r.word_f1 = pr != 0.0 ? 2.0 * r.word_precision * r.word_recall / pr : 0.0;

  // Lines are normalised one at a time here, unlike the whole-text normalisation above; the test
  // below checks that split_blocks agrees with this.
  auto blocks = [&](std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(text)) {
      std::string n = normalize_text(line, o);
      if (utf8_chars(n).size() >= 4) out.push_back(n);
    }
    return out;
  };
  const std::vector<std::string> bt = blocks(truth_raw), bp = blocks(stripped);
  std::vector<bool> used(bp.size(), false);
  std::vector<size_t> matched;
  // Greedy pairing: each truth block takes the first unused equal prediction block, so repeated
  // lines pair up in text order.
  for (const std::string& b : bt)
    for (size_t i = 0; i < bp.size(); ++i)
      if (!used[i] && bp[i] == b) {
        used[i] = true;
        matched.push_back(i);
        break;
      }
  // The order score is the share of matched pairs that keep truth order. For M = [0, 2, 1], two of
  // three pairs are ascending, giving 2/3.
  if (matched.size() >= 2) {
    size_t pairs = 0;
    for (size_t i = 0; i < matched.size(); ++i)
      for (size_t j = i + 1; j < matched.size(); ++j) pairs += matched[i] < matched[j];
    r.order_score = static_cast<double>(pairs) / static_cast<double>(matched.size() * (matched.size() - 1) / 2);
  }

  auto gt = table_grids(truth_raw, o);
  // Tables are scored only when the truth parses to at least one grid; the prediction's grids are
  // read only then.
  if (gt && !gt->empty()) {
    auto gp = table_grids(stripped, o);
    r.table_score = table_text_score(*gt, *gp);
    r.teds_grid = teds_grid_score(*gt, *gp);
  }
  return r;
}

// Builds a random string from pieces that exercise markdown, HTML tables and fragments, figures,
// images, entities, odd spaces, CRLF, tabs and an invalid byte.
std::string random_document(std::mt19937& rng) {
  static const char* const kPieces[] = {
      "alpha", "Bravo", "charlie", "delta", "echo", "x", "42", "\u00C9t\u00E9", "\u039F\u03A3",
      "\uFF21", "\u2026", "\u2014", "\u00A0", " ", " ", " ", "  ", "\n", "\n", "\r\n", "\n\n",
      "**", "_", "`", "## ", "- ", "> ", "| a | b |\n|---|---|\n| 1 | 2 |\n", "| c |", "|",
      "<table><tr><td>a b</td><td>&amp;</td></tr><tr><td colspan=2>c</td></tr></table>",
      "<TABLE>", "<tr>", "<td>", "</td>", "<b>", "</b>", "<br>", "<x\ny>", "<figure>",
      "</figure>", "![img](src)", "![", "](", ")", "&lt;", "&#10;", "&nbsp;", "....", ". . . .",
      ",", "!", "\xFF", "\t",
      // Words around the 8- and 16-byte steps of the word table, and long
      // ones alike in their first 16 bytes.
      " abcdefgh ", " abcdefghi ", " abcdefghijklmnop ", " abcdefghijklmnopq ",
      " abcdefghijklmnopqrstu ", " abcdefghijklmnopqrstv "};
  std::uniform_int_distribution<int> len(0, 40);
  std::string s;
  // Up to 40 pieces; an empty document arises when the drawn length is 0.
  for (int k = len(rng); k > 0; --k) s += kPieces[rng() % std::size(kPieces)];
  return s;
}

// A copy of `s` with some lines swapped or dropped and some bytes changed.
std::string edited(std::mt19937& rng, const std::string& s) {
  // Works on lines so that swaps and drops disturb block order, which tests the order metric.
  std::vector<std::string_view> lines = split_lines(s);
  std::vector<std::string> out(lines.begin(), lines.end());
  // Both indices are drawn independently, so a swap can be a no-op.
  if (out.size() > 2 && rng() % 2) std::swap(out[rng() % out.size()], out[rng() % out.size()]);
  if (out.size() > 2 && rng() % 3 == 0) out.erase(out.begin() + static_cast<long>(rng() % out.size()));
  for (std::string& line : out)
    if (!line.empty() && rng() % 3 == 0) line[rng() % line.size()] = "abc Z."[rng() % 6];
  std::string joined;
  // Every line, including the last, gets a "\n" terminator.
  for (const std::string& line : out) joined += line + "\n";
  return joined;
}

TEST(Score, MatchesThePlainMetricsOnRandomPairs) {
  // A fixed seed makes any failing pair reproducible.
  std::mt19937 rng(7);
  for (int n = 0; n < 1500; ++n) {
    const std::string truth = random_document(rng);
    // One prediction in four is unrelated to the truth; the rest are near copies.
    const std::string prediction = rng() % 4 == 0 ? random_document(rng) : edited(rng, truth);
    const NormalizeOptions o{rng() % 4 != 0, rng() % 4 != 0, rng() % 3 == 0};
    auto got = score(prediction, truth, o);
    ASSERT_TRUE(got) << got.error().message;
    const ScoreResult want = plain_score(prediction, truth, o);
    // Requires exact equality of the whole result, not closeness, so both paths must divide and
    // round identically.
    ASSERT_TRUE(*got == want) << "prediction: " << prediction << "\ntruth: " << truth << "\ncer "
                              << got->cer << " vs " << want.cer << ", wer " << got->wer << " vs "
                              << want.wer << ", order " << got->order_score.value_or(-1) << " vs "
                              << want.order_score.value_or(-1);
    // split_blocks must agree with normalising each line alone and keeping those of four or more
    // characters.
    ASSERT_EQ(split_blocks(truth, o), [&] {
      std::vector<std::string> b;
      for (std::string_view line : split_lines(truth))
        if (std::string l = normalize_text(line, o); utf8_chars(l).size() >= 4) b.push_back(l);
      return b;
    }()) << truth;
  }
}

}  // namespace
}  // namespace vantorel

// The scorer as a whole: character, word, reading-order and table metrics,
// figure and image removal, line blocks, and the input limits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bench/metrics.hpp"
#include "bench/tables.hpp"
#include "bench/teds.hpp"

namespace vantorel {
namespace {

ScoreResult score_of(std::string_view prediction, std::string_view truth, NormalizeOptions options = {}) {
  auto r = score(prediction, truth, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ScoreResult{};
}

struct Expect {
  double char_similarity, cer, wer, recall, precision, f1;
  std::optional<double> order;
};

void expect_metrics(const ScoreResult& r, const Expect& e, const char* name) {
  EXPECT_DOUBLE_EQ(r.char_similarity, e.char_similarity) << name;
  EXPECT_DOUBLE_EQ(r.cer, e.cer) << name;
  EXPECT_DOUBLE_EQ(r.wer, e.wer) << name;
  EXPECT_DOUBLE_EQ(r.word_recall, e.recall) << name;
  EXPECT_DOUBLE_EQ(r.word_precision, e.precision) << name;
  EXPECT_DOUBLE_EQ(r.word_f1, e.f1) << name;
  EXPECT_EQ(r.order_score.has_value(), e.order.has_value()) << name;
  if (r.order_score && e.order) EXPECT_DOUBLE_EQ(*r.order_score, *e.order) << name;
  EXPECT_FALSE(r.rule_pass_rate || r.rules_passed || r.rules_total) << name;
}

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

TEST(Score, CountsAreNormalisedCharacters) {
  const ScoreResult r = score_of("  \u00C9t\u00E9 \U0001F600  ", "**ETE**");
  EXPECT_EQ(r.pred_chars, 5u);  // "été 😀"
  EXPECT_EQ(r.truth_chars, 3u);  // "ete"
  const ScoreResult kept = score_of("\u00C9T\u00C9", "ETE", NormalizeOptions{false, true, false});
  EXPECT_DOUBLE_EQ(kept.cer, 2.0 / 3.0);
}

TEST(Score, OptionsReachEveryMetric) {
  const NormalizeOptions strict{false, false, false};
  const ScoreResult r = score_of("Hello World", "hello world", strict);
  EXPECT_DOUBLE_EQ(r.cer, 2.0 / 11.0);
  EXPECT_DOUBLE_EQ(r.wer, 1.0);
  // Tables are read with the same options: case kept, cells differ.
  const ScoreResult t = score_of("| A |", "| a |", strict);
  ASSERT_TRUE(t.table_score && t.teds_grid);
  EXPECT_DOUBLE_EQ(*t.table_score, 0.0);
  EXPECT_DOUBLE_EQ(*t.teds_grid, 1.0 - 1.0 / 3.0);
  const ScoreResult folded = score_of("| A |", "| a |");
  EXPECT_DOUBLE_EQ(*folded.table_score, 1.0);
}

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
  EXPECT_NEAR(*two.teds_grid, (1.0 + 2.0 / 3.0) / 2.0, 1e-15);
}

TEST(Score, FiguresAndImagesLeaveThePrediction) {
  const ScoreResult fig = score_of("before <FIGURE class=x>inside\n</Figure> after", "before after");
  EXPECT_EQ(fig.cer, 0.0);
  EXPECT_EQ(score_of("keep <figure> the rest", "keep").cer, 0.0);
  // The truth keeps its figures.
  EXPECT_GT(score_of("before after", "before <figure>x</figure> after").cer, 0.0);
  // A table inside a figure is not a predicted table.
  const ScoreResult t = score_of("<figure><table><tr><td>a</td></tr></table></figure>", "| a |");
  EXPECT_EQ(t.teds_grid, 0.0);
}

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

TEST(StripFigures, ManyOpeningsStayLinear) {
  // Each "![" would otherwise search the whole rest of the text again.
  std::string s;
  for (int k = 0; k < 200000; ++k) s += "![";
  s += "\n](x)";
  EXPECT_EQ(strip_figures(s), s);
}

TEST(SplitBlocks, KeepsNormalisedLinesOfFourOrMore) {
  EXPECT_EQ(split_blocks("Alpha\r\na b\n1.\n\n  Bravo  Two \nabcd", NormalizeOptions{}),
            (std::vector<std::string>{"alpha", "bravo two", "abcd"}));
  EXPECT_EQ(split_blocks("\u00E9t\u00E9s\nxyz", NormalizeOptions{}), (std::vector<std::string>{"\u00E9t\u00E9s"}));
  EXPECT_TRUE(split_blocks("", NormalizeOptions{}).empty());
}

TEST(Score, InvalidUtf8IsScoredAsReplacementCharacters) {
  const ScoreResult r = score_of("a\xFF" "b", "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(r.cer, 0.0);
  EXPECT_EQ(r.pred_chars, 3u);
}

TEST(Score, RefusesInputsBeyondTheLimits) {
  const std::string long_text(kMaxScoreChars + 1, 'a');
  auto a = score(long_text, "x", NormalizeOptions{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ErrorKind::input);
  EXPECT_FALSE(score("x", long_text, NormalizeOptions{}));
  EXPECT_TRUE(score(std::string(kMaxScoreChars, 'a'), "x", NormalizeOptions{false, false, false}));

  // Few characters that normalisation expands past the limit.
  std::string expanding;
  for (size_t k = 0; k < kMaxScoreChars / 18 + 1; ++k) expanding += "\uFDFA";
  auto e = score(expanding, "x", NormalizeOptions{});
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("after normalisation"), std::string::npos);

  // Tables beyond what one text may hold.
  std::string spans = "<table><tr>";
  for (int k = 0; k < 250; ++k) spans += "<td colspan=64 rowspan=64>x";
  EXPECT_FALSE(score("x", spans, NormalizeOptions{}));
  EXPECT_FALSE(score(spans, "| x |", NormalizeOptions{}));
  EXPECT_TRUE(score(spans, "no table", NormalizeOptions{}));  // prediction tables unread

  // Many large tables: more node pairs than the comparisons may take on.
  std::string tables;
  for (int t = 0; t < 20; ++t) {
    for (int r = 0; r < 1999; ++r) tables += "| c |\n";
    tables += "\n";
  }
  auto w = score(tables, tables, NormalizeOptions{});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("node pairs"), std::string::npos);
}

}  // namespace
}  // namespace vantorel

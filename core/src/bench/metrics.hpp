// Benchmark scoring of a predicted document text against ground truth:
// character, word, reading-order and table metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/normalize.hpp"
#include "error.hpp"

namespace vantorel {

struct ScoreResult {
  double char_similarity = 0.0;
  double cer = 0.0;
  double wer = 0.0;
  double word_recall = 0.0;
  double word_precision = 0.0;
  double word_f1 = 0.0;
  std::optional<double> order_score;  // fewer than 2 matched lines: absent
  std::optional<double> table_score;  // truth without tables: absent
  std::optional<double> teds_grid;    // truth without tables: absent
  std::uint64_t pred_chars = 0;
  std::uint64_t truth_chars = 0;
  std::optional<double> rule_pass_rate;       // never set by `score`
  std::optional<std::uint32_t> rules_passed;  // never set by `score`
  std::optional<std::uint32_t> rules_total;   // never set by `score`

  friend bool operator==(const ScoreResult&, const ScoreResult&) = default;
};

// Most characters each text may hold, as given and after normalisation.
// Within it a score takes at most on the order of (1e6)^2 / 64 word steps
// for each edit distance.
inline constexpr size_t kMaxScoreChars = 1'000'000;

// Scores `prediction` against `truth`, both normalised with `options`.
// Figures and markdown images are removed from the prediction first. Fails
// (input) only for texts beyond kMaxScoreChars or tables beyond the limits of
// the table metrics; any other pair of texts gives a complete result.
Result<ScoreResult> score(std::string_view prediction, std::string_view truth,
                          NormalizeOptions options);

// "<figure ...>...</figure>" blocks and "![alt](target)" images each become
// one space.
std::string strip_figures(std::string_view text);

// The normalised lines of `text` that have at least 4 characters, in order.
std::vector<std::string> split_blocks(std::string_view text, NormalizeOptions options);

}  // namespace vantorel

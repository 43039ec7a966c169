// normalize_text and score over texts as a caller may pass them. The first
// byte sets the normalisation options; the rest is prediction NUL truth.
#include <cmath>
#include <cstdint>

#include "bench/metrics.hpp"
#include "bench/normalize.hpp"
#include "fuzz_input.hpp"
#include "strings.hpp"

namespace {

// Holds only for a finite value in [0, 1]; NaN fails the finiteness test, so a NaN score is caught
// as well.
bool unit(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto [selector, text] = fuzz::take_selector(fuzz::as_text(data, size));
  // The low three selector bits each switch one option, and higher bits are ignored; for example,
  // selector 5 (binary 101) turns on case folding and punctuation stripping but leaves markdown
  // in.
  NormalizeOptions options{.case_insensitive = (selector & 1) != 0,
                           .strip_markdown = (selector & 2) != 0,
                           .strip_punctuation = (selector & 4) != 0};
  auto [prediction, truth] = fuzz::split_pair(text);

  std::string normal = normalize_text(prediction, options);
  FUZZ_CHECK(is_valid_utf8(normal));
  std::string in_place(prediction);
  normalize_in_place(in_place, options);
  // The in-place form must give exactly the bytes the copying form gave for the same options.
  FUZZ_CHECK(in_place == normal);

  auto result = score(prediction, truth, options);
  // A pair that score refuses is not checked any further.
  if (!result) return 0;
  for (double x : {result->char_similarity, result->word_recall, result->word_precision,
                   result->word_f1})
    FUZZ_CHECK(unit(x));
  // The error rates are held only to be finite and non-negative, with no upper bound, unlike the
  // similarity figures above.
  FUZZ_CHECK(std::isfinite(result->cer) && result->cer >= 0);
  FUZZ_CHECK(std::isfinite(result->wer) && result->wer >= 0);
  // The optional scores are checked only when present.
  for (auto x : {result->order_score, result->table_score, result->teds_grid})
    if (x) FUZZ_CHECK(unit(*x));
  return 0;
}

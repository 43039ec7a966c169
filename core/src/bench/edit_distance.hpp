// Unit-cost edit distance (insertions, deletions, substitutions) over
// characters and over words. Computed bit-parallel (64 cells of the dynamic
// programme per machine word), with exactly the values of the plain
// two-row dynamic programme.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

// The characters (Unicode scalar values) of a UTF-8 text; an invalid byte
// counts as one U+FFFD.
std::u32string utf8_chars(std::string_view text);

// Character edit distance. Time at most about |a|·|b|/64 word steps after
// the common prefix and suffix are set aside, and far less for similar texts
// (about the distance times the length over 64); memory linear in the
// shorter length.
size_t levenshtein(std::u32string_view a, std::u32string_view b);

// The same over arbitrary 32-bit symbols.
size_t levenshtein_ids(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Word edit distance: two words are equal when their texts are identical.
size_t word_distance(std::span<const std::string_view> a, std::span<const std::string_view> b);

// One text prepared for many distance queries against other texts (table
// cells compared pairwise). Texts of up to 64 characters keep a ready
// match table; longer ones fall back to `levenshtein`.
class CharPattern {
 public:
  explicit CharPattern(std::u32string_view text);
  size_t size() const { return text_.size(); }
  size_t distance(std::u32string_view other) const;
  // distance() of each text, into `out` (as long as `others`).
  void distances(std::span<const std::u32string_view> others, std::span<size_t> out) const;

 private:
  std::uint64_t mask_of(char32_t c) const { return c < 128 ? ascii_[c] : other_mask(c); }
  std::uint64_t other_mask(char32_t c) const;

  std::u32string text_;
  bool short_ = false;
  std::array<std::uint64_t, 128> ascii_{};
  std::vector<std::pair<char32_t, std::uint64_t>> other_;  // sorted by character
};

}  // namespace vantorel

// Text normalisation shared by every benchmark metric: both texts of a
// comparison go through it so that differences of Unicode form, markup,
// entities, typographic punctuation, case and spacing do not count.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

struct NormalizeOptions {
  bool case_insensitive = true;   // full Unicode lower-casing
  bool strip_markdown = true;     // markdown to text, then HTML entities decoded
  bool strip_punctuation = false; // drop ASCII punctuation

  friend bool operator==(const NormalizeOptions&, const NormalizeOptions&) = default;
};

// NFKC, optional markdown removal and entity decoding, quote and dash
// folding, dot leaders to one space, optional lower-casing, white space
// collapsed to single spaces and trimmed, optional ASCII punctuation dropped.
// Invalid UTF-8 bytes become U+FFFD first. Never fails.
std::string normalize_text(std::string_view text, NormalizeOptions options);

// HTML character references: 25 named entities (exact case) and numeric
// references ("&#65;", "&#x41;"); anything else stays as written. Output is
// never rescanned, so "&amp;lt;" gives "&lt;".
std::string decode_entities(std::string_view text);

// Unicode normalisation form NFKC; invalid UTF-8 bytes become U+FFFD.
std::string nfkc(std::string_view text);

// The default full lower-case mapping: U+0130 becomes "i" + U+0307 and a
// capital sigma at the end of a word becomes the final small sigma.
// Invalid UTF-8 bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace vantorel

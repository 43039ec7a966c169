// Text normalisation shared by every benchmark metric: both texts of a
// comparison go through it so that differences of Unicode form, markup,
// entities, typographic punctuation, case and spacing do not count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// `text` becomes normalize_text of itself; short ASCII texts such as table
// cells take no allocation.
void normalize_in_place(std::string& text, NormalizeOptions options);

// A text normalised as a whole and line by line. The views point into the
// object itself, so it is neither copied nor moved.
struct NormalizedLines {
  std::string text;                     // normalize_text of the whole text
  std::vector<std::string_view> lines;  // see normalize_lines
  std::string storage;                  // backs `lines` when they are not pieces of `text`

  NormalizedLines() = default;
  NormalizedLines(const NormalizedLines&) = delete;
  NormalizedLines& operator=(const NormalizedLines&) = delete;
};

// normalize_text of `text`, and normalize_text of each of its lines (as
// split_lines cuts them) that does not come out empty, in order. Most texts
// take a single pass for both.
void normalize_lines(std::string_view text, NormalizeOptions options, NormalizedLines& out);

// HTML character references: 25 named entities (exact case) and numeric
// references ("&#65;", "&#x41;"); anything else stays as written. Output is
// never rescanned, so "&amp;lt;" gives "&lt;".
std::string decode_entities(std::string_view text);

// decode_entities of `text`, appended to `out`.
void append_decoded_entities(std::string_view text, std::string& out);

// Unicode normalisation form NFKC; invalid UTF-8 bytes become U+FFFD.
std::string nfkc(std::string_view text);

// The default full lower-case mapping: U+0130 becomes "i" + U+0307 and a
// capital sigma at the end of a word becomes the final small sigma.
// Invalid UTF-8 bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace vantorel

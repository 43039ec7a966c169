// Small text helpers shared across the core: UTF-8 decoding, Unicode
// White_Space trimming and splitting, ASCII case folding, percent-encoding
// and Base64.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

// Decodes one UTF-8 sequence at `i`; returns its length in bytes, or 0 when
// the bytes there are not a valid (shortest-form, non-surrogate) sequence.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view s);

// Writes `cp` as UTF-8 at `out`; returns the bytes written (1 to 4).
inline size_t put_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, put_utf8(buf, cp));
}

// Replaces each invalid byte with U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length in bytes of the white-space character starting at `i`, or 0.
size_t space_at(std::string_view s, size_t i);
// Length in bytes of the white-space character ending just before `end`, or 0.
size_t space_before(std::string_view s, size_t end);

std::string_view trim_space(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_space(s).empty(); }

// Pieces between runs of white space; never empty pieces.
std::vector<std::string_view> split_space(std::string_view s);

// Lines split at "\n" (a "\r" just before it belongs to the break); a last
// line without "\n" counts, a final "\n" does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view s);

std::string ascii_lower(std::string_view s);
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// The value of a hex digit in either case, or -1.
constexpr int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Joins with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// `text` cut to `max_chars` characters (Unicode scalar values; an invalid
// byte counts as one) with "…" added when it was longer.
std::string cut_chars(std::string_view text, size_t max_chars);

// How many bytes the first `max_chars` characters of `text` take (counted as
// cut_chars counts them).
size_t char_prefix_bytes(std::string_view text, size_t max_chars);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// The most characters of caller text (a URL, file name, model reference …)
// that a message or log field quotes, so neither grows with the input.
inline constexpr size_t kQuotedChars = 200;

// Caller text as a message quotes it: cut to kQuotedChars characters plus
// "…", with invalid UTF-8 replaced.
std::string quote_for_message(std::string_view text);

// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// `s` as one URL path segment: every byte outside the unreserved characters
// (letters, digits, "-", ".", "_", "~") written as %XX, so an identifier can
// never change the path or add a query. "." and ".." are written as %2E too.
std::string percent_encode_segment(std::string_view s);

// `s` as one name or value of a URL query: the same bytes encoded as for a
// path segment ("&", "=", "+", "#", "%", space, non-ASCII all as %XX), but
// "." and ".." kept, so any text reaches the service as it was given.
std::string percent_encode_query(std::string_view s);

// `s` with every "%XX" (either case of hex) as its byte and nothing else
// changed ("+" stays, a "%" without two hex digits stays): how a URL's
// user-info is decoded before it is sent as Basic authentication.
std::string percent_decode(std::string_view s);

// Query pairs in the order they are sent.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "name=value" for each pair, both sides percent_encode_query'd, joined with
// "&"; "" for no pairs. The text after the "?" of a URL.
std::string query_string(const QueryPairs& pairs);

// No byte at or above 0x80 (so also valid UTF-8). Eight bytes at a time.
bool is_ascii_text(std::string_view s);

// Next byte `c` at or after `from`, or npos. Most gaps searched in markup
// are short, so the first bytes are looked at inline before memchr.
inline size_t find_byte_near(std::string_view s, char c, size_t from) {
  const size_t n = s.size();
  size_t i = from;
  for (const size_t stop = std::min(n, from + 32); i < stop; ++i)
    if (s[i] == c) return i;
  if (i >= n) return std::string_view::npos;
  const void* hit = std::memchr(s.data() + i, c, n - i);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : std::string_view::npos;
}

}  // namespace vantorel

namespace vantorel {

// An optional text in the debug form messages show: None, or Some("...")
// with quotes, backslashes and control characters escaped (\n, \r, \t, \0,
// others as \u{hex}).
std::string debug_optional_text(const std::optional<std::string>& text);

// Standard alphabet; decoding stops at the first "=". Fails with
// "invalid base64 byte {decimal value}".
std::expected<std::string, std::string> decode_base64(std::string_view text);

// Standard alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace vantorel

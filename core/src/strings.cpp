/*
 * Text helpers for UTF-8, white space, cutting by characters, percent encoding, base64 and debug
 * quoting. decode_utf8 is the base for most of them: validation, repair, white-space detection,
 * prefix cutting and debug quoting all call it. Any invalid sequence comes back as length 0, and
 * callers then treat the single byte at that point as one bad character.
 */
#include "strings.hpp"

#include <array>
#include <cstdint>

namespace vantorel {

// Returns the byte length of the character at i and sets cp only on success. A result of 0 means
// one of these: i is past the end, a stray continuation byte, a lead byte of five or more bytes, a
// truncated sequence, an overlong form, a value above U+10FFFF, or a surrogate. For example,
// "\xC3\xA9" gives v=3, then (3<<6)|0x29=0xE9, so the call returns 2 with cp U+00E9.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const size_t n = s.size();
  if (i >= n) return 0;
  unsigned char c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t len;
  char32_t v;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, v = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, v = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, v = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, which is below the 2-byte minimum of 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Each bad byte becomes one U+FFFD and decoding restarts at the next byte. Two bytes of a
// truncated 3-byte sequence therefore give two replacement characters.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Returns the byte length of the white-space character at i, or 0. Continuation bytes fail the
// lead-byte check, so the result is never inside a character.
size_t space_at(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_unicode_space(c) ? 1 : 0;
  // Every non-ASCII white-space character starts with C2, E1, E2 or E3.
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  char32_t cp;
  size_t len = decode_utf8(s, i, cp);
  return (len && is_unicode_space(cp)) ? len : 0;
}

// Looks back only 2 or 3 bytes, because the lead bytes named in space_at begin 2- or 3-byte
// sequences. The decode must use exactly len bytes so that the character ends at `end`.
size_t space_before(std::string_view s, size_t end) {
  if (end == 0) return 0;
  unsigned char last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return is_unicode_space(last) ? 1 : 0;
  for (size_t len = 2; len <= 3 && len <= end; ++len) {
    size_t start = end - len;
    char32_t cp;
    if (decode_utf8(s, start, cp) == len) return is_unicode_space(cp) ? len : 0;
  }
  return 0;
}

// Returns a view into s, so it lives only as long as the caller's text.
std::string_view trim_space(std::string_view s) {
  // ASCII bytes are decided inline; only other bytes need decoding.
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  size_t b = 0, e = s.size();
  while (b < e) {
    unsigned char c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      ++b;
    } else {
      size_t l = space_at(s, b);
      if (!l) break;
      b += l;
    }
  }
  while (e > b) {
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      --e;
    } else {
      size_t l = space_before(s, e);
      if (!l) break;
      e -= l;
    }
  }
  return s.substr(b, e - b);
}

// Runs of white space separate words, so no empty word is produced; an empty or all-space text
// gives an empty vector.
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (size_t l = space_at(s, i)) i += l;
    if (i >= n) break;
    size_t start = i;
    while (i < n && !space_at(s, i)) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts "\n" and "\r\n". A final newline adds no empty line: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && s[end - 1] == '\r') --end;
    out.push_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Counts characters, not bytes: "héllo" with max_chars 2 gives 3 (h is 1 byte, é is 2).
size_t char_prefix_bytes(std::string_view text, size_t max_chars) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    char32_t cp;
    size_t len = decode_utf8(text, i, cp);
    i += len == 0 ? 1 : len;  // an invalid byte counts as one character
  }
  return i;
}

// text[end] is the first byte dropped; while it is a continuation byte, the cut moves back, at
// most 3 bytes, so a character is not split.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back)
    --end;
  return text.substr(0, end);
}

// The ellipsis is added only when something was dropped.
std::string cut_chars(std::string_view text, size_t max_chars) {
  const size_t i = char_prefix_bytes(text, max_chars);
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "\u2026";
  return out;
}

// Repair runs after the cut, so invalid bytes in the kept part show as U+FFFD.
std::string quote_for_message(std::string_view text) {
  return to_valid_utf8(cut_chars(text, kQuotedChars));
}

// Matches left to right without overlap: replacing "aa" with "b" in "aaa" gives "ba".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Only the unreserved characters are kept; everything else becomes upper-case %XX, so "a b/c"
// becomes "a%20b%2Fc".
std::string percent_encode_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be taken as dot segments and move up the path.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// A '%' without two hex digits after it is copied as is, so "%zz" stays "%zz".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percent_encode_query(std::string_view s) {
  // Dot segments mean nothing in a query.
  if (s == "." || s == "..") return std::string(s);
  return percent_encode_segment(s);
}

// Pairs keep their given order: {{"a","x y"},{"b","1"}} gives "a=x%20y&b=1".
std::string query_string(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode_query(name);
    out += '=';
    out += percent_encode_query(value);
  }
  return out;
}

// ORs 8-byte words and tests the high bit of every byte at once; memcpy avoids unaligned loads. A
// 32-byte block with a high bit returns early, and the tail bytes are folded into the same
// accumulator.
bool is_ascii_text(std::string_view s) {
  constexpr unsigned long long kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    unsigned long long w[4];
    __builtin_memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & kHigh) return false;
  }
  unsigned long long acc = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned long long w;
    __builtin_memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & kHigh) == 0;
}

}  // namespace vantorel

namespace vantorel {

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "Some(\"";
  const std::string& s = *text;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          // Every escaped value here is at most 0x9F, so one or two hex digits are enough.
          if (cp >= 0x10) out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
          out += '}';
        } else {
          out.append(s, i, n);
        }
    }
    i += n;
  }
  out += "\")";
  return out;
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each alphabet byte to its 6-bit value and every other byte to -1.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Decode = make_decode_table();

}  // namespace

// Stops at the first '='. White space or any byte outside the alphabet fails. Fewer than 8
// leftover bits are dropped: "TWE=" gives 19, 22 and 4, which is 18 bits, so the result is "Ma"
// with 2 bits dropped.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    auto byte = static_cast<unsigned char>(ch);
    int v = kBase64Decode[byte];
    if (v < 0) return std::unexpected("invalid base64 byte " + std::to_string(byte));
    // Old bits wrap out of the unsigned accumulator; only its low bits are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The size is set up front at 4 characters per started group of 3 bytes. A tail of 2 bytes gives
// one '=', and a tail of 1 byte gives two, so "Ma" encodes as "TWE=".
std::string base64_encode(std::string_view bytes) {
  const size_t n = bytes.size();
  std::string out;
  out.resize((n + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

}  // namespace vantorel

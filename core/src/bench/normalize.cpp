#include "bench/normalize.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Code points of valid UTF-8 (callers sanitise first).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0xFFFD;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// ------------------------------------------------------------ case data

bool in_ranges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (auto [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Case_Ignorable: Mn, Me, Cf, Lm, Sk, and the Word_Break classes MidLetter,
// MidNumLet and Single_Quote.
bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Cased: Lu, Ll, Lt, Other_Lowercase, Other_Uppercase. The members of the two
// Other_ lists that are modifier letters or marks are case-ignorable as well,
// and the sigma rule skips those before it asks; only the rest are listed.
bool is_cased(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  return in_ranges(c, {{0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x2160, 0x217F},
                       {0x24B6, 0x24E9}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
                       {0x1F170, 0x1F189}});
}

// The Final_Sigma condition for the sigma at `i`: a cased letter before it
// and none after it, case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::vector<char32_t>& cps, size_t i) {
  size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    char32_t c = cps[--j];
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (size_t k = i + 1; k < cps.size(); ++k) {
    char32_t c = cps[k];
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
}

// Valid UTF-8 in, lower-cased out.
std::string lower_valid(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::vector<char32_t> cps = code_points(s);
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(c)));
    } else if (c == 0x0130) {
      // The one unconditional lower-case mapping to more than one character.
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// Valid UTF-8 in, NFKC out.
std::string nfkc_valid(std::string_view s) {
  if (s.empty() || is_ascii(s)) return std::string(s);
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                   UTF8PROC_COMPAT));
  if (n < 0 || mapped == nullptr) {
    // Only memory exhaustion gets here with valid input; the text stays as it is.
    std::free(mapped);
    return std::string(s);
  }
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return out;
}

std::string valid(std::string_view s) {
  return is_valid_utf8(s) ? std::string(s) : to_valid_utf8(s);
}

// ------------------------------------------------------------- steps

// Curly quotes and en/em dashes to their ASCII forms (all three start E2 80).
std::string fold_quotes_dashes(std::string_view s) {
  if (s.find('\xE2') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80') {
      char r = 0;
      switch (s[i + 2]) {
        case '\x98': case '\x99': r = '\''; break;  // U+2018, U+2019
        case '\x9C': case '\x9D': r = '"'; break;   // U+201C, U+201D
        case '\x93': case '\x94': r = '-'; break;   // U+2013, U+2014
        default: break;
      }
      if (r) {
        out.push_back(r);
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Runs of four or more full stops (single spaces allowed between them) become
// one space; shorter runs stay. In place: the output never outruns the input.
void collapse_dot_leaders(std::string& s) {
  if (s.find('.') == std::string::npos) return;
  const size_t n = s.size();
  size_t i = 0, w = 0;
  while (i < n) {
    if (s[i] != '.') {
      s[w++] = s[i++];
      continue;
    }
    size_t count = 1, last = i, k = i + 1;
    while (k < n) {
      if (s[k] == '.') {
        ++count;
        last = k++;
      } else if (s[k] == ' ' && k + 1 < n && s[k + 1] == '.') {
        ++k;
      } else {
        break;
      }
    }
    if (count > 3) {
      s[w++] = ' ';
      i = last + 1;
    } else {
      s[w++] = '.';
      ++i;
    }
  }
  s.resize(w);
}

constexpr bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// White space runs to one space, leading and trailing space dropped, ASCII
// punctuation optionally dropped without touching the space state. In place:
// every character written consumes at least its own bytes.
void collapse_space(std::string& s, bool strip_punctuation) {
  const size_t n = s.size();
  bool last_space = true;
  size_t i = 0, w = 0;
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (is_unicode_space(b)) {
        if (!last_space) s[w++] = ' ';
        last_space = true;
      } else if (strip_punctuation && is_ascii_punct(b)) {
        // dropped
      } else {
        s[w++] = static_cast<char>(b);
        last_space = false;
      }
      ++i;
      continue;
    }
    if (size_t l = space_at(s, i)) {
      if (!last_space) s[w++] = ' ';
      last_space = true;
      i += l;
      continue;
    }
    // Any other non-ASCII character: copy its bytes.
    s[w++] = s[i++];
    while (i < n && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) s[w++] = s[i++];
    last_space = false;
  }
  if (w > 0 && s[w - 1] == ' ') --w;
  s.resize(w);
}

// ---------------------------------------------------------- entities

struct NamedEntity {
  std::string_view name;
  char32_t cp;
};

constexpr NamedEntity kEntities[] = {
    {"lt", 0x3C},       {"gt", 0x3E},      {"amp", 0x26},     {"quot", 0x22},
    {"apos", 0x27},     {"nbsp", 0xA0},    {"ndash", 0x2013}, {"mdash", 0x2014},
    {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"hellip", 0x2026}, {"bull", 0x2022},  {"middot", 0xB7},  {"deg", 0xB0},
    {"plusmn", 0xB1},   {"times", 0xD7},   {"copy", 0xA9},    {"reg", 0xAE},
    {"euro", 0x20AC},   {"pound", 0xA3},   {"cent", 0xA2},    {"sect", 0xA7},
    {"para", 0xB6},
};

// "#65", "#x41", "#+65"; nothing when malformed or not a scalar value.
std::optional<char32_t> numeric_reference(std::string_view name) {
  std::string_view digits = name.substr(1);
  unsigned base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    std::string_view window = text.substr(amp, 12);
    size_t semi = window.find(';');
    std::optional<char32_t> cp;
    if (semi != std::string_view::npos && semi > 1) {
      std::string_view name = window.substr(1, semi - 1);
      if (name[0] == '#') {
        cp = numeric_reference(name);
      } else {
        for (const NamedEntity& e : kEntities)
          if (e.name == name) {
            cp = e.cp;
            break;
          }
      }
    }
    if (cp) {
      append_utf8(out, *cp);
      i = amp + semi + 1;
    } else {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return out;
}

std::string nfkc(std::string_view text) { return nfkc_valid(valid(text)); }

std::string unicode_lower(std::string_view text) { return lower_valid(valid(text)); }

std::string normalize_text(std::string_view text, NormalizeOptions options) {
  if (text.empty()) return {};
  // Each step is skipped when it has nothing to change, and the steps that
  // cannot grow the text work in place.
  std::string s = valid(text);
  if (!is_ascii(s)) s = nfkc_valid(s);
  if (options.strip_markdown) {
    s = markdown_to_text(s);
    if (s.find('&') != std::string::npos) s = decode_entities(s);
  }
  if (s.find('\xE2') != std::string::npos) s = fold_quotes_dashes(s);
  collapse_dot_leaders(s);
  if (options.case_insensitive) {
    if (is_ascii(s)) {
      for (char& c : s) c = ascii_lower(c);
    } else {
      s = lower_valid(s);
    }
  }
  collapse_space(s, options.strip_punctuation);
  return s;
}

}  // namespace vantorel

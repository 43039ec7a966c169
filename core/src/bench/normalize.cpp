#include "bench/normalize.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

namespace {

constexpr size_t npos = std::string_view::npos;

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
  if (is_ascii_text(s)) {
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
  if (s.empty() || is_ascii_text(s)) return std::string(s);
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
//
// Every step after markdown removal works in place: none of them makes the
// text longer except lower-casing outside ASCII, which builds a new string.

// Curly quotes and en/em dashes to their ASCII forms (all three start E2 80).
void fold_quotes_dashes(std::string& s) {
  size_t i = s.find('\xE2');
  if (i == npos) return;
  char* d = s.data();
  const size_t n = s.size();
  size_t w = i;
  while (i < n) {
    if (d[i] == '\xE2' && i + 2 < n && d[i + 1] == '\x80') {
      char r = 0;
      switch (d[i + 2]) {
        case '\x98': case '\x99': r = '\''; break;  // U+2018, U+2019
        case '\x9C': case '\x9D': r = '"'; break;   // U+201C, U+201D
        case '\x93': case '\x94': r = '-'; break;   // U+2013, U+2014
        default: break;
      }
      if (r) {
        d[w++] = r;
        i += 3;
        continue;
      }
    }
    d[w++] = d[i++];
  }
  s.resize(w);
}

// The last full stop of the dot run that starts at the full stop `i`, and
// how many full stops it holds (single spaces allowed between them).
struct DotRun {
  size_t count, last;
};

inline DotRun dot_run(const char* d, size_t n, size_t i) {
  size_t count = 1, last = i, k = i + 1;
  while (k < n) {
    if (d[k] == '.') {
      ++count;
      last = k++;
    } else if (d[k] == ' ' && k + 1 < n && d[k + 1] == '.') {
      ++k;
    } else {
      break;
    }
  }
  return {count, last};
}

// Runs of four or more full stops become one space; shorter runs stay.
void collapse_dot_leaders(std::string& s) {
  if (s.find('.') == npos) return;
  char* d = s.data();
  const size_t n = s.size();
  size_t i = 0, w = 0;
  while (i < n) {
    if (d[i] != '.') {
      d[w++] = d[i++];
      continue;
    }
    DotRun run = dot_run(d, n, i);
    if (run.count > 3) {
      d[w++] = ' ';
      i = run.last + 1;
    } else {
      d[w++] = '.';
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
// punctuation optionally dropped without touching the space state. `marks`,
// when given, receives the output position of every line feed met. Every
// character written consumes at least its own bytes.
void collapse_space(std::string& s, bool strip_punctuation, std::vector<size_t>* marks) {
  char* d = s.data();
  const size_t n = s.size();
  bool last_space = true;
  size_t i = 0, w = 0;
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    if (b < 0x80) {
      if (is_unicode_space(b)) {
        if (marks && b == '\n') marks->push_back(w);
        if (!last_space) d[w++] = ' ';
        last_space = true;
      } else if (strip_punctuation && is_ascii_punct(b)) {
        // dropped
      } else {
        d[w++] = static_cast<char>(b);
        last_space = false;
      }
      ++i;
      continue;
    }
    if (size_t l = space_at(s, i)) {
      if (!last_space) d[w++] = ' ';
      last_space = true;
      i += l;
      continue;
    }
    // Any other non-ASCII character: copy its bytes.
    d[w++] = d[i++];
    while (i < n && (static_cast<unsigned char>(d[i]) & 0xC0) == 0x80) d[w++] = d[i++];
    last_space = false;
  }
  if (w > 0 && d[w - 1] == ' ') --w;
  s.resize(w);
}

// Classes of ASCII bytes for the last steps: 1 white space, 2 full stop,
// 3 other punctuation, 0 anything else.
constexpr auto kAsciiClass = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (is_unicode_space(static_cast<char32_t>(c))) t[c] = 1;
    else if (c == '.') t[c] = 2;
    else if (is_ascii_punct(static_cast<char32_t>(c))) t[c] = 3;
  }
  return t;
}();

#if defined(__SSE2__)
// Bytes of `v` (all ASCII) from `lo` to `hi`.
inline __m128i in_range(__m128i v, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
}
#endif

// Dot leaders, lower-casing and the white-space pass of an ASCII text in
// one walk. The same as the three steps in turn: the dot step turns a run
// into one space and leaves every other byte as it is, lower-casing touches
// only letters, and the last pass looks at one byte at a time.
//
// Sixteen bytes go at once when none needs a decision: no full stop, no
// white space but single spaces after a written character, no punctuation
// to drop. Writing never passes reading, and a block is stored whole only
// where that cannot overwrite bytes still to be read (a lower-cased copy
// over the bytes themselves reads back the same).
template <bool Lower, bool Punct>
void ascii_tail(std::string& s, std::vector<size_t>* marks) {
  char* d = s.data();
  const size_t n = s.size();
  bool last_space = true;
  size_t i = 0, w = 0;
  while (i < n) {
#if defined(__SSE2__)
    while (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      __m128i out = v;
      if (Lower) out = _mm_add_epi8(v, _mm_and_si128(in_range(v, 'A', 'Z'), _mm_set1_epi8(0x20)));
      __m128i special = _mm_or_si128(in_range(v, 0x09, 0x0D), _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
      if (Punct) {
        special = _mm_or_si128(special, _mm_or_si128(in_range(v, 0x21, 0x2F), in_range(v, 0x3A, 0x40)));
        special = _mm_or_si128(special, _mm_or_si128(in_range(v, 0x5B, 0x60), in_range(v, 0x7B, 0x7E)));
      }
      const unsigned sp = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
      const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(special));
      const unsigned plain = ~(sp | other) & 0xFFFFu;
      // A space is simple when a written character comes right before it.
      const unsigned after_plain = ((plain << 1) | (last_space ? 0u : 1u)) & 0xFFFFu;
      const unsigned bad = other | (sp & ~after_plain);
      if (bad == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w), out);
        i += 16;
        w += 16;
        last_space = (sp >> 15) & 1;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(bad));
      if (k) {
        if (w == i || i - w >= 16) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d + w), out);
        } else {
          alignas(16) char tmp[16];
          _mm_store_si128(reinterpret_cast<__m128i*>(tmp), out);
          std::memcpy(d + w, tmp, k);
        }
        i += k;
        w += k;
        last_space = (sp >> (k - 1)) & 1;
      }
      break;
    }
    if (i >= n) break;
#endif
    // One character, or one dot run.
    const char c = d[i];
    std::uint8_t k = kAsciiClass[static_cast<unsigned char>(c)];
    if (k == 0 || (!Punct && k == 3)) {
      d[w++] = Lower ? ascii_lower(c) : c;
      last_space = false;
      ++i;
      continue;
    }
    if (k == 2) {
      DotRun run = dot_run(d, n, i);
      if (run.count <= 3) {
        ++i;
        if (!Punct) {
          d[w++] = '.';
          last_space = false;
        }
        continue;
      }
      i = run.last + 1;  // the run is one space
    } else {
      ++i;
      if (k == 3) continue;  // punctuation dropped
      if (marks && c == '\n') marks->push_back(w);
    }
    if (!last_space) d[w++] = ' ';
    last_space = true;
  }
  if (w > 0 && d[w - 1] == ' ') --w;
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

// The character of the reference whose name (between "&" and ";") is `name`.
std::optional<char32_t> reference(std::string_view name) {
  if (name[0] == '#') return numeric_reference(name);
  for (const NamedEntity& e : kEntities)
    if (e.name == name) return e.cp;
  return std::nullopt;
}

struct Decoded {
  bool non_ascii = false;  // some reference gave a non-ASCII character
  bool line_feed = false;  // some reference gave U+000A
};

// Decodes the references in `s` from `from` on, in place. A reference is
// never shorter than the UTF-8 of its character (a named one by its table,
// a numeric one because each further byte of UTF-8 needs more digits), so
// the output never overtakes the input and every look-ahead reads bytes not
// yet written.
Decoded decode_in_place(std::string& s, size_t from) {
  Decoded result;
  size_t r = find_byte_near(s, '&', from);
  if (r == npos) return result;
  char* d = s.data();
  const size_t n = s.size();
  size_t w = r;
  while (r < n) {
    // d[r] is "&".
    const std::string_view window(d + r, std::min<size_t>(12, n - r));
    const size_t semi = window.find(';');
    std::optional<char32_t> cp;
    if (semi != npos && semi > 1) cp = reference(window.substr(1, semi - 1));
    if (cp) {
      result.non_ascii |= *cp >= 0x80;
      result.line_feed |= *cp == '\n';
      w += put_utf8(d + w, *cp);
      r += semi + 1;
    } else {
      d[w++] = '&';
      ++r;
    }
    const size_t next = find_byte_near(std::string_view(d, n), '&', r);
    const size_t stop = next == npos ? n : next;
    if (stop > r && w != r) std::memmove(d + w, d + r, stop - r);
    w += stop - r;
    r = stop;
  }
  s.resize(w);
  return result;
}

// True when some "<" has its next ">" beyond a line feed: only then can the
// tag removal of the whole text differ from that of its lines taken one by
// one (a "<" with no ">" after it leaves the rest alone either way).
bool tags_cross_lines(std::string_view s) {
  size_t i = 0;
  while (true) {
    const size_t lt = s.find('<', i);
    if (lt == npos) return false;
    const size_t gt = s.find('>', lt + 1);
    if (gt == npos) return false;
    if (s.substr(lt + 1, gt - lt - 1).find('\n') != npos) return true;
    i = gt + 1;
  }
}

// Texts that markdown_to_text only trims: one line, no tag, emphasis or
// code marker anywhere, and no heading, list, quote or table marker first.
bool plain_markdown_line(std::string_view s) {
  for (char c : s)
    if (c == '\n' || c == '<' || c == '*' || c == '_' || c == '`') return false;
  const std::string_view t = trim_space(s);
  if (t.empty()) return true;
  const char c = t[0];
  return c != '#' && c != '-' && c != '+' && c != '>' && c != '|';
}

// Quote folding, dot leaders, lower-casing and the white-space pass, in
// place but for lower-casing outside ASCII.
void finish(std::string& s, NormalizeOptions options, std::vector<size_t>* marks) {
  bool ascii = is_ascii_text(s);
  if (!ascii) {
    fold_quotes_dashes(s);
    ascii = is_ascii_text(s);
  }
  if (ascii) {
    if (options.case_insensitive) {
      if (options.strip_punctuation) ascii_tail<true, true>(s, marks);
      else ascii_tail<true, false>(s, marks);
    } else {
      if (options.strip_punctuation) ascii_tail<false, true>(s, marks);
      else ascii_tail<false, false>(s, marks);
    }
    return;
  }
  collapse_dot_leaders(s);
  if (options.case_insensitive) s = lower_valid(s);
  collapse_space(s, options.strip_punctuation, marks);
}

// normalize_text of `text` into `out`. With `marks`, also the output
// position of every line feed that remains before the white-space pass;
// returns false, and leaves the marks incomplete, when those line feeds may
// not match the lines of `text` one for one (a tag across lines, a line
// feed written as a reference). No other step joins or splits lines: the
// markdown pass works line by line, and dot runs, entity references and
// the final-sigma context all end at a line feed. `out` must not hold
// `text`.
bool normalize_into(std::string_view text, NormalizeOptions options, std::string& out,
                    std::vector<size_t>* marks) {
  bool lines_kept = true;
  auto drop_marks = [&] {
    if (marks) lines_kept = false;
    marks = nullptr;
  };
  out.clear();
  if (text.empty()) return true;

  // NFKC. Lines stay apart: a line feed neither composes nor comes out of
  // any decomposition.
  std::string buf;
  std::string_view src = text;
  if (!is_ascii_text(text)) {
    if (!is_valid_utf8(text)) {
      buf = to_valid_utf8(text);
      src = buf;
    }
    buf = nfkc_valid(src);
    src = buf;
  }

  if (options.strip_markdown) {
    if (plain_markdown_line(src)) {
      out.assign(trim_space(src));
    } else {
      if (marks && src.find('<') != npos && tags_cross_lines(src)) drop_marks();
      out = markdown_to_text(src);
    }
    if (decode_in_place(out, 0).line_feed) drop_marks();
  } else if (!buf.empty()) {
    out = std::move(buf);
  } else {
    out.assign(src);
  }
  finish(out, options, marks);
  return lines_kept;
}

}  // namespace

void append_decoded_entities(std::string_view text, std::string& out) {
  const size_t base = out.size();
  out.append(text);
  decode_in_place(out, base);
}

std::string decode_entities(std::string_view text) {
  std::string out(text);
  decode_in_place(out, 0);
  return out;
}

std::string nfkc(std::string_view text) { return nfkc_valid(valid(text)); }

std::string unicode_lower(std::string_view text) { return lower_valid(valid(text)); }

std::string normalize_text(std::string_view text, NormalizeOptions options) {
  std::string out;
  normalize_into(text, options, out, nullptr);
  return out;
}

void normalize_in_place(std::string& text, NormalizeOptions options) {
  // ASCII needs no NFKC, and a plain line no markdown removal (its trim
  // changes nothing that the later steps see), so the steps run on the
  // text itself.
  if (is_ascii_text(text) && (!options.strip_markdown || plain_markdown_line(text))) {
    if (options.strip_markdown) decode_in_place(text, 0);
    finish(text, options, nullptr);
    return;
  }
  std::string out;
  normalize_into(text, options, out, nullptr);
  text.swap(out);
}

void normalize_lines(std::string_view text, NormalizeOptions options, NormalizedLines& out) {
  auto inside = [&](const std::string& s) {
    const std::less<const char*> before;
    return !before(text.data(), s.data()) && before(text.data(), s.data() + s.capacity());
  };
  if (!text.empty() && (inside(out.text) || inside(out.storage))) {
    const std::string copy(text);
    normalize_lines(copy, options, out);
    return;
  }
  out.lines.clear();
  out.storage.clear();
  std::vector<size_t> marks;
  if (normalize_into(text, options, out.text, &marks)) {
    // The whole text's pass sees each line feed as white space: between two
    // marks lies exactly what the line alone gives, give or take the single
    // spaces at its ends (the state of the pass is the same from the first
    // character after the line feed on).
    const std::string_view all = out.text;
    size_t start = 0;
    auto add = [&](size_t end) {
      end = std::min(end, all.size());
      if (end <= start) return;
      std::string_view piece = all.substr(start, end - start);
      if (piece.front() == ' ') piece.remove_prefix(1);
      if (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!piece.empty()) out.lines.push_back(piece);
      start = end;
    };
    for (size_t m : marks) add(m);
    add(all.size());
    return;
  }
  // Lines normalised one by one, each into the shared storage; the views
  // are made once the storage is complete.
  std::vector<std::pair<size_t, size_t>> spans;
  std::string line;
  for (std::string_view raw : split_lines(text)) {
    normalize_into(raw, options, line, nullptr);
    if (line.empty()) continue;
    spans.emplace_back(out.storage.size(), line.size());
    out.storage += line;
  }
  const std::string_view all = out.storage;
  out.lines.reserve(spans.size());
  for (auto [at, size] : spans) out.lines.push_back(all.substr(at, size));
}

}  // namespace vantorel

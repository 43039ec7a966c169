#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "strings.hpp"

namespace vantorel {

namespace {

constexpr size_t npos = std::string_view::npos;

// Scanning primitives. Markup puts a "<" every few bytes, where a libc call
// per search costs more than the search itself, so the first bytes are
// scanned inline (16 at a time with SSE2) and only long gaps go to memchr.
#if defined(__SSE2__)
inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// Next occurrence of byte `c` at or after `from`, or npos. `readable_end`,
// when given, says how far past the end of `s` its buffer may be read, so
// that short texts such as table cells can be searched 16 bytes at a time;
// matches past the end of `s` do not count.
inline size_t find_byte(std::string_view s, char c, size_t from,
                        const char* readable_end = nullptr) {
  if (from >= s.size()) return npos;
  const char* const base = s.data();
  const char* p = base + from;
  const char* const end = base + s.size();
#if defined(__SSE2__)
  const char* const limit = readable_end && readable_end > end ? readable_end : end;
  const __m128i needle = _mm_set1_epi8(c);
  for (int k = 0; k < 4 && limit - p >= 16; ++k, p += 16) {
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), needle)));
    const ptrdiff_t left = end - p;
    if (left < 16) m &= (1u << left) - 1;
    if (m) return static_cast<size_t>(p - base) + static_cast<size_t>(__builtin_ctz(m));
    if (left <= 16) return npos;
  }
  if (end - p >= 16) {
    const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : npos;
  }
#endif
  for (; p < end; ++p)
    if (*p == c) return static_cast<size_t>(p - base);
  return npos;
}

// Next position at or after `from` of any of the bytes `Cs`, or npos.
template <char... Cs>
inline size_t find_any(std::string_view s, size_t from) {
  if (from >= s.size()) return npos;
  const char* const base = s.data();
  const char* p = base + from;
  const char* const end = base + s.size();
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = load16(p);
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    if (int m = _mm_movemask_epi8(hit))
      return static_cast<size_t>(p - base) + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  for (; p < end; ++p)
    if (((*p == Cs) || ...)) return static_cast<size_t>(p - base);
  return npos;
}

constexpr bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline bool ascii_ieq(char a, char b) { return ascii_lower(a) == ascii_lower(b); }

// `s` holds `lower_pattern` (already lower case) at `at`, ASCII case folded.
inline bool matches_at(std::string_view s, size_t at, std::string_view lower_pattern) {
  if (s.size() - at < lower_pattern.size()) return false;
  for (size_t k = 0; k < lower_pattern.size(); ++k)
    if (ascii_lower(s[at + k]) != lower_pattern[k]) return false;
  return true;
}

// ---------------------------------------------------------------- tags

// Tag names packed into one integer (at most 8 bytes), for cheap lookup.
constexpr std::uint64_t pack_name(std::string_view name) {
  std::uint64_t v = 0;
  for (char c : name) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Tag text starts just after the "<"; the name skips leading "/" and takes
// the run of ASCII letters and digits after them. No inline tag name is
// longer than six bytes.
bool is_inline_tag(std::string_view tag_text) {
  size_t i = 0;
  while (i < tag_text.size() && tag_text[i] == '/') ++i;
  std::uint64_t packed = 0;
  for (size_t len = 0; i < tag_text.size() && is_ascii_alnum(tag_text[i]); ++i) {
    if (++len > 6) return false;
    packed = (packed << 8) | static_cast<unsigned char>(ascii_lower(tag_text[i]));
  }
  switch (packed) {
    case pack_name("a"): case pack_name("abbr"): case pack_name("b"): case pack_name("bdi"):
    case pack_name("bdo"): case pack_name("cite"): case pack_name("code"): case pack_name("data"):
    case pack_name("del"): case pack_name("dfn"): case pack_name("em"): case pack_name("font"):
    case pack_name("i"): case pack_name("ins"): case pack_name("kbd"): case pack_name("mark"):
    case pack_name("q"): case pack_name("s"): case pack_name("samp"): case pack_name("small"):
    case pack_name("span"): case pack_name("strike"): case pack_name("strong"):
    case pack_name("sub"): case pack_name("sup"): case pack_name("time"): case pack_name("tt"):
    case pack_name("u"): case pack_name("var"):
      return true;
    default:
      return false;
  }
}

// Appends `s` with its tags removed or replaced. Copying and the search for
// "<" share 16-byte steps; `readable_end` works as in find_byte. The output
// is never longer than the input consumed, so 16 bytes of slack cover every
// store.
void strip_tags_into(std::string_view s, std::string& out, const char* readable_end = nullptr) {
  const char* const end = s.data() + s.size();
  if (readable_end == nullptr || readable_end < end) readable_end = end;
  const size_t base = out.size();
  out.resize_and_overwrite(base + s.size() + 16, [&](char* buf, size_t) {
    char* w = buf + base;
    const char* p = s.data();
    while (p < end) {
#if defined(__SSE2__)
      const __m128i lt_v = _mm_set1_epi8('<');
      while (readable_end - p >= 16) {
        const __m128i v = load16(p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt_v)));
        const ptrdiff_t left = end - p;
        if (left < 16) m |= 1u << left;  // the end of `s` stops the copy too
        if (m) {
          int k = __builtin_ctz(m);
          p += k, w += k;
          goto at_lt;
        }
        p += 16, w += 16;
      }
#endif
      while (p < end && *p != '<') *w++ = *p++;
#if defined(__SSE2__)
    at_lt:
#endif
      if (p == end) break;
      const char* after = p + 1;
      if (after == end || !(is_ascii_alpha(*after) || *after == '/')) {
        // Not a tag: the "<" is ordinary text.
        *w++ = *p++;
        continue;
      }
      const size_t at = static_cast<size_t>(after - s.data());
      const size_t gt = find_byte(s, '>', at, readable_end);
      if (gt == npos) {
        // A tag that never closes: the "<" and the rest are copied unchanged.
        // Every later "<" would lack a ">" too, so nothing else could be a tag.
        std::memcpy(w, p, static_cast<size_t>(end - p));
        w += end - p;
        break;
      }
      if (!is_inline_tag(s.substr(at, gt - at))) *w++ = ' ';
      p = s.data() + gt + 1;
    }
    return static_cast<size_t>(w - buf);
  });
}

// ---------------------------------------------------------------- entities

// Bytes the entity pass must look at: ASCII white space (tested broadly as
// any byte up to 0x20), "&", and the lead bytes of the non-ASCII White_Space
// characters (C2, E1, E2, E3; tested as C2 and E0 to E3).
constexpr auto kMaybeSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = true;
  for (int c : {0x26, 0xC2, 0xE0, 0xE1, 0xE2, 0xE3}) t[c] = true;  // 0x26 is "&"
  return t;
}();
inline bool maybe_special(char c) { return kMaybeSpecial[static_cast<unsigned char>(c)]; }

// Decodes the six entities of `s` (tags already removed) and appends it with
// white space collapsed to single spaces, none at either end.
// Entities never overlap (each runs from "&" to ";" with neither inside)
// and no replacement but the last ("&amp;") yields a "&", so one pass gives
// the same text as replacing each entity over the whole text in turn.
// Copying and scanning share 16-byte steps. `readable_end` (at or after the
// end of `s`) says how far the buffer holding `s` may be read, so short
// inputs such as table cells take the vector path too; only bytes of `s`
// reach the output. The output is never longer than the input consumed, so
// 16 bytes of slack cover every store.
void decode_entities_into(std::string_view s, std::string& out,
                          const char* readable_end = nullptr) {
  struct Entity {
    std::string_view name;
    char value;
  };
  static constexpr Entity kEntities[] = {
      {"&nbsp;", ' '}, {"&lt;", '<'},  {"&gt;", '>'},
      {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'},
  };
  const char* const end = s.data() + s.size();
  if (readable_end == nullptr || readable_end < end) readable_end = end;
  const size_t base = out.size();
  out.resize_and_overwrite(base + s.size() + 16, [&](char* buf, size_t) {
    char* const start = buf + base;
    char* w = start;
    const char* p = s.data();
    bool pending_space = false;
    auto flush_space = [&] {
      if (pending_space && w > start) *w++ = ' ';
      pending_space = false;
    };
    while (p < end) {
      if (!maybe_special(*p)) {
        flush_space();
#if defined(__SSE2__)
        const __m128i top = _mm_set1_epi8(0x20);
        const __m128i amp = _mm_set1_epi8('&');
        const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
        const __m128i fc = _mm_set1_epi8(static_cast<char>(0xFC));
        const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
        while (readable_end - p >= 16) {
          const __m128i v = load16(p);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, top), v);
          hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
          hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, c2));
          hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_and_si128(v, fc), e0));
          unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
          const ptrdiff_t left = end - p;
          if (left < 16) m |= 1u << left;  // the end of `s` stops the run too
          if (m) {
            int k = __builtin_ctz(m);
            p += k, w += k;
            goto special;
          }
          p += 16, w += 16;
        }
#endif
        while (p < end && !maybe_special(*p)) *w++ = *p++;
#if defined(__SSE2__)
      special:
#endif
        if (p == end) break;
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (is_ascii_space(c)) {
        pending_space = true;
        ++p;
        continue;
      }
      if (c == '&') {
        const Entity* hit = nullptr;
        const size_t left = static_cast<size_t>(end - p);
        for (const Entity& e : kEntities)
          if (left >= e.name.size() && p[1] == e.name[1] &&
              std::string_view(p, e.name.size()) == e.name) {
            hit = &e;
            break;
          }
        if (hit && hit->value == ' ') {
          // "&nbsp;" is a space, so it joins the white-space run around it.
          pending_space = true;
        } else {
          flush_space();
          *w++ = hit ? hit->value : '&';
        }
        p += hit ? hit->name.size() : 1;
        continue;
      }
      if (c >= 0x80) {
        if (size_t l = space_at(s, static_cast<size_t>(p - s.data()))) {
          pending_space = true;
          p += l;
          continue;
        }
      }
      flush_space();
      *w++ = *p++;
    }
    return static_cast<size_t>(w - buf);
  });
}

// ---------------------------------------------------------------- markdown

// Boundaries of the emphasis rule among ASCII characters: white space and
// punctuation other than "*" and "_".
constexpr auto kAsciiBoundary = [] {
  std::array<bool, 128> t{};
  for (int c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}) t[c] = true;
  for (int c = 0x21; c <= 0x7E; ++c)
    if (!is_ascii_alnum(static_cast<char>(c)) && c != '*' && c != '_') t[c] = true;
  return t;
}();

inline bool boundary_before(std::string_view s, size_t i) {
  if (i == 0) return true;
  unsigned char c = static_cast<unsigned char>(s[i - 1]);
  if (c < 0x80) return kAsciiBoundary[c];
  return space_before(s, i) != 0;
}

inline bool boundary_after(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return true;
  unsigned char c = static_cast<unsigned char>(s[i + 1]);
  if (c < 0x80) return kAsciiBoundary[c];
  return space_at(s, i + 1) != 0;
}

// Removes every non-overlapping pair `cc`, left to right, in place,
// moving the text between occurrences of `c` in whole runs.
void remove_pairs(std::string& s, char c) {
  const size_t n = s.size();
  size_t i = find_byte(s, c, 0);
  if (i == npos) return;
  size_t w = i;
  char* d = s.data();
  while (true) {
    if (i + 1 < n && d[i + 1] == c) {
      i += 2;
    } else {
      d[w++] = d[i++];
    }
    size_t next = find_byte(s, c, i);
    size_t stop = next == npos ? n : next;
    if (stop > i) {
      std::memmove(d + w, d + i, stop - i);
      w += stop - i;
    }
    if (next == npos) break;
    i = next;
  }
  s.resize(w);
}

// Removes every `c`, in place, moving the text between them in whole runs.
void remove_char(std::string& s, char c) {
  size_t i = find_byte(s, c, 0);
  if (i == npos) return;
  char* d = s.data();
  size_t w = i;
  while (true) {
    ++i;
    size_t next = find_byte(s, c, i);
    size_t stop = next == npos ? s.size() : next;
    std::memmove(d + w, d + i, stop - i);
    w += stop - i;
    if (next == npos) break;
    i = next;
  }
  s.resize(w);
}

bool is_separator_line(std::string_view t) {
  if (t.empty() || t[0] != '|') return false;
  for (char c : t)
    if (c != '|' && c != '-' && c != ':' && c != ' ') return false;
  return true;
}

struct LineScratch {
  std::string row;   // a table row with its cells joined
  std::string work;  // the line through the marker removals
};

// Appends one line of `markdown_to_text`, with its line feed, unless the line
// is a table separator or a bare heading.
void convert_line(std::string_view line, std::string& out, LineScratch& scratch) {
  std::string_view t = trim_space(line);
  if (is_separator_line(t)) return;

  if (!t.empty() && t[0] == '#') {
    size_t i = 0;
    while (i < t.size() && t[i] == '#') ++i;
    while (size_t l = space_at(t, i)) i += l;
    if (i >= t.size()) return;
    t.remove_prefix(i);
  }

  if (t.size() >= 2 && t[1] == ' ' && (t[0] == '-' || t[0] == '*' || t[0] == '+' || t[0] == '>'))
    t.remove_prefix(2);

  if (!t.empty() && t[0] == '|') {
    size_t b = 0, e = t.size();
    while (b < e && t[b] == '|') ++b;
    while (e > b && t[e - 1] == '|') --e;
    std::string_view cells = t.substr(b, e - b);
    std::string& row = scratch.row;
    row.clear();
    size_t start = 0;
    while (true) {
      size_t bar = find_byte(cells, '|', start);
      std::string_view cell = cells.substr(start, bar == npos ? npos : bar - start);
      if (start) row.push_back(' ');
      row.append(trim_space(cell));
      if (bar == npos) break;
      start = bar + 1;
    }
    t = row;
  }

  if (find_any<'*', '_', '`'>(t, 0) == npos) {
    out.append(trim_space(t));
    out.push_back('\n');
    return;
  }

  std::string& work = scratch.work;
  work.assign(t);
  remove_pairs(work, '*');
  remove_pairs(work, '_');
  remove_char(work, '`');

  // Emphasis rule: neighbours are read in `work`, before any removal here.
  const size_t start = out.size();
  std::string_view w = work;
  size_t copied = 0;
  for (size_t i = find_any<'*', '_'>(w, 0); i != npos; i = find_any<'*', '_'>(w, i + 1)) {
    if (boundary_before(w, i) != boundary_after(w, i)) {
      out.append(w.substr(copied, i - copied));
      copied = i + 1;
    }
  }
  out.append(w.substr(copied));

  // Trim what this line appended.
  size_t end = out.size();
  while (end > start) {
    size_t l = space_before(out, end);
    if (!l) break;
    end -= l;
  }
  out.resize(end);
  size_t lead = start;
  while (size_t l = space_at(out, lead)) lead += l;
  if (lead > start) out.erase(start, lead - start);
  out.push_back('\n');
}

}  // namespace

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  strip_tags_into(text, out);
  return out;
}

std::string decode_html_entities(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  strip_tags_into(html, stripped);
  std::string out;
  out.reserve(stripped.size());
  decode_entities_into(stripped, out);
  return out;
}

std::string markdown_to_text(std::string_view md) {
  std::string stripped;
  std::string_view src = md;
  if (find_byte(md, '<', 0) != npos) {
    stripped.reserve(md.size());
    strip_tags_into(md, stripped);
    src = stripped;
  }

  std::string out;
  out.reserve(src.size() + 1);
  LineScratch scratch;
  size_t start = 0;
  while (start < src.size()) {
    size_t nl = find_byte(src, '\n', start);
    size_t stop = nl == npos ? src.size() : nl;
    size_t end = stop;
    if (nl != npos && end > start && src[end - 1] == '\r') --end;
    convert_line(src.substr(start, end - start), out, scratch);
    if (nl == npos) break;
    start = nl + 1;
  }

  size_t end = out.size();
  while (size_t l = space_before(out, end)) end -= l;
  out.resize(end);
  return out;
}

std::optional<size_t> find_ignore_ascii_case(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  if (pattern.size() > text.size()) return std::nullopt;
  const size_t m = pattern.size();
  const size_t last = text.size() - m;  // last possible start
  auto matches = [&](size_t at) {
    for (size_t k = 0; k < m; ++k)
      if (!ascii_ieq(text[at + k], pattern[k])) return false;
    return true;
  };
  size_t at = 0;
#if defined(__SSE2__)
  // Candidates are starts whose first and last bytes match, 16 starts at a
  // time. OR-ing 0x20 folds exactly the two cases of an ASCII letter onto
  // its lower-case form, so letters compare without case and nothing else
  // matches by accident.
  const char first = ascii_lower(pattern[0]);
  const char final = ascii_lower(pattern[m - 1]);
  const __m128i first_v = _mm_set1_epi8(first);
  const __m128i final_v = _mm_set1_epi8(final);
  const __m128i first_fold = _mm_set1_epi8(is_ascii_alpha(first) ? 0x20 : 0);
  const __m128i final_fold = _mm_set1_epi8(is_ascii_alpha(final) ? 0x20 : 0);
  for (; at + 16 <= last + 1; at += 16) {
    __m128i a = _mm_or_si128(load16(text.data() + at), first_fold);
    __m128i z = _mm_or_si128(load16(text.data() + at + m - 1), final_fold);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_v), _mm_cmpeq_epi8(z, final_v))));
    while (mask) {
      size_t cand = at + static_cast<size_t>(__builtin_ctz(mask));
      if (matches(cand)) return cand;
      mask &= mask - 1;
    }
  }
#endif
  for (; at <= last; ++at)
    if (matches(at)) return at;
  return std::nullopt;
}

std::string markdown_table_row(size_t ncols, const std::vector<std::string>& cells) {
  std::string out = "| ";
  for (size_t i = 0; i < ncols; ++i) {
    if (i > 0) out += " | ";
    if (i >= cells.size()) continue;
    for (char c : cells[i]) {
      if (c == '|')
        out += "\\|";
      else if (c == '\n')
        out += ' ';
      else
        out += c;
    }
  }
  out += " |";
  return out;
}

namespace {

bool is_cell_delimiter(char c) {
  return c == '\t' || c == '\n' || c == ' ' || c == '/' || c == '>';
}

}  // namespace

std::string table_html_to_text(std::string_view html) {
  const std::string lower = ascii_lower(html);
  const std::string_view l(lower);
  std::vector<std::string> rows;
  size_t p = 0;
  for (;;) {
    size_t start = l.find("<tr", p);
    if (start == std::string_view::npos) break;
    size_t end = l.find("</tr>", start);
    if (end == std::string_view::npos) end = l.size();

    std::vector<size_t> cell_starts;
    for (size_t d = l.find("<t", start); d != std::string_view::npos && d < end;
         d = l.find("<t", d + 1)) {
      if (d + 3 < end && (l[d + 2] == 'd' || l[d + 2] == 'h') && is_cell_delimiter(l[d + 3]))
        cell_starts.push_back(d);
    }
    std::vector<std::string> cells;
    for (size_t i = 0; i < cell_starts.size(); ++i) {
      size_t from = cell_starts[i];
      size_t to = i + 1 < cell_starts.size() ? cell_starts[i + 1] : end;
      std::string cell = decode_html_entities(html.substr(from, to - from));
      if (!cell.empty()) cells.push_back(std::move(cell));
    }
    rows.push_back(join(cells, " "));
    p = std::max(end, start + 3);
  }
  if (rows.empty()) return decode_html_entities(html);
  return join(rows, "\n");
}

std::vector<std::string> escape_table_cells(const std::vector<std::string>& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const std::string& cell : cells) out.push_back(replace_all(cell, "|", "\\|"));
  return out;
}

namespace {

// Where a cell's raw content ends: the first "<" that starts "</td", "</th",
// "</tr", "</table", "<td", "<th" or "<tr" (ASCII case folded), else the end.
// One forward scan over the "<" bytes keeps the whole table walk linear.
// `has_markup` tells whether any other "<" came first.
struct CellEnd {
  size_t end;
  bool has_markup;
};

CellEnd cell_end(std::string_view s, size_t from) {
  bool markup = false;
  for (size_t lt = find_byte(s, '<', from); lt != npos; lt = find_byte(s, '<', lt + 1)) {
    size_t i = lt + 1;
    if (i < s.size() && s[i] == '/') {
      ++i;
      if (matches_at(s, i, "table")) return {lt, markup};
    }
    if (i + 1 < s.size() && ascii_lower(s[i]) == 't') {
      char c = ascii_lower(s[i + 1]);
      if (c == 'd' || c == 'h' || c == 'r') return {lt, markup};
    }
    markup = true;
  }
  return {s.size(), markup};
}

// "colspan" or "rowspan" anywhere, ASCII case folded, in one pass: starts
// whose first byte folds to "c" or "r" and whose seventh folds to "n".
bool has_span_attribute(std::string_view s) {
  constexpr size_t m = 7;
  if (s.size() < m) return false;
  const size_t last = s.size() - m;
  auto matches = [&](size_t at) { return matches_at(s, at, "colspan") || matches_at(s, at, "rowspan"); };
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i c = _mm_set1_epi8('c'), r = _mm_set1_epi8('r'), n = _mm_set1_epi8('n');
  for (; at + 16 <= last + 1; at += 16) {
    __m128i a = _mm_or_si128(load16(s.data() + at), fold);
    __m128i z = _mm_or_si128(load16(s.data() + at + m - 1), fold);
    __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, c), _mm_cmpeq_epi8(a, r)),
                                _mm_cmpeq_epi8(z, n));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask; mask &= mask - 1)
      if (matches(at + static_cast<size_t>(__builtin_ctz(mask)))) return true;
  }
#endif
  for (; at <= last; ++at)
    if (matches(at)) return true;
  return false;
}

enum class TableTag { other, row_end, cell };

// The name runs to the first white space or to the first "/" that is not
// its first character. The names that matter here are letters after an
// optional "/", at most six bytes.
TableTag classify_table_tag(std::string_view tag) {
  std::uint64_t packed = 0;
  size_t i = 0;
  const size_t n = tag.size();
  if (n && tag[0] == '/') packed = '/', i = 1;
  for (; i < n; ++i) {
    const char c = tag[i];
    if (is_ascii_alpha(c)) {
      if (i == 6) return TableTag::other;
      packed = (packed << 8) | static_cast<unsigned char>(c | 0x20);
      continue;
    }
    // Any other byte either ends the name or makes it one that is ignored.
    const bool ends_name = c == '/' || is_ascii_space(static_cast<unsigned char>(c)) ||
                           (static_cast<unsigned char>(c) >= 0x80 && space_at(tag, i) != 0);
    if (!ends_name) return TableTag::other;
    break;
  }
  switch (packed) {
    case pack_name("td"):
    case pack_name("th"):
      return TableTag::cell;
    case pack_name("tr"):
    case pack_name("/tr"):
    case pack_name("/thead"):
    case pack_name("/tbody"):
    case pack_name("/tfoot"):
    case pack_name("/table"):
      return TableTag::row_end;
    default:
      return TableTag::other;
  }
}

}  // namespace

std::optional<std::string> html_table_to_markdown(std::string_view html) {
  if (auto first = find_ignore_ascii_case(html, "<table")) {
    if (find_ignore_ascii_case(html.substr(*first + 1), "<table")) return std::nullopt;
  }
  if (has_span_attribute(html)) return std::nullopt;

  // Cells live in one buffer; rows are ranges of the cell list.
  struct Span {
    size_t offset, size;
  };
  std::string cell_text;
  std::vector<Span> cells;
  std::vector<size_t> row_ends;  // one past each row's last cell
  size_t row_start = 0;
  std::string scratch;

  auto close_row = [&] {
    if (cells.size() > row_start) {
      row_ends.push_back(cells.size());
      row_start = cells.size();
    }
  };

  size_t pos = 0;
  while (true) {
    size_t lt = find_byte(html, '<', pos);
    if (lt == npos) break;
    size_t gt = find_byte(html, '>', lt + 1);
    if (gt == npos) break;
    std::string_view tag = trim_space(html.substr(lt + 1, gt - lt - 1));
    pos = gt + 1;
    if (tag.empty()) continue;
    switch (classify_table_tag(tag)) {
      case TableTag::row_end:
        close_row();
        break;
      case TableTag::cell: {
        CellEnd end = cell_end(html, pos);
        std::string_view raw = html.substr(pos, end.end - pos);
        const char* readable = html.data() + html.size();
        if (end.has_markup) {
          scratch.clear();
          strip_tags_into(raw, scratch, readable);
          const size_t stripped = scratch.size();
          scratch.append(16, '\0');  // lets the entity pass read in 16-byte steps
          raw = std::string_view(scratch.data(), stripped);
          readable = scratch.data() + scratch.size();
        }
        size_t offset = cell_text.size();
        decode_entities_into(raw, cell_text, readable);
        cells.push_back({offset, cell_text.size() - offset});
        pos = end.end;
        break;
      }
      case TableTag::other:
        break;
    }
  }
  close_row();

  if (row_ends.size() < 2) return std::nullopt;
  const size_t columns = row_ends[0];
  for (size_t r = 1; r < row_ends.size(); ++r)
    if (row_ends[r] - row_ends[r - 1] != columns) return std::nullopt;

  // Every "|" may double; each cell adds " | " at most, each row "| ", " |"
  // and a line feed.
  const size_t bound =
      2 * cell_text.size() + 3 * cells.size() + 5 * row_ends.size() + 6 * columns + 2;
  std::string out;
  out.resize_and_overwrite(bound, [&](char* buf, size_t) {
    char* w = buf;
    auto put = [&](std::string_view piece) {
      std::memcpy(w, piece.data(), piece.size());
      w += piece.size();
    };
    auto write_row = [&](size_t first, size_t last) {
      put("| ");
      for (size_t c = first; c < last; ++c) {
        if (c > first) put(" | ");
        std::string_view cell = std::string_view(cell_text).substr(cells[c].offset, cells[c].size);
        for (size_t bar = find_byte(cell, '|', 0); bar != npos; bar = find_byte(cell, '|', 0)) {
          put(cell.substr(0, bar));
          put("\\|");
          cell.remove_prefix(bar + 1);
        }
        put(cell);
      }
      put(" |");
    };
    write_row(0, row_ends[0]);
    put("\n|");
    for (size_t c = 0; c < columns; ++c) put(" --- |");
    for (size_t r = 1; r < row_ends.size(); ++r) {
      put("\n");
      write_row(row_ends[r - 1], row_ends[r]);
    }
    return static_cast<size_t>(w - buf);
  });
  return out;
}

std::string normalize_field_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (is_ascii_alnum(static_cast<char>(c))) out.push_back(ascii_lower(static_cast<char>(c)));
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decode_utf8(key, i, cp);
    if (len == 0) {  // an invalid byte is dropped
      ++i;
      continue;
    }
    i += len;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        break;
      default:
        continue;
    }
    // utf8proc knows only the simple mappings. Among the unconditional full
    // lower-case mappings, U+0130 is the one that differs from its simple
    // mapping (it keeps its dot as a combining U+0307).
    if (cp == 0x130) {
      out.append("i\xCC\x87");
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n =
        utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vantorel

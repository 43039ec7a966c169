// Text normalisation of the scorer: Unicode forms, markup and entities,
// typographic punctuation, dot leaders, full lower-casing and spacing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bench/normalize.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {
namespace {

// The cases show what the defaults do: they lower case, strip markup and decode entities, and keep
// punctuation. "Hello," becomes "hello," and "&hellip;" is decoded.
constexpr NormalizeOptions kDefault{};
// With every option off, plain_normalize still applies NFKC, the quote and dash replacements, dot
// leaders and space collapsing, so kRaw cases test only those steps.
constexpr NormalizeOptions kRaw{.case_insensitive = false, .strip_markdown = false, .strip_punctuation = false};
constexpr NormalizeOptions kLowerOnly{.case_insensitive = true, .strip_markdown = false, .strip_punctuation = false};
constexpr NormalizeOptions kKeepCase{.case_insensitive = false, .strip_markdown = true, .strip_punctuation = false};
constexpr NormalizeOptions kNoPunct{.case_insensitive = true, .strip_markdown = true, .strip_punctuation = true};

// One table-driven case; name is streamed into the failure message so a mismatch points at the row
// in the array.
struct Case {
  const char* name;
  std::string input;
  NormalizeOptions options;
  std::string want;
};

TEST(NormalizeText, Cases) {
  const Case cases[] = {
      {"empty", "", kDefault, ""},
      {"empty raw", "", kRaw, ""},
      {"spacing", "  Hello,\u00A0\tWORLD  ", kDefault, "hello, world"},
      {"every space kind", "a\u2003b\u3000c\u0085d\r\ne", kRaw, "a b c d e"},
      {"full-width letter", "\uFF21", kDefault, "a"},
      {"full-width digits", "\uFF11\uFF12\uFF13", kRaw, "123"},
      {"combining acute composes", "e\u0301", kDefault, "\u00E9"},
      {"precomposed stays", "\u00E9", kDefault, "\u00E9"},
      {"ligature", "\uFB01nance", kDefault, "finance"},
      {"roman numeral", "\u216B", kDefault, "xii"},
      {"superscript", "x\u00B2", kRaw, "x2"},
      {"hangul jamo compose", "\u1100\u1161", kRaw, "\uAC00"},
      {"dz digraph", "\u01C5", kDefault, "d\u017E"},
      {"ellipsis alone is three dots", "Wait\u2026", kRaw, "Wait..."},
      {"dot leader", "Chapter 1 .......... 5", kDefault, "chapter 1 5"},
      {"three dots stay", "Wait...", kDefault, "wait..."},
      {"spaced dots", ". . . .", kDefault, ""},
      {"dots two spaces apart stay", ".  .  .  .", kRaw, ". . . ."},
      {"ellipsis and a dot", "a\u2026.b", kRaw, "a b"},
      {"leader then trailing space", "x .... . y", kRaw, "x y"},
      {"hellip entity stays one character", "&hellip;", kDefault, "\u2026"},
      {"decoded once", "&amp;lt;", kDefault, "&lt;"},
      {"hex reference", "&#x41;", kDefault, "a"},
      {"no semicolon", "&#65", kKeepCase, "&#65"},
      {"entity names are case-sensitive", "&AMP;", kKeepCase, "&AMP;"},
      {"surrogate reference", "&#xD800;", kKeepCase, "&#xD800;"},
      {"nbsp entity is space", "&nbsp;x&nbsp;&nbsp;y", kDefault, "x y"},
      {"entities kept without markdown stripping", "&amp; **b**", kLowerOnly, "&amp; **b**"},
      {"markdown stripped", "# Title\n\n**Total** here", kDefault, "title total here"},
      {"curly quotes and dashes", "\u2018a\u2019 \u201Cb\u201D c\u2013d\u2014e", kRaw, "'a' \"b\" c-d-e"},
      {"curly quotes dropped as punctuation", "\u2018a\u2019 \u201Cb\u201D c\u2013d", kNoPunct, "a b cd"},
      {"punctuation", "Hello, world! (test)", kNoPunct, "hello world test"},
      {"hyphen", "e-mail", kNoPunct, "email"},
      {"non-ASCII punctuation kept", "\u00BFqu\u00E9?\u3002", kNoPunct, "\u00BFqu\u00E9\u3002"},
      {"punctuation between spaces", "a , b", kNoPunct, "a b"},
      {"case kept", "Hello WORLD \u0130", kRaw, "Hello WORLD \u0130"},
      {"dotted capital I", "\u0130stanbul", kLowerOnly, "i\u0307stanbul"},
      {"cyrillic", "\u0414\u041E\u0411\u0420\u042B\u0419 \u0414\u0415\u041D\u042C", kLowerOnly,
       "\u0434\u043E\u0431\u0440\u044B\u0439 \u0434\u0435\u043D\u044C"},
      {"armenian", "\u0531\u0532", kLowerOnly, "\u0561\u0562"},
      {"cjk unchanged", "\u65E5\u672C\u8A9E", kLowerOnly, "\u65E5\u672C\u8A9E"},
      {"invalid bytes", "a\xFF" "b\xC3", kRaw, "a\uFFFDb\uFFFD"},
      {"nul kept", std::string("a\0b", 3), kRaw, std::string("a\0b", 3)},
      {"nul kept beside composed text", std::string("e\xCC\x81\0\xEF\xBC\xA1", 7), kRaw,
       std::string("\xC3\xA9\0A", 4)},
  };
  // Each case gives its own failure instead of stopping, so one run reports every broken row.
  for (const Case& c : cases) EXPECT_EQ(normalize_text(c.input, c.options), c.want) << c.name;
}

TEST(NormalizeText, FinalSigma) {
  struct Sigma {
    const char* name;
    std::string input, want;
  };
  const Sigma cases[] = {
      {"end of word", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"start of word", "\u03A3\u0391", "\u03C3\u03B1"},
      {"alone", "\u03A3", "\u03C3"},
      {"each word", "\u0391\u03A3 \u0391\u03A3", "\u03B1\u03C2 \u03B1\u03C2"},
      {"mid word", "\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
      {"before a full stop", "\u0391\u03A3.", "\u03B1\u03C2."},
      // Case-ignorable characters are looked through on both sides.
      {"apostrophe then letter", "\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
      {"after a full stop", "\u0391.\u03A3", "\u03B1.\u03C2"},
      {"combining mark after", "\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},
      {"digit before", "1\u03A3", "1\u03C3"},
      {"latin letter before", "A\u03A3", "a\u03C2"},
  };
  // Each case goes through unicode_lower directly and also through normalize_text, so the
  // whole-text path must keep the word context that decides the final form.
  for (const Sigma& c : cases) {
    EXPECT_EQ(unicode_lower(c.input), c.want) << c.name;
    EXPECT_EQ(normalize_text(c.input, kLowerOnly), c.want) << c.name;
  }
}

TEST(NormalizeText, NfkcAndLowerAlone) {
  // Compatibility decomposition: the ffi ligature splits into three letters, circled one becomes
  // "1", and one half becomes "1", U+2044 and "2", with the fraction slash kept.
  EXPECT_EQ(nfkc("\uFB03 \u2460 \u00BD"), "ffi 1 1\u20442");
  // NFKC also composes, so "A" plus combining ring becomes the precomposed letter.
  EXPECT_EQ(nfkc("A\u030A"), "\u00C5");
  // Full case mappings can change length: U+0130 gives two code points, and capital sharp s lowers
  // to U+00DF.
  EXPECT_EQ(unicode_lower("\u00C5\u0130\u1E9E\u2C6F"), "\u00E5i\u0307\u00DF\u0250");
  // A truncated three-byte sequence yields one replacement character for each byte here, not one
  // for the whole sequence.
  EXPECT_EQ(unicode_lower("\xE2\x82"), "\uFFFD\uFFFD");
}

// decode_entities on its own: the named table, numeric references in decimal and hex, and every
// malformed form that must pass through unchanged.
TEST(DecodeEntities, Cases) {
  struct Entity {
    std::string input, want;
  };
  const Entity cases[] = {
      {"no entity here", "no entity here"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&ndash;&mdash;&lsquo;&rsquo;&ldquo;&rdquo;", "\u2013\u2014\u2018\u2019\u201C\u201D"},
      {"&bull;&middot;&deg;&plusmn;&times;&copy;&reg;", "\u2022\u00B7\u00B0\u00B1\u00D7\u00A9\u00AE"},
      {"&euro;&pound;&cent;&sect;&para;&nbsp;", "\u20AC\u00A3\u00A2\u00A7\u00B6\u00A0"},
      {"&amp;lt;", "&lt;"},
      {"&#65;&#x42;&#X43;&#+68;&#x+45;", "ABCDE"},
      {"&#0;", std::string("\0", 1)},
      {"&#00000065;", "A"},        // name of 9 bytes
      {"&#000000065;", "A"},       // 10 bytes, the longest name
      {"&#0000000065;", "&#0000000065;"},  // 11 bytes: no ";" in reach
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#x110000;", "&#x110000;"},
      {"&#xDFFF;", "&#xDFFF;"},
      {"&#-65;", "&#-65;"},
      {"&#+;", "&#+;"},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#6a5;", "&#6a5;"},
      {"&;", "&;"},
      {"&AMP;", "&AMP;"},
      {"&unknown;", "&unknown;"},
      {"&amp", "&amp"},
      {"& &amp; &", "& & &"},
      {"&&amp;", "&&"},
      {"&thisnameistoolong;", "&thisnameistoolong;"},
      {"&lt;b&gt; a &#x3C;", "<b> a <"},
  };
  for (const Entity& c : cases) EXPECT_EQ(decode_entities(c.input), c.want) << c.input;
}

// ------------------------------------------------------------------
// The fast paths (ASCII steps fused, steps in place, whole text and lines
// in one pass) against the steps written out plainly.

// Entities by the letter: a ";" within 12 bytes, named or numeric.
std::string plain_decode_entities(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"},
      {"nbsp", "\u00A0"}, {"ndash", "\u2013"}, {"mdash", "\u2014"}, {"lsquo", "\u2018"},
      {"rsquo", "\u2019"}, {"ldquo", "\u201C"}, {"rdquo", "\u201D"}, {"hellip", "\u2026"},
      {"bull", "\u2022"}, {"middot", "\u00B7"}, {"deg", "\u00B0"}, {"plusmn", "\u00B1"},
      {"times", "\u00D7"}, {"copy", "\u00A9"}, {"reg", "\u00AE"}, {"euro", "\u20AC"},
      {"pound", "\u00A3"}, {"cent", "\u00A2"}, {"sect", "\u00A7"}, {"para", "\u00B6"},
  };
  // Encodes one code point as UTF-8 of one to four bytes. Callers pass only values at most
  // 0x10FFFF that are not surrogates, so the last branch needs no upper check. A value of 0 yields
  // a single NUL byte, as "&#0;" expects.
  auto encode = [](char32_t cp) {
    std::string out;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // The window is the "&" plus at most 11 bytes, so ";" must sit at offset 11 or less and a name
    // holds at most 10 bytes. "&#000000065;" has ";" at 11 and decodes. "&#0000000065;" has it at
    // 12 and stays literal.
    size_t semi = s.substr(i, 12).find(';');
    std::string decoded;
    bool ok = false;
    // semi > 1 rejects "&;" with its empty name. semi cannot be 0 because s[i] is "&".
    if (semi != std::string_view::npos && semi > 1) {
      std::string_view name = s.substr(i + 1, semi - 1);
      // Names are compared exactly, so "&AMP;" and "&unknown;" find no match and stay literal.
      if (name[0] != '#') {
        for (auto [n, v] : kNamed)
          if (n == name) decoded = v, ok = true;
      } else {
        std::string_view d = name.substr(1);
        int base = 10;
        // The prefix order is fixed: an optional x or X first, then an optional "+". "&#x+45;"
        // gives "E". A "-" is not a digit, so "&#-65;" fails.
        if (!d.empty() && (d[0] == 'x' || d[0] == 'X')) base = 16, d.remove_prefix(1);
        if (!d.empty() && d[0] == '+') d.remove_prefix(1);
        unsigned long long v = 0;
        // A reference with no digits left fails, which covers "&#;", "&#x;" and "&#+;".
        ok = !d.empty();
        for (char c : d) {
          int digit = c >= '0' && c <= '9' ? c - '0'
                      : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                           : -1;
          if (digit < 0) ok = false;
          else v = v * base + static_cast<unsigned>(digit);
          // The value is checked after each digit, so it stops as soon as it passes 32 bits.
          if (v > 0xFFFFFFFFull) ok = false;
          if (!ok) break;
        }
        // Code points past U+10FFFF and the surrogate range are refused. "&#x110000;" and
        // "&#xD800;" are kept as typed.
        if (ok && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))) ok = false;
        if (ok) decoded = encode(static_cast<char32_t>(v));
      }
    }
    if (ok) {
      out += decoded;
      i += semi + 1;
    } else {
      out += '&';
      ++i;
    }
  }
  return out;
}

// Counts a run of dots in which single spaces may sit between dots. More than three dots become
// one space and the whole run is consumed. Otherwise only the first dot is copied. ". . . ." has
// four dots and becomes a space that trimming removes. ".  .  .  ." breaks at the double spaces,
// so each dot stays.
std::string plain_dot_leaders(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '.') {
      out += s[i++];
      continue;
    }
    size_t count = 1, last = i, k = i + 1;
    while (k < s.size()) {
      // A space is taken only when a dot follows it, so a space after the last dot stays outside
      // the run. In "x .... . y" five dots with last at index 7 give "x", three spaces and "y",
      // which collapses to "x y".
      if (s[k] == '.') ++count, last = k++;
      else if (s[k] == ' ' && k + 1 < s.size() && s[k + 1] == '.') ++k;
      else break;
    }
    if (count > 3) out += ' ', i = last + 1;
    else out += '.', ++i;
  }
  return out;
}

std::string plain_collapse(std::string_view s, bool strip_punctuation) {
  std::string out;
  bool last_space = true;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (is_unicode_space(cp)) {
      if (!last_space) out += ' ';
      last_space = true;
    } else if (strip_punctuation && cp < 0x80 && std::ispunct(static_cast<int>(cp))) {
    } else {
      out.append(s.substr(i, len));
      last_space = false;
    }
    i += len;
  }
  return std::string(trim_space(out));
}

std::string plain_normalize(std::string_view text, NormalizeOptions o) {
  std::string s = nfkc(text);
  // Entities are decoded after NFKC and after markup removal. A decoded "&hellip;" therefore stays
  // one character, and decoded text is never parsed as markup.
  if (o.strip_markdown) s = plain_decode_entities(markdown_to_text(s));
  s = replace_all(replace_all(s, "\u2018", "'"), "\u2019", "'");
  s = replace_all(replace_all(s, "\u201C", "\""), "\u201D", "\"");
  s = replace_all(replace_all(s, "\u2013", "-"), "\u2014", "-");
  s = plain_dot_leaders(s);
  if (o.case_insensitive) s = unicode_lower(s);
  return plain_collapse(s, o.strip_punctuation);
}

// Texts of markup, entities, dots, spaces, line breaks, Unicode and broken
// UTF-8 pieces; `ascii` keeps to the ASCII pieces. Few pieces make texts
// like table cells, many make documents.
std::string random_text(std::mt19937& rng, bool ascii, int most_pieces) {
  static const char* const kAscii[] = {
      "word", "Alpha", "b", "XY", "42", " ", "  ", "\t", "\n", "\n", "\r\n", "\r", "\n\n",
      "**", "*", "_", "__", "`", "# ", "## ", "#", "- ", "* ", "> ", "+ ", "|", "| ", "|---|",
      "\\|", "<b>", "</b>", "<div>", "<br/>", "<span a=\"x\">", "<", ">", "< b", "<x\ny>",
      "&amp;", "&lt;", "&#10;", "&#x41;", "&#65", "&nbsp;", "&hellip;", "&#931;", "&mdash;",
      "&rsquo;", "&bogus;", "&", ";", "&#xD800;", "&#x10FFFF;", ".", "..", "...", "....",
      ". . . .", ". .", ",", "!", "(", ")", "'", "-", "\x0B", "\x0C", "\x1F", "![a](b)",
      "<figure>", "</figure>", "<table>", "<tr>", "<td>", "</td>", "<!--", "-->"};
  static const char* const kOther[] = {
      "\u00A0", "\u2003", "\u3000", "\u0085", "\u2028", "\u2026", "\u2018", "\u2019",
      "\u201C", "\u201D", "\u2013", "\u2014", "\u03A3", "\u0391\u03A3", "\u0130", "\u00C9",
      "e\u0301", "\u0301", "\uFB01", "\uFF21", "\uFF0E", "\uFF1C", "\uFF1E", "\u65E5\u672C",
      "\xFF", "\xE2\x80", "\xC3", std::string_view("\0", 1).data(), "\u00BF", "\U0001F600"};
  // The piece count is uniform from 0 to most_pieces, so empty texts also occur.
  std::uniform_int_distribution<int> len(0, most_pieces);
  std::string s;
  for (int k = len(rng); k > 0; --k) {
    if (!ascii && rng() % 4 == 0) {
      const size_t i = rng() % std::size(kOther);
      // Entry 27 is a pointer to a NUL byte, which reads as an empty C string. That index
      // therefore builds a one-byte string holding a real NUL.
      s += i == 27 ? std::string(1, '\0') : std::string(kOther[i]);
    } else {
      s += kAscii[rng() % std::size(kAscii)];
    }
  }
  return s;
}

TEST(NormalizeText, MatchesThePlainStepsOnRandomTexts) {
  std::mt19937 rng(20240611);
  for (int n = 0; n < 3000; ++n) {
    // Even rounds use ASCII pieces only. Every third round allows at most 4 pieces, which gives
    // short cell-like texts.
    const std::string text = random_text(rng, n % 2 == 0, n % 3 == 0 ? 4 : 30);
    ASSERT_EQ(decode_entities(text), plain_decode_entities(text)) << text;
    for (int bits = 0; bits < 8; ++bits) {
      // The three bits fill the options in declaration order: case_insensitive, strip_markdown,
      // strip_punctuation. Every combination is tried on each text.
      const NormalizeOptions o{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
      const std::string want = plain_normalize(text, o);
      ASSERT_EQ(normalize_text(text, o), want) << "options " << bits << ": " << text;
      std::string in_place = text;
      normalize_in_place(in_place, o);
      ASSERT_EQ(in_place, want) << "in place, options " << bits << ": " << text;

      NormalizedLines got;
      normalize_lines(text, o, got);
      ASSERT_EQ(got.text, want) << "options " << bits << ": " << text;
      std::vector<std::string> lines;
      for (std::string_view line : split_lines(text))
        if (std::string l = normalize_text(line, o); !l.empty()) lines.push_back(l);
      ASSERT_EQ(std::vector<std::string>(got.lines.begin(), got.lines.end()), lines)
          << "options " << bits << ": " << text;
    }
  }
}

TEST(NormalizeText, LinesOfTextsThatCannotBeCutApart) {
  // A tag across lines and a line feed written as a reference: the lines
  // are normalised one by one.
  NormalizedLines tag;
  // Read whole, the tag spanning the line break is removed. Read per line, "<b" and "class=x>" are
  // not complete tags and stay as text.
  normalize_lines("first <b\nclass=x> line\nsecond line", kDefault, tag);
  EXPECT_EQ(tag.text, "first line second line");
  EXPECT_EQ(std::vector<std::string>(tag.lines.begin(), tag.lines.end()),
            (std::vector<std::string>{"first <b", "class=x> line", "second line"}));
  NormalizedLines lf;
  // "&#10;" decodes to a line feed inside its line, which collapses to a space. It does not split
  // the line in two.
  normalize_lines("a&#10;b\nc", kDefault, lf);
  EXPECT_EQ(std::vector<std::string>(lf.lines.begin(), lf.lines.end()),
            (std::vector<std::string>{"a b", "c"}));
}

}  // namespace
}  // namespace vantorel

// Text normalisation of the scorer: Unicode forms, markup and entities,
// typographic punctuation, dot leaders, full lower-casing and spacing.
#include <gtest/gtest.h>

#include <string>

#include "bench/normalize.hpp"

namespace vantorel {
namespace {

constexpr NormalizeOptions kDefault{};
constexpr NormalizeOptions kRaw{.case_insensitive = false, .strip_markdown = false, .strip_punctuation = false};
constexpr NormalizeOptions kLowerOnly{.case_insensitive = true, .strip_markdown = false, .strip_punctuation = false};
constexpr NormalizeOptions kKeepCase{.case_insensitive = false, .strip_markdown = true, .strip_punctuation = false};
constexpr NormalizeOptions kNoPunct{.case_insensitive = true, .strip_markdown = true, .strip_punctuation = true};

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
  for (const Sigma& c : cases) {
    EXPECT_EQ(unicode_lower(c.input), c.want) << c.name;
    EXPECT_EQ(normalize_text(c.input, kLowerOnly), c.want) << c.name;
  }
}

TEST(NormalizeText, NfkcAndLowerAlone) {
  EXPECT_EQ(nfkc("\uFB03 \u2460 \u00BD"), "ffi 1 1\u20442");
  EXPECT_EQ(nfkc("A\u030A"), "\u00C5");
  EXPECT_EQ(unicode_lower("\u00C5\u0130\u1E9E\u2C6F"), "\u00E5i\u0307\u00DF\u0250");
  EXPECT_EQ(unicode_lower("\xE2\x82"), "\uFFFD\uFFFD");
}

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

}  // namespace
}  // namespace vantorel

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "strings.hpp"
#include "text.hpp"

namespace vantorel {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

void expect_cases(const std::vector<Case>& cases, std::string (*fn)(std::string_view)) {
  for (const Case& c : cases) EXPECT_EQ(fn(c.input), c.expected) << "input: «" << c.input << "»";
}

TEST(MarkdownToText, LineStructure) {
  expect_cases(
      {
          {"", ""},
          {" \t \n  \n\r\n", ""},
          {"## Title", "Title"},
          {"#tag", "tag"},
          {"#\xC2\xA0Heading", "Heading"},  // white space after "#" is Unicode
          {"a\n###\n\nb", "a\n\nb"},
          {"a\n#   \nb", "a\nb"},
          {"a # b", "a # b"},
          {"| A | B |\n|---|:---:|\n| c | d |", "A B\nc d"},
          {"|a||b|", "a  b"},
          {"| <b>x</b> | y |", "x y"},
          {"|\n| --- |\nz", "z"},
          {"- item", "item"},
          {"* item", "item"},
          {"+ item", "item"},
          {"> quote", "quote"},
          {"- - x", "- x"},
          {"-", "-"},
          {"  - item  ", "item"},
          {"- | a | b |", "a b"},
          {"1. item", "1. item"},
          {"---", "---"},
          {"\n\ntext\n\n", "\n\ntext"},
          {"# A\r\n\r\nb\r\n", "A\n\nb"},
          {"a\rb", "a\rb"},  // a lone carriage return is not a line break
          {"```python\ncode()\n```", "python\ncode()"},
          {"[text](url) ![img](x.png)", "[text](url) ![img](x.png)"},
          {"&amp; &lt;", "&amp; &lt;"},
      },
      markdown_to_text);
}

TEST(MarkdownToText, EmphasisRule) {
  expect_cases(
      {
          {"**bold** and __strong__", "bold and strong"},
          {"__init__", "init"},
          {"*word*", "word"},
          {"_word_", "word"},
          {"snake_case", "snake_case"},
          {"2*3", "2*3"},
          {"a * b", "a * b"},
          {"(*note*)", "(note)"},
          {"***", "*"},
          {"___", "_"},
          {"## **Bold** title", "Bold title"},
          {"| *a* | b_c |", "a b_c"},
          // Neighbours are read before this step's removals, and "*" and "_"
          // are word characters to each other: only the outer markers go.
          {"*_x_*", "_x_"},
          // "**" first, then "__": the pair left by the first pass goes too.
          {"x\n_**_\ny", "x\n\ny"},
          {"`code` and ``x``", "code and x"},
          // Multi-byte neighbours: letters are word characters, U+00A0 and
          // U+3000 are white space.
          {"é_x", "é_x"},
          {"x_é", "x_é"},
          {"*é*", "é"},
          {"a\xC2\xA0_x_ b", "a\xC2\xA0x b"},
          {"\xE3\x80\x80*x*\xE3\x80\x80y", "x\xE3\x80\x80y"},
          {"東京_大阪", "東京_大阪"},
      },
      markdown_to_text);
}

TEST(MarkdownToText, InlineHtml) {
  expect_cases(
      {
          {"a<br>b", "a b"},
          {"a<b>bold</b>", "abold"},
          {"x < y", "x < y"},
          {"x<y and y>z", "x z"},
          {"<div><p>Hello <em>world</em></p></div>", "Hello world"},
          {"<h1>Title</h1>\n<p>Para</p>", "Title\nPara"},
          {"<!-- note -->", "<!-- note -->"},
          {"a <3 b", "a <3 b"},
          // A tag that never closes: the rest is kept as it is.
          {"before <div class=", "before <div class="},
          {"a <b>x</b> <span", "a x <span"},
          {"<p>**x**</p>", "x"},
      },
      markdown_to_text);
}

TEST(MarkdownToText, InvalidUtf8IsCopiedThrough) {
  expect_cases(
      {
          {"\xFF*a*\xFE", "\xFF*a*\xFE"},  // invalid bytes count as word characters
          {"\xC2*x*", "\xC2*x"},
          {"x \xE3\x80", "x \xE3\x80"},  // a cut-off U+3000 is not white space
          {"<\xFF>", "<\xFF>"},
          {"- \xFF\n\xFF", "\xFF\n\xFF"},
      },
      markdown_to_text);
}

// Valid UTF-8 in gives valid UTF-8 out, never longer than the input, on
// random mixes of the syntax the converter reacts to.
TEST(MarkdownToText, RandomInputsStayValid) {
  const std::vector<std::string> tokens = {
      "*", "_", "**", "__", "`", "#", "|", "-", " ", "\n", "\r\n", "<b>", "</p>", "<",
      ">", "x", "é", "\xC2\xA0", "\xE3\x80\x80", "東", "> ", "- ", "&amp;", "<br/>", "\t"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) in += tokens[rng() % tokens.size()];
    std::string out = markdown_to_text(in);
    ASSERT_TRUE(is_valid_utf8(out)) << "input: «" << in << "»";
    ASSERT_LE(out.size(), in.size()) << "input: «" << in << "»";
    ASSERT_EQ(space_before(out, out.size()), 0u) << "input: «" << in << "»";
  }
  // Arbitrary bytes must not crash or hang.
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) in += static_cast<char>(rng() % 256);
    (void)markdown_to_text(in);
    (void)decode_html_entities(in);
    (void)html_table_to_markdown(in);
    (void)normalize_field_key(in);
  }
}

TEST(StripHtmlTags, InlineTagsVanishOthersBecomeOneSpace) {
  expect_cases(
      {
          {"a<B>b</B>c", "abc"},
          {"<span class='x'>t</span>", "t"},
          {"a<P>b", "a b"},
          {"<h1>T</h1>", " T "},
          {"x<br/>y", "x y"},
          {"a</>b", "a b"},
          {"<strong2>", " "},
          {"<STRIKE>s</STRIKE><sUp>2</sUp>", "s2"},
          {"a<td\nclass=x>b", "a b"},
          {"x <3 y", "x <3 y"},
          {"<é>", "<é>"},
          {"<!DOCTYPE html>", "<!DOCTYPE html>"},
          {"a<", "a<"},
      },
      strip_html_tags);
}

TEST(DecodeHtmlEntities, Cases) {
  expect_cases(
      {
          {"<p>A &amp; B</p>\n<span>C</span>", "A & B C"},
          {"&amp;lt;", "&lt;"},
          {"&#60;", "&#60;"},
          {"&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"},
          {"a&nbsp;&nbsp;b", "a b"},
          {"&nbsp;x&nbsp;", "x"},
          {"&quot;q&quot; &#39;s&#39;", "\"q\" 's'"},
          {" \xC2\xA0 x \xE3\x80\x80 y\n", "x y"},
          {"&", "&"},
          {"&amp", "&amp"},
          {"&&amp;", "&&"},
          {"&copy; &eacute;", "&copy; &eacute;"},
          {"", ""},
          {"<b>x</b> &amp;\n y", "x & y"},
          // Tags go first, so an entity split by an inline tag is decoded.
          {"&am<b>p;", "&"},
      },
      decode_html_entities);
}

TEST(HtmlTableToMarkdown, Converts) {
  const std::string simple = "| A | B |\n| --- | --- |\n| 1 | 2 |";
  std::vector<Case> cases = {
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", simple},
      {"<TABLE><TR><TH>A</TH><Th>B</Th></TR><tR><TD>1</TD><td>2</TD></TR></TABLE>", simple},
      // Unclosed cells, rows and table.
      {"<table><tr><td>A<td>B<tr><td>1<td>2", simple},
      // No table tag at all is still read.
      {"<tr><td>A</td><td>B</td></tr><tr><td>1</td><td>2</td></tr>", simple},
      {"<table>\n  <thead><tr><th scope=\"col\">A</th><th>B</th></tr></thead>\n"
       "  <tbody><tr><td class='n'>1</td><td\nalign=left>2</td></tr></tbody>\n</table>",
       simple},
      {"<table><tr><td>a|b</td><td>c</td></tr><tr><td>d</td><td>||</td></tr></table>",
       "| a\\|b | c |\n| --- | --- |\n| d | \\|\\| |"},
      {"<table><tr><td><b>x</b> &amp;\n y</td></tr><tr><td>a<br/>b</td></tr></table>",
       "| x & y |\n| --- |\n| a b |"},
      {"<table><tr><th>Größe</th><th>東京</th></tr><tr><td>é&nbsp;ü</td><td>\xE3\x80\x80"
       "大阪\xE3\x80\x80</td></tr></table>",
       "| Größe | 東京 |\n| --- | --- |\n| é ü | 大阪 |"},
      {"<table><tr><td></td><td>x</td></tr><tr><td>y</td><td> </td></tr></table>",
       "|  | x |\n| --- | --- |\n| y |  |"},
      // Empty tags and a final "<" without ">" end nothing early.
      {"<table><><tr>< ><td>A</td></tr><tr><td>1</td></tr></table><", "| A |\n| --- |\n| 1 |"},
      // Markup inside a cell is read only up to the cell's end: a "<b" left
      // open there stays text, though a ">" follows later in the table.
      {"<tr><td>a <b</td></tr><tr><td>x &lt; y</td></tr>", "| a <b |\n| --- |\n| x < y |"},
      {"<tr><td><i>longer than sixteen bytes</i> tail <b</td></tr><tr><td>z</td></tr>",
       "| longer than sixteen bytes tail <b |\n| --- |\n| z |"},
      // "<th" also ends a cell where "<thead" begins.
      {"<tr><td>A<thead></td></tr><tr><td>1</td></tr>", "| A |\n| --- |\n| 1 |"},
      // The last cell runs to the end of the text.
      {"<tr><td>A</td></tr><tr><td>tail text", "| A |\n| --- |\n| tail text |"},
  };
  for (const Case& c : cases) {
    auto got = html_table_to_markdown(c.input);
    ASSERT_TRUE(got.has_value()) << "input: «" << c.input << "»";
    EXPECT_EQ(*got, c.expected) << "input: «" << c.input << "»";
  }
}

TEST(HtmlTableToMarkdown, Refusals) {
  const std::vector<std::string> refused = {
      "<table><tr><th>A</th><th>B</th></tr></table>",
      "<table><tr><td>A</td><td>B</td></tr><tr><td>1</td></tr></table>",
      "<table><tr><td>A</td></tr><tr><td>1</td></tr></table><table></table>",
      "<TABLE><tr><td>A</td></tr><tr><td>1</td></tr></TABLE><Table>",
      "<table><tr><td colspan=2>A</td></tr><tr><td>1</td><td>2</td></tr></table>",
      "<table><tr><td ROWSPAN=\"2\">A</td></tr><tr><td>1</td></tr></table>",
      "no table here",
      "",
      "<table><tr><td>A</td></tr><tr></tr></table>",
  };
  for (const std::string& html : refused)
    EXPECT_FALSE(html_table_to_markdown(html).has_value()) << "input: «" << html << "»";
}

TEST(PercentEncoding, SegmentsAndQueryValues) {
  EXPECT_EQ(percent_encode_query("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_query(", :/é&=+#%?"), "%2C%20%3A%2F%C3%A9%26%3D%2B%23%25%3F");
  // Dot segments matter in a path only.
  EXPECT_EQ(percent_encode_query(".."), "..");
  EXPECT_EQ(percent_encode_segment(".."), "%2E%2E");
  EXPECT_EQ(percent_encode_segment("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(query_string({}), "");
  EXPECT_EQ(query_string({{"a b", "x&y=z"}, {"k", ""}, {"k", "."}}), "a%20b=x%26y%3Dz&k=&k=.");
}

TEST(EscapeTableCells, EscapesEveryBar) {
  EXPECT_EQ(escape_table_cells({"a|b", "||", "x", ""}),
            (std::vector<std::string>{"a\\|b", "\\|\\|", "x", ""}));
}

TEST(FindIgnoreAsciiCase, Cases) {
  struct FindCase {
    std::string text, pattern;
    std::optional<size_t> expected;
  };
  const std::vector<FindCase> cases = {
      {"Hello World", "world", 6},
      {"Hello World", "WORLD", 6},
      {"abc", "", 0},
      {"ab", "abc", std::nullopt},
      {"aAaB", "ab", 2},
      {"TaBlE <TABLE", "<table", 6},
      {"xÉcole", "Écol", 1},
      {"ÉCOLE", "école", std::nullopt},  // only ASCII letters fold
      {"colspa", "colspan", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const FindCase& c : cases)
    EXPECT_EQ(find_ignore_ascii_case(c.text, c.pattern), c.expected)
        << c.text << " / " << c.pattern;
}

TEST(NormalizeFieldKey, Cases) {
  expect_cases(
      {
          {"Invoice Number", "invoicenumber"},
          {"invoice_number", "invoicenumber"},
          {"INVOICE-NUMBER", "invoicenumber"},
          {"Total (USD): $", "totalusd"},
          {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130: full mapping keeps the dot
          {"Straße", "straße"},
          {"ΣΑΣ Όνομα", "σασόνομα"},
          {"Имя Клиента", "имяклиента"},
          {"請求書番号", "請求書番号"},
          {"ＡＢＣ１", "ａｂｃ１"},
          {"\xC7\x85", "\xC7\x86"},          // title-case letter
          {"\xE2\x85\xAB", "\xE2\x85\xBB"},  // Roman numeral twelve (Nl)
          {"n\xD9\xA3 \xC2\xBD", "n\xD9\xA3\xC2\xBD"},  // Arabic-Indic three, one half
          {"a\xF0\x9F\x98\x80" "b", "ab"},                // symbols go
          {"ab\xFF" "cd\xC3", "abcd"},                    // invalid bytes go
      },
      normalize_field_key);
}

}  // namespace
}  // namespace vantorel

// Documents turned into OCR and parse results: text anchors by code point,
// lines and words, page tables and the paragraphs inside them, the choice
// between pages and the layout tree, the layout blocks themselves, and real
// Document AI output whose pages, texts and boxes must agree with the file.
#include <gtest/gtest.h>

#include "providers/google_documentai/google_documentai.hpp"
#include "support/provider_fixture.hpp"
#include "text.hpp"
#include "wire.hpp"

namespace vantorel {
namespace {

using namespace google_documentai;

// Parses JSON into a WireDocument; a failure at either step is recorded as a non-fatal test
// failure with its message, and an empty WireDocument is returned so the calling test can keep
// going.
WireDocument document(std::string_view text) {
  auto value = read_json_value(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
  // The error branch is built as std::unexpected of a string so that both arms of the conditional
  // have the same expected type as read_record's result.
  auto doc = value ? read_record<WireDocument>(*value) : std::unexpected(std::string());
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error());
  return doc ? *doc : WireDocument{};
}

// Loads a shared test fixture from the "google/" directory and parses it the same way as inline
// JSON.
WireDocument shared_document(std::string_view file) {
  return document(test::shared_data(std::string("google/") + std::string(file)));
}

// Runs the parse path on inline JSON, using the "ocr" model and markdown output unless told
// otherwise. A failed conversion is recorded and yields an empty ParseResponse.
ParseResponse parse(std::string_view json, std::string_view model = "ocr",
                    OutputKind output = OutputKind::markdown) {
  auto r = google_documentai_parse_document(ProcessedDocument{document(json), std::nullopt}, model, output);
  EXPECT_TRUE(r.has_value());
  return r ? *r : ParseResponse{};
}

// Runs the OCR path with the "ocr" model, which the results report as "google_documentai/ocr".
TextResponse ocr(const WireDocument& doc) {
  auto r = google_documentai_ocr_document(ProcessedDocument{doc, std::nullopt}, "ocr");
  EXPECT_TRUE(r.has_value());
  return r ? *r : TextResponse{};
}

// Builds an anchor with a single segment [start, end) and no content, so anchor_text must read the
// segment from the document text.
std::optional<TextAnchor> segment(std::uint64_t start, std::uint64_t end) {
  return TextAnchor{{TextSegment{{start}, {end}}}, std::nullopt};
}

// Code points [start, end) of UTF-8 text, counted here by lead bytes.
std::string code_points(std::string_view text, std::uint64_t start, std::uint64_t end) {
  std::string out;
  std::uint64_t index = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Every byte except a 10xxxxxx continuation byte starts a code point, so index is the code
    // point the current byte belongs to. In "h\xC3\xA9l", h is 0, both bytes of the é are 1, and l
    // is 2.
    bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (lead && i > 0) ++index;
    if (index >= start && index < end) out += text[i];
  }
  return out;
}

// Strips whitespace from both ends, which matches how the code under test trims page text. Lines
// are compared after stripping only their trailing whitespace.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Each case is traced over the code points h é l l o space w ö r l d. {0,2} takes h and both bytes
// of é. {3,3} and {5,2} are empty because end is not past start. {10,99} is clamped to the last
// code point, and {40,99} starts past the end.
TEST(GoogleDocumentAiPages, AnchorsCountCodePoints) {
  const std::string text = "h\xC3\xA9llo w\xC3\xB6rld";  // 11 characters, 13 bytes
  const DocumentText doc(text);
  struct Case {
    std::uint64_t start, end;
    std::string want;
  };
  const Case cases[] = {
      {0, 6, "h\xC3\xA9llo "},  // by bytes this would end before the space
      {0, 2, "h\xC3\xA9"},
      {3, 3, ""},
      {5, 2, ""},
      {10, 99, "d"},
      {7, 11, "\xC3\xB6rld"},
      {40, 99, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(google_documentai_anchor_text(doc, segment(c.start, c.end)), c.want) << c.start << "-" << c.end;

  // With more than one segment, the slices are joined in order and the anchor's content is
  // ignored.
  TextAnchor two{{TextSegment{{0}, {1}}, TextSegment{{6}, {11}}}, std::string("ignored")};
  EXPECT_EQ(google_documentai_anchor_text(doc, two), "hw\xC3\xB6rld");
  // Content is used only when there are no segments. An empty anchor and a missing anchor both
  // give an empty string.
  EXPECT_EQ(google_documentai_anchor_text(doc, TextAnchor{{}, std::string("abc")}), "abc");
  EXPECT_EQ(google_documentai_anchor_text(doc, TextAnchor{}), "");
  EXPECT_EQ(google_documentai_anchor_text(doc, std::nullopt), "");
  // For ASCII text, code points and bytes coincide, so 2 to 4 is plain "cd".
  EXPECT_EQ(google_documentai_anchor_text(DocumentText("abcdef"), segment(2, 4)), "cd");
}

// The budget belongs to the DocumentText object, so every call on doc draws from the same
// allowance.
TEST(GoogleDocumentAiPages, AnchorsToTheWholeTextStopAtTheBudget) {
  // 32 × 100,000 + 1 MiB bytes of slices: 42 whole copies.
  const std::string text(100'000, 'x');
  const DocumentText doc(text);
  int whole = 0;
  // Counts the calls that return the full 100,000 characters. After 42 of them, 4,200,000 of the
  // 4,248,576 bytes are spent, and every later whole-text call comes back as something other than
  // the text.
  for (int i = 0; i < 100; ++i) whole += google_documentai_anchor_text(doc, segment(0, 100'000)) == text;
  EXPECT_EQ(whole, 42);
  // A slice larger than what is left is refused outright rather than cut short.
  EXPECT_EQ(google_documentai_anchor_text(doc, segment(0, 50'000)), "");  // 48,576 left
  // A 3-byte slice still fits inside the 48,576 bytes that remain.
  EXPECT_EQ(google_documentai_anchor_text(doc, segment(0, 3)), "xxx");

  // 2,000 lines that each claim the whole 100 KB text, in a 200 KB reply.
  std::string lines;
  // Only the first entry goes without a leading comma. Each line's segment has no startIndex, so
  // it starts at 0 and claims all 100,000 characters.
  for (int i = 0; i < 2000; ++i)
    lines += std::string(i ? "," : "") +
             R"({"layout":{"textAnchor":{"textSegments":[{"endIndex":"100000"}]}}})";
  // The 'x' text needs no JSON escaping, so it is spliced straight into the string.
  const TextResponse r = ocr(document(R"({"text":")" + text + R"(","pages":[{"lines":[)" + lines +
                                      "]}]}"));
  ASSERT_EQ(r.pages.size(), 1u);
  size_t copied = 0;
  for (const TextSpan& line : r.pages[0].lines) copied += line.text.size();
  // Taken together, the lines ask for 200,000,000 bytes, yet the copied line text must stay within
  // the same budget formula as above.
  EXPECT_LE(copied, 32 * text.size() + (1 << 20));
}

// The first page's line vertices are in pixels and are divided by the 200×100 dimension. Its token
// uses normalized vertices instead, and a missing y counts as 0.
TEST(GoogleDocumentAiPages, OcrLinesWordsAndPageText) {
  // Text: "  Total \n" (0-9), "a" (9), "\n", "b" (11), "   " (12-15).
  const TextResponse r = ocr(document(R"({"text":"  Total \na\nb   ","pages":[
    {"pageNumber":1,"dimension":{"width":200,"height":100},
     "layout":{"textAnchor":{"textSegments":[{"endIndex":"10"}]}},
     "lines":[{"layout":{"textAnchor":{"textSegments":[{"endIndex":"9"}]},"confidence":0.5,
               "boundingPoly":{"vertices":[{"x":20,"y":10},{"x":100,"y":30}]}}},
              {"layout":{"textAnchor":{"textSegments":[{"startIndex":"12","endIndex":"15"}]}}},
              {}],
     "tokens":[{"layout":{"textAnchor":{"textSegments":[{"endIndex":"9"}]},
                "boundingPoly":{"normalizedVertices":[{"x":0.1},{"x":0.5,"y":0.3}]}}}]},
    {"lines":[{"layout":{"textAnchor":{"textSegments":[{"startIndex":"9","endIndex":"10"}]}}},
              {"layout":{"textAnchor":{"textSegments":[{"startIndex":"11","endIndex":"12"}]}}}]},
    {"pageNumber":0,"dimension":{"width":0,"height":100},
     "lines":[{"layout":{"textAnchor":{"content":"c"},
               "boundingPoly":{"vertices":[{"x":20,"y":10}]}}}]}
  ]})"));
  EXPECT_EQ(r.model, "google_documentai/ocr");
  EXPECT_EQ(r.usage.pages, 3u);
  ASSERT_EQ(r.pages.size(), 3u);

  const OcrPage& first = r.pages[0];
  EXPECT_EQ(first.width, 200.0);
  EXPECT_EQ(first.height, 100.0);
  // The page anchor 0 to 10 is "  Total \na". Trimming both ends gives "Total \na".
  EXPECT_EQ(first.text, "Total \na");  // the page's own anchor, trimmed
  ASSERT_EQ(first.lines.size(), 1u);   // a blank line and one without layout are left out
  // Line text loses only its trailing whitespace, so the two leading spaces remain, while the word
  // text "Total" is trimmed on both sides.
  EXPECT_EQ(first.lines[0].text, "  Total");
  // Vertices (20,10) and (100,30) over 200×100 give x 0.1 to 0.5 and y 0.1 to 0.3.
  EXPECT_EQ(first.lines[0].bbox, (BBox{0.1, 0.1, 0.5, 0.3}));
  EXPECT_EQ(first.lines[0].confidence, 0.5);
  ASSERT_EQ(first.words.size(), 1u);
  EXPECT_EQ(first.words[0].text, "Total");
  // The vertex {x:0.1} has no y, which is read as 0, so the box's top is 0.0.
  EXPECT_EQ(first.words[0].bbox, (BBox{0.1, 0.0, 0.5, 0.3}));
  // The token has no confidence, and none is invented for it.
  EXPECT_FALSE(first.words[0].confidence);

  // No page text of its own: the lines joined; numbered by position.
  EXPECT_EQ(r.pages[1].page_number, 2u);
  // The page has no pageNumber, so it takes its 1-based position. Its lines "a" and "b" are joined
  // with a newline.
  EXPECT_EQ(r.pages[1].text, "a\nb");
  EXPECT_FALSE(r.pages[1].width);
  // A pageNumber of 0 is treated like a missing one, so the page's position, 3, is used.
  EXPECT_EQ(r.pages[2].page_number, 3u);
  EXPECT_FALSE(r.pages[2].width);  // a zero width is no usable size, so no box either
  // The line's box is in pixels, and without a usable page size it cannot be normalized. Its
  // content "c" is still read.
  EXPECT_FALSE(r.pages[2].lines[0].bbox);
  // The response text is the page texts joined by blank lines: "Total \na", "a\nb" and "c".
  EXPECT_EQ(r.text, "Total \na\n\na\nb\n\nc");
}

// The offsets are Name 0-4, Qty 5-8, Pen 9-12, 2 13-14, Ink 15-18, and "a|b\nc" 19-24.
TEST(GoogleDocumentAiPages, PageTablesAsPipeTables) {
  // "Name Qty Pen 2 Ink a|b\nc"
  const DocumentText text("Name Qty Pen 2 Ink a|b\nc");
  auto cell = [](std::uint64_t s, std::uint64_t e) {
    return LayoutHolder{Layout{segment(s, e), std::nullopt, std::nullopt}};
  };
  TableWire table;
  table.header_rows = {TableRow{{cell(0, 4), cell(5, 8)}}};
  table.body_rows = {TableRow{{cell(9, 12), cell(13, 14)}}, TableRow{{cell(15, 18)}}};
  // A short row is written with only the cells it has and is not padded to the header's width.
  EXPECT_EQ(google_documentai_table_markdown(text, table),
            "| Name | Qty |\n| --- | --- |\n| Pen | 2 |\n| Ink |");

  TableWire headless;
  headless.body_rows = {TableRow{{cell(19, 24), LayoutHolder{}}}};
  // Without header rows, a blank header with as many columns as the body row is emitted. The pipe
  // in the cell is escaped, its newline becomes a space, and a cell without a layout is empty.
  EXPECT_EQ(google_documentai_table_markdown(text, headless), "|  |  |\n| --- | --- |\n| a\\|b c |  |");

  TableWire two_headers;
  two_headers.header_rows = {TableRow{{cell(0, 4)}}, TableRow{{cell(5, 8), cell(9, 12)}}};
  // Only the first header row becomes the header. The second goes under the separator, and the
  // separator spans the widest row, which has two columns.
  EXPECT_EQ(google_documentai_table_markdown(text, two_headers),
            "| Name |\n| --- | --- |\n| Qty | Pen |");
  // A table whose only row has no cells gives an empty string instead of a bare separator.
  EXPECT_EQ(google_documentai_table_markdown(text, TableWire{std::nullopt, {TableRow{}}, {}}), "");
}

TEST(GoogleDocumentAiPages, ParseTakesTablesThenParagraphsOutsideThem) {
  // The offsets are Name 0-4, Qty 5-8, Pen 9-12, 2 13-14, Intro 15-20, inside 21-27, edge 28-32
  // and free 33-37. The first page holds every block, and the two later pages hold none.
  const std::string doc = R"({"text":"Name Qty Pen 2 Intro inside edge free","pages":[
    {"pageNumber":2,"dimension":{"width":100,"height":100},
     "tables":[{"layout":{"boundingPoly":{"normalizedVertices":[{"x":0.1,"y":0.1},{"x":0.5,"y":0.5}]}},
                "headerRows":[{"cells":[{"layout":{"textAnchor":{"textSegments":[{"endIndex":"4"}]}}},
                                        {"layout":{"textAnchor":{"textSegments":[{"startIndex":"5","endIndex":"8"}]}}}]}],
                "bodyRows":[{"cells":[{"layout":{"textAnchor":{"textSegments":[{"startIndex":"9","endIndex":"12"}]}}},
                                      {"layout":{"textAnchor":{"textSegments":[{"startIndex":"13","endIndex":"14"}]}}}]}]},
               {"bodyRows":[{"cells":[]}]}],
     "paragraphs":[
       {"layout":{"textAnchor":{"textSegments":[{"startIndex":"15","endIndex":"20"}]},"confidence":0.9,
                  "boundingPoly":{"vertices":[{"x":0,"y":60},{"x":100,"y":80}]}}},
       {"layout":{"textAnchor":{"textSegments":[{"startIndex":"21","endIndex":"27"}]},
                  "boundingPoly":{"normalizedVertices":[{"x":0.2,"y":0.2},{"x":0.3,"y":0.3}]}}},
       {"layout":{"textAnchor":{"textSegments":[{"startIndex":"28","endIndex":"32"}]},
                  "boundingPoly":{"normalizedVertices":[{"x":0.4,"y":0.5},{"x":0.6,"y":0.5}]}}},
       {"layout":{"textAnchor":{"textSegments":[{"startIndex":"33","endIndex":"37"}]}}},
       {"layout":{"textAnchor":{"content":"   "}}},
       {}]},
    {"pageNumber":2,"dimension":{"width":300,"height":400}},
    {"pageNumber":5}
  ]})";
  const ParseResponse r = parse(doc);
  EXPECT_EQ(r.usage.pages, 3u);
  // Pages are gathered by page number. The two pages numbered 2 merge into one, and page 5 has no
  // blocks, yet usage still counts all three source pages.
  ASSERT_EQ(r.pages.size(), 1u);  // pages without blocks give none
  const Page& page = r.pages[0];
  EXPECT_EQ(page.page_number, 2u);
  EXPECT_EQ(page.width, 300.0);  // the later page of the same number wins
  EXPECT_EQ(page.height, 400.0);
  // The blocks are the first table, then Intro and free. The second table has only an empty row
  // and gives no block, and the blank paragraph and the one without a layout are dropped.
  ASSERT_EQ(page.blocks.size(), 3u);
  EXPECT_EQ(page.blocks[0].type, BlockType::table);
  EXPECT_EQ(page.blocks[0].content, "| Name | Qty |\n| --- | --- |\n| Pen | 2 |");
  EXPECT_EQ(page.blocks[0].bbox, (BBox{0.1, 0.1, 0.5, 0.5}));
  EXPECT_FALSE(page.blocks[0].confidence);
  EXPECT_EQ(page.blocks[1].type, BlockType::text);
  EXPECT_EQ(page.blocks[1].content, "Intro");
  EXPECT_EQ(page.blocks[1].text, "Intro");
  EXPECT_EQ(page.blocks[1].confidence, 0.9);
  // The box is normalized with the 100×100 dimension of its own source page, not the 300×400 that
  // the merged page reports, so (0,60) to (100,80) becomes 0.6 to 0.8.
  EXPECT_EQ(page.blocks[1].bbox, (BBox{0.0, 0.6, 1.0, 0.8}));
  // "inside" and "edge" (centre on the table's border) belong to the table;
  // "free" has no box and stays.
  EXPECT_EQ(page.blocks[2].content, "free");
  // The markdown is the block contents joined by blank lines, with the table first because tables
  // are taken before paragraphs.
  EXPECT_EQ(r.markdown, "| Name | Qty |\n| --- | --- |\n| Pen | 2 |\n\nIntro\n\nfree");

  const ParseResponse text = parse(doc, "ocr", OutputKind::text);
  // With text output, the table's content is its plain text, so no pipe characters are left
  // anywhere in the markdown.
  EXPECT_EQ(text.pages[0].blocks[0].content, text.pages[0].blocks[0].text);
  EXPECT_EQ(text.markdown.find('|'), std::string::npos) << text.markdown;
}

TEST(GoogleDocumentAiPages, PagesOrLayoutTree) {
  // The single tree block spans pages 2 to 4. The pages JSON has two entries, one with a paragraph
  // and one empty.
  const std::string tree = R"("documentLayout":{"blocks":[
      {"pageSpan":{"pageStart":2,"pageEnd":4},"textBlock":{"text":"From the tree","type":"paragraph"}}]})";
  const std::string pages = R"("text":"From the pages","pages":[{"paragraphs":[
      {"layout":{"textAnchor":{"textSegments":[{"endIndex":"14"}]}}}]},{}])";

  // Only the layout model reads the tree beside pages.
  EXPECT_EQ(parse("{" + pages + "," + tree + "}", "ocr").text, "From the pages");
  // The layout model reads only the tree, even when pages are present.
  const ParseResponse layout = parse("{" + pages + "," + tree + "}", "layout");
  EXPECT_EQ(layout.text, "From the tree");
  // Usage still comes from the two page entries when pages are present.
  EXPECT_EQ(layout.usage.pages, 2u);
  // The page number is taken from pageStart, and tree blocks carry no page size.
  EXPECT_EQ(layout.pages[0].page_number, 2u);
  EXPECT_FALSE(layout.pages[0].width);

  const ParseResponse no_tree = parse("{" + pages + "}", "layout");
  // With the layout model and no tree, the pages are not used as a fallback, so nothing is
  // returned, although usage still counts the two pages.
  EXPECT_TRUE(no_tree.pages.empty());
  EXPECT_EQ(no_tree.usage.pages, 2u);

  // Without pages any model takes the tree; usage from the spans.
  const ParseResponse tree_only = parse("{" + tree + "}", "form");
  EXPECT_EQ(tree_only.text, "From the tree");
  // 4 here is the span's pageEnd, not the three pages 2 to 4 that it covers.
  EXPECT_EQ(tree_only.usage.pages, 4u);
  // A tree without blocks gives a page count of 0.
  EXPECT_EQ(parse(R"({"documentLayout":{}})", "ocr").usage.pages, 0u);
  EXPECT_TRUE(parse(R"({"documentLayout":{"blocks":[]}})", "layout").pages.empty());
}

// Parses one LayoutBlock from JSON and flattens it, with any nested blocks, into the list that
// layout_markdown appends to.
std::vector<Block> layout_blocks(std::string_view block_json) {
  auto value = read_json_value(block_json);
  EXPECT_TRUE(value.has_value());
  auto block = value ? read_record<LayoutBlock>(*value) : std::unexpected(std::string("not JSON"));
  EXPECT_TRUE(block.has_value()) << (block ? "" : block.error());
  std::vector<Block> out;
  if (block) google_documentai_layout_markdown(*block, out);
  return out;
}

TEST(GoogleDocumentAiLayout, TextBlocksByType) {
  struct Case {
    std::string type;
    BlockType want;
    std::string content;
  };
  // Only heading-1 becomes a title. Headings 2 to 5 become section headers with that many '#'
  // marks, and subtitle counts as level 2. Type names are matched exactly, so heading-6, title, a
  // capitalised name or an empty one all fall back to plain text.
  const Case cases[] = {
      {"heading-1", BlockType::title, "# Results"},
      {"heading-2", BlockType::section_header, "## Results"},
      {"heading-5", BlockType::section_header, "##### Results"},
      {"subtitle", BlockType::section_header, "## Results"},
      {"header", BlockType::header, "Results"},
      {"footer", BlockType::footer, "Results"},
      {"heading-6", BlockType::text, "Results"},
      {"title", BlockType::text, "Results"},
      {"Heading-1", BlockType::text, "Results"},
      {"paragraph", BlockType::text, "Results"},
      {"", BlockType::text, "Results"},
  };
  for (const Case& c : cases) {
    auto out = layout_blocks(R"({"textBlock":{"text":"  Results \n","type":")" + c.type + R"("}})");
    ASSERT_EQ(out.size(), 1u) << c.type;
    EXPECT_EQ(out[0].type, c.want) << c.type;
    EXPECT_EQ(out[0].content, c.content) << c.type;
    EXPECT_EQ(out[0].text, "Results") << c.type;
    // A block without a pageSpan is put on page 1 and gets no box or confidence.
    EXPECT_EQ(out[0].page_number, 1u);
    EXPECT_FALSE(out[0].bbox || out[0].confidence);
  }

  // A blank heading gives nothing, but its nested blocks still come, each on
  // its own page (page 1 without a span), depth first.
  auto out = layout_blocks(R"({"pageSpan":{"pageStart":4},"textBlock":{"text":"  ","type":"heading-1",
      "blocks":[{"textBlock":{"text":"a","blocks":[{"pageSpan":{"pageStart":3,"pageEnd":5},"textBlock":{"text":"b"}}]}},
                {"pageSpan":{"pageStart":0},"textBlock":{"text":"c"}}]}})");
  // The nested blocks do not inherit the parent's page 4. "b" uses its own pageStart of 3, while
  // "a" and a pageStart of 0 both fall back to page 1.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].content, "a");
  EXPECT_EQ(out[0].page_number, 1u);
  EXPECT_EQ(out[1].content, "b");
  EXPECT_EQ(out[1].page_number, 3u);
  EXPECT_EQ(out[2].content, "c");
  EXPECT_EQ(out[2].page_number, 1u);

  auto boxed = layout_blocks(R"({"boundingBox":{"normalizedVertices":[{"x":-0.1,"y":0.2},{"x":1.2,"y":0.4}]},
      "textBlock":{"text":"t"},"imageBlock":{"imageText":" Chart "}})");
  // One layout block holding both a text block and an image block gives two blocks, the text
  // first, and both share the block's box.
  ASSERT_EQ(boxed.size(), 2u);
  EXPECT_EQ(boxed[0].content, "t");
  EXPECT_EQ(boxed[1].type, BlockType::figure);
  EXPECT_EQ(boxed[1].content, "Chart");
  EXPECT_EQ(boxed[1].text, "Chart");
  // The normalized box is clamped to [0,1], so -0.1 becomes 0.0 and 1.2 becomes 1.0.
  for (const Block& b : boxed) EXPECT_EQ(b.bbox, (BBox{0.0, 0.2, 1.0, 0.4}));
  // Pixel vertices have no page size to divide by in the tree, so the block is given no box.
  EXPECT_FALSE(layout_blocks(R"({"boundingBox":{"vertices":[{"x":5,"y":5}]},"textBlock":{"text":"t"}})")[0].bbox);
  // An image block without image text gives no block, and neither does an empty layout block.
  EXPECT_TRUE(layout_blocks(R"({"imageBlock":{}})").empty());
  EXPECT_TRUE(layout_blocks("{}").empty());
}

// Builds the JSON of a table cell holding a single text block with the given text.
std::string cell(std::string text) { return R"({"blocks":[{"textBlock":{"text":")" + text + R"("}}]})"; }

TEST(GoogleDocumentAiLayout, Tables) {
  auto table = [](std::string json) {
    auto out = layout_blocks(R"({"tableBlock":)" + json + "}");
    return out.empty() ? std::string("<none>") : out[0].content;
  };
  EXPECT_EQ(table(R"({"headerRows":[{"cells":[)" + cell("A") + "," + cell("B") + R"(]}],
                      "bodyRows":[{"cells":[)" + cell("1") + "," + cell("2") + R"(]},{"cells":[)" + cell("3") + "]}]}"),
            "| A | B |\n| --- | --- |\n| 1 | 2 |\n| 3 |");
  EXPECT_EQ(table(R"({"bodyRows":[{"cells":[)" + cell("x") + "," + cell("y") + "," + cell("z") + "]}]}"),
            "|  |  |  |\n| --- | --- | --- |\n| x | y | z |");
  // The caption is trimmed and set above the table, separated by a blank line.
  EXPECT_EQ(table(R"({"caption":"  Table 1 ","headerRows":[{"cells":[)" + cell("A") + "]}]}"),
            "Table 1\n\n| A |\n| --- |");
  // A cell's text blocks and image texts joined; "|" escaped, line breaks as spaces.
  EXPECT_EQ(table(R"({"bodyRows":[{"cells":[{"blocks":[{"textBlock":{"text":" a|b "}},
                      {"textBlock":{"text":"  "},"imageBlock":{"imageText":"c\r\nd"}},{"imageBlock":{}}]},{"blocks":[]}]}]})"),
            "|  |  |\n| --- | --- |\n| a\\|b c  d |  |");
  // A caption alone does not produce a block when the table has no cell to show.
  EXPECT_EQ(table(R"({"caption":"Empty","bodyRows":[{"cells":[]}]})"), "<none>");
  EXPECT_EQ(table(R"({"caption":"Empty"})"), "<none>");

  auto out = layout_blocks(R"({"tableBlock":{"headerRows":[{"cells":[)" + cell("**Name**") + "]}]}}");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, BlockType::table);
  // The table's plain text is derived from its markdown content.
  EXPECT_EQ(out[0].text, markdown_to_text(out[0].content));
}

TEST(GoogleDocumentAiLayout, Lists) {
  auto list = [](std::string type) {
    // Entry two holds only image text and a blank text block, so it is dropped. Entry three joins
    // its top-level text blocks "a" and "b", and the nested "deeper" is not read.
    std::string entries = R"("listEntries":[{"blocks":[{"textBlock":{"text":" one "}}]},
        {"blocks":[{"imageBlock":{"imageText":"not read"}},{"textBlock":{"text":" "}}]},
        {"blocks":[{"textBlock":{"text":"a","blocks":[{"textBlock":{"text":"deeper"}}]}},{"textBlock":{"text":"b"}}]}])";
    auto out = layout_blocks(R"({"listBlock":{)" + entries + type + "}}");
    return out.empty() ? std::string("<none>") : out[0].content;
  };
  // Numbering counts only the entries that are kept, so the third entry becomes "2.".
  EXPECT_EQ(list(R"(,"type":"ordered")"), "1. one\n2. a b");
  EXPECT_EQ(list(R"(,"type":"unordered")"), "- one\n- a b");
  // The list type is matched exactly, so "Ordered" and a missing type both give bullets.
  EXPECT_EQ(list(R"(,"type":"Ordered")"), "- one\n- a b");
  EXPECT_EQ(list(""), "- one\n- a b");
  // A list whose entries have no text gives no block.
  EXPECT_TRUE(layout_blocks(R"({"listBlock":{"listEntries":[{"blocks":[]}]}})").empty());
  auto out = layout_blocks(R"({"listBlock":{"listEntries":[{"blocks":[{"textBlock":{"text":"x"}}]}]}})");
  EXPECT_EQ(out[0].type, BlockType::list);
  EXPECT_EQ(out[0].text, markdown_to_text("- x"));
}

// ---- Real Document AI output ---------------------------------------------------------------

// Page count, page texts, line texts and line boxes checked against the
// file itself, with offsets counted by code point.
TEST(GoogleDocumentAiRealOutput, OcrAgreesWithTheFile) {
  // Every fixture must keep every line, since the line counts are asserted to match the raw JSON
  // exactly.
  for (std::string_view file : {"ocr-winnie-the-pooh.json", "form-intake.json", "contract.json"}) {
    SCOPED_TRACE(std::string(file));
    const Json raw = test::shared_data_json(std::string("google/") + std::string(file));
    const std::string& text = raw["text"].get_ref<const std::string&>();
    const TextResponse r = ocr(shared_document(file));
    ASSERT_EQ(r.pages.size(), raw["pages"].size());
    EXPECT_EQ(r.usage.pages, raw["pages"].size());
    for (size_t i = 0; i < r.pages.size(); ++i) {
      const Json& page = raw["pages"][i];
      const OcrPage& got = r.pages[i];
      EXPECT_EQ(got.page_number, page["pageNumber"].get<std::uint32_t>());
      EXPECT_EQ(got.width, page["dimension"]["width"].get<double>());
      // Rebuilds an anchor's text from the raw JSON by code point. A missing startIndex means 0,
      // and the indices are decimal strings.
      auto anchor_of = [&](const Json& layout) {
        std::string s;
        for (const Json& seg : layout["textAnchor"]["textSegments"])
          s += code_points(text, std::stoull(seg.value("startIndex", std::string("0"))),
                           std::stoull(seg["endIndex"].get<std::string>()));
        return s;
      };
      EXPECT_EQ(got.text, trimmed(anchor_of(page["layout"])));
      ASSERT_EQ(got.lines.size(), page["lines"].size());
      for (size_t j = 0; j < got.lines.size(); ++j) {
        const Json& layout = page["lines"][j]["layout"];
        std::string want = anchor_of(layout);
        while (!want.empty() && std::isspace(static_cast<unsigned char>(want.back()))) want.pop_back();
        EXPECT_EQ(got.lines[j].text, want);
        // The expected box starts inverted and is widened over the normalized vertices, where a
        // missing coordinate counts as 0, and then clamped to [0,1].
        double x0 = 1, y0 = 1, x1 = 0, y1 = 0;
        for (const Json& v : layout["boundingPoly"]["normalizedVertices"]) {
          double x = v.value("x", 0.0), y = v.value("y", 0.0);
          x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        ASSERT_TRUE(got.lines[j].bbox);
        EXPECT_EQ(*got.lines[j].bbox, (BBox{std::max(x0, 0.0), std::max(y0, 0.0), std::min(x1, 1.0), std::min(y1, 1.0)}));
        EXPECT_EQ(got.lines[j].confidence, layout["confidence"].get<double>());
      }
    }
  }
}

TEST(GoogleDocumentAiRealOutput, AnchorsAfterNonAsciiTextStayAligned) {
  // The Winnie-the-Pooh fixture has three pages.
  const TextResponse pooh = ocr(shared_document("ocr-winnie-the-pooh.json"));
  ASSERT_EQ(pooh.pages.size(), 3u);
  // Token 771-778 is "Google\n"; read as bytes it would be "I\nGoogl".
  auto has_word = [](const TextResponse& r, std::string_view w) {
    for (const OcrPage& p : r.pages)
      for (const TextSpan& s : p.words)
        if (s.text == w) return true;
    return false;
  };
  EXPECT_TRUE(has_word(pooh, "Google"));
  EXPECT_FALSE(has_word(pooh, "I\nGoogl"));

  const TextResponse contract = ocr(shared_document("contract.json"));
  // The contract fixture is checked the same way: read as code points, the token is the whole
  // word, not a slice shifted by the non-ASCII text before it.
  EXPECT_TRUE(has_word(contract, "Thereafter"));
  EXPECT_FALSE(has_word(contract, ". Thereaft"));
}

TEST(GoogleDocumentAiRealOutput, ParseOfAReceiptTable) {
  auto r = google_documentai_parse_document(ProcessedDocument{shared_document("expense-receipt.json"), std::nullopt},
                                            "ocr", OutputKind::markdown);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_EQ(r->usage.pages, 1u);
  // The page width is reported in the fixture's pixel units, not normalized.
  EXPECT_EQ(r->pages[0].width, 1682.0);
  const Block& table = r->pages[0].blocks.at(0);
  ASSERT_EQ(table.type, BlockType::table);
  EXPECT_EQ(table.content,
            "| SALE |  | 950-1-1844-473229-20.5.2 |\n| --- | --- | --- |\n"
            "| 5379432 | PRNTER, ET-4760 | 499.99 SS |\n|  | Subtotal: | 499.99 |\n"
            "|  | Sales Tax: | 45.00 |\n|  | Total: | 544.99 |\n|  | Visa | 544.99 |");
  // The table's box comes from its normalized vertices.
  EXPECT_EQ(table.bbox, (BBox{0.13376932, 0.29038334, 0.5924737, 0.41424313}));
  // Paragraphs centred inside the table are not repeated as text blocks.
  for (size_t i = 1; i < r->pages[0].blocks.size(); ++i) {
    // Every block after the table is a text paragraph, and none of them may repeat the table's
    // "Subtotal" row.
    const Block& b = r->pages[0].blocks[i];
    EXPECT_EQ(b.type, BlockType::text);
    EXPECT_EQ(b.content.find("Subtotal"), std::string::npos) << b.content;
  }
}

}  // namespace
}  // namespace vantorel

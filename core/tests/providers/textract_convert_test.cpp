// Textract's block records, the raw form rebuilt from them, and the three
// conversions (lines and words, layout blocks, queries and forms), on small
// replies and on replies recorded from the service.
#include <gtest/gtest.h>

#include "support/textract_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeResponse;
using test::TextractTest;
using textract::GetResponse;
using textract::StartResponse;
using textract::WireBlock;
using textract::WireResponse;

// ---- Records ---------------------------------------------------------------------

TEST(TextractRecords, ReadingRules) {
  // Each case pairs a reply body with a fragment that must appear in the reading error, so a case
  // can pin the part that matters, such as "expected u32", without depending on the rest of the
  // message.
  struct Case {
    std::string_view body;
    std::string_view fault;  // empty: reads
  };
  // The cases cover several rules. Unknown members, nested or not, are skipped. Null is accepted
  // for optional scalars (Page, Text) but refused for Relationships, BlockType, Blocks and
  // Warnings. Page is read as a u32: 0 and 4294967295 read, while 4294967296, -1 and 1.0 fail. A
  // repeated key fails, and the two model-version names count as one member. Text after the
  // closing brace fails.
  const Case cases[] = {
      {"{}", ""},
      {R"( {"Blocks":[{}],"Unknown":{"a":[1,{"b":null}]}} )", ""},
      {R"({"Blocks":[{"Page":null,"Text":null,"Confidence":99}]})", ""},
      {R"({"Blocks":[{"Page":0},{"Page":4294967295}]})", ""},
      {R"({"Blocks":[{"Page":4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"Blocks":[{"Page":-1}]})", "expected u32"},
      {R"({"Blocks":[{"Page":1.0}]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"Blocks":[{"Relationships":null}]})", "invalid type: null"},
      {R"({"Blocks":[{"BlockType":null}]})", "invalid type: null, expected a string"},
      {R"({"Blocks":null})", "invalid type: null"},
      {R"({"Warnings":null})", "invalid type: null"},
      {R"({"Blocks":[{"Id":"a","Id":"a"}]})", "duplicate field `Id`"},
      {R"({"AnalyzeDocumentModelVersion":"1","DetectDocumentTextModelVersion":"1"})",
       "duplicate field `AnalyzeDocumentModelVersion`"},
      {R"({"Blocks":[{"Geometry":"box"}]})", "expected struct Geometry"},
      {R"({"Other":[1,}]})", "at line 1"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  // Every body goes through the same reader; only the expectation differs between the reading and
  // failing cases.
  for (const Case& c : cases) {
    auto read = read_record<WireResponse>(c.body);
    if (c.fault.empty()) {
      // A gtest message is only streamed when the check fails, so read.error() here is only
      // reached when the read did fail.
      EXPECT_TRUE(read) << c.body << ": " << read.error();
    } else {
      // ASSERT rather than EXPECT: if the body wrongly read, the next line would call error() on a
      // value that holds none.
      ASSERT_FALSE(read) << c.body;
      EXPECT_NE(read.error().find(c.fault), std::string::npos) << c.body << ": " << read.error();
    }
  }
  // An integer Confidence of 99 reads as the double 99.0, and a null Page leaves the optional
  // empty. A Geometry holding only a Polygon, whose point has only X, still reads but carries no
  // bounding box.
  auto block = read_record<WireResponse>(R"({"Blocks":[{"Confidence":99,"Page":null,)"
                                         R"("Geometry":{"Polygon":[{"X":1}]}}]})");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->blocks[0].confidence, 99.0);
  EXPECT_FALSE(block->blocks[0].page);
  ASSERT_TRUE(block->blocks[0].geometry);
  EXPECT_FALSE(block->blocks[0].geometry->bounding_box);

  // A start reply must have a JobId, may not have a null one, and may carry extra members, which
  // are ignored.
  EXPECT_NE(read_record<StartResponse>("{}").error().find("missing field `JobId`"),
            std::string::npos);
  EXPECT_NE(read_record<StartResponse>(R"({"JobId":null})").error().find("invalid type"),
            std::string::npos);
  EXPECT_EQ(read_record<StartResponse>(R"({"JobId":"j","x":1})")->job_id, "j");

  // A null NextToken leaves the token empty, and an absent Blocks member reads as an empty list
  // rather than failing.
  auto page = read_record<GetResponse>(R"({"JobStatus":"SUCCEEDED","NextToken":null})");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->next_token);
  EXPECT_TRUE(page->blocks.empty());
  EXPECT_NE(read_record<GetResponse>(R"({"JobStatus":"A","JobStatus":"B"})")
                .error()
                .find("duplicate field `JobStatus`"),
            std::string::npos);
}

// The first block is empty, so it shows what every absent member turns into. The second sets one
// member of each kind: a string, a number, an object, a nested object and a list.
TEST(TextractRecords, RawFormRebuildsEveryMember) {
  auto reply = read_record<WireResponse>(
      R"({"DetectDocumentTextModelVersion":"1.0","Blocks":[{},)"
      R"({"BlockType":"LINE","Id":"x","Confidence":99,"Geometry":{"BoundingBox":{}},)"
      R"("Query":{"Text":"q"},"Relationships":[{"Type":"CHILD","Ids":["y"]}]}]})");
  ASSERT_TRUE(reply);
  TextractAnalysis analysis;
  // The raw form is built from an analysis, not from the reply, so the reply's blocks and version
  // are copied across first.
  analysis.blocks = reply->blocks;
  analysis.model_version = reply->model_version;
  Json raw = textract_raw_json(analysis);
  // Keys come out sorted and every block member is written: absent ones as null, or as [] for
  // lists. BlockType and Id become "" when absent. The integer 99 is written as 99.0, and the
  // empty BoundingBox gets all four sides as 0.0. The version read from
  // DetectDocumentTextModelVersion is written under AnalyzeDocumentModelVersion. DocumentMetadata
  // and Warnings appear even though the reply had neither.
  EXPECT_EQ(to_json_text(raw),
            R"({"AnalyzeDocumentModelVersion":"1.0","Blocks":[)"
            R"({"BlockType":"","ColumnIndex":null,"ColumnSpan":null,"Confidence":null,)"
            R"("EntityTypes":[],"Geometry":null,"Id":"","Page":null,"Query":null,)"
            R"("Relationships":[],"RowIndex":null,"RowSpan":null,"SelectionStatus":null,"Text":null},)"
            R"({"BlockType":"LINE","ColumnIndex":null,"ColumnSpan":null,"Confidence":99.0,)"
            R"("EntityTypes":[],"Geometry":{"BoundingBox":{"Height":0.0,"Left":0.0,"Top":0.0,"Width":0.0}},)"
            R"("Id":"x","Page":null,"Query":{"Alias":null,"Text":"q"},)"
            R"("Relationships":[{"Ids":["y"],"Type":"CHILD"}],"RowIndex":null,"RowSpan":null,)"
            R"("SelectionStatus":null,"Text":null}],)"
            R"("DocumentMetadata":{"Pages":0},"Warnings":[]})");
  // An empty analysis still yields all four top-level members, with a null version.
  analysis = TextractAnalysis{};
  EXPECT_EQ(to_json_text(textract_raw_json(analysis)),
            R"({"AnalyzeDocumentModelVersion":null,"Blocks":[],"DocumentMetadata":{"Pages":0},"Warnings":[]})");
}

// ---- Text detection ---------------------------------------------------------------

TEST_F(TextractTest, LinesAndWordsPerPage) {
  // The PAGE block yields no line. The Page 0 line and the line with no Page both land on the
  // first page, as does Page 1. The lowercase "line", the LAYOUT_TEXT block and the empty-text
  // LINE on Page 2 are not counted as lines. Page 3 has no blocks but exists because
  // DocumentMetadata says there are 3 pages.
  serve(R"({"DocumentMetadata":{"Pages":3},"Blocks":[)"
        R"({"BlockType":"PAGE","Id":"p"},)"
        R"({"BlockType":"LINE","Text":"second","Page":0,"Confidence":150},)"
        R"({"BlockType":"LINE","Text":"first ","Confidence":97.5,)"
        R"("Geometry":{"BoundingBox":{"Left":-0.01,"Top":0.5,"Width":0.5,"Height":0.6}}},)"
        R"({"BlockType":"WORD","Text":"word","Page":1},)"
        R"({"BlockType":"line","Text":"lower case","Page":1},)"
        R"({"BlockType":"LINE","Text":"","Page":2},)"
        R"({"BlockType":"LAYOUT_TEXT","Text":"layout","Page":1}]})");
  DocumentRequest r = request("textract/detect-text");
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->pages.size(), 3u);
  const OcrPage& p1 = result->pages[0];
  // Page text joins that page's lines with a newline and keeps the trailing space of "first ".
  EXPECT_EQ(p1.text, "second\nfirst ");
  ASSERT_EQ(p1.lines.size(), 2u);
  // A confidence of 150 percent is capped at 1.0, and 97.5 becomes 0.975.
  EXPECT_EQ(p1.lines[0].confidence, 1.0);
  EXPECT_FALSE(p1.lines[0].bbox);
  EXPECT_EQ(p1.lines[1].confidence, 0.975);
  // Left -0.01 is clamped to 0.0. Right is -0.01 + 0.5 = 0.49. Bottom is 0.5 + 0.6 = 1.1, capped
  // at 1.0.
  EXPECT_EQ(p1.lines[1].bbox, (BBox{0.0, 0.5, 0.49, 1.0}));
  ASSERT_EQ(p1.words.size(), 1u);
  EXPECT_FALSE(p1.words[0].confidence);
  EXPECT_TRUE(result->pages[1].lines.empty());
  EXPECT_EQ(result->pages[2].page_number, 3u);
  EXPECT_EQ(result->usage.pages, 3u);
  // The document text has no trailing space and no extra newlines for the empty second and third
  // pages.
  EXPECT_EQ(result->text, "second\nfirst");
  EXPECT_FALSE(result->provider_job_id);
  EXPECT_FALSE(result->raw);
  // Only the region is recorded: this reply has no model version, and text detection sends no
  // feature types.
  EXPECT_EQ(result->metadata, (JsonMap{{"textract_region", "us-east-1"}}));

  // No blocks at all: one empty page.
  test::FakeHttpServer empty;
  // A reply with neither blocks nor DocumentMetadata still gives one empty page, counted once in
  // usage.
  empty.route("POST", "/", FakeResponse::json(200, "{}"));
  auto none = run_sync(run_ocr(test::fake_request(empty, "textract/detect-text", test::png_input())));
  ASSERT_TRUE(none);
  ASSERT_EQ(none->pages.size(), 1u);
  EXPECT_EQ(none->usage.pages, 1u);
  EXPECT_EQ(none->text, "");

  // Only these two models read text.
  Error e = test::failure_of(run_sync(run_ocr(request("textract/queries"))));
  EXPECT_EQ(e.kind, ErrorKind::unsupported_model);
}

TEST_F(TextractTest, RecordedTextDetection) {
  // The page selection "1" keeps the recorded reply's single page; include_raw asks for the
  // rebuilt raw form as well.
  serve(test::recorded_reply("detect_document_text.json"));
  DocumentRequest r = request("textract/detect-text");
  r.include_raw = true;
  r.pages = "1";
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].lines.size(), 24u);
  EXPECT_EQ(result->pages[0].words.size(), 51u);
  EXPECT_EQ(result->metadata.at("textract_model_version"), "1.0");
  EXPECT_FALSE(result->metadata.contains("textract_feature_types"));
  // Every recorded word has a box and a confidence, both scaled into the 0..1 range, where the
  // service reports percentages.
  for (const TextSpan& w : result->pages[0].words) {
    ASSERT_TRUE(w.bbox && w.confidence);
    EXPECT_LE(w.bbox->x1, 1.0);
    EXPECT_LE(*w.confidence, 1.0);
  }
  EXPECT_EQ(result->raw->at("AnalyzeDocumentModelVersion"), "1.0");
  EXPECT_EQ(result->raw->at("Blocks").size(), 76u);  // PAGE, 24 LINE, 51 WORD
  // The raw form writes Confidence as a floating-point number.
  EXPECT_TRUE(result->raw->at("Blocks")[1]["Confidence"].is_number_float());
}

TEST_F(TextractTest, PageSelectionFiltersTheReply) {
  // Two pages are declared; one line has no Page, the others are on pages 1 and 2.
  serve(R"({"DocumentMetadata":{"Pages":2},"Blocks":[)"
        R"({"BlockType":"LINE","Text":"no page"},{"BlockType":"LINE","Text":"one","Page":1},)"
        R"({"BlockType":"LINE","Text":"two","Page":2}]})");
  DocumentRequest r = request("textract/detect-text");
  r.pages = "2";
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result);
  // Usage still counts both declared pages, though only page 2 was selected.
  EXPECT_EQ(result->usage.pages, 2u);
  // With a selection in place, the line without a Page is dropped along with page 1's line,
  // whereas without a selection it would land on the first page.
  EXPECT_EQ(result->text, "two");
  // The selection only filters: it is never sent.
  EXPECT_FALSE(test::body_json(fake.requests().at(0)).contains("Pages"));
}

// ---- Layout -------------------------------------------------------------------------

// A block of a small reply.
std::string block(std::string_view type, std::string_view id, std::string_view more = "") {
  // Builds the JSON text of one block without escaping. The extra members in `more` must already
  // be JSON member text, joined after Id by a comma.
  std::string b = R"({"BlockType":")" + std::string(type) + R"(","Id":")" + std::string(id) + "\"";
  if (!more.empty()) b += "," + std::string(more);
  return b + "}";
}
// Yields a Relationships member with a single relationship of the given type. An empty id list
// gives "Ids":[].
std::string children(std::initializer_list<std::string_view> ids, std::string_view type = "CHILD") {
  std::string out = R"("Relationships":[{"Type":")" + std::string(type) + R"(","Ids":[)";
  bool first = true;
  for (auto id : ids) {
    if (!first) out += ",";
    out += "\"" + std::string(id) + "\"";
    first = false;
  }
  return out + "]}]";
}
// Wraps the block texts into a reply whose only member is Blocks.
std::string reply(std::initializer_list<std::string> blocks) {
  std::string out = R"({"Blocks":[)";
  bool first = true;
  for (const auto& b : blocks) {
    if (!first) out += ",";
    out += b;
    first = false;
  }
  return out + "]}";
}
// std::to_string prints six decimals, so 0.1 is written as 0.100000, which still reads as the same
// number.
std::string box(double l, double t, double w, double h) {
  return R"("Geometry":{"BoundingBox":{"Left":)" + std::to_string(l) + R"(,"Top":)" +
         std::to_string(t) + R"(,"Width":)" + std::to_string(w) + R"(,"Height":)" +
         std::to_string(h) + "}}";
}
std::string word(std::string_view id, std::string_view text) {
  return block("WORD", id, R"("Text":")" + std::string(text) + "\"");
}
// The words argument is expected to be a Relationships member built by children(). RowIndex and
// ColumnIndex are always written, and `extra` adds more members after them.
std::string cell(std::string_view id, int row, int col, std::string words,
                 std::string_view extra = "") {
  std::string more = R"("RowIndex":)" + std::to_string(row) + R"(,"ColumnIndex":)" +
                     std::to_string(col) + "," + words;
  if (!extra.empty()) more += "," + std::string(extra);
  return block("CELL", id, more);
}

TEST_F(TextractTest, LayoutBlocksBecomeMarkdown) {
  // Page 1 holds a title over two lines and a list whose items are LAYOUT_TEXT blocks with one
  // line each. Page 2 holds a header with no children, a text whose only line is spaces, a page
  // number, a layout table over one line, two TABLE blocks and a figure whose child id is not in
  // the reply.
  serve(reply({
      block("LAYOUT_TITLE", "t", children({"l1", "l2"}) + "," + R"("Confidence":87.5)"),
      block("LINE", "l1", R"("Text":" Annual ")"), block("LINE", "l2", R"("Text":"Report")"),
      block("LAYOUT_LIST", "list", children({"i1", "i2"})),
      block("LAYOUT_TEXT", "i1", children({"l3"})), block("LAYOUT_TEXT", "i2", children({"l4"})),
      block("LINE", "l3", R"("Text":"one")"), block("LINE", "l4", R"("Text":"two")"),
      block("LAYOUT_SECTION_HEADER", "s", R"("Page":2)"),
      block("LAYOUT_TEXT", "blank", children({"l5"}) + R"(,"Page":2)"),
      block("LINE", "l5", R"("Text":"   ")"),
      block("LAYOUT_PAGE_NUMBER", "pn", children({"l6"}) + R"(,"Page":2)"),
      block("LINE", "l6", R"("Text":"2")"),
      block("LAYOUT_TABLE", "lt", children({"l7"}) + "," + box(0.1, 0.1, 0.8, 0.4) + R"(,"Page":2)"),
      block("LINE", "l7", R"("Text":"fallback text")"),
      block("TABLE", "far", children({"c9"}) + "," + box(0.1, 0.8, 0.1, 0.1) + R"(,"Page":2)"),
      block("TABLE", "tab", children({"c1", "c2"}) + "," + box(0.1, 0.1, 0.8, 0.3) + R"(,"Page":2)"),
      cell("c1", 1, 1, children({"w1"})), cell("c2", 1, 2, children({"w2"})),
      cell("c9", 1, 1, children({"w1"})), word("w1", "A"), word("w2", "B"),
      block("LAYOUT_FIGURE", "fig", children({"missing"}) + R"(,"Page":2)"),
  }));
  DocumentRequest r = request("textract/layout");
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->pages.size(), 2u);
  const auto& b1 = result->pages[0].blocks;
  ASSERT_EQ(b1.size(), 2u);
  EXPECT_EQ(b1[0].type, BlockType::title);
  // Each line is trimmed, so " Annual " loses its spaces. Markdown joins the lines with a space
  // behind "# ", and the plain text joins them with a newline.
  EXPECT_EQ(b1[0].content, "# Annual Report");
  EXPECT_EQ(b1[0].text, "Annual\nReport");
  // The percentage 87.5 becomes 0.875.
  EXPECT_EQ(b1[0].confidence, 0.875);
  EXPECT_EQ(b1[1].type, BlockType::list);
  // The list items are not blocks of their own: they become "- " lines of the list.
  EXPECT_EQ(b1[1].content, "- one\n- two");
  EXPECT_EQ(b1[1].text, "one\ntwo");

  const auto& b2 = result->pages[1].blocks;
  // Of the page-2 blocks only three remain: the TABLE blocks are not blocks of their own here, and
  // the spaces-only text leaves nothing.
  ASSERT_EQ(b2.size(), 3u);
  EXPECT_EQ(b2[0].type, BlockType::section_header);
  // A header with no lines still gets its "## " prefix, but no text.
  EXPECT_EQ(b2[0].content, "## ");
  EXPECT_FALSE(b2[0].text);
  EXPECT_EQ(b2[1].type, BlockType::other);
  EXPECT_EQ(b2[2].type, BlockType::table);
  // The TABLE it overlaps most on its page.
  EXPECT_EQ(b2[2].content, "| A | B |\n| --- | --- |");
  EXPECT_EQ(result->usage.pages, 2u);
  // The layout model asks for tables as well, both in the request body and in the reported
  // metadata.
  EXPECT_EQ(result->metadata.at("textract_feature_types"), (Json{"LAYOUT", "TABLES"}));
  EXPECT_EQ(test::body_json(fake.requests().at(0))["FeatureTypes"], (Json{"LAYOUT", "TABLES"}));

  // Plain text output: every content is its text.
  r.output = OutputKind::text;
  auto text = run_sync(run_parse(r));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->pages[0].blocks[0].content, "Annual\nReport");
  // In text output the table block gives its own line text, not the cells of the overlapping
  // TABLE.
  EXPECT_EQ(text->pages[1].blocks[2].content, "fallback text");

  // The forms model is refused by the parse path.
  EXPECT_EQ(test::failure_of(run_sync(run_parse(request("textract/forms")))).kind,
            ErrorKind::unsupported_model);
}

// A LAYOUT_TABLE whose children are LINEs takes the TABLE it overlaps on its
// own page only, and each TABLE once; the page-2 TABLE comes last, so it
// would win every tie if pages were not told apart.
TEST_F(TextractTest, LayoutTablesFindTheirTableOnTheirPage) {
  const std::string on1 = box(0.1, 0.1, 0.8, 0.4) + R"(,"Page":1)";
  const std::string on2 = box(0.1, 0.1, 0.8, 0.4) + R"(,"Page":2)";
  // All three layout tables have the same box, and both TABLEs overlap each of them by 0.8 × 0.3 =
  // 0.24. Only the page and the take-once rule decide which table goes where.
  serve(reply({
      block("LAYOUT_TABLE", "lt1", children({"l1"}) + "," + on1),
      block("LAYOUT_TABLE", "lt1b", children({"l2"}) + "," + on1),
      block("LAYOUT_TABLE", "lt2", children({"l3"}) + "," + on2),
      block("LINE", "l1", R"("Text":"first")"), block("LINE", "l2", R"("Text":"second")"),
      block("LINE", "l3", R"("Text":"third")"),
      block("TABLE", "t1", children({"c1"}) + "," + box(0.1, 0.1, 0.8, 0.3) + R"(,"Page":1)"),
      block("TABLE", "t2", children({"c2"}) + "," + box(0.1, 0.1, 0.8, 0.3) + R"(,"Page":2)"),
      cell("c1", 1, 1, children({"w1"})), cell("c2", 1, 1, children({"w2"})),
      word("w1", "A"), word("w2", "B"),
  }));
  // lt1 takes t1 and lt2 takes t2. lt1b finds t1 already taken and falls back to its own line.
  auto result = run_sync(run_parse(request("textract/layout")));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->pages.size(), 2u);
  const auto& p1 = result->pages[0].blocks;
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[0].content, "| A |\n| --- |");
  EXPECT_EQ(p1[1].content, "second");  // its page's only TABLE is taken
  const auto& p2 = result->pages[1].blocks;
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2[0].content, "| B |\n| --- |");
}

TEST(TextractTables, BlockIndexFindsEveryIdAndTheLastOfEqualIds) {
  // i % 4000 names the blocks id-0 to id-3999 and then id-0 to id-999 again, so 1000 ids appear
  // twice.
  std::vector<WireBlock> blocks(5000);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i].id = "id-" + std::to_string(i % 4000);
  TextractBlockIndex index = textract_block_index(blocks);
  for (size_t i = 0; i < 4000; ++i) {
    // Ids 0..999 appear twice; the later block wins.
    const WireBlock* want = &blocks[i < 1000 ? i + 4000 : i];
    ASSERT_EQ(index.find("id-" + std::to_string(i)), want) << i;
  }
  // An id never given, the empty id and an index over no blocks all give nullptr, not an error.
  EXPECT_EQ(index.find("id-4000"), nullptr);
  EXPECT_EQ(index.find(""), nullptr);
  EXPECT_EQ(textract_block_index({}).find("id-0"), nullptr);
}

TEST(TextractTables, MarkdownFromCells) {
  // Table "t" has five cells and a WORD among its CHILD ids, plus a title line and a footer line.
  // Row 2 is marked COLUMN_HEADER. Cell "c" holds a selected box before its word. Cell "e" sits at
  // column 3 and spans 2.
  auto tables = read_record<WireResponse>(reply({
      block("TABLE", "t",
            R"("Relationships":[{"Type":"CHILD","Ids":["a","b","c","d","e","x"]},)"
            R"({"Type":"TABLE_TITLE","Ids":["title"]},{"Type":"TABLE_FOOTER","Ids":["foot"]}])"),
      cell("a", 1, 1, children({"w1"})),
      cell("b", 2, 1, children({"w2"}), R"("EntityTypes":["COLUMN_HEADER"])"),
      cell("c", 2, 2, children({"sel", "w3"}), R"("EntityTypes":["COLUMN_HEADER"])"),
      cell("d", 3, 1, children({"w4"})),
      cell("e", 3, 3, children({}), R"("ColumnSpan":2)"),
      block("WORD", "x", R"("Text":"not a cell")"),
      word("w1", "Note"), word("w2", "a|b"), word("w3", "Yes"), word("w4", "line\\nbreak"),
      block("SELECTION_ELEMENT", "sel", R"("SelectionStatus":"SELECTED")"),
      block("LINE", "title", R"("Text":" Title ")"), block("LINE", "foot", R"("Text":"Foot")"),
      // A huge index cannot widen a row beyond the cap.
      block("TABLE", "wide", children({"big"})),
      cell("big", 1, 1, children({"w1"}), R"("ColumnSpan":4294967295)"),
  }));
  ASSERT_TRUE(tables) << tables.error();
  TextractBlockIndex index = textract_block_index(tables->blocks);
  // Row 1, above the header row, comes out as the plain line "Note" before the trimmed title. Cell
  // e reaches column 3 + 2 - 1 = 4, so every row has 4 columns. The pipe in "a|b" is escaped, and
  // the selected box becomes "[x]". The WORD "x" is not a cell and adds nothing. The newline
  // inside the decoded word becomes a space. The footer follows a blank line.
  EXPECT_EQ(textract_table_markdown(tables->blocks[0].relationships, index),
            "Note\nTitle\n\n| a\\|b | [x] Yes |  |  |\n| --- | --- | --- | --- |\n"
            "| line break |  |  |  |\n\nFoot");
  const WireBlock* wide_table = index.find("wide");
  ASSERT_NE(wide_table, nullptr);
  std::string wide = textract_table_markdown(wide_table->relationships, index);
  // A span of 4294967295 would otherwise ask for billions of empty columns; the rendered text
  // stays under 20000 characters.
  EXPECT_LT(wide.size(), 20000u);
  EXPECT_TRUE(wide.starts_with("| Note |  |"));
  // A table with no relationships renders as an empty string.
  EXPECT_EQ(textract_table_markdown({}, index), "");
}

TEST_F(TextractTest, WithoutLayoutTablesThenLines) {
  // The reply has no layout blocks. Line l1's words are both table cells, while l2 also holds the
  // word "outside", which no cell holds.
  serve(reply({
      block("LINE", "l1", children({"w1", "w2"}) + R"(,"Text":"A B")"),
      block("LINE", "l2", children({"w1", "w3"}) + R"(,"Text":"A outside")"),
      block("TABLE", "t", children({"c1", "c2"}) + R"(,"Page":1)"),
      cell("c1", 1, 1, children({"w1"})), cell("c2", 1, 2, children({"w2"})),
      word("w1", "A"), word("w2", "B"), word("w3", "outside"),
  }));
  auto result = run_sync(run_parse(request("textract/layout")));
  ASSERT_TRUE(result) << result.error().message;
  const auto& blocks = result->pages.at(0).blocks;
  // Tables come first. A line is dropped when all its words lie in table cells, and kept when any
  // word lies outside.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, BlockType::table);
  EXPECT_EQ(blocks[0].content, "| A | B |\n| --- | --- |");
  EXPECT_EQ(blocks[1].content, "A outside");
}

TEST_F(TextractTest, RecordedLayoutReplies) {
  serve(test::recorded_reply("analyze_document_layout_tables.json"));
  auto result = run_sync(run_parse(request("textract/layout")));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->pages.size(), 1u);
  std::vector<BlockType> types;
  for (const Block& b : result->pages[0].blocks) types.push_back(b.type);
  // Two headers, the title, three texts of their own, the list of five, the
  // table, and the page number.
  EXPECT_EQ(std::count(types.begin(), types.end(), BlockType::header), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), BlockType::title), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), BlockType::text), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), BlockType::list), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), BlockType::other), 1);
  auto list = std::find_if(result->pages[0].blocks.begin(), result->pages[0].blocks.end(),
                           [](const Block& b) { return b.type == BlockType::list; });
  // A list of five items has four separating newlines.
  EXPECT_EQ(std::count(list->content.begin(), list->content.end(), '\n'), 4);
  auto table = std::find_if(result->pages[0].blocks.begin(), result->pages[0].blocks.end(),
                            [](const Block& b) { return b.type == BlockType::table; });
  ASSERT_NE(table, result->pages[0].blocks.end());
  // Its CHILD list holds lines, so the overlapping TABLE is rendered: 12
  // rows of 6 columns.
  EXPECT_NE(table->content.find("\n| --- | --- | --- | --- | --- | --- |\n"), std::string::npos)
      << table->content;
  // Twelve rows plus the separator line make 13 lines, so there are 12 newlines and none at the
  // end.
  EXPECT_EQ(std::count(table->content.begin(), table->content.end(), '\n'), 12);

  test::FakeHttpServer forms;
  // A second fake server serves a recorded reply that mixes forms and a table, separate from the
  // main fixture.
  forms.route("POST", "/", FakeResponse::json(
                               200, test::recorded_reply("analyze_document_layout_forms_table.json")));
  auto paystub = run_sync(run_parse(test::fake_request(forms, "textract/layout", test::png_input())));
  ASSERT_TRUE(paystub) << paystub.error().message;
  EXPECT_NE(paystub->markdown.find("| --- |"), std::string::npos);
  EXPECT_FALSE(paystub->markdown.empty());
}

TEST_F(TextractTest, RecordedMultiPageJob) {
  // Scales waiting time down, so the job's polling does not slow the test.
  test::TimeScale fast(0.001);
  // The first reply starts the job and hands back its id; the second is the finished job's result.
  serve({FakeResponse::json(200, R"({"JobId":"job-3"})"),
         FakeResponse::json(200, test::recorded_reply("get_document_analysis_3_pages.json"))});
  auto result = run_sync(run_parse(job_request("textract/layout")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->provider_job_id, "job-3");
  EXPECT_EQ(result->usage.pages, 3u);
  ASSERT_EQ(result->pages.size(), 3u);
  size_t tables = 0;
  for (const Page& p : result->pages)
    for (const Block& b : p.blocks) tables += b.type == BlockType::table;
  // Tables are counted across all three pages of the recorded job.
  EXPECT_EQ(tables, 4u);
}

// ---- Queries and forms -----------------------------------------------------------------

TEST(TextractQueries, AliasesAndTypedAnswers) {
  // A space becomes an underscore, leading and trailing underscores are trimmed, and ':', '.' and
  // '-' are kept. Non-ASCII letters do not survive. When nothing is left, the alias is "field",
  // and aliases are cut to 200 characters.
  EXPECT_EQ(textract_query_alias("a b"), "a_b");
  EXPECT_EQ(textract_query_alias("__x:y.z-1__"), "x:y.z-1");
  EXPECT_EQ(textract_query_alias("日本"), "field");
  EXPECT_EQ(textract_query_alias("é1"), "1");
  EXPECT_EQ(textract_query_alias(std::string(300, 'a')).size(), 200u);

  struct Case {
    std::string_view text, type;
    Json expected;
  };
  // Number answers drop the currency sign and thousands separators, and "1e5" reads as 15, not as
  // an exponent. Integers cut toward zero (12.9 gives 12, -7.9 gives -7) and saturate at the int64
  // maximum. Text that does not fit the type is returned unchanged. An empty boolean is false.
  // Strings are trimmed, and an unknown type keeps the text.
  const Case cases[] = {
      {"$1,234.50", "number", 1234.5},   {" 12.9 ", "integer", 12},
      {"-7.9", "integer", -7},           {"1e5", "number", 15.0},
      {"N/A", "number", "N/A"},          {"1.2.3", "number", "1.2.3"},
      {"99999999999999999999999", "integer", std::numeric_limits<std::int64_t>::max()},
      {"Yes", "boolean", true},          {"[X]", "boolean", true},
      {"NOT_SELECTED", "boolean", false}, {"", "boolean", false},
      {"maybe", "boolean", "maybe"},     {" text ", "string", "text"},
      {"5", "weird", "5"},
  };
  for (const Case& c : cases) {
    Json schema{{"type", c.type}};
    EXPECT_EQ(textract_typed_answer(c.text, &schema), c.expected) << c.text << " as " << c.type;
  }
  // Without a schema the answer text is returned as it is.
  EXPECT_EQ(textract_typed_answer("12", nullptr), "12");
}

TEST_F(TextractTest, QueriesAreBuiltFromTheSchema) {
  serve(R"({"Blocks":[]})");
  // Properties are visited in sorted key order, and ' ' sorts before '_'. So "a b" (titled
  // "First") takes alias a_b first, and "a_b" then gets a_b_2 with its underscores turned back
  // into the query text "a b". An array and a nested object cannot be queried.
  Json schema = {{"properties",
                  {{"total", {{"type", "number"}, {"description", "What is the total amount?"}}},
                   {"lines", {{"type", "array"}}},
                   {"invoice_number", Json::object()},
                   {"a b", {{"title", "First"}}},
                   {"a_b", Json::object()},
                   {"meta", {{"properties", Json::object()}}}}}};
  ExtractRequest r = test::fake_extract_request(fake, "textract/queries", schema, test::png_input());
  // Each range becomes one Pages entry, and the open range "5-" becomes "5-*".
  r.request.pages = "1-3,7,5-";
  r.instructions = "";
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result) << result.error().message;
  Json body = test::body_json(fake.requests().at(0));
  EXPECT_EQ(body["FeatureTypes"], (Json{"QUERIES"}));
  const Json pages = {"1-3", "7", "5-*"};
  EXPECT_EQ(body["QueriesConfig"]["Queries"],
            (Json::array({{{"Alias", "a_b"}, {"Pages", pages}, {"Text", "First"}},
                          {{"Alias", "a_b_2"}, {"Pages", pages}, {"Text", "a b"}},
                          {{"Alias", "invoice_number"}, {"Pages", pages}, {"Text", "invoice number"}},
                          {{"Alias", "total"}, {"Pages", pages}, {"Text", "What is the total amount?"}}})));
  // Every queried field appears in the data as null when the reply holds no answer; the
  // unsupported ones do not appear.
  EXPECT_EQ(result->data, (Json{{"a b", nullptr}, {"a_b", nullptr}, {"invoice_number", nullptr},
                                {"total", nullptr}}));
  EXPECT_EQ(result->metadata.at("textract_unsupported_fields"), (Json{"lines", "meta"}));
  // The instruction text is reported as ignored even when it is empty.
  EXPECT_EQ(result->metadata.at("textract_instructions_ignored"), true);
}

TEST_F(TextractTest, QueryRefusalsBeforeAnythingIsSent) {
  // Builds and runs a queries extraction. With async set, an s3_object option sends the call down
  // the asynchronous path.
  auto fails = [&](Json schema, bool async = false) {
    ExtractRequest r = test::fake_extract_request(fake, "textract/queries", std::move(schema),
                                                  test::png_input());
    if (async) r.request.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}}}};
    return run_sync(run_extract(r));
  };
  // A schema without top-level properties is refused as an input error, before any request.
  EXPECT_EQ(test::failure_of(fails(Json{{"type", "object"}})),
            test::provider_error("textract", ErrorKind::input,
                                 "textract/queries: schema must have a top-level 'properties' "
                                 "object",
                                 false));
  // Both properties are nested (an object and an item list), so nothing is left to query and both
  // are named in the refusal.
  EXPECT_EQ(test::failure_of(fails(Json{{"properties", {{"a", {{"type", "object"}}},
                                                        {"b", {{"items", Json::object()}}}}}}))
                .message,
            "textract/queries: the schema has no flat (string / number / boolean) properties to "
            "query; nested properties are not supported: a, b");
  Json sixteen = {{"properties", Json::object()}};
  for (int i = 0; i < 16; ++i) sixteen["properties"]["f" + std::to_string(i)] = Json::object();
  // Sixteen flat properties exceed the synchronous limit of 15.
  EXPECT_EQ(test::failure_of(fails(sixteen)).message,
            "textract/queries: 16 queries requested but Textract allows at most 15 per page (15 "
            "synchronous, 30 asynchronous). Trim the schema or split the call.");
  // None of the refusals above reached the server.
  EXPECT_EQ(fake.request_count(), 0u);
  // Thirty pass on the asynchronous API (which then starts its job).
  serve({FakeResponse::json(400, R"({"__type":"InvalidS3ObjectException","message":"no"})")});
  // The service's error reply is reported as "type: message".
  EXPECT_EQ(test::failure_of(fails(sixteen, true)).message, "InvalidS3ObjectException: no");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(TextractTest, RecordedQueryAnswers) {
  test::TimeScale fast(0.001);
  // A start reply and then the finished analysis reply, played back in order.
  serve({FakeResponse::json(200, R"({"JobId":"q-1"})"),
         FakeResponse::json(200, test::recorded_reply("get_document_analysis_queries.json"))});
  Json schema = {{"properties",
                  {{"PAYSTUB_PERIOD_START_DATE", Json::object()},
                   {"PAYSTUB_PERIOD_END_DATE", Json::object()},
                   {"PAYSTUB_PERIOD_CURRENT_GROSS_PAY", {{"type", "number"}}},
                   {"PAYSTUB_PERIOD_YTD_GROSS_PAY", {{"type", "number"}}},
                   {"PAYSTUB_PERIOD_REGULAR_HOURLY_RATE", {{"type", "integer"}}},
                   {"not_in_reply", Json::object()}}}};
  ExtractRequest r = test::fake_extract_request(fake, "textract/queries", schema, test::png_input());
  // The s3_object option makes this run asynchronous, which is why a job id is started and
  // reported.
  r.request.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}}}};
  r.citations = true;
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result) << result.error().message;
  // START_DATE and not_in_reply have no answer and come back null. The number answers read as
  // 770.0 and 2310.0, and the integer rate as 10.
  EXPECT_EQ(result->data, (Json{{"PAYSTUB_PERIOD_START_DATE", nullptr},
                                {"PAYSTUB_PERIOD_END_DATE", "04/30/2019"},
                                {"PAYSTUB_PERIOD_CURRENT_GROSS_PAY", 770.0},
                                {"PAYSTUB_PERIOD_YTD_GROSS_PAY", 2310.0},
                                {"PAYSTUB_PERIOD_REGULAR_HOURLY_RATE", 10},
                                {"not_in_reply", nullptr}}));
  const ExtractField& end = result->fields.at("/PAYSTUB_PERIOD_END_DATE");
  EXPECT_EQ(end.confidence, 0.95);
  ASSERT_EQ(end.citations.size(), 1u);
  EXPECT_EQ(end.citations[0].page_number, 1u);
  EXPECT_EQ(end.citations[0].text, "04/30/2019");
  EXPECT_TRUE(end.citations[0].bbox);
  // A field without an answer gets no entry in fields, only a null in the data.
  EXPECT_FALSE(result->fields.contains("/PAYSTUB_PERIOD_START_DATE"));
  EXPECT_EQ(result->provider_job_id, "q-1");
  EXPECT_EQ(result->usage.pages, 1u);
}

TEST_F(TextractTest, BestAnswerWins) {
  // One query has three answers: 80 percent, 95 percent, and a spaces-only answer at 99 percent.
  serve(reply({
      block("QUERY", "q", R"("Query":{"Text":"t","Alias":"total"},)" +
                              children({"r1", "r2", "r3"}, "ANSWER")),
      block("QUERY_RESULT", "r1", R"("Text":"80","Confidence":80)"),
      block("QUERY_RESULT", "r2", R"("Text":"95","Confidence":95)"),
      block("QUERY_RESULT", "r3", R"("Text":"  ","Confidence":99)"),
  }));
  auto result = run_sync(run_extract(test::fake_extract_request(
      fake, "textract/queries", Json{{"properties", {{"total", {{"type", "integer"}}}}}},
      test::png_input())));
  ASSERT_TRUE(result) << result.error().message;
  // The blank answer is skipped despite its higher confidence, and 95 beats 80. Its text "95" is
  // read as an integer.
  EXPECT_EQ(result->data, (Json{{"total", 95}}));
  EXPECT_EQ(result->fields.at("/total").confidence, 0.95);
  // This request does not set citations, and the field carries none.
  EXPECT_TRUE(result->fields.at("/total").citations.empty());
}

TEST_F(TextractTest, RecordedFormPairs) {
  serve(test::recorded_reply("analyze_document_forms.json"));
  // "package" is matched through its title "Name of package". The array property "lines" is not
  // refused here; it is simply left unmatched.
  Json schema = {{"properties",
                  {{"date", {{"type", "string"}}},
                   {"selected_checkbox", {{"type", "boolean"}}},
                   {"un_selected_checkbox", {{"type", "boolean"}}},
                   {"package", {{"title", "Name of package"}}},
                   {"cell_13", Json::object()},
                   {"invoice_number", Json::object()},
                   {"lines", {{"type", "array"}}}}}};
  ExtractRequest r = test::fake_extract_request(fake, "textract/forms", schema, test::png_input());
  r.citations = true;
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(test::body_json(fake.requests().at(0))["FeatureTypes"], (Json{"FORMS"}));
  EXPECT_EQ(result->data, (Json{{"date", "08/14/2022"},
                                {"selected_checkbox", true},
                                {"un_selected_checkbox", false},
                                {"package", "Textractor"},
                                {"cell_13", nullptr},
                                {"invoice_number", nullptr},
                                {"lines", nullptr}}));
  // The recorded reply holds seven keys.
  EXPECT_EQ(result->metadata.at("textract_form_keys_found"), 7);
  EXPECT_EQ(result->metadata.at("textract_unmatched_fields"), (Json{"invoice_number", "lines"}));
  // A matched key whose value is empty still has its field, without text.
  const ExtractField& empty = result->fields.at("/cell_13");
  ASSERT_EQ(empty.citations.size(), 1u);
  EXPECT_FALSE(empty.citations[0].text);
  // The recorded confidence for the date is 62.5 percent, scaled to 0.625.
  EXPECT_EQ(result->fields.at("/date").confidence, 0.625);
  EXPECT_EQ(result->fields.at("/date").citations.at(0).text, "08/14/2022");
}

TEST_F(TextractTest, FormMatchingPasses) {
  // Two keys and no values. The second key's text "%:" is made of punctuation only.
  serve(reply({
      block("KEY_VALUE_SET", "k1", R"("EntityTypes":["KEY"],)" + children({"w1"})),
      word("w1", "Invoice No.:"),
      block("KEY_VALUE_SET", "k2", R"("EntityTypes":["KEY"],)" + children({"w2"})),
      word("w2", "%:"),
  }));
  // invoice_no matches the first key exactly; invoice_number finds no
  // exact key, and in the loose pass the empty key fits it.
  auto result = run_sync(run_extract(test::fake_extract_request(
      fake, "textract/forms",
      Json{{"properties", {{"invoice_no", Json::object()}, {"invoice_number", Json::object()},
                           {"zz", Json::object()}}}},
      test::png_input())));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->fields.contains("/invoice_no"));
  EXPECT_TRUE(result->fields.contains("/invoice_number"));
  // Only "zz" matches neither pass.
  EXPECT_EQ(result->metadata.at("textract_unmatched_fields"), (Json{"zz"}));
  EXPECT_EQ(result->metadata.at("textract_form_keys_found"), 2);
  // No instruction text was set, so none is reported as ignored.
  EXPECT_FALSE(result->metadata.contains("textract_instructions_ignored"));
}

}  // namespace
}  // namespace vantorel

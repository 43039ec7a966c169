#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "builders.hpp"

namespace vantorel {
namespace {

Page page(std::uint32_t number, std::string markdown, std::string text = "") {
  Page p;
  p.page_number = number;
  p.markdown = std::move(markdown);
  p.text = std::move(text);
  return p;
}

Block block(std::uint32_t page_number, std::string content,
            std::optional<std::string> text = std::nullopt) {
  Block b;
  b.page_number = page_number;
  b.content = std::move(content);
  b.text = std::move(text);
  return b;
}

void expect_fresh_identity(const std::string& id, const std::string& created_at) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  EXPECT_TRUE(std::regex_match(created_at, stamp)) << created_at;
}

TEST(JoinPageTexts, TrimsDropsEmptyAndJoinsWithOneBlankLine) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"", " \n\t "}, ""},
      {{"\n\n# A\n\n", "  ", "B\n\n\n", "\xC2\xA0" "C\xE3\x80\x80"}, "# A\n\nB\n\nC"},
      {{"a\n\nb", "c"}, "a\n\nb\n\nc"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_page_texts(c.pieces), c.expected);
}

TEST(NewParseResponse, SortsPagesStablyAndJoinsTheirTexts) {
  std::vector<Page> pages = {page(3, "three", "t3"), page(2, "two-a", "t2a"),
                             page(1, "\n\n one \n\n", " t1 "), page(2, "two-b", ""),
                             page(4, " \n\t", "t4")};
  Usage usage;
  usage.pages = 4;
  usage.credits = 2.5;
  auto r = new_parse_response("reducto", "reducto/standard", std::move(pages), usage);
  ASSERT_TRUE(r.has_value());

  std::vector<std::string> order;
  for (const Page& p : r->pages) order.push_back(p.markdown);
  EXPECT_EQ(order, (std::vector<std::string>{"\n\n one \n\n", "two-a", "two-b", "three", " \n\t"}));
  EXPECT_EQ(r->markdown, "one\n\ntwo-a\n\ntwo-b\n\nthree");
  EXPECT_EQ(r->text, "t1\n\nt2a\n\nt3\n\nt4");

  EXPECT_EQ(r->provider, "reducto");
  EXPECT_EQ(r->model, "reducto/standard");
  EXPECT_EQ(r->usage.pages, 4u);
  EXPECT_EQ(r->usage.credits, 2.5);
  EXPECT_FALSE(r->provider_job_id.has_value());
  EXPECT_FALSE(r->cost_usd.has_value());
  EXPECT_EQ(r->latency_ms, 0u);
  EXPECT_TRUE(r->metadata.empty());
  EXPECT_FALSE(r->raw.has_value());
  expect_fresh_identity(r->id, r->created_at);
}

TEST(NewParseResponse, NoPages) {
  auto r = new_parse_response("p", "p/m", {}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->pages.empty());
  EXPECT_EQ(r->markdown, "");
  EXPECT_EQ(r->text, "");
}

TEST(Builders, EveryResultGetsItsOwnId) {
  auto a = new_parse_response("p", "p/m", {}, {});
  auto b = new_parse_response("p", "p/m", {}, {});
  auto c = new_text_response("p", "p/m", {}, {});
  auto d = new_extract_response("p", "p/m", Json::object(), {});
  ASSERT_TRUE(a && b && c && d);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->id, c->id);
  EXPECT_NE(c->id, d->id);
}

TEST(NewTextResponse, SortsPagesAndJoinsText) {
  std::vector<OcrPage> pages(3);
  pages[0].page_number = 2, pages[0].text = " second ";
  pages[1].page_number = 1, pages[1].text = "first\n";
  pages[2].page_number = 3, pages[2].text = "\n";
  auto r = new_text_response("p", "p/m", std::move(pages), {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->pages.size(), 3u);
  EXPECT_EQ(r->pages[0].page_number, 1u);
  EXPECT_EQ(r->pages[0].text, "first\n");
  EXPECT_EQ(r->pages[2].page_number, 3u);
  EXPECT_EQ(r->text, "first\n\nsecond");
  EXPECT_FALSE(r->cost_usd.has_value());
  EXPECT_EQ(r->latency_ms, 0u);
  expect_fresh_identity(r->id, r->created_at);
}

TEST(NewExtractResponse, KeepsDataAndStartsWithoutFields) {
  Json data = {{"total", 12.5}, {"vendor", "ACME"}};
  Usage usage;
  usage.pages = 1;
  auto r = new_extract_response("p", "p/m", data, usage);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, data);
  EXPECT_TRUE(r->fields.empty());
  EXPECT_EQ(r->usage.pages, 1u);
  EXPECT_FALSE(r->provider_job_id.has_value());
  EXPECT_FALSE(r->raw.has_value());
  EXPECT_TRUE(r->metadata.empty());
  expect_fresh_identity(r->id, r->created_at);
}

TEST(PagesFromBlocks, GroupsByPageInInputOrder) {
  std::vector<Block> blocks = {block(2, "b1"), block(1, "a1"), block(2, "b2"), block(0, "z")};
  PageSizes sizes = {{1, {612.0, 792.0}}, {7, {100.0, 200.0}}};
  auto pages = pages_from_blocks(std::move(blocks), sizes);

  ASSERT_EQ(pages.size(), 3u);  // page 7 has a size but no blocks
  EXPECT_EQ(pages[0].page_number, 0u);
  EXPECT_EQ(pages[1].page_number, 1u);
  EXPECT_EQ(pages[2].page_number, 2u);

  EXPECT_EQ(pages[1].width, 612.0);
  EXPECT_EQ(pages[1].height, 792.0);
  EXPECT_FALSE(pages[2].width.has_value());
  EXPECT_FALSE(pages[2].height.has_value());

  ASSERT_EQ(pages[2].blocks.size(), 2u);
  EXPECT_EQ(pages[2].blocks[0].content, "b1");
  EXPECT_EQ(pages[2].blocks[1].content, "b2");
  EXPECT_EQ(pages[2].markdown, "b1\n\nb2");
}

TEST(PagesFromBlocks, PageTextFromBlockTextOrDerivedFromContent) {
  std::vector<Block> blocks = {
      block(1, "## Heading **bold**"),               // no text: derived
      block(1, "ignored content", std::string("")),  // empty text: contributes nothing
      block(1, "| a | b |\n|---|---|", std::string(" own text ")),
      block(1, "  \n"),
  };
  auto pages = pages_from_blocks(std::move(blocks), {});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].text, "Heading bold\n\nown text");
  EXPECT_EQ(pages[0].markdown, "## Heading **bold**\n\nignored content\n\n| a | b |\n|---|---|");
  // Blocks are kept as given.
  EXPECT_FALSE(pages[0].blocks[0].text.has_value());
  EXPECT_EQ(pages[0].blocks[2].text, " own text ");
}

TEST(PagesFromBlocks, NoBlocksNoPages) {
  EXPECT_TRUE(pages_from_blocks({}, {{1, {1.0, 1.0}}}).empty());
}

ParseResponse parse_fixture() {
  Page p1 = page(1, "# md not read", "page one text");
  p1.width = 8.5;
  p1.height = 11.0;
  Block a = block(1, "ignored", std::string("  a  \r\n\n b c \n"));
  a.bbox = BBox{1, 2, 3, 4};
  a.confidence = 0.9;
  Block b = block(1, "## Second block heading");
  b.confidence = 0.5;
  Block c = block(1, "content never read", std::string(""));
  Block d = block(1, "", std::string("\xC2\xA0x\xE3\x80\x80y\xE3\x80\x80\n\t\n"));
  p1.blocks = {a, b, c, d};

  Page p2 = page(2, "", std::string(5000, 'w'));  // long text, no blocks

  ParseResponse parse;
  parse.id = "parse-id";
  parse.provider = "reducto";
  parse.model = "reducto/standard";
  parse.provider_job_id = "job-7";
  parse.pages = {p1, p2};
  parse.markdown = "parse markdown";
  parse.text = "parse text";
  parse.usage.pages = 2;
  parse.usage.provider_cost_usd = 0.02;
  parse.cost_usd = 1.0;
  parse.latency_ms = 1234;
  parse.created_at = "2020-01-01T00:00:00.000Z";
  parse.metadata = {{"vantorel_derived_from", "ocr"}, {"reducto_studio", "link"}};
  parse.raw = Json(nullptr);
  return parse;
}

TEST(TextResponseFromParse, LinesAndWordsFromBlocks) {
  ParseResponse parse = parse_fixture();
  auto r = text_response_from_parse(parse);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->pages.size(), 2u);
  const OcrPage& p1 = r->pages[0];
  EXPECT_EQ(p1.page_number, 1u);
  EXPECT_EQ(p1.width, 8.5);
  EXPECT_EQ(p1.height, 11.0);
  EXPECT_EQ(p1.text, "page one text");

  std::vector<std::string> lines;
  for (const TextSpan& l : p1.lines) lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b c", "Second block heading",
                                             "x\xE3\x80\x80y"}));
  EXPECT_EQ(p1.lines[0].bbox, (BBox{1, 2, 3, 4}));
  EXPECT_EQ(p1.lines[1].bbox, (BBox{1, 2, 3, 4}));
  EXPECT_EQ(p1.lines[0].confidence, 0.9);
  EXPECT_FALSE(p1.lines[2].bbox.has_value());
  EXPECT_EQ(p1.lines[2].confidence, 0.5);
  EXPECT_FALSE(p1.lines[3].confidence.has_value());

  std::vector<std::string> words;
  for (const TextSpan& w : p1.words) {
    words.push_back(w.text);
    EXPECT_FALSE(w.bbox.has_value());
  }
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b", "c", "Second", "block", "heading", "x", "y"}));
  EXPECT_EQ(p1.words[2].confidence, 0.9);
  EXPECT_EQ(p1.words[3].confidence, 0.5);
  EXPECT_FALSE(p1.words[7].confidence.has_value());

  const OcrPage& p2 = r->pages[1];
  EXPECT_EQ(p2.text, std::string(5000, 'w'));
  EXPECT_TRUE(p2.lines.empty());
  EXPECT_TRUE(p2.words.empty());
  EXPECT_FALSE(p2.width.has_value());
  EXPECT_FALSE(p2.height.has_value());
}

TEST(TextResponseFromParse, ResponseFields) {
  ParseResponse parse = parse_fixture();
  auto r = text_response_from_parse(parse);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->provider, "reducto");
  EXPECT_EQ(r->model, "reducto/standard");
  EXPECT_EQ(r->provider_job_id, "job-7");
  EXPECT_EQ(r->text, "page one text\n\n" + std::string(5000, 'w'));
  EXPECT_EQ(r->usage.pages, 2u);
  EXPECT_EQ(r->usage.provider_cost_usd, 0.02);
  EXPECT_FALSE(r->cost_usd.has_value());
  EXPECT_EQ(r->latency_ms, 0u);
  EXPECT_NE(r->id, parse.id);
  EXPECT_NE(r->created_at, parse.created_at);
  expect_fresh_identity(r->id, r->created_at);
  EXPECT_EQ(r->metadata, (JsonMap{{"vantorel_derived_from", "parse"}, {"reducto_studio", "link"}}));
  ASSERT_TRUE(r->raw.has_value());
  EXPECT_TRUE(r->raw->is_null());

  // The parse result is left as it was.
  EXPECT_EQ(parse.metadata.at("vantorel_derived_from"), "ocr");

  parse.raw.reset();
  parse.provider_job_id.reset();
  parse.metadata.clear();
  auto bare = text_response_from_parse(parse);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->raw.has_value());
  EXPECT_FALSE(bare->provider_job_id.has_value());
  EXPECT_EQ(bare->metadata, (JsonMap{{"vantorel_derived_from", "parse"}}));
}

TEST(TextResponseFromParse, PagesComeOutInPageOrder) {
  ParseResponse parse;
  parse.provider = "p";
  parse.model = "p/m";
  parse.pages = {page(2, "", "two"), page(1, "", "one")};
  auto r = text_response_from_parse(parse);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pages[0].page_number, 1u);
  EXPECT_EQ(r->text, "one\n\ntwo");
}

}  // namespace
}  // namespace vantorel

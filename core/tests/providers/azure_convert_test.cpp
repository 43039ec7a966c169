// AnalyzeResults as OCR and parse results: boxes as fractions of the page,
// span texts in code points, word confidences over spans, paragraph roles,
// table markdown, page texts from the service's markdown; small fixtures for
// each rule and a real layout reply end to end through the conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "providers/azure/azure.hpp"
#include "support/provider_fixture.hpp"
#include "strings.hpp"
#include "text.hpp"
#include "wire.hpp"

namespace vantorel {
namespace {

using azure::Span;
using test::expect_box;

// Reads an analyzeResult JSON into an AzureAnalysis with result id res-9 and model id
// prebuilt-layout, which the tests then expect in provider_job_id and metadata. A read failure is
// recorded non-fatally, and an empty result is used in its place.
AzureAnalysis analysis_of(std::string_view result_json) {
  auto result = read_record<azure::AnalyzeResult>(result_json);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return AzureAnalysis{result ? std::move(*result) : azure::AnalyzeResult{}, "res-9",
                       "prebuilt-layout", std::nullopt};
}

// Takes the third recorded entry's response body and serializes its analyzeResult back to text, so
// it goes through the same reader as the inline fixtures.
AzureAnalysis real_layout() {
  Json recording = test::shared_data_json("azure/layout-url-barcode-2023-10-31-preview.json");
  return analysis_of(to_json_text(recording["Entries"][2]["ResponseBody"]["analyzeResult"]));
}

// Polygons are flat lists of x,y numbers; the box is the smallest and largest finite x and y,
// divided by the page width and height and clamped to 0..1. Example: {3,4,1,2,2,8,9} has x values
// 3,1,2,9 and y values 4,2,8, giving 0.1..0.9 by 0.2..0.8. Missing or zero page size, three
// numbers, or no finite x give no box.
TEST(AzureGeometry, PolygonBoxes) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> page{10, 10};
  struct Case {
    std::vector<double> polygon;
    std::optional<std::pair<double, double>> size;
    std::optional<BBox> box;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, page, BBox{0.1, 0.2, 0.3, 0.4}},
      {{3, 4, 1, 2, 2, 8, 9}, page, BBox{0.1, 0.2, 0.9, 0.8}},  // odd count: 9 is an x
      {{5, 5, 20, 20}, page, BBox{0.5, 0.5, 1, 1}},
      {{-5, -1, 2, 2}, page, BBox{0, 0, 0.2, 0.2}},
      {{nan, 2, 4, inf, 6, 8}, page, BBox{0.4, 0.2, 0.6, 0.8}},
      {{1, 2, 3, 4}, std::nullopt, std::nullopt},
      {{1, 2, 3}, page, std::nullopt},
      {{nan, 1, inf, 2}, page, std::nullopt},
      {{1, 2, 3, 4}, std::make_pair(0.0, 10.0), std::nullopt},
  };
  for (const Case& c : cases) {
    auto box = azure_polygon_bbox(c.polygon, c.size);
    std::string what = ::testing::PrintToString(c.polygon);
    if (c.box) {
      expect_box(box, *c.box, what);
    } else {
      EXPECT_FALSE(box) << what;
    }
  }
}

// Spans are {offset, length} in code points over the content, and their texts are joined with
// nothing between. An offset past the end yields nothing, and an oversized length stops at the
// end, so {12, max} gives "orld".
TEST(AzureText, SpanTexts) {
  const ContentIndex hello("Hello, big world");
  EXPECT_EQ(azure_span_text(hello, {{0, 5}, {11, 3}}), "Hellowor");
  EXPECT_EQ(azure_span_text(hello, {{40, 2}}), "");
  EXPECT_EQ(azure_span_text(hello, {{12, std::numeric_limits<std::uint64_t>::max()}}), "orld");

  // Offsets count code points, not bytes.
  const ContentIndex accented("été à Paris");
  // In UTF-8, "à" is code point 4 but byte 6, because each "é" takes two bytes.
  EXPECT_EQ(azure_span_text(accented, {{4, 1}, {6, 5}}), "àParis");

  const ContentIndex pages("A\n<!-- PageBreak -->\n<!-- PageHeader=\"Page 2\" -->\nB ");
  // The PageBreak comment is removed and the trailing space trimmed, while the PageHeader comment
  // stays as written.
  EXPECT_EQ(azure_span_text(pages, {{0, 100}}), "A\n\n<!-- PageHeader=\"Page 2\" -->\nB");
}

// Comments of the form key=value become their value, a PageBreak comment disappears, an unclosed
// comment is left as written, and markdown emphasis is removed.
TEST(AzureText, MarkdownText) {
  struct Case {
    std::string_view markdown, text;
  };
  const Case cases[] = {
      {"<!-- PageHeader=\"Annual report\" -->\n# Title", "Annual report\nTitle"},
      {"a <!-- Label= 7 --> b", "a 7 b"},
      {"x<!-- PageBreak -->y", "xy"},
      {"keep <!-- open", "keep <!-- open"},
      {"**bold** <!-- \"\"Q\"\" = \"\"v\"\" -->", "bold v"},
  };
  for (const Case& c : cases) EXPECT_EQ(azure_markdown_text(c.markdown), c.text) << c.markdown;
}

// Five words are given, but two lack a confidence or a span; only words with both are kept, sorted
// by offset, so the word at offset 0 comes first although it is listed second.
TEST(AzureText, SpanConfidenceIsTheMeanOfTheWordsInside) {
  auto result = read_record<azure::AnalyzeResult>(R"({"pages": [
    {"words": [{"span": {"offset": 6, "length": 3}, "confidence": 0.9},
               {"span": {"offset": 0, "length": 5}, "confidence": 0.5}]},
    {"words": [{"span": {"offset": 12, "length": 2}, "confidence": 0.7},
               {"span": {"offset": 20, "length": 2}},
               {"confidence": 0.1}]}]})");
  ASSERT_TRUE(result);
  WordConfidences words = azure_word_confidences(result->pages);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words.front().first, 0u);

  // A word counts for a span when its start offset lies in the span: {0,8} takes the words at 0
  // (0.5) and 6 (0.9), a mean of 0.7.
  EXPECT_DOUBLE_EQ(*azure_span_confidence(words, {{0, 8}}), 0.7);
  // Across pages, and a word counted twice by overlapping spans.
  EXPECT_DOUBLE_EQ(*azure_span_confidence(words, {{6, 10}, {12, 1}}), (0.9 + 0.7 + 0.7) / 3);
  // The word at 12 overlaps 13..33 but starts before it, so it does not count; with no word, there
  // is no confidence.
  EXPECT_FALSE(azure_span_confidence(words, {{13, 20}}));
  EXPECT_FALSE(azure_span_confidence(words, {}));
}

TEST(AzureOcr, PagesOfLinesAndWords) {
  // Page 2 has no lines: its text comes from its spans.
  AzureAnalysis a = analysis_of(R"({"content": "Total\n<!-- PageFooter=\"p. 2\" -->\nmore",
    "pages": [
      {"pageNumber": 1, "width": 100, "height": 50,
       "lines": [{"content": "  Total  ", "polygon": [10, 5, 50, 5, 50, 10, 10, 10],
                  "spans": [{"offset": 0, "length": 5}]},
                 {"content": " "}],
       "words": [{"content": "Total", "polygon": [10, 5, 50, 5, 50, 10, 10, 10],
                  "span": {"offset": 0, "length": 5}, "confidence": 0.8},
                 {"content": "?"}]},
      {"pageNumber": 2, "spans": [{"offset": 6, "length": 100}],
       "words": [{"content": "more", "polygon": [1, 1, 2, 2]}]}]})");
  auto r = azure_text_response(a, "read");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->provider, "azure");
  EXPECT_EQ(r->model, "azure/read");
  EXPECT_EQ(r->provider_job_id, "res-9");
  EXPECT_EQ(r->metadata.at("azure_model_id"), "prebuilt-layout");
  // The usage counts the two listed pages.
  EXPECT_EQ(r->usage.pages, 2u);
  ASSERT_EQ(r->pages.size(), 2u);

  const OcrPage& p1 = r->pages[0];
  EXPECT_EQ(p1.width, 100.0);
  // The page text is trimmed, while the line keeps its own spaces.
  EXPECT_EQ(p1.text, "Total");
  ASSERT_EQ(p1.lines.size(), 2u);
  EXPECT_EQ(p1.lines[0].text, "  Total  ");
  // Polygon x 10..50 and y 5..10 over a 100×50 page give 0.1, 0.1, 0.5, 0.2.
  expect_box(p1.lines[0].bbox, BBox{0.1, 0.1, 0.5, 0.2}, "line");
  // The line's confidence is the mean over the one word whose span starts inside it.
  EXPECT_EQ(p1.lines[0].confidence, 0.8);
  // A line with no spans and no polygon gets neither a confidence nor a box.
  EXPECT_FALSE(p1.lines[1].confidence);
  EXPECT_FALSE(p1.lines[1].bbox);
  ASSERT_EQ(p1.words.size(), 2u);
  EXPECT_EQ(p1.words[0].confidence, 0.8);
  EXPECT_FALSE(p1.words[1].confidence);

  const OcrPage& p2 = r->pages[1];
  EXPECT_FALSE(p2.width);
  // Page 2 has no lines, so its span {6,100} supplies the text: the footer comment becomes its
  // value "p. 2".
  EXPECT_EQ(p2.text, "p. 2\nmore");
  EXPECT_FALSE(p2.words.at(0).bbox);  // no page size
  // The document text joins the page texts with a blank line.
  EXPECT_EQ(r->text, "Total\n\np. 2\nmore");
}

// Content: a title, a 2 × 2 table with its own paragraphs, a footer, then a
// paragraph on page 3, which the result's pages do not list.
constexpr std::string_view kLayout = R"({"contentFormat": "markdown",
  "content": "# Report\n\n| Name | Qty |\n| a\\|b | 3 |\n<!-- PageFooter=\"Page 1\" -->\n<!-- PageBreak -->\nEnd",
  "pages": [{"pageNumber": 1, "width": 10, "height": 20, "spans": [{"offset": 0, "length": 86}]},
            {"pageNumber": 2, "width": 10, "height": 20}],
  "paragraphs": [
    {"role": "pageFooter", "content": "Page 1", "spans": [{"offset": 38, "length": 28}],
     "boundingRegions": [{"pageNumber": 1, "polygon": [0, 19, 10, 19, 10, 20, 0, 20]}]},
    {"role": "title", "content": "# Report", "spans": [{"offset": 0, "length": 8}],
     "boundingRegions": [{"pageNumber": 1, "polygon": [1, 1, 9, 1, 9, 2, 1, 2]}]},
    {"content": "Name", "spans": [{"offset": 12, "length": 4}]},
    {"role": "sectionHeading", "content": "no spans", "boundingRegions": [{"pageNumber": 1}]},
    {"role": "footnote", "content": "**End**", "spans": [{"offset": 86, "length": 3}],
     "boundingRegions": [{"pageNumber": 3, "polygon": [1, 1, 2, 2]}]}],
  "tables": [{"rowCount": 2, "columnCount": 2, "spans": [{"offset": 10, "length": 27}],
     "boundingRegions": [{"pageNumber": 1, "polygon": [0, 4, 10, 4, 10, 8, 0, 8]}],
     "cells": [{"kind": "columnHeader", "rowIndex": 0, "columnIndex": 0, "content": "Name"},
               {"kind": "columnHeader", "rowIndex": 0, "columnIndex": 1, "content": "Qty"},
               {"rowIndex": 1, "columnIndex": 0, "content": "a|b"},
               {"rowIndex": 1, "columnIndex": 1, "content": " 3\n"}]}]})";

// Blocks follow their first span offset: title at 0, table at 10, footer at 38. The paragraph at
// 12, which lies inside the table's span, is dropped, and a paragraph without spans goes last on
// the page its region names.
TEST(AzureParse, BlocksInReadingOrderAndPageTexts) {
  auto r = azure_parse_response(analysis_of(kLayout), "layout", OutputKind::markdown);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model, "azure/layout");
  EXPECT_EQ(r->metadata.at("azure_content_format"), "markdown");
  EXPECT_EQ(r->metadata.at("azure_model_id"), "prebuilt-layout");
  EXPECT_EQ(r->usage.pages, 2u);
  // Three pages, because the footnote's region names page 3; the usage still counts only the two
  // listed pages.
  ASSERT_EQ(r->pages.size(), 3u);

  const Page& p1 = r->pages[0];
  ASSERT_EQ(p1.blocks.size(), 4u);  // the paragraph inside the table is left out
  EXPECT_EQ(p1.blocks[0].type, BlockType::title);
  EXPECT_EQ(p1.blocks[0].content, "# Report");
  // Polygon 1..9 by 1..2 over a 10×20 page gives 0.1, 0.05, 0.9, 0.1.
  expect_box(p1.blocks[0].bbox, BBox{0.1, 0.05, 0.9, 0.1}, "title");
  EXPECT_FALSE(p1.blocks[0].text);
  EXPECT_EQ(p1.blocks[1].type, BlockType::table);
  // The table is rebuilt from its cells, with a separator after row 0 and "|" escaped; " 3\n" is
  // trimmed to "3".
  EXPECT_EQ(p1.blocks[1].content, "| Name | Qty |\n| --- | --- |\n| a\\|b | 3 |");
  EXPECT_EQ(p1.blocks[2].type, BlockType::footer);
  EXPECT_EQ(p1.blocks[3].type, BlockType::section_header);  // no spans: last on its page
  EXPECT_FALSE(p1.blocks[3].bbox);
  // The page's own markdown, page break removed, comments kept; its text
  // keeps the comment values.
  EXPECT_EQ(p1.markdown,
            "# Report\n\n| Name | Qty |\n| a\\|b | 3 |\n<!-- PageFooter=\"Page 1\" -->");
  EXPECT_EQ(p1.text, azure_markdown_text(p1.markdown));
  EXPECT_NE(p1.text.find("Page 1"), std::string::npos);

  // Page 2 has a size and no content; page 3 only a region.
  EXPECT_EQ(r->pages[1].page_number, 2u);
  EXPECT_EQ(r->pages[1].width, 10.0);
  // Page 2 has a size but no span or blocks, so its markdown is empty.
  EXPECT_EQ(r->pages[1].markdown, "");
  const Page& p3 = r->pages[2];
  EXPECT_EQ(p3.page_number, 3u);
  EXPECT_FALSE(p3.width);
  ASSERT_EQ(p3.blocks.size(), 1u);
  EXPECT_EQ(p3.blocks[0].type, BlockType::footnote);
  EXPECT_FALSE(p3.blocks[0].bbox);
  // Page 3 has no span of its own; its markdown is its one block's content.
  EXPECT_EQ(p3.markdown, "**End**");
  EXPECT_EQ(p3.text, "End");
}

// With text output, block contents lose their markdown (the title's "#" goes), and each page's
// markdown equals its text.
TEST(AzureParse, TextOutputIsPlainThroughout) {
  auto r = azure_parse_response(analysis_of(kLayout), "layout", OutputKind::text);
  ASSERT_TRUE(r.has_value());
  const Page& p1 = r->pages[0];
  EXPECT_EQ(p1.blocks[0].content, "Report");
  EXPECT_EQ(p1.blocks[1].content, markdown_to_text("| Name | Qty |\n| --- | --- |\n| a\\|b | 3 |"));
  EXPECT_EQ(p1.markdown, p1.text);
  EXPECT_EQ(r->pages[2].markdown, "End");
}

// Each case is one table. Header kinds mark row 0 as the header; without them a blank header row
// is added. A caption goes before the table, a later cell replaces an earlier one at the same
// place, and a newline in a cell becomes a space. Declared counts are kept when close to the cells
// (3×2 for one cell) and ignored when far larger (1000×1000). Cells far out are dropped, and a
// table left with no cells yields "" even with a caption.
TEST(AzureParse, TableMarkdown) {
  struct Case {
    std::string name, table, markdown;
  };
  const std::string cells =
      R"("cells": [{"rowIndex": 0, "columnIndex": 0, "content": "Name"},
                   {"rowIndex": 0, "columnIndex": 1, "content": "Qty"},
                   {"rowIndex": 1, "columnIndex": 0, "content": "a|b"},
                   {"rowIndex": 1, "columnIndex": 1, "content": "3"}])";
  const std::vector<Case> cases = {
      {"no header kinds", "{" + cells + "}",
       "|  |  |\n| --- | --- |\n| Name | Qty |\n| a\\|b | 3 |"},
      {"caption", R"({"caption": {"content": "  Table 1 "}, )" + cells + "}",
       "Table 1\n\n|  |  |\n| --- | --- |\n| Name | Qty |\n| a\\|b | 3 |"},
      {"stub head, spans ignored, counts widened by the cells",
       R"({"rowCount": 1, "columnCount": 1, "cells": [
           {"kind": "stubHead", "rowIndex": 0, "columnIndex": 0, "content": "K", "columnSpan": 2},
           {"rowIndex": 1, "columnIndex": 1, "content": "v"}]})",
       "| K |  |\n| --- | --- |\n|  | v |"},
      {"a later cell replaces an earlier one",
       R"({"cells": [{"content": "x"}, {"content": "y\nz"}]})", "|  |\n| --- |\n| y z |"},
      {"empty", R"({"caption": {"content": "lost"}})", ""},
      {"hostile counts, only a stray cell", R"({"rowCount": 1000000000000, "columnCount": 1000000000000,
           "cells": [{"rowIndex": 18446744073709551615, "content": "x"}]})", ""},
      {"a stray cell is dropped, the table kept",
       R"({"rowCount": 2, "columnCount": 2, "cells": [
           {"rowIndex": 1000000, "columnIndex": 0, "content": "stray"},
           {"rowIndex": 0, "columnIndex": 0, "content": "a"},
           {"rowIndex": 1, "columnIndex": 1, "content": "keep"}]})",
       "|  |  |\n| --- | --- |\n| a |  |\n|  | keep |"},
      {"counts with no cells in them are ignored",
       R"({"rowCount": 1000, "columnCount": 1000, "cells": [
           {"rowIndex": 0, "columnIndex": 0, "content": "only"}]})",
       "|  |\n| --- |\n| only |"},
      {"a lone cell far out is dropped",
       R"({"rowCount": 1, "columnCount": 1, "cells": [
           {"rowIndex": 0, "columnIndex": 0, "content": "a"},
           {"rowIndex": 999, "columnIndex": 999, "content": "far"}]})",
       "|  |\n| --- |\n| a |"},
      {"sparse counts within the cells' share are kept",
       R"({"rowCount": 3, "columnCount": 2, "cells": [
           {"rowIndex": 0, "columnIndex": 0, "content": "a"}]})",
       "|  |  |\n| --- | --- |\n| a |  |\n|  |  |\n|  |  |"},
      {"a row count of 2^64 - 1 gives a table sized to its cells",
       R"({"rowCount": 18446744073709551615, "columnCount": 1, "cells": [
           {"rowIndex": 0, "columnIndex": 0, "content": "only"}]})",
       "|  |\n| --- |\n| only |"},
  };
  for (const Case& c : cases) {
    auto r = azure_parse_response(
        analysis_of(R"({"tables": [)" + c.table + "]}"), "layout", OutputKind::markdown);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_EQ(r->pages.size(), 1u) << c.name;
    ASSERT_EQ(r->pages[0].blocks.size(), 1u) << c.name;
    // Tables without regions all land on page 1.
    EXPECT_EQ(r->pages[0].blocks[0].content, c.markdown) << c.name;
  }
}

// Each of the 200 tables declares a million positions but has no cells, so none may grow into a
// blank grid; the whole markdown stays under 10,000 characters.
TEST(AzureParse, EmptyTablesWithLargeCountsStaySmall) {
  // 200 tables of a million empty positions each, in a 10 KB reply.
  std::string tables;
  for (int i = 0; i < 200; ++i)
    tables += std::string(i ? "," : "") + R"({"rowCount": 1000, "columnCount": 1000})";
  auto r = azure_parse_response(analysis_of(R"({"tables": [)" + tables + "]}"), "layout",
                                OutputKind::markdown);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(r->markdown.size(), 10'000u);
}

// Each of the 2,000 pages claims the whole 100,000 characters.
TEST(AzureParse, PagesSpanningTheWholeContentStopAtTheBudget) {
  // 2,000 pages that each claim the whole 100 KB content.
  const std::string content(100'000, 'x');
  std::string pages;
  for (int i = 0; i < 2000; ++i)
    pages += std::string(i ? "," : "") + R"({"pageNumber": )" + std::to_string(i + 1) +
             R"(, "spans": [{"offset": 0, "length": 100000}]})";
  auto r = azure_parse_response(
      analysis_of(R"({"content": ")" + content + R"(", "pages": [)" + pages + "]}"), "layout",
      OutputKind::markdown);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->pages.size(), 2000u);
  size_t copied = 0;
  for (const Page& page : r->pages) copied += page.markdown.size();
  EXPECT_EQ(r->pages[0].markdown, content);
  // The first page gets the full content, but the total copied is capped at 32 contents plus 1
  // MiB, not 2,000 copies.
  EXPECT_LE(copied, 32 * content.size() + (1 << 20));
}

TEST(AzureParse, RealLayoutReply) {
  auto r = azure_parse_response(real_layout(), "layout", OutputKind::markdown);
  ASSERT_TRUE(r.has_value());
  // The recording's content format is text and is reported as given.
  EXPECT_EQ(r->metadata.at("azure_content_format"), "text");
  ASSERT_EQ(r->pages.size(), 1u);
  const Page& page = r->pages[0];
  EXPECT_EQ(page.width, 2552.0);
  EXPECT_EQ(page.height, 3300.0);
  // 59 paragraphs, 37 of them inside the four tables, and the four tables.
  ASSERT_EQ(page.blocks.size(), 26u);
  const Block& first = page.blocks.front();
  EXPECT_EQ(first.type, BlockType::text);
  EXPECT_EQ(first.content, "DUNCAN & SON LINES");
  // The box is the paragraph's polygon divided by the 2552×3300 page size.
  expect_box(first.bbox, BBox{342.0 / 2552, 192.0 / 3300, 1021.0 / 2552, 267.0 / 3300}, "first");
  // The confidence is the mean of the four words whose spans start inside the paragraph.
  EXPECT_DOUBLE_EQ(*first.confidence, (0.985 + 0.989 + 0.983 + 0.993) / 4);
  EXPECT_EQ(page.blocks.back().type, BlockType::other);
  EXPECT_EQ(page.blocks.back().content, "Page 2 of 2");

  std::vector<const Block*> tables;
  for (const Block& b : page.blocks)
    if (b.type == BlockType::table) tables.push_back(&b);
  ASSERT_EQ(tables.size(), 4u);
  // The first table has no header kinds, so a blank header row is added.
  EXPECT_EQ(tables[0]->content,
            "|  |  |\n| --- | --- |\n| Phone: | (623) 386-4511 |\n| Fax: | (623) 386-3247 |");
  EXPECT_TRUE(tables[1]->content.starts_with(
      "| Pickup Date | Delivery Date | Bill of Lading | Mark # | Container # | Booking # | PO # |\n"
      "| --- | --- | --- | --- | --- | --- | --- |\n"
      "| 10/17/2014 | 10/24/2014 | 003402205434 |  | TEMU6049852 |  | 9360815502 |"))
      << tables[1]->content;

  // The whole content is the page's one span.
  Json recording = test::shared_data_json("azure/layout-url-barcode-2023-10-31-preview.json");
  std::string content = recording["Entries"][2]["ResponseBody"]["analyzeResult"]["content"];
  // The page's one span covers the whole content, so the page markdown is that content trimmed.
  EXPECT_EQ(page.markdown, std::string(trim_space(content)));

  // The same recording as OCR: lines and words come straight from the page, and each line's
  // confidence is the mean of its words.
  auto ocr = azure_text_response(real_layout(), "layout");
  ASSERT_TRUE(ocr.has_value());
  const OcrPage& o = ocr->pages.at(0);
  EXPECT_EQ(o.lines.size(), 73u);
  EXPECT_EQ(o.words.size(), 240u);
  EXPECT_EQ(o.lines[0].text, "DUNCAN & SON LINES");
  EXPECT_DOUBLE_EQ(*o.lines[0].confidence, (0.985 + 0.989 + 0.983 + 0.993) / 4);
  EXPECT_EQ(o.words[0].confidence, 0.985);
  expect_box(o.words[0].bbox, BBox{343.0 / 2552, 192.0 / 3300, 587.0 / 2552, 265.0 / 3300}, "word");
  EXPECT_TRUE(o.text.starts_with("DUNCAN & SON LINES\n23860 W US Highway 85\nBuckeye, AZ 85326\n"));
}

}  // namespace
}  // namespace vantorel

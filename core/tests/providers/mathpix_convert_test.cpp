// Mathpix reply records and their conversion into pages, blocks and OCR
// lines: what reads and what fails, boxes from contours, which lines are
// kept, block kinds and the text chosen for markdown and plain text.
#include <gtest/gtest.h>

#include "providers/mathpix/mathpix.hpp"

namespace vantorel {
namespace {

using mathpix::LinesPage;
using mathpix::TextResult;

// Parses the text as JSON, then reads it as record T. A failure at either step is a non-fatal
// expectation that names the text and the reader's error. A default T is returned then, so the
// test goes on and its later checks report what differs.
template <class T>
T read(std::string_view text) {
  auto value = read_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto record = read_record<T>(*value);
  EXPECT_TRUE(record.has_value()) << text << ": " << (record ? "" : record.error());
  return record ? std::move(*record) : T{};
}

// Does the reverse of read: it expects the record read to fail and returns the reader's message,
// so callers can search it for a phrase. If the read unexpectedly succeeds, it returns an empty
// string and the expectation above has already failed.
template <class T>
std::string read_fault(std::string_view text) {
  auto value = read_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto record = read_record<T>(*value);
  EXPECT_FALSE(record.has_value()) << text;
  return record ? "" : record.error();
}

TEST(MathpixRecords, WhatReadsAndWhatFails) {
  // An empty object reads without error: text, confidence, image width and request id are absent,
  // and both the line list and the word list are empty.
  TextResult empty = read<TextResult>("{}");
  EXPECT_FALSE(empty.text || empty.confidence || empty.image_width || empty.request_id);
  EXPECT_TRUE(empty.line_data.empty() && empty.word_data.empty());

  // This reply still reads: an unknown key, a null confidence, contour points of one and of three
  // numbers, and a repeated key. A line without "type" gets an empty type string.
  TextResult some = read<TextResult>(
      R"({"line_data": [{"cnt": [[12.5], [1, 2, 3]], "included": true}], "other": [null],
          "confidence": null, "text": "a", "text": "b"})");
  ASSERT_EQ(some.line_data.size(), 1u);
  EXPECT_EQ(some.line_data[0].type, "");
  EXPECT_EQ(some.text, "b");  // a repeated key keeps its last value
  // The page number reads as an unsigned value, and the PdfStatus status string is kept exactly as
  // sent, capital letter included.
  EXPECT_EQ(read<LinesPage>(R"({"page": 2})").page, 2u);
  EXPECT_EQ(read<mathpix::PdfStatus>(R"({"status": "Completed"})").status, "Completed");

  struct Fault {
    std::string text;
    std::string needle;
  };
  // A null where a list is expected fails; it is not taken as an empty list. A non-object line, a
  // null string, a string coordinate and a numeric word text also fail. Only a phrase of each
  // message is checked.
  for (const auto& [text, needle] : std::initializer_list<Fault>{
           {R"({"line_data": null})", "invalid type: null, expected a sequence"},
           {R"({"line_data": [5]})", "expected struct LineData"},
           {R"({"line_data": [{"type": null}]})", "invalid type: null, expected a string"},
           {R"({"line_data": [{"cnt": [["12", 5]]}]})", "expected f64"},
           {R"({"word_data": [{"text": 5}]})", "expected a string"},
       })
    EXPECT_NE(read_fault<TextResult>(text).find(needle), std::string::npos) << text;
  // The page must be a whole number that fits in u32, so 2.0 and 4294967296 (2^32) fail. The page
  // is required, parent_id must be a string, and a null line fails.
  for (const auto& [text, needle] : std::initializer_list<Fault>{
           {R"({"pages": [{"page": 2.0}]})", "floating point `2.0`, expected u32"},
           {R"({"pages": [{"page": 4294967296}]})", "integer `4294967296`, expected u32"},
           {R"({"pages": [{"lines": []}]})", "missing field `page`"},
           {R"({"pages": [{"page": 1, "lines": [{"parent_id": 3}]}]})", "expected a string"},
           {R"({"pages": [{"page": 1, "lines": [null]}]})", "expected struct PdfLine"},
       })
    EXPECT_NE(read_fault<mathpix::LinesJson>(text).find(needle), std::string::npos) << text;
}

TEST(MathpixConversion, ContourBoxes) {
  using mathpix::Contour;
  // The size is (width, height), 200 by 100.
  MathpixSize size = std::pair{200.0, 100.0};
  // Boxes are normalised to the size and clamped to 0..1. In the first case x 10..110 over 200
  // gives 0.05..0.55, and y 20..60 over 100 gives 0.2..0.6. In the second, -10 clamps to 0,
  // 250/200 clamps to 1, and y 0..50 gives 0..0.5. One-coordinate points, an empty or absent
  // contour, an absent size and a zero width each give no box.
  struct Case {
    std::optional<Contour> contour;
    MathpixSize size;
    std::optional<BBox> box;
  } cases[] = {
      {Contour{{10, 20}, {110, 20}, {110, 60}, {10, 60}}, size, BBox{0.05, 0.2, 0.55, 0.6}},
      {Contour{{-10, 0}, {250, 50}}, size, BBox{0, 0, 1, 0.5}},
      {Contour{{10}, {20}}, size, std::nullopt},
      {Contour{}, size, std::nullopt},
      {std::nullopt, size, std::nullopt},
      {Contour{{10, 20}}, std::nullopt, std::nullopt},
      {Contour{{10, 20}, {30, 40}}, std::pair{0.0, 100.0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mathpix_contour_box(c.contour, c.size), c.box);

  // One size only: the page keeps it, nothing gets a box.
  TextResult reply = read<TextResult>(R"({"image_width": 0, "text": "t",
      "line_data": [{"text": "a", "cnt": [[1, 1], [2, 2]]}],
      "word_data": [{"text": "a", "cnt": [[1, 1], [2, 2]]}]})");
  // The JSON sets a zero width. The height is cleared and the width set to 200, so only one
  // dimension is known.
  reply.image_height.reset();
  reply.image_width = 200;
  // The page carries the known width and no height. Without both dimensions the block gets no box,
  // even though its contour is valid.
  Page page = mathpix_text_page(reply, OutputKind::markdown);
  EXPECT_EQ(page.width, 200.0);
  EXPECT_FALSE(page.height.has_value());
  EXPECT_FALSE(page.blocks.at(0).bbox.has_value());
  // The OCR page drops line and word boxes for the same reason.
  OcrPage ocr = mathpix_text_ocr_page(reply);
  EXPECT_FALSE(ocr.lines.at(0).bbox.has_value());
  EXPECT_FALSE(ocr.words.at(0).bbox.has_value());
}

// Type names match case-sensitively, so "Title" falls to other, as does an empty type. For
// page_info the subtype decides: margin_note gives footnote, while page_number or no subtype gives
// header. The same subtype has no effect on a text line.
TEST(MathpixConversion, LineKinds) {
  struct Case {
    std::string type;
    std::optional<std::string> subtype;
    BlockType kind;
  } cases[] = {
      {"text", {}, BlockType::text},
      {"table_of_contents_item", {}, BlockType::text},
      {"title", {}, BlockType::title},
      {"Title", {}, BlockType::other},
      {"section_header", {}, BlockType::section_header},
      {"table_cell", {}, BlockType::table},
      {"diagram", {}, BlockType::figure},
      {"page_info", {}, BlockType::header},
      {"page_info", "page_number", BlockType::header},
      {"page_info", "margin_note", BlockType::footnote},
      {"text", "margin_note", BlockType::text},
      {"footnote", {}, BlockType::footnote},
      {"figure_label", {}, BlockType::caption},
      {"math", {}, BlockType::formula},
      {"", {}, BlockType::other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mathpix_line_kind(c.type, c.subtype), c.kind) << c.type;
}

TEST(MathpixConversion, ImageLinesKeptForParseAndForOcr) {
  // Which lines the parse keeps: conversion_output, when present, decides alone. Without it,
  // included=false drops the line and no flag keeps it. Whitespace-only text is dropped. "**" is
  // kept because its raw text is not blank, even though it strips to nothing.
  TextResult reply = read<TextResult>(R"({"text": "**Whole** image", "line_data": [
      {"text": "kept: neither flag"},
      {"text": "out: conversion_output false", "conversion_output": false, "included": true},
      {"text": "out: included false", "included": false},
      {"text": "kept: conversion_output wins", "conversion_output": true, "included": false},
      {"text": "   "},
      {"text": "**", "type": "math", "confidence": 0.5}]})");

  Page page = mathpix_text_page(reply, OutputKind::markdown);
  std::vector<std::string> contents;
  for (const Block& b : page.blocks) contents.push_back(b.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"kept: neither flag", "kept: conversion_output wins",
                                                "**"}));
  // Markdown stripping leaves "**" with empty plain text. Type math maps to formula, and the
  // line's confidence carries over.
  EXPECT_EQ(page.blocks[2].text, "");
  EXPECT_EQ(page.blocks[2].type, BlockType::formula);
  EXPECT_EQ(page.blocks[2].confidence, 0.5);
  EXPECT_EQ(page.markdown, "**Whole** image");  // from the reply's text, not the lines
  // The plain text is the reply's markdown stripped: "**Whole** image" becomes "Whole image".
  EXPECT_EQ(page.text, "Whole image");

  // With text output the page markdown equals its text, and each block's content is its plain
  // text.
  Page plain = mathpix_text_page(reply, OutputKind::text);
  EXPECT_EQ(plain.markdown, plain.text);
  for (const Block& b : plain.blocks) EXPECT_EQ(b.content, b.text);

  // OCR takes every line with text left after markdown stripping.
  OcrPage ocr = mathpix_text_ocr_page(reply);
  // Four lines remain: the first four, whatever their flags. The blank line and "**" have no text
  // after stripping. The flags are ignored here, so lines[1] is a line the parse left out.
  ASSERT_EQ(ocr.lines.size(), 4u);
  EXPECT_EQ(ocr.lines[1].text, "out: conversion_output false");
  EXPECT_EQ(ocr.text,
            "kept: neither flag\nout: conversion_output false\nout: included false\n"
            "kept: conversion_output wins");

  // Without lines the OCR text is the reply's text made plain.
  OcrPage bare = mathpix_text_ocr_page(read<TextResult>(R"({"text": "# Head"})"));
  // "# Head" loses its heading mark.
  EXPECT_EQ(bare.text, "Head");
  EXPECT_TRUE(bare.lines.empty());
}

TEST(MathpixConversion, PdfPageKeepsOnlyOutermostCandidates) {
  LinesPage page = read<LinesPage>(R"({"page": 3, "page_width": 10, "page_height": 10, "lines": [
      {"id": "A", "type": "section_header", "text": "A"},
      {"id": "B", "parent_id": "A", "text": "B"},
      {"id": "C", "parent_id": "B", "text": "C"},
      {"id": "D", "parent_id": "elsewhere", "text": "D"},
      {"id": "E", "text": "   ", "text_display": " $E$ \\(display\\) "},
      {"id": "F", "text": "  ", "text_display": ""},
      {"id": "G", "text": "plain G", "text_display": "**G**"},
      {"id": "H", "parent_id": "F", "text": "H"},
      {"id": "I", "conversion_output": false, "text": "hidden"},
      {"id": "J", "parent_id": "I", "text": "J"}]})");

  Page out = mathpix_pdf_page(page, OutputKind::markdown);
  std::vector<std::string> contents, texts;
  for (const Block& b : out.blocks) {
    contents.push_back(b.content);
    texts.push_back(*b.text);
    EXPECT_EQ(b.page_number, 3u);
  }
  // F and I are no candidates, so the lines under them stay.
  EXPECT_EQ(contents, (std::vector<std::string>{"A", "D", R"($E$ \(display\))", "**G**", "H", "J"}));
  // With E's text blank, the trimmed display string also serves as its plain text.
  EXPECT_EQ(texts[2], "$E$ \\(display\\)");
  // G keeps its own text as plain text, while the markdown content comes from text_display.
  EXPECT_EQ(texts[3], "plain G");
  EXPECT_EQ(out.blocks[0].type, BlockType::section_header);
  EXPECT_EQ(out.page_number, 3u);
  // Markdown joins the block contents with blank lines; the text joins the plain texts the same
  // way, so only G differs.
  EXPECT_EQ(out.markdown, "A\n\nD\n\n$E$ \\(display\\)\n\n**G**\n\nH\n\nJ");
  EXPECT_EQ(out.text, "A\n\nD\n\n$E$ \\(display\\)\n\nplain G\n\nH\n\nJ");

  // With text output, content is taken from text, not text_display.
  Page plain = mathpix_pdf_page(page, OutputKind::text);
  EXPECT_EQ(plain.markdown, plain.text);
  EXPECT_EQ(plain.blocks[3].content, "plain G");

  // OCR lines ignore parents and conversion_output.
  OcrPage ocr = mathpix_pdf_ocr_page(page);
  // Nine of the ten lines: all but F, the only one with neither text nor display text. No words
  // come from the PDF lines.
  EXPECT_EQ(ocr.lines.size(), 9u);
  EXPECT_TRUE(ocr.words.empty());

  // A page without lines yields an empty page and empty OCR text.
  LinesPage empty = read<LinesPage>(R"({"page": 1})");
  Page none = mathpix_pdf_page(empty, OutputKind::markdown);
  EXPECT_TRUE(none.markdown.empty() && none.text.empty() && none.blocks.empty());
  EXPECT_TRUE(mathpix_pdf_ocr_page(empty).text.empty());
}

}  // namespace
}  // namespace vantorel

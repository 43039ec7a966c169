// Mathpix line records to pages, blocks and OCR lines. Pure functions: boxes
// are the contour's bounding rectangle as fractions of the image or page.
#include <set>

#include "builders.hpp"
#include "providers/mathpix/mathpix.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using mathpix::Contour;
using mathpix::LineData;
using mathpix::LinesPage;
using mathpix::PdfLine;
using mathpix::TextResult;
using mathpix::WordData;

namespace {

// Both dimensions are needed: with either one missing the size is none, and then every contour box
// built from it is none.
MathpixSize size_of(const std::optional<double>& width, const std::optional<double>& height) {
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

// An absent text and one that is blank after trimming both give the empty string, which the
// functions below test to skip a record.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_space(*text)) : std::string();
}

// Puts a newline between spans but none before the first or after the last, so spans "a" and "b"
// give "a\nb".
std::string join_lines(const std::vector<TextSpan>& spans) {
  std::string out;
  for (const TextSpan& s : spans) {
    if (!out.empty()) out += '\n';
    out += s.text;
  }
  return out;
}

}  // namespace

// Looks the type up in a fixed table, and the first match wins. A type not in the table, including
// an empty one, gives other. Only "page_info" reads the subtype: "margin_note" makes it a
// footnote, and any other subtype or none makes it a header.
BlockType mathpix_line_kind(std::string_view type, const std::optional<std::string>& subtype) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  static constexpr Entry kKinds[] = {
      {"text", BlockType::text},
      {"code", BlockType::text},
      {"quote", BlockType::text},
      {"column", BlockType::text},
      {"authors", BlockType::text},
      {"abstract", BlockType::text},
      {"pseudocode", BlockType::text},
      {"form_field", BlockType::text},
      {"multiple_choice_block", BlockType::text},
      {"multiple_choice_option", BlockType::text},
      {"table_of_contents_row", BlockType::text},
      {"table_of_contents_item", BlockType::text},
      {"title", BlockType::title},
      {"section_header", BlockType::section_header},
      {"table", BlockType::table},
      {"table_cell", BlockType::table},
      {"chart", BlockType::figure},
      {"diagram", BlockType::figure},
      {"footnote", BlockType::footnote},
      {"chart_info", BlockType::caption},
      {"diagram_info", BlockType::caption},
      {"figure_label", BlockType::caption},
      {"math", BlockType::formula},
  };
  if (type == "page_info")
    return subtype && *subtype == "margin_note" ? BlockType::footnote : BlockType::header;
  for (const Entry& e : kKinds)
    if (e.name == type) return e.type;
  return BlockType::other;
}

// Each point's first two numbers become (x, y). A point with fewer than two numbers is dropped,
// and any further numbers are ignored, so [[1,2,9],[3]] gives one point (1,2). With no contour the
// list is empty.
std::vector<std::pair<double, double>> mathpix_contour_points(
    const std::optional<Contour>& contour) {
  std::vector<std::pair<double, double>> points;
  if (!contour) return points;
  points.reserve(contour->size());
  for (const auto& point : *contour)
    if (point.size() >= 2) points.emplace_back(point[0], point[1]);
  return points;
}

std::optional<BBox> mathpix_contour_box(const std::optional<Contour>& contour,
                                        const MathpixSize& size) {
  // Without a page or image size there is no box, whatever the contour.
  if (!size) return std::nullopt;
  return bbox_around_points(mathpix_contour_points(contour), size->first, size->second);
}

// Prefers the plain "text". Only when that is absent or blank is "text_display" read, and then it
// is treated as markdown and turned into plain text.
std::string mathpix_line_text(const PdfLine& line) {
  std::string text = trimmed(line.text);
  if (!text.empty()) return text;
  return markdown_to_text(trimmed(line.text_display));
}

// This is the reverse preference of mathpix_line_text: "text_display" comes first, and "text" is
// used unchanged when the display is blank. A line with both blank gives "", and mathpix_pdf_page
// drops such a line.
std::string mathpix_line_markdown(const PdfLine& line) {
  std::string display = trimmed(line.text_display);
  return display.empty() ? trimmed(line.text) : display;
}

std::vector<Block> mathpix_line_data_to_blocks(const std::vector<LineData>& lines,
                                               OutputKind output, const MathpixSize& size) {
  std::vector<Block> blocks;
  for (const LineData& line : lines) {
    // "conversion_output" decides when given; "included" only without it.
    bool used = line.conversion_output ? *line.conversion_output : line.included.value_or(true);
    if (!used) continue;
    std::string markdown = trimmed(line.text);
    if (markdown.empty()) continue;
    Block b;
    b.type = mathpix_line_kind(line.type, line.subtype);
    // The plain text is derived before the next line may move markdown into content; in the other
    // order it would convert a moved-from string.
    b.text = markdown_to_text(markdown);
    b.content = output == OutputKind::text ? *b.text : std::move(markdown);
    b.bbox = mathpix_contour_box(line.cnt, size);
    b.confidence = line.confidence;
    b.page_number = 1;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

Page mathpix_text_page(const TextResult& reply, OutputKind output) {
  Page page;
  page.page_number = 1;
  page.width = reply.image_width;
  page.height = reply.image_height;
  // The blocks come from line_data, while the page text below comes from the reply's own "text",
  // so neither is built from the other.
  page.blocks = mathpix_line_data_to_blocks(reply.line_data, output,
                                            size_of(reply.image_width, reply.image_height));
  std::string markdown = trimmed(reply.text);
  page.text = markdown_to_text(markdown);
  page.markdown = output == OutputKind::text ? page.text : std::move(markdown);
  return page;
}

Page mathpix_pdf_page(const LinesPage& lines_page, OutputKind output) {
  std::vector<const PdfLine*> candidates;
  std::set<std::string_view> ids;
  // This first pass keeps each line that has some markdown and is not excluded, and records its
  // id. Only an explicit conversion_output of false excludes a line; an absent flag keeps it.
  // Collecting every id first lets a child be recognised even when its parent comes later in the
  // list.
  for (const PdfLine& line : lines_page.lines) {
    if (line.conversion_output == false || mathpix_line_markdown(line).empty()) continue;
    candidates.push_back(&line);
    if (line.id) ids.insert(*line.id);
  }
  const MathpixSize size = size_of(lines_page.page_width, lines_page.page_height);
  Page page;
  page.page_number = lines_page.page;
  page.width = lines_page.page_width;
  page.height = lines_page.page_height;
  std::vector<std::string> markdowns, texts;
  // In this second pass, a child whose parent was dropped in the first pass for having no markdown
  // is not skipped, and it becomes a block of its own.
  for (const PdfLine* line : candidates) {
    // A line inside another line of the page is already part of that one.
    if (line->parent_id && ids.contains(*line->parent_id)) continue;
    Block b;
    b.type = mathpix_line_kind(line->type, line->subtype);
    b.text = mathpix_line_text(*line);
    std::string markdown = mathpix_line_markdown(*line);
    b.content = output == OutputKind::text ? *b.text : markdown;
    b.bbox = mathpix_contour_box(line->cnt, size);
    b.confidence = line->confidence;
    b.page_number = lines_page.page;
    markdowns.push_back(std::move(markdown));
    // texts and markdowns gain one entry per kept block, in block order, and are joined into the
    // page text and markdown.
    texts.push_back(*b.text);
    page.blocks.push_back(std::move(b));
  }
  page.text = join_page_texts(texts);
  // For text output the page markdown is the already joined plain text; it is not joined a second
  // time.
  page.markdown = output == OutputKind::text ? page.text : join_page_texts(markdowns);
  return page;
}

// Every record with text counts here, because included and conversion_output are not read, unlike
// in mathpix_line_data_to_blocks. A line whose text is empty after markdown conversion is dropped.
std::vector<TextSpan> mathpix_line_data_to_ocr_lines(const std::vector<LineData>& lines,
                                                     const MathpixSize& size) {
  std::vector<TextSpan> spans;
  for (const LineData& line : lines) {
    std::string text = markdown_to_text(trimmed(line.text));
    if (text.empty()) continue;
    spans.push_back({std::move(text), mathpix_contour_box(line.cnt, size), line.confidence});
  }
  return spans;
}

std::vector<TextSpan> mathpix_words_to_ocr_words(const std::vector<WordData>& words,
                                                 const MathpixSize& size) {
  std::vector<TextSpan> spans;
  for (const WordData& word : words) {
    // Words are only trimmed; they are not treated as markdown.
    std::string text = trimmed(word.text);
    if (text.empty()) continue;
    spans.push_back({std::move(text), mathpix_contour_box(word.cnt, size), word.confidence});
  }
  return spans;
}

// Unlike in mathpix_pdf_page, lines with conversion_output false and lines nested under a parent
// are kept here.
std::vector<TextSpan> mathpix_lines_to_ocr_lines(const std::vector<PdfLine>& lines,
                                                 const MathpixSize& size) {
  std::vector<TextSpan> spans;
  for (const PdfLine& line : lines) {
    std::string text = mathpix_line_text(line);
    if (text.empty()) continue;
    spans.push_back({std::move(text), mathpix_contour_box(line.cnt, size), line.confidence});
  }
  return spans;
}

OcrPage mathpix_text_ocr_page(const TextResult& reply) {
  const MathpixSize size = size_of(reply.image_width, reply.image_height);
  OcrPage page;
  page.page_number = 1;
  page.width = reply.image_width;
  page.height = reply.image_height;
  page.lines = mathpix_line_data_to_ocr_lines(reply.line_data, size);
  page.words = mathpix_words_to_ocr_words(reply.word_data, size);
  // The reply's own text is used only when no line survives. If that text is also absent, the
  // result is the conversion of "".
  page.text = page.lines.empty() ? markdown_to_text(reply.text.value_or(""))
                                 : join_lines(page.lines);
  return page;
}

OcrPage mathpix_pdf_ocr_page(const LinesPage& lines_page) {
  OcrPage page;
  page.page_number = lines_page.page;
  page.width = lines_page.page_width;
  page.height = lines_page.page_height;
  page.lines = mathpix_lines_to_ocr_lines(lines_page.lines,
                                          size_of(lines_page.page_width, lines_page.page_height));
  // There is no fallback here: a page with no usable lines has empty text.
  page.text = join_lines(page.lines);
  return page;
}

}  // namespace vantorel

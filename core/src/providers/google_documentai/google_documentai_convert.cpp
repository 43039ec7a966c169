// The Document's pages as OCR pages (lines and words with boxes) and as parse
// blocks (tables, then paragraphs outside them); parse from the layout tree
// where the document has only that.
#include <algorithm>
#include <limits>

#include "builders.hpp"
#include "providers/google_documentai/google_documentai.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using google_documentai::LayoutHolder;
using google_documentai::TableRow;
using google_documentai::TableWire;
using google_documentai::TextAnchor;
using google_documentai::WireDocument;
using google_documentai::WirePage;

namespace {

using PageSize = std::optional<std::pair<double, double>>;

// Clamps a 64-bit count to the 32-bit maximum rather than letting the cast wrap, so an oversized
// count reports as the largest u32 value.
std::uint32_t saturate_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Strips whatever trailing whitespace space_before finds, repeating until it reports 0; leading
// whitespace is left untouched.
std::string_view trim_end(std::string_view s) {
  while (size_t n = space_before(s, s.size())) s.remove_suffix(n);
  return s;
}

// A page's own number, or its position from 1 when it has none.
std::uint32_t page_number_of(const WirePage& page, size_t index) {
  // The sum is formed in 64 bits before clamping, so index + 1 cannot overflow; e.g. the third
  // page (index 2) with pageNumber 0 reports 3.
  return page.page_number != 0 ? page.page_number : saturate_u32(static_cast<std::uint64_t>(index) + 1);
}

std::string model_id(std::string_view model) {
  // Response model names take the form "<provider id>/<model>".
  return std::string(kGoogleDocumentAiId) + "/" + std::string(model);
}

std::string layout_text(const DocumentText& text, const std::optional<google_documentai::Layout>& layout) {
  // A missing layout, like a missing anchor, yields an empty string, so callers test for blankness
  // rather than presence.
  return layout ? google_documentai_anchor_text(text, layout->text_anchor) : std::string();
}

// Line breaks as spaces and "|" escaped, so a cell stays inside its column.
std::string table_cell_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Each \r and \n becomes one space, so "a\r\nb" turns into "a  b"; trimming is done by the
    // caller, at the cell's ends only.
    if (c == '\n' || c == '\r') out += ' ';
    else if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

std::string pipe_row(const std::vector<std::string>& cells) {
  // Empty cells keep their separators: two empty strings give "|  |  |".
  return "| " + join(cells, " | ") + " |";
}

// "| --- | --- |" preceded by the header line (or an empty header).
void table_head(std::vector<std::string>& lines, std::optional<std::string> header, size_t columns) {
  lines.push_back(header ? std::move(*header) : pipe_row(std::vector<std::string>(columns)));
  // The separator is sized by the widest row in the table, so it can have more columns than the
  // header line itself.
  lines.push_back(pipe_row(std::vector<std::string>(columns, "---")));
}

bool inside(const BBox& box, double x, double y) {
  // Edges count as inside, so a centre lying exactly on a table border is treated as within that
  // table.
  return x >= box.x0 && x <= box.x1 && y >= box.y0 && y <= box.y1;
}

// Turns each holder's anchored text into a span with its box and confidence. Holders without a
// layout, or whose text is blank, are dropped, so positions in the result do not match positions
// in items.
std::vector<TextSpan> spans_of(const std::vector<LayoutHolder>& items, const DocumentText& text,
                               const PageSize& page_size, bool keep_leading_space) {
  std::vector<TextSpan> out;
  for (const LayoutHolder& item : items) {
    if (!item.layout) continue;
    std::string anchor = google_documentai_anchor_text(text, item.layout->text_anchor);
    if (is_blank(anchor)) continue;
    // Lines keep leading whitespace and lose only the trailing part; words are trimmed at both
    // ends.
    std::string_view kept = keep_leading_space ? trim_end(anchor) : trim_space(anchor);
    // The box may be none when the polygon has no usable vertices; the span is still kept.
    out.push_back(TextSpan{std::string(kept),
                           google_documentai_poly_bbox(item.layout->bounding_poly, page_size),
                           item.layout->confidence});
  }
  return out;
}

std::uint32_t parse_usage_pages(const WireDocument& doc, size_t pages_built) {
  if (!doc.pages.empty()) return saturate_u32(doc.pages.size());
  std::uint64_t n = pages_built;
  if (doc.document_layout)
    for (const auto& block : doc.document_layout->blocks)
      if (block.page_span)
        n = std::max<std::uint64_t>(n, std::max(block.page_span->page_start, block.page_span->page_end));
  return saturate_u32(n);
}

// Builds parse blocks page by page in wire order, with each page's tables before its paragraphs.
// It records each usable page size under the page's number, and drops paragraphs whose centre
// falls inside one of that page's table boxes.
void page_blocks(const WireDocument& doc, std::vector<Block>& blocks, PageSizes& sizes) {
  const DocumentText text(doc.text);
  for (size_t i = 0; i < doc.pages.size(); ++i) {
    const WirePage& page = doc.pages[i];
    const std::uint32_t number = page_number_of(page, i);
    const PageSize size = google_documentai::usable_page_size(page.dimension);
    // Pages without a usable size are absent from sizes, and their absolute-vertex boxes also come
    // back empty.
    if (size) sizes[number] = *size;

    std::vector<std::optional<BBox>> table_boxes;
    for (const TableWire& table : page.tables) {
      std::string markdown = google_documentai_table_markdown(text, table);
      std::optional<BBox> box =
          table.layout ? google_documentai_poly_bbox(table.layout->bounding_poly, size) : std::nullopt;
      // The box is kept even when the table's markdown is blank, so such a table still hides the
      // paragraphs inside it.
      table_boxes.push_back(box);
      if (is_blank(markdown)) continue;
      std::string plain = markdown_to_text(markdown);
      blocks.push_back(Block{BlockType::table, std::move(markdown), std::move(plain), box,
                             std::nullopt, number});
    }
    for (const LayoutHolder& paragraph : page.paragraphs) {
      if (!paragraph.layout) continue;
      std::string anchor = google_documentai_anchor_text(text, paragraph.layout->text_anchor);
      std::string trimmed(trim_space(anchor));
      if (trimmed.empty()) continue;
      std::optional<BBox> box = google_documentai_poly_bbox(paragraph.layout->bounding_poly, size);
      // Paragraphs without a box are always kept, and the centre test runs only when the page has
      // tables.
      if (box && !page.tables.empty()) {
        // A paragraph centred in a table is that table's text.
        double cx = (box->x0 + box->x1) / 2, cy = (box->y0 + box->y1) / 2;
        bool in_table = std::any_of(table_boxes.begin(), table_boxes.end(),
                                    [&](const auto& t) { return t && inside(*t, cx, cy); });
        if (in_table) continue;
      }
      // For a paragraph, content and plain text are the same trimmed string.
      blocks.push_back(Block{BlockType::text, trimmed, trimmed, box, paragraph.layout->confidence,
                             number});
    }
  }
}

}  // namespace

// ---- Text anchors -------------------------------------------------------------------

DocumentText::DocumentText(std::string_view text)
    : text_(text), budget_(text_slice_budget(text.size())) {
  // For pure ASCII, byte offsets equal character indices, so no table is built and slice reads
  // text_ directly.
  if (is_ascii_text(text)) return;
  // offsets_ holds the byte offset of each code point plus a final entry at the text's end, so
  // offsets_[k+1] - offsets_[k] is the byte length of code point k.
  offsets_.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    offsets_.push_back(i);
    char32_t cp = 0;
    size_t n = decode_utf8(text, i, cp);
    // A byte that fails to decode (n == 0) counts as its own code point, so the loop always
    // advances.
    i += n == 0 ? 1 : n;
  }
  offsets_.push_back(text.size());
}

std::string_view DocumentText::slice(std::uint64_t start, std::uint64_t end) const {
  // Indices count code points. For "é" followed by "ab" (3 points, 4 bytes), offsets_ is
  // {0,2,3,4}, so slice(1,3) returns bytes 2..4, which is "ab".
  const std::uint64_t count = offsets_.empty() ? text_.size() : offsets_.size() - 1;
  // An end past the text is clamped to the text's end; a start at or beyond end gives an empty
  // view.
  end = std::min(end, count);
  if (start >= end) return {};
  std::string_view piece = offsets_.empty()
                               ? text_.substr(start, end - start)
                               : text_.substr(offsets_[start], offsets_[end] - offsets_[start]);
  // Every slice draws on the shared budget, and when budget_.take refuses the piece's size, an
  // empty view is returned instead of the text.
  return budget_.take(piece.size()) ? piece : std::string_view();
}

std::string google_documentai_anchor_text(const DocumentText& text,
                                          const std::optional<TextAnchor>& anchor) {
  if (!anchor) return {};
  // An anchor with no segments falls back to its inline content, or to an empty string when that
  // is absent as well.
  if (anchor->text_segments.empty()) return anchor->content.value_or("");
  std::string out;
  // Segments are concatenated in wire order with nothing inserted between them.
  for (const auto& segment : anchor->text_segments)
    out += text.slice(segment.start_index.value, segment.end_index.value);
  return out;
}

std::vector<TextSpan> google_documentai_text_items(const std::vector<LayoutHolder>& items,
                                                   const DocumentText& text,
                                                   const PageSize& page_size) {
  return spans_of(items, text, page_size, true);
}

// ---- Page tables ----------------------------------------------------------------------

std::string google_documentai_table_row(const DocumentText& text,
                                        const std::vector<LayoutHolder>& cells) {
  std::vector<std::string> texts;
  texts.reserve(cells.size());
  for (const LayoutHolder& cell : cells)
    texts.emplace_back(trim_space(table_cell_text(layout_text(text, cell.layout))));
  return pipe_row(texts);
}

std::string google_documentai_table_markdown(const DocumentText& text, const TableWire& table) {
  // The column count is that of the widest row across header and body rows; shorter rows are
  // written with only the cells they have.
  size_t columns = 0;
  for (const auto* rows : {&table.header_rows, &table.body_rows})
    for (const TableRow& row : *rows) columns = std::max(columns, row.cells.size());
  // A table with no cells yields empty markdown, which page_blocks skips as blank.
  if (columns == 0) return {};
  std::vector<std::string> lines;
  std::optional<std::string> header;
  // Only the first header row becomes the markdown header; later header rows follow the separator
  // as ordinary rows.
  if (!table.header_rows.empty()) header = google_documentai_table_row(text, table.header_rows[0].cells);
  table_head(lines, std::move(header), columns);
  for (size_t i = 1; i < table.header_rows.size(); ++i)
    lines.push_back(google_documentai_table_row(text, table.header_rows[i].cells));
  for (const TableRow& row : table.body_rows)
    lines.push_back(google_documentai_table_row(text, row.cells));
  return join(lines, "\n");
}

// ---- Layout tree ------------------------------------------------------------------------

namespace {

// Maps a textBlock type to a block type and a count of '#' marks; 0 marks means the text gets no
// heading prefix.
struct HeadingType {
  std::string_view name;
  BlockType type;
  int marks;
};

// "subtitle" renders with "## "; header and footer text stays unmarked. Types not listed remain
// plain text with 0 marks.
constexpr HeadingType kTextTypes[] = {
    {"heading-1", BlockType::title, 1},          {"heading-2", BlockType::section_header, 2},
    {"heading-3", BlockType::section_header, 3}, {"heading-4", BlockType::section_header, 4},
    {"heading-5", BlockType::section_header, 5}, {"subtitle", BlockType::section_header, 2},
    {"header", BlockType::header, 0},            {"footer", BlockType::footer, 0},
};

std::string layout_table_markdown(const google_documentai::TableBlock& table) {
  size_t columns = 0;
  for (const auto* rows : {&table.header_rows, &table.body_rows})
    for (const auto& row : *rows) columns = std::max(columns, row.cells.size());
  if (columns == 0) return {};
  std::vector<std::string> lines;
  if (table.caption && !is_blank(*table.caption))
    lines.push_back(std::string(trim_space(*table.caption)) + "\n");
  std::optional<std::string> header;
  if (!table.header_rows.empty())
    header = google_documentai_layout_table_row(table.header_rows[0].cells);
  table_head(lines, std::move(header), columns);
  for (size_t i = 1; i < table.header_rows.size(); ++i)
    lines.push_back(google_documentai_layout_table_row(table.header_rows[i].cells));
  for (const auto& row : table.body_rows) lines.push_back(google_documentai_layout_table_row(row.cells));
  return join(lines, "\n");
}

std::string layout_list_markdown(const google_documentai::ListBlock& list) {
  // Only the exact type "ordered" produces numbered items; any other value, including empty, gives
  // "- " bullets.
  const bool ordered = list.type == "ordered";
  std::vector<std::string> lines;
  for (const auto& entry : list.list_entries) {
    std::vector<std::string> parts;
    for (const auto& block : entry.blocks) {
      if (!block.text_block) continue;
      // Only an entry's direct text blocks are read; their own nested blocks and any non-text
      // blocks contribute nothing.
      std::string_view t = trim_space(block.text_block->text);
      if (!t.empty()) parts.emplace_back(t);
    }
    std::string joined = join(parts, " ");
    if (joined.empty()) continue;
    // Numbers count kept lines, so empty entries leave no gaps: entries A, (empty), B become "1.
    // A" and "2. B".
    lines.push_back(ordered ? std::to_string(lines.size() + 1) + ". " + joined : "- " + joined);
  }
  return join(lines, "\n");
}

}  // namespace

// Each cell joins the trimmed text of its text blocks and its image blocks' image text with single
// spaces. Empty parts are removed first, so no doubled spaces appear.
std::string google_documentai_layout_table_row(
    const std::vector<google_documentai::LayoutTableCell>& cells) {
  std::vector<std::string> texts;
  texts.reserve(cells.size());
  for (const auto& cell : cells) {
    std::vector<std::string> parts;
    for (const auto& block : cell.blocks) {
      if (block.text_block) parts.emplace_back(trim_space(block.text_block->text));
      if (block.image_block) parts.emplace_back(trim_space(block.image_block->image_text.value_or("")));
    }
    std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    texts.push_back(table_cell_text(join(parts, " ")));
  }
  return pipe_row(texts);
}

// Walks one tree node and appends a Block for each non-empty content in a fixed order: text, then
// its nested blocks depth-first, then table, list and image. Every block from one node shares that
// node's page and box.
void google_documentai_layout_markdown(const google_documentai::LayoutBlock& block,
                                       std::vector<Block>& out) {
  // A block spanning pages is placed wholly on its first.
  const std::uint32_t page =
      block.page_span && block.page_span->page_start != 0 ? block.page_span->page_start : 1;
  // No page size is passed here, so only normalized vertices can give a box.
  const std::optional<BBox> box = google_documentai_poly_bbox(block.bounding_box);
  auto add = [&](BlockType type, std::string content, std::string text) {
    out.push_back(Block{type, std::move(content), std::move(text), box, std::nullopt, page});
  };

  if (const auto& tb = block.text_block) {
    std::string trimmed(trim_space(tb->text));
    BlockType type = BlockType::text;
    int marks = 0;
    for (const HeadingType& h : kTextTypes)
      if (h.name == tb->type) type = h.type, marks = h.marks;
    std::string content =
        marks != 0 && !trimmed.empty() ? std::string(static_cast<size_t>(marks), '#') + " " + trimmed
                                       : trimmed;
    if (!is_blank(content)) add(type, std::move(content), trimmed);
    // Nested blocks are walked even when this node's own text is blank; recursion depth follows
    // the tree's nesting.
    for (const auto& nested : tb->blocks) google_documentai_layout_markdown(nested, out);
  }
  if (block.table_block) {
    std::string markdown = layout_table_markdown(*block.table_block);
    if (!is_blank(markdown)) {
      std::string plain = markdown_to_text(markdown);
      add(BlockType::table, std::move(markdown), std::move(plain));
    }
  }
  if (block.list_block) {
    std::string markdown = layout_list_markdown(*block.list_block);
    if (!is_blank(markdown)) {
      std::string plain = markdown_to_text(markdown);
      add(BlockType::list, std::move(markdown), std::move(plain));
    }
  }
  if (block.image_block) {
    std::string t(trim_space(block.image_block->image_text.value_or("")));
    if (!t.empty()) add(BlockType::figure, t, t);
  }
}

// ---- Results -----------------------------------------------------------------------------

Result<ParseResponse> google_documentai_parse_document(ProcessedDocument processed,
                                                       std::string_view model, OutputKind output) {
  const WireDocument& doc = processed.document;
  const bool has_layout_blocks = doc.document_layout && !doc.document_layout->blocks.empty();
  // The "layout" model always reads the tree. Other models read it only when there are no pages
  // and the tree has blocks.
  const bool layout_way =
      model == "layout" || (doc.pages.empty() && has_layout_blocks);

  std::vector<Block> blocks;
  PageSizes sizes;
  if (layout_way) {
    if (doc.document_layout)
      for (const auto& block : doc.document_layout->blocks) google_documentai_layout_markdown(block, blocks);
  } else {
    // Only this path fills sizes; on the tree path the pages get no size.
    page_blocks(doc, blocks, sizes);
  }
  if (output == OutputKind::text)
    for (Block& b : blocks) b.content = b.text ? *b.text : markdown_to_text(b.content);

  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  Usage usage;
  usage.pages = parse_usage_pages(doc, pages.size());
  auto response = new_parse_response(std::string(kGoogleDocumentAiId), model_id(model),
                                     std::move(pages), usage);
  // A failed build is returned as it is, and the raw reply is not attached.
  if (!response) return response;
  response->raw = std::move(processed.raw);
  return response;
}

// Builds one OCR page per wire page, with lines and words drawn from the shared document text. The
// page text is the page layout's own anchor text when that is non-blank; otherwise it is the kept
// lines joined by newlines. A page with neither keeps empty text.
Result<TextResponse> google_documentai_ocr_document(ProcessedDocument processed,
                                                    std::string_view model) {
  const WireDocument& doc = processed.document;
  const DocumentText text(doc.text);
  std::vector<OcrPage> pages;
  pages.reserve(doc.pages.size());
  for (size_t i = 0; i < doc.pages.size(); ++i) {
    const WirePage& page = doc.pages[i];
    const PageSize size = google_documentai::usable_page_size(page.dimension);
    OcrPage out;
    out.page_number = page_number_of(page, i);
    if (size) out.width = size->first, out.height = size->second;
    out.lines = google_documentai_text_items(page.lines, text, size);
    out.words = spans_of(page.tokens, text, size, false);
    std::string own = layout_text(text, page.layout);
    if (!is_blank(own)) {
      out.text = std::string(trim_space(own));
    } else {
      std::vector<std::string> lines;
      for (const TextSpan& line : out.lines) lines.push_back(line.text);
      out.text = join(lines, "\n");
    }
    pages.push_back(std::move(out));
  }
  Usage usage;
  // Usage counts every wire page, including pages that yielded no text.
  usage.pages = saturate_u32(doc.pages.size());
  auto response = new_text_response(std::string(kGoogleDocumentAiId), model_id(model),
                                    std::move(pages), usage);
  if (!response) return response;
  response->raw = std::move(processed.raw);
  return response;
}

Task<Result<ParseResponse>> google_documentai_parse(DocumentRequest request, std::string model) {
  // The output kind is read before the request is moved into the processing call.
  const OutputKind output = request.output;
  auto processed = co_await google_documentai_process_document(std::move(request), model);
  if (!processed) co_return fail(std::move(processed.error()));
  co_return google_documentai_parse_document(std::move(*processed), model, output);
}

Task<Result<TextResponse>> google_documentai_ocr(DocumentRequest request, std::string model) {
  // The model name is checked before any request is sent.
  if (auto ok = google_documentai_model(model); !ok) co_return fail(std::move(ok.error()));
  if (model == "layout") {
    // The layout processor has no lines or tokens: its parse, read as text.
    auto parsed = co_await google_documentai_parse(std::move(request), model);
    if (!parsed) co_return fail(std::move(parsed.error()));
    // The parse's blocks are turned into a text response, so the result carries no words.
    co_return text_response_from_parse(*parsed);
  }
  auto processed = co_await google_documentai_process_document(std::move(request), model);
  if (!processed) co_return fail(std::move(processed.error()));
  co_return google_documentai_ocr_document(std::move(*processed), model);
}

}  // namespace vantorel

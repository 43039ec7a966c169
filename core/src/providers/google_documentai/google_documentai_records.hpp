// The Document AI process reply: the Document with its text, pages, tables,
// layout tree, entities and error status, read strictly from the reply's JSON
// value; and polygons turned into page-fraction boxes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "records.hpp"
#include "wire.hpp"

namespace vantorel::google_documentai {

// An offset or page index: the service writes int64 values as JSON strings,
// so both a number and a decimal string are read.
struct Index {
  // On the text side, DocumentText::slice reads this as a code-point index; page indices are
  // counted from 0.
  std::uint64_t value = 0;
  static std::expected<Index, std::string> wire_from_json(const Json& v);
  // Written back as the service writes it: a decimal string.
  static Json wire_to_json(const Index& i) { return Json(std::to_string(i.value)); }
};

// null gives 0; a non-negative integer its value; any other number 0; a
// string (trimmed) must be an unsigned decimal integer; other types fail.
std::expected<std::uint64_t, std::string> u64_from_number_or_string(const Json& v);

// The reply's error status, held in WireDocument::error; both members are optional.
struct StatusWire {
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
  static constexpr auto wire_record() {
    using W = StatusWire;
    return wire::record("StatusWire", wire::optional<&W::code>("code"),
                        wire::optional<&W::message>("message"));
  }
};

// Only usable when both sides are positive; absolute vertices are then divided by these sides to
// become page fractions.
struct Dimension {
  double width = 0;
  double height = 0;
  static constexpr auto wire_record() {
    using W = Dimension;
    return wire::record("Dimension", wire::defaulted<&W::width>("width"),
                        wire::defaulted<&W::height>("height"));
  }
};

// Either absolute page units or fractions of the page, depending on which BoundingPoly list holds
// the vertex.
struct Vertex {
  double x = 0;
  double y = 0;
  static constexpr auto wire_record() {
    using W = Vertex;
    return wire::record("Vertex", wire::defaulted<&W::x>("x"), wire::defaulted<&W::y>("y"));
  }
};

struct BoundingPoly {
  std::vector<Vertex> vertices;
  // When non-empty, google_documentai_poly_bbox uses these instead of vertices.
  std::vector<Vertex> normalized_vertices;
  static constexpr auto wire_record() {
    using W = BoundingPoly;
    return wire::record("BoundingPoly", wire::defaulted<&W::vertices>("vertices"),
                        wire::defaulted<&W::normalized_vertices>("normalizedVertices"));
  }
};

struct TextSegment {
  // Segments are half-open in code points: start 3 and end 7 select 4 characters of
  // WireDocument::text.
  Index start_index;
  Index end_index;
  static constexpr auto wire_record() {
    using W = TextSegment;
    return wire::record("TextSegment", wire::defaulted<&W::start_index>("startIndex"),
                        wire::defaulted<&W::end_index>("endIndex"));
  }
};

struct TextAnchor {
  std::vector<TextSegment> text_segments;
  // Read only when text_segments is empty.
  std::optional<std::string> content;
  static constexpr auto wire_record() {
    using W = TextAnchor;
    return wire::record("TextAnchor", wire::defaulted<&W::text_segments>("textSegments"),
                        wire::optional<&W::content>("content"));
  }
};

struct Layout {
  std::optional<TextAnchor> text_anchor;
  // Copied into OCR spans and paragraph blocks; table and tree blocks leave confidence empty.
  std::optional<double> confidence;
  std::optional<BoundingPoly> bounding_poly;
  static constexpr auto wire_record() {
    using W = Layout;
    return wire::record("Layout", wire::optional<&W::text_anchor>("textAnchor"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::optional<&W::bounding_poly>("boundingPoly"));
  }
};

// A page element (block, paragraph, line, token, table cell) read only by
// its layout.
struct LayoutHolder {
  std::optional<Layout> layout;
  static constexpr auto wire_record() {
    return wire::record("LayoutHolder", wire::optional<&LayoutHolder::layout>("layout"));
  }
};

// Cells are read in order, each by its layout's anchor text.
struct TableRow {
  std::vector<LayoutHolder> cells;
  static constexpr auto wire_record() {
    return wire::record("TableRow", wire::defaulted<&TableRow::cells>("cells"));
  }
};

struct TableWire {
  // Its polygon's box is what hides paragraphs centred inside the table.
  std::optional<Layout> layout;
  // The first header row becomes the markdown header, and the rest follow the separator.
  std::vector<TableRow> header_rows;
  std::vector<TableRow> body_rows;
  static constexpr auto wire_record() {
    using W = TableWire;
    return wire::record("TableWire", wire::optional<&W::layout>("layout"),
                        wire::defaulted<&W::header_rows>("headerRows"),
                        wire::defaulted<&W::body_rows>("bodyRows"));
  }
};

struct WirePage {
  // 0 means the page has no number, and the converter then uses the page's position counted from
  // 1.
  std::uint32_t page_number = 0;
  std::optional<Dimension> dimension;
  std::optional<Layout> layout;
  std::vector<LayoutHolder> blocks;
  std::vector<LayoutHolder> paragraphs;
  // lines feed OCR lines and tokens feed OCR words; paragraphs and tables feed parse blocks.
  std::vector<LayoutHolder> lines;
  std::vector<LayoutHolder> tokens;
  std::vector<TableWire> tables;
  static constexpr auto wire_record() {
    using W = WirePage;
    return wire::record("WirePage", wire::defaulted<&W::page_number>("pageNumber"),
                        wire::optional<&W::dimension>("dimension"),
                        wire::optional<&W::layout>("layout"),
                        wire::defaulted<&W::blocks>("blocks"),
                        wire::defaulted<&W::paragraphs>("paragraphs"),
                        wire::defaulted<&W::lines>("lines"),
                        wire::defaulted<&W::tokens>("tokens"),
                        wire::defaulted<&W::tables>("tables"));
  }
};

// ---- Entities ------------------------------------------------------------------

struct PageRef {
  // Counted from 0 on the wire; citations add 1.
  Index page;
  std::optional<BoundingPoly> bounding_poly;
  std::optional<double> confidence;
  static constexpr auto wire_record() {
    using W = PageRef;
    return wire::record("PageRef", wire::defaulted<&W::page>("page"),
                        wire::optional<&W::bounding_poly>("boundingPoly"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

struct PageAnchor {
  std::vector<PageRef> page_refs;
  static constexpr auto wire_record() {
    return wire::record("PageAnchor", wire::defaulted<&PageAnchor::page_refs>("pageRefs"));
  }
};

struct Entity {
  // An empty type is keyed as "unknown" in extracted JSON; entities sharing a type become an
  // array.
  std::string type;
  std::optional<std::string> mention_text;
  std::optional<double> confidence;
  std::optional<std::map<std::string, Json>> normalized_value;  // held unchanged
  std::optional<PageAnchor> page_anchor;
  // A non-empty list makes this entity a nested object, and its own normalized value and mention
  // text are then ignored.
  std::vector<Entity> properties;
  static constexpr auto wire_record();
};

// Defined after the class body, where Entity is complete; properties is a vector of Entity.
constexpr auto Entity::wire_record() {
  using W = Entity;
  return wire::record("Entity", wire::defaulted<&W::type>("type"),
                      wire::optional<&W::mention_text>("mentionText"),
                      wire::optional<&W::confidence>("confidence"),
                      wire::optional<&W::normalized_value>("normalizedValue"),
                      wire::optional<&W::page_anchor>("pageAnchor"),
                      wire::defaulted<&W::properties>("properties"));
}

// ---- Layout tree -----------------------------------------------------------------

struct LayoutBlock;

struct PageSpan {
  // A start of 0 places the block on page 1. Usage counting takes the larger of start and end.
  std::uint32_t page_start = 0;
  std::uint32_t page_end = 0;
  static constexpr auto wire_record() {
    using W = PageSpan;
    return wire::record("PageSpan", wire::defaulted<&W::page_start>("pageStart"),
                        wire::defaulted<&W::page_end>("pageEnd"));
  }
};

struct TextBlock {
  std::string text;
  // Matched against the heading table to pick a block type and '#' marks; unmatched types stay
  // plain text.
  std::string type;
  // Walked depth-first right after this block's own text.
  std::vector<LayoutBlock> blocks;
  static constexpr auto wire_record();
};

struct LayoutTableCell {
  // Only text blocks and image text contribute to a cell; empty parts are dropped before joining.
  std::vector<LayoutBlock> blocks;
  static constexpr auto wire_record();
};

struct LayoutTableRow {
  std::vector<LayoutTableCell> cells;
  static constexpr auto wire_record() {
    return wire::record("LayoutTableRow", wire::defaulted<&LayoutTableRow::cells>("cells"));
  }
};

struct TableBlock {
  std::vector<LayoutTableRow> header_rows;
  std::vector<LayoutTableRow> body_rows;
  // A non-blank caption is written first, separated from the table by a blank line.
  std::optional<std::string> caption;
  static constexpr auto wire_record() {
    using W = TableBlock;
    return wire::record("TableBlock", wire::defaulted<&W::header_rows>("headerRows"),
                        wire::defaulted<&W::body_rows>("bodyRows"),
                        wire::optional<&W::caption>("caption"));
  }
};

struct ListEntry {
  std::vector<LayoutBlock> blocks;
  static constexpr auto wire_record();
};

struct ListBlock {
  std::vector<ListEntry> list_entries;
  // Only "ordered" gives numbered items; any other value gives bullets.
  std::string type;
  static constexpr auto wire_record() {
    using W = ListBlock;
    return wire::record("ListBlock", wire::defaulted<&W::list_entries>("listEntries"),
                        wire::defaulted<&W::type>("type"));
  }
};

struct ImageBlock {
  // Non-empty text becomes a figure block, or part of a table cell when the image sits in one.
  std::optional<std::string> image_text;
  static constexpr auto wire_record() {
    return wire::record("ImageBlock", wire::optional<&ImageBlock::image_text>("imageText"));
  }
};

// One node of the tree; any of its four contents may be present at once.
struct LayoutBlock {
  std::optional<std::string> block_id;
  std::optional<PageSpan> page_span;
  std::optional<BoundingPoly> bounding_box;
  std::optional<TextBlock> text_block;
  std::optional<TableBlock> table_block;
  std::optional<ListBlock> list_block;
  std::optional<ImageBlock> image_block;
  static constexpr auto wire_record() {
    using W = LayoutBlock;
    return wire::record("LayoutBlock", wire::optional<&W::block_id>("blockId"),
                        wire::optional<&W::page_span>("pageSpan"),
                        wire::optional<&W::bounding_box>("boundingBox"),
                        wire::optional<&W::text_block>("textBlock"),
                        wire::optional<&W::table_block>("tableBlock"),
                        wire::optional<&W::list_block>("listBlock"),
                        wire::optional<&W::image_block>("imageBlock"));
  }
};

// Defined once LayoutBlock is complete; blocks holds LayoutBlock values.
constexpr auto TextBlock::wire_record() {
  using W = TextBlock;
  return wire::record("TextBlock", wire::defaulted<&W::text>("text"),
                      wire::defaulted<&W::type>("type"), wire::defaulted<&W::blocks>("blocks"));
}

constexpr auto LayoutTableCell::wire_record() {
  return wire::record("LayoutTableCell", wire::defaulted<&LayoutTableCell::blocks>("blocks"));
}

constexpr auto ListEntry::wire_record() {
  return wire::record("ListEntry", wire::defaulted<&ListEntry::blocks>("blocks"));
}

struct DocumentLayout {
  std::vector<LayoutBlock> blocks;
  static constexpr auto wire_record() {
    return wire::record("DocumentLayout", wire::defaulted<&DocumentLayout::blocks>("blocks"));
  }
};

// ---- Document and reply ----------------------------------------------------------

struct WireDocument {
  std::string text;
  // When empty, the converter reads the layout tree, and usage falls back to built pages or to 1
  // for extraction.
  std::vector<WirePage> pages;
  std::vector<Entity> entities;
  // The tree read by the "layout" model, and by other models when pages are empty.
  std::optional<DocumentLayout> document_layout;
  std::optional<StatusWire> error;
  static constexpr auto wire_record() {
    using W = WireDocument;
    return wire::record("WireDocument", wire::defaulted<&W::text>("text"),
                        wire::defaulted<&W::pages>("pages"),
                        wire::defaulted<&W::entities>("entities"),
                        wire::optional<&W::document_layout>("documentLayout"),
                        wire::optional<&W::error>("error"));
  }
};

struct ProcessResponse {
  // The reply's Document, read with the wire records above.
  std::optional<WireDocument> document;
  static constexpr auto wire_record() {
    return wire::record("ProcessResponse", wire::optional<&ProcessResponse::document>("document"));
  }
};

// ---- Boxes -------------------------------------------------------------------------

// A page's size when both sides are positive; else none.
std::optional<std::pair<double, double>> usable_page_size(const std::optional<Dimension>& d);

}  // namespace vantorel::google_documentai

namespace vantorel {

// The box of a polygon as page fractions clamped to 0..1: from normalized
// vertices when there are any, else from absolute vertices divided by a
// usable page size; none otherwise. NaN coordinates are passed over.
std::optional<BBox> google_documentai_poly_bbox(
    const std::optional<google_documentai::BoundingPoly>& poly,
    const std::optional<std::pair<double, double>>& page_size = std::nullopt);

}  // namespace vantorel

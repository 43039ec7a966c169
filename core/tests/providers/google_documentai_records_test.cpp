// The Document AI reply read into its records: defaults, null handling,
// wrong types, the array form, offsets written as numbers or strings, and
// polygons turned into page-fraction boxes.
#include "providers/google_documentai/google_documentai_records.hpp"

#include <gtest/gtest.h>

#include "wire.hpp"

namespace vantorel {
namespace {

using namespace google_documentai;

// The reply text read as the service's JSON, then as the reply record.
std::expected<ProcessResponse, std::string> read_reply(std::string_view text) {
  // Reads text as JSON and then as a reply record. A parse error is prefixed with "not JSON: ",
  // and a record error is returned as the reader wrote it.
  auto value = read_json_value(text);
  if (!value) return std::unexpected("not JSON: " + value.error());
  return read_record<ProcessResponse>(*value);
}

// Wraps the given text as the reply's document member. A reply read without a document becomes the
// error "no document".
std::expected<WireDocument, std::string> read_document(const std::string& document) {
  auto reply = read_reply(R"({"document":)" + document + "}");
  if (!reply) return std::unexpected(reply.error());
  if (!reply->document) return std::unexpected(std::string("no document"));
  return *reply->document;
}

// Expects the read to fail and returns its message. After an unexpected success it returns an
// empty string, and the check above has already flagged the failure.
std::string fault_of(const std::string& document) {
  auto doc = read_document(document);
  EXPECT_FALSE(doc.has_value()) << document;
  return doc ? std::string() : doc.error();
}

TEST(GoogleDocumentAiWire, EmptyObjectsTakeTheirDefaults) {
  // The unknown members uri and shardInfo are skipped, whatever they nest, without failing the
  // read.
  auto doc = read_document(R"({"pages":[{}],"uri":"gs://x","shardInfo":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->text, "");
  EXPECT_TRUE(doc->entities.empty());
  EXPECT_FALSE(doc->document_layout);
  EXPECT_FALSE(doc->error);
  ASSERT_EQ(doc->pages.size(), 1u);
  const WirePage& page = doc->pages[0];
  EXPECT_EQ(page.page_number, 0u);
  EXPECT_FALSE(page.dimension);
  EXPECT_FALSE(page.layout);
  EXPECT_TRUE(page.blocks.empty() && page.paragraphs.empty() && page.lines.empty() &&
              page.tokens.empty() && page.tables.empty());

  // A null document, or none, is no document; other values fail.
  for (std::string_view reply : {R"({"document":null})", "{}", "[]", "[null]"}) {
    auto r = read_reply(reply);
    ASSERT_TRUE(r.has_value()) << reply;
    EXPECT_FALSE(r->document) << reply;
  }
  // Faults name the record expected, as in "struct ProcessResponse".
  EXPECT_EQ(read_reply("5").error(), "invalid type: integer `5`, expected struct ProcessResponse");
  EXPECT_EQ(read_reply(R"({"document":"x"})").error(),
            "invalid type: string \"x\", expected struct WireDocument");
}

TEST(GoogleDocumentAiWire, NullAndWrongTypesFailWithTheMemberExpected) {
  struct Case {
    std::string document;
    std::string fault;
  };
  const Case cases[] = {
      {R"({"pages":null})", "invalid type: null, expected a sequence"},
      {R"({"entities":null})", "invalid type: null, expected a sequence"},
      {R"({"pages":[{"lines":null}]})", "invalid type: null, expected a sequence"},
      {R"({"pages":[{"layout":{"textAnchor":{"textSegments":null}}}]})",
       "invalid type: null, expected a sequence"},
      {R"({"pages":[{"tables":[{"headerRows":[{"cells":null}]}]}]})",
       "invalid type: null, expected a sequence"},
      {R"({"entities":[{"pageAnchor":{"pageRefs":null}}]})", "invalid type: null, expected a sequence"},
      {R"({"entities":[{"properties":null}]})", "invalid type: null, expected a sequence"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"entities":[{"type":null}]})", "invalid type: null, expected a string"},
      // Keys are met in byte order: "pages" before "text".
      {R"({"text":null,"pages":null})", "invalid type: null, expected a sequence"},
      {R"({"pages":[null]})", "invalid type: null, expected struct WirePage"},
      {R"({"pages":[{"layout":{"boundingPoly":{"vertices":[3]}}}]})",
       "invalid type: integer `3`, expected struct Vertex"},
      {R"({"pages":[{"layout":{"boundingPoly":{"vertices":[{"x":null}]}}}]})",
       "invalid type: null, expected f64"},
      {R"({"pages":[{"dimension":{"width":null}}]})", "invalid type: null, expected f64"},
      {R"({"pages":[{"layout":{"confidence":"0.9"}}]})",
       "invalid type: string \"0.9\", expected f64"},
      {R"({"entities":[{"normalizedValue":"x"}]})", "invalid type: string \"x\", expected a map"},
      {R"({"entities":[{"normalizedValue":3}]})", "invalid type: integer `3`, expected a map"},
      {R"({"documentLayout":{"blocks":null}})", "invalid type: null, expected a sequence"},
      {R"({"documentLayout":{"blocks":[{"textBlock":{"blocks":null}}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"documentLayout":{"blocks":[{"textBlock":{"text":null}}]}})",
       "invalid type: null, expected a string"},
      {R"({"documentLayout":{"blocks":[{"listBlock":{"listEntries":[{"blocks":null}]}}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"documentLayout":{"blocks":[{"tableBlock":{"bodyRows":[{"cells":[{"blocks":null}]}]}}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"entities":[{"pageAnchor":{"pageRefs":[[1,null,null,4]]}}]})",
       "invalid length 4, expected fewer elements in array"},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.document), c.fault) << c.document;
}

TEST(GoogleDocumentAiWire, IntegersOfFixedWidthAcceptIntegersOnly) {
  // pageNumber, pageStart and pageEnd are u32; code is i64.
  struct Case {
    std::string document;
    std::string starts;
  };
  const Case cases[] = {
      {R"({"pages":[{"pageNumber":"2"}]})", "invalid type: string \"2\", expected u32"},
      {R"({"pages":[{"pageNumber":2.0}]})", "invalid type: floating point `2"},
      {R"({"pages":[{"pageNumber":null}]})", "invalid type: null, expected u32"},
      {R"({"pages":[{"pageNumber":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"pages":[{"pageNumber":4294967296}]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"documentLayout":{"blocks":[{"pageSpan":{"pageStart":"2"}}]}})", "invalid type: string"},
      {R"({"documentLayout":{"blocks":[{"pageSpan":{"pageEnd":2.5}}]}})", "invalid type: floating"},
      {R"({"error":{"code":3.0}})", "invalid type: floating point `3"},
      {R"({"error":{"code":"3"}})", "invalid type: string \"3\", expected i64"},
      {R"({"error":{"code":9223372036854775808}})", "invalid value: integer `9223372036854775808`"},
  };
  for (const Case& c : cases) EXPECT_TRUE(fault_of(c.document).starts_with(c.starts))
      << c.document << " gave " << fault_of(c.document);

  // The extremes are accepted: the largest u32 for pageNumber and the smallest i64 for code.
  auto doc = read_document(R"({"pages":[{"pageNumber":4294967295}],"error":{"code":-9223372036854775808},)"
                           R"("documentLayout":{"blocks":[{"pageSpan":{"pageStart":3,"pageEnd":5}}]}})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->pages[0].page_number, 4294967295u);
  EXPECT_EQ(doc->error->code, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(doc->document_layout->blocks[0].page_span->page_start, 3u);
  EXPECT_EQ(doc->document_layout->blocks[0].page_span->page_end, 5u);
}

TEST(GoogleDocumentAiWire, OffsetsReadFromNumbersOrDecimalStrings) {
  struct Case {
    std::string json;
    std::expected<std::uint64_t, std::string> want;
  };
  auto bad = [](std::string m) { return std::unexpected(std::move(m)); };
  const Case cases[] = {
      {"42", 42},
      {R"("  42 ")", 42},
      {R"("+42")", 42},
      {R"("007")", 7},
      {"null", 0},
      {"-3", 0},
      {"2.5", 0},
      {"1e3", 0},
      {"3.0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {R"("18446744073709551615")", 18446744073709551615ull},
      {R"("18446744073709551616")", bad("number too large to fit in target type")},
      {R"("-3")", bad("invalid digit found in string")},
      {R"("4.0")", bad("invalid digit found in string")},
      {R"("4 2")", bad("invalid digit found in string")},
      {R"("0x10")", bad("invalid digit found in string")},
      {R"("+")", bad("invalid digit found in string")},
      {R"("-")", bad("invalid digit found in string")},
      {R"("")", bad("cannot parse integer from empty string")},
      {R"("   ")", bad("cannot parse integer from empty string")},
      {"true", bad("expected an integer, got true")},
      {"[1,2]", bad("expected an integer, got [1,2]")},
  };
  for (const Case& c : cases) {
    auto value = read_json_value(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(u64_from_number_or_string(*value), c.want) << c.json;
  }

  // In place: absent and null give 0, and a fault ends the whole reading.
  auto doc = read_document(
      R"({"pages":[{"layout":{"textAnchor":{"textSegments":[{"endIndex":"9"},)"
      R"({"startIndex":null,"endIndex":" +4 "},["5",9]]}}}],)"
      R"("entities":[{"pageAnchor":{"pageRefs":[[1],{}]}}]})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const auto& segments = doc->pages[0].layout->text_anchor->text_segments;
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].start_index.value, 0u);
  EXPECT_EQ(segments[0].end_index.value, 9u);
  EXPECT_EQ(segments[1].start_index.value, 0u);
  EXPECT_EQ(segments[1].end_index.value, 4u);
  EXPECT_EQ(segments[2].start_index.value, 5u);
  EXPECT_EQ(segments[2].end_index.value, 9u);
  const auto& refs = doc->entities[0].page_anchor->page_refs;
  EXPECT_EQ(refs[0].page.value, 1u);
  EXPECT_FALSE(refs[0].bounding_poly);
  EXPECT_FALSE(refs[0].confidence);
  EXPECT_EQ(refs[1].page.value, 0u);
  // A boolean offset fails the whole document with the bare offset message, without a member path.
  EXPECT_EQ(fault_of(R"({"pages":[{"layout":{"textAnchor":{"textSegments":[{"startIndex":true}]}}}]})"),
            "expected an integer, got true");
}

TEST(GoogleDocumentAiWire, OptionalMembersTakeNullAsAbsent) {
  auto doc = read_document(R"({
    "error": {"message": "half done"},
    "pages": [{"dimension": {"width": 10, "height": 20, "unit": "pixels"},
               "layout": {"confidence": null, "textAnchor": null, "boundingPoly": null},
               "lines": [{}, {"layout": {"confidence": 1}}],
               "tokens": [{"layout": {"boundingPoly": {"vertices": [{"x": 10}, {}]}}}]}],
    "entities": [{"type": "t", "mentionText": null, "confidence": null, "normalizedValue": null,
                  "pageAnchor": null},
                 {"normalizedValue": {"dateValue": {"year": 2024}, "text": "2024"}}],
    "documentLayout": {"blocks": [{"blockId": null, "pageSpan": null, "boundingBox": null,
                                   "tableBlock": {"caption": null}, "imageBlock": {"imageText": null}}]}
  })");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // An error with only a message has no code.
  EXPECT_FALSE(doc->error->code);
  EXPECT_EQ(doc->error->message, "half done");
  const WirePage& page = doc->pages[0];
  EXPECT_EQ(page.dimension->width, 10.0);
  EXPECT_EQ(page.dimension->height, 20.0);
  EXPECT_FALSE(page.layout->confidence);
  EXPECT_FALSE(page.layout->text_anchor);
  EXPECT_FALSE(page.layout->bounding_poly);
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_FALSE(page.lines[0].layout);
  EXPECT_EQ(page.lines[1].layout->confidence, 1.0);
  const auto& vertices = page.tokens[0].layout->bounding_poly->vertices;
  EXPECT_EQ(vertices[0].x, 10.0);
  // A vertex coordinate that is left out reads as 0.0. An explicit null coordinate fails, as the
  // earlier cases show.
  EXPECT_EQ(vertices[0].y, 0.0);
  EXPECT_EQ(vertices[1].x, 0.0);
  const Entity& e = doc->entities[0];
  EXPECT_FALSE(e.mention_text || e.confidence || e.normalized_value || e.page_anchor);
  // An entity without a type reads its type as an empty string.
  EXPECT_EQ(doc->entities[1].type, "");
  EXPECT_EQ(Json(*doc->entities[1].normalized_value),
            Json::parse(R"({"dateValue":{"year":2024},"text":"2024"})"));
  const LayoutBlock& block = doc->document_layout->blocks[0];
  EXPECT_FALSE(block.block_id || block.page_span || block.bounding_box);
  EXPECT_FALSE(block.table_block->caption);
  EXPECT_FALSE(block.image_block->image_text);
}

TEST(GoogleDocumentAiWire, PolygonBoxes) {
  auto poly = [](std::string json) {
    auto value = read_json_value(json);
    EXPECT_TRUE(value.has_value()) << json;
    auto p = read_record<BoundingPoly>(*value);
    EXPECT_TRUE(p.has_value()) << json;
    return p ? std::optional<BoundingPoly>(*p) : std::nullopt;
  };
  const auto normalized = poly(R"({"normalizedVertices":[{"x":0.1,"y":0.2},{"x":0.5,"y":0.2},)"
                               R"({"x":0.5,"y":1.3},{"x":0.1,"y":1.3}],"vertices":[{"x":900,"y":900}]})");
  EXPECT_EQ(google_documentai_poly_bbox(normalized), (BBox{0.1, 0.2, 0.5, 1.0}));
  // A missing y reads as 0, and x is clamped at both ends: -0.05 gives 0 and 1.1 gives 1.
  EXPECT_EQ(google_documentai_poly_bbox(poly(R"({"normalizedVertices":[{"x":-0.05},{"x":1.1,"y":0.5}]})")),
            (BBox{0.0, 0.0, 1.0, 0.5}));

  const auto pixels = poly(R"({"vertices":[{"x":100,"y":50},{"x":300,"y":150}]})");
  // Pixel points are divided by the page size: 100/1000 = 0.1, 50/500 = 0.1, 300/1000 = 0.3 and
  // 150/500 = 0.3.
  EXPECT_EQ(google_documentai_poly_bbox(pixels, std::pair{1000.0, 500.0}), (BBox{0.1, 0.1, 0.3, 0.3}));
  // Without a page size pixel points give no box. An empty polygon or no polygon gives none even
  // with a size.
  EXPECT_FALSE(google_documentai_poly_bbox(pixels));
  EXPECT_FALSE(google_documentai_poly_bbox(poly("{}"), std::pair{1000.0, 500.0}));
  EXPECT_FALSE(google_documentai_poly_bbox(std::nullopt, std::pair{1000.0, 500.0}));

  // Only a page size with both sides positive places pixel points.
  EXPECT_FALSE(usable_page_size(Dimension{0, 500}));
  EXPECT_FALSE(usable_page_size(Dimension{1000, -1}));
  EXPECT_FALSE(usable_page_size(std::nullopt));
  // A usable size comes back as a pair of doubles, width first, in the form the box function
  // takes.
  EXPECT_EQ(usable_page_size(Dimension{1000, 500}), (std::pair{1000.0, 500.0}));
}

}  // namespace
}  // namespace vantorel

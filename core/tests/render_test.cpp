/*
 * Checks how parse and extract responses are rendered into the unified record shape and three
 * vendor shapes, and how output format names are read. Fixed sample responses are rendered through
 * render_parse and render_extract, and the results are compared with golden JSON files by exact
 * JSON text; on a mismatch, first_difference names the first differing path. Other tests build
 * small responses by hand to pin single mapping rules: block type names, confidence labels and
 * aggregates, page size fallbacks, ids, field paths, and the nesting depth limit. Each test builds
 * its own responses, so the only outside input is the fixture directory named by
 * VANTOREL_TEST_DATA.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "compat/render.hpp"
#include "compat/vendors.hpp"
#include "json.hpp"
#include "records.hpp"

namespace vantorel {
namespace {

// Non-finite values exercise the renderers' number handling; the tests below expect NaN and
// infinities to come out as JSON null in most places.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Golden files live under VANTOREL_TEST_DATA/render/. EXPECT_TRUE rather than ASSERT lets a
// missing file record a failure and still fall through to parsing whatever text was read.
Json load_golden(const std::string& name) {
  std::ifstream in(std::string(VANTOREL_TEST_DATA) + "/render/" + name);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::stringstream text;
  // Streaming rdbuf() copies the whole file in one step.
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Where two values first differ; integers and floats count as different
// kinds, which Json's own == does not do.
std::string first_difference(const Json& a, const Json& b, const std::string& path) {
  // Types are compared before content, so 1000 and 1000.0 stop here as an integer/float mismatch.
  // The path grows one "/key" or "/index" per level, e.g. "/pages/0/width".
  if (a.type() != b.type()) return path + ": " + a.dump() + " vs " + b.dump();
  if (a.is_object()) {
    // The first argument is the actual value, so a key found only there is reported as unexpected.
    for (const auto& [k, v] : a.items()) {
      if (!b.contains(k)) return path + "/" + k + ": unexpected key";
      if (auto d = first_difference(v, b.at(k), path + "/" + k); !d.empty()) return d;
    }
    // A second pass over b catches keys the expected value has and the actual one lacks.
    for (const auto& [k, v] : b.items())
      if (!a.contains(k)) return path + "/" + k + ": missing key";
    return "";
  }
  if (a.is_array()) {
    // A length mismatch is reported before any element, so extra trailing elements are not walked.
    if (a.size() != b.size())
      return path + ": " + std::to_string(a.size()) + " elements vs " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
      if (auto d = first_difference(a[i], b[i], path + "/" + std::to_string(i)); !d.empty())
        return d;
    return "";
  }
  // Scalars of one type are compared by their JSON text, matching how expect_same_json decides
  // equality.
  return to_json_text(a) == to_json_text(b) ? "" : path + ": " + a.dump() + " vs " + b.dump();
}

// Compares as JSON text: same keys, same values, integers stay integers and
// floats floats (1000 and 1000.0 differ).
void expect_same_json(const Json& actual, const Json& expected) {
  // The text comparison decides pass or fail; first_difference only explains it. The root path is
  // "", so a top-level mismatch reads ": x vs y".
  EXPECT_EQ(to_json_text(actual), to_json_text(expected))
      << "first difference (actual vs expected) at " << first_difference(actual, expected, "");
}

// Sets every Block field. The page argument becomes the block's own page_number, which tests set
// apart from the containing page's number to see which one each shape uses.
Block block(BlockType type, std::string content, std::optional<std::string> text,
            std::optional<BBox> bbox, std::optional<double> confidence, std::uint32_t page) {
  Block b;
  b.type = type;
  b.content = std::move(content);
  b.text = std::move(text);
  b.bbox = bbox;
  b.confidence = confidence;
  b.page_number = page;
  return b;
}

// Four pages: a sized page with a title, text and a box-less table; an
// empty page with only a width; a page with a NaN confidence, an inverted
// box and a block with nothing optional; a page with no size at all whose
// block claims another page number.
ParseResponse sample_parse() {
  ParseResponse r;
  r.id = "0b7f3c2e-5a41-4d8e-9c3a-2f6e8d1b4a70";
  r.provider = "reducto";
  r.model = "reducto/standard";
  r.provider_job_id = "job-42";

  Page p1;
  p1.page_number = 1;
  p1.width = 612;
  p1.height = 792;
  // Page markdown and text agree with the blocks, so the golden files show both the page-level
  // strings and the per-block content.
  p1.markdown = "# Title\n\nHello world\n\n| a | b |\n|---|---|\n| 1 | 2 |";
  p1.text = "Title\nHello world\na b\n1 2";
  p1.blocks = {
      block(BlockType::title, "# Title", "Title", BBox{0.1, 0.2, 0.5, 0.4}, 0.9, 1),
      block(BlockType::text, "Hello world", "Hello world", BBox{0.25, 0.5, 0.75, 0.625}, 0.8, 1),
      block(BlockType::table, "| a | b |\n|---|---|\n| 1 | 2 |", std::nullopt, std::nullopt, 0.7,
            1),
  };

  // Page 2 has a width but no height and no blocks, which takes the path for an unusable page
  // size.
  Page p2;
  p2.page_number = 2;
  p2.width = 612;

  Page p3;
  p3.page_number = 3;
  p3.width = 400;
  p3.height = 800;
  p3.markdown = "## Details\n\n- item one\n\nFigure 1: chart\n\nPage 3";
  p3.text = "Details\nitem one\nFigure 1: chart\nPage 3";
  // The list block's box has its left edge (0.5) right of its right edge (0.25); the caption
  // carries no box and no confidence.
  p3.blocks = {
      block(BlockType::section_header, "## Details", "Details", BBox{0.25, 0.125, 0.75, 0.25},
            kNaN, 3),
      block(BlockType::list, "- item one", std::nullopt, BBox{0.5, 0.5, 0.25, 0.75}, 0.79, 3),
      block(BlockType::caption, "Figure 1: chart", "Figure 1: chart", std::nullopt, std::nullopt,
            3),
      block(BlockType::footer, "Page 3", "Page 3", BBox{0, 0.9375, 1, 1}, 1.0, 3),
  };

  Page p4;
  p4.page_number = 4;
  p4.markdown = "HEAD";
  p4.text = "HEAD";
  // The block says page 9 while its page is 4, and the page has neither width nor height.
  p4.blocks = {block(BlockType::header, "HEAD", "HEAD", BBox{0.125, 0.25, 0.5, 0.375}, 0.6, 9)};

  r.pages = {p1, p2, p3, p4};
  // Response-level markdown and text are set on their own and cover only the first page's title
  // and text.
  r.markdown = "# Title\n\nHello world";
  r.text = "Title\nHello world";
  r.usage.pages = 4;
  r.usage.credits = 2.5;
  r.usage.provider_cost_usd = 0.04;
  r.cost_usd = 0.04;
  r.latency_ms = 1234;
  r.created_at = "2026-03-05T14:07:09.042Z";
  // A boolean true here is what the llamaparse shape reports as job_is_cache_hit.
  r.metadata["llamaparse_cache_hit"] = true;
  r.metadata["source"] = Json::parse(R"({"tags": ["a", "b"], "batch": 7})");
  // raw and metadata are set so the unified golden file shows them copied; the vendor parse shapes
  // do not copy them.
  r.raw = Json::parse(R"({"result": {"pages": 4}, "ok": true})");
  return r;
}

Citation citation(std::uint32_t page, std::optional<BBox> bbox, std::optional<std::string> text) {
  return Citation{page, bbox, std::move(text)};
}

// Nested data with an array, escaped member names and a null; fields that
// cite nested values, an array element, a path that matches nothing, a
// NaN confidence, and two paths that differ only in their leading slash.
ExtractResponse sample_extract() {
  ExtractResponse r;
  r.id = "5d2e9a10-7c3b-4f61-8a24-e0b9c6d71f35";
  r.provider = "extend";
  r.model = "extend/extract";
  r.provider_job_id = "ext-99";
  // Member names "a/b" and "m~n" are reached by the JSON Pointer escapes "~1" and "~0" in the
  // field paths "/a~1b" and "/m~0n" below.
  r.data = Json::parse(R"({
    "invoice": {"number": "INV-7", "total": 42.0, "currency": "EUR"},
    "line_items": [{"amount": 10, "description": "Widget"},
                   {"amount": 32.5, "description": "Gadget"}],
    "a/b": "slash", "m~n": "tilde", "notes": null})");
  r.fields["/a~1b"] = ExtractField{std::nullopt, {citation(3, std::nullopt, std::nullopt)}};
  r.fields["/invoice"] = ExtractField{0.9, {}};
  r.fields["/invoice/total"] = ExtractField{0.93, {citation(1, BBox{1, 2, 4, 6}, "42.00")}};
  // The index "01" has a leading zero, unlike the "1" in "/line_items/1/amount".
  r.fields["/line_items/01"] = ExtractField{0.5, {}};
  r.fields["/line_items/1/amount"] =
      ExtractField{0.79,
                   {citation(2, std::nullopt, "32.50"),
                    citation(2, BBox{0.5, 0.25, 0.75, 0.5}, std::nullopt)}};
  r.fields["/m~0n"] = ExtractField{kNaN, {citation(1, BBox{0, 0, 0.5, 0.5}, "tilde")}};
  r.fields["/missing"] = ExtractField{0.99, {citation(1, std::nullopt, "?")}};
  r.fields["/notes"] = ExtractField{0.2, {}};
  // "notes" and "/notes" differ only by the leading slash, so shapes that strip it have two fields
  // meeting on one name.
  r.fields["notes"] = ExtractField{0.3, {citation(1, std::nullopt, "n/a")}};
  r.usage.pages = 3;
  r.usage.credits = 1.5;
  r.cost_usd = 0.12;
  r.latency_ms = 2500;
  r.created_at = "2026-03-05T14:08:00.000Z";
  r.metadata["run"] = Json::parse(R"({"by": "test", "depth": [1, [2, [3]]]})");
  // A null raw value checks that the unified shape writes an explicit null.
  r.raw = Json(nullptr);
  return r;
}

// Uses EXPECT rather than ASSERT so a failed render records its error message and hands back a
// null Json; later checks on that null then fail too, instead of the test stopping here.
Json parse_in(const ParseResponse& r, OutputFormat f) {
  auto out = render_parse(r, f);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? *out : Json();
}

Json extract_in(const ExtractResponse& r, OutputFormat f) {
  auto out = render_extract(r, f);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? *out : Json();
}

// --- format names ---------------------------------------------------------

TEST(OutputFormatNames, ListedInFormatOrder) {
  // The list order is the order of kAllOutputFormats, and each canonical name must read back as
  // its own format.
  std::vector<std::string_view> want = {"vantorel", "reducto", "extend", "llamaparse"};
  EXPECT_EQ(output_formats(), want);
  for (OutputFormat f : kAllOutputFormats) EXPECT_EQ(parse_output_format(output_format_name(f)), f);
}

// Names are matched after trimming blanks, including Unicode blanks, lower-casing, and treating a
// hyphen like an underscore; several aliases map to one format.
TEST(OutputFormatNames, AcceptsAliasesCaseBlanksAndHyphens) {
  struct Case {
    const char* text;
    OutputFormat want;
  } cases[] = {
      {"vantorel", OutputFormat::vantorel},
      {"UNIFIED", OutputFormat::vantorel},
      {"Native", OutputFormat::vantorel},
      {"reducto", OutputFormat::reducto},
      {"extend ", OutputFormat::extend},
      {"\t\u00a0Extend\u3000\n", OutputFormat::extend},  // Unicode blanks trimmed
      {" LLAMA-Parse ", OutputFormat::llamaparse},
      {"llama_parse", OutputFormat::llamaparse},
      {"llama", OutputFormat::llamaparse},
      {"LlamaIndex", OutputFormat::llamaparse},
      {"Llama-Index", OutputFormat::llamaparse},
  };
  for (const auto& c : cases) {
    auto got = parse_output_format(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The error shows the name after normalising, not as given: "  Foo-Bar  " becomes "foo_bar". An
// inner space is kept, so "llama parse" matches none of the aliases.
TEST(OutputFormatNames, UnknownNameShowsNormalisedText) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"  Foo-Bar  ", "foo_bar"},
      {"llama parse", "llama parse"},
      {"R\u00c9DUCTO", "r\u00c9ducto"},  // only ASCII letters are lower-cased
      {"reducto.", "reducto."},
  };
  for (const auto& c : cases) {
    auto got = parse_output_format(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    Error want = input_error(std::string("unknown output_format '") + c.shown +
                             "' (vantorel | reducto | extend | llamaparse)");
    EXPECT_EQ(got.error(), want) << c.text;
    // The JSON form of an input error has null provider, status_code and job_id and retryable
    // false.
    EXPECT_EQ(error_json(got.error()),
              R"({"kind":"input","message":")" + want.message +
                  R"(","provider":null,"status_code":null,"job_id":null,"retryable":false})");
  }
}

// --- golden shapes --------------------------------------------------------

TEST(GoldenShapes, ParseInEveryFormat) {
  ParseResponse r = sample_parse();
  for (OutputFormat f : kAllOutputFormats) {
    SCOPED_TRACE(output_format_name(f));
    // Golden files are named parse_<format name>.json, one per format.
    expect_same_json(parse_in(r, f),
                     load_golden("parse_" + std::string(output_format_name(f)) + ".json"));
  }
}

TEST(GoldenShapes, ExtractInEveryFormat) {
  ExtractResponse r = sample_extract();
  for (OutputFormat f : kAllOutputFormats) {
    SCOPED_TRACE(output_format_name(f));
    // Extract golden files follow the same pattern, extract_<format name>.json.
    expect_same_json(extract_in(r, f),
                     load_golden("extract_" + std::string(output_format_name(f)) + ".json"));
  }
}

// The unified shape is the result as the result writer writes it, so a
// rendered result can be handed back and renders the same again.
TEST(UnifiedShapes, EqualTheWrittenRecord) {
  ParseResponse p = sample_parse();
  // The unified render must match record_json exactly, integer/float kinds included.
  expect_same_json(parse_in(p, OutputFormat::vantorel), Json::parse(record_json(p)));
  ExtractResponse e = sample_extract();
  expect_same_json(extract_in(e, OutputFormat::vantorel), Json::parse(record_json(e)));
}

TEST(UnifiedShapes, AbsentValuesLeaveKeysOut) {
  // Only identity fields and a zero page count are set; optional values such as provider_job_id,
  // cost, metadata and raw are left unset, and the expected JSON has no key for any of them.
  ParseResponse r;
  r.id = "id-1";
  r.provider = "p";
  r.model = "p/m";
  r.created_at = "t";
  r.usage.pages = 0;
  Json out = parse_in(r, OutputFormat::vantorel);
  expect_same_json(out, Json::parse(R"({"created_at": "t", "id": "id-1", "latency_ms": 0,
      "markdown": "", "model": "p/m", "pages": [], "provider": "p", "text": "",
      "usage": {"pages": 0}})"));

  Page page;
  page.page_number = 3;
  page.width = 612;
  // The figure block lacks text, box and confidence, and none of those keys appear. The text
  // block's NaN confidence keeps its key with a null value. The page width 612 is written as the
  // float 612.0, and the missing height leaves no key.
  page.blocks = {block(BlockType::figure, "img", std::nullopt, std::nullopt, std::nullopt, 3),
                 block(BlockType::text, "x", std::nullopt, std::nullopt, kNaN, 3)};
  r.pages = {page};
  out = parse_in(r, OutputFormat::vantorel);
  expect_same_json(out["pages"][0], Json::parse(R"({"blocks": [
      {"content": "img", "page_number": 3, "type": "figure"},
      {"confidence": null, "content": "x", "page_number": 3, "type": "text"}],
      "markdown": "", "page_number": 3, "text": "", "width": 612.0})"));

  ExtractResponse e;
  e.id = "id-2";
  e.data = nullptr;
  // An infinite credit count renders as null in the unified usage, and pages 0 is still written.
  e.usage.credits = kInf;
  Json eout = extract_in(e, OutputFormat::vantorel);
  expect_same_json(eout, Json::parse(R"({"created_at": "", "data": null, "id": "id-2",
      "latency_ms": 0, "model": "", "provider": "", "usage": {"credits": null, "pages": 0}})"));
}

// --- vendor parse shapes ----------------------------------------------------

ParseResponse bare_parse() {
  // Only the id is set, so each vendor test starts from empty pages, usage and metadata.
  ParseResponse r;
  r.id = "resp-1";
  return r;
}

TEST(VendorParse, NoPages) {
  ParseResponse r = bare_parse();
  Json reducto = parse_in(r, OutputFormat::reducto);
  EXPECT_EQ(reducto["result"]["chunks"], Json::array());
  EXPECT_EQ(reducto["job_id"], "resp-1");  // no provider job id: the response id
  // A zero latency still comes out as the float 0.0.
  expect_same_json(reducto["duration"], Json(0.0));
  expect_same_json(reducto["usage"]["credits"], Json(nullptr));

  Json extend = parse_in(r, OutputFormat::extend);
  EXPECT_EQ(extend["output"]["chunks"], Json::array());
  EXPECT_EQ(extend["output"]["metadata"], Json::parse(R"({"pages": []})"));
  // With no pages, no page lacks a size, so the synthetic-size flag is absent and metadata is
  // null.
  EXPECT_TRUE(extend["metadata"].is_null());
  EXPECT_EQ(extend["id"], "resp-1");

  Json llama = parse_in(r, OutputFormat::llamaparse);
  // With no pages every llamaparse count is zero, credits are float zeros and the cache hit is
  // false.
  expect_same_json(llama, Json::parse(R"({"job_metadata": {"credits_used": 0.0,
      "job_auto_mode_triggered_pages": 0, "job_credits_usage": 0.0,
      "job_is_cache_hit": false, "job_pages": 0}, "pages": []})"));
}

// The name tables are indexed by the numeric BlockType value, so the loop's cast from 0 to 11
// relies on the enum order given in the comment above.
TEST(VendorParse, BlockTypeNames) {
  // text, title, section_header, list, table, figure, header, footer,
  // footnote, caption, formula, other
  const char* reducto[] = {"Text",   "Title",  "Section Header", "List Item",
                           "Table",  "Figure", "Header",         "Footer",
                           "Text",   "Text",   "Text",           "Text"};
  const char* extend[] = {"text",   "heading", "section_heading", "text", "table", "figure",
                          "header", "footer",  "text",            "text", "formula", "text"};
  const char* llama[] = {"text", "heading", "heading", "text", "table", "text",
                         "text", "text",    "text",    "text", "text",  "text"};
  ParseResponse r = bare_parse();
  Page page;
  // Every block gets the same content and no optional fields, so only the type varies between
  // entries.
  for (int t = 0; t < 12; ++t)
    page.blocks.push_back(block(static_cast<BlockType>(t), "c", std::nullopt, std::nullopt,
                                std::nullopt, 1));
  r.pages = {page};
  Json rb = parse_in(r, OutputFormat::reducto)["result"]["chunks"][0]["blocks"];
  Json eb = parse_in(r, OutputFormat::extend)["output"]["chunks"][0]["blocks"];
  Json lb = parse_in(r, OutputFormat::llamaparse)["pages"][0]["items"];
  for (int t = 0; t < 12; ++t) {
    SCOPED_TRACE(block_type_name(static_cast<BlockType>(t)));
    EXPECT_EQ(rb[t]["type"], reducto[t]);
    EXPECT_EQ(eb[t]["type"], extend[t]);
    EXPECT_EQ(lb[t]["type"], llama[t]);
    // Only title (value 1) and section_header (value 2) get a llamaparse heading level, 1 and 2;
    // every other type has a null lvl.
    Json lvl = t == 1 ? Json(std::uint64_t{1}) : t == 2 ? Json(std::uint64_t{2}) : Json(nullptr);
    EXPECT_EQ(lb[t]["lvl"], lvl);
  }
}

// The reducto label behaves like a ">= 0.8" test: 0.8 is high and 0.79 low. NaN fails the test and
// is low, infinity passes and is high, and both non-finite values give a null parse_confidence.
TEST(VendorParse, ReductoConfidenceLabels) {
  ParseResponse r = bare_parse();
  Page page;
  for (double c : {0.8, 0.79, kNaN, kInf})
    page.blocks.push_back(block(BlockType::text, "c", std::nullopt, std::nullopt, c, 1));
  r.pages = {page};
  Json blocks = parse_in(r, OutputFormat::reducto)["result"]["chunks"][0]["blocks"];
  EXPECT_EQ(blocks[0]["confidence"], "high");
  expect_same_json(blocks[0]["granular_confidence"]["parse_confidence"], Json(0.8));
  EXPECT_EQ(blocks[1]["confidence"], "low");
  EXPECT_EQ(blocks[2]["confidence"], "low");
  EXPECT_TRUE(blocks[2]["granular_confidence"]["parse_confidence"].is_null());
  EXPECT_EQ(blocks[3]["confidence"], "high");
  EXPECT_TRUE(blocks[3]["granular_confidence"]["parse_confidence"].is_null());
}

// If either dimension is missing, zero, negative or NaN, both width and height fall back to 1000,
// so even {612, none} renders a width of 1000. Box coordinates are scaled by the page size: x =
// 0.5 * 612 = 306 for a usable width, 500 for the fallback.
TEST(VendorParse, UnusablePageSizesFallBackTo1000) {
  struct Case {
    std::optional<double> width, height;
    bool synthetic;
  } cases[] = {
      {612, 792, false},     {612, std::nullopt, true}, {std::nullopt, 792, true},
      {0, 792, true},        {612, -1, true},           {kNaN, 792, true},
      {612, kInf, false},  // infinite is greater than 0: kept, products become null
  };
  for (const auto& c : cases) {
    ParseResponse r = bare_parse();
    Page page;
    page.width = c.width;
    page.height = c.height;
    page.blocks = {block(BlockType::text, "c", std::nullopt, BBox{0.5, 0.5, 0.5, 0.5}, 0.5, 1)};
    r.pages = {page};
    Json extend = parse_in(r, OutputFormat::extend);
    Json llama = parse_in(r, OutputFormat::llamaparse);
    // The expected width is 1000 for every synthetic case, whatever width the case itself gave.
    double w = c.synthetic ? 1000.0 : *c.width;
    SCOPED_TRACE(to_json_text(Json{{"w", json_float(c.width)}, {"h", json_float(c.height)}}));
    if (c.synthetic)
      EXPECT_EQ(extend["metadata"], Json::parse(R"({"vantorel_synthetic_page_dims": true})"));
    else
      EXPECT_TRUE(extend["metadata"].is_null());
    expect_same_json(extend["output"]["metadata"]["pages"][0]["originalPageWidth"], Json(w));
    expect_same_json(extend["output"]["chunks"][0]["blocks"][0]["boundingBox"]["left"],
                     Json(0.5 * w));
    expect_same_json(llama["pages"][0]["width"], Json(w));
    expect_same_json(llama["pages"][0]["items"][0]["bBox"]["x"], Json(0.5 * w));
    // Only the {612, infinity} case gets here: its height is kept, so the top coordinate 0.5 *
    // infinity and the page height both render as null.
    if (!c.synthetic && std::isinf(*c.height)) {
      EXPECT_TRUE(extend["output"]["chunks"][0]["blocks"][0]["boundingBox"]["top"].is_null());
      EXPECT_TRUE(llama["pages"][0]["height"].is_null());
    }
  }
}

// One unsized page among sized ones is enough to set the response-level flag; it is absent again
// once every page has a size.
TEST(VendorParse, ExtendFlagsSyntheticSizeWhenAnyPageLacksOne) {
  ParseResponse r = bare_parse();
  Page sized;
  sized.width = 612;
  sized.height = 792;
  Page unsized;
  r.pages = {sized, unsized, sized};
  EXPECT_EQ(parse_in(r, OutputFormat::extend)["metadata"],
            Json::parse(R"({"vantorel_synthetic_page_dims": true})"));
  r.pages = {sized, sized};
  EXPECT_TRUE(parse_in(r, OutputFormat::extend)["metadata"].is_null());
}

// Blocks with no confidence are skipped entirely, so {none, 0.5, none} gives min and mean 0.5. A
// NaN is skipped by the minimum but makes the mean null: {0.9, NaN, 0.7} gives min 0.7 and mean
// null. {0.9, 0.7} gives min 0.7 and mean (0.9 + 0.7) / 2 = 0.8. No usable values give null for
// both.
TEST(VendorParse, PageConfidenceAggregates) {
  struct Case {
    std::vector<std::optional<double>> confidences;
    Json min, avg;  // extend chunk; llamaparse page confidence is the same mean
  } cases[] = {
      {{0.9, 0.7}, Json(0.7), Json(0.8)},
      {{0.9, kNaN, 0.7}, Json(0.7), Json(nullptr)},
      {{kNaN, kNaN}, Json(nullptr), Json(nullptr)},
      {{kNaN, 0.25}, Json(0.25), Json(nullptr)},
      {{std::nullopt, 0.5, std::nullopt}, Json(0.5), Json(0.5)},
      {{std::nullopt}, Json(nullptr), Json(nullptr)},
      {{}, Json(nullptr), Json(nullptr)},
  };
  for (const auto& c : cases) {
    ParseResponse r = bare_parse();
    Page page;
    for (const auto& conf : c.confidences)
      page.blocks.push_back(block(BlockType::text, "c", std::nullopt, std::nullopt, conf, 1));
    r.pages = {page};
    Json chunk = parse_in(r, OutputFormat::extend)["output"]["chunks"][0]["metadata"];
    Json llama = parse_in(r, OutputFormat::llamaparse)["pages"][0];
    SCOPED_TRACE(c.confidences.size());
    expect_same_json(chunk["minOcrConfidence"], c.min);
    expect_same_json(chunk["avgOcrConfidence"], c.avg);
    expect_same_json(llama["confidence"], c.avg);
  }
}

// Chunk and block ids use the page's number and the block's 1-based position on that page; the
// block's own page_number only appears in its metadata.
TEST(VendorParse, ExtendIdsCountBlocksPerPage) {
  ParseResponse r = bare_parse();
  Page a;
  a.page_number = 2;
  a.blocks = {block(BlockType::text, "x", std::nullopt, std::nullopt, std::nullopt, 2),
              block(BlockType::text, "y", std::nullopt, std::nullopt, std::nullopt, 2),
              block(BlockType::text, "z", std::nullopt, std::nullopt, std::nullopt, 7)};
  Page b;
  b.page_number = 5;
  b.blocks = {block(BlockType::text, "w", std::nullopt, std::nullopt, std::nullopt, 5)};
  r.pages = {a, b};
  Json chunks = parse_in(r, OutputFormat::extend)["output"]["chunks"];
  EXPECT_EQ(chunks[0]["id"], "chunk_2");
  EXPECT_EQ(chunks[0]["blocks"][2]["id"], "block_2_3");  // the page's number, not the block's
  EXPECT_EQ(chunks[0]["blocks"][2]["metadata"]["page"]["number"], 7);
  EXPECT_EQ(chunks[1]["blocks"][0]["id"], "block_5_1");
  // Rendering a single page through render_extend_chunks must give the same chunk as rendering it
  // inside a whole response.
  expect_same_json(render_extend_chunks(b), chunks[1]);
}

TEST(VendorParse, LlamaParseCacheHitAndCredits) {
  struct Case {
    std::optional<Json> hit;
    bool want;
  } cases[] = {{Json(true), true}, {Json(false), false}, {Json("true"), false},
               {Json(1), false},   {std::nullopt, false}};
  for (const auto& c : cases) {
    ParseResponse r = bare_parse();
    if (c.hit) r.metadata["llamaparse_cache_hit"] = *c.hit;
    EXPECT_EQ(parse_in(r, OutputFormat::llamaparse)["job_metadata"]["job_is_cache_hit"], c.want);
  }
  ParseResponse r = bare_parse();
  // NaN credits make both llamaparse credit fields null.
  r.usage.credits = kNaN;
  Json meta = parse_in(r, OutputFormat::llamaparse)["job_metadata"];
  EXPECT_TRUE(meta["credits_used"].is_null());
  EXPECT_TRUE(meta["job_credits_usage"].is_null());
}

// --- vendor extract shapes --------------------------------------------------

ExtractResponse bare_extract(const char* data) {
  // Only the id and the data parsed from the given text are set.
  ExtractResponse r;
  r.id = "ext-1";
  r.data = Json::parse(data);
  return r;
}

// With no fields, the result is the data unwrapped and num_fields counts its top-level members:
// one for {"a": 1}.
TEST(VendorExtract, ReductoWithoutFields) {
  ExtractResponse r = bare_extract(R"({"a": 1})");
  r.usage.pages = 3;
  expect_same_json(extract_in(r, OutputFormat::reducto), Json::parse(R"({"job_id": "ext-1",
      "response_type": "v3_extract", "result": {"a": 1}, "studio_link": null,
      "usage": {"credits": null, "num_fields": 1, "num_pages": 3}})"));
}

// Only nodes that have a field are wrapped as {citations, value}. The root ("") and "/1" are
// wrapped, element 0 is not because "/0" has no field, but its member x is wrapped through "/0/x".
TEST(VendorExtract, ReductoEmptyPathWrapsWholeResult) {
  ExtractResponse r = bare_extract(R"([{"x": 1.0}, 2])");
  r.fields[""] = ExtractField{0.8, {}};
  r.fields["/0/x"] = ExtractField{std::nullopt, {}};
  r.fields["/1"] = ExtractField{0.1, {}};
  Json out = extract_in(r, OutputFormat::reducto);
  expect_same_json(out["result"], Json::parse(R"({"citations": [], "value": [
      {"x": {"citations": [], "value": 1.0}}, {"citations": [], "value": 2}]})"));
  EXPECT_TRUE(out["usage"]["num_fields"].is_null());  // data is no object
}

// Every citation takes its confidence from its field: a high/low label, extract_confidence as a
// number or null for NaN, and parse_confidence always null. The box {10, 20, 30, 50} becomes left
// 10, top 20, width 30 - 10 = 20 and height 50 - 20 = 30, on the citation's page.
TEST(VendorExtract, ReductoCitationConfidenceComesFromTheField) {
  struct Case {
    std::optional<double> confidence;
    Json label, extract;
  } cases[] = {
      {0.8, Json("high"), Json(0.8)},
      {0.79, Json("low"), Json(0.79)},
      {kNaN, Json("low"), Json(nullptr)},
      {std::nullopt, Json(nullptr), Json(nullptr)},
  };
  for (const auto& c : cases) {
    ExtractResponse r = bare_extract(R"({"a": 1})");
    r.fields["/a"] = ExtractField{c.confidence,
                                  {citation(2, BBox{10, 20, 30, 50}, "x"),
                                   citation(4, std::nullopt, std::nullopt)}};
    Json cites = extract_in(r, OutputFormat::reducto)["result"]["a"]["citations"];
    ASSERT_EQ(cites.size(), 2u);
    for (const Json& cite : cites) {
      expect_same_json(cite["confidence"], c.label);
      expect_same_json(cite["granular_confidence"],
                       Json{{"extract_confidence", c.extract}, {"parse_confidence", nullptr}});
    }
    expect_same_json(cites[0]["bbox"], Json::parse(R"({"height": 30.0, "left": 10.0,
        "original_page": 2, "page": 2, "top": 20.0, "width": 20.0})"));
    EXPECT_EQ(cites[0]["content"], "x");
    EXPECT_TRUE(cites[1]["bbox"].is_null());
    EXPECT_EQ(cites[1]["content"], "");
  }
}

// A non-negative integer under reducto_num_fields is used as given, 0 included. A negative,
// fractional, string or null value falls back to the count of top-level data members, two here.
// The result is always an unsigned integer.
TEST(VendorExtract, ReductoNumFieldsFromMetadata) {
  struct Case {
    Json value;
    Json want;
  } cases[] = {
      {Json(7), Json(7)},         {Json(std::uint64_t{0}), Json(0)}, {Json(-1), Json(2)},
      {Json(7.5), Json(2)},       {Json("7"), Json(2)},              {Json(nullptr), Json(2)},
  };
  for (const auto& c : cases) {
    ExtractResponse r = bare_extract(R"({"a": 1, "b": [1, 2, 3]})");
    r.metadata["reducto_num_fields"] = c.value;
    Json got = extract_in(r, OutputFormat::reducto)["usage"]["num_fields"];
    EXPECT_TRUE(got.is_number_unsigned()) << c.value.dump();
    EXPECT_EQ(got, c.want) << c.value.dump();
  }
}

TEST(VendorExtract, JobIdAndCredits) {
  // An explicitly empty provider job id is passed through as "" in every shape rather than being
  // replaced by the response id "ext-1"; null data renders as a null result or value.
  ExtractResponse r = bare_extract("null");
  r.provider_job_id = "";
  r.usage.credits = kInf;
  Json reducto = extract_in(r, OutputFormat::reducto);
  Json extend = extract_in(r, OutputFormat::extend);
  Json llama = extract_in(r, OutputFormat::llamaparse);
  EXPECT_EQ(reducto["job_id"], "");
  EXPECT_EQ(extend["id"], "");
  EXPECT_EQ(llama["extraction_metadata"]["job_id"], "");
  EXPECT_TRUE(reducto["usage"]["credits"].is_null());
  EXPECT_TRUE(reducto["result"].is_null());
  expect_same_json(extend, Json::parse(R"({"id": "", "object": "extract_run",
      "output": {"metadata": {}, "value": null}, "status": "PROCESSED",
      "usage": {"breakdown": [], "credits": null, "totalCredits": null}})"));
  expect_same_json(llama, Json::parse(R"({"data": null,
      "extraction_metadata": {"field_metadata": {}, "job_id": ""}})"));
}

TEST(VendorExtract, MemberNamesFromPaths) {
  ExtractResponse r = bare_extract(R"({"a": {"b": 1}})");
  // Extend member names drop the leading slashes ("//c" gives "c", "///" gives ""), and llamaparse
  // names also turn inner slashes into dots. "~1" is kept as written in both. When several paths
  // meet on one name, the entry that comes later in the fields' key order wins.
  for (const char* path : {"/a/b", "a.b", "a/b", "//c", "", "///", "/x~1y"})
    r.fields[path] = ExtractField{std::nullopt, {}};
  r.fields["a.b"].confidence = 0.5;  // sorts after "/a/b": its entry wins
  r.fields["a/b"].confidence = 0.25;
  Json extend = extract_in(r, OutputFormat::extend)["output"]["metadata"];
  Json llama = extract_in(r, OutputFormat::llamaparse)["extraction_metadata"]["field_metadata"];

  std::vector<std::string> extend_names, llama_names;
  for (const auto& [k, v] : extend.items()) extend_names.push_back(k);
  for (const auto& [k, v] : llama.items()) llama_names.push_back(k);
  EXPECT_EQ(extend_names, (std::vector<std::string>{"", "a.b", "a/b", "c", "x~1y"}));
  EXPECT_EQ(llama_names, (std::vector<std::string>{"", "a.b", "c", "x~1y"}));
  // extend: "/a/b" and "a/b" meet on "a/b"; "a/b" sorts later and wins.
  expect_same_json(extend["a/b"]["confidence"], Json(0.25));
  // llamaparse: "/a/b", "a.b" and "a/b" all give "a.b"; "a/b" sorts last.
  expect_same_json(llama["a.b"]["confidence"], Json(0.25));
  // Without "a/b", "a.b" is the last of the remaining paths that give "a.b", so its 0.5 wins.
  r.fields.erase("a/b");
  llama = extract_in(r, OutputFormat::llamaparse)["extraction_metadata"]["field_metadata"];
  expect_same_json(llama["a.b"]["confidence"], Json(0.5));
  // Data is copied as it is: cited values are not wrapped in these shapes.
  EXPECT_EQ(extract_in(r, OutputFormat::extend)["output"]["value"], r.data);
}

// --- nesting limits ---------------------------------------------------------

// `depth` arrays inside each other, built and measured without recursion.
Json nested(int depth) {
  // A depth of 1 is a single empty array. Each pass appends one array inside the current one and
  // moves into it, so no recursion is needed however deep the result is.
  Json root = Json::array();
  Json* cur = &root;
  for (int i = 1; i < depth; ++i) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  return root;
}

TEST(NestingLimits, DataAtTheLimitRenders) {
  ExtractResponse r = bare_extract("null");
  r.data = nested(kMaxJsonDepth);
  // A cited node at every level makes the reducto walk wrap each one.
  std::string path;
  for (int i = 0; i < kMaxJsonDepth; ++i) {
    r.fields[path] = ExtractField{0.9, {}};
    path += "/0";
  }
  for (OutputFormat f : kAllOutputFormats) {
    auto out = render_extract(r, f);
    ASSERT_TRUE(out.has_value()) << output_format_name(f);
  }
  Json out = *render_extract(r, OutputFormat::reducto);
  // Each of the kMaxJsonDepth arrays is wrapped in an object that holds it under value, so the
  // reducto result is twice as deep as the data.
  EXPECT_EQ(json_depth(out["result"]), 2 * kMaxJsonDepth);
}

TEST(NestingLimits, DeeperValuesAreRefusedNotCopied) {
  // The message hard-codes 128 while the depths come from kMaxJsonDepth, so the two must agree.
  Error too_deep_data = input_error("cannot render: data is nested deeper than 128 levels");
  // One level over the limit and a very deep value must both be refused with the same error in
  // every format.
  for (int depth : {kMaxJsonDepth + 1, 200000}) {
    ExtractResponse r = bare_extract("null");
    r.data = nested(depth);
    for (OutputFormat f : kAllOutputFormats) {
      auto out = render_extract(r, f);
      ASSERT_FALSE(out.has_value()) << output_format_name(f);
      EXPECT_EQ(out.error(), too_deep_data);
    }
  }

  ParseResponse p = bare_parse();
  // In the unified shape, deep metadata is refused and the error names metadata.
  p.metadata["deep"] = nested(200000);
  auto out = render_parse(p, OutputFormat::vantorel);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "cannot render: metadata is nested deeper than 128 levels");
  // The vendor parse shapes never copy metadata or raw.
  p.raw = nested(200000);
  for (OutputFormat f : {OutputFormat::reducto, OutputFormat::extend, OutputFormat::llamaparse})
    EXPECT_TRUE(render_parse(p, f).has_value()) << output_format_name(f);
  p.metadata.clear();
  // With metadata cleared, the deep raw value is what gets refused.
  out = render_parse(p, OutputFormat::vantorel);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "cannot render: raw is nested deeper than 128 levels");

  ExtractResponse e = bare_extract("{}");
  // Extract metadata one level over the limit fails only the unified shape; the reducto shape
  // still renders.
  e.metadata["deep"] = nested(kMaxJsonDepth + 1);
  EXPECT_EQ(render_extract(e, OutputFormat::vantorel).error().message,
            "cannot render: metadata is nested deeper than 128 levels");
  EXPECT_TRUE(render_extract(e, OutputFormat::reducto).has_value());
}

}  // namespace
}  // namespace vantorel

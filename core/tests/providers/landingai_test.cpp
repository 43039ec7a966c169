// LandingAI against a fake ADE service on 127.0.0.1: the parse and extract
// forms on the wire, keys and authorization schemes, chunk conversion with
// grounding boxes and page splits, citations, and the reply records.
#include "providers/landingai/landingai.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using landingai::ExtractWire;
using landingai::ParseWire;
using test::FakeHttpServer;
using test::FakeResponse;
using test::TimeScale;

// ADE endpoints the fake serves: parse takes the document, and extract takes the parse markdown.
constexpr std::string_view kParse = "/v1/ade/parse";
constexpr std::string_view kExtract = "/v1/ade/extract";

// Three pages: a heading and a table on page 1 (the table's box from the
// grounding map), a paragraph on page 2 with a page split, a chunk without
// grounding (page 1), a figure on page 3.
constexpr std::string_view kParseReply = R"({
  "markdown": "<a id='c1'></a>\n\n## Totals\n\nfull document", "job_id": "top-level, ignored",
  "chunks": [
    {"id": "c1", "type": "text", "markdown": "<a id='c1'></a>\n\n## Totals",
     "grounding": {"page": 0, "box": {"l": 0.1, "t": 0.2, "r": 0.3, "b": 0.4}}},
    {"chunk_id": "c2", "chunk_type": "table", "markdown": "| a |\n|---|\n| 1 |",
     "grounding": [{"page": 0}]},
    {"id": "c3", "type": "text", "markdown": "Paid **in full**",
     "grounding": [{"page": 1, "box": {"left": -0.01, "top": 0, "right": 1.2, "bottom": 0.5}}]},
    {"type": "marginalia", "markdown": "loose"},
    {"id": "c5", "type": "logo", "markdown": "<::logo::>", "grounding": {"page": 2}}
  ],
  "splits": [
    {"class": "page", "identifier": "page_1", "pages": [1], "markdown": "<a id='c3'></a>Page **two**"},
    {"class": "page", "pages": [7], "markdown": "no such page"},
    {"class": "section", "pages": [0], "markdown": "not a page split"}
  ],
  "grounding": {
    "c2": {"page": 0, "type": "table", "confidence": 0.8,
           "box": {"left": 0.5, "top": 0.5, "right": 0.9, "bottom": 0.9}},
    "c3": {"page": 1, "box": {"left": 0, "top": 0, "right": 1, "bottom": 1}}
  },
  "metadata": {"page_count": 3, "job_id": "job-9", "version": "dpt-2-20250919",
               "credit_usage": 3, "failed_pages": [0, 4], "duration_ms": 1200}
})";

// Fixture that clears both key variables and the base URL, so the key comes from fake_request and
// the URLs from the fake.
class LandingaiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::unset_env({"LANDINGAI_API_KEY", "VISION_AGENT_API_KEY", "LANDINGAI_BASE_URL"});
  }

  // Uses the bare provider name: the result reports model landingai/dpt-2 and the form sends
  // dpt-2-latest. max_retries 0 means each route response is used by a single attempt.
  DocumentRequest request() const {
    DocumentRequest r = test::fake_request(fake, "landingai");
    r.max_retries = 0;
    return r;
  }

  FakeHttpServer fake;
};

std::vector<std::pair<std::string, std::string>> names_and_values(const test::RecordedRequest& sent) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : test::form_fields(sent))
    out.emplace_back(f.name, f.file_name ? "<file " + *f.file_name + ">" : f.value);
  return out;
}

// On the options side, a null split still sends "page", and auth_scheme and extract_model are read
// but not sent. The other keys follow in name order, numbers and booleans as text and objects as
// compact JSON, with the document file last. In the reply, c1 uses the l/t/r/b box shorthand, c2
// uses the chunk_id/chunk_type aliases, and the marginalia chunk has no grounding.
TEST_F(LandingaiTest, ParseSendsTheFormAndConvertsChunksSplitsAndMetadata) {
  test::LogCapture logs;
  fake.route("POST", std::string(kParse), FakeResponse::json(200, std::string(kParseReply)));
  DocumentRequest r = request();
  r.include_raw = true;
  r.provider_options = Json::parse(
      R"({"split": null, "auth_scheme": "Bearer", "extract_model": "x", "b": true, "a": 2.5,
          "c": {"k": [1]}})");
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto sent = fake.requests_to(kParse);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(names_and_values(sent[0]), (Pairs{{"model", "dpt-2-latest"},
                                              {"split", "page"},
                                              {"a", "2.5"},
                                              {"b", "true"},
                                              {"c", R"({"k":[1]})"},
                                              {"document", "<file doc.pdf>"}}));

  EXPECT_EQ(result->model, "landingai/dpt-2");
  ASSERT_EQ(result->pages.size(), 3u);
  // Page 1 holds c1, c2 and the ungrounded chunk, which falls on page 1. The anchor tag is
  // stripped from c1's content.
  const auto& one = result->pages[0].blocks;
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0].type, BlockType::section_header);
  EXPECT_EQ(one[0].content, "## Totals");
  EXPECT_EQ(one[0].bbox, (BBox{0.1, 0.2, 0.3, 0.4}));
  EXPECT_FALSE(one[0].confidence.has_value());
  // Own grounding without a box: the map entry's box and confidence.
  EXPECT_EQ(one[1].type, BlockType::table);
  EXPECT_EQ(one[1].bbox, (BBox{0.5, 0.5, 0.9, 0.9}));
  EXPECT_EQ(one[1].confidence, 0.8);
  // An unknown chunk type gives BlockType::other, and with no grounding there is no box.
  EXPECT_EQ(one[2].type, BlockType::other);
  EXPECT_EQ(one[2].bbox, std::nullopt);
  // The split for page index 7 and the section split are ignored. Grounding pages and split pages
  // are 0-based, while page numbers start at 1.
  const Page& two = result->pages[1];
  EXPECT_EQ(two.blocks[0].bbox, (BBox{0, 0, 1, 0.5}));  // own box wins, clamped
  EXPECT_EQ(two.markdown, "Page **two**");                // from the page split
  // The page text drops the bold markers of the split markdown.
  EXPECT_EQ(two.text, "Page two");
  // The logo chunk becomes a figure on the third page.
  EXPECT_EQ(result->pages[2].blocks[0].type, BlockType::figure);
  // A page's markdown joins its blocks' contents with blank lines.
  EXPECT_EQ(result->pages[0].markdown, "## Totals\n\n| a |\n|---|\n| 1 |\n\nloose");

  // pages comes from metadata.page_count, credits from credit_usage, and the job id from metadata
  // rather than the top-level job_id. failed_pages [0,4] are reported 1-based as [1,5].
  EXPECT_EQ(result->usage.pages, 3u);
  EXPECT_EQ(result->usage.credits, 3.0);
  EXPECT_EQ(result->provider_job_id, "job-9");
  EXPECT_EQ(result->metadata.at("landingai_version"), "dpt-2-20250919");
  EXPECT_EQ(result->metadata.at("landingai_failed_pages"), Json::parse("[1,5]"));
  auto done = logs.lines_with("landingai: parse done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(test::log_field(done[0], "job_id"), "job-9");

  // The raw value is the reply's records written back.
  const Json& raw = *result->raw;
  // Records keep only known fields, so the top-level job_id is gone. Aliases are written under id
  // and type, missing boxes, ids and groundings are written as null, and credit_usage is written
  // as a float. The grounding map's c3 gets no confidence key.
  EXPECT_FALSE(raw.contains("job_id"));
  EXPECT_EQ(raw["chunks"][1], Json::parse(R"({"grounding":[{"box":null,"page":0}],"id":"c2",
                                              "markdown":"| a |\n|---|\n| 1 |","type":"table"})"));
  EXPECT_EQ(raw["chunks"][3]["id"], nullptr);
  EXPECT_EQ(raw["chunks"][3]["grounding"], nullptr);
  EXPECT_EQ(raw["grounding"]["c2"]["type"], "table");
  EXPECT_FALSE(raw["grounding"]["c3"].contains("confidence"));
  EXPECT_EQ(raw["metadata"], Json::parse(R"({"page_count":3,"job_id":"job-9","version":"dpt-2-20250919",
                                              "credit_usage":3.0,"failed_pages":[0,4],"duration_ms":1200})"));

  // OCR is this parse converted.
  auto ocr = run_sync(run_ocr(request()));
  ASSERT_TRUE(ocr.has_value()) << error_display(ocr.error());
  EXPECT_EQ(ocr->pages.size(), 3u);
}

// landingai_config builds the parse form: default model dpt-2-latest and split page. A model
// option is placed after split, split "none" is kept, and auth_scheme and extract_model never
// become fields.
TEST_F(LandingaiTest, ParseFormFieldsAndAuthorizationSchemes) {
  using Pairs = FormFields;
  struct FieldCase {
    const char* options;
    Pairs fields;
  };
  const FieldCase field_cases[] = {
      {"null", {{"model", "dpt-2-latest"}, {"split", "page"}}},
      {R"({"model": "dpt-2-mini"})", {{"split", "page"}, {"model", "dpt-2-mini"}}},
      {R"({"split": "none", "auth_scheme": "basic", "extract_model": "e"})",
       {{"model", "dpt-2-latest"}, {"split", "none"}}},
  };
  for (const FieldCase& c : field_cases) {
    DocumentRequest r = request();
    r.provider_options = Json::parse(c.options);
    auto fields = landingai_config(r, "dpt-2");
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(*fields, c.fields) << c.options;
  }

  struct AuthCase {
    const char* options;
    const char* header;
  };
  // basic is matched without regard to case and gives "Basic", and Bearer stays as it is. "Token"
  // is sent as "token", and an empty or non-string scheme gives Bearer.
  const AuthCase auth_cases[] = {
      {"null", "Bearer k"},
      {R"({"auth_scheme": "BASIC"})", "Basic k"},
      {R"({"auth_scheme": "Bearer"})", "Bearer k"},
      {R"({"auth_scheme": "Token"})", "token k"},
      {R"({"auth_scheme": ""})", "Bearer k"},
      {R"({"auth_scheme": 3})", "Bearer k"},
  };
  for (const AuthCase& c : auth_cases) {
    HttpRequest r;
    landingai_auth_header(r, "k", Json::parse(c.options));
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "Authorization");
    EXPECT_EQ(r.headers[0].value, c.header) << c.options;
  }
}

// The key comes from api_key, then LANDINGAI_API_KEY, then VISION_AGENT_API_KEY. Blank values are
// skipped, and the key that is chosen is kept untrimmed. With no key the failure is authentication
// and not retryable.
TEST_F(LandingaiTest, KeysAreTriedInOrderAndCheckedFirst) {
  DocumentRequest r = request();
  r.api_key = "  ";
  EXPECT_EQ(test::failure_of(landingai_api_key(r)),
            test::provider_error("landingai", ErrorKind::authentication,
                                 "no API key for landingai: set LANDINGAI_API_KEY (or "
                                 "VISION_AGENT_API_KEY) or pass api_key",
                                 false));
  {
    test::EnvVar blank("LANDINGAI_API_KEY", " ");
    test::EnvVar other("VISION_AGENT_API_KEY", "vision-key");
    EXPECT_EQ(landingai_api_key(r), "vision-key");
    test::EnvVar main("LANDINGAI_API_KEY", "main-key");
    EXPECT_EQ(landingai_api_key(r), "main-key");
  }
  r.api_key = " spaced ";
  EXPECT_EQ(landingai_api_key(r), " spaced ");

  // No key and a bad model fail on the key; a bad model or a bad selection
  // never reads the document nor sends anything.
  DocumentRequest bad = request();
  bad.input = PathInput{"/nonexistent/landingai-test.pdf"};
  bad.api_key.reset();
  // The key is checked before the model and before the input is read, and its path does not exist.
  EXPECT_EQ(test::failure_of(run_sync(landingai_parse(bad, "dpt-1"))).kind,
            ErrorKind::authentication);
  bad.api_key = "k";
  // With a key, the unknown model also fails without reading the file.
  EXPECT_EQ(test::failure_of(run_sync(landingai_parse(bad, "dpt-1"))),
            make_error(ErrorKind::unsupported_model, "landingai: unknown model 'dpt-1'"));
  DocumentRequest pages = request();
  pages.pages = "0";
  EXPECT_EQ(test::failure_of(run_sync(run_parse(pages))).kind, ErrorKind::input);
  // None of the key, model or page failures sent anything.
  EXPECT_EQ(fake.request_count(), 0u);
}

// TimeScale 0 removes retry waits. The route answers 503, then a reply with empty metadata, then
// 400. With max_retries 2 the 503 is retried, and the URL goes as a document_url field with no
// file part.
TEST_F(LandingaiTest, UrlInputsRetriesAndErrors) {
  TimeScale fast(0.0);
  fake.route("POST", std::string(kParse),
             {FakeResponse::text(503, "busy"), FakeResponse::json(200, R"({"metadata":{}})"),
              FakeResponse::json(400, R"({"detail":"bad file"})")});
  DocumentRequest r = request();
  r.max_retries = 2;
  r.input = UrlInput{"https://files.example/doc.pdf?sig=1"};
  test::LogCapture logs;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  auto sent = fake.requests_to(kParse);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(test::form_values(test::form_fields(sent[1]), "document_url"),
            std::vector<std::string>{"https://files.example/doc.pdf?sig=1"});
  EXPECT_TRUE(test::form_values(test::form_fields(sent[1]), "document").empty());
  // A reply with no page count, job or chunks gives no pages, zero usage and no "parse done" log
  // line.
  EXPECT_TRUE(logs.lines_with("landingai: parse done").empty());
  EXPECT_TRUE(result->pages.empty());
  EXPECT_EQ(result->usage.pages, 0u);

  // The 400 is not retried even though retries remain, and its detail text becomes the message.
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
            test::provider_error("landingai", ErrorKind::bad_request, "bad file", false, 400));
  EXPECT_EQ(fake.requests_to(kParse).size(), 3u);
}

// Extraction first parses, then sends the parse's top-level markdown with its anchors kept. The
// schema goes with the instructions as its description, and the extract_model option is sent even
// when it is empty.
TEST_F(LandingaiTest, ExtractSendsTheParseMarkdownAndResolvesCitations) {
  fake.route("POST", std::string(kParse), FakeResponse::json(200, std::string(kParseReply)));
  fake.route("POST", std::string(kExtract), FakeResponse::json(200, R"({
    "extraction": {"invoice": {"total": 5}},
    "extraction_metadata": {"invoice": {"total": {"references": ["c3", 7, "nope", "c2"],
                                                  "confidence": 0.9}},
                            "a/b~c": {"chunk_references": ["c2"]},
                            "items": [{"references": ["nope"]}, {"references": [], "confidence": 1},
                                      {"confidence": 0.5}]},
    "metadata": {"credit_usage": 2, "job_id": "ex-1", "version": "extract-2",
                 "schema_violation_error": "total is not a string"}})"));
  Json schema = Json::parse(R"({"type":"object","properties":{"total":{"type":"number"}}})");
  ExtractRequest r = test::fake_extract_request(fake, "landingai", schema);
  r.request.max_retries = 0;
  r.request.include_raw = true;
  r.request.pages = "2";  // extraction reads the whole document
  r.instructions = "Read the totals";
  // An empty extract_model is sent as the empty string, not replaced by the default.
  r.request.provider_options = Json::parse(R"({"extract_model": ""})");
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto sent = fake.requests_to(kExtract);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  auto fields = test::form_fields(sent[0]);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "markdown");
  EXPECT_EQ(fields[0].value, "<a id='c1'></a>\n\n## Totals\n\nfull document");
  EXPECT_EQ(fields[1].name, "schema");
  Json with_description = schema;
  with_description["description"] = "Read the totals";
  EXPECT_EQ(Json::parse(fields[1].value), with_description);
  EXPECT_EQ(fields[2].name, "model");
  EXPECT_EQ(fields[2].value, "");

  // The result reports the parse model.
  EXPECT_EQ(result->model, "landingai/dpt-2");
  EXPECT_EQ(result->data, Json::parse(R"({"invoice":{"total":5}})"));
  // Fields are keyed by JSON pointer, so "a/b~c" is escaped to /a~1b~0c. An item with only unknown
  // references, or with a confidence but no references, gives no field. An empty references list
  // with a confidence does give one.
  ASSERT_EQ(result->fields.size(), 3u);
  const ExtractField& total = result->fields.at("/invoice/total");
  EXPECT_EQ(total.confidence, 0.9);
  // References resolve through the grounding map. The number 7 and the unknown "nope" are dropped.
  // c3's map page 1 becomes page 2, with the map's box rather than the chunk's own, and the text
  // is the chunk's markdown.
  ASSERT_EQ(total.citations.size(), 2u);
  EXPECT_EQ(total.citations[0].page_number, 2u);
  EXPECT_EQ(total.citations[0].bbox, (BBox{0, 0, 1, 1}));
  EXPECT_EQ(total.citations[0].text, "Paid **in full**");
  EXPECT_EQ(total.citations[1].page_number, 1u);
  EXPECT_EQ(result->fields.at("/a~1b~0c").citations.size(), 1u);
  EXPECT_EQ(result->fields.at("/items/1").confidence, 1.0);
  EXPECT_TRUE(result->fields.at("/items/1").citations.empty());

  // Pages come from the parse page count, and credits add both sides, 3 + 2 = 5. The job id and
  // version come from the extract reply, and the parse version is not copied.
  EXPECT_EQ(result->usage.pages, 3u);
  EXPECT_EQ(result->usage.credits, 5.0);
  EXPECT_EQ(result->provider_job_id, "ex-1");
  EXPECT_EQ(result->metadata.at("landingai_extract_version"), "extract-2");
  EXPECT_EQ(result->metadata.at("landingai_schema_violation_error"), "total is not a string");
  EXPECT_FALSE(result->metadata.contains("landingai_version"));
  // raw keeps the parse and extract records under separate keys.
  ASSERT_TRUE(result->raw.has_value());
  EXPECT_EQ((*result->raw)["parse"]["metadata"]["job_id"], "job-9");
  EXPECT_EQ((*result->raw)["extract"]["metadata"]["job_id"], "ex-1");
}

// The three parse answers are used in order by the three calls below, while extract always answers
// an empty object.
TEST_F(LandingaiTest, ExtractSchemaModelAndFailures) {
  fake.route("POST", std::string(kParse),
             {FakeResponse::json(200, R"({"markdown":"md"})"),
              FakeResponse::json(200, R"({"markdown":"md"})"),
              FakeResponse::json(422, R"({"message":"unreadable"})")});
  fake.route("POST", std::string(kExtract), FakeResponse::json(200, "{}"));
  // A schema with its own description keeps it; a number as extract_model
  // gives the default model; no credits on either side give none.
  Json schema = Json::parse(R"({"type":"object","description":"own"})");
  ExtractRequest r = test::fake_extract_request(fake, "landingai", schema);
  r.request.max_retries = 0;
  r.instructions = "ignored";
  r.request.provider_options = Json::parse(R"({"extract_model": 5})");
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  auto fields = test::form_fields(fake.requests_to(kExtract).back());
  EXPECT_EQ(Json::parse(fields[1].value), schema);
  EXPECT_EQ(fields[2].value, "extract-latest");
  // An empty extract reply gives null data, no fields and zero pages.
  EXPECT_EQ(result->data, nullptr);
  EXPECT_TRUE(result->fields.empty());
  EXPECT_FALSE(result->usage.credits.has_value());
  EXPECT_EQ(result->usage.pages, 0u);

  // A schema that is not an object is sent as it is, without instructions.
  r.schema = Json::array({1});
  r.request.provider_options.reset();
  // Called directly with model dpt-2; with the options reset, the extract model is the default
  // again.
  ASSERT_TRUE(run_sync(landingai_extract(r, "dpt-2")).has_value());
  fields = test::form_fields(fake.requests_to(kExtract).back());
  EXPECT_EQ(fields[1].value, "[1]");
  EXPECT_EQ(fields[2].value, "extract-latest");

  // A failed parse ends the extraction before the extract request.
  EXPECT_EQ(test::failure_of(run_sync(landingai_extract(r, "dpt-2"))),
            test::provider_error("landingai", ErrorKind::bad_request, "unreadable", false, 422));
  EXPECT_EQ(fake.requests_to(kExtract).size(), 2u);
}

// Decodes a parse reply and records any decode error together with the text. On failure it returns
// an empty ParseWire so the test can go on.
ParseWire parse_wire(std::string_view text) {
  auto r = read_record<ParseWire>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : ParseWire{};
}

// The anchor tag is stripped, and a leading "##" or "#" gives section_header or title for text and
// form chunks. key_value stays text, and an anchor-only chunk has empty content. The type is
// matched exactly, so "Title" is unknown and gives other whatever its markdown. page_footer and
// equation map to footer and formula, and a chunk without grounding lands on page 1.
TEST(LandingaiConvert, HeadingsSplitsFallbackPageAndSelection) {
  struct Case {
    const char* markdown;
    const char* type;
    BlockType expected;
    const char* content;
  };
  const Case cases[] = {
      {"<a id='x'></a>\n\n## Heading", "text", BlockType::section_header, "## Heading"},
      {"# One\r\nbody", "form", BlockType::title, "# One\r\nbody"},
      {"plain", "key_value", BlockType::text, "plain"},
      {"<a id='x'></a>", "text", BlockType::text, ""},
      {"# Not a heading rule", "Title", BlockType::other, "# Not a heading rule"},
      {"x", "page_footer", BlockType::footer, "x"},
      {"x", "equation", BlockType::formula, "x"},
  };
  ParseWire empty;
  for (const Case& c : cases) {
    landingai::Chunk chunk;
    chunk.markdown = c.markdown;
    chunk.type = c.type;
    Block b = landingai_chunk_block(chunk, empty, OutputKind::markdown);
    EXPECT_EQ(b.type, c.expected) << c.markdown;
    EXPECT_EQ(b.content, c.content) << c.markdown;
    EXPECT_EQ(b.page_number, 1u);
  }

  // With no chunks, the top-level markdown becomes a single page, with the anchor stripped and the
  // bold dropped from its text.
  DocumentRequest request;
  auto fallback = landingai_convert_parse(parse_wire(R"({"markdown":"<a id='a'></a> **Hi**"})"),
                                          request, "dpt-2");
  ASSERT_TRUE(fallback.has_value());
  ASSERT_EQ(fallback->pages.size(), 1u);
  EXPECT_EQ(fallback->pages[0].markdown, "**Hi**");
  EXPECT_EQ(fallback->pages[0].text, "Hi");
  // Blank markdown gives no pages, but usage still takes page_count 4, and a credit_usage of 0
  // gives no credits.
  auto blank = landingai_convert_parse(
      parse_wire(R"({"markdown":"  ","metadata":{"page_count":4,"credit_usage":0}})"), request,
      "dpt-2");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->pages.empty());
  EXPECT_EQ(blank->usage.pages, 4u);
  EXPECT_FALSE(blank->usage.credits.has_value());

  const std::string three = R"({"chunks":[
      {"type":"text","markdown":"one","grounding":{"page":0}},
      {"type":"text","markdown":"two","grounding":{"page":1}},
      {"type":"text","markdown":"three","grounding":{"page":2}}],
    "splits":[{"class":"page","pages":[0],"markdown":"<a id='q'></a>"},
              {"class":"page","pages":[2],"markdown":"THREE"},
              {"class":"page","pages":[2],"markdown":"**Three**"}]})";
  // Output text turns split markdown into plain text, as "**Three**" shows.
  request.output = OutputKind::text;
  auto all = landingai_convert_parse(parse_wire(three), request, "dpt-2");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->pages[0].markdown, "one");      // an empty split changes nothing
  EXPECT_EQ(all->pages[2].markdown, "Three");    // the later split wins, as text
  // "2-" keeps pages 2 and 3 after parsing, so usage still counts all three, and the metadata
  // records the selection.
  request.pages = "2-";
  auto kept = landingai_convert_parse(parse_wire(three), request, "dpt-2");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->pages.size(), 2u);
  EXPECT_EQ(kept->pages[0].page_number, 2u);
  EXPECT_EQ(kept->text, "two\n\nThree");
  EXPECT_EQ(kept->usage.pages, 3u);
  EXPECT_EQ(kept->metadata.at("landingai_pages_filtered_client_side"), "2-");
}

// landingai_references walks extraction metadata from a JSON pointer and adds a field for each
// object whose references resolve. Grounding page 2 becomes page 3, and the text comes from the
// chunk markdown with its anchor stripped. The orphan id has a map entry but no chunk, so it gets
// page 1 with no box and no text. A confidence that is not a number is ignored.
TEST(LandingaiConvert, ReferenceWalk) {
  ParseWire reply = parse_wire(R"({"chunks":[{"id":"c1","markdown":"<a id='c1'></a>Total"}],
      "grounding":{"c1":{"page":2,"box":{"left":0.1,"top":0.1,"right":0.2,"bottom":0.2}},
                   "orphan":{"page":0}}})");
  auto walk = [&](const char* metadata) {
    std::map<std::string, ExtractField> fields;
    landingai_references(Json::parse(metadata), "", reply, fields);
    return fields;
  };
  auto root = walk(R"({"references":["c1","orphan"],"confidence":"high","x":{"references":["c1"]}})");
  ASSERT_EQ(root.size(), 1u);  // the members of a cited object are not walked
  const auto& citations = root.at("/").citations;
  ASSERT_EQ(citations.size(), 2u);
  EXPECT_EQ(citations[0].page_number, 3u);
  EXPECT_EQ(citations[0].text, "Total");
  EXPECT_EQ(citations[1].page_number, 1u);
  EXPECT_EQ(citations[1].bbox, std::nullopt);
  EXPECT_EQ(citations[1].text, std::nullopt);
  EXPECT_FALSE(root.at("/").confidence.has_value());

  // An object with references is not descended into even when none of them resolve, so the nested
  // b is never reached.
  EXPECT_TRUE(walk(R"({"a":{"references":["missing"],"b":{"references":["c1"]}}})").empty());
  // A string references value counts as no references, and the chunk_references beside it is not
  // used, so only the member b is cited.
  auto string_refs = walk(R"({"references":"c1","chunk_references":["c1"],"b":{"references":["c1"]}})");
  ASSERT_EQ(string_refs.size(), 1u);
  EXPECT_TRUE(string_refs.contains("/b"));
  // An empty list with a boolean confidence gives no field.
  EXPECT_TRUE(walk(R"({"references":[],"confidence":true})").empty());
}

// Records fill in defaults for absent fields when read, and write every field back in key order.
// Empty collections are written as [] and {}, and metadata as null.
TEST(LandingaiRecords, DecodeAndWriteBack) {
  Json empty = write_record(parse_wire("{}"));
  EXPECT_EQ(to_json_text(empty),
            R"({"chunks":[],"grounding":{},"markdown":"","metadata":null,"splits":[]})");
  // chunk_id and chunk_type are read as id and type.
  auto chunk = read_record<landingai::Chunk>(std::string_view(R"({"chunk_id":"c1","chunk_type":"table"})"));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(to_json_text(write_record(*chunk)),
            R"({"grounding":null,"id":"c1","markdown":"","type":"table"})");

  auto single = read_record<landingai::Chunk>(
      std::string_view(R"({"grounding":{"page":2,"box":{"l":0.1,"t":0.2,"r":0.3,"b":0.4}}})"));
  ASSERT_TRUE(single.has_value());
  // grounding holds either one Grounding or a list, kept as a variant.
  const auto* g = std::get_if<landingai::Grounding>(&single->grounding->value);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->page, 2u);
  EXPECT_EQ(g->box->right, 0.3);
  auto list = read_record<landingai::Chunk>(std::string_view(R"({"grounding":[]})"));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(std::get<std::vector<landingai::Grounding>>(list->grounding->value).empty());
  // A null box reads as absent and page defaults to 0, while an empty box object reads as all-zero
  // edges.
  auto no_box = read_record<landingai::Grounding>(std::string_view(R"({"box":null})"));
  ASSERT_TRUE(no_box.has_value());
  EXPECT_EQ(to_json_text(write_record(*no_box)), R"({"box":null,"page":0})");
  auto zeros = read_record<landingai::Grounding>(std::string_view(R"({"box":{}})"));
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->box->bottom, 0.0);

  // Duplicate map keys keep the later entry, and metadata null reads as absent.
  auto later = parse_wire(R"({"grounding":{"a":{"page":1},"a":{"page":4}},"metadata":null})");
  EXPECT_EQ(later.grounding.at("a").page, 4u);
  EXPECT_FALSE(later.metadata.has_value());
  // Metadata fields take defaults, and credit_usage is written as a float.
  auto meta = parse_wire(R"({"metadata":{"credit_usage":3}})");
  EXPECT_EQ(to_json_text(write_record(*meta.metadata)),
            R"({"credit_usage":3.0,"failed_pages":[],"page_count":0})");
  auto extract = read_record<ExtractWire>(std::string_view("{}"));
  ASSERT_TRUE(extract.has_value());
  EXPECT_EQ(to_json_text(write_record(*extract)),
            R"({"extraction":null,"extraction_metadata":null,"metadata":null})");

  struct Fault {
    const char* body;
    const char* cause;
  };
  // Each fault is found by a substring of the error. id and chunk_id together are one field given
  // twice, and a string or a fractional page matches neither grounding form. A negative page and a
  // fractional duration fall outside their integer types, null is refused for fields that are not
  // optional, and a top-level string is not a ParseWire.
  const Fault faults[] = {
      {R"({"chunks":[{"id":"a","chunk_id":"b"}]})", "duplicate field `id`"},
      {R"({"chunks":[{"grounding":"page 1"}]})", "data did not match any variant of untagged enum Groundings"},
      {R"({"chunks":[{"grounding":{"page":1.0}}]})", "data did not match any variant of untagged enum Groundings"},
      {R"({"grounding":{"a":{"page":-1}}})", "u32"},
      {R"({"metadata":{"failed_pages":null}})", "null"},
      {R"({"markdown":null})", "null"},
      {R"({"metadata":{"duration_ms":1.5}})", "u64"},
      {R"("text")", "struct ParseWire"},
  };
  for (const Fault& f : faults) {
    auto r = read_record<ParseWire>(std::string_view(f.body));
    ASSERT_FALSE(r.has_value()) << f.body;
    EXPECT_NE(r.error().find(f.cause), std::string::npos) << f.body << ": " << r.error();
  }
}

}  // namespace
}  // namespace vantorel

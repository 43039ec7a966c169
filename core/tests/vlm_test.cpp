// The layer shared by the language-model providers: documents as bytes and
// a media type (downloads against the fake service), the prompts, the pages
// payload and its readers, token counts and prices, options and strict
// schemas.
#include "vlm.hpp"

#include <gtest/gtest.h>

#include "support/provider_fixture.hpp"
#include "text.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

DocumentRequest request_for(DocumentInput input, std::uint32_t max_retries = 2) {
  DocumentRequest r;
  r.input = std::move(input);
  r.max_retries = max_retries;
  return r;
}

Result<VlmDocument> load(const DocumentRequest& request, Deadline deadline = start_deadline(30)) {
  return run_sync(vlm_load_document(request, RetryPolicy{500ms, 20s, request.max_retries},
                                    deadline, "openai"));
}

FakeResponse reply_with_type(std::string body, std::optional<std::string> type) {
  FakeResponse r;
  r.body = std::move(body);
  if (type) r.headers.emplace_back("Content-Type", *type);
  return r;
}

// ---- Document loading ---------------------------------------------------------

TEST(VlmLoadDocument, BytesInputsAreTypedByTheirFileNameWithoutNetwork) {
  struct Case {
    std::string filename, type;
  };
  for (const Case& c : {Case{"page.png", "image/png"}, Case{"scan", "application/octet-stream"},
                        Case{"report.PDF", "application/pdf"}}) {
    // PNG-looking bytes under any name: the bytes are never inspected.
    auto doc = load(request_for(BytesInput{make_bytes("\x89PNG data"), c.filename}));
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->content_type, c.type) << c.filename;
    EXPECT_EQ(*doc->bytes, "\x89PNG data");
  }
  auto empty = load(request_for(BytesInput{make_bytes(""), "a.pdf"}));
  EXPECT_EQ(test::failure_of(empty), input_error("input bytes are empty"));
}

TEST(VlmLoadDocument, UrlTypeComesFromTheHeaderElseTheUrlFileName) {
  struct Case {
    std::string path;  // with the query
    std::optional<std::string> header;
    std::string type;
  };
  const Case cases[] = {
      {"/doc", "Application/PDF; charset=binary", "application/pdf"},
      {"/files/scan.png?sig=x", "application/octet-stream", "image/png"},
      {"/files/scan.png?sig=x", "binary/octet-stream", "image/png"},
      {"/download?id=7", "application/octet-stream", "application/octet-stream"},
      {"/login", "text/html", "text/html"},  // the caller refuses it, not this layer
      {"/files/scan.png", std::nullopt, "image/png"},
      {"/files/scan.png", "image/\x7f" "bad", "image/png"},  // not visible ASCII: no header type
  };
  for (const Case& c : cases) {
    FakeHttpServer fake;
    std::string route = c.path.substr(0, c.path.find('?'));
    fake.route("GET", route, reply_with_type("%PDF-1.4 body", c.header));
    auto doc = load(request_for(UrlInput{fake.url(c.path)}));
    ASSERT_TRUE(doc) << c.path << ": " << doc.error().message;
    EXPECT_EQ(doc->content_type, c.type) << c.path;
    EXPECT_EQ(*doc->bytes, "%PDF-1.4 body");
    ASSERT_EQ(fake.request_count(), 1u);
    auto sent = fake.requests()[0];
    EXPECT_EQ(sent.target, c.path);
    EXPECT_FALSE(sent.header("authorization"));
  }
}

TEST(VlmLoadDocument, HttpStatusFailsAtOnceAsInput) {
  for (std::uint16_t status : {503, 429, 404}) {
    FakeHttpServer fake;
    fake.route("GET", "/scan.pdf", FakeResponse::text(status, "busy"));
    test::LogCapture logs;
    auto doc = load(request_for(UrlInput{fake.url("/scan.pdf?token=secret")}));
    EXPECT_EQ(test::failure_of(doc),
              input_error("cannot download " + fake.url("/scan.pdf") + ": HTTP " +
                          std::to_string(status)));
    EXPECT_EQ(fake.request_count(), 1u) << status;
    EXPECT_TRUE(logs.lines_with("retrying after transient error").empty());
  }
}

TEST(VlmLoadDocument, TransportFailuresAreRetriedUpToMaxRetries) {
  test::TimeScale fast(0.001);
  for (std::uint32_t retries : {0u, 2u}) {
    FakeHttpServer fake;
    fake.route("GET", "/scan.pdf", test::dropped_connection());
    test::LogCapture logs;
    auto doc = load(request_for(UrlInput{fake.url("/scan.pdf")}, retries));
    EXPECT_EQ(test::failure_of(doc).kind, ErrorKind::network);
    EXPECT_EQ(fake.request_count(), retries + 1);
    auto warnings = logs.lines_with("retrying after transient error");
    ASSERT_EQ(warnings.size(), retries);
    for (std::uint32_t n = 0; n < retries; ++n) {
      EXPECT_EQ(test::log_field(warnings[n], "attempt"), std::to_string(n));
      EXPECT_EQ(test::log_field(warnings[n], "provider"), "openai");
    }
  }
  // A dropped connection and then a reply: the second attempt gives the body.
  FakeHttpServer fake;
  fake.route("GET", "/scan.pdf",
             {test::dropped_connection(), reply_with_type("%PDF-1.7", "application/pdf")});
  auto doc = load(request_for(UrlInput{fake.url("/scan.pdf")}));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(*doc->bytes, "%PDF-1.7");
}

TEST(VlmLoadDocument, EmptyBodyPassedDeadlineAndOtherSchemesFail) {
  FakeHttpServer fake;
  fake.route("GET", "/scan.pdf", reply_with_type("", "application/pdf"));
  Error empty = input_error(fake.url("/scan.pdf") + " returned an empty body");
  empty.provider = "openai";
  EXPECT_EQ(test::failure_of(load(request_for(UrlInput{fake.url("/scan.pdf")}))), empty);

  Deadline passed{runtime_now() - 1s, 1ms};
  EXPECT_EQ(test::failure_of(load(request_for(UrlInput{fake.url("/scan.pdf")}), passed)),
            test::provider_error("openai", ErrorKind::timeout,
                                 "deadline exceeded while sending request", true));
  EXPECT_EQ(fake.request_count(), 1u);  // only the first call reached the fake

  auto s3 = test::failure_of(load(request_for(UrlInput{"s3://bucket/key.pdf"})));
  EXPECT_EQ(s3.kind, ErrorKind::input);
  EXPECT_EQ(s3.message, "unsupported URL scheme \"s3\" \u2014 only http and https are fetched");
}

// ---- Prompts --------------------------------------------------------------------

TEST(VlmPrompts, TranscriptionVariants) {
  DocumentRequest r;
  std::string json = vlm_transcription_prompt(r, false);
  EXPECT_EQ(json.size(), 808u);
  EXPECT_TRUE(json.starts_with(
      "Transcribe this document. Return one entry in `pages` for every page, in order.\n\nRules:\n"));
  EXPECT_TRUE(json.ends_with("no code fences around it."));
  std::string base = vlm_transcription_prompt(r, true);
  EXPECT_EQ(base.size(), 721u);
  EXPECT_EQ(json, base + "\n- Return only the JSON object the schema asks for; no prose, no code "
                         "fences around it.");

  r.output = OutputKind::text;
  EXPECT_EQ(vlm_transcription_prompt(r, true),
            base + "\n- Exception: emit plain text only \u2014 no Markdown syntax, no table pipes, "
                   "no `#`.");
  EXPECT_EQ(vlm_transcription_prompt(r, true).size(), 721u + 82u);

  r.output = OutputKind::markdown;
  r.pages = "0-1";  // inserted as written, never validated here
  r.language = "fr";
  EXPECT_EQ(vlm_transcription_prompt(r, false),
            json +
                "\n- Transcribe only pages 0-1 (1-based, inclusive ranges). Skip every other page "
                "and keep the original page numbers for the ones you return."
                "\n- The document is mainly in fr; transcribe it in that language.");
}

TEST(VlmPrompts, ExtractionVariants) {
  ExtractRequest r;
  std::string tool = vlm_extraction_instruction(r, true);
  EXPECT_EQ(tool.size(), 358u);
  EXPECT_TRUE(tool.starts_with(
      "Extract the requested fields from this document and record them with the tool.\n\nRules:\n"));
  EXPECT_TRUE(tool.ends_with("says otherwise."));
  std::string json = vlm_extraction_instruction(r, false);
  EXPECT_EQ(json.size(), 94u + 278u + 51u);
  EXPECT_TRUE(json.ends_with("\n- Return only the JSON object the schema asks for."));

  r.request.pages = "2-4";
  r.request.language = "de";
  r.instructions = "Dates as ISO.\n";
  std::string full = vlm_extraction_instruction(r, true);
  EXPECT_EQ(full, tool + "\n- Only look at pages 2-4 (1-based, inclusive ranges)."
                         "\n- The document is mainly in de."
                         "\n\nAdditional instructions from the caller:\nDates as ISO.\n");
  r.instructions = "";  // present but empty still adds the heading
  EXPECT_TRUE(vlm_extraction_instruction(r, false)
                  .ends_with("\n\nAdditional instructions from the caller:\n"));
}

// ---- The pages payload ------------------------------------------------------------

TEST(VlmPagesSchema, ExactSchemaAndItsStrictForm) {
  Json expected = Json::parse(R"({
    "type": "object",
    "properties": {"pages": {
      "type": "array",
      "description": "Every page of the document, in order.",
      "items": {
        "type": "object",
        "properties": {
          "page_number": {"type": "integer", "description": "1-based page number in the document."},
          "markdown": {"type": "string", "description": "The full content of the page."}},
        "required": ["page_number", "markdown"],
        "additionalProperties": false}}},
    "required": ["pages"],
    "additionalProperties": false})");
  Json schema = vlm_pages_schema();
  EXPECT_EQ(schema, expected);
  strict_json_schema(schema);
  expected["properties"]["pages"]["items"]["required"] = Json::array({"markdown", "page_number"});
  EXPECT_EQ(schema, expected);
}

TEST(VlmPagesPayload, DecodingRules) {
  auto ok = read_record<PagesPayload>(std::string_view(
      R"({"pages":[{"page_number":2,"markdown":"# A","extra":{"x":[1]}},)"
      R"({"page_number":null,"text":"plain","markdown":null}],"note":"hi"})"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->pages.size(), 2u);
  EXPECT_EQ(ok->pages[0].page_number, 2u);
  EXPECT_EQ(ok->pages[0].markdown, "# A");
  EXPECT_FALSE(ok->pages[1].page_number);
  EXPECT_FALSE(ok->pages[1].markdown);
  EXPECT_EQ(ok->pages[1].text, "plain");
  EXPECT_TRUE(read_record<PagesPayload>(std::string_view("{}"))->pages.empty());

  struct Bad {
    std::string text, fault;
  };
  for (const Bad& b : {
           Bad{R"({"pages":[],"pages":[]})", "duplicate field `pages`"},
           Bad{R"({"pages":[{"markdown":"a","markdown":"b"}]})", "duplicate field `markdown`"},
           Bad{R"({"pages":"all"})", "expected a sequence"},
           Bad{R"("pages")", "struct PagesPayload"},
           Bad{R"({"pages":[7]})", "struct PagePayload"},
           Bad{R"({"pages":[{"page_number":-1}]})", "u32"},
           Bad{R"({"pages":[{"page_number":4294967296}]})", "u32"},
           Bad{R"({"pages":[{"page_number":2.0}]})", "u32"},
           Bad{R"({"pages":[{"markdown":5}]})", "string"},
       }) {
    auto r = read_record<PagesPayload>(std::string_view(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.fault), std::string::npos) << b.text << " -> " << r.error();
  }
  EXPECT_EQ(read_record<PagesPayload>(std::string_view(R"({"pages":[{"page_number":4294967295}]})"))
                ->pages[0]
                .page_number,
            4294967295u);
}

TEST(VlmStripCodeFences, Cases) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"```json\n{\"a\":1}\n```", "{\"a\":1}"},
           Case{"  \n```json\r\n{\"a\":1}\n```  \n", "{\"a\":1}"},
           Case{"```js\n{\"a\":1}\n```", "js\n{\"a\":1}"},
           Case{"```\n  [1, 2]\n``` ", "  [1, 2]"},
           Case{"```JSON\n{}\n```", "JSON\n{}"},
           Case{"\t{\"a\":1} ```", "{\"a\":1} ```"},  // no leading fence: trimmed only
           Case{"```", ""},
           Case{"```json", ""},
           Case{"\u00a0```json\n{}\n```\u2003", "{}"},  // Unicode white space
       }) {
    EXPECT_EQ(strip_code_fences(c.in), c.out) << c.in;
  }
}

constexpr TokenPrice kPrices[] = {{"gpt-test", 1.25, 10.0}, {"gpt-test", 99.0, 99.0}};

ModelAnswer answer_with(Json output, std::uint64_t input = 1000, std::uint64_t output_tokens = 200) {
  Json reply = {{"id", "resp_1"},
                {"usage", {{"input_tokens", input}, {"output_tokens", output_tokens}}}};
  return vlm_read_usage(std::move(reply), std::move(output));
}

TEST(VlmPagesToParseResponse, PagesNumbersTextsAndUsage) {
  Json output = Json::parse(R"({"pages":[
      {"page_number":2,"markdown":"  # Second\n\n**bold** text \n"},
      {"page_number":1,"markdown":"First | page"},
      {"markdown":"no number"},
      {"page_number":"5","markdown":"string number"},
      {"page_number":3.0,"markdown":"float number"},
      {"page_number":0,"markdown":"zero"},
      {"page_number":9,"markdown":"dup a"},
      {"page_number":9,"markdown":"dup b"},
      "not an object",
      {"page_number":4,"markdown":7,"text":"ignored"}]})");
  DocumentRequest r;
  auto result = vlm_pages_to_parse_response("openai", kPrices, r, "gpt-test", answer_with(output));
  ASSERT_TRUE(result) << result.error().message;
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const Page& p : result->pages) got.emplace_back(p.page_number, p.markdown);
  std::vector<std::pair<std::uint32_t, std::string>> want = {
      {1, "First | page"}, {2, "# Second\n\n**bold** text"}, {3, "no number"},
      {4, "string number"}, {4, ""},       {5, "float number"},
      {6, "zero"},          {9, "dup a"},  {9, "dup b"},
      {9, ""}};
  // Unusable numbers (none, "5", 3.0, 0, no object) take the position from
  // 1; equal numbers keep answer order; a markdown that is no string is empty.
  EXPECT_EQ(got, want);
  EXPECT_EQ(result->pages[1].text, markdown_to_text("# Second\n\n**bold** text"));
  EXPECT_EQ(result->pages[1].text, "Second\n\nbold text");
  ASSERT_EQ(result->pages[1].blocks.size(), 1u);
  EXPECT_EQ(result->pages[1].blocks[0].content, "# Second\n\n**bold** text");
  EXPECT_EQ(result->usage.pages, 10u);
  // 1000 × 1.25 / 1e6 + 200 × 10 / 1e6, the first row of the model.
  EXPECT_DOUBLE_EQ(*result->usage.provider_cost_usd, 0.00125 + 0.002);
  EXPECT_FALSE(result->cost_usd);
  EXPECT_EQ(result->provider_job_id, "resp_1");
  EXPECT_EQ(result->model, "openai/gpt-test");
  EXPECT_EQ(result->metadata.at("openai_input_tokens"), 1000);
  EXPECT_EQ(result->metadata.at("openai_output_tokens"), 200);
  EXPECT_FALSE(result->raw);
}

TEST(VlmPagesToParseResponse, TextOutputEmptyAnswersRawAndUnpricedModels) {
  DocumentRequest r;
  r.output = OutputKind::text;
  r.include_raw = true;
  auto text = vlm_pages_to_parse_response(
      "anthropic", kPrices, r, "claude-x",
      answer_with(Json::parse(R"({"pages":[{"page_number":1,"markdown":" # Title\n| a |\n"}]})")));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->pages[0].text, "# Title\n| a |");
  EXPECT_EQ(text->pages[0].markdown, text->pages[0].text);
  EXPECT_FALSE(text->usage.provider_cost_usd);  // no row for the model
  EXPECT_EQ(text->metadata.at("anthropic_input_tokens"), 1000);
  ASSERT_TRUE(text->raw);
  EXPECT_EQ((*text->raw)["id"], "resp_1");

  for (const char* output : {R"({"pages":[]})", "{}", R"({"pages":"1"})", "[1]", "null"}) {
    auto empty = vlm_pages_to_parse_response("openai", kPrices, DocumentRequest{}, "gpt-test",
                                             vlm_read_usage(Json::object(), Json::parse(output)));
    ASSERT_TRUE(empty) << output;
    EXPECT_TRUE(empty->pages.empty()) << output;
    EXPECT_EQ(empty->markdown, "");
    EXPECT_EQ(empty->usage.pages, 0u);
    EXPECT_EQ(empty->usage.provider_cost_usd, 0.0);  // priced model, no usage: exactly 0
    EXPECT_EQ(empty->provider_job_id, "");           // present, not absent
    EXPECT_EQ(empty->metadata.at("openai_output_tokens"), 0);
  }
}

// ---- Structured answers, tokens and prices -------------------------------------

TEST(VlmReadUsage, IdAndCountsDegradeToDefaults) {
  struct Case {
    std::string reply;
    std::string id;
    std::uint64_t in, out;
  };
  for (const Case& c : {
           Case{R"({"id":7,"usage":{"input_tokens":1200,"output_tokens":3.0}})", "", 1200, 0},
           Case{R"({"id":"msg_1","usage":{"input_tokens":-4,"output_tokens":"9"}})", "msg_1", 0, 0},
           Case{R"({"id":"r","usage":{"input_tokens":18446744073709551615,"output_tokens":5}})", "r",
                18446744073709551615ull, 5},
           Case{R"({"usage":[1,2]})", "", 0, 0},
           Case{R"({"id":"x"})", "x", 0, 0},
           Case{R"("text")", "", 0, 0},
       }) {
    Json reply = Json::parse(c.reply);
    ModelAnswer a = vlm_read_usage(reply, Json{{"k", 1}});
    EXPECT_EQ(a.id, c.id) << c.reply;
    EXPECT_EQ(a.input_tokens, c.in) << c.reply;
    EXPECT_EQ(a.output_tokens, c.out) << c.reply;
    EXPECT_EQ(a.raw, reply);
    EXPECT_EQ(a.output, (Json{{"k", 1}}));
  }
}

TEST(VlmTokenCost, ExactModelRowsOnly) {
  constexpr TokenPrice prices[] = {{"gpt-5", 1.25, 10.0}, {"claude-x", 3.0, 15.0}};
  EXPECT_DOUBLE_EQ(*vlm_token_cost(prices, "gpt-5", 1'000'000, 500'000), 6.25);
  EXPECT_EQ(vlm_token_cost(prices, "gpt-5", 0, 0), 0.0);
  EXPECT_FALSE(vlm_token_cost(prices, "GPT-5", 10, 10));
  EXPECT_FALSE(vlm_token_cost(prices, "gpt-5-2025-08-07", 10, 10));
  EXPECT_FALSE(vlm_token_cost(prices, "gpt", 10, 10));
  EXPECT_FALSE(vlm_token_cost({}, "gpt-5", 10, 10));
}

TEST(VlmExtraOptions, StrictIsTakenOutAndOtherValuesPass) {
  struct Case {
    std::optional<std::string> options;
    std::optional<std::string> extra;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt},
           Case{R"({"strict":false})", std::nullopt},
           Case{R"({})", std::nullopt},
           Case{R"({"strict":false,"reasoning":{"effort":"high"}})", R"({"reasoning":{"effort":"high"}})"},
           Case{R"([1,{"strict":true}])", R"([1,{"strict":true}])"},
           Case{"null", "null"},
           Case{R"("fast")", R"("fast")"},
       }) {
    DocumentRequest r;
    if (c.options) r.provider_options = Json::parse(*c.options);
    auto extra = vlm_extra_options(r);
    ASSERT_EQ(extra.has_value(), c.extra.has_value()) << c.options.value_or("(none)");
    if (extra) EXPECT_EQ(*extra, Json::parse(*c.extra));
  }
}

TEST(VlmStrictJsonSchema, TableOfSchemas) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{R"({"type":"object","required":["b"],"additionalProperties":true,
                    "properties":{"b":{"type":"string"},
                                  "a":{"type":"object","properties":{"x":{"type":"integer"}}}}})",
                R"({"type":"object","required":["a","b"],"additionalProperties":false,
                    "properties":{"b":{"type":"string"},
                                  "a":{"type":"object","properties":{"x":{"type":"integer"}},
                                       "required":["x"],"additionalProperties":false}}})"},
           Case{R"({"type":"object"})",
                R"({"type":"object","additionalProperties":false,"required":[]})"},
           Case{R"({"type":"string","properties":{}})", R"({"type":"string","properties":{}})"},
           Case{R"({"properties":{"q":{}}})",
                R"({"properties":{"q":{}},"additionalProperties":false,"required":["q"]})"},
           Case{R"({"type":["object","null"],"properties":[]})",
                R"({"type":["object","null"],"properties":[],"additionalProperties":false,"required":[]})"},
           Case{R"({"type":7,"properties":{}})",
                R"({"type":7,"properties":{},"additionalProperties":false,"required":[]})"},
           // Definitions, items, alternatives and "not" are tightened; a schema
           // under additionalProperties is replaced, never tightened.
           Case{R"({"$defs":{"A":{"type":"object"}},"definitions":{"B":{"type":"object"}},
                    "items":[{"type":"object"}],"anyOf":[{"type":"object"}],"not":{"type":"object"},
                    "patternProperties":{"^x":{"type":"object"}},
                    "additionalProperties":{"type":"object","properties":{"z":{}}}})",
                R"({"$defs":{"A":{"type":"object","additionalProperties":false,"required":[]}},
                    "definitions":{"B":{"type":"object","additionalProperties":false,"required":[]}},
                    "items":[{"type":"object","additionalProperties":false,"required":[]}],
                    "anyOf":[{"type":"object","additionalProperties":false,"required":[]}],
                    "not":{"type":"object","additionalProperties":false,"required":[]},
                    "patternProperties":{"^x":{"type":"object","additionalProperties":false,"required":[]}},
                    "additionalProperties":{"type":"object","properties":{"z":{}}}})"},
           Case{R"({"allOf":[{"if":{"type":"object"},"then":{"type":"object"},"else":true}],
                    "contains":{"type":"object"},"$ref":"#/x"})",
                R"({"allOf":[{"if":{"type":"object","additionalProperties":false,"required":[]},
                              "then":{"type":"object","additionalProperties":false,"required":[]},
                              "else":true}],
                    "contains":{"type":"object","additionalProperties":false,"required":[]},
                    "$ref":"#/x"})"},
           Case{"true", "true"},
       }) {
    Json schema = Json::parse(c.in);
    strict_json_schema(schema);
    EXPECT_EQ(schema, Json::parse(c.out)) << c.in;
  }
}

TEST(VlmStrictJsonSchema, DeepSchemasNeedNoRecursion) {
  Json schema = {{"type", "object"}};
  for (int i = 0; i < 100000; ++i) schema = Json{{"type", "array"}, {"items", std::move(schema)}};
  strict_json_schema(schema);
  const Json* node = &schema;
  while (node->contains("items")) node = &(*node)["items"];
  EXPECT_EQ((*node)["additionalProperties"], false);
  // nlohmann destroys values recursively: flatten before it goes.
  while (schema.contains("items")) {
    Json inner = std::move(schema["items"]);
    schema = std::move(inner);
  }
}

TEST(VlmFieldsToExtractResponse, DataUnchangedWithTokensCitationsAndRaw) {
  ExtractRequest r;
  r.citations = true;
  auto result = vlm_fields_to_extract_response("openai", kPrices, r, "gpt-test",
                                               answer_with(Json::parse(R"([{"a":1},"b"])")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->data, Json::parse(R"([{"a":1},"b"])"));
  EXPECT_EQ(result->model, "openai/gpt-test");
  EXPECT_EQ(result->usage.pages, 0u);
  EXPECT_DOUBLE_EQ(*result->usage.provider_cost_usd, 0.00325);
  EXPECT_FALSE(result->cost_usd);
  EXPECT_TRUE(result->fields.empty());
  EXPECT_EQ(result->provider_job_id, "resp_1");
  EXPECT_EQ(result->metadata.at("openai_citations_unsupported"), true);
  EXPECT_EQ(result->metadata.at("openai_input_tokens"), 1000);
  EXPECT_FALSE(result->raw);

  r.citations = false;
  r.request.include_raw = true;
  auto raw = vlm_fields_to_extract_response("openai", kPrices, r, "other",
                                            answer_with(Json{{"a", 1}}));
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->usage.provider_cost_usd);
  EXPECT_FALSE(raw->metadata.contains("openai_citations_unsupported"));
  ASSERT_TRUE(raw->raw);
  EXPECT_EQ((*raw->raw)["usage"]["output_tokens"], 200);
}

}  // namespace
}  // namespace vantorel

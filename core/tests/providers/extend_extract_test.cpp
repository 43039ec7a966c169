// Extend extraction runs against a fake service: the run body and its
// prepared schema, polling to the end, failed runs, unreadable replies, the
// mapping of data, field confidence, citations, usage and metadata, and raw.
#include "providers/extend/extend.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::kTestKey;
using test::provider_error;

// A processed run with a cited field, a field with only a model confidence,
// one with only a review score, and billing by page.
constexpr std::string_view kProcessed =
    R"({"id":"ex-1","status":"PROCESSED","parseRunId":"pr-1","dashboardUrl":"https://dash/ex-1",)"
    R"("reviewed":true,"extra":{"ignored":true},"output":{"value":{"total":12.5,"items":[{"price":3}]},)"
    R"("metadata":{"total":{"ocrConfidence":0.95,"logprobsConfidence":0.5,"citations":[)"
    R"({"page":{"number":2,"width":612,"height":792},"referenceText":"12.50",)"
    R"("polygon":[{"x":153,"y":198},{"x":306,"y":198},{"x":306,"y":396},{"x":153,"y":396}]}]},)"
    R"("items[0].price":{"logprobsConfidence":0.7},"notes/extra":{"reviewAgentScore":0.2}}},)"
    R"("usage":{"credits":4,"totalCredits":6,"breakdown":[{"object":"run","charges":[)"
    R"({"product":"extract","unit":"page","quantity":2.5,"credits":1}]}]}})";

const Json kSchema = Json::parse(R"({"type":"object","properties":{"total":{"type":"number"}}})");

class ExtendExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    test::unset_env({"EXTEND_API_KEY", "EXTEND_BASE_URL"});
    // The uploaded file gets the id file-3, which comes back as the file reference {"id":"file-3"}
    // in the sent run body.
    fake.route("POST", "/files/upload", FakeResponse::json(200, R"({"id":"file-3"})"));
    // By default run creation already returns a finished run, so a test that routes no poll takes
    // its result from the create reply alone, as RawIsTheRunWrittenBack does.
    fake.route("POST", "/extract_runs", FakeResponse::json(200, std::string(kProcessed)));
  }

  // The processor is the part of the model after the slash: extend/extraction_light gives
  // baseProcessor extraction_light and the parse engine parse_light in the body.
  ExtractRequest request(std::string model = "extend/extraction_light") const {
    return test::fake_extract_request(fake, std::move(model), kSchema);
  }

  FakeHttpServer fake;
};

TEST_F(ExtendExtract, UploadCreatePollAndMap) {
  // Creation answers PENDING here, so the run has to be polled; the two GET replies are served in
  // order, PROCESSING then the finished run, giving four requests: upload, create and two polls.
  fake.route("POST", "/extract_runs", FakeResponse::json(200, R"({"id":"ex-1","status":"PENDING"})"));
  fake.route("GET", "/extract_runs/ex-1",
             {FakeResponse::json(200, R"({"id":"ex-1","status":"PROCESSING"})"),
              FakeResponse::json(200, std::string(kProcessed))});
  test::TimeScale fast(0.001);
  // Captured log lines let the test count that the run-created entry is logged exactly once.
  test::LogCapture logs;
  ExtractRequest r = request();
  // The surrounding spaces are kept verbatim in extractionRules; only an instruction made entirely
  // of spaces is dropped, as RunBodies shows.
  r.instructions = "  Read totals.  ";
  r.citations = true;
  // A single page "2" becomes one range with start 2 and end 2.
  r.request.pages = "2";
  // workspace_id leaves the body and becomes the x-extend-workspace-id header on every request,
  // upload included, while responseType is copied to the top level of the run body.
  r.request.provider_options = Json::parse(R"({"workspace_id":"W","responseType":"json"})");
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 4u);
  // Every request, the polls included, carries the same bearer key, API version header and
  // workspace header.
  for (const auto& req : sent) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kTestKey));
    EXPECT_EQ(req.header("x-extend-api-version"), "2026-02-09");
    EXPECT_EQ(req.header("x-extend-workspace-id"), "W");
  }
  EXPECT_EQ(sent[0].target, "/files/upload");
  EXPECT_EQ(sent[1].target, "/extract_runs");
  // citations=true becomes citationsEnabled inside advancedOptions next to the page ranges, and
  // the prepared schema has total widened to ["number","null"].
  EXPECT_EQ(sent[1].body,
            R"({"config":{"advancedOptions":{"citationsEnabled":true,"pageRanges":[{"end":2,"start":2}]},)"
            R"("baseProcessor":"extraction_light","extractionRules":"  Read totals.  ",)"
            R"("parseConfig":{"engine":"parse_light"},"schema":{"properties":{"total":)"
            R"({"type":["number","null"]}},"type":"object"}},"file":{"id":"file-3"},"responseType":"json"})");
  EXPECT_EQ(sent[2].target, "/extract_runs/ex-1");
  EXPECT_EQ(sent[3].target, "/extract_runs/ex-1");
  EXPECT_EQ(logs.lines_with("extend: extract run created").size(), 1u);

  EXPECT_EQ(result->provider, "extend");
  EXPECT_EQ(result->model, "extend/extraction_light");
  EXPECT_EQ(result->provider_job_id, "ex-1");
  // data is the run's output.value as sent; the run's unknown top-level member "extra" appears
  // nowhere in the result.
  EXPECT_EQ(result->data, Json::parse(R"({"total":12.5,"items":[{"price":3}]})"));
  ASSERT_EQ(result->fields.size(), 2u);  // the review score alone gives no field
  // Field names from output.metadata become JSON Pointers, so "total" is /total and
  // "items[0].price" is /items/0/price.
  const ExtractField& total = result->fields.at("/total");
  // With both ocrConfidence 0.95 and logprobsConfidence 0.5 present, the field takes the OCR
  // value.
  EXPECT_EQ(total.confidence, 0.95);
  ASSERT_EQ(total.citations.size(), 1u);
  EXPECT_EQ(total.citations[0].page_number, 2u);
  EXPECT_EQ(total.citations[0].text, "12.50");
  // The polygon is reduced to its bounding box and divided by the page size: x 153..306 over width
  // 612 gives 0.25..0.5, and y 198..396 over height 792 gives 0.25..0.5.
  EXPECT_EQ(total.citations[0].bbox, (BBox{0.25, 0.25, 0.5, 0.5}));
  // With no OCR value the logprobs confidence 0.7 is used.
  EXPECT_EQ(result->fields.at("/items/0/price").confidence, 0.7);
  EXPECT_TRUE(result->fields.at("/items/0/price").citations.empty());
  // The one page charge has quantity 2.5, rounded up to 3; the highest cited page, 2, is lower.
  EXPECT_EQ(result->usage.pages, 3u);
  // totalCredits 6 is taken in preference to credits 4.
  EXPECT_EQ(result->usage.credits, 6.0);
  EXPECT_EQ(result->metadata.at("extend_parse_run_id"), "pr-1");
  EXPECT_EQ(result->metadata.at("extend_dashboard_url"), "https://dash/ex-1");
  EXPECT_EQ(result->metadata.at("extend_reviewed"), true);
  ASSERT_TRUE(result->cost_usd.has_value());
  // The expected cost is three times a fixed amount, matching the three pages counted in
  // usage.pages.
  EXPECT_DOUBLE_EQ(*result->cost_usd, 3 * 0.015);
  // raw stays empty unless include_raw is set, as RawIsTheRunWrittenBack shows.
  EXPECT_FALSE(result->raw.has_value());
}

// extend_extract_body is called directly with a URL-and-name file reference instead of an uploaded
// id; each case varies pages, citations, instructions and provider options, and the whole
// serialized body is compared.
TEST_F(ExtendExtract, RunBodies) {
  const Json ref = Json{{"url", "https://x/d.pdf"}, {"name", "d.pdf"}};
  // Every case uses extraction_performance and a bare string schema, so each expected config ends
  // with the parse_performance engine and the nullable string schema.
  const std::string tail =
      R"("parseConfig":{"engine":"parse_performance"},"schema":{"type":["string","null"]}})";
  // Beyond pages and instructions, the cases cover a top-level baseVersion 4.1 winning over
  // config.baseVersion 3.0, workspace_id dropped while responseType and other go to the top level,
  // and an options schema description merged into the prepared schema.
  struct Case {
    std::optional<std::string> pages;
    bool citations;
    std::optional<std::string> instructions;
    const char* options;  // null: none
    std::string config;   // the body's config
    std::string top;      // members of the body besides file and config
  } cases[] = {
      {"3-", false, "   ", nullptr,
       R"({"advancedOptions":{"pageRanges":[{"end":750,"start":3}]},"baseProcessor":"extraction_performance",)" + tail, ""},
      {"1-3,7", false, {}, nullptr,
       R"({"advancedOptions":{"pageRanges":[{"end":3,"start":1},{"end":7,"start":7}]},"baseProcessor":"extraction_performance",)" + tail, ""},
      {{}, false, {}, R"({"baseVersion":"4.1","config":{"baseVersion":"3.0"}})",
       R"({"baseProcessor":"extraction_performance","baseVersion":"4.1",)" + tail, ""},
      {{}, false, {}, R"({"workspace_id":"w","responseType":"json","other":[1]})",
       R"({"baseProcessor":"extraction_performance",)" + tail, R"("other":[1],"responseType":"json")"},
      {"2", true, {}, R"({"advancedOptions":{"citationsEnabled":false}})",
       R"({"advancedOptions":{"citationsEnabled":false,"pageRanges":[{"end":2,"start":2}]},"baseProcessor":"extraction_performance",)" + tail, ""},
      {"2", false, {}, R"({"config":{"advancedOptions":{"pageRanges":[]}}})",
       R"({"advancedOptions":{"pageRanges":[]},"baseProcessor":"extraction_performance",)" + tail, ""},
      {{}, false, {}, R"({"schema":{"description":"d"}})",
       R"({"baseProcessor":"extraction_performance","parseConfig":{"engine":"parse_performance"},)"
       R"("schema":{"description":"d","type":["string","null"]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ExtractRequest r = test::fake_extract_request(fake, "extend/extraction_performance",
                                                  Json::parse(R"({"type":"string"})"));
    // "1-3,7" yields two ranges, 1..3 and 7..7, and an open range such as "3-" gets 750 as its end
    // in the expected body.
    r.request.pages = c.pages;
    r.citations = c.citations;
    // An instruction made only of spaces leaves extractionRules out of the config entirely.
    r.instructions = c.instructions;
    // Options override what the request sets: advancedOptions.citationsEnabled false beats
    // citations=true, and config.advancedOptions.pageRanges [] replaces the range built from pages
    // "2".
    if (c.options) r.request.provider_options = Json::parse(c.options);
    auto body = extend_extract_body(r, "extraction_performance", ref);
    ASSERT_TRUE(body.has_value()) << error_display(body.error());
    std::string expected = R"({"config":)" + c.config + R"(,"file":{"name":"d.pdf","url":"https://x/d.pdf"})" +
                           (c.top.empty() ? "" : "," + c.top) + "}";
    // The top-level members sort after "file" in both cases here.
    EXPECT_EQ(to_json_text(*body), expected);
  }

  ExtractRequest r = request();
  // Processor names are matched exactly, so the capitalised name is refused as an unsupported
  // model.
  EXPECT_EQ(test::failure_of(extend_extract_body(r, "Extraction_light", ref)),
            make_error(ErrorKind::unsupported_model,
                       "extend: unknown extract processor 'Extraction_light'"));
  // A pages string with no numbers in it is an input error, not an empty list of ranges.
  r.request.pages = " , ";
  EXPECT_EQ(test::failure_of(extend_extract_body(r, "extraction_light", ref)).kind,
            ErrorKind::input);
  // When provider_options is not an object, the body produced is that value itself, here the array
  // [1].
  Json array_body = extend_extract_body(
                        [&] {
                          ExtractRequest a = request();
                          a.request.provider_options = Json::parse("[1]");
                          return a;
                        }(),
                        "extraction_light", ref)
                        .value();
  EXPECT_EQ(array_body, Json::parse("[1]"));
}

// With false as its second argument, extend_walk_schema widens scalar types and enums to admit
// null. Array element schemas, arrays, objects, required and $defs are left as they are, but
// objects inside array items still get their own properties widened.
TEST(ExtendSchema, ScalarsAdmitNullExceptArrayElements) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":"string"})", R"({"type":["string","null"]})"},
      {R"({"enum":["x",null]})", R"({"enum":["x",null]})"},
      {R"({"enum":["x","y"],"type":"string"})", R"({"enum":["x","y",null],"type":["string","null"]})"},
      {R"({"type":"array","items":{"type":"integer"}})", R"({"items":{"type":"integer"},"type":"array"})"},
      {R"({"type":"object","properties":{"total":{"type":"number"},"tags":{"type":"array",)"
       R"("items":{"type":"string","enum":["a","b"]}},"o":{"type":"object","properties":{"b":{"type":"boolean"}}}},)"
       R"("required":["total"],"$defs":{"d":{"type":"string"}}})",
       R"({"$defs":{"d":{"type":"string"}},"properties":{"o":{"properties":{"b":{"type":["boolean","null"]}},)"
       R"("type":"object"},"tags":{"items":{"enum":["a","b"],"type":"string"},"type":"array"},)"
       R"("total":{"type":["number","null"]}},"required":["total"],"type":"object"})"},
      {R"({"type":["string","null"],"items":{"type":"object","properties":{"n":{"type":"integer"}}}})",
       R"({"items":{"properties":{"n":{"type":["integer","null"]}},"type":"object"},"type":["string","null"]})"},
      {R"("string")", R"("string")"},
  };
  // An enum that already holds null is left alone; an enum without null gets it appended along
  // with the widened type; a schema that is not an object, like the bare string, comes back
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_json_text(extend_walk_schema(Json::parse(c.in), false)), c.out);
  }
}

TEST_F(ExtendExtract, EndsOfARun) {
  // The failure reason picks the kind: OUT_OF_CREDITS is an authentication error; OCR_ERROR and
  // POST_PROCESSING_FAILURE are retryable provider errors; SCHEMA_INVALID and a missing reason are
  // bad requests. Each error carries the run id e.
  struct Case {
    const char* run;
    ErrorKind kind;
    bool retryable;
    const char* message;
  } cases[] = {
      {R"({"id":"e","status":"FAILED","failureReason":"OUT_OF_CREDITS","failureMessage":"pay"})",
       ErrorKind::authentication, false, "extract run failed: OUT_OF_CREDITS: pay"},
      {R"({"id":"e","status":"FAILED","failureReason":"OCR_ERROR"})", ErrorKind::provider, true,
       "extract run failed: OCR_ERROR: "},
      {R"({"id":"e","status":"FAILED","failureReason":"POST_PROCESSING_FAILURE"})",
       ErrorKind::provider, true, "extract run failed: POST_PROCESSING_FAILURE: "},
      {R"({"id":"e","status":"FAILED","failureReason":"SCHEMA_INVALID","failureMessage":"m"})",
       ErrorKind::bad_request, false, "extract run failed: SCHEMA_INVALID: m"},
      {R"({"id":"e","status":"FAILED"})", ErrorKind::bad_request, false, "extract run failed: FAILED: "},
      {R"({"id":"e","status":"CANCELLED"})", ErrorKind::bad_request, false,
       "extract run failed: CANCELLED: "},
      {R"({"id":"e","status":"PROCESSED"})", ErrorKind::provider, true,
       "extract run finished without output"},
  };
  test::TimeScale fast(0.001);
  // Without a failureReason the status itself stands in, as in "FAILED: " and "CANCELLED: ", and a
  // PROCESSED run with no output is a retryable provider error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    // Creation answers QUEUED, so the outcome comes from the single poll routed next.
    fake.route("POST", "/extract_runs", FakeResponse::json(200, R"({"id":"e","status":"QUEUED"})"));
    fake.route("GET", "/extract_runs/e", FakeResponse::json(200, c.run));
    size_t before = fake.requests_to("/extract_runs/e").size();
    EXPECT_EQ(test::failure_of(run_sync(run_extract(request()))),
              provider_error("extend", c.kind, c.message, c.retryable, {}, "e"));
    // The count rises by exactly one, so a failed or outputless end state is final and is not
    // polled again.
    EXPECT_EQ(fake.requests_to("/extract_runs/e").size(), before + 1);
  }

  // A lower-case end state is no end state: polled until the deadline.
  fake.route("GET", "/extract_runs/e", FakeResponse::json(200, R"({"id":"e","status":"processed"})"));
  ExtractRequest r = request();
  // A five-second limit ends the polling that the lower-case status would otherwise keep up.
  r.request.timeout_secs = 5;
  EXPECT_EQ(test::failure_of(run_sync(run_extract(r))),
            provider_error("extend", ErrorKind::timeout,
                           "deadline exceeded while waiting for job to finish", true));
}

TEST_F(ExtendExtract, FailuresOfTheCall) {
  test::TimeScale fast(0.001);
  fake.route("POST", "/extract_runs", FakeResponse::json(200, R"({"id":"e","status":"QUEUED"})"));
  // A failing poll gives a retryable provider error that carries status 500 and the body text
  // "oops" as its message.
  fake.route("GET", "/extract_runs/e", FakeResponse::json(500, "oops"));
  EXPECT_EQ(test::failure_of(run_sync(run_extract(request()))),
            provider_error("extend", ErrorKind::provider, "oops", true, 500));
  EXPECT_EQ(fake.requests_to("/extract_runs/e").size(), 1u);  // a poll is not repeated

  // Each case replaces the creation reply and counts creation attempts. A 429 is tried three times
  // and ends as a rate-limit error with the detail text, and a 401 is tried once. Replies that do
  // not read as a run fail on the first attempt with the reader's message and the start of the
  // body.
  struct Case {
    FakeResponse reply;
    Error error;
    size_t attempts;
  } cases[] = {
      {FakeResponse::json(429, R"({"detail":"slow down"})"),
       provider_error("extend", ErrorKind::rate_limit, "slow down", true, 429), 3},
      {FakeResponse::json(401, R"({"message":"bad key"})"),
       provider_error("extend", ErrorKind::authentication, "bad key", false, 401), 1},
      {FakeResponse::json(200, R"({"id":"e","status":null})"),
       provider_error("extend", ErrorKind::provider,
                      "unexpected response shape: invalid type: null, expected a string at line 1 "
                      "column 23; body starts: {\"id\":\"e\",\"status\":null}",
                      true),
       1},
      {FakeResponse::json(200, R"({"id":"e","status":"X","output":{"metadata":{"f":{"citations":null}}}})"),
       provider_error("extend", ErrorKind::provider,
                      "unexpected response shape: invalid type: null, expected a sequence at line 1 "
                      "column 66; body starts: {\"id\":\"e\",\"status\":\"X\",\"output\":{\"metadata\":"
                      "{\"f\":{\"citations\":null}}}}",
                      true),
       1},
  };
  // The status "X" case shows the metadata is read into the typed run even though X is no end
  // state, so a null citations list fails the call at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    fake.route("POST", "/extract_runs", c.reply);
    size_t before = fake.requests_to("/extract_runs").size();
    Error e = test::failure_of(run_sync(run_extract(request())));
    EXPECT_EQ(e, c.error) << e.message;
    EXPECT_EQ(fake.requests_to("/extract_runs").size(), before + c.attempts);
  }
}

// extend_field_pointer turns dotted and bracketed field names into JSON Pointers. Indexes become
// segments and empty segments from ".." vanish, and '/' and '~' are escaped as ~1 and ~0. An
// unclosed bracket, or text after a closing bracket, is dropped, and an empty name gives the empty
// pointer.
TEST(ExtendExtractMapping, FieldPaths) {
  struct Case {
    const char* name;
    const char* pointer;
  } cases[] = {
      {"invoice_number", "/invoice_number"}, {"line_items[0].amount", "/line_items/0/amount"},
      {"a[1][2]", "/a/1/2"},                {"a..b", "/a/b"},
      {"a/b~c", "/a~1b~0c"},                {"[3]", "/3"},
      {"", ""},                             {"a[x", "/a"},
      {"items[0]x", "/items/0"},            {"notes/extra", "/notes~1extra"},
  };
  for (const auto& c : cases) EXPECT_EQ(extend_field_pointer(c.name), c.pointer) << c.name;
}

// Conversion is checked without the network: read_record fills the typed run from text, and
// extend_convert_extract_run maps it using the processor name it is given.
TEST(ExtendExtractMapping, CitationsUsageAndMetadata) {
  // A record that fails to read is reported, then replaced by a default run so the remaining
  // checks still execute.
  auto read = [](std::string_view text) {
    auto run = read_record<extend::ExtractRun>(text);
    EXPECT_TRUE(run.has_value()) << run.error();
    return run.value_or(extend::ExtractRun{});
  };
  // In order, the citations have no page at all, a zero width, a missing height, an empty polygon
  // and finally a usable box; only the last gives a bbox.
  auto cited = extend_convert_extract_run(
      read(R"({"id":"e","status":"PROCESSED","output":{"metadata":{"a":{"citations":[)"
           R"({"referenceText":""},)"
           R"({"page":{"number":5,"width":0,"height":10},"polygon":[{"x":1,"y":1}]},)"
           R"({"page":{"number":2,"width":10},"polygon":[{"x":1,"y":1}]},)"
           R"({"page":{"number":3,"width":10,"height":10},"polygon":[]},)"
           R"({"page":{"number":4,"width":10,"height":10},"polygon":[{"x":-5,"y":2},{"x":15,"y":8}]}]}}}})"),
      "extraction_performance");
  ASSERT_TRUE(cited.has_value());
  const auto& citations = cited->fields.at("/a").citations;
  ASSERT_EQ(citations.size(), 5u);
  // A citation without a page is placed on page 1, and an empty referenceText gives no text.
  EXPECT_EQ(citations[0].page_number, 1u);
  EXPECT_FALSE(citations[0].text.has_value());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(citations[i].bbox.has_value()) << i;
  // Points are clamped to the page: x -5..15 over width 10 is -0.5..1.5, held to 0..1, while y
  // 2..8 over height 10 gives 0.2..0.8.
  EXPECT_EQ(citations[4].bbox, (BBox{0.0, 0.2, 1.0, 0.8}));
  // Citations alone still make a field, one without confidence, whereas a lone reviewAgentScore
  // makes no field at all.
  EXPECT_FALSE(cited->fields.at("/a").confidence.has_value());
  EXPECT_EQ(cited->usage.pages, 5u);  // the highest cited page
  // A run without parseRunId, dashboardUrl or reviewed adds no metadata.
  EXPECT_TRUE(cited->metadata.empty());
  // model is "extend/" followed by the processor name passed in.
  EXPECT_EQ(cited->model, "extend/extraction_performance");

  // Pages are at least 1. A pageCount of 12 gives 12, and a pageCount given as a string is
  // ignored. pageCount 2.5 rounds up to 3, while the negative charge quantity does not lower it.
  // credits is set only when the usage carries a credits value.
  struct Case {
    const char* run;
    std::uint32_t pages;
    std::optional<double> credits;
  } cases[] = {
      {R"({"id":"e","status":"P","output":{},"usage":{"credits":4}})", 1, 4.0},
      {R"({"id":"e","status":"P","file":{"metadata":{"pageCount":12}},"usage":{"breakdown":[)"
       R"({"charges":[{"unit":"pages","quantity":9},{"unit":"page"}]}]}})", 12, {}},
      {R"({"id":"e","status":"P","file":{"metadata":{"pageCount":"12"}}})", 1, {}},
      {R"({"id":"e","status":"P","usage":{"breakdown":[{"charges":[{"unit":"page","quantity":-4}]}]},)"
       R"("file":{"metadata":{"pageCount":2.5}}})", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    auto response = extend_convert_extract_run(read(c.run), "extraction_light");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->usage.pages, c.pages);
    EXPECT_EQ(response->usage.credits, c.credits);
    // A run without output.value maps to null data.
    EXPECT_TRUE(response->data.is_null());
    EXPECT_FALSE(response->metadata.contains("extend_reviewed"));
  }
}

TEST_F(ExtendExtract, RawIsTheRunWrittenBack) {
  // The metadata repeats the key "f"; the second "f" holds only ocrConfidence, so the citation in
  // the first one is discarded.
  fake.route("POST", "/extract_runs",
             FakeResponse::json(200, R"({"id":"e","status":"PROCESSED","reviewed":false,"output":)"
                                     R"({"metadata":{"f":{"citations":[{"page":{"number":1,"width":612},)"
                                     R"("polygon":[[1,2]],"x":0}]},"f":{"ocrConfidence":1}}},)"
                                     R"("usage":{"breakdown":[{"charges":[{"quantity":2}]}]}})"));
  ExtractRequest r = request();
  // raw is filled only because include_raw is set on the request.
  r.request.include_raw = true;
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  ASSERT_TRUE(result->raw.has_value());
  // The later "f" wins; unknown keys gone; every field present; floats as floats.
  EXPECT_EQ(to_json_text(*result->raw),
            R"({"dashboardUrl":null,"failureMessage":null,"failureReason":null,"file":null,"id":"e",)"
            R"("output":{"metadata":{"f":{"citations":[],"logprobsConfidence":null,"ocrConfidence":1.0,)"
            R"("reviewAgentScore":null}},"value":null},"parseRunId":null,"reviewed":false,"status":"PROCESSED",)"
            R"("usage":{"breakdown":[{"charges":[{"credits":null,"product":null,"quantity":2.0,"unit":null}],)"
            R"("credits":null,"object":null}],"credits":null,"totalCredits":null}})");
  // The surviving "f" gives the field its confidence of 1.0.
  EXPECT_EQ(result->fields.at("/f").confidence, 1.0);
}

}  // namespace
}  // namespace vantorel

// Extend parse runs against a fake service: settings and headers, uploads and
// URL inputs, the run body, polling to the end, failed runs, HTTP failures,
// unreadable replies, outputs inline or behind a URL, raw, and the conversion
// of chunks and blocks into pages.
#include "providers/extend/extend.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"
#include "text.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::kTestKey;
using test::provider_error;

constexpr std::string_view kUpload = R"({"id":"file-9"})";

// A processed run with one page chunk holding two blocks on page 1.
constexpr std::string_view kProcessed =
    R"({"id":"run-1","status":"PROCESSED","metrics":{"pageCount":1,"processingTimeMs":1234.5},)"
    R"("usage":{"credits":2},"config":{"engine":"parse_light"},"output":{"chunks":[)"
    R"({"type":"page","content":"# Title\n\nBody text","metadata":{"pageRange":{"start":1,"end":1}},)"
    R"("blocks":[{"type":"heading","content":"# Title","metadata":{"page":{"number":1,"width":600,"height":800},)"
    R"("avgOcrConfidence":0.9},"boundingBox":{"left":60,"top":80,"right":300,"bottom":160}},)"
    R"({"type":"text","content":"Body text","unknown":[1,{"x":2}]}]}]}})";

class ExtendParse : public ::testing::Test {
 protected:
  void SetUp() override {
    test::unset_env({"EXTEND_API_KEY", "EXTEND_BASE_URL"});
    fake.route("POST", "/files/upload", FakeResponse::json(200, std::string(kUpload)));
    fake.route("POST", "/parse_runs", FakeResponse::json(200, std::string(kProcessed)));
  }

  DocumentRequest request(std::string model = "extend/parse_light") const {
    return test::fake_request(fake, std::move(model));
  }

  FakeHttpServer fake;
};

extend::Output output_of(std::string_view text) {
  auto out = read_record<extend::Output>(text);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out.value_or(extend::Output{});
}

// ---- Settings and headers --------------------------------------------------------

TEST_F(ExtendParse, SettingsFromRequestAndEnvironment) {
  {
    // A blank key gives way to the variable; a blank base URL to the default
    // endpoint, even with the variable set.
    test::EnvVar key("EXTEND_API_KEY", "env-key");
    test::EnvVar base("EXTEND_BASE_URL", "http://127.0.0.1:1");
    DocumentRequest r = request();
    r.api_key = "   ";
    r.base_url = "  ";
    auto config = extend_config(r);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->service.api_key, "env-key");
    EXPECT_EQ(config->service.base_url, kExtendDefaultBaseUrl);
    r.base_url.reset();
    EXPECT_EQ(extend_config(r)->service.base_url, "http://127.0.0.1:1");
  }
  struct Case {
    const char* options;
    std::optional<std::string> workspace, response_type;
  } cases[] = {
      {R"({"workspace_id":"w-1","responseType":"json"})", "w-1", "json"},
      {R"({"workspace_id":42,"responseType":null})", {}, {}},
      {R"({"workspace_id":"","responseType":["json"]})", "", {}},
      {R"(["workspace_id","w-1"])", {}, {}},
      {R"("w-1")", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    DocumentRequest r = request();
    r.provider_options = Json::parse(c.options);
    auto config = extend_config(r);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->workspace_id, c.workspace);
    EXPECT_EQ(config->response_type, c.response_type);
  }
}

TEST_F(ExtendParse, MissingKeyFailsBeforeAnyRequest) {
  DocumentRequest r = request();
  r.api_key = " ";
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
            provider_error("extend", ErrorKind::authentication,
                           "no API key for extend: set EXTEND_API_KEY or pass api_key", false));
  EXPECT_EQ(fake.request_count(), 0u);
}

// ---- The parse flow --------------------------------------------------------------

TEST_F(ExtendParse, UploadCreatePollAndConvert) {
  fake.route("POST", "/parse_runs",
             FakeResponse::json(200, R"({"id":"run-1","status":"PENDING"})"));
  fake.route("GET", "/parse_runs/run-1",
             {FakeResponse::json(200, R"({"id":"run-1","status":"PROCESSING"})"),
              FakeResponse::json(200, std::string(kProcessed))});
  test::TimeScale fast(0.001);
  test::LogCapture logs;
  DocumentRequest r = request();
  r.base_url = fake.url("///");
  r.provider_options = Json::parse(R"({"workspace_id":"ws 1","responseType":"json"})");
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& req : sent) {
    SCOPED_TRACE(req.target);
    EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kTestKey));
    EXPECT_EQ(req.header("x-extend-api-version"), "2026-02-09");
    EXPECT_EQ(req.header("x-extend-workspace-id"), "ws 1");
  }
  EXPECT_EQ(sent[0].target, "/files/upload");
  auto fields = test::form_fields(sent[0]);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0], (test::FormField{"file", "doc.pdf", "application/pdf", "%PDF-1.4 tiny"}));
  EXPECT_EQ(sent[1].target, "/parse_runs");
  EXPECT_EQ(sent[1].body,
            R"({"config":{"blockOptions":{"tables":{"targetFormat":"markdown"}},)"
            R"("chunkingStrategy":{"type":"page"},"engine":"parse_light","target":"markdown"},)"
            R"("file":{"id":"file-9"}})");
  EXPECT_EQ(sent[2].target, "/parse_runs/run-1?responseType=json");
  EXPECT_EQ(sent[3].target, "/parse_runs/run-1?responseType=json");

  EXPECT_EQ(result->provider, "extend");
  EXPECT_EQ(result->model, "extend/parse_light");
  EXPECT_EQ(result->provider_job_id, "run-1");
  EXPECT_EQ(result->markdown, "# Title\n\nBody text");
  EXPECT_EQ(result->text, "Title\n\nBody text");
  ASSERT_EQ(result->pages.size(), 1u);
  const Page& page = result->pages[0];
  EXPECT_EQ(page.width, 600.0);
  EXPECT_EQ(page.height, 800.0);
  ASSERT_EQ(page.blocks.size(), 2u);
  EXPECT_EQ(page.blocks[0].type, BlockType::title);
  EXPECT_EQ(page.blocks[0].bbox, (BBox{0.1, 0.1, 0.5, 0.2}));
  EXPECT_EQ(page.blocks[0].confidence, 0.9);
  EXPECT_EQ(page.blocks[1].type, BlockType::text);
  EXPECT_FALSE(page.blocks[1].bbox.has_value());
  EXPECT_FALSE(page.blocks[1].confidence.has_value());
  EXPECT_EQ(result->usage.pages, 1u);
  EXPECT_EQ(result->usage.credits, 2.0);
  EXPECT_EQ(result->metadata.at("extend_processing_time_ms"), Json(1234.5));
  ASSERT_TRUE(result->cost_usd.has_value());
  EXPECT_DOUBLE_EQ(*result->cost_usd, 0.00625);  // the price of parse_light per page
  EXPECT_FALSE(result->raw.has_value());

  auto uploaded = logs.lines_with("extend: uploaded");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(test::log_field(uploaded[0], "file_id"), "file-9");
  auto created = logs.lines_with("extend: run created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("run_id=run-1 status=PENDING"), std::string::npos) << created[0];
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kTestKey), std::string::npos);
}

TEST_F(ExtendParse, ResponseTypeReachesTheQueryAsGiven) {
  // Any text is sent percent-encoded, so none can break the poll URL after
  // the upload and the run creation already went out.
  fake.route("POST", "/parse_runs", FakeResponse::json(200, R"({"id":"run-1","status":"PENDING"})"));
  fake.respond("GET", "/parse_runs/run-1", [](const test::RecordedRequest&) {
    return FakeResponse::json(200, std::string(kProcessed));
  });
  test::TimeScale fast(0.001);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"json x", "json%20x"},
      {"a&b=c#d+e%", "a%26b%3Dc%23d%2Be%25"},
      {"..", ".."},
      {"\u00e9/?", "%C3%A9%2F%3F"},
      {"", ""},
  };
  for (const auto& [value, encoded] : cases) {
    SCOPED_TRACE(value);
    DocumentRequest r = request();
    r.provider_options = Json{{"responseType", Json::parse('"' + value + '"')}};
    auto result = run_sync(run_parse(r));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    auto polls = fake.requests_to("/parse_runs/run-1");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().target, "/parse_runs/run-1?responseType=" + encoded);
  }
}

TEST_F(ExtendParse, UrlInputIsNamedNotUploaded) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://files.example/a/report.pdf?sig=abc", "report.pdf"},
      {"https://files.example/a/", "document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    size_t before = fake.requests_to("/parse_runs").size();
    DocumentRequest r = request();
    r.input = UrlInput{c.url};
    auto result = run_sync(run_ocr(r));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    EXPECT_EQ(result->text, "Title\n\nBody text");
    auto sent = fake.requests_to("/parse_runs");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(test::body_json(sent.back())["file"], (Json{{"url", c.url}, {"name", c.name}}));
  }
  EXPECT_TRUE(fake.requests_to("/files/upload").empty());
  // A run that is already processed when created is not polled.
  EXPECT_TRUE(fake.requests_to("/parse_runs/run-1").empty());
}

TEST_F(ExtendParse, RunBodies) {
  const Json ref = Json{{"id", "f"}};
  const std::string base =
      R"("blockOptions":{"tables":{"targetFormat":"markdown"}},"chunkingStrategy":{"type":"page"})";
  struct Case {
    const char* model;
    std::optional<std::string> pages;
    const char* options;  // null: none
    std::string body;
  } cases[] = {
      {"parse_auto", "1-3, 7,10-", nullptr,
       R"({"config":{"advancedOptions":{"pageRanges":[{"end":3,"start":1},{"end":7,"start":7},)"
       R"({"end":750,"start":10}]},)" + base + R"(,"engine":"parse_auto","target":"markdown"},"file":{"id":"f"}})"},
      {"parse_light", {}, R"({"engine":"parse_auto"})",
       R"({"config":{)" + base + R"(,"engine":"parse_auto","target":"markdown"},"file":{"id":"f"}})"},
      {"parse_light", "2", R"({"advancedOptions":{"m":1}})",
       R"({"config":{"advancedOptions":{"m":1,"pageRanges":[{"end":2,"start":2}]},)" + base +
           R"(,"engine":"parse_light","target":"markdown"},"file":{"id":"f"}})"},
      {"parse_light", {}, R"({"target":"html","config":{"target":"json","x":1}})",
       R"({"config":{)" + base + R"(,"engine":"parse_light","target":"html","x":1},"file":{"id":"f"}})"},
      {"parse_light", {}, R"({"target":null})",
       R"({"config":{)" + base + R"(,"engine":"parse_light","target":null},"file":{"id":"f"}})"},
      {"parse_light", {}, R"({"workspace_id":"w","responseType":"json","p":true})",
       R"({"config":{)" + base + R"(,"engine":"parse_light","target":"markdown"},"file":{"id":"f"},"p":true})"},
      {"parse_light", {}, R"({"config":"raw"})", R"({"config":"raw","file":{"id":"f"}})"},
      {"parse_light", {}, R"([1,2])", R"([1,2])"},
      {"parse_light", {}, R"({"file":{"url":"u"}})",
       R"({"config":{)" + base + R"(,"engine":"parse_light","target":"markdown"},"file":{"id":"f","url":"u"}})"},
      {"parse_light", {}, R"({"file":"f2"})",
       R"({"config":{)" + base + R"(,"engine":"parse_light","target":"markdown"},"file":"f2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DocumentRequest r = request();
    r.pages = c.pages;
    if (c.options) r.provider_options = Json::parse(c.options);
    auto body = extend_parse_config(r, c.model, ref);
    ASSERT_TRUE(body.has_value()) << error_display(body.error());
    EXPECT_EQ(to_json_text(*body), c.body);
  }

  DocumentRequest r = request();
  EXPECT_EQ(test::failure_of(extend_parse_config(r, "extraction_light", ref)),
            make_error(ErrorKind::unsupported_model, "extend: unknown engine 'extraction_light'"));
  r.pages = "0-2";
  EXPECT_EQ(test::failure_of(extend_parse_config(r, "parse_light", ref)).kind, ErrorKind::input);
}

// ---- Ends of a run ---------------------------------------------------------------

TEST_F(ExtendParse, FailedAndCancelledRunsEndTheCall) {
  struct Case {
    const char* run;
    ErrorKind kind;
    bool retryable;
    const char* message;
  } cases[] = {
      {R"({"id":"r","status":"FAILED","failureReason":"OUT_OF_CREDITS","failureMessage":"top up"})",
       ErrorKind::authentication, false, "parse run failed: OUT_OF_CREDITS: top up"},
      {R"({"id":"r","status":"FAILED","failureReason":"OCR_ERROR"})", ErrorKind::provider, true,
       "parse run failed: OCR_ERROR: "},
      {R"({"id":"r","status":"FAILED","failureReason":"INTERNAL_ERROR"})", ErrorKind::provider,
       true, "parse run failed: INTERNAL_ERROR: "},
      {R"({"id":"r","status":"FAILED","failureReason":"BAD_FILE","failureMessage":"m"})",
       ErrorKind::bad_request, false, "parse run failed: BAD_FILE: m"},
      {R"({"id":"r","status":"FAILED"})", ErrorKind::bad_request, false,
       "parse run failed: UNKNOWN: "},
      {R"({"id":"r","status":"CANCELLED"})", ErrorKind::bad_request, false,
       "parse run failed: UNKNOWN: "},
  };
  test::TimeScale fast(0.001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    // Created pending, then the run's end on the first poll.
    fake.route("POST", "/parse_runs", FakeResponse::json(200, R"({"id":"r","status":"QUEUED"})"));
    fake.route("GET", "/parse_runs/r", FakeResponse::json(200, c.run));
    size_t before = fake.requests_to("/parse_runs/r").size();
    auto error = test::failure_of(run_sync(run_parse(request())));
    EXPECT_EQ(error, provider_error("extend", c.kind, c.message, c.retryable, {}, "r"));
    EXPECT_EQ(fake.requests_to("/parse_runs/r").size(), before + 1);
  }
}

TEST_F(ExtendParse, RunThatNeverEndsTimesOut) {
  fake.route("POST", "/parse_runs", FakeResponse::json(200, R"({"id":"r","status":"QUEUED"})"));
  // A lower-case end state is not one.
  fake.route("GET", "/parse_runs/r", FakeResponse::json(200, R"({"id":"r","status":"processed"})"));
  test::TimeScale fast(0.001);
  DocumentRequest r = request();
  r.timeout_secs = 20;
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
            provider_error("extend", ErrorKind::timeout,
                           "deadline exceeded while waiting for job to finish", true));
  // Polled at once, then after 1, 1.5, 2.25, 3.375 and 5.0625 s; the next
  // wait (7.59 s) is cut at the deadline.
  EXPECT_EQ(fake.requests_to("/parse_runs/r").size(), 6u);
}

// ---- HTTP failures and unreadable replies ---------------------------------------------

TEST_F(ExtendParse, UploadRetriesTransientErrorsOnly) {
  test::TimeScale fast(0.001);
  {
    test::LogCapture logs;
    fake.route("POST", "/files/upload",
               {FakeResponse::json(503, R"({"message":"busy"})"),
                FakeResponse::json(503, R"({"message":"busy"})"),
                FakeResponse::json(200, std::string(kUpload))});
    auto result = run_sync(run_parse(request()));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    EXPECT_EQ(logs.lines_with("retrying after transient error").size(), 2u);
  }
  struct Case {
    std::uint16_t status;
    std::uint32_t max_retries;
    ErrorKind kind;
    bool retryable;
    size_t attempts;
  } cases[] = {
      {503, 0, ErrorKind::provider, true, 1},
      {429, 1, ErrorKind::rate_limit, true, 2},
      {401, 2, ErrorKind::authentication, false, 1},
      {400, 2, ErrorKind::bad_request, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.route("POST", "/files/upload", FakeResponse::json(c.status, R"({"message":"no"})"));
    size_t before = fake.requests_to("/files/upload").size();
    DocumentRequest r = request();
    r.max_retries = c.max_retries;
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
              provider_error("extend", c.kind, "no", c.retryable, c.status));
    EXPECT_EQ(fake.requests_to("/files/upload").size(), before + c.attempts);
  }
}

TEST_F(ExtendParse, StatusRequestIsNotRetried) {
  fake.route("POST", "/parse_runs", FakeResponse::json(200, R"({"id":"r","status":"QUEUED"})"));
  fake.route("GET", "/parse_runs/r", FakeResponse::json(502, "bad gateway"));
  EXPECT_EQ(test::failure_of(run_sync(run_parse(request()))),
            provider_error("extend", ErrorKind::provider, "bad gateway", true, 502));
  EXPECT_EQ(fake.requests_to("/parse_runs/r").size(), 1u);
}

TEST_F(ExtendParse, UnreadableRunsAreClearErrors) {
  struct Case {
    std::string body;
    std::string cause;
  } cases[] = {
      {R"({"id":"r1"})", "missing field `status` at line 1 column 11"},
      {R"({"status":"PROCESSED"})", "missing field `id` at line 1 column 22"},
      {R"({"id":"r","status":"X","id":"s"})", "duplicate field `id` at line 1 column 27"},
      {R"(["r"])", "invalid length 1, expected struct ParseRun with 10 elements at line 1 column 5"},
      {R"({"id":"r","status":"X","output":{"chunks":null}})", "invalid type: null"},
      {R"({"id":"r","status":"X","output":{"chunks":[{"content":null}]}})", "invalid type: null"},
      {R"({"id":"r","status":"X","output":{"metadata":{"pages":[{"number":1.5}]}}})",
       "invalid type: floating point"},
      {R"({"id":"r","status":"X","output":{"metadata":{"pages":[{"number":4294967296}]}}})",
       "invalid value: integer `4294967296`"},
      {R"({"id":"r","status":"X","output":{"chunks":[{"metadata":{"pageRange":{"start":1}}}]}})",
       "missing field `end`"},
      {R"({"id":"r","status":"X","output":{"chunks":[{"blocks":[{"boundingBox":{"left":1,"top":1,"right":2}}]}]}})",
       "missing field `bottom`"},
      {R"({"id":"r","status":"X"} {})", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.route("POST", "/parse_runs", FakeResponse::json(200, c.body));
    size_t before = fake.requests_to("/parse_runs").size();
    Error e = test::failure_of(run_sync(run_parse(request())));
    EXPECT_EQ(e.kind, ErrorKind::provider);
    EXPECT_TRUE(e.retryable);
    EXPECT_EQ(e.provider, "extend");
    EXPECT_FALSE(e.status_code.has_value());
    EXPECT_TRUE(e.message.starts_with("unexpected response shape: " + c.cause)) << e.message;
    EXPECT_TRUE(e.message.ends_with("; body starts: " + c.body)) << e.message;
    // No status, so not repeated.
    EXPECT_EQ(fake.requests_to("/parse_runs").size(), before + 1);
  }
}

TEST_F(ExtendParse, RecordsReadLeniently) {
  // Unknown keys at any depth are skipped, absent defaults filled, null
  // optionals absent, positional records accepted.
  auto run = read_record<extend::ParseRun>(std::string_view(
      R"({"x":{"y":[1,2]},"status":"S","id":"r","output":{"chunks":[{"type":"page"},)"
      R"({"metadata":{},"blocks":[{"metadata":{"page":{"number":0},"avgOcrConfidence":1}}]},)"
      R"({"metadata":{"pageRange":null}}]},"metrics":null,"usage":{"credits":-2},"file":"f","config":[1]})"));
  ASSERT_TRUE(run.has_value()) << run.error();
  ASSERT_TRUE(run->output.has_value());
  ASSERT_EQ(run->output->chunks.size(), 3u);
  EXPECT_EQ(run->output->chunks[0].type, "page");
  EXPECT_EQ(run->output->chunks[0].content, "");
  EXPECT_FALSE(run->output->chunks[0].metadata.has_value());
  EXPECT_TRUE(run->output->chunks[1].metadata.has_value());
  EXPECT_EQ(run->output->chunks[1].blocks[0].metadata->avg_ocr_confidence, 1.0);
  EXPECT_EQ(run->output->chunks[1].blocks[0].metadata->page->number, 0u);
  EXPECT_FALSE(run->output->chunks[2].metadata->page_range.has_value());
  EXPECT_FALSE(run->metrics.has_value());
  EXPECT_EQ(run->usage->credits, -2.0);
  EXPECT_EQ(run->file, Json("f"));
  EXPECT_EQ(run->config, Json::parse("[1]"));

  auto positional = read_record<extend::ParseRun>(std::string_view(R"(["r","S"])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->status, "S");
  EXPECT_FALSE(positional->output.has_value());
}

// ---- Outputs behind a URL, raw ----------------------------------------------------

TEST_F(ExtendParse, OutputFetchedFromItsUrlWithoutCredentials) {
  fake.route("POST", "/parse_runs",
             FakeResponse::json(200, R"({"id":"run-2","status":"PROCESSED","outputUrl":")" +
                                         fake.url("/out/run-2.json?sig=s3cret") + R"("})"));
  fake.route("GET", "/out/run-2.json",
             FakeResponse::json(200, R"({"chunks":[{"type":"page","content":"Fetched",)"
                                     R"("metadata":{"pageRange":{"start":2,"end":2}}}]})"));
  DocumentRequest r = request();
  r.include_raw = true;
  r.provider_options = Json::parse(R"({"workspace_id":"w"})");
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->markdown, "Fetched");
  EXPECT_EQ(result->pages.at(0).page_number, 2u);
  auto fetched = fake.requests_to("/out/run-2.json");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, "/out/run-2.json?sig=s3cret");
  EXPECT_FALSE(fetched[0].header("authorization").has_value());
  EXPECT_FALSE(fetched[0].header("x-extend-api-version").has_value());
  EXPECT_FALSE(fetched[0].header("x-extend-workspace-id").has_value());
  // raw is the run as received: output null, the URL kept.
  ASSERT_TRUE(result->raw.has_value());
  EXPECT_EQ(to_json_text(*result->raw),
            R"({"config":null,"failureMessage":null,"failureReason":null,"file":null,"id":"run-2",)"
            R"("metrics":null,"output":null,"outputUrl":")" +
                fake.url("/out/run-2.json?sig=s3cret") +
                R"(","status":"PROCESSED","usage":null})");
}

TEST_F(ExtendParse, OutputUrlFailures) {
  struct Case {
    std::string url;
    FakeResponse reply;
    Error error;
  } cases[] = {
      {fake.url("/out"), FakeResponse::json(403, R"({"message":"expired"})"),
       provider_error("extend", ErrorKind::authentication, "expired", false, 403)},
      {fake.url("/out"), FakeResponse::json(200, R"({"chunks":7})"),
       provider_error("extend", ErrorKind::provider,
                      "unexpected response shape: invalid type: integer `7`, expected a sequence "
                      "at line 1 column 11; body starts: {\"chunks\":7}",
                      true)},
      {"file:///etc/passwd", FakeResponse::json(200, "{}"),
       provider_error("extend", ErrorKind::provider,
                      "unsupported URL scheme \"file\" \u2014 only http and https are fetched", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fake.route("POST", "/parse_runs",
               FakeResponse::json(200, R"({"id":"r","status":"PROCESSED","outputUrl":")" + c.url +
                                           R"("})"));
    fake.route("GET", "/out", c.reply);
    size_t before = fake.requests_to("/out").size();
    EXPECT_EQ(test::failure_of(run_sync(run_parse(request()))), c.error);
    EXPECT_LE(fake.requests_to("/out").size(), before + 1);  // never repeated
  }

  fake.route("POST", "/parse_runs", FakeResponse::json(200, R"({"id":"r","status":"PROCESSED"})"));
  EXPECT_EQ(test::failure_of(run_sync(run_parse(request()))),
            provider_error("extend", ErrorKind::provider, "run finished without output", true, {},
                           "r"));
}

TEST_F(ExtendParse, RawIsTheRunWrittenBack) {
  DocumentRequest r = request();
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  ASSERT_TRUE(result->raw.has_value());
  // Unknown keys gone, every field present, floats written as floats.
  EXPECT_EQ(
      to_json_text(*result->raw),
      R"({"config":{"engine":"parse_light"},"failureMessage":null,"failureReason":null,"file":null,)"
      R"("id":"run-1","metrics":{"pageCount":1.0,"processingTimeMs":1234.5},"output":{"chunks":[)"
      R"({"blocks":[{"boundingBox":{"bottom":160.0,"left":60.0,"right":300.0,"top":80.0},)"
      R"("content":"# Title","metadata":{"avgOcrConfidence":0.9,"page":{"height":800.0,)"
      R"("number":1,"width":600.0}},"type":"heading"},{"boundingBox":null,"content":"Body text",)"
      R"("metadata":null,"type":"text"}],"content":"# Title\n\nBody text","metadata":)"
      R"({"pageRange":{"end":1,"start":1}},"type":"page"}],"metadata":null},"outputUrl":null,)"
      R"("status":"PROCESSED","usage":{"credits":2.0}})");
}

// ---- Conversion ------------------------------------------------------------------

TEST(ExtendConvert, PagesFromChunksAndBlocks) {
  struct Case {
    const char* name;
    const char* output;
    const char* markdown;                    // the pages' markdown, "|" between pages
    std::vector<std::uint32_t> page_numbers;
  } cases[] = {
      {"no chunks", R"({})", "", {}},
      {"chunk without blocks or page range", R"({"chunks":[{"type":"page","content":"x"}]})", "",
       {}},
      {"page chunk, no blocks",
       R"({"chunks":[{"type":"page","content":"**One**","metadata":{"pageRange":{"start":1,"end":1}}}]})",
       "**One**", {1}},
      {"range of two pages is no page chunk",
       R"({"chunks":[{"type":"page","content":"ignored","metadata":{"pageRange":{"start":2,"end":3}},)"
       R"("blocks":[{"type":"text","content":"b"}]}]})",
       "b", {2}},
      {"later page chunk wins",
       R"({"chunks":[{"type":"page","content":"first","metadata":{"pageRange":{"start":4,"end":4}}},)"
       R"({"type":"page","content":"second","metadata":{"pageRange":{"start":4,"end":4}}}]})",
       "second", {4}},
      {"empty page chunk empties its page",
       R"({"chunks":[{"type":"page","content":"","metadata":{"pageRange":{"start":1,"end":1}},)"
       R"("blocks":[{"type":"text","content":"block"}]}]})",
       "", {1}},
      {"page order",
       R"({"chunks":[{"type":"page","content":"three","metadata":{"pageRange":{"start":3,"end":3}}},)"
       R"({"type":"page","content":"one","metadata":{"pageRange":{"start":1,"end":1}}},)"
       R"({"type":"section","blocks":[{"content":"two","metadata":{"page":{"number":2}}}]}]})",
       "one|two|three", {1, 2, 3}},
  };
  extend::ParseRun run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = extend_convert_output(run, output_of(c.output), OutputKind::markdown);
    ASSERT_TRUE(response.has_value());
    std::vector<std::uint32_t> numbers;
    std::vector<std::string> markdown;
    for (const Page& p : response->pages) {
      numbers.push_back(p.page_number);
      markdown.push_back(p.markdown);
      EXPECT_EQ(p.text, markdown_to_text(p.markdown));
    }
    EXPECT_EQ(numbers, c.page_numbers);
    std::string joined;
    for (size_t i = 0; i < markdown.size(); ++i) joined += (i ? "|" : "") + markdown[i];
    EXPECT_EQ(joined, c.markdown);
    EXPECT_EQ(response->usage.pages, c.page_numbers.size());
  }
}

TEST(ExtendConvert, BoxesTypesAndSizes) {
  auto response = extend_convert_output(
      extend::ParseRun{},
      output_of(
          R"({"chunks":[{"metadata":{"pageRange":{"start":2,"end":3}},"blocks":[)"
          R"({"type":"Table","content":"early","boundingBox":{"left":0,"top":0,"right":1,"bottom":1}},)"
          R"({"type":"table_head","content":"a","metadata":{"page":{"number":2,"width":600,"height":100}},)"
          R"("boundingBox":{"left":-5,"top":10,"right":700,"bottom":50}},)"
          R"({"type":"section_heading","content":"b","metadata":{"page":{"number":2,"width":1,"height":1}},)"
          R"("boundingBox":{"left":300,"top":0,"right":600,"bottom":100}},)"
          R"({"type":"list","content":"c","metadata":{"page":{"number":5,"width":0,"height":10}},)"
          R"("boundingBox":{"left":0,"top":0,"right":1,"bottom":1}},)"
          R"({"type":"table_header","content":"d","metadata":{"page":{"number":5,"width":10,"height":10}},)"
          R"("boundingBox":{"left":0,"top":0,"right":1,"bottom":1}},)"
          R"({"type":"figure","content":"e","metadata":{"page":{"number":6,"width":10}}}]}]})"),
      OutputKind::markdown);
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->pages.size(), 3u);
  const Page& two = response->pages[0];
  EXPECT_EQ(two.page_number, 2u);
  EXPECT_EQ(two.width, 600.0);  // the first block with both sizes fixes them
  ASSERT_EQ(two.blocks.size(), 3u);
  EXPECT_EQ(two.blocks[0].type, BlockType::other);
  EXPECT_FALSE(two.blocks[0].bbox.has_value());  // before any size for its page
  EXPECT_EQ(two.blocks[1].type, BlockType::table);
  EXPECT_EQ(two.blocks[1].bbox, (BBox{0.0, 0.1, 1.0, 0.5}));
  EXPECT_EQ(two.blocks[2].type, BlockType::section_header);
  EXPECT_EQ(two.blocks[2].bbox, (BBox{0.5, 0.0, 1.0, 1.0}));
  const Page& five = response->pages[1];
  EXPECT_EQ(five.width, 0.0);
  for (const Block& b : five.blocks) {
    EXPECT_EQ(b.type, BlockType::other);  // "list" and "table_header" are not kinds here
    EXPECT_FALSE(b.bbox.has_value());     // width 0 fixed first: no boxes on the page
  }
  const Page& six = response->pages[2];
  EXPECT_FALSE(six.width.has_value());  // only one of the two sizes
  EXPECT_EQ(six.blocks[0].type, BlockType::figure);
}

TEST(ExtendConvert, TextOutputUsageAndModel) {
  const char* kOutput =
      R"({"chunks":[{"type":"page","content":"# A\n\n**b**","metadata":{"pageRange":{"start":1,"end":1}},)"
      R"("blocks":[{"type":"heading","content":"# A"}]}]})";
  auto text = extend_convert_output(extend::ParseRun{}, output_of(kOutput), OutputKind::text);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->pages[0].markdown, "A\n\nb");
  EXPECT_EQ(text->pages[0].markdown, text->pages[0].text);
  EXPECT_EQ(text->pages[0].blocks[0].content, "A");
  EXPECT_EQ(text->model, "extend/parse_performance");
  EXPECT_TRUE(text->metadata.empty());

  struct Case {
    const char* run;
    std::uint32_t pages;
    const char* model;
  } cases[] = {
      {R"({"id":"r","status":"S","metrics":{"pageCount":2.5}})", 3, "extend/parse_performance"},
      {R"({"id":"r","status":"S","metrics":{"pageCount":0.4}})", 1, "extend/parse_performance"},
      {R"({"id":"r","status":"S","metrics":{"pageCount":-3}})", 1, "extend/parse_performance"},
      {R"({"id":"r","status":"S","metrics":{"pageCount":1e12}})", 4294967295u,
       "extend/parse_performance"},
      {R"({"id":"r","status":"S","config":{"engine":7}})", 1, "extend/parse_performance"},
      {R"({"id":"r","status":"S","config":{"engine":"parse_auto"}})", 1, "extend/parse_auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    auto run = read_record<extend::ParseRun>(std::string_view(c.run));
    ASSERT_TRUE(run.has_value());
    auto response = extend_convert_output(*run, output_of(kOutput), OutputKind::markdown);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->usage.pages, c.pages);
    EXPECT_EQ(response->model, c.model);
  }
}

}  // namespace
}  // namespace vantorel

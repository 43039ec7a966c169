// Mathpix against a fake service on 127.0.0.1: credential headers, the image
// route, the PDF route (submit, status polling, line data and Markdown), the
// options sent, in-band error reports and every failure of the exchange.
#include "providers/mathpix/mathpix.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "log.hpp"
#include "strings.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::form_fields;
using test::form_values;
using test::provider_error;

// The fixture puts this value in MATHPIX_APP_ID, and the tests expect it back as the app_id
// header.
constexpr std::string_view kAppId = "app-77";

// Image reply. Its text has surrounding spaces, which the result trims to "Hello $x^2$". On a
// 200×100 image, the line contour 10..110 × 20..60 gives {0.05, 0.2, 0.55, 0.6}, and the word
// contour 10..60 gives {0.05, 0.2, 0.3, 0.6}.
constexpr std::string_view kTextReply = R"({"request_id": "req-1", "text": " Hello $x^2$ ",
  "confidence": 0.93, "image_width": 200, "image_height": 100,
  "line_data": [{"type": "text", "text": "Hello $x^2$", "cnt": [[10,20],[110,20],[110,60],[10,60]],
                 "confidence": 0.9}],
  "word_data": [{"text": "Hello", "cnt": [[10,20],[60,20],[60,60],[10,60]], "confidence": 0.8}]})";

// Lines reply listing page 2 before page 1; results come back in page order. "Second page" spans
// (0,0)-(50,100) on a 100×200 page, giving {0, 0, 0.5, 0.5}. Line a1 has parent a, so the parse
// drops it while OCR keeps it.
constexpr std::string_view kLines = R"({"pages": [
  {"page": 2, "page_width": 100, "page_height": 200, "lines": [
    {"id": "b", "type": "text", "text": "Second page", "cnt": [[0,0],[50,100]]}]},
  {"page": 1, "page_width": 100, "page_height": 200, "lines": [
    {"id": "a", "type": "title", "text": "Title", "confidence": 0.7},
    {"id": "a1", "parent_id": "a", "type": "text", "text": "inside the title"}]}]})";

class MathpixTest : public ::testing::Test {
 protected:
  // Clears the three Mathpix variables so host settings cannot change results, then sets only the
  // app id. The key comes with each request.
  void SetUp() override {
    test::unset_env({"MATHPIX_APP_KEY", "MATHPIX_APP_ID", "MATHPIX_BASE_URL"});
    app_id_env.emplace("MATHPIX_APP_ID", std::string(kAppId));
  }

  // Builds a request aimed at the fake server, with the model prefixed "mathpix/".
  DocumentRequest request(std::string model, DocumentInput input = test::pdf_bytes_input()) {
    return test::fake_request(fake, "mathpix/" + model, std::move(input));
  }

  // A PDF job that completes at the second status poll.
  void script_pdf_job(std::string pdf_id = "job-1") {
    // Submit returns the given pdf_id.
    fake.route("POST", "/v3/pdf", FakeResponse::json(200, R"({"pdf_id": ")" + pdf_id + R"("})"));
    // The id is percent-encoded as a single path segment, so "/" and spaces cannot split or break
    // the status and output paths.
    std::string path = "/v3/pdf/" + percent_encode_segment(pdf_id);
    // The first status is "split" (not finished) and the second is completed with nine pages, so
    // the client must poll twice.
    fake.route("GET", path,
               {FakeResponse::json(200, R"({"status": "split"})"),
                FakeResponse::json(200, R"({"status": "completed", "num_pages": 9})")});
    // The first lines.json fetch gets 404 and the second gets the data, so a not-ready output is
    // retried rather than failing. In all, a parse makes six requests.
    fake.route("GET", path + ".lines.json",
               {FakeResponse::text(404, "not ready"), FakeResponse::json(200, std::string(kLines))});
    fake.route("GET", path + ".mmd", FakeResponse::text(200, "\n# Whole document\n\n"));
  }

  // Every request the fake received, as "METHOD target" in the order sent, so a test can compare
  // the whole exchange at once.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  FakeHttpServer fake;
  std::optional<test::EnvVar> app_id_env;
  // Time is scaled to zero, so the poll waits in these tests cost no real time.
  test::TimeScale fast{0.0};
};

TEST_F(MathpixTest, ImageParseSendsBothCredentialsAndTheLayoutOptions) {
  fake.route("POST", "/v3/text", FakeResponse::json(200, std::string(kTextReply)));
  // The model is pdf, but the .png name sends the file to the image route.
  auto r = request("pdf", BytesInput{make_bytes("\x89PNG data"), "scan.png"});
  r.pages = "2-3";  // not used on the image route
  r.include_raw = true;
  // The key comes from the fixture request and the app id from the environment; both go out as
  // headers.
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  auto sent = fake.requests_to("/v3/text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("app_id"), std::string(kAppId));
  EXPECT_EQ(sent[0].header("app_key"), std::string(test::kTestKey));
  auto fields = form_fields(sent[0]);
  // The upload is multipart: the file, with a content type taken from its .png extension, and then
  // options_json. The options are compared as exact text, so key order matters (here
  // alphabetical). Parse turns on document layout and line data and sets both math delimiter
  // pairs.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "file");
  EXPECT_EQ(fields[0].file_name, "scan.png");
  EXPECT_EQ(fields[0].content_type, "image/png");
  EXPECT_EQ(fields[1].name, "options_json");
  EXPECT_EQ(fields[1].value,
            R"({"enable_document_layout":true,"formats":["text"],"include_line_data":true,)"
            R"("math_display_delimiters":["$$","$$"],"math_inline_delimiters":["$","$"]})");

  // request_id becomes the job id, and the image route counts one page. The reply's confidence
  // goes into metadata under mathpix_confidence.
  EXPECT_EQ(result->model, "mathpix/pdf");
  EXPECT_EQ(result->provider_job_id, "req-1");
  EXPECT_EQ(result->usage.pages, 1u);
  EXPECT_EQ(result->metadata.at("mathpix_confidence"), Json(0.93));
  EXPECT_EQ(result->markdown, "Hello $x^2$");
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].width, 200.0);
  ASSERT_EQ(result->pages[0].blocks.size(), 1u);
  const Block& b = result->pages[0].blocks[0];
  EXPECT_EQ(b.type, BlockType::text);
  EXPECT_EQ(b.confidence, 0.9);
  EXPECT_EQ(b.bbox, (BBox{0.05, 0.2, 0.55, 0.6}));
  // include_raw keeps the whole reply as parsed JSON.
  EXPECT_EQ(result->raw, Json::parse(kTextReply));
}

TEST_F(MathpixTest, ImageOcrByUrlSendsJsonWithSrcAndAsksForWords) {
  fake.route("POST", "/v3/text", FakeResponse::json(200, std::string(kTextReply)));
  const std::string url = "https://files.example/scan.jpg?sig=abc";
  // A URL is sent as a JSON body with "src" instead of an upload. OCR asks for word data as well
  // as line data and does not send enable_document_layout.
  auto result = run_sync(run_ocr(request("text", UrlInput{url})));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  auto sent = fake.requests_to("/v3/text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(test::body_json(sent[0]),
            Json::parse(R"({"src": ")" + url + R"(", "formats": ["text"], "include_line_data": true,
                "include_word_data": true, "math_display_delimiters": ["$$","$$"],
                "math_inline_delimiters": ["$","$"]})"));
  EXPECT_EQ(result->provider_job_id, "req-1");
  // OCR adds no confidence metadata, and without include_raw no raw reply is kept.
  EXPECT_TRUE(result->metadata.empty());
  EXPECT_FALSE(result->raw.has_value());
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].text, "Hello $x^2$");
  ASSERT_EQ(result->pages[0].words.size(), 1u);
  EXPECT_EQ(result->pages[0].words[0].text, "Hello");
  // Word box: x 10..60 over width 200 gives 0.05..0.3, and y 20..60 over 100 gives 0.2..0.6.
  EXPECT_EQ(result->pages[0].words[0].bbox, (BBox{0.05, 0.2, 0.3, 0.6}));
}

TEST_F(MathpixTest, RouteFollowsTheModelAndTheFileName) {
  struct Case {
    std::string model;
    DocumentInput input;
    std::string path;
  } cases[] = {
      {"text", test::pdf_bytes_input(), "/v3/text"},
      {"pdf", PathInput{"/nonexistent/scan.PNG"}, "/v3/text"},
      {"pdf", BytesInput{make_bytes("x"), "photo.jpeg"}, "/v3/text"},
      {"pdf", UrlInput{"https://files.example/a/b.png?x=1"}, "/v3/text"},
      {"pdf", UrlInput{"https://files.example/doc"}, "/v3/pdf"},
      {"pdf", test::pdf_bytes_input(), "/v3/pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mathpix_uses_text_api(c.model, c.input), c.path == "/v3/text") << c.path;
  }
  // The same choice end to end, for a URL that has no extension.
  fake.route("POST", "/v3/pdf", FakeResponse::json(400, R"({"error": "nope"})"));
  auto result = run_sync(run_parse(request("pdf", UrlInput{"https://files.example/doc"})));
  EXPECT_EQ(test::failure_of(result).status_code, 400);
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /v3/pdf"});
  EXPECT_EQ(test::body_json(fake.requests()[0]).at("url"), "https://files.example/doc");
}

TEST_F(MathpixTest, PdfParsePollsThenFetchesLinesAndMarkdown) {
  // The id holds a slash and a space, so the path form differs from the id reported back.
  script_pdf_job("job/1 x");
  test::LogCapture logs;
  auto r = request("pdf");
  // An open end "10-" is written as "10--1" in page_ranges.
  r.pages = "1-3,7,10-";
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  const std::string job = "/v3/pdf/job%2F1%20x";
  // Submit, two status polls, lines.json twice (404 then data), then the Markdown. Lines are
  // fetched before the .mmd.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v3/pdf", "GET " + job, "GET " + job,
                                               "GET " + job + ".lines.json",
                                               "GET " + job + ".lines.json", "GET " + job + ".mmd"}));
  for (const auto& sent : fake.requests()) {
    EXPECT_EQ(sent.header("app_id"), std::string(kAppId));
    EXPECT_EQ(sent.header("app_key"), std::string(test::kTestKey));
  }
  // The PDF route sends only the delimiters and page ranges: no formats and no line-data flag.
  // Here the JSON is compared parsed, so key order does not matter.
  auto fields = form_fields(fake.requests()[0]);
  EXPECT_EQ(Json::parse(form_values(fields, "options_json").at(0)),
            Json::parse(R"({"math_display_delimiters": ["$$","$$"],
                "math_inline_delimiters": ["$","$"], "page_ranges": "1-3,7,10--1"})"));

  EXPECT_EQ(result->provider_job_id, "job/1 x");
  // The page count comes from the status reply's num_pages (9), not from the two pages in the
  // lines data.
  EXPECT_EQ(result->usage.pages, 9u);
  // Markdown is the .mmd text with surrounding blank lines trimmed. The text joins the pages'
  // texts in page order with blank lines between.
  EXPECT_EQ(result->markdown, "# Whole document");
  EXPECT_EQ(result->text, "Title\n\nSecond page");
  ASSERT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->pages[0].page_number, 1u);
  ASSERT_EQ(result->pages[0].blocks.size(), 1u);  // the child line is part of its parent
  EXPECT_EQ(result->pages[0].blocks[0].type, BlockType::title);
  EXPECT_EQ(result->pages[1].blocks[0].bbox, (BBox{0, 0, 0.5, 0.5}));
  EXPECT_EQ(result->raw, Json::parse(kLines));
  EXPECT_TRUE(result->metadata.empty());

  // One log line marks the submit and carries the raw pdf_id. One marks the 404, naming the output
  // extension and the status.
  auto submitted = logs.lines_with("mathpix: document submitted");
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(test::log_field(submitted[0], "pdf_id"), "job/1 x");
  auto waiting = logs.lines_with("mathpix: output not ready yet");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(waiting[0].find("ext=lines.json"), std::string::npos) << waiting[0];
  EXPECT_NE(waiting[0].find("status=404"), std::string::npos) << waiting[0];
}

TEST_F(MathpixTest, PdfOcrSkipsTheMarkdownAndCountsLinesPages) {
  script_pdf_job();
  // The status route is set again to answer completed with no num_pages.
  fake.route("GET", "/v3/pdf/job-1", FakeResponse::json(200, R"({"status": "completed"})"));
  auto result = run_sync(run_ocr(request("pdf")));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // OCR never fetches the .mmd.
  EXPECT_TRUE(fake.requests_to("/v3/pdf/job-1.mmd").empty());
  // Without num_pages, usage counts the pages in the lines data.
  EXPECT_EQ(result->usage.pages, 2u);
  EXPECT_EQ(result->provider_job_id, "job-1");
  ASSERT_EQ(result->pages.size(), 2u);
  // OCR keeps the child line the parse leaves out.
  EXPECT_EQ(result->pages[0].text, "Title\ninside the title");
  EXPECT_EQ(result->pages[0].lines.size(), 2u);
  EXPECT_TRUE(result->pages[0].words.empty());
}

TEST_F(MathpixTest, PdfMarkdownFallsBackToThePagesWhenBlankOrForTextOutput) {
  // The blank .mmd ("whitespace only") is replaced by the pages' markdown joined with blank lines.
  // With text output the .mmd is ignored even when it has content. num_pages 0 also falls back to
  // the two pages in the lines data.
  for (OutputKind output : {OutputKind::markdown, OutputKind::text}) {
    fake.route("POST", "/v3/pdf", FakeResponse::json(200, R"({"pdf_id": "j"})"));
    fake.route("GET", "/v3/pdf/j", FakeResponse::json(200, R"({"status": "completed", "num_pages": 0})"));
    fake.route("GET", "/v3/pdf/j.lines.json", FakeResponse::json(200, std::string(kLines)));
    fake.route("GET", "/v3/pdf/j.mmd",
               FakeResponse::text(200, output == OutputKind::text ? "# mmd" : " \n\t "));
    auto r = request("pdf");
    r.output = output;
    auto result = run_sync(run_parse(r));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->markdown, "Title\n\nSecond page");
    EXPECT_EQ(result->usage.pages, 2u);
  }
}

TEST_F(MathpixTest, PageRangesAreWrittenForThePdfRoute) {
  struct Case {
    std::string pages;
    std::string ranges;
  } cases[] = {{"1-3,7,10-", "1-3,7,10--1"}, {"5-5", "5"}, {" 4 , 2-9", "4,2-9"}};
  for (const auto& c : cases) {
    DocumentRequest r;
    r.pages = c.pages;
    auto options = mathpix_pdf_options(r);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->at("page_ranges"), c.ranges) << c.pages;
  }
  // A bad selection fails before anything is read or sent.
  auto r = request("pdf", PathInput{"/nonexistent/doc.pdf"});
  r.pages = "3-1";
  auto error = test::failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(error.kind, ErrorKind::input);
  EXPECT_NE(error.message.find("invalid page selection '3-1'"), std::string::npos);
  EXPECT_EQ(fake.request_count(), 0u);
}

// app_id from provider_options goes into the header and is taken out of the body options. Other
// keys, such as formats, replace the defaults.
TEST_F(MathpixTest, AppIdFromOptionsIsAHeaderNotABodyKey) {
  fake.route("POST", "/v3/text", FakeResponse::json(200, "{}"));
  auto r = request("text");
  r.provider_options = Json::parse(R"({"app_id": "from-options", "formats": ["text", "data"]})");
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  auto sent = fake.requests()[0];
  EXPECT_EQ(sent.header("app_id"), "from-options");
  Json options = Json::parse(form_values(form_fields(sent), "options_json").at(0));
  EXPECT_FALSE(options.contains("app_id"));
  EXPECT_EQ(options.at("formats"), Json::parse(R"(["text", "data"])"));

  // A blank one falls back to the variable, and without it the call fails.
  r.provider_options = Json::parse(R"({"app_id": "   "})");
  EXPECT_EQ(mathpix_app_id(r), std::string(kAppId));
  app_id_env.reset();
  EXPECT_EQ(test::failure_of(mathpix_app_id(r)),
            provider_error("mathpix", ErrorKind::authentication,
                           "no app id for mathpix: set MATHPIX_APP_ID or pass "
                           "provider_options={\"app_id\": \"…\"}",
                           false));
  // The key is looked up first.
  r.api_key.reset();
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).message,
            "no API key for mathpix: set MATHPIX_APP_KEY or pass api_key");
}

// The error_info id chooses the kind and the retry flag, as these cases show. The message is "id:
// message", with message falling back to the top-level "error" string and then to nothing
// ("opts_bad: "). A non-string id leaves only the message. An empty "error" string or a non-object
// reply reports nothing.
TEST_F(MathpixTest, InBandErrorReportsAreClassified) {
  struct Case {
    std::string reply;
    std::optional<Error> error;
  } cases[] = {
      {R"({"text": "fine"})", std::nullopt},
      {R"({"error": ""})", std::nullopt},
      {R"({"error": "bad image"})",
       provider_error("mathpix", ErrorKind::provider, "bad image", true)},
      {R"({"error_info": {"id": "http_max_requests", "message": "slow down"}, "error": "x"})",
       provider_error("mathpix", ErrorKind::rate_limit, "http_max_requests: slow down", true)},
      {R"({"error_info": {"id": "expired_license"}, "error": "expired"})",
       provider_error("mathpix", ErrorKind::authentication, "expired_license: expired", false)},
      {R"({"error_info": {"id": "image_no_content", "message": "empty"}})",
       provider_error("mathpix", ErrorKind::provider, "image_no_content: empty", true)},
      {R"({"error_info": {"id": "opts_bad"}})",
       provider_error("mathpix", ErrorKind::bad_request, "opts_bad: ", false)},
      {R"({"error_info": {"id": 5, "message": "no id"}})",
       provider_error("mathpix", ErrorKind::provider, "no id", true)},
      {R"(["error"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mathpix_error(Json::parse(c.reply)), c.error) << c.reply;
}

TEST_F(MathpixTest, OnlyRateLimitReportsAreRetried) {
  // An in-band error in a 200 reply fails the run. It is marked retryable, yet it is sent once.
  fake.route("POST", "/v3/text", FakeResponse::json(200, R"({"error": "bad image"})"));
  auto error = test::failure_of(run_sync(run_parse(request("text"))));
  EXPECT_EQ(error, provider_error("mathpix", ErrorKind::provider, "bad image", true));
  EXPECT_EQ(fake.request_count(), 1u);

  FakeHttpServer busy;
  // A rate-limit report followed by a good reply: the call is repeated and succeeds after two
  // requests.
  busy.route("POST", "/v3/text",
             {FakeResponse::json(200, R"({"error_info": {"id": "http_max_requests", "message": "m"}})"),
              FakeResponse::json(200, R"({"text": "ok"})")});
  auto r = test::fake_request(busy, "mathpix/text");
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->markdown, "ok");
  EXPECT_EQ(busy.request_count(), 2u);
}

// Job failures carry the pdf id as job_id. A bare "error" status gives a generic retryable
// message, while error_info is classified as for image replies. num_pages 1.0 breaks the status
// record (u32), which is checked by message prefix.
TEST_F(MathpixTest, JobFailuresCarryThePdfId) {
  struct Case {
    std::string status_reply;
    Error error;
  } cases[] = {
      {R"({"status": "error"})",
       provider_error("mathpix", ErrorKind::provider, "document processing failed", true, {}, "j")},
      {R"({"status": "error", "error_info": {"id": "pdf_unknown_id", "message": "gone"}})",
       provider_error("mathpix", ErrorKind::bad_request, "pdf_unknown_id: gone", false, {}, "j")},
      {R"({"status": "completed", "num_pages": 1.0})",
       provider_error("mathpix", ErrorKind::provider, "", true, {}, "j")},
  };
  for (const auto& c : cases) {
    FakeHttpServer local;
    local.route("POST", "/v3/pdf", FakeResponse::json(200, R"({"pdf_id": "j"})"));
    local.route("GET", "/v3/pdf/j", FakeResponse::json(200, c.status_reply));
    auto error = test::failure_of(run_sync(run_parse(test::fake_request(local, "mathpix/pdf"))));
    // An empty expected message marks the record-read case, which is checked by its parts.
    if (c.error.message.empty()) {
      EXPECT_EQ(error.kind, ErrorKind::provider);
      EXPECT_EQ(error.job_id, "j");
      EXPECT_TRUE(error.message.starts_with("failed to parse provider JSON: "));
      EXPECT_NE(error.message.find("u32"), std::string::npos) << error.message;
    } else {
      EXPECT_EQ(error, c.error) << c.status_reply;
    }
  }
}

TEST_F(MathpixTest, PollingStopsAtTheDeadlineWithThePdfId) {
  // Status waits 2, 3, 4.5, 6.75 s, then the rest of a 20 s budget.
  fake.route("POST", "/v3/pdf", FakeResponse::json(200, R"({"pdf_id": "j"})"));
  // The status never says completed, so polling runs out the budget: 2+3+4.5+6.75 = 16.25 s, and
  // the 3.75 s left allows one more, giving five status requests.
  fake.route("GET", "/v3/pdf/j", FakeResponse::json(200, R"({"num_pages": 3})"));
  auto r = request("pdf");
  r.timeout_secs = 20;
  auto error = test::failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(error, provider_error("mathpix", ErrorKind::timeout,
                                  "deadline exceeded while waiting for job to finish", true, {},
                                  "j"));
  EXPECT_EQ(fake.requests_to("/v3/pdf/j").size(), 5u);

  // Output waits 1, 1.5, 2.25, 3.375 s, then the rest of a 10 s budget.
  FakeHttpServer local;
  local.route("POST", "/v3/pdf", FakeResponse::json(200, R"({"pdf_id": "j"})"));
  // Output polling starts once the job is complete: 1+1.5+2.25+3.375 = 8.125 s of a 10 s budget,
  // then one more for the 1.875 s left. That is five 404s, each logged.
  local.route("GET", "/v3/pdf/j", FakeResponse::json(200, R"({"status": "completed"})"));
  local.route("GET", "/v3/pdf/j.lines.json", FakeResponse::text(404, ""));
  test::LogCapture logs;
  auto r2 = test::fake_request(local, "mathpix/pdf");
  r2.timeout_secs = 10;
  error = test::failure_of(run_sync(run_parse(r2)));
  EXPECT_EQ(error.kind, ErrorKind::timeout);
  EXPECT_EQ(error.job_id, "j");
  EXPECT_EQ(local.requests_to("/v3/pdf/j.lines.json").size(), 5u);
  EXPECT_EQ(logs.lines_with("mathpix: output not ready yet").size(), 5u);
}

TEST_F(MathpixTest, SubmitAndOutputFailures) {
  struct Case {
    std::string name;
    std::string submit;
    FakeResponse lines;
    ErrorKind kind;
    std::string message_start;
    std::optional<std::string> job_id;
    size_t requests;
  } cases[] = {
      {"empty id", R"({"pdf_id": ""})", FakeResponse::json(200, "{}"), ErrorKind::provider,
       "v3/pdf response carried no pdf_id", std::nullopt, 1},
      {"number id", R"({"pdf_id": 7})", FakeResponse::json(200, "{}"), ErrorKind::provider,
       "v3/pdf response carried no pdf_id", std::nullopt, 1},
      {"output 500", R"({"pdf_id": "j"})", FakeResponse::json(500, R"({"error": "broken"})"),
       ErrorKind::provider, "broken", "j", 3},
      {"output 403", R"({"pdf_id": "j"})", FakeResponse::text(403, "denied"),
       ErrorKind::authentication, "denied", "j", 3},
      {"not JSON", R"({"pdf_id": "j"})", FakeResponse::text(200, "{oops"), ErrorKind::provider,
       "failed to parse provider JSON: ", std::nullopt, 3},
      {"no page", R"({"pdf_id": "j"})", FakeResponse::json(200, R"({"pages": [{"lines": []}]})"),
       ErrorKind::provider, "failed to parse provider JSON: missing field `page`", std::nullopt, 3},
      {"in-band", R"({"pdf_id": "j"})", FakeResponse::json(200, R"({"error": "lost"})"),
       ErrorKind::provider, "lost", std::nullopt, 3},
  };
  // Taken by non-const reference so each lines reply can be moved into its route.
  for (auto& c : cases) {
    FakeHttpServer local;
    local.route("POST", "/v3/pdf", FakeResponse::json(200, c.submit));
    local.route("GET", "/v3/pdf/j", FakeResponse::json(200, R"({"status": "completed"})"));
    local.route("GET", "/v3/pdf/j.lines.json", std::move(c.lines));
    auto r = test::fake_request(local, "mathpix/pdf");
    auto error = test::failure_of(run_sync(run_parse(r)));
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_TRUE(error.message.starts_with(c.message_start)) << c.name << ": " << error.message;
    EXPECT_EQ(error.job_id, c.job_id) << c.name;
    EXPECT_EQ(error.provider, "mathpix") << c.name;
    EXPECT_EQ(local.request_count(), c.requests) << c.name;
  }
}

TEST_F(MathpixTest, ModelAndOptionChecks) {
  auto error = test::failure_of(
      run_sync(mathpix_process_document(request("Text"), "Text", false)));
  EXPECT_EQ(error, make_error(ErrorKind::unsupported_model, "mathpix: unknown model 'Text'"));

  // A URL goes into the body beside the options, so they must stay an object.
  auto r = request("text", UrlInput{"https://files.example/a.png"});
  // An array is refused as an input error before any request.
  r.provider_options = Json::array({1});
  error = test::failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(error.kind, ErrorKind::input);
  EXPECT_EQ(error.message, "mathpix: provider_options must be a JSON object");
  EXPECT_EQ(fake.request_count(), 0u);

  // The image reply must fit its record.
  fake.route("POST", "/v3/text", FakeResponse::json(200, R"({"line_data": null})"));
  error = test::failure_of(run_sync(run_parse(request("text"))));
  EXPECT_EQ(error.kind, ErrorKind::provider);
  EXPECT_TRUE(error.message.starts_with("failed to parse provider JSON: ")) << error.message;
  EXPECT_EQ(fake.request_count(), 1u);
}

// The provider names itself mathpix, refuses extract and job submission with the shared refusal
// errors, and sends nothing.
TEST_F(MathpixTest, ExtractAndJobsAreTheBaseRefusals) {
  auto provider = mathpix_provider();
  EXPECT_EQ(provider->name(), "mathpix");
  ExtractRequest e{request("pdf"), Json::object()};
  EXPECT_EQ(test::failure_of(run_sync(provider->extract(e, "pdf"))),
            unsupported_mode_error("mathpix", "pdf", Mode::extract));
  EXPECT_EQ(test::failure_of(run_sync(provider->submit(request("pdf"), "pdf"))),
            no_job_api_error("mathpix", "pdf"));
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace vantorel

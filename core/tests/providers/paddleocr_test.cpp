// PaddleOCR against a fake PaddleX server on 127.0.0.1: base URLs, request
// bodies, the reply envelope and retries, the parse and OCR conversions;
// and the reply readers (sizes, boxes, metadata, layout blocks, HTML tables).
#include "providers/paddleocr/paddleocr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "document.hpp"
#include "lib.hpp"
#include "support/fake_http.hpp"
#include "text.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::TimeScale;
using test::failure_of;
using test::fake_request;
using test::EnvVar;

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::provider_error;
using test::RecordedRequest;

// Unsets the three base-URL variables so that a value from the shell, or one left by an earlier
// test, cannot steer a request away from the fake server or from the built-in default. The fixture
// calls it on both set-up and tear-down. The non-fixture base-URL test calls it directly.
void clear_env() {
  for (const char* var : {"PADDLEOCR_BASE_URL", "PADDLEOCR_PARSE_BASE_URL", "PADDLEOCR_VL_BASE_URL"})
    ::unsetenv(var);
}

// The first result mixes kept and dropped entries. The number 42 and the empty string give no
// line, but "one" still takes score and box index 3. Box [110, 70, 10, 20] is [10, 20, 110, 70]
// with its corners swapped. The second result has a null rec_boxes beside its polygons and one
// score for two texts. The third is boxed only by a polygon on the 400x200 page.
constexpr std::string_view kOcrReply = R"({"logId": "log-7", "errorCode": 0, "errorMsg": "Success",
  "result": {"dataInfo": {"type": "pdf", "numPages": 3, "pages": [
      {"width": 200, "height": 100}, {"width": 200, "height": 100}, {"width": 400, "height": 200}]},
    "ocrResults": [
      {"prunedResult": {"rec_texts": ["  two  words ", 42, "", "one"],
                        "rec_scores": [0.9, 0.8, 0.7, 0.6],
                        "rec_boxes": [[10, 20, 110, 70], [0, 0, 1, 1], [0, 0, 1, 1], [110, 70, 10, 20]]}},
      {"prunedResult": {"rec_texts": ["a", "b"], "rec_scores": [1], "rec_boxes": null,
                        "rec_polys": [[[0, 0], [1, 0], [1, 1], [0, 1]]]}},
      {"prunedResult": {"rec_texts": ["poly"],
                        "rec_polys": [[[40, 20], [240, 20], [240, 120], [40, 120]]]}}]}})";

// numPages is 4 but only three results come back, which triggers the truncation metadata. The
// second result has no block list, and its pruned 1x1 size loses to the dataInfo size of 800x600.
// The third holds only an empty footer and a bare number, so it yields no blocks.
constexpr std::string_view kParseReply = R"({"logId": "log-9", "errorCode": 0,
  "result": {"dataInfo": {"type": "pdf", "numPages": 4, "pages": [
      {"width": 800, "height": 600}, {"width": 800, "height": 600}, {"width": 10, "height": 10}]},
    "layoutParsingResults": [
      {"prunedResult": {"parsing_res_list": [
          {"block_label": "doc_title", "block_content": " Report ", "block_bbox": [80, 60, 400, 120]},
          {"block_label": "text", "block_content": "Body **bold**"},
          {"block_label": "header", "block_content": "  "}]}},
      {"prunedResult": {"width": 1, "height": 1}},
      {"prunedResult": {"parsing_res_list": [{"block_label": "footer", "block_content": ""}, 3]}}]}})";

// Routes the canned OCR and layout-parsing replies on the fake server before each test. Tests that
// need another reply re-route the same path.
class PaddleOcr : public ::testing::Test {
 protected:
  // Clearing the variables before routing means every request built by request() uses the fake
  // server's URL with nothing from the environment in play.
  void SetUp() override {
    clear_env();
    fake.route("POST", "/ocr", FakeResponse::json(200, std::string(kOcrReply)));
    fake.route("POST", "/layout-parsing", FakeResponse::json(200, std::string(kParseReply)));
  }
  void TearDown() override { clear_env(); }

  // Builds a keyless request pointed at the fake server. The plain "paddleocr" model is reported
  // back as "paddleocr/default" in the results below.
  DocumentRequest request(std::string model = "paddleocr") const {
    return test::keyless_request(fake, std::move(model));
  }

  std::vector<RecordedRequest> to(std::string_view path) const { return fake.requests_to(path); }

  // Runs OCR to completion and hands back the Error of a run that is expected to fail.
  Error ocr_error(DocumentRequest r) { return failure_of(run_sync(run_ocr(std::move(r)))); }

  FakeHttpServer fake;
};

// ---- Requests --------------------------------------------------------------

TEST_F(PaddleOcr, RequestBodies) {
  DocumentRequest r = request();
  // Sets a key so the test can check that no auth header carries it.
  r.api_key = "never-sent";
  r.language = "en";
  // Neither the language nor the page selection appears in the body below. The body holds only the
  // file as base64, fileType 0 for a PDF, and visualize false.
  r.pages = "1";
  ASSERT_TRUE(run_sync(run_ocr(r)).has_value());
  auto sent = to("/ocr");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"file":"JVBERi0xLjQgdGlueQ==","fileType":0,"visualize":false})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("x-api-key"), std::nullopt);

  // An image is type 1 whatever its name; options add and override members.
  r = request();
  // The PNG signature decides the type even though the name ends in ".pdf.bin".
  r.input = BytesInput{make_bytes("\x89PNG\r\n\x1a\n"), "scan.pdf.bin"};
  // Options are merged into the body. "visualize" replaces the default false, and "extra" is
  // added. Keys come out in sorted order, so "extra" precedes "file".
  r.provider_options = Json::parse(R"({"visualize": true, "extra": {"a": 1}})");
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  sent = to("/layout-parsing");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"extra":{"a":1},"file":")" + base64_encode("\x89PNG\r\n\x1a\n") +
                              R"(","fileType":1,"visualize":true})");
}

// For a URL input the provider sends the URL string in "file" and never fetches it itself. The
// target is a closed port, yet each run still succeeds against the fake server.
TEST_F(PaddleOcr, UrlInputsAreSentAsTheyAre) {
  const test::ClosedPort refusing;
  const std::string remote = refusing.url();
  struct Case {
    std::string url;
    std::string file_type;
  };
  // The file type comes from the URL path's extension, case-insensitively and ignoring the query.
  // ".PDF" gives 0, ".jpeg" gives 1, and a path with no extension omits fileType altogether.
  for (const Case& c : {Case{remote + "/docs/Scan.PDF?sig=abc", R"(,"fileType":0)"},
                        Case{remote + "/img/photo.jpeg", R"(,"fileType":1)"},
                        Case{remote + "/render?id=7", ""}}) {
    DocumentRequest r = request();
    r.input = UrlInput{c.url};
    ASSERT_TRUE(run_sync(run_ocr(r)).has_value()) << c.url;
    EXPECT_EQ(to("/ocr").back().body,
              R"({"file":")" + c.url + R"(")" + c.file_type + R"(,"visualize":false})");
  }
}

// Each rejection happens before any network call: a text file, options that are a JSON array, and
// a path that cannot be read. The final request count of zero confirms this.
TEST_F(PaddleOcr, RefusedInputsSendNothing) {
  DocumentRequest r = request();
  r.input = BytesInput{make_bytes("just words"), "notes.txt"};
  EXPECT_EQ(ocr_error(r),
            with_provider(input_error("paddleocr reads images and PDFs only; 'notes.txt' is neither"),
                          "paddleocr"));
  r = request();
  r.provider_options = Json::array();
  EXPECT_EQ(ocr_error(r), with_provider(input_error("paddleocr: provider_options must be an "
                                                    "object (request body fields)"),
                                        "paddleocr"));
  r = request();
  r.input = PathInput{"/nonexistent/vantorel/scan.pdf"};
  // Only the prefix of the message is fixed; the rest carries the system's reason the file could
  // not be read.
  Error missing = ocr_error(r);
  EXPECT_EQ(missing.kind, ErrorKind::input);
  EXPECT_TRUE(missing.message.starts_with("cannot read /nonexistent/vantorel/scan.pdf: "))
      << missing.message;
  EXPECT_EQ(fake.request_count(), 0u);
}

// Exercises the precedence of base URLs. With nothing set, both operations fall back to
// localhost:8080, even for the vl model.
TEST(PaddleBaseUrl, ChoiceByOperationAndModel) {
  clear_env();
  DocumentRequest r;
  EXPECT_EQ(paddleocr_base_url(r, Mode::ocr, "default"), "http://localhost:8080");
  EXPECT_EQ(paddleocr_base_url(r, Mode::parse, "vl"), "http://localhost:8080");
  {
    // OCR reads PADDLEOCR_BASE_URL. Parse prefers PADDLEOCR_PARSE_BASE_URL. The exact model name
    // "vl" uses PADDLEOCR_VL_BASE_URL for both operations, and trailing slashes are trimmed.
    EnvVar base("PADDLEOCR_BASE_URL", "http://base:1/");
    EnvVar parse("PADDLEOCR_PARSE_BASE_URL", "http://parse:2");
    EnvVar vl("PADDLEOCR_VL_BASE_URL", "http://vl:3///");
    EXPECT_EQ(paddleocr_base_url(r, Mode::ocr, "default"), "http://base:1");
    EXPECT_EQ(paddleocr_base_url(r, Mode::parse, "default"), "http://parse:2");
    EXPECT_EQ(paddleocr_base_url(r, Mode::parse, "vl"), "http://vl:3");
    EXPECT_EQ(paddleocr_base_url(r, Mode::ocr, "vl"), "http://vl:3");
    // The match on "vl" is case-sensitive, so "VL" is treated like any other model.
    EXPECT_EQ(paddleocr_base_url(r, Mode::parse, "VL"), "http://parse:2");
    {
      // A parse variable holding only blanks counts as unset, so parse falls back to
      // PADDLEOCR_BASE_URL.
      EnvVar blank("PADDLEOCR_PARSE_BASE_URL", " \t");
      EXPECT_EQ(paddleocr_base_url(r, Mode::parse, "default"), "http://base:1");
      EXPECT_EQ(paddleocr_base_url(r, Mode::parse, "vl"), "http://vl:3");
    }
    // A request base_url of blanks gives the built-in default here, even though the variables are
    // still set.
    r.base_url = "  ";
    EXPECT_EQ(paddleocr_base_url(r, Mode::parse, "vl"), "http://localhost:8080");
    // A request base_url wins over the variables. Trailing slashes are trimmed from it, but the
    // leading space is kept as given.
    r.base_url = " http://own:4/x///";
    EXPECT_EQ(paddleocr_base_url(r, Mode::ocr, "default"), " http://own:4/x");
  }
}

// Model "paddleocr/vl" makes OCR post to the VL server's layout-parsing path. The base variable
// points at a closed port, which proves it is not consulted. The result is then built from the
// parse reply.
TEST_F(PaddleOcr, VlModelParsesAtItsOwnServer) {
  fake.route("POST", "/vl/layout-parsing", FakeResponse::json(200, std::string(kParseReply)));
  const test::ClosedPort refusing;
  const std::string closed = refusing.url();
  EnvVar vl("PADDLEOCR_VL_BASE_URL", fake.url("/vl///"));
  EnvVar base("PADDLEOCR_BASE_URL", closed);
  DocumentRequest r = request("paddleocr/vl");
  // Drops the fixture's URL so that the environment variable decides the server.
  r.base_url.reset();
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(to("/vl/layout-parsing").size(), 1u);
  EXPECT_EQ(result->model, "paddleocr/vl");
  ASSERT_EQ(result->pages.size(), 3u);
  std::vector<std::string> lines;
  for (const TextSpan& l : result->pages[0].lines) lines.push_back(l.text);
  // Lines take each block's plain text, so the title reads "Report" rather than "# Report". The
  // header made only of spaces is dropped.
  EXPECT_EQ(lines, (std::vector<std::string>{"Report", "Body **bold**"}));
  // The three words are "Report", "Body" and "**bold**". They carry no box even though the title
  // block has one.
  ASSERT_EQ(result->pages[0].words.size(), 3u);
  for (const TextSpan& w : result->pages[0].words) EXPECT_FALSE(w.bbox);
  EXPECT_EQ(result->metadata.at("paddleocr_log_id"), "log-9");
}

// ---- Reply envelope and retries ------------------------------------------------

TEST(PaddleReadResponse, FailedRepliesAndShapes) {
  struct Case {
    std::uint16_t status;
    std::string body;
    Error error;
  };
  // Retryable is true only for provider and rate_limit kinds, which matches how these expectations
  // are built.
  auto http = [](ErrorKind kind, std::uint16_t status, std::string message) {
    Error e = make_error(kind, std::move(message),
                         kind == ErrorKind::provider || kind == ErrorKind::rate_limit);
    e.provider = "paddleocr";
    e.status_code = status;
    return e;
  };
  // Both the raw body and a long errorMsg are cut to 500 characters followed by "…".
  const std::string long_body(600, 'x');
  const Case cases[] = {
      {200, R"({"errorCode":500,"errorMsg":"busy"})", http(ErrorKind::provider, 500, "busy")},
      {200, R"({"errorCode":-1,"errorMsg":""})",
       http(ErrorKind::provider, 500, R"({"errorCode":-1,"errorMsg":""})")},
      {200, R"({"errorCode":70000,"errorMsg":"odd"})", http(ErrorKind::provider, 500, "odd")},
      {200, R"({"errorCode":403,"errorMsg":"no"})", http(ErrorKind::authentication, 403, "no")},
      {429, R"({"errorCode":0,"errorMsg":"slow"})", http(ErrorKind::rate_limit, 429, "slow")},
      {422, "not json", http(ErrorKind::bad_request, 422, "not json")},
      {503, long_body, http(ErrorKind::provider, 503, std::string(500, 'x') + "…")},
      {200, R"({"errorCode":500,"errorMsg":")" + long_body + R"("})",
       http(ErrorKind::provider, 500, std::string(500, 'x') + "…")},
      {200, "not json",
       provider_error("paddleocr",
                      ErrorKind::provider,
                      "unexpected response (not JSON): not json",
                      true)},
      {200, R"({"errorCode":0,"result":[]})",
       provider_error("paddleocr",
                      ErrorKind::provider,
                      R"(response has no result object: {"errorCode":0,"result":[]})",
                      true)},
      {200, R"({"errorCode":1.5,"errorMsg":"x"})",
       provider_error("paddleocr",
                      ErrorKind::provider,
                      R"(response has no result object: {"errorCode":1.5,"errorMsg":"x"})",
                      true)},
      {200, "[]", provider_error("paddleocr",
                                 ErrorKind::provider,
                                 "response has no result object: []",
                                 true)},
  };
  for (const Case& c : cases) {
    auto got = paddleocr_read_response(c.status, c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error(), c.error) << error_json(got.error());
  }
  // A good reply is returned as the whole envelope, not only "result". Keys print in sorted order.
  auto ok = paddleocr_read_response(200, R"({"errorCode":0,"result":{"x":1},"logId":"l"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(to_json_text(*ok), R"({"errorCode":0,"logId":"l","result":{"x":1}})");
}

// A 200 carrying errorCode 503 and a plain 429 are both retried, so the third call succeeds. Zero
// time scale makes the backoff waits instant.
TEST_F(PaddleOcr, TransientRepliesAreRetried) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  fake.route("POST", "/ocr",
             {FakeResponse::json(200, R"({"errorCode":503,"errorMsg":"busy"})"),
              FakeResponse::json(429, R"({"errorMsg":"slow"})"),
              FakeResponse::json(200, std::string(kOcrReply))});
  auto result = run_sync(run_ocr(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(to("/ocr").size(), 3u);
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(test::log_field(warnings[0], "provider"), "paddleocr");
  // Attempts are numbered from 0, so the second warning reports attempt 1.
  EXPECT_EQ(test::log_field(warnings[1], "attempt"), "1");

  // Replies the loop does not repeat: a bad request, and a 2xx that is not JSON.
  for (auto reply : {FakeResponse::json(400, R"({"errorMsg":"bad file"})"),
                     FakeResponse::text(200, "<html>")}) {
    fake.route("POST", "/ocr", std::move(reply));
    // Each reply in the loop adds exactly one request, showing it was sent once.
    size_t before = to("/ocr").size();
    ocr_error(request());
    EXPECT_EQ(to("/ocr").size(), before + 1);
  }
}

// A refused connection is a retryable network error with no status code. Its message names the
// full URL and how to start or point at a server.
TEST_F(PaddleOcr, RefusedConnectionNamesTheUrlAndVariables) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  const test::ClosedPort refusing;
  const std::string closed = refusing.url();
  DocumentRequest r = request();
  // Trailing slashes on the base URL are trimmed before "/layout-parsing" is appended, as the
  // message prefix shows.
  r.base_url = closed + "///";
  auto result = run_sync(run_parse(r));
  ASSERT_FALSE(result.has_value());
  const Error& e = result.error();
  EXPECT_EQ(e.kind, ErrorKind::network);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.provider, "paddleocr");
  EXPECT_EQ(e.status_code, std::nullopt);
  EXPECT_TRUE(e.message.starts_with("cannot reach PaddleOCR serving at " + closed +
                                    "/layout-parsing ("))
      << e.message;
  EXPECT_TRUE(e.message.ends_with(
      "); start it (`paddlex --serve --pipeline OCR` / `--pipeline PP-StructureV3` / "
      "`--pipeline PaddleOCR-VL`) or set PADDLEOCR_BASE_URL / PADDLEOCR_PARSE_BASE_URL / "
      "PADDLEOCR_VL_BASE_URL"))
      << e.message;
  // With the default retry count the request was repeated twice, after attempts 0 and 1.
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(test::log_field(warnings[0], "attempt"), "0");
  EXPECT_EQ(test::log_field(warnings[1], "attempt"), "1");
}

// A server that keeps answering 503 would allow up to 50 retries. The one-second deadline stops
// them first and yields a retryable timeout error. At least one retry happens before that.
TEST_F(PaddleOcr, DeadlineEndsTheRetries) {
  TimeScale fast(0.0);
  fake.route("POST", "/ocr", FakeResponse::json(503, R"({"errorMsg":"warming up"})"));
  DocumentRequest r = request();
  r.timeout_secs = 1;
  r.max_retries = 50;
  EXPECT_EQ(ocr_error(r),
            provider_error("paddleocr",
                           ErrorKind::timeout,
                           "deadline exceeded while sending request",
                           true));
  EXPECT_GE(to("/ocr").size(), 2u);
}

// ---- OCR -------------------------------------------------------------------------

TEST_F(PaddleOcr, OcrLinesWordsBoxesAndScores) {
  DocumentRequest r = request();
  r.include_raw = true;
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->model, "paddleocr/default");
  ASSERT_EQ(result->pages.size(), 3u);

  const OcrPage& p1 = result->pages[0];
  EXPECT_EQ(p1.width, 200.0);
  EXPECT_EQ(p1.height, 100.0);
  ASSERT_EQ(p1.lines.size(), 2u);
  // Outer spaces are trimmed while the inner double space is kept.
  EXPECT_EQ(p1.lines[0].text, "two  words");
  EXPECT_EQ(p1.lines[0].confidence, 0.9);
  EXPECT_EQ(p1.lines[0].bbox, (BBox{0.05, 0.2, 0.55, 0.7}));
  EXPECT_EQ(p1.lines[1].text, "one");
  EXPECT_EQ(p1.lines[1].confidence, 0.6);
  // "one" keeps score and box index 3. Its swapped corners normalize to the same box as the first
  // line.
  EXPECT_EQ(p1.lines[1].bbox, (BBox{0.05, 0.2, 0.55, 0.7}));
  // Words are the whitespace-split pieces "two", "words" and "one". Each takes its line's
  // confidence and has no box.
  ASSERT_EQ(p1.words.size(), 3u);
  EXPECT_EQ(p1.words[1].text, "words");
  EXPECT_EQ(p1.words[1].confidence, 0.9);
  EXPECT_EQ(p1.words[1].bbox, std::nullopt);
  EXPECT_EQ(p1.words[2].confidence, 0.6);
  EXPECT_EQ(p1.text, "two  words\none");

  // A null rec_boxes means no boxes even with polygons; a short score list
  // leaves later lines without confidence.
  const OcrPage& p2 = result->pages[1];
  ASSERT_EQ(p2.lines.size(), 2u);
  EXPECT_EQ(p2.lines[0].confidence, 1.0);
  EXPECT_EQ(p2.lines[0].bbox, std::nullopt);
  EXPECT_EQ(p2.lines[1].confidence, std::nullopt);

  const OcrPage& p3 = result->pages[2];
  ASSERT_EQ(p3.lines.size(), 1u);
  // The polygon on the 400x200 page gives 40/400 = 0.1, 20/200 = 0.1, 240/400 = 0.6 and 120/200 =
  // 0.6.
  EXPECT_EQ(p3.lines[0].bbox, (BBox{0.1, 0.1, 0.6, 0.6}));

  // Lines within a page are joined by one newline, and pages are joined by a blank line.
  EXPECT_EQ(result->text, "two  words\none\n\na\nb\n\npoly");
  EXPECT_EQ(result->usage.pages, 3u);
  // Only the log id is present, because numPages 3 equals the three results returned.
  EXPECT_EQ(to_json_text(Json(result->metadata)), R"({"paddleocr_log_id":"log-7"})");
  ASSERT_TRUE(result->raw);
  EXPECT_EQ(*result->raw, Json::parse(kOcrReply));
}

// Page numbers are 1-based. The open range "2-" keeps pages 2 and 3 with their original numbers.
TEST_F(PaddleOcr, OcrSelectionAndMissingResults) {
  DocumentRequest r = request();
  r.pages = "2-";
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  ASSERT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->pages[0].page_number, 2u);
  EXPECT_EQ(result->pages[1].page_number, 3u);

  // The selection is read once the reply is in.
  r.pages = "x";
  size_t before = to("/ocr").size();
  Error bad = ocr_error(r);
  EXPECT_EQ(bad.kind, ErrorKind::input);
  EXPECT_EQ(bad.message, R"(invalid page selection 'x' (expected e.g. "1-3,7"))");
  // The invalid selection still costs one request, because it is only checked after the reply
  // arrives.
  EXPECT_EQ(to("/ocr").size(), before + 1);

  // A reply with one empty result gives one empty page with no size. Truncation is recorded as 10
  // pages against 1.
  fake.route("POST", "/ocr",
             FakeResponse::json(200, R"({"result": {"dataInfo": {"numPages": 10}, "ocrResults": [{}]}})"));
  result = run_sync(run_ocr(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].text, "");
  EXPECT_TRUE(result->pages[0].lines.empty());
  EXPECT_EQ(result->pages[0].width, std::nullopt);
  EXPECT_EQ(to_json_text(result->metadata.at("paddleocr_pages_truncated")),
            R"({"document_pages":10,"returned":1})");

  // ocrResults must be an array. An object is reported as missing, and the error is retryable.
  fake.route("POST", "/ocr", FakeResponse::json(200, R"({"result": {"ocrResults": {}}})"));
  EXPECT_EQ(ocr_error(request()),
            provider_error("paddleocr",
                           ErrorKind::provider,
                           "response has no result.ocrResults",
                           true));
}

// ---- Parse -------------------------------------------------------------------------

TEST_F(PaddleOcr, ParsePagesBlocksAndMetadata) {
  DocumentRequest r = request();
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->model, "paddleocr/default");
  ASSERT_EQ(result->pages.size(), 3u);
  const Page& p1 = result->pages[0];
  EXPECT_EQ(p1.width, 800.0);
  ASSERT_EQ(p1.blocks.size(), 2u);
  EXPECT_EQ(p1.blocks[0].type, BlockType::title);
  EXPECT_EQ(p1.blocks[0].content, "# Report");
  EXPECT_EQ(p1.blocks[0].text, "Report");
  EXPECT_EQ(p1.blocks[0].bbox, (BBox{0.1, 0.1, 0.5, 0.2}));
  EXPECT_EQ(p1.blocks[0].confidence, std::nullopt);
  EXPECT_EQ(p1.blocks[1].bbox, std::nullopt);
  // Block contents are joined by a blank line to form the page markdown.
  EXPECT_EQ(p1.markdown, "# Report\n\nBody **bold**");
  // Entries without blocks give empty pages with their size.
  EXPECT_TRUE(result->pages[1].blocks.empty());
  // This result's pruned 1x1 size is ignored in favour of the dataInfo size of 800.
  EXPECT_EQ(result->pages[1].width, 800.0);
  EXPECT_TRUE(result->pages[2].blocks.empty());
  EXPECT_EQ(result->pages[2].height, 10.0);
  EXPECT_EQ(result->usage.pages, 3u);
  EXPECT_EQ(to_json_text(Json(result->metadata)),
            R"({"paddleocr_log_id":"log-9","paddleocr_pages_truncated":)"
            R"({"document_pages":4,"returned":3}})");
  EXPECT_EQ(*result->raw, Json::parse(kParseReply));

  r = request();
  // The truncation count reflects the reply's three results, not the one page selected.
  r.pages = "2";
  r.output = OutputKind::text;
  result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].page_number, 2u);
  EXPECT_EQ(result->metadata.at("paddleocr_pages_truncated").at("returned"), 3);

  // The text output kind is still set from the previous run, so the title is plain "Report"
  // without the "# " marker.
  r.pages = "1";
  result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->pages.at(0).blocks.at(0).content, "Report");
  EXPECT_EQ(result->pages.at(0).markdown, "Report\n\nBody **bold**");

  // A selection past the last result is not an error. It yields no pages and a usage of 0.
  r.pages = "5";
  result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_TRUE(result->pages.empty());
  EXPECT_EQ(result->usage.pages, 0u);

  fake.route("POST", "/layout-parsing", FakeResponse::json(200, R"({"result": {}})"));
  auto missing = run_sync(run_parse(request()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            provider_error("paddleocr",
                           ErrorKind::provider,
                           "response has no result.layoutParsingResults",
                           true));
}

// Shows how labels map to block types, markdown and plain text. Blank content drops most blocks.
// Image labels, doc_title and inline_formula keep theirs empty. Formulas are wrapped in "$$"
// unless they already start with it. Algorithms are fenced as code. Label matching is
// case-sensitive, so "Title" becomes text.
TEST(PaddleLayoutBlock, LabelsTypesAndForms) {
  struct Case {
    std::string label;
    std::string content;
    std::optional<BlockType> type;  // nothing: dropped
    std::string markdown;
    std::string text;
  };
  // A simple table becomes a pipe table. One with rowspan stays as HTML, yet its plain text still
  // comes from the table converter.
  const std::string table = "<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>";
  const std::string spanned =
      "<table><tr><td rowspan=\"2\">A</td><td>B</td></tr><tr><td>2</td></tr></table>";
  const Case cases[] = {
      {"doc_title", "Report", BlockType::title, "# Report", "Report"},
      {"doc_title", "", BlockType::title, "# ", ""},
      {"paragraph_title", "Intro", BlockType::section_header, "## Intro", "Intro"},
      {"table", table, BlockType::table, "| A | B |\n| --- | --- |\n| 1 | 2 |", "A B\n1 2"},
      {"table", spanned, BlockType::table, spanned, "A B\n2"},
      {"table", "a | b", BlockType::table, "a | b", "a | b"},
      {"table", " ", std::nullopt, "", ""},
      {"image", "", BlockType::figure, "", ""},
      {"seal", "stamp", BlockType::figure, "stamp", "stamp"},
      {"footer_image", "", BlockType::figure, "", ""},
      {"header", "", std::nullopt, "", ""},
      {"header", "H", BlockType::header, "H", "H"},
      {"number", "7", BlockType::footer, "7", "7"},
      {"vision_footnote", "n", BlockType::footnote, "n", "n"},
      {"formula", "x^2", BlockType::formula, "$$\nx^2\n$$", "x^2"},
      {"display_formula", "$$y$$", BlockType::formula, "$$y$$", "$$y$$"},
      {"inline_formula", "", BlockType::formula, "$$\n\n$$", ""},
      {"figure_table_chart_title", "Fig 1", BlockType::caption, "Fig 1", "Fig 1"},
      {"chart_title", "", std::nullopt, "", ""},
      {"algorithm", "for i", BlockType::other, "```\nfor i\n```", "for i"},
      {"formula_number", "(1)", BlockType::other, "(1)", "(1)"},
      {"formula_number", "", std::nullopt, "", ""},
      {"Title", "cap", BlockType::text, "cap", "cap"},
      {"text", "  ", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    Json element = Json::object();
    element["block_label"] = c.label;
    element["block_content"] = c.content;
    // With no page size given, no block gets a box. The page number 4 is passed through to every
    // block.
    auto block = paddleocr_layout_block(element, std::nullopt, 4);
    ASSERT_EQ(block.has_value(), c.type.has_value()) << c.label << " " << c.content;
    if (!block) continue;
    EXPECT_EQ(block->type, *c.type) << c.label;
    EXPECT_EQ(block->content, c.markdown) << c.label;
    EXPECT_EQ(block->text, c.text) << c.label;
    EXPECT_EQ(block->page_number, 4u);
    EXPECT_EQ(block->bbox, std::nullopt);
  }
  // No label, a label or content of another type, not an object.
  EXPECT_EQ(paddleocr_layout_block(Json::parse(R"({"block_content": "x"})"), std::nullopt, 1)
                ->type,
            BlockType::text);
  EXPECT_FALSE(paddleocr_layout_block(Json::parse(R"({"block_label": "text", "block_content": 5})"),
                                      std::nullopt, 1));
  EXPECT_FALSE(paddleocr_layout_block(Json::parse(R"("text")"), std::nullopt, 1));
  // A box needs the page size.
  Json boxed = Json::parse(R"({"block_label": "text", "block_content": "x", "block_bbox": [0, 0, 5, 5]})");
  EXPECT_EQ(paddleocr_layout_block(boxed, std::nullopt, 1)->bbox, std::nullopt);
  // The box [0, 0, 5, 5] on a 10x10 page gives 0, 0, 0.5 and 0.5.
  EXPECT_EQ(paddleocr_layout_block(boxed, PixelSize{10, 10}, 1)->bbox, (BBox{0, 0, 0.5, 0.5}));
}

// ---- Sizes, boxes, metadata ------------------------------------------------------

TEST(PaddleReply, PageSizes) {
  Json pdf = Json::parse(R"({"type": "pdf", "numPages": 3, "pages": [
      {"width": 100, "height": 50}, {"width": "wide", "height": 50}, {"width": 3.5, "height": 2}]})");
  Json image = Json::parse(R"({"type": "image", "width": 800, "height": 600})");
  Json pruned = Json::parse(R"({"width": 7, "height": 9})");
  Json null;
  EXPECT_EQ(paddleocr_page_sizes(&pdf, 0, null), (PixelSize{100, 50}));
  EXPECT_EQ(paddleocr_page_sizes(&pdf, 2, null), (PixelSize{3.5, 2}));
  EXPECT_EQ(paddleocr_page_sizes(&pdf, 1, pruned), (PixelSize{7, 9}));
  EXPECT_EQ(paddleocr_page_sizes(&pdf, 3, null), std::nullopt);
  // For an image, the top-level width and height win over both the index and the pruned size.
  EXPECT_EQ(paddleocr_page_sizes(&image, 5, pruned), (PixelSize{800, 600}));
  EXPECT_EQ(paddleocr_page_sizes(nullptr, 0, pruned), (PixelSize{7, 9}));
  EXPECT_EQ(paddleocr_page_sizes(nullptr, 0, null), std::nullopt);
}

// Boxes may be four numbers or a list of points, in any corner order, normalized by the 200x100
// page. In the point list, items that are not points are skipped, and a point's first two numbers
// are used.
TEST(PaddleReply, Boxes) {
  const PixelSize page{200, 100};
  struct Case {
    std::string value;
    std::optional<BBox> box;
  };
  const Case cases[] = {
      {"[10, 20, 110, 70]", BBox{0.05, 0.2, 0.55, 0.7}},
      {"[110, 70, 10, 20]", BBox{0.05, 0.2, 0.55, 0.7}},
      {"[[10, 20], [110, 20], [110, 70], [10, 70]]", BBox{0.05, 0.2, 0.55, 0.7}},
      {"[[10, 20, 9], \"x\", [5], [110, 70]]", BBox{0.05, 0.2, 0.55, 0.7}},
      {"[-10, 20, 300, 70]", BBox{0, 0.2, 1, 0.7}},
      {"[10, 20, 110]", std::nullopt},
      {"[10, \"a\", 20, 110, 70, 999]", BBox{0.05, 0.2, 0.55, 0.7}},
      {"[[5]]", std::nullopt},
      {"[[50, 50]]", BBox{0.25, 0.5, 0.25, 0.5}},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paddleocr_points_bbox(Json::parse(c.value), page), c.box) << c.value;
  // No page size, or a zero width, gives no box.
  EXPECT_EQ(paddleocr_points_bbox(Json::parse("[10, 20, 110, 70]"), std::nullopt), std::nullopt);
  EXPECT_EQ(paddleocr_points_bbox(Json::parse("[10, 20, 110, 70]"), PixelSize{0, 100}),
            std::nullopt);
}

// The log id is kept only when it is a string. Truncation is reported only when numPages is an
// integer above the returned count. 3.0 and -4 are ignored, as is a reply that is not an object.
TEST(PaddleReply, Metadata) {
  struct Case {
    std::string reply;
    size_t count;
    std::string metadata;
  };
  const Case cases[] = {
      {R"({"logId": "L", "result": {"dataInfo": {"numPages": 10}}})", 3,
       R"({"paddleocr_log_id":"L","paddleocr_pages_truncated":{"document_pages":10,"returned":3}})"},
      {R"({"logId": 5, "result": {"dataInfo": {"numPages": 3}}})", 3, "{}"},
      {R"({"result": {"dataInfo": {"numPages": 3.0}}})", 1, "{}"},
      {R"({"result": {"dataInfo": {"numPages": -4}}})", 1, "{}"},
      {R"([1])", 0, "{}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_json_text(Json(paddleocr_page_metadata(Json::parse(c.reply), c.count))),
              c.metadata)
        << c.reply;
}

// ---- HTML tables as text ------------------------------------------------------------

TEST(TableHtmlToText, RowsAndCells) {
  struct Case {
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      {"<table><tr><th>Name</th><th>Qty</th></tr><tr><td>Apple</td><td>3</td></tr></table>",
       "Name Qty\nApple 3"},
      {"<TABLE><TR><TD>a</TD></TR></TABLE>", "a"},
      {"<tr><td></td><td>x</td></tr>", "x"},
      {"<tr></tr><tr><td>y</td></tr>", "\ny"},
      {"<tr><td>Total&nbsp;<b>42</b> &amp; more</td></tr>", "Total 42 & more"},
      {"<tr><td>a<td>b", "a b"},
      {"<p>Hello &amp; bye</p>", "Hello & bye"},
      {"", ""},
      {"<tr><td class=\"c\">a</td><td/>b<tdx>c</tdx><thead>d</thead></tr>", "a b c d"},
      {"<table><tr><td colspan=\"2\">wide</td></tr>\n<tr>\n<td>1</td>\n<td>2</td></tr>", "wide\n1 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(table_html_to_text(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace vantorel

// Docling against a fake docling-serve on 127.0.0.1: the conversion request,
// task polling, result reading and metadata, every failure with its kind and
// text; and the conversion of docling's document JSON into pages and blocks.
#include "providers/docling/docling.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "http.hpp"
#include "lib.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"
#include "text.hpp"
#include "wire.hpp"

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

// The three endpoints of the asynchronous conversion. The poll and result paths carry the task id
// "t-1" that the submit route below returns, so they are only hit when the provider builds its
// follow-up requests from the id it was given.
constexpr std::string_view kSubmit = "/v1/convert/source/async";
constexpr std::string_view kPoll = "/v1/status/poll/t-1";
constexpr std::string_view kResult = "/v1/result/t-1";

// Two sized pages: a title and a paragraph on page 1, nothing on page 2.
constexpr std::string_view kDocument = R"({
  "pages": {"1": {"page_no": 1, "size": {"width": 100, "height": 200}},
            "2": {"page_no": 2, "size": {"width": 100, "height": 200}}},
  "furniture": {"children": []},
  "body": {"children": [{"$ref": "#/texts/0"}, {"$ref": "#/texts/1"}]},
  "texts": [
    {"label": "title", "text": "Report",
     "prov": [{"page_no": 1, "bbox": {"l": 10, "t": 190, "r": 90, "b": 170, "coord_origin": "BOTTOMLEFT"}}]},
    {"label": "text", "text": " Hello world ", "prov": [{"page_no": 1}]}
  ]})";

// Wraps kDocument as document.json_content and puts `extra` first in the outer object, followed by
// a comma. `extra` must therefore be a bare member list with no trailing comma. For example,
// `"processing_time":"slow","errors":[]` gives
// `{"processing_time":"slow","errors":[],"document":{"json_content":...}}`.
std::string result_body(std::string_view extra = R"("status":"success")") {
  return "{" + std::string(extra) + R"(,"document":{"json_content":)" + std::string(kDocument) +
         "}}";
}

// Every test starts from the happy path: submit returns t-1, the first poll reports success, and
// the result holds kDocument. Tests replace single routes to steer one step at a time.
class DoclingParse : public ::testing::Test {
 protected:
  // Both variables are cleared so that values in the developer's environment cannot change which
  // key or base URL a test sees. Tests that need them set them through EnvVar.
  void SetUp() override {
    ::unsetenv("DOCLING_API_KEY");
    ::unsetenv("DOCLING_BASE_URL");
    fake.route("POST", std::string(kSubmit), FakeResponse::json(200, R"({"task_id":"t-1"})"));
    fake.route("GET", std::string(kPoll), FakeResponse::json(200, R"({"task_status":"success"})"));
    fake.route("GET", std::string(kResult), FakeResponse::json(200, result_body()));
  }

  DocumentRequest request() const { return test::keyless_request(fake, "docling"); }

  std::vector<RecordedRequest> to(std::string_view path) const { return fake.requests_to(path); }

  // Runs a parse to completion and keeps only its error, for tests that expect the conversion to
  // fail.
  Error parse_error(DocumentRequest r) { return failure_of(run_sync(run_parse(std::move(r)))); }

  FakeHttpServer fake;
};

// ---- Requests --------------------------------------------------------------

TEST_F(DoclingParse, SubmitsPollsFetchesAndConverts) {
  DocumentRequest r = request();
  // The selection is sent to the server as its hull [2,9], but the result is cut back to the
  // selection itself. The document has only pages 1 and 2, so page 2 alone survives.
  r.pages = "2-4,9";
  r.language = "deu";
  r.api_key = "dk-1";
  // These are merged into the generated options. do_ocr is added, and to_formats replaces the
  // default ["json"], as the body below shows.
  r.provider_options = Json::parse(R"({"do_ocr": false, "to_formats": ["md", "json"]})");
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto submits = to(kSubmit);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].method, "POST");
  // Keys come out in sorted order. ocr_lang is the request language wrapped in a one-element
  // array, and the file input travels inline as a base64 source named doc.pdf.
  EXPECT_EQ(submits[0].body,
            R"({"options":{"do_ocr":false,"image_export_mode":"placeholder","include_images":false,)"
            R"("ocr_lang":["deu"],"page_range":[2,9],"to_formats":["md","json"]},)"
            R"("sources":[{"base64_string":"JVBERi0xLjQgdGlueQ==","filename":"doc.pdf","kind":"file"}]})");
  EXPECT_EQ(submits[0].header("content-type"), "application/json");
  // Exactly three exchanges: one submit, one poll (which already reports success), and one result
  // fetch. The request key is sent on each of them.
  ASSERT_EQ(fake.requests().size(), 3u);
  for (const auto& q : fake.requests()) EXPECT_EQ(q.header("x-api-key"), "dk-1") << q.path;
  EXPECT_EQ(to(kPoll).size(), 1u);
  EXPECT_EQ(to(kResult).size(), 1u);

  // Pages 2 to 9 were asked for; only page 2 is selected and it has no content.
  EXPECT_EQ(result->model, "docling/default");
  EXPECT_EQ(result->provider, "docling");
  EXPECT_EQ(result->provider_job_id, "t-1");
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].page_number, 2u);
  EXPECT_EQ(result->pages[0].width, 100.0);
  EXPECT_EQ(result->usage.pages, 1u);
  EXPECT_EQ(result->metadata.at("docling_status"), "success");
  // raw stays empty because include_raw was not set.
  EXPECT_FALSE(result->raw);

  // With no selection both pages return. Blocks are joined by a blank line, the title gains "# ",
  // and the padded paragraph is trimmed.
  r.pages.reset();
  result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  ASSERT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->markdown, "# Report\n\nHello world");
  EXPECT_EQ(result->text, "Report\n\nHello world");
  const Block& title = result->pages[0].blocks.at(0);
  EXPECT_EQ(title.type, BlockType::title);
  // The page is 100 x 200 with a bottom-left origin, so l 10/100 = 0.1, top (200-190)/200 = 0.05,
  // r 90/100 = 0.9 and bottom (200-170)/200 = 0.15.
  EXPECT_EQ(title.bbox, (BBox{0.1, 0.05, 0.9, 0.15}));
  EXPECT_EQ(result->pages[1].blocks.size(), 0u);
  EXPECT_EQ(result->usage.pages, 2u);
}

TEST(DoclingOptions, PageRangeIsTheHullOfTheSelection) {
  struct Case {
    std::string pages;
    std::string range;
  };
  // page_range is always [lowest, highest] of the selection, whatever order the parts are written
  // in. An open end becomes the largest 64-bit signed integer.
  for (const Case& c : {Case{"3", "[3,3]"}, Case{"2-4,9", "[2,9]"}, Case{"9,2-4", "[2,9]"},
                        Case{"5-", "[5,9223372036854775807]"},
                        Case{"7-8,2-", "[2,9223372036854775807]"}}) {
    DocumentRequest r;
    auto selection = parse_page_selection(c.pages);
    ASSERT_TRUE(selection.has_value());
    Json options = docling_options(r, *selection);
    EXPECT_EQ(to_json_text(options["page_range"]), c.range) << c.pages;
    // Without a language no ocr_lang key is written at all.
    EXPECT_FALSE(options.contains("ocr_lang"));
  }
  DocumentRequest r;
  r.language = "chi_sim+eng";
  // With no selection page_range is left out. The language is passed as a single string and not
  // split at '+'. These are the default options the provider always adds.
  EXPECT_EQ(to_json_text(docling_options(r, std::nullopt)),
            R"({"image_export_mode":"placeholder","include_images":false,)"
            R"("ocr_lang":["chi_sim+eng"],"to_formats":["json"]})");
}

TEST_F(DoclingParse, UrlInputIsSentAsAnHttpSourceNotDownloaded) {
  // Nothing listens on this port. If the provider tried to download the URL the parse would fail,
  // so success shows the URL is only handed on.
  const test::ClosedPort refusing;
  const std::string remote = refusing.url("/files/scan.pdf?sig=abc");
  DocumentRequest r = request();
  r.input = UrlInput{remote};
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  auto submits = to(kSubmit);
  ASSERT_EQ(submits.size(), 1u);
  auto body = Json::parse(submits[0].body);
  // The URL, including its query string, is sent verbatim as an http source.
  EXPECT_EQ(to_json_text(body["sources"]), R"([{"kind":"http","url":")" + remote + R"("}])");
}

TEST_F(DoclingParse, KeyAndBaseUrlChoice) {
  // The variable's base URL loses its trailing slash; the variable's key is sent.
  {
    EnvVar base("DOCLING_BASE_URL", fake.url() + "/");
    EnvVar key("DOCLING_API_KEY", "env-key");
    DocumentRequest r = request();
    r.base_url.reset();
    ASSERT_TRUE(run_sync(run_parse(r)).has_value());
    ASSERT_EQ(to(kSubmit).size(), 1u);
    // The target equals kSubmit exactly. If the trailing slash were kept, the path would start
    // with a double slash and miss the route.
    EXPECT_EQ(to(kSubmit)[0].target, kSubmit);
    EXPECT_EQ(to(kSubmit)[0].header("x-api-key"), "env-key");

    // A blank request key is no key, and does not fall back to the variable.
    r.api_key = "  ";
    // The second submit uses the blank key, so the assertions below look at the second recorded
    // request and at the latest result fetch.
    ASSERT_TRUE(run_sync(run_parse(r)).has_value());
    ASSERT_EQ(to(kSubmit).size(), 2u);
    auto submits = to(kSubmit);
    EXPECT_EQ(submits[1].header("x-api-key"), std::nullopt);
    EXPECT_EQ(to(kResult).back().header("x-api-key"), std::nullopt);

    // A blank request base URL selects the default, whatever the variable says.
    r.base_url = " ";
    // The default applies only to a blank value. With the field reset, the variable is used, as
    // the next line shows.
    EXPECT_EQ(docling_base_url(r), "http://localhost:5001");
    r.base_url.reset();
    EXPECT_EQ(docling_base_url(r), fake.url());
  }
  // The EnvVar guards have gone out of scope, so neither variable is set any longer and the
  // request has no key from any source.
  DocumentRequest r = request();
  EXPECT_EQ(docling_api_key(r), std::nullopt);
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  EXPECT_EQ(to(kSubmit).back().header("x-api-key"), std::nullopt);
}

TEST_F(DoclingParse, PollsUntilAnEndStateWithGrowingWaits) {
  // Waits are skipped and not slept, and the skipped time is tallied so the wait sequence can be
  // checked below.
  TimeScale fast(0.0);
  // The poll replies are served in order. Pending, started, a non-string status and a non-object
  // reply all count as "not finished". Only the fifth reply, partial_success, ends polling; the
  // result is then fetched with its default success body.
  fake.route("GET", std::string(kPoll),
             {FakeResponse::json(200, R"({"task_status":"pending"})"),
              FakeResponse::json(200, R"({"task_status":"started"})"),
              FakeResponse::json(200, R"({"task_status":7})"), FakeResponse::json(200, "[]"),
              FakeResponse::json(200, R"({"task_status":"partial_success"})")});
  auto started = runtime_now();
  const auto skipped_before = test::skipped_wait_time();
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(to(kPoll).size(), 5u);
  EXPECT_EQ(to(kResult).size(), 1u);
  // Four waits: 0.5 + 0.75 + 1.125 + 1.6875 s of test time, and no other
  // (the requests take real time, as long as a loaded machine needs).
  EXPECT_GE(runtime_now() - started, 4062ms);
  // Each wait is 1.5 times the previous one, starting at 0.5 s. Four waits give 0.5 + 0.75 + 1.125
  // + 1.6875 = 4.0625 s.
  EXPECT_NEAR(std::chrono::duration<double>(test::skipped_wait_time() - skipped_before).count(),
              4.0625, 1e-4);
}

// ---- Results and metadata ---------------------------------------------------------

TEST_F(DoclingParse, ResultStatusErrorsAndMetadata) {
  // A richer result body. Errors are reported by error_message when that is a string. Otherwise
  // the entry's JSON text is used, so {"code":7} appears as an escaped string. An empty message is
  // kept as "".
  fake.route("GET", std::string(kResult),
             FakeResponse::json(200, result_body(
                                         R"("status":"partial_success","processing_time":2.5,)"
                                         R"("confidence":{"mean_grade":"good"},)"
                                         R"("errors":[{"error_message":"page 2 timed out"},)"
                                         R"({"code":7},{"error_message":""}])")));
  DocumentRequest r = request();
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->metadata.at("docling_status"), "partial_success");
  EXPECT_EQ(result->metadata.at("docling_processing_time_s"), 2.5);
  EXPECT_EQ(to_json_text(result->metadata.at("docling_confidence")), R"({"mean_grade":"good"})");
  EXPECT_EQ(to_json_text(result->metadata.at("docling_errors")),
            R"(["page 2 timed out","{\"code\":7}",""])");
  ASSERT_TRUE(result->raw);
  // With include_raw set, raw is the whole result reply, not just the document.
  EXPECT_EQ(*result->raw,
            Json::parse(result_body(R"("status":"partial_success","processing_time":2.5,)"
                                    R"("confidence":{"mean_grade":"good"},)"
                                    R"("errors":[{"error_message":"page 2 timed out"},)"
                                    R"({"code":7},{"error_message":""}])")));

  // Without a status the result counts as a success; nothing else is recorded.
  fake.route("GET", std::string(kResult),
             FakeResponse::json(200, result_body(R"("processing_time":"slow","errors":[])")));
  result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->metadata.at("docling_status"), "success");
  EXPECT_FALSE(result->metadata.contains("docling_processing_time_s"));
  EXPECT_FALSE(result->metadata.contains("docling_errors"));
  EXPECT_FALSE(result->metadata.contains("docling_confidence"));
}

TEST_F(DoclingParse, OcrComesFromTheParseResult) {
  DocumentRequest r = request();
  // OCR output is built from the parse result. Page 1's title and paragraph become two lines, and
  // its three words are Report, Hello and world.
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->model, "docling/default");
  ASSERT_EQ(result->pages.size(), 2u);
  ASSERT_EQ(result->pages[0].lines.size(), 2u);
  EXPECT_EQ(result->pages[0].lines[1].text, "Hello world");
  EXPECT_EQ(result->pages[0].words.size(), 3u);
}

// ---- Failures --------------------------------------------------------------------

TEST_F(DoclingParse, FinalFailureStatusEndsWithoutFetchingTheResult) {
  struct Case {
    std::string status;
    std::string message;
  };
  // The message is built from error_message when it is non-empty. With an empty message it comes
  // from the JSON text of `failure`. When both exist they are joined by "; " (so the string "oom"
  // keeps its quotes). When neither exists, a fixed fallback is used.
  for (const Case& c : {
           Case{R"({"task_status":"failure","error_message":"boom"})", "conversion failed: boom"},
           Case{R"({"task_status":"failure","error_message":"","failure":{"code":3}})",
                R"(conversion failed: {"code":3})"},
           Case{R"({"task_status":"failure","error_message":"boom","failure":"oom"})",
                R"(conversion failed: boom; "oom")"},
           Case{R"({"task_status":"failure","failure":null})",
                "conversion failed: task_status=failure with no message"},
       }) {
    fake.route("GET", std::string(kPoll), FakeResponse::json(200, c.status));
    Error e = parse_error(request());
    Error want = provider_error("docling", ErrorKind::provider, c.message, true);
    // The task id is attached to the error so the failed server job can be traced.
    want.job_id = "t-1";
    EXPECT_EQ(e, want) << c.status;
  }
  // Across all four cases the result endpoint is never called, because a failure status ends the
  // task before any fetch.
  EXPECT_EQ(to(kResult).size(), 0u);
}

TEST_F(DoclingParse, ResultFailures) {
  struct Case {
    std::string body;
    Error error;
  };
  const std::string no_doc = R"({"status":"success","document":{"md_content":"x"}})";
  // The result's own status decides the outcome: a non-success status gives "conversion <status>"
  // followed by its errors. A missing json_content, a json_content that is not an object, or a
  // reply that is not an object all give the same "no document" message.
  for (const Case& c : {
           Case{R"({"status":"skipped","errors":[]})",
                provider_error("docling",
                               ErrorKind::provider,
                               "conversion skipped: status=skipped",
                               true)},
           Case{R"({"status":"failure","errors":[{"error_message":"a"},"b"]})",
                provider_error("docling",
                               ErrorKind::provider,
                               R"(conversion failure: a; "b")",
                               true)},
           Case{no_doc,
                provider_error("docling",
                               ErrorKind::provider,
                               "result has no document.json_content",
                               true)},
           Case{R"({"document":{"json_content":[]}})",
                provider_error("docling",
                               ErrorKind::provider,
                               "result has no document.json_content",
                               true)},
           Case{"[1]",
                provider_error("docling",
                               ErrorKind::provider,
                               "result has no document.json_content",
                               true)},
       }) {
    // A skipped task still has its result fetched.
    fake.route("GET", std::string(kPoll), FakeResponse::json(200, R"({"task_status":"skipped"})"));
    fake.route("GET", std::string(kResult), FakeResponse::json(200, c.body));
    EXPECT_EQ(parse_error(request()), c.error) << c.body;
  }
}

TEST_F(DoclingParse, SubmissionFailures) {
  // A task_id that is not a string counts as missing. The whole reply body is quoted in the
  // message.
  fake.route("POST", std::string(kSubmit), FakeResponse::json(200, R"({"id":"x","task_id":7})"));
  EXPECT_EQ(parse_error(request()),
            provider_error("docling",
                           ErrorKind::provider,
                           R"(no task_id in {"id":"x","task_id":7})",
                           true));

  // An undecodable reply.
  fake.route("POST", std::string(kSubmit), FakeResponse::text(200, "<html>busy</html>"));
  // The cause is taken from the same JSON reader the provider uses, so the expected text cannot
  // drift from the parser's own wording.
  std::string cause = read_json_value("<html>busy</html>").error();
  EXPECT_EQ(parse_error(request()),
            provider_error("docling", ErrorKind::provider,
                           "unexpected response shape: " + cause +
                               "; body starts: <html>busy</html>",
                           true));

  // HTTP errors: 401 is not retried.
  fake.route("POST", std::string(kSubmit), FakeResponse::json(401, R"({"detail":"bad key"})"));
  size_t before = to(kSubmit).size();
  Error e = parse_error(request());
  EXPECT_EQ(e.kind, ErrorKind::authentication);
  EXPECT_EQ(e.message, "bad key");
  EXPECT_EQ(e.status_code, 401);
  // Exactly one more submit was sent and polling never started, so the 401 was not retried.
  EXPECT_EQ(to(kSubmit).size(), before + 1);
  EXPECT_EQ(to(kPoll).size(), 0u);
}

TEST_F(DoclingParse, RefusedInputsSendNothing) {
  DocumentRequest r = request();
  // A JSON array is refused; provider_options must be an object.
  r.provider_options = Json::array();
  Error options = parse_error(r);
  EXPECT_EQ(options, with_provider(input_error("docling: provider_options must be an object "
                                               "(docling-serve `options`)"),
                                   "docling"));
  r = request();
  // Page numbers start at 1, so a range beginning at 0 is rejected.
  r.pages = "0-2";
  Error pages = parse_error(r);
  EXPECT_EQ(pages.kind, ErrorKind::input);
  EXPECT_EQ(pages.message, R"(invalid page selection '0-2' (expected e.g. "1-3,7"))");
  r = request();
  r.input = BytesInput{make_bytes(""), "empty.pdf"};
  EXPECT_EQ(parse_error(r).message, "input bytes are empty");
  // None of the three refusals reached the server: each input is checked before any request is
  // sent.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(DoclingParse, TransientErrorsAreRetried) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  // Each route fails once, with 503 on submit and 502 on the result fetch, and then succeeds. A
  // single retry per step is enough.
  fake.route("POST", std::string(kSubmit),
             {FakeResponse::json(503, R"({"message":"warming up"})"),
              FakeResponse::json(200, R"({"task_id":"t-1"})")});
  fake.route("GET", std::string(kResult),
             {FakeResponse::json(502, "bad gateway"), FakeResponse::json(200, result_body())});
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(to(kSubmit).size(), 2u);
  EXPECT_EQ(to(kResult).size(), 2u);
  // One warning is logged per retried exchange, each naming the provider.
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(test::log_field(warnings[0], "provider"), "docling");

  // A status poll is never retried.
  fake.route("GET", std::string(kPoll), FakeResponse::json(503, R"({"message":"down"})"));
  Error e = parse_error(request());
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_EQ(e.status_code, 503);
  EXPECT_EQ(e.message, "down");
  EXPECT_EQ(to(kPoll).size(), 2u);
}

TEST_F(DoclingParse, RefusedConnectionIsRetriedThenExplained) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  const test::ClosedPort refusing;
  const std::string closed = refusing.url();
  DocumentRequest r = request();
  r.base_url = closed;
  // Two retries mean three connection attempts. Only the two retries log a warning, numbered from
  // 0.
  r.max_retries = 2;
  Error e = parse_error(r);
  EXPECT_EQ(e.kind, ErrorKind::network);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.provider, "docling");
  EXPECT_EQ(e.status_code, std::nullopt);
  // The message wraps the connection error and ends with hints for starting a server or setting
  // DOCLING_BASE_URL.
  EXPECT_TRUE(e.message.starts_with("cannot reach docling-serve (")) << e.message;
  EXPECT_TRUE(e.message.ends_with(
      "); start one (`docker run -p 5001:5001 quay.io/docling-project/docling-serve` or "
      "`pip install docling-serve && docling-serve run`) or set DOCLING_BASE_URL"))
      << e.message;
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(test::log_field(warnings[0], "attempt"), "0");
  EXPECT_EQ(test::log_field(warnings[1], "attempt"), "1");
}

TEST_F(DoclingParse, DeadlineWhileWaitingForTheTask) {
  TimeScale fast(0.0);
  // The task never leaves "started", so only the deadline can end the wait.
  fake.route("GET", std::string(kPoll), FakeResponse::json(200, R"({"task_status":"started"})"));
  DocumentRequest r = request();
  // With growing waits of 0.5, 0.75, 1.125 and 1.6875 s, four seconds run out during polling. The
  // parse then fails with a timeout, and no result is fetched.
  r.timeout_secs = 4;
  EXPECT_EQ(parse_error(r), provider_error("docling",
                                           ErrorKind::timeout,
                                           "deadline exceeded while waiting for job to finish",
                                           true));
  EXPECT_EQ(to(kResult).size(), 0u);
}

// ---- Document conversion ---------------------------------------------------------

std::vector<Page> convert(std::string_view doc, OutputKind output = OutputKind::markdown,
                          std::optional<std::string> pages = std::nullopt) {
  // The selection string is assumed to be valid. `doc.size()` stands for the reply length from
  // which the table budget is derived.
  std::optional<PageSelection> selection;
  if (pages) selection = *parse_page_selection(*pages);
  return docling_document_pages(Json::parse(doc), output, selection, doc.size());
}

TEST(DoclingDocument, SizedPagesWithoutContentAreKept) {
  // Entries are keyed by their page_no when present, otherwise by the numeric key, so "+1" is page
  // 1. An entry without both width and height is dropped, as is one with no usable number like
  // "x". Under key "7", page_no 2 gives page 2 its size.
  auto pages = convert(R"({"body": {"children": []}, "furniture": {},
    "pages": {"3": {"page_no": 3, "size": {"width": 10, "height": 20}},
              "+1": {"size": {"width": 1.5, "height": 2}},
              "2": {"page_no": 2, "size": {"width": 10}},
              "x": {"size": {"width": 10, "height": 20}},
              "7": {"page_no": 2, "size": {"width": 30, "height": 40}}}})");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].page_number, 1u);
  EXPECT_EQ(pages[0].width, 1.5);
  // Page 2's own entry has no height; the entry under key "7" says it is page 2.
  EXPECT_EQ(pages[1].page_number, 2u);
  EXPECT_EQ(pages[1].width, 30.0);
  EXPECT_EQ(pages[2].page_number, 3u);
  EXPECT_EQ(pages[2].height, 20.0);
  EXPECT_TRUE(pages[2].blocks.empty());
  // A page with a size but no content is still returned, with no blocks and empty markdown.
  EXPECT_EQ(pages[2].markdown, "");
}

TEST(DoclingDocument, ReadingOrderLayersAndSharedItems) {
  // The references include a missing index, a path without "#/", a non-string $ref and a key-value
  // item. None of them produce a block. texts/6 refers back to texts/1, and the walk stops there.
  auto pages = convert(R"({
    "furniture": {"children": [{"$ref": "#/texts/3"}]},
    "body": {"children": [{"$ref": "#/texts/0"}, {"$ref": "#/texts/1"}, {"$ref": "#/texts/3"},
                          {"$ref": "#/groups/0"}, {"$ref": "#/texts/2"}, {"$ref": "#/texts/9"},
                          {"$ref": "texts/1"}, {"$ref": 5}, {"$ref": "#/key_value_items/0"}]},
    "groups": [{"label": "list", "children": [{"$ref": "#/texts/4"}, {"$ref": "#/texts/5"}]}],
    "key_value_items": [{"label": "key_value_region", "text": "kv"}],
    "texts": [
      {"label": "page_footer", "text": "page 1 of 1"},
      {"label": "text", "text": "Body one", "children": [{"$ref": "#/texts/6"}]},
      {"label": "page_header", "text": "ACME Corp"},
      {"label": "text", "text": "Shared furniture"},
      {"label": "list_item", "text": "first", "enumerated": false, "marker": "•"},
      {"label": "list_item", "text": "second", "enumerated": true, "marker": " 4) "},
      {"label": "caption", "text": "nested child", "children": [{"$ref": "#/texts/1"}]}
    ]})");
  ASSERT_EQ(pages.size(), 1u);
  std::vector<std::string> contents;
  for (const Block& b : pages[0].blocks) contents.push_back(b.content);
  // Furniture comes first. The page header comes next and the footer last, even though the body
  // lists the footer first and the header near the end. texts/3 is listed by both furniture and
  // body but appears once. The bullet "•" becomes "- ", and the enumerated marker is trimmed and
  // used as given.
  EXPECT_EQ(contents, (std::vector<std::string>{"Shared furniture", "ACME Corp", "Body one",
                                                "nested child", "- first", "4) second",
                                                "page 1 of 1"}));
  EXPECT_EQ(pages[0].blocks[1].type, BlockType::header);
  EXPECT_EQ(pages[0].blocks[4].type, BlockType::list);
  EXPECT_EQ(pages[0].blocks[6].type, BlockType::footer);
  // None of these items has a prov, so no block gets a box or a confidence. Every block still has
  // plain text.
  for (const Block& b : pages[0].blocks) {
    EXPECT_FALSE(b.confidence);
    EXPECT_FALSE(b.bbox);
    EXPECT_TRUE(b.text);
  }
}

TEST(DoclingDocument, TextLabelsRenderTheirMarkdown) {
  struct Case {
    std::string item;
    BlockType type;
    std::string markdown;
  };
  // A section header of level n gets n + 1 hashes, capped at six. A missing level, a level at or
  // below 0, or a non-integer level all default to "##". An enumerated item without a usable
  // marker becomes "1.". A non-enumerated item is always "- ". Labels are case-sensitive, so
  // "Title" is plain text.
  const Case cases[] = {
      {R"({"label": "title", "text": "T"})", BlockType::title, "# T"},
      {R"({"label": "section_header", "text": "S", "level": 3})", BlockType::section_header,
       "#### S"},
      {R"({"label": "section_header", "text": "S", "level": 1})", BlockType::section_header,
       "## S"},
      {R"({"label": "section_header", "text": "S", "level": 9})", BlockType::section_header,
       "###### S"},
      {R"({"label": "section_header", "text": "S", "level": 0})", BlockType::section_header,
       "## S"},
      {R"({"label": "section_header", "text": "S", "level": -2})", BlockType::section_header,
       "## S"},
      {R"({"label": "section_header", "text": "S", "level": 2.0})", BlockType::section_header,
       "## S"},
      {R"({"label": "section_header", "text": "S"})", BlockType::section_header, "## S"},
      {R"({"label": "list_item", "text": "L", "enumerated": true})", BlockType::list, "1. L"},
      {R"({"label": "list_item", "text": "L", "enumerated": true, "marker": "  "})",
       BlockType::list, "1. L"},
      {R"({"label": "list_item", "text": "L", "marker": "*"})", BlockType::list, "- L"},
      {R"({"label": "code", "text": "x = 1"})", BlockType::other, "```\nx = 1\n```"},
      {R"({"label": "formula", "text": "E=mc^2"})", BlockType::formula, "$$\nE=mc^2\n$$"},
      {R"({"label": "caption", "text": "C"})", BlockType::caption, "C"},
      {R"({"label": "footnote", "text": "F"})", BlockType::footnote, "F"},
      {R"({"label": "checkbox_selected", "text": "yes"})", BlockType::text, "[x] yes"},
      {R"({"label": "checkbox_unselected", "text": "no"})", BlockType::text, "[ ] no"},
      {R"({"label": "Title", "text": "t"})", BlockType::text, "t"},
      {R"({"text": " plain "})", BlockType::text, "plain"},
  };
  for (const Case& c : cases) {
    // Each case is a document with one text item in the body and no pages map, so the block lands
    // on page 1.
    auto pages = convert(R"({"body": {"children": [{"$ref": "#/texts/0"}]}, "texts": [)" +
                         c.item + "]}");
    ASSERT_EQ(pages.size(), 1u) << c.item;
    ASSERT_EQ(pages[0].blocks.size(), 1u) << c.item;
    EXPECT_EQ(pages[0].blocks[0].type, c.type) << c.item;
    EXPECT_EQ(pages[0].blocks[0].content, c.markdown) << c.item;
    EXPECT_EQ(pages[0].blocks[0].page_number, 1u);
  }
  // An item without text gives no block.
  EXPECT_TRUE(convert(R"({"body": {"children": [{"$ref": "#/texts/0"}]},
                          "texts": [{"label": "title", "text": "  "}]})")
                  .empty());
}

// table_of expects exactly one page with exactly one block and returns that block.
TEST(DoclingDocument, Tables) {
  auto table_of = [](std::string_view data) {
    auto pages = convert(R"({"body": {"children": [{"$ref": "#/tables/0"}]},
      "tables": [{"label": "table", "data": )" + std::string(data) + "}]}");
    EXPECT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].blocks.size(), 1u);
    return pages[0].blocks[0];
  };
  // The first row is padded to the widest row (3 cells). In the markdown, "|" is escaped and a
  // newline becomes a space. The plain text joins trimmed cells with spaces and rows with
  // newlines, and keeps the cell's own newline.
  Block grid = table_of(R"({"grid": [[{"text": "a|b"}, {"text": " x "}],
                                     [{"text": "1"}, {"text": "two\nlines"}, {"text": "3"}]]})");
  EXPECT_EQ(grid.type, BlockType::table);
  EXPECT_EQ(grid.content, "| a\\|b | x |  |\n|---|---|---|\n| 1 | two lines | 3 |");
  EXPECT_EQ(grid.text, "a|b x\n1 two\nlines 3");

  // "tall" is clipped to the 2 x 2 grid and fills (0,1) and (1,1). "lost" has no start row and
  // "far" starts past the last row, so neither is placed.
  Block spans = table_of(R"({"num_rows": 2, "num_cols": 2, "table_cells": [
      {"text": "h", "start_row_offset_idx": 0, "start_col_offset_idx": 0},
      {"text": "tall", "start_row_offset_idx": 0, "end_row_offset_idx": 3,
       "start_col_offset_idx": 1, "end_col_offset_idx": 3},
      {"text": "lost", "start_col_offset_idx": 0},
      {"text": "far", "start_row_offset_idx": 5, "start_col_offset_idx": 0}]})");
  EXPECT_EQ(spans.content, "| h | tall |\n|---|---|\n|  | tall |");
  EXPECT_EQ(spans.text, "h tall\n tall");

  // Counts this large, with a single cell, give no table text at all rather than a shrunken grid.
  Block huge = table_of(R"({"num_rows": 2000, "num_cols": 1000,
                            "table_cells": [{"text": "x", "start_row_offset_idx": 0,
                                             "start_col_offset_idx": 0}]})");
  EXPECT_EQ(huge.content, "");
  EXPECT_EQ(huge.text, "");
  // 2,000 empty rows beside one of 2,000 cells: written as they came, not
  // padded to four million positions.
  std::string ragged = R"({"grid": [[)";
  for (int i = 0; i < 2000; ++i) ragged += std::string(i ? "," : "") + R"({"text": "c"})";
  ragged += "]";
  for (int i = 0; i < 2000; ++i) ragged += ",[]";
  Block wide = table_of(ragged + "]}");
  // Each row is written with its own cells. Row 0 is about 8,000 bytes, and each empty row becomes
  // "|  |". Padding every row to 2,000 cells would give about 2,000 x 2,000 x 3 bytes.
  EXPECT_LT(wide.content.size(), 40'000u);  // padded: 12 MB
  EXPECT_TRUE(wide.content.starts_with("| c | c | "));
  EXPECT_TRUE(wide.content.ends_with("|\n|  |\n|  |"));
  // 300 x 300 is beyond the size up to which an empty grid is drawn whole, so no cells means no
  // table.
  Block empty_counts = table_of(R"({"num_rows": 300, "num_cols": 300, "table_cells": []})");
  EXPECT_EQ(empty_counts.content, "");
  // Counts far beyond their cells shrink to what the cells reach.
  Block sparse = table_of(R"({"num_rows": 300, "num_cols": 300, "table_cells": [
      {"text": "a", "start_row_offset_idx": 0, "start_col_offset_idx": 0},
      {"text": "b", "start_row_offset_idx": 1, "start_col_offset_idx": 1,
       "end_row_offset_idx": 2, "end_col_offset_idx": 3}]})");
  // The grid shrinks to the cells' extent. "b" ends at row 2 and column 3, which gives 2 rows by 3
  // columns.
  EXPECT_EQ(sparse.content, "| a |  |  |\n|---|---|---|\n|  | b | b |");
  // A long spanning text well within the reply's budget fills its span.
  const std::string long_text(10'000, 'y');
  Block long_span = table_of(R"({"num_rows": 5, "num_cols": 5, "table_cells": [
      {"text": ")" + long_text + R"(", "start_row_offset_idx": 0, "end_row_offset_idx": 5,
       "start_col_offset_idx": 0, "end_col_offset_idx": 5}]})");
  EXPECT_EQ(long_span.content.substr(0, 2 * long_text.size() + 8),
            "| " + long_text + " | " + long_text + " | ");
  // All 25 positions hold the text. Each row is 1 + 5 x (L + 3) = 5L + 16 bytes, five rows give
  // 25L + 80, the separator adds 21 and the five newlines add 5, for 25L + 106.
  EXPECT_EQ(long_span.content.size(), 25 * long_text.size() + 106);
  Block none = table_of(R"({"grid": []})");
  EXPECT_EQ(none.content, "");
  // The markdown is empty. The non-array 5 still counts as a row for the plain text, so two empty
  // rows are joined by one newline.
  Block empty_rows = table_of(R"({"grid": [[], 5]})");
  EXPECT_EQ(empty_rows.content, "");
  EXPECT_EQ(empty_rows.text, "\n");

  // The first argument is the column count: missing cells are padded with empty ones, and extra
  // cells are dropped.
  EXPECT_EQ(markdown_table_row(2, {}), "|  |  |");
  EXPECT_EQ(markdown_table_row(1, {"a", "b"}), "| a |");
}

// A document of tables from their "data" objects, in order, on page 1.
std::string tables_document(const std::vector<std::string>& data) {
  // Builds table i as body child i, so the tables appear on page 1 in the order given.
  std::string children, tables;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) children += ',', tables += ',';
    children += R"({"$ref": "#/tables/)" + std::to_string(i) + R"("})";
    tables += R"({"label": "table", "data": )" + data[i] + "}";
  }
  return R"({"body": {"children": [)" + children + R"(]}, "tables": [)" + tables + "]}";
}

// The text is pasted in without escaping, so callers must pass only characters that are valid
// inside a JSON string.
std::string cell_json(std::string_view text, size_t row, size_t row_end, size_t col,
                      size_t col_end) {
  return R"({"text": ")" + std::string(text) + R"(", "start_row_offset_idx": )" +
         std::to_string(row) + R"(, "end_row_offset_idx": )" + std::to_string(row_end) +
         R"(, "start_col_offset_idx": )" + std::to_string(col) +
         R"(, "end_col_offset_idx": )" + std::to_string(col_end) + "}";
}

// Each element of `cells` must already be a JSON object, as cell_json produces. They are joined
// with commas into table_cells.
std::string cells_data(size_t rows, size_t cols, const std::vector<std::string>& cells) {
  std::string out = R"({"num_rows": )" + std::to_string(rows) + R"(, "num_cols": )" +
                    std::to_string(cols) + R"(, "table_cells": [)";
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
  return out + "]}";
}

using Grid = std::vector<std::vector<std::string>>;

TEST(DoclingDocument, SpansFillTheirPositionsAndEmptyCountsRenderWhole) {
  struct Case {
    std::string name;
    std::string data;
    Grid rows;
  };
  std::vector<Case> cases;
  {
    // A 500-character cell beside 50 one-row cells spans all 50 rows.
    const std::string tall(500, 't');
    // The tall cell spans rows 0 to 50 of column 0. Each row's own cell fills column 1, so every
    // expected row is the tall text beside "r<n>".
    std::vector<std::string> cells = {cell_json(tall, 0, 50, 0, 1)};
    Grid rows;
    for (size_t r = 0; r < 50; ++r) {
      cells.push_back(cell_json("r" + std::to_string(r), r, r + 1, 1, 2));
      rows.push_back({tall, "r" + std::to_string(r)});
    }
    cases.push_back({"50 x 2, one cell over 50 rows", cells_data(50, 2, cells), rows});
  }
  {
    // 200 x 3: the first column in spans of 40 rows.
    std::vector<std::string> cells;
    Grid rows(200, std::vector<std::string>(3));
    for (size_t g = 0; g < 5; ++g) {
      const std::string text = "group " + std::to_string(g) + std::string(60, 'g');
      // Group g covers rows g x 40 to g x 40 + 40 in column 0. For example, group 2 fills rows 80
      // to 119.
      cells.push_back(cell_json(text, g * 40, g * 40 + 40, 0, 1));
      for (size_t r = g * 40; r < g * 40 + 40; ++r) rows[r][0] = text;
    }
    for (size_t r = 0; r < 200; ++r)
      for (size_t c = 1; c < 3; ++c) {
        std::string text = std::to_string(r) + "," + std::to_string(c);
        cells.push_back(cell_json(text, r, r + 1, c, c + 1));
        rows[r][c] = text;
      }
    cases.push_back({"200 x 3, spans of 40 rows", cells_data(200, 3, cells), rows});
  }
  // When the counts are at most 64 x 64, a table with no cells, or no table_cells key at all,
  // keeps its full grid of empty strings.
  cases.push_back({"20 x 20 without cells", cells_data(20, 20, {}), Grid(20, std::vector<std::string>(20))});
  cases.push_back({"20 x 20 without table_cells", R"({"num_rows": 20, "num_cols": 20})",
                   Grid(20, std::vector<std::string>(20))});
  cases.push_back({"64 x 64 without cells, the floor", cells_data(64, 64, {}),
                   Grid(64, std::vector<std::string>(64))});
  // One row past the floor and the empty grid is dropped entirely.
  cases.push_back({"65 x 64 without cells, past it", cells_data(65, 64, {}), {}});
  // Only the rows and columns that the one cell reaches are kept: row 2 and column 1 give 3 rows
  // by 2 columns.
  cases.push_back({"100 x 100, one cell: shrinks to the cell", cells_data(100, 100, {cell_json("x", 2, 3, 1, 2)}),
                   {{"", ""}, {"", ""}, {"", "x"}}});
  // Spans that reach too far are cut at the cells' starts; the text stays.
  cases.push_back({"1000 x 1000, one cell over all of it",
                   cells_data(1000, 1000, {cell_json("all", 0, 1000, 0, 1000)}), {{"all"}}});
  cases.push_back({"1000 x 1000, two cells over the rest",
                   cells_data(1000, 1000, {cell_json("a", 0, 1, 0, 1000), cell_json("b", 1, 1000, 1, 1000)}),
                   {{"a", "a"}, {"", "b"}}});

  for (const Case& c : cases) {
    const std::string doc = tables_document({c.data});
    // Each case gets the budget for a reply the size of its one-table document, and the rows are
    // read straight from the item.
    CopyBudget budget = table_budget(doc.size());
    EXPECT_EQ(docling_table_rows(Json::parse(R"({"data": )" + c.data + "}"), budget), c.rows)
        << c.name;
  }

  // An empty 20 x 20 grid renders as one: a header row of empty cells, the
  // separator and 19 more empty rows.
  auto pages = convert(tables_document({cells_data(20, 20, {})}));
  ASSERT_EQ(pages.size(), 1u);
  std::string empty_row = "|";
  for (int i = 0; i < 20; ++i) empty_row += "  |";
  std::string want = empty_row + "\n|";
  for (int i = 0; i < 20; ++i) want += "---|";
  for (int i = 0; i < 19; ++i) want += "\n" + empty_row;
  EXPECT_EQ(pages[0].blocks.at(0).content, want);
  // The plain text joins 20 empty cells with 19 spaces per row, and rows with newlines.
  std::string want_text = std::string(19, ' ');
  for (int i = 0; i < 19; ++i) want_text += "\n" + std::string(19, ' ');
  EXPECT_EQ(pages[0].blocks.at(0).text, want_text);
}

TEST(DoclingDocument, EmptySpansPayForThePositionsTheyWrite) {
  // In a real table an empty merged cell still covers what it spans, over
  // the text of earlier cells.
  {
    // Cells are applied in order. The empty cell over rows 0 to 1 and columns 0 to 1 blanks "a"
    // and "b", and "c" is placed after it.
    const std::string data = cells_data(3, 3, {cell_json("a", 0, 1, 0, 1), cell_json("b", 1, 2, 1, 2),
                                               cell_json("", 0, 2, 0, 2), cell_json("c", 2, 3, 2, 3)});
    CopyBudget budget = table_budget(tables_document({data}).size());
    EXPECT_EQ(docling_table_rows(Json::parse(R"({"data": )" + data + "}"), budget),
              (Grid{{"", "", ""}, {"", "", ""}, {"", "", "c"}}));
  }
  // 4,000 empty cells, each over all of a 1000 x 1000 table: written out,
  // four billion positions for a reply of half a megabyte. The first few
  // spend the conversion's budget and the rest fill their first position
  // only, so a few million positions are written. A cell over the rest of
  // the grid after them, which an unspent budget pays for, finds it spent.
  std::vector<std::string> cells = {cell_json("head", 0, 1, 0, 2)};
  // These 4,000 copies of the same empty full-table span are what drain the budget.
  cells.insert(cells.end(), 4000, cell_json("", 0, 1000, 0, 1000));
  cells.push_back(cell_json("tail", 1, 1000, 0, 1000));
  const std::string data = cells_data(1000, 1000, cells);
  const std::string doc = tables_document({data});
  ASSERT_LT(doc.size(), 600'000u);
  CopyBudget budget = table_budget(doc.size());
  Grid rows = docling_table_rows(Json::parse(R"({"data": )" + data + "}"), budget);
  // The grid keeps its full 1000 x 1000 shape here, so each position can be checked.
  ASSERT_EQ(rows.size(), 1000u);
  ASSERT_EQ(rows[1].size(), 1000u);
  EXPECT_EQ(rows[0][1], "");  // the first empty spans covered the head
  // The tail's first position is written, but its later ones are not, because the budget is
  // already spent.
  EXPECT_EQ(rows[1][0], "tail");
  EXPECT_EQ(rows[1][1], "");
  EXPECT_EQ(rows[999][999], "");
}

TEST(DoclingDocument, HostileTablesStayInProportionToTheReply) {
  struct Case {
    std::string name;
    std::vector<std::string> tables;
  };
  // The long text is 100,000 characters and the mid text 300. Each case multiplies one of them, or
  // an empty grid, over many positions or many tables.
  const std::string long_text(100'000, 'L');
  const std::string mid_text(300, 'm');
  std::vector<Case> cases = {
      {"200 tables of 1000 x 1000 without cells",
       std::vector<std::string>(200, cells_data(1000, 1000, {}))},
      {"2000 tables of 64 x 64 without cells",
       std::vector<std::string>(2000, cells_data(64, 64, {}))},
      {"a 100,000-character span over 64 x 64", {cells_data(64, 64, {cell_json(long_text, 0, 64, 0, 64)})}},
      {"a 100,000-character span over 1000 x 1000",
       {cells_data(1000, 1000, {cell_json(long_text, 0, 1000, 0, 1000)})}},
      {"50 tables with a 300-character span over 64 x 64",
       std::vector<std::string>(50, cells_data(64, 64, {cell_json(mid_text, 0, 64, 0, 64)}))},
  };
  for (const Case& c : cases) {
    const std::string doc = tables_document(c.tables);
    auto pages = convert(doc);
    std::uint64_t rendered = 0;
    for (const Page& p : pages)
      for (const Block& b : p.blocks) rendered += b.content.size() + b.text->size();
    // Without the budget each case renders several times this, or far more.
    EXPECT_LT(rendered, 2 * (32 * doc.size() + (1 << 20))) << c.name << ": " << rendered;
  }
}

TEST(DoclingDocument, CaptionsFollowTheirTableAndFigure) {
  // The table's caption is also listed in the body after the table. The picture's child text is
  // never rendered.
  auto pages = convert(R"({
    "body": {"children": [{"$ref": "#/pictures/0"}, {"$ref": "#/tables/0"}, {"$ref": "#/texts/0"}]},
    "pictures": [{"label": "picture", "captions": [{"$ref": "#/texts/1"}],
                  "children": [{"$ref": "#/texts/2"}]}],
    "tables": [{"data": {"grid": [[{"text": "x"}]]}, "captions": [{"$ref": "#/texts/0"}]}],
    "texts": [{"label": "caption", "text": "Table 1"}, {"label": "caption", "text": "Figure 1"},
              {"label": "text", "text": "inside the picture"}]})");
  ASSERT_EQ(pages.size(), 1u);
  const auto& b = pages[0].blocks;
  // Each caption follows its own item directly and appears only once. The picture adds an empty
  // figure block, and its child adds nothing.
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].type, BlockType::figure);
  EXPECT_EQ(b[0].content, "");
  EXPECT_EQ(b[0].text, "");
  EXPECT_EQ(b[1].content, "Figure 1");
  EXPECT_EQ(b[2].type, BlockType::table);
  EXPECT_EQ(b[3].content, "Table 1");
}

TEST(DoclingDocument, Boxes) {
  // Page 1 is 100 x 800. Page 2 has zero width, so it cannot place a box, and page 3 is unknown.
  PageSizes sizes{{1, {100, 800}}, {2, {0, 800}}};
  auto box = [&](std::string_view origin, std::uint32_t page = 1) {
    std::string bbox = R"({"l": 10, "t": 700, "r": 110, "b": 600)" + std::string(origin) + "}";
    return docling_bbox(sizes, Json::parse(R"({"bbox": )" + bbox + "}"), page);
  };
  // With a bottom-left origin, top = (800 - 700) / 800 = 0.125 and bottom = (800 - 600) / 800 =
  // 0.25. The right edge, 110 / 100 = 1.1, is clamped to 1.0. A missing or non-string origin is
  // read as bottom-left.
  EXPECT_EQ(box(R"(, "coord_origin": "BOTTOMLEFT")"), (BBox{0.1, 0.125, 1.0, 0.25}));
  EXPECT_EQ(box(""), (BBox{0.1, 0.125, 1.0, 0.25}));
  EXPECT_EQ(box(R"(, "coord_origin": 3)"), (BBox{0.1, 0.125, 1.0, 0.25}));
  // With a top-left origin, t / 800 = 0.875 and b / 800 = 0.75. The smaller value becomes the
  // box's top.
  EXPECT_EQ(box(R"(, "coord_origin": "TOPLEFT")"), (BBox{0.1, 0.75, 1.0, 0.875}));
  EXPECT_EQ(box("", 2), std::nullopt);
  EXPECT_EQ(box("", 3), std::nullopt);
  // A bbox missing any of its four edges, or a prov that is not an object, gives no box.
  EXPECT_EQ(docling_bbox(sizes, Json::parse(R"({"bbox": {"l": 1, "t": 2, "r": 3}})"), 1),
            std::nullopt);
  EXPECT_EQ(docling_bbox(sizes, Json::parse("[]"), 1), std::nullopt);

  // A box that cannot be placed leaves the block without one.
  auto pages = convert(R"({"pages": {"1": {"size": {"width": 0, "height": 10}}},
    "body": {"children": [{"$ref": "#/texts/0"}]},
    "texts": [{"text": "t", "prov": [{"page_no": 4, "bbox": {"l": 1, "t": 2, "r": 3, "b": 4}}]}]})");
  // Page 1 keeps its entry although its width is 0. The block's prov creates page 4, which has no
  // size, so the block gets no box.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].page_number, 4u);
  EXPECT_EQ(pages[1].blocks.at(0).bbox, std::nullopt);
}

TEST(DoclingDocument, RegionsSplitByCharacterSpans) {
  auto blocks_of = [](std::string_view item) {
    auto pages = convert(R"({"pages": {"1": {"size": {"width": 100, "height": 100}},
                                       "2": {"size": {"width": 100, "height": 100}}},
      "body": {"children": [{"$ref": "#/texts/0"}]}, "texts": [)" + std::string(item) + "]}");
    std::vector<Block> out;
    for (auto& p : pages)
      for (auto& b : p.blocks) out.push_back(b);
    return out;
  };
  // Each non-empty span becomes its own block on its prov's page. The empty span [5,5] gives
  // nothing. Split parts are plain text without the heading marks.
  auto split = blocks_of(R"({"label": "section_header", "text": "Hello World", "prov": [
      {"page_no": 1, "charspan": [0, 5]}, {"page_no": 1, "charspan": [5, 5]},
      {"page_no": 2, "charspan": [6, 11], "bbox": {"l": 0, "t": 100, "r": 50, "b": 50}}]})");
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].content, "Hello");
  EXPECT_EQ(split[0].text, "Hello");
  EXPECT_EQ(split[0].page_number, 1u);
  EXPECT_EQ(split[1].content, "World");
  EXPECT_EQ(split[1].page_number, 2u);
  // Page 2 is 100 x 100. The box l 0, t 100, r 50, b 50 from the bottom gives top 0 and bottom
  // 0.5.
  EXPECT_EQ(split[1].bbox, (BBox{0, 0, 0.5, 0.5}));

  // A first span over the whole text keeps the markdown; spans count
  // characters, not bytes.
  auto whole = blocks_of(R"({"label": "title", "text": "Ünïcode ok", "prov": [
      {"page_no": 1, "charspan": [0, 10]}, {"page_no": 2, "charspan": [1, 7]},
      {"page_no": 2, "charspan": [7, 11]}, {"page_no": 2, "charspan": [-1, 3]},
      {"page_no": 2, "charspan": [3]}, {"page_no": 2, "charspan": [7, 8]}]})");
  // "Ünïcode ok" is ten characters. [0,10] covers all of it and keeps "# ", and [1,7] gives the
  // six characters "nïcode". Of the remaining four spans only one adds a block, and that block is
  // empty.
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].content, "# Ünïcode ok");
  EXPECT_EQ(whole[1].content, "nïcode");
  EXPECT_EQ(whole[2].content, "");
  EXPECT_EQ(whole[2].text, "");
}

TEST(DoclingDocument, InlineGroupsBecomeOneBlock) {
  // The group's members are concatenated as "a", " ", "b". The group's block takes page 2 from its
  // first member. "b" sits on page 1, and page 1 does not appear.
  auto pages = convert(R"({"pages": {"2": {"size": {"width": 10, "height": 10}}},
    "body": {"children": [{"$ref": "#/groups/0"}, {"$ref": "#/texts/2"}, {"$ref": "#/texts/3"}]},
    "groups": [{"label": "inline", "children": [{"$ref": "#/texts/0"}, {"$ref": "#/texts/1"},
                                                {"$ref": "#/texts/2"}, {"$ref": "#/missing"}]}],
    "texts": [{"text": "a", "prov": [{"page_no": 2}], "children": [{"$ref": "#/texts/3"}]},
              {"text": " "}, {"text": "b", "prov": [{"page_no": 1}]},
              {"text": "child of a", "prov": [{"page_no": 2}]}]})");
  // "b" belongs to the group, so the body's own reference to it is skipped,
  // and the children of the group's members are not walked from the group.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].page_number, 2u);
  ASSERT_EQ(pages[0].blocks.size(), 2u);
  EXPECT_EQ(pages[0].blocks[0].content, "a b");
  EXPECT_EQ(pages[0].blocks[0].type, BlockType::text);
  // texts/3 shows up only through its own body reference, after the group.
  EXPECT_EQ(pages[0].blocks[1].content, "child of a");
}

TEST(DoclingDocument, SelectionAndTextOutput) {
  constexpr std::string_view doc = R"({
    "pages": {"1": {"size": {"width": 1, "height": 1}}, "2": {"size": {"width": 2, "height": 2}},
              "3": {"size": {"width": 3, "height": 3}}},
    "body": {"children": [{"$ref": "#/texts/0"}, {"$ref": "#/texts/1"}, {"$ref": "#/texts/2"}]},
    "texts": [{"label": "title", "text": "One", "prov": [{"page_no": 1}]},
              {"label": "section_header", "text": "Two", "prov": [{"page_no": 2}]},
              {"label": "text", "text": "Three", "prov": [{"page_no": 3}]}]})";
  // Selecting "2" keeps only that page and its size. The section header with no level becomes
  // "##".
  auto pages = convert(doc, OutputKind::markdown, "2");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].page_number, 2u);
  EXPECT_EQ(pages[0].width, 2.0);
  EXPECT_EQ(pages[0].markdown, "## Two");
  EXPECT_EQ(pages[0].text, "Two");

  // With text output the markdown fields hold plain text, so a title has no "#" and content equals
  // text everywhere.
  pages = convert(doc, OutputKind::text);
  ASSERT_EQ(pages.size(), 3u);
  for (const Page& p : pages) {
    EXPECT_EQ(p.markdown, p.text);
    for (const Block& b : p.blocks) EXPECT_EQ(b.content, b.text);
  }
  EXPECT_EQ(pages[0].markdown, "One");
}

TEST(DoclingDocument, CyclesAndLongChainsOfReferences) {
  // Each text refers to the next, and the last back to the first.
  constexpr size_t n = 100000;
  Json doc = Json::object();
  // Built as a JSON value, not text, so a reply size of 0 is passed below; the document has no
  // tables for the budget to matter.
  doc["body"]["children"] = Json::array({Json{{"$ref", "#/texts/0"}}});
  Json texts = Json::array();
  for (size_t i = 0; i < n; ++i) {
    Json t = Json::object();
    t["text"] = "t" + std::to_string(i);
    // Text i refers to text i + 1, and the last one refers back to text 0. The walk must reach a
    // depth of 100,000 and stop when it returns to the start.
    t["children"] = Json::array({Json{{"$ref", "#/texts/" + std::to_string((i + 1) % n)}}});
    texts.push_back(std::move(t));
  }
  doc["texts"] = std::move(texts);
  auto pages = docling_document_pages(doc, OutputKind::markdown, std::nullopt, 0);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].blocks.size(), n);
  EXPECT_EQ(pages[0].blocks[n - 1].content, "t" + std::to_string(n - 1));
}

TEST(DoclingDocument, PointerEscapes) {
  // "01" has a leading zero, "~2" is not a valid escape, and "-" names no element. None of them
  // resolves, so only texts/0 gives a block.
  auto pages = convert(R"({"body": {"children": [{"$ref": "#/texts/0"}, {"$ref": "#/texts/01"},
                                                 {"$ref": "#/texts/~2"}, {"$ref": "#/texts/-"}]},
                           "texts": [{"text": "only"}]})");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].blocks.size(), 1u);
}

}  // namespace
}  // namespace vantorel

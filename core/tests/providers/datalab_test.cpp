// Datalab against a fake convert API on 127.0.0.1: the form and key headers,
// the polled check URL, result URLs merged with the status, refused and
// failed conversions, retries and deadlines; and the block tree and the
// paginated markdown turned into pages.
#include "providers/datalab/datalab.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using datalab::ConvertResult;
using datalab::JsonBlock;
using test::FakeHttpServer;
using test::FakeResponse;
using test::failure_of;
using test::form_fields;

using Fields = test::TextFields;
using test::text_fields;

// Convert requests are posted here; the check path below is this path plus the request_id that
// script's default convert reply returns, so polls land on it unless a reply names another path.
constexpr std::string_view kConvert = "/api/v1/convert";
constexpr std::string_view kCheck = "/api/v1/convert/req-1";

// Paginated markdown opens each page with "{n}" and a run of dashes; the PageSeparators cases show
// eight dashes are enough and seven are not.
const std::string kSeparator = std::string(48, '-');

// A finished status with two pages in both forms. Page 0's polygon is 600 by 800, so the header
// box [60,80]-[300,160] becomes 60/600=0.1, 80/800=0.1, 300/600=0.5, 160/800=0.2, as the first
// test expects.
std::string complete_reply() {
  Json r = Json::object();
  r["status"] = "complete";
  r["success"] = true;
  r["page_count"] = 2;
  // Zero-based markers: "{0}" starts page 1 and "{1}" page 2. Each page's text is trimmed, so page
  // 1 reads "# Intro\n\nHello".
  r["markdown"] = "{0}" + kSeparator + "\n\n# Intro\n\nHello\n\n{1}" + kSeparator + "\n\nBye\n";
  // Page ids carry the zero-based page index. The second page has no polygon, so it gets no size.
  r["json"] = Json::parse(R"({"children": [
      {"id": "/page/0/Page/0", "polygon": [[0, 0], [600, 0], [600, 800], [0, 800]],
       "children": [{"block_type": "SectionHeader", "html": "<h1>Intro</h1>",
                     "polygon": [[60, 80], [300, 80], [300, 160], [60, 160]]},
                    {"block_type": "Text", "html": "<p>Hello</p>"}]},
      {"id": "/page/1/Page/0", "children": [{"block_type": "Text", "html": "<p>Bye</p>"}]}]})");
  // Both fields come back as metadata under a "datalab_" prefix.
  r["parse_quality_score"] = 4.5;
  r["checkpoint_id"] = "ck-9";
  return to_json_text(r);
}

class DatalabTest : public ::testing::Test {
 protected:
  // Clears both variables so the calls use only the key and address that fake_request gives.
  void SetUp() override { test::unset_env({"DATALAB_API_KEY", "DATALAB_BASE_URL"}); }

  // The mode is the part of the model after "datalab/": "datalab/fast" is sent as mode "fast".
  DocumentRequest request(std::string model = "datalab/balanced") const {
    DocumentRequest r = test::fake_request(fake, std::move(model));
    return r;
  }

  // The convert reply names the check path; the status replies follow.
  void script(std::vector<FakeResponse> statuses,
              std::string convert = R"({"success": true, "request_id": "req-1"})") {
    // The POST always gets the convert reply; the GET on the check path gets the statuses in the
    // order given.
    fake.route("POST", std::string(kConvert), FakeResponse::json(200, std::move(convert)));
    fake.route("GET", std::string(kCheck), std::move(statuses));
  }

  FakeHttpServer fake;
  test::TimeScale fast{0.001};
};

// ---- Requests ------------------------------------------------------------------

TEST_F(DatalabTest, ConvertsPollsAndBuildsTheResult) {
  // One "processing" poll before "complete", so exactly two polls are expected below.
  script({FakeResponse::json(200, R"({"status": "processing"})"),
          FakeResponse::json(200, complete_reply())});
  DocumentRequest r = request("datalab/fast");
  // One-based pages as the caller writes them; they are sent zero-based as "0-2,6".
  r.pages = "1-3,7";
  // With include_raw set, out->raw holds the finished status reply as parsed JSON.
  r.include_raw = true;
  test::LogCapture logs;
  auto out = run_sync(run_parse(r));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  auto events = logs.lines_with(
      "DEBUG vantorel_core::providers::datalab: datalab: conversion submitted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::log_field(events[0], "request_id"), "req-1");
  // The key must not reach any log line, even the one that names the request id.
  EXPECT_EQ(logs.lines_with(test::kTestKey).size(), 0u);

  auto posts = fake.requests_to(kConvert);
  ASSERT_EQ(posts.size(), 1u);
  // The key travels as x-api-key on the convert POST and on every poll.
  EXPECT_EQ(posts[0].header("x-api-key"), std::string(test::kTestKey));
  EXPECT_EQ(posts[0].header("accept"), "application/json");
  // paginate=true is what makes the markdown carry the "{n}" separators that split it into pages.
  EXPECT_EQ(text_fields(posts[0]), (Fields{{"mode", "fast"},
                                          {"output_format", "json,markdown"},
                                          {"paginate", "true"},
                                          {"page_range", "0-2,6"}}));
  // The file part comes after all text fields, with the name and bytes that fake_request supplies.
  auto file = form_fields(posts[0]).back();
  EXPECT_EQ(file, (test::FormField{"file", "doc.pdf", "application/pdf", "%PDF-1.4 tiny"}));
  auto polls = fake.requests_to(kCheck);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].header("x-api-key"), std::string(test::kTestKey));

  // The job id reported to the caller is the convert reply's request_id.
  EXPECT_EQ(out->provider_job_id, "req-1");
  EXPECT_EQ(out->model, "datalab/fast");
  EXPECT_EQ(out->usage.pages, 2u);
  ASSERT_EQ(out->pages.size(), 2u);
  // The leading and trailing blank lines around the page text are trimmed.
  EXPECT_EQ(out->pages[0].markdown, "# Intro\n\nHello");
  EXPECT_EQ(out->pages[0].width, 600.0);
  // A SectionHeader whose html holds an <h1> is reported as a title.
  EXPECT_EQ(out->pages[0].blocks.at(0).type, BlockType::title);
  EXPECT_EQ(out->pages[0].blocks[0].bbox, (BBox{0.1, 0.1, 0.5, 0.2}));
  EXPECT_EQ(out->pages[1].markdown, "Bye");
  EXPECT_EQ(out->metadata.at("datalab_parse_quality_score"), 4.5);
  EXPECT_EQ(out->metadata.at("datalab_checkpoint_id"), "ck-9");
  EXPECT_EQ(out->raw, Json::parse(complete_reply()));

  // OCR runs the same conversion.
  auto ocr = run_sync(run_ocr(request()));
  ASSERT_TRUE(ocr.has_value()) << ocr.error().message;
  EXPECT_EQ(ocr->text, "Intro\n\nHello\n\nBye");
}

// Page selections are converted from one-based to zero-based. An open end "5-" is capped at 6999,
// a one-page range "2-2" collapses to "1", and blanks and a plus sign are accepted.
TEST(DatalabForm, PageRangesAndProviderOptions) {
  struct RangeCase {
    const char* pages;
    const char* sent;
  };
  for (const RangeCase& c : {RangeCase{"1-3,7", "0-2,6"}, RangeCase{"5-", "4-6999"},
                             RangeCase{"2-2", "1"}, RangeCase{" +4 , 9-10", "3,8-9"}}) {
    auto selection = parse_page_selection(c.pages);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(datalab_page_range(*selection), c.sent) << c.pages;
  }

  DocumentRequest r;
  // With no pages and no options, only mode, output_format and paginate are sent.
  auto fields = datalab_form_fields(r, "balanced");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->size(), 3u);  // no page_range without pages

  // Provider options are added after output_format and paginate in byte order of their keys, so
  // "Zed" sorts before "extras". Null values are dropped. Arrays and objects go as compact JSON,
  // and scalars as their text. A "mode" option replaces the mode argument.
  r.provider_options = Json::parse(
      R"({"mode": "accurate", "use_llm": true, "max_pages": 3, "skip": null,
          "langs": ["en", "de"], "extras": {"a": 1}, "Zed": "z"})");
  fields = datalab_form_fields(r, "fast");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (Fields{{"output_format", "json,markdown"},
                             {"paginate", "true"},
                             {"Zed", "z"},
                             {"extras", R"({"a":1})"},
                             {"langs", R"(["en","de"])"},
                             {"max_pages", "3"},
                             {"mode", "accurate"},
                             {"use_llm", "true"}}));

  // Page numbers are one-based, so page 0 is an input error rather than a provider error.
  r.pages = "0";
  EXPECT_EQ(failure_of(datalab_form_fields(r, "fast")).kind, ErrorKind::input);
}

// Only the path of an absolute check URL is used, joined to the base URL; its host, port and query
// are dropped, so the single poll lands on kCheck.
TEST_F(DatalabTest, UrlInputsAreForwardedAndCheckUrlsStayOnTheBaseUrl) {
  // An absolute check URL on another host: only its path is polled, here.
  script({FakeResponse::json(200, complete_reply())},
         R"({"request_id": "req-1",
             "request_check_url": "https://elsewhere.example:9/api/v1/convert/req-1?t=x"})");
  DocumentRequest r = request();
  // A URL input is sent as a plain file_url text field: it has no file name, and no file part is
  // sent.
  r.input = UrlInput{"https://files.example/report.pdf?sig=1"};
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  auto fields = form_fields(fake.requests_to(kConvert).at(0));
  EXPECT_EQ(fields.back().name, "file_url");
  EXPECT_FALSE(fields.back().file_name);
  EXPECT_EQ(fields.back().value, "https://files.example/report.pdf?sig=1");
  EXPECT_EQ(test::form_values(fields, "file").size(), 0u);
  EXPECT_EQ(fake.requests_to(kCheck).size(), 1u);

  // A relative check URL is not used; the path is built from the request id instead.
  EXPECT_EQ(datalab_check_url("http://b", std::string("/relative/path"), "r1"),
            "http://b/api/v1/convert/r1");
  // The request id is percent-encoded, so "../x/y?z" stays one path segment under /api/v1/convert.
  EXPECT_EQ(datalab_check_url("http://b", std::nullopt, "../x/y?z"),
            "http://b/api/v1/convert/..%2Fx%2Fy%3Fz");
  // The fragment is dropped along with the host and query: only "/p/q" is kept.
  EXPECT_EQ(datalab_check_url("http://b", std::string("https://h/p/q?x#f"), "r1"), "http://b/p/q");
}

// Polling ends only on status "complete" or "failed", or on success false. "completed", a
// non-string status, success true and non-object replies all keep it going.
TEST(DatalabStatus, WhatEndsThePolling) {
  struct Case {
    const char* reply;
    bool finished;
  };
  const Case cases[] = {
      {R"({"status": "complete"})", true},    {R"({"status": "failed"})", true},
      {R"({"success": false})", true},        {R"({"status": "completed"})", false},
      {R"({"status": "processing"})", false}, {R"({"success": true})", false},
      {R"({"status": 1})", false},            {R"({})", false},
      {R"(["complete"])", false},             {R"("complete")", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(datalab_is_finished(Json::parse(c.reply)), c.finished) << c.reply;
}

// Each case pairs a convert reply with a single status reply. The first three fail at the convert
// step; the last two fail after polling and carry the job id "req-1".
TEST_F(DatalabTest, RefusedAndFailedConversions) {
  struct Case {
    std::string convert;
    std::string status;
    Error error;
  };
  const Case cases[] = {
      {R"({"success": false, "error": "RATE LIMIT exceeded"})", "{}",
       test::provider_error("datalab", ErrorKind::rate_limit, "RATE LIMIT exceeded", true)},
      {R"({"success": false})", "{}",
       test::provider_error("datalab", ErrorKind::provider, "conversion request rejected", true)},
      {R"({"success": true})", "{}",
       test::provider_error("datalab", ErrorKind::provider,
                            "convert response carried no request_id", true)},
      {R"({"request_id": "req-1"})", R"({"status": "failed"})",
       test::provider_error("datalab", ErrorKind::provider, "conversion failed", true,
                            std::nullopt, "req-1")},
      {R"({"request_id": "req-1"})", R"({"success": false, "error": "bad scan"})",
       test::provider_error("datalab", ErrorKind::provider, "bad scan", true, std::nullopt,
                            "req-1")},
  };
  for (const Case& c : cases) {
    script({FakeResponse::json(200, c.status)}, c.convert);
    EXPECT_EQ(failure_of(run_sync(run_parse(request()))), c.error) << c.convert;
  }

  // A convert reply that is not an object, or whose request_id is not a string, is reported as a
  // JSON parse failure.
  for (const char* convert : {R"("queued")", R"({"request_id": 7})"}) {
    script({FakeResponse::json(200, "{}")}, convert);
    Error e = failure_of(run_sync(run_parse(request())));
    EXPECT_EQ(e.kind, ErrorKind::provider) << convert;
    EXPECT_TRUE(e.message.starts_with("failed to parse provider JSON: ")) << e.message;
  }
  // A negative page_count does not read as a page count, so the finished status fails to parse.
  script({FakeResponse::json(200, R"({"status": "complete", "page_count": -1})")},
         R"({"request_id": "req-1"})");
  Error e = failure_of(run_sync(run_parse(request())));
  EXPECT_TRUE(e.message.starts_with("failed to parse provider JSON: ")) << e.message;

  // Mode names are matched exactly: "Balanced" is no mode and gives unsupported_model.
  e = failure_of(run_sync(datalab_parse(request(), "Balanced")));
  EXPECT_EQ(e.kind, ErrorKind::unsupported_model);
  EXPECT_EQ(e.message, "datalab: unknown mode 'Balanced'");
}

// The result document lives on a second server, so the test can check what is sent to it.
TEST_F(DatalabTest, ResultUrlsAreFetchedWithoutTheKeyAndMerged) {
  FakeHttpServer storage;
  storage.route("GET", "/results/r1.json",
                FakeResponse::json(200, R"({"status": "stale", "page_count": 3,
                                            "markdown": "{0}--------\nfetched"})"));
  // A null page_count in the status is filled from the fetched result (3). The status's own
  // "complete" wins over the fetched "stale", and its result_url stays in raw.
  Json finished = Json::object();
  finished["status"] = "complete";
  finished["result_url"] = storage.url("/results/r1.json");
  finished["page_count"] = nullptr;
  script({FakeResponse::json(200, to_json_text(finished))}, R"({"request_id": "req-1"})");
  DocumentRequest r = request();
  r.include_raw = true;
  auto out = run_sync(run_parse(r));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  auto fetched = storage.requests_to("/results/r1.json");
  ASSERT_EQ(fetched.size(), 1u);
  // The API key is sent only to the Datalab base URL, never to the result URL.
  EXPECT_FALSE(fetched[0].header("x-api-key"));
  EXPECT_EQ(out->usage.pages, 3u);
  EXPECT_EQ(out->markdown, "fetched");
  EXPECT_EQ((*out->raw)["status"], "complete");
  EXPECT_EQ((*out->raw)["result_url"], finished["result_url"]);

  // An empty result URL is no URL; one that is not http or https is refused.
  script({FakeResponse::json(200, R"({"status": "complete", "result_url": "",
                                      "markdown": "{0}--------\nown"})")},
         R"({"request_id": "req-1"})");
  out = run_sync(run_parse(request()));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->markdown, "own");
  // A file: URL is refused before any fetch, and the error is not retryable.
  script({FakeResponse::json(200, R"({"status": "complete", "result_url": "file:///etc/passwd"})")},
         R"({"request_id": "req-1"})");
  Error e = failure_of(run_sync(run_parse(request())));
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_FALSE(e.retryable);
  EXPECT_NE(e.message.find("only http and https"), std::string::npos) << e.message;
}

// The convert POST is retried after its 429. The poll's 429 ends the call with that status, so
// both routes see two requests.
TEST_F(DatalabTest, RetriesTheConvertRequestButNotThePolls) {
  fake.route("POST", std::string(kConvert),
             {FakeResponse::json(429, R"({"detail": "slow down"})"),
              FakeResponse::json(200, R"({"request_id": "req-1"})")});
  fake.route("GET", std::string(kCheck),
             {FakeResponse::json(200, R"({"status": "processing"})"),
              FakeResponse::json(429, R"({"detail": "slow down"})")});
  Error e = failure_of(run_sync(run_parse(request())));
  EXPECT_EQ(e, test::provider_error("datalab", ErrorKind::rate_limit, "slow down", true, 429));
  EXPECT_EQ(fake.requests_to(kConvert).size(), 2u);
  EXPECT_EQ(fake.requests_to(kCheck).size(), 2u);

  // A conversion slower than the budget ends while waiting.
  script({FakeResponse::json(200, R"({"status": "processing"})")});
  DocumentRequest r = request();
  r.timeout_secs = 20;
  e = failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(e.kind, ErrorKind::timeout);
  EXPECT_EQ(e.message, "deadline exceeded while waiting for job to finish");
  EXPECT_GE(fake.requests_to(kCheck).size(), 4u);
}

// ---- Conversion ------------------------------------------------------------------

ParseResponse to_pages(const std::string& result, OutputKind output = OutputKind::markdown) {
  // A record that fails to read, or a conversion that fails, records a test failure. The function
  // then returns an empty response, so the caller's own checks still run; the mode is always
  // "balanced".
  auto record = read_record<ConvertResult>(Json::parse(result));
  EXPECT_TRUE(record.has_value()) << (record ? "" : record.error());
  auto out = datalab_result_to_pages(record ? *record : ConvertResult{}, output, "balanced");
  EXPECT_TRUE(out.has_value());
  return out ? *out : ParseResponse{};
}

// A result whose tree has one page holding `blocks` (a JSON array text).
std::string one_page(std::string_view blocks, std::string_view page_extra = "") {
  return std::string(R"({"json": {"children": [{"id": "/page/0/Page/0",)") +
         std::string(page_extra) + R"("polygon": [[0, 0], [100, 0], [100, 200], [0, 200]],
         "children": )" + std::string(blocks) + "}]}}";
}

// Each case maps one-based page numbers to trimmed text.
TEST(DatalabMarkdown, PageSeparators) {
  const std::string d48(48, '-');
  struct Case {
    std::string markdown;
    std::map<std::uint32_t, std::string> pages;
  };
  // The cases show the separator rules. Text before the first separator is dropped, and CRLF and
  // blanks around a separator are allowed. "{-1}" and "{x}" are ordinary text. A repeated marker
  // keeps the later page. The +1 stops at 4294967295, and a marker too big for 32 bits is not a
  // separator.
  const Case cases[] = {
      {"lead\n{0}" + d48 + "\r\n\r\none\n{2}" + d48 + "\nthree\n", {{1, "one"}, {3, "three"}}},
      {"{0}-------\nnot a page", {}},
      {"  {+4}  --------  \nfive\n{-1}--------\nstill five\n{x}--------\n",
       {{5, "five\n{-1}--------\nstill five\n{x}--------"}}},
      {"{0}--------\nfirst\n{0}--------\nsecond\n{1}--------\n", {{1, "second"}, {2, ""}}},
      {"no separators at all", {}},
      {"{4294967295}--------\nlast", {{4294967295u, "last"}}},
      {"{4294967296}--------\ntoo big", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(datalab_markdown_pages(c.markdown), c.pages) << c.markdown;
}

TEST(DatalabBlocks, ContentByKind) {
  struct Case {
    const char* block;
    std::optional<BlockType> type;  // none: no block
    const char* markdown;
    bool kept_in_text_output;
  };
  // In a SectionHeader, any <h1> makes a title at level 1; otherwise it is a section_header at
  // level 2 unless a tag gives the level. A Title takes its tag's level, or 1 without a tag. Tags
  // match in any case. A block with empty text keeps its markdown but is dropped from text output.
  const Case cases[] = {
      {R"({"block_type": "SectionHeader", "html": "<h2>A</h2><h1>x</h1>"})", BlockType::title,
       "# A x", true},
      {R"({"block_type": "SectionHeader", "html": "<H2>Part</H2>"})", BlockType::section_header,
       "## Part", true},
      {R"({"block_type": "SectionHeader", "html": "Plain"})", BlockType::section_header,
       "## Plain", true},
      {R"({"block_type": "Title", "html": "<h3>Deep</h3>"})", BlockType::title, "### Deep", true},
      {R"({"block_type": "Title", "html": "Top"})", BlockType::title, "# Top", true},
      {R"({"block_type": "Title", "html": "<h2></h2>"})", BlockType::title, "## ", false},
      {R"({"block_type": "ListGroup",
           "html": "<ul><li>one &amp; two</li><LI class=\"x\">B</LI><li> </li></ul>"})",
       BlockType::list, "- one & two\n- B", true},
      {R"({"block_type": "ListItem", "html": "<p>solo</p>"})", BlockType::list, "- solo", true},
      {R"({"block_type": "ListItem", "html": ""})", BlockType::list, "- ", false},
      {R"({"block_type": "ListItem", "html": "<li>open item"})", BlockType::list,
       "- open item", true},
      {R"({"block_type": "Table",
           "html": "<table><tr><th>a</th></tr><tr><td>1</td></tr></table>"})",
       BlockType::table, "| a |\n| --- |\n| 1 |", true},
      {R"({"block_type": "Table",
           "html": " <table><tr><td rowspan=\"2\">a</td></tr><tr><td>1</td></tr></table> "})",
       BlockType::table, "<table><tr><td rowspan=\"2\">a</td></tr><tr><td>1</td></tr></table>",
       true},
      {R"({"block_type": "Equation", "html": "<math>x^2</math>"})", BlockType::formula,
       "$$x^2$$", true},
      {R"({"block_type": "Equation", "html": "<math></math>"})", std::nullopt, "", false},
      {R"({"block_type": "Picture", "html": "<img src=\"a.png\"/>"})", std::nullopt, "", false},
      {R"({"block_type": "Figure", "html": "<p>Chart: sales</p>"})", BlockType::figure,
       "Chart: sales", true},
      {R"({"block_type": "PageFooter", "html": "3"})", BlockType::footer, "3", true},
      {R"({"block_type": "Unknown", "html": "odd"})", BlockType::other, "odd", true},
      {R"({"block_type": "Text"})", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    for (OutputKind output : {OutputKind::markdown, OutputKind::text}) {
      ParseResponse out = to_pages(one_page(std::string("[") + c.block + "]"), output);
      // A case with no type yields no page at all. Empty-text cases yield a page only in markdown
      // output.
      const bool kept = c.type && (output == OutputKind::markdown || c.kept_in_text_output);
      if (!kept) {
        EXPECT_TRUE(out.pages.empty()) << c.block;
        continue;
      }
      ASSERT_EQ(out.pages.size(), 1u) << c.block;
      ASSERT_EQ(out.pages[0].blocks.size(), 1u) << c.block;
      const Block& b = out.pages[0].blocks[0];
      EXPECT_EQ(b.type, *c.type) << c.block;
      if (output == OutputKind::markdown)
        EXPECT_EQ(b.content, c.markdown) << c.block;
      else
        EXPECT_EQ(b.content, *b.text) << c.block;
      EXPECT_FALSE(b.confidence);
    }
  }
}

TEST(DatalabBlocks, ContainersPagesAndBoxes) {
  // The first page has no id and takes its position, page 1. Its three-point polygon still gives
  // 100 by 200. page_count 0 falls back to the number of pages built.
  ParseResponse out = to_pages(R"({"page_count": 0, "json": {"children": [
      {"polygon": [[0, 0], [100, 0], [100, 200]], "children": [
        {"block_type": "ListGroup", "html": "<content-ref src='a'></content-ref>",
         "children": [{"block_type": "ListItem", "html": "<li>a</li>",
                       "polygon": [[10, 20], [50, 20], [50, 40], [10, 40]]},
                      {"block_type": "ListItem", "html": "<li>b</li>",
                       "polygon": [[-10, 150], [120, 150], [120, 260]]}]},
        {"block_type": "Text", "html": "<content-ref src='b'></content-ref>"},
        {"block_type": "Text", "html": "<p>own</p>",
         "children": [{"block_type": "Text", "html": "ignored"}]},
        {"block_type": "Text", "html": "<p>dot</p>", "polygon": [[30, 30]]}]},
      {"id": "/page/x/Page/1", "polygon": [[-5, 0], [0, 10]],
       "children": [{"block_type": "Text", "html": "second", "polygon": [[0, 0], [1, 1]]}]},
      {"id": "/page/3/Page/0", "children": [{"block_type": "Text", "html": "fourth"}]}]}})");
  ASSERT_EQ(out.pages.size(), 3u);
  const Page& first = out.pages[0];
  EXPECT_EQ(first.page_number, 1u);
  EXPECT_EQ(first.width, 100.0);
  EXPECT_EQ(first.height, 200.0);
  ASSERT_EQ(first.blocks.size(), 4u);
  // A ListGroup whose html is only a content-ref is replaced by its items, each its own block. The
  // "b" Text's content-ref has no children and yields no block.
  EXPECT_EQ(first.blocks[0].content, "- a");
  EXPECT_EQ(first.blocks[0].bbox, (BBox{0.1, 0.1, 0.5, 0.2}));
  // Coordinates are clamped to the page. x from -10/100 becomes 0 and 120/100 becomes 1; y from
  // 150/200 is 0.75 and 260/200 becomes 1.
  EXPECT_EQ(first.blocks[1].bbox, (BBox{0, 0.75, 1, 1}));
  // A block with html of its own ignores its children.
  EXPECT_EQ(first.blocks[2].content, "own");
  // A single point gives a zero-size box: 30/100=0.3, 30/200=0.15.
  EXPECT_EQ(first.blocks[3].bbox, (BBox{0.3, 0.15, 0.3, 0.15}));
  // No positive x: no size, no boxes; a non-numeric id takes the position.
  EXPECT_EQ(out.pages[1].page_number, 2u);
  EXPECT_FALSE(out.pages[1].width);
  EXPECT_FALSE(out.pages[1].blocks[0].bbox);
  // "/page/3/Page/0" is numbered from its id (3+1), not from its position, which would be 3.
  EXPECT_EQ(out.pages[2].page_number, 4u);
  EXPECT_EQ(out.usage.pages, 3u);
  EXPECT_TRUE(out.metadata.empty());
}

TEST(DatalabBlocks, TreeFormsMarkdownPagesUsageAndMetadata) {
  const std::string tree =
      R"({"children": [{"id": "/page/0/Page/0", "polygon": [[0, 0], [50, 0], [50, 70]],
          "children": [{"block_type": "Text", "html": "from tree"}]}]})";
  // The tree is read both as a JSON string and as an object.
  Json as_text = Json::object();
  as_text["json"] = tree;
  Json as_object = Json::object();
  as_object["json"] = Json::parse(tree);
  EXPECT_EQ(to_pages(to_json_text(as_text)).markdown, "from tree");
  EXPECT_EQ(to_pages(to_json_text(as_object)).markdown, "from tree");

  // A tree that does not read leaves the markdown alone.
  const std::string md = "{0}--------\nmd one\n{1}--------\nmd two";
  // A tree that fails to read, whether from trailing text, a null block_type or a numeric id,
  // yields no blocks. The pages then come from the markdown alone.
  for (std::string bad : {tree + " x", std::string(R"({"children": [{"block_type": null}]})"),
                          std::string(R"({"children": [{"id": 1}]})")}) {
    Json r = Json::object();
    r["json"] = bad;
    r["markdown"] = md;
    ParseResponse out = to_pages(to_json_text(r));
    ASSERT_EQ(out.pages.size(), 2u) << bad;
    EXPECT_TRUE(out.pages[0].blocks.empty());
    EXPECT_EQ(out.text, "md one\n\nmd two");
  }
  Json dup = Json::object();
  dup["json"] = R"({"children": [], "children": []})";
  dup["markdown"] = md;
  EXPECT_EQ(to_pages(to_json_text(dup)).pages.size(), 2u);

  // Markdown pages replace the block texts and add pages of their own, with
  // the size of the page block.
  Json both = Json::object();
  // Tree pages 0 and 2 line up with markdown pages {0} and {2}. Page 2's tree block has no
  // children but still lends its 10 by 20 size to markdown page 3.
  both["json"] = Json::parse(R"({"children": [
      {"id": "/page/0", "polygon": [[0, 0], [50, 0], [50, 70]],
       "children": [{"block_type": "Text", "html": "block"}]},
      {"id": "/page/2", "polygon": [[0, 0], [10, 20]], "children": []}]})");
  both["markdown"] = "{0}--------\n**bold** page\n{2}--------\n# Third";
  // A positive page_count (5) is used for usage even though only two pages are built.
  both["page_count"] = 5;
  both["metadata"] = Json::parse(R"({"failed_pages": [1]})");
  both["cost_breakdown"] = Json::parse(R"({"total": 12})");
  both["parse_quality_score"] = 3;
  ParseResponse out = to_pages(to_json_text(both));
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_EQ(out.pages[0].markdown, "**bold** page");
  // The page text is the markdown with its emphasis and heading marks removed.
  EXPECT_EQ(out.pages[0].text, "bold page");
  EXPECT_EQ(out.pages[0].blocks.size(), 1u);
  EXPECT_EQ(out.pages[1].page_number, 3u);
  EXPECT_EQ(out.pages[1].width, 10.0);
  EXPECT_EQ(out.pages[1].height, 20.0);
  EXPECT_EQ(out.pages[1].text, "Third");
  EXPECT_EQ(out.usage.pages, 5u);
  EXPECT_EQ(out.metadata.at("datalab_failed_pages"), Json::parse("[1]"));
  EXPECT_EQ(out.metadata.at("datalab_cost_breakdown"), Json::parse(R"({"total": 12})"));
  // The integer quality score comes back as the number 3.0.
  EXPECT_EQ(out.metadata.at("datalab_parse_quality_score"), 3.0);

  ParseResponse text = to_pages(to_json_text(both), OutputKind::text);
  for (const Page& p : text.pages) EXPECT_EQ(p.markdown, p.text);
  // In text output each page's markdown is its plain text, and pages are joined with a blank line.
  EXPECT_EQ(text.markdown, "bold page\n\nThird");

  // An empty failed_pages list and a null cost_breakdown add no metadata.
  ParseResponse empty = to_pages(R"({"metadata": {"failed_pages": []}, "cost_breakdown": null})");
  EXPECT_TRUE(empty.pages.empty());
  EXPECT_EQ(empty.usage.pages, 0u);
  EXPECT_TRUE(empty.metadata.empty());
}

}  // namespace
}  // namespace vantorel

// Unstructured against a fake partition API on 127.0.0.1: the multipart form
// and key headers, URL inputs fetched first, retries and deadlines, the
// element conversion, and real partition output converted end to end.
#include "providers/unstructured/unstructured.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib.hpp"
#include "strings.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::failure_of;
using test::form_fields;

// Tests the Unstructured provider against a FakeHttpServer. A fixture clears the provider's
// environment variables and builds requests aimed at the fake; each test routes replies for kPath,
// runs run_parse or run_ocr through run_sync, and then checks the recorded requests, the captured
// log lines and the resulting ParseResponse or Error. The conversion tests skip the network and
// call unstructured_convert directly through the convert helper. The real-output tests reply with
// shared partition JSON files and rebuild the expected blocks from those same elements, so they do
// not depend on hand-copied values.
constexpr std::string_view kPath = "/general/v0/general";

// Stock successful reply: a Title on page 1 with coordinates on a 1000 by 2000 layout and a
// NarrativeText on page 2. The URL test expects its element count, 2, in the partition log event
// and expects it back unchanged as the raw value.
constexpr std::string_view kTwoPages = R"([
  {"type": "Title", "text": " Report ", "metadata": {"page_number": 1, "filetype": "application/pdf",
    "coordinates": {"points": [[100, 200], [300, 200], [300, 400], [100, 400]],
                    "layout_width": 1000, "layout_height": 2000}}},
  {"type": "NarrativeText", "text": "Body text.", "metadata": {"page_number": 2}}])";

// Each test gets its own fixture and therefore its own fake server, so request counts start at
// zero in every test.
class UnstructuredTest : public ::testing::Test {
 protected:
  // Without this, a key or base URL from the environment could satisfy the request, and the
  // missing-key case in RefusesBeforeAnyTraffic would not fail with an authentication error.
  void SetUp() override { test::unset_env({"UNSTRUCTURED_API_KEY", "UNSTRUCTURED_BASE_URL"}); }

  // The part after the slash becomes the "strategy" form field: "unstructured/fast" sends "fast",
  // and the default sends "hi_res".
  DocumentRequest request(std::string model = "unstructured/hi_res") const {
    return test::fake_request(fake, std::move(model));
  }

  // Only POSTs to the partition path are returned, so the GET downloads in the URL test do not
  // shift the indexes used with this helper.
  std::vector<test::RecordedRequest> posts() const { return fake.requests_to(kPath); }

  FakeHttpServer fake;
};

using Fields = test::TextFields;
using test::text_fields;

// Elements given as JSON text, converted with the request's output kind.
ParseResponse convert(std::string_view elements, OutputKind output = OutputKind::markdown,
                      std::optional<PageSelection> selection = std::nullopt) {
  // A bare request with only the output kind set, so conversion sees no page selection string and
  // include_raw is left unset.
  DocumentRequest r;
  r.output = output;
  // "hi_res" is the strategy, and it ends up in the response model as "unstructured/hi_res".
  auto out = unstructured_convert(Json::parse(elements), r, "hi_res", selection);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  // On failure the expectation above records the error and an empty response is returned, so the
  // caller's checks fail instead of crashing.
  return out ? *out : ParseResponse{};
}

// ---- Requests ----------------------------------------------------------------

TEST_F(UnstructuredTest, SendsTheFormFieldByFieldWithTheKeyHeaders) {
  fake.route("POST", std::string(kPath), FakeResponse::json(200, std::string(kTwoPages)));
  DocumentRequest r = request("unstructured/fast");
  r.language = "eng";
  r.pages = "1-9";  // applied to the reply, never sent
  // The page selection is not sent, but it must still parse, or the call would fail before
  // reaching the server.
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());

  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("unstructured-api-key"), std::string(test::kTestKey));
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));
  // The text fields arrive in a fixed order: strategy, output format, coordinates, page breaks,
  // and the optional languages field last.
  EXPECT_EQ(text_fields(sent[0]), (Fields{{"strategy", "fast"},
                                         {"output_format", "application/json"},
                                         {"coordinates", "true"},
                                         {"include_page_breaks", "true"},
                                         {"languages", "eng"}}));
  // Six parts: the five text fields and the document itself, which comes last under "files", named
  // after the fake request's file and carrying its bytes and content type.
  auto all = form_fields(sent[0]);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back(), (test::FormField{"files", "doc.pdf", "application/pdf", "%PDF-1.4 tiny"}));

  // Without a language there is no "languages" field.
  ASSERT_TRUE(run_sync(run_parse(request())).has_value());
  // Index 1 is the second POST; with no language it carries only the four fixed fields, led by the
  // default model's "hi_res" strategy.
  auto fields = text_fields(posts().at(1));
  EXPECT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"strategy", "hi_res"}));
}

TEST(UnstructuredForm, ProviderOptionsReplaceOrAppendFields) {
  // The four defaults produced for strategy "auto", which is passed as the second argument below.
  const Fields fixed{{"strategy", "auto"},
                     {"output_format", "application/json"},
                     {"coordinates", "true"},
                     {"include_page_breaks", "true"}};
  // Builds an expected list by dropping the named defaults and appending the tail, so an option
  // that replaces a default moves to the end: {"strategy": "vlm"} yields output format,
  // coordinates, page breaks, then strategy vlm.
  auto with = [&](std::initializer_list<std::pair<std::string, std::string>> tail,
                  std::initializer_list<std::string_view> removed = {}) {
    Fields out;
    for (const auto& f : fixed)
      if (std::find(removed.begin(), removed.end(), f.first) == removed.end()) out.push_back(f);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    const char* options;
    Fields expected;
  };
  // A null value leaves the default as it is. An array becomes one repeated field per item, and an
  // empty array drops the field entirely. Other keys are appended in sorted order ("a" before
  // "b"), with objects written as compact JSON. Options that are not an object, such as an array
  // or a string, are ignored.
  const Case cases[] = {
      {R"({"strategy": "vlm"})", with({{"strategy", "vlm"}}, {"strategy"})},
      {R"({"coordinates": false})", with({{"coordinates", "false"}}, {"coordinates"})},
      {R"({"coordinates": null})", fixed},
      {R"({"skip_infer_table_types": ["pdf", "jpg"]})",
       with({{"skip_infer_table_types", "pdf"}, {"skip_infer_table_types", "jpg"}})},
      {R"({"b": 2, "a": {"x": [1, "y"]}})", with({{"a", R"({"x":[1,"y"]})"}, {"b", "2"}})},
      {R"({"coordinates": [], "n": [1.5, true, {"k": null}]})",
       with({{"n", "1.5"}, {"n", "true"}, {"n", R"({"k":null})"}}, {"coordinates"})},
      {R"(["strategy", "fast"])", fixed},
      {R"("strategy=fast")", fixed},
  };
  for (const Case& c : cases) {
    DocumentRequest r;
    r.provider_options = Json::parse(c.options);
    // The option text is printed with each failure, so a broken case is easy to identify.
    EXPECT_EQ(unstructured_form_fields(r, "auto"), c.expected) << c.options;
  }
}

TEST_F(UnstructuredTest, RefusesBeforeAnyTraffic) {
  fake.route("POST", std::string(kPath), FakeResponse::json(200, "[]"));
  // The strategy is checked before the document is read.
  DocumentRequest r = request();
  // If the document were read first, this missing file would produce a different error, so the
  // unsupported_model result shows the strategy is checked before any read.
  r.input = PathInput{"/nonexistent/never-read.pdf"};
  // The strategy is passed straight to unstructured_parse; "HI_RES" is refused, so matching is
  // case-sensitive.
  auto upper = run_sync(unstructured_parse(r, "HI_RES"));
  Error e = failure_of(upper);
  EXPECT_EQ(e.kind, ErrorKind::unsupported_model);
  EXPECT_EQ(e.message, "unstructured: unknown strategy 'HI_RES'");
  EXPECT_FALSE(e.retryable);

  r = request();
  // A reversed range is rejected as an input error while the page selection is parsed, before any
  // request is sent.
  r.pages = "3-1";
  e = failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(e.kind, ErrorKind::input);
  EXPECT_EQ(e.message, "invalid page selection '3-1' (expected e.g. \"1-3,7\")");

  r = request();
  // SetUp cleared the environment variable, so removing the request's key leaves no key at all.
  r.api_key.reset();
  e = failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(e, test::provider_error("unstructured", ErrorKind::authentication,
                                    "no API key for unstructured: set UNSTRUCTURED_API_KEY or "
                                    "pass api_key",
                                    false));
  // None of the three refusals reached the server.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(UnstructuredTest, UrlInputsAreDownloadedOnceAndUploaded) {
  fake.route("GET", "/files/report.pdf", FakeResponse::text(200, "%PDF-remote"));
  fake.route("POST", std::string(kPath), FakeResponse::json(200, std::string(kTwoPages)));
  DocumentRequest r = request();
  // The query carries a token; the download must use it, but the logs must not show it.
  r.input = UrlInput{fake.url("/files/report.pdf?sig=secret")};
  r.include_raw = true;
  test::LogCapture logs;
  auto out = run_sync(run_parse(r));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // With include_raw set, the raw value equals the element list the service returned.
  EXPECT_EQ(out->raw, Json::parse(kTwoPages));
  // The event names the URL without its query, which may carry a token.
  auto events = logs.lines_with(
      "DEBUG vantorel_core::providers::unstructured: unstructured: downloading remote document "
      "(no URL input on this endpoint)");
  ASSERT_EQ(events.size(), 1u);
  // The url field is the download URL with its query stripped.
  EXPECT_EQ(test::log_field(events[0], "url"), fake.url("/files/report.pdf"));
  EXPECT_EQ(logs.lines_with("sig=secret").size(), 0u);
  events = logs.lines_with("unstructured: partitioned");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::log_field(events[0], "elements"), "2");

  std::vector<test::RecordedRequest> get;
  // Exactly one download, and its target keeps the full query.
  for (const auto& sent : fake.requests())
    if (sent.method == "GET") get.push_back(sent);
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].target, "/files/report.pdf?sig=secret");
  // The Unstructured key is sent only to the partition service, not to the download host.
  EXPECT_FALSE(get[0].header("unstructured-api-key"));
  // The downloaded bytes are uploaded under the URL's last path segment, without the query, as the
  // file name.
  auto file = form_fields(posts().at(0)).back();
  EXPECT_EQ(file.name, "files");
  EXPECT_EQ(file.file_name, "report.pdf");
  EXPECT_EQ(file.value, "%PDF-remote");

  // A failed or empty download ends the call before the POST.
  fake.route("GET", "/files/missing.pdf", FakeResponse::text(404, "gone"));
  fake.route("GET", "/files/empty.pdf", FakeResponse::text(200, ""));
  struct Case {
    std::string path;
    std::string message;
  };
  // A 404 reports its status code in the message, and an empty 200 body is refused as well.
  for (const Case& c : {Case{"/files/missing.pdf", "could not download " +
                                                     fake.url("/files/missing.pdf") + ": HTTP 404"},
                        Case{"/files/empty.pdf", fake.url("/files/empty.pdf") +
                                                   " returned an empty body"}}) {
    r.input = UrlInput{fake.url(c.path)};
    Error e = failure_of(run_sync(run_parse(r)));
    EXPECT_EQ(e.kind, ErrorKind::input) << c.path;
    EXPECT_EQ(e.message, c.message);
    // Both are input errors with no status code attached and no retry, even though the 404 came
    // from an HTTP reply.
    EXPECT_FALSE(e.status_code);
    EXPECT_FALSE(e.retryable);
  }
  // Still only the one POST from the first call: neither failed download reached the partition
  // service.
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(UnstructuredTest, RetriesTransientAnswersOnly) {
  // Scales waits down to a thousandth of their length, so the back-off takes almost no real time.
  test::TimeScale fast(0.001);
  // Two 503 replies and then success: one request plus two retries gives three POSTs.
  fake.route("POST", std::string(kPath),
             {FakeResponse::json(503, R"({"detail": "busy"})"),
              FakeResponse::json(503, R"({"detail": "busy"})"),
              FakeResponse::json(200, std::string(kTwoPages))});
  ASSERT_TRUE(run_sync(run_parse(request())).has_value());
  EXPECT_EQ(posts().size(), 3u);

  FakeHttpServer refusing;
  // A 400 is not retried; the error takes its message from "detail" and carries status 400.
  refusing.route("POST", std::string(kPath), FakeResponse::json(400, R"({"detail": "bad pdf"})"));
  Error e = failure_of(run_sync(run_parse(test::fake_request(refusing, "unstructured"))));
  EXPECT_EQ(e, test::provider_error("unstructured", ErrorKind::bad_request, "bad pdf", false, 400));
  EXPECT_EQ(refusing.requests_to(kPath).size(), 1u);

  // The back-off outlasts the budget: the next attempt is refused. Five
  // waits are at least 7.75 s of test time, more than the budget, which is
  // far above the real time any machine spends on the requests.
  FakeHttpServer busy;
  // The service never recovers, so the outcome depends on whether the deadline or the retry limit
  // runs out first.
  busy.route("POST", std::string(kPath), FakeResponse::json(503, "{}"));
  DocumentRequest r = test::fake_request(busy, "unstructured");
  r.timeout_secs = 5;
  r.max_retries = 5;
  test::LogCapture logs;
  e = failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(e.kind, ErrorKind::timeout);
  EXPECT_EQ(e.message, "deadline exceeded while sending request");
  // One request per wait: none after the wait the deadline cut.
  const size_t waits = logs.lines_with("retrying after transient error").size();
  // The bounds are loose because the number of waits that fit depends on timing; what matters is
  // that requests and waits match one to one.
  EXPECT_GE(waits, 1u);
  EXPECT_LE(waits, 5u);
  EXPECT_EQ(busy.requests_to(kPath).size(), waits);
}

TEST_F(UnstructuredTest, RepliesThatAreNotElementListsFail) {
  struct Case {
    const char* body;
    // A fragment of the decoder's own wording, matched as a substring of the error message.
    const char* needle;  // in the decoder's message
  };
  const Case cases[] = {
      {R"({"elements": []})", "sequence"},
      {R"([{"type": null}])", "invalid type: null, expected a string"},
      {R"([{"type": "Text", "metadata": null}])", "struct ElementMetadata"},
      {R"([{"metadata": {"page_number": -1}}])", "u32"},
      {R"([{"metadata": {"coordinates": {"points": null}}}])", "null, expected a sequence"},
      {R"([{"metadata": {"coordinates": {"points": [[1, 2, 3]]}}}])", "[x, y]"},
  };
  // The route is replaced before each call, so every run gets one case's body and sends exactly
  // one POST.
  for (const Case& c : cases) {
    fake.route("POST", std::string(kPath), FakeResponse::json(200, c.body));
    Error e = failure_of(run_sync(run_parse(request())));
    EXPECT_EQ(e.kind, ErrorKind::provider) << c.body;
    // The error is marked retryable, yet the count check at the end shows it was not retried
    // within the call.
    EXPECT_TRUE(e.retryable);
    EXPECT_TRUE(e.message.starts_with("failed to parse provider JSON: ")) << e.message;
    EXPECT_NE(e.message.find(c.needle), std::string::npos) << e.message;
  }
  EXPECT_EQ(posts().size(), std::size(cases));  // a decode fault is not retried

  // A body that is not JSON at all gets a different message prefix from JSON that fails the
  // element schema.
  fake.route("POST", std::string(kPath), FakeResponse::text(200, "<html>oops</html>"));
  Error e = failure_of(run_sync(run_parse(request())));
  EXPECT_TRUE(e.message.starts_with("unexpected response shape: ")) << e.message;
}

// ---- Conversion ----------------------------------------------------------------

TEST(UnstructuredConvert, TypesAndMarkdownByElement) {
  // A nullptr in markdown or text_output means that output kind yields no block for the element.
  struct Case {
    const char* element;
    BlockType type;
    const char* markdown;  // nullptr: no block
    const char* text_output;
  };
  // The depth cases: a Title with category_depth 2 becomes a section header marked "###"; depth 9
  // is capped at six hashes; a Headline at depth 0 gets "##". Blank text still yields a "- " or "#
  // " block in markdown but no block in text. A table uses its HTML when present: a simple table
  // becomes a pipe table with "|" escaped, a colspan keeps the trimmed HTML, and blank HTML falls
  // back to the element text. Type names are case-sensitive ("title" gives other).
  const Case cases[] = {
      {R"({"type": "Title", "text": "  Intro  "})", BlockType::title, "# Intro", "Intro"},
      {R"({"type": "Title", "text": "Sub", "metadata": {"category_depth": 2}})",
       BlockType::section_header, "### Sub", "Sub"},
      {R"({"type": "SectionHeader", "text": "Deep", "metadata": {"category_depth": 9}})",
       BlockType::section_header, "###### Deep", "Deep"},
      {R"({"type": "Headline", "text": "H", "metadata": {"category_depth": 0}})",
       BlockType::section_header, "## H", "H"},
      {R"({"type": "ListItem", "text": "milk"})", BlockType::list, "- milk", "milk"},
      {R"({"type": "ListItem", "text": "  "})", BlockType::list, "- ", nullptr},
      {R"({"type": "Title", "text": ""})", BlockType::title, "# ", nullptr},
      {R"({"type": "Table", "text": "a b 1 2", "metadata": {"text_as_html":
        "<table><tr><th>a</th><th>b|c</th></tr><tr><td>1</td><td>2</td></tr></table>"}})",
       BlockType::table, "| a | b\\|c |\n| --- | --- |\n| 1 | 2 |", "a b 1 2"},
      {R"({"type": "Table", "text": "x", "metadata": {"text_as_html":
        " <table><tr><td colspan=\"2\">x</td></tr><tr><td>1</td><td>2</td></tr></table> "}})",
       BlockType::table, "<table><tr><td colspan=\"2\">x</td></tr><tr><td>1</td><td>2</td></tr></table>",
       "x"},
      {R"({"type": "TableChunk", "text": "plain cells", "metadata": {"text_as_html": "  "}})",
       BlockType::table, "plain cells", "plain cells"},
      {R"({"type": "FigureCaption", "text": "Fig. 1"})", BlockType::caption, "Fig. 1", "Fig. 1"},
      {R"({"type": "Image", "text": ""})", BlockType::figure, nullptr, nullptr},
      {R"({"type": "PageFooter", "text": "p. 3"})", BlockType::footer, "p. 3", "p. 3"},
      {R"({"type": "Formula", "text": "E=mc2"})", BlockType::formula, "E=mc2", "E=mc2"},
      {R"({"type": "title", "text": "case matters"})", BlockType::other, "case matters",
       "case matters"},
      {R"({"text": "no type"})", BlockType::other, "no type", "no type"},
  };
  // Each element is wrapped in a one-element list and converted once for each output kind.
  for (const Case& c : cases) {
    const std::string list = std::string("[") + c.element + "]";
    for (OutputKind output : {OutputKind::markdown, OutputKind::text}) {
      const char* want = output == OutputKind::markdown ? c.markdown : c.text_output;
      ParseResponse out = convert(list, output);
      // The page still counts in usage even when no block comes out of it.
      EXPECT_EQ(out.usage.pages, 1u) << c.element;
      if (want == nullptr) {
        EXPECT_TRUE(out.pages.empty()) << c.element;
        continue;
      }
      ASSERT_EQ(out.pages.size(), 1u) << c.element;
      ASSERT_EQ(out.pages[0].blocks.size(), 1u) << c.element;
      const Block& b = out.pages[0].blocks[0];
      EXPECT_EQ(b.type, c.type) << c.element;
      EXPECT_EQ(b.content, want) << c.element;
      // When text output yields nothing but markdown does (a blank list item or title), the
      // block's text holds an empty string rather than no value.
      EXPECT_EQ(b.text, c.text_output ? c.text_output : "") << c.element;
    }
  }
}

TEST(UnstructuredConvert, PagesFollowNumbersAndPageBreaks) {
  // "one" has no page number and lands on page 1. The PageBreak moves the running page to 2
  // regardless of its own 7, so "two" lands on page 2. An explicit 0 puts "zero" on page 1, not on
  // the running page. The blank element names page 4.
  ParseResponse out = convert(R"([
    {"type": "NarrativeText", "text": "one"},
    {"type": "PageBreak", "metadata": {"page_number": 7}},
    {"type": "NarrativeText", "text": "two"},
    {"type": "NarrativeText", "text": "zero", "metadata": {"page_number": 0}},
    {"type": "NarrativeText", "text": "   ", "metadata": {"page_number": 4,
      "coordinates": {"points": [], "layout_width": 10, "layout_height": 20}}}])");
  // Only pages with blocks are emitted; page 4's element was blank.
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_EQ(out.pages[0].page_number, 1u);
  EXPECT_EQ(out.pages[0].markdown, "one\n\nzero");
  EXPECT_EQ(out.pages[1].page_number, 2u);
  EXPECT_EQ(out.pages[1].markdown, "two");
  // Document markdown joins the pages in page-number order with blank lines between them, not in
  // reply order.
  EXPECT_EQ(out.markdown, "one\n\nzero\n\ntwo");
  // The blank element on page 4 yields no block but counts as a page.
  EXPECT_EQ(out.usage.pages, 3u);
  EXPECT_EQ(out.provider, "unstructured");
  EXPECT_EQ(out.model, "unstructured/hi_res");
  EXPECT_TRUE(out.metadata.empty());

  ParseResponse empty = convert("[]");
  EXPECT_TRUE(empty.pages.empty());
  EXPECT_EQ(empty.markdown, "");
  // No elements at all still counts one page.
  EXPECT_EQ(empty.usage.pages, 1u);
}

TEST(UnstructuredConvert, BoxesAndPageSizesFromCoordinates) {
  // Element a: x spans 100 to 300 and y spans 200 to 400 on a 1000 by 2000 layout, which gives
  // 0.1, 0.1, 0.3, 0.2. Element b reaches outside the layout and is clamped to 0 and 1. Element c
  // takes its layout from a nested "system" object. Element d has a string system and only a
  // width; e has a zero width. Element f repeats page 2 with a different layout.
  ParseResponse out = convert(R"([
    {"type": "Text", "text": "a", "metadata": {"page_number": 1, "detection_class_prob": 0.75,
      "coordinates": {"points": [[100, 200], [300, 200], [300, 400], [100, 400]],
                      "layout_width": 1000, "layout_height": 2000}}},
    {"type": "Text", "text": "b", "metadata": {"page_number": 1,
      "coordinates": {"points": [[-50, 100], [1500, 2500]], "layout_width": 1000,
                      "layout_height": 2000}}},
    {"type": "Text", "text": "c", "metadata": {"page_number": 2,
      "coordinates": {"points": [[10, 10], [20, 40]],
                      "system": {"layout_width": 100, "layout_height": 200}}}},
    {"type": "Text", "text": "d", "metadata": {"page_number": 3,
      "coordinates": {"points": [[1, 1]], "system": "PixelSpace", "layout_width": 100}}},
    {"type": "Text", "text": "e", "metadata": {"page_number": 4,
      "coordinates": {"points": [[1, 1]], "layout_width": 0, "layout_height": 10}}},
    {"type": "Text", "text": "f", "metadata": {"page_number": 2,
      "coordinates": {"points": [[0, 0]], "layout_width": 999, "layout_height": 999}}}])");
  // Pages come out ordered by number, even though f (page 2) follows e (page 4) in the reply.
  ASSERT_EQ(out.pages.size(), 4u);
  const auto& p1 = out.pages[0];
  EXPECT_EQ(p1.width, 1000.0);
  EXPECT_EQ(p1.height, 2000.0);
  EXPECT_EQ(p1.blocks[0].bbox, (BBox{0.1, 0.1, 0.3, 0.2}));
  // Confidence comes from detection_class_prob; b has none.
  EXPECT_EQ(p1.blocks[0].confidence, 0.75);
  EXPECT_EQ(p1.blocks[1].bbox, (BBox{0, 0.05, 1, 1}));
  EXPECT_FALSE(p1.blocks[1].confidence);
  // The first size of a page wins; the later element is still boxed by its own.
  const auto& p2 = out.pages[1];
  EXPECT_EQ(p2.width, 100.0);
  EXPECT_EQ(p2.height, 200.0);
  // c's box on a 100 by 200 layout: x 10 to 20 and y 10 to 40 give 0.1, 0.05, 0.2, 0.2.
  EXPECT_EQ(p2.blocks[0].bbox, (BBox{0.1, 0.05, 0.2, 0.2}));
  EXPECT_EQ(p2.blocks[1].bbox, (BBox{0, 0, 0, 0}));
  // Without both a usable width and height, the page gets no size and the block gets no box.
  for (const Page* p : {&out.pages[2], &out.pages[3]}) {
    EXPECT_FALSE(p->width) << p->page_number;
    EXPECT_FALSE(p->blocks[0].bbox) << p->page_number;
  }
}

TEST(UnstructuredConvert, SelectionAndMetadata) {
  const char* three = R"([
    {"type": "Text", "text": "p1", "metadata": {"page_number": 1}},
    {"type": "PageBreak", "metadata": {"filetype": ""}},
    {"type": "Text", "text": "p2", "metadata": {"page_number": 2, "filetype": "application/pdf"}},
    {"type": "Text", "text": "p3", "metadata": {"page_number": 3, "filetype": "image/png"}}])";
  // A selection of page 2 only keeps one page, but usage still counts all three pages of the
  // reply, and metadata records that the filtering was done on the client side.
  ParseResponse out = convert(three, OutputKind::markdown, PageSelection{{2, 2}});
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(out.pages[0].page_number, 2u);
  EXPECT_EQ(out.usage.pages, 3u);
  EXPECT_EQ(out.metadata.at("unstructured_pages_filtered_client_side"), true);
  // A page break's filetype counts too, even an empty one.
  EXPECT_EQ(out.metadata.at("unstructured_filetype"), "");

  // Ranges need not be ordered; {3, nullopt} is open-ended from page 3.
  out = convert(three, OutputKind::markdown, PageSelection{{3, std::nullopt}, {1, 1}});
  ASSERT_EQ(out.pages.size(), 2u);
  EXPECT_EQ(out.text, "p1\n\np3");

  // The first element that carries a filetype supplies it; an element without one is skipped.
  out = convert(R"([{"type": "Text", "text": "x"},
                    {"type": "Text", "text": "y", "metadata": {"filetype": "text/html"}}])");
  EXPECT_EQ(out.metadata.at("unstructured_filetype"), "text/html");
  EXPECT_FALSE(out.metadata.contains("unstructured_pages_filtered_client_side"));
  // convert leaves include_raw unset, so there is no raw value.
  EXPECT_FALSE(out.raw);
}

// ---- Real partition output -------------------------------------------------------

class UnstructuredRealOutput : public UnstructuredTest {
 protected:
  // Routes the named shared reply file to the partition path and parses it with an optional page
  // selection string. On failure it records the error and returns an empty response.
  ParseResponse parse_file(const std::string& name, std::optional<std::string> pages = {}) {
    fake.route("POST", std::string(kPath),
               FakeResponse::json(200, test::shared_data("unstructured/" + name)));
    DocumentRequest r = request();
    r.pages = std::move(pages);
    auto out = run_sync(run_parse(r));
    EXPECT_TRUE(out.has_value()) << name << ": " << (out ? "" : out.error().message);
    return out ? *out : ParseResponse{};
  }
};

TEST_F(UnstructuredRealOutput, EveryFileAgreesWithItsElements) {
  for (const char* name :
       {"2022-financial-statements-p11.pdf.json", "2023-Jan-economic-outlook.pdf.json",
        "Core-Skills-for-Biomedical-Data-Scientists-2-pages.pdf.json", "IRS-form-1987.pdf.json",
        "layout-parser-paper-with-table.jpg.json", "page-with-formula.pdf.json"}) {
    // The same file is read as JSON to build the expected result independently of the converter.
    const Json elements = test::shared_data_json(std::string("unstructured/") + name);
    ParseResponse out = parse_file(name);
    // Every element with text is one block, in reply order, on its page.
    std::vector<std::pair<std::uint32_t, std::string>> want, got;
    std::set<std::uint32_t> pages;
    // Every element's page counts toward usage; only elements whose trimmed text is not blank are
    // expected as blocks.
    for (const Json& e : elements) {
      pages.insert(e["metadata"]["page_number"].get<std::uint32_t>());
      std::string text = e["text"].get<std::string>();
      if (trim_space(text).empty()) continue;
      want.emplace_back(e["metadata"]["page_number"].get<std::uint32_t>(),
                        std::string(trim_space(text)));
    }
    for (const Page& p : out.pages)
      for (const Block& b : p.blocks) got.emplace_back(b.page_number, b.text.value_or(""));
    // A stable sort groups the expected blocks by page while keeping reply order within each page,
    // which is how the converter emits them.
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(out.usage.pages, pages.size()) << name;
    // The filetype is expected to match the first element's filetype in each file.
    EXPECT_EQ(out.metadata.at("unstructured_filetype"), elements[0]["metadata"]["filetype"]);
    for (const Page& p : out.pages)
      for (const Block& b : p.blocks)
        if (b.bbox) {
          EXPECT_LE(b.bbox->x0, b.bbox->x1) << name;
          EXPECT_LE(b.bbox->y0, b.bbox->y1) << name;
          EXPECT_GE(b.bbox->x0, 0.0);
          EXPECT_LE(b.bbox->y1, 1.0);
        }
  }
}

TEST_F(UnstructuredRealOutput, HiResCoordinatesTablesAndFormulas) {
  ParseResponse formula = parse_file("page-with-formula.pdf.json");
  ASSERT_EQ(formula.pages.size(), 1u);
  // The page size is the layout size in the hi_res reply.
  EXPECT_EQ(formula.pages[0].width, 1700.0);
  EXPECT_EQ(formula.pages[0].height, 2200.0);
  const Block& first = formula.pages[0].blocks.at(0);
  ASSERT_TRUE(first.bbox);
  // Each edge is the raw coordinate divided by the layout dimension, compared to within 1e-12.
  EXPECT_NEAR(first.bbox->x0, 293.6572265625 / 1700, 1e-12);
  EXPECT_NEAR(first.bbox->y0, 205.97867111111094 / 2200, 1e-12);
  EXPECT_NEAR(first.bbox->x1, 1406.7781982421875 / 1700, 1e-12);
  EXPECT_NEAR(first.bbox->y1, 263.95533777777774 / 2200, 1e-12);
  size_t formulas = 0, lists = 0;
  for (const Block& b : formula.pages[0].blocks) {
    formulas += b.type == BlockType::formula;
    if (b.type == BlockType::list) {
      ++lists;
      // List items are rendered in markdown as "- " followed by the item's text.
      EXPECT_EQ(b.content, "- " + *b.text);
    }
  }
  EXPECT_EQ(formulas, 2u);
  EXPECT_EQ(lists, 3u);

  // A table without spans becomes a pipe table, a "|" in a cell escaped; no
  // coordinates, no boxes.
  ParseResponse image = parse_file("layout-parser-paper-with-table.jpg.json");
  const Block* table = nullptr;
  for (const Block& b : image.pages.at(0).blocks)
    if (b.type == BlockType::table) table = &b;
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->content.starts_with(
      "| Dataset | \\| Base Model!\\| | Large Model | \\| Notes |\n| --- | --- | --- | --- |\n"
      "| PubLayNet [33] | P/M | M | Layouts of modern scientific documents |\n"))
      << table->content;
  // The image reply has no coordinates, so neither the block nor the page gets a size.
  EXPECT_FALSE(table->bbox);
  EXPECT_FALSE(image.pages[0].width);
  EXPECT_EQ(image.metadata.at("unstructured_filetype"), "image/jpeg");

  // Merged cells keep the HTML; the empty images are dropped; confidences
  // come through.
  ParseResponse statements = parse_file("2022-financial-statements-p11.pdf.json");
  const auto& blocks = statements.pages.at(0).blocks;
  EXPECT_EQ(blocks.at(0).type, BlockType::header);
  // These confidences come from the elements' detection_class_prob; block 1 has none.
  EXPECT_EQ(blocks.at(0).confidence, 0.76059);
  EXPECT_FALSE(blocks.at(1).confidence);
  EXPECT_EQ(blocks.at(2).type, BlockType::table);
  EXPECT_TRUE(blocks.at(2).content.starts_with("<table><tbody><tr><td>Assets</td>"));
  EXPECT_EQ(blocks.at(2).confidence, 0.92937);
  // The file's image elements have empty text, so no figure block remains.
  for (const Block& b : blocks) EXPECT_NE(b.type, BlockType::figure);
}

TEST_F(UnstructuredRealOutput, PageSizesPerPageAndTheClientSideFilter) {
  ParseResponse both = parse_file("IRS-form-1987.pdf.json");
  ASSERT_EQ(both.pages.size(), 2u);
  // Each page keeps its own height from its own elements' layout.
  EXPECT_EQ(both.pages[0].height, 2050.0);
  EXPECT_EQ(both.pages[1].height, 2067.0);
  EXPECT_EQ(both.pages[1].width, 1512.0);

  // The selection is applied after conversion, so page 2's 39 blocks and markdown are identical to
  // the unfiltered result, and usage still counts both pages.
  ParseResponse second = parse_file("IRS-form-1987.pdf.json", "2");
  ASSERT_EQ(second.pages.size(), 1u);
  EXPECT_EQ(second.pages[0].page_number, 2u);
  EXPECT_EQ(second.pages[0].blocks.size(), 39u);
  EXPECT_EQ(second.pages[0].markdown, both.pages[1].markdown);
  EXPECT_EQ(second.usage.pages, 2u);
  EXPECT_EQ(second.metadata.at("unstructured_pages_filtered_client_side"), true);
}

TEST_F(UnstructuredRealOutput, OcrModeRunsTheParse) {
  fake.route("POST", std::string(kPath),
             FakeResponse::json(200, test::shared_data("unstructured/page-with-formula.pdf.json")));
  DocumentRequest r = request();
  // OCR sends the same partition POST; its lines come from the parsed blocks and keep their boxes.
  auto out = run_sync(run_ocr(r));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->pages.size(), 1u);
  EXPECT_FALSE(out->pages[0].lines.empty());
  EXPECT_TRUE(out->pages[0].lines[0].bbox);
  EXPECT_EQ(out->model, "unstructured/hi_res");
}

}  // namespace
}  // namespace vantorel

// Upstage against a fake Document Parse service on 127.0.0.1: the form on
// the wire, the synchronous and the polled paths with batch downloads, input
// URLs, element conversion and the errors of each step.
#include "providers/upstage/upstage.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::TimeScale;
using upstage::DigitizationResult;

// Tests the Upstage provider against a FakeHttpServer. The synchronous path posts the form to
// kSync; the asynchronous path posts to kAsync, polls a status route, downloads each batch and
// merges the batches into one DigitizationResult before conversion. Other tests call
// upstage_form_fields, upstage_element_block, upstage_convert and upstage_merge_batches directly
// on records read with read_record. The fixture turns retries off, so each test raises max_retries
// only where it checks retrying.
constexpr std::string_view kSync = "/v1/document-digitization";
constexpr std::string_view kAsync = "/v1/document-digitization/async";

// Two pages: a heading with a box and a table on page 1, a paragraph on 2.
constexpr std::string_view kReply = R"({
  "api": "2.0", "model": "document-parse-250116", "extra": {"ignored": [1, 2]},
  "content": {"markdown": "ignored when elements give pages"},
  "elements": [
    {"id": 0, "category": "heading1", "page": 1,
     "content": {"markdown": "# Invoice", "text": "Invoice", "html": "<h1>Invoice</h1>"},
     "coordinates": [{"x": 0.1, "y": 0.2}, {"x": 0.5, "y": 0.2}, {"x": 0.5, "y": 0.4},
                     {"x": 0.1, "y": 0.4}]},
    {"category": "table", "page": 1,
     "content": {"html": "  <table><tr><td>a</td></tr></table> "},
     "coordinates": [{"x": 1.2, "y": -0.1}, {"x": 0, "y": 1}]},
    {"id": 2, "category": "paragraph", "page": 2, "content": {"markdown": "Total **5**"}}
  ],
  "usage": {"pages": 7, "enhanced": [2, 5]}
})";

class UpstageTest : public ::testing::Test {
 protected:
  // Clears both variables so only the request's own key and base URL apply, which the missing-key
  // case depends on.
  void SetUp() override { test::unset_env({"UPSTAGE_API_KEY", "UPSTAGE_BASE_URL"}); }

  // max_retries is set to 0 so a transient reply fails at once unless a test raises the limit.
  DocumentRequest request(std::string model = "upstage/document-parse") const {
    DocumentRequest r = test::fake_request(fake, std::move(model));
    r.max_retries = 0;
    return r;
  }

  // The option object {"async": true} is what selects the polled path.
  DocumentRequest async_request() const {
    DocumentRequest r = request();
    r.provider_options = Json::parse(R"({"async": true})");
    return r;
  }

  FakeHttpServer fake;
};

std::vector<std::pair<std::string, std::string>> names_and_values(
    const std::vector<test::FormField>& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields) out.emplace_back(f.name, f.file_name ? "<file>" : f.value);
  return out;
}

TEST_F(UpstageTest, SyncParseSendsTheFormAndConvertsTheElements) {
  fake.route("POST", std::string(kSync), FakeResponse::json(200, std::string(kReply)));
  DocumentRequest r = request();
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto sent = fake.requests_to(kSync);
  ASSERT_EQ(sent.size(), 1u);
  // Upstage gets a Bearer Authorization header.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  auto fields = test::form_fields(sent[0]);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The model field is the part after the slash. The output formats are sent as one JSON array
  // string, then the ocr and coordinates defaults, and the document comes last.
  EXPECT_EQ(names_and_values(fields),
            (Pairs{{"model", "document-parse"},
                   {"output_formats", R"(["html","markdown","text"])"},
                   {"ocr", "auto"},
                   {"coordinates", "true"},
                   {"document", "<file>"}}));
  EXPECT_EQ(fields.back().file_name, "doc.pdf");
  EXPECT_EQ(fields.back().content_type, "application/pdf");
  EXPECT_EQ(fields.back().value, "%PDF-1.4 tiny");

  EXPECT_EQ(result->model, "upstage/document-parse");
  ASSERT_EQ(result->pages.size(), 2u);
  const Page& one = result->pages[0];
  ASSERT_EQ(one.blocks.size(), 2u);
  EXPECT_EQ(one.blocks[0].type, BlockType::title);
  EXPECT_EQ(one.blocks[0].content, "# Invoice");
  EXPECT_EQ(one.blocks[0].text, "Invoice");
  // The box spans the corner points: x from 0.1 to 0.5, y from 0.2 to 0.4.
  EXPECT_EQ(one.blocks[0].bbox, (BBox{0.1, 0.2, 0.5, 0.4}));
  EXPECT_EQ(one.blocks[1].type, BlockType::table);
  // Table content is the HTML with its surrounding spaces trimmed; the element has no text.
  EXPECT_EQ(one.blocks[1].content, "<table><tr><td>a</td></tr></table>");
  EXPECT_FALSE(one.blocks[1].text.has_value());
  // Points at 1.2 and -0.1 are clamped into 0 to 1.
  EXPECT_EQ(one.blocks[1].bbox, (BBox{0, 0, 1, 1}));
  // Upstage coordinates are already fractions, so no page size is set.
  EXPECT_FALSE(one.width.has_value());
  EXPECT_EQ(result->pages[1].markdown, "Total **5**");
  EXPECT_EQ(result->pages[1].blocks[0].bbox, std::nullopt);
  // Usage is the reply's own page count, 7, not the 2 pages the elements cover.
  EXPECT_EQ(result->usage.pages, 7u);
  EXPECT_EQ(result->metadata.at("upstage_model_version"), "document-parse-250116");
  EXPECT_EQ(result->metadata.at("upstage_enhanced_pages"), Json::parse("[2,5]"));
  // Only the async path supplies a job id.
  EXPECT_FALSE(result->provider_job_id.has_value());

  // The raw value is the record written back: unknown keys gone, absent
  // optional members left out.
  ASSERT_TRUE(result->raw.has_value());
  const Json& raw = *result->raw;
  EXPECT_FALSE(raw.contains("extra"));
  EXPECT_FALSE(raw.contains("apiVersion"));
  EXPECT_EQ(raw["api"], "2.0");
  EXPECT_EQ(raw["usage"], Json::parse(R"({"pages":7,"enhanced":[2,5]})"));
  // Element 1 had no id, and the rewritten record leaves it out instead of writing a null.
  EXPECT_EQ(raw["elements"][1],
            Json::parse(R"({"category":"table","content":{"html":"  <table><tr><td>a</td></tr></table> "},
                           "coordinates":[{"x":1.2,"y":-0.1},{"x":0.0,"y":1.0}],"page":1})"));

  // OCR is this parse converted: a second POST, lines from the blocks.
  auto ocr = run_sync(run_ocr(request("upstage/document-parse-nightly")));
  ASSERT_TRUE(ocr.has_value()) << error_display(ocr.error());
  // OCR sends its own POST, and the model field follows the model named in the request.
  EXPECT_EQ(test::form_values(test::form_fields(fake.requests_to(kSync).back()), "model"),
            std::vector<std::string>{"document-parse-nightly"});
  EXPECT_EQ(ocr->pages.size(), 2u);

  // Extraction is refused for this provider with unsupported_model.
  EXPECT_EQ(test::failure_of(run_sync(run_extract(test::fake_extract_request(
                                 fake, "upstage", Json::object()))))
                .kind,
            ErrorKind::unsupported_model);
}

TEST_F(UpstageTest, ProviderOptionsBecomeFormFieldsAndPickTheMode) {
  using Pairs = FormFields;
  struct Case {
    const char* options;
    Pairs fields;
  };
  // The four defaults for model "document-parse", in the order they are sent.
  const Pairs base{{"model", "document-parse"},
                   {"output_formats", R"(["html","markdown","text"])"},
                   {"ocr", "auto"},
                   {"coordinates", "true"}};
  // keep picks defaults by index and tail is appended, so a replaced default moves to the end.
  auto with = [&](std::vector<std::size_t> keep, Pairs tail) {
    Pairs out;
    for (std::size_t i : keep) out.push_back(base[i]);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Null options, an array of options, or a null value leave the defaults untouched. Other keys
  // are appended sorted, with arrays and objects written as compact JSON, unlike the per-item
  // repetition Unstructured uses. "async" chooses the mode and is never sent as a field. A "model"
  // option replaces the model field.
  const Case cases[] = {
      {"null", base},
      {R"(["ocr", "force"])", base},
      {R"({"ocr": "force"})", with({0, 1, 3}, {{"ocr", "force"}})},
      {R"({"coordinates": false})", with({0, 1, 2}, {{"coordinates", "false"}})},
      {R"({"ocr": null})", base},
      {R"({"b": ["table"], "a": 2.5, "async": true})",
       with({0, 1, 2, 3}, {{"a", "2.5"}, {"b", R"(["table"])"}})},
      {R"({"model": {"x": 1}})", with({1, 2, 3}, {{"model", R"({"x":1})"}})},
  };
  for (const Case& c : cases) {
    DocumentRequest r = request();
    r.provider_options = Json::parse(c.options);
    auto fields = upstage_form_fields(r, "document-parse");
    ASSERT_TRUE(fields.has_value()) << c.options;
    EXPECT_EQ(*fields, c.fields) << c.options;
  }

  // Only the value true under "async" takes the asynchronous path.
  fake.route("POST", std::string(kSync), FakeResponse::json(200, "{}"));
  // The string "true", false, and a non-object all stay on the synchronous path.
  for (const char* options : {R"({"async": "true"})", R"({"async": false})", "[1]"}) {
    DocumentRequest r = request();
    r.provider_options = Json::parse(options);
    ASSERT_TRUE(run_sync(run_parse(r)).has_value()) << options;
    // The last recorded request must be the synchronous POST, and it must carry no async field.
    auto sent = fake.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().path, kSync) << options;
    EXPECT_TRUE(test::form_values(test::form_fields(sent.back()), "async").empty());
  }
}

TEST_F(UpstageTest, RefusesBeforeSendingAnything) {
  // An unknown model and a bad page selection fail before the document is
  // read or any conversion is paid for; a missing key comes first.
  DocumentRequest unknown = request();
  unknown.input = PathInput{"/nonexistent/upstage-test.pdf"};
  // Model names are case-sensitive: "Document-Parse" is refused.
  EXPECT_EQ(test::failure_of(run_sync(upstage_parse(unknown, "Document-Parse"))),
            test::provider_error("upstage", ErrorKind::unsupported_model,
                                 "upstage: unknown model 'Document-Parse'", false));

  DocumentRequest pages = request();
  pages.pages = "3-1";
  EXPECT_EQ(test::failure_of(run_sync(run_parse(pages))).message,
            "invalid page selection '3-1' (expected e.g. \"1-3,7\")");

  // This copy keeps the missing file and an unknown model "x", yet authentication is what is
  // reported, so the key is checked before either.
  DocumentRequest no_key = unknown;
  no_key.api_key.reset();
  EXPECT_EQ(test::failure_of(run_sync(upstage_parse(no_key, "x"))).kind,
            ErrorKind::authentication);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(UpstageTest, UrlInputIsDownloadedAndSentAsTheDocument) {
  // Waits take no real time.
  TimeScale fast(0.0);
  // The first download attempt gets 503 and the retry succeeds, so two GETs are expected under
  // max_retries 1.
  fake.route("GET", "/files/scan.png",
             {FakeResponse::text(503, "busy"), FakeResponse::text(200, "PNGDATA")});
  fake.route("GET", "/files/gone.pdf", FakeResponse::json(404, R"({"message":"no such file"})"));
  fake.route("POST", std::string(kSync), FakeResponse::json(200, "{}"));

  DocumentRequest gone = request();
  gone.input = UrlInput{fake.url("/files/gone.pdf")};
  // The failed download becomes a non-retryable bad_request with the JSON message and status 404,
  // and no POST follows.
  EXPECT_EQ(test::failure_of(run_sync(run_parse(gone))),
            test::provider_error("upstage", ErrorKind::bad_request,
                                 "failed to download input URL: no such file", false, 404));
  EXPECT_TRUE(fake.requests_to(kSync).empty());

  DocumentRequest r = request();
  r.max_retries = 1;
  r.input = UrlInput{fake.url("/files/scan.png?sig=abc")};
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  EXPECT_EQ(fake.requests_to("/files/scan.png").size(), 2u);
  auto sent = fake.requests_to(kSync);
  ASSERT_EQ(sent.size(), 1u);
  auto fields = test::form_fields(sent[0]);
  // The provider key is not sent to the download host.
  EXPECT_FALSE(fake.requests_to("/files/scan.png")[0].header("authorization"));
  ASSERT_EQ(fields.back().name, "document");
  EXPECT_EQ(fields.back().value, "PNGDATA");
  // The file name is the last path segment without the query.
  EXPECT_EQ(fields.back().file_name, "scan.png");

  DocumentRequest ftp = request();
  // A URL with a scheme other than HTTP fails as an input error.
  ftp.input = UrlInput{"s3://bucket/doc.pdf"};
  EXPECT_EQ(test::failure_of(run_sync(run_parse(ftp))).kind, ErrorKind::input);
}

TEST_F(UpstageTest, AsyncRequestIsPolledAndItsBatchesMergedInIdOrder) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  // The submit reply gives its id under "id"; the id contains a slash.
  fake.route("POST", std::string(kAsync), FakeResponse::json(200, R"({"id": "req/7"})"));
  // The slash in the request id is percent-encoded in the status path.
  const std::string status_path = "/v1/document-digitization/requests/req%2F7";
  auto batch = [&](int id, int start, std::string_view path) {
    return "{\"id\":" + std::to_string(id) + ",\"status\":\"completed\",\"start_page\":" +
           std::to_string(start) + ",\"download_url\":\"" + fake.url(path) + "\"}";
  };
  // Batches are listed out of id order (2, 0, 1) with start pages 11, 1 and 6, and total_pages is
  // 12.
  std::string done = R"({"status":"completed","model":"dp-async","total_pages":12,"batches":[)" +
                     batch(2, 11, "/b/2") + "," + batch(0, 1, "/b/0") + "," +
                     batch(1, 6, "/b/1") + "]}";
  // "Completed" with a capital letter does not end polling, so the third poll is the one that
  // finishes.
  fake.route("GET", status_path,
             {FakeResponse::json(200, R"({"status":"submitted"})"),
              FakeResponse::json(200, R"({"status":"Completed"})"),
              FakeResponse::json(200, done)});
  // page is either empty or a ready-made ",\"page\":N" fragment appended inside the object.
  auto element = [](std::string_view md, std::string_view page) {
    return "{\"category\":\"paragraph\"" + std::string(page) + ",\"content\":{\"markdown\":\"" +
           std::string(md) + "\"}}";
  };
  fake.route("GET", "/b/0", FakeResponse::json(200, R"({"api":"first","elements":[)" +
                                                     element("zero", R"(,"page":1)") + "]}"));
  // Pages counted within the batch move by its start page; a batch already
  // counting from the document's start keeps them.
  fake.route("GET", "/b/1", {FakeResponse::text(503, "busy"),
                             FakeResponse::json(200, R"({"api":"second","elements":[)" +
                                                         element("six", R"(,"page":6)") + "]}")});
  // Pages 1 and 2 of the batch starting at 11 become 11 and 12.
  fake.route("GET", "/b/2", FakeResponse::json(200, R"({"elements":[)" +
                                                     element("eleven", R"(,"page":1)") + "," +
                                                     element("twelve", R"(,"page":2)") + "]}"));
  DocumentRequest r = async_request();
  r.max_retries = 1;
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  // The async option selects the route; it is not sent as a form field.
  EXPECT_TRUE(test::form_values(test::form_fields(fake.requests_to(kAsync)[0]), "async").empty());
  auto polls = fake.requests_to(status_path);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  // Polls carry the key, batch downloads do not.
  EXPECT_FALSE(fake.requests_to("/b/0")[0].header("authorization"));
  std::vector<std::string> order;
  for (const auto& req : fake.requests())
    if (req.path.starts_with("/b/")) order.push_back(req.path);
  // Downloads follow batch id order; /b/1 appears twice because its first attempt got 503.
  EXPECT_EQ(order, (std::vector<std::string>{"/b/0", "/b/1", "/b/1", "/b/2"}));

  std::vector<std::pair<std::uint32_t, std::string>> pages;
  for (const Page& p : result->pages) pages.emplace_back(p.page_number, p.markdown);
  EXPECT_EQ(pages, (std::vector<std::pair<std::uint32_t, std::string>>{
                       {1, "zero"}, {6, "six"}, {11, "eleven"}, {12, "twelve"}}));
  EXPECT_EQ(result->provider_job_id, "req/7");
  // Usage comes from total_pages, 12, and the model version from the status record.
  EXPECT_EQ(result->usage.pages, 12u);
  EXPECT_EQ(result->metadata.at("upstage_model_version"), "dp-async");
  EXPECT_FALSE(result->metadata.contains("upstage_enhanced_pages"));
  // The raw value's "api" comes from batch 0, the first by id.
  EXPECT_EQ((*result->raw)["api"], "first");
  EXPECT_EQ(logs.lines_with("upstage: async request submitted").size(), 1u);
  EXPECT_EQ(test::log_field(logs.lines_with("upstage: async request submitted")[0], "request_id"),
            "req/7");
}

TEST_F(UpstageTest, AsyncFailures) {
  TimeScale fast(0.0);
  const std::string status_path = "/v1/document-digitization/requests/abc";
  struct Case {
    const char* submit;
    // The status route answers 503 only when status is null.
    const char* status;  // null: the status route is a 503
    Error expected;
  };
  // An empty or null request_id counts as missing even when "id" is also present. A failure
  // without a message, or with an empty message, reports "unknown". The errors decided from the
  // status content carry the job id "abc"; the 503 carries only its status code.
  const Case cases[] = {
      {R"({"request_id": "", "id": "abc"})", "{}",
       test::provider_error("upstage", ErrorKind::provider, "async submit returned no request_id",
                            true)},
      {R"({"request_id": null})", "{}",
       test::provider_error("upstage", ErrorKind::provider, "async submit returned no request_id",
                            true)},
      {R"({"request_id": "abc"})", R"({"status": "failed"})",
       test::provider_error("upstage", ErrorKind::provider, "request failed: unknown", true,
                            std::nullopt, "abc")},
      {R"({"request_id": "abc"})", R"({"status": "failed", "failure_message": "bad scan"})",
       test::provider_error("upstage", ErrorKind::provider, "request failed: bad scan", true,
                            std::nullopt, "abc")},
      {R"({"id": "abc"})",
       R"({"status": "completed", "batches": [{"id": 1, "status": "failed", "failure_message": ""}]})",
       test::provider_error("upstage", ErrorKind::provider, "batch 1 failed: unknown", true,
                            std::nullopt, "abc")},
      {R"({"id": "abc"})", R"({"status": "completed", "batches": [{"id": 1, "status": "completed"}]})",
       test::provider_error("upstage", ErrorKind::provider, "batch 1 has no download_url", true,
                            std::nullopt, "abc")},
      {R"({"id": "abc"})", nullptr,
       test::provider_error("upstage", ErrorKind::provider, "busy", true, 503)},
  };
  for (const Case& c : cases) {
    // A fresh server per case keeps request counts separate.
    FakeHttpServer server;
    server.route("POST", std::string(kAsync), FakeResponse::json(200, c.submit));
    server.route("GET", status_path,
                 c.status ? FakeResponse::json(200, c.status) : FakeResponse::text(503, "busy"));
    DocumentRequest r = test::fake_request(server, "upstage");
    r.provider_options = Json::parse(R"({"async": true})");
    r.max_retries = 2;
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))), c.expected) << c.submit << c.status;
    // Status requests are never retried.
    if (!c.status) EXPECT_EQ(server.requests_to(status_path).size(), 1u);
  }
}

TEST_F(UpstageTest, AsyncPollingEndsAtTheDeadline) {
  // Waits run at a hundredth of their length, so a minute of test time passes quickly.
  TimeScale fast(0.01);
  fake.route("POST", std::string(kAsync), FakeResponse::json(200, R"({"request_id": "r1"})"));
  // Only "completed" exactly ends the polling.
  fake.route("GET", "/v1/document-digitization/requests/r1",
             FakeResponse::json(200, R"({"status": "Completed"})"));
  DocumentRequest r = async_request();
  // A 60 s budget with a status that never reads exactly "completed".
  r.timeout_secs = 60;
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
            test::provider_error("upstage", ErrorKind::timeout,
                                 "deadline exceeded while waiting for job to finish", true));
  // Waits of 2 s growing by half up to 15 s fit about eight polls in a
  // minute; a fixed interval would fit thirty.
  auto polls = fake.requests_to("/v1/document-digitization/requests/r1").size();
  // Loose bounds leave room for timing differences while still ruling out a fixed-interval rate.
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 12u);
}

TEST_F(UpstageTest, RepliesThatDoNotDecodeNameTheRecord) {
  struct Case {
    const char* body;
    const char* cause;
  };
  // A non-object body, a point without y, a negative page, a repeated key and null elements each
  // fail decoding of the result record.
  const Case cases[] = {
      {R"("text")", "struct DigitizationResult"},
      {R"({"elements": [{"coordinates": [{"x": 0.5}]}]})", "missing field `y`"},
      {R"({"elements": [{"page": -1}]})", "u32"},
      {R"({"model": "a", "model": "b"})", "duplicate field `model`"},
      {R"({"elements": null})", "null"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.route("POST", std::string(kSync), FakeResponse::json(200, c.body));
    DocumentRequest r = test::fake_request(server, "upstage");
    Error e = test::failure_of(run_sync(run_parse(r)));
    EXPECT_EQ(e.kind, ErrorKind::provider) << c.body;
    EXPECT_TRUE(e.message.starts_with("unexpected response shape: ")) << e.message;
    EXPECT_NE(e.message.find(c.cause), std::string::npos) << e.message;
    // A decode failure sends exactly one request.
    EXPECT_EQ(server.requests_to(kSync).size(), 1u) << "not retried: " << c.body;
  }
}

// ---- Conversion ----------------------------------------------------------------

upstage::Element element_from(std::string_view json) {
  // Reads one element record; on failure the expectation records it and an empty Element is
  // returned.
  auto e = read_record<upstage::Element>(json);
  EXPECT_TRUE(e.has_value()) << json;
  return e ? *e : upstage::Element{};
}

TEST(UpstageElements, ContentTextTypeAndPage) {
  struct Case {
    const char* element;
    OutputKind output;
    const char* content;
    std::optional<std::string> text;
    BlockType type;
    std::uint32_t page;
  };
  // Blank markdown falls back to the text ("Hello"), and page 0 becomes page 1. Text output uses
  // trimmed text, and a list's markdown "- **a**" becomes "a". HTML alone gives empty content.
  // Category names are case-sensitive ("Table" gives other), and "heading2" maps to other.
  const Case cases[] = {
      {R"({"category":"paragraph","content":{"markdown":"   ","text":"Hello"}})",
       OutputKind::markdown, "Hello", "Hello", BlockType::text, 1},
      {R"({"category":"heading1","content":{"markdown":"# Word","text":"Word"},"page":0})",
       OutputKind::markdown, "# Word", "Word", BlockType::title, 1},
      {R"({"category":"heading1","content":{"markdown":"# Word","text":" Word "}})",
       OutputKind::text, "Word", "Word", BlockType::title, 1},
      {R"({"category":"list","content":{"markdown":"- **a**"},"page":3})", OutputKind::text, "a",
       std::nullopt, BlockType::list, 3},
      {R"({"category":"code","content":{"text":"  ","html":"<p>x</p>"}})", OutputKind::markdown,
       "", std::nullopt, BlockType::text, 1},
      {R"({"category":"Table","content":{}})", OutputKind::markdown, "", std::nullopt,
       BlockType::other, 1},
      {R"({"category":"chart"})", OutputKind::markdown, "", std::nullopt, BlockType::figure, 1},
      {R"({"category":"heading2"})", OutputKind::markdown, "", std::nullopt, BlockType::other, 1},
      {R"({"category":"equation"})", OutputKind::markdown, "", std::nullopt, BlockType::formula, 1},
      {R"({"category":"footnote"})", OutputKind::markdown, "", std::nullopt, BlockType::footnote,
       1},
  };
  for (const Case& c : cases) {
    Block b = upstage_element_block(element_from(c.element), c.output);
    EXPECT_EQ(b.content, c.content) << c.element;
    EXPECT_EQ(b.text, c.text) << c.element;
    EXPECT_EQ(b.type, c.type) << c.element;
    EXPECT_EQ(b.page_number, c.page) << c.element;
    // Upstage elements never yield a confidence in these cases.
    EXPECT_FALSE(b.confidence.has_value());
  }
}

DigitizationResult result_from(std::string_view json) {
  // Reads a whole result record; on failure the expectation records it and an empty result is
  // returned.
  auto r = read_record<DigitizationResult>(json);
  EXPECT_TRUE(r.has_value()) << json;
  return r ? *r : DigitizationResult{};
}

TEST(UpstageConvert, FallbackPageUsageAndPageSelection) {
  DocumentRequest request;
  request.output = OutputKind::markdown;

  // With no elements, the trimmed document markdown becomes one page, its text has the ** markup
  // removed, and one page is counted.
  auto fallback = upstage_convert(result_from(R"({"content":{"markdown":" Hello **x** "}})"),
                                  request, "document-parse", std::nullopt);
  ASSERT_TRUE(fallback.has_value());
  ASSERT_EQ(fallback->pages.size(), 1u);
  EXPECT_EQ(fallback->pages[0].markdown, "Hello **x**");
  EXPECT_EQ(fallback->pages[0].text, "Hello x");
  EXPECT_EQ(fallback->usage.pages, 1u);
  // Blank markdown yields no page, and the reply's explicit page count of 0 is kept.
  auto blank = upstage_convert(result_from(R"({"content":{"markdown":"  "},"usage":{"pages":0}})"),
                               request, "document-parse", std::nullopt);
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->pages.empty());
  EXPECT_EQ(blank->usage.pages, 0u);
  // An empty "enhanced" list is not recorded either, as the four-page case shows.
  EXPECT_FALSE(blank->metadata.contains("upstage_enhanced_pages"));

  const std::string four_pages = R"({"usage":{"pages":4,"enhanced":[]},"model":"","elements":[
      {"page":1,"content":{"text":"one"}},{"page":2,"content":{"text":"two"}},
      {"page":3,"content":{"text":"three"}},{"page":4,"content":{"text":"four"}}]})";
  // "2-" is open-ended: pages 2 to 4 are kept.
  request.pages = "2-";
  auto kept = upstage_convert(result_from(four_pages), request, "document-parse", "req-1");
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->pages.size(), 3u);
  EXPECT_EQ(kept->pages[0].page_number, 2u);
  EXPECT_EQ(kept->markdown, "two\n\nthree\n\nfour");
  EXPECT_EQ(kept->usage.pages, 4u);
  EXPECT_EQ(kept->provider_job_id, "req-1");
  // Upstage records the selection string itself, and an empty model still sets the version key.
  EXPECT_EQ(kept->metadata.at("upstage_pages_filtered_client_side"), "2-");
  EXPECT_EQ(kept->metadata.at("upstage_model_version"), "");
  EXPECT_FALSE(kept->metadata.contains("upstage_enhanced_pages"));

  // Page 9 matches nothing: no pages and empty markdown, while usage keeps the reply's 4.
  request.pages = "9";
  auto none = upstage_convert(result_from(four_pages), request, "document-parse", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->pages.empty());
  EXPECT_EQ(none->markdown, "");
  EXPECT_EQ(none->usage.pages, 4u);
}

TEST(UpstageMerge, StartPagesShiftPagesCountedWithinTheBatch) {
  // Wraps a result record with its batch's start page.
  auto batch = [](std::uint32_t start, std::string_view result) {
    UpstageBatchResult b;
    b.batch.start_page = start;
    b.result = result_from(result);
    return b;
  };
  // A missing page is read as 0 here, so a 1 in the output means the merge assigned page 1.
  auto pages_of = [](const DigitizationResult& r) {
    std::vector<std::uint32_t> out;
    for (const auto& e : r.elements) out.push_back(e.page.value_or(0));
    return out;
  };
  using Pages = std::vector<std::uint32_t>;
  upstage::AsyncStatus status;
  // With start 11, pages 1 and 2 become 11 and 12, and a missing page takes the start, 11.
  EXPECT_EQ(pages_of(upstage_merge_batches(
                status, {batch(11, R"({"elements":[{"page":1},{"page":2},{}]})")})),
            (Pages{11, 12, 11}));
  // Pages already at or after the start (11, 12) are kept, and the missing page becomes 1 here.
  EXPECT_EQ(pages_of(upstage_merge_batches(
                status, {batch(11, R"({"elements":[{"page":11},{"page":12},{}]})")})),
            (Pages{11, 12, 1}));
  // With no page anywhere, every element takes the start page.
  EXPECT_EQ(pages_of(upstage_merge_batches(status, {batch(11, R"({"elements":[{},{}]})")})),
            (Pages{11, 11}));
  // Start pages 0 and 1 leave pages 3 and 4 unchanged.
  EXPECT_EQ(pages_of(upstage_merge_batches(
                status, {batch(0, R"({"elements":[{"page":3}]})"),
                         batch(1, R"({"elements":[{"page":4}]})")})),
            (Pages{3, 4}));

  // Document contents are joined; with no element they give the one page.
  status.model = "m";
  // The trimmed markdown of both batches is joined with a blank line. Text comes only from the
  // batch that has it, the model comes from the status, and apiVersion is dropped.
  DigitizationResult merged = upstage_merge_batches(
      status, {batch(1, R"({"content":{"markdown":" A ","text":"a"},"apiVersion":"x"})"),
               batch(2, R"({"content":{"markdown":"B"},"model":"ignored"})")});
  ASSERT_TRUE(merged.content.has_value());
  EXPECT_EQ(merged.content->markdown, "A\n\nB");
  EXPECT_EQ(merged.content->text, "a");
  EXPECT_FALSE(merged.content->html.has_value());
  EXPECT_EQ(merged.model, "m");
  EXPECT_FALSE(merged.apiVersion.has_value());
  // A default request, so no page selection applies.
  DocumentRequest request;
  auto response = upstage_convert(merged, request, "document-parse", "r");
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->pages.size(), 1u);
  EXPECT_EQ(response->pages[0].markdown, "A\n\nB");
  EXPECT_EQ(response->usage.pages, 1u);  // no total_pages: the pages counted
}

}  // namespace
}  // namespace vantorel

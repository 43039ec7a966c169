// Reducto parse end to end against the fake service: upload, request bodies,
// the synchronous and the polled path, results given by URL, the conversion
// into pages and blocks, and every failure with its kind and text.
#include "providers/reducto/reducto.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib.hpp"
#include "log.hpp"
#include "options.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"
#include "text.hpp"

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

// A distinctive key value, so the leak test can search every error and log line for it.
constexpr std::string_view kKey = "sk-live-KEY-7d41c9";

// Upload reply naming file id "file-1", which every parse body then sends as "input".
constexpr std::string_view kUpload = R"({"file_id":"file-1"})";

// One chunk with one text block on page 1.
constexpr std::string_view kSimpleReply =
    R"({"job_id":"p-1","result":{"type":"full","chunks":[{"content":"Hello","blocks":[)"
    R"({"type":"Text","content":"Hello","bbox":{"left":0,"top":0,"width":1,"height":1}}]}]}})";

// Each test gets its own fake server that answers upload and parse with success. Requests build on
// fake_request, so the base URL points at the fake and the key is set explicitly.
class ReductoParse : public ::testing::Test {
 protected:
  // Clearing both variables keeps the test machine's environment from supplying or overriding the
  // key and endpoint.
  void SetUp() override {
    ::unsetenv("REDUCTO_API_KEY");
    ::unsetenv("REDUCTO_BASE_URL");
    fake.route("POST", "/upload", FakeResponse::json(200, std::string(kUpload)));
    fake.route("POST", "/parse", FakeResponse::json(200, std::string(kSimpleReply)));
  }

  // Model ids carry the "reducto/" prefix; the default asks for the standard model.
  DocumentRequest request(std::string model = "reducto/standard") const {
    DocumentRequest r = fake_request(fake, std::move(model));
    r.api_key = std::string(kKey);
    return r;
  }

  // The recorded requests to one path, in order, used to count and inspect calls per endpoint.
  std::vector<RecordedRequest> to(std::string_view path) const { return fake.requests_to(path); }

  // The error of a parse that must fail.
  Error parse_error(DocumentRequest r) { return failure_of(run_sync(run_parse(std::move(r)))); }

  // Keeps every request for the whole test. Routing a path again changes the reply served for
  // later requests.
  FakeHttpServer fake;
};

// ---- Settings --------------------------------------------------------------------

TEST(ReductoSettingsTest, BudgetRetryPolicyAndEndpoint) {
  ::unsetenv("REDUCTO_API_KEY");
  ::unsetenv("REDUCTO_BASE_URL");
  // reducto_config turns a request into settings: deadline budget, retry policy, key, endpoint and
  // HTTP client.
  DocumentRequest r;
  r.api_key = "k";
  r.max_retries = 5;
  // Zero, negative and sub-millisecond timeouts (0.0001 s is 0.1 ms) all give a 1 ms budget, never
  // an empty or negative one.
  for (double timeout : {0.0, -3.0, 0.0001}) {
    r.timeout_secs = timeout;
    auto s = reducto_config(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->deadline.budget, 1ms);
  }
  // 12.5 s becomes 12500 ms. The retry delays are fixed at 500 ms base and 20 s maximum, while
  // max_retries comes from the request.
  r.timeout_secs = 12.5;
  auto s = reducto_config(r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->deadline.budget, 12500ms);
  EXPECT_EQ(s->retry.base_delay, 500ms);
  EXPECT_EQ(s->retry.max_delay, 20s);
  EXPECT_EQ(s->retry.max_retries, 5u);
  EXPECT_EQ(s->api_key, "k");
  // With neither a request base URL nor REDUCTO_BASE_URL, the public service endpoint is used.
  EXPECT_EQ(s->base_url, "https://platform.reducto.ai");
  EXPECT_NE(s->client, nullptr);
  // Any number of trailing slashes is stripped, but a path such as /v1 is kept.
  r.base_url = "http://127.0.0.1:9/v1///";
  EXPECT_EQ(reducto_config(r)->base_url, "http://127.0.0.1:9/v1");

  // The model is checked before the pages.
  r.pages = "x-y";
  // reducto_request_body takes the model name without its prefix. "Standard" fails although the
  // page text "x-y" is malformed too, so the model is checked first, and model names are
  // case-sensitive.
  auto body = reducto_request_body(r, "Standard", "f");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(),
            make_error(ErrorKind::unsupported_model, "reducto: unknown model 'Standard'"));
}

// ---- Request bodies ------------------------------------------------------------

TEST_F(ReductoParse, RequestBodiesAreExact) {
  // Every default body chunks retrieval by page; only options that set retrieval change it.
  const std::string base_tail = R"("retrieval":{"chunking":{"chunk_mode":"page"}})";
  // Bodies have sorted keys, so comparing exact text is stable. "standard" sends empty settings,
  // other names go into settings.model, and "agentic" adds text and table enhancement instead.
  // Pages "4-" become an open start, "2,2" keeps its duplicate, and "7,1-2" keeps its order, a
  // single page becoming start = end. Options are merged over the defaults: formatting is
  // replaced, an option page_range wins over r.pages, null replaces retrieval, unknown members
  // pass through, and settings.async is an ordinary setting.
  struct Case {
    std::string model;
    std::optional<std::string> pages;
    std::optional<Json> options;
    std::string body;
  } cases[] = {
      {"standard", {}, {},
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{}})"},
      {"r-1", {}, {},
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{"model":"r-1"}})"},
      {"agentic", {}, {},
       R"({"enhance":{"agentic":[{"scope":"text"},{"scope":"table"}]},)"
       R"("formatting":{"table_output_format":"md"},"input":"file-1",)" +
           base_tail + R"(,"settings":{}})"},
      {"standard", "4-", {},
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{"page_range":[{"start":4}]}})"},
      {"r-1", "2,2", {},
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{"model":"r-1","page_range":[{"end":2,"start":2},{"end":2,"start":2}]}})"},
      {"standard", "7,1-2", {},
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{"page_range":[{"end":7,"start":7},{"end":2,"start":1}]}})"},
      // "async" that is not true keeps the call synchronous and is never sent.
      {"standard", {}, Json::parse(R"({"async":false,"formatting":{"table_output_format":"html"}})"),
       R"({"formatting":{"table_output_format":"html"},"input":"file-1",)" + base_tail +
           R"(,"settings":{}})"},
      {"standard", {}, Json::parse(R"({"async":"true"})"),
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{}})"},
      {"standard", "1-3", Json::parse(R"({"settings":{"page_range":[{"start":2}]}})"),
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{"page_range":[{"start":2}]}})"},
      {"standard", {}, Json::parse(R"({"retrieval":null,"extra":{"deep":[1,2.5]}})"),
       R"({"extra":{"deep":[1,2.5]},"formatting":{"table_output_format":"md"},"input":"file-1",)"
       R"("retrieval":null,"settings":{}})"},
      {"standard", {}, Json::parse(R"({"settings":{"async":1}})"),
       R"({"formatting":{"table_output_format":"md"},"input":"file-1",)" + base_tail +
           R"(,"settings":{"async":1}})"},
      // Options that are not an object take the place of the whole body.
      {"standard", {}, Json("just text"), R"("just text")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.route("POST", "/parse", FakeResponse::json(200, std::string(kSimpleReply)));
    // The count before each case lets the check below demand exactly one new parse request.
    size_t before = to("/parse").size();
    DocumentRequest r = request("reducto/" + c.model);
    r.pages = c.pages;
    r.provider_options = c.options;
    // run_sync drives the asynchronous run_parse to completion on this thread.
    auto result = run_sync(run_parse(r));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    auto sent = to("/parse");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().body, c.body);
    EXPECT_EQ(sent.back().header("content-type"), "application/json");
    // Each parse request sends the request's key as a bearer token along with a JSON content type.
    EXPECT_EQ(sent.back().header("authorization"), "Bearer " + std::string(kKey));
  }
  // No case switched to the polled endpoint: not async false, not the string "true", not
  // settings.async 1.
  EXPECT_TRUE(to("/parse_async").empty());
}

// URL input goes to parse as the input string itself, percent escapes and query included, with no
// upload.
TEST_F(ReductoParse, UrlInputIsSentAsIsWithoutUpload) {
  DocumentRequest r = request();
  std::string url = "https://files.example.com/a%20b.pdf?sig=X&exp=1";
  r.input = UrlInput{url};
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  EXPECT_TRUE(to("/upload").empty());
  auto sent = to("/parse");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["input"], url);
}

// Uploads one file by path and the bytes input that fake_request supplies; the log capture checks
// the debug event for each upload.
TEST_F(ReductoParse, UploadsFilesAndBytesAsOneMultipartPart) {
  test::LogCapture logs;
  // The process id in the directory name keeps test processes that run at the same time apart.
  auto dir = std::filesystem::temp_directory_path() /
             ("reducto-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "scan.png";
  std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\nPIXELS";

  DocumentRequest by_path = request();
  by_path.input = PathInput{path.string()};
  ASSERT_TRUE(run_sync(run_parse(by_path)).has_value());
  DocumentRequest by_bytes = request();
  ASSERT_TRUE(run_sync(run_parse(by_bytes)).has_value());
  std::filesystem::remove_all(dir);

  auto uploads = to("/upload");
  ASSERT_EQ(uploads.size(), 2u);
  // Wanted parts in upload order: the path upload keeps the file's name, and the bytes upload goes
  // as doc.pdf with a PDF type.
  struct Want {
    std::string file_name, content_type, bytes;
  } wants[] = {{"scan.png", "image/png", "\x89PNG\r\n\x1a\nPIXELS"},
               {"doc.pdf", "application/pdf", "%PDF-1.4 tiny"}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& u = uploads[i];
    EXPECT_EQ(u.method, "POST");
    EXPECT_EQ(u.header("authorization"), "Bearer " + std::string(kKey));
    EXPECT_NE(u.header("content-type").value_or("").find("multipart/form-data"),
              std::string::npos);
    EXPECT_NE(u.body.find("name=\"file\"; filename=\"" + wants[i].file_name + "\""),
              std::string::npos)
        << u.body;
    EXPECT_NE(u.body.find("Content-Type: " + wants[i].content_type), std::string::npos);
    EXPECT_NE(u.body.find(wants[i].bytes), std::string::npos);
    // Each upload is a single part: the file, with no purpose field.
    EXPECT_EQ(u.body.find("name=\"purpose\""), std::string::npos);
  }
  // Both parses send the file_id from the upload reply as their input.
  for (const auto& p : to("/parse")) EXPECT_EQ(Json::parse(p.body)["input"], "file-1");
  // Each upload logs one debug line under the reducto provider target, naming the file id it
  // received.
  auto events = logs.lines_with("reducto: uploaded");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(" DEBUG vantorel_core::providers::reducto: reducto: uploaded "
                           "file_id=file-1"),
            std::string::npos)
      << events[0];
}

TEST_F(ReductoParse, EnvironmentSuppliesKeyAndEndpoint) {
  EnvVar key("REDUCTO_API_KEY", "env-key-1");
  EnvVar base("REDUCTO_BASE_URL", fake.url() + "/");
  DocumentRequest r = request();
  r.api_key = "   ";  // blank counts as absent
  // With no base URL on the request, REDUCTO_BASE_URL supplies the endpoint.
  r.base_url.reset();
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  auto sent = to("/parse");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer env-key-1");
  EXPECT_EQ(sent[0].target, "/parse");  // the trailing "/" of the variable is dropped
}

// ---- Conversion ----------------------------------------------------------------

constexpr std::string_view kRichReply = R"({
  "job_id": "p-9", "duration": 2.5, "studio_link": "https://studio.example/p-9",
  "usage": {"num_pages": 0, "credits": 3.5, "credit_breakdown": {"b": 1, "a": 2.5}},
  "unknown": {"skipped": [1, {"deep": true}]},
  "result": {"chunks": [
    {"content": "# Title\n\nHello **world**", "blocks": [
      {"type": "Title", "content": "# Title", "confidence": "high",
       "bbox": {"left": 0.25, "top": -0.25, "width": 0.5, "height": 0.5, "page": 2}},
      {"type": "Text", "content": "Hello **world**", "confidence": "low",
       "granular_confidence": {"parse_confidence": 0.42, "extract_confidence": 0.1},
       "bbox": {"left": 0.75, "top": 0.5, "width": 0.5, "height": 0.125, "page": 2}}]},
    {"content": "  second chunk  ", "blocks": [
      {"type": "Key Value", "content": "k: v", "confidence": "High",
       "bbox": {"left": 0, "top": 0, "width": 1, "height": 1, "page": 2, "original_page": 7}}]},
    {"content": "spans two pages", "blocks": [
      {"type": "Table", "content": "| a |\n|---|\n| **1** |",
       "bbox": {"left": 0, "top": 0, "width": 1, "height": 0.5, "page": 3}},
      {"type": "Figure", "content": "*fig*",
       "bbox": {"left": 0, "top": 0.5, "width": 1, "height": 0.5, "page": 4}}]},
    {"content": " \n\t ", "blocks": [
      {"type": "list item", "content": "- loose"},
      {"type": "", "content": "plain", "bbox": {"left": 0, "top": 0, "width": 1, "height": 1}}]},
    {"content": "no boxes", "blocks": [{"type": "Equation", "content": "$x$"}]}
  ], "type": "full"}
})";

// The expected values of one converted block, compared field by field.
struct BlockWant {
  BlockType type;
  std::string content;
  std::optional<BBox> bbox;
  std::optional<double> confidence;
  std::uint32_t page;
};

// ASSERT on the count returns from this helper before indexing past either vector; the other
// checks then continue for each block. No converted block fills `text`.
void expect_blocks(const Page& page, const std::vector<BlockWant>& wants) {
  ASSERT_EQ(page.blocks.size(), wants.size()) << "page " << page.page_number;
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i) + " of page " + std::to_string(page.page_number));
    const Block& b = page.blocks[i];
    EXPECT_EQ(b.type, wants[i].type);
    EXPECT_EQ(b.content, wants[i].content);
    EXPECT_EQ(b.bbox, wants[i].bbox);
    EXPECT_EQ(b.confidence, wants[i].confidence);
    EXPECT_EQ(b.page_number, wants[i].page);
    EXPECT_FALSE(b.text);
  }
}

TEST_F(ReductoParse, ConvertsChunksAndBlocksToPages) {
  // kRichReply puts blocks on pages 1 to 4 in mixed order, includes an unknown member, and gives
  // num_pages 0.
  fake.route("POST", "/parse", FakeResponse::json(200, std::string(kRichReply)));
  DocumentRequest r = request();
  // A metadata key the caller already set is not overwritten by the reply's studio link.
  r.metadata["reducto_studio_link"] = "caller wins";
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  const ParseResponse& p = *result;

  EXPECT_EQ(p.provider, "reducto");
  EXPECT_EQ(p.model, "reducto/standard");
  EXPECT_EQ(p.provider_job_id, "p-9");
  // The conversion keeps credits, leaves cost in dollars absent, and leaves raw out unless
  // include_raw is set.
  EXPECT_EQ(p.usage.pages, 4u);  // num_pages 0: the pages built
  EXPECT_EQ(p.usage.credits, 3.5);
  EXPECT_FALSE(p.usage.provider_cost_usd);
  // Only two metadata entries remain: the duration in seconds and the caller's studio link.
  // credit_breakdown and job_id are not copied here.
  EXPECT_EQ(p.metadata.at("reducto_duration_s"), Json(2.5));
  EXPECT_EQ(p.metadata.at("reducto_studio_link"), "caller wins");
  EXPECT_EQ(p.metadata.size(), 2u);
  EXPECT_FALSE(p.raw);

  // Pages come out in page-number order, so page 1, built from the reply's last chunks, comes
  // first. A block with no box, or a box with no page, lands on page 1. Page 2 joins the two
  // chunks' content with a blank line, untrimmed. The chunk that spans pages 3 and 4 gives each
  // page only its own blocks. No page gets a width or height.
  ASSERT_EQ(p.pages.size(), 4u);
  const std::string page2_md = "# Title\n\nHello **world**\n\n  second chunk  ";
  struct PageWant {
    std::uint32_t number;
    std::string markdown;
  } page_wants[] = {
      // No chunk markdown of its own: joined from its blocks.
      {1, "- loose\n\nplain\n\n$x$"},
      {2, page2_md},
      {3, "| a |\n|---|\n| **1** |"},
      {4, "*fig*"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.pages[i].page_number, page_wants[i].number);
    EXPECT_EQ(p.pages[i].markdown, page_wants[i].markdown);
    EXPECT_FALSE(p.pages[i].width);
    EXPECT_FALSE(p.pages[i].height);
  }
  // Page text is markdown_to_text applied to that page's markdown.
  EXPECT_EQ(p.pages[1].text, markdown_to_text(page2_md));
  EXPECT_EQ(p.pages[2].text, markdown_to_text("| a |\n|---|\n| **1** |"));

  // The type label maps case-sensitively. "list item" and "" become other, "Equation" becomes
  // formula, and "Key Value" becomes text.
  expect_blocks(p.pages[0], {{BlockType::other, "- loose", std::nullopt, std::nullopt, 1},
                             {BlockType::other, "plain", BBox{0, 0, 1, 1}, std::nullopt, 1},
                             {BlockType::formula, "$x$", std::nullopt, std::nullopt, 1}});
  // Boxes become clamped corners: left 0.25, top -0.25, width 0.5, height 0.5 give (0.25, 0, 0.75,
  // 0.25), and left 0.75 with width 0.5 is cut at 1.0. The label "high" gives 0.9 and "High" gives
  // none. Where granular_confidence is present, its parse_confidence (0.42) is used. A box's page,
  // not original_page 7, picks the page.
  expect_blocks(p.pages[1],
                {{BlockType::title, "# Title", BBox{0.25, 0, 0.75, 0.25}, 0.9, 2},
                 {BlockType::text, "Hello **world**", BBox{0.75, 0.5, 1.0, 0.625}, 0.42, 2},
                 {BlockType::text, "k: v", BBox{0, 0, 1, 1}, std::nullopt, 2}});
  expect_blocks(p.pages[2],
                {{BlockType::table, "| a |\n|---|\n| **1** |", BBox{0, 0, 1, 0.5}, {}, 3}});
  expect_blocks(p.pages[3], {{BlockType::figure, "*fig*", BBox{0, 0.5, 1, 1}, {}, 4}});
}

// With text output, block content and page markdown are converted to plain text, so markdown and
// text are the same on every page and for the whole result.
TEST_F(ReductoParse, TextOutputGivesPlainContentEverywhere) {
  fake.route("POST", "/parse", FakeResponse::json(200, std::string(kRichReply)));
  DocumentRequest r = request();
  r.output = OutputKind::text;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  for (const Page& page : result->pages) {
    EXPECT_EQ(page.markdown, page.text);
    // Converting a block's content again leaves it unchanged, which shows it is already plain.
    for (const Block& b : page.blocks) EXPECT_EQ(b.content, markdown_to_text(b.content));
  }
  EXPECT_EQ(result->pages[1].blocks[1].content, markdown_to_text("Hello **world**"));
  EXPECT_EQ(result->pages[1].text,
            markdown_to_text("# Title\n\nHello **world**\n\n  second chunk  "));
  EXPECT_EQ(result->markdown, result->text);
}

// A num_pages above zero is reported even when no pages are built (5 with none). When it is zero
// or missing, usage counts the pages built: one for a single empty block, which lands on page 1.
// The largest u32 passes through, and an integer credit becomes 2.0.
TEST_F(ReductoParse, UsageAndEmptyResults) {
  struct Case {
    std::string reply;
    std::uint32_t pages;
    std::optional<double> credits;
    size_t page_count;
  } cases[] = {
      {R"({"job_id":"e","result":{"type":"full"},"usage":{"num_pages":5}})", 5, {}, 0},
      {R"({"job_id":"e","result":{"type":"full","chunks":[]}})", 0, {}, 0},
      {R"({"job_id":"e","usage":null,"result":{"type":"full","chunks":[{"blocks":[{}]}]}})", 1,
       {}, 1},
      {R"({"job_id":"e","usage":{},"result":{"type":"full","chunks":[{"blocks":[{}]}]}})", 1, {},
       1},
      {R"({"job_id":"e","usage":{"num_pages":4294967295,"credits":2},"result":{"type":"full"}})",
       4294967295u, 2.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake.route("POST", "/parse", FakeResponse::json(200, c.reply));
    auto result = run_sync(run_parse(request()));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    EXPECT_EQ(result->usage.pages, c.pages);
    EXPECT_EQ(result->usage.credits, c.credits);
    EXPECT_EQ(result->pages.size(), c.page_count);
    if (c.page_count == 0) {
      EXPECT_EQ(result->markdown, "");
      EXPECT_EQ(result->text, "");
    }
    // These replies have no duration or studio link, so metadata stays empty.
    EXPECT_TRUE(result->metadata.empty());
  }
}

// raw is the reply rewritten from the parsed records, not the received text. Keys are sorted,
// absent fields are written as null, the unknown member is dropped, and integer credits become
// floats (b: 1 becomes 1.0).
TEST_F(ReductoParse, RawIsTheWrittenReply) {
  fake.route("POST", "/parse", FakeResponse::json(200, std::string(kRichReply)));
  DocumentRequest r = request();
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  ASSERT_TRUE(result->raw);
  std::string text = to_json_text(*result->raw);
  EXPECT_TRUE(text.starts_with(R"({"duration":2.5,"job_id":"p-9","result":{"chunks":[)")) << text;
  EXPECT_NE(text.find(R"({"bbox":{"height":0.5,"left":0.25,"original_page":null,"page":2,)"
                      R"("top":-0.25,"width":0.5},"confidence":"high","content":"# Title",)"
                      R"("granular_confidence":null,"type":"Title"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("original_page":7,"page":2,)"), std::string::npos);
  EXPECT_NE(text.find(R"("granular_confidence":{"extract_confidence":0.1,"parse_confidence":0.42})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"bbox":null,"confidence":null,"content":"- loose","granular_confidence":null,"type":"list item"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("type":"full"},"studio_link":"https://studio.example/p-9",)"
                      R"("usage":{"credit_breakdown":{"a":2.5,"b":1.0},"credits":3.5,"num_pages":0}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("skipped"), std::string::npos);
}

// ---- The polled path -------------------------------------------------------------

TEST_F(ReductoParse, AsyncParseStartsAJobAndPollsIt) {
  // A time scale of zero makes the waits between polls take no time.
  TimeScale fast(0.0);
  test::LogCapture logs;
  // "async": true at the top of the options selects the start-and-poll endpoint. That member is
  // left out of the body sent, while settings.async goes through as written.
  fake.route("POST", "/parse_async", FakeResponse::json(200, R"({"job_id":"job-7"})"));
  std::string done = R"({"status":"Completed","result":)" + std::string(kSimpleReply) + "}";
  // Replies are served in turn. The lowercase "completed" does not end polling, so its result
  // {"x":1} is never read; only "Completed" does, on the fourth poll.
  fake.route("GET", "/job/job-7",
             {FakeResponse::json(200, R"({"status":"Pending"})"),
              FakeResponse::json(200, R"({"status":"completed","result":{"x":1}})"),
              FakeResponse::json(200, R"({"status":"Idle"})"), FakeResponse::json(200, done)});
  DocumentRequest r = request();
  r.provider_options = Json::parse(R"({"async":true,"settings":{"async":true}})");
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->markdown, "Hello");
  // The job id reported is the one in the completed reply, "p-1", not the polled job's "job-7".
  EXPECT_EQ(result->provider_job_id, "p-1");

  EXPECT_TRUE(to("/parse").empty());
  auto started = to("/parse_async");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].body,
            R"({"formatting":{"table_output_format":"md"},"input":"file-1",)"
            R"("retrieval":{"chunking":{"chunk_mode":"page"}},"settings":{"async":true}})");
  auto polls = to("/job/job-7");
  ASSERT_EQ(polls.size(), 4u);
  // Every status poll carries the same bearer key as the start request.
  for (const auto& p : polls) EXPECT_EQ(p.header("authorization"), "Bearer " + std::string(kKey));
  auto events = logs.lines_with("reducto: async job submitted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("DEBUG vantorel_core::providers::reducto: reducto: async job "
                           "submitted job_id=job-7"),
            std::string::npos);
}

TEST_F(ReductoParse, PolledJobFailures) {
  TimeScale fast(0.0);
  struct Case {
    std::vector<FakeResponse> job_replies;
    Error want;
    size_t polls;
  };
  // The expected errors are all retryable. A job that ends Failed or Cancelled becomes "job
  // <status>: <reason>", and the job id is attached only once the job has reported a status.
  Error never = provider_error("reducto",
                               ErrorKind::timeout,
                               "deadline exceeded while waiting for job to finish",
                               true);
  Error failed = provider_error("reducto",
                                ErrorKind::provider,
                                "job Failed: out of credits",
                                true);
  failed.job_id = "job-7";
  // With no reason, the text of error.message is used.
  Error cancelled = provider_error("reducto",
                                   ErrorKind::provider,
                                   "job Cancelled: stopped by user",
                                   true);
  cancelled.job_id = "job-7";
  Error no_result = provider_error("reducto",
                                   ErrorKind::provider,
                                   "completed job has no result",
                                   true);
  no_result.job_id = "job-7";
  // A failing status fetch reports the reply's "message" and the HTTP status, without a job id.
  Error busy = provider_error("reducto", ErrorKind::provider, "busy", true);
  busy.status_code = 503;
  // A completed result that is not a valid parse reply is reported as a job result shape error
  // with the missing field.
  Error shape = provider_error("reducto",
                               ErrorKind::provider,
                               "unexpected job result shape: missing field `job_id`",
                               true);
  shape.job_id = "job-7";
  // A status reply missing its status gets the reader's position and the start of the body, and no
  // job id.
  Error job_shape = provider_error(
      "reducto", ErrorKind::provider,
      "unexpected response shape: missing field `status` at line 1 column 2; body starts: {}",
      true);

  std::vector<Case> cases;
  // The one reply is served again on each poll; the case expects eight polls before the deadline
  // gives up.
  cases.push_back({{FakeResponse::json(200, R"({"status":"completed"})")}, never, 8});
  cases.push_back({{FakeResponse::json(200, R"({"status":"Pending"})"),
                    FakeResponse::json(200, R"({"status":"Failed","reason":"out of credits"})")},
                   failed, 2});
  cases.push_back(
      {{FakeResponse::json(200, R"({"status":"Cancelled","error":{"message":"stopped by user"}})")},
       cancelled, 1});
  cases.push_back({{FakeResponse::json(200, R"({"status":"Completed","result":null})")},
                   no_result, 1});
  // A status fetch is tried once: the 503 ends the polling.
  cases.push_back({{FakeResponse::json(503, R"({"message":"busy"})"),
                    FakeResponse::json(200, R"({"status":"Completed"})")},
                   busy, 1});
  cases.push_back(
      {{FakeResponse::json(200, R"({"status":"Completed","result":{"result":{"type":"full"}}})")},
       shape, 1});
  cases.push_back({{FakeResponse::json(200, "{}")}, job_shape, 1});

  for (auto& c : cases) {
    SCOPED_TRACE(c.want.message);
    // Each case gets its own server, so its reply sequence and request counts stay separate from
    // the fixture's.
    FakeHttpServer server;
    server.route("POST", "/upload", FakeResponse::json(200, std::string(kUpload)));
    server.route("POST", "/parse_async", FakeResponse::json(200, R"({"job_id":"job-7"})"));
    server.route("GET", "/job/job-7", std::move(c.job_replies));
    DocumentRequest r = request();
    r.base_url = server.url();
    r.provider_options = Json::parse(R"({"async":true})");
    auto result = run_sync(run_parse(r));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want) << error_json(result.error());
    size_t polls = 0;
    // Counts only status polls; the upload and start requests are ignored.
    for (const auto& q : server.requests()) polls += q.path == "/job/job-7";
    EXPECT_EQ(polls, c.polls);
  }
}

// ---- Results given by URL ----------------------------------------------------------

TEST_F(ReductoParse, ResultUrlIsFetchedWithoutTheKey) {
  std::string full = R"({"type":"full","chunks":[{"content":"From URL","blocks":[)"
                     R"({"type":"Text","content":"From URL","bbox":{"left":0,"top":0,"width":1,"height":1,"page":3}}]}]})";
  // The result URL carries a query signature, which the fetch must keep in its target.
  fake.route("GET", "/results/r1", FakeResponse::json(200, full));
  std::string url = fake.url("/results/r1?sig=abc");
  fake.route("POST", "/parse",
             FakeResponse::json(200, R"({"job_id":"p-url","result":{"result_id":"r1","url":")" +
                                         url + R"(","type":"url"}})"));
  DocumentRequest r = request();
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->markdown, "From URL");
  // The page number comes from the fetched result's box, page 3.
  EXPECT_EQ(result->pages.at(0).page_number, 3u);
  EXPECT_EQ(result->provider_job_id, "p-url");
  // raw keeps the url result as received, not the fetched full result.
  EXPECT_EQ(to_json_text(result->raw->at("result")),
            R"({"result_id":"r1","type":"url","url":")" + url + R"("})");

  auto fetches = to("/results/r1");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].target, "/results/r1?sig=abc");
  // The result URL is fetched with no authorization header, and no header value contains the key.
  EXPECT_FALSE(fetches[0].header("authorization"));
  for (const auto& [name, value] : fetches[0].headers)
    EXPECT_EQ(value.find(kKey), std::string::npos) << name;
}

TEST_F(ReductoParse, ResultUrlFailures) {
  // These failures happen after the parse reply named its job, so each expected error carries
  // "p-url".
  auto job = [](Error e) {
    e.job_id = "p-url";
    return e;
  };
  // A fetched result that is itself a url result is refused, not followed again.
  Error again = job(provider_error("reducto",
                                   ErrorKind::provider,
                                   "result URL returned another URL",
                                   true));
  // A 404 on the fetch is a final bad request whose text comes from "detail".
  Error missing = job(provider_error("reducto", ErrorKind::bad_request, "no such result", false));
  missing.status_code = 404;
  // Read faults on the fetched body give the reader's position and the start of the body.
  Error shape = job(provider_error(
      "reducto", ErrorKind::provider,
      "unexpected response shape: unknown variant `Full`, expected `full` or `url` at line 1 "
      "column 14; body starts: {\"type\":\"Full\"}",
      true));
  Error trailing = job(provider_error(
      "reducto", ErrorKind::provider,
      "unexpected response shape: trailing characters at line 1 column 17; body starts: "
      "{\"type\":\"full\"} x",
      true));
  struct Case {
    std::string url;
    std::optional<FakeResponse> reply;  // served at /results/r1
    std::optional<Error> want;          // nothing: a network error without job id
  } cases[] = {
      {fake.url("/results/r1"), FakeResponse::json(200, R"({"url":"http://x/y","type":"url"})"),
       again},
      {fake.url("/results/r1"), FakeResponse::json(404, R"({"detail":"no such result"})"),
       missing},
      {fake.url("/results/r1"), FakeResponse::json(200, R"({"type":"Full"})"), shape},
      {fake.url("/results/r1"), FakeResponse::json(200, R"({"type":"full"} x)"), trailing},
      {"file:///etc/passwd", std::nullopt, std::nullopt},
      {"ftp://127.0.0.1:" + std::to_string(fake.port()) + "/results/r1", std::nullopt,
       std::nullopt},
      {"not a url at all", std::nullopt, std::nullopt},
      // A host and port is not plain http to the fake: it does not parse.
      {"127.0.0.1:" + std::to_string(fake.port()) + "/results/r1", std::nullopt, std::nullopt},
      {"localhost:" + std::to_string(fake.port()) + "/results/r1", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Only cases with a reply route the result path; the others must fail before any request is
    // sent.
    if (c.reply) fake.route("GET", "/results/r1", std::move(*c.reply));
    // Encoding the URL as a JSON string escapes any quotes or backslashes inside the reply text.
    fake.route("POST", "/parse",
               FakeResponse::json(200, R"({"job_id":"p-url","result":{"type":"url","url":)" +
                                           to_json_text(Json(c.url)) + "}}"));
    size_t before = fake.request_count();
    Error got = parse_error(request());
    if (c.want) {
      EXPECT_EQ(got, *c.want) << error_json(got);
      EXPECT_EQ(fake.request_count(), before + 3);  // upload, parse, one fetch
    } else {
      // Another scheme is the service's fault, refused before anything is
      // sent; text that is no URL fails in the transport.
      bool is_url = c.url.find("://") != std::string::npos;
      // A URL with another scheme is a final provider fault; text that is no URL is a retryable
      // network fault that names it.
      EXPECT_EQ(got.kind, is_url ? ErrorKind::provider : ErrorKind::network) << error_json(got);
      EXPECT_EQ(got.retryable, !is_url);
      if (!is_url) EXPECT_TRUE(got.message.starts_with("invalid URL " + c.url + ": ")) << got.message;
      EXPECT_EQ(got.provider, "reducto");  // filled in by the entry point
      EXPECT_FALSE(got.job_id);
      EXPECT_FALSE(got.status_code);
      EXPECT_EQ(fake.request_count(), before + 2);  // nothing reached the fake
    }
  }
}

// A result URL whose reply arrives but whose body cannot be read fails as
// the transport says, with the job id; one that cannot be reached has none.
TEST_F(ReductoParse, ResultUrlBodyThatCannotBeReadCarriesTheJobId) {
  const std::string full = R"({"type":"full","chunks":[]})";
  // `cut` makes the fake stop partway through the body after sending its headers.
  FakeResponse cut = FakeResponse::json(200, full);
  cut.cut = true;
  // The reply claims gzip encoding for a body that is not gzip, so decoding fails after the reply
  // arrived.
  FakeResponse bad_gzip =
      FakeResponse::json(200, "not gzip at all").with_header("Content-Encoding", "gzip");
  // A port with nothing listening, so the fetch is refused before any reply.
  const test::ClosedPort refusing;
  const std::string closed = refusing.url("/results/r1");
  struct Case {
    std::string name;
    std::optional<FakeResponse> reply;  // served at /results/r1; none: fetch `closed`
    ErrorKind kind;
    std::string prefix;
    bool job;
  } cases[] = {
      {"body breaks off", std::move(cut), ErrorKind::network, "", true},
      {"body does not decode", std::move(bad_gzip), ErrorKind::provider,
       "failed to decode provider response: ", true},
      {"nothing listens", std::nullopt, ErrorKind::network, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with no reply fetch the closed port; the others fetch the fake's result path.
    std::string url = closed;
    if (c.reply) {
      fake.route("GET", "/results/r1", std::move(*c.reply));
      url = fake.url("/results/r1");
    }
    fake.route("POST", "/parse",
               FakeResponse::json(200, R"({"job_id":"p-url","result":{"type":"url","url":)" +
                                           to_json_text(Json(url)) + "}}"));
    Error got = parse_error(request());
    EXPECT_EQ(got.kind, c.kind) << error_json(got);
    EXPECT_TRUE(got.message.starts_with(c.prefix)) << got.message;
    // The message must carry detail beyond the fixed prefix.
    EXPECT_GT(got.message.size(), c.prefix.size());
    EXPECT_TRUE(got.retryable);
    EXPECT_FALSE(got.status_code);
    EXPECT_EQ(got.job_id, c.job ? std::optional<std::string>("p-url") : std::nullopt);
  }
}

// ---- Failures ---------------------------------------------------------------------

TEST_F(ReductoParse, FailuresGiveTheirKindAndText) {
  TimeScale fast(0.0);
  // Adds the HTTP status the expected error must carry.
  auto with_status = [](Error e, std::uint16_t status) {
    e.status_code = status;
    return e;
  };
  struct Case {
    std::string name;
    std::function<void(FakeHttpServer&, DocumentRequest&)> setup;
    Error want;
    // Expected request counts per path; paths not listed are not checked.
    std::map<std::string, size_t> requests;  // path → count
  };
  std::vector<Case> cases = {
      {"no key",
       [](FakeHttpServer&, DocumentRequest& r) { r.api_key.reset(); },
       provider_error("reducto",
                      ErrorKind::authentication,
                      "no API key for reducto: set REDUCTO_API_KEY or pass api_key",
                      false),
       {{"/upload", 0}}},
      {"malformed pages",
       [](FakeHttpServer&, DocumentRequest& r) { r.pages = "3-1"; },
       [] {
         // A reversed range fails with exactly the error parse_page_selection gives, with the
         // provider filled in. The upload already happened by then, but no parse was sent.
         Error e = parse_page_selection("3-1").error();
         e.provider = "reducto";
         return e;
       }(),
       {{"/upload", 1}, {"/parse", 0}}},
      {"missing file",
       [](FakeHttpServer&, DocumentRequest& r) { r.input = PathInput{"/nonexistent/x.pdf"}; },
       Error{}, {{"/upload", 0}}},
      {"upload refused",
       [](FakeHttpServer& s, DocumentRequest&) {
         // A 401 on upload is a final authentication failure with the text of "detail"; parse is
         // never reached.
         s.route("POST", "/upload", FakeResponse::json(401, R"({"detail":"bad key"})"));
       },
       with_status(provider_error("reducto", ErrorKind::authentication, "bad key", false), 401),
       {{"/upload", 1}, {"/parse", 0}}},
      {"upload without file_id",
       [](FakeHttpServer& s, DocumentRequest&) {
         // An upload reply without file_id is a retryable shape error that quotes the body.
         s.route("POST", "/upload", FakeResponse::json(200, R"({"id":"f"})"));
       },
       provider_error("reducto",
                      ErrorKind::provider,
                      "unexpected response shape: missing field `file_id` at line 1 column 10; "
                      "body starts: {\"id\":\"f\"}",
                      true),
       {{"/upload", 1}, {"/parse", 0}}},
      {"503 three times",
       [](FakeHttpServer& s, DocumentRequest&) {
         // With the retries fake_request sets, three parse requests are made in all before the 503
         // is returned.
         s.route("POST", "/parse", FakeResponse::json(503, R"({"message":"overloaded"})"));
       },
       with_status(provider_error("reducto", ErrorKind::provider, "overloaded", true), 503),
       {{"/upload", 1}, {"/parse", 3}}},
      {"503 without retries",
       [](FakeHttpServer& s, DocumentRequest& r) {
         // With no retries, one 503 is final.
         r.max_retries = 0;
         s.route("POST", "/parse", FakeResponse::json(503, R"({"message":"overloaded"})"));
       },
       with_status(provider_error("reducto", ErrorKind::provider, "overloaded", true), 503),
       {{"/upload", 1}, {"/parse", 1}}},
      {"422 is final",
       [](FakeHttpServer& s, DocumentRequest&) {
         // A 422 is not retried. A "detail" that is an array is written out as JSON text for the
         // message.
         s.route("POST", "/parse",
                 FakeResponse::json(422, R"({"detail":[{"loc":["input"],"msg":"bad"}]})"));
       },
       with_status(provider_error("reducto",
                                  ErrorKind::bad_request,
                                  R"([{"loc":["input"],"msg":"bad"}])",
                                  false),
                   422),
       {{"/parse", 1}}},
      {"number as a block confidence",
       [](FakeHttpServer& s, DocumentRequest&) {
         // The fault's column points into the body that follows in the message.
         s.route("POST", "/parse",
                 FakeResponse::json(200, R"({"job_id":"j","result":{"type":"full","chunks":[)"
                                         R"({"blocks":[{"confidence":0.93}]}]}})"));
       },
       provider_error("reducto",
                      ErrorKind::provider,
                      "unexpected response shape: invalid type: floating point `0.93`, expected "
                      "a string at line 1 column 77; body starts: "
                      R"({"job_id":"j","result":{"type":"full","chunks":[{"blocks":[{"confidence":0.93}]}]}})",
                      true),
       {{"/parse", 1}}},
      // On a fresh connection: curl itself repeats a request once when a
      // pooled connection turns out to be closed.
      {"dropped connection, no retries",
       [](FakeHttpServer& s, DocumentRequest& r) {
         r.max_retries = 0;
         s.route("POST", "/upload", test::dropped_connection());
       },
       Error{}, {{"/upload", 1}, {"/parse", 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps counts and routes from carrying over between cases.
    FakeHttpServer server;
    server.route("POST", "/upload", FakeResponse::json(200, std::string(kUpload)));
    server.route("POST", "/parse", FakeResponse::json(200, std::string(kSimpleReply)));
    DocumentRequest r = request();
    r.base_url = server.url();
    c.setup(server, r);
    Error got = parse_error(r);
    // These two failures carry text from the file system or the transport, so only their kind is
    // compared; Error{} is not used.
    if (c.name == "missing file") {
      EXPECT_EQ(got.kind, ErrorKind::input) << error_json(got);
    } else if (c.name.starts_with("dropped")) {
      EXPECT_EQ(got.kind, ErrorKind::network) << error_json(got);
    } else {
      EXPECT_EQ(got, c.want) << error_json(got);
    }
    for (const auto& [path, count] : c.requests) {
      size_t n = 0;
      for (const auto& q : server.requests()) n += q.path == path;
      EXPECT_EQ(n, count) << path;
    }
  }
}

TEST_F(ReductoParse, RateLimitIsRetriedWithAWarning) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  // The 429 is answered by one retry that succeeds.
  fake.route("POST", "/parse",
             {FakeResponse::json(429, R"({"message":"slow down"})"),
              FakeResponse::json(200, std::string(kSimpleReply))});
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(to("/parse").size(), 2u);
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(test::log_field(warnings[0], "provider"), "reducto");
  // Retry attempts are logged counting from zero.
  EXPECT_EQ(test::log_field(warnings[0], "attempt"), "0");
}

TEST_F(ReductoParse, TheDeadlineIsShared) {
  // The upload spends most of the budget; the parse request gets the rest,
  // too little for its reply, though a budget of its own would wait for it.
  // Seconds, so that a loaded machine's requests take a small part of them.
  fake.route("POST", "/upload", FakeResponse::json(200, std::string(kUpload)).after(3s));
  fake.route("POST", "/parse", FakeResponse::json(200, std::string(kSimpleReply)).after(4s));
  DocumentRequest r = request();
  // The 3 s upload leaves about 2 s of the 5 s budget, less than the 4 s parse reply needs.
  r.timeout_secs = 5;
  // No retries, so one parse request runs out the deadline and nothing is repeated.
  r.max_retries = 0;
  Error got = parse_error(r);
  EXPECT_EQ(got.kind, ErrorKind::timeout) << error_json(got);
  EXPECT_EQ(got.provider, "reducto");
  EXPECT_EQ(to("/parse").size(), 1u);
}

TEST_F(ReductoParse, UnknownModelFailsAfterTheUpload) {
  // provider_for_id looks up the provider by id; its parse takes the model name without the
  // "reducto/" prefix.
  auto provider = provider_for_id("reducto");
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ((*provider)->name(), "reducto");
  DocumentRequest r = request();
  r.pages = "not pages";
  auto result = run_sync((*provider)->parse(r, "turbo"));
  ASSERT_FALSE(result.has_value());
  // Through this path the upload is sent before the model is checked, and the unknown model is
  // reported ahead of the malformed pages.
  EXPECT_EQ(result.error(),
            make_error(ErrorKind::unsupported_model, "reducto: unknown model 'turbo'"));
  EXPECT_EQ(to("/upload").size(), 1u);
  EXPECT_TRUE(to("/parse").empty());
}

TEST_F(ReductoParse, OcrConvertsTheParse) {
  fake.route("POST", "/parse", FakeResponse::json(200, std::string(kRichReply)));
  // run_ocr sends the same parse request (r-1 goes into settings.model) and reads page text from
  // the same conversion.
  auto result = run_sync(run_ocr(request("reducto/r-1")));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->model, "reducto/r-1");
  EXPECT_EQ(result->provider_job_id, "p-9");
  ASSERT_EQ(result->pages.size(), 4u);
  EXPECT_EQ(result->pages[1].text, markdown_to_text("# Title\n\nHello **world**\n\n  second chunk  "));
  EXPECT_EQ(Json::parse(to("/parse").at(0).body)["settings"]["model"], "r-1");
}

TEST_F(ReductoParse, TheKeyNeverReachesErrorsOrLogs) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  std::vector<Error> errors;
  // A retried call, a polled call, a failed upload, a transport failure.
  fake.route("POST", "/parse",
             {FakeResponse::json(503, R"({"message":"later"})"),
              FakeResponse::json(200, std::string(kSimpleReply))});
  ASSERT_TRUE(run_sync(run_parse(request())).has_value());

  fake.route("POST", "/parse_async", FakeResponse::json(200, R"({"job_id":"j1"})"));
  // The job fails with neither reason nor error, which gives "job Failed: unknown".
  fake.route("GET", "/job/j1", FakeResponse::json(200, R"({"status":"Failed"})"));
  DocumentRequest async = request();
  async.provider_options = Json::parse(R"({"async":true})");
  errors.push_back(parse_error(async));

  // A 403 on upload gives the authentication error.
  fake.route("POST", "/upload", FakeResponse::json(403, "forbidden"));
  errors.push_back(parse_error(request()));

  const test::ClosedPort refusing;
  const std::string closed = refusing.url();
  DocumentRequest refused = request();
  refused.base_url = closed;
  // One retry against the closed port, so the failure is logged again before it is returned.
  refused.max_retries = 1;
  errors.push_back(parse_error(refused));

  EXPECT_EQ(errors[0].message, "job Failed: unknown");
  EXPECT_EQ(errors[1].kind, ErrorKind::authentication);
  EXPECT_EQ(errors[2].kind, ErrorKind::network);
  for (const Error& e : errors) EXPECT_EQ(error_json(e).find(kKey), std::string::npos);
  auto lines = logs.lines();
  // At least eight lines must be captured, so the scan below covers real output.
  EXPECT_GE(lines.size(), 8u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    // No line holds "Bearer" either, so no authorization header is logged, whatever key it
    // carries.
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vantorel

// The Gemini provider end to end against a fake of the Gemini API: the
// request on the wire, inline documents and Files API uploads, downloads of
// URL inputs, parse and extract results with usage and cost, and the
// failures of every step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>

#include "document.hpp"
#include "lib.hpp"
#include "providers/gemini/gemini.hpp"
#include "strings.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

// This is the generate route for the 2.5-flash API model; the key travels in a header, so the
// target has no query.
constexpr std::string_view kGenerate = "/v1beta/models/gemini-2.5-flash:generateContent";

// Three page objects beside the page tree.
const std::string kThreePagePdf =
    "%PDF-1.7\n1 0 obj <</Type /Pages /Count 3>>\n2 0 obj <</Type /Page>>\n"
    "3 0 obj <</Type/Page>>\n4 0 obj <</Type\n/Page /Parent 1 0 R>>\n%%EOF";

// Wraps an answer in a full reply. Its usage of 1M prompt, 100k candidate and 100k thought tokens
// comes to 0.8 USD at 2.5-flash prices. Its model version and response id surface in metadata and
// provider_job_id, and its empty safetyRatings is data the reply record drops.
std::string reply_with(const std::string& answer, std::string finish = "STOP") {
  return to_json_text(Json{
      {"candidates", Json::array({{{"content", {{"parts", Json::array({{{"text", answer}}})}, {"role", "model"}}},
                                   {"finishReason", finish},
                                   {"safetyRatings", Json::array()}}})},
      {"usageMetadata",
       {{"promptTokenCount", 1'000'000}, {"candidatesTokenCount", 100'000},
        {"thoughtsTokenCount", 100'000}, {"totalTokenCount", 1'200'000}}},
      {"modelVersion", "gemini-2.5-flash-001"},
      {"responseId", "resp-9"}});
}

std::string pages_answer(const std::string& pages_json) { return R"({"pages":)" + pages_json + "}"; }

// Each test gets its own fake server, and request() points a default three-page PDF request at it.
class GeminiTest : public ::testing::Test {
 protected:
  // Clears the key and base-URL variables so only the fake's settings reach the provider.
  void SetUp() override { test::unset_env({"GEMINI_API_KEY", "GEMINI_BASE_URL"}); }

  DocumentRequest request(DocumentInput input = BytesInput{make_bytes(kThreePagePdf), "doc.pdf"}) {
    return test::fake_request(fake, "gemini/2.5-flash", std::move(input));
  }

  // Routes the generate endpoint to a reply carrying the given text and finish reason; tests call
  // it again to change the answer.
  void answer(std::string text, std::string finish = "STOP") {
    fake.route("POST", std::string(kGenerate), FakeResponse::json(200, reply_with(text, finish)));
  }

  // Returns the body of the latest generate call, or fails the test and returns empty JSON if none
  // was sent.
  Json sent_body() {
    auto sent = fake.requests_to(kGenerate);
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? Json() : test::body_json(sent.back());
  }

  FakeHttpServer fake;
};

TEST_F(GeminiTest, ParseSendsTheDocumentInlineAndReadsThePages) {
  // The answer is wrapped in a json code fence and lists pages out of order with padded markdown.
  // This shows the fence is stripped, pages are sorted by number and markdown is trimmed.
  answer("```json\n" +
         pages_answer(R"([{"page_number":2,"markdown":"  ## Two\n"},{"page_number":1,"markdown":"# One"}])") +
         "\n```");
  DocumentRequest r = request();
  r.include_raw = true;
  test::LogCapture logs;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result) << result.error().message;

  auto sent = fake.requests_to(kGenerate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(test::kTestKey));
  EXPECT_EQ(sent[0].target, kGenerate);  // no key in the query
  Json body = test::body_json(sent[0]);
  EXPECT_EQ(body["contents"][0]["role"], "user");
  EXPECT_EQ(body["contents"][0]["parts"][0],
            (Json{{"inline_data", {{"mime_type", "application/pdf"}, {"data", base64_encode(kThreePagePdf)}}}}));
  // The second part is the parse prompt built with page selection allowed, as for a PDF.
  EXPECT_EQ(body["contents"][0]["parts"][1]["text"], gemini_parse_prompt(r, true));
  EXPECT_EQ(body["generationConfig"],
            (Json{{"temperature", 0}, {"response_mime_type", "application/json"},
                  {"response_schema", gemini_pages_schema()}}));

  // Plain text is derived from the markdown, so the heading marker is dropped; the document
  // markdown joins pages with a blank line.
  ASSERT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->pages[0].markdown, "# One");
  EXPECT_EQ(result->pages[1].markdown, "## Two");
  EXPECT_EQ(result->pages[1].text, "Two");
  EXPECT_EQ(result->markdown, "# One\n\n## Two");
  EXPECT_EQ(result->model, "gemini/2.5-flash");
  EXPECT_EQ(result->provider_job_id, "resp-9");
  // usage.pages counts the pages answered, not the pages in the file, and the cost follows from
  // reply_with's usage.
  EXPECT_EQ(result->usage.pages, 2u);
  EXPECT_DOUBLE_EQ(*result->usage.provider_cost_usd, 0.8);
  EXPECT_DOUBLE_EQ(*result->cost_usd, 0.8);
  EXPECT_EQ(result->metadata.at("gemini_api_model"), "gemini-2.5-flash");
  EXPECT_EQ(result->metadata.at("gemini_model_version"), "gemini-2.5-flash-001");
  EXPECT_EQ(result->metadata.at("gemini_tokens")["thoughts"], 100'000);
  EXPECT_FALSE(result->metadata.contains("gemini_finish_reason"));
  // Three page objects in the PDF, two pages answered.
  EXPECT_EQ(result->metadata.at("gemini_pdf_page_count"), 3);
  // The mismatch is flagged in metadata and logged once with both counts.
  EXPECT_EQ(result->metadata.at("gemini_page_count_mismatch"), true);
  auto warned = logs.lines_with("gemini: page count differs from the PDF's own count");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("returned=2"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("pdf_pages=3"), std::string::npos) << warned[0];
  // include_raw keeps the reply in its written-back form: absent fields are null and fields
  // outside the record are gone.
  ASSERT_TRUE(result->raw);
  EXPECT_EQ((*result->raw)["promptFeedback"], nullptr);
  EXPECT_FALSE((*result->raw)["candidates"][0].contains("safetyRatings"));
  // No captured log line may contain the API key.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(test::kTestKey), std::string::npos) << line;
}

TEST_F(GeminiTest, PageEntriesNumbersSourcesAndTextOutput) {
  // An entry numbered 0, or with no number, takes its 1-based position in the list. text stands in
  // for missing markdown, and an empty entry is kept as a blank page.
  answer(pages_answer(R"([{"page_number":0,"markdown":"a"},{"text":"**b**"},{},
                         {"page_number":2,"markdown":"dup"},{"page_number":3,"markdown":"<br>"}])"));
  DocumentRequest r = request(BytesInput{make_bytes("\x89PNG..."), "scan.png"});
  auto md = run_sync(run_parse(r));
  ASSERT_TRUE(md) << md.error().message;
  std::vector<std::tuple<std::uint32_t, std::string, size_t>> got;
  for (const Page& p : md->pages) got.emplace_back(p.page_number, p.markdown, p.blocks.size());
  using T = std::tuple<std::uint32_t, std::string, size_t>;
  // Sorting by number keeps list order for equal numbers, and a page with empty markdown has no
  // block.
  EXPECT_EQ(got, (std::vector<T>{{1, "a", 1}, {2, "**b**", 1}, {2, "dup", 1}, {3, "", 0}, {3, "<br>", 1}}));
  EXPECT_FALSE(md->metadata.contains("gemini_pdf_page_count"));  // not a PDF

  // Plain-text output strips markup from each page: bold becomes b, and a lone break tag becomes
  // an empty page with no block.
  r.output = OutputKind::text;
  auto text = run_sync(run_parse(r));
  ASSERT_TRUE(text);
  got.clear();
  for (const Page& p : text->pages) {
    got.emplace_back(p.page_number, p.markdown, p.blocks.size());
    EXPECT_EQ(p.markdown, p.text);
  }
  // Markup only: no plain text, no block.
  EXPECT_EQ(got, (std::vector<T>{{1, "a", 1}, {2, "b", 1}, {2, "dup", 1}, {3, "", 0}, {3, "", 0}}));
  // Each parse makes a fresh generate call; the first result is not reused.
  EXPECT_EQ(fake.requests_to(kGenerate).size(), 2u);

  // OCR on the same request also returns all five entries.
  auto ocr = run_sync(run_ocr(r));
  ASSERT_TRUE(ocr) << ocr.error().message;
  EXPECT_EQ(ocr->pages.size(), 5u);
}

TEST_F(GeminiTest, PromptsSelectionsOverridesAndSuffixes) {
  DocumentRequest r;
  // The second argument says whether a page selection may be applied, which is true for PDFs; a
  // default request gets the 812-character base prompt.
  std::string base = gemini_parse_prompt(r, true);
  EXPECT_EQ(base.size(), 812u);
  EXPECT_TRUE(base.ends_with("- A blank page is an entry with an empty \"markdown\" string."));
  r.pages = "1-3";
  r.language = "de";
  r.output = OutputKind::text;
  // An empty prompt_suffix is still appended after a blank line, which is where the trailing two
  // newlines come from.
  r.provider_options = Json{{"prompt_suffix", ""}};
  const std::string language = "\n- The document is written in de; transcribe it in that language.";
  const std::string plain = "\n- Plain-text output is wanted: keep the reading order but use no Markdown syntax.";
  // The language line and then the plain-text line follow the base; the selection line comes
  // before them when it is allowed.
  EXPECT_EQ(gemini_parse_prompt(r, false), base + language + plain + "\n\n");
  EXPECT_EQ(gemini_parse_prompt(r, true),
            base + "\n- Transcribe ONLY these pages of the PDF: 1-3 (1-based, inclusive ranges). Skip every "
                   "other page and keep the original page numbers in \"page_number\"." +
                language + plain + "\n\n");
  // A suffix that is not a string is ignored, so no blank line is added.
  r.provider_options = Json{{"prompt_suffix", 5}};
  EXPECT_EQ(gemini_parse_prompt(r, false), base + language + plain);
  // A prompt option replaces the whole prompt; here it is empty, and the result stays empty
  // despite the suffix.
  r.provider_options = Json{{"prompt", ""}, {"prompt_suffix", "S"}};
  EXPECT_EQ(gemini_parse_prompt(r, true), "");

  // The same selection on a PNG is neither sent nor applied.
  answer(pages_answer(R"([{"page_number":1,"markdown":"x"}])"));
  // A PNG is not a PDF, so the selection is left out of the prompt and the fact is flagged in
  // metadata.
  DocumentRequest png = request(BytesInput{make_bytes("\x89PNG..."), "scan.png"});
  png.pages = "1-3";
  auto result = run_sync(run_parse(png));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->metadata.at("gemini_pages_ignored"), true);
  EXPECT_EQ(sent_body()["contents"][0]["parts"][1]["text"], base);
  EXPECT_EQ(sent_body()["contents"][0]["parts"][0]["inline_data"]["mime_type"], "image/png");
  DocumentRequest pdf = request();
  pdf.pages = "1-3";
  auto on_pdf = run_sync(run_parse(pdf));
  ASSERT_TRUE(on_pdf);
  EXPECT_FALSE(on_pdf->metadata.contains("gemini_pages_ignored"));
  EXPECT_NE(sent_body()["contents"][0]["parts"][1]["text"].get<std::string>().find("PDF: 1-3 "), std::string::npos);
}

TEST_F(GeminiTest, ModelIdThinkingLevelAndOptionsReachTheWire) {
  const std::string path = "/v1beta/models/gemini-3.8-flash:generateContent";
  fake.route("POST", path, FakeResponse::json(200, reply_with(pages_answer(R"([{"markdown":"x"}])"))));
  DocumentRequest r = request();
  r.model = "gemini/3.8-flash-low";
  // maxOutputTokens joins the generated config beside the thinking level from the model suffix and
  // the default temperature.
  r.provider_options = Json{{"generationConfig", {{"maxOutputTokens", 99}}}};
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result) << result.error().message;
  Json body = test::body_json(fake.requests_to(path).at(0));
  EXPECT_EQ(body["generationConfig"]["thinkingConfig"], (Json{{"thinkingLevel", "low"}}));
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 99);
  EXPECT_EQ(body["generationConfig"]["temperature"], 0);
  EXPECT_EQ(result->metadata.at("gemini_api_model"), "gemini-3.8-flash");
  // 3.8-flash-low is priced at 0.75 per million prompt tokens and 3.75 for candidates plus
  // thoughts: 0.75 + 200,000 × 3.75 / 1e6 = 1.5.
  EXPECT_DOUBLE_EQ(*result->usage.provider_cost_usd, (1e6 * 0.75 + 2e5 * 3.75) / 1e6);

  // A caller's model id is one path segment.
  r.provider_options = Json{{"model", " tuned/../x?y "}};
  // The trimmed model option is percent-encoded, slashes and question mark included, so it stays
  // within its path segment and adds no query; metadata keeps the unencoded id.
  fake.route("POST", "/v1beta/models/tuned%2F..%2Fx%3Fy:generateContent",
             FakeResponse::json(200, reply_with(pages_answer(R"([{"markdown":"x"}])"))));
  auto tuned = run_sync(run_parse(r));
  ASSERT_TRUE(tuned) << tuned.error().message;
  EXPECT_EQ(tuned->metadata.at("gemini_api_model"), "tuned/../x?y");
}

TEST_F(GeminiTest, AnswersThatAreNotPagesFail) {
  struct Case {
    std::string answer, finish, message;
  };
  // All of these fail: an answer with empty or missing pages, one whose pages are the wrong type,
  // prose around JSON, cut-off JSON, extra data after the object, and a MAX_TOKENS finish. Only
  // the message prefix is checked because decoder detail may follow.
  const Case cases[] = {
      {pages_answer("[]"), "STOP", "gemini returned no pages"},
      {"{}", "STOP", "gemini returned no pages"},
      {"```json\n{\"pages\": \"one\"}\n```", "STOP",
       "gemini returned non-schema JSON: invalid type: string \"one\", expected a sequence at line 1 column 15; "
       "body starts: ```json\n{\"pages\": \"one\"}\n```"},
      {"Here are the pages: {\"pages\":[]}", "STOP", "gemini returned non-schema JSON: "},
      {"{\"pages\":[{\"markdown\":\"cut", "STOP", "gemini returned non-schema JSON: "},
      {"{\"pages\":[]} {}", "STOP", "gemini returned non-schema JSON: "},
      {pages_answer(R"([{"markdown":"x"}])"), "MAX_TOKENS", "gemini hit the output token limit"},
  };
  for (const Case& c : cases) {
    answer(c.answer, c.finish);
    // The answer is replaced before each run; every case must end as a retryable provider error
    // with no HTTP status.
    Error e = test::failure_of(run_sync(run_parse(request())));
    EXPECT_TRUE(e.message.starts_with(c.message)) << e.message;
    EXPECT_EQ(e.kind, ErrorKind::provider);
    EXPECT_TRUE(e.retryable);
    EXPECT_EQ(e.provider, "gemini");
    EXPECT_FALSE(e.status_code);
  }
  EXPECT_EQ(fake.requests_to(kGenerate).size(), std::size(cases));  // none repeated
}

TEST_F(GeminiTest, HttpErrorsFromRecordedBodiesAndRetries) {
  // TimeScale shortens the retry waits so the retried cases finish quickly.
  test::TimeScale fast(0.001);
  struct Case {
    std::string file;
    std::uint16_t status;
    ErrorKind kind;
    size_t sends;  // with max_retries 2
  };
  // A 4xx reply other than 429 is sent once; a 429 is retried up to max_retries, three sends in
  // all. The error kind follows the status, and the message is the body's error message unchanged.
  for (const Case& c : {
           Case{"llm/gemini-googleai-unary-failure-unknown-model.json", 404, ErrorKind::bad_request, 1},
           Case{"llm/gemini-googleai-unary-failure-api-key.json", 400, ErrorKind::bad_request, 1},
           Case{"llm/gemini-googleai-unary-failure-generativelanguage-api-not-enabled.json", 403,
                ErrorKind::authentication, 1},
           Case{"llm/gemini-vertexai-unary-failure-quota-exceeded.json", 429, ErrorKind::rate_limit, 3},
       }) {
    FakeHttpServer server;
    std::string body = test::shared_data(c.file);
    server.route("POST", std::string(kGenerate), FakeResponse::json(c.status, body));
    Error e = test::failure_of(run_sync(run_parse(test::fake_request(server, "gemini/2.5-flash",
                                                                     test::pdf_bytes_input()))));
    EXPECT_EQ(e.kind, c.kind) << c.file;
    EXPECT_EQ(e.status_code, c.status);
    // A URL the message quotes keeps its path, and its project: the link
    // opens the caller's console.
    EXPECT_EQ(e.message, test::shared_data_json(c.file)["error"]["message"].get<std::string>());
    EXPECT_EQ(server.requests_to(kGenerate).size(), c.sends) << c.file;
  }

  test::LogCapture logs;
  // A 503 takes its message from the error body and is retried twice; attempts in the log count
  // from 0, so the second warning says 1.
  fake.route("POST", std::string(kGenerate), FakeResponse::json(503, R"({"error":{"message":"overloaded"}})"));
  Error busy = test::failure_of(run_sync(run_parse(request())));
  EXPECT_EQ(busy, test::provider_error("gemini", ErrorKind::provider, "overloaded", true, 503));
  EXPECT_EQ(fake.requests_to(kGenerate).size(), 3u);
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(test::log_field(warnings[1], "attempt"), "1");

  // The fake plays its replies in order, a 429 and then success, so one retry recovers.
  FakeHttpServer flaky;
  flaky.route("POST", std::string(kGenerate),
              {FakeResponse::json(429, "{}"),
               FakeResponse::json(200, reply_with(pages_answer(R"([{"markdown":"ok"}])")))});
  auto ok = run_sync(run_parse(test::fake_request(flaky, "gemini/2.5-flash", test::pdf_bytes_input())));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->pages[0].markdown, "ok");

  // A 200 reply whose body is not JSON is a shape error and is not retried.
  FakeHttpServer garbled;
  garbled.route("POST", std::string(kGenerate), FakeResponse::text(200, "<html>oops</html>"));
  Error shape = test::failure_of(
      run_sync(run_parse(test::fake_request(garbled, "gemini/2.5-flash", test::pdf_bytes_input()))));
  EXPECT_TRUE(shape.message.starts_with("unexpected response shape: ")) << shape.message;
  EXPECT_EQ(garbled.request_count(), 1u);
}

TEST_F(GeminiTest, NoKeyAndPassedDeadlineSendNothing) {
  DocumentRequest r = request();
  // A key made only of spaces counts as missing, so authentication fails.
  r.api_key = "  ";
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).kind, ErrorKind::authentication);
  r = request();
  // A zero timeout leaves a 1 ms budget, so a reply delayed by 50 ms ends as a timeout.
  r.timeout_secs = 0;
  fake.route("POST", std::string(kGenerate), FakeResponse::json(200, "{}").after(50ms));
  Error e = test::failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(e.kind, ErrorKind::timeout);
}

// ---- Documents: URL inputs, ceilings, uploads ------------------------------------------

TEST_F(GeminiTest, UrlInputsAreDownloadedAndTypedFromTheirBytes) {
  answer(pages_answer(R"([{"markdown":"x"}])"));
  struct Case {
    std::string path, body;
    std::optional<std::string> header;
    std::string mime;
  };
  // The MIME type comes first from the bytes, so PNG magic beats a PDF header. Next comes a known
  // extension, which beats octet-stream. Then the header's media type is used without its
  // parameters. An unknown extension with an invalid header falls back to text/plain.
  for (const Case& c : {
           Case{"/a/scan", "\x89PNG....", "application/pdf; charset=binary", "image/png"},
           Case{"/a/report.pdf", "plain bytes", "application/octet-stream", "application/pdf"},
           Case{"/a/notes", "plain bytes", "text/markdown ; q=1", "text/markdown"},
           Case{"/a/notes.zzq", "plain bytes", "bad\x01value", "text/plain"},
       }) {
    FakeResponse reply;
    reply.body = c.body;
    if (c.header) reply.headers.emplace_back("Content-Type", *c.header);
    fake.route("GET", c.path, reply);
    // The download keeps its query string, and the downloaded bytes are sent inline.
    auto result = run_sync(run_parse(request(UrlInput{fake.url(c.path + "?sig=abc")})));
    ASSERT_TRUE(result) << c.path << ": " << result.error().message;
    Json part = sent_body()["contents"][0]["parts"][0]["inline_data"];
    EXPECT_EQ(part["mime_type"], c.mime) << c.path;
    EXPECT_EQ(part["data"], base64_encode(c.body));
    auto get = fake.requests_to(c.path);
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].target, c.path + "?sig=abc");
    EXPECT_FALSE(get[0].header("x-goog-api-key"));  // the key never leaves for the document's host
  }
}

TEST_F(GeminiTest, UrlDownloadFailures) {
  test::TimeScale fast(0.001);
  // A 404 download is not retried; its JSON message becomes a non-retryable bad_request that
  // carries the status.
  fake.route("GET", "/missing", FakeResponse::json(404, R"({"message":"no such object"})"));
  EXPECT_EQ(test::failure_of(run_sync(run_parse(request(UrlInput{fake.url("/missing")})))),
            test::provider_error("gemini", ErrorKind::bad_request, "no such object", false, 404));
  EXPECT_EQ(fake.requests_to("/missing").size(), 1u);

  test::LogCapture logs;
  fake.route("GET", "/busy", FakeResponse::text(503, "busy"));
  DocumentRequest r = request(UrlInput{fake.url("/busy")});
  // max_retries 3 gives four downloads and three warnings; with 0, the next run downloads exactly
  // once more.
  r.max_retries = 3;
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).status_code, 503);
  EXPECT_EQ(fake.requests_to("/busy").size(), 4u);
  EXPECT_EQ(logs.lines_with("retrying after transient error").size(), 3u);
  r.max_retries = 0;
  (void)run_sync(run_parse(r));
  EXPECT_EQ(fake.requests_to("/busy").size(), 5u);

  // An empty body is an input error, and its message shows the URL without the query string.
  fake.route("GET", "/empty", FakeResponse::json(200, ""));
  EXPECT_EQ(test::failure_of(run_sync(run_parse(request(UrlInput{fake.url("/empty?token=t")})))),
            test::provider_error("gemini", ErrorKind::input,
                                 "gemini: " + fake.url("/empty") + " returned an empty body", false));

  // A URL whose scheme is not http or https is refused as input, and no generate call is made.
  Error scheme = test::failure_of(run_sync(run_parse(request(UrlInput{"gs://bucket/doc.pdf"}))));
  EXPECT_EQ(scheme.kind, ErrorKind::input);
  EXPECT_EQ(fake.requests_to(kGenerate).size(), 0u);
}

TEST_F(GeminiTest, DocumentsAboveTheCeilingAreRefusedBeforeAnythingIsSent) {
  // The ceiling is 67,108,864 bytes according to the message; one byte more is refused as input
  // before any traffic.
  std::string big(kGeminiCeiling + 1, 'a');
  Error bytes = test::failure_of(run_sync(run_parse(request(BytesInput{make_bytes(std::move(big)), "big.txt"}))));
  const std::string message =
      "gemini: document is 67108865 bytes, above the 67108864-byte ceiling Vantorel will buffer";
  EXPECT_EQ(bytes, test::provider_error("gemini", ErrorKind::input, message, false));

  // A path is judged by its size on disk: the sparse file is never read.
  auto path = std::filesystem::temp_directory_path() / ("vantorel-gemini-" + std::to_string(::getpid()) + ".pdf");
  {
    // Writes one byte and then extends the file to just over the ceiling, leaving it sparse.
    std::ofstream(path).put('x');
    std::filesystem::resize_file(path, kGeminiCeiling + 1);
  }
  Error on_disk = test::failure_of(run_sync(run_parse(request(PathInput{path.string()}))));
  std::filesystem::remove(path);
  EXPECT_EQ(on_disk, test::provider_error("gemini", ErrorKind::input, message, false));

  // A download larger than the ceiling is refused as input; neither generate nor the upload
  // endpoint is reached.
  fake.route("GET", "/huge.pdf", FakeResponse::text(200, std::string(kGeminiCeiling + 1, 'b')));
  Error download = test::failure_of(run_sync(run_parse(request(UrlInput{fake.url("/huge.pdf")}))));
  EXPECT_EQ(download.kind, ErrorKind::input);
  EXPECT_NE(download.message.find("67108864"), std::string::npos) << download.message;
  EXPECT_EQ(fake.requests_to(kGenerate).size(), 0u);
  EXPECT_EQ(fake.requests_to("/upload/v1beta/files").size(), 0u);
}

// Documents past the inline limit go through the Files API: a start call returns a session URL,
// the bytes are posted there, and the file may be polled until it is ready.
class GeminiUpload : public GeminiTest {
 protected:
  void SetUp() override {
    GeminiTest::SetUp();
    answer(pages_answer(R"([{"page_number":1,"markdown":"big"}])"));
  }

  // The start reply names the upload session, query included, in the X-Goog-Upload-URL header.
  void start_ok() {
    fake.route("POST", "/upload/v1beta/files",
               FakeResponse::json(200, "{}").with_header("X-Goog-Upload-URL", fake.url("/session/1?upload_id=u1")));
  }

  void upload_reply(std::string body, std::uint16_t status = 200) {
    fake.route("POST", "/session/1", FakeResponse::json(status, std::move(body)));
  }

  // One byte over kGeminiInlineLimit forces an upload; padding with spaces keeps the PDF's page
  // objects at the start.
  DocumentRequest big_request(size_t size = kGeminiInlineLimit + 1) {
    std::string data = kThreePagePdf;
    data.resize(size, ' ');
    DocumentRequest r = request(BytesInput{make_bytes(std::move(data)), "big report.pdf"});
    // Encoding and sending that many bytes takes a loaded machine a while:
    // a budget only against a hang.
    r.timeout_secs = 120;
    return r;
  }

  test::TimeScale fast{0.001};
};

TEST(GeminiUploadUrl, OwnOriginAsGivenElsewhereHttpsOrLoopback) {
  // Decided without traffic, before the bytes are sent: on the request the
  // upload builds, as the client decides on its URL and on each hop.
  auto upload = [](std::string_view base_url, std::string_view upload_url) {
    // Only base_url is set; the upload request carries it as the exempt origin alongside the
    // https-or-loopback rule.
    ServiceSettings s;
    s.base_url = std::string(base_url);
    return gemini_upload_request(s, std::string(upload_url), make_bytes("%PDF-1.4"),
                                 "application/pdf");
  };
  struct Case {
    std::string_view base_url, upload_url;
    bool sent;
  };
  // The base URL's own origin is allowed as given, plain http included, with default ports and
  // host case normalized. Any other origin must be https or loopback. A base URL that does not
  // parse, or lacks a scheme, allows nothing.
  for (const Case& c : std::initializer_list<Case>{
           // The caller's own gateway, plain http included.
           {"http://gateway.internal:8080", "http://gateway.internal:8080/upload?upload_id=1", true},
           {"http://gateway.internal", "http://gateway.internal:80/session/1", true},
           {"http://gateway.internal:80", "http://GATEWAY.Internal/session/1", true},
           {"https://api.example", "https://api.example:443/upload?upload_id=1", true},
           // Another host, port or scheme: https or loopback only.
           {"http://gateway.internal:8080", "http://storage.internal:8080/s", false},
           {"http://gateway.internal:8080", "http://gateway.internal:8081/s", false},
           {"http://gateway.internal", "http://gateway.internal.evil/s", false},
           {"https://gateway.internal", "http://gateway.internal:443/s", false},
           {"https://api.example", "http://api.example/s", false},
           {"http://gateway.internal", "https://storage.example/s", true},
           {"http://gateway.internal", "http://127.0.0.1:9/s", true},
           {"not a url", "http://gateway.internal/s", false},
           // A scheme is never guessed, on either side.
           {"gateway.internal:8080", "http://gateway.internal:8080/s", false},
       }) {
    HttpRequest r = upload(c.base_url, c.upload_url);
    auto target = request_target(r.url, r.secure_or_loopback_only, r.exempt_origin);
    EXPECT_EQ(target.has_value(), c.sent) << c.base_url << " " << c.upload_url;
    if (!c.sent) EXPECT_EQ(target.error().kind, TransportFailureKind::refused) << c.upload_url;
  }

  // The allowance covers hops that stay on the gateway; a hop that leaves it
  // keeps the rule, also from an upload URL on the gateway itself.
  struct Hop {
    std::string_view upload_url, location;
    bool followed;
  };
  constexpr std::string_view kGateway = "http://gateway.internal:8080";
  // Each redirect hop is judged by the same rule. Hops that stay on the gateway origin are
  // followed, others need https or loopback, and an https storage host may send the request back
  // to the gateway.
  for (const Hop& h : std::initializer_list<Hop>{
           {"http://gateway.internal:8080/up", "/session/2", true},
           {"http://gateway.internal:8080/up", "http://GATEWAY.internal:8080/s", true},
           {"http://gateway.internal:8080/up", "http://storage.internal/put", false},
           {"http://gateway.internal:8080/up", "http://gateway.internal:8081/put", false},
           {"http://gateway.internal:8080/up", "https://storage.example/put", true},
           {"http://gateway.internal:8080/up", "http://127.0.0.1:9/put", true},
           // Back onto the gateway from storage the rule allowed.
           {"https://storage.example/put", "http://gateway.internal:8080/s", true},
           {"https://storage.example/put", "http://storage.example/s", false},
       }) {
    HttpRequest r = upload(kGateway, h.upload_url);
    auto hop = redirect_hop(r.url, h.location, r.secure_or_loopback_only, r.exempt_origin);
    EXPECT_EQ(hop.has_value(), h.followed) << h.upload_url << " -> " << h.location;
    if (!h.followed) {
      EXPECT_EQ(hop.error().kind, TransportFailureKind::refused);
      EXPECT_TRUE(hop.error().text.starts_with("refused to follow a redirect to ")) << hop.error().text;
    }
  }
}

TEST_F(GeminiUpload, LargeDocumentsAreUploadedThenCitedByUri) {
  start_ok();
  // The upload reply reports PROCESSING, a uri, and a name containing a space, so the file is
  // polled by its percent-encoded name.
  upload_reply(R"({"file":{"name":"files/a b","state":"PROCESSING","uri":"https://files.test/a"}})");
  // The first poll has no state, so polling continues; it stops at ACTIVE, and the uri in that
  // poll is not used.
  fake.route("GET", "/v1beta/files/a%20b",
             {FakeResponse::json(200, R"({"name":"files/a b"})"),
              FakeResponse::json(200, R"({"state":"PROCESSING"})"),
              FakeResponse::json(200, R"({"state":"ACTIVE","uri":"https://other.test/x"})")});
  test::LogCapture logs;
  auto result = run_sync(run_parse(big_request()));
  ASSERT_TRUE(result) << result.error().message;

  auto start = fake.requests_to("/upload/v1beta/files");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].header("x-goog-api-key"), std::string(test::kTestKey));
  EXPECT_EQ(start[0].header("X-Goog-Upload-Protocol"), "resumable");
  EXPECT_EQ(start[0].header("X-Goog-Upload-Command"), "start");
  EXPECT_EQ(start[0].header("X-Goog-Upload-Header-Content-Length"), std::to_string(kGeminiInlineLimit + 1));
  EXPECT_EQ(start[0].header("X-Goog-Upload-Header-Content-Type"), "application/pdf");
  EXPECT_EQ(test::body_json(start[0]), (Json{{"file", {{"display_name", "big report.pdf"}}}}));

  auto upload = fake.requests_to("/session/1");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].target, "/session/1?upload_id=u1");
  EXPECT_EQ(upload[0].header("X-Goog-Upload-Offset"), "0");
  EXPECT_EQ(upload[0].header("X-Goog-Upload-Command"), "upload, finalize");
  // The bytes go to the session URL without the API key.
  EXPECT_FALSE(upload[0].header("x-goog-api-key"));
  EXPECT_EQ(upload[0].body.size(), kGeminiInlineLimit + 1);

  auto polls = fake.requests_to("/v1beta/files/a%20b");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].header("x-goog-api-key"), std::string(test::kTestKey));

  // The generate call cites the uri from the upload reply, with the document's MIME type.
  EXPECT_EQ(sent_body()["contents"][0]["parts"][0],
            (Json{{"file_data", {{"file_uri", "https://files.test/a"}, {"mime_type", "application/pdf"}}}}));
  EXPECT_EQ(logs.lines_with("gemini: uploaded via Files API").size(), 1u);
  // An uploaded PDF is not counted.
  EXPECT_FALSE(result->metadata.contains("gemini_pdf_page_count"));
}

TEST_F(GeminiUpload, InlineLimitAndImmediateReadiness) {
  // A document exactly at the inline limit still goes inline, and an inline PDF gets its page
  // count.
  auto at_limit = run_sync(run_parse(big_request(kGeminiInlineLimit)));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_TRUE(sent_body()["contents"][0]["parts"][0].contains("inline_data"));
  EXPECT_EQ(at_limit->metadata.at("gemini_pdf_page_count"), 3);

  start_ok();
  // An upload reply with a uri and no state is taken as ready, so no poll is made.
  upload_reply(R"({"file":{"uri":"https://files.test/b"}})");
  auto ready = run_sync(run_parse(big_request()));
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(sent_body()["contents"][0]["parts"][0]["file_data"]["file_uri"], "https://files.test/b");
  EXPECT_EQ(fake.request_count(), 4u);  // generate, start, upload, generate: no state GET
}

TEST_F(GeminiUpload, UploadFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeHttpServer&)> script;
    Error error;
  };
  auto gemini = [](std::string m) { return test::provider_error("gemini", ErrorKind::provider, std::move(m), true); };
  const Case cases[] = {
      {"start without upload URL",
       [](FakeHttpServer& f) { f.route("POST", "/upload/v1beta/files", FakeResponse::json(200, "{}")); },
       gemini("files API start returned no x-goog-upload-url header")},
      {"no uri", [](FakeHttpServer&) {}, gemini("files API returned no file uri")},
      {"no name", [](FakeHttpServer&) {}, gemini("files API returned no file name")},
      {"failed with message", [](FakeHttpServer&) {}, gemini("files API processing failed: bad scan")},
      {"failed without error", [](FakeHttpServer&) {}, gemini("files API processing failed: ")},
  };
  // uploads[i] is the upload reply for cases[i]. Case 0 has no upload URL, so its entry is never
  // sent. The others are: ACTIVE without a uri; PROCESSING without a name to poll; FAILED, polled
  // to a message; and an unknown state, polled to FAILED without an error.
  const std::string uploads[] = {
      "", R"({"file":{"state":"ACTIVE"}})", R"({"file":{"uri":"u","state":"PROCESSING"}})",
      R"({"file":{"uri":"u","state":"FAILED","name":"files/f"}})", R"({"file":{"uri":"u","state":"X","name":"files/g"}})"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    FakeHttpServer server;
    server.route("POST", "/upload/v1beta/files",
                 FakeResponse::json(200, "{}").with_header("x-goog-upload-url", server.url("/session/1")));
    server.route("POST", "/session/1", FakeResponse::json(200, uploads[i]));
    server.route("GET", "/v1beta/files/f",
                 FakeResponse::json(200, R"({"state":"FAILED","error":{"message":"bad scan"}})"));
    server.route("GET", "/v1beta/files/g", FakeResponse::json(200, R"({"state":"FAILED"})"));
    // A script can replace the default start route before the run.
    cases[i].script(server);
    std::string data(kGeminiInlineLimit + 1, 'x');
    auto r = test::fake_request(server, "gemini/2.5-flash", BytesInput{make_bytes(std::move(data)), "x.bin"});
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))), cases[i].error) << cases[i].name;
    // Every failure comes after a single start call and before any generate call.
    EXPECT_EQ(server.requests_to("/upload/v1beta/files").size(), 1u) << cases[i].name;
    EXPECT_TRUE(server.requests_to(kGenerate).empty());
  }
}

// An upload URL without a scheme is not plain http to that host and port:
// it does not parse, and no byte of the document is sent.
TEST_F(GeminiUpload, UploadUrlWithoutASchemeIsNeverSent) {
  // host:port/path without a scheme is not read as http. The URL fails to parse, which gives a
  // retryable network error before any byte is sent.
  const std::string named = "127.0.0.1:" + std::to_string(fake.port()) + "/session/1";
  fake.route("POST", "/upload/v1beta/files",
             FakeResponse::json(200, "{}").with_header("x-goog-upload-url", named));
  upload_reply(R"({"file":{"uri":"https://files.test/a","state":"ACTIVE"}})");
  Error e = test::failure_of(run_sync(run_parse(big_request())));
  EXPECT_EQ(e.kind, ErrorKind::network) << error_json(e);
  EXPECT_TRUE(e.retryable);
  EXPECT_TRUE(e.message.starts_with("invalid URL " + named + ": ")) << e.message;
  EXPECT_TRUE(fake.requests_to("/session/1").empty());
  EXPECT_TRUE(fake.requests_to(kGenerate).empty());
}

TEST_F(GeminiUpload, RetriesOfStartAndUploadButNotOfPolls) {
  test::LogCapture logs;
  // Start and upload each fail once with a 5xx and then succeed, so each is retried once.
  fake.route("POST", "/upload/v1beta/files",
             {FakeResponse::json(503, "{}"),
              FakeResponse::json(200, "{}").with_header("X-Goog-Upload-URL", fake.url("/session/1"))});
  fake.route("POST", "/session/1",
             {FakeResponse::json(502, "{}"),
              FakeResponse::json(200, R"({"file":{"uri":"https://files.test/c","state":"PROCESSING","name":"files/c"}})")});
  // A failing poll is not retried: its message and status end the run.
  fake.route("GET", "/v1beta/files/c", FakeResponse::json(503, R"({"message":"down"})"));
  Error e = test::failure_of(run_sync(run_parse(big_request())));
  EXPECT_EQ(e, test::provider_error("gemini", ErrorKind::provider, "down", true, 503));
  EXPECT_EQ(fake.requests_to("/upload/v1beta/files").size(), 2u);
  EXPECT_EQ(fake.requests_to("/session/1").size(), 2u);
  EXPECT_EQ(fake.requests_to("/v1beta/files/c").size(), 1u);
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 2u);
  // The first retry is logged as attempt 0.
  EXPECT_EQ(test::log_field(warnings[0], "attempt"), "0");

  // A record without "file" is a reply of the wrong shape.
  FakeHttpServer server;
  server.route("POST", "/upload/v1beta/files",
               FakeResponse::json(200, "{}").with_header("x-goog-upload-url", server.url("/s")));
  // An upload reply that lacks the file field fails decoding with a shape error.
  server.route("POST", "/s", FakeResponse::json(200, R"({"name":"files/x"})"));
  std::string data(kGeminiInlineLimit + 1, 'x');
  Error shape = test::failure_of(run_sync(run_parse(
      test::fake_request(server, "gemini/2.5-flash", BytesInput{make_bytes(std::move(data)), "x.bin"}))));
  EXPECT_TRUE(shape.message.starts_with("unexpected response shape: missing field `file`")) << shape.message;
}

// ---- Extract -------------------------------------------------------------------------------

TEST_F(GeminiTest, ExtractConvertsTheSchemaAndKeepsAnyJsonAnswer) {
  // The fenced answer is a JSON array although the schema asks for an object; extract keeps
  // whatever JSON comes back.
  answer("```json\n[{\"total\": 12.5}]\n```");
  Json schema = Json::parse(R"({"type":"object","properties":{"total":{"type":["number","null"]},
                                "currency":{"const":"EUR"}},"additionalProperties":false})");
  ExtractRequest r = test::fake_extract_request(fake, "gemini/2.5-flash", schema,
                                                BytesInput{make_bytes(kThreePagePdf), "doc.pdf"});
  // Citations are unsupported: the request still succeeds, leaves fields empty and flags this in
  // metadata.
  r.citations = true;
  // Instructions are trimmed before they are added to the prompt.
  r.instructions = "  Totals only.  ";
  r.request.pages = "2";
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->data, Json::parse(R"([{"total": 12.5}])"));
  EXPECT_TRUE(result->fields.empty());
  EXPECT_EQ(result->metadata.at("gemini_citations_unsupported"), true);
  EXPECT_EQ(result->usage.pages, 3u);  // the inline PDF's page count
  EXPECT_EQ(result->provider_job_id, "resp-9");
  EXPECT_EQ(result->model, "gemini/2.5-flash");

  Json converted = gemini_response_schema(schema);
  EXPECT_EQ(converted, Json::parse(R"({"type":"object","properties":{"total":{"type":"number","nullable":true},
                                       "currency":{"enum":["EUR"],"type":"string"}}})"));
  Json body = sent_body();
  // The sent schema is the converted one. The prompt embeds it printed with two-space indents,
  // then the rules, the page line for a PDF, and the instructions.
  EXPECT_EQ(body["generationConfig"]["response_schema"], converted);
  EXPECT_EQ(body["contents"][0]["parts"][1]["text"],
            "Extract structured data from the attached document and return it as JSON matching this schema:\n" +
                converted.dump(2) +
                "\n\nRules:\n- Read values only from the document; never invent or infer a value that is not "
                "shown.\n- Use null for anything the document does not state.\n- Keep numbers as numbers (no "
                "currency symbols or thousands separators) and dates as they appear unless the schema asks for "
                "a format.\n- Use ONLY these pages of the PDF: 2 (1-based).\n\nAdditional instructions:\nTotals only.");
  EXPECT_NE(converted.dump(2).find("\n  \"properties\": {\n"), std::string::npos);

  // Blank instructions add nothing; a PNG bills one page and gets no selection.
  r.instructions = " \n";
  r.request.input = BytesInput{make_bytes("\x89PNG"), "a.png"};
  auto png = run_sync(run_extract(r));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->usage.pages, 1u);
  std::string prompt = sent_body()["contents"][0]["parts"][1]["text"];
  EXPECT_TRUE(prompt.ends_with("unless the schema asks for a format.")) << prompt;
}

TEST_F(GeminiTest, ExtractAnswersThatAreNotJsonFail) {
  // A prose answer fails as non-JSON, and the message ends with the start of the body.
  answer("The total is 12.");
  Error e = test::failure_of(run_sync(run_extract(
      test::fake_extract_request(fake, "gemini/2.5-flash", Json{{"type", "object"}}))));
  EXPECT_TRUE(e.message.starts_with("gemini returned non-JSON data: ")) << e.message;
  EXPECT_TRUE(e.message.ends_with("; body starts: The total is 12.")) << e.message;
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_TRUE(e.retryable);

  // A recorded reply without usage metadata still parses, but it carries no cost.
  fake.route("POST", std::string(kGenerate),
             FakeResponse::json(200, test::shared_data("llm/gemini-vertexai-unary-success-constraint-decoding-json.json")));
  auto palettes = run_sync(run_extract(test::fake_extract_request(fake, "gemini/2.5-flash", Json{{"type", "array"}})));
  ASSERT_TRUE(palettes) << palettes.error().message;
  EXPECT_EQ(palettes->data[1]["name"], "Hawaiian Sunset");
  EXPECT_FALSE(palettes->usage.provider_cost_usd);  // the reply reports no usage
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The provider is found by its id. Because it has no job API, submit, retrieve and webhook parsing
// each return no_job_api_error for the model.
TEST(GeminiProvider, TableRowParsesAndExtractsWithoutJobs) {
  auto p = provider_for_id("gemini");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->name(), "gemini");
  DocumentRequest r;
  EXPECT_EQ(run_sync((*p)->submit(r, "2.5-flash")).error(), no_job_api_error("gemini", "2.5-flash"));
  JobHandle job = new_job_handle("gemini", "2.5-flash", "j");
  EXPECT_EQ(run_sync((*p)->retrieve(job, r, "2.5-flash")).error(), no_job_api_error("gemini", "2.5-flash"));
  EXPECT_EQ((*p)->parse_webhook("2.5-flash", Json::object()).error(),
            no_job_api_error("gemini", "2.5-flash"));
}

}  // namespace
}  // namespace vantorel

// The Azure analyze operation against a fake service on 127.0.0.1: the
// analyze POST (model in the path, the query, the key header, the body),
// 202 with Operation-Location, Retry-After, polling until the operation ends,
// every failure with its kind, retry and job id, and where the key may go.
#include <gtest/gtest.h>

#include <functional>

#include "document.hpp"
#include "lib.hpp"
#include "providers/azure/azure.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::failure_of;
using test::provider_error;

// Drives run_parse and run_ocr through the Azure provider against a FakeHttpServer. The analyze
// POST carries the model in its path, the query, the key header and a JSON body. Its reply must
// give an Operation-Location on the endpoint's origin, and the last segment of that location is
// the job id. The result path is then polled with growing waits until the status ends. The
// constants hold the layout paths for result "res-1", the default parse query and a minimal
// succeeded reply. Each test checks the requests the fake received, and the result or the Error
// with its kind, retry flag, HTTP status and job id.
constexpr std::string_view kAnalyze = "/documentintelligence/documentModels/prebuilt-layout:analyze";
constexpr std::string_view kResult =
    "/documentintelligence/documentModels/prebuilt-layout/analyzeResults/res-1";
constexpr std::string_view kQuery =
    "?api-version=2024-11-30&stringIndexType=unicodeCodePoint&outputContentFormat=markdown";

constexpr std::string_view kSucceeded = R"({"status": "succeeded", "analyzeResult": {
  "contentFormat": "markdown", "content": "# Hello",
  "pages": [{"pageNumber": 1, "width": 10, "height": 10, "spans": [{"offset": 0, "length": 7}]}],
  "paragraphs": [{"role": "title", "content": "Hello", "spans": [{"offset": 0, "length": 7}],
                  "boundingRegions": [{"pageNumber": 1, "polygon": [1, 1, 5, 1, 5, 2, 1, 2]}]}]}})";
constexpr std::string_view kRunning = R"({"status": "running"})";

// Operation-Location points back to kResult on the same fake, so polls stay on the endpoint's
// origin; 200 and 201 work as well as 202.
FakeResponse accepted(const FakeHttpServer& fake, std::uint16_t status = 202) {
  return FakeResponse::text(status, "")
      .with_header("Operation-Location", fake.url(std::string(kResult) + "?api-version=2024-11-30"));
}

FakeResponse reply(std::string_view body) { return FakeResponse::json(200, std::string(body)); }

class AzureAnalyze : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the environment cleared, every request uses the key and endpoint that fake_request puts
    // on it.
    test::unset_env({"AZURE_DOCUMENT_INTELLIGENCE_KEY", "AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT"});
  }

  // A fake that accepts the analysis and answers the polls in order.
  void script(std::vector<FakeResponse> polls) {
    fake.route("POST", std::string(kAnalyze), accepted(fake));
    // The GET route answers with these replies one per poll.
    fake.route("GET", std::string(kResult), std::move(polls));
  }

  DocumentRequest request(std::string model = "azure/layout") const {
    return test::fake_request(fake, std::move(model));
  }

  // Counts are taken per path, so posts and polls are told apart.
  size_t polls() const { return fake.requests_to(kResult).size(); }
  size_t posts() const { return fake.requests_to(kAnalyze).size(); }

  // This shrinks real waiting so polls and Retry-After delays finish quickly; timeout_secs and the
  // wait lengths in the tests below are still counted in unscaled seconds.
  test::TimeScale fast{0.001};
  FakeHttpServer fake;
};

TEST_F(AzureAnalyze, ReplaysARealRecording) {
  Json recording = test::shared_data_json("azure/layout-url-barcode-2023-10-31-preview.json");
  const Json& entries = recording["Entries"];
  // The recording's second entry is a running reply and its third the final one, so exactly two
  // polls are made.
  script({reply(to_json_text(entries[1]["ResponseBody"])),
          reply(to_json_text(entries[2]["ResponseBody"]))});
  test::LogCapture log;

  DocumentRequest r = request();
  r.input = UrlInput{"https://blob_sas_url"};
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, std::string(kAnalyze) + std::string(kQuery));
  // A URL input is sent as urlSource in a JSON body, while bytes go as base64Source.
  EXPECT_EQ(requests[0].body, R"({"urlSource":"https://blob_sas_url"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The key header goes on the POST and on every poll.
  for (const auto& q : requests) EXPECT_EQ(q.header("ocp-apim-subscription-key"), test::kTestKey);
  EXPECT_EQ(polls(), 2u);

  EXPECT_EQ(result->model, "azure/layout");
  EXPECT_EQ(result->provider_job_id, "res-1");
  EXPECT_EQ(result->metadata.at("azure_model_id"), "prebuilt-layout");
  // The reported content format is not the markdown the query asked for.
  EXPECT_EQ(result->metadata.at("azure_content_format"), "text");
  EXPECT_EQ(result->usage.pages, 1u);
  // raw is absent because include_raw is off.
  EXPECT_FALSE(result->raw);
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(result->pages[0].width, 2552.0);
  EXPECT_TRUE(result->markdown.starts_with("DUNCAN & SON LINES\n23860 W US Highway 85"));

  // The start of the analysis is logged once, with the result id and the model id.
  auto started = log.lines_with("azure: analysis started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("result_id=res-1"), std::string::npos) << started[0];
  EXPECT_NE(started[0].find("model_id=prebuilt-layout"), std::string::npos) << started[0];
}

TEST_F(AzureAnalyze, BytesGoInlineAndRawIsTheFinalReply) {
  // The read model posts to its own path, while Operation-Location still points at kResult, so the
  // scripted poll is reused.
  fake.route("POST", "/documentintelligence/documentModels/prebuilt-read:analyze", accepted(fake));
  script({reply(kSucceeded)});
  DocumentRequest r = request("azure/read");
  r.include_raw = true;
  r.pages = "2-";
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto submit = fake.requests().at(0);
  EXPECT_EQ(submit.target,
            "/documentintelligence/documentModels/prebuilt-read:analyze?api-version=2024-11-30&"
            "stringIndexType=unicodeCodePoint&outputContentFormat=text&pages=2-2000");
  EXPECT_EQ(test::body_json(submit),
            Json({{"base64Source", base64_encode("%PDF-1.4 tiny")}}));
  ASSERT_TRUE(result->raw);
  // raw holds the whole final reply, envelope included.
  EXPECT_EQ(result->raw->at("status"), "succeeded");
  EXPECT_EQ(result->raw->at("analyzeResult").at("content"), "# Hello");
  EXPECT_EQ(result->metadata.at("azure_model_id"), "prebuilt-read");
  EXPECT_EQ(result->text, "Hello");
}

TEST_F(AzureAnalyze, SubmitReplies) {
  struct Case {
    std::string name;
    // Replies are built from the server because an accepted reply needs that server's URL.
    std::function<std::vector<FakeResponse>(const FakeHttpServer&)> replies;
    size_t posts;
    std::optional<Error> error;
  };
  const std::string denied = R"({"error": {"code": "401", "message": "Access denied due to invalid subscription key."}})";
  auto fixed = [](FakeResponse r) {
    return [r](const FakeHttpServer&) { return std::vector<FakeResponse>{r}; };
  };
  std::vector<Case> cases;
  // A 401 is not retried, and its message comes from error.message.
  cases.push_back({"401", fixed(FakeResponse::json(401, denied)), 1,
                   provider_error("azure", ErrorKind::authentication,
                                  "Access denied due to invalid subscription key.", false, 401)});
  // 429 and 503 are retried up to three POSTs in all. The 429 message comes from a top-level
  // message member, and a plain-text 503 body becomes the message.
  cases.push_back({"429 until out of retries", fixed(FakeResponse::json(429, R"({"message": "slow"})")), 3,
                   provider_error("azure", ErrorKind::rate_limit, "slow", true, 429)});
  cases.push_back({"503 three times", fixed(FakeResponse::text(503, "busy")), 3,
                   provider_error("azure", ErrorKind::provider, "busy", true, 503)});
  // An accepted reply on the third POST ends the retries with success.
  cases.push_back({"503 twice then accepted",
                   [](const FakeHttpServer& s) {
                     return std::vector<FakeResponse>{FakeResponse::text(503, "busy"),
                                                      FakeResponse::text(503, "busy"), accepted(s)};
                   },
                   3, std::nullopt});
  cases.push_back({"400", fixed(FakeResponse::json(400, R"({"error": {"code": "InvalidRequest", "message": "Bad"}})")),
                   1, provider_error("azure", ErrorKind::bad_request, "Bad", false, 400)});
  cases.push_back({"200 with location",
                   [](const FakeHttpServer& s) { return std::vector<FakeResponse>{accepted(s, 200)}; },
                   1, std::nullopt});
  cases.push_back({"201 with location",
                   [](const FakeHttpServer& s) { return std::vector<FakeResponse>{accepted(s, 201)}; },
                   1, std::nullopt});
  // An accepted reply without Operation-Location fails at once; it is marked retryable but is not
  // posted again.
  cases.push_back({"202 without location", fixed(FakeResponse::text(202, "")), 1,
                   provider_error("azure", ErrorKind::provider,
                                  "analyze was accepted without an Operation-Location header", true)});

  for (auto& c : cases) {
    // A fresh server per case keeps the request counts apart.
    FakeHttpServer server;
    server.route("POST", std::string(kAnalyze), c.replies(server));
    server.route("GET", std::string(kResult), reply(kSucceeded));
    auto result = run_sync(run_parse(test::fake_request(server, "azure/layout")));
    EXPECT_EQ(server.requests_to(kAnalyze).size(), c.posts) << c.name;
    if (c.error) {
      EXPECT_EQ(failure_of(result), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << error_display(result.error());
    }
  }
}

TEST_F(AzureAnalyze, EndedOperations) {
  struct Case {
    std::string body;
    Error error;
    size_t polls = 1;
  };
  auto err = [](ErrorKind kind, std::string message, bool retryable) {
    return provider_error("azure", kind, std::move(message), retryable, std::nullopt, "res-1");
  };
  // Codes that blame the request (InvalidRequest, ContentSourceNotAccessible, UnsupportedContent)
  // give non-retryable bad_request errors; other or missing codes give retryable provider errors.
  // The message joins code and message, then innererror's pair in parentheses. Status names are
  // case-sensitive, so "Running" ends polling after one poll. Every error carries the job id.
  std::vector<Case> cases = {
      {R"({"status": "failed", "error": {"code": "InvalidRequest", "message": "Bad page",
          "innererror": {"code": "InvalidPageRange", "message": "Page 9 is out of range"}}})",
       err(ErrorKind::bad_request,
           "analysis failed: InvalidRequest: Bad page (InvalidPageRange: Page 9 is out of range)",
           false)},
      {R"({"status": "failed", "error": {"code": "InternalServerError", "message": "x"}})",
       err(ErrorKind::provider, "analysis failed: InternalServerError: x", true)},
      {R"({"status": "canceled", "error": {"code": "ContentSourceNotAccessible", "message": "m"}})",
       err(ErrorKind::bad_request, "analysis failed: ContentSourceNotAccessible: m", false)},
      {R"({"status": "failed", "error": {"code": "UnsupportedContent"}})",
       err(ErrorKind::bad_request, "analysis failed: UnsupportedContent: ", false)},
      {R"({"status": "failed", "error": {}})", err(ErrorKind::provider, "analysis failed: : ", true)},
      {R"({"status": "canceled"})", err(ErrorKind::provider, "analysis ended with status 'canceled'", true)},
      {R"({"status": "Running"})", err(ErrorKind::provider, "analysis ended with status 'Running'", true)},
      {R"({"status": "succeeded"})",
       err(ErrorKind::provider, "operation succeeded without an analyzeResult", true)},
      {R"({"createdDateTime": "2024-01-01T00:00:00Z"})",
       err(ErrorKind::provider, "unexpected analyze operation shape: missing field `status`", true)},
      {R"({"status": "succeeded", "analyzeResult": {"pages": [{"width": "wide"}]}})",
       err(ErrorKind::provider,
           "unexpected analyze operation shape: invalid type: string \"wide\", expected f64", true)},
  };
  for (auto& c : cases) {
    FakeHttpServer server;
    server.route("POST", std::string(kAnalyze), accepted(server));
    server.route("GET", std::string(kResult), reply(c.body));
    auto result = run_sync(run_parse(test::fake_request(server, "azure/layout")));
    EXPECT_EQ(failure_of(result), c.error) << c.body;
    // Each case ends on its first poll.
    EXPECT_EQ(server.requests_to(kResult).size(), c.polls);
  }
}

TEST_F(AzureAnalyze, UnreadablePollRepliesAreNotRetried) {
  script({FakeResponse::text(200, "<html>gateway</html>")});
  Error e = failure_of(run_sync(run_parse(request())));
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_TRUE(e.retryable);
  // The job id is known by now, so it is kept on the error.
  EXPECT_EQ(e.job_id, "res-1");
  EXPECT_TRUE(e.message.starts_with("unexpected response shape: ")) << e.message;
  EXPECT_TRUE(e.message.ends_with("; body starts: <html>gateway</html>")) << e.message;
  // A poll reply that is not JSON is not polled again, and the error quotes the start of its body.
  EXPECT_EQ(polls(), 1u);
}

TEST_F(AzureAnalyze, PollRetriesStartAgainInEveryCycle) {
  // Two retries in the second cycle: only allowed if the first cycle's retry
  // is not counted against it.
  script({FakeResponse::text(500, "oops"), reply(kRunning), FakeResponse::text(500, "oops"),
          FakeResponse::text(502, "oops"), reply(kSucceeded)});
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  // The scripted poll replies are 500, running, 500, 502 and succeeded, for five GETs.
  EXPECT_EQ(polls(), 5u);

  FakeHttpServer server;
  server.route("POST", std::string(kAnalyze), accepted(server));
  server.route("GET", std::string(kResult), FakeResponse::text(503, "down"));
  // When every attempt in a cycle fails, three GETs are made, and the last status and body make up
  // the error, with the job id.
  EXPECT_EQ(failure_of(run_sync(run_parse(test::fake_request(server, "azure/layout")))),
            provider_error("azure", ErrorKind::provider, "down", true, 503, "res-1"));
  EXPECT_EQ(server.request_count(), 4u);  // one POST, three GETs
}

TEST_F(AzureAnalyze, PollIntervalsGrowByHalf) {
  // Waits of 2, 3 and 4.5 s between the four polls: 9.5 s in all, measured
  // on the deadline's clock.
  for (double budget : {10.0, 9.0}) {
    FakeHttpServer server;
    server.route("POST", std::string(kAnalyze), accepted(server));
    server.route("GET", std::string(kResult),
                 {reply(R"({"status": "notStarted"})"), reply(kRunning), reply(kRunning),
                  reply(kSucceeded)});
    DocumentRequest r = test::fake_request(server, "azure/layout");
    r.timeout_secs = budget;
    auto result = run_sync(run_parse(r));
    size_t gets = server.requests_to(kResult).size();
    if (budget == 10.0) {
      EXPECT_TRUE(result.has_value()) << error_display(result.error());
      // With a budget of 10 s the fourth poll comes at 9.5 s and succeeds.
      EXPECT_EQ(gets, 4u);
    } else {
      EXPECT_EQ(failure_of(result),
                provider_error("azure", ErrorKind::timeout,
                               "deadline exceeded while waiting for job to finish", true,
                               std::nullopt, "res-1"));
      // With 9 s the fourth poll would come at 9.5 s, so the deadline is reported after the third
      // and the fourth is never sent.
      EXPECT_EQ(gets, 3u);
    }
  }
}

TEST_F(AzureAnalyze, RetryAfterDelaysTheFirstPoll) {
  struct Case {
    std::string header;
    double budget;
    bool waits_past_budget;
  };
  // Retry-After is read as seconds, fractions allowed, and delays the first poll; a delay reaching
  // the budget fails at once with a timeout. Text that is not a plain number, zero, negatives, NaN
  // and values too small to stay positive mean no wait.
  const Case cases[] = {
      {"3", 4, false},    {"3", 2, true},  {"1.5", 1, true},
      {"3s", 2, false},   // not a number: no wait
      {"0", 1, false},    {"-4", 1, false},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1, false},
      // Too large for a duration: the time left, then the deadline.
      {"inf", 1, true},   {"Infinity", 1, true},  {"1e400", 1, true},
      {"-inf", 1, false}, {"-1e400", 1, false},   {"nan", 1, false},
      {"1e-400", 1, false},
  };
  for (const Case& c : cases) {
    FakeHttpServer server;
    server.route("POST", std::string(kAnalyze),
                 accepted(server).with_header("Retry-After", c.header));
    server.route("GET", std::string(kResult), reply(kSucceeded));
    DocumentRequest r = test::fake_request(server, "azure/layout");
    r.timeout_secs = c.budget;
    auto result = run_sync(run_parse(r));
    if (c.waits_past_budget) {
      EXPECT_EQ(failure_of(result),
                provider_error("azure", ErrorKind::timeout,
                               "deadline exceeded while waiting for job to finish", true))
          << c.header;
      // Only the POST was made, and this timeout carries no job id, unlike the one raised while
      // polling.
      EXPECT_EQ(server.request_count(), 1u) << c.header;
    } else {
      EXPECT_TRUE(result.has_value()) << c.header << ": " << error_display(result.error());
    }
  }
}

TEST_F(AzureAnalyze, KeyNeverLeavesTheEndpointOrigin) {
  FakeHttpServer elsewhere;
  elsewhere.route("GET", std::string(kResult), reply(kSucceeded));
  // Another FakeHttpServer listens on its own port, which makes a different origin.
  fake.route("POST", std::string(kAnalyze),
             FakeResponse::text(202, "").with_header(
                 "Operation-Location", elsewhere.url(std::string(kResult) + "?api-version=1&sig=secret")));
  Error e = failure_of(run_sync(run_parse(request())));
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_FALSE(e.retryable);
  // The analysis fails without retry, and the message shows the location without its query, so sig
  // does not appear.
  EXPECT_EQ(e.message, "analyze returned an Operation-Location on another origin than the endpoint (" +
                           elsewhere.url(std::string(kResult)) + "); the key is not sent there");
  // Nothing, not even a poll, reaches the other server.
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(AzureAnalyze, ModelIdStaysOnePathSegment) {
  // The model id is percent-encoded as a single segment: "/" becomes %2F, "?" %3F, "=" %3D and "#"
  // %23, while dots stay as they are.
  fake.route("POST", "/documentintelligence/documentModels/..%2F..%2Fx%3Fa%3Db%23c:analyze",
             FakeResponse::json(404, R"({"error": {"code": "ModelNotFound", "message": "no"}})"));
  DocumentRequest r = request("azure/custom");
  r.provider_options = Json({{"model_id", "../../x?a=b#c"}});
  // The fake's 404 maps to a non-retryable bad_request that keeps status 404.
  EXPECT_EQ(failure_of(run_sync(run_parse(r))),
            provider_error("azure", ErrorKind::bad_request, "no", false, 404));
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].target,
            "/documentintelligence/documentModels/..%2F..%2Fx%3Fa%3Db%23c:analyze" +
                std::string(kQuery));
}

TEST_F(AzureAnalyze, SettingsComeFromTheEnvironment) {
  script({reply(kSucceeded)});
  test::EnvVar key("AZURE_DOCUMENT_INTELLIGENCE_KEY", "env-key");
  test::EnvVar endpoint("AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT", fake.url("/"));
  DocumentRequest r = request();
  // A blank api_key counts as absent, so the environment's key is used; with base_url unset, the
  // endpoint also comes from the environment.
  r.api_key = " ";
  r.base_url.reset();
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(fake.requests().at(0).header("ocp-apim-subscription-key"), "env-key");
  EXPECT_EQ(posts(), 1u);
}

TEST_F(AzureAnalyze, ConfigurationFailuresSendNothing) {
  struct Case {
    std::string name;
    std::function<void(DocumentRequest&)> change;
    ErrorKind kind;
    std::string message;
  };
  // Each failure is found before any request is made, and the shared fake's count stays 0 across
  // all cases. The message for the missing file is not pinned.
  const std::vector<Case> cases = {
      {"no key", [](DocumentRequest& r) { r.api_key.reset(); }, ErrorKind::authentication,
       "no API key for azure: set AZURE_DOCUMENT_INTELLIGENCE_KEY or pass api_key"},
      {"no endpoint", [](DocumentRequest& r) { r.base_url = "  "; }, ErrorKind::authentication,
       "no endpoint for azure: set AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT (e.g. "
       "https://<resource-name>.cognitiveservices.azure.com) or pass base_url"},
      {"custom without id", [](DocumentRequest& r) { r.model = "azure/custom"; },
       ErrorKind::unsupported_model,
       R"(azure/custom needs the model id: provider_options={"model_id": "<your custom model>"})"},
      {"bad pages", [](DocumentRequest& r) { r.pages = "3-1"; }, ErrorKind::input,
       "invalid page selection '3-1' (expected e.g. \"1-3,7\")"},
      {"missing file", [](DocumentRequest& r) { r.input = PathInput{"/nonexistent/doc.pdf"}; },
       ErrorKind::input, ""},
  };
  for (const Case& c : cases) {
    DocumentRequest r = request();
    c.change(r);
    Error e = failure_of(run_sync(run_parse(r)));
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.provider, "azure") << c.name;
    // No analysis started, so no job id is attached.
    EXPECT_FALSE(e.job_id) << c.name;
    if (!c.message.empty()) EXPECT_EQ(e.message, c.message) << c.name;
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(AzureResultId, IsTheLastPathSegment) {
  // The query is cut off before the last "/" is looked for, so "abc?x=/y" gives "abc", and a
  // trailing "/" gives "".
  EXPECT_EQ(azure_result_id("https://x/analyzeResults/abc?api-version=2024-11-30"), "abc");
  EXPECT_EQ(azure_result_id("abc?x=/y"), "abc");
  EXPECT_EQ(azure_result_id("https://x/a/"), "");
}

}  // namespace
}  // namespace vantorel

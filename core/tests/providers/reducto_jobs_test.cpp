// Reducto jobs through the entry points: submit (bodies, webhooks), retrieve
// once (every job state and every failure of the call), webhook bodies, and
// failed jobs quoting the presigned document URLs they were given.
#include "providers/reducto/reducto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib.hpp"
#include "strings.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::TimeScale;

using test::FakeHttpServer;
using test::FakeResponse;
using test::provider_error;
using test::RecordedRequest;

constexpr std::string_view kKey = "sk-live-KEY-jobs-99";

constexpr std::string_view kPlainBody =
    R"({"formatting":{"table_output_format":"md"},"input":"file-1",)"
    R"("retrieval":{"chunking":{"chunk_mode":"page"}},"settings":{}})";

constexpr std::string_view kReply =
    R"({"job_id":"p-5","duration":1.25,"result":{"type":"full","chunks":[{"content":"Done",)"
    R"("blocks":[{"type":"Text","content":"Done","bbox":{"left":0,"top":0,"width":1,"height":1}}]}]}})";

class ReductoJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("REDUCTO_API_KEY");
    ::unsetenv("REDUCTO_BASE_URL");
    fake.route("POST", "/upload", FakeResponse::json(200, R"({"file_id":"file-1"})"));
    fake.route("POST", "/parse_async", FakeResponse::json(200, R"({"job_id":"job-42"})"));
  }

  DocumentRequest request() const {
    DocumentRequest r;
    r.input = BytesInput{make_bytes("%PDF-1.4 tiny"), "doc.pdf"};
    r.model = "reducto";
    r.api_key = std::string(kKey);
    r.base_url = fake.url();
    r.timeout_secs = 30;
    return r;
  }

  JobHandle job(std::string id = "job-42") const {
    JobHandle h = new_job_handle("reducto", "reducto/standard", std::move(id));
    h.base_url = fake.url();
    return h;
  }

  RetrieveOptions options() const {
    RetrieveOptions o;
    o.api_key = std::string(kKey);
    return o;
  }

  std::vector<RecordedRequest> to(std::string_view path) const { return fake.requests_to(path); }

  FakeHttpServer fake;
};

// ---- Submit ------------------------------------------------------------------

TEST_F(ReductoJobs, SubmitBodies) {
  struct Case {
    std::optional<std::string> webhook;
    std::optional<Json> options;
    std::string body;
  } cases[] = {
      {{}, {}, std::string(kPlainBody)},
      {{}, Json::parse(R"({"async":true})"), std::string(kPlainBody)},
      {"   ", {}, std::string(kPlainBody)},
      {" https://hooks.example/in?t=1 ", {},
       R"({"async":{"webhook":{"mode":"direct","url":"https://hooks.example/in?t=1"}},)"
       R"("formatting":{"table_output_format":"md"},"input":"file-1",)"
       R"("retrieval":{"chunking":{"chunk_mode":"page"}},"settings":{}})"},
      {"http://hooks.example/x",
       Json::parse(R"({"async":{"priority":true,"webhook":{"mode":"svix","channels":["a"]}}})"),
       R"({"async":{"priority":true,"webhook":{"mode":"direct","url":"http://hooks.example/x"}},)"
       R"("formatting":{"table_output_format":"md"},"input":"file-1",)"
       R"("retrieval":{"chunking":{"chunk_mode":"page"}},"settings":{}})"},
      {{}, Json::parse(R"({"async":{"priority":false}})"),
       R"({"async":{"priority":false},"formatting":{"table_output_format":"md"},"input":"file-1",)"
       R"("retrieval":{"chunking":{"chunk_mode":"page"}},"settings":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    size_t before = to("/parse_async").size();
    DocumentRequest r = request();
    r.webhook_url = c.webhook;
    r.provider_options = c.options;
    auto handle = run_sync(submit_parse(r));
    ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
    auto sent = to("/parse_async");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().body, c.body);
    EXPECT_EQ(sent.back().header("authorization"), "Bearer " + std::string(kKey));
  }
  EXPECT_TRUE(to("/parse").empty());
  EXPECT_TRUE(to("/job/job-42").empty());  // submit never waits
}

TEST_F(ReductoJobs, SubmitGivesAHandle) {
  test::LogCapture logs;
  DocumentRequest r = request();
  r.metadata["team"] = "ops";
  r.include_raw = true;
  auto handle = run_sync(submit_parse(r));
  ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
  EXPECT_EQ(handle->provider, "reducto");
  EXPECT_EQ(handle->model, "reducto/standard");
  EXPECT_EQ(handle->job_id, "job-42");
  EXPECT_FALSE(handle->provider_state);
  EXPECT_EQ(handle->base_url, fake.url());
  EXPECT_TRUE(handle->include_raw);
  EXPECT_EQ(handle->metadata.at("team"), "ops");
  EXPECT_EQ(handle->submitted_at.size(), 24u);
  auto events = logs.lines_with("reducto: job submitted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("DEBUG vantorel_core::providers::reducto: reducto: job submitted "
                           "job_id=job-42"),
            std::string::npos);
}

TEST_F(ReductoJobs, SubmitFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> webhook;
    std::optional<Json> options;
    std::optional<FakeResponse> start;
    ErrorKind kind;
    std::string message;
    size_t starts;
  };
  std::vector<Case> cases;
  cases.push_back({"options not an object", "https://hooks.example/x", Json::array({1}),
                   std::nullopt, ErrorKind::input,
                   "reducto: webhook_url needs provider_options to be a JSON object, as the "
                   "webhook is sent inside the request body",
                   0});
  cases.push_back({"job start refused", std::nullopt, std::nullopt,
                   FakeResponse::json(400, R"({"error":{"message":"bad input"}})"),
                   ErrorKind::bad_request, "bad input", 1});
  cases.push_back({"job start without job_id", std::nullopt, std::nullopt,
                   FakeResponse::json(200, R"({"id":"x"})"), ErrorKind::provider,
                   "unexpected response shape: missing field `job_id` at line 1 column 10; body "
                   "starts: {\"id\":\"x\"}",
                   1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.route("POST", "/upload", FakeResponse::json(200, R"({"file_id":"file-1"})"));
    if (c.start) server.route("POST", "/parse_async", std::move(*c.start));
    DocumentRequest r = request();
    r.base_url = server.url();
    r.webhook_url = c.webhook;
    r.provider_options = c.options;
    auto handle = run_sync(submit_parse(r));
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().kind, c.kind);
    EXPECT_EQ(handle.error().message, c.message);
    EXPECT_EQ(handle.error().provider, "reducto");
    size_t starts = 0;
    for (const auto& q : server.requests()) starts += q.path == "/parse_async";
    EXPECT_EQ(starts, c.starts);
  }
}

// ---- Retrieve ----------------------------------------------------------------

TEST_F(ReductoJobs, RetrieveMapsEveryJobState) {
  const std::string huge(2 << 20, 'r');
  const std::string cut = std::string(kServiceTextChars, 'r') + "\u2026";
  struct Case {
    std::string reply;
    std::string outcome;  // pending, succeeded, failed
    std::string message;  // of the failed state
  } cases[] = {
      {R"({"status":"Pending"})", "pending", ""},
      {R"({"status":"completed","result":{}})", "pending", ""},
      {R"({"status":""})", "pending", ""},
      {R"({"status":"Idle","reason":"queued","error":"x"})", "pending", ""},
      {R"({"status":"Completed","result":)" + std::string(kReply) + "}", "succeeded", ""},
      {R"({"status":"Completed","result":null})", "failed", "completed job has no result"},
      {R"({"status":"Completed"})", "failed", "completed job has no result"},
      {R"({"status":"Failed","reason":"corrupt PDF","error":{"message":"ignored"}})", "failed",
       "job Failed: corrupt PDF"},
      {R"({"status":"Failed","reason":""})", "failed", "job Failed: "},
      {R"({"status":"Cancelled","error":{"message":"user cancelled","code":7}})", "failed",
       "job Cancelled: user cancelled"},
      {R"({"status":"Cancelled","error":"plain text"})", "failed", "job Cancelled: unknown"},
      {R"({"status":"Failed","error":{"message":3}})", "failed", "job Failed: unknown"},
      // A service's own text is cut.
      {R"({"status":"Failed","reason":")" + huge + R"("})", "failed", "job Failed: " + cut},
      {R"({"status":"Cancelled","error":{"message":")" + huge + R"("}})", "failed",
       "job Cancelled: " + cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake.route("GET", "/job/job-42", FakeResponse::json(200, c.reply));
    auto status = run_sync(retrieve_parse(job(), options()));
    ASSERT_TRUE(status.has_value()) << error_display(status.error());
    if (c.outcome == "pending") {
      EXPECT_TRUE(std::holds_alternative<JobPending>(*status));
    } else if (c.outcome == "succeeded") {
      ASSERT_TRUE(std::holds_alternative<JobSucceeded>(*status));
      const ParseResponse& p = std::get<JobSucceeded>(*status).response;
      EXPECT_EQ(p.markdown, "Done");
      EXPECT_EQ(p.model, "reducto/standard");
      EXPECT_EQ(p.provider_job_id, "p-5");
      EXPECT_EQ(p.metadata.at("reducto_duration_s"), Json(1.25));
      EXPECT_FALSE(p.raw);
    } else {
      ASSERT_TRUE(std::holds_alternative<JobFailed>(*status));
      EXPECT_EQ(std::get<JobFailed>(*status).error,
                provider_error("reducto",
                               ErrorKind::provider,
                               c.message,
                               true,
                               std::nullopt,
                               "job-42"));
    }
  }
  for (const auto& q : to("/job/job-42"))
    EXPECT_EQ(q.header("authorization"), "Bearer " + std::string(kKey));
}

// A failed job's reason read by a later call, which knows none of what the
// submit sent: a URL in a query's value leaves that query its pairs masked.
TEST_F(ReductoJobs, RetrieveMasksTheQueryAroundAUrlInAReason) {
  const std::string slack = "https://hooks.slack.com/services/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";
  struct Case {
    std::string reason, message;
  } cases[] = {
      {"could not open https://viewer.example/?url=https://files.example/a.pdf&token=tok-0a1b2c3d",
       "could not open https://viewer.example/?url=[redacted]&token=[redacted]"},
      {"GET https://auth.example/o/oauth2/token?redirect_uri=https://app.example/cb&client_id=app&"
       "client_secret=cs-0a1b2c3d 400",
       "GET https://auth.example/o/oauth2/token?redirect_uri=[redacted]&client_id=[redacted]&"
       "client_secret=[redacted] 400"},
      {"notify https://app.example/x?callback=" + slack, "notify https://app.example/x?callback=[redacted]"},
      {"open https://h.example/v#u=https://h.example/a&access_token=at-0a1b2c3d",
       "open https://h.example/v#u=[redacted]&access_token=[redacted]"},
      {"sent grant_type=authorization_code&redirect_uri=https://app.example/cb&code=c0a1b2c3&"
       "client_secret=cs-0a1b2c3d",
       "sent grant_type=[redacted]&redirect_uri=[redacted]&code=[redacted]&client_secret=[redacted]"},
      {R"(body {"u":"https://v.example/?src=s3://bkt/o.pdf\u0026sig=s0a1b2c3d4e5"})",
       R"(body {"u":"https://v.example/?src=[redacted]\u0026sig=[redacted]"})"},
      // What a caller acts on reads.
      {"see https://a.example/cb?error=invalid_grant&error_uri=https://docs.example/e&page=2",
       "see https://a.example/cb?error=invalid_grant&error_uri=https://docs.example/e&page=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fake.route("GET", "/job/job-42",
               FakeResponse::json(200, to_json_text(Json{{"status", "Failed"}, {"reason", c.reason}})));
    auto status = run_sync(retrieve_parse(job(), options()));
    ASSERT_TRUE(status.has_value()) << error_display(status.error());
    ASSERT_TRUE(std::holds_alternative<JobFailed>(*status));
    EXPECT_EQ(std::get<JobFailed>(*status).error.message, "job Failed: " + c.message);
  }
}

TEST_F(ReductoJobs, RetrieveFailuresCarryTheJobId) {
  TimeScale fast(0.0);
  struct Case {
    std::string name;
    std::vector<FakeResponse> replies;
    RetrieveOptions options;
    Error want;
    size_t requests;
  };
  RetrieveOptions no_retry;
  no_retry.api_key = std::string(kKey);
  no_retry.max_retries = 0;
  // Ten waits are at least 55.75 s of test time, more than this budget,
  // which is far above the real time any machine spends on the requests.
  RetrieveOptions short_budget;
  short_budget.api_key = std::string(kKey);
  short_budget.timeout_secs = 30;
  short_budget.max_retries = 10;
  const test::ClosedPort refusing;
  std::vector<Case> cases = {
      {"404 is final", {FakeResponse::json(404, R"({"detail":"no such job"})")}, options(),
       provider_error("reducto", ErrorKind::bad_request, "no such job", false, 404, "job-42"), 1},
      {"503 after its retries", {FakeResponse::json(503, R"({"message":"busy"})")}, options(),
       provider_error("reducto", ErrorKind::provider, "busy", true, 503, "job-42"), 3},
      {"503 without retries", {FakeResponse::json(503, R"({"message":"busy"})")}, no_retry,
       provider_error("reducto", ErrorKind::provider, "busy", true, 503, "job-42"), 1},
      {"budget spent on back-off", {FakeResponse::json(503, R"({"message":"busy"})")},
       short_budget,
       provider_error("reducto",
                      ErrorKind::timeout,
                      "deadline exceeded while sending request",
                      true,
                      std::nullopt,
                      "job-42"),
       0},  // one per wait: none after the wait the deadline cut
      {"undecodable status", {FakeResponse::json(200, R"({"status":3})")}, options(),
       provider_error("reducto",
                      ErrorKind::provider,
                      "unexpected response shape: invalid type: integer `3`, expected a string at "
                      "line 1 column 11; body starts: {\"status\":3}",
                      true,
                      std::nullopt,
                      "job-42"),
       1},
      {"unreadable job result",
       {FakeResponse::json(200, R"({"status":"Completed","result":{"job_id":1}})")}, options(),
       provider_error("reducto",
                      ErrorKind::provider,
                      "unexpected job result shape: invalid type: integer `1`, expected a string",
                      true,
                      std::nullopt,
                      "job-42"),
       1},
      {"result URL refused",
       {FakeResponse::json(200, R"({"status":"Completed","result":{"job_id":"p","result":)"
                                R"({"type":"url","url":")" + refusing.url("/gone") + R"("}}})")},
       options(), Error{}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.route("GET", "/job/job-42", std::move(c.replies));
    JobHandle h = job();
    h.base_url = server.url();
    test::LogCapture logs;
    auto status = run_sync(retrieve_parse(h, c.options));
    ASSERT_FALSE(status.has_value());
    if (c.name == "result URL refused") {
      EXPECT_EQ(status.error().kind, ErrorKind::network);
      EXPECT_EQ(status.error().job_id, "job-42");
      EXPECT_EQ(status.error().provider, "reducto");
    } else {
      EXPECT_EQ(status.error(), c.want) << error_json(status.error());
      if (c.name == "budget spent on back-off") {
        const size_t waits = logs.lines_with("retrying after transient error").size();
        EXPECT_GE(waits, 1u);
        EXPECT_LE(waits, 10u);
        EXPECT_EQ(server.request_count(), waits);
      } else {
        EXPECT_EQ(server.request_count(), c.requests);
      }
    }
  }
}

TEST_F(ReductoJobs, RetrieveWithoutAKeySendsNothing) {
  JobHandle h = job();
  auto status = run_sync(retrieve_parse(h, RetrieveOptions{}));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            provider_error("reducto",
                           ErrorKind::authentication,
                           "no API key for reducto: set REDUCTO_API_KEY or pass api_key",
                           false));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ReductoJobs, RetrieveFindsItsEndpoint) {
  fake.route("GET", "/job/a%2Fb%3Fc%20d", FakeResponse::json(200, R"({"status":"Pending"})"));
  fake.route("GET", "/job/%2E%2E", FakeResponse::json(200, R"({"status":"Pending"})"));
  FakeHttpServer other;
  other.route("GET", "/job/job-42", FakeResponse::json(200, R"({"status":"Pending"})"));

  // The job id is one escaped path segment.
  ASSERT_TRUE(run_sync(retrieve_parse(job("a/b?c d"), options())).has_value());
  ASSERT_TRUE(run_sync(retrieve_parse(job(".."), options())).has_value());
  auto targets = fake.requests();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].target, "/job/a%2Fb%3Fc%20d");
  EXPECT_EQ(targets[1].target, "/job/%2E%2E");

  // The options' base URL wins over the handle's, and REDUCTO_API_KEY serves.
  ::setenv("REDUCTO_API_KEY", "env-key", 1);
  RetrieveOptions o;
  o.base_url = other.url();
  auto status = run_sync(retrieve_parse(job(), o));
  ::unsetenv("REDUCTO_API_KEY");
  ASSERT_TRUE(status.has_value()) << error_display(status.error());
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].header("authorization"), "Bearer env-key");
}

TEST_F(ReductoJobs, SubmitThenRetrieve) {
  fake.route("GET", "/job/job-42",
             {FakeResponse::json(200, R"({"status":"Pending"})"),
              FakeResponse::json(200, R"({"status":"Completed","result":)" + std::string(kReply) +
                                          "}")});
  DocumentRequest r = request();
  r.include_raw = true;
  auto handle = run_sync(submit_parse(r));
  ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
  auto first = run_sync(retrieve_parse(*handle, options()));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<JobPending>(*first));
  auto second = run_sync(retrieve_parse(*handle, options()));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<JobSucceeded>(*second));
  const ParseResponse& p = std::get<JobSucceeded>(*second).response;
  EXPECT_EQ(p.text, "Done");
  ASSERT_TRUE(p.raw);  // the handle kept include_raw
  EXPECT_EQ(p.raw->at("job_id"), "p-5");
  EXPECT_EQ(to("/job/job-42").size(), 2u);
}

// ---- Presigned document URLs quoted back -------------------------------------

// 16 hex digits of `n` mixed (splitmix64), so every job's values are its own.
std::string hex16(std::uint64_t n, bool upper = false) {
  std::uint64_t z = n + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out += digits[(z >> (4 * i)) & 0xf];
  return out;
}

// A document in a bucket, presigned with a session of its own.
struct SignedDocument {
  std::string url;
  std::string key_id;
  std::string token;  // decoded
  std::string signature;

  std::vector<std::string> hidden() const {
    return {key_id, token, test::query_value(token), signature};
  }
};

SignedDocument signed_document(std::uint64_t job) {
  SignedDocument d;
  d.key_id = "AKIA" + hex16(job * 4, true);
  d.token = "IQoJb3JpZ2luX2VjE" + hex16(job * 4 + 1) + "/Sb9w+" + hex16(job * 4 + 2) + "==";
  d.signature = hex16(job * 4 + 3) + hex16(job * 4 + 3 + (1ULL << 40)) +
                hex16(job * 4 + 3 + (2ULL << 40)) + hex16(job * 4 + 3 + (3ULL << 40));
  d.url = "https://bucket.s3.example/in/doc-" + std::to_string(job) +
          ".pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + d.key_id +
          "%2F20261216%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20261216T000000Z"
          "&X-Amz-Expires=900&X-Amz-Security-Token=" + test::query_value(d.token) +
          "&X-Amz-SignedHeaders=host&X-Amz-Signature=" + d.signature;
  return d;
}

// A failed job's status quoting its document URL: as written, inside a JSON
// text that escapes "/" as "\/", or percent-encoded in the error's message.
std::string failed_job_reply(const SignedDocument& d, std::uint64_t job) {
  switch (job % 3) {
    case 0:
      return to_json_text(Json{{"status", "Failed"}, {"reason", "could not fetch " + d.url}});
    case 1:
      return to_json_text(Json{{"status", "Failed"},
                               {"reason", R"(fetch failed: {"source":{"url":")" +
                                              replace_all(d.url, "/", "\\/") + R"("}})"}});
    default:
      return to_json_text(
          Json{{"status", "Cancelled"},
               {"error", {{"message", "download refused, source=" + test::query_value(d.url)}}}});
  }
}

// Each job's URL and its session belong to the submitting call; a thousand
// later, its status call knows none of them, yet hides them where the
// service quotes them.
TEST_F(ReductoJobs, FailedJobsQuotingTheirPresignedUrlsShowNoToken) {
  constexpr std::uint64_t kJobs = 1000;
  std::vector<SignedDocument> docs;
  for (std::uint64_t i = 0; i < kJobs; ++i) docs.push_back(signed_document(i));
  constexpr std::string_view kJobPrefix = "/job/job-";
  FakeHttpServer service;
  // The job's number is its document's.
  service.respond("POST", "/parse_async", [](const RecordedRequest& r) {
    const std::string url = test::body_json(r).value("input", "");
    const size_t at = url.find("/doc-") + 5;
    return FakeResponse::json(
        200, to_json_text(Json{{"job_id", "job-" + url.substr(at, url.find(".pdf") - at)}}));
  });
  service.respond_to_rest([&docs, kJobPrefix](const RecordedRequest& r) {
    if (r.method != "GET" || !r.path.starts_with(kJobPrefix))
      return FakeResponse::json(404, R"({"detail":"no route"})");
    const std::uint64_t job = std::stoull(r.path.substr(kJobPrefix.size()));
    return FakeResponse::json(200, failed_job_reply(docs.at(job), job));
  });

  // Whether any line shows a value of `d`; the first such line is reported.
  auto expect_hidden_in = [](const std::vector<std::string>& lines, const SignedDocument& d) {
    for (const std::string& h : d.hidden())
      for (const std::string& line : lines)
        EXPECT_EQ(test::shown_part(line, h), "") << h << " in: " << line;
  };

  std::vector<JobHandle> handles;
  for (std::uint64_t i = 0; i < kJobs; ++i) {
    SCOPED_TRACE("submit " + std::to_string(i));
    DocumentRequest r = request();
    r.base_url = service.url();
    r.input = UrlInput{docs[i].url};
    r.max_retries = 0;
    test::LogCapture logs;
    auto handle = run_sync(submit_parse(r));
    ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
    ASSERT_EQ(handle->job_id, "job-" + std::to_string(i));
    expect_hidden_in(logs.lines(), docs[i]);
    handles.push_back(std::move(*handle));
  }
  // The service was given every URL whole.
  const auto submits = service.requests_to("/parse_async");
  ASSERT_EQ(submits.size(), kJobs);
  EXPECT_EQ(test::body_json(submits.back()).value("input", ""), docs.back().url);

  RetrieveOptions o = options();
  o.max_retries = 0;
  for (std::uint64_t i = 0; i < kJobs; ++i) {
    SCOPED_TRACE("retrieve " + std::to_string(i) + ": " + failed_job_reply(docs[i], i));
    test::LogCapture logs;
    auto status = run_sync(retrieve_parse(handles[i], o));
    ASSERT_TRUE(status.has_value()) << error_display(status.error());
    ASSERT_TRUE(std::holds_alternative<JobFailed>(*status));
    const Error& e = std::get<JobFailed>(*status).error;
    EXPECT_EQ(e.job_id, "job-" + std::to_string(i));
    EXPECT_TRUE(e.message.starts_with(i % 3 == 2 ? "job Cancelled: " : "job Failed: "))
        << e.message;
    // The rest of the URL stays readable.
    EXPECT_NE(e.message.find("doc-" + std::to_string(i) + ".pdf"), std::string::npos) << e.message;
    // Redacted more than once on its way out, it reads the same.
    EXPECT_EQ(e.message.find("[redacted]]"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("X-Amz-Expires"), std::string::npos) << e.message;
    for (const std::string& h : docs[i].hidden())
      EXPECT_EQ(test::shown_part(e.message, h), "") << h << " in: " << e.message;
    expect_hidden_in(logs.lines(), docs[i]);
    if (::testing::Test::HasFailure()) break;  // one job's report is enough
  }
}

// ---- Webhooks ----------------------------------------------------------------

TEST(ReductoWebhook, BodiesTable) {
  struct Case {
    std::string payload;
    std::optional<std::string> status;  // nothing: the input error
  } cases[] = {
      {R"({"job_id":"j1","status":"Completed"})", "finished"},
      {R"({"job_id":"j1","status":"Failed","reason":"x"})", "finished"},
      {R"({"job_id":"j1","status":"Cancelled"})", "finished"},
      {R"({"job_id":"j1","status":"completed"})", "pending"},
      {R"({"job_id":"j1","status":"Pending"})", "pending"},
      {R"({"job_id":"j1","status":""})", "pending"},
      {R"({"job_id":"j1","status":1})", "pending"},
      {R"({"job_id":"j1"})", "pending"},
      {R"([{"job_id":"j1","status":"Completed"}])", std::nullopt},
      {R"({"status":"Completed"})", std::nullopt},
      {R"({"job_id":7,"status":"Completed"})", std::nullopt},
      {R"({"job_id":"","status":"Completed"})", std::nullopt},
      {R"("j1")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto result = run_parse_webhook("reducto/agentic", Json::parse(c.payload));
    if (!c.status) {
      ASSERT_FALSE(result.has_value());
      Error want = input_error("reducto webhook payload has no job_id");
      want.provider = "reducto";
      EXPECT_EQ(result.error(), want);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    EXPECT_EQ(job_status_name(result->status), *c.status);
    ASSERT_TRUE(result->job);
    EXPECT_EQ(result->job->provider, "reducto");
    EXPECT_EQ(result->job->model, "reducto/agentic");
    EXPECT_EQ(result->job->job_id, "j1");
    EXPECT_FALSE(result->job->provider_state);
    EXPECT_EQ(result->job->submitted_at.size(), 24u);
  }
}

}  // namespace
}  // namespace vantorel

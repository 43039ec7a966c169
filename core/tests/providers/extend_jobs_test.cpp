// Extend jobs through the entry points: submit (webhook refusal, handle and
// provider state), retrieve once (every run state, failures of the call, the
// workspace of the handle), and webhook bodies read without network.
#include "providers/extend/extend.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::kTestKey;
using test::provider_error;

// A finished parse run with one page chunk; its content "Done" becomes the response markdown.
constexpr std::string_view kProcessed =
    R"({"id":"run-7","status":"PROCESSED","output":{"chunks":[{"type":"page","content":"Done",)"
    R"("metadata":{"pageRange":{"start":1,"end":1}}}]}})";

// Each test gets fake routes for upload and parse-run creation, plus helpers for a request, a
// handle aimed at the fake and retrieve options holding the test key.
class ExtendJobs : public ::testing::Test {
 protected:
  // Creation answers PENDING with run id run-7, the id the handles below reuse.
  void SetUp() override {
    test::unset_env({"EXTEND_API_KEY", "EXTEND_BASE_URL"});
    fake.route("POST", "/files/upload", FakeResponse::json(200, R"({"id":"file-1"})"));
    fake.route("POST", "/parse_runs",
               FakeResponse::json(200, R"({"id":"run-7","status":"PENDING"})"));
  }

  DocumentRequest request() const { return test::fake_request(fake, "extend/parse_performance"); }

  // The handle names run-7 and the fake's URL; the optional state stands for what submit stores,
  // from which retrieve takes the workspace header and responseType query.
  JobHandle job(std::optional<Json> state = std::nullopt) const {
    JobHandle h = new_job_handle("extend", "extend/parse_performance", "run-7");
    h.base_url = fake.url();
    h.provider_state = std::move(state);
    return h;
  }

  // Retrieve is given the test key explicitly, since SetUp clears the key variable.
  RetrieveOptions options() const {
    RetrieveOptions o;
    o.api_key = std::string(kTestKey);
    return o;
  }

  FakeHttpServer fake;
};

// ---- Submit ------------------------------------------------------------------------

TEST_F(ExtendJobs, SubmitRefusesAWebhookUrlBeforeSending) {
  // Both an https and an http URL are refused, and the message points the caller to registering an
  // endpoint instead.
  for (const char* url : {"https://hooks.example/in", "http://hooks.example/x"}) {
    DocumentRequest r = request();
    r.webhook_url = url;
    Error e = test::failure_of(run_sync(extend_submit(r, "parse_performance")));
    EXPECT_EQ(e.kind, ErrorKind::input);
    EXPECT_EQ(e.provider, "extend");
    EXPECT_TRUE(e.message.starts_with("extend has no per-run webhook URL: register an endpoint"))
        << e.message;
  }
  // The refusal comes before any upload or run creation is sent.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ExtendJobs, SubmitGivesAHandleWithTheRunsWorkspace) {
  // A string workspace_id is sent as the header and stored together with responseType. A numeric
  // one is stored but sends no header. Options without either key leave no state, and a URL input
  // skips the upload.
  struct Case {
    const char* options;  // null: none
    bool url_input;
    std::optional<std::string> workspace_header;
    std::optional<Json> state;
  } cases[] = {
      {R"({"workspace_id":"W","responseType":"R"})", false, "W",
       Json::parse(R"({"responseType":"R","workspace_id":"W"})")},
      {R"({"workspace_id":42})", false, {}, Json::parse(R"({"workspace_id":42})")},
      {R"({"other":1})", false, {}, {}},
      {nullptr, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "no options");
    size_t uploads = fake.requests_to("/files/upload").size();
    size_t creations = fake.requests_to("/parse_runs").size();
    DocumentRequest r = request();
    // A blank webhook URL counts as none, so submit goes ahead.
    r.webhook_url = "  ";  // blank: as if absent
    if (c.options) r.provider_options = Json::parse(c.options);
    if (c.url_input) r.input = UrlInput{"https://files.example/doc.pdf"};
    auto handle = run_sync(submit_parse(r));
    ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
    EXPECT_EQ(handle->provider, "extend");
    EXPECT_EQ(handle->model, "extend/parse_performance");
    EXPECT_EQ(handle->job_id, "run-7");
    EXPECT_EQ(handle->provider_state, c.state);

    // Only file inputs are uploaded; a URL input goes straight to run creation.
    EXPECT_EQ(fake.requests_to("/files/upload").size(), uploads + (c.url_input ? 0 : 1));
    auto created = fake.requests_to("/parse_runs");
    ASSERT_EQ(created.size(), creations + 1);
    // A workspace header, when present, is on the create call as well as the upload, while neither
    // workspace_id nor responseType stays in the body.
    EXPECT_EQ(created.back().header("x-extend-workspace-id"), c.workspace_header);
    Json body = test::body_json(created.back());
    EXPECT_FALSE(body.contains("workspace_id"));
    EXPECT_FALSE(body.contains("responseType"));
    if (!c.url_input) {
      EXPECT_EQ(fake.requests_to("/files/upload").back().header("x-extend-workspace-id"),
                c.workspace_header);
    }
  }
  EXPECT_TRUE(fake.requests_to("/parse_runs/run-7").empty());  // submit never waits
}

// ---- Retrieve ----------------------------------------------------------------------

TEST_F(ExtendJobs, RetrieveMapsTheRunOnce) {
  // The four replies are served one per retrieve call, in order, so each call below sees the next
  // run state.
  fake.route("GET", "/parse_runs/run-7",
             {FakeResponse::json(200, R"({"id":"run-7","status":"PROCESSING"})"),
              FakeResponse::json(200, R"({"id":"run-7","status":"CANCELLED"})"),
              FakeResponse::json(200, R"({"id":"run-7","status":"FAILED","failureReason":"OCR_ERROR","failureMessage":"blurred"})"),
              FakeResponse::json(200, std::string(kProcessed))});

  auto pending = run_sync(retrieve_parse(job(), options()));
  ASSERT_TRUE(pending.has_value()) << error_display(pending.error());
  EXPECT_TRUE(std::holds_alternative<JobPending>(*pending));
  // Retrieve polls once and returns pending instead of waiting for an end state.
  EXPECT_EQ(fake.requests_to("/parse_runs/run-7").size(), 1u);

  auto cancelled = run_sync(retrieve_parse(job(), options()));
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(std::holds_alternative<JobFailed>(*cancelled));
  // A cancelled parse run without a failureReason reports UNKNOWN, whereas extract runs put the
  // status name there.
  EXPECT_EQ(std::get<JobFailed>(*cancelled).error,
            provider_error("extend", ErrorKind::bad_request, "parse run failed: UNKNOWN: ", false,
                           {}, "run-7"));

  auto failed = run_sync(retrieve_parse(job(), options()));
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(std::holds_alternative<JobFailed>(*failed));
  // OCR_ERROR is a retryable provider error here too, with the failure message after the reason.
  EXPECT_EQ(std::get<JobFailed>(*failed).error,
            provider_error("extend", ErrorKind::provider, "parse run failed: OCR_ERROR: blurred",
                           true, {}, "run-7"));

  JobHandle raw_job = job();
  // raw is requested on the handle, as retrieve has no request to carry it.
  raw_job.include_raw = true;
  auto done = run_sync(retrieve_parse(raw_job, options()));
  ASSERT_TRUE(done.has_value()) << error_display(done.error());
  ASSERT_TRUE(std::holds_alternative<JobSucceeded>(*done));
  const ParseResponse& response = std::get<JobSucceeded>(*done).response;
  EXPECT_EQ(response.markdown, "Done");
  EXPECT_EQ(response.provider_job_id, "run-7");
  EXPECT_EQ(response.model, "extend/parse_performance");
  ASSERT_TRUE(response.raw.has_value());
  EXPECT_EQ((*response.raw)["id"], "run-7");

  // With no provider state on the handle, no workspace header is sent on any poll.
  for (const auto& req : fake.requests_to("/parse_runs/run-7")) {
    EXPECT_EQ(req.target, "/parse_runs/run-7");
    EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kTestKey));
    EXPECT_EQ(req.header("x-extend-api-version"), "2026-02-09");
    EXPECT_FALSE(req.header("x-extend-workspace-id").has_value());
  }
}

TEST_F(ExtendJobs, RetrieveUsesTheWorkspaceOfTheHandle) {
  fake.route("GET", "/parse_runs/run-7", FakeResponse::json(200, std::string(kProcessed)));
  // Stored state supplies both the workspace header and the responseType query.
  auto status = run_sync(
      retrieve_parse(job(Json::parse(R"({"workspace_id":"W","responseType":"json"})")), options()));
  ASSERT_TRUE(status.has_value()) << error_display(status.error());
  auto sent = fake.requests_to("/parse_runs/run-7");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-extend-workspace-id"), "W");
  EXPECT_EQ(sent[0].target, "/parse_runs/run-7?responseType=json");

  // A value stored by submit that is not URL-safe still makes a request the
  // service can answer.
  status = run_sync(retrieve_parse(job(Json::parse(R"({"responseType":"json x"})")), options()));
  ASSERT_TRUE(status.has_value()) << error_display(status.error());
  // The space is percent-encoded as %20 in the query.
  EXPECT_EQ(fake.requests_to("/parse_runs/run-7").back().target,
            "/parse_runs/run-7?responseType=json%20x");
}

TEST_F(ExtendJobs, RunIdIsOnePathSegment) {
  // The route is registered under the encoded form of the id.
  fake.route("GET", "/parse_runs/..%2Fadmin%3Fx", FakeResponse::json(200, R"({"id":"r","status":"RUNNING"})"));
  JobHandle h = job();
  // The '/' and '?' in the id are percent-encoded, so it stays one path segment after /parse_runs/
  // and adds no query; the dots are left as they are.
  h.job_id = "../admin?x";
  auto status = run_sync(retrieve_parse(h, options()));
  ASSERT_TRUE(status.has_value()) << error_display(status.error());
  // RUNNING is not an end state, so the call returns pending.
  EXPECT_TRUE(std::holds_alternative<JobPending>(*status));
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/parse_runs/..%2Fadmin%3Fx");
}

TEST_F(ExtendJobs, RetrieveFailuresOfTheCall) {
  test::TimeScale fast(0.001);
  {
    test::LogCapture logs;
    // The 503 is retried within the same retrieve call and the retry is logged, so the finished
    // run from the second reply is returned.
    fake.route("GET", "/parse_runs/run-7",
               {FakeResponse::json(503, "busy"), FakeResponse::json(200, std::string(kProcessed))});
    auto status = run_sync(retrieve_parse(job(), options()));
    ASSERT_TRUE(status.has_value()) << error_display(status.error());
    EXPECT_TRUE(std::holds_alternative<JobSucceeded>(*status));
    EXPECT_EQ(logs.lines_with("retrying after transient error").size(), 1u);
  }
  // 404 and 401 take their message from "message" or "error". A finished run with no output is a
  // retryable provider error carrying the run id. A reply missing status fails reading, with the
  // position and the start of the body.
  struct Case {
    FakeResponse reply;
    Error error;
  } cases[] = {
      {FakeResponse::json(404, R"({"message":"no such run"})"),
       provider_error("extend", ErrorKind::bad_request, "no such run", false, 404)},
      {FakeResponse::json(401, R"({"error":"bad key"})"),
       provider_error("extend", ErrorKind::authentication, "bad key", false, 401)},
      {FakeResponse::json(200, R"({"id":"run-7","status":"PROCESSED"})"),
       provider_error("extend", ErrorKind::provider, "run finished without output", true, {},
                      "run-7")},
      {FakeResponse::json(200, R"({"id":"run-7"})"),
       provider_error("extend", ErrorKind::provider,
                      "unexpected response shape: missing field `status` at line 1 column 14; "
                      "body starts: {\"id\":\"run-7\"}",
                      true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    fake.route("GET", "/parse_runs/run-7", c.reply);
    EXPECT_EQ(test::failure_of(run_sync(retrieve_parse(job(), options()))), c.error);
  }
}

// ---- Webhooks ----------------------------------------------------------------------

TEST(ExtendWebhook, StatusOfTheRunInTheBody) {
  // The body wraps the run under payload, with eventType naming a parse_run event.
  const std::string run = std::string(kProcessed);
  auto processed = run_parse_webhook(
      "extend/parse_light",
      Json::parse(R"({"eventType":"parse_run.processed","payload":)" + run + "}"));
  ASSERT_TRUE(processed.has_value()) << error_display(processed.error());
  ASSERT_TRUE(processed->job.has_value());
  EXPECT_EQ(processed->job->provider, "extend");
  EXPECT_EQ(processed->job->model, "extend/parse_light");
  EXPECT_EQ(processed->job->job_id, "run-7");
  EXPECT_FALSE(processed->job->provider_state.has_value());
  ASSERT_TRUE(std::holds_alternative<JobSucceeded>(processed->status));
  const ParseResponse& response = std::get<JobSucceeded>(processed->status).response;
  EXPECT_EQ(response.markdown, "Done");
  EXPECT_EQ(response.provider_job_id, "run-7");
  EXPECT_FALSE(response.raw.has_value());

  // An eventType must name a parse_run event only when it is a non-empty string, and a body
  // without payload is read as the run itself, even as an array of id and status. A lower-case
  // status is pending. A PROCESSED run with no output counts as finished here, though retrieve
  // reports it as an error.
  struct Case {
    const char* body;
    std::string_view status;
    std::string failure;  // the failed status's message
  } cases[] = {
      {R"({"eventType":"parse_run.processed","payload":{"id":"r","status":"PROCESSED"}})",
       "finished", ""},
      {R"({"eventType":"parse_run.failed","payload":{"id":"r","status":"FAILED"}})", "failed",
       "parse run failed: UNKNOWN: "},
      {R"({"payload":{"id":"r","status":"CANCELLED","failureReason":"OUT_OF_CREDITS"}})",
       "failed", "parse run failed: OUT_OF_CREDITS: "},
      {R"({"payload":{"id":"r","status":"processed"}})", "pending", ""},
      {R"({"eventType":"","payload":{"id":"r","status":"RUNNING"}})", "pending", ""},
      {R"({"eventType":7,"id":"r","status":"PROCESSED"})", "finished", ""},
      {R"(["r","PROCESSED"])", "finished", ""},
      {R"({"payload":{"id":"r","status":"PROCESSED","data":"https://signed"}})", "finished", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = run_parse_webhook("extend", Json::parse(c.body));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    // job_status_name gives pending, finished or failed, and each failure carries the run id r.
    EXPECT_EQ(job_status_name(result->status), c.status);
    EXPECT_EQ(result->job->job_id, "r");
    if (auto* failed = std::get_if<JobFailed>(&result->status)) {
      EXPECT_EQ(failed->error.message, c.failure);
      EXPECT_EQ(failed->error.job_id, "r");
    }
  }
}

// Each body here gives a non-retryable input error.
TEST(ExtendWebhook, BodiesThatAreNotParseRuns) {
  const std::string kSigned =
      "extend webhook body is a signed download URL (payload.data): download it and pass the "
      "JSON it holds instead";
  // Event types must start with "parse_run.", so "parse_run" and "parse_runs.x" fail. A string
  // data at payload.data or at the top is a signed download URL. Under an object data the payload
  // itself is read as the run and lacks id. A null payload, a JSON string holding a run, a missing
  // status and a numeric chunk type keep the reader's message.
  struct Case {
    const char* body;
    std::string message;
  } cases[] = {
      {R"({"eventType":"extract_run.processed","payload":{"data":"https://x"}})",
       "extend webhook event 'extract_run.processed' is not a parse run event"},
      {R"({"eventType":"parse_run","payload":{"id":"r","status":"PROCESSED"}})",
       "extend webhook event 'parse_run' is not a parse run event"},
      {R"({"eventType":"parse_runs.x"})", "extend webhook event 'parse_runs.x' is not a parse run event"},
      {R"({"payload":{"data":"https://signed.example/x?sig=1"}})", kSigned},
      {R"({"data":"https://signed.example/x"})", kSigned},
      {R"({"payload":{"data":{"id":"r"}}})",
       "extend webhook payload is not a parse run status: missing field `id`"},
      {R"({"payload":null})",
       "extend webhook payload is not a parse run status: invalid type: null, expected struct "
       "ParseRun"},
      {R"("{\"id\":\"r\",\"status\":\"PROCESSED\"}")",
       "extend webhook payload is not a parse run status: invalid type: string "
       "\"{\\\"id\\\":\\\"r\\\",\\\"status\\\":\\\"PROCESSED\\\"}\", expected struct ParseRun"},
      {R"({"payload":{"id":"r"}})",
       "extend webhook payload is not a parse run status: missing field `status`"},
      {R"({"payload":{"id":"r","status":"PROCESSED","output":{"chunks":[{"type":1}]}}})",
       "extend webhook payload is not a parse run status: invalid type: integer `1`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(test::failure_of(run_parse_webhook("extend", Json::parse(c.body))),
              provider_error("extend", ErrorKind::input, c.message, false));
  }
}

}  // namespace
}  // namespace vantorel

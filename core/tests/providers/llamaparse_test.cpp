// LlamaParse parsing through the entry points against a fake service: the
// upload form field by field, job polling, the result fetch, failed jobs and
// failed exchanges; then submit and retrieve.
#include "providers/llamaparse/llamaparse.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::form_fields;
using test::form_values;
using test::provider_error;

// Upload endpoint; its reply already carries the job id and a status.
constexpr std::string_view kUpload = "/api/v1/parsing/upload";
// Status path for job `job-7`.
constexpr std::string_view kJob = "/api/v1/parsing/job/job-7";
// Result path, fetched once the job has reached a final status.
constexpr std::string_view kResult = "/api/v1/parsing/job/job-7/result/json";

// Same shape for upload and status replies; `extra` is spliced after the status and must start
// with a comma.
std::string job_reply(std::string_view status, std::string_view extra = "") {
  return R"({"id":"job-7","status":")" + std::string(status) + "\"" + std::string(extra) + "}";
}

// One page with plain text, markdown and one item, and job metadata reporting 3 credits; tests
// read the markdown, the text and the credits from it.
constexpr std::string_view kResultBody =
    R"({"pages":[{"page":1,"text":"Hello","md":"# Hello","items":[)"
    R"({"type":"heading","lvl":1,"md":"# Hello","value":"Hello"}]}],)"
    R"("job_metadata":{"job_pages":1,"job_credits_usage":3}})";

using Fields = test::TextFields;
using test::text_fields;

class LlamaparseTest : public ::testing::Test {
 protected:
  // Clearing the variables keeps the environment from supplying the key or endpoint.
  void SetUp() override { test::unset_env({"LLAMA_API_KEY", "LLAMA_BASE_URL"}); }

  DocumentRequest request(std::string model = "llamaparse/cost_effective") const {
    return test::fake_request(fake, std::move(model));
  }

  // An upload reply, then the status replies, then the result.
  void script(std::vector<std::string> statuses, std::string result = std::string(kResultBody)) {
    // The first status is the upload's reply; with only one status no status route is set, so a
    // poll would have nothing scripted to answer it.
    fake.route("POST", std::string(kUpload), FakeResponse::json(200, job_reply(statuses.front())));
    std::vector<FakeResponse> polls;
    for (size_t i = 1; i < statuses.size(); ++i)
      polls.push_back(FakeResponse::json(200, job_reply(statuses[i])));
    if (!polls.empty()) fake.route("GET", std::string(kJob), std::move(polls));
    // The result route is always set, even for runs that never fetch it.
    fake.route("GET", std::string(kResult), FakeResponse::json(200, std::move(result)));
  }

  size_t count(std::string_view path) const { return fake.requests_to(path).size(); }

  FakeHttpServer fake;
  test::TimeScale fast{0.001};
};

// ---- Upload form -------------------------------------------------------------------

TEST_F(LlamaparseTest, UploadFormFields) {
  // Cases: tier and version lead; language is sent when set, even empty, before target pages;
  // pages become zero-based ranges, trimmed and kept in the given order, with "4-4" collapsed to
  // "3" and an open end closed at 100000.
  struct Case {
    std::string model;
    std::optional<std::string> pages;
    std::optional<std::string> language;
    std::optional<std::string> options;
    Fields expected;
  } cases[] = {
      {"cost_effective", {}, {}, {}, {{"tier", "cost_effective"}, {"version", "latest"}}},
      {"fast", "1-3,7", "fr", {},
       {{"tier", "fast"}, {"version", "latest"}, {"language", "fr"}, {"target_pages", "0-2,6"}}},
      {"agentic", "1", "", {},
       {{"tier", "agentic"}, {"version", "latest"}, {"language", ""}, {"target_pages", "0"}}},
      {"agentic_plus", "4-4", {}, {}, {{"tier", "agentic_plus"}, {"version", "latest"}, {"target_pages", "3"}}},
      {"fast", " 10- , 2-3", {}, {}, {{"tier", "fast"}, {"version", "latest"}, {"target_pages", "9-100000,1-2"}}},
      // Members come in key order after the request's fields; null adds nothing.
      {"fast", {}, "fr", R"({"flag":true,"count":3,"language":null})",
       {{"tier", "fast"}, {"version", "latest"}, {"language", "fr"}, {"count", "3"}, {"flag", "true"}}},
      // A member replaces the field of its name and moves it to the end.
      {"agentic", {}, {}, R"({"tier":"fast"})", {{"version", "latest"}, {"tier", "fast"}}},
      {"fast", {}, {}, R"({"version":"2"})", {{"tier", "fast"}, {"version", "2"}}},
      {"fast", {}, {}, R"({"a":[1,{"b":null}],"f":2.0,"g":1e21,"h":-5,"i":0.5,"s":"x y"})",
       {{"tier", "fast"}, {"version", "latest"}, {"a", R"([1,{"b":null}])"}, {"f", "2.0"},
        {"g", "1e21"}, {"h", "-5"}, {"i", "0.5"}, {"s", "x y"}}},
      {"fast", {}, {}, R"(["tier","agentic"])", {{"tier", "fast"}, {"version", "latest"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.options.value_or("-"));
    DocumentRequest r = request("llamaparse/" + c.model);
    r.pages = c.pages;
    r.language = c.language;
    // Option values are sent as text: strings without quotes, numbers as their JSON text so 2.0
    // keeps its decimal, arrays and objects as compact JSON; an options array adds nothing.
    if (c.options) r.provider_options = Json::parse(*c.options);
    // The model is passed as the bare tier name.
    auto form = llamaparse_upload_form(r, c.model);
    ASSERT_TRUE(form.has_value()) << error_display(form.error());
    EXPECT_EQ(*form, c.expected);
  }
}

TEST_F(LlamaparseTest, UploadRequestCarriesTheFormThenTheDocument) {
  // A single SUCCESS status makes the upload reply final, so no status request is scripted.
  script({"SUCCESS"});
  DocumentRequest r = request("llamaparse/agentic");
  r.input = BytesInput{make_bytes("\x89PNG data"), "scan.png"};
  r.language = "de";
  // The option replaces `tier` and moves it after `language`, so fields run version, language,
  // tier, then the file last.
  r.provider_options = Json::parse(R"({"tier":"fast"})");
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());

  auto uploads = fake.requests_to(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  EXPECT_EQ(uploads[0].header("accept"), "application/json");
  auto fields = form_fields(uploads[0]);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "version");
  EXPECT_EQ(fields[1].name, "language");
  EXPECT_EQ(fields[2].name, "tier");
  EXPECT_EQ(fields[2].value, "fast");
  EXPECT_EQ(fields[3], (test::FormField{"file", "scan.png", "image/png", "\x89PNG data"}));

  // A URL input goes as the text the caller wrote, and no file is sent.
  r.input = UrlInput{"https://docs.example/a%20b.pdf?sig=SECRET&x=1"};
  // Without options the tier comes from the model again.
  r.provider_options.reset();
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  uploads = fake.requests_to(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  fields = form_fields(uploads[1]);
  // The URL goes verbatim, query and escapes included.
  EXPECT_EQ(form_values(fields, "input_url"),
            std::vector<std::string>{"https://docs.example/a%20b.pdf?sig=SECRET&x=1"});
  for (const auto& f : fields) EXPECT_FALSE(f.file_name.has_value()) << f.name;
}

TEST_F(LlamaparseTest, ChecksComeInOrderAndSendNothing) {
  // Each case adds one fault to a request that may hold others: a missing key wins over a bad tier
  // and pages, a tier differing in case or with a leading space wins over a bad page selection,
  // and page errors come before the nonexistent path is read; a reversed range and a list of blank
  // items are both refused.
  struct Case {
    std::string model;
    std::optional<std::string> key;
    std::optional<std::string> pages;
    DocumentInput input;
    Error expected;
  } cases[] = {
      {"llamaparse/Fast", std::nullopt, "2-1", test::pdf_bytes_input(),
       provider_error("llamaparse", ErrorKind::authentication,
                      "no API key for llamaparse: set LLAMA_API_KEY or pass api_key", false)},
      {"llamaparse/Fast", "k", "2-1", PathInput{"/no/such/file.pdf"},
       provider_error("llamaparse", ErrorKind::unsupported_model,
                      "llamaparse: unknown tier 'Fast'", false)},
      {"llamaparse/ fast", "k", {}, test::pdf_bytes_input(),
       provider_error("llamaparse", ErrorKind::unsupported_model,
                      "llamaparse: unknown tier ' fast'", false)},
      {"llamaparse/fast", "k", "2-1", PathInput{"/no/such/file.pdf"},
       provider_error("llamaparse", ErrorKind::input,
                      "invalid page selection '2-1' (expected e.g. \"1-3,7\")", false)},
      {"llamaparse/fast", "k", " , ", test::pdf_bytes_input(),
       provider_error("llamaparse", ErrorKind::input,
                      "invalid page selection ' , ' (expected e.g. \"1-3,7\")", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.message);
    DocumentRequest r = request(c.model);
    r.api_key = c.key;
    r.pages = c.pages;
    r.input = c.input;
    // The registry knows only the four tiers; call the provider as the
    // entry point would for any name.
    auto result = run_sync(llamaparse_parse(r, c.model.substr(11)));
    Error e = test::failure_of(result);
    // Fills the provider on errors that come back without one, so every case compares the same
    // way.
    if (!e.provider) e.provider = "llamaparse";
    EXPECT_EQ(e, c.expected);
  }
  // No check sent anything to the server.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(LlamaparseTest, EnvironmentSuppliesKeyAndEndpoint) {
  script({"SUCCESS"});
  test::EnvVar key("LLAMA_API_KEY", "env-key");
  // The trailing slashes on the variable do not stop requests reaching the upload path.
  test::EnvVar base("LLAMA_BASE_URL", fake.url() + "//");
  DocumentRequest r = request();
  // A whitespace-only key counts as none, so the environment's key is used.
  r.api_key = "  ";
  r.base_url.reset();
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  EXPECT_EQ(fake.requests_to(kUpload).at(0).header("authorization"), "Bearer env-key");

  // A blank base URL means the public endpoint, whatever the variable says.
  auto config = llamaparse_config([&] {
    DocumentRequest blank = r;
    blank.base_url = " ";
    // A zero timeout becomes a 1 ms budget rather than no deadline.
    blank.timeout_secs = 0;
    return blank;
  }());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->base_url, "https://api.cloud.llamaindex.ai");
  EXPECT_EQ(config->deadline.budget, std::chrono::milliseconds(1));
}

// ---- Jobs polled to their result ----------------------------------------------------

TEST_F(LlamaparseTest, PollsUntilTheJobEndsThenFetchesTheResult) {
  // Upload reply PENDING, then five polls: lowercase `success` and `SUCCESS ` with a trailing
  // space are not final, so only the exact `SUCCESS` ends polling.
  script({"PENDING", "PENDING", "RUNNING", "success", "SUCCESS ", "SUCCESS"});
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(count(kJob), 5u);  // the first at once, the rest after growing waits
  EXPECT_EQ(count(kResult), 1u);
  for (const auto& r : fake.requests_to(kJob)) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(test::kTestKey));
  }
  EXPECT_EQ(result->provider_job_id, "job-7");
  EXPECT_EQ(result->model, "llamaparse/cost_effective");
  // The markdown comes from the page's `md` text.
  EXPECT_EQ(result->markdown, "# Hello");
  EXPECT_EQ(result->usage.credits, 3.0);
  // The partial-success flag is added only for PARTIAL_SUCCESS.
  EXPECT_FALSE(result->metadata.contains("llamaparse_partial_success"));
  // Raw output was not asked for, so none is kept.
  EXPECT_FALSE(result->raw.has_value());
}

TEST_F(LlamaparseTest, FinalUploadReplySkipsPolling) {
  // PARTIAL_SUCCESS is final, so an upload reply carrying it goes straight to the result.
  script({"PARTIAL_SUCCESS"});
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(count(kJob), 0u);
  EXPECT_EQ(result->metadata.at("llamaparse_partial_success"), Json(true));
}

TEST_F(LlamaparseTest, JobIdIsOnePathSegment) {
  fake.route("POST", std::string(kUpload),
             FakeResponse::json(200, R"({"id":"../x/y?z","status":"PENDING"})"));
  // The id is escaped as one segment: `/` becomes %2F and `?` %3F, so it cannot add path segments
  // or a query; the dots stay as they are.
  fake.route("GET", "/api/v1/parsing/job/..%2Fx%2Fy%3Fz",
             FakeResponse::json(200, R"({"id":"../x/y?z","status":"SUCCESS"})"));
  // An empty object is accepted as a result.
  fake.route("GET", "/api/v1/parsing/job/..%2Fx%2Fy%3Fz/result/json",
             FakeResponse::json(200, "{}"));
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  // The response keeps the id as the service wrote it, not its escaped form.
  EXPECT_EQ(result->provider_job_id, "../x/y?z");
}

TEST_F(LlamaparseTest, FailedJobs) {
  struct Case {
    // Cases: INVALID_FILE makes a non-retryable bad_request; a code that only starts like it, a
    // cancelled job, or no code give a retryable provider error; the message joins status, code
    // and error message, trims the end, and an absent code leaves two spaces.
    std::string reply;
    Error expected;
  } cases[] = {
      {job_reply("ERROR", R"(,"error_code":"INVALID_FILE","error_message":"unreadable")"),
       provider_error("llamaparse", ErrorKind::bad_request, "job ERROR: INVALID_FILE unreadable",
                      false, {}, "job-7")},
      {job_reply("CANCELLED"),
       provider_error("llamaparse", ErrorKind::provider, "job CANCELLED:", true, {}, "job-7")},
      {job_reply("ERROR", R"(,"error_code":"INVALI","error_message":null)"),
       provider_error("llamaparse", ErrorKind::provider, "job ERROR: INVALI", true, {}, "job-7")},
      {job_reply("ERROR", R"(,"error_message":"bad pdf \n")"),
       provider_error("llamaparse", ErrorKind::provider, "job ERROR:  bad pdf", true, {}, "job-7")},
  };
  fake.route("POST", std::string(kUpload), FakeResponse::json(200, job_reply("PENDING")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Re-routing replaces the status reply for each case while the upload route stays.
    fake.route("GET", std::string(kJob), FakeResponse::json(200, c.reply));
    EXPECT_EQ(test::failure_of(run_sync(run_parse(request()))), c.expected);
  }
  // A failed job never fetches its result.
  EXPECT_EQ(count(kResult), 0u);
}

TEST_F(LlamaparseTest, ExchangeFailures) {
  struct Case {
    // Each case scripts its own replies for the three endpoints and states the error, if any, and
    // how many requests each endpoint saw.
    std::string name;
    std::vector<FakeResponse> upload;
    std::vector<FakeResponse> status;
    std::vector<FakeResponse> result;
    std::uint32_t max_retries;
    std::optional<Error> expected;  // none: succeeds
    size_t uploads, polls, results;
  };
  auto json = FakeResponse::json;
  const auto pending = json(200, job_reply("PENDING"));
  const auto done = json(200, job_reply("SUCCESS"));
  const auto result = json(200, std::string(kResultBody));
  // Upload 503 and 429 are retried up to `max_retries` more times while 400 and 401 are not; a
  // failed status request ends the parse without retry while a failed result fetch is retried;
  // shape errors quote the parse position and the start of the body, are marked retryable, carry
  // no status and are not retried.
  std::vector<Case> cases = {
      {"upload 503 is retried", {json(503, R"({"detail":"busy"})"), pending}, {done}, {result}, 1,
       {}, 2, 1, 1},
      {"upload 400 is not", {json(400, R"({"detail":"bad form"})")}, {}, {}, 2,
       provider_error("llamaparse", ErrorKind::bad_request, "bad form", false, 400), 1, 0, 0},
      {"upload 401", {json(401, R"({"detail":"Invalid API key"})")}, {}, {}, 2,
       provider_error("llamaparse", ErrorKind::authentication, "Invalid API key", false, 401), 1,
       0, 0},
      {"upload 429 until retries run out", {json(429, R"({"detail":"slow down"})")}, {}, {}, 2,
       provider_error("llamaparse", ErrorKind::rate_limit, "slow down", true, 429), 3, 0, 0},
      {"status 503 ends the parse", {pending}, {json(503, "down"), done}, {result}, 2,
       provider_error("llamaparse", ErrorKind::provider, "down", true, 503), 1, 1, 0},
      {"result 503 is retried", {pending}, {done}, {json(503, "down"), result}, 2, {}, 1, 1, 2},
      {"upload reply without status", {json(200, R"({"id":"job-7","other":[1]})")}, {}, {}, 2,
       provider_error("llamaparse", ErrorKind::provider,
                      "unexpected response shape: missing field `status` at line 1 column 26; "
                      "body starts: {\"id\":\"job-7\",\"other\":[1]}",
                      true),
       1, 0, 0},
      {"status reply with a numeric id", {pending}, {json(200, R"({"id":7,"status":"SUCCESS"})")},
       {}, 2,
       provider_error("llamaparse", ErrorKind::provider,
                      "unexpected response shape: invalid type: integer `7`, expected a string at "
                      "line 1 column 7; body starts: {\"id\":7,\"status\":\"SUCCESS\"}",
                      true),
       1, 1, 0},
      {"result that is not a result", {pending}, {done}, {json(200, R"({"pages":null})")}, 2,
       provider_error("llamaparse", ErrorKind::provider,
                      "unexpected response shape: invalid type: null, expected a sequence at line "
                      "1 column 13; body starts: {\"pages\":null}",
                      true),
       1, 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps routes and counts from leaking between cases.
    FakeHttpServer fresh;
    fresh.route("POST", std::string(kUpload), c.upload);
    if (!c.status.empty()) fresh.route("GET", std::string(kJob), c.status);
    if (!c.result.empty()) fresh.route("GET", std::string(kResult), c.result);
    DocumentRequest r = test::fake_request(fresh, "llamaparse/fast");
    r.max_retries = c.max_retries;
    auto parsed = run_sync(run_parse(r));
    if (c.expected)
      EXPECT_EQ(test::failure_of(parsed), *c.expected);
    else
      EXPECT_TRUE(parsed.has_value()) << error_display(parsed.error());
    EXPECT_EQ(fresh.requests_to(kUpload).size(), c.uploads);
    EXPECT_EQ(fresh.requests_to(kJob).size(), c.polls);
    EXPECT_EQ(fresh.requests_to(kResult).size(), c.results);
  }
}

TEST_F(LlamaparseTest, DeadlineEndsPollingWithoutAnotherRequest) {
  // Every poll after the pending upload reply reports PENDING, so only the deadline can end the
  // run.
  script({"PENDING", "PENDING"});
  DocumentRequest r = request();
  r.timeout_secs = 10;  // polls at 0, 1, 2.5, 4.75 and 8.125 s; the next wait hits the end
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
            provider_error("llamaparse", ErrorKind::timeout,
                           "deadline exceeded while waiting for job to finish", true));
  // Waits grow by half each time, 1, 1.5, 2.25 and 3.375 s; the next, about 5.06 s, would end past
  // 10 s, so the run stops after the fifth poll and never fetches the result.
  EXPECT_EQ(count(kJob), 5u);
  EXPECT_EQ(count(kResult), 0u);
}

TEST_F(LlamaparseTest, OcrRunsTheParse) {
  script({"SUCCESS"});
  // OCR runs the same upload and result fetch, and its text comes from the page's plain `text`,
  // not its markdown.
  auto result = run_sync(run_ocr(request()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->text, "Hello");
  EXPECT_EQ(result->provider_job_id, "job-7");
}

// ---- Submit and retrieve ---------------------------------------------------------------

TEST_F(LlamaparseTest, SubmitSendsTheWebhookLastAndDoesNotWait) {
  struct Case {
    // Cases: the request's webhook is trimmed and a blank one sends nothing; it overrides a
    // `webhook_url` in the options, and the options alone can supply one.
    std::optional<std::string> webhook;
    std::optional<std::string> options;
    std::vector<std::string> sent;  // values of webhook_url, last field when any
  } cases[] = {
      {{}, {}, {}},
      {"   ", {}, {}},
      {" https://hooks.example/in?t=1 ", {}, {"https://hooks.example/in?t=1"}},
      {"http://y.example/h", R"({"webhook_url":"https://x.example/h","z":1})",
       {"http://y.example/h"}},
      {{}, R"({"webhook_url":"https://x.example/h"})", {"https://x.example/h"}},
  };
  // The upload reply's ERROR status does not fail a submit, which still returns a handle.
  fake.route("POST", std::string(kUpload), FakeResponse::json(200, job_reply("ERROR")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.webhook.value_or("-") + " " + c.options.value_or("-"));
    DocumentRequest r = request("llamaparse/agentic");
    r.webhook_url = c.webhook;
    if (c.options) r.provider_options = Json::parse(*c.options);
    auto handle = run_sync(submit_parse(r));
    ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
    EXPECT_EQ(handle->provider, "llamaparse");
    EXPECT_EQ(handle->model, "llamaparse/agentic");
    EXPECT_EQ(handle->job_id, "job-7");
    EXPECT_FALSE(handle->provider_state.has_value());
    auto fields = text_fields(fake.requests_to(kUpload).back());
    EXPECT_EQ(form_values(form_fields(fake.requests_to(kUpload).back()), "webhook_url"), c.sent);
    // When the request supplies the webhook, it is the last form field.
    if (!c.sent.empty() && c.webhook) EXPECT_EQ(fields.back().first, "webhook_url");
  }
  EXPECT_EQ(count(kJob), 0u);

  DocumentRequest ftp = request();
  ftp.webhook_url = "ftp://hooks.example/in";
  // Only http and https webhooks are accepted, and the refusal comes before any upload.
  EXPECT_EQ(test::failure_of(run_sync(llamaparse_submit(ftp, "fast"))),
            make_error(ErrorKind::input,
                       "webhook_url must be http(s), got ftp://hooks.example/in"));
  // One upload per case above and none for the refused webhook.
  EXPECT_EQ(count(kUpload), std::size(cases));
}

TEST_F(LlamaparseTest, RetrieveAsksOnce) {
  // The handle names provider, model and job; its base URL points at the fake server.
  JobHandle handle = new_job_handle("llamaparse", "llamaparse/fast", "job-7");
  handle.base_url = fake.url();
  RetrieveOptions options;
  options.api_key = std::string(test::kTestKey);
  auto retrieve = [&] { return run_sync(retrieve_parse(handle, options)); };

  // Each retrieve sends one status request; a running job comes back as pending without any wait.
  fake.route("GET", std::string(kJob), FakeResponse::json(200, job_reply("RUNNING")));
  auto pending = retrieve();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(std::holds_alternative<JobPending>(*pending));
  EXPECT_EQ(count(kJob), 1u);

  fake.route("GET", std::string(kJob), FakeResponse::json(200, job_reply("PARTIAL_SUCCESS")));
  fake.route("GET", std::string(kResult), FakeResponse::json(200, std::string(kResultBody)));
  // The handle's raw flag and output kind shape the finished response.
  handle.include_raw = true;
  handle.output = OutputKind::text;
  auto done = retrieve();
  ASSERT_TRUE(done.has_value()) << error_display(done.error());
  const auto& response = std::get<JobSucceeded>(*done).response;
  EXPECT_EQ(response.provider_job_id, "job-7");
  EXPECT_EQ(response.model, "llamaparse/fast");
  EXPECT_EQ(response.metadata.at("llamaparse_partial_success"), Json(true));
  // Text output puts the page's plain text where markdown would be.
  EXPECT_EQ(response.pages.at(0).markdown, "Hello");  // the handle's output
  EXPECT_TRUE(response.raw.has_value());

  fake.route("GET", std::string(kJob),
             FakeResponse::json(200, job_reply("ERROR", R"(,"error_code":"INVALID_INPUT")")));
  auto failed = retrieve();
  ASSERT_TRUE(failed.has_value());
  // A failed job is a successful retrieve holding JobFailed; INVALID_INPUT gives a non-retryable
  // bad_request naming the job.
  EXPECT_EQ(std::get<JobFailed>(*failed).error,
            provider_error("llamaparse", ErrorKind::bad_request, "job ERROR: INVALID_INPUT", false,
                           {}, "job-7"));
}

TEST_F(LlamaparseTest, RetrieveRetriesTheStatusRequest) {
  for (std::uint32_t retries : {2u, 1u}) {
    SCOPED_TRACE(retries);
    FakeHttpServer fresh;
    // Two 503 replies come before the pending one.
    fresh.route("GET", std::string(kJob),
                {FakeResponse::json(503, "busy"), FakeResponse::json(503, "still busy"),
                 FakeResponse::json(200, job_reply("PENDING"))});
    JobHandle handle = new_job_handle("llamaparse", "llamaparse/fast", "job-7");
    RetrieveOptions options;
    options.api_key = "k";
    // The base URL comes from the options here rather than the handle.
    options.base_url = fresh.url();
    options.max_retries = retries;
    auto status = run_sync(retrieve_parse(handle, options));
    // Two retries cover both 503s, so the third request sees the pending job.
    if (retries == 2) {
      ASSERT_TRUE(status.has_value()) << error_display(status.error());
      EXPECT_TRUE(std::holds_alternative<JobPending>(*status));
      EXPECT_EQ(fresh.requests_to(kJob).size(), 3u);
    } else {
      // With one retry the second 503 is returned, carrying its body text and status.
      EXPECT_EQ(test::failure_of(status),
                provider_error("llamaparse", ErrorKind::provider, "still busy", true, 503));
      EXPECT_EQ(fresh.requests_to(kJob).size(), 2u);
    }
  }
}

TEST_F(LlamaparseTest, StepsAreLoggedWithoutSecrets) {
  test::LogCapture logs;
  script({"SUCCESS"});
  DocumentRequest r = request();
  // The input URL carries credentials and a query that must not reach the logs.
  r.input = UrlInput{"https://user:pw@docs.example/a.pdf?sig=SECRET"};
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  // One "job created" line is logged, naming the job id and its status.
  auto created = logs.lines_with("llamaparse: job created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("job_id=job-7"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find("status=SUCCESS"), std::string::npos) << created[0];
  // No line may contain the query value, the URL's password or the API key.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    EXPECT_EQ(line.find(test::kTestKey), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vantorel

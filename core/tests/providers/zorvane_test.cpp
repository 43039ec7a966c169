// Zorvane through the entry points against a fake service on 127.0.0.1:
// the sync or async choice, a refused sync request sent again async,
// polling, submit, retrieve once, and webhooks.
#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/fake_http.hpp"
#include "zorvane_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;
using test::zorvane_failure;

// A settled reply with one page whose markdown is "# Hello"; every successful parse below expects
// that markdown and the provider job id r1.
constexpr std::string_view kSettled =
    R"({"id":"r1","status":"done","pages":[{"page":1,"status":"ok","markdown":"# Hello"}]})";
// A reply with no pages and status "processing"; polling keeps going while a status GET answers
// with it.
constexpr std::string_view kProcessing = R"({"id":"r1","status":"processing"})";

class Zorvane : public ::testing::Test {
 protected:
  // Each test gets a fresh FakeHttpServer, so these routes are the starting script and a test
  // re-routes only what it varies.
  void SetUp() override {
    // Clears both variables so that no values set outside the test take part in these runs.
    test::unset_env({"ZOR_VANE_API_KEY", "ZOR_VANE_BASE_URL"});
    // The default parse and result routes both answer with the settled reply, so a sync POST and
    // an async result fetch end the same way.
    fake.route("POST", "/v1/parse", FakeResponse::json(200, std::string(kSettled)));
    fake.route("GET", "/v1/parse/r1", FakeResponse::json(200, std::string(kSettled)));
    // The upload slot reply points upload_url back at the fake's own PUT route, so an upload
    // finishes on 127.0.0.1.
    fake.route("POST", "/v1/uploads",
               FakeResponse::json(200, R"({"upload_id":"u1","upload_url":")" +
                                           fake.url("/put/u1") + "\"}"));
    fake.route("PUT", "/put/u1", FakeResponse::text(200, ""));
  }

  // Builds a bytes request for a generated PDF with the given page count; a non-empty options
  // string is parsed into provider_options, and an empty one leaves them unset.
  DocumentRequest pdf_request(unsigned pages, std::string options = "") const {
    DocumentRequest r = test::zorvane_request(
        fake, BytesInput{make_bytes(test::zorvane_pdf(pages)), "doc.pdf"});
    if (!options.empty()) r.provider_options = Json::parse(options);
    return r;
  }

  // The fake keeps every request across cases, so callers take a size first and then look only at
  // what comes after it.
  std::vector<RecordedRequest> posts() const { return fake.requests_to("/v1/parse"); }
  // Keeps only the targets, query strings included; the expectations below show that both plain
  // status polls and "?expand=" fetches are counted under this path.
  std::vector<std::string> gets() const {
    std::vector<std::string> targets;
    for (const auto& r : fake.requests_to("/v1/parse/r1")) targets.push_back(r.target);
    return targets;
  }

  // A job handle like the one submit returns, pointed at the fake; state is the provider_state
  // that retrieve reads to choose the expand list.
  JobHandle job(std::string id = "r1", std::optional<Json> state = {}) const {
    JobHandle h = new_job_handle("zorvane", std::string(test::kZorvaneModel), std::move(id));
    h.base_url = fake.url();
    h.provider_state = std::move(state);
    return h;
  }

  // Retrieve takes its key from these options because a job handle carries no request.
  RetrieveOptions options() const {
    RetrieveOptions o;
    o.api_key = std::string(test::kTestKey);
    return o;
  }

  FakeHttpServer fake;
};

// The rule traced here: more than 50 counted pages goes async unless mode is "sync", mode "async"
// forces async, a pages selection counts only the selected pages, and a URL input stays sync.
TEST_F(Zorvane, SyncOrAsyncByPagesAndMode) {
  test::TimeScale fast(0.001);
  struct Case {
    std::string name;
    DocumentRequest request;
    bool async;
  } cases[] = {
      {"120 pages", pdf_request(120), true},
      {"120 pages, sync", pdf_request(120, R"({"mode":"sync"})"), false},
      {"50 pages", pdf_request(50), false},
      {"51 pages", pdf_request(51), true},
      {"2 pages, async", pdf_request(2, R"({"mode":"async"})"), true},
      {"3 of 120 pages", [&] {
         auto r = pdf_request(120);
         // Three selected pages of 120 are under the 50-page limit, so this goes sync.
         r.pages = "1-3";
         return r;
       }(), false},
      {"a selection too large to wrap", [&] {
         auto r = pdf_request(1);
         // The two ranges count 4294967295 + 2 = 4294967297 pages; held in 32 bits that would wrap
         // to 1, under the limit, but the case expects async.
         r.pages = "1-4294967295,1-2";
         return r;
       }(), true},
      {"URL input", test::zorvane_request(fake, UrlInput{"https://files.example/d.pdf"}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case because the fake's history keeps growing across the loop.
    size_t before_posts = posts().size(), before_gets = gets().size();
    auto response = run_sync(run_parse(c.request));
    ASSERT_TRUE(response.has_value()) << error_display(response.error());
    EXPECT_EQ(response->markdown, "# Hello");
    EXPECT_EQ(response->provider_job_id, "r1");
    auto sent = posts();
    // Whichever way is chosen, each case sends exactly one POST.
    ASSERT_EQ(sent.size(), before_posts + 1);
    Json body = test::body_json(sent.back());
    EXPECT_EQ(body["model"], "google/gemini-3-flash");
    // The "cache" member appears only in async bodies, where it is always true.
    EXPECT_EQ(body.contains("cache"), c.async);
    if (c.async) {
      EXPECT_EQ(body["mode"], "async");
      EXPECT_EQ(body["cache"], true);
      // One status poll, then the result with its layout.
      auto all = gets();
      // Only the GETs made by this case: one status poll that finds the job settled, then the
      // result fetch.
      std::vector<std::string> after(all.begin() + before_gets, all.end());
      EXPECT_EQ(after, (std::vector<std::string>{"/v1/parse/r1",
                                                 "/v1/parse/r1?expand=markdown,layout"}));
    } else {
      // A sync reply already holds the result, so no GET follows it.
      EXPECT_EQ(gets().size(), before_gets);
    }
  }
  // Documents went inline; a URL input as its URL.
  EXPECT_EQ(test::body_json(posts().back())["document"],
            Json::parse(R"({"url":"https://files.example/d.pdf"})"));
  // The first case, a 120-page PDF, went inline with its mime type; without an upload option no
  // upload slot is asked for.
  EXPECT_EQ(test::body_json(posts().front())["document"]["mime_type"], "application/pdf");
  EXPECT_TRUE(fake.requests_to("/v1/uploads").empty());
}

// A 413 on a sync POST is answered by sending the same document again in async mode with cache
// true; for an uploaded document that means a second upload.
TEST_F(Zorvane, RefusedSyncRequestGoesAsync) {
  test::TimeScale fast(0.001);
  test::LogCapture logs;
  FakeResponse too_large = FakeResponse::json(413, R"({"error":{"code":"too_large","message":"use async"}})");
  for (bool uploaded : {false, true}) {
    SCOPED_TRACE(uploaded);
    // The first POST gets the 413 and the second the settled reply; routing again at the top of
    // each iteration starts the sequence afresh.
    fake.route("POST", "/v1/parse", {too_large, FakeResponse::json(200, std::string(kSettled))});
    size_t before = posts().size(), uploads = fake.requests_to("/put/u1").size();
    auto response =
        run_sync(run_parse(pdf_request(20, uploaded ? R"({"upload":true})" : "")));
    ASSERT_TRUE(response.has_value()) << error_display(response.error());
    auto sent = posts();
    ASSERT_EQ(sent.size(), before + 2);
    Json first = test::body_json(sent[before]);
    Json second = test::body_json(sent[before + 1]);
    // The sync attempt carries no "mode" member at all.
    EXPECT_FALSE(first.contains("mode"));
    EXPECT_EQ(second["mode"], "async");
    EXPECT_EQ(second["cache"], true);
    // Equal here even when uploaded, because the fake hands out the same upload id u1 each time.
    EXPECT_EQ(first["document"], second["document"]);
    // An upload id is spent by the refused request: uploaded again.
    EXPECT_EQ(fake.requests_to("/put/u1").size(), uploads + (uploaded ? 2 : 0));
  }
  // One such log line per refused request, two in all, carrying the refusal as "code: message".
  auto refused = logs.lines_with("zorvane: sync request refused as too large; retrying async");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("too_large: use async"), std::string::npos) << refused[0];

  // With the mode given, or a cache the async way refuses, nothing more is sent.
  struct Case {
    std::string options;
    // Either a request error or an input refusal; in both cases only the first POST goes out.
    Error error;
  } cases[] = {
      {R"({"mode":"sync"})",
       zorvane_failure(ErrorKind::bad_request, "too_large: use async", false, 413)},
      {R"({"cache":false})",
       zorvane_failure(ErrorKind::input,
                       "zorvane: async requests need cache: true (results are stored encrypted "
                       "for 24 hours); remove provider_options.cache = false, or select at most "
                       "50 pages with `pages`",
                       false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    fake.route("POST", "/v1/parse", {too_large, FakeResponse::json(200, std::string(kSettled))});
    size_t before = posts().size();
    // With mode "sync" the 413 comes back as a bad_request carrying status 413; with cache false
    // the async retry is refused as input before it is sent.
    EXPECT_EQ(test::failure_of(run_sync(run_parse(pdf_request(20, c.options)))), c.error);
    EXPECT_EQ(posts().size(), before + 1);
  }
}

TEST_F(Zorvane, AsyncRepliesAndTheirResult) {
  test::TimeScale fast(0.001);
  // Refused at once: converted without a poll.
  fake.route("POST", "/v1/parse",
             FakeResponse::json(200, R"({"id":"r1","status":"rejected","error_code":"rate_limited"})"));
  // A "rejected" status on the POST reply becomes an error at once: error_code rate_limited maps
  // to a retryable rate_limit error that carries the id r1.
  EXPECT_EQ(test::failure_of(run_sync(run_parse(pdf_request(120)))),
            zorvane_failure(ErrorKind::rate_limit, "request rejected before it started: rate_limited",
                            true, std::nullopt, "r1"));
  EXPECT_TRUE(gets().empty());

  fake.route("POST", "/v1/parse", FakeResponse::json(200, R"({"status":"processing"})"));
  // Without an id there is nothing to poll, so the reply fails with the start of its body quoted.
  EXPECT_EQ(test::failure_of(run_sync(run_parse(pdf_request(120)))).message,
            R"(parse response carried no id; body starts: {"status":"processing"})");

  // The layout member picks the expand text of the result.
  fake.route("POST", "/v1/parse", FakeResponse::json(200, std::string(kProcessing)));
  // The layout option sets the expand list of the result fetch: absent gives "markdown,layout",
  // while false and null both give "markdown".
  struct Case {
    std::string options;
    std::string expand;
  } cases[] = {
      {R"({"mode":"async"})", "markdown,layout"},
      {R"({"mode":"async","layout":false})", "markdown"},
      {R"({"mode":"async","layout":null})", "markdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // Two processing replies and then the settled one: three status polls, then one result fetch.
    fake.route("GET", "/v1/parse/r1",
               {FakeResponse::json(200, std::string(kProcessing)),
                FakeResponse::json(200, std::string(kProcessing)),
                FakeResponse::json(200, std::string(kSettled))});
    size_t before = gets().size();
    // Mode "async" forces the async way even for a 1-page document.
    ASSERT_TRUE(run_sync(run_parse(pdf_request(1, c.options))).has_value());
    auto all = gets();
    std::vector<std::string> after(all.begin() + before, all.end());
    EXPECT_EQ(after, (std::vector<std::string>{"/v1/parse/r1", "/v1/parse/r1", "/v1/parse/r1",
                                               "/v1/parse/r1?expand=" + c.expand}));
  }

  // Errors after acceptance carry the request id.
  fake.route("GET", "/v1/parse/r1",
             {FakeResponse::json(200, std::string(kProcessing)),
              FakeResponse::json(404, R"({"error":{"code":"not_found","message":"gone"}})")});
  // A 404 on a poll is a non-retryable bad_request that keeps status 404 and gains the accepted
  // request id.
  EXPECT_EQ(test::failure_of(run_sync(run_parse(pdf_request(120)))),
            zorvane_failure(ErrorKind::bad_request, "not_found: gone", false, 404, "r1"));
}

TEST_F(Zorvane, PollingStopsAtTheDeadline) {
  test::TimeScale fast(0.0005);
  fake.route("POST", "/v1/parse", FakeResponse::json(200, std::string(kProcessing)));
  fake.route("GET", "/v1/parse/r1", FakeResponse::json(200, std::string(kProcessing)));
  DocumentRequest r = pdf_request(120);
  // The gaps between polls start at 1 s and grow by a factor of 1.5 (1, 1.5, 2.25, …, 7.59375), so
  // an eighth poll would fall at 32.171875 s, past the 25 s budget.
  r.timeout_secs = 25;
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
            zorvane_failure(ErrorKind::timeout, "deadline exceeded while waiting for job to finish",
                            true, std::nullopt, "r1"));
  // Polls at 0, 1, 2.5, 4.75, 8.125, 13.1875 and 20.78125 s; the next would
  // be past 25 s.
  EXPECT_EQ(gets().size(), 7u);
}

// Submit always posts mode "async" with cache true and returns a handle whose provider_state
// records the layout choice: true when absent, false for false or null.
TEST_F(Zorvane, Submit) {
  fake.route("POST", "/v1/parse", FakeResponse::json(200, std::string(kProcessing)));
  struct Case {
    std::string options;
    std::string state;
  } cases[] = {
      {"", R"({"layout":true})"},
      {R"({"layout":false,"mode":"async"})", R"({"layout":false})"},
      {R"({"layout":null})", R"({"layout":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    DocumentRequest r = pdf_request(3, c.options);
    // A webhook_url of only spaces counts as unset; these submissions succeed.
    r.webhook_url = "   ";
    auto handle = run_sync(submit_parse(r));
    ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
    EXPECT_EQ(handle->job_id, "r1");
    EXPECT_EQ(handle->model, test::kZorvaneModel);
    EXPECT_EQ(to_json_text(handle->provider_state.value_or(Json())), c.state);
    Json body = test::body_json(posts().back());
    EXPECT_EQ(body["mode"], "async");
    EXPECT_EQ(body["cache"], true);
  }
  EXPECT_TRUE(gets().empty());  // submit never polls

  // Each refusal is an input error raised before anything is sent: a real webhook URL, mode
  // "sync", or cache false.
  struct Refusal {
    std::optional<std::string> webhook;
    std::string options;
    std::string message;
  } refusals[] = {
      {"https://hooks.example/in", "",
       "zorvane sends no webhooks; leave webhook_url unset and poll the job with retrieve_parse"},
      {{}, R"({"mode":"sync"})", R"(zorvane: jobs always use mode "async"; drop provider_options.mode)"},
      {{}, R"({"cache":false})",
       "zorvane: async requests need cache: true (results are stored encrypted for 24 hours); "
       "remove provider_options.cache = false, or select at most 50 pages with `pages`"},
  };
  // The request_count is taken before the refusals, so the check after the loop proves none of
  // them sent a request.
  size_t sent = fake.request_count();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.message);
    DocumentRequest r = pdf_request(3, c.options);
    r.webhook_url = c.webhook;
    EXPECT_EQ(test::failure_of(run_sync(submit_parse(r))),
              zorvane_failure(ErrorKind::input, c.message, false));
  }
  EXPECT_EQ(fake.request_count(), sent);
}

// Each retrieve call makes one status GET, plus one result fetch once the job has settled.
TEST_F(Zorvane, RetrieveOnce) {
  // Still running: pending after one GET.
  fake.route("GET", "/v1/parse/r1", FakeResponse::json(200, std::string(kProcessing)));
  auto pending = run_sync(retrieve_parse(job(), options()));
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(std::holds_alternative<JobPending>(*pending));
  EXPECT_EQ(gets(), std::vector<std::string>{"/v1/parse/r1"});

  // Expired: failed, and the conversion's error is not an error of the call.
  fake.route("GET", "/v1/parse/r1", FakeResponse::json(200, R"({"id":"r1","status":"expired"})"));
  // An expired job is a successful call returning JobFailed; its retryable provider error carries
  // the job id.
  auto expired = run_sync(retrieve_parse(job(), options()));
  ASSERT_TRUE(expired.has_value());
  ASSERT_TRUE(std::holds_alternative<JobFailed>(*expired));
  EXPECT_EQ(std::get<JobFailed>(*expired).error,
            zorvane_failure(ErrorKind::provider,
                            "request expired before it settled (it is free); send it again", true,
                            std::nullopt, "r1"));

  // Settled: the result fetched with the layout chosen at submit.
  fake.route("GET", "/v1/parse/r1", FakeResponse::json(200, std::string(kSettled)));
  // The expand list comes from the layout member of the handle's state: only a boolean false gives
  // "markdown", while true, no state or a non-boolean value give "markdown,layout".
  struct Case {
    std::optional<Json> state;
    std::string expand;
  } cases[] = {
      {Json::parse(R"({"layout":false})"), "markdown"},
      {Json::parse(R"({"layout":true})"), "markdown,layout"},
      {std::nullopt, "markdown,layout"},
      {Json::parse(R"({"layout":"no"})"), "markdown,layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expand);
    size_t before = gets().size();
    auto done = run_sync(retrieve_parse(job("r1", c.state), options()));
    ASSERT_TRUE(done.has_value()) << error_display(done.error());
    ASSERT_TRUE(std::holds_alternative<JobSucceeded>(*done));
    EXPECT_EQ(std::get<JobSucceeded>(*done).response.markdown, "# Hello");
    auto all = gets();
    std::vector<std::string> after(all.begin() + before, all.end());
    EXPECT_EQ(after, (std::vector<std::string>{"/v1/parse/r1", "/v1/parse/r1?expand=" + c.expand}));
  }

  // Failures of the call carry the job's id.
  fake.route("GET", "/v1/parse/r1", FakeResponse::json(404, R"({"error":{"code":"not_found"}})"));
  // An HTTP failure of the call is returned as an error of the call, not as JobFailed, and carries
  // the job id.
  EXPECT_EQ(test::failure_of(run_sync(retrieve_parse(job(), options()))),
            zorvane_failure(ErrorKind::bad_request, "not_found", false, 404, "r1"));
  size_t sent = fake.request_count();
  // An id with an underscore is refused as input before any request is made.
  EXPECT_EQ(test::failure_of(run_sync(retrieve_parse(job("r_1"), options()))),
            zorvane_failure(ErrorKind::input, "zorvane: invalid request id 'r_1'", false,
                            std::nullopt, "r_1"));
  EXPECT_EQ(fake.request_count(), sent);
}

TEST_F(Zorvane, OtherModesAndWebhooks) {
  // OCR runs over the default parse routes; the settled markdown "# Hello" comes back as the text
  // "Hello".
  auto text = run_sync(run_ocr(pdf_request(1)));
  ASSERT_TRUE(text.has_value()) << error_display(text.error());
  EXPECT_EQ(text->text, "Hello");

  auto extract = run_sync(run_extract(
      test::fake_extract_request(fake, std::string(test::kZorvaneModel), Json::object())));
  // Extraction with this provider's model is refused as unsupported_model.
  EXPECT_EQ(test::failure_of(extract).kind, ErrorKind::unsupported_model);

  // Both an empty payload and a well-formed status payload are refused in the same way.
  for (const char* payload : {"{}", R"({"id":"r1","status":"done"})"}) {
    EXPECT_EQ(test::failure_of(run_parse_webhook("zorvane", Json::parse(payload))),
              zorvane_failure(ErrorKind::input,
                              "zorvane sends no webhooks; poll the job with retrieve_parse", false));
  }
}

}  // namespace
}  // namespace vantorel

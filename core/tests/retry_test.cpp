// Deadlines, back-off, the retry loop and job polling. The loops run through
// the real HTTP engine against the fake service, with the test time scale so
// that whole back-off and polling schedules take milliseconds.
#include "retry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "http.hpp"
#include "support/fake_http.hpp"
#include "support/outcome.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::TimeScale;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test::FakeHttpServer;
using test::FakeResponse;

using test::Outcome;

// One exchange as a provider writes it: POST a JSON body afresh, read the reply.
struct Exchange {
  std::string url;
  Deadline deadline;
  std::string method = "POST";

  Task<Result<std::string>> operator()() const {
    HttpRequest r;
    r.method = method;
    r.url = url;
    if (method == "POST") r.body = json_body(Json{{"document", "doc-1"}});
    r.timeout = time_left(deadline);
    auto client = shared_http_client();
    if (!client) co_return fail(client.error());
    auto reply = co_await (*client)->send(std::move(r));
    if (!reply) co_return fail(reply.error());
    co_return read_checked_body(std::move(*reply), "acme");
  }
};

Result<std::string> retry_sync(const std::string& url, std::uint32_t max_retries,
                               double timeout_secs = 600) {
  Deadline deadline = start_deadline(timeout_secs);
  return run_sync(send_with_retry("acme", RetryPolicy{.max_retries = max_retries}, deadline,
                                  Exchange{url, deadline}));
}

double delay_secs(const std::string& text) {
  // "312.5ms", "1.25s", "800µs", "0ns"
  size_t unit = text.find_first_not_of("0123456789.");
  double v = std::stod(text.substr(0, unit));
  std::string u = text.substr(unit);
  if (u == "s") return v;
  if (u == "ms") return v / 1e3;
  if (u == "\u00b5s") return v / 1e6;
  return v / 1e9;
}

// ---- Deadline ---------------------------------------------------------------

TEST(Deadline, BudgetFromTimeoutSecs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double secs;
    nanoseconds budget;
  } cases[] = {
      {0.0, 1ms},
      {-5.0, 1ms},
      {nan, 1ms},
      {0.0005, 1ms},
      {0.001, 1ms},
      {2.5, 2500ms},
      {300.0, 300s},
      {inf, nanoseconds(static_cast<std::int64_t>(kMaxBudgetSecs * 1e9))},
      {1e300, nanoseconds(static_cast<std::int64_t>(kMaxBudgetSecs * 1e9))},
  };
  for (const auto& c : cases) EXPECT_EQ(start_deadline(c.secs).budget, c.budget) << c.secs;
}

TEST(Deadline, ExpiresAtTheBudgetAndFloorsTheRequestTimeout) {
  Deadline fresh = start_deadline(10);
  EXPECT_TRUE(check_deadline(fresh, "acme", "sending request").has_value());
  EXPECT_GT(time_left(fresh), 9s);

  Deadline spent;
  spent.budget = 5s;
  spent.started = runtime_now() - 5s;  // elapsed equal to the budget counts as expired
  auto r = check_deadline(spent, "acme", "waiting for job to finish");
  ASSERT_FALSE(r.has_value());
  Error want = make_error(ErrorKind::timeout, "deadline exceeded while waiting for job to finish",
                          true);
  want.provider = "acme";
  EXPECT_EQ(r.error(), want);
  EXPECT_EQ(time_left(spent), 1ms);
  EXPECT_EQ(time_remaining(spent), 0ns);
}

// ---- Back-off and its pieces --------------------------------------------------

TEST(Backoff, DelaysStayInTheirBands) {
  RetryPolicy policy;
  const double lows[] = {0.25, 0.5, 1, 2, 4, 8, 10, 10, 10};
  for (std::uint32_t attempt = 0; attempt < 9; ++attempt) {
    for (int i = 0; i < 500; ++i) {
      double d = std::chrono::duration<double>(backoff_delay(policy, attempt)).count();
      ASSERT_GE(d, lows[attempt]) << attempt;
      ASSERT_LT(d, 2 * lows[attempt]) << attempt;
    }
  }
  // Huge attempt numbers and delays saturate instead of overflowing.
  auto capped = backoff_delay(policy, std::numeric_limits<std::uint32_t>::max());
  EXPECT_GE(capped, 10s);
  EXPECT_LT(capped, 20s);
  RetryPolicy wide{.base_delay = nanoseconds::max() / 2, .max_delay = nanoseconds::max()};
  EXPECT_GT(backoff_delay(wide, 16), nanoseconds::max() / 4);
}

TEST(Backoff, TransientKinds) {
  auto status = [](ErrorKind k, std::optional<std::uint16_t> s) {
    Error e = make_error(k, "x", true);
    e.status_code = s;
    return e;
  };
  EXPECT_TRUE(is_transient(status(ErrorKind::rate_limit, 429)));
  EXPECT_TRUE(is_transient(status(ErrorKind::network, std::nullopt)));
  for (std::uint16_t s : {500, 502, 503, 504})
    EXPECT_TRUE(is_transient(status(ErrorKind::provider, s))) << s;
  for (std::uint16_t s : {501, 505, 520, 302})
    EXPECT_FALSE(is_transient(status(ErrorKind::provider, s))) << s;
  EXPECT_FALSE(is_transient(status(ErrorKind::provider, std::nullopt)));
  for (ErrorKind k : {ErrorKind::timeout, ErrorKind::authentication, ErrorKind::bad_request,
                      ErrorKind::unsupported_model, ErrorKind::input})
    EXPECT_FALSE(is_transient(status(k, 503)));
  // The flag plays no part.
  Error flagged = status(ErrorKind::bad_request, 400);
  flagged.retryable = true;
  EXPECT_FALSE(is_transient(flagged));
}

TEST(Backoff, DurationText) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0ns"},          {999ns, "999ns"},       {800us, "800\u00b5s"},
      {1500ns, "1.5\u00b5s"}, {312500us, "312.5ms"},  {1ms, "1ms"},
      {1500ms, "1.5s"},      {20s, "20s"},           {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(412'345'678), "412.345678ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(Poll, IntervalGrowsByHalfUpToTheCap) {
  const double want[] = {1, 1.5, 2.25, 3.375, 5.0625, 7.59375, 8, 8, 8};
  nanoseconds interval = 1s;
  for (double w : want) {
    EXPECT_EQ(interval, nanoseconds(static_cast<std::int64_t>(w * 1e9)));
    interval = next_poll_interval(interval, 8s);
  }
}

// ---- The retry loop through the engine --------------------------------------

TEST(SendWithRetry, RetriesTransientFailuresOnly) {
  TimeScale fast(0.0);
  FakeHttpServer fake;
  FakeResponse broken_gzip =
      FakeResponse::text(200, "not gzip").with_header("Content-Encoding", "gzip");
  struct Case {
    std::string name;
    FakeResponse reply;
    int sends;
  } cases[] = {
      {"429", FakeResponse::json(429, R"({"message":"slow down"})"), 3},
      {"500", FakeResponse::json(500, R"({"message":"oops"})"), 3},
      {"502", FakeResponse::text(502, "bad gateway"), 3},
      {"503", FakeResponse::json(503, R"({"error":{"message":"busy"}})"), 3},
      {"504", FakeResponse::text(504, "gateway timeout"), 3},
      {"400", FakeResponse::json(400, R"({"detail":"bad"})"), 1},
      {"401", FakeResponse::json(401, R"({"detail":"key"})"), 1},
      {"404", FakeResponse::json(404, "{}"), 1},
      {"422", FakeResponse::json(422, R"({"detail":[]})"), 1},
      {"501", FakeResponse::text(501, "not implemented"), 1},
      {"gzip", broken_gzip, 1},
  };
  for (auto& c : cases) {
    test::LogCapture logs;
    std::string path = "/retry/" + c.name;
    fake.route("POST", path, c.reply);
    size_t before = fake.request_count();
    auto got = retry_sync(fake.url(path), 2);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(fake.request_count() - before, static_cast<size_t>(c.sends)) << c.name;
    auto events = logs.lines_with("retrying after transient error");
    ASSERT_EQ(events.size(), static_cast<size_t>(c.sends - 1)) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_NE(events[i].find(" WARN "), std::string::npos);
      EXPECT_NE(events[i].find("vantorel_core::http"), std::string::npos);
      EXPECT_EQ(test::log_field(events[i], "provider"), "acme");
      EXPECT_EQ(test::log_field(events[i], "attempt"), std::to_string(i));
      double d = delay_secs(test::log_field(events[i], "delay"));
      EXPECT_GE(d, 0.25 * (1 << i)) << c.name;
      EXPECT_LT(d, 0.5 * (1 << i)) << c.name;
      EXPECT_EQ(test::log_field(events[i], "error"), error_display(got.error()));
    }
    // Every send carried the whole request again.
    for (const auto& req : fake.requests())
      if (req.path == path) EXPECT_EQ(req.body, R"({"document":"doc-1"})");
  }
}

TEST(SendWithRetry, LastErrorComesBackUnchanged) {
  TimeScale fast(0.0);
  FakeHttpServer fake;
  fake.route("POST", "/flaky",
             {FakeResponse::json(503, R"({"message":"first"})"),
              FakeResponse::json(502, R"({"message":"second"})"),
              FakeResponse::json(503, R"({"message":"third"})").with_header("X-Req", "3")});
  auto got = retry_sync(fake.url("/flaky"), 2);
  ASSERT_FALSE(got.has_value());
  Error want = make_error(ErrorKind::provider, "third", true);
  want.provider = "acme";
  want.status_code = 503;
  EXPECT_EQ(got.error(), want);

  fake.route("POST", "/recovers",
             {FakeResponse::json(429, "{}"), FakeResponse::json(200, R"({"ok":1})")});
  EXPECT_EQ(retry_sync(fake.url("/recovers"), 2), R"({"ok":1})");
}

TEST(SendWithRetry, ZeroRetriesSendsOnce) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  FakeHttpServer fake;
  fake.route("POST", "/busy", FakeResponse::json(503, R"({"message":"busy"})"));
  auto got = retry_sync(fake.url("/busy"), 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "busy");
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(logs.lines_with("retrying").empty());
}

TEST(SendWithRetry, NetworkFailuresAreRetriedTimeoutsAreNot) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  const test::ClosedPort refusing;
  const std::string closed_url = refusing.url("/x");
  auto refused = retry_sync(closed_url, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_EQ(logs.lines_with("retrying after transient error").size(), 2u);

  FakeHttpServer dropping;
  dropping.route("POST", "/drop", test::dropped_connection());
  auto dropped = retry_sync(dropping.url("/drop"), 2);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, ErrorKind::network);
  EXPECT_GE(dropping.request_count(), 3u);

  // The request's own time-out is the deadline's time left; its failure is
  // final. (A loaded machine may spend the budget before the request is
  // read: then the server has none.)
  FakeHttpServer slow;
  slow.route("POST", "/slow", FakeResponse::json(200, "{}").after(10s));
  const size_t retries_before = logs.lines_with("retrying after transient error").size();
  auto timed_out = retry_sync(slow.url("/slow"), 2, 0.2);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::timeout);
  EXPECT_LE(slow.request_count(), 1u);
  EXPECT_EQ(logs.lines_with("retrying after transient error").size(), retries_before);
}

double secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// An exchange that notes, as each attempt ends, the wait time skipped so far
// and the deadline's clock.
struct TimedExchange {
  Exchange exchange;
  std::vector<nanoseconds>* skipped;
  std::vector<std::chrono::steady_clock::time_point>* ended;

  Task<Result<std::string>> operator()() const {
    auto result = co_await exchange();
    ended->push_back(runtime_now());
    skipped->push_back(test::skipped_wait_time());
    co_return result;
  }
};

TEST(SendWithRetry, TheDeadlineCutsTheBackoff) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  FakeHttpServer fake;
  fake.route("POST", "/busy", FakeResponse::json(503, R"({"message":"busy"})"));
  // Waits cost no real time here, so a budget far above what any machine
  // spends on the requests: at least two waits fit (the first is under
  // 0.5 s), and ten never do (they are at least 55.75 s).
  const double budget = 30.0;
  std::vector<nanoseconds> skipped;
  std::vector<std::chrono::steady_clock::time_point> ended;
  Deadline deadline = start_deadline(budget);
  const nanoseconds skipped_before = test::skipped_wait_time();
  auto got = run_sync(send_with_retry("acme", RetryPolicy{.max_retries = 10}, deadline,
                                      TimedExchange{{fake.url("/busy"), deadline}, &skipped, &ended}));
  const nanoseconds skipped_after = test::skipped_wait_time();
  double elapsed = secs(runtime_now() - deadline.started);
  ASSERT_FALSE(got.has_value());
  Error want = make_error(ErrorKind::timeout, "deadline exceeded while sending request", true);
  want.provider = "acme";
  EXPECT_EQ(got.error(), want);

  auto events = logs.lines_with("retrying after transient error");
  ASSERT_GE(events.size(), 2u);
  // No send after the cut wait: one send per event.
  EXPECT_EQ(fake.request_count(), events.size());
  ASSERT_EQ(ended.size(), events.size());
  double waited = 0;
  for (const auto& e : events) waited += delay_secs(test::log_field(e, "delay"));
  // The waits fill the budget (requests take the rest, in real time), and the
  // call ends at it: the waits logged are the waits made, the last of them
  // ends at the deadline, not past it, and nothing is waited after it.
  EXPECT_LE(waited, budget);
  EXPECT_NEAR(waited, secs(skipped_after - skipped_before), 1e-4);
  double last = delay_secs(test::log_field(events.back(), "delay"));
  size_t n = events.size() - 1;
  EXPECT_LT(last, std::min(0.5 * (1 << n), 20.0));  // cut below its band's top
  EXPECT_NEAR(secs(skipped_after - skipped.back()), last, 1e-4);
  // Not a band's worth past it (a few milliseconds allowed between this
  // reading of the clock and the call's own).
  EXPECT_LE(secs(ended.back() - deadline.started) + last, budget + 0.02);
  EXPECT_GE(elapsed, budget);
}

// ---- Polling through the engine --------------------------------------------

struct JobStatusProbe {
  Task<Result<std::string>> operator()() const {
    auto client = shared_http_client();
    HttpRequest r;
    r.url = url;
    r.timeout = time_left(*deadline);
    times->push_back(runtime_now());
    if (skipped) skipped->push_back(test::skipped_wait_time());
    auto reply = co_await (*client)->send(std::move(r));
    if (!reply) co_return fail(reply.error());
    co_return read_checked_body(std::move(*reply), "acme");
  }
  std::string url;
  const Deadline* deadline;
  std::vector<std::chrono::steady_clock::time_point>* times;
  std::vector<nanoseconds>* skipped = nullptr;  // the wait time skipped at each send
};

TEST(PollUntil, WaitsGrowToTheCapAndStopAtTheTerminalStatus) {
  TimeScale fast(0.0);
  FakeHttpServer fake;
  std::vector<FakeResponse> replies(8, FakeResponse::json(200, "pending"));
  replies.push_back(FakeResponse::json(200, "done"));
  fake.route("GET", "/job", replies);
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<nanoseconds> skipped;
  Deadline deadline = start_deadline(600);
  auto got = run_sync(poll_until(PollPolicy{1s, 8s, "acme", deadline},
                                 JobStatusProbe{fake.url("/job"), &deadline, &times, &skipped},
                                 [](const std::string& s) { return s == "done"; }));
  ASSERT_EQ(got, "done");
  ASSERT_EQ(times.size(), 9u);
  const double want[] = {1, 1.5, 2.25, 3.375, 5.0625, 7.59375, 8, 8};
  for (size_t i = 0; i < 8; ++i) {
    double gap = secs(times[i + 1] - times[i]);
    EXPECT_GE(gap, want[i]) << i;
    // The wait is all of the gap that is not real time: the request itself
    // takes the rest.
    EXPECT_NEAR(secs(skipped[i + 1] - skipped[i]), want[i], 1e-4) << i;
  }
}

TEST(PollUntil, TheDeadlineCutsTheLastWait) {
  TimeScale fast(0.0);
  FakeHttpServer fake;
  fake.route("GET", "/job", FakeResponse::json(200, "pending"));
  std::vector<std::chrono::steady_clock::time_point> times;
  std::vector<nanoseconds> skipped;
  Deadline deadline = start_deadline(5.0);
  const nanoseconds skipped_before = test::skipped_wait_time();
  auto got = run_sync(poll_until(PollPolicy{1s, 8s, "acme", deadline},
                                 JobStatusProbe{fake.url("/job"), &deadline, &times, &skipped},
                                 [](const std::string& s) { return s == "done"; }));
  const nanoseconds skipped_after = test::skipped_wait_time();
  double elapsed = secs(runtime_now() - deadline.started);
  ASSERT_FALSE(got.has_value());
  Error want = make_error(ErrorKind::timeout, "deadline exceeded while waiting for job to finish",
                          true);
  want.provider = "acme";
  EXPECT_EQ(got.error(), want);
  // Polls after 0, 1, 2.5 and 4.75 s of waiting, each while it fits in the
  // budget beside the real time the requests take (all four while those take
  // under 0.25 s); the next wait (3.375 s after the fourth) is cut to the
  // budget: it ends at the deadline, not past it, and no poll follows.
  const double waited_at_poll[] = {0, 1, 2.5, 4.75};
  const double next_wait[] = {1, 1.5, 2.25, 3.375};
  EXPECT_EQ(fake.request_count(), times.size());
  ASSERT_GE(times.size(), 1u);
  ASSERT_LE(times.size(), 4u);
  for (size_t i = 0; i < times.size(); ++i)
    EXPECT_NEAR(secs(skipped[i] - skipped_before), waited_at_poll[i], 1e-4) << i;
  const double last_wait = secs(skipped_after - skipped.back());
  EXPECT_LT(last_wait, next_wait[times.size() - 1]);
  EXPECT_LE(secs(times.back() - deadline.started) + last_wait, 5.0 + 0.02);
  EXPECT_GE(elapsed, 5.0);
}

TEST(PollUntil, AStatusErrorEndsThePolling) {
  TimeScale fast(0.0);
  FakeHttpServer fake;
  fake.route("GET", "/job",
             {FakeResponse::json(200, "pending"), FakeResponse::json(503, R"({"message":"x"})")});
  std::vector<std::chrono::steady_clock::time_point> times;
  Deadline deadline = start_deadline(600);
  auto got = run_sync(poll_until(PollPolicy{1s, 8s, "acme", deadline},
                                 JobStatusProbe{fake.url("/job"), &deadline, &times},
                                 [](const std::string& s) { return s == "done"; }));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status_code, 503);
  EXPECT_EQ(fake.request_count(), 2u);
}

// ---- Cancellation -----------------------------------------------------------

TEST(Cancel, DuringBackoffNothingMoreIsSent) {
  test::LogCapture logs;
  FakeHttpServer fake;
  fake.route("POST", "/busy", FakeResponse::json(503, R"({"message":"busy"})"));
  Deadline deadline = start_deadline(600);
  auto out = std::make_shared<Outcome<std::string>>();
  // A long back-off, so the call is surely waiting in it when cancelled.
  RetryPolicy slow{.base_delay = 60s, .max_delay = 60s, .max_retries = 5};
  CallHandle call = spawn_call<std::string>(
      send_with_retry("acme", slow, deadline, Exchange{fake.url("/busy"), deadline}),
      Outcome<std::string>::sink(out));
  ASSERT_TRUE(logs.wait_for_line("retrying", 60s));
  call.cancel();
  ASSERT_TRUE(out->wait(5s));
  EXPECT_FALSE(out->value->has_value());
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(logs.lines_with("retrying").size(), 1u);
}

TEST(Cancel, DuringAPollWaitNothingMoreIsSent) {
  FakeHttpServer fake;
  fake.route("GET", "/job", FakeResponse::json(200, "pending"));
  std::vector<std::chrono::steady_clock::time_point> times;
  Deadline deadline = start_deadline(600);
  auto out = std::make_shared<Outcome<std::string>>();
  // The status is judged once its reply is read; the wait follows at once,
  // on the call's strand, before a cancel posted there can run.
  auto judged = std::make_shared<Outcome<std::string>>();
  CallHandle call = spawn_call<std::string>(
      poll_until(PollPolicy{60s, 60s, "acme", deadline},
                 JobStatusProbe{fake.url("/job"), &deadline, &times},
                 [judged](const std::string& s) {
                   Outcome<std::string>::sink(judged)(Result<std::string>(s));
                   return s == "done";
                 }),
      Outcome<std::string>::sink(out));
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  ASSERT_TRUE(judged->wait(60s));
  call.cancel();
  ASSERT_TRUE(out->wait(5s));
  EXPECT_FALSE(out->value->has_value());
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace vantorel

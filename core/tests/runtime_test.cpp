// The shared runtime: spawned calls deliver exactly once, cancellation stops a
// call at its current wait, blocking work runs off the worker pool, and the
// test time scale keeps the runtime clock whole.
#include "runtime.hpp"

#include <gtest/gtest.h>

#include "http.hpp"
#include "support/outcome.hpp"
#include "support/provider_fixture.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "call_mark.hpp"
#include "redact.hpp"
#include "support/fake_http.hpp"

namespace vantorel {
namespace {

using test::TimeScale;

using namespace std::chrono_literals;
namespace asio = boost::asio;

using test::Outcome;

TEST(Runtime, RunSyncReturnsTheTaskResult) {
  auto ok = run_sync([]() -> Task<Result<int>> {
    co_await sleep_for(1ms);
    co_return 42;
  }());
  EXPECT_EQ(ok, 42);
  auto err = run_sync([]() -> Task<Result<int>> { co_return fail(input_error("bad")); }());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), input_error("bad"));
}

TEST(Runtime, AThrowingTaskGivesAnErrorNotACrash) {
  auto r = run_sync([]() -> Task<Result<int>> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
    co_return 1;
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::provider);
  EXPECT_EQ(r.error().message, "internal error: boom");
}

TEST(Runtime, SpawnedCallDeliversOnceOffTheCallerThread) {
  auto out = std::make_shared<Outcome<std::thread::id>>();
  auto caller = std::this_thread::get_id();
  CallHandle call = spawn_call<std::thread::id>(
      []() -> Task<Result<std::thread::id>> {
        co_await sleep_for(1ms);
        co_return std::this_thread::get_id();
      }(),
      Outcome<std::thread::id>::sink(out));
  ASSERT_TRUE(out->wait(5s));
  ASSERT_TRUE(out->value->has_value());
  EXPECT_NE(***out->value, caller);
  call.cancel();  // after the end: no effect, no second delivery
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out->calls, 1);
}

TEST(Runtime, CancelStopsATimerWait) {
  auto out = std::make_shared<Outcome<int>>();
  std::atomic<bool> resumed{false};
  CallHandle call = spawn_call<int>(
      [](std::atomic<bool>* flag) -> Task<Result<int>> {
        co_await sleep_for(60s);
        flag->store(true);
        co_return 1;
      }(&resumed),
      Outcome<int>::sink(out));
  std::this_thread::sleep_for(20ms);
  std::thread([call] { call.cancel(); }).join();  // from any thread
  ASSERT_TRUE(out->wait(5s));
  EXPECT_FALSE(out->value->has_value());
  EXPECT_FALSE(resumed.load());
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndEndsACancelledCall) {
  // The result comes back on the call's executor, from a blocking-pool thread.
  auto r = run_sync([]() -> Task<Result<bool>> {
    auto worker = std::this_thread::get_id();
    auto ran_on = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return ran_on != worker;
  }());
  EXPECT_EQ(r, true);

  // Cancelled while the work runs: the work finishes (it may use the frame),
  // and the call goes no further.
  auto out = std::make_shared<Outcome<int>>();
  std::atomic<bool> release{false};
  std::atomic<bool> after{false};
  std::atomic<bool> started{false};
  CallHandle call = spawn_call<int>(
      [](std::atomic<bool>* started, std::atomic<bool>* release,
         std::atomic<bool>* after) -> Task<Result<int>> {
        int local = 0;
        co_await run_blocking_erased([&] {
          started->store(true);
          while (!release->load()) std::this_thread::sleep_for(1ms);
          local = 7;
        });
        after->store(local == 7);
        co_await sleep_for(1ms);
        co_return local;
      }(&started, &release, &after),
      Outcome<int>::sink(out));
  while (!started.load()) std::this_thread::sleep_for(1ms);
  call.cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(out->value.has_value());  // still waiting for the work
  release.store(true);
  ASSERT_TRUE(out->wait(5s));
  EXPECT_FALSE(out->value->has_value());
  EXPECT_FALSE(after.load());
}

// Work a call runs beside its body, as a page request of a call cancelled
// while its reply arrives: waits on the blocking pool until the test lets it
// go, then reports a text quoting the call's own credential.
constexpr std::string_view kOwnCredential = "gw-pass-7Qm2x9Lr";

struct LateWork {
  std::atomic<std::uint64_t> call{0};
  test::ReplyGate release;
  std::promise<void> started, ended;
  std::promise<std::string> reported;
};

Task<void> late_work(std::shared_ptr<LateWork> work) {
  co_await run_blocking_erased([&work] {
    work->started.set_value();
    work->release.wait();
  });
  work->reported.set_value(redact("gateway refused " + std::string(kOwnCredential)));
}

Task<Result<std::uint64_t>> call_with_late_work(std::shared_ptr<LateWork> work,
                                                bool until_cancelled) {
  register_call_secret(kOwnCredential);
  work->call = current_call_id();
  // Awaited in a statement of its own: g++ 12 destroys a lambda's captures
  // twice in a statement that also awaits.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, as_call_work(late_work(work)),
                 [work](std::exception_ptr) { work->ended.set_value(); });
  if (until_cancelled) co_await sleep_for(std::chrono::hours(1));
  co_return current_call_id();
}

TEST(Runtime, ACallsScopeLastsUntilTheWorkItSpawnedEnds) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "answered");
    auto work = std::make_shared<LateWork>();
    auto out = std::make_shared<Outcome<std::uint64_t>>();
    auto started = work->started.get_future();
    auto reported = work->reported.get_future();
    auto ended = work->ended.get_future();
    CallHandle call = spawn_call<std::uint64_t>(call_with_late_work(work, cancelled),
                                                Outcome<std::uint64_t>::sink(out));
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    if (cancelled) call.cancel();
    ASSERT_TRUE(out->wait(30s));
    // The caller has its answer (nothing, once cancelled); the work is still
    // the call's, and so is the credential.
    ASSERT_EQ(out->value->has_value(), !cancelled);
    const std::uint64_t id = work->call;
    ASSERT_NE(id, 0u);
    {
      CallMark mark(id);
      EXPECT_EQ(redact(std::string(kOwnCredential)), "[redacted]");
    }
    work->release.open();
    ASSERT_EQ(reported.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reported.get(), "gateway refused [redacted]");
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    // With the work over, the scope is gone though the handle is kept: the
    // credential is no longer the call's, even in a text redacted as it.
    CallMark mark(id);
    EXPECT_EQ(redact(std::string(kOwnCredential)), kOwnCredential);
  }
}

TEST(Runtime, TimeScaleSkipsWaitsButNotTheirLengthOnTheClock) {
  TimeScale fast(0.001);
  auto r = run_sync([]() -> Task<Result<std::int64_t>> {
    auto before = runtime_now();
    auto real_before = std::chrono::steady_clock::now();
    co_await sleep_for(20s);
    auto virtual_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(runtime_now() - before).count();
    auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - real_before)
                       .count();
    co_return real_ms < 5000 ? virtual_ms : -1;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(*r, 20'000);
  EXPECT_LT(*r, 25'000);
}

TEST(Processors, CpuLimitsRoundUpAndNoLimitIsNone) {
  struct Case {
    std::string_view quota, period;
    std::optional<unsigned> processors;
  };
  for (const Case& c : std::vector<Case>{
           {"max", "100000", std::nullopt},
           {"-1", "100000", std::nullopt},
           {"200000", "100000", 2u},
           {"150000", "100000", 2u},
           {"50000", "100000", 1u},
           {"1", "100000", 1u},
           {"100000", "0", std::nullopt},
           {"", "", std::nullopt},
           {"12x", "100000", std::nullopt},
       })
    EXPECT_EQ(processors_of_cpu_limit(c.quota, c.period), c.processors)
        << c.quota << " " << c.period;
}

size_t threads_of_this_process() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A process narrowed to one processor (taskset -c 0) gets one worker and one
// HTTP engine thread. In a child: its pools are built afresh after the fork.
TEST(Processors, ThreadsFollowTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(90);
    unsetenv("VANTOREL_TEST_PROCESSORS");  // the suites may run with one set
    if (usable_processors() != 1) _exit(91);
    const size_t start = threads_of_this_process();
    (void)runtime_executor();
    const size_t workers = threads_of_this_process() - start;
    if (!shared_http_client()) _exit(92);
    const size_t engines = threads_of_this_process() - start - workers;
    _exit(static_cast<int>(std::min<size_t>(workers, 9) * 10 + std::min<size_t>(engines, 9)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11) << "workers * 10 + engine threads";
}

// VANTOREL_TEST_PROCESSORS stands in for the machine's count, affinity and
// all: a worker per processor, an engine per 4 of them (1 to 4). A value
// that is no count from 1 to 1024 is ignored.
TEST(Processors, TheTestSettingStandsInForTheMachine) {
  struct Case {
    const char* value;
    unsigned processors;  // 0: the machine's
  };
  const Case cases[] = {{"1", 1},   {"3", 3},     {"12", 12},  {"16", 16},
                        {"64", 64}, {"1024", 1024}, {"0", 0},  {"1025", 0},
                        {"-4", 0},  {"4x", 0},    {" 4", 0},   {"", 0}};
  for (const Case& c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      unsetenv("VANTOREL_TEST_PROCESSORS");
      const unsigned machine = usable_processors();
      setenv("VANTOREL_TEST_PROCESSORS", c.value, 1);
      const unsigned n = usable_processors();
      if (n != (c.processors == 0 ? machine : c.processors)) _exit(1);
      if (n > 64) _exit(0);  // a thousand threads say nothing more
      const size_t start = threads_of_this_process();
      (void)runtime_executor();
      const size_t workers = threads_of_this_process() - start;
      auto client = shared_http_client();
      if (!client) _exit(2);
      const size_t engines = threads_of_this_process() - start - workers;
      const size_t want = std::clamp<size_t>(n / 4, 1, 4);
      if (workers != n) _exit(3);
      if (engines != want || (*client)->engine_count() != want) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "VANTOREL_TEST_PROCESSORS=\"" << c.value << "\": 1 count, 3 workers, 4 engines";
  }
}

}  // namespace
}  // namespace vantorel

// The shared runtime: spawned calls deliver exactly once, cancellation stops a
// call at its current wait, blocking work runs off the worker pool, and the
// test time scale keeps the runtime clock whole.
#include "runtime.hpp"

#include <gtest/gtest.h>

#include "support/outcome.hpp"
#include "support/provider_fixture.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

namespace vantorel {
namespace {

using test::TimeScale;

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace vantorel

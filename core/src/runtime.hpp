// The shared asynchronous runtime: a worker pool (one thread per
// processor), a pool for blocking work, and timers. Built on first use,
// never destroyed. Only the light awaitable header is included here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vantorel {

template <class T>
using Task = boost::asio::awaitable<T>;

// Executor of the worker pool.
boost::asio::any_io_executor runtime_executor();

// Runs `work` on the blocking pool and resumes the caller on its own
// executor. Completes only after `work` has returned, even when the call is
// cancelled meanwhile, so `work` may refer to the caller's frame.
Task<void> run_blocking_erased(std::function<void()> work);

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F work) {
  std::optional<std::invoke_result_t<F&>> out;
  co_await run_blocking_erased([&] { out.emplace(work()); });
  co_return std::move(*out);
}

// Waits `d` on a timer of the caller's executor (never a blocked worker).
// Every back-off, poll and Retry-After wait goes through here so tests can
// scale time. Cancellation of the call ends the wait early.
Task<void> sleep_for(std::chrono::nanoseconds d);

// Test hook: waits of sleep_for last d × factor (default 1.0).
void set_time_scale_for_tests(double factor);

}  // namespace vantorel

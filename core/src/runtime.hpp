// The shared asynchronous runtime: a worker pool (one thread per
// processor), a pool for blocking work, and timers. Built on first use,
// never destroyed. Only the light awaitable header is included here.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "redact.hpp"

namespace vantorel {

template <class T>
using Task = boost::asio::awaitable<T>;

// Executor of the worker pool.
boost::asio::any_io_executor runtime_executor();

// Processors this process may run on: its affinity mask, lowered by a
// cgroup CPU quota where one is set (rounded up); at least 1, read afresh
// each time. The worker pool has one thread per processor counted so.
// VANTOREL_TEST_PROCESSORS (1 to 1024), where set, is the count instead.
unsigned usable_processors();

// The processors a cgroup CPU limit allows: `quota` and `period` as written
// in cgroup v2's "cpu.max" ("max 100000", "150000 100000") or v1's
// cpu.cfs_quota_us and cpu.cfs_period_us ("-1" for none). Nothing for no
// limit or text that does not read.
std::optional<unsigned> processors_of_cpu_limit(std::string_view quota, std::string_view period);

// Registers the pools' fork handlers (also done on first use).
void runtime_ready_for_fork();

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

namespace detail {
template <class T>
Task<T> holding_call_scope([[maybe_unused]] CallSecrets hold, Task<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

// Work of the running call that runs apart from its body, spawned beside it
// on the call's executor (co_spawn): it holds the call's scope from now,
// before it first runs, until its frame ends, so what it reports after the
// body has ended (the call cancelled while a reply was arriving) is still
// redacted as the call's. Work the body awaits needs no hold.
template <class T>
Task<T> as_call_work(Task<T> work) {
  return detail::holding_call_scope<T>(CallSecrets(), std::move(work));
}

// Waits `d` on a timer of the caller's executor (never a blocked worker).
// Every back-off, poll and Retry-After wait goes through here so tests can
// scale time. Cancellation of the call ends the wait early.
Task<void> sleep_for(std::chrono::nanoseconds d);

// Test hook: waits of sleep_for last d × factor (default 1.0). The part of a
// wait that was skipped is added to runtime_now, so deadlines see the whole
// wait while the test spends only the scaled part of it.
void set_time_scale_for_tests(double factor);

// Test hook: the wait time skipped so far under a test time scale.
std::chrono::nanoseconds skipped_time_for_tests();

// The monotonic clock deadlines are measured on: steady_clock plus the wait
// time skipped under a test time scale (none outside tests).
std::chrono::steady_clock::time_point runtime_now();

// ---- Top-level calls ------------------------------------------------------

namespace detail {
struct CallState;
// Spawns `body` on a strand of its own with a cancellation slot; `done` runs
// once on that strand with the exception that ended the body (null when it
// returned) and whether cancel() had been called.
std::shared_ptr<CallState> spawn_erased(Task<void> body,
                                        std::function<void(std::exception_ptr, bool)> done);
void cancel_call(const std::shared_ptr<CallState>& state);
// Runs `body` on a strand of its own and blocks until it ends.
std::exception_ptr run_sync_erased(Task<void> body);
// Runs `body` like run_sync_erased, waiting for its end in slices of
// `slice`. After each slice without an end `interrupted()` is asked (on the
// waiting thread); when it answers true the call is cancelled and waited for
// at most `grace` more. `ended` tells whether the body ended while waited for.
struct SlicedWait {
  bool interrupted = false;
  bool ended = false;
  std::exception_ptr error;
};
SlicedWait run_sync_sliced_erased(Task<void> body, std::chrono::nanoseconds slice,
                                  std::chrono::nanoseconds grace,
                                  const std::function<bool()>& interrupted);
// The error a call reports when its body threw (never expected: the core
// returns errors as values). Nothing for the cancellation of a cancelled call.
std::optional<Error> error_from_exception(std::exception_ptr e, bool cancel_requested);

template <class T>
Task<void> store_result(Task<Result<T>> task, std::shared_ptr<std::optional<Result<T>>> out) {
  out->emplace(co_await std::move(task));
}
template <class T>
Task<void> store_result_at(Task<Result<T>> task, std::optional<Result<T>>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Handle on a spawned call. Dropping it leaves the call running.
class CallHandle {
 public:
  CallHandle() = default;
  explicit CallHandle(std::shared_ptr<detail::CallState> state) : state_(std::move(state)) {}

  // Emits terminal cancellation on the call's strand: the call stops at its
  // current wait (timer, HTTP transfer, blocking work) and sends nothing
  // more. Safe from any thread; no effect once the call has finished.
  void cancel() const {
    if (state_) detail::cancel_call(state_);
  }

 private:
  std::shared_ptr<detail::CallState> state_;
};

// Runs `task` on its own strand of the worker pool. `done` is called exactly
// once, on that strand: with the task's result, or with nothing when the
// call was cancelled before the task produced one.
template <class T>
CallHandle spawn_call(Task<Result<T>> task,
                      std::type_identity_t<std::function<void(std::optional<Result<T>>)>> done) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  auto body = detail::store_result<T>(std::move(task), out);
  return CallHandle(detail::spawn_erased(
      std::move(body),
      [out, done = std::move(done)](std::exception_ptr e, bool cancel_requested) mutable {
        if (!e && out->has_value()) {
          done(std::move(*out));
        } else if (auto err = detail::error_from_exception(e, cancel_requested)) {
          done(Result<T>(fail(std::move(*err))));
        } else {
          done(std::nullopt);
        }
      }));
}

// Runs `task` on the runtime and blocks the calling thread until it ends.
// For threads outside the runtime (a Python thread without the interpreter
// lock); a worker thread that blocks here could starve the pool.
template <class T>
Result<T> run_sync(Task<Result<T>> task) {
  std::optional<Result<T>> out;
  std::exception_ptr e = detail::run_sync_erased(detail::store_result_at<T>(std::move(task), &out));
  if (!e && out) return std::move(*out);
  return fail(*detail::error_from_exception(e, false));
}

// run_sync for a waiter that must stay responsive (a Python thread that
// has to run its signal handlers): between slices of waiting `interrupted()`
// is asked, and once it answers true the call is cancelled (transfers
// aborted, child processes killed, nothing more sent) and nothing is given,
// after the call has ended or `grace` has passed, whichever comes first.
template <class T>
std::optional<Result<T>> run_sync_interruptible(Task<Result<T>> task,
                                                std::chrono::nanoseconds slice,
                                                std::chrono::nanoseconds grace,
                                                const std::function<bool()>& interrupted) {
  // Shared with the body, which may outlive this frame after an interruption.
  auto out = std::make_shared<std::optional<Result<T>>>();
  detail::SlicedWait wait = detail::run_sync_sliced_erased(
      detail::store_result<T>(std::move(task), out), slice, grace, interrupted);
  if (wait.interrupted) return std::nullopt;
  if (!wait.error && *out) return std::move(**out);
  return Result<T>(fail(*detail::error_from_exception(wait.error, false)));
}

}  // namespace vantorel

#include "runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vantorel {

namespace asio = boost::asio;

namespace {

unsigned pool_size() { return std::max(2u, std::thread::hardware_concurrency()); }

// Both pools are leaked on purpose: destroying them at exit would join their
// threads while the interpreter shuts down. A forked child has none of the
// parent's threads, so there the pointers are dropped (the pools leaked, never
// touched again) and fresh pools are built on first use.
std::atomic<asio::thread_pool*> g_worker_pool{nullptr};
std::atomic<asio::thread_pool*> g_blocking_pool{nullptr};
std::mutex g_pool_mu;

void pools_prepare_fork() { g_pool_mu.lock(); }
void pools_after_fork_parent() { g_pool_mu.unlock(); }
void pools_after_fork_child() {
  g_worker_pool.store(nullptr, std::memory_order_relaxed);
  g_blocking_pool.store(nullptr, std::memory_order_relaxed);
  g_pool_mu.unlock();
}

asio::thread_pool& pool_of(std::atomic<asio::thread_pool*>& cell) {
  if (asio::thread_pool* p = cell.load(std::memory_order_acquire)) return *p;
  runtime_ready_for_fork();
  std::lock_guard lock(g_pool_mu);
  asio::thread_pool* p = cell.load(std::memory_order_relaxed);
  if (!p) {
    p = new asio::thread_pool(pool_size());
    cell.store(p, std::memory_order_release);
  }
  return *p;
}

asio::thread_pool& worker_pool() { return pool_of(g_worker_pool); }
asio::thread_pool& blocking_pool() { return pool_of(g_blocking_pool); }

std::atomic<double> g_time_scale{1.0};
std::atomic<std::int64_t> g_skipped_ns{0};

}  // namespace

void runtime_ready_for_fork() {
  static const bool hooked = [] {
    pthread_atfork(pools_prepare_fork, pools_after_fork_parent, pools_after_fork_child);
    return true;
  }();
  (void)hooked;
}

asio::any_io_executor runtime_executor() { return worker_pool().get_executor(); }

std::chrono::steady_clock::time_point runtime_now() {
  return std::chrono::steady_clock::now() +
         std::chrono::nanoseconds(g_skipped_ns.load(std::memory_order_relaxed));
}

void set_time_scale_for_tests(double factor) {
  if (!(factor >= 0.0)) factor = 0.0;
  g_time_scale.store(std::min(factor, 1.0), std::memory_order_relaxed);
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  d = std::max(d, std::chrono::nanoseconds(0));
  std::chrono::nanoseconds real = d;
  double scale = g_time_scale.load(std::memory_order_relaxed);
  if (scale < 1.0) {
    // Rounded up, so the real wait plus the skipped part is never short of d.
    real = std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(d.count()) * scale)));
    real = std::min(real, d);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, real);
  co_await timer.async_wait(asio::use_awaitable);
  if (real < d) g_skipped_ns.fetch_add((d - real).count(), std::memory_order_relaxed);
}

Task<void> run_blocking_erased(std::function<void()> work) {
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&work, &error](auto handler) {
        asio::post(blocking_pool(), [&work, &error, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          // Back on the caller's executor.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  // The work could not be stopped, but a call cancelled meanwhile goes no
  // further than this wait.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// ---- Top-level calls ------------------------------------------------------

namespace detail {

struct CallState {
  explicit CallState(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}

  asio::strand<asio::thread_pool::executor_type> strand;
  asio::cancellation_signal signal;
  // Touched only on the strand.
  bool finished = false;
  bool cancel_requested = false;
};

std::shared_ptr<CallState> spawn_erased(Task<void> body,
                                        std::function<void(std::exception_ptr, bool)> done) {
  auto state = std::make_shared<CallState>(asio::make_strand(worker_pool().get_executor()));
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, done = std::move(done)](std::exception_ptr e) mutable {
                       state->finished = true;
                       done(e, state->cancel_requested);
                     }));
  return state;
}

void cancel_call(const std::shared_ptr<CallState>& state) {
  asio::post(state->strand, [state] {
    if (state->finished || state->cancel_requested) return;
    state->cancel_requested = true;
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

namespace {

// What a synchronous caller waits on: the call's end and its exception.
struct SyncWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

auto finish_into(std::shared_ptr<SyncWaiter> waiter) {
  return [waiter = std::move(waiter)](std::exception_ptr e, bool) {
    std::lock_guard lock(waiter->mu);
    waiter->error = e;
    waiter->done = true;
    waiter->cv.notify_all();
  };
}

}  // namespace

std::exception_ptr run_sync_erased(Task<void> body) {
  auto waiter = std::make_shared<SyncWaiter>();
  spawn_erased(std::move(body), finish_into(waiter));
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->error;
}

SlicedWait run_sync_sliced_erased(Task<void> body, std::chrono::nanoseconds slice,
                                  std::chrono::nanoseconds grace,
                                  const std::function<bool()>& interrupted) {
  auto waiter = std::make_shared<SyncWaiter>();
  auto state = spawn_erased(std::move(body), finish_into(waiter));
  SlicedWait out;
  std::unique_lock lock(waiter->mu);
  for (;;) {
    if (waiter->cv.wait_for(lock, slice, [&] { return waiter->done; })) break;
    lock.unlock();
    bool stop = interrupted();
    lock.lock();
    if (stop) {
      out.interrupted = true;
      cancel_call(state);
      waiter->cv.wait_for(lock, grace, [&] { return waiter->done; });
      break;
    }
  }
  out.ended = waiter->done;
  if (out.ended) out.error = waiter->error;
  return out;
}

std::optional<Error> error_from_exception(std::exception_ptr e, bool cancel_requested) {
  if (!e) return make_error(ErrorKind::provider, "internal error: the call ended without a result");
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (cancel_requested && err.code() == asio::error::operation_aborted) return std::nullopt;
    return make_error(ErrorKind::provider, std::string("internal error: ") + err.what());
  } catch (const std::exception& err) {
    return make_error(ErrorKind::provider, std::string("internal error: ") + err.what());
  } catch (...) {
    return make_error(ErrorKind::provider, "internal error: unknown exception");
  }
}

}  // namespace detail

std::function<bool()> running_check(const asio::any_io_executor& executor) {
  using Strand = asio::strand<asio::thread_pool::executor_type>;
  if (const auto* strand = executor.target<Strand>())
    return [strand = *strand] { return strand.running_in_this_thread(); };
  return {};
}

}  // namespace vantorel

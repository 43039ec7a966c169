#include "runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sched.h>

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

#include "call_mark.hpp"
#include "redact.hpp"

namespace vantorel {

namespace asio = boost::asio;

namespace {

// The worker pool follows the processors; blocking work (file reads, child
// processes) waits more than it computes, so that pool never has fewer than
// two threads.
unsigned worker_pool_size() { return usable_processors(); }
unsigned blocking_pool_size() { return std::max(2u, usable_processors()); }

unsigned affinity_processors() {
  for (int n = 1024; n <= 1 << 20; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// VANTOREL_TEST_PROCESSORS=N (1 to 1024) stands in for the whole count, so
// the suites can run as on a machine of another size. Anything else is
// ignored.
std::optional<unsigned> processors_for_tests() {
  const char* text = std::getenv("VANTOREL_TEST_PROCESSORS");
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  unsigned n = 0;
  auto [ptr, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || ptr != end || n == 0 || n > 1024) return std::nullopt;
  return n;
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The lowest CPU limit of this process's cgroup and its ancestors, for
// cgroup v2 and the v1 "cpu" controller.
std::optional<unsigned> cgroup_processors() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<unsigned> best;
  auto consider = [&best](std::optional<unsigned> n) {
    if (n && (!best || *n < *best)) best = n;
  };
  while (std::getline(in, line)) {
    // "hierarchy:controllers:path"
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path.empty() || path.front() != '/') continue;
    bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    bool v1_cpu = false;
    for (size_t i = 0; i <= controllers.size();) {
      size_t j = controllers.find(',', i);
      if (j == std::string::npos) j = controllers.size();
      v1_cpu |= controllers.compare(i, j - i, "cpu") == 0;
      i = j + 1;
    }
    if (!v2 && !v1_cpu) continue;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controllers;
    for (;;) {
      std::string dir = root + (path == "/" ? "" : path);
      if (v2) {
        std::string text = read_small_file(dir + "/cpu.max");
        size_t space = text.find(' ');
        if (space != std::string::npos)
          consider(processors_of_cpu_limit(trimmed(std::string_view(text).substr(0, space)),
                                           trimmed(std::string_view(text).substr(space + 1))));
      } else {
        consider(processors_of_cpu_limit(trimmed(read_small_file(dir + "/cpu.cfs_quota_us")),
                                         trimmed(read_small_file(dir + "/cpu.cfs_period_us"))));
      }
      if (path == "/") break;
      size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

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

// `size` is asked only when the pool is built.
asio::thread_pool& pool_of(std::atomic<asio::thread_pool*>& cell, unsigned (*size)()) {
  if (asio::thread_pool* p = cell.load(std::memory_order_acquire)) return *p;
  runtime_ready_for_fork();
  std::lock_guard lock(g_pool_mu);
  asio::thread_pool* p = cell.load(std::memory_order_relaxed);
  if (!p) {
    p = new asio::thread_pool(size());
    cell.store(p, std::memory_order_release);
  }
  return *p;
}

asio::thread_pool& worker_pool() { return pool_of(g_worker_pool, worker_pool_size); }
asio::thread_pool& blocking_pool() { return pool_of(g_blocking_pool, blocking_pool_size); }

std::atomic<double> g_time_scale{1.0};
std::atomic<std::int64_t> g_skipped_ns{0};

}  // namespace

std::optional<unsigned> processors_of_cpu_limit(std::string_view quota, std::string_view period) {
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || v == 0) return std::nullopt;
    return v;
  };
  auto q = number(quota);
  auto p = number(period);
  if (!q || !p) return std::nullopt;  // "max", "-1": no limit
  std::uint64_t n = *q / *p + (*q % *p != 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, 1u << 20));
}

unsigned usable_processors() {
  if (auto n = processors_for_tests()) return *n;
  unsigned n = affinity_processors();
  if (auto limit = cgroup_processors()) n = std::min(n, *limit);
  return std::max(1u, n);
}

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

std::chrono::nanoseconds skipped_time_for_tests() {
  return std::chrono::nanoseconds(g_skipped_ns.load(std::memory_order_relaxed));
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
        // The work is its call's, on this thread too (what it logs is the
        // call's text).
        asio::post(blocking_pool(), [&work, &error, call = current_call_id(),
                                     handler = std::move(handler)]() mutable {
          try {
            CallMark mark(call);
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

namespace {

// A worker-pool executor that marks the thread with its call's number for as
// long as each function it runs takes (CallMark). A call's strand runs all
// of the call's work through one, inline runs included, so whatever code of
// the call runs on a thread can ask which call it is.
template <class Inner>
class MarkedExecutor {
 public:
  MarkedExecutor(Inner inner, std::uint64_t call) noexcept
      : inner_(std::move(inner)), call_(call) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> MarkedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), call_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> MarkedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), call_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([call = call_, f = std::forward<F>(f)]() mutable {
      CallMark mark(call);
      std::move(f)();
    });
  }

  friend bool operator==(const MarkedExecutor& a, const MarkedExecutor& b) noexcept {
    return a.call_ == b.call_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const MarkedExecutor& a, const MarkedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::uint64_t call_;
};

using CallExecutor = MarkedExecutor<asio::thread_pool::executor_type>;
using CallStrand = asio::strand<CallExecutor>;

std::atomic<std::uint64_t> g_next_call{1};

CallStrand new_call_strand(std::uint64_t call) {
  return CallStrand(CallExecutor(worker_pool().get_executor(), call));
}

}  // namespace

namespace detail {

struct CallState {
  explicit CallState(std::uint64_t id) : call(id), strand(new_call_strand(id)) {}

  std::uint64_t call;
  // The body's hold on the call's scope, let go when the body ends (never
  // kept by a handle on a finished call). Work spawned apart from the body
  // holds the scope too, until that work ends.
  std::optional<CallSecrets> secrets;
  CallStrand strand;
  asio::cancellation_signal signal;
  // Touched only on the strand.
  bool finished = false;
  bool cancel_requested = false;
};

namespace {

// The call's scope is made and let go on its strand, never on the thread
// that starts the call, which may hold the interpreter's lock meanwhile.
Task<void> in_call_scope(std::shared_ptr<CallState> state, Task<void> body) {
  state->secrets.emplace(state->call);
  co_await std::move(body);
}

}  // namespace

std::shared_ptr<CallState> spawn_erased(Task<void> body,
                                        std::function<void(std::exception_ptr, bool)> done) {
  auto state =
      std::make_shared<CallState>(g_next_call.fetch_add(1, std::memory_order_relaxed));
  asio::co_spawn(state->strand, in_call_scope(state, std::move(body)),
                 asio::bind_cancellation_slot(
                     state->signal.slot(),
                     [state, done = std::move(done)](std::exception_ptr e) mutable {
                       state->secrets.reset();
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

}  // namespace vantorel

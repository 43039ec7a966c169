/*
 * Implements the deadline arithmetic, randomised back-off, transient-error test, poll-interval
 * growth, duration text and retry log event that the send_with_retry and poll_until loops call
 * between attempts. A Deadline is only read after start_deadline fills it, so any number of waits
 * and checks can share one. Back-off draws from a per-thread generator, so concurrent retries
 * never contend for it.
 */
#include "retry.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "log.hpp"

namespace vantorel {

using std::chrono::nanoseconds;

namespace {

// Truncates toward zero. start_deadline caps seconds at kMaxBudgetSecs, so 1e9 s gives 1e18 ns,
// within the int64 range.
nanoseconds from_secs(double secs) {
  return nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

double to_secs(nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Seeded once per thread; a missing entropy source falls back to the clock
// and the thread id rather than failing (nothing depends on the sequence).
std::mt19937_64& thread_generator() {
  // The lambda runs once per thread, on that thread's first back-off.
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed = 0;
    try {
      std::random_device rd;
      // Two 32-bit draws joined into one 64-bit seed. std::random_device may throw when no entropy
      // source exists.
      seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      seed = static_cast<std::uint64_t>(
                 std::chrono::high_resolution_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>{}(std::this_thread::get_id());
    }
    return std::mt19937_64(seed);
  }();
  return gen;
}

}  // namespace

Deadline start_deadline(double timeout_secs) {
  Deadline d;
  d.started = runtime_now();
  // NaN compares false, so it takes the 1 ms floor.
  double secs = timeout_secs >= 0.001 ? timeout_secs : 0.001;
  // The negated test also catches +infinity: 1e12 or inf becomes 1e9 s.
  if (!(secs <= kMaxBudgetSecs)) secs = kMaxBudgetSecs;
  // Keeps the 1 ms floor whatever the double-to-integer truncation in from_secs yields.
  d.budget = std::max(from_secs(secs), nanoseconds(std::chrono::milliseconds(1)));
  return d;
}

nanoseconds time_remaining(const Deadline& deadline) {
  auto elapsed = runtime_now() - deadline.started;
  // Saturates at 0 instead of going negative once the budget is spent.
  if (elapsed >= deadline.budget) return nanoseconds(0);
  return deadline.budget - elapsed;
}

nanoseconds time_left(const Deadline& deadline) {
  return std::max(time_remaining(deadline), nanoseconds(std::chrono::milliseconds(1)));
}

Result<void> check_deadline(const Deadline& deadline, std::string_view provider,
                            std::string_view phase) {
  // Elapsed time equal to the budget already fails, matching time_remaining's 0 at that point.
  if (runtime_now() - deadline.started < deadline.budget) return {};
  Error e = make_error(ErrorKind::timeout, "deadline exceeded while " + std::string(phase), true);
  e.provider = std::string(provider);
  return fail(std::move(e));
}

nanoseconds backoff_delay(const RetryPolicy& policy, std::uint32_t attempt) {
  // The shift is capped at 16, so attempt 40 waits as long as attempt 16.
  unsigned shift = std::min<std::uint32_t>(attempt, 16);
  std::int64_t base = std::max<std::int64_t>(policy.base_delay.count(), 0);
  // If the shift would overflow int64, the value saturates. A negative base_delay counts as 0.
  std::int64_t d = base > (std::numeric_limits<std::int64_t>::max() >> shift)
                       ? std::numeric_limits<std::int64_t>::max()
                       : base << shift;
  d = std::min(d, policy.max_delay.count());
  // The top 53 bits over 2^53 give u in [0, 1), hence a factor in [0.5, 1). Example: base 500 ms,
  // attempt 1 gives d = 1 s, and u = 0.5 gives 0.75 s. Attempt 6 gives 32 s, capped to 20 s.
  double u = static_cast<double>(thread_generator()() >> 11) / 9007199254740992.0;  // 2^53
  return from_secs(to_secs(nanoseconds(d)) * (0.5 + 0.5 * u));
}

bool is_transient(const Error& error) {
  switch (error.kind) {
    case ErrorKind::rate_limit:
    case ErrorKind::network:
      return true;
    case ErrorKind::provider:
      // A provider error carrying no status code is never retried.
      if (!error.status_code) return false;
      switch (*error.status_code) {
        case 500:
        case 502:
        case 503:
        case 504:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

nanoseconds next_poll_interval(nanoseconds interval, nanoseconds max_interval) {
  double next = to_secs(interval) * 1.5;
  // Example: 2 s grows to 3 s under a 5 s cap, while 4 s would reach 6 s and returns the cap
  // itself. The min guards against rounding in the double round trip.
  if (!(next < to_secs(max_interval))) return max_interval;
  return std::min(from_secs(next), max_interval);
}

std::string format_duration(nanoseconds d) {
  std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  struct Unit {
    std::int64_t size;
    int digits;
    const char* name;
  };
  // The largest unit the value reaches, with the rest as a decimal fraction
  // without trailing zeros.
  static constexpr Unit units[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const Unit& u : units) {
    // Units the value does not reach are skipped, but the ns unit always matches, so 0 gives
    // "0ns".
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::int64_t frac = ns % u.size;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      // Left-pads the remainder to the unit's width before trailing zeros go: 1,050,000,000 ns
      // gives remainder "50000000", padded "050000000", then "05", so the text is "1.05s".
      digits.insert(0, static_cast<size_t>(u.digits) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += u.name;
    return out;
  }
  return "0ns";
}

void log_retry(std::string_view provider, std::uint32_t attempt, nanoseconds delay,
               const Error& error) {
  constexpr std::string_view target = "vantorel_core::http";
  // Skips formatting the fields when WARN is off for this target.
  if (!log_enabled(target, LogLevel::warn)) return;
  log_event(LogLevel::warn, target, "retrying after transient error",
            {{"provider", std::string(provider)},
             {"attempt", std::to_string(attempt)},
             {"delay", format_duration(delay)},
             {"error", error_display(error)}});
}

}  // namespace vantorel

// The time budget of one provider call, and the two loops every provider
// runs its requests in: retry with back-off, and job polling.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "runtime.hpp"

namespace vantorel {

// One per provider operation, read-only once started; measured on
// runtime_now. `budget` is at least 1 ms.
struct Deadline {
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds budget{std::chrono::milliseconds(1)};
};

struct RetryPolicy {
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(20);
  std::uint32_t max_retries = 2;
};

struct PollPolicy {
  std::chrono::nanoseconds interval;      // the first wait
  std::chrono::nanoseconds max_interval;  // the cap of the wait
  std::string provider;
  Deadline deadline;
};

// The largest budget: about 31 years. An infinite or larger `timeout_secs`
// gets it, so no duration arithmetic can overflow.
inline constexpr double kMaxBudgetSecs = 1e9;

// budget = max(timeout_secs, 1 ms); NaN and negative values give 1 ms.
Deadline start_deadline(double timeout_secs);

// The budget minus the elapsed time, never below 1 ms: each request's own
// time-out.
std::chrono::nanoseconds time_left(const Deadline& deadline);

// The budget minus the elapsed time, 0 once it has passed: what waits are
// cut to.
std::chrono::nanoseconds time_remaining(const Deadline& deadline);

// A timeout error "deadline exceeded while {phase}" once the elapsed time has
// reached the budget.
Result<void> check_deadline(const Deadline& deadline, std::string_view provider,
                            std::string_view phase);

// The wait before retry `attempt` (0 for the first):
// min(base × 2^min(attempt, 16), max) × a random factor in [0.5, 1).
std::chrono::nanoseconds backoff_delay(const RetryPolicy& policy, std::uint32_t attempt);

// Rate limits, network failures and provider errors with status 500, 502,
// 503 or 504 are worth another attempt; `retryable` plays no part.
bool is_transient(const Error& error);

// The next poll interval: interval × 1.5, capped.
std::chrono::nanoseconds next_poll_interval(std::chrono::nanoseconds interval,
                                            std::chrono::nanoseconds max_interval);

// A duration as text with its unit: "1.5s", "312.5ms", "800µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// The WARN event "retrying after transient error" of target
// vantorel_core::http.
void log_retry(std::string_view provider, std::uint32_t attempt, std::chrono::nanoseconds delay,
               const Error& error);

// Runs `attempt()` (→ Task<Result<T>>, building its request afresh each
// time) until it succeeds, fails for good, or max_retries retries were made.
// Each attempt is preceded by the deadline check of phase "sending request";
// each retry by the event and a back-off wait cut to the time remaining.
template <class F>
std::invoke_result_t<F&> send_with_retry(std::string provider, RetryPolicy policy,
                                         Deadline deadline, F attempt) {
  for (std::uint32_t counter = 0;; ++counter) {
    if (auto ok = check_deadline(deadline, provider, "sending request"); !ok)
      co_return fail(std::move(ok.error()));
    auto result = co_await attempt();
    if (result || !is_transient(result.error()) || counter >= policy.max_retries)
      co_return std::move(result);
    auto wait = std::min(backoff_delay(policy, counter), time_remaining(deadline));
    log_retry(provider, counter, wait, result.error());
    co_await sleep_for(wait);
  }
}

// Sends `status_request()` (→ Task<Result<S>>) until `is_terminal(status)`
// holds, waiting the policy's growing interval between polls, each wait cut
// to the time remaining. Each poll is preceded by the deadline check of phase
// "waiting for job to finish"; an error of a status request ends the loop.
template <class F, class Terminal>
std::invoke_result_t<F&> poll_until(PollPolicy policy, F status_request, Terminal is_terminal) {
  auto interval = policy.interval;
  for (;;) {
    if (auto ok = check_deadline(policy.deadline, policy.provider, "waiting for job to finish");
        !ok)
      co_return fail(std::move(ok.error()));
    auto status = co_await status_request();
    if (!status || is_terminal(*status)) co_return std::move(status);
    co_await sleep_for(std::min(interval, time_remaining(policy.deadline)));
    interval = next_poll_interval(interval, policy.max_interval);
  }
}

}  // namespace vantorel

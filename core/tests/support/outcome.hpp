// Where a spawned call's result lands, for tests that start a call on the
// runtime and wait for it from the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "error.hpp"

namespace vantorel::test {

// Shared with the callback, so a late callback stays safe.
template <class T>
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;  // how many times the callback ran
  std::optional<std::optional<Result<T>>> value;

  static std::function<void(std::optional<Result<T>>)> sink(std::shared_ptr<Outcome> o) {
    return [o](std::optional<Result<T>> r) {
      std::lock_guard lock(o->mu);
      ++o->calls;
      o->value.emplace(std::move(r));
      o->cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return value.has_value(); });
  }
};

}  // namespace vantorel::test

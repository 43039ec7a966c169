// Which top-level call the calling thread is running code of. The runtime
// marks every piece of a call's work with the call's number while it runs,
// on whichever worker thread that is, so code deep inside a call can find
// what belongs to its call without being handed it.
#pragma once

#include <cstdint>

namespace vantorel {

namespace detail {
inline thread_local std::uint64_t t_running_call = 0;
}  // namespace detail

// The number of the call running on this thread; 0 outside any call.
inline std::uint64_t current_call_id() noexcept { return detail::t_running_call; }

// Marks the calling thread as running code of call `id` while it lives
// (nested marks restore the outer one).
class CallMark {
 public:
  explicit CallMark(std::uint64_t id) noexcept : saved_(detail::t_running_call) {
    detail::t_running_call = id;
  }
  ~CallMark() { detail::t_running_call = saved_; }
  CallMark(const CallMark&) = delete;
  CallMark& operator=(const CallMark&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace vantorel

// Code of one call, for tests of what a call registers and what its texts
// show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "call_mark.hpp"
#include "redact.hpp"

namespace vantorel::test {

// Code of call `id` running on this thread, with the scope the runtime gives
// every call (mark first, then the scope, as a call's strand has them).
struct InCall {
  explicit InCall(std::uint64_t id) : mark(id) {}
  CallMark mark;
  CallSecrets secrets;
};

// What redact() gives `text` in the texts of call `id`, which must hold a
// scope (InCall) on some thread.
inline std::string redact_in(std::uint64_t id, std::string_view text) {
  CallMark mark(id);
  return redact(text);
}

}  // namespace vantorel::test

// What a masked credential reads as. Below both the finder of credential
// places, which keeps a mask a message already holds, and redaction, which
// writes it.
#pragma once

#include <string_view>

namespace vantorel {

inline constexpr std::string_view kRedacted = "[redacted]";

}  // namespace vantorel

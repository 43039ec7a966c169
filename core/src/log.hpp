// The structured logger: events with a target, a level, a message and
// fields, written as one line each to standard error once installed.
// Nothing is written, and events cost one atomic load, until install.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantorel {

enum class LogLevel : std::uint8_t { error = 1, warn, info, debug, trace };

struct LogField {
  std::string_view name;
  std::string value;  // already in its written form
};

// True when an installed filter lets events of this target and level through.
bool log_enabled(std::string_view target, LogLevel level);

// Writes one event when enabled; callers that build costly fields test
// log_enabled first.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace vantorel

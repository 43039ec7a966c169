// The structured logger: events with a target, a level, a message and
// fields, written as one line each to standard error once installed.
// Nothing is written, and events cost one atomic load, until install.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

enum class LogLevel : std::uint8_t { error = 1, warn, info, debug, trace };

struct LogField {
  std::string_view name;
  std::string value;  // already in its written form
};

// A field quoting what a service sent (a job id, a status, a reason): shown
// as service_text shows it in a message, redacted and cut, so a value of any
// size gives a line of bounded size. What the value names is kept whole
// elsewhere (a job handle keeps the whole id).
LogField service_field(std::string_view name, std::string_view value);

// True when an installed filter lets events of this target and level through.
bool log_enabled(std::string_view target, LogLevel level);

// Registers the writer's fork handlers (also done on the first line).
void log_ready_for_fork();

// Writes one event when enabled; callers that build costly fields test
// log_enabled first.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// A level filter built from comma-separated directives: a bare level
// ("info", "3") or target=level ("vantorel_core::http=debug"), levels off,
// error, warn, info, debug, trace or 0-5 in any letter case. For an event the
// directive with the longest target matching at a "::" boundary decides (a
// bare level has the empty target; among equals the later one wins); no
// matching directive means off. A filter without any directive lets errors
// through. Span selectors ("target[span{field=value}]=level") are read, but
// events here are never inside spans, so they match nothing.
class LogFilter {
 public:
  struct Directive {
    std::optional<std::string> target;
    bool has_span = false;
    std::uint8_t level = 5;  // 0 off ... 5 trace
  };

  explicit LogFilter(std::vector<Directive> directives);

  bool enabled(std::string_view target, LogLevel level) const;
  // The most verbose level any directive lets through (0: nothing).
  std::uint8_t max_level() const { return max_level_; }

 private:
  std::vector<Directive> directives_;
  std::uint8_t max_level_ = 0;
};

// The directive parser. Failures carry its message: a bad level gives
// "error parsing level filter: expected one of ...", bad syntax "invalid
// filter directive", a bad span field selector "invalid field filter: ...".
std::expected<LogFilter, std::string> parse_log_filter(std::string_view directives);

// Installs the process-wide logger once: the filter and a single-line writer
// to standard error, with ANSI colours unless NO_COLOR is set non-empty now.
// True when this call installed it, false when one was installed already (the
// first stays). A bad directive is refused on every call.
std::expected<bool, std::string> install_logging(std::string_view directives);

// One formatted line, without the final "\n".
std::string format_log_line(std::string_view timestamp, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields,
                            bool ansi);

// Test hooks. Lines go to `writer` (each with its "\n") instead of standard
// error; an empty function restores standard error.
void set_log_writer_for_tests(std::function<void(std::string_view line)> writer);
// Back to the state before install.
void reset_logging_for_tests();

}  // namespace vantorel

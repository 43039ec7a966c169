/*
 * Turns a text filter into a LogFilter, installs one process-wide logger, and writes each enabled
 * event as one line on standard error. The filter text is comma-separated directives: a bare
 * level, "target=level", or "target[span{fields}]=level". install_logging parses it and publishes
 * a Logger exactly once through an atomic pointer that is never freed. log_event loads that
 * pointer, asks the filter, formats timestamp, padded level, target, escaped message and fields
 * (coloured unless NO_COLOR is non-empty), redacts the line, and writes it under a mutex. Fork
 * handlers on that mutex keep a child process from inheriting it locked.
 */
#include "log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "redact.hpp"
#include "service_text.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// Returned only when text after '=' fails to parse; a bare word that is not a level is tried as a
// target instead.
constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";
constexpr std::string_view kBadDirective = "invalid filter directive";
constexpr std::string_view kFieldError = "invalid field filter: ";

// Only `a` is lowered, so `b` must already be lowercase ASCII: "WARN" matches "warn", but not the
// other way round.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// A single digit maps straight to its index, and names map to the same indices, so "3", "info" and
// "INFO" all give 3; "05" fails on its length.
std::optional<std::uint8_t> parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<std::uint8_t>(s[0] - '0');
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < 6; ++i)
    if (ieq(s, names[i])) return i;
  return std::nullopt;
}

// Any byte at or above 0x80 passes, so non-ASCII names are accepted without checking that they are
// valid UTF-8.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// An empty target passes here; parse_directive rejects it unless the directive has a span.
bool valid_target(std::string_view t) {
  for (unsigned char c : t)
    if (!is_word_byte(c) && c != ':' && c != '-') return false;
  return true;
}

// Syntax of a field value pattern: groups, classes and escapes must close,
// and a repetition needs something to repeat. Iterative, so any length is safe.
std::optional<std::string> pattern_fault(std::string_view p) {
  // open_groups counts unclosed '('; can_repeat says whether the last token can take a quantifier,
  // so "a(*)" and "a|*" fail while "a*" passes.
  size_t open_groups = 0;
  bool can_repeat = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    switch (c) {
      case '\\':
        if (i + 1 >= p.size()) return "incomplete escape sequence";
        ++i;
        can_repeat = true;
        break;
      case '(':
        ++open_groups;
        can_repeat = false;
        break;
      case ')':
        if (open_groups == 0) return "unopened group";
        --open_groups;
        can_repeat = true;
        break;
      case '|':
        can_repeat = false;
        break;
      // A leading '^' and then a leading ']' are members of the class, and an escape skips the
      // next byte, so "[]a]" closes at its second ']' and "[a\]" is unclosed.
      case '[': {
        size_t j = i + 1;
        if (j < p.size() && p[j] == '^') ++j;
        if (j < p.size() && p[j] == ']') ++j;
        for (; j < p.size() && p[j] != ']'; ++j)
          if (p[j] == '\\') ++j;
        if (j >= p.size()) return "unclosed character class";
        i = j;
        can_repeat = true;
        break;
      }
      // can_repeat is left as it is, so "a**" passes this check.
      case '*':
      case '+':
      case '?':
        if (!can_repeat) return "repetition operator missing expression";
        break;
      default:
        can_repeat = true;
    }
  }
  if (open_groups != 0) return "unclosed group";
  return std::nullopt;
}

// Plain means "true", "false", or an optional sign, digits and at most one dot with at least one
// digit: "-1.5" and ".5" are plain, "+" and "1.2.3" are not. Plain values skip the pattern check.
bool is_plain_value(std::string_view v) {
  if (v == "true" || v == "false") return true;
  if (v.empty()) return false;
  size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  bool digit = false, dot = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') digit = true;
    else if (v[i] == '.' && !dot) dot = true;
    else return false;
  }
  return digit;
}

// "{a=1, b}" content: field names, each with an optional value to match.
std::optional<std::string> check_fields(std::string_view fields) {
  // Splitting runs while start <= size, so the item after a trailing comma is visited and, being
  // empty, skipped. Leading spaces are trimmed but trailing ones are not. A name starts with a
  // word byte and may then hold dots: "a.b=1" passes, ".a" fails.
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(',', start);
    if (end == std::string_view::npos) end = fields.size();
    std::string_view item = fields.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      bool ok = !name.empty() && is_word_byte(static_cast<unsigned char>(name[0]));
      for (unsigned char c : name)
        if (!is_word_byte(c) && c != '.') ok = false;
      if (!ok) return std::string(kFieldError) + "invalid field name `" + std::string(name) + "`";
      if (eq != std::string_view::npos) {
        std::string_view value = item.substr(eq + 1);
        if (!is_plain_value(value))
          if (auto fault = pattern_fault(value))
            return std::string(kFieldError) + "regex parse error: " + *fault;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// A whole-item level ("warn") becomes a directive with no target. Otherwise the text splits around
// "[...]" when a '[' exists, else at the first '='.
std::expected<LogFilter::Directive, std::string> parse_directive(std::string_view s) {
  LogFilter::Directive d;
  if (auto level = parse_level(s)) {
    d.level = *level;
    return d;
  }
  std::string_view target = s;
  std::optional<std::string_view> level_text;
  size_t open = s.find('[');
  if (open != std::string_view::npos) {
    size_t close = s.find(']', open);
    if (close == std::string_view::npos) return std::unexpected(std::string(kBadDirective));
    target = s.substr(0, open);
    std::string_view span = s.substr(open + 1, close - open - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != '=') return std::unexpected(std::string(kBadDirective));
      level_text = rest.substr(1);
    }
    size_t brace = span.find('{');
    if (brace != std::string_view::npos) {
      // The brace was found inside the span, so span is not empty here; the field list lies
      // between '{' and the final '}'.
      if (span.back() != '}') return std::unexpected(std::string(kBadDirective));
      if (auto fault = check_fields(span.substr(brace + 1, span.size() - brace - 2)))
        return std::unexpected(std::move(*fault));
    } else if (span.find('}') != std::string_view::npos) {
      return std::unexpected(std::string(kBadDirective));
    }
    // Span directives are validated, but enabled() skips them and they never raise max_level_.
    d.has_span = true;
  } else {
    size_t eq = s.find('=');
    if (eq != std::string_view::npos) {
      target = s.substr(0, eq);
      level_text = s.substr(eq + 1);
    }
  }
  // An empty level after '=' ("app=") keeps the level the directive was built with.
  if (level_text && !level_text->empty()) {
    auto level = parse_level(*level_text);
    if (!level) return std::unexpected(std::string(kLevelError));
    d.level = *level;
  }
  // An empty target is allowed only with a span, as in "[req]=debug".
  if (!valid_target(target) || (target.empty() && !d.has_span))
    return std::unexpected(std::string(kBadDirective));
  if (!target.empty()) d.target = std::string(target);
  return d;
}

// Matches on "::" boundaries: "app" matches "app" and "app::db" but not "apple"; a directive
// already ending in "::" matches whatever follows it.
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  if (target.size() == directive.size()) return true;
  if (directive.ends_with("::")) return true;
  return target.substr(directive.size()).starts_with("::");
}

// Built once by install_logging and only read after that, through g_logger.
struct Logger {
  LogFilter filter;
  bool ansi;
};

std::atomic<const Logger*> g_logger{nullptr};

// Serialises whole lines so concurrent events never interleave, and guards the test writer.
std::mutex g_write_mutex;
std::function<void(std::string_view)>& test_writer() {
  static std::function<void(std::string_view)> writer;
  return writer;
}

// Loops over partial writes and retries on EINTR; any other error drops the rest of the line.
void write_stderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// For times before the epoch the negative remainder is borrowed from the seconds: -1 µs gives secs
// -1 and frac 999999. The output is UTC, as "YYYY-MM-DDThh:mm:ss.ffffffZ".
std::string timestamp_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(frac));
  return buf;
}

// Five characters wide so the columns after it line up; the trailing return covers values outside
// the enumerators.
std::string_view padded_level(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return " WARN";
    case LogLevel::info: return " INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "TRACE";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "\x1b[31m";
    case LogLevel::warn: return "\x1b[33m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::debug: return "\x1b[34m";
    case LogLevel::trace: return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// An empty list becomes one global directive at level 1 ("error"). max_level_ only takes non-span
// directives, letting enabled() reject quieter-than-needed events before scanning.
LogFilter::LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  if (directives_.empty()) directives_.push_back(Directive{std::nullopt, false, 1});
  for (const auto& d : directives_)
    if (!d.has_span && d.level > max_level_) max_level_ = d.level;
}

// The deciding directive is the one with the longest matching target, a directive without a target
// counting as length 0, and later ones winning ties (>=). With "info,app::db=trace", target
// "app::db::pool" uses the app::db directive, while "app" falls back to the global one.
bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  auto lv = static_cast<std::uint8_t>(level);
  if (lv > max_level_) return false;
  const Directive* best = nullptr;
  size_t best_len = 0;
  for (const auto& d : directives_) {
    if (d.has_span) continue;
    size_t len = d.target ? d.target->size() : 0;
    if (d.target && !target_matches(*d.target, target)) continue;
    if (best == nullptr || len >= best_len) {
      best = &d;
      best_len = len;
    }
  }
  return best != nullptr && lv <= best->level;
}

// Empty items are skipped, so "" or ",," gives the default filter; the first bad directive fails
// the whole text.
std::expected<LogFilter, std::string> parse_log_filter(std::string_view text) {
  std::vector<LogFilter::Directive> directives;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    if (!item.empty()) {
      auto d = parse_directive(item);
      if (!d) return std::unexpected(std::move(d.error()));
      directives.push_back(std::move(*d));
    }
    start = end + 1;
  }
  return LogFilter(std::move(directives));
}

// The text is parsed before checking for a logger, so a bad filter is reported even when one is
// already installed. Of two racing callers, the one losing the compare-exchange deletes its own
// logger and gets false.
std::expected<bool, std::string> install_logging(std::string_view directives) {
  auto filter = parse_log_filter(directives);
  if (!filter) return std::unexpected(std::move(filter.error()));
  if (g_logger.load(std::memory_order_acquire) != nullptr) return false;
  const char* no_color = std::getenv("NO_COLOR");
  bool ansi = no_color == nullptr || no_color[0] == '\0';
  auto* logger = new Logger{std::move(*filter), ansi};
  const Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    return false;
  }
  return true;  // lives for the rest of the process
}

// False before install_logging has succeeded.
bool log_enabled(std::string_view target, LogLevel level) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(target, level);
}

namespace {

// A reply's message or a file name may hold line breaks or terminal escapes:
// written as escapes, so one event stays one line and cannot forge another.
// Beside C0 and DEL that covers the C1 controls (NEL, CSI …) and the line and
// paragraph separators, where str.splitlines() and some viewers break lines,
// and bytes that are not UTF-8, which a Latin-1 reader would take for C1.
void append_escaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u < 0x7f) {
      line.push_back(text[i++]);
      continue;
    }
    if (u >= 0x80) {
      char32_t cp = 0;
      size_t len = decode_utf8(text, i, cp);
      if (len != 0 && !(cp >= 0x80 && cp <= 0x9f) && cp != 0x2028 && cp != 0x2029) {
        line.append(text.substr(i, len));
        i += len;
        continue;
      }
      if (len != 0) {
        line.append("\\u{");
        bool digits = false;
        // Starting at shift 20 covers 21 bits; the shift == 0 case writes at least one digit.
        for (int shift = 20; shift >= 0; shift -= 4) {
          unsigned d = (cp >> shift) & 15;
          if (d != 0 || digits || shift == 0) {
            line.push_back(kHex[d]);
            digits = true;
          }
        }
        line.push_back('}');
        i += len;
        continue;
      }
    }
    if (u == '\n') {
      line.append("\\n");
    } else if (u == '\r') {
      line.append("\\r");
    } else if (u == '\t') {
      line.append("\\t");
    } else {
      line.append("\\x");
      line.push_back(kHex[u >> 4]);
      line.push_back(kHex[u & 15]);
    }
    ++i;
  }
}

}  // namespace

// The message and field values are escaped, but the target and field names are written as given.
// With ansi, timestamp, target and '=' are dimmed and field names italic.
std::string format_log_line(std::string_view timestamp, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields,
                            bool ansi) {
  std::string line;
  line.reserve(64 + target.size() + message.size() + fields.size() * 24);
  if (ansi) {
    line.append(kDim).append(timestamp).append(kReset).append(" ");
    line.append(level_colour(level)).append(padded_level(level)).append(kReset).append(" ");
    line.append(kDim).append(target).append(":").append(kReset).append(" ");
  } else {
    line.append(timestamp).append(" ").append(padded_level(level)).append(" ");
    line.append(target).append(": ");
  }
  append_escaped(line, message);
  for (const auto& f : fields) {
    line.append(" ");
    if (ansi) {
      line.append(kItalic).append(f.name).append(kReset);
      line.append(kDim).append("=").append(kReset);
    } else {
      line.append(f.name).append("=");
    }
    append_escaped(line, f.value);
  }
  return line;
}

// The value is passed through service_text before logging, so service replies are cut the same way
// everywhere.
LogField service_field(std::string_view name, std::string_view value) {
  return LogField{name, service_text(value)};
}

// The static initialiser registers the handlers once, even when several threads make the first
// call together. Prepare takes the lock and both sides release it, so a fork never copies the
// mutex while a write holds it.
void log_ready_for_fork() {
  // A fork while another thread writes would leave the child's copy locked.
  static const bool hooked = [] {
    pthread_atfork([] { g_write_mutex.lock(); }, [] { g_write_mutex.unlock(); },
                   [] { g_write_mutex.unlock(); });
    return true;
  }();
  (void)hooked;
}

// The filter is checked before any formatting, so a disabled event costs one atomic load and one
// lookup. Redaction covers the whole formatted line, and the newline is added after it.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.enabled(target, level)) return;
  // Fields may quote a service's reply, which may echo a credential.
  std::string line =
      redact(format_log_line(timestamp_now(), level, target, message, fields, logger->ansi));
  line.push_back('\n');
  log_ready_for_fork();
  std::lock_guard lock(g_write_mutex);
  if (auto& writer = test_writer())
    writer(line);
  else
    write_stderr(line);
}

// An empty function sends lines back to standard error.
void set_log_writer_for_tests(std::function<void(std::string_view line)> writer) {
  std::lock_guard lock(g_write_mutex);
  test_writer() = std::move(writer);
}

// Clearing g_logger lets a later install_logging succeed. The old logger is kept in `retired`
// rather than deleted, because threads that already loaded it may still be reading it.
void reset_logging_for_tests() {
  // Other threads may still hold the old logger: it is kept alive.
  static std::mutex mu;
  static std::vector<std::unique_ptr<const Logger>> retired;
  std::lock_guard lock(mu);
  if (const Logger* old = g_logger.exchange(nullptr, std::memory_order_acq_rel))
    retired.emplace_back(old);
}

}  // namespace vantorel

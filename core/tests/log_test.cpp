/*
 * Tests the logging module at two levels. The pure functions parse_log_filter and format_log_line
 * are checked directly, and the process-wide logger (install_logging, log_enabled, log_event) is
 * checked through a fixture that captures output in memory. Filter tests pin which directive
 * strings parse, the error prefixes of those that fail, and how target length, directive order,
 * numeric levels and span selectors decide whether a target and level pass. Logger tests rely on
 * the fixture resetting global state around each test, because installation otherwise happens only
 * once.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

// Full message for any bad level word or number. Most cases check only a prefix, but the "x=loud"
// check compares the whole string, so any rewording in the parser must be copied here.
constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// Written by the writer lambda from whatever thread calls log_event, so every access to lines goes
// through mu; ConcurrentEventsStayWholeLines logs from four threads at once.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Resets the global logger first so each test starts uninstalled, then sends written lines into
  // captured_. NO_COLOR is cleared so colour is on unless a test sets it.
  void SetUp() override {
    reset_logging_for_tests();
    // The writer captures this, so TearDown swaps in an empty writer before the fixture is
    // destroyed.
    set_log_writer_for_tests([this](std::string_view line) {
      std::lock_guard lock(captured_.mu);
      captured_.lines.emplace_back(line);
    });
    unsetenv("NO_COLOR");
  }
  // Undoes SetUp so later tests, including non-fixture ones, see an uninstalled logger, no
  // capturing writer and no NO_COLOR.
  void TearDown() override {
    reset_logging_for_tests();
    set_log_writer_for_tests({});
    unsetenv("NO_COLOR");
  }
  // Returns a copy taken under the lock, so the caller reads a stable snapshot even if threads are
  // still writing.
  std::vector<std::string> lines() {
    std::lock_guard lock(captured_.mu);
    return captured_.lines;
  }
  Captured captured_;
};

TEST(LogFilterTest, AcceptedDirectives) {
  // Empty input, stray commas, a bare target, an empty level, span and field selectors, and level
  // words in any case must all parse.
  for (const char* text : {"", "info", "INFO", "Warn", "3", "0", "5", "off", "info,,", ",,",
                           "vantorel_core=debug,warn", "vantorel_core::http=trace",
                           "vantorel_core=", "some-crate", "[span]=debug",
                           "vantorel_core[request{id=42}]=info", "[{mode=parse}]",
                           "[{a=x.*y}]=debug", "vantorel_core=DEBUG"}) {
    EXPECT_TRUE(parse_log_filter(text).has_value()) << text;
  }
}

TEST(LogFilterTest, RefusedDirectivesCarryTheParserMessage) {
  struct Case {
    const char* text;
    std::string_view prefix;
  };
  // Bad level values give kLevelError. Malformed syntax such as a leading '=', a space or
  // unbalanced brackets gives "invalid filter directive". Field patterns that fail to compile give
  // "invalid field filter: " plus detail.
  const Case cases[] = {
      {"vantorel_core=loud", kLevelError},
      {"info,vantorel_core=6", kLevelError},
      {"a=b=c", kLevelError},
      {"[span]=verbose", kLevelError},
      {"=info", "invalid filter directive"},
      {"vantorel core=info", "invalid filter directive"},
      {" info", "invalid filter directive"},
      {"vantorel_core[span=info", "invalid filter directive"},
      {"vantorel_core[span]info", "invalid filter directive"},
      {"vantorel_core[{a=1]=info", "invalid filter directive"},
      {"[{a=(x}]", "invalid field filter: "},
      {"[{a=x)}]", "invalid field filter: "},
      {"[{a=[x}]", "invalid field filter: "},
      {"[{a=*}]", "invalid field filter: "},
      {"[{-a}]", "invalid field filter: "},
  };
  for (const auto& c : cases) {
    auto filter = parse_log_filter(c.text);
    ASSERT_FALSE(filter.has_value()) << c.text;
    EXPECT_TRUE(filter.error().starts_with(c.prefix)) << c.text << " -> " << filter.error();
  }
  EXPECT_EQ(parse_log_filter("x=loud").error(), kLevelError);
  EXPECT_EQ(parse_log_filter("=info").error(), "invalid filter directive");
}

TEST(LogFilterTest, LongestMatchingTargetDecides) {
  // A warn default, info for vantorel_core and trace for its http module. The longest target that
  // matches at a "::" boundary supplies the level.
  auto f = parse_log_filter("warn,vantorel_core=info,vantorel_core::http=trace").value();
  EXPECT_TRUE(f.enabled("vantorel_core::http", LogLevel::trace));
  EXPECT_TRUE(f.enabled("vantorel_core::http::pool", LogLevel::trace));
  EXPECT_TRUE(f.enabled("vantorel_core", LogLevel::info));
  EXPECT_FALSE(f.enabled("vantorel_core", LogLevel::debug));
  EXPECT_TRUE(f.enabled("vantorel_core::router", LogLevel::info));
  EXPECT_FALSE(f.enabled("vantorel_core::router", LogLevel::debug));
  // A prefix counts only at a "::" boundary.
  EXPECT_FALSE(f.enabled("vantorel_core::httpx", LogLevel::debug));
  // "vantorel_corex" is not under vantorel_core, so only the warn default applies: info fails and
  // warn passes.
  EXPECT_FALSE(f.enabled("vantorel_corex", LogLevel::info));
  EXPECT_TRUE(f.enabled("vantorel_corex", LogLevel::warn));
  EXPECT_TRUE(f.enabled("other", LogLevel::warn));
  EXPECT_FALSE(f.enabled("other", LogLevel::info));
  // The highest level any directive allows; trace makes it 5 here.
  EXPECT_EQ(f.max_level(), 5);
}

TEST(LogFilterTest, OrderOfDirectivesOnlyBreaksTies) {
  // The more specific directive wins wherever it is written.
  auto a = parse_log_filter("vantorel_core=debug,warn").value();
  auto b = parse_log_filter("warn,vantorel_core=debug").value();
  for (const auto* f : {&a, &b}) {
    EXPECT_TRUE(f->enabled("vantorel_core", LogLevel::debug));
    EXPECT_FALSE(f->enabled("vantorel_core", LogLevel::trace));
    EXPECT_TRUE(f->enabled("elsewhere", LogLevel::warn));
    EXPECT_FALSE(f->enabled("elsewhere", LogLevel::info));
  }
  // Same target twice: the later one.
  auto c = parse_log_filter("info,error").value();
  // Both directives target everything, so the later "error" replaces "info" and warn is refused.
  EXPECT_FALSE(c.enabled("x", LogLevel::warn));
  EXPECT_TRUE(c.enabled("x", LogLevel::error));
}

TEST(LogFilterTest, NumbersAndDefaults) {
  const std::pair<const char*, int> numbers[] = {{"0", 0}, {"1", 1}, {"2", 2},
                                                 {"3", 3}, {"4", 4}, {"5", 5}};
  for (auto [text, level] : numbers) {
    auto f = parse_log_filter(text).value();
    // Casts 1 to 5 into LogLevel, which these cases order from error up to trace. A numeric filter
    // n enables exactly the levels up to n, so "0" enables none.
    for (int lv = 1; lv <= 5; ++lv)
      EXPECT_EQ(f.enabled("vantorel_core", static_cast<LogLevel>(lv)), lv <= level)
          << text << " " << lv;
  }
  // No directive at all: errors only.
  for (const char* text : {"", ",,"}) {
    auto f = parse_log_filter(text).value();
    EXPECT_TRUE(f.enabled("vantorel_core", LogLevel::error));
    EXPECT_FALSE(f.enabled("vantorel_core", LogLevel::warn));
  }
  // Directives that match nothing leave the target off.
  auto only_http = parse_log_filter("vantorel_core::http=debug").value();
  // With no default directive, a target outside every directive gets nothing, not even error,
  // unlike the empty filter above.
  EXPECT_FALSE(only_http.enabled("vantorel_core", LogLevel::error));
  // A target without a level lets everything through for it.
  auto bare = parse_log_filter("vantorel_core").value();
  EXPECT_TRUE(bare.enabled("vantorel_core::http", LogLevel::trace));
  EXPECT_FALSE(bare.enabled("other", LogLevel::error));
  // Span selectors never match events outside spans.
  auto span = parse_log_filter("[request]=trace").value();
  // A span-only directive gives plain events no matching directive, and "off" likewise disables
  // error.
  EXPECT_FALSE(span.enabled("vantorel_core", LogLevel::error));
  EXPECT_FALSE(parse_log_filter("off").value().enabled("vantorel_core", LogLevel::error));
}

TEST(LogLineTest, ControlCharactersAreEscapedSoAnEventStaysOneLine) {
  // A provider's message may try to start a forged line of its own.
  std::string line = format_log_line(
      "T", LogLevel::warn, "t", "failed\nT ERROR t: forged",
      {{"error", "bad\r\n\tthing \x1b[31mred\x7f"}, {"file", "a\\b ü"}}, false);
  // The message's newline becomes the two characters "\n", and the field's CR, LF, tab, ESC and
  // DEL become escapes, while the backslash and "ü" pass unchanged. The forged "T ERROR" text
  // therefore stays inside one line.
  EXPECT_EQ(line,
            "T  WARN t: failed\\nT ERROR t: forged error=bad\\r\\n\\tthing \\x1b[31mred\\x7f "
            "file=a\\b ü");
  EXPECT_EQ(line.find('\n'), std::string::npos);

  // Code points where Python's str.splitlines() or a terminal also breaks or
  // acts: C1 controls and the Unicode separators; bytes that are not UTF-8
  // (a Latin-1 reader sees C1 there). Neighbours that are text stay as they are.
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a\u0085b", "a\\u{85}b"},        // NEL
           {"\u009b31m", "\\u{9b}31m"},      // CSI
           {"\u0080\u009f", "\\u{80}\\u{9f}"},  // both ends of C1
           {"x\u2028y\u2029z", "x\\u{2028}y\\u{2029}z"},
           {"\x85 \xc2", "\\x85 \\xc2"},     // lone bytes, a cut sequence
           {"\u00a0\u00e9\u2027\u202a\U0001f600", "\u00a0\u00e9\u2027\u202a\U0001f600"},
       }) {
    std::string got = format_log_line("T", LogLevel::info, "t", c.in, {{"f", std::string(c.in)}},
                                      false);
    EXPECT_EQ(got, "T  INFO t: " + std::string(c.out) + " f=" + std::string(c.out)) << c.in;
  }
}

TEST(LogLineTest, PlainFormat) {
  // Layout: timestamp, the level right-aligned to five columns, target and colon, message, then
  // key=value fields in the given order, separated by spaces, with values written as given.
  std::string line = format_log_line("2026-03-05T14:07:09.042123Z", LogLevel::info,
                                     "vantorel_core", "vantorel: done",
                                     {{"mode", "parse"}, {"cost_usd", "Some(0.015)"}}, false);
  EXPECT_EQ(line,
            "2026-03-05T14:07:09.042123Z  INFO vantorel_core: vantorel: done mode=parse "
            "cost_usd=Some(0.015)");
  // Four-letter levels get an extra leading space so they line up with ERROR and DEBUG.
  EXPECT_EQ(format_log_line("T", LogLevel::warn, "t", "m", {}, false), "T  WARN t: m");
  EXPECT_EQ(format_log_line("T", LogLevel::error, "t", "m", {}, false), "T ERROR t: m");
  EXPECT_EQ(format_log_line("T", LogLevel::debug, "t", "m", {}, false), "T DEBUG t: m");
  EXPECT_EQ(format_log_line("T", LogLevel::trace, "t", "m", {}, false), "T TRACE t: m");
  // With colour on, escape sequences appear and the level text survives, but the exact sequences
  // are left open here.
  std::string coloured = format_log_line("T", LogLevel::warn, "t", "m", {{"a", "1"}}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find(" WARN"), std::string::npos);
}

TEST_F(LoggerTest, NothingIsWrittenBeforeInstall) {
  // Before install_logging, log_enabled is false even for error and log_event writes nothing.
  EXPECT_FALSE(log_enabled("vantorel_core", LogLevel::error));
  log_event(LogLevel::error, "vantorel_core", "vantorel: failed");
  EXPECT_TRUE(lines().empty());
}

TEST_F(LoggerTest, InstallsOnceAndKeepsTheFirstFilter) {
  // The returned bool is true only for the call that installs. Later valid calls return false and
  // keep the first filter.
  auto first = install_logging("debug");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto second = install_logging("error");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_TRUE(log_enabled("vantorel_core", LogLevel::debug));
  // A bad directive is refused also after installation, and changes nothing.
  auto bad = install_logging("vantorel_core=loud");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("error parsing level filter: expected one of"));
  EXPECT_TRUE(log_enabled("vantorel_core", LogLevel::debug));
  EXPECT_FALSE(log_enabled("vantorel_core", LogLevel::trace));
}

TEST_F(LoggerTest, BadDirectiveBeforeInstallInstallsNothing) {
  EXPECT_FALSE(install_logging("vantorel_core=loud").has_value());
  log_event(LogLevel::error, "vantorel_core", "x");
  EXPECT_TRUE(lines().empty());
  // The refused call left the logger uninstalled, so this first valid call still installs.
  EXPECT_TRUE(install_logging("info").value());
}

TEST_F(LoggerTest, WritesFilteredEventsAsOneLineEach) {
  setenv("NO_COLOR", "1", 1);
  // A non-empty NO_COLOR turns colour off, so the lines below compare as plain text.
  ASSERT_TRUE(install_logging("info,vantorel_core::http=warn").value());
  log_event(LogLevel::info, "vantorel_core", "vantorel: starting",
            {{"mode", "parse"}, {"model", "reducto/standard"}, {"input", "a b.pdf (3 bytes)"}});
  log_event(LogLevel::debug, "vantorel_core", "hidden");
  log_event(LogLevel::info, "vantorel_core::http", "hidden too");
  log_event(LogLevel::warn, "vantorel_core::http", "retrying after transient error",
            {{"attempt", "1"}});
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  const std::string& l = got[0];
  // 2026-03-05T14:07:09.042123Z
  ASSERT_GT(l.size(), 28u);
  EXPECT_EQ(l[4], '-');
  EXPECT_EQ(l[10], 'T');
  EXPECT_EQ(l[19], '.');
  EXPECT_EQ(l[26], 'Z');
  for (int i : {20, 21, 22, 23, 24, 25}) EXPECT_TRUE(isdigit(l[i])) << l;
  // Unlike format_log_line's result, lines handed to the writer end in a newline.
  EXPECT_EQ(l.substr(27),
            "  INFO vantorel_core: vantorel: starting mode=parse model=reducto/standard "
            "input=a b.pdf (3 bytes)\n");
  EXPECT_EQ(got[1].substr(27),
            "  WARN vantorel_core::http: retrying after transient error attempt=1\n");
  for (const auto& line : got) EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST_F(LoggerTest, ColoursUnlessNoColorIsSetNonEmpty) {
  // An empty NO_COLOR counts as unset, so colour stays on.
  setenv("NO_COLOR", "", 1);
  ASSERT_TRUE(install_logging("info").value());
  log_event(LogLevel::info, "vantorel_core", "m", {{"a", "1"}});
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\x1b["), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentEventsStayWholeLines) {
  // Four threads log 200 events each, so 800 lines must arrive, each a whole event with its only
  // newline at the end.
  ASSERT_TRUE(install_logging("info").value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log_event(LogLevel::info, "vantorel_core", "tick", {{"thread", std::to_string(t)}});
    });
  for (auto& th : threads) th.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 800u);
  for (const auto& line : got) {
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // SetUp cleared NO_COLOR, so colour is on and an escape sequence sits between the message and
    // the field key. A line interleaved with another thread's output would fail this match.
    EXPECT_NE(line.find("tick \x1b[3mthread"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vantorel

/*
 * Tests the model router: strategy names, construction and model resolution, per-model statistics,
 * plan order, and whole routed runs against in-process fake providers. Each RouterRunTest
 * registers two FakeProvider instances under provider ids, so router runs reach them; each fake
 * answers by a rule over its own call count and records every attempt it receives. Tests then
 * compare the run's result, the notes written into response metadata, the captured warning lines,
 * the statistics and what each attempt carried. Table-driven tests call reset_fakes, and
 * clear_lines where needed, before each case so counts and records start at zero.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "lib.hpp"
#include "log.hpp"
#include "provider.hpp"
#include "redact.hpp"
#include "runtime.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Passed to make_router when a test names no list; FallsBackExactlyOnTheListedKinds checks
// membership here to predict whether the default list falls back for a kind.
const std::vector<ErrorKind> kDefaultFallback = {ErrorKind::provider, ErrorKind::rate_limit,
                                                 ErrorKind::timeout, ErrorKind::network};

// Canonical model ids used across the runs; kE and kL belong to one provider, so a plan of kR, kE,
// kL that fails over twice calls the second fake twice and the first once.
constexpr const char* kR = "reducto/standard";
constexpr const char* kE = "extend/parse_performance";
constexpr const char* kL = "extend/parse_light";

// What one call of a fake provider answers.
struct Outcome {
  // Absent means the call succeeds with the pages and cost below; present, settle turns it into an
  // Error of this kind carrying message and status.
  std::optional<ErrorKind> error;  // none: success
  std::string message = "boom";
  std::optional<std::uint16_t> status;
  std::uint32_t pages = 1;
  std::optional<double> cost = 0.25;
  // settle sleeps this long first; if the sleep throws because the call is stopped, the answer
  // becomes a timeout error whatever error holds.
  std::chrono::nanoseconds delay{0};  // a stop during it becomes a timeout error
};

// The message and status reach the router's warning and fallback note through error_display, e.g.
// a rate_limit failure with "slow down" and 429 reads "rate_limit_error [...]: slow down (HTTP
// 429)".
Outcome failing(ErrorKind kind, std::string message = "boom",
                std::optional<std::uint16_t> status = std::nullopt) {
  Outcome o;
  o.error = kind;
  o.message = std::move(message);
  o.status = status;
  return o;
}

// One recorded attempt: model_name is the bare model part handed to the provider (e.g.
// "parse_light" for kL), while request.model holds the full id the router put in.
struct Seen {
  std::string model_name;  // as the provider is given it
  DocumentRequest request;
  std::optional<ExtractRequest> extract;
};

// A provider answering by a rule over its own call count and recording what
// it received. Unlike real implementations it holds state: tests only.
class FakeProvider final : public Provider {
 public:
  using Rule = std::function<Outcome(std::size_t call)>;

  explicit FakeProvider(std::string id) : id_(std::move(id)) {}

  std::string_view name() const override { return id_; }

  // Every mode method follows one order: note records the attempt and draws the Outcome under the
  // lock, then settle is awaited outside it; the reply text names the model given, so tests see
  // which model served.
  Task<Result<ParseResponse>> parse(DocumentRequest request, std::string model) const override {
    Outcome o = note(request, model, std::nullopt);
    if (auto e = co_await settle(o)) co_return fail(std::move(*e));
    ParseResponse r;
    fill(r, o);
    r.markdown = r.text = "parsed by " + model;
    co_return r;
  }
  Task<Result<TextResponse>> ocr(DocumentRequest request, std::string model) const override {
    Outcome o = note(request, model, std::nullopt);
    if (auto e = co_await settle(o)) co_return fail(std::move(*e));
    TextResponse r;
    fill(r, o);
    r.text = "read by " + model;
    co_return r;
  }
  // The whole ExtractRequest is recorded so tests can check that a fallback attempt keeps the
  // schema, instructions and citations flag.
  Task<Result<ExtractResponse>> extract(ExtractRequest request, std::string model) const override {
    Outcome o = note(request.request, model, request);
    if (auto e = co_await settle(o)) co_return fail(std::move(*e));
    ExtractResponse r;
    fill(r, o);
    r.data = Json{{"by", model}};
    co_return r;
  }

  // The rule is later called with mu_ held (inside note), so a rule must not call this fake's
  // locking methods.
  void set_rule(Rule rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits up to 10 s for at least n calls to have started; note notifies cv_ on every call. False
  // on time-out.
  bool wait_for_calls(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }

 private:
  // The rule sees the count before it is incremented, so the first call gets 0; both happen under
  // mu_, so concurrent attempts each get a distinct index, as the odd/even rule in
  // StatisticsAddUpUnderConcurrentRuns needs.
  Outcome note(const DocumentRequest& request, const std::string& model,
               std::optional<ExtractRequest> extract) const {
    std::lock_guard lock(mu_);
    // Keeping every request of the concurrency runs would only cost memory.
    if (seen_.size() < 64) seen_.push_back({model, request, std::move(extract)});
    Outcome o = rule_ ? rule_(calls_) : Outcome{};
    ++calls_;
    cv_.notify_all();
    return o;
  }
  // Yields nullopt for success or the Error to fail with. o is taken by reference; each caller's
  // Outcome is a local of its own coroutine frame, so it outlives the await.
  static Task<std::optional<Error>> settle(const Outcome& o) {
    if (o.delay > 0ns) {
      try {
        co_await sleep_for(o.delay);
      } catch (...) {
        // The stop reaches this coroutine as an exception out of sleep_for; mapping it to a
        // timeout gives the router a kind that is in the default fallback list.
        co_return make_error(ErrorKind::timeout, "stopped");
      }
    }
    if (!o.error) co_return std::nullopt;
    Error e = make_error(*o.error, o.message);
    e.status_code = o.status;
    co_return e;
  }
  // Page count and cost set here are what the router adds to the serving model's statistics on
  // success.
  template <class R>
  static void fill(R& r, const Outcome& o) {
    r.id = "11111111-2222-4333-8444-555555555555";
    r.created_at = "2026-01-01T00:00:00.000Z";
    r.usage.pages = o.pages;
    r.cost_usd = o.cost;
  }

  std::string id_;
  // Mutable because the Provider methods are const while every call must update the count and
  // records.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Rule rule_;
  mutable std::vector<Seen> seen_;
  mutable std::size_t calls_ = 0;
};

// The model set here does not choose the attempt's model: the router puts the plan's model in each
// attempt's copy.
DocumentRequest request_for(std::string model = "ignored/by-the-router") {
  DocumentRequest r;
  r.input = BytesInput{make_bytes("%PDF-1.7"), "a.pdf"};
  r.model = std::move(model);
  return r;
}

// On a construction error this records a test failure and returns nullptr instead of aborting, so
// callers follow with ASSERT_TRUE(router).
RouterHandle make_router(std::vector<std::string> models,
                         RouterStrategy strategy = RouterStrategy::ordered,
                         std::vector<ErrorKind> fallback_on = kDefaultFallback,
                         Mode mode = Mode::parse) {
  auto router = router_new({std::move(models), mode, strategy, std::move(fallback_on)});
  if (!router) {
    ADD_FAILURE() << error_display(router.error());
    return nullptr;
  }
  return *router;
}

// ---- Construction, statistics and plans (no provider is called) ----------

TEST(RouterStrategyTest, AcceptsCaseAndHyphenVariantsOnly) {
  // Accepted forms differ only in letter case, hyphen versus underscore, a missing separator, or
  // the alias "fallback" for ordered.
  const std::pair<const char*, RouterStrategy> accepted[] = {
      {"ordered", RouterStrategy::ordered},          {"Ordered", RouterStrategy::ordered},
      {"FALLBACK", RouterStrategy::ordered},         {"round-robin", RouterStrategy::round_robin},
      {"Round_Robin", RouterStrategy::round_robin},  {"ROUNDROBIN", RouterStrategy::round_robin},
      {"round-Robin", RouterStrategy::round_robin},
  };
  for (const auto& [text, want] : accepted) {
    auto got = parse_router_strategy(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // The message quotes the normalised text, blanks kept.
  const std::pair<const char*, const char*> refused[] = {
      {" ordered", "unknown router strategy ' ordered'"},
      {"Round-Robin!", "unknown router strategy 'round_robin!'"},
      {"Round Robin", "unknown router strategy 'round robin'"},
      {"", "unknown router strategy ''"},
      {"round--robin", "unknown router strategy 'round__robin'"},
  };
  // Refused text is quoted after lower-casing and turning hyphens into underscores, with blanks
  // kept, e.g. "Round-Robin!" becomes 'round_robin!' and "round--robin" 'round__robin'.
  for (const auto& [text, message] : refused) {
    auto got = parse_router_strategy(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), input_error(message)) << text;
  }
}

TEST(RouterNewTest, RefusesEmptyListsAndTheFirstUnresolvableModel) {
  // An empty list is refused before any model is resolved.
  auto empty = router_new({{}, Mode::parse, RouterStrategy::ordered, kDefaultFallback});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), input_error("router needs at least one model"));

  // The second entry stops construction; the third (bad too) is never read.
  auto second = router_new({{"reducto", "nope", "also-bad/x"}, Mode::parse});
  ASSERT_FALSE(second.has_value());
  // The router passes resolve_model's error for the offending entry on unchanged, not a message of
  // its own.
  EXPECT_EQ(second.error(), resolve_model("nope", Mode::parse).error());

  // A model that does not serve the router's mode.
  auto mode = router_new({{"reducto", "azure/read"}, Mode::parse});
  // "azure/read" resolves but does not serve parse, so construction fails with resolve_model's
  // unsupported_model error.
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), resolve_model("azure/read", Mode::parse).error());
  EXPECT_EQ(mode.error().kind, ErrorKind::unsupported_model);
}

TEST(RouterNewTest, KeepsCanonicalModelsInOrderWithOneStatsEntryPerId) {
  const std::vector<ErrorKind> fallback = {ErrorKind::network, ErrorKind::input,
                                           ErrorKind::network};
  // " Zorvane " is trimmed and case-folded and "zvn" resolves to the same canonical model, so
  // models() keeps four entries while the statistics hold three ids.
  auto router = make_router({" Zorvane ", "extend", "zvn", "reducto/AGENTIC"},
                            RouterStrategy::round_robin, fallback);
  ASSERT_TRUE(router);
  const std::string zorvane = "zorvane/google/gemini-3.8-flash-low";
  EXPECT_EQ(format_model_ids(router->models()),
            (std::vector<std::string>{zorvane, kE, zorvane, "reducto/agentic"}));
  EXPECT_EQ(router->fallback_on(), fallback);  // repeats kept
  EXPECT_EQ(router->mode(), Mode::parse);
  EXPECT_EQ(router->strategy(), RouterStrategy::round_robin);

  // Fresh statistics: each id starts at a default ModelStats.
  RouterStats stats = router_stats(*router);
  std::vector<std::string> ids;
  for (const auto& [id, s] : stats) {
    ids.push_back(id);
    EXPECT_EQ(s, ModelStats{}) << id;
  }
  // Statistics come out in id order, not list order.
  EXPECT_EQ(ids, (std::vector<std::string>{kE, "reducto/agentic", zorvane}));

  // A bare provider takes its default model for the router's mode.
  auto extract = make_router({"reducto"}, RouterStrategy::ordered, {}, Mode::extract);
  ASSERT_TRUE(extract);
  EXPECT_EQ(format_model_ids(extract->models()), std::vector<std::string>{"reducto/extract"});
  EXPECT_TRUE(extract->fallback_on().empty());
}

TEST(RouterStatsTest, RecordingsUpdateOnlyTheirFields) {
  auto router = make_router({kR, kE});
  ASSERT_TRUE(router);
  record_success(*router, kR, 120, 0.5, 3);
  record_success(*router, kR, 30, std::nullopt, 2);  // no cost: the sum stays
  record_failure(*router, kR);
  record_failure(*router, kE);
  RouterStats stats = router_stats(*router);
  // ModelStats reads successes, failures, latency sum, cost sum, pages: 120+30 ms, cost 0.5 only
  // (the nullopt cost adds nothing), pages 3+2.
  EXPECT_EQ(stats.at(kR), (ModelStats{2, 1, 150, 0.5, 5}));
  EXPECT_EQ(stats.at(kE), (ModelStats{0, 1, 0, 0.0, 0}));

  // Integer sums wrap without complaint.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Latency max plus 2 wraps modulo 2^64 to 1.
  record_success(*router, kE, max, 1.0, 0);
  record_success(*router, kE, 2, 1.0, 0);
  EXPECT_EQ(router_stats(*router).at(kE).total_latency_ms, 1u);
}

// Workers record without the interpreter lock, so a fork can come while one
// of them holds the statistics. The child must still read and record them.
TEST(RouterStatsTest, AForkedChildCanUseTheStatisticsWhileOthersRecord) {
  auto router = make_router({kR});
  ASSERT_TRUE(router);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) record_success(*router, kR, 1, 0.5, 1);
    });
  int failed_children = 0;
  // Up to 100 forks, stopping at the first child that fails, to give a fork many chances to land
  // while a writer holds the statistics.
  for (int i = 0; i < 100 && failed_children == 0; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGALRM kills a stuck child, which then does not exit normally and is counted as failed.
      alarm(5);  // a child left holding the lock dies rather than hangs
      record_failure(*router, kR);
      // _exit skips the parent's atexit handlers and test teardown in the child; exit code 0 only
      // if the child's own failure was recorded.
      _exit(router_stats(*router).at(kR).failures >= 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_children;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed_children, 0);
}

TEST(RouterPlanTest, OrderedIsFixedAndRoundRobinRotates) {
  auto ordered = make_router({kR, kE, kL});
  ASSERT_TRUE(ordered);
  // Ordered plans never change between calls.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(router_plan(*ordered), (std::vector<std::string>{kR, kE, kL}));

  auto rr = make_router({kR, kE, kL}, RouterStrategy::round_robin);
  ASSERT_TRUE(rr);
  const std::vector<std::vector<std::string>> want = {
      {kR, kE, kL}, {kE, kL, kR}, {kL, kR, kE}, {kR, kE, kL}};
  // Each router_plan call moves a round-robin start on by one and wraps after the last model.
  for (const auto& plan : want) EXPECT_EQ(router_plan(*rr), plan);

  auto repeated = make_router({"reducto", "reducto"}, RouterStrategy::round_robin);
  ASSERT_TRUE(repeated);
  // A repeated model stays twice in the plan but shares one statistics entry.
  EXPECT_EQ(router_plan(*repeated), (std::vector<std::string>{kR, kR}));
  EXPECT_EQ(router_stats(*repeated).size(), 1u);
}

// ---- Routed runs against fake providers ----------------------------------

class RouterRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    setenv("NO_COLOR", "1", 1);
    // Only router warnings and above reach the writer; NO_COLOR keeps colour codes out of the
    // captured lines.
    ASSERT_TRUE(install_logging("vantorel_core::router=warn").value());
    set_log_writer_for_tests([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drops everything up to the first space (the time stamp), then leading blanks and a
      // trailing newline, so lines compare as "WARN target: message fields".
      std::string_view rest = line.substr(line.find(' ') + 1);  // no time stamp
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      lines_.emplace_back(rest);
    });
    reducto_ = std::make_shared<FakeProvider>("reducto");
    extend_ = std::make_shared<FakeProvider>("extend");
    // Registered under the provider ids, so routers resolving those models reach these fakes.
    set_provider_for_tests("reducto", reducto_);
    set_provider_for_tests("extend", extend_);
  }
  void TearDown() override {
    // Unregistering and resetting logging keeps the fakes and writer from leaking into later
    // tests.
    set_provider_for_tests("reducto", nullptr);
    set_provider_for_tests("extend", nullptr);
    set_log_writer_for_tests({});
    reset_logging_for_tests();
    unsetenv("NO_COLOR");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear_lines() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Fresh fakes, so call counts and records start again.
  void reset_fakes() {
    // New instances replace the registered ones; each case then builds its router after this.
    reducto_ = std::make_shared<FakeProvider>("reducto");
    extend_ = std::make_shared<FakeProvider>("extend");
    set_provider_for_tests("reducto", reducto_);
    set_provider_for_tests("extend", extend_);
  }

  std::shared_ptr<FakeProvider> reducto_;
  std::shared_ptr<FakeProvider> extend_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RouterRunTest, FallsBackExactlyOnTheListedKinds) {
  for (ErrorKind kind : kAllErrorKinds) {
    std::vector<ErrorKind> others;
    for (ErrorKind k : kAllErrorKinds)
      if (k != kind) others.push_back(k);
    bool in_default =
        std::find(kDefaultFallback.begin(), kDefaultFallback.end(), kind) != kDefaultFallback.end();
    // Three lists per kind: the kind alone (falls back), every other kind (stops), and the default
    // (falls back only if the kind is in it).
    const std::pair<std::vector<ErrorKind>, bool> cases[] = {
        {{kind}, true}, {others, false}, {kDefaultFallback, in_default}};
    for (const auto& [fallback_on, falls_back] : cases) {
      SCOPED_TRACE(std::string(error_kind_name(kind)) + (falls_back ? " falls back" : " stops"));
      reset_fakes();
      reducto_->set_rule([kind](std::size_t) { return failing(kind); });
      auto router = make_router({kR, kE}, RouterStrategy::ordered, fallback_on);
      ASSERT_TRUE(router);
      auto result = run_sync(router_parse(router, request_for()));
      EXPECT_EQ(extend_->calls(), falls_back ? 1u : 0u);
      if (falls_back) {
        ASSERT_TRUE(result.has_value()) << error_display(result.error());
        EXPECT_EQ(result->model, kE);
        // The index is the plan position of the model that served; 1 here.
        EXPECT_EQ(result->metadata.at("vantorel_fallback_index"), Json(1u));
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, kind);
        EXPECT_EQ(result.error().provider, "reducto");
      }
      RouterStats stats = router_stats(*router);
      // The failed first attempt is counted whether or not the run goes on.
      EXPECT_EQ(stats.at(kR).failures, 1u);
      EXPECT_EQ(stats.at(kE).successes, falls_back ? 1u : 0u);
    }
  }
}

TEST_F(RouterRunTest, FallbackNotesStatsAndWarning) {
  reducto_->set_rule([](std::size_t) { return failing(ErrorKind::rate_limit, "slow down", 429); });
  extend_->set_rule([](std::size_t) {
    Outcome o;
    o.pages = 4;
    o.cost = 0.75;
    return o;
  });
  auto router = make_router({kR, kE});
  ASSERT_TRUE(router);
  auto result = run_sync(router_parse(router, request_for()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  EXPECT_EQ(result->model, kE);
  EXPECT_EQ(result->text, "parsed by parse_performance");
  // The note is error_display of the failure just before the success; the index is the position of
  // the serving model.
  EXPECT_EQ(result->metadata,
            (JsonMap{{"vantorel_fallback_from_error",
                      "rate_limit_error [reducto]: slow down (HTTP 429)"},
                     {"vantorel_fallback_index", 1u}}));
  // The index must be stored as an unsigned number, not merely compare equal to one.
  EXPECT_TRUE(result->metadata.at("vantorel_fallback_index").is_number_unsigned());

  RouterStats stats = router_stats(*router);
  EXPECT_EQ(stats.at(kR), (ModelStats{0, 1, 0, 0.0, 0}));
  // The serving model takes the response's own latency plus its cost 0.75 and 4 pages; the failed
  // one only a failure.
  EXPECT_EQ(stats.at(kE), (ModelStats{1, 0, result->latency_ms, 0.75, 4}));

  // One warning per failed attempt, with can_fallback saying whether the run went on.
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "WARN vantorel_core::router: router: model failed "
                         "model=reducto/standard error=rate_limit_error [reducto]: slow down "
                         "(HTTP 429) can_fallback=true"});
}

TEST_F(RouterRunTest, NotesNameTheErrorJustBeforeTheSuccess) {
  // kR fails, kE's first call (call 0) times out, and kL, on the same fake, is call 1 and
  // succeeds.
  reducto_->set_rule([](std::size_t) { return failing(ErrorKind::provider, "down", 503); });
  extend_->set_rule([](std::size_t call) {
    return call == 0 ? failing(ErrorKind::timeout, "too slow") : Outcome{};
  });
  auto router = make_router({kR, kE, kL});
  ASSERT_TRUE(router);
  DocumentRequest request = request_for();
  // The router's notes replace the caller's entries of the same keys.
  request.metadata = {{"vantorel_fallback_index", "mine"}, {"trace", 7}};
  auto result = run_sync(router_parse(router, request));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->model, kL);
  // The note names the timeout from kE, the error right before the success, not the first failure.
  EXPECT_EQ(result->metadata,
            (JsonMap{{"trace", 7},
                     {"vantorel_fallback_from_error", "timeout_error [extend]: too slow"},
                     {"vantorel_fallback_index", 2u}}));
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(RouterRunTest, FirstModelSuccessWritesNoNotes) {
  auto router = make_router({kR, kE});
  ASSERT_TRUE(router);
  DocumentRequest request = request_for();
  request.metadata = {{"vantorel_fallback_index", "mine"}};
  auto result = run_sync(router_parse(router, request));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->model, kR);
  // With no fallback the caller's metadata, including its own note-named key, comes back
  // untouched.
  EXPECT_EQ(result->metadata, (JsonMap{{"vantorel_fallback_index", "mine"}}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(RouterRunTest, EndsWithTheErrorThatStoppedTheRun) {
  struct Case {
    const char* name;
    std::vector<ErrorKind> fallback_on;
    std::size_t extend_calls;
    std::vector<std::string> warnings;
  };
  // First case: kE is the last model, so its provider error, though in the default list, logs
  // can_fallback=false; second: an empty list stops at kR and kE is never called.
  const Case cases[] = {
      {"the last model fails with a fallback kind",
       kDefaultFallback,
       1,
       {"model=reducto/standard error=network_error [reducto]: unreachable can_fallback=true",
        "model=extend/parse_performance error=provider_error [extend]: gone (HTTP 503) "
        "can_fallback=false"}},
      {"an empty fallback list",
       {},
       0,
       {"model=reducto/standard error=network_error [reducto]: unreachable "
        "can_fallback=false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fakes();
    clear_lines();
    reducto_->set_rule([](std::size_t) { return failing(ErrorKind::network, "unreachable"); });
    extend_->set_rule([](std::size_t) { return failing(ErrorKind::provider, "gone", 503); });
    auto router = make_router({kR, kE}, RouterStrategy::ordered, c.fallback_on);
    ASSERT_TRUE(router);
    auto result = run_sync(router_parse(router, request_for()));
    ASSERT_FALSE(result.has_value());
    // The run ends with the stopping attempt's own error: its kind, message and status, with the
    // provider set.
    Error want = c.extend_calls ? make_error(ErrorKind::provider, "gone")
                                : make_error(ErrorKind::network, "unreachable");
    want.provider = c.extend_calls ? "extend" : "reducto";
    if (c.extend_calls) want.status_code = 503;
    EXPECT_EQ(result.error(), want);
    EXPECT_EQ(extend_->calls(), c.extend_calls);
    RouterStats stats = router_stats(*router);
    EXPECT_EQ(stats.at(kR).failures, 1u);
    EXPECT_EQ(stats.at(kE).failures, c.extend_calls);
    std::vector<std::string> want_lines;
    for (const std::string& w : c.warnings)
      want_lines.push_back("WARN vantorel_core::router: router: model failed " + w);
    EXPECT_EQ(lines(), want_lines);
  }
}

// A run's attempts are one call: what an attempt sends is masked in the
// texts of the ones after it and in the run's error, and in no text once
// the run is over.
TEST_F(RouterRunTest, AttemptsAreOneCallForWhatTheySend) {
  // Clears secrets left by earlier tests so only this test's registration can mask text.
  forget_secrets_for_tests();
  reducto_->set_rule([](std::size_t) {
    // Registered during the first attempt with Hold::call, so it stays masked for the rest of this
    // run.
    register_secret("first-attempt-gateway-word", Hold::call);
    return failing(ErrorKind::network, "unreachable");
  });
  extend_->set_rule([](std::size_t) {
    // The second attempt's error quotes the first attempt's secret, which the run's error and
    // warnings must mask.
    return failing(ErrorKind::provider, "gone: first-attempt-gateway-word", 503);
  });
  auto router = make_router({kR, kE}, RouterStrategy::ordered);
  ASSERT_TRUE(router);
  auto result = run_sync(router_parse(router, request_for()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "gone: [redacted]");
  ASSERT_FALSE(lines().empty());
  for (const std::string& line : lines())
    EXPECT_EQ(line.find("first-attempt-gateway-word"), std::string::npos) << line;
  // Once the run is over the secret is no longer registered, so redact returns the text unchanged.
  EXPECT_EQ(redact("first-attempt-gateway-word"), "first-attempt-gateway-word");
}

TEST_F(RouterRunTest, RepeatedModelIsTriedAgainAndCountsOnce) {
  reducto_->set_rule([](std::size_t call) {
    return call == 0 ? failing(ErrorKind::timeout, "late") : Outcome{};
  });
  auto router = make_router({"reducto", "reducto"});
  ASSERT_TRUE(router);
  auto result = run_sync(router_parse(router, request_for()));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  // The second try of the same model is still plan position 1.
  EXPECT_EQ(result->metadata.at("vantorel_fallback_index"), Json(1u));
  EXPECT_EQ(reducto_->calls(), 2u);
  RouterStats stats = router_stats(*router);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.at(kR).successes, 1u);
  // Both attempts fall on one statistics entry: one success, one failure.
  EXPECT_EQ(stats.at(kR).failures, 1u);
}

TEST_F(RouterRunTest, EveryAttemptCarriesThePlansModel) {
  reducto_->set_rule([](std::size_t) { return failing(ErrorKind::provider); });
  extend_->set_rule([](std::size_t) { return failing(ErrorKind::provider); });
  auto router = make_router({kR, kE, kL});
  ASSERT_TRUE(router);
  // The caller's model names a different provider; every attempt must still use the plan's model.
  DocumentRequest request = request_for("textract/layout");
  auto result = run_sync(router_parse(router, request));
  ASSERT_FALSE(result.has_value());
  auto r = reducto_->seen();
  auto e = extend_->seen();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(r[0].request.model, kR);
  EXPECT_EQ(e[0].request.model, kE);
  EXPECT_EQ(e[1].request.model, kL);
  // The provider receives the bare model name, while request.model keeps the full id.
  EXPECT_EQ(e[1].model_name, "parse_light");
  // Attempts get copies, so the caller's request keeps its model.
  EXPECT_EQ(request.model, "textract/layout");  // the caller's request is left alone
}

TEST_F(RouterRunTest, ModeMismatchIsRefusedBeforeAnything) {
  struct Case {
    Mode router_mode;
    std::vector<std::string> models;
    Mode called;
    const char* message;
  };
  const Case cases[] = {
      {Mode::parse, {kR, kE}, Mode::ocr, "router is configured for mode 'parse', cannot serve 'ocr'"},
      {Mode::ocr, {kR, kE}, Mode::extract,
       "router is configured for mode 'ocr', cannot serve 'extract'"},
      {Mode::extract, {"reducto", "extend"}, Mode::parse,
       "router is configured for mode 'extract', cannot serve 'parse'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Round robin, so the check below can tell whether a refused call moved the rotation.
    auto router =
        make_router(c.models, RouterStrategy::round_robin, kDefaultFallback, c.router_mode);
    ASSERT_TRUE(router);
    std::optional<Error> error;
    switch (c.called) {
      case Mode::parse:
        error = run_sync(router_parse(router, request_for())).error();
        break;
      case Mode::ocr:
        error = run_sync(router_ocr(router, request_for())).error();
        break;
      case Mode::extract:
        error = run_sync(router_extract(router, ExtractRequest{request_for(), Json::object()}))
                    .error();
        break;
    }
    // The router's mode is checked before any attempt and refused as an input error naming both
    // modes.
    EXPECT_EQ(*error, input_error(c.message));
    EXPECT_EQ(reducto_->calls() + extend_->calls(), 0u);
    for (const auto& [id, s] : router_stats(*router)) EXPECT_EQ(s, ModelStats{}) << id;
    // The rotation did not move: the next plan still starts at the first model.
    EXPECT_EQ(router_plan(*router), format_model_ids(router->models()));
  }
}

TEST_F(RouterRunTest, OcrAndExtractRunsFallBackToo) {
  reducto_->set_rule([](std::size_t) { return failing(ErrorKind::provider, "down"); });
  auto ocr = make_router({kR, kE}, RouterStrategy::ordered, kDefaultFallback, Mode::ocr);
  ASSERT_TRUE(ocr);
  auto text = run_sync(router_ocr(ocr, request_for()));
  ASSERT_TRUE(text.has_value()) << error_display(text.error());
  EXPECT_EQ(text->text, "read by parse_performance");
  EXPECT_EQ(text->metadata.at("vantorel_fallback_from_error"), "provider_error [reducto]: down");

  auto extract = make_router({"reducto", "extend"}, RouterStrategy::ordered, kDefaultFallback,
                             Mode::extract);
  ASSERT_TRUE(extract);
  auto data = run_sync(router_extract(extract, ExtractRequest{request_for(), Json::object()}));
  ASSERT_TRUE(data.has_value()) << error_display(data.error());
  // In extract mode each bare provider resolves to its extract default, so kE's provider serves
  // "extraction_performance".
  EXPECT_EQ(data->model, "extend/extraction_performance");
  EXPECT_EQ(data->data, (Json{{"by", "extraction_performance"}}));
  // Statistics are keyed by the resolved id, not the text given to make_router.
  EXPECT_EQ(router_stats(*extract).at("reducto/extract").failures, 1u);
}

TEST_F(RouterRunTest, RoundRobinRotatesAcrossCallsAndPlans) {
  auto router = make_router({kR, kE, kL}, RouterStrategy::round_robin);
  ASSERT_TRUE(router);
  std::vector<std::string> served;
  for (int i = 0; i < 4; ++i) {
    auto result = run_sync(router_parse(router, request_for()));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    // Each run succeeds on its first model, so no run carries a fallback note.
    EXPECT_FALSE(result->metadata.contains("vantorel_fallback_index"));
    served.push_back(result->model);
  }
  EXPECT_EQ(served, (std::vector<std::string>{kR, kE, kL, kR}));

  // A plan between two runs moves the second run's start on by one.
  auto fresh = make_router({kR, kE, kL}, RouterStrategy::round_robin);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(run_sync(router_parse(fresh, request_for()))->model, kR);
  // A plan takes one rotation step: the first run used start 0, this plan 1, so the next run
  // starts at 2, which is kL.
  router_plan(*fresh);
  EXPECT_EQ(run_sync(router_parse(fresh, request_for()))->model, kL);
}

TEST_F(RouterRunTest, RoundRobinSharesOneCounterAcrossThreads) {
  auto router = make_router({kR, kE, kL}, RouterStrategy::round_robin);
  ASSERT_TRUE(router);
  constexpr int kThreads = 8, kCalls = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        if (!run_sync(router_parse(router, request_for()))) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // 1200 consecutive counter values: each start exactly 400 times.
  for (const auto& [id, s] : router_stats(*router)) {
    // 8 threads times 150 runs is 1200 steps, so each of the three starts serves exactly 400 runs.
    EXPECT_EQ(s.successes, 400u) << id;
    EXPECT_EQ(s.failures, 0u) << id;
  }
  // 1200 is a multiple of 3, so the next plan starts at kR again.
  EXPECT_EQ(router_plan(*router), (std::vector<std::string>{kR, kE, kL}));
}

TEST_F(RouterRunTest, StatisticsAddUpUnderConcurrentRuns) {
  // Every other first attempt fails over to the second model.
  reducto_->set_rule([](std::size_t call) {
    // Calls arrive in any order, but the indices 0 to 1599 are each drawn once, so exactly 800
    // first attempts fail over.
    if (call % 2 == 1) return failing(ErrorKind::rate_limit);
    Outcome o;
    o.pages = 2;
    o.cost = 0.25;
    return o;
  });
  extend_->set_rule([](std::size_t) {
    Outcome o;
    o.pages = 3;
    o.cost = 0.125;
    return o;
  });
  auto router = make_router({kR, kE});
  ASSERT_TRUE(router);
  constexpr int kThreads = 8, kCalls = 200;
  struct Tally {
    std::uint64_t latency[2] = {0, 0};
    std::uint64_t fallbacks = 0;
    std::uint64_t failures = 0;
  };
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto result = run_sync(router_parse(router, request_for()));
        if (!result) {
          ++tallies[t].failures;
          continue;
        }
        bool second = result->model == kE;
        // The bool picks the slot: index 1 for kE, 0 for kR.
        tallies[t].latency[second] += result->latency_ms;
        if (second && result->metadata.contains("vantorel_fallback_index")) ++tallies[t].fallbacks;
      }
    });
  for (auto& t : threads) t.join();

  std::uint64_t latency[2] = {0, 0}, fallbacks = 0, failures = 0;
  for (const Tally& t : tallies) {
    latency[0] += t.latency[0];
    latency[1] += t.latency[1];
    fallbacks += t.fallbacks;
    failures += t.failures;
  }
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(fallbacks, 800u);
  RouterStats stats = router_stats(*router);
  // kR: 800 successes at 0.25 and 2 pages make 200.0 and 1600; kE: 800 at 0.125 and 3 pages make
  // 100.0 and 2400; latency sums equal what the threads added from responses.
  EXPECT_EQ(stats.at(kR), (ModelStats{800, 800, latency[0], 200.0, 1600}));
  EXPECT_EQ(stats.at(kE), (ModelStats{800, 0, latency[1], 100.0, 2400}));
  // One warning per fallback, 800 in all.
  EXPECT_EQ(lines().size(), 800u);
}

TEST_F(RouterRunTest, CredentialsGoOnlyToTheFirstModelsProvider) {
  struct Case {
    const char* name;
    std::vector<std::string> models;
    RouterStrategy strategy;
    int runs_before;  // round robin: runs made first to move the start
    std::size_t reducto_attempts, extend_attempts;
    bool reducto_gets_them, extend_gets_them;
  };
  const Case cases[] = {
      {"reducto first, falls back to extend", {kR, kE}, RouterStrategy::ordered, 0, 1, 1, true,
       false},
      {"extend first, falls back to reducto", {kE, kR}, RouterStrategy::ordered, 0, 1, 1, false,
       true},
      {"rotation starts at extend, falls back to reducto", {kR, kE}, RouterStrategy::round_robin,
       1, 1, 1, true, false},
      {"two models of one provider", {kE, kL}, RouterStrategy::ordered, 0, 0, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fakes();
    auto router = make_router(c.models, c.strategy);
    ASSERT_TRUE(router);
    // For round robin, plan calls here move the start the run then uses.
    for (int i = 0; i < c.runs_before; ++i) router_plan(*router);
    // Every attempt fails, so each model of the plan is tried once.
    reducto_->set_rule([](std::size_t) { return failing(ErrorKind::provider); });
    extend_->set_rule([](std::size_t) { return failing(ErrorKind::provider); });
    DocumentRequest request = request_for();
    request.api_key = "caller-key";
    request.base_url = "http://127.0.0.1:9/caller";
    request.webhook_url = "https://hooks.example/x";
    request.pages = "1-2";
    request.provider_options = Json{{"x", 1}};
    request.timeout_secs = 12.5;
    request.max_retries = 5;
    request.metadata = {{"k", "v"}};
    ASSERT_FALSE(run_sync(router_parse(router, request)).has_value());

    // api_key and base_url must equal the caller's where the case says that provider gets them, or
    // be absent; every other field goes to each attempt unchanged.
    auto check = [&](const std::vector<Seen>& seen, std::size_t attempts, bool gets_them) {
      ASSERT_EQ(seen.size(), attempts);
      for (const Seen& s : seen) {
        const DocumentRequest& r = s.request;
        EXPECT_EQ(r.api_key, gets_them ? request.api_key : std::nullopt) << r.model;
        EXPECT_EQ(r.base_url, gets_them ? request.base_url : std::nullopt) << r.model;
        // Everything else travels unchanged.
        EXPECT_EQ(r.webhook_url, request.webhook_url);
        EXPECT_EQ(r.pages, request.pages);
        EXPECT_EQ(r.provider_options, request.provider_options);
        EXPECT_EQ(r.timeout_secs, 12.5);
        EXPECT_EQ(r.max_retries, 5u);
        EXPECT_EQ(r.metadata, request.metadata);
      }
    };
    check(reducto_->seen(), c.reducto_attempts, c.reducto_gets_them);
    check(extend_->seen(), c.extend_attempts, c.extend_gets_them);
  }
}

TEST_F(RouterRunTest, ExtractAttemptsKeepTheSchemaButNotForeignCredentials) {
  reducto_->set_rule([](std::size_t) { return failing(ErrorKind::timeout); });
  auto router = make_router({"reducto", "extend"}, RouterStrategy::ordered, kDefaultFallback,
                            Mode::extract);
  ASSERT_TRUE(router);
  // Schema, instructions and the citations flag, which a fallback attempt must keep.
  ExtractRequest request{request_for(), Json{{"type", "object"}}, "total only", true};
  request.request.api_key = "caller-key";
  request.request.base_url = "http://127.0.0.1:9/caller";
  ASSERT_TRUE(run_sync(router_extract(router, request)).has_value());

  auto r = reducto_->seen();
  auto e = extend_->seen();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(r[0].request.api_key, "caller-key");
  EXPECT_EQ(r[0].request.base_url, "http://127.0.0.1:9/caller");
  // The second attempt goes to another provider and arrives without the caller's key or base URL.
  EXPECT_EQ(e[0].request.api_key, std::nullopt);
  EXPECT_EQ(e[0].request.base_url, std::nullopt);
  ASSERT_TRUE(e[0].extract);
  EXPECT_EQ(e[0].extract->schema, request.schema);
  EXPECT_EQ(e[0].extract->instructions, "total only");
  EXPECT_TRUE(e[0].extract->citations);
  EXPECT_EQ(e[0].request.model, "extend/extraction_performance");
}

TEST_F(RouterRunTest, AbandonedRunRecordsNothingAndTriesNoFurtherModel) {
  // The provider turns the stop into a fallback kind, which must not count.
  reducto_->set_rule([](std::size_t) {
    Outcome o;
    // A long delay keeps the first attempt asleep, so the cancel lands mid-call.
    o.delay = 30s;
    return o;
  });
  auto router = make_router({kR, kE});
  ASSERT_TRUE(router);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The completion callback only flags that the call ended; the test does not inspect the result.
  CallHandle call = spawn_call<ParseResponse>(
      router_parse(router, request_for()), [&](std::optional<Result<ParseResponse>>) {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      });
  // Cancelling before the first attempt starts would not test the stop inside an attempt.
  ASSERT_TRUE(reducto_->wait_for_calls(1));
  // settle turns the stop into a timeout, a fallback kind, yet the run must record no statistics,
  // log nothing and not try kE.
  call.cancel();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
  }
  EXPECT_EQ(extend_->calls(), 0u);
  for (const auto& [id, s] : router_stats(*router)) EXPECT_EQ(s, ModelStats{}) << id;
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace vantorel

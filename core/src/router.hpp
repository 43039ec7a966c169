// The model router: one mode served by a fixed list of models, tried in
// order or in rotation, falling back to the next model on chosen error
// kinds, with per-model statistics and fallback notes in the results.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "records.hpp"
#include "registry.hpp"
#include "runtime.hpp"

namespace vantorel {

enum class RouterStrategy : std::uint8_t { ordered, round_robin };

// ASCII letters lower-cased and "-" read as "_", nothing trimmed:
// "ordered" or "fallback"; "round_robin" or "roundrobin". Anything else is
// the input error "unknown router strategy '{normalised text}'".
Result<RouterStrategy> parse_router_strategy(std::string_view text);

struct ModelStats {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint64_t total_latency_ms = 0;  // successful attempts only
  double total_cost_usd = 0.0;         // successful attempts; an absent cost adds nothing
  std::uint64_t total_pages = 0;       // successful attempts only

  friend bool operator==(const ModelStats&, const ModelStats&) = default;
};

// Keyed by model id "{provider}/{model}", in byte order of the ids.
using RouterStats = std::map<std::string, ModelStats, std::less<>>;

struct RouterConfig {
  std::vector<std::string> models;  // model references as callers write them
  Mode mode = Mode::parse;
  RouterStrategy strategy = RouterStrategy::ordered;
  // Kept as given; empty means never fall back. Callers supply any default.
  std::vector<ErrorKind> fallback_on;
};

// Built only by router_new, then shared (RouterHandle) between its owner and
// every routed call still running, on any thread. Everything but the
// rotation counter and the statistics is fixed at construction.
class Router {
 public:
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Canonical (provider id, model name) pairs in construction order,
  // repeats kept; never empty.
  const std::vector<ResolvedModel>& models() const { return models_; }
  const std::vector<ErrorKind>& fallback_on() const { return fallback_on_; }
  Mode mode() const { return mode_; }
  RouterStrategy strategy() const { return strategy_; }

 private:
  Router(std::vector<ResolvedModel> models, std::vector<ErrorKind> fallback_on, Mode mode,
         RouterStrategy strategy, RouterStats stats);

  friend Result<std::shared_ptr<const Router>> router_new(RouterConfig config);
  friend void record_success(const Router&, std::string_view, std::uint64_t,
                             std::optional<double>, std::uint32_t);
  friend void record_failure(const Router&, std::string_view);
  friend RouterStats router_stats(const Router&);
  friend std::vector<std::size_t> router_plan_positions(const Router&);

  const std::vector<ResolvedModel> models_;
  const std::vector<ErrorKind> fallback_on_;
  const Mode mode_;
  const RouterStrategy strategy_;
  // Advanced once per round-robin plan; wraps at 2^64.
  mutable std::atomic<std::uint64_t> rr_counter_{0};
  // Guarded by one process-wide lock (router.cpp), held for one update or
  // one copy, never across a wait. A failure inside the guarded section
  // marks the statistics broken for good: recordings are then skipped and
  // snapshots are empty, while routed runs go on.
  mutable bool stats_broken_ = false;
  mutable RouterStats stats_;
};

using RouterHandle = std::shared_ptr<const Router>;

// Refuses an empty list ("router needs at least one model"), then resolves
// every reference for the mode; the first resolution error is returned
// unchanged. Statistics start with one zeroed entry per distinct id.
Result<RouterHandle> router_new(RouterConfig config);

void record_success(const Router& router, std::string_view id, std::uint64_t latency_ms,
                    std::optional<double> cost_usd, std::uint32_t pages);
void record_failure(const Router& router, std::string_view id);
// A copy of all entries, models never tried included; empty once broken.
RouterStats router_stats(const Router& router);

// Positions into models() in attempt order. Under round robin every call
// advances the rotation counter by one, whoever makes it.
std::vector<std::size_t> router_plan_positions(const Router& router);
// The same as model ids.
std::vector<std::string> router_plan(const Router& router);

// Routed runs. A router of another mode refuses the request before any plan
// is made. Each attempt runs the mode's entry point (run_parse, run_ocr,
// run_extract) on a copy of the request whose model is the plan's id, with
// the request's full time-out and retries. The request's api_key and
// base_url belong to the provider of the router's first model: attempts on
// any other provider get a copy without them and use that provider's own
// configuration. A later model's success carries the notes
// "vantorel_fallback_index" and "vantorel_fallback_from_error" in its
// metadata. A run abandoned during an attempt records nothing for it and
// tries no further model.
Task<Result<ParseResponse>> router_parse(RouterHandle router, DocumentRequest request);
Task<Result<TextResponse>> router_ocr(RouterHandle router, DocumentRequest request);
Task<Result<ExtractResponse>> router_extract(RouterHandle router, ExtractRequest request);

}  // namespace vantorel

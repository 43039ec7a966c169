/*
 * Runs one parse, OCR or extract request through a router's models in plan order, falling back to
 * the next model when a failure's kind is listed in fallback_on. router_new resolves the
 * references and seeds one statistics entry per model id. router_plan_positions fixes the order,
 * rotating it per call for round robin. routed_run, shared by the three modes, copies the request
 * for each attempt, points it at the model, records success or failure, and tags fallback
 * metadata. All routers share one statistics mutex, held across fork. A router whose statistics
 * throw is marked broken and from then on records nothing and reports them empty.
 */
#include "router.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <pthread.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "json.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

constexpr std::string_view kTarget = "vantorel_core::router";

// These overloads let routed_run set the model, key and base URL wherever each request type keeps
// its DocumentRequest.
DocumentRequest& document_part(DocumentRequest& request) { return request; }
DocumentRequest& document_part(ExtractRequest& request) { return request.request; }

// True for cancellation of any type, not only a terminal one.
bool abandoned(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

void warn_failed(std::string_view id, const Error& error, bool can_fallback) {
  if (!log_enabled(kTarget, LogLevel::warn)) return;
  log_event(LogLevel::warn, kTarget, "router: model failed",
            {{"model", std::string(id)},
             {"error", error_display(error)},
             {"can_fallback", can_fallback ? "true" : "false"}});
}

// The same steps for the three modes; `entry` is the mode's entry point.
template <class R, class Request>
Task<Result<R>> routed_run(RouterHandle router, Request request, Mode mode,
                           Task<Result<R>> (*entry)(Request)) {
  if (router->mode() != mode)
    co_return fail(input_error("router is configured for mode '" +
                               std::string(mode_name(router->mode())) + "', cannot serve '" +
                               std::string(mode_name(mode)) + "'"));
  // The plan is taken once per call, so round robin advances once per call, not once per fallback.
  const std::vector<std::size_t> plan = router_plan_positions(*router);
  // The caller's credentials were given for this provider only.
  const std::string& credential_provider = router->models().front().first;
  std::optional<Error> last_error;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const ResolvedModel& model = router->models()[plan[i]];
    std::string id = canonical_model_id(model.first, model.second);
    // Each attempt starts from the caller's request, so one attempt's edits never carry into the
    // next.
    Request attempt = request;
    DocumentRequest& doc = document_part(attempt);
    doc.model = id;
    if (model.first != credential_provider) {
      doc.api_key.reset();
      doc.base_url.reset();
    }
    Result<R> result = co_await entry(std::move(attempt));
    // Abandoned meanwhile: the attempt counts for nothing and nothing follows.
    if (abandoned(co_await boost::asio::this_coro::cancellation_state)) co_return result;
    if (result) {
      record_success(*router, id, result->latency_ms, result->cost_usd, result->usage.pages);
      // i is the position in the plan, not in the models: a round-robin call that succeeds on its
      // first model gets no fallback metadata.
      if (i > 0) {
        result->metadata.insert_or_assign("vantorel_fallback_index",
                                          Json(static_cast<std::uint64_t>(i)));
        if (last_error)
          result->metadata.insert_or_assign("vantorel_fallback_from_error",
                                            Json(error_display(*last_error)));
      }
      co_return result;
    }
    record_failure(*router, id);
    const auto& kinds = router->fallback_on();
    // Falling back needs both a listed kind and another model left in the plan, so the last
    // model's failure is returned unchanged.
    bool can_fallback = std::find(kinds.begin(), kinds.end(), result.error().kind) != kinds.end() &&
                        i + 1 < plan.size();
    warn_failed(id, result.error(), can_fallback);
    if (!can_fallback) co_return result;
    last_error = std::move(result.error());
  }
  // Reached when every planned model failed with a fallback kind, or, with no error kept, when the
  // plan was empty.
  if (last_error) co_return fail(std::move(*last_error));
  co_return fail(make_error(ErrorKind::provider, "router: no models tried", true));
}

// One lock for the statistics of every router. Workers record without the
// interpreter lock, so a fork can come while one holds it: the lock is taken
// across every fork, which a per-router lock could not be. The lock is
// constant-initialised and the handlers are registered at load, before any
// thread, so no fork can find either half made.
std::mutex g_stats_mutex;
// prepare locks the mutex, and the parent and child handlers unlock it, so the child starts with
// the statistics consistent and the lock free.
[[maybe_unused]] const bool g_stats_fork_hooked = [] {
  pthread_atfork([] { g_stats_mutex.lock(); }, [] { g_stats_mutex.unlock(); },
                 [] { g_stats_mutex.unlock(); });
  return true;
}();

}  // namespace

Result<RouterStrategy> parse_router_strategy(std::string_view text) {
  // Example: "Round-Robin" becomes "round_robin". No blanks are trimmed.
  std::string normalised = replace_all(ascii_lower(text), "-", "_");
  if (normalised == "ordered" || normalised == "fallback") return RouterStrategy::ordered;
  if (normalised == "round_robin" || normalised == "roundrobin") return RouterStrategy::round_robin;
  return fail(input_error("unknown router strategy '" + quote_for_message(normalised) + "'"));
}

Router::Router(std::vector<ResolvedModel> models, std::vector<ErrorKind> fallback_on, Mode mode,
               RouterStrategy strategy, RouterStats stats)
    : models_(std::move(models)),
      fallback_on_(std::move(fallback_on)),
      mode_(mode),
      strategy_(strategy),
      stats_(std::move(stats)) {}

Result<RouterHandle> router_new(RouterConfig config) {
  if (config.models.empty()) return fail(input_error("router needs at least one model"));
  auto resolved = resolve_models(config.models, config.mode);
  if (!resolved) return fail(std::move(resolved.error()));
  RouterStats stats;
  // Seeding lists every model in router_stats before it is first tried. try_emplace keeps one
  // entry for a repeated id.
  for (const std::string& id : format_model_ids(*resolved)) stats.try_emplace(id);
  return RouterHandle(new Router(std::move(*resolved), std::move(config.fallback_on), config.mode,
                                 config.strategy, std::move(stats)));
}

void record_success(const Router& router, std::string_view id, std::uint64_t latency_ms,
                    std::optional<double> cost_usd, std::uint32_t pages) {
  std::lock_guard lock(g_stats_mutex);
  // Once broken, a router ignores every later update.
  if (router.stats_broken_) return;
  try {
    auto it = router.stats_.find(id);
    // An id not seeded here still gets its own entry.
    if (it == router.stats_.end()) it = router.stats_.try_emplace(std::string(id)).first;
    ModelStats& s = it->second;
    s.successes += 1;
    s.total_latency_ms += latency_ms;
    s.total_cost_usd += cost_usd.value_or(0.0);
    s.total_pages += pages;
  } catch (...) {
    router.stats_broken_ = true;
  }
}

void record_failure(const Router& router, std::string_view id) {
  std::lock_guard lock(g_stats_mutex);
  if (router.stats_broken_) return;
  try {
    auto it = router.stats_.find(id);
    if (it == router.stats_.end()) it = router.stats_.try_emplace(std::string(id)).first;
    it->second.failures += 1;
  } catch (...) {
    router.stats_broken_ = true;
  }
}

RouterStats router_stats(const Router& router) {
  std::lock_guard lock(g_stats_mutex);
  if (router.stats_broken_) return {};
  try {
    // The copy is made under the lock, so the caller gets one consistent snapshot.
    return router.stats_;
  } catch (...) {
    router.stats_broken_ = true;
    return {};
  }
}

std::vector<std::size_t> router_plan_positions(const Router& router) {
  const std::size_t n = router.models_.size();
  std::vector<std::size_t> plan;
  if (n == 0) return plan;
  std::size_t start = 0;
  if (router.strategy_ == RouterStrategy::round_robin)
    start = static_cast<std::size_t>(
        router.rr_counter_.fetch_add(1, std::memory_order_relaxed) % n);
  plan.reserve(n);
  for (std::size_t i = 0; i < n; ++i) plan.push_back((start + i) % n);
  return plan;
}

std::vector<std::string> router_plan(const Router& router) {
  std::vector<std::string> ids;
  const auto& models = router.models();
  for (std::size_t pos : router_plan_positions(router))
    ids.push_back(canonical_model_id(models[pos].first, models[pos].second));
  return ids;
}

Task<Result<ParseResponse>> router_parse(RouterHandle router, DocumentRequest request) {
  return routed_run<ParseResponse, DocumentRequest>(std::move(router), std::move(request),
                                                    Mode::parse, &run_parse);
}

Task<Result<TextResponse>> router_ocr(RouterHandle router, DocumentRequest request) {
  return routed_run<TextResponse, DocumentRequest>(std::move(router), std::move(request),
                                                   Mode::ocr, &run_ocr);
}

Task<Result<ExtractResponse>> router_extract(RouterHandle router, ExtractRequest request) {
  return routed_run<ExtractResponse, ExtractRequest>(std::move(router), std::move(request),
                                                     Mode::extract, &run_extract);
}

}  // namespace vantorel

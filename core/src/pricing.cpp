#include "pricing.hpp"

#include <pthread.h>

#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <vector>

namespace vantorel {

namespace {

constexpr std::string_view kEmbeddedPricing =
#include "pricing_table.inc"
    ;

Error table_fault(std::string message) {
  return make_error(ErrorKind::provider, std::move(message));
}

// Reads an optional number or text member; null leaves the field absent.
Result<std::optional<double>> read_number(const Json& v, std::string_view name) {
  if (v.is_null()) return std::optional<double>();
  if (!v.is_number())
    return fail(input_error("price entry: '" + std::string(name) + "' must be a number or null"));
  return std::optional<double>(v.get<double>());
}

Result<std::optional<std::string>> read_text(const Json& v, std::string_view name) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string())
    return fail(input_error("price entry: '" + std::string(name) + "' must be a string or null"));
  return std::optional<std::string>(v.get<std::string>());
}

constexpr std::string_view kFieldNames[] = {"parse", "ocr", "extract", "source", "updated"};

// Sets field `index` (in declared order) of the entry from `v`.
Result<void> read_field(PriceEntry& entry, size_t index, const Json& v) {
  const std::string_view name = kFieldNames[index];
  if (index < 3) {
    auto n = read_number(v, name);
    if (!n) return fail(std::move(n.error()));
    (index == 0 ? entry.parse : index == 1 ? entry.ocr : entry.extract) = *n;
  } else {
    auto t = read_text(v, name);
    if (!t) return fail(std::move(t.error()));
    (index == 3 ? entry.source : entry.updated) = std::move(*t);
  }
  return {};
}

// Json values keep only the last of repeated keys, so repeats are caught
// while parsing: the depth of the first object that repeats a key, or 0.
struct RepeatedKeyCheck {
  std::vector<std::set<std::string>> open;
  int repeat_depth = 0;

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            repeat_depth == 0)
          repeat_depth = depth;
        break;
      default: break;
    }
    return true;
  }
};

struct PriceState {
  std::shared_mutex mutex;
  PriceTable table;
};

// The library's own text cannot fail to read (a unit test holds it to
// that); should it ever, prices are simply absent rather than the host
// process dying.
PriceTable built_in_or_empty() noexcept {
  try {
    if (auto t = default_price_table()) return std::move(*t);
  } catch (...) {
  }
  return {};
}

// Built once, before any lock is taken; never destroyed, so threads still
// pricing results during process exit find it intact.
PriceState& state() {
  static PriceState* const s = [] {
    auto* p = new PriceState;
    p->table = built_in_or_empty();
    // Held across a fork, so no other thread is inside it then. The child
    // gets a fresh lock: a write lock taken in the parent cannot be released
    // by the child's thread, whose id differs.
    pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                   [] { new (&state().mutex) std::shared_mutex(); });
    return p;
  }();
  return *s;
}

std::optional<double> price_for(const PriceEntry& e, Mode mode) {
  switch (mode) {
    case Mode::parse: return e.parse;
    case Mode::ocr: return e.ocr ? e.ocr : e.parse;
    case Mode::extract: return e.extract;
  }
  return std::nullopt;
}

}  // namespace

void prices_ready_for_fork() { (void)state(); }

std::string_view embedded_pricing_json() { return kEmbeddedPricing; }

Result<PriceEntry> read_price_entry(const Json& value) {
  PriceEntry entry;
  if (value.is_object()) {
    for (size_t i = 0; i < std::size(kFieldNames); ++i) {
      auto it = value.find(kFieldNames[i]);
      if (it == value.end()) continue;
      if (auto r = read_field(entry, i, *it); !r) return fail(std::move(r.error()));
    }
    return entry;
  }
  if (value.is_array()) {
    if (value.size() > std::size(kFieldNames))
      return fail(input_error("price entry: an array holds at most 5 elements"));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto r = read_field(entry, i, value[i]); !r) return fail(std::move(r.error()));
    return entry;
  }
  return fail(input_error("price entry must be an object or an array"));
}

Result<PriceTable> read_price_table(std::string_view text) {
  RepeatedKeyCheck check;
  Json doc = Json::parse(text.begin(), text.end(), std::ref(check), /*allow_exceptions=*/false);
  if (doc.is_discarded() || check.repeat_depth == 1)
    return fail(table_fault("embedded pricing.json is valid"));
  if (!doc.is_object()) return fail(table_fault("pricing.json is an object"));
  if (check.repeat_depth > 1) return fail(table_fault("valid price entry"));

  PriceTable table;
  for (auto& [id, value] : doc.items()) {
    if (id.starts_with('_')) continue;
    auto entry = read_price_entry(value);
    if (!entry) return fail(table_fault("valid price entry"));
    table.emplace_hint(table.end(), id, std::move(*entry));
  }
  return table;
}

Result<PriceTable> default_price_table() { return read_price_table(kEmbeddedPricing); }

PriceTable price_table_snapshot() {
  PriceState& s = state();
  std::shared_lock lock(s.mutex);
  return s.table;
}

std::optional<double> price_per_page(std::string_view model_id, Mode mode) {
  PriceState& s = state();
  std::shared_lock lock(s.mutex);
  auto it = s.table.find(model_id);
  if (it == s.table.end()) return std::nullopt;
  return price_for(it->second, mode);
}

std::optional<double> estimate_cost(std::string_view model_id, Mode mode, std::uint32_t pages) {
  auto price = price_per_page(model_id, mode);
  if (!price) return std::nullopt;
  return *price * static_cast<double>(pages);
}

void set_prices(const std::map<std::string, double>& prices, Mode mode) {
  PriceState& s = state();
  std::unique_lock lock(s.mutex);
  for (const auto& [id, price] : prices) {
    auto it = s.table.find(id);
    if (it == s.table.end()) it = s.table.emplace(id, PriceEntry{}).first;
    PriceEntry& e = it->second;
    switch (mode) {
      case Mode::parse: e.parse = price; break;
      case Mode::ocr: e.ocr = price; break;
      case Mode::extract: e.extract = price; break;
    }
    e.source = "user";
  }
}

void reset_prices() {
  PriceState& s = state();
  // Read the text outside the lock; readers wait only for the swap.
  PriceTable fresh = built_in_or_empty();
  std::unique_lock lock(s.mutex);
  s.table.swap(fresh);
}

}  // namespace vantorel

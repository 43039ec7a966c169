// The process-wide price table: list prices in USD per page, per model id
// and mode, built from an embedded JSON text on first use and guarded by one
// reader-writer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "records.hpp"

namespace vantorel {

struct PriceEntry {
  std::optional<double> parse;
  std::optional<double> ocr;
  std::optional<double> extract;
  std::optional<std::string> source;
  std::optional<std::string> updated;  // YYYY-MM-DD

  friend bool operator==(const PriceEntry&, const PriceEntry&) = default;
};

// Keyed by canonical model id in byte order; the transparent comparator lets
// lookups by string_view go without allocating.
using PriceTable = std::map<std::string, PriceEntry, std::less<>>;

// The built-in price list as JSON text.
std::string_view embedded_pricing_json();

// Reads a table from price JSON: one object whose members are model ids,
// members starting with "_" skipped. default_price_table reads the embedded
// text; its failures are consistency faults of the library.
Result<PriceTable> read_price_table(std::string_view text);
Result<PriceTable> default_price_table();

// One entry from an object (members "parse", "ocr", "extract": number or
// null; "source", "updated": string or null; others ignored) or from an
// array of at most five elements in that field order.
Result<PriceEntry> read_price_entry(const Json& value);

// A copy of the current table.
PriceTable price_table_snapshot();

// Makes the price table and registers its fork handlers (also done on first use).
void prices_ready_for_fork();

// Exact id lookup; ocr falls back to the parse price. Allocates nothing.
std::optional<double> price_per_page(std::string_view model_id, Mode mode);

// The price times the pages, or nothing when there is no price.
std::optional<double> estimate_cost(std::string_view model_id, Mode mode, std::uint32_t pages);

// Sets each id's price for the mode in one step, adding entries as needed;
// touched entries get source "user".
void set_prices(const std::map<std::string, double>& prices, Mode mode);

// Back to the built-in prices.
void reset_prices();

}  // namespace vantorel

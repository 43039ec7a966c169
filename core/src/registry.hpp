// The built-in registry of providers and models, and the resolution of the
// model references people type ("Reducto / Standard", "claude", "zvn")
// into canonical (provider id, model name) pairs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "records.hpp"

namespace vantorel {

struct ModelInfo {
  std::string_view provider;     // equal to the owning ProviderInfo's name
  std::string_view model;        // lower case; may itself contain "/"
  std::string_view description;  // one line for people
  std::span<const Mode> modes;   // stored order, not always parse, ocr, extract
  bool is_default = false;       // what a bare provider reference picks, per mode
};

struct ProviderInfo {
  std::string_view name;          // the provider id
  std::string_view display_name;
  std::string_view env_var;       // key variable shown to people; empty when none
  std::string_view base_url;      // default endpoint shown to people; empty when none
  std::string_view docs;
  std::span<const ModelInfo> models;
};

// The twenty providers in registry order, the order of every listing.
// Constant data: shared by all threads without locking.
extern const std::span<const ProviderInfo> PROVIDERS;

// Provider id and model name of a resolved reference.
using ResolvedModel = std::pair<std::string, std::string>;

// Exact, byte-for-byte lookup by provider id: no trimming, folding or aliases.
const ProviderInfo* find_provider_info(std::string_view id);

// "provider/model".
std::string canonical_model_id(std::string_view provider, std::string_view model);

// Canonical ids of all models, providers and their models in registry order.
std::vector<std::string> all_model_ids();
// The same, restricted to models that serve `mode`.
std::vector<std::string> model_ids_for_mode(Mode mode);

// Resolves a reference for an optional mode; refusals are unsupported_model.
Result<ResolvedModel> resolve_model(std::string_view reference, std::optional<Mode> mode);

// Resolves each reference in order; the first refusal is the result.
Result<std::vector<ResolvedModel>> resolve_models(std::span<const std::string> references,
                                                   std::optional<Mode> mode);

// "parse"; "ocr" or "text"; "extract" or "extraction" (trimmed, ASCII case
// folded). Anything else is an input error.
Result<Mode> parse_mode(std::string_view text);

// One "provider/model" text per pair, in order, duplicates kept.
std::vector<std::string> format_model_ids(std::span<const ResolvedModel> models);

}  // namespace vantorel

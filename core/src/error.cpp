/*
 * Maps each ErrorKind to its short name and display name through one table indexed by the kind's
 * numeric value, builds Error records, and renders them as a line of text or as JSON through
 * write_record.
 */
#include "error.hpp"

#include "records.hpp"

namespace vantorel {

namespace {
struct KindNames {
  std::string_view name, display;
};
// Rows follow the enum's declaration order, because both lookups index by the kind's value;
// reordering either side would hand back another kind's names.
constexpr KindNames kKindNames[] = {
    {"authentication", "authentication_error"},
    {"rate_limit", "rate_limit_error"},
    {"bad_request", "bad_request_error"},
    {"provider", "provider_error"},
    {"timeout", "timeout_error"},
    {"unsupported_model", "unsupported_model_error"},
    {"input", "input_error"},
    {"network", "network_error"},
};
}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  return kKindNames[static_cast<size_t>(kind)].name;
}

std::string_view error_kind_display(ErrorKind kind) {
  return kKindNames[static_cast<size_t>(kind)].display;
}

// Linear, case-sensitive scan: "rate_limit" gives rate_limit, while "rate_limit_error" or
// "Rate_Limit" give nothing.
std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
  for (ErrorKind k : kAllErrorKinds)
    if (error_kind_name(k) == name) return k;
  return std::nullopt;
}

Error make_error(ErrorKind kind, std::string message, bool retryable) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  e.retryable = retryable;
  return e;
}

// Input errors take the default retryable = false.
Error input_error(std::string message) { return make_error(ErrorKind::input, std::move(message)); }

Error provider_json_error(std::string_view cause) {
  return make_error(ErrorKind::provider,
                    "failed to parse provider JSON: " + std::string(cause), true);
}

Error with_provider(Error error, std::string_view provider) {
  error.provider = std::string(provider);
  return error;
}

// The provider and status parts are each dropped when absent, so an input error reads
// "input_error: message".
std::string error_display(const Error& error) {
  std::string out(error_kind_display(error.kind));
  if (error.provider) {
    out += " [";
    out += *error.provider;
    out += ']';
  }
  out += ": ";
  out += error.message;
  if (error.status_code) {
    out += " (HTTP ";
    out += std::to_string(*error.status_code);
    out += ')';
  }
  return out;
}

std::string error_json(const Error& error) {
  std::string out;
  JsonWriter w(out);
  write_record(w, error);
  return out;
}

}  // namespace vantorel

// The one error record of the core. Every failure is an Error value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

enum class ErrorKind : std::uint8_t {
  authentication,
  rate_limit,
  bad_request,
  provider,
  timeout,
  unsupported_model,
  input,
  network,
};

inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::authentication, ErrorKind::rate_limit,        ErrorKind::bad_request,
    ErrorKind::provider,       ErrorKind::timeout,           ErrorKind::unsupported_model,
    ErrorKind::input,          ErrorKind::network,
};

// "rate_limit"
std::string_view error_kind_name(ErrorKind kind);
// "rate_limit_error"
std::string_view error_kind_display(ErrorKind kind);
// Reads a kind by its name; nothing for any other text.
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

struct Error {
  ErrorKind kind = ErrorKind::provider;
  std::string message;
  std::optional<std::string> provider;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> job_id;
  bool retryable = false;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

Error make_error(ErrorKind kind, std::string message, bool retryable = false);
Error input_error(std::string message);
// A JSON text or value that did not decode into the record a provider expected.
Error provider_json_error(std::string_view cause);
Error with_provider(Error error, std::string_view provider);

// "rate_limit_error [reducto]: slow down (HTTP 429)"
std::string error_display(const Error& error);
// Compact JSON, keys in the fixed order kind, message, provider, status_code,
// job_id, retryable; absent values as null.
std::string error_json(const Error& error);

}  // namespace vantorel

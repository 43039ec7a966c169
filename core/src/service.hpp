// What every hosted provider does the same way: its settings (key, endpoint,
// retry policy, deadline, client), requests bounded by the deadline, replies
// read as typed records, retried exchanges, URLs a service names in its
// replies, Retry-After, and a few safety checks on URLs. A provider file keeps
// only its own headers, paths, records and conversion.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "http.hpp"
#include "options.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {

// How a provider finds its key and endpoint.
struct ServiceConfig {
  std::string_view provider;          // the provider id
  std::string_view key_var;           // e.g. "MISTRAL_API_KEY"; empty: no key
  std::string_view base_url_var;      // e.g. "MISTRAL_BASE_URL"
  std::string_view default_base_url;  // the public endpoint
  bool key_required = true;           // false: a missing key leaves api_key empty
};

// Built once at the start of an operation. The deadline covers the whole
// operation: uploads, every request and retry, polling, fetched URLs.
struct ServiceSettings {
  std::string provider;
  std::string api_key;   // empty only when the key is optional and absent
  std::string base_url;  // without a trailing "/"
  RetryPolicy retry;     // 500 ms base, 20 s cap, the request's max_retries
  Deadline deadline;
  HttpClient* client = nullptr;
};

// Key (the request's, else the variable; a missing required key is the
// authentication error of resolve_api_key), base URL (the request's, else the
// variable, else the default), retry policy, deadline started now, shared
// client.
Result<ServiceSettings> service_settings(const DocumentRequest& request,
                                         const ServiceConfig& config);

// A request to `url` (absolute) with the time left as its time-out and no
// headers: the provider adds its credential headers.
HttpRequest service_request(const ServiceSettings& settings, std::string method, std::string url);

// Sends one request and reads its 2xx reply as T (Json for a generic value);
// other statuses give error_from_response under the settings' provider.
template <class T = Json>
Task<Result<T>> service_exchange(const ServiceSettings& settings, HttpRequest request) {
  auto reply = co_await settings.client->send(std::move(request));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return read_json<T>(std::move(*reply), settings.provider);
}

// send_with_retry around service_exchange: `build()` makes the request afresh
// for every attempt (a signature or a date is then new each time).
template <class T = Json, class Build>
Task<Result<T>> service_call(const ServiceSettings& settings, Build build) {
  co_return co_await send_with_retry(settings.provider, settings.retry, settings.deadline,
                                     [&]() -> Task<Result<T>> {
                                       co_return co_await service_exchange<T>(settings, build());
                                     });
}

// The reply of a URL that a service named (a result, output, download or
// check URL): only http and https are fetched. Another scheme fails with
// kind provider, not retryable, the scheme_refusal_text of the URL; a URL
// without a scheme fails in the transport like any URL that does not parse
// (kind network, retryable, "invalid URL {url}: {reason}"); neither is sent.
// Sent once as given and without any credential header, the body capped at
// `max_bytes` (a larger body fails with kind provider). The reply is the
// caller's to read.
Task<Result<HttpResponse>> fetch_named_url(const ServiceSettings& settings, std::string url,
                                           std::uint64_t max_bytes = kMaxFetchedBytes);

// The bytes of a caller's URL input, for providers that send bytes: only
// http and https (else url_scheme_error, kind input), one GET bounded by the
// deadline and sent without credentials, the body capped at `max_bytes`.
// A non-2xx status ("could not download {url}: HTTP {status}"), an empty body
// ("{url} returned an empty body") or a larger one ("{url} is larger than
// {max} bytes") fail with kind input. `provider` names the caller in the
// debug event "downloading remote document".
// `rules` loosens or details that for services whose callers expect it.
struct DownloadRules {
  bool allow_empty = false;    // an empty body is the document, not an error
  bool reason_phrase = false;  // "HTTP 404 Not Found" rather than "HTTP 404"
};
Task<Result<ByteBuffer>> download_input_url(std::string provider, std::string url,
                                            Deadline deadline,
                                            std::uint64_t max_bytes = kMaxFetchedBytes,
                                            DownloadRules rules = {});

// The standard reason phrase of an HTTP status ("Not Found"); empty for a
// status without one.
std::string_view http_reason_phrase(std::uint16_t status);

// The refusal of a URL whose scheme is not http or https: kind input for a
// caller's URL (`from_service` false), kind provider for one a service named;
// never retryable. Only the scheme is named (scheme_refusal_text).
Error url_scheme_error(std::string_view url, bool from_service);

// Nothing when `url` is http or https (any case); else url_scheme_error. A
// caller's URL (fetched by the core) has its credentials held for the
// running call.
Result<void> check_fetch_url(std::string_view url, bool from_service);

// The "retry-after" header of a reply read as seconds: present only when
// every byte is visible ASCII or a tab and the text (trimmed of blanks when
// `trim` is set) is a decimal number ("5", "1.5", "1e2"). An HTTP date
// counts as absent; negative values are given as read. Infinities, NaN and
// numbers out of a double's range count as absent, unless `non_finite` is
// set: then "inf" and a number too large ("1e400") read as an infinity of
// their sign, "nan" as NaN and one too small ("1e-400") as 0.
std::optional<double> retry_after_seconds(const HttpResponse& response, bool trim = true,
                                          bool non_finite = false);

// `seconds` as a wait, capped at `cap` (NaN and negatives give 0), so any
// value read from outside is a safe duration.
std::chrono::nanoseconds seconds_to_wait(double seconds, std::chrono::nanoseconds cap);

}  // namespace vantorel

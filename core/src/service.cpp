/*
 * Gathers what one provider call needs and performs the shared HTTP chores around it.
 * service_settings resolves the key, base URL, retry policy, deadline and shared client once per
 * call, and service_request then stamps each request with whatever time that deadline still
 * leaves. URLs go through scheme checks that blame the caller (input) or the service (provider)
 * depending on where the URL came from. Caller URLs are downloaded with size, status and
 * empty-body rules. Retry-After headers are parsed to seconds, which seconds_to_wait turns into a
 * capped wait.
 */
#include "service.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>


#include "document.hpp"
#include "log.hpp"
#include "redact.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;

Result<ServiceSettings> service_settings(const DocumentRequest& request,
                                         const ServiceConfig& config) {
  ServiceSettings s;
  s.provider = std::string(config.provider);
  // With no key variable configured, no key is looked up at all. A key that fails to resolve is an
  // error only when key_required is set; otherwise the settings go on without one.
  if (!config.key_var.empty()) {
    auto key = resolve_api_key(request, config.key_var, config.provider);
    if (key) {
      s.api_key = std::move(*key);
      // The key is registered so that later messages and logs of this call redact it.
      register_secret(s.api_key);
    } else if (config.key_required) {
      return fail(std::move(key.error()));
    }
  }
  s.base_url = resolve_base_url(request, config.base_url_var, config.default_base_url);
  s.retry = RetryPolicy{500ms, 20s, request.max_retries};
  s.deadline = start_deadline(request.timeout_secs);
  auto client = shared_http_client();
  if (!client) return fail(std::move(client.error()));
  s.client = *client;
  return s;
}

HttpRequest service_request(const ServiceSettings& settings, std::string method,
                            std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Each request gets only the time left on the call's deadline, not the full time-out, so retries
  // and follow-up requests share one budget.
  r.timeout = time_left(settings.deadline);
  return r;
}

Error url_scheme_error(std::string_view url, bool from_service) {
  // The same refused URL is an input error when the caller supplied it and a provider error when a
  // service returned it.
  return make_error(from_service ? ErrorKind::provider : ErrorKind::input,
                    scheme_refusal_text(url), false);
}

Result<void> check_fetch_url(std::string_view url, bool from_service) {
  // An http URL that does not parse is left to the client to refuse.
  auto scheme = url_scheme_of(url);
  // Anything else is refused here, including a URL for which no scheme is found.
  if (scheme && (*scheme == "http" || *scheme == "https")) {
    // The caller's URL, fetched here: a store refusing it quotes what it
    // was given, in this call's messages.
    if (!from_service) register_url_credentials(url, UrlUse::fetched);
    return {};
  }
  return fail(url_scheme_error(url, from_service));
}

Task<Result<HttpResponse>> fetch_named_url(const ServiceSettings& settings, std::string url,
                                           std::uint64_t max_bytes) {
  // A URL without a scheme is one that does not parse: the transport refuses
  // it as it refuses any such URL, before anything is sent.
  if (auto scheme = url_scheme_of(url); scheme && *scheme != "http" && *scheme != "https") {
    Error e = url_scheme_error(url, true);
    e.provider = settings.provider;
    co_return fail(std::move(e));
  }
  HttpRequest r = service_request(settings, "GET", std::move(url));
  r.max_body_bytes = max_bytes;
  co_return co_await settings.client->send(std::move(r));
}

Task<Result<ByteBuffer>> download_input_url(std::string provider, std::string url,
                                            Deadline deadline, std::uint64_t max_bytes,
                                            DownloadRules rules) {
  if (auto ok = check_fetch_url(url, false); !ok) co_return fail(std::move(ok.error()));
  constexpr std::string_view kTarget = "vantorel_core::http";
  if (log_enabled(kTarget, LogLevel::debug))
    log_event(LogLevel::debug, kTarget, "downloading remote document",
              {{"provider", provider}, {"url", url_for_message(url)}});
  auto client = shared_http_client();
  if (!client) co_return fail(std::move(client.error()));
  HttpRequest request;
  request.url = url;
  request.timeout = time_left(deadline);
  request.max_body_bytes = max_bytes;
  auto reply = co_await (*client)->send(std::move(request));
  if (!reply) {
    // An over-size reply is reported as the caller's input, naming the cap that reply_body_cap
    // derives from max_bytes.
    if (is_body_too_large(reply.error()))
      co_return fail(input_error(url_for_message(url) + " is larger than " +
                                 std::to_string(reply_body_cap(max_bytes)) + " bytes"));
    co_return fail(std::move(reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    std::string status = std::to_string(reply->status);
    // An unknown status gives an empty phrase, which leaves the bare number, e.g. "HTTP 599".
    if (std::string_view reason = http_reason_phrase(reply->status);
        rules.reason_phrase && !reason.empty())
      status += " " + std::string(reason);
    co_return fail(
        input_error("could not download " + url_for_message(url) + ": HTTP " + status));
  }
  // An empty 2xx body is refused unless the rules allow it.
  if (reply->body.empty() && !rules.allow_empty)
    co_return fail(input_error(url_for_message(url) + " returned an empty body"));
  co_return make_bytes(std::move(reply->body));
}

namespace {

// Whether a decimal number that a double cannot hold is too large rather
// than too small: its first significant digit stands at or above the units.
bool beyond_largest(std::string_view text) {
  // Only the magnitude matters here; the caller picks the sign.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits)  // saturates far beyond any double's exponent
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The power of ten of each digit in turn, up to the first that is not 0.
  std::int64_t power = static_cast<std::int64_t>(point) - 1 + exponent;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') return power >= 0;
    --power;
  }
  // A mantissa of zeros only counts as too small.
  return false;
}

}  // namespace

std::optional<double> retry_after_seconds(const HttpResponse& response, bool trim,
                                          bool non_finite) {
  auto header = response.header("retry-after");
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    // Any byte outside tab and visible ASCII makes the whole header unusable rather than partly
    // read.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  std::string_view text = *header;
  if (trim) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  // from_chars takes no leading "+"; neither does a header value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  // Trailing text such as an HTTP-date form leaves end short of the text's end, so only plain
  // numbers are accepted.
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range is answered only when non-finite values are wanted. A tiny value such as "1e-400"
  // becomes a signed zero, and a huge one such as "1e400" becomes a signed infinity. Without
  // non_finite, the out-of-range error falls through to nothing.
  if (ec == std::errc::result_out_of_range && non_finite) {
    const bool negative = text.front() == '-';
    if (!beyond_largest(text)) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // from_chars also reads "inf" and "nan"; these are kept only when non_finite is set. Negative
  // values pass through, for seconds_to_wait to turn into no wait.
  if (ec != std::errc() || (!non_finite && !std::isfinite(value))) return std::nullopt;
  return value;
}

std::chrono::nanoseconds seconds_to_wait(double seconds, std::chrono::nanoseconds cap) {
  // Written as !(seconds > 0) so that NaN, negatives and zero all mean no wait.
  if (!(seconds > 0)) return 0ns;
  double cap_secs = std::chrono::duration<double>(cap).count();
  // Infinity and anything at or past the cap wait exactly the cap. For example, 1.5 seconds with a
  // 20 s cap becomes 1,500,000,000 ns.
  if (seconds >= cap_secs) return cap;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

std::string_view http_reason_phrase(std::uint16_t status) {
  struct Entry {
    std::uint16_t status;
    std::string_view reason;
  };
  static constexpr Entry kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search; a status missing from the table gives an empty view.
  for (const Entry& e : kReasons)
    if (e.status == status) return e.reason;
  return {};
}


}  // namespace vantorel

// The one HTTP client of the process and the functions every provider reads
// its replies with. The client is a libcurl multi engine on a thread of its
// own; callers await a request from any runtime strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "document.hpp"
#include "error.hpp"
#include "json.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "service_text.hpp"
#include "strings.hpp"
#include "url.hpp"
#include "wire.hpp"

namespace vantorel {

inline constexpr std::string_view kUserAgent = "vantorel/0.1.6";

struct HttpHeader {
  std::string name;
  std::string value;
};

// A body sent with the content type "application/json".
struct JsonBody {
  std::string text;
};

// Raw bytes; an empty content type sends "application/octet-stream".
struct BytesBody {
  ByteBuffer data;
  std::string content_type;
  // Send no Content-Type header at all (pre-signed upload URLs may sign it).
  bool omit_content_type = false;
};

using HttpBody = std::variant<std::monostate, BytesBody, JsonBody, MultipartForm>;

inline HttpBody json_body(const Json& value) { return JsonBody{to_json_text(value)}; }

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  HttpBody body;
  // The whole exchange, redirects included: the time left of the call's
  // deadline. Values under 1 ms count as 1 ms.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // The largest body accepted after decoding: the shared cap unless a
  // provider sets a lower one (0 also means the shared cap; nothing lifts
  // it). The transfer stops as soon as the body passes it, or at the
  // headers when they announce a longer plain body, and fails with kind
  // provider, not retryable, "reply from {url} is larger than {max} bytes".
  std::uint64_t max_body_bytes = kMaxFetchedBytes;
  // Only https, or plain http to a loopback host, for the URL and for every
  // redirect hop: for signed requests and for documents sent to a URL a
  // service named. A target that breaks it fails before anything reaches it.
  bool secure_or_loopback_only = false;
  // With secure_or_loopback_only: a URL whose origin (scheme, host and port)
  // the rule lets through as it is, plain http included: the caller's own
  // gateway. It covers the request's URL and hops that stay on that origin;
  // a hop that leaves it keeps the rule. Empty: none.
  std::string exempt_origin;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in the order received
  std::string body;                 // after gzip/deflate decoding; not yet checked as UTF-8

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A failed exchange as the transport reports it.
enum class TransportFailureKind : std::uint8_t {
  timeout,  // connecting, the request's own time-out, or a read
  decode,   // the body's content encoding could not be decoded
  other,    // name resolution, refused or reset connection, TLS, redirects …
  refused,  // a URL (or redirect target) that is not http or https
  too_large,  // the body passed the request's max_body_bytes
};

struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::other;
  std::string text;  // the transport's own text; never a query string or user-info
};

// The shared client. Every request allows only http and https (also when a
// redirect is followed), verifies TLS peers and host names (there is no way
// to turn that off), sends the user agent "vantorel/0.1.6", decodes gzip and
// deflate, takes proxies from the environment (never for a loopback host:
// plain http must not leave this machine), gives up connecting after
// 30 s and pools connections, closing those idle for 90 s.
class HttpClient {
 public:
  struct Engine;
  explicit HttpClient(Engine* engine) : engine_(engine) {}

  // Sends the request and reads the whole reply. Header names or values
  // holding CR, LF or NUL are refused with an input error before anything is
  // sent. The URL goes out as written once request_target lets it, or fails
  // as it says; to a loopback host never through a proxy.
  // Redirects (at most 10) are followed; on a redirect to another origin
  // only content-neutral headers (Accept, Content-Type …) are kept, so
  // credentials never reach another host. Transport failures come back as
  // error_from_transport made them. A URL or redirect target whose scheme is
  // not http or https fails before anything is sent to it (kind provider, not
  // retryable), and so does one that breaks secure_or_loopback_only. The
  // values of credential headers are registered for redaction; the Basic
  // token of a URL's (or hop's) user-info only for the running call, since a
  // service may have named it. Whether a host is loopback is decided on the
  // name curl connects to, after its IDN mapping. Cancelling
  // the call removes the transfer. With `failed_in_body`, a failure also
  // tells whether it came after the final reply's status and headers had
  // arrived (the body could not be read) rather than before.
  Task<Result<HttpResponse>> send(HttpRequest request, bool* failed_in_body = nullptr);

  // The engine threads calls are spread over, in turn.
  size_t engine_count() const;

 private:
  Engine* engine_;
};

// One redirect hop: `location` resolved against `current`, and whether it
// stays on the same origin. Refused (kind refused, the text naming the
// target's scheme and host) when the target is not http or https, or, with
// `secure_or_loopback_only`, when it is plain http to a host that is not a
// loopback one and not on the origin of `exempt_origin`. No traffic: the
// engine asks this before following a hop.
struct RedirectHop {
  std::string url;
  bool same_origin = false;
  bool loopback = false;  // to this machine: sent without a proxy
  std::optional<std::string> loopback_pin;  // ParsedUrl::loopback_pin
  // The target's user-info, decoded, which curl sends as Basic authentication.
  std::optional<std::pair<std::string, std::string>> user_info;
};
std::expected<RedirectHop, TransportFailure> redirect_hop(std::string_view current,
                                                          std::string_view location,
                                                          bool secure_or_loopback_only,
                                                          std::string_view exempt_origin = {});

// Whether a request may go to this URL: parsed as written, a scheme never
// guessed ("gw.example:8443" is not plain http to that host). The URL is
// then sent as written, which curl reads the same way once it has a
// scheme. A URL that does not parse fails with kind other (a network
// error), "invalid URL {url}: {the parser's reason}"; a scheme other than
// http or https, or a target that breaks `secure_or_loopback_only` (outside
// `exempt_origin`), with kind refused. No traffic.
std::expected<void, TransportFailure> request_target(std::string_view url,
                                                     bool secure_or_loopback_only,
                                                     std::string_view exempt_origin = {});

// True for an https URL, or an http one whose host is a loopback address
// (127.0.0.0/8, ::1, localhost), read as curl maps a name beyond ASCII
// before connecting: where credentials and documents may go.
bool is_secure_or_loopback(std::string_view url);

// True when both URLs have the same scheme, host and port (default ports
// filled in, case ignored). False when either does not parse.
bool same_origin(std::string_view a, std::string_view b);

// The process's client, built on the first call. A failed build gives a
// retryable network error and is tried again on the next call.
Result<HttpClient*> shared_http_client();

// Registers the client's fork handlers (also done on first use).
void http_ready_for_fork();

// An input error when a header name or value holds CR, LF or NUL.
Result<void> check_header(std::string_view name, std::string_view value);

// ---- Reading replies ------------------------------------------------------

// The body as text (invalid UTF-8 replaced by U+FFFD) for a 2xx status, else
// the error_from_response of the status and body.
Result<std::string> read_checked_body(HttpResponse response, std::string_view provider);

// The error of a 2xx body that did not decode: "unexpected response shape:
// {cause}; body starts: {snippet}", retryable, no status.
Error response_shape_error(std::string_view provider, std::string_view cause,
                           std::string_view body);

// read_checked_body, then the whole text decoded as one T by the strict
// reader (only blanks may follow the value); T = Json reads a generic value.
template <class T = Json>
Result<T> read_json(HttpResponse response, std::string_view provider) {
  auto text = read_checked_body(std::move(response), provider);
  if (!text) return fail(std::move(text.error()));
  std::expected<T, std::string> value = [&] {
    if constexpr (std::is_same_v<T, Json>) {
      return read_json_value(*text);
    } else {
      return read_record<T>(std::string_view(*text));
    }
  }();
  if (!value) return fail(response_shape_error(provider, value.error(), *text));
  return std::move(*value);
}

// The error of a non-2xx reply: kind from the status (401/403
// authentication, 429 rate_limit, other 4xx bad_request, anything else
// provider), message from the body.
Error error_from_response(std::string_view provider, std::uint16_t status, std::string_view body);

Error error_from_transport(const TransportFailure& failure);

// The cap a request gets: its own max_body_bytes, never above the shared
// one (kMaxFetchedBytes).
std::uint64_t reply_body_cap(std::uint64_t requested);

// Lowers the shared cap so tests can pass it with small bodies; 0 restores
// kMaxFetchedBytes. (A test process driving the module sets
// VANTOREL_TEST_MAX_BODY_BYTES instead; it can only lower the cap.)
void set_body_cap_for_tests(std::uint64_t max_bytes);

// True when a send failed because the reply passed max_body_bytes.
bool is_body_too_large(const Error& error);

// True when a send failed because no connection could be made to the host
// (refused, unreachable), as opposed to a time-out or a broken exchange.
bool is_connect_failure(const Error& error);

}  // namespace vantorel

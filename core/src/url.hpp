// URLs read once, as the transport reads them: every part the core looks at
// (scheme, user-info, host, query, fragment), every URL it shows in a
// message and every credential it registers from one comes from libcurl's
// own URL parser, so no reading of ours can differ from what is sent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct Curl_URL;  // libcurl's CURLU

namespace vantorel {

enum class UrlPart { url, scheme, user, password, host, port, path, query, fragment };

// A URL as libcurl parses it, any scheme (s3 and gs name objects a service
// reads). Parts come as written; the URL as curl writes it back.
class ParsedUrl {
 public:
  // The parser's error text when libcurl refuses the text (one holding NUL
  // included): nothing can be sent to it.
  static std::expected<ParsedUrl, std::string> read(std::string_view url);

  ParsedUrl(ParsedUrl&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ParsedUrl& operator=(ParsedUrl&& other) noexcept;
  ~ParsedUrl();

  std::optional<std::string> part(UrlPart part) const;
  // In lower case.
  std::string scheme() const;

  // Where `location` leads from here, resolved as a redirect is: the
  // parser's error text when it does not parse.
  std::expected<ParsedUrl, std::string> resolve(std::string_view location) const;

  // The user-info curl sends as Basic authentication, decoded as the
  // transfer decodes it: every %XX, control bytes included; "+" is itself.
  // None without user-info, and for a part that decodes to NUL, which curl
  // refuses before anything is sent.
  std::optional<std::pair<std::string, std::string>> user_info() const;

  // The host curl connects to, in lower case: a name beyond ASCII through
  // curl's own IDN mapping ("ｌｏｃａｌｈｏｓｔ" is "localhost"). None when it
  // cannot be mapped; curl then refuses the URL too.
  std::optional<std::string> connect_host() const;
  bool loopback() const;
  // For a loopback host written as a fully qualified name ("localhost.",
  // "127.0.0.1."), which a resolver would be asked for: the name this
  // machine knows it by ("localhost", "127.0.0.1"), to connect to instead.
  // None for any other host.
  std::optional<std::string> loopback_pin() const;

  // Scheme, host and port, as the rule for credentials and uploads compares
  // them: lower case, the scheme's default port filled in.
  std::string origin() const;

  // The URL as messages show it: without user-info, query or fragment.
  std::string for_message() const;

 private:
  explicit ParsedUrl(Curl_URL* h) : h_(h) {}
  // Takes `h` (none: out of memory) and reads `text` into it, relative to
  // what it holds.
  static std::expected<ParsedUrl, std::string> take(Curl_URL* h, std::string_view text);
  Curl_URL* h_ = nullptr;
};

// Parses `url` with the URL parser the HTTP layer uses. Gives the scheme in
// lower case, or the parser's error text. A URL without a scheme fails.
std::expected<std::string, std::string> parse_url_scheme(std::string_view url);

// The scheme of a URL in lower case: the parser's, or, for a URL the parser
// refuses for having no "//" after its scheme (mailto:, urn:, data: …), the
// scheme as written. None when the text names no scheme, and for a host and
// port without one ("localhost:8000/scan.pdf": a word, ":" and digits).
std::optional<std::string> url_scheme_of(std::string_view url);

// The refusal of a URL for its scheme, naming the scheme only (the rest of
// the URL may be a whole document or carry tokens):
// 'unsupported URL scheme "ftp" — only http and https are fetched'.
std::string scheme_refusal_text(std::string_view url);

// URL text as it may appear in messages: query, fragment and user-info
// (which may carry tokens) are cut off, and what is left is cut to
// kQuotedChars characters plus "…". A URL that parses is shown as curl
// writes it; one that does not loses all it holds before its last "@" too.
std::string url_for_message(std::string_view url);

// The parts of a URL as the HTTP layer parses it: scheme in lower case, host
// as the client sends it (an IPv6 address in brackets; empty when the URL
// has none), the port only when one is written, and the path ("/" at
// least). Gives the parser's error text when the URL does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
};
std::expected<UrlParts, std::string> parse_url_parts(std::string_view url);

// The path of an absolute URL ("/" when it has none), as written in it;
// nothing when `url` does not parse as an absolute URL.
std::optional<std::string> url_path(std::string_view url);

// True for localhost, 127.0.0.0/8 as a dotted quad and ::1, with or without
// the one trailing dot of a fully qualified name.
bool is_loopback_host(std::string_view host);

// Where a caller's URL goes.
enum class UrlUse {
  base,         // a base URL: requests are sent to it, its fragment never is
  for_service,  // handed to a service as written (a document or webhook URL)
  download,     // fetched here: what it carries is held for the running call
};

// Remembers the credentials a URL the caller gave carries, read as the
// transport reads it (a URL it refuses carries nothing anywhere): its
// user-info as Basic authentication sends it, and, decoded, the value of
// every query parameter named as a credential (sig, token, password,
// X-Amz-Signature …, the whole name in any case; "&" and ";" part them),
// with the key id of an X-Amz-Credential or X-Goog-Credential; for a URL
// that leaves with its fragment, the fragment read the same way (the query
// after its "?" for a route), or whole when it is a bare key. Values of
// `key`, `code` and `session`, and a bare fragment, are often words and
// count only when shaped like a key (shaped_like_key). Never a whole query,
// never a parameter of another name, and no value under eight bytes but a
// password in user-info (four, as for keys).
void register_url_credentials(std::string_view url, UrlUse use);

// Whether a value reads as a key rather than as words: a run of twelve or
// more letters and digits (groups joined by "-" included) that turns between
// letters and digits three times or more, sixteen or more hex digits (dashes
// between them allowed), or a padded base64 string of sixteen or more.
// Letters and numbers joined by "-", "_", ".", "/" are words, in any case,
// and so is a word with a number to it ("invoice20240115").
bool shaped_like_key(std::string_view value);

}  // namespace vantorel

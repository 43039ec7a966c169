// URLs read once, as the transport reads them: every part the core looks at
// (scheme, user-info, host, query, fragment) and every credential it
// registers from one comes from libcurl's own URL parser, so no reading of
// ours can differ from what is sent. A URL the parser refuses is never sent
// by the transport; where a service is handed it as written, one cut
// (split_raw_url) tells its parts, for its message and its credentials.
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
  // For a loopback host that is not connected to as written, the name to
  // connect to instead: "localhost" for it and every name under it with a
  // trailing dot or not ("a.b.localhost."); "127.0.0.1" for "127.0.0.1."
  // and for the mapped "[::ffff:127.0.0.1]". None for any other host.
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

// URL text as it may appear in messages, cut to kQuotedChars characters
// plus "…". One holding no user-info, query or fragment (which may carry
// tokens) is shown as written. One that holds any is shown without them: as
// curl writes it back when it parses, else as split_raw_url cuts it (a
// guessed user-info as its first host and ":[redacted]@").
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

// True for what curl reaches on this machine with no resolver asked, or is
// pinned to it (ParsedUrl::loopback_pin): localhost and any name under it,
// 127.0.0.0/8 as a dotted quad, with or without the one trailing dot of a
// fully qualified name; ::1 and 127.0.0.0/8 mapped into IPv6, however
// spelled.
bool is_loopback_host(std::string_view host);

// Where a caller's URL goes.
enum class UrlUse {
  base,         // a base URL: requests are sent to it, its fragment never is
  for_service,  // handed to a service as written (a document or webhook URL)
  fetched,      // the caller's, downloaded here: nothing of it outlives the call
};

// Remembers, for the running call, what a URL carries past its path, read
// as the transport reads it (a URL it refuses by the cut its message takes,
// split_raw_url): its user-info as Basic authentication sends it, and,
// decoded ("+" read both ways) and without surrounding blanks and line
// breaks, every query value ("&" and ";" part them; an element without "="
// whole) but those of names known to carry none (harmless_parameter), with
// the key id before the first "/" of a value named a credential
// (X-Amz-Credential, X-Goog-Credential); for a URL that leaves with its
// fragment, the fragment read the same way ("?" parting it too, as in
// "#/view?token=…"), or whole when bare. A value counts from four bytes
// when its name says it is a credential (names_credential), from eight
// otherwise, whatever it says. The Basic forms ("user:password", as
// written and decoded, and its base64) of a URL the caller gives are kept
// for the process as well; those of a refused URL's guess
// (RawUrlParts::user_info_guessed) only where the URL is handed on as
// written (for_service), as the service got it password and all. Where
// nothing was sent, the guess is the call's alone: it may be a host and
// path. Nothing else of a URL is.
void register_url_credentials(std::string_view url, UrlUse use);


// A URL text the parser refuses, read without it, surrounding blanks and
// line breaks aside: a scheme counts only with "/" or "\" after it
// ("user:pw@host", "localhost:8000" name none), and the authority runs from
// after the scheme and its slashes (or the text's own leading ones) to the
// next "/". User-info is all of the authority before its last "@" ("?" and
// "#" may be in a password); when the authority holds none and cannot be a
// host and port (host characters or a bracketed IPv6 literal, then ":" and
// digits), all of the text before its last "@", as a password may hold "/"
// ("gwuser:pa/ss@host": "pa" is no port) and "@" too. When it holds none
// and is a host, ":" and a port or none, which may as well be a user name
// and the digits a password starts with ("svc:2024/pa/ss@host", or
// "svc:/pa@host" for one that starts with "/"), all of the text before the
// last "@" with nothing a path cannot hold raw (a blank, "?", "#") from the
// first "/" to it, whatever follows that "@" (a host, one with a bad port,
// a blank, nothing); as that may as well be a host, port and path
// ("cdn.example:8443/img/logo@2x.png"), it is a guess, shown as the first
// host, ":[redacted]@" and what follows. After the user-info (or the
// authority's start without one), host and path run to the first "?" or
// "#". The parts are views into `url`.
struct RawUrlParts {
  std::string shown;  // scheme and slashes as written, then host and path
  std::optional<std::string_view> user_info;  // before the "@" that ends it
  bool user_info_guessed = false;             // may be a host, port and path
  std::optional<std::string_view> query;      // after the "?", up to "#"
  std::optional<std::string_view> fragment;   // after the "#"
};
RawUrlParts split_raw_url(std::string_view url);

}  // namespace vantorel

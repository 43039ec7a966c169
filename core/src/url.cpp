#include "url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>

#include "redact.hpp"
#include "strings.hpp"
#include "url_params.hpp"

namespace vantorel {

namespace {

CURLUPart curl_part(UrlPart part) {
  switch (part) {
    case UrlPart::url: return CURLUPART_URL;
    case UrlPart::scheme: return CURLUPART_SCHEME;
    case UrlPart::user: return CURLUPART_USER;
    case UrlPart::password: return CURLUPART_PASSWORD;
    case UrlPart::host: return CURLUPART_HOST;
    case UrlPart::port: return CURLUPART_PORT;
    case UrlPart::path: return CURLUPART_PATH;
    case UrlPart::query: return CURLUPART_QUERY;
    case UrlPart::fragment: return CURLUPART_FRAGMENT;
  }
  return CURLUPART_URL;
}

std::optional<std::string> get(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) {
    // curl 7.88 can fail an IDN conversion with the part already set.
    curl_free(out);
    return std::nullopt;
  }
  std::string s(out);
  curl_free(out);
  return s;
}

std::string parse_error(CURLUcode rc) { return curl_url_strerror(rc); }

// As the transfer reads it, with any scheme: the transport refuses what is
// not http or https by the scheme this gives.
constexpr unsigned kReadFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

std::expected<ParsedUrl, std::string> ParsedUrl::take(Curl_URL* h, std::string_view text) {
  if (h == nullptr) return std::unexpected(parse_error(CURLUE_OUT_OF_MEMORY));
  ParsedUrl parsed(h);
  // The parser reads a C string: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(parse_error(CURLUE_MALFORMED_INPUT));
  const std::string copy(text);
  if (CURLUcode rc = curl_url_set(h, CURLUPART_URL, copy.c_str(), kReadFlags); rc != CURLUE_OK)
    return std::unexpected(parse_error(rc));
  return parsed;
}

std::expected<ParsedUrl, std::string> ParsedUrl::read(std::string_view url) {
  return take(curl_url(), url);
}

ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
  if (this != &other) {
    if (h_ != nullptr) curl_url_cleanup(h_);
    h_ = std::exchange(other.h_, nullptr);
  }
  return *this;
}

ParsedUrl::~ParsedUrl() {
  if (h_ != nullptr) curl_url_cleanup(h_);
}

std::optional<std::string> ParsedUrl::part(UrlPart part) const { return get(h_, curl_part(part)); }

std::string ParsedUrl::scheme() const { return ascii_lower(get(h_, CURLUPART_SCHEME).value_or("")); }

std::expected<ParsedUrl, std::string> ParsedUrl::resolve(std::string_view location) const {
  return take(curl_url_dup(h_), location);
}

std::optional<std::pair<std::string, std::string>> ParsedUrl::user_info() const {
  auto user = get(h_, CURLUPART_USER);
  auto password = get(h_, CURLUPART_PASSWORD);
  if (!user && !password) return std::nullopt;
  // The parser's own decoding refuses control bytes, yet curl sends them.
  std::pair decoded{percent_decode(user.value_or("")), percent_decode(password.value_or(""))};
  if (decoded.first.find('\0') != std::string::npos ||
      decoded.second.find('\0') != std::string::npos)
    return std::nullopt;
  return decoded;
}

std::optional<std::string> ParsedUrl::connect_host() const {
  auto host = get(h_, CURLUPART_HOST);
  if (!host) return std::nullopt;
  if (!is_ascii_text(*host)) host = get(h_, CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) return std::nullopt;
  return ascii_lower(*host);
}

static std::optional<in6_addr> ipv6_literal(std::string_view host);

bool ParsedUrl::loopback() const {
  auto host = connect_host();
  return host && is_loopback_host(*host);
}

std::optional<std::string> ParsedUrl::loopback_pin() const {
  auto host = connect_host();
  if (!host || !is_loopback_host(*host)) return std::nullopt;
  if (auto v6 = ipv6_literal(*host)) {
    // A v6 socket reaches a mapped address only where it takes them.
    if (!IN6_IS_ADDR_V4MAPPED(&*v6)) return std::nullopt;
    char quad[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6->s6_addr[12], quad, sizeof quad) == nullptr) return std::nullopt;
    return quad;
  }
  const bool qualified = host->ends_with('.');
  if (qualified) host->pop_back();
  // Curl answers "localhost" itself, with ::1 and 127.0.0.1 both; names
  // under it only in some versions.
  if (host->ends_with(".localhost")) return "localhost";
  if (!qualified) return std::nullopt;
  return host;
}

std::string ParsedUrl::origin() const {
  return scheme() + "://" + ascii_lower(get(h_, CURLUPART_HOST).value_or("")) + ":" +
         get(h_, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

std::string ParsedUrl::for_message() const {
  CURLU* bare = curl_url_dup(h_);
  if (bare == nullptr) return std::string();
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                      CURLUPART_FRAGMENT})
    curl_url_set(bare, p, nullptr, 0);
  std::string out = get(bare, CURLUPART_URL).value_or("");
  curl_url_cleanup(bare);
  return out;
}

std::expected<std::string, std::string> parse_url_scheme(std::string_view url) {
  auto parsed = ParsedUrl::read(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto scheme = parsed->part(UrlPart::scheme)) return ascii_lower(*scheme);
  return std::unexpected(parse_error(CURLUE_NO_SCHEME));
}

std::optional<std::string> url_scheme_of(std::string_view url) {
  if (auto parsed = parse_url_scheme(url)) return std::move(*parsed);
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t i = 0;
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  while (i < url.size() && (is_ascii_alnum(url[i]) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.'))
    ++i;
  if (i == url.size() || url[i] != ':') return std::nullopt;
  // "localhost:8000/scan.pdf" is a host and port with the scheme left out,
  // not the scheme "localhost".
  size_t digits = i + 1;
  while (digits < url.size() && is_ascii_digit(url[digits])) ++digits;
  if (digits > i + 1 && (digits == url.size() || std::string_view("/?#").find(url[digits]) !=
                                                     std::string_view::npos))
    return std::nullopt;
  return ascii_lower(url.substr(0, i));
}

std::string scheme_refusal_text(std::string_view url) {
  constexpr std::string_view kOnly = " \u2014 only http and https are fetched";
  auto scheme = url_scheme_of(url);
  if (!scheme) return "URL has no scheme" + std::string(kOnly);
  return "unsupported URL scheme \"" + quote_for_message(*scheme) + "\"" + std::string(kOnly);
}

std::string url_for_message(std::string_view url) {
  const RawUrlParts raw = split_raw_url(url);
  auto parsed = ParsedUrl::read(url);
  if (!parsed) return quote_for_message(raw.shown);
  // curl reads options only from before an "@"; the text is looked at too,
  // as curl may not report an empty query or fragment.
  const bool holds =
      raw.user_info || url.find_first_of("?#") != std::string_view::npos ||
      parsed->part(UrlPart::user) || parsed->part(UrlPart::password) ||
      parsed->part(UrlPart::query) || parsed->part(UrlPart::fragment);
  // Nothing to cut: the caller's own spelling, not curl's normalised one.
  return quote_for_message(holds ? parsed->for_message() : std::string(url));
}

std::expected<UrlParts, std::string> parse_url_parts(std::string_view url) {
  auto parsed = ParsedUrl::read(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  UrlParts out;
  out.scheme = parsed->scheme();
  out.host = parsed->part(UrlPart::host).value_or("");
  out.port = parsed->part(UrlPart::port);
  out.path = parsed->part(UrlPart::path).value_or("/");
  if (out.path.empty()) out.path = "/";
  return out;
}

std::optional<std::string> url_path(std::string_view url) {
  auto parsed = ParsedUrl::read(url);
  if (!parsed) return std::nullopt;
  return parsed->part(UrlPart::path);
}

// An IPv6 literal, in brackets or bare, as the socket reads it: one
// address however it is spelled ("[0:0:0:0:0:0:0:1]", "[::ffff:7f00:1]").
static std::optional<in6_addr> ipv6_literal(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  return addr;
}

bool is_loopback_host(std::string_view host) {
  if (auto v6 = ipv6_literal(host))
    return IN6_IS_ADDR_LOOPBACK(&*v6) || (IN6_IS_ADDR_V4MAPPED(&*v6) && v6->s6_addr[12] == 127);
  const std::string name = ascii_lower(host);
  host = name;
  // "localhost." is the same name, fully qualified.
  if (host.ends_with('.')) host.remove_suffix(1);
  // Curl connects a name under localhost to this machine, no resolver asked.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!is_ascii_digit(c)) {
      return false;
    }
  }
  return dots == 3;
}

namespace {

// What a URL carries past its path is the call's: a value whose name says
// it is a credential counts from four bytes, as a key does, any other from
// eight, whatever it says. Surrounding blanks and line breaks are not the
// value's (a service trims them before it quotes it).
void file_value(std::string_view v, bool credential_name) {
  v = trim_space(v);
  if (v.size() < (credential_name ? 4u : 8u)) return;
  register_secret(v, Hold::call);
}

// Decoded as a server reads it: "+" is a blank to most and itself to some,
// so both readings are filed.
void file_decoded(std::string_view value, bool credential_name, bool key_id = false) {
  const bool plus = value.find('+') != std::string_view::npos;
  for (const std::string& v :
       {percent_decode(value), plus ? percent_decode(replace_all(value, "+", " ")) : std::string()}) {
    if (v.empty()) continue;
    file_value(v, credential_name);
    // A signing credential's start ("AKIA…/20260101/…") is a key id.
    if (key_id) file_value(std::string_view(v).substr(0, v.find('/')), credential_name);
  }
}

bool names_the_word_credential(std::string_view name) {
  return ascii_lower(name).find("credential") != std::string::npos;
}

// Parameters parted by `separators`: every value but those of names known
// to carry none, and an element without "=" whole (it has no name to
// tell).
void file_parameters(std::string_view params, std::string_view separators = "&;") {
  for (size_t start = 0; start <= params.size();) {
    const size_t end = std::min(params.find_first_of(separators, start), params.size());
    std::string_view pair = params.substr(start, end - start);
    start = end + 1;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (!harmless_parameter(percent_decode(replace_all(pair, "+", " "))))
        file_decoded(pair, false);
      continue;
    }
    const std::string name = percent_decode(replace_all(pair.substr(0, eq), "+", " "));
    if (harmless_parameter(name)) continue;
    file_decoded(pair.substr(eq + 1), names_credential(name), names_the_word_credential(name));
  }
}

// A fragment goes where the URL goes when it is handed on as written: one
// holding parameters (a route's query after its "?" too: "#/view?token=…")
// is read as a query, "?" parting them as well; a bare one (an anchor, or a
// file-sharing link's key, base64 padding and all) whole.
void file_fragment(std::string_view fragment) {
  std::string_view unpadded = fragment;
  while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
  if (unpadded.find_first_of("=?") != std::string_view::npos) {
    file_parameters(fragment, "&;?");
    return;
  }
  file_decoded(fragment, false);
}

// User-info as Basic authentication sends it: "user:password" and its
// base64 as `basic` says, the password (or a user name alone, often a
// token) for the call only, as it may be a word.
void file_user_info(const std::string& user, const std::string& password, Hold basic) {
  register_secret(user + ":" + password, password.empty() ? Hold::call : basic);
  register_secret(basic_token(user, password), basic);
  register_secret(trim_space(password.empty() ? user : password), Hold::call);
}

}  // namespace

void register_url_credentials(std::string_view url, UrlUse use) {
  // A URL the caller gives is theirs, and its Basic forms with it; one
  // downloaded here on a document's behalf is the call's alone.
  const Hold basic = use == UrlUse::fetched ? Hold::call : Hold::process;
  auto parsed = ParsedUrl::read(url);
  if (!parsed) {
    // Refused by the transport, yet a service handed it as written may
    // read it: what the cut of its message hides is what it carries.
    const RawUrlParts raw = split_raw_url(url);
    if (raw.user_info) {
      const std::string_view info = *raw.user_info;
      const size_t colon = std::min(info.find(':'), info.size());
      // A guess may be a host and path that another call quotes: the
      // call's alone where nothing was sent. Handed on as written, it
      // reached the service, password and all, as a caller's would.
      const Hold hold = raw.user_info_guessed && use != UrlUse::for_service ? Hold::call : basic;
      const std::string user = percent_decode(info.substr(0, colon));
      const std::string password = percent_decode(info.substr(std::min(colon + 1, info.size())));
      file_user_info(user, password, hold);
      // As written, for a service that quotes the URL itself.
      if (colon < info.size() && !password.empty()) register_secret(info, hold);
    }
    if (raw.query) file_parameters(*raw.query);
    if (use != UrlUse::base && raw.fragment) file_fragment(*raw.fragment);
    return;
  }
  if (auto info = parsed->user_info()) {
    file_user_info(info->first, info->second, basic);
    // As written, for a service that quotes the URL itself.
    if (auto written = parsed->part(UrlPart::password))
      register_secret(parsed->part(UrlPart::user).value_or("") + ":" + *written, basic);
  }
  if (auto query = parsed->part(UrlPart::query)) file_parameters(*query);
  if (use == UrlUse::base) return;
  if (auto fragment = parsed->part(UrlPart::fragment)) file_fragment(*fragment);
}

namespace {

// What may stand before a URL's first "/" as its authority without
// user-info: host characters (or a bracketed IPv6 literal), then ":" and
// digits if a port is written. Characters curl refuses in a host name are
// not among them.
bool host_and_port(std::string_view s) {
  size_t i = 0;
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : s.substr(1, close - 1))
      if (!is_ascii_alnum(c) && c != ':' && c != '.' && c != '%' && c != '-' && c != '_' &&
          c != '~')
        return false;
    i = close + 1;
  } else {
    auto host_char = [](char c) {
      return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
             static_cast<unsigned char>(c) >= 0x80;
    };
    while (i < s.size() && host_char(s[i])) ++i;
    if (i == 0) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != ':') return false;
  return std::ranges::all_of(s.substr(i + 1), [](char c) { return is_ascii_digit(c); });
}

// A host and its port's ":", the port written or empty: "svc:2024" and
// "svc:" may also be a user name and the start of a password before its
// "/" (digits, or nothing for one that begins with "/").
bool host_and_port_colon(std::string_view s) {
  const size_t colon = s.rfind(':');
  return host_and_port(s) && colon != std::string_view::npos &&
         std::ranges::all_of(s.substr(colon + 1), [](char c) { return is_ascii_digit(c); });
}

// What a URL's path holds unencoded (RFC 3986's pchar and "/", "%" too).
bool path_char(char c) {
  return is_ascii_alnum(c) ||
         std::string_view("-._~!$&'()*+,;=:@%/").find(c) != std::string_view::npos;
}

}  // namespace

RawUrlParts split_raw_url(std::string_view url) {
  constexpr auto npos = std::string_view::npos;
  // A URL pasted with its line break: the break is no part of it.
  url = trim_space(url);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  auto scheme_char = [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; };
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".". Without
  // slashes after its ":" the word may be a user name or a host.
  const size_t colon = url.find(':');
  size_t start = 0;
  if (colon != npos && colon > 0 && is_ascii_alpha(url[0]) && colon + 1 < url.size() &&
      slash(url[colon + 1]) && std::ranges::all_of(url.substr(0, colon), scheme_char))
    start = colon + 1;
  // Scheme-relative ("//user:pw@host") when there is none.
  while (start < url.size() && slash(url[start])) ++start;
  RawUrlParts out;
  const std::string_view rest = url.substr(start);
  const std::string_view head = rest.substr(0, rest.find('/'));
  size_t host = 0;
  if (const size_t at = head.rfind('@'); at != npos) {
    out.user_info = rest.substr(0, at);
    host = at + 1;
  } else if (const size_t last = rest.rfind('@'); last != npos && !host_and_port(head)) {
    // No host stands before the first "/": a password holding "/" ("pa"
    // is no port), read to the text's last "@" so that none of it shows
    // whatever else it holds.
    out.user_info = rest.substr(0, last);
    host = last + 1;
  } else if (head.size() < rest.size() && host_and_port_colon(head)) {
    // "svc:2024/pa/ss@host": the digits and "/" may start a password, up
    // to an "@" with nothing a path cannot hold raw before it. The last
    // such "@", so that a password holding "@" shows none of itself, and
    // whatever follows it (a host with a bad port, a blank, no host): a
    // typo after a password is as likely as a path, and masking too much
    // costs a word, too little a key. Yet "cdn.example:8443/img/logo@2x.png"
    // is a host and a path as well: the message names the first host and
    // masks from its ":" to that "@", so either reading shows its host.
    size_t at = npos;
    for (size_t i = head.size() + 1; i < rest.size() && path_char(rest[i]); ++i)
      if (rest[i] == '@') at = i;
    if (at != npos) {
      out.user_info = rest.substr(0, at);
      out.user_info_guessed = true;
      host = at + 1;
    }
  }
  const size_t end = std::min(rest.find_first_of("?#", host), rest.size());
  out.shown = std::string(url.substr(0, start));
  if (out.user_info_guessed)
    out.shown += std::string(head.substr(0, head.rfind(':'))) + ":" + std::string(kRedacted) + "@";
  out.shown += rest.substr(host, end - host);
  std::string_view tail = rest.substr(end);
  if (tail.starts_with('?')) {
    const size_t hash = tail.find('#');
    out.query = tail.substr(1, hash == npos ? npos : hash - 1);
    tail = hash == npos ? std::string_view() : tail.substr(hash);
  }
  if (tail.starts_with('#')) out.fragment = tail.substr(1);
  return out;
}

}  // namespace vantorel

#include "url.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "redact.hpp"
#include "strings.hpp"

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

bool ParsedUrl::loopback() const {
  auto host = connect_host();
  return host && is_loopback_host(*host);
}

std::optional<std::string> ParsedUrl::loopback_pin() const {
  auto host = connect_host();
  if (!host || !host->ends_with('.') || !is_loopback_host(*host)) return std::nullopt;
  host->pop_back();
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
  if (auto parsed = ParsedUrl::read(url)) return quote_for_message(parsed->for_message());
  // Nothing is sent to a URL the parser refuses, so nothing tells where its
  // user-info ends ("?" and "#" may be in it): all before the last "@" goes,
  // the scheme and the slashes after it kept, then query and fragment.
  const size_t at = url.rfind('@');
  std::string text;
  if (at == std::string_view::npos) {
    text = url;
  } else {
    const size_t colon = url.find(':');
    size_t kept = colon < at && url_scheme_of(url.substr(0, colon + 1)) ? colon + 1 : 0;
    while (kept < at && url[kept] == '/') ++kept;
    text = std::string(url.substr(0, kept)) + std::string(url.substr(at + 1));
  }
  return quote_for_message(std::string_view(text).substr(0, text.find_first_of("?#")));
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

bool is_loopback_host(std::string_view host) {
  // "localhost." is the same name, fully qualified.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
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

// Shorter values in a URL are words ("en", "3", "download"), not secrets.
constexpr size_t kMinUrlSecretBytes = 8;

struct Filer {
  Hold hold;

  void value(std::string_view v) const {
    if (trim_space(v).size() >= kMinUrlSecretBytes) register_secret(v, hold);
  }
  // A value that may as well be words: kept only when shaped like a key.
  void keyish(std::string_view v) const {
    if (shaped_like_key(v)) value(v);
  }
};

enum class Credential { no, always, by_shape, key_id };

// Query (or fragment) parameters whose value is a credential, by their
// whole name in any case: a name that merely holds "key" (keyword,
// sort_key) names no secret.
Credential credential_parameter(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "sig", "signature", "token", "access_token", "refresh_token", "id_token",
      "session_token", "security_token", "auth", "api_key", "apikey", "api-key", "secret",
      "client_secret", "password", "passwd", "pass", "pwd", "jwt", "credential",
      "credentials", "x-amz-signature", "x-amz-security-token", "x-goog-signature"};
  // Object keys, product codes and session names are as common as keys.
  static constexpr std::string_view kByShape[] = {"key", "code", "session"};
  // The store quotes the key id before the credential scope's first "/".
  static constexpr std::string_view kKeyIds[] = {"x-amz-credential", "x-goog-credential"};
  const std::string lower = ascii_lower(name);
  auto listed = [&](const auto& names) {
    return std::ranges::find(names, std::string_view(lower)) != std::end(names);
  };
  if (listed(kNames)) return Credential::always;
  if (listed(kByShape)) return Credential::by_shape;
  if (listed(kKeyIds)) return Credential::key_id;
  return Credential::no;
}

// Parameters parted by `separators`; "+" in them is a blank to most servers
// and itself to some, so both readings are filed.
void file_parameters(std::string_view params, const Filer& filer,
                     std::string_view separators = "&;") {
  for (size_t start = 0; start <= params.size();) {
    const size_t end = std::min(params.find_first_of(separators, start), params.size());
    std::string_view pair = params.substr(start, end - start);
    start = end + 1;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const Credential kind = credential_parameter(percent_decode(replace_all(pair.substr(0, eq), "+", " ")));
    if (kind == Credential::no) continue;
    const std::string_view value = pair.substr(eq + 1);
    const bool plus = value.find('+') != std::string_view::npos;
    for (const std::string& v :
         {percent_decode(value), plus ? percent_decode(replace_all(value, "+", " ")) : std::string()}) {
      if (v.empty()) continue;
      if (kind == Credential::by_shape) {
        filer.keyish(v);
        continue;
      }
      filer.value(v);
      if (kind == Credential::key_id) filer.value(std::string_view(v).substr(0, v.find('/')));
    }
  }
}

// A fragment goes where the URL goes when it is handed on as written: one
// holding parameters (a route's query after its "?" too: "#/view?token=…")
// is read as a query, "?" parting them as well; a bare one (an anchor, or a
// file-sharing link's key, base64 padding and all) whole when shaped like a
// key.
void file_fragment(std::string_view fragment, const Filer& filer) {
  std::string_view unpadded = fragment;
  while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
  if (unpadded.find_first_of("=?") != std::string_view::npos) {
    file_parameters(fragment, filer, "&;?");
    return;
  }
  filer.keyish(percent_decode(fragment));
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

bool is_base64_byte(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_';
}

}  // namespace

bool shaped_like_key(std::string_view v) {
  // A word with a number to it ("invoice20240115", "section2intro") turns
  // between letters and digits once or twice; a key many times. Groups
  // joined by "-" count as one run ("7K3Q-9ZP2-XW4R-M8TN").
  constexpr size_t kRun = 12, kTurns = 3, kHexDigits = 16, kBase64 = 16;
  for (size_t i = 0; i < v.size();) {
    if (!is_ascii_alnum(v[i])) {
      ++i;
      continue;
    }
    size_t length = 0, turns = 0;
    int last = -1;  // 0 a letter, 1 a digit
    for (; i < v.size() && (is_ascii_alnum(v[i]) || v[i] == '-'); ++i) {
      if (v[i] == '-') continue;
      const int kind = is_ascii_digit(v[i]) ? 1 : 0;
      if (last >= 0 && kind != last) ++turns;
      last = kind;
      ++length;
    }
    if (length >= kRun && turns >= kTurns) return true;
  }
  size_t hex = 0;
  if (std::ranges::all_of(v, [&](char c) { return is_hex_digit(c) ? (++hex, true) : c == '-'; }) &&
      hex >= kHexDigits)
    return true;
  std::string_view body = v;
  while (body.ends_with('=')) body.remove_suffix(1);
  return body.size() < v.size() && body.size() >= kBase64 && std::ranges::all_of(body, is_base64_byte);
}

void register_url_credentials(std::string_view url, UrlUse use) {
  auto parsed = ParsedUrl::read(url);
  // Refused by the transport: nothing of it is sent anywhere.
  if (!parsed) return;
  const Filer filer{use == UrlUse::download ? Hold::call : Hold::recent};
  if (auto info = parsed->user_info()) {
    // A password is a credential by its place; a user name alone is often
    // a name, and counts from the length of a URL's other values, but what
    // Basic authentication makes of it is no word.
    const auto& [user, password] = *info;
    if (!password.empty()) {
      register_secret(user + ":" + password, filer.hold);
      register_secret(basic_token(user, password), filer.hold);
      // A short password may be a word ("pass", "test"): alone it is masked
      // in the calls that send it, not in everyone's text.
      register_secret(password,
                      trim_space(password).size() < kMinUrlSecretBytes ? Hold::call : filer.hold);
    } else if (trim_space(user).size() >= kMinUrlSecretBytes) {
      register_user_info(user, "", filer.hold);
    } else {
      register_secret(basic_token(user, ""), filer.hold);
    }
    // As written, for a service that quotes the URL itself.
    if (auto written = parsed->part(UrlPart::password))
      register_secret(parsed->part(UrlPart::user).value_or("") + ":" + *written, filer.hold);
  }
  if (auto query = parsed->part(UrlPart::query)) file_parameters(*query, filer);
  if (use == UrlUse::base) return;
  if (auto fragment = parsed->part(UrlPart::fragment)) file_fragment(*fragment, filer);
}

}  // namespace vantorel

#include "quoted_url.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "strings.hpp"
#include "url_params.hpp"

namespace vantorel {

namespace {

// What a URL cannot hold as written: it ends there. "[" and "]" among them
// (but for an address literal at a host's start) keep "[redacted]" as it
// is when a text is redacted again.
bool url_end(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  switch (c) {
    case '"': case '\'': case '<': case '>': case '\\': case '`': case '{': case '}':
    case '|': case '^': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// Prose puts these after a URL: "(see http://example.com:8080)." and
// "redirect to http://h.example:9: refused" name a host and port.
bool trailing(char c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case ')':
      return true;
    default:
      return false;
  }
}

bool host_byte(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_hex(char c) { return hex_value(c) >= 0; }

constexpr std::uint64_t packed(std::string_view word) {
  std::uint64_t v = 0;
  for (char c : word) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

bool QuotedUrls::method(std::uint64_t word, size_t length) {
  static constexpr std::uint64_t kMethods[] = {
      packed("GET"),   packed("PUT"),     packed("POST"),    packed("HEAD"),   packed("PATCH"),
      packed("TRACE"), packed("DELETE"),  packed("OPTIONS"), packed("CONNECT")};
  return length >= 3 && length <= 7 && std::ranges::find(kMethods, word) != std::end(kMethods);
}

bool may_quote_url(std::string_view text) {
  if (text.empty()) return false;
  constexpr auto npos = std::string_view::npos;
  auto holds = [&](std::string_view part) { return text.find(part) != npos; };
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  bool slash = false;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '/', end - p)));
       ++p) {
    slash = true;
    // A request line: "GET /", or "GET \/" in JSON.
    if (p - begin >= 2 && p[-1] == ' ' && upper(p[-2])) return true;
    if (p - begin >= 3 && p[-1] == '\\' && p[-2] == ' ' && upper(p[-3])) return true;
  }
  // "://": its ":" as written, as "%3A" or "\u003a"; its "/" as written
  // or as "\/", "%2F" or "\u002f".
  if (!holds(":") && !holds("3A") && !holds("3a")) return false;
  return slash || holds("2F") || holds("2f");
}

void QuotedUrls::step(char c, size_t from, size_t to) {
  // Here what is read may stop inside an escape that the whole text decodes
  // (a head's last bytes): an end of the URL found here may be none, so
  // what is open is masked as at a cut.
  if (from >= unsure_from_ && url_end(c) && !(state_ == State::ipv6 && c == ']') &&
      !(state_ == State::authority && c == '[' && host_len_ == 0)) {
    finish(true);
    text(c);
    return;
  }
  switch (state_) {
    case State::text:
      text(c);
      return;
    case State::colon:
      if (c == '/') {
        state_ = State::slash;
        return;
      }
      break;
    case State::slash:
      if (c == '/') {
        start_authority();
        return;
      }
      break;
    case State::method:
      if (c == '/') {
        state_ = State::path;
        return;
      }
      break;
    case State::authority:
      authority(c, from, to);
      return;
    case State::ipv6:
      if (is_hex(c) || c == ':' || c == '.') {
        last_to_ = to;
        ++host_len_;
        return;
      }
      if (c == ']') {
        last_to_ = to;
        state_ = State::authority;
        return;
      }
      // Not an address: the URL ended at the "[".
      authority_ends();
      break;
    case State::userinfo:
      if (url_end(c)) {
        userinfo_ends();
        break;
      }
      if (c == '@') {
        mask(auth_begin_, from);
        start_authority();
        return;
      }
      if ((c == '?' || c == '#') && tail_ == kNone) tail_ = to;
      last_to_ = to;
      if (!trailing(c)) solid_to_ = to;
      return;
    case State::path:
      if (url_end(c)) break;
      if (c == '?' || c == '#') {
        state_ = State::params;
        fragment_ = c == '#';
        start_piece(c);
      }
      return;
    case State::params:
      params(c, from, to);
      return;
  }
  back_to_text(c);
}

void QuotedUrls::back_to_text(char c) {
  state_ = State::text;
  scheme_letter_ = false;
  upper_len_ = 0;
  after_word_byte_ = false;
  text(c);
}

// After "//", or after the "@" that ended user-info nothing could parse.
void QuotedUrls::start_authority() {
  state_ = State::authority;
  auth_begin_ = kNone;
  at_ = false;
  start_host();
}

void QuotedUrls::start_host() {
  host_ok_ = trimmed_ok_ = true;
  port_ = false;
  host_len_ = 0;
  after_colon_ = tail_ = kNone;
}

void QuotedUrls::authority(char c, size_t from, size_t to) {
  if (url_end(c) && !(c == '[' && host_len_ == 0)) {
    authority_ends();
    back_to_text(c);
    return;
  }
  if (c == '/' || c == '?' || c == '#') {
    if (at_) {
      mask(auth_begin_, user_end_);
    } else if (!host_ok_) {
      // A host and port never read so ("gwuser:pa/ss@host"): what stands
      // here is user-info, up to an "@" still to come.
      state_ = State::userinfo;
      tail_ = c == '/' ? kNone : to;
      last_to_ = solid_to_ = to;
      return;
    }
    if (c == '/') {
      state_ = State::path;
    } else {
      state_ = State::params;
      fragment_ = c == '#';
      start_piece(c);
    }
    return;
  }
  if (auth_begin_ == kNone) auth_begin_ = from;
  last_to_ = to;
  if (!trailing(c)) solid_to_ = to;
  if (c == '@') {
    at_ = true;
    user_end_ = from;
    start_host();
    return;
  }
  if (c == '[') {  // an address literal
    state_ = State::ipv6;
    ++host_len_;
    return;
  }
  ++host_len_;
  bool ok;
  if (c == ':') {
    ok = !port_;
    if (!port_) after_colon_ = to;
    port_ = true;
  } else {
    ok = port_ ? is_ascii_digit(c) : host_byte(c);
  }
  if (!ok) host_ok_ = false;
  if (!trailing(c)) trimmed_ok_ = host_ok_;
}

// The URL ends inside its authority: with no "@" in it, it holds no
// user-info, whatever its host and port read as.
void QuotedUrls::authority_ends() {
  if (at_)
    mask(auth_begin_, user_end_);
  else if (!trimmed_ok_)
    userinfo_ends();
}

// The URL ends with no "@" after what cannot be a host and port: a host
// with a bad port ("gw.example:80a/v1"), or user-info whose "@" the quote
// cut off ("https://alice:pa/ss…"). The host is shown, and all after its
// ":" is masked; without a ":", what follows a "?" or "#", as its
// parameters were not read apart.
void QuotedUrls::userinfo_ends() {
  // Prose's punctuation after the URL stays.
  if (after_colon_ != kNone)
    mask(after_colon_, solid_to_);
  else if (tail_ != kNone)
    mask(tail_, solid_to_);
}

void QuotedUrls::start_piece(char separator) {
  separator_ = separator;
  piece_begin_ = value_begin_ = kNone;
  in_value_ = false;
  padding_ = true;
  name_len_ = 0;
}

void QuotedUrls::params(char c, size_t from, size_t to) {
  if (url_end(c)) {
    close_piece(0);
    back_to_text(c);
    return;
  }
  if (c == '&' || c == ';' || c == '#' || (fragment_ && c == '?')) {
    close_piece(c);
    if (c == '#') fragment_ = true;
    start_piece(c);
    return;
  }
  if (piece_begin_ == kNone) piece_begin_ = from;
  last_to_ = to;
  if (in_value_) {
    if (value_begin_ == kNone) value_begin_ = from;
    if (c != '=') padding_ = false;
    return;
  }
  if (c == '=') {
    in_value_ = true;
    return;
  }
  if (name_len_ < kName) name_[name_len_++] = c;
  else name_len_ = kName;  // too long to be listed
}

void QuotedUrls::close_piece(char closing) {
  if (piece_begin_ == kNone) return;
  const std::string_view name(name_, name_len_);
  if (in_value_) {
    // A value of nothing but "=" is base64's padding: what stood before it
    // is the value ("#Zm9vYmFy==").
    if (value_begin_ != kNone && !harmless_parameter(name))
      mask(padding_ ? piece_begin_ : value_begin_, last_to_);
    return;
  }
  // A bare parameter is a value of its own unless it is a listed name, and
  // so is a bare fragment, whatever it reads as; "&amp;" parts parameters as
  // "&" does.
  const bool bare_fragment = separator_ == '#' && closing == 0;
  if (!bare_fragment &&
      (harmless_parameter(name) || (separator_ == '&' && closing == ';' && name == "amp")))
    return;
  mask(piece_begin_, last_to_);
}

void QuotedUrls::finish(bool cut) {
  switch (state_) {
    case State::authority:
    case State::ipv6:
      if (cut && auth_begin_ != kNone)
        mask(auth_begin_, last_to_);
      else
        authority_ends();
      break;
    case State::userinfo:
      // An "@" may follow past the cut.
      if (cut)
        mask(auth_begin_, last_to_);
      else
        userinfo_ends();
      break;
    case State::params:
      // A name the end cuts may run on into one not listed, and a value
      // of nothing but "=" so far may be padding.
      if (cut && piece_begin_ != kNone &&
          (!in_value_ || (padding_ && !harmless_parameter(std::string_view(name_, name_len_)))))
        mask(piece_begin_, last_to_);
      else
        close_piece(0);
      break;
    default:
      break;
  }
  state_ = State::text;
  scheme_letter_ = false;
  upper_len_ = 0;
  after_word_byte_ = false;
}

}  // namespace vantorel

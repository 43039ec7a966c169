#include "credential_places.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "redacted.hpp"
#include "strings.hpp"
#include "url_params.hpp"

namespace vantorel {

namespace {

// What a URL cannot hold as written: it ends there. Brackets, braces, "|",
// "^", "`" and "'" are no end: real URLs hold them raw
// ("markers=color:red|label:A", "page[size]=10").
constexpr bool url_end(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  return c == '"' || c == '<' || c == '>' || c == '\\';
}

// Prose puts these after a URL or a value: "(see http://example.com:8080).",
// "could not download https://h.example/a?token=…: HTTP 403" and
// "redirect to http://h.example:9: refused" keep their punctuation.
bool trailing(char c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case ')': case '\'':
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

const std::array<std::uint8_t, 256> CredentialPlaces::kClass = [] {
  std::array<std::uint8_t, 256> k{};
  for (int u = 0; u < 256; ++u) {
    const char c = static_cast<char>(u);
    std::uint8_t v = 0;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) v |= kLetter | kNameByte;
    if (u >= '0' && u <= '9') v |= kDigit | kNameByte;
    if (v & (kLetter | kDigit) || c == '+' || c == '-' || c == '.') v |= kSchemeByte;
    if (u >= 0x80 || std::string_view("-._~%+[]").find(c) != std::string_view::npos)
      v |= kNameByte;
    if (url_end(c)) v |= kEnd;
    k[u] = v;
  }
  return k;
}();

bool CredentialPlaces::method(std::uint64_t word, size_t length) {
  static constexpr std::uint64_t kMethods[] = {
      packed("GET"),   packed("PUT"),     packed("POST"),    packed("HEAD"),   packed("PATCH"),
      packed("TRACE"), packed("DELETE"),  packed("OPTIONS"), packed("CONNECT")};
  return length >= 3 && length <= 7 && std::ranges::find(kMethods, word) != std::end(kMethods);
}

bool may_hold_credential_places(std::string_view text) {
  if (text.empty()) return false;
  constexpr auto npos = std::string_view::npos;
  auto holds = [&](std::string_view part) { return text.find(part) != npos; };
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  // A query string's "=", and a store element's "<": as written, or as
  // "%3D", "\u003d", "%3C", "\u003c".
  if (std::memchr(begin, '=', text.size()) || std::memchr(begin, '<', text.size())) return true;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '3', end - p))) &&
                              p + 1 < end;
       ++p)
    if ((p[1] | 0x20) == 'd' || (p[1] | 0x20) == 'c') return true;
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

bool may_hold_places_past_cut(std::string_view text) {
  for (char c : {'?', '%', '\\'})
    if (std::memchr(text.data(), c, text.size())) return true;
  return false;
}

// A byte in text that is no letter or digit.
void CredentialPlaces::other(char c, size_t from, size_t to) {
  const auto u = static_cast<unsigned char>(c);
  const std::uint8_t k = kClass[u];
  // What it does to a query string outside a URL.
  if (k & kNameByte) {
    word(c, from, to);
  } else if (c == '=') {
    pair_equals(from, to);
    if (state_ != State::text) return;
  } else if (c == '&') {
    // A value ends; "&&" joins as "&" does.
    if (pair_ == Pair::value) pair_ = Pair::joined;
    end_word();
  } else if (c == ';' && pair_ == Pair::joined && token_len_ == 3 &&
             std::string_view(name_, 3) == "amp") {
    end_word();  // "&amp;"
  } else {
    if (pair_ == Pair::value && !(k & kEnd))
      pair_end_ = to;
    else if (pair_ != Pair::none)
      drop_pair(from);
    // "?name" and an end that may be an escape's: "?name==" may follow,
    // whose name is the value.
    if (after_question_ && token_len_ > 0 && from >= unsure_from_) mask(token_begin_, end_);
    end_word();
    after_question_ = c == '?';
  }
  // What it does to a scheme, a method or a tag.
  if (c == ':' || c == ' ') {
    if (c == ':' ? scheme_letter_ : upper_clean_ && method(upper_, upper_len_))
      state_ = c == ':' ? State::colon : State::method;
  } else if (c == '+' || c == '-' || c == '.') {
    upper_len_ = 0;
    after_word_byte_ = false;
    return;
  } else if (c == '<') {
    state_ = State::tag;
    tag_len_ = 0;
  }
  scheme_letter_ = false;
  upper_len_ = 0;
  after_word_byte_ = u >= 0x80;
}

// A "=" in text: after "?" and a name, a query string starts; after a
// pair's "&" and a name, the pair was the first piece of one; after a name
// alone, a pair may start.
void CredentialPlaces::pair_equals(size_t from, size_t to) {
  if (token_len_ > 0 && after_question_) {
    start_query('?', to);
  } else if (token_len_ > 0 && pair_ == Pair::joined) {
    mask_pair();
    start_query('&', to);
  } else if (token_len_ > 0 && pair_ == Pair::none) {
    pair_ = Pair::value;
    pair_name_len_ = std::min(token_len_, kName);
    std::memcpy(pair_name_, name_, pair_name_len_);
    pair_begin_ = pair_end_ = to;
    end_word();
  } else {
    // In a value it goes on with it; after no name it parts nothing.
    if (pair_ == Pair::value)
      pair_end_ = to;
    else if (pair_ == Pair::joined)
      drop_pair(from);
    end_word();
  }
}

// The pending pair is prose after all. Where what is read may stop inside
// an escape, its end may be none: it is masked as at a cut.
void CredentialPlaces::drop_pair(size_t from) {
  if (from >= unsure_from_) mask_pair_to_end();
  pair_ = Pair::none;
}

// A pair the end of what is read leaves pending may be a query string's
// first piece, or prose that shows its value: its value and all after it
// are masked, so what shows is the start of what the whole text shows. A
// listed name's value stays, but not a name after its "&": "&name==" may
// follow, whose name is the value.
void CredentialPlaces::mask_pair_to_end() {
  if (!harmless_parameter(std::string_view(pair_name_, pair_name_len_)))
    mask(pair_begin_, end_);
  else if (pair_ == Pair::joined && token_len_ > 0)
    mask(token_begin_, end_);
  pair_ = Pair::none;
}

// The first piece of a query string: its value. Its name is known to be
// one only at the "=" after it, so no padding ("Zm9vYmFy==") makes the
// name the value, as it does in a URL's query.
void CredentialPlaces::mask_pair() {
  if (!harmless_parameter(std::string_view(pair_name_, pair_name_len_)))
    mask(pair_begin_, pair_end_);
  pair_ = Pair::none;
}

// The name before here and its "=" start a query string's piece.
void CredentialPlaces::start_query(char separator, size_t to) {
  state_ = State::params;
  u_.fragment = false;
  u_.separator = separator;
  u_.piece_begin = token_begin_;
  u_.value_begin = kNone;
  u_.in_value = true;
  u_.padding = true;
  u_.name_len = std::min(token_len_, kName);
  std::memcpy(u_.name, name_, u_.name_len);
  u_.mask_from = kNone;
  u_.last_to = u_.solid_to = to;
  pair_ = Pair::none;
  end_word();
}

bool CredentialPlaces::store_element() const {
  const std::string_view tag(tag_, tag_len_);
  if (tag == "SignatureProvided" || tag == "AWSAccessKeyId" || tag == "CanonicalRequestBytes" ||
      tag == "StringToSignBytes")
    return true;
  constexpr std::string_view kToken = "Token-";
  return tag.size() > kToken.size() && tag.starts_with(kToken) &&
         std::ranges::all_of(tag.substr(kToken.size()), is_ascii_digit);
}

void CredentialPlaces::step(char c, size_t from, size_t to) {
  // Here what is read may stop inside an escape that the whole text decodes
  // (a head's last bytes): an end found here may be none, so what is open
  // is masked as at a cut. So is what a "%" may begin that the end leaves
  // too few bytes to decode: the whole may read "%3A" where this reads
  // "%3", and what the bytes from it undo (a run that may be a scheme's) it
  // may not. Only "<" ends an element's text.
  if (from >= unsure_from_ && (url_end(c) || (c == '%' && end_ - to < kEscapeTail)) &&
      state_ != State::element) {
    finish(true);
    text(c, from, to);
    return;
  }
  if (state_ >= State::authority && state_ <= State::params) {
    const bool ended = nested(c, from);
    // The query around the URL reads each byte too, but one that ends both.
    if (outer_ && !url_end(c)) outer_byte(c, from, to);
    if (ended) return;
  }
  switch (state_) {
    case State::text:
      text(c, from, to);
      return;
    case State::colon:
      if (c == '/') {
        state_ = State::slash;
        return;
      }
      break;
    case State::slash:
      if (c == '/') {
        // A pair whose value is this URL may be a query string's first piece.
        const bool pair_value = pair_ == Pair::value && pair_begin_ == token_begin_;
        start_authority();
        if (pair_value) start_pending_outer(to);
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
        u_.last_to = to;
        ++u_.host_len;
        return;
      }
      if (c == ']') {
        u_.last_to = to;
        state_ = State::authority;
        return;
      }
      // Not an address: no host stands here ("[redacted]@host").
      state_ = State::authority;
      if (!url_end(c)) u_.host_ok = u_.trimmed_ok = false;
      authority(c, from, to);
      return;
    case State::userinfo:
      if (url_end(c)) {
        userinfo_ends();
        break;
      }
      if (c == '@') {
        mask(u_.auth_begin, from);
        start_authority();
        return;
      }
      if ((c == '?' || c == '#') && u_.tail == kNone) u_.tail = to;
      u_.last_to = to;
      if (!trailing(c)) u_.solid_to = to;
      return;
    case State::path:
      if (url_end(c)) break;
      if (c == '?' || c == '#') {
        state_ = State::params;
        u_.fragment = c == '#';
        start_piece(u_, c);
      }
      return;
    case State::params:
      params(c, from, to);
      return;
    case State::tag:
      // A tag's name is text too, read as it goes: "<https://…>" quotes a
      // URL, "<a=1&b=2>" a query string.
      if (c == '>' && store_element()) {
        state_ = State::element;
        element_begin_ = kNone;
        return;
      }
      if ((is_ascii_alnum(c) || c == '-') && tag_len_ < kTag) {
        tag_[tag_len_++] = c;
        text(c, from, to);
        return;
      }
      state_ = State::text;
      text(c, from, to);
      return;
    case State::element:
      if (c == '<') {
        if (element_begin_ != kNone) mask(element_begin_, u_.last_to);
        break;
      }
      if (element_begin_ == kNone) element_begin_ = from;
      u_.last_to = to;
      return;
  }
  back_to_text(c, from, to);
}

void CredentialPlaces::back_to_text(char c, size_t from, size_t to) {
  if (outer_) end_outer(true);
  state_ = State::text;
  nested_ = Nested::none;  // what it saved is of this URL
  scheme_letter_ = false;
  upper_len_ = 0;
  after_word_byte_ = false;
  end_word();
  text(c, from, to);
}

// After "//", or after the "@" that ended user-info nothing could parse.
void CredentialPlaces::start_authority() {
  state_ = State::authority;
  pair_ = Pair::none;  // a URL in a pair's value: the pair was prose
  nested_ = Nested::none;
  u_.auth_begin = kNone;
  u_.at = false;
  start_host();
}

void CredentialPlaces::start_host() {
  u_.host_ok = u_.trimmed_ok = true;
  u_.port = false;
  u_.host_len = 0;
  u_.after_colon = u_.tail = kNone;
  u_.marked = kNotMarked;
}

void CredentialPlaces::authority(char c, size_t from, size_t to) {
  if (url_end(c)) {
    authority_ends();
    back_to_text(c, from, to);
    return;
  }
  if (c == '/' || c == '?' || c == '#') {
    if (u_.at) {
      mask(u_.user_from, u_.user_end);
    } else if (!u_.host_ok) {
      // A host and port never read so ("gwuser:pa/ss@host"): what stands
      // here is user-info, up to an "@" still to come.
      state_ = State::userinfo;
      u_.tail = c == '/' ? kNone : to;
      u_.last_to = u_.solid_to = to;
      return;
    }
    if (c == '/') {
      state_ = State::path;
    } else {
      state_ = State::params;
      u_.fragment = c == '#';
      start_piece(u_, c);
    }
    return;
  }
  if (u_.auth_begin == kNone) u_.auth_begin = from;
  u_.last_to = to;
  if (!trailing(c)) u_.solid_to = to;
  if (c == '@') {
    u_.user_from = !u_.at && u_.marked == kRedacted.size() ? u_.after_colon : u_.auth_begin;
    u_.at = true;
    u_.user_end = from;
    start_host();
    return;
  }
  if (c == '[' && u_.host_len == 0) {  // an address literal
    state_ = State::ipv6;
    ++u_.host_len;
    return;
  }
  ++u_.host_len;
  bool ok;
  if (c == ':') {
    ok = !u_.port;
    if (!u_.port) {
      u_.after_colon = to;
      u_.marked = u_.host_ok && u_.host_len > 1 ? 0 : kNotMarked;
    }
    u_.port = true;
  } else {
    ok = u_.port ? is_ascii_digit(c) : host_byte(c);
    if (u_.marked != kNotMarked)
      u_.marked = u_.marked < kRedacted.size() && c == kRedacted[u_.marked] ? u_.marked + 1
                                                                             : kNotMarked;
  }
  if (!ok) u_.host_ok = false;
  if (!trailing(c)) u_.trimmed_ok = u_.host_ok;
}

// The URL ends inside its authority: with no "@" in it, it holds no
// user-info, whatever its host and port read as.
void CredentialPlaces::authority_ends() {
  if (u_.at)
    mask(u_.user_from, u_.user_end);
  else if (!u_.trimmed_ok)
    userinfo_ends();
}

// The URL ends with no "@" after what cannot be a host and port: a host
// with a bad port ("gw.example:80a/v1"), or user-info whose "@" the quote
// cut off ("https://alice:pa/ss…"). The host is shown, and all after its
// ":" is masked; without a ":", what follows a "?" or "#", as its
// parameters were not read apart.
void CredentialPlaces::userinfo_ends() {
  // Prose's punctuation after the URL stays.
  if (u_.after_colon != kNone)
    mask(u_.after_colon, u_.solid_to);
  else if (u_.tail != kNone)
    mask(u_.tail, u_.solid_to);
}

void CredentialPlaces::start_piece(Reading& r, char separator) {
  r.separator = separator;
  r.piece_begin = r.value_begin = r.mask_from = kNone;
  r.in_value = false;
  r.padding = true;
  r.name_len = 0;
}

void CredentialPlaces::params(char c, size_t from, size_t to) {
  if (url_end(c)) {
    close_piece(u_, 0, true);
    back_to_text(c, from, to);
    return;
  }
  piece_byte(u_, c, from, to);
}

// A byte of a query or fragment that goes on: of the URL's own, or of the
// query around it.
void CredentialPlaces::piece_byte(Reading& r, char c, size_t from, size_t to) {
  if (c == '&' || c == ';' || c == '#' || (r.fragment && c == '?')) {
    close_piece(r, c, false);
    if (c == '#') r.fragment = true;
    start_piece(r, c);
    return;
  }
  if (r.piece_begin == kNone) r.piece_begin = from;
  r.last_to = to;
  if (!trailing(c)) r.solid_to = to;
  if (r.in_value) {
    if (r.value_begin == kNone) r.value_begin = from;
    if (c != '=' && r.padding) {
      r.padding = false;
      r.unpadded_at = from;
    }
    return;
  }
  if (c == '=') {
    r.in_value = true;
    return;
  }
  if (r.name_len < kName) r.name[r.name_len++] = c;
  else r.name_len = kName;  // too long to be listed
}

// `trim`: the piece ends the URL, and punctuation that closes it is prose's.
void CredentialPlaces::close_piece(Reading& r, char closing, bool trim) {
  if (r.piece_begin == kNone) return;
  const size_t end = trim ? r.solid_to : r.last_to;
  const std::string_view name(r.name, r.name_len);
  size_t begin = r.mask_from;
  r.mask_from = kNone;
  if (r.in_value) {
    // A value of nothing but "=" is base64's padding: what stood before it
    // is the value ("#Zm9vYmFy==").
    if (r.value_begin != kNone && !harmless_parameter(name))
      begin = std::min(begin, r.padding ? r.piece_begin : r.value_begin);
  } else {
    // A bare parameter is a value of its own unless it is a listed name,
    // and so is a bare fragment, whatever it reads as; "&amp;" parts
    // parameters as "&" does.
    const bool bare_fragment = r.separator == '#' && closing == 0;
    if (bare_fragment ||
        !(harmless_parameter(name) || (r.separator == '&' && closing == ';' && name == "amp")))
      begin = r.piece_begin;
  }
  if (begin != kNone) mask(begin, end);
}

// What is read ends, `cut` short or not. A name the end cuts may run on
// into one not listed, and a value of nothing but "=" so far may be
// padding, also when a scheme may yet follow it (`glued_padding`); a value
// that the end may have cut inside an escape may yet be all "=".
void CredentialPlaces::finish_piece(Reading& r, bool cut, bool glued_padding) {
  if (cut && r.piece_begin != kNone &&
      (!r.in_value || ((r.padding || glued_padding || r.unpadded_at >= unsure_from_) &&
                       !harmless_parameter(std::string_view(r.name, r.name_len))))) {
    r.mask_from = kNone;
    mask(r.piece_begin, r.last_to);
  } else {
    close_piece(r, 0, !cut);
  }
}

// In a URL, where a second one may begin: "…?page=2](https://…",
// "|https://…", "?next=https://…". What was read before the joining
// punctuation or the scheme is saved, so that the first URL can end there.
// Every byte of a URL passes here: the run's bytes take the short way.
inline bool CredentialPlaces::nested(char c, size_t from) {
  const std::uint8_t k = kClass[static_cast<unsigned char>(c)];
  if (k & kSchemeByte) {
    if (nested_ != Nested::run) start_run(from);
    const char lower = ascii_lower(c);
    run_tail_ = run_tail_ << 8 | static_cast<unsigned char>(lower);
    if (lower == 'h') h_from_ = from;
    ++run_len_;
    return false;
  }
  return nested_punctuation(c, from);
}

void CredentialPlaces::start_run(size_t from) {
  run_joined_ = nested_ == Nested::joiner;
  if (!run_joined_) save();
  nested_ = Nested::run;
  run_begin_ = from;
  run_len_ = 0;
  run_tail_ = 0;
}

// A scheme holds a letter; a run too long to see whole is taken to.
bool CredentialPlaces::run_has_letter() const {
  if (run_len_ > 8) return true;
  for (std::uint64_t tail = run_tail_; tail != 0; tail >>= 8)
    if (kClass[tail & 0xFF] & kLetter) return true;
  return false;
}

bool CredentialPlaces::nested_punctuation(char c, size_t from) {
  switch (c) {
    case ':':
      nested_ = nested_ == Nested::run && run_has_letter() ? Nested::colon : Nested::none;
      colon_from_ = from;
      return false;
    case '/':
      if (nested_ == Nested::slash) {
        nested_url();
        return true;
      }
      nested_ = nested_ == Nested::colon ? Nested::slash : Nested::none;
      return false;
    case ']':
      // A mask already there ("?token=[redacted]https://…") ends with its
      // "]", which joins nothing: a text redacted again reads the same.
      if (nested_ == Nested::run && run_joined_ && last_joiner_ == '[' && run_len_ == 8 &&
          run_tail_ == packed("redacted")) {
        nested_ = Nested::none;
        return false;
      }
      [[fallthrough]];
    case '(': case ')': case '[': case '{': case '}': case '|': case '^': case '`':
    case '\'': case ',':
      if (nested_ != Nested::joiner) {
        save();
        // The query around the URL ends here too if a URL follows.
        if (outer_) saved_outer_ = o_;
        nested_ = Nested::joiner;
      }
      last_joiner_ = c;
      return false;
    default:
      nested_ = Nested::none;
      return false;
  }
}

// In a query or fragment, only where the part being read has got to
// changes before a scheme's "//" (the bytes between append to a name or a
// value): that is all that is saved there.
void CredentialPlaces::copy_place(Reading& to, const Reading& from) {
  to.last_to = from.last_to;
  to.solid_to = from.solid_to;
  to.padding = from.padding;
  to.unpadded_at = from.unpadded_at;
  to.piece_begin = from.piece_begin;
  to.value_begin = from.value_begin;
  to.name_len = from.name_len;
}

void CredentialPlaces::save() {
  saved_state_ = state_;
  saved_spans_ = spans_.size();
  if (state_ == State::params)
    copy_place(saved_, u_);
  else
    saved_ = u_;
}

void CredentialPlaces::restore() {
  state_ = saved_state_;
  spans_.resize(saved_spans_);
  if (state_ == State::params)
    copy_place(u_, saved_);
  else
    u_ = saved_;
}

// A "//" after a scheme inside a URL: the URL read so far ends where it was
// saved, as at a blank, and a new one starts.
void CredentialPlaces::nested_url() {
  // Bytes glued to the scheme ("…?token=abc123https://") are the first
  // URL's: its scheme is "http" or "https" at the run's end where it is
  // one (its last "h" starts it).
  size_t scheme = 0;
  if (run_len_ >= 5 && (run_tail_ & 0xFF'FFFF'FFFF) == packed("https"))
    scheme = 5;
  else if (run_len_ >= 4 && (run_tail_ & 0xFFFF'FFFF) == packed("http"))
    scheme = 4;
  restore();
  // Another scheme is the whole run where it starts the part, as in a value
  // that is a URL ("?next=myapp://cb?code=…"). Where it follows what the
  // part already holds ("?token=abc,xyz9s3://…"), the run may be the end of
  // a credential: it is masked with it, scheme and all.
  const bool in_query = !run_joined_ && state_ == State::params;
  const bool starts_part =
      in_query && (u_.in_value ? u_.value_begin : u_.piece_begin) == kNone;
  const size_t scheme_begin = scheme != 0 ? h_from_ : starts_part ? run_begin_ : colon_from_;
  // Masked with what it joins, as one.
  auto mask_glued = [&] {
    if (spans_.size() > saved_spans_ && spans_.back().end == run_begin_)
      spans_.back().end = scheme_begin;
    else
      mask(run_begin_, scheme_begin);
  };
  bool listed = false;
  switch (state_) {
    case State::authority:
    case State::ipv6:
      authority_ends();
      break;
    case State::userinfo:
      userinfo_ends();
      mask_glued();
      break;
    case State::params: {
      // A listed value shows what is glued to it, not what follows a "](".
      listed = u_.in_value && harmless_parameter(std::string_view(u_.name, u_.name_len));
      close_piece(u_, 0, true);
      if (!listed || run_joined_) mask_glued();
      break;
    }
    default:
      break;
  }
  if (outer_ && run_joined_) {
    // Punctuation joins two URLs: the query around the first ends with it.
    o_ = saved_outer_;
    end_outer(true);
  } else if (in_query) {
    const size_t value = u_.in_value ? u_.value_begin : u_.piece_begin;
    size_t spans_from = saved_spans_;
    if (outer_ && outer_pending_) {
      // A lone pair before this URL, whose own query reads on by place:
      // the pair is prose, and that query is the one around the value.
      spans_from = outer_spans_;
      drop_outer();
    }
    if (!outer_)
      start_outer(spans_from);
    else if (!listed)
      // A URL in a value of the inner URL's query: that value is masked
      // in the query around both, to its pair's end there.
      o_.mask_from = std::min(o_.mask_from, value != kNone ? value : run_begin_);
  }
  start_authority();
}

// The query whose value the URL starting here is: as read up to the run of
// its scheme, then that run and its ":/", in its piece. The "/" that ends
// them comes next. Its spans are those from `spans_from` on.
void CredentialPlaces::start_outer(size_t spans_from) {
  outer_ = true;
  outer_spans_ = spans_from;
  o_ = u_;
  o_.mask_from = kNone;
  if (o_.piece_begin == kNone) o_.piece_begin = run_begin_;
  if (o_.in_value) {
    if (o_.value_begin == kNone) o_.value_begin = run_begin_;
    if (o_.padding) {
      o_.padding = false;
      o_.unpadded_at = run_begin_;
    }
  } else {
    o_.name_len = kName;  // a name holding "://" is none listed
  }
  o_.last_to = o_.solid_to = colon_from_ + 1;
}

// The pending pair's value, up to the "//" of its URL. Its name and value
// stay in pair_name_ and pair_begin_: no pair starts inside a URL.
void CredentialPlaces::start_pending_outer(size_t to) {
  outer_ = outer_pending_ = first_open_ = true;
  pending_span_ = kNone;
  outer_spans_ = spans_.size();
  start_piece(o_, '&');
  o_.fragment = false;
  o_.piece_begin = o_.value_begin = o_.unpadded_at = pair_begin_;
  o_.in_value = true;
  o_.padding = false;
  o_.name_len = pair_name_len_;
  std::memcpy(o_.name, pair_name_, pair_name_len_);
  o_.last_to = o_.solid_to = to;
}

void CredentialPlaces::outer_byte(char c, size_t from, size_t to) {
  if (outer_pending_) {
    if (c == '&' || c == ';' || c == '#' || (o_.fragment && c == '?')) {
      // Only "&" (or "&amp;") joins pieces outside a URL. Where the URL's
      // own query or fragment parts them, it reads them by place itself,
      // and the pair stays prose, as a lone pair before any URL.
      if ((c != '&' && !(c == ';' && !o_.in_value && std::string_view(o_.name, o_.name_len) == "amp" &&
                         !first_open_)) ||
          state_ == State::params) {
        drop_outer();
        return;
      }
      if (first_open_) {
        first_open_ = false;
        const size_t before = spans_.size();
        close_piece(o_, c, false);
        if (spans_.size() > before) pending_span_ = before;
      }
      start_piece(o_, c);
      return;
    }
    if (c == '=' && !first_open_ && !o_.in_value) {
      if (o_.name_len == 0) {
        drop_outer();
        return;
      }
      outer_pending_ = false;  // a second pair: a query string after all
    }
  }
  piece_byte(o_, c, from, to);
}

// The pending pair was prose: what it would have masked goes.
void CredentialPlaces::drop_outer() {
  if (pending_span_ != kNone)
    spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(pending_span_));
  outer_ = outer_pending_ = false;
  pending_span_ = kNone;
}

// The URL in the value ends, and the query around it with it: its last
// piece is closed, and what both readings found is put in order.
void CredentialPlaces::end_outer(bool trim) {
  if (outer_pending_) {
    drop_outer();
    return;
  }
  close_piece(o_, 0, trim);
  stop_outer();
}

void CredentialPlaces::stop_outer() {
  outer_ = false;
  const auto first = spans_.begin() + static_cast<std::ptrdiff_t>(outer_spans_);
  if (!std::is_sorted(first, spans_.end())) std::sort(first, spans_.end());
}

void CredentialPlaces::finish(bool cut) {
  switch (state_) {
    case State::authority:
    case State::ipv6:
      if (cut && u_.auth_begin != kNone)
        mask(u_.auth_begin, u_.last_to);
      else
        authority_ends();
      break;
    case State::userinfo:
      // An "@" may follow past the cut.
      if (cut)
        mask(u_.auth_begin, u_.last_to);
      else
        userinfo_ends();
      break;
    case State::params:
      // A run after joining punctuation may yet be glued to a scheme, which
      // masks it even after a listed value.
      if (cut && run_joined_ && nested_ != Nested::none && nested_ != Nested::joiner)
        mask(run_begin_, u_.last_to);
      // A value of "=" before what may yet start a URL (a run, or joining
      // punctuation that a run may follow) is padding where one starts
      // there: its name is the value.
      finish_piece(u_, cut,
                   cut && nested_ != Nested::none && saved_.padding &&
                       saved_.value_begin != kNone);
      break;
    case State::text:
    case State::colon:
    case State::slash:
      if (cut && pair_ != Pair::none) mask_pair_to_end();
      // "?name" may go on "=…", in a pending pair's value too.
      if (cut && after_question_ && token_len_ > 0) mask(token_begin_, end_);
      break;
    case State::element:
      if (element_begin_ != kNone) mask(element_begin_, u_.last_to);
      break;
    default:
      break;
  }
  if (outer_ && outer_pending_) {
    // As a pending pair: what follows its value may be a query string's,
    // so the value and all after it are masked, but a listed value; after
    // that, its next piece.
    if (!cut) {
      drop_outer();
    } else {
      if (!harmless_parameter(std::string_view(pair_name_, pair_name_len_))) {
        if (pending_span_ != kNone)
          spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(pending_span_));
        mask(pair_begin_, end_);
      } else if (!first_open_ && o_.piece_begin != kNone) {
        mask(o_.piece_begin, end_);
      }
      outer_pending_ = false;
      stop_outer();
    }
  } else if (outer_) {
    // The query around the URL ends at joining punctuation where a URL
    // starts after it: as it was read there.
    const bool joined = nested_ == Nested::joiner || (nested_ != Nested::none && run_joined_);
    finish_piece(o_, cut,
                 cut && joined && saved_outer_.in_value && saved_outer_.padding &&
                     saved_outer_.value_begin != kNone);
    stop_outer();
  }
  state_ = State::text;
  nested_ = Nested::none;
  scheme_letter_ = false;
  upper_len_ = 0;
  after_word_byte_ = false;
  end_word();
  pair_ = Pair::none;
}

}  // namespace vantorel

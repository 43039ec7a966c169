#include "redact.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "call_mark.hpp"
#include "document.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

constexpr size_t kMinSecretBytes = 4;
// For text that arrives after its call has ended: a process uses a handful
// of credentials, and a bound keeps a long-running one that rotates keys
// from growing without end. Those of calls in flight are kept besides.
constexpr size_t kKeptSecrets = 64;
// Hex digits after "Signature=" from which the value counts as a signature.
constexpr size_t kMinSignatureDigits = 16;

// Every kept credential as sent (its form), in a hash table, and for each
// four-byte ending the lengths of the forms that end so (all forms are at
// least four bytes long). Matching a text then costs, per byte of it, one
// look at its last four bytes and a hash probe per length filed there,
// however many credentials are kept. Endings rather than beginnings: keys
// of one vendor share their first bytes ("Bearer sk-…"); and where many
// keys share an ending too, they mostly share a length.
constexpr unsigned kBucketBits = 14;
constexpr size_t kBuckets = size_t{1} << kBucketBits;

size_t bucket_of(const char* last4) {
  std::uint32_t v;
  std::memcpy(&v, last4, 4);
  return (v * 0x9E3779B1u) >> (32 - kBucketBits);
}

struct FormHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct LengthCount {
  size_t length;
  size_t forms;
};

struct Registry {
  // Shared by redact(), exclusive for registering and releasing.
  std::shared_mutex mu;
  std::vector<std::string> recent;  // most recently used first
  // Calls in flight that hold credentials, by call number.
  std::unordered_map<std::uint64_t, CallSecrets*> calls;
  // Kept credentials, each with the number of holders: the recent list
  // counts once, every call in flight that holds it once more.
  std::unordered_map<std::string, size_t> holders;
  // Each form with the number of kept credentials that have it.
  std::unordered_map<std::string, size_t, FormHash, std::equal_to<>> forms;
  std::vector<std::vector<LengthCount>> lengths;  // by ending; made on first use
  std::vector<std::uint64_t> occupied;            // a bit per ending with forms
  std::map<size_t, size_t> form_sizes;            // how many filed forms have each size
};

// Never destroyed: threads may still log while the process exits.
Registry& registry() {
  static Registry* r = [] {
    auto* p = new Registry;
    // Held across a fork, so no other thread is inside it then; the child
    // starts with a fresh lock and keeps the credentials it knew.
    pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                   [] { new (&registry().mu) std::shared_mutex(); });
    return p;
  }();
  return *r;
}

// Only the credential as sent is filed: redact() also reads the text
// JSON-unescaped and percent-decoded, so that one form matches every way a
// service may write it back (upper- or lower-case hex, "/" kept or encoded,
// "+" for a blank, \uXXXX for any character).
void add_form(Registry& r, const std::string& form) {
  if (r.lengths.empty()) {
    r.lengths.resize(kBuckets);
    r.occupied.assign(kBuckets / 64, 0);
  }
  auto [it, added] = r.forms.try_emplace(form, 0);
  ++it->second;
  if (!added) return;
  ++r.form_sizes[form.size()];
  const size_t b = bucket_of(form.data() + form.size() - 4);
  auto& bucket = r.lengths[b];
  auto same = std::ranges::find(bucket, form.size(), &LengthCount::length);
  if (same != bucket.end()) {
    ++same->forms;
  } else {
    bucket.push_back(LengthCount{form.size(), 1});
    r.occupied[b / 64] |= std::uint64_t{1} << (b % 64);
  }
}

void remove_form(Registry& r, const std::string& form) {
  if (r.lengths.empty()) return;
  auto it = r.forms.find(std::string_view(form));
  if (it == r.forms.end() || --it->second > 0) return;
  r.forms.erase(it);
  if (auto size = r.form_sizes.find(form.size()); size != r.form_sizes.end() && --size->second == 0)
    r.form_sizes.erase(size);
  const size_t b = bucket_of(form.data() + form.size() - 4);
  auto& bucket = r.lengths[b];
  auto same = std::ranges::find(bucket, form.size(), &LengthCount::length);
  if (same == bucket.end() || --same->forms > 0) return;
  *same = bucket.back();
  bucket.pop_back();
  if (bucket.empty()) r.occupied[b / 64] &= ~(std::uint64_t{1} << (b % 64));
}

// One more holder of `secret`; its forms are filed with the first.
void hold(Registry& r, const std::string& secret) {
  auto [it, added] = r.holders.try_emplace(secret, 0);
  if (it->second == 0) add_form(r, secret);
  ++it->second;
}

// One holder less; the last takes its forms away.
void release(Registry& r, const std::string& secret) {
  auto it = r.holders.find(secret);
  if (it == r.holders.end()) return;
  // 0: filing its forms ran out of memory; they go all the same.
  if (it->second > 1) {
    --it->second;
    return;
  }
  remove_form(r, secret);
  r.holders.erase(it);
}

// Where kept credentials occur in `text`, as [begin, end) spans in the order
// of their ends.
std::vector<std::pair<size_t, size_t>> find_spans(const Registry& r, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (r.forms.empty() || text.size() < kMinSecretBytes) return spans;
  const char* data = text.data();
  for (size_t end = kMinSecretBytes; end <= text.size(); ++end) {
    const size_t b = bucket_of(data + end - 4);
    if ((r.occupied[b / 64] >> (b % 64) & 1) == 0) continue;
    for (const LengthCount& group : r.lengths[b]) {
      const size_t n = group.length;
      if (n <= end && r.forms.contains(std::string_view(data + end - n, n)))
        spans.emplace_back(end - n, end);
    }
  }
  return spans;
}

// Text decoded one way (JSON string escapes, or percent-encoding), with
// where each of its bytes came from in the text as received: byte i was
// written as text[begin[i], end[i]).
struct Decoded {
  std::string text;
  std::vector<std::uint32_t> begin, end;

  void add(char c, size_t from, size_t to) {
    text += c;
    begin.push_back(static_cast<std::uint32_t>(from));
    end.push_back(static_cast<std::uint32_t>(to));
  }
};

// Where the bytes of a text came from: the text as received, or one decoded
// from it.
struct Origin {
  const Decoded* from = nullptr;
  size_t begin(size_t i) const { return from ? from->begin[i] : i; }
  size_t end(size_t i) const { return from ? from->end[i] : i + 1; }
};

std::optional<std::uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    int d = hex_value(s[k]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// JSON string escapes undone, "\uXXXX" (and surrogate pairs) as UTF-8;
// anything else, escapes that do not read included, kept as it is.
Decoded json_unescaped(std::string_view s, Origin o) {
  Decoded out;
  out.text.reserve(s.size());
  out.begin.reserve(s.size());
  out.end.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.add(s[i], o.begin(i), o.end(i));
      ++i;
      continue;
    }
    const char e = s[i + 1];
    char simple = 0;
    switch (e) {
      case '"': case '\\': case '/': simple = e; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      default: break;
    }
    if (simple != 0) {
      out.add(simple, o.begin(i), o.end(i + 1));
      i += 2;
      continue;
    }
    std::optional<std::uint32_t> cp = e == 'u' ? hex4(s, i + 2) : std::nullopt;
    size_t next = i + 6;
    if (cp && *cp >= 0xD800 && *cp < 0xDC00) {
      auto low = next + 1 < s.size() && s[next] == '\\' && s[next + 1] == 'u' ? hex4(s, next + 2)
                                                                            : std::nullopt;
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        next += 6;
      } else {
        cp.reset();
      }
    } else if (cp && *cp >= 0xDC00 && *cp < 0xE000) {
      cp.reset();
    }
    if (!cp) {
      out.add(s[i], o.begin(i), o.end(i));
      ++i;
      continue;
    }
    char bytes[4];
    const size_t n = put_utf8(bytes, *cp);
    for (size_t k = 0; k < n; ++k) out.add(bytes[k], o.begin(i), o.end(next - 1));
    i = next;
  }
  return out;
}

// "%XX" in either case as its byte, and "+" as a blank when `plus_is_blank`.
Decoded percent_decoded(std::string_view s, Origin o, bool plus_is_blank) {
  Decoded out;
  out.text.reserve(s.size());
  out.begin.reserve(s.size());
  out.end.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.add(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])), o.begin(i),
              o.end(i + 2));
      i += 3;
      continue;
    }
    out.add(plus_is_blank && s[i] == '+' ? ' ' : s[i], o.begin(i), o.end(i));
    ++i;
  }
  return out;
}

// How many bytes of received text one byte of a credential can take in the
// readings above: percent-encoded inside a JSON string, each of "%XX"
// written as "\u00XX".
constexpr size_t kMostBytesPerByte = 18;

// Where kept credentials occur in `text` as received, read as it is and as
// decoded: spans in the received text's positions.
std::vector<std::pair<size_t, size_t>> find_all_spans(const Registry& r, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans = find_spans(r, text);
  if (r.forms.empty() || text.size() < kMinSecretBytes || text.size() > UINT32_MAX) return spans;
  auto add = [&](const Decoded& d) {
    for (auto [b, e] : find_spans(r, d.text)) spans.emplace_back(d.begin[b], d.end[e - 1]);
  };
  auto decode_percent = [&](std::string_view s, Origin o) {
    if (s.find('%') != std::string_view::npos) add(percent_decoded(s, o, false));
    if (s.find('+') != std::string_view::npos) add(percent_decoded(s, o, true));
  };
  decode_percent(text, Origin{});
  if (text.find('\\') != std::string_view::npos) {
    Decoded json = json_unescaped(text, Origin{});
    add(json);
    decode_percent(json.text, Origin{&json});
  }
  return spans;
}

// `text` with every span replaced by "[redacted]"; spans that overlap (a
// whole "Bearer abc" and its token "abc") become one. Only the text before
// `limit` is kept, with the whole of any span that starts there.
std::string replace_spans(std::string_view text, std::vector<std::pair<size_t, size_t>> spans,
                          size_t limit = std::string_view::npos) {
  limit = std::min(limit, text.size());
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(limit);
  size_t done = 0;
  for (size_t i = 0; i < spans.size() && spans[i].first < limit;) {
    size_t begin = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    if (begin >= done) {
      out.append(text.substr(done, begin - done));
      out += kRedacted;
    }
    done = std::max(done, end);
  }
  if (done < limit) out.append(text.substr(done, limit - done));
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void mask_signatures(std::string& text) {
  constexpr std::string_view kSignature = "Signature=";
  size_t pos = 0;
  while ((pos = text.find(kSignature, pos)) != std::string::npos) {
    size_t start = pos + kSignature.size();
    size_t end = start;
    while (end < text.size() && is_hex(text[end])) ++end;
    if (end - start >= kMinSignatureDigits) text.replace(start, end - start, kRedacted);
    pos = start;
  }
}

// Moves `secret` to the front of the recent list, holding it while it is
// there.
void remember_recent(Registry& r, std::string_view secret) {
  auto it = std::find(r.recent.begin(), r.recent.end(), secret);
  if (it != r.recent.end()) {
    std::rotate(r.recent.begin(), it, it + 1);
    return;
  }
  r.recent.insert(r.recent.begin(), std::string(secret));
  hold(r, r.recent.front());
  if (r.recent.size() > kKeptSecrets) {
    release(r, r.recent.back());
    r.recent.pop_back();
  }
}

}  // namespace

struct CallSecretsAccess {
  // Adds `secret` to what the call running here holds, if it holds
  // anything.
  static void hold_for_running_call(Registry& r, std::string_view secret) {
    const std::uint64_t id = current_call_id();
    if (id == 0) return;
    auto it = r.calls.find(id);
    if (it == r.calls.end()) return;
    CallSecrets& call = *it->second;
    if (std::ranges::find(call.held_, secret) != call.held_.end()) return;
    call.held_.emplace_back(secret);
    hold(r, call.held_.back());
  }
  static void clear(CallSecrets& call) { call.held_.clear(); }
};

CallSecrets::CallSecrets() {
  const std::uint64_t id = current_call_id();
  if (id == 0) return;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mu);
    if (r.calls.try_emplace(id, this).second) call_ = id;
  } catch (...) {
    // Out of memory: the call's credentials are kept as recent ones only.
  }
}

CallSecrets::~CallSecrets() {
  if (call_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.calls.erase(call_);
  for (const std::string& secret : held_) release(r, secret);
}

void redact_ready_for_fork() { (void)registry(); }

void register_secret(std::string_view secret) {
  secret = trim_blanks(secret);
  if (secret.size() < kMinSecretBytes) return;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mu);
    remember_recent(r, secret);
    CallSecretsAccess::hold_for_running_call(r, secret);
  } catch (...) {
    // Out of memory: the credential may stay unknown; nothing else breaks.
  }
}

bool is_credential_header(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower == "cookie") return true;
  for (std::string_view part : {"auth", "key", "token", "secret", "password", "signature"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

void register_credential_header(std::string_view name, std::string_view value) {
  if (!is_credential_header(name)) return;
  value = trim_blanks(value);
  std::string lower = ascii_lower(name);
  if (lower.find("authorization") == std::string::npos) {
    register_secret(value);
    return;
  }
  // A signed value is new for every request; its signature is masked and
  // its key id registered by the provider that signs.
  if (value.find("Signature=") != std::string_view::npos) return;
  register_secret(value);
  size_t space = value.find(' ');
  if (space == std::string_view::npos) return;
  // The token after the scheme word, whatever it holds: a key passed with
  // its own "Bearer " gives "Bearer Bearer sk-…".
  std::string_view scheme = value.substr(0, space);
  std::string_view token = trim_blanks(value.substr(space + 1));
  register_secret(token);
  if (ascii_lower(scheme) == "basic") {
    if (auto pair = decode_base64(token)) {
      const size_t colon = std::min(pair->find(':'), pair->size());
      register_user_info(std::string_view(*pair).substr(0, colon),
                         std::string_view(*pair).substr(std::min(colon + 1, pair->size())));
    }
  }
}

void register_user_info(std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  register_secret(pair);
  register_secret(base64_encode(pair));
  // A token is often passed as the user name alone.
  register_secret(password.empty() ? user : password);
}

namespace {

std::string percent_decoded_text(std::string_view s) {
  return percent_decoded(s, Origin{}, true).text;
}

bool credential_parameter(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower == "sig" || lower.find("credential") != std::string::npos) return true;
  for (std::string_view part : {"key", "token", "secret", "password", "signature"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

void register_url_credentials(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      register_secret(info);
      const size_t colon = std::min(info.find(':'), info.size());
      register_user_info(percent_decoded_text(info.substr(0, colon)),
                         percent_decoded_text(info.substr(std::min(colon + 1, info.size()))));
    }
  }
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return;
  std::string_view query = url.substr(q + 1);
  register_secret(query);
  for (size_t start = 0; start < query.size();) {
    const size_t amp = std::min(query.find('&', start), query.size());
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (credential_parameter(percent_decoded_text(pair.substr(0, eq))))
      register_secret(percent_decoded_text(pair.substr(eq + 1)));
  }
}

namespace {

// `head` redacted; when `whole` is false, only up to where a kept
// credential could still begin and run past its end.
std::string redact_text(std::string_view text, bool whole) {
  try {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t limit = text.size();
    {
      Registry& r = registry();
      std::shared_lock lock(r.mu);
      spans = find_all_spans(r, text);
      if (!whole && !r.form_sizes.empty()) {
        const size_t reach = r.form_sizes.rbegin()->first * kMostBytesPerByte;
        limit = text.size() > reach ? text.size() - reach + 1 : 0;
        // Not inside a character.
        while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
      }
    }
    std::string out = spans.empty() && limit == text.size()
                          ? std::string(text)
                          : replace_spans(text, std::move(spans), limit);
    mask_signatures(out);
    return out;
  } catch (...) {
    // Without memory to check it, the text is not shown at all.
    return std::string(kRedacted);
  }
}

}  // namespace

std::string redact(std::string_view text) { return redact_text(text, true); }

std::string redact_head(std::string_view head) { return redact_text(head, false); }

size_t redact_reach() {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  return r.form_sizes.empty() ? 0 : r.form_sizes.rbegin()->first * kMostBytesPerByte;
}

Error redact_error(Error error) {
  error.message = redact(error.message);
  if (error.job_id) error.job_id = redact(*error.job_id);
  return error;
}

void forget_secrets_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.recent.clear();
  r.holders.clear();
  for (auto& [id, call] : r.calls) CallSecretsAccess::clear(*call);
  r.forms.clear();
  r.form_sizes.clear();
  r.lengths.clear();
  r.occupied.clear();
}

}  // namespace vantorel

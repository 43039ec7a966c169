#include "redact.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "call_mark.hpp"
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

// Every written form of every kept credential, in a hash table, and for each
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

std::string json_escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// The ways a service may write a credential back: as sent, inside a JSON
// string (some writers also escape "/"), or percent-encoded in a URL.
std::vector<std::string> forms_of(const std::string& secret) {
  std::vector<std::string> out{secret};
  std::string json = json_escaped(secret);
  if (json.find('/') != std::string::npos) out.push_back(replace_all(json, "/", "\\/"));
  if (json != secret) out.push_back(std::move(json));
  std::string encoded = percent_encode_segment(secret);
  if (encoded != secret) out.push_back(std::move(encoded));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void add_forms(Registry& r, const std::string& secret) {
  if (r.lengths.empty()) {
    r.lengths.resize(kBuckets);
    r.occupied.assign(kBuckets / 64, 0);
  }
  for (std::string& form : forms_of(secret)) {
    const size_t b = bucket_of(form.data() + form.size() - 4);
    const size_t length = form.size();
    auto [it, added] = r.forms.try_emplace(std::move(form), 0);
    ++it->second;
    if (!added) continue;
    auto& bucket = r.lengths[b];
    auto same = std::ranges::find(bucket, length, &LengthCount::length);
    if (same != bucket.end()) {
      ++same->forms;
    } else {
      bucket.push_back(LengthCount{length, 1});
      r.occupied[b / 64] |= std::uint64_t{1} << (b % 64);
    }
  }
}

void remove_forms(Registry& r, const std::string& secret) {
  if (r.lengths.empty()) return;
  for (const std::string& form : forms_of(secret)) {
    auto it = r.forms.find(std::string_view(form));
    if (it == r.forms.end() || --it->second > 0) continue;
    r.forms.erase(it);
    const size_t b = bucket_of(form.data() + form.size() - 4);
    auto& bucket = r.lengths[b];
    auto same = std::ranges::find(bucket, form.size(), &LengthCount::length);
    if (same == bucket.end() || --same->forms > 0) continue;
    *same = bucket.back();
    bucket.pop_back();
    if (bucket.empty()) r.occupied[b / 64] &= ~(std::uint64_t{1} << (b % 64));
  }
}

// One more holder of `secret`; its forms are filed with the first.
void hold(Registry& r, const std::string& secret) {
  auto [it, added] = r.holders.try_emplace(secret, 0);
  if (it->second == 0) add_forms(r, secret);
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
  remove_forms(r, secret);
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

// `text` with every span replaced by "[redacted]"; spans that overlap (a
// whole "Bearer abc" and its token "abc") become one.
std::string replace_spans(std::string_view text, std::vector<std::pair<size_t, size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t begin = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(done, begin - done));
    out += kRedacted;
    done = end;
  }
  out.append(text.substr(done));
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
  size_t space = value.find(' ');
  if (space == std::string_view::npos) {
    register_secret(value);
    return;
  }
  std::string_view token = trim_blanks(value.substr(space + 1));
  if (token.find_first_of(" ,") != std::string_view::npos) return;  // parameters, signed per request
  register_secret(value);
  register_secret(token);
}

std::string redact(std::string_view text) {
  try {
    std::vector<std::pair<size_t, size_t>> spans;
    {
      Registry& r = registry();
      std::shared_lock lock(r.mu);
      spans = find_spans(r, text);
    }
    std::string out = spans.empty() ? std::string(text) : replace_spans(text, std::move(spans));
    mask_signatures(out);
    return out;
  } catch (...) {
    // Without memory to check it, the text is not shown at all.
    return std::string(kRedacted);
  }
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
  r.lengths.clear();
  r.occupied.clear();
}

}  // namespace vantorel

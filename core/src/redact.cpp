#include "redact.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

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

using Patterns = std::vector<std::string>;

struct Registry {
  std::mutex mu;
  std::vector<std::string> recent;  // most recently used first
  std::vector<CallSecrets*> calls;  // in flight
  // Credentials held by calls in flight, with the number of calls holding each.
  std::map<std::string, size_t, std::less<>> held;
  std::shared_ptr<const Patterns> patterns = std::make_shared<const Patterns>();
};

// Never destroyed: threads may still log while the process exits.
Registry& registry() {
  static Registry* r = [] {
    auto* p = new Registry;
    // Held across a fork, so no other thread is inside it then; the child
    // starts with a fresh lock and keeps the credentials it knew.
    pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                   [] { new (&registry().mu) std::mutex(); });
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
void add_forms(Patterns& out, const std::string& secret) {
  out.push_back(secret);
  std::string json = json_escaped(secret);
  if (json != secret) out.push_back(json);
  if (json.find('/') != std::string::npos) out.push_back(replace_all(json, "/", "\\/"));
  std::string encoded = percent_encode_segment(secret);
  if (encoded != secret) out.push_back(std::move(encoded));
}

// Longest first, so a whole "Bearer abc" goes before its token "abc".
void rebuild(Registry& r) {
  Patterns p;
  for (const auto& s : r.recent) add_forms(p, s);
  for (const auto& [s, holders] : r.held) add_forms(p, s);
  std::sort(p.begin(), p.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  p.erase(std::unique(p.begin(), p.end()), p.end());
  r.patterns = std::make_shared<const Patterns>(std::move(p));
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

// Moves `secret` to the front of the recent list; true when it was new there.
bool remember_recent(Registry& r, std::string_view secret) {
  auto it = std::find(r.recent.begin(), r.recent.end(), secret);
  if (it != r.recent.end()) {
    std::rotate(r.recent.begin(), it, it + 1);
    return false;
  }
  r.recent.insert(r.recent.begin(), std::string(secret));
  if (r.recent.size() > kKeptSecrets) r.recent.pop_back();
  return true;
}

}  // namespace

struct CallSecretsAccess {
  // Adds `secret` to what `call` holds; true when no call held it before.
  static bool hold(Registry& r, CallSecrets& call, std::string_view secret) {
    if (std::ranges::find(call.held_, secret) != call.held_.end()) return false;
    call.held_.emplace_back(secret);
    auto [it, added] = r.held.try_emplace(std::string(secret), 0);
    ++it->second;
    return added;
  }
  static bool runs_here(const CallSecrets& call) { return call.runs_here_(); }
  static void clear(CallSecrets& call) { call.held_.clear(); }
};

CallSecrets::CallSecrets(std::function<bool()> runs_here) : runs_here_(std::move(runs_here)) {
  if (!runs_here_) return;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mu);
    r.calls.push_back(this);
    listed_ = true;
  } catch (...) {
    // Out of memory: the call's credentials are kept as recent ones only.
  }
}

CallSecrets::~CallSecrets() {
  if (!listed_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.calls, this);
  bool dropped = false;
  for (const std::string& secret : held_) {
    auto it = r.held.find(secret);
    if (it == r.held.end() || --it->second > 0) continue;
    r.held.erase(it);
    dropped = true;
  }
  try {
    if (dropped) rebuild(r);
  } catch (...) {
    // The old patterns stay: more is redacted than needed, never less.
  }
}

void redact_ready_for_fork() { (void)registry(); }

void register_secret(std::string_view secret) {
  secret = trim_blanks(secret);
  if (secret.size() < kMinSecretBytes) return;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mu);
    bool added = remember_recent(r, secret);
    for (CallSecrets* call : r.calls)
      if (CallSecretsAccess::runs_here(*call)) added |= CallSecretsAccess::hold(r, *call, secret);
    if (added) rebuild(r);
  } catch (...) {
    // Out of memory: the credential stays unknown; nothing else breaks.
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
    std::shared_ptr<const Patterns> patterns;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      patterns = r.patterns;
    }
    std::string out(text);
    for (const auto& p : *patterns)
      if (out.find(p) != std::string::npos) out = replace_all(out, p, kRedacted);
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
  r.held.clear();
  for (CallSecrets* call : r.calls) CallSecretsAccess::clear(*call);
  rebuild(r);
}

}  // namespace vantorel

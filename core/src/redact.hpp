// Credentials kept out of text that a service sends back. A service (or a
// gateway in front of it) may echo the request's headers in an error body,
// a reason phrase or a header value; before such text goes into an Error or
// a log line, every credential this process has sent recently is replaced by
// "[redacted]". Providers register what they hold; the HTTP engine registers
// the credential headers of every request it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace vantorel {

inline constexpr std::string_view kRedacted = "[redacted]";

// Remembers a credential (surrounding blanks ignored). Shorter than four bytes
// it would match ordinary words, so it is not remembered. The most recently
// used credentials are kept (a bounded number; old ones are forgotten), and
// besides them every credential of a call still in flight (CallSecrets).
// Costs the same however many calls are in flight: the credential goes into
// an index that redact() consults, nothing is rebuilt.
// How long a credential is kept: among the recent ones (and for the running
// call), or for the running call only.
enum class Hold { recent, call };

void register_secret(std::string_view secret, Hold hold = Hold::recent);

// The credentials of the call running on this thread (current_call_id()).
// While it lives, every credential that call's code registers, on whichever
// thread it runs at the moment, stays redacted however many other
// credentials are registered meanwhile; when it goes, they are kept only as
// long as they are among the most recent. So what is kept is bounded by the
// calls in flight. Made outside any call, or inside a call that has one
// already, it holds nothing of its own.
class CallSecrets {
 public:
  CallSecrets();
  ~CallSecrets();
  CallSecrets(const CallSecrets&) = delete;
  CallSecrets& operator=(const CallSecrets&) = delete;

 private:
  friend struct CallSecretsAccess;
  std::uint64_t call_ = 0;  // 0: not listed
  std::vector<std::string> held_;
};

// Makes the registry and registers its fork handlers (also done on first use).
void redact_ready_for_fork();

// True for a header that carries a credential: Authorization,
// Proxy-Authorization, Cookie, and any name holding "key", "token", "secret",
// "auth", "password" or "signature" (ASCII case ignored).
bool is_credential_header(std::string_view name);

// Remembers the whole value of a credential header; of an Authorization
// value also the token after its scheme word, whatever it holds ("Bearer
// Bearer sk-…" gives "Bearer sk-…"), and of a Basic one what it encodes
// (register_user_info). A signed value (one holding "Signature=") is new for
// every request and is not kept: its parts are registered by the provider,
// its signature is masked by redact().
void register_credential_header(std::string_view name, std::string_view value);

// Remembers what HTTP Basic authentication sends for this user and
// password: "user:password", its base64, and the password (the user name
// when there is no password, as when a token is passed as the user).
void register_user_info(std::string_view user, std::string_view password,
                        Hold hold = Hold::recent);

// Remembers `secret` for the call running on this thread only: it is masked
// in what that call reports and forgotten when the call ends, never kept
// among the recent credentials. For what the client sends on a service's
// behalf (the Basic token of user-info in a URL a service named), which is
// not the caller's and must not mask another call's text.
void register_call_secret(std::string_view secret);

// What the transport sends as Basic authentication for a URL's user-info,
// decoded as the transfer decodes it: "base64(user:password)".
std::string basic_token(std::string_view user, std::string_view password);

// `text` with every remembered credential replaced by "[redacted]". The text
// is read as written, JSON-unescaped (any "\uXXXX", "\/"…), percent-decoded
// (either case of hex, "+" as a blank or not), and percent-decoded inside
// JSON: one level of encoding, as a service writes a value back. The hex
// value after "Signature=" is replaced too. Time is linear in the text and
// memory a small multiple of it, however long the credentials are.
std::string redact(std::string_view text);

// The start of a long text, redacted as redact() does: its first `keep`
// bytes (back to a character's start), with the whole of any span that
// begins there. Past them it reads only as far as a remembered credential
// beginning there can run, written in the characters this text holds, so
// no credential that the end of what is read breaks shows in part. `cut`
// tells whether any of the text is left out.
std::string redact_head(std::string_view text, size_t keep, bool& cut);

// The error with its message redacted, and its job id redacted and cut as
// service text is (service_text).
Error redact_error(Error error);

// Forgets every credential; for tests.
void forget_secrets_for_tests();

}  // namespace vantorel

// Credentials kept out of text that a service sends back. A service (or a
// gateway in front of it) may echo the request's headers, or quote a URL it
// was given, in an error body or a header value; before such text goes into
// an Error or a log line, the credentials that text's call has sent are
// replaced by "[redacted]". Two scopes: what a call sends (its key, its
// credential headers, the credential parts of every URL it gives or
// fetches) is matched in that call's own texts and in no other's; the
// caller's standing credentials (keys, credential headers, Basic forms) of
// 16 bytes or more are kept for the process besides, for later calls and for
// log lines outside any call. Besides, whoever sent a text, the places
// where a credential may stand are masked by their place
// (CredentialPlaces): a quoted URL's user-info and every query and fragment
// value, a query string with no URL around it, and a store's error
// elements that quote a signature, key id or token; the values of names
// known to carry no credential (harmless_parameter) stay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "redacted.hpp"

namespace vantorel {

// Where a registered credential is matched: only in the texts of the call
// running on this thread (`call`), or, a standing credential of the caller
// (`process`), in every text while that call runs and afterwards while it
// is among the most recently used (a bounded number of forms, old ones
// forgotten).
enum class Hold { process, call };

// Remembers a credential (surrounding blanks ignored). Shorter than four bytes
// it would match ordinary words, so it is not remembered; a standing one
// shorter than 16 bytes (a placeholder such as "EMPTY" or "changeme" that a
// local server accepts) is held for its call only, as Hold::call. One under
// 8 bytes is matched only as a word of its own: "admin" leaves
// "administrator" whole. Costs the same however many calls are in flight:
// the credential goes into an index that redact() consults, nothing is
// rebuilt.
void register_secret(std::string_view secret, Hold hold = Hold::process);

// A hold on the scope of a call: while the call's scope lives, every
// credential registered by code of that call (current_call_id(), on
// whichever thread it runs) is matched in that call's texts, however many
// others are registered meanwhile; when the last hold on it goes, they go.
// Made for a call that has a scope already, it shares that one; made
// outside any call, it holds nothing. The runtime holds one for every
// top-level call's body, and work a call runs apart from its body holds
// one of its own (as_call_work), so the scope lasts as long as the work.
class CallSecrets {
 public:
  CallSecrets();  // for the call running on this thread
  explicit CallSecrets(std::uint64_t call);
  CallSecrets(CallSecrets&& other) noexcept : call_(other.call_) { other.call_ = 0; }
  ~CallSecrets();
  CallSecrets(const CallSecrets&) = delete;
  CallSecrets& operator=(const CallSecrets&) = delete;

 private:
  std::uint64_t call_ = 0;  // 0: not listed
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
// password: "user:password" and its base64 as `hold` says, and the password
// (the user name when there is no password, as when a token is passed as the
// user) for the running call only.
void register_user_info(std::string_view user, std::string_view password,
                        Hold hold = Hold::process);

// Remembers `secret` for the call running on this thread only: it is masked
// in what that call reports and forgotten when the call ends, never kept
// among the recent credentials. For what the client sends on a service's
// behalf (the Basic token of user-info in a URL a service named), which is
// not the caller's and must not mask another call's text.
void register_call_secret(std::string_view secret);

// What the transport sends as Basic authentication for a URL's user-info,
// decoded as the transfer decodes it: "base64(user:password)".
std::string basic_token(std::string_view user, std::string_view password);

// `text` with every credential of the process, and of the call running on
// this thread, replaced by "[redacted]" (one under 8 bytes only where it
// stands as a word of its own), and so is every place that may hold one
// (CredentialPlaces): a quoted URL's user-info, each query and fragment
// value of a quoted URL or of a query string in any text (a bare parameter
// or fragment whole) but those of harmless_parameter names, and the text
// of a store's credential elements. A quoted URL starts at its scheme
// ("https://", "s3://", any scheme) or is a request line's path
// ("GET /x?…"), and ends at a blank, a control byte, a quote, "<", ">" or
// ""; its path is never masked, but as a query's value, which is masked
// whole unless its name is listed. A query string outside a URL starts at
// "?name=", or at the first of two "name=value" pieces joined by "&"; a
// lone pair is prose. Punctuation that closes a value stays. The text is
// read as
// written, JSON-unescaped (any "\uXXXX", "\/"…), percent-decoded (either
// case of hex, "+" as a blank or not), and percent-decoded inside JSON: one
// level of encoding, as a service writes a value back. The hex value after
// "Signature=" is replaced too. Time is linear in the text and memory a
// small multiple of it, however long the credentials are.
std::string redact(std::string_view text);

// The start of a long text, redacted as redact() does: its first `keep`
// bytes (back to a character's start), with the whole of any span that
// begins there. Past them it reads only as far as a remembered credential
// beginning there can run, written in the characters this text holds, so
// no credential that the end of what is read breaks shows in part; a part
// of a place that the end breaks is masked to the end (the value of a
// harmless_parameter name aside). `cut` tells whether any of the text is
// left out.
std::string redact_head(std::string_view text, size_t keep, bool& cut);

// The error with its message redacted, and its job id redacted and cut as
// service text is (service_text).
Error redact_error(Error error);

// Forgets every credential; for tests.
void forget_secrets_for_tests();

}  // namespace vantorel

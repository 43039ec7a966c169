// A URL read as the transport reads it, from any bytes: the form a message
// shows holds no user-info, query or fragment, and a password the transport
// would send (or, for a URL it refuses, the one its cut finds) is masked in
// the texts of the call that gives the URL, however much else the URL
// carries, and in no text once that call is over.
#include <cstdint>
#include <string>

#include "call_mark.hpp"
#include "fuzz_input.hpp"
#include "redact.hpp"
#include "strings.hpp"
#include "url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto [selector, url] = vantorel::fuzz::take_selector(vantorel::fuzz::as_text(data, size));
  const UrlUse use = selector % 2 ? UrlUse::for_service : UrlUse::base;
  forget_secrets_for_tests();
  auto parsed = ParsedUrl::read(url);
  std::string password;
  if (parsed) {
    if (auto info = parsed->user_info()) password = info->second;
  } else if (auto info = split_raw_url(url).user_info) {
    if (const size_t colon = info->find(':'); colon != std::string_view::npos)
      password = percent_decode(info->substr(colon + 1));
  }
  // What the text says with no credential known: only quoted parameters.
  const std::string alone = redact(password);
  {
    CallMark mark(7);
    CallSecrets call;
    register_url_credentials(url, use);
    // "[redacted]" cannot spell a password holding a byte it lacks.
    if (trim_space(password).size() >= 4 && password == trim_space(password) &&
        password.find_first_not_of("[redact]") != std::string::npos)
      FUZZ_CHECK(redact(password).find(password) == std::string::npos);
  }
  // A password alone is never kept past its call.
  FUZZ_CHECK(redact(password) == alone);
  const std::string message = url_for_message(url);
  if (!parsed) {
    // A refused URL's message shows none of the password its cut finds,
    // past the scheme and slashes it starts with (which the password may
    // end like), unless the text holds the password elsewhere too.
    const RawUrlParts raw = split_raw_url(url);
    if (!raw.user_info) return 0;
    const size_t colon = raw.user_info->find(':');
    if (colon == std::string_view::npos) return 0;
    const std::string_view written = raw.user_info->substr(colon + 1);
    // Beyond ASCII, the message's own replacement and ellipsis bytes could
    // spell it.
    if (written.size() < 4 || !is_ascii_text(written) || url.find(written) != url.rfind(written))
      return 0;
    const size_t prefix = static_cast<size_t>(raw.user_info->data() - trim_space(url).data());
    FUZZ_CHECK(message.find(written, prefix) == std::string::npos);
    return 0;
  }
  auto shown = ParsedUrl::read(parsed->for_message());
  // curl writes a file URL with a host back in a form it will not read
  // again; such a URL carries no user-info, and is never fetched.
  if (!shown && parsed->scheme() == "file") return 0;
  FUZZ_CHECK(shown.has_value());
  for (UrlPart part : {UrlPart::user, UrlPart::password, UrlPart::query, UrlPart::fragment})
    FUZZ_CHECK(!shown->part(part));
  return 0;
}

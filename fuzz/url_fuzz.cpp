// A URL read as the transport reads it, from any bytes: the form a message
// shows holds no user-info, query or fragment, and a password the transport
// would send is registered whenever the URL goes somewhere.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "redact.hpp"
#include "strings.hpp"
#include "url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto [selector, url] = vantorel::fuzz::take_selector(vantorel::fuzz::as_text(data, size));
  const UrlUse use = selector % 2 ? UrlUse::for_service : UrlUse::base;
  forget_secrets_for_tests();
  register_url_credentials(url, use);
  (void)url_for_message(url);
  (void)shaped_like_key(url);
  auto parsed = ParsedUrl::read(url);
  if (!parsed) return 0;
  auto shown = ParsedUrl::read(parsed->for_message());
  FUZZ_CHECK(shown.has_value());
  for (UrlPart part : {UrlPart::user, UrlPart::password, UrlPart::query, UrlPart::fragment})
    FUZZ_CHECK(!shown->part(part));
  if (auto info = parsed->user_info()) {
    const std::string& password = info->second;
    // "[redacted]" cannot spell a password holding a byte it lacks; a
    // shorter one is held only inside a call, and this runs outside any.
    if (trim_space(password).size() >= 8 && password == trim_space(password) &&
        password.find_first_not_of("[redact]") != std::string::npos) {
      FUZZ_CHECK(redact(password).find(password) == std::string::npos);
    }
  }
  return 0;
}

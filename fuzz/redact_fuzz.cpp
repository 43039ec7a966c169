// Redaction of service text against a credential: the text is also read
// JSON-unescaped and percent-decoded, from any bytes. The credential as
// written never survives, in the whole text or in a head of it.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "redact.hpp"

namespace {

// A credential that "[redacted]" itself cannot spell, nor make by sitting
// next to text: it holds no bracket and some byte not in "redacted".
bool checkable(std::string_view secret) {
  if (secret.size() < 4 || secret.front() == ' ' || secret.back() == ' ' ||
      secret.front() == '\t' || secret.back() == '\t')
    return false;
  if (secret.find_first_of("[]") != std::string_view::npos) return false;
  return secret.find_first_not_of("redact") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto [secret, text] = vantorel::fuzz::split_pair(vantorel::fuzz::as_text(data, size));
  forget_secrets_for_tests();
  register_secret(secret);
  const std::string whole = redact(text);
  // A head of half the text, or of a few bytes of it.
  bool cut = false;
  const std::string head = redact_head(text, text.size() / (secret.size() % 2 ? 2 : 8), cut);
  if (checkable(secret)) {
    FUZZ_CHECK(whole.find(secret) == std::string::npos);
    FUZZ_CHECK(head.find(secret) == std::string::npos);
  }
  // A head is the start of the whole, redacted the same way (a signature
  // the head cuts may be too short to mask; a key, code or session value it
  // cuts at its end is masked whatever the whole of it reads as).
  auto starts_whole = [&](std::string_view h) { return whole.compare(0, h.size(), h) == 0; };
  if (text.find("Signature=") == std::string_view::npos)
    FUZZ_CHECK(starts_whole(head) ||
               (head.ends_with(kRedacted) &&
                starts_whole(std::string_view(head).substr(0, head.size() - kRedacted.size()))));
  return 0;
}

// Redaction of service text against a credential registered by a call, in
// that call's text: the text is also read JSON-unescaped and
// percent-decoded, from any bytes. The credential as written never
// survives (a short one as a word of its own), in the whole text or in a
// head of it; a head never shows a part that the whole masks. A query
// string set into the text at a blank, outside any URL, never shows its
// value, registered or not.
#include <cstdint>
#include <string>

#include "call_mark.hpp"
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

bool word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A neighbour that shows the copy stands alone in the text as written: no
// word byte, and no "\" or "%" that a decoded reading may read as one. A
// bracket may be the edge of a "[redacted]" that replaced a word byte.
bool plain_boundary(char c) {
  return !word_byte(c) && c != '\\' && c != '%' && c != '[' && c != ']';
}

// Whether `shown` still holds `secret` where it must have been masked: a
// form of 8 bytes or more anywhere, a shorter one as a word of its own.
// `open_end`: what follows the end of `shown` is not known.
bool shows(std::string_view shown, std::string_view secret, bool open_end) {
  if (secret.size() >= 8) return shown.find(secret) != std::string_view::npos;
  for (size_t at = shown.find(secret); at != std::string_view::npos;
       at = shown.find(secret, at + 1)) {
    const size_t end = at + secret.size();
    const bool before = at == 0 || plain_boundary(shown[at - 1]);
    const bool after = end == shown.size() ? !open_end : plain_boundary(shown[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto [secret, text] = vantorel::fuzz::split_pair(vantorel::fuzz::as_text(data, size));
  forget_secrets_for_tests();
  // In a call, as the runtime runs one: a short credential is held for its
  // call only, so outside one it would not be kept at all.
  CallMark mark(1);
  CallSecrets scope;
  register_secret(secret);
  const std::string whole = redact(text);
  // A head of half the text, or of a few bytes of it.
  bool cut = false;
  const std::string head = redact_head(text, text.size() / (secret.size() % 2 ? 2 : 8), cut);
  if (checkable(secret)) {
    FUZZ_CHECK(!shows(whole, secret, false));
    FUZZ_CHECK(!shows(head, secret, cut));
  }
  // A head is the start of the whole, redacted the same way (a signature
  // the head cuts may be too short to mask; any other part that the head
  // cuts at its end is masked whatever the whole of it reads as).
  auto starts = [](std::string_view whole, std::string_view h) {
    return whole.compare(0, h.size(), h) == 0;
  };
  auto head_of = [&](std::string_view whole, std::string_view h) {
    return starts(whole, h) ||
           (h.ends_with(kRedacted) && starts(whole, h.substr(0, h.size() - kRedacted.size())));
  };
  if (text.find("Signature=") == std::string_view::npos) FUZZ_CHECK(head_of(whole, head));

  // A query string's value, never registered: the secret's letters and
  // digits, each moved on by one ("a" to "b", "9" to "0"), at least 8.
  std::string value;
  for (char c : secret) {
    if (c >= '0' && c <= '9') value += static_cast<char>(c == '9' ? '0' : c + 1);
    else if (c >= 'a' && c <= 'z') value += static_cast<char>(c == 'z' ? 'a' : c + 1);
    else if (c >= 'A' && c <= 'Z') value += static_cast<char>(c == 'Z' ? 'A' : c + 1);
  }
  if (value.size() < 8) value += "Q0a1b2c3";
  const size_t at = text.empty() ? 0 : (secret.size() * 7919 + size) % (text.size() + 1);
  const std::string with = std::string(text.substr(0, at)) + " k=" + value + "&n=1 " +
                           std::string(text.substr(at));
  // Only where that is its one copy, so a copy shown is this one.
  if (with.find(value) == with.rfind(value)) {
    const std::string masked = redact(with);
    FUZZ_CHECK(masked.find(value) == std::string::npos);
    bool with_cut = false;
    const std::string with_head = redact_head(with, at + 3 + value.size() / 2, with_cut);
    FUZZ_CHECK(with_head.find(value) == std::string::npos);
    if (with.find("Signature=") == std::string::npos) FUZZ_CHECK(head_of(masked, with_head));
  }
  return 0;
}

#include "service_text.hpp"

#include "redact.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {
// Room past what is shown: redaction can shrink a long credential to
// "[redacted]", and the text after it still fills the quote.
constexpr size_t kRedactSlack = 64 * 1024;
}  // namespace

// Redacted before the cut, so a credential across the cut leaves no prefix;
// a long text is read only so far past what can be shown as a credential
// starting there can run (redact_head).
std::string service_text(std::string_view text, size_t max_chars) {
  bool cut = false;
  std::string shown = redact_head(text, max_chars * 4 + kRedactSlack, cut);
  const size_t i = char_prefix_bytes(shown, max_chars);
  if (i >= shown.size() && !cut) return shown;
  shown.resize(i);
  shown += "\u2026";
  return shown;
}

std::string body_snippet(std::string_view text) { return service_text(text, 200); }

}  // namespace vantorel

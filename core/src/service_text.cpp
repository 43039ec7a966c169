#include "service_text.hpp"

#include "redact.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {
// Room past the longest form of the characters kept, for a credential that
// starts before the cut and ends after it.
constexpr size_t kRedactSlack = 64 * 1024;
}  // namespace

// Redacted before the cut, so a credential across the cut leaves no prefix.
std::string service_text(std::string_view text, size_t max_chars) {
  const bool windowed = text.size() > max_chars * 4 + kRedactSlack;
  if (windowed) text = utf8_prefix(text, max_chars * 4 + kRedactSlack);
  std::string shown = redact(text);
  const size_t i = char_prefix_bytes(shown, max_chars);
  if (i >= shown.size() && !windowed) return shown;
  shown.resize(i);
  shown += "\u2026";
  return shown;
}

std::string body_snippet(std::string_view text) { return service_text(text, 200); }

}  // namespace vantorel

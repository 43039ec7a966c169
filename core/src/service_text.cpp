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
// A long text is read only so far: the window reaches past what it shows by
// the longest span a credential can take, and that reach is not shown, so
// a credential the window's end breaks never shows in part, however much
// redaction has shrunk what comes before it.
std::string service_text(std::string_view text, size_t max_chars) {
  const size_t window = max_chars * 4 + kRedactSlack + redact_reach();
  const bool windowed = text.size() > window;
  std::string shown = windowed ? redact_head(utf8_prefix(text, window)) : redact(text);
  const size_t i = char_prefix_bytes(shown, max_chars);
  if (i >= shown.size() && !windowed) return shown;
  shown.resize(i);
  shown += "\u2026";
  return shown;
}

std::string body_snippet(std::string_view text) { return service_text(text, 200); }

}  // namespace vantorel

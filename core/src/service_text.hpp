// Text a service sent, as a message or a log line quotes it. It sits below
// the reader and the HTTP layer so that both quote replies the same way:
// credentials redacted first, then cut, so no part of a credential that
// crosses the cut can show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel {

// The most characters of service text (an error member, a reply body, a
// job's failure reason, a value a reader quotes) that a message or a log
// line shows; the messages services really send are far shorter.
inline constexpr size_t kServiceTextChars = 4096;

// Service text as a message or a log line shows it: credentials redacted,
// then cut to `max_chars` characters with "…" added when it was longer. Only
// the start of a long text is read, so a huge one costs no more than that.
std::string service_text(std::string_view text, size_t max_chars = kServiceTextChars);

// The first 200 characters of `text`, with "…" added when it is longer.
std::string body_snippet(std::string_view text);

}  // namespace vantorel

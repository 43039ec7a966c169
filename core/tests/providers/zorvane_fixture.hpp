// What the Zorvane tests share: documents of a chosen size and page count,
// requests and settings aimed at a fake service.
#pragma once

#include <ostream>
#include <string>

#include "providers/zorvane/zorvane.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {

// Errors shown as their JSON in failed expectations.
inline void PrintTo(const Error& e, std::ostream* os) { *os << error_json(e); }

}  // namespace vantorel

namespace vantorel::test {

inline constexpr std::string_view kZorvaneModel = "zorvane/google/gemini-3-flash";

// Raw bytes with `pages` page objects (and a "/Pages" node that must not
// count), padded with blanks to at least `min_size` bytes.
inline std::string zorvane_pdf(unsigned pages, size_t min_size = 0) {
  std::string pdf = "%PDF-1.7\n1 0 obj << /Type /Pages /Count " + std::to_string(pages) + " >>\n";
  for (unsigned i = 0; i < pages; ++i) pdf += "<< /Type /Page /Parent 1 0 R >>\n";
  if (pdf.size() < min_size) pdf.append(min_size - pdf.size(), ' ');
  return pdf;
}

inline std::string zorvane_png(size_t size) {
  std::string png = "\x89PNG\r\n\x1a\n";
  if (png.size() < size) png.append(size - png.size(), 'x');
  return png;
}

inline DocumentRequest zorvane_request(const FakeHttpServer& fake,
                                       DocumentInput input = pdf_bytes_input()) {
  return fake_request(fake, std::string(kZorvaneModel), std::move(input));
}

inline ZorvaneConfig zorvane_settings(const DocumentRequest& request) {
  auto config = zorvane_config(request);
  EXPECT_TRUE(config.has_value());
  return config ? *config : ZorvaneConfig{};
}

inline Error zorvane_failure(ErrorKind kind, std::string message, bool retryable,
                             std::optional<std::uint16_t> status = std::nullopt,
                             std::optional<std::string> job_id = std::nullopt) {
  return provider_error("zorvane", kind, std::move(message), retryable, status, std::move(job_id));
}

}  // namespace vantorel::test

// A small PDF written by hand for the local-engine tests and benchmark: each
// page holds lines of large Helvetica text, so pdftoppm renders it and
// tesseract reads it back.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::test {

// One page: lines of (font size in points, ASCII text), top to bottom.
using PdfPage = std::vector<std::pair<int, std::string>>;

inline std::string make_text_pdf(const std::vector<PdfPage>& pages, int width = 420,
                                 int height = 300) {
  auto escape = [](const std::string& text) {
    std::string out = "(";
    for (char c : text) {
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    return out + ")";
  };
  std::vector<std::string> objects;  // object n is objects[n - 1]
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i)
    kids += (i ? " " : "") + std::to_string(4 + 2 * i) + " 0 R";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string stream = "BT\n";
    int y = height - 60;
    for (const auto& [size, text] : pages[i]) {
      stream += "/F1 " + std::to_string(size) + " Tf\n1 0 0 1 36 " + std::to_string(y) + " Tm\n" +
                escape(text) + " Tj\n";
      y -= size * 9 / 5;
    }
    stream += "ET\n";
    size_t id = 4 + 2 * i;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                      std::to_string(height) + "] /Resources << /Font << /F1 3 0 R >> >> " +
                      "/Contents " + std::to_string(id + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t n = 0; n < objects.size(); ++n) {
    offsets.push_back(out.size());
    out += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Pages whose first line reads "Page {n}" in a large size, then `body`.
inline std::vector<PdfPage> numbered_pages(int count, const std::string& body = "") {
  std::vector<PdfPage> pages;
  for (int i = 1; i <= count; ++i) {
    PdfPage page{{32, "Page " + std::to_string(i)}};
    if (!body.empty()) page.emplace_back(20, body);
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace vantorel::test

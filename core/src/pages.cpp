/*
 * Builds layout-free pages: a page holding one text block made from markdown, and a page count got
 * by scanning raw PDF bytes for page objects.
 */
#include "pages.hpp"

#include <cstring>

#include "strings.hpp"

namespace vantorel {

Page page_from_markdown(std::uint32_t page_number, std::string markdown, std::string text) {
  Page page;
  page.page_number = page_number;
  Block block;
  block.type = BlockType::text;
  // The block copies both strings before they are moved into the page, so this order is needed.
  block.content = markdown;
  block.text = text;
  block.page_number = page_number;
  page.markdown = std::move(markdown);
  page.text = std::move(text);
  page.blocks.push_back(std::move(block));
  return page;
}

std::optional<std::uint32_t> pdf_page_count(std::string_view bytes) {
  constexpr std::string_view kType = "/Type";
  constexpr std::string_view kPage = "/Page";
  std::uint64_t count = 0;
  size_t p = 0;
  while (p + kType.size() < bytes.size()) {
    size_t at = bytes.find(kType, p);
    if (at == std::string_view::npos || at + kType.size() >= bytes.size()) break;
    size_t q = at + kType.size();
    while (q < bytes.size() &&
           (bytes[q] == '\t' || bytes[q] == '\n' || bytes[q] == '\r' || bytes[q] == ' '))
      ++q;
    if (bytes.substr(q, kPage.size()) == kPage) {
      size_t after = q + kPage.size();
      // White space between "/Type" and "/Page" is skipped; a following letter or digit rejects
      // "/Pages" and "/PageLabel", while "/Page" at the very end counts.
      if (after == bytes.size() || !is_ascii_alnum(bytes[after])) ++count;
    }
    // Moving past "/Type" and its white space guarantees each pass advances.
    p = q;
  }
  if (count == 0) return std::nullopt;
  return count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

}  // namespace vantorel

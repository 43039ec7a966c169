// Pages without layout: a page built from markdown alone, and a page count
// read from a PDF's raw bytes. Used by the language-model providers and by
// providers that receive markdown per page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"

namespace vantorel {

// A page of `page_number` without size, holding one text block whose
// content is `markdown` and whose text is `text`.
Page page_from_markdown(std::uint32_t page_number, std::string markdown, std::string text);

// Page objects ("/Type /Page", not "/Pages" or "/PageLabel") in the raw
// bytes, without parsing the file; none when there are none. Pages inside
// compressed object streams are not seen.
std::optional<std::uint32_t> pdf_page_count(std::string_view bytes);

}  // namespace vantorel

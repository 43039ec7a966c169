// markdown_to_text and the HTML readers that replies' markdown and table
// markup go through. Text that comes in as valid UTF-8 must leave as valid
// UTF-8.
#include <cstdint>
#include <string>

#include "bench/normalize.hpp"
#include "bench/tables.hpp"
#include "fuzz_input.hpp"
#include "strings.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto [selector, text] = fuzz::take_selector(fuzz::as_text(data, size));
  bool valid = is_valid_utf8(text);
  auto keeps_utf8 = [&](const std::string& out) { FUZZ_CHECK(!valid || is_valid_utf8(out)); };
  switch (selector % 4) {
    case 0:
      keeps_utf8(markdown_to_text(text));
      break;
    case 1:
      if (auto md = html_table_to_markdown(text)) keeps_utf8(*md);
      keeps_utf8(table_html_to_text(text));
      break;
    case 2:
      keeps_utf8(strip_html_tags(text));
      keeps_utf8(decode_html_entities(text));
      keeps_utf8(decode_entities(text));
      break;
    default:
      if (auto tables = find_tables(text))
        for (const auto& grid : *tables)
          for (const auto& row : grid) {
            (void)markdown_table_row(row.size(), escape_table_cells(row));
            for (const auto& cell : row) keeps_utf8(cell);
          }
      break;
  }
  return 0;
}

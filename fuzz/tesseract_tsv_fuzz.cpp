// The reader of the TSV that the OCR child writes.
#include <cmath>
#include <cstdint>

#include "fuzz_input.hpp"
#include "providers/tesseract/tesseract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto pages = tesseract_parse_tsv(fuzz::as_text(data, size));
  // Text the parser rejects is not a failure here; only what it accepts is checked.
  if (!pages) return 0;
  for (const auto& page : *pages)
    for (const auto& paragraph : page.paragraphs) {
      // No paragraph, line or word the parser returns may be empty.
      FUZZ_CHECK(!paragraph.lines.empty());
      for (const auto& line : paragraph.lines) {
        FUZZ_CHECK(!line.words.empty());
        for (const auto& word : line.words) {
          FUZZ_CHECK(!word.text.empty());
          // A confidence, when given, lies in [0, 1].
          if (word.confidence) FUZZ_CHECK(*word.confidence >= 0 && *word.confidence <= 1);
        }
      }
    }
  return 0;
}

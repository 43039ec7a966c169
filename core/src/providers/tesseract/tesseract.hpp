// The Tesseract provider: the outside program `tesseract` run once per image
// (PDF pages rendered by pdftoppm first), its TSV output read into pages,
// paragraphs, lines and words, and turned into OCR and parse results.
// Works offline; needs no key and no endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kTesseractId = "tesseract";
inline constexpr std::string_view kTesseractLogTarget = "vantorel_core::providers::tesseract";
inline constexpr std::string_view kTesseractHint =
    "install Tesseract (apt install tesseract-ocr / brew install tesseract) or set TESSERACT_CMD";
inline constexpr std::uint32_t kTesseractDefaultDpi = 300;

// The implementation of provider "tesseract" for the table.
ProviderHandle tesseract_provider();

// ---- Settings and command line ------------------------------------------------

// One call's settings. The programs come from TESSERACT_CMD and PDFTOPPM_CMD
// (or their defaults) only: a request can never choose what is run.
struct TesseractConfig {
  std::string cmd = "tesseract";
  std::string pdftoppm_cmd = "pdftoppm";
  std::vector<std::pair<std::string, std::string>> config;  // "-c name=value", by name
  std::optional<std::string> lang;
  std::optional<std::uint32_t> psm;
  std::optional<std::uint32_t> oem;
  std::optional<std::uint32_t> dpi;
};

// Reads config, cmd, pdftoppm_cmd, lang, psm, oem and dpi in that order from
// provider_options (when it is an object), the request's language and the
// environment; the first failure is returned.
Result<TesseractConfig> tesseract_config(const DocumentRequest& request);

// psm, oem or dpi: absent, a non-negative integer below 2^32 written as a
// number or as decimal text (an optional "+", blanks around it), else an
// input error naming the option.
Result<std::optional<std::uint32_t>> tesseract_option_u32(const std::optional<Json>& options,
                                                          std::string_view name);

// True for a "-c" variable that names a file ("…_file") or makes tesseract
// write files of its own (image dumps, training and box output, further
// output formats), by whole name; such variables are refused.
bool tesseract_variable_writes_files(std::string_view name);

// True for a name of ASCII letters, digits and "_" only: anything else is
// refused, since "name=value" is what tesseract reads.
bool tesseract_variable_name(std::string_view name);

// The language named by tesseract's "Failed loading language 'xyz'" in its
// error output, when its data is not installed.
std::optional<std::string> tesseract_missing_language(std::string_view output);

// A "-c" value: a string's content, anything else as compact JSON.
std::string tesseract_config_value(const Json& value);

// A request language ("en-US", "zh-Hant", "deu+eng") as Tesseract names it:
// two-letter codes are mapped, anything else stays as written (trimmed).
std::string tesseract_language(std::string_view language);

// The arguments after the image and "stdout": -l, --psm, --oem, --dpi, the
// -c pairs, and "tsv".
std::vector<std::string> tesseract_args(const TesseractConfig& config,
                                        std::optional<std::uint32_t> dpi);

// ---- Recognition and TSV ------------------------------------------------------

struct TsvWord {
  std::string text;  // trimmed, never empty
  std::optional<double> confidence;  // 0 to 1
  double left = 0, top = 0, width = 0, height = 0;
};

struct TsvLine {
  double left = 0, top = 0, width = 0, height = 0;
  std::vector<TsvWord> words;
};

struct TsvParagraph {
  double left = 0, top = 0, width = 0, height = 0;
  std::vector<TsvLine> lines;
};

struct TsvPage {
  std::uint32_t page_number = 1;
  double width = 0, height = 0;
  std::vector<TsvParagraph> paragraphs;
};

// One per image: its page number (1 for an image input) and its TSV text.
using TesseractRawPages = std::vector<std::pair<std::uint32_t, std::string>>;

struct TesseractRun {
  std::vector<TsvPage> pages;
  TesseractRawPages raw_pages;
  TesseractConfig config;
  bool is_pdf = false;
};

// The document as images (a PDF rendered page by page into a scratch
// directory that is removed on every way out), each recognised in turn.
Task<Result<TesseractRun>> tesseract_recognize(DocumentRequest request);

// The TSV text of one image. Rows that matter: 1 page, 3 paragraph, 4 line,
// 5 word; lines without words and paragraphs without lines are dropped.
Result<std::vector<TsvPage>> tesseract_parse_tsv(std::string_view tsv);

// Column `column` (from 0) of row `row` (from 1) read as a decimal number.
Result<double> tesseract_tsv_int(const std::vector<std::string_view>& fields, size_t row,
                                 size_t column);

// ---- Operations ---------------------------------------------------------------

Task<Result<TextResponse>> tesseract_ocr(DocumentRequest request, std::string model);
Task<Result<ParseResponse>> tesseract_parse(DocumentRequest request, std::string model);

// "tesseract_lang", "tesseract_psm" (when set), "tesseract_pdf_dpi" (PDFs).
JsonMap tesseract_run_metadata(const TesseractRun& run);

// {"engine": "tesseract", "format": "tsv", "pages": [{"page_number", "tsv"}]}
// when include_raw is set.
std::optional<Json> tesseract_raw(const TesseractRawPages& raw_pages, bool include_raw);

}  // namespace vantorel

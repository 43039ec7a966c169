/*
 * Runs the Tesseract command-line engine over images and PDF pages and turns its TSV output into
 * OCR and parse responses. tesseract_config checks the request's options and refuses any that
 * would choose the program, reach outside the language data, or make the engine read or write
 * files; tesseract_args then builds the command line. tesseract_recognize fetches the input,
 * rasterises PDFs into a scratch directory, runs one command per image and parses each TSV into
 * pages of paragraphs, lines and words. tesseract_ocr shapes that run into line and word spans,
 * and tesseract_parse into one text block per paragraph.
 */
#include "providers/tesseract/tesseract.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <variant>

#include "builders.hpp"
#include "document.hpp"
#include "local.hpp"
#include "options.hpp"
#include "retry.hpp"
#include "service_text.hpp"
#include "strings.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Provider-kind error tagged with kTesseractId; here it reports TSV output from the engine that
// cannot be read.
Error tesseract_error(std::string message) {
  Error e = make_error(ErrorKind::provider, std::move(message), true);
  e.provider = std::string(kTesseractId);
  return e;
}

// Returns a member of the provider options, or null when the options are absent, not an object, or
// lack the name. A JSON null member is returned as it is, so callers check is_null themselves.
const Json* option(const std::optional<Json>& options, std::string_view name) {
  if (!options || !options->is_object()) return nullptr;
  auto it = options->find(name);
  return it == options->end() ? nullptr : &*it;
}

// A decimal u32 with one optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Digits are accumulated in 64 bits and checked after each one, so the value never wraps. "+42"
  // gives 42, "" and "+" give nothing, and "4294967296" fails at its last digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Tesseract looks languages up as files under its data directory, so a
// name must not reach outside it.
bool language_leaves_data_dir(std::string_view lang) {
  // Splits on "+" (as in eng+deu), then each part on "/". A part that starts with "/", or any
  // segment equal to "..", counts as leaving. "eng+../x" is refused at its second part, while
  // "eng+deu" passes.
  size_t start = 0;
  while (start <= lang.size()) {
    size_t plus = std::min(lang.find('+', start), lang.size());
    std::string_view part = lang.substr(start, plus - start);
    if (!part.empty() && part.front() == '/') return true;
    size_t s = 0;
    while (s <= part.size()) {
      size_t slash = std::min(part.find('/', s), part.size());
      if (part.substr(s, slash - s) == "..") return true;
      s = slash + 1;
    }
    start = plus + 1;
  }
  return false;
}

// Content that Tesseract's image reader recognises. Tesseract reads any
// other file as a list of image paths, one per line: unchecked bytes could
// make it open files the document names.
bool readable_image(std::string_view b) {
  auto head = [&](std::string_view sig) {
    return b.size() >= sig.size() && b.substr(0, sig.size()) == sig;
  };
  // Twelve bytes is the least every check needs: the second byte is read directly, bytes 8 to 11
  // are compared in the RIFF case, and the longest prefix is twelve bytes. Every other check
  // compares a fixed prefix.
  if (b.size() < 12) return false;
  return head("\x89PNG\r\n\x1A\n") || head("\xFF\xD8") || head("GIF87a") || head("GIF89a") ||
         head(std::string_view("II\x2A\x00", 4)) || head(std::string_view("MM\x00\x2A", 4)) ||
         head("BM") || (b[0] == 'P' && b[1] >= '1' && b[1] <= '6') ||
         (head("RIFF") && b.substr(8, 4) == "WEBP") || head("\xFF\x4F\xFF\x51") ||
         head(std::string_view("\x00\x00\x00\x0CjP  \r\n\x87\n", 12));
}

// NaN and values not above zero give 0, values at or past the u32 maximum give that maximum, and
// fractions are truncated, so 5.9 gives 5.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Splits on tabs into at most twelve fields. After eleven tab-ended fields, the rest of the line,
// tabs included, becomes the twelfth, so a word's text column stays whole. A line without tabs
// gives one field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 11) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// One image for the engine to read. A rasterised PDF page carries its page number and the DPI it
// was rendered at; a single image has no page number, and a DPI only when one is configured.
struct OcrImage {
  fs::path path;
  std::optional<std::uint32_t> page_number;
  std::optional<std::uint32_t> dpi;
};

std::optional<BBox> normalised_box(double left, double top, double width, double height,
                                   const TsvPage& page) {
  // Pixel boxes become fractions of the page, clamped to 0..1, and a page without a positive width
  // and height gives no box. On a 1000 by 2000 page, left 100, top 200, width 50 and height 20
  // give {0.1, 0.1, 0.15, 0.11}.
  if (!(page.width > 0) || !(page.height > 0)) return std::nullopt;
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  return BBox{unit(left / page.width), unit(top / page.height), unit((left + width) / page.width),
              unit((top + height) / page.height)};
}

// Mean of the confidences the words have, in word order; none without any.
template <class Words>
std::optional<double> mean_confidence(const Words& words) {
  double sum = 0;
  size_t n = 0;
  // Words without a confidence are skipped rather than counted as zero, so 0.9, none and 0.7 give
  // 0.8.
  for (const TsvWord* w : words)
    if (w->confidence) {
      sum += *w->confidence;
      ++n;
    }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

std::vector<const TsvWord*> line_words(const TsvLine& line) {
  std::vector<const TsvWord*> out;
  for (const TsvWord& w : line.words) out.push_back(&w);
  return out;
}

// Words are joined by single spaces in their order; the callers add the newlines between lines.
std::string line_text(const TsvLine& line) {
  std::string out;
  for (const TsvWord& w : line.words) {
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

std::string model_id(std::string_view model) {
  return std::string(kTesseractId) + "/" + std::string(model);
}

}  // namespace

// Registers parse and OCR under kTesseractId; both entry points run through tesseract_recognize.
ProviderHandle tesseract_provider() {
  return provider_from_functions({.id = kTesseractId,
                                  .parse = tesseract_parse,
                                  .ocr = tesseract_ocr});
}

// ---- Settings and command line ------------------------------------------------

Result<std::optional<std::uint32_t>> tesseract_option_u32(const std::optional<Json>& options,
                                                          std::string_view name) {
  // An absent or null option means unset and is not an error. Numbers must be whole and within
  // 0..u32 max, so 3.5 and -1 fail. Strings are trimmed and read by parse_u32, so " 300 " and "+6"
  // pass. Any other type fails, with its JSON text in the message.
  const Json* v = option(options, name);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
  const std::string prefix = "tesseract: provider_options." + std::string(name);
  if (v->is_number()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 &&
        v->get<std::int64_t>() <= 0xFFFFFFFFll)
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
    return fail(input_error(prefix + " must be a positive integer"));
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (auto n = parse_u32(trim_space(s))) return std::optional<std::uint32_t>(*n);
    return fail(input_error(prefix + " must be an integer, got '" + s + "'"));
  }
  return fail(input_error(prefix + " must be an integer, got " + to_json_text(*v)));
}

// A string goes on the command line as it is and any other JSON value as its text, so true gives
// true and 1.5 gives 1.5.
std::string tesseract_config_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return to_json_text(value);
}

// Maps codes with a two-letter primary tag to Tesseract names and returns anything else trimmed. "
// en-US " gives eng. zh-TW, zh-HK and zh-Hant give chi_tra before the table is searched. deu has
// three letters and no separator, so it passes unchanged, as does an unlisted code such as xx.
std::string tesseract_language(std::string_view language) {
  std::string_view trimmed = trim_space(language);
  std::string lower = ascii_lower(trimmed);
  size_t sep = lower.find_first_of("-_");
  bool two_letter = sep == 2 || (sep == std::string::npos && lower.size() == 2);
  if (!two_letter) return std::string(trimmed);
  if (lower == "zh-tw" || lower == "zh-hk" || lower == "zh-hant") return "chi_tra";
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"zh", "chi_sim"}, {"en", "eng"}, {"de", "deu"}, {"fr", "fra"}, {"es", "spa"},
      {"it", "ita"},     {"pt", "por"}, {"nl", "nld"}, {"ru", "rus"}, {"ja", "jpn"},
      {"ko", "kor"},     {"ar", "ara"}, {"hi", "hin"}, {"pl", "pol"}, {"tr", "tur"},
      {"sv", "swe"},     {"da", "dan"}, {"fi", "fin"}, {"no", "nor"}, {"nb", "nor"},
      {"cs", "ces"},     {"el", "ell"}, {"he", "heb"}, {"uk", "ukr"}, {"vi", "vie"},
      {"th", "tha"},     {"id", "ind"},
  };
  std::string_view code = std::string_view(lower).substr(0, 2);
  for (const auto& [from, to] : kTable)
    if (from == code) return std::string(to);
  return std::string(trimmed);
}

bool tesseract_variable_writes_files(std::string_view name) {
  // Variables that name files, and those that make tesseract write files of
  // its own next to the image or in its working directory: image dumps and
  // debug images, training and box output, adapted templates, and output
  // renderers beside the TSV on standard output.
  static constexpr std::string_view kWriters[] = {
      "tessedit_write_images",
      "tessedit_dump_pageseg_images",
      "textord_debug_tabfind",
      "textord_tabfind_show_vlines",
      "textord_tabfind_show_images",
      "equationdetect_save_bi_image",
      "equationdetect_save_spt_image",
      "equationdetect_save_seed_image",
      "equationdetect_save_merged_image",
      "devanagari_split_debugimage",
      "classify_save_adapted_templates",
      "tessedit_train_from_boxes",
      "tessedit_make_boxes_from_boxes",
      "tessedit_train_line_recognizer",
      "tessedit_ambigs_training",
      "tessedit_resegment_from_boxes",
      "tessedit_resegment_from_line_boxes",
      "tessedit_write_unlv",
      "tessedit_create_txt",
      "tessedit_create_hocr",
      "tessedit_create_alto",
      "tessedit_create_page_xml",
      "tessedit_create_lstmbox",
      "tessedit_create_tsv",
      "tessedit_create_wordstrbox",
      "tessedit_create_pdf",
      "tessedit_create_boxfile",
  };
  // Tesseract's names are case-sensitive; refusing other spellings costs
  // nothing.
  const std::string lower = ascii_lower(name);
  // The check runs on the lowercased name, so TESSEDIT_CREATE_PDF, and a name ending in _FILE, are
  // refused as well.
  if (lower.size() >= 5 && std::string_view(lower).substr(lower.size() - 5) == "_file") return true;
  return std::find(std::begin(kWriters), std::end(kWriters), lower) != std::end(kWriters);
}

bool tesseract_variable_name(std::string_view name) {
  // Needs at least one character, and only ASCII letters, digits and underscores, so "a=b" or a
  // name with a space is refused.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// Finds the engine's failed-language message and returns the quoted name. A missing closing quote,
// or nothing between the quotes, gives nothing.
std::optional<std::string> tesseract_missing_language(std::string_view output) {
  constexpr std::string_view marker = "Failed loading language '";
  size_t at = output.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + marker.size();
  size_t end = output.find('\'', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return to_valid_utf8(output.substr(start, end - start));
}

// Reads every Tesseract setting in a fixed order: config variables, the refused program options,
// the programs from the environment, the language, then psm, oem and dpi. The first problem found
// fails the whole call.
Result<TesseractConfig> tesseract_config(const DocumentRequest& request) {
  const auto& opts = request.provider_options;
  TesseractConfig c;

  if (const Json* cfg = option(opts, "config"); cfg != nullptr && !cfg->is_null()) {
    if (!cfg->is_object())
      return fail(
          input_error("tesseract: provider_options.config must be an object of -c variables"));
    for (const auto& [name, value] : cfg->items()) {
      // Passed on as "-c name=value": a name holding "=" would set the
      // variable after it.
      if (!tesseract_variable_name(name))
        return fail(input_error("tesseract: provider_options.config key '" +
                                quote_for_message(name) + "' is not a Tesseract variable name"));
      // Variables that name files would let a request read or write any
      // path through the engine.
      if (name.size() >= 5 && name.substr(name.size() - 5) == "_file")
        return fail(input_error("tesseract: provider_options.config." + name +
                                " names a file and is not accepted"));
      if (tesseract_variable_writes_files(name))
        return fail(input_error("tesseract: provider_options.config." + name +
                                " makes tesseract write files and is not accepted"));
      c.config.emplace_back(name, tesseract_config_value(value));
    }
  }

  // The program is the environment's choice, never the request's.
  for (auto [key, var] :
       {std::pair{"cmd", "TESSERACT_CMD"}, std::pair{"pdftoppm_cmd", "PDFTOPPM_CMD"}}) {
    if (const Json* v = option(opts, key); v != nullptr && !v->is_null())
      return fail(input_error("tesseract: provider_options." + std::string(key) +
                              " is not accepted; set " + var + " to choose the program"));
  }
  c.cmd = local_program_from_env("TESSERACT_CMD", "tesseract");
  c.pdftoppm_cmd = local_program_from_env("PDFTOPPM_CMD", "pdftoppm");

  // A lang option is used only when it is a string; otherwise the request's language is mapped,
  // and with neither no -l is passed. Whichever source is used, the result is checked against the
  // data directory.
  if (const Json* v = option(opts, "lang"); v != nullptr && v->is_string())
    c.lang = v->get<std::string>();
  else if (request.language)
    c.lang = tesseract_language(*request.language);
  if (c.lang && language_leaves_data_dir(*c.lang))
    return fail(
        input_error("tesseract: language '" + *c.lang + "' is not a Tesseract language name"));

  // Each number option goes through the same checks and is stored through its member pointer; an
  // unset option leaves the field empty.
  for (auto [name, field] : {std::pair{"psm", &TesseractConfig::psm},
                             std::pair{"oem", &TesseractConfig::oem},
                             std::pair{"dpi", &TesseractConfig::dpi}}) {
    auto v = tesseract_option_u32(opts, name);
    if (!v) return fail(std::move(v.error()));
    c.*field = *v;
  }
  return c;
}

// Options come in a fixed order: -l, --psm, --oem, --dpi, then each -c pair, ending with tsv, the
// engine's config name for TSV output. The caller puts the image path and stdout in front.
std::vector<std::string> tesseract_args(const TesseractConfig& config,
                                        std::optional<std::uint32_t> dpi) {
  std::vector<std::string> args;
  if (config.lang) {
    args.push_back("-l");
    args.push_back(*config.lang);
  }
  if (config.psm) {
    args.push_back("--psm");
    args.push_back(std::to_string(*config.psm));
  }
  if (config.oem) {
    args.push_back("--oem");
    args.push_back(std::to_string(*config.oem));
  }
  if (dpi) {
    args.push_back("--dpi");
    args.push_back(std::to_string(*dpi));
  }
  for (const auto& [name, value] : config.config) {
    args.push_back("-c");
    args.push_back(name + "=" + value);
  }
  args.push_back("tsv");
  return args;
}

// ---- TSV ----------------------------------------------------------------------

Result<double> tesseract_tsv_int(const std::vector<std::string_view>& fields, size_t row,
                                 size_t column) {
  // A missing column reads as empty and is reported as malformed, with a 1-based row and column.
  // The value is read as a double, so "-1", "1e3" and "inf" are accepted, while "+-1", "++1" and
  // "" are not.
  std::string_view raw = column < fields.size() ? fields[column] : std::string_view();
  auto malformed = [&] {
    return fail(tesseract_error("tesseract: malformed TSV row " + std::to_string(row) + " column " +
                                std::to_string(column + 1) + ": '" + service_text(raw) + "'"));
  };
  std::string_view s = trim_space(raw);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return malformed();
  }
  // from_chars would also take "nan(...)", which is no decimal number.
  if (s.empty() || s.find('(') != std::string_view::npos) return malformed();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return malformed();
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as a decimal reader does.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return malformed();
  }
  return v;
}

// Reads Tesseract TSV into pages, paragraphs, lines and words. It uses level (0), page number (1),
// left, top, width and height (6 to 9), confidence (10) and text (11). Level 1 opens a page, 3 a
// paragraph in the last page, 4 a line in the last paragraph and 5 a word in the last line. Other
// levels, and rows whose parent is missing, add nothing.
Result<std::vector<TsvPage>> tesseract_parse_tsv(std::string_view tsv) {
  std::vector<TsvPage> pages;
  std::vector<std::string_view> lines = split_lines(tsv);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t row = i + 1;
    // Only the first line may be the header, recognised by its level prefix; a header anywhere
    // else fails as a malformed number.
    if (i == 0 && line.size() > 4 && line.substr(0, 5) == "level") continue;
    if (is_blank(line)) continue;
    std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() < 11)
      return fail(tesseract_error("tesseract: malformed TSV row " + std::to_string(row) + ": '" +
                                  service_text(line) + "'"));
    double num[5];
    const size_t columns[5] = {0, 6, 7, 8, 9};
    for (size_t k = 0; k < 5; ++k) {
      auto v = tesseract_tsv_int(fields, row, columns[k]);
      if (!v) return fail(std::move(v.error()));
      num[k] = *v;
    }
    const double left = num[1], top = num[2], width = num[3], height = num[4];
    switch (saturate_u32(num[0])) {
      case 1: {
        auto page = tesseract_tsv_int(fields, row, 1);
        if (!page) return fail(std::move(page.error()));
        pages.push_back(TsvPage{saturate_u32(*page), width, height, {}});
        break;
      }
      case 3:
        if (!pages.empty())
          pages.back().paragraphs.push_back(TsvParagraph{left, top, width, height, {}});
        break;
      case 4:
        if (!pages.empty() && !pages.back().paragraphs.empty())
          pages.back().paragraphs.back().lines.push_back(TsvLine{left, top, width, height, {}});
        break;
      case 5: {
        if (fields.size() < 12) break;
        std::string_view text = trim_space(fields[11]);
        if (text.empty()) break;
        auto conf = tesseract_tsv_int(fields, row, 10);
        if (!conf) return fail(std::move(conf.error()));
        std::optional<double> confidence;
        // A negative confidence means none. Others are scaled from percent and capped, so 95 gives
        // 0.95 and 130 gives 1.0.
        if (*conf >= 0) confidence = std::min(*conf / 100.0, 1.0);
        if (!pages.empty() && !pages.back().paragraphs.empty() &&
            !pages.back().paragraphs.back().lines.empty())
          pages.back().paragraphs.back().lines.back().words.push_back(
              TsvWord{std::string(text), confidence, left, top, width, height});
        break;
      }
      default:
        break;
    }
  }
  // Lines without words are dropped, then paragraphs without lines. Pages are kept even when
  // empty, so a blank page still appears.
  for (TsvPage& page : pages) {
    for (TsvParagraph& para : page.paragraphs)
      std::erase_if(para.lines, [](const TsvLine& l) { return l.words.empty(); });
    std::erase_if(page.paragraphs, [](const TsvParagraph& p) { return p.lines.empty(); });
  }
  return pages;
}

// ---- Recognition --------------------------------------------------------------

Task<Result<TesseractRun>> tesseract_recognize(DocumentRequest request) {
  // Checks the settings and the page selection before fetching any input. The input kind then
  // picks the path: a PDF is rasterised by pdftoppm into the scratch directory at the configured
  // or default DPI, and an image is read from its own path or written there. Each image is run
  // through the engine in turn and its TSV is added to the run's pages and raw output. The first
  // failure ends the whole run.
  auto config = tesseract_config(request);
  if (!config) co_return fail(std::move(config.error()));
  const Deadline deadline = start_deadline(request.timeout_secs);

  std::optional<PageSelection> selection;
  if (request.pages) {
    auto parsed = parse_page_selection(*request.pages);
    if (!parsed) co_return fail(std::move(parsed.error()));
    selection = std::move(*parsed);
  }
  const std::string file_name = document_file_name(request.input);
  auto bytes = co_await local_fetch_input(std::string(kTesseractId), request.input, deadline);
  if (!bytes) co_return fail(std::move(bytes.error()));
  const InputKind kind = local_input_kind(**bytes, file_name);

  auto scratch = co_await local_scratch_dir(std::string(kTesseractId));
  if (!scratch) co_return fail(std::move(scratch.error()));
  // Owned here: removed on every way out of this frame.
  const ScratchDir dir = std::move(*scratch);

  const Error not_readable = input_error(
      "tesseract only reads images and PDFs; '" + quote_for_message(file_name) +
      "' is neither (convert it first, or use a parse provider)");

  TesseractRun run;
  run.config = *config;
  run.is_pdf = kind == InputKind::pdf;
  std::vector<OcrImage> images;
  if (kind == InputKind::pdf) {
    const std::uint32_t dpi = config->dpi.value_or(kTesseractDefaultDpi);
    auto pages = co_await local_rasterize_pdf(std::string(kTesseractId), config->pdftoppm_cmd,
                                              *bytes, dir.path(), selection, dpi, deadline);
    if (!pages) {
      Error& e = pages.error();
      // pdftoppm's resolution failure is prefixed with the DPI in use, naming the dpi option that
      // set it.
      if (e.kind == ErrorKind::input && e.message.starts_with(kPdftoppmResolutionFailure))
        e.message = "tesseract: provider_options.dpi " + std::to_string(dpi) +
                    " is more than pdftoppm can render for this document: " + e.message;
      co_return fail(std::move(e));
    }
    if (pages->empty())
      co_return fail(input_error(quote_for_message(file_name) + ": no pages to OCR (page selection " +
                                 debug_optional_text(request.pages) + ")"));
    for (RasterPage& p : *pages) images.push_back(OcrImage{std::move(p.path), p.page_number, dpi});
  } else if (kind == InputKind::image) {
    // Unrecognised bytes are refused before anything is written or run.
    if (!readable_image(**bytes)) co_return fail(not_readable);
    fs::path path;
    if (const auto* p = std::get_if<PathInput>(&request.input)) {
      // Absolute, so a name such as "-psm" can never read as an option.
      std::error_code ec;
      path = fs::absolute(fs::path(p->path), ec);
      if (ec) path = fs::path(p->path);
    } else {
      // Fetched bytes are written under the input's extension, so scan.png becomes input.png and a
      // name without an extension becomes input.img.
      std::string ext = local_file_extension(file_name).value_or("img");
      if (ext.find('\0') != std::string::npos) ext = "img";
      path = dir.path() / ("input." + ext);
      const ByteBuffer data = *bytes;
      auto written =
          co_await run_blocking([&] { return local_write_file(path, *data, &deadline); });
      if (!written) co_return fail(std::move(written.error()));
    }
    images.push_back(OcrImage{std::move(path), std::nullopt, config->dpi});
  } else {
    co_return fail(not_readable);
  }

  for (const OcrImage& image : images) {
    LocalCommand cmd;
    cmd.provider = std::string(kTesseractId);
    cmd.program = config->cmd;
    // The arguments are the image, then the output base stdout so the TSV comes back on standard
    // output, then the options.
    cmd.args = {to_valid_utf8(image.path.native()), "stdout"};
    for (std::string& a : tesseract_args(*config, image.dpi)) cmd.args.push_back(std::move(a));
    // Caps the engine at one thread unless the environment already sets OMP_THREAD_LIMIT.
    if (std::getenv("OMP_THREAD_LIMIT") == nullptr) cmd.env.emplace_back("OMP_THREAD_LIMIT", "1");
    cmd.label = std::string(kTesseractId);
    cmd.hint = std::string(kTesseractHint);
    // Runs inside the scratch directory, so any file the engine writes relative to its working
    // directory lands there.
    cmd.cwd = dir.path();
    auto out = co_await local_run_command(std::move(cmd), deadline);
    if (!out) {
      // Trying again cannot help a language whose data is not installed.
      if (auto lang = tesseract_missing_language(out.error().message)) {
        std::string package = ascii_lower(*lang);
        // The package hint is the name lowercased with underscores turned into hyphens, so chi_sim
        // gives tesseract-ocr-chi-sim.
        std::replace(package.begin(), package.end(), '_', '-');
        // The engine's own words stay first: they show where it looked
        // (TESSDATA_PREFIX).
        Error e = std::move(out.error());
        e.retryable = false;
        e.message += "\ntesseract: language '" + *lang +
                     "' is not installed; install its data (apt install tesseract-ocr-" +
                     package + ") or choose another language";
        co_return fail(std::move(e));
      }
      co_return fail(std::move(out.error()));
    }

    std::string tsv = to_valid_utf8(*out);
    auto parsed = tesseract_parse_tsv(tsv);
    if (!parsed) co_return fail(std::move(parsed.error()));
    for (TsvPage& page : *parsed) {
      // A rasterised page's number replaces the number in its TSV. For a single image the TSV
      // numbers stand, and the page selection filters them here.
      if (image.page_number) {
        page.page_number = *image.page_number;
      } else if (selection && !page_selected(*selection, page.page_number)) {
        continue;
      }
      run.pages.push_back(std::move(page));
    }
    // Raw keeps each image's TSV whole, under its PDF page number or 1, including pages the
    // selection dropped.
    run.raw_pages.emplace_back(image.page_number.value_or(1), std::move(tsv));
  }
  co_return run;
}

// ---- Operations ---------------------------------------------------------------

JsonMap tesseract_run_metadata(const TesseractRun& run) {
  // Without a configured language the metadata reports eng. The DPI is reported only for PDFs,
  // where it was used for rendering.
  JsonMap m;
  m["tesseract_lang"] = run.config.lang.value_or("eng");
  if (run.config.psm) m["tesseract_psm"] = *run.config.psm;
  if (run.is_pdf) m["tesseract_pdf_dpi"] = run.config.dpi.value_or(kTesseractDefaultDpi);
  return m;
}

// Raw output is {engine, format, pages: [{page_number, tsv}]}, with one entry per engine run.
std::optional<Json> tesseract_raw(const TesseractRawPages& raw_pages, bool include_raw) {
  if (!include_raw) return std::nullopt;
  Json pages = Json::array();
  for (const auto& [number, tsv] : raw_pages)
    pages.push_back(Json{{"page_number", number}, {"tsv", tsv}});
  return Json{{"engine", "tesseract"}, {"format", "tsv"}, {"pages", std::move(pages)}};
}

Task<Result<TextResponse>> tesseract_ocr(DocumentRequest request, std::string model) {
  // include_raw is read before the request is moved into the run.
  const bool include_raw = request.include_raw;
  auto run = co_await tesseract_recognize(std::move(request));
  if (!run) co_return fail(std::move(run.error()));

  std::vector<OcrPage> pages;
  // Each TSV line becomes a line span with its words joined by spaces, a box and the mean word
  // confidence, and each word becomes a word span. The page text is every line on the page joined
  // by newlines, across paragraphs.
  for (const TsvPage& tp : run->pages) {
    OcrPage page;
    page.page_number = tp.page_number;
    page.width = tp.width;
    page.height = tp.height;
    std::vector<std::string> texts;
    for (const TsvParagraph& para : tp.paragraphs)
      for (const TsvLine& line : para.lines) {
        std::string text = line_text(line);
        texts.push_back(text);
        auto box = normalised_box(line.left, line.top, line.width, line.height, tp);
        page.lines.push_back(TextSpan{std::move(text), box, mean_confidence(line_words(line))});
        for (const TsvWord& w : line.words)
          page.words.push_back(
              TextSpan{w.text, normalised_box(w.left, w.top, w.width, w.height, tp), w.confidence});
      }
    page.text = join(texts, "\n");
    pages.push_back(std::move(page));
  }
  Usage usage;
  // Usage counts the pages returned, after the page selection.
  usage.pages = static_cast<std::uint32_t>(pages.size());
  auto response =
      new_text_response(std::string(kTesseractId), model_id(model), std::move(pages), usage);
  if (!response) co_return fail(std::move(response.error()));
  response->metadata = tesseract_run_metadata(*run);
  response->raw = tesseract_raw(run->raw_pages, include_raw);
  co_return std::move(*response);
}

// Builds a parse response from the same run, with one text block per paragraph: its lines joined
// by newlines, its box, and the mean confidence of all its words. A page without paragraphs is
// kept as an empty page with its size; every other page goes through pages_from_blocks with its
// own size.
Task<Result<ParseResponse>> tesseract_parse(DocumentRequest request, std::string model) {
  const bool include_raw = request.include_raw;
  auto run = co_await tesseract_recognize(std::move(request));
  if (!run) co_return fail(std::move(run.error()));

  std::vector<Page> pages;
  for (const TsvPage& tp : run->pages) {
    std::vector<Block> blocks;
    for (const TsvParagraph& para : tp.paragraphs) {
      std::vector<std::string> texts;
      std::vector<const TsvWord*> words;
      for (const TsvLine& line : para.lines) {
        texts.push_back(line_text(line));
        for (const TsvWord& w : line.words) words.push_back(&w);
      }
      Block b;
      b.type = BlockType::text;
      b.content = join(texts, "\n");
      b.text = b.content;
      b.bbox = normalised_box(para.left, para.top, para.width, para.height, tp);
      b.confidence = mean_confidence(words);
      b.page_number = tp.page_number;
      blocks.push_back(std::move(b));
    }
    if (blocks.empty()) {
      Page page;
      page.page_number = tp.page_number;
      page.width = tp.width;
      page.height = tp.height;
      pages.push_back(std::move(page));
      continue;
    }
    PageSizes sizes{{tp.page_number, {tp.width, tp.height}}};
    for (Page& page : pages_from_blocks(std::move(blocks), sizes)) pages.push_back(std::move(page));
  }
  Usage usage;
  usage.pages = static_cast<std::uint32_t>(pages.size());
  auto response =
      new_parse_response(std::string(kTesseractId), model_id(model), std::move(pages), usage);
  if (!response) co_return fail(std::move(response.error()));
  response->metadata = tesseract_run_metadata(*run);
  response->metadata["vantorel_derived_from"] = "ocr";
  response->raw = tesseract_raw(run->raw_pages, include_raw);
  co_return std::move(*response);
}

}  // namespace vantorel

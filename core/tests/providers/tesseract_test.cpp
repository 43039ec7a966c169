// The Tesseract provider: settings and command line, TSV reading, and whole
// calls through the entry points, with the real tesseract and pdftoppm on
// documents the tests make, and with stand-in programs where a test needs a
// fixed TSV, a recorded command line or a child that hangs.
#include "providers/tesseract/tesseract.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib.hpp"
#include "local.hpp"
#include "support/provider_fixture.hpp"
#include "support/text_pdf.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Splits on '\n' only and drops the piece after a final newline, so "a\nb\n" gives {"a", "b"},
// "a\n\nb" gives {"a", "", "b"} and "" gives no lines. The recorded argument file holds one
// argument per line, so an argument holding a newline would come back as two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Goes through unsigned char because std::tolower on a negative char is undefined. The tests lower
// OCR text before searching it, since the engine's choice of letter case may vary.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leaves every field default except provider_options, which is how each config test feeds
// tesseract_config a single options object.
DocumentRequest with_options(std::string options_json) {
  DocumentRequest r;
  r.provider_options = Json::parse(options_json);
  return r;
}

// ---- Settings and command line ------------------------------------------------

class EnvGuard {
 public:
  // Records each variable's value, or that it was absent, and then unsets it, so a test starts
  // without these variables whatever the shell exported.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n.c_str());
    }
  }
  // Puts back exactly what the constructor saw: the old value, or absence. Any setenv a test makes
  // is therefore gone before the next test.
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        ::unsetenv(names_[i].c_str());
    }
  }

 private:
  // Parallel vectors: saved_[i] holds the earlier value of names_[i], and std::nullopt means the
  // variable was unset.
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// Strings are trimmed and may carry one '+' sign. JSON numbers must be whole integer values in
// 0..4294967295, so 6.0 is refused like 6.5, and 4294967296 is one past the range. A refused
// number gets the "positive integer" message. A refused string or other type gets "an integer,
// got" followed by the value: strings in single quotes, other JSON in compact form.
TEST(TesseractConfig, NumericOptions) {
  struct Case {
    std::string json;
    std::optional<std::uint32_t> want;
    std::string error;
  } cases[] = {
      {R"({"psm": "6"})", 6, ""},
      {R"({"psm": "  +6 "})", 6, ""},
      {R"({"psm": 0})", 0, ""},
      {R"({"psm": 4294967295})", 4294967295u, ""},
      {R"({"psm": null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
      {R"({"psm": 6.5})", {}, "tesseract: provider_options.psm must be a positive integer"},
      {R"({"psm": 6.0})", {}, "tesseract: provider_options.psm must be a positive integer"},
      {R"({"psm": -1})", {}, "tesseract: provider_options.psm must be a positive integer"},
      {R"({"psm": 4294967296})", {}, "tesseract: provider_options.psm must be a positive integer"},
      {R"({"psm": " 7x "})", {}, "tesseract: provider_options.psm must be an integer, got ' 7x '"},
      {R"({"psm": "-3"})", {}, "tesseract: provider_options.psm must be an integer, got '-3'"},
      {R"({"psm": true})", {}, "tesseract: provider_options.psm must be an integer, got true"},
      {R"({"psm": [1, {"a": 2}]})", {},
       R"(tesseract: provider_options.psm must be an integer, got [1,{"a":2}])"},
  };
  // An empty expected message marks a case that must succeed; std::nullopt then stands for a key
  // that is null or absent.
  for (const auto& c : cases) {
    auto r = tesseract_option_u32(Json::parse(c.json), "psm");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), input_error(c.error)) << c.json;
    }
  }
  // Read in the order psm, oem, dpi: the first bad one is reported.
  auto both = tesseract_config(with_options(R"({"oem": "x", "dpi": "y"})"));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, "tesseract: provider_options.oem must be an integer, got 'x'");
  // config is read ahead of psm, so its error wins even though psm is also bad.
  auto config_first = tesseract_config(with_options(R"({"config": [], "psm": "x"})"));
  EXPECT_EQ(config_first.error().message,
            "tesseract: provider_options.config must be an object of -c variables");
}

// With both program variables unset, the programs are the bare names. The arguments come in a
// fixed order: -l, --psm, --oem, --dpi, then one "-c name=value" per variable, in name order here,
// then "tsv". Numbers print as their JSON text, strings without quotes and objects as compact
// JSON. The 300 is the second argument, not an option from the request.
TEST(TesseractConfig, ConfigVariablesAndTheCommandLine) {
  EnvGuard env({"TESSERACT_CMD", "PDFTOPPM_CMD"});
  auto c = tesseract_config(with_options(
      R"({"config": {"tessedit_char_whitelist": "0123456789", "preserve_interword_spaces": 1,
                     "x": {"b": [true, null]}}, "psm": 6, "oem": 1, "lang": "deu+eng"})"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->cmd, "tesseract");
  EXPECT_EQ(c->pdftoppm_cmd, "pdftoppm");
  using V = std::vector<std::string>;
  EXPECT_EQ(tesseract_args(*c, 300),
            (V{"-l", "deu+eng", "--psm", "6", "--oem", "1", "--dpi", "300", "-c",
               "preserve_interword_spaces=1", "-c", "tessedit_char_whitelist=0123456789", "-c",
               R"(x={"b":[true,null]})", "tsv"}));

  // A default config adds nothing but "tsv". An empty but present lang still yields "-l" with an
  // empty argument, so std::optional tells absent apart from empty.
  TesseractConfig bare;
  EXPECT_EQ(tesseract_args(bare, std::nullopt), (V{"tsv"}));
  bare.lang = "";
  EXPECT_EQ(tesseract_args(bare, std::nullopt), (V{"-l", "", "tsv"}));

  // A null config counts as no variables, while a string config is an input error.
  auto null_config = tesseract_config(with_options(R"({"config": null})"));
  ASSERT_TRUE(null_config.has_value());
  EXPECT_TRUE(null_config->config.empty());
  EXPECT_EQ(tesseract_config(with_options(R"({"config": "x"})")).error().kind, ErrorKind::input);

  // Variables that name files would reach any path through the engine.
  auto file_var =
      tesseract_config(with_options(R"({"config": {"debug_file": "/home/u/.bashrc"}})"));
  ASSERT_FALSE(file_var.has_value());
  EXPECT_EQ(file_var.error(), input_error("tesseract: provider_options.config.debug_file names a "
                                          "file and is not accepted"));

  // provider_options that is no object counts as absent.
  DocumentRequest not_object;
  not_object.provider_options = Json::array({1});
  not_object.language = "fr";
  auto c2 = tesseract_config(not_object);
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c2->lang, "fra");
}

// Each case sets one config key to "1". Names that make the engine write files are refused even in
// mixed case. Names that hold a file path are refused. Any key with characters other than letters,
// digits and underscore is refused, as is an empty key. Names that only share a prefix or a word
// with a refused one pass whole, with the value kept as the string "1".
TEST(TesseractConfig, VariablesAreCheckedByWholeName) {
  const std::string writes = " makes tesseract write files and is not accepted";
  const std::string bad_name = "' is not a Tesseract variable name";
  struct Case {
    std::string name;
    std::optional<std::string> refusal;  // the message, or accepted
  } cases[] = {
      // Image dumps, training and box output, further output formats.
      {"tessedit_write_images", "tesseract: provider_options.config.tessedit_write_images" + writes},
      {"tessedit_dump_pageseg_images",
       "tesseract: provider_options.config.tessedit_dump_pageseg_images" + writes},
      {"textord_debug_tabfind", "tesseract: provider_options.config.textord_debug_tabfind" + writes},
      {"tessedit_train_from_boxes",
       "tesseract: provider_options.config.tessedit_train_from_boxes" + writes},
      {"classify_save_adapted_templates",
       "tesseract: provider_options.config.classify_save_adapted_templates" + writes},
      {"tessedit_create_hocr", "tesseract: provider_options.config.tessedit_create_hocr" + writes},
      {"Tessedit_Write_Images", "tesseract: provider_options.config.Tessedit_Write_Images" + writes},
      // Names of files, read or written.
      {"tessedit_write_params_to_file",
       "tesseract: provider_options.config.tessedit_write_params_to_file names a file and is not "
       "accepted"},
      {"user_words_file",
       "tesseract: provider_options.config.user_words_file names a file and is not accepted"},
      // "name=value" is what tesseract reads: a key holding "=" would set
      // the variable it names first.
      {"output_ambig_words_file=out.txt",
       "tesseract: provider_options.config key 'output_ambig_words_file=out.txt" + bad_name},
      {"a b", "tesseract: provider_options.config key 'a b" + bad_name},
      {"x-y", "tesseract: provider_options.config key 'x-y" + bad_name},
      {"", "tesseract: provider_options.config key '" + bad_name},
      {"caf\u00e9", "tesseract: provider_options.config key 'caf\xc3\xa9" + bad_name},
      // Variables that only sound like writers.
      {"suspect_constrain_1Il", std::nullopt},
      {"tessedit_image_border", std::nullopt},
      {"tessedit_write_block_separators", std::nullopt},
      {"classify_debug_level", std::nullopt},
      {"tessedit_char_whitelist", std::nullopt},
      {"preserve_interword_spaces", std::nullopt},
  };
  for (const auto& c : cases) {
    // The key is spliced into the JSON text as written, so each case name must be valid inside a
    // JSON string.
    auto r = tesseract_config(with_options(R"({"config": {")" + c.name + R"(": "1"}})"));
    if (!c.refusal) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->config, (std::vector<std::pair<std::string, std::string>>{{c.name, "1"}}));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), input_error(*c.refusal)) << c.name;
  }
}

// Both program-name keys are input errors whose message points at the environment variable
// instead.
TEST(TesseractConfig, TheRequestNeverChoosesTheProgram) {
  EnvGuard env({"TESSERACT_CMD", "PDFTOPPM_CMD"});
  for (auto [key, var] :
       {std::pair{"cmd", "TESSERACT_CMD"}, std::pair{"pdftoppm_cmd", "PDFTOPPM_CMD"}}) {
    auto r = tesseract_config(with_options(std::string(R"({")") + key + R"(": "/bin/rm"})"));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error(), input_error(std::string("tesseract: provider_options.") + key +
                                     " is not accepted; set " + var + " to choose the program"));
  }
  ::setenv("TESSERACT_CMD", " \t ", 1);
  ::setenv("PDFTOPPM_CMD", "/opt/poppler/pdftoppm ", 1);
  // A TESSERACT_CMD of only blanks counts as unset. PDFTOPPM_CMD is kept byte for byte, so values
  // are not trimmed.
  auto c = tesseract_config(DocumentRequest{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cmd, "tesseract");                     // blank: ignored
  EXPECT_EQ(c->pdftoppm_cmd, "/opt/poppler/pdftoppm ");  // the blank stays part of the name
}

// tesseract_language trims the input and ignores case and the choice between '-' and '_' for
// simple codes. Only some whole forms map to traditional Chinese: zh-HK, zh-TW, zh-Hant. zh_TW and
// zh-Hant-TW fall to chi_sim like plain zh. Engine names such as "fra" or "deu+eng" pass
// unchanged, as do unknown codes in their original case, and blank input becomes "".
TEST(TesseractConfig, Languages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"en-US", "eng"},     {"EN", "eng"},        {"en_gb", "eng"},     {"pt-BR", "por"},
      {"ZH-HK", "chi_tra"}, {"zh-tw", "chi_tra"}, {"zh-Hant", "chi_tra"}, {"zh_TW", "chi_sim"},
      {"zh-Hant-TW", "chi_sim"}, {"zh", "chi_sim"}, {"nb", "nor"},      {"no-NO", "nor"},
      {" de ", "deu"},      {"fra", "fra"},       {"eng", "eng"},       {"chi_sim", "chi_sim"},
      {"deu+eng", "deu+eng"}, {"xx-YY", "xx-YY"}, {"Xx", "Xx"},         {"  ", ""},
      {"e", "e"},           {"id", "ind"},        {"uk", "ukr"},
  };
  for (const auto& c : cases) EXPECT_EQ(tesseract_language(c.in), c.want) << c.in;

  // A string lang option beats request.language and is used untrimmed and unmapped. A non-string
  // option is skipped, so the mapped request language applies. With neither, lang stays
  // std::nullopt and no -l is passed.
  DocumentRequest r = with_options(R"({"lang": " deu "})");
  r.language = "fr";
  EXPECT_EQ(tesseract_config(r)->lang, " deu ");  // the option is taken as written
  r.provider_options = Json::parse(R"({"lang": 5})");
  EXPECT_EQ(tesseract_config(r)->lang, "fra");  // a non-string option is ignored
  r.language.reset();
  EXPECT_EQ(tesseract_config(r)->lang, std::nullopt);

  // Values that climb with ".." or name an absolute path, even after a '+', are input errors. A
  // plain subdirectory such as "script/Latin" is accepted.
  for (std::string bad : {"../../tmp/evil", "eng+/etc/x", "script/../../x"}) {
    r.provider_options = Json{{"lang", bad}};
    auto c = tesseract_config(r);
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().kind, ErrorKind::input);
  }
  r.provider_options = Json{{"lang", "script/Latin"}};
  EXPECT_EQ(tesseract_config(r)->lang, "script/Latin");
}

// ---- TSV ----------------------------------------------------------------------

std::string tsv_row(int level, int page, double left, double top, double width, double height,
                    std::string conf = "-1", std::optional<std::string> text = "") {
  // Prints a double without trailing zeros: 96.5 becomes "96.500000", then "96.5"; 100 becomes
  // "100.000000", then "100.", then "100".
  auto num = [](double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  // Block, paragraph, line and word numbers are all fixed at 1. The parse results in these tests
  // follow the row order and levels, not those numbers.
  std::string row = std::to_string(level) + "\t" + std::to_string(page) + "\t1\t1\t1\t1\t" +
                    num(left) + "\t" + num(top) + "\t" + num(width) + "\t" + num(height) + "\t" +
                    conf;
  // With std::nullopt the row ends after conf with eleven fields. An empty string still adds the
  // tab and an empty twelfth field.
  if (text) row += "\t" + *text;
  return row + "\n";
}

// The twelve column names tesseract prints first; the parser accepts them only as the first row.
constexpr std::string_view kHeader =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\t"
    "left\ttop\twidth\theight\tconf\ttext\n";

// Expected walk of this TSV: the word before any page and the word before any line are dropped,
// and the level-2 row adds nothing. Confidence is divided by 100 and capped at 1, so 96.5 gives
// 0.965 and 250 gives 1.0; -1 gives none. Text is trimmed to "again". Words with blank text or
// only eleven fields are dropped, as are the blank row, the line without words and the paragraph
// without lines. The empty page 2 is kept.
TEST(TesseractTsv, PagesParagraphsLinesWords) {
  std::string tsv = std::string(kHeader) +
                    tsv_row(5, 1, 0, 0, 1, 1, "90", "orphan") +  // before any page
                    tsv_row(1, 1, 0, 0, 1000, 500) + tsv_row(2, 1, 10, 10, 900, 400) +
                    tsv_row(5, 1, 0, 0, 1, 1, "90", "early") +  // before any line
                    tsv_row(3, 1, 100, 50, 400, 100) + tsv_row(4, 1, 100, 50, 400, 40) +
                    tsv_row(5, 1, 100, 50, 100, 40, "96.5", "Hello") +
                    tsv_row(5, 1, 220, 50, 100, 40, "-1", "world") +
                    tsv_row(5, 1, 340, 50, 100, 40, "250", "  again\t ") +  // tabs stay in the text
                    tsv_row(5, 1, 0, 0, 1, 1, "90", " ") +  // blank text
                    tsv_row(5, 1, 0, 0, 1, 1, "90", std::nullopt) +  // eleven fields
                    "\r\n" + tsv_row(4, 1, 100, 95, 400, 40) +  // a line without words
                    tsv_row(3, 1, 0, 300, 10, 10) +  // a paragraph without lines
                    tsv_row(1, 2, 0, 0, 800, 600);   // an empty page stays
  // CRLF breaks too.
  std::string crlf;
  // Puts '\r' before every '\n'. The bare "\r\n" row already in the text becomes "\r\r\n", so the
  // parser must also treat that as a blank row.
  for (char ch : tsv) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // Both spellings must give the same pages.
  for (const std::string& text : {tsv, crlf}) {
    auto pages = tesseract_parse_tsv(text);
    ASSERT_TRUE(pages.has_value()) << pages.error().message;
    ASSERT_EQ(pages->size(), 2u);
    const TsvPage& p = (*pages)[0];
    EXPECT_EQ(p.page_number, 1u);
    EXPECT_EQ(p.width, 1000);
    EXPECT_EQ(p.height, 500);
    ASSERT_EQ(p.paragraphs.size(), 1u);
    EXPECT_EQ(p.paragraphs[0].left, 100);
    ASSERT_EQ(p.paragraphs[0].lines.size(), 1u);
    const auto& words = p.paragraphs[0].lines[0].words;
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, "Hello");
    EXPECT_DOUBLE_EQ(*words[0].confidence, 0.965);
    EXPECT_EQ(words[1].confidence, std::nullopt);
    EXPECT_EQ(words[2].text, "again");
    EXPECT_EQ(words[2].confidence, 1.0);
    EXPECT_EQ(words[2].left, 340);
    EXPECT_EQ((*pages)[1].page_number, 2u);
    EXPECT_TRUE((*pages)[1].paragraphs.empty());
  }
}

// Rows count from 1 with the header included, and columns from 1. A bad number is quoted exactly
// as written, with no trim. A row with too few fields is quoted whole without its line break. The
// blank line in the second case still counts, so the short row is row 3.
TEST(TesseractTsv, MalformedRows) {
  struct Case {
    std::string tsv, message;
  } cases[] = {
      {std::string(kHeader) + "1\t1\t0\t0\t0\t0\tabc\t0\t10\t10\t-1\t\n",
       "tesseract: malformed TSV row 2 column 7: 'abc'"},
      {std::string(kHeader) + "\n1\t2\t3\t4\t5\n",
       "tesseract: malformed TSV row 3: '1\t2\t3\t4\t5'"},
      // A header anywhere but first is a row like any other.
      {tsv_row(1, 1, 0, 0, 10, 10) + std::string(kHeader),
       "tesseract: malformed TSV row 2 column 1: 'level'"},
      {"x1\t1\t0\t0\t0\t0\t0\t0\t10\t10\t-1\n", "tesseract: malformed TSV row 1 column 1: 'x1'"},
      {"1\tone\t0\t0\t0\t0\t0\t0\t10\t10\t-1\n", "tesseract: malformed TSV row 1 column 2: 'one'"},
      {tsv_row(1, 1, 0, 0, 10, 10) + tsv_row(3, 1, 0, 0, 1, 1) + tsv_row(4, 1, 0, 0, 1, 1) +
           tsv_row(5, 1, 0, 0, 1, 1, " high ", "w"),
       "tesseract: malformed TSV row 4 column 11: ' high '"},
  };
  // Every malformed row is a retryable provider error tagged "tesseract", not an input error.
  for (const auto& c : cases) {
    auto r = tesseract_parse_tsv(c.tsv);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, ErrorKind::provider);
    EXPECT_TRUE(r.error().retryable);
    EXPECT_EQ(r.error().provider, "tesseract");
  }
  // Empty text and a lone header give success with no pages. "leve" is not the header, so it is a
  // one-field row.
  EXPECT_TRUE(tesseract_parse_tsv("").has_value());
  EXPECT_TRUE(tesseract_parse_tsv("level").has_value());  // a header alone
  EXPECT_EQ(tesseract_parse_tsv("leve").error().message, "tesseract: malformed TSV row 1: 'leve'");
}

TEST(TesseractTsv, NumberColumns) {
  // The field is wrapped in a one-element vector, and the function gives a double despite its
  // name. It accepts spaces around the number, one sign, a leading dot, exponents, infinity and
  // NaN words, and overflow as HUGE_VAL. It refuses empty and blank text, doubled signs, NaN with
  // a payload, hex, commas, inner spaces and a bare exponent.
  auto read = [](std::string field) { return tesseract_tsv_int({field}, 1, 0); };
  EXPECT_EQ(read(" 12 "), 12.0);
  EXPECT_EQ(read("+3"), 3.0);
  EXPECT_EQ(read("-0.5"), -0.5);
  EXPECT_EQ(read("1e2"), 100.0);
  EXPECT_EQ(read(".5"), 0.5);
  EXPECT_EQ(read("1e999"), HUGE_VAL);
  EXPECT_TRUE(std::isinf(*read("-Infinity")));
  EXPECT_TRUE(std::isnan(*read("NaN")));
  for (std::string bad : {"", " ", "+-1", "++1", "nan(1)", "0x10", "1,5", "1 2", "e5"})
    EXPECT_FALSE(read(bad).has_value()) << bad;
}

// ---- Whole calls ------------------------------------------------------------

class TesseractRunTest : public ::testing::Test {
 protected:
  // TMPDIR is saved here and restored by env_'s destructor, because SetUp points it at the test's
  // own directory.
  TesseractRunTest() : env_({"TESSERACT_CMD", "PDFTOPPM_CMD", "OMP_THREAD_LIMIT", "TMPDIR"}) {}

  // mkdtemp gives each test its own directory. Its tmp subdirectory becomes TMPDIR, so the
  // provider's scratch directories land where leftovers() can see them.
  void SetUp() override {
    char tmpl[] = "/tmp/vantorel-tess-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    tmp = root / "tmp";
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // Removes the recorded arguments, scripts and images along with any scratch directory left
  // behind.
  void TearDown() override { fs::remove_all(root); }

  // The model "tesseract" routes run_ocr, run_parse and run_extract to this provider.
  DocumentRequest request(DocumentInput input, std::string options = "{}") const {
    DocumentRequest r;
    r.input = std::move(input);
    r.model = "tesseract";
    r.provider_options = Json::parse(options);
    // Only against a hang: real OCR on a loaded machine may take minutes.
    r.timeout_secs = 240;
    return r;
  }

  // A stand-in tesseract: records its arguments, its OMP_THREAD_LIMIT and
  // its pid, then prints `tsv` (or runs `extra` first).
  void fake_tesseract(std::string tsv, std::string extra = "") {
    // The script prints this file with cat instead of holding the TSV itself, which avoids quoting
    // tabs and quotes in shell.
    write_file(root / "canned.tsv", tsv);
    // Writes each argument on its own line. It writes OMP_THREAD_LIMIT's value and "set" when the
    // variable exists even if empty, so "|" means unset and "|set" means empty. It writes its own
    // pid. Then it runs extra before the cat, so "exec sleep 30" keeps the recorded pid.
    std::string script = "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" + (root / "args.txt").string() + "'\n"
                         "printf '%s|%s' \"$OMP_THREAD_LIMIT\" \"${OMP_THREAD_LIMIT+set}\" > '" +
                         (root / "env.txt").string() + "'\n"
                         "echo $$ > '" + (root / "pid.txt").string() + "'\n" + extra +
                         "cat '" + (root / "canned.tsv").string() + "'\n";
    // Calling again overwrites both the script and the TSV, and TESSERACT_CMD keeps pointing at
    // the script.
    write_file(root / "fake-tesseract", script);
    ::chmod((root / "fake-tesseract").c_str(), 0700);
    ::setenv("TESSERACT_CMD", (root / "fake-tesseract").c_str(), 1);
  }
  std::vector<std::string> recorded_args() const { return lines_of(read_file(root / "args.txt")); }
  // args.txt appears only once the script has run; each test starts in a fresh directory.
  bool tesseract_ran() const { return fs::exists(root / "args.txt"); }

  // Empty means the provider removed every scratch directory it made under TMPDIR.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
    return out;
  }

  // A one-page PDF with two widely spaced lines rendered to PNG or JPEG.
  std::string image(const std::string& format, int dpi = 150) const {
    // Renders with the real pdftoppm: "-png" or "-jpeg" with -singlefile writes out.png or
    // out.jpg. The default 150 dpi gives an image 875 pixels wide.
    fs::path dir = root / "img";
    fs::create_directories(dir);
    write_file(dir / "in.pdf", test::make_text_pdf({{{36, "Hello Tesseract"}, {28, "Number 42"}}}));
    LocalCommand c;
    c.program = "pdftoppm";
    c.args = {"-r", std::to_string(dpi), "-" + format, "-singlefile", (dir / "in.pdf").string(),
              (dir / "out").string()};
    c.label = "pdftoppm";
    auto ok = run_sync(local_run_command(std::move(c), start_deadline(30)));
    EXPECT_TRUE(ok.has_value());
    return read_file(dir / (format == "png" ? "out.png" : "out.jpg"));
  }

  // Returns a default Error when the call succeeds, so the caller's checks on kind and message
  // fail too.
  Error ocr_error(DocumentRequest r) const {
    auto out = run_sync(run_ocr(std::move(r)));
    EXPECT_FALSE(out.has_value());
    return out ? Error{} : out.error();
  }

  EnvGuard env_;
  fs::path root, tmp;
};

// Boxes are fractions of the page: each corner lies in 0..1, and the first corner is never past
// the second.
void expect_unit_box(const std::optional<BBox>& b) {
  ASSERT_TRUE(b.has_value());
  for (double v : {b->x0, b->y0, b->x1, b->y1}) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
  EXPECT_LE(b->x0, b->x1);
  EXPECT_LE(b->y0, b->y1);
}

// Runs the real pdftoppm and tesseract end to end. Width and height come from the render at 300
// dpi, the default when no dpi option is given.
TEST_F(TesseractRunTest, OcrOfAMultiPagePdf) {
  ByteBuffer pdf = make_bytes(
      test::make_text_pdf({{{32, "Sheet alpha"}, {20, "Local engines read text"}},
                           {{32, "Sheet bravo"}, {20, "Local engines read text"}}}));
  DocumentRequest r = request(BytesInput{pdf, "two.pdf"});
  r.include_raw = true;
  auto out = run_sync(run_ocr(r));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->provider, "tesseract");
  EXPECT_EQ(out->model, "tesseract/default");
  EXPECT_EQ(out->usage.pages, 2u);
  // Local runs report zero cost, and usage counts the pages that were read.
  EXPECT_EQ(out->cost_usd, 0.0);
  ASSERT_EQ(out->pages.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const OcrPage& page = out->pages[i];
    EXPECT_EQ(page.page_number, i + 1);
    // 420 x 300 points at the default 300 dpi.
    EXPECT_EQ(page.width, 1750);
    EXPECT_EQ(page.height, 1250);
    // OCR output varies by version: look for the words, not the exact text.
    EXPECT_NE(lower(page.text).find(i == 0 ? "alpha" : "bravo"), std::string::npos) << page.text;
    EXPECT_NE(lower(page.text).find("engines"), std::string::npos) << page.text;
    ASSERT_FALSE(page.lines.empty());
    ASSERT_GE(page.words.size(), 4u);
    for (const auto& span : page.words) {
      expect_unit_box(span.bbox);
      ASSERT_TRUE(span.confidence.has_value());
      EXPECT_GT(*span.confidence, 0.3);
      EXPECT_LE(*span.confidence, 1.0);
    }
    for (const auto& line : page.lines) expect_unit_box(line.bbox);
  }
  // Metadata records the mapped language and the render resolution. psm appears only when the
  // request set it.
  EXPECT_EQ(out->metadata.at("tesseract_lang"), "eng");
  EXPECT_EQ(out->metadata.at("tesseract_pdf_dpi"), 300);
  EXPECT_FALSE(out->metadata.contains("tesseract_psm"));
  // include_raw keeps each page's TSV as tesseract printed it, header first, numbered by PDF page.
  ASSERT_TRUE(out->raw.has_value());
  EXPECT_EQ(out->raw->at("engine"), "tesseract");
  EXPECT_EQ(out->raw->at("format"), "tsv");
  ASSERT_EQ(out->raw->at("pages").size(), 2u);
  EXPECT_EQ(out->raw->at("pages")[1].at("page_number"), 2);
  EXPECT_EQ(out->raw->at("pages")[1].at("tsv").get<std::string>().rfind("level", 0), 0u);
  EXPECT_TRUE(leftovers().empty());

  r.include_raw = false;
  r.pages = "2";
  r.provider_options = Json{{"dpi", 150}, {"psm", 6}};
  auto second = run_sync(run_ocr(r));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  ASSERT_EQ(second->pages.size(), 1u);
  EXPECT_EQ(second->pages[0].page_number, 2u);
  // 420 points × 150 / 72 = 875 pixels.
  EXPECT_EQ(second->pages[0].width, 875);
  EXPECT_NE(lower(second->pages[0].text).find("bravo"), std::string::npos) << second->pages[0].text;
  EXPECT_EQ(second->usage.pages, 1u);
  EXPECT_FALSE(second->raw.has_value());
  EXPECT_EQ(second->metadata.at("tesseract_pdf_dpi"), 150);
  EXPECT_EQ(second->metadata.at("tesseract_psm"), 6);
}

// run_parse builds blocks from the OCR result and marks the output as derived from OCR. An image
// is read directly, so no pdf dpi is recorded and the width is the image's own 875 pixels.
TEST_F(TesseractRunTest, ParseOfImagesByPathAndAsBytes) {
  write_file(root / "scan.png", image("png"));
  auto parsed = run_sync(run_parse(request(PathInput{(root / "scan.png").string()})));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->pages.size(), 1u);
  const Page& page = parsed->pages[0];
  EXPECT_EQ(page.page_number, 1u);
  EXPECT_EQ(page.width, 875);  // the PNG's own pixels
  ASSERT_FALSE(page.blocks.empty());
  for (const Block& b : page.blocks) {
    EXPECT_EQ(b.type, BlockType::text);
    EXPECT_EQ(b.page_number, 1u);
    EXPECT_EQ(b.text, b.content);
    expect_unit_box(b.bbox);
    ASSERT_TRUE(b.confidence.has_value());
  }
  EXPECT_NE(lower(parsed->markdown).find("tesseract"), std::string::npos) << parsed->markdown;
  EXPECT_NE(parsed->markdown.find("42"), std::string::npos) << parsed->markdown;
  EXPECT_EQ(parsed->metadata.at("vantorel_derived_from"), "ocr");
  EXPECT_FALSE(parsed->metadata.contains("tesseract_pdf_dpi"));
  EXPECT_EQ(parsed->usage.pages, 1u);

  // An upper-case extension on JPEG bytes is still accepted.
  auto jpeg = run_sync(run_ocr(request(BytesInput{make_bytes(image("jpeg")), "photo.JPG"})));
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
  ASSERT_EQ(jpeg->pages.size(), 1u);
  EXPECT_NE(lower(jpeg->text).find("hello"), std::string::npos) << jpeg->text;
  EXPECT_TRUE(leftovers().empty());
}

// The script here prints one tiny page, so these checks concern only what reaches the engine.
TEST_F(TesseractRunTest, CommandLinesAndFileNames) {
  fake_tesseract(std::string(kHeader) + tsv_row(1, 1, 0, 0, 10, 10));
  std::string png = image("png", 30);

  // A PDF page: the rendered PNG in the scratch directory, at the default
  // resolution, with the mapped language.
  ByteBuffer one_page = make_bytes(test::make_text_pdf(test::numbered_pages(1)));
  DocumentRequest pdf = request(BytesInput{one_page, "a.pdf"}, R"({"psm": 6})");
  pdf.language = "de";
  // The recorded line is the input file, "stdout", the options, then "tsv": nine arguments. The
  // PDF page is rendered to page-1.png inside a scratch directory directly under TMPDIR. "de" maps
  // to "deu", and no --oem appears because none was set.
  ASSERT_TRUE(run_sync(run_ocr(pdf)).has_value());
  auto args = recorded_args();
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(fs::path(args[0]).filename(), "page-1.png");
  EXPECT_EQ(fs::path(args[0]).parent_path().parent_path(), tmp);
  EXPECT_EQ((std::vector<std::string>(args.begin() + 1, args.end())),
            (std::vector<std::string>{"stdout", "-l", "deu", "--psm", "6", "--dpi", "300", "tsv"}));
  // With OMP_THREAD_LIMIT unset by the guard, the child gets it set to 1.
  EXPECT_EQ(read_file(root / "env.txt"), "1|set");

  // Image bytes go to input.{extension as given}, or input.img.
  for (auto [name, file] : {std::pair{"photo.JPG", "input.JPG"}, std::pair{"scan", "input.img"},
                            std::pair{"we;ird $(x).png", "input.png"}}) {
    ASSERT_TRUE(run_sync(run_ocr(request(BytesInput{make_bytes(png), name}))).has_value()) << name;
    args = recorded_args();
    EXPECT_EQ(fs::path(args[0]).filename(), file);
    EXPECT_EQ((std::vector<std::string>(args.begin() + 1, args.end())),
              (std::vector<std::string>{"stdout", "tsv"}));
  }

  // A path is read in place, as an absolute path: a file named like an
  // option stays a file name.
  fs::path cwd = fs::current_path();
  fs::current_path(root);
  write_file(root / "-l.png", png);
  auto by_path = run_sync(run_ocr(request(PathInput{"-l.png"}, R"({"dpi": "72"})")));
  fs::current_path(cwd);
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message;
  args = recorded_args();
  EXPECT_EQ(args, (std::vector<std::string>{(root / "-l.png").string(), "stdout", "--dpi", "72",
                                             "tsv"}));

  // The caller's OMP_THREAD_LIMIT reaches the child unchanged, even empty.
  ::setenv("OMP_THREAD_LIMIT", "4", 1);
  ASSERT_TRUE(run_sync(run_ocr(request(BytesInput{make_bytes(png), "a.png"}))).has_value());
  EXPECT_EQ(read_file(root / "env.txt"), "4|set");
  ::setenv("OMP_THREAD_LIMIT", "", 1);
  ASSERT_TRUE(run_sync(run_ocr(request(BytesInput{make_bytes(png), "a.png"}))).has_value());
  EXPECT_EQ(read_file(root / "env.txt"), "|set");
  EXPECT_TRUE(leftovers().empty());
}

// The selection "5,3" comes back in page order 3 then 5, and each page takes its PDF number in
// place of the TSV's 1. The raw entries follow the same order and numbers.
TEST_F(TesseractRunTest, PageNumbersOfPdfPagesAndMultiPageImages) {
  // Every TSV says page 1; a rendered page keeps its PDF page number.
  fake_tesseract(std::string(kHeader) + tsv_row(1, 1, 0, 0, 100, 50) + tsv_row(3, 1, 0, 0, 10, 10) +
                 tsv_row(4, 1, 0, 0, 10, 10) + tsv_row(5, 1, 0, 0, 10, 10, "80", "w"));
  ByteBuffer five = make_bytes(test::make_text_pdf(test::numbered_pages(5)));
  DocumentRequest r = request(BytesInput{five, "five.pdf"}, R"({"dpi": 20})");
  r.pages = "5,3";
  r.include_raw = true;
  auto out = run_sync(run_ocr(r));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->pages.size(), 2u);
  EXPECT_EQ(out->pages[0].page_number, 3u);
  EXPECT_EQ(out->pages[1].page_number, 5u);
  ASSERT_EQ(out->raw->at("pages").size(), 2u);
  EXPECT_EQ(out->raw->at("pages")[0].at("page_number"), 3);
  EXPECT_EQ(out->raw->at("pages")[1].at("page_number"), 5);

  // A three-page TIFF: the selection picks from the TSV's own numbering.
  fake_tesseract(std::string(kHeader) + tsv_row(1, 1, 0, 0, 100, 50) +
                 tsv_row(1, 2, 0, 0, 100, 50) + tsv_row(1, 3, 0, 0, 100, 50));
  // A four-byte header and 64 zero bytes. The script configured here ignores the file, so it only
  // has to get past the provider's own checks.
  std::string tiff("II\x2A\x00", 4);
  tiff += std::string(64, '\0');
  // An image goes to the engine once, so raw holds a single TSV numbered 1, while the selection
  // picks page 2 from that TSV's pages.
  DocumentRequest t = request(BytesInput{make_bytes(tiff), "scan.tif"});
  t.pages = "2";
  t.include_raw = true;
  auto tif = run_sync(run_ocr(t));
  ASSERT_TRUE(tif.has_value()) << tif.error().message;
  ASSERT_EQ(tif->pages.size(), 1u);
  EXPECT_EQ(tif->pages[0].page_number, 2u);
  ASSERT_EQ(tif->raw->at("pages").size(), 1u);
  EXPECT_EQ(tif->raw->at("pages")[0].at("page_number"), 1);
}

// Page 1 worked through: the first line's box is x 100/1000 = 0.1 to 600/1000 = 0.6 and y 50/500 =
// 0.1 to 90/500 = 0.18. Its confidence is the mean of 0.9 and 0.7, skipping -1. The edge paragraph
// reaches 1200 and 600, so both far corners are capped at 1.0. Page 2 has width 0, which leaves
// every box empty instead of dividing by zero.
TEST_F(TesseractRunTest, BoxesConfidencesAndEmptyPages) {
  fake_tesseract(std::string(kHeader) +
                 // Page 1, 1000 x 500: one paragraph of two lines.
                 tsv_row(1, 1, 0, 0, 1000, 500) + tsv_row(3, 1, 100, 50, 500, 200) +
                 tsv_row(4, 1, 100, 50, 500, 40) + tsv_row(5, 1, 100, 50, 100, 40, "90", "one") +
                 tsv_row(5, 1, 250, 50, 100, 40, "70", "two") +
                 tsv_row(5, 1, 400, 50, 200, 40, "-1", "three") +
                 tsv_row(4, 1, 100, 150, 500, 40) + tsv_row(5, 1, 100, 150, 100, 40, "-1", "four") +
                 // A second paragraph, overflowing the page: its box is cut at 1.
                 tsv_row(3, 1, 900, 400, 300, 200) + tsv_row(4, 1, 900, 400, 300, 200) +
                 tsv_row(5, 1, 900, 400, 300, 200, "50", "edge") +
                 // Page 2 has width 0: no boxes. Page 3 is blank.
                 tsv_row(1, 2, 0, 0, 0, 300) + tsv_row(3, 2, 1, 1, 1, 1) +
                 tsv_row(4, 2, 1, 1, 1, 1) +
                 tsv_row(5, 2, 1, 1, 1, 1, "100", "nobox") + tsv_row(1, 3, 0, 0, 640, 480));
  std::string png = image("png", 30);
  auto ocr = run_sync(run_ocr(request(BytesInput{make_bytes(png), "a.png"})));
  ASSERT_TRUE(ocr.has_value()) << ocr.error().message;
  ASSERT_EQ(ocr->pages.size(), 3u);
  const OcrPage& p1 = ocr->pages[0];
  ASSERT_EQ(p1.lines.size(), 3u);
  EXPECT_EQ(p1.lines[0].text, "one two three");
  EXPECT_DOUBLE_EQ(*p1.lines[0].confidence, 0.8);  // the mean of the two that have one
  EXPECT_EQ(p1.lines[0].bbox, (BBox{0.1, 0.1, 0.6, 0.18}));
  EXPECT_EQ(p1.lines[1].confidence, std::nullopt);
  EXPECT_EQ(p1.lines[2].bbox, (BBox{0.9, 0.8, 1.0, 1.0}));
  ASSERT_EQ(p1.words.size(), 5u);
  EXPECT_EQ(p1.words[2].text, "three");
  EXPECT_EQ(p1.words[2].confidence, std::nullopt);
  EXPECT_EQ(p1.words[0].bbox, (BBox{0.1, 0.1, 0.2, 0.18}));
  // Page text joins words with one space and lines with one newline, with no extra gap between
  // paragraphs.
  EXPECT_EQ(p1.text, "one two three\nfour\nedge");
  const OcrPage& p2 = ocr->pages[1];
  EXPECT_EQ(p2.width, 0);
  EXPECT_EQ(p2.height, 300);
  EXPECT_EQ(p2.words[0].bbox, std::nullopt);
  EXPECT_EQ(p2.lines[0].bbox, std::nullopt);
  const OcrPage& p3 = ocr->pages[2];
  EXPECT_EQ(p3.text, "");
  EXPECT_TRUE(p3.lines.empty());
  EXPECT_EQ(ocr->usage.pages, 3u);
  EXPECT_EQ(ocr->metadata.at("tesseract_lang"), "eng");

  // Parse makes one block per paragraph, with the box taken from the paragraph row. Its bottom is
  // (50+200)/500 = 0.5. Markdown puts a blank line between blocks. The blank page 3 keeps its
  // number and size with no blocks.
  auto parsed = run_sync(run_parse(request(BytesInput{make_bytes(png), "a.png"})));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->pages.size(), 3u);
  const Page& q1 = parsed->pages[0];
  ASSERT_EQ(q1.blocks.size(), 2u);
  EXPECT_EQ(q1.blocks[0].content, "one two three\nfour");
  EXPECT_DOUBLE_EQ(*q1.blocks[0].confidence, 0.8);
  EXPECT_EQ(q1.blocks[0].bbox, (BBox{0.1, 0.1, 0.6, 0.5}));
  EXPECT_EQ(q1.markdown, "one two three\nfour\n\nedge");
  EXPECT_EQ(q1.width, 1000);
  EXPECT_EQ(parsed->pages[1].blocks[0].bbox, std::nullopt);
  const Page& q3 = parsed->pages[2];
  EXPECT_EQ(q3.page_number, 3u);
  EXPECT_EQ(q3.markdown, "");
  EXPECT_TRUE(q3.blocks.empty());
  EXPECT_EQ(q3.width, 640);
  EXPECT_EQ(parsed->usage.pages, 3u);
}

// Every case fails before the script is started. The .docx name fails because of its type, and the
// .png bytes fail because their content is not an image. Page 0 fails the selection, and "six"
// fails the psm check.
TEST_F(TesseractRunTest, InputsThatAreRefusedBeforeAnyProgramRuns) {
  fake_tesseract(std::string(kHeader));
  Error docx = ocr_error(request(BytesInput{make_bytes("PK\x03\x04 word processor"), "memo.docx"}));
  EXPECT_EQ(docx.kind, ErrorKind::input);
  EXPECT_FALSE(docx.retryable);
  EXPECT_EQ(docx.message,
            "tesseract only reads images and PDFs; 'memo.docx' is neither (convert it first, "
            "or use a parse provider)");
  EXPECT_EQ(docx.provider, "tesseract");  // filled in by the entry point

  // Named like an image but not one: tesseract would read such a file as a
  // list of further files to open.
  ByteBuffer listing = make_bytes("/etc/passwd.png\n/home/u/secret.png\n");
  Error list = ocr_error(request(BytesInput{listing, "list.png"}));
  EXPECT_EQ(list.kind, ErrorKind::input);
  EXPECT_EQ(list.message.rfind("tesseract only reads images and PDFs; 'list.png' is neither", 0),
            0u);

  // The lambda is called at once, so the page selection can be set on the request before it is
  // passed.
  Error pages = ocr_error([&] {
    auto r = request(BytesInput{make_bytes(image("png", 30)), "a.png"});
    r.pages = "0-2";
    return r;
  }());
  EXPECT_EQ(pages.kind, ErrorKind::input);

  Error psm = ocr_error(request(BytesInput{make_bytes("x"), "a.png"}, R"({"psm": "six"})"));
  EXPECT_EQ(psm.message, "tesseract: provider_options.psm must be an integer, got 'six'");

  EXPECT_FALSE(tesseract_ran());
  EXPECT_TRUE(leftovers().empty());  // the scratch directory was made and removed again
}

// A PDF pdftoppm cannot read, or a page past the end, is the caller's input error, and the message
// carries pdftoppm's exit code. A bad image that tesseract rejects is a retryable provider error.
TEST_F(TesseractRunTest, FailuresOfThePrograms) {
  ByteBuffer pdf = make_bytes(test::make_text_pdf(test::numbered_pages(2)));

  Error corrupt_pdf = ocr_error(request(BytesInput{make_bytes("%PDF-1.4 garbage"), "bad.pdf"}));
  EXPECT_EQ(corrupt_pdf.kind, ErrorKind::input);
  EXPECT_EQ(corrupt_pdf.message.rfind("pdftoppm could not read the input (exit 1): ", 0), 0u)
      << corrupt_pdf.message;
  EXPECT_EQ(corrupt_pdf.provider, "tesseract");

  std::string broken_png = image("png", 30).substr(0, 120);
  Error corrupt_png = ocr_error(request(BytesInput{make_bytes(broken_png), "cut.png"}));
  EXPECT_EQ(corrupt_png.kind, ErrorKind::provider);
  EXPECT_TRUE(corrupt_png.retryable);
  EXPECT_EQ(corrupt_png.message.rfind("tesseract exited with exit status: 1: ", 0), 0u)
      << corrupt_png.message;

  DocumentRequest past_end = request(BytesInput{pdf, "two.pdf"});
  past_end.pages = "5";
  Error past = ocr_error(past_end);
  EXPECT_EQ(past.kind, ErrorKind::input);
  EXPECT_EQ(past.message.rfind("pdftoppm could not read the input (exit 99): ", 0), 0u)
      << past.message;

  ::setenv("TESSERACT_CMD", "/nonexistent/tesseract", 1);
  Error no_tesseract = ocr_error(request(BytesInput{pdf, "two.pdf"}, R"({"dpi": 20})"));
  EXPECT_EQ(no_tesseract.kind, ErrorKind::provider);
  EXPECT_EQ(no_tesseract.message, "tesseract binary '/nonexistent/tesseract' not found on PATH: " +
                                      std::string(kTesseractHint));
  ::unsetenv("TESSERACT_CMD");

  ::setenv("PDFTOPPM_CMD", "vantorel-no-pdftoppm", 1);
  Error no_pdftoppm = ocr_error(request(BytesInput{pdf, "two.pdf"}));
  EXPECT_EQ(no_pdftoppm.message, "pdftoppm binary 'vantorel-no-pdftoppm' not found on PATH: " +
                                     std::string(kPdftoppmHint));

  // A pdftoppm that renders nothing.
  write_file(root / "silent-pdftoppm", "#!/bin/sh\nexit 0\n");
  ::chmod((root / "silent-pdftoppm").c_str(), 0700);
  ::setenv("PDFTOPPM_CMD", (root / "silent-pdftoppm").c_str(), 1);
  Error none = input_error("two.pdf: no pages to OCR (page selection None)");
  EXPECT_EQ(ocr_error(request(BytesInput{pdf, "two.pdf"})), with_provider(none, "tesseract"));
  DocumentRequest quoted = request(BytesInput{pdf, "two.pdf"});
  quoted.pages = "1-2";
  EXPECT_EQ(ocr_error(quoted).message, "two.pdf: no pages to OCR (page selection Some(\"1-2\"))");
  ::unsetenv("PDFTOPPM_CMD");

  // A tesseract whose TSV does not read.
  fake_tesseract("1\t2\t3\n");
  Error tsv = ocr_error(request(BytesInput{make_bytes(image("png", 30)), "a.png"}));
  EXPECT_EQ(tsv.message, "tesseract: malformed TSV row 1: '1\t2\t3'");
  EXPECT_TRUE(leftovers().empty());
}

// exec lets sleep take over the script's pid, so pid.txt names the very process that must die. A
// one-second deadline should end the call well inside twenty seconds.
TEST_F(TesseractRunTest, DeadlineKillsTheRunningChildAndRemovesTheScratchDirectory) {
  fake_tesseract(std::string(kHeader), "exec sleep 30\n");
  DocumentRequest r = request(BytesInput{make_bytes(image("png", 30)), "a.png"});
  r.timeout_secs = 1;
  auto started = std::chrono::steady_clock::now();
  Error e = ocr_error(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(e.kind, ErrorKind::timeout);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.message, "deadline exceeded while running tesseract");
  EXPECT_EQ(e.provider, "tesseract");

  pid_t pid = static_cast<pid_t>(std::stol(read_file(root / "pid.txt")));
  // ESRCH means no process at all, not even a zombie, so the provider also waited for the child.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);  // killed and reaped
  auto args = recorded_args();
  ASSERT_FALSE(args.empty());
  // The input file's parent directory is the scratch directory, and it must be removed even on
  // timeout.
  EXPECT_FALSE(fs::exists(fs::path(args[0]).parent_path()));  // the scratch directory is gone
  EXPECT_TRUE(leftovers().empty());
}

// Dead, or a zombie its new parent has not reaped yet.
bool gone(pid_t pid) {
  // Linux only: no /proc entry means the process is gone. The state field follows the last ')' and
  // one space, because the command name in parentheses may itself hold ')'. 'Z' marks a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0;
}

// The script writes its working directory and the octal mode of its first argument, the rendered
// page. It then waits on a background sleep, so only a kill reaching the whole process group can
// end that sleep. The recorded output shows the engine ran in the scratch directory on a page with
// mode 600.
TEST_F(TesseractRunTest, ChildrenRunInTheScratchDirectoryAndDieWithTheirGroup) {
  // The engine records where it runs and the mode of the page it was given,
  // then starts a child of its own and waits for it past the deadline.
  fake_tesseract(std::string(kHeader),
                 "pwd > '" + (root / "cwd.txt").string() + "'\n"
                 "stat -c %a \"$1\" > '" + (root / "mode.txt").string() + "'\n"
                 "sleep 30 &\n"
                 "echo $! > '" + (root / "sleeper.txt").string() + "'\n"
                 "wait\n");
  ByteBuffer pdf = make_bytes(test::make_text_pdf(test::numbered_pages(1)));
  DocumentRequest r = request(BytesInput{pdf, "one.pdf"}, R"({"dpi": 20})");
  // Long enough for a loaded machine to render the page and start the
  // engine before the deadline.
  r.timeout_secs = 5;
  Error e = ocr_error(r);
  EXPECT_EQ(e.kind, ErrorKind::timeout);

  auto args = recorded_args();
  ASSERT_FALSE(args.empty());
  fs::path scratch = fs::path(args[0]).parent_path();
  EXPECT_EQ(lines_of(read_file(root / "cwd.txt")), std::vector<std::string>{scratch.string()});
  EXPECT_EQ(lines_of(read_file(root / "mode.txt")), std::vector<std::string>{"600"});
  pid_t sleeper = static_cast<pid_t>(std::stol(read_file(root / "sleeper.txt")));
  // The sleeper's new parent may reap it later, so this polls every 20 ms for up to ten seconds
  // and counts a zombie as gone.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!gone(sleeper) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(sleeper));
  EXPECT_TRUE(leftovers().empty());
}

// Runs the real tesseract. The first case asks for a language that has no data file. The second
// points TESSDATA_PREFIX at a missing directory, so the searched path inside the engine's output
// shows that directory.
TEST_F(TesseractRunTest, AMissingLanguagePackIsNotRetryable) {
  EnvGuard data({"TESSDATA_PREFIX"});
  const std::string png = image("png", 30);
  struct Case {
    std::optional<std::string> tessdata;
    std::string lang;
    std::string searched;  // the data file the engine's own words name
  } cases[] = {
      {std::nullopt, "vantorel_xx", "vantorel_xx.traineddata"},
      // A wrong data directory shows in the excerpt.
      {(root / "no-tessdata").string(), "eng", (root / "no-tessdata" / "eng.traineddata").string()},
  };
  for (const auto& c : cases) {
    if (c.tessdata)
      ::setenv("TESSDATA_PREFIX", c.tessdata->c_str(), 1);
    else
      ::unsetenv("TESSDATA_PREFIX");
    Error e =
        ocr_error(request(BytesInput{make_bytes(png), "a.png"}, R"({"lang": ")" + c.lang + R"("})"));
    // Not retryable: the same call would fail again. The message keeps the engine's exit status
    // and its own output, then ends with advice naming the language.
    EXPECT_EQ(e.kind, ErrorKind::provider) << c.lang;
    EXPECT_FALSE(e.retryable) << c.lang;
    EXPECT_EQ(e.provider, "tesseract");
    EXPECT_EQ(e.message.rfind("tesseract exited with exit status: 1: ", 0), 0u) << e.message;
    EXPECT_NE(e.message.find(c.searched), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("Failed loading language '" + c.lang + "'"), std::string::npos)
        << e.message;
    // The package name swaps '_' for '-', so "vantorel_xx" gives tesseract-ocr-vantorel-xx.
    std::string package = c.lang;
    std::replace(package.begin(), package.end(), '_', '-');
    const std::string advice = "\ntesseract: language '" + c.lang +
                               "' is not installed; install its data (apt install tesseract-ocr-" +
                               package + ") or choose another language";
    ASSERT_GE(e.message.size(), advice.size());
    EXPECT_EQ(e.message.substr(e.message.size() - advice.size()), advice);
  }
  EXPECT_TRUE(leftovers().empty());
}

// Children run in the scratch directory, so relative names such as "bin/tesseract" and
// "./bin/pdftoppm" must resolve against the caller's directory. The directory is restored before
// the asserts.
TEST_F(TesseractRunTest, RelativeProgramsAreTakenFromTheCallersDirectory) {
  // The engines run in the scratch directory; the programs are named from
  // where the caller stands.
  fs::create_directories(root / "bin");
  fs::create_symlink("/usr/bin/tesseract", root / "bin" / "tesseract");
  fs::create_symlink("/usr/bin/pdftoppm", root / "bin" / "pdftoppm");
  const fs::path before = fs::current_path();
  fs::current_path(root);
  ::setenv("TESSERACT_CMD", "bin/tesseract", 1);
  ::setenv("PDFTOPPM_CMD", "./bin/pdftoppm", 1);
  ByteBuffer pdf = make_bytes(test::make_text_pdf({{{36, "Hello Tesseract"}}}));
  auto out = run_sync(run_ocr(request(BytesInput{pdf, "one.pdf"}, R"({"dpi": 150})")));
  fs::current_path(before);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_EQ(out->pages.size(), 1u);
  EXPECT_NE(lower(out->pages[0].text).find("hello"), std::string::npos) << out->pages[0].text;
}

// pdftoppm fails to allocate at 100000 dpi. The provider reports this as a non-retryable input
// error that names the dpi and keeps pdftoppm's words.
TEST_F(TesseractRunTest, AResolutionPdftoppmCannotRenderIsTheCallersError) {
  ByteBuffer pdf = make_bytes(test::make_text_pdf(test::numbered_pages(2)));
  Error e = ocr_error(request(BytesInput{pdf, "two.pdf"}, R"({"dpi": 100000})"));
  EXPECT_EQ(e.kind, ErrorKind::input);
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(e.provider, "tesseract");
  EXPECT_EQ(e.message.rfind("tesseract: provider_options.dpi 100000 is more than pdftoppm can "
                            "render for this document: pdftoppm cannot render the pages at 100000 "
                            "dpi: Bogus memory allocation size",
                            0),
            0u)
      << e.message;
  EXPECT_TRUE(leftovers().empty());
}

// The provider has no extraction, so run_extract answers unsupported_model.
TEST_F(TesseractRunTest, ExtractIsNotOffered) {
  ExtractRequest x;
  x.request = request(BytesInput{make_bytes("%PDF-1.4"), "a.pdf"});
  x.schema = Json::object();
  auto out = run_sync(run_extract(x));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::unsupported_model);
}

}  // namespace
}  // namespace vantorel

/*
 * Tests the provider table and the Provider base class: exact-id lookup, one shared implementation
 * per registry entry, and the errors the base gives for operations a provider does not override.
 * They also cover OCR derived from parse, test overrides of table rows, and how document inputs
 * are loaded and described. Each asynchronous call returns a Task that the test drives to
 * completion with run_sync. ParseOnly overrides only name and parse, so every other call on it
 * exercises the base. LoadBytesTest creates a per-process temporary directory in SetUp and removes
 * it in TearDown.
 */
#include "provider.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "builders.hpp"
#include "registry.hpp"
#include "runtime.hpp"

namespace vantorel {
namespace {

// The suffix that follows "provider/model" in the base's submit, retrieve and parse_webhook
// errors; ErrorTexts compares whole messages against it, so any change to the base wording must be
// made here too.
constexpr std::string_view kJobsTail =
    " has no asynchronous job API in Vantorel; use parse() (providers with jobs: reducto, "
    "extend, llamaparse, zorvane)";

// Gives a request non-empty bytes and a filename, the two things load_bytes requires of a
// BytesInput; only the model varies between calls.
DocumentRequest request_for(std::string model) {
  DocumentRequest r;
  r.input = BytesInput{make_bytes("%PDF-1.7"), "a.pdf"};
  r.model = std::move(model);
  return r;
}

// Records a non-fatal failure naming the id when the lookup misses, then returns nullptr so the
// caller's own assertion stops the test instead of dereferencing an empty optional.
ProviderHandle row(std::string_view id) {
  auto handle = provider_for_id(id);
  EXPECT_TRUE(handle.has_value()) << id;
  return handle ? *handle : nullptr;
}

// Parse answers what the test sets; every other operation is the base one.
class ParseOnly final : public Provider {
 public:
  explicit ParseOnly(Result<ParseResponse> answer) : answer_(std::move(answer)) {}
  std::string_view name() const override { return "docling"; }
  // Ignores the request and the model and yields the stored result, so ocr can be checked against
  // a known parse outcome, success or error.
  Task<Result<ParseResponse>> parse(DocumentRequest, std::string) const override {
    co_return answer_;
  }

 private:
  Result<ParseResponse> answer_;
};

// Lookup is exact: a case change, a surrounding space, an unlisted name and the empty string all
// fail with unsupported_model, quoting the id as given; for example, "" gives "unknown provider
// ''".
TEST(ProviderTableTest, ExactIdsOnly) {
  auto reducto = provider_for_id("reducto");
  ASSERT_TRUE(reducto.has_value());
  EXPECT_EQ((*reducto)->name(), "reducto");
  for (std::string_view id : {"Reducto", " reducto", "reducto ", "claude", ""}) {
    auto r = provider_for_id(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), make_error(ErrorKind::unsupported_model,
                                    "unknown provider '" + std::string(id) + "'"));
  }
}

// Looks each PROVIDERS entry up twice by its name and checks that the row reports that same name.
TEST(ProviderTableTest, EveryRegistryProviderHasItsRow) {
  std::set<std::string_view> seen;
  for (const ProviderInfo& info : PROVIDERS) {
    auto a = row(info.name);
    auto b = row(info.name);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name(), info.name);
    // Two lookups of one id must return the same object, so handles share one instance rather than
    // each call building a new provider.
    EXPECT_EQ(a.get(), b.get());  // the same implementation behind every handle
    seen.insert(a->name());
  }
  // A duplicated name in PROVIDERS would shrink the set below 20 and fail here even though every
  // single lookup succeeds.
  EXPECT_EQ(seen.size(), 20u);
}

// What a provider not built yet supplies itself, beyond parse; the rest
// falls to the base. Built providers have their own tests.
TEST(ProviderTableTest, OwnOperationsAreUnavailableAndTheRestIsBase) {
  // own_extract and own_jobs become the kOwnExtract and kOwnJobs flags: a flagged operation
  // answers "not available", and an unflagged one gets the base's error.
  struct Row {
    std::string_view id;
    bool own_extract;
    bool own_jobs;
  };
  const Row rows[] = {
      {"vllm", false, false},
      {"mathpix", false, false},
      {"gemini", true, false},
      {"extend", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.id));
    // The flags combine by bitwise or, so extend passes kOwnExtract | kOwnJobs and vllm passes 0.
    auto p = planned_provider(r.id, (r.own_extract ? kOwnExtract : 0u) |
                                        (r.own_jobs ? kOwnJobs : 0u));
    ASSERT_TRUE(p);
    // The expected error also sets its provider field to the id, to match the planned provider's
    // error as a whole.
    Error unavailable = make_error(ErrorKind::unsupported_model,
                                   std::string(r.id) + ": provider not available in this build");
    unavailable.provider = std::string(r.id);

    // parse and ocr are unavailable for every row, whatever its flags.
    EXPECT_EQ(run_sync(p->parse(request_for("m"), "m")).error(), unavailable);
    EXPECT_EQ(run_sync(p->ocr(request_for("m"), "m")).error(), unavailable);

    ExtractRequest er{request_for("m"), Json::object()};
    Error extract = run_sync(p->extract(er, "m")).error();
    // Only rows that claim extract report unavailable; the others get the base's unsupported-mode
    // error for Mode::extract.
    EXPECT_EQ(extract,
              r.own_extract ? unavailable : unsupported_mode_error(r.id, "m", Mode::extract));

    // submit, retrieve and parse_webhook share one expected error, chosen by own_jobs.
    Error jobs = r.own_jobs ? unavailable : no_job_api_error(r.id, "m");
    EXPECT_EQ(run_sync(p->submit(request_for("m"), "m")).error(), jobs);
    JobHandle job = new_job_handle(std::string(r.id), "m", "job-1");
    EXPECT_EQ(run_sync(p->retrieve(job, request_for("m"), "m")).error(), jobs);
    EXPECT_EQ(p->parse_webhook("m", Json::object()).error(), jobs);
  }
}

// Checks the base's error texts through real rows that leave these operations to the base.
TEST(ProviderBaseTest, ErrorTexts) {
  Error submit = run_sync(row("mistral")->submit(request_for("mistral"), "ocr-latest")).error();
  EXPECT_EQ(submit.kind, ErrorKind::unsupported_model);
  EXPECT_EQ(submit.message, "mistral/ocr-latest" + std::string(kJobsTail));
  EXPECT_EQ(submit.provider, "mistral");
  // Base errors are not retryable and carry neither a status code nor a job id.
  EXPECT_FALSE(submit.retryable);
  EXPECT_FALSE(submit.status_code);
  EXPECT_FALSE(submit.job_id);

  // A default JobHandle is enough, because the expected message contains only the provider id and
  // the model.
  JobHandle odd;  // nothing in it is read
  Error retrieve =
      run_sync(row("tesseract")->retrieve(odd, DocumentRequest{}, "default")).error();
  EXPECT_EQ(retrieve.message, "tesseract/default" + std::string(kJobsTail));

  // The payload's shape never matters: an object, a string, null and an array all get the same
  // jobs error.
  for (const Json& payload : {Json::object(), Json("not an object"), Json(), Json::array()}) {
    Error webhook = row("azure")->parse_webhook("layout", payload).error();
    EXPECT_EQ(webhook.message, "azure/layout" + std::string(kJobsTail));
    EXPECT_EQ(webhook.provider, "azure");
  }

  Error extract =
      run_sync(row("datalab")->extract(ExtractRequest{request_for("datalab"), Json::object()},
                                       "balanced"))
          .error();
  EXPECT_EQ(extract.message, "datalab/balanced does not implement mode 'extract'");
  EXPECT_EQ(extract.provider, "datalab");
  EXPECT_EQ(extract.kind, ErrorKind::unsupported_model);
  EXPECT_FALSE(extract.retryable);
}

// On a provider that implements only parse, ocr returns text_response_from_parse of the parse
// result: "Hello world" becomes one line of two words, with usage and raw carried over.
TEST(ProviderBaseTest, OcrConvertsTheParseResult) {
  ParseResponse parsed;
  parsed.id = "id-1";
  parsed.provider = "docling";
  parsed.model = "docling/default";
  Page page;
  page.page_number = 1;
  page.text = "Hello world";
  page.markdown = "# Hello world";
  page.blocks.push_back(Block{BlockType::title, "# Hello world", std::nullopt, std::nullopt,
                              std::nullopt, 1});
  parsed.pages.push_back(page);
  parsed.usage.pages = 1;
  parsed.raw = Json{{"k", 1}};
  ParseOnly p{parsed};
  auto ocr = run_sync(p.ocr(request_for("docling"), "default"));
  ASSERT_TRUE(ocr.has_value()) << ocr.error().message;
  auto expected = text_response_from_parse(parsed).value();
  ASSERT_EQ(ocr->pages.size(), 1u);
  EXPECT_EQ(ocr->text, expected.text);
  EXPECT_EQ(ocr->pages[0].text, "Hello world");
  ASSERT_EQ(ocr->pages[0].lines.size(), 1u);
  EXPECT_EQ(ocr->pages[0].lines[0].text, "Hello world");
  EXPECT_EQ(ocr->pages[0].words.size(), 2u);
  EXPECT_EQ(ocr->usage.pages, 1u);
  EXPECT_EQ(ocr->raw, parsed.raw);
}

// A failed parse reaches the caller of ocr unchanged: kind, retryable flag, status code 429 and
// job id all survive.
TEST(ProviderBaseTest, OcrPassesTheParseErrorOnUnchanged) {
  Error limited = make_error(ErrorKind::rate_limit, "slow down", true);
  limited.status_code = 429;
  limited.job_id = "j";
  ParseOnly p{fail(limited)};
  auto ocr = run_sync(p.ocr(request_for("docling"), "default"));
  ASSERT_FALSE(ocr.has_value());
  EXPECT_EQ(ocr.error(), limited);  // no provider added here
}

// set_provider_for_tests replaces only the named row, and passing nullptr brings back the built-in
// implementation.
TEST(ProviderTableTest, TestOverrideAndRestore) {
  auto fake = std::make_shared<const ParseOnly>(fail(input_error("fake")));
  set_provider_for_tests("docling", fake);
  EXPECT_EQ(row("docling").get(), fake.get());
  EXPECT_NE(row("vllm").get(), fake.get());
  set_provider_for_tests("docling", nullptr);
  EXPECT_NE(row("docling").get(), fake.get());
  EXPECT_EQ(row("docling")->name(), "docling");
}

class LoadBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes apart; each test in one process
    // recreates the directory and then removes it.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantorel-provider-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(LoadBytesTest, PathBytesAndUrl) {
  std::string path = write("doc.pdf", "%PDF-1.7 body");
  // load_bytes yields a Result that holds an optional buffer; for a path, the optional is filled.
  auto loaded = run_sync(load_bytes(PathInput{path}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  // Three dereferences: the Result, the optional, and then the buffer pointer to its bytes.
  EXPECT_EQ(***loaded, "%PDF-1.7 body");

  ByteBuffer shared = make_bytes("abc");
  auto bytes = run_sync(load_bytes(BytesInput{shared, "a.txt"}));
  ASSERT_TRUE(bytes.has_value() && bytes->has_value());
  // Comparing the pointers shows that a BytesInput buffer is passed through, not copied.
  EXPECT_EQ(bytes->value().get(), shared.get());  // the same buffer, not a copy

  // A well-formed URL loads no bytes: the Result succeeds with an empty optional.
  auto url = run_sync(load_bytes(UrlInput{"https://example.com/a.pdf?sig=1"}));
  ASSERT_TRUE(url.has_value());
  EXPECT_FALSE(url->has_value());
}

TEST_F(LoadBytesTest, Failures) {
  std::string empty = write("empty.pdf", "");
  auto e = run_sync(load_bytes(PathInput{empty}));
  ASSERT_FALSE(e.has_value());
  // An empty file is an input error that names the path.
  EXPECT_EQ(e.error(), input_error(empty + " is empty"));

  std::string missing = (dir_ / "missing.pdf").string();
  auto m = run_sync(load_bytes(PathInput{missing}));
  ASSERT_FALSE(m.has_value());
  // The text after "path: " depends on the system, so only the prefix is fixed.
  EXPECT_TRUE(m.error().message.starts_with("cannot read " + missing + ": "))
      << m.error().message;
  EXPECT_EQ(m.error().kind, ErrorKind::input);

  EXPECT_EQ(run_sync(load_bytes(BytesInput{make_bytes(""), ""})).error().message,
            "input bytes are empty");
  // A filename made only of spaces counts as missing.
  EXPECT_EQ(run_sync(load_bytes(BytesInput{make_bytes("x"), "  "})).error().message,
            "filename is required for bytes input");
  EXPECT_TRUE(run_sync(load_bytes(UrlInput{"no scheme"})).error().message.starts_with(
      "invalid URL "));
}

// The call's deadline reaches the read on the blocking pool.
TEST_F(LoadBytesTest, ReadingStopsAtTheDeadline) {
  // 3 << 20 is 3,145,728 bytes of 'x'.
  std::string path = write("big.pdf", std::string(3 << 20, 'x'));
  // Built from a time five seconds in the past and a budget of one second, so the deadline has
  // passed before the read begins.
  const Deadline passed{runtime_now() - std::chrono::seconds(5), std::chrono::seconds(1)};
  auto late = run_sync(load_bytes(PathInput{path}, passed));
  ASSERT_FALSE(late.has_value());
  // The timeout names the path and is marked retryable.
  EXPECT_EQ(late.error(),
            make_error(ErrorKind::timeout, "deadline exceeded while reading " + path, true));
  // start_deadline(600) leaves ample time, so the same file loads in full.
  auto in_time = run_sync(load_bytes(PathInput{path}, start_deadline(600)));
  ASSERT_TRUE(in_time.has_value()) << in_time.error().message;
  EXPECT_EQ((***in_time).size(), size_t{3} << 20);
}

// A path is returned as is, bytes as the filename plus their size ("12345" gives 5 bytes), and a
// URL without its user-info, query or fragment.
TEST(DescribeInputTest, Forms) {
  EXPECT_EQ(describe_input(PathInput{"/tmp/scan one.pdf"}), "/tmp/scan one.pdf");
  EXPECT_EQ(describe_input(BytesInput{make_bytes("12345"), "a.pdf"}), "a.pdf (5 bytes)");
  EXPECT_EQ(describe_input(UrlInput{"https://example.com/doc.pdf"}),
            "https://example.com/doc.pdf");
  // Pre-signed URLs carry their tokens in the query and the user-info.
  EXPECT_EQ(describe_input(UrlInput{"https://user:pw@bucket.example.com/doc.pdf?X-Sig=abc#p"}),
            "https://bucket.example.com/doc.pdf");
}

}  // namespace
}  // namespace vantorel

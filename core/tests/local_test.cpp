// The local-engine toolkit: input kinds and image sizes, scratch directories,
// input download, the child-process runner (real programs: sh, sleep, cat)
// and PDF rendering with the real pdftoppm on PDFs the tests write.
#include "local.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"
#include "support/text_pdf.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::read_file;
using test::write_file;

// A private directory for one test, and TMPDIR pointed into it so the
// scratch directories of the code under test land where the test can see.
class LocalTest : public ::testing::Test {
 protected:
  // mkdtemp creates a fresh directory that only this user can enter. The ASSERT stops the test if
  // it fails. TMPDIR is saved here so TearDown can put back exactly what was there before.
  void SetUp() override {
    char tmpl[] = "/tmp/vantorel-local-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    tmp = root / "tmp";
    fs::create_directories(tmp);
    // The value is copied into a string, because the pointer getenv returns need not stay valid
    // after the setenv below.
    const char* old = std::getenv("TMPDIR");
    if (old) saved_tmpdir = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // Puts TMPDIR back, or unsets it if it was unset, so later tests see the process environment as
  // it was. remove_all then deletes root, with tmp and anything a test left under it.
  void TearDown() override {
    if (saved_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(root);
  }

  // Entries left under the scratch parent.
  std::vector<fs::path> leftovers() const {
    // Lists only the direct children of tmp. Scratch directories are made there, so an empty list
    // means each one was removed.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
    return out;
  }

  // A shell script run by /bin/sh, so the test never depends on exec bits.
  LocalCommand sh(std::string script, std::vector<int> input_codes = {}) const {
    // The provider, label and hint set here reappear in the error fields and messages the failure
    // tests compare. input_error_codes lists the exit codes reported as input errors: with {1, 3},
    // exit 3 gives ErrorKind::input while exit 2 gives ErrorKind::provider.
    LocalCommand c;
    c.provider = "testprov";
    c.program = "/bin/sh";
    c.args = {"-c", std::move(script)};
    c.label = "tool";
    c.hint = "install tool";
    c.input_error_codes = std::move(input_codes);
    return c;
  }

  Result<std::string> run(LocalCommand c, double timeout_secs = 30) const {
    // Turns a timeout in seconds into a deadline and blocks until the command ends. The default of
    // 30 seconds only matters if a test hangs.
    return run_sync(local_run_command(std::move(c), start_deadline(timeout_secs)));
  }

  // One page of `pdf` rendered by pdftoppm as PNG or JPEG.
  std::string render(const std::string& pdf, const std::string& format, int dpi = 50) const {
    // Each format gets its own directory, so the PNG and JPEG renderings of one PDF never
    // overwrite each other's input or output.
    fs::path dir = root / ("render-" + format);
    fs::create_directories(dir);
    write_file(dir / "in.pdf", pdf);
    LocalCommand c;
    c.program = "pdftoppm";
    c.args = {"-r", std::to_string(dpi), "-" + format, "-singlefile", (dir / "in.pdf").string(),
              (dir / "out").string()};
    c.label = "pdftoppm";
    auto ok = run(std::move(c));
    // EXPECT rather than ASSERT, because this helper returns a value; the error message is shown
    // when the run fails.
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
    // pdftoppm writes JPEG output with the extension .jpg, not .jpeg, hence the name chosen here.
    return read_file(dir / (format == "png" ? "out.png" : "out.jpg"));
  }

  fs::path root, tmp;
  std::optional<std::string> saved_tmpdir;
};

Result<ByteBuffer> fetch(DocumentInput input) {
  // Every fetch uses provider "t" and a five-second deadline, which is plenty for local files and
  // the fake server.
  return run_sync(local_fetch_input("t", std::move(input), start_deadline(5)));
}

Result<std::vector<RasterPage>> rasterize(std::string program, ByteBuffer pdf, fs::path dir,
                                          std::optional<std::string> pages = std::nullopt) {
  std::optional<PageSelection> sel;
  if (pages) sel = *parse_page_selection(*pages);
  return run_sync(local_rasterize_pdf("t", std::move(program), std::move(pdf), std::move(dir),
                                      std::move(sel), 36, start_deadline(60)));
}

// Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so
// ESRCH here means the child was also reaped, not just killed.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls every 10 ms, up to 500 times (about five seconds). It returns -1 on timeout, which the
// callers' ASSERT_GT rejects.
pid_t wait_for_pid_file(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::string text = read_file(p);
    // The shell's echo ends with a newline, so requiring one keeps a half-written number from
    // being parsed.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A command run as a call of its own, with what it delivers once it ends.
struct SpawnedCommand {
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional stays empty until the callback has run. The inner one is empty when the
  // call was cancelled and delivered nothing, and otherwise holds the command's result.
  std::optional<std::optional<Result<std::string>>> outcome;
  CallHandle call;

  explicit SpawnedCommand(LocalCommand command) {
    // The callback captures this, so the object must outlive the call. The mutex guards outcome
    // between the callback's thread and the test thread.
    call = spawn_call<std::string>(local_run_command(std::move(command), start_deadline(60)),
                                   [this](std::optional<Result<std::string>> r) {
                                     std::lock_guard lock(mu);
                                     outcome.emplace(std::move(r));
                                     cv.notify_all();
                                   });
  }
  bool ended_within(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    // The predicate form returns true even if the outcome arrived before the wait began, and it
    // ignores spurious wakeups. It returns false only when the limit passes first.
    return cv.wait_for(lock, limit, [&] { return outcome.has_value(); });
  }
};

// ---- Inputs ---------------------------------------------------------------

TEST(LocalInputKind, SignaturesFirstThenTheExtension) {
  // The TIFF rows below are built with explicit lengths because they contain a NUL byte that a
  // plain literal would cut off. "file.pdf/." counts as PDF while "file.pdf/.." does not, matching
  // how local_file_extension takes the last ordinary path component.
  const std::string png("\x89PNG\r\n\x1A\n", 8);
  struct Case {
    std::string bytes;
    std::string name;
    InputKind want;
  } cases[] = {
      {"%PDF-1.7 rest", "scan.png", InputKind::pdf},  // the signature wins over the name
      {png, "doc.pdf", InputKind::image},
      {"GIF89a...", "", InputKind::image},
      {std::string("II\x2A\x00xx", 6), "", InputKind::image},
      {std::string("MM\x00\x2Axx", 6), "", InputKind::image},
      {"RIFF\x10\x00\x00\x00WAVEfmt ", "song.wav", InputKind::image},  // any RIFF file
      {"\xFF\xD8\xFF\xE0", "", InputKind::image},
      {"\xFF\xD8\xFF", "", InputKind::image},  // three bytes
      {"BM", "", InputKind::image},
      {"BMx", "", InputKind::image},
      {"P6\n3 2\n255\n", "", InputKind::image},
      {"P7", "", InputKind::other},
      {"plain text", "SCAN.TIFF", InputKind::image},
      {"plain text", "notes.txt", InputKind::other},
      {"plain text", ".pdf", InputKind::other},  // a leading dot is no extension
      {"plain text", "dir/file.PDF", InputKind::pdf},
      {"plain text", "file.pdf/.", InputKind::pdf},
      {"plain text", "file.pdf/..", InputKind::other},
      {"plain text", "report", InputKind::other},
      {"x", "one.jpeg", InputKind::image},  // a single byte: the name decides
      {"x", "one.doc", InputKind::other},
      {"", "photo.JP2", InputKind::image},
      {"", "a.b.webp", InputKind::image},
  };
  // The byte count is printed instead of the bytes, because several of them are binary.
  for (const auto& c : cases)
    EXPECT_EQ(local_input_kind(c.bytes, c.name), c.want) << c.name << " / " << c.bytes.size();
}

TEST(LocalFileExtension, LastOrdinaryComponent) {
  // An absent extension (nullopt) differs from an empty one: "trailing." yields "". A name that
  // starts with a dot has none, and trailing separators are skipped, as in "x.png//".
  EXPECT_EQ(local_file_extension("photo.JPG"), "JPG");
  EXPECT_EQ(local_file_extension("/x/y/archive.tar.gz"), "gz");
  EXPECT_EQ(local_file_extension("a.b/.hidden"), std::nullopt);
  EXPECT_EQ(local_file_extension("scan"), std::nullopt);
  EXPECT_EQ(local_file_extension("trailing."), "");
  EXPECT_EQ(local_file_extension("x.png//"), "png");
  EXPECT_EQ(local_file_extension(""), std::nullopt);
  // An invalid UTF-8 byte comes back as the UTF-8 encoding of the replacement character U+FFFD.
  EXPECT_EQ(local_file_extension("bad.\xFF"), "\xEF\xBF\xBD");
}

TEST_F(LocalTest, ImageSizesOfRealAndCraftedImages) {
  // 200 x 100 points at 72 dpi: 200 x 100 pixels.
  std::string pdf = test::make_text_pdf({{{20, "Hi"}}}, 200, 100);
  // At 72 dpi one point is one pixel, so the page's 200 x 100 points give the expected size in
  // both formats.
  EXPECT_EQ(local_image_size(render(pdf, "png", 72)), (ImageSize{200, 100}));
  EXPECT_EQ(local_image_size(render(pdf, "jpeg", 72)), (ImageSize{200, 100}));

  // 8 signature bytes, a 4-byte length, "IHDR", then width at bytes 16 to 19 (0x00000100 = 256)
  // and height at 20 to 23 (0x00000080 = 128). The whole header is 24 bytes.
  std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x01\x00\0\0\0\x80", 24);
  EXPECT_EQ(local_image_size(png), (ImageSize{256, 128}));
  std::string zero_width = png;
  // Bytes 18 and 19 hold the 0x01 and 0x00 of the width, so zeroing them makes the width 0, and a
  // zero dimension gives no size.
  zero_width[18] = zero_width[19] = '\0';
  EXPECT_EQ(local_image_size(zero_width), std::nullopt);
  // 23 bytes end inside the height field.
  EXPECT_EQ(local_image_size(png.substr(0, 23)), std::nullopt);

  // SOI, an APP0 segment to skip, a fill byte, then SOF0 with 0x20 x 0x40.
  std::string jpeg(
      "\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xFF\xC0\x00\x11\x08\x00\x40\x00\x20\x03\x00\x00", 21);
  // SOF0 stores the height (0x0040) before the width (0x0020), so the expected result is 32 wide
  // by 64 high. The APP0 length of 4 covers bytes 4 to 7, the FF at byte 8 is the fill byte, and
  // byte 10 holds the frame marker.
  EXPECT_EQ(local_image_size(jpeg), (ImageSize{0x20, 0x40}));
  std::string dht = jpeg;
  dht[10] = '\xC4';  // a Huffman table is no frame: the walk runs out of bytes
  EXPECT_EQ(local_image_size(dht), std::nullopt);
  // Eleven bytes stop right after the SOF0 marker, before its length and dimensions.
  EXPECT_EQ(local_image_size(jpeg.substr(0, 11)), std::nullopt);
  std::string no_marker = jpeg;
  // Byte 2 is the FF that starts the first marker after SOI; without it the walk finds no marker.
  no_marker[2] = '\x00';
  EXPECT_EQ(local_image_size(no_marker), std::nullopt);
  // A GIF header is recognised as an image by local_input_kind but gets no size here.
  EXPECT_EQ(local_image_size("GIF89a\x01\x00\x01\x00"), std::nullopt);
  EXPECT_EQ(local_image_size(""), std::nullopt);
}

TEST_F(LocalTest, FetchInputReadsPathsAndBytes) {
  write_file(root / "doc.pdf", "%PDF-1.4 file");
  auto from_path = fetch(PathInput{(root / "doc.pdf").string()});
  ASSERT_TRUE(from_path.has_value());
  EXPECT_EQ(**from_path, "%PDF-1.4 file");

  ByteBuffer data = make_bytes("bytes");
  auto from_bytes = fetch(BytesInput{data, "a.png"});
  ASSERT_TRUE(from_bytes.has_value());
  // Pointer equality shows that the BytesInput buffer is shared with the result.
  EXPECT_EQ(from_bytes->get(), data.get());  // handed on, not copied

  auto missing = fetch(PathInput{(root / "nope.pdf").string()});
  ASSERT_FALSE(missing.has_value());
  // A missing file is the caller's input problem, not the provider's.
  EXPECT_EQ(missing.error().kind, ErrorKind::input);
}

TEST_F(LocalTest, FetchInputDownloadsUrls) {
  FakeHttpServer fake;
  fake.route("GET", "/doc.pdf", FakeResponse::text(200, "%PDF-1.4 remote"));
  fake.route("GET", "/missing.pdf", FakeResponse::text(404, "no such page"));
  fake.route("GET", "/empty.pdf", FakeResponse::text(204, ""));

  auto ok = fetch(UrlInput{fake.url("/doc.pdf?sig=secret")});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(**ok, "%PDF-1.4 remote");
  ASSERT_EQ(fake.request_count(), 1u);
  // The query string reaches the server unchanged.
  EXPECT_EQ(fake.requests()[0].target, "/doc.pdf?sig=secret");

  auto missing = fetch(UrlInput{fake.url("/missing.pdf?sig=secret")});
  ASSERT_FALSE(missing.has_value());
  // The error names the URL without its query string, so the ?sig= part never appears in error
  // text.
  EXPECT_EQ(missing.error(),
            input_error("could not download " + fake.url("/missing.pdf") + ": HTTP 404"));

  auto empty = fetch(UrlInput{fake.url("/empty.pdf")});
  ASSERT_FALSE(empty.has_value());
  // A success status with an empty body is still refused as an input error.
  EXPECT_EQ(empty.error(), input_error(fake.url("/empty.pdf") + " returned an empty body"));
}

// ---- Scratch directories --------------------------------------------------

TEST_F(LocalTest, ScratchDirIsPrivateUniqueAndRemovedWithItsContents) {
  auto a = run_sync(local_scratch_dir("tesseract"));
  auto b = run_sync(local_scratch_dir("tesseract"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().parent_path(), tmp);
  std::string name = a->path().filename().string();
  // The prefix, the provider name and a dash are followed by a 36-character UUID.
  ASSERT_EQ(name.size(), std::string("vantorel-tesseract-").size() + 36);
  EXPECT_EQ(name.rfind("vantorel-tesseract-", 0), 0u);
  // Index 19 is the start of the UUID, and index 14 within it, after "xxxxxxxx-xxxx-", holds the
  // version digit.
  EXPECT_EQ(name[19 + 14], '4');  // UUID version 4

  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  // Private to the owner whatever the process umask is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(a->path() / "sub");
  write_file(a->path() / "sub" / "page-1.png", "x");
  fs::path pa = a->path(), pb = b->path();
  {
    // Leaving the inner block destroys moved, and that is what deletes pa together with
    // sub/page-1.png. The emptied source deletes nothing.
    ScratchDir moved = std::move(*a);  // ownership moves; the source owns nothing
    EXPECT_TRUE(a->path().empty());
    EXPECT_TRUE(fs::exists(pa));
  }
  EXPECT_FALSE(fs::exists(pa));
  *b = ScratchDir();  // moved onto: the old directory goes
  EXPECT_FALSE(fs::exists(pb));
  // Both directories are gone and nothing else was left under tmp.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LocalTest, ScratchDirIsInTmpdirOnlyWhenItIsADirectoryAndReportsFailures) {
  write_file(root / "plain-file", "x");
  fs::create_directory_symlink(tmp, root / "link");
  fs::create_directory_symlink(root / "gone", root / "dangling");
  struct Case {
    std::optional<std::string> tmpdir;  // nothing: unset
    fs::path parent;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {(tmp / "a" / "b").string(), "/tmp"},  // missing, and its parent too
      {(root / "plain-file").string(), "/tmp"},
      {(root / "dangling").string(), "/tmp"},
      {(root / "link").string(), root / "link"},
  };
  // Each TMPDIR value is tried in turn. Only an existing directory, even one reached through a
  // symlink, is used; unset, empty, missing, plain-file and dangling values all fall back to /tmp.
  // The parent is compared as given, so a symlink stays unresolved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    if (c.tmpdir)
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::path made;
    {
      auto dir = run_sync(local_scratch_dir("vllm"));
      // The scratch directory is made and checked inside this block, and the block's end must
      // remove it again.
      ASSERT_TRUE(dir.has_value()) << dir.error().message;
      made = dir->path();
      EXPECT_EQ(made.parent_path(), c.parent);
      EXPECT_TRUE(fs::is_directory(made));
    }
    EXPECT_FALSE(fs::exists(made));
  }
  // None of the caller's paths was made or replaced.
  EXPECT_FALSE(fs::exists(tmp / "a"));
  // The dangling symlink's target was not created while testing TMPDIR.
  EXPECT_FALSE(fs::exists(root / "gone"));
  EXPECT_TRUE(fs::is_regular_file(root / "plain-file"));

  // A directory that takes no new entries, whoever asks.
  ::setenv("TMPDIR", "/proc", 1);
  // No one can create a directory in /proc, so this fails even for root.
  auto bad = run_sync(local_scratch_dir("vllm"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::input);
  // Only the prefix is compared, because a random UUID follows it.
  EXPECT_EQ(bad.error().message.rfind("cannot create scratch directory /proc/vantorel-vllm-", 0), 0u)
      << bad.error().message;
}

// ---- Child processes ------------------------------------------------------

TEST_F(LocalTest, RunCommandReturnsStandardOutputAndPassesArgumentsVerbatim) {
  // Only standard output is returned; standard error is dropped when the exit status is 0.
  auto ok = run(sh("printf 'out'; printf 'noise' >&2"));
  EXPECT_EQ(ok, "out");

  // No shell sees the arguments: each arrives whole, as written.
  LocalCommand echo = sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done", {});
  // With sh -c the first argument after the script becomes $0, so "argv0" is not in "$@" and is
  // not printed.
  echo.args.push_back("argv0");
  for (std::string a : {"two words", "$(touch pwned)", "; rm -rf x", "-v", "'q\"", ""})
    echo.args.push_back(a);
  EXPECT_EQ(run(echo), "[two words][$(touch pwned)][; rm -rf x][-v]['q\"][]");
  // Checked relative to the test's own working directory, where an expanded $(touch pwned) would
  // have created the file.
  EXPECT_FALSE(fs::exists("pwned"));

  LocalCommand nul = sh("true");
  // An argument with an embedded NUL cannot be passed as a C string to the program, so it is
  // refused as an input error.
  nul.args.push_back(std::string("a\0b", 3));
  auto refused = run(nul);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::input);
}

TEST_F(LocalTest, RunCommandEnvironmentAndStandardInput) {
  ::setenv("VANTOREL_LOCAL_KEEP", "kept", 1);
  ::setenv("VANTOREL_LOCAL_OVERRIDE", "old", 1);
  LocalCommand c = sh("printf '%s|%s|%s' \"$VANTOREL_LOCAL_KEEP\" \"$VANTOREL_LOCAL_OVERRIDE\" "
                      "\"$VANTOREL_LOCAL_NEW\"");
  c.env = {{"VANTOREL_LOCAL_OVERRIDE", "new"}, {"VANTOREL_LOCAL_NEW", "added"}};
  // The child inherits the parent environment. env replaces matching names and adds new ones,
  // giving "kept|new|added".
  EXPECT_EQ(run(c), "kept|new|added");
  ::unsetenv("VANTOREL_LOCAL_KEEP");
  ::unsetenv("VANTOREL_LOCAL_OVERRIDE");

  // Standard input is the null device: cat ends at once.
  LocalCommand cat;
  // With no arguments cat reads standard input, so without the null device it would wait on the
  // test's own input.
  cat.program = "cat";
  cat.label = "cat";
  EXPECT_EQ(run(cat), "");
}

TEST_F(LocalTest, RunCommandDrainsBothPipesAtOnce) {
  // 4 MiB on each stream, interleaved: a runner that read one pipe to its
  // end before the other would stall the child on a full pipe.
  auto big = run(sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; "
                    "head -c 65536 /dev/zero >&2; i=$((i+1)); done"));
  ASSERT_TRUE(big.has_value()) << big.error().message;
  // 64 chunks of 65536 bytes on standard output. The same amount went to standard error and is not
  // returned.
  EXPECT_EQ(big->size(), size_t{64} * 65536);
}

TEST_F(LocalTest, RunCommandFailures) {
  struct Case {
    std::string script;
    ErrorKind kind;
    bool retryable;
    std::string message;
  } cases[] = {
      {"echo 'bad page' >&2; exit 3", ErrorKind::input, false,
       "tool could not read the input (exit 3): bad page"},
      {"printf 'e1\\ne2\\n' >&2; exit 2", ErrorKind::provider, true,
       "tool exited with exit status: 2: e1\ne2"},
      {"echo 'ignored' >&2; exit 127", ErrorKind::provider, true,
       "tool binary '/bin/sh' could not be run (exit 127): install tool"},
      {"kill -9 $$", ErrorKind::provider, true, "tool exited with signal: 9 (SIGKILL): "},
      {"for i in 1 2 3 4 5 6 7 8; do echo line$i >&2; done; exit 4", ErrorKind::provider, true,
       "tool exited with exit status: 4: line1\nline2\nline3\nline4\nline5\n... (3 more lines)"},
      {"printf '\\n  \\n\\n' >&2; exit 5", ErrorKind::provider, true,
       "tool exited with exit status: 5: "},
  };
  for (const auto& c : cases) {
    // Exit codes 1 and 3 count as input errors. 127 is read as "could not be run" and ignores
    // standard error in favour of the hint. Standard error is cut to five lines plus a count, and
    // whitespace-only output leaves an empty excerpt.
    auto r = run(sh(c.script, {1, 3}));
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_EQ(r.error().kind, c.kind) << c.script;
    EXPECT_EQ(r.error().retryable, c.retryable) << c.script;
    EXPECT_EQ(r.error().message, c.message) << c.script;
    EXPECT_EQ(r.error().provider, "testprov");
    // A local run has no HTTP status.
    EXPECT_EQ(r.error().status_code, std::nullopt);
  }
}

TEST_F(LocalTest, RunCommandCannotStartTheProgram) {
  LocalCommand missing = sh("");
  // Without arguments the program is run directly, not through /bin/sh, so the lookup failure is
  // the runner's own.
  missing.program = "vantorel-no-such-program";
  missing.args.clear();
  auto r = run(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::provider);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().message,
            "tool binary 'vantorel-no-such-program' not found on PATH: install tool");
  EXPECT_EQ(r.error().provider, "testprov");

  missing.program = (root / "absent").string();
  // An absolute path that does not exist gets the same "not found on PATH" message as a bare name.
  EXPECT_EQ(run(missing).error().message,
            "tool binary '" + missing.program + "' not found on PATH: install tool");

  write_file(root / "not-executable", "#!/bin/sh\n");
  ::chmod((root / "not-executable").c_str(), 0600);
  // The file exists but has no execute bit, so the failure is reported as a start error with the
  // system's text, not as "not found".
  missing.program = (root / "not-executable").string();
  EXPECT_EQ(run(missing).error().message,
            "could not start tool ('" + missing.program + "'): Permission denied");
}

TEST_F(LocalTest, RelativeProgramsAreFoundFromTheCallersDirectory) {
  // The child runs in `cwd`; a relative program or PATH entry still means
  // what it means where the caller stands.
  fs::create_directories(root / "bin");
  fs::create_directories(root / "work");
  write_file(root / "bin" / "tool", "#!/bin/sh\npwd\n");
  ::chmod((root / "bin" / "tool").c_str(), 0700);
  // PATH may be unset, and getenv then returns null, which would not build a string.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path before = fs::current_path();
  struct Case {
    fs::path caller_dir;
    std::string path;  // PATH while the program is looked up
    std::string program;
    bool found;
  } cases[] = {
      {root, old_path, "bin/tool", true},
      {root, old_path, "./bin/tool", true},
      {root / "work", old_path, "../bin/tool", true},
      {root, "bin:" + old_path, "tool", true},
      {root, "./bin:" + old_path, "tool", true},
      {root / "bin", ":" + old_path, "tool", true},  // an empty entry is the caller's directory
      {root / "bin", old_path + ":", "tool", true},
      {root, old_path, "work/tool", false},
      {root, "work:" + old_path, "tool", false},
  };
  // Each case moves the test into caller_dir and sets PATH, while the child itself runs in
  // root/work. "work/tool" fails because it only exists relative to the child's directory, not the
  // caller's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " with PATH " + c.path + " from " + c.caller_dir.string());
    fs::current_path(c.caller_dir);
    ::setenv("PATH", c.path.c_str(), 1);
    LocalCommand cmd = sh("");
    cmd.program = c.program;
    cmd.args.clear();
    cmd.cwd = root / "work";
    auto r = run(cmd);
    ::setenv("PATH", old_path.c_str(), 1);
    fs::current_path(before);
    if (c.found) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // The tool's pwd prints the directory the child ran in.
      EXPECT_EQ(*r, (root / "work").string() + "\n");  // run where it was told to
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "tool binary '" + c.program + "' not found on PATH: install tool");
    }
  }
}

TEST_F(LocalTest, DeadlineKillsAndReapsTheChild) {
  fs::path pid_file = root / "pid";
  auto started = std::chrono::steady_clock::now();
  // exec makes sleep replace the shell, so the PID written is the PID of the process the deadline
  // has to kill.
  auto r = run(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 0.3);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().message, "deadline exceeded while running tool");
  EXPECT_EQ(r.error().provider, "testprov");
  // The 0.3-second deadline, not the 30-second sleep, ended the run.
  EXPECT_LT(took, 20s);  // long before the child's own sleep would end
  pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  // The pid file is read after the run, so it was written before the kill.
  EXPECT_TRUE(process_gone(pid));  // killed and reaped, not left a zombie
}

TEST_F(LocalTest, APassedDeadlineFailsAtOnce) {
  // A deadline that has already passed, so the run reports a timeout.
  Deadline passed{runtime_now() - 1s, 1ms};
  auto r = run_sync(local_run_command(sh("exec sleep 30"), passed));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().message, "deadline exceeded while running tool");
}

TEST_F(LocalTest, CancellingTheCallKillsAndReapsTheChild) {
  fs::path pid_file = root / "pid";
  // Waiting for the pid file guarantees the child is running before the call is cancelled.
  SpawnedCommand run(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"));
  pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  run.call.cancel();
  ASSERT_TRUE(run.ended_within(10s));
  // The callback still ran (outcome is set), but with an empty result.
  EXPECT_FALSE(run.outcome->has_value());  // a cancelled call delivers nothing
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(LocalTest, InheritedDescriptorsNeverReachTheProgram) {
  // Two descriptors without close-on-exec, the lowest free number and one
  // far above it, both naming a file the child's listing would show.
  const fs::path marker = root / "inherited-marker";
  write_file(marker, "");
  // open without O_CLOEXEC, and F_DUPFD gives a copy with close-on-exec cleared, at the lowest
  // free number of at least 100.
  int low = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(low, 0);
  int high = ::fcntl(low, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  // close_range where the kernel has it; the fallbacks of kernels before
  // 5.9 (or of filters that refuse it), forced.
  for (ChildFdClosing how :
       {ChildFdClosing::close_range, ChildFdClosing::listing, ChildFdClosing::every_number}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Forces each way of closing descriptors in the child. close_range is restored before the
    // ASSERT so a failure cannot leave a forced mode behind.
    set_child_fd_closing_for_tests(how);
    LocalCommand ls;
    ls.program = "ls";
    ls.args = {"-l", "/proc/self/fd"};
    ls.label = "ls";
    auto listed = run(ls);
    set_child_fd_closing_for_tests(ChildFdClosing::close_range);
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    // Descriptor 0 is listed as the null device, which proves the listing shows the links and the
    // marker's absence means something.
    EXPECT_NE(listed->find(" 0 -> /dev/null"), std::string::npos) << *listed;  // the listing works
    EXPECT_EQ(listed->find(marker.string()), std::string::npos) << *listed;
  }
  ::close(low);
  ::close(high);
}

// Sets SIGCHLD's disposition for one scope, and puts the old one back.
class SigchldDisposition {
 public:
  // Restores the previous disposition on scope exit, even when an ASSERT leaves the scope early.
  explicit SigchldDisposition(const struct sigaction& sa) { ::sigaction(SIGCHLD, &sa, &old_); }
  ~SigchldDisposition() { ::sigaction(SIGCHLD, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// A handler that does nothing, so the SA_NOCLDWAIT case is not also a SIG_IGN case.
void on_sigchld(int) {}

TEST_F(LocalTest, AProcessThatDiscardsChildStatusesFailsAtOnce) {
  // The kernel reaps the children of such a process itself: no exit status
  // is left to read, so a run cannot tell success from failure.
  struct Case {
    std::string name;
    struct sigaction sa;
    std::string cause;
  };
  // Value-initialised, so the sigaction fields not set below are zero.
  std::vector<Case> cases(2);
  cases[0].name = "SIG_IGN";
  cases[0].sa.sa_handler = SIG_IGN;
  cases[0].cause = "this process ignores SIGCHLD";
  cases[1].name = "SA_NOCLDWAIT";
  cases[1].sa.sa_handler = on_sigchld;
  cases[1].sa.sa_flags = SA_NOCLDWAIT;
  cases[1].cause = "SIGCHLD has the flag SA_NOCLDWAIT in this process";
  const std::string tail =
      ": the kernel then discards the exit status of every child process; restore the default "
      "handling of SIGCHLD (signal.signal(signal.SIGCHLD, signal.SIG_DFL) in Python)";
  const fs::path ran = root / "ran";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigemptyset(&c.sa.sa_mask);
    {
      SigchldDisposition set(c.sa);
      // touch records whether the child started; exit 3 would be an input error if it ran.
      auto r = run(sh("touch '" + ran.string() + "'; exit 3", {3}));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::provider);
      // Retrying cannot help while the disposition stays, so the error is not retryable.
      EXPECT_FALSE(r.error().retryable);  // a retry meets the same
      EXPECT_EQ(r.error().message, "tool cannot run while " + c.cause + tail);
      EXPECT_EQ(r.error().provider, "testprov");
      EXPECT_FALSE(fs::exists(ran));  // nothing was started
    }
    // With the default back, the exit status is read again.
    auto r = run(sh("exit 3", {3}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "tool could not read the input (exit 3): ");
  }

  // Ignored while the child runs: its status is gone too, and the message
  // says why rather than "No child processes".
  const fs::path pid_file = root / "pid", go = root / "go";
  // The child loops until the go file appears, so SIGCHLD can be set to ignored while the child is
  // still running.
  SpawnedCommand run(sh("echo $$ > '" + pid_file.string() + "'; while [ ! -e '" + go.string() +
                            "' ]; do sleep 0.01; done; exit 3",
                        {3}));
  pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  // Ignored from here to the end of the test, and only then restored.
  SigchldDisposition set(cases[0].sa);
  write_file(go, "");
  ASSERT_TRUE(run.ended_within(30s));
  // The call was not cancelled, so a result arrived, and it is an error.
  ASSERT_TRUE(run.outcome->has_value());
  ASSERT_FALSE(run.outcome->value().has_value());
  const Error& e = run.outcome->value().error();
  EXPECT_EQ(e.message, "tool cannot run while this process ignores SIGCHLD" + tail);
  EXPECT_FALSE(e.retryable);
  EXPECT_TRUE(process_gone(pid));
}

// ---- PDF rendering --------------------------------------------------------

TEST(LocalPdftoppm, ArgumentsForSelections) {
  auto args = [](std::optional<std::string> pages) {
    std::optional<PageSelection> sel;
    if (pages) sel = *parse_page_selection(*pages);
    // Every case uses the same input, output prefix and 150 dpi, so only the page options differ.
    return local_pdftoppm_args("/s/input.pdf", "/s/page", sel, 150);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(args(std::nullopt), (V{"-r", "150", "-png", "/s/input.pdf", "/s/page"}));
  // -f and -l span from the lowest to the highest selected page, so "3-5,9" renders 3 to 9. "7,2"
  // gives the same span in either order. An open-ended part such as "2-" or "9-" drops -l.
  EXPECT_EQ(args("3-5,9"),
            (V{"-r", "150", "-png", "-f", "3", "-l", "9", "/s/input.pdf", "/s/page"}));
  EXPECT_EQ(args("2-"), (V{"-r", "150", "-png", "-f", "2", "/s/input.pdf", "/s/page"}));
  EXPECT_EQ(args("7,2"), (V{"-r", "150", "-png", "-f", "2", "-l", "7", "/s/input.pdf", "/s/page"}));
  EXPECT_EQ(args("4,9-"), (V{"-r", "150", "-png", "-f", "4", "/s/input.pdf", "/s/page"}));
}

TEST(LocalPdftoppm, OutputFileNames) {
  // Leading zeros and a plus sign are accepted, and values up to 4294967295 fit. One more
  // overflows, and any other prefix, case or suffix is rejected.
  EXPECT_EQ(local_raster_page_number("page-01.png"), 1u);
  EXPECT_EQ(local_raster_page_number("page-2.png"), 2u);
  EXPECT_EQ(local_raster_page_number("page-+7.png"), 7u);
  EXPECT_EQ(local_raster_page_number("page-4294967295.png"), 4294967295u);
  for (std::string_view bad :
       {"page-x.png", "page-.png", "page-+.png", "page-4294967296.png", "page-1.jpg", "input.pdf",
        "page-1.png.tmp", "Page-1.png", "page--1.png"})
    EXPECT_EQ(local_raster_page_number(bad), std::nullopt) << bad;
}

TEST_F(LocalTest, RasterizeRendersTheSelectedPagesInOrder) {
  auto dir = run_sync(local_scratch_dir("test"));
  ASSERT_TRUE(dir.has_value());
  ByteBuffer pdf = make_bytes(test::make_text_pdf(test::numbered_pages(10), 200, 100));

  // Under umask 022 a newly created file would be 0644, so the 0600 checked below must be set
  // explicitly. umask returns the old mask, which is restored next.
  const mode_t umask_before = ::umask(022);
  auto pages = rasterize("pdftoppm", pdf, dir->path(), "9,3-5");
  ::umask(umask_before);
  ASSERT_TRUE(pages.has_value()) << pages.error().message;
  std::vector<std::uint32_t> numbers;
  for (const auto& p : *pages) {
    numbers.push_back(p.page_number);
    EXPECT_EQ(p.path.parent_path(), dir->path());
    // At 36 dpi a 200 x 100 point page is 100 x 50 pixels.
    EXPECT_EQ(local_image_size(read_file(p.path)), (ImageSize{100, 50}));  // 36 dpi
  }
  // Returned in ascending page order even though the selection was written "9,3-5".
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{3, 4, 5, 9}));
  // Created private, whatever the umask of the process.
  for (const auto& e : fs::directory_iterator(dir->path())) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  // The gap was rendered in the same run, then left out.
  EXPECT_TRUE(fs::exists(dir->path() / "page-07.png"));
  // The PDF is written into the directory as input.pdf before pdftoppm reads it.
  EXPECT_EQ(read_file(dir->path() / "input.pdf"), *pdf);

  // A second run into the same directory, with no selection, returns all ten pages from 1 to 10.
  auto all = rasterize("pdftoppm", pdf, dir->path());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u);
  EXPECT_EQ(all->front().page_number, 1u);
  EXPECT_EQ(all->back().page_number, 10u);
}

TEST_F(LocalTest, RasterizeFailures) {
  auto dir = run_sync(local_scratch_dir("test"));
  ASSERT_TRUE(dir.has_value());

  auto corrupt = rasterize("pdftoppm", make_bytes("%PDF-1.4 garbage"), dir->path());
  ASSERT_FALSE(corrupt.has_value());
  // Exit 1 from pdftoppm is an input error, and the message starts with its standard-error
  // excerpt.
  EXPECT_EQ(corrupt.error().kind, ErrorKind::input);
  EXPECT_EQ(corrupt.error().message.rfind("pdftoppm could not read the input (exit 1): ", 0), 0u)
      << corrupt.error().message;
  EXPECT_EQ(corrupt.error().provider, "t");

  // A page past the end is refused by pdftoppm as a bad page range.
  ByteBuffer pdf = make_bytes(test::make_text_pdf(test::numbered_pages(2), 200, 100));
  auto past = rasterize("pdftoppm", pdf, dir->path(), "5");
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, ErrorKind::input);
  // Exit 99 is also treated as an input error.
  EXPECT_EQ(past.error().message.rfind("pdftoppm could not read the input (exit 99): ", 0), 0u)
      << past.error().message;

  auto missing = rasterize("no-such-pdftoppm", pdf, dir->path());
  ASSERT_FALSE(missing.has_value());
  // The hint in the message is kPdftoppmHint.
  EXPECT_EQ(missing.error().message, "pdftoppm binary 'no-such-pdftoppm' not found on PATH: " +
                                         std::string(kPdftoppmHint));

  // Another exit code is the program's own failure.
  write_file(root / "fake-pdftoppm", "#!/bin/sh\necho 'out of memory' >&2\nexit 2\n");
  ::chmod((root / "fake-pdftoppm").c_str(), 0700);
  // A script that exits 2 stands in for pdftoppm, because exit 2 is not one of its input codes.
  auto two = rasterize((root / "fake-pdftoppm").string(), pdf, dir->path());
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind, ErrorKind::provider);
  EXPECT_EQ(two.error().message, "pdftoppm exited with exit status: 2: out of memory");

  // Pages too large to allocate come out as 1 x 1 pixels while pdftoppm
  // exits 0 and complains on standard error.
  auto huge = run_sync(local_rasterize_pdf("t", "pdftoppm", pdf, dir->path(), std::nullopt, 100000,
                                           start_deadline(60)));
  // pdftoppm exits 0 here, so the failure is found through its standard-error complaint and
  // reported with the dpi asked for.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, ErrorKind::input);
  EXPECT_FALSE(huge.error().retryable);
  EXPECT_EQ(huge.error().message.rfind("pdftoppm cannot render the pages at 100000 dpi: Bogus "
                                       "memory allocation size",
                                       0),
            0u)
      << huge.error().message;

  // A directory that cannot be written.
  auto gone = rasterize("pdftoppm", pdf, root / "no-dir");
  // Writing input.pdf fails before pdftoppm is started, and the system's error text ends the
  // message.
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), input_error("cannot write " + (root / "no-dir" / "input.pdf").string() +
                                      ": No such file or directory"));
}

TEST(LocalOutputExcerpt, FirstFiveLines) {
  // Each line is trimmed, including a trailing carriage return, and trailing blank lines are
  // dropped.
  EXPECT_EQ(local_output_excerpt("  one\r\ntwo\n\n"), "one\ntwo");
  EXPECT_EQ(local_output_excerpt("\n \n\t\n"), "");
  EXPECT_EQ(local_output_excerpt("1\n2\n3\n4\n5"), "1\n2\n3\n4\n5");
  // A blank line inside the text is kept. Six lines remain, so five are shown and one is counted.
  EXPECT_EQ(local_output_excerpt("1\n2\n\n4\n5\n6\n"), "1\n2\n\n4\n5\n... (1 more lines)");
}

TEST(LocalExitStatus, Texts) {
  // A wait status keeps the exit code in bits 8 to 15, so 2 << 8 is exit 2. The low seven bits
  // give a signal, and 0x80 marks a core dump. Signal 40 has no name, so only its number is
  // printed.
  EXPECT_EQ(local_exit_status_text(2 << 8), "exit status: 2");
  EXPECT_EQ(local_exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(local_exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(local_exit_status_text(40), "signal: 40");
}

TEST(LocalProgramFromEnv, BlankMeansUnset) {
  ::setenv("VANTOREL_TEST_CMD", "  \t", 1);
  // A value of only spaces and tabs counts as unset and gives the default, but a value that is not
  // blank is returned as is, trailing space included.
  EXPECT_EQ(local_program_from_env("VANTOREL_TEST_CMD", "tool"), "tool");
  ::setenv("VANTOREL_TEST_CMD", "/opt/tool ", 1);
  EXPECT_EQ(local_program_from_env("VANTOREL_TEST_CMD", "tool"), "/opt/tool ");
  ::unsetenv("VANTOREL_TEST_CMD");
  EXPECT_EQ(local_program_from_env("VANTOREL_TEST_CMD", "tool"), "tool");
}

}  // namespace
}  // namespace vantorel

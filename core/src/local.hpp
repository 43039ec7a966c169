// The local-engine toolkit: what the engines that run on this machine (and
// the self-hosted servers that want to know the file type) share. Getting a
// document's bytes, telling PDFs from images, image sizes, private scratch
// directories, rendering PDF pages with pdftoppm, and running an outside
// program as a child process bounded by the call's deadline.
//
// The asynchronous operations take their arguments by value, so a caller
// may start one and await it later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "options.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kLocalLogTarget = "vantorel_core::providers::local";

// ---- Inputs ---------------------------------------------------------------

enum class InputKind : std::uint8_t { pdf, image, other };

// The document's bytes: a path is read, bytes are handed on, a URL is
// downloaded with one GET bounded by the deadline (no retries). `provider`
// only names the caller in the log event of a download.
Task<Result<ByteBuffer>> local_fetch_input(std::string provider, DocumentInput input,
                                           Deadline deadline);

// Leading bytes decide; the file name's extension only when no signature
// matches. Empty bytes are decided by the name alone.
InputKind local_input_kind(std::string_view bytes, std::string_view file_name);

// The extension of the last ordinary component of `name` ("scan.TIFF" gives
// "TIFF"); none for "notes", ".pdf", "a/..". Invalid UTF-8 is replaced.
std::optional<std::string> local_file_extension(std::string_view name);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Pixel size from a PNG header or a JPEG start-of-frame; nothing otherwise.
std::optional<ImageSize> local_image_size(std::string_view bytes);

// Writes `data` whole to `path` (created 0600 or truncated; a symbolic link
// there is not followed). Blocks: run it on the blocking pool. Fails with
// "cannot write {path}: {reason}", kind input. With a deadline, a write still
// going when it passes stops with "deadline exceeded while writing {path}",
// kind timeout.
Result<void> local_write_file(const std::filesystem::path& path, std::string_view data,
                              const Deadline* deadline = nullptr);

// ---- Scratch directories --------------------------------------------------

// Owns one private (0700) directory and removes it with everything below it
// when released: destroyed, moved onto, or reset. Removal failures are
// ignored. Movable, not copyable.
class ScratchDir {
 public:
  ScratchDir() = default;
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScratchDir() { reset(); }

  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
      reset();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Absolute; empty for a released handle.
  const std::filesystem::path& path() const { return path_; }

  // Removes the directory now.
  void reset() noexcept;

 private:
  std::filesystem::path path_;
};

// Creates "{temp dir}/vantorel-{engine}-{uuid v4}" with mode 0700 (missing
// parents made too) on the blocking pool. An existing directory of that
// name is never reused.
Task<Result<ScratchDir>> local_scratch_dir(std::string engine);

// ---- Child processes ------------------------------------------------------

// Makes the list of live engines and scratch directories and registers its
// fork and exit handlers (also done on first use).
void local_ready_for_fork();

// One outside program to run. `program` is looked up on PATH unless it holds
// a "/"; a relative name or PATH entry is taken from our working directory,
// not from `cwd`. `args` go to it as they are (an argument vector, never a
// shell).
struct LocalCommand {
  std::string provider;  // set on every error the run builds
  std::string program;
  std::vector<std::string> args;
  // Added to the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::string label;  // names the program in messages
  std::string hint;   // how to install it or which variable points at it
  // Exit codes that mean the program could not read its input (kind input).
  std::vector<int> input_error_codes;
  // The working directory (the call's scratch directory); empty keeps ours.
  std::filesystem::path cwd;
  // Where the standard error of a successful run goes, when set (it is
  // dropped otherwise).
  std::string* error_output = nullptr;
};

// Most standard output a child may write before it is killed.
inline constexpr size_t kMaxChildOutput = size_t{256} << 20;
// Standard error beyond this is read and dropped.
inline constexpr size_t kMaxChildErrorOutput = size_t{1} << 20;

// Runs the command with standard input on the null device, reading standard
// output and standard error to their ends while waiting, for at most the
// time left on the deadline. Gives the whole standard output on exit 0.
// The child leads a process group of its own. When the deadline passes, the
// call is cancelled or the operation is dropped, the whole group is killed
// (SIGKILL) and the child reaped before this returns or unwinds, so nothing
// it started outlives the caller's scratch directory; what is left of the
// group after a normal exit is killed too. At process exit every group still
// running is killed and every scratch directory still held is removed.
// Should the process die without running its exit handlers (SIGKILL, an
// unhandled SIGTERM), the kernel kills the child itself; what the child
// started and the scratch directory stay. Files the child creates are 0600.
// A process that ignores SIGCHLD (or sets SA_NOCLDWAIT) never learns how a
// child ended, so the run fails at once there, not retryable.
Task<Result<std::string>> local_run_command(LocalCommand command, Deadline deadline);

// How a child closes the descriptors it inherits before exec: close_range,
// else the listing of /proc/self/fd, else every number below the descriptor
// limit. Tests force the fallbacks that older kernels take.
enum class ChildFdClosing : std::uint8_t { close_range, listing, every_number };
void set_child_fd_closing_for_tests(ChildFdClosing how);

// The first five lines of a child's trimmed error output, cut as service
// text is (service_text), and "... ({n} more lines)" when there were more.
std::string local_output_excerpt(std::string_view text);

// "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core
// dumped)", from a wait status.
std::string local_exit_status_text(int wait_status);

// The program named by environment variable `var` when it holds more than
// white space (taken untrimmed), else `fallback`.
std::string local_program_from_env(const char* var, std::string_view fallback);

// ---- PDF rasterising ------------------------------------------------------

inline constexpr std::string_view kPdftoppmLabel = "pdftoppm";
inline constexpr std::string_view kPdftoppmHint =
    "install poppler-utils (apt install poppler-utils / brew install poppler) or set PDFTOPPM_CMD";

// The start of the input error for pages pdftoppm cannot allocate at the
// resolution asked for: "{this}{dpi} dpi: {excerpt}".
inline constexpr std::string_view kPdftoppmResolutionFailure = "pdftoppm cannot render the pages at ";

struct RasterPage {
  std::uint32_t page_number = 1;  // the PDF's own, from 1
  std::filesystem::path path;     // a PNG in the scratch directory
};

// Writes the PDF to "{dir}/input.pdf", renders the selected pages (one run
// from the smallest first page to the largest last page) to "{dir}/page-N.png"
// at `dpi`, and gives the pages in the selection in ascending order; the
// list may be empty. Pages too large to render at `dpi` fail with kind input.
Task<Result<std::vector<RasterPage>>> local_rasterize_pdf(
    std::string provider, std::string program, ByteBuffer pdf, std::filesystem::path dir,
    std::optional<PageSelection> selection, std::uint32_t dpi, Deadline deadline);

// The pdftoppm arguments for that run.
std::vector<std::string> local_pdftoppm_args(const std::filesystem::path& pdf_path,
                                             const std::filesystem::path& prefix,
                                             const std::optional<PageSelection>& selection,
                                             std::uint32_t dpi);

// The page number of a pdftoppm output file name "page-{N}.png".
std::optional<std::uint32_t> local_raster_page_number(std::string_view file_name);

// True when `page` lies in some range of the selection.
bool page_selected(const PageSelection& selection, std::uint32_t page);

}  // namespace vantorel

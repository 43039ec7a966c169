#include "document.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "redact.hpp"
#include "retry.hpp"
#include "strings.hpp"
#include "url.hpp"

namespace vantorel {

namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

constexpr std::string_view kNotRegular = "not a regular file";

// Reads go in chunks of this size so the deadline is looked at between them.
constexpr size_t kReadChunk = size_t{1} << 20;

Error read_error(const std::string& path, std::string_view reason) {
  return input_error("cannot read " + path_for_message(path) + ": " + std::string(reason));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Only a regular file within the cap is read; the size is known before any
// byte is read or any memory is taken for it.
Result<void> check_readable(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return fail(read_error(path, os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(read_error(path, kNotRegular));
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > kMaxFetchedBytes)
    return fail(input_error(path_for_message(path) + " is " + std::to_string(st.st_size) +
                            " bytes, over the limit of " + std::to_string(kMaxFetchedBytes) +
                            " bytes"));
  return {};
}

// The whole of a regular file (symlinks followed), or why it cannot be read.
// Anything else is refused before a byte is read: a FIFO would block the
// pool thread for ever, a device such as /dev/zero never ends.
Result<std::string> read_file(const std::string& path, const Deadline* deadline) {
  if (path.find('\0') != std::string::npos) return fail(read_error(path, os_error_text(ENOENT)));
  // Checked before opening, since opening some devices already acts on them.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(read_error(path, os_error_text(errno)));
  if (auto ok = check_readable(path, st); !ok) return fail(std::move(ok.error()));
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(read_error(path, os_error_text(errno)));
  Fd fd(raw);
  // The path may have been replaced since the check: what counts is what
  // was opened.
  if (::fstat(fd.get(), &st) != 0) return fail(read_error(path, os_error_text(errno)));
  if (auto ok = check_readable(path, st); !ok) return fail(std::move(ok.error()));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(read_error(path, os_error_text(errno)));

  try {
    // Read up to the size the open file had: a file that keeps growing
    // while it is read cannot keep the thread reading. The buffer is not
    // cleared first, so memory is only touched as bytes arrive.
    const auto size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
    std::optional<Error> failed;
    std::string buf;
    buf.resize_and_overwrite(size, [&](char* out, size_t n) -> size_t {
      size_t len = 0;
      while (len < n) {
        ssize_t got = ::read(fd.get(), out + len, std::min(n - len, kReadChunk));
        if (got < 0) {
          if (errno == EINTR) continue;
          failed = read_error(path, os_error_text(errno));
          return 0;
        }
        if (got == 0) break;  // shrunk meanwhile
        len += static_cast<size_t>(got);
        if (len < n && deadline != nullptr && time_remaining(*deadline).count() == 0) {
          failed = make_error(ErrorKind::timeout,
                              "deadline exceeded while reading " + path_for_message(path), true);
          return 0;
        }
      }
      return len;
    });
    if (failed) return fail(std::move(*failed));
    return buf;
  } catch (const std::bad_alloc&) {
    return fail(read_error(path, os_error_text(ENOMEM)));
  } catch (const std::length_error&) {
    return fail(read_error(path, os_error_text(ENOMEM)));
  }
}

// The last ordinary component of a path: trailing "/" and "." components
// are skipped; "..", or no component at all, gives none.
std::optional<std::string_view> last_path_component(std::string_view path) {
  size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view part = path.substr(start, end - start);
    if (part == ".") {
      end = start;
      continue;
    }
    if (part == "..") return std::nullopt;
    return part;
  }
}

std::string url_file_name(std::string_view url) {
  size_t slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (last.empty()) return "document";
  std::string_view name = last.substr(0, last.find('?'));
  if (name.empty()) return "document";
  return std::string(name);
}

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};

constexpr MimeRow kMimeTable[] = {
#include "mime_table.inc"
};

constexpr bool mime_table_sorted() {
  for (size_t i = 1; i < std::size(kMimeTable); ++i)
    if (!(kMimeTable[i - 1].ext < kMimeTable[i].ext)) return false;
  return true;
}
static_assert(mime_table_sorted(), "mime_table.inc must be sorted by extension");

std::optional<std::string_view> mime_for_extension(std::string_view ext) {
  std::string lower = ascii_lower(ext);
  auto it = std::lower_bound(std::begin(kMimeTable), std::end(kMimeTable), lower,
                             [](const MimeRow& row, const std::string& key) { return row.ext < key; });
  if (it == std::end(kMimeTable) || it->ext != lower) return std::nullopt;
  return it->type;
}

bool starts_with_bytes(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string path_for_message(std::string_view path) {
  if (path.size() <= kQuotedPathBytes) return to_valid_utf8(path);
  size_t start = path.size() - kQuotedPathBytes;
  // Start on a character, not inside one.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80; ++i) ++start;
  return "\u2026" + to_valid_utf8(path.substr(start));
}

Result<LoadedDocument> load_bytes_blocking(const DocumentInput& input, const Deadline* deadline) {
  if (const auto* p = std::get_if<PathInput>(&input)) {
    auto data = read_file(p->path, deadline);
    if (!data) return fail(std::move(data.error()));
    if (data->empty()) return fail(input_error(path_for_message(p->path) + " is empty"));
    return LoadedDocument(make_bytes(std::move(*data)));
  }
  if (const auto* b = std::get_if<BytesInput>(&input)) {
    if (!b->data || b->data->empty()) return fail(input_error("input bytes are empty"));
    if (is_blank(b->filename)) return fail(input_error("filename is required for bytes input"));
    return LoadedDocument(b->data);
  }
  const auto& u = std::get<UrlInput>(input);
  // Only http and https are ever fetched; s3 and gs name objects that a
  // cloud service reads itself. Anything else (file, ftp, data, mailto …) is
  // the caller's mistake, refused before a provider sends the URL anywhere.
  if (auto scheme = url_scheme_of(u.url);
      scheme && *scheme != "http" && *scheme != "https" && *scheme != "s3" && *scheme != "gs")
    return fail(input_error(scheme_refusal_text(u.url)));
  if (auto parsed = parse_url_scheme(u.url); !parsed)
    return fail(input_error("invalid URL " + url_for_message(u.url) + ": " + parsed.error()));
  return LoadedDocument(std::nullopt);
}

MultipartForm& MultipartForm::add_text(std::string name, std::string value) {
  fields.push_back(MultipartField{std::move(name), std::move(value)});
  return *this;
}

MultipartForm& MultipartForm::add_file(std::string name, MultipartPart part) {
  fields.push_back(MultipartField{std::move(name), std::move(part)});
  return *this;
}

MultipartForm add_purpose_field(MultipartForm form, std::string_view purpose) {
  form.add_text("purpose", std::string(purpose));
  return form;
}

MultipartPart document_part(ByteBuffer bytes, const DocumentInput& input) {
  return MultipartPart{std::move(bytes), document_file_name(input), mime_from_file_name(input)};
}

std::string document_file_name(const DocumentInput& input) {
  if (const auto* p = std::get_if<PathInput>(&input)) {
    auto name = last_path_component(p->path);
    return name ? to_valid_utf8(*name) : std::string("document");
  }
  if (const auto* b = std::get_if<BytesInput>(&input)) return b->filename;
  return url_file_name(std::get<UrlInput>(input).url);
}

const std::string& service_document_url(const UrlInput& input) {
  register_url_credentials(input.url, UrlUse::for_service);
  return input.url;
}

std::string mime_from_file_name(const DocumentInput& input) {
  std::string name = document_file_name(input);
  if (auto component = last_path_component(name)) {
    size_t dot = component->rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      if (auto type = mime_for_extension(component->substr(dot + 1))) return std::string(*type);
    }
  }
  return "application/octet-stream";
}

std::string sniff_content_type(std::string_view bytes, std::string_view fallback) {
  if (starts_with_bytes(bytes, "%PDF-")) return "application/pdf";
  if (starts_with_bytes(bytes, "\x89PNG")) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 13 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
    return "image/webp";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  if (fallback.empty() || fallback == "application/octet-stream") return "text/plain";
  return std::string(fallback);
}


std::optional<std::uint64_t> path_input_size(const DocumentInput& input) {
  const auto* p = std::get_if<PathInput>(&input);
  if (p == nullptr || p->path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(p->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}


}  // namespace vantorel

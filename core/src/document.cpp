#include "document.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "redact.hpp"
#include "retry.hpp"
#include "strings.hpp"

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

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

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

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Decode = make_decode_table();

bool starts_with_bytes(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::expected<std::string, std::string> parse_url_scheme(std::string_view url) {
  // The parser reads a C string: an embedded NUL would cut the text short.
  if (url.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  UrlHandle u;
  if (u.h == nullptr) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  char* scheme = nullptr;
  rc = curl_url_get(u.h, CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string out = ascii_lower(scheme);
  curl_free(scheme);
  return out;
}

std::optional<std::string> url_scheme_of(std::string_view url) {
  if (auto parsed = parse_url_scheme(url)) return std::move(*parsed);
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t i = 0;
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  while (i < url.size() && (is_ascii_alnum(url[i]) || url[i] == '+' || url[i] == '-' ||
                            url[i] == '.'))
    ++i;
  if (i == url.size() || url[i] != ':') return std::nullopt;
  // "localhost:8000/scan.pdf" is a host and port with the scheme left out,
  // not the scheme "localhost".
  size_t digits = i + 1;
  while (digits < url.size() && is_ascii_digit(url[digits])) ++digits;
  if (digits > i + 1 && (digits == url.size() || std::string_view("/?#").find(url[digits]) !=
                                                     std::string_view::npos))
    return std::nullopt;
  return ascii_lower(url.substr(0, i));
}

std::string scheme_refusal_text(std::string_view url) {
  constexpr std::string_view kOnly = " \u2014 only http and https are fetched";
  auto scheme = url_scheme_of(url);
  if (!scheme) return "URL has no scheme" + std::string(kOnly);
  return "unsupported URL scheme \"" + quote_for_message(*scheme) + "\"" + std::string(kOnly);
}

std::string url_for_message(std::string_view url) {
  std::string_view text = url.substr(0, url.find_first_of("?#"));
  size_t sep = text.find("://");
  size_t host = sep != std::string_view::npos ? sep + 3 : text.starts_with("//") ? 2 : 0;
  size_t path = std::min(text.find('/', host), text.size());
  size_t at = text.substr(host, path - host).rfind('@');
  if (at == std::string_view::npos) return quote_for_message(text);
  std::string out(text.substr(0, host));
  out.append(text.substr(host + at + 1));
  return quote_for_message(out);
}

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

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    auto byte = static_cast<unsigned char>(ch);
    int v = kBase64Decode[byte];
    if (v < 0) return std::unexpected("invalid base64 byte " + std::to_string(byte));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  const size_t n = bytes.size();
  std::string out;
  out.resize((n + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<std::uint64_t> path_input_size(const DocumentInput& input) {
  const auto* p = std::get_if<PathInput>(&input);
  if (p == nullptr || p->path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(p->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<UrlParts, std::string> parse_url_parts(std::string_view url) {
  if (url.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  UrlHandle u;
  if (u.h == nullptr) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.h, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  UrlParts out;
  out.scheme = ascii_lower(get(CURLUPART_SCHEME).value_or(""));
  out.host = get(CURLUPART_HOST).value_or("");
  out.port = get(CURLUPART_PORT);
  out.path = get(CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace vantorel

// Turning a request's document into what a provider sends: its bytes, a
// multipart file part, file names and content types, and Base64.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "records.hpp"
#include "strings.hpp"
#include "url.hpp"

namespace vantorel {

// The document's bytes for path and bytes inputs; nothing for a URL input,
// which is only checked to be a URL (providers fetch or forward it).
using LoadedDocument = std::optional<ByteBuffer>;

struct Deadline;

// Reads a path input whole, hands on the shared buffer of a bytes input and
// checks the text of a URL input: http, https, s3 and gs parse; any other
// scheme is refused (kind input, not retryable). A path must name a regular
// file (symlinks followed) of at most kMaxFetchedBytes, found from its size
// before anything is read or allocated: a directory fails with
// "cannot read {path}: Is a directory", a FIFO, device or socket with
// "cannot read {path}: not a regular file", a larger file with
// "{path} is {n} bytes, over the limit of {cap} bytes". With a deadline, a
// read still going when it passes stops with timeout
// "deadline exceeded while reading {path}". Blocks on file reads: the
// asynchronous loader runs it on the blocking pool.
Result<LoadedDocument> load_bytes_blocking(const DocumentInput& input,
                                           const Deadline* deadline = nullptr);

// The system's longest path (PATH_MAX): messages quote a path whole up to
// this many bytes.
inline constexpr size_t kQuotedPathBytes = 4096;

// A path as messages quote it: whole up to kQuotedPathBytes bytes; a longer
// one keeps its end, the file's name, behind "…". Invalid UTF-8 replaced.
std::string path_for_message(std::string_view path);

// The one cap on every reply body the core reads (a provider's replies, its
// polls and result pages, URLs a service names, URL inputs it downloads),
// counted after decoding, and on the size of a path input; a provider may
// only set a lower one.
inline constexpr std::uint64_t kMaxFetchedBytes = 512ull << 20;

struct MultipartPart {
  ByteBuffer body;
  std::string file_name;
  std::string content_type;
};

// One field of a multipart form: a text value or a file part.
struct MultipartField {
  std::string name;
  std::variant<std::string, MultipartPart> value;
};

// The fields of a multipart form in the order they were added.
struct MultipartForm {
  std::vector<MultipartField> fields;

  MultipartForm& add_text(std::string name, std::string value);
  MultipartForm& add_file(std::string name, MultipartPart part);
};

// Appends the text field "purpose".
MultipartForm add_purpose_field(MultipartForm form, std::string_view purpose);

// A file part holding `bytes` (moved, not copied), named and typed after the
// input.
MultipartPart document_part(ByteBuffer bytes, const DocumentInput& input);

std::string document_file_name(const DocumentInput& input);

// The URL of a URL input, for a request that hands it to the service as
// written: the credentials it carries are registered first, since the
// service may quote them back.
const std::string& service_document_url(const UrlInput& input);
std::string mime_from_file_name(const DocumentInput& input);

// Media type from the document's leading bytes (PDF, PNG, JPEG, WebP, GIF),
// else `fallback`; an empty or octet-stream fallback gives "text/plain".
std::string sniff_content_type(std::string_view bytes, std::string_view fallback);

// The size on disk of a path input's regular file (links followed), found
// without reading it, so a size ceiling can be applied first; none for other
// inputs or when it cannot be told (the loader then reports the failure).
// Blocks on the file system.
std::optional<std::uint64_t> path_input_size(const DocumentInput& input);

}  // namespace vantorel

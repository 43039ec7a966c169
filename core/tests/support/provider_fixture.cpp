/*
 * Implements the shared provider-test helpers: environment and time-scale guards, requests aimed
 * at a FakeHttpServer, error records, readers that take a recorded request's JSON or multipart
 * body apart, and file access under the real-data root. The readers report malformed input as a
 * failed gtest expectation and return an empty value, so a test keeps running and shows every
 * failure. form_fields builds on RecordedRequest::header and header_param, and text_fields and
 * form_values build on its output.
 */
#include "support/provider_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime.hpp"

#ifndef VANTOREL_REAL_DATA
// A relative path, so it resolves against the working directory the tests run in.
#define VANTOREL_REAL_DATA "core/tests/data/real"
#endif

namespace vantorel::test {

// Overwrites any existing value; the destructor unsets the variable rather than restoring an
// earlier value.
EnvVar::EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

EnvVar::~EnvVar() { ::unsetenv(name.c_str()); }

void unset_env(std::initializer_list<const char*> names) {
  for (const char* n : names) ::unsetenv(n);
}

TimeScale::TimeScale(double factor) { set_time_scale_for_tests(factor); }
// Resets to 1.0, not to the factor in force before, so the end of an inner guard also ends an
// outer one.
TimeScale::~TimeScale() { set_time_scale_for_tests(1.0); }

std::chrono::nanoseconds skipped_wait_time() { return skipped_time_for_tests(); }

DocumentInput pdf_bytes_input(std::string_view content) {
  return BytesInput{make_bytes(std::string(content)), "doc.pdf"};
}

std::string query_value(std::string_view value) {
  // Each byte outside the unreserved set becomes '%' and two uppercase hex digits, high nibble
  // first: '+' (0x2B) gives "%2B", and "é" gives "%C3%A9", one escape per UTF-8 byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // Unsigned, so bytes above 0x7F index kHex with 8 to F instead of going negative.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

std::string shown_part(std::string_view text, std::string_view secret) {
  // Slides a 12-byte window along the secret: a 20-byte secret has nine windows, offsets 0 to 8,
  // and the first one found in `text` is returned. An empty secret is always found but comes back
  // as "", the same as no match.
  constexpr size_t kRun = 12;
  if (secret.size() <= kRun)
    return text.find(secret) != std::string_view::npos ? std::string(secret) : std::string();
  for (size_t i = 0; i + kRun <= secret.size(); ++i)
    if (text.find(secret.substr(i, kRun)) != std::string_view::npos)
      return std::string(secret.substr(i, kRun));
  return "";
}

DocumentRequest fake_request(const FakeHttpServer& fake, std::string model, DocumentInput input) {
  DocumentRequest r;
  r.input = std::move(input);
  r.model = std::move(model);
  r.api_key = std::string(kTestKey);
  r.base_url = fake.url();
  r.timeout_secs = 30;
  return r;
}

DocumentRequest keyless_request(const FakeHttpServer& fake, std::string model,
                                DocumentInput input) {
  DocumentRequest r = fake_request(fake, std::move(model), std::move(input));
  // fake_request always fills the key, so it is cleared afterwards.
  r.api_key.reset();
  return r;
}

ExtractRequest fake_extract_request(const FakeHttpServer& fake, std::string model, Json schema,
                                    DocumentInput input) {
  ExtractRequest r;
  r.request = fake_request(fake, std::move(model), std::move(input));
  r.schema = std::move(schema);
  return r;
}

Error provider_error(std::string_view provider, ErrorKind kind, std::string message,
                     bool retryable, std::optional<std::uint16_t> status,
                     std::optional<std::string> job_id) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(provider);
  e.status_code = status;
  e.job_id = std::move(job_id);
  return e;
}

Json body_json(const RecordedRequest& request) {
  // No callback and no exceptions: bad text yields a discarded value, which is turned into null
  // Json below.
  Json value = Json::parse(request.body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "body is not JSON: " << request.body.substr(0, 200);
  return value.is_discarded() ? Json() : value;
}

namespace {

// A match counts only at the start or after ';' or ' ', so looking up "name" skips the "name="
// inside "filename=". A quoted value runs to the next quote, or to the end if none follows; an
// unquoted one runs to the next ';', trailing spaces included.
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = 0;
  for (;;) {
    at = header.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || header[at - 1] == ';' || header[at - 1] == ' ') break;
    at += key.size();
  }
  std::string_view v = header.substr(at + key.size());
  if (!v.empty() && v[0] == '"') {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('"')));
  }
  return std::string(v.substr(0, v.find(';')));
}

}  // namespace

std::vector<FormField> form_fields(const RecordedRequest& request) {
  std::vector<FormField> fields;
  auto type = request.header("content-type");
  std::optional<std::string> boundary;
  if (type && type->starts_with("multipart/form-data")) boundary = header_param(*type, "boundary");
  EXPECT_TRUE(boundary.has_value()) << "not a multipart body";
  if (!boundary) return fields;
  const std::string delimiter = "--" + *boundary;
  std::string_view body = request.body;
  size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    at += delimiter.size();
    // "--" straight after a delimiter marks the closing delimiter.
    if (body.substr(at, 2) == "--") break;
    at += 2;  // CRLF after the delimiter
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(at, head_end - at);
    // The CRLF before the next delimiter belongs to that delimiter, so it is kept out of the field
    // value.
    size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    FormField field;
    field.value = std::string(body.substr(head_end + 4, next - head_end - 4));
    size_t line_start = 0;
    // "<=" gives an empty head one pass with an empty line.
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      std::string_view line =
          head.substr(line_start, line_end == std::string_view::npos ? head.npos
                                                                      : line_end - line_start);
      auto lower = std::string(line.substr(0, line.find(':')));
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // For a line without ':', npos + 1 wraps to 0, so the whole line becomes the value.
      std::string_view value = line.substr(std::min(line.size(), line.find(':') + 1));
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (lower == "content-disposition") {
        field.name = header_param(value, "name").value_or("");
        field.file_name = header_param(value, "filename");
      } else if (lower == "content-type") {
        field.content_type = std::string(value);
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    fields.push_back(std::move(field));
    // Points at the next delimiter itself, which the loop's first step skips over.
    at = next + 2;
  }
  return fields;
}

void PrintTo(const FormField& field, std::ostream* out) {
  *out << "{name " << field.name << ", file " << field.file_name.value_or("(none)")
       << ", type " << field.content_type.value_or("(none)") << ", " << field.value.size()
       << " bytes: " << field.value.substr(0, 60) << "}";
}

std::vector<std::string> form_values(const std::vector<FormField>& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const FormField& f : fields)
    if (f.name == name) out.push_back(f.value);
  return out;
}

TextFields text_fields(const RecordedRequest& request) {
  TextFields out;
  for (const FormField& f : form_fields(request))
    if (!f.file_name) out.emplace_back(f.name, f.value);
  return out;
}

std::string without_position(const std::string& message) {
  // Only the last " at line " is cut, so earlier occurrences in the message stay.
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

void expect_box(const std::optional<BBox>& box, BBox want, const std::string& what) {
  // A missing box ends this helper at once; the caller's test continues.
  ASSERT_TRUE(box.has_value()) << what;
  EXPECT_NEAR(box->x0, want.x0, 1e-12) << what;
  EXPECT_NEAR(box->y0, want.y0, 1e-12) << what;
  EXPECT_NEAR(box->x1, want.x1, 1e-12) << what;
  EXPECT_NEAR(box->y1, want.y1, 1e-12) << what;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty range and so "".
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  // Truncates an existing file; write failures are not reported.
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

static std::filesystem::path shared_data_root() { return VANTOREL_REAL_DATA; }

std::string shared_data(std::string_view relative_path) {
  std::filesystem::path path = shared_data_root() / relative_path;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test data file " << path;
  std::ostringstream out;
  // A missing file has already failed the expectation above; streaming its empty buffer leaves
  // `out` empty, so "" is returned.
  out << in.rdbuf();
  return out.str();
}

Json shared_data_json(std::string_view relative_path) {
  std::string text = shared_data(relative_path);
  Json value = Json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << relative_path << " is not JSON";
  return value.is_discarded() ? Json() : value;
}

bool shared_data_exists(std::string_view relative_path) {
  return std::filesystem::exists(shared_data_root() / relative_path);
}

}  // namespace vantorel::test

namespace vantorel {
void PrintTo(const Error& error, std::ostream* out) { *out << record_json(error); }
}  // namespace vantorel

// What every provider test shares: environment and time-scale guards,
// requests aimed at a fake service, expected errors, request bodies and
// multipart forms read back, and the real service output and published
// vectors under core/tests/data/real.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "records.hpp"
#include "support/fake_http.hpp"

namespace vantorel::test {

// Sets a variable for the life of the guard, then removes it.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const std::string& value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

// Removes each variable now (a test must not see the developer's keys).
void unset_env(std::initializer_list<const char*> names);

// Runs every back-off, poll and Retry-After wait `factor` times as fast
// while it lives.
struct TimeScale {
  explicit TimeScale(double factor);
  ~TimeScale();
  TimeScale(const TimeScale&) = delete;
  TimeScale& operator=(const TimeScale&) = delete;
};

// The wait time skipped so far under a test time scale (what runtime_now()
// is ahead of the steady clock). The difference of two readings is the
// waiting done between them, whatever real time passed meanwhile.
std::chrono::nanoseconds skipped_wait_time();

inline constexpr std::string_view kTestKey = "sk-test-KEY-5e21a0";

// A small PDF document as bytes input "doc.pdf".
DocumentInput pdf_bytes_input(std::string_view content = "%PDF-1.4 tiny");

// A request for `model` ("{provider}/{name}") aimed at the fake: its base
// URL, the test key, a 30 s budget and the default retries.
DocumentRequest fake_request(const FakeHttpServer& fake, std::string model,
                             DocumentInput input = pdf_bytes_input());
// The same for a self-hosted server: no key unless a test gives one.
DocumentRequest keyless_request(const FakeHttpServer& fake, std::string model,
                                DocumentInput input = pdf_bytes_input());
ExtractRequest fake_extract_request(const FakeHttpServer& fake, std::string model, Json schema,
                                    DocumentInput input = pdf_bytes_input());

// The error a provider gives, for comparing whole records.
Error provider_error(std::string_view provider, ErrorKind kind, std::string message,
                     bool retryable, std::optional<std::uint16_t> status = std::nullopt,
                     std::optional<std::string> job_id = std::nullopt);

// The error of a result that must fail (a failed expectation otherwise).
template <class T>
Error failure_of(const Result<T>& result) {
  EXPECT_FALSE(result.has_value()) << "the call succeeded";
  return result ? Error{} : result.error();
}

// A recorded request's body as JSON (a failed expectation and null when it
// is not JSON).
Json body_json(const RecordedRequest& request);

// One field of a recorded multipart/form-data body.
struct FormField {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string value;

  bool operator==(const FormField&) const = default;
};
void PrintTo(const FormField& field, std::ostream* out);

// The fields of a recorded multipart body in the order sent (a failed
// expectation when the body is not multipart).
std::vector<FormField> form_fields(const RecordedRequest& request);

// The values of the fields named `name`, in order.
std::vector<std::string> form_values(const std::vector<FormField>& fields, std::string_view name);

// The (name, value) pairs of a recorded multipart body's text fields, in the
// order sent; file fields are left out.
using TextFields = std::vector<std::pair<std::string, std::string>>;
TextFields text_fields(const RecordedRequest& request);

// A query value as a signer writes it: every byte but letters, digits and
// "-", ".", "_", "~" as %XX, so "+", "/", "=" and "@" travel encoded.
std::string query_value(std::string_view value);

// The first 12-byte run of `secret` found in `text` (the whole secret when
// shorter), or "": a value cut where a quote ends shows in part, and that
// part is the leak too.
std::string shown_part(std::string_view text, std::string_view secret);

// A reader's fault text without its trailing " at line L column C".
std::string without_position(const std::string& message);

// A box that must be there and match `want` to 1e-12 at every edge; `what`
// names it in a failure.
void expect_box(const std::optional<BBox>& box, BBox want, const std::string& what = "");

// A whole file's bytes ("" when it cannot be read), and a file written whole.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);

// A file under core/tests/data/real (published vectors and real service
// output); a failed expectation and "" when it is missing.
std::string shared_data(std::string_view relative_path);
Json shared_data_json(std::string_view relative_path);
bool shared_data_exists(std::string_view relative_path);

}  // namespace vantorel::test

namespace vantorel {
// Errors in test failures as their JSON record rather than bytes.
void PrintTo(const Error& error, std::ostream* out);
}  // namespace vantorel

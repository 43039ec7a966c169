// What the Textract tests share: credentials in the environment, a fake
// service on the loopback endpoint, recorded replies served as bodies, and
// the signature of a received request checked by signing it again.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>

#include "lib.hpp"
#include "providers/textract/textract.hpp"
#include "sigv4.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel::test {

inline constexpr std::string_view kAwsSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// A PNG signature: not a PDF, so no single-page rule applies.
inline constexpr std::string_view kPngBytes = "\x89PNG\r\n\x1a\n tiny";

inline DocumentInput png_input() { return BytesInput{make_bytes(std::string(kPngBytes)), "a.png"}; }

// A recorded reply as the HTTP body: the SDK's ResponseMetadata removed.
inline std::string recorded_reply(std::string_view file) {
  Json v = shared_data_json("textract/" + std::string(file));
  v.erase("ResponseMetadata");
  return to_json_text(v);
}

class TextractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unset_env({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
               "AWS_DEFAULT_REGION", "TEXTRACT_BASE_URL"});
    ::setenv("AWS_SECRET_ACCESS_KEY", std::string(kAwsSecret).c_str(), 1);
  }
  void TearDown() override {
    unset_env({"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION"});
  }

  void serve(std::vector<FakeResponse> replies) { fake.route("POST", "/", std::move(replies)); }
  void serve(std::string body) { serve({FakeResponse::json(200, std::move(body))}); }

  DocumentRequest request(std::string model, DocumentInput input = png_input()) const {
    return fake_request(fake, std::move(model), std::move(input));
  }
  DocumentRequest job_request(std::string model) const {
    DocumentRequest r = request(std::move(model));
    r.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "doc.pdf"}}}};
    return r;
  }

  FakeHttpServer fake;
};

// The authorization a request must carry, worked out again from what the
// service received (host header, date, token and body): equal only when the
// client sent exactly what was signed.
inline std::string expected_authorization(const RecordedRequest& r) {
  std::tm tm{};
  std::istringstream(r.header("x-amz-date").value_or("")) >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
  SigV4Credentials credentials{std::string(kTestKey), std::string(kAwsSecret),
                               r.header("x-amz-security-token")};
  const std::string hash = hex_lower(sha256(r.body));
  SigV4Request s{"POST", r.path, "",
                 {{"content-type", r.header("content-type").value_or("")},
                  {"host", r.header("host").value_or("")},
                  {"x-amz-target", r.header("x-amz-target").value_or("")}},
                 hash, true, "textract", "us-east-1",
                 std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)))};
  return sigv4_sign_request(s, credentials).headers.at(2).value;  // authorization
}

}  // namespace vantorel::test

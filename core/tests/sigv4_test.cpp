// The Signature Version 4 signer against the published AWS suite, HMAC
// against RFC 4231, and the Textract wrapper's headers.
#include "sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "providers/textract/textract.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Hmac, MatchesRfc4231AcrossKeyLengths) {
  struct Case {
    std::string key;
    std::string message;
    std::string_view expected;
  };
  const Case cases[] = {
      // Test case 1: a 20-byte key.
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // Test case 2: a short key.
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Test case 6: a 131-byte key, hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.message)), c.expected) << c.message;

  // At the block size the key is used as it is; one byte more and it is
  // hashed: the two must differ from each other and agree with a key that
  // is the digest itself.
  const std::string k64(64, 'k'), k65(65, 'k');
  EXPECT_NE(hmac_sha256(k64, "m"), hmac_sha256(k65, "m"));
  const Sha256Digest d = sha256(k65);
  EXPECT_EQ(hmac_sha256(k65, "m"),
            hmac_sha256(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), "m"));
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  EXPECT_EQ(hex_lower(std::string_view("")), "");
  EXPECT_EQ(hex_lower(from_hex("00ff10ab")), "00ff10ab");
  EXPECT_EQ(hex_lower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One case of the suite: context, request and expected texts.
struct SuiteCase {
  SigV4Credentials credentials;
  std::string region, service, method, path, query, body;
  std::vector<HttpHeader> headers;
  bool sign_body = false;
  std::chrono::sys_seconds time;
};

SuiteCase load_case(const std::string& name) {
  SuiteCase c;
  Json context = test::shared_data_json("sigv4-suite/" + name + "/context.json");
  c.credentials.access_key_id = context["credentials"]["access_key_id"];
  c.credentials.secret_access_key = context["credentials"]["secret_access_key"];
  if (context["credentials"].contains("token"))
    c.credentials.session_token = context["credentials"]["token"].get<std::string>();
  c.region = context["region"];
  c.service = context["service"];
  c.sign_body = context.value("sign_body", false);
  std::tm tm{};
  std::istringstream(context["timestamp"].get<std::string>()) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  c.time = std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));

  std::string request = test::shared_data("sigv4-suite/" + name + "/request.txt");
  size_t line_end = request.find('\n');
  std::istringstream first(request.substr(0, line_end));
  std::string target;
  first >> c.method >> target;
  size_t q = target.find('?');
  c.path = target.substr(0, q);
  if (q != std::string::npos) c.query = target.substr(q + 1);
  size_t pos = line_end + 1;
  while (pos < request.size()) {
    size_t end = request.find('\n', pos);
    if (end == std::string::npos) end = request.size();
    std::string line = request.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      c.body = pos <= request.size() ? request.substr(pos) : "";
      break;
    }
    size_t colon = line.find(':');
    c.headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return c;
}

// The cases whose rules the signer follows: vanilla GET and POST, header
// names sorted and lower-cased with their values' case kept, the session
// token signed, form-encoded bodies with their hash signed, and a query
// already in canonical form. Left out: path normalisation and double
// encoding, inner-space collapse in values, repeated and multi-line headers,
// query canonicalisation, and a token added after signing.
TEST(SigV4Suite, ReproducesThePublishedSignatures) {
  const char* kCases[] = {
      "get-vanilla",         "post-vanilla",          "get-vanilla-with-session-token",
      "post-header-key-case", "post-header-key-sort", "post-header-value-case",
      "post-sts-header-before", "post-x-www-form-urlencoded",
      "post-x-www-form-urlencoded-parameters", "post-vanilla-query", "get-vanilla-query",
      "get-unreserved",
  };
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    SuiteCase c = load_case(name);
    const std::string hash = hex_lower(sha256(c.body));
    SigV4Request r{c.method, c.path, c.query, c.headers, hash, c.sign_body, c.service, c.region,
                   c.time};
    SigV4Signature s = sigv4_sign_request(r, c.credentials);
    const std::string dir = std::string("sigv4-suite/") + name + "/";
    EXPECT_EQ(s.canonical_request, test::shared_data(dir + "header-canonical-request.txt"));
    EXPECT_EQ(s.string_to_sign, test::shared_data(dir + "header-string-to-sign.txt"));
    EXPECT_EQ(s.signature, test::shared_data(dir + "header-signature.txt"));
    // The authorization line of the signed request is ours word for word.
    const std::string signed_request = test::shared_data(dir + "header-signed-request.txt");
    auto auth = std::find_if(s.headers.begin(), s.headers.end(),
                             [](const HttpHeader& h) { return h.name == "authorization"; });
    ASSERT_NE(auth, s.headers.end());
    EXPECT_NE(signed_request.find("Authorization:" + auth->value + "\n"), std::string::npos);
    if (c.credentials.session_token) {
      EXPECT_EQ(s.headers.back().name, "x-amz-security-token");
      EXPECT_EQ(s.headers.back().value, *c.credentials.session_token);
    }
  }
}

TextractConfig textract_test_config() {
  TextractConfig c;
  c.access_key_id = "AKIDEXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  c.region = "us-east-1";
  c.host = "textract.us-east-1.amazonaws.com";
  c.path = "/";
  c.endpoint = "https://textract.us-east-1.amazonaws.com/";
  return c;
}

std::string header_value(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return h.value;
  return "<missing>";
}

TEST(TextractSigning, HeadersTokenAndFreshDates) {
  const auto t0 = std::chrono::sys_seconds(std::chrono::seconds(1768378530));  // 20260114T081530Z
  TextractConfig c = textract_test_config();
  auto plain = sigv4_sign(c, "Textract.AnalyzeDocument", "{}", t0);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].name, "x-amz-date");
  EXPECT_EQ(plain[0].value, "20260114T081530Z");
  EXPECT_EQ(plain[1].name, "x-amz-content-sha256");
  EXPECT_EQ(plain[1].value, hex_lower(sha256("{}")));
  EXPECT_EQ(plain[2].name, "authorization");
  EXPECT_TRUE(plain[2].value.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260114/us-east-1/textract/aws4_request, "
      "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-target, "
      "Signature="))
      << plain[2].value;

  // Same inputs, same second: byte-identical; a second later: new date and
  // signature.
  EXPECT_EQ(sigv4_sign(c, "Textract.AnalyzeDocument", "{}", t0)[2].value, plain[2].value);
  auto later = sigv4_sign(c, "Textract.AnalyzeDocument", "{}", t0 + 1s);
  EXPECT_EQ(later[0].value, "20260114T081531Z");
  EXPECT_NE(later[2].value, plain[2].value);
  // The body and the target are both covered.
  EXPECT_NE(sigv4_sign(c, "Textract.AnalyzeDocument", "{ }", t0)[2].value, plain[2].value);
  EXPECT_NE(sigv4_sign(c, "Textract.DetectDocumentText", "{}", t0)[2].value, plain[2].value);

  c.session_token = "FQoGZXIvYXdzEXAMPLETOKEN";
  auto with_token = sigv4_sign(c, "Textract.AnalyzeDocument", "", t0);
  ASSERT_EQ(with_token.size(), 4u);
  EXPECT_EQ(with_token[3].name, "x-amz-security-token");
  EXPECT_EQ(with_token[3].value, "FQoGZXIvYXdzEXAMPLETOKEN");
  EXPECT_NE(header_value(with_token, "authorization")
                .find("x-amz-date;x-amz-security-token;x-amz-target,"),
            std::string::npos);
  EXPECT_EQ(header_value(with_token, "x-amz-content-sha256"), hex_lower(sha256("")));
  // The secret never shows in what is sent.
  for (const auto& h : with_token) EXPECT_EQ(h.value.find(c.secret_access_key), std::string::npos);
}

TEST(TextractSigning, CanonicalRequestOfTheEndpoint) {
  TextractConfig c = textract_test_config();
  c.path = "/proxy/";
  c.host = "127.0.0.1:8443";
  const auto t0 = std::chrono::sys_seconds(std::chrono::seconds(1768378530));
  // The general signer sees what the wrapper signs.
  const std::string hash = hex_lower(sha256("{}"));
  SigV4Request r{"POST", c.path, "",
                 {{"content-type", "application/x-amz-json-1.1"},
                  {"host", c.host},
                  {"x-amz-target", "  Textract.AnalyzeDocument "}},
                 hash, true, "textract", c.region, t0};
  SigV4Signature s = sigv4_sign_request(r, {c.access_key_id, c.secret_access_key, std::nullopt});
  EXPECT_TRUE(s.canonical_request.starts_with("POST\n/proxy/\n\ncontent-type:application/"
                                              "x-amz-json-1.1\nhost:127.0.0.1:8443\n"))
      << s.canonical_request;
  // Surrounding blanks are signed trimmed.
  EXPECT_NE(s.canonical_request.find("\nx-amz-target:Textract.AnalyzeDocument\n"),
            std::string::npos);
  EXPECT_EQ(header_value(sigv4_sign(c, "Textract.AnalyzeDocument", "{}", t0), "authorization"),
            header_value(s.headers, "authorization"));
}

}  // namespace
}  // namespace vantorel

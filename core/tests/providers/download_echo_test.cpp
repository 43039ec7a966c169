// Providers that fetch the caller's document URL themselves, against a file
// server that refuses a signed URL with a 403 quoting what it was given, as
// object stores do. The signature, the security token and the key id of
// that URL show in neither the call's error nor any log line, the store's
// own words stay readable, and once the call is over those values are
// ordinary text again: they belonged to that call, not to every later one.
// Providers that hand the URL on as written, even one the transport would
// refuse, against a service refusing it with a 422 that quotes it: the same
// holds for its token, key id and user-info password.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "redact.hpp"
#include "runtime.hpp"
#include "strings.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::query_value;
using test::shown_part;

void unset_provider_vars() {
  test::unset_env({"GOOGLE_DOCUMENTAI_ACCESS_TOKEN", "GOOGLE_DOCUMENTAI_PROJECT",
                   "GOOGLE_DOCUMENTAI_PROCESSOR_ID", "GOOGLE_DOCUMENTAI_LOCATION",
                   "GOOGLE_DOCUMENTAI_BASE_URL", "UPSTAGE_API_KEY", "UPSTAGE_BASE_URL",
                   "GEMINI_API_KEY", "GEMINI_BASE_URL", "UNSTRUCTURED_API_KEY",
                   "UNSTRUCTURED_BASE_URL"});
}

constexpr std::string_view kPath = "/bucket/doc.pdf";
constexpr std::string_view kCode = "SignatureDoesNotMatch";
constexpr std::string_view kWords =
    "The request signature we calculated does not match the signature you provided";

// 64 hex digits from `seed` (splitmix64): a signature's shape, its own for
// each seed.
std::string hex64(std::uint64_t seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int word = 0; word < 4; ++word) {
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int i = 0; i < 16; ++i) out += kHex[(z >> (4 * i)) & 0xf];
  }
  return out;
}

// One signed URL and the refusal of the store it points at.
struct Signed {
  std::string query;       // as sent, without the "?"
  std::string key_id;      // the credential's id, before its first "/"
  std::string credential;  // the whole credential parameter, decoded
  std::string signature;
  std::optional<std::string> token;
  std::string body;  // the store's 403
};

// The quoted values lead the body, so a provider that quotes only its first
// 200 characters still has the key id and the signature in view; the
// store's words and string to sign follow.
Signed s3_presigned(const std::string& tag, std::uint64_t seed) {
  Signed s;
  s.key_id = "AKIAEXAMPLE" + tag;
  s.credential = s.key_id + "/20261216/us-east-1/s3/aws4_request";
  s.signature = hex64(seed);
  // A session token as STS writes one: base64 with "+", "/" and "=".
  s.token = "FwoGZXIvYXdzE" + tag + "DaXJ/" + hex64(seed + 1).substr(0, 40) + "+Sb9w/" +
            hex64(seed + 2) + "+Q" + tag + "==";
  s.query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + query_value(s.credential) +
            "&X-Amz-Date=20261216T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
            "&X-Amz-Security-Token=" + query_value(*s.token) + "&X-Amz-Signature=" + s.signature;
  s.body = "<Error><Code>" + std::string(kCode) + "</Code><AWSAccessKeyId>" + s.key_id +
           "</AWSAccessKeyId><SignatureProvided>" + s.signature + "</SignatureProvided><Token-0>" +
           *s.token + "</Token-0><Message>" + std::string(kWords) +
           ". Check your key and signing method.</Message><StringToSign>AWS4-HMAC-SHA256\n"
           "20261216T000000Z\n20261216/us-east-1/s3/aws4_request\n" +
           hex64(seed + 3) + "</StringToSign><RequestId>4442587FB7D0A2F9</RequestId></Error>";
  return s;
}

Signed gcs_signed(const std::string& tag, std::uint64_t seed) {
  Signed s;
  s.key_id = "reader-" + tag + "@vantorel-test.iam.gserviceaccount.com";
  s.credential = s.key_id + "/20261216/auto/storage/goog4_request";
  s.signature = hex64(seed);
  s.query = "X-Goog-Algorithm=GOOG4-HMAC-SHA256&X-Goog-Credential=" + query_value(s.credential) +
            "&X-Goog-Date=20261216T000000Z&X-Goog-Expires=900&X-Goog-SignedHeaders=host"
            "&X-Goog-Signature=" + s.signature;
  s.body = "<Error><Code>" + std::string(kCode) + "</Code><GoogleAccessId>" + s.key_id +
           "</GoogleAccessId><SignatureProvided>" + s.signature +
           "</SignatureProvided><Message>Access denied.</Message><Details>" + std::string(kWords) +
           ". Check your Google secret key and signing method.</Details><StringToSign>"
           "GOOG4-HMAC-SHA256\n20261216T000000Z\n20261216/auto/storage/goog4_request\n" +
           hex64(seed + 3) + "</StringToSign></Error>";
  return s;
}

struct Flavour {
  std::string name;
  Signed (*make)(const std::string& tag, std::uint64_t seed);
};

const std::vector<Flavour> kFlavours = {{"S3 presigned", s3_presigned},
                                        {"GCS signed", gcs_signed}};

// How a provider reports the file server's refusal.
enum class Report {
  body,     // "failed to download input URL: {body}", the first 500 characters
  snippet,  // the body's first 200 characters alone
  url,      // "could not download {url}: HTTP 403", no body
};

struct Fetcher {
  std::string model;
  Json options = nullptr;
  Report report;
  bool keyed = true;
};

const std::vector<Fetcher> kFetchers = {
    {"google_documentai/ocr", {{"project", "p"}, {"processor_id", "abc"}}, Report::body},
    {"upstage/document-parse", nullptr, Report::body},
    {"gemini/2.5-flash", nullptr, Report::snippet},
    {"unstructured/hi_res", nullptr, Report::url},
    {"tesseract", nullptr, Report::url, false},
};

class DownloadEcho : public ::testing::Test {
 protected:
  void SetUp() override { unset_provider_vars(); }
  void TearDown() override {
    unset_provider_vars();
    forget_secrets_for_tests();
  }

  // One parse of `fetcher` on a `flavour` URL whose values carry `row`; the
  // file server refuses it, the service must never be reached.
  void expect_hidden(const Fetcher& fetcher, const Flavour& flavour, std::uint64_t row) {
    const Signed url = flavour.make("R" + std::to_string(row) + "Q", row * 0x100);
    SCOPED_TRACE(fetcher.model + ", " + flavour.name + ": " + url.query);
    // Nothing an earlier row left behind may hide what this one shows.
    forget_secrets_for_tests();

    FakeHttpServer files, service;
    FakeResponse refusal;
    refusal.status = 403;
    refusal.headers = {{"Content-Type", "application/xml"}};
    refusal.body = url.body;
    files.route("GET", std::string(kPath), refusal);
    service.respond_to_rest([](const test::RecordedRequest&) {
      return FakeResponse::json(500, R"({"message":"the service is not reached"})");
    });

    DocumentRequest request = test::fake_request(
        service, fetcher.model, UrlInput{files.url(std::string(kPath) + "?" + url.query)});
    if (!fetcher.keyed) {
      request.api_key.reset();
      request.base_url.reset();
    }
    if (!fetcher.options.is_null()) request.provider_options = fetcher.options;
    request.max_retries = 0;

    test::LogCapture logs;
    auto result = run_sync(run_parse(std::move(request)));
    ASSERT_FALSE(result.has_value());
    const Error& e = result.error();

    // The store saw the URL whole, and the call ended on its refusal.
    const auto fetched = files.requests();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].target, std::string(kPath) + "?" + url.query);
    EXPECT_EQ(service.request_count(), 0u);

    switch (fetcher.report) {
      case Report::body:
      case Report::snippet: {
        EXPECT_EQ(e.kind, ErrorKind::authentication) << e.message;
        EXPECT_EQ(e.status_code, 403);
        const std::string lead = fetcher.report == Report::body
                                     ? "failed to download input URL: <Error><Code>"
                                     : "<Error><Code>";
        EXPECT_TRUE(e.message.starts_with(lead + std::string(kCode) + "</Code>")) << e.message;
        // A 200-character snippet ends among the quoted values.
        if (fetcher.report == Report::body)
          EXPECT_NE(e.message.find(kWords), std::string::npos) << e.message;
        break;
      }
      case Report::url:
        EXPECT_EQ(e.kind, ErrorKind::input) << e.message;
        EXPECT_EQ(e.message, "could not download " + files.url(kPath) + ": HTTP 403");
        break;
    }

    std::vector<std::string> hidden = {url.signature, url.key_id};
    if (url.token) hidden.push_back(*url.token);
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& h : hidden) {
      EXPECT_EQ(shown_part(e.message, h), "") << h << " in: " << e.message;
      if (e.job_id) EXPECT_EQ(shown_part(*e.job_id, h), "") << h << " in: " << *e.job_id;
      for (const std::string& line : lines)
        EXPECT_EQ(shown_part(line, h), "") << h << " in: " << line;
    }

    // The call is over: the same values in any other text are left alone.
    std::string later = "key " + url.key_id + ", credential " + url.credential + ", signature " +
                        url.signature;
    if (url.token) later += ", token " + *url.token;
    EXPECT_EQ(redact(later), later);
  }

  test::TimeScale fast{0.0};
};

TEST_F(DownloadEcho, SignedUrlCredentialsQuotedByTheStoreAreHiddenForThatCallOnly) {
  std::uint64_t row = 0;
  for (const Fetcher& fetcher : kFetchers)
    for (const Flavour& flavour : kFlavours) expect_hidden(fetcher, flavour, ++row);
}

// ---- Handed on as written ------------------------------------------------

// A document URL the transport refuses (a blank in the object key, a
// trailing newline) that a provider still puts into its JSON body.
struct HandedUrl {
  std::string name;
  std::string url;
  std::vector<std::string> hidden;
  std::string readable;  // words of the URL that stay in the message
  std::string later;     // its values in another call's text
};

std::vector<HandedUrl> handed_urls() {
  std::string key_id = "AKIA" + hex64(0x4800).substr(0, 16);
  for (char& c : key_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string token = "IQoJb3JpZ2luX2VjE" + hex64(0x4801).substr(0, 24) + "/Sb9w+" +
                            hex64(0x4802).substr(0, 16) + "==";
  const std::string signed_url =
      "https://bucket.s3.example/reports/Q1 2024.pdf?X-Amz-Credential=" +
      query_value(key_id + "/20261216/us-east-1/s3/aws4_request") +
      "&X-Amz-Security-Token=" + query_value(token);
  const std::vector<std::string> signed_hidden = {key_id, token, query_value(token)};
  const std::string signed_later = "key " + key_id + ", token " + token;
  const std::string password = "s3cr3t-pass";
  return {
      {"blank in the object key", signed_url, signed_hidden, "Q1 2024.pdf", signed_later},
      {"trailing newline", signed_url + "\n", signed_hidden, "Q1 2024.pdf", signed_later},
      {"password and a blank in the path", "https://alice:" + password + "@files.example/in x.pdf",
       {password, "alice:" + password, base64_encode("alice:" + password)}, "in x.pdf",
       "password " + password},
  };
}

// A provider that sends the URL in its body, where it sends it, and where
// in that body the URL is.
struct Sender {
  std::string model;
  Mode mode;
  std::string path;
  Json loc;
  std::string (*url_sent)(const Json& body);
};

const std::vector<Sender> kSenders = {
    {"docling", Mode::parse, "/v1/convert/source/async",
     Json::array({"body", "sources", 0, "url"}),
     [](const Json& body) { return body.at("sources").at(0).at("url").get<std::string>(); }},
    {"paddleocr", Mode::ocr, "/ocr", Json::array({"body", "file"}),
     [](const Json& body) { return body.at("file").get<std::string>(); }},
};

class HandedOnEcho : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override {
    clear();
    forget_secrets_for_tests();
  }
  static void clear() {
    test::unset_env({"DOCLING_API_KEY", "DOCLING_BASE_URL", "PADDLEOCR_BASE_URL",
                     "PADDLEOCR_PARSE_BASE_URL", "PADDLEOCR_VL_BASE_URL"});
  }
};

TEST_F(HandedOnEcho, AUrlTheParserRefusesKeepsItsCredentialsWhenTheServiceQuotesIt) {
  for (const Sender& sender : kSenders)
    for (const HandedUrl& handed : handed_urls()) {
      SCOPED_TRACE(sender.model + ", " + handed.name + ": " + handed.url);
      forget_secrets_for_tests();
      FakeHttpServer service;
      // FastAPI's refusal of a field, quoting the field as it came.
      service.respond("POST", sender.path, [&sender](const test::RecordedRequest& r) {
        std::string input = "(unreadable)";
        try {
          input = sender.url_sent(Json::parse(r.body));
        } catch (const std::exception&) {
        }
        const Json detail = {{"loc", sender.loc}, {"msg", "invalid url"}, {"input", input}};
        return FakeResponse::json(422, to_json_text(Json{{"detail", Json::array({detail})}}));
      });
      DocumentRequest request =
          test::keyless_request(service, sender.model, UrlInput{handed.url});
      request.max_retries = 0;

      test::LogCapture logs;
      const Error e = sender.mode == Mode::ocr
                          ? test::failure_of(run_sync(run_ocr(std::move(request))))
                          : test::failure_of(run_sync(run_parse(std::move(request))));
      // The URL went out as the caller wrote it, and came back quoted.
      const auto sent = service.requests_to(sender.path);
      ASSERT_EQ(sent.size(), 1u) << e.message;
      EXPECT_EQ(sender.url_sent(test::body_json(sent[0])), handed.url);
      EXPECT_EQ(e.kind, ErrorKind::bad_request) << e.message;
      EXPECT_EQ(e.status_code, 422);
      EXPECT_NE(e.message.find("invalid url"), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(handed.readable), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("[redacted]]"), std::string::npos) << e.message;

      const auto lines = logs.lines();
      ASSERT_FALSE(lines.empty());
      for (const std::string& h : handed.hidden) {
        EXPECT_EQ(shown_part(e.message, h), "") << h << " in: " << e.message;
        for (const std::string& line : lines)
          EXPECT_EQ(shown_part(line, h), "") << h << " in: " << line;
      }
      // They were that call's.
      EXPECT_EQ(redact(handed.later), handed.later);
    }
}

}  // namespace
}  // namespace vantorel

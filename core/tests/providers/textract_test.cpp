// Textract configuration, signed calls against a fake service, the error
// map and retries, the single-page rule, URL inputs, and asynchronous jobs
// with polling and result pages.
#include <gtest/gtest.h>

#include "support/textract_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::TextractTest;

// Tests for the Textract provider: how its configuration is read from the request and the
// environment, how synchronous calls are signed and sent to a local fake HTTP server, how error
// replies become typed errors and retries, how multi-page PDFs are handled, how URL inputs are
// fetched, and how asynchronous jobs are started, polled and paged. Most tests use the fixture's
// `fake` server, whose replies are set with serve(); request() and job_request() build requests
// aimed at it. Tests that need a separate reply script start their own FakeHttpServer and build
// the request with test::fake_request. TimeScale shortens back-off and polling waits so the timing
// tests finish quickly. kOneLine is a minimal successful reply with one LINE block reading
// "Hello", reused wherever only a valid answer is needed.
constexpr std::string_view kOneLine =
    R"({"DocumentMetadata":{"Pages":1},"DetectDocumentTextModelVersion":"1.0","Blocks":[)"
    R"({"BlockType":"LINE","Id":"l1","Text":"Hello","Page":1,"Confidence":99.5}]})";

// ---- Configuration -------------------------------------------------------------

using ConfigTest = TextractTest;

// With the fixture's defaults, the key id and secret resolve to the test constants. No session
// token is reported unless AWS_SESSION_TOKEN is set.
TEST_F(ConfigTest, CredentialsComeFromTheEnvironmentWithTheKeyIdOverridable) {
  DocumentRequest r = request("textract/detect-text");
  auto c = textract_config(r);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->access_key_id, test::kTestKey);
  EXPECT_EQ(c->secret_access_key, test::kAwsSecret);
  EXPECT_FALSE(c->session_token);

  // A blank api_key falls back to the variable; one with spaces is trimmed.
  test::EnvVar key_id("AWS_ACCESS_KEY_ID", "AKIDFROMENV");
  test::EnvVar token("AWS_SESSION_TOKEN", "  tok  ");
  // After trimming, this api_key is empty, so it counts as unset and AWS_ACCESS_KEY_ID supplies
  // the key id.
  r.api_key = "   ";
  EXPECT_EQ(textract_config(r)->access_key_id, "AKIDFROMENV");
  EXPECT_EQ(textract_config(r)->session_token, "tok");
  // A non-blank api_key wins over AWS_ACCESS_KEY_ID once trimmed: "  AKIDPASSED " becomes
  // "AKIDPASSED".
  r.api_key = "  AKIDPASSED ";
  EXPECT_EQ(textract_config(r)->access_key_id, "AKIDPASSED");

  // The secret trimmed; white space only counts as unset.
  ::setenv("AWS_SECRET_ACCESS_KEY", " s3cret ", 1);
  EXPECT_EQ(textract_config(r)->secret_access_key, "s3cret");
  ::setenv("AWS_SECRET_ACCESS_KEY", " \t ", 1);
  // api_key is still set here, so the authentication error adds the note that api_key only
  // replaces the key id. The error is not retryable, because sending again cannot supply a secret.
  EXPECT_EQ(test::failure_of(textract_config(r)),
            test::provider_error("textract", ErrorKind::authentication,
                                 "no credentials for textract: set AWS_SECRET_ACCESS_KEY (api_key "
                                 "overrides AWS_ACCESS_KEY_ID only — the secret always comes "
                                 "from the environment)",
                                 false));
  // Without api_key the key id still comes from AWS_ACCESS_KEY_ID, so only the secret is reported
  // missing and the api_key note is dropped.
  r.api_key.reset();
  EXPECT_EQ(test::failure_of(textract_config(r)).message,
            "no credentials for textract: set AWS_SECRET_ACCESS_KEY");

  ::setenv("AWS_SECRET_ACCESS_KEY", "s", 1);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  EXPECT_EQ(test::failure_of(textract_config(r)),
            test::provider_error("textract", ErrorKind::authentication,
                                 "no credentials for textract: set AWS_ACCESS_KEY_ID and "
                                 "AWS_SECRET_ACCESS_KEY (or pass api_key for the key id)",
                                 false));
}

// The region is resolved in this order, each step overriding the one before it: the default
// us-east-1, then AWS_DEFAULT_REGION, then AWS_REGION, then a string provider_options.region.
TEST_F(ConfigTest, RegionPrecedenceAndCheck) {
  DocumentRequest r = request("textract/detect-text");
  // Without a base URL, the endpoint and signed host are built from the region as
  // textract.<region>.amazonaws.com over https.
  r.base_url.reset();
  EXPECT_EQ(textract_config(r)->region, "us-east-1");
  EXPECT_EQ(textract_config(r)->endpoint, "https://textract.us-east-1.amazonaws.com/");
  EXPECT_EQ(textract_config(r)->host, "textract.us-east-1.amazonaws.com");

  test::EnvVar fallback("AWS_DEFAULT_REGION", "eu-west-2");
  EXPECT_EQ(textract_config(r)->region, "eu-west-2");
  test::EnvVar env("AWS_REGION", "eu-central-1");
  EXPECT_EQ(textract_config(r)->region, "eu-central-1");
  // A non-string region option is skipped rather than rejected, so the AWS_REGION value set above
  // still applies.
  r.provider_options = Json{{"region", 5}};  // not a string: ignored
  EXPECT_EQ(textract_config(r)->region, "eu-central-1");
  r.provider_options = Json{{"region", "ap-south-1"}};
  EXPECT_EQ(textract_config(r)->endpoint, "https://textract.ap-south-1.amazonaws.com/");

  // Each value breaks the region shape: it is empty, has uppercase letters, starts or ends with
  // '-', or contains '.' or '/'. The result is a non-retryable input error that quotes the value.
  for (const char* bad : {"", "US-EAST-1", "-us-east-1", "us-east-1-", "us.evil.com/x"}) {
    r.provider_options = Json{{"region", bad}};
    EXPECT_EQ(test::failure_of(textract_config(r)),
              test::provider_error("textract", ErrorKind::input,
                                   "textract: invalid region '" + std::string(bad) +
                                       "' (expected lowercase letters, digits and '-', e.g. "
                                       "us-east-1)",
                                   false))
        << bad;
  }
}

// A base URL is normalised before signing. The endpoint gets a trailing '/', and the default https
// port 443 is dropped from the host while any other port is kept. A path gets a trailing slash,
// IPv6 brackets stay in the host, and the host is lowercased.
TEST_F(ConfigTest, EndpointHostAndPathFromTheBaseUrl) {
  struct Case {
    std::string base;
    std::string endpoint, host, path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8443/", "http://127.0.0.1:8443/", "127.0.0.1:8443", "/"},
      {"https://tx.example.com:443", "https://tx.example.com:443/", "tx.example.com", "/"},
      {"https://tx.example.com:8443", "https://tx.example.com:8443/", "tx.example.com:8443", "/"},
      {"http://localhost:9000/proxy", "http://localhost:9000/proxy/", "localhost:9000",
       "/proxy/"},
      {"http://[::1]:9000", "http://[::1]:9000/", "[::1]:9000", "/"},
      // The host is signed in lower case, so it is sent that way too.
      {"https://TX.Example.COM", "https://tx.example.com/", "tx.example.com", "/"},
  };
  for (const Case& c : cases) {
    DocumentRequest r = request("textract/detect-text");
    r.base_url = c.base;
    auto config = textract_config(r);
    ASSERT_TRUE(config) << c.base << ": " << config.error().message;
    EXPECT_EQ(config->endpoint, c.endpoint) << c.base;
    EXPECT_EQ(config->host, c.host) << c.base;
    EXPECT_EQ(config->path, c.path) << c.base;
  }

  DocumentRequest r = request("textract/detect-text");
  r.base_url = "https://h:99999";
  Error e = test::failure_of(textract_config(r));
  EXPECT_EQ(e.kind, ErrorKind::input);
  EXPECT_TRUE(e.message.starts_with("invalid textract base URL 'https://h:99999': ")) << e.message;
  EXPECT_GT(e.message.size(), std::string("invalid textract base URL 'https://h:99999': ").size());

  // Signed requests (perhaps with a session token) never go out in clear
  // text, except to this machine.
  r.base_url = "http://user:pw@textract.example.com/x?token=1";
  e = test::failure_of(textract_config(r));
  EXPECT_EQ(e.kind, ErrorKind::input);
  EXPECT_EQ(e.message,
            "textract base URL 'http://textract.example.com/x' must use https (plain http only to "
            "a loopback host)");

  // The variable serves when the request has no base URL.
  r.base_url = "  ";
  // A base_url of only spaces counts as absent, so TEXTRACT_BASE_URL is used as given.
  test::EnvVar var("TEXTRACT_BASE_URL", "http://127.0.0.1:7/");
  EXPECT_EQ(textract_config(r)->endpoint, "http://127.0.0.1:7/");
}

TEST_F(ConfigTest, S3ObjectExtraOptionsPagesAndDeadline) {
  DocumentRequest r = request("textract/detect-text");
  // A null s3_object means no S3 source. With no other keys, extra_options stays empty.
  r.provider_options = Json{{"s3_object", nullptr}};
  auto c = textract_config(r);
  EXPECT_FALSE(c->s3_object);
  EXPECT_FALSE(c->extra_options);

  // The rejected shapes are a plain string, an object missing "name", and a non-string "name". All
  // three give the same input error.
  for (Json bad : {Json("s3://b/k"), Json{{"bucket", "b"}}, Json{{"bucket", "b"}, {"name", 5}}}) {
    r.provider_options = Json{{"s3_object", bad}};
    EXPECT_EQ(test::failure_of(textract_config(r)),
              test::provider_error("textract", ErrorKind::input,
                                   "provider_options.s3_object must be an object with string "
                                   "'bucket' and 'name' keys",
                                   false))
        << bad;
  }
  // Keys beyond bucket and name are kept in s3_object as given. Neither s3_object nor region ends
  // up in extra_options, because both are recognised keys.
  r.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}, {"version", 3}}},
                            {"region", "us-west-2"}};
  c = textract_config(r);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->s3_object, (Json{{"bucket", "b"}, {"name", "k"}, {"version", 3}}));
  EXPECT_FALSE(c->extra_options);
  // An unrecognised option key such as OutputConfig is collected into extra_options unchanged.
  r.provider_options->operator[]("OutputConfig") = Json{{"S3Bucket", "o"}};
  EXPECT_EQ(textract_config(r)->extra_options, (Json{{"OutputConfig", {{"S3Bucket", "o"}}}}));

  // An invalid page selection is found only after every other check.
  r.pages = "3-1";
  // A region error and a page error are both present, and the region error is reported. find()
  // returns 10 because "textract: " is ten characters long.
  r.provider_options = Json{{"region", "BAD"}};
  EXPECT_EQ(test::failure_of(textract_config(r)).message.find("invalid region"), 10u);
  r.provider_options.reset();
  // The page-selection error has no provider field, unlike the configuration errors above.
  Error e = test::failure_of(textract_config(r));
  EXPECT_EQ(e.message, "invalid page selection '3-1' (expected e.g. \"1-3,7\")");
  EXPECT_FALSE(e.provider);

  // "1-3,7" parses into the inclusive ranges {1,3} and {7,7}. A timeout of 0 gives a 1 ms deadline
  // budget, not an empty one.
  r.pages = "1-3,7";
  r.timeout_secs = 0;
  c = textract_config(r);
  EXPECT_EQ(c->pages, (PageSelection{{1, 3}, {7, 7}}));
  EXPECT_EQ(c->deadline.budget, 1ms);
  EXPECT_EQ(c->retry.max_retries, 2u);
}

// ---- Synchronous calls -------------------------------------------------------------

TEST_F(TextractTest, SynchronousCallIsSignedAsSent) {
  // The session token set here must both appear as a header and be covered by the signature.
  serve(std::string(kOneLine));
  test::EnvVar token("AWS_SESSION_TOKEN", "FQoGZXIvYXdzEXAMPLE");
  auto result = run_sync(run_ocr(request("textract/detect-text")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "Hello");

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("x-amz-target"), "Textract.DetectDocumentText");
  EXPECT_EQ(r.header("content-type"), "application/x-amz-json-1.1");
  // The Host header carries the fake server's loopback address and port, the same value the
  // configuration signs.
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(r.header("x-amz-security-token"), "FQoGZXIvYXdzEXAMPLE");
  // x-amz-content-sha256 is the lowercase hex SHA-256 of the exact body bytes sent. The
  // Authorization header is checked against a signature the test helper computes on its own from
  // the captured request.
  EXPECT_EQ(r.header("x-amz-content-sha256"), hex_lower(sha256(r.body)));
  EXPECT_EQ(r.header("authorization"), test::expected_authorization(r));
  // SigV4 lists signed headers sorted and joined by ';', so the token and target headers appear
  // next to each other only if both are signed.
  EXPECT_NE(r.header("authorization")->find("x-amz-security-token;x-amz-target"),
            std::string::npos);
  EXPECT_EQ(test::body_json(r),
            (Json{{"Document", {{"Bytes", base64_encode(test::kPngBytes)}}}}));
}

// The layout mode calls AnalyzeDocument.
TEST_F(TextractTest, BodiesFollowTheModeAndMergeOptions) {
  serve(R"({"Blocks":[]})");
  DocumentRequest r = request("textract/layout");
  r.provider_options = Json{{"FeatureTypes", {"TABLES"}}, {"Document", {{"Extra", 1}}}};
  ASSERT_TRUE(run_sync(run_parse(r)));
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Options replace what the mode chose, in the body only.
  EXPECT_EQ(sent[0].header("x-amz-target"), "Textract.AnalyzeDocument");
  // Objects merge key by key, so Document keeps its Bytes and gains Extra. FeatureTypes, an array,
  // is replaced outright by the option's ["TABLES"].
  EXPECT_EQ(test::body_json(sent[0]),
            (Json{{"Document", {{"Bytes", base64_encode(test::kPngBytes)}, {"Extra", 1}}},
                  {"FeatureTypes", {"TABLES"}}}));
}

TEST_F(TextractTest, RetryAfterServerErrorIsSignedAfresh) {
  test::TimeScale fast(0.01);
  // The first reply takes over a second, so the retry is signed in a later
  // second than the first attempt.
  serve({FakeResponse::json(500, R"({"__type":"InternalFailure","message":"boom"})").after(1100ms),
         FakeResponse::json(200, std::string(kOneLine))});
  // x-amz-date has one-second resolution. The 1100 ms delay makes the retry carry a new timestamp
  // and so a new signature over the same body.
  test::LogCapture logs;
  auto result = run_sync(run_ocr(request("textract/detect-text")));
  ASSERT_TRUE(result) << result.error().message;
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].header("x-amz-date"), sent[1].header("x-amz-date"));
  EXPECT_NE(sent[0].header("authorization"), sent[1].header("authorization"));
  EXPECT_EQ(sent[0].body, sent[1].body);
  for (const auto& r : sent) EXPECT_EQ(r.header("authorization"), test::expected_authorization(r));
  auto warnings = logs.lines_with("retrying after transient error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(test::log_field(warnings[0], "provider"), "textract");
  EXPECT_EQ(test::log_field(warnings[0], "attempt"), "0");
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(test::kAwsSecret), std::string::npos);
}

// Each case runs on a fresh server with max_retries 1. The attempts column shows whether the error
// was sent again: 2 for a retry, 1 for none.
TEST_F(TextractTest, ErrorReplies) {
  test::TimeScale fast(0.001);
  struct Case {
    std::uint16_t status;
    std::string body;
    ErrorKind kind;
    std::string message;
    bool retryable;
    size_t attempts;  // with max_retries 1
  };
  // The code comes from a string __type, otherwise from "code", keeping only the part after '#' or
  // the last '.'. The message comes from a string "message" or "Message". A non-string "message"
  // makes the whole body the message. Throttling codes map to rate_limit and signature or client
  // codes map to authentication. Other 4xx replies map to bad_request, and 5xx replies map to a
  // retryable provider error. The 501 case is marked retryable but is sent only once.
  const Case cases[] = {
      {400, R"({"__type":"com.amazonaws.textract#ThrottlingException","message":"slow down"})",
       ErrorKind::rate_limit, "ThrottlingException: slow down", true, 2},
      {400, R"({"__type":"ProvisionedThroughputExceededException","Message":"capital"})",
       ErrorKind::rate_limit, "ProvisionedThroughputExceededException: capital", true, 2},
      {403, R"({"__type":"com.amazon.coral.service#UnrecognizedClientException","message":"bad key"})",
       ErrorKind::authentication, "UnrecognizedClientException: bad key", false, 1},
      {400, R"({"code":"InvalidSignatureException","message":"sig"})", ErrorKind::authentication,
       "InvalidSignatureException: sig", false, 1},
      {500, R"({"__type":"aws.protocol.InternalServerError","message":"oops"})",
       ErrorKind::provider, "InternalServerError: oops", true, 2},
      {400, R"({"__type":"UnsupportedDocumentException","message":7,"Message":"ignored"})",
       ErrorKind::bad_request,
       R"(UnsupportedDocumentException: {"__type":"UnsupportedDocumentException","message":7,"Message":"ignored"})",
       false, 1},
      {418, R"({"__type":"Teapot"})", ErrorKind::bad_request, R"(Teapot: {"__type":"Teapot"})",
       false, 1},
      // A number under __type gives no code: the status decides.
      {400, R"({"__type":5,"code":"ThrottlingException","message":"m"})", ErrorKind::bad_request,
       "m", false, 1},
      {500, "<html>down</html>", ErrorKind::provider, "<html>down</html>", true, 2},
      {501, "not implemented", ErrorKind::provider, "not implemented", true, 1},
      // An unknown code outside 4xx goes to the status rule too.
      {503, R"({"__type":"SlowDown","message":"later"})", ErrorKind::provider, "later", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::FakeHttpServer server;
    // A single reply is routed for POST /, so a retry gets the same answer and the request count
    // shows how many attempts were made.
    server.route("POST", "/", FakeResponse::json(c.status, c.body));
    DocumentRequest r = test::fake_request(server, "textract/detect-text", test::png_input());
    r.max_retries = 1;
    Error e = test::failure_of(run_sync(run_ocr(r)));
    EXPECT_EQ(e, test::provider_error("textract", c.kind, c.message, c.retryable, c.status));
    EXPECT_EQ(server.request_count(), c.attempts);
  }

  // A 2xx body that is not a reply: retryable in kind but carries no status,
  // so it is not sent again.
  serve({FakeResponse::text(200, "not json")});
  // The reply is "not json" with status 200. It is reported as an unexpected shape with the start
  // of the body quoted. The error is retryable in kind, but it has no status, so it is not sent a
  // second time.
  Error e = test::failure_of(run_sync(run_ocr(request("textract/detect-text"))));
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_TRUE(e.retryable);
  EXPECT_TRUE(e.message.starts_with("unexpected response shape: ")) << e.message;
  EXPECT_NE(e.message.find("; body starts: not json"), std::string::npos);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(TextractTest, DeadlineAndRetryBudget) {
  test::TimeScale fast(0.001);
  serve({FakeResponse::json(503, "{}")});
  DocumentRequest r = request("textract/detect-text");
  // With max_retries 0 a 503 fails after one request, and the status code is kept on the error.
  r.max_retries = 0;
  EXPECT_EQ(test::failure_of(run_sync(run_ocr(r))).status_code, 503);
  EXPECT_EQ(fake.request_count(), 1u);

  // Retries left, but the back-off passes the budget.
  test::FakeHttpServer slow;
  // Each 503 takes 300 ms while the budget is 0.25 s. Retries remain, but the call ends as a
  // timeout instead of a provider error.
  slow.route("POST", "/", FakeResponse::json(503, "{}").after(300ms));
  r = test::fake_request(slow, "textract/detect-text", test::png_input());
  r.max_retries = 5;
  r.timeout_secs = 0.25;
  Error e = test::failure_of(run_sync(run_ocr(r)));
  EXPECT_EQ(e.kind, ErrorKind::timeout);
}

// A page count above 3000 can come from DocumentMetadata.Pages or from any block's Page. Either
// one marks the reply as broken rather than passing it on.
TEST_F(TextractTest, PagesAboveTheServiceLimitAreABrokenReply) {
  for (std::string body : {R"({"DocumentMetadata":{"Pages":4000000000}})",
                           R"({"Blocks":[{"BlockType":"LINE","Text":"x","Page":3001}]})"}) {
    test::FakeHttpServer server;
    server.route("POST", "/", FakeResponse::json(200, body));
    Error e = test::failure_of(run_sync(
        run_parse(test::fake_request(server, "textract/layout", test::png_input()))));
    EXPECT_EQ(e.kind, ErrorKind::provider) << body;
    EXPECT_NE(e.message.find("above Textract's limit of 3000 pages"), std::string::npos)
        << e.message;
    EXPECT_FALSE(e.retryable) << "a retry reads the same reply";
  }
}

// ---- The single-page rule ---------------------------------------------------------------

TEST(TextractPdfPages, CountsPageObjectsElseTheLargestCount) {
  // A count is returned only for data starting with "%PDF". Objects typed /Page are counted, but
  // /Pages is not, and the separator may be spaces, a newline, a 0xA0 byte or nothing. When no
  // such object exists, the largest /Count that fits in 32 bits is used: 3 and 12 pass, while
  // 99999999999 is skipped. A result of 0 or no count gives nullopt.
  struct Case {
    std::string_view bytes;
    std::optional<std::uint32_t> pages;
  };
  const Case cases[] = {
      {"%PDF-1.7 /Type /Pages /Count 3 /Type /Page /Type/Page>> /Type\n/Page/", 3},
      {"%PDF-1.7 /Type /Pages /Kids", std::nullopt},
      {"%PDF-1.7 /Type /Page", 1},  // at the very end
      {"%PDF-1.7 /Type\xa0/Page ", 1},
      {"%PDF-1.7 /Count 3 /Count 12 /Count 99999999999", 12},
      {"%PDF-1.7 /Count 0", std::nullopt},
      {"%PDF", std::nullopt},
      {"PNG /Type /Page", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(textract_pdf_page_count(c.bytes), c.pages) << c.bytes;
}

TEST_F(TextractTest, MultiPagePdfsAreRefusedOrSentAsJobs) {
  // Three /Page objects are found before anything is sent, so the call fails locally with the
  // single-page error and the fake server sees no request.
  const std::string three = "%PDF-1.4 /Type /Page /Type /Page /Type /Page";
  Error e = test::failure_of(
      run_sync(run_ocr(request("textract/detect-text", test::pdf_bytes_input(three)))));
  EXPECT_EQ(e, textract_single_page_error(3));
  EXPECT_NE(e.message.find("only (this document has 3 pages). Multi-page"), std::string::npos);
  EXPECT_EQ(fake.request_count(), 0u);

  // A PDF whose pages cannot be counted is sent; the service's refusal
  // becomes the single-page advice with its own words kept.
  serve({FakeResponse::json(
      400, R"({"__type":"UnsupportedDocumentException","message":"Request has unsupported document format"})")});
  // pdf_bytes_input() without arguments gives a PDF whose pages cannot be counted, so it reaches
  // the service. The UnsupportedDocumentException is rewritten as single-page advice. The
  // service's own code and message are appended, and the 400 status and bad_request kind are kept.
  e = test::failure_of(run_sync(run_ocr(request("textract/detect-text", test::pdf_bytes_input()))));
  EXPECT_EQ(e.kind, ErrorKind::bad_request);
  EXPECT_EQ(e.status_code, 400);
  EXPECT_TRUE(e.message.starts_with(
      "textract: synchronous operations accept single-page PDF/TIFF only. Multi-page"))
      << e.message;
  EXPECT_TRUE(e.message.ends_with(
      " Textract replied: UnsupportedDocumentException: Request has unsupported document format"))
      << e.message;

  // Not a PDF: the service's error as it is.
  e = test::failure_of(run_sync(run_ocr(request("textract/detect-text"))));
  // For the default PNG input, the same refusal is passed on as code and message only, with no PDF
  // advice.
  EXPECT_EQ(e.message, "UnsupportedDocumentException: Request has unsupported document format");
}

// ---- URL inputs -----------------------------------------------------------------------

TEST_F(TextractTest, UrlInputsAreDownloadedFirst) {
  // The file server answers GET requests separately from the Textract fake, so the download and
  // the signed call can be checked independently.
  test::FakeHttpServer files;
  files.route("GET", "/scan.png", FakeResponse::text(200, std::string(test::kPngBytes)));
  files.route("GET", "/gone.png", FakeResponse::text(404, "no"));
  serve(std::string(kOneLine));

  // The downloaded bytes are sent base64-encoded in Document.Bytes, just like inline bytes.
  auto ok = run_sync(run_ocr(request("textract/detect-text", UrlInput{files.url("/scan.png")})));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(test::body_json(fake.requests().at(0))["Document"]["Bytes"],
            base64_encode(test::kPngBytes));
  // Whatever the URL carries stays out of what the service receives.
  EXPECT_EQ(files.requests().at(0).header("authorization"), std::nullopt);

  Error e = test::failure_of(
      run_sync(run_ocr(request("textract/detect-text", UrlInput{files.url("/gone.png?sig=abc")}))));
  // A failed download is a non-retryable input error. The reported URL has its query removed, so
  // "?sig=abc" does not appear.
  EXPECT_EQ(e, test::provider_error("textract", ErrorKind::input,
                                    "could not download " + files.url("/gone.png") + ": HTTP 404",
                                    false));
  e = test::failure_of(
      run_sync(run_ocr(request("textract/detect-text", UrlInput{"s3://bucket/doc.png"}))));
  EXPECT_EQ(e.kind, ErrorKind::input);
  EXPECT_EQ(fake.request_count(), 1u);
}

// ---- Asynchronous jobs ---------------------------------------------------------------------

TEST_F(TextractTest, JobPollsThenGathersEveryResultPage) {
  // Reply order: a start reply, IN_PROGRESS, a reply with no status, SUCCEEDED with token t1, a
  // page with token "", and a last page with no token. That makes six requests.
  test::TimeScale fast(0.001);
  serve({FakeResponse::json(200, R"({"JobId":"job-1"})"),
         FakeResponse::json(200, R"({"JobStatus":"IN_PROGRESS"})"),
         FakeResponse::json(200, R"({})"),  // no status: still running
         FakeResponse::json(200,
                            R"({"JobStatus":"SUCCEEDED","NextToken":"t1","DocumentMetadata":{"Pages":2},)"
                            R"("DetectDocumentTextModelVersion":"1.0","Warnings":[{"ErrorCode":"W1"}],)"
                            R"("Blocks":[{"BlockType":"LINE","Id":"a","Text":"one","Page":1}]})"),
         FakeResponse::json(200,
                            R"({"JobStatus":"SUCCEEDED","NextToken":"","DocumentMetadata":{"Pages":9},)"
                            R"("DetectDocumentTextModelVersion":"2.0",)"
                            R"("Blocks":[{"BlockType":"LINE","Id":"b","Text":"two","Page":2}]})"),
         FakeResponse::json(200, R"({"Warnings":[{"ErrorCode":"W2"}],"Blocks":[)"
                                 R"({"BlockType":"LINE","Id":"c","Text":"three","Page":2}]})")});
  DocumentRequest r = job_request("textract/detect-text");
  // job_request supplies an s3_object with bucket "b" and name "doc.pdf". The added version is
  // sent as S3Object.Version, with keys capitalised as the service expects.
  r.provider_options->operator[]("s3_object")["version"] = "v7";
  r.provider_options->operator[]("ClientRequestToken") = "once";
  r.include_raw = true;
  // When s3_object is set, the URL input is never downloaded, which is why the address can point
  // at port 1.
  r.input = UrlInput{"http://127.0.0.1:1/never-fetched"};
  auto result = run_sync(run_ocr(r));
  ASSERT_TRUE(result) << result.error().message;

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].header("x-amz-target"), "Textract.StartDocumentTextDetection");
  EXPECT_EQ(test::body_json(sent[0]),
            (Json{{"ClientRequestToken", "once"},
                  {"DocumentLocation",
                   {{"S3Object", {{"Bucket", "b"}, {"Name", "doc.pdf"}, {"Version", "v7"}}}}}}));
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(sent[i].header("x-amz-target"), "Textract.GetDocumentTextDetection");
    EXPECT_EQ(sent[i].header("authorization"), test::expected_authorization(sent[i]));
  }
  // Status polls and page requests share one body shape with MaxResults 1000. Only result pages
  // add NextToken, and an empty token "" is still followed once. Paging stops only when a reply
  // has no NextToken.
  EXPECT_EQ(sent[1].body, R"({"JobId":"job-1","MaxResults":1000})");
  EXPECT_EQ(sent[3].body, R"({"JobId":"job-1","MaxResults":1000})");
  EXPECT_EQ(sent[4].body, R"({"JobId":"job-1","MaxResults":1000,"NextToken":"t1"})");
  EXPECT_EQ(sent[5].body, R"({"JobId":"job-1","MaxResults":1000,"NextToken":""})");

  // Pages and model version come from the finishing status reply.
  EXPECT_EQ(result->provider_job_id, "job-1");
  EXPECT_EQ(result->usage.pages, 2u);
  ASSERT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->pages[1].text, "two\nthree");
  EXPECT_EQ(result->metadata.at("textract_model_version"), "1.0");
  EXPECT_EQ(result->metadata.at("textract_warnings"),
            (Json::array({{{"ErrorCode", "W1"}}, {{"ErrorCode", "W2"}}})));
  // The raw reply holds all three blocks, and its DocumentMetadata is taken from the finishing
  // status reply.
  EXPECT_EQ(result->raw->at("Blocks").size(), 3u);
  EXPECT_EQ(result->raw->at("DocumentMetadata"), (Json{{"Pages", 2}}));
}

TEST_F(TextractTest, JobEndings) {
  test::TimeScale fast(0.001);
  // Failed, with the recorded reply of a failed job.
  serve({FakeResponse::json(200, R"({"JobId":"j-f"})"),
         FakeResponse::json(200, test::recorded_reply("get_job_failed.json"))});
  // The layout job starts with StartDocumentAnalysis and FeatureTypes LAYOUT and TABLES. A FAILED
  // status becomes a retryable provider error that includes the job id and status message but no
  // HTTP status.
  Error e = test::failure_of(run_sync(run_parse(job_request("textract/layout"))));
  EXPECT_EQ(e, test::provider_error("textract", ErrorKind::provider,
                                    "job FAILED: Dummy Status Message", true, std::nullopt, "j-f"));
  EXPECT_EQ(fake.requests().at(0).header("x-amz-target"), "Textract.StartDocumentAnalysis");
  EXPECT_EQ(test::body_json(fake.requests().at(0))["FeatureTypes"], (Json{"LAYOUT", "TABLES"}));

  test::FakeHttpServer other;
  other.route("POST", "/", {FakeResponse::json(200, R"({"JobId":"j-x"})"),
                            FakeResponse::json(200, R"({"JobStatus":"EXPIRED"})")});
  // Replies go in order per request, so the first poll already sees EXPIRED. With no
  // StatusMessage, the text reads "no status message".
  DocumentRequest r = test::fake_request(other, "textract/layout", test::png_input());
  r.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}}}};
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).message, "job EXPIRED: no status message");

  // Partial success returns the result and warns with the warning count.
  test::FakeHttpServer partial;
  // PARTIAL_SUCCESS is treated as success. The warning log counts the two Warnings entries and
  // names the job. The submission is logged once.
  partial.route("POST", "/", {FakeResponse::json(200, R"({"JobId":"j-p"})"),
                              FakeResponse::json(200, R"({"JobStatus":"PARTIAL_SUCCESS",)"
                                                      R"("Warnings":[{"Pages":[2]},{"Pages":[3]}]})")});
  r = test::fake_request(partial, "textract/detect-text", test::png_input());
  r.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}}}};
  test::LogCapture logs;
  ASSERT_TRUE(run_sync(run_ocr(r)));
  auto warned = logs.lines_with("textract: job partially succeeded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("job_id=j-p warnings=2"), std::string::npos) << warned[0];
  EXPECT_EQ(logs.lines_with("textract: async job submitted").size(), 1u);

  // A start reply without JobId.
  test::FakeHttpServer broken;
  // Without JobId there is nothing to poll. The error names the missing field and carries no job
  // id.
  broken.route("POST", "/", FakeResponse::json(200, R"({"Job":"x"})"));
  r = test::fake_request(broken, "textract/detect-text", test::png_input());
  r.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}}}};
  e = test::failure_of(run_sync(run_ocr(r)));
  EXPECT_TRUE(e.message.starts_with("unexpected response shape: missing field `JobId`"))
      << e.message;
  EXPECT_FALSE(e.job_id);
}

TEST_F(TextractTest, JobWaitsAndPagesEndAtTheDeadline) {
  test::TimeScale fast(0.001);
  // A 503 during polling is retried within the same poll instead of ending the job. The later
  // in-progress reply keeps the poll loop waiting until the 20 s budget runs out.
  serve({FakeResponse::json(200, R"({"JobId":"j-1"})"),
         FakeResponse::json(503, R"({})"),  // retried inside the poll
         FakeResponse::json(200, test::recorded_reply("get_job_in_progress.json"))});
  DocumentRequest r = job_request("textract/detect-text");
  r.timeout_secs = 20;
  Error e = test::failure_of(run_sync(run_ocr(r)));
  // The timeout is retryable and carries the job id, so the caller can tell which job was
  // abandoned.
  EXPECT_EQ(e, test::provider_error("textract", ErrorKind::timeout,
                                    "deadline exceeded while waiting for job to finish", true,
                                    std::nullopt, "j-1"));
  // Waits of 2, 3, 4.5 and 6.75 s fill 16.25 s; the 10 s one is cut at the
  // deadline: five polls after the start and the one retried poll.
  EXPECT_EQ(fake.request_count(), 7u);

  // A token that never ends: pages are asked until the budget is gone (real
  // time: the requests take it, so enough for a loaded machine to reach
  // the pages).
  test::FakeHttpServer loop;
  // Every poll returns SUCCEEDED with NextToken "same", so paging never ends by itself and only
  // the 2 s budget stops it.
  loop.route("POST", "/", {FakeResponse::json(200, R"({"JobId":"j-2"})"),
                           FakeResponse::json(200, R"({"JobStatus":"SUCCEEDED","NextToken":"same"})")});
  r = test::fake_request(loop, "textract/detect-text", test::png_input());
  r.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}}}};
  r.timeout_secs = 2;
  e = test::failure_of(run_sync(run_ocr(r)));
  // This error has no job id field, unlike the polling timeout above. More than three requests
  // show that result pages were actually requested.
  EXPECT_EQ(e, test::provider_error("textract", ErrorKind::timeout,
                                    "deadline exceeded while paginating job results", true));
  EXPECT_GT(loop.request_count(), 3u);
}

}  // namespace
}  // namespace vantorel

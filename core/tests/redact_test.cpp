// Credentials a service echoes back never reach an error or a log line: the
// redaction itself, and every hosted road through the entry points against a
// fake that answers with the request's own headers.
#include "redact.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_mark.hpp"
#include "http.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "options.hpp"
#include "runtime.hpp"
#include "service_text.hpp"
#include "support/call_scope.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::InCall;
using test::redact_in;
using test::FakeResponse;
using test::RecordedRequest;
using namespace std::chrono_literals;

class Redaction : public ::testing::Test {
 protected:
  void SetUp() override { forget_secrets_for_tests(); }
  void TearDown() override { forget_secrets_for_tests(); }
};

TEST_F(Redaction, EveryWrittenFormOfARegisteredCredentialIsReplaced) {
  register_secret(" wJal/rXUt+nFEMI\"K7 ");  // blanks around it are not part of it
  register_credential_header("Authorization", "Bearer sk-live-0a1b2c3d");
  register_credential_header("x-goog-api-key", "AIzaKEY-9876543210");
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {R"(got wJal/rXUt+nFEMI"K7 back)", "got [redacted] back"},
           {R"({"k":"wJal\/rXUt+nFEMI\"K7"})", R"({"k":"[redacted]"})"},
           {R"({"k":"wJal/rXUt+nFEMI\"K7"})", R"({"k":"[redacted]"})"},
           {"?s=wJal%2FrXUt%2BnFEMI%22K7", "?s=[redacted]"},
           {"authorization: Bearer sk-live-0a1b2c3d", "authorization: [redacted]"},
           {"token sk-live-0a1b2c3d alone", "token [redacted] alone"},
           {"x-goog-api-key=AIzaKEY-9876543210;", "x-goog-api-key=[redacted];"},
           {"Signature=" + std::string(64, 'a') + ", x", "Signature=[redacted], x"},
           {"Signature=abc is short", "Signature=abc is short"},
           {"nothing secret here", "nothing secret here"},
       })
    EXPECT_EQ(redact(c.in), c.out) << c.in;

  // Too short to tell from ordinary words; not kept.
  register_secret("key");
  EXPECT_EQ(redact("a key"), "a key");
  // A parameter list is signed afresh each time: its parts are the provider's
  // to register, the value itself is not kept.
  register_credential_header("authorization", "AWS4-HMAC-SHA256 Credential=AKIDX/r, Signature=1");
  EXPECT_EQ(redact("Credential=AKIDX/r"), "Credential=AKIDX/r");
  // Content headers are not credentials.
  register_credential_header("Content-Type", "application/json");
  EXPECT_EQ(redact("application/json"), "application/json");

  Error e = make_error(ErrorKind::provider, "echo sk-live-0a1b2c3d");
  e.job_id = "job-sk-live-0a1b2c3d";
  Error r = redact_error(e);
  EXPECT_EQ(r.message, "echo [redacted]");
  EXPECT_EQ(r.job_id, "job-[redacted]");
}

// Header values are registered whole, and the token after the scheme word
// whatever it holds: a key passed with its own "Bearer ", or one with a
// blank or a comma in it, is still the credential sent.
TEST_F(Redaction, EveryCredentialHeaderShapeIsKeptAsSent) {
  struct Case {
    std::string name, value;
    std::vector<std::string> hidden;
  };
  const std::string basic = base64_encode("svc-user:pw-9f8e7d");
  for (const Case& c : std::vector<Case>{
           {"Authorization", "Bearer Bearer sk-live-dup-1", {"Bearer Bearer sk-live-dup-1", "Bearer sk-live-dup-1"}},
           {"Authorization", "Bearer key with-blank-01", {"key with-blank-01"}},
           {"Authorization", "Token key,with,commas,1", {"key,with,commas,1"}},
           {"Authorization", "Bearer  padded-token-7700 ", {"padded-token-7700"}},
           {"Authorization", "Basic " + basic, {basic, "svc-user:pw-9f8e7d"}},
           {"Proxy-Authorization", "Bearer proxy key-0a1b2c", {"proxy key-0a1b2c"}},
           {"x-api-key", "a key, with both", {"a key, with both"}},
       }) {
    forget_secrets_for_tests();
    register_credential_header(c.name, c.value);
    for (const std::string& hidden : c.hidden)
      EXPECT_EQ(redact("<" + hidden + ">"), "<[redacted]>") << c.value << " / " << hidden;
  }
  // The password alone may be a word: the call's that sends it.
  forget_secrets_for_tests();
  {
    InCall call(950);
    register_credential_header("Authorization", "Basic " + basic);
    EXPECT_EQ(redact("<pw-9f8e7d>"), "<[redacted]>");
  }
  EXPECT_EQ(redact("<pw-9f8e7d> <" + basic + ">"), "<pw-9f8e7d> <[redacted]>");
  // Only a signed value is left to its provider: it changes every request.
  forget_secrets_for_tests();
  register_credential_header(
      "Authorization", "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260101/us-east-1/textract/aws4_request, "
                       "SignedHeaders=host;x-amz-date, Signature=" + std::string(64, 'f'));
  EXPECT_EQ(redact("SignedHeaders=host;x-amz-date"), "SignedHeaders=host;x-amz-date");
}

// However a service writes a credential back, escaped or encoded by any
// common writer, it is found: the text is also read decoded.
TEST_F(Redaction, EchoedFormsAreFoundDecoded) {
  InCall call(960);  // the key is short: it is held for its call
  // A slash, a plus, a blank, JSON's specials, HTML's and a non-ASCII letter.
  const std::string key = "k/y+a b\"<&>\xc3\xa9-0";
  register_secret(key);
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"[" + key + "]", "[[redacted]]"},
           {"q=k%2Fy%2Ba%20b%22%3C%26%3E%C3%A9-0&", "q=[redacted]&"},
           {"q=k%2fy%2ba%20b%22%3c%26%3e%c3%a9-0&", "q=[redacted]&"},
           {"q=k/y%2Ba+b%22%3C%26%3E%C3%A9-0&", "q=[redacted]&"},
           {"q=k/y%2ba%20b%22<&>\xc3\xa9-0&", "q=[redacted]&"},
           {R"({"k":"k/y+a b\"\u003c\u0026\u003e\u00e9-0"})", R"({"k":"[redacted]"})"},
           {R"({"k":"k\/y+a b\"<&>\u00E9-0"})", R"({"k":"[redacted]"})"},
           {R"({"k":"\u006b\u002f\u0079\u002b\u0061\u0020\u0062\u0022\u003c\u0026\u003e\u00e9\u002d\u0030"})",
            R"({"k":"[redacted]"})"},
           // A URL inside a JSON string.
           {R"({"url":"https:\/\/x\/?q=k%2Fy%2Ba%20b%22%3C%26%3E%C3%A9-0"})",
            R"({"url":"https:\/\/x\/?q=[redacted]"})"},
           // Escapes that do not read are left as they are.
           {R"(\u12 %zz \uD800 %)", R"(\u12 %zz \uD800 %)"},
       })
    EXPECT_EQ(redact(c.in), c.out) << c.in;

  // Characters past the Basic Multilingual Plane, as a surrogate pair.
  forget_secrets_for_tests();
  register_secret("emoji-\xf0\x9f\x94\x91-key");
  EXPECT_EQ(redact(R"("emoji-\ud83d\udd11-key")"), R"("[redacted]")");
}

// A long text is read only so far. Where redaction shrinks what the window
// holds below the cut, the copy that the window's end breaks must not show.
TEST_F(Redaction, ALongTextShowsNoPartOfACopyItsWindowBreaks) {
  struct Case {
    size_t key_bytes, copies, max_chars;
  };
  for (const Case& c : {Case{2000, 60, kServiceTextChars}, Case{1000, 100, kServiceTextChars},
                        Case{300, 400, kServiceTextChars}, Case{2000, 120, kServiceTextChars},
                        Case{2000, 60, 200}}) {
    forget_secrets_for_tests();
    std::string key = "sk-";
    for (size_t i = 0; key.size() < c.key_bytes; ++i) key += static_cast<char>('A' + i * 7 % 26);
    register_secret(key);
    std::string text;
    for (size_t i = 0; i < c.copies; ++i) text += "{\"key\":\"" + key + "\"} ";
    const std::string shown = service_text(text, c.max_chars);
    EXPECT_EQ(shown.find(key.substr(0, 8)), std::string::npos)
        << c.key_bytes << " x " << c.copies << ": " << shown.substr(shown.size() - 80);
    EXPECT_NE(shown.find("[redacted]"), std::string::npos);
  }
  // Text the window holds whole is shown as before, however it is cut.
  forget_secrets_for_tests();
  register_secret("sk-short-123456789");
  EXPECT_EQ(service_text("a sk-short-123456789 b"), "a [redacted] b");
  EXPECT_EQ(service_text(std::string(5000, 'x')), std::string(4096, 'x') + "\u2026");
}

TEST_F(Redaction, CredentialHeaderNames) {
  for (std::string_view name : {"Authorization", "proxy-authorization", "x-api-key", "X-API-Key",
                                "x-goog-api-key", "Ocp-Apim-Subscription-Key", "app_key",
                                "unstructured-api-key", "X-Amz-Security-Token", "Cookie"})
    EXPECT_TRUE(is_credential_header(name)) << name;
  for (std::string_view name : {"Accept", "Content-Type", "x-amz-date", "x-amz-target",
                                "X-Goog-Upload-Command", "app_id", "User-Agent"})
    EXPECT_FALSE(is_credential_header(name)) << name;
}

TEST_F(Redaction, ABodyCutForAMessageLeavesNoPartOfACredential) {
  const std::string key = "sk-live-CUTACROSS-0123456789";
  register_secret(key);
  // The key straddles the 200-character snippet cut and the 500 of a body.
  std::string snippet = body_snippet(std::string(190, 'x') + key);
  EXPECT_EQ(snippet, std::string(190, 'x') + "[redacted]");
  Error e = error_from_response("acme", 503, std::string(480, 'y') + key + " tail");
  EXPECT_EQ(e.message.find("sk-live"), std::string::npos) << e.message;
  EXPECT_NE(e.message.find("[redacted]"), std::string::npos);
}

TEST_F(Redaction, ACallsCredentialsStayUntilItEndsHoweverManyOthersCome) {
  // Two calls in flight; each registers from its own code, as marked by the
  // runtime on whichever thread it runs.
  constexpr std::uint64_t kFirst = 1001, kSecond = 1002;
  std::optional<CallSecrets> first, second;
  {
    CallMark mark(kFirst);
    first.emplace();
    register_secret("sk-in-flight-0001");
    register_secret("sk-shared-by-both");
  }
  {
    CallMark mark(kSecond);
    second.emplace();
    register_secret("sk-shared-by-both");
    // A second holder inside the same call shares its scope: what the call
    // registers stays until the last holder goes.
    std::optional<CallSecrets> inner;
    inner.emplace();
    register_secret("sk-second-inner-9");
    inner.reset();
  }
  // Other tenants, outside both calls, far more than are kept as recent.
  for (int i = 0; i < 200; ++i) register_secret("sk-other-" + std::to_string(i) + "-tenant");
  // Keys are standing credentials: every text masks them while a call that
  // sent them runs.
  EXPECT_EQ(redact("sk-in-flight-0001 sk-shared-by-both"), "[redacted] [redacted]");
  EXPECT_EQ(redact("sk-second-inner-9"), "[redacted]");
  EXPECT_EQ(redact("sk-other-0-tenant"), "sk-other-0-tenant");
  EXPECT_EQ(redact("sk-other-199-tenant"), "[redacted]");

  first.reset();  // the other call still holds the shared one
  EXPECT_EQ(redact("sk-in-flight-0001 sk-shared-by-both"), "sk-in-flight-0001 [redacted]");
  second.reset();
  EXPECT_EQ(redact("sk-shared-by-both sk-second-inner-9"), "sk-shared-by-both sk-second-inner-9");
  EXPECT_EQ(redact("sk-other-199-tenant"), "[redacted]");  // still among the recent ones
}

TEST_F(Redaction, OverlappingAndRepeatedCredentialsLeaveNothingBehind) {
  // Keys of one vendor share their first bytes; one key ends where another
  // begins; a key is a part of a longer one.
  register_secret("sk-ant-api03-AAAAAAAA");
  register_secret("sk-ant-api03-BBBBBBBB");
  register_secret("BBBBBBBB-tail-0042");
  register_secret("0123456789abcdef");
  register_secret("xx0123456789abcdefyy");
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"a sk-ant-api03-AAAAAAAA b sk-ant-api03-BBBBBBBB c",
            "a [redacted] b [redacted] c"},
           {"sk-ant-api03-BBBBBBBB-tail-0042", "[redacted]"},
           {"sk-ant-api03-AAAAAAAAsk-ant-api03-BBBBBBBB", "[redacted][redacted]"},
           {"xx0123456789abcdefyy and 0123456789abcdef", "[redacted] and [redacted]"},
           {"sk-ant-api03-AAAAAAA", "sk-ant-api03-AAAAAAA"},  // one short of a key
           {"", ""},
           {"abc", "abc"},
       })
    EXPECT_EQ(redact(c.in), c.out) << c.in;

  // Thousands kept at once still all match, and go when released.
  std::vector<std::string> keys;
  std::optional<CallSecrets> call;
  {
    CallMark mark(77);
    call.emplace();
    for (int i = 0; i < 5000; ++i) {
      keys.push_back("tenant-" + std::to_string(i) + "-k3y-0a1b");
      register_secret(keys.back());
    }
  }
  std::string text;
  for (const auto& k : keys) text += k + " ";
  std::string all;
  for (size_t i = 0; i < keys.size(); ++i) all += "[redacted] ";
  EXPECT_EQ(redact(text), all);
  call.reset();
  EXPECT_EQ(redact(keys.front()), keys.front());
  EXPECT_EQ(redact(keys.back()), "[redacted]");  // among the recent ones
}

// Through the real runtime: each call's work is marked as the call's on
// whichever worker thread it resumes, also after blocking work, while
// others register far more keys than are kept as recent ones.
TEST_F(Redaction, CallsOnTheRuntimeKeepTheirOwnKeysOnEveryThread) {
  constexpr int kCalls = 48;
  std::atomic<int> registered{0}, late{0};
  std::atomic<bool> others_done{false}, more_others_done{false};
  auto call = [&](int i) -> Task<Result<bool>> {
    CallSecrets secrets;
    const std::uint64_t id = current_call_id();
    const std::string first = "call-" + std::to_string(i) + "-first-key";
    const std::string second = "call-" + std::to_string(i) + "-late-key";
    register_secret(first);
    ++registered;
    while (!others_done) co_await sleep_for(1ms);
    co_await run_blocking([] { return 0; });
    register_secret(second);
    ++late;
    while (!more_others_done) co_await sleep_for(1ms);
    bool same_call = current_call_id() == id && id != 0;
    co_return same_call && redact(first + " " + second) == "[redacted] [redacted]";
  };
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0, good = 0;
  for (int i = 0; i < kCalls; ++i)
    spawn_call<bool>(call(i), [&](std::optional<Result<bool>> r) {
      std::lock_guard lock(mu);
      ++finished;
      good += r && *r && **r;
      cv.notify_all();
    });
  auto others = [](std::string_view tag) {
    for (int i = 0; i < 300; ++i) register_secret("other-tenant-" + std::string(tag) + std::to_string(i));
  };
  while (registered < kCalls) std::this_thread::sleep_for(1ms);
  others("a");
  others_done = true;
  while (late < kCalls) std::this_thread::sleep_for(1ms);
  others("b");
  more_others_done = true;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished == kCalls; });
  EXPECT_EQ(good, kCalls);
  // Once the calls have ended, their keys go with them.
  EXPECT_EQ(redact("call-0-first-key call-7-late-key"), "call-0-first-key call-7-late-key");
  EXPECT_EQ(current_call_id(), 0u);
}

// ---- Every hosted road, against a fake that echoes the request headers ----

constexpr std::string_view kKey = "sk-echo-7f3a9c2e41d0";
constexpr std::string_view kAwsSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYECHOKEY";
constexpr std::string_view kAwsToken = "IQoJb3JpZ2luX2VjECHO/TOKEN+session==";

// The request's headers as a gateway writes them back: credentials first, as
// the headers of a rejected request usually are.
std::string echoed_headers(const RecordedRequest& r) {
  std::string out;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [name, value] : r.headers)
      if (is_credential_header(name) == (pass == 0)) out += name + ": " + value + "; ";
  return out;
}

class EchoedCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    test::unset_env({"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                     "AWS_REGION", "AWS_DEFAULT_REGION", "TEXTRACT_BASE_URL", "MATHPIX_APP_ID"});
    ::setenv("AWS_SECRET_ACCESS_KEY", std::string(kAwsSecret).c_str(), 1);
    ::setenv("AWS_SESSION_TOKEN", std::string(kAwsToken).c_str(), 1);
    ::setenv("MATHPIX_APP_ID", "app-echo", 1);
    forget_secrets_for_tests();
  }
  void TearDown() override {
    test::unset_env({"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "MATHPIX_APP_ID"});
  }
  test::TimeScale fast{0.0};
};

TEST_F(EchoedCredentials, NoMessageOrLogLineRepeatsThem) {
  enum Reply { json_401, text_429, nested_503, unreadable_200 };
  // Every road twice over, all in flight at once, each call a tenant with a
  // key of its own: more credentials than are kept as recent ones, every one
  // registered before any echo comes back. The textract calls go first, so
  // the environment's secret and token are the oldest of them all.
  struct Road {
    std::string model;
    Reply reply;
    std::string key;
  };
  std::vector<Road> roads;
  for (int round = 0; round < 2; ++round)
    for (std::string_view model :
         {"textract", "reducto", "mistral", "openai", "anthropic", "gemini", "azure", "mathpix",
          "unstructured", "datalab", "upstage", "llamaparse", "extend", "landingai", "zorvane"})
      for (Reply reply : {json_401, text_429, nested_503, unreadable_200})
        roads.push_back({std::string(model), reply,
                         "sk-echo-" + std::to_string(roads.size()) + "-7f3a9c2e41d0"});
  ASSERT_GT(roads.size(), 100u);
  std::vector<std::string> secrets = {std::string(kAwsSecret), std::string(kAwsToken)};
  for (const Road& road : roads) secrets.push_back(road.key);

  FakeHttpServer fake;
  fake.respond_to_rest([&](const RecordedRequest& r) {
    fake.wait_for_requests(roads.size(), 30s);
    std::string echo = echoed_headers(r);
    Reply reply = json_401;
    for (const Road& road : roads)
      if (echo.find(road.key) != std::string::npos) reply = road.reply;
    switch (reply) {
      case json_401:
        return FakeResponse::json(401, to_json_text(Json{{"message", "denied: " + echo}}));
      case text_429:
        return FakeResponse::text(429, "slow down; you sent " + echo);
      case nested_503:
        return FakeResponse::json(
            503, to_json_text(Json{{"error", {{"message", "busy: " + echo}}},
                                   {"__type", "ServiceUnavailable"},
                                   {"Message", "busy: " + echo}}));
      case unreadable_200:
        break;
    }
    return FakeResponse::text(200, "<html>gateway saw " + echo + "</html>");
  });
  test::LogCapture logs;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Result<ParseResponse>>> results(roads.size());
  size_t finished = 0;
  auto start = [&](size_t i) {
    const Road& road = roads[i];
    // Textract takes a multi-page PDF only from S3: an image goes inline.
    DocumentRequest request =
        road.model == "textract"
            ? test::fake_request(fake, "textract",
                                 BytesInput{make_bytes("\x89PNG\r\n\x1a\n tiny"), "a.png"})
            : test::fake_request(fake, road.model);
    request.api_key = road.key;
    request.max_retries = 0;
    spawn_call<ParseResponse>(run_parse(std::move(request)),
                              [&, i](std::optional<Result<ParseResponse>> result) {
                                std::lock_guard lock(mu);
                                results[i] = std::move(result);
                                ++finished;
                                cv.notify_all();
                              });
  };
  size_t textract_roads = 0;
  while (roads[textract_roads].model == "textract") start(textract_roads++);
  ASSERT_TRUE(fake.wait_for_requests(textract_roads, 30s));
  for (size_t i = textract_roads; i < roads.size(); ++i) start(i);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished == roads.size(); }));
  }
  EXPECT_GE(fake.request_count(), roads.size());

  int quoted = 0;
  for (size_t i = 0; i < roads.size(); ++i) {
    SCOPED_TRACE(roads[i].model + " reply " + std::to_string(roads[i].reply));
    ASSERT_TRUE(results[i].has_value());
    ASSERT_FALSE(results[i]->has_value());
    const Error& e = results[i]->error();
    for (const auto& secret : secrets) EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    quoted += e.message.find("[redacted]") != std::string::npos;
  }
  const auto lines = logs.lines();
  EXPECT_GE(logs.lines_with("vantorel: failed").size(), roads.size());
  for (const auto& line : lines)
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // Nearly every road quotes the reply, so the echo was there to redact.
  EXPECT_GT(quoted, static_cast<int>(roads.size()) * 3 / 4) << quoted << " of " << roads.size();
}

// A document URL goes to the service in the request body, its user-info and
// signed query with it: a service quoting the body back shows none of them.
TEST_F(EchoedCredentials, ADocumentUrlsTokensStayOutOfMessages) {
  const std::string url =
      "https://alice:pw-secret-93ab@bucket.example/doc.pdf?X-Amz-Credential=AKIDURL%2F20260101"
      "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Security-Token=tok-secret-77&X-Amz-SignedHeaders=host"
      "&X-Amz-Signature=" + std::string(64, 'e') + "&sig=sas-sig-0ff1ce";
  const std::vector<std::string> hidden = {"pw-secret-93ab", "AKIDURL/20260101", "AKIDURL%2F20260101",
                                           "tok-secret-77", "sas-sig-0ff1ce", std::string(64, 'e')};
  FakeHttpServer fake;
  fake.respond_to_rest([](const RecordedRequest& r) {
    return FakeResponse::json(400, to_json_text(Json{{"message", "cannot fetch: " + r.body}}));
  });
  for (std::string_view model : {"reducto", "mistral", "azure", "llamaparse", "zorvane"}) {
    SCOPED_TRACE(model);
    forget_secrets_for_tests();
    DocumentRequest request = test::fake_request(fake, std::string(model), UrlInput{url});
    request.api_key = "sk-url-road-12345678";
    request.max_retries = 0;
    auto result = run_sync(run_parse(std::move(request)));
    ASSERT_FALSE(result.has_value());
    const std::string& m = result.error().message;
    for (const std::string& h : hidden) EXPECT_EQ(m.find(h), std::string::npos) << m;
    EXPECT_NE(m.find("bucket.example"), std::string::npos) << m;  // the body was quoted
  }
  // Names that do not carry a credential keep their values readable.
  forget_secrets_for_tests();
  register_url_credentials(url, UrlUse::for_service);
  EXPECT_EQ(redact("signed headers: host"), "signed headers: host");
  EXPECT_EQ(redact("alice:pw-secret-93ab"), "[redacted]");
}

// A document URL's ordinary parameters are words the service may quote; a
// URL the core fetches itself goes nowhere as text, so it registers nothing.
TEST_F(EchoedCredentials, ADocumentUrlsWordsStayReadable) {
  FakeHttpServer fake;
  fake.route("GET", "/doc.pdf", FakeResponse::text(404, "no such file"));
  const std::string fetched = "http://127.0.0.1:" + std::to_string(fake.port()) +
                              "/doc.pdf?download&token=tok-fetched-by-core-1";
  for (std::string_view model : {"tesseract", "unstructured"}) {
    SCOPED_TRACE(model);
    forget_secrets_for_tests();
    DocumentRequest request = test::fake_request(fake, std::string(model), UrlInput{fetched});
    request.max_retries = 0;
    auto result = run_sync(run_parse(std::move(request)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "could not download http://127.0.0.1:" +
                                          std::to_string(fake.port()) + "/doc.pdf: HTTP 404");
    EXPECT_EQ(redact("tok-fetched-by-core-1"), "tok-fetched-by-core-1");
  }

  const std::string quoted =
      "please update the invoice template and validate the date (limit 1000 pages); "
      "unsupported query: version=3&lang=en";
  fake.respond_to_rest([&](const RecordedRequest&) {
    return FakeResponse::json(400, to_json_text(Json{{"message", quoted}}));
  });
  forget_secrets_for_tests();
  DocumentRequest request = test::fake_request(
      fake, "reducto",
      UrlInput{"https://files.example/doc.pdf?keyword=invoice&sort_key=date&max_tokens=1000"
               "&version=3&lang=en"});
  request.max_retries = 0;
  auto result = run_sync(run_parse(request));
  ASSERT_FALSE(result.has_value());
  // The URL's own values are the call's, as whole words: "date" goes, "update"
  // and "validate" stay.
  std::string in_call = quoted;
  in_call.replace(in_call.find("the date"), 8, "the [redacted]");
  EXPECT_NE(result.error().message.find(in_call), std::string::npos) << result.error().message;
  request.input = test::pdf_bytes_input();
  result = run_sync(run_parse(request));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find(quoted), std::string::npos) << result.error().message;
}

TEST_F(EchoedCredentials, RawStaysTheReplyAsReceived) {
  FakeHttpServer fake;
  fake.route("POST", "/upload", FakeResponse::json(200, R"({"file_id": "file-1"})"));
  fake.respond("POST", "/parse", [](const RecordedRequest& r) {
    Json chunk = {{"content", echoed_headers(r)}, {"blocks", Json::array()}};
    Json reply = {{"job_id", "job-1"},
                  {"duration", 1.0},
                  {"usage", {{"num_pages", 1}}},
                  {"result", {{"type", "full"}, {"chunks", Json::array({chunk})}}}};
    return FakeResponse::json(200, to_json_text(reply));
  });
  DocumentRequest request = test::fake_request(fake, "reducto");
  request.api_key = std::string(kKey);
  request.include_raw = true;
  auto result = run_sync(run_parse(request));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result->raw.has_value());
  EXPECT_NE(to_json_text(*result->raw).find("Bearer " + std::string(kKey)), std::string::npos);
}

// ---- Only what the caller holds, and no words ----

// What the client sends on a service's behalf is masked in that call's own
// text and nowhere else: never among the recent credentials, never once the
// call has gone, never outside a call.
TEST_F(Redaction, ACallsOwnTokenStaysWithThatCallOnly) {
  const std::string token = basic_token("provider", "");
  EXPECT_EQ(token, base64_encode("provider:"));
  register_call_secret(token);  // outside any call: nobody to hold it
  EXPECT_EQ(redact(token), token);
  std::optional<CallSecrets> call;
  {
    CallMark mark(501);
    call.emplace();
    register_call_secret(token);
    register_call_secret(basic_token("quota", "model"));
  }
  EXPECT_EQ(redact_in(501, "a " + token + " b"), "a [redacted] b");
  EXPECT_EQ(redact(token), token);
  EXPECT_EQ(redact_in(501, "the provider rejected model x, see the quota"),
            "the provider rejected model x, see the quota");
  call.reset();
  EXPECT_EQ(redact(token), token);
  EXPECT_EQ(redact(basic_token("quota", "model")), basic_token("quota", "model"));
}

// A URL gives up, to the call that gives it, what it carries past its path:
// its user-info as it is sent, every query value but those of names known to
// carry none, and, where the URL itself goes to a service, its fragment; a
// value counts from four bytes when its name says it is a credential, from
// eight otherwise, whatever it says. Of all that, the process keeps only the
// Basic forms of user-info; no other call's texts lose any of the rest.
struct UrlCase {
  std::string url;
  UrlUse use;
  std::vector<std::string> hidden, shown;  // in the call's texts
  std::vector<std::string> kept = {};      // of `hidden`, what outlives the call
};

void expect_url_registers(const UrlCase& c) {
  SCOPED_TRACE(c.url);
  forget_secrets_for_tests();
  constexpr std::uint64_t kOther = 899;
  auto kept = [&](const std::string& h) { return std::ranges::find(c.kept, h) != c.kept.end(); };
  std::optional<InCall> other;
  other.emplace(kOther);
  {
    InCall call(900);
    register_url_credentials(c.url, c.use);
    for (const std::string& h : c.hidden) {
      EXPECT_EQ(redact("<" + h + ">"), "<[redacted]>") << h;
      // Meanwhile, in another call's texts.
      EXPECT_EQ(redact_in(kOther, "<" + h + ">"), kept(h) ? "<[redacted]>" : "<" + h + ">")
          << "other call: " << h;
    }
    for (const std::string& t : c.shown) EXPECT_EQ(redact(t), t);
  }
  for (const std::string& h : c.hidden) {
    const std::string after = kept(h) ? "<[redacted]>" : "<" + h + ">";
    EXPECT_EQ(redact_in(kOther, "<" + h + ">"), after) << "other call after: " << h;
    EXPECT_EQ(redact("<" + h + ">"), after) << "after: " << h;
  }
  other.reset();
}

TEST_F(Redaction, AUrlRegistersItsCredentialsNotItsWords) {
  const std::string sig(64, 'e');
  for (const UrlCase& c : std::vector<UrlCase>{
           {"https://files.example/doc.pdf?download", UrlUse::for_service, {},
            {"could not download https://files.example/doc.pdf: HTTP 404", "download"}},
           {"https://files.example/doc.pdf?version=3&lang=en", UrlUse::for_service, {},
            {"unsupported query: version=3&lang=en"}},
           // Under eight bytes a value counts only where its name says it is
           // a credential ("sort_key").
           {"https://files.example/doc.pdf?keyword=invoice&sort_key=date&max_tokens=1000",
            UrlUse::for_service, {"date"}, {"the invoice template (limit 1000 pages)"}},
           // A compound of one written as one word names a credential too; an
           // ordinary word that begins or ends with one, or a plural, does not.
           {"https://gw.example/v1?passwd=hunt3r7&apikey=k-0a1b2&sessionid=s0a1b2c"
            "&authtoken=at-0a1b&accesstoken=ac-0a1b&secretkey=sk-0a1&privatekey=pk-0a1"
            "&clientsecret=cs-0a1&keyword=summary&max_tokens=4096",
            UrlUse::base,
            {"hunt3r7", "k-0a1b2", "s0a1b2c", "at-0a1b", "ac-0a1b", "sk-0a1", "pk-0a1", "cs-0a1"},
            {"summary", "4096"}},
           {"https://files.example/reports/Q3.pdf?keyword=2024&author=Smith&format=markdown",
            UrlUse::for_service, {}, {"Job job-2024 failed at page 2024 by Smith"}},
           {"https://files.example/a.pdf?keyword=invoice&turnkey=date&max_tokens=1000"
            "&authority=city&codec=h264&signal=low&signed=yes&barcode=ean13&zipcode=10115"
            "&postcode=SW1A&passage=p12&encode=utf8&unicode=nfc&keyframe=k10&tokens=1500",
            UrlUse::for_service, {},
            {"the invoice is due on the date (limit 1000 pages)", "city h264 low yes ean13 10115",
             "SW1A p12 utf8 nfc k10 1500"}},
           // A secure link's signature stands under "st".
           {"https://cdn.example/p/files/report.pdf?st=PIaBXQkxDM3LE0JXvw7n4A&e=1324527723",
            UrlUse::for_service, {"PIaBXQkxDM3LE0JXvw7n4A", "1324527723"}, {"report.pdf"}},
           {"https://files.example/d?auth=auth-value-0001&pass=pass-value-0002&pwd=pwd-value-0003"
            "&session=keynote-2024&code=INVOICE-TEMPLATE&JWT=eyJhbGciOi.jwt-06&key=reports/2024/a.pdf",
            UrlUse::for_service,
            {"auth-value-0001", "pass-value-0002", "pwd-value-0003", "eyJhbGciOi.jwt-06",
             "keynote-2024", "INVOICE-TEMPLATE", "reports/2024/a.pdf"},
            {"auth", "session", "code", "reports/2024"}},
           {"https://b.example/o?X-Amz-Credential=AKIDURL%2F20260101%2Fus-east-1&X-Amz-Signature=" +
                sig + "&x-goog-credential=svc%40proj.iam%2F2026&sig=sas-sig-0ff1ce&token=tok1234",
            UrlUse::for_service,
            {"AKIDURL/20260101/us-east-1", sig, "svc@proj.iam/2026", "sas-sig-0ff1ce", "tok1234",
             "AKIDURL"},
            {"20260101", "us-east-1"}},
           {"https://b.example/o?security-token=oss-sts-0001&q-signature=cos-sig-0002"
            "&Authorization=b2-auth-0003&authkey=od-key-0004&rlkey=dbx-0005&resourcekey=gd-rk-0006"
            "&X_Amz_Security_Token=under-tok-0007",
            UrlUse::for_service,
            {"oss-sts-0001", "cos-sig-0002", "b2-auth-0003", "od-key-0004", "dbx-0005",
             "gd-rk-0006", "under-tok-0007"},
            {}},
           // Names no list of credentials foresaw count all the same.
           {"https://contoso.sharepoint.example/_layouts/15/download.aspx?UniqueId=8f1c"
            "&tempauth=v1.eyJhdWQiOiJzcCJ9.tmp-auth-0001&ApiVersion=2.0",
            UrlUse::for_service, {"v1.eyJhdWQiOiJzcCJ9.tmp-auth-0001"},
            {"download.aspx", "UniqueId", "8f1c", "ApiVersion=2.0"}},
           {"https://bkt.oss.example/o.pdf?x-oss-signature-version=OSS4-HMAC-SHA256"
            "&x-oss-credential=LTAI5tOSSKEY0001%2F20260101%2Fcn-hangzhou%2Foss%2Faliyun_v4_request"
            "&x-oss-date=20260101T000000Z&x-oss-expires=3600&x-oss-signature=" + sig +
                "&x-oss-security-token=CAIS-oss-sts-0002",
            UrlUse::for_service,
            {"LTAI5tOSSKEY0001/20260101/cn-hangzhou/oss/aliyun_v4_request", "LTAI5tOSSKEY0001",
             sig, "CAIS-oss-sts-0002"},
            {"OSS4-HMAC-SHA256", "20260101T000000Z", "cn-hangzhou", "3600"}},
           {"https://api.example/v4/doc?private_token=glpat-0001abcd&auth_key=cdn-auth-0002"
            "&__token__=exp%3D1767225600~acl%3D%2F*~hmac%3D0a1b2c03&oauth_token=oa-tok-0004"
            "&accessToken=acc-tok-0005&subscription-key=apim-key-0006",
            UrlUse::for_service,
            {"glpat-0001abcd", "cdn-auth-0002", "exp=1767225600~acl=/*~hmac=0a1b2c03",
             "oa-tok-0004", "acc-tok-0005", "apim-key-0006"},
            {"private_token", "__token__", "accessToken", "subscription-key"}},
           // Random letters and digits under key, code and session, however
           // little they look like a key.
           {"https://gw.example/v1?key=jizssv2uxlq0&code=5eqplgkz3jujrfjj&session=t50bxnxk632e",
            UrlUse::base, {"jizssv2uxlq0", "5eqplgkz3jujrfjj", "t50bxnxk632e"}, {}},
           // Six bytes: a credential under "pwd", a word under another name.
           {"https://gw.example/v1?tenant=acme01&pwd=qz81mx", UrlUse::base, {"qz81mx"},
            {"acme01"}},
           // Paging, signing metadata and versions carry none, however long.
           {"https://b.example/o?page=12345678&X-Amz-Date=20260101T000000Z"
            "&api-version=2024-02-29-preview&region=eu-central-1&project=acme-prod-4711"
            "&model=gpt-4o-mini-2024&requestId=req-0a1b2c3d&utm_source=newsletter",
            UrlUse::for_service, {},
            {"12345678", "20260101T000000Z", "2024-02-29-preview", "eu-central-1",
             "acme-prod-4711", "gpt-4o-mini-2024", "req-0a1b2c3d", "newsletter"}},
           {"https://b.example/o?api_key=spaced+key+value", UrlUse::for_service,
            {"spaced key value", "spaced+key+value"}, {"spaced key"}},
           {"https://files.example/doc.pdf#key=fk0a1b2c3d4e5f6a7b", UrlUse::for_service,
            {"fk0a1b2c3d4e5f6a7b"}, {}},
           {"https://share.example/file/abc#Zm9vYmFyLWJhei1rZXk", UrlUse::for_service,
            {"Zm9vYmFyLWJhei1rZXk"}, {"abc"}},
           {"https://files.example/doc.pdf#page=2", UrlUse::for_service, {}, {"page=2"}},
           // An anchor is the fragment's whole, as a share link's key is.
           {"https://docs.example/manual.pdf#qzkvmtrbwlxp", UrlUse::for_service, {"qzkvmtrbwlxp"},
            {"manual.pdf"}},
           {"https://gw.example/v1#key=frag-key-000222", UrlUse::base, {}, {"frag-key-000222"}},
           {"https://gw.example/v1?sig=gw-signature-0001&region=eu", UrlUse::base,
            {"gw-signature-0001"}, {"region=eu"}},
           {"https://alice:pw%09tab-secret@gw.example/", UrlUse::base,
            {"pw\ttab-secret", "alice:pw\ttab-secret", base64_encode("alice:pw\ttab-secret")},
            {"alice"},
            {"alice:pw\ttab-secret", base64_encode("alice:pw\ttab-secret")}},
           {"https://user:pw@gw.example/", UrlUse::base, {base64_encode("user:pw"), "user:pw"},
            {"pw", "user"}},
           // Fetched here: it may be a service's, so nothing outlives the call.
           {"https://dl:dl-pass-0001@files.example/d?token=dl-tok-0002", UrlUse::fetched,
            {"dl-pass-0001", "dl:dl-pass-0001", base64_encode("dl:dl-pass-0001"), "dl-tok-0002"},
            {"dl"}},
       })
    expect_url_registers(c);

  // A base URL is the caller's whether it comes from the request or the
  // environment.
  forget_secrets_for_tests();
  InCall call(901);
  DocumentRequest request;
  request.base_url = "https://gw.example/v1?sig=gw-signature-0003/";
  EXPECT_EQ(resolve_base_url(request, "VANTOREL_TEST_BASE_URL", "https://default.example"),
            "https://gw.example/v1?sig=gw-signature-0003");
  EXPECT_EQ(redact("sig gw-signature-0003"), "sig [redacted]");
}

// A URL is read as the transport reads it: what libcurl takes for
// user-info (one slash or three after the scheme, any case of scheme) is
// what is sent, so it is what is registered; a password counts from four
// bytes, as a key does. A URL libcurl refuses is read by the cut its
// message takes: a service handed it as written may read it all the same.
// What is registered holds no surrounding blanks or line breaks, which a
// service trims before it quotes a value.
TEST_F(Redaction, AUrlIsReadAsTheTransportReadsIt) {
  for (const UrlCase& c : std::vector<UrlCase>{
           {"http:/gwuser:gw-pass-9z8y7x@127.0.0.1:9/gw", UrlUse::base,
            {"gw-pass-9z8y7x", "gwuser:gw-pass-9z8y7x"}, {"gwuser"}, {"gwuser:gw-pass-9z8y7x"}},
           {"http:///gwuser:gw-pass-9z8y7x@127.0.0.1:9/gw", UrlUse::base,
            {"gw-pass-9z8y7x", "gwuser:gw-pass-9z8y7x"}, {"gwuser"}, {"gwuser:gw-pass-9z8y7x"}},
           {"HtTp:/gwuser:gw-pass-9z8y7x@127.0.0.1:9/gw", UrlUse::for_service,
            {"gw-pass-9z8y7x", base64_encode("gwuser:gw-pass-9z8y7x")}, {"gwuser"},
            {base64_encode("gwuser:gw-pass-9z8y7x")}},
           {"http://admin:hunter2@gw.example/", UrlUse::base,
            {"admin:hunter2", base64_encode("admin:hunter2"), "hunter2"}, {"admin"},
            {base64_encode("admin:hunter2")}},
           {"http:////gwuser:gw-pass-9z8y7x@127.0.0.1:9/gw", UrlUse::base,
            {"gw-pass-9z8y7x", "gwuser:gw-pass-9z8y7x"}, {"gwuser"}, {"gwuser:gw-pass-9z8y7x"}},
           {"https://cdn.example/reports/Q1 2024.pdf?X-Amz-Security-Token=raw-tok-0a1b&X-Amz-"
            "Credential=AKIARAW0001%2F20261216%2Fus-east-1%2Fs3%2Faws4_request#sig=raw-frag-0002",
            UrlUse::for_service, {"raw-tok-0a1b", "AKIARAW0001", "raw-frag-0002"},
            {"reports", "Q1 2024.pdf", "us-east-1"}},
           {"https://alice:s3cr#t@files.example/in x.pdf\n", UrlUse::for_service,
            {"s3cr#t", "alice:s3cr#t"}, {"alice", "files.example"}},
           {"https://f.example/d?lang=en;sig=semi-sig-0a1b2c;page=2", UrlUse::for_service,
            {"semi-sig-0a1b2c"}, {"lang=en", "page=2"}},
           {"https://f.example/app#/view?token=route-tok-0a1b2c&tab=notes", UrlUse::for_service,
            {"route-tok-0a1b2c"}, {"/view", "notes"}},
           {"https://f.example/app#/view?token=route-tok-0a1b2c", UrlUse::base, {},
            {"route-tok-0a1b2c"}},
           {"https://f.example/d.pdf#access_token=frag-tok-0a1b2c&next=/a?b=c",
            UrlUse::for_service, {"frag-tok-0a1b2c"}, {"next", "/a"}},
           // A "/" in a password: "pa" is no port, and the parser refuses it.
           {"http://gwuser:pa/ss-9xQ@127.0.0.1:9/gw", UrlUse::base,
            {"pa/ss-9xQ", "gwuser:pa/ss-9xQ", base64_encode("gwuser:pa/ss-9xQ")}, {"gwuser"},
            {"gwuser:pa/ss-9xQ", base64_encode("gwuser:pa/ss-9xQ")}},
           {"//gwuser:pa/ss@9x?Q@files.example/in.pdf?sig=cut-sig-0a1b2c\n", UrlUse::for_service,
            {"pa/ss@9x?Q", "gwuser:pa/ss@9x?Q", "cut-sig-0a1b2c"}, {"gwuser", "files.example"},
            {"gwuser:pa/ss@9x?Q"}},
           // A host, port and path, or a user name and a password that starts
           // with digits: either way the call's alone, as nothing was sent.
           {"https://svc:2024/Spring-Pass!@files.example/My Report.pdf", UrlUse::base,
            {"2024/Spring-Pass!", "svc:2024/Spring-Pass!", base64_encode("svc:2024/Spring-Pass!")},
            {"svc", "files.example", "My Report.pdf"}},
           {"https://files.example/in x.pdf?token=nl-tok-0a1b2c\r\n", UrlUse::for_service,
            {"nl-tok-0a1b2c"}, {"in x.pdf"}},
           {"https://f.example/d?sig=enc-sig-0a1b2c%0D%0A&note=%20padded-value-0001%09",
            UrlUse::for_service, {"enc-sig-0a1b2c", "padded-value-0001"}, {}},
           {"https://s.example/o?X-Goog-Credential=reader-7%40proj.iam.example%2F20261216%2Fauto"
            "&X-Amz-Credential=AKIAEXAMPLE0001%2F20261216%2Fus-east-1%2Fs3%2Faws4_request",
            UrlUse::for_service, {"reader-7@proj.iam.example", "AKIAEXAMPLE0001"},
            {"20261216", "us-east-1", "aws4_request"}},
       })
    expect_url_registers(c);
}

// What one call sends masks nothing in another's texts, during the call or
// after it: a short or word-like password, a gateway key a person chose.
// In the call's own texts it is masked whatever it says.
TEST_F(Redaction, WhatACallSendsIsMaskedInItsTextsAndNoOthers) {
  struct Case {
    std::string base_url;
    std::string secret;      // what the gateway quotes back to the call
    std::string other_text;  // another tenant's words
  };
  for (const Case& c : std::vector<Case>{
           {"http://user:pass@gw.example/v1", "pass", "invalid username or password"},
           {"http://admin:admin@gw.example/v1", "admin", "ask your administrator"},
           {"http://u:test@gw.example/v1", "test", "the latest token (testing gateway)"},
           {"http://u:password@gw.example/v1", "password", "invalid username or password"},
           {"http://ops:changeme@gw.example/v1", "changeme", "please changeme before use"},
           {"https://gw.example/v1?key=team-ocr-2024", "team-ocr-2024", "team-ocr-2024 is down"},
           {"https://gw.example/v1?code=mysecretkey123", "mysecretkey123",
            "mysecretkey123 is a word here"},
           {"https://gw.example/v1?session=keynote-2024", "keynote-2024",
            "slides for keynote-2024"},
           {"https://gw.example/v1?key=jizssv2uxlq0", "jizssv2uxlq0", "order jizssv2uxlq0 shipped"},
           {"https://gw.example/v1?subscription-key=apim-team-0001", "apim-team-0001",
            "apim-team-0001 quota"},
           {"https://gw.example/v1?tenant=northwind-eu", "northwind-eu", "northwind-eu invoices"},
           {"https://gw.example/v1?pwd=qz81mx", "qz81mx", "ticket qz81mx"},
           {"http://gwuser:pa/ss-9xQ@gw.example/v1", "pa/ss-9xQ", "pa/ss-9xQ is a path here"},
       }) {
    SCOPED_TRACE(c.base_url);
    forget_secrets_for_tests();
    constexpr std::uint64_t kTenant = 1201, kOther = 1202;
    std::optional<InCall> other;
    other.emplace(kOther);
    {
      InCall tenant(kTenant);
      DocumentRequest request;
      request.base_url = c.base_url;
      (void)resolve_base_url(request, "VANTOREL_TEST_BASE_URL", "https://default.example");
      EXPECT_EQ(redact("401: unknown credential " + c.secret),
                "401: unknown credential [redacted]");
      // Meanwhile, on another call's thread.
      EXPECT_EQ(redact_in(kOther, c.other_text), c.other_text);
      EXPECT_EQ(redact_in(kOther, c.secret), c.secret);
    }
    // After it, in later calls and outside any.
    EXPECT_EQ(redact_in(kOther, c.other_text), c.other_text);
    other.reset();
    EXPECT_EQ(redact(c.other_text), c.other_text);
  }
  // The Basic forms of the caller's URL are standing credentials.
  const std::string basic = base64_encode("user:pass-0a1b2c3d");
  EXPECT_EQ(redact("Basic " + basic + " user:pass-0a1b2c3d"), "Basic " + basic + " user:pass-0a1b2c3d");
  {
    InCall tenant(1203);
    register_url_credentials("http://user:pass-0a1b2c3d@gw.example/v1", UrlUse::base);
  }
  EXPECT_EQ(redact("Basic " + basic + " user:pass-0a1b2c3d"), "Basic [redacted] [redacted]");
}

// A refused URL's host, port and path before an "@" and a host may be
// user-info: it is masked as such in the texts of the call that gives it,
// and in no other's, while that call runs or after it; a later call that
// gives the URL again has it masked again. Once a call has handed it on as
// written, it went out as a password would: from then on it is masked in
// every text, and a later call that only names it as its base URL takes
// none of that away.
TEST_F(Redaction, ARefusedUrlsGuessedUserInfoIsItsCallsOnlyUntilSent) {
  const std::string base =
      "https://files.example:8443/remote.php/dav/files/bob@corp.example/Q3 report";
  const std::string guess = "files.example:8443/remote.php/dav/files/bob";
  const std::string quoted = "GET https://" + guess + "@corp.example/notes.pdf 404";
  const std::string in_call = "GET https://[redacted]@corp.example/notes.pdf 404";
  const std::string basic = "Basic " + base64_encode(guess);
  constexpr std::uint64_t kOther = 1210;
  std::optional<InCall> other;
  other.emplace(kOther);
  // Each call gives it after the one before has gone.
  std::uint64_t tenant_call = 1211;
  bool sent = false;
  for (UrlUse use : {UrlUse::base, UrlUse::for_service, UrlUse::base}) {
    SCOPED_TRACE(tenant_call);
    sent = sent || use == UrlUse::for_service;
    {
      InCall tenant(tenant_call++);
      register_url_credentials(base, use);
      EXPECT_EQ(redact(quoted), in_call);
      EXPECT_EQ(redact("bad password 8443/remote.php/dav/files/bob"), "bad password [redacted]");
      EXPECT_EQ(redact(basic), "Basic [redacted]");
      EXPECT_EQ(redact_in(kOther, quoted), sent ? in_call : quoted);
      EXPECT_EQ(redact_in(kOther, basic), sent ? "Basic [redacted]" : basic);
    }
    EXPECT_EQ(redact_in(kOther, quoted), sent ? in_call : quoted);
    EXPECT_EQ(redact(quoted), sent ? in_call : quoted);
    EXPECT_EQ(redact(basic), sent ? "Basic [redacted]" : basic);
  }
}

// Where a refused URL goes decides what its guess is: handed on as written,
// the service got "user:password" and may send it as Basic authentication,
// so its forms of 16 bytes or more are the caller's standing credentials,
// as written and decoded; a base URL the transport refuses and a URL
// downloaded here sent nothing, so the guess is the call's alone.
TEST_F(Redaction, ARefusedUrlsGuessOutlivesItsCallWhereItWasSent) {
  const std::string url = "https://svc:2024/Spring-Pass!@files.example/My Report.pdf";
  const std::string said = "could not fetch " + url + ": HTTP 401";
  const std::string said_masked =
      "could not fetch https://[redacted]@files.example/My Report.pdf: HTTP 401";
  const std::string header = "Authorization: Basic c3ZjOjIwMjQvU3ByaW5nLVBhc3Mh";
  const std::string header_masked = "Authorization: Basic [redacted]";
  struct Case {
    std::string url;
    UrlUse use;
    std::vector<std::string> texts, masked;  // a service's words, and in the call
    bool outlives;
  };
  const std::string encoded = "https://svc:2024/Spring-Pass%21@files.example/My Report.pdf";
  const std::string typo = "https://svc:2024/Spring-Pass!@files.example:8o80/My Report.pdf";
  const std::string short_guess = "https://svc:24/Pass-9x@files.example/My Report.pdf";
  for (const Case& c : std::vector<Case>{
           {url, UrlUse::for_service, {said, header}, {said_masked, header_masked}, true},
           {url, UrlUse::base, {said, header}, {said_masked, header_masked}, false},
           {url, UrlUse::fetched, {said, header}, {said_masked, header_masked}, false},
           // Quoted as written, or as the service decoded it.
           {encoded, UrlUse::for_service,
            {"no such file " + encoded, "user svc:2024/Spring-Pass! refused", header},
            {"no such file https://[redacted]@files.example/My Report.pdf",
             "user [redacted] refused", header_masked},
            true},
           // A host with a bad port after the "@": the guess all the same.
           {typo, UrlUse::for_service, {"GET " + typo + " 401", header},
            {"GET https://[redacted]@files.example:8o80/My Report.pdf 401", header_masked}, true},
           {typo, UrlUse::base, {"GET " + typo + " 401", header},
            {"GET https://[redacted]@files.example:8o80/My Report.pdf 401", header_masked}, false},
           // Under 16 bytes it could be another tenant's words.
           {short_guess, UrlUse::for_service, {"user svc:24/Pass-9x refused"},
            {"user [redacted] refused"}, false},
       }) {
    SCOPED_TRACE(c.url + (c.use == UrlUse::for_service ? " for a service"
                          : c.use == UrlUse::base      ? " as a base URL"
                                                       : " fetched"));
    forget_secrets_for_tests();
    constexpr std::uint64_t kOther = 1220;
    std::optional<InCall> other;
    other.emplace(kOther);
    {
      InCall tenant(1221);
      register_url_credentials(c.url, c.use);
      for (size_t i = 0; i < c.texts.size(); ++i) {
        EXPECT_EQ(redact(c.texts[i]), c.masked[i]);
        // Meanwhile, in another tenant's call.
        EXPECT_EQ(redact_in(kOther, c.texts[i]), c.outlives ? c.masked[i] : c.texts[i]);
      }
    }
    // After it, in a later call of another tenant and outside any call.
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(redact_in(kOther, c.texts[i]), c.outlives ? c.masked[i] : c.texts[i]);
      EXPECT_EQ(redact(c.texts[i]), c.outlives ? c.masked[i] : c.texts[i]);
    }
  }
}

// A URL with many values keeps every one, its password too, for as long as
// its call runs, whatever their names.
TEST_F(Redaction, ACallKeepsEveryCredentialItsUrlCarries) {
  std::string url = "https://gwuser:gw-pass-0a1b2c@gw.example/v1?";
  for (int i = 0; i < 300; ++i)
    url += "token=tok-" + std::to_string(1000 + i) + "&ref=reference-" + std::to_string(i) + "&";
  InCall call(1301);
  register_url_credentials(url, UrlUse::base);
  for (int i = 0; i < 300; ++i) register_secret("sk-other-" + std::to_string(i));
  EXPECT_EQ(redact("gw-pass-0a1b2c tok-1000 tok-1299 reference-0 reference-299"),
            "[redacted] [redacted] [redacted] [redacted] [redacted]");
}

// In any text, every value of a URL it quotes is masked by its place,
// however the text writes it, but those of names known to carry no
// credential. Nothing needs to be registered for it.
TEST_F(Redaction, CredentialsOfAQuotedUrlAreMaskedByTheirPlace) {
  struct Case {
    std::string in, out;
  };
  const std::string presigned =
      "https://b.s3.amazonaws.com/d.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
      "AKIAIOSFODNN7EXAMPLE%2F20240101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Security-Token="
      "FwoGZXIvYXdzEXAMPLE%2Btoken%3D%3D&X-Amz-Expires=3600";
  const std::string masked =
      "https://b.s3.amazonaws.com/d.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
      "[redacted]&X-Amz-Security-Token=[redacted]&X-Amz-Expires=3600";
  for (const Case& c : std::vector<Case>{
           {"could not read " + presigned, "could not read " + masked},
           {R"({"url":"https:\/\/h.example\/d?token=tok-abc-123\u0026x=1"})",
            R"({"url":"https:\/\/h.example\/d?token=[redacted]\u0026x=[redacted]"})"},
           {R"({"url":"https://h.example/d?a=1\u0026sig\u003dsig-abc-123"})",
            R"({"url":"https://h.example/d?a=[redacted]\u0026sig\u003d[redacted]"})"},
           {"next=https%3A%2F%2Fh.example%2Fd%3Fsig%3Dsig-abc-123%26x%3D1",
            "next=https%3A%2F%2Fh.example%2Fd%3Fsig%3D[redacted]%26x%3D[redacted]"},
           {"https://h/d#access_token=frag-tok-1&state=ok", "https://h/d#access_token=[redacted]&state=[redacted]"},
           {"https://h/d?security-token=sts-1&q-signature=cos-2&Authorization=b2-3&authkey=od-4&rlkey=dbx-5"
            "&resourcekey=gd-6&X_AMZ_SECURITY_TOKEN=t-7&password=p&pass=w",
            "https://h/d?security-token=[redacted]&q-signature=[redacted]&Authorization=[redacted]&authkey="
            "[redacted]&rlkey=[redacted]&resourcekey=[redacted]&X_AMZ_SECURITY_TOKEN=[redacted]"
            "&password=[redacted]&pass=[redacted]"},
           {"https://h/d?session=cLloXu6BPxjXlIypPlmmEQ&code=ewLgXEsmkikjwXZms6TG",
            "https://h/d?session=[redacted]&code=[redacted]"},
           {"https://h/d?key=reports/2024/invoice.pdf&session=team-standup-2024w37-day2&code=A1",
            "https://h/d?key=[redacted]&session=[redacted]&code=[redacted]"},
           // No URL is needed: a query string in prose is read as one, a
           // lone pair is words.
           {"token=abc at the start; the token is abc; ?keyword=abc&sort_key=x&tokens=9",
            "token=abc at the start; the token is abc; ?keyword=[redacted]&sort_key=[redacted]"
            "&tokens=[redacted]"},
           {"?token=", "?token="},
       }) {
    EXPECT_EQ(redact(c.in), c.out) << c.in;
    // A message may be redacted twice on its way out.
    EXPECT_EQ(redact(c.out), c.out);
  }
}

// No shape tells a credential from a word: a key, code or session value,
// or a bare fragment, of a URL a text quotes is masked by its place,
// whatever it reads as, and so is a query string's in prose; the same
// words alone are words.
TEST_F(Redaction, AQuotedUrlsValueIsMaskedWhateverItsShape) {
  const std::vector<std::string> words = {
      "#overview", "#download", "#introduction", "#appendix-b", "#table-of-contents",
      "#section-2", "#user-content-install", "#2024-01-15-release-notes-v3",
      "#step-1-install-python-311", "#chapter-12-part-3-section-4",
      "#v2-3-release-notes-for-q4-2024", "?key=reports/2024/invoice.pdf",
      "?code=INVOICE-TEMPLATE", "?session=keynote-2024", "?key=scans/invoice20240115.pdf",
      "#section2introduction", "?session=team-standup-2024w37-day2"};
  const std::vector<std::string> keys = {
      "#M71wiKQFM_S9ed1mX5Q4s854QqKUMNANTqAm1HuNEzw", "#6a2465c78c46ced92fd6b9a73298a4cd",
      "#Zm9vYmFyYmF6cXV4cXV1eENnA2==", "?key=AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY",
      "?code=SplxlOBeZQQYbYS6WxSbIA", "?session=9f3c2a7b1e8d4f60a5b7c9d2e1f3a4b5",
      "?session=550e8400-e29b-41d4-a716-446655440000", "?code=7K3Q-9ZP2-XW4R-M8TN",
      "?session=cLloXu6BPxjXlIypPlmmEQ", "?code=ewLgXEsmkikjwXZms6TG"};
  for (const auto* list : {&words, &keys})
    for (const std::string& tail : *list) {
      SCOPED_TRACE(tail);
      const bool bare = tail[0] == '#';
      const std::string value = tail.substr(bare ? 1 : tail.find('=') + 1);
      // Quoted by a service, whoever sent it.
      const std::string url = "could not fetch https://docs.example/manual.pdf";
      EXPECT_EQ(redact(url + tail),
                url + tail.substr(0, bare ? 1 : tail.find('=') + 1) + "[redacted]");
      // Not in a URL: a query string all the same, a bare anchor or a value
      // alone is words.
      const std::string prose = "try " + tail + " next";
      EXPECT_EQ(redact(prose),
                bare ? prose : "try " + tail.substr(0, tail.find('=') + 1) + "[redacted] next");
      EXPECT_EQ(redact("the value is " + value), "the value is " + value);
    }
}

// An error quotes a service's id like any other of its values; redaction
// costs a long id, however written, no more than a message.
TEST_F(Redaction, AnErrorCutsAServiceIdLikeAMessage) {
  register_secret("sk-live-0a1b2c3d");
  Error e = make_error(ErrorKind::provider, "failed");
  e.job_id = "job-sk-live-0a1b2c3d-" + std::string(10000, 'a');
  Error r = redact_error(e);
  EXPECT_EQ(*r.job_id, "job-[redacted]-" + std::string(4096 - 15, 'a') + "\u2026");
  e.job_id = "job-42";
  EXPECT_EQ(redact_error(e).job_id, "job-42");
}

// With a long credential kept, a long text is read past what it shows only
// as far as that credential can run in the characters the text holds: a
// copy written at its widest (percent-encoded inside JSON) that the end of
// what is read would break shows no part, and plain text is not read far.
TEST_F(Redaction, AWindowReachesAsFarAsTheTextsOwnEncodingsNeed) {
  std::string key = "lk-";
  for (size_t i = 0; key.size() < 3000; ++i) key += static_cast<char>('a' + i * 11 % 26);
  register_secret(key);
  std::string widest;  // each byte percent-encoded, each byte of that JSON-escaped
  auto escaped = [](char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("\\u00") + kHex[u >> 4] + kHex[u & 15];
  };
  for (unsigned char c : key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    widest += escaped('%') + escaped(kHex[c >> 4]) + escaped(kHex[c & 15]);
  }
  // Copies before it shrink to "[redacted]", so the quote reaches the copy
  // that the end of what is read could break.
  for (size_t pad : {size_t{0}, size_t{2000}, size_t{4000}}) {
    std::string text(pad, 'x');
    for (int i = 0; i < 3; ++i) text += "{\"k\":\"" + widest + "\"} ";
    text += std::string(300000, 'y');
    const std::string shown = service_text(text);
    EXPECT_EQ(shown.find("\\u0025"), std::string::npos) << pad;
    EXPECT_EQ(shown.find(escaped('%')), std::string::npos) << pad;
    EXPECT_NE(shown.find("[redacted]"), std::string::npos) << pad;
  }
  // Plain text holding the key's ending over and over: what is shown is the
  // text as it is, cut.
  const std::string ending = key.substr(key.size() - 4);
  std::string plain;
  while (plain.size() < 2'000'000) plain += ending;
  const std::string shown = service_text(plain);
  EXPECT_EQ(shown, plain.substr(0, 4096) + "\u2026");
  bool cut = false;
  EXPECT_EQ(redact_head(plain, 100, cut), plain.substr(0, 100));
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace vantorel

// Every provider that takes a base URL, against a gateway that rejects the
// request with a 401 quoting what it knows of the caller: the password and
// login of the URL's user-info, the Authorization header it received and the
// target it was sent. A base URL is the caller's own, so whatever credentials
// it carries, however its slashes and scheme are written and wherever it came
// from (the request or a variable), neither the call's error nor any log line
// shows them. Values a person chose (a team name, a word) count too, but only
// in that call: another call's words that hold the same letters stay whole.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.hpp"
#include "lib.hpp"
#include "redact.hpp"
#include "runtime.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

// Every variable a call below could read its credentials, settings or base
// URL from.
void unset_provider_vars() {
  test::unset_env(
      {"REDUCTO_API_KEY", "LANDINGAI_API_KEY", "VISION_AGENT_API_KEY",
       "GOOGLE_DOCUMENTAI_ACCESS_TOKEN", "GOOGLE_DOCUMENTAI_PROJECT",
       "GOOGLE_DOCUMENTAI_PROCESSOR_ID", "GOOGLE_DOCUMENTAI_LOCATION", "VLLM_API_KEY",
       "VLLM_SERVED_MODEL", "DOCLING_API_KEY", "MISTRAL_API_KEY", "OPENAI_API_KEY",
       "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "AZURE_DOCUMENT_INTELLIGENCE_KEY", "MATHPIX_APP_KEY",
       "MATHPIX_APP_ID", "UNSTRUCTURED_API_KEY", "DATALAB_API_KEY", "UPSTAGE_API_KEY",
       "LLAMA_API_KEY", "EXTEND_API_KEY", "ZOR_VANE_API_KEY", "AWS_ACCESS_KEY_ID",
       "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
       "REDUCTO_BASE_URL", "LANDINGAI_BASE_URL", "GOOGLE_DOCUMENTAI_BASE_URL", "VLLM_BASE_URL",
       "DOCLING_BASE_URL", "MISTRAL_BASE_URL", "OPENAI_BASE_URL", "ANTHROPIC_BASE_URL",
       "GEMINI_BASE_URL", "AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT", "MATHPIX_BASE_URL",
       "UNSTRUCTURED_BASE_URL", "DATALAB_BASE_URL", "UPSTAGE_BASE_URL", "LLAMA_BASE_URL",
       "EXTEND_BASE_URL", "ZOR_VANE_BASE_URL", "TEXTRACT_BASE_URL", "PADDLEOCR_BASE_URL",
       "PADDLEOCR_PARSE_BASE_URL", "PADDLEOCR_VL_BASE_URL"});
}

struct Road {
  std::string model;
  Mode mode = Mode::parse;
  std::string base_url_var;  // read when the request names no base URL
  Json options = nullptr;    // provider options the call needs
  bool image = false;        // a PNG rather than a PDF
};

std::string road_text(const Road& road) {
  return road.model + (road.mode == Mode::ocr ? " (ocr)" : " (parse)") +
         (road.options.is_null() ? "" : " " + to_json_text(road.options));
}

std::vector<Road> roads() {
  const Json google = {{"project", "p"}, {"processor_id", "abc"}};
  return {
      {"reducto", Mode::parse, "REDUCTO_BASE_URL"},
      {"landingai", Mode::parse, "LANDINGAI_BASE_URL"},
      // "Basic {key}" is the provider's own Authorization: the transport then
      // sends no user-info of its own.
      {"landingai", Mode::parse, "LANDINGAI_BASE_URL", {{"auth_scheme", "basic"}}},
      {"google_documentai/ocr", Mode::parse, "GOOGLE_DOCUMENTAI_BASE_URL", google},
      {"vllm/dots.mocr", Mode::parse, "VLLM_BASE_URL", nullptr, true},
      {"docling", Mode::parse, "DOCLING_BASE_URL"},
      {"mistral", Mode::parse, "MISTRAL_BASE_URL"},
      {"openai", Mode::parse, "OPENAI_BASE_URL"},
      {"anthropic", Mode::parse, "ANTHROPIC_BASE_URL"},
      {"gemini", Mode::parse, "GEMINI_BASE_URL"},
      {"azure", Mode::parse, "AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT"},
      {"mathpix", Mode::parse, "MATHPIX_BASE_URL", {{"app_id", "app-echo"}}},
      {"unstructured", Mode::parse, "UNSTRUCTURED_BASE_URL"},
      {"datalab", Mode::parse, "DATALAB_BASE_URL"},
      {"upstage", Mode::parse, "UPSTAGE_BASE_URL"},
      {"llamaparse", Mode::parse, "LLAMA_BASE_URL"},
      {"extend", Mode::parse, "EXTEND_BASE_URL"},
      {"zorvane", Mode::parse, "ZOR_VANE_BASE_URL"},
      {"textract", Mode::parse, "TEXTRACT_BASE_URL", nullptr, true},
      // One base URL per pipeline, each with its own variable.
      {"paddleocr", Mode::ocr, "PADDLEOCR_BASE_URL"},
      {"paddleocr", Mode::parse, "PADDLEOCR_PARSE_BASE_URL"},
      {"paddleocr/vl", Mode::parse, "PADDLEOCR_VL_BASE_URL"},
  };
}

std::vector<Road> paddleocr_roads() {
  std::vector<Road> out;
  for (Road& road : roads())
    if (road.model.starts_with("paddleocr")) out.push_back(std::move(road));
  return out;
}

// A base URL as the caller wrote it, and the credentials it carries.
struct GatewayUrl {
  std::string url;
  std::string user;
  std::string password;
  std::string sig;  // a credential query value; "" when there is none
  std::string shown = {};  // how a refusal names a URL the parser refuses

  // What must never show: the password, the login, what Basic sends for
  // it, and the credential parameter.
  std::vector<std::string> hidden() const {
    std::vector<std::string> out;
    if (!password.empty())
      out = {password, user + ":" + password, base64_encode(user + ":" + password)};
    if (!sig.empty()) out.push_back(sig);
    return out;
  }
};

// Base URL shapes on `port`; `tag` makes each case's credentials its own.
struct UrlShape {
  std::string name;
  GatewayUrl (*make)(const std::string& tag, std::uint16_t port);
};

std::string host_port(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

GatewayUrl with_prefix(std::string prefix, const std::string& tag, std::uint16_t port) {
  GatewayUrl g{"", "gwuser", "gw-pass-" + tag, ""};
  g.url = prefix + g.user + ":" + g.password + "@" + host_port(port) + "/gw";
  return g;
}

const std::vector<UrlShape> kUrlShapes = {
    {"two slashes and a credential parameter",
     [](const std::string& tag, std::uint16_t port) {
       GatewayUrl g = with_prefix("http://", tag, port);
       g.sig = "gw-sig-" + tag + "-0123456789";
       g.url += "?sig=" + g.sig;
       return g;
     }},
    // libcurl takes these and still sends the user-info as Basic.
    {"one slash",
     [](const std::string& tag, std::uint16_t port) { return with_prefix("http:/", tag, port); }},
    {"three slashes",
     [](const std::string& tag, std::uint16_t port) { return with_prefix("http:///", tag, port); }},
    {"scheme in mixed case",
     [](const std::string& tag, std::uint16_t port) { return with_prefix("HtTp:/", tag, port); }},
    // Under eight bytes: a word in a query, a credential by its place here.
    {"short password",
     [](const std::string& tag, std::uint16_t port) {
       GatewayUrl g{"", "admin", "hunt" + tag, ""};
       g.url = "http://" + g.user + ":" + g.password + "@" + host_port(port) + "/gw";
       return g;
     }},
};

// Three digits per case (cases below 1000), so a short password stays seven
// bytes.
std::string short_tag(int n) {
  std::string digits = std::to_string(n);
  return std::string(3 - std::min<size_t>(3, digits.size()), '0') + digits;
}

// The header of a 28 x 28 PNG, which the image readers take as a page.
std::string png() {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x1c\0\0\0\x1c", 24);
  out += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return out;
}

// Values a person picks for a gateway: a team name and a year, a word with
// a number, a name and a colour. None reads as a key; only its place in the
// call's own base URL marks it.
GatewayUrl with_parameter(const std::string& name, const std::string& value,
                          std::uint16_t port) {
  GatewayUrl g{"", "", "", value};
  g.url = "http://" + host_port(port) + "/gw?" + name + "=" + value;
  return g;
}

const std::vector<UrlShape> kChosenShapes = {
    {"key named by a team",
     [](const std::string&, std::uint16_t port) {
       return with_parameter("key", "team-ocr-2024", port);
     }},
    {"code that is a word and a number",
     [](const std::string&, std::uint16_t port) {
       return with_parameter("code", "mysecretkey123", port);
     }},
    {"session named by a year and a colour",
     [](const std::string&, std::uint16_t port) {
       return with_parameter("session", "sess-2024-blue", port);
     }},
    // Four bytes, and a word others write ("password", "bypass").
    {"password that is a word",
     [](const std::string&, std::uint16_t port) {
       GatewayUrl g{"", "user", "pass", ""};
       g.url = "http://user:pass@" + host_port(port) + "/gw";
       return g;
     }},
};

// What a service says to a caller that is not the gateway's: words that
// hold "pass", "admin" and "password".
constexpr std::string_view kTenantWords = "invalid username or password; ask your administrator";

// A 401 quoting what a gateway knows, under the fields the readers look at.
FakeResponse gateway_refusal(const GatewayUrl& gw, const RecordedRequest& r) {
  const std::string said = "bad password " + gw.password + "; login " + gw.user + ":" +
                           gw.password + "; authorization: " +
                           r.header("authorization").value_or("(none)") + "; target: " + r.target;
  return FakeResponse::json(
      401, to_json_text(Json{{"error", {{"message", said}}}, {"message", said}, {"detail", said}}));
}

// A 401 naming the value the gateway checked, plainly and in the target it
// was sent, in words that hold none of the values.
FakeResponse chosen_value_refusal(const GatewayUrl& gw, const RecordedRequest& r) {
  std::string said = "denied:";
  if (!gw.sig.empty()) said += " key " + gw.sig + ";";
  if (!gw.password.empty())
    said += " login " + gw.user + ":" + gw.password + ", secret " + gw.password + ";";
  said += " authorization: " + r.header("authorization").value_or("(none)") +
          "; target: " + r.target;
  return FakeResponse::json(
      401, to_json_text(Json{{"error", {{"message", said}}}, {"message", said}, {"detail", said}}));
}

enum class From { request, variable };

// The row a failure belongs to.
std::string row_text(const Road& road, From from, const std::string& shape,
                     const GatewayUrl& gw) {
  return road_text(road) + ", base URL from " +
         (from == From::request ? std::string("the request") : road.base_url_var) + ", " +
         shape + ": " + gw.url;
}

class BaseUrlEcho : public ::testing::Test {
 protected:
  void SetUp() override { unset_provider_vars(); }
  void TearDown() override {
    unset_provider_vars();
    forget_secrets_for_tests();
  }

  // One call on `road` with base URL `url`, taken from the request or from
  // the road's variable; the call must fail, and its error is returned.
  // The variables stay set until the call has ended.
  Error call(const Road& road, const std::string& url, From from) {
    DocumentRequest request;
    request.input = road.image ? DocumentInput(BytesInput{make_bytes(png()), "a.png"})
                               : test::pdf_bytes_input();
    request.model = road.model;
    request.api_key = std::string(test::kTestKey);
    request.timeout_secs = 30;
    request.max_retries = 0;
    if (!road.options.is_null()) request.provider_options = road.options;
    std::optional<test::EnvVar> variable, secret;
    if (from == From::request) {
      request.base_url = url;
    } else {
      request.base_url.reset();
      variable.emplace(road.base_url_var, url);
    }
    // The request's key is the access key id; the secret only signs.
    if (road.model == "textract")
      secret.emplace("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYECHOKEY");
    if (road.mode == Mode::ocr) return test::failure_of(run_sync(run_ocr(std::move(request))));
    return test::failure_of(run_sync(run_parse(std::move(request))));
  }

  // Where `text` holds `h`: one under 8 bytes only as a word of its own
  // ("pass" leaves "password" whole).
  static size_t shown_at(std::string_view text, std::string_view h) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c < 0; };
    for (size_t at = text.find(h); at != std::string_view::npos; at = text.find(h, at + 1)) {
      const size_t end = at + h.size();
      if (h.size() >= 8 || ((at == 0 || !word(text[at - 1])) && (end == text.size() || !word(text[end]))))
        return at;
    }
    return std::string_view::npos;
  }

  // Neither the error (message, job id) nor any log line holds a string of
  // `hidden`.
  static void expect_none_shown(const Error& e, const std::vector<std::string>& lines,
                                const std::vector<std::string>& hidden) {
    for (const std::string& h : hidden) {
      EXPECT_EQ(shown_at(e.message, h), std::string::npos) << h << " in: " << e.message;
      if (e.job_id) EXPECT_EQ(shown_at(*e.job_id, h), std::string::npos) << h << " in: " << *e.job_id;
      for (const std::string& line : lines)
        EXPECT_EQ(shown_at(line, h), std::string::npos) << h << " in: " << line;
    }
  }

  test::TimeScale fast{0.0};
};

TEST_F(BaseUrlEcho, NoCredentialOfTheBaseUrlComesBackFromAnyProvider) {
  int cases = 0;
  for (const Road& road : roads())
    for (From from : {From::request, From::variable})
      for (const UrlShape& shape : kUrlShapes) {
        // Nothing an earlier case registered may hide what this one leaves out.
        forget_secrets_for_tests();
        FakeHttpServer fake;
        const GatewayUrl gw = shape.make(short_tag(cases++), fake.port());
        SCOPED_TRACE(row_text(road, from, shape.name, gw));
        fake.respond_to_rest([gw](const RecordedRequest& r) { return gateway_refusal(gw, r); });

        test::LogCapture logs;
        const Error e = call(road, gw.url, from);
        // The gateway was reached and its reply read: there was something
        // to mask, and the words around it stay readable.
        ASSERT_FALSE(fake.requests().empty()) << e.message;
        EXPECT_EQ(e.kind, ErrorKind::authentication) << e.message;
        EXPECT_NE(e.message.find(kRedacted), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("bad password"), std::string::npos) << e.message;
        expect_none_shown(e, logs.lines(), gw.hidden());
      }
}

// A value the caller chose for their gateway counts in the call that sends
// it, whatever it looks like.
TEST_F(BaseUrlEcho, ChosenGatewayValuesStayHiddenInTheCallThatSendsThem) {
  for (const Road& road : roads())
    for (From from : {From::request, From::variable})
      for (const UrlShape& shape : kChosenShapes) {
        forget_secrets_for_tests();
        FakeHttpServer fake;
        const GatewayUrl gw = shape.make("", fake.port());
        SCOPED_TRACE(row_text(road, from, shape.name, gw));
        fake.respond_to_rest(
            [gw](const RecordedRequest& r) { return chosen_value_refusal(gw, r); });

        test::LogCapture logs;
        const Error e = call(road, gw.url, from);
        ASSERT_FALSE(fake.requests().empty()) << e.message;
        EXPECT_EQ(e.kind, ErrorKind::authentication) << e.message;
        EXPECT_NE(e.message.find("denied:"), std::string::npos) << e.message;
        EXPECT_NE(e.message.find(kRedacted), std::string::npos) << e.message;
        expect_none_shown(e, logs.lines(), gw.hidden());
      }
}

// A word-like password is the gateway call's alone: another call's text
// keeps the same letters, while that call is in flight and once it is over.
TEST_F(BaseUrlEcho, AGatewayPasswordLeavesAnotherCallsWordsAlone) {
  using namespace std::chrono_literals;
  struct Login {
    std::string user, password;
  };
  for (const Login& login :
       {Login{"user", "pass"}, Login{"admin", "admin"}, Login{"admin", "password"}}) {
    forget_secrets_for_tests();
    FakeHttpServer gateway, service;
    GatewayUrl gw{"", login.user, login.password, ""};
    gw.url = "http://" + gw.user + ":" + gw.password + "@" + host_port(gateway.port()) + "/gw";
    SCOPED_TRACE(gw.url);
    // The gateway call stays in flight until the other call has ended.
    auto gate = std::make_shared<test::ReplyGate>();
    gateway.respond_to_rest(
        [gw, gate](const RecordedRequest& r) { return gateway_refusal(gw, r).held_by(gate); });
    service.respond_to_rest([](const RecordedRequest&) {
      return FakeResponse::json(
          401, to_json_text(Json{{"error", {{"message", std::string(kTenantWords)}}}}));
    });
    auto other_call = [&service] {
      DocumentRequest request = test::fake_request(service, "openai");
      request.max_retries = 0;
      return test::failure_of(run_sync(run_parse(std::move(request))));
    };

    test::LogCapture logs;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<ParseResponse>> gateway_result;
    bool ended = false;
    DocumentRequest request = test::fake_request(gateway, "reducto");
    request.base_url = gw.url;
    request.max_retries = 0;
    spawn_call<ParseResponse>(run_parse(std::move(request)),
                              [&](std::optional<Result<ParseResponse>> result) {
                                std::lock_guard lock(mu);
                                gateway_result = std::move(result);
                                ended = true;
                                cv.notify_all();
                              });
    // Its first request is in: what its URL carries is registered.
    EXPECT_TRUE(gateway.wait_for_requests(1, 30s));
    const Error during = other_call();
    gate->open();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended; });
    }
    const Error after = other_call();

    EXPECT_NE(during.message.find(kTenantWords), std::string::npos) << during.message;
    EXPECT_NE(after.message.find(kTenantWords), std::string::npos) << after.message;
    EXPECT_FALSE(logs.lines_with(kTenantWords).empty());
    for (const std::string& line : logs.lines_with("invalid username"))
      EXPECT_NE(line.find(kTenantWords), std::string::npos) << line;
    // The gateway call itself still hides its password.
    ASSERT_TRUE(gateway_result.has_value());
    const Error e = test::failure_of(*gateway_result);
    EXPECT_EQ(e.kind, ErrorKind::authentication) << e.message;
    expect_none_shown(e, {}, gw.hidden());
  }
}

// A server that is not there: the message names where it looked, by host
// and port, and none of the credentials the URL carries.
TEST_F(BaseUrlEcho, UnreachablePaddleOcrNamesTheServerWithoutItsCredentials) {
  const test::ClosedPort refusing;
  const std::uint16_t closed = refusing.port();
  int cases = 0;
  for (const Road& road : paddleocr_roads())
    for (From from : {From::request, From::variable})
      for (const UrlShape& shape : kUrlShapes) {
        forget_secrets_for_tests();
        const GatewayUrl gw = shape.make(short_tag(500 + cases++), closed);
        SCOPED_TRACE(row_text(road, from, shape.name, gw));
        test::LogCapture logs;
        const Error e = call(road, gw.url, from);
        EXPECT_EQ(e.kind, ErrorKind::network) << e.message;
        EXPECT_TRUE(e.message.starts_with("cannot reach PaddleOCR serving at ")) << e.message;
        EXPECT_NE(e.message.find(host_port(closed)), std::string::npos) << e.message;
        expect_none_shown(e, logs.lines(), gw.hidden());
      }
}

// `g`, whose refusal names it `shown`.
GatewayUrl named(GatewayUrl g, std::string shown) {
  g.shown = std::move(shown);
  return g;
}

// Passwords the transport's parser refuses: after four slashes, and holding
// a "/" (what stands before it reads as a bad port), with "#", "?" or "@"
// besides; and one whose digits before its "/" read as a good port, in a URL
// refused for a blank.
const std::vector<UrlShape> kRefusedShapes = {
    {"four slashes",
     [](const std::string& tag, std::uint16_t port) {
       return named(with_prefix("http:////", tag, port), "http:////" + host_port(port) + "/gw");
     }},
    {"a slash in the password",
     [](const std::string& tag, std::uint16_t port) {
       return named(with_prefix("http://", "pa" + tag + "/ss-9xQ", port),
                    "http://" + host_port(port) + "/gw");
     }},
    {"a slash and a hash in the password",
     [](const std::string& tag, std::uint16_t port) {
       return named(with_prefix("http://", "pa" + tag + "/ss#9xQ", port),
                    "http://" + host_port(port) + "/gw");
     }},
    {"a slash and a question mark in the password",
     [](const std::string& tag, std::uint16_t port) {
       return named(with_prefix("http://", "pa" + tag + "/ss?9xQ", port),
                    "http://" + host_port(port) + "/gw");
     }},
    {"a slash and an at sign in the password",
     [](const std::string& tag, std::uint16_t port) {
       return named(with_prefix("http://", "pa" + tag + "/ss@9xQ", port),
                    "http://" + host_port(port) + "/gw");
     }},
    // Five digits below the ports the fake is given, so its port never
    // holds them. "svc:20…/…" may as well be a host, port and path: both
    // hosts are named, nothing between the ":" and the "@".
    {"digits and a slash starting the password, a blank in the path",
     [](const std::string& tag, std::uint16_t port) {
       GatewayUrl g{"", "svc", "20" + tag + "/Spring-Pass-" + tag + "!", ""};
       g.url = "http://" + g.user + ":" + g.password + "@" + host_port(port) + "/My Report";
       return named(g, "http://svc:[redacted]@" + host_port(port) + "/My Report");
     }},
};

// The password whole and every piece of it between the characters that part
// a URL ("gw-pass-pa000", "ss-9xQ"), which a cut at the wrong one would show.
std::vector<std::string> password_and_pieces(const GatewayUrl& gw) {
  std::vector<std::string> out = gw.hidden();
  for (size_t start = 0; start < gw.password.size();) {
    const size_t end = std::min(gw.password.find_first_of("/#?@", start), gw.password.size());
    if (end - start >= 4 && end - start < gw.password.size())
      out.push_back(gw.password.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A URL the transport cannot parse is refused before anything is sent, and
// the refusal names its host without its user-info.
TEST_F(BaseUrlEcho, RefusedBaseUrlIsNamedWithoutItsCredentials) {
  int cases = 0;
  for (const Road& road : roads()) {
    if (road.model != "reducto" && road.model != "openai" && road.model != "docling" &&
        road.model != "paddleocr")
      continue;
    for (From from : {From::request, From::variable})
      for (const UrlShape& shape : kRefusedShapes) {
        forget_secrets_for_tests();
        FakeHttpServer fake;
        fake.respond_to_rest([](const RecordedRequest&) { return FakeResponse::json(200, "{}"); });
        const GatewayUrl gw = shape.make(short_tag(900 + cases++), fake.port());
        SCOPED_TRACE(row_text(road, from, shape.name, gw));
        test::LogCapture logs;
        const Error e = call(road, gw.url, from);
        EXPECT_EQ(fake.request_count(), 0u);
        EXPECT_NE(e.message.find("invalid URL"), std::string::npos) << e.message;
        EXPECT_NE(e.message.find(host_port(fake.port())), std::string::npos) << e.message;
        // Named as the cut of a refused URL shows it.
        EXPECT_NE(e.message.find("invalid URL " + gw.shown), std::string::npos) << e.message;
        expect_none_shown(e, logs.lines(), password_and_pieces(gw));
      }
  }
}

// A refused URL's host, port and path before an "@" and a host may be
// user-info, and its call keeps it out of that call's texts. Nothing was
// sent, so it is no standing credential: a later call of another tenant
// that quotes the same path shows it.
TEST_F(BaseUrlEcho, ARefusedUrlsGuessedUserInfoLeavesLaterCallsAlone) {
  enum class Given { request, variable, document };
  for (Given given : {Given::request, Given::variable, Given::document}) {
    forget_secrets_for_tests();
    FakeHttpServer gateway, service;
    const std::string path = host_port(gateway.port()) + "/remote.php/dav/files/bob";
    const std::string url = "http://" + path + "@corp.example/Q3 report";
    const std::string quoted = "GET https://" + path + "@corp.example/notes.pdf 404";
    SCOPED_TRACE(url);
    service.respond_to_rest([quoted](const RecordedRequest&) {
      return FakeResponse::json(404, to_json_text(Json{{"error", {{"message", quoted}}}}));
    });
    if (given == Given::document) {
      DocumentRequest request = test::fake_request(gateway, "reducto", UrlInput{url});
      request.max_retries = 0;
      const Error e = test::failure_of(run_sync(run_parse(std::move(request))));
      EXPECT_TRUE(e.message.starts_with("invalid URL ")) << e.message;
    } else {
      const Road reducto{"reducto", Mode::parse, "REDUCTO_BASE_URL"};
      const Error e = call(reducto, url, given == Given::request ? From::request : From::variable);
      EXPECT_NE(e.message.find("invalid URL "), std::string::npos) << e.message;
    }
    EXPECT_EQ(gateway.request_count(), 0u);

    DocumentRequest later = test::fake_request(service, "openai");
    later.api_key = "sk-other-tenant-0a1b2c3d";
    later.max_retries = 0;
    const Error e = test::failure_of(run_sync(run_parse(std::move(later))));
    EXPECT_NE(e.message.find(quoted), std::string::npos) << e.message;
  }
}

// A document URL or a webhook URL the parser refuses is the caller's
// mistake, refused before anything is sent; its message names the host and
// no piece of the password, however the password is written.
TEST_F(BaseUrlEcho, RefusedDocumentAndWebhookUrlsShowNoPieceOfTheirPassword) {
  enum class Given { document, webhook };
  struct Way {
    std::string model;
    Given given;
    std::string_view refusal;
  };
  const Way ways[] = {
      {"reducto", Given::document, "invalid URL "},
      {"unstructured", Given::document, "invalid URL "},
      {"openai", Given::document, "invalid URL "},
      {"reducto", Given::webhook, "invalid webhook_url "},
      {"llamaparse", Given::webhook, "invalid webhook_url "},
  };
  int cases = 0;
  for (const Way& way : ways)
    for (const UrlShape& shape : kRefusedShapes) {
      forget_secrets_for_tests();
      FakeHttpServer fake;
      fake.respond_to_rest([](const RecordedRequest&) { return FakeResponse::json(200, "{}"); });
      GatewayUrl url = shape.make(short_tag(950 + cases++), fake.port());
      url.url += way.given == Given::document ? "/doc.pdf" : "/hook";
      url.shown += way.given == Given::document ? "/doc.pdf" : "/hook";
      // A line break pasted with it is no part of it.
      if (cases % 2 == 0) url.url += "\n";
      SCOPED_TRACE(way.model + (way.given == Given::document ? " document URL, " : " webhook URL, ") +
                   shape.name + ": " + url.url);
      DocumentRequest request = way.given == Given::document
                                    ? test::fake_request(fake, way.model, UrlInput{url.url})
                                    : test::fake_request(fake, way.model);
      request.max_retries = 0;
      if (way.given == Given::webhook) request.webhook_url = url.url;
      test::LogCapture logs;
      const Error e = way.given == Given::webhook
                          ? test::failure_of(run_sync(submit_parse(std::move(request))))
                          : test::failure_of(run_sync(run_parse(std::move(request))));
      EXPECT_EQ(fake.request_count(), 0u);
      EXPECT_EQ(e.kind, ErrorKind::input) << e.message;
      EXPECT_TRUE(e.message.starts_with(way.refusal)) << e.message;
      EXPECT_NE(e.message.find(host_port(fake.port())), std::string::npos) << e.message;
      EXPECT_TRUE(e.message.starts_with(std::string(way.refusal) + url.shown + ": ")) << e.message;
      expect_none_shown(e, logs.lines(), password_and_pieces(url));
    }
}

// Docling and PaddleOCR hand a document URL on as written, refused by the
// parser or not; a service that quotes it back shows no piece of its
// password either.
TEST_F(BaseUrlEcho, AHandedOnUrlTheParserRefusesKeepsItsPasswordHidden) {
  int cases = 0;
  for (std::string_view model : {"docling", "paddleocr"})
    for (const UrlShape& shape : kRefusedShapes) {
      forget_secrets_for_tests();
      FakeHttpServer fake;
      GatewayUrl url = shape.make(short_tag(980 + cases++), fake.port());
      url.url += "/doc.pdf";
      SCOPED_TRACE(std::string(model) + ", " + shape.name + ": " + url.url);
      fake.respond_to_rest([url](const RecordedRequest&) {
        return FakeResponse::json(
            400, to_json_text(Json{{"detail", "document " + url.url + " could not be fetched"},
                                   {"message", "document " + url.url + " could not be fetched"}}));
      });
      DocumentRequest request = test::fake_request(fake, std::string(model), UrlInput{url.url});
      request.max_retries = 0;
      test::LogCapture logs;
      const Error e = test::failure_of(run_sync(run_parse(std::move(request))));
      bool sent = false;
      for (const RecordedRequest& r : fake.requests())
        sent = sent || r.body.find(to_json_text(Json(url.url))) != std::string::npos;
      EXPECT_TRUE(sent) << e.message;
      EXPECT_NE(e.message.find("could not be fetched"), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(host_port(fake.port())), std::string::npos) << e.message;
      expect_none_shown(e, logs.lines(), password_and_pieces(url));
    }
}

// A refused URL that Docling or PaddleOCR hands on as written, or a webhook
// URL inside a provider's options, reached the service with its guessed
// user-info, which that service may send as Basic authentication and quote
// back to anyone. So a later call of another tenant, to another provider,
// whose service quotes the URL and the Basic header shows neither. A call
// that never sends the URL (refused first, or its option's webhook replaced
// by the request's) leaves the guess its own, and that later call reads the
// quote whole.
TEST_F(BaseUrlEcho, ARefusedUrlsGuessedUserInfoHandedOnOutlivesItsCall) {
  enum class Given { document, llamaparse_option, reducto_option };
  struct Way {
    std::string model;
    Given given;
    bool sent;  // else the URL never goes
  };
  const Way ways[] = {
      {"docling", Given::document, true},
      {"paddleocr", Given::document, true},
      {"llamaparse", Given::llamaparse_option, true},
      {"reducto", Given::reducto_option, true},
      // A document URL the parser refuses stops the call before it uploads.
      {"llamaparse", Given::llamaparse_option, false},
      // The request's own webhook_url takes the place of the option's.
      {"reducto", Given::reducto_option, false},
  };
  const std::string basic = "Basic c3ZjOjIwMjQvU3ByaW5nLVBhc3Mh";
  for (const Way& way : ways)
    for (const std::string url :
         {std::string("https://svc:2024/Spring-Pass!@files.example/My Report.pdf"),
          std::string("https://svc:2024/Spring-Pass!@files.example:8o80/My Report.pdf")}) {
      forget_secrets_for_tests();
      SCOPED_TRACE(way.model + (way.sent ? ", sent: " : ", not sent: ") + url);
      ASSERT_EQ(basic, "Basic " + base64_encode("svc:2024/Spring-Pass!"));
      FakeHttpServer first, later;
      first.route("POST", "/upload", FakeResponse::json(200, R"({"file_id":"file-1"})"));
      first.respond_to_rest(
          [](const RecordedRequest&) { return FakeResponse::json(400, R"({"detail":"no"})"); });
      DocumentRequest request = way.given == Given::document
                                    ? test::fake_request(first, way.model, UrlInput{url})
                                    : test::fake_request(first, way.model);
      request.max_retries = 0;
      if (way.given == Given::llamaparse_option) {
        request.provider_options = Json{{"webhook_url", url}};
        if (!way.sent) request.input = UrlInput{"https://files.example/in x.pdf"};
      } else if (way.given == Given::reducto_option) {
        const Json hook = {{"url", url}, {"mode", "direct"}};
        request.provider_options = Json{{"async", Json{{"webhook", hook}}}};
        if (!way.sent) request.webhook_url = "https://hooks.example/in";
      }
      const Error e = way.given == Given::document
                          ? test::failure_of(run_sync(run_parse(std::move(request))))
                          : test::failure_of(run_sync(submit_parse(std::move(request))));
      bool sent = false;
      for (const RecordedRequest& r : first.requests())
        sent = sent || r.body.find(url) != std::string::npos ||
               r.body.find(to_json_text(Json(url))) != std::string::npos;
      EXPECT_EQ(sent, way.sent) << e.message;

      const std::string quoted = "could not fetch " + url + ": HTTP 401";
      later.respond_to_rest([quoted, basic](const RecordedRequest&) {
        return FakeResponse::json(
            401, to_json_text(Json{{"error", {{"message", quoted + "; got " + basic}}}}));
      });
      DocumentRequest other = test::fake_request(later, "openai");
      other.api_key = "sk-other-tenant-0a1b2c3d";
      other.max_retries = 0;
      test::LogCapture logs;
      const Error shown = test::failure_of(run_sync(run_parse(std::move(other))));
      if (!way.sent) {
        EXPECT_NE(shown.message.find(quoted + "; got " + basic), std::string::npos)
            << shown.message;
        continue;
      }
      std::string masked = quoted;
      masked.replace(masked.find("svc:"), std::string_view("svc:2024/Spring-Pass!").size(),
                     kRedacted);
      EXPECT_NE(shown.message.find(masked + "; got Basic [redacted]"), std::string::npos)
          << shown.message;
      expect_none_shown(shown, logs.lines(),
                        {"2024/Spring-Pass!", "svc:2024/Spring-Pass!", basic.substr(6)});
    }
}

// A webhook URL goes to the service as written, so it is the caller's like
// a base URL: a service refusing it quotes its token and user-info. It may
// come as the request's webhook_url or inside the provider's own options.
TEST_F(BaseUrlEcho, WebhookUrlCredentialsStayHiddenWhenTheServiceQuotesThem) {
  enum class Given { request, option };
  struct Way {
    std::string model;
    Given given;
    std::string name;
  };
  const Way ways[] = {
      {"reducto", Given::request, "webhook_url"},
      {"llamaparse", Given::request, "webhook_url"},
      {"llamaparse", Given::option, "provider_options webhook_url"},
      {"reducto", Given::option, "provider_options async.webhook.url"},
  };
  int cases = 0;
  for (const Way& way : ways) {
    forget_secrets_for_tests();
    const std::string tag = short_tag(700 + cases++);
    const std::string password = "whk-pass-" + tag, token = "whk-tok-" + tag + "-0a1b2c";
    const std::string webhook = "https://hookuser:" + password + "@hooks.example/in?token=" +
                                token + "&tenant=acme";
    SCOPED_TRACE(way.model + " " + way.name + ": " + webhook);
    FakeHttpServer fake;
    fake.route("POST", "/upload", FakeResponse::json(200, R"({"file_id":"file-1"})"));
    fake.respond_to_rest([webhook](const RecordedRequest&) {
      return FakeResponse::json(
          400, to_json_text(Json{{"detail", "webhook " + webhook + " is not reachable"}}));
    });
    DocumentRequest request = test::fake_request(fake, way.model);
    request.max_retries = 0;
    if (way.given == Given::request) {
      request.webhook_url = webhook;
    } else if (way.model == "llamaparse") {
      request.provider_options = Json{{"webhook_url", webhook}};
    } else {
      const Json hook = {{"url", webhook}, {"mode", "direct"}};
      request.provider_options = Json{{"async", Json{{"webhook", hook}}}};
    }
    test::LogCapture logs;
    const Error e = test::failure_of(run_sync(submit_parse(std::move(request))));
    // The service was given the URL whole, and quoted it.
    bool sent = false;
    for (const RecordedRequest& r : fake.requests())
      sent = sent || r.body.find(webhook) != std::string::npos;
    EXPECT_TRUE(sent) << e.message;
    EXPECT_NE(e.message.find("is not reachable"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("hooks.example/in?token=[redacted]&tenant=[redacted]"),
              std::string::npos)
        << e.message;
    expect_none_shown(e, logs.lines(), {password, token, "hookuser:" + password});
  }
}

}  // namespace
}  // namespace vantorel

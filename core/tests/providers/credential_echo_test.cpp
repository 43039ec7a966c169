// Every provider that sends a credential, against a gateway that rejects the
// first request with a 401 quoting the credentials it received: whatever
// shape the key has and wherever it came from (the request, a variable, a
// provider option), neither the call's error nor any log line shows it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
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
using test::RecordedRequest;

// Every variable a call below could read its credentials or settings from.
void unset_credential_vars() {
  test::unset_env({"REDUCTO_API_KEY", "LANDINGAI_API_KEY", "VISION_AGENT_API_KEY",
                   "GOOGLE_DOCUMENTAI_ACCESS_TOKEN", "GOOGLE_DOCUMENTAI_PROJECT",
                   "GOOGLE_DOCUMENTAI_PROCESSOR_ID", "GOOGLE_DOCUMENTAI_LOCATION", "VLLM_API_KEY",
                   "VLLM_SERVED_MODEL", "DOCLING_API_KEY", "MISTRAL_API_KEY", "OPENAI_API_KEY",
                   "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "AZURE_DOCUMENT_INTELLIGENCE_KEY",
                   "MATHPIX_APP_KEY", "MATHPIX_APP_ID", "UNSTRUCTURED_API_KEY", "DATALAB_API_KEY",
                   "UPSTAGE_API_KEY", "LLAMA_API_KEY", "EXTEND_API_KEY", "ZOR_VANE_API_KEY",
                   "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                   "AWS_DEFAULT_REGION", "TEXTRACT_BASE_URL"});
}

// Where the call finds its key.
struct Source {
  enum Kind { request, variable, option } kind;
  std::string name;  // the variable or the provider option
};

struct Road {
  std::string model;
  std::vector<Source> sources;
  Json options = nullptr;  // provider options the call needs besides the key
  bool image = false;      // a PNG rather than a PDF
};

std::vector<Road> roads() {
  auto keyed = [](std::string model, std::string var, Json options = nullptr, bool image = false) {
    return Road{std::move(model), {{Source::request, ""}, {Source::variable, std::move(var)}},
                std::move(options), image};
  };
  std::vector<Road> out = {
      keyed("reducto", "REDUCTO_API_KEY"),
      keyed("landingai", "LANDINGAI_API_KEY"),
      keyed("google_documentai/ocr", "GOOGLE_DOCUMENTAI_ACCESS_TOKEN",
            {{"project", "p"}, {"processor_id", "abc"}}),
      keyed("vllm/dots.mocr", "VLLM_API_KEY", nullptr, true),
      keyed("docling", "DOCLING_API_KEY"),
      keyed("mistral", "MISTRAL_API_KEY"),
      keyed("openai", "OPENAI_API_KEY"),
      keyed("anthropic", "ANTHROPIC_API_KEY"),
      keyed("gemini", "GEMINI_API_KEY"),
      keyed("azure", "AZURE_DOCUMENT_INTELLIGENCE_KEY"),
      keyed("mathpix", "MATHPIX_APP_KEY", {{"app_id", "app-echo"}}),
      keyed("unstructured", "UNSTRUCTURED_API_KEY"),
      keyed("datalab", "DATALAB_API_KEY"),
      keyed("upstage", "UPSTAGE_API_KEY"),
      keyed("llamaparse", "LLAMA_API_KEY"),
      keyed("extend", "EXTEND_API_KEY"),
      keyed("zorvane", "ZOR_VANE_API_KEY"),
      // The key id signs the request; the secret never travels, the session
      // token does.
      keyed("textract", "AWS_ACCESS_KEY_ID", nullptr, true),
  };
  out[1].sources.push_back({Source::variable, "VISION_AGENT_API_KEY"});  // landingai
  out[2].sources.push_back({Source::option, "access_token"});            // google_documentai
  // "Basic {key}" is sent as written, so the header's token is the key too.
  out.push_back(keyed("landingai", "LANDINGAI_API_KEY", {{"auth_scheme", "basic"}}));
  return out;
}

// Keys as callers write them; `tag` makes each case's key its own.
struct Shape {
  std::string name;
  std::string (*key)(const std::string& tag);
};

const std::vector<Shape> kShapes = {
    {"plain", [](const std::string& t) { return "vt-" + t + "-7f3a9c2e41d0"; }},
    {"scheme word passed as part of the key",
     [](const std::string& t) { return "Bearer vt-" + t + "-7f3a9c2e41d0"; }},
    {"blank inside", [](const std::string& t) { return "vt-" + t + " 7f3a 9c2e41d0"; }},
    {"comma inside", [](const std::string& t) { return "vt-" + t + ",7f3a,9c2e41d0"; }},
    {"slash and plus", [](const std::string& t) { return "vt/" + t + "+7f3a/9c2e+41d0=="; }},
};

// The header of a 28 x 28 PNG, which the image readers take as a page.
std::string png() {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x1c\0\0\0\x1c", 24);
  out += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return out;
}

// The request's headers as a gateway quotes them back, credentials first.
std::string echoed_headers(const RecordedRequest& r) {
  std::string out;
  for (bool credentials : {true, false})
    for (const auto& [name, value] : r.headers)
      if (is_credential_header(name) == credentials) out += name + ": " + value + "; ";
  return out;
}

// A 401 in JSON that names what it refused under the usual fields, with "/"
// written "\/" as some gateways do, so a reader that quotes the body whole
// sees that form and one that reads a field sees the plain one.
FakeResponse rejection(const RecordedRequest& r) {
  const std::string said = "invalid credentials: " + echoed_headers(r);
  std::string body = to_json_text(
      Json{{"error", {{"message", said}}}, {"message", said}, {"detail", said}});
  std::string escaped;
  for (char c : body) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  return FakeResponse::json(401, std::move(escaped));
}

// What must never show: the key, the header values that carried it, and an
// Authorization value's token after its scheme word; for a key written with
// the scheme word, the token it was meant to be.
std::vector<std::string> forbidden(const std::string& key,
                                   const std::vector<RecordedRequest>& received) {
  std::vector<std::string> out = {key};
  if (key.starts_with("Bearer ")) out.push_back(key.substr(7));
  for (const auto& r : received)
    for (const auto& [name, value] : r.headers) {
      if (value.find(key) == std::string::npos) continue;
      out.push_back(value);
      if (ascii_lower(name) == "authorization") {
        if (size_t blank = value.find(' '); blank != std::string::npos)
          out.push_back(value.substr(blank + 1));
      }
    }
  return out;
}

class CredentialEcho : public ::testing::Test {
 protected:
  void SetUp() override { unset_credential_vars(); }
  void TearDown() override {
    unset_credential_vars();
    forget_secrets_for_tests();
  }

  // One parse call on `road` with `key` from `source`, every request answered
  // by `answer`; then neither its error (message, job id) nor any log line
  // may hold `key` or a string of forbidden(), and the message must quote
  // the reply, so there was something to redact.
  void expect_hidden(const Road& road, const Source& source, const std::string& key,
                     FakeHttpServer::Responder answer, std::vector<std::string> hidden = {}) {
    // Nothing an earlier case registered may hide a key this one leaves out.
    forget_secrets_for_tests();
    unset_credential_vars();
    FakeHttpServer fake;
    fake.respond_to_rest(std::move(answer));

    DocumentRequest request =
        road.image ? test::fake_request(fake, road.model, BytesInput{make_bytes(png()), "a.png"})
                   : test::fake_request(fake, road.model);
    request.max_retries = 0;
    request.api_key.reset();
    if (!road.options.is_null()) request.provider_options = road.options;
    std::optional<test::EnvVar> variable, secret, token;
    switch (source.kind) {
      case Source::request:
        request.api_key = key;
        break;
      case Source::variable:
        variable.emplace(source.name, key);
        break;
      case Source::option:
        (*request.provider_options)[source.name] = key;
        break;
    }
    if (road.model == "textract") {
      secret.emplace("AWS_SECRET_ACCESS_KEY", std::string(kAwsSecret));
      token.emplace("AWS_SESSION_TOKEN", key + "-session");
      hidden.push_back(std::string(kAwsSecret));
      hidden.push_back(key + "-session");
    }

    test::LogCapture logs;
    auto result = run_sync(run_parse(std::move(request)));
    ASSERT_FALSE(result.has_value());
    const Error& e = result.error();
    const auto received = fake.requests();
    ASSERT_FALSE(received.empty());
    for (std::string& h : forbidden(key, received)) hidden.push_back(std::move(h));
    EXPECT_EQ(e.kind, ErrorKind::authentication) << e.message;
    EXPECT_NE(e.message.find(kRedacted), std::string::npos) << e.message;
    const auto lines = logs.lines();
    for (const std::string& h : hidden) {
      EXPECT_EQ(e.message.find(h), std::string::npos) << h << " in: " << e.message;
      if (e.job_id) EXPECT_EQ(e.job_id->find(h), std::string::npos) << *e.job_id;
      for (const std::string& line : lines)
        EXPECT_EQ(line.find(h), std::string::npos) << h << " in: " << line;
    }
  }

  static constexpr std::string_view kAwsSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYECHOKEY";
  test::TimeScale fast{0.0};
};

std::string source_text(const Source& source) {
  switch (source.kind) {
    case Source::request:
      return "the request";
    case Source::variable:
      return source.name;
    case Source::option:
      break;
  }
  return "provider_options." + source.name;
}

TEST_F(CredentialEcho, NoShapeOfKeyComesBackFromAnyProvider) {
  int cases = 0;
  for (const Road& road : roads())
    for (const Source& source : road.sources)
      for (const Shape& shape : kShapes) {
        const std::string key = shape.key("c" + std::to_string(cases++));
        SCOPED_TRACE(road.model + " " + to_json_text(road.options) + ", key from " +
                     source_text(source) + ", " + shape.name + ": " + key);
        expect_hidden(road, source, key, rejection);
      }
}

// A service that takes its key with or without the scheme word strips every
// one it finds and names the key it looked up: the one the caller meant.
TEST_F(CredentialEcho, KeyWrittenWithItsSchemeWordIsHiddenWithoutIt) {
  int cases = 0;
  for (const Road& road : roads()) {
    // An access key id is no bearer token; a signature names it as given.
    if (road.model == "textract") continue;
    const std::string meant = "vt-m" + std::to_string(cases++) + "-7f3a9c2e41d0";
    SCOPED_TRACE(road.model + " " + to_json_text(road.options));
    expect_hidden(
        road, {Source::request, ""}, "Bearer " + meant,
        [](const RecordedRequest& r) {
          std::string said = "unknown key:";
          for (const auto& [name, value] : r.headers) {
            if (!is_credential_header(name)) continue;
            std::string_view v = value;
            while (v.starts_with("Bearer ")) v.remove_prefix(7);
            said += " " + std::string(v);
          }
          return FakeResponse::json(401, to_json_text(Json{{"message", said}}));
        },
        {meant});
  }
}

}  // namespace
}  // namespace vantorel

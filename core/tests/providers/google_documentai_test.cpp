// The Document AI process call against a fake service on 127.0.0.1: the
// settings and where each comes from, the processor path, the bearer token,
// the request body, URL inputs downloaded with retries, and every failure of
// the call with its kind and text.
#include "providers/google_documentai/google_documentai.hpp"

#include <gtest/gtest.h>

#include "document.hpp"
#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::EnvVar;
using test::FakeHttpServer;
using test::FakeResponse;
using test::provider_error;

// Process route the fake answers. Project p and processor abc come from request()'s options, and
// us is the location used when neither the option nor GOOGLE_DOCUMENTAI_LOCATION gives one.
constexpr std::string_view kProcess = "/v1/projects/p/locations/us/processors/abc:process";
// Smallest usable process reply: document text "Hello\n" and one page whose only paragraph has an
// endIndex of 6, covering the whole text. run_parse reports text "Hello" and one page from it,
// while the raw document text keeps the newline.
constexpr std::string_view kReply =
    R"({"document":{"text":"Hello\n","pages":[{"pageNumber":1,)"
    R"("paragraphs":[{"layout":{"textAnchor":{"textSegments":[{"endIndex":"6"}]}}}]}]}})";

// Clears every variable the provider reads, so a variable left in the developer's shell cannot
// change the settings, token or base URL a test sees. Tests that need one set it through an EnvVar
// guard.
void unset_documentai_env() {
  test::unset_env({"GOOGLE_DOCUMENTAI_ACCESS_TOKEN", "GOOGLE_DOCUMENTAI_PROJECT",
                   "GOOGLE_DOCUMENTAI_LOCATION", "GOOGLE_DOCUMENTAI_PROCESSOR_ID",
                   "GOOGLE_DOCUMENTAI_BASE_URL"});
}

// Expected failure as the provider reports it, tagged google_documentai. The status stays empty
// for failures raised before any HTTP reply exists.
Error documentai_error(ErrorKind kind, std::string message, bool retryable,
                       std::optional<std::uint16_t> status = std::nullopt) {
  return provider_error("google_documentai", kind, std::move(message), retryable, status);
}

class DocumentAiCall : public ::testing::Test {
 protected:
  // Runs before every test: the environment is cleared and the process route answers kReply. Tests
  // change the answer by routing the same path again.
  void SetUp() override {
    unset_documentai_env();
    fake.route("POST", std::string(kProcess), FakeResponse::json(200, std::string(kReply)));
  }

  // Request aimed at the fake through test::fake_request, whose key shows up as the bearer token
  // in the tests. Project and processor_id are set because neither has a default, and together
  // with the default location they give kProcess.
  DocumentRequest request(std::string model = "google_documentai/ocr",
                          DocumentInput input = test::pdf_bytes_input()) const {
    DocumentRequest r = test::fake_request(fake, std::move(model), std::move(input));
    r.provider_options = Json{{"project", "p"}, {"processor_id", "abc"}};
    return r;
  }

  // Calls the provider directly with the bare model name, skipping the provider/model dispatch
  // that run_parse does. run_sync blocks until the call ends.
  Result<ProcessedDocument> process(DocumentRequest r, std::string model = "ocr") {
    return run_sync(google_documentai_process_document(std::move(r), std::move(model)));
  }

  // Body of the i-th request that reached kProcess. When fewer were sent, EXPECT_GT records the
  // failure and an empty Json is returned so callers can still index it.
  Json sent_body(size_t i = 0) const {
    auto sent = fake.requests_to(kProcess);
    EXPECT_GT(sent.size(), i);
    return sent.size() > i ? test::body_json(sent[i]) : Json();
  }

  FakeHttpServer fake;
};

// Goes through run_parse. The pages "7,1-3,2" are sent sorted and without duplicates as [1,2,3,7],
// location "US" is lowercased into the processor name, and the empty processor_version adds no
// version segment. The settings keys and access_token stay out of the body, while processOptions
// and labels are merged in, with the language hint placed beside the caller's
// enableNativePdfParsing. The header carries test::kTestKey, not the access_token option.
TEST_F(DocumentAiCall, SendsTheDocumentWithPagesHintsAndOptions) {
  test::LogCapture logs;
  DocumentRequest r = request();
  r.pages = "7,1-3,2";
  r.language = "en";
  r.provider_options = Json::parse(R"({"project":"p","processor_id":"abc","location":"US",
      "processor_version":"","access_token":"not-sent",
      "processOptions":{"ocrConfig":{"enableNativePdfParsing":true}},"labels":{"team":"x"}})");
  auto parsed = run_sync(run_parse(r));
  ASSERT_TRUE(parsed.has_value()) << error_display(parsed.error());
  EXPECT_EQ(parsed->provider, "google_documentai");
  EXPECT_EQ(parsed->model, "google_documentai/ocr");
  // The reply text "Hello\n" comes back without its trailing newline.
  EXPECT_EQ(parsed->text, "Hello");
  EXPECT_EQ(parsed->usage.pages, 1u);

  auto sent = fake.requests_to(kProcess);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // skipHumanReview is set even though no option asked for it, and the content is the base64 of
  // the input bytes.
  EXPECT_EQ(test::body_json(sent[0]), Json::parse(R"({
    "rawDocument": {"content": ")" + base64_encode("%PDF-1.4 tiny") + R"(", "mimeType": "application/pdf"},
    "skipHumanReview": true,
    "processOptions": {"individualPageSelector": {"pages": [1, 2, 3, 7]},
                       "ocrConfig": {"hints": {"languageHints": ["en"]}, "enableNativePdfParsing": true}},
    "labels": {"team": "x"}})"));

  // One processing log line per call, naming the full processor path with the lowercased location.
  auto events = logs.lines_with("google_documentai: processing");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::log_field(events[0], "processor"), "projects/p/locations/us/processors/abc");
}

// google_documentai_request_body takes the already-read bytes, so "ab" becomes "YWI=" in every
// case. mimeType comes from the extension of the file name or URL path: case does not matter, the
// query is ignored, and no extension gives application/octet-stream. Only ocr and form get
// language hints, so layout and prebuilt bodies have no processOptions at all. No case copies the
// project setting into the body.
TEST_F(DocumentAiCall, BodyPerModelAndInput) {
  struct Case {
    std::string model;
    DocumentInput input;
    bool hints;
    std::string mime;
  };
  const Case cases[] = {
      {"ocr", test::pdf_bytes_input(), true, "application/pdf"},
      {"form", BytesInput{make_bytes("x"), "scan.png"}, true, "image/png"},
      {"layout", BytesInput{make_bytes("x"), "README"}, false, "application/octet-stream"},
      {"prebuilt", UrlInput{"https://files.example/download?id=3"}, false,
       "application/octet-stream"},
      {"prebuilt", UrlInput{"https://files.example/a/scan.JPG?x=1"}, false, "image/jpeg"},
  };
  for (const Case& c : cases) {
    DocumentRequest r = request("google_documentai/" + c.model, c.input);
    r.language = "en";
    auto body = google_documentai_request_body(r, c.model, "ab");
    ASSERT_TRUE(body.has_value()) << c.model;
    EXPECT_EQ((*body)["rawDocument"], (Json{{"content", "YWI="}, {"mimeType", c.mime}})) << c.model;
    EXPECT_EQ(body->contains("processOptions"), c.hints) << c.model;
    if (c.hints) EXPECT_EQ((*body)["processOptions"]["ocrConfig"]["hints"]["languageHints"], Json({"en"}));
    EXPECT_FALSE(body->contains("project")) << c.model;
  }
}

// Every case fails before anything is sent. "3-" is refused because the page list must be
// explicit, and "0" fails in the shared page parser, whose error carries no provider tag. A range
// over 10000 pages is refused before it is expanded, so "1-4294967295" never builds a
// four-billion-entry list. Options that are an array or a string are refused as a whole.
TEST_F(DocumentAiCall, RefusesPageSelectionsAndOptionsItCannotSend) {
  struct Case {
    std::optional<std::string> pages;
    Json options;
    Error want;
  };
  const Json settings = {{"project", "p"}, {"processor_id", "abc"}};
  const Case cases[] = {
      {"3-", settings,
       documentai_error(ErrorKind::input,
                        "google_documentai: open-ended page range '3-' is not supported; "
                        "individualPageSelector needs explicit page numbers (e.g. \"10-15\")",
                        false)},
      {"0", settings,
       make_error(ErrorKind::input, "invalid page selection '0' (expected e.g. \"1-3,7\")")},
      // Bounded before any page is listed.
      {"1-4294967295", settings,
       documentai_error(ErrorKind::input,
                        "google_documentai: page selection '1-4294967295' names more than 10000 "
                        "pages",
                        false)},
      {std::nullopt, Json::array({1}),
       documentai_error(ErrorKind::input,
                        "google_documentai: provider_options must be a JSON object", false)},
      {std::nullopt, Json("x"),
       documentai_error(ErrorKind::input,
                        "google_documentai: provider_options must be a JSON object", false)},
  };
  // Project and processor also come from the environment, so the cases with non-object options
  // could still configure a processor and fail only on the option type.
  EnvVar project("GOOGLE_DOCUMENTAI_PROJECT", "p");
  EnvVar processor("GOOGLE_DOCUMENTAI_PROCESSOR_ID", "abc");
  for (const Case& c : cases) {
    DocumentRequest r = request();
    r.pages = c.pages;
    r.provider_options = c.options;
    auto result = process(r);
    EXPECT_EQ(test::failure_of(result), c.want) << c.pages.value_or("-");
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

// Each setting is read from provider_options first and from its variable second.
TEST_F(DocumentAiCall, SettingsComeFromOptionsThenTheEnvironment) {
  auto config = [](Json options) { return google_documentai_config(std::move(options)); };
  {
    EnvVar location("GOOGLE_DOCUMENTAI_LOCATION", "asia-south1");
    EnvVar project("GOOGLE_DOCUMENTAI_PROJECT", "env-project");
    EnvVar processor("GOOGLE_DOCUMENTAI_PROCESSOR_ID", "env-proc");
    auto c = config(Json::object());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->location, "asia-south1");
    EXPECT_EQ(c->project, "env-project");
    EXPECT_EQ(c->processor_id, "env-proc");
    EXPECT_FALSE(c->processor_version);
    // A blank location option means the default, not the variable; a number
    // counts as absent.
    c = config({{"location", "  "}, {"project", 42}, {"processor_id", " id "}});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->location, "us");
    EXPECT_EQ(c->project, "env-project");
    // processor_id is kept with its spaces, not trimmed.
    EXPECT_EQ(c->processor_id, " id ");
    // An empty project string does not count as absent: it fails even though
    // GOOGLE_DOCUMENTAI_PROJECT is set.
    EXPECT_EQ(test::failure_of(config({{"project", ""}})),
              documentai_error(ErrorKind::input,
                               "google_documentai: no project; set GOOGLE_DOCUMENTAI_PROJECT or "
                               "provider_options.project",
                               false));
  }
  // Once the guards end, only the option project remains, so the missing processor is reported.
  EXPECT_EQ(test::failure_of(config({{"project", "p"}})),
            documentai_error(ErrorKind::input,
                             "google_documentai: no processor_id; set "
                             "GOOGLE_DOCUMENTAI_PROCESSOR_ID or provider_options.processor_id",
                             false));
  // Project is missing here too, yet the location error is the one reported, because location is
  // checked before project.
  EXPECT_EQ(test::failure_of(config({{"location", "eu west"}})),
            documentai_error(ErrorKind::input,
                             "google_documentai: invalid location 'eu west' (expected lowercase "
                             "letters, digits and '-', e.g. us-east-1)",
                             false));

  // "EU" is lowercased and picks the regional host. GOOGLE_DOCUMENTAI_BASE_URL replaces that host,
  // and its trailing slash is dropped.
  auto eu = config({{"location", "EU"}, {"project", "p"}, {"processor_id", "abc"}});
  ASSERT_TRUE(eu.has_value());
  EXPECT_EQ(eu->location, "eu");
  EXPECT_EQ(google_documentai_base_url(DocumentRequest{}, *eu), "https://eu-documentai.googleapis.com");
  {
    EnvVar base("GOOGLE_DOCUMENTAI_BASE_URL", "http://127.0.0.1:9/");
    EXPECT_EQ(google_documentai_base_url(DocumentRequest{}, *eu), "http://127.0.0.1:9");
  }

  // An empty processor_version counts as none, while "2" appends a processorVersions segment.
  eu->processor_version = "";
  EXPECT_EQ(google_documentai_processor_name(*eu), "projects/p/locations/eu/processors/abc");
  eu->processor_version = "2";
  EXPECT_EQ(google_documentai_processor_name(*eu),
            "projects/p/locations/eu/processors/abc/processorVersions/2");
}

// Every id is percent-encoded, so '/', ':', '?' and '#' cannot add path segments, a verb, a query
// or a fragment. A bare ".." becomes %2E%2E.
TEST_F(DocumentAiCall, IdsCannotRewriteTheProcessorPath) {
  DocumentAiConfig c{"a/b:c", "us", "..", std::string("v?1#x")};
  EXPECT_EQ(google_documentai_processor_name(c),
            "projects/a%2Fb%3Ac/locations/us/processors/%2E%2E/processorVersions/v%3F1%23x");

  // In the live call a space becomes %20, and in "../other" the slash is encoded while the dots
  // stay. The fake answers only this exact target, so a success shows that the encoding reached
  // the wire.
  const std::string path = "/v1/projects/my%20proj/locations/us/processors/..%2Fother:process";
  fake.route("POST", path, FakeResponse::json(200, std::string(kReply)));
  DocumentRequest r = request();
  r.provider_options = Json{{"project", "my proj"}, {"processor_id", "../other"}};
  ASSERT_TRUE(process(r).has_value());
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, path);
}

// The token comes from api_key, then provider_options.access_token, then
// GOOGLE_DOCUMENTAI_ACCESS_TOKEN, and each source is skipped when it is blank. Here api_key is
// only spaces.
TEST_F(DocumentAiCall, BearerTokenSources) {
  DocumentRequest r = request();
  r.api_key = "   ";
  r.provider_options = Json{{"project", "p"}, {"processor_id", "abc"}, {"access_token", "ya29.opt"}};
  {
    EnvVar env("GOOGLE_DOCUMENTAI_ACCESS_TOKEN", "ya29.env");
    EXPECT_EQ(google_documentai_access_token(r), "ya29.opt");
    r.provider_options = Json{{"project", "p"}, {"processor_id", "abc"}, {"access_token", " "}};
    EXPECT_EQ(google_documentai_access_token(r), "ya29.env");
    ASSERT_TRUE(process(r).has_value());
    EXPECT_EQ(fake.requests_to(kProcess)[0].header("authorization"), "Bearer ya29.env");
  }
  // With no token nothing else is looked at: there is no project either.
  r.provider_options.reset();
  EXPECT_EQ(test::failure_of(process(r)),
            documentai_error(ErrorKind::authentication,
                             "no access token for google_documentai: set "
                             "GOOGLE_DOCUMENTAI_ACCESS_TOKEN (e.g. `export "
                             "GOOGLE_DOCUMENTAI_ACCESS_TOKEN=$(gcloud auth print-access-token)`), "
                             "provider_options.access_token, or api_key",
                             false));

  // The four known model names are lowercase and matching is exact, so "OCR" is unknown.
  for (std::string_view model : {"ocr", "form", "layout", "prebuilt"})
    EXPECT_TRUE(google_documentai_model(model).has_value()) << model;
  EXPECT_EQ(test::failure_of(process(request(), "OCR")),
            make_error(ErrorKind::unsupported_model, "google_documentai: unknown model 'OCR'"));
  // Only the call made with the environment token reached the service. The token and model
  // failures sent nothing.
  EXPECT_EQ(fake.requests_to(kProcess).size(), 1u);
}

TEST_F(DocumentAiCall, UrlInputsAreDownloadedWithoutCredentials) {
  test::TimeScale fast(0.001);
  fake.route("GET", "/files/download", FakeResponse::text(200, "PNGDATA"));
  fake.route("GET", "/files/empty", FakeResponse::text(200, ""));
  fake.route("GET", "/files/missing", FakeResponse::json(404, R"({"error":"no such file"})"));
  fake.route("GET", "/files/flaky", {FakeResponse::text(503, "busy"), FakeResponse::text(503, "busy"),
                                     FakeResponse::text(200, "OK")});

  // Returns the base64 content the process call carried, or the call's failure, and checks that
  // exactly one process request was added.
  auto content_sent = [&](std::string path) -> Result<std::string> {
    size_t before = fake.requests_to(kProcess).size();
    auto result = process(request("google_documentai/ocr", UrlInput{fake.url(path)}));
    if (!result) return fail(result.error());
    EXPECT_EQ(fake.requests_to(kProcess).size(), before + 1);
    return sent_body(before)["rawDocument"]["content"].get<std::string>();
  };

  EXPECT_EQ(content_sent("/files/download?id=3"), base64_encode("PNGDATA"));
  // The mime type is not taken from the bytes: a path without an extension gives octet-stream
  // whatever was downloaded.
  EXPECT_EQ(sent_body()["rawDocument"]["mimeType"], "application/octet-stream");
  auto downloads = fake.requests_to("/files/download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].header("authorization"));

  EXPECT_EQ(content_sent("/files/empty"), "");

  EXPECT_EQ(test::failure_of(content_sent("/files/missing")),
            documentai_error(ErrorKind::bad_request, "failed to download input URL: no such file",
                             false, 404));
  EXPECT_EQ(fake.requests_to("/files/missing").size(), 1u);

  test::LogCapture logs;
  EXPECT_EQ(content_sent("/files/flaky"), base64_encode("OK"));
  EXPECT_EQ(fake.requests_to("/files/flaky").size(), 3u);
  EXPECT_EQ(logs.lines_with("retrying after transient error").size(), 2u);

  // Only http and https inputs can be fetched; nothing is sent.
  size_t before = fake.request_count();
  auto gs = process(request("google_documentai/ocr", UrlInput{"gs://bucket/doc.pdf"}));
  EXPECT_EQ(test::failure_of(gs).kind, ErrorKind::input);
  EXPECT_EQ(fake.request_count(), before);
}

// Each reply is a 200 that cannot be used. The errors are marked retryable, yet the call sends
// exactly one request for each. A missing or null document is told apart from a shape mismatch. A
// document error uses its own message, or "document processing failed" when it has none.
TEST_F(DocumentAiCall, RepliesThatAreNotAUsableDocument) {
  struct Case {
    std::string body;
    Error want;
  };
  const Case cases[] = {
      {"{}", documentai_error(ErrorKind::provider, "response has no document", true)},
      {R"({"document":null})", documentai_error(ErrorKind::provider, "response has no document", true)},
      {R"({"document":{"error":{"code":3}}})",
       documentai_error(ErrorKind::provider, "document processing failed", true)},
      {R"({"document":{"error":{"code":3,"message":"Unsupported input file format."}}})",
       documentai_error(ErrorKind::provider, "Unsupported input file format.", true)},
      {R"({"document":{"pages":null}})",
       documentai_error(ErrorKind::provider,
                        "unexpected response shape: invalid type: null, expected a sequence", true)},
  };
  for (const Case& c : cases) {
    fake.route("POST", std::string(kProcess), FakeResponse::json(200, c.body));
    size_t before = fake.request_count();
    EXPECT_EQ(test::failure_of(process(request())), c.want) << c.body;
    EXPECT_EQ(fake.request_count(), before + 1) << "not retried: " << c.body;
  }

  // A body that is not JSON at all is reported with the start of the body appended.
  fake.route("POST", std::string(kProcess), FakeResponse::text(200, "<html>"));
  Error e = test::failure_of(process(request()));
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_TRUE(e.message.starts_with("unexpected response shape: ")) << e.message;
  EXPECT_NE(e.message.find("; body starts: <html>"), std::string::npos) << e.message;

  // A status of 0, or none, is no failure.
  for (std::string_view body : {R"({"document":{"error":{"code":0,"message":"fine"}}})",
                                R"({"document":{"error":{"message":"fine"}}})"}) {
    fake.route("POST", std::string(kProcess), FakeResponse::json(200, std::string(body)));
    EXPECT_TRUE(process(request()).has_value()) << body;
  }
}

// A 503 is retried with the same body. The 403 maps to authentication and is not retried, raising
// the count only from two to three.
TEST_F(DocumentAiCall, ServiceStatusesAndRetries) {
  test::TimeScale fast(0.001);
  fake.route("POST", std::string(kProcess),
             {FakeResponse::json(503, R"({"error":{"message":"try later"}})"),
              FakeResponse::json(200, std::string(kReply))});
  auto ok = process(request());
  ASSERT_TRUE(ok.has_value()) << error_display(ok.error());
  EXPECT_EQ(fake.requests_to(kProcess).size(), 2u);
  EXPECT_EQ(test::body_json(fake.requests_to(kProcess)[0]), test::body_json(fake.requests_to(kProcess)[1]));

  fake.route("POST", std::string(kProcess),
             FakeResponse::json(403, R"({"error":{"code":403,"message":"Permission denied"}})"));
  EXPECT_EQ(test::failure_of(process(request())),
            documentai_error(ErrorKind::authentication, "Permission denied", false, 403));
  EXPECT_EQ(fake.requests_to(kProcess).size(), 3u);
}

TEST_F(DocumentAiCall, RawIsTheWholeReplyOnlyWhenAsked) {
  auto without = process(request());
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->raw);
  EXPECT_EQ(without->document.text, "Hello\n");

  DocumentRequest r = request();
  r.include_raw = true;
  auto with = process(r);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->raw, Json::parse(kReply));
}

// The ocr processor gives lines itself, so the result has no vantorel_derived_from marker.
TEST_F(DocumentAiCall, OcrThroughTheEntryPoint) {
  auto lines = run_sync(run_ocr(request()));
  ASSERT_TRUE(lines.has_value()) << error_display(lines.error());
  EXPECT_EQ(lines->model, "google_documentai/ocr");
  EXPECT_EQ(lines->usage.pages, 1u);
  EXPECT_FALSE(lines->metadata.contains("vantorel_derived_from"));

  // The layout processor has no lines: its parse is read as text.
  fake.route("POST", std::string(kProcess),
             FakeResponse::json(200, R"({"document":{"documentLayout":{"blocks":[)"
                                     R"({"textBlock":{"text":"Report","type":"heading-1"}},)"
                                     R"({"textBlock":{"text":"Body text"}}]}}})"));
  auto layout = run_sync(run_ocr(request("google_documentai/layout")));
  ASSERT_TRUE(layout.has_value()) << error_display(layout.error());
  EXPECT_EQ(layout->model, "google_documentai/layout");
  EXPECT_EQ(layout->metadata.at("vantorel_derived_from"), "parse");
  ASSERT_EQ(layout->pages.size(), 1u);
  // Blocks are joined with a blank line, and the heading type adds no marker to the text.
  EXPECT_EQ(layout->pages[0].text, "Report\n\nBody text");
}

}  // namespace
}  // namespace vantorel

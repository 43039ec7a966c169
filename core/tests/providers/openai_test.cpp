// OpenAI against a fake Responses API on 127.0.0.1: the request on the wire,
// reply reading, structured output, token cost, retries and refusals.
#include "providers/openai/openai.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

// Every test routes and inspects this one endpoint.
constexpr std::string_view kPath = "/v1/responses";

// A Responses reply whose output text is `text`.
std::string reply_with_text(std::string_view text, std::uint64_t in = 10000,
                            std::uint64_t out = 2000) {
  Json reply = Json::object();
  reply["id"] = "resp_1";
  reply["status"] = "completed";
  Json part = Json::object();
  part["type"] = "output_text";
  part["text"] = std::string(text);
  Json message = Json::object();
  message["type"] = "message";
  message["content"] = Json::array({part});
  reply["output"] = Json::array({message});
  reply["usage"] = Json::object();
  reply["usage"]["input_tokens"] = in;
  reply["usage"]["output_tokens"] = out;
  return to_json_text(reply);
}

// The page payload the parse expects inside the model's output text: two pages, the first with a
// blank line.
constexpr std::string_view kPages =
    R"({"pages":[{"page_number":1,"markdown":"# Title\n\nHello"},{"page_number":2,"markdown":"Two"}]})";

class OpenaiTest : public ::testing::Test {
 protected:
  void SetUp() override { test::unset_env({"OPENAI_API_KEY", "OPENAI_BASE_URL"}); }

  DocumentRequest request(std::string model = "openai/gpt-5.6-luna") const {
    DocumentRequest r = test::fake_request(fake, std::move(model));
    // No retries by default, so one failing reply ends a call after a single request.
    r.max_retries = 0;
    return r;
  }

  // Reads the last body sent, or null Json if none was sent, so the assertions fail cleanly.
  Json sent_body() const {
    auto sent = fake.requests_to(kPath);
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? Json() : test::body_json(sent.back());
  }

  FakeHttpServer fake;
};

TEST_F(OpenaiTest, ParseSendsTheDocumentPromptAndSchemaAndPricesTheTokens) {
  fake.route("POST", std::string(kPath), FakeResponse::json(200, reply_with_text(kPages)));
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  auto sent = fake.requests_to(kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  Json body = test::body_json(sent[0]);
  // The provider prefix is dropped from the model. This model gets a 32000-token output cap, store
  // off and low reasoning effort instead of a temperature.
  EXPECT_EQ(body["model"], "gpt-5.6-luna");
  EXPECT_EQ(body["max_output_tokens"], 32000);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["reasoning"]["effort"], "low");
  EXPECT_FALSE(body.contains("temperature"));
  const Json& content = body["input"][0]["content"];
  EXPECT_EQ(body["input"][0]["role"], "user");
  // The document comes first as an input_file with a PDF data URL, then the transcription prompt
  // as input_text.
  EXPECT_EQ(content[0]["type"], "input_file");
  EXPECT_EQ(content[0]["filename"], "doc.pdf");
  EXPECT_EQ(content[0]["file_data"], "data:application/pdf;base64," + base64_encode("%PDF-1.4 tiny"));
  EXPECT_EQ(content[1]["type"], "input_text");
  EXPECT_EQ(content[1]["text"], vlm_transcription_prompt(request(), false));
  const Json& format = body["text"]["format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["name"], "vantorel_pages");
  EXPECT_EQ(format["strict"], true);
  // The expected schema is the pages schema after strict_json_schema, the form a strict format
  // carries.
  Json strict = vlm_pages_schema();
  strict_json_schema(strict);
  EXPECT_EQ(format["schema"], strict);

  EXPECT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->pages[0].markdown, "# Title\n\nHello");
  EXPECT_EQ(result->provider_job_id, "resp_1");
  EXPECT_EQ(result->metadata["openai_input_tokens"], 10000);
  EXPECT_EQ(result->metadata["openai_output_tokens"], 2000);
  ASSERT_TRUE(result->cost_usd.has_value());
  // At 0.2 and 1.2 dollars per million tokens, 10000 input gives 0.002 and 2000 output 0.0024.
  EXPECT_DOUBLE_EQ(*result->cost_usd, 10000 * 0.2 / 1e6 + 2000 * 1.2 / 1e6);  // 0.0044

  // OCR is the parse, split into lines: no second call.
  auto ocr = run_sync(run_ocr(request()));
  ASSERT_TRUE(ocr.has_value());
  EXPECT_EQ(fake.requests_to(kPath).size(), 2u);
  EXPECT_EQ(ocr->pages[0].lines.size(), 2u);
}

TEST_F(OpenaiTest, BodyFollowsTheModelAndTheOptions) {
  auto body_for = [&](std::string model, std::optional<Json> options) {
    DocumentRequest r = request(std::move(model));
    r.provider_options = std::move(options);
    // Everything after the first slash is the model name passed to the body builder.
    auto b = openai_request_body(r, r.model.substr(r.model.find('/') + 1), Json::object(),
                                 "prompt", "vantorel_pages", vlm_pages_schema());
    EXPECT_TRUE(b.has_value());
    return b ? *b : Json();
  };
  Json old = body_for("openai/gpt-4o", std::nullopt);
  // gpt-4o and chatgpt-4o-latest get temperature 0 and no reasoning block; the gpt-5 and gpt-6
  // names get reasoning effort instead.
  EXPECT_EQ(old["temperature"], 0);
  EXPECT_FALSE(old.contains("reasoning"));
  EXPECT_EQ(body_for("openai/gpt-6-astra", std::nullopt)["reasoning"]["effort"], "low");
  EXPECT_EQ(body_for("openai/chatgpt-4o-latest", std::nullopt)["temperature"], 0);

  // Only a boolean false turns strict off. The schema is then sent as given, and the strict option
  // itself is not copied into the body.
  Json loose = body_for("openai/gpt-5.6-luna", Json::parse(R"({"strict":false})"));
  EXPECT_EQ(loose["text"]["format"]["strict"], false);
  EXPECT_EQ(loose["text"]["format"]["schema"], vlm_pages_schema());
  EXPECT_FALSE(loose.contains("strict"));
  for (const char* odd : {R"({"strict":"no"})", R"({"strict":0})"})
    EXPECT_EQ(body_for("openai/gpt-5.6-luna", Json::parse(odd))["text"]["format"]["strict"], true);

  // Options merge into the body member by member: max_output_tokens is replaced, and text gains
  // verbosity while keeping its format.
  Json merged = body_for("openai/gpt-5.6-luna",
                         Json::parse(R"({"max_output_tokens":900,"text":{"verbosity":"low"}})"));
  EXPECT_EQ(merged["max_output_tokens"], 900);
  EXPECT_EQ(merged["text"]["verbosity"], "low");
  EXPECT_EQ(merged["text"]["format"]["name"], "vantorel_pages");

  DocumentRequest bad = request();
  // Options that are not an object fail as a non-retryable input error before anything is sent.
  bad.provider_options = Json::parse("[1,2]");
  auto refused = run_sync(run_parse(bad));
  EXPECT_EQ(test::failure_of(refused),
            test::provider_error("openai", ErrorKind::input,
                                 "openai: provider_options must be a JSON object", false));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(OpenaiTest, DocumentTypes) {
  fake.route("POST", std::string(kPath), FakeResponse::json(200, reply_with_text(kPages)));
  DocumentRequest tiff = request();
  // TIFF bytes go as an input_image with high detail and a TIFF data URL, not as a file.
  tiff.input = BytesInput{make_bytes(std::string("II*\0", 4)), "scan.tiff"};
  ASSERT_TRUE(run_sync(run_parse(tiff)).has_value());
  const Json part = sent_body()["input"][0]["content"][0];
  EXPECT_EQ(part["type"], "input_image");
  EXPECT_EQ(part["detail"], "high");
  EXPECT_TRUE(part["image_url"].get<std::string>().starts_with("data:image/tiff;base64,"));

  // Plain text is refused as an unsupported type, and no request is sent.
  DocumentRequest text = request();
  text.input = BytesInput{make_bytes("plain words"), "notes.txt"};
  size_t before = fake.request_count();
  Error e = test::failure_of(run_sync(run_parse(text)));
  EXPECT_EQ(e.kind, ErrorKind::input);
  EXPECT_TRUE(e.message.starts_with("openai: unsupported document type 'text/plain'"))
      << e.message;
  EXPECT_EQ(fake.request_count(), before);
}

TEST_F(OpenaiTest, ReplyReading) {
  auto reply = [](std::string_view json) { return Json::parse(json); };
  struct Case {
    const char* name;
    const char* reply;
    std::optional<std::string> text;  // else the error message
    std::string error = {};
  };
  const Case cases[] = {
      {"parts joined", R"({"output":[{"content":[{"type":"output_text","text":"ab"},{"type":"x"},{"type":"output_text","text":"cd"}]}]})", "abcd"},
      {"top-level fallback", R"({"output":[{"content":[]}],"output_text":"{\"a\":1}"})", "{\"a\":1}"},
      {"incomplete with text", R"({"status":"incomplete","output":[{"content":[{"type":"output_text","text":"{}"}]}]})", std::nullopt,
       "response incomplete (unknown reason); raise provider_options.max_output_tokens or split the document"},
      {"incomplete reason", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", std::nullopt,
       "response incomplete (max_output_tokens); raise provider_options.max_output_tokens or split the document"},
      {"failed", R"({"status":"failed","error":{"message":"server broke"}})", std::nullopt, "server broke"},
      {"failed bare", R"({"status":"failed"})", std::nullopt, "response failed"},
      {"refusal after text", R"({"output":[{"content":[{"type":"output_text","text":"{}"},{"type":"refusal","refusal":"no"}]}]})", std::nullopt, "model refused: no"},
      {"blank", R"({"output":[{"content":[{"type":"output_text","text":"  \n"}]}]})", std::nullopt, "response contained no output text"},
      {"not an object", R"([1])", std::nullopt, "response contained no output text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openai_read_response(reply(c.reply));
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.text);
    } else {
      // Every reply failure is a retryable provider error.
      EXPECT_EQ(test::failure_of(got),
                test::provider_error("openai", ErrorKind::provider, c.error, true));
    }
  }
}

TEST_F(OpenaiTest, AnswersThatAreNotJsonAndReplyErrorsCarryTheResponseId) {
  // A fenced answer is not unwrapped; the error quotes the start of the output.
  fake.route("POST", std::string(kPath),
             FakeResponse::json(200, reply_with_text("```json\n{\"pages\":[]}\n```")));
  Error fenced = test::failure_of(run_sync(run_parse(request())));
  EXPECT_EQ(fenced.kind, ErrorKind::provider);
  EXPECT_TRUE(fenced.message.starts_with("model did not return valid JSON (")) << fenced.message;
  EXPECT_NE(fenced.message.find("; output starts: ```json"), std::string::npos);

  fake.route("POST", std::string(kPath),
             FakeResponse::json(200, R"({"id":"resp_9","status":"failed"})"));
  Error failed = test::failure_of(run_sync(run_parse(request())));
  // A failure read from the reply carries the response id, and no HTTP status since the status was
  // 200.
  EXPECT_EQ(failed, test::provider_error("openai", ErrorKind::provider, "response failed", true,
                                         std::nullopt, "resp_9"));
}

TEST_F(OpenaiTest, TransientStatusesAreRetriedOthersAreNot) {
  test::TimeScale fast(0.001);
  // The two replies are served in turn, so the 503 is retried once and the 200 succeeds.
  fake.route("POST", std::string(kPath),
             {FakeResponse::json(503, R"({"error":{"message":"busy"}})"),
              FakeResponse::json(200, reply_with_text(kPages))});
  DocumentRequest r = request();
  r.max_retries = 2;
  ASSERT_TRUE(run_sync(run_parse(r)).has_value());
  EXPECT_EQ(fake.requests_to(kPath).size(), 2u);

  // A 400 is a non-retryable bad_request made once, even with retries allowed, bringing the total
  // to three.
  fake.route("POST", std::string(kPath), FakeResponse::json(400, R"({"error":{"message":"bad"}})"));
  Error e = test::failure_of(run_sync(run_parse(r)));
  EXPECT_EQ(e, test::provider_error("openai", ErrorKind::bad_request, "bad", false, 400));
  EXPECT_EQ(fake.requests_to(kPath).size(), 3u);

  fake.route("POST", std::string(kPath), FakeResponse::json(401, R"({"error":{"message":"key"}})"));
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).kind, ErrorKind::authentication);

  DocumentRequest no_key = request();
  no_key.api_key.reset();
  EXPECT_EQ(test::failure_of(run_sync(run_parse(no_key))),
            test::provider_error("openai", ErrorKind::authentication,
                                 "no API key for openai: set OPENAI_API_KEY or pass api_key",
                                 false));
}

TEST_F(OpenaiTest, ExtractSendsAStrictSchemaAndReturnsTheAnswer) {
  fake.route("POST", std::string(kPath),
             FakeResponse::json(200, reply_with_text(R"({"total":12.5,"vendor":"Acme"})", 100, 10)));
  Json schema = Json::parse(
      R"({"type":"object","properties":{"total":{"type":"number"},"vendor":{"type":"string"}},"required":["total"]})");
  ExtractRequest er = test::fake_extract_request(fake, "openai/gpt-5.6-luna", schema);
  // Citations are not provided; the result only flags them as unsupported.
  er.citations = true;
  auto result = run_sync(run_extract(er));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->data, Json::parse(R"({"total":12.5,"vendor":"Acme"})"));
  EXPECT_EQ(result->metadata["openai_citations_unsupported"], true);

  const Json body = sent_body();
  const Json& format = body["text"]["format"];
  EXPECT_EQ(format["name"], "vantorel_extraction");
  // The strict form closes the object and lists every property as required, so vendor is added
  // beside total.
  EXPECT_EQ(format["schema"]["additionalProperties"], false);
  EXPECT_EQ(format["schema"]["required"], Json::parse(R"(["total","vendor"])"));
  // The text part is the shared extraction instruction built for this request.
  EXPECT_EQ(body["input"][0]["content"][1]["text"], vlm_extraction_instruction(er, false));
}

TEST_F(OpenaiTest, RecordedReplyIsReadWithUnknownMembersIgnored) {
  Json recorded = test::shared_data_json("llm/openai-responses-test_output_text.json");
  auto text = openai_read_response(recorded);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("I can't provide real-time updates"));
  // The recorded reply with a pages payload in place of its answer.
  recorded["output"][0]["content"][0]["text"] = std::string(kPages);
  fake.route("POST", std::string(kPath), FakeResponse::json(200, to_json_text(recorded)));
  auto result = run_sync(run_parse(request()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->metadata["openai_input_tokens"], 14);
  EXPECT_EQ(result->metadata["openai_output_tokens"], 50);
  EXPECT_EQ(result->provider_job_id, "resp_689a0b2545288193953c892439b42e2800b2e36c65a1fd4b");
}

}  // namespace
}  // namespace vantorel

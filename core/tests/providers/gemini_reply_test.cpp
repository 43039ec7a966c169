// The pure parts of the Gemini provider: response schema conversion, the
// configuration and request body, and the reply records with their answer
// checks, cost, metadata and written-back form, on recorded replies.
#include <gtest/gtest.h>

#include "providers/gemini/gemini.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using gemini::GenerateContentResponse;

// ---- Response schema conversion -------------------------------------------------

TEST(GeminiResponseSchema, TableOfConversions) {
  // Each case gives the schema passed to the converter and the exact JSON it must return; a
  // failing case prints its input.
  struct Case {
    std::string in, out;
  };
  // The first cases fix these rules. A null inside a type list becomes nullable:true, and the
  // first remaining string type is kept, or string if there is none. A nullable value other than
  // true is dropped. oneOf becomes anyOf unless anyOf is already present. An anyOf that is not an
  // array is dropped. const becomes a one-value enum, typed from the value, unless an enum exists.
  // properties implies object; items or prefixItems implies array. An items value that is not an
  // object becomes {type:object}. A schema with no type gets string; a schema that is not an
  // object becomes {type:object}.
  const Case cases[] = {
      {R"({"type":["string","null"],"description":"d"})",
       R"({"nullable":true,"type":"string","description":"d"})"},
      {R"({"type":"null"})", R"({"nullable":true,"type":"string"})"},
      {R"({"type":["null"]})", R"({"nullable":true,"type":"string"})"},
      {R"({"type":["null",3,"integer","string"]})", R"({"nullable":true,"type":"integer"})"},
      {R"({"type":"integer","nullable":false})", R"({"type":"integer"})"},
      {R"({"type":"integer","nullable":"yes"})", R"({"type":"integer"})"},
      {R"({"type":"string","nullable":true})", R"({"type":"string","nullable":true})"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"integer"}]})", R"({"anyOf":[{"type":"string"}]})"},
      {R"({"anyOf":[]})", R"({"anyOf":[]})"},
      {R"({"anyOf":{"type":"string"}})", R"({"type":"string"})"},
      {R"({"const":"EUR"})", R"({"enum":["EUR"],"type":"string"})"},
      {R"({"const":2.5})", R"({"enum":[2.5],"type":"number"})"},
      {R"({"const":-3})", R"({"enum":[-3],"type":"integer"})"},
      {R"({"const":3,"type":"number"})", R"({"enum":[3],"type":"number"})"},
      {R"({"const":true})", R"({"enum":[true],"type":"boolean"})"},
      {R"({"const":null})", R"({"enum":[null],"type":"string"})"},
      {R"({"const":[1]})", R"({"enum":[[1]],"type":"array"})"},
      {R"({"const":"a","enum":["b","c"]})", R"({"enum":["b","c"],"type":"string"})"},
      {R"({"enum":["a",1,null]})", R"({"enum":["a",1,null],"type":"string"})"},
      {R"({"properties":{"a":{}}})", R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"properties":[1]})", R"({"type":"string"})"},
      {R"({"items":{"type":"integer"}})", R"({"items":{"type":"integer"},"type":"array"})"},
      {R"({"prefixItems":[{"type":"integer"}]})", R"({"prefixItems":[{"type":"integer"}],"type":"array"})"},
      {R"({"items":true})", R"({"items":{"type":"object"},"type":"array"})"},
      {R"({"items":[{"type":"string"}]})", R"({"items":{"type":"object"},"type":"array"})"},
      {R"({"allOf":[{"type":"string"}]})", R"({"type":"string"})"},
      {"{}", R"({"type":"string"})"},
      {"true", R"({"type":"object"})"},
      {"[1,2]", R"({"type":"object"})"},
      {R"({"type":"object","required":["a",1,"b"],"propertyOrdering":["b","a"]})",
       R"({"type":"object","required":["a","b"],"propertyOrdering":["b","a"]})"},
      {R"({"type":"object","required":[]})", R"({"type":"object"})"},
      {R"({"type":"object","required":"a"})", R"({"type":"object"})"},
      {R"({"type":"object","required":[1]})", R"({"type":"object"})"},
      {R"({"type":"string","title":"T","format":"date","pattern":"^x","minLength":1,"maxLength":{"odd":1},
           "default":"x","additionalProperties":false,"patternProperties":{},"not":{},"examples":[1]})",
       R"({"type":"string","title":"T","format":"date","pattern":"^x","minLength":1,"maxLength":{"odd":1}})"},
      {R"({"type":"array","minItems":1,"maxItems":3,"minimum":0,"maximum":9})",
       R"({"type":"array","minItems":1,"maxItems":3,"minimum":0,"maximum":9})"},
      {R"({"type":7})", R"({"type":7})"},
      // References: local definitions resolve, anything else is an object.
      {R"({"$defs":{"Address":{"type":"object","properties":{"city":{"type":"string"}}}},
           "type":"object","properties":{"home":{"$ref":"#/$defs/Address","description":"lost"}}})",
       R"({"type":"object","properties":{"home":{"type":"object","properties":{"city":{"type":"string"}}}}})"},
      {R"({"definitions":{"Address":{"type":"integer"}},"properties":{"a":{"$ref":"#/definitions/Address"}}})",
       R"({"type":"object","properties":{"a":{"type":"integer"}}})"},
      {R"({"$defs":{"A":{"type":"integer"}},"properties":{"a":{"$ref":"#/components/schemas/A"},
           "b":{"$ref":"#"},"c":{"$ref":"https://x/y.json"},"d":{"$ref":"#/$defs/B"}}})",
       R"({"type":"object","properties":{"a":{"type":"object"},"b":{"type":"object"},
           "c":{"type":"object"},"d":{"type":"object"}}})"},
      {R"({"$ref":5,"type":"integer"})", R"({"type":"integer"})"},
      // Definitions are collected at the root only.
      {R"({"properties":{"a":{"$defs":{"X":{"type":"integer"}},"properties":{"b":{"$ref":"#/$defs/X"}}}}})",
       R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"object"}}}}})"},
  };
  // The later cases cover other keywords. required keeps only its string entries and is removed
  // when none remain. title, format, pattern and the numeric bounds pass through even with odd
  // values. default, additionalProperties, patternProperties, not and examples are dropped. A type
  // that is neither a string nor a list is kept as is. A $ref into root-level $defs or definitions
  // is inlined, which drops sibling keys such as description. Any other $ref becomes
  // {type:object}, and a $ref that is not a string is ignored.
  for (const Case& c : cases) {
    Json in = Json::parse(c.in);
    // The copy taken before the call lets the second check prove the converter reads its argument
    // without changing it.
    const Json before = in;
    EXPECT_EQ(gemini_response_schema(in), Json::parse(c.out)) << c.in;
    EXPECT_EQ(in, before);
  }
}

// A definition that refers to itself must not expand forever: expansion stops at a fixed depth and
// is replaced by a string placeholder that carries a description.
TEST(GeminiResponseSchema, DepthLimitBoundsRecursiveDefinitions) {
  // A list whose items are the list again: expanded down to level 12, the
  // 13th level is the placeholder.
  Json schema = Json::parse(R"({"$defs":{"L":{"type":"array","items":{"$ref":"#/$defs/L"}}},
                                "$ref":"#/$defs/L"})");
  Json out = gemini_response_schema(schema);
  // The loop follows items links down from the root, counting one array node per step, until it
  // reaches a node without items.
  int levels = 0;
  const Json* node = &out;
  while (node->contains("items")) {
    EXPECT_EQ((*node)["type"], "array");
    node = &(*node)["items"];
    ++levels;
  }
  EXPECT_EQ(*node, Json::parse(R"({"type":"string","description":"nesting depth exceeded"})"));
  // Each list takes two levels (the list, then its items' reference): lists
  // at levels 1, 3, ... 11, and the reference at level 12 resolves to 13.
  EXPECT_EQ(levels, 6);

  // A definition referring to itself many times stays bounded in size.
  Json wide = Json::parse(R"({"$defs":{"N":{"type":"object","properties":{}}},"$ref":"#/$defs/N"})");
  // Without a bound on the nodes: 12^6 copies of the definition.
  for (int i = 0; i < 12; ++i)
    wide["$defs"]["N"]["properties"]["p" + std::to_string(i)] = {{"$ref", "#/$defs/N"}};
  // Twelve properties that each refer back to N multiply the copies by twelve at every object
  // level. The size check shows a separate bound on expanded nodes keeps the output small.
  Json bounded = gemini_response_schema(wide);
  // The 20-million-byte limit on the dumped text is a loose test bound, far below what unbounded
  // copying would produce.
  EXPECT_LT(bounded.dump().size(), 20'000'000u);
}

// ---- Configuration and body -------------------------------------------------------

DocumentRequest keyed(std::optional<Json> options = std::nullopt) {
  // Builds a request with an explicit key and a base URL ending in two slashes, which the config
  // must trim; provider options default to none.
  DocumentRequest r;
  r.api_key = "k-123";
  r.base_url = "https://example.test//";
  r.provider_options = std::move(options);
  return r;
}

TEST(GeminiConfig, ModelIdsThinkingLevelKeyAndBaseUrl) {
  struct Case {
    std::string model;
    std::optional<std::string> options;
    std::string api_model;
    bool low;
  };
  // Each model id gains the gemini- prefix. A -low suffix is removed and sets the thinking level
  // to low. A non-blank string model option, trimmed, overrides the API model but keeps the
  // thinking level from the suffix. A blank model option, a non-string one, or options that are
  // not an object are ignored.
  for (const Case& c : {
           Case{"2.5-flash", std::nullopt, "gemini-2.5-flash", false},
           Case{"3.8-flash", std::nullopt, "gemini-3.8-flash", false},
           Case{"3.8-flash-low", std::nullopt, "gemini-3.8-flash", true},
           Case{"3.8-flash-low", R"({"model":"  gemini-exp-1 "})", "gemini-exp-1", true},
           Case{"2.5-pro", R"({"model":"  "})", "gemini-2.5-pro", false},
           Case{"2.5-pro", R"({"model":7})", "gemini-2.5-pro", false},
           Case{"2.5-pro", R"(["model"])", "gemini-2.5-pro", false},
       }) {
    // The options text is parsed only when a case has some; otherwise keyed gets nullopt.
    auto config = gemini_config(keyed(c.options ? std::optional(Json::parse(*c.options)) : std::nullopt), c.model);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->api_model, c.api_model) << c.model;
    EXPECT_EQ(config->thinking_level.has_value(), c.low) << c.model;
    if (c.low) EXPECT_EQ(*config->thinking_level, "low");
    // Both trailing slashes of the keyed base URL are gone.
    EXPECT_EQ(config->service.base_url, "https://example.test");
    EXPECT_EQ(config->service.api_key, "k-123");
  }
  // With GEMINI_API_KEY unset and no api_key, building the config fails with a non-retryable
  // authentication error.
  test::unset_env({"GEMINI_API_KEY"});
  DocumentRequest none;
  // A zero timeout does not disable the deadline: the check below expects a 1 ms budget.
  none.timeout_secs = 0;
  EXPECT_EQ(test::failure_of(gemini_config(none, "2.5-flash")),
            test::provider_error("gemini", ErrorKind::authentication,
                                 "no API key for gemini: set GEMINI_API_KEY or pass api_key", false));
  // From here on the environment variable supplies the key to a request that has none.
  test::EnvVar key("GEMINI_API_KEY", "env-key");
  auto from_env = gemini_config(none, "2.5-flash");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->service.api_key, "env-key");
  EXPECT_EQ(from_env->service.deadline.budget, std::chrono::milliseconds(1));
}

TEST(GeminiRequestBody, DocumentPartsAndMergedOptions) {
  // Small bytes are sent inline, encoded under inline_data with their MIME type, followed by the
  // prompt as a text part.
  GeminiDocument inline_doc = GeminiInline{"application/pdf", make_bytes("%PDF")};
  // Without a thinking level the body has no thinkingConfig; the schema argument goes unchanged
  // into response_schema.
  Json body = gemini_request_body(std::nullopt, inline_doc, "P", Json{{"type", "object"}}, keyed());
  EXPECT_EQ(body, Json::parse(R"({
    "contents":[{"role":"user","parts":[{"inline_data":{"mime_type":"application/pdf","data":"JVBERg=="}},
                                        {"text":"P"}]}],
    "generationConfig":{"temperature":0,"response_mime_type":"application/json",
                        "response_schema":{"type":"object"}}})"));
  // This separate check pins the integer form of temperature, 0 rather than 0.0.
  EXPECT_TRUE(body["generationConfig"]["temperature"].is_number_integer());

  // A file document is cited by URI under file_data instead of being inlined.
  GeminiDocument file = GeminiFile{"image/png", "https://files.test/f/1"};
  Json low = gemini_request_body("low", file, "P", Json::object(), keyed());
  EXPECT_EQ(low["contents"][0]["parts"][0],
            Json::parse(R"({"file_data":{"file_uri":"https://files.test/f/1","mime_type":"image/png"}})"));
  EXPECT_EQ(low["generationConfig"]["thinkingConfig"], Json::parse(R"({"thinkingLevel":"low"})"));

  // Provider options merge into the body. Keys inside generationConfig override the defaults,
  // including the thinking level taken from the model. Other top-level keys such as safetySettings
  // are copied. model, prompt and prompt_suffix are consumed here and never sent.
  Json merged = gemini_request_body(
      "low", file, "P", Json::object(),
      keyed(Json::parse(R"({"generationConfig":{"temperature":0.3,"thinkingConfig":{"thinkingLevel":"high"}},
                            "safetySettings":[{"category":"X"}],"model":"m","prompt":"p","prompt_suffix":"s"})")));
  EXPECT_EQ(merged["generationConfig"]["temperature"], 0.3);
  EXPECT_EQ(merged["generationConfig"]["response_mime_type"], "application/json");
  EXPECT_EQ(merged["generationConfig"]["thinkingConfig"]["thinkingLevel"], "high");
  EXPECT_EQ(merged["safetySettings"], Json::parse(R"([{"category":"X"}])"));
  EXPECT_FALSE(merged.contains("model") || merged.contains("prompt") || merged.contains("prompt_suffix"));

  // Options holding only consumed keys, or options that are not an object, give a body identical
  // to one built with no options.
  Json plain = gemini_request_body(std::nullopt, file, "P", Json::object(), keyed());
  for (const char* options : {R"({"model":"m","prompt":"p","prompt_suffix":"s"})", "[1]", R"("x")"})
    EXPECT_EQ(gemini_request_body(std::nullopt, file, "P", Json::object(), keyed(Json::parse(options))), plain)
        << options;
}

// ---- Reply records and answer checks ----------------------------------------------

GenerateContentResponse reply_of(std::string_view text) {
  // The reply record is decoded strictly. A decode failure fails the test and returns an empty
  // reply so the caller can continue.
  auto reply = read_record<GenerateContentResponse>(text);
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : GenerateContentResponse{};
}

GenerateContentResponse recorded(std::string_view file) {
  // Recorded replies are read from shared test data under llm/.
  return reply_of(test::shared_data(std::string("llm/") + std::string(file)));
}

TEST(GeminiReadResponse, RecordedReplies) {
  struct Case {
    std::string file;
    std::optional<std::string> answer;  // else the error below
    ErrorKind kind = ErrorKind::provider;
    std::string message;
  };
  // A blockReason in promptFeedback is a non-retryable bad_request. Feedback without a reason, or
  // no candidates at all, is a retryable provider error. A candidate without text names its
  // finishReason, or unknown when it has none, and a safety reason adds a hint about
  // safetySettings.
  const Case cases[] = {
      {"gemini-googleai-unary-success-basic-reply-short.json",
       "Google's headquarters, also known as the Googleplex, is located in **Mountain View, "
       "California**.\n"},
      {"gemini-googleai-unary-success-thinking-reply-thought-summary.json", "Mountain View"},
      {"gemini-vertexai-unary-failure-prompt-blocked-safety.json", std::nullopt, ErrorKind::bad_request,
       "gemini blocked the prompt: SAFETY"},
      // Feedback without a reason does not block.
      {"gemini-googleai-unary-failure-only-prompt-feedback.json", std::nullopt, ErrorKind::provider,
       "gemini returned no candidates"},
      {"gemini-vertexai-unary-failure-malformed-content.json", std::nullopt, ErrorKind::provider,
       "gemini returned no text (finishReason: unknown)"},
      {"gemini-googleai-unary-failure-with-message-no-content.json", std::nullopt, ErrorKind::provider,
       "gemini returned no text (finishReason: OTHER)"},
      {"gemini-vertexai-unary-failure-finish-reason-safety-no-content.json", std::nullopt,
       ErrorKind::provider,
       "gemini returned no text (finishReason: SAFETY) \u2014 adjust safetySettings via provider_options"},
      {"gemini-vertexai-unary-failure-invalid-response.json", std::nullopt, ErrorKind::provider,
       "gemini returned no candidates"},
  };
  for (const Case& c : cases) {
    auto answer = gemini_read_response(recorded(c.file));
    if (c.answer) {
      ASSERT_TRUE(answer) << c.file << ": " << answer.error().message;
      EXPECT_EQ(*answer, *c.answer);
    } else {
      // Retryability follows the kind: every kind except bad_request is expected to be retryable.
      EXPECT_EQ(test::failure_of(answer),
                test::provider_error("gemini", c.kind, c.message, c.kind != ErrorKind::bad_request))
          << c.file;
    }
  }
  // The safety reply with text is an answer: only an empty one is judged.
  EXPECT_TRUE(gemini_read_response(recorded("gemini-googleai-unary-failure-finish-reason-safety.json")));
}

TEST(GeminiReadResponse, PartsThoughtsAndFinishReasons) {
  struct Case {
    std::string reply;
    std::optional<std::string> answer;
    std::string message;
  };
  // This is the message for a reply whose finishReason is MAX_TOKENS but which still carries text:
  // the text is treated as cut off.
  const std::string truncated =
      "gemini hit the output token limit, so the JSON is truncated \u2014 raise "
      "generationConfig.maxOutputTokens via provider_options or parse fewer pages per call";
  // The answer joins the text of every non-thought part of the first candidate only, keeps
  // surrounding whitespace and skips parts without text. A thought-only or whitespace-only
  // candidate counts as no text. MAX_TOKENS with text gives the truncation error. MAX_TOKENS with
  // blank text gets the no-text message with a token hint. PROHIBITED_CONTENT and BLOCKLIST get
  // the safetySettings hint.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"a\""},{"thought":false,"text":":1}"},{}]}},
                         {"content":{"parts":[{"text":"second"}]}}]})",
       R"({"a":1})"},
      {R"({"candidates":[{"content":{"parts":[{"text":"  x \n"}]},"finishReason":"STOP"}],"promptFeedback":{}})",
       "  x \n"},
      {R"({"candidates":[{"content":{"parts":[{"text":"why","thought":true}]},"finishReason":"STOP"}]})",
       std::nullopt, "gemini returned no text (finishReason: STOP)"},
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"pages\":[]}"}]},"finishReason":"MAX_TOKENS"}]})",
       std::nullopt, truncated},
      {R"({"candidates":[{"content":{"parts":[{"text":" "}]},"finishReason":"MAX_TOKENS"}]})", std::nullopt,
       "gemini returned no text (finishReason: MAX_TOKENS) \u2014 raise generationConfig.maxOutputTokens "
       "(or lower the thinking budget) via provider_options, or split the document"},
      {R"({"candidates":[{"finishReason":"PROHIBITED_CONTENT"}]})", std::nullopt,
       "gemini returned no text (finishReason: PROHIBITED_CONTENT) \u2014 adjust safetySettings via "
       "provider_options"},
      {R"({"candidates":[{"finishReason":"BLOCKLIST"}]})", std::nullopt,
       "gemini returned no text (finishReason: BLOCKLIST) \u2014 adjust safetySettings via provider_options"},
      {"{}", std::nullopt, "gemini returned no candidates"},
  };
  for (const Case& c : cases) {
    auto answer = gemini_read_response(reply_of(c.reply));
    if (c.answer) {
      ASSERT_TRUE(answer) << c.reply;
      EXPECT_EQ(*answer, *c.answer);
    } else {
      // Every one of these failures is a provider error marked retryable.
      EXPECT_EQ(test::failure_of(answer), test::provider_error("gemini", ErrorKind::provider, c.message, true))
          << c.reply;
    }
  }
}

TEST(GeminiReplyRecords, DecodingFaultsNameTheRecord) {
  struct Case {
    std::string text, fault;
  };
  // Decoding is strict. A wrong JSON type anywhere, a negative token count or a repeated key
  // fails, and the error text names the expected shape, type or field.
  for (const Case& c : {
           Case{R"({"candidates":{}})", "expected a sequence"},
           Case{R"({"candidates":[1]})", "struct Candidate"},
           Case{R"({"candidates":[{"content":[1]}]})", "invalid type"},
           Case{R"({"candidates":[{"content":{"parts":[{"text":3}]}}]})", "string"},
           Case{R"({"usageMetadata":{"promptTokenCount":-1}})", "u32"},
           Case{R"({"usageMetadata":"x"})", "struct UsageMetadata"},
           Case{R"({"promptFeedback":[true]})", "string"},
           Case{R"({"responseId":"a","responseId":"b"})", "duplicate field `responseId`"},
       }) {
    auto r = read_record<GenerateContentResponse>(std::string_view(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.fault), std::string::npos) << c.text << " -> " << r.error();
  }
  // Explicit nulls for optional fields decode as absent, including a candidate whose content is
  // null.
  auto nulls = read_record<GenerateContentResponse>(std::string_view(
      R"({"usageMetadata":null,"modelVersion":null,"promptFeedback":null,"candidates":[{"content":null}]})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->usage_metadata);
}

// ---- Cost, metadata, written-back form ----------------------------------------------

GenerateContentResponse with_usage(std::uint32_t prompt, std::uint32_t candidates, std::uint32_t thoughts) {
  // Builds a reply that carries only usage; the first three counts come from the case and the last
  // two are held fixed.
  GenerateContentResponse r;
  r.usage_metadata = gemini::UsageMetadata{prompt, candidates, thoughts, 7, 0};
  return r;
}

TEST(GeminiEstimateCost, PricesByRegistryModel) {
  struct Case {
    std::string model;
    std::uint32_t prompt, candidates, thoughts;
    std::optional<double> cost;
  };
  // Prices are per million tokens, keyed by the registry model name, with thoughts billed at the
  // candidate rate. For 2.5-pro, 200,000 prompt tokens cost 0.25, so the rate is 1.25 per million
  // up to that size; past it, prompts cost 2.5 and output 15. 3.8-flash-low uses 0.75 and 3.75, so
  // one million prompt tokens plus one million thought tokens cost 4.5. A full API id such as
  // gemini-2.5-flash has no price, so the cost is absent.
  for (const Case& c : {
           Case{"2.5-flash", 1'000'000, 100'000, 100'000, 0.8},
           Case{"2.5-pro", 200'000, 0, 0, 0.25},
           Case{"2.5-pro", 200'001, 0, 0, 200'001 * 2.5 / 1e6},
           Case{"2.5-pro", 200'001, 1'000, 0, (200'001 * 2.5 + 1'000 * 15.0) / 1e6},
           Case{"2.5-flash-lite", 1'000'000, 1'000'000, 0, 0.5},
           Case{"3.8-flash-low", 1'000'000, 0, 1'000'000, 4.5},
           Case{"3-flash-preview", 2'000'000, 0, 0, 1.0},
           Case{"gemini-2.5-flash", 1'000, 1'000, 0, std::nullopt},
       }) {
    // The page count passed in comes back unchanged as usage.pages, and no credits are recorded.
    Usage u = gemini_estimate_cost(with_usage(c.prompt, c.candidates, c.thoughts), 3, c.model);
    EXPECT_EQ(u.pages, 3u);
    EXPECT_FALSE(u.credits);
    ASSERT_EQ(u.provider_cost_usd.has_value(), c.cost.has_value()) << c.model;
    if (c.cost) EXPECT_DOUBLE_EQ(*u.provider_cost_usd, *c.cost) << c.model << " " << c.prompt;
  }
  // A reply with no usage metadata has no cost.
  EXPECT_FALSE(gemini_estimate_cost(GenerateContentResponse{}, 1, "2.5-flash").provider_cost_usd);
}

TEST(GeminiResponseMetadata, RecordedThinkingReply) {
  auto reply = recorded("gemini-googleai-unary-success-thinking-reply-thought-summary.json");
  // The stale value is overwritten, which shows the function updates an existing map in place.
  JsonMap metadata{{"gemini_api_model", "old"}};
  gemini_response_metadata(metadata, reply, "gemini-2.5-flash");
  // A reply that finished with STOP adds no finish-reason key; token counts are grouped under one
  // object with short names.
  EXPECT_EQ(metadata, (JsonMap{{"gemini_api_model", "gemini-2.5-flash"},
                               {"gemini_model_version", "gemini-2.5-flash"},
                               {"gemini_tokens", Json::parse(R"({"prompt":14,"candidates":2,"thoughts":24,
                                                                  "cached":0,"total":40})")}}));
  JsonMap safety;
  gemini_response_metadata(safety, recorded("gemini-googleai-unary-failure-finish-reason-safety.json"), "m");
  // A finish reason other than STOP is recorded.
  EXPECT_EQ(safety.at("gemini_finish_reason"), "SAFETY");
  JsonMap bare;
  // An empty reply still records the API model, and nothing else.
  gemini_response_metadata(bare, GenerateContentResponse{}, "m");
  EXPECT_EQ(bare, (JsonMap{{"gemini_api_model", "m"}}));
}

TEST(GeminiResponseToJson, EveryFieldWrittenAbsentOnesNull) {
  auto written = gemini_response_to_json(
      recorded("gemini-googleai-unary-success-thinking-reply-thought-summary.json"));
  ASSERT_TRUE(written);
  // The thought summary's text is copied from the output itself, so the check covers structure and
  // flags without restating that long text; the non-thought part writes thought as null.
  Json expected = {
      {"candidates",
       Json::array({{{"content",
                      {{"parts", Json::array({{{"text", (*written)["candidates"][0]["content"]["parts"][0]["text"]},
                                               {"thought", true}},
                                              {{"text", "Mountain View"}, {"thought", nullptr}}})}}},
                     {"finishReason", "STOP"}}})},
      {"usageMetadata",
       {{"promptTokenCount", 14}, {"candidatesTokenCount", 2}, {"thoughtsTokenCount", 24},
        {"cachedContentTokenCount", 0}, {"totalTokenCount", 40}}},
      {"modelVersion", "gemini-2.5-flash"},
      {"responseId", "2pmHaJqQEoqC-8YP6eStyAY"},
      {"promptFeedback", nullptr}};
  EXPECT_EQ(*written, expected);
  // An empty candidate and an empty promptFeedback still write every field of their records, with
  // null for each missing value.
  EXPECT_EQ(*gemini_response_to_json(reply_of(R"({"candidates":[{}],"promptFeedback":{}})")),
            Json::parse(R"({"candidates":[{"content":null,"finishReason":null}],"usageMetadata":null,
                            "modelVersion":null,"responseId":null,"promptFeedback":{"blockReason":null}})"));
}

}  // namespace
}  // namespace vantorel

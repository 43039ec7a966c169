/*
 * Runs document parse and extract through the OpenAI Responses API. openai_parse and
 * openai_extract each build a prompt and a schema, then call openai_post_response. That function
 * loads the document, wraps it as a base64 data-URL part, builds the body with openai_request_body
 * and posts it to {base}/v1/responses through service_call. openai_read_response then pulls the
 * output text, which is parsed as JSON. The shared vlm helpers turn that JSON and the reply's
 * usage into a response, priced from kPrices. Settings come from service_settings with kConfig, so
 * the API key and base URL are read through the variable names it lists.
 */
#include "providers/openai/openai.hpp"

#include <array>

#include "document.hpp"
#include "options.hpp"
#include "service.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// In order: the provider id, the API key variable, the base-URL override variable and the default
// base URL, all handed to service_settings.
constexpr ServiceConfig kConfig{kOpenaiId, "OPENAI_API_KEY", "OPENAI_BASE_URL",
                                "https://api.openai.com"};
// Sent as max_output_tokens on every body. provider_options are merged in afterwards and can
// replace it, which is why the incomplete-response message tells the caller to raise
// provider_options.max_output_tokens.
constexpr std::uint32_t kMaxOutputTokens = 32000;

// Each entry is a model name followed by two rates. Names are matched whole, so variants such as
// gpt-5.4-mini need their own row. The array type fixes the count at 21, which matches the entries
// listed; a longer list would not compile.
constexpr std::array<TokenPrice, 21> kPrices{{
    {"gpt-6-astra", 10.0, 50.0},  {"gpt-6-luna", 0.1, 0.5},     {"gpt-5.6-astra", 10.0, 50.0},
    {"gpt-5.6-sol", 4.0, 20.0},   {"gpt-5.6", 4.0, 20.0},       {"gpt-5.6-terra", 2.0, 12.0},
    {"gpt-5.6-luna", 0.2, 1.2},   {"gpt-5.5", 5.0, 30.0},       {"gpt-5.4", 2.5, 15.0},
    {"gpt-5.4-mini", 0.75, 4.5},  {"gpt-5.4-nano", 0.2, 1.25},  {"gpt-5.2", 1.75, 14.0},
    {"gpt-5.1", 1.25, 10.0},      {"gpt-5", 1.25, 10.0},        {"gpt-5-mini", 0.25, 2.0},
    {"gpt-5-nano", 0.05, 0.4},    {"gpt-4.1", 2.0, 8.0},        {"gpt-4.1-mini", 0.4, 1.6},
    {"gpt-4.1-nano", 0.1, 0.4},   {"gpt-4o", 2.5, 10.0},        {"gpt-4o-mini", 0.15, 0.6},
}};

// For failures found in the model's reply: provider kind, retryable set to true, and tagged with
// the openai id.
Error reply_error(std::string message) {
  Error e = make_error(ErrorKind::provider, std::move(message), true);
  e.provider = std::string(kOpenaiId);
  return e;
}

// For caller mistakes such as bad options or an unsupported type. They are still tagged with the
// openai id, so the caller can see which provider rejected the request.
Error openai_input_error(std::string message) {
  Error e = input_error(std::move(message));
  e.provider = std::string(kOpenaiId);
  return e;
}

// Older chat models take a temperature; reasoning models an effort.
bool takes_temperature(std::string_view model) {
  // A prefix test only. gpt-4o and gpt-4.1 match and get temperature 0, while gpt-5 and later
  // names do not match and get a low reasoning effort instead.
  return model.starts_with("gpt-4") || model.starts_with("chatgpt-4");
}

// An input_file for a PDF, an input_image for any image type; none else.
std::optional<Json> document_part(const VlmDocument& doc, const DocumentInput& input) {
  // The whole document is encoded into one data URL, such as data:application/pdf;base64,....
  // doc.bytes must hold a value here.
  std::string data_url =
      "data:" + doc.content_type + ";base64," + base64_encode(*doc.bytes);
  Json part = Json::object();
  // The content type must equal application/pdf exactly. Any other string, even one that starts
  // with it, falls through to the image test.
  if (doc.content_type == "application/pdf") {
    part["type"] = "input_file";
    part["filename"] = document_file_name(input);
    part["file_data"] = std::move(data_url);
    return part;
  }
  if (doc.content_type.starts_with("image/")) {
    part["type"] = "input_image";
    part["image_url"] = std::move(data_url);
    part["detail"] = "high";
    return part;
  }
  // nullopt makes openai_post_response fail with an input error that names the content type.
  return std::nullopt;
}

}  // namespace

std::span<const TokenPrice> openai_token_prices() { return kPrices; }

Result<Json> openai_request_body(const DocumentRequest& request, std::string_view model,
                                 Json document_part, std::string_view prompt,
                                 std::string_view schema_name, Json schema) {
  // Strict mode stays on unless provider_options holds "strict" as the boolean false. A missing
  // key, a true value or a non-boolean value all keep it strict.
  bool strict = true;
  if (const auto& options = request.provider_options; options && options->is_object()) {
    auto it = options->find("strict");
    if (it != options->end() && it->is_boolean() && !it->get<bool>()) strict = false;
  }
  // The schema is rewritten in place before it is moved into the format object, so both the sent
  // schema and "strict" agree.
  if (strict) strict_json_schema(schema);

  Json text_part = Json::object();
  text_part["type"] = "input_text";
  text_part["text"] = std::string(prompt);
  Json message = Json::object();
  message["role"] = "user";
  // The document part comes first and the text prompt second, both inside one user message.
  message["content"] = Json::array({std::move(document_part), std::move(text_part)});

  Json format = Json::object();
  format["type"] = "json_schema";
  format["name"] = std::string(schema_name);
  format["schema"] = std::move(schema);
  format["strict"] = strict;

  Json body = Json::object();
  body["model"] = std::string(model);
  body["input"] = Json::array({std::move(message)});
  body["text"] = Json::object();
  body["text"]["format"] = std::move(format);
  body["max_output_tokens"] = kMaxOutputTokens;
  body["store"] = false;
  // Older chat models get temperature 0. Every other model gets a low reasoning effort and no
  // temperature key.
  if (takes_temperature(model)) {
    body["temperature"] = 0;
  } else {
    body["reasoning"] = Json::object();
    body["reasoning"]["effort"] = "low";
  }

  // Whatever vlm_extra_options returns is merged last, so its keys win over every default set
  // above. A value that is not a JSON object is rejected as an input error.
  if (auto extra = vlm_extra_options(request)) {
    if (!extra->is_object())
      return fail(openai_input_error("openai: provider_options must be a JSON object"));
    merge_json(body, *extra);
  }
  return body;
}

Result<std::string> openai_read_response(const Json& reply) {
  // A status of failed or incomplete wins over any output text. Any other status, or no status at
  // all, falls through to the text scan.
  if (const std::string* status = json_string_member(reply, "status")) {
    if (*status == "failed") {
      const std::string* m = nullptr;
      if (const Json* error = json_member(reply, "error")) m = json_string_member(*error, "message");
      // The service's own error message is used when present, passed through service_text.
      // Otherwise the message is "response failed".
      return fail(reply_error(m ? service_text(*m) : "response failed"));
    }
    if (*status == "incomplete") {
      const std::string* reason = nullptr;
      if (const Json* details = json_member(reply, "incomplete_details"))
        reason = json_string_member(*details, "reason");
      return fail(reply_error("response incomplete (" +
                              (reason ? service_text(*reason) : "unknown reason") +
                              "); raise provider_options.max_output_tokens or split the document"));
    }
  }
  std::string text;
  // Concatenates the text of every output_text part of every output item, in order. Items without
  // a content array, and parts without a string type, are skipped.
  if (const Json* output = json_member(reply, "output"); output && output->is_array()) {
    for (const Json& item : *output) {
      const Json* content = json_member(item, "content");
      if (!content || !content->is_array()) continue;
      for (const Json& part : *content) {
        const std::string* type = json_string_member(part, "type");
        if (!type) continue;
        // A refusal ends the scan at once, even if text parts came before it.
        if (*type == "refusal") {
          const std::string* why = json_string_member(part, "refusal");
          return fail(reply_error("model refused: " +
                                  (why ? service_text(*why) : "model refused the request")));
        }
        if (*type == "output_text")
          if (const std::string* t = json_string_member(part, "text")) text += *t;
      }
    }
  }
  // The top-level output_text string is used only when the scan found nothing but whitespace.
  if (is_blank(text))
    if (const std::string* top = json_string_member(reply, "output_text")) text = *top;
  if (is_blank(text)) return fail(reply_error("response contained no output text"));
  return text;
}

Task<Result<ModelAnswer>> openai_post_response(const DocumentRequest& request, std::string model,
                                               std::string prompt, std::string schema_name,
                                               Json schema) {
  auto settings = service_settings(request, kConfig);
  if (!settings) co_return fail(std::move(settings.error()));
  auto doc = co_await vlm_load_document(request, settings->retry, settings->deadline,
                                        std::string(kOpenaiId));
  if (!doc) co_return fail(std::move(doc.error()));
  auto part = document_part(*doc, request.input);
  if (!part)
    co_return fail(openai_input_error(
        "openai: unsupported document type '" + service_text(doc->content_type) +
        "' \u2014 the Responses API takes PDFs (input_file) and images (input_image); convert "
        "other formats to PDF first"));
  auto body = openai_request_body(request, model, std::move(*part), prompt, schema_name,
                                  std::move(schema));
  if (!body) co_return fail(std::move(body.error()));

  const std::string url = settings->base_url + "/v1/responses";
  // The lambda builds a fresh request each time it is called. It captures by reference, which
  // holds because service_call is awaited right here.
  auto reply = co_await service_call<Json>(*settings, [&] {
    HttpRequest r = service_request(*settings, "POST", url);
    r.headers.push_back({"Authorization", "Bearer " + settings->api_key});
    r.body = json_body(*body);
    return r;
  });
  if (!reply) co_return fail(std::move(reply.error()));

  // The response id is kept only when it is present and non-empty. It is attached as job_id to any
  // error from reading the reply.
  std::optional<std::string> id;
  if (const std::string* s = json_string_member(*reply, "id"); s && !s->empty()) id = *s;
  auto text = openai_read_response(*reply);
  if (!text) {
    if (id) text.error().job_id = id;
    co_return fail(std::move(text.error()));
  }
  // The output text must itself be valid JSON. On failure, the parser's message and the start of
  // the text go into a retryable provider error.
  auto output = read_json_value(*text);
  if (!output)
    co_return fail(reply_error("model did not return valid JSON (" + output.error() +
                               "); output starts: " + body_snippet(*text)));
  // The full reply is passed on so vlm_read_usage can read usage beside the parsed output.
  co_return vlm_read_usage(std::move(*reply), std::move(*output));
}

Task<Result<ParseResponse>> openai_parse(DocumentRequest request, std::string model) {
  std::string prompt = vlm_transcription_prompt(request, false);
  auto answer = co_await openai_post_response(request, model, std::move(prompt),
                                              "vantorel_pages", vlm_pages_schema());
  if (!answer) co_return fail(std::move(answer.error()));
  co_return vlm_pages_to_parse_response(kOpenaiId, kPrices, request, model, std::move(*answer));
}

Task<Result<ExtractResponse>> openai_extract(ExtractRequest request, std::string model) {
  std::string instruction = vlm_extraction_instruction(request, false);
  // Extract sends the caller's own schema, which openai_request_body makes strict unless the
  // options turn it off.
  auto answer = co_await openai_post_response(request.request, model, std::move(instruction),
                                              "vantorel_extraction", request.schema);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return vlm_fields_to_extract_response(kOpenaiId, kPrices, request, model,
                                           std::move(*answer));
}

ProviderHandle openai_provider() {
  // Only parse and extract are given, so the handle offers just those two operations.
  return provider_from_functions({.id = kOpenaiId,
                                  .parse = openai_parse,
                                  .extract = openai_extract});
}

}  // namespace vantorel

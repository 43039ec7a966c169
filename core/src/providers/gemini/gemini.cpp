/*
 * Runs Gemini parse and extract calls, each as one generateContent request. gemini_config picks
 * the key, endpoint and API model id. gemini_prepare_document supplies the document inline or as
 * an uploaded file, and gemini_request_body joins it with a prompt and a response schema.
 * gemini_post_generate_content sends the body, gemini_read_response takes the first candidate's
 * text, and the operations decode that text as pages or as free JSON. Cost is priced from the
 * reply's token counts by the registry model name, not the API model id.
 */
#include "providers/gemini/gemini.hpp"

#include <algorithm>
#include <utility>

#include "builders.hpp"
#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "retry.hpp"
#include "strings.hpp"
#include "text.hpp"
#include "vlm.hpp"

namespace vantorel {

using namespace std::chrono_literals;

namespace {

// Every error raised in this file carries the provider id, so callers can tell which provider
// failed.
Error gemini_error(ErrorKind kind, std::string message, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kGeminiId);
  return e;
}

// Returns a pointer into the request's own provider_options object, valid only while the request
// lives. A missing or non-object provider_options gives nullptr.
const Json* option(const DocumentRequest& request, std::string_view key) {
  if (!request.provider_options || !request.provider_options->is_object()) return nullptr;
  auto it = request.provider_options->find(key);
  return it == request.provider_options->end() ? nullptr : &*it;
}

const std::string* string_option(const DocumentRequest& request, std::string_view key) {
  const Json* v = option(request, key);
  // A key holding a non-string value counts as absent, so for example a numeric "prompt" falls
  // back to the built prompt.
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// ---- Configuration and request body ---------------------------------------------

Result<GeminiConfig> gemini_config(const DocumentRequest& request, std::string_view model) {
  // Fails before anything is sent when no key or base URL can be settled.
  auto service = service_settings(
      request, ServiceConfig{kGeminiId, kGeminiKeyVar, kGeminiBaseUrlVar, kGeminiDefaultBaseUrl});
  if (!service) return fail(std::move(service.error()));
  GeminiConfig config{std::move(*service), {}, std::nullopt};
  const std::string* chosen = string_option(request, "model");
  // A non-blank "model" option wins over the registry name. The thinking level below still follows
  // the registry name, so 3.8-flash-low with a "model" override sends that model at level "low".
  if (chosen != nullptr && !is_blank(*chosen)) {
    config.api_model = std::string(trim_space(*chosen));
  } else if (model == "3.8-flash-low") {
    config.api_model = "gemini-3.8-flash";
  } else {
    config.api_model = "gemini-" + std::string(model);
  }
  if (model == "3.8-flash-low") config.thinking_level = "low";
  return config;
}

Json gemini_request_body(std::optional<std::string_view> thinking_level,
                         const GeminiDocument& document, std::string prompt, Json schema,
                         const DocumentRequest& request) {
  Json part;
  if (const auto* in = std::get_if<GeminiInline>(&document)) {
    // Base64 encoding happens only here, so a document grows by about a third in the body. For
    // example, 3 MiB inline becomes 4 MiB of text.
    part = {{"inline_data", {{"mime_type", in->mime_type}, {"data", base64_encode(*in->data)}}}};
  } else {
    const auto& file = std::get<GeminiFile>(document);
    part = {{"file_data", {{"file_uri", file.file_uri}, {"mime_type", file.mime_type}}}};
  }
  // Document part first, prompt text second.
  Json parts = Json::array({std::move(part), Json{{"text", std::move(prompt)}}});
  Json generation = {{"temperature", 0},
                     {"response_mime_type", "application/json"},
                     {"response_schema", std::move(schema)}};
  if (thinking_level)
    generation["thinkingConfig"] = {{"thinkingLevel", std::string(*thinking_level)}};
  Json body = {{"contents", Json::array({Json{{"role", "user"}, {"parts", std::move(parts)}}})},
               {"generationConfig", std::move(generation)}};
  // Options are merged last, so they can override generationConfig fields such as temperature or
  // add keys such as safetySettings. The three keys erased are consumed by this file and are not
  // request fields.
  if (request.provider_options && request.provider_options->is_object()) {
    Json extra = *request.provider_options;
    for (const char* own : {"model", "prompt", "prompt_suffix"}) extra.erase(own);
    if (!extra.empty()) merge_json(body, extra);
  }
  return body;
}

// ---- The model call and its reply -------------------------------------------------

Task<Result<gemini::GenerateContentResponse>> gemini_post_generate_content(
    const GeminiConfig& config, const Json& body) {
  const ServiceSettings& s = config.service;
  // The model id is one path segment, whatever provider_options held.
  const std::string url = s.base_url + "/" + std::string(kGeminiApiVersion) + "/models/" +
                          percent_encode_segment(config.api_model) + ":generateContent";
  // Serialised once, outside the builder. The lambda captures it by reference and builds a fresh
  // request for each repeated attempt.
  const std::string text = to_json_text(body);
  co_return co_await service_call<gemini::GenerateContentResponse>(s, [&] {
    HttpRequest r = service_request(s, "POST", url);
    r.headers = {{"x-goog-api-key", s.api_key}};
    r.body = JsonBody{text};
    return r;
  });
}

Result<std::string> gemini_read_response(const gemini::GenerateContentResponse& reply) {
  // A blocked prompt is a non-retryable bad_request. The other failures below are marked
  // retryable.
  if (reply.prompt_feedback && reply.prompt_feedback->block_reason)
    return fail(gemini_error(ErrorKind::bad_request,
                             "gemini blocked the prompt: " +
                                 service_text(*reply.prompt_feedback->block_reason),
                             false));
  if (reply.candidates.empty())
    return fail(gemini_error(ErrorKind::provider, "gemini returned no candidates", true));
  const gemini::Candidate& first = reply.candidates.front();
  std::string answer;
  // Text from all non-thought parts of the first candidate is concatenated. Later candidates are
  // ignored.
  if (first.content)
    for (const gemini::Part& part : first.content->parts)
      if (part.text && !part.thought.value_or(false)) answer += *part.text;
  const std::string reason = first.finish_reason.value_or("unknown");
  // An empty or whitespace-only answer is reported with its finish reason. SAFETY-type reasons and
  // MAX_TOKENS get a hint naming the provider_options setting to change.
  if (is_blank(answer)) {
    std::string hint;
    if (reason == "SAFETY" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT") {
      hint = " \u2014 adjust safetySettings via provider_options";
    } else if (reason == "MAX_TOKENS") {
      hint =
          " \u2014 raise generationConfig.maxOutputTokens (or lower the thinking budget) via "
          "provider_options, or split the document";
    }
    return fail(gemini_error(ErrorKind::provider,
                             "gemini returned no text (finishReason: " + service_text(reason) +
                                 ")" + hint,
                             true));
  }
  // A non-blank answer can still be cut off, so MAX_TOKENS fails here rather than leaving a later
  // JSON parse error. Comparing the optional with the literal is false when no reason is given.
  if (first.finish_reason == "MAX_TOKENS")
    return fail(gemini_error(
        ErrorKind::provider,
        "gemini hit the output token limit, so the JSON is truncated \u2014 raise "
        "generationConfig.maxOutputTokens via provider_options or parse fewer pages per call",
        true));
  return answer;
}

namespace {

struct GeminiPrice {
  std::string_view model;
  double input, output;
};

// Prices are in USD per million tokens, since the cost below divides by 1,000,000. Rows are keyed
// by registry model name, and a model without a row gets no cost.
constexpr GeminiPrice kGeminiPrices[] = {
    {"2.5-pro", 1.25, 10.0},       {"2.5-flash", 0.3, 2.5},        {"2.5-flash-lite", 0.1, 0.4},
    {"3.5-flash", 1.5, 9.0},       {"3.5-flash-lite", 0.3, 2.5},   {"3.8-flash", 0.75, 3.75},
    {"3.8-flash-low", 0.75, 3.75}, {"3-flash-preview", 0.5, 3.0},
};

// 2.5-pro costs more once a prompt passes this many tokens.
constexpr std::uint32_t kLongPromptTokens = 200'000;

}  // namespace

// Usage always carries the page count. The cost is left unset when the reply has no usage metadata
// or the model has no price row.
Usage gemini_estimate_cost(const gemini::GenerateContentResponse& reply, std::uint32_t pages,
                           std::string_view model) {
  Usage usage;
  usage.pages = pages;
  if (!reply.usage_metadata) return usage;
  const auto* row = std::find_if(std::begin(kGeminiPrices), std::end(kGeminiPrices),
                                 [&](const GeminiPrice& p) { return p.model == model; });
  if (row == std::end(kGeminiPrices)) return usage;
  const gemini::UsageMetadata& u = *reply.usage_metadata;
  double input = row->input, output = row->output;
  // Example: 250,000 prompt tokens on 2.5-pro exceed the threshold, so input is priced at 2.5 and
  // output at 15.0. Exactly 200,000 tokens keeps the table rates.
  if (model == "2.5-pro" && u.prompt_token_count > kLongPromptTokens) {
    input = 2.5;
    output = 15.0;
  }
  // Thought tokens are billed as output; cached ones get no discount.
  double out_tokens =
      static_cast<double>(u.candidates_token_count) + static_cast<double>(u.thoughts_token_count);
  // Worked number on 2.5-flash: 10,000 prompt tokens × 0.3 = 3,000, plus (2,000 candidate + 500
  // thought tokens) × 2.5 = 6,250. That gives 9,250 / 1,000,000 = 0.00925 USD.
  usage.provider_cost_usd =
      (static_cast<double>(u.prompt_token_count) * input + out_tokens * output) / 1'000'000.0;
  return usage;
}

// insert_or_assign overwrites any earlier value under the same keys.
void gemini_response_metadata(JsonMap& metadata, const gemini::GenerateContentResponse& reply,
                              std::string_view api_model) {
  metadata.insert_or_assign("gemini_api_model", Json(std::string(api_model)));
  if (reply.model_version) metadata.insert_or_assign("gemini_model_version", Json(*reply.model_version));
  if (const auto& u = reply.usage_metadata)
    metadata.insert_or_assign("gemini_tokens", Json{{"prompt", u->prompt_token_count},
                                                    {"candidates", u->candidates_token_count},
                                                    {"thoughts", u->thoughts_token_count},
                                                    {"cached", u->cached_content_token_count},
                                                    {"total", u->total_token_count}});
  if (!reply.candidates.empty()) {
    const auto& reason = reply.candidates.front().finish_reason;
    // STOP is the normal ending and is left out; any other reason, such as MAX_TOKENS, is
    // recorded.
    if (reason && *reason != "STOP") metadata.insert_or_assign("gemini_finish_reason", Json(*reason));
  }
}

Result<Json> gemini_response_to_json(const gemini::GenerateContentResponse& reply) {
  return write_record(reply);
}

// ---- Prompts and schemas ------------------------------------------------------------

namespace {

// The page rules match gemini_pages_schema: one entry per page with page_number and markdown, and
// an empty string for a blank page.
constexpr std::string_view kTranscriptionBase =
    "Transcribe the attached document to GitHub-flavoured Markdown, page by page.\n"
    "\n"
    "Rules:\n"
    "- Return one entry in \"pages\" per page of the document, in reading order, with a 1-based "
    "\"page_number\".\n"
    "- Transcribe every visible character. Do not summarise, translate, re-order, or add "
    "commentary.\n"
    "- Headings become #/##/###; bullet and numbered lists keep their markers; tables become GFM "
    "pipe tables with a header separator row; formulas use $\u2026$ (inline) or $$\u2026$$ "
    "(display).\n"
    "- Multi-column pages are read column by column, left to right.\n"
    "- Describe images and charts inline as [Figure: short description].\n"
    "- Keep headers, footers and page numbers where they appear on the page.\n"
    "- Never wrap a page in ``` code fences unless the page really shows a code block.\n"
    "- A blank page is an entry with an empty \"markdown\" string.";

constexpr std::string_view kExtractionOpening =
    "Extract structured data from the attached document and return it as JSON matching this "
    "schema:\n";
constexpr std::string_view kExtractionRules =
    "\n\nRules:\n"
    "- Read values only from the document; never invent or infer a value that is not shown.\n"
    "- Use null for anything the document does not state.\n"
    "- Keep numbers as numbers (no currency symbols or thousands separators) and dates as they "
    "appear unless the schema asks for a format.";

// The suffix is appended verbatim after a blank line. A present but empty suffix still adds the
// two newlines.
void append_suffix(std::string& prompt, const DocumentRequest& request) {
  if (const std::string* suffix = string_option(request, "prompt_suffix")) {
    prompt += "\n\n";
    prompt += *suffix;
  }
}

constexpr std::string_view kPdf = "application/pdf";

}  // namespace

// propertyOrdering asks for page_number before markdown in each item.
Json gemini_pages_schema() {
  Json item = {
      {"type", "object"},
      {"properties",
       {{"page_number", {{"type", "integer"}, {"description", "1-based page number"}}},
        {"markdown", {{"type", "string"}, {"description", "the page transcribed to Markdown"}}}}},
      {"required", Json::array({"page_number", "markdown"})},
      {"propertyOrdering", Json::array({"page_number", "markdown"})},
  };
  return Json{{"type", "object"},
              {"properties", {{"pages", {{"type", "array"}, {"items", std::move(item)}}}}},
              {"required", Json::array({"pages"})}};
}

// A whole "prompt" option returns at once. Page, language, text-output and suffix lines are then
// all skipped.
std::string gemini_parse_prompt(const DocumentRequest& request, bool is_pdf) {
  if (const std::string* whole = string_option(request, "prompt")) return *whole;
  std::string prompt(kTranscriptionBase);
  // Page ranges go into the prompt only for PDFs. For other documents they are dropped here and
  // flagged later as gemini_pages_ignored.
  if (request.pages && is_pdf)
    prompt += "\n- Transcribe ONLY these pages of the PDF: " + *request.pages +
              " (1-based, inclusive ranges). Skip every other page and keep the original page "
              "numbers in \"page_number\".";
  if (request.language)
    prompt += "\n- The document is written in " + *request.language +
              "; transcribe it in that language.";
  if (request.output == OutputKind::text)
    prompt += "\n- Plain-text output is wanted: keep the reading order but use no Markdown syntax.";
  append_suffix(prompt, request);
  return prompt;
}

std::string gemini_extract_prompt(const ExtractRequest& extract, const Json& schema, bool is_pdf) {
  const DocumentRequest& request = extract.request;
  if (const std::string* whole = string_option(request, "prompt")) return *whole;
  std::string prompt(kExtractionOpening);
  // The schema is pretty-printed with two-space indent. Invalid UTF-8 is replaced rather than
  // throwing, so building the prompt cannot fail.
  prompt += schema.dump(2, ' ', false, Json::error_handler_t::replace);
  prompt += kExtractionRules;
  if (request.pages && is_pdf)
    prompt += "\n- Use ONLY these pages of the PDF: " + *request.pages + " (1-based).";
  if (extract.instructions && !is_blank(*extract.instructions)) {
    prompt += "\n\nAdditional instructions:\n";
    prompt += trim_space(*extract.instructions);
  }
  append_suffix(prompt, request);
  return prompt;
}

// ---- Operations -------------------------------------------------------------------

namespace {

// Decided by the MIME type sniffed or uploaded with the document, not by the input's file name.
bool is_pdf(const GeminiDocument& document) { return gemini_mime_type(document) == kPdf; }

// The page count of an inline PDF; uploaded documents are not counted.
std::optional<std::uint32_t> inline_pdf_pages(const GeminiDocument& document) {
  // Uploaded files have no local count, so billing and mismatch checks fall back as described at
  // their use.
  const auto* in = std::get_if<GeminiInline>(&document);
  if (in == nullptr || in->mime_type != kPdf) return std::nullopt;
  return pdf_page_count(*in->data);
}

}  // namespace

// Order of steps: config, document, body, model call, optional raw copy, answer text, schema
// decode, then one Page per returned entry. Each failure returns at once with its own error.
Task<Result<ParseResponse>> gemini_parse(DocumentRequest request, std::string model) {
  auto config = gemini_config(request, model);
  if (!config) co_return fail(std::move(config.error()));
  auto document = co_await gemini_prepare_document(*config, request);
  if (!document) co_return fail(std::move(document.error()));
  const bool pdf = is_pdf(*document);

  Json body = gemini_request_body(config->thinking_level, *document,
                                  gemini_parse_prompt(request, pdf), gemini_pages_schema(), request);
  auto reply = co_await gemini_post_generate_content(*config, body);
  if (!reply) co_return fail(std::move(reply.error()));
  std::optional<Json> raw;
  // The raw record is written before the answer is checked. A failure to write it fails the call
  // even when the answer would have parsed.
  if (request.include_raw) {
    auto written = gemini_response_to_json(*reply);
    if (!written) co_return fail(std::move(written.error()));
    raw = std::move(*written);
  }
  const auto pdf_pages = inline_pdf_pages(*document);

  auto answer = gemini_read_response(*reply);
  if (!answer) co_return fail(std::move(answer.error()));
  // Fences are stripped before decoding, since some answers wrap the JSON in ``` fences. A decode
  // failure quotes the start of the answer.
  auto payload = read_record<PagesPayload>(strip_code_fences(*answer));
  if (!payload)
    co_return fail(gemini_error(ErrorKind::provider,
                                "gemini returned non-schema JSON: " + payload.error() +
                                    "; body starts: " + body_snippet(*answer),
                                true));
  if (payload->pages.empty())
    co_return fail(gemini_error(ErrorKind::provider, "gemini returned no pages", true));

  std::vector<Page> pages;
  pages.reserve(payload->pages.size());
  // A 1-based fallback number that saturates at UINT32_MAX instead of wrapping to 0.
  std::uint32_t position = 0;
  for (PagePayload& entry : payload->pages) {
    if (position < UINT32_MAX) ++position;
    // markdown is preferred, then text, else an empty page.
    std::string source = entry.markdown ? std::move(*entry.markdown)
                                        : entry.text ? std::move(*entry.text) : std::string();
    std::string md(trim_space(source));
    std::string text = markdown_to_text(md);
    // Example: entries with page_number 3, none, and 0 get numbers 3, 2 and 3. Numbers come from
    // the model or the position and are not made unique.
    std::uint32_t number = entry.page_number && *entry.page_number != 0 ? *entry.page_number : position;
    // For text output both the markdown and text fields hold the plain text.
    std::string markdown = request.output == OutputKind::text ? text : std::move(md);
    Page page = page_from_markdown(number, std::move(markdown), std::move(text));
    // A page with no content keeps no blocks.
    if (page.markdown.empty()) page.blocks.clear();
    pages.push_back(std::move(page));
  }
  // The number of returned entries is what gets billed. It can differ from the PDF's own count,
  // which is checked below.
  const auto built = static_cast<std::uint32_t>(pages.size());

  // The model label uses the registry name, even when a "model" option sent another API model.
  auto response = new_parse_response(std::string(kGeminiId), "gemini/" + model, std::move(pages),
                                     gemini_estimate_cost(*reply, built, model));
  if (!response) co_return fail(std::move(response.error()));
  response->provider_job_id = reply->response_id;
  gemini_response_metadata(response->metadata, *reply, config->api_model);
  if (pdf_pages) {
    response->metadata.insert_or_assign("gemini_pdf_page_count", Json(*pdf_pages));
    // A mismatch is logged and flagged in metadata but does not fail the call.
    if (*pdf_pages != built) {
      if (log_enabled(kGeminiLogTarget, LogLevel::warn))
        log_event(LogLevel::warn, kGeminiLogTarget, "gemini: page count differs from the PDF's own count",
                  {{"returned", std::to_string(built)}, {"pdf_pages", std::to_string(*pdf_pages)}});
      response->metadata.insert_or_assign("gemini_page_count_mismatch", Json(true));
    }
  }
  if (request.pages && !pdf) response->metadata.insert_or_assign("gemini_pages_ignored", Json(true));
  response->raw = std::move(raw);
  co_return std::move(*response);
}

Task<Result<ExtractResponse>> gemini_extract(ExtractRequest extract, std::string model) {
  const DocumentRequest& request = extract.request;
  auto config = gemini_config(request, model);
  if (!config) co_return fail(std::move(config.error()));
  auto document = co_await gemini_prepare_document(*config, request);
  if (!document) co_return fail(std::move(document.error()));
  const bool pdf = is_pdf(*document);

  Json schema = gemini_response_schema(extract.schema);
  std::string prompt = gemini_extract_prompt(extract, schema, pdf);
  Json body =
      gemini_request_body(config->thinking_level, *document, std::move(prompt), std::move(schema), request);
  auto reply = co_await gemini_post_generate_content(*config, body);
  if (!reply) co_return fail(std::move(reply.error()));
  std::optional<Json> raw;
  if (request.include_raw) {
    auto written = gemini_response_to_json(*reply);
    if (!written) co_return fail(std::move(written.error()));
    raw = std::move(*written);
  }
  // An inline PDF bills its own page count, but at least 1. Uploaded or non-PDF documents bill 1.
  const std::uint32_t billed = std::max<std::uint32_t>(inline_pdf_pages(*document).value_or(1), 1);

  auto answer = gemini_read_response(*reply);
  if (!answer) co_return fail(std::move(answer.error()));
  // Any JSON value is accepted here; the answer is not checked against the schema.
  auto data = read_json_value(strip_code_fences(*answer));
  if (!data)
    co_return fail(gemini_error(ErrorKind::provider,
                                "gemini returned non-JSON data: " + data.error() +
                                    "; body starts: " + body_snippet(*answer),
                                true));

  auto response = new_extract_response(std::string(kGeminiId), "gemini/" + model, std::move(*data),
                                       gemini_estimate_cost(*reply, billed, model));
  if (!response) co_return fail(std::move(response.error()));
  response->provider_job_id = reply->response_id;
  gemini_response_metadata(response->metadata, *reply, config->api_model);
  // Citations are not produced; the request for them is only recorded in metadata.
  if (extract.citations)
    response->metadata.insert_or_assign("gemini_citations_unsupported", Json(true));
  response->raw = std::move(raw);
  co_return std::move(*response);
}

// Registers parse and extract under the id "gemini".
ProviderHandle gemini_provider() {
  return provider_from_functions({.id = kGeminiId,
                                  .parse = gemini_parse,
                                  .extract = gemini_extract});
}

}  // namespace vantorel

/*
 * Loads a document as bytes plus a media type, builds the transcription and extraction prompts,
 * and turns model answers into parse or extract responses. Path and bytes inputs come from
 * load_bytes; a URL input takes one GET per attempt under send_with_retry. Prompts are fixed rule
 * strings with request fields appended. A reply goes through vlm_read_usage into a ModelAnswer,
 * which vlm_pages_to_parse_response or vlm_fields_to_extract_response prices with vlm_token_cost
 * and stamps with token metadata. strict_json_schema rewrites a schema in place with an explicit
 * stack, and no function here keeps state between calls.
 */
#include "vlm.hpp"

#include <utility>

#include "builders.hpp"
#include "document.hpp"
#include "http.hpp"
#include "provider.hpp"
#include "service.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

// ---- Document loading ---------------------------------------------------------

std::optional<std::string> reply_media_type(const HttpResponse& response, bool lower) {
  // A missing Content-Type header gives none rather than a guessed type.
  auto header = response.header("content-type");
  if (!header) return std::nullopt;
  // One byte outside tab and 0x20–0x7E rejects the whole header, so a value holding a UTF-8 byte
  // such as 0xC3 gives none, not a partial type.
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  // find returns npos when there is no ";" and substr then keeps the whole value; "Text/HTML;
  // charset=utf-8" becomes "Text/HTML", or "text/html" when lower is set.
  std::string_view value = header->substr(0, header->find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return lower ? ascii_lower(value) : std::string(value);
}

namespace {

// Compared exactly, so the caller passes a lower-cased type; the download path asks
// reply_media_type for lower case.
bool is_octet_stream(std::string_view type) {
  return type == "binary/octet-stream" || type == "application/octet-stream";
}

// The result of one successful attempt: the reply body moved out, plus its media type when the
// header gave one.
struct Download {
  std::string body;
  std::optional<std::string> type;
};

}  // namespace

Task<Result<VlmDocument>> vlm_load_document(const DocumentRequest& request, RetryPolicy retry,
                                            Deadline deadline, std::string provider) {
  // A failure ends the call. When bytes come back, the input was a path or bytes and is typed by
  // its file name. Otherwise the input is taken to be a UrlInput, and std::get throws if it is
  // not.
  auto loaded = co_await load_bytes(request.input, deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  if (*loaded) co_return VlmDocument{std::move(**loaded), mime_from_file_name(request.input)};

  const std::string& url = std::get<UrlInput>(request.input).url;
  // The loader also lets s3 and gs through; only http and https are fetched.
  if (auto ok = check_fetch_url(url, false); !ok) co_return fail(std::move(ok.error()));
  auto client = shared_http_client();
  if (!client) co_return fail(std::move(client.error()));

  // send_with_retry may run this lambda once per attempt. It captures url, client and deadline by
  // reference, which holds because they are awaited within this frame.
  auto got = co_await send_with_retry(
      provider, retry, deadline, [&]() -> Task<Result<Download>> {
        HttpRequest get;
        get.url = url;
        // Each attempt gets the time left before the deadline, so later attempts get shorter
        // timeouts.
        get.timeout = time_left(deadline);
        get.max_body_bytes = kVlmMaxDownloadBytes;
        auto reply = co_await (*client)->send(std::move(get));
        if (!reply) {
          // An oversized body becomes an input error that names the byte limit instead of the
          // client's own error.
          if (is_body_too_large(reply.error()))
            co_return fail(input_error(url_for_message(url) + " is larger than " +
                                       std::to_string(kVlmMaxDownloadBytes) + " bytes"));
          co_return fail(std::move(reply.error()));
        }
        // Any status outside 200–299 fails; a 404 gives "cannot download {url}: HTTP 404".
        if (reply->status < 200 || reply->status > 299)
          co_return fail(input_error("cannot download " + url_for_message(url) + ": HTTP " +
                                     std::to_string(reply->status)));
        auto type = reply_media_type(*reply, true);
        co_return Download{std::move(reply->body), std::move(type)};
      });
  if (!got) co_return fail(std::move(got.error()));
  // The empty-body check runs once, after retries, and is the only error here that has provider
  // set.
  if (got->body.empty()) {
    Error e = input_error(url_for_message(url) + " returned an empty body");
    e.provider = provider;
    co_return fail(std::move(e));
  }
  // The header's type wins unless it is missing or an octet-stream type;
  // "application/octet-stream" for ".../report.pdf" falls back to the type of the file name.
  std::string type = got->type && !is_octet_stream(*got->type)
                         ? std::move(*got->type)
                         : mime_from_file_name(request.input);
  co_return VlmDocument{make_bytes(std::move(got->body)), std::move(type)};
}

// ---- Prompts --------------------------------------------------------------------

namespace {

// Every optional rule added later starts with "\n- ", so it continues this list as another item.
constexpr std::string_view kTranscriptionBase =
    "Transcribe this document. Return one entry in `pages` for every page, in order.\n"
    "\n"
    "Rules:\n"
    "- Use the document's own 1-based page numbers.\n"
    "- `markdown` holds the complete content of that page as GitHub-Flavored Markdown: `#` "
    "headings, `-` lists, GFM pipe tables, fenced code, LaTeX between `$` for formulas.\n"
    "- Transcribe verbatim: same wording, numbers, casing and reading order (top to bottom; "
    "column by column on multi-column pages). Never summarise, translate, explain or invent "
    "content.\n"
    "- Describe a figure, photo or chart as one short italic line, e.g. `*Figure: bar chart of "
    "quarterly revenue.*`\n"
    "- Keep running headers, footers and printed page numbers where they appear.\n"
    "- A blank page gets an empty `markdown` string.";

constexpr std::string_view kTranscriptionJsonRule =
    "\n- Return only the JSON object the schema asks for; no prose, no code fences around it.";
constexpr std::string_view kTranscriptionPlainText =
    "\n- Exception: emit plain text only \u2014 no Markdown syntax, no table pipes, no `#`.";

constexpr std::string_view kExtractionOpeningJson =
    "Extract the requested fields from this document and return them as JSON matching the "
    "schema.\n\n";
constexpr std::string_view kExtractionOpeningTool =
    "Extract the requested fields from this document and record them with the tool.\n\n";
constexpr std::string_view kExtractionRules =
    "Rules:\n"
    "- Use only values that appear in the document; never guess, infer or fabricate.\n"
    "- Use `null` for a value the document does not contain.\n"
    "- Numbers must be plain numbers (no thousands separators, no currency symbols); keep dates "
    "as written unless the schema says otherwise.";
constexpr std::string_view kExtractionJsonRule =
    "\n- Return only the JSON object the schema asks for.";
constexpr std::string_view kInstructionsHeading = "\n\nAdditional instructions from the caller:\n";

}  // namespace

// Rules are appended in a fixed order: the JSON-only rule, the plain-text exception, the page
// ranges, then the language. The page and language strings are inserted verbatim.
std::string vlm_transcription_prompt(const DocumentRequest& request, bool tool_variant) {
  std::string out(kTranscriptionBase);
  if (!tool_variant) out += kTranscriptionJsonRule;
  if (request.output == OutputKind::text) out += kTranscriptionPlainText;
  if (request.pages)
    out += "\n- Transcribe only pages " + *request.pages +
           " (1-based, inclusive ranges). Skip every other page and keep the original page "
           "numbers for the ones you return.";
  if (request.language)
    out += "\n- The document is mainly in " + *request.language +
           "; transcribe it in that language.";
  return out;
}

// Opening, rules, the JSON rule for the non-tool variant, pages and language come first. The
// caller's instructions come last under their own heading, unchanged.
std::string vlm_extraction_instruction(const ExtractRequest& extract, bool tool_variant) {
  const DocumentRequest& request = extract.request;
  std::string out(tool_variant ? kExtractionOpeningTool : kExtractionOpeningJson);
  out += kExtractionRules;
  if (!tool_variant) out += kExtractionJsonRule;
  if (request.pages) out += "\n- Only look at pages " + *request.pages + " (1-based, inclusive ranges).";
  if (request.language) out += "\n- The document is mainly in " + *request.language + ".";
  if (extract.instructions) {
    out += kInstructionsHeading;
    out += *extract.instructions;
  }
  return out;
}

// ---- Structured answers, tokens and prices -------------------------------------

namespace {

std::uint64_t token_count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

// insert_or_assign overwrites any existing "{provider}_input_tokens" or "{provider}_output_tokens"
// entry instead of keeping it.
void add_token_metadata(JsonMap& metadata, std::string_view provider, const ModelAnswer& answer) {
  metadata.insert_or_assign(std::string(provider) + "_input_tokens", Json(answer.input_tokens));
  metadata.insert_or_assign(std::string(provider) + "_output_tokens", Json(answer.output_tokens));
}

// Provider "p" with model "m" gives "p/m".
std::string model_id(std::string_view provider, std::string_view model) {
  return std::string(provider) + "/" + std::string(model);
}

}  // namespace

// The reply is read for id and usage before it is moved into raw; reading it after the move would
// see a moved-from value.
ModelAnswer vlm_read_usage(Json reply, Json output) {
  ModelAnswer answer;
  if (reply.is_object()) {
    if (auto it = reply.find("id"); it != reply.end() && it->is_string())
      answer.id = it->get<std::string>();
    if (auto it = reply.find("usage"); it != reply.end() && it->is_object()) {
      answer.input_tokens = token_count(*it, "input_tokens");
      answer.output_tokens = token_count(*it, "output_tokens");
    }
  }
  answer.output = std::move(output);
  answer.raw = std::move(reply);
  return answer;
}

// A linear scan in which the first matching row wins. For 2,000 input tokens at 3.0 and 500 output
// tokens at 15.0 the cost is 0.006 + 0.0075 = 0.0135.
std::optional<double> vlm_token_cost(std::span<const TokenPrice> prices, std::string_view model,
                                     std::uint64_t input_tokens, std::uint64_t output_tokens) {
  for (const TokenPrice& row : prices) {
    if (row.model != model) continue;
    return static_cast<double>(input_tokens) * row.input_price / 1'000'000.0 +
           static_cast<double>(output_tokens) * row.output_price / 1'000'000.0;
  }
  return std::nullopt;
}

// An array or scalar option comes back unchanged; an object holding only "strict" gives none.
std::optional<Json> vlm_extra_options(const DocumentRequest& request) {
  if (!request.provider_options) return std::nullopt;
  Json copy = *request.provider_options;
  if (!copy.is_object()) return copy;
  copy.erase("strict");
  if (copy.empty()) return std::nullopt;
  return copy;
}

void strict_json_schema(Json& schema) {
  static constexpr const char* kMapKeys[] = {"properties", "$defs", "definitions",
                                             "patternProperties"};
  static constexpr const char* kSchemaKeys[] = {"items", "prefixItems", "anyOf", "oneOf", "allOf",
                                                "not",   "if",          "then",  "else",  "contains"};
  // Each node is closed before its sub-schemas are visited: closing only
  // adds "additionalProperties" and "required", which are never walked, and
  // std::map keeps the addresses of the other members stable.
  std::vector<Json*> stack{&schema};
  // The explicit stack of pointers keeps deep schemas from growing the call stack.
  while (!stack.empty()) {
    Json& node = *stack.back();
    stack.pop_back();
    if (!node.is_object()) continue;

    // A node counts as an object for a "type" of "object", for a "type" array holding "object"
    // such as ["object","null"], or, with no "type", when it has "properties".
    bool is_object = false;
    auto type = node.find("type");
    if (type != node.end() && type->is_string()) {
      is_object = *type == "object";
    } else if (type != node.end() && type->is_array()) {
      for (const Json& t : *type) is_object = is_object || (t.is_string() && t == "object");
    } else {
      is_object = node.contains("properties");
    }
    // Any existing "required" and "additionalProperties" are replaced. An object without
    // properties gets an empty "required".
    if (is_object) {
      Json required = Json::array();
      if (auto props = node.find("properties"); props != node.end() && props->is_object())
        for (const auto& [name, value] : props->items()) required.push_back(name);
      node["additionalProperties"] = false;
      node["required"] = std::move(required);
    }

    // Pushed in reverse so sub-schemas are visited in key-set order.
    std::vector<Json*> children;
    // For the map keywords, every value of the map is a sub-schema.
    for (const char* key : kMapKeys)
      if (auto it = node.find(key); it != node.end() && it->is_object())
        for (auto& [name, value] : it->items()) children.push_back(&value);
    for (const char* key : kSchemaKeys) {
      auto it = node.find(key);
      if (it == node.end()) continue;
      // An array contributes each element and an object contributes itself. Other values, such as
      // "not": true, are skipped.
      if (it->is_array()) {
        for (Json& element : *it) children.push_back(&element);
      } else if (it->is_object()) {
        children.push_back(&*it);
      }
    }
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(*c);
  }
}

// ---- The pages payload ------------------------------------------------------------

Json vlm_pages_schema() {
  // Written already closed, so it holds the strict form without a pass through strict_json_schema.
  Json item = {
      {"type", "object"},
      {"properties",
       {{"page_number",
         {{"type", "integer"}, {"description", "1-based page number in the document."}}},
        {"markdown", {{"type", "string"}, {"description", "The full content of the page."}}}}},
      {"required", Json::array({"page_number", "markdown"})},
      {"additionalProperties", false},
  };
  Json pages = {
      {"type", "array"},
      {"description", "Every page of the document, in order."},
      {"items", std::move(item)},
  };
  return Json{
      {"type", "object"},
      {"properties", {{"pages", std::move(pages)}}},
      {"required", Json::array({"pages"})},
      {"additionalProperties", false},
  };
}

// "```json\n{...}\n```" gives "{...}". Text that does not start with a fence is only trimmed.
std::string_view strip_code_fences(std::string_view text) {
  std::string_view s = trim_space(text);
  if (!s.starts_with("```")) return s;
  s.remove_prefix(3);
  if (s.size() >= 4 && s.starts_with("json")) s.remove_prefix(4);
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  // Repeats while space_before reports a positive count at the end of the view.
  auto trim_end = [](std::string_view v) {
    while (size_t n = space_before(v, v.size())) v.remove_suffix(n);
    return v;
  };
  s = trim_end(s);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return trim_end(s);
}

namespace {

// A JSON integer from 1 to 2^32 - 1; anything else is unusable.
std::optional<std::uint32_t> usable_page_number(const Json& entry) {
  // 0, -3, 2^32, 1.5 and "2" are all unusable.
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("page_number");
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v >= 1 && v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 1 && v <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

Result<ParseResponse> vlm_pages_to_parse_response(std::string_view provider,
                                                  std::span<const TokenPrice> prices,
                                                  const DocumentRequest& request,
                                                  std::string_view model, ModelAnswer answer) {
  std::vector<Page> pages;
  if (answer.output.is_object()) {
    auto list = answer.output.find("pages");
    if (list != answer.output.end() && list->is_array()) {
      std::uint64_t position = 0;
      for (const Json& entry : *list) {
        // Position counts every entry, usable or not, so the fallback is the entry's 1-based
        // index. Entries [{page_number:3},{markdown:"x"}] give pages 3 and 2.
        ++position;
        auto number = usable_page_number(entry);
        std::string markdown;
        // A non-object entry or a non-string markdown still yields a page, with empty markdown.
        if (entry.is_object())
          if (auto md = entry.find("markdown"); md != entry.end() && md->is_string())
            markdown = std::string(trim_space(md->get_ref<const std::string&>()));
        // For text output the prompt asked for plain text, so the string is kept as it is;
        // otherwise the Markdown is converted.
        std::string text =
            request.output == OutputKind::text ? markdown : markdown_to_text(markdown);
        // More entries than 32 bits can number keep the largest number.
        std::uint32_t fallback =
            position > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(position);
        pages.push_back(page_from_markdown(number.value_or(fallback), std::move(markdown),
                                           std::move(text)));
      }
    }
  }
  Usage usage;
  // The count is clamped to 32 bits, the same way the fallback numbers are.
  usage.pages = pages.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pages.size());
  usage.provider_cost_usd =
      vlm_token_cost(prices, model, answer.input_tokens, answer.output_tokens);
  auto response = new_parse_response(std::string(provider), model_id(provider, model),
                                     std::move(pages), usage);
  // A failed response is returned as it is, without metadata.
  if (!response) return response;
  response->provider_job_id = answer.id;
  add_token_metadata(response->metadata, provider, answer);
  // raw is moved only with include_raw; otherwise it is dropped with the answer.
  if (request.include_raw) response->raw = std::move(answer.raw);
  return response;
}

Result<ExtractResponse> vlm_fields_to_extract_response(std::string_view provider,
                                                       std::span<const TokenPrice> prices,
                                                       const ExtractRequest& request,
                                                       std::string_view model,
                                                       ModelAnswer answer) {
  Usage usage;
  usage.provider_cost_usd =
      vlm_token_cost(prices, model, answer.input_tokens, answer.output_tokens);
  auto response = new_extract_response(std::string(provider), model_id(provider, model),
                                       std::move(answer.output), usage);
  if (!response) return response;
  response->provider_job_id = answer.id;
  add_token_metadata(response->metadata, provider, answer);
  // Only a metadata flag is added; no citations are produced.
  if (request.citations)
    response->metadata.insert_or_assign(std::string(provider) + "_citations_unsupported",
                                        Json(true));
  if (request.request.include_raw) response->raw = std::move(answer.raw);
  return response;
}

}  // namespace vantorel

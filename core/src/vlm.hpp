// The layer the language-model providers share: the document as bytes and a
// media type, the transcription and extraction prompts, the pages payload
// the models answer with and its readers, token counts and prices, caller
// options, and strict JSON schemas. page_from_markdown and pdf_page_count
// (pages.hpp) belong to it as well.
//
// Everything here is pure except vlm_load_document, which awaits the HTTP
// client; it takes the request by reference and is awaited by the operation
// that owns the request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document.hpp"
#include "error.hpp"
#include "json.hpp"
#include "pages.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"
#include "wire.hpp"

namespace vantorel {

struct HttpResponse;

// ---- Document loading ---------------------------------------------------------

// The document as a model request carries it.
struct VlmDocument {
  ByteBuffer bytes;          // never empty
  std::string content_type;  // lower case when it came from a header
};

// Largest document a URL input may download to; a larger body is refused
// with kind input before it fills memory.
inline constexpr std::uint64_t kVlmMaxDownloadBytes = kMaxFetchedBytes;

// Path and bytes inputs through load_bytes, typed by their file name; a URL
// input downloaded with one GET (http and https only, no credentials) under
// the call's retry policy and deadline. A non-2xx reply is kind input
// "cannot download {url}: HTTP {status}" and never repeated; an empty body
// is kind input "{url} returned an empty body" with `provider` set. The type
// is the reply's Content-Type (lower case, parameters cut), else, when there
// is none or it is an octet-stream type, the one of the URL's file name.
// The bytes are never inspected. URLs in messages leave out query and
// user-info.
Task<Result<VlmDocument>> vlm_load_document(const DocumentRequest& request, RetryPolicy retry,
                                            Deadline deadline, std::string provider);

// The media type of a reply's Content-Type header: none when it is missing
// or holds a byte other than visible ASCII or a tab; else the part before
// the first ";", trimmed of blanks, ASCII-lower-cased when `lower` is set.
std::optional<std::string> reply_media_type(const HttpResponse& response, bool lower);

// ---- Prompts --------------------------------------------------------------------

// Page-by-page transcription instructions. The JSON variant (tool_variant
// false) forbids anything but the JSON object; the tool variant leaves that
// line out. Reads output, pages and language; inserts texts unchanged.
std::string vlm_transcription_prompt(const DocumentRequest& request, bool tool_variant);

// Extraction instructions; the tool variant's opening names the tool. Reads
// pages, language and instructions.
std::string vlm_extraction_instruction(const ExtractRequest& request, bool tool_variant);

// ---- Structured answers, tokens and prices -------------------------------------

// The answer of one model call.
struct ModelAnswer {
  std::string id;  // the reply's string "id", else empty
  Json output;     // the model's structured answer
  Json raw;        // the whole reply
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// One row of a provider's token price list, USD per million tokens.
struct TokenPrice {
  std::string_view model;
  double input_price = 0;
  double output_price = 0;
};

// id from the reply's string "id"; token counts from "usage"."input_tokens"
// and "output_tokens" when they are non-negative JSON integers, else 0.
ModelAnswer vlm_read_usage(Json reply, Json output);

// The price of the counts under the first row whose model equals `model`
// exactly; none without such a row.
std::optional<double> vlm_token_cost(std::span<const TokenPrice> prices, std::string_view model,
                                     std::uint64_t input_tokens, std::uint64_t output_tokens);

// The request's provider_options as merged into a body: an object without
// "strict" (none when nothing is left), any other value unchanged, none
// without options.
std::optional<Json> vlm_extra_options(const DocumentRequest& request);

// Closes every object of a schema in place: "additionalProperties" false and
// every property required. Walks "properties", "$defs", "definitions",
// "patternProperties" (maps of schemas) and "items", "prefixItems", "anyOf",
// "oneOf", "allOf", "not", "if", "then", "else", "contains" (a schema or a
// list of them), without recursion.
void strict_json_schema(Json& schema);

// ---- The pages payload ------------------------------------------------------------

// The schema of a page-by-page transcription answer.
Json vlm_pages_schema();

struct PagePayload {
  std::optional<std::uint32_t> page_number;
  std::optional<std::string> markdown;
  std::optional<std::string> text;  // some models send plain text instead

  static constexpr auto wire_record() {
    using W = PagePayload;
    return wire::record("PagePayload", wire::optional<&W::page_number>("page_number"),
                        wire::optional<&W::markdown>("markdown"),
                        wire::optional<&W::text>("text"));
  }
};

struct PagesPayload {
  std::vector<PagePayload> pages;

  static constexpr auto wire_record() {
    using W = PagesPayload;
    return wire::record("PagesPayload", wire::defaulted<&W::pages>("pages"));
  }
};

// The text inside a Markdown code fence around a model's answer (a "json"
// tag dropped), else the text trimmed. A view into `text`.
std::string_view strip_code_fences(std::string_view text);

// A transcription answer as a parse result: one page per entry of
// "pages" (numbered by position when the entry's number is unusable),
// markdown trimmed, token counts in "{provider}_input_tokens" and
// "{provider}_output_tokens", the token cost as the usage's
// provider_cost_usd, the answer's id as provider_job_id, raw kept only with
// include_raw. Fails only when no result id can be made.
Result<ParseResponse> vlm_pages_to_parse_response(std::string_view provider,
                                                  std::span<const TokenPrice> prices,
                                                  const DocumentRequest& request,
                                                  std::string_view model, ModelAnswer answer);

// An extraction answer as an extract result: the output as data unchanged,
// token metadata and cost as above, "{provider}_citations_unsupported" when
// citations were asked for.
Result<ExtractResponse> vlm_fields_to_extract_response(std::string_view provider,
                                                       std::span<const TokenPrice> prices,
                                                       const ExtractRequest& request,
                                                       std::string_view model,
                                                       ModelAnswer answer);

}  // namespace vantorel

// The Gemini provider: documents sent inline or through the Files API to
// generateContent with a prompt and a response schema; pages or extracted
// JSON read from the model's answer, with token usage and cost.
//
// The building blocks take the call's configuration and request by
// reference: they are awaited by the operation that owns both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "providers/gemini/gemini_records.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace vantorel {

inline constexpr std::string_view kGeminiId = "gemini";
inline constexpr std::string_view kGeminiKeyVar = "GEMINI_API_KEY";
inline constexpr std::string_view kGeminiBaseUrlVar = "GEMINI_BASE_URL";
inline constexpr std::string_view kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiApiVersion = "v1beta";
inline constexpr std::string_view kGeminiLogTarget = "vantorel_core::providers::gemini";

// Documents up to this length travel inline; longer ones are uploaded.
inline constexpr std::uint64_t kGeminiInlineLimit = 14'680'064;  // 14 MiB
// Documents above this length are refused before anything is sent.
inline constexpr std::uint64_t kGeminiCeiling = 67'108'864;  // 64 MiB

// The implementation of provider "gemini" for the table.
ProviderHandle gemini_provider();

// ---- Configuration and request body ---------------------------------------------

// Built once at the start of a call: key, endpoint, retry policy and the
// deadline every download, upload, poll and model request shares.
struct GeminiConfig {
  ServiceSettings service;
  std::string api_model;  // the id in the request path
  std::optional<std::string_view> thinking_level;
};

// Key (the request's, else GEMINI_API_KEY), base URL, the API model id
// ("gemini-{model}", "3.8-flash-low" sent as gemini-3.8-flash, or a
// non-blank provider_options "model", trimmed) and the thinking level "low"
// of 3.8-flash-low.
Result<GeminiConfig> gemini_config(const DocumentRequest& request, std::string_view model);

struct GeminiInline {
  std::string mime_type;
  ByteBuffer data;  // base64-encoded only when the body is built
};
struct GeminiFile {
  std::string mime_type;
  std::string file_uri;
};
using GeminiDocument = std::variant<GeminiInline, GeminiFile>;

const std::string& gemini_mime_type(const GeminiDocument& document);

// The generateContent body: the document part, then the prompt; JSON output
// at temperature 0 under `schema`; the thinking level when given; last the
// request's provider_options object (less "model", "prompt" and
// "prompt_suffix") deep-merged in.
Json gemini_request_body(std::optional<std::string_view> thinking_level,
                         const GeminiDocument& document, std::string prompt, Json schema,
                         const DocumentRequest& request);

// ---- Documents ------------------------------------------------------------------

// The document inline, or uploaded through the Files API when it is above
// the inline limit; refused above the ceiling (a path input by its size on
// disk, before it is read; a URL input while it downloads). URL inputs are
// downloaded here (http and https only), so the service never sees them.
Task<Result<GeminiDocument>> gemini_prepare_document(const GeminiConfig& config,
                                                     const DocumentRequest& request);

// The resumable upload in two requests, then the file's state polled until
// it is ACTIVE; gives the file's uri. The bytes go only over https, or plain
// http to a loopback host, on the upload URL and every redirect hop, except
// where a URL has the scheme, host and port of the caller's own base URL
// (the gateway the caller chose), plain http or not.
Task<Result<std::string>> gemini_upload_file(const GeminiConfig& config, const ByteBuffer& bytes,
                                             std::string mime_type, std::string display_name);

// The second request of the upload: all bytes to the upload URL as the
// service gave it, finalized at once, without the API key, under the rule
// above.
HttpRequest gemini_upload_request(const ServiceSettings& settings, const std::string& upload_url,
                                  const ByteBuffer& bytes, const std::string& mime_type);

// ---- The model call and its reply -------------------------------------------------

// POST {base}/v1beta/models/{api_model}:generateContent, repeated on
// transient failures.
Task<Result<gemini::GenerateContentResponse>> gemini_post_generate_content(
    const GeminiConfig& config, const Json& body);

// The first candidate's answer text (thought parts skipped), or the error of
// a blocked prompt, no candidates, no text, or an answer cut at the output
// token limit.
Result<std::string> gemini_read_response(const gemini::GenerateContentResponse& reply);

// Usage with `pages` and the token cost of the registry model, when its
// price is known and the reply reports usage.
Usage gemini_estimate_cost(const gemini::GenerateContentResponse& reply, std::uint32_t pages,
                           std::string_view model);

// "gemini_api_model", "gemini_model_version", "gemini_tokens" and
// "gemini_finish_reason" (when not STOP).
void gemini_response_metadata(JsonMap& metadata, const gemini::GenerateContentResponse& reply,
                              std::string_view api_model);

// The reply's record written back: every field present, absent ones null.
Result<Json> gemini_response_to_json(const gemini::GenerateContentResponse& reply);

// ---- Response schemas -------------------------------------------------------------

// A caller's JSON Schema in the restricted form Gemini accepts: local
// references resolved, "null" types as a nullable flag, "oneOf" as "anyOf",
// "const" as "enum", a missing type inferred, other keywords dropped; nodes
// below level 12 replaced by a placeholder. Never fails.
Json gemini_response_schema(const Json& schema);

// ---- Operations -------------------------------------------------------------------

// The response schema of every parse call.
Json gemini_pages_schema();

// The prompts; a provider_options "prompt" string replaces them whole.
std::string gemini_parse_prompt(const DocumentRequest& request, bool is_pdf);
std::string gemini_extract_prompt(const ExtractRequest& request, const Json& schema, bool is_pdf);

Task<Result<ParseResponse>> gemini_parse(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> gemini_extract(ExtractRequest request, std::string model);

}  // namespace vantorel

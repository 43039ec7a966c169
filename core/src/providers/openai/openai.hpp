// The OpenAI provider: one Responses API call with structured JSON output,
// page by page transcription for parse, the caller's schema for extract.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "vlm.hpp"

namespace vantorel {

inline constexpr std::string_view kOpenaiId = "openai";

// USD per million tokens, found by the exact model name.
std::span<const TokenPrice> openai_token_prices();

// The body of one Responses call: the document part first, then the prompt;
// the schema strict unless provider_options says "strict": false; the other
// options merged over the body.
Result<Json> openai_request_body(const DocumentRequest& request, std::string_view model,
                                 Json document_part, std::string_view prompt,
                                 std::string_view schema_name, Json schema);

// The model's output text, or why there is none (a failed or incomplete
// response, a refusal, no text).
Result<std::string> openai_read_response(const Json& reply);

// Loads the document, sends one Responses call under the retry rule and
// reads the structured answer.
Task<Result<ModelAnswer>> openai_post_response(const DocumentRequest& request, std::string model,
                                               std::string prompt, std::string schema_name,
                                               Json schema);

Task<Result<ParseResponse>> openai_parse(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> openai_extract(ExtractRequest request, std::string model);

}  // namespace vantorel

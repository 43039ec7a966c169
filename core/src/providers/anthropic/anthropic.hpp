// The Anthropic provider: one Messages API call in which the model answers
// by calling a single tool whose input schema is the wanted shape.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "vlm.hpp"

namespace vantorel {

inline constexpr std::string_view kAnthropicId = "anthropic";

std::span<const TokenPrice> anthropic_token_prices();

// The call's cost in USD; claude-haiku-5-5 above 100,000 input tokens is
// priced at its long-context rate. None for a model without a price.
std::optional<double> anthropic_token_cost(std::string_view model, std::uint64_t input_tokens,
                                           std::uint64_t output_tokens);

// {"name", "description", "input_schema"}.
Json anthropic_tool(std::string_view name, std::string_view description, Json schema);

// The Messages body: the document block first, then the prompt; tool choice,
// system text, temperature and effort by the model (the provider options'
// "model" when it is a string); the options merged over the body last.
Result<Json> anthropic_request_body(const DocumentRequest& request, std::string_view model,
                                    Json document_block, std::string_view prompt,
                                    std::string_view tool_name, Json tool);

// The input of the first tool_use block of `tool_name`, else why there is
// none (a refusal, a truncated answer, prose).
Result<Json> anthropic_read_response(const Json& reply, std::string_view tool_name);

// error_from_response, with 529 (overloaded) read as a retryable 503.
Error anthropic_status_error(std::uint16_t status, std::string_view body);

Task<Result<ModelAnswer>> anthropic_post_message(const DocumentRequest& request,
                                                 std::string model, std::string prompt,
                                                 std::string tool_name, Json tool);

Task<Result<ParseResponse>> anthropic_parse(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> anthropic_extract(ExtractRequest request, std::string model);

}  // namespace vantorel

// The LandingAI provider: agentic document parsing into chunks with
// grounding boxes, and extraction by a JSON Schema from a parse's markdown,
// with per-field confidence and citations.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http.hpp"
#include "json.hpp"
#include "options.hpp"
#include "provider.hpp"
#include "providers/landingai/landingai_records.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kLandingaiId = "landingai";
inline constexpr std::string_view kLandingaiLogTarget = "vantorel_core::providers::landingai";

// The implementation of provider "landingai" for the table.
ProviderHandle landingai_provider();

// ---- Client ------------------------------------------------------------------

// The request's api_key unless blank, else LANDINGAI_API_KEY, else
// VISION_AGENT_API_KEY; else an authentication error naming both.
Result<std::string> landingai_api_key(const DocumentRequest& request);

// The parse form's text fields: model and split, then the provider options
// (less auth_scheme and extract_model). Fails for a model other than dpt-2.
Result<FormFields> landingai_config(const DocumentRequest& request, std::string_view model);

// Adds "Authorization: {scheme} {key}", the scheme from provider_options
// auth_scheme (Bearer by default, Basic, or any other word in lower case).
void landingai_auth_header(HttpRequest& request, std::string_view key,
                           const std::optional<Json>& provider_options);

// The whole parse exchange, from key to decoded reply. With `check_pages`
// the request's page selection is checked before anything is sent.
Task<Result<landingai::ParseWire>> landingai_post_parse(DocumentRequest request, std::string model,
                                                        bool check_pages = false);

// ---- Operations --------------------------------------------------------------

Task<Result<ParseResponse>> landingai_parse(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> landingai_extract(ExtractRequest request, std::string model);

// The parse reply as a result: one block per chunk, page texts from the page
// splits, usage, metadata and the caller's page selection.
Result<ParseResponse> landingai_convert_parse(const landingai::ParseWire& reply,
                                              const DocumentRequest& request,
                                              std::string_view model);

Block landingai_chunk_block(const landingai::Chunk& chunk, const landingai::ParseWire& reply,
                            OutputKind output);

// Every "<a id=...>...</a>" span left out, the ends trimmed.
std::string landingai_strip_anchors(std::string_view markdown);

// Walks extraction metadata: each object holding a "references" (else
// "chunk_references") array becomes a field at its JSON Pointer path, with
// citations resolved against the parse reply's groundings and chunks.
void landingai_references(const Json& value, const std::string& path,
                          const landingai::ParseWire& reply,
                          std::map<std::string, ExtractField>& fields);

// The next citation from `it` on; references that are not strings or name
// no grounding are skipped. Nothing at the end.
std::optional<Citation> landingai_chunk_reference(Json::const_iterator& it,
                                                  Json::const_iterator end,
                                                  const landingai::ParseWire& reply);

}  // namespace vantorel

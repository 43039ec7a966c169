// The LlamaParse provider: parsing jobs uploaded as a form and polled to
// their JSON result, job submission and retrieval, webhook events and result
// pushes, and extraction through the service's extraction API with field
// confidence and citations.
//
// The building blocks below take the operation's settings and request by
// reference: they are awaited by the operation that owns both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "providers/llamaparse/llamaparse_records.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace vantorel {

inline constexpr std::string_view kLlamaparseId = "llamaparse";
inline constexpr std::string_view kLlamaparseKeyVar = "LLAMA_API_KEY";
inline constexpr std::string_view kLlamaparseBaseUrlVar = "LLAMA_BASE_URL";
inline constexpr std::string_view kLlamaparseDefaultBaseUrl = "https://api.cloud.llamaindex.ai";
inline constexpr std::string_view kLlamaparseLogTarget = "vantorel_core::providers::llamaparse";

// Key (the request's, else LLAMA_API_KEY), endpoint (the request's, else
// LLAMA_BASE_URL, else the public one), retry policy, deadline started now.
using LlamaParseConfig = ServiceSettings;

// The upload form's text fields in the order sent; names are unique.
using LlamaParseForm = std::vector<std::pair<std::string, std::string>>;

// The implementation of provider "llamaparse" for the table.
ProviderHandle llamaparse_provider();

// ---- Settings and upload ---------------------------------------------------------

Result<LlamaParseConfig> llamaparse_config(const DocumentRequest& request);

// tier (the model name, one of the four parse tiers), version, language,
// target_pages (0-based) and one field per provider_options member, a member
// replacing a field of its name and moving it to the end.
Result<LlamaParseForm> llamaparse_upload_form(const DocumentRequest& request,
                                              std::string_view model);

// A selection in the service's 0-based form: "0-2,6", "4", "9-100000".
std::string llamaparse_target_pages(const PageSelection& selection);

// A provider_options member as a form value: strings without quotes, other
// values as compact JSON; none for null.
std::optional<std::string> llamaparse_form_value(const Json& value);

// POST {base}/api/v1/parsing/upload with the fields, then the document (the
// part "file", or the text part "input_url" for a URL input); the job of the
// reply, its status not examined.
Task<Result<llamaparse::ParsingJob>> llamaparse_upload_file(const LlamaParseConfig& config,
                                                            LlamaParseForm form,
                                                            const DocumentRequest& request);

// ---- Parsing jobs ----------------------------------------------------------------

Task<Result<ParseResponse>> llamaparse_parse(DocumentRequest request, std::string model);

// One status request, sent once: GET {base}/api/v1/parsing/job/{id}.
Task<Result<llamaparse::ParsingJob>> llamaparse_get_job(const LlamaParseConfig& config,
                                                        std::string job_id);

// The JSON result of a finished job, converted, with the job id, the
// partial-success flag and (when asked) the result written back as raw.
Task<Result<ParseResponse>> llamaparse_get_result(const LlamaParseConfig& config,
                                                  const llamaparse::ParsingJob& job,
                                                  const DocumentRequest& request,
                                                  std::string model);

// SUCCESS, PARTIAL_SUCCESS, ERROR and CANCELLED, exactly.
bool llamaparse_is_terminal(std::string_view status);

// The error of a job that ended ERROR or CANCELLED.
Error llamaparse_job_error(const llamaparse::ParsingJob& job);

// Pages, typed blocks with boxes as fractions of the page, usage and the
// cache flag. Fails only when no result id can be made.
Result<ParseResponse> llamaparse_convert_result(const llamaparse::JsonResult& result,
                                                OutputKind output, std::string_view model);

// The result written back for raw: every field of every record under its
// key, absent ones as null; keys the reader skipped are gone.
Json llamaparse_result_to_value(const llamaparse::JsonResult& result);

// ---- Jobs --------------------------------------------------------------------------

Task<Result<JobHandle>> llamaparse_submit(DocumentRequest request, std::string model);
Task<Result<RetrieveStatus>> llamaparse_retrieve(JobHandle job, DocumentRequest request,
                                                 std::string model);
// Events ("event_type" + a job id) and result pushes (pages under "json").
// The sender of the body is not checked here (the caller verifies the
// delivery before passing the body in).
Result<WebhookResult> llamaparse_parse_webhook(std::string_view model, const Json& payload);

// ---- Extraction --------------------------------------------------------------------

Task<Result<ExtractResponse>> llamaparse_extract(ExtractRequest request, std::string model);

// Credits one page costs in an extraction tier; none for a name that is not
// one.
std::optional<double> llamaparse_extract_credits_per_page(std::string_view tier);

// The job's "configuration": tier, schema, citation flags, prompt, 1-based
// target pages, provider_options members on top.
Result<Json> llamaparse_extract_configuration(const ExtractRequest& request,
                                              std::string_view model);

// The response of a completed job; `data` is its result.
Result<ExtractResponse> llamaparse_convert_extract(const llamaparse::ExtractJob& job, Json data,
                                                   std::string_view model);

// The job written back for raw, as llamaparse_result_to_value writes a
// result.
Json llamaparse_extract_job_to_value(const llamaparse::ExtractJob& job);

// One element of a "citation" array; none when it does not read.
std::optional<llamaparse::WireCitation> llamaparse_read_citation(const Json& value);

// Walks the evidence tree: each evidence object (only the keys citation,
// reasoning, confidence, parsing_confidence, extraction_confidence) becomes
// the entry of its JSON Pointer path; `highest_page` rises to the highest
// cited page.
void llamaparse_field_confidence(const Json& value, const std::string& path,
                                 std::map<std::string, ExtractField>& fields,
                                 std::uint32_t& highest_page);

}  // namespace vantorel

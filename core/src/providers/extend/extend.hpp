// The Extend provider: parse runs polled to their end (and ocr from them),
// parse jobs submitted and looked at once, parse-run webhook bodies, and
// extraction runs with field confidence and citations.
//
// The building blocks take the operation's settings and request by
// reference: they are awaited by the operation that owns both.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "providers/extend/extend_records.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace vantorel {

inline constexpr std::string_view kExtendId = "extend";
inline constexpr std::string_view kExtendKeyVar = "EXTEND_API_KEY";
inline constexpr std::string_view kExtendBaseUrlVar = "EXTEND_BASE_URL";
inline constexpr std::string_view kExtendDefaultBaseUrl = "https://api.extend.ai";
inline constexpr std::string_view kExtendApiVersion = "2026-02-09";
inline constexpr std::string_view kExtendLogTarget = "vantorel_core::providers::extend";
// The last page of an open page range ("5-") in a run's page ranges.
inline constexpr std::uint32_t kExtendOpenRangeEnd = 750;

// What every Extend operation builds first; the deadline covers the whole
// operation.
struct ExtendConfig {
  ServiceSettings service;
  std::optional<std::string> workspace_id;   // sent as x-extend-workspace-id
  std::optional<std::string> response_type;  // the responseType query of parse-run polls
};

ProviderHandle extend_provider();

// ---- Settings, headers, requests -----------------------------------------------

// Key (the request's, else EXTEND_API_KEY), endpoint, the string members
// workspace_id and responseType of an object provider_options, retry policy,
// deadline started now, shared client.
Result<ExtendConfig> extend_config(const DocumentRequest& request);

// Authorization, the API version and, when set, the workspace.
void extend_headers(HttpRequest& request, const ExtendConfig& config);

// ---- Parse runs ----------------------------------------------------------------

// {"id": upload id} for path and bytes inputs (uploaded here), {"url", "name"}
// for a URL input (which the service fetches).
Task<Result<Json>> extend_file_reference(const ExtendConfig& config,
                                         const DocumentRequest& request);

// A page selection as a run's page ranges; an open end ends at
// kExtendOpenRangeEnd.
Json extend_page_ranges(const PageSelection& selection);

// Folds provider_options into a run body: a non-object replaces it as
// merge_json does; from an object, `ours` are dropped (they set headers or
// queries, not the body) and `config_keys` given at the top level go under
// "config".
void extend_merge_options(Json& body, const std::optional<Json>& options,
                          std::initializer_list<std::string_view> ours,
                          std::initializer_list<std::string_view> config_keys);

// The body of a new parse run for engine `model`, with the request's page
// ranges and provider_options folded in.
Result<Json> extend_parse_config(const DocumentRequest& request, std::string_view model,
                                 Json file_reference);

// POST {base}/parse_runs, retried.
Task<Result<extend::ParseRun>> extend_post_parse_run(const ExtendConfig& config, Json body);

// The document's file reference, then a new parse run for engine `model`.
Task<Result<extend::ParseRun>> extend_start_parse_run(const ExtendConfig& config,
                                                      const DocumentRequest& request,
                                                      std::string_view model);

// One GET {base}/parse_runs/{id}[?responseType=...], not retried.
Task<Result<extend::ParseRun>> extend_get_parse_run(const ExtendConfig& config,
                                                    std::string run_id);

// The error of a run that failed or was cancelled: "parse run failed:
// {reason}: {message}", kind by the reason, the run id as job id.
Error extend_run_failure(const extend::ParseRun& run);

Task<Result<ParseResponse>> extend_parse(DocumentRequest request, std::string model);

// A processed run to the response: the inline output or the one fetched
// from outputUrl, raw when asked, the run id as provider_job_id.
Task<Result<ParseResponse>> extend_read_parse_output(extend::ParseRun run,
                                                     const ExtendConfig& config,
                                                     const DocumentRequest& request);

// Chunks and blocks to pages, usage, model and metadata. Never fails but for
// the id builder.
Result<ParseResponse> extend_convert_output(const extend::ParseRun& run, extend::Output output,
                                            OutputKind kind);

// The run written back as a JSON object: every field under its key, absent
// optionals as null, float fields as floats.
inline Json extend_parse_run_to_value(const extend::ParseRun& run) { return write_record(run); }

// ---- Jobs and webhooks -----------------------------------------------------------

Task<Result<JobHandle>> extend_submit(DocumentRequest request, std::string model);
Task<Result<RetrieveStatus>> extend_retrieve(JobHandle job, DocumentRequest request,
                                             std::string model);
Result<WebhookResult> extend_parse_webhook(std::string_view model, const Json& payload);

// ---- Extraction runs -------------------------------------------------------------

Task<Result<ExtractResponse>> extend_extract(ExtractRequest request, std::string model);

// The schema as sent: every scalar type reached through properties and items
// (array elements of scalar type excepted) also admits null.
Json extend_walk_schema(const Json& node, bool keep_scalars);

// The body of a new extraction run for processor `model`.
Result<Json> extend_extract_body(const ExtractRequest& request, std::string_view model,
                                 Json file_reference);

// A processed run to the response (raw left to the caller).
Result<ExtractResponse> extend_convert_extract_run(const extend::ExtractRun& run,
                                                   std::string_view model);

// The service's field path ("items[0].price") as a JSON Pointer
// ("/items/0/price").
std::string extend_field_pointer(std::string_view name);

// The run written back as a JSON object, by the same rules.
inline Json extend_extract_run_to_value(const extend::ExtractRun& run) { return write_record(run); }

}  // namespace vantorel

// The Reducto provider: parse (synchronous or as a polled job), extract with
// citations, job submission and retrieval, and webhook bodies.
//
// The building blocks below take the operation's settings and request by
// reference: they are awaited by the operation that owns both.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "http.hpp"
#include "json.hpp"
#include "options.hpp"
#include "provider.hpp"
#include "providers/reducto/reducto_records.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kReductoId = "reducto";
inline constexpr std::string_view kReductoKeyVar = "REDUCTO_API_KEY";
inline constexpr std::string_view kReductoBaseUrlVar = "REDUCTO_BASE_URL";
inline constexpr std::string_view kReductoDefaultBaseUrl = "https://platform.reducto.ai";
inline constexpr std::string_view kReductoLogTarget = "vantorel_core::providers::reducto";

// What every Reducto operation builds first. The deadline covers the whole
// operation: upload, every request and retry, polling, a result URL.
struct ReductoSettings {
  std::string api_key;
  std::string base_url;  // without a trailing "/"
  RetryPolicy retry;
  Deadline deadline;
  HttpClient* client = nullptr;
};

// The implementation of provider "reducto" for the table.
ProviderHandle reducto_provider();

// ---- Settings and bodies -----------------------------------------------------

// Key (the request's, else REDUCTO_API_KEY), base URL (the request's, else
// REDUCTO_BASE_URL, else the public endpoint), retry policy, deadline
// started now, shared client.
Result<ReductoSettings> reducto_config(const DocumentRequest& request);

// The parse body for models standard, r-1 and agentic, with the page range
// and the request's provider_options (less a top-level "async") merged in.
Result<Json> reducto_request_body(const DocumentRequest& request, std::string_view model,
                                  std::string_view input);

// True when provider_options is an object whose "async" is the value true.
bool reducto_wants_async(const DocumentRequest& request);

// "page_range": one {"start", "end"} per range, "end" left out when open.
Json reducto_page_range(const PageSelection& selection);

// Merges the request's provider_options into `body`, less a top-level
// "async", which only picks the path and is never sent from here.
void reducto_merge_options(Json& body, const DocumentRequest& request);

// ---- Requests ----------------------------------------------------------------

// {base_url}{path} with the key's Authorization header and the time left as
// its time-out.
HttpRequest reducto_http_request(const ReductoSettings& settings, std::string method,
                                 std::string_view path);

// Sends one request and reads its reply as T.
template <class T>
Task<Result<T>> reducto_exchange(const ReductoSettings& settings, HttpRequest request) {
  auto reply = co_await settings.client->send(std::move(request));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return read_json<T>(std::move(*reply), kReductoId);
}

// GET of a URL the service returned: sent as given, once, without the
// Authorization header. Transport failures come back as error_from_transport
// made them; the reply is the caller's to read. `failed_in_body` as for
// HttpClient::send.
Task<Result<HttpResponse>> reducto_fetch_url(const ReductoSettings& settings, std::string url,
                                             bool* failed_in_body = nullptr);

// The document reference for a body's "input": the file_id of an upload of a
// path or bytes input, or a URL input's text unchanged (nothing is sent).
Task<Result<std::string>> reducto_upload_file(const ReductoSettings& settings,
                                              const DocumentRequest& request);

// Starts a job at {base_url}/{endpoint} and gives its id.
Task<Result<std::string>> reducto_post_job(const ReductoSettings& settings, std::string endpoint,
                                           Json body);

// One status request for a job: GET {base_url}/job/{id}, the id as one
// escaped path segment.
Task<Result<reducto::JobResponse>> reducto_get_job(const ReductoSettings& settings,
                                                   std::string job_id);

struct ReductoJobDone {
  Json result;
};
// Pending, done with the job's result, or the error of a job that failed,
// was cancelled, or completed without a result.
using ReductoJobState = std::variant<JobPending, ReductoJobDone, Error>;

// "Completed", "Failed" and "Cancelled" (exactly) have ended; anything else
// is pending.
ReductoJobState reducto_read_job(const reducto::JobResponse& reply, std::string_view job_id);

// Polls the job (at once, then after 1 s growing by 1.5 up to 8 s) until it
// ends; the finished job's result, or the job's or the poll's error.
Task<Result<Json>> reducto_poll_job(const ReductoSettings& settings, std::string job_id);

// ---- Parse -------------------------------------------------------------------

Task<Result<ParseResponse>> reducto_parse(DocumentRequest request, std::string model);

// The ParseResponse of a parse reply: fetches a result given by URL, keeps
// the reply as raw when asked, converts.
Task<Result<ParseResponse>> reducto_read_parse_response(reducto::WireParseResponse response,
                                                        const ReductoSettings& settings,
                                                        const DocumentRequest& request,
                                                        std::string model);

// A finished parse job's result as a parse reply; else "unexpected job
// result shape: {}".
Result<reducto::WireParseResponse> reducto_read_job_result(const Json& result,
                                                           std::string_view job_id);

// Chunks and blocks to pages and typed blocks. Fails only when no result id
// can be made.
Result<ParseResponse> reducto_convert_result(const reducto::WireParseResponse& response,
                                             std::vector<reducto::Chunk> chunks,
                                             OutputKind output, std::string_view model);

// ---- Jobs --------------------------------------------------------------------

Task<Result<JobHandle>> reducto_submit(DocumentRequest request, std::string model);
Task<Result<RetrieveStatus>> reducto_retrieve(JobHandle job, DocumentRequest request,
                                              std::string model);
// Reads only "job_id" and "status"; the sender of the body is not checked
// here (the caller verifies the delivery before passing the body in).
Result<WebhookResult> reducto_parse_webhook(std::string_view model, const Json& payload);

// ---- Extract -----------------------------------------------------------------

Task<Result<ExtractResponse>> reducto_extract(ExtractRequest request, std::string model);

// The value with every cited leaf ({"value", "citations"} and nothing else)
// replaced by its value; each leaf's citations and confidence go into
// `fields` under its JSON Pointer path.
Json reducto_collect_citations(const Json& value, const std::string& path,
                               std::map<std::string, ExtractField>& fields);

// The next element of a "citations" array from `it` on that reads as a
// block; elements that do not are skipped. Nothing at the end.
std::optional<reducto::WireBlock> reducto_read_citation_block(Json::const_iterator& it,
                                                              Json::const_iterator end);

}  // namespace vantorel

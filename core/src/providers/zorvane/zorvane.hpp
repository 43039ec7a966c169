// The Zorvane provider: a client of the hosted Zorvane routing service.
// Parse goes out as one synchronous request or as an asynchronous one that
// is polled to its end; jobs are asynchronous requests read once by
// retrieve. Documents travel by URL, inline in Base64, or through the
// service's upload URL.
//
// The building blocks take the operation's settings and request by
// reference: they are awaited by the operation that owns both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document.hpp"
#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "providers/zorvane/zorvane_records.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace vantorel {

inline constexpr std::string_view kZorvaneId = "zorvane";
inline constexpr std::string_view kZorvaneKeyVar = "ZOR_VANE_API_KEY";
inline constexpr std::string_view kZorvaneBaseUrlVar = "ZOR_VANE_BASE_URL";
inline constexpr std::string_view kZorvaneDefaultBaseUrl = "https://api.zorvane.com";
inline constexpr std::string_view kZorvaneLogTarget = "vantorel_core::providers::zorvane";

// Documents up to this size go inline unless provider_options.upload says
// otherwise.
inline constexpr std::uint64_t kZorvaneMaxInlineBytes = 2'900'000;
// More pages than this go asynchronous when no mode is given.
inline constexpr std::uint64_t kZorvaneMaxSyncPages = 50;
inline constexpr std::chrono::seconds kZorvaneMaxRetryAfter{120};
inline constexpr int kZorvaneMaxParts = 1000;

// The implementation of provider "zorvane" for the table.
ProviderHandle zorvane_provider();

// ---- Request building ----------------------------------------------------------

// Key (the request's, else ZOR_VANE_API_KEY), base URL (the request's, else
// ZOR_VANE_BASE_URL, else the public endpoint), retry policy, deadline
// started now, shared client.
using ZorvaneConfig = ServiceSettings;
Result<ZorvaneConfig> zorvane_config(const DocumentRequest& request);

enum class ZorvaneMode : std::uint8_t { sync, async };

// A page count that may be unknown. 64 bits: selections are summed
// saturating, so no selection can wrap around to a small count.
struct ZorvanePageCount {
  bool known = false;
  std::uint64_t count = 0;
};

// The parse body without its "document": model, layout, the compacted page
// selection, then provider_options (less "document" and "upload"; a null
// member removes that key).
Result<Json> zorvane_request_body(const DocumentRequest& request, std::string_view model);

// The body's "mode": none, sync or async.
Result<std::optional<ZorvaneMode>> zorvane_read_mode(const Json& body);

// From a closed selection when there is one, else from the whole document
// (unknown for a URL input or a PDF without page objects; 1 otherwise).
ZorvanePageCount zorvane_count_pages(std::optional<std::string_view> pages,
                                     const LoadedDocument& document);

// Sets "mode": "async" and "cache": true; refuses a body with "cache": false.
Result<void> zorvane_check_cache(Json& body);

// PDF, PNG or JPEG, sniffed from the bytes with the file name's type as
// fallback; anything else is refused.
Result<std::string> zorvane_check_type(std::string_view bytes, const DocumentInput& input);

// ---- Transport -----------------------------------------------------------------

// One exchange with the service under the call's retry policy and deadline:
// bearer credential, Retry-After honoured (at most 120 s) before a granted
// retry, service errors composed by zorvane_error. The parsed 2xx reply.
Task<Result<Json>> zorvane_send(const ZorvaneConfig& config, std::string method, std::string url,
                                std::optional<Json> body);

Task<Result<Json>> zorvane_post_parse(const ZorvaneConfig& config, Json body);

// GET {base}/v1/parse/{id}[?expand=…][&cursor=…]; a bad id is refused
// before anything is sent.
Task<Result<Json>> zorvane_get_parse(const ZorvaneConfig& config, std::string id,
                                     std::optional<std::string> expand,
                                     std::optional<std::int64_t> cursor);

// The first reply with every further part (at most 1000) merged into it.
Task<Result<Json>> zorvane_fetch_parts(const ZorvaneConfig& config, std::string id,
                                       std::string expand);

// The "document" member: {"url"} for a URL input, {"data", "mime_type"}
// inline, or {"upload_id"} after a PUT of the bytes to the service's upload
// URL.
Task<Result<Json>> zorvane_upload_file(const ZorvaneConfig& config, const DocumentRequest& request,
                                       const LoadedDocument& document);

// The error of a non-2xx reply: "{code}: {message}" from the reply's "error"
// object (else the generic message), credit figures, Retry-After and the
// reply's request id appended; kind from the status alone.
Error zorvane_error(std::uint16_t status, std::string_view body,
                    std::optional<double> retry_after, std::optional<std::string> request_id);

// 1 to 64 ASCII letters, digits or "-".
Result<void> zorvane_check_request_id(std::string_view id);

// The reply's non-empty string "id", checked.
Result<std::string> zorvane_response_id(const Json& reply);

// ---- Records -------------------------------------------------------------------

// Merges one further result part into the record held so far.
void zorvane_read_part(Json& record, const Json& part);

// Reads the value as a ParseRecord and converts it; with include_raw the
// value itself becomes the response's raw.
Result<ParseResponse> zorvane_read_record(const Json& record, const DocumentRequest& request,
                                          std::string_view model);

// Pages, blocks, usage, charge and the "zorvane_" metadata; an error for a
// request that expired, was rejected, or in which no page succeeded.
Result<ParseResponse> zorvane_convert_record(const zorvane::ParseRecord& record, OutputKind output,
                                             std::string_view model);

// The error kind of one of the service's error codes.
ErrorKind zorvane_error_kind(std::string_view code);

// True for an object whose "status" is "expired" or "rejected".
bool zorvane_is_rejected_or_expired(const Json& reply);

// ---- Operations ----------------------------------------------------------------

Task<Result<ParseResponse>> zorvane_parse(DocumentRequest request, std::string model);
Task<Result<JobHandle>> zorvane_submit(DocumentRequest request, std::string model);
Task<Result<RetrieveStatus>> zorvane_retrieve(JobHandle job, DocumentRequest request,
                                              std::string model);
// The service sends no webhooks: every payload is refused.
Result<WebhookResult> zorvane_parse_webhook(std::string_view model, const Json& payload);

}  // namespace vantorel

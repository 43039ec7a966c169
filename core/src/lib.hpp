// The entry points of the core: parse, ocr, extract, submit, retrieve and
// webhook interpretation. Each resolves the model, calls the provider, logs
// its start and end, and stamps the result so every provider's looks alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace vantorel {

// Abandoning a pending call (destroying it, or cancelling the task it runs
// in) abandons the provider's work and writes no end event.
Task<Result<ParseResponse>> run_parse(DocumentRequest request);
Task<Result<TextResponse>> run_ocr(DocumentRequest request);
// The schema must be a JSON object; checked before anything else.
Task<Result<ExtractResponse>> run_extract(ExtractRequest request);
Task<Result<JobHandle>> submit_parse(DocumentRequest request);
// Asks the provider once; never waits or polls.
Task<Result<RetrieveStatus>> retrieve_parse(JobHandle job, RetrieveOptions options);
// Synchronous, no network; provider errors are returned unchanged.
Result<WebhookResult> run_parse_webhook(std::string_view reference, const Json& payload);

// Makes every piece of process-wide state that a fork must handle and
// registers its handlers. Each is otherwise made on first use, perhaps on a
// worker thread; a fork made while another thread is half way through
// making one would leave the child waiting for it for good. The module
// calls this while it is imported, before the library has any thread.
void ready_for_fork();

struct ResolvedProvider {
  std::string provider_id;
  std::string model_name;
  ProviderHandle provider;
};

// resolve_model, then provider_for_id; the first error unchanged.
Result<ResolvedProvider> resolve_provider(std::string_view reference, Mode mode);

// Canonical model and provider id, latency, `metadata` merged over the
// provider's entries, a cost when the provider gave none (its usage's
// provider_cost_usd, else the parse price times the pages), raw dropped
// unless `include_raw`.
ParseResponse stamp_parse_response(ParseResponse response, std::string_view provider_id,
                                   std::string_view model_name, std::uint64_t latency_ms,
                                   const JsonMap& metadata, bool include_raw);

// The request retrieve hands to the provider, rebuilt from the job and the
// caller's options.
DocumentRequest retrieve_request(const JobHandle& job, const RetrieveOptions& options);

// "vantorel: done" (INFO).
void log_done(Mode mode, std::string_view model_id, std::uint32_t pages, std::uint64_t latency_ms,
              std::optional<double> cost_usd);
// Fills in the provider id when the error has none, writes "vantorel: failed"
// (WARN) with the error as it then is, and gives it back.
Error log_failed(Mode mode, std::string_view model_id, std::uint64_t latency_ms, Error error,
                 std::string_view provider_id);

// A cost as the end event shows it: "None", "Some(0.015)", "Some(1.0)",
// "Some(1e-5)" (shortest round-trip digits; exponent form below 1e-4 and
// from 1e16 on).
std::string cost_debug_text(std::optional<double> cost_usd);

// Milliseconds from an RFC 3339 instant (any offset) to now, truncated; 0
// when the text does not parse or the instant is not in the past.
std::uint64_t millis_since(std::string_view rfc3339);

}  // namespace vantorel

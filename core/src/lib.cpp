/*
 * Implements the core's entry points on top of the provider registry. Every one-shot call (parse,
 * ocr, extract) resolves its provider and then goes through run_document, which times the provider
 * call, logs start and end, and stamps the result. Job calls split that path: submit_parse logs
 * the start and records on the handle what retrieval will need. retrieve_parse rebuilds a request
 * from that handle, and stamps and logs only when the job has succeeded, measuring latency from
 * the handle's RFC 3339 submission time. After each provider await the task's cancellation state
 * is read, and a cancelled task writes no end event.
 */
#include "lib.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <variant>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "document.hpp"
#include "http.hpp"
#include "local.hpp"
#include "log.hpp"
#include "options.hpp"
#include "pricing.hpp"
#include "redact.hpp"
#include "registry.hpp"

namespace vantorel {

namespace {

// Log target for every event written here; log_enabled is checked against it before any field text
// is built.
constexpr std::string_view kTarget = "vantorel_core";

using Clock = std::chrono::steady_clock;

// Clamps to 0 when the end is not after the start, instead of casting a negative count to an
// unsigned value.
std::uint64_t millis_between(Clock::time_point start, Clock::time_point end) {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// Whether the task running this call was asked to stop: its end events are
// then left out, as for a call whose frame is destroyed. Read inline with
// `co_await this_coro::cancellation_state`, since awaiting a nested coroutine
// of a cancelled task throws.
bool abandoned(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The input as the start events show it. A URL of a scheme that is never
// fetched (data:, mailto: …) may hold a whole document: only its scheme is
// shown, as in the refusal that follows.
std::string input_for_log(const DocumentInput& input) {
  if (const auto* u = std::get_if<UrlInput>(&input)) {
    auto scheme = url_scheme_of(u->url);
    // Schemes the core fetches are shown in full by describe_input. Any other scheme gives
    // quote_for_message(scheme) followed by ":…". A URL with no scheme falls through to
    // describe_input.
    if (scheme && *scheme != "http" && *scheme != "https" && *scheme != "s3" && *scheme != "gs")
      return quote_for_message(*scheme) + ":\u2026";
  }
  return describe_input(input);
}

void log_start(std::string_view message, Mode mode, std::string_view model_id,
               const DocumentInput& input) {
  // Returns before input_for_log runs, so a disabled level costs no formatting.
  if (!log_enabled(kTarget, LogLevel::info)) return;
  log_event(LogLevel::info, kTarget, message,
            {{"mode", std::string(mode_name(mode))},
             {"model", std::string(model_id)},
             {"input", input_for_log(input)}});
}

// The stamping steps shared by parse, ocr and extract results.
template <class R>
void stamp(R& result, std::string_view provider_id, std::string_view model_id,
           std::uint64_t latency_ms, const JsonMap& metadata, bool include_raw, Mode mode) {
  result.model = std::string(model_id);
  result.provider = std::string(provider_id);
  result.latency_ms = latency_ms;
  // insert_or_assign lets the caller's entries replace the provider's entries with the same key.
  for (const auto& [key, value] : metadata) result.metadata.insert_or_assign(key, value);
  // A cost the provider set wins, then usage.provider_cost_usd, then price times pages: a per-page
  // price of 0.01 over 3 pages gives 0.03. With no known price the cost stays empty.
  if (!result.cost_usd) {
    if (result.usage.provider_cost_usd) {
      result.cost_usd = result.usage.provider_cost_usd;
    } else if (auto price = price_per_page(model_id, mode)) {
      result.cost_usd = *price * static_cast<double>(result.usage.pages);
    }
  }
  if (!include_raw) result.raw.reset();
}

// Every error leaves the core here: text a service sent is redacted once more,
// whichever provider code built the message.
Error fill_provider(Error error, std::string_view provider_id) {
  // A provider id already on the error is kept; only a missing one is filled in.
  if (!error.provider) error.provider = std::string(provider_id);
  return redact_error(std::move(error));
}

// One document call: resolve (done by the caller), start event, the
// provider's operation, then the failed event or stamping and the done event.
template <class R, class Call>
Task<Result<R>> run_document(Mode mode, const ResolvedProvider& resolved,
                             const DocumentInput& input, JsonMap metadata, bool include_raw,
                             Call call) {
  // Taken before the model id is built and the start event is written, so latency includes both.
  auto start = Clock::now();
  std::string model_id = canonical_model_id(resolved.provider_id, resolved.model_name);
  log_start("vantorel: starting", mode, model_id, input);
  // `call` refers to the caller's request, which it moves into the provider. The caller must copy
  // anything needed afterwards (metadata, raw flag, input) before this line.
  Result<R> result = co_await call();
  std::uint64_t latency = millis_between(start, Clock::now());
  // Read after the provider returns and before any end event. A cancelled task's error is still
  // redacted by fill_provider but is not logged as failed.
  bool quiet = abandoned(co_await boost::asio::this_coro::cancellation_state);
  if (!result) {
    if (quiet) co_return fail(fill_provider(std::move(result.error()), resolved.provider_id));
    co_return fail(log_failed(mode, model_id, latency, std::move(result.error()),
                              resolved.provider_id));
  }
  // Stamping comes before log_done, so the done event shows the computed cost and canonical model
  // id.
  stamp(*result, resolved.provider_id, model_id, latency, metadata, include_raw, mode);
  if (!quiet) log_done(mode, model_id, result->usage.pages, latency, result->cost_usd);
  co_return result;
}

struct Rfc3339 {
  std::int64_t seconds;  // since the Unix epoch
  std::int64_t nanos;    // 0 .. 999'999'999
};

// Fails when fewer than `n` bytes remain or any byte is not a digit; `out` may then be partly
// written. Callers read at most four digits, so `out` cannot overflow.
bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Counts days from 1970-01-01 using 400-year eras, with each year starting in March so that a leap
// day falls last. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080. Then
// 4*146097 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t", "z" and a space for the
// "T" are accepted as RFC 3339 allows.
std::optional<Rfc3339> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // read_digits guards its own bounds, so the length test can follow it. Twenty bytes is the
  // shortest accepted form: nineteen for date and time plus "Z".
  if (!read_digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' ||
      !read_digits(s, 5, 2, month) || s[7] != '-' || !read_digits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, hour) ||
      s[13] != ':' || !read_digits(s, 14, 2, minute) || s[16] != ':' ||
      !read_digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return std::nullopt;
  int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // A second of 60 is let through for a leap second and counts as the next minute's 0.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t first = pos;
    std::int64_t scale = 100000000;
    // Each digit is weighted by a shrinking scale, so ".5" gives 500000000. After nine digits the
    // scale is 0, and further digits are accepted but add nothing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  // A zone is required: text that ends after the time or fraction is rejected.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // read_digits already ensures pos + 3 is within the text. The explicit test ensures the ':'
    // itself exists before it is read.
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below, so 10:00+02:00 becomes 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Trailing bytes after the zone make the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month),
                                      static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Rfc3339{secs, nanos};
}

std::string shortest_debug_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  append_shortest(out, v, 1e-4);
  return out;
}

}  // namespace

std::string cost_debug_text(std::optional<double> cost_usd) {
  if (!cost_usd) return "None";
  return "Some(" + shortest_debug_double(*cost_usd) + ")";
}

std::uint64_t millis_since(std::string_view rfc3339) {
  auto then = parse_rfc3339(rfc3339);
  if (!then) return 0;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // 128 bits: years far from now would overflow 64-bit nanoseconds.
  __int128 diff = static_cast<__int128>(now) -
                  (static_cast<__int128>(then->seconds) * 1000000000 + then->nanos);
  if (diff <= 0) return 0;
  // Integer division truncates, so 1999999 ns gives 1 ms.
  return static_cast<std::uint64_t>(diff / 1000000);
}

void ready_for_fork() {
  log_ready_for_fork();
  redact_ready_for_fork();
  prices_ready_for_fork();
  local_ready_for_fork();
  http_ready_for_fork();
  runtime_ready_for_fork();
}

Result<ResolvedProvider> resolve_provider(std::string_view reference, Mode mode) {
  auto resolved = resolve_model(reference, mode);
  // Model resolution errors come first; provider lookup runs only for a resolved id.
  if (!resolved) return fail(std::move(resolved.error()));
  auto handle = provider_for_id(resolved->first);
  if (!handle) return fail(std::move(handle.error()));
  return ResolvedProvider{std::move(resolved->first), std::move(resolved->second),
                          std::move(*handle)};
}

ParseResponse stamp_parse_response(ParseResponse response, std::string_view provider_id,
                                   std::string_view model_name, std::uint64_t latency_ms,
                                   const JsonMap& metadata, bool include_raw) {
  stamp(response, provider_id, canonical_model_id(provider_id, model_name), latency_ms, metadata,
        include_raw, Mode::parse);
  return response;
}

DocumentRequest retrieve_request(const JobHandle& job, const RetrieveOptions& options) {
  DocumentRequest request;
  // The job id travels as the input URL of a scheme the provider's retrieve reads.
  request.input = UrlInput{"vantorel-job:" + job.job_id};
  request.model = job.model;
  request.output = job.output;
  request.include_raw = job.include_raw;
  request.timeout_secs = options.timeout_secs;
  request.max_retries = options.max_retries;
  request.api_key = options.api_key;
  // A base URL in the options replaces the one recorded at submission.
  request.base_url = options.base_url ? options.base_url : job.base_url;
  request.provider_options = job.provider_state;
  request.metadata = job.metadata;
  return request;
}

void log_done(Mode mode, std::string_view model_id, std::uint32_t pages, std::uint64_t latency_ms,
              std::optional<double> cost_usd) {
  if (!log_enabled(kTarget, LogLevel::info)) return;
  log_event(LogLevel::info, kTarget, "vantorel: done",
            {{"mode", std::string(mode_name(mode))},
             {"model", std::string(model_id)},
             {"pages", std::to_string(pages)},
             {"latency_ms", std::to_string(latency_ms)},
             {"cost_usd", cost_debug_text(cost_usd)}});
}

Error log_failed(Mode mode, std::string_view model_id, std::uint64_t latency_ms, Error error,
                 std::string_view provider_id) {
  // Filled and redacted before logging, so the warn event and the returned error show the same
  // text.
  error = fill_provider(std::move(error), provider_id);
  if (log_enabled(kTarget, LogLevel::warn)) {
    log_event(LogLevel::warn, kTarget, "vantorel: failed",
              {{"mode", std::string(mode_name(mode))},
               {"model", std::string(model_id)},
               {"latency_ms", std::to_string(latency_ms)},
               {"error", error_display(error)}});
  }
  return error;
}

Task<Result<ParseResponse>> run_parse(DocumentRequest request) {
  auto resolved = resolve_provider(request.model, Mode::parse);
  if (!resolved) co_return fail(std::move(resolved.error()));
  // Copied out before the provider lambda moves `request`; run_document reads them after the call.
  JsonMap metadata = request.metadata;
  bool include_raw = request.include_raw;
  DocumentInput input = request.input;
  co_return co_await run_document<ParseResponse>(
      Mode::parse, *resolved, input, std::move(metadata), include_raw, [&] {
        return resolved->provider->parse(std::move(request), resolved->model_name);
      });
}

Task<Result<TextResponse>> run_ocr(DocumentRequest request) {
  auto resolved = resolve_provider(request.model, Mode::ocr);
  if (!resolved) co_return fail(std::move(resolved.error()));
  JsonMap metadata = request.metadata;
  bool include_raw = request.include_raw;
  DocumentInput input = request.input;
  co_return co_await run_document<TextResponse>(
      Mode::ocr, *resolved, input, std::move(metadata), include_raw, [&] {
        return resolved->provider->ocr(std::move(request), resolved->model_name);
      });
}

Task<Result<ExtractResponse>> run_extract(ExtractRequest request) {
  // Rejected before resolution, so a bad schema fails even for an unknown model, and no event is
  // written.
  if (!request.schema.is_object())
    co_return fail(input_error("extract: schema must be a JSON object (JSON Schema)"));
  auto resolved = resolve_provider(request.request.model, Mode::extract);
  if (!resolved) co_return fail(std::move(resolved.error()));
  JsonMap metadata = request.request.metadata;
  bool include_raw = request.request.include_raw;
  DocumentInput input = request.request.input;
  co_return co_await run_document<ExtractResponse>(
      Mode::extract, *resolved, input, std::move(metadata), include_raw, [&] {
        return resolved->provider->extract(std::move(request), resolved->model_name);
      });
}

Task<Result<JobHandle>> submit_parse(DocumentRequest request) {
  auto resolved = resolve_provider(request.model, Mode::parse);
  if (!resolved) co_return fail(std::move(resolved.error()));
  std::string model_id = canonical_model_id(resolved->provider_id, resolved->model_name);
  // Checked before the start event, so a refused webhook fails without any log line.
  if (auto webhook = check_webhook_url(request); !webhook)
    co_return fail(std::move(webhook.error()));
  log_start("vantorel: submitting job", Mode::parse, model_id, request.input);
  // Saved before `request` is moved into the provider; they are written onto the handle
  // afterwards.
  OutputKind output = request.output;
  bool include_raw = request.include_raw;
  std::optional<std::string> base_url = request.base_url;
  JsonMap metadata = request.metadata;
  auto job = co_await resolved->provider->submit(std::move(request), resolved->model_name);
  // A failed submission is redacted but, unlike run_document, writes no failed event.
  if (!job) co_return fail(fill_provider(std::move(job.error()), resolved->provider_id));
  // These overwrite whatever the provider put in the same fields, so retrieve_parse can later
  // resolve `model` again and rebuild the request.
  job->provider = resolved->provider_id;
  job->model = std::move(model_id);
  job->output = output;
  job->include_raw = include_raw;
  job->base_url = std::move(base_url);
  job->metadata = std::move(metadata);
  bool quiet = abandoned(co_await boost::asio::this_coro::cancellation_state);
  if (!quiet && log_enabled(kTarget, LogLevel::info))
    log_event(LogLevel::info, kTarget, "vantorel: job submitted",
              {{"model", job->model}, service_field("job_id", job->job_id)});
  co_return job;
}

Task<Result<RetrieveStatus>> retrieve_parse(JobHandle job, RetrieveOptions options) {
  // `job.model` holds the canonical id set by submit_parse, and is resolved here like any
  // reference.
  auto resolved = resolve_provider(job.model, Mode::parse);
  if (!resolved) co_return fail(std::move(resolved.error()));
  DocumentRequest request = retrieve_request(job, options);
  auto status = co_await resolved->provider->retrieve(job, std::move(request),
                                                      resolved->model_name);
  if (!status) co_return fail(fill_provider(std::move(status.error()), resolved->provider_id));
  if (auto* done = std::get_if<JobSucceeded>(&*status)) {
    // 0 when submitted_at does not parse or lies in the future, as millis_since returns.
    std::uint64_t latency = millis_since(job.submitted_at);
    done->response = stamp_parse_response(std::move(done->response), resolved->provider_id,
                                          resolved->model_name, latency, job.metadata,
                                          job.include_raw);
    if (!abandoned(co_await boost::asio::this_coro::cancellation_state))
      log_done(Mode::parse, done->response.model, done->response.usage.pages, latency,
               done->response.cost_usd);
  } else if (auto* failed = std::get_if<JobFailed>(&*status)) {
    failed->error = fill_provider(std::move(failed->error), resolved->provider_id);
    // Gives a failed job's error the handle's id when the provider left it out. Pending statuses
    // are returned untouched.
    if (!failed->error.job_id) failed->error.job_id = job.job_id;
  }
  co_return status;
}

Result<WebhookResult> run_parse_webhook(std::string_view reference, const Json& payload) {
  auto resolved = resolve_provider(reference, Mode::parse);
  if (!resolved) return fail(std::move(resolved.error()));
  auto result = resolved->provider->parse_webhook(resolved->model_name, payload);
  // Provider errors bypass fill_provider and keep their text as the provider built it.
  if (!result) return result;
  if (result->job) {
    result->job->provider = resolved->provider_id;
    result->job->model = canonical_model_id(resolved->provider_id, resolved->model_name);
  }
  if (auto* done = std::get_if<JobSucceeded>(&result->status))
    done->response = stamp_parse_response(std::move(done->response), resolved->provider_id,
                                          resolved->model_name, 0, JsonMap{}, false);
  return result;
}

}  // namespace vantorel

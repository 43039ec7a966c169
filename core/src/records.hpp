// The shared request, result and job records of the core, and their
// serialised forms (keys in field order; absent optionals left out).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace vantorel {

enum class Mode : std::uint8_t { parse, ocr, extract };
// Every mode, in declaration order, for callers that walk them all.
inline constexpr Mode kAllModes[] = {Mode::parse, Mode::ocr, Mode::extract};
std::string_view mode_name(Mode mode);

enum class OutputKind : std::uint8_t { markdown, text };
std::string_view output_kind_name(OutputKind kind);
std::optional<OutputKind> output_kind_from_name(std::string_view name);

// Declaration order is the index into records.cpp's name table; a change here needs the same
// change there.
enum class BlockType : std::uint8_t {
  text, title, section_header, list, table, figure,
  header, footer, footnote, caption, formula, other,
};
std::string_view block_type_name(BlockType type);
std::optional<BlockType> block_type_from_name(std::string_view name);

// Document bytes: shared and immutable, so handing them on never copies.
using ByteBuffer = std::shared_ptr<const std::string>;
// Takes the bytes by value and moves them into the shared string, so a caller that passes an
// rvalue hands its buffer over without a copy.
inline ByteBuffer make_bytes(std::string data) {
  return std::make_shared<const std::string>(std::move(data));
}

struct PathInput {
  std::string path;
};
struct BytesInput {
  ByteBuffer data;
  std::string filename;
};
struct UrlInput {
  std::string url;
};
using DocumentInput = std::variant<PathInput, BytesInput, UrlInput>;

// Defaults hold when a caller sets nothing: markdown output, no raw body, a 300-second timeout and
// two retries.
struct DocumentRequest {
  DocumentInput input;
  std::string model;
  std::optional<std::string> pages;
  std::optional<std::string> language;
  OutputKind output = OutputKind::markdown;
  std::optional<std::string> output_format;
  std::optional<Json> provider_options;
  bool include_raw = false;
  double timeout_secs = 300.0;
  std::uint32_t max_retries = 2;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> webhook_url;
  JsonMap metadata;
};

// Wraps a whole DocumentRequest, so extraction takes the same input, model and limits as the other
// modes.
struct ExtractRequest {
  DocumentRequest request;
  Json schema;
  std::optional<std::string> instructions;
  bool citations = false;
};

// The same two retries as a request, with a shorter default timeout of 120 seconds.
struct RetrieveOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  double timeout_secs = 120.0;
  std::uint32_t max_retries = 2;
};

// Two corners of a box; the defaulted equality compares all four coordinates exactly.
struct BBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const BBox&, const BBox&) = default;
};

struct Block {
  BlockType type = BlockType::text;
  std::string content;
  std::optional<std::string> text;
  std::optional<BBox> bbox;
  std::optional<double> confidence;
  // Defaults to 1 when a block does not set its page.
  std::uint32_t page_number = 1;
};

struct Page {
  std::uint32_t page_number = 1;
  std::optional<double> width;
  std::optional<double> height;
  std::string markdown;
  std::string text;
  std::vector<Block> blocks;
};

struct Usage {
  std::uint32_t pages = 0;
  std::optional<double> credits;
  std::optional<double> provider_cost_usd;
};

struct ParseResponse {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> provider_job_id;
  std::vector<Page> pages;
  std::string markdown;
  std::string text;
  // Always serialised, even when its page count is zero.
  Usage usage;
  std::optional<double> cost_usd;
  std::uint64_t latency_ms = 0;
  std::string created_at;
  JsonMap metadata;
  std::optional<Json> raw;
};

struct TextSpan {
  std::string text;
  std::optional<BBox> bbox;
  std::optional<double> confidence;
};

struct OcrPage {
  std::uint32_t page_number = 1;
  std::optional<double> width;
  std::optional<double> height;
  std::string text;
  std::vector<TextSpan> lines;
  std::vector<TextSpan> words;
};

struct TextResponse {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> provider_job_id;
  std::vector<OcrPage> pages;
  std::string text;
  Usage usage;
  std::optional<double> cost_usd;
  std::uint64_t latency_ms = 0;
  std::string created_at;
  JsonMap metadata;
  std::optional<Json> raw;
};

struct Citation {
  std::uint32_t page_number = 1;
  std::optional<BBox> bbox;
  std::optional<std::string> text;
};

struct ExtractField {
  std::optional<double> confidence;
  std::vector<Citation> citations;
};

struct ExtractResponse {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> provider_job_id;
  Json data;
  // std::map keeps the paths sorted, so serialised fields come out in key order.
  std::map<std::string, ExtractField> fields;
  Usage usage;
  std::optional<double> cost_usd;
  std::uint64_t latency_ms = 0;
  std::string created_at;
  JsonMap metadata;
  std::optional<Json> raw;
};

// Serialised with every field but the optionals and an empty metadata, which are left out.
struct JobHandle {
  std::string provider;
  std::string model;
  std::string job_id;
  std::string submitted_at;
  OutputKind output = OutputKind::markdown;
  bool include_raw = false;
  std::optional<std::string> base_url;
  std::optional<Json> provider_state;
  JsonMap metadata;
};

// The state of a job as a webhook body reports it.
struct JobPending {};
struct JobFinished {};
// The only job state that carries a result, a ParseResponse.
struct JobSucceeded {
  ParseResponse response;
};
struct JobFailed {
  Error error;
};
using JobStatus = std::variant<JobPending, JobFinished, JobSucceeded, JobFailed>;
// Names follow the variant's alternative order: pending, finished, succeeded, failed.
std::string_view job_status_name(const JobStatus& status);

// The outcome of one retrieve: it has no finished state.
using RetrieveStatus = std::variant<JobPending, JobSucceeded, JobFailed>;

// job is optional, so a status can be reported with no handle beside it.
struct WebhookResult {
  std::optional<JobHandle> job;
  JobStatus status;
};

// Current UTC instant, e.g. "2026-03-05T14:07:09.042Z".
std::string now_rfc3339();
// RFC 3339 text of a time given in milliseconds since the Unix epoch.
std::string format_rfc3339_millis(std::int64_t unix_millis);

// A random version-4 UUID, 36 lower-case characters. Fails only when the
// operating system cannot deliver random bytes.
Result<std::string> new_uuid_v4();

// Stamps submitted_at with the current time; the other fields keep their defaults.
JobHandle new_job_handle(std::string provider, std::string model, std::string job_id);

// Serialised forms.
void write_record(JsonWriter& w, const BBox& v);
void write_record(JsonWriter& w, const Block& v);
void write_record(JsonWriter& w, const Page& v);
void write_record(JsonWriter& w, const Usage& v);
void write_record(JsonWriter& w, const ParseResponse& v);
void write_record(JsonWriter& w, const TextSpan& v);
void write_record(JsonWriter& w, const OcrPage& v);
void write_record(JsonWriter& w, const TextResponse& v);
void write_record(JsonWriter& w, const Citation& v);
void write_record(JsonWriter& w, const ExtractField& v);
void write_record(JsonWriter& w, const ExtractResponse& v);
void write_record(JsonWriter& w, const JobHandle& v);
void write_record(JsonWriter& w, const Error& v);

// Writes into a fresh string for each call; any type with a write_record overload works.
template <class T>
std::string record_json(const T& record) {
  std::string out;
  JsonWriter w(out);
  write_record(w, record);
  return out;
}

}  // namespace vantorel

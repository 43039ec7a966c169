/*
 * Names the core's enums for the wire and reads some of them back, stamps UTC times and random
 * ids, and writes each record as a JSON object through a JsonWriter. The write_record overloads
 * call one another for nested records: each response writes its shared head fields, then its own
 * content, then the shared tail of usage, cost, timing and metadata. opt_field leaves an absent
 * optional out, key and all. list_field always writes its array, even when it is empty. Times come
 * from the system clock as whole milliseconds, and ids come from getrandom bytes shaped into a
 * version-4 UUID.
 */
#include "records.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vantorel {

// A value outside the three listed cases skips the switch and is named "parse" by the return after
// it.
std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::parse: return "parse";
    case Mode::ocr: return "ocr";
    case Mode::extract: return "extract";
  }
  return "parse";
}

// Any kind other than text is named "markdown".
std::string_view output_kind_name(OutputKind kind) {
  return kind == OutputKind::text ? "text" : "markdown";
}

// Names match exactly and with case; any other name, the empty one too, gives nullopt.
std::optional<OutputKind> output_kind_from_name(std::string_view name) {
  if (name == "markdown") return OutputKind::markdown;
  if (name == "text") return OutputKind::text;
  return std::nullopt;
}

namespace {
// Indexed by BlockType's underlying value, so this order must follow the enum's declaration order;
// a new block type needs its name at the same place here.
constexpr std::string_view kBlockTypeNames[] = {
    "text",   "title",  "section_header", "list",    "table",   "figure",
    "header", "footer", "footnote",       "caption", "formula", "other",
};
}  // namespace

// Looks the name up by the enum's number: BlockType::table is 4, which gives "table".
std::string_view block_type_name(BlockType type) {
  return kBlockTypeNames[static_cast<size_t>(type)];
}

// A linear scan whose index is cast back to BlockType, so it relies on the same order as
// block_type_name.
std::optional<BlockType> block_type_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kBlockTypeNames); ++i)
    if (kBlockTypeNames[i] == name) return static_cast<BlockType>(i);
  return std::nullopt;
}

// Relies on JobStatus's alternative order (pending, finished, succeeded, failed); index 3 falls to
// the default.
std::string_view job_status_name(const JobStatus& status) {
  switch (status.index()) {
    case 0: return "pending";
    case 1: return "finished";
    case 2: return "succeeded";
    default: return "failed";
  }
}

// Integer division truncates toward zero, so a negative remainder is moved into the seconds: -1 ms
// gives secs 0 and ms -1, then secs -1 and ms 999, which prints 1969-12-31T23:59:59.999Z.
std::string format_rfc3339_millis(std::int64_t unix_millis) {
  std::int64_t secs = unix_millis / 1000;
  std::int64_t ms = unix_millis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  // Milliseconds since the epoch, truncated to whole milliseconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return format_rfc3339_millis(ms);
}

Result<std::string> new_uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop gathers the rest until all 16
  // are filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      // A signal interrupted the call: try again.
      if (errno == EINTR) continue;
      // Any other error ends the call with a provider error that carries the system's message.
      return fail(make_error(ErrorKind::provider,
                             std::string("no random bytes for a result id: ") +
                                 std::strerror(errno),
                             true));
    }
    got += static_cast<size_t>(n);
  }
  // Version nibble: the top four bits of byte 6 become 0100, so 0xFF turns into 0x4F.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Variant bits: the top two bits of byte 8 become 10, so 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 hex digits: 32 digits plus 4
    // dashes make the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

// Every other field keeps its default (markdown output, no raw body, no base URL); submitted_at is
// the moment of the call.
JobHandle new_job_handle(std::string provider, std::string model, std::string job_id) {
  JobHandle h;
  h.provider = std::move(provider);
  h.model = std::move(model);
  h.job_id = std::move(job_id);
  h.submitted_at = now_rfc3339();
  return h;
}

namespace {

// Picks the writer by type at compile time: a BBox as a nested object, Json as JSON written as it
// stands, anything else as a plain value.
template <class T>
void opt_field(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.key(key);
  if constexpr (std::is_same_v<T, BBox>)
    write_record(w, *v);
  else if constexpr (std::is_same_v<T, Json>)
    w.json(*v);
  else
    w.value(*v);
}

// Empty metadata writes no key at all, unlike list_field's empty array.
void metadata_field(JsonWriter& w, const JsonMap& metadata) {
  if (metadata.empty()) return;
  w.key("metadata").begin_object();
  for (const auto& [k, v] : metadata) w.key(k).json(v);
  w.end_object();
}

// The key and its array are always written, so no items gives "[]".
template <class T>
void list_field(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) write_record(w, item);
  w.end_array();
}

}  // namespace

void write_record(JsonWriter& w, const BBox& v) {
  w.begin_object();
  w.key("x0").value(v.x0).key("y0").value(v.y0).key("x1").value(v.x1).key("y1").value(v.y1);
  w.end_object();
}

// type, content and page_number are always written; text, bbox and confidence appear only when
// set.
void write_record(JsonWriter& w, const Block& v) {
  w.begin_object();
  w.key("type").value(block_type_name(v.type));
  w.key("content").value(v.content);
  opt_field(w, "text", v.text);
  opt_field(w, "bbox", v.bbox);
  opt_field(w, "confidence", v.confidence);
  w.key("page_number").value(v.page_number);
  w.end_object();
}

void write_record(JsonWriter& w, const Page& v) {
  w.begin_object();
  w.key("page_number").value(v.page_number);
  opt_field(w, "width", v.width);
  opt_field(w, "height", v.height);
  w.key("markdown").value(v.markdown);
  w.key("text").value(v.text);
  list_field(w, "blocks", v.blocks);
  w.end_object();
}

void write_record(JsonWriter& w, const Usage& v) {
  w.begin_object();
  w.key("pages").value(v.pages);
  opt_field(w, "credits", v.credits);
  opt_field(w, "provider_cost_usd", v.provider_cost_usd);
  w.end_object();
}

namespace {
// The fields every result shares, after its own content.
template <class R>
void write_result_tail(JsonWriter& w, const R& v) {
  // usage is always written as a nested object, even when only its page count is set.
  w.key("usage");
  write_record(w, v.usage);
  opt_field(w, "cost_usd", v.cost_usd);
  w.key("latency_ms").value(v.latency_ms);
  w.key("created_at").value(v.created_at);
  metadata_field(w, v.metadata);
  opt_field(w, "raw", v.raw);
}

template <class R>
void write_result_head(JsonWriter& w, const R& v) {
  w.key("id").value(v.id);
  w.key("provider").value(v.provider);
  w.key("model").value(v.model);
  opt_field(w, "provider_job_id", v.provider_job_id);
}
}  // namespace

// Keys come out as id, provider, model, provider_job_id, pages, markdown, text, then the shared
// tail.
void write_record(JsonWriter& w, const ParseResponse& v) {
  w.begin_object();
  write_result_head(w, v);
  list_field(w, "pages", v.pages);
  w.key("markdown").value(v.markdown);
  w.key("text").value(v.text);
  write_result_tail(w, v);
  w.end_object();
}

void write_record(JsonWriter& w, const TextSpan& v) {
  w.begin_object();
  w.key("text").value(v.text);
  opt_field(w, "bbox", v.bbox);
  opt_field(w, "confidence", v.confidence);
  w.end_object();
}

void write_record(JsonWriter& w, const OcrPage& v) {
  w.begin_object();
  w.key("page_number").value(v.page_number);
  opt_field(w, "width", v.width);
  opt_field(w, "height", v.height);
  w.key("text").value(v.text);
  list_field(w, "lines", v.lines);
  list_field(w, "words", v.words);
  w.end_object();
}

void write_record(JsonWriter& w, const TextResponse& v) {
  w.begin_object();
  write_result_head(w, v);
  list_field(w, "pages", v.pages);
  w.key("text").value(v.text);
  write_result_tail(w, v);
  w.end_object();
}

void write_record(JsonWriter& w, const Citation& v) {
  w.begin_object();
  w.key("page_number").value(v.page_number);
  opt_field(w, "bbox", v.bbox);
  opt_field(w, "text", v.text);
  w.end_object();
}

// citations are left out when empty, so a field with no confidence and no citations is "{}".
void write_record(JsonWriter& w, const ExtractField& v) {
  w.begin_object();
  opt_field(w, "confidence", v.confidence);
  if (!v.citations.empty()) list_field(w, "citations", v.citations);
  w.end_object();
}

// data is always written; fields are left out when empty, and otherwise come in std::map order,
// sorted by path.
void write_record(JsonWriter& w, const ExtractResponse& v) {
  w.begin_object();
  write_result_head(w, v);
  w.key("data").json(v.data);
  if (!v.fields.empty()) {
    w.key("fields").begin_object();
    for (const auto& [path, field] : v.fields) {
      w.key(path);
      write_record(w, field);
    }
    w.end_object();
  }
  write_result_tail(w, v);
  w.end_object();
}

void write_record(JsonWriter& w, const JobHandle& v) {
  w.begin_object();
  w.key("provider").value(v.provider);
  w.key("model").value(v.model);
  w.key("job_id").value(v.job_id);
  w.key("submitted_at").value(v.submitted_at);
  // The output kind is written by name, through output_kind_name.
  w.key("output").value(output_kind_name(v.output));
  w.key("include_raw").value(v.include_raw);
  opt_field(w, "base_url", v.base_url);
  opt_field(w, "provider_state", v.provider_state);
  metadata_field(w, v.metadata);
  w.end_object();
}

// Unlike the other records, an absent provider, status code or job id is written as an explicit
// null, so every error carries the same six keys.
void write_record(JsonWriter& w, const Error& v) {
  w.begin_object();
  w.key("kind").value(error_kind_name(v.kind));
  w.key("message").value(v.message);
  w.key("provider");
  // The conditional is used only for the call it picks: the value, or null.
  v.provider ? w.value(*v.provider) : w.null();
  w.key("status_code");
  v.status_code ? w.value(*v.status_code) : w.null();
  w.key("job_id");
  v.job_id ? w.value(*v.job_id) : w.null();
  w.key("retryable").value(v.retryable);
  w.end_object();
}

}  // namespace vantorel

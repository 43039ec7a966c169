// The records of the Reducto service's JSON replies, declared once for the
// strict reader, and the written form of the parse and extract replies that
// becomes a result's `raw`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json.hpp"
#include "wire.hpp"

namespace vantorel::reducto {

// Reply of POST {base}/upload.
struct UploadResponse {
  std::string file_id;

  static constexpr auto wire_record() {
    return wire::record("UploadResponse", wire::required<&UploadResponse::file_id>("file_id"));
  }
};

// Reply of POST {base}/parse_async and {base}/extract_async.
struct AsyncParseResponse {
  std::string job_id;

  static constexpr auto wire_record() {
    return wire::record("AsyncParseResponse",
                        wire::required<&AsyncParseResponse::job_id>("job_id"));
  }
};

// Reply of GET {base}/job/{id}. `result` stays a generic value until the
// caller knows whether it is a parse or an extract reply.
struct JobResponse {
  std::string status;
  std::optional<Json> result;
  std::optional<std::string> reason;
  std::optional<Json> error;

  static constexpr auto wire_record() {
    using W = JobResponse;
    return wire::record("JobResponse", wire::required<&W::status>("status"),
                        wire::optional<&W::result>("result"),
                        wire::optional<&W::reason>("reason"),
                        wire::optional<&W::error>("error"));
  }
};

struct WireBBox {
  double left = 0, top = 0, width = 0, height = 0;
  std::uint32_t page = 1;
  std::optional<std::uint32_t> original_page;

  static constexpr auto wire_record() {
    using W = WireBBox;
    return wire::record("WireBBox", wire::required<&W::left>("left"),
                        wire::required<&W::top>("top"), wire::required<&W::width>("width"),
                        wire::required<&W::height>("height"), wire::defaulted<&W::page>("page"),
                        wire::optional<&W::original_page>("original_page"));
  }
};

struct GranularConfidence {
  std::optional<double> parse_confidence;
  std::optional<double> extract_confidence;

  static constexpr auto wire_record() {
    using W = GranularConfidence;
    return wire::record("GranularConfidence",
                        wire::optional<&W::parse_confidence>("parse_confidence"),
                        wire::optional<&W::extract_confidence>("extract_confidence"));
  }
};

struct WireBlock {
  std::string type;
  std::optional<WireBBox> bbox;
  std::string content;
  std::optional<std::string> confidence;  // a label such as "high"
  std::optional<GranularConfidence> granular_confidence;

  static constexpr auto wire_record() {
    using W = WireBlock;
    return wire::record("WireBlock", wire::defaulted<&W::type>("type"),
                        wire::optional<&W::bbox>("bbox"), wire::defaulted<&W::content>("content"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::optional<&W::granular_confidence>("granular_confidence"));
  }
};

struct Chunk {
  std::string content;
  std::vector<WireBlock> blocks;

  static constexpr auto wire_record() {
    return wire::record("Chunk", wire::defaulted<&Chunk::content>("content"),
                        wire::defaulted<&Chunk::blocks>("blocks"));
  }
};

struct FullResult {
  std::vector<Chunk> chunks;

  static constexpr auto wire_record() {
    return wire::record("FullResult", wire::defaulted<&FullResult::chunks>("chunks"));
  }
};

// The parse output, or where to fetch it; chosen by the member "type".
struct ParseResult {
  struct Url {
    std::string url;
    std::optional<std::string> result_id;

    static constexpr auto wire_record() {
      return wire::record("ParseResult::Url", wire::required<&Url::url>("url"),
                          wire::optional<&Url::result_id>("result_id"));
    }
  };

  std::variant<FullResult, Url> value;

  static constexpr auto wire_variants() {
    return wire::tagged<&ParseResult::value>("ParseResult", "type", "full", "url");
  }
};

struct ParseUsage {
  std::uint32_t num_pages = 0;
  std::optional<double> credits;
  std::optional<std::map<std::string, double>> credit_breakdown;

  static constexpr auto wire_record() {
    using W = ParseUsage;
    return wire::record("ParseUsage", wire::defaulted<&W::num_pages>("num_pages"),
                        wire::optional<&W::credits>("credits"),
                        wire::optional<&W::credit_breakdown>("credit_breakdown"));
  }
};

// Reply of POST {base}/parse; the `result` of a finished parse job.
struct WireParseResponse {
  std::string job_id;
  std::optional<double> duration;  // seconds
  std::optional<ParseUsage> usage;
  ParseResult result;
  std::optional<std::string> studio_link;

  static constexpr auto wire_record() {
    using W = WireParseResponse;
    return wire::record("WireParseResponse", wire::required<&W::job_id>("job_id"),
                        wire::optional<&W::duration>("duration"),
                        wire::optional<&W::usage>("usage"), wire::required<&W::result>("result"),
                        wire::optional<&W::studio_link>("studio_link"));
  }
};

struct ExtractUsage {
  std::uint32_t num_pages = 0;
  std::optional<std::uint32_t> num_fields;
  std::optional<double> credits;
  std::optional<std::string> extract_mode;

  static constexpr auto wire_record() {
    using W = ExtractUsage;
    return wire::record("ExtractUsage", wire::defaulted<&W::num_pages>("num_pages"),
                        wire::optional<&W::num_fields>("num_fields"),
                        wire::optional<&W::credits>("credits"),
                        wire::optional<&W::extract_mode>("extract_mode"));
  }
};

// Reply of POST {base}/extract; the `result` of a finished extract job.
// Every member may be missing.
struct WireExtractResponse {
  std::optional<std::string> response_type;
  std::optional<std::string> job_id;
  std::optional<ExtractUsage> usage;
  std::optional<std::string> studio_link;
  std::optional<std::string> confidence;
  std::optional<std::string> confidence_reason;
  Json result;  // null when absent

  static constexpr auto wire_record() {
    using W = WireExtractResponse;
    return wire::record("WireExtractResponse",
                        wire::optional<&W::response_type>("response_type"),
                        wire::optional<&W::job_id>("job_id"), wire::optional<&W::usage>("usage"),
                        wire::optional<&W::studio_link>("studio_link"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::optional<&W::confidence_reason>("confidence_reason"),
                        wire::defaulted<&W::result>("result"));
  }
};

// The written form: every field, empty ones as null, numbers that are not
// finite as null; members the records do not define are gone.
inline Json write_wire(const WireParseResponse& response) { return write_record(response); }
inline Json write_wire(const WireExtractResponse& response) { return write_record(response); }

}  // namespace vantorel::reducto

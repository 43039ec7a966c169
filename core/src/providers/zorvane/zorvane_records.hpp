// The records of the Zorvane service's replies, declared once for the strict
// reader: the parse record with its pages, layouts, elements and boxes, and
// the answer of the upload endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.hpp"

namespace vantorel::zorvane {

// A page or layout failure.
struct WireError {
  // A missing code reads as empty, which describe_failed_page shows as "error".
  std::string code;
  std::optional<std::string> message;
  std::optional<std::string> reason;

  static constexpr auto wire_record() {
    using W = WireError;
    return wire::record("WireError", wire::defaulted<&W::code>("code"),
                        wire::optional<&W::message>("message"),
                        wire::optional<&W::reason>("reason"));
  }
};

// One region in fractions of the page.
struct WireBox {
  // x and y place the region, and w and h give its extent. element_box skips any box with a
  // non-finite value or a negative width or height.
  double x = 0, y = 0, w = 0, h = 0;
  std::optional<double> r;

  static constexpr auto wire_record() {
    using W = WireBox;
    // x, y, w and h are all required, so a box missing one of them fails reading of the whole
    // record.
    return wire::record("WireBox", wire::required<&W::x>("x"), wire::required<&W::y>("y"),
                        wire::required<&W::w>("w"), wire::required<&W::h>("h"),
                        wire::optional<&W::r>("r"));
  }
};

struct WireElement {
  // A missing type reads as empty, and element_block_type maps that to other.
  std::string type;
  // First and last line of the page markdown, from 0, inclusive.
  std::optional<std::vector<std::int64_t>> lines;
  // Copied unchanged onto the block.
  std::optional<double> confidence;
  std::optional<std::vector<WireBox>> boxes;

  static constexpr auto wire_record() {
    using W = WireElement;
    return wire::record("WireElement", wire::defaulted<&W::type>("type"),
                        wire::optional<&W::lines>("lines"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::optional<&W::boxes>("boxes"));
  }
};

struct WireLayout {
  // A missing status reads as empty. Such a layout is neither "ok" nor "error", so its page takes
  // the markdown path and adds no layout error entry.
  std::string status;  // "ok" or "error"
  // Width and height reach the Page only when the layout status is "ok".
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::vector<WireElement>> elements;
  // Read only for layouts whose status is "error".
  std::optional<WireError> error;

  static constexpr auto wire_record() {
    using W = WireLayout;
    return wire::record("WireLayout", wire::defaulted<&W::status>("status"),
                        wire::optional<&W::width>("width"), wire::optional<&W::height>("height"),
                        wire::optional<&W::elements>("elements"),
                        wire::optional<&W::error>("error"));
  }
};

struct WirePage {
  // A missing page number reads as 0.
  std::uint32_t page = 0;
  // A missing status reads as empty, so the page is counted as failed.
  std::string status;  // "ok" for a page that succeeded
  std::optional<std::string> markdown;
  // Absent counts as not cached.
  std::optional<bool> cached;
  // Summed only when the record carries no charge of its own.
  std::optional<double> charge_usd;
  std::optional<WireError> error;
  std::optional<WireLayout> layout;

  static constexpr auto wire_record() {
    using W = WirePage;
    return wire::record("WirePage", wire::defaulted<&W::page>("page"),
                        wire::defaulted<&W::status>("status"),
                        wire::optional<&W::markdown>("markdown"),
                        wire::optional<&W::cached>("cached"),
                        wire::optional<&W::charge_usd>("charge_usd"),
                        wire::optional<&W::error>("error"), wire::optional<&W::layout>("layout"));
  }
};

struct TokenUsage {
  // A missing count is written as null in the usage metadata.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;

  static constexpr auto wire_record() {
    using W = TokenUsage;
    return wire::record("TokenUsage", wire::optional<&W::input_tokens>("input_tokens"),
                        wire::optional<&W::output_tokens>("output_tokens"));
  }
};

// A parse request as the service reports it. "has_more" and "next_cursor"
// steer the fetching of result parts and are not read here.
struct ParseRecord {
  // A missing id reads as empty, and then neither errors nor the response carry a job id.
  std::string id;
  // "expired" and "rejected" end conversion before any page is read.
  std::string status;  // "processing", "expired", "rejected", or settled
  std::optional<std::string> model_version;
  std::optional<std::string> price_version;
  std::optional<std::string> mode;
  // Decides the error kind for a rejection, and for a request where no page succeeded.
  std::optional<std::string> error_code;
  // Passed only into the metadata.
  std::optional<std::uint32_t> page_count;
  std::optional<std::vector<WirePage>> pages;
  std::optional<TokenUsage> usage;
  // When present, it takes precedence over the sum of the page charges.
  std::optional<double> charge_usd;
  std::optional<std::string> results_expire_at;

  static constexpr auto wire_record() {
    using W = ParseRecord;
    return wire::record("ParseRecord", wire::defaulted<&W::id>("id"),
                        wire::defaulted<&W::status>("status"),
                        wire::optional<&W::model_version>("model_version"),
                        wire::optional<&W::price_version>("price_version"),
                        wire::optional<&W::mode>("mode"),
                        wire::optional<&W::error_code>("error_code"),
                        wire::optional<&W::page_count>("page_count"),
                        wire::optional<&W::pages>("pages"), wire::optional<&W::usage>("usage"),
                        wire::optional<&W::charge_usd>("charge_usd"),
                        wire::optional<&W::results_expire_at>("results_expire_at"));
  }
};

// Answer of POST {base}/v1/uploads.
struct UploadWire {
  std::string upload_id;
  std::string upload_url;
  // Absent or 0 means the upload skips its size check.
  std::optional<std::uint64_t> max_bytes;

  static constexpr auto wire_record() {
    using W = UploadWire;
    // upload_id and upload_url are required, so a reply without either fails reading and the
    // upload is reported as an unexpected response.
    return wire::record("UploadWire", wire::required<&W::upload_id>("upload_id"),
                        wire::required<&W::upload_url>("upload_url"),
                        wire::optional<&W::max_bytes>("max_bytes"));
  }
};

}  // namespace vantorel::zorvane

// The records of the LlamaParse service's JSON replies (parsing jobs, parse
// results, extraction jobs and the citations inside their field evidence),
// declared once for the strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "wire.hpp"

namespace vantorel::llamaparse {

// ---- Parsing -------------------------------------------------------------------

// Reply of the upload and of every status request.
struct ParsingJob {
  std::string id;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;

  // The record ties each member to its JSON key; `id` and `status` are declared required, while
  // the two error fields may be absent from a reply.
  static constexpr auto wire_record() {
    using W = ParsingJob;
    return wire::record("ParsingJob", wire::required<&W::id>("id"),
                        wire::required<&W::status>("status"),
                        wire::optional<&W::error_code>("error_code"),
                        wire::optional<&W::error_message>("error_message"));
  }
};

// Box of an item, in the unit of its page's width and height; origin at the
// top left.
struct WireBBox {
  // Coordinates are fractions of the page's size, so a box with x = 0.5 and w = 0.25 runs from the
  // middle of the page to three quarters of the way across.
  double x = 0, y = 0, w = 0, h = 0;
  // The only optional key of a box; the four coordinates are declared required.
  std::optional<double> confidence;

  static constexpr auto wire_record() {
    using W = WireBBox;
    return wire::record("WireBBox", wire::required<&W::x>("x"), wire::required<&W::y>("y"),
                        wire::required<&W::w>("w"), wire::required<&W::h>("h"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

struct WireItem {
  // Held as a plain string, not an optional, so readers of `type` cannot tell a missing key from a
  // sent empty one.
  std::string type;
  std::optional<std::string> md;
  std::optional<Json> value;  // only a string is used
  std::optional<std::uint32_t> lvl;
  // The key is spelled "bBox" on the wire, and the member keeps that spelling so the record's key
  // and member name match.
  std::optional<WireBBox> bBox;

  static constexpr auto wire_record() {
    using W = WireItem;
    return wire::record("WireItem", wire::defaulted<&W::type>("type"),
                        wire::optional<&W::md>("md"), wire::optional<&W::value>("value"),
                        wire::optional<&W::lvl>("lvl"), wire::optional<&W::bBox>("bBox"));
  }
};

struct WirePage {
  // Declared required, so the 0 default only shows before a reply has been read.
  std::uint32_t page = 0;
  std::string text;
  std::string md;
  std::vector<WireItem> items;
  // The page's size, which together with `height` turns a WireBBox's fractions into absolute
  // units; each may be missing on its own.
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> status;  // kept for raw only
  std::optional<double> confidence;   // kept for raw only

  static constexpr auto wire_record() {
    using W = WirePage;
    // Text, Markdown and items are declared defaulted rather than optional, so they stay plain
    // members that readers use without a presence check.
    return wire::record("WirePage", wire::required<&W::page>("page"),
                        wire::defaulted<&W::text>("text"), wire::defaulted<&W::md>("md"),
                        wire::defaulted<&W::items>("items"), wire::optional<&W::width>("width"),
                        wire::optional<&W::height>("height"),
                        wire::optional<&W::status>("status"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

struct JobMetadata {
  // Every field of the metadata is optional, so an empty object reads as a JobMetadata with
  // nothing set.
  std::optional<std::uint32_t> job_pages;
  std::optional<double> job_credits_usage;
  std::optional<double> credits_used;
  std::optional<bool> job_is_cache_hit;

  static constexpr auto wire_record() {
    using W = JobMetadata;
    return wire::record("JobMetadata", wire::optional<&W::job_pages>("job_pages"),
                        wire::optional<&W::job_credits_usage>("job_credits_usage"),
                        wire::optional<&W::credits_used>("credits_used"),
                        wire::optional<&W::job_is_cache_hit>("job_is_cache_hit"));
  }
};

// Reply of GET {base}/api/v1/parsing/job/{id}/result/json; a result push
// carries its pages under "json".
struct JsonResult {
  // Read from the "pages" key; a push's "json" key is not covered by this record.
  std::vector<WirePage> pages;
  std::optional<JobMetadata> job_metadata;

  static constexpr auto wire_record() {
    using W = JsonResult;
    return wire::record("JsonResult", wire::defaulted<&W::pages>("pages"),
                        wire::optional<&W::job_metadata>("job_metadata"));
  }
};

// ---- Extraction ------------------------------------------------------------------

// Reply of the file upload.
struct UploadedFile {
  // The only key read from the upload reply; its other keys are not part of this record.
  std::string id;

  static constexpr auto wire_record() {
    return wire::record("UploadedFile", wire::required<&UploadedFile::id>("id"));
  }
};

struct FieldMetadata {
  // Kept as untyped Json; WireCitation below describes the elements of the "citation" arrays
  // inside this tree.
  std::optional<Json> document_metadata;  // the evidence tree beside the data

  static constexpr auto wire_record() {
    return wire::record("FieldMetadata",
                        wire::optional<&FieldMetadata::document_metadata>("document_metadata"));
  }
};

struct ExtractMetadata {
  std::optional<FieldMetadata> field_metadata;
  // The id and tier of the parse run behind the extraction, each optional.
  std::optional<std::string> parse_job_id;
  std::optional<std::string> parse_tier;

  static constexpr auto wire_record() {
    using W = ExtractMetadata;
    return wire::record("ExtractMetadata", wire::optional<&W::field_metadata>("field_metadata"),
                        wire::optional<&W::parse_job_id>("parse_job_id"),
                        wire::optional<&W::parse_tier>("parse_tier"));
  }
};

struct ExtractUsage {
  // Three separate optional credit counts, kept as the service sends them.
  std::optional<double> credits;
  std::optional<double> extract_credits;
  std::optional<double> parse_credits;

  static constexpr auto wire_record() {
    using W = ExtractUsage;
    return wire::record("ExtractUsage", wire::optional<&W::credits>("credits"),
                        wire::optional<&W::extract_credits>("extract_credits"),
                        wire::optional<&W::parse_credits>("parse_credits"));
  }
};

// Reply of the job creation and of every poll.
struct ExtractJob {
  std::string id;
  std::string status;
  std::optional<std::string> error_message;
  // Held as untyped Json, so the extracted data keeps whatever shape the reply gives it.
  std::optional<Json> extract_result;
  std::optional<ExtractMetadata> extract_metadata;
  std::optional<ExtractUsage> usage;

  static constexpr auto wire_record() {
    using W = ExtractJob;
    return wire::record("ExtractJob", wire::required<&W::id>("id"),
                        wire::required<&W::status>("status"),
                        wire::optional<&W::error_message>("error_message"),
                        wire::optional<&W::extract_result>("extract_result"),
                        wire::optional<&W::extract_metadata>("extract_metadata"),
                        wire::optional<&W::usage>("usage"));
  }
};

struct CitationBox {
  // Like WireBBox but without a confidence, and all four coordinates are declared required.
  double x = 0, y = 0, w = 0, h = 0;

  static constexpr auto wire_record() {
    using W = CitationBox;
    return wire::record("CitationBox", wire::required<&W::x>("x"), wire::required<&W::y>("y"),
                        wire::required<&W::w>("w"), wire::required<&W::h>("h"));
  }
};

struct PageDimensions {
  // Both keys are declared required, so a page_dimensions object lacking either one does not read
  // as a PageDimensions.
  double width = 0, height = 0;

  static constexpr auto wire_record() {
    using W = PageDimensions;
    return wire::record("PageDimensions", wire::required<&W::width>("width"),
                        wire::required<&W::height>("height"));
  }
};

// One element of a "citation" array in the evidence tree.
struct WireCitation {
  std::optional<std::uint32_t> page;
  std::optional<std::string> matching_text;
  // Declared defaulted, so a citation without boxes still gives a vector to iterate, and that
  // vector is empty.
  std::vector<CitationBox> bounding_boxes;
  // Sent beside the boxes so they can be related to the size of their page.
  std::optional<PageDimensions> page_dimensions;

  static constexpr auto wire_record() {
    using W = WireCitation;
    return wire::record("WireCitation", wire::optional<&W::page>("page"),
                        wire::optional<&W::matching_text>("matching_text"),
                        wire::defaulted<&W::bounding_boxes>("bounding_boxes"),
                        wire::optional<&W::page_dimensions>("page_dimensions"));
  }
};

}  // namespace vantorel::llamaparse

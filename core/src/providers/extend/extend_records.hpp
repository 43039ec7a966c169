// The records of the Extend service's JSON replies and webhook bodies,
// declared once for the strict reader: the parse run with its output, chunks
// and blocks, the file upload, and the extraction run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "wire.hpp"

namespace vantorel::extend {

// Reply of POST {base}/files/upload.
struct UploadResponse {
  std::string id;

  // Each wire_record names the record for the reader and binds every member to its JSON key,
  // marking it required, optional or defaulted.
  static constexpr auto wire_record() {
    return wire::record("UploadResponse", wire::required<&UploadResponse::id>("id"));
  }
};

// ---- Parse runs --------------------------------------------------------------

struct PageRange {
  // Both ends are required; a range whose start equals its end marks a single-page chunk.
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  static constexpr auto wire_record() {
    return wire::record("PageRange", wire::required<&PageRange::start>("start"),
                        wire::required<&PageRange::end>("end"));
  }
};

struct ChunkMeta {
  // When pageRange is absent, the chunk's blocks go on page 1 and its content is never used as
  // page markdown.
  std::optional<PageRange> page_range;

  static constexpr auto wire_record() {
    return wire::record("ChunkMeta", wire::optional<&ChunkMeta::page_range>("pageRange"));
  }
};

// Edges in the unit of the page size of the block's page.
struct WireBBox {
  // The conversion divides left and right by the page width and top and bottom by the page height,
  // then clamps each result to 0…1.
  double left = 0, top = 0, right = 0, bottom = 0;

  static constexpr auto wire_record() {
    using W = WireBBox;
    return wire::record("WireBBox", wire::required<&W::left>("left"),
                        wire::required<&W::top>("top"), wire::required<&W::right>("right"),
                        wire::required<&W::bottom>("bottom"));
  }
};

struct BlockPage {
  // The page a block is counted on. Its width and height set that page's size only when both are
  // present, and the first block carrying them for a page wins.
  std::uint32_t number = 0;
  std::optional<double> width;
  std::optional<double> height;

  static constexpr auto wire_record() {
    using W = BlockPage;
    return wire::record("BlockPage", wire::required<&W::number>("number"),
                        wire::optional<&W::width>("width"), wire::optional<&W::height>("height"));
  }
};

struct BlockMeta {
  std::optional<BlockPage> page;
  // Copied as the converted block's confidence.
  std::optional<double> avg_ocr_confidence;

  static constexpr auto wire_record() {
    using W = BlockMeta;
    return wire::record("BlockMeta", wire::optional<&W::page>("page"),
                        wire::optional<&W::avg_ocr_confidence>("avgOcrConfidence"));
  }
};

struct WireBlock {
  // An empty or unlisted type string maps to BlockType::other.
  std::string type;
  // Markdown, turned into plain text when text output is requested.
  std::string content;
  std::optional<BlockMeta> metadata;
  // Normalised only when the block's page already has a known size with both sides above zero.
  std::optional<WireBBox> bounding_box;

  static constexpr auto wire_record() {
    using W = WireBlock;
    return wire::record("WireBlock", wire::defaulted<&W::type>("type"),
                        wire::defaulted<&W::content>("content"),
                        wire::optional<&W::metadata>("metadata"),
                        wire::optional<&W::bounding_box>("boundingBox"));
  }
};

struct Chunk {
  std::string type;  // "page" for a page chunk
  // For a single-page page chunk, this becomes that page's markdown, and a later page chunk for
  // the same page replaces it.
  std::string content;
  std::optional<ChunkMeta> metadata;
  std::vector<WireBlock> blocks;

  static constexpr auto wire_record() {
    using W = Chunk;
    return wire::record("Chunk", wire::defaulted<&W::type>("type"),
                        wire::defaulted<&W::content>("content"),
                        wire::optional<&W::metadata>("metadata"),
                        wire::defaulted<&W::blocks>("blocks"));
  }
};

struct PageMeta {
  std::uint32_t number = 0;
  std::optional<double> original_page_width;
  std::optional<double> original_page_height;

  static constexpr auto wire_record() {
    using W = PageMeta;
    return wire::record("PageMeta", wire::required<&W::number>("number"),
                        wire::optional<&W::original_page_width>("originalPageWidth"),
                        wire::optional<&W::original_page_height>("originalPageHeight"));
  }
};

struct OutputMetadata {
  std::optional<std::vector<PageMeta>> pages;

  static constexpr auto wire_record() {
    return wire::record("OutputMetadata", wire::optional<&OutputMetadata::pages>("pages"));
  }
};

// A run's output, inline or downloaded from its outputUrl.
struct Output {
  // Blocks are converted in chunk order, then in block order within each chunk.
  std::vector<Chunk> chunks;
  std::optional<OutputMetadata> metadata;

  static constexpr auto wire_record() {
    return wire::record("Output", wire::defaulted<&Output::chunks>("chunks"),
                        wire::optional<&Output::metadata>("metadata"));
  }
};

struct Metrics {
  // Rounded to a whole page count. A zero, negative or NaN value falls back to the number of pages
  // built.
  std::optional<double> page_count;
  // A non-finite value is stored as null in the response metadata.
  std::optional<double> processing_time_ms;

  static constexpr auto wire_record() {
    using W = Metrics;
    return wire::record("Metrics", wire::optional<&W::page_count>("pageCount"),
                        wire::optional<&W::processing_time_ms>("processingTimeMs"));
  }
};

struct RunUsage {
  // Copied as the response's credits.
  std::optional<double> credits;

  static constexpr auto wire_record() {
    return wire::record("RunUsage", wire::optional<&RunUsage::credits>("credits"));
  }
};

// Reply of POST {base}/parse_runs and GET {base}/parse_runs/{id}; the
// payload of a parse-run webhook body.
struct ParseRun {
  std::string id;
  std::string status;  // "PROCESSED", "FAILED", "CANCELLED", or still running
  std::optional<std::string> failure_reason;
  std::optional<std::string> failure_message;
  std::optional<Output> output;
  std::optional<std::string> output_url;
  std::optional<Metrics> metrics;
  std::optional<RunUsage> usage;
  // file and config are kept as untyped JSON. A string "engine" in config names the model as
  // "extend/" plus the engine.
  std::optional<Json> file;
  std::optional<Json> config;

  static constexpr auto wire_record() {
    using W = ParseRun;
    return wire::record("ParseRun", wire::required<&W::id>("id"),
                        wire::required<&W::status>("status"),
                        wire::optional<&W::failure_reason>("failureReason"),
                        wire::optional<&W::failure_message>("failureMessage"),
                        wire::optional<&W::output>("output"),
                        wire::optional<&W::output_url>("outputUrl"),
                        wire::optional<&W::metrics>("metrics"),
                        wire::optional<&W::usage>("usage"), wire::optional<&W::file>("file"),
                        wire::optional<&W::config>("config"));
  }
};

// ---- Extraction runs ---------------------------------------------------------

struct CitationPage {
  // When the page is absent, the conversion places the citation on page 1 and counts it as page 1
  // for usage.
  std::uint32_t number = 0;
  std::optional<double> width;
  std::optional<double> height;

  static constexpr auto wire_record() {
    using W = CitationPage;
    return wire::record("CitationPage", wire::required<&W::number>("number"),
                        wire::optional<&W::width>("width"), wire::optional<&W::height>("height"));
  }
};

struct Point {
  // Polygon corners in page units; they become a box only when the citation's page has both width
  // and height.
  double x = 0, y = 0;

  static constexpr auto wire_record() {
    return wire::record("Point", wire::required<&Point::x>("x"), wire::required<&Point::y>("y"));
  }
};

struct WireCitation {
  std::optional<CitationPage> page;
  // Empty text is treated the same as absent text.
  std::optional<std::string> reference_text;
  std::vector<Point> polygon;

  static constexpr auto wire_record() {
    using W = WireCitation;
    return wire::record("WireCitation", wire::optional<&W::page>("page"),
                        wire::optional<&W::reference_text>("referenceText"),
                        wire::defaulted<&W::polygon>("polygon"));
  }
};

struct FieldMeta {
  // Takes precedence over logprobs_confidence as a field's confidence.
  std::optional<double> ocr_confidence;
  std::optional<double> logprobs_confidence;
  // Written only into raw; field conversion does not read it.
  std::optional<double> review_agent_score;
  std::vector<WireCitation> citations;

  static constexpr auto wire_record() {
    using W = FieldMeta;
    return wire::record("FieldMeta", wire::optional<&W::ocr_confidence>("ocrConfidence"),
                        wire::optional<&W::logprobs_confidence>("logprobsConfidence"),
                        wire::optional<&W::review_agent_score>("reviewAgentScore"),
                        wire::defaulted<&W::citations>("citations"));
  }
};

struct ExtractOutput {
  Json value;                               // null when missing
  std::map<std::string, FieldMeta> metadata;  // the service's field path to its evidence

  static constexpr auto wire_record() {
    using W = ExtractOutput;
    return wire::record("ExtractOutput", wire::defaulted<&W::value>("value"),
                        wire::defaulted<&W::metadata>("metadata"));
  }
};

struct UsageCharge {
  std::optional<std::string> product;
  // Only charges whose unit is exactly "page" count toward the page total.
  std::optional<std::string> unit;
  // The largest page quantity across all entries is rounded into the page count.
  std::optional<double> quantity;
  std::optional<double> credits;

  static constexpr auto wire_record() {
    using W = UsageCharge;
    return wire::record("UsageCharge", wire::optional<&W::product>("product"),
                        wire::optional<&W::unit>("unit"),
                        wire::optional<&W::quantity>("quantity"),
                        wire::optional<&W::credits>("credits"));
  }
};

struct UsageEntry {
  std::optional<std::string> object;
  std::optional<double> credits;
  std::vector<UsageCharge> charges;

  static constexpr auto wire_record() {
    using W = UsageEntry;
    return wire::record("UsageEntry", wire::optional<&W::object>("object"),
                        wire::optional<&W::credits>("credits"),
                        wire::defaulted<&W::charges>("charges"));
  }
};

struct ExtractUsage {
  // Used as credits only when total_credits is absent.
  std::optional<double> credits;
  std::optional<double> total_credits;
  std::vector<UsageEntry> breakdown;

  static constexpr auto wire_record() {
    using W = ExtractUsage;
    return wire::record("ExtractUsage", wire::optional<&W::credits>("credits"),
                        wire::optional<&W::total_credits>("totalCredits"),
                        wire::defaulted<&W::breakdown>("breakdown"));
  }
};

// Reply of POST {base}/extract_runs and GET {base}/extract_runs/{id}.
struct ExtractRun {
  std::string id;
  // "PROCESSED" means success; "FAILED" and "CANCELLED" end the run as errors, and any other value
  // keeps polling.
  std::string status;
  std::optional<std::string> failure_reason;
  std::optional<std::string> failure_message;
  std::optional<ExtractOutput> output;
  std::optional<ExtractUsage> usage;
  std::optional<Json> file;
  // Copied into response metadata as extend_parse_run_id when present.
  std::optional<std::string> parse_run_id;
  std::optional<std::string> dashboard_url;
  // Recorded in response metadata only when true.
  std::optional<bool> reviewed;

  static constexpr auto wire_record() {
    using W = ExtractRun;
    return wire::record("ExtractRun", wire::required<&W::id>("id"),
                        wire::required<&W::status>("status"),
                        wire::optional<&W::failure_reason>("failureReason"),
                        wire::optional<&W::failure_message>("failureMessage"),
                        wire::optional<&W::output>("output"),
                        wire::optional<&W::usage>("usage"), wire::optional<&W::file>("file"),
                        wire::optional<&W::parse_run_id>("parseRunId"),
                        wire::optional<&W::dashboard_url>("dashboardUrl"),
                        wire::optional<&W::reviewed>("reviewed"));
  }
};

}  // namespace vantorel::extend

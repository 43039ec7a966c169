// The records of the LandingAI parse and extract replies, declared once for
// the strict reader and for the written form that becomes a result's `raw`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json.hpp"
#include "wire.hpp"

namespace vantorel::landingai {

// Edges of a region in page-relative units, as sent.
struct GroundingBox {
  // Each edge reads from its full name or its one-letter alias, and defaults to 0 when missing.
  double left = 0, top = 0, right = 0, bottom = 0;

  static constexpr auto wire_record() {
    using W = GroundingBox;
    return wire::record("GroundingBox", wire::defaulted<&W::left>("left").alias("l"),
                        wire::defaulted<&W::top>("top").alias("t"),
                        wire::defaulted<&W::right>("right").alias("r"),
                        wire::defaulted<&W::bottom>("bottom").alias("b"));
  }
};

struct Grounding {
  // On write, a missing box is kept as null, while type and confidence are left out.
  std::optional<GroundingBox> box;  // written as null when absent
  std::uint32_t page = 0;           // counted from 0
  std::optional<std::string> type;
  std::optional<double> confidence;

  static constexpr auto wire_record() {
    using W = Grounding;
    return wire::record("Grounding", wire::optional<&W::box>("box"),
                        wire::defaulted<&W::page>("page"),
                        wire::optional<&W::type>("type").omit_when_absent(),
                        wire::optional<&W::confidence>("confidence").omit_when_absent());
  }
};

// A chunk's "grounding": one Grounding or a list of them. The list form is
// tried first; a value that is neither fails with one text whatever the
// cause.
struct Groundings {
  // Holds either one Grounding or a list of them, matching the two forms a chunk's grounding can
  // take.
  std::variant<Grounding, std::vector<Grounding>> value;

  static std::expected<Groundings, std::string> wire_from_json(const Json& v) {
    // An array that fails as a list falls through to the single-object read.
    if (v.is_array())
      if (auto list = read_record<std::vector<Grounding>>(v)) return Groundings{std::move(*list)};
    if (auto single = read_record<Grounding>(v)) return Groundings{std::move(*single)};
    return std::unexpected(std::string("data did not match any variant of untagged enum Groundings"));
  }
  static Json wire_to_json(const Groundings& g) {
    return std::visit([](const auto& v) { return write_record(v); }, g.value);
  }
  // The single grounding or the first of the list; none for an empty list.
  const Grounding* first() const {
    if (const auto* one = std::get_if<Grounding>(&value)) return one;
    const auto& list = std::get<std::vector<Grounding>>(value);
    return list.empty() ? nullptr : &list.front();
  }
};

struct Chunk {
  // Also read under "chunk_type" and "chunk_id" through the aliases below. type drives block_type,
  // and id is the key into ParseWire::grounding.
  std::string markdown;  // anchors included
  std::string type;
  std::optional<std::string> id;
  std::optional<Groundings> grounding;

  static constexpr auto wire_record() {
    using W = Chunk;
    return wire::record("Chunk", wire::defaulted<&W::markdown>("markdown"),
                        wire::defaulted<&W::type>("type").alias("chunk_type"),
                        wire::optional<&W::id>("id").alias("chunk_id"),
                        wire::optional<&W::grounding>("grounding"));
  }
};

struct Split {
  // Read from the "class" key; landingai_convert_parse uses only splits whose class is "page".
  std::string class_name;
  std::string identifier;
  std::vector<std::uint32_t> pages;  // counted from 0
  std::string markdown;
  std::vector<std::string> chunks;

  static constexpr auto wire_record() {
    using W = Split;
    return wire::record("Split", wire::defaulted<&W::class_name>("class"),
                        wire::defaulted<&W::identifier>("identifier"),
                        wire::defaulted<&W::pages>("pages"),
                        wire::defaulted<&W::markdown>("markdown"),
                        wire::defaulted<&W::chunks>("chunks"));
  }
};

struct ParseMetadata {
  std::optional<std::string> filename;
  // Defaults to 0 when missing, which landingai_convert_parse treats as unknown.
  std::uint32_t page_count = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> credit_usage;
  std::optional<std::string> job_id;
  std::optional<std::string> version;
  std::vector<std::uint32_t> failed_pages;  // counted from 0

  static constexpr auto wire_record() {
    using W = ParseMetadata;
    return wire::record("ParseMetadata", wire::optional<&W::filename>("filename").omit_when_absent(),
                        wire::defaulted<&W::page_count>("page_count"),
                        wire::optional<&W::duration_ms>("duration_ms").omit_when_absent(),
                        wire::optional<&W::credit_usage>("credit_usage").omit_when_absent(),
                        wire::optional<&W::job_id>("job_id").omit_when_absent(),
                        wire::optional<&W::version>("version").omit_when_absent(),
                        wire::defaulted<&W::failed_pages>("failed_pages"));
  }
};

// Reply of POST {base}/v1/ade/parse.
struct ParseWire {
  std::string markdown;
  std::vector<Chunk> chunks;
  std::vector<Split> splits;
  // Keyed by chunk id and defaulted to empty. map_entry and citation lookup both resolve ids here.
  std::map<std::string, Grounding> grounding;  // by chunk id
  std::optional<ParseMetadata> metadata;

  static constexpr auto wire_record() {
    using W = ParseWire;
    return wire::record("ParseWire", wire::defaulted<&W::markdown>("markdown"),
                        wire::defaulted<&W::chunks>("chunks"),
                        wire::defaulted<&W::splits>("splits"),
                        wire::defaulted<&W::grounding>("grounding"),
                        wire::optional<&W::metadata>("metadata"));
  }
};

struct ExtractMetadata {
  std::optional<double> credit_usage;
  std::optional<std::string> job_id;
  std::optional<std::string> version;
  std::optional<std::string> schema_violation_error;

  static constexpr auto wire_record() {
    using W = ExtractMetadata;
    return wire::record(
        "ExtractMetadata", wire::optional<&W::credit_usage>("credit_usage").omit_when_absent(),
        wire::optional<&W::job_id>("job_id").omit_when_absent(),
        wire::optional<&W::version>("version").omit_when_absent(),
        wire::optional<&W::schema_violation_error>("schema_violation_error").omit_when_absent());
  }
};

// Reply of POST {base}/v1/ade/extract.
struct ExtractWire {
  // Passed unchanged into the extract response's values.
  Json extraction;
  // Walked by landingai_references. Its shape follows the extraction, with reference objects at
  // the leaves.
  Json extraction_metadata;  // references and confidence per field
  std::optional<ExtractMetadata> metadata;

  static constexpr auto wire_record() {
    using W = ExtractWire;
    return wire::record("ExtractWire", wire::defaulted<&W::extraction>("extraction"),
                        wire::defaulted<&W::extraction_metadata>("extraction_metadata"),
                        wire::optional<&W::metadata>("metadata"));
  }
};

}  // namespace vantorel::landingai

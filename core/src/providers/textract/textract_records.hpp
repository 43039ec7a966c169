// The records of Textract's JSON 1.1 replies: a document is a flat list of
// blocks that name each other by Id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "wire.hpp"

namespace vantorel::textract {

// Fractions of the page, as received.
struct BoundingBox {
  // Textract gives each value as a fraction of the page's width or height, so Left 0.25 on a page
  // 1000 pixels wide starts at pixel 250; scale by the page size before drawing.
  double left = 0, top = 0, width = 0, height = 0;

  static constexpr auto wire_record() {
    using W = BoundingBox;
    return wire::record("BoundingBox", wire::defaulted<&W::left>("Left"),
                        wire::defaulted<&W::top>("Top"), wire::defaulted<&W::width>("Width"),
                        wire::defaulted<&W::height>("Height"));
  }
};

struct Geometry {
  // Only BoundingBox is mapped out of the Geometry object.
  std::optional<BoundingBox> bounding_box;

  static constexpr auto wire_record() {
    return wire::record("Geometry", wire::optional<&Geometry::bounding_box>("BoundingBox"));
  }
};

struct Relationship {
  // Textract types such as CHILD or VALUE; each string in ids is the Id of another block in the
  // same reply.
  std::string type;
  std::vector<std::string> ids;

  static constexpr auto wire_record() {
    using W = Relationship;
    return wire::record("Relationship", wire::defaulted<&W::type>("Type"),
                        wire::defaulted<&W::ids>("Ids"));
  }
};

// The question asked of the document in an AnalyzeDocument query, with its alias, as echoed back
// on a query block.
struct WireQuery {
  std::string text;
  std::optional<std::string> alias;

  static constexpr auto wire_record() {
    using W = WireQuery;
    return wire::record("WireQuery", wire::defaulted<&W::text>("Text"),
                        wire::optional<&W::alias>("Alias"));
  }
};

struct WireBlock {
  // The type decides which members below apply: row and column members for table cells,
  // selection_status for selection elements, query for query blocks.
  std::string block_type;
  std::string id;
  std::optional<std::string> text;
  std::optional<double> confidence;  // 0 to 100
  // One-based page number, used to tell pages apart in multipage replies.
  std::optional<std::uint32_t> page;
  std::optional<Geometry> geometry;
  std::vector<Relationship> relationships;
  std::vector<std::string> entity_types;
  std::optional<std::uint32_t> row_index;
  std::optional<std::uint32_t> column_index;
  std::optional<std::uint32_t> row_span;
  std::optional<std::uint32_t> column_span;
  // Rare (selection elements, queries): kept out of line, since a reply
  // holds hundreds of thousands of blocks.
  wire::Boxed<std::string> selection_status;
  wire::Boxed<WireQuery> query;

  static constexpr auto wire_record() {
    using W = WireBlock;
    return wire::record(
        "WireBlock", wire::defaulted<&W::block_type>("BlockType"), wire::defaulted<&W::id>("Id"),
        wire::optional<&W::text>("Text"), wire::optional<&W::confidence>("Confidence"),
        wire::optional<&W::page>("Page"), wire::optional<&W::geometry>("Geometry"),
        wire::defaulted<&W::relationships>("Relationships"),
        wire::defaulted<&W::entity_types>("EntityTypes"),
        wire::optional<&W::row_index>("RowIndex"), wire::optional<&W::column_index>("ColumnIndex"),
        wire::optional<&W::row_span>("RowSpan"), wire::optional<&W::column_span>("ColumnSpan"),
        wire::optional<&W::selection_status>("SelectionStatus"),
        wire::optional<&W::query>("Query"));
  }
};

struct DocumentMetadata {
  // Page count of the whole document, not of this reply.
  std::uint32_t pages = 0;

  static constexpr auto wire_record() {
    return wire::record("DocumentMetadata", wire::defaulted<&DocumentMetadata::pages>("Pages"));
  }
};

// The reply of DetectDocumentText and AnalyzeDocument.
struct WireResponse {
  // Blocks refer to each other only through Relationship ids, so finding a related block takes a
  // search of this vector or an index built over it.
  std::vector<WireBlock> blocks;
  std::optional<DocumentMetadata> document_metadata;
  // The alias lets either operation's key fill this one member, so one record decodes both
  // replies.
  std::optional<std::string> model_version;
  // Warnings stay as raw Json and are not decoded into records.
  std::vector<Json> warnings;

  static constexpr auto wire_record() {
    using W = WireResponse;
    return wire::record(
        "WireResponse", wire::defaulted<&W::blocks>("Blocks"),
        wire::optional<&W::document_metadata>("DocumentMetadata"),
        wire::optional<&W::model_version>("AnalyzeDocumentModelVersion")
            .alias("DetectDocumentTextModelVersion"),
        wire::defaulted<&W::warnings>("Warnings"));
  }
};

// The reply of StartDocumentTextDetection and StartDocumentAnalysis.
struct StartResponse {
  // The only member in these records marked required; its value is what the matching Get call
  // takes to fetch the job's results.
  std::string job_id;

  static constexpr auto wire_record() {
    return wire::record("StartResponse", wire::required<&StartResponse::job_id>("JobId"));
  }
};

// One page of GetDocumentTextDetection / GetDocumentAnalysis: the job's
// members beside those of a WireResponse, in the same object.
struct GetResponse {
  // Textract job states such as IN_PROGRESS, SUCCEEDED or FAILED; status_message gives the reason
  // when a job does not succeed.
  std::optional<std::string> job_status;
  std::optional<std::string> status_message;
  // Present while more pages remain: send it back on the next Get call, and stop once a page comes
  // without it.
  std::optional<std::string> next_token;
  // The members from here down repeat WireResponse's with the same keys; change both lists
  // together or direct and job replies decode differently.
  std::vector<WireBlock> blocks;
  std::optional<DocumentMetadata> document_metadata;
  std::optional<std::string> model_version;
  std::vector<Json> warnings;

  static constexpr auto wire_record() {
    using W = GetResponse;
    return wire::record(
        "GetResponse", wire::optional<&W::job_status>("JobStatus"),
        wire::optional<&W::status_message>("StatusMessage"),
        wire::optional<&W::next_token>("NextToken"), wire::defaulted<&W::blocks>("Blocks"),
        wire::optional<&W::document_metadata>("DocumentMetadata"),
        wire::optional<&W::model_version>("AnalyzeDocumentModelVersion")
            .alias("DetectDocumentTextModelVersion"),
        wire::defaulted<&W::warnings>("Warnings"));
  }
};

}  // namespace vantorel::textract

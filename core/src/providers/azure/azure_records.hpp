// The records of Azure Document Intelligence replies: the analyze operation
// polled on its Operation-Location, its error, and the AnalyzeResult with
// pages, paragraphs, tables, key-value pairs and typed document fields.
// Nothing is required but the operation's status: absent members take their
// defaults, members present with the wrong type fail the whole reply.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "wire.hpp"

namespace vantorel::azure {

// A stretch of the result's content, in code points.
struct Span {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static constexpr auto wire_record() {
    return wire::record("Span", wire::defaulted<&Span::offset>("offset"),
                        wire::defaulted<&Span::length>("length"));
  }
};

struct BoundingRegion {
  std::uint32_t pageNumber = 1;
  std::vector<double> polygon;  // x1, y1, x2, y2, … in the page's unit

  static constexpr auto wire_record() {
    using W = BoundingRegion;
    return wire::record("BoundingRegion", wire::defaulted<&W::pageNumber>("pageNumber"),
                        wire::defaulted<&W::polygon>("polygon"));
  }
};

struct WireWord {
  std::string content;
  std::vector<double> polygon;
  std::optional<Span> span;
  std::optional<double> confidence;

  static constexpr auto wire_record() {
    using W = WireWord;
    return wire::record("WireWord", wire::defaulted<&W::content>("content"),
                        wire::defaulted<&W::polygon>("polygon"), wire::optional<&W::span>("span"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

struct WireLine {
  std::string content;
  std::vector<double> polygon;
  std::vector<Span> spans;

  static constexpr auto wire_record() {
    using W = WireLine;
    return wire::record("WireLine", wire::defaulted<&W::content>("content"),
                        wire::defaulted<&W::polygon>("polygon"),
                        wire::defaulted<&W::spans>("spans"));
  }
};

struct WirePage {
  std::uint32_t pageNumber = 1;
  std::optional<double> angle;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> unit;
  std::vector<Span> spans;
  std::vector<WireWord> words;
  std::vector<WireLine> lines;

  static constexpr auto wire_record() {
    using W = WirePage;
    return wire::record("WirePage", wire::defaulted<&W::pageNumber>("pageNumber"),
                        wire::optional<&W::angle>("angle"), wire::optional<&W::width>("width"),
                        wire::optional<&W::height>("height"), wire::optional<&W::unit>("unit"),
                        wire::defaulted<&W::spans>("spans"), wire::defaulted<&W::words>("words"),
                        wire::defaulted<&W::lines>("lines"));
  }
};

struct WireParagraph {
  std::optional<std::string> role;
  std::string content;
  std::vector<BoundingRegion> boundingRegions;
  std::vector<Span> spans;

  static constexpr auto wire_record() {
    using W = WireParagraph;
    return wire::record("WireParagraph", wire::optional<&W::role>("role"),
                        wire::defaulted<&W::content>("content"),
                        wire::defaulted<&W::boundingRegions>("boundingRegions"),
                        wire::defaulted<&W::spans>("spans"));
  }
};

struct WireCaption {
  std::string content;

  static constexpr auto wire_record() {
    return wire::record("WireCaption", wire::defaulted<&WireCaption::content>("content"));
  }
};

struct WireTableCell {
  std::optional<std::string> kind;
  std::uint64_t rowIndex = 0;
  std::uint64_t columnIndex = 0;
  std::optional<std::uint64_t> rowSpan;
  std::optional<std::uint64_t> columnSpan;
  std::string content;
  std::vector<BoundingRegion> boundingRegions;
  std::vector<Span> spans;

  static constexpr auto wire_record() {
    using W = WireTableCell;
    return wire::record("WireTableCell", wire::optional<&W::kind>("kind"),
                        wire::defaulted<&W::rowIndex>("rowIndex"),
                        wire::defaulted<&W::columnIndex>("columnIndex"),
                        wire::optional<&W::rowSpan>("rowSpan"),
                        wire::optional<&W::columnSpan>("columnSpan"),
                        wire::defaulted<&W::content>("content"),
                        wire::defaulted<&W::boundingRegions>("boundingRegions"),
                        wire::defaulted<&W::spans>("spans"));
  }
};

struct WireTable {
  std::uint64_t rowCount = 0;
  std::uint64_t columnCount = 0;
  std::vector<WireTableCell> cells;
  std::vector<BoundingRegion> boundingRegions;
  std::vector<Span> spans;
  std::optional<WireCaption> caption;

  static constexpr auto wire_record() {
    using W = WireTable;
    return wire::record("WireTable", wire::defaulted<&W::rowCount>("rowCount"),
                        wire::defaulted<&W::columnCount>("columnCount"),
                        wire::defaulted<&W::cells>("cells"),
                        wire::defaulted<&W::boundingRegions>("boundingRegions"),
                        wire::defaulted<&W::spans>("spans"),
                        wire::optional<&W::caption>("caption"));
  }
};

struct WireFigure {
  std::optional<std::string> id;
  std::vector<BoundingRegion> boundingRegions;
  std::vector<Span> spans;
  std::optional<WireCaption> caption;

  static constexpr auto wire_record() {
    using W = WireFigure;
    return wire::record("WireFigure", wire::optional<&W::id>("id"),
                        wire::defaulted<&W::boundingRegions>("boundingRegions"),
                        wire::defaulted<&W::spans>("spans"),
                        wire::optional<&W::caption>("caption"));
  }
};

struct WireKeyValueElement {
  std::string content;
  std::vector<BoundingRegion> boundingRegions;
  std::vector<Span> spans;

  static constexpr auto wire_record() {
    using W = WireKeyValueElement;
    return wire::record("WireKeyValueElement", wire::defaulted<&W::content>("content"),
                        wire::defaulted<&W::boundingRegions>("boundingRegions"),
                        wire::defaulted<&W::spans>("spans"));
  }
};

struct WireKeyValuePair {
  std::optional<WireKeyValueElement> key;
  std::optional<WireKeyValueElement> value;
  std::optional<double> confidence;

  static constexpr auto wire_record() {
    using W = WireKeyValuePair;
    return wire::record("WireKeyValuePair", wire::optional<&W::key>("key"),
                        wire::optional<&W::value>("value"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

// One typed field. Beside its listed members it keeps every other member
// (valueString, valueArray, valueCurrency …) unchanged, so it is read from a
// generic value and accepts only an object.
struct WireField {
  std::optional<std::string> type;
  std::optional<std::string> content;
  std::optional<double> confidence;
  std::vector<Span> spans;
  std::vector<BoundingRegion> boundingRegions;
  std::map<std::string, Json> values;  // the other members, by name

  static std::expected<WireField, std::string> wire_from_json(const Json& value);
  // The value members, then the listed ones that are present.
  static Json wire_to_json(const WireField& field);
};

struct WireDocument {
  std::optional<std::string> docType;
  std::optional<double> confidence;
  std::vector<BoundingRegion> boundingRegions;
  std::vector<Span> spans;
  std::map<std::string, WireField> fields;

  static constexpr auto wire_record() {
    using W = WireDocument;
    return wire::record("WireDocument", wire::optional<&W::docType>("docType"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::defaulted<&W::boundingRegions>("boundingRegions"),
                        wire::defaulted<&W::spans>("spans"), wire::defaulted<&W::fields>("fields"));
  }
};

struct AnalyzeResult {
  std::optional<std::string> apiVersion;
  std::optional<std::string> modelId;
  std::optional<std::string> stringIndexType;
  std::optional<std::string> contentFormat;
  std::string content;
  std::vector<WirePage> pages;
  std::vector<WireParagraph> paragraphs;
  std::vector<WireTable> tables;
  std::vector<WireFigure> figures;
  std::vector<WireKeyValuePair> keyValuePairs;
  std::vector<WireDocument> documents;

  static constexpr auto wire_record() {
    using W = AnalyzeResult;
    return wire::record("AnalyzeResult", wire::optional<&W::apiVersion>("apiVersion"),
                        wire::optional<&W::modelId>("modelId"),
                        wire::optional<&W::stringIndexType>("stringIndexType"),
                        wire::optional<&W::contentFormat>("contentFormat"),
                        wire::defaulted<&W::content>("content"),
                        wire::defaulted<&W::pages>("pages"),
                        wire::defaulted<&W::paragraphs>("paragraphs"),
                        wire::defaulted<&W::tables>("tables"),
                        wire::defaulted<&W::figures>("figures"),
                        wire::defaulted<&W::keyValuePairs>("keyValuePairs"),
                        wire::defaulted<&W::documents>("documents"));
  }
};

struct InnerError {
  std::optional<std::string> code;
  std::optional<std::string> message;

  static constexpr auto wire_record() {
    return wire::record("InnerError", wire::optional<&InnerError::code>("code"),
                        wire::optional<&InnerError::message>("message"));
  }
};

struct AzureError {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> target;
  std::optional<InnerError> innererror;

  static constexpr auto wire_record() {
    using W = AzureError;
    return wire::record("AzureError", wire::optional<&W::code>("code"),
                        wire::optional<&W::message>("message"),
                        wire::optional<&W::target>("target"),
                        wire::optional<&W::innererror>("innererror"));
  }
};

// The reply of every GET on the Operation-Location.
struct AnalyzeOperation {
  std::string status;
  std::optional<std::string> createdDateTime;
  std::optional<std::string> lastUpdatedDateTime;
  std::optional<AzureError> error;
  std::optional<AnalyzeResult> analyzeResult;

  static constexpr auto wire_record() {
    using W = AnalyzeOperation;
    return wire::record("AnalyzeOperation", wire::required<&W::status>("status"),
                        wire::optional<&W::createdDateTime>("createdDateTime"),
                        wire::optional<&W::lastUpdatedDateTime>("lastUpdatedDateTime"),
                        wire::optional<&W::error>("error"),
                        wire::optional<&W::analyzeResult>("analyzeResult"));
  }
};

// An operation reply read from its text: the text is read straight into the
// records; when that fails (a member named twice, a malformed member) it is
// read again as one generic value, so a repeated key keeps its last value and
// a fault is reported without a position, from the key that sorts first.
// A text that is no JSON gives the JSON reader's message in `not_json`.
struct OperationRead {
  std::optional<AnalyzeOperation> operation;
  std::string not_json;     // set when the text is no JSON
  std::string shape_fault;  // set when it is JSON of the wrong shape
};
OperationRead read_analyze_operation(std::string_view text);

}  // namespace vantorel::azure

// Reading Azure operation replies: defaults for what is missing, one fault
// text for what is malformed, the array form of records, repeated keys, and
// typed fields that keep their value members.
#include <gtest/gtest.h>

#include "providers/azure/azure_records.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using azure::AnalyzeResult;
using azure::read_analyze_operation;

// Checks read_analyze_operation, which turns a poll reply text into an operation record. If it
// fails, it reports not_json when the text is not JSON, or shape_fault when the JSON does not fit
// the records. Missing members take defaults, and one malformed member fails the whole reply with
// a single message. Records may also come as arrays read by position, a repeated key keeps its
// last value, and document fields keep their value members in a map. The helpers wrap a result in
// a succeeded envelope, so each test speaks only about analyzeResult.
std::string succeeded(std::string_view result) {
  return R"({"status": "succeeded", "analyzeResult": )" + std::string(result) + "}";
}

AnalyzeResult result_of(std::string_view result_json) {
  auto read = read_analyze_operation(succeeded(result_json));
  // On failure a default result is returned after reporting, so the caller's own expectations
  // still run.
  EXPECT_TRUE(read.operation && read.operation->analyzeResult)
      << read.shape_fault << read.not_json << " for " << result_json;
  if (!read.operation || !read.operation->analyzeResult) return {};
  return *read.operation->analyzeResult;
}

// Requires text that parses as JSON but is rejected by its shape, and hands back that fault
// message.
std::string fault_of(std::string_view text) {
  auto read = read_analyze_operation(text);
  EXPECT_FALSE(read.operation) << text;
  EXPECT_TRUE(read.not_json.empty()) << read.not_json;
  return read.shape_fault;
}

TEST(AzureWire, MissingMembersTakeTheirDefaults) {
  // For the result, an empty array is as good as an empty object; the operation needs its status,
  // so an empty array fails there.
  for (std::string_view empty : {"{}", "[]"}) {
    AnalyzeResult r = result_of(empty);
    EXPECT_EQ(r.content, "");
    EXPECT_TRUE(r.pages.empty() && r.paragraphs.empty() && r.tables.empty() &&
                r.figures.empty() && r.keyValuePairs.empty() && r.documents.empty());
    EXPECT_FALSE(r.apiVersion || r.modelId || r.stringIndexType || r.contentFormat);
  }

  // Keys are case-sensitive, and unknown members are skipped at any depth. A span may be an
  // [offset, length] array, with length defaulting to 0. A null confidence, rowSpan or caption
  // reads as absent, while an empty caption object gives a caption with empty content. A page or
  // region without pageNumber gets 1.
  AnalyzeResult r = result_of(R"({
    "pages": [{"PageNumber": 4, "width": 612, "spans": [[3, 4], [3]],
               "words": [{"content": "a", "confidence": null}]}],
    "tables": [{"cells": [{"rowSpan": null, "content": "x"}], "caption": null},
               {"caption": {}}],
    "paragraphs": [{"boundingRegions": [{}], "unknown": {"deep": [1, {"x": null}]}}]})");
  ASSERT_EQ(r.pages.size(), 1u);
  const auto& page = r.pages[0];
  EXPECT_EQ(page.pageNumber, 1u);  // keys are case-sensitive
  EXPECT_EQ(page.width, 612.0);
  EXPECT_FALSE(page.height);
  ASSERT_EQ(page.spans.size(), 2u);
  EXPECT_EQ(page.spans[0].offset, 3u);
  EXPECT_EQ(page.spans[0].length, 4u);
  EXPECT_EQ(page.spans[1].length, 0u);
  EXPECT_FALSE(page.words.at(0).confidence);
  EXPECT_FALSE(r.tables.at(0).caption);
  EXPECT_FALSE(r.tables[0].cells.at(0).rowSpan);
  ASSERT_TRUE(r.tables.at(1).caption);
  EXPECT_EQ(r.tables[1].caption->content, "");
  EXPECT_EQ(r.paragraphs.at(0).boundingRegions.at(0).pageNumber, 1u);
}

TEST(AzureWire, MalformedMembersFailTheWholeReply) {
  struct Case {
    std::string_view result, fault;
  };
  // Numbers must fit the member's type: a float or 4294967296 fails a u32, and -1 fails a u64.
  // content is not optional, so null fails there, unlike confidence. A span array takes at most
  // two elements, and fields must be a map of field objects.
  const Case cases[] = {
      {R"({"pages": [{"pageNumber": 2.0}]})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"pages": [{"pageNumber": 4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"content": null})", "invalid type: null, expected a string"},
      {R"({"pages": null})", "invalid type: null, expected a sequence"},
      {R"({"pages": [null]})", "invalid type: null, expected struct WirePage"},
      {R"({"tables": [{"cells": [{"rowIndex": -1}]}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"pages": [{"words": [{"polygon": [1, null]}]}]})",
       "invalid type: null, expected f64"},
      {R"({"pages": [{"spans": [[1, 2, 3]]}]})", "invalid length 3, expected fewer elements in array"},
      {R"({"pages": [{"angle": "0"}]})", "invalid type: string \"0\", expected f64"},
      {R"({"pages": [{"unit": 1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"figures": "none"})", "invalid type: string \"none\", expected a sequence"},
      // The key that sorts first is reported, wherever it stands in the text.
      {R"({"pages": null, "content": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"documents": [{"fields": []}]})", "invalid type: sequence, expected a map"},
      {R"({"documents": [{"fields": {"A": ["x"]}}]})",
       "invalid type: sequence, expected struct WireField"},
      {R"({"documents": [{"fields": {"A": {"confidence": "high"}}}]})",
       "invalid type: string \"high\", expected f64"},
      {"7", "invalid type: integer `7`, expected struct AnalyzeResult"},
  };
  // Every result is wrapped as succeeded, so the reported fault comes from inside analyzeResult.
  for (const Case& c : cases) EXPECT_EQ(fault_of(succeeded(c.result)), c.fault) << c.result;
}

TEST(AzureWire, OperationEnvelope) {
  // status is the one required member of the envelope.
  EXPECT_EQ(fault_of(R"({"analyzeResult": null})"), "missing field `status`");
  EXPECT_EQ(fault_of("[]"), "invalid length 0, expected struct AnalyzeOperation with 5 elements");
  EXPECT_EQ(fault_of(R"({"status": 1})"), "invalid type: integer `1`, expected a string");

  // In array form, the positions hold status first, lastUpdatedDateTime third and error fourth.
  // Four elements are read even though the empty array's fault speaks of five. A null error code
  // reads as absent.
  auto read = read_analyze_operation(
      R"(["failed", null, "t", {"code": null, "innererror": {"message": "m"}}])");
  ASSERT_TRUE(read.operation);
  EXPECT_EQ(read.operation->status, "failed");
  EXPECT_EQ(read.operation->lastUpdatedDateTime, "t");
  ASSERT_TRUE(read.operation->error && read.operation->error->innererror);
  EXPECT_FALSE(read.operation->error->code);
  EXPECT_EQ(read.operation->error->innererror->message, "m");

  auto not_json = read_analyze_operation("<html>busy</html>");
  EXPECT_FALSE(not_json.operation);
  // Text that is not JSON sets not_json instead of shape_fault.
  EXPECT_FALSE(not_json.not_json.empty());
}

TEST(AzureWire, RepeatedKeysKeepTheLastValue) {
  auto read = read_analyze_operation(
      R"({"status": "running", "status": "succeeded",
          "analyzeResult": {"content": 1, "content": "abc"}})");
  ASSERT_TRUE(read.operation) << read.shape_fault;
  EXPECT_EQ(read.operation->status, "succeeded");
  EXPECT_EQ(read.operation->analyzeResult->content, "abc");
}

TEST(AzureWire, FieldsKeepTheirValueMembers) {
  AnalyzeResult r = result_of(R"({"documents": [{"docType": "t", "fields": {
      "B": {"type": "currency", "content": "$1", "confidence": 1,
            "valueCurrency": {"amount": 1, "currencySymbol": "$"}, "valueString": null},
      "A": {}}}]})");
  ASSERT_EQ(r.documents.size(), 1u);
  const auto& fields = r.documents[0].fields;
  ASSERT_EQ(fields.size(), 2u);
  // fields is ordered by name, so "A" comes first even though "B" comes first in the text.
  EXPECT_EQ(fields.begin()->first, "A");
  const azure::WireField& b = fields.at("B");
  EXPECT_EQ(b.type, "currency");
  EXPECT_EQ(b.content, "$1");
  EXPECT_EQ(b.confidence, 1.0);
  // Only the two value members go into values, and the null valueString stays null; type, content
  // and confidence have members of their own.
  EXPECT_EQ(b.values.size(), 2u);
  EXPECT_EQ(b.values.at("valueCurrency"), Json::parse(R"({"amount": 1, "currencySymbol": "$"})"));
  EXPECT_TRUE(b.values.at("valueString").is_null());

  // Written back, a field reads as the same field.
  auto again = azure::WireField::wire_from_json(write_record(b));
  // Writing and reading back leaves values, content and confidence unchanged.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->values, b.values);
  EXPECT_EQ(again->content, b.content);
  EXPECT_EQ(again->confidence, b.confidence);
}

TEST(AzureWire, RealRepliesRead) {
  Json recording = test::shared_data_json("azure/layout-url-barcode-2023-10-31-preview.json");
  // The recording's third entry is the final reply of the layout analysis.
  const Json& final_reply = recording["Entries"][2]["ResponseBody"];
  auto layout = read_analyze_operation(to_json_text(final_reply));
  ASSERT_TRUE(layout.operation) << layout.shape_fault;
  const AnalyzeResult& r = *layout.operation->analyzeResult;
  EXPECT_EQ(r.modelId, "prebuilt-layout");
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].words.size(), 240u);
  EXPECT_EQ(r.pages[0].lines.size(), 73u);
  EXPECT_EQ(r.tables.size(), 4u);
  EXPECT_EQ(r.paragraphs.size(), 59u);

  std::string invoice_text = test::shared_data("azure/prebuilt-invoice-2023-07-31.json");
  Json invoice = Json::parse(invoice_text);
  // The invoice recording keeps the reply body under responses, 200, body.
  auto read = read_analyze_operation(to_json_text(invoice["responses"]["200"]["body"]));
  ASSERT_TRUE(read.operation) << read.shape_fault;
  const AnalyzeResult& inv = *read.operation->analyzeResult;
  ASSERT_EQ(inv.documents.size(), 1u);
  EXPECT_EQ(inv.documents[0].fields.size(), 28u);
  EXPECT_EQ(inv.pages.at(0).words.size(), 145u);
}

}  // namespace
}  // namespace vantorel

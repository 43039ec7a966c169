// Azure field extraction: typed field values with evidence by path, the
// layout's key-value pairs when no document was found, narrowing to the
// schema's properties, a real invoice reply, and one extract end to end
// through the fake service.
#include <gtest/gtest.h>

#include "lib.hpp"
#include "providers/azure/azure.hpp"
#include "support/provider_fixture.hpp"
#include "wire.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

// Checks how an Azure analyze result becomes an ExtractResponse: which member of a typed field
// supplies its value, which fields get evidence under a JSON pointer path, how schema properties
// narrow and rename the top-level fields, and when the layout's key-value pairs stand in for
// documents. The helpers parse a result text into an AzureAnalysis with result id "res-7" and
// model id "prebuilt-invoice". They then call azure_extract_response with the name "invoice" and a
// schema. The last test drives run_extract against a fake service that accepts the analysis and
// answers one poll with a recorded invoice reply.
AzureAnalysis analysis_of(std::string_view result_json) {
  auto result = read_record<azure::AnalyzeResult>(result_json);
  // A parse failure is reported here, but an empty AnalyzeResult is still returned, so the calling
  // test goes on and fails on its own expectations instead of dereferencing an error.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return AzureAnalysis{result ? std::move(*result) : azure::AnalyzeResult{}, "res-7",
                       "prebuilt-invoice", std::nullopt};
}

// The default empty-object schema has no "properties", so nothing is narrowed and
// azure_schema_selected_fields comes out false.
ExtractResponse extract(std::string_view result_json, const Json& schema = Json::object()) {
  auto r = azure_extract_response(analysis_of(result_json), "invoice", schema);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  // An empty response on failure lets the caller's expectations fail rather than the test crash.
  return r ? std::move(*r) : ExtractResponse{};
}

// The single page is 10 wide and 20 high, which is what lets a region on page 1 become a
// normalized box: x is divided by 10 and y by 20.
std::string document(std::string_view fields) {
  return R"({"pages": [{"pageNumber": 1, "width": 10, "height": 20}],
             "documents": [{"docType": "invoice", "fields": )" +
         std::string(fields) + "}]}";
}

// The value comes from a fixed priority among members, not their order in the text: valueString
// beats valueNumber whichever comes first, and a null valueString is still taken. A valueArray
// that is not an array, or a valueObject that is not an object, is passed over. Elements and
// members that are field objects resolve the same way, while others are copied as they are.
// content is the fallback, unknown value members are ignored, and an empty field gives null.
TEST(AzureFieldValue, ValueKeysInTheirOrder) {
  struct Case {
    std::string_view field;
    std::string_view value;
  };
  const Case cases[] = {
      {R"({"valueCurrency": {"amount": 5, "currencySymbol": "$"}, "content": "$5"})",
       R"({"amount": 5, "currencySymbol": "$"})"},
      {R"({"content": "abc"})", R"("abc")"},
      {R"({})", "null"},
      {R"({"valueString": "s", "valueNumber": 1})", R"("s")"},
      {R"({"valueNumber": 1.5, "valueString": null})", "null"},
      {R"({"valueArray": {"not": "array"}, "valueObject": [1], "valueInteger": 3})", "3"},
      {R"({"valueArray": [4, {"valueString": "x"}, [1]]})", R"([4, "x", [1]])"},
      {R"({"valueObject": {"a": {"content": "c"}, "b": 2}})", R"({"a": "c", "b": 2})"},
      {R"({"valueSelectionMark": "selected", "valueAddress": {"road": "r"}})", R"("selected")"},
      {R"({"type": "date", "valueDate": "2021-03-04", "content": "3/4/2021"})", R"("2021-03-04")"},
      {R"({"valueUnknown": 1, "content": "c"})", R"("c")"},
  };
  for (const Case& c : cases) {
    auto field = azure::WireField::wire_from_json(Json::parse(c.field));
    ASSERT_TRUE(field) << c.field;
    std::map<std::string, ExtractField> evidence;
    // No case carries a confidence or a bounding region, so nothing is recorded under "/F" or
    // below it.
    EXPECT_EQ(azure_field_value(*field, "/F", {}, evidence), Json::parse(c.value)) << c.field;
    EXPECT_TRUE(evidence.empty()) << c.field;
  }
}

TEST(AzureExtract, FieldsWithEvidenceByPath) {
  ExtractResponse r = extract(document(R"({
    "Total": {"valueCurrency": {"amount": 9}, "content": "$9", "confidence": 0.9},
    "Items": {"valueArray": [
      {"valueObject": {"Amount": {"valueNumber": 3, "confidence": 0.5,
                                  "boundingRegions": [{"pageNumber": 1, "polygon": [1, 2, 5, 2, 5, 4, 1, 4]}]}}},
      {"valueObject": {"Amount": {"valueNumber": 3}}, "confidence": 0.8}]},
    "Signed": {"content": "yes", "boundingRegions": [{"pageNumber": 4, "polygon": [1, 1, 2, 2]}]}})"));
  EXPECT_EQ(r.provider, "azure");
  EXPECT_EQ(r.model, "azure/invoice");
  // data holds plain values: Total keeps its currency object, each Items element resolves its
  // valueObject, and Signed falls back to its content.
  EXPECT_EQ(r.data, Json::parse(R"({"Items": [{"Amount": 3}, {"Amount": 3}],
                                     "Signed": "yes", "Total": {"amount": 9}})"));

  std::vector<std::string> paths;
  for (const auto& [path, field] : r.fields) paths.push_back(path);
  // Paths come out sorted because fields is a map. Only a field with a confidence or a region gets
  // an entry: "/Items/1" has the element's 0.8, while "/Items", "/Items/0" and "/Items/1/Amount"
  // have neither.
  EXPECT_EQ(paths, (std::vector<std::string>{"/Items/0/Amount", "/Items/1", "/Signed", "/Total"}));
  const ExtractField& amount = r.fields.at("/Items/0/Amount");
  EXPECT_EQ(amount.confidence, 0.5);
  ASSERT_EQ(amount.citations.size(), 1u);
  // The polygon [1, 2, 5, 2, 5, 4, 1, 4] spans x 1..5 and y 2..4; over the 10 by 20 page that is
  // {0.1, 0.1, 0.5, 0.2}.
  EXPECT_EQ(amount.citations[0].bbox, (BBox{0.1, 0.1, 0.5, 0.2}));
  // Amount has no content, so its citation carries no text.
  EXPECT_FALSE(amount.citations[0].text);
  EXPECT_EQ(r.fields.at("/Total").confidence, 0.9);
  // Total has a confidence but no region, hence an entry without citations.
  EXPECT_TRUE(r.fields.at("/Total").citations.empty());
  // A region on a page the result has no size for: a citation without a box.
  const ExtractField& signed_ = r.fields.at("/Signed");
  EXPECT_FALSE(signed_.confidence);
  ASSERT_EQ(signed_.citations.size(), 1u);
  EXPECT_EQ(signed_.citations[0].page_number, 4u);
  EXPECT_FALSE(signed_.citations[0].bbox);
  // The citation text is the field's content.
  EXPECT_EQ(signed_.citations[0].text, "yes");

  // usage counts the result's pages; the job id and model id come from the AzureAnalysis, and the
  // doc type comes from the document's docType.
  EXPECT_EQ(r.usage.pages, 1u);
  EXPECT_EQ(r.provider_job_id, "res-7");
  EXPECT_EQ(r.metadata.at("azure_doc_type"), "invoice");
  // The default schema selects nothing, so every field keeps its own name.
  EXPECT_EQ(r.metadata.at("azure_schema_selected_fields"), false);
  EXPECT_EQ(r.metadata.at("azure_model_id"), "prebuilt-invoice");
}

// In these cases, case and the separators "_" and "-" make no difference when a property is
// matched to a field name. For example, "vendor_name", "Invoice-Total" and "invoice_total" all
// find their field. Only whole names match, though: "total" misses InvoiceTotal, and "items" does
// not take ItemsCount. Matched fields move to the property's name, and unmatched properties are
// left out. If nothing matches, or the schema or its properties are not objects, every field stays
// under its own name and selection is reported false.
TEST(AzureExtract, SchemaPropertiesNarrowAndRename) {
  const std::string fields = document(R"({
    "VendorName": {"valueString": "ACME", "confidence": 0.7},
    "InvoiceId": {"valueString": "1"},
    "InvoiceTotal": {"valueNumber": 5, "confidence": 0.6},
    "Items": {"valueArray": [{"valueObject": {"Amount": {"valueNumber": 2, "confidence": 0.4}}}]},
    "ItemsCount": {"valueNumber": 1, "confidence": 0.3}})");
  struct Case {
    std::string name;
    Json schema;
    std::string data;  // empty: every field under its own name
    std::vector<std::string> paths;
    bool selected;
  };
  // Only the top-level key is renamed; paths below it keep the service's names, as
  // "/items/0/Amount" shows.
  const std::vector<Case> cases = {
      {"match and miss", Json::parse(R"({"properties": {"vendor_name": {}, "missing": {}}})"),
       R"({"vendor_name": "ACME"})", {"/vendor_name"}, true},
      {"nested paths keep their names", Json::parse(R"({"properties": {"items": {"type": "array"}}})"),
       R"({"items": [{"Amount": 2}]})", {"/items/0/Amount"}, true},
      {"two properties, one field", Json::parse(R"({"properties": {"Invoice-Total": {}, "invoice_total": {}}})"),
       R"({"Invoice-Total": 5, "invoice_total": 5})", {"/Invoice-Total", "/invoice_total"}, true},
      {"whole names only", Json::parse(R"({"properties": {"total": {}}})"), "", {}, false},
      {"no properties", Json::parse(R"({"type": "object"})"), "", {}, false},
      {"empty properties", Json::parse(R"({"properties": {}})"), "", {}, false},
      {"properties not an object", Json::parse(R"({"properties": ["vendor_name"]})"), "", {}, false},
      {"schema not an object", Json::parse(R"("vendor_name")"), "", {}, false},
  };
  const Json all = Json::parse(R"({"InvoiceId": "1", "InvoiceTotal": 5, "Items": [{"Amount": 2}],
                                   "ItemsCount": 1, "VendorName": "ACME"})");
  for (const Case& c : cases) {
    ExtractResponse r = extract(fields, c.schema);
    // Each case builds a fresh response from the same fields.
    EXPECT_EQ(r.data, c.data.empty() ? all : Json::parse(c.data)) << c.name;
    EXPECT_EQ(r.metadata.at("azure_schema_selected_fields"), c.selected) << c.name;
    if (c.selected) {
      std::vector<std::string> paths;
      for (const auto& [path, field] : r.fields) paths.push_back(path);
      EXPECT_EQ(paths, c.paths) << c.name;
    } else {
      // The four entries are VendorName, InvoiceTotal, Items/0/Amount and ItemsCount, each of
      // which has a confidence.
      EXPECT_EQ(r.fields.size(), 4u) << c.name;  // InvoiceId has no evidence
    }
  }
}

// Keys are trimmed ("  Name: " becomes "Name:") while values stay as written (" Ada"). A pair
// without a value ("Age") or with a blank key is dropped. A value without content gives "" and
// still gets an entry in fields, with no confidence. A repeated key keeps the later pair together
// with its own evidence.
TEST(AzureExtract, KeyValuePairsWithoutDocuments) {
  ExtractResponse r = extract(R"({"pages": [{"pageNumber": 1, "width": 10, "height": 10}],
    "keyValuePairs": [
      {"key": {"content": "  Name: "}, "value": {"content": " Ada",
        "boundingRegions": [{"pageNumber": 1, "polygon": [1, 1, 2, 1, 2, 2, 1, 2]}]}, "confidence": 0.8},
      {"key": {"content": "Age"}},
      {"key": {"content": "  "}, "value": {"content": "blank key"}},
      {"key": {"content": "Flag"}, "value": {}},
      {"key": {"content": "Name:"}, "value": {"content": "Grace"}, "confidence": 0.9}]})");
  EXPECT_EQ(r.data, Json::parse(R"({"Name:": "Grace", "Flag": ""})"));
  EXPECT_FALSE(r.metadata.contains("azure_doc_type"));
  const ExtractField& name = r.fields.at("/Name:");
  EXPECT_EQ(name.confidence, 0.9);  // the later pair replaced the earlier
  // Grace's value has no region, so the replacing entry has no citations.
  EXPECT_TRUE(name.citations.empty());
  EXPECT_TRUE(r.fields.contains("/Flag"));
  EXPECT_FALSE(r.fields.at("/Flag").confidence);

  ExtractResponse first = extract(R"({"pages": [{"pageNumber": 1, "width": 10, "height": 10}],
    "keyValuePairs": [{"key": {"content": "Name:"}, "value": {"content": " Ada",
      "boundingRegions": [{"polygon": [1, 1, 2, 1, 2, 2, 1, 2]}]}}]})");
  EXPECT_EQ(first.data, Json::parse(R"({"Name:": " Ada"})"));
  // A region without pageNumber counts as page 1. On the 10 by 10 page, the polygon from 1 to 2 on
  // both axes gives {0.1, 0.1, 0.2, 0.2}, and the citation text is the untrimmed value.
  const ExtractField& ada = first.fields.at("/Name:");
  ASSERT_EQ(ada.citations.size(), 1u);
  EXPECT_EQ(ada.citations[0].text, " Ada");
  EXPECT_EQ(ada.citations[0].bbox, (BBox{0.1, 0.1, 0.2, 0.2}));

  // Documents win, even one without fields.
  ExtractResponse docs = extract(R"({"documents": [{}],
    "keyValuePairs": [{"key": {"content": "K"}, "value": {"content": "V"}}]})");
  // The document has no fields, so data and evidence are empty; with no docType there is no
  // azure_doc_type either.
  EXPECT_EQ(docs.data, Json::object());
  EXPECT_TRUE(docs.fields.empty());
  EXPECT_FALSE(docs.metadata.contains("azure_doc_type"));
}

TEST(AzureExtract, NothingToExtractFails) {
  // With neither documents nor key-value pairs, content and a page alone are not enough, and the
  // call fails with a retryable provider error.
  auto r = azure_extract_response(analysis_of(R"({"content": "x", "pages": [{}]})"), "invoice",
                                  Json::object());
  EXPECT_EQ(test::failure_of(r),
            test::provider_error("azure", ErrorKind::provider,
                                 "analysis returned no documents; azure extract needs a prebuilt "
                                 "extraction model or a custom model",
                                 true));
}

TEST(AzureExtract, RealInvoiceThroughTheService) {
  // Unsetting these keeps the key and endpoint of the request built for the fake.
  test::unset_env({"AZURE_DOCUMENT_INTELLIGENCE_KEY", "AZURE_DOCUMENT_INTELLIGENCE_ENDPOINT"});
  test::TimeScale fast(0.001);
  Json invoice = test::shared_data_json("azure/prebuilt-invoice-2023-07-31.json");
  FakeHttpServer fake;
  const std::string result_path =
      "/documentintelligence/documentModels/prebuilt-invoice/analyzeResults/"
      "3b31320d-8bab-4f88-b19c-2322a7f11034";
  // The accepted POST points Operation-Location at the result path on the fake; the last segment
  // of that path becomes provider_job_id.
  fake.route("POST", "/documentintelligence/documentModels/prebuilt-invoice:analyze",
             FakeResponse::text(202, "").with_header("Operation-Location",
                                                     fake.url(result_path + "?api-version=2024-11-30")));
  fake.route("GET", result_path,
             FakeResponse::json(200, to_json_text(invoice["responses"]["200"]["body"])));

  ExtractRequest request = test::fake_extract_request(
      fake, "azure/invoice",
      Json::parse(R"({"type": "object", "properties": {"vendor_name": {"type": "string"},
                      "invoice_total": {"type": "number"}, "items": {"type": "array"}}})"));
  // query_fields adds queryFields to features and lists the field names, as the target checked
  // below shows.
  request.request.provider_options = Json::parse(R"({"query_fields": ["PONumber"]})");
  auto r = run_sync(run_extract(request));
  ASSERT_TRUE(r.has_value()) << error_display(r.error());

  EXPECT_EQ(fake.requests().at(0).target,
            "/documentintelligence/documentModels/prebuilt-invoice:analyze?api-version=2024-11-30&"
            "stringIndexType=unicodeCodePoint&outputContentFormat=text&features=queryFields&"
            "queryFields=PONumber");
  EXPECT_EQ(r->provider_job_id, "3b31320d-8bab-4f88-b19c-2322a7f11034");
  // azure_doc_type is the reply's own docType, not the name passed in.
  EXPECT_EQ(r->metadata.at("azure_doc_type"), "prebuilt:invoice");
  // All three schema properties match a field, so selection is reported.
  EXPECT_EQ(r->metadata.at("azure_schema_selected_fields"), true);
  EXPECT_EQ(r->data.at("vendor_name"), "CONTOSO LTD.");
  EXPECT_EQ(r->data.at("invoice_total"), 110);
  ASSERT_EQ(r->data.at("items").size(), 3u);
  EXPECT_EQ(r->data["items"][0]["Amount"], 60);
  EXPECT_EQ(r->data["items"][0]["Date"], "2021-03-04");
  // Only the three matched fields remain in data.
  EXPECT_EQ(r->data.size(), 3u);

  const ExtractField& amount = r->fields.at("/items/0/Amount");
  EXPECT_EQ(amount.confidence, 0.902);
  ASSERT_EQ(amount.citations.size(), 1u);
  EXPECT_EQ(amount.citations[0].text, "$60.00");
  ASSERT_TRUE(amount.citations[0].bbox);
  // Box coordinates divide by the recorded page's size, 8.5 wide and 11 high; for example, x0 is
  // 7.4642 / 8.5.
  EXPECT_NEAR(amount.citations[0].bbox->x0, 7.4642 / 8.5, 1e-12);
  EXPECT_NEAR(amount.citations[0].bbox->y1, 5.8215 / 11, 1e-12);
  EXPECT_FALSE(r->fields.contains("/items"));  // the array has no confidence and no region
  // The element has a confidence of its own, unlike the array.
  EXPECT_EQ(r->fields.at("/items/0").confidence, 0.955);
  EXPECT_EQ(r->usage.pages, 1u);
}

}  // namespace
}  // namespace vantorel

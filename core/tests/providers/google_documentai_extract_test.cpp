// Entities turned into extracted JSON: keys by type, repeated types as arrays,
// nested properties, normalized values, JSON Pointer paths with their
// confidences and citations; the extract call end to end against the fake,
// and real processor output.
#include <gtest/gtest.h>

#include "lib.hpp"
#include "providers/google_documentai/google_documentai.hpp"
#include "support/provider_fixture.hpp"
#include "wire.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;

struct Extracted {
  Json data;
  std::map<std::string, ExtractField> fields;
};

// Parses the text as JSON and reads it as a list of entities, then builds the data and field map
// with an empty path prefix, which gives top-level paths such as "/invoice_id". A failed parse or
// read is recorded as a test failure, not an abort. The call then runs on an empty list, so each
// test still reaches its own checks.
Extracted extract_entities(std::string_view entities_json) {
  auto value = read_json_value(entities_json);
  EXPECT_TRUE(value.has_value()) << entities_json;
  // The empty error message here means a JSON failure is reported once, by the check above, and
  // not again by the check below.
  auto entities = value ? read_record<std::vector<google_documentai::Entity>>(*value)
                        : std::unexpected(std::string());
  EXPECT_TRUE(entities.has_value()) << (entities ? "" : entities.error());
  Extracted out;
  out.data = google_documentai_entity_value(entities ? *entities : std::vector<google_documentai::Entity>{}, "",
                                            out.fields);
  return out;
}

// The fields member is a std::map, so paths come back in byte order: "/line_item/0" before
// "/line_item/0/amount" before "/total". Every expected vector in these tests is written in that
// order.
std::vector<std::string> paths(const Extracted& e) {
  std::vector<std::string> out;
  for (const auto& [path, field] : e.fields) out.push_back(path);
  return out;
}

TEST(GoogleDocumentAiEntities, KeysPathsAndRepeats) {
  auto one = extract_entities(R"([{"type":"invoice_id","mentionText":"INV-7","confidence":0.98}])");
  EXPECT_EQ(one.data, Json::parse(R"({"invoice_id":"INV-7"})"));
  ASSERT_EQ(paths(one), std::vector<std::string>{"/invoice_id"});
  EXPECT_EQ(one.fields["/invoice_id"].confidence, 0.98);
  EXPECT_TRUE(one.fields["/invoice_id"].citations.empty());

  // Two line_item entities with a total between them. A repeated type becomes one array in order
  // of appearance, and the total in between does not split it into two.
  auto items = extract_entities(R"([
    {"type":"line_item","confidence":0.9,"properties":[
       {"type":"amount","mentionText":"5","confidence":0.7},{"type":"description","mentionText":"Pen","confidence":0.6}]},
    {"type":"total","mentionText":"12","confidence":1},
    {"type":"line_item","confidence":0.8,"properties":[{"type":"amount","mentionText":"7","confidence":0.5}]}])");
  EXPECT_EQ(items.data, Json::parse(R"({"line_item":[{"amount":"5","description":"Pen"},{"amount":"7"}],"total":"12"})"));
  // Each line_item has a confidence, so it gets its own path beside the paths of its properties.
  // Array members are addressed by index: "/line_item/1/amount" is the amount of the second item.
  EXPECT_EQ(paths(items), (std::vector<std::string>{"/line_item/0", "/line_item/0/amount", "/line_item/0/description",
                                                    "/line_item/1", "/line_item/1/amount", "/total"}));
  EXPECT_EQ(items.fields["/line_item/1/amount"].confidence, 0.5);

  // With only one line_item the value stays an object, not a one-element array, so the property
  // path has no index. The parent has no confidence and no citation, so "/line_item" itself gets
  // no entry.
  auto single = extract_entities(R"([{"type":"line_item","properties":[{"type":"amount","mentionText":"5","confidence":0.7}]}])");
  EXPECT_EQ(paths(single), std::vector<std::string>{"/line_item/amount"});  // no confidence, no citation: no entry

  // The data key keeps the raw type. The path escapes it as a JSON Pointer token: "~" becomes "~0"
  // and "/" becomes "~1", so "a/b~c" gives "/a~1b~0c".
  auto escaped = extract_entities(R"([{"type":"a/b~c","mentionText":"x","confidence":0.5}])");
  EXPECT_EQ(escaped.data, Json::parse(R"({"a/b~c":"x"})"));
  EXPECT_EQ(paths(escaped), std::vector<std::string>{"/a~1b~0c"});

  // A missing type and the literal type "unknown" land under the same key. Both lists therefore
  // give one two-element array.
  for (std::string_view list : {R"([{"mentionText":"a","confidence":1},{"mentionText":"b","confidence":1}])",
                                R"([{"mentionText":"a","confidence":1},{"type":"unknown","mentionText":"b","confidence":1}])"}) {
    auto untyped = extract_entities(list);
    EXPECT_EQ(untyped.data, Json::parse(R"({"unknown":["a","b"]})")) << list;
    EXPECT_EQ(paths(untyped), (std::vector<std::string>{"/unknown/0", "/unknown/1"})) << list;
  }

  // An entity with a type but no mention, confidence or anchor gives an empty string and no field
  // entry. An empty list gives an empty object.
  auto bare = extract_entities(R"([{"type":"note"}])");
  EXPECT_EQ(bare.data, Json::parse(R"({"note":""})"));
  EXPECT_TRUE(bare.fields.empty());
  EXPECT_EQ(extract_entities("[]").data, Json::object());
}

TEST(GoogleDocumentAiEntities, NormalizedValues) {
  struct Case {
    std::string normalized;
    std::string want;
  };
  // Each case maps a normalizedValue to the value stored for the entity. A structured date, money,
  // address or datetime object takes the normalized "text", unless it has its own text, which
  // wins. A typed member that is not an object is used as it stands and the text is dropped. Where
  // two typed members are present, the cases fix the winner: booleanValue over integerValue even
  // when null, and floatValue over moneyValue. Text alone is used only when it is a non-empty
  // string. Otherwise the mention text is used.
  const Case cases[] = {
      {R"({"dateValue":{"year":2024,"month":3,"day":5},"text":"2024-03-05"})",
       R"({"year":2024,"month":3,"day":5,"text":"2024-03-05"})"},
      {R"({"dateValue":{"year":2024}})", R"({"year":2024})"},
      {R"({"dateValue":{"year":2024,"text":"own"},"text":"other"})", R"({"year":2024,"text":"own"})"},
      {R"({"moneyValue":{"units":"9","currencyCode":"USD"},"text":"$9"})",
       R"({"units":"9","currencyCode":"USD","text":"$9"})"},
      {R"({"moneyValue":"9 USD","text":"$9"})", R"("9 USD")"},
      {R"({"addressValue":{"locality":"Helena"},"text":7})", R"({"locality":"Helena","text":7})"},
      {R"({"datetimeValue":{"hours":16},"text":"16:42"})", R"({"hours":16,"text":"16:42"})"},
      {R"({"integerValue":5,"text":"five"})", "5"},
      {R"({"booleanValue":null,"integerValue":5})", "null"},
      {R"({"floatValue":2.5,"moneyValue":{"units":"2"}})", "2.5"},
      {R"({"signatureValue":true})", "true"},
      {R"({"text":"1968-08-04"})", R"("1968-08-04")"},
      {R"({"text":""})", R"("mention")"},
      {R"({"text":3})", R"("mention")"},
      {R"({})", R"("mention")"},
  };
  for (const Case& c : cases) {
    // Every case uses the mention text "mention", so a want of "mention" marks the fallback to
    // mentionText.
    auto e = extract_entities(R"([{"type":"v","mentionText":"mention","normalizedValue":)" + c.normalized + "}]");
    EXPECT_EQ(e.data["v"], Json::parse(c.want)) << c.normalized;
  }
}

TEST(GoogleDocumentAiEntities, Citations) {
  // The first pageRef has no page, so it reads as index 0 and is cited as page 1. Its normalized x
  // of -0.05 is clamped to 0 and 1.1 to 1. The string page "2" is read as index 2 and cited as
  // page 3. The second entity's page index is the largest unsigned 64-bit value.
  auto e = extract_entities(R"([
    {"type":"total","mentionText":"12.00","pageAnchor":{"pageRefs":[
      {"boundingPoly":{"normalizedVertices":[{"x":-0.05,"y":0.2},{"x":1.1,"y":0.3}]}},
      {"page":"2","boundingPoly":{"vertices":[{"x":10,"y":10}]}}]}},
    {"type":"name","pageAnchor":{"pageRefs":[{"page":18446744073709551615}]}}])");
  const ExtractField& total = e.fields["/total"];
  // The total has no confidence but does have citations, so it still gets a field entry.
  EXPECT_FALSE(total.confidence);
  ASSERT_EQ(total.citations.size(), 2u);
  EXPECT_EQ(total.citations[0].page_number, 1u);
  EXPECT_EQ(total.citations[0].bbox, (BBox{0.0, 0.2, 1.0, 0.3}));
  EXPECT_EQ(total.citations[0].text, "12.00");
  EXPECT_EQ(total.citations[1].page_number, 3u);
  EXPECT_FALSE(total.citations[1].bbox);  // pixel points cannot be placed without a page size
  EXPECT_EQ(total.citations[1].text, "12.00");
  // No mention: no citation text; a page index beyond any page count is held at the largest.
  const ExtractField& name = e.fields["/name"];
  ASSERT_EQ(name.citations.size(), 1u);
  EXPECT_FALSE(name.citations[0].text);
  EXPECT_EQ(name.citations[0].page_number, std::numeric_limits<std::uint32_t>::max());
}

// Route the fake answers on. The project "p" and processor "abc" in it match the provider options
// set by request().
constexpr std::string_view kProcess = "/v1/projects/p/locations/us/processors/abc:process";

class DocumentAiExtract : public ::testing::Test {
 protected:
  // Clears every Document AI environment variable, so no token, project, location, processor or
  // base URL from the environment reaches these runs.
  void SetUp() override {
    test::unset_env({"GOOGLE_DOCUMENTAI_ACCESS_TOKEN", "GOOGLE_DOCUMENTAI_PROJECT",
                     "GOOGLE_DOCUMENTAI_LOCATION", "GOOGLE_DOCUMENTAI_PROCESSOR_ID",
                     "GOOGLE_DOCUMENTAI_BASE_URL"});
  }

  // Builds a request aimed at the fake server for model "google_documentai/form" with the given
  // schema, then supplies the project and processor through provider options.
  ExtractRequest request(Json schema = Json::object()) const {
    ExtractRequest r = test::fake_extract_request(fake, "google_documentai/form", std::move(schema));
    r.request.provider_options = Json{{"project", "p"}, {"processor_id", "abc"}};
    return r;
  }

  FakeHttpServer fake;
};

TEST_F(DocumentAiExtract, ProcessorEntitiesDecideTheFields) {
  const std::string reply =
      R"({"document":{"pages":[{},{}],"entities":[{"type":"invoice_id","mentionText":"INV-7","confidence":0.98}]}})";
  fake.route("POST", std::string(kProcess), FakeResponse::json(200, reply));

  ExtractRequest plain = request();
  plain.request.include_raw = true;
  // With include_raw set, raw must equal the reply exactly. The page count of 2 comes from the
  // length of the reply's pages array.
  auto r = run_sync(run_extract(plain));
  ASSERT_TRUE(r.has_value()) << error_display(r.error());
  EXPECT_EQ(r->provider, "google_documentai");
  EXPECT_EQ(r->model, "google_documentai/form");
  EXPECT_EQ(r->data, Json::parse(R"({"invoice_id":"INV-7"})"));
  EXPECT_EQ(r->fields.at("/invoice_id").confidence, 0.98);
  EXPECT_EQ(r->usage.pages, 2u);
  EXPECT_EQ(r->metadata.at("google_documentai_schema_source"), "processor");
  EXPECT_EQ(r->raw, Json::parse(reply));

  // The caller's schema, instructions and citations flag change nothing.
  ExtractRequest guided = request(Json::parse(R"({"type":"object","properties":{"total":{"type":"number"}}})"));
  guided.instructions = "only the total";
  guided.citations = false;
  auto g = run_sync(run_extract(guided));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->data, r->data);
  EXPECT_EQ(g->fields.size(), r->fields.size());
  // Index 0 is the plain call and index 1 the guided one. Equal bodies show that the schema,
  // instructions and citations flag were not sent.
  EXPECT_EQ(test::body_json(fake.requests_to(kProcess)[0]), test::body_json(fake.requests_to(kProcess)[1]));
}

TEST_F(DocumentAiExtract, NoEntitiesIsAWarningNotAFailure) {
  fake.route("POST", std::string(kProcess), FakeResponse::json(200, R"({"document":{"text":"x"}})"));
  test::LogCapture logs;
  // The reply has no pages array, yet usage still counts one page. The warning must be logged
  // exactly once.
  auto r = run_sync(run_extract(request()));
  ASSERT_TRUE(r.has_value()) << error_display(r.error());
  EXPECT_EQ(r->data, Json::object());
  EXPECT_TRUE(r->fields.empty());
  EXPECT_EQ(r->usage.pages, 1u);
  EXPECT_EQ(r->metadata.at("google_documentai_schema_source"), "processor");
  EXPECT_EQ(logs.lines_with("google_documentai: processor returned no entities — is the configured processor "
                            "an extractor (form parser, prebuilt or custom extractor)?")
                .size(),
            1u);
}

TEST(GoogleDocumentAiRealOutput, InvoiceEntities) {
  auto value = read_json_value(test::shared_data("google/invoice.json"));
  ASSERT_TRUE(value.has_value());
  auto doc = read_record<google_documentai::WireDocument>(*value);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // Runs the extractor on a stored real invoice reply with the "prebuilt" model name and no second
  // member.
  auto extracted = google_documentai_extract_document(ProcessedDocument{*doc, std::nullopt}, "prebuilt");
  ASSERT_TRUE(extracted.has_value());
  const Json& data = extracted->data;
  EXPECT_EQ(extracted->usage.pages, 1u);
  ASSERT_TRUE(data["line_item"].is_array());
  ASSERT_EQ(data["line_item"].size(), 6u);
  const Json& first = data["line_item"][0];
  // Property keys keep the full processor type, "line_item/description", not just "description".
  // In the path the "/" is escaped, giving "line_item~1amount".
  EXPECT_EQ(first["line_item/description"], "12 ft HDMI cable");
  EXPECT_EQ(first["line_item/quantity"], "12");
  // The money value keeps the normalized units and nanos, and adds the normalized text.
  EXPECT_EQ(first["line_item/amount"], Json::parse(R"({"units":"119","nanos":880000000,"text":"119.88"})"));
  const ExtractField& amount = extracted->fields.at("/line_item/0/line_item~1amount");
  ASSERT_EQ(amount.citations.size(), 1u);
  EXPECT_EQ(amount.citations[0].page_number, 1u);
  EXPECT_EQ(amount.citations[0].text, "119.88");
  EXPECT_TRUE(amount.citations[0].bbox);
  // Six line items give indices 0 to 5.
  EXPECT_TRUE(extracted->fields.contains("/line_item/5"));

  auto dl_value = read_json_value(test::shared_data("google/driver-license.json"));
  ASSERT_TRUE(dl_value.has_value());
  auto dl = read_record<google_documentai::WireDocument>(*dl_value);
  ASSERT_TRUE(dl.has_value()) << dl.error();
  auto license = google_documentai_extract_document(ProcessedDocument{*dl, std::nullopt}, "prebuilt");
  ASSERT_TRUE(license.has_value());
  // Keys with spaces are kept as the processor wrote them. Portrait has no mention text, so its
  // value is "", but it still carries a page-1 citation.
  EXPECT_EQ(license->data["Date Of Birth"], Json::parse(R"({"year":1968,"month":8,"day":4,"text":"1968-08-04"})"));
  EXPECT_EQ(license->data["Family Name"], "SAMPLE");
  EXPECT_EQ(license->data["Portrait"], "");
  EXPECT_EQ(license->fields.at("/Portrait").citations.at(0).page_number, 1u);
}

}  // namespace
}  // namespace vantorel

// Which Azure model id and which analyze query a request gives, without any
// network: the model table and its override, every query parameter with its
// option key, default and encoding.
#include <gtest/gtest.h>

#include "providers/azure/azure.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

// Checks, without any network, azure_model_to_id and azure_query_params. A short model name maps
// through a fixed table unless provider_options gives a model_id. The query is built from the
// mode, the request's pages and language, and option keys. request_with makes a PDF-bytes request
// for azure/layout with the given options text, and query_of joins the built pairs with
// query_string.
DocumentRequest request_with(std::string_view options_json) {
  DocumentRequest r;
  r.input = test::pdf_bytes_input();
  r.model = "azure/layout";
  // An empty text leaves provider_options unset, so every default applies.
  if (!options_json.empty()) r.provider_options = Json::parse(options_json);
  return r;
}

std::string query_of(const DocumentRequest& r, Mode mode) {
  auto pairs = azure_query_params(r, mode);
  EXPECT_TRUE(pairs.has_value()) << (pairs ? "" : pairs.error().message);
  // A failed build yields "", which no expected query equals.
  return pairs ? query_string(*pairs) : "";
}

// Every query starts with this unless the api_version or string_index_type options change it.
constexpr std::string_view kBase = "api-version=2024-11-30&stringIndexType=unicodeCodePoint&";

TEST(AzureOptions, ModelIds) {
  struct Case {
    std::string_view model, options, id;
  };
  // A string model_id is trimmed and overrides the table. A blank model_id, a non-string one, or
  // options that are not an object fall back to the table entry.
  const Case cases[] = {
      {"read", "", "prebuilt-read"},
      {"layout", "", "prebuilt-layout"},
      {"invoice", "", "prebuilt-invoice"},
      {"receipt", "", "prebuilt-receipt"},
      {"id_document", "", "prebuilt-idDocument"},
      {"tax_us_w2", "", "prebuilt-tax.us.w2"},
      {"layout", R"({"model_id": "  my-model \t"})", "my-model"},
      {"custom", R"({"model_id": "my-model"})", "my-model"},
      {"layout", R"({"model_id": "   "})", "prebuilt-layout"},
      {"read", R"({"model_id": 7})", "prebuilt-read"},
      {"read", R"(["model_id"])", "prebuilt-read"},
  };
  for (const Case& c : cases) {
    auto id = azure_model_to_id(request_with(c.options), c.model);
    ASSERT_TRUE(id.has_value()) << c.model << " " << c.options;
    EXPECT_EQ(*id, c.id) << c.model << " " << c.options;
  }

  // Names are matched exactly, so "Read" is unknown. The blank model_id given to both counts as
  // absent, so custom has no id. Both failures are non-retryable unsupported_model errors.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"custom", R"(azure/custom needs the model id: provider_options={"model_id": "<your custom model>"})"},
      {"Read", "azure: unknown model 'Read'"},
  };
  for (const auto& [model, message] : failures) {
    auto id = azure_model_to_id(request_with(R"({"model_id": " "})"), model);
    EXPECT_EQ(test::failure_of(id),
              test::provider_error("azure", ErrorKind::unsupported_model, std::string(message),
                                   false));
  }
}

TEST(AzureOptions, QueryParameters) {
  struct Case {
    Mode mode;
    std::string_view options;
    std::optional<std::string> pages, language;
    std::string query;  // after api-version and stringIndexType, unless it starts with "api"
  };
  // Parse asks for markdown and the other modes for text, unless output_content_format says
  // otherwise; a null there keeps the default. Page selections lose spaces, an open end becomes
  // 2000 ("5-" gives 5-2000), and a one-page range shrinks to its page ("2-2" gives 2). A
  // non-empty query_fields adds queryFields to features once, even if it is already listed.
  const Case cases[] = {
      {Mode::parse, "", {}, {}, "outputContentFormat=markdown"},
      {Mode::ocr, "", "1-3,7", "en-US",
       "outputContentFormat=text&pages=1-3%2C7&locale=en-US"},
      {Mode::extract, R"({"query_fields": ["InvoiceId", "VendorName"], "features": "ocrHighResolution"})",
       {}, {},
       "outputContentFormat=text&features=ocrHighResolution%2CqueryFields&"
       "queryFields=InvoiceId%2CVendorName"},
      {Mode::parse, R"({"api_version": ""})", {}, {},
       "api-version=&stringIndexType=unicodeCodePoint&outputContentFormat=markdown"},
      {Mode::parse, R"({"api_version": 3, "string_index_type": "utf16CodeUnit"})", {}, {},
       "api-version=2024-11-30&stringIndexType=utf16CodeUnit&outputContentFormat=markdown"},
      {Mode::ocr, R"({"output_content_format": "markdown"})", {}, {},
       "outputContentFormat=markdown"},
      {Mode::ocr, R"({"output_content_format": null})", "5-", {},
       "outputContentFormat=text&pages=5-2000"},
      {Mode::ocr, "", "2-2, 3-3,4-6", {}, "outputContentFormat=text&pages=2%2C3%2C4-6"},
      {Mode::ocr, R"({"features": ["queryFields"], "query_fields": "A"})", {}, {},
       "outputContentFormat=text&features=queryFields&queryFields=A"},
      {Mode::ocr, R"({"features": "barcodes", "query_fields": []})", {}, {},
       "outputContentFormat=text&features=barcodes"},
      {Mode::ocr, R"({"features": "a,b"})", {}, {}, "outputContentFormat=text&features=a%2Cb"},
      {Mode::ocr, R"({"features": ["a", "b"]})", {}, {}, "outputContentFormat=text&features=a%2Cb"},
      {Mode::ocr, R"({"output": [1, true, {"k": 2}]})", {}, {},
       "outputContentFormat=text&output=1%2Ctrue%2C%7B%22k%22%3A2%7D"},
      {Mode::ocr, R"({"features": 5, "output": {}})", {}, {}, "outputContentFormat=text"},
      {Mode::ocr, R"({"locale": "de"})", {}, "fr", "outputContentFormat=text&locale=de"},
      {Mode::ocr, R"({"locale": 1})", {}, "", "outputContentFormat=text&locale="},
      {Mode::ocr, R"({"locale": "é a/b:c"})", {}, {},
       "outputContentFormat=text&locale=%C3%A9%20a%2Fb%3Ac"},
      {Mode::ocr, R"("not an object")", {}, {}, "outputContentFormat=text"},
  };
  // An empty api_version string is sent as given, while a non-string one falls back. A string
  // locale option beats the request language; otherwise the language is used, even when empty.
  // features and output take a string whole, or an array joined by commas with non-strings written
  // as JSON; other types are dropped. Values are percent-encoded, so é becomes its UTF-8 bytes
  // %C3%A9.
  for (const Case& c : cases) {
    DocumentRequest r = request_with(c.options);
    r.pages = c.pages;
    r.language = c.language;
    // Cases that set their own api-version give the whole query; the rest get kBase in front.
    std::string expected = c.query.starts_with("api") ? c.query : std::string(kBase) + c.query;
    EXPECT_EQ(query_of(r, c.mode), expected) << c.options;
  }
}

TEST(AzureOptions, InvalidPageSelectionFails) {
  DocumentRequest r = request_with("");
  // Pages count from 1, so a range starting at 0 is rejected as an input error before any query is
  // built.
  r.pages = "0-2";
  auto pairs = azure_query_params(r, Mode::parse);
  Error e = test::failure_of(pairs);
  EXPECT_EQ(e.kind, ErrorKind::input);
  EXPECT_EQ(e.message, "invalid page selection '0-2' (expected e.g. \"1-3,7\")");
}

TEST(AzureOptions, OptionStringList) {
  // A string stays one item even with commas inside. Array items that are not strings become their
  // JSON text, and any other type, or a missing key, gives nullopt.
  EXPECT_EQ(option_string_list(request_with(R"({"k": "a,b"})"), "k"),
            (std::vector<std::string>{"a,b"}));
  EXPECT_EQ(option_string_list(request_with(R"({"k": ["x", 3, null]})"), "k"),
            (std::vector<std::string>{"x", "3", "null"}));
  EXPECT_EQ(option_string_list(request_with(R"({"k": 3})"), "k"), std::nullopt);
  EXPECT_EQ(option_string_list(request_with(""), "k"), std::nullopt);
}

}  // namespace
}  // namespace vantorel

// Mistral OCR against a fake service on 127.0.0.1: how the document is sent
// (URL, inline data URL, upload then signed URL), the OCR body, retries and
// reply errors; the published reply converted to pages; extract through a
// document annotation.
#include "providers/mistral/mistral.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "document.hpp"
#include "lib.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::form_fields;
using test::provider_error;

// Upload id served by the shared upload reply; the signed-URL route below is built from it, so the
// two must match or the GET finds no route.
constexpr std::string_view kFileId = "e85980c9-409e-4a46-9304-36588f6292b0";
constexpr std::string_view kMinimalReply =
    R"({"pages": [{"index": 0, "markdown": "Hi"}], "model": "mistral-ocr-x",
        "usage_info": {"pages_processed": 1}})";

class MistralTest : public ::testing::Test {
 protected:
  // Clearing both variables keeps the key and service address coming only from the fake request,
  // whatever the shell has set.
  void SetUp() override {
    test::unset_env({"MISTRAL_API_KEY", "MISTRAL_BASE_URL"});
    fake.route("POST", "/v1/files",
               FakeResponse::json(200, test::shared_data("mistral/files_upload_user_example.json")));
    fake.route("GET", "/v1/files/" + std::string(kFileId) + "/url",
               FakeResponse::json(200,
                                  test::shared_data("mistral/files_signed_url_user_example.json")));
    // A one-page reply that every upload or inline path can share; tests needing the full
    // published reply re-route this path.
    fake.route("POST", "/v1/ocr", FakeResponse::json(200, std::string(kMinimalReply)));
  }

  // By default this sends PDF bytes, so the upload path (POST file, GET signed URL, POST OCR) is
  // taken.
  DocumentRequest request(DocumentInput input = test::pdf_bytes_input(),
                          std::string model = "mistral/ocr-latest") {
    return test::fake_request(fake, std::move(model), std::move(input));
  }

  // Expects exactly one OCR call; on none it still returns a null Json so the caller's comparison
  // fails instead of crashing.
  Json ocr_body() const {
    auto sent = fake.requests_to("/v1/ocr");
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : test::body_json(sent.back());
  }

  std::string signed_url() const {
    return test::shared_data_json("mistral/files_signed_url_user_example.json").at("url");
  }

  FakeHttpServer fake;
  test::TimeScale fast{0.0};
};

TEST_F(MistralTest, PdfPathIsUploadedAndThePublishedReplyConverts) {
  // The process id in the folder name keeps test processes running side by side from writing the
  // same file.
  auto dir = std::filesystem::temp_directory_path() / ("vantorel-mistral-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "report.pdf";
  std::ofstream(path) << "%PDF-1.7 body";
  fake.route("POST", "/v1/ocr",
             FakeResponse::json(200, test::shared_data("mistral/ocr_user_example.json")));
  auto r = request(PathInput{path.string()});
  r.pages = "2-3";
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  // Removed before the assertion so a failed parse still leaves no file behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(result.has_value()) << result.error().message;

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& sent : requests)
    EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(test::kTestKey));
  // The first request is the multipart upload: a purpose field, then the file part with the path's
  // base name and a PDF content type.
  auto fields = form_fields(requests[0]);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "purpose");
  EXPECT_EQ(fields[0].value, "ocr");
  EXPECT_EQ(fields[1], (test::FormField{"file", "report.pdf", "application/pdf", "%PDF-1.7 body"}));
  EXPECT_EQ(requests[1].method, "GET");
  // The signed URL is asked for with expiry=1 and a JSON accept header.
  EXPECT_EQ(requests[1].target, "/v1/files/" + std::string(kFileId) + "/url?expiry=1");
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  Json expected = Json::object();
  // The model name "mistral/ocr-latest" is sent with its slash turned into a dash.
  expected["model"] = "mistral-ocr-latest";
  expected["include_image_base64"] = false;
  // The 1-based selection "2-3" goes out as 0-based indexes [1, 2].
  expected["pages"] = Json::array({1, 2});
  // The OCR body points at the signed URL from the second reply, not at the uploaded bytes.
  expected["document"] = {
      {"type", "document_url"}, {"document_url", signed_url()}, {"document_name", "report.pdf"}};
  EXPECT_EQ(ocr_body(), expected);

  // Six pages at indexes 1, 2, 3, 27, 28, 29; two carry one image each.
  std::vector<std::uint32_t> numbers;
  for (const Page& p : result->pages) numbers.push_back(p.page_number);
  // Each page number is the reply's index plus one, so index 27 becomes page 28.
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{2, 3, 4, 28, 29, 30}));
  // Usage follows the reply's pages_processed (29), not the six pages returned.
  EXPECT_EQ(result->usage.pages, 29u);
  EXPECT_EQ(result->metadata.at("mistral_model"), "mistral-ocr-2503-completion");
  EXPECT_EQ(result->metadata.at("mistral_dpi"), Json(200.0));
  // The dpi is kept as a float even though the reply gives it as a whole number.
  EXPECT_TRUE(result->metadata.at("mistral_dpi").is_number_float());
  // Metadata keys appear only for fields the reply carries, and this reply has no doc_size_bytes.
  EXPECT_FALSE(result->metadata.contains("mistral_doc_size_bytes"));
  const Page& second = result->pages[1];
  EXPECT_EQ(second.width, 1700.0);
  EXPECT_EQ(second.height, 2200.0);
  ASSERT_EQ(second.blocks.size(), 2u);
  EXPECT_EQ(second.blocks[0].type, BlockType::text);
  EXPECT_EQ(second.blocks[1].type, BlockType::figure);
  EXPECT_EQ(second.blocks[1].content, "![img-0.jpeg](img-0.jpeg)");
  EXPECT_EQ(second.blocks[1].text, "");
  // Image corners are divided by the page size: 292 / 1700 and 217 / 2200 for the top-left corner,
  // and so on.
  EXPECT_EQ(second.blocks[1].bbox,
            (BBox{292.0 / 1700, 217.0 / 2200, 1405.0 / 1700, 649.0 / 2200}));
  EXPECT_EQ(result->pages[0].markdown.substr(0, 10), "# LEVERAGI");
  // With include_raw the whole reply is kept unchanged as raw.
  EXPECT_EQ(result->raw, test::shared_data_json("mistral/ocr_user_example.json"));
}

TEST_F(MistralTest, ImagesUpToTenMebibytesGoInline) {
  // A buffer of exactly kMistralMaxInlineImage bytes is the largest image still sent inline; one
  // byte more is uploaded.
  const std::string exact(kMistralMaxInlineImage, 'p');
  struct Case {
    DocumentInput input;
    std::optional<std::string> data_url;  // none: uploaded
  } cases[] = {
      {BytesInput{make_bytes(exact), "scan.png"}, mistral_data_url("image/png", exact)},
      {BytesInput{make_bytes(exact + "p"), "scan.png"}, std::nullopt},
      {BytesInput{make_bytes("%PDF-1.4"), "photo.jpg"}, "data:image/jpeg;base64,JVBERi0xLjQ="},
      {BytesInput{make_bytes("GIF89a"), "doc.pdf"}, std::nullopt},
  };
  for (auto& c : cases) {
    FakeHttpServer local;
    local.route("POST", "/v1/files", FakeResponse::json(200, R"({"id": "f/1"})"));
    // The id "f/1" must reach the URL route with its slash percent-encoded as %2F.
    local.route("GET", "/v1/files/f%2F1/url", FakeResponse::json(200, R"({"url": "https://s/1"})"));
    local.route("POST", "/v1/ocr", FakeResponse::json(200, std::string(kMinimalReply)));
    auto result = run_sync(run_parse(test::fake_request(local, "mistral/ocr-2512", c.input)));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    Json document = test::body_json(local.requests_to("/v1/ocr").at(0)).at("document");
    if (c.data_url) {
      EXPECT_EQ(document, Json({{"type", "image_url"}, {"image_url", *c.data_url}}));
      // Inline data needs only the OCR call, while an upload adds the file POST and the signed-URL
      // GET for three in all.
      EXPECT_EQ(local.request_count(), 1u);
    } else {
      EXPECT_EQ(document.at("type"), "document_url");
      EXPECT_EQ(document.at("document_url"), "https://s/1");
      EXPECT_EQ(local.request_count(), 3u);
    }
  }
}

TEST_F(MistralTest, UrlInputsArePassedOnUnchanged) {
  struct Case {
    std::string url;
    Json chunk;
  } cases[] = {
      {"https://cdn.example/a/scan.JPG?sig=x&e=1",
       {{"type", "image_url"}, {"image_url", "https://cdn.example/a/scan.JPG?sig=x&e=1"}}},
      {"https://cdn.example/a/report?x=1",
       {{"type", "document_url"},
        {"document_url", "https://cdn.example/a/report?x=1"},
        {"document_name", "report"}}},
      {"https://cdn.example/a/",
       {{"type", "document_url"},
        {"document_url", "https://cdn.example/a/"},
        {"document_name", "document"}}},
  };
  // The chunk kind is chosen from the URL path. A .JPG extension (any case, query ignored) gives
  // image_url. Anything else is a document_url named by its last path segment, and that name falls
  // back to "document" when the path ends in a slash.
  for (const auto& c : cases)
    EXPECT_EQ(mistral_document_chunk(c.url, UrlInput{c.url}), c.chunk) << c.url;

  // End to end, a URL input goes straight to OCR with no upload.
  ASSERT_TRUE(run_sync(run_parse(request(UrlInput{cases[0].url}))).has_value());
  EXPECT_EQ(ocr_body().at("document"), cases[0].chunk);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(MistralTest, PageIndexesInOrderOfFirstAppearance) {
  struct Case {
    std::string pages;
    Json indexes;
  } cases[] = {
      {"1-3,2,7", {0, 1, 2, 6}},
      {"4,2", {3, 1}},
      {"2,1-3", {1, 0, 2}},
      {"5", {4}},
      {"3-4,1-6,2", {2, 3, 0, 1, 4, 5}},
      {"4294967295", {4294967294u}},
  };
  for (const auto& c : cases) {
    auto indexes = mistral_page_indexes(c.pages);
    ASSERT_TRUE(indexes.has_value()) << c.pages;
    EXPECT_EQ(*indexes, c.indexes) << c.pages;
  }
  // Many overlapping ranges are listed without walking each one again.
  std::string repeated = "1-10000";
  // That is 20001 ranges over the same 10000 pages, still 10000 unique indexes.
  for (int i = 0; i < 20000; ++i) repeated += ",1-10000";
  EXPECT_EQ(mistral_page_indexes(repeated)->size(), 10000u);

  struct Fault {
    std::string pages;
    std::string message;
  } faults[] = {
      {"3-", "mistral: open-ended page range in '3-' is not supported — give an explicit end "
             "(e.g. \"3-20\")"},
      {"1-2,4-", "mistral: open-ended page range in '1-2,4-' is not supported — give an explicit "
                 "end (e.g. \"4-20\")"},
      {"1-4000000000", "mistral: page selection '1-4000000000' names more than 10000 pages"},
      {"0", "invalid page selection '0' (expected e.g. \"1-3,7\")"},
  };
  for (const auto& f : faults)
    EXPECT_EQ(test::failure_of(mistral_page_indexes(f.pages)),
              make_error(ErrorKind::input, f.message))
        << f.pages;
}

TEST_F(MistralTest, RequestChecksComeBeforeAnyUpload) {
  auto r = request();
  // Both the open-ended range here and the oversized range below fail as input errors before any
  // request is sent.
  r.pages = "2-";
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).kind, ErrorKind::input);
  auto e = test::fake_extract_request(fake, "mistral/ocr-latest", Json::parse(R"({"type": "object"})"));
  e.request.pages = "1-4000000000";
  EXPECT_EQ(test::failure_of(run_sync(run_extract(e))).kind, ErrorKind::input);
  EXPECT_EQ(fake.request_count(), 0u);

  // The key comes first of all: an unreadable path is never looked at.
  auto keyless = request(PathInput{"/nonexistent/x.pdf"});
  keyless.api_key.reset();
  EXPECT_EQ(test::failure_of(run_sync(run_parse(keyless))),
            provider_error("mistral", ErrorKind::authentication,
                           "no API key for mistral: set MISTRAL_API_KEY or pass api_key", false));
  // An unknown model is refused by the OCR call itself, as unsupported_model.
  EXPECT_EQ(test::failure_of(run_sync(mistral_post_ocr(request(), "ocr-5", std::nullopt))),
            make_error(ErrorKind::unsupported_model, "mistral: unknown model 'ocr-5'"));
}

TEST_F(MistralTest, AnnotationFormatAndProviderOptions) {
  struct Case {
    std::string schema;
    std::optional<std::string> instructions;
    bool strict;
  } cases[] = {
      {R"({"type": "object", "additionalProperties": false})", std::nullopt, true},
      {R"({"type": "object", "properties": {"a": {"type": "object", "additionalProperties": false}}})",
       "", false},
      {R"({"type": "object", "additionalProperties": "false"})", " ", false},
  };
  for (const auto& c : cases) {
    DocumentRequest r;
    AnnotationRequest wanted{Json::parse(c.schema), c.instructions};
    // An empty prompt counts as none; a single space is still a prompt and is sent as
    // document_annotation_prompt.
    if (wanted.prompt && wanted.prompt->empty()) wanted.prompt.reset();
    auto body = mistral_request_body(r, "ocr-4-1", Json::object(), wanted);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->at("document_annotation_format"),
              Json({{"type", "json_schema"},
                    {"json_schema", {{"name", "document_annotation"},
                                     {"schema", Json::parse(c.schema)},
                                     {"strict", c.strict}}}}));
    EXPECT_EQ(body->contains("document_annotation_prompt"), c.instructions == " ");
  }
  DocumentRequest r;
  // A schema that is not a JSON object is refused as an input error.
  EXPECT_EQ(test::failure_of(mistral_request_body(r, "ocr-4-1", Json::object(),
                                                  AnnotationRequest{Json::array(), std::nullopt})),
            make_error(ErrorKind::input, "mistral: extract schema must be a JSON Schema object"));

  // Options come last: they may switch on images or replace the document,
  // and the upload still happens.
  auto with_options = request();
  // Provider options are applied after the body is built, so they override include_image_base64
  // and the document chunk and can set keys to null.
  with_options.provider_options =
      Json::parse(R"({"include_image_base64": true, "document": {"type": "document_url",
                      "document_url": "https://mine/x.pdf"}, "language": null})");
  // The request's own language is not sent; only the null from the options appears.
  with_options.language = "fr";
  ASSERT_TRUE(run_sync(run_parse(with_options)).has_value());
  Json body = ocr_body();
  EXPECT_EQ(body.at("include_image_base64"), true);
  EXPECT_EQ(body.at("document").at("document_url"), "https://mine/x.pdf");
  EXPECT_TRUE(body.at("language").is_null());  // only the caller's options put it there
  // The upload is still performed although the options replace the document it produced.
  EXPECT_EQ(fake.requests_to("/v1/files").size(), 1u);
}

TEST_F(MistralTest, RetriesAndReplyErrors) {
  // A 503 is retryable. With 0 retries one call is made, with 2 retries three. The error message
  // is the body's "message", and the status is kept.
  for (std::uint32_t retries : {0u, 2u}) {
    FakeHttpServer local;
    local.route("POST", "/v1/ocr", FakeResponse::json(503, R"({"message": "busy"})"));
    auto r = test::fake_request(local, "mistral/ocr-latest", UrlInput{"https://x/a.pdf"});
    r.max_retries = retries;
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
              provider_error("mistral", ErrorKind::provider, "busy", true, 503));
    EXPECT_EQ(local.request_count(), retries + 1);
  }

  struct Case {
    std::string name;
    std::string upload;
    std::string ocr;
    std::string message;
    size_t requests;
  } cases[] = {
      {"upload without id", R"({"object": "file"})", std::string(kMinimalReply),
       "unexpected response shape: missing field `id` at line 1 column 18; body starts: "
       R"({"object": "file"})",
       1},
      {"pages not a list", R"({"id": "f"})", R"({"pages": {"index": 0}, "x": 1})",
       R"(unexpected response shape: invalid type: map, expected a sequence; body starts: {"pages":{"index":0},"x":1})",
       3},
      {"negative index", R"({"id": "f"})", R"({"pages": [{"index": -1}]})",
       R"(unexpected response shape: invalid value: integer `-1`, expected u32; body starts: {"pages":[{"index":-1}]})",
       3},
      {"not JSON", R"({"id": "f"})", "<html>", "unexpected response shape: ", 3},
  };
  for (const auto& c : cases) {
    FakeHttpServer local;
    local.route("POST", "/v1/files", FakeResponse::json(200, c.upload));
    local.route("GET", "/v1/files/f/url", FakeResponse::json(200, R"({"url": "https://s"})"));
    local.route("POST", "/v1/ocr", FakeResponse::json(200, c.ocr));
    auto error = test::failure_of(run_sync(run_parse(test::fake_request(local, "mistral/ocr-latest"))));
    EXPECT_EQ(error.kind, ErrorKind::provider) << c.name;
    EXPECT_EQ(error.provider, "mistral") << c.name;
    EXPECT_TRUE(error.retryable) << c.name;
    EXPECT_TRUE(error.message.starts_with(c.message)) << c.name << ": " << error.message;
    EXPECT_EQ(local.request_count(), c.requests) << c.name;
  }
}

TEST_F(MistralTest, PageConversion) {
  auto page_of = [](std::string_view text, OutputKind output = OutputKind::markdown) {
    auto wire = read_record<mistral::WirePage>(text);
    EXPECT_TRUE(wire.has_value()) << text;
    // If the record fails to read, a default page is converted so the expectations still run.
    return mistral_page(wire ? *wire : mistral::WirePage{}, output);
  };
  auto types = [](const Page& p) {
    std::vector<BlockType> out;
    for (const Block& b : p.blocks) out.push_back(b.type);
    return out;
  };
  const std::string images = R"("images": [{"id": "a.png"}, {"id": "b.png"}])";
  // With no blocks, or an empty list, the page gets one text block followed by one figure per
  // image.
  EXPECT_EQ(types(page_of("{" + images + "}")),
            (std::vector{BlockType::text, BlockType::figure, BlockType::figure}));
  EXPECT_EQ(types(page_of(R"({"blocks": [], )" + images + "}")),
            (std::vector{BlockType::text, BlockType::figure, BlockType::figure}));
  // Once the reply has blocks, only those are used and images add no figures; "equation" maps to
  // formula.
  EXPECT_EQ(types(page_of(R"({"blocks": [{"type": "equation"}], )" + images + "}")),
            (std::vector{BlockType::formula}));

  struct Kind {
    std::string type;
    BlockType block;
  } kinds[] = {{"text", BlockType::text},  {"Text", BlockType::other},
               {"aside_text", BlockType::text}, {"image", BlockType::figure},
               {"footer", BlockType::footer}, {"", BlockType::other}};
  for (const auto& k : kinds) EXPECT_EQ(mistral_block_type(k.type), k.block) << k.type;

  // Boxes need all four corners and a positive page size; they are clamped.
  const std::string corners =
      R"("top_left_x": -5, "top_left_y": 10, "bottom_right_x": 300, "bottom_right_y": 30)";
  struct Box {
    std::string dimensions;
    std::optional<BBox> box;
  } boxes[] = {
      {R"({"width": 200, "height": 100})", BBox{0, 0.1, 1, 0.3}},
      {R"({"width": 200})", std::nullopt},
      {R"({"width": 0, "height": 100})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& b : boxes) {
    Page p = page_of(R"({"dimensions": )" + b.dimensions + R"(, "blocks": [{"type": "text", )" +
                     corners + R"(, "confidence_scores": {"average_content_confidence_score": 0.8}}],
                     "images": [{"id": "i", )" + corners + "}]}");
    EXPECT_EQ(p.blocks.at(0).bbox, b.box) << b.dimensions;
    // Block confidence comes from average_content_confidence_score.
    EXPECT_EQ(p.blocks.at(0).confidence, 0.8);
    // Service blocks get no text of their own.
    EXPECT_FALSE(p.blocks.at(0).text.has_value());
    Page q = page_of(R"({"dimensions": )" + b.dimensions + R"(, "images": [{"id": "i", )" +
                     corners + "}]}");
    // Here the image figure follows the page's single text block, so it is at index 1.
    EXPECT_EQ(q.blocks.at(1).bbox, b.box) << b.dimensions;
  }

  // Text output makes the service's markdown plain; figures stay as they are.
  const std::string md = R"({"markdown": "# Head **b**", "images": [{"id": "i"}],
                             "dimensions": {"width": 10, "height": 20, "dpi": 72}})";
  Page marked = page_of(md), plain = page_of(md, OutputKind::text);
  EXPECT_EQ(marked.markdown, "# Head **b**");
  EXPECT_EQ(marked.blocks[0].content, "# Head **b**");
  // Text output strips the heading mark and bold stars from both the page markdown and the text
  // block. Page text is the same in either mode, and figure references keep their markdown form.
  EXPECT_EQ(plain.markdown, "Head b");
  EXPECT_EQ(plain.blocks[0].content, "Head b");
  EXPECT_EQ(plain.text, marked.text);
  EXPECT_EQ(plain.blocks[1].content, "![i](i)");
  EXPECT_EQ(marked.width, 10.0);
  // A page with no index counts as index 0, page 1.
  EXPECT_EQ(page_of("{}").page_number, 1u);
  // The largest index does not wrap to 0; the page number stays at the u32 maximum.
  EXPECT_EQ(page_of(R"({"index": 4294967295})").page_number, 4294967295u);
  EXPECT_EQ(page_of("{}").blocks.size(), 1u);  // an empty text block all the same
}

TEST_F(MistralTest, ParseUsageAndMetadata) {
  struct Case {
    std::string reply;
    std::uint32_t pages;
    JsonMap metadata;
  } cases[] = {
      {R"({"pages": [{}, {}, {}], "usage_info": {"pages_processed": 0}, "model": ""})", 3, {}},
      {R"({"pages": [{}, {}, {}], "usage_info": {"pages_processed": 5, "doc_size_bytes": 123}})", 5,
       {{"mistral_doc_size_bytes", 123}}},
      {R"({"pages": [{"index": 1}, {"index": 0, "dimensions": {"dpi": 300}}], "model": "m"})", 2,
       {{"mistral_model", "m"}}},
      {R"({"pages": [{"dimensions": {"dpi": 150}}, {"dimensions": {"dpi": 300}}]})", 2,
       {{"mistral_dpi", 150.0}}},
      {R"({"pages": []})", 0, {}},
  };
  for (const auto& c : cases) {
    FakeHttpServer local;
    local.route("POST", "/v1/ocr", FakeResponse::json(200, c.reply));
    auto r = test::fake_request(local, "mistral/ocr-latest", UrlInput{"https://x/a.pdf"});
    auto result = run_sync(run_parse(r));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->usage.pages, c.pages) << c.reply;
    EXPECT_EQ(result->metadata, c.metadata) << c.reply;
    // Without include_raw no raw reply is kept.
    EXPECT_FALSE(result->raw.has_value());
  }
  // OCR is the parse converted.
  auto ocr = run_sync(run_ocr(request(UrlInput{"https://x/a.pdf"})));
  ASSERT_TRUE(ocr.has_value()) << ocr.error().message;
  EXPECT_EQ(ocr->text, "Hi");
  EXPECT_EQ(ocr->model, "mistral/ocr-latest");
}

TEST_F(MistralTest, ExtractReadsTheDocumentAnnotation) {
  const Json schema = Json::parse(R"({"type": "object", "properties": {"a": {"type": "number"}}})");
  // Each call uses its own server that answers with the given annotation, and checks the prompt,
  // schema and model whenever the extract succeeds.
  auto extract = [&](std::string annotation, bool citations = false) {
    FakeHttpServer local;
    local.route("POST", "/v1/ocr",
                FakeResponse::json(200, R"({"pages": [{}, {}], "document_annotation": )" +
                                            annotation + "}"));
    auto e = test::fake_extract_request(local, "mistral/ocr-4-0", schema, UrlInput{"https://x/a.pdf"});
    e.instructions = "Read a";
    e.citations = citations;
    e.request.include_raw = true;
    auto result = run_sync(run_extract(e));
    if (result) {
      Json body = test::body_json(local.requests_to("/v1/ocr").at(0));
      EXPECT_EQ(body.at("document_annotation_prompt"), "Read a");
      EXPECT_EQ(body.at("document_annotation_format").at("json_schema").at("schema"), schema);
      EXPECT_EQ(body.at("model"), "mistral-ocr-4-0");
    }
    return result;
  };

  // The annotation is a JSON string. It is trimmed before parsing, while raw keeps it untrimmed.
  auto ok = extract(R"("  {\"a\": 1}\n")", true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->data, Json::parse(R"({"a": 1})"));
  EXPECT_TRUE(ok->fields.empty());
  EXPECT_EQ(ok->usage.pages, 2u);
  // Asking for citations yields no fields, only a flag saying they are unsupported. mistral_model
  // is present here though the reply names no model.
  EXPECT_EQ(ok->metadata, (JsonMap{{"mistral_model", ""}, {"mistral_citations_unsupported", true}}));
  EXPECT_EQ(ok->raw->at("document_annotation"), "  {\"a\": 1}\n");

  const std::string none = "response has no document_annotation (the model returned no structured output)";
  // A blank string and null both count as no annotation, a retryable provider error.
  for (std::string annotation : {R"("   ")", "null"})
    EXPECT_EQ(test::failure_of(extract(annotation)),
              provider_error("mistral", ErrorKind::provider, none, true))
        << annotation;
  // Trailing text after the object makes the parse fail. The message ends with the trimmed start
  // of the annotation.
  Error bad = test::failure_of(extract(R"(" {\"a\": 1}x")"));
  EXPECT_EQ(bad.kind, ErrorKind::provider);
  EXPECT_TRUE(bad.message.starts_with("document_annotation is not valid JSON: ")) << bad.message;
  EXPECT_TRUE(bad.message.ends_with("; starts: {\"a\": 1}x")) << bad.message;
}

}  // namespace
}  // namespace vantorel

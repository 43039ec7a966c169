// LlamaParse extraction: the job configuration, upload, creation and polling
// against a fake service, failed jobs, the job record and its raw form, and
// the walk of the field evidence into confidences and citations.
#include "providers/llamaparse/llamaparse.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using llamaparse::ExtractJob;
using test::FakeHttpServer;
using test::FakeResponse;
using test::provider_error;

// Upload endpoint; each extraction run posts the document here once, and a reply without an `id`
// ends the run before any job exists.
constexpr std::string_view kFiles = "/api/v1/beta/files";
// Job creation endpoint; its body names the uploaded file id and carries the configuration, and a
// 502 here is retried.
constexpr std::string_view kCreate = "/api/v2/extract";
// Status path for the job id `ex-1` that the creation reply returns; routes match on this path
// while the request target also carries a query.
constexpr std::string_view kPoll = "/api/v2/extract/ex-1";
// Every poll must ask for usage and extraction metadata through these two expand parameters, or
// credits and field evidence would be missing from the completed job.
constexpr std::string_view kPollTarget = "/api/v2/extract/ex-1?expand=usage&expand=extract_metadata";

// A one-property schema; the configuration must carry it back unchanged as `data_schema`.
const Json kSchema = Json::parse(R"({"type":"object","properties":{"total":{"type":"number"}}})");

// Builds a job reply for `ex-1`; `extra` is spliced in right after the status, so it must begin
// with a comma, e.g. job("COMPLETED", ",\"extract_result\":1") gives an object with three members.
std::string job(std::string_view status, std::string_view extra = "") {
  return R"({"id":"ex-1","status":")" + std::string(status) + "\"" + std::string(extra) + "}";
}

// A record that fails to read marks the test failed but still returns an empty job, so the
// remaining checks run and report too.
ExtractJob read_job(std::string_view text) {
  auto job = read_record<ExtractJob>(text);
  EXPECT_TRUE(job.has_value()) << job.error();
  return job ? std::move(*job) : ExtractJob{};
}

class LlamaparseExtract : public ::testing::Test {
 protected:
  // Clearing the variables keeps the environment from supplying a key or endpoint, so only the
  // request's key and the fake server's URL are used; the default routes answer the upload with
  // `file-1` and creation with a pending job, and tests may re-route either.
  void SetUp() override {
    test::unset_env({"LLAMA_API_KEY", "LLAMA_BASE_URL"});
    fake.route("POST", std::string(kFiles), FakeResponse::json(200, R"({"id":"file-1"})"));
    fake.route("POST", std::string(kCreate), FakeResponse::json(200, job("PENDING")));
  }

  // Every request targets the fake server with the agentic model and `kSchema`; the input defaults
  // to PDF bytes.
  ExtractRequest request(DocumentInput input = test::pdf_bytes_input()) const {
    return test::fake_extract_request(fake, "llamaparse/agentic", kSchema, std::move(input));
  }

  // Routes the given poll replies in order, runs the agentic tier and returns the error the run
  // ends with.
  Error failure(std::vector<FakeResponse> polls, ExtractRequest r) {
    fake.route("GET", std::string(kPoll), std::move(polls));
    return test::failure_of(run_sync(llamaparse_extract(std::move(r), "agentic")));
  }

  FakeHttpServer fake;
  test::TimeScale fast{0.001};
};

// ---- End to end ------------------------------------------------------------------------

TEST_F(LlamaparseExtract, UploadsCreatesPollsAndConverts) {
  // Three poll replies, so the job goes PENDING, RUNNING, then COMPLETED and exactly three status
  // requests are expected below; the completed reply carries a result, a parse job id and tier,
  // field evidence for `total` with one citation on page 2, and 15 credits.
  fake.route("GET", std::string(kPoll),
             {FakeResponse::json(200, job("PENDING")), FakeResponse::json(200, job("RUNNING")),
              FakeResponse::json(200, job("COMPLETED", R"(,"extract_result":{"total":12.5},)"
                                                       R"("created_at":"now","extract_metadata":{)"
                                                       R"("parse_job_id":"p-9","parse_tier":"fast",)"
                                                       R"("field_metadata":{"document_metadata":{"total":)"
                                                       R"({"confidence":0.93,"citation":[{"page":2,)"
                                                       R"("matching_text":"12.50"}]}}}},)"
                                                       R"("usage":{"credits":15})"))});
  ExtractRequest r = request();
  // Asking for citations turns on both `cite_sources` and `confidence_scores` in the created job;
  // `include_raw` makes the converted result keep the job record.
  r.citations = true;
  r.request.include_raw = true;
  auto result = run_sync(run_extract(r));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());

  auto upload = fake.requests_to(kFiles);
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  EXPECT_EQ(upload[0].header("accept"), "application/json");
  // The form sends `purpose` before `file`, and the file part takes its name and content type from
  // the input.
  auto fields = test::form_fields(upload[0]);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "purpose");
  EXPECT_EQ(fields[0].value, "extract");
  EXPECT_EQ(fields[1].name, "file");
  EXPECT_EQ(fields[1].file_name, "doc.pdf");
  EXPECT_EQ(fields[1].content_type, "application/pdf");

  auto created = fake.requests_to(kCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  // The body lists keys in sorted order and links the job to the upload through the `file-1` id
  // the upload returned.
  EXPECT_EQ(created[0].body,
            R"({"configuration":{"cite_sources":true,"confidence_scores":true,"data_schema":)" +
                to_json_text(kSchema) + R"(,"tier":"agentic"},"file_input":"file-1"})");
  auto polls = fake.requests_to(kPoll);
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.target, kPollTarget);
    EXPECT_EQ(poll.header("authorization"), "Bearer " + std::string(test::kTestKey));
  }

  EXPECT_EQ(result->model, "llamaparse/agentic");
  EXPECT_EQ(result->provider_job_id, "ex-1");
  EXPECT_EQ(result->data, Json::parse(R"({"total":12.5})"));
  ASSERT_EQ(result->fields.size(), 1u);
  // Field evidence is keyed by a JSON Pointer built from the `document_metadata` keys, so `total`
  // becomes `/total`.
  const ExtractField& total = result->fields.at("/total");
  EXPECT_EQ(total.confidence, 0.93);
  ASSERT_EQ(total.citations.size(), 1u);
  EXPECT_EQ(total.citations[0].page_number, 2u);
  EXPECT_EQ(total.citations[0].text, "12.50");
  // No extract credits are reported, which alone gives one page; the citation on page 2 raises the
  // count to 2.
  EXPECT_EQ(result->usage.pages, 2u);
  EXPECT_EQ(result->usage.credits, 15.0);
  // The parse job id and tier from the extraction metadata surface under keys prefixed
  // `llamaparse_`.
  EXPECT_EQ(result->metadata.at("llamaparse_parse_job_id"), Json("p-9"));
  EXPECT_EQ(result->metadata.at("llamaparse_parse_tier"), Json("fast"));
  // The raw form is the job rewritten, not the reply echoed: keys are sorted, `created_at` is
  // dropped, absent fields appear as null and credits are written as a float.
  EXPECT_EQ(to_json_text(*result->raw),
            R"({"error_message":null,"extract_metadata":{"field_metadata":{"document_metadata":)"
            R"({"total":{"citation":[{"matching_text":"12.50","page":2}],"confidence":0.93}}},)"
            R"("parse_job_id":"p-9","parse_tier":"fast"},"extract_result":{"total":12.5},)"
            R"("id":"ex-1","status":"COMPLETED","usage":{"credits":15.0,"extract_credits":null,)"
            R"("parse_credits":null}})");
}

TEST_F(LlamaparseExtract, Configuration) {
  // Cases: nothing set gives the tier alone with both flags false; "3,5-7,9-" keeps one-based
  // pages and closes the open range at 100000; whitespace-only instructions are dropped while
  // others go verbatim as `system_prompt`; "4-4" collapses to "4"; an options object overlays its
  // members, overriding the tier and `cite_sources` but leaving `confidence_scores` false; an
  // options array is ignored.
  struct Case {
    std::optional<std::string> pages;
    std::optional<std::string> instructions;
    bool citations;
    std::optional<std::string> options;
    std::string expected;  // without data_schema
  } cases[] = {
      {{}, {}, false, {}, R"({"cite_sources":false,"confidence_scores":false,"tier":"cost_effective"})"},
      {"3,5-7,9-", " \n\t", false, {},
       R"({"cite_sources":false,"confidence_scores":false,"target_pages":"3,5-7,9-100000","tier":"cost_effective"})"},
      {"4-4", "  be brief ", true, {},
       R"({"cite_sources":true,"confidence_scores":true,"system_prompt":"  be brief ","target_pages":"4","tier":"cost_effective"})"},
      {{}, {}, false, R"({"tier":"agentic","cite_sources":true,"extra":{"a":1}})",
       R"({"cite_sources":true,"confidence_scores":false,"extra":{"a":1},"tier":"agentic"})"},
      {{}, {}, false, R"(["tier","agentic"])",
       R"({"cite_sources":false,"confidence_scores":false,"tier":"cost_effective"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ExtractRequest r = request();
    r.request.pages = c.pages;
    r.instructions = c.instructions;
    r.citations = c.citations;
    if (c.options) r.request.provider_options = Json::parse(*c.options);
    // The tier argument fills `tier` only until provider options replace it.
    auto config = llamaparse_extract_configuration(r, "cost_effective");
    ASSERT_TRUE(config.has_value()) << error_display(config.error());
    EXPECT_EQ(config->at("data_schema"), kSchema);
    // Removing the schema after checking it keeps each expected string short.
    config->erase("data_schema");
    EXPECT_EQ(to_json_text(*config), c.expected);
  }
}

TEST_F(LlamaparseExtract, RefusedBeforeAnythingIsSent) {
  ExtractRequest no_key = request();
  // Without a key the run fails with a non-retryable authentication error even though `fast` is
  // also an unknown tier, so the key is checked first.
  no_key.request.api_key.reset();
  EXPECT_EQ(test::failure_of(run_sync(llamaparse_extract(no_key, "fast"))),
            provider_error("llamaparse", ErrorKind::authentication,
                           "no API key for llamaparse: set LLAMA_API_KEY or pass api_key", false));
  // Extraction tiers are matched exactly: `fast` is not one of them, and neither a capitalised
  // name nor an empty one is accepted.
  for (std::string tier : {"fast", "Agentic", ""}) {
    EXPECT_EQ(test::failure_of(run_sync(llamaparse_extract(request(), tier))),
              make_error(ErrorKind::unsupported_model,
                         "llamaparse: unknown extract tier '" + tier + "'"));
  }
  // The path does not exist, yet the error is about page `0`, so the page selection is checked
  // before the input is read; `turbo` passes the tier check.
  ExtractRequest bad_pages = request(PathInput{"/no/such/file.pdf"});
  bad_pages.request.pages = "0";
  EXPECT_EQ(test::failure_of(run_sync(llamaparse_extract(bad_pages, "turbo"))).message,
            "invalid page selection '0' (expected e.g. \"1-3,7\")");
  // None of the refusals above reached the server.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(LlamaparseExtract, UrlInputIsDownloadedThenUploaded) {
  fake.route("GET", "/docs/missing.pdf", FakeResponse::text(404, "no"));
  fake.route("GET", "/docs/empty.pdf", FakeResponse::text(200, ""));
  // The completed job's result is `false`, which is returned as data rather than treated as
  // missing.
  fake.route("GET", std::string(kPoll), FakeResponse::json(200, job("COMPLETED", R"(,"extract_result":false)")));

  // A 404 on download is an input error whose message names the URL without its query, and nothing
  // is uploaded.
  EXPECT_EQ(test::failure_of(run_sync(llamaparse_extract(
                request(UrlInput{fake.url("/docs/missing.pdf?sig=SECRET")}), "agentic"))),
            make_error(ErrorKind::input,
                       "could not download " + fake.url("/docs/missing.pdf") + ": HTTP 404 Not Found"));
  EXPECT_TRUE(fake.requests_to(kFiles).empty());

  // An empty but successful download is still uploaded, as an empty file named after the last path
  // segment.
  auto result = run_sync(llamaparse_extract(request(UrlInput{fake.url("/docs/empty.pdf")}), "agentic"));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->data, Json(false));
  auto uploads = fake.requests_to(kFiles);
  ASSERT_EQ(uploads.size(), 1u);
  auto fields = test::form_fields(uploads[0]);
  EXPECT_EQ(fields.at(1).file_name, "empty.pdf");
  EXPECT_EQ(fields.at(1).value, "");
  // The download request carries no authorization header, so the API key goes only to the service.
  EXPECT_EQ(fake.requests_to("/docs/empty.pdf").at(0).header("authorization"), std::nullopt);
}

TEST_F(LlamaparseExtract, FailedJobsAndPolls) {
  // Errors here name the job `ex-1` and are retryable unless their kind is bad_request.
  auto error = [](std::string message, std::optional<std::uint16_t> status = {},
                  ErrorKind kind = ErrorKind::provider) {
    return provider_error("llamaparse", kind, std::move(message), kind != ErrorKind::bad_request,
                          status, "ex-1");
  };
  // The job's message is trimmed of its trailing newline and appended after the status.
  EXPECT_EQ(failure({FakeResponse::json(200, job("FAILED", R"(,"error_message":"bad schema\n")"))},
                    request()),
            error("extract job FAILED: bad schema"));
  // A cancelled job with no message still fails, with nothing after the colon.
  EXPECT_EQ(failure({FakeResponse::json(200, job("CANCELLED"))}, request()),
            error("extract job CANCELLED:"));
  // Completion with a null result is an error, not an empty result.
  EXPECT_EQ(failure({FakeResponse::json(200, job("COMPLETED", R"(,"extract_result":null)"))},
                    request()),
            error("completed extract job has no result"));
  // A failed poll is not repeated and carries the job id.
  const size_t before = fake.requests_to(kPoll).size();
  // A 503 on a status request ends the run with the `detail` text and the status, and the
  // completed reply queued after it is never asked for.
  EXPECT_EQ(failure({FakeResponse::json(503, R"({"detail":"down"})"),
                     FakeResponse::json(200, job("COMPLETED", R"(,"extract_result":{})"))},
                    request()),
            error("down", 503));
  EXPECT_EQ(fake.requests_to(kPoll).size(), before + 1);

  ExtractRequest short_budget = request();
  // Lowercase `completed` is not a final status, so polling goes on until the four-second budget
  // runs out; the timeout error is retryable and names the job but carries no HTTP status.
  short_budget.request.timeout_secs = 4;
  Error timeout = failure({FakeResponse::json(200, job("completed", R"(,"extract_result":{})"))},
                          short_budget);
  EXPECT_EQ(timeout, provider_error("llamaparse", ErrorKind::timeout,
                                    "deadline exceeded while waiting for job to finish", true, {},
                                    "ex-1"));
}

TEST_F(LlamaparseExtract, CreationIsRetriedButTheUploadShapeIsNot) {
  // The first creation attempt gets a 502 and the second succeeds, so creation is sent twice and
  // the run still completes.
  fake.route("POST", std::string(kCreate),
             {FakeResponse::json(502, "gateway"), FakeResponse::json(200, job("PENDING"))});
  fake.route("GET", std::string(kPoll), FakeResponse::json(200, job("COMPLETED", R"(,"extract_result":1)")));
  ASSERT_TRUE(run_sync(llamaparse_extract(request(), "agentic")).has_value());
  EXPECT_EQ(fake.requests_to(kCreate).size(), 2u);

  // An upload reply naming the file under `file_id` lacks `id`; the run fails with a shape error
  // before any job exists, so the error has no job id, and the upload is not repeated: one more
  // upload than the first run's.
  fake.route("POST", std::string(kFiles), FakeResponse::json(200, R"({"file_id":"f"})"));
  Error e = failure({FakeResponse::json(200, job("PENDING"))}, request());
  EXPECT_EQ(e.kind, ErrorKind::provider);
  EXPECT_TRUE(e.message.starts_with("unexpected response shape: missing field `id`")) << e.message;
  EXPECT_FALSE(e.job_id.has_value());
  EXPECT_EQ(fake.requests_to(kFiles).size(), 2u);
}

// ---- Job record ------------------------------------------------------------------------

TEST(LlamaparseExtractJob, ReadAndWrittenBack) {
  // `created_at` is accepted but not kept, and a null `extract_result` reads as absent.
  ExtractJob bare = read_job(R"({"id":"a","status":"PENDING","created_at":"x","extract_result":null})");
  EXPECT_FALSE(bare.error_message || bare.extract_result || bare.extract_metadata || bare.usage);
  // Writing back lists all six members, with null for each absent one.
  EXPECT_EQ(llamaparse_extract_job_to_value(bare),
            Json::parse(R"({"error_message":null,"extract_metadata":null,"extract_result":null,)"
                        R"("id":"a","status":"PENDING","usage":null})"));

  // The array form is read by position: id, status, error message, result, extraction metadata,
  // usage.
  ExtractJob positional = read_job(
      R"(["b","COMPLETED",null,{"x":1},{"field_metadata":{"other":1},"parse_tier":"t"},{"credits":12}])");
  EXPECT_EQ(positional.extract_result, Json::parse(R"({"x":1})"));
  EXPECT_EQ(positional.usage->credits, 12.0);
  EXPECT_FALSE(positional.usage->extract_credits.has_value());
  Json raw = llamaparse_extract_job_to_value(positional);
  // Missing credit kinds are written as null and the present one as a float.
  EXPECT_EQ(to_json_text(raw["usage"]), R"({"credits":12.0,"extract_credits":null,"parse_credits":null})");
  // Unknown `field_metadata` members are dropped and a missing `document_metadata` is written as
  // null.
  EXPECT_EQ(to_json_text(raw["extract_metadata"]),
            R"({"field_metadata":{"document_metadata":null},"parse_job_id":null,"parse_tier":"t"})");

  // Each of these is refused: no status, a null or numeric status, an array holding only the id, a
  // repeated `id` key, and text after the value.
  for (std::string text : {R"({"id":"a"})", R"({"id":"a","status":null})", R"({"id":"a","status":3})",
                           R"(["a"])", R"({"id":"a","status":"X","id":"b"})", "[]x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_record<ExtractJob>(std::string_view(text)).has_value());
  }
}

TEST(LlamaparseExtractJob, Citations) {
  // A citation is refused for a fractional or negative page, null boxes, non-string text, a box
  // without `h`, dimensions without a height, or a value that is not an object; a null page, an
  // empty object and the array forms of boxes and dimensions are accepted.
  struct Case {
    std::string value;
    bool reads;
  } cases[] = {
      {R"({"page":2.5})", false},
      {R"({"bounding_boxes":null})", false},
      {R"({"page":-1})", false},
      {R"({"matching_text":3})", false},
      {R"({"bounding_boxes":[{"x":1,"y":2,"w":3}]})", false},
      {R"({"page_dimensions":{"width":1}})", false},
      {R"("page 2")", false},
      {R"({"page":null})", true},
      {R"({})", true},
      {R"({"page":4,"bounding_boxes":[[1,2,3,4]],"page_dimensions":[10,20]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(llamaparse_read_citation(Json::parse(c.value)).has_value(), c.reads);
  }
  auto boxed = llamaparse_read_citation(
      Json::parse(R"({"page":4,"bounding_boxes":[[1,2,3,4]],"page_dimensions":[10,20]})"));
  // An array box is read as x, y, w, h, so its fourth number is the height; array dimensions are
  // width then height.
  EXPECT_EQ(boxed->bounding_boxes.at(0).h, 4.0);
  EXPECT_EQ(boxed->page_dimensions->height, 20.0);
  // Missing boxes read as an empty list.
  EXPECT_TRUE(llamaparse_read_citation(Json::parse("{}"))->bounding_boxes.empty());
}

// ---- Usage and field evidence ------------------------------------------------------------

TEST(LlamaparseExtractConversion, PagesAndCredits) {
  // Cases: pages follow the tier and the reported extract credits, stay at 1 when credits are
  // negative or absent, saturate at the largest 32-bit value for 1e300, and in the last case come
  // out as 7, the highest page cited anywhere in the nested evidence; `credits` is reported only
  // when nonzero, and `extract_credits` never becomes credits.
  struct Case {
    std::string tier;
    std::string extra;
    std::uint32_t pages;
    std::optional<double> credits;
  } cases[] = {
      {"agentic", R"(,"usage":{"extract_credits":22})", 1, {}},
      {"cost_effective", R"(,"usage":{"extract_credits":7.5,"credits":30})", 2, 30.0},
      {"agentic_plus", R"(,"usage":{"extract_credits":2,"credits":0})", 1, {}},
      {"turbo", R"(,"usage":{"extract_credits":350})", 10, {}},
      {"agentic", R"(,"usage":{"extract_credits":1e300})", 4294967295u, {}},
      {"agentic", R"(,"usage":{"extract_credits":-90})", 1, {}},
      {"agentic", "", 1, {}},
      {"agentic",
       R"(,"usage":{"extract_credits":1500},"extract_metadata":{"field_metadata":{"document_metadata":)"
       R"({"a":{"citation":[{"page":2}]},"b":[{"c":{"citation":[{"page":7},{"page":4}]}}]}}})",
       7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tier + c.extra);
    // The second argument is a null value, and the tier is passed apart from the job.
    auto response = llamaparse_convert_extract(read_job(job("COMPLETED", c.extra)), Json(), c.tier);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->usage.pages, c.pages);
    EXPECT_EQ(response->usage.credits, c.credits);
    // None of these jobs has a parse job id or tier, so no metadata is added.
    EXPECT_TRUE(response->metadata.empty());
  }
}

TEST(LlamaparseExtractConversion, FieldEvidence) {
  // Walks from the empty path with the highest page starting at 0; both are passed by reference
  // and updated by the walk.
  auto walk = [](std::string_view value, std::uint32_t* highest = nullptr) {
    std::map<std::string, ExtractField> fields;
    std::uint32_t page = 0;
    llamaparse_field_confidence(Json::parse(value), "", fields, page);
    if (highest) *highest = page;
    return fields;
  };

  // An object holding a numeric `confidence` is a leaf; other members such as `reasoning` are
  // ignored and it has no citations.
  auto one = walk(R"({"invoice_number":{"confidence":0.93,"reasoning":"seen"}})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at("/invoice_number").confidence, 0.93);
  EXPECT_TRUE(one.at("/invoice_number").citations.empty());

  // `a` falls back to `extraction_confidence` and never uses `parsing_confidence`; `b` has a
  // non-numeric `confidence`, which its extraction value does not replace; `d` has only a parsing
  // confidence and is dropped.
  auto confidences = walk(
      R"({"a":{"extraction_confidence":0.8,"parsing_confidence":0.99},)"
      R"("b":{"confidence":"high","extraction_confidence":0.8},)"
      R"("c":{"confidence":1,"value":{"confidence":0.5}},"d":{"parsing_confidence":0.9},)"
      R"("e":{"confidence":2}})");
  EXPECT_EQ(confidences.at("/a").confidence, 0.8);
  EXPECT_FALSE(confidences.contains("/b"));
  EXPECT_FALSE(confidences.contains("/c"));  // a container: its own confidence is not read
  EXPECT_EQ(confidences.at("/c/value").confidence, 0.5);
  EXPECT_FALSE(confidences.contains("/d"));
  EXPECT_EQ(confidences.at("/e").confidence, 2.0);  // not held to a range

  // Array indexes become path segments, and keys are escaped as in JSON Pointer: `/` becomes `~1`
  // and `~` becomes `~0`.
  auto paths = walk(
      R"({"items":[{"price":{"confidence":0.1}},{"price":{"confidence":0.2}}],)"
      R"("a/b":{"confidence":0.3},"t~x":{"confidence":0.4}})");
  EXPECT_EQ(paths.at("/items/0/price").confidence, 0.1);
  EXPECT_EQ(paths.at("/items/1/price").confidence, 0.2);
  EXPECT_EQ(paths.at("/a~1b").confidence, 0.3);
  EXPECT_EQ(paths.at("/t~0x").confidence, 0.4);

  std::uint32_t highest = 0;
  // Of the citation entries, the fractional page and the bare string are dropped; the first entry
  // has two boxes and yields two citations.
  auto cited = walk(
      R"({"x":{"citation":[)"
      R"({"page":3,"matching_text":"Total","page_dimensions":{"width":600,"height":800},)"
      R"("bounding_boxes":[{"x":60,"y":80,"w":120,"h":40},{"x":-10,"y":700,"w":700,"h":200}]},)"
      R"({"page":2.5},"junk",{"matching_text":"","page_dimensions":{"width":0,"height":5},)"
      R"("bounding_boxes":[{"x":1,"y":1,"w":1,"h":1}]},{"page":9}]}})",
      &highest);
  // Citations keep their order, and both boxes of the first entry share its page and text.
  const auto& c = cited.at("/x").citations;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].page_number, 3u);
  EXPECT_EQ(c[0].text, "Total");
  ASSERT_TRUE(c[0].bbox.has_value());
  // Boxes are scaled by page size: x0 = 60/600 = 0.1, y0 = 80/800 = 0.1, x1 = (60+120)/600 = 0.3,
  // y1 = (80+40)/800 = 0.15.
  EXPECT_DOUBLE_EQ(c[0].bbox->x0, 0.1);
  EXPECT_DOUBLE_EQ(c[0].bbox->y0, 0.1);
  EXPECT_DOUBLE_EQ(c[0].bbox->x1, 0.3);
  EXPECT_DOUBLE_EQ(c[0].bbox->y1, 0.15);
  // The second box runs off the page: x0 = -10/600 is clamped to 0, x1 = 690/600 = 1.15 to 1, y0 =
  // 700/800 = 0.875 stays, y1 = 900/800 = 1.125 is clamped to 1.
  EXPECT_EQ(c[1].bbox, (BBox{0.0, 0.875, 1.0, 1.0}));
  EXPECT_EQ(c[1].text, "Total");
  EXPECT_EQ(c[2].page_number, 1u);  // no page counts as page 1
  // A zero page width leaves no box, and empty matching text is not kept.
  EXPECT_FALSE(c[2].bbox || c[2].text);
  EXPECT_EQ(c[3].page_number, 9u);
  EXPECT_FALSE(c[3].bbox.has_value());
  // A field with only citations still gets an entry, with no confidence.
  EXPECT_FALSE(cited.at("/x").confidence.has_value());
  // The highest page counts every kept citation, so page 9 wins over 3.
  EXPECT_EQ(highest, 9u);

  // None of these yield fields: empty containers, scalars, plain values and a citation given as a
  // string rather than a list.
  for (std::string nothing : {"{}", "[]", "3", "null", R"({"a":"text","b":[1,2]})",
                              R"({"x":{"citation":"p. 2"}})"})
    EXPECT_TRUE(walk(nothing).empty()) << nothing;
  // A confidence at the top level is recorded under the empty path.
  auto top = walk(R"({"confidence":0.5})");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top.at("").confidence, 0.5);
}

}  // namespace
}  // namespace vantorel

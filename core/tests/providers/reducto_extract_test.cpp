// Reducto extraction: the request body, the synchronous and the job path,
// results given by URL, the citation walk (data, field paths, confidences,
// boxes), metadata and raw, and the failures.
#include "providers/reducto/reducto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib.hpp"
#include "options.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::TimeScale;

using test::FakeHttpServer;
using test::FakeResponse;
using test::provider_error;
using test::RecordedRequest;

constexpr std::string_view kKey = "sk-live-KEY-extract-3";

constexpr std::string_view kSchema =
    R"({"properties":{"total":{"type":"number"}},"type":"object"})";

class ReductoExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("REDUCTO_API_KEY");
    ::unsetenv("REDUCTO_BASE_URL");
    fake.route("POST", "/upload", FakeResponse::json(200, R"({"file_id":"file-1"})"));
    fake.route("POST", "/extract",
               FakeResponse::json(200, R"({"job_id":"x-1","result":{"total":5}})"));
  }

  ExtractRequest request(std::string model = "reducto/extract") const {
    ExtractRequest er = test::fake_extract_request(
        fake, std::move(model), Json::parse(kSchema),
        BytesInput{make_bytes("%PDF-1.4 tiny"), "invoice.pdf"});
    er.request.api_key = std::string(kKey);
    return er;
  }

  std::vector<RecordedRequest> to(std::string_view path) const { return fake.requests_to(path); }

  FakeHttpServer fake;
};

// ---- Request bodies ----------------------------------------------------------

TEST_F(ReductoExtract, RequestBodiesAreExact) {
  const std::string schema(kSchema);
  struct Case {
    std::string model;
    std::optional<std::string> instructions;
    bool citations;
    std::optional<std::string> pages;
    std::optional<Json> options;
    std::string body;
  } cases[] = {
      {"extract", {}, false, {}, {},
       R"({"input":"file-1","instructions":{"schema":)" + schema + R"(},"settings":{}})"},
      {"deep_extract", "  Be precise. ", true, "1-3,7", {},
       R"({"input":"file-1","instructions":{"schema":)" + schema +
           R"(,"system_prompt":"  Be precise. "},"settings":{"citations":{"enabled":true},)"
           R"("deep_extract":true,"page_range":[{"end":3,"start":1},{"end":7,"start":7}]}})"},
      {"extract", " \n\u3000 ", false, "5-", {},
       R"({"input":"file-1","instructions":{"schema":)" + schema +
           R"(},"settings":{"page_range":[{"start":5}]}})"},
      {"extract", {}, true, {},
       Json::parse(R"({"async":"yes","settings":{"citations":{"enabled":false}},"priority":1})"),
       R"({"input":"file-1","instructions":{"schema":)" + schema +
           R"(},"priority":1,"settings":{"citations":{"enabled":false}}})"},
      {"extract", {}, false, {}, Json::parse(R"({"instructions":{"schema":{"type":"array"}}})"),
       R"({"input":"file-1","instructions":{"schema":{"properties":{"total":{"type":"number"}},)"
       R"("type":"array"}},"settings":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    size_t before = to("/extract").size();
    ExtractRequest er = request("reducto/" + c.model);
    er.instructions = c.instructions;
    er.citations = c.citations;
    er.request.pages = c.pages;
    er.request.provider_options = c.options;
    auto result = run_sync(run_extract(er));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    auto sent = to("/extract");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().body, c.body);
    EXPECT_EQ(sent.back().header("authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(sent.back().header("content-type"), "application/json");
  }
  EXPECT_TRUE(to("/extract_async").empty());
}

TEST_F(ReductoExtract, AsyncExtractRunsAsAJob) {
  TimeScale fast(0.0);
  test::LogCapture logs;
  fake.route("POST", "/extract_async", FakeResponse::json(200, R"({"job_id":"xj-1"})"));
  fake.route("GET", "/job/xj-1",
             {FakeResponse::json(200, R"({"status":"Pending"})"),
              FakeResponse::json(200, R"({"status":"Completed","result":{"job_id":"x-inner",)"
                                      R"("job_id":"x-last","result":[{"total":7}]}})")});
  ExtractRequest er = request();
  er.citations = true;
  er.request.provider_options =
      Json::parse(R"({"async":true,"settings":{"citations":{"enabled":false}}})");
  er.request.input = UrlInput{"https://docs.example/inv.pdf?sig=1"};
  auto result = run_sync(run_extract(er));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->data, Json::parse(R"({"total":7})"));
  // The id comes from the finished reply (its last occurrence), not the job start.
  EXPECT_EQ(result->provider_job_id, "x-last");
  EXPECT_TRUE(to("/upload").empty());
  EXPECT_TRUE(to("/extract").empty());
  auto started = to("/extract_async");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].body,
            R"({"input":"https://docs.example/inv.pdf?sig=1","instructions":{"schema":)" +
                std::string(kSchema) + R"(},"settings":{"citations":{"enabled":false}}})");
  EXPECT_EQ(to("/job/xj-1").size(), 2u);
  auto events = logs.lines_with("reducto: async extract job submitted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("DEBUG vantorel_core::providers::reducto: reducto: async extract job "
                           "submitted job_id=xj-1"),
            std::string::npos);
}

// ---- The citation walk -------------------------------------------------------

struct FieldWant {
  std::string path;
  std::optional<double> confidence;
  std::vector<Citation> citations;
};

void expect_fields(const std::map<std::string, ExtractField>& got,
                   const std::vector<FieldWant>& wants) {
  ASSERT_EQ(got.size(), wants.size());
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    auto it = got.find(w.path);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.confidence, w.confidence);
    ASSERT_EQ(it->second.citations.size(), w.citations.size());
    for (size_t i = 0; i < w.citations.size(); ++i) {
      EXPECT_EQ(it->second.citations[i].page_number, w.citations[i].page_number);
      EXPECT_EQ(it->second.citations[i].bbox, w.citations[i].bbox);
      EXPECT_EQ(it->second.citations[i].text, w.citations[i].text);
    }
  }
}

TEST(ReductoCitations, WalkTable) {
  const std::string five = R"({"value":5,"citations":[{"content":"5","confidence":"high"}]})";
  const Citation five_cite{1, std::nullopt, "5"};
  struct Case {
    std::string name;
    std::string result;
    std::string data;
    std::vector<FieldWant> fields;
  };
  std::vector<Case> cases = {
      {"one object in an array", "[{\"total\":" + five + "}]", R"({"total":5})",
       {{"/total", 0.9, {five_cite}}}},
      {"two objects", "[{\"total\":" + five + "},{\"total\":" + five + "}]",
       R"([{"total":5},{"total":5}])",
       {{"/0/total", 0.9, {five_cite}}, {"/1/total", 0.9, {five_cite}}}},
      {"items of a list", R"({"items":[1,2,{"value":"c","citations":[{"content":"c"}]}]})",
       R"({"items":[1,2,"c"]})", {{"/items/2", std::nullopt, {{1, std::nullopt, "c"}}}}},
      {"no usable citations",
       R"({"a":{"value":1,"citations":[]},"b":{"value":2,"citations":"see page 2"}})",
       R"({"a":1,"b":2})", {}},
      {"a cited leaf inside a cited leaf",
       R"({"x":{"value":{"value":"in","citations":[{"content":"inner","confidence":"low"}]},)"
       R"("citations":[{"content":"outer","confidence":"high"}]}})",
       R"({"x":"in"})", {{"/x", 0.5, {{1, std::nullopt, "inner"}}}}},
      {"three members are an ordinary object",
       R"({"v":{"value":1,"citations":[{"content":"1"}],"note":"n"}})",
       R"({"v":{"citations":[{"content":"1"}],"note":"n","value":1}})", {}},
      {"confidences",
       R"({"g":{"value":1,"citations":[{"content":"a","confidence":"high",)"
       R"("granular_confidence":{"extract_confidence":0.42,"parse_confidence":0.99}}]},)"
       R"("u":{"value":2,"citations":[{"content":"b","confidence":"HIGH"},{"content":"c","confidence":"medium"}]},)"
       R"("m":{"value":3,"citations":[{"content":"d","confidence":"low"},{"content":"e","confidence":"high"}]}})",
       R"({"g":1,"m":3,"u":2})",
       {{"/g", 0.42, {{1, std::nullopt, "a"}}},
        {"/u", std::nullopt, {{1, std::nullopt, "b"}, {1, std::nullopt, "c"}}},
        {"/m", 0.9, {{1, std::nullopt, "d"}, {1, std::nullopt, "e"}}}}},
      {"unreadable elements are skipped",
       R"({"s":{"value":"ok","citations":["plain",{"content":"num","confidence":0.93},7,)"
       R"({"content":"kept","bbox":{"left":0.9,"top":-0.5,"width":0.3,"height":0.25,"page":4}}]}})",
       R"({"s":"ok"})", {{"/s", std::nullopt, {{4, BBox{0.9, 0, 1.0, 0}, "kept"}}}}},
      {"boxes and empty content",
       R"({"b":{"value":0,"citations":[{"content":"","bbox":{"left":-0.5,"top":0.5,"width":-0.25,"height":0.25}},)"
       R"({"bbox":{"left":0.5,"top":0.25,"width":-0.25,"height":0.5,"page":2}}]}})",
       R"({"b":0})",
       {{"/b", std::nullopt,
         {{1, BBox{0, 0.5, 0, 0.75}, std::nullopt}, {2, BBox{0.5, 0.25, 0.25, 0.75}, std::nullopt}}}}},
      {"escaped names", R"({"a/b~c":{"value":true,"citations":[{"content":"t"}]},"~":{"value":null,"citations":[{}]}})",
       R"({"a/b~c":true,"~":null})",
       {{"/a~1b~0c", std::nullopt, {{1, std::nullopt, "t"}}}, {"/~0", std::nullopt, {{1, std::nullopt, std::nullopt}}}}},
      {"scalars stay", R"("just text")", R"("just text")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json result = Json::parse(c.result);
    const Json& walked = result.is_array() && result.size() == 1 ? result.front() : result;
    std::map<std::string, ExtractField> fields;
    EXPECT_EQ(reducto_collect_citations(walked, "", fields), Json::parse(c.data));
    expect_fields(fields, c.fields);
  }
}

// ---- Replies -------------------------------------------------------------------

TEST_F(ReductoExtract, ReplyBecomesTheResponse) {
  fake.route("POST", "/extract", FakeResponse::json(200, R"({
    "response_type": "extract", "job_id": "x-9", "studio_link": "https://studio.example/x-9",
    "confidence": "high", "confidence_reason": "clear scan", "extra": [1, 2],
    "usage": {"num_pages": 3, "num_fields": 4, "credits": 1.5, "extract_mode": "deep", "more": {}},
    "result": [{"total": {"value": 12.5, "citations": [{"content": "12.50", "confidence": "high",
      "bbox": {"left": 0.5, "top": 0.5, "width": 0.25, "height": 0.125, "page": 2}}]}}]})"));
  ExtractRequest er = request();
  er.request.include_raw = true;
  er.request.metadata["reducto_confidence"] = "caller";
  auto result = run_sync(run_extract(er));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->provider, "reducto");
  EXPECT_EQ(result->model, "reducto/extract");
  EXPECT_EQ(result->provider_job_id, "x-9");
  EXPECT_EQ(result->data, Json::parse(R"({"total":12.5})"));
  expect_fields(result->fields, {{"/total", 0.9, {{2, BBox{0.5, 0.5, 0.75, 0.625}, "12.50"}}}});
  EXPECT_EQ(result->usage.pages, 3u);
  EXPECT_EQ(result->usage.credits, 1.5);
  EXPECT_EQ(to_json_text(Json(result->metadata)),
            R"({"reducto_confidence":"caller","reducto_confidence_reason":"clear scan",)"
            R"("reducto_extract_mode":"deep","reducto_num_fields":4,)"
            R"("reducto_studio_link":"https://studio.example/x-9"})");
  ASSERT_TRUE(result->raw);
  EXPECT_EQ(to_json_text(*result->raw),
            R"({"confidence":"high","confidence_reason":"clear scan","job_id":"x-9",)"
            R"("response_type":"extract","result":[{"total":{"citations":[{"bbox":{"height":0.125,)"
            R"("left":0.5,"page":2,"top":0.5,"width":0.25},"confidence":"high","content":"12.50"}],)"
            R"("value":12.5}}],"studio_link":"https://studio.example/x-9","usage":{"credits":1.5,)"
            R"("extract_mode":"deep","num_fields":4,"num_pages":3}})");
}

TEST_F(ReductoExtract, SparseReplies) {
  struct Case {
    std::string reply;
    std::string data;
    std::string raw;
  } cases[] = {
      {"{}", "null",
       R"({"confidence":null,"confidence_reason":null,"job_id":null,"response_type":null,)"
       R"("result":null,"studio_link":null,"usage":null})"},
      {R"({"usage":null,"result":[1,2]})", "[1,2]",
       R"({"confidence":null,"confidence_reason":null,"job_id":null,"response_type":null,)"
       R"("result":[1,2],"studio_link":null,"usage":null})"},
      {R"({"usage":{},"result":{"type":"url","url":5}})", R"({"type":"url","url":5})",
       R"({"confidence":null,"confidence_reason":null,"job_id":null,"response_type":null,)"
       R"("result":{"type":"url","url":5},"studio_link":null,"usage":{"credits":null,)"
       R"("extract_mode":null,"num_fields":null,"num_pages":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake.route("POST", "/extract", FakeResponse::json(200, c.reply));
    ExtractRequest er = request();
    er.request.include_raw = true;
    size_t before = fake.request_count();
    auto result = run_sync(run_extract(er));
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    EXPECT_EQ(result->data, Json::parse(c.data));
    EXPECT_EQ(result->usage.pages, 0u);
    EXPECT_FALSE(result->usage.credits);
    EXPECT_FALSE(result->provider_job_id);
    EXPECT_TRUE(result->metadata.empty());
    EXPECT_TRUE(result->fields.empty());
    EXPECT_EQ(to_json_text(*result->raw), c.raw);
    EXPECT_EQ(fake.request_count(), before + 2);  // no result URL was fetched
  }
}

TEST_F(ReductoExtract, ResultUrlIsFetchedWithoutTheKey) {
  fake.route("GET", "/r/x-1",
             FakeResponse::json(200, R"([{"total":{"value":3,"citations":[{"content":"3"}]}}])"));
  std::string url = fake.url("/r/x-1?token=T");
  fake.route("POST", "/extract",
             FakeResponse::json(200, R"({"job_id":"x-1","result":{"type":"url","url":")" + url +
                                         R"("}})"));
  ExtractRequest er = request();
  er.request.include_raw = true;
  auto result = run_sync(run_extract(er));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->data, Json::parse(R"({"total":3})"));
  expect_fields(result->fields, {{"/total", std::nullopt, {{1, std::nullopt, "3"}}}});
  EXPECT_EQ(result->raw->at("result"), Json::parse(R"({"type":"url","url":")" + url + R"("})"));
  auto fetches = to("/r/x-1");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].target, "/r/x-1?token=T");
  EXPECT_FALSE(fetches[0].header("authorization"));
}

// ---- Failures --------------------------------------------------------------------

TEST_F(ReductoExtract, FailuresGiveTheirKindAndText) {
  TimeScale fast(0.0);
  struct Case {
    std::string name;
    std::function<void(FakeHttpServer&, ExtractRequest&)> setup;
    std::optional<Error> want;  // nothing: a network error without job id
  };
  std::vector<Case> cases = {
      {"no key", [](FakeHttpServer&, ExtractRequest& er) { er.request.api_key.reset(); },
       provider_error("reducto",
                      ErrorKind::authentication,
                      "no API key for reducto: set REDUCTO_API_KEY or pass api_key",
                      false)},
      {"malformed pages", [](FakeHttpServer&, ExtractRequest& er) { er.request.pages = "0"; },
       [] {
         Error e = parse_page_selection("0").error();
         e.provider = "reducto";
         return e;
       }()},
      {"undecodable reply",
       [](FakeHttpServer& s, ExtractRequest&) {
         s.route("POST", "/extract", FakeResponse::json(200, R"({"usage":{"num_pages":-1}})"));
       },
       provider_error("reducto",
                      ErrorKind::provider,
                      "unexpected response shape: invalid value: integer `-1`, expected u32 at "
                      "line 1 column 24; body starts: {\"usage\":{\"num_pages\":-1}}",
                      true)},
      {"refused", [](FakeHttpServer& s, ExtractRequest&) {
         s.route("POST", "/extract", FakeResponse::json(429, R"({"message":"quota"})"));
       },
       provider_error("reducto", ErrorKind::rate_limit, "quota", true, 429)},
      {"result URL not JSON",
       [](FakeHttpServer& s, ExtractRequest&) {
         s.route("GET", "/r", FakeResponse::text(200, "<html>oops</html>"));
         s.route("POST", "/extract",
                 FakeResponse::json(200, R"({"job_id":"x","result":{"type":"url","url":")" +
                                             s.url("/r") + R"("}})"));
       },
       provider_error("reducto",
                      ErrorKind::provider,
                      "unexpected result URL payload: expected value at line 1 column 1; body "
                      "starts: <html>oops</html>",
                      true)},
      {"result URL 500",
       [](FakeHttpServer& s, ExtractRequest&) {
         s.route("GET", "/r", FakeResponse::json(500, R"({"error":"storage down"})"));
         s.route("POST", "/extract",
                 FakeResponse::json(200, R"({"job_id":"x","result":{"type":"url","url":")" +
                                             s.url("/r") + R"("}})"));
       },
       provider_error("reducto", ErrorKind::provider, "storage down", true, 500)},
      {"result URL of another scheme",
       [](FakeHttpServer& s, ExtractRequest&) {
         s.route("POST", "/extract",
                 FakeResponse::json(
                     200, R"({"job_id":"x","result":{"type":"url","url":"file:///etc/hosts"}})"));
       },
       std::nullopt},
      {"job result of the wrong shape",
       [](FakeHttpServer& s, ExtractRequest& er) {
         er.request.provider_options = Json::parse(R"({"async":true})");
         s.route("POST", "/extract_async", FakeResponse::json(200, R"({"job_id":"xj"})"));
         s.route("GET", "/job/xj",
                 FakeResponse::json(200, R"({"status":"Completed","result":"text"})"));
       },
       provider_error("reducto",
                      ErrorKind::provider,
                      "unexpected job result shape: invalid type: string \"text\", expected "
                      "struct WireExtractResponse",
                      true,
                      std::nullopt,
                      "xj")},
      {"failed job",
       [](FakeHttpServer& s, ExtractRequest& er) {
         er.request.provider_options = Json::parse(R"({"async":true})");
         s.route("POST", "/extract_async", FakeResponse::json(200, R"({"job_id":"xj"})"));
         s.route("GET", "/job/xj",
                 FakeResponse::json(200, R"({"status":"Failed","reason":"schema too deep"})"));
       },
       provider_error("reducto",
                      ErrorKind::provider,
                      "job Failed: schema too deep",
                      true,
                      std::nullopt,
                      "xj")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.route("POST", "/upload", FakeResponse::json(200, R"({"file_id":"file-1"})"));
    server.route("POST", "/extract", FakeResponse::json(200, R"({"result":{}})"));
    ExtractRequest er = request();
    er.request.base_url = server.url();
    c.setup(server, er);
    auto result = run_sync(run_extract(er));
    ASSERT_FALSE(result.has_value());
    if (c.want) {
      EXPECT_EQ(result.error(), *c.want) << error_json(result.error());
    } else {
      EXPECT_EQ(result.error().kind, ErrorKind::provider) << error_json(result.error());
      EXPECT_FALSE(result.error().retryable);
      EXPECT_FALSE(result.error().job_id);
    }
    EXPECT_EQ(error_json(result.error()).find(kKey), std::string::npos);
  }
}

TEST_F(ReductoExtract, UnknownModelFailsAfterTheUploadAndBeforeThePages) {
  auto provider = provider_for_id("reducto");
  ASSERT_TRUE(provider.has_value());
  ExtractRequest er = request();
  er.request.pages = "not pages";
  auto result = run_sync((*provider)->extract(er, "standard"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), make_error(ErrorKind::unsupported_model,
                                       "reducto: unknown extract model 'standard'"));
  EXPECT_EQ(to("/upload").size(), 1u);
  EXPECT_TRUE(to("/extract").empty());
}

}  // namespace
}  // namespace vantorel

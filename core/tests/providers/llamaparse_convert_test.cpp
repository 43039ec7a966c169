// The LlamaParse result record (read strictly, written back as raw), its
// conversion into pages and typed blocks, and webhook bodies.
#include "providers/llamaparse/llamaparse.hpp"

#include <gtest/gtest.h>

#include "lib.hpp"
#include "support/provider_fixture.hpp"
#include "text.hpp"

namespace vantorel {
namespace {

using llamaparse::JsonResult;

// Reads a record through read_record and reports its error as a non-fatal failure; on failure it
// returns an empty record, so later checks fail on values instead of dereferencing an empty
// result.
JsonResult read_result(std::string_view text) {
  auto result = read_record<JsonResult>(text);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? std::move(*result) : JsonResult{};
}

// Converts with the "agentic" tier, which reappears as the model "llamaparse/agentic" in the
// response. Like read_result, it returns an empty response when conversion fails, so the calling
// test keeps running.
ParseResponse convert(std::string_view text, OutputKind output = OutputKind::markdown) {
  auto response = llamaparse_convert_result(read_result(text), output, "agentic");
  EXPECT_TRUE(response.has_value());
  return response ? std::move(*response) : ParseResponse{};
}

// ---- Record ------------------------------------------------------------------------

TEST(LlamaparseResultRecord, RefusedReplies) {
  // Each reply is paired with the reader's exact message. The column is the last character read,
  // for example `null` in the first case spans columns 10 to 13, and a missing field is reported
  // at its object's closing brace.
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"pages":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"pages":[{"text":"a"}]})", "missing field `page` at line 1 column 22"},
      {R"({"pages":[{"page":1.0}]})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"pages":[{"page":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"pages":[{"page":"1"}]})", "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {R"({"pages":[{"page":1,"text":null}]})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"pages":[{"page":1,"items":null}]})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"pages":[{"page":1,"md":"a","md":"b"}]})", "duplicate field `md` at line 1 column 33"},
      {R"({"pages":[{"page":1,"items":[{"lvl":2.0}]}]})", "invalid type: floating point `2.0`, expected u32 at line 1 column 39"},
      {R"({"pages":[{"page":1,"items":[{"bBox":{"x":1,"y":2,"w":3}}]}]})", "missing field `h` at line 1 column 56"},
      {R"({"pages":[[]]})", "invalid length 0, expected struct WirePage with 8 elements at line 1 column 12"},
      {R"("pages")", "invalid type: string \"pages\", expected struct JsonResult at line 1 column 7"},
  };
  // ASSERT_FALSE ends the whole test at the first reply that is accepted, because error() has
  // nothing to compare then.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = read_record<JsonResult>(std::string_view(c.text));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.fault);
  }
}

// Absent and null fields fall back to defaults, and unknown keys such as "images" and "extra" are
// ignored. A page may also be given as an array read in field order: [3,"plain","# md"] sets page,
// text and md.
TEST(LlamaparseResultRecord, AbsentNullAndPositionalForms) {
  JsonResult empty = read_result("{}");
  EXPECT_TRUE(empty.pages.empty());
  EXPECT_FALSE(empty.job_metadata.has_value());
  EXPECT_FALSE(read_result(R"({"pages":[],"job_metadata":null})").job_metadata.has_value());

  JsonResult r = read_result(
      R"({"pages":[{"page":2,"images":[{"x":1}]},[3,"plain","# md"]],)"
      R"("job_metadata":{"job_pages":4,"job_is_cache_hit":true,"job_id":"x"},"extra":1})");
  ASSERT_EQ(r.pages.size(), 2u);
  const auto& bare = r.pages[0];
  EXPECT_EQ(bare.page, 2u);
  EXPECT_EQ(bare.text, "");
  EXPECT_EQ(bare.md, "");
  EXPECT_TRUE(bare.items.empty());
  // The optional page measures stay unset when the keys are missing, unlike text and md, which
  // become empty strings.
  EXPECT_FALSE(bare.width || bare.height || bare.status || bare.confidence);
  EXPECT_EQ(r.pages[1].page, 3u);
  EXPECT_EQ(r.pages[1].text, "plain");
  EXPECT_EQ(r.pages[1].md, "# md");
  EXPECT_EQ(r.job_metadata->job_pages, 4u);
  EXPECT_EQ(r.job_metadata->job_is_cache_hit, true);
  EXPECT_FALSE(r.job_metadata->job_credits_usage || r.job_metadata->credits_used);

  // An empty item and an item with explicit nulls read the same. value keeps any JSON, and bBox
  // also reads positionally, as x, y, w, h, confidence: [1,2,3,4,0.5] gives h 4 and confidence
  // 0.5.
  JsonResult items = read_result(
      R"({"pages":[{"page":1,"items":[{},{"md":null,"value":null,"lvl":null,"bBox":null},)"
      R"({"value":{"a":[1]}},{"value":7,"bBox":[1,2,3,4,0.5]}]}]})");
  const auto& it = items.pages[0].items;
  ASSERT_EQ(it.size(), 4u);
  EXPECT_EQ(it[0].type, "");
  EXPECT_FALSE(it[0].md || it[0].value || it[0].lvl || it[0].bBox);
  EXPECT_FALSE(it[1].md || it[1].value || it[1].lvl || it[1].bBox);
  EXPECT_EQ(it[2].value, Json::parse(R"({"a":[1]})"));
  EXPECT_EQ(it[3].value, Json(7));
  ASSERT_TRUE(it[3].bBox.has_value());
  EXPECT_EQ(it[3].bBox->h, 4.0);
  EXPECT_EQ(it[3].bBox->confidence, 0.5);
}

// Writing back emits every known field, with null for unset optionals and "" for missing strings.
// It drops unknown keys at every level: "extra", "other", and "z" inside the box.
TEST(LlamaparseResultRecord, WrittenBackWithEveryFieldAndNoOtherKey) {
  JsonResult r = read_result(
      R"({"pages":[{"page":1,"width":600,"extra":true,"items":[{"type":"text","value":3,"lvl":2,)"
      R"("bBox":{"x":1,"y":2,"w":3,"h":4,"z":0}}]}],"other":{}})");
  Json expected = Json::parse(
      R"({"job_metadata":null,"pages":[{"confidence":null,"height":null,"md":"","page":1,)"
      R"("status":null,"text":"","width":600.0,"items":[{"md":null,"type":"text","value":3,)"
      R"("lvl":2,"bBox":{"confidence":null,"h":4.0,"w":3.0,"x":1.0,"y":2.0}}]}]})");
  Json raw = llamaparse_result_to_value(r);
  EXPECT_EQ(raw, expected);
  // The text form is checked separately, so width must be written as the float 600.0, not merely
  // compare equal to 600.
  EXPECT_EQ(to_json_text(raw["pages"][0]["width"]), "600.0");
}

// ---- Conversion --------------------------------------------------------------------

constexpr std::string_view kTwoPages = R"({"pages":[
  {"page":2,"text":"  ","md":"## Second\n\nBody *two*","width":612,"height":0,"items":[
    {"type":"heading","md":"## Second","value":"Second","bBox":{"x":1,"y":1,"w":1,"h":1,"confidence":0.7}},
    {"type":"Heading","md":"x"},{"type":"caption","md":"y"}]},
  {"page":1,"text":" Title\nBody ","md":"  # Title\n\nBody *one*  ","width":612,"height":792,"items":[
    {"type":"heading","lvl":1,"md":"# Title","value":"Title",
     "bBox":{"x":61.2,"y":79.2,"w":306,"h":396,"confidence":0.9}},
    {"type":"text","md":"Body *one*","value":"Body one","bBox":{"x":-5,"y":700,"w":700,"h":200}},
    {"type":"table","md":"| a |\n|---|\n| 1 |","value":{"rows":1}},
    {"type":"heading","lvl":2,"md":"## Sub"},{"type":"heading","md":"## Sub2"}]},
  {"page":3,"md":"","text":"only text","items":[]}
],"job_metadata":{"job_pages":0,"credits_used":7.5,"job_is_cache_hit":true}})";

// Pages come out ordered by page number even though the reply lists 2, 1, 3. Page markdown and
// text are trimmed, so "  # Title\n\nBody *one*  " becomes "# Title\n\nBody *one*".
TEST(LlamaparseConversion, PagesBlocksAndBoxesForMarkdown) {
  ParseResponse r = convert(kTwoPages);
  EXPECT_EQ(r.provider, "llamaparse");
  EXPECT_EQ(r.model, "llamaparse/agentic");
  ASSERT_EQ(r.pages.size(), 3u);
  const Page& one = r.pages[0];
  EXPECT_EQ(one.page_number, 1u);
  EXPECT_EQ(one.width, 612.0);
  EXPECT_EQ(one.height, 792.0);
  EXPECT_EQ(one.markdown, "# Title\n\nBody *one*");
  EXPECT_EQ(one.text, "Title\nBody");
  ASSERT_EQ(one.blocks.size(), 5u);
  // A heading at lvl 1 becomes a title. A heading at lvl 2, or one with no lvl, becomes a
  // section_header (blocks 3 and 4).
  const Block& title = one.blocks[0];
  EXPECT_EQ(title.type, BlockType::title);
  EXPECT_EQ(title.content, "# Title");
  EXPECT_EQ(title.text, "Title");
  EXPECT_EQ(title.confidence, 0.9);
  ASSERT_TRUE(title.bbox.has_value());
  // Boxes are divided by the page size: x0 = 61.2/612 = 0.1, y0 = 79.2/792 = 0.1, x1 =
  // (61.2+306)/612 = 0.6, y1 = (79.2+396)/792 = 0.6.
  EXPECT_DOUBLE_EQ(title.bbox->x0, 0.1);
  EXPECT_DOUBLE_EQ(title.bbox->y0, 0.1);
  EXPECT_DOUBLE_EQ(title.bbox->x1, 0.6);
  EXPECT_DOUBLE_EQ(title.bbox->y1, 0.6);
  // Trace: x -5 is clamped to 0 and y0 stays 700/792. (-5+700)/612 and (700+200)/792 both exceed
  // 1, so each is clamped to 1.
  EXPECT_EQ(one.blocks[1].bbox, (BBox{0.0, 700.0 / 792, 1.0, 1.0}));  // clamped at the edges
  EXPECT_FALSE(one.blocks[1].confidence.has_value());
  EXPECT_EQ(one.blocks[2].type, BlockType::table);
  EXPECT_FALSE(one.blocks[2].text.has_value());  // a value that is not a string
  EXPECT_EQ(one.blocks[3].type, BlockType::section_header);
  EXPECT_EQ(one.blocks[4].type, BlockType::section_header);
  for (const Block& b : one.blocks) EXPECT_EQ(b.page_number, 1u);

  // A page without a usable size keeps confidences but gives no boxes; its
  // blank text falls back to its markdown.
  const Page& two = r.pages[1];
  // Page two has height 0, and its blank text "  " is replaced by its markdown run through
  // markdown_to_text.
  EXPECT_EQ(two.text, "Second\n\nBody two");
  EXPECT_FALSE(two.blocks[0].bbox.has_value());
  EXPECT_EQ(two.blocks[0].confidence, 0.7);
  // Type matching is case-sensitive, so "Heading" becomes other, and so does the unmapped
  // "caption".
  EXPECT_EQ(two.blocks[1].type, BlockType::other);
  EXPECT_EQ(two.blocks[2].type, BlockType::other);
  // Blank markdown stays blank for markdown output.
  EXPECT_EQ(r.pages[2].markdown, "");
  EXPECT_EQ(r.pages[2].text, "only text");

  EXPECT_EQ(r.usage.pages, 3u);  // job_pages 0 counts the pages
  EXPECT_EQ(r.usage.credits, 7.5);
  // The cache flag is carried into the response metadata under "llamaparse_cache_hit".
  EXPECT_EQ(r.metadata.at("llamaparse_cache_hit"), Json(true));
  // Conversion alone sets neither a job id nor raw.
  EXPECT_FALSE(r.provider_job_id || r.raw);
}

// With text output, page markdown equals page text. A block's content is the item value when that
// value is a string. Otherwise it is markdown_to_text of the item md: the table value is an
// object, and "## Sub" has no value, so it yields "Sub".
TEST(LlamaparseConversion, TextOutputPrefersTheItemValue) {
  ParseResponse r = convert(kTwoPages, OutputKind::text);
  const Page& one = r.pages[0];
  EXPECT_EQ(one.markdown, one.text);
  EXPECT_EQ(one.blocks[0].content, "Title");
  EXPECT_EQ(one.blocks[1].content, "Body one");
  EXPECT_EQ(one.blocks[2].content, markdown_to_text("| a |\n|---|\n| 1 |"));
  EXPECT_EQ(one.blocks[3].content, "Sub");
  EXPECT_EQ(one.blocks[1].text, "Body one");
}

// Each case wraps the same two pages, so 2 is the page-count fallback used when job_pages is
// absent.
TEST(LlamaparseConversion, UsageAndCacheFlag) {
  struct Case {
    std::string metadata;
    std::uint32_t pages;
    std::optional<double> credits;
    bool cache_hit;
  } cases[] = {
      {"null", 2, {}, false},
      {R"({"job_pages":5,"job_credits_usage":12,"credits_used":3})", 5, 12.0, false},
      {R"({"job_credits_usage":0,"credits_used":3})", 2, {}, false},
      {R"({"credits_used":-1,"job_is_cache_hit":false})", 2, {}, false},
      {R"({"job_is_cache_hit":true})", 2, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    ParseResponse r = convert(R"({"pages":[{"page":1},{"page":2}],"job_metadata":)" + c.metadata + "}");
    EXPECT_EQ(r.usage.pages, c.pages);
    EXPECT_EQ(r.usage.credits, c.credits);
    EXPECT_FALSE(r.usage.provider_cost_usd.has_value());
    EXPECT_EQ(r.metadata.contains("llamaparse_cache_hit"), c.cache_hit);
  }
  // With no pages, the response markdown is empty and the page usage comes from job_pages alone.
  ParseResponse none = convert(R"({"job_metadata":{"job_pages":4}})");
  EXPECT_TRUE(none.pages.empty());
  EXPECT_EQ(none.markdown, "");
  EXPECT_EQ(none.usage.pages, 4u);
}

// A full run goes through the upload route, then fetches the JSON result by the returned id "j".
// With include_raw set, raw is the record as written back: "junk" and "x" are gone, and every
// field is present.
TEST(LlamaparseConversion, RawOfAFetchedResultIsTheRecordWrittenBack) {
  test::FakeHttpServer fake;
  test::unset_env({"LLAMA_API_KEY", "LLAMA_BASE_URL"});
  fake.route("POST", "/api/v1/parsing/upload",
             test::FakeResponse::json(200, R"({"id":"j","status":"SUCCESS"})"));
  fake.route("GET", "/api/v1/parsing/job/j/result/json",
             test::FakeResponse::json(200, R"({"pages":[{"page":1,"md":"a","junk":1}],"x":2})"));
  DocumentRequest request = test::fake_request(fake, "llamaparse/fast");
  request.include_raw = true;
  auto result = run_sync(run_parse(request));
  ASSERT_TRUE(result.has_value()) << error_display(result.error());
  EXPECT_EQ(result->raw,
            Json::parse(R"({"job_metadata":null,"pages":[{"confidence":null,"height":null,)"
                        R"("items":[],"md":"a","page":1,"status":null,"text":"","width":null}]})"));
}

// ---- Webhook bodies -------------------------------------------------------------------

TEST(LlamaparseWebhook, Events) {
  // status holds the expected job_status_name. When it is empty, the case must fail with the input
  // error in `error`.
  struct Case {
    std::string body;
    std::optional<std::string> status;  // none: fails with `error`
    std::string error;
  } cases[] = {
      {R"({"event_type":"parse.success","data":{"job_id":"j-1"}})", "finished", ""},
      {R"({"event_type":"parse.partial_success","data":{"id":"j-1"}})", "finished", ""},
      {R"({"event_type":"parse.error","job_id":"j-1"})", "finished", ""},
      {R"({"event_type":"parse.cancelled","job_id":"j-1","data":[1]})", "finished", ""},
      {R"({"event_type":"parse.pending","data":{"job_id":"j-1"}})", "pending", ""},
      {R"({"event_type":"parse.running","data":{"job_id":"j-1"},"json":[]})", "pending", ""},
      {R"({"event_type":"parse.success","data":{"job_id":5,"id":"j-1"}})", {},
       "llamaparse webhook event has no data.job_id"},
      {R"({"event_type":"parse.success","data":{"job_id":null},"job_id":"j-1"})", {},
       "llamaparse webhook event has no data.job_id"},
      {R"({"event_type":"parse.success","data":{"id":""}})", {},
       "llamaparse webhook event has no data.job_id"},
      {R"({"event_type":"PARSE.SUCCESS","data":{"job_id":"j-1"}})", {},
       "llamaparse webhook event 'PARSE.SUCCESS' is not a parse event"},
      {R"({"event_type":"extract.success"})", {},
       "llamaparse webhook event 'extract.success' is not a parse event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The model argument is copied unchanged into the job, as checked below.
    auto result = llamaparse_parse_webhook("fast", Json::parse(c.body));
    if (!c.status) {
      EXPECT_EQ(test::failure_of(result),
                test::provider_error("llamaparse", ErrorKind::input, c.error, false));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << error_display(result.error());
    EXPECT_EQ(job_status_name(result->status), *c.status);
    ASSERT_TRUE(result->job.has_value());
    EXPECT_EQ(result->job->job_id, "j-1");
    EXPECT_EQ(result->job->provider, "llamaparse");
    EXPECT_EQ(result->job->model, "fast");
  }
}

// A body with a json page array is read as a result push even though its event_type is a number,
// and "txt" is ignored. Pages are ordered, trimmed and joined with a blank line: page 1 "A" and
// page 2 " ## B " give "A\n\n## B". Page usage is the page count, 2.
TEST(LlamaparseWebhook, ResultPushes) {
  auto pushed = run_parse_webhook(
      "llamaparse/agentic",
      Json::parse(R"({"event_type":3,"data":{"job_id":"j-2"},"txt":"ignored","json":[)"
                  R"({"page":2,"md":" ## B ","text":"B","items":[{"type":"text","md":"**B**","value":"B"}]},)"
                  R"({"page":1,"md":"A"}]})"));
  ASSERT_TRUE(pushed.has_value()) << error_display(pushed.error());
  ASSERT_TRUE(pushed->job.has_value());
  EXPECT_EQ(pushed->job->model, "llamaparse/agentic");
  const auto& response = std::get<JobSucceeded>(pushed->status).response;
  EXPECT_EQ(response.provider_job_id, "j-2");
  EXPECT_EQ(response.markdown, "A\n\n## B");
  EXPECT_EQ(response.pages.at(1).blocks.at(0).content, "**B**");  // always markdown
  EXPECT_EQ(response.usage.pages, 2u);
  EXPECT_FALSE(response.raw.has_value());

  // A push with no job id still succeeds, but it has no job and no provider_job_id.
  auto anonymous = llamaparse_parse_webhook("fast", Json::parse(R"({"json":[]})"));
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_FALSE(anonymous->job.has_value());
  const auto& empty = std::get<JobSucceeded>(anonymous->status).response;
  EXPECT_TRUE(empty.pages.empty());
  EXPECT_EQ(empty.usage.pages, 0u);
  EXPECT_FALSE(empty.provider_job_id.has_value());

  // A push page without `page` fails with the reader's message, given without a line or column.
  EXPECT_EQ(test::failure_of(llamaparse_parse_webhook(
                "fast", Json::parse(R"({"job_id":"j","json":[{"md":"no page"}]})"))),
            test::provider_error("llamaparse", ErrorKind::input,
                                 "llamaparse webhook result has an unexpected shape: missing "
                                 "field `page`",
                                 false));

  // The bodies below are each rejected with this same message: a json object instead of an array,
  // a top-level array, a bare string, an empty object, and a body with only md and job_id.
  const std::string unrecognised =
      "unrecognised llamaparse webhook body: expected an event (event_type + data.job_id) or a "
      "result push (txt / md / json)";
  for (std::string body : {R"({"json":{"pages":[]}})", R"([{"json":[]}])", R"("parse.success")",
                           "{}", R"({"md":"# only markdown","job_id":"j"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(test::failure_of(llamaparse_parse_webhook("fast", Json::parse(body))),
              test::provider_error("llamaparse", ErrorKind::input, unrecognised, false));
  }
}

}  // namespace
}  // namespace vantorel

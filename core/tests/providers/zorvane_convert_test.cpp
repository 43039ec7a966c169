// The Zorvane parse record: result parts merged, the strict reading of the
// record, and its conversion into pages, blocks, usage, metadata, or the
// error of a request in which nothing succeeded.
#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "zorvane_fixture.hpp"

namespace vantorel {
namespace {

using test::expect_box;
using test::zorvane_failure;

// Only the output kind and include_raw are set. The defaults, markdown with no raw copy, are what
// the default conversion checks rely on: markdown is kept and `raw` stays empty.
DocumentRequest record_request(OutputKind output = OutputKind::markdown, bool raw = false) {
  DocumentRequest r;
  r.output = output;
  r.include_raw = raw;
  return r;
}

Result<ParseResponse> convert(std::string_view record_text,
                              const DocumentRequest& request = record_request()) {
  return zorvane_read_record(Json::parse(record_text), request, "google/gemini-3-flash");
}

// Merge rules traced by the first case. The part's pages are appended after the record's, giving
// pages 1, 2 and 3. has_more and next_cursor are overwritten even by false or null. A null status
// leaves "done" in place. usage, charge_usd and results_expire_at are copied in. An unknown member
// ("other") is dropped. Keys print in sorted order.
TEST(ZorvaneRecord, PartsMergeIntoTheRecord) {
  struct Case {
    std::string record, part, merged;
  } cases[] = {
      {R"({"id":"r","pages":[{"page":1}],"has_more":true,"next_cursor":1,"status":"done"})",
       R"({"pages":[{"page":2},{"page":3}],"has_more":false,"next_cursor":null,"status":null,)"
       R"("usage":{"input_tokens":4},"charge_usd":0.5,"results_expire_at":"t","other":1})",
       R"({"charge_usd":0.5,"has_more":false,"id":"r","next_cursor":null,)"
       R"("pages":[{"page":1},{"page":2},{"page":3}],"results_expire_at":"t","status":"done",)"
       R"("usage":{"input_tokens":4}})"},
      // No pages in the part; a record without a page list gets the part's.
      {R"({"pages":[{"page":1}],"usage":{"a":1}})", R"({"usage":null,"charge_usd":null})",
       R"({"pages":[{"page":1}],"usage":{"a":1}})"},
      {R"({"pages":"odd"})", R"({"pages":[{"page":9}],"status":"done"})",
       R"({"pages":[{"page":9}],"status":"done"})"},
      {R"({"id":"r"})", R"({"pages":{"page":1}})", R"({"id":"r","pages":[]})"},
  };
  // The second case shows that null usage and charge_usd leave the record's values alone. The
  // third shows that a non-list "pages" is replaced by the part's list. The fourth shows that a
  // part whose pages is an object, not a list, adds nothing but still leaves an empty list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    Json record = Json::parse(c.record);
    // The merge changes `record` in place, so the check reads the record itself rather than a
    // return value.
    zorvane_read_part(record, Json::parse(c.part));
    EXPECT_EQ(to_json_text(record), c.merged);
  }
}

// Each refusal is a retryable provider error. Its message is the fixed prefix, the type-check
// cause and a snippet of the re-serialized record. Page numbers must fit an unsigned 32-bit value,
// line indexes must be 64-bit integers, every box needs all four of x, y, w and h, and the top
// level must be an object.
TEST(ZorvaneRecord, RecordsOfTheWrongShapeAreRefused) {
  struct Case {
    std::string record;
    std::string cause;
  } cases[] = {
      {R"({"pages":[{"page":-1,"status":"ok"}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"pages":[{"page":1.5,"status":"ok"}]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"pages":[{"page":1,"status":null}]})",
       "invalid type: null, expected a string"},
      {R"({"pages":[{"page":1,"status":"ok","layout":{"status":"ok","elements":[)"
       R"({"boxes":[{"x":0.1,"y":0.1,"w":0.2}]}]}}]})",
       "missing field `h`"},
      {R"({"pages":[{"page":1,"status":"ok","layout":{"elements":[{"lines":[0,1.5]}]}}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"status":7})", "invalid type: integer `7`, expected a string"},
      {R"("done")", "invalid type: string \"done\", expected struct ParseRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Json value = Json::parse(c.record);
    // The expected error carries no HTTP status and no job id. This holds even though some records
    // here could be identified.
    EXPECT_EQ(test::failure_of(zorvane_read_record(value, record_request(), "m")),
              zorvane_failure(ErrorKind::provider,
                              "unexpected response shape: " + c.cause +
                                  "; body starts: " + body_snippet(to_json_text(value)),
                              true));
  }
}

// Page 1 with a layout of three elements, page 2 failed, page 3 from
// markdown alone, cached; service figures beside them.
constexpr std::string_view kRecord = R"({
  "id": "req-1", "status": "done", "mode": "sync", "model_version": "mv-2", "price_version": "",
  "page_count": 3, "usage": {"input_tokens": 120}, "results_expire_at": "2026-10-09T00:00:00Z",
  "unknown_member": {"kept": true},
  "pages": [
    {"page": 3, "status": "ok", "markdown": "  Closing *words*  ", "cached": true, "charge_usd": 0.05},
    {"page": 2, "status": "error", "charge_usd": 0.01,
     "error": {"code": "unreadable_page", "message": "blurred", "reason": "scan"}},
    {"page": 1, "status": "ok", "cached": false, "charge_usd": 0.05,
     "markdown": "# Title\nBody line one\nBody **two**\n\n| a | b |",
     "layout": {"status": "ok", "width": 612, "height": 792, "elements": [
       {"type": "title", "lines": [0, 0], "confidence": 0.9,
        "boxes": [{"x": 0.1, "y": 0.1, "w": 0.2, "h": 0.2, "r": 0},
                  {"x": 0.5, "y": -0.1, "w": 0.7, "h": 0.3},
                  {"x": 0.0, "y": 0.0, "w": -1, "h": 0.5}]},
       {"type": "text", "lines": [1, 99, 7]},
       {"type": "Table", "lines": [7, 8]},
       {"type": "list_item", "lines": [7, 8], "boxes": [{"x": 0.2, "y": 0.6, "w": 0.1, "h": 0.1}]},
       {"type": "caption", "lines": [3, 3]}
     ]}}
  ]})";

// Page 2 failed, so only pages 1 and 3 come back, sorted by page number, and usage.pages counts
// those 2 ok pages. The record has no unlisted charge, so the cost is the sum of the page charges:
// 0.05 + 0.01 + 0.05 = 0.11.
TEST(ZorvaneRecord, PagesBlocksUsageAndMetadata) {
  test::LogCapture logs;
  auto response = convert(kRecord);
  ASSERT_TRUE(response.has_value()) << error_display(response.error());
  EXPECT_EQ(response->provider, "zorvane");
  EXPECT_EQ(response->model, "zorvane/google/gemini-3-flash");
  EXPECT_EQ(response->provider_job_id, "req-1");
  EXPECT_EQ(response->usage.pages, 2u);
  // The record has no charge: the pages', failed ones included.
  ASSERT_TRUE(response->usage.provider_cost_usd.has_value());
  EXPECT_NEAR(*response->usage.provider_cost_usd, 0.11, 1e-12);
  EXPECT_FALSE(response->raw.has_value());

  ASSERT_EQ(response->pages.size(), 2u);
  const Page& first = response->pages[0];
  EXPECT_EQ(first.page_number, 1u);
  EXPECT_EQ(first.width, 612);
  EXPECT_EQ(first.height, 792);
  EXPECT_EQ(first.markdown, "# Title\nBody line one\nBody **two**\n\n| a | b |");
  ASSERT_EQ(first.blocks.size(), 3u);  // the Table without text or box and the blank caption go
  EXPECT_EQ(first.blocks[0].type, BlockType::title);
  EXPECT_EQ(first.blocks[0].content, "# Title");
  EXPECT_EQ(first.blocks[0].text, "Title");
  EXPECT_EQ(first.blocks[0].confidence, 0.9);
  // The box list gives the expected result when each x, y, w, h box is taken as corners and
  // clipped to the unit square. On that reading the second box, 0.5..1.2 by -0.1..0.2, clips to
  // 0.5..1 by 0..0.2. The third box has a negative width and adds nothing. The union with the
  // first box, 0.1..0.3 by 0.1..0.3, is then 0.1, 0, 1, 0.3.
  expect_box(first.blocks[0].bbox, {0.1, 0, 1, 0.3});
  EXPECT_EQ(first.blocks[1].type, BlockType::text);
  EXPECT_EQ(first.blocks[1].content, "Body line one\nBody **two**\n\n| a | b |");
  EXPECT_FALSE(first.blocks[1].bbox.has_value());
  EXPECT_FALSE(first.blocks[1].confidence.has_value());
  EXPECT_EQ(first.blocks[2].type, BlockType::list);
  EXPECT_EQ(first.blocks[2].content, "");
  expect_box(first.blocks[2].bbox, {0.2, 0.6, 0.3, 0.7});

  // Page 3 has no layout, so its trimmed markdown becomes a single block. With no layout it also
  // has no width.
  const Page& last = response->pages[1];
  EXPECT_EQ(last.page_number, 3u);
  EXPECT_EQ(last.markdown, "Closing *words*");
  EXPECT_EQ(last.text, "Closing words");
  ASSERT_EQ(last.blocks.size(), 1u);
  EXPECT_EQ(last.blocks[0].content, "Closing *words*");
  EXPECT_FALSE(last.width.has_value());

  // Metadata holds cached pages (page 1's explicit false is left out), failed pages with their
  // error fields, and selected service figures. The usage object gains output_tokens as null.
  // Neither price_version nor unknown_member appears.
  EXPECT_EQ(to_json_text(Json(response->metadata)),
            R"({"zorvane_cached_pages":[3],)"
            R"("zorvane_failed_pages":[{"code":"unreadable_page","message":"blurred","page":2,"reason":"scan"}],)"
            R"("zorvane_mode":"sync","zorvane_model_version":"mv-2","zorvane_page_count":3,)"
            R"("zorvane_results_expire_at":"2026-10-09T00:00:00Z","zorvane_status":"done",)"
            R"("zorvane_usage":{"input_tokens":120,"output_tokens":null}})");

  // A single warning line is expected for the whole record, not one per failed page. It reports
  // failed=1 against ok=2.
  auto warned = logs.lines_with("zorvane: some pages failed; see metadata.zorvane_failed_pages");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" failed=1 ok=2"), std::string::npos) << warned[0];

  // Plain text output, and the record kept as read.
  auto text = convert(kRecord, record_request(OutputKind::text, true));
  // With text output, markdown is replaced by its plain text and block contents lose their markup.
  // include_raw stores the record exactly as parsed.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->pages[0].markdown, text->pages[0].text);
  EXPECT_EQ(text->pages[0].blocks[0].content, "Title");
  EXPECT_EQ(text->pages[1].markdown, "Closing words");
  EXPECT_EQ(text->raw, Json::parse(kRecord));
}

// Page 1's layout failed, so its markdown becomes one block. Page 2's layout is ok but has no
// elements, so it yields no blocks even though it has markdown. Pages 3 and 4 have neither usable
// layout nor markdown. All four still count as ok pages.
TEST(ZorvaneRecord, PagesWithoutUsableLayout) {
  auto response = convert(R"({"status":"done","pages":[
    {"page":1,"status":"ok","markdown":"From *markdown*",
     "layout":{"status":"error","error":{"code":"layout_failed"}}},
    {"page":2,"status":"ok","markdown":"Has text","layout":{"status":"ok"}},
    {"page":3,"status":"ok"},
    {"page":4,"status":"ok","layout":{"status":"error"}}]})");
  ASSERT_TRUE(response.has_value()) << error_display(response.error());
  ASSERT_EQ(response->pages.size(), 4u);
  ASSERT_EQ(response->pages[0].blocks.size(), 1u);
  EXPECT_EQ(response->pages[0].blocks[0].content, "From *markdown*");
  EXPECT_EQ(response->pages[0].blocks[0].text, "From markdown");
  EXPECT_TRUE(response->pages[1].blocks.empty());  // an ok layout without elements
  EXPECT_EQ(response->pages[1].markdown, "Has text");
  EXPECT_TRUE(response->pages[2].blocks.empty());
  EXPECT_EQ(response->pages[2].markdown, "");
  EXPECT_EQ(response->usage.pages, 4u);
  // No charge appears anywhere, and the sum over the pages comes out as 0.0 rather than no cost.
  EXPECT_EQ(response->usage.provider_cost_usd, 0.0);
  EXPECT_FALSE(response->provider_job_id.has_value());
  // Each layout error is listed by page, with a missing code or message filled in as an empty
  // string.
  EXPECT_EQ(to_json_text(response->metadata.at("zorvane_layout_errors")),
            R"([{"code":"layout_failed","message":"","page":1},{"code":"","message":"","page":4}])");
  EXPECT_FALSE(response->metadata.contains("zorvane_failed_pages"));
}

// A record-level charge_usd wins over the page sum: 0.12 rather than 0.05 + 0.05. Without one, the
// pages are summed to 0.1. A negative record charge gives no cost at all rather than falling back
// to the sum.
TEST(ZorvaneRecord, Charges) {
  std::string pages = R"("pages":[{"page":1,"status":"ok","charge_usd":0.05},)"
                      R"({"page":2,"status":"ok","charge_usd":0.05}])";
  struct Case {
    std::string charge;
    std::optional<double> cost;
  } cases[] = {
      {R"("charge_usd":0.12,)", 0.12},
      {"", 0.1},
      {R"("charge_usd":-1,)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charge);
    auto response = convert("{" + c.charge + pages + "}");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->usage.provider_cost_usd, c.cost);
  }
}

// Twelve pages that each fail without any error object, to show how the failure message is cut
// short.
TEST(ZorvaneRecord, RequestsThatYieldNoResult) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i)
    twelve += (i > 1 ? "," : "") + std::string(R"({"page":)") + std::to_string(i) +
              R"(,"status":"error"})";
  struct Case {
    std::string record;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {R"({"id":"r1","status":"expired","pages":[{"page":1,"status":"ok"}]})", ErrorKind::provider,
       "request expired before it settled (it is free); send it again"},
      {R"({"id":"r1","status":"rejected"})", ErrorKind::provider,
       "request rejected before it started: rejected"},
      {R"({"id":"r1","status":"rejected","error_code":"account_paused"})",
       ErrorKind::authentication, "request rejected before it started: account_paused"},
      {R"({"id":"r1","status":"rejected","error_code":"rate_limited"})", ErrorKind::rate_limit,
       "request rejected before it started: rate_limited"},
      {R"({"id":"r1","status":"done","pages":[)"
       R"({"page":1,"status":"error","error":{"code":"rate_limited"}},)"
       R"({"page":2,"status":"failed","error":{"code":"at_capacity"}}]})",
       ErrorKind::rate_limit,
       "all 2 pages failed (status 'done'): page 1: rate_limited; page 2: at_capacity"},
      {R"({"id":"r1","status":"done","pages":[)"
       R"({"page":1,"status":"error","error":{"code":"unreadable_page"}},)"
       R"({"page":2,"status":"error"}]})",
       ErrorKind::bad_request,
       "all 2 pages failed (status 'done'): page 1: unreadable_page; page 2: unknown error"},
      {R"({"id":"r1","status":"done","pages":[)"
       R"({"page":1,"error":{"code":"oops","message":"bad scan","reason":"blur"}},)"
       R"({"page":2,"status":"error","error":{"code":"","message":""}}]})",
       ErrorKind::provider,
       "all 2 pages failed (status 'done'): page 1: oops: bad scan (reason: blur); page 2: error"},
      {R"({"id":"r1","status":"done","pages":[)" + twelve + "]}", ErrorKind::provider,
       "all 12 pages failed (status 'done'): page 1: unknown error; page 2: unknown error; "
       "page 3: unknown error; page 4: unknown error; page 5: unknown error; page 6: unknown "
       "error; page 7: unknown error; page 8: unknown error; page 9: unknown error; page 10: "
       "unknown error; \u2026 and 2 more"},
      {R"({"id":"r1","status":"failed","error_code":"insufficient_credits","pages":[)"
       R"({"page":1,"status":"error","error":{"code":"rate_limited"}}]})",
       ErrorKind::bad_request,
       "all 1 pages failed (status 'failed', error_code insufficient_credits): page 1: "
       "rate_limited"},
      {R"({"id":"r1","status":"done","pages":[]})", ErrorKind::provider,
       "request ended with status 'done' and returned no pages"},
      {R"({"id":"r1","status":"done","pages":null,"error_code":"too_large"})",
       ErrorKind::bad_request,
       "request ended with status 'done', error_code too_large and returned no pages"},
  };
  // The expected error is retryable only for the provider and rate_limit kinds, and it carries job
  // id "r1". Across these cases, an expired status fails even when a page is ok. A rejection
  // quotes the error_code, or the status when there is no code. The record's error_code decides
  // the kind ahead of page codes; otherwise page 1's code decides. A page with an error object but
  // no status counts as failed. At most ten page details are listed before "… and N more". An
  // empty or null page list gets the "returned no pages" message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    bool retryable = c.kind == ErrorKind::provider || c.kind == ErrorKind::rate_limit;
    EXPECT_EQ(test::failure_of(convert(c.record)),
              zorvane_failure(c.kind, c.message, retryable, std::nullopt, "r1"));
  }
  // Without an id there is no job id; a record of "status" alone reads.
  EXPECT_EQ(test::failure_of(convert(R"({"status":"done"})")),
            zorvane_failure(ErrorKind::provider,
                            "request ended with status 'done' and returned no pages", true));
}

// The mapping is case-sensitive: "Rate_Limited" is not rate_limited. Codes not matched here, such
// as at_capacity, become provider errors.
TEST(ZorvaneRecord, ErrorCodes) {
  struct Case {
    std::string_view code;
    ErrorKind kind;
  } cases[] = {
      {"unauthorized", ErrorKind::authentication}, {"account_paused", ErrorKind::authentication},
      {"rate_limited", ErrorKind::rate_limit},     {"gone", ErrorKind::bad_request},
      {"not_found", ErrorKind::bad_request},       {"too_large", ErrorKind::bad_request},
      {"invalid_request", ErrorKind::bad_request}, {"url_not_allowed", ErrorKind::bad_request},
      {"unsupported_type", ErrorKind::bad_request}, {"results_not_stored", ErrorKind::bad_request},
      {"unreadable_document", ErrorKind::bad_request},
      {"insufficient_credits", ErrorKind::bad_request}, {"Rate_Limited", ErrorKind::provider},
      {"at_capacity", ErrorKind::provider},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvane_error_kind(c.code), c.kind) << c.code;
}

}  // namespace
}  // namespace vantorel

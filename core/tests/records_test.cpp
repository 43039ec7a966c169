/*
 * Checks the text forms of the record layer: how errors read for people and as JSON, how error
 * kinds round-trip through their names, timestamp and UUID formatting, and how results and job
 * handles serialise. Expected JSON is compared as whole strings, so key order and the choice
 * between omitting a member and writing null are both under test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "records.hpp"

namespace vantorel {
namespace {

TEST(ErrorForms, DisplayAndJson) {
  Error e = make_error(ErrorKind::rate_limit, "slow down");
  e.provider = "reducto";
  e.status_code = 429;
  // The display form adds an _error suffix to the kind, puts the provider in brackets and appends
  // the HTTP status. The JSON form writes every member in a fixed order, with absent ones as null.
  EXPECT_EQ(error_display(e), "rate_limit_error [reducto]: slow down (HTTP 429)");
  EXPECT_EQ(error_json(e),
            R"({"kind":"rate_limit","message":"slow down","provider":"reducto",)"
            R"("status_code":429,"job_id":null,"retryable":false})");

  Error bare = input_error("bad page");
  // With no provider and no status, the brackets and the HTTP suffix are dropped.
  EXPECT_EQ(error_display(bare), "input_error: bad page");
  EXPECT_EQ(error_json(input_error("extract: schema must be a JSON object (JSON Schema)")),
            R"x({"kind":"input","message":"extract: schema must be a JSON object (JSON Schema)",)x"
            R"x("provider":null,"status_code":null,"job_id":null,"retryable":false})x");
}

TEST(ErrorForms, AwkwardMessagesStayValid) {
  std::string msg = "say \"hi\" \\ tab\tnl\n bell\x07 é";
  Error e = input_error(msg);
  EXPECT_EQ(error_display(e), "input_error: " + msg);
  std::string js = error_json(e);
  EXPECT_NE(js.find(R"(say \"hi\" \\ tab\tnl\n bell\u0007 é)"), std::string::npos) << js;
  auto parsed = Json::parse(js);
  EXPECT_EQ(parsed["message"], msg);

  // Invalid UTF-8 still yields valid JSON.
  std::string bad = error_json(input_error("x\xff\xfey"));
  EXPECT_TRUE(Json::accept(bad));
}

TEST(ErrorForms, Constructors) {
  Error p = provider_json_error("expected string at line 1 column 3");
  EXPECT_EQ(p.kind, ErrorKind::provider);
  // Provider JSON failures are retryable, carry no HTTP status and get a fixed prefix on the
  // message.
  EXPECT_TRUE(p.retryable);
  EXPECT_FALSE(p.status_code);
  EXPECT_EQ(p.message, "failed to parse provider JSON: expected string at line 1 column 3");

  Error q = with_provider(with_provider(input_error("x"), "reducto"), "extend");
  // When with_provider is applied twice, the later name replaces the earlier one.
  EXPECT_EQ(q.provider, "extend");

  for (ErrorKind k : kAllErrorKinds) EXPECT_EQ(error_kind_from_name(error_kind_name(k)), k);
  // Lookup accepts only the bare kind name and rejects the display form with its _error suffix.
  EXPECT_FALSE(error_kind_from_name("rate_limit_error"));
}

TEST(Timestamps, ThreeFractionalDigits) {
  EXPECT_EQ(format_rfc3339_millis(0), "1970-01-01T00:00:00.000Z");
  // The last three digits of the millisecond count, 042, become the zero-padded fraction.
  EXPECT_EQ(format_rfc3339_millis(1772719629042), "2026-03-05T14:07:09.042Z");
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(now_rfc3339(), form));
}

TEST(Uuid, Version4Form) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Serialised, OmitsAbsentMembers) {
  ParseResponse r;
  r.id = "id";
  r.provider = "reducto";
  r.model = "reducto/standard";
  r.created_at = "2026-01-01T00:00:00.000Z";
  Page p;
  p.page_number = 1;
  p.markdown = "# A";
  p.text = "A";
  Block b;
  b.type = BlockType::section_header;
  b.content = "# A";
  b.page_number = 1;
  p.blocks.push_back(b);
  r.pages.push_back(p);
  r.usage.pages = 1;
  // Absent optionals such as cost_usd, metadata and raw are left out. The top-level markdown, text
  // and latency_ms are still written when they are empty or zero.
  EXPECT_EQ(record_json(r),
            R"({"id":"id","provider":"reducto","model":"reducto/standard","pages":[)"
            R"({"page_number":1,"markdown":"# A","text":"A","blocks":[)"
            R"({"type":"section_header","content":"# A","page_number":1}]}],)"
            R"("markdown":"","text":"","usage":{"pages":1},"latency_ms":0,)"
            R"("created_at":"2026-01-01T00:00:00.000Z"})");

  r.cost_usd = 0.015;
  r.metadata["z"] = 1;
  r.metadata["a"] = Json::object({{"y", 2}, {"b", true}});
  r.raw = Json(nullptr);
  std::string js = record_json(r);
  EXPECT_NE(js.find(R"("cost_usd":0.015,"latency_ms":0)"), std::string::npos) << js;
  // Keys come out sorted rather than in insertion order: z was set before a, and y before b. A raw
  // value set to JSON null is written as null, not omitted.
  EXPECT_NE(js.find(R"("metadata":{"a":{"b":true,"y":2},"z":1},"raw":null})"),
            std::string::npos)
      << js;
}

TEST(Serialised, JobHandle) {
  JobHandle h = new_job_handle("reducto", "reducto/standard", "job-1");
  h.submitted_at = "2026-01-01T00:00:00.000Z";
  // new_job_handle fills output as markdown and include_raw as false.
  EXPECT_EQ(record_json(h),
            R"({"provider":"reducto","model":"reducto/standard","job_id":"job-1",)"
            R"("submitted_at":"2026-01-01T00:00:00.000Z","output":"markdown","include_raw":false})");
}

}  // namespace
}  // namespace vantorel

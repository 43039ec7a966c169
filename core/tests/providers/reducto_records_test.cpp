// The Reducto reply records as the strict reader takes them (presence,
// types, the tagged result, duplicates, nesting) and their written form.
#include "providers/reducto/reducto_records.hpp"

#include <gtest/gtest.h>

#include "providers/reducto/reducto.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace reducto;
using test::without_position;

// The read failure of `text` as T, without its position; "" when it reads.
template <class T>
std::string fault(std::string_view text) {
  // read_record reports success or a message; on success this returns an empty string, so a case
  // that must read lists "" as its expected fault and every case compares the same way.
  auto r = read_record<T>(text);
  return r ? std::string() : without_position(r.error());
}

// Wraps a result object in the smallest parse reply, with job_id "j", so the tagged result is read
// in the position it holds in a real reply.
std::string parse_reply(std::string_view result) {
  return R"({"job_id":"j","result":)" + std::string(result) + "}";
}

// Each case appends one member to a box that has left, top, width and height but is left open,
// then closes it. page must be a whole number that fits u32: 2.0 is refused like 2.5, and so are
// null and -1. original_page accepts null. A second left is refused as a duplicate instead of
// replacing the first.
TEST(ReductoWire, BoxesAndBlocks) {
  constexpr std::string_view box = R"({"left":0.5,"top":0,"width":1,"height":2)";
  struct Case {
    std::string member;  // appended to the box
    std::string fault;
  } cases[] = {
      {"", ""},
      {R"(,"page":null)", "invalid type: null, expected u32"},
      {R"(,"page":2.5)", "invalid type: floating point `2.5`, expected u32"},
      {R"(,"page":2.0)", "invalid type: floating point `2.0`, expected u32"},
      {R"(,"page":-1)", "invalid value: integer `-1`, expected u32"},
      {R"(,"original_page":null)", ""},
      {R"(,"left":1)", "duplicate field `left`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(fault<WireBBox>(std::string(box) + c.member + "}"), c.fault);
  }
  // With no page member the box still reads: page falls back to 1 and original_page stays empty.
  auto plain = read_record<WireBBox>(std::string(box) + "}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->page, 1u);
  EXPECT_FALSE(plain->original_page);
  // Missing fields are reported one at a time in a fixed order: with nothing but page, left is
  // named; once left is present, top is named.
  EXPECT_EQ(fault<WireBBox>(R"({"page":1})"), "missing field `left`");
  EXPECT_EQ(fault<WireBBox>(R"({"left":1,"page":1})"), "missing field `top`");

  // A block's confidence is a label, so a number is refused even though it looks like a score.
  EXPECT_EQ(fault<WireBlock>(R"({"confidence":0.93})"),
            "invalid type: floating point `0.93`, expected a string");
  // A null confidence reads as absent, the unknown member "x" is skipped whatever it holds, and a
  // missing content reads as the empty string.
  auto unlabelled = read_record<WireBlock>(R"({"confidence":null,"type":"Text","x":{"y":[]}})");
  ASSERT_TRUE(unlabelled);
  EXPECT_FALSE(unlabelled->confidence);
  EXPECT_EQ(unlabelled->type, "Text");
  EXPECT_EQ(unlabelled->content, "");
}

// The variant is chosen by the "type" member, which may come before or after chunks. A "full"
// result with no chunks still reads. Variant names are case-sensitive ("Full" fails), the tag must
// be a string, repeats of the tag or of chunks are refused, and a url result needs url, not just
// result_id. Arrays and bare strings are refused because the tag must sit inside an object.
TEST(ReductoWire, TaggedParseResult) {
  const std::string chunks = R"([{"content":"c","blocks":[]}])";
  struct Case {
    std::string result;
    std::string fault;
  } cases[] = {
      {R"({"type":"full","chunks":)" + chunks + "}", ""},
      {R"({"chunks":)" + chunks + R"(,"type":"full"})", ""},
      {R"({"type":"full"})", ""},
      {R"({"type":"Full"})", "unknown variant `Full`, expected `full` or `url`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"chunks":[]})", "missing field `type`"},
      {R"({"type":"full","type":"full"})", "duplicate field `type`"},
      {R"({"type":"full","chunks":[],"chunks":[]})", "duplicate field `chunks`"},
      {R"({"type":"url","url":"https://r"})", ""},
      {R"({"type":"url","result_id":"r"})", "missing field `url`"},
      {R"(["full"])", "invalid type: sequence, expected internally tagged enum ParseResult"},
      {R"("full")", "invalid type: string \"full\", expected internally tagged enum ParseResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(fault<WireParseResponse>(parse_reply(c.result)), c.fault);
  }
  // Reading the same members in either order must give identical records, so writing both must
  // produce the same text.
  auto first = read_record<WireParseResponse>(parse_reply(R"({"type":"full","chunks":)" + chunks + "}"));
  auto last = read_record<WireParseResponse>(parse_reply(R"({"chunks":)" + chunks + R"(,"type":"full"})"));
  ASSERT_TRUE(first && last);
  EXPECT_EQ(write_wire(*first), write_wire(*last));
  auto url = read_record<WireParseResponse>(parse_reply(R"({"url":"https://r","type":"url"})"));
  ASSERT_TRUE(url);
  // result_id is optional in the url variant and stays empty when it is not sent.
  ASSERT_TRUE(std::holds_alternative<ParseResult::Url>(url->result.value));
  EXPECT_FALSE(std::get<ParseResult::Url>(url->result.value).result_id);
}

// Top-level reply checks: job_id is required, duration must be a number, num_pages must fit u32
// (4294967296 is one past the largest), credit values must be numbers, and text after the object
// is refused.
TEST(ReductoWire, ParseReplies) {
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"{}", "missing field `job_id`"},
      {R"({"job_id":"a","job_id":"b","result":{"type":"full"}})", "duplicate field `job_id`"},
      {R"({"job_id":"a","duration":"12","result":{"type":"full"}})",
       "invalid type: string \"12\", expected f64"},
      {R"({"job_id":"a","usage":{"num_pages":4294967296},"result":{"type":"full"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"job_id":"a","usage":{"credit_breakdown":{"x":"1"}},"result":{"type":"full"}})",
       "invalid type: string \"1\", expected f64"},
      {R"({"job_id":"a","result":{"type":"full"}} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fault<WireParseResponse>(c.text), c.fault);
  }

  auto r = read_record<WireParseResponse>(
      R"({"job_id":"a","duration":12,"usage":{"num_pages":4294967295,"credit_breakdown":{"z":1,"a":2,"z":3}},"result":{"type":"full"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->duration, 12.0);
  EXPECT_EQ(r->usage->num_pages, 4294967295u);
  // The written form sorts keys, writes every field including absent ones as null, writes missing
  // chunks as [], and writes numbers as floats: duration 12 becomes 12.0 and credit 2 becomes 2.0.
  EXPECT_EQ(to_json_text(write_wire(*r)),
            R"({"duration":12.0,"job_id":"a","result":{"chunks":[],"type":"full"},)"
            R"("studio_link":null,"usage":{"credit_breakdown":{"a":2.0,"z":3.0},"credits":null,)"
            R"("num_pages":4294967295}})");

  // A null usage and a missing usage read alike and write alike, as "usage":null.
  for (std::string usage : {R"(,"usage":null)", ""}) {
    auto none = read_record<WireParseResponse>(R"({"job_id":"a")" + usage +
                                               R"(,"result":{"type":"full"}})");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->usage);
    EXPECT_EQ(to_json_text(write_wire(*none)),
              R"({"duration":null,"job_id":"a","result":{"chunks":[],"type":"full"},)"
              R"("studio_link":null,"usage":null})");
  }
  // An empty usage object still makes a usage record: num_pages falls back to 0 and credits stays
  // absent.
  auto empty_usage =
      read_record<WireParseResponse>(R"({"job_id":"a","usage":{},"result":{"type":"full"}})");
  ASSERT_TRUE(empty_usage);
  EXPECT_EQ(empty_usage->usage->num_pages, 0u);
  EXPECT_FALSE(empty_usage->usage->credits);
}

TEST(ReductoWire, JobReplies) {
  auto held = read_record<JobResponse>(
      R"({"status":"Failed","result":null,"error":{"code":7,"message":"m"},"reason":null})");
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(held->result);
  EXPECT_FALSE(held->reason);
  EXPECT_EQ(held->error, Json::parse(R"({"code":7,"message":"m"})"));

  // Repeated members inside a job's result read with their last occurrence.
  auto job = read_record<JobResponse>(
      R"({"status":"Completed","result":{"job_id":"first","job_id":"last",)"
      R"("result":{"type":"full","chunks":[],"chunks":[{"content":"x"}]}}})");
  ASSERT_TRUE(job) << job.error();
  // reducto_read_job_result reads the job's untyped result as a parse reply. The strict reader
  // refuses repeated members, but this path takes the last occurrence, so chunks ends up holding
  // the one chunk with content "x".
  auto reply = reducto_read_job_result(*job->result, "job-1");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->job_id, "last");
  EXPECT_EQ(std::get<FullResult>(reply->result.value).chunks.at(0).content, "x");

  // 127 levels (the reply's own object counted) are read; 128 are refused.
  auto nested = [](int levels) {
    int inner = levels - 1;
    return R"({"status":"Completed","result":)" + std::string(static_cast<size_t>(inner), '[') +
           std::string(static_cast<size_t>(inner), ']') + "}";
  };
  EXPECT_TRUE(read_record<JobResponse>(nested(127)));
  EXPECT_EQ(fault<JobResponse>(nested(128)), "recursion limit exceeded");
  // Members a record skips may nest deeper.
  EXPECT_TRUE(read_record<JobResponse>(R"({"status":"x","other":)" + std::string(500, '[') +
                                       std::string(500, ']') + "}"));
}

// Every extract field is optional: an empty object reads, with result as JSON null and usage and
// job_id absent.
TEST(ReductoWire, ExtractReplies) {
  auto empty = read_record<WireExtractResponse>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->result.is_null());
  EXPECT_FALSE(empty->usage);
  EXPECT_FALSE(empty->job_id);
  // num_fields, like num_pages, must be a whole u32, and confidence must be a string.
  EXPECT_EQ(fault<WireExtractResponse>(R"({"usage":{"num_fields":1.5}})"),
            "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(fault<WireExtractResponse>(R"({"confidence":0.9})"),
            "invalid type: floating point `0.9`, expected a string");
  auto held = read_record<WireExtractResponse>(R"({"result":null,"job_id":null})");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->result.is_null());

  // A job's result may also hold the fields by position.
  auto by_position = read_record<WireExtractResponse>(Json::parse(R"([null,"x-1",{"num_pages":2}])"));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->job_id, "x-1");
  EXPECT_EQ(by_position->usage->num_pages, 2u);
  EXPECT_TRUE(by_position->result.is_null());
}

}  // namespace
}  // namespace vantorel

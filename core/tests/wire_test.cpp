/*
 * Checks the wire layer, which reads JSON into plain records and writes them back. Each record
 * names its fields once in wire_record(), as required, defaulted or optional, with aliases and
 * omit_when_absent; wire_variants() instead picks a record by an internal tag member. read_record
 * takes either JSON text or a Json value that read_json_value produced first, and most tests run
 * both paths and expect the same result. Faults are also expected to match, except that text
 * faults end in " at line L column C", which without_position removes. write_record turns a record
 * back into Json, and the last tests compare that output with to_json_text or read it back again.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "redact.hpp"
#include "support/provider_fixture.hpp"
#include "wire.hpp"

namespace vantorel {
namespace {

using test::without_position;

// Small records in the shapes a document service replies with.

struct Box {
  double left = 0, top = 0, width = 0, height = 0;
  // Defaulted, so an absent page keeps this initializer of 1. BoxPageTable's first case reads 1
  // this way, while "page":0 reads 0.
  std::uint32_t page = 1;
  // Optional: both null and an absent member leave it empty. A positional array with null in the
  // sixth place does the same.
  std::optional<std::uint32_t> original_page;

  // The order of fields here is used by the reader. Missing-field faults name the first missing
  // field in this order, and positional arrays fill the fields in this order: [1,2,3,4,7,null]
  // gives height 4 and page 7.
  static constexpr auto wire_record() {
    using W = Box;
    return wire::record("Box", wire::required<&W::left>("left"), wire::required<&W::top>("top"),
                        wire::required<&W::width>("width"), wire::required<&W::height>("height"),
                        wire::defaulted<&W::page>("page"),
                        wire::optional<&W::original_page>("original_page"));
  }
};

// Read inside Piece. Unknown members such as "other" in NestedReplyReadsWhole are passed over.
struct Confidence {
  std::optional<double> parse_confidence;
  static constexpr auto wire_record() {
    return wire::record("Confidence",
                        wire::optional<&Confidence::parse_confidence>("parse_confidence"));
  }
};

// Both type and content are defaulted strings, so absent gives "" but null is refused. confidence
// is a string, so a JSON number there is a type fault.
struct Piece {
  std::string type;
  std::optional<Box> bbox;
  std::string content;
  std::optional<std::string> confidence;
  std::optional<Confidence> granular_confidence;

  static constexpr auto wire_record() {
    using W = Piece;
    return wire::record("Piece", wire::defaulted<&W::type>("type"), wire::optional<&W::bbox>("bbox"),
                        wire::defaulted<&W::content>("content"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::optional<&W::granular_confidence>("granular_confidence"));
  }
};

struct Chunk {
  std::string content;
  std::vector<Piece> blocks;
  static constexpr auto wire_record() {
    return wire::record("Chunk", wire::defaulted<&Chunk::content>("content"),
                        wire::defaulted<&Chunk::blocks>("blocks"));
  }
};

// Defaulted list: absent gives an empty list, but "chunks": null fails with "expected a sequence".
struct Full {
  std::vector<Chunk> chunks;
  static constexpr auto wire_record() {
    return wire::record("Full", wire::defaulted<&Full::chunks>("chunks"));
  }
};

// Has two fields, so an empty positional array reports "struct Link with 2 elements". Only url is
// required.
struct Link {
  std::string url;
  std::optional<std::string> result_id;
  static constexpr auto wire_record() {
    return wire::record("Link", wire::required<&Link::url>("url"),
                        wire::optional<&Link::result_id>("result_id"));
  }
};

// Internally tagged. The "type" member selects the alternative, "full" for Full and "url" for
// Link, and the object's other members are read as that record. The tag may stand anywhere among
// them.
struct Result {
  std::variant<Full, Link> value;
  static constexpr auto wire_variants() {
    return wire::tagged<&Result::value>("Result", "type", "full", "url");
  }
};

// Map of names to doubles. When a key repeats, the later value is kept: "z":1 then "z":3 reads
// 3.0.
struct Usage {
  std::uint32_t num_pages = 0;
  std::optional<double> credits;
  std::optional<std::map<std::string, double>> credit_breakdown;
  static constexpr auto wire_record() {
    using W = Usage;
    return wire::record("Usage", wire::defaulted<&W::num_pages>("num_pages"),
                        wire::optional<&W::credits>("credits"),
                        wire::optional<&W::credit_breakdown>("credit_breakdown"));
  }
};

// job_id is declared before result, so "{}" reports job_id as the missing field and not result.
struct Reply {
  std::string job_id;
  std::optional<double> duration;
  std::optional<Usage> usage;
  Result result;
  std::optional<std::string> studio_link;
  static constexpr auto wire_record() {
    using W = Reply;
    return wire::record("Reply", wire::required<&W::job_id>("job_id"),
                        wire::optional<&W::duration>("duration"), wire::optional<&W::usage>("usage"),
                        wire::required<&W::result>("result"),
                        wire::optional<&W::studio_link>("studio_link"));
  }
};

// result and error hold any JSON value whole. Duplicates collapse there to their last occurrence,
// and the Duplicates test later reads such a value as a Reply.
struct Job {
  std::string status;
  std::optional<Json> result;
  std::optional<std::string> reason;
  std::optional<Json> error;
  static constexpr auto wire_record() {
    using W = Job;
    return wire::record("Job", wire::required<&W::status>("status"),
                        wire::optional<&W::result>("result"), wire::optional<&W::reason>("reason"),
                        wire::optional<&W::error>("error"));
  }
};

// result is a defaulted value of type any, so it accepts null, unlike defaulted strings or lists.
// Absent also leaves it null.
struct Extraction {
  std::optional<std::string> job_id;
  Json result;
  static constexpr auto wire_record() {
    return wire::record("Extraction", wire::optional<&Extraction::job_id>("job_id"),
                        wire::defaulted<&Extraction::result>("result"));
  }
};

// Recursive. Each level adds an object and a list, so one Node costs two levels against the
// nesting limit.
struct Node {
  std::string name;
  std::vector<Node> children;
  static constexpr auto wire_record() {
    return wire::record("Node", wire::defaulted<&Node::name>("name"),
                        wire::defaulted<&Node::children>("children"));
  }
};

// The alias fills the same field. If both names are given, the fault names the field, `id`, and
// not the alias.
struct Aliased {
  std::optional<std::string> id;
  static constexpr auto wire_record() {
    return wire::record("Aliased", wire::optional<&Aliased::id>("id").alias("chunk_id"));
  }
};

// One field per integer width plus a bool. Each width is range-checked separately in WireNumbers.
struct Scalars {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::int32_t small = 0;
  bool flag = false;
  static constexpr auto wire_record() {
    using W = Scalars;
    return wire::record("Scalars", wire::defaulted<&W::i>("i"), wire::defaulted<&W::u>("u"),
                        wire::defaulted<&W::small>("small"), wire::defaulted<&W::flag>("flag"));
  }
};

// A value read as a generic value first and then converted.
struct Even {
  std::int64_t n = 0;
  // Gets the member as a generic Json and converts it. The error string becomes the whole fault
  // message, and on the text path the position of the value's last byte is added.
  static std::expected<Even, std::string> wire_from_json(const Json& v) {
    // The integer check comes before get, so strings, floats and arrays all give the same message.
    // Negative even numbers pass, since -6 % 2 is 0.
    if (!v.is_number_integer() || v.get<std::int64_t>() % 2 != 0) return std::unexpected("not an even number");
    return Even{v.get<std::int64_t>()};
  }
  // Writes n as a JSON integer, so write_record of {"values":[2,4]} gives back [2,4] and not
  // doubles.
  static Json wire_to_json(const Even& e) { return e.n; }
};

struct Evens {
  std::vector<Even> values;
  static constexpr auto wire_record() {
    return wire::record("Evens", wire::required<&Evens::values>("values"));
  }
};

// Gives "(read)" on success, so one EXPECT_EQ can compare either outcome against an expected
// message. Text faults keep their position.
template <class T>
std::string text_error(std::string_view text) {
  auto r = read_record<T>(text);
  return r ? std::string("(read)") : r.error();
}

// Parses to a generic Json first. A syntax fault there comes back wrapped in "(no value: ...)",
// which keeps it apart from record faults; record faults read from a value carry no position.
template <class T>
std::string value_error(std::string_view text) {
  auto v = read_json_value(text);
  if (!v) return "(no value: " + v.error() + ")";
  auto r = read_record<T>(*v);
  return r ? std::string("(read)") : r.error();
}

// Wraps inner in the given number of brackets: nested(2, "x") is "[[x]]". The result is a valid
// list only when inner is empty or a value.
std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// An object left open with the four required Box members. Cases append an optional member and the
// closing brace.
constexpr std::string_view kBox = R"({"left":1,"top":2,"width":3,"height":4)";

// Each case is read from text and from a value, which must agree. Integral text such as "2.0" or
// "1e2" is still a float and is refused, and 1e2 is shown as `100.0`. 4294967296 fits an integer
// but not u32, so it is an invalid value. 18446744073709551616 exceeds u64 and is read as a float,
// so it is an invalid type.
TEST(WireRecord, BoxPageTable) {
  struct Case {
    const char* page;  // the member text after "page":, or nullptr for none
    // Empty here means the case must fail with error.
    std::optional<std::uint32_t> read;
    const char* error;
  } cases[] = {
      {nullptr, 1, ""},
      {"2", 2, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"4294967295", 4294967295u, ""},
      {"null", {}, "invalid type: null, expected u32"},
      {"2.5", {}, "invalid type: floating point `2.5`, expected u32"},
      {"2.0", {}, "invalid type: floating point `2.0`, expected u32"},
      {"1e2", {}, "invalid type: floating point `100.0`, expected u32"},
      {"-1", {}, "invalid value: integer `-1`, expected u32"},
      {"4294967296", {}, "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551616", {}, "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {"\"2\"", {}, "invalid type: string \"2\", expected u32"},
      {"true", {}, "invalid type: boolean `true`, expected u32"},
      {"[2]", {}, "invalid type: sequence, expected u32"},
      {"{}", {}, "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    std::string text(kBox);
    // A null page pointer leaves the member out, which checks the default.
    if (c.page) text += std::string(",\"page\":") + c.page;
    text += "}";
    SCOPED_TRACE(text);
    auto from_text = read_record<Box>(text);
    // Dereferenced without a check: each case text is well-formed JSON, so the generic read
    // succeeds and only the record read can fail.
    auto from_value = read_record<Box>(*read_json_value(text));
    if (c.read) {
      ASSERT_TRUE(from_text) << from_text.error();
      ASSERT_TRUE(from_value) << from_value.error();
      EXPECT_EQ(from_text->page, *c.read);
      EXPECT_EQ(from_value->page, *c.read);
      // The other members must read normally whatever happens to page.
      EXPECT_EQ(from_text->width, 3.0);
      EXPECT_FALSE(from_text->original_page);
    } else {
      ASSERT_FALSE(from_text);
      ASSERT_FALSE(from_value);
      // The text fault carries a position and the value fault does not, so only the first is
      // stripped.
      EXPECT_EQ(without_position(from_text.error()), c.error);
      EXPECT_EQ(from_value.error(), c.error);
    }
  }
}

// In the first case -1 ends at byte 48: "page": sits at columns 40 to 46, '-' at 47 and '1' at 48.
// The missing `top` is reported at column 21, the closing brace.
TEST(WireRecord, ExactPositions) {
  struct Case {
    std::string_view text;
    std::string error;
  } cases[] = {
      // Scalars at their last byte, containers at their opening bracket.
      {R"({"left":1,"top":2,"width":3,"height":4,"page":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {"{\"left\":1,\"top\":2,\"width\":3,\"height\":4,\n  \"page\": 2.5\n}",
       "invalid type: floating point `2.5`, expected u32 at line 2 column 13"},
      {R"({"left":1,"top":[2],"width":3,"height":4})",
       "invalid type: sequence, expected f64 at line 1 column 17"},
      {R"({"left":"1","top":2})", "invalid type: string \"1\", expected f64 at line 1 column 11"},
      // Missing fields at the closing brace, the first in declaration order.
      {"{}", "missing field `left` at line 1 column 2"},
      {R"({"left":1,"height":2})", "missing field `top` at line 1 column 21"},
      // Not a record at all.
      {R"("box")", "invalid type: string \"box\", expected struct Box at line 1 column 5"},
      {"null", "invalid type: null, expected struct Box at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Box>(c.text), c.error) << c.text;

  // Numeric fields say "expected f64", but string fields say "expected a string".
  EXPECT_EQ(text_error<Piece>(R"({"content": 5})"),
            "invalid type: integer `5`, expected a string at line 1 column 13");
  EXPECT_EQ(text_error<Piece>(R"({"confidence":0.93})"),
            "invalid type: floating point `0.93`, expected a string at line 1 column 18");
  // A duplicate is reported at the end of its second name: the second "job_id" spans columns 15 to
  // 22.
  EXPECT_EQ(text_error<Reply>(R"({"job_id":"a","job_id":"b"})"),
            "duplicate field `job_id` at line 1 column 22");
  // Reported at the last byte of null, column 15.
  EXPECT_EQ(text_error<Full>(R"({"chunks": null})"),
            "invalid type: null, expected a sequence at line 1 column 15");
}

TEST(WireRecord, OptionalAndDefaultedPresence) {
  // Optional members given as null are empty. The unknown "extra" member is skipped whatever
  // nesting it has.
  auto piece = read_record<Piece>(R"({"confidence":null,"bbox":null,"extra":{"deep":[1,{"x":[]}]}})");
  ASSERT_TRUE(piece) << piece.error();
  EXPECT_FALSE(piece->confidence);
  EXPECT_FALSE(piece->bbox);
  EXPECT_EQ(piece->type, "");

  // Defaulted fields refuse null, except a value of type any.
  EXPECT_EQ(without_position(text_error<Piece>(R"({"content":null})")),
            "invalid type: null, expected a string");
  // An empty object leaves the defaulted value of type any as null, and it holds null the same way
  // when null is given.
  auto ext = read_record<Extraction>("{}");
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->result.is_null());
  EXPECT_FALSE(ext->job_id);
  ext = read_record<Extraction>(R"({"result":null,"job_id":"j"})");
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->result.is_null());
  EXPECT_EQ(ext->job_id, "j");

  // A nested optional record: null and absent give none, {} gives its defaults.
  for (auto text : {R"({"job_id":"a","result":{"type":"url","url":"u"},"usage":null})",
                    R"({"job_id":"a","result":{"type":"url","url":"u"}})"}) {
    auto r = read_record<Reply>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->usage);
  }
  // An empty object fills usage with its defaults, and the integer 12 reads into the double
  // duration.
  auto r = read_record<Reply>(R"({"job_id":"a","usage":{},"result":{"type":"url","url":"u"},"duration":12})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->num_pages, 0u);
  EXPECT_FALSE(r->usage->credits);
  EXPECT_EQ(r->duration, 12.0);
  // A JSON string is refused for a double even when it holds digits.
  EXPECT_EQ(without_position(text_error<Reply>(R"({"job_id":"a","duration":"12"})")),
            "invalid type: string \"12\", expected f64");
  EXPECT_EQ(text_error<Reply>("{}"), "missing field `job_id` at line 1 column 2");
}

// Unknown members at several depths, a repeated map key and a tag placed after the variant's
// members must all read the same from text and from a value.
TEST(WireRecord, NestedReplyReadsWhole) {
  constexpr std::string_view text = R"({
    "job_id": "job-1", "duration": 1.5, "unknown": {"a": [1, 2, {"b": null}]},
    "usage": {"num_pages": 3, "credits": 2, "credit_breakdown": {"z": 1, "a": 2.5, "z": 3}},
    "result": {"chunks": [{"content": "Hello", "blocks": [
        {"type": "Text", "content": "Hello", "confidence": "high",
         "bbox": {"left": 0.1, "top": 0.2, "width": 0.3, "height": 0.4, "page": 2, "original_page": 5},
         "granular_confidence": {"parse_confidence": 0.9, "other": true}}]}],
      "type": "full"}
  })";
  for (int from_value = 0; from_value < 2; ++from_value) {
    auto r = from_value ? read_record<Reply>(*read_json_value(text)) : read_record<Reply>(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->job_id, "job-1");
    EXPECT_EQ(r->duration, 1.5);
    ASSERT_TRUE(r->usage && r->usage->credit_breakdown);
    EXPECT_EQ(r->usage->num_pages, 3u);
    EXPECT_EQ(r->usage->credits, 2.0);
    // The ordered map holds "z" once, with the later 3.0.
    std::map<std::string, double> breakdown{{"a", 2.5}, {"z", 3.0}};
    EXPECT_EQ(*r->usage->credit_breakdown, breakdown);
    const auto* full = std::get_if<Full>(&r->result.value);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->chunks.size(), 1u);
    ASSERT_EQ(full->chunks[0].blocks.size(), 1u);
    const Piece& p = full->chunks[0].blocks[0];
    EXPECT_EQ(p.type, "Text");
    EXPECT_EQ(p.confidence, "high");
    ASSERT_TRUE(p.bbox);
    EXPECT_EQ(p.bbox->page, 2u);
    EXPECT_EQ(p.bbox->original_page, 5u);
    EXPECT_EQ(p.bbox->height, 0.4);
    ASSERT_TRUE(p.granular_confidence);
    EXPECT_EQ(p.granular_confidence->parse_confidence, 0.9);
    EXPECT_FALSE(r->studio_link);
  }
  // A fault deep inside fails the whole reply.
  std::string bad(text);
  // Replaces "high" together with its quotes, six bytes, so confidence becomes a number and the
  // whole Reply fails.
  bad.replace(bad.find("\"high\""), 6, "0.93");
  EXPECT_EQ(without_position(text_error<Reply>(bad)),
            "invalid type: floating point `0.93`, expected a string");
}

TEST(WireRecord, Duplicates) {
  // Text: a named member twice fails, at any level; unknown names may repeat.
  EXPECT_EQ(text_error<Full>(R"({"chunks":[],"chunks":[]})"), "duplicate field `chunks` at line 1 column 21");
  EXPECT_EQ(without_position(text_error<Reply>(
                R"({"job_id":"a","result":{"type":"full","chunks":[{"content":"x","content":"y"}]}})")),
            "duplicate field `content`");
  EXPECT_EQ(without_position(text_error<Box>(R"({"left":1,"top":2,"width":3,"height":4,"left":1})")),
            "duplicate field `left`");
  // Names the record does not declare are skipped, and may repeat without fault.
  auto r = read_record<Link>(R"({"x":1,"x":2,"url":"u"})");
  ASSERT_TRUE(r) << r.error();
  // An alias fills the same field and counts as the same name.
  auto a = read_record<Aliased>(R"({"chunk_id":"c"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "c");
  // "id" ends at column 20. The alias counts as the same field, so this second name is a
  // duplicate.
  EXPECT_EQ(text_error<Aliased>(R"({"chunk_id":"c","id":"d"})"), "duplicate field `id` at line 1 column 20");
  // A value can hold both names as separate keys, so the duplicate is found on this path too.
  EXPECT_EQ(value_error<Aliased>(R"({"chunk_id":"c","id":"d"})"), "duplicate field `id`");

  // A value already holds each name once: the last occurrence in its text.
  auto job = read_record<Job>(
      R"({"status":"Completed","result":{"job_id":"a","job_id":"b","result":{"type":"full","chunks":[],"chunks":[{"content":"c"}]}}})");
  ASSERT_TRUE(job) << job.error();
  auto inner = read_record<Reply>(*job->result);
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(inner->job_id, "b");
  ASSERT_EQ(std::get<Full>(inner->result.value).chunks.size(), 1u);
}

TEST(WireTagged, TagAnywhere) {
  // The same Link must come out whether the tag comes first or last.
  auto first = read_record<Result>(R"({"type":"url","url":"https://x/r","result_id":"r1"})");
  auto last = read_record<Result>(R"({"url":"https://x/r","result_id":"r1","type":"url"})");
  for (const auto* r : {&first, &last}) {
    ASSERT_TRUE(*r) << r->error();
    const auto* link = std::get_if<Link>(&(*r)->value);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url, "https://x/r");
    EXPECT_EQ(link->result_id, "r1");
  }
  // Members that the chosen variant does not declare are skipped. Here "chunks":5 is ignored
  // because the variant is url, not full.
  auto no_id = read_record<Result>(R"({"url":"u","type":"url","chunks":5})");
  ASSERT_TRUE(no_id) << no_id.error();
  EXPECT_FALSE(std::get<Link>(no_id->value).result_id);

  // Unknown members of the full variant are skipped as well, including nested lists.
  auto full = read_record<Result>(R"({"chunks":[{"content":"a"},{"blocks":[]}],"extra":{"k":[[]]},"type":"full"})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(std::get<Full>(full->value).chunks.size(), 2u);
  EXPECT_EQ(std::get<Full>(full->value).chunks[0].content, "a");
}

TEST(WireTagged, Faults) {
  struct Case {
    std::string_view text;
    std::string error;
  } cases[] = {
      {R"({"type":"Full","chunks":[]})", "unknown variant `Full`, expected `full` or `url` at line 1 column 14"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"chunks":[]})", "missing field `type` at line 1 column 13"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":"url","type":"url","url":"u"})", "duplicate field `type` at line 1 column 20"},
      {R"({"type":"url"})", "missing field `url` at line 1 column 14"},
      // Members set aside keep their own positions.
      {R"({"url":5,"type":"url"})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"url":"a","url":"b","type":"url"})", "duplicate field `url` at line 1 column 16"},
      {R"({"type":"full","chunks":[],"chunks":[]})", "duplicate field `chunks` at line 1 column 35"},
      {R"(["full"])", "invalid type: sequence, expected internally tagged enum Result at line 1 column 1"},
      {R"("full")", "invalid type: string \"full\", expected internally tagged enum Result at line 1 column 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Result>(c.text), c.error) << c.text;
    // The same texts from a value, without the position.
    if (c.error.starts_with("duplicate")) continue;
    EXPECT_EQ(value_error<Result>(c.text), without_position(c.error)) << c.text;
  }
  // The value path checks required members of the chosen variant too, and the set-aside url reads
  // when present.
  EXPECT_EQ(value_error<Result>(R"({"type":"url"})"), "missing field `url`");
  EXPECT_EQ(value_error<Result>(R"({"url":"u","type":"url"})"), "(read)");

  // The last argument is the count of names. One name gives "expected `a`", three give "one of"
  // and a list, and Result's two names give "`full` or `url`".
  const std::string_view one[] = {"a"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(wire::unknown_variant_message("x", one, 1), "unknown variant `x`, expected `a`");
  EXPECT_EQ(wire::unknown_variant_message("x", three, 3), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// A value in a fault text is cut, so a huge member cannot make a huge message;
// the cut counts characters.
TEST(WireTagged, FoundValuesAreCut) {
  // huge has 4095 'a's, then é, which is two bytes but one character, then 1 MiB of 'b's. The cut
  // after 4096 characters ends just after é, which keeps it whole, and an ellipsis follows.
  const std::string huge = std::string(4095, 'a') + "\u00e9" + std::string(1 << 20, 'b');
  const std::string shown = std::string(4095, 'a') + "\u00e9\u2026";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"type":")" + huge + R"("})",
       "unknown variant `" + shown + "`, expected `full` or `url` at line 1 column 1052683"},
      {R"({"type":"url","url":)" + std::string("[\"") + huge + R"("]})",
       "invalid type: sequence, expected a string at line 1 column 21"},
      {"\"" + huge + "\"",
       "invalid type: string \"" + shown + "\", expected internally tagged enum Result at line 1 column 1052675"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Result>(c.text), c.error);
    EXPECT_EQ(value_error<Result>(c.text), without_position(c.error));
  }
}

// A credential a value echoes is redacted before the value is cut, wherever
// it stands against the cut: no start of it shows.
TEST(WireTagged, FoundValuesAreRedactedBeforeTheCut) {
  // register_secret marks the key for redaction in fault messages.
  const std::string key = "vt-wire-" + std::string(33, 'k');  // 41 characters
  register_secret(key);
  // Redaction first turns the key into "[redacted]", and only then is the text cut to 4096
  // characters. For 4056 and 4076 the marker ends before the cut, at characters 4066 and 4086. For
  // 4090 the cut splits the marker itself, and no characters of the key remain.
  for (size_t before : {size_t{4056}, size_t{4076}, size_t{4090}}) {
    const std::string value = std::string(before, 'a') + key + std::string(100, 'z');
    // The expected text is built the same way: redact, then cut to 4096, then add the ellipsis.
    const std::string shown =
        (std::string(before, 'a') + "[redacted]" + std::string(100, 'z')).substr(0, 4096) +
        "\u2026";
    struct Case {
      std::string text, quoted;
    } cases[] = {
        {R"({"type":")" + value + R"("})", "unknown variant `" + shown + "`"},
        {"\"" + value + "\"", "invalid type: string \"" + shown + "\""},
    };
    for (const auto& c : cases) {
      for (const std::string& error : {text_error<Result>(c.text), value_error<Result>(c.text)}) {
        // On failure this prints the 40 characters where the key began, which shows how much of it
        // stayed.
        EXPECT_TRUE(error.starts_with(c.quoted)) << before << ": " << error.substr(before, 40);
        EXPECT_EQ(error.find(key.substr(0, 8)), std::string::npos) << before;
      }
    }
  }
  // Removes the registered key, so it does not redact messages in the tests that follow.
  forget_secrets_for_tests();
}

TEST(WireSyntax, Table) {
  struct Case {
    std::string_view text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   \n  ", "EOF while parsing a value at line 2 column 3"},
      {R"({"job_id":"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"job_id":"a)", "EOF while parsing a string at line 1 column 13"},
      {R"({"job_id":)", "EOF while parsing a value at line 1 column 11"},
      {R"({"job_id" "a"})", "expected `:` at line 1 column 11"},
      {R"({"job_id":"a" "b"})", "expected `,` or `}` at line 1 column 15"},
      {R"({"job_id":"a",})", "trailing comma at line 1 column 15"},
      {R"({job_id:"a"})", "key must be a string at line 1 column 2"},
      {R"({"job_id":tru})", "expected ident at line 1 column 14"},
      {R"({"job_id":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 22"},
      {R"({"job_id":"a","x":[1,]})", "trailing comma at line 1 column 22"},
      {R"({"job_id":"a","x":01})", "invalid number at line 1 column 20"},
      {R"({"job_id":"a","x":-})", "invalid number at line 1 column 20"},
      {R"({"job_id":"a","x":1.})", "invalid number at line 1 column 21"},
      {R"({"job_id":"a","x":1e})", "invalid number at line 1 column 21"},
      {R"({"job_id":"a","x":+1})", "expected value at line 1 column 19"},
      {R"({"job_id":"a","x":'a'})", "expected value at line 1 column 19"},
      {R"({"job_id":"\x"})", "invalid escape at line 1 column 13"},
      {R"({"job_id":"\u12G4"})", "invalid escape at line 1 column 16"},
      {R"({"job_id":"\uD800"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"job_id":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"job_id":"\uDC00"})", "lone trailing surrogate in hex escape at line 1 column 17"},
      {"{\"job_id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"job_id\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 12"},
      {"{\"job_id\":\"\xc3\"}", "invalid UTF-8 in string at line 1 column 12"},
      {"{\"x\":\"\xed\xa0\x80\",\"job_id\":1}", "invalid UTF-8 in string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    // Reading straight from text into a Reply gives the syntax fault with its position.
    EXPECT_EQ(text_error<Reply>(c.text), c.error) << c.text;
    auto generic = read_json_value(c.text);
    // Each text is malformed JSON, so the generic read fails for all of them.
    ASSERT_FALSE(generic) << c.text;
    if (!c.text.starts_with("{\"job_id\":\"a\"")) continue;  // other texts fail as records first
    EXPECT_EQ(generic.error(), c.error) << c.text;
  }
}

TEST(WireSyntax, OnlyBlanksAfterTheValue) {
  // Blanks before and after the value, including CR and tab, are accepted.
  EXPECT_TRUE(read_record<Link>(" \r\n\t{\"url\":\"a\"} \n\t "));
  EXPECT_EQ(text_error<Link>(R"({"url":"a"} x)"), "trailing characters at line 1 column 13");
  EXPECT_EQ(text_error<Link>("{\"url\":\"a\"}\n{}"), "trailing characters at line 2 column 1");
  EXPECT_EQ(read_json_value("1 2").error(), "trailing characters at line 1 column 3");
}

// The text holds escapes, a surrogate pair, a negative exponent, literals and nested containers,
// so cuts land inside each kind of token.
TEST(WireSyntax, EveryTruncationFails) {
  constexpr std::string_view text =
      R"({"job_id":"a\u00e9\ud83d\ude00","usage":{"num_pages":2,"credits":-1.5e-3},"result":{"type":"url","url":"u"},"n":[true,false,null,{}]})";
  ASSERT_TRUE(read_record<Reply>(text));
  // n stops before the full length, so every proper prefix, the empty one included, must fail on
  // both paths.
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto cut = text.substr(0, n);
    auto r = read_record<Reply>(cut);
    ASSERT_FALSE(r) << cut;
    // Text faults, truncation included, report the stopping position.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    EXPECT_FALSE(read_json_value(cut)) << cut;
  }
}

TEST(WireStrings, Escapes) {
  auto r = read_record<Link>(R"({"url":"a\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00\u0000z","res\u0075lt_id":"é"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 18) + std::string(1, '\0') + "z");
  EXPECT_EQ(r->result_id, "é");  // the member name was written with an escape
  // "u\"rl" is a different, unknown name, so the only fault is url holding the number 1.
  EXPECT_EQ(without_position(text_error<Link>(R"({"url":1,"u\"rl":2})")),
            "invalid type: integer `1`, expected a string");
  // Found strings are shown quoted with escapes.
  EXPECT_EQ(without_position(text_error<Box>(R"({"left":"a\"b\n\u0001"})")),
            R"(invalid type: string "a\"b\n\u{1}", expected f64)");
}

TEST(WireNumbers, Scalars) {
  // The extremes of each width must read exactly.
  auto s = read_record<Scalars>(R"({"i":-9223372036854775808,"u":18446744073709551615,"small":-2147483648,"flag":true})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->i, INT64_MIN);
  EXPECT_EQ(s->u, UINT64_MAX);
  EXPECT_EQ(s->small, INT32_MIN);
  EXPECT_TRUE(s->flag);
  struct Case {
    std::string_view text;
    std::string error;
  } cases[] = {
      {R"({"i":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"i":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"u":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"small":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(text_error<Scalars>(c.text)), c.error) << c.text;
    EXPECT_EQ(value_error<Scalars>(c.text), c.error) << c.text;
  }

  // Any JSON number reads as a double; out of range fails, underflow is zero.
  auto b = read_record<Box>(R"({"left":-0.0,"top":1E3,"width":2.5e-3,"height":1e-400})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->top, 1000.0);
  EXPECT_EQ(b->width, 0.0025);
  // 1e-400 underflows to 0 without a fault.
  EXPECT_EQ(b->height, 0.0);
  // -0.0 must keep its sign bit.
  EXPECT_TRUE(std::signbit(b->left));
  // 1e400 overflows and is rejected at its last byte, column 13.
  EXPECT_EQ(text_error<Box>(R"({"left":1e400})"), "number out of range at line 1 column 13");
  EXPECT_EQ(read_json_value("[-1e309]").error(), "number out of range at line 1 column 7");
  EXPECT_EQ(read_json_value("0.1e-2")->get<double>(), 0.001);
}

// Each text must give the same bits as std::from_chars, the reference conversion.
TEST(WireNumbers, DoublesRoundLikeTheGeneralConversion) {
  // Short decimals take a faster path; it must agree bit for bit.
  std::mt19937_64 rng(7);
  auto check = [](const std::string& text) {
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    auto got = read_record<double>(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << text;
  };
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    // Random bits give doubles across the whole range. Infinities and NaN have no JSON text and
    // are skipped.
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    // Both format_double's output and %.17g, which has enough digits to round-trip, are checked.
    check(format_double(d));
    std::snprintf(buf, sizeof buf, "%.17g", d);
    check(buf);
    // Up to 17 digits with an exponent from -30 to 29, a mix that is hard to round.
    std::uint64_t digits = rng() % 100000000000000000ull;
    int power = static_cast<int>(rng() % 60) - 30;
    check(std::to_string(digits) + "e" + std::to_string(power));
    // Fixed notation with 0 to 11 decimals, for short decimals like those a service sends.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 12), static_cast<double>(rng() % 100000) / 997.0);
    check(buf);
  }
  // Hand-picked cases, such as 9007199254740993, which lies exactly halfway between two doubles,
  // and values at the edge of normal range.
  for (const char* text : {"0.1", "0.2", "0.3", "9007199254740993", "9007199254740993.0", "1e22", "1e23",
                           "4.35", "123456789012345678901234.5", "0.000001", "-0.0812", "2.2250738585072011e-308"})
    check(text);
}

TEST(WireAny, ValuesAreHeldWhole) {
  auto job = read_record<Job>(
      R"({"status":"Failed","reason":"bad","error":{"z":1,"a":[1,-2,2.5,"s",null,true],"z":2},"result":null})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->result);
  ASSERT_TRUE(job->error);
  // The generic value keeps the last "z" and writes keys in sorted order.
  EXPECT_EQ(to_json_text(*job->error), R"({"a":[1,-2,2.5,"s",null,true],"z":2})");
  // Number kinds are kept: 1 is unsigned, -2 is a signed integer and 2.5 is a float.
  EXPECT_TRUE((*job->error)["a"][0].is_number_unsigned());
  EXPECT_TRUE((*job->error)["a"][1].is_number_integer());
  EXPECT_TRUE((*job->error)["a"][2].is_number_float());

  auto generic = read_json_value(" {\"b\":[],\"a\":{},\"c\":\"\\u00e9\"} \n");
  ASSERT_TRUE(generic) << generic.error();
  // Keys come out sorted, and the escape is stored as the decoded character.
  EXPECT_EQ(to_json_text(*generic), R"({"a":{},"b":[],"c":"é"})");
  // Json itself can be read as a record of type any.
  EXPECT_EQ(read_record<Json>("[1,2]")->size(), 2u);
}

TEST(WireMaps, NumbersOnly) {
  auto u = read_record<Usage>(R"({"credit_breakdown":{}})");
  ASSERT_TRUE(u);
  // An empty object gives a present, empty map, not an absent one.
  EXPECT_TRUE(u->credit_breakdown && u->credit_breakdown->empty());
  EXPECT_EQ(without_position(text_error<Usage>(R"({"credit_breakdown":{"a":"1"}})")),
            "invalid type: string \"1\", expected f64");
  EXPECT_EQ(without_position(text_error<Usage>(R"({"credit_breakdown":[1]})")),
            "invalid type: sequence, expected a map");
  // Map values must be numbers, and null is refused.
  EXPECT_EQ(value_error<Usage>(R"({"credit_breakdown":{"a":null}})"), "invalid type: null, expected f64");
}

TEST(WireNesting, LimitCountsFromTheOutermostObject) {
  // {"status":..,"result": holds the outermost object at level 1.
  const std::string head = R"({"status":"x","result":)";
  auto job_text = [&](int arrays) { return head + nested(arrays) + "}"; };
  auto ok = read_record<Job>(job_text(126));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(json_depth(*ok->result), 126);
  // The fault is reported at the opening bracket that crosses the limit, the 127th one after head.
  EXPECT_EQ(text_error<Job>(job_text(127)),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));

  EXPECT_TRUE(read_json_value(nested(127)));
  // Alone, 127 nested lists are accepted, and the 128th bracket is refused at column 128.
  EXPECT_EQ(read_json_value(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // Reading stops at the first bracket past the limit, so a far deeper text fails at the same
  // column.
  EXPECT_EQ(read_json_value(nested(100000)).error(), "recursion limit exceeded at line 1 column 128");

  // Records nest by the same count: each Node is an object and a list.
  auto tree = [](int nodes) {
    std::string t;
    for (int i = 0; i < nodes; ++i) t += R"({"children":[)";
    for (int i = 0; i < nodes; ++i) t += "]}";
    return t;
  };
  // tree(64) would need 128 levels, one past the limit.
  auto deep = read_record<Node>(tree(63));  // 126 levels
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->children.size(), 1u);
  EXPECT_EQ(without_position(text_error<Node>(tree(64))), "recursion limit exceeded");
  EXPECT_EQ(without_position(text_error<Node>(tree(100000))), "recursion limit exceeded");

  // From a value the same limit holds, for records and for values of type any.
  Json value = Json::array();
  Json* cur = &value;
  for (int i = 0; i < 200; ++i) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  Json job = {{"status", "x"}, {"result", value}};
  // The value path refuses the same depth inside a field of type any.
  EXPECT_EQ(read_record<Job>(job).error(), "recursion limit exceeded");
  Json node = Json::object();
  // Each wrap adds an object and a list, so 100 wraps make about 200 levels.
  for (int i = 0; i < 100; ++i) node = Json{{"children", Json::array({node})}};
  EXPECT_EQ(read_record<Node>(node).error(), "recursion limit exceeded");
}

TEST(WireNesting, SkippedMembersHaveNoLimit) {
  // A record passes over unknown members at any depth, still checking them.
  std::string deep = R"({"status":"x","skipped":)" + nested(100000, R"({"a":[1,"b",{}]})") + "}";
  auto job = read_record<Job>(deep);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->status, "x");
  std::string broken = R"({"status":"x","skipped":)" + nested(100000) + "}";
  broken[broken.size() - 2] = '}';  // the innermost closer is wrong
  EXPECT_EQ(without_position(text_error<Job>(broken)), "expected `,` or `]`");
  // An unclosed skipped member is still reported, as the end of input inside a list.
  std::string open = R"({"status":"x","skipped":)" + std::string(100000, '[');
  EXPECT_EQ(without_position(text_error<Job>(open)), "EOF while parsing a list");

  // The whole object of a tagged variant is taken in, skipped members too.
  EXPECT_TRUE(read_record<Result>(R"({"type":"url","url":"u","x":)" + nested(126) + "}"));
  EXPECT_EQ(without_position(text_error<Result>(R"({"type":"url","url":"u","x":)" + nested(100000) + "}")),
            "recursion limit exceeded");
}

TEST(WirePositional, ArraysInDeclarationOrder) {
  // Four elements fill the four required fields, and page keeps its default of 1.
  auto b = read_record<Box>("[1,2,3,4]");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->height, 4.0);
  EXPECT_EQ(b->page, 1u);
  b = read_record<Box>("[1,2,3,4,7,null]");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->page, 7u);
  EXPECT_FALSE(b->original_page);

  // Too few elements report the record's total field count, 6, at the closing bracket.
  EXPECT_EQ(text_error<Box>("[1,2,3]"), "invalid length 3, expected struct Box with 6 elements at line 1 column 7");
  EXPECT_EQ(value_error<Box>("[1,2,3]"), "invalid length 3, expected struct Box with 6 elements");
  // On text, reading stops after six elements, and the 7 at column 14 is reported as trailing
  // characters.
  EXPECT_EQ(text_error<Box>("[1,2,3,4,5,6,7]"), "trailing characters at line 1 column 14");
  // The value path reports the whole length instead.
  EXPECT_EQ(value_error<Box>("[1,2,3,4,5,6,7]"), "invalid length 7, expected fewer elements in array");
  // Element types are checked before the length: the string in sixth place fails first.
  EXPECT_EQ(value_error<Box>("[1,2,3,4,5,\"6\",7]"), "invalid type: string \"6\", expected u32");
  EXPECT_EQ(text_error<Link>("[]"), "invalid length 0, expected struct Link with 2 elements at line 1 column 2");
}

TEST(WireConverted, ReadAsValueThenConverted) {
  auto e = read_record<Evens>(R"({"values":[2,4,-6]})");
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->values.size(), 3u);
  EXPECT_EQ(e->values[2].n, -6);
  // [3] is not an integer, so the conversion refuses it. The fault is placed at its closing
  // bracket, column 16.
  EXPECT_EQ(text_error<Evens>(R"({"values":[2,[3]]})"), "not an even number at line 1 column 16");
  EXPECT_EQ(value_error<Evens>(R"({"values":[2,3]})"), "not an even number");
}

}  // namespace
}  // namespace vantorel

// ---- Writing records back ----------------------------------------------------

namespace vantorel {
namespace {

// top is optional and is written as null when absent. Its alias y is accepted only when reading.
// note is left out of the output when absent.
struct WBox {
  double left = 0;
  std::optional<double> top;
  std::optional<std::string> note;
  static constexpr auto wire_record() {
    return wire::record("WBox", wire::required<&WBox::left>("left"),
                        wire::optional<&WBox::top>("top").alias("y"),
                        wire::optional<&WBox::note>("note").omit_when_absent());
  }
};

struct Circle {
  double r = 0;
  static constexpr auto wire_record() {
    return wire::record("Circle", wire::required<&Circle::r>("r"));
  }
};

// counts keeps integer values, and extra holds any JSON that is written back as held.
struct Square {
  std::vector<WBox> boxes;
  std::map<std::string, std::uint32_t> counts;
  Json extra;
  static constexpr auto wire_record() {
    return wire::record("Square", wire::defaulted<&Square::boxes>("boxes"),
                        wire::defaulted<&Square::counts>("counts"),
                        wire::defaulted<&Square::extra>("extra"));
  }
};

struct Shape {
  std::variant<Circle, Square> value;
  static constexpr auto wire_variants() {
    // The tag member is "kind". Written output puts it after the variant's own fields.
    return wire::tagged<&Shape::value>("Shape", "kind", "circle", "square");
  }
};

TEST(WriteRecord, EveryFieldUnderItsNameNullsAndOmissions) {
  auto box = read_record<WBox>(std::string_view(R"({"left":3,"y":2,"junk":[1]})"));
  ASSERT_TRUE(box.has_value()) << box.error();
  Json written = write_record(*box);
  // An integral number read into a double comes back as floating point; the
  // alias is read, never written; unknown members are gone.
  EXPECT_EQ(to_json_text(written), R"({"left":3.0,"top":2.0})");
  // left was read from the integer 3 but is written as a float.
  EXPECT_TRUE(written["left"].is_number_float());

  WBox empty;
  // Infinity has no JSON form and is written as null, next to the absent top.
  empty.left = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json_text(write_record(empty)), R"({"left":null,"top":null})");
  empty.note = "n";
  EXPECT_EQ(write_record(empty)["note"], "n");
}

// The same members held inline and out of line: read, faults and writing
// must not tell them apart.
struct Sparse {
  std::optional<Box> inline_box;
  wire::Boxed<Box> boxed_box;
  wire::Boxed<std::string> note;

  static constexpr auto wire_record() {
    using W = Sparse;
    return wire::record("Sparse", wire::optional<&W::inline_box>("inline_box"),
                        wire::optional<&W::boxed_box>("boxed_box"),
                        wire::optional<&W::note>("note").omit_when_absent());
  }
};

TEST(WriteRecord, BoxedOptionalsReadAndWriteLikeInlineOnes) {
  const std::string box =
      R"({"left":1.0,"top":2.0,"width":3.0,"height":4.0,"page":2,"original_page":null})";
  // The three texts: members absent, members null, and members filled.
  const std::vector<std::string> texts{
      "{}", R"({"inline_box":null,"boxed_box":null,"note":null})",
      "{\"inline_box\":" + box + ",\"boxed_box\":" + box + ",\"note\":\"n\"}"};
  for (const std::string& text : texts) {
    for (bool from_value : {false, true}) {
      auto r = from_value ? read_record<Sparse>(*read_json_value(text))
                          : read_record<Sparse>(std::string_view(text));
      ASSERT_TRUE(r) << text << ": " << r.error();
      // Both forms must agree on presence for every text, on both read paths.
      EXPECT_EQ(r->inline_box.has_value(), r->boxed_box.has_value()) << text;
      Json written = write_record(*r);
      EXPECT_EQ(written["inline_box"], written["boxed_box"]) << text;
      // omit_when_absent works for a Boxed field too: the name appears only when a value is held.
      EXPECT_EQ(written.contains("note"), r->note.has_value()) << text;
    }
  }
  // A fault inside names the same place either way.
  EXPECT_EQ(without_position(text_error<Sparse>(R"({"inline_box":{"left":"x"}})")),
            without_position(text_error<Sparse>(R"({"boxed_box":{"left":"x"}})")));

  // Copies are deep: changing one leaves the other as it was.
  Sparse a;
  a.note = "first";
  a.boxed_box.emplace().left = 5;
  // The copy must own its own boxed values, which the checks after the changes to b confirm.
  Sparse b = a;
  *b.note = "second";
  b.boxed_box->left = 6;
  EXPECT_TRUE(a.note == "first");
  EXPECT_EQ(a.boxed_box->left, 5);
  // Resetting b to empty must not touch a's note.
  b = Sparse{};
  EXPECT_FALSE(b.note);
  EXPECT_TRUE(a.note == "first");
}

TEST(WriteRecord, TaggedListsMapsConvertedAndRoundTrip) {
  const std::string_view text =
      R"({"boxes":[{"left":1.5}],"counts":{"a":2},"extra":{"x":[null]},"kind":"square"})";
  auto shape = read_record<Shape>(text);
  ASSERT_TRUE(shape.has_value()) << shape.error();
  Json written = write_record(*shape);
  // The absent top comes out as null, and "kind" comes out after the square's fields.
  EXPECT_EQ(to_json_text(written),
            R"({"boxes":[{"left":1.5,"top":null}],"counts":{"a":2},"extra":{"x":[null]},"kind":"square"})");
  // What is written reads back to the same record.
  auto again = read_record<Shape>(written);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(write_record(*again), written);

  auto circle = read_record<Shape>(std::string_view(R"({"kind":"circle","r":2})"));
  ASSERT_TRUE(circle.has_value());
  // The integer radius 2 reads into a double and is written as 2.0.
  EXPECT_EQ(to_json_text(write_record(*circle)), R"({"kind":"circle","r":2.0})");

  auto evens = read_record<Evens>(std::string_view(R"({"values":[2,4]})"));
  ASSERT_TRUE(evens.has_value());
  // Evens writes through Even::wire_to_json, so the values stay integers.
  EXPECT_EQ(to_json_text(write_record(*evens)), R"({"values":[2,4]})");
}

}  // namespace
}  // namespace vantorel

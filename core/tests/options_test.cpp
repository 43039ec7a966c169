/*
 * Tests the helpers that turn request options into checked values. These resolve the API key and
 * base URL with an environment fallback, validate webhook URLs and region names, parse page
 * selections, merge JSON bodies, escape JSON pointer tokens, add keys to a job handle's provider
 * state and collect numbers from JSON arrays. Most tests run a table of inputs and expected
 * results in a loop, with EnvVar setting one environment variable for the span of each case.
 * Errors are compared whole where the message is fixed and by prefix where it carries parser
 * detail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "options.hpp"

namespace vantorel {
namespace {

// A minimal request with a URL input and a model; each case then overrides the one field it
// checks.
DocumentRequest request() {
  DocumentRequest r;
  r.input = UrlInput{"https://example.com/a.pdf"};
  r.model = "reducto";
  return r;
}

// Sets (or unsets) one environment variable for the life of a test.
class EnvVar {
 public:
  // A null value unsets the variable, so "unset" can be a case alongside "empty".
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Unsets rather than restoring an earlier value, and keeps only the pointer, so name must
  // outlive the object; the string literals here do.
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

constexpr const char* kKeyVar = "VANTOREL_TEST_API_KEY";
constexpr const char* kUrlVar = "VANTOREL_TEST_BASE_URL";

TEST(ResolveApiKey, RequestThenEnvironment) {
  struct Case {
    std::optional<std::string> api_key;
    const char* env;
    const char* want;
  };
  // A request key with any non-space text wins and is passed on untrimmed. An empty or blank one
  // falls back to the environment, whose value is also used exactly as set.
  const Case cases[] = {
      {"req-key", "env-key", "req-key"},
      {"  spaced  ", "env-key", "  spaced  "},  // passed on untrimmed
      {"   ", "env-key", "env-key"},            // a blank request key is ignored
      {"", "env-key", "env-key"},
      {std::nullopt, " env-key\t", " env-key\t"},  // the variable exactly as set
  };
  for (const Case& c : cases) {
    EnvVar env(kKeyVar, c.env);
    DocumentRequest r = request();
    r.api_key = c.api_key;
    auto key = resolve_api_key(r, kKeyVar, "reducto");
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(*key, c.want);
  }
}

TEST(ResolveApiKey, NoUsableKeyIsAnAuthenticationError) {
  // Every case expects the same error: authentication kind, the provider set, and a message naming
  // the variable and api_key.
  Error want = make_error(ErrorKind::authentication,
                          "no API key for reducto: set REDUCTO_API_KEY or pass api_key");
  want.provider = "reducto";
  // Unset, blank and not UTF-8 all count as missing.
  for (const char* env : {static_cast<const char*>(nullptr), "", "  ", "\xff\xfe"}) {
    EnvVar var("REDUCTO_API_KEY", env);
    DocumentRequest r = request();
    r.api_key = " ";
    auto key = resolve_api_key(r, "REDUCTO_API_KEY", "reducto");
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), want);
  }
}

// Setting the variable after a failed call makes the next call succeed, so the value is read fresh
// and not cached.
TEST(ResolveApiKey, EnvironmentIsReadAtEachCall) {
  EnvVar var(kKeyVar, nullptr);
  EXPECT_FALSE(resolve_api_key(request(), kKeyVar, "x").has_value());
  ::setenv(kKeyVar, "late", 1);
  EXPECT_EQ(resolve_api_key(request(), kKeyVar, "x").value(), "late");
}

TEST(ResolveBaseUrl, Table) {
  struct Case {
    std::optional<std::string> base_url;
    const char* env;
    const char* want;
  };
  const Case cases[] = {
      {"https://req.example///", "https://env.example", "https://req.example"},
      {" https://req.example ", nullptr, " https://req.example "},  // chosen text is not trimmed
      {"  ", "https://env.example/", "https://env.example"},
      {std::nullopt, "https://env.example/v1", "https://env.example/v1"},
      {std::nullopt, "   ", "https://default.example"},
      {std::nullopt, "\xff", "https://default.example"},
      {std::nullopt, nullptr, "https://default.example"},
      {"///", nullptr, ""},
  };
  for (const Case& c : cases) {
    EnvVar env(kUrlVar, c.env);
    DocumentRequest r = request();
    r.base_url = c.base_url;
    EXPECT_EQ(resolve_base_url(r, kUrlVar, "https://default.example//"), c.want);
  }
}

TEST(CheckWebhookUrl, Accepted) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> want;
  };
  // Absent, empty and blank URLs mean no webhook. Others are trimmed and returned with the
  // scheme's case kept.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"  https://hooks.example/cb?id=1  ", "https://hooks.example/cb?id=1"},
      {"HTTPS://hooks.example/cb", "HTTPS://hooks.example/cb"},  // returned as given, not normalised
      {"http://127.0.0.1:8080/hook", "http://127.0.0.1:8080/hook"},
  };
  for (const Case& c : cases) {
    DocumentRequest r = request();
    r.webhook_url = c.url;
    auto got = check_webhook_url(r);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CheckWebhookUrl, Refused) {
  DocumentRequest r = request();
  r.webhook_url = " ftp://example.com/hook ";
  auto got = check_webhook_url(r);
  ASSERT_FALSE(got.has_value());
  // The message quotes the trimmed URL.
  EXPECT_EQ(got.error(), input_error("webhook_url must be http(s), got ftp://example.com/hook"));

  r.webhook_url = "hooks.example/cb";
  got = check_webhook_url(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::input);
  EXPECT_FALSE(got.error().provider.has_value());
  // Without a scheme the URL does not parse, and the message adds parser detail after this fixed
  // prefix.
  EXPECT_TRUE(got.error().message.starts_with("invalid webhook_url hooks.example/cb: "))
      << got.error().message;

  // Tokens in the query or user-info stay out of the message.
  r.webhook_url = "ftp://user:pw@host/cb?token=s3cr3t";
  got = check_webhook_url(r);
  ASSERT_FALSE(got.has_value());
  // User name, password and query are dropped from the quoted URL, leaving scheme, host and path.
  EXPECT_EQ(got.error().message, "webhook_url must be http(s), got ftp://host/cb");
  r.webhook_url = "https://user:pw@bad host/cb?token=s3cr3t";
  got = check_webhook_url(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("invalid webhook_url https://bad host/cb: "))
      << got.error().message;
}

TEST(ParsePageSelection, Accepted) {
  using R = PageRange;
  struct Case {
    const char* text;
    PageSelection want;
  };
  // Comma-separated inclusive ranges: "n" means n-n and "n-" leaves the end open. Spaces and empty
  // pieces are skipped, a leading '+' and leading zeros are allowed, and order and duplicates are
  // kept. The largest page accepted is 4294967295.
  const Case cases[] = {
      {"1-3,7", {R{1, 3}, R{7, 7}}},
      {"5-", {R{5, std::nullopt}}},
      {"2 - 4 , , 9", {R{2, 4}, R{9, 9}}},
      {"+3", {R{3, 3}}},
      {"+1-+2", {R{1, 2}}},
      {"7,7,1-2", {R{7, 7}, R{7, 7}, R{1, 2}}},
      {"3-3", {R{3, 3}}},
      {",,4,", {R{4, 4}}},
      {"007", {R{7, 7}}},
      {"4294967295", {R{4294967295u, 4294967295u}}},
      {"1-4294967295", {R{1, 4294967295u}}},
      {"\xe3\x80\x80" "8\xe2\x80\x83", {R{8, 8}}},  // Unicode white space is trimmed
  };
  for (const Case& c : cases) {
    auto got = parse_page_selection(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParsePageSelection, Refused) {
  // Zero, reversed ranges, a leading '-', values past 4294967295, input with no ranges, doubled or
  // trailing '+', decimals and non-ASCII digits all fail with one message quoting the raw input.
  for (const char* text :
       {"0", "0-", "0-3", "4-2", "1-3-5", "-5", "a-b", "99999999999", "4294967296",
        "1-4294967296", "", " , ,", "+", "-", "++3", "3+", "1.5", "1 2", "2-x", "1,0", "٣"}) {
    auto got = parse_page_selection(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), input_error(std::string("invalid page selection '") + text +
                                       "' (expected e.g. \"1-3,7\")"));
  }
}

TEST(ParsePageSelection, BoundsTheNumberOfRanges) {
  std::string at_limit;
  // at_limit ends in a comma whose empty piece is skipped, giving exactly kMaxPageRanges ranges.
  for (size_t i = 0; i < kMaxPageRanges; ++i) at_limit += "1,";
  auto got = parse_page_selection(at_limit);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), kMaxPageRanges);

  // One more "1" makes kMaxPageRanges + 1 ranges, which is refused; the message still starts by
  // quoting the input.
  std::string over = at_limit + "1";
  auto refused = parse_page_selection(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("invalid page selection '1,1,"));
}

TEST(MergeJson, Cases) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  };
  // Objects merge key by key, recursively. Any non-object patch value, including arrays and null,
  // replaces the target's value. A non-object patch replaces the whole target, and a non-object
  // target is replaced by an object patch.
  const Case cases[] = {
      {R"({"settings":{"a":1,"model":"old"},"x":true})", R"({"settings":{"model":"new"}})",
       R"({"settings":{"a":1,"model":"new"},"x":true})"},
      {R"({"s":{"a":1}})", R"({"s":{"b":{"c":2}}})", R"({"s":{"a":1,"b":{"c":2}}})"},
      {R"({"list":[1,2,3]})", R"({"list":[4]})", R"({"list":[4]})"},  // arrays are replaced
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"a":null,"b":2})"},   // null sets null
      {R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":1})", R"([1,2])", R"([1,2])"},  // a non-object patch replaces the body
      {R"([1])", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {"null", R"({"a":{"b":[{"c":1}]}})", R"({"a":{"b":[{"c":1}]}})"},
  };
  for (const Case& c : cases) {
    Json target = Json::parse(c.target);
    const Json patch = Json::parse(c.patch);
    // merge_json must leave the patch unchanged; this copy checks it.
    const Json before = patch;
    merge_json(target, patch);
    EXPECT_EQ(target, Json::parse(c.want)) << c.target << " <- " << c.patch;
    EXPECT_EQ(patch, before);
  }
}

TEST(MergeJson, CopiesAreIndependentOfThePatch) {
  Json target = Json::object();
  Json patch = Json::parse(R"({"a":{"b":[1,{"c":2}]}})");
  merge_json(target, patch);
  // Changing the patch after merging must not reach target, so merged subtrees are copies, not
  // shared.
  patch["a"]["b"][1]["c"] = 3;
  EXPECT_EQ(target["a"]["b"][1]["c"], 2);
}

// Builds {"k":{"k":...{"k":[leaf]}...}} without recursion.
Json deep_object(int depth, Json leaf) {
  Json root = Json::object();
  Json* cur = &root;
  // Each pass adds one object under "k" and moves cur to it. For depth 2: root, then root["k"],
  // then root["k"]["k"] = [leaf], which is two objects and the array.
  for (int i = 1; i < depth; ++i) cur = &((*cur)["k"] = Json::object());
  (*cur)["k"] = Json::array({std::move(leaf)});
  return root;
}

TEST(MergeJson, VeryDeepPatchDoesNotOverflowTheStack) {
  constexpr int kDepth = 100000;
  const Json patch = deep_object(kDepth, "leaf");

  // Into an empty body: the whole patch is copied.
  Json target = Json::object();
  merge_json(target, patch);
  // kDepth nested objects plus the array holding the leaf.
  EXPECT_EQ(json_depth(target), kDepth + 1);

  // Into a body of the same shape: merged level by level down to the leaf.
  Json same = deep_object(kDepth, "old");
  merge_json(same, patch);
  const Json* cur = &same;
  // Walking kDepth "k" keys from the root reaches the array, which must now hold the patch's leaf.
  for (int i = 0; i < kDepth; ++i) cur = &(*cur)["k"];
  EXPECT_EQ(*cur, Json::array({"leaf"}));
}

TEST(EscapeJsonPointer, Table) {
  // "~" becomes "~0" and "/" becomes "~1", and the escaped token is appended to the prefix after a
  // '/'.
  EXPECT_EQ(escape_json_pointer("/fields", "a/b~c"), "/fields/a~1b~0c");
  EXPECT_EQ(escape_json_pointer("", "a/b"), "/a~1b");
  EXPECT_EQ(escape_json_pointer("", "~1"), "/~01");  // "~" first, so "~1" stays distinct
  EXPECT_EQ(escape_json_pointer("/x", ""), "/x/");
}

TEST(CheckRegionName, Table) {
  const std::string max(63, 'a');
  // Names may be up to 63 characters long, using lowercase letters, digits and inner '-'.
  for (std::string ok : {std::string("us-east-1"), std::string("eu"), std::string("a"), max,
                         std::string("1-2")})
    EXPECT_TRUE(check_region_name("textract", "region", ok).has_value()) << ok;

  // Uppercase, '-' at either end, empty, 64 characters, '_', '.', '/' and space are each refused
  // with an input error that carries the provider.
  for (std::string bad : {std::string("US-EAST-1"), std::string("-us"), std::string("us-"),
                          std::string(""), max + "a", std::string("us_east"),
                          std::string("us.east"), std::string("evil.com/"),
                          std::string("us east")}) {
    auto got = check_region_name("textract", "region", bad);
    ASSERT_FALSE(got.has_value()) << bad;
    Error want = input_error("textract: invalid region '" + bad +
                             "' (expected lowercase letters, digits and '-', e.g. us-east-1)");
    want.provider = "textract";
    EXPECT_EQ(got.error(), want);
  }
}

TEST(InsertOption, ProviderState) {
  JobHandle absent = new_job_handle("extend", "extend/parse", "job-1");
  // Keys are added to the state object, an existing key is replaced, and other fields such as
  // job_id are kept.
  JobHandle got = insert_option(absent, "workspace_id", "ws");
  EXPECT_EQ(got.provider_state, Json({{"workspace_id", "ws"}}));
  got = insert_option(got, "workspace_id", 7);  // replaces
  got = insert_option(got, "responseType", "json");
  EXPECT_EQ(got.provider_state, Json::parse(R"({"responseType":"json","workspace_id":7})"));
  EXPECT_EQ(got.job_id, "job-1");

  // When the state is a string, null or an array, insert_option returns it unchanged.
  for (Json other : {Json("state"), Json(nullptr), Json::array({1})}) {
    JobHandle h = new_job_handle("zorvane", "zorvane/x", "j");
    h.provider_state = other;
    EXPECT_EQ(insert_option(h, "layout", true).provider_state, other);
  }
}

TEST(JsonNumbers, SkipsNonNumbers) {
  // Only numeric entries are kept, in order; strings, null, booleans and nested arrays are
  // skipped, and the large unsigned value is converted to double.
  const Json list = Json::parse(R"([1, 2.5, "3", null, -4, true, [5], 18446744073709551615])");
  EXPECT_EQ(json_numbers(list.get_ref<const Json::array_t&>()),
            (std::vector<double>{1.0, 2.5, -4.0, 18446744073709551615.0}));
  EXPECT_TRUE(json_numbers(Json::parse(R"(["a", {}])").get_ref<const Json::array_t&>()).empty());
  // An empty array gives an empty result.
  EXPECT_TRUE(json_numbers({}).empty());
}

}  // namespace
}  // namespace vantorel

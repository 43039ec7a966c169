// The Zorvane transport against a fake service on 127.0.0.1: the sender's
// headers, retries and Retry-After, error composition, request ids, result
// parts, and the document reference with the upload PUT.
#include <gtest/gtest.h>

#include "log.hpp"
#include "support/fake_http.hpp"
#include "zorvane_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::zorvane_failure;

// An error body with both code and message; the composed message is "busy: try later".
constexpr std::string_view kBusy = R"({"error":{"code":"busy","message":"try later"}})";

// A body-less GET of the r1 result path through the shared sender, so that retries and errors are
// seen at the transport alone.
Result<Json> send_get(const ZorvaneConfig& config, const FakeHttpServer& fake) {
  return run_sync(zorvane_send(config, "GET", fake.url("/v1/parse/r1"), std::nullopt));
}

// Pulls the wait text from each Retry-After log line, e.g. "3s"; the offset 6 is the length of "
// wait=".
std::vector<std::string> honoured_waits(const test::LogCapture& logs) {
  std::vector<std::string> waits;
  for (const auto& line : logs.lines_with("zorvane: honouring Retry-After"))
    waits.push_back(line.substr(line.find(" wait=") + 6));
  return waits;
}

// The POST carries bearer auth and JSON accept and content-type headers; the body is serialised
// with its keys in alphabetical order, not in the order they were given.
TEST(ZorvaneTransport, HeadersAndTheParsedReply) {
  FakeHttpServer fake;
  fake.route("POST", "/v1/parse", FakeResponse::json(200, R"({"id":"r1","status":"processing"})"));
  auto config = test::zorvane_settings(test::zorvane_request(fake));
  auto reply = run_sync(zorvane_post_parse(config, Json::parse(R"({"model":"m","layout":true})")));
  ASSERT_TRUE(reply.has_value()) << error_display(reply.error());
  EXPECT_EQ(*reply, Json::parse(R"({"id":"r1","status":"processing"})"));
  auto sent = fake.requests_to("/v1/parse");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"layout":true,"model":"m"})");
}

// Message composition traced by these cases: "code: message" from the error object, extra credit
// amounts only when both are present, then " (Retry-After: Ns)" and " [X-Request-Id: id]" (even
// for an empty id). Numbers are printed short, so 12.0 becomes 12.
TEST(ZorvaneTransport, ErrorComposition) {
  std::string long_text(600, 'x');
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<double> retry_after;
    std::optional<std::string> request_id;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {503, std::string(kBusy), {}, "r1", ErrorKind::provider, "busy: try later [X-Request-Id: r1]"},
      {501, std::string(kBusy), {}, {}, ErrorKind::provider, "busy: try later"},
      {402,
       R"({"error":{"code":"insufficient_credits","message":"top up","required_usd":1.5,"available_usd":0}})",
       {}, {}, ErrorKind::bad_request,
       "insufficient_credits: top up (required_usd: 1.5, available_usd: 0)"},
      {402, R"({"error":{"code":"insufficient_credits","message":"top up","required_usd":12.0}})",
       {}, {}, ErrorKind::bad_request, "insufficient_credits: top up"},
      {402,
       R"({"error":{"code":"insufficient_credits","required_usd":12.0,"available_usd":0.25}})",
       300, "", ErrorKind::bad_request,
       "insufficient_credits (required_usd: 12, available_usd: 0.25) (Retry-After: 300s) "
       "[X-Request-Id: ]"},
      {400, R"({"error":"bad thing"})", {}, {}, ErrorKind::bad_request, "bad thing"},
      {400, R"({"error":{"code":5,"message":"only the message"}})", {}, {}, ErrorKind::bad_request,
       "only the message"},
      {400, R"({"error":{},"detail":"from detail"})", {}, {}, ErrorKind::bad_request, "from detail"},
      {500, long_text, 1.5, {}, ErrorKind::provider,
       std::string(500, 'x') + "\u2026 (Retry-After: 1.5s)"},
      {401, R"({"error":{"code":"rate_limited"}})", {}, {}, ErrorKind::authentication,
       "rate_limited"},
      {429, "{}", 0, {}, ErrorKind::rate_limit, "{} (Retry-After: 0s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Only provider and rate_limit errors are marked retryable.
    bool retryable = c.kind == ErrorKind::provider || c.kind == ErrorKind::rate_limit;
    EXPECT_EQ(zorvane_error(c.status, c.body, c.retry_after, c.request_id),
              zorvane_failure(c.kind, c.message, retryable, c.status));
  }
}

// Retrying depends on the status and not only on the kind: 503 and 429 take three attempts, while
// 501, though a provider error, takes one, and so does 401.
TEST(ZorvaneTransport, RetriesByStatus) {
  struct Case {
    std::uint16_t status;
    size_t attempts;
  } cases[] = {{503, 3}, {501, 1}, {401, 1}, {429, 3}};
  test::TimeScale fast(0.001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1",
               FakeResponse::json(c.status, std::string(kBusy)).with_header("x-request-id", "q-9"));
    auto config = test::zorvane_settings(test::zorvane_request(fake));
    Error e = test::failure_of(send_get(config, fake));
    EXPECT_EQ(e.status_code, c.status);
    // The x-request-id header of the last reply ends up in the message.
    EXPECT_EQ(e.message, "busy: try later [X-Request-Id: q-9]");
    EXPECT_EQ(fake.request_count(), c.attempts);
  }
}

// With max_retries 1 there are two attempts; a padded " 3 " header is read as 3 seconds and waited
// before the one retry, but not after the final failure.
TEST(ZorvaneTransport, RetryAfterBeforeTheBackOff) {
  test::TimeScale fast(0.0001);
  test::LogCapture logs;
  FakeHttpServer fake;
  fake.route("GET", "/v1/parse/r1",
             FakeResponse::json(429, "{}").with_header("Retry-After", " 3 "));
  DocumentRequest request = test::zorvane_request(fake);
  request.max_retries = 1;
  auto config = test::zorvane_settings(request);
  EXPECT_EQ(test::failure_of(send_get(config, fake)),
            zorvane_failure(ErrorKind::rate_limit, "{} (Retry-After: 3s)", true, 429));
  EXPECT_EQ(fake.request_count(), 2u);
  // Waited once, before the one retry; the last failure returns at once.
  EXPECT_EQ(honoured_waits(logs), std::vector<std::string>{"3s"});
  auto lines = logs.lines();
  // Index of the first line containing the needle, or lines.size() when none does, so a missing
  // line sorts last.
  auto at = [&](std::string_view needle) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(at("honouring Retry-After"), at("retrying after transient error"));

  // A success after the wait.
  FakeHttpServer second;
  // The lowercase header name works too, and the exponent form "1.2e1" is read as 12 seconds.
  second.route("GET", "/v1/parse/r1",
               {FakeResponse::json(503, "{}").with_header("retry-after", "1.2e1"),
                FakeResponse::json(200, R"({"ok":true})")});
  auto ok = send_get(test::zorvane_settings(test::zorvane_request(second)), second);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(honoured_waits(logs), (std::vector<std::string>{"3s", "12s"}));
}

// A requested wait of 600 s is cut to 120 s, or to the time left of the request's budget when that
// is shorter: just under 40 s for a 40 s timeout.
TEST(ZorvaneTransport, RetryAfterIsCapped) {
  test::TimeScale fast(0.0001);
  struct Case {
    double timeout_secs;
    double least, most;  // the wait in seconds
  } cases[] = {{1000, 120, 120}, {40, 39, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_secs);
    test::LogCapture logs;
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1",
               {FakeResponse::json(503, "{}").with_header("Retry-After", "600"),
                FakeResponse::json(200, "{}")});
    DocumentRequest request = test::zorvane_request(fake);
    request.timeout_secs = c.timeout_secs;
    auto result = send_get(test::zorvane_settings(request), fake);
    auto waits = honoured_waits(logs);
    ASSERT_EQ(waits.size(), 1u);
    // std::stod reads the leading number and stops at the "s".
    double secs = std::stod(waits[0]);  // "120s", "39.99…s"
    EXPECT_GE(secs, c.least);
    EXPECT_LE(secs, c.most);
    // Waiting out the remaining budget leaves no time, so the retry is refused with a timeout that
    // has no status, and only one request is sent.
    if (c.timeout_secs < 100) {
      // The wait spent the budget: the next attempt is refused.
      EXPECT_EQ(test::failure_of(result),
                zorvane_failure(ErrorKind::timeout, "deadline exceeded while sending request",
                                true));
      EXPECT_EQ(fake.request_count(), 1u);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

// Only a finite, non-negative number counts as Retry-After; an HTTP date, a negative value, "inf"
// or a number followed by other bytes is treated as absent, with no suffix and no wait.
TEST(ZorvaneTransport, RetryAfterForms) {
  test::TimeScale fast(0.0001);
  struct Case {
    std::string header;
    std::string suffix;  // empty: counts as absent
  } cases[] = {
      {"Wed, 21 Oct 2026 07:28:00 GMT", ""},
      {"-1", ""},
      {"inf", ""},
      {"5\xC3\xA9", ""},
      {"0", " (Retry-After: 0s)"},
      {"1.5", " (Retry-After: 1.5s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    test::LogCapture logs;
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1", FakeResponse::json(503, "{}").with_header("Retry-After", c.header));
    DocumentRequest request = test::zorvane_request(fake);
    // A single retry keeps each case to two attempts.
    request.max_retries = 1;
    Error e = test::failure_of(send_get(test::zorvane_settings(request), fake));
    EXPECT_EQ(e.message, "{}" + c.suffix);
    EXPECT_EQ(honoured_waits(logs).size(), c.suffix.empty() ? 0u : 1u);
  }
}

// A 200 whose body is not JSON becomes a retryable provider error with no status that quotes the
// body, yet it is sent only once.
TEST(ZorvaneTransport, RepliesThatAreNotJson) {
  for (std::string body : {"", "<html>oops</html>"}) {
    SCOPED_TRACE(body);
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1", FakeResponse::text(200, body));
    Error e = test::failure_of(send_get(test::zorvane_settings(test::zorvane_request(fake)), fake));
    EXPECT_EQ(e.kind, ErrorKind::provider);
    EXPECT_TRUE(e.retryable);
    EXPECT_FALSE(e.status_code.has_value());
    EXPECT_TRUE(e.message.starts_with("unexpected response shape: ")) << e.message;
    EXPECT_TRUE(e.message.ends_with("; body starts: " + body)) << e.message;
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

// The query is built as expand, then cursor, each only when given; commas in expand are left as
// they are, and negative cursors pass through.
TEST(ZorvaneTransport, RequestIdsAndParseUrls) {
  FakeHttpServer fake;
  fake.route("GET", "/v1/parse/abc-9", FakeResponse::json(200, "{}"));
  auto config = test::zorvane_settings(test::zorvane_request(fake));
  struct Url {
    std::optional<std::string> expand;
    std::optional<std::int64_t> cursor;
    std::string target;
  } urls[] = {
      {"markdown", 7, "/v1/parse/abc-9?expand=markdown&cursor=7"},
      {{}, 7, "/v1/parse/abc-9?cursor=7"},
      {"markdown,layout", {}, "/v1/parse/abc-9?expand=markdown,layout"},
      {{}, -2, "/v1/parse/abc-9?cursor=-2"},
      {{}, {}, "/v1/parse/abc-9"},
  };
  for (const auto& u : urls) {
    ASSERT_TRUE(run_sync(zorvane_get_parse(config, "abc-9", u.expand, u.cursor)).has_value());
    EXPECT_EQ(fake.requests().back().target, u.target);
  }

  // 64 characters is the longest accepted id; the ids accepted here use letters, digits and
  // hyphens.
  std::string longest(64, 'a');
  EXPECT_TRUE(zorvane_check_request_id(longest).has_value());
  size_t sent = fake.request_count();
  // Too long, empty, an underscore, a slash, or bytes above ASCII: each is an input error raised
  // before any request.
  for (std::string id : {std::string(65, 'a'), std::string(), std::string("a_b"),
                         std::string("a/b"), std::string("\xC3\xA9t\xC3\xA9")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(test::failure_of(run_sync(zorvane_get_parse(config, id, std::nullopt, std::nullopt))),
              zorvane_failure(ErrorKind::input, "zorvane: invalid request id '" + id + "'", false));
  }
  EXPECT_EQ(fake.request_count(), sent);

  // The id of an accepted request.
  EXPECT_EQ(zorvane_response_id(Json::parse(R"({"id":"r-1"})")).value_or(""), "r-1");
  // The id must be a non-empty string; anything else is a retryable provider error quoting the
  // reply.
  for (std::string reply : {R"({"id":""})", R"({"id":5})", R"([1])", R"({"status":"x"})"}) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(test::failure_of(zorvane_response_id(Json::parse(reply))),
              zorvane_failure(ErrorKind::provider,
                              "parse response carried no id; body starts: " +
                                  to_json_text(Json::parse(reply)),
                              true));
  }
  // A string id still has to pass the id check, so a space is refused.
  EXPECT_EQ(test::failure_of(zorvane_response_id(Json::parse(R"({"id":"a b"})"))).message,
            "zorvane: invalid request id 'a b'");
}

// A result part for a cursor: one page numbered cursor + 1 and, unless cursor_text is given,
// next_cursor cursor + 1; part(1, true) gives page 2 with next_cursor 2.
std::string part(int cursor, bool more, std::string_view cursor_text = "") {
  std::string next = cursor_text.empty() ? std::to_string(cursor + 1) : std::string(cursor_text);
  return R"({"pages":[{"page":)" + std::to_string(cursor + 1) + R"(}],"has_more":)" +
         (more ? "true" : "false") + R"(,"next_cursor":)" + next + "}";
}

// Further parts are fetched with the previous next_cursor while has_more is true; their pages are
// appended to the first reply, which keeps its other members but takes has_more and next_cursor
// from the last part.
TEST(ZorvaneTransport, ResultParts) {
  {
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1",
               {FakeResponse::json(200, R"({"id":"r1","status":"done","pages":[{"page":1}],)"
                                        R"("has_more":true,"next_cursor":-5})"),
                FakeResponse::json(200, part(1, true)), FakeResponse::json(200, part(2, false))});
    auto config = test::zorvane_settings(test::zorvane_request(fake));
    auto merged = run_sync(zorvane_fetch_parts(config, "r1", "markdown"));
    ASSERT_TRUE(merged.has_value()) << error_display(merged.error());
    EXPECT_EQ(to_json_text(*merged),
              R"({"has_more":false,"id":"r1","next_cursor":3,)"
              R"("pages":[{"page":1},{"page":2},{"page":3}],"status":"done"})");
    std::vector<std::string> targets;
    for (const auto& r : fake.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/v1/parse/r1?expand=markdown",
                                                 "/v1/parse/r1?expand=markdown&cursor=-5",
                                                 "/v1/parse/r1?expand=markdown&cursor=2"}));
  }
  // Cursors that end the result after the first reply.
  for (std::string tail : {R"("has_more":true,"next_cursor":2.5)", R"("has_more":true,"next_cursor":"2")",
                           R"("has_more":true,"next_cursor":9223372036854775808)",
                           R"("has_more":true,"next_cursor":null)", R"("has_more":true)",
                           R"("has_more":1,"next_cursor":2)"}) {
    SCOPED_TRACE(tail);
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1", FakeResponse::json(200, "{" + tail + "}"));
    auto config = test::zorvane_settings(test::zorvane_request(fake));
    ASSERT_TRUE(run_sync(zorvane_fetch_parts(config, "r1", "markdown")).has_value());
    EXPECT_EQ(fake.request_count(), 1u);
  }
  // A failed further part fails the whole result.
  {
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1",
               {FakeResponse::json(200, part(0, true)), FakeResponse::json(404, R"({"error":{"code":"gone"}})")});
    auto config = test::zorvane_settings(test::zorvane_request(fake));
    EXPECT_EQ(test::failure_of(run_sync(zorvane_fetch_parts(config, "r1", "markdown"))),
              zorvane_failure(ErrorKind::bad_request, "gone", false, 404));
  }
}

TEST(ZorvaneTransport, AtMostAThousandFurtherParts) {
  std::vector<FakeResponse> replies;
  // The first reply plus 999 further parts all say there is more; part(1000, false) is the
  // thousandth further part and ends the result, giving 1001 pages.
  for (int i = 0; i < 1000; ++i) replies.push_back(FakeResponse::json(200, part(i, true)));
  replies.push_back(FakeResponse::json(200, part(1000, false)));
  // A thousand requests take a loaded machine a while: a budget only
  // against a hang.
  auto request = [](const FakeHttpServer& fake) {
    DocumentRequest r = test::zorvane_request(fake);
    r.timeout_secs = 240;
    return r;
  };
  {
    FakeHttpServer fake;
    fake.route("GET", "/v1/parse/r1", replies);
    auto config = test::zorvane_settings(request(fake));
    auto merged = run_sync(zorvane_fetch_parts(config, "r1", "markdown"));
    ASSERT_TRUE(merged.has_value()) << error_display(merged.error());
    EXPECT_EQ((*merged)["pages"].size(), 1001u);
  }
  // Now even the thousandth further part says there is more, so the fetch fails rather than making
  // a 1002nd request.
  replies.back() = FakeResponse::json(200, part(1000, true));
  FakeHttpServer fake;
  fake.route("GET", "/v1/parse/r1", replies);
  auto config = test::zorvane_settings(request(fake));
  EXPECT_EQ(test::failure_of(run_sync(zorvane_fetch_parts(config, "r1", "markdown"))),
            zorvane_failure(ErrorKind::provider, "result of request r1 did not end after 1000 parts",
                            true));
  EXPECT_EQ(fake.request_count(), 1001u);
}

// ---- Document reference ------------------------------------------------------

class ZorvaneUpload : public ::testing::Test {
 protected:
  // A null max_bytes sets no limit.
  void SetUp() override { script_upload(R"(,"max_bytes":null)"); }

  // The extra text is spliced into the slot reply as further members; the default URL has a query
  // string, so the PUT can be checked to keep it.
  void script_upload(std::string extra, std::string url = "") {
    if (url.empty()) url = fake.url("/put/u1?sig=secret");
    fake.route("POST", "/v1/uploads",
               FakeResponse::json(200, R"({"upload_id":"u1","upload_url":")" + url + "\"" + extra +
                                           "}"));
    fake.route("PUT", "/put/u1", FakeResponse::text(200, "stored"));
  }

  // Returns the document reference: inline as mime_type and data, or as an upload_id after the
  // PUT.
  Result<Json> reference(std::string bytes, std::string name = "doc.pdf",
                         std::optional<Json> options = {}) {
    DocumentRequest request = test::zorvane_request(fake, BytesInput{make_bytes(bytes), name});
    request.provider_options = std::move(options);
    auto config = test::zorvane_settings(request);
    LoadedDocument document = std::get<BytesInput>(request.input).data;
    return run_sync(zorvane_upload_file(config, request, document));
  }

  FakeHttpServer fake;
};

// Under the size rule 2,900,000 bytes go inline and 2,900,001 are uploaded; a boolean upload
// option overrides size either way, and a non-boolean one is ignored.
TEST_F(ZorvaneUpload, InlineOrUploadedBySizeAndOption) {
  struct Case {
    std::string bytes;
    std::optional<Json> options;
    bool uploaded;
  } cases[] = {
      {test::zorvane_png(2'900'000), {}, false},
      {test::zorvane_png(2'900'001), {}, true},
      {test::zorvane_pdf(3, 3'500'000), Json::parse(R"({"upload":false})"), false},
      {test::zorvane_pdf(1, 1024), Json::parse(R"({"upload":true})"), true},
      {test::zorvane_pdf(1, 1024), Json::parse(R"({"upload":"yes"})"), false},
      {test::zorvane_pdf(1, 2'900'001), Json::parse(R"({"upload":"yes"})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    size_t puts = fake.requests_to("/put/u1").size();
    auto ref = reference(c.bytes, "doc.pdf", c.options);
    ASSERT_TRUE(ref.has_value()) << error_display(ref.error());
    if (c.uploaded) {
      EXPECT_EQ(to_json_text(*ref), R"({"upload_id":"u1"})");
      EXPECT_EQ(fake.requests_to("/put/u1").size(), puts + 1);
    } else {
      // The mime type follows the content: a "%PDF" start means PDF.
      std::string type = c.bytes.starts_with("%PDF") ? "application/pdf" : "image/png";
      EXPECT_EQ((*ref)["mime_type"], type);
      EXPECT_EQ((*ref)["data"], base64_encode(c.bytes));
      // An inline reference has exactly these two members.
      EXPECT_EQ(ref->size(), 2u);
    }
  }
}

// The slot POST has an empty body and bearer auth; the PUT goes to upload_url with its query kept,
// carries the bytes exactly, and has no authorization or content-type header.
TEST_F(ZorvaneUpload, ThePutCarriesOnlyTheBytes) {
  test::LogCapture logs;
  std::string pdf = test::zorvane_pdf(2, 1500);
  auto ref = reference(pdf, "doc.pdf", Json::parse(R"({"upload":true})"));
  ASSERT_TRUE(ref.has_value()) << error_display(ref.error());
  auto slots = fake.requests_to("/v1/uploads");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].body, "");
  EXPECT_EQ(slots[0].header("authorization"), "Bearer " + std::string(test::kTestKey));
  auto puts = fake.requests_to("/put/u1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/put/u1?sig=secret");
  EXPECT_EQ(puts[0].body, pdf);
  EXPECT_FALSE(puts[0].header("authorization").has_value());
  EXPECT_FALSE(puts[0].header("content-type").has_value());
  auto uploaded = logs.lines_with("zorvane: uploaded");
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_NE(uploaded[0].find("upload_id=u1 bytes=1500"), std::string::npos) << uploaded[0];
}

// A positive max_bytes is enforced (1001 bytes against 1000 fails, against 1001 passes), while 0
// sets no limit like null; a bad upload_url is a retryable provider error raised before any PUT.
TEST_F(ZorvaneUpload, UploadRefusals) {
  std::string doc = test::zorvane_pdf(1, 1001);
  Json upload = Json::parse(R"({"upload":true})");
  struct Case {
    std::string extra;
    std::string url;  // empty: the fake's PUT route
    std::optional<Error> error;
  } cases[] = {
      {R"(,"max_bytes":1000)", "",
       zorvane_failure(ErrorKind::input, "zorvane: the document is 1001 bytes; uploads take at most 1000",
                       false)},
      {R"(,"max_bytes":1001)", "", std::nullopt},
      {R"(,"max_bytes":0)", "", std::nullopt},
      {"", "ftp://127.0.0.1/put/u1",
       zorvane_failure(ErrorKind::provider, "upload response carried no usable upload_url", true)},
      // Plain http only to this host: the document must not cross a network unencrypted.
      {"", "http://uploads.example/put/u1",
       zorvane_failure(ErrorKind::provider, "upload response carried no usable upload_url", true)},
      {"", "not a url",
       zorvane_failure(ErrorKind::provider, "upload response carried no usable upload_url", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + c.url);
    script_upload(c.extra, c.url);
    size_t puts = fake.requests_to("/put/u1").size();
    auto ref = reference(doc, "doc.pdf", upload);
    if (c.error) {
      EXPECT_EQ(test::failure_of(ref), *c.error);
      EXPECT_EQ(fake.requests_to("/put/u1").size(), puts);
    } else {
      EXPECT_TRUE(ref.has_value());
    }
  }

  // A slot reply missing upload_url fails by naming the field and quoting the body.
  fake.route("POST", "/v1/uploads", FakeResponse::json(200, R"({"upload_id":"u1"})"));
  EXPECT_EQ(test::failure_of(reference(doc, "doc.pdf", upload)),
            zorvane_failure(ErrorKind::provider,
                            "unexpected upload response: missing field `upload_url`; body starts: "
                            R"({"upload_id":"u1"})",
                            true));
  // The type is checked before anything is sent.
  size_t sent = fake.request_count();
  // A document that is not PDF, PNG or JPEG is refused from its sniffed type before the slot is
  // asked for.
  EXPECT_EQ(test::failure_of(reference("plain", "notes.txt", upload)).message,
            "zorvane accepts PDF, PNG and JPEG only; notes.txt looks like text/plain");
  EXPECT_EQ(fake.request_count(), sent);
}

TEST_F(ZorvaneUpload, FailedPuts) {
  test::TimeScale fast(0.001);
  test::LogCapture logs;
  Json upload = Json::parse(R"({"upload":true})");
  // A 403 on the PUT is not retried: an authentication error whose message takes the JSON
  // "message" of the reply.
  fake.route("PUT", "/put/u1", FakeResponse::json(403, R"({"message":"signature expired"})"));
  EXPECT_EQ(test::failure_of(reference("%PDF-1.4", "doc.pdf", upload)),
            zorvane_failure(ErrorKind::authentication, "upload PUT failed: signature expired", false,
                            403));
  EXPECT_EQ(fake.requests_to("/put/u1").size(), 1u);

  // 503s on the PUT are retried without honouring Retry-After: two retries follow the 60 s header,
  // with no wait logged.
  fake.route("PUT", "/put/u1",
             {FakeResponse::json(503, "{}").with_header("Retry-After", "60"),
              FakeResponse::json(503, "{}"), FakeResponse::text(200, "")});
  ASSERT_TRUE(reference("%PDF-1.4", "doc.pdf", upload).has_value());
  // One PUT from the 403 case plus three from this script.
  EXPECT_EQ(fake.requests_to("/put/u1").size(), 4u);
  EXPECT_TRUE(logs.lines_with("honouring Retry-After").empty());
  EXPECT_EQ(logs.lines_with("retrying after transient error").size(), 2u);
}

// A URL input is passed through verbatim, space included, even with upload true, and no request is
// made.
TEST_F(ZorvaneUpload, UrlInputsAreSentAsGiven) {
  DocumentRequest request = test::zorvane_request(fake, UrlInput{"https://files.example/a b.pdf?t=1"});
  request.provider_options = Json::parse(R"({"upload":true})");
  auto config = test::zorvane_settings(request);
  // A URL input has no bytes, so an empty document is passed.
  auto ref = run_sync(zorvane_upload_file(config, request, LoadedDocument{}));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(to_json_text(*ref), R"({"url":"https://files.example/a b.pdf?t=1"})");
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace vantorel

// The shared HTTP client against the fake service: reply reading and the
// status-to-error table, transport failures, redirects and the safety rules,
// cancellation of a transfer, and many calls over pooled connections.
#include "http.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "call_mark.hpp"
#include "redact.hpp"
#include "retry.hpp"
#include "support/fake_http.hpp"
#include "support/outcome.hpp"
#include "support/provider_fixture.hpp"
#include "wire.hpp"

namespace vantorel {
namespace {

using test::TimeScale;

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

Result<HttpResponse> send_sync(HttpRequest request, bool* failed_in_body = nullptr) {
  return run_sync([](HttpRequest r, bool* in_body) -> Task<Result<HttpResponse>> {
    auto client = shared_http_client();
    if (!client) co_return fail(client.error());
    co_return co_await (*client)->send(std::move(r), in_body);
  }(std::move(request), failed_in_body));
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

Result<std::string> fetch_text(const std::string& url) {
  auto reply = send_sync(get(url));
  if (!reply) return fail(reply.error());
  return read_checked_body(std::move(*reply), "acme");
}

Error with_status(ErrorKind kind, std::string message, std::uint16_t status, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = "acme";
  e.status_code = status;
  return e;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

using test::Outcome;

// ---- Pure reading helpers ---------------------------------------------------

TEST(BodySnippet, CountsCharactersNotBytes) {
  std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      {repeat(e_acute, 200), repeat(e_acute, 200)},
      {repeat(e_acute, 201), repeat(e_acute, 200) + "\u2026"},
      {"  padded  ", "  padded  "},  // nothing trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(body_snippet(c.text), c.want) << c.text.size();
}

TEST(CutChars, InvalidBytesCountAsOneCharacter) {
  EXPECT_EQ(cut_chars("ab\xff\xfe" "cd", 3), "ab\xff\u2026");
  EXPECT_EQ(cut_chars("ab\xff", 3), "ab\xff");
  EXPECT_EQ(cut_chars("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1), "\xf0\x9f\x98\x80\u2026");
}

// Service text in a message is redacted, then cut to a few KiB, however
// large the member or body it comes from; ordinary messages stay whole.
TEST(ErrorFromResponse, HugeServiceTextIsCutAfterRedaction) {
  const std::string huge(3 << 20, 'm');
  const std::string cut = std::string(kServiceTextChars, 'm') + "\u2026";
  const std::string e_acute = "\xc3\xa9";
  const std::string secret = "sk-cut-across-the-bound-1234";
  register_secret(secret);
  // The secret starts six characters before the cut: none of it may show.
  const std::string straddling = std::string(kServiceTextChars - 6, 'a') + secret + huge;
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"message":")" + huge + R"("})", cut},
      {R"({"detail":")" + std::string(kServiceTextChars, 'm') + R"("})",
       std::string(kServiceTextChars, 'm')},
      {R"({"error":{"message":")" + huge + R"("}})", cut},
      {R"({"error":[")" + huge + R"("]})", "[\"" + std::string(kServiceTextChars - 2, 'm') + "\u2026"},
      {R"({"msg":")" + repeat(e_acute, kServiceTextChars + 1) + R"("})",
       repeat(e_acute, kServiceTextChars) + "\u2026"},
      {R"({"message":")" + straddling + R"("})",
       std::string(kServiceTextChars - 6, 'a') + "[redac\u2026"},
      {huge, std::string(500, 'm') + "\u2026"},  // not JSON: the body, cut at 500
  };
  for (const auto& c : cases) {
    Error e = error_from_response("acme", 500, c.body);
    EXPECT_EQ(e.message, c.want) << c.body.substr(0, 40);
    EXPECT_EQ(e.kind, ErrorKind::provider);
    EXPECT_EQ(e.status_code, 500);
  }
  EXPECT_EQ(body_snippet(straddling), std::string(200, 'a') + "\u2026");
  EXPECT_EQ(body_snippet(std::string(194, 'a') + secret), std::string(194, 'a') + "[redac\u2026");
  Error shape = response_shape_error("acme", "invalid type: string \"" + huge + "\"", "{}");
  EXPECT_EQ(shape.message, "unexpected response shape: invalid type: string \"" +
                               std::string(kServiceTextChars - 22, 'm') + "\u2026; body starts: {}");
  forget_secrets_for_tests();
}

TEST(ErrorFromTransport, KindByFailure) {
  Error t = error_from_transport({TransportFailureKind::timeout, "Operation timed out"});
  EXPECT_EQ(t, make_error(ErrorKind::timeout, "Operation timed out", true));
  Error d = error_from_transport({TransportFailureKind::decode, "bad stream"});
  EXPECT_EQ(d, make_error(ErrorKind::provider, "failed to decode provider response: bad stream",
                          true));
  Error n = error_from_transport({TransportFailureKind::other, "Connection refused"});
  EXPECT_EQ(n, make_error(ErrorKind::network, "Connection refused", true));
}

// ---- Status-to-error table through the engine ------------------------------

TEST(ReadCheckedBody, StatusAndMessageTable) {
  FakeHttpServer fake;
  std::string html600 = "<html>" + std::string(594, 'x');
  std::string html500 = std::string(500, 'y');
  std::string long_message = std::string(2000, 'm');
  struct Case {
    std::uint16_t status;
    std::string body;
    Error want;
  } cases[] = {
      {503, R"({"error":{"message":"upstream down","code":7}})",
       with_status(ErrorKind::provider, "upstream down", 503, true)},
      {422, R"({"detail":[{"msg":"field required","loc":["body","schema"]}]})",
       with_status(ErrorKind::bad_request, R"([{"loc":["body","schema"],"msg":"field required"}])",
                   422, false)},
      {400, R"({"message":"","detail":"bad page range"})",
       with_status(ErrorKind::bad_request, "bad page range", 400, false)},
      {400, R"({"error":{"message":""}})", with_status(ErrorKind::bad_request, "", 400, false)},
      {400, R"({"error":{"code":5,"type":"x"}})",
       with_status(ErrorKind::bad_request, R"({"code":5,"type":"x"})", 400, false)},
      {400, R"({"message":5})", with_status(ErrorKind::bad_request, R"({"message":5})", 400, false)},
      {400, R"({"message":null,"detail":true,"error":"","error_message":"em","msg":"m"})",
       with_status(ErrorKind::bad_request, "em", 400, false)},
      {400, R"({"msg":"last key"})", with_status(ErrorKind::bad_request, "last key", 400, false)},
      {400, R"({"error":["a",1]})", with_status(ErrorKind::bad_request, R"(["a",1])", 400, false)},
      {400, R"({"nested":{"message":"not top level"}})",
       with_status(ErrorKind::bad_request, R"({"nested":{"message":"not top level"}})", 400,
                   false)},
      {400, "{}", with_status(ErrorKind::bad_request, "{}", 400, false)},
      {400, R"(["message"])", with_status(ErrorKind::bad_request, R"(["message"])", 400, false)},
      {401, "invalid key", with_status(ErrorKind::authentication, "invalid key", 401, false)},
      {403, R"({"detail":"forbidden"})",
       with_status(ErrorKind::authentication, "forbidden", 403, false)},
      {429, R"({"message":"slow down"})",
       with_status(ErrorKind::rate_limit, "slow down", 429, true)},
      {404, "", with_status(ErrorKind::bad_request, "", 404, false)},
      {418, "teapot", with_status(ErrorKind::bad_request, "teapot", 418, false)},
      {500, html600, with_status(ErrorKind::provider, html600.substr(0, 500) + "\u2026", 500, true)},
      {500, html500, with_status(ErrorKind::provider, html500, 500, true)},
      {500, R"({"message":")" + long_message + R"("})",
       with_status(ErrorKind::provider, long_message, 500, true)},
      {501, "nope", with_status(ErrorKind::provider, "nope", 501, true)},
      {302, "moved", with_status(ErrorKind::provider, "moved", 302, true)},  // no Location
      {304, "", with_status(ErrorKind::provider, "", 304, true)},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = "/case" + std::to_string(i++);
    fake.route("GET", path, FakeResponse::json(c.status, c.body));
    auto got = fetch_text(fake.url(path));
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error(), c.want) << path << " " << c.body.substr(0, 80);
  }
}

TEST(ReadCheckedBody, SuccessBodies) {
  FakeHttpServer fake;
  fake.route("GET", "/empty", FakeResponse::text(204, ""));
  fake.route("GET", "/bad-utf8", FakeResponse::text(200, "ok \xff\xfe end"));
  FakeResponse zipped = FakeResponse::json(200, R"({"zipped":true})");
  zipped.gzip = true;
  fake.route("GET", "/gzip", zipped);
  std::string big(300'000, 'z');
  FakeResponse big_zipped = FakeResponse::text(200, big);
  big_zipped.gzip = true;
  fake.route("GET", "/gzip-big", big_zipped);

  EXPECT_EQ(fetch_text(fake.url("/empty")), "");
  EXPECT_EQ(fetch_text(fake.url("/bad-utf8")), "ok \ufffd\ufffd end");
  EXPECT_EQ(fetch_text(fake.url("/gzip")), R"({"zipped":true})");
  EXPECT_EQ(fetch_text(fake.url("/gzip-big")), big);
  auto sent = fake.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("user-agent"), "vantorel/0.1.6");
  EXPECT_NE(sent[0].header("accept-encoding").value_or("").find("gzip"), std::string::npos);
}

struct Probe {
  std::string id;
  static constexpr auto wire_record() {
    return wire::record("Probe", wire::required<&Probe::id>("id"));
  }
};

TEST(ReadJson, DecodesRecordsAndReportsShape) {
  FakeHttpServer fake;
  fake.route("GET", "/ok", FakeResponse::json(200, R"({"id":"job-1","other":[1,2]})"));
  fake.route("GET", "/array", FakeResponse::json(200, "[]"));
  fake.route("GET", "/trailing", FakeResponse::json(200, R"({"id":"x"} tail)"));
  fake.route("GET", "/long", FakeResponse::json(200, "[" + std::string(300, ' ') + "]"));
  fake.route("GET", "/denied", FakeResponse::json(401, R"({"message":"bad key"})"));

  auto read = [&](const char* path) {
    auto reply = send_sync(get(fake.url(path)));
    EXPECT_TRUE(reply.has_value());
    return read_json<Probe>(std::move(*reply), "acme");
  };
  auto ok = read("/ok");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->id, "job-1");

  auto array = read("/array");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().kind, ErrorKind::provider);
  EXPECT_EQ(array.error().provider, "acme");
  EXPECT_EQ(array.error().status_code, std::nullopt);
  EXPECT_TRUE(array.error().retryable);
  EXPECT_TRUE(array.error().message.starts_with("unexpected response shape: "));
  EXPECT_TRUE(array.error().message.ends_with("; body starts: []")) << array.error().message;

  auto trailing = read("/trailing");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().message.ends_with(R"(; body starts: {"id":"x"} tail)"));

  auto long_body = read("/long");
  ASSERT_FALSE(long_body.has_value());
  EXPECT_TRUE(long_body.error().message.ends_with("; body starts: [" + std::string(199, ' ') +
                                                  "\u2026"));

  // A status error comes first and unchanged.
  auto denied = read("/denied");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), with_status(ErrorKind::authentication, "bad key", 401, false));

  // A generic value: any JSON document.
  auto reply = send_sync(get(fake.url("/array")));
  ASSERT_TRUE(reply.has_value());
  auto generic = read_json(std::move(*reply), "acme");
  ASSERT_TRUE(generic.has_value());
  EXPECT_TRUE(generic->is_array());
}

// ---- Transport failures -----------------------------------------------------

TEST(Transport, FailuresMapToKinds) {
  FakeHttpServer fake;
  fake.route("GET", "/slow", FakeResponse::text(200, "late").after(5s));
  fake.route("GET", "/broken-gzip",
             FakeResponse::text(200, "this is not gzip").with_header("Content-Encoding", "gzip"));
  fake.route("GET", "/drop", test::dropped_connection());
  FakeResponse cut = FakeResponse::text(200, "half of this body never arrives");
  cut.cut = true;
  fake.route("GET", "/cut", std::move(cut));
  // Whether each failure came after the reply's status and headers.
  bool in_body = true;

  HttpRequest slow = get(fake.url("/slow"));
  slow.timeout = 150ms;
  auto timed_out = send_sync(slow, &in_body);
  EXPECT_FALSE(in_body);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::timeout);
  EXPECT_TRUE(timed_out.error().retryable);
  EXPECT_EQ(timed_out.error().provider, std::nullopt);
  EXPECT_EQ(timed_out.error().status_code, std::nullopt);
  EXPECT_NE(timed_out.error().message.find("timed out"), std::string::npos);

  auto broken = send_sync(get(fake.url("/broken-gzip")), &in_body);
  EXPECT_TRUE(in_body);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ErrorKind::provider);
  EXPECT_TRUE(broken.error().message.starts_with("failed to decode provider response: "))
      << broken.error().message;
  EXPECT_EQ(broken.error().status_code, std::nullopt);

  auto dropped = send_sync(get(fake.url("/drop")), &in_body);
  EXPECT_FALSE(in_body);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, ErrorKind::network);

  auto broke_off = send_sync(get(fake.url("/cut")), &in_body);
  EXPECT_TRUE(in_body);
  ASSERT_FALSE(broke_off.has_value());
  EXPECT_EQ(broke_off.error().kind, ErrorKind::network);
  EXPECT_TRUE(broke_off.error().retryable);

  const test::ClosedPort refusing;
  const std::string closed_url = refusing.url("/x");
  in_body = true;
  auto refused = send_sync(get(closed_url), &in_body);
  EXPECT_FALSE(in_body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_TRUE(refused.error().retryable);
}

// ---- Requests ---------------------------------------------------------------

TEST(Send, BodiesAndHeadersArriveAsBuilt) {
  FakeHttpServer fake;
  fake.route("POST", "/json", FakeResponse::json(200, "{}"));
  fake.route("PUT", "/bytes", FakeResponse::json(200, "{}"));
  fake.route("POST", "/form", FakeResponse::json(200, "{}"));
  fake.route("POST", "/empty", FakeResponse::json(200, "{}"));
  fake.route("DELETE", "/thing", FakeResponse::json(200, "{}"));

  HttpRequest json = get(fake.url("/json?x=1"));
  json.method = "POST";
  json.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
  json.body = json_body(Json{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(send_sync(json).has_value());

  HttpRequest bytes = get(fake.url("/bytes"));
  bytes.method = "PUT";
  bytes.body = BytesBody{make_bytes(std::string("\x00\x01raw", 5)), "application/pdf"};
  ASSERT_TRUE(send_sync(bytes).has_value());

  HttpRequest form = get(fake.url("/form"));
  form.method = "POST";
  MultipartForm f;
  f.add_text("purpose", "ocr");
  f.add_file("file", MultipartPart{make_bytes(std::string(100'000, 'p')), "doc.pdf",
                                   "application/pdf"});
  form.body = f;
  ASSERT_TRUE(send_sync(form).has_value());

  HttpRequest empty = get(fake.url("/empty"));
  empty.method = "POST";
  ASSERT_TRUE(send_sync(empty).has_value());

  HttpRequest del = get(fake.url("/thing"));
  del.method = "DELETE";
  ASSERT_TRUE(send_sync(del).has_value());

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].target, "/json?x=1");
  EXPECT_EQ(sent[0].body, R"({"a":1,"b":2})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer k");
  EXPECT_EQ(sent[0].header("x-empty"), "");
  EXPECT_EQ(sent[0].header("expect"), std::nullopt);
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].body, std::string("\x00\x01raw", 5));
  EXPECT_EQ(sent[1].header("content-type"), "application/pdf");
  const std::string& body = sent[2].body;
  EXPECT_TRUE(sent[2].header("content-type").value_or("").starts_with("multipart/form-data"));
  EXPECT_NE(body.find("name=\"purpose\"\r\n\r\nocr\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"doc.pdf\"\r\nContent-Type: application/pdf"),
            std::string::npos);
  EXPECT_NE(body.find(std::string(100'000, 'p')), std::string::npos);
  EXPECT_EQ(sent[3].body, "");
  EXPECT_EQ(sent[3].header("content-length"), "0");
  EXPECT_EQ(sent[4].method, "DELETE");
}

TEST(Send, ResponseHeadersAreKept) {
  FakeHttpServer fake;
  fake.route("GET", "/h", FakeResponse::json(429, "{}").with_header("Retry-After", "7"));
  auto reply = send_sync(get(fake.url("/h")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->header("retry-after"), "7");
  EXPECT_EQ(reply->header("RETRY-AFTER"), "7");
}

// ---- Safety -----------------------------------------------------------------

TEST(Safety, OnlyHttpAndHttpsReachTheNetwork) {
  FakeHttpServer fake;
  FakeHttpServer other;
  fake.route("GET", "/to-file", FakeResponse::text(302, "").with_header("Location",
                                                                        "file:///etc/passwd"));
  fake.route("GET", "/to-ftp",
             FakeResponse::text(301, "").with_header(
                 "Location", "ftp://127.0.0.1:" + std::to_string(other.port()) + "/x"));
  fake.route("GET", "/to-gopher",
             FakeResponse::text(307, "").with_header("Location", "gopher://127.0.0.1/"));

  for (std::string url : {std::string("file:///etc/passwd"),
                          "ftp://127.0.0.1:" + std::to_string(other.port()) + "/x",
                          fake.url("/to-file"), fake.url("/to-ftp"), fake.url("/to-gopher")}) {
    auto r = send_sync(get(url));
    ASSERT_FALSE(r.has_value()) << url;
    // Refused in our own words, as a fault of whoever named the URL: never
    // worth a retry.
    EXPECT_EQ(r.error().kind, ErrorKind::provider) << url;
    EXPECT_FALSE(r.error().retryable) << url;
    EXPECT_TRUE(r.error().message.starts_with("unsupported URL scheme \"")) << r.error().message;
    EXPECT_EQ(r.error().message.find("root:"), std::string::npos);
  }
  EXPECT_EQ(other.connections_accepted(), 0u);
  EXPECT_EQ(fake.request_count(), 3u);  // the three redirects, nothing after them
}

// A URL or redirect location that does not parse fails in the transport
// like any other: kind network with the transport's text, retryable. No
// scheme is guessed: a host and port, or a host alone, is not plain http to
// it, under the https-or-loopback rule or not.
TEST(Safety, UrlsThatCannotBeReadAreNetworkErrors) {
  FakeHttpServer fake;
  const std::string host_port = "127.0.0.1:" + std::to_string(fake.port());
  fake.route("GET", "/bad-ipv6", FakeResponse::text(302, "").with_header("Location", "http://[::1/x"));
  fake.route("GET", "/bad-port",
             FakeResponse::text(302, "").with_header("Location", "http://127.0.0.1:99999/x"));
  fake.route("GET", "/to-host-port",
             FakeResponse::text(302, "").with_header("Location", "localhost:" + std::to_string(fake.port()) + "/x"));
  fake.route("GET", "/x", FakeResponse::text(200, "reached"));
  struct Case {
    std::string url;
    std::string message;  // its start; empty: any transport text
  };
  for (const Case& c : std::initializer_list<Case>{
           {fake.url("/bad-ipv6"), ""},
           {fake.url("/bad-port"), ""},
           {fake.url("/to-host-port"), ""},
           {"http://exa mple.invalid/x", "invalid URL http://exa mple.invalid/x: "},
           {"http://[::1/x", "invalid URL http://[::1/x: "},
           {"http://127.0.0.1:99999/x",
            "invalid URL http://127.0.0.1:99999/x: Port number was not a decimal number"},
           {host_port + "/x", "invalid URL " + host_port + "/x: "},
           {"localhost:" + std::to_string(fake.port()), "invalid URL localhost:"},
           {"localhost/x", "invalid URL localhost/x: "},
           {"http:" + host_port + "/x", "invalid URL http:" + host_port + "/x: "},
           // Shown without user-info or query.
           {"pw@" + host_port + "/x?sig=tok", "invalid URL " + host_port + "/x: "},
       }) {
    for (bool secure_only : {false, true}) {
      HttpRequest r = get(c.url);
      r.secure_or_loopback_only = secure_only;
      auto reply = send_sync(std::move(r));
      ASSERT_FALSE(reply.has_value()) << c.url;
      const Error& e = reply.error();
      EXPECT_EQ(e.kind, ErrorKind::network) << c.url << ": " << e.message;
      EXPECT_TRUE(e.retryable) << c.url;
      EXPECT_FALSE(e.message.empty()) << c.url;
      EXPECT_TRUE(e.message.starts_with(c.message)) << c.url << ": " << e.message;
      EXPECT_EQ(e.message.find("pw"), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find("tok"), std::string::npos) << e.message;
      EXPECT_FALSE(e.provider) << c.url;
      EXPECT_FALSE(e.status_code) << c.url;
    }
  }
  EXPECT_TRUE(fake.requests_to("/x").empty());
  EXPECT_EQ(fake.request_count(), 6u);  // the three redirects, twice each

  // Sent as written, curl reads it as the check did: a scheme in capitals
  // and a single slash still reach the same place.
  auto reached = fetch_text("HTTP:/" + host_port + "/x");
  ASSERT_TRUE(reached.has_value()) << reached.error().message;
  EXPECT_EQ(*reached, "reached");
}

// Every reply body is capped after decoding, and the transfer stops as soon
// as the cap is passed: a small gzip body that inflates without bound, or a
// chunked body that never ends, fails long before the deadline.
TEST(BodyCap, EveryBodyIsCappedAfterDecoding) {
  EXPECT_EQ(HttpRequest{}.max_body_bytes, kMaxFetchedBytes);
  EXPECT_EQ(reply_body_cap(0), kMaxFetchedBytes);
  EXPECT_EQ(reply_body_cap(kMaxFetchedBytes * 4), kMaxFetchedBytes);  // nothing lifts it
  EXPECT_EQ(reply_body_cap(1000), 1000u);

  constexpr std::uint64_t kCap = 1 << 20;
  set_body_cap_for_tests(kCap);
  struct Restore {
    ~Restore() { set_body_cap_for_tests(0); }
  } restore;

  const std::string just_over = test::gzip_zeros(kCap + 1);  // a few KiB on the wire
  const std::string under = test::gzip_zeros(kCap - 300);
  ASSERT_LT(just_over.size(), kCap / 100);
  FakeHttpServer fake;
  auto gzipped = [](std::string body) {
    return FakeResponse::text(200, std::move(body)).with_header("Content-Encoding", "gzip");
  };
  fake.route("GET", "/bomb", gzipped(test::gzip_zeros(16 * kCap)));
  fake.route("GET", "/just-over", gzipped(just_over));
  fake.route("GET", "/fits", gzipped(under));
  fake.route("GET", "/endless", [] {
    FakeResponse r = FakeResponse::text(200, std::string(64 * 1024, 'x'));
    r.endless = true;
    return r;
  }());
  fake.route("GET", "/error-page", FakeResponse::text(503, std::string(kCap + 1, 'e')));

  for (const char* path : {"/bomb", "/just-over", "/endless", "/error-page"}) {
    HttpRequest r = get(fake.url(path));
    r.timeout = 120s;  // only the cap can end these in time
    auto reply = send_sync(std::move(r));
    ASSERT_FALSE(reply.has_value()) << path;
    EXPECT_EQ(reply.error(), make_error(ErrorKind::provider,
                                        "reply from " + fake.url(path) +
                                            " is larger than 1048576 bytes",
                                        false))
        << path;
    EXPECT_TRUE(is_body_too_large(reply.error()));
  }
  auto fits = send_sync(get(fake.url("/fits")));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body, std::string(fits->body.size(), '\0'));
  EXPECT_GT(fits->body.size(), kCap - 300);

  // A provider's lower cap still holds.
  HttpRequest lower = get(fake.url("/fits"));
  lower.max_body_bytes = 1000;
  auto small = send_sync(std::move(lower));
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().message.ends_with(" is larger than 1000 bytes")) << small.error().message;
}

// A reply that announces more than the cap fails as soon as its headers
// arrive, with the cap's own error: these send their headers and no body, so
// only that can end them before the deadline. Where the announced length
// does not count the decoded body, or there is no body, it is read as usual.
TEST(BodyCap, AnnouncedLengthOverTheCapFailsAtTheHeaders) {
  constexpr std::uint64_t kCap = 1 << 20;
  set_body_cap_for_tests(kCap);
  struct Restore {
    ~Restore() { set_body_cap_for_tests(0); }
  } restore;
  const std::string over = std::to_string(kCap + 1);
  auto announcing = [](std::uint16_t status, std::string length) {
    return FakeResponse::text(status, "").with_header("Content-Length", std::move(length));
  };
  FakeHttpServer fake;
  fake.route("GET", "/over", announcing(200, over));
  fake.route("GET", "/far-over", announcing(200, "99999999999"));
  fake.route("GET", "/error-page", announcing(503, over));
  fake.route("GET", "/identity",
             announcing(200, over).with_header("Content-Encoding", "identity"));
  fake.route("GET", "/lower", announcing(200, "1001"));
  // Forms curl reads its own way: the last of two lengths, a "+", the first
  // of a list, a number too large to store.
  fake.route("GET", "/second-larger",
             announcing(200, "10").with_header("Content-Length", over));
  fake.route("GET", "/plus", announcing(200, "+" + over));
  fake.route("GET", "/list", announcing(200, over + ", " + over));
  fake.route("GET", "/too-large-to-store", announcing(200, std::string(30, '9')));
  for (auto [path, max] : {std::pair{"/over", std::uint64_t{0}}, {"/far-over", 0},
                           {"/error-page", 0}, {"/identity", 0}, {"/lower", 1000},
                           {"/second-larger", 0}, {"/plus", 0}, {"/list", 0},
                           {"/too-large-to-store", 0}}) {
    HttpRequest r = get(fake.url(path));
    r.timeout = 10s;
    r.max_body_bytes = max;
    bool in_body = false;
    auto reply = send_sync(std::move(r), &in_body);
    ASSERT_FALSE(reply.has_value()) << path;
    EXPECT_EQ(reply.error(), make_error(ErrorKind::provider,
                                        "reply from " + fake.url(path) + " is larger than " +
                                            std::to_string(max ? max : kCap) + " bytes",
                                        false))
        << path << ": " << reply.error().message;
    EXPECT_TRUE(in_body) << path;  // as for a reply stopped at the cap
  }

  // Read as before: exactly the cap; no body to read (HEAD, 204, 304); a
  // coded body whose length counts the encoded bytes, here more than the
  // decoded ones (stored blocks add a few bytes each); a length that a
  // chunked framing overrides.
  fake.route("GET", "/at-cap", FakeResponse::text(200, std::string(kCap, 'c')));
  fake.route("HEAD", "/head", announcing(200, over));
  fake.route("GET", "/no-content", announcing(204, over));
  fake.route("GET", "/not-modified", announcing(304, over));
  FakeResponse coded = FakeResponse::text(200, std::string(kCap, 'z'));
  coded.gzip = true;
  ASSERT_GT(test::gzip_stored(coded.body).size(), kCap);
  fake.route("GET", "/coded", std::move(coded));
  fake.route("GET", "/chunked", FakeResponse::text(200, "5\r\nhello\r\n0\r\n\r\n")
                                    .with_header("Transfer-Encoding", "chunked")
                                    .with_header("Content-Length", over));
  struct Read {
    const char* method;
    const char* path;
    std::uint16_t status;
    size_t body;
  };
  for (const Read& c : {Read{"GET", "/at-cap", 200, kCap}, Read{"HEAD", "/head", 200, 0},
                        Read{"GET", "/no-content", 204, 0}, Read{"GET", "/not-modified", 304, 0},
                        Read{"GET", "/coded", 200, kCap}, Read{"GET", "/chunked", 200, 5}}) {
    HttpRequest r = get(fake.url(c.path));
    r.method = c.method;
    auto reply = send_sync(std::move(r));
    ASSERT_TRUE(reply.has_value()) << c.path << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body.size(), c.body) << c.path;
  }
}

// What is sent is what the caller or the service wrote, once checked: an
// empty query stays, a fragment never leaves.
TEST(Send, UrlsGoOutAsWritten) {
  FakeHttpServer fake;
  fake.route("GET", "/x", FakeResponse::text(200, "ok"));
  fake.route("GET", "/hop", FakeResponse::text(302, "").with_header("Location", "/x?from=hop"));
  for (auto [sent, target] : std::initializer_list<std::pair<std::string, std::string>>{
           {"/x?", "/x?"},
           {"/x?#f", "/x?"},
           {"/x?a=1&b=%2f&c=%7E", "/x?a=1&b=%2f&c=%7E"},
           {"/hop?", "/x?from=hop"},
       }) {
    auto reply = fetch_text(fake.url(sent));
    ASSERT_TRUE(reply.has_value()) << sent << ": " << reply.error().message;
    EXPECT_EQ(fake.requests().back().target, target) << sent;
  }
}

// Sets the character type of the C locale while it lives. Curl reads a host
// name beyond ASCII in it (through libidn2) before connecting; a Python
// process runs with the user's, UTF-8 as a rule.
class CtypeLocale {
 public:
  explicit CtypeLocale(std::initializer_list<const char*> names) {
    if (const char* now = std::setlocale(LC_CTYPE, nullptr)) saved_ = now;
    for (const char* name : names)
      if (std::setlocale(LC_CTYPE, name) != nullptr) {
        set_ = true;
        break;
      }
  }
  ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  CtypeLocale(const CtypeLocale&) = delete;
  CtypeLocale& operator=(const CtypeLocale&) = delete;
  bool set() const { return set_; }

 private:
  std::string saved_ = "C";
  bool set_ = false;
};

// Names curl maps onto this machine through IDNA: full-width letters and
// digits, and the ideographic full stop.
const std::vector<std::string> kWideLoopbackNames = {
    "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54",  // full-width localhost
    "\uff11\uff12\uff17.\uff10.\uff10.\uff11",                    // full-width 127.0.0.1
    "127\u30020\u30020\u30021",                                    // 127。0。0。1
};

// Plain http may go only to this machine, so a request to a loopback host
// never goes through a proxy the environment names: the proxy would carry
// it off the machine. Other hosts still go through it. Loopback is the name
// curl connects to, so one spelled beyond ASCII counts too.
TEST(Safety, LoopbackHostsAreNeverReachedThroughAProxy) {
  CtypeLocale utf8({"C.UTF-8", "C.utf8", "en_US.UTF-8"});
  if (!utf8.set()) GTEST_SKIP() << "no UTF-8 locale to read host names beyond ASCII in";
  FakeHttpServer endpoint;
  FakeHttpServer proxy;
  endpoint.route("GET", "/direct", FakeResponse::text(200, "direct"));
  const std::string port = std::to_string(endpoint.port());
  // What the other host, reached through the proxy, redirects onto this
  // machine by.
  const std::vector<std::pair<std::string, std::string>> away = {
      {"http://service.invalid/away", "localhost"},
      {"http://service.invalid/away-wide", kWideLoopbackNames[2]},
      {"http://service.invalid/away-dot", "localhost."},
      {"http://service.invalid/away-sub", "a.b.localhost."},
      {"http://service.invalid/away-mapped", "[::ffff:7f00:1]"},
  };
  // Sends whatever comes through it on to this machine.
  proxy.respond_to_rest([port, &away](const test::RecordedRequest& r) {
    std::string host = "localhost";
    for (const auto& [target, to] : away)
      if (r.target == target) host = to;
    return FakeResponse::text(302, "").with_header("Location",
                                                   "http://" + host + ":" + port + "/direct");
  });
  struct Env {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    ~Env() {
      for (auto& [name, value] : saved) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
    }
  } env;
  const std::string proxy_url = proxy.url();
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.set(name, proxy_url.c_str());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, nullptr);

  std::vector<std::string> hosts = {"127.0.0.1", "localhost", "LOCALHOST",
                                    // Curl answers every name under localhost itself.
                                    "api.localhost", "API.LOCALHOST",
                                    // 127.0.0.1 mapped into IPv6, however written.
                                    "[::ffff:127.0.0.1]", "[::ffff:7f00:1]",
                                    "[0:0:0:0:0:FFFF:7F00:1]"};
  hosts.insert(hosts.end(), kWideLoopbackNames.begin(), kWideLoopbackNames.end());
  // A fully qualified name is the same host, and is sent to this machine
  // whatever a resolver would make of it.
  for (const char* dotted :
       {"localhost.", "127.0.0.1.", "LOCALHOST.", "a.b.localhost.",
        "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54\u3002",   // ｌｏｃａｌｈｏｓｔ。
        "\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11\u3002"})  // １２７．０．０．１。
    hosts.push_back(dotted);
  // A hop from this machine onto each of them, under the rule or not.
  endpoint.respond("GET", "/hop", [&hosts, port](const test::RecordedRequest& r) {
    const std::string& host = hosts.at(std::stoul(r.target.substr(r.target.find('=') + 1)));
    return FakeResponse::text(302, "").with_header("Location",
                                                   "http://" + host + ":" + port + "/direct");
  });
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    for (bool secure_only : {true, false}) {
      for (const std::string& url : {"http://" + host + ":" + port + "/direct",
                                     endpoint.url("/hop?to=" + std::to_string(i))}) {
        HttpRequest r = get(url);
        r.secure_or_loopback_only = secure_only;
        r.headers = {{"x-amz-security-token", "SESSION-TOKEN-1234"}};
        const size_t proxied = proxy.request_count();
        auto reply = send_sync(std::move(r));
        if (!reply) {
          ADD_FAILURE() << url << " (" << host << "): " << reply.error().message;
          continue;
        }
        EXPECT_EQ(reply->body, "direct") << url << " (" << host << ")";
        EXPECT_EQ(proxy.request_count(), proxied) << url << " (" << host << ")";
      }
    }
  }
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(endpoint.requests_to("/direct").size(), 4 * hosts.size());
  // A redirect onto this machine leaves the proxy too.
  for (const auto& [target, host] : away) {
    auto hopped = fetch_text(target);
    ASSERT_TRUE(hopped.has_value()) << target << ": " << hopped.error().message;
    EXPECT_EQ(*hopped, "direct") << host;
  }
  // Only the requests to the other host went through the proxy.
  ASSERT_EQ(proxy.request_count(), away.size());
  for (size_t i = 0; i < away.size(); ++i)
    EXPECT_EQ(proxy.requests()[i].target, away[i].first);
  EXPECT_EQ(endpoint.requests_to("/direct").size(), 4 * hosts.size() + away.size());
}

// Loopback is what reaches this machine with no resolver asked; a name or
// address that merely looks local is not, and plain http to it is refused
// under the rule. A pinned host is connected to by the name this machine
// answers itself.
TEST(Safety, OnlyNamesThatNeedNoResolverAreLoopback) {
  struct Case {
    std::string_view host;
    bool loopback;
    std::optional<std::string_view> pin;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"localhost", true, std::nullopt},
           {"127.1.2.3", true, std::nullopt},
           {"[::1]", true, std::nullopt},
           {"[0:0:0:0:0:0:0:1]", true, std::nullopt},
           {"localhost.", true, "localhost"},
           {"127.0.0.1.", true, "127.0.0.1"},
           // Curl's own answer for localhost is ::1 and 127.0.0.1: the pin
           // keeps both.
           {"api.localhost", true, "localhost"},
           {"a.b.localhost.", true, "localhost"},
           {"localhost.localhost", true, "localhost"},
           // Reached over IPv4, whether or not an IPv6 socket takes mapped
           // addresses.
           {"[::ffff:127.0.0.1]", true, "127.0.0.1"},
           {"[::ffff:7f01:203]", true, "127.1.2.3"},
           {"localhost.example.com", false, std::nullopt},
           {"notlocalhost", false, std::nullopt},
           {"localhost.com", false, std::nullopt},
           {"localhost..", false, std::nullopt},
           {"127.0.0.1.example", false, std::nullopt},
           {"[::127.0.0.1]", false, std::nullopt},         // compatible, not mapped
           {"[::ffff:0:127.0.0.1]", false, std::nullopt},  // translated, not mapped
           {"[::2]", false, std::nullopt},
           {"[::]", false, std::nullopt},
       }) {
    const std::string url = "http://" + std::string(c.host) + ":8/x";
    EXPECT_EQ(is_secure_or_loopback(url), c.loopback) << c.host;
    auto parsed = ParsedUrl::read(url);
    ASSERT_TRUE(parsed.has_value()) << c.host;
    EXPECT_EQ(parsed->loopback(), c.loopback) << c.host;
    EXPECT_EQ(parsed->loopback_pin(), c.pin) << c.host;
  }
}

// A mapped address counts only within 127.0.0.0/8. Those outside it are
// read in a child process with a network namespace of its own, so nothing
// they name could be reached; skipped where no namespace can be made.
TEST(Safety, MappedAddressesBeyondLoopbackAreNotLoopback) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    bool ok = true;
    for (const char* host : {"[::ffff:10.0.0.1]", "[::ffff:128.0.0.1]"}) {
      const std::string url = "http://" + std::string(host) + ":8/x";
      auto parsed = ParsedUrl::read(url);
      ok = ok && !is_secure_or_loopback(url) && parsed && !parsed->loopback() &&
           !parsed->loopback_pin();
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a mapped address outside 127.0.0.0/8 counted as loopback";
}

// A name curl cannot map (no UTF-8 to read it in) is no loopback host; curl
// refuses to send to it at all, so it reaches neither this machine nor a
// proxy.
TEST(Safety, HostNamesCurlCannotMapAreNotLoopback) {
  CtypeLocale ascii({"C"});
  ASSERT_TRUE(ascii.set());
  FakeHttpServer endpoint;
  endpoint.route("GET", "/direct", FakeResponse::text(200, "direct"));
  const std::string port = std::to_string(endpoint.port());
  for (const std::string& host : kWideLoopbackNames) {
    const std::string url = "http://" + host + ":" + port + "/direct";
    EXPECT_FALSE(is_secure_or_loopback(url)) << host;
    auto refused = request_target(url, true);
    ASSERT_FALSE(refused.has_value()) << host;
    EXPECT_EQ(refused.error().kind, TransportFailureKind::refused) << host;
    EXPECT_FALSE(send_sync(get(url)).has_value()) << host;
  }
  EXPECT_EQ(endpoint.request_count(), 0u);
}

// What a call saw of its own exchange: the reply's error message, and probe
// texts as redact() gives them while the call still runs.
struct SeenInCall {
  std::string message;
  std::vector<std::string> redacted;
};

// Sends `request` as a top-level call of its own that holds its credentials
// (CallSecrets), as every call on the runtime does.
Result<SeenInCall> send_in_call(HttpRequest request, std::vector<std::string> probes = {}) {
  return run_sync([](HttpRequest r, std::vector<std::string> probes) -> Task<Result<SeenInCall>> {
    CallSecrets secrets;
    if (current_call_id() == 0) co_return fail(input_error("not running as a call"));
    auto client = shared_http_client();
    if (!client) co_return fail(client.error());
    auto reply = co_await (*client)->send(std::move(r));
    if (!reply) co_return fail(std::move(reply.error()));
    auto body = read_checked_body(std::move(*reply), "acme");
    SeenInCall seen;
    seen.message = body ? "unexpected success: " + *body : body.error().message;
    for (const auto& text : probes) seen.redacted.push_back(redact(text));
    co_return seen;
  }(std::move(request), std::move(probes)));
}

std::string redact_in_another_call(std::string text) {
  auto out = run_sync([](std::string t) -> Task<Result<std::string>> {
    CallSecrets secrets;
    co_return redact(t);
  }(std::move(text)));
  return out ? *out : "failed: " + out.error().message;
}

// A fake whose /echo answers 401 with the Authorization header it got.
void echo_authorization(FakeHttpServer& fake) {
  fake.respond("GET", "/echo", [](const test::RecordedRequest& r) {
    return FakeResponse::text(401, "denied: " + r.header("authorization").value_or("none"));
  });
}

// Curl sends a URL's user-info as Basic authentication, percent-decoded,
// control bytes included; a service echoing that header back shows none of
// it to the call that sent it.
TEST(Safety, UrlUserInfoIsRedactedAsSent) {
  forget_secrets_for_tests();
  FakeHttpServer fake;
  echo_authorization(fake);
  const std::string host_port = "127.0.0.1:" + std::to_string(fake.port());
  struct Case {
    std::string user_info;
    std::string user, password;  // as curl decodes them
  };
  for (const Case& c : std::initializer_list<Case>{
           {"user:pa%40ss-word-9", "user", "pa@ss-word-9"},
           {"tok-only-user-4321", "tok-only-user-4321", ""},
           {"us%09er:tab%09pass", "us\ter", "tab\tpass"},
           {"ctl%01user:ctl%01pass", "ctl\x01user", "ctl\x01pass"},
           {"unit%1Fsep:pass%1f-7", "unit\x1fsep", "pass\x1f-7"},
           {"tok%09en%01only%1F", "tok\ten\x01only\x1f", ""},
           {"line%0D%0Auser:p%0Aw-word", "line\r\nuser", "p\nw-word"},
           // Only %XX is decoded: "+" stays, so does a "%" without hex.
           {"plus+user:p%2Bw+d%zz%4", "plus+user", "p+w+d%zz%4"},
       }) {
    SCOPED_TRACE(c.user_info);
    const std::string token = base64_encode(c.user + ":" + c.password);
    const std::string url = "http://" + c.user_info + "@" + host_port + "/echo";
    // The hop a service names is decoded the same way.
    auto hop = redirect_hop(fake.url("/start"), url, false);
    ASSERT_TRUE(hop.has_value()) << hop.error().text;
    EXPECT_EQ(hop->user_info, std::pair(c.user, c.password));

    auto seen = send_in_call(get(url), {"x " + token + " y"});
    ASSERT_TRUE(seen.has_value()) << seen.error().message;
    ASSERT_EQ(fake.requests().back().header("authorization"), "Basic " + token);
    EXPECT_NE(seen->message.find("[redacted]"), std::string::npos) << seen->message;
    EXPECT_EQ(seen->message.find(token), std::string::npos) << seen->message;
    EXPECT_EQ(seen->redacted, std::vector<std::string>{"x [redacted] y"});
    // Held for that call only: the caller's own user-info is registered
    // where the caller hands it over, not by the transport.
    EXPECT_EQ(redact("x " + token + " y"), "x " + token + " y");
  }
  // Curl refuses a user-info holding NUL: nothing goes out, so there is no
  // token to hold.
  const size_t before = fake.request_count();
  for (const std::string user_info : {"nul%00user:pass-word", "user:pass%00word", "%00"}) {
    SCOPED_TRACE(user_info);
    const std::string url = "http://" + user_info + "@" + host_port + "/echo";
    auto hop = redirect_hop(fake.url("/start"), url, false);
    ASSERT_TRUE(hop.has_value()) << hop.error().text;
    EXPECT_EQ(hop->user_info, std::nullopt);
    auto seen = send_in_call(get(url));
    EXPECT_FALSE(seen.has_value());
  }
  EXPECT_EQ(fake.request_count(), before);
  forget_secrets_for_tests();
}

// The user-info of a URL a service names is the service's choice, not the
// caller's: its words must not mask other calls' text, and its token is
// masked only in the call that sent it.
TEST(Safety, UserInfoOfARedirectIsHeldForItsCallOnly) {
  forget_secrets_for_tests();
  FakeHttpServer fake;
  echo_authorization(fake);
  const std::string host_port = "127.0.0.1:" + std::to_string(fake.port());
  const std::vector<std::pair<std::string, std::string>> named = {
      {"provider", ""}, {"request", ""}, {"invalid", ""}, {"quota", ""},
      {"https", ""},    {"model", ""},   {"invalid", "request"}};
  std::vector<std::string> tokens;
  for (const auto& [user, password] : named) {
    const std::string user_info = password.empty() ? user : user + ":" + password;
    const std::string hop_path = "/hop-" + user + "-" + password;
    fake.route("GET", hop_path,
               FakeResponse::text(302, "").with_header(
                   "Location", "http://" + user_info + "@" + host_port + "/echo"));
    const std::string token = basic_token(user, password);
    tokens.push_back(token);
    auto seen = send_in_call(get(fake.url(hop_path)), {"x " + token + " y"});
    ASSERT_TRUE(seen.has_value()) << user_info << ": " << seen.error().message;
    ASSERT_EQ(fake.requests().back().header("authorization"), "Basic " + token) << user_info;
    EXPECT_EQ(seen->message.find(token), std::string::npos) << seen->message;
    EXPECT_EQ(seen->redacted, std::vector<std::string>{"x [redacted] y"}) << user_info;
  }
  const std::string ordinary =
      "invalid request: the provider rejected model gpt-x, see https://status.example/quota";
  EXPECT_EQ(redact_in_another_call(ordinary), ordinary);
  EXPECT_EQ(redact(ordinary), ordinary);
  for (const std::string& token : tokens) {
    EXPECT_EQ(redact_in_another_call("x " + token + " y"), "x " + token + " y");
    EXPECT_EQ(redact(token), token);
  }
  forget_secrets_for_tests();
}

TEST(Safety, RedirectsKeepCredentialsOnTheirOrigin) {
  FakeHttpServer a;
  FakeHttpServer b;
  a.route("GET", "/same", FakeResponse::text(302, "").with_header("Location", "/landing"));
  a.route("GET", "/landing", FakeResponse::text(200, "same origin"));
  a.route("GET", "/away",
          FakeResponse::text(307, "").with_header("Location", b.url("/landing?sig=abc")));
  a.route("POST", "/see-other",
          FakeResponse::text(303, "").with_header("Location", "/landing"));
  b.route("GET", "/landing", FakeResponse::text(200, "other origin"));

  HttpRequest same = get(a.url("/same"));
  same.headers = {{"Authorization", "Bearer SECRET"}, {"x-api-key", "SECRET"}};
  auto r1 = send_sync(same);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->body, "same origin");
  auto landed = a.requests().back();
  EXPECT_EQ(landed.header("authorization"), "Bearer SECRET");
  EXPECT_EQ(landed.header("x-api-key"), "SECRET");

  HttpRequest away = same;
  away.url = a.url("/away");
  away.headers.push_back({"Accept", "application/json"});
  auto r2 = send_sync(away);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->body, "other origin");
  ASSERT_EQ(b.request_count(), 1u);
  auto at_b = b.requests()[0];
  EXPECT_EQ(at_b.target, "/landing?sig=abc");
  EXPECT_EQ(at_b.header("authorization"), std::nullopt);
  EXPECT_EQ(at_b.header("x-api-key"), std::nullopt);
  EXPECT_EQ(at_b.header("accept"), "application/json");

  HttpRequest post = get(a.url("/see-other"));
  post.method = "POST";
  post.body = json_body(Json{{"a", 1}});
  auto r3 = send_sync(post);
  ASSERT_TRUE(r3.has_value());
  auto after = a.requests().back();
  EXPECT_EQ(after.method, "GET");
  EXPECT_EQ(after.body, "");
  EXPECT_EQ(after.header("content-type"), std::nullopt);
}

TEST(Safety, RedirectHopsKeepTheSecureOrLoopbackRule) {
  // Decided without traffic, before a hop is followed.
  struct Case {
    std::string_view from, location;
    bool secure_only;
    std::string_view followed;  // empty: refused
    std::string_view refusal = "";
  };
  constexpr std::string_view kRule = ": only https, or plain http to a loopback host, is allowed";
  for (const Case& c : std::initializer_list<Case>{
           {"http://127.0.0.1:9000/up", "http://outside.invalid:9/put?sig=s3cr3t", true, "",
            "refused to follow a redirect to http://outside.invalid:9"},
           {"https://api.example/a", "http://api.example/b", true, "",
            "refused to follow a redirect to http://api.example"},
           {"http://localhost:1/a", "HTTP://Example.COM/x", true, "",
            "refused to follow a redirect to http://example.com"},
           {"http://127.0.0.1:1/a", "//elsewhere.invalid:8/x", true, "",
            "refused to follow a redirect to http://elsewhere.invalid:8"},
           {"http://127.0.0.1:1/a", "http://127.1.2.3:8/x", true, "http://127.1.2.3:8/x"},
           {"http://127.0.0.1:1/a", "http://[::1]:8/x", true, "http://[::1]:8/x"},
           {"http://127.0.0.1:1/a", "http://localhost:8/x", true, "http://localhost:8/x"},
           {"http://127.0.0.1:1/a", "https://outside.invalid/x", true, "https://outside.invalid/x"},
           {"http://127.0.0.1:1/a", "/b?c=1", true, "http://127.0.0.1:1/b?c=1"},
           // 127.0.0.1 spelled inside another name is not loopback.
           {"http://127.0.0.1:1/a", "http://127.0.0.1.example/x", true, "",
            "refused to follow a redirect to http://127.0.0.1.example"},
           // Without the rule only the scheme matters.
           {"http://127.0.0.1:1/a", "http://outside.invalid:9/put", false, "http://outside.invalid:9/put"},
       }) {
    auto hop = redirect_hop(c.from, c.location, c.secure_only);
    if (!c.followed.empty()) {
      ASSERT_TRUE(hop.has_value()) << c.location << ": " << hop.error().text;
      EXPECT_EQ(hop->url, c.followed);
      continue;
    }
    ASSERT_FALSE(hop.has_value()) << c.location;
    EXPECT_EQ(hop.error().kind, TransportFailureKind::refused);
    EXPECT_EQ(hop.error().text, std::string(c.refusal) + std::string(kRule) + " here");
    EXPECT_EQ(hop.error().text.find("put"), std::string::npos);
    EXPECT_EQ(hop.error().text.find("s3cr3t"), std::string::npos);
    Error e = error_from_transport(hop.error());
    EXPECT_EQ(e.kind, ErrorKind::provider);
    EXPECT_FALSE(e.retryable);
  }
  auto other_scheme = redirect_hop("http://127.0.0.1:1/a", "ftp://127.0.0.1/x", false);
  ASSERT_FALSE(other_scheme.has_value());
  EXPECT_EQ(other_scheme.error().kind, TransportFailureKind::refused);
  EXPECT_TRUE(redirect_hop("http://127.0.0.1:1/a", "/b", false)->same_origin);
  EXPECT_FALSE(redirect_hop("http://127.0.0.1:1/a", "http://127.0.0.1:2/b", false)->same_origin);
}

TEST(Safety, SecureOnlyRequestsFollowLoopbackHops) {
  // A refused hop in action needs a host outside this machine: that runs
  // from the module's tests inside a private network namespace. Here the
  // rule lets a loopback hop through, the body kept on 307.
  FakeHttpServer a;
  FakeHttpServer b;
  a.route("PUT", "/up", FakeResponse::text(307, "").with_header("Location", b.url("/put")));
  b.route("PUT", "/put", FakeResponse::text(200, "stored"));
  HttpRequest put = get(a.url("/up"));
  put.method = "PUT";
  put.body = BytesBody{make_bytes("document"), "application/pdf"};
  put.secure_or_loopback_only = true;
  auto r = send_sync(put);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "stored");
  ASSERT_EQ(b.request_count(), 1u);
  EXPECT_EQ(b.requests()[0].body, "document");
}

TEST(Safety, RedirectLoopEnds) {
  FakeHttpServer fake;
  fake.route("GET", "/loop", FakeResponse::text(302, "").with_header("Location", "/loop"));
  auto r = send_sync(get(fake.url("/loop")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::network);
  EXPECT_EQ(fake.request_count(), 11u);
}

TEST(Safety, ControlCharactersInHeadersAreRefusedBeforeSending) {
  FakeHttpServer fake;
  fake.route("GET", "/x", FakeResponse::text(200, "ok"));
  std::vector<HttpHeader> bad = {
      {"X-Key", "abc\r\nX-Injected: 1"},
      {"X-Key", "abc\ndef"},
      {"X-Key", std::string("abc\0def", 7)},
      {"X-Key\r\nX-Injected", "1"},
      {std::string("X\0Key", 5), "1"},
  };
  for (const auto& h : bad) {
    HttpRequest r = get(fake.url("/x"));
    r.headers = {{"Accept", "application/json"}, h};
    auto got = send_sync(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::input);
    EXPECT_FALSE(got.error().retryable);
    EXPECT_EQ(got.error().message.find("abc"), std::string::npos);  // the value is not echoed
  }
  HttpRequest form = get(fake.url("/x"));
  form.method = "POST";
  MultipartForm f;
  f.add_file("file", MultipartPart{make_bytes("x"), "a.pdf\r\nContent-Type: text/html", "x"});
  form.body = f;
  auto got = send_sync(form);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::input);
  EXPECT_EQ(fake.connections_accepted(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(Safety, SecretsStayOutOfMessagesAndLogs) {
  test::LogCapture logs;
  FakeHttpServer fake;
  fake.route("GET", "/busy", FakeResponse::json(503, R"({"message":"busy"})"));
  const test::ClosedPort refusing;
  const std::string closed_port = std::to_string(refusing.port());
  TimeScale fast(0.0);
  std::vector<Error> errors;
  for (std::string url : {"http://user:PASSWORD@127.0.0.1:" + closed_port + "/p?key=SECRET",
                          fake.url("/busy?api_key=SECRET")}) {
    Deadline deadline = start_deadline(30);
    auto result = run_sync(send_with_retry(
        "acme", RetryPolicy{.max_retries = 2}, deadline,
        [&]() -> Task<Result<std::string>> {
          HttpRequest r = get(url);
          r.headers = {{"Authorization", "Bearer SECRET"}};
          r.timeout = time_left(deadline);
          auto client = shared_http_client();
          auto reply = co_await (*client)->send(std::move(r));
          if (!reply) co_return fail(reply.error());
          co_return read_checked_body(std::move(*reply), "acme");
        }));
    ASSERT_FALSE(result.has_value());
    errors.push_back(result.error());
  }
  EXPECT_EQ(errors[0].kind, ErrorKind::network);
  EXPECT_EQ(errors[1].status_code, 503);
  auto lines = logs.lines_with("retrying after transient error");
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("PASSWORD"), std::string::npos) << e.message;
  }
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("PASSWORD"), std::string::npos) << line;
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
  }
  EXPECT_EQ(url_for_message("https://u:p@host:8443/a/b?sig=1#frag"), "https://host:8443/a/b");
}

// A self-signed server must be refused: peer verification is always on.
TEST(Safety, TlsPeersAreVerified) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl program";
  auto dir = std::filesystem::temp_directory_path() /
             ("vantorel-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string key = (dir / "key.pem").string();
  std::string cert = (dir / "cert.pem").string();
  std::string gen = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                    "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);

  // The server binds a port of its own choosing and names it, so nothing
  // else can take the port between its choice and the server's bind.
  std::string out = (dir / "server.out").string();
  const char* argv[] = {"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:0",
                        "-cert", cert.c_str(), "-key", key.c_str(), nullptr};
  posix_spawn_file_actions_t to_file;
  posix_spawn_file_actions_init(&to_file);
  posix_spawn_file_actions_addopen(&to_file, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, argv[0], &to_file, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&to_file);
  ASSERT_EQ(spawned, 0);
  // It names the port once it listens ("ACCEPT 127.0.0.1:PORT"). Bounded
  // only against a hang: a busy machine may take seconds to start it.
  std::string port;
  for (int i = 0; i < 3000 && port.empty(); ++i) {
    std::ifstream in(out);
    std::string line;
    // A line without its end may still be being written.
    while (port.empty() && std::getline(in, line) && !in.eof())
      if (line.starts_with("ACCEPT 127.0.0.1:")) port = line.substr(line.find(':') + 1);
    if (port.empty() && ::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;  // it ended without listening
      break;
    }
    if (port.empty()) ::usleep(20'000);
  }
  const bool up = !port.empty();
  Result<HttpResponse> r = fail(make_error(ErrorKind::network, "server did not start"));
  if (up) r = send_sync(get("https://127.0.0.1:" + port + "/"));
  if (pid != 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(up);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::network);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
}

// ---- Cancellation and concurrency ------------------------------------------

TEST(Send, CancelledSlowReplyEndsTheCall) {
  FakeHttpServer fake;
  fake.route("GET", "/slow", FakeResponse::text(200, "late").after(10s));
  auto outcome = std::make_shared<Outcome<std::string>>();
  Deadline deadline = start_deadline(60);
  CallHandle call = spawn_call<std::string>(
      send_with_retry("acme", RetryPolicy{}, deadline,
                      [&]() -> Task<Result<std::string>> {
                        auto client = shared_http_client();
                        auto reply = co_await (*client)->send(get(fake.url("/slow")));
                        if (!reply) co_return fail(reply.error());
                        co_return read_checked_body(std::move(*reply), "acme");
                      }),
      Outcome<std::string>::sink(outcome));
  ASSERT_TRUE(fake.wait_for_requests(1, 5s));
  call.cancel();
  ASSERT_TRUE(outcome->wait(5s));
  EXPECT_FALSE(outcome->value->has_value());  // cancelled, no result
  EXPECT_EQ(fake.request_count(), 1u);
}

size_t process_threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Send, ManyConcurrentCallsShareConnectionsAndThreads) {
  FakeHttpServer fake;
  const auto reply = [] { return FakeResponse::json(200, R"({"ok":true})"); };
  fake.route("GET", "/item", reply());
  // Build the runtime and the client first, so only per-call cost is measured.
  ASSERT_TRUE(send_sync(get(fake.url("/item"))).has_value());
  // Calls go to the engines in turn. A round of a multiple of their number
  // hands each engine the same share in both rounds, wherever the turn
  // stands, so each finds in the second as many connections as it gets calls.
  const int engines = static_cast<int>((*shared_http_client())->engine_count());
  const int kCalls = (200 + engines - 1) / engines * engines;

  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    int ok = 0;
  };
  // Every call of a round is in flight at once: the fake holds the replies
  // until all of the round's requests have arrived.
  auto round = [&](size_t* threads_in_flight) {
    auto gate = std::make_shared<test::ReplyGate>();
    fake.route("GET", "/item", reply().held_by(gate));
    auto tally = std::make_shared<Tally>();
    size_t before = fake.request_count();
    for (int i = 0; i < kCalls; ++i) {
      HttpRequest request = get(fake.url("/item?i=" + std::to_string(i)));
      request.timeout = 300s;  // only a bound: the gate, not a clock, ends the wait
      spawn_call<std::string>(
          [](HttpRequest r) -> Task<Result<std::string>> {
            auto client = shared_http_client();
            auto reply = co_await (*client)->send(std::move(r));
            if (!reply) co_return fail(reply.error());
            co_return read_checked_body(std::move(*reply), "acme");
          }(std::move(request)),
          [tally](std::optional<Result<std::string>> r) {
            std::lock_guard lock(tally->mu);
            ++tally->done;
            if (r && *r) ++tally->ok;
            tally->cv.notify_all();
          });
    }
    EXPECT_TRUE(fake.wait_for_requests(before + kCalls, 120s));
    // Every connection thread of the fake exists and none can end yet.
    if (threads_in_flight != nullptr) *threads_in_flight = process_threads() - fake.live_threads();
    gate->open();
    std::unique_lock lock(tally->mu);
    EXPECT_TRUE(tally->cv.wait_for(lock, 120s, [&] { return tally->done == kCalls; }));
    return tally->ok;
  };

  size_t client_threads_before = process_threads() - fake.live_threads();
  size_t client_threads_during = 0;
  EXPECT_EQ(round(&client_threads_during), kCalls);
  size_t after_first = fake.connections_accepted();
  // A call in flight holds a connection of its own; the warm-up's may be one.
  EXPECT_GE(after_first, static_cast<size_t>(kCalls));
  EXPECT_LE(after_first, static_cast<size_t>(kCalls) + 1);
  // The second round, all in flight at once too, found its connections in
  // the pool.
  EXPECT_EQ(round(nullptr), kCalls);
  EXPECT_EQ(fake.connections_accepted(), after_first);
  EXPECT_EQ(client_threads_during, client_threads_before);
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The client's limit on connections to one host.
constexpr int kHostConnectionLimit = 256;

// A port that takes connections into its backlog and never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4096) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

// Outcomes of many spawned sends, in the order they ended.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, Result<HttpResponse>>> ended;  // tag, outcome
  int cancelled = 0;

  // Shared with the calls, which may outlive a failed test.
  static std::function<void(std::optional<Result<HttpResponse>>)> sink(
      std::shared_ptr<Tally> t, int tag) {
    return [t, tag](std::optional<Result<HttpResponse>> r) {
      std::lock_guard lock(t->mu);
      if (r)
        t->ended.emplace_back(tag, std::move(*r));
      else
        ++t->cancelled;
      t->cv.notify_all();
    };
  }
  bool wait(std::function<bool()> until) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, until);
  }
};

CallHandle spawn_send(HttpRequest request, std::function<void(std::optional<Result<HttpResponse>>)> done) {
  return spawn_call<HttpResponse>(
      [](HttpRequest r) -> Task<Result<HttpResponse>> {
        auto client = shared_http_client();
        if (!client) co_return fail(client.error());
        co_return co_await (*client)->send(std::move(r));
      }(std::move(request)),
      std::move(done));
}

TEST(ConnectionLimit, BurstToOneHostSharesTheLimitedConnections) {
  FakeHttpServer fake;
  fake.route("GET", "/item", FakeResponse::json(200, R"({"ok":true})").after(50ms));
  ASSERT_TRUE(send_sync(get(fake.url("/item"))).has_value());
  constexpr int kCalls = kHostConnectionLimit + 200;
  auto tally_ptr = std::make_shared<Tally>();
  Tally& tally = *tally_ptr;
  for (int i = 0; i < kCalls; ++i) spawn_send(get(fake.url("/item")), Tally::sink(tally_ptr, i));
  ASSERT_TRUE(tally.wait([&] { return tally.ended.size() == kCalls; }));
  for (auto& [tag, r] : tally.ended) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LE(fake.connections_accepted(), static_cast<size_t>(kHostConnectionLimit));
  EXPECT_EQ(fake.request_count(), static_cast<size_t>(kCalls) + 1);
}

// However many engines share the limit out, their shares add up to it.
TEST(ConnectionLimit, HeldRequestsToOneHostOpenTheWholeLimit) {
  FakeHttpServer fake;
  auto gate = std::make_shared<test::ReplyGate>();
  fake.route("GET", "/item", FakeResponse::json(200, R"({"ok":true})").held_by(gate));
  // Every engine gets more calls than its share of the connections.
  constexpr int kCalls = kHostConnectionLimit + 200;
  auto tally_ptr = std::make_shared<Tally>();
  Tally& tally = *tally_ptr;
  for (int i = 0; i < kCalls; ++i) {
    HttpRequest r = get(fake.url("/item"));
    r.timeout = 300s;  // only a bound: the gate, not a clock, ends the wait
    spawn_send(std::move(r), Tally::sink(tally_ptr, i));
  }
  EXPECT_TRUE(fake.wait_for_requests(kHostConnectionLimit, 120s));
  EXPECT_EQ(fake.connections_accepted(), static_cast<size_t>(kHostConnectionLimit));
  gate->open();
  ASSERT_TRUE(tally.wait([&] { return tally.ended.size() == kCalls; }));
  for (auto& [tag, r] : tally.ended) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(fake.connections_accepted(), static_cast<size_t>(kHostConnectionLimit));
  EXPECT_EQ(fake.request_count(), static_cast<size_t>(kCalls));
}

TEST(ConnectionLimit, QueuedRequestsStillTimeOutAndCancel) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  // Every connection to the host is taken by a request that gets no reply;
  // the last few of these wait for a connection themselves.
  constexpr int kHolders = kHostConnectionLimit + 8;
  auto tally_ptr = std::make_shared<Tally>();
  Tally& tally = *tally_ptr;
  std::vector<CallHandle> holders;
  for (int i = 0; i < kHolders; ++i) {
    HttpRequest r = get(silent.url("/hold"));
    r.timeout = 120s;
    holders.push_back(spawn_send(std::move(r), Tally::sink(tally_ptr, 0)));
  }
  // Requests with a short time-out now find no free connection.
  constexpr int kShort = 4;
  for (int i = 0; i < kShort; ++i) {
    HttpRequest r = get(silent.url("/short"));
    r.timeout = 200ms;
    spawn_send(std::move(r), Tally::sink(tally_ptr, 1));
  }
  ASSERT_TRUE(tally.wait([&] { return tally.ended.size() == kShort; }));
  for (auto& [tag, r] : tally.ended) {
    EXPECT_EQ(tag, 1);  // no holder ended first
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message;
    EXPECT_TRUE(r.error().retryable);
  }
  // Cancelling ends the running and the queued holders alike.
  for (auto& h : holders) h.cancel();
  ASSERT_TRUE(tally.wait([&] { return tally.cancelled == kHolders; }));
  EXPECT_EQ(tally.ended.size(), static_cast<size_t>(kShort));
}

}  // namespace
}  // namespace vantorel

// A URL that a text quotes shows its scheme, host and path, and the values
// of names known to carry no credential; its user-info and every other
// query and fragment value are masked by their place, however the text
// writes the URL. Text that quotes no URL is words. And what a call
// registers masks no one's words: short forms only as words of their own,
// short standing keys only in their call.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "call_mark.hpp"
#include "redact.hpp"
#include "support/call_scope.hpp"

namespace vantorel {
namespace {

class QuotedUrl : public ::testing::Test {
 protected:
  void SetUp() override { forget_secrets_for_tests(); }
  void TearDown() override { forget_secrets_for_tests(); }
};

using test::InCall;
using test::redact_in;

struct Case {
  std::string in, out;
};

// Every row, and what redacting it again gives (a message may be redacted
// twice on its way out).
void expect_rows(const std::vector<Case>& rows) {
  for (const Case& c : rows) {
    EXPECT_EQ(redact(c.in), c.out) << c.in;
    EXPECT_EQ(redact(c.out), c.out) << c.out;
  }
}

// Names stores and services give their credentials, quoted in every form
// redact() reads: as written, JSON-escaped, percent-encoded, percent-encoded
// inside JSON, and with "&amp;" between parameters.
TEST_F(QuotedUrl, EveryNameButTheListedOnesIsMaskedInEveryForm) {
  const std::string v = "Vq7-secret-0a1b2c";
  for (std::string_view name :
       {"x-oss-signature", "x-oss-security-token", "x-cos-security-token", "x-obs-security-token",
        "tempauth", "private_token", "auth_key", "__token__", "oauth_token", "accessToken",
        "auth_token", "access_key", "subscription-key", "X-Amz-Signature", "sig", "uploadId"}) {
    SCOPED_TRACE(name);
    const std::string n(name);
    expect_rows({
        {"GET https://s.example/o.pdf?page=2&" + n + "=" + v + "&lang=en failed",
         "GET https://s.example/o.pdf?page=2&" + n + "=[redacted]&lang=en failed"},
        {R"({"u":"https:\/\/s.example\/o.pdf?page=2\u0026)" + n + "=" + v + R"(\u0026lang=en"})",
         R"({"u":"https:\/\/s.example\/o.pdf?page=2\u0026)" + n + R"(=[redacted]\u0026lang=en"})"},
        {R"({"u":"https://s.example/o.pdf?page=2\u0026)" + n + R"(\u003d)" + v + R"("})",
         R"({"u":"https://s.example/o.pdf?page=2\u0026)" + n + R"(\u003d[redacted]"})"},
        {"redirect to https%3A%2F%2Fs.example%2Fo.pdf%3Fpage%3D2%26" + n + "%3D" + v +
             "%26lang%3Den",
         "redirect to https%3A%2F%2Fs.example%2Fo.pdf%3Fpage%3D2%26" + n + "%3D[redacted]"
             "%26lang%3Den"},
        {R"({"next":"https%3A%2F%2Fs.example%2Fo.pdf%3Fpage%3D2\u0026)" + n + "%3D" + v + R"("})",
         R"({"next":"https%3A%2F%2Fs.example%2Fo.pdf%3Fpage%3D2\u0026)" + n + R"(%3D[redacted]"})"},
        {"<a href=\"https://s.example/o.pdf?page=2&amp;" + n + "=" + v + "&amp;lang=en\">",
         "<a href=\"https://s.example/o.pdf?page=2&amp;" + n + "=[redacted]&amp;lang=en\">"},
        {"https://s.example/app#/view?page=2&" + n + "=" + v,
         "https://s.example/app#[redacted]?page=2&" + n + "=[redacted]"},
    });
  }
}

// No shape decides: random lower-case letters and digits under key, code
// and session are masked however few or many.
TEST_F(QuotedUrl, RandomLowerCaseValuesAreMasked) {
  std::mt19937 gen(61);
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  for (size_t length : {8, 12, 16, 26})
    for (std::string_view name : {"key", "code", "session"})
      for (int i = 0; i < 50; ++i) {
        std::string value(length, ' ');
        for (char& c : value) c = kChars[pick(gen)];
        const std::string prefix = "cannot fetch https://h.example/d?" + std::string(name) + "=";
        ASSERT_EQ(redact(prefix + value + "&page=2"), prefix + "[redacted]&page=2") << value;
      }
}

TEST_F(QuotedUrl, UserInfoIsMaskedAndHostsStayNamed) {
  expect_rows({
      {"could not fetch https://user:password@files.example/doc.pdf: 401",
       "could not fetch https://[redacted]@files.example/doc.pdf: 401"},
      {"https://tok-only-9f8e@files.example/", "https://[redacted]@files.example/"},
      {R"({"url":"https:\/\/user:pass%40word@files.example\/d"})",
       R"({"url":"https:\/\/[redacted]@files.example\/d"})"},
      // What stands before the first "/" cannot be a host and port: it is
      // user-info up to an "@" that follows. With none to come it is a host
      // with a bad port, or user-info the quote cut short: the host shows.
      {"invalid URL http://gwuser:pa/ss-x9@host.example/gw", "invalid URL http://[redacted]@host.example/gw"},
      {"invalid URL http://gwuser:pa?ss#x9@host.example/gw", "invalid URL http://[redacted]@host.example/gw"},
      {"invalid URL http://gw.example:80a/v1/upload: Port number was not a decimal number",
       "invalid URL http://gw.example:[redacted]: Port number was not a decimal number"},
      {"failed for https://alice:pa/ss-secret… (cut)", "failed for https://alice:[redacted] (cut)"},
      {"failed for https://alice:pa%2Fss-secret", "failed for https://alice:[redacted]"},
      {"see http://h*st/x?token=tok-0a1b&page=2 then", "see http://h*st/x?[redacted] then"},
      {"http://h*st/x?[a] then see http://h*st'x then", "http://h*st/x?[a] then see http://h*st'x then"},
      {"refused to follow a redirect to http://outside.invalid:9: only https",
       "refused to follow a redirect to http://outside.invalid:9: only https"},
      {"http://u:p@[::1]:8080/v1?api_key=k-0a1b", "http://[redacted]@[::1]:8080/v1?api_key=[redacted]"},
      {"http://[::1]:8080/v1?page=3", "http://[::1]:8080/v1?page=3"},
      // Hosts, ports and paths are shown, "@" in a path or query after a
      // host too; prose around a URL is not part of it.
      {"https://cdn.example.com/img/logo @2x.png", "https://cdn.example.com/img/logo @2x.png"},
      {"https://files.example/My%20Report.pdf?page=2&sent-by=john@corp.example",
       "https://files.example/My%20Report.pdf?page=2&sent-by=[redacted]"},
      {"(see http://localhost:8080/v1/chat), or https://example.com.",
       "(see http://localhost:8080/v1/chat), or https://example.com."},
      {"s3://bucket/reports/2024/a.pdf and gs://b/x.pdf", "s3://bucket/reports/2024/a.pdf and gs://b/x.pdf"},
      {"file:///tmp/a.pdf?x", "file:///tmp/a.pdf?[redacted]"},
  });
}

// A request line quotes its path and query; text that quotes no URL is
// not read for parameters, whatever names it holds.
TEST_F(QuotedUrl, RequestLinesAreReadAndProseIsNot) {
  expect_rows({
      {"GET /v1/files?token=tok-0a1b2c&page=2 HTTP/1.1", "GET /v1/files?token=[redacted]&page=2 HTTP/1.1"},
      {"POST /upload?uploadType=resumable&upload_id=AEnB2U HTTP/1.1",
       "POST /upload?uploadType=resumable&upload_id=[redacted] HTTP/1.1"},
      {"set ?token=YOUR_TOKEN in the URL", "set ?token=YOUR_TOKEN in the URL"},
      {"login with auth=sso, then &pass=2", "login with auth=sso, then &pass=2"},
      {"the default #password=changeme is refused", "the default #password=changeme is refused"},
      {"form field pass=first-class; key=value; code=A1", "form field pass=first-class; key=value; code=A1"},
      {"FORGET /x?token=abc and GET/x?token=abc", "FORGET /x?token=abc and GET/x?token=abc"},
      {"token: abc, at 12:30 / key: value", "token: abc, at 12:30 / key: value"},
  });
}

// Values of listed names stay readable; the signature, credential, token
// and key id of a presigned URL do not.
TEST_F(QuotedUrl, ListedNamesStayReadable) {
  expect_rows({
      {"https://b.s3.amazonaws.com/d.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
       "AKIAIOSFODNN7EXAMPLE%2F20240115%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20240115T000000Z"
       "&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=" + std::string(64, 'b'),
       "https://b.s3.amazonaws.com/d.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
       "[redacted]&X-Amz-Date=20240115T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=[redacted]"},
      {"https://acct.blob.core.windows.net/c/d.pdf?sv=2022-11-02&ss=b&srt=o&sp=r&sr=b"
       "&st=2024-01-15T10%3A30%3A00Z&se=2024-01-16T10%3A30%3A00Z&spr=https&sig=abc%2Bdef%3D",
       "https://acct.blob.core.windows.net/c/d.pdf?sv=2022-11-02&ss=b&srt=o&sp=r&sr=b"
       "&st=2024-01-15T10%3A30%3A00Z&se=2024-01-16T10%3A30%3A00Z&spr=https&sig=[redacted]"},
      {"https://x.openai.azure.com/openai/deployments/d/chat?api-version=2024-02-29-preview",
       "https://x.openai.azure.com/openai/deployments/d/chat?api-version=2024-02-29-preview"},
      {"https://h.example/list?page=2&per_page=50&Page-Size=10&download&lang=en#page=3",
       "https://h.example/list?page=2&per_page=50&Page-Size=10&download&lang=en#page=3"},
  });
}

// Ids and slugs that read as keys, and words that read as words, in a
// fragment of a quoted URL are masked alike; in prose they are words.
TEST_F(QuotedUrl, FragmentsAreMaskedByPlaceNotByShape) {
  for (std::string_view fragment :
       {"impl-AsFd-for-UniqueRc%3CT%3E", "method.try_reserve_exact-1", "300b2-2022-08-21",
        "v2-3-release-notes-for-q4-2024", "overview", "download", "M71wiKQFM_S9ed1mX5Q4s854QqKU",
        "Zm9vYmFyLWJhei1rZXk=="}) {
    SCOPED_TRACE(fragment);
    const std::string f(fragment);
    expect_rows({
        {"see https://doc.example/std/rc/struct.UniqueRc.html#" + f + " there",
         "see https://doc.example/std/rc/struct.UniqueRc.html#[redacted] there"},
        {"see " + f + " in the notes; #" + f, "see " + f + " in the notes; #" + f},
    });
  }
}

// A head of a text shows the start of what the whole shows, however it
// cuts a masked part (within an escape, a name, an authority), so no part
// of one shows.
TEST_F(QuotedUrl, AHeadShowsNoPartOfAPartItCuts) {
  for (const std::string text : {
           std::string(R"({"u":"https://h.example/d?session=ab\u0063d-0a1b\u0026page=2","x":1})"),
           std::string(R"({"u":"https:\/\/gw:pa\/ss@h.example\/d?pag\u0065=2\u0026tok=xyz"})"),
           std::string("https%3A%2F%2Fh.example%2Fd%3Fpage%3D2%26token%3Dabcdef%26lang%3Den x"),
           std::string("GET /d?page=2&amp;token=abcdef&amp;lang=en#frag-0a1b HTTP/1.1"),
           // The head's reading may stop inside an escape before the "@"
           // that makes what precedes it user-info.
           std::string(R"(see https://alice:on=ab\u0063d-0a1b\u0026page=2@gw.example/x and more)"),
           std::string(" it\\.a\xd5\0 it\\.a/ps://hqba%2Ad?a/ps://hqba%2Ad?:u\\u0025p://@tpA:", 62),
       }) {
    const std::string whole = redact(text);
    ASSERT_NE(whole, text);
    for (size_t keep = 0; keep < text.size(); ++keep) {
      bool cut = false;
      const std::string head = redact_head(text, keep, cut);
      if (!cut) {
        EXPECT_EQ(head, whole) << keep;
        continue;
      }
      const bool start = whole.starts_with(head);
      const bool ends_masked =
          head.ends_with(kRedacted) &&
          whole.starts_with(std::string_view(head).substr(0, head.size() - kRedacted.size()));
      EXPECT_TRUE(start || ends_masked) << keep << ": " << head << "\nwhole: " << whole;
    }
  }
}

// A short form matches only as a word of its own, in the call that holds
// it; a short standing key is held for its call only.
TEST_F(QuotedUrl, ShortFormsMaskNoWords) {
  {
    InCall call(6101);
    register_user_info("admin", "admin");
    register_secret("demo", Hold::call);
    register_secret("date", Hold::call);
    expect_rows({
        {"ask your administrator", "ask your administrator"},
        {"user admin unknown (admin:admin)", "user [redacted] unknown ([redacted])"},
        {"a demonstration, demo-1 or \"demo\"", "a demonstration, [redacted]-1 or \"[redacted]\""},
        {R"({"m":"demo\u0073 and \u0061dmin"})", R"({"m":"demo\u0073 and [redacted]"})"},
        {"update the date; date_of; dates; 2date", "update the [redacted]; [redacted]_of; dates; 2date"},
        {"caf\xc3\xa9" "demo and demo\xc3\xa9", "caf\xc3\xa9" "demo and demo\xc3\xa9"},
    });
    // A head reads on past its cut far enough to see a word go on.
    bool cut = false;
    EXPECT_EQ(redact_head("a demonstration of it, and demo " + std::string(100, 'x'), 6, cut),
              "a demo");
    EXPECT_TRUE(cut);
  }
  EXPECT_EQ(redact("user admin unknown"), "user admin unknown");
}

TEST_F(QuotedUrl, APlaceholderKeyMasksNothingOutsideItsCall) {
  struct Placeholder {
    std::string key, quoted, words;
  };
  for (const Placeholder& p : std::vector<Placeholder>{
           {"EMPTY", "401: key EMPTY rejected", "EMPTYING the queue; EMPTY_VALUE"},
           {"test", "401: key test rejected", "the latest token (testing gateway)"},
           {"none", "401: key none rejected", "nonetheless, none given"},
           {"local", "401: key local rejected", "localhost and a local model"},
           {"changeme", "401: key changeme rejected", "please changeme before use"},
           {"sk-local", "401: key sk-local rejected", "sk-local is not valid"},
       }) {
    SCOPED_TRACE(p.key);
    forget_secrets_for_tests();
    constexpr std::uint64_t kTenant = 6111, kOther = 6112;
    std::optional<InCall> other;
    other.emplace(kOther);
    {
      InCall tenant(kTenant);
      register_credential_header("Authorization", "Bearer " + p.key);
      register_secret(p.key);
      EXPECT_EQ(redact(p.quoted), "401: key [redacted] rejected");
      EXPECT_EQ(redact_in(kOther, p.words), p.words);
      EXPECT_EQ(redact_in(kOther, p.quoted), p.quoted);
    }
    EXPECT_EQ(redact_in(kOther, p.quoted), p.quoted);
    other.reset();
    EXPECT_EQ(redact(p.quoted), p.quoted);
    EXPECT_EQ(redact("Bearer " + p.key), "Bearer " + p.key);
  }
  // Inside its own call, a short one masks no word that holds it.
  InCall tenant(6113);
  register_secret("test");
  EXPECT_EQ(redact("the latest token (testing gateway): test"),
            "the latest token (testing gateway): [redacted]");
  // A real key is standing: masked in every text after its call too.
  {
    InCall call(6114);
    register_secret("sk-proj-0a1b2c3d4e5f");
  }
  EXPECT_EQ(redact_in(6115, "sk-proj-0a1b2c3d4e5f"), "[redacted]");
}

}  // namespace
}  // namespace vantorel

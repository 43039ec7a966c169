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
      {"http://h*st/x?[a] then see http://h*st'x then", "http://h*st/x?[redacted] then see http://h*st'x then"},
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
      // An autolink: what follows "<" is read as text.
      {"see <https://alice:pw-secret-0a1b@h.example/x?download> and <s3://k:sec@b/o#frag>",
       "see <https://[redacted]@h.example/x?download> and <s3://[redacted]@b/o#[redacted]>"},
      {"<a=1&token=tok-0a1b2c3d> <HTTPS://u:p@h/>", "<a=[redacted]&token=[redacted]> <HTTPS://[redacted]@h/>"},
      {"file:///tmp/a.pdf?x", "file:///tmp/a.pdf?[redacted]"},
  });
}

// A request line quotes its path and query; a lone "name=value" in prose
// is words, whatever its name.
TEST_F(QuotedUrl, RequestLinesAreReadAndLonePairsAreProse) {
  expect_rows({
      {"GET /v1/files?token=tok-0a1b2c&page=2 HTTP/1.1", "GET /v1/files?token=[redacted]&page=2 HTTP/1.1"},
      {"POST /upload?uploadType=resumable&upload_id=AEnB2U HTTP/1.1",
       "POST /upload?uploadType=resumable&upload_id=[redacted] HTTP/1.1"},
      {"login with auth=sso, then &pass=2", "login with auth=sso, then &pass=2"},
      {"the default #password=changeme is refused", "the default #password=changeme is refused"},
      {"form field pass=first-class; key=value; code=A1", "form field pass=first-class; key=value; code=A1"},
      {"token: abc, at 12:30 / key: value", "token: abc, at 12:30 / key: value"},
      // A "=" ends a scheme's or a method's word as any punctuation does.
      {"ratio=://h.example:80a/x and GET= /x?a", "ratio=://h.example:80a/x and GET= /x?a"},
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
       "&se=2024-01-16T10%3A30%3A00Z&spr=https&sig=abc%2Bdef%3D",
       "https://acct.blob.core.windows.net/c/d.pdf?sv=2022-11-02&ss=b&srt=o&sp=r&sr=b"
       "&se=2024-01-16T10%3A30%3A00Z&spr=https&sig=[redacted]"},
      {"https://x.openai.azure.com/openai/deployments/d/chat?api-version=2024-02-29-preview",
       "https://x.openai.azure.com/openai/deployments/d/chat?api-version=2024-02-29-preview"},
      {"https://h.example/list?page=2&per_page=50&Page-Size=10&download&lang=en#page=3",
       "https://h.example/list?page=2&per_page=50&Page-Size=10&download&lang=en#page=3"},
  });
}

// A quoted URL runs on through the bytes real URLs hold raw, and ends at a
// blank, a line break, a control byte, a quote, "<" or ">". What follows a
// blank that a URL's object key held is read as text, so its query string
// is masked there.
TEST_F(QuotedUrl, AQuotedUrlRunsOnThroughWhatRealUrlsHold) {
  const std::string sig(64, 'c');
  expect_rows({
      {"failed: https://maps.example/staticmap?size=600x300&markers=color:red|label:A|40.7,-74.0"
       "&key=AIzaSyExampleMapsKey0123456789abcdefgh",
       "failed: https://maps.example/staticmap?size=[redacted]&markers=[redacted]&key=[redacted]"},
      {"https://api.example/v1/docs/a.pdf?page[size]=10&access_token=exampleAccessToken0123456789",
       "https://api.example/v1/docs/a.pdf?page[size]=[redacted]&access_token=[redacted]"},
      {"https://h.example/t/{id}/x^y?q=a`b&token=tok-0a1b2c3d end",
       "https://h.example/t/{id}/x^y?q=[redacted]&token=[redacted] end"},
      {"'https://h.example/it's?token=tok-0a1b'2c3d', then",
       "'https://h.example/it's?token=[redacted]', then"},
      {"https://[redacted]@h.example/x|y?sig=[redacted]", "https://[redacted]@h.example/x|y?sig=[redacted]"},
      {"https://u:p|w{0}@h.example/", "https://[redacted]@h.example/"},
      {"<a href=\"https://h.example/x?token=tok-0a1b2c3d\">x</a>",
       "<a href=\"https://h.example/x?token=[redacted]\">x</a>"},
      {"<https://h.example/x?token=tok-0a1b2c3d>", "<https://h.example/x?token=[redacted]>"},
      {"https://h.example/x?token=tok-0a1b2c3d\nnext line", "https://h.example/x?token=[redacted]\nnext line"},
      {"https://h.example/x?token=tok-0a1b2c3d\tnext", "https://h.example/x?token=[redacted]\tnext"},
      // Quoted percent-decoded, with a blank in its object key.
      {"https://bkt.s3.us-east-1.amazonaws.com/in/Q3 report.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=ASIAQ3EGUDEXAMPLE0/20240115/us-east-1/s3/aws4_request"
       "&X-Amz-Date=20240115T000000Z&X-Amz-Expires=3600&X-Amz-Security-Token=IQoJb3JpZ2luX2VjEXAMPLE"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=" + sig + " is not reachable",
       "https://bkt.s3.us-east-1.amazonaws.com/in/Q3 report.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=[redacted]&X-Amz-Date=20240115T000000Z&X-Amz-Expires=3600"
       "&X-Amz-Security-Token=[redacted]&X-Amz-SignedHeaders=host&X-Amz-Signature=[redacted]"
       " is not reachable"},
  });
}

// Where a "scheme://" starts inside a URL, the URL ends before it and the
// punctuation that joins the two, and the second is read as one of its
// own: no value, listed or not, runs into the next URL.
TEST_F(QuotedUrl, TwoUrlsSideBySideAreTwoUrls) {
  const std::string dropbox = "https://www.dropbox.com/scl/fi/q3x0a1b2c3d4e5f/Q3-report.pdf";
  expect_rows({
      // A Markdown link whose text is another URL, a table row with no
      // padding, a shared link written as its own link text.
      {"[https://h.example/a?page=2](https://h.example/a?token=tok-0a1b2c3d)",
       "[https://h.example/a?page=2](https://h.example/a?token=[redacted])"},
      {"|https://docs.example/a?page=1|https://raw.example/a.pdf?token=tok-0a1b2c3d| x |",
       "|https://docs.example/a?page=1|https://raw.example/a.pdf?token=[redacted] x |"},
      {"[" + dropbox + "?rlkey=r0a1b2c3d4e5f6g7h8&dl=1](" + dropbox + "?rlkey=r0a1b2c3d4e5f6g7h8&dl=1)",
       "[" + dropbox + "?rlkey=[redacted]&dl=1](" + dropbox + "?rlkey=[redacted]&dl=1)"},
      // Whatever joins them.
      {"`https://a.example/x?page=1`https://b.example/y?sig=s0a1b2c3d`",
       "`https://a.example/x?page=1`https://b.example/y?sig=[redacted]"},
      {"{https://a.example/?page=1}{https://b.example/?token=t0a1b2c3d}",
       "{https://a.example/?page=1}{https://b.example/?token=[redacted]"},
      {"https://a.example/?page=1^https://b.example/?token=t0a1b2c3d",
       "https://a.example/?page=1^https://b.example/?token=[redacted]"},
      {"['https://a.example/?page=1','https://b.example/?token=t0a1b2c3d'] x",
       "['https://a.example/?page=1','https://b.example/?token=[redacted] x"},
      {"https://a.example/?page=1,https://b.example/?token=t0a1b2c3d",
       "https://a.example/?page=1,https://b.example/?token=[redacted]"},
      {"https://a.example/?lang=en&v=2s3://bkt/o.pdf?X-Amz-Signature=0a1b2c3d",
       "https://a.example/?lang=en&v=2s3://bkt/o.pdf?X-Amz-Signature=[redacted]"},
      // A value that is itself a URL, in a URL and in a query string of
      // its own, is a value: masked whole under a name not listed.
      {"https://app.example/login?next=https://app.example/cb?token=tok-0a1b2c3d&page=2",
       "https://app.example/login?next=[redacted]&page=2"},
      {"add ?next=https://app.example/cb?code=c0a1b2c3d then", "add ?next=[redacted] then"},
      // The second's user-info; the first ends in its authority, path or
      // user-info.
      {"[https://a.example:8443](https://alice:pw-0a1b2c@b.example/y)",
       "[https://a.example:8443](https://[redacted]@b.example/y)"},
      {"[https://a.example/x](https://alice:pw-0a1b2c@b.example/y)",
       "[https://a.example/x](https://[redacted]@b.example/y)"},
      {"http://gwuser:pa/ss|https://b.example/?token=t0a1b2c3d",
       "http://gwuser:[redacted]|https://b.example/?token=[redacted]"},
      // Bytes glued to the scheme are the first URL's.
      {"https://a.example/?token=abc123https://b.example/?page=2", "https://a.example/?token=[redacted]"},
      {"https://a.example/?page=2https://b.example/x", "https://a.example/?page=2https://b.example/x"},
      // As JSON and percent-encoding write them.
      {R"j({"m":"[https:\/\/h.example\/a?page=2](https:\/\/h.example\/a?token=tok-0a1b2c3d)"})j",
       R"j({"m":"[https:\/\/h.example\/a?page=2](https:\/\/h.example\/a?token=[redacted])"})j"},
      {"https://h.example/a?page=2%7Chttps%3A%2F%2Fh.example%2Fa%3Ftoken%3Dtok-0a1b2c3d x",
       "https://h.example/a?page=2%7Chttps%3A%2F%2Fh.example%2Fa%3Ftoken%3D[redacted] x"},
      // A URL whose path quotes another.
      {"https://web.archive.org/web/2024/https://files.example/a.pdf?page=3",
       "https://web.archive.org/web/2024/https://files.example/a.pdf?page=3"},
      {"https://a.example/?next=myapp://cb?code=c0a1b2c3", "https://a.example/?next=[redacted]"},
  });
  // Another scheme after what a value already holds may be the end of a
  // credential: it is masked with the value. (Redacted again, the value
  // reads as one, masked whole.)
  for (const Case& c : std::vector<Case>{
           {"https://a.example/?token=abc,xyz9s3://bkt/o", "https://a.example/?token=[redacted],[redacted]://bkt/o"},
           {"https://a.example/?token=ab_cds3://bkt/o?sig=x0a1b2c3", "https://a.example/?token=[redacted]"},
           {"http://gwuser:pa/ss|s3://bkt/o", "http://gwuser:[redacted]|[redacted]://bkt/o"},
       })
    EXPECT_EQ(redact(c.in), c.out) << c.in;
}

// A value that is a URL is read twice: as the outer query's value, which
// ends at that query's next "&" (however the text writes it) or at the end
// of the URL, and as a URL of its own. A byte shows only where both readings
// show it: the outer query's pairs after the value are masked by place
// whatever the inner URL reads them as, and the value is masked whole
// unless its name is listed.
TEST_F(QuotedUrl, AUrlInAQueryValueLeavesTheQueryItsPairs) {
  const std::string slack = "https://hooks.slack.com/services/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";
  expect_rows({
      // The inner URL has no "?": the pairs after it were its path.
      {"could not open https://viewer.example/?url=https://files.example/a.pdf&token=tok-0a1b2c3d",
       "could not open https://viewer.example/?url=[redacted]&token=[redacted]"},
      {"GET https://auth.example/o/oauth2/token?redirect_uri=https://app.example/cb&client_id=app&"
       "client_secret=cs-0a1b2c3d 400",
       "GET https://auth.example/o/oauth2/token?redirect_uri=[redacted]&client_id=[redacted]&"
       "client_secret=[redacted] 400"},
      {"notify https://app.example/x?callback=" + slack + " failed",
       "notify https://app.example/x?callback=[redacted] failed"},
      {"https://h.example/view#u=https://h.example/a&access_token=at-0a1b2c3d",
       "https://h.example/view#u=[redacted]&access_token=[redacted]"},
      {"POST /cb?next=https://app.example/x&code=c0a1b2c3 HTTP/1.1",
       "POST /cb?next=[redacted]&code=[redacted] HTTP/1.1"},
      {"retry with ?url=https://files.example/a.pdf&sig=s0a1b2c3 later",
       "retry with ?url=[redacted]&sig=[redacted] later"},
      {R"({"error":"bad request https://viewer.example/?url=https://files.example/a.pdf\u0026token=tok-0a1b2c3d"})",
       R"({"error":"bad request https://viewer.example/?url=[redacted]\u0026token=[redacted]"})"},
      {R"(<a href="https://viewer.example/?url=https://files.example/a.pdf&amp;token=tok-0a1b2c3d">)",
       R"(<a href="https://viewer.example/?url=[redacted]&amp;token=[redacted]">)"},
      {"invalid_client: grant_type=authorization_code&redirect_uri=https://app.example/cb&code=c0a1b2c3&"
       "client_secret=cs-0a1b2c3d",
       "invalid_client: grant_type=[redacted]&redirect_uri=[redacted]&code=[redacted]&"
       "client_secret=[redacted]"},
      {"invalid_request: redirect_uri=https://app.example/cb&code=c0a1b2c3&client_secret=cs-0a1b2c3d",
       "invalid_request: redirect_uri=[redacted]&code=[redacted]&client_secret=[redacted]"},
      {"https://a.example/?src=s3://bkt/o.pdf&token=tok-0a1b2c3d", "https://a.example/?src=[redacted]&token=[redacted]"},
      {"https://a.example/?url=https%3A%2F%2Ffiles.example%2Fa.pdf%26token%3Dtok-0a1b2c3d x",
       "https://a.example/?url=[redacted] x"},
      // A credential glued to a scheme is the value's.
      {"https://a.example/?token=tok0a1b2c3ds3://bkt/o.pdf", "https://a.example/?token=[redacted]"},
      {"https://a.example/?sig=0a1b2c3d4e5f6a7bgs://bkt/o&page=2", "https://a.example/?sig=[redacted]&page=2"},
      // A URL in a value of the inner URL's query is masked to its pair's end.
      {"https://a.example/?error_uri=https://docs.example/e?u=https://x.example/y&page=2",
       "https://a.example/?error_uri=https://docs.example/e?u=[redacted]&page=2"},
      // What keeps reading: listed names and their values, a listed value's
      // URL but for its credentials, and the inner URL's own query pairs.
      {"https://a.example/?next=https://app.example/cb?token=tok-0a1b2c3d&page=2&lang=en",
       "https://a.example/?next=[redacted]&page=2&lang=en"},
      {"https://viewer.example/?url=https://files.example/a.pdf&page=3&lang=en",
       "https://viewer.example/?url=[redacted]&page=3&lang=en"},
      {"https://a.example/cb?error=invalid_grant&error_uri=https://docs.example/e?token=tok-0a1b2c3d&state=st0a1b",
       "https://a.example/cb?error=invalid_grant&error_uri=https://docs.example/e?token=[redacted]&state=[redacted]"},
      {"https://a.example/cb?error_uri=https://docs.example/errors/invalid_grant&token=tok-0a1b2c3d&page=2",
       "https://a.example/cb?error_uri=https://docs.example/errors/invalid_grant&token=[redacted]&page=2"},
      {"https://a.example/cb?error_uri=https://alice:pw-0a1b2c@docs.example/e#frag-0a1b&page=2",
       "https://a.example/cb?error_uri=https://[redacted]@docs.example/e#[redacted]&page=2"},
      {"https://a.example/?error_uri=https://docs.example/e?lang=https://x.example/y?sig=s0a1b2c3&page=2",
       "https://a.example/?error_uri=https://docs.example/e?lang=https://x.example/y?sig=[redacted]&page=2"},
      {"https://a.example/?page=2https://b.example/x&lang=en&token=tok-0a1b2c3d",
       "https://a.example/?page=2https://b.example/x&lang=en&token=[redacted]"},
      // A lone pair whose value is a URL is prose, as any lone pair.
      {"see url=https://x.example/a?token=tok-0a1b2c3d ok", "see url=https://x.example/a?token=[redacted] ok"},
      {"see url=https://x.example/a#b=c0a1b2c3 ok", "see url=https://x.example/a#b=[redacted] ok"},
      {"page=https://x.example/a&token=tok-0a1b2c3d", "page=https://x.example/a&token=[redacted]"},
      // So is one whose URL's own query parts what follows: it reads that,
      // and a URL in one of its values as any.
      {"download refused, source=https://b.example/doc-2.pdf?page=2&token=tok-0a1b2c3d ok",
       "download refused, source=https://b.example/doc-2.pdf?page=2&token=[redacted] ok"},
      {"see url=https://a.example/?x=https://b.example/p ok", "see url=https://a.example/?x=[redacted] ok"},
      {"see url=https://a.example/?x=https://b.example/p&token=tok-0a1b2c3d ok",
       "see url=https://a.example/?x=[redacted]&token=[redacted] ok"},
      // Punctuation that joins two URLs ends the first and its query.
      {"https://a.example/?next=https://b.example/x|https://c.example/?page=2",
       "https://a.example/?next=[redacted]|https://c.example/?page=2"},
      {"[https://a.example/?u=https://b.example/x](https://c.example/?page=2&token=tok-0a1b2c3d)",
       "[https://a.example/?u=[redacted]](https://c.example/?page=2&token=[redacted])"},
      // A URL in a path is no value: its user-info is masked, and an
      // archive's path reads as written.
      {"https://proxy.example/fetch/https://bob:pw-0a1b2c@files.example/a.pdf?page=2&x=1",
       "https://proxy.example/fetch/https://[redacted]@files.example/a.pdf?page=2&x=[redacted]"},
      {"https://web.archive.org/web/2024/https://example.com/a.pdf&page=2",
       "https://web.archive.org/web/2024/https://example.com/a.pdf&page=2"},
  });
}

// A refused URL's message names the host it was given and masks what may
// be a password from its ":" to the "@": that mask stays as it stands, and
// every other user-info is masked whole.
TEST_F(QuotedUrl, AMaskAfterAHostsColonKeepsTheHost) {
  expect_rows({
      {"invalid URL https://cdn.example:[redacted]@2x.png: Bad query",
       "invalid URL https://cdn.example:[redacted]@2x.png: Bad query"},
      {"GET https://svc:[redacted]@files.example/My Report.pdf",
       "GET https://svc:[redacted]@files.example/My Report.pdf"},
      {"https://alice:x[redacted]@h.example/", "https://[redacted]@h.example/"},
      {"https://alice:[redacted]x@h.example/", "https://[redacted]@h.example/"},
      {"https://a:[redacted]@b:[redacted]@h.example/", "https://[redacted]@h.example/"},
      {"https://al ice:[redacted]@h.example/", "https://al ice:[redacted]@h.example/"},
      {"https://[redacted]:[redacted]@h.example/", "https://[redacted]@h.example/"},
      {"https://a|b:[redacted]@h.example/", "https://[redacted]@h.example/"},
  });
}

// A query string is masked wherever a text holds it: after a "?" with a
// name and "=", or as two or more pieces joined by "&", in every reading.
// A lone pair, or one after a lone "&" or "#", is prose.
TEST_F(QuotedUrl, AQueryStringIsMaskedWhereverATextHoldsIt) {
  expect_rows({
      // S3's and GCS's canonical request, as their SignatureDoesNotMatch
      // reply quotes it.
      {"<CanonicalRequest>GET\n/in/report.pdf\nX-Amz-Algorithm=AWS4-HMAC-SHA256&amp;"
       "X-Amz-Credential=ASIAQ3EGUDEXAMPLE0%2F20240115%2Fus-east-1%2Fs3%2Faws4_request&amp;"
       "X-Amz-Date=20240115T000000Z&amp;X-Amz-Expires=3600&amp;"
       "X-Amz-Security-Token=IQoJb3JpZ2luX2VjEXAMPLE%2B%2Fa&amp;X-Amz-SignedHeaders=host\n"
       "host:bkt.s3.us-east-1.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD</CanonicalRequest>",
       "<CanonicalRequest>GET\n/in/report.pdf\nX-Amz-Algorithm=AWS4-HMAC-SHA256&amp;"
       "X-Amz-Credential=[redacted]&amp;X-Amz-Date=20240115T000000Z&amp;X-Amz-Expires=3600&amp;"
       "X-Amz-Security-Token=[redacted]&amp;X-Amz-SignedHeaders=host\n"
       "host:bkt.s3.us-east-1.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD</CanonicalRequest>"},
      {"<CanonicalRequest>GET\n/b/o.pdf\nX-Goog-Algorithm=GOOG4-RSA-SHA256&amp;X-Goog-Credential="
       "signer%40acme.iam.gserviceaccount.com%2F20240115%2Fauto%2Fstorage%2Fgoog4_request&amp;"
       "X-Goog-Date=20240115T000000Z&amp;X-Goog-Expires=900&amp;X-Goog-SignedHeaders=host\n",
       "<CanonicalRequest>GET\n/b/o.pdf\nX-Goog-Algorithm=GOOG4-RSA-SHA256&amp;X-Goog-Credential="
       "[redacted]&amp;X-Goog-Date=20240115T000000Z&amp;X-Goog-Expires=900&amp;"
       "X-Goog-SignedHeaders=host\n"},
      {"Location: /download/doc.pdf?sig=Zx81-0a1b2c3d4e", "Location: /download/doc.pdf?sig=[redacted]"},
      {R"({"error":"invalid_grant","body":"grant_type=password&username=bob&password=Hunter2-0a1b"})",
       R"({"error":"invalid_grant","body":"grant_type=[redacted]&username=[redacted]&password=[redacted]"})"},
      {"add ?token=YOUR_TOKEN to every request", "add ?token=[redacted] to every request"},
      {"set ?token=YOUR_TOKEN in the URL", "set ?token=[redacted] in the URL"},
      {"FORGET /x?token=abc and GET/x?token=abc", "FORGET /x?token=[redacted] and GET/x?token=[redacted]"},
      {"see ?page=2&lang=en&per_page=5 and a=1&b=2", "see ?page=2&lang=en&per_page=5 and a=[redacted]&b=[redacted]"},
      {"use &pass=2&key=k-0a1b2c3d now", "use &pass=[redacted]&key=[redacted] now"},
      // JSON-escaped and percent-encoded.
      {R"({"m":"retry with a=1\u0026token=tok-0a1b2c3d"})",
       R"({"m":"retry with a=[redacted]\u0026token=[redacted]"})"},
      {R"({"m":"retry\u003ftoken\u003dtok-0a1b2c3d"})", R"({"m":"retry\u003ftoken\u003d[redacted]"})"},
      {"state%3Dxyz-0a1b%26token%3Dtok-0a1b2c3d", "state%3D[redacted]%26token%3D[redacted]"},
      // Prose.
      {"set token=YOUR_TOKEN in your environment", "set token=YOUR_TOKEN in your environment"},
      {"use &pass=2 for the second pass", "use &pass=2 for the second pass"},
      {"the default #password=changeme; key=value & code=A1", "the default #password=changeme; key=value & code=A1"},
      {"what? a & b, c ? d && e ?? f; x = 1 & y = 2", "what? a & b, c ? d && e ?? f; x = 1 & y = 2"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"ratio a=b=c, then b=c&&", "ratio a=b=c, then b=c&&"},
  });
}

// The elements of a store's error reply that quote a request's signature,
// key id, session token or the bytes it signed are masked whole, as
// written and JSON-escaped; the rest of the reply reads as sent.
TEST_F(QuotedUrl, AStoresErrorElementsAreMaskedWhole) {
  const std::string sig(64, 'd');
  expect_rows({
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
       "<Message>The request signature we calculated does not match the signature you provided."
       "</Message><AWSAccessKeyId>ASIAQ3EGUDEXAMPLE0</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n"
       "20240115T000000Z\n20240115/us-east-1/s3/aws4_request\n" + std::string(64, 'e') +
           "</StringToSign><SignatureProvided>" + sig + "</SignatureProvided>"
       "<StringToSignBytes>41 57 53 34 2d 48 4d 41 43</StringToSignBytes>"
       "<CanonicalRequestBytes>47 45 54 0a 2f 69 6e</CanonicalRequestBytes>"
       "<RequestId>4442587FB7D0A2F9</RequestId></Error>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
       "<Message>The request signature we calculated does not match the signature you provided."
       "</Message><AWSAccessKeyId>[redacted]</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n"
       "20240115T000000Z\n20240115/us-east-1/s3/aws4_request\n" + std::string(64, 'e') +
           "</StringToSign><SignatureProvided>[redacted]</SignatureProvided>"
       "<StringToSignBytes>[redacted]</StringToSignBytes>"
       "<CanonicalRequestBytes>[redacted]</CanonicalRequestBytes>"
       "<RequestId>4442587FB7D0A2F9</RequestId></Error>"},
      {"<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message>"
       "<Token-0>IQoJb3JpZ2luX2VjEXAMPLE/a+b==</Token-0><Token-12>FwoGZXIvYXdzEXAMPLE</Token-12></Error>",
       "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message>"
       "<Token-0>[redacted]</Token-0><Token-12>[redacted]</Token-12></Error>"},
      {R"({"detail":"\u003cToken-0\u003eIQoJb3JpZ2luX2VjEXAMPLE\u003c/Token-0\u003e"})",
       R"({"detail":"\u003cToken-0\u003e[redacted]\u003c/Token-0\u003e"})"},
      {R"({"detail":"<AWSAccessKeyId>ASIAQ3EGUDEXAMPLE0<\/AWSAccessKeyId>"})",
       R"({"detail":"<AWSAccessKeyId>[redacted]<\/AWSAccessKeyId>"})"},
      // Cut off before its end tag: all that follows.
      {"<Token-0>IQoJb3JpZ2luX2VjEXAMPLE and more", "<Token-0>[redacted]"},
      {"<Token>word</Token><Token-x>word</Token-x><token-0>word</token-0>",
       "<Token>word</Token><Token-x>word</Token-x><token-0>word</token-0>"},
  });
}

// The names on the list are those under which no service or store puts a
// secret: a secure link's "st" is off it, a project, region, model,
// request id and analytics tag stay readable.
TEST_F(QuotedUrl, TheHarmlessNamesAreThoseNoServiceSignsWith) {
  expect_rows({
      {"https://cdn.example/p/files/report.pdf?st=PIaBXQkxDM3LE0JXvw7n4A&e=1324527723",
       "https://cdn.example/p/files/report.pdf?st=[redacted]&e=[redacted]"},
      {"Enable it by visiting https://console.developers.google.com/apis/api/"
       "documentai.googleapis.com/overview?project=123456789012 then retry.",
       "Enable it by visiting https://console.developers.google.com/apis/api/"
       "documentai.googleapis.com/overview?project=123456789012 then retry."},
      {"see https://gw.example/v1?region=eu-west-1&model=gpt-4o-mini&request_id=8f1c2a9b77de"
       "&requestId=0a1b-2c3d&utm_source=openai&utm_medium=web&utm_campaign=q4&utm_term=ocr"
       "&utm_content=link",
       "see https://gw.example/v1?region=eu-west-1&model=gpt-4o-mini&request_id=8f1c2a9b77de"
       "&requestId=0a1b-2c3d&utm_source=openai&utm_medium=web&utm_campaign=q4&utm_term=ocr"
       "&utm_content=link"},
      {"output starts: See [the guide](https://docs.example/guide?utm_source=openai).",
       "output starts: See [the guide](https://docs.example/guide?utm_source=openai)."},
      // What a caller acts on or quotes to support: a worker's log line,
      // OAuth's error reply, a 400's own words, a trace.
      {"finished status=done&job_id=job-0a1b2c3d&page=3 in 2 s",
       "finished status=done&job_id=job-0a1b2c3d&page=3 in 2 s"},
      {"https://app.example/cb?error=invalid_scope&error_description=scope+ocr.read+unknown"
       "&error_uri=https%3A%2F%2Fdocs.example%2Ferrors&state=st-0a1b2c3d",
       "https://app.example/cb?error=invalid_scope&error_description=scope+ocr.read+unknown"
       "&error_uri=https%3A%2F%2Fdocs.example%2Ferrors&state=[redacted]"},
      {"400: pages=1-3,7&dpi=300 out of range; jobId=J-77&Status=failed",
       "400: pages=1-3,7&dpi=300 out of range; jobId=J-77&Status=failed"},
      {"trace_id=4bf92f3577b34da6a3ce929d0e0e4736&span_id=00f067aa0ba902b7",
       "trace_id=4bf92f3577b34da6a3ce929d0e0e4736&span_id=00f067aa0ba902b7"},
      {"https://app.example/cb?code=c0a1b2c3d&state=s0a1b2c3d&error=none",
       "https://app.example/cb?code=[redacted]&state=[redacted]&error=none"},
  });
}

// Punctuation that closes a value before a blank or the end of the text is
// prose's; inside a value, or before more of it, it is the value's.
TEST_F(QuotedUrl, ThePunctuationAfterAMaskedValueStays) {
  expect_rows({
      {"could not download https://files.example/a.pdf?token=tok-0a1b2c3d: HTTP 403",
       "could not download https://files.example/a.pdf?token=[redacted]: HTTP 403"},
      {"[the file](https://files.example/a.pdf?sig=Zx81-0a1b2c).",
       "[the file](https://files.example/a.pdf?sig=[redacted])."},
      {"see https://h.example/a?token=tok-0a1b2c3d, then https://h.example/b?token=tok-0a1b2c3d.",
       "see https://h.example/a?token=[redacted], then https://h.example/b?token=[redacted]."},
      {"'https://h.example/a?token=tok-0a1b2c3d'!", "'https://h.example/a?token=[redacted]'!"},
      {"https://h.example/a?token=tok-0a1b2c3d; next", "https://h.example/a?token=[redacted]; next"},
      {"https://h.example/a?token=a.b,c:d!e'f then", "https://h.example/a?token=[redacted] then"},
      {"https://h.example/a?token=tok-0a1b2c3d):. then", "https://h.example/a?token=[redacted]):. then"},
      {"https://h.example/a?token=abc.&page=2 then", "https://h.example/a?token=[redacted]&page=2 then"},
      {"see https://doc.example/x#install.", "see https://doc.example/x#[redacted]."},
      {"add ?token=YOUR_TOKEN, then", "add ?token=[redacted], then"},
      {R"({"m":"https://h.example/a?token=tok-0a1b2c3d."})", R"({"m":"https://h.example/a?token=[redacted]."})"},
  });
  // A head that cuts after the punctuation cannot tell it closes the value.
  bool cut = false;
  EXPECT_EQ(redact_head("https://h.example/a?token=tok-0a1b2c3d: HTTP 403 " + std::string(40, 'x'),
                        38, cut),
            "https://h.example/a?token=[redacted]");
  EXPECT_TRUE(cut);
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
// Every head of `text`: the start of what the whole shows (`whole`), up to
// a mask at its end.
void expect_heads_of(const std::string& text, const std::string& whole) {
  SCOPED_TRACE(text);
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

TEST_F(QuotedUrl, AHeadShowsNoPartOfAPartItCuts) {
  for (const std::string text : {
           std::string(R"({"u":"https://h.example/d?session=ab\u0063d-0a1b\u0026page=2","x":1})"),
           std::string(R"({"u":"https:\/\/gw:pa\/ss@h.example\/d?pag\u0065=2\u0026tok=xyz"})"),
           std::string("https%3A%2F%2Fh.example%2Fd%3Fpage%3D2%26token%3Dabcdef%26lang%3Den x"),
           std::string("GET /d?page=2&amp;token=abcdef&amp;lang=en#frag-0a1b HTTP/1.1"),
           // The head's reading may stop inside an escape before the "@"
           // that makes what precedes it user-info.
           std::string(R"(see https://alice:on=ab\u0063d-0a1b\u0026page=2@gw.example/x and more)"),
           std::string(R"({"m":"grant_type=password\u0026username=bob\u0026password=Hunter2-0a1b",)"
                       R"("x":"<Token-0>IQoJ b3J\u003c/Token-0>"})"),
           std::string("a=1&b=2 x?token=abc%26d%3De <AWSAccessKeyId>AKIA EXAMPLE</AWSAccessKeyId> end"),
           std::string("s=k\\u0026t=v&x \\u003cToken-1\\u003eIQ oJ\\u003c/Token-1> and more"),
           // A pair the cut leaves pending may be prose that the whole shows.
           std::string("g=en&per_ see ?page=2&lang=en and q=[q=[re=x& q=y and a=1&b=2"),
           // "?name" and a value that may yet be all "=" past the cut:
           // "?name==" and "name=%3D%3D" mask the name as the value.
           "?oken" + std::string(60, '\xff') + "en==",
           "a=1&x-amz-expir" + std::string(30, '\xd2') + "oken%3D%3D&X-E y=%3d&z=1",
           "&version=3&lan" + std::string(30, '\xff') + "token%3D%3D&X-Amz-Expir x",
           std::string(" it\\.a\xd5\0 it\\.a/ps://hqba%2Ad?a/ps://hqba%2Ad?:u\\u0025p://@tpA:", 62),
           // "?name" in a listed pair's value.
           std::string("?oken&X-Amz-Expires=3600?dGhpc2lzYXNlY3JldHRva2VuMDEyMzQ1Njc4OWFiY2RlZg=="),
           std::string("a=1&b=2?tok x=1&X-Amz-Date=20240101?c2VjcmV0c2VjcmV0==&y=2"),
           // A URL that another follows, however the head cuts the two.
           std::string("[https://h.example/a?page=2](https://u:pw@h.example:8/a?token=tok-0a1b)."),
           std::string("|https://a.example:8443|https://b.example/?token=abc123https://c.example/?p"),
           std::string("`https://a.example/x?page=1`3333https://b.example/y?sig=s0a1b2c3d` and"),
           std::string(R"({"m":"https://a.example/?next=https:\/\/b.example\/cb?token=t0a1\u0026page=2"})"),
           // A URL in a query's value, and the query's pairs after it.
           std::string("https://viewer.example/?url=https://files.example/a.pdf&token=tok-0a1b&page=2 x"),
           std::string(R"({"e":"https:\/\/v.example\/?error_uri=https:\/\/d.example\/e?token=t0a1\u0026state=s0a1b2"})"),
           std::string("https://a.example/?error_uri=https://u:pw@d.example/e?u=https://x.example/y&page=2 x"),
           std::string("redirect_uri=https://u:pw@app.example/cb&code=c0a1&client_secret=cs-0a1b x"),
           std::string("see page=https://x.example/a&lang=en&b=2 and u=https://x.example/a&amp;v=1 z"),
           // A value of "=" and base64 that runs on into a scheme: the whole
           // reads "=" as padding, and its name as the value.
           std::string("?on&X-Amz-Expires=3600\\u00?dGh\xff\xff\xff\xff\xff"
                       "en==pc2lzYXNlY3JldHRva2VuMDEy"
                       "MzQ1Njc4OWFiY2p://h*.st/x?[rRlZg=="),
           std::string("?dGhpc2lzYXNlY3JldA==https://h.example/x?a=1 and more"),
           std::string("a=1&b=2&c2VjcmV0==cGFzc3dvcmQs3://bkt/o?x=1 and more"),
           // The same with a byte between the padding and the run (joining
           // punctuation, as before a URL beside another), and with the
           // text percent-encoded or JSON-escaped whole, where the cut may
           // leave the escape of the scheme's ":" or "/" in half ("%3",
           // "\u00").
           std::string("?on&X-Amz-Expires=3600\\u00?dGhpc2lzen==]pc2lzYXNlY3JldHRva2VuMDEy"
                       "MzQ1Njc4OWFiY2p://h.example/x"),
           std::string("?on&X-pirAmz-Expires=3600\\u00?dGh\xff\xff\xff\xff\xff"
                       "en=='c2XNlY3JldHRva2VuMDzQ1Njc4OWFiY2p://h*"),
           std::string("?on&X-Amz-Expires=3600\\u00?dGh\xff\xff\xff\xdc\xff"
                       "en==[pc2lzYXNlY3JldHRva2iuMDEyMzQ1Njc4OWFiY2p://h*"),
           std::string("?c2VjcmV0==(cGFzc3dvcmQhttps://h.example/x) and more"),
           std::string("notify%20POST%20%2Fcb%3Fsrc%3D%3D%3Dc2VjcmV0dG9rZW4https%3A%2F%2F"
                       "h.example%2Fx%60"),
           std::string("?dGhpc2lz%3D%3D'cGFzc3dvcmQhttps%3A%2F%2Fh.example%2Fx and more"),
           std::string("GET /cb?src===]c2VjcmV0https%3A%2F%2Fh.example%2Fx HTTP/1.1"),
           std::string(R"({"e":"see ?dGhpc2lz\u003d\u003d]cGFzc3dvcmQhttps\u003a\/\/h.example\/x"})"),
           // In a query around a URL in a value, which the joined URL ends.
           std::string("https://v.example/?url=https://f.example/a&n==]cGFzc3dvcmQhttps://b.example/"),
           // Pieces that only a reading percent-decoded inside JSON parts,
           // which the text shows whole where nothing after them has it read.
           std::string(R"(x\u0025\u0033\u0044y\u0026c\u0025\u0033\u0044d and so on, and on: a=1&b=2)"),
       }) {
    const std::string whole = redact(text);
    ASSERT_NE(whole, text);
    expect_heads_of(text, whole);
  }
  // The whole reads no place in these, whatever its readings would find:
  // a head shows as much, up to a mask to its end.
  for (const std::string text : {
           std::string("notify%20POST%20%2Fcb%3Fsrc and more words after it"),
           std::string(R"(POST\u0020\/cb\u003fsrc and more words after it)"),
       }) {
    const std::string whole = redact(text);
    ASSERT_EQ(whole, text);
    expect_heads_of(text, whole);
  }
}

// A head shows what no text after its cut can mask: its end may still
// mask a part the cut leaves undecided, but no more.
TEST_F(QuotedUrl, AHeadShowsWhatItsCutLeavesDecided) {
  struct Row {
    std::string text;
    size_t from;  // each head cut from here on shows what the whole does
  };
  for (const Row& row : std::vector<Row>{
           // Padding that a "&", or a byte no scheme holds, ends before the cut.
           {"?dGhpc2lz==&page=2 and more words after the value", 12},
           {"?a===]x_y and more words after the value", 9},
           // A "%" before or at the cut in a path, or in a listed value.
           {"see https://h.example/docs/a%20b%2Fc%2F.pdf and more words after it", 22},
           {"https://h.example/a?page=2%2C3%2C4%2C5&lang=en and more words after it", 26},
           {"https://h.example/a?page=2](see%2Cit) and more words after it", 26},
           // Prose with a "?", a "%" or a "\" and no place.
           {"Is it 50% done? Yes, 100% of it, and more words after it", 0},
           {R"({"detail":"key \"abc\" is not valid\nretry later, or see the docs"})", 0},
       }) {
    const std::string whole = redact(row.text);
    for (size_t keep = row.from; keep < row.text.size(); ++keep) {
      bool cut = false;
      const std::string head = redact_head(row.text, keep, cut);
      const size_t left_out = row.text.size() - keep;
      ASSERT_GE(whole.size(), left_out);
      EXPECT_EQ(head, cut ? whole.substr(0, whole.size() - left_out) : whole)
          << row.text << " at " << keep;
    }
  }
  // Where the head ends in such a value, its name shows all the same.
  bool cut = false;
  EXPECT_EQ(redact_head("?a===]x_y and more words after the value", 7, cut), "?a=[redacted]");
  EXPECT_EQ(redact_head("?dGhpc2lz==&page=2 and more words after the value", 10, cut),
            "?[redacted]");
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

// How messages show a URL: as written when nothing in it may carry a token,
// otherwise without user-info, query and fragment, for URLs the parser
// takes and for those it refuses alike.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "url.hpp"

namespace vantorel {
namespace {

struct Shown {
  std::string url;
  std::string shown;
};

TEST(UrlForMessage, NothingToCutIsShownAsWritten) {
  // curl would add a "/", spell out the address, drop a slash, lower the
  // scheme and fold the dot segment.
  for (const Shown& c : {
           Shown{"ftp://hooks.example", "ftp://hooks.example"},
           Shown{"http://127.1/x.pdf", "http://127.1/x.pdf"},
           Shown{"s3:///key/doc.pdf", "s3:///key/doc.pdf"},
           Shown{"HTTP://host/A/../doc.pdf", "HTTP://host/A/../doc.pdf"},
           Shown{"http:/host/a.pdf", "http:/host/a.pdf"},
           Shown{"https://cdn.example.com/img/logo@2x.png",
                 "https://cdn.example.com/img/logo@2x.png"},
       })
    EXPECT_EQ(url_for_message(c.url), c.shown) << c.url;
}

TEST(UrlForMessage, WhatMayHoldATokenGoesAsCurlWritesTheRest) {
  for (const Shown& c : {
           Shown{"https://user:pw@host/a?sig=x#f", "https://host/a"},
           Shown{"HTTP://127.1/x.pdf?sig=abc", "http://127.0.0.1/x.pdf"},
           Shown{"ftp://hooks.example#frag", "ftp://hooks.example/"},
           // Empty, yet a query or fragment all the same.
           Shown{"http://h/a?", "http://h/a"},
           Shown{"http://h/a#", "http://h/a"},
           // An "@" in the authority with nothing before it.
           Shown{"ftp://@hooks.example", "ftp://hooks.example/"},
           Shown{"imap://user;AUTH=PLAIN@mail.example/INBOX", "imap://mail.example/INBOX"},
           Shown{"https://" + std::string(300, 'u') + "@host.example/a", "https://host.example/a"},
       })
    EXPECT_EQ(url_for_message(c.url), c.shown) << c.url;
}

TEST(UrlForMessage, RefusedUrlKeepsItsHostAndPath) {
  for (const Shown& c : {
           // An "@" past the authority names no host.
           Shown{"https://cdn.example.com/img/logo @2x.png",
                 "https://cdn.example.com/img/logo @2x.png"},
           Shown{"https://files.example/My Report.pdf?sent-by=john@corp.example",
                 "https://files.example/My Report.pdf"},
           Shown{"https://hooks.example/in x?owner=ops@corp.example", "https://hooks.example/in x"},
           Shown{"host/a@b c", "host/a@b c"},
           // "?" and "#" before the authority's last "@" are the password's.
           Shown{"https://alice:s3cr#t@host/doc.pdf", "https://host/doc.pdf"},
           Shown{"https://alice:s3cr?t@ho st/doc.pdf", "https://ho st/doc.pdf"},
           Shown{"https://a:b?c@host/x?d@e", "https://host/x"},
           Shown{"http:////user:pw@host/x", "http:////host/x"},
           Shown{"https://u:p@host?next=a b", "https://host"},
           Shown{"http:\\\\user:pw@host\\x y", "http:\\\\host\\x y"},
           Shown{"//user:secret@bucket.example/key?X-Signature=tok", "//bucket.example/key"},
           // Without slashes the first word is no scheme: a user name, a host.
           Shown{"user:pw@host/x y", "host/x y"},
           Shown{"localhost:8000/a b", "localhost:8000/a b"},
           Shown{"https://ho st?token=abc", "https://ho st"},
           Shown{"https://bucket.example/a.pdf?X-Amz-Security-Token=abc\n",
                 "https://bucket.example/a.pdf"},
           Shown{"https://bucket.example/reports/Q1 2024.pdf?X-Amz-Credential=AKIAIOSFODNN7EXAMPLE"
                 "%2F20240101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Signature=f00dfeed",
                 "https://bucket.example/reports/Q1 2024.pdf"},
           // A host and port stand before the first "/": an "@" past them is
           // the path's or the query's.
           Shown{"https://files.example:8443/My Report.pdf?sent-by=john@corp.example",
                 "https://files.example:8443/My Report.pdf"},
           Shown{"https://[::1]:8443/img/logo @2x.png", "https://[::1]:8443/img/logo @2x.png"},
           Shown{"https://b\u00fccher.example/a b@c", "https://b\u00fccher.example/a b@c"},
           Shown{"https://h.example:8443/x y?by=a@b", "https://h.example:8443/x y"},
           // A host and port, then an "@" that no password could reach: past a
           // blank, a "?" or a "#".
           Shown{"https://h.example:8443/img/logo @2x.png",
                 "https://h.example:8443/img/logo @2x.png"},
           Shown{"https://h.example:8443/a#b@c d", "https://h.example:8443/a"},
           Shown{"https://h.example:8443/a?b@c d", "https://h.example:8443/a"},
           Shown{"https://h.example:/img/logo @2x.png", "https://h.example:/img/logo @2x.png"},
           // A host, port and path up to an "@": user-info too, maybe,
           // whatever follows it. The first host is named, what may be a
           // password is not.
           Shown{"https://h.example:8443/a@b!c d", "https://h.example:[redacted]@b!c d"},
           Shown{"https://cdn.example:8443/img/logo@2x.png?text=Q3 report",
                 "https://cdn.example:[redacted]@2x.png"},
           Shown{"http://minio.example:9000/scans/2024/scan@300dpi.pdf?X-Amz-Signature=abc&n=a b",
                 "http://minio.example:[redacted]@300dpi.pdf"},
           Shown{"https://registry.example:4873/@babel/core x.tgz",
                 "https://registry.example:[redacted]@babel/core x.tgz"},
           Shown{"https://dav.example:8443/remote.php/dav/files/bob@corp.example/Q3 report.pdf",
                 "https://dav.example:[redacted]@corp.example/Q3 report.pdf"},
           // Refused for its port, not for a blank.
           Shown{"https://files.example:99999/u/john@corp.example/a.pdf",
                 "https://files.example:[redacted]@corp.example/a.pdf"},
       })
    EXPECT_EQ(url_for_message(c.url), c.shown) << c.url;
}

// A "/" in a password makes the parser refuse the URL ("pa" is no port);
// what stands before that "/" cannot be a host, so all up to the "@" is
// user-info, whatever else the password holds.
TEST(UrlForMessage, RefusedUrlShowsNoPieceOfAPasswordHoldingASlash) {
  for (const Shown& c : {
           Shown{"http://gwuser:pa/ss-9xQ@host/gw", "http://host/gw"},
           Shown{"http://gwuser:pa/ss#9xQ@host/gw", "http://host/gw"},
           Shown{"http://gwuser:pa#ss/9xQ@host/gw", "http://host/gw"},
           Shown{"http://gwuser:pa/ss?9xQ@host/gw", "http://host/gw"},
           Shown{"http://gwuser:pa/ss@9xQ@host/gw", "http://host/gw"},
           Shown{"http://gwuser:p/a/s/s@host:8080/gw?sig=abc#f", "http://host:8080/gw"},
           Shown{"https://webhook:pa/ss-9xQ@hooks.example/in", "https://hooks.example/in"},
           Shown{"//gwuser:pa/ss-9xQ@host/gw", "//host/gw"},
           Shown{"gwuser:pa/ss-9xQ@host/gw", "host/gw"},
           Shown{"http://gwuser:pa/ss-9xQ@host/gw\n", "http://host/gw"},
           Shown{" http://gwuser:pa/ss-9xQ@host/gw\r\n", "http://host/gw"},
           // An "@" past the host too: read to the last one, nothing of the
           // password shows though the host does not either.
           Shown{"http://gwuser:pa/ss-9xQ@host/gw?by=ops@corp.example", "http://corp.example"},
           // A password that starts with digits and a "/": what stands before
           // the "/" reads as a host and port, and what follows the "@" as one
           // too, with nothing between that a URL cannot hold. Either may be
           // the host: both are named, and nothing from the ":" to the "@".
           Shown{"https://svc:2024/Spring-Pass!@files.example/My Report.pdf",
                 "https://svc:[redacted]@files.example/My Report.pdf"},
           Shown{"https://svc:2024/Spring/Pass!@files.example/My Report.pdf",
                 "https://svc:[redacted]@files.example/My Report.pdf"},
           Shown{"https://svc:2024/pa@ss-9xQ@files.example/My Report.pdf",
                 "https://svc:[redacted]@files.example/My Report.pdf"},
           Shown{"https://svc:2024/Spring%2FPass%40x@files.example/My Report.pdf",
                 "https://svc:[redacted]@files.example/My Report.pdf"},
           Shown{"https://svc:2024/Spring-Pass!@files.example:8443/My Report.pdf?sig=abc#f",
                 "https://svc:[redacted]@files.example:8443/My Report.pdf"},
           Shown{"//svc:2024/Spring-Pass!@files.example/My Report.pdf",
                 "//svc:[redacted]@files.example/My Report.pdf"},
           Shown{"svc:2024/Spring-Pass!@files.example/My Report.pdf",
                 "svc:[redacted]@files.example/My Report.pdf"},
           // What follows the "@" is no well-formed host: a typo in its port,
           // a blank after it or right after the "@", no host at all. A
           // password may come before a typo as well as a path may.
           Shown{"https://svc:2024/Spring-Pass!@files.example:8o80/My Report.pdf",
                 "https://svc:[redacted]@files.example:8o80/My Report.pdf"},
           Shown{"https://svc:2024/Spring-Pass!@files.example /My Report.pdf",
                 "https://svc:[redacted]@files.example /My Report.pdf"},
           Shown{"https://svc:2024/Spring-Pass!@files.example My Report.pdf",
                 "https://svc:[redacted]@files.example My Report.pdf"},
           Shown{"https://svc:2024/Spring-Pass!@ files.example/My Report.pdf",
                 "https://svc:[redacted]@ files.example/My Report.pdf"},
           Shown{"https://svc:2024/Spring-Pass!@/My Report.pdf",
                 "https://svc:[redacted]@/My Report.pdf"},
           Shown{"https://svc:2024/Spring-Pass!@?to=a b", "https://svc:[redacted]@"},
           Shown{"https://svc:2024/Spring-Pass!@#a b", "https://svc:[redacted]@"},
           Shown{"https://svc:2024/pa@ss-9xQ@files.example:8o80/My Report.pdf",
                 "https://svc:[redacted]@files.example:8o80/My Report.pdf"},
           Shown{"https://svc:2024/Spring-Pass!@files!example/My Report.pdf",
                 "https://svc:[redacted]@files!example/My Report.pdf"},
           // A password that begins with "/" leaves an empty port.
           Shown{"https://user:/Spring-Pass!@files.example/My Report.pdf",
                 "https://user:[redacted]@files.example/My Report.pdf"},
           Shown{"https://svc:/Spring-Pass!@ files.example/x.pdf",
                 "https://svc:[redacted]@ files.example/x.pdf"},
       })
    EXPECT_EQ(url_for_message(c.url), c.shown) << c.url;
}

TEST(UrlForMessage, CutToQuotedLengthAfterTheParts) {
  const std::string path(300, 'p');
  const std::string cut = "https://h.example/" + path.substr(0, 182) + "\u2026";
  EXPECT_EQ(url_for_message("https://h.example/" + path), cut);
  EXPECT_EQ(url_for_message("https://h.example/" + path + " x"), cut);
  EXPECT_EQ(url_for_message("https://" + std::string(500, 'u') + ":p w@h.example/" + path), cut);
}

TEST(SplitRawUrl, Table) {
  using Part = std::optional<std::string_view>;
  struct Case {
    std::string_view url;
    std::string_view shown;
    Part user_info, query, fragment;
    bool guessed = false;  // the user-info may be a host, port and path
  };
  const Case cases[] = {
      {"https://alice:s3cr#t@host/doc.pdf?sig=a#frag", "https://host/doc.pdf", "alice:s3cr#t",
       "sig=a", "frag"},
      {"https://a:b?c@host/x?d@e", "https://host/x", "a:b?c", "d@e", {}},
      {"https://ho st?token=abc", "https://ho st", {}, "token=abc", {}},
      {"https://@h/a?#", "https://h/a", "", "", ""},
      {"https://h/p#x?y", "https://h/p", {}, {}, "x?y"},
      {"https://h/in x?owner=ops@corp.example", "https://h/in x", {}, "owner=ops@corp.example", {}},
      {"http:////user:pw@host/x", "http:////host/x", "user:pw", {}, {}},
      {"//u:p@h/k", "//h/k", "u:p", {}, {}},
      {"user:pw@host/x y?q", "host/x y", "user:pw", "q", {}},
      {"localhost:8000/a b", "localhost:8000/a b", {}, {}, {}},
      {"mailto:ops@corp.example", "corp.example", "mailto:ops", {}, {}},
      {"http://gwuser:pa/ss-9xQ@host/gw?sig=a#f", "http://host/gw", "gwuser:pa/ss-9xQ", "sig=a",
       "f"},
      {"//u:pa/s#s?s@h/k\r\n", "//h/k", "u:pa/s#s?s", {}, {}},
      {"https://u:pa/ss@h/x?by=a@b.example", "https://b.example", "u:pa/ss@h/x?by=a", {}, {}},
      {"https://h.example:8443/x y?by=a@b", "https://h.example:8443/x y", {}, "by=a@b", {}},
      {"https://[2001:db8::1]/a b@c", "https://[2001:db8::1]/a b@c", {}, {}, {}},
      {"https://[2001:db8::1]x/a@c", "https://c", "[2001:db8::1]x/a", {}, {}},
      {"http://:8080/a@b", "http://b", ":8080/a", {}, {}},
      {"https://h/a?token=abc\n", "https://h/a", {}, "token=abc", {}},
      {"https://svc:2024/Spring-Pass!@files.example/My Report.pdf?sig=a#f",
       "https://svc:[redacted]@files.example/My Report.pdf", "svc:2024/Spring-Pass!", "sig=a", "f",
       true},
      {"https://svc:2024/Spring/Pass!@files.example/My Report.pdf",
       "https://svc:[redacted]@files.example/My Report.pdf", "svc:2024/Spring/Pass!", {}, {}, true},
      // To the last "@" that can end one: a password may hold "@".
      {"https://svc:2024/pa@ss-9xQ@files.example/My Report.pdf",
       "https://svc:[redacted]@files.example/My Report.pdf", "svc:2024/pa@ss-9xQ", {}, {}, true},
      {"https://svc:2024/Spring%2FPass@files.example:8443/a b",
       "https://svc:[redacted]@files.example:8443/a b", "svc:2024/Spring%2FPass", {}, {}, true},
      // Just as well a host, port and path.
      {"https://cdn.example:8443/img/logo@2x.png?text=Q3 report#top",
       "https://cdn.example:[redacted]@2x.png", "cdn.example:8443/img/logo", "text=Q3 report",
       "top", true},
      {"https://dav.example:8443/remote.php/dav/files/bob@corp.example/Q3 report",
       "https://dav.example:[redacted]@corp.example/Q3 report",
       "dav.example:8443/remote.php/dav/files/bob", {}, {}, true},
      // The port's ":" is the one after the brackets.
      {"https://[2001:db8::1]:8443/a/b@c.example/x y", "https://[2001:db8::1]:[redacted]@c.example/x y",
       "[2001:db8::1]:8443/a/b", {}, {}, true},
      // Whatever follows the "@": a port with a typo, a blank, no host.
      {"https://svc:2024/Spring-Pass!@files.example:8o80/My Report.pdf?sig=a",
       "https://svc:[redacted]@files.example:8o80/My Report.pdf", "svc:2024/Spring-Pass!", "sig=a",
       {}, true},
      {"https://svc:2024/Spring-Pass!@ files.example/My Report.pdf",
       "https://svc:[redacted]@ files.example/My Report.pdf", "svc:2024/Spring-Pass!", {}, {},
       true},
      {"https://svc:2024/Spring-Pass!@/My Report.pdf#f", "https://svc:[redacted]@/My Report.pdf",
       "svc:2024/Spring-Pass!", {}, "f", true},
      {"https://svc:2024/pa@ss@x:8o80/a@b c", "https://svc:[redacted]@b c",
       "svc:2024/pa@ss@x:8o80/a", {}, {}, true},
      // An empty port: a password that begins with "/".
      {"https://user:/Spring-Pass!@files.example/My Report.pdf",
       "https://user:[redacted]@files.example/My Report.pdf", "user:/Spring-Pass!", {}, {}, true},
      {"https://[2001:db8::1]:/a@b c", "https://[2001:db8::1]:[redacted]@b c",
       "[2001:db8::1]:/a", {}, {}, true},
      {"https://cdn.example.com/img/logo @2x.png", "https://cdn.example.com/img/logo @2x.png", {},
       {}, {}},
      {"https://h.example:8443/a b@c", "https://h.example:8443/a b@c", {}, {}, {}},
      {"https://h.example:8443/a?b@c d", "https://h.example:8443/a", {}, "b@c d", {}},
      // Without a port, the ":" inside the brackets is no port's.
      {"https://[2001:db8::1]/a@b c", "https://[2001:db8::1]/a@b c", {}, {}, {}},
      {"", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const RawUrlParts raw = split_raw_url(c.url);
    EXPECT_EQ(raw.shown, c.shown) << c.url;
    EXPECT_EQ(raw.user_info, c.user_info) << c.url;
    EXPECT_EQ(raw.user_info_guessed, c.guessed) << c.url;
    EXPECT_EQ(raw.query, c.query) << c.url;
    EXPECT_EQ(raw.fragment, c.fragment) << c.url;
  }
}

TEST(SplitRawUrl, PartsAreViewsIntoTheText) {
  // Into the caller's text, not into a copy gone once the call returns.
  const std::string url = "https://al:pw@h/a?q=1#f";
  const RawUrlParts raw = split_raw_url(url);
  ASSERT_TRUE(raw.user_info && raw.query && raw.fragment);
  EXPECT_EQ(raw.user_info->data(), url.data() + 8);
  EXPECT_EQ(raw.query->data(), url.data() + 18);
  EXPECT_EQ(raw.fragment->data(), url.data() + 22);
}

}  // namespace
}  // namespace vantorel

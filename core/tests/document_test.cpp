#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "document.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-doc-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

BytesInput bytes_input(std::string data, std::string name) {
  return BytesInput{make_bytes(std::move(data)), std::move(name)};
}

void expect_input_error(const Result<LoadedDocument>& r, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << message;
  EXPECT_EQ(r.error(), input_error(message));
}

TEST(LoadBytes, PathInputs) {
  TempDir dir;
  // Binary content, including NUL and bytes that are not UTF-8, comes back whole.
  std::string content("%PDF-1.7\0\xff\xfe tail", 16);
  std::string pdf = dir.file("doc.pdf", content);
  auto loaded = load_bytes_blocking(PathInput{pdf});
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(***loaded, content);

  // Larger than the first read, so the reading loop has to go round.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  big[big.size() - 1] = 'y';
  auto big_loaded = load_bytes_blocking(PathInput{dir.file("big.bin", big)});
  ASSERT_TRUE(big_loaded.has_value());
  EXPECT_EQ(***big_loaded, big);

  std::string empty = dir.file("empty.pdf", "");
  expect_input_error(load_bytes_blocking(PathInput{empty}), empty + " is empty");

  std::string missing = (dir.path() / "missing.pdf").string();
  expect_input_error(load_bytes_blocking(PathInput{missing}),
                     "cannot read " + missing + ": No such file or directory");

  // A link is followed to the file it names.
  std::string link = (dir.path() / "link.pdf").string();
  fs::create_symlink(pdf, link);
  auto linked = load_bytes_blocking(PathInput{link});
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(***linked, content);

}

TEST(PathForMessage, WholeUpToThePathLimitThenTheEnd) {
  const std::string limit(kQuotedPathBytes, 'p');
  const std::string tail = "/scan.pdf";
  const std::string over = "/x" + limit.substr(tail.size()) + tail;  // one byte over
  std::string wide;  // two-byte characters, so a cut by bytes lands inside one
  while (wide.size() <= kQuotedPathBytes) wide += "\u00e9";
  wide += "/ab.pdf";
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"/tmp/scan one.pdf", "/tmp/scan one.pdf"},
      {"/tmp/" + std::string(300, 'n'), "/tmp/" + std::string(300, 'n')},
      {limit, limit},
      {over, "\u2026" + over.substr(over.size() - kQuotedPathBytes)},
      {"x" + wide, "\u2026" + wide.substr(wide.size() - kQuotedPathBytes + 1)},
      {"/tmp/bad\xff.pdf", "/tmp/bad\xef\xbf\xbd.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_for_message(c.path), c.shown) << c.path.size();
}

// Messages name the file even when its path is long: "is empty" and
// "cannot read" quote it whole, and a path past the system's limit keeps
// its end.
TEST(LoadBytes, PathMessagesNameTheFile) {
  TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 5; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const std::string empty = (deep / "empty.pdf").string();
  std::ofstream(empty).close();
  const std::string missing = (deep / "missing.pdf").string();
  const std::string too_long = "/" + std::string(kQuotedPathBytes, 'n') + "/scan.pdf";
  struct Case {
    std::string path;
    std::string message_start;
  };
  const Case cases[] = {
      {empty, empty + " is empty"},
      {missing, "cannot read " + missing + ": No such file or directory"},
      {dir.path().string(), "cannot read " + dir.path().string() + ": Is a directory"},
      {too_long, "cannot read \u2026" + too_long.substr(too_long.size() - kQuotedPathBytes) + ": "},
  };
  for (const Case& c : cases) {
    auto loaded = load_bytes_blocking(PathInput{c.path});
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error().kind, ErrorKind::input);
    EXPECT_FALSE(loaded.error().retryable);
    EXPECT_TRUE(loaded.error().message.starts_with(c.message_start))
        << loaded.error().message.substr(0, 120);
  }
}

// A path's size is known before it is read: past the cap that URL inputs
// have, it is refused at once, and a file within it is read in chunks that
// stop once the call's deadline has passed. Sparse files cost no disk.
TEST(LoadBytes, PathSizeCapAndDeadline) {
  TempDir dir;
  const std::string over = (dir.path() / "over.pdf").string();
  const std::string at_cap = (dir.path() / "at-cap.pdf").string();
  const std::string two_chunks = (dir.path() / "two.pdf").string();
  std::ofstream(over).close();
  std::ofstream(at_cap).close();
  fs::resize_file(over, kMaxFetchedBytes + 1);
  fs::resize_file(at_cap, kMaxFetchedBytes);
  dir.file("two.pdf", std::string(2 << 20, 'x'));
  const Deadline passed{runtime_now() - std::chrono::seconds(5), std::chrono::seconds(1)};
  const Deadline ahead = start_deadline(600);

  struct Case {
    std::string path;
    const Deadline* deadline;
    Error error;
  };
  const Error timeout_at_cap =
      make_error(ErrorKind::timeout, "deadline exceeded while reading " + at_cap, true);
  const Error timeout_two =
      make_error(ErrorKind::timeout, "deadline exceeded while reading " + two_chunks, true);
  const Case cases[] = {
      {over, nullptr, input_error(over + " is 536870913 bytes, over the limit of 536870912 bytes")},
      {over, &ahead, input_error(over + " is 536870913 bytes, over the limit of 536870912 bytes")},
      {at_cap, &passed, timeout_at_cap},
      {two_chunks, &passed, timeout_two},
  };
  for (const Case& c : cases) {
    auto loaded = load_bytes_blocking(PathInput{c.path}, c.deadline);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error(), c.error);
  }
  auto read = load_bytes_blocking(PathInput{two_chunks}, &ahead);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ((***read).size(), size_t{2} << 20);
}

// Anything but a regular file is refused before a byte is read: a FIFO
// without a writer would block the reading thread for ever, /dev/zero would
// fill memory.
TEST(LoadBytes, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::string fifo = (dir.path() / "pipe.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string to_zero = (dir.path() / "zero.pdf").string();
  fs::create_symlink("/dev/zero", to_zero);
  std::string socket_path = (dir.path() / "sock").string();
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const std::string& path : {fifo, to_zero, std::string("/dev/zero"),
                                  std::string("/dev/null"), socket_path}) {
    auto pending = std::async(std::launch::async, [&] { return load_bytes_blocking(PathInput{path}); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Release a reader stuck on the FIFO, so the failure is reported.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << path << ": the loader blocked";
    }
    expect_input_error(pending.get(), "cannot read " + path + ": not a regular file");
  }
  ::close(sock);
}

TEST(LoadBytes, BytesInputShareTheBuffer) {
  BytesInput in = bytes_input("abc", " scan.pdf ");
  auto loaded = load_bytes_blocking(in);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(loaded->value().get(), in.data.get());  // same buffer, not a copy
  EXPECT_EQ(document_file_name(in), " scan.pdf ");  // name kept with its spaces
}

TEST(LoadBytes, BytesInputFailures) {
  struct Case {
    BytesInput input;
    const char* message;
  };
  const Case cases[] = {
      {bytes_input("", ""), "input bytes are empty"},  // data is checked before the name
      {bytes_input("", "a.pdf"), "input bytes are empty"},
      {BytesInput{nullptr, "a.pdf"}, "input bytes are empty"},
      {bytes_input("abc", ""), "filename is required for bytes input"},
      {bytes_input("abc", "   "), "filename is required for bytes input"},
      {bytes_input("abc", "\t\xe3\x80\x80"), "filename is required for bytes input"},
  };
  for (const Case& c : cases) expect_input_error(load_bytes_blocking(c.input), c.message);
}

TEST(LoadBytes, UrlInputs) {
  // Parsing only: nothing is fetched, so an unreachable host loads fine.
  for (const char* url : {"https://example.invalid/report.pdf?sig=1", "http://127.0.0.1:1/x",
                          "s3://bucket/key.pdf"}) {
    auto loaded = load_bytes_blocking(UrlInput{url});
    ASSERT_TRUE(loaded.has_value()) << url << ": " << loaded.error().message;
    EXPECT_FALSE(loaded->has_value()) << url;
  }

  // A host and port without a scheme is no scheme "localhost".
  for (const char* url : {"example.com/report.pdf", "", "not a url", "localhost:8000/scan.pdf",
                          "localhost:8000", "docs.example.com:443/a.pdf"}) {
    auto loaded = load_bytes_blocking(UrlInput{url});
    ASSERT_FALSE(loaded.has_value()) << url;
    EXPECT_EQ(loaded.error().kind, ErrorKind::input);
    EXPECT_FALSE(loaded.error().retryable);
    EXPECT_FALSE(loaded.error().provider.has_value());
    std::string prefix = std::string("invalid URL ") + url + ": ";
    EXPECT_EQ(loaded.error().message.substr(0, prefix.size()), prefix);
    EXPECT_GT(loaded.error().message.size(), prefix.size()) << "parser's error text missing";
  }

  // Schemes nothing here would fetch are refused at once, as the caller's
  // mistake, naming the scheme alone: the rest may be a whole document. URLs
  // without "//" (which the parser does not take) are refused the same way.
  const std::string big_data = "data:application/pdf;base64," + std::string(7'000'000, 'A');
  struct SchemeCase {
    std::string url;
    std::string scheme;
  };
  for (const auto& [url, scheme] : std::vector<SchemeCase>{{"file:///etc/passwd", "file"},
                                                           {"FTP://127.0.0.1/x", "ftp"},
                                                           {"gopher://h/", "gopher"},
                                                           {"mailto:ops@example.com", "mailto"},
                                                           {"urn:isbn:0451450523", "urn"},
                                                           {"tel:+15550100", "tel"},
                                                           {"localhost:x8000/a.pdf", "localhost"},
                                                           {"data:text/plain,abc", "data"},
                                                           {big_data, "data"}}) {
    auto loaded = load_bytes_blocking(UrlInput{url});
    ASSERT_FALSE(loaded.has_value()) << url.substr(0, 40);
    EXPECT_EQ(loaded.error(), input_error("unsupported URL scheme \"" + scheme +
                                          "\" \u2014 only http and https are fetched"));
  }
  // An http URL that is broken is still reported as invalid, not for its scheme.
  auto broken = load_bytes_blocking(UrlInput{"http:report.pdf"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("invalid URL http:report.pdf: "))
      << broken.error().message;
  EXPECT_TRUE(load_bytes_blocking(UrlInput{"HTTPS://EXAMPLE.COM/a.pdf"}).has_value());

  // A NUL must not let a valid prefix stand for the whole text.
  EXPECT_FALSE(load_bytes_blocking(UrlInput{std::string("https://a.example/\0x", 20)}).has_value());
}

TEST(LoadBytes, UrlMessagesHideTokens) {
  struct Case {
    const char* url;
    const char* start;
  };
  // The first reads as the scheme "user" followed by a path, as the URL
  // syntax has it; the second has no scheme at all.
  for (const Case& c : {Case{"user:secret@bucket.example/key?X-Signature=tok",
                             "unsupported URL scheme \"user\""},
                        Case{"//user:secret@bucket.example/key?X-Signature=tok",
                             "invalid URL //bucket.example/key: "}}) {
    auto loaded = load_bytes_blocking(UrlInput{c.url});
    ASSERT_FALSE(loaded.has_value());
    const std::string& msg = loaded.error().message;
    EXPECT_TRUE(msg.starts_with(c.start)) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("tok"), std::string::npos) << msg;
  }
}

TEST(UrlForMessage, CutsQueryFragmentAndUserInfo) {
  EXPECT_EQ(url_for_message("https://u:p@host.example/a/b?x=1#f"), "https://host.example/a/b");
  EXPECT_EQ(url_for_message("https://host.example/a@b"), "https://host.example/a@b");
  EXPECT_EQ(url_for_message("ftp://example.com/hook"), "ftp://example.com/hook");
  // Read as the transport reads it: curl takes one slash or three for two,
  // and writes the URL back so; a URL it refuses loses all before its last
  // "@", wherever a "?" or "#" stands in the user-info.
  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"http:/gwuser:gw-pass@127.0.0.1:9/gw?sig=s", "http://127.0.0.1:9/gw"},
           {"http:///gwuser:gw-pass@127.0.0.1:9/gw", "http://127.0.0.1:9/gw"},
           {"HtTp:/gwuser:gw-pass@127.0.0.1:9/gw#f", "http://127.0.0.1:9/gw"},
           {"http:////gwuser:gw-pass@127.0.0.1:9/gw?sig=s", "http:////127.0.0.1:9/gw"},
           {"https://alice:s3cr#t@api.example/doc.pdf?sig=s", "https://api.example/doc.pdf"},
           {"https://alice:pa?word@h:99999/", "https://h:99999/"},
           {"//user:secret@bucket.example/key?X-Signature=tok", "//bucket.example/key"},
       })
    EXPECT_EQ(url_for_message(url), shown) << url;

  // Never longer than 200 characters plus "…", counted once the query and
  // user-info are gone; characters, not bytes.
  const std::string path(300, 'p');
  const std::string cut = "https://host.example/" + path.substr(0, 179) + "\u2026";
  EXPECT_EQ(url_for_message("https://host.example/" + path), cut);
  EXPECT_EQ(url_for_message("https://" + std::string(500, 'u') + "@host.example/" + path + "?q=1"),
            cut);
  const std::string exact = "https://host.example/" + path.substr(0, 179);
  EXPECT_EQ(url_for_message(exact + "?sig=" + std::string(500, 's')), exact);
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\u00e9";
  EXPECT_EQ(url_for_message("https://h/" + wide), "https://h/" + wide.substr(0, 2 * 190) + "\u2026");
}

TEST(DocumentFileName, Table) {
  struct Case {
    DocumentInput input;
    const char* name;
  };
  const Case cases[] = {
      {PathInput{"/tmp/in/report.pdf"}, "report.pdf"},
      {PathInput{"report.pdf"}, "report.pdf"},
      {PathInput{"/tmp/scans/"}, "scans"},
      {PathInput{"/tmp/scans//"}, "scans"},
      {PathInput{"/tmp/a.pdf/."}, "a.pdf"},
      {PathInput{"/"}, "document"},
      {PathInput{""}, "document"},
      {PathInput{"."}, "document"},
      {PathInput{"/tmp/.."}, "document"},
      {PathInput{"/tmp/../x.png"}, "x.png"},
      {PathInput{"/tmp/bad\xff.pdf"}, "bad\xef\xbf\xbd.pdf"},
      {bytes_input("x", " spaced.pdf "), " spaced.pdf "},
      {bytes_input("x", "dir/inner.png"), "dir/inner.png"},
      {UrlInput{"https://example.com/files/"}, "document"},
      {UrlInput{"https://example.com/files/report.pdf?sig=1"}, "report.pdf"},
      {UrlInput{"https://example.com/files/?sig=1"}, "document"},
      {UrlInput{"https://example.com/a%20b.pdf#page=2"}, "a%20b.pdf#page=2"},
      {UrlInput{"https://example.com/x?next=/y.pdf"}, "y.pdf"},
      {UrlInput{"report.pdf"}, "report.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(document_file_name(c.input), c.name);
}

TEST(MimeFromFileName, Table) {
  struct Case {
    DocumentInput input;
    const char* type;
  };
  const Case cases[] = {
      {PathInput{"/x/Scan.PDF"}, "application/pdf"},
      {PathInput{"/x/archive.tar.gz"}, "application/gzip"},
      {PathInput{"/x/.env"}, "application/octet-stream"},
      {PathInput{"/x/README"}, "application/octet-stream"},
      {PathInput{"/x/name."}, "application/octet-stream"},
      {PathInput{"/x/..pdf"}, "application/pdf"},
      {PathInput{"/x/a.unknownext"}, "application/octet-stream"},
      {bytes_input("x", "report.pdf "), "application/octet-stream"},
      {bytes_input("x", "dir.pdf/page.png"), "image/png"},
      {bytes_input("x", "note.md"), "text/markdown"},
      {bytes_input("x", "data.XML"), "text/xml"},
      {bytes_input("x", "photo.heic"), "image/heic"},
      {bytes_input("x", "mail.eml"), "message/rfc822"},
      {bytes_input("x", "a.docx"),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {bytes_input("x", "a.JPG"), "image/jpeg"},
      {bytes_input("x", "a.tif"), "image/tiff"},
      {UrlInput{"https://example.com/p.png?sig=1"}, "image/png"},
      {UrlInput{"https://example.com/"}, "application/octet-stream"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mime_from_file_name(c.input), c.type) << document_file_name(c.input);
}

TEST(MimeFromFileName, KeepsTheListedRows) {
  const std::pair<const char*, const char*> rows[] = {
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"xml", "text/xml"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"epub", "application/epub+zip"},
      {"eml", "message/rfc822"},
  };
  for (const auto& [ext, type] : rows)
    EXPECT_EQ(mime_from_file_name(bytes_input("x", std::string("f.") + ext)), type) << ext;
}

TEST(DocumentPart, NameTypeAndSharedBody) {
  BytesInput in = bytes_input("%PDF-1.4", "Scan.PDF");
  ByteBuffer body = in.data;
  const std::string* raw = body.get();
  MultipartPart part = document_part(std::move(body), in);
  EXPECT_EQ(part.body.get(), raw);
  EXPECT_EQ(part.file_name, "Scan.PDF");
  EXPECT_EQ(part.content_type, "application/pdf");
}

TEST(MultipartForm, PurposeFieldKeepsCallOrder) {
  MultipartForm form;
  form.add_file("file", document_part(make_bytes("abc"), UrlInput{"https://h/x.png"}));
  form = add_purpose_field(std::move(form), "ocr");
  form.add_text("after", "1");
  ASSERT_EQ(form.fields.size(), 3u);
  EXPECT_EQ(form.fields[0].name, "file");
  EXPECT_TRUE(std::holds_alternative<MultipartPart>(form.fields[0].value));
  EXPECT_EQ(form.fields[1].name, "purpose");
  EXPECT_EQ(std::get<std::string>(form.fields[1].value), "ocr");
  EXPECT_EQ(form.fields[2].name, "after");
}

TEST(SniffContentType, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    const char* fallback;
    const char* type;
  };
  const Case cases[] = {
      {"%PDF-1.7 ...", "image/png", "application/pdf"},
      {"%PDF-", "", "application/pdf"},
      {"%PDF", "application/octet-stream", "text/plain"},  // no dash: not a PDF
      {"\x89PNG", "application/octet-stream", "image/png"},
      {"\x89PNG\r\n\x1a\n rest", "", "image/png"},
      {"\x89PN", "image/tiff", "image/tiff"},
      {"\xFF\xD8\xFF", "", "image/jpeg"},
      {"\xFF\xD8", "", "text/plain"},
      {"RIFF\x10\x00\x00\x00WEBPV"s, "", "image/webp"},
      {"RIFF\x10\x00\x00\x00WEBP"s, "image/tiff", "image/tiff"},  // 12 bytes are not enough
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "", "text/plain"},
      {"GIF87a", "", "image/gif"},
      {"GIF89a...", "", "image/gif"},
      {"GIF88a", "", "text/plain"},
      {"hello", "application/octet-stream", "text/plain"},
      {"hello", "", "text/plain"},
      {"hello", "image/tiff", "image/tiff"},
      {"", "text/csv", "text/csv"},
      {"", "", "text/plain"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sniff_content_type(c.bytes, c.fallback), c.type) << c.bytes << " / " << c.fallback;
}

TEST(Base64, Decode) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YWI=anything at all \n!", "ab"},  // the first "=" ends decoding
      {"YQ==", "a"},
      {"YQ", "a"},
      {"Y", ""},  // leftover bits that make no byte are dropped
      {"", ""},
      {"=", ""},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    auto r = decode_base64(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(Base64, DecodeRefusesBytesOutsideTheAlphabet) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"YWJj\n", "invalid base64 byte 10"},
      {"YW Jj", "invalid base64 byte 32"},
      {"YW-j", "invalid base64 byte 45"},
      {"YW_j", "invalid base64 byte 95"},
      {"YW\xffj", "invalid base64 byte 255"},
      {std::string("YW\0j", 4), "invalid base64 byte 0"},
      {"YW\r\nJj", "invalid base64 byte 13"},
  };
  for (const Case& c : cases) {
    auto r = decode_base64(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(Base64, Encode) {
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(base64_encode("Many hands make light work."),
            "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu");
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Every length remainder, so each padding form is covered.
  for (size_t n : {size_t{256}, size_t{255}, size_t{254}}) {
    std::string bytes = all.substr(0, n);
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    auto back = decode_base64(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace vantorel

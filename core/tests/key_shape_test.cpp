// Which values read as keys: generated credentials of every usual alphabet
// must, slugs, names, dates and the anchors of real documentation must not.
#include "key_shape.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "call_mark.hpp"
#include "redact.hpp"
#include "strings.hpp"
#include "url.hpp"

namespace vantorel {
namespace {

constexpr std::string_view kBase62 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexLower = "0123456789abcdef";
constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// One fixed stream for every generated value, so each run sees the same ones.
struct Generator {
  std::mt19937_64 rng{0x6b65792d7368617eULL};

  std::string chars(std::string_view alphabet, size_t length) {
    std::string out(length, ' ');
    for (char& c : out) c = alphabet[rng() % alphabet.size()];
    return out;
  }
  std::string bytes(size_t count) {
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
  }
  // Standard base64 of `count` random bytes, with or without its "=".
  std::string base64(size_t count, bool padded) {
    std::string out = base64_encode(bytes(count));
    if (!padded)
      while (out.ends_with('=')) out.pop_back();
    return out;
  }
  std::string uuid() {
    const uint64_t hi = (rng() & ~0xF000ULL) | 0x4000ULL;
    const uint64_t lo = (rng() & ~(3ULL << 62)) | (2ULL << 62);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
      const uint64_t word = i < 16 ? hi : lo;
      out += kHex[(word >> (60 - 4 * (i % 16))) & 0xF];
      if (i == 7 || i == 11 || i == 15 || i == 19) out += '-';
    }
    if (rng() & 1)
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
};

struct Band {
  std::string kind;
  std::string lengths;  // as reported
  bool short_band;      // 12 to 15 characters
  std::function<std::string(Generator&)> make;
};

std::vector<Band> bands() {
  std::vector<Band> out;
  auto alphabet = [&](std::string kind, std::string_view letters) {
    out.push_back({kind, "12-15", true, [letters](Generator& g) {
                     return g.chars(letters, 12 + g.rng() % 4);
                   }});
    for (size_t length : {16, 20, 22, 32, 43, 64})
      out.push_back({kind, std::to_string(length), false,
                     [letters, length](Generator& g) { return g.chars(letters, length); }});
  };
  alphabet("base62", kBase62);
  alphabet("base64url", kBase64Url);
  alphabet("hex lower", kHexLower);
  alphabet("hex upper", kHexUpper);
  // Byte counts whose base64 is 12-15, 16, 24, 32 and 44 characters long
  // padded; 12-15, 16, 22, 32 and 43 without padding.
  struct Sizes {
    std::string lengths;
    std::vector<size_t> padded, unpadded;
  };
  const std::vector<Sizes> sizes = {{"12-15", {7, 8}, {9, 10, 11}},
                                    {"16", {10, 11}, {12}},
                                    {"22-24", {16, 17}, {16}},
                                    {"32", {22, 23}, {24}},
                                    {"43-44", {31, 32}, {32}}};
  for (const Sizes& s : sizes)
    for (bool padded : {true, false}) {
      const std::vector<size_t> counts = padded ? s.padded : s.unpadded;
      out.push_back({padded ? "base64 padded" : "base64 unpadded", s.lengths, s.lengths == "12-15",
                     [counts, padded](Generator& g) {
                       return g.base64(counts[g.rng() % counts.size()], padded);
                     }});
    }
  out.push_back({"uuid", "36", false, [](Generator& g) { return g.uuid(); }});
  return out;
}

// Whether `value` is masked where the shape decides: as a session value of
// a URL a service quotes, and as the bare fragment of a URL a call gives.
std::pair<bool, bool> masked_in_context(const std::string& value) {
  forget_secrets_for_tests();
  const std::string quoted = "not found: https://h.example/d?session=" + value + "&page=2";
  const bool in_quote = redact(quoted) != quoted;
  CallMark mark(4242);
  CallSecrets call;
  register_url_credentials("https://h.example/d#" + value, UrlUse::for_service);
  const bool as_fragment = redact("<" + value + ">") != "<" + value + ">";
  return {in_quote, as_fragment};
}

// Measured on thousands of values per kind and length: at least 99 in 100
// from 16 characters on, 90 in 100 at 12 to 15; the same where it is used.
TEST(ShapedLikeKey, GeneratedCredentialsOfEveryAlphabetAreKeys) {
  constexpr int kSamples = 5000;
  Generator g;
  for (const Band& band : bands()) {
    int keys = 0;
    std::vector<std::string> missed;
    for (int i = 0; i < kSamples; ++i) {
      const std::string value = band.make(g);
      const bool key = shaped_like_key(value);
      if (i % 10 == 0) {
        const auto [in_quote, as_fragment] = masked_in_context(value);
        EXPECT_EQ(in_quote, key) << "quoted: " << value;
        EXPECT_EQ(as_fragment, key) << "fragment: " << value;
      }
      if (key)
        ++keys;
      else if (missed.size() < 5)
        missed.push_back(value);
    }
    const double rate = static_cast<double>(keys) / kSamples;
    std::cout << band.kind << " " << band.lengths << ": " << keys << "/" << kSamples << "\n";
    std::string examples;
    for (const std::string& m : missed) examples += " " + m;
    EXPECT_GE(rate, band.short_band ? 0.90 : 0.99)
        << band.kind << " at " << band.lengths << " characters; missed, e.g.:" << examples;
  }
}

TEST(ShapedLikeKey, PublishedAndTypicalKeys) {
  for (const char* key : {
           "SplxlOBeZQQYbYS6WxSbIA",  // RFC 6749's authorization code
           "cLloXu6BPxjXlIypPlmmEQ", "ewLgXEsmkikjwXZms6TG", "7K3Q-9ZP2-XW4R-M8TN",
           "M71wiKQFM_S9ed1mX5Q4s854QqKUMNANTqAm1HuNEzw", "6a2465c78c46ced92fd6b9a73298a4cd",
           "Zm9vYmFyYmF6cXV4cXV1eENnA2==", "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY",
           "4/0AX4XfWhJ8c9Zp2xN7qLmR5tYw", "9f3c2a7b1e8d4f60a5b7c9d2e1f3a4b5",
           "550e8400-e29b-41d4-a716-446655440000", "550E8400-E29B-41D4-A716-446655440000",
           "A1B2C3D4E5F6"})
    EXPECT_TRUE(shaped_like_key(key)) << key;
}

// Headings slugged with their numbers, dates, versions, file names and the
// names API references anchor: a run of letters inside a group stays a
// word, however many groups follow.
TEST(ShapedLikeKey, WordsNumbersAndTheirSlugsAreWords) {
  for (const char* words : {
           "step-1-install-python-311", "chapter-12-part-3-section-4",
           "v2-3-release-notes-for-q4-2024", "team-standup-2024w37-day2",
           "2024-01-15-release-notes-v3", "2024-01-15", "2024-01-15T10:30:00Z",
           "2024-01-15T10:30:00.123456+01:00", "20240115T103000Z", "1.2.3", "v2.10.0-rc1",
           "10.0.19045.3803", "reports/2024/invoice.pdf", "scans/invoice20240115.pdf",
           "invoice20240115.pdf", "section2introduction", "IMG_20240115_103000.jpg",
           "PXL_20240115_103000123.MP.jpg", "Screenshot_2024-01-15-10-30-00.png",
           "json.JSONDecoder.raw_decode", "getElementById", "XMLHttpRequest",
           "http.client.HTTPConnection", "method.as_str", "module-os.path", "keynote-2024",
           "INVOICE-TEMPLATE", "team-ocr-2024", "mysecretkey123", "user-content-install",
           "table-of-contents", "ERR_HTTP2_HEADERS_SENT", "PROTOCOL_TLSv1_2",
           "c.PyUnicode_AsUTF8AndSize", "ipaddress.IPv6Network", "lib2to3.fixes.fix_ws_comma",
           "readBigUInt64LE", "filehandlereadfileoptions", "1234567890123456", "0123-4567-8901",
           "deadline-2024-12-31"})
    EXPECT_FALSE(shaped_like_key(words)) << words;
}

// Slugs of any length made of numbered words: judging groups one by one
// keeps them words where counting turns across "-" would not.
TEST(ShapedLikeKey, LongNumberedSlugsStayWords) {
  static constexpr std::string_view kWords[] = {
      "install", "python", "311", "release", "notes", "for", "q4", "2024", "step", "1",
      "chapter", "12", "day2", "2024w37", "v2", "rc1", "x86", "64", "part", "3", "utf8"};
  Generator g;
  for (int i = 0; i < 2000; ++i) {
    std::string slug(kWords[g.rng() % std::size(kWords)]);
    for (int n = 2 + g.rng() % 30; n > 0; --n) slug += "-" + std::string(kWords[g.rng() % std::size(kWords)]);
    EXPECT_FALSE(shaped_like_key(slug)) << slug;
  }
}

// At most one in ten thousand anchors of real documentation (README.md in
// data/anchors says which) reads as a key.
TEST(ShapedLikeKey, RealDocumentationAnchorsAreWords) {
  std::ifstream in(std::string(VANTOREL_TEST_DATA) + "/anchors/anchors.txt");
  ASSERT_TRUE(in) << "core/tests/data/anchors/anchors.txt";
  std::unordered_set<std::string> anchors;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) anchors.insert(line);
  ASSERT_GE(anchors.size(), 10000u);
  size_t keys = 0, masked = 0;
  for (const std::string& anchor : anchors) {
    if (shaped_like_key(anchor)) {
      ++keys;
      std::cout << "reads as a key: " << anchor << "\n";
    }
    // As the fragment of a document URL a call hands on.
    if (anchor.find_first_of("=?&;#%") == std::string::npos && masked_in_context(anchor).second)
      ++masked;
  }
  std::cout << keys << " of " << anchors.size() << " anchors read as keys\n";
  EXPECT_LE(keys * 10000, anchors.size());
  EXPECT_LE(masked * 10000, anchors.size());
}

}  // namespace
}  // namespace vantorel

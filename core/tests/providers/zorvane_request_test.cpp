// Zorvane request building, without a network: settings, the parse body
// with provider_options merged, the mode option, the page count that picks
// sync or async, the cache rule and the accepted content types.
#include <gtest/gtest.h>

#include "zorvane_fixture.hpp"

namespace vantorel {
namespace {

using test::zorvane_failure;

// The request holds PDF bytes plus the given page selection and options; nothing else is set.
DocumentRequest request_with(std::optional<std::string> pages, std::optional<Json> options) {
  DocumentRequest r;
  r.input = test::pdf_bytes_input();
  r.pages = std::move(pages);
  r.provider_options = std::move(options);
  return r;
}

// Both variables are cleared first, so the missing-key error cannot depend on the environment.
// That error is an authentication error tagged with the provider.
TEST(ZorvaneRequest, SettingsFromRequestOrEnvironment) {
  test::unset_env({"ZOR_VANE_API_KEY", "ZOR_VANE_BASE_URL"});
  DocumentRequest r;
  r.max_retries = 5;
  Error missing = make_error(ErrorKind::authentication,
                             "no API key for zorvane: set ZOR_VANE_API_KEY or pass api_key");
  missing.provider = "zorvane";
  EXPECT_EQ(test::failure_of(zorvane_config(r)), missing);

  test::EnvVar key("ZOR_VANE_API_KEY", "env-key");
  auto config = zorvane_config(r);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->api_key, "env-key");
  EXPECT_EQ(config->base_url, "https://api.zorvane.com");
  EXPECT_EQ(config->retry.max_retries, 5u);

  // The api_key on the request outranks the environment key. The base URL from the environment
  // loses its trailing slash.
  test::EnvVar base("ZOR_VANE_BASE_URL", "http://127.0.0.1:9/");
  r.api_key = "request-key";
  config = zorvane_config(r);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->api_key, "request-key");
  EXPECT_EQ(config->base_url, "http://127.0.0.1:9");
}

// Pages are trimmed and joined without blanks, and a blank selection is dropped. layout defaults
// to true. Options are merged on top, so they can override model and pages. A null option removes
// the key, but nested nulls are kept. document and upload are stripped while mode passes through.
// Options that are not an object are ignored.
TEST(ZorvaneRequest, BodyFromPagesAndOptions) {
  struct Case {
    std::optional<std::string> pages;
    std::string options;  // JSON text; empty for none
    std::string body;
  } cases[] = {
      {" 1-3, 7 ", "", R"({"layout":true,"model":"m","pages":"1-3,7"})"},
      {"   ", "", R"({"layout":true,"model":"m"})"},
      {{}, R"({"layout":false,"cache":true,"foo":[1]})",
       R"({"cache":true,"foo":[1],"layout":false,"model":"m"})"},
      {{}, R"({"layout":null,"absent":null})", R"({"model":"m"})"},
      {"2", R"({"model":"other","pages":5})", R"({"layout":true,"model":"other","pages":5})"},
      {{}, R"({"document":{"url":"https://x.example/a.pdf"},"upload":true,"mode":"sync"})",
       R"({"layout":true,"mode":"sync","model":"m"})"},
      {{}, R"({"deep":{"a":{"b":[1,{"c":null}]}}})",
       R"({"deep":{"a":{"b":[1,{"c":null}]}},"layout":true,"model":"m"})"},
      {{}, R"([1,2])", R"({"layout":true,"model":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<Json> options;
    if (!c.options.empty()) options = Json::parse(c.options);
    auto body = zorvane_request_body(request_with(c.pages, options), "m");
    ASSERT_TRUE(body.has_value()) << error_display(body.error());
    EXPECT_EQ(to_json_text(*body), c.body);
  }
}

// A reversed range such as 3-1 is refused as a plain input error with no provider tag. Non-boolean
// layout or cache values are input errors that are not retried. When both are wrong, layout is
// reported.
TEST(ZorvaneRequest, BodyRefusals) {
  auto bad_pages = zorvane_request_body(request_with(" 3-1 ", {}), "m");
  EXPECT_EQ(test::failure_of(bad_pages),
            input_error("invalid page selection '3-1' (expected e.g. \"1-3,7\")"));

  struct Case {
    std::string options;
    std::string message;
  } cases[] = {
      {R"({"layout":"yes"})", "zorvane: provider_options.layout must be true or false"},
      {R"({"cache":1})", "zorvane: provider_options.cache must be true or false"},
      {R"({"layout":[true],"cache":"no"})", "zorvane: provider_options.layout must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto body = zorvane_request_body(request_with({}, Json::parse(c.options)), "m");
    EXPECT_EQ(test::failure_of(body), zorvane_failure(ErrorKind::input, c.message, false));
  }
}

// A missing or null mode means no choice. Only the exact lowercase words are accepted, and any
// other value is quoted back as JSON.
TEST(ZorvaneRequest, ModeOption) {
  struct Case {
    std::string body;
    std::optional<ZorvaneMode> mode;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({})", {}, ""},
      {R"({"mode":null})", {}, ""},
      {R"({"mode":"sync"})", ZorvaneMode::sync, ""},
      {R"({"mode":"async"})", ZorvaneMode::async, ""},
      {R"({"mode":"Sync"})", {}, R"(zorvane: provider_options.mode must be "sync" or "async", got "Sync")"},
      {R"({"mode":3})", {}, R"(zorvane: provider_options.mode must be "sync" or "async", got 3)"},
      {R"({"mode":{"a":1}})", {}, R"(zorvane: provider_options.mode must be "sync" or "async", got {"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto mode = zorvane_read_mode(Json::parse(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(mode.has_value());
      EXPECT_EQ(*mode, c.mode);
    } else {
      EXPECT_EQ(test::failure_of(mode), zorvane_failure(ErrorKind::input, c.error, false));
    }
  }
}

// Ranges are summed without merging overlaps, so "1-10,5-6" gives 10 + 2 = 12. An open range or an
// unreadable selection falls back to counting the document: 120 Page objects here. A URL has
// nothing to count, so it stays unknown. PNG and a bare "%PDF" count as one page. A PDF whose only
// /Type entries are /Pages and /PageLabel stays unknown. 4294967295 + 2 = 4294967297 does not fit
// in 32 bits.
TEST(ZorvaneRequest, PageCount) {
  LoadedDocument pdf120 = make_bytes(test::zorvane_pdf(120));
  LoadedDocument no_pages = make_bytes("%PDF-1.4 /Type /Pages /Type /PageLabel");
  LoadedDocument png = make_bytes(test::zorvane_png(64));
  LoadedDocument tiny = make_bytes("%PDF");
  LoadedDocument url;  // a URL input has no bytes
  struct Case {
    std::optional<std::string_view> pages;
    const LoadedDocument* document;
    bool known;
    std::uint64_t count;
  } cases[] = {
      {"1-3,7", &url, true, 4},
      {"1-10,5-6", &url, true, 12},
      {"45-", &pdf120, true, 120},   // an open range counts the whole document
      {"2,45-", &url, false, 0},
      {{}, &url, false, 0},
      {{}, &png, true, 1},
      {{}, &tiny, true, 1},
      {{}, &no_pages, false, 0},
      {"not pages", &pdf120, true, 120},
      // Summed in 64 bits: no wrap-around to a small count.
      {"1-4294967295,1-2", &url, true, 4294967297ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages ? std::string(*c.pages) : "no pages");
    ZorvanePageCount count = zorvane_count_pages(c.pages, *c.document);
    EXPECT_EQ(count.known, c.known);
    if (c.known) EXPECT_EQ(count.count, c.count);
  }
}

// A body without cache gains cache true and mode async, and any mode already given is overwritten
// with async. An explicit cache false is refused as an input error.
TEST(ZorvaneRequest, CacheRuleOfAsyncRequests) {
  struct Case {
    std::string body;
    std::string after;  // empty: refused
  } cases[] = {
      {R"({"model":"m"})", R"({"cache":true,"mode":"async","model":"m"})"},
      {R"({"cache":true,"mode":"sync"})", R"({"cache":true,"mode":"async"})"},
      {R"({"cache":false})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Json body = Json::parse(c.body);
    auto ok = zorvane_check_cache(body);
    if (c.after.empty()) {
      EXPECT_EQ(test::failure_of(ok),
                zorvane_failure(ErrorKind::input,
                                "zorvane: async requests need cache: true (results are stored "
                                "encrypted for 24 hours); remove provider_options.cache = false, "
                                "or select at most 50 pages with `pages`",
                                false));
    } else {
      ASSERT_TRUE(ok.has_value());
      EXPECT_EQ(to_json_text(body), c.after);
    }
  }
}

// A known signature decides over the file name, as with doc.bin, scan and photo.dat. Only when no
// signature matches does the extension decide, as with scan.pdf. A GIF signature beats a .pdf name
// and is refused, and the refusal names the file and the type that was detected.
TEST(ZorvaneRequest, ContentTypes) {
  struct Case {
    std::string bytes;
    std::string file_name;
    std::string type;  // accepted type, or the one named in the refusal
    bool accepted;
  } cases[] = {
      {"%PDF-1.4 x", "doc.bin", "application/pdf", true},
      {test::zorvane_png(16), "scan", "image/png", true},
      {"\xFF\xD8\xFF\xE0 jfif", "photo.dat", "image/jpeg", true},
      {"no signature", "scan.pdf", "application/pdf", true},  // the name decides
      {"plain words", "notes.txt", "text/plain", false},
      {"GIF89a....", "anim.pdf", "image/gif", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    DocumentInput input = BytesInput{make_bytes(c.bytes), c.file_name};
    auto type = zorvane_check_type(c.bytes, input);
    if (c.accepted) {
      EXPECT_EQ(type.value_or(""), c.type);
    } else {
      EXPECT_EQ(test::failure_of(type),
                zorvane_failure(ErrorKind::input,
                                "zorvane accepts PDF, PNG and JPEG only; " + c.file_name +
                                    " looks like " + c.type,
                                false));
    }
  }
}

}  // namespace
}  // namespace vantorel

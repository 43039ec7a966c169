// The shared layer of the hosted providers: settings, fetched URLs and their
// caps, Retry-After, URL safety checks, page lists, table grids and boxes.
#include "service.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "builders.hpp"
#include "pages.hpp"
#include "lib.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;

// Checks the layer that hosted providers share. Requests go to a FakeHttpServer, and each async
// call is driven with run_sync. settings_for builds mistral settings aimed at the fake through
// test::fake_request, and the fetch tests use them. Covered are settings resolution from the
// request and environment, URL fetching with size caps and scheme refusal, secure-or-loopback and
// same-origin checks, and parsing of Retry-After into a bounded wait. Also covered are
// page-selection counting and listing, the sizing and capping rules of fill_table_grid,
// bounding-box helpers, PDF page counting and page_from_markdown.
ServiceSettings settings_for(const FakeHttpServer& fake) {
  DocumentRequest r = test::fake_request(fake, "mistral/ocr-latest");
  auto s = service_settings(r, {"mistral", "MISTRAL_API_KEY", "MISTRAL_BASE_URL",
                                "https://api.mistral.ai"});
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(ServiceSettings, KeyEndpointAndOptionalKeys) {
  // The environment is cleared first so that only the request and config decide the result.
  test::unset_env({"MISTRAL_API_KEY", "MISTRAL_BASE_URL"});
  DocumentRequest r;
  r.input = test::pdf_bytes_input();
  const ServiceConfig config{"mistral", "MISTRAL_API_KEY", "MISTRAL_BASE_URL",
                             "https://api.mistral.ai/"};
  auto missing = service_settings(r, config);
  ASSERT_FALSE(missing.has_value());
  // Without a key the error is an authentication error that is not retryable, and it names both
  // the variable and the api_key option.
  EXPECT_EQ(missing.error(),
            test::provider_error("mistral", ErrorKind::authentication,
                                 "no API key for mistral: set MISTRAL_API_KEY or pass api_key",
                                 false));

  // With key_required off, an absent key yields an empty key, and the default base URL loses its
  // trailing slash.
  ServiceConfig optional = config;
  optional.key_required = false;
  auto open = service_settings(r, optional);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->api_key, "");
  EXPECT_EQ(open->base_url, "https://api.mistral.ai");

  test::EnvVar key("MISTRAL_API_KEY", "env-key");
  test::EnvVar base("MISTRAL_BASE_URL", "http://127.0.0.1:9/v1//");
  r.max_retries = 5;
  auto s = service_settings(r, config);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->api_key, "env-key");
  // Environment values override the default, and all trailing slashes are trimmed: "/v1//" becomes
  // "/v1".
  EXPECT_EQ(s->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(s->retry.max_retries, 5u);
  EXPECT_EQ(s->provider, "mistral");
}

TEST(FetchNamedUrl, SchemesCapsAndNoCredentials) {
  FakeHttpServer fake;
  fake.route("GET", "/out", FakeResponse::json(200, std::string(100, 'x')));
  ServiceSettings s = settings_for(fake);

  auto fine = run_sync(fetch_named_url(s, fake.url("/out?sig=secret")));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->body.size(), 100u);
  // Named URLs carry their own access in the query, so no authorization header is sent to them.
  EXPECT_FALSE(fake.requests().back().header("authorization"));

  // A 100-byte body over a 99-byte cap is a provider error that is not retryable, and the message
  // must not echo the query's secret.
  auto capped = run_sync(fetch_named_url(s, fake.url("/out?sig=secret"), 99));
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().kind, ErrorKind::provider);
  EXPECT_FALSE(capped.error().retryable);
  EXPECT_EQ(capped.error().message.find("secret"), std::string::npos) << capped.error().message;

  size_t before = fake.request_count();
  for (const auto& [url, scheme] : {std::pair{"file:///etc/passwd", "file"},
                                     std::pair{"ftp://127.0.0.1/x", "ftp"},
                                     std::pair{"gs://bucket/o", "gs"},
                                     std::pair{"mailto:ops@example.com", "mailto"}}) {
    auto refused = run_sync(fetch_named_url(s, url));
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error(),
              test::provider_error("mistral", ErrorKind::provider,
                                   "unsupported URL scheme \"" + std::string(scheme) +
                                       "\" \u2014 only http and https are fetched",
                                   false));
  }
  // Every refused scheme fails before any request is made, so the fake's count stays unchanged.
  EXPECT_EQ(fake.request_count(), before);
}

// Failures to download a caller's URL are input errors, not provider errors. Messages give the URL
// without its query, as the "?token=t" case shows.
TEST(DownloadInputUrl, CallerUrlsAreInputErrors) {
  FakeHttpServer fake;
  fake.route("GET", "/doc.pdf", FakeResponse::text(200, "%PDF-1.4 body"));
  fake.route("GET", "/empty", FakeResponse::text(200, ""));
  fake.route("GET", "/gone", FakeResponse::text(404, "no"));
  // Announces more than it sends: refused at its headers, not waited for.
  fake.route("GET", "/announced", FakeResponse::text(200, "").with_header("Content-Length", "101"));
  Deadline d = start_deadline(10);

  auto ok = run_sync(download_input_url("t", fake.url("/doc.pdf"), d));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, "%PDF-1.4 body");

  struct Case {
    std::string url;
    std::uint64_t cap;
    std::string message;
  };
  const std::string base = fake.url();
  const Case cases[] = {
      {base + "/doc.pdf?token=t", 4, base + "/doc.pdf is larger than 4 bytes"},
      {base + "/announced", 100, base + "/announced is larger than 100 bytes"},
      {base + "/empty", 100, base + "/empty returned an empty body"},
      {base + "/gone", 100, "could not download " + base + "/gone: HTTP 404"},
      {"s3://bucket/key.pdf", 100, "unsupported URL scheme \"s3\" \u2014 only http and https are fetched"},
  };
  for (const Case& c : cases) {
    auto r = run_sync(download_input_url("t", c.url, d, c.cap));
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error(), input_error(c.message)) << r.error().message;
  }
}

TEST(UrlChecks, SecureOrLoopbackAndOrigins) {
  // Any 127.x address, localhost and [::1] count as loopback, and the scheme is matched without
  // regard to case.
  for (const char* url : {"https://a.example/x", "HTTPS://A.EXAMPLE", "http://127.0.0.1:8/x",
                          "http://127.9.9.9/", "http://localhost:1/", "http://[::1]:5/"})
    EXPECT_TRUE(is_secure_or_loopback(url)) << url;
  for (const char* url : {"http://a.example/x", "http://127.0.0.1.evil.example/",
                          "http://10.0.0.1/", "ftp://127.0.0.1/", "not a url"})
    EXPECT_FALSE(is_secure_or_loopback(url)) << url;

  // Host case and an explicit default port of 443 do not matter, and paths and queries are
  // ignored. Scheme, port or host suffix differences break the match.
  EXPECT_TRUE(same_origin("https://A.example/x?q", "https://a.example:443/y"));
  EXPECT_FALSE(same_origin("https://a.example/x", "http://a.example/x"));
  EXPECT_FALSE(same_origin("https://a.example/x", "https://a.example:8443/x"));
  EXPECT_FALSE(same_origin("https://a.example/x", "https://a.example.evil/x"));
  EXPECT_FALSE(same_origin("https://a.example/x", "garbage"));
}

TEST(RetryAfter, ReadsSecondsOnly) {
  struct Case {
    std::optional<std::string> header;
    bool trim;
    std::optional<double> want;
  };
  // The second argument allows surrounding ASCII whitespace: " 1.5" fails without it. A no-break
  // space, an HTTP date, a unit suffix and "inf" yield nothing by default.
  const Case cases[] = {
      {"5", true, 5},           {" 1.5\t", true, 1.5},       {" 1.5", false, std::nullopt},
      {"1e2", true, 100},       {"-1", true, -1},            {"0", true, 0},
      {"inf", true, std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", true, std::nullopt},
      {"5\xc2\xa0", true, std::nullopt},                     {"", true, std::nullopt},
      {"5s", true, std::nullopt}, {std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponse r;
    if (c.header) r.headers.push_back({"Retry-After", *c.header});
    EXPECT_EQ(retry_after_seconds(r, c.trim), c.want) << c.header.value_or("(none)");
  }
  // Asked to keep them, values beyond a double's range keep their side;
  // by default they count as absent.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Kept {
    std::string header;
    std::optional<double> kept, plain;
  };
  // With the third argument set, overflow keeps its sign as infinity and underflow becomes 0. By
  // default both count as absent. A zero mantissa with a huge exponent is plain 0 either way.
  const Kept kept[] = {
      {"inf", kInf, std::nullopt},       {"Infinity", kInf, std::nullopt},
      {"-inf", -kInf, std::nullopt},     {"1e400", kInf, std::nullopt},
      {"-1e400", -kInf, std::nullopt},   {"1e+400", kInf, std::nullopt},
      {"12345678901234567890e300", kInf, std::nullopt},
      {"0.00001e320", kInf, std::nullopt},
      {"1e-400", 0.0, std::nullopt},     {"1000e-500", 0.0, std::nullopt},
      {"0.000e99999999999999999999", 0.0, 0.0},
      {"5", 5.0, 5.0},                   {"1e400s", std::nullopt, std::nullopt},
  };
  for (const Kept& c : kept) {
    HttpResponse r;
    r.headers.push_back({"Retry-After", c.header});
    EXPECT_EQ(retry_after_seconds(r, false, true), c.kept) << c.header;
    EXPECT_EQ(retry_after_seconds(r), c.plain) << c.header;
  }
  HttpResponse not_a_number;
  not_a_number.headers.push_back({"Retry-After", "nan"});
  EXPECT_TRUE(std::isnan(*retry_after_seconds(not_a_number, false, true)));
  EXPECT_EQ(retry_after_seconds(not_a_number), std::nullopt);
  // The wait is capped at the maximum, and NaN or negative seconds mean no wait.
  EXPECT_EQ(seconds_to_wait(3, 120s), 3s);
  EXPECT_EQ(seconds_to_wait(1e300, 120s), 120s);
  EXPECT_EQ(seconds_to_wait(std::numeric_limits<double>::quiet_NaN(), 120s), 0ns);
  EXPECT_EQ(seconds_to_wait(-4, 120s), 0ns);
}

TEST(PageLists, CountsAndBoundedLists) {
  auto sel = [](std::string_view text) { return *parse_page_selection(text); };
  // The count adds range lengths without removing overlaps, so "1-3,2-3" is 3 + 2. It returns
  // nothing for an open range and does not wrap above 32 bits.
  EXPECT_EQ(selection_page_count(sel("1-3,7")), 4u);
  EXPECT_EQ(selection_page_count(sel("1-3,2-3")), 5u);  // overlaps count twice
  EXPECT_EQ(selection_page_count(sel("4-")), std::nullopt);
  EXPECT_EQ(selection_page_count(sel("1-4294967295,1-2")), 4294967297u);  // no wrap

  // Lists are sorted without duplicates. The limit applies to distinct pages: "1-10,5-12" gives
  // exactly 12 and passes, while "5-13" gives 13 and is refused.
  EXPECT_EQ(list_selected_pages(sel("7,1-3,2")), (std::vector<std::uint32_t>{1, 2, 3, 7}));
  EXPECT_EQ(list_selected_pages(sel("5-")).error(), PageListFault::open_range);
  EXPECT_EQ(list_selected_pages(sel("1-4294967295")).error(), PageListFault::too_many);
  EXPECT_EQ(list_selected_pages(sel("1-10,5-12"), 12)->size(), 12u);
  EXPECT_EQ(list_selected_pages(sel("1-10,5-13"), 12).error(), PageListFault::too_many);
}

TEST(TableGrid, SpansEdgesAndHostileSizes) {
  using Cells = std::vector<TableGridCell>;
  // Cells are given as row, column, row span, column span and text. Spans are copied across the
  // positions they cover and clipped at the grid's edge. The final false leaves span copies empty.
  auto grid = fill_table_grid(2, 3, Cells{{0, 0, 1, 2, "a"}, {1, 2, 5, 5, "b"}});
  EXPECT_EQ(grid, (std::vector<std::vector<std::string>>{{"a", "a", ""}, {"", "", "b"}}));
  auto first_only = fill_table_grid(1, 2, Cells{{0, 0, 1, 2, "a"}}, false);
  EXPECT_EQ(first_only, (std::vector<std::vector<std::string>>{{"a", ""}}));
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  // Absurd counts and a zero row count yield an empty grid, while an absurd span is clipped to the
  // grid.
  EXPECT_TRUE(fill_table_grid(kHuge, kHuge, {}).empty());
  EXPECT_TRUE(fill_table_grid(0, 5, {}).empty());
  EXPECT_EQ(fill_table_grid(1, 1, Cells{{0, 0, kHuge, kHuge, "z"}})[0][0], "z");
}

TEST(TableGrid, OutlyingCellsAreDroppedNotTheTable) {
  using Cells = std::vector<TableGridCell>;
  using Grid = std::vector<std::vector<std::string>>;
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  const Cells two_by_two = {{0, 0, 1, 1, "a"}, {0, 1, 1, 1, "b"}, {1, 0, 1, 1, "c"},
                            {1, 1, 1, 1, "keep"}};
  const Grid two_by_two_grid = {{"a", "b"}, {"c", "keep"}};
  auto with = [&](TableGridCell extra) {
    Cells cells = two_by_two;
    // A stray cell far outside the grid is dropped by itself; the four real cells still fill the
    // grid.
    cells.insert(cells.begin(), extra);  // first, so order cannot save the real cells
    return cells;
  };
  struct Case {
    const char* name;
    std::uint64_t rows, columns;
    Cells cells;
    Grid grid;
  };
  const std::vector<Case> cases = {
      {"a stray row index", 2, 2, with({1'000'000, 0, 1, 1, "x"}), two_by_two_grid},
      {"a stray column index", 2, 2, with({1, 5'000'000, 1, 1, "x"}), two_by_two_grid},
      {"a stray at the largest index", 2, 2, with({kHuge, kHuge, 1, 1, "x"}), two_by_two_grid},
      {"a row count of 2^64 - 1", kHuge, 2, two_by_two, two_by_two_grid},
      {"counts of 10^6 x 10^6", 1'000'000, 1'000'000, two_by_two, two_by_two_grid},
      {"a cell past sane counts still grows the grid", 1, 2, with({2, 0, 1, 1, "x"}),
       {{"a", "b"}, {"c", "keep"}, {"x", ""}}},
      {"only a stray cell", 0, 0, {{kHuge, 0, 1, 1, "x"}}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fill_table_grid(c.rows, c.columns, c.cells, false), c.grid) << c.name;
}

TEST(TableGrid, PositionsAndSpanCopiesGrowWithTheCells) {
  using Cells = std::vector<TableGridCell>;
  using Grid = std::vector<std::vector<std::string>>;
  // No cells: up to 256 empty positions are kept, more say nothing.
  EXPECT_EQ(fill_table_grid(16, 16, {}), Grid(16, std::vector<std::string>(16)));
  EXPECT_TRUE(fill_table_grid(17, 16, {}).empty());
  // One cell allows 512 positions, counts or not.
  EXPECT_EQ(fill_table_grid(16, 32, Cells{{0, 0, 1, 1, "a"}}).size(), 16u);
  // 17 × 32 = 544 is past the 512 allowed for one cell, so the counts are ignored and the grid
  // fits the cells alone.
  EXPECT_EQ(fill_table_grid(17, 32, Cells{{0, 0, 1, 1, "a"}}), Grid{{"a"}});
  // The cell at column 600 would need 2 × 601 positions, more than two cells allow, so only "a"
  // remains.
  EXPECT_EQ(fill_table_grid(0, 0, Cells{{0, 0, 1, 1, "a"}, {1, 600, 1, 1, "far"}}), Grid{{"a"}});
  EXPECT_EQ(table_grid_cap(0), 256u);
  EXPECT_EQ(table_grid_cap(1'000'000), kMaxTableGridCells);
  EXPECT_EQ(table_grid_cap(UINT64_MAX), kMaxTableGridCells);

  // A short text spans its whole grid; a long one only its first position.
  auto spanned = fill_table_grid(10, 10, Cells{{0, 0, 10, 10, "head"}});
  EXPECT_EQ(spanned, Grid(10, std::vector<std::string>(10, "head")));
  const std::string long_text(10'000, 'x');
  auto long_span = fill_table_grid(10, 10, Cells{{0, 0, 10, 10, long_text}});
  EXPECT_EQ(long_span[0][0], long_text);
  EXPECT_EQ(long_span[0][1], "");
  EXPECT_EQ(long_span[9][9], "");

  // Taking 0 of any size, or any size 0 times, is free. 4256 × 1 uses the whole budget, after
  // which even 1 byte fails. A product past 64 bits is refused rather than wrapped.
  CopyBudget copies = span_copy_budget(10);  // 160 + 4096 bytes
  EXPECT_TRUE(copies.take(0, UINT64_MAX));
  EXPECT_TRUE(copies.take(UINT64_MAX, 0));
  EXPECT_TRUE(copies.take(4256, 1));
  EXPECT_FALSE(copies.take(1, 1));
  EXPECT_FALSE(span_copy_budget(UINT64_MAX).take(UINT64_MAX, 2));
  // The budget is 3200 + 1,048,576 bytes; taking it all leaves nothing for one more byte.
  CopyBudget slices = text_slice_budget(100);  // 3,200 + 1 MiB bytes
  EXPECT_TRUE(slices.take(3200 + (1 << 20)));
  EXPECT_FALSE(slices.take(1));
}

TEST(TableGrid, TableOneRowPastTheCapLosesOnlyThatRow) {
  // 1,001,000 positions exceed the cap while 1000 full rows fit, so the grid drops row 1000 and
  // keeps row 999 whole.
  constexpr std::uint64_t kRows = 1001, kColumns = 1000;
  std::vector<TableGridCell> cells;
  cells.reserve(kRows * kColumns);
  for (std::uint64_t r = 0; r < kRows; ++r)
    for (std::uint64_t c = 0; c < kColumns; ++c)
      cells.push_back({r, c, 1, 1, (r == 999 && c == 999) || r == 1000 ? "last" : ""});
  auto grid = fill_table_grid(kRows, kColumns, cells, false);
  ASSERT_EQ(grid.size(), 1000u);
  ASSERT_EQ(grid.back().size(), kColumns);
  EXPECT_EQ(grid[999][999], "last");
}

TEST(Boxes, ClampedAndAroundPoints) {
  // Corners are reordered and clamped into [0, 1]: x becomes 0.1 to 0.8, and y goes from -0.2 to 0
  // and from 1.7 to 1.
  EXPECT_EQ(clamped_bbox(0.8, -0.2, 0.1, 1.7), (BBox{0.1, 0.0, 0.8, 1.0}));
  // Points are divided by the width of 100 and height of 200: x 10..50 gives 0.1..0.5 and y 20..60
  // gives 0.1..0.3. No points or a zero width give nothing.
  auto box = bbox_around_points({{10, 20}, {50, 20}, {50, 60}, {10, 60}}, 100, 200);
  ASSERT_TRUE(box);
  EXPECT_EQ(*box, (BBox{0.1, 0.1, 0.5, 0.3}));
  EXPECT_FALSE(bbox_around_points({}, 1, 1));
  EXPECT_FALSE(bbox_around_points({{1, 1}}, 0, 1));
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// Counts "/Type /Page" with any whitespace or none, but not "/Pages" or "/PageLabel", and ignores
// the /Count entry. No match gives nothing rather than 0.
TEST(Pages, PdfPageCountSeesPageObjectsOnly) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Pages /Count 3 >>\n2 0 obj << /Type /Page >>\n"
      "3 0 obj <</Type/Page>>\n4 0 obj << /Type\n/Page /Parent 1 0 R >>\n"
      "5 0 obj << /Type /PageLabel >>";
  EXPECT_EQ(pdf_page_count(pdf), 3u);
  EXPECT_EQ(pdf_page_count("%PDF-1.4 /Type /Pages"), std::nullopt);
  EXPECT_EQ(pdf_page_count("/Type /Page"), 1u);  // a match may end the data
  EXPECT_EQ(pdf_page_count(""), std::nullopt);
}

TEST(Pages, PageFromMarkdownHoldsOneTextBlock) {
  // The page gets one text block holding the markdown as content and the plain text as text, with
  // no width and the page number set on both page and block.
  Page p = page_from_markdown(4, "# M", "M");
  EXPECT_EQ(p.page_number, 4u);
  EXPECT_FALSE(p.width);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].type, BlockType::text);
  EXPECT_EQ(p.blocks[0].content, "# M");
  EXPECT_EQ(p.blocks[0].text, "M");
  EXPECT_EQ(p.blocks[0].page_number, 4u);
  EXPECT_EQ(p.markdown, "# M");
}

}  // namespace
}  // namespace vantorel

// The vllm provider: settings and page bodies, then whole calls against a
// fake chat-completions server on 127.0.0.1, with PDFs rendered by the real
// pdftoppm.
#include "providers/vllm/vllm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "document.hpp"
#include "lib.hpp"
#include "support/fake_http.hpp"
#include "support/provider_fixture.hpp"
#include "support/text_pdf.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::EnvVar;
using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

// Every fake route and handler listens on this path.
constexpr const char* kPath = "/v1/chat/completions";

// Removes the variables vllm_config and the PDF renderer read, so settings on the machine running
// the tests cannot change the results.
void clear_env() {
  test::unset_env({"VLLM_BASE_URL", "VLLM_API_KEY", "VLLM_SERVED_MODEL", "PDFTOPPM_CMD"});
}

// The smallest PNG header local_image_size reads.
std::string png(std::uint32_t width, std::uint32_t height) {
  // After the fixed 16-byte start, width and then height are each appended as four bytes, most
  // significant byte first.
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
  out += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return out;
}

// Wraps content in a chat-completions reply with one choice. The content may be any JSON,
// including null. Usage defaults to 10 input and 5 output tokens, so totals can be checked per
// page.
std::string reply(const Json& content, std::string_view finish = "stop",
                  Json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}}) {
  Json r = {{"id", "chatcmpl-1"},
            {"choices", Json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", finish}}})},
            {"usage", std::move(usage)}};
  return r.dump();
}

// One text item with a fixed box, serialised as the model's answer string.
std::string one_item(std::string_view text) {
  return Json::array({{{"bbox", {100, 100, 500, 200}}, {"category", "text"}, {"text", text}}})
      .dump();
}

// A PDF whose page n is 400 + 10n points wide, so a page image names its page.
std::string sized_pdf(int count) {
  // Every MediaBox in the generated PDF starts out as 400 by 300. The nth one found is rewritten
  // for page n.
  std::string pdf = test::make_text_pdf(test::numbered_pages(count), 400, 300);
  const std::string box = "/MediaBox [0 0 400 300]";
  int n = 1;
  // The search resumes one past the last match, so the text just written is never matched again.
  for (size_t at = pdf.find(box); at != std::string::npos; at = pdf.find(box, at + 1), ++n)
    pdf.replace(at, box.size(), "/MediaBox [0 0 " + std::to_string(400 + 10 * n) + " 300]");
  // The offsets table no longer matches; pdftoppm rebuilds it.
  return pdf;
}

// The page a request's image belongs to, by its width at 72 dpi.
std::uint32_t page_of(const RecordedRequest& request) {
  // Reads the first image's data URL, decodes the base64 after the comma and reads the image size.
  // Width 400 + 10n is inverted with rounding: 430 → (430 − 400 + 5)/10 = 3. Returns 0 if decoding
  // or the size read fails.
  Json body = Json::parse(request.body);
  std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
  auto bytes = decode_base64(url.substr(url.find(',') + 1));
  if (!bytes) return 0;
  auto size = local_image_size(*bytes);
  return size ? (size->width - 400 + 5) / 10 : 0;
}

// dpi is forced to 72 so one point renders as one pixel, which is what page_of relies on. Other
// options pass through.
DocumentRequest pdf_request(const FakeHttpServer& fake, int pages, Json options = Json::object()) {
  DocumentRequest r = test::fake_request(
      fake, "vllm/infinity-parser2-flash", BytesInput{make_bytes(sized_pdf(pages)), "scan.pdf"});
  options["dpi"] = 72;
  r.provider_options = std::move(options);
  return r;
}

// ---- Settings ---------------------------------------------------------------

TEST(VllmConfig, BaseUrlKeyAndServedModel) {
  // Environment values and request fields are combined below. Each case builds a fresh config.
  clear_env();
  DocumentRequest r;
  r.input = test::pdf_bytes_input();
  struct Case {
    std::optional<std::string> base_url;
    const char* env;
    const char* endpoint;
  };
  // A blank request base_url uses the built-in default even when VLLM_BASE_URL is set. A trailing
  // slash is dropped. Only a final /v1 counts as already present, so "/v1/v1" still gets only
  // chat/completions appended.
  const Case cases[] = {
      {std::nullopt, nullptr, "http://localhost:8000/v1/chat/completions"},
      {std::nullopt, "http://gpu:9000/", "http://gpu:9000/v1/chat/completions"},
      {"   ", "http://gpu:9000", "http://localhost:8000/v1/chat/completions"},
      {"http://h/v1/", nullptr, "http://h/v1/chat/completions"},
      {"http://h/v1/v1", nullptr, "http://h/v1/v1/chat/completions"},
  };
  for (const Case& k : cases) {
    // Held in an optional so the variable is set only for cases that name one and is restored when
    // the iteration ends.
    std::optional<EnvVar> env;
    if (k.env) env.emplace("VLLM_BASE_URL", k.env);
    r.base_url = k.base_url;
    auto c = vllm_config(r, "dots.mocr");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->endpoint, k.endpoint) << k.base_url.value_or("(none)");
  }
  r.base_url.reset();

  {
    // Defaults for the infinity preset: no key, its own served model, dpi 300 and concurrency 4.
    // The two presets carry prompts of different lengths.
    auto c = vllm_config(r, "infinity-parser2-flash");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->api_key);
    EXPECT_EQ(c->served_model, "infly/Infinity-Parser2-Flash");
    EXPECT_EQ(c->dpi, 300u);
    EXPECT_EQ(c->concurrency, 4u);
    EXPECT_FALSE(c->extra_options);
    EXPECT_EQ(c->prompt.size(), 838u);
    EXPECT_EQ(vllm_config(r, "dots.mocr")->prompt.size(), 888u);
  }
  {
    // Environment values are trimmed. A blank request key falls back to the environment key, and a
    // non-string served_model is ignored.
    EnvVar key("VLLM_API_KEY", " env-key ");
    EnvVar served("VLLM_SERVED_MODEL", " served-env ");
    r.api_key = "  ";
    r.provider_options = Json{{"served_model", 7}};
    auto c = vllm_config(r, "dots.mocr");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api_key, "env-key");
    EXPECT_EQ(c->served_model, "served-env");
    // An explicit empty served_model is kept as empty rather than replaced.
    r.provider_options = Json{{"served_model", ""}};
    EXPECT_EQ(vllm_config(r, "dots.mocr")->served_model, "");
    // A key set on the request is used as given, without trimming.
    r.api_key = " own ";
    EXPECT_EQ(vllm_config(r, "dots.mocr")->api_key, " own ");
  }
  {
    // A blank environment key counts as no key.
    EnvVar key("VLLM_API_KEY", "   ");
    r.api_key.reset();
    EXPECT_FALSE(vllm_config(r, "dots.mocr")->api_key);
  }
}

TEST(VllmConfig, OptionsAndTheirErrors) {
  clear_env();
  DocumentRequest r;
  r.input = test::pdf_bytes_input();
  const std::string dpi_error = "vllm: provider_options.dpi must be a positive integer";
  const std::string conc_error = "vllm: provider_options.concurrency must be a positive integer";
  struct Case {
    const char* options;
    // The concurrency and error fields apply in the same way: error is read only when dpi is 0.
    std::uint32_t dpi;  // 0: the call fails with `error`
    std::uint32_t concurrency;
    std::string error;
  };
  // A null dpi gives the dots preset its default of 200. The largest 32-bit dpi is clamped to
  // kVllmMaxDpi, while concurrency keeps it. Zero, negative, out-of-range, string and float values
  // are refused.
  const Case cases[] = {
      {R"({"dpi": null})", 200, 4, ""},
      {R"({"dpi": 150, "concurrency": 1})", 150, 1, ""},
      {R"({"dpi": 4294967295, "concurrency": 4294967295})", kVllmMaxDpi, 4294967295u, ""},
      {R"({"dpi": 0})", 0, 0, dpi_error},
      {R"({"dpi": -3})", 0, 0, dpi_error},
      {R"({"dpi": 4294967296})", 0, 0, dpi_error},
      {R"({"dpi": "300"})", 0, 0, dpi_error},
      {R"({"dpi": 300.0})", 0, 0, dpi_error},
      {R"({"concurrency": 2.0})", 0, 0, conc_error},
      {R"([1])", 0, 0, "vllm: provider_options must be a JSON object"},
  };
  for (const Case& k : cases) {
    r.provider_options = Json::parse(k.options);
    auto c = vllm_config(r, "dots.mocr");
    if (k.dpi == 0) {
      // Bad options fail as input errors that are not retried.
      EXPECT_EQ(test::failure_of(c), test::provider_error("vllm", ErrorKind::input, k.error, false))
          << k.options;
      continue;
    }
    ASSERT_TRUE(c) << k.options;
    EXPECT_EQ(c->dpi, k.dpi) << k.options;
    EXPECT_EQ(c->concurrency, k.concurrency) << k.options;
  }

  // An empty options object leaves no extra options.
  r.provider_options = Json::object();
  EXPECT_FALSE(vllm_config(r, "dots.mocr")->extra_options);
  // Preset names match exactly, so a different case is refused and the error lists the known
  // presets.
  EXPECT_EQ(test::failure_of(vllm_config(r, "Dots.mocr")),
            test::provider_error("vllm", ErrorKind::unsupported_model,
                                 "vllm: no preset for 'Dots.mocr' (known: infinity-parser2-flash, "
                                 "dots.mocr)",
                                 false));
}

TEST(VllmConfig, PageMessage) {
  clear_env();
  DocumentRequest r;
  r.input = test::pdf_bytes_input();
  r.provider_options = Json::parse(
      R"({"dpi": 150, "prompt": "Read it.", "top_k": 5, "temperature": 0.5, "messages": 1})");
  // Page 2, the bytes "abc" as JPEG, and no size.
  VllmPageImage page{2, make_bytes("abc"), "image/jpeg", std::nullopt};

  auto dots = vllm_config(r, "dots.mocr");
  ASSERT_TRUE(dots);
  // Options other than dpi and prompt are copied into the body and overwrite the fields the preset
  // builds.
  Json body = vllm_page_message(*dots, page);
  EXPECT_EQ(body["messages"], 1);  // the caller may override anything
  EXPECT_EQ(body["top_k"], 5);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_FALSE(body.contains("dpi"));
  EXPECT_FALSE(body.contains("prompt"));

  r.provider_options = Json::parse(R"({"prompt": "Read it."})");
  body = vllm_page_message(*vllm_config(r, "dots.mocr"), page);
  // The dots preset puts its image tokens before the prompt and uses max_completion_tokens.
  Json expected = Json::parse(R"({"model": "model", "temperature": 0.1, "top_p": 1.0,
      "max_completion_tokens": 32768, "messages": [{"role": "user", "content": [
        {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,YWJj"}},
        {"type": "text", "text": "<|img|><|imgpad|><|endofimg|>Read it."}]}]})");
  EXPECT_EQ(body, expected);

  r.provider_options.reset();
  body = vllm_page_message(*vllm_config(r, "infinity-parser2-flash"), page);
  // The infinity preset uses max_tokens and temperature 0 instead, and has its own prompt.
  EXPECT_EQ(body["max_tokens"], 32768);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["messages"][0]["content"][1]["text"].get<std::string>().substr(0, 9),
            "\n- Extrac");
}

// ---- Whole calls ------------------------------------------------------------

TEST(VllmParse, ImageSentAsOnePage) {
  clear_env();
  FakeHttpServer fake;
  // A fenced list of a title and a table, sent back as the single page's answer.
  const std::string answer = "```json\n" +
                             Json::array({{{"bbox", {100, 50, 900, 150}}, {"category", "title"},
                                           {"text", "# Report"}},
                                          {{"bbox", {100, 200, 900, 600}}, {"category", "table"},
                                           {"text", "<table><tr><td>a</td><td>b</td></tr></table>"}}})
                                 .dump() +
                             "\n```";
  fake.route("POST", kPath, FakeResponse::json(200, reply(answer)));
  DocumentRequest r = test::fake_request(fake, "vllm/infinity-parser2-flash",
                                         BytesInput{make_bytes(png(640, 480)), "scan.bin"});
  // The image is still sent once. The selection is only validated (see below).
  r.pages = "2-3";  // changes nothing for an image
  r.include_raw = true;
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result) << result.error().message;

  ASSERT_EQ(fake.request_count(), 1u);
  const RecordedRequest sent = fake.requests()[0];
  // The test key from fake_request goes out as a Bearer token.
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(test::kTestKey));
  Json body = test::body_json(sent);
  EXPECT_EQ(body["model"], "infly/Infinity-Parser2-Flash");
  EXPECT_EQ(body["messages"][0]["content"][0]["image_url"]["url"],
            "data:image/png;base64," + base64_encode(png(640, 480)));

  ASSERT_EQ(result->pages.size(), 1u);
  const Page& page = result->pages[0];
  // The page size comes from the PNG header. The boxes still use the infinity 0–1000 grid:
  // 150/1000 = 0.15.
  EXPECT_EQ(page.width, 640.0);
  EXPECT_EQ(page.height, 480.0);
  ASSERT_EQ(page.blocks.size(), 2u);
  EXPECT_EQ(page.blocks[0].type, BlockType::title);
  ASSERT_TRUE(page.blocks[0].bbox);
  EXPECT_DOUBLE_EQ(page.blocks[0].bbox->x0, 0.1);
  EXPECT_DOUBLE_EQ(page.blocks[0].bbox->y1, 0.15);
  EXPECT_EQ(page.blocks[1].type, BlockType::table);
  EXPECT_EQ(page.blocks[1].text, "a b");
  EXPECT_EQ(result->model, "vllm/infinity-parser2-flash");
  EXPECT_EQ(result->usage.pages, 1u);
  EXPECT_EQ(result->metadata["vllm_served_model"], "infly/Infinity-Parser2-Flash");
  EXPECT_EQ(result->metadata["vllm_input_tokens"], 10);
  EXPECT_EQ(result->metadata["vllm_output_tokens"], 5);
  // The key is absent when no page was recovered.
  EXPECT_FALSE(result->metadata.contains("vllm_recovered_pages"));
  ASSERT_TRUE(result->raw);
  // raw holds every reply in full, one per request.
  EXPECT_EQ(*result->raw, Json::array({Json::parse(reply(answer))}));

  // Without a key the request carries no Authorization header; an invalid
  // selection still fails an image.
  r.api_key.reset();
  ASSERT_TRUE(run_sync(run_parse(r)));
  EXPECT_FALSE(fake.requests()[1].header("authorization"));
  r.pages = "x";
  EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).kind, ErrorKind::input);
  // The invalid selection fails before anything is sent, so the count stays at 2.
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST(VllmParse, PdfPagesRenderedAndSentInOrder) {
  clear_env();
  FakeHttpServer fake;
  fake.respond("POST", kPath, [](const RecordedRequest& req) {
    return FakeResponse::json(200, reply(one_item("text of page " + std::to_string(page_of(req)))));
  });
  DocumentRequest r = pdf_request(fake, 4);
  // Pages are asked for out of order but come back in ascending page order.
  r.pages = "3,1";
  auto result = run_sync(run_parse(r));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(fake.request_count(), 2u);
  ASSERT_EQ(result->pages.size(), 2u);
  EXPECT_EQ(result->pages[0].page_number, 1u);
  EXPECT_EQ(result->pages[0].markdown, "text of page 1");
  // Page 1 is 410 points wide, which is 410 pixels at 72 dpi.
  EXPECT_EQ(result->pages[0].width, 410.0);
  EXPECT_EQ(result->pages[1].page_number, 3u);
  EXPECT_EQ(result->pages[1].markdown, "text of page 3");
  EXPECT_EQ(result->pages[1].blocks[0].page_number, 3u);
  for (const RecordedRequest& req : fake.requests())
    EXPECT_TRUE(test::body_json(req)["messages"][0]["content"][0]["image_url"]["url"]
                    .get<std::string>()
                    .starts_with("data:image/png;base64,"));
  EXPECT_EQ(result->usage.pages, 2u);
  // Token counts add up across pages: 10 + 10.
  EXPECT_EQ(result->metadata["vllm_input_tokens"], 20);
}

TEST(VllmParse, WindowOfPagesInFlight) {
  clear_env();
  FakeHttpServer fake;
  std::mutex mu;
  // For each page, records whether page 1 had been answered when that page's request arrived.
  std::map<std::uint32_t, bool> first_done_at_arrival;
  std::atomic<int> open{0}, most{0};
  std::atomic<bool> first_done{false};
  fake.respond("POST", kPath, [&](const RecordedRequest& req) {
    const std::uint32_t page = page_of(req);
    {
      std::lock_guard lock(mu);
      first_done_at_arrival[page] = first_done;
    }
    int now = ++open;
    // Raises most to now unless another request already set a higher value. compare_exchange_weak
    // reloads m on failure.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
    // Page 1 is slow; the others overlap a little.
    std::this_thread::sleep_for(page == 1 ? 400ms : 20ms);
    --open;
    if (page == 1) first_done = true;
    return FakeResponse::json(200, reply(one_item("p" + std::to_string(page))));
  });
  auto result = run_sync(run_parse(pdf_request(fake, 8, Json{{"concurrency", 3}})));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LE(most.load(), 3);
  ASSERT_EQ(first_done_at_arrival.size(), 8u);
  // Pages 2 and 3 share the window with page 1; page 4 waits until page 1
  // is answered and taken.
  for (std::uint32_t page = 4; page <= 8; ++page)
    EXPECT_TRUE(first_done_at_arrival[page]) << "page " << page << " sent while page 1 was open";
  ASSERT_EQ(result->pages.size(), 8u);
  // Results keep page order whatever order the answers arrived in.
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(result->pages[i].markdown, "p" + std::to_string(i + 1));
}

TEST(VllmParse, FailedPagesAfterEveryPageWasSent) {
  clear_env();
  struct Case {
    std::set<std::uint32_t> failing;
    std::uint32_t reported;
  };
  // With two failing pages, the error reported is the lowest page number, 2.
  for (const Case& k : {Case{{3}, 3}, Case{{2, 4}, 2}}) {
    FakeHttpServer fake;
    fake.respond("POST", kPath, [&](const RecordedRequest& req) {
      const std::uint32_t page = page_of(req);
      if (k.failing.contains(page))
        return FakeResponse::json(400, R"({"message": "bad page )" + std::to_string(page) + "\"}");
      return FakeResponse::json(200, reply(one_item("ok")));
    });
    // Concurrency 2 over 5 pages. The expected request count shows that a failure does not stop
    // later pages being sent.
    auto result = run_sync(run_parse(pdf_request(fake, 5, Json{{"concurrency", 2}})));
    EXPECT_EQ(test::failure_of(result),
              test::provider_error("vllm", ErrorKind::bad_request,
                                   "bad page " + std::to_string(k.reported), false, 400));
    EXPECT_EQ(fake.request_count(), 5u);  // no retry of a 400, every page sent
  }
}

TEST(VllmParse, PageOutcomesInMetadata) {
  clear_env();
  FakeHttpServer fake;
  const std::string a = R"({"bbox": [1, 2, 3, 4], "category": "text", "text": "A"})";
  fake.respond("POST", kPath, [&](const RecordedRequest& req) {
    switch (page_of(req)) {
      case 1:  // cut off by the token limit and rescued
        // Two complete items survive the cut.
        return FakeResponse::json(200, reply("[" + a + ", " + a + ", {\"bbox\": [9", "length"));
      case 2:  // no content, fractional usage
        return FakeResponse::json(
            200, reply(nullptr, "stop", {{"prompt_tokens", 1.5}, {"completion_tokens", -2}}));
      case 3:  // plain markdown
        // Cut off as well, but it has no list to rescue, so the page is truncated and unstructured
        // without being recovered.
        return FakeResponse::json(200, reply("Just **text**", "length"));
      default:
        // An empty usage object contributes nothing to the totals.
        return FakeResponse::json(200, reply("[]", "stop", Json::object()));
    }
  });
  auto result = run_sync(run_parse(pdf_request(fake, 4)));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->pages.size(), 4u);
  EXPECT_EQ(result->pages[0].blocks.size(), 2u);
  EXPECT_TRUE(result->pages[1].blocks.empty());
  // A page with null content still gets its size from the rendered image: 400 + 10·2.
  EXPECT_EQ(result->pages[1].width, 420.0);
  EXPECT_EQ(result->pages[2].text, "Just text");
  EXPECT_TRUE(result->pages[3].blocks.empty());
  EXPECT_EQ(result->metadata["vllm_truncated_pages"], Json::array({1, 3}));
  EXPECT_EQ(result->metadata["vllm_recovered_pages"], Json::array({1}));
  EXPECT_EQ(result->metadata["vllm_unstructured_pages"], Json::array({3}));
  EXPECT_EQ(result->metadata["vllm_input_tokens"], 20);
  EXPECT_EQ(result->metadata["vllm_output_tokens"], 10);
}

TEST(VllmParse, TransportAndReplyErrors) {
  clear_env();
  // Scales waits down so retries run quickly.
  test::TimeScale fast(0.001);
  {
    // 503 is retried, 400 is not.
    FakeHttpServer fake;
    fake.route("POST", kPath,
               {FakeResponse::json(503, R"({"message": "loading"})"),
                FakeResponse::json(200, reply("[]"))});
    DocumentRequest r = test::fake_request(fake, "vllm/dots.mocr",
                                           BytesInput{make_bytes(png(28, 28)), "a.png"});
    ASSERT_TRUE(run_sync(run_parse(r)));
    // One 503, then the 200.
    EXPECT_EQ(fake.request_count(), 2u);

    fake.route("POST", kPath, FakeResponse::json(200, R"({"choices": [], "id": "x"})"));
    // A reply with no choices fails as a provider error flagged true. Only one request is made for
    // it.
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
              test::provider_error("vllm", ErrorKind::provider,
                                   R"(response has no choices: {"choices":[],"id":"x"})", true));
    EXPECT_EQ(fake.request_count(), 3u);

    // Not an image or a PDF: refused before anything is sent.
    r.input = BytesInput{make_bytes("PK\x03\x04 docx"), "report.docx"};
    // A DOCX is refused as input before anything is sent.
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
              test::provider_error("vllm", ErrorKind::input,
                                   "vllm reads images and PDFs only; 'report.docx' is neither "
                                   "(convert it to PDF first)",
                                   false));
    EXPECT_EQ(fake.request_count(), 3u);
  }
  {
    // A server that refuses connections is retried, then named.
    const test::ClosedPort refusing;
    const std::string url = refusing.url();
    DocumentRequest r;
    r.input = BytesInput{make_bytes(png(28, 28)), "a.png"};
    r.model = "vllm/dots.mocr";
    r.base_url = url + "/v1";
    // One retry is allowed, so one retry line is logged before the network error names the
    // endpoint.
    r.max_retries = 1;
    test::LogCapture logs;
    Error e = test::failure_of(run_sync(run_parse(r)));
    EXPECT_EQ(e.kind, ErrorKind::network);
    EXPECT_TRUE(e.message.starts_with("cannot reach the vLLM server at " + url +
                                      "/v1/chat/completions ("))
        << e.message;
    EXPECT_TRUE(e.message.ends_with("); start it with `vllm serve <model>` (see "
                                    "docs/providers/vllm.md) or set VLLM_BASE_URL"));
    EXPECT_EQ(logs.lines_with("retrying after transient error").size(), 1u);
  }
  {
    // pdftoppm that renders nothing.
    EnvVar program("PDFTOPPM_CMD", "true");
    FakeHttpServer fake;
    DocumentRequest r = pdf_request(fake, 1);
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))),
              test::provider_error("vllm", ErrorKind::input,
                                   "scan.pdf: no pages to parse (page selection None)", false));
    r.pages = "1";
    EXPECT_EQ(test::failure_of(run_sync(run_parse(r))).message,
              "scan.pdf: no pages to parse (page selection Some(\"1\"))");
    EXPECT_EQ(fake.request_count(), 0u);
  }
}

}  // namespace
}  // namespace vantorel

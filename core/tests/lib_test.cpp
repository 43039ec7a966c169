#include "lib.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "pricing.hpp"
#include "runtime.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// A provider whose answers the test sets, recording what it was given. Unlike
// real implementations it holds state: it exists only in this test.
class FakeProvider final : public Provider {
 public:
  explicit FakeProvider(std::string id) : id_(std::move(id)) {}

  std::string_view name() const override { return id_; }

  Task<Result<ParseResponse>> parse(DocumentRequest request, std::string model) const override {
    note(request, model);
    if (delay_ > 0ns) {
      if (swallow_cancel_) {
        try {
          co_await sleep_for(delay_);
        } catch (...) {
          co_return fail(make_error(ErrorKind::timeout, "stopped"));
        }
      } else {
        co_await sleep_for(delay_);
      }
    }
    co_return parse_answer_;
  }
  Task<Result<TextResponse>> ocr(DocumentRequest request, std::string model) const override {
    note(request, model);
    co_return ocr_answer_;
  }
  Task<Result<ExtractResponse>> extract(ExtractRequest request, std::string model) const override {
    note(request.request, model);
    co_return extract_answer_;
  }
  Task<Result<JobHandle>> submit(DocumentRequest request, std::string model) const override {
    note(request, model);
    co_return submit_answer_;
  }
  Task<Result<RetrieveStatus>> retrieve(JobHandle job, DocumentRequest request,
                                        std::string model) const override {
    note(request, model);
    seen_job_ = job;
    co_return retrieve_answer_;
  }
  Result<WebhookResult> parse_webhook(std::string_view model, const Json& payload) const override {
    seen_model_ = std::string(model);
    seen_payload_ = payload;
    return webhook_answer_;
  }

  Result<ParseResponse> parse_answer_ = fail(input_error("unset"));
  Result<TextResponse> ocr_answer_ = fail(input_error("unset"));
  Result<ExtractResponse> extract_answer_ = fail(input_error("unset"));
  Result<JobHandle> submit_answer_ = fail(input_error("unset"));
  Result<RetrieveStatus> retrieve_answer_ = fail(input_error("unset"));
  Result<WebhookResult> webhook_answer_ = fail(input_error("unset"));
  std::chrono::nanoseconds delay_{0};
  bool swallow_cancel_ = false;

  mutable int calls_ = 0;
  mutable std::string seen_model_;
  mutable std::optional<DocumentRequest> seen_request_;
  mutable std::optional<JobHandle> seen_job_;
  mutable Json seen_payload_;

 private:
  void note(const DocumentRequest& request, const std::string& model) const {
    ++calls_;
    seen_model_ = model;
    seen_request_ = request;
  }
  std::string id_;
};

ParseResponse parse_result(std::uint32_t pages) {
  ParseResponse r;
  r.id = "11111111-2222-4333-8444-555555555555";
  r.provider = "somebody";
  r.model = "somebody/else";
  r.latency_ms = 99;
  r.created_at = "2026-01-01T00:00:00.000Z";
  r.usage.pages = pages;
  r.markdown = "hello";
  r.text = "hello";
  return r;
}

DocumentRequest request_for(std::string model) {
  DocumentRequest r;
  r.input = BytesInput{make_bytes("%PDF-1.7"), "a.pdf"};
  r.model = std::move(model);
  return r;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_logging_for_tests();
    setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(install_logging("info").value());
    set_log_writer_for_tests([this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        // Without the time stamp, so lines compare whole.
        lines_.emplace_back(line.substr(line.find(' ') + 1));
      }
      lines_cv_.notify_all();
    });
    set_prices({{"reducto/standard", 0.02}}, Mode::parse);
    set_prices({{"reducto/standard", 0.004}}, Mode::ocr);
    set_prices({{"reducto/extract", 0.5}}, Mode::extract);
    reducto_ = std::make_shared<FakeProvider>("reducto");
    set_provider_for_tests("reducto", reducto_);
  }
  void TearDown() override {
    set_provider_for_tests("reducto", nullptr);
    set_log_writer_for_tests({});
    reset_logging_for_tests();
    reset_prices();
    unsetenv("NO_COLOR");
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (real time, bounded only against a hang) for `n` lines.
  bool wait_for_lines(size_t n) {
    std::unique_lock lock(mu_);
    return lines_cv_.wait_for(lock, 60s, [&] { return lines_.size() >= n; });
  }
  // The message and fields of each event, the level included.
  std::vector<std::string> events_without_latency() {
    std::vector<std::string> out;
    for (std::string l : lines()) {
      size_t at = l.find("latency_ms=");
      if (at != std::string::npos) {
        size_t end = l.find(' ', at);
        l.replace(at, end - at, "latency_ms=_");
      }
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<FakeProvider> reducto_;
  std::mutex mu_;
  std::condition_variable lines_cv_;
  std::vector<std::string> lines_;
};

TEST_F(EntryTest, ParseStampsTheResultAndLogsStartAndDone) {
  ParseResponse answer = parse_result(4);
  answer.metadata = {{"a", 2}, {"b", 3}};
  answer.raw = Json{{"service", "reply"}};
  reducto_->parse_answer_ = answer;
  reducto_->delay_ = 20ms;

  DocumentRequest request = request_for("  Reducto ");
  request.metadata = {{"a", 1}};
  auto result = run_sync(run_parse(request));
  ASSERT_TRUE(result.has_value()) << result.error().message;

  EXPECT_EQ(result->model, "reducto/standard");
  EXPECT_EQ(result->provider, "reducto");
  EXPECT_GE(result->latency_ms, 20u);
  EXPECT_EQ(result->metadata, (JsonMap{{"a", 1}, {"b", 3}}));
  EXPECT_FALSE(result->raw);
  ASSERT_TRUE(result->cost_usd);
  EXPECT_DOUBLE_EQ(*result->cost_usd, 0.08);
  EXPECT_EQ(result->id, answer.id);  // the provider's id and texts stay
  EXPECT_EQ(result->created_at, answer.created_at);

  // The provider gets the model name and the request as the caller wrote it.
  EXPECT_EQ(reducto_->seen_model_, "standard");
  EXPECT_EQ(reducto_->seen_request_->model, "  Reducto ");

  auto events = lines();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            " INFO vantorel_core: vantorel: starting mode=parse model=reducto/standard "
            "input=a.pdf (8 bytes)\n");
  EXPECT_EQ(events[1], " INFO vantorel_core: vantorel: done mode=parse model=reducto/standard "
                       "pages=4 latency_ms=" +
                           std::to_string(result->latency_ms) + " cost_usd=Some(0.08)\n");
}

TEST_F(EntryTest, CostPrecedence) {
  struct Case {
    std::optional<double> cost;
    std::optional<double> provider_cost;
    std::uint32_t pages;
    std::optional<double> expected;
    const char* shown;
  };
  const Case cases[] = {
      {0.25, 0.1, 3, 0.25, "Some(0.25)"},  // the provider's own figure is never changed
      {std::nullopt, 0.1, 3, 0.1, "Some(0.1)"},
      {std::nullopt, std::nullopt, 3, 0.06, "Some(0.06)"},
      {std::nullopt, std::nullopt, 0, 0.0, "Some(0.0)"},
      {0.0, std::nullopt, 3, 0.0, "Some(0.0)"},
  };
  for (const Case& c : cases) {
    ParseResponse answer = parse_result(c.pages);
    answer.cost_usd = c.cost;
    answer.usage.provider_cost_usd = c.provider_cost;
    reducto_->parse_answer_ = answer;
    lines_.clear();
    auto result = run_sync(run_parse(request_for("reducto")));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->cost_usd.has_value(), c.expected.has_value());
    EXPECT_DOUBLE_EQ(*result->cost_usd, *c.expected);
    EXPECT_NE(lines().back().find(std::string("cost_usd=") + c.shown), std::string::npos)
        << lines().back();
  }
}

TEST(StampTest, NoPriceGivesNoCostAndMetadataMergesInKeyOrder) {
  ParseResponse r = parse_result(5);
  r.metadata = {{"b", 3}, {"z", "provider"}};
  r.raw = Json::array();
  JsonMap caller = {{"a", 1}, {"z", "caller"}};
  ParseResponse s = stamp_parse_response(r, "acme", "no-such-model", 7, caller, true);
  EXPECT_EQ(s.model, "acme/no-such-model");
  EXPECT_EQ(s.provider, "acme");
  EXPECT_EQ(s.latency_ms, 7u);
  EXPECT_FALSE(s.cost_usd);
  EXPECT_EQ(s.metadata, (JsonMap{{"a", 1}, {"b", 3}, {"z", "caller"}}));
  EXPECT_EQ(s.raw, Json::array());  // kept on request
}

TEST_F(EntryTest, IncludeRawPassesTheProvidersRawOn) {
  ParseResponse answer = parse_result(1);
  answer.raw = Json{{"k", "v"}};
  reducto_->parse_answer_ = answer;
  DocumentRequest request = request_for("reducto");
  request.include_raw = true;
  auto result = run_sync(run_parse(request));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->raw, answer.raw);
}

TEST_F(EntryTest, ProviderErrorsGetTheProviderIdAndAFailedEvent) {
  Error limited = make_error(ErrorKind::rate_limit, "slow down", true);
  limited.status_code = 429;
  reducto_->parse_answer_ = fail(limited);
  auto result = run_sync(run_parse(request_for("reducto/standard")));
  ASSERT_FALSE(result.has_value());
  Error expected = limited;
  expected.provider = "reducto";
  EXPECT_EQ(result.error(), expected);
  EXPECT_EQ(events_without_latency().back(),
            " WARN vantorel_core: vantorel: failed mode=parse model=reducto/standard "
            "latency_ms=_ error=rate_limit_error [reducto]: slow down (HTTP 429)");

  Error named = make_error(ErrorKind::provider, "upstream broke");
  named.provider = "zorvane";
  reducto_->parse_answer_ = fail(named);
  auto kept = run_sync(run_parse(request_for("reducto")));
  EXPECT_EQ(kept.error().provider, "zorvane");
  EXPECT_NE(lines().back().find("error=provider_error [zorvane]: upstream broke"),
            std::string::npos);
}

TEST_F(EntryTest, StartEventsShowAUrlInputWithoutWhatItMayCarry) {
  reducto_->parse_answer_ = parse_result(1);
  reducto_->submit_answer_ = new_job_handle("reducto", "reducto/standard", "job-1");
  const std::string document = "JVBERi0xLjcKJeLjz9MK" + std::string(300, 'A');
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      // A data: URL is the document itself: only its scheme.
      {"data:application/pdf;base64," + document, "data:\u2026"},
      {"DATA:," + document, "data:\u2026"},
      {"mailto:someone@example.com", "mailto:\u2026"},
      {"https://user:pw@example.com/a.pdf?X-Sig=abc#p", "https://example.com/a.pdf"},
      {"s3://bucket/scans/a.pdf", "s3://bucket/scans/a.pdf"},
  };
  for (const Case& c : cases) {
    DocumentRequest request = request_for("reducto");
    request.input = UrlInput{c.url};
    ASSERT_TRUE(run_sync(run_parse(request)).has_value());
    ASSERT_TRUE(run_sync(submit_parse(request)).has_value());
  }
  auto events = lines();
  ASSERT_EQ(events.size(), std::size(cases) * 4);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events[4 * i], " INFO vantorel_core: vantorel: starting mode=parse "
                             "model=reducto/standard input=" + cases[i].shown + "\n");
    EXPECT_EQ(events[4 * i + 2], " INFO vantorel_core: vantorel: submitting job mode=parse "
                                 "model=reducto/standard input=" + cases[i].shown + "\n");
  }
}

TEST_F(EntryTest, RefusalsBeforeAnyEvent) {
  auto unknown = run_sync(run_parse(request_for("nosuch")));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ErrorKind::unsupported_model);
  EXPECT_FALSE(unknown.error().provider);

  // reducto/extract serves extract only.
  auto wrong_mode = run_sync(run_ocr(request_for("reducto/extract")));
  ASSERT_FALSE(wrong_mode.has_value());
  EXPECT_EQ(wrong_mode.error().kind, ErrorKind::unsupported_model);
  EXPECT_FALSE(wrong_mode.error().provider);

  // The schema check comes first, even before an invalid model.
  for (const Json& schema : {Json::array(), Json("text"), Json()}) {
    ExtractRequest er{request_for("nosuch"), schema};
    auto bad = run_sync(run_extract(er));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), input_error("extract: schema must be a JSON object (JSON Schema)"));
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(reducto_->calls_, 0);
}

TEST_F(EntryTest, OcrAndExtractStampWithTheirModesPrice) {
  TextResponse text;
  text.usage.pages = 10;
  text.raw = Json(1);
  text.metadata = {{"k", 1}};
  reducto_->ocr_answer_ = text;
  DocumentRequest request = request_for("reducto");
  request.metadata = {{"k", 2}};
  auto ocr = run_sync(run_ocr(request));
  ASSERT_TRUE(ocr.has_value());
  EXPECT_EQ(ocr->model, "reducto/standard");
  EXPECT_EQ(ocr->provider, "reducto");
  EXPECT_DOUBLE_EQ(*ocr->cost_usd, 0.04);
  EXPECT_FALSE(ocr->raw);
  EXPECT_EQ(ocr->metadata, (JsonMap{{"k", 2}}));

  ExtractResponse data;
  data.usage.pages = 2;
  data.data = Json{{"total", 3}};
  reducto_->extract_answer_ = data;
  auto extract = run_sync(run_extract(ExtractRequest{request_for("reducto"), Json::object()}));
  ASSERT_TRUE(extract.has_value());
  EXPECT_EQ(extract->model, "reducto/extract");
  EXPECT_EQ(reducto_->seen_model_, "extract");
  EXPECT_DOUBLE_EQ(*extract->cost_usd, 1.0);

  auto events = events_without_latency();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1],
            " INFO vantorel_core: vantorel: done mode=ocr model=reducto/standard pages=10 "
            "latency_ms=_ cost_usd=Some(0.04)");
  EXPECT_EQ(events[2],
            " INFO vantorel_core: vantorel: starting mode=extract model=reducto/extract "
            "input=a.pdf (8 bytes)");
  EXPECT_EQ(events[3],
            " INFO vantorel_core: vantorel: done mode=extract model=reducto/extract pages=2 "
            "latency_ms=_ cost_usd=Some(1.0)");

  reducto_->extract_answer_ = fail(input_error("bad schema for this service"));
  auto failed = run_sync(run_extract(ExtractRequest{request_for("reducto"), Json::object()}));
  EXPECT_EQ(failed.error().provider, "reducto");
  EXPECT_EQ(events_without_latency().back(),
            " WARN vantorel_core: vantorel: failed mode=extract model=reducto/extract "
            "latency_ms=_ error=input_error [reducto]: bad schema for this service");
}

TEST_F(EntryTest, SubmitOverwritesTheHandleFromTheRequest) {
  JobHandle made = new_job_handle("whoever", "whatever", "job-1");
  made.provider_state = Json{{"cursor", 5}};
  made.metadata = {{"provider_key", true}};
  made.base_url = "https://provider.example";
  made.include_raw = false;
  reducto_->submit_answer_ = made;

  DocumentRequest request = request_for("reducto");
  request.output = OutputKind::text;
  request.include_raw = true;
  request.metadata = {{"mine", "x"}};
  request.webhook_url = "https://hooks.example.com/done";
  auto job = run_sync(submit_parse(request));
  ASSERT_TRUE(job.has_value()) << job.error().message;
  EXPECT_EQ(job->provider, "reducto");
  EXPECT_EQ(job->model, "reducto/standard");
  EXPECT_EQ(job->job_id, "job-1");
  EXPECT_EQ(job->submitted_at, made.submitted_at);
  EXPECT_EQ(job->output, OutputKind::text);
  EXPECT_TRUE(job->include_raw);
  EXPECT_FALSE(job->base_url);  // the request has none
  EXPECT_EQ(job->provider_state, made.provider_state);
  EXPECT_EQ(job->metadata, (JsonMap{{"mine", "x"}}));
  EXPECT_EQ(reducto_->seen_model_, "standard");

  EXPECT_EQ(events_without_latency(),
            (std::vector<std::string>{
                " INFO vantorel_core: vantorel: submitting job mode=parse "
                "model=reducto/standard input=a.pdf (8 bytes)",
                " INFO vantorel_core: vantorel: job submitted model=reducto/standard "
                "job_id=job-1"}));

  request.base_url = "https://mine.example";
  auto with_base = run_sync(submit_parse(request));
  EXPECT_EQ(with_base->base_url, "https://mine.example");
}

TEST_F(EntryTest, SubmitRefusalsAndFailures) {
  for (const char* hook : {"ftp://hooks.example.com/x", "not a url"}) {
    DocumentRequest request = request_for("reducto");
    request.webhook_url = hook;
    auto job = run_sync(submit_parse(request));
    ASSERT_FALSE(job.has_value()) << hook;
    EXPECT_EQ(job.error().kind, ErrorKind::input);
    EXPECT_FALSE(job.error().provider);
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(reducto_->calls_, 0);

  reducto_->submit_answer_ = fail(make_error(ErrorKind::network, "connection reset", true));
  auto job = run_sync(submit_parse(request_for("reducto")));
  EXPECT_EQ(job.error().provider, "reducto");
  // The start event only: submit writes no failed event.
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("vantorel: submitting job"), std::string::npos);

  // Providers without a job API refuse through their base submit.
  auto none = run_sync(submit_parse(request_for("mistral")));
  EXPECT_EQ(none.error(), no_job_api_error("mistral", "ocr-latest"));
}

TEST(RetrieveRequestTest, RebuiltFromTheJobAndOptions) {
  JobHandle job = new_job_handle("reducto", "reducto/standard", "job-9");
  job.output = OutputKind::text;
  job.include_raw = true;
  job.base_url = "https://job.example";
  job.provider_state = Json{{"kind", "extract"}};
  job.metadata = {{"m", 1}};
  RetrieveOptions options;
  options.api_key = "key";
  options.timeout_secs = 5.5;
  options.max_retries = 7;

  DocumentRequest r = retrieve_request(job, options);
  ASSERT_TRUE(std::holds_alternative<UrlInput>(r.input));
  EXPECT_EQ(std::get<UrlInput>(r.input).url, "vantorel-job:job-9");
  EXPECT_EQ(r.model, "reducto/standard");
  EXPECT_EQ(r.output, OutputKind::text);
  EXPECT_TRUE(r.include_raw);
  EXPECT_EQ(r.timeout_secs, 5.5);
  EXPECT_EQ(r.max_retries, 7u);
  EXPECT_EQ(r.api_key, "key");
  EXPECT_EQ(r.base_url, "https://job.example");
  EXPECT_EQ(r.provider_options, job.provider_state);
  EXPECT_EQ(r.metadata, job.metadata);
  EXPECT_FALSE(r.pages || r.language || r.output_format || r.webhook_url);

  options.base_url = "https://options.example";
  EXPECT_EQ(retrieve_request(job, options).base_url, "https://options.example");
  job.base_url.reset();
  options.base_url.reset();
  EXPECT_FALSE(retrieve_request(job, options).base_url);
  EXPECT_EQ(retrieve_request(job, RetrieveOptions{}).timeout_secs, 120.0);
}

TEST_F(EntryTest, RetrieveOutcomes) {
  JobHandle job = new_job_handle("reducto", "reducto/standard", "job-7");
  job.submitted_at = format_rfc3339_millis(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() -
      2500);
  job.metadata = {{"from_job", 1}};
  RetrieveOptions options;
  options.base_url = "https://options.example";

  // Pending passes through, with nothing logged.
  reducto_->retrieve_answer_ = RetrieveStatus{JobPending{}};
  auto pending = run_sync(retrieve_parse(job, options));
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(std::holds_alternative<JobPending>(*pending));
  EXPECT_EQ(reducto_->seen_model_, "standard");
  EXPECT_EQ(reducto_->seen_job_->job_id, "job-7");
  EXPECT_EQ(reducto_->seen_request_->base_url, "https://options.example");
  EXPECT_TRUE(lines().empty());

  // Succeeded: latency since submission, the job's metadata, raw dropped.
  ParseResponse answer = parse_result(3);
  answer.raw = Json(1);
  reducto_->retrieve_answer_ = RetrieveStatus{JobSucceeded{answer}};
  auto done = run_sync(retrieve_parse(job, options));
  ASSERT_TRUE(done.has_value());
  const auto& response = std::get<JobSucceeded>(*done).response;
  EXPECT_GE(response.latency_ms, 2500u);
  EXPECT_LT(response.latency_ms, 60000u);
  EXPECT_EQ(response.model, "reducto/standard");
  EXPECT_EQ(response.metadata, job.metadata);
  EXPECT_FALSE(response.raw);
  EXPECT_DOUBLE_EQ(*response.cost_usd, 0.06);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0], " INFO vantorel_core: vantorel: done mode=parse model=reducto/standard "
                        "pages=3 latency_ms=" +
                            std::to_string(response.latency_ms) + " cost_usd=Some(0.06)\n");

  // A submission time that does not parse, or lies ahead, gives 0.
  for (const char* at : {"yesterday", "2999-01-01T00:00:00Z"}) {
    JobHandle odd = job;
    odd.submitted_at = at;
    auto r = run_sync(retrieve_parse(odd, options));
    EXPECT_EQ(std::get<JobSucceeded>(*r).response.latency_ms, 0u) << at;
  }

  // A failed job names the provider and the job.
  lines_.clear();
  reducto_->retrieve_answer_ = RetrieveStatus{JobFailed{make_error(ErrorKind::provider, "boom")}};
  auto failed = run_sync(retrieve_parse(job, options));
  ASSERT_TRUE(failed.has_value());
  const Error& e = std::get<JobFailed>(*failed).error;
  EXPECT_EQ(e.provider, "reducto");
  EXPECT_EQ(e.job_id, "job-7");
  EXPECT_EQ(e.message, "boom");
  Error own = make_error(ErrorKind::provider, "inner");
  own.job_id = "inner-job";
  own.provider = "other";
  reducto_->retrieve_answer_ = RetrieveStatus{JobFailed{own}};
  EXPECT_EQ(std::get<JobFailed>(*run_sync(retrieve_parse(job, options))).error, own);

  // A failed call is an Error with the provider filled in.
  reducto_->retrieve_answer_ = fail(make_error(ErrorKind::timeout, "deadline exceeded"));
  auto call = run_sync(retrieve_parse(job, options));
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().provider, "reducto");
  EXPECT_FALSE(call.error().job_id);
  EXPECT_TRUE(lines().empty());

  JobHandle unknown = job;
  unknown.model = "nosuch/model";
  auto refused = run_sync(retrieve_parse(unknown, options));
  EXPECT_EQ(refused.error().kind, ErrorKind::unsupported_model);
  EXPECT_FALSE(refused.error().provider);
}

TEST_F(EntryTest, WebhookInterpretation) {
  ParseResponse answer = parse_result(2);
  answer.raw = Json(1);
  answer.metadata = {{"reducto_x", 1}};
  JobHandle job = new_job_handle("r", "written by the parser", "job-3");
  reducto_->webhook_answer_ = WebhookResult{job, JobSucceeded{answer}};
  Json body = {{"status", "done"}};
  auto result = run_parse_webhook("REDUCTO", body);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(reducto_->seen_model_, "standard");
  EXPECT_EQ(reducto_->seen_payload_, body);
  EXPECT_EQ(result->job->provider, "reducto");
  EXPECT_EQ(result->job->model, "reducto/standard");
  EXPECT_EQ(result->job->job_id, "job-3");
  const auto& response = std::get<JobSucceeded>(result->status).response;
  EXPECT_EQ(response.latency_ms, 0u);
  EXPECT_FALSE(response.raw);
  EXPECT_EQ(response.metadata, answer.metadata);
  EXPECT_DOUBLE_EQ(*response.cost_usd, 0.04);

  reducto_->webhook_answer_ = WebhookResult{std::nullopt, JobFinished{}};
  auto finished = run_parse_webhook("reducto", body);
  EXPECT_FALSE(finished->job);
  EXPECT_TRUE(std::holds_alternative<JobFinished>(finished->status));

  // Errors come back unchanged: no provider is added.
  reducto_->webhook_answer_ = fail(input_error("not a reducto body"));
  EXPECT_EQ(run_parse_webhook("reducto", body).error(), input_error("not a reducto body"));
  EXPECT_EQ(run_parse_webhook("nosuch", body).error().kind, ErrorKind::unsupported_model);
  EXPECT_EQ(run_parse_webhook("azure", body).error(), no_job_api_error("azure", "layout"));
  EXPECT_TRUE(lines().empty());
}

TEST_F(EntryTest, UnbuiltProvidersAnswerWithAClearError) {
  // A row served as it is before its client lands, whichever rows are built.
  set_provider_for_tests("upstage", planned_provider("upstage", 0));
  auto result = run_sync(run_parse(request_for("upstage")));
  set_provider_for_tests("upstage", nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "upstage: provider not available in this build");
  EXPECT_EQ(result.error().provider, "upstage");
  EXPECT_EQ(result.error().kind, ErrorKind::unsupported_model);
}

// Waits for a spawned call's completion.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool had_result = false;
  std::optional<Error> error;
};

TEST_F(EntryTest, AbandonedCallsWriteNoEndEvent) {
  for (bool swallow : {false, true}) {
    SCOPED_TRACE(swallow ? "provider turns the stop into an error" : "stop propagates");
    lines_.clear();
    reducto_->parse_answer_ = parse_result(1);
    reducto_->delay_ = 30s;
    reducto_->swallow_cancel_ = swallow;
    auto c = std::make_shared<Completion>();
    CallHandle call = spawn_call<ParseResponse>(
        run_parse(request_for("reducto")), [c](std::optional<Result<ParseResponse>> r) {
          std::lock_guard lock(c->mu);
          c->done = true;
          c->had_result = r.has_value();
          if (r && !*r) c->error = r->error();
          c->cv.notify_all();
        });
    // Let the call start.
    ASSERT_TRUE(wait_for_lines(1));
    ASSERT_EQ(lines().size(), 1u);
    call.cancel();
    std::unique_lock lock(c->mu);
    ASSERT_TRUE(c->cv.wait_for(lock, 10s, [&] { return c->done; }));
    if (swallow) EXPECT_TRUE(c->error.has_value());
    auto events = lines();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("vantorel: starting"), std::string::npos);
  }
}

TEST_F(EntryTest, DestroyedCallsWriteNoEndEvent) {
  reducto_->parse_answer_ = parse_result(1);
  reducto_->delay_ = 30s;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_parse(request_for("reducto")), boost::asio::detached);
    // Run the call until the provider waits in it (the context then has
    // only its timer left).
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (reducto_->calls_ == 0 && !io.stopped() && std::chrono::steady_clock::now() < until)
      io.run_one_for(1s);
    ASSERT_EQ(reducto_->calls_, 1);
  }  // the pending call's frames go with the context
  auto events = lines();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("vantorel: starting"), std::string::npos);
}

TEST(CostDebugTextTest, ShortestRoundTripForms) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "None"},
      {0.015, "Some(0.015)"},
      {1.0, "Some(1.0)"},
      {0.0, "Some(0.0)"},
      {0.1 + 0.2, "Some(0.30000000000000004)"},
      {1234.5, "Some(1234.5)"},
      {0.0001, "Some(0.0001)"},
      {0.00001, "Some(1e-5)"},
      {1.5e-7, "Some(1.5e-7)"},
      {1e15, "Some(1000000000000000.0)"},
      {1e16, "Some(1e16)"},
      {1.2345e20, "Some(1.2345e20)"},
      {-2.5, "Some(-2.5)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(cost_debug_text(value), text);
}

TEST(MillisSinceTest, ReadsRfc3339WithAnyOffset) {
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string utc = format_rfc3339_millis(now_ms - 3000);
  std::uint64_t a = millis_since(utc);
  EXPECT_GE(a, 3000u);
  EXPECT_LT(a, 60000u);
  // The same instant written two hours ahead with a +02:00 offset.
  std::string plus2 = format_rfc3339_millis(now_ms - 3000 + 2 * 3600 * 1000);
  plus2.replace(plus2.size() - 1, 1, "+02:00");
  std::uint64_t b = millis_since(plus2);
  EXPECT_GE(b, 3000u);
  EXPECT_LT(b, 60000u);
  EXPECT_GT(millis_since("1970-01-01T00:00:00Z"), 1'000'000'000'000u);
  EXPECT_GT(millis_since("2020-02-29t12:00:00.123456789z"), 0u);
  for (const char* bad : {"", "yesterday", "2020-02-30T00:00:00Z", "2021-02-29T00:00:00Z",
                          "2020-01-01T24:00:00Z", "2020-01-01T00:00:00", "2020-01-01T00:00:00.Z",
                          "2020-01-01T00:00:00+0100", "2020-01-01T00:00:00Zjunk",
                          "2999-01-01T00:00:00Z", "0000-01-01T00:00:00+25:00"})
    EXPECT_EQ(millis_since(bad), 0u) << bad;
}

}  // namespace
}  // namespace vantorel

// Every road by which a provider puts text a service (or a local program)
// sent into a failure message: a text of a million characters gives a
// message of a few KiB that still starts with the road's fixed words, and a
// credential that crosses the cut is redacted before it, so none of it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "lib.hpp"
#include "local.hpp"
#include "providers/anthropic/anthropic.hpp"
#include "providers/azure/azure.hpp"
#include "providers/datalab/datalab.hpp"
#include "providers/extend/extend.hpp"
#include "providers/gemini/gemini.hpp"
#include "providers/llamaparse/llamaparse.hpp"
#include "providers/mathpix/mathpix.hpp"
#include "providers/openai/openai.hpp"
#include "providers/paddleocr/paddleocr.hpp"
#include "providers/reducto/reducto.hpp"
#include "providers/tesseract/tesseract.hpp"
#include "providers/textract/textract.hpp"
#include "providers/zorvane/zorvane.hpp"
#include "redact.hpp"
#include "support/provider_fixture.hpp"

namespace vantorel {
namespace {

using test::failure_of;
using test::FakeHttpServer;
using test::FakeResponse;

// 41 characters, registered before each road runs.
const std::string kKey = "vt-road-" + std::string(33, 'k');

// One way a failure message can quote outside text. The test builds the whole list once and runs
// each entry twice: once with a huge text and once with a short one. The name only labels the
// trace.
struct Road {
  std::string name;
  std::string fixed;  // what the message starts with
  // The message the road gives when the service's text is `text`.
  std::function<std::string(FakeHttpServer&, const std::string& text)> message;
  // Only the paddleocr road lowers this, to 500. The test places the key 20 characters before the
  // cut, so the cut must be at least 20.
  size_t cut = kServiceTextChars;  // characters of the text the message keeps
  // The document-type roads lower this to 60'000. The text must hold the lead and the 41-character
  // key, so size has to be at least cut + 21.
  size_t size = 1'000'000;         // characters of the text sent
};

// Takes the failure out of a result through failure_of and keeps only its message, which is what
// every road compares.
template <class T>
std::string message_of(const Result<T>& result) {
  return failure_of(result).message;
}

// Serialises a Json value into the text that a fake reply or a record reader takes.
std::string json(const Json& value) { return to_json_text(value); }

// A record read from JSON the way the provider reads its reply.
template <class T>
T record(const Json& value) {
  auto read = read_record<T>(json(value));
  // gtest builds the streamed message only when the check fails, so error() is read only when
  // there is no value. Cutting it to 200 characters keeps the trace short.
  EXPECT_TRUE(read.has_value()) << read.error().substr(0, 200);
  // On a failed read a default T comes back, so the current road still runs and the rest of the
  // list is not stopped.
  return read ? std::move(*read) : T{};
}

// Builds a request aimed at the fake through test::fake_request. The input defaults to PDF bytes.
DocumentRequest request_to(const FakeHttpServer& fake, std::string model,
                           DocumentInput input = test::pdf_bytes_input()) {
  DocumentRequest r = test::fake_request(fake, std::move(model), std::move(input));
  // One attempt only, so a failing scripted reply ends the run with that reply's failure instead
  // of a retry against the same route.
  r.max_retries = 0;
  return r;
}

// Waits for the parse through run_sync and returns its failure message. The caller scripts the
// fake beforehand.
std::string parse_failure(DocumentRequest r) { return message_of(run_sync(run_parse(std::move(r)))); }

// A schema with one numeric field, passed to the two extract roads.
const Json kSchema = Json::parse(R"({"type":"object","properties":{"total":{"type":"number"}}})");

std::vector<Road> roads() {
  std::vector<Road> out;
  // Returns a pointer to the road just added. It is valid only until the next push_back, so
  // callers set cut or size through it within the same statement.
  auto add = [&](std::string name, std::string fixed, auto message) {
    // cut and size keep their defaults here.
    out.push_back(Road{std::move(name), std::move(fixed), std::move(message)});
    return &out.back();
  };

  // ---- Azure
  add("azure: analysis failed", "analysis failed: InternalServerError: ",
      [](FakeHttpServer&, const std::string& t) {
        // The whole text sits in the error's message, after the code InternalServerError.
        auto op = azure::read_analyze_operation(
            json({{"status", "failed"}, {"error", {{"code", "InternalServerError"}, {"message", t}}}}));
        return azure_api_error(*op.operation).message;
      });
  // The outer message is short and fixed. The text comes in through innererror, which the message
  // shows inside parentheses after its own code.
  add("azure: inner error", "analysis failed: InvalidRequest: Bad page (InvalidPageRange: ",
      [](FakeHttpServer&, const std::string& t) {
        auto op = azure::read_analyze_operation(json(
            {{"status", "failed"},
             {"error", {{"code", "InvalidRequest"}, {"message", "Bad page"},
                        {"innererror", {{"code", "InvalidPageRange"}, {"message", t}}}}}}));
        return azure_api_error(*op.operation).message;
      });
  // Here the text is the status itself, quoted after the fixed words.
  add("azure: status", "analysis ended with status '", [](FakeHttpServer&, const std::string& t) {
    auto op = azure::read_analyze_operation(json({{"status", t}}));
    return azure_api_error(*op.operation).message;
  });

  // ---- Docling
  auto docling = [](FakeHttpServer& f, Json status, Json result) {
    // Scripts the three steps of an async conversion: the submit gives task t-1, the poll returns
    // `status`, and the result fetch returns `result`.
    f.route("POST", "/v1/convert/source/async", FakeResponse::json(200, R"({"task_id":"t-1"})"));
    f.route("GET", "/v1/status/poll/t-1", FakeResponse::json(200, json(status)));
    f.route("GET", "/v1/result/t-1", FakeResponse::json(200, json(result)));
    // Docling is reached without a key, so this uses keyless_request, with retries off as
    // request_to does.
    DocumentRequest r = test::keyless_request(f, "docling");
    r.max_retries = 0;
    return parse_failure(std::move(r));
  };
  add("docling: conversion failed", "conversion failed: ",
      [docling](FakeHttpServer& f, const std::string& t) {
        // The failure is in the polled status. The result route answers with an empty object.
        return docling(f, {{"task_status", "failure"}, {"error_message", t}}, Json::object());
      });
  add("docling: result errors", "conversion failure: ",
      [docling](FakeHttpServer& f, const std::string& t) {
        // The task succeeds but the result reports failure, and the text is its first error's
        // error_message.
        return docling(f, {{"task_status", "success"}},
                       {{"status", "failure"}, {"errors", {{{"error_message", t}}}}});
      });

  // ---- LlamaParse
  add("llamaparse: parse job", "job ERROR: PARSE_FAILED ", [](FakeHttpServer&, const std::string& t) {
    // Reads the job through the ParsingJob record first, then asks llamaparse_job_error for the
    // message.
    return llamaparse_job_error(record<llamaparse::ParsingJob>(
                                    {{"id", "j"}, {"status", "ERROR"},
                                     {"error_code", "PARSE_FAILED"}, {"error_message", t}}))
        .message;
  });
  add("llamaparse: extract job", "extract job FAILED: ", [](FakeHttpServer& f, const std::string& t) {
    // The upload gives file-1, the extract starts PENDING, and the poll of ex-1 reports FAILED
    // with the text.
    f.route("POST", "/api/v1/beta/files", FakeResponse::json(200, R"({"id":"file-1"})"));
    f.route("POST", "/api/v2/extract", FakeResponse::json(200, R"({"id":"ex-1","status":"PENDING"})"));
    f.route("GET", "/api/v2/extract/ex-1",
            FakeResponse::json(200, json({{"id", "ex-1"}, {"status", "FAILED"}, {"error_message", t}})));
    ExtractRequest r = test::fake_extract_request(f, "llamaparse/agentic", kSchema);
    r.request.max_retries = 0;
    return message_of(run_sync(run_extract(std::move(r))));
  });
  add("llamaparse: webhook event", "llamaparse webhook event '",
      [](FakeHttpServer&, const std::string& t) {
        // The event type that is not known is the text.
        return message_of(llamaparse_parse_webhook("agentic", {{"event_type", t}}));
      });

  // ---- Extend
  add("extend: parse run message", "parse run failed: OCR_ERROR: ",
      [](FakeHttpServer&, const std::string& t) {
        return extend_run_failure(record<extend::ParseRun>({{"id", "r"}, {"status", "FAILED"},
                                                            {"failureReason", "OCR_ERROR"},
                                                            {"failureMessage", t}}))
            .message;
      });
  // Without failureMessage, the reason itself is the text, right after the fixed words.
  add("extend: parse run reason", "parse run failed: ", [](FakeHttpServer&, const std::string& t) {
    return extend_run_failure(
               record<extend::ParseRun>({{"id", "r"}, {"status", "FAILED"}, {"failureReason", t}}))
        .message;
  });
  add("extend: extract run", "extract run failed: OCR_ERROR: ",
      [](FakeHttpServer& f, const std::string& t) {
        // Here the run comes back FAILED from the create call itself. No polling route is
        // scripted.
        f.route("POST", "/files/upload", FakeResponse::json(200, R"({"id":"file-3"})"));
        f.route("POST", "/extract_runs",
                FakeResponse::json(200, json({{"id", "e"}, {"status", "FAILED"},
                                              {"failureReason", "OCR_ERROR"},
                                              {"failureMessage", t}})));
        ExtractRequest r = test::fake_extract_request(f, "extend/extraction_light", kSchema);
        r.request.max_retries = 0;
        return message_of(run_sync(run_extract(std::move(r))));
      });
  add("extend: webhook event", "extend webhook event '", [](FakeHttpServer&, const std::string& t) {
    // The text is the webhook's eventType.
    return message_of(extend_parse_webhook("m", {{"eventType", t}}));
  });

  // ---- Datalab, Google Document AI, Mathpix
  add("datalab: failure", "", [](FakeHttpServer&, const std::string& t) {
    // With empty fixed words, the quoted text must open the message.
    return datalab_failure_error(t, std::nullopt).message;
  });
  add("google_documentai: document error", "", [](FakeHttpServer& f, const std::string& t) {
    // A 200 reply whose document carries an error. The text is that error's message.
    f.route("POST", "/v1/projects/p/locations/us/processors/abc:process",
            FakeResponse::json(
                200, json({{"document", {{"text", "x"}, {"error", {{"code", 13}, {"message", t}}}}}})));
    DocumentRequest r = request_to(f, "google_documentai/ocr");
    // These fill the path scripted above: project p, processor abc, location us.
    r.provider_options = Json{{"project", "p"}, {"processor_id", "abc"}, {"location", "us"}};
    return parse_failure(std::move(r));
  });
  add("mathpix: error_info message", "sys_exception: ", [](FakeHttpServer&, const std::string& t) {
    // With error_info present, its id leads and its message follows.
    return mathpix_error({{"error_info", {{"id", "sys_exception"}, {"message", t}}}})->message;
  });
  add("mathpix: error_info id", "", [](FakeHttpServer&, const std::string& t) {
    // The text as the id, so it opens the message.
    return mathpix_error({{"error_info", {{"id", t}, {"message", "m"}}}})->message;
  });
  add("mathpix: error", "", [](FakeHttpServer&, const std::string& t) {
    // A plain error string becomes the message.
    return mathpix_error({{"error", t}})->message;
  });

  // ---- Language models
  add("openai: failed response", "", [](FakeHttpServer&, const std::string& t) {
    // A response with status failed. The message is its error's message.
    return message_of(openai_read_response({{"status", "failed"}, {"error", {{"message", t}}}}));
  });
  add("openai: incomplete", "response incomplete (", [](FakeHttpServer&, const std::string& t) {
    // The incomplete reason is quoted inside parentheses.
    return message_of(
        openai_read_response({{"status", "incomplete"}, {"incomplete_details", {{"reason", t}}}}));
  });
  add("openai: refusal", "model refused: ", [](FakeHttpServer&, const std::string& t) {
    // A refusal content part inside the first output item. Its refusal text is quoted.
    return message_of(openai_read_response(
        {{"output", {{{"content", {{{"type", "refusal"}, {"refusal", t}}}}}}}}));
  });
  add("anthropic: refusal", "model refused the request (category: ",
      [](FakeHttpServer&, const std::string& t) {
        return message_of(anthropic_read_response(
            {{"stop_reason", "refusal"}, {"stop_details", {{"category", t}}}}, "emit_pages"));
      });
  // A media type comes in a header, which the client takes up to 100 KiB.
  for (std::string model : {"openai/gpt-5.6-luna", "anthropic/claude-sonnet-5"}) {
    // The part before the slash, e.g. "openai" from "openai/gpt-5.6-luna", gives each provider its
    // own name and fixed words.
    const std::string provider = model.substr(0, model.find('/'));
    add(provider + ": document type", provider + ": unsupported document type '",
        [model](FakeHttpServer& f, const std::string& t) {
          FakeResponse document;
          document.body = "x";
          // The text reaches the provider as the Content-Type of the download behind a URL input.
          document.headers = {{"Content-Type", t}};
          f.route("GET", "/doc", std::move(document));
          return parse_failure(request_to(f, model, UrlInput{f.url("/doc")}));
        })
        ->size = 60'000;
  }
  add("gemini: blocked prompt", "gemini blocked the prompt: ", [](FakeHttpServer&, const std::string& t) {
    return message_of(gemini_read_response(
        record<gemini::GenerateContentResponse>({{"promptFeedback", {{"blockReason", t}}}})));
  });
  add("gemini: finish reason", "gemini returned no text (finishReason: ",
      [](FakeHttpServer&, const std::string& t) {
        return message_of(gemini_read_response(record<gemini::GenerateContentResponse>(
            {{"candidates", {{{"finishReason", t}}}}})));
      });
  add("gemini: file processing", "files API processing failed: ",
      [](FakeHttpServer& f, const std::string& t) {
        // The upload start returns an upload URL header pointing at /session/1. That session gives
        // a file still PROCESSING, and the poll of files/f reports FAILED with the text.
        f.route("POST", "/upload/v1beta/files",
                FakeResponse::json(200, "{}").with_header("x-goog-upload-url", f.url("/session/1")));
        f.route("POST", "/session/1",
                FakeResponse::json(200, R"({"file":{"uri":"u","state":"PROCESSING","name":"files/f"}})"));
        f.route("GET", "/v1beta/files/f",
                FakeResponse::json(200, json({{"state", "FAILED"}, {"error", {{"message", t}}}})));
        // One byte past kGeminiInlineLimit, so the upload routes above are the ones used.
        std::string data(kGeminiInlineLimit + 1, 'x');
        return parse_failure(
            request_to(f, "gemini/2.5-flash", BytesInput{make_bytes(std::move(data)), "x.bin"}));
      });

  // ---- Textract
  add("textract: error reply", "InvalidParameterException: ", [](FakeHttpServer&, const std::string& t) {
    // A 400 reply whose __type ends in the exception name. As the fixed words show, the message
    // keeps only the part after '#'.
    return textract_api_error(
               400, json({{"__type", "com.amazon#InvalidParameterException"}, {"message", t}}))
        .message;
  });
  auto textract_job = [](FakeHttpServer& f, Json finished) {
    // Set by a local object that lives while this call runs.
    test::EnvVar secret("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    // Two replies on the one path, in order: the start call gets JobId j, and the next call gets
    // the finished job.
    f.route("POST", "/", {FakeResponse::json(200, R"({"JobId":"j"})"),
                          FakeResponse::json(200, json(finished))});
    DocumentRequest r = request_to(f, "textract/layout");
    // The document is named by an S3 bucket and key.
    r.provider_options = Json{{"s3_object", {{"bucket", "b"}, {"name", "k"}}}};
    return parse_failure(std::move(r));
  };
  add("textract: job status message", "job FAILED: ",
      [textract_job](FakeHttpServer& f, const std::string& t) {
        return textract_job(f, {{"JobStatus", "FAILED"}, {"StatusMessage", t}});
      });
  add("textract: job status", "job ", [textract_job](FakeHttpServer& f, const std::string& t) {
    // The status itself is the text, after "job ".
    return textract_job(f, {{"JobStatus", t}});
  });

  // ---- Upstage
  auto upstage = [](FakeHttpServer& f, Json status) {
    f.route("POST", "/v1/document-digitization/async", FakeResponse::json(200, R"({"id":"abc"})"));
    f.route("GET", "/v1/document-digitization/requests/abc", FakeResponse::json(200, json(status)));
    DocumentRequest r = request_to(f, "upstage/document-parse");
    // async true sends the request through the submit and poll routes scripted above.
    r.provider_options = Json{{"async", true}};
    return parse_failure(std::move(r));
  };
  add("upstage: request failed", "request failed: ", [upstage](FakeHttpServer& f, const std::string& t) {
    return upstage(f, {{"status", "failed"}, {"failure_message", t}});
  });
  add("upstage: batch status", "batch 0 ", [upstage](FakeHttpServer& f, const std::string& t) {
    // The request completes, but batch 0 carries the text as its status.
    return upstage(f, {{"status", "completed"}, {"batches", {{{"id", 0}, {"status", t}}}}});
  });
  add("upstage: batch failed", "batch 0 failed: ", [upstage](FakeHttpServer& f, const std::string& t) {
    // A failed batch whose failure_message is the text.
    return upstage(f, {{"status", "completed"},
                       {"batches", {{{"id", 0}, {"status", "failed"}, {"failure_message", t}}}}});
  });

  // ---- Zorvane
  add("zorvane: error reply", "busy: ", [](FakeHttpServer&, const std::string& t) {
    // A 503 with code busy. The text is the error's message.
    return zorvane_error(503, json({{"error", {{"code", "busy"}, {"message", t}}}}), std::nullopt,
                         std::nullopt)
        .message;
  });
  add("zorvane: request id header", "{} [X-Request-Id: ", [](FakeHttpServer&, const std::string& t) {
    // The body is an empty object, and the text comes as the X-Request-Id value, shown in brackets
    // after the body.
    return zorvane_error(503, "{}", std::nullopt, t).message;
  });
  add("zorvane: invalid request id", "zorvane: invalid request id '",
      [](FakeHttpServer&, const std::string& t) {
        // The text is checked as a request id, refused, and quoted after the fixed words.
        return message_of(zorvane_check_request_id(t));
      });
  auto zorvane_record = [](const Json& value) {
    // Reads the record, converts it to markdown output, and returns the failure message.
    return message_of(
        zorvane_convert_record(record<zorvane::ParseRecord>(value), OutputKind::markdown, "m"));
  };
  add("zorvane: rejected", "request rejected before it started: ",
      [zorvane_record](FakeHttpServer&, const std::string& t) {
        // A rejected request names the text as its error_code.
        return zorvane_record({{"id", "z"}, {"status", "rejected"}, {"error_code", t}});
      });
  add("zorvane: status", "request ended with status '",
      [zorvane_record](FakeHttpServer&, const std::string& t) {
        return zorvane_record({{"id", "z"}, {"status", t}});
      });
  add("zorvane: error code suffix", "request ended with status 'failed', error_code ",
      [zorvane_record](FakeHttpServer&, const std::string& t) {
        // A failed status with the text as error_code, which follows the quoted status.
        return zorvane_record({{"id", "z"}, {"status", "failed"}, {"error_code", t}});
      });
  add("zorvane: page error", "all 1 pages failed (status 'failed'): page 1: oops: ",
      [zorvane_record](FakeHttpServer&, const std::string& t) {
        // One page is in error, so all 1 pages failed. The text is that page error's message,
        // after its code.
        return zorvane_record({{"id", "z"}, {"status", "failed"},
                               {"pages", {{{"page", 1}, {"status", "error"},
                                           {"error", {{"code", "oops"}, {"message", t}}}}}}});
      });
  add("zorvane: page error reason", "all 1 pages failed (status 'failed'): page 1: oops (reason: ",
      [zorvane_record](FakeHttpServer&, const std::string& t) {
        // The same page error with reason in place of message. The reason goes inside parentheses.
        return zorvane_record({{"id", "z"}, {"status", "failed"},
                               {"pages", {{{"page", 1}, {"status", "error"},
                                           {"error", {{"code", "oops"}, {"reason", t}}}}}}});
      });

  // ---- Reducto, PaddleOCR, Unstructured
  add("reducto: job reason", "job Failed: ", [](FakeHttpServer&, const std::string& t) {
    // reducto_read_job returns a variant. For a Failed job std::get takes its Error, and it would
    // throw std::bad_variant_access if another alternative came back.
    auto state = reducto_read_job(record<reducto::JobResponse>({{"status", "Failed"}, {"reason", t}}), "j");
    return std::get<Error>(state).message;
  });
  add("paddleocr: errorMsg", "", [](FakeHttpServer&, const std::string& t) {
    // This road keeps 500 characters instead of kServiceTextChars.
    return message_of(paddleocr_read_response(200, json({{"errorCode", 500}, {"errorMsg", t}})));
  })->cut = 500;
  add("unstructured: a value the reader quotes",
      "failed to parse provider JSON: invalid type: string \"",
      [](FakeHttpServer& f, const std::string& t) {
        // page_number is given as a string. The reader refuses it and quotes the value after the
        // fixed words.
        f.route("POST", "/general/v0/general",
                FakeResponse::json(200, json({{{"type", "NarrativeText"}, {"text", "x"},
                                               {"metadata", {{"page_number", t}}}}})));
        return parse_failure(request_to(f, "unstructured"));
      });

  // ---- Local programs: their output, quoted the same way
  add("tesseract: TSV field", "tesseract: malformed TSV row 1 column 7: '",
      [](FakeHttpServer&, const std::string& t) {
        // Six fields, then the text, then five more: the text is the seventh tab-separated field,
        // reported as column 7 of row 1.
        return message_of(tesseract_parse_tsv("5\t1\t1\t1\t1\t1\t" + t + "\t0\t10\t10\t90\tword\n"));
      });
  add("tesseract: TSV row", "tesseract: malformed TSV row 1: '", [](FakeHttpServer&, const std::string& t) {
    // The whole text forms one row that does not split into fields.
    return message_of(tesseract_parse_tsv(t + "\n"));
  });
  add("local: error output excerpt", "", [](FakeHttpServer&, const std::string& t) {
    // Returns a plain string, with no result to unwrap.
    return local_output_excerpt(t);
  });
  return out;
}

TEST(FailureTexts, ServiceTextIsRedactedThenCutOnEveryRoad) {
  // A TimeScale of 0.0 is held across every road, including those that poll a job.
  test::TimeScale fast(0.0);
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    // Registered again before each road, so each road redacts the key.
    register_secret(kKey);
    // The key starts 20 characters before the cut and ends after it.
    const std::string lead(road.cut - 20, 'r');
    // With cut C, the key fills positions C-20 through C+20, and 'r' pads the text up to road.size
    // characters.
    const std::string text = lead + kKey + std::string(road.size - lead.size() - kKey.size(), 'r');
    // Redaction comes first: the 41-character key becomes the 10-character "[redacted]", so lead
    // plus that is C-10 characters, 10 more 'r' reach C, and then the ellipsis follows. Cutting
    // first would leave the key's first 20 characters visible.
    const std::string shown = lead + "[redacted]" + std::string(10, 'r') + "\u2026";
    FakeHttpServer fake;
    // A fresh fake for each road, so routes scripted for one road never answer another.
    const std::string message = road.message(fake, text);
    EXPECT_TRUE(message.starts_with(road.fixed)) << message.substr(0, 200);
    // On a mismatch, this prints 60 characters starting 10 before where the key began. std::min
    // keeps that start inside a shorter message.
    EXPECT_EQ(message.compare(road.fixed.size(), shown.size(), shown), 0)
        << message.substr(std::min(message.size(), road.fixed.size() + lead.size() - 10), 60);
    // The 300 characters of slack leave room for words after the quote while ruling out the
    // million-character text.
    EXPECT_LT(message.size(), road.fixed.size() + shown.size() + 300);
    // The key's 8-character prefix must appear nowhere, not only within the quoted span.
    EXPECT_EQ(message.find(kKey.substr(0, 8)), std::string::npos);
    // A short text stays whole.
    FakeHttpServer again;
    // A second fake, since the first holds routes scripted for the huge text.
    const std::string plain = road.message(again, "bad scan");
    // 8 is the length of "bad scan". The short text follows the fixed words whole, with no
    // ellipsis.
    EXPECT_EQ(plain.compare(0, road.fixed.size() + 8, road.fixed + "bad scan"), 0) << plain;
  }
  // Clears the registered secrets once, after every road.
  forget_secrets_for_tests();
}

// The value of field `name` in a log line whose values hold no blanks.
std::string field_of(const std::string& line, const std::string& name) {
  // Searching for a leading space and a trailing '=' keeps a name such as status from matching
  // inside job_status. A field that is absent gives an empty string.
  size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  // Skips the space and the '='. E.g. in "a job_id=x1 b=2" with name job_id, at then points at x1.
  at += name.size() + 2;
  // With no later space, find gives npos and substr takes the rest of the line.
  return line.substr(at, line.find(' ', at) - at);
}

// A log field that quotes what a service sent is shown as a message shows
// it, redacted and then cut, however long the value; the job handle keeps
// the whole id.
TEST(LogFields, ServiceValuesAreRedactedThenCutAndTheHandleKeepsTheId) {
  register_secret(kKey);
  // The key starts 20 characters before the cut and ends after it.
  const std::string lead(kServiceTextChars - 20, 'r');
  // The same layout as the roads test, with C = kServiceTextChars and a text of a million
  // characters.
  const std::string huge = lead + kKey + std::string(1'000'000 - lead.size() - kKey.size(), 'r');
  const std::string shown = lead + "[redacted]" + std::string(10, 'r') + "\u2026";
  struct Line {
    std::string message;
    std::vector<std::string> fields;  // each quoting `huge`
  };
  struct Case {
    std::string model;
    // Scripts the fake so the submit reply carries huge.
    std::function<void(FakeHttpServer&)> script;
    // Each log line expected once, found by the message it contains.
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"reducto",
       [&](FakeHttpServer& f) {
         f.route("POST", "/upload", FakeResponse::json(200, R"({"file_id":"file-1"})"));
         // The job id is the huge text.
         f.route("POST", "/parse_async", FakeResponse::json(200, json({{"job_id", huge}})));
       },
       {{"reducto: job submitted", {"job_id"}}, {"vantorel: job submitted", {"job_id"}}}},
      {"llamaparse",
       [&](FakeHttpServer& f) {
         f.route("POST", "/api/v1/parsing/upload",
                 FakeResponse::json(200, json({{"id", huge}, {"status", huge}})));
       },
       {{"llamaparse: job submitted", {"job_id", "status"}},
        {"vantorel: job submitted", {"job_id"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    FakeHttpServer fake;
    c.script(fake);
    // The capture is made after routing and just before the submit, so it is in place for the
    // lines the submit logs.
    test::LogCapture logs;
    auto handle = run_sync(submit_parse(request_to(fake, c.model)));
    ASSERT_TRUE(handle.has_value()) << error_display(handle.error());
    // The handle keeps the whole million-character id, even though the log shows it cut.
    EXPECT_EQ(handle->job_id, huge);
    for (const Line& want : c.lines) {
      SCOPED_TRACE(want.message);
      auto found = logs.lines_with(want.message);
      // Each expected message appears in exactly one captured line.
      ASSERT_EQ(found.size(), 1u);
      const std::string& line = found[0];
      // Each quoted field takes at most shown characters, so two fields allow twice that plus 300.
      EXPECT_LT(line.size(), want.fields.size() * shown.size() + 300);
      for (const std::string& name : want.fields)
        EXPECT_EQ(field_of(line, name), shown) << name << ": " << line.substr(0, 300);
      EXPECT_EQ(line.find(kKey.substr(0, 8)), std::string::npos);
    }
  }
  forget_secrets_for_tests();
}

// A URL a service names without a scheme is a URL that does not parse: the
// transport refuses it as it refuses any such URL, and it is never sent, not
// even as plain http to the host and port it seems to name.
TEST(NamedUrls, WithoutASchemeFailInTheTransportUnsent) {
  test::TimeScale fast(0.0);
  struct Case {
    std::string provider;
    // Routes the fake so that the service names `url`; the request to send.
    std::function<DocumentRequest(FakeHttpServer&, const std::string& url)> script;
  };
  const Case cases[] = {
      {"extend",
       [](FakeHttpServer& f, const std::string& url) {
         f.route("POST", "/files/upload", FakeResponse::json(200, R"({"id":"file-1"})"));
         f.route("POST", "/parse_runs",
                 FakeResponse::json(200, json({{"id", "r"}, {"status", "PROCESSED"},
                                               {"outputUrl", url}})));
         return request_to(f, "extend/parse_light");
       }},
      {"datalab",
       [](FakeHttpServer& f, const std::string& url) {
         f.route("POST", "/api/v1/convert",
                 FakeResponse::json(200, R"({"success":true,"request_id":"req-1"})"));
         f.route("GET", "/api/v1/convert/req-1",
                 FakeResponse::json(200, json({{"status", "complete"}, {"result_url", url}})));
         return request_to(f, "datalab/balanced");
       }},
      {"upstage",
       [](FakeHttpServer& f, const std::string& url) {
         f.route("POST", "/v1/document-digitization/async", FakeResponse::json(200, R"({"id":"abc"})"));
         f.route("GET", "/v1/document-digitization/requests/abc",
                 FakeResponse::json(
                     200, json({{"status", "completed"},
                                {"batches", {{{"id", 0}, {"status", "completed"},
                                              {"download_url", url}}}}})));
         DocumentRequest r = request_to(f, "upstage/document-parse");
         r.provider_options = Json{{"async", true}};
         return r;
       }},
  };
  for (const Case& c : cases) {
    // Both an IP address and a host name, each with the fake's real port, so either form would
    // reach the fake if it were sent.
    for (std::string host : {"127.0.0.1", "localhost"}) {
      FakeHttpServer fake;
      const std::string at = host + ":" + std::to_string(fake.port()) + "/out.json";
      SCOPED_TRACE(c.provider + " " + at);
      // Were it sent, the fake would answer it.
      fake.route("GET", "/out.json", FakeResponse::json(200, "{}"));
      // The query carries a value that must not reach the message. The message quotes only the
      // part before it.
      DocumentRequest r = c.script(fake, at + "?sig=s3cret");
      r.max_retries = 2;  // a retry sends nothing either
      Error e = failure_of(run_sync(run_parse(std::move(r))));
      // A network failure that counts as retryable, with no status code since nothing was
      // answered.
      EXPECT_EQ(e.kind, ErrorKind::network) << error_json(e);
      EXPECT_TRUE(e.retryable);
      EXPECT_TRUE(e.message.starts_with("invalid URL " + at + ": ")) << e.message;
      EXPECT_GT(e.message.size(), ("invalid URL " + at + ": ").size());  // the parser's reason
      // The sig value is kept out of the message.
      EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
      // The failure names the provider whose reply held the URL.
      EXPECT_EQ(e.provider, c.provider);
      EXPECT_FALSE(e.status_code);
      // The fake saw no request to /out.json, not even over plain http.
      EXPECT_TRUE(fake.requests_to("/out.json").empty());
    }
  }
}

}  // namespace
}  // namespace vantorel

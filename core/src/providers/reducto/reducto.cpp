/*
 * Runs Reducto's parse operation from settings to result. reducto_config comes first: every later
 * step reads its key, base URL, retry policy, client and a single deadline that upload, sends,
 * polling and a result URL all draw down. reducto_parse then turns the input into a document
 * reference (uploading path or bytes input) and builds the body. It posts the body either
 * synchronously with retries or as an async job polled until it ends. reducto_read_parse_response
 * fetches a result given only by URL, then reducto_convert_result maps chunks and blocks to pages.
 * Errors made here are tagged with the provider id, and with the job id once one is known.
 */
#include "providers/reducto/reducto.hpp"

#include <chrono>
#include <set>

#include "builders.hpp"
#include "document.hpp"
#include "log.hpp"
#include "options.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using reducto::Chunk;
using reducto::FullResult;
using reducto::JobResponse;
using reducto::ParseResult;
using reducto::WireBlock;
using reducto::WireParseResponse;

namespace {

// Sets the provider to "reducto" and attaches a job id when one is given, so the failure can be
// tied to its job.
Error reducto_error(ErrorKind kind, std::string message, bool retryable,
                    std::optional<std::string> job_id = std::nullopt) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kReductoId);
  e.job_id = std::move(job_id);
  return e;
}

// The level is checked first, so no field is built when debug logging is off.
void log_step(std::string_view message, std::string_view name, std::string_view value) {
  if (!log_enabled(kReductoLogTarget, LogLevel::debug)) return;
  log_event(LogLevel::debug, kReductoLogTarget, message, {service_field(name, value)});
}

// The comparison is exact and case-sensitive. Any other status keeps the poll going.
bool job_has_ended(std::string_view status) {
  return status == "Completed" || status == "Failed" || status == "Cancelled";
}

// Uses a linear lookup in which several service types share one kind: "Comment" and "Key Value"
// become text, and "Equation" becomes formula. An unknown name, or one that differs only in case,
// gives other.
BlockType block_type(std::string_view type) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  static constexpr Entry kTypes[] = {
      {"Text", BlockType::text},          {"Comment", BlockType::text},
      {"Key Value", BlockType::text},     {"Title", BlockType::title},
      {"Section Header", BlockType::section_header},
      {"List Item", BlockType::list},     {"Table", BlockType::table},
      {"Figure", BlockType::figure},      {"Header", BlockType::header},
      {"Footer", BlockType::footer},      {"Footnote", BlockType::footnote},
      {"Caption", BlockType::caption},    {"Formula", BlockType::formula},
      {"Equation", BlockType::formula},
  };
  for (const Entry& e : kTypes)
    if (e.name == type) return e.type;
  return BlockType::other;
}

double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// A block with no bbox goes to page 1 with no box. Left, top, width and height become edges
// clamped to [0, 1], so left 0.9 with width 0.2 gives a right edge of 1.0.
Block convert_block(const WireBlock& b, OutputKind output) {
  Block out;
  out.type = block_type(b.type);
  out.page_number = b.bbox ? b.bbox->page : 1;
  if (b.bbox) {
    const auto& box = *b.bbox;
    out.bbox = BBox{clamp_unit(box.left), clamp_unit(box.top), clamp_unit(box.left + box.width),
                    clamp_unit(box.top + box.height)};
  }
  // A numeric parse_confidence takes precedence. Otherwise the coarse labels "high" and "low" map
  // to 0.9 and 0.5. Any other label leaves the confidence unset.
  if (b.granular_confidence && b.granular_confidence->parse_confidence) {
    out.confidence = b.granular_confidence->parse_confidence;
  } else if (b.confidence == "high") {
    out.confidence = 0.9;
  } else if (b.confidence == "low") {
    out.confidence = 0.5;
  }
  // For text output, each block's markdown is converted to plain text here. Markdown output keeps
  // the service content as it is.
  out.content = output == OutputKind::markdown ? b.content : markdown_to_text(b.content);
  return out;
}

}  // namespace

// ---- Settings and bodies -----------------------------------------------------

Result<ReductoSettings> reducto_config(const DocumentRequest& request) {
  // A missing key fails before any client is taken or any request is made.
  auto key = resolve_api_key(request, kReductoKeyVar, kReductoId);
  if (!key) return fail(std::move(key.error()));
  ReductoSettings s;
  s.api_key = std::move(*key);
  s.base_url = resolve_base_url(request, kReductoBaseUrlVar, kReductoDefaultBaseUrl);
  s.deadline = start_deadline(request.timeout_secs);
  // The same policy serves the upload, the job post and the synchronous parse, with the request's
  // max_retries as the limit.
  s.retry = RetryPolicy{500ms, 20s, request.max_retries};
  auto client = shared_http_client();
  if (!client) return fail(std::move(client.error()));
  s.client = *client;
  return s;
}

bool reducto_wants_async(const DocumentRequest& request) {
  // Only the boolean true turns on async. The string "true", the number 1, or options that are not
  // an object keep the synchronous path.
  if (!request.provider_options || !request.provider_options->is_object()) return false;
  auto it = request.provider_options->find("async");
  return it != request.provider_options->end() && it->is_boolean() && it->get<bool>();
}

Result<Json> reducto_request_body(const DocumentRequest& request, std::string_view model,
                                  std::string_view input) {
  // Page chunking lets reducto_convert_result give each page the markdown of its own chunks, and
  // tables come back as markdown. provider_options are merged after these, so they can override
  // them.
  Json body = Json::object();
  body["input"] = std::string(input);
  body["retrieval"] = Json::object();
  body["retrieval"]["chunking"] = Json::object();
  body["retrieval"]["chunking"]["chunk_mode"] = "page";
  body["formatting"] = Json::object();
  body["formatting"]["table_output_format"] = "md";
  body["settings"] = Json::object();

  // "standard" adds nothing. "r-1" names the model in settings. "agentic" adds enhancement for
  // text and tables. Any other name fails with unsupported_model.
  if (model == "r-1") {
    body["settings"]["model"] = "r-1";
  } else if (model == "agentic") {
    Json text = Json::object();
    text["scope"] = "text";
    Json table = Json::object();
    table["scope"] = "table";
    body["enhance"] = Json::object();
    body["enhance"]["agentic"] = Json::array({std::move(text), std::move(table)});
  } else if (model != "standard") {
    return fail(make_error(ErrorKind::unsupported_model,
                           "reducto: unknown model '" + std::string(model) + "'"));
  }

  // An unreadable page selection fails the body. A missing one sends no range, so the whole
  // document is parsed.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    body["settings"]["page_range"] = reducto_page_range(*selection);
  }

  reducto_merge_options(body, request);
  return body;
}

// For example, ranges 1..3 and 5 onward give [{"start":1,"end":3},{"start":5}].
Json reducto_page_range(const PageSelection& selection) {
  Json ranges = Json::array();
  for (const PageRange& r : selection) {
    Json range = Json::object();
    range["start"] = r.first;
    if (r.last) range["end"] = *r.last;
    ranges.push_back(std::move(range));
  }
  return ranges;
}

void reducto_merge_options(Json& body, const DocumentRequest& request) {
  const auto& options = request.provider_options;
  if (!options) return;
  // "async" is removed from a copy, so the request's options stay unchanged. Options that are not
  // an object are merged as given.
  if (options->is_object() && options->contains("async")) {
    Json patch = *options;
    patch.erase("async");
    merge_json(body, patch);
  } else {
    merge_json(body, *options);
  }
}

// ---- Requests ----------------------------------------------------------------

HttpRequest reducto_http_request(const ReductoSettings& settings, std::string method,
                                 std::string_view path) {
  HttpRequest r;
  r.method = std::move(method);
  // Plain concatenation: the base URL must have no trailing "/" and every path starts with one.
  r.url = settings.base_url + std::string(path);
  r.headers.push_back({"Authorization", "Bearer " + settings.api_key});
  // The time-out is whatever remains of the shared deadline, so each later request gets a shorter
  // one.
  r.timeout = time_left(settings.deadline);
  return r;
}

Task<Result<HttpResponse>> reducto_fetch_url(const ReductoSettings& settings, std::string url,
                                             bool* failed_in_body) {
  // This GET is built by hand: it has no Authorization header and is sent without retry.
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.timeout = time_left(settings.deadline);
  co_return co_await settings.client->send(std::move(r), failed_in_body);
}

Task<Result<std::string>> reducto_upload_file(const ReductoSettings& settings,
                                              const DocumentRequest& request) {
  auto loaded = co_await load_bytes(request.input, settings.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  // An input with no bytes to load is sent as its URL text, and no upload is made.
  if (!loaded->has_value()) co_return service_document_url(std::get<UrlInput>(request.input));
  ByteBuffer bytes = std::move(**loaded);

  // The lambda rebuilds the form on each attempt, because the request and its body are moved into
  // the exchange. It captures `bytes` by reference, which stays valid in this coroutine frame
  // across retries.
  auto reply = co_await send_with_retry(
      std::string(kReductoId), settings.retry, settings.deadline, [&] {
        HttpRequest r = reducto_http_request(settings, "POST", "/upload");
        MultipartForm form;
        form.add_file("file", document_part(bytes, request.input));
        r.body = std::move(form);
        return reducto_exchange<reducto::UploadResponse>(settings, std::move(r));
      });
  if (!reply) co_return fail(std::move(reply.error()));
  log_step("reducto: uploaded", "file_id", reply->file_id);
  co_return std::move(reply->file_id);
}

Task<Result<std::string>> reducto_post_job(const ReductoSettings& settings, std::string endpoint,
                                           Json body) {
  auto reply = co_await send_with_retry(
      std::string(kReductoId), settings.retry, settings.deadline, [&] {
        // json_body reads `body` on every attempt, so each retry sends the same JSON.
        HttpRequest r = reducto_http_request(settings, "POST", "/" + endpoint);
        r.body = json_body(body);
        return reducto_exchange<reducto::AsyncParseResponse>(settings, std::move(r));
      });
  if (!reply) co_return fail(std::move(reply.error()));
  co_return std::move(reply->job_id);
}

Task<Result<JobResponse>> reducto_get_job(const ReductoSettings& settings, std::string job_id) {
  // The id is escaped as one path segment, so a "/" inside it cannot change the path.
  HttpRequest r = reducto_http_request(settings, "GET", "/job/" + percent_encode_segment(job_id));
  co_return co_await reducto_exchange<JobResponse>(settings, std::move(r));
}

ReductoJobState reducto_read_job(const JobResponse& reply, std::string_view job_id) {
  // A "Completed" status without a result is an error, marked retryable.
  if (reply.status == "Completed") {
    if (reply.result) return ReductoJobDone{*reply.result};
    return reducto_error(ErrorKind::provider, "completed job has no result", true,
                         std::string(job_id));
  }
  // The detail comes from "reason", else from error "message", else "unknown". For example: "job
  // Failed: out of credits".
  if (reply.status == "Failed" || reply.status == "Cancelled") {
    std::string detail = "unknown";
    if (reply.reason) {
      detail = service_text(*reply.reason);
    } else if (reply.error && reply.error->is_object()) {
      auto it = reply.error->find("message");
      if (it != reply.error->end() && it->is_string())
        detail = service_text(it->get_ref<const std::string&>());
    }
    return reducto_error(ErrorKind::provider, "job " + reply.status + ": " + detail, true,
                         std::string(job_id));
  }
  return JobPending{};
}

Task<Result<Json>> reducto_poll_job(const ReductoSettings& settings, std::string job_id) {
  // Polling starts at once, then waits from 1 s up to 8 s, all bounded by the operation's
  // deadline.
  PollPolicy policy{1s, 8s, std::string(kReductoId), settings.deadline};
  auto reply = co_await poll_until(
      std::move(policy), [&] { return reducto_get_job(settings, job_id); },
      [](const JobResponse& r) { return job_has_ended(r.status); });
  if (!reply) co_return fail(std::move(reply.error()));
  ReductoJobState state = reducto_read_job(*reply, job_id);
  if (auto* done = std::get_if<ReductoJobDone>(&state)) co_return std::move(done->result);
  if (auto* error = std::get_if<Error>(&state)) co_return fail(std::move(*error));
  // poll_until returns only ended jobs, and those are never pending.
  co_return fail(reducto_error(ErrorKind::provider, "job " + reply->status + ": unknown", true,
                               job_id));
}

// ---- Parse -------------------------------------------------------------------

Task<Result<ParseResponse>> reducto_parse(DocumentRequest request, std::string model) {
  auto settings = reducto_config(request);
  if (!settings) co_return fail(std::move(settings.error()));
  auto input = co_await reducto_upload_file(*settings, request);
  if (!input) co_return fail(std::move(input.error()));
  const bool async = reducto_wants_async(request);
  auto body = reducto_request_body(request, model, *input);
  if (!body) co_return fail(std::move(body.error()));

  // Starts as a failure, so either branch below can assign the reply.
  Result<WireParseResponse> reply = fail(Error{});
  if (async) {
    auto job_id = co_await reducto_post_job(*settings, "parse_async", std::move(*body));
    if (!job_id) co_return fail(std::move(job_id.error()));
    log_step("reducto: async job submitted", "job_id", *job_id);
    auto result = co_await reducto_poll_job(*settings, *job_id);
    if (!result) co_return fail(std::move(result.error()));
    // The finished job's JSON must read as a parse reply, or it fails with that job's id.
    reply = reducto_read_job_result(*result, *job_id);
  } else {
    reply = co_await send_with_retry(
        std::string(kReductoId), settings->retry, settings->deadline, [&] {
          HttpRequest r = reducto_http_request(*settings, "POST", "/parse");
          r.body = json_body(*body);
          return reducto_exchange<WireParseResponse>(*settings, std::move(r));
        });
  }
  if (!reply) co_return fail(std::move(reply.error()));
  co_return co_await reducto_read_parse_response(std::move(*reply), *settings, request,
                                                 std::move(model));
}

Result<WireParseResponse> reducto_read_job_result(const Json& result, std::string_view job_id) {
  auto reply = read_record<WireParseResponse>(result);
  if (!reply)
    return fail(reducto_error(ErrorKind::provider,
                              "unexpected job result shape: " + service_text(reply.error()), true,
                              std::string(job_id)));
  return std::move(*reply);
}

Task<Result<ParseResponse>> reducto_read_parse_response(WireParseResponse response,
                                                        const ReductoSettings& settings,
                                                        const DocumentRequest& request,
                                                        std::string model) {
  // Kept for the error paths below and for the final provider_job_id.
  const std::string job_id = response.job_id;
  // The reply as received: a "url" reply stays a "url" reply in raw.
  std::optional<Json> raw;
  // Raw is written before the chunks are moved out of `response`, so it still holds them.
  if (request.include_raw) raw = reducto::write_wire(response);

  std::vector<Chunk> chunks;
  if (auto* full = std::get_if<FullResult>(&response.result.value)) {
    chunks = std::move(full->chunks);
  } else {
    std::string url = std::get<ParseResult::Url>(response.result.value).url;
    // Once the reply has arrived, every failure carries the job id, a body
    // that breaks off too.
    auto with_job = [&](Error e) {
      e.job_id = job_id;
      return fail(std::move(e));
    };
    // Tells whether the failure came after the reply began. A failure with no reply at all keeps
    // its error without the job id.
    bool in_body = false;
    auto fetched = co_await reducto_fetch_url(settings, std::move(url), &in_body);
    if (!fetched) {
      if (in_body) co_return with_job(std::move(fetched.error()));
      co_return fail(std::move(fetched.error()));
    }
    auto text = read_checked_body(std::move(*fetched), kReductoId);
    if (!text) co_return with_job(std::move(text.error()));
    auto result = read_record<ParseResult>(std::string_view(*text));
    if (!result) co_return with_job(response_shape_error(kReductoId, result.error(), *text));
    // A result URL must lead to a full result. A second URL is not followed.
    auto* fetched_full = std::get_if<FullResult>(&result->value);
    if (fetched_full == nullptr)
      co_return with_job(
          reducto_error(ErrorKind::provider, "result URL returned another URL", true));
    chunks = std::move(fetched_full->chunks);
  }

  auto converted = reducto_convert_result(response, std::move(chunks), request.output, model);
  if (!converted) co_return fail(std::move(converted.error()));
  converted->provider_job_id = job_id;
  converted->raw = std::move(raw);
  co_return std::move(*converted);
}

Result<ParseResponse> reducto_convert_result(const WireParseResponse& response,
                                             std::vector<Chunk> chunks, OutputKind output,
                                             std::string_view model) {
  std::vector<Block> blocks;
  // Markdown of the chunks that lie on one page, which is better than the
  // blocks joined when the service gives it.
  std::map<std::uint32_t, std::string> chunk_markdown;
  for (Chunk& chunk : chunks) {
    // A chunk's pages come from its blocks' boxes. Blocks without a box count toward no page.
    std::set<std::uint32_t> pages;
    for (const WireBlock& b : chunk.blocks)
      if (b.bbox) pages.insert(b.bbox->page);
    for (const WireBlock& b : chunk.blocks) blocks.push_back(convert_block(b, output));
    // Chunk markdown is used only when every boxed block lies on one page and the content is not
    // blank. Chunks spanning pages contribute only their blocks. Two chunks on page 3 are joined
    // as "A\n\nB".
    if (pages.size() == 1 && !is_blank(chunk.content)) {
      auto [it, fresh] = chunk_markdown.try_emplace(*pages.begin(), chunk.content);
      if (!fresh) {
        it->second += "\n\n";
        it->second += chunk.content;
      }
    }
  }

  // No page sizes are given. A page with chunk markdown takes that markdown, and its text, in
  // place of the one built from blocks.
  std::vector<Page> pages = pages_from_blocks(std::move(blocks), PageSizes{});
  for (Page& page : pages) {
    auto it = chunk_markdown.find(page.page_number);
    if (it == chunk_markdown.end()) continue;
    page.markdown = std::move(it->second);
    page.text = markdown_to_text(page.markdown);
    chunk_markdown.erase(it);
  }
  // Any page number with chunk markdown that pages_from_blocks did not produce is appended after
  // the others, in ascending order.
  for (auto& [number, markdown] : chunk_markdown) {
    Page page;
    page.page_number = number;
    page.text = markdown_to_text(markdown);
    page.markdown = std::move(markdown);
    pages.push_back(std::move(page));
  }
  // For text output, each page's markdown is replaced by its text, so both fields hold plain text.
  if (output == OutputKind::text)
    for (Page& page : pages) page.markdown = page.text;

  Usage usage;
  // Defaults to the number of pages built here. A non-zero num_pages from the service replaces it.
  usage.pages = static_cast<std::uint32_t>(pages.size());
  if (response.usage) {
    if (response.usage->num_pages != 0) usage.pages = response.usage->num_pages;
    usage.credits = response.usage->credits;
  }

  // The model is named with a "reducto/" prefix, e.g. "reducto/agentic".
  auto result = new_parse_response(std::string(kReductoId), "reducto/" + std::string(model),
                                   std::move(pages), usage);
  if (!result) return result;
  // Duration and studio link are copied only when the service sent them.
  if (response.duration) result->metadata["reducto_duration_s"] = *response.duration;
  if (response.studio_link) result->metadata["reducto_studio_link"] = *response.studio_link;
  return result;
}

// ---- The provider --------------------------------------------------------------

ProviderHandle reducto_provider() {
  // Binds the operations to provider "reducto" for the provider table.
  return provider_from_functions({.id = kReductoId,
                                  .parse = reducto_parse,
                                  .extract = reducto_extract,
                                  .submit = reducto_submit,
                                  .retrieve = reducto_retrieve,
                                  .parse_webhook = reducto_parse_webhook});
}

}  // namespace vantorel

/*
 * Sends one document to a docling-serve server and turns its reply into a ParseResponse.
 * docling_parse resolves the base URL, key, deadline and retry policy into a DoclingSettings that
 * every helper reads, builds the conversion body, then takes three steps in a fixed order: submit
 * to the asynchronous endpoint with retries, poll the status endpoint until a final task_status,
 * and fetch the result with retries. Every request passes through docling_exchange, which reads
 * the reply as JSON; only the submission turns a refused connection into a hint on starting a
 * server. The result's document.json_content goes to docling_document_pages, while status, timing,
 * confidence and per-item errors go into the response metadata.
 */
#include "providers/docling/docling.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <variant>

#include "http.hpp"
#include "log.hpp"
#include "retry.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;

namespace {

// Container image named only in the connection hint below.
constexpr std::string_view kImage = "quay.io/docling-project/docling-serve";

// Settings of one parse call, read by reference from the request lambdas, so it must outlive every
// awaited request; client stays null until docling_parse sets it just before the submission.
struct DoclingSettings {
  std::string base_url;
  std::optional<std::string> api_key;
  Deadline deadline;
  RetryPolicy retry;
  HttpClient* client = nullptr;
};

// Tags the error with the provider id and, when known, the server's task id, so a failure can be
// matched to its task on the server.
Error docling_error(std::string message, std::optional<std::string> job_id = std::nullopt) {
  Error e = make_error(ErrorKind::provider, std::move(message), true);
  e.provider = std::string(kDoclingId);
  e.job_id = std::move(job_id);
  return e;
}

// The timeout is the time left on the shared deadline when the request is built, so each retry or
// later poll gets a shorter timeout than the first attempt.
HttpRequest docling_http_request(const DoclingSettings& s, std::string method, std::string path) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = s.base_url + path;
  if (s.api_key) r.headers.push_back({"X-Api-Key", *s.api_key});
  r.timeout = time_left(s.deadline);
  return r;
}

// One request and its JSON reply (its size in `body_bytes` when asked). On
// the submission a refused connection gets a message on how to start a
// server.
Task<Result<Json>> docling_exchange(const DoclingSettings& s, HttpRequest request,
                                    bool connect_hint, std::uint64_t* body_bytes = nullptr) {
  auto reply = co_await s.client->send(std::move(request));
  if (!reply) {
    // Only the submission passes connect_hint; polls and the result fetch hand back the transport
    // error unchanged.
    if (connect_hint && is_connect_failure(reply.error())) {
      Error e = make_error(ErrorKind::network,
                           "cannot reach docling-serve (" + reply.error().message +
                               "); start one (`docker run -p 5001:5001 " + std::string(kImage) +
                               "` or `pip install docling-serve && docling-serve run`) or set " +
                               std::string(kDoclingBaseUrlVar),
                           true);
      e.provider = std::string(kDoclingId);
      co_return fail(std::move(e));
    }
    co_return fail(std::move(reply.error()));
  }
  // Recorded before read_json consumes the reply; the result fetch uses it to size the table
  // budget.
  if (body_bytes != nullptr) *body_bytes = reply->body.size();
  co_return read_json<Json>(std::move(*reply), kDoclingId);
}

// Ends polling on the four terminal states; any other value, a missing or non-string task_status,
// or a non-object reply keeps polling.
bool is_final_status(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("task_status");
  if (it == reply.end() || !it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  return s == "success" || s == "partial_success" || s == "failure" || s == "skipped";
}

// The returned pointer points into `value` and is valid only while it lives.
const std::string* string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Joins a non-empty error_message and any non-null "failure" (as JSON text) with "; ", e.g. "bad
// pdf" and {"code":3} give "conversion failed: bad pdf; {"code":3}" after service_text.
Error conversion_failed(const Json& status, const std::string& task_id) {
  std::vector<std::string> parts;
  if (auto it = status.find("error_message");
      it != status.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    parts.push_back(it->get<std::string>());
  if (auto it = status.find("failure"); it != status.end() && !it->is_null())
    parts.push_back(to_json_text(*it));
  std::string detail =
      parts.empty() ? "task_status=failure with no message" : service_text(join(parts, "; "));
  return docling_error("conversion failed: " + detail, task_id);
}

// Each entry of "errors" becomes its string error_message, or else the whole entry as JSON text; a
// missing or non-array "errors" gives an empty list.
std::vector<std::string> result_errors(const Json& result) {
  std::vector<std::string> out;
  auto it = result.find("errors");
  if (it == result.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (e.is_object()) {
      auto m = e.find("error_message");
      if (m != e.end() && m->is_string()) {
        out.push_back(m->get<std::string>());
        continue;
      }
    }
    out.push_back(to_json_text(e));
  }
  return out;
}

Task<Result<Json>> docling_poll_task(const DoclingSettings& s, const std::string& task_id) {
  PollPolicy policy{500ms, 5s, std::string(kDoclingId), s.deadline};
  // The lambda builds a fresh request on each poll, so its timeout follows the remaining deadline;
  // it captures `s` and `task_id` by reference, both held by the caller across the whole poll.
  co_return co_await poll_until(
      std::move(policy),
      [&] {
        return docling_exchange(
            s, docling_http_request(s, "GET", "/v1/status/poll/" + percent_encode_segment(task_id)),
            false);
      },
      is_final_status);
}

}  // namespace

std::optional<std::string> docling_api_key(const DocumentRequest& request) {
  std::optional<std::string> key = request.api_key;
  if (!key) {
    if (const char* value = std::getenv(std::string(kDoclingKeyVar).c_str())) key = value;
  }
  // A blank key counts as no key even when it came from the request, so api_key "  " sends no
  // header although DOCLING_API_KEY is set.
  if (key && is_blank(*key)) return std::nullopt;
  return key;
}

std::string docling_base_url(const DocumentRequest& request) {
  // A blank request base_url goes straight to the default and skips DOCLING_BASE_URL.
  if (request.base_url && is_blank(*request.base_url)) return std::string(kDoclingDefaultBaseUrl);
  return resolve_base_url(request, kDoclingBaseUrlVar, kDoclingDefaultBaseUrl);
}

Json docling_options(const DocumentRequest& request, const std::optional<PageSelection>& pages) {
  Json options = Json::object();
  options["to_formats"] = Json::array({"json"});
  options["image_export_mode"] = "placeholder";
  options["include_images"] = false;
  if (pages && !pages->empty()) {
    // The server takes one range: the hull of the selection. The conversion
    // drops the pages in its gaps.
    std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
    std::int64_t last = 0;
    bool open = false;
    // Example: ranges 2-3 and 7-9 give first 2 and last 9, so page_range is [2, 9].
    for (const PageRange& r : *pages) {
      first = std::min(first, r.first);
      if (r.last)
        last = std::max<std::int64_t>(last, *r.last);
      else
        open = true;
    }
    // An open-ended range makes the hull open too, sent as the largest int64.
    if (open) last = std::numeric_limits<std::int64_t>::max();
    options["page_range"] = Json::array({static_cast<std::int64_t>(first), last});
  }
  if (request.language) options["ocr_lang"] = Json::array({*request.language});
  return options;
}

Json docling_request_body(const DocumentRequest& request, Json options,
                          const LoadedDocument& document) {
  Json source = Json::object();
  // A URL goes as an "http" source only while nothing was loaded; docling_parse never loads URL
  // inputs, so there they always go this way.
  if (const auto* url = std::get_if<UrlInput>(&request.input); url && !document) {
    source["kind"] = "http";
    source["url"] = service_document_url(*url);
  } else {
    source["kind"] = "file";
    // With no loaded bytes the file source carries an empty Base64 string.
    source["base64_string"] = document && *document ? base64_encode(**document) : std::string();
    source["filename"] = document_file_name(request.input);
  }
  Json body = Json::object();
  body["options"] = std::move(options);
  body["sources"] = Json::array({std::move(source)});
  return body;
}

Task<Result<ParseResponse>> docling_parse(DocumentRequest request, std::string model) {
  DoclingSettings s;
  s.base_url = docling_base_url(request);
  s.api_key = docling_api_key(request);
  if (s.api_key) register_credential(*s.api_key);
  s.deadline = start_deadline(request.timeout_secs);
  s.retry = RetryPolicy{500ms, 20s, request.max_retries};

  std::optional<PageSelection> selection;
  // A bad page selection fails before any network work.
  if (request.pages) {
    auto parsed = parse_page_selection(*request.pages);
    if (!parsed) co_return fail(std::move(parsed.error()));
    selection = std::move(*parsed);
  }

  Json options = docling_options(request, selection);
  // provider_options are merged into the defaults built above; a non-object is refused before any
  // request.
  if (request.provider_options) {
    if (!request.provider_options->is_object())
      co_return fail(input_error(
          "docling: provider_options must be an object (docling-serve `options`)"));
    merge_json(options, *request.provider_options);
  }

  // The server fetches a URL itself; anything else goes inline.
  LoadedDocument document;
  if (!std::holds_alternative<UrlInput>(request.input)) {
    auto loaded = co_await load_bytes(request.input, s.deadline);
    if (!loaded) co_return fail(std::move(loaded.error()));
    document = std::move(*loaded);
  }
  // The body is serialized once and reused by every submission attempt; the loaded bytes are
  // released next, since the body already holds their Base64 copy.
  const std::string body =
      to_json_text(docling_request_body(request, std::move(options), document));
  document.reset();

  // The client is taken only after the body is built, so input errors fail without one.
  auto client = shared_http_client();
  if (!client) co_return fail(std::move(client.error()));
  s.client = *client;

  // Each attempt builds its request anew, so its timeout reflects the time left.
  auto submitted = co_await send_with_retry(std::string(kDoclingId), s.retry, s.deadline, [&] {
    HttpRequest r = docling_http_request(s, "POST", "/v1/convert/source/async");
    r.body = JsonBody{body};
    return docling_exchange(s, std::move(r), true);
  });
  if (!submitted) co_return fail(std::move(submitted.error()));
  const std::string* task = string_member(*submitted, "task_id");
  if (task == nullptr)
    co_return fail(docling_error("no task_id in " + body_snippet(to_json_text(*submitted))));
  const std::string task_id = *task;
  if (log_enabled(kDoclingLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kDoclingLogTarget, "docling: task submitted",
              {service_field("task_id", task_id)});

  // Polling has no retry wrapper here; a failing poll ends the parse.
  auto status = co_await docling_poll_task(s, task_id);
  if (!status) co_return fail(std::move(status.error()));
  // Only "failure" stops here; "partial_success" and "skipped" go on to the result fetch, whose
  // own "status" decides.
  if (const std::string* st = string_member(*status, "task_status"); st && *st == "failure")
    co_return fail(conversion_failed(*status, task_id));

  // Holds the body size of the last attempt that got a reply.
  std::uint64_t reply_bytes = 0;
  auto result = co_await send_with_retry(std::string(kDoclingId), s.retry, s.deadline, [&] {
    return docling_exchange(
        s, docling_http_request(s, "GET", "/v1/result/" + percent_encode_segment(task_id)),
        false, &reply_bytes);
  });
  if (!result) co_return fail(std::move(result.error()));
  // A non-object result is read as an empty object: its state stays "success" and it then fails
  // for lacking json_content.
  static const Json kNoObject = Json::object();
  const Json& reply = result->is_object() ? *result : kNoObject;

  std::string state = "success";
  if (auto it = reply.find("status"); it != reply.end() && it->is_string())
    state = it->get<std::string>();
  std::vector<std::string> errors = result_errors(reply);
  if (state == "failure" || state == "skipped")
    co_return fail(docling_error(
        "conversion " + state + ": " +
        (errors.empty() ? "status=" + state : service_text(join(errors, "; ")))));

  const Json* json_content = nullptr;
  if (auto doc = reply.find("document"); doc != reply.end() && doc->is_object())
    if (auto jc = doc->find("json_content"); jc != doc->end() && jc->is_object())
      json_content = &*jc;
  if (json_content == nullptr)
    co_return fail(docling_error("result has no document.json_content"));

  std::vector<Page> pages =
      docling_document_pages(*json_content, request.output, selection, reply_bytes);
  Usage usage;
  // Counts every page produced, including sized pages that got no blocks.
  usage.pages = static_cast<std::uint32_t>(pages.size());
  auto response = new_parse_response(std::string(kDoclingId), "docling/" + model,
                                     std::move(pages), usage);
  if (!response) co_return fail(std::move(response.error()));
  response->provider_job_id = task_id;
  response->metadata["docling_status"] = state;
  if (auto it = reply.find("processing_time"); it != reply.end() && it->is_number())
    response->metadata["docling_processing_time_s"] = *it;
  if (auto it = reply.find("confidence"); it != reply.end() && it->is_object())
    response->metadata["docling_confidence"] = *it;
  if (!errors.empty()) response->metadata["docling_errors"] = errors;
  // Moved last because `reply` refers into `*result`; moving earlier would empty what the metadata
  // reads.
  if (request.include_raw) response->raw = std::move(*result);
  co_return std::move(*response);
}

ProviderHandle docling_provider() {
  return provider_from_functions({.id = kDoclingId,
                                  .parse = docling_parse});
}

}  // namespace vantorel

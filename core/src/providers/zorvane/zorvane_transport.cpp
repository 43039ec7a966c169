// Every exchange with the Zorvane service: the sender with its Retry-After
// handling and error composition, the parse endpoints, result parts, and the
// document reference with the upload to the service's upload URL.
#include <algorithm>
#include <utility>

#include "http.hpp"
#include "log.hpp"
#include "providers/zorvane/zorvane.hpp"
#include "retry.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// Provider errors made here are retryable.
Error zorvane_provider_error(std::string message) {
  return with_provider(make_error(ErrorKind::provider, std::move(message), true), kZorvaneId);
}

// Shortest round-trip digits, without a fractional part when there is none.
std::string number_text(double value) {
  // -0 compares equal to 0, so the assignment turns it into +0.
  if (value == 0) value = 0;  // no "-0"
  std::string text = format_double(value);
  // Example: a formatted "2.0" becomes "2", while "2.5" stays as it is.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// Allows only tab and printable ASCII. One control or non-ASCII byte drops the whole request id.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// Only zero or positive values count.
std::optional<double> reply_retry_after(const HttpResponse& reply) {
  // A negative Retry-After is discarded as if absent.
  auto seconds = retry_after_seconds(reply);
  if (!seconds || *seconds < 0) return std::nullopt;
  return *seconds;
}

std::optional<std::string> reply_request_id(const HttpResponse& reply) {
  auto id = reply.header("x-request-id");
  if (!id || !is_visible_ascii(*id)) return std::nullopt;
  return std::string(*id);
}

// has_more true with an integer cursor that fits 64 signed bits: the next
// part's cursor; anything else ends the result.
std::optional<std::int64_t> next_cursor(const Json& reply) {
  // Example: {"has_more": true, "next_cursor": 5} gives 5. has_more false, missing or not a
  // boolean, or a cursor that is not an integer, ends the result.
  if (!reply.is_object()) return std::nullopt;
  auto more = reply.find("has_more");
  if (more == reply.end() || !more->is_boolean() || !more->get<bool>()) return std::nullopt;
  auto cursor = reply.find("next_cursor");
  if (cursor == reply.end()) return std::nullopt;
  // An unsigned value above the signed 64-bit maximum ends the result instead of wrapping.
  if (cursor->is_number_unsigned()) {
    auto u = cursor->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (cursor->is_number_integer()) return cursor->get<std::int64_t>();
  return std::nullopt;
}

// PUT of the bytes to the upload URL: no credential, no content type, the
// system's retries (a Retry-After is not waited for here).
Task<Result<void>> put_upload(const ZorvaneConfig& config, std::string url, ByteBuffer bytes) {
  // The lambda captures by reference, which holds because send_with_retry is awaited before this
  // frame ends.
  co_return co_await send_with_retry(
      config.provider, config.retry, config.deadline, [&]() -> Task<Result<void>> {
        HttpRequest request = service_request(config, "PUT", url);
        request.body = BytesBody{bytes, {}, true};
        // The flag is set on the request itself, repeating the URL check the caller made earlier.
        request.secure_or_loopback_only = true;
        auto reply = co_await config.client->send(std::move(request));
        if (!reply) co_return fail(std::move(reply.error()));
        // A non-2xx reply becomes an error whose message is prefixed "upload PUT failed: ".
        auto body = read_checked_body(std::move(*reply), kZorvaneId);
        if (!body) {
          Error e = std::move(body.error());
          e.message = "upload PUT failed: " + e.message;
          co_return fail(std::move(e));
        }
        co_return Result<void>{};
      });
}

}  // namespace

// Example: the body {"error":{"code":"c","message":"m"}} with Retry-After 2 and request id "r"
// gives "c: m (Retry-After: 2s) [X-Request-Id: r]".
Error zorvane_error(std::uint16_t status, std::string_view body,
                    std::optional<double> retry_after, std::optional<std::string> request_id) {
  // Kind, retryable flag and the generic message come from the status.
  Error e = error_from_response(kZorvaneId, status, body);

  std::optional<std::string> code, message;
  // Set whenever code is set, so the dereferences in the insufficient_credits branch hold.
  const Json* error_object = nullptr;
  auto parsed = read_json_value(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_object()) {
      error_object = &*it;
      if (auto c = it->find("code"); c != it->end() && c->is_string()) code = c->get<std::string>();
      if (auto m = it->find("message"); m != it->end() && m->is_string())
        message = m->get<std::string>();
    }
  }
  // When the body carries neither code nor message, the generic message from the status stays.
  if (code && message) {
    e.message = service_text(*code) + ": " + service_text(*message);
  } else if (message) {
    e.message = service_text(*message);
  } else if (code) {
    e.message = service_text(*code);
  }

  // Comparing the optional is false when no code was read.
  if (code == "insufficient_credits") {
    auto required = error_object->find("required_usd");
    auto available = error_object->find("available_usd");
    if (required != error_object->end() && required->is_number() &&
        available != error_object->end() && available->is_number())
      e.message += " (required_usd: " + number_text(required->get<double>()) +
                   ", available_usd: " + number_text(available->get<double>()) + ")";
  }
  // Added whenever the service sent one, even if no wait follows.
  if (retry_after) e.message += " (Retry-After: " + number_text(*retry_after) + "s)";
  if (request_id) e.message += " [X-Request-Id: " + service_text(*request_id) + "]";
  return e;
}

Task<Result<Json>> zorvane_send(const ZorvaneConfig& config, std::string method, std::string url,
                                std::optional<Json> body) {
  // Serialised once, outside the lambda, so every retry sends the same text.
  std::optional<std::string> body_text;
  if (body) body_text = to_json_text(*body);
  // Lives outside the lambda, so the count carries across tries.
  std::uint32_t attempt = 0;
  co_return co_await send_with_retry(
      config.provider, config.retry, config.deadline, [&]() -> Task<Result<Json>> {
        HttpRequest request = service_request(config, method, url);
        request.headers.push_back({"authorization", "Bearer " + config.api_key});
        request.headers.push_back({"accept", "application/json"});
        if (body_text) request.body = JsonBody{*body_text};

        std::optional<double> retry_after;
        Result<Json> result;
        auto reply = co_await config.client->send(std::move(request));
        if (!reply) {
          result = fail(with_provider(std::move(reply.error()), kZorvaneId));
        } else if (reply->status >= 200 && reply->status <= 299) {
          // A 2xx reply returns at once, with no Retry-After handling.
          co_return read_json<Json>(std::move(*reply), kZorvaneId);
        } else {
          // Read only from non-2xx replies, and only for them.
          retry_after = reply_retry_after(*reply);
          result = fail(
              zorvane_error(reply->status, reply->body, retry_after, reply_request_id(*reply)));
        }

        // The service's Retry-After comes before the back-off, and only
        // before a retry that will be made.
        if (!result && retry_after && is_transient(result.error()) &&
            attempt < config.retry.max_retries) {
          // The wait is capped by kZorvaneMaxRetryAfter and by the time left before the deadline.
          auto wait = std::min({seconds_to_wait(*retry_after, kZorvaneMaxRetryAfter),
                                time_remaining(config.deadline)});
          if (log_enabled(kZorvaneLogTarget, LogLevel::info))
            log_event(LogLevel::info, kZorvaneLogTarget, "zorvane: honouring Retry-After",
                      {{"wait", format_duration(wait)}});
          co_await sleep_for(wait);
        }
        // Counts tries, so the check above can compare against config.retry.max_retries and skip
        // the sleep once no retry is left.
        ++attempt;
        co_return result;
      });
}

Task<Result<Json>> zorvane_post_parse(const ZorvaneConfig& config, Json body) {
  co_return co_await zorvane_send(config, "POST", config.base_url + "/v1/parse", std::move(body));
}

// Ids must be 1 to 64 ASCII letters, digits or hyphens, so they go into the URL path without
// encoding.
Result<void> zorvane_check_request_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64 &&
            std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
  if (ok) return {};
  return fail(with_provider(input_error("zorvane: invalid request id '" + service_text(id) + "'"),
                            kZorvaneId));
}

// A missing or empty id is a retryable provider error with a body snippet, while a malformed id is
// an input error.
Result<std::string> zorvane_response_id(const Json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("id");
    if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      std::string id = it->get<std::string>();
      if (auto ok = zorvane_check_request_id(id); !ok) return fail(std::move(ok.error()));
      return id;
    }
  }
  // The snippet lets the odd reply be seen in the error.
  return fail(zorvane_provider_error("parse response carried no id; body starts: " +
                                     body_snippet(to_json_text(reply))));
}

Task<Result<Json>> zorvane_get_parse(const ZorvaneConfig& config, std::string id,
                                     std::optional<std::string> expand,
                                     std::optional<std::int64_t> cursor) {
  if (auto ok = zorvane_check_request_id(id); !ok) co_return fail(std::move(ok.error()));
  // The id is checked and the expand texts are fixed: nothing to encode.
  std::string url = config.base_url + "/v1/parse/" + id;
  // Example: expand E with cursor 5 gives "?expand=E&cursor=5"; a cursor without expand gives
  // "?cursor=5".
  if (expand) url += "?expand=" + *expand;
  if (cursor) url += (expand ? "&cursor=" : "?cursor=") + std::to_string(*cursor);
  co_return co_await zorvane_send(config, "GET", std::move(url), std::nullopt);
}

// Fetches the first reply without a cursor, then follows cursors. Each part is merged into that
// first reply by zorvane_read_part, whose copied has_more and next_cursor drive the next turn.
Task<Result<Json>> zorvane_fetch_parts(const ZorvaneConfig& config, std::string id,
                                       std::string expand) {
  auto first = co_await zorvane_get_parse(config, id, expand, std::nullopt);
  if (!first) co_return fail(std::move(first.error()));
  Json record = std::move(*first);
  for (int parts = 0;; ++parts) {
    auto cursor = next_cursor(record);
    if (!cursor) co_return record;
    // The first reply is not counted. After kZorvaneMaxParts further parts, a reply that still
    // points onward fails the fetch.
    if (parts == kZorvaneMaxParts)
      co_return fail(zorvane_provider_error("result of request " + id + " did not end after " +
                                            std::to_string(kZorvaneMaxParts) + " parts"));
    auto part = co_await zorvane_get_parse(config, id, expand, *cursor);
    if (!part) co_return fail(std::move(part.error()));
    zorvane_read_part(record, *part);
  }
}

Task<Result<Json>> zorvane_upload_file(const ZorvaneConfig& config, const DocumentRequest& request,
                                       const LoadedDocument& document) {
  // With no loaded bytes, a URL input becomes a url reference; any other input gives an empty
  // object.
  if (!document || !*document) {
    Json ref = Json::object();
    if (const auto* url = std::get_if<UrlInput>(&request.input)) ref["url"] = service_document_url(*url);
    co_return ref;
  }
  const ByteBuffer& bytes = *document;
  auto type = zorvane_check_type(*bytes, request.input);
  if (!type) co_return fail(std::move(type.error()));

  // Uploads when the document exceeds the inline limit. A boolean provider_options.upload
  // overrides this either way; any other value is ignored.
  bool upload = bytes->size() > kZorvaneMaxInlineBytes;
  if (const auto& options = request.provider_options; options && options->is_object()) {
    auto it = options->find("upload");
    if (it != options->end() && it->is_boolean()) upload = it->get<bool>();
  }
  // Inline documents go in base64 with the sniffed type.
  if (!upload) {
    Json ref = Json::object();
    ref["data"] = base64_encode(*bytes);
    ref["mime_type"] = std::move(*type);
    co_return ref;
  }

  // The upload slot request has no body.
  auto reply = co_await zorvane_send(config, "POST", config.base_url + "/v1/uploads", std::nullopt);
  if (!reply) co_return fail(std::move(reply.error()));
  auto slot = read_record<zorvane::UploadWire>(*reply);
  if (!slot)
    co_return fail(zorvane_provider_error("unexpected upload response: " + slot.error() +
                                          "; body starts: " + body_snippet(to_json_text(*reply))));
  // An absent or zero max_bytes skips the check.
  if (slot->max_bytes && *slot->max_bytes != 0 && bytes->size() > *slot->max_bytes)
    co_return fail(with_provider(
        input_error("zorvane: the document is " + std::to_string(bytes->size()) +
                    " bytes; uploads take at most " + std::to_string(*slot->max_bytes)),
        kZorvaneId));
  // The document goes only where it travels encrypted, or stays on this host.
  auto scheme = parse_url_scheme(slot->upload_url);
  // Anything other than http or https, or a URL that is neither secure nor loopback, fails before
  // any bytes are sent.
  if (!scheme || (*scheme != "http" && *scheme != "https") ||
      !is_secure_or_loopback(slot->upload_url))
    co_return fail(zorvane_provider_error("upload response carried no usable upload_url"));

  if (auto put = co_await put_upload(config, slot->upload_url, bytes); !put)
    co_return fail(std::move(put.error()));
  if (log_enabled(kZorvaneLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kZorvaneLogTarget, "zorvane: uploaded",
              {service_field("upload_id", slot->upload_id), {"bytes", std::to_string(bytes->size())}});
  Json ref = Json::object();
  // Only the upload id is returned; the URL and bytes are not part of the reference.
  ref["upload_id"] = std::move(slot->upload_id);
  co_return ref;
}

}  // namespace vantorel

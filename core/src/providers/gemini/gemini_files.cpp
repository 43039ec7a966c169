// The document of a Gemini call: loaded or downloaded, checked against the
// ceiling, typed from its bytes, and kept inline or uploaded through the
// Files API (resumable upload in two requests, then the file's state polled).
#include <chrono>
#include <string>
#include <utility>

#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "providers/gemini/gemini.hpp"
#include "retry.hpp"
#include "strings.hpp"
#include "vlm.hpp"

namespace vantorel {

using namespace std::chrono_literals;

namespace {

Error ceiling_error(std::uint64_t length) {
  return input_error("gemini: document is " + std::to_string(length) + " bytes, above the " +
                     std::to_string(kGeminiCeiling) + "-byte ceiling Vantorel will buffer");
}

Error gemini_error(std::string message) {
  Error e = make_error(ErrorKind::provider, std::move(message), true);
  e.provider = std::string(kGeminiId);
  return e;
}

struct Download {
  std::string body;
  std::optional<std::string> type;
};

// One GET of the caller's URL, repeated on transient failures. The body is
// capped at the ceiling, so a larger document never fills memory.
Task<Result<Download>> download(const GeminiConfig& config, const std::string& url) {
  const ServiceSettings& s = config.service;
  co_return co_await send_with_retry(
      s.provider, s.retry, s.deadline, [&]() -> Task<Result<Download>> {
        HttpRequest get;
        get.url = url;
        get.timeout = time_left(s.deadline);
        get.max_body_bytes = kGeminiCeiling;
        auto reply = co_await s.client->send(std::move(get));
        if (!reply) {
          if (is_body_too_large(reply.error()))
            co_return fail(input_error("gemini: document is larger than " +
                                       std::to_string(kGeminiCeiling) +
                                       " bytes, the ceiling Vantorel will buffer"));
          co_return fail(std::move(reply.error()));
        }
        if (reply->status < 200 || reply->status > 299)
          co_return fail(error_from_response(s.provider, reply->status,
                                             body_snippet(to_valid_utf8(reply->body))));
        auto type = reply_media_type(*reply, false);
        co_return Download{std::move(reply->body), std::move(type)};
      });
}

// A Files API name ("files/abc") in a path: each segment percent-encoded,
// so a name from a reply can never leave the files collection or add a
// query.
std::string file_name_path(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out += percent_encode_segment(name.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

}  // namespace

const std::string& gemini_mime_type(const GeminiDocument& document) {
  return std::visit([](const auto& d) -> const std::string& { return d.mime_type; }, document);
}

Task<Result<GeminiDocument>> gemini_prepare_document(const GeminiConfig& config,
                                                     const DocumentRequest& request) {
  // A path's size is known before it is read: a file above the ceiling is
  // never loaded.
  if (std::holds_alternative<PathInput>(request.input)) {
    const DocumentInput& input = request.input;
    auto size = co_await run_blocking([&input] { return path_input_size(input); });
    if (size && *size > kGeminiCeiling) co_return fail(ceiling_error(*size));
  }
  auto loaded = co_await load_bytes(request.input, config.service.deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));

  ByteBuffer bytes;
  std::string fallback;
  if (*loaded) {
    bytes = std::move(**loaded);
    fallback = mime_from_file_name(request.input);
  } else if (const auto* u = std::get_if<UrlInput>(&request.input)) {
    // The loader lets s3 and gs through; only http and https are fetched.
    if (auto ok = check_fetch_url(u->url, false); !ok) co_return fail(std::move(ok.error()));
    auto got = co_await download(config, u->url);
    if (!got) co_return fail(std::move(got.error()));
    if (got->body.empty())
      co_return fail(input_error("gemini: " + url_for_message(u->url) + " returned an empty body"));
    const auto& t = got->type;
    fallback = t && !t->empty() && *t != "application/octet-stream" && *t != "binary/octet-stream"
                   ? *t
                   : mime_from_file_name(request.input);
    bytes = make_bytes(std::move(got->body));
  } else {
    co_return fail(input_error("gemini: no document bytes"));
  }

  if (bytes->size() > kGeminiCeiling) co_return fail(ceiling_error(bytes->size()));
  std::string mime = sniff_content_type(*bytes, fallback);
  if (bytes->size() <= kGeminiInlineLimit) co_return GeminiInline{std::move(mime), std::move(bytes)};

  auto uri = co_await gemini_upload_file(config, bytes, mime, document_file_name(request.input));
  if (!uri) co_return fail(std::move(uri.error()));
  if (log_enabled(kGeminiLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kGeminiLogTarget, "gemini: uploaded via Files API",
              {service_field("uri", *uri), {"bytes", std::to_string(bytes->size())}});
  co_return GeminiFile{std::move(mime), std::move(*uri)};
}

HttpRequest gemini_upload_request(const ServiceSettings& settings, const std::string& upload_url,
                                  const ByteBuffer& bytes, const std::string& mime_type) {
  HttpRequest r = service_request(settings, "POST", upload_url);
  r.headers = {{"X-Goog-Upload-Offset", "0"}, {"X-Goog-Upload-Command", "upload, finalize"}};
  r.body = BytesBody{bytes, mime_type};
  // The URL is the service's word, the bytes ours: https or loopback only,
  // but for the caller's own gateway, and only while the hops stay on it.
  r.secure_or_loopback_only = true;
  r.exempt_origin = settings.base_url;
  return r;
}

Task<Result<std::string>> gemini_upload_file(const GeminiConfig& config, const ByteBuffer& bytes,
                                             std::string mime_type, std::string display_name) {
  const ServiceSettings& s = config.service;
  const std::string start_url =
      s.base_url + "/upload/" + std::string(kGeminiApiVersion) + "/files";
  const Json start_body = {{"file", {{"display_name", display_name}}}};

  // 1. Start: the reply names the URL the bytes go to.
  auto upload_url = co_await send_with_retry(
      s.provider, s.retry, s.deadline, [&]() -> Task<Result<std::string>> {
        HttpRequest r = service_request(s, "POST", start_url);
        r.headers = {{"x-goog-api-key", s.api_key},
                     {"X-Goog-Upload-Protocol", "resumable"},
                     {"X-Goog-Upload-Command", "start"},
                     {"X-Goog-Upload-Header-Content-Length", std::to_string(bytes->size())},
                     {"X-Goog-Upload-Header-Content-Type", mime_type},
                     {"content-type", "application/json"}};
        r.body = json_body(start_body);
        auto reply = co_await s.client->send(std::move(r));
        if (!reply) co_return fail(std::move(reply.error()));
        auto header = reply->header("x-goog-upload-url");
        std::optional<std::string> url;
        if (header && is_visible_ascii(*header)) url = std::string(*header);
        auto body = read_checked_body(std::move(*reply), s.provider);
        if (!body) co_return fail(std::move(body.error()));
        if (!url) co_return fail(gemini_error("files API start returned no x-goog-upload-url header"));
        co_return std::move(*url);
      });
  if (!upload_url) co_return fail(std::move(upload_url.error()));

  // 2. All bytes in one request, finalized with it; a retry sends them again
  // from offset 0 to the same URL. The key stays with the API's own host.
  auto envelope = co_await send_with_retry(
      s.provider, s.retry, s.deadline, [&]() -> Task<Result<gemini::FileEnvelope>> {
        co_return co_await service_exchange<gemini::FileEnvelope>(
            s, gemini_upload_request(s, *upload_url, bytes, mime_type));
      });
  if (!envelope) co_return fail(std::move(envelope.error()));

  // 3. Ready at once, or polled until the service has processed it.
  gemini::FileInfo& file = envelope->file;
  if (!file.uri) co_return fail(gemini_error("files API returned no file uri"));
  if (!file.state || *file.state == "ACTIVE") co_return std::move(*file.uri);
  if (!file.name) co_return fail(gemini_no_file_name_error());

  const std::string state_url =
      s.base_url + "/" + std::string(kGeminiApiVersion) + "/" + file_name_path(*file.name);
  PollPolicy policy{500ms, 5s, s.provider, s.deadline};
  auto polled = co_await poll_until(
      policy,
      [&]() -> Task<Result<gemini::FileInfo>> {
        HttpRequest r = service_request(s, "GET", state_url);
        r.headers = {{"x-goog-api-key", s.api_key}};
        co_return co_await service_exchange<gemini::FileInfo>(s, std::move(r));
      },
      [](const gemini::FileInfo& info) {
        return info.state && (*info.state == "ACTIVE" || *info.state == "FAILED");
      });
  if (!polled) co_return fail(std::move(polled.error()));
  if (*polled->state == "FAILED")
    co_return fail(gemini_error("files API processing failed: " +
                                (polled->error ? service_text(polled->error->message)
                                               : std::string())));
  co_return std::move(*file.uri);
}

}  // namespace vantorel

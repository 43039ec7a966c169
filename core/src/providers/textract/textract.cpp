/*
 * Talks to Amazon Textract. textract_config builds a TextractConfig from the request and the
 * environment, and its credentials, region, host and path are what each SigV4 signature covers, so
 * it must run before any call. Bytes go to the synchronous DetectDocumentText or AnalyzeDocument
 * call. An S3 object goes to an asynchronous job that is started, polled until it leaves
 * IN_PROGRESS, then paged through by NextToken. Every request passes through textract_exchange: it
 * signs, sends with retries, checks the status, reads the record and rejects page numbers above
 * 3,000. A page selection is applied afterwards, by dropping the blocks of unselected pages.
 */
#include "providers/textract/textract.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "document.hpp"
#include "log.hpp"
#include "service.hpp"
#include "redact.hpp"
#include "sigv4.hpp"
#include "options.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using textract::GetResponse;
using textract::StartResponse;
using textract::WireBlock;
using textract::WireResponse;

namespace {

// The same string is sent as the header, the body's content type and a signed header, so the three
// must stay identical or the signature will not match.
constexpr std::string_view kContentType = "application/x-amz-json-1.1";
// Textract's synchronous operations take documents of up to 10 MB.
constexpr std::uint64_t kMaxDownloadBytes = 10ull << 20;
// The page size asked of each Get call on a job; further results come back through NextToken.
constexpr std::uint32_t kMaxResults = 1000;

// Tags the error with the provider id, so callers can tell which provider failed.
Error textract_error(ErrorKind kind, std::string message, bool retryable = false) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kTextractId);
  return e;
}

// Checks the level first, so log_event does no work when debug logging is off.
void log_debug(std::string_view message, LogField field) {
  if (!log_enabled(kTextractLogTarget, LogLevel::debug)) return;
  log_event(LogLevel::debug, kTextractLogTarget, message, {std::move(field)});
}

// True only for bytes that start with "%PDF-"; TIFF and image inputs give false.
bool is_pdf(std::string_view bytes) { return bytes.size() >= 5 && bytes.starts_with("%PDF-"); }

// Builds the x-amz-target value, e.g. "DetectDocumentText" gives "Textract.DetectDocumentText".
std::string target_of(std::string_view operation) {
  return "Textract." + std::string(operation);
}

// ASCII capitals only; decides whether the endpoint must be rebuilt with a lower-case host.
bool has_upper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// Textract reads documents of up to 3,000 pages: a larger page number is a
// broken reply, and must not drive the page loops of the conversion.
constexpr std::uint32_t kMaxPages = 3000;

// Checks the metadata's page count first, then each block's page, and returns the first number
// above the limit, e.g. metadata pages 3001 gives 3001. Blocks without a page are not checked.
std::optional<std::uint32_t> page_above_limit(const std::vector<WireBlock>& blocks,
                                              const std::optional<textract::DocumentMetadata>& m) {
  if (m && m->pages > kMaxPages) return m->pages;
  for (const WireBlock& b : blocks)
    if (b.page && *b.page > kMaxPages) return *b.page;
  return std::nullopt;
}

template <class T>
std::optional<std::uint32_t> reply_page_above_limit(const T& reply) {
  // A start reply carries only a job id, with no blocks or metadata to check.
  if constexpr (std::is_same_v<T, StartResponse>) {
    return std::nullopt;
  } else {
    return page_above_limit(reply.blocks, reply.document_metadata);
  }
}

// Room for a reply's blocks, counted from their "BlockType" members before
// they are read: a list that grows while it fills holds its old and new
// storage at once, on top of the reply text. A real block takes far more
// than 64 bytes of text, which bounds the room a forged reply can ask for.
std::size_t expected_blocks(std::string_view body) {
  // Each match of the quoted member name counts one block; the search resumes just past the match,
  // so no hit is counted twice.
  constexpr std::string_view kMember = "\"BlockType\"";
  std::size_t n = 0;
  const char* p = body.data();
  const char* end = p + body.size();
  while (const void* hit = memmem(p, static_cast<std::size_t>(end - p), kMember.data(), kMember.size())) {
    ++n;
    p = static_cast<const char*>(hit) + kMember.size();
  }
  // For example, a 6,400-byte body with 500 matches reserves 100, since 6,400 / 64 = 100.
  return std::min(n, body.size() / 64);
}

// One signed POST of `body`, retried on transient failures, the 2xx reply
// read as T. Every attempt signs afresh and re-sends the same bytes.
template <class T>
Task<Result<T>> textract_exchange(const TextractConfig& config, std::string target,
                                  ByteBuffer body) {
  // The lambda captures by reference and builds a new HttpRequest on every attempt; `body` is the
  // one buffer that every attempt signs and sends.
  co_return co_await send_with_retry(
      std::string(kTextractId), config.retry, config.deadline, [&]() -> Task<Result<T>> {
        HttpRequest r;
        r.method = "POST";
        r.url = config.endpoint;
        r.headers.push_back({"content-type", std::string(kContentType)});
        r.headers.push_back({"x-amz-target", target});
        // SigV4 dates are whole seconds; taking the clock per attempt keeps a retry after a delay
        // from carrying an old signature time.
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        // Signs exactly the bytes placed in r.body below; signing and sending different bytes
        // would fail verification.
        for (auto& h : sigv4_sign(config, target, *body, now)) r.headers.push_back(std::move(h));
        r.body = BytesBody{body, std::string(kContentType)};
        // Each attempt gets only what is left of the whole call's deadline, not a fresh timeout.
        r.timeout = time_left(config.deadline);
        r.secure_or_loopback_only = true;
        auto reply = co_await config.client->send(std::move(r));
        if (!reply) co_return fail(std::move(reply.error()));
        // A non-2xx reply is mapped by its Textract error code, which decides the kind and whether
        // send_with_retry tries again.
        if (reply->status < 200 || reply->status > 299)
          co_return fail(textract_api_error(reply->status, reply->body));
        T record{};
        // Only records with a blocks list reserve room; the requires-clause skips StartResponse.
        if constexpr (requires { record.blocks; })
          record.blocks.reserve(expected_blocks(reply->body));
        if (auto read = read_record_into(std::string_view(reply->body), record); !read)
          co_return fail(response_shape_error(kTextractId, read.error(), reply->body));
        if (auto page = reply_page_above_limit(record)) {
          // What the reply says, not a glitch: asking again reads it again.
          Error e = response_shape_error(kTextractId,
                                         "page " + std::to_string(*page) +
                                             " is above Textract's limit of " +
                                             std::to_string(kMaxPages) + " pages",
                                         reply->body);
          // Cleared so that send_with_retry does not repeat a request whose answer will be the
          // same.
          e.retryable = false;
          co_return fail(std::move(e));
        }
        // The text is done with: free it before the records travel on.
        std::string().swap(reply->body);
        co_return std::move(record);
      });
}

// Serializes the JSON once; every retry re-sends these same bytes.
Task<Result<WireResponse>> textract_sync_call(const TextractConfig& config, std::string target,
                                              const Json& body) {
  co_return co_await textract_exchange<WireResponse>(config, std::move(target),
                                                     make_bytes(to_json_text(body)));
}

// FeatureTypes is set only when features were asked for, and Queries is placed under QueriesConfig
// as given; with neither, the body asks for plain text detection.
void add_features(Json& body, const std::vector<std::string>& feature_types,
                  const std::optional<Json>& queries) {
  if (!feature_types.empty()) body["FeatureTypes"] = feature_types;
  if (queries) {
    body["QueriesConfig"] = Json::object();
    body["QueriesConfig"]["Queries"] = *queries;
  }
}

// A range with no `last` is open-ended: for {2..4, 7..}, page 5 is false and page 9 is true. An
// empty selection selects no page.
bool page_selected(const PageSelection& selection, std::uint32_t page) {
  for (const PageRange& r : selection)
    if (r.first <= page && (!r.last || page <= *r.last)) return true;
  return false;
}

}  // namespace

// ---- Configuration ------------------------------------------------------------

Result<TextractConfig> textract_config(const DocumentRequest& request) {
  // Steps run in order: credentials, region, endpoint, s3_object, extra options, pages, then
  // retry, deadline and client. The first failure is returned.
  TextractConfig c;
  std::optional<std::string> request_key;
  // A blank api_key is ignored; a non-blank one is trimmed and replaces only the key id.
  if (request.api_key && !is_blank(*request.api_key))
    request_key = std::string(trim_space(*request.api_key));

  // The secret is read first, so the message for its absence can explain that api_key cannot
  // supply it.
  auto secret = env_var_nonempty("AWS_SECRET_ACCESS_KEY");
  if (!secret)
    return fail(textract_error(
        ErrorKind::authentication,
        std::string("no credentials for textract: set AWS_SECRET_ACCESS_KEY") +
            (request_key ? " (api_key overrides AWS_ACCESS_KEY_ID only — the secret always "
                           "comes from the environment)"
                         : "")));
  c.secret_access_key = std::move(*secret);

  // The request's key wins over AWS_ACCESS_KEY_ID.
  auto key_id = request_key ? request_key : env_var_nonempty("AWS_ACCESS_KEY_ID");
  if (!key_id)
    return fail(textract_error(ErrorKind::authentication,
                               "no credentials for textract: set AWS_ACCESS_KEY_ID and "
                               "AWS_SECRET_ACCESS_KEY (or pass api_key for the key id)"));
  c.access_key_id = std::move(*key_id);
  // The session token is optional and is sent as a header when present.
  c.session_token = env_var_nonempty("AWS_SESSION_TOKEN");
  // The secret never travels, but the key id and token do, and the signed
  // header names all three: none may come back in a message.
  register_secret(c.secret_access_key);
  // The key id is no secret to keep for the process, but the call masks it.
  register_secret(c.access_key_id, Hold::call);
  if (c.session_token) register_secret(*c.session_token);

  // Only an object is searched for region and s3_object; a non-object provider_options still
  // becomes extra_options below.
  const Json* options = request.provider_options && request.provider_options->is_object()
                            ? &*request.provider_options
                            : nullptr;
  std::optional<std::string> region;
  if (options) {
    auto it = options->find("region");
    if (it != options->end() && it->is_string()) region = it->get<std::string>();
  }
  // Precedence: a string "region" option, then AWS_REGION, then AWS_DEFAULT_REGION, then
  // us-east-1. A non-string region option is ignored.
  if (!region) region = env_var_nonempty("AWS_REGION");
  if (!region) region = env_var_nonempty("AWS_DEFAULT_REGION");
  if (!region) region = "us-east-1";
  // Checked before the region is placed into the default host name.
  if (auto ok = check_region_name(kTextractId, "region", *region); !ok)
    return fail(std::move(ok.error()));
  c.region = std::move(*region);

  const std::string default_endpoint = "https://textract." + c.region + ".amazonaws.com";
  // A base URL from the request or kTextractBaseUrlVar replaces the regional endpoint.
  const std::string base = resolve_base_url(request, kTextractBaseUrlVar, default_endpoint);
  auto parts = parse_url_parts(base + "/");
  if (!parts)
    return fail(input_error("invalid textract base URL '" + url_for_message(base) +
                            "': " + parts.error()));
  if (parts->host.empty())
    return fail(input_error("textract base URL '" + url_for_message(base) + "' has no host"));
  // Signed requests may carry a session token: only over TLS, or to this
  // machine (local services and tests).
  if (!is_secure_or_loopback(base + "/"))
    return fail(textract_error(ErrorKind::input,
                               "textract base URL '" + url_for_message(base) +
                                   "' must use https (plain http only to a loopback host)"));
  const bool default_port = !parts->port || (parts->scheme == "https" && *parts->port == "443") ||
                            (parts->scheme == "http" && *parts->port == "80");
  c.host = ascii_lower(parts->host);
  if (!default_port) c.host += ":" + *parts->port;
  // The signed path is the parsed path of base + "/", so the endpoint and the signature agree on
  // the trailing slash.
  c.path = parts->path;
  // The client sends the host as written; the signed host is lower case, so
  // the endpoint must say it that way too.
  c.endpoint = has_upper(parts->host) ? parts->scheme + "://" + c.host + c.path : base + "/";

  if (options) {
    auto it = options->find("s3_object");
    if (it != options->end() && !it->is_null()) {
      // Both bucket and name must be strings; a "version" member is optional and is read only when
      // the job body is built.
      bool ok = it->is_object() && it->contains("bucket") && (*it)["bucket"].is_string() &&
                it->contains("name") && (*it)["name"].is_string();
      if (!ok)
        return fail(textract_error(ErrorKind::input,
                                   "provider_options.s3_object must be an object with string "
                                   "'bucket' and 'name' keys"));
      c.s3_object = *it;
    }
  }
  // Everything else in provider_options is merged into the request bodies; region and s3_object
  // are removed because they are used here.
  if (request.provider_options) {
    Json extra = *request.provider_options;
    if (extra.is_object()) {
      extra.erase("region");
      extra.erase("s3_object");
      if (!extra.empty()) c.extra_options = std::move(extra);
    } else {
      c.extra_options = std::move(extra);
    }
  }

  // A malformed page selection fails the whole call before anything is sent.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    c.pages = std::move(*selection);
  }

  // The retry delays are fixed here; the retry count comes from the request.
  c.retry = RetryPolicy{500ms, 20s, request.max_retries};
  // Started here, so one deadline covers the whole call: download, sending, job polling and
  // paging.
  c.deadline = start_deadline(request.timeout_secs);
  auto client = shared_http_client();
  if (!client) return fail(std::move(client.error()));
  c.client = *client;
  return c;
}

// Signs three headers (content-type, host, x-amz-target), an empty query and the SHA-256 hex of
// the body. config.host must equal the Host the client sends, which is why the endpoint is
// lower-cased to match.
std::vector<HttpHeader> sigv4_sign(const TextractConfig& config, std::string_view target,
                                   std::string_view body, std::chrono::sys_seconds now) {
  const std::string payload_hash = hex_lower(sha256(body));
  SigV4Request request;
  request.method = "POST";
  request.path = config.path;
  request.query = "";
  request.headers = {{"content-type", std::string(kContentType)},
                     {"host", config.host},
                     {"x-amz-target", std::string(target)}};
  request.payload_hash = payload_hash;
  request.sign_payload_hash = true;
  request.service = "textract";
  request.region = config.region;
  request.time = now;
  SigV4Credentials credentials{config.access_key_id, config.secret_access_key,
                               config.session_token};
  return sigv4_sign_request(request, credentials).headers;
}

// ---- Errors and the single-page rule ---------------------------------------------

Error textract_api_error(std::uint16_t status, std::string_view body) {
  std::optional<std::string> code;
  std::string detail;
  auto parsed = read_json_value(body);
  const bool object = parsed && parsed->is_object();
  if (object) {
    const Json& v = *parsed;
    // "__type" is preferred; "code" is read only when "__type" is absent.
    const char* code_key = v.contains("__type") ? "__type" : "code";
    if (auto it = v.find(code_key); it != v.end() && it->is_string()) {
      std::string full = it->get<std::string>();
      // Keeps the text after the last '#' or '.', e.g.
      // "com.amazonaws.textract#ThrottlingException" gives "ThrottlingException".
      size_t cut = full.find_last_of("#.");
      code = cut == std::string::npos ? full : full.substr(cut + 1);
    }
  }
  // A body that is not JSON, or that has no string code, gets the shared generic mapping.
  if (!code) return error_from_response(kTextractId, status, body);

  const Json& v = *parsed;
  // A present "message" wins even when it is not a string, in which case a snippet of the body is
  // used; "Message" counts only when it is a string.
  if (auto it = v.find("message"); it != v.end()) {
    detail = it->is_string() ? service_text(it->get_ref<const std::string&>()) : body_snippet(body);
  } else if (auto up = v.find("Message"); up != v.end() && up->is_string()) {
    detail = service_text(up->get_ref<const std::string&>());
  } else {
    detail = body_snippet(body);
  }

  static constexpr std::string_view kAuth[] = {
      "IncompleteSignature",         "InvalidClientTokenId",
      "AccessDeniedException",       "ExpiredTokenException",
      "InvalidSignatureException",   "UnrecognizedClientException",
      "MissingAuthenticationTokenException"};
  static constexpr std::string_view kThrottle[] = {"ThrottlingException", "RequestLimitExceeded",
                                                   "LimitExceededException",
                                                   "ProvisionedThroughputExceededException"};
  static constexpr std::string_view kServer[] = {"InternalFailure", "InternalServerError",
                                                 "ServiceUnavailable"};
  auto in = [&](const auto& list) {
    for (std::string_view c : list)
      if (c == *code) return true;
    return false;
  };
  // Authentication codes are not retried. Throttling and server codes are retried. Any other code
  // on a 4xx is bad_request. An unknown code on a 5xx falls back to the generic mapping.
  std::optional<std::pair<ErrorKind, bool>> kind;
  if (in(kAuth)) {
    kind = {ErrorKind::authentication, false};
  } else if (in(kThrottle)) {
    kind = {ErrorKind::rate_limit, true};
  } else if (in(kServer)) {
    kind = {ErrorKind::provider, true};
  } else if (status >= 400 && status <= 499) {
    kind = {ErrorKind::bad_request, false};
  }
  if (!kind) return error_from_response(kTextractId, status, body);
  // The message reads "Code: detail", and the HTTP status is kept alongside.
  Error e = textract_error(kind->first, service_text(*code) + ": " + detail, kind->second);
  e.status_code = status;
  return e;
}

std::optional<std::uint32_t> textract_pdf_page_count(std::string_view bytes) {
  if (!is_pdf(bytes)) return std::nullopt;
  // Besides the ASCII white-space bytes, 133 and 160 are also skipped as spaces.
  auto is_space = [](unsigned char c) {
    return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160;
  };
  auto skip_space = [&](size_t q) {
    while (q < bytes.size() && is_space(static_cast<unsigned char>(bytes[q]))) ++q;
    return q;
  };
  std::uint64_t pages = 0;
  // Counts each "/Type" followed, after spaces, by "/Page" and no letter or digit: "/Type /Page"
  // counts, "/Type/Pages" does not, since 's' follows.
  for (size_t at = bytes.find("/Type"); at != std::string_view::npos;
       at = bytes.find("/Type", at + 5)) {
    size_t q = skip_space(at + 5);
    if (bytes.substr(q, 5) != "/Page") continue;
    size_t after = q + 5;
    if (after == bytes.size() || !is_ascii_alnum(bytes[after])) ++pages;
  }
  // Page objects, when any are found, decide the count, clamped to UINT32_MAX.
  if (pages > 0) return pages > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pages);

  // Fallback: the largest "/Count" value of at most 10 digits that fits in 32 bits, e.g. "/Count
  // 12" gives 12.
  std::uint32_t largest = 0;
  for (size_t at = bytes.find("/Count"); at != std::string_view::npos;
       at = bytes.find("/Count", at + 6)) {
    size_t q = skip_space(at + 6);
    size_t end = q;
    while (end < bytes.size() && is_ascii_digit(bytes[end])) ++end;
    // Ten digits can still exceed UINT32_MAX; such values are filtered out below.
    if (end == q || end - q > 10) continue;
    std::uint64_t n = 0;
    for (size_t i = q; i < end; ++i) n = n * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
    if (n <= UINT32_MAX && n > largest) largest = static_cast<std::uint32_t>(n);
  }
  // Neither kind of marker was found, so the count is unknown and the caller lets the service
  // decide.
  if (largest == 0) return std::nullopt;
  return largest;
}

Error textract_single_page_error(std::uint32_t count) {
  // The page count is shown only for 2 or more; 0 means unknown and is left out of the message.
  std::string pages = count >= 2 ? " (this document has " + std::to_string(count) + " pages)" : "";
  return textract_error(
      ErrorKind::bad_request,
      "textract: synchronous operations accept single-page PDF/TIFF only" + pages +
          ". Multi-page documents require Textract's asynchronous API, which reads the file "
          "from S3. Upload the file yourself and pass provider_options={\"s3_object\": "
          "{\"bucket\": \"my-bucket\", \"name\": \"path/doc.pdf\"}}, or split the PDF into "
          "single pages first.");
}

// ---- Analysis ----------------------------------------------------------------------

Task<Result<TextractAnalysis>> textract_analyze_document(const TextractConfig& config,
                                                         const DocumentRequest& request,
                                                         std::vector<std::string> feature_types,
                                                         std::optional<Json> queries) {
  // With no feature types, the text-detection operations are used instead of the analysis ones.
  const bool detect = feature_types.empty();
  TextractAnalysis analysis;

  // An S3 object always goes through an asynchronous job; extra options are merged into the job
  // body by textract_poll_job, not here.
  if (config.s3_object) {
    Json s3 = Json::object();
    s3["Bucket"] = (*config.s3_object)["bucket"];
    s3["Name"] = (*config.s3_object)["name"];
    if (auto it = config.s3_object->find("version"); it != config.s3_object->end() &&
                                                     it->is_string())
      s3["Version"] = *it;
    Json body = Json::object();
    body["DocumentLocation"] = Json::object();
    body["DocumentLocation"]["S3Object"] = std::move(s3);
    add_features(body, feature_types, queries);
    auto job = co_await textract_poll_job(
        config, std::move(body), detect ? "StartDocumentTextDetection" : "StartDocumentAnalysis",
        detect ? "GetDocumentTextDetection" : "GetDocumentAnalysis");
    if (!job) co_return fail(std::move(job.error()));
    analysis = std::move(*job);
  } else {
    // load_bytes gives bytes for local input and an empty value for a URL, which is then
    // downloaded, capped at 10 MB.
    auto loaded = co_await load_bytes(request.input, config.deadline);
    if (!loaded) co_return fail(std::move(loaded.error()));
    ByteBuffer bytes;
    if (loaded->has_value()) {
      bytes = std::move(**loaded);
    } else {
      const std::string& url = std::get<UrlInput>(request.input).url;
      log_debug("textract: downloading URL input (Textract has no remote-URL support)",
                {"url", url_for_message(url)});
      auto fetched = co_await download_input_url(std::string(kTextractId), url, config.deadline,
                                                 kMaxDownloadBytes);
      if (!fetched) co_return fail(std::move(fetched.error()));
      bytes = std::move(*fetched);
    }
    // A count of 2 or more is refused before sending; a count of 1, or an unknown count, goes
    // ahead.
    if (auto count = textract_pdf_page_count(*bytes); count && *count >= 2)
      co_return fail(textract_single_page_error(*count));

    Json body = Json::object();
    body["Document"] = Json::object();
    body["Document"]["Bytes"] = base64_encode(*bytes);
    add_features(body, feature_types, queries);
    // Merged after the features, so provider options can override FeatureTypes or any other
    // member.
    if (config.extra_options) merge_json(body, *config.extra_options);
    auto reply =
        co_await textract_sync_call(config, target_of(detect ? "DetectDocumentText" : "AnalyzeDocument"), body);
    if (!reply) {
      Error e = std::move(reply.error());
      if (e.kind == ErrorKind::bad_request && is_pdf(*bytes)) {
        // Most refusals of a PDF are multi-page documents the count missed;
        // the service's own words stay, since it may have meant another fault.
        Error single = textract_single_page_error(0);
        single.message += " Textract replied: " + e.message;
        // Keeps the service's status, or 400 when it gave none.
        single.status_code = e.status_code.value_or(400);
        e = std::move(single);
      }
      co_return fail(std::move(e));
    }
    analysis.blocks = std::move(reply->blocks);
    analysis.warnings = std::move(reply->warnings);
    analysis.model_version = std::move(reply->model_version);
    // 0 when the reply has no document metadata.
    analysis.pages = reply->document_metadata ? reply->document_metadata->pages : 0;
  }

  if (config.pages) {
    std::erase_if(analysis.blocks, [&](const WireBlock& b) {
      // A block without a page number is taken as page 1.
      return !page_selected(*config.pages, b.page.value_or(1));
    });
  }
  // Moved last, since the features were needed for the body and the operation names above.
  analysis.feature_types = std::move(feature_types);
  co_return analysis;
}

// ---- Jobs ----------------------------------------------------------------------------

Task<Result<GetResponse>> textract_get_job_results(const TextractConfig& config,
                                                   std::string target, Json body) {
  co_return co_await textract_exchange<GetResponse>(config, std::move(target),
                                                    make_bytes(to_json_text(body)));
}

Task<Result<TextractAnalysis>> textract_poll_job(const TextractConfig& config, Json start_body,
                                                 std::string start_operation,
                                                 std::string get_operation) {
  // Extra options go into the start body only; the Get bodies carry just JobId, MaxResults and
  // NextToken.
  if (config.extra_options) merge_json(start_body, *config.extra_options);
  auto started = co_await textract_exchange<StartResponse>(
      config, target_of(start_operation), make_bytes(to_json_text(start_body)));
  if (!started) co_return fail(std::move(started.error()));
  const std::string job_id = std::move(started->job_id);
  log_debug("textract: async job submitted", service_field("job_id", job_id));

  const std::string get_target = target_of(get_operation);
  Json status_body = Json::object();
  status_body["JobId"] = job_id;
  status_body["MaxResults"] = kMaxResults;

  // A named policy: g++ 12 destroys an aggregate temporary in a co_await
  // argument twice.
  PollPolicy policy{2s, 10s, std::string(kTextractId), config.deadline};
  // Calls Get until the predicate holds; a reply with no JobStatus counts as not finished.
  auto finished = co_await poll_until(
      std::move(policy),
      [&] { return textract_get_job_results(config, get_target, status_body); },
      [](const GetResponse& reply) {
        return reply.job_status && *reply.job_status != "IN_PROGRESS";
      });
  if (!finished) {
    Error e = std::move(finished.error());
    // The job id is attached so a failed or timed-out job can still be found.
    e.job_id = job_id;
    co_return fail(std::move(e));
  }
  GetResponse& first = *finished;
  // Copied, since `first` is moved out of below.
  const std::string status = *first.job_status;
  // Any status other than these two (e.g. FAILED) becomes a provider error marked retryable.
  if (status != "SUCCEEDED" && status != "PARTIAL_SUCCESS") {
    Error e = textract_error(
        ErrorKind::provider,
        "job " + service_text(status) + ": " +
            service_text(first.status_message.value_or("no status message")),
        true);
    e.job_id = job_id;
    co_return fail(std::move(e));
  }

  TextractAnalysis analysis;
  analysis.blocks = std::move(first.blocks);
  analysis.warnings = std::move(first.warnings);
  analysis.model_version = std::move(first.model_version);
  analysis.pages = first.document_metadata ? first.document_metadata->pages : 0;
  analysis.job_id = job_id;

  // The first reply's token starts the paging; each further page copies status_body and adds
  // NextToken.
  std::optional<std::string> token = std::move(first.next_token);
  while (token) {
    // Checked before each page, so a long result list stops once the deadline passes.
    if (auto ok = check_deadline(config.deadline, kTextractId, "paginating job results"); !ok)
      co_return fail(std::move(ok.error()));
    Json page_body = status_body;
    page_body["NextToken"] = std::move(*token);
    auto page = co_await textract_get_job_results(config, get_target, std::move(page_body));
    if (!page) {
      // A page cut off by the deadline itself is the deadline's error.
      if (page.error().kind == ErrorKind::timeout)
        if (auto ok = check_deadline(config.deadline, kTextractId, "paginating job results"); !ok)
          co_return fail(std::move(ok.error()));
      co_return fail(std::move(page.error()));
    }
    // Pages are appended in the order they arrive, after the first reply's blocks.
    analysis.blocks.insert(analysis.blocks.end(), std::make_move_iterator(page->blocks.begin()),
                           std::make_move_iterator(page->blocks.end()));
    analysis.warnings.insert(analysis.warnings.end(),
                             std::make_move_iterator(page->warnings.begin()),
                             std::make_move_iterator(page->warnings.end()));
    token = std::move(page->next_token);
  }

  // The warning records how many warnings were gathered across all pages.
  if (status == "PARTIAL_SUCCESS" && log_enabled(kTextractLogTarget, LogLevel::warn))
    log_event(LogLevel::warn, kTextractLogTarget, "textract: job partially succeeded",
              {service_field("job_id", job_id),
               {"warnings", std::to_string(analysis.warnings.size())}});
  co_return analysis;
}

// ---- Provider -------------------------------------------------------------------------

ProviderHandle textract_provider() {
  // Registers parse, ocr and extract under the provider id "textract".
  return provider_from_functions({.id = kTextractId,
                                  .parse = textract_parse,
                                  .ocr = textract_ocr,
                                  .extract = textract_extract});
}

}  // namespace vantorel

#include "http.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <pthread.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <curl/curl.h>
#include <openssl/rand.h>

#include "redact.hpp"
#include "strings.hpp"

namespace vantorel {

namespace asio = boost::asio;

// ---- JSON -------------------------------------------------------------------

Error response_shape_error(std::string_view provider, std::string_view cause,
                           std::string_view body) {
  std::string message = "unexpected response shape: ";
  message += service_text(cause);
  message += "; body starts: ";
  message += body_snippet(body);
  Error e = make_error(ErrorKind::provider, std::move(message), true);
  e.provider = std::string(provider);
  return e;
}

// ---- Reply reading ----------------------------------------------------------

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = ascii_lower(h.name[i]) == ascii_lower(name[i]);
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {
constexpr std::string_view kTooLargePrefix = "reply from ";

// The shared cap. Only tests lower it: through set_body_cap_for_tests, or,
// for a test process driving the module, VANTOREL_TEST_MAX_BODY_BYTES read
// once. Nothing raises it.
std::uint64_t initial_body_cap() {
  const char* text = std::getenv("VANTOREL_TEST_MAX_BODY_BYTES");
  std::uint64_t value = 0;
  if (text != nullptr) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) value = 0;
  }
  return value > 0 && value < kMaxFetchedBytes ? value : kMaxFetchedBytes;
}

std::atomic<std::uint64_t>& body_cap() {
  static std::atomic<std::uint64_t> cap{initial_body_cap()};
  return cap;
}
}  // namespace

void set_body_cap_for_tests(std::uint64_t max_bytes) {
  body_cap().store(max_bytes == 0 || max_bytes > kMaxFetchedBytes ? kMaxFetchedBytes : max_bytes,
                   std::memory_order_relaxed);
}

std::uint64_t reply_body_cap(std::uint64_t requested) {
  const std::uint64_t cap = body_cap().load(std::memory_order_relaxed);
  return requested == 0 ? cap : std::min(requested, cap);
}

namespace {

// The message a service put into its error reply, if any key qualifies, as
// service_text shows it.
std::optional<std::string> message_from_body(std::string_view body) {
  auto parsed = read_json_value(body);
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  for (const char* key : {"message", "detail", "error", "error_message", "msg"}) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    const Json& v = *it;
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (!s.empty()) return service_text(s);
    } else if (v.is_object()) {
      auto inner = v.find("message");
      if (inner != v.end() && inner->is_string())
        return service_text(inner->get_ref<const std::string&>());
      return service_text(to_json_text(v));
    } else if (v.is_array()) {
      return service_text(to_json_text(v));
    }
    // Empty strings, null, booleans and numbers do not qualify.
  }
  return std::nullopt;
}

}  // namespace

Error error_from_response(std::string_view provider, std::uint16_t status, std::string_view body) {
  // 401/403 authentication, 429 rate_limit, other 4xx bad_request; every
  // other status that reaches here (5xx, and 1xx/2xx/3xx read as errors) is
  // the provider's fault. Only the last two are marked retryable.
  ErrorKind kind = ErrorKind::provider;
  if (status == 401 || status == 403) {
    kind = ErrorKind::authentication;
  } else if (status == 429) {
    kind = ErrorKind::rate_limit;
  } else if (status >= 400 && status <= 499) {
    kind = ErrorKind::bad_request;
  }
  bool retryable = kind == ErrorKind::rate_limit || kind == ErrorKind::provider;
  std::string message;
  if (auto found = message_from_body(body)) {
    message = std::move(*found);
  } else {
    message = service_text(body, 500);
  }
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(provider);
  e.status_code = status;
  return e;
}

bool is_body_too_large(const Error& error) {
  return error.kind == ErrorKind::provider && !error.retryable && !error.status_code &&
         error.message.starts_with(kTooLargePrefix);
}

// curl reports a refused or unreachable host with one of these texts.
bool is_connect_failure(const Error& error) {
  if (error.kind != ErrorKind::network || error.status_code) return false;
  const std::string& m = error.message;
  return m.find("Failed to connect to") != std::string::npos ||
         m.find("Couldn't connect to server") != std::string::npos ||
         m.find("Could not connect to server") != std::string::npos;
}

Error error_from_transport(const TransportFailure& failure) {
  switch (failure.kind) {
    case TransportFailureKind::timeout:
      return make_error(ErrorKind::timeout, failure.text, true);
    case TransportFailureKind::decode:
      return make_error(ErrorKind::provider, "failed to decode provider response: " + failure.text,
                        true);
    case TransportFailureKind::refused:
    case TransportFailureKind::too_large:
      return make_error(ErrorKind::provider, failure.text, false);
    case TransportFailureKind::other:
      break;
  }
  return make_error(ErrorKind::network, failure.text, true);
}

Result<std::string> read_checked_body(HttpResponse response, std::string_view provider) {
  std::string text = is_valid_utf8(response.body) ? std::move(response.body)
                                                  : to_valid_utf8(response.body);
  if (response.status >= 200 && response.status <= 299) return text;
  return fail(error_from_response(provider, response.status, text));
}

Result<void> check_header(std::string_view name, std::string_view value) {
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (bad(name)) return fail(input_error("invalid HTTP header name: contains CR, LF or NUL"));
  if (bad(value))
    return fail(input_error("invalid value for HTTP header " + to_valid_utf8(name) +
                            ": contains CR, LF or NUL"));
  return {};
}

// ---- The engine -------------------------------------------------------------

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kIdleConnectionSecs = 90;
constexpr int kMaxRedirects = 10;
constexpr long kMaxIdleConnections = 4096;
constexpr size_t kMaxEngines = 4;
// Connections the client opens to one host (scheme, name, port) at most,
// shared out over its engines; further requests to the host wait for one to
// come free, within their own time-outs.
constexpr long kHostConnectionLimit = 256;
// A transfer waiting for a free connection to its host is not timed by curl;
// the engine fails it itself once its time-out has passed by this much, late
// enough that curl's own time-out of a running transfer always comes first.
constexpr auto kQueuedTimeoutGrace = std::chrono::milliseconds(20);

// The outcome, and whether a failure came after the final reply's headers.
using Completion =
    asio::any_completion_handler<void(boost::system::error_code, Result<HttpResponse>, bool)>;

bool has_control(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return same_name(h.name, name); });
}

// A file part's bytes, read by curl without a copy; rewound when curl
// sends the body again.
struct PartReader {
  ByteBuffer data;
  size_t pos = 0;

  size_t size() const { return data ? data->size() : 0; }

  static size_t read(char* buffer, size_t size, size_t count, void* arg) {
    auto* r = static_cast<PartReader*>(arg);
    size_t n = std::min(size * count, r->size() - r->pos);
    if (n > 0) std::memcpy(buffer, r->data->data() + r->pos, n);
    r->pos += n;
    return n;
  }

  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r->size())
      return CURL_SEEKFUNC_CANTSEEK;
    r->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// Easy handles of finished transfers, reset and kept for the next ones:
// building a handle from nothing costs more than the whole exchange with a
// local service. Only a few are kept, so a burst leaves little memory behind.
constexpr size_t kIdleEasyHandles = 256;

class EasyPool {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleEasyHandles) {
        try {
          idle_.push_back(e);
          return;
        } catch (...) {
        }
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// Never destroyed, like the engine; replaced in a forked child.
std::atomic<EasyPool*> g_easy_pool{new EasyPool()};

// curl draws each multipart boundary from OpenSSL's generator, whose locks no
// fork handler releases: boundaries are drawn one at a time, and a fork
// waits for the one in progress.
std::mutex g_boundary_mu;

EasyPool& easy_pool() { return *g_easy_pool.load(std::memory_order_acquire); }

struct Transfer {
  Transfer() { error[0] = '\0'; }
  ~Transfer() {
    // A handle is given back only once it has left the multi (or never
    // joined it); curl is done with the body and the mime parts by then.
    if (easy != nullptr) easy_pool().give_back(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (connect_to != nullptr) curl_slist_free_all(connect_to);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<PartReader>> readers;
  std::string url;  // as the caller wrote it, for messages
  // The caller's body, which curl reads in place: the caller's frame stays
  // alive until the completion, which comes only after curl is done with it.
  const HttpBody* body = nullptr;
  HttpResponse response;
  std::uint64_t max_body = 0;
  bool too_large = false;
  bool head = false;          // a HEAD request: its reply has no body
  bool headers_done = false;  // the final reply's status and headers have arrived
  long timeout_ms = 0;  // as given to curl
  std::chrono::steady_clock::time_point overdue{};  // set by the engine thread
  char error[CURL_ERROR_SIZE];

  // Emplaced, never assigned: assigning this handler type recurses in Boost 1.81.
  std::optional<Completion> handler;
  asio::any_io_executor executor;

  static size_t on_body(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    if (t->max_body != 0 && t->response.body.size() + size * count > t->max_body) {
      t->too_large = true;
      return 0;
    }
    try {
      std::string& body = t->response.body;
      if (const size_t need = body.size() + size * count; need > body.capacity())
        body.reserve(t->room_for(need));
      body.append(data, size * count);
    } catch (...) {
      return 0;  // curl fails the transfer with a write error
    }
    return size * count;
  }

  // The capacity to grow to when `need` bytes do not fit. Doubling, but a
  // buffer never holds between half the cap and the cap: past half it goes
  // straight to the cap, so the copy made while growing is at most half the
  // cap, and a body stopped at the cap costs about the cap, not twice it
  // (pages the body never reaches are never touched). Straight to the
  // length the reply announces once that is at most eight times what has
  // arrived, so a large body is not copied at every doubling, while a forged
  // length buys little room. A compressed body grows past its announced
  // length as before.
  size_t room_for(size_t need) const {
    const std::uint64_t cap = max_body != 0 ? max_body : UINT64_MAX;
    std::uint64_t room = 2 * std::max<std::uint64_t>(response.body.capacity(), 8192);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      const auto announced = static_cast<std::uint64_t>(length);
      if (announced <= cap && announced <= 8 * std::max<std::uint64_t>(need, 128 * 1024))
        room = std::max(room, announced);
    }
    room = std::max<std::uint64_t>(room, need);
    if (room > cap / 2) room = std::max<std::uint64_t>(cap, need);
    return static_cast<size_t>(room);
  }

  // Whether the final reply's headers announce a body over the cap. Only
  // when that is certain: the length counts the decoded bytes only without
  // a content coding (a coded body can decode to fewer bytes than it has:
  // stored blocks, empty blocks, a long header comment), and it counts
  // nothing once a transfer coding frames the body. HEAD, 204 and 304
  // replies have no body whatever they announce.
  bool announced_over_cap(long status) const {
    if (max_body == 0 || head || status == 204 || status == 304) return false;
    bool over = false;
    for (const auto& h : response.headers) {
      std::string_view value = h.value;
      if (same_name(h.name, "transfer-encoding")) return false;
      if (same_name(h.name, "content-encoding")) {
        // "identity" alone (or repeated) changes nothing.
        for (size_t start = 0; start <= value.size();) {
          size_t comma = std::min(value.find(',', start), value.size());
          std::string_view coding = value.substr(start, comma - start);
          while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
            coding.remove_prefix(1);
          while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.remove_suffix(1);
          if (!coding.empty() && !same_name(coding, "identity")) return false;
          start = comma + 1;
        }
      } else if (same_name(h.name, "content-length") && announces_over(value, max_body)) {
        over = true;
      }
    }
    return over;
  }

  // Whether a Content-Length value names more than `cap` in any way curl
  // might read it: curl takes the last such header, and of its value the
  // number at the start, a "+" allowed, past whatever follows ("N, N"); one
  // too large to store it reads to the end of the connection. So every
  // number in the value counts, and one too large counts as over.
  static bool announces_over(std::string_view value, std::uint64_t cap) {
    for (size_t i = 0; i < value.size();) {
      while (i < value.size() && !is_ascii_digit(value[i])) ++i;
      std::uint64_t n = 0;
      bool overflow = false;
      size_t digits = 0;
      for (; i < value.size() && is_ascii_digit(value[i]); ++i, ++digits) {
        const auto d = static_cast<std::uint64_t>(value[i] - '0');
        if (n > (UINT64_MAX - d) / 10) overflow = true;
        n = overflow ? UINT64_MAX : n * 10 + d;
      }
      if (digits > 0 && (overflow || n > cap)) return true;
    }
    return false;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::string_view line(data, size * count);
    try {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.starts_with("HTTP/")) {
        // A new reply starts (an interim 1xx, or a proxy's CONNECT answer):
        // only the headers of the final one are kept.
        t->response.headers.clear();
        t->headers_done = false;
      } else if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->headers_done = status >= 200;
        if (t->headers_done && t->announced_over_cap(status)) {
          // Its body would only be read to be refused.
          t->too_large = true;
          return 0;
        }
      } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
          value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
          value.remove_suffix(1);
        t->response.headers.push_back(
            HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
      }
    } catch (...) {
      return 0;
    }
    return size * count;
  }
};

TransportFailure failure_of(CURLcode code, const Transfer& t) {
  TransportFailure f;
  if (t.too_large) {
    f.kind = TransportFailureKind::too_large;
    f.text = std::string(kTooLargePrefix) + url_for_message(t.url) + " is larger than " +
             std::to_string(t.max_body) + " bytes";
    return f;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    f.kind = TransportFailureKind::timeout;
  } else if (code == CURLE_BAD_CONTENT_ENCODING) {
    f.kind = TransportFailureKind::decode;
  }
  f.text = t.error[0] != '\0' ? std::string(t.error) : std::string(curl_easy_strerror(code));
  // curl's texts name hosts, not URLs; should one ever carry the URL, it is
  // shown without its query and user-info.
  if (!t.url.empty() && f.text.find(t.url) != std::string::npos)
    f.text = replace_all(f.text, t.url, url_for_message(t.url));
  return f;
}

Error build_error(CURLcode code) {
  return error_from_transport(TransportFailure{TransportFailureKind::other,
                                               std::string("could not set up the request: ") +
                                                   curl_easy_strerror(code)});
}

long timeout_ms(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  // Rounded up to whole milliseconds, at least 1 (0 would mean none), and
  // within what curl stores.
  auto ms = duration_cast<milliseconds>(timeout + milliseconds(1) - nanoseconds(1)).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, INT_MAX));
}

}  // namespace

namespace {

// The completion of one transfer, run on the caller's executor. Move-only: the
// erased handler must never be copied. The transfer is released there too, so
// the engine thread does not spend its time freeing curl handles.
struct Delivery {
  std::unique_ptr<Transfer> transfer;
  Completion handler;
  boost::system::error_code ec;
  Result<HttpResponse> result;
  bool in_body = false;

  Delivery(std::unique_ptr<Transfer> t, Completion h, boost::system::error_code e,
           Result<HttpResponse> r, bool body_failed)
      : transfer(std::move(t)), handler(std::move(h)), ec(e), result(std::move(r)),
        in_body(body_failed) {}
  Delivery(Delivery&&) = default;
  Delivery(const Delivery&) = delete;

  void operator()() {
    transfer.reset();
    handler.get_cancellation_slot().clear();
    std::move(handler)(ec, std::move(result), in_body);
  }
};

// Completions handed to the worker pool together: one post (and at most one
// woken worker) per group instead of one per transfer. Each still runs on its
// caller's executor, inline when that strand is free.
constexpr size_t kDeliveryGroup = 16;

struct DeliveryGroup {
  std::vector<std::pair<asio::any_io_executor, Delivery>> items;

  DeliveryGroup() = default;
  DeliveryGroup(DeliveryGroup&&) = default;
  DeliveryGroup(const DeliveryGroup&) = delete;

  void operator()() {
    for (auto& [ex, delivery] : items) asio::dispatch(ex, std::move(delivery));
  }
};

}  // namespace

struct HttpClient::Engine {
  CURLM* multi = nullptr;
  std::mutex mu;
  struct Command {
    std::unique_ptr<Transfer> add;  // or, when empty, cancel `cancel_id`
    std::uint64_t cancel_id = 0;
  };
  std::vector<Command> queue;                                     // under mu
  bool polling = false;  // under mu: the engine thread sleeps, or is about to
  std::vector<DeliveryGroup> ready;  // engine thread only
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;  // engine thread only
  // When each active transfer is overdue, earliest first.
  std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> overdue;
  std::atomic<std::uint64_t> next_id{1};

  // On the client's first engine: every engine of the client, itself
  // included, over which calls are spread. Empty when it is the only one.
  std::vector<Engine*> group;
  std::atomic<size_t> next_in_group{0};

  static Result<Engine*> create(long host_connections);

  Engine& pick() {
    if (group.empty()) return *this;
    return *group[next_in_group.fetch_add(1, std::memory_order_relaxed) % group.size()];
  }

  void push(Command c) {
    bool wake;
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(c));
      wake = polling;
      polling = false;
    }
    // Only a loop asleep in curl_multi_poll needs waking; a busy one drains
    // the queue before it sleeps again.
    if (wake) curl_multi_wakeup(multi);
  }
  void submit(std::unique_ptr<Transfer> t) { push(Command{std::move(t), 0}); }
  void cancel(std::uint64_t id) { push(Command{nullptr, id}); }

  // Queues the outcome for the caller's executor; runs exactly once per
  // transfer. flush() sends what is queued.
  void complete(std::unique_ptr<Transfer> t, boost::system::error_code ec,
                Result<HttpResponse> result, bool in_body = false) {
    asio::any_io_executor ex = t->executor;
    Completion handler = std::move(*t->handler);
    t->handler.reset();
    if (ready.empty() || ready.back().items.size() == kDeliveryGroup) {
      ready.emplace_back();
      ready.back().items.reserve(kDeliveryGroup);
    }
    ready.back().items.emplace_back(
        std::move(ex), Delivery{std::move(t), std::move(handler), ec, std::move(result), in_body});
  }

  void flush() {
    for (auto& group : ready) asio::post(runtime_executor(), std::move(group));
    ready.clear();
  }

  void apply(Command& c) {
    if (c.add) {
      std::unique_ptr<Transfer> t = std::move(c.add);
      CURLMcode rc = curl_multi_add_handle(multi, t->easy);
      if (rc != CURLM_OK) {
        complete(std::move(t), {},
                 fail(error_from_transport(TransportFailure{
                     TransportFailureKind::other, std::string(curl_multi_strerror(rc))})));
        return;
      }
      std::uint64_t id = t->id;
      t->overdue = std::chrono::steady_clock::now() + std::chrono::milliseconds(t->timeout_ms) +
                   kQueuedTimeoutGrace;
      overdue.emplace(t->overdue, id);
      active.emplace(id, std::move(t));
      return;
    }
    auto it = active.find(c.cancel_id);
    if (it == active.end()) return;  // already completed
    complete(take_active(it), asio::error::operation_aborted, HttpResponse{});
  }

  // Removes an active transfer from the multi and the engine's books.
  std::unique_ptr<Transfer> take_active(
      std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>>::iterator it) {
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    overdue.erase({t->overdue, t->id});
    curl_multi_remove_handle(multi, t->easy);
    return t;
  }

  // Fails the transfers still waiting for a connection past their time-out
  // (curl times only those that have one). Returns how long the loop may
  // sleep before the next one is due.
  long expire_overdue(long sleep_ms) {
    auto now = std::chrono::steady_clock::now();
    while (!overdue.empty() && overdue.begin()->first <= now) {
      auto it = active.find(overdue.begin()->second);
      if (it == active.end()) {
        overdue.erase(overdue.begin());
        continue;
      }
      std::unique_ptr<Transfer> t = take_active(it);
      TransportFailure f{TransportFailureKind::timeout,
                         "Operation timed out after " + std::to_string(t->timeout_ms) +
                             " milliseconds waiting for a connection to " +
                             url_for_message(t->url)};
      complete(std::move(t), {}, fail(error_from_transport(f)));
    }
    if (overdue.empty()) return sleep_ms;
    auto due = std::chrono::ceil<std::chrono::milliseconds>(overdue.begin()->first - now).count();
    return std::clamp<long>(static_cast<long>(due), 1, sleep_ms);
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* raw = reinterpret_cast<Transfer*>(priv);
      auto it = active.find(raw->id);
      if (it == active.end()) {
        curl_multi_remove_handle(multi, easy);
        continue;
      }
      std::unique_ptr<Transfer> t = take_active(it);
      if (code != CURLE_OK) {
        TransportFailure f = failure_of(code, *t);
        const bool in_body = t->headers_done;
        complete(std::move(t), {}, fail(error_from_transport(f)), in_body);
        continue;
      }
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
      HttpResponse response = std::move(t->response);
      complete(std::move(t), {}, std::move(response));
    }
  }

  void run() {
    std::vector<Command> batch;
    long sleep_ms = 1000;
    for (;;) {
      try {
        {
          std::lock_guard lock(mu);
          polling = false;
          batch.swap(queue);
        }
        for (auto& c : batch) apply(c);
        batch.clear();
        int running = 0;
        curl_multi_perform(multi, &running);
        finish_done();
        sleep_ms = expire_overdue(1000);
        flush();
      } catch (...) {
        // Out of memory while completing; the loop must live on.
        batch.clear();
        try {
          flush();
        } catch (...) {
        }
      }
      {
        std::lock_guard lock(mu);
        if (!queue.empty()) continue;
        polling = true;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(sleep_ms), nullptr);
    }
  }
};

Result<HttpClient::Engine*> HttpClient::Engine::create(long host_connections) {
  static bool curl_ready = false;  // guarded by the caller's build mutex
  if (!curl_ready) {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
      return fail(make_error(ErrorKind::network,
                             std::string("could not build the HTTP client: ") +
                                 curl_easy_strerror(rc),
                             true));
    curl_ready = true;
  }
  auto engine = std::make_unique<Engine>();
  engine->multi = curl_multi_init();
  if (engine->multi == nullptr)
    return fail(make_error(ErrorKind::network,
                           "could not build the HTTP client: curl_multi_init failed", true));
  // One pool for the engine's transfers, HTTP/2 multiplexing. A burst to one
  // host shares a bounded set of connections: the transfers beyond the limit
  // wait for one to come free (opening one per transfer costs more, and
  // curl's search of a host's connections grows with their number). curl's
  // default cache holds 4 idle connections per running transfer, so a burst
  // would close most of its connections as it drains; keep them for reuse
  // instead (each closes once idle for 90 s).
  curl_multi_setopt(engine->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  curl_multi_setopt(engine->multi, CURLMOPT_MAX_HOST_CONNECTIONS, host_connections);
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_setopt(engine->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  try {
    std::thread([e = engine.get()] { e->run(); }).detach();
  } catch (const std::exception& ex) {
    curl_multi_cleanup(engine->multi);
    return fail(make_error(ErrorKind::network,
                           std::string("could not build the HTTP client: ") + ex.what(), true));
  }
  // Never destroyed: its thread runs for the life of the process.
  return engine.release();
}

namespace {

Result<std::unique_ptr<Transfer>> build_transfer(std::uint64_t id, const std::string& method,
                                                 const std::string& url, bool loopback,
                                                 const std::optional<std::string>& loopback_pin,
                                                 const std::vector<HttpHeader>& headers,
                                                 const HttpBody& body,
                                                 std::chrono::nanoseconds timeout) {
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->url = url;
  t->body = &body;
  t->easy = easy_pool().take();
  if (t->easy == nullptr) return fail(build_error(CURLE_OUT_OF_MEMORY));
  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };

  set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(CURLOPT_ERRORBUFFER, t->error);
  set(CURLOPT_NOSIGNAL, 1L);
  // As written: checked by request_target, which parses it as curl does
  // once a scheme is there (curl keeps a copy).
  set(CURLOPT_URL, t->url.c_str());
  // Plain http is let through only to this machine, and a proxy elsewhere
  // would carry it off; a proxy cannot reach this machine's own servers
  // either.
  if (loopback) set(CURLOPT_NOPROXY, "*");
  // Sent direct, so it must reach this machine: no name is left to a
  // resolver to answer, and a mapped IPv4 address goes over IPv4.
  if (loopback_pin) {
    t->connect_to = curl_slist_append(nullptr, ("::" + *loopback_pin + ":").c_str());
    if (t->connect_to == nullptr) return fail(build_error(CURLE_OUT_OF_MEMORY));
    set(CURLOPT_CONNECT_TO, t->connect_to);
  }
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);  // followed by send(), which strips credentials
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, kUserAgent.data());
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  t->timeout_ms = timeout_ms(timeout);
  set(CURLOPT_TIMEOUT_MS, t->timeout_ms);
  set(CURLOPT_MAXAGE_CONN, kIdleConnectionSecs);
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));

  bool has_body = !std::holds_alternative<std::monostate>(body);
  if (method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !has_body) {
    set(CURLOPT_NOBODY, 1L);
    t->head = true;
  } else {
    if (method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  std::vector<std::string> lines;
  lines.reserve(headers.size() + 2);
  for (const auto& h : headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  lines.emplace_back("Expect:");

  auto set_bytes = [&](const std::string* data, std::string_view default_type,
                       std::string_view content_type, bool omit_type = false) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data ? data->size() : 0));
    set(CURLOPT_POSTFIELDS, data ? data->data() : "");
    if (omit_type) {
      // "Content-Type:" keeps curl from adding its form type.
      lines.emplace_back("Content-Type:");
    } else if (!has_header(headers, "content-type"))
      lines.push_back("Content-Type: " +
                      std::string(content_type.empty() ? default_type : content_type));
  };
  if (const auto* b = std::get_if<BytesBody>(&body)) {
    set_bytes(b->data.get(), "application/octet-stream", b->content_type, b->omit_content_type);
  } else if (const auto* j = std::get_if<JsonBody>(&body)) {
    set_bytes(&j->text, "application/json", {});
  } else if (const auto* form = std::get_if<MultipartForm>(&body)) {
    {
      std::lock_guard lock(g_boundary_mu);
      t->mime = curl_mime_init(e);
    }
    if (t->mime == nullptr) return fail(build_error(CURLE_OUT_OF_MEMORY));
    for (const auto& field : form->fields) {
      curl_mimepart* part = curl_mime_addpart(t->mime);
      if (part == nullptr) return fail(build_error(CURLE_OUT_OF_MEMORY));
      if (rc == CURLE_OK) rc = curl_mime_name(part, field.name.c_str());
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        if (rc == CURLE_OK) rc = curl_mime_data(part, text->data(), text->size());
      } else {
        const auto& file = std::get<MultipartPart>(field.value);
        auto reader = std::make_unique<PartReader>();
        reader->data = file.body;
        if (rc == CURLE_OK)
          rc = curl_mime_data_cb(part, static_cast<curl_off_t>(reader->size()), &PartReader::read,
                                 &PartReader::seek, nullptr, reader.get());
        t->readers.push_back(std::move(reader));
        if (rc == CURLE_OK) rc = curl_mime_filename(part, file.file_name.c_str());
        if (rc == CURLE_OK && !file.content_type.empty())
          rc = curl_mime_type(part, file.content_type.c_str());
      }
    }
    set(CURLOPT_MIMEPOST, t->mime);
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // Without a body these send an empty one (curl would read stdin).
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }

  // Only the line every request carries: one list, built once, shared by all
  // such requests (curl only reads it).
  static curl_slist* const plain = curl_slist_append(nullptr, "Expect:");
  if (lines.size() == 1 && plain != nullptr) {
    set(CURLOPT_HTTPHEADER, plain);
    if (rc != CURLE_OK) return fail(build_error(rc));
    return t;
  }
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return fail(build_error(CURLE_OUT_OF_MEMORY));
    t->header_list = next;
  }
  set(CURLOPT_HTTPHEADER, t->header_list);
  if (rc != CURLE_OK) return fail(build_error(rc));
  return t;
}

template <class Token>
auto async_transfer(HttpClient::Engine& engine, std::unique_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, Result<HttpResponse>, bool)>(
      [&engine](auto handler, std::unique_ptr<Transfer> t) {
        t->executor = asio::get_associated_executor(handler, runtime_executor());
        t->handler.emplace(std::move(handler));
        // The erased handler puts its own state on the caller's slot and
        // forwards to this one.
        auto slot = t->handler->get_cancellation_slot();
        if (slot.is_connected()) {
          // Runs on the caller's strand; the engine thread removes the transfer.
          slot.assign([&engine, id = t->id](asio::cancellation_type) { engine.cancel(id); });
        }
        engine.submit(std::move(t));
      },
      token, std::move(transfer));
}

struct Target {
  bool loopback = false;  // the host is this machine
  std::optional<std::string> loopback_pin;  // ParsedUrl::loopback_pin
  // URL user-info, decoded: curl sends it as Basic authentication.
  std::optional<std::pair<std::string, std::string>> user_info;
};

std::expected<Target, TransportFailure> parse_target(std::string_view url,
                                                     bool secure_or_loopback_only,
                                                     std::string_view exempt_origin);

// Also parses the URL (parse_target), for what decides how it is sent.
Result<void> check_request(const HttpRequest& request, Target& target) {
  if (request.method.empty() || has_control(request.method) ||
      request.method.find(' ') != std::string::npos)
    return fail(input_error("invalid HTTP method"));
  if (request.url.find('\0') != std::string::npos)
    return fail(input_error("invalid URL " + url_for_message(request.url) + ": contains NUL"));
  for (const auto& h : request.headers)
    if (auto ok = check_header(h.name, h.value); !ok) return ok;
  if (const auto* form = std::get_if<MultipartForm>(&request.body)) {
    for (const auto& field : form->fields) {
      bool bad = has_control(field.name);
      if (const auto* file = std::get_if<MultipartPart>(&field.value))
        bad = bad || has_control(file->file_name) || has_control(file->content_type);
      if (bad) return fail(input_error("invalid multipart field: contains CR, LF or NUL"));
    }
  }
  if (const auto* b = std::get_if<BytesBody>(&request.body); b && has_control(b->content_type))
    return fail(input_error("invalid content type: contains CR, LF or NUL"));
  auto parsed = parse_target(request.url, request.secure_or_loopback_only, request.exempt_origin);
  if (!parsed) return fail(error_from_transport(parsed.error()));
  target = std::move(*parsed);
  return {};
}

// Where a redirect leads: `location` resolved against `current`; only http
// and https are allowed.
std::expected<std::pair<RedirectHop, ParsedUrl>, TransportFailure> resolve_redirect(
    const std::string& current, std::string_view location) {
  // A location that cannot be read is a transport failure like any other.
  auto unreadable = [](std::string text) {
    return std::unexpected(TransportFailure{TransportFailureKind::other, std::move(text)});
  };
  auto base = ParsedUrl::read(current);
  if (!base) return unreadable("bad redirect origin");
  auto next = base->resolve(location);
  if (!next) return unreadable("bad redirect location: " + next.error());
  if (std::string scheme = next->scheme(); scheme != "http" && scheme != "https") {
    auto shown = next->part(UrlPart::url);
    return std::unexpected(TransportFailure{
        TransportFailureKind::refused,
        scheme_refusal_text(shown.value_or(std::string(location))) + " (redirect refused)"});
  }
  auto url = next->part(UrlPart::url);
  if (!url) return unreadable("bad redirect location");
  RedirectHop target;
  target.url = *url;
  target.same_origin = base->origin() == next->origin();
  target.loopback = next->loopback();
  target.loopback_pin = next->loopback_pin();
  target.user_info = next->user_info();
  return std::pair{std::move(target), std::move(*next)};
}

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = ParsedUrl::read(url);
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

// Where a request bound to https (or plain http on this host) may not go:
// the refusal names the target's scheme and host, never its path or query.
// The exempt origin (the caller's own gateway) is let through as it is.
std::optional<TransportFailure> insecure_target(const ParsedUrl& u, std::string_view what,
                                                const std::optional<std::string>& exempt) {
  if (exempt && u.origin() == *exempt) return std::nullopt;
  std::string scheme = u.scheme();
  if (scheme == "https" || (scheme == "http" && u.loopback())) return std::nullopt;
  std::string shown = scheme + "://" + ascii_lower(u.part(UrlPart::host).value_or(""));
  if (auto port = u.part(UrlPart::port)) shown += ":" + *port;
  return TransportFailure{TransportFailureKind::refused,
                          std::string(what) + shown +
                              ": only https, or plain http to a loopback host, is allowed here"};
}

// Headers that carry no credentials and may follow a redirect to another host.
bool neutral_header(std::string_view name) {
  for (std::string_view keep : {"accept", "accept-language", "content-type", "content-language"})
    if (same_name(name, keep)) return true;
  return false;
}

}  // namespace

bool is_secure_or_loopback(std::string_view url) {
  auto parsed = ParsedUrl::read(url);
  return parsed && !insecure_target(*parsed, "", std::nullopt);
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = origin_of(a);
  return x && x == origin_of(b);
}

std::expected<RedirectHop, TransportFailure> redirect_hop(std::string_view current,
                                                          std::string_view location,
                                                          bool secure_or_loopback_only,
                                                          std::string_view exempt_origin) {
  auto target = resolve_redirect(std::string(current), location);
  if (!target) return std::unexpected(std::move(target.error()));
  if (secure_or_loopback_only) {
    if (auto refused =
            insecure_target(target->second, "refused to follow a redirect to ", origin_of(exempt_origin)))
      return std::unexpected(std::move(*refused));
  }
  return std::move(target->first);
}

namespace {

std::expected<Target, TransportFailure> parse_target(std::string_view url,
                                                     bool secure_or_loopback_only,
                                                     std::string_view exempt_origin) {
  auto refused = [&] {
    return std::unexpected(TransportFailure{TransportFailureKind::refused, scheme_refusal_text(url)});
  };
  // As written: curl would take "gw.example:8443" or "gw.example/x" for plain
  // http to that host. Nothing is sent to a URL that does not parse, so no
  // rule below is ever skipped for one.
  auto u = ParsedUrl::read(url);
  if (!u) {
    // "mailto:x" does not parse either, yet it names its scheme.
    if (auto scheme = url_scheme_of(url); scheme && *scheme != "http" && *scheme != "https")
      return refused();
    return std::unexpected(TransportFailure{TransportFailureKind::other,
                                            "invalid URL " + url_for_message(url) + ": " + u.error()});
  }
  std::string scheme = u->scheme();
  if (scheme != "http" && scheme != "https") return refused();
  if (secure_or_loopback_only) {
    if (auto insecure = insecure_target(*u, "refused to send to ", origin_of(exempt_origin)))
      return std::unexpected(std::move(*insecure));
  }
  Target target;
  target.loopback = u->loopback();
  target.loopback_pin = u->loopback_pin();
  target.user_info = u->user_info();
  return target;
}

}  // namespace

std::expected<void, TransportFailure> request_target(std::string_view url,
                                                     bool secure_or_loopback_only,
                                                     std::string_view exempt_origin) {
  auto target = parse_target(url, secure_or_loopback_only, exempt_origin);
  if (!target) return std::unexpected(std::move(target.error()));
  return {};
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, bool* failed_in_body) {
  if (failed_in_body != nullptr) *failed_in_body = false;
  Target target;
  if (auto ok = check_request(request, target); !ok) co_return fail(std::move(ok.error()));
  const std::uint64_t max_body = reply_body_cap(request.max_body_bytes);
  // A service may echo these back; what it sends is redacted against them.
  // User-info may come from a URL a service named, so its words are not
  // registered: only the Basic token, for this call.
  for (const auto& h : request.headers) register_credential_header(h.name, h.value);
  if (target.user_info)
    register_call_secret(basic_token(target.user_info->first, target.user_info->second));
  const auto started = runtime_now();
  std::string method = std::move(request.method);
  std::string url = std::move(request.url);
  // Calls are spread over the engines; one call's hops stay on one.
  Engine& engine = engine_->pick();
  for (int redirects = 0;; ++redirects) {
    auto left = request.timeout - (runtime_now() - started);
    auto transfer = build_transfer(engine.next_id.fetch_add(1, std::memory_order_relaxed),
                                   method, url, target.loopback, target.loopback_pin,
                                   request.headers, request.body,
                                   left);
    if (!transfer) co_return fail(std::move(transfer.error()));
    (*transfer)->max_body = max_body;
    auto [reply, in_body] =
        co_await async_transfer(engine, std::move(*transfer), asio::use_awaitable);
    if (!reply) {
      if (failed_in_body != nullptr) *failed_in_body = in_body;
      co_return std::move(reply);
    }
    std::uint16_t status = reply->status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                    status == 308;
    auto location = redirect ? reply->header("location") : std::nullopt;
    if (!location) co_return std::move(reply);
    if (redirects == kMaxRedirects)
      co_return fail(error_from_transport(TransportFailure{
          TransportFailureKind::other, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)}));
    auto hop =
        redirect_hop(url, *location, request.secure_or_loopback_only, request.exempt_origin);
    if (!hop) co_return fail(error_from_transport(hop.error()));
    if (!hop->same_origin) {
      std::erase_if(request.headers, [](const HttpHeader& h) { return !neutral_header(h.name); });
    }
    if ((status == 303 && method != "HEAD") ||
        ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      request.body = std::monostate{};
      std::erase_if(request.headers,
                    [](const HttpHeader& h) { return same_name(h.name, "content-type"); });
    }
    if (hop->user_info)
      register_call_secret(basic_token(hop->user_info->first, hop->user_info->second));
    url = std::move(hop->url);
    target.loopback = hop->loopback;
    target.loopback_pin = std::move(hop->loopback_pin);
  }
}

namespace {

std::atomic<HttpClient*> g_client{nullptr};
std::mutex g_client_build_mu;

// A forked child has no engine thread, and the pooled connections and easy
// handles are the parent's: drop them all (leaked, never touched) so the
// child's first request builds a client of its own.
void http_prepare_fork() {
  g_client_build_mu.lock();
  g_boundary_mu.lock();
}
void http_after_fork_parent() {
  g_boundary_mu.unlock();
  g_client_build_mu.unlock();
}
void http_after_fork_child() {
  g_client.store(nullptr, std::memory_order_relaxed);
  g_easy_pool.store(new EasyPool(), std::memory_order_relaxed);
  g_boundary_mu.unlock();
  g_client_build_mu.unlock();
}

}  // namespace

void http_ready_for_fork() {
  static const bool hooked = [] {
    // OpenSSL makes its shared generator on first use, under a lock that a
    // fork made then would leave held in the child: make it now.
    (void)RAND_status();
    pthread_atfork(http_prepare_fork, http_after_fork_parent, http_after_fork_child);
    return true;
  }();
  (void)hooked;
}

size_t HttpClient::engine_count() const {
  return engine_->group.empty() ? 1 : engine_->group.size();
}

Result<HttpClient*> shared_http_client() {
  if (HttpClient* c = g_client.load(std::memory_order_acquire)) return c;
  http_ready_for_fork();
  std::lock_guard lock(g_client_build_mu);
  if (HttpClient* c = g_client.load(std::memory_order_relaxed)) return c;
  // One curl multi thread saturates near a few thousand transfers a second
  // on a small machine; larger ones get more, each with its own share of
  // the connections per host.
  size_t count = std::clamp<size_t>(usable_processors() / 4, 1, kMaxEngines);
  std::vector<HttpClient::Engine*> engines;
  engines.reserve(count);
  // The first engines take one more each, so the shares add up to the limit.
  const long base = kHostConnectionLimit / static_cast<long>(count);
  const long extra = kHostConnectionLimit % static_cast<long>(count);
  for (size_t i = 0; i < count; ++i) {
    auto engine = HttpClient::Engine::create(base + (static_cast<long>(i) < extra ? 1 : 0));
    if (!engine) {
      // Fewer engines than wanted still serve.
      if (engines.empty()) return fail(std::move(engine.error()));
      break;
    }
    engines.push_back(*engine);
  }
  if (engines.size() > 1) engines.front()->group = engines;
  auto* c = new HttpClient(engines.front());  // lives for the process
  g_client.store(c, std::memory_order_release);
  return c;
}

}  // namespace vantorel

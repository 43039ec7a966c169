/*
 * Runs an in-process HTTP/1.1 server on a loopback port that records each request and answers from
 * scripted responses, plus helpers that build gzip bodies and capture log lines. An acceptor
 * thread starts one worker thread per connection; each worker loops over keep-alive requests, and
 * each request is first appended to the shared list under `mu_` and then answered by
 * `next_response`. Responses can be delayed, held on a gate, dropped, cut short, gzip-wrapped or
 * streamed without end. The destructor sets `stopping_`, wakes every blocked worker, gate and the
 * acceptor, then joins all threads.
 */
#include "fake_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <stdexcept>

#include "log.hpp"

namespace vantorel::test {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII-only, case-insensitive comparison, used for header names and for values such as "chunked"
// or "close".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Strips only spaces and tabs, at both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Any status not listed still gets a reason phrase ("Status"), so the status line always has three
// parts.
const char* reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Table-driven reflected CRC; the table is built once, on first call, and shared after that.
std::uint32_t crc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL makes a send to a closed peer fail
// with an error instead of raising SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Buffered reads from one connection.
class Reader {
 public:
  // Bytes read past the end of a head stay in `buf_`, so the body must be read through the same
  // Reader that read the head.
  explicit Reader(int fd) : fd_(fd) {}

  // Up to and including "\r\n\r\n"; false on EOF or error.
  bool read_head(std::string& head) {
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return true;
      }
      // A head that is still unterminated after 1 MiB is given up on, like EOF.
      if (buf_.size() > (1u << 20) || !fill()) return false;
    }
  }

  bool read_exact(size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  bool read_line(std::string& line) {
    for (;;) {
      if (auto end = buf_.find("\r\n"); end != std::string::npos) {
        line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }

 private:
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed; either that or a real error makes every read method return
      // false.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

}  // namespace

FakeResponse FakeResponse::json(std::uint16_t status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeResponse FakeResponse::text(std::uint16_t status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

// These setters are rvalue-qualified so they chain on a temporary, e.g. FakeResponse::json(200,
// "{}").with_header("Retry-After", "1").after(50ms), and each one returns the same object moved
// on.
FakeResponse&& FakeResponse::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

FakeResponse&& FakeResponse::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

FakeResponse&& FakeResponse::held_by(std::shared_ptr<ReplyGate> g) && {
  gate = std::move(g);
  return std::move(*this);
}

// The flag is set under the lock before notifying, so a waiter cannot miss it; nothing shown
// closes a gate again.
void ReplyGate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void ReplyGate::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_; });
}

// Returns the first header whose name matches, ignoring case.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

// Builds a valid gzip member whose deflate stream uses only stored (uncompressed) blocks of at
// most 65535 bytes each. Empty input still makes one empty final block, because the do-while runs
// once.
std::string gzip_stored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  size_t pos = 0;
  do {
    size_t len = std::min<size_t>(data.size() - pos, 65535);
    bool last = pos + len == data.size();
    out.push_back(last ? '\x01' : '\x00');
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    // Each stored block's header carries the length and its one's complement, both little-endian.
    out.push_back(static_cast<char>(~len & 0xFF));
    out.push_back(static_cast<char>((~len >> 8) & 0xFF));
    out.append(data.substr(pos, len));
    pos += len;
  } while (pos < data.size());
  // The gzip trailer is the CRC and the input size, both as little-endian 32-bit values.
  put_le32(out, crc32(data));
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

// Builds one fixed-Huffman deflate block of a literal zero byte followed by back-references of
// length 258 at distance 1, so a small file expands to many zero bytes.
std::string gzip_zeros(size_t size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::uint32_t acc = 0;
  int bits = 0;
  auto put = [&](std::uint32_t value, int count) {  // deflate packs bits from the low end
    acc |= value << bits;
    bits += count;
    for (; bits >= 8; bits -= 8, acc >>= 8) out.push_back(static_cast<char>(acc & 0xFF));
  };
  auto code = [&](std::uint32_t value, int count) {  // Huffman codes go high bit first
    std::uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= ((value >> i) & 1u) << (count - 1 - i);
    put(reversed, count);
  };
  // The decoded size is rounded up to one plus a multiple of 258: size 600 gives (599 + 257) / 258
  // = 3 matches, so 775 zeros; size 259 gives exactly 259, and sizes 0 and 1 both give a single
  // byte.
  const size_t matches = size <= 1 ? 0 : (size - 1 + 257) / 258;
  put(1, 1);         // the last block
  put(1, 2);         // fixed Huffman codes
  code(0x30, 8);     // literal 0
  for (size_t i = 0; i < matches; ++i) {
    code(0xC5, 8);   // length 258 (code 285)
    code(0, 5);      // distance 1
  }
  code(0, 7);        // end of block
  // Flushes the last partial byte; the unused high bits stay zero.
  if (bits > 0) out.push_back(static_cast<char>(acc & 0xFF));
  // The trailer must describe what the stream decodes to, not the requested size.
  const size_t total = 1 + matches * 258;
  put_le32(out, crc32(std::string(total, '\0')));
  put_le32(out, static_cast<std::uint32_t>(total));
  return out;
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake http: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4096) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake http: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so `port_` is already set when connections can arrive.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Binds a loopback port but never listens on it, so connections to it are refused while the port
// stays reserved until the destructor closes it.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("closed port: socket failed");
  // No SO_REUSEADDR: nothing else may bind the port while it is held.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("closed port: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // A test that failed before opening its gate must not hang here.
    for (const auto& gate : held_gates_) gate->open();
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before `workers_` is taken, so no worker can be added after the swap.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHttpServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

void FakeHttpServer::route(std::string method, std::string path,
                           std::vector<FakeResponse> responses) {
  std::lock_guard lock(mu_);
  // Keyed by "METHOD path"; routing again replaces the list and starts it over from its first
  // response.
  routes_[method + " " + path] = Route{std::move(responses), 0};
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Counts every recorded request, including those made before the call, and returns false if `n` is
// not reached in time.
bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

size_t FakeHttpServer::live_threads() const {
  std::lock_guard lock(mu_);
  // `live_` counts workers still serving a connection.
  return live_ + 1;  // the acceptor
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A connection aborted before accept, or an interrupted call, is retried; after a stop, or
      // any other error, the loop ends.
      if (err == EINTR || err == ECONNABORTED) continue;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // When descriptors run out, accepting is retried instead of ending the server.
      if (err == EMFILE || err == ENFILE) continue;
      return;
    }
    // Disables Nagle's algorithm so small replies go out at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // Checked under the same lock the destructor takes, so no worker starts once stopping has
    // begun.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    ++accepted_;
    ++live_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// True means the server is stopping and the reply must be abandoned; false means the delay simply
// ran out.
bool FakeHttpServer::wait_or_stop(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stopping_; });
}

// The gate is registered so that the destructor can open it; true means the server is stopping and
// the reply is abandoned.
bool FakeHttpServer::wait_gate_or_stop(const std::shared_ptr<ReplyGate>& gate) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return true;
    held_gates_.insert(gate);
  }
  gate->wait();
  std::lock_guard lock(mu_);
  held_gates_.erase(held_gates_.find(gate));
  return stopping_;
}

void FakeHttpServer::respond(std::string method, std::string path, Responder answer) {
  std::lock_guard lock(mu_);
  responders_[method + " " + path] = std::move(answer);
}

void FakeHttpServer::respond_to_rest(Responder answer) {
  std::lock_guard lock(mu_);
  rest_ = std::move(answer);
}

FakeResponse FakeHttpServer::next_response(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  // The request is recorded and waiters are woken before a reply is chosen, so it counts even if
  // its reply is later delayed, held or dropped.
  requests_.push_back(request);
  cv_.notify_all();
  // Precedence: an exact responder, then a non-empty route, then the catch-all responder, then a
  // 404 text. Responders run after the lock is released.
  if (auto r = responders_.find(request.method + " " + request.path); r != responders_.end()) {
    Responder answer = r->second;
    lock.unlock();
    return answer(request);
  }
  auto it = routes_.find(request.method + " " + request.path);
  if ((it == routes_.end() || it->second.responses.empty()) && rest_) {
    Responder answer = rest_;
    lock.unlock();
    return answer(request);
  }
  if (it == routes_.end() || it->second.responses.empty())
    return FakeResponse::text(404, "no route for " + request.method + " " + request.path);
  Route& r = it->second;
  // Responses are used in order and the last one repeats: with [A, B], requests get A, B, B, B and
  // so on.
  const FakeResponse& chosen = r.responses[std::min(r.next, r.responses.size() - 1)];
  ++r.next;
  return chosen;
}

// Any exception thrown while serving, e.g. from stoul on a bad length, ends only this connection;
// cleanup still runs.
void FakeHttpServer::serve(int fd) {
  try {
    serve_requests(fd);
  } catch (...) {
    // A malformed request ends its connection.
  }
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
  --live_;
}

// Serves requests on one connection until EOF, a parse failure, a stop, a scripted drop or cut, or
// "Connection: close".
void FakeHttpServer::serve_requests(int fd) {
  Reader reader(fd);
  for (;;) {
    std::string head;
    if (!reader.read_head(head)) break;
    RecordedRequest req;
    std::string_view rest(head);
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) break;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // Routing matches the path without its query.
    req.path = req.target.substr(0, req.target.find('?'));
    while (!rest.empty()) {
      eol = rest.find("\r\n");
      std::string_view h = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      if (h.empty()) break;
      size_t colon = h.find(':');
      // Header lines without a colon are skipped.
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(trim(h.substr(colon + 1))));
    }
    // Sends the interim reply so a client that waits for it goes on to send its body.
    if (auto expect = req.header("expect"); expect && same_name(*expect, "100-continue"))
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    bool ok = true;
    if (auto te = req.header("transfer-encoding"); te && same_name(*te, "chunked")) {
      for (;;) {
        std::string size_line;
        if (!(ok = reader.read_line(size_line))) break;
        // stoul reads leading hex digits and stops at the first other character, so "1a;ext" gives
        // 26.
        size_t size = std::stoul(size_line, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          // After the zero-size chunk, trailer lines are read and dropped until a blank line.
          while ((ok = reader.read_line(trailer)) && !trailer.empty()) {
          }
          break;
        }
        std::string crlf;
        if (!(ok = reader.read_exact(size, req.body) && reader.read_exact(2, crlf))) break;
      }
    } else if (auto cl = req.header("content-length")) {
      // Without chunking or a length the body is empty.
      ok = reader.read_exact(std::stoul(*cl), req.body);
    }
    if (!ok) break;

    bool close_after = false;
    if (auto conn = req.header("connection"); conn && same_name(*conn, "close"))
      close_after = true;
    FakeResponse resp = next_response(req);
    // A stop during a delay or gate ends the connection without any reply, as a drop does.
    if (resp.delay.count() > 0 && wait_or_stop(resp.delay)) break;
    if (resp.gate && wait_gate_or_stop(resp.gate)) break;
    if (resp.drop) break;

    std::string body = resp.gzip ? gzip_stored(resp.body) : resp.body;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : resp.headers) {
      out += n + ": " + v + "\r\n";
      // A Content-Length given by the script is sent as it is and none is added, so it may differ
      // from the real body.
      has_length = has_length || same_name(n, "content-length");
    }
    if (resp.gzip) out += "Content-Encoding: gzip\r\n";
    // Endless mode repeats one chunk until a send fails and never sends the closing chunk: body
    // "abc" is sent as "3\r\nabc\r\n" over and over. An empty body stops right after the head.
    if (resp.endless) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!send_all(fd, out) || body.empty()) break;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      const std::string chunk = size + body + "\r\n";
      while (send_all(fd, chunk)) {
      }
      break;
    }
    if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    // Sends the head and half the body, then closes: a 10-byte body sends 5 bytes while
    // Content-Length still says 10.
    if (resp.cut) {
      out += body.substr(0, body.size() / 2);
      send_all(fd, out);
      break;
    }
    // A HEAD reply keeps the body's Content-Length but sends no body.
    if (req.method != "HEAD") out += body;
    if (!send_all(fd, out) || close_after) break;
  }
}

// ---- Log capture ------------------------------------------------------------

struct LogCapture::Sink {
  // The writer lambda holds its own shared reference to the sink, so the sink outlives this
  // capture if a line is written after the destructor.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

// Resets logging, turns colour off and installs the most verbose level, then routes every line
// into the sink, dropping one trailing newline.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  ::setenv("NO_COLOR", "1", 1);
  reset_logging_for_tests();
  (void)install_logging("trace");
  set_log_writer_for_tests([sink = sink_](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    {
      std::lock_guard lock(sink->mu);
      sink->lines.emplace_back(line);
    }
    sink->cv.notify_all();
  });
}

// The writer is cleared before logging is reset, so later lines no longer reach this capture.
LogCapture::~LogCapture() {
  set_log_writer_for_tests({});
  reset_logging_for_tests();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::lines_with(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// Also matches lines captured before the call.
bool LogCapture::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mu);
  return sink_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(sink_->lines.begin(), sink_->lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  });
}

// A value runs from " name=" to the nearest following known key or the end of the line, so values
// may contain spaces: in "x provider=a error=bad thing attempt=2", "error" gives "bad thing". A
// missing key gives an empty string.
std::string log_field(std::string_view line, std::string_view name) {
  std::string key = " " + std::string(name) + "=";
  size_t start = line.find(key);
  if (start == std::string_view::npos) return {};
  start += key.size();
  size_t end = line.size();
  for (std::string_view next : {" provider=", " attempt=", " delay=", " error=", " mode=",
                                " model=", " input=", " pages=", " latency_ms=", " cost_usd=",
                                " job_id="}) {
    size_t at = line.find(next, start);
    if (at != std::string_view::npos) end = std::min(end, at);
  }
  return std::string(line.substr(start, end - start));
}

}  // namespace vantorel::test

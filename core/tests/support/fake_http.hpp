// A scriptable HTTP/1.1 service on 127.0.0.1 for tests: per route a list of
// replies (status, headers, body, delay, dropped connection, gzip), and a
// record of every request it received. One thread per connection, keep-alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::test {

// Holds back the replies that name it until the test opens it, so a test can
// have every call in flight at once without guessing how long that takes. A
// stopping server lets its held replies go.
class ReplyGate {
 public:
  void open();
  // Blocks until open.
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

struct FakeResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // real time before the reply is sent
  bool drop = false;                   // close the connection without replying
  bool gzip = false;                   // send the body gzip-encoded
  bool endless = false;  // send the body as chunks, over and over, until the client leaves
  bool cut = false;      // announce the whole body, send half of it, then close the connection
  std::shared_ptr<ReplyGate> gate;  // sent only once this is open (after `delay`)

  static FakeResponse json(std::uint16_t status, std::string body);
  static FakeResponse text(std::uint16_t status, std::string body);
  FakeResponse&& with_header(std::string name, std::string value) &&;
  FakeResponse&& after(std::chrono::milliseconds d) &&;
  FakeResponse&& held_by(std::shared_ptr<ReplyGate> g) &&;
};

inline FakeResponse dropped_connection() {
  FakeResponse r;
  r.drop = true;
  return r;
}

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

// Stored deflate blocks in a gzip wrapper: a valid gzip stream of `data`.
std::string gzip_stored(std::string_view data);

// A valid gzip stream of at least `size` zero bytes in about size / 160
// bytes (one literal, then matches of 258): a small body that inflates large.
std::string gzip_zeros(size_t size);

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "") const;

  // The replies of a route (method and path without the query), served in
  // order; the last one repeats. Unscripted routes answer 404.
  void route(std::string method, std::string path, std::vector<FakeResponse> responses);
  void route(std::string method, std::string path, FakeResponse response) {
    route(std::move(method), std::move(path), std::vector<FakeResponse>{std::move(response)});
  }

  // A route whose reply depends on the request: `answer` runs on the
  // connection's thread, outside the server's lock, for every request.
  using Responder = std::function<FakeResponse(const RecordedRequest&)>;
  void respond(std::string method, std::string path, Responder answer);
  // Answers every request that no route or responder names.
  void respond_to_rest(Responder answer);

  std::vector<RecordedRequest> requests() const;
  // The requests whose path (with its query) is exactly `path`, in order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  size_t request_count() const;
  // Waits (real time) until `n` requests have arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, and connection threads now running.
  size_t connections_accepted() const;
  size_t live_threads() const;

 private:
  struct Route {
    std::vector<FakeResponse> responses;
    size_t next = 0;
  };

  void accept_loop();
  void serve(int fd);
  void serve_requests(int fd);
  FakeResponse next_response(const RecordedRequest& request);
  // Sleeps `d` unless the server stops first; true when it stopped.
  bool wait_or_stop(std::chrono::milliseconds d);
  // Waits until `gate` opens; true when the server stopped instead.
  bool wait_gate_or_stop(const std::shared_ptr<ReplyGate>& gate);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, Responder> responders_;
  Responder rest_;
  std::vector<RecordedRequest> requests_;
  std::set<int> open_fds_;
  std::multiset<std::shared_ptr<ReplyGate>> held_gates_;  // waited on by connection threads
  std::vector<std::thread> workers_;
  size_t accepted_ = 0;
  size_t live_ = 0;
};

// Routes every log event (all targets, all levels, no colours) into memory
// while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines holding `needle`.
  std::vector<std::string> lines_with(std::string_view needle) const;
  // Waits (real time) until a line holds `needle`; false on time-out.
  bool wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// A loopback port that refuses every connection for as long as this lives:
// bound, never listening, so no other server (another test's, running
// beside) can take it meanwhile, as it could a port a server let go.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The value of `name=` in a log line: up to the next " field=" of a known
// field, or the end of the line.
std::string log_field(std::string_view line, std::string_view name);

}  // namespace vantorel::test

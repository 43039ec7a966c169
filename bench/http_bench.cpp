// N concurrent small GETs to a local fake service: through the shared HTTP
// engine (coroutines on the runtime, the curl multi on its own thread) versus
// a bare libcurl multi loop on one thread doing the same requests. Prints the
// median time of each, their ratio, and the memory per in-flight call.
//
// The service runs in a child process, so its threads and buffers stay out
// of the memory figures.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include "http.hpp"
#include "runtime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first warms the connection pools up; sixty more keep one run's median
// steady on a machine whose timings vary by a third from round to round.
constexpr int kRounds = 61;
// How long the fake waits before answering a GET to /hold. The memory pass samples at half this
// delay, so all calls are still waiting for their replies when it measures.
constexpr auto kHoldDelay = 400ms;

// What the parent keeps of the fake service: the pid for waitpid, the write end of the stop pipe,
// and the loopback port the child bound.
struct Child {
  pid_t pid;
  int stop_fd;  // closing it ends the child
  std::uint16_t port;
};

// The service the clients talk to: two threads on epoll answering keep-alive
// GETs. The tests' fake takes a thread per connection, one lock and a record
// of every request; how fast it answers then depends on how a client spreads
// its requests over time, and the figures would measure the fake.
constexpr int kServerThreads = 2;
// Its size goes into Content-Length, so a client knows where each reply ends and can reuse the
// connection for the next request.
constexpr std::string_view kReplyBody = R"({"id":"job-1","status":"ok"})";

// One complete response with no Connection: close, so clients keep the connection alive. serve()
// builds it once and sends the same bytes to every request.
std::string reply_text() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kReplyBody.size()) + "\r\n\r\n" + std::string(kReplyBody);
}

// State of one socket, touched only by the serve() thread that accepted it. `in` gathers bytes
// until a blank line ends a request, because one read can hold part of a request or several
// requests.
struct Connection {
  std::string in;
  std::string out;  // what a full socket buffer left unsent
};

// Sends at once only when nothing is queued; otherwise the new bytes would overtake earlier unsent
// ones. Whatever the socket does not take is appended to c.out, and the fd starts waiting for
// EPOLLOUT as well.
void send_or_keep(int fd, Connection& c, int ep, std::string_view data) {
  if (c.out.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(data.size())) return;
    // A failed send, such as EAGAIN on a full buffer, counts as zero bytes sent, so the whole
    // reply is queued.
    if (n < 0) n = 0;
    data.remove_prefix(static_cast<size_t>(n));
  }
  c.out.append(data);
  // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN is repeated; without it the connection would
  // stop being read.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

// One server thread. Each thread has its own epoll set, connection map and held queue, and shares
// only the listening socket, so no lock is needed. A connection stays with the thread that
// accepted it.
void serve(int listen_fd) {
  int ep = ::epoll_create1(0);
  epoll_event lev{};
  // EPOLLEXCLUSIVE keeps one new connection from waking every thread waiting on the listener.
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.fd = listen_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &lev);
  const std::string reply = reply_text();
  std::unordered_map<int, Connection> conns;
  struct Held {
    Clock::time_point due;
    int fd;
  };
  std::deque<Held> held;  // due times only grow: the delay is fixed
  epoll_event events[256];
  char buf[16384];
  for (;;) {
    // With nothing held, the wait has no limit. Otherwise it ends at the earliest due reply,
    // rounded up to whole milliseconds so it does not wake just short of it: 2.3 ms left gives 3,
    // and a time already past gives 0.
    int timeout = -1;
    if (!held.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(held.front().due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int n = ::epoll_wait(ep, events, 256, timeout);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd) {
        // The listener is non-blocking, so this accepts until accept4 fails. That takes every
        // connection queued by this one wakeup.
        for (;;) {
          int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          // TCP_NODELAY sends each small reply at once instead of holding it under Nagle's
          // algorithm.
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          // Default-constructs an empty Connection for the new fd.
          conns[c];
        }
        continue;
      }
      auto it = conns.find(fd);
      // Skips an fd that is not in this thread's map.
      if (it == conns.end()) continue;
      Connection& c = it->second;
      bool closed = false;
      // Queued bytes go out first. Once the queue is empty, EPOLLOUT is dropped so a writable
      // socket stops waking the loop.
      if (events[i].events & EPOLLOUT) {
        ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
        if (c.out.empty()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        }
      }
      // Reads until the socket has no more. A return of 0 means the peer closed, and any error
      // other than EAGAIN also closes. errno is read only when recv returned a negative value.
      for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          continue;
        }
        closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      // GETs only: a request ends at its blank line.
      size_t end;
      // Answers every complete request in the buffer, in order. A request cut short stays in `in`
      // until the next read.
      while (!closed && (end = c.in.find("\r\n\r\n")) != std::string::npos) {
        // "GET /hold " is ten bytes, so this matches exactly the /hold path. Those requests are
        // answered after kHoldDelay, all others at once.
        bool hold = c.in.compare(0, 10, "GET /hold ") == 0;
        c.in.erase(0, end + 4);
        if (hold) {
          // The delay is the same for every entry, so appending keeps the deque ordered by due
          // time and only its front needs checking.
          held.push_back(Held{Clock::now() + kHoldDelay, fd});
        } else {
          send_or_keep(fd, c, ep, reply);
        }
      }
      // close also takes the fd out of the epoll set. A held entry for it no longer finds it in
      // conns and is dropped.
      if (closed) {
        ::close(fd);
        conns.erase(it);
      }
    }
    // Answers every held request whose time has come, oldest first.
    while (!held.empty() && held.front().due <= Clock::now()) {
      int fd = held.front().fd;
      held.pop_front();
      if (auto it = conns.find(fd); it != conns.end()) send_or_keep(fd, it->second, ep, reply);
    }
  }
}

// Forked before any thread exists in this process.
Child start_fake() {
  // The port pipe carries the bound port to the parent. The stop pipe carries no data: the child
  // reads it until EOF, which comes when the parent closes the write end or dies.
  int port_pipe[2];
  int stop_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(stop_pipe[1]);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zeroed port asks the kernel for any free port; getsockname then reports which one it
    // chose.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ::_exit(1);
    // The threads are detached and live until the child calls _exit.
    for (int i = 0; i < kServerThreads; ++i) std::thread([fd] { serve(fd); }).detach();
    std::uint16_t port = ntohs(addr.sin_port);
    // The port is sent only after listen succeeded, so the parent's first connect is queued in the
    // backlog even if no thread has reached epoll_wait yet.
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    char c;
    while (::read(stop_pipe[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(stop_pipe[0]);
  std::uint16_t port = 0;
  // The parent blocks here until the child is listening. A short read means the child exited on
  // failure, and the bench aborts.
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(port_pipe[0]);
  return Child{pid, stop_pipe[1], port};
}

// The second field of statm is the resident page count, scaled to KiB: for example 1000 pages with
// 4096-byte pages give 1000 × 4 = 4000 KiB. It returns 0 if the file cannot be read.
long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes that glibc malloc has handed out, across all threads: uordblks covers arena chunks in use
// and hblkhd covers blocks mapped separately with mmap.
long long heap_in_use() {
  struct mallinfo2 m = ::mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

// ---- Through the engine -------------------------------------------------------

struct Batch {
  // Shared by the completion callbacks and the waiting thread. mu guards both counters, and cv is
  // signalled when done reaches n.
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int ok = 0;
};

// One GET through the process-wide client. A failure to get the client or to send becomes a failed
// Result; otherwise the reply goes to read_checked_body, whose result is returned.
vantorel::Task<vantorel::Result<std::string>> fetch(std::string url) {
  auto client = vantorel::shared_http_client();
  if (!client) co_return vantorel::fail(client.error());
  vantorel::HttpRequest r;
  r.url = std::move(url);
  r.timeout = 30s;
  auto reply = co_await (*client)->send(std::move(r));
  if (!reply) co_return vantorel::fail(reply.error());
  co_return vantorel::read_checked_body(std::move(*reply), "bench");
}

// Starts n calls; `while_in_flight` runs once all are started.
template <class F>
int engine_round(const std::string& url, int n, F while_in_flight) {
  // Each callback holds its own reference to the batch, so the batch lives as long as any callback
  // can still run.
  auto batch = std::make_shared<Batch>();
  for (int i = 0; i < n; ++i) {
    // A call counts as ok only when both r and *r test true.
    vantorel::spawn_call<std::string>(fetch(url), [batch, n](auto r) {
      std::lock_guard lock(batch->mu);
      if (r && *r) ++batch->ok;
      // Only the last callback to finish wakes the waiter.
      if (++batch->done == n) batch->cv.notify_all();
    });
  }
  // Runs on this thread once all n calls are spawned, while their replies may still be pending.
  // The memory pass samples here.
  while_in_flight();
  std::unique_lock lock(batch->mu);
  // The predicate also covers a notify that came before the wait started, and spurious wakeups.
  batch->cv.wait(lock, [&] { return batch->done == n; });
  return batch->ok;
}

// ---- A bare multi loop ----------------------------------------------------------

struct BareTransfer {
  // One easy handle plus the buffers its callbacks fill. The callbacks get a pointer to the whole
  // transfer.
  CURL* easy = nullptr;
  std::string body;
  std::vector<std::string> headers;
};

// Returning s*n tells libcurl every byte was taken; any other count would abort the transfer.
size_t bare_body(char* d, size_t s, size_t n, void* arg) {
  static_cast<BareTransfer*>(arg)->body.append(d, s * n);
  return s * n;
}
// Keeps each header line, the status line included, as its own string.
size_t bare_header(char* d, size_t s, size_t n, void* arg) {
  static_cast<BareTransfer*>(arg)->headers.emplace_back(d, s * n);
  return s * n;
}

// Runs n transfers on this one thread. The easy handles are created and destroyed each round, but
// the multi handle's connection cache lasts between rounds, so later rounds reuse connections.
template <class F>
int bare_round(CURLM* multi, const std::string& url, int n, F while_in_flight) {
  // Sized once and never grown, so the &t pointers handed to the callbacks stay valid.
  std::vector<BareTransfer> transfers(static_cast<size_t>(n));
  for (auto& t : transfers) {
    t.easy = curl_easy_init();
    curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl from using signals, which a multithreaded process cannot share.
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_USERAGENT, "vantorel/0.1.6");
    // An empty string accepts every encoding this libcurl supports and decodes replies
    // automatically.
    curl_easy_setopt(t.easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, bare_body);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, bare_header);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_multi_add_handle(multi, t.easy);
  }
  bool reported = false;
  // Starting at n makes the loop run at least once; curl_multi_perform then sets it to the number
  // of transfers still active.
  int running = n;
  int ok = 0;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int left = 0;
    // Drains finished-transfer messages. Only a transfer that ended with CURLE_OK counts; the HTTP
    // status is not checked.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->data.result == CURLE_OK) ++ok;
    }
    // Called once, after the first perform has started the transfers.
    if (!reported) {
      while_in_flight();
      reported = true;
    }
    // Waits up to 100 ms for socket activity or a libcurl timeout, and skips the wait once every
    // transfer is done.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Handles are removed before cleanup; their connections stay in the multi's cache.
  for (auto& t : transfers) {
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
  }
  return ok;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes its argument by value, so the caller's order survives the sort. With an even count it
// picks the upper middle value: of 60 samples, v[30], the 31st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main() {
  // Forks the fake before curl_global_init and before anything starts the runtime's threads.
  Child child = start_fake();
  std::string base = "http://127.0.0.1:" + std::to_string(child.port);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* bare = curl_multi_init();
  // Lets the bare multi keep up to 4096 idle connections, so a round of 1000 finds all of its
  // connections pooled.
  curl_multi_setopt(bare, CURLMOPT_MAXCONNECTS, 4096L);

  std::printf("N concurrent small GETs to a local fake (%d rounds after a warm-up)\n",
              kRounds - 1);
  std::printf("%6s %14s %14s %8s %14s %14s %8s\n", "N", "engine median", "bare median", "ratio",
              "engine best", "bare best", "ratio");
  // Each round runs the engine and then the bare loop back to back, so a drift in machine speed
  // affects both sides alike.
  for (int n : {200, 1000}) {
    std::string url = base + "/small";
    std::vector<double> engine_ms, bare_ms;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      // A failure is n minus the successes, summed over every round including the warm-up.
      failures += n - engine_round(url, n, [] {});
      double e = ms_since(t0);
      auto t1 = Clock::now();
      failures += n - bare_round(bare, url, n, [] {});
      double b = ms_since(t1);
      // Round 0 is the warm-up and is left out, leaving 60 samples for each side.
      if (round > 0) {
        engine_ms.push_back(e);
        bare_ms.push_back(b);
      }
    }
    double e = median(engine_ms), b = median(bare_ms);
    double eb = best(engine_ms), bb = best(bare_ms);
    std::printf("%6d %11.2f ms %11.2f ms %8.2f %11.2f ms %11.2f ms %8.2f%s\n", n, e, b, e / b, eb,
                bb, eb / bb, failures ? "  (some requests failed)" : "");
  }

  // Memory held while N calls wait for their replies, over warm connections.
  std::printf("\nMemory per in-flight call (replies held %lld ms; pooled connections)\n",
              static_cast<long long>(kHoldDelay.count()));
  std::printf("%6s %8s %18s %18s\n", "N", "path", "heap B/call", "RSS KiB/call");
  for (int n : {200, 1000}) {
    std::string url = base + "/hold";
    // Builds the while_in_flight callback. It waits half the hold delay so all n requests are
    // sitting at the fake, then stores heap and RSS growth since the baseline in the caller's heap
    // and rss.
    auto sample = [&](long long heap0, long rss0, long long& heap, long& rss) {
      return [&, heap0, rss0] {
        std::this_thread::sleep_for(kHoldDelay / 2);
        heap = heap_in_use() - heap0;
        rss = rss_kib() - rss0;
      };
    };
    // Unmeasured rounds open enough pooled connections for n concurrent calls on each path, so the
    // measured rounds do not count connection setup.
    engine_round(url, n, [] {});  // connections for n concurrent calls
    bare_round(bare, url, n, [] {});
    long long heap = 0;
    long rss = 0;
    // The baseline is taken just before the round. The per-call figure is growth over n: for
    // example 400000 bytes over 200 calls is 2000 B/call.
    long long h0 = heap_in_use();
    long r0 = rss_kib();
    engine_round(url, n, sample(h0, r0, heap, rss));
    std::printf("%6d %8s %18.0f %18.2f\n", n, "engine", static_cast<double>(heap) / n,
                static_cast<double>(rss) / n);
    h0 = heap_in_use();
    r0 = rss_kib();
    bare_round(bare, url, n, sample(h0, r0, heap, rss));
    std::printf("%6d %8s %18.0f %18.2f\n", n, "bare", static_cast<double>(heap) / n,
                static_cast<double>(rss) / n);
  }

  ::close(child.stop_fd);
  ::waitpid(child.pid, nullptr, 0);
  return 0;
}

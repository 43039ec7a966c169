#include "local.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "http.hpp"
#include "log.hpp"
#include "service.hpp"
#include "provider.hpp"
#include "strings.hpp"

extern char** environ;

namespace vantorel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::uint32_t be16(std::string_view b, size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint32_t(std::uint8_t(b[at + 1]));
}

std::uint32_t be32(std::string_view b, size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}

// Writes go in pieces of this size so the deadline is looked at between them.
constexpr size_t kWriteChunk = 8u << 20;

// Writes `data` whole to a new or truncated file; the errno of a failure.
// With a deadline, a write still going when it passes stops, and `expired`
// says so.
int write_file(const fs::path& path, std::string_view data, const Deadline* deadline = nullptr,
               bool* expired = nullptr) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, std::min(data.size() - done, kWriteChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
    if (done < data.size() && deadline != nullptr && time_remaining(*deadline).count() == 0) {
      if (expired != nullptr) *expired = true;
      break;
    }
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

Error run_error(const LocalCommand& cmd, ErrorKind kind, std::string message, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = cmd.provider;
  return e;
}

// ---- What a process exit must clean up ----------------------------------------

// The process groups still running and the scratch directories still held,
// for the exit of the process: a call in flight then never gets to kill or
// remove its own. A forked child starts with none (they are the parent's).
struct Leftovers {
  std::mutex mu;
  std::set<pid_t> groups;
  std::set<std::string> dirs;
};

void clean_up_at_exit();

Leftovers& leftovers() {
  static Leftovers* const l = [] {
    auto* p = new Leftovers();  // never destroyed: pool threads use it during exit
    pthread_atfork([] { leftovers().mu.lock(); }, [] { leftovers().mu.unlock(); },
                   [] {
                     leftovers().groups.clear();
                     leftovers().dirs.clear();
                     leftovers().mu.unlock();
                   });
    std::atexit(clean_up_at_exit);
    return p;
  }();
  return *l;
}

void clean_up_at_exit() {
  Leftovers& l = leftovers();
  std::set<pid_t> groups;
  std::set<std::string> dirs;
  {
    std::lock_guard lock(l.mu);
    groups.swap(l.groups);
    dirs.swap(l.dirs);
  }
  for (pid_t pid : groups) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // The pool thread that runs the child may reap it first; then this wait
  // ends at once.
  for (pid_t pid : groups)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  for (const std::string& dir : dirs) {
    std::error_code ec;
    fs::remove_all(fs::path(dir), ec);
  }
}

template <class T>
void track(std::set<T> Leftovers::*set, T value) {
  Leftovers& l = leftovers();
  std::lock_guard lock(l.mu);
  try {
    (l.*set).insert(std::move(value));
  } catch (...) {
    // Out of memory: the call still cleans up after itself.
  }
}

template <class T>
void untrack(std::set<T> Leftovers::*set, const T& value) {
  Leftovers& l = leftovers();
  std::lock_guard lock(l.mu);
  (l.*set).erase(value);
}

// ---- Child processes --------------------------------------------------------

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A started child, leader of its own process group. Released before it was
// reaped, the group is killed and the child reaped at once, so nothing it
// started can write into a directory its caller removes next.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) { track(&Leftovers::groups, pid_); }
  ~ChildProcess() { kill_and_reap(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // The child has exited (a zombie, not yet reaped): what it started and
  // left behind in its group goes with it. Until it is reaped its id cannot
  // name another process or group.
  void exited() const { ::kill(-pid_, SIGKILL); }
  void mark_reaped() {
    reaped_ = true;
    untrack(&Leftovers::groups, pid_);
  }

  void kill() const {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // should the group not be set up yet
  }

  void kill_and_reap() noexcept {
    if (reaped_) return;
    kill();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    mark_reaped();
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct Spawned {
  std::unique_ptr<ChildProcess> child;
  UniqueFd out;
  UniqueFd err;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The inherited environment with the extra pairs added or replacing.
std::vector<std::string> child_environment(const LocalCommand& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(cmd.env.begin(), cmd.env.end(),
                                [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : cmd.env) env.push_back(name + "=" + value);
  return env;
}

// What the child does between clone and exec, all of it prepared by the
// caller: it shares our memory until exec, so it only makes system calls.
struct ChildSetup {
  const char* path = nullptr;  // the resolved program
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null keeps ours
  int null_fd = -1, out_fd = -1, err_fd = -1;  // all above standard error
  pid_t parent = 0;
  ChildFdClosing closing = ChildFdClosing::close_range;
  int fd_limit = 0;  // descriptors at or above it are not looked for
  volatile int failed_errno = 0;  // set by the child when a step before exec fails
};

[[noreturn]] void child_failed(ChildSetup* s, int err) {
  s->failed_errno = err != 0 ? err : EINVAL;
  ::_exit(127);
}

// Closes the descriptors /proc/self/fd names above standard error, read
// with raw getdents64 calls (no allocation, no library state). False when
// the listing cannot be read to its end.
bool close_listed_fds() {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0) {
      ::close(dir);
      return false;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      int fd = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; number && *c != '\0'; ++c) {
        number = *c >= '0' && *c <= '9' && fd <= (INT_MAX - 9) / 10;
        fd = fd * 10 + (*c - '0');
      }
      // The listing follows descriptor numbers, so closing as it goes
      // skips none.
      if (number && fd > STDERR_FILENO && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
  return true;
}

// Nothing the caller opened without close-on-exec may reach the program.
// close_range needs Linux 5.9 and may be refused by a seccomp filter; then
// the listing of /proc/self/fd, and without /proc every number below the
// limit taken before the clone.
void close_inherited_fds(const ChildSetup* s) {
#ifdef SYS_close_range
  if (s->closing == ChildFdClosing::close_range &&
      ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0)
    return;
#endif
  if (s->closing != ChildFdClosing::every_number && close_listed_fds()) return;
  for (int fd = STDERR_FILENO + 1; fd < s->fd_limit; ++fd) ::close(fd);
}

int child_main(void* arg) {
  auto* s = static_cast<ChildSetup*>(arg);
  // Handlers are ours and live in memory the child shares until exec: every
  // handled signal goes back to its default, and SIGPIPE too, which Python
  // ignores.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    bool handled = (sa.sa_flags & SA_SIGINFO) != 0 ||
                   (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    if (!handled && !(sig == SIGPIPE && sa.sa_handler == SIG_IGN)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  // Killed by the kernel when the thread that started it ends, and that
  // thread lives as long as this process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(s, errno);
  // The process may have died before the signal was set up: nobody is left.
  if (::getppid() != s->parent) ::_exit(127);
  // A group of its own, so the child and all it starts can be killed
  // together.
  if (::setpgid(0, 0) != 0) child_failed(s, errno);
  // What the engine writes (page images) is ours alone, like the scratch
  // directory it lands in.
  ::umask(077);
  // Relative names the child writes land in the scratch directory.
  if (s->cwd != nullptr && ::chdir(s->cwd) != 0) child_failed(s, errno);
  if (::dup2(s->null_fd, STDIN_FILENO) < 0 || ::dup2(s->out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(s->err_fd, STDERR_FILENO) < 0)
    child_failed(s, errno);
  close_inherited_fds(s);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s->path, s->argv, s->envp);
  child_failed(s, errno);
}

// Children are started on one thread that never ends: the parent-death
// signal fires when the starting thread ends, not the process, and pool
// threads are not promised to live that long. A forked process starts
// without it and makes its own on first use.
struct Spawner {
  struct Job {
    ChildSetup* setup;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Job*> jobs;
  // The child's stack until it execs; one child is started at a time.
  alignas(64) std::array<char, 64 * 1024> stack;
};

std::mutex g_spawner_mu;
Spawner* g_spawner = nullptr;  // leaked: its thread runs until the process ends

void spawner_loop(Spawner* sp) {
  // Signals go to other threads; the child starts with all of them blocked
  // and unblocks them only once its handlers are the defaults.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(g_spawner_mu);
  for (;;) {
    sp->work.wait(lock, [&] { return !sp->jobs.empty(); });
    Spawner::Job* job = sp->jobs.front();
    sp->jobs.pop_front();
    lock.unlock();
    // CLONE_VFORK: we go on once the child has called exec or exited.
    pid_t pid = ::clone(child_main, sp->stack.data() + sp->stack.size(),
                        CLONE_VM | CLONE_VFORK | SIGCHLD, job->setup);
    int err = pid < 0 ? errno : 0;
    if (pid > 0 && job->setup->failed_errno != 0) {
      err = job->setup->failed_errno;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    lock.lock();
    job->pid = pid;
    job->err = err;
    job->done = true;
    sp->finished.notify_all();
  }
}

// Starts the child on the spawner thread; the pid, or -1 and the errno.
std::pair<pid_t, int> start_on_spawner(ChildSetup& setup) {
  static const bool hooked = [] {
    pthread_atfork([] { g_spawner_mu.lock(); }, [] { g_spawner_mu.unlock(); },
                   [] {
                     g_spawner = nullptr;  // its thread is the parent's
                     g_spawner_mu.unlock();
                   });
    return true;
  }();
  (void)hooked;
  std::unique_lock lock(g_spawner_mu);
  if (g_spawner == nullptr) {
    auto* sp = new Spawner();
    try {
      std::thread(spawner_loop, sp).detach();
    } catch (const std::system_error& e) {
      delete sp;
      return {-1, e.code().value() != 0 ? e.code().value() : EAGAIN};
    }
    g_spawner = sp;
  }
  Spawner* sp = g_spawner;
  Spawner::Job job{&setup};
  sp->jobs.push_back(&job);
  sp->work.notify_one();
  sp->finished.wait(lock, [&] { return job.done; });
  return {job.pid, job.err};
}

// The program as a path that holds in any working directory: the child
// starts in the scratch directory, where a relative name would point
// elsewhere. A name without "/" is looked up on PATH as execvp does (an
// empty entry is the working directory); relative entries and names are
// taken from our working directory. 0, or the errno of the failure.
int resolve_program(const std::string& program, std::string& resolved) {
  auto absolute = [](const std::string& p) {
    if (!p.empty() && p.front() == '/') return p;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? p : (cwd / p).native();
  };
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    resolved = absolute(program);
    return 0;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view search = path_env != nullptr ? path_env : "/bin:/usr/bin";
  int err = ENOENT;
  for (size_t start = 0; start <= search.size();) {
    size_t colon = std::min(search.find(':', start), search.size());
    std::string dir(search.substr(start, colon - start));
    start = colon + 1;
    std::string candidate = absolute((dir.empty() ? std::string(".") : dir) + "/" + program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
      err = EACCES;  // execvp reports this when nothing better turns up
      continue;
    }
    resolved = std::move(candidate);
    return 0;
  }
  return err;
}

std::atomic<ChildFdClosing> g_fd_closing{ChildFdClosing::close_range};

// The highest descriptor number worth closing in a child that has neither
// close_range nor /proc: every number open() can hand out now (the soft
// limit), and those it could have under a higher limit, up to the kernel's
// default ceiling.
int descriptor_limit() {
  constexpr rlim_t kDefaultCeiling = rlim_t{1} << 20;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return static_cast<int>(kDefaultCeiling);
  rlim_t limit = std::max(rl.rlim_cur, std::min(rl.rlim_max, kDefaultCeiling));
  return static_cast<int>(std::min<rlim_t>(limit, INT_MAX));
}

// Why the kernel discards the exit status of this process's children, if it
// does: SIGCHLD ignored, or SA_NOCLDWAIT set. Nothing else can tell an
// engine's success from its failure, and a retry meets the same.
std::optional<std::string> child_status_discarded() {
  struct sigaction sa {};
  if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return std::nullopt;
  if (sa.sa_handler == SIG_IGN) return "this process ignores SIGCHLD";  // as the kernel reads it
  if ((sa.sa_flags & SA_NOCLDWAIT) != 0) return "SIGCHLD has the flag SA_NOCLDWAIT in this process";
  return std::nullopt;
}

Error status_discarded_error(const LocalCommand& cmd, const std::string& cause) {
  return run_error(cmd, ErrorKind::provider,
                   cmd.label + " cannot run while " + cause +
                       ": the kernel then discards the exit status of every child process; "
                       "restore the default handling of SIGCHLD "
                       "(signal.signal(signal.SIGCHLD, signal.SIG_DFL) in Python)",
                   false);
}

// `fd` moved above standard error (a process whose standard streams were
// closed hands out their numbers), close-on-exec; -1 on failure.
int above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd = UniqueFd(moved);
  return 0;
}

Result<Spawned> spawn_child(const LocalCommand& cmd) {
  bool nul = has_nul(cmd.program) ||
             std::any_of(cmd.args.begin(), cmd.args.end(),
                         [](const auto& a) { return has_nul(a); }) ||
             std::any_of(cmd.env.begin(), cmd.env.end(), [](const auto& kv) {
               return has_nul(kv.first) || has_nul(kv.second);
             });
  if (nul)
    return fail(run_error(cmd, ErrorKind::input,
                          cmd.label + ": a program argument holds a NUL byte", false));

  auto start_failed = [&](int err) {
    if (err == ENOENT)
      return run_error(cmd, ErrorKind::provider,
                       cmd.label + " binary '" + to_valid_utf8(cmd.program) +
                           "' not found on PATH: " + cmd.hint,
                       true);
    return run_error(cmd, ErrorKind::provider,
                     "could not start " + cmd.label + " ('" + to_valid_utf8(cmd.program) +
                         "'): " + os_error_text(err),
                     true);
  };

  if (auto cause = child_status_discarded()) return fail(status_discarded_error(cmd, *cause));

  std::string program;
  if (int err = resolve_program(cmd.program, program); err != 0) return fail(start_failed(err));

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(start_failed(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(start_failed(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) return fail(start_failed(errno));
  for (UniqueFd* fd : {&null_fd, &out_write, &err_write})
    if (int err = above_stdio(*fd); err != 0) return fail(start_failed(err));

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(cmd);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildSetup setup;
  setup.path = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = cmd.cwd.empty() ? nullptr : cmd.cwd.c_str();
  setup.null_fd = null_fd.get();
  setup.out_fd = out_write.get();
  setup.err_fd = err_write.get();
  setup.parent = ::getpid();
  setup.closing = g_fd_closing.load(std::memory_order_relaxed);
  setup.fd_limit = descriptor_limit();
  // No shell, and no copy of this process that could stall on a lock held
  // by another thread: the child only makes system calls until exec.
  auto [pid, err] = start_on_spawner(setup);
  if (pid < 0) return fail(start_failed(err));
  Spawned s{std::make_unique<ChildProcess>(pid), std::move(out_read), std::move(err_read)};
  return s;
}

struct Drain {
  std::string data;
  size_t limit = 0;      // bytes kept
  bool kill_on_overflow = false;
  bool overflow = false;
  error_code ec;         // a read failure other than the end of the stream
};

Task<void> drain(asio::posix::stream_descriptor& pipe, Drain& d, ChildProcess& child) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buf),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && !d.ec) {
      size_t room = d.data.size() < d.limit ? d.limit - d.data.size() : 0;
      try {
        d.data.append(buf.data(), std::min(n, room));
      } catch (const std::bad_alloc&) {
        // Stop the child; the rest is read and dropped.
        d.ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        child.kill();
      }
      if (n > room && !d.overflow) {
        d.overflow = true;
        if (d.kill_on_overflow) child.kill();
      }
    }
    if (ec) {
      if (ec != asio::error::eof && !d.ec) d.ec = ec;
      co_return;
    }
  }
}

struct ExitState {
  int status = 0;
  int wait_errno = 0;
};

// Both pipes are at their end: the child has exited or is about to. Its
// status is polled with short waits rather than a blocking waitpid, since a
// child may close its output and keep running.
Task<void> reap(ChildProcess& child, ExitState& state) {
  auto interval = std::chrono::microseconds(200);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child.pid())
      child.exited();
    int status = 0;
    pid_t r = ::waitpid(child.pid(), &status, WNOHANG);
    if (r == child.pid()) {
      child.mark_reaped();
      state.status = status;
      co_return;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      state.wait_errno = errno;
      // Reaped by someone else: its id may already name another process,
      // which must not be killed in its place.
      if (errno == ECHILD) child.mark_reaped();
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    co_await timer.async_wait(asio::use_awaitable);
    interval = std::min(interval * 2, std::chrono::microseconds(20000));
  }
}

Task<void> collect(asio::posix::stream_descriptor& out_pipe, Drain& out,
                   asio::posix::stream_descriptor& err_pipe, Drain& err, ChildProcess& child,
                   ExitState& exit) {
  using namespace asio::experimental::awaitable_operators;
  co_await (drain(out_pipe, out, child) && drain(err_pipe, err, child));
  co_await reap(child, exit);
}

Task<void> expire(std::chrono::nanoseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

constexpr std::pair<int, std::string_view> kSignalNames[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},   {SIGSYS, "SIGSYS"},
};

}  // namespace

void local_ready_for_fork() { (void)leftovers(); }

void set_child_fd_closing_for_tests(ChildFdClosing how) {
  g_fd_closing.store(how, std::memory_order_relaxed);
}

// ---- Inputs -------------------------------------------------------------------

Task<Result<ByteBuffer>> local_fetch_input(std::string provider, DocumentInput input,
                                           Deadline deadline) {
  auto loaded = co_await load_bytes(input, deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  if (*loaded) co_return std::move(**loaded);

  co_return co_await download_input_url(std::move(provider), std::get<UrlInput>(input).url,
                                        deadline);
}

std::optional<std::string> local_file_extension(std::string_view name) {
  // The last ordinary component: trailing "/" and "." are skipped, ".."
  // gives none.
  size_t end = name.size();
  std::string_view file;
  for (;;) {
    while (end > 0 && name[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    size_t slash = name.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view part = name.substr(start, end - start);
    if (part == ".") {
      end = start;
      continue;
    }
    if (part == "..") return std::nullopt;
    file = part;
    break;
  }
  size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return to_valid_utf8(file.substr(dot + 1));
}

InputKind local_input_kind(std::string_view bytes, std::string_view file_name) {
  if (bytes.size() >= 4) {
    std::string_view head = bytes.substr(0, 4);
    if (head == "%PDF") return InputKind::pdf;
    if (head == "\x89PNG" || head == "GIF8" || head == std::string_view("II\x2A\x00", 4) ||
        head == std::string_view("MM\x00\x2A", 4) || head == "RIFF" ||
        starts_with(bytes, "\xFF\xD8\xFF") || starts_with(bytes, "BM"))
      return InputKind::image;
  } else if (bytes.size() == 3) {
    if (bytes == "\xFF\xD8\xFF" || starts_with(bytes, "BM")) return InputKind::image;
  } else if (bytes.size() == 2) {
    if (bytes == "BM") return InputKind::image;
  }
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6')
    return InputKind::image;

  auto ext = local_file_extension(file_name);
  if (!ext) return InputKind::other;
  std::string e = ascii_lower(*ext);
  if (e == "pdf") return InputKind::pdf;
  static constexpr std::string_view kImageExtensions[] = {
      "png", "jpg", "jpeg", "gif", "tif", "tiff", "bmp", "webp", "pnm", "pbm", "pgm", "ppm", "jp2"};
  for (std::string_view x : kImageExtensions)
    if (e == x) return InputKind::image;
  return InputKind::other;
}

std::optional<ImageSize> local_image_size(std::string_view b) {
  if (b.size() >= 24 && starts_with(b, "\x89PNG\r\n\x1A\n") && b.substr(12, 4) == "IHDR") {
    std::uint32_t w = be32(b, 16), h = be32(b, 20);
    if (w == 0 || h == 0) return std::nullopt;
    return ImageSize{w, h};
  }
  if (b.size() >= 12 && starts_with(b, "\xFF\xD8")) {
    size_t pos = 2;
    while (pos + 9 < b.size()) {
      if (std::uint8_t(b[pos]) != 0xFF) return std::nullopt;
      std::uint8_t marker = std::uint8_t(b[pos + 1]);
      if (marker == 0xFF) {
        pos += 1;
        continue;
      }
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        std::uint32_t h = be16(b, pos + 5), w = be16(b, pos + 7);
        if (w == 0 || h == 0) return std::nullopt;
        return ImageSize{w, h};
      }
      pos += 2 + be16(b, pos + 2);
    }
  }
  return std::nullopt;
}

Result<void> local_write_file(const fs::path& path, std::string_view data,
                              const Deadline* deadline) {
  bool expired = false;
  if (int err = write_file(path, data, deadline, &expired); err != 0)
    return fail(input_error("cannot write " + path_text(path) + ": " + os_error_text(err)));
  if (expired)
    return fail(make_error(ErrorKind::timeout,
                           "deadline exceeded while writing " + path_text(path), true));
  return {};
}

// ---- Scratch directories ------------------------------------------------------

void ScratchDir::reset() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  untrack(&Leftovers::dirs, path_.native());
  path_.clear();
}

namespace {

Result<ScratchDir> make_scratch_dir(const std::string& engine) {
  auto uuid = new_uuid_v4();
  if (!uuid) return fail(std::move(uuid.error()));
  // The caller's TMPDIR only when it is a directory already: a missing one
  // is not ours to create.
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  fs::path base = (tmp != nullptr && *tmp != '\0' && fs::is_directory(tmp, ec))
                      ? fs::path(tmp)
                      : fs::path("/tmp");
  fs::path absolute_base = fs::absolute(base, ec);
  if (!ec) base = absolute_base;
  fs::path path = base / ("vantorel-" + engine + "-" + *uuid);
  auto failed = [&](int err) {
    return fail(input_error("cannot create scratch directory " + path_text(path) + ": " +
                            os_error_text(err)));
  };
  if (::mkdir(path.c_str(), 0700) != 0) return failed(errno);
  track(&Leftovers::dirs, path.native());
  ScratchDir dir(path);
  // A umask may have taken bits away; the directory is ours alone either way.
  if (::chmod(path.c_str(), 0700) != 0) return failed(errno);
  return dir;
}

}  // namespace

Task<Result<ScratchDir>> local_scratch_dir(std::string engine) {
  // The handle is made on the pool thread, so a call cancelled during the
  // wait drops it there and the directory goes with it.
  auto made = co_await run_blocking([&engine] { return make_scratch_dir(engine); });
  co_return made;
}

// ---- Child processes ----------------------------------------------------------

std::string local_output_excerpt(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(trim_space(text));
  std::vector<std::string> head;
  for (size_t i = 0; i < lines.size() && i < 5; ++i) head.emplace_back(lines[i]);
  // Five lines can be the whole output, a megabyte of it: the message keeps
  // only the start.
  std::string out = service_text(join(head, "\n"));
  if (lines.size() > 5) out += "\n... (" + std::to_string(lines.size() - 5) + " more lines)";
  return out;
}

std::string local_exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string out = "signal: " + std::to_string(sig);
    for (const auto& [num, name] : kSignalNames)
      if (num == sig) {
        out += " (" + std::string(name) + ")";
        break;
      }
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(status);
}

std::string local_program_from_env(const char* var, std::string_view fallback) {
  const char* value = std::getenv(var);
  if (value != nullptr && !is_blank(value)) return value;
  return std::string(fallback);
}

Task<Result<std::string>> local_run_command(LocalCommand cmd, Deadline deadline) {
  auto spawned = spawn_child(cmd);
  if (!spawned) co_return fail(std::move(spawned.error()));
  // Declared first, destroyed last: on every way out the pipes close before
  // the child is killed and reaped.
  std::unique_ptr<ChildProcess> child = std::move(spawned->child);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_pipe(ex, spawned->out.release());
  asio::posix::stream_descriptor err_pipe(ex, spawned->err.release());

  Drain out;
  out.limit = kMaxChildOutput;
  out.kill_on_overflow = true;
  Drain err;
  err.limit = kMaxChildErrorOutput;
  ExitState exit;

  auto remaining = time_remaining(deadline);
  bool timed_out = remaining <= std::chrono::nanoseconds::zero();
  if (!timed_out) {
    using namespace asio::experimental::awaitable_operators;
    auto first =
        co_await (collect(out_pipe, out, err_pipe, err, *child, exit) || expire(remaining));
    timed_out = first.index() == 1;
  }
  // A cancelled call stops here; unwinding kills the child.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);

  if (timed_out) {
    child->kill_and_reap();
    co_return fail(run_error(cmd, ErrorKind::timeout,
                             "deadline exceeded while running " + cmd.label, true));
  }
  if (out.overflow)
    co_return fail(run_error(cmd, ErrorKind::provider,
                             cmd.label + " failed: standard output exceeds " +
                                 std::to_string(kMaxChildOutput) + " bytes",
                             false));  // the same input gives the same output
  for (const Drain* d : {&out, &err})
    if (d->ec)
      co_return fail(
          run_error(cmd, ErrorKind::provider, cmd.label + " failed: " + d->ec.message(), true));
  if (exit.wait_errno == ECHILD)
    if (auto cause = child_status_discarded())  // set while the child ran
      co_return fail(status_discarded_error(cmd, *cause));
  if (exit.wait_errno != 0)
    co_return fail(run_error(cmd, ErrorKind::provider,
                             cmd.label + " failed: " + os_error_text(exit.wait_errno), true));

  int status = exit.status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (cmd.error_output != nullptr) *cmd.error_output = std::move(err.data);
    co_return std::move(out.data);
  }

  std::string excerpt = local_output_excerpt(to_valid_utf8(err.data));
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 127)
      co_return fail(run_error(cmd, ErrorKind::provider,
                               cmd.label + " binary '" + to_valid_utf8(cmd.program) +
                                   "' could not be run (exit 127): " + cmd.hint,
                               true));
    if (std::find(cmd.input_error_codes.begin(), cmd.input_error_codes.end(), code) !=
        cmd.input_error_codes.end())
      co_return fail(run_error(cmd, ErrorKind::input,
                               cmd.label + " could not read the input (exit " +
                                   std::to_string(code) + "): " + excerpt,
                               false));
  }
  co_return fail(run_error(
      cmd, ErrorKind::provider,
      cmd.label + " exited with " + local_exit_status_text(status) + ": " + excerpt, true));
}

// ---- PDF rasterising ----------------------------------------------------------

bool page_selected(const PageSelection& selection, std::uint32_t page) {
  return std::any_of(selection.begin(), selection.end(), [&](const PageRange& r) {
    return r.first <= page && (!r.last || page <= *r.last);
  });
}

std::vector<std::string> local_pdftoppm_args(const fs::path& pdf_path, const fs::path& prefix,
                                             const std::optional<PageSelection>& selection,
                                             std::uint32_t dpi) {
  std::vector<std::string> args = {"-r", std::to_string(dpi), "-png"};
  if (selection && !selection->empty()) {
    std::uint32_t first = selection->front().first;
    std::uint32_t last = 0;
    bool all_closed = true;
    for (const PageRange& r : *selection) {
      first = std::min(first, r.first);
      if (r.last)
        last = std::max(last, *r.last);
      else
        all_closed = false;
    }
    args.push_back("-f");
    args.push_back(std::to_string(first));
    if (all_closed) {
      args.push_back("-l");
      args.push_back(std::to_string(last));
    }
  }
  args.push_back(path_text(pdf_path));
  args.push_back(path_text(prefix));
  return args;
}

std::optional<std::uint32_t> local_raster_page_number(std::string_view name) {
  constexpr std::string_view head = "page-", tail = ".png";
  if (name.size() < head.size() + tail.size() || !starts_with(name, head) ||
      name.substr(name.size() - tail.size()) != tail)
    return std::nullopt;
  std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Task<Result<std::vector<RasterPage>>> local_rasterize_pdf(
    std::string provider, std::string program, ByteBuffer pdf, fs::path dir,
    std::optional<PageSelection> selection, std::uint32_t dpi, Deadline deadline) {
  const fs::path pdf_path = dir / "input.pdf";
  const std::string_view pdf_bytes = pdf ? std::string_view(*pdf) : std::string_view();
  auto written =
      co_await run_blocking([&] { return local_write_file(pdf_path, pdf_bytes, &deadline); });
  if (!written) co_return fail(std::move(written.error()));

  LocalCommand cmd;
  cmd.provider = std::move(provider);
  cmd.program = std::move(program);
  cmd.args = local_pdftoppm_args(pdf_path, dir / "page", selection, dpi);
  cmd.label = std::string(kPdftoppmLabel);
  cmd.hint = std::string(kPdftoppmHint);
  cmd.input_error_codes = {1, 3, 99};
  cmd.cwd = dir;
  std::string complaints;
  cmd.error_output = &complaints;
  auto ran = co_await local_run_command(std::move(cmd), deadline);
  if (!ran) co_return fail(std::move(ran.error()));
  // A page too large to allocate at this resolution is written as 1 x 1
  // pixels, and pdftoppm still exits 0.
  if (complaints.find("Bogus memory allocation size") != std::string::npos)
    co_return fail(input_error(std::string(kPdftoppmResolutionFailure) + std::to_string(dpi) +
                               " dpi: " + local_output_excerpt(to_valid_utf8(complaints))));

  using Listing = std::expected<std::vector<RasterPage>, std::error_code>;
  Listing listed = co_await run_blocking([&]() -> Listing {
    std::vector<RasterPage> pages;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = to_valid_utf8(it->path().filename().native());
      if (auto n = local_raster_page_number(name)) pages.push_back(RasterPage{*n, it->path()});
    }
    if (ec) return std::unexpected(ec);
    return pages;
  });
  if (!listed)
    co_return fail(
        make_error(ErrorKind::provider, "pdftoppm output: " + listed.error().message(), true));

  std::vector<RasterPage> pages = std::move(*listed);
  std::stable_sort(pages.begin(), pages.end(), [](const RasterPage& a, const RasterPage& b) {
    return a.page_number < b.page_number;
  });
  if (selection)
    std::erase_if(pages,
                  [&](const RasterPage& p) { return !page_selected(*selection, p.page_number); });
  co_return pages;
}

}  // namespace vantorel

// Time and peak memory of redaction on hostile multi-megabyte texts, with one
// kept key of 40 bytes and one of 100 KB: redact() on 4 MiB texts and on a
// text dense in query strings at 200 KB and 2 MB, with and without a URL in
// each value or one URL whose query runs on around it, and service_text() on a 2 MB text made of the key's last four
// bytes. Each case
// runs in a child process of its own, so its peak memory is its own: the
// child resets its high-water mark once the inputs are built and reports how
// far the runs raised it. Slow cases stop after a few runs.
//
//     build/redact_bench [substring of a case name]
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "redact.hpp"
#include "service_text.hpp"

namespace {

constexpr size_t kRedactBytes = size_t{4} << 20;
constexpr size_t kServiceTextBytes = 2'000'000;
constexpr size_t kQueryBytes = 2'000'000;
constexpr int kMaxRuns = 5;
constexpr int kMinRuns = 3;
constexpr double kEnoughMs = 2'000;  // past this, kMinRuns are enough
constexpr double kTooLongMs = 8'000;  // past this, no further run

// Fixed seed: both builds compared see the same keys.
std::string random_key(size_t n, unsigned seed) {
  static constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> pick(0, kAlnum.size() - 1);
  std::string s(n, ' ');
  for (char& c : s) c = kAlnum[pick(gen)];
  return s;
}

std::string repeated(std::string_view unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s.append(unit);
  s.resize(bytes);
  return s;
}

std::string prose(size_t bytes) {
  static constexpr std::string_view kWords[] = {
      "lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed",
      "do", "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna",
      "aliqua.", "Ut", "enim", "ad", "minim", "veniam,", "quis", "nostrud", "exercitation"};
  std::mt19937 gen(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    s.append(kWords[pick(gen)]);
    s += s.size() % 97 < 8 ? '\n' : ' ';
  }
  s.resize(bytes);
  return s;
}

struct Key {
  const char* label;
  std::string value;
};

struct Case {
  std::string name;
  const Key* key;
  std::function<std::string(const Key&)> text;
  bool service_text;  // else redact()
};

struct Outcome {
  int ok = 0;
  int runs = 0;
  double ms[kMaxRuns] = {};
  long peak_extra_kb = -1;
  bool from_hwm = false;
  size_t text_bytes = 0;
  size_t out_bytes = 0;
};

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// Resets the peak resident size to the current one; false where the kernel
// does not allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

long maxrss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

Outcome run_case(const Case& c) {
  Outcome o;
  vantorel::forget_secrets_for_tests();
  vantorel::register_secret(c.key->value);
  // A registry that redacts nothing would make every figure meaningless.
  if (vantorel::redact(c.key->value) != vantorel::kRedacted) return o;
  std::string text = c.text(*c.key);
  o.text_bytes = text.size();
  o.from_hwm = reset_peak();
  const long hwm_before = status_kb("VmHWM:");
  const long rss_before = maxrss_kb();
  double total = 0;
  while (o.runs < kMaxRuns) {
    auto start = std::chrono::steady_clock::now();
    std::string out = c.service_text ? vantorel::service_text(text) : vantorel::redact(text);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    o.out_bytes = out.size();
    o.ms[o.runs++] = ms;
    total += ms;
    if ((o.runs >= kMinRuns && total > kEnoughMs) || total > kTooLongMs) break;
  }
  o.peak_extra_kb = o.from_hwm ? status_kb("VmHWM:") - hwm_before : maxrss_kb() - rss_before;
  o.ok = 1;
  return o;
}

Outcome in_child(const Case& c) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // A bench stopped midway leaves no case running on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    Outcome o = run_case(c);
    (void)!write(fds[1], &o, sizeof o);
    _exit(0);
  }
  close(fds[1]);
  Outcome o;
  if (read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = Outcome{};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return o;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  const Key small{"40 B", random_key(40, 1)};
  const Key large{"100 KB", random_key(100'000, 2)};

  auto tail = [](const Key& k) { return std::string_view(k.value).substr(k.value.size() - 4); };
  std::vector<Case> cases;
  for (const Key* key : {&small, &large}) {
    cases.push_back({"redact a+b%2B\\\\", key,
                     [](const Key&) { return repeated("a+b%2B\\\\", kRedactBytes); }, false});
    cases.push_back({"redact Signature=hex&", key,
                     [](const Key&) { return repeated("Signature=0123456789abcdef&", kRedactBytes); },
                     false});
    cases.push_back({"redact key tail", key,
                     [tail](const Key& k) { return repeated(tail(k), kRedactBytes); }, false});
    cases.push_back({"redact prose", key, [](const Key&) { return prose(kRedactBytes); }, false});
  }
  // A text dense in query strings, at a tenth of the size and whole: the
  // time per byte should not grow with the text.
  for (size_t bytes : {kQueryBytes / 10, kQueryBytes})
    cases.push_back({"redact ?a=1&b=?c=&d " + std::to_string(bytes / 1000) + " KB", &small,
                     [bytes](const Key&) { return repeated("?a=1&b=?c=&d", bytes); }, false});
  // The same with a URL in every pair's value, so its "://" starts an
  // authority over and over.
  for (size_t bytes : {kQueryBytes / 10, kQueryBytes})
    cases.push_back({"redact ?a=1&b=x://c?d=&e " + std::to_string(bytes / 1000) + " KB", &small,
                     [bytes](const Key&) { return repeated("?a=1&b=x://c?d=&e", bytes); },
                     false});
  // One URL in a value, whose query runs on around it: the two readings
  // mask apart (the inner URL's user-info ends only at the last "@"), and
  // are put in order once.
  for (size_t bytes : {kQueryBytes / 10, kQueryBytes})
    cases.push_back({"redact ?u=x://a:b/&c=1…@h " + std::to_string(bytes / 1000) + " KB", &small,
                     [bytes](const Key&) {
                       return "?u=https://a:b/" + repeated("&c=1", bytes) + "@h";
                     },
                     false});
  for (const Key* key : {&small, &large})
    cases.push_back({"service_text key tail", key,
                     [tail](const Key& k) { return repeated(tail(k), kServiceTextBytes); }, true});

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("%ld processors online, load average %.1f; redact() on 4 MiB, service_text() on "
              "2 MB; one key kept; at most %d runs a case, fewer when slow\n",
              sysconf(_SC_NPROCESSORS_ONLN), load[0], kMaxRuns);
  std::printf("%-32s %-7s %9s %11s %11s  %s\n", "case", "key", "text MiB", "median ms",
              "peak +MiB", "per run (ms)");
  double st_small = 0, st_large = 0;
  bool failed = false;
  for (const Case& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    Outcome o = in_child(c);
    if (!o.ok) {
      std::printf("%-32s %-7s  failed: the key was not redacted, or the child died\n",
                  c.name.c_str(), c.key->label);
      failed = true;
      continue;
    }
    std::vector<double> ms(o.ms, o.ms + o.runs);
    const double med = median(ms);
    if (c.service_text) (c.key == &small ? st_small : st_large) = med;
    std::string runs;
    for (double m : ms) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%.1f", runs.empty() ? "" : " ", m);
      runs += buf;
    }
    std::printf("%-32s %-7s %9.2f %11.1f %10.1f%s  %s\n", c.name.c_str(), c.key->label,
                static_cast<double>(o.text_bytes) / (1 << 20), med,
                static_cast<double>(o.peak_extra_kb) / 1024, o.from_hwm ? " " : "*",
                runs.c_str());
    std::fflush(stdout);
  }
  std::printf("peak +MiB: the child's peak resident size during the runs less that before "
              "them (* from ru_maxrss, where the peak could not be reset)\n");
  if (st_small > 0 && st_large > 0)
    std::printf("service_text, 100 KB key vs 40 B key: %.1fx\n", st_large / st_small);
  return failed ? 1 : 0;
}

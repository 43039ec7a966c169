// Pages per second of the Tesseract provider on a 20-page PDF with the
// default settings (300 dpi, one OCR thread per child), and how that scales
// with the number of processors: for N processors the process (and so every
// child it starts) is pinned to N CPUs and runs N documents at once.
//
//   tesseract_bench [max processors (default: min(4, available))] [pages (20)]
//
// It also shows one document on N processors with OMP_THREAD_LIMIT=N, the
// speed a single call can get when the caller lifts the thread limit.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../core/tests/support/text_pdf.hpp"
#include "lib.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A Letter page of body text: a heading and 30 lines of 12 pt prose.
std::vector<vantorel::test::PdfPage> report_pages(int count) {
  static const char* words[] = {"the",     "annual",  "report", "shows", "revenue", "growth",
                                "in",      "every",   "region", "while", "costs",   "remained",
                                "stable",  "through", "the",    "year",  "and",     "margins",
                                "improved", "by",     "three",  "points", "overall", "outlook"};
  std::vector<vantorel::test::PdfPage> pages;
  unsigned seed = 7;
  for (int p = 1; p <= count; ++p) {
    vantorel::test::PdfPage page{{24, "Quarterly report, part " + std::to_string(p)}};
    for (int line = 0; line < 30; ++line) {
      std::string text;
      while (text.size() < 80) {
        seed = seed * 1103515245u + 12345u;
        if (!text.empty()) text += ' ';
        text += words[(seed >> 16) % (sizeof words / sizeof *words)];
      }
      page.emplace_back(12, text);
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// Pins every thread of this process (children inherit it) to the first n
// allowed CPUs.
bool pin_to(const std::vector<int>& cpus, int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
  bool ok = true;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ok = sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) == 0 && ok;
  return ok;
}

// Runs `docs` OCR calls at once; wall seconds, or a negative value on failure.
double run_docs(const vantorel::ByteBuffer& pdf, int docs, std::uint32_t expect_pages) {
  std::vector<std::thread> threads;
  std::vector<int> ok(docs, 0);
  auto start = Clock::now();
  for (int d = 0; d < docs; ++d)
    threads.emplace_back([&, d] {
      vantorel::DocumentRequest r;
      r.input = vantorel::BytesInput{pdf, "report.pdf"};
      r.model = "tesseract";
      r.timeout_secs = 3600;
      auto out = vantorel::run_sync(vantorel::run_ocr(std::move(r)));
      if (!out) {
        std::fprintf(stderr, "ocr failed: %s\n", out.error().message.c_str());
        return;
      }
      ok[d] = out->usage.pages == expect_pages;
    });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return std::all_of(ok.begin(), ok.end(), [](int v) { return v == 1; }) ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  int max_procs = argc > 1 ? std::atoi(argv[1]) : std::min<int>(4, static_cast<int>(cpus.size()));
  max_procs = std::clamp(max_procs, 1, static_cast<int>(cpus.size()));
  int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  auto pdf = vantorel::make_bytes(vantorel::test::make_text_pdf(report_pages(pages), 612, 792));
  ::unsetenv("OMP_THREAD_LIMIT");
  ::unsetenv("TESSERACT_CMD");
  ::unsetenv("PDFTOPPM_CMD");

  // Starts the runtime's threads, so pinning reaches all of them.
  auto warm_up = vantorel::make_bytes(vantorel::test::make_text_pdf(report_pages(1), 612, 792));
  if (run_docs(warm_up, 1, 1) < 0) return 1;

  std::printf("tesseract ocr, %d-page Letter PDF, 300 dpi, OMP_THREAD_LIMIT unset (children get 1)\n",
              pages);
  std::printf("%-11s %-15s %10s %12s %9s\n", "processors", "documents", "seconds", "pages/s",
              "speed-up");
  double base = 0;
  for (int n = 1; n <= max_procs; n *= 2) {
    if (!pin_to(cpus, n)) std::fprintf(stderr, "could not pin to %d CPUs\n", n);
    double secs = run_docs(pdf, n, static_cast<std::uint32_t>(pages));
    if (secs < 0) return 1;
    double rate = n * pages / secs;
    if (n == 1) base = rate;
    std::printf("%-11d %-15d %10.1f %12.3f %8.2fx\n", n, n, secs, rate, rate / base);
    if (n * 2 > max_procs && n != max_procs) n = max_procs / 2;  // end on max_procs
  }

  std::printf("\none document, OMP_THREAD_LIMIT=N\n");
  std::printf("%-11s %10s %12s\n", "processors", "seconds", "pages/s");
  for (int n = 1; n <= max_procs; n *= 2) {
    pin_to(cpus, n);
    ::setenv("OMP_THREAD_LIMIT", std::to_string(n).c_str(), 1);
    double secs = run_docs(pdf, 1, static_cast<std::uint32_t>(pages));
    if (secs < 0) return 1;
    std::printf("%-11d %10.1f %12.3f\n", n, secs, pages / secs);
    if (n * 2 > max_procs && n != max_procs) n = max_procs / 2;
  }
  ::unsetenv("OMP_THREAD_LIMIT");
  pin_to(cpus, static_cast<int>(cpus.size()));
  return 0;
}

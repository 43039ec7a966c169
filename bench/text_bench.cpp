// Throughput of the text utilities on multi-megabyte inputs, as providers
// see them on large documents. Prints MB/s, best of several runs.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "text.hpp"

namespace {

using vantorel::html_table_to_markdown;
using vantorel::markdown_to_text;

// A page of provider markdown: headings, paragraphs with emphasis and inline
// HTML, lists, a pipe table, a code fence, some non-ASCII text.
std::string markdown_page(int n) {
  // n appears in the headings, the link, the table values and the image name, so consecutive pages
  // differ.
  std::string num = std::to_string(n);
  std::string s;
  s += "# Annual report, section " + num + "\n\n";
  s += "## Überblick und **Kennzahlen** " + num + "\n\n";
  s += "The company's revenue grew by *12.5%* in the fiscal year, driven by the "
       "__enterprise__ segment and <b>strong</b> demand in Europe. See the "
       "[appendix](https://example.com/appendix-" + num + ") for details on `snake_case` "
       "identifiers and other internals.<br>\n";
  s += "Le chiffre d'affaires a progressé de façon régulière ; les coûts sont "
       "restés stables. 売上高は前年比で増加しました。\n\n";
  s += "- First item with _emphasis_ and a <span class=\"hl\">highlight</span>\n";
  s += "- Second item: 2*3 = 6, a * b, and snake_case_names\n";
  s += "  * Nested item with **bold text** inside\n";
  s += "1. Numbered item one\n2. Numbered item two\n\n";
  s += "> A quoted remark about the results &amp; the outlook.\n\n";
  s += "| Region | Q1 | Q2 | Q3 | Q4 |\n";
  s += "|:-------|---:|---:|---:|---:|\n";
  for (int r = 0; r < 6; ++r) {
    std::string rn = std::to_string(r);
    s += "| Region " + rn + " | 1,2" + rn + "0 | 1,3" + rn + "5 | 1,4" + rn + "0 | **1,5" + rn +
         "2** |\n";
  }
  s += "\n<div class=\"figure\"><img src=\"chart-" + num +
       ".png\" alt=\"Chart\"/><p>Figure caption with <em>emphasis</em></p></div>\n\n";
  s += "```python\nprint(\"hello\")\n```\n\n";
  s += "---\n\n";
  return s;
}

// Appends numbered pages until the size reaches at_least, so the result passes it by less than one
// page.
std::string markdown_document(size_t at_least) {
  std::string s;
  for (int n = 0; s.size() < at_least; ++n) s += markdown_page(n);
  return s;
}

// Appends rows until the text reaches at_least bytes. Every row carries entities, attributes,
// nested tags, a newline inside a cell and a literal pipe.
std::string html_table(size_t at_least) {
  std::string s =
      "<table class=\"data\">\n<thead>\n<tr><th>Id</th><th>Name</th><th>Amount</th>"
      "<th>Currency</th><th>Notes</th></tr>\n</thead>\n<tbody>\n";
  for (int r = 0; s.size() < at_least; ++r) {
    std::string rn = std::to_string(r);
    s += "<tr><td>" + rn + "</td><td class=\"name\"><b>Müller &amp; Söhne " + rn +
         "</b></td><td align=\"right\">1&nbsp;234." + rn +
         "</td><td>EUR</td><td>Delivered <i>on time</i>,\n  see note a|b</td></tr>\n";
  }
  s += "</tbody>\n</table>\n";
  return s;
}

// Returns the highest rate over the runs: input bytes divided by 1e6 and by the seconds, so output
// size does not enter. For example, 16.8 MB in 0.2 s gives 84 MB/s. fn's returned size is only
// checked for zero, which prints a notice.
template <class F>
double best_mb_per_s(const std::string& input, int runs, F&& fn) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    size_t produced = fn(input);
    auto stop = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(stop - start).count();
    double rate = static_cast<double>(input.size()) / 1e6 / secs;
    if (rate > best) best = rate;
    if (produced == 0) std::printf("(empty output)\n");
  }
  return best;
}

}  // namespace

// With an argument, runs only the named function (for profiling one of them).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // With no argument all three run. A name matching none of them runs nothing.
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  const int runs = 10;
  // 16u << 20 is 16,777,216 bytes, printed as about 16.8 MB. Both inputs are built even when only
  // one function is wanted.
  const std::string md = markdown_document(16u << 20);
  const std::string table = html_table(16u << 20);

  if (wanted("markdown_to_text")) {
    double rate = best_mb_per_s(md, runs, [](const std::string& s) {
      return markdown_to_text(s).size();
    });
    std::printf("markdown_to_text       %6.1f MB input  %8.1f MB/s\n", md.size() / 1e6, rate);
  }
  if (wanted("html_table_to_markdown")) {
    double rate = best_mb_per_s(table, runs, [](const std::string& s) {
      std::optional<std::string> out = html_table_to_markdown(s);
      // A failed conversion counts as zero bytes, so best_mb_per_s prints its empty-output notice.
      return out ? out->size() : 0;
    });
    std::printf("html_table_to_markdown %6.1f MB input  %8.1f MB/s\n", table.size() / 1e6, rate);
  }
  if (wanted("decode_html_entities")) {
    double rate = best_mb_per_s(table, runs, [](const std::string& s) {
      // This uses the same HTML table as input, with &amp; and &nbsp; entities in every row.
      return vantorel::decode_html_entities(s).size();
    });
    std::printf("decode_html_entities   %6.1f MB input  %8.1f MB/s\n", table.size() / 1e6, rate);
  }
  return 0;
}

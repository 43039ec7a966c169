// Docling tables laid out from their cells: CPU time of one conversion for a
// reply of empty cells that each span a 1000 x 1000 table, beside a reply of
// ordinary tables with merged cells of about the same size.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "providers/docling/docling.hpp"

namespace {

using namespace vantorel;

std::string cell(const std::string& text, int row, int row_end, int col, int col_end) {
  return R"({"text": ")" + text + R"(", "start_row_offset_idx": )" + std::to_string(row) +
         R"(, "end_row_offset_idx": )" + std::to_string(row_end) +
         R"(, "start_col_offset_idx": )" + std::to_string(col) +
         R"(, "end_col_offset_idx": )" + std::to_string(col_end) + "}";
}

std::string document(const std::vector<std::string>& tables) {
  std::string children, items;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i > 0) children += ',', items += ',';
    children += R"({"$ref": "#/tables/)" + std::to_string(i) + R"("})";
    items += R"({"label": "table", "prov": [{"page_no": 1}], "data": )" + tables[i] + "}";
  }
  return R"({"pages": {"1": {"page_no": 1, "size": {"width": 612, "height": 792}}},
    "body": {"children": [)" + children + R"(]}, "tables": [)" + items + "]}";
}

std::string table(int rows, int cols, const std::vector<std::string>& cells) {
  std::string out = R"({"num_rows": )" + std::to_string(rows) + R"(, "num_cols": )" +
                    std::to_string(cols) + R"(, "table_cells": [)";
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
  return out + "]}";
}

// 4,000 cells without text, each over all of a 1000 x 1000 table.
std::string empty_spans() {
  std::vector<std::string> cells(4000, cell("", 0, 1000, 0, 1000));
  return document({table(1000, 1000, cells)});
}

// 100 tables of 30 x 8: a header row of two cells over four columns each, a
// first column in groups of five rows, numbers elsewhere.
std::string ordinary_tables() {
  std::vector<std::string> tables;
  for (int t = 0; t < 100; ++t) {
    std::vector<std::string> cells = {cell("Region and quarter", 0, 1, 0, 4),
                                      cell("Revenue, costs and margin", 0, 1, 4, 8)};
    for (int r = 1; r < 30; ++r) {
      if ((r - 1) % 5 == 0) cells.push_back(cell("Group " + std::to_string(r / 5), r, r + 5, 0, 1));
      for (int c = 1; c < 8; ++c) cells.push_back(cell(std::to_string(r * 100 + c), r, r + 1, c, c + 1));
    }
    tables.push_back(table(30, 8, cells));
  }
  return document(tables);
}

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void run(const char* what, const std::string& reply, int runs) {
  const Json content = Json::parse(reply);
  double best = 1e300;
  std::size_t rendered = 0;
  for (int i = 0; i < runs; ++i) {
    double start = cpu_seconds();
    auto pages = docling_document_pages(content, OutputKind::markdown, std::nullopt, reply.size());
    best = std::min(best, cpu_seconds() - start);
    rendered = 0;
    for (const Page& p : pages)
      for (const Block& b : p.blocks) rendered += b.content.size() + (b.text ? b.text->size() : 0);
  }
  std::printf("%-44s reply %7.1f KB  %9.1f ms CPU  rendered %6.1f MB\n", what,
              static_cast<double>(reply.size()) / 1e3, best * 1e3,
              static_cast<double>(rendered) / 1e6);
}

}  // namespace

int main() {
  run("4,000 empty cells over 1000 x 1000", empty_spans(), 3);
  run("100 tables of 30 x 8 with merged cells", ordinary_tables(), 5);
  return 0;
}

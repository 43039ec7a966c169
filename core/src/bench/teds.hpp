// Table metrics: the text of all cells compared as one sequence, and the
// structure and content of each table compared by tree edit distance
// (table -> rows -> cells, Zhang-Shasha with unit insert/delete costs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/tables.hpp"

namespace vantorel {

// Most node pairs (nodes of one tree times nodes of the other) one tree
// comparison takes on; larger pairs are not compared.
inline constexpr std::uint64_t kMaxTedsNodePairs = 16'000'000;

// Most node pairs all the comparisons of one score call take on together
// (pairs over the limit above do not count). Bounds the work of texts with
// many tables.
inline constexpr std::uint64_t kMaxTedsTotalNodePairs = 1'000'000'000;

enum class TableNodeKind : std::uint8_t { table, row, cell };

// Nodes in post-order: each row's cells, then the row; the table last.
struct TableTree {
  std::vector<TableNodeKind> kinds;
  std::vector<std::u32string> labels;   // cell text; empty for rows and the table
  std::vector<std::uint32_t> leftmost;  // leftmost leaf of each node
  std::vector<std::uint32_t> keyroots;  // ascending

  size_t size() const { return kinds.size(); }
};

// Cells + rows + 1.
std::uint64_t table_node_count(const TableGrid& grid);

// The words of a row's cells joined by single spaces.
std::string join_row_cells(const std::vector<std::string>& row);

// Every row of every grid, flattened by `join_row_cells`, joined by LF.
std::u32string join_cells(const std::vector<TableGrid>& grids);

TableTree build_table_tree(const TableGrid& grid);

// Tree-edit-distance similarity of a predicted and a truth grid, in [0, 1];
// nothing when the pair exceeds kMaxTedsNodePairs.
std::optional<double> teds(const TableGrid& predicted, const TableGrid& truth);

// 1 - distance / longer length of the flattened cell texts; 1.0 when both
// are empty.
double table_text_score(const std::vector<TableGrid>& truth, const std::vector<TableGrid>& predicted);

// Mean over the truth grids of the best `teds` against any predicted grid
// (0.0 for a truth grid nothing can be compared with).
double teds_grid_score(const std::vector<TableGrid>& truth, const std::vector<TableGrid>& predicted);

// Node pairs `teds_grid_score` would compare, pairs over kMaxTedsNodePairs
// left out.
std::uint64_t teds_work(const std::vector<TableGrid>& truth, const std::vector<TableGrid>& predicted);

}  // namespace vantorel

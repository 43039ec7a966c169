/*
 * Finds tables in a text, both HTML table elements and runs of markdown pipe rows, and turns each
 * into a rectangular grid of cell strings. find_tables looks for each "<table" tag, hands the
 * stretch before it to the markdown finder, and lets parse_html_table gather the table's cells and
 * spans, which grid_of then lays out. One TableBudget is shared by every table of a call; once
 * exceeded it stays so, and the whole call fails with tables_too_large. table_grids then
 * normalises each cell in place.
 */
#include "bench/tables.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

namespace {

constexpr size_t npos = std::string_view::npos;

// Only `a` is lower-cased, so `lower` must already be lower case, as every literal passed here is.
bool ascii_ieq(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

// A markdown delimiter row such as "|---|:--:|" holds only spaces, dashes, colons and pipes; a
// lone "|" also passes.
bool is_separator_row(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '-' && c != ':' && c != '|') return false;
  return true;
}

// `s` becomes its words joined by single spaces: the pieces of split_space,
// found by the same byte-by-byte walk, without building the list.
void join_words(std::string& s) {
  // The write position w never passes the read position i, so words are packed into the same
  // buffer, and a space is written only before a word that follows another: "  a \t b " becomes "a
  // b".
  char* d = s.data();
  const size_t n = s.size();
  size_t i = 0, w = 0;
  bool pending = false;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(d[i]);
    // ASCII bytes are tested directly; from a non-ASCII byte space_at gives the length of a
    // white-space character starting there, or 0, and then the byte is copied like any other.
    const size_t l = c < 0x80 ? (is_unicode_space(c) ? 1 : 0) : space_at(s, i);
    if (l) {
      pending = w > 0;
      i += l;
      continue;
    }
    if (pending) d[w++] = ' ';
    pending = false;
    d[w++] = static_cast<char>(c);
    ++i;
  }
  s.resize(w);
}

// build_grid; with `take`, the cell texts are moved out of `rows`.
TableGrid grid_of(std::vector<std::vector<HtmlCell>>& rows, TableBudget& budget, bool take) {
  auto text_of = [&](HtmlCell& cell) {
    std::string text = take ? std::move(cell.text) : cell.text;
    join_words(text);
    return text;
  };
  // Without any rowspan no row reaches into a later one, so the row-by-row copy below gives the
  // same grid as the slot layout, more cheaply.
  const bool row_spans = std::any_of(rows.begin(), rows.end(), [](const auto& row) {
    return std::any_of(row.begin(), row.end(), [](const HtmlCell& c) { return c.rowspan > 1; });
  });

  TableGrid grid;
  size_t allocated = 0, bytes = 0;
  if (!row_spans) {
    // Rows do not reach into each other: each is its cells in order, each
    // cell repeated over its columns.
    grid.resize(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::string>& row = grid[r];
      for (HtmlCell& cell : rows[r]) {
        std::string text = text_of(cell);
        const size_t colspan = std::clamp<size_t>(cell.colspan, 1, 64);
        // Checked per cell before the copies are made; this only tests the budget, which is
        // reduced once at the end.
        if (allocated + colspan > budget.cells || bytes + colspan * text.size() > budget.text_bytes) {
          budget.exceeded = true;
          return {};
        }
        allocated += colspan;
        bytes += colspan * text.size();
        for (size_t j = 1; j < colspan; ++j) row.push_back(text);
        row.push_back(std::move(text));
      }
    }
  } else {
    struct Slot {
      bool filled = false;
      std::string text;
    };
    // slots[r][c] records whether a cell of an earlier row already covers that place; places never
    // covered end as empty strings. Example: row 0 holds A (rowspan 2) and B, row 1 holds C; A
    // fills [0][0] and [1][0], B takes [0][1], and C's cursor skips the filled [1][0] to [1][1],
    // giving [[A,B],[A,C]].
    std::vector<std::vector<Slot>> slots;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (slots.size() <= r) slots.resize(r + 1);
      size_t cursor = 0;
      for (HtmlCell& cell : rows[r]) {
        const std::vector<Slot>& here = slots[r];
        while (cursor < here.size() && here[cursor].filled) ++cursor;
        std::string text = text_of(cell);
        const size_t text_size = text.size();
        const size_t rowspan = std::clamp<size_t>(cell.rowspan, 1, 64);
        const size_t colspan = std::clamp<size_t>(cell.colspan, 1, 64);
        // Checked before filling: one cell covers at most 64 x 64 slots.
        size_t grow = 0;
        // `grow` counts the new slots the rows under this cell would need, so the budget is tested
        // before any resize.
        for (size_t i = 0; i < rowspan; ++i) {
          size_t have = r + i < slots.size() ? slots[r + i].size() : 0;
          if (have < cursor + colspan) grow += cursor + colspan - have;
        }
        if (allocated + grow > budget.cells ||
            bytes + rowspan * colspan * text_size > budget.text_bytes) {
          budget.exceeded = true;
          return {};
        }
        for (size_t i = 0; i < rowspan; ++i) {
          if (slots.size() <= r + i) slots.resize(r + i + 1);
          std::vector<Slot>& row = slots[r + i];
          if (row.size() < cursor + colspan) {
            allocated += cursor + colspan - row.size();
            row.resize(cursor + colspan);
          }
          for (size_t j = 0; j < colspan; ++j) {
            const bool last = i + 1 == rowspan && j + 1 == colspan;
            // Every covered slot gets a copy except the last, which takes the string itself.
            row[cursor + j] = last ? Slot{true, std::move(text)} : Slot{true, text};
          }
          bytes += colspan * text_size;
        }
        cursor += colspan;
      }
    }
    grid.resize(slots.size());
    for (size_t r = 0; r < slots.size(); ++r) {
      grid[r].reserve(slots[r].size());
      for (Slot& slot : slots[r]) grid[r].push_back(std::move(slot.text));
    }
  }

  // Rows are padded to the widest row and rows whose cells are all empty are dropped, so the
  // result is rectangular.
  size_t width = 0;
  for (const auto& row : grid) width = std::max(width, row.size());
  auto has_text = [](const std::vector<std::string>& row) {
    return std::any_of(row.begin(), row.end(), [](const std::string& s) { return !s.empty(); });
  };
  size_t kept = static_cast<size_t>(std::count_if(grid.begin(), grid.end(), has_text));
  // Dividing rather than multiplying keeps kept * width from overflowing before the comparison.
  if (kept != 0 && width > budget.cells / kept) {
    budget.exceeded = true;
    return {};
  }
  // Only here is the budget reduced, by the final grid's cells and the text bytes counted above.
  if (!budget.take(kept * width, bytes)) return {};

  TableGrid out;
  out.reserve(kept);
  for (auto& row : grid) {
    if (!has_text(row)) continue;
    row.resize(width);
    out.push_back(std::move(row));
  }
  return out;
}

Error tables_too_large() {
  return input_error("tables too large to score: more than " + std::to_string(kMaxTableCells) +
                     " cells or " + std::to_string(kMaxTableTextBytes) + " bytes of cell text");
}

}  // namespace

// A failed request leaves `exceeded` set, so every later request fails too and one oversized table
// stops the whole search.
bool TableBudget::take(size_t cell_count, size_t bytes) {
  if (exceeded || cell_count > cells || bytes > text_bytes) {
    exceeded = true;
    return false;
  }
  cells -= cell_count;
  text_bytes -= bytes;
  return true;
}

std::uint32_t span_attribute(std::string_view attributes, std::string_view name) {
  // The attributes are ASCII-lowercased, so `name` must be passed in lower case. A match counts
  // only when not preceded by a letter or digit and followed, after optional spaces, by "=";
  // spaces and any run of quotes may come before the digits, so COLSPAN = "3" gives 3.
  const std::string lower = ascii_lower(attributes);
  const std::string_view s = lower;
  size_t from = 0;
  while (true) {
    size_t at = s.find(name, from);
    if (at == npos || name.empty()) return 1;
    from = at + 1;
    if (at > 0 && is_ascii_alnum(s[at - 1])) continue;
    size_t k = at + name.size();
    while (size_t l = space_at(s, k)) k += l;
    if (k >= s.size() || s[k] != '=') continue;
    ++k;
    while (size_t l = space_at(s, k)) k += l;
    while (k < s.size() && (s[k] == '\'' || s[k] == '"')) ++k;
    std::uint64_t value = 0;
    bool digits = false;
    while (k < s.size() && is_ascii_digit(s[k])) {
      digits = true;
      // Capping at 1000 while reading keeps long digit runs from overflowing; a value outside
      // 1..64, or no digits, gives 1 rather than a clamped value, so colspan=100 gives 1.
      value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(s[k] - '0'), 1000);
      ++k;
    }
    return (digits && value >= 1 && value <= 64) ? static_cast<std::uint32_t>(value) : 1;
  }
}

TableGrid build_grid(const std::vector<std::vector<HtmlCell>>& rows, TableBudget& budget) {
  // The rows are copied so grid_of may move texts out of the copy.
  std::vector<std::vector<HtmlCell>> copy = rows;
  return grid_of(copy, budget, false);
}

// `text` starts at the "<table" tag; `used` is the bytes consumed, through the ">" of the closing
// tag or the whole text when none comes.
HtmlTable parse_html_table(std::string_view text, TableBudget& budget) {
  const size_t n = text.size();
  std::optional<HtmlCell> cell;
  std::optional<std::vector<HtmlCell>> row;
  std::vector<std::vector<HtmlCell>> rows;
  size_t depth = 0;
  bool table_seen = false;
  // `pending` marks where text not yet given to a cell begins; text between tags is entity-decoded
  // into the open cell and dropped when no cell is open.
  size_t pending = 0;
  size_t gt = 0;
  bool gt_known = false;  // `gt`: the next ">" after the last "<" looked at

  auto append_text = [&](size_t end) {
    if (cell && end > pending) append_decoded_entities(text.substr(pending, end - pending), cell->text);
  };
  auto append_space = [&] {
    if (cell) cell->text.push_back(' ');
  };
  auto close_cell = [&] {
    if (!cell) return;
    if (!row) row.emplace();
    row->push_back(std::move(*cell));
    cell.reset();
  };
  auto finish_row = [&] {
    close_cell();
    if (row && !row->empty()) rows.push_back(std::move(*row));
    row.reset();
  };

  size_t i = 0;
  while (true) {
    const size_t lt = find_byte_near(text, '<', i);
    if (lt == npos) break;
    // A comment's text is never kept; an unclosed comment swallows the rest of the text.
    if (text.substr(lt, 4) == "<!--") {
      append_text(lt);
      size_t close = text.find("-->", lt + 4);
      i = pending = close == npos ? n : close + 3;
      continue;
    }
    // Positions only grow, so one ">" found serves every "<" before it.
    if (!gt_known || (gt != npos && gt <= lt)) {
      gt = find_byte_near(text, '>', lt + 1);
      gt_known = true;
    }
    // With no ">" left, the text from `pending`, this "<" included, goes to the open cell below.
    if (gt == npos) break;
    std::string_view content = text.substr(lt + 1, gt - lt - 1);
    const bool closing = !content.empty() && content[0] == '/';
    if (closing) content.remove_prefix(1);
    size_t name_len = 0;
    while (name_len < content.size() && is_ascii_alnum(content[name_len])) ++name_len;
    // A "<" not followed by a letter, as in "a < b" or "<3", is not a tag: scanning resumes after
    // it and it stays in the cell text.
    if (name_len == 0 || is_ascii_digit(content[0])) {
      i = lt + 1;
      continue;
    }
    const std::string_view name = content.substr(0, name_len);
    append_text(lt);
    pending = i = gt + 1;

    // The first opening table tag is the outer table and later ones nest; tags inside a nested
    // table only add a space, so its text joins the outer cell holding it.
    if (ascii_ieq(name, "table")) {
      if (!closing) {
        if (!table_seen) {
          table_seen = true;
        } else {
          ++depth;
          append_space();
        }
      } else if (depth == 0) {
        // A closing table tag at depth 0 ends the table even when no opening one was seen.
        finish_row();
        return HtmlTable{grid_of(rows, budget, true), gt + 1};
      } else {
        --depth;
        append_space();
      }
    } else if (depth > 0) {
      append_space();
    } else if (ascii_ieq(name, "tr")) {
      // Both <tr> and </tr> end the row being built; a row left without cells is not kept.
      finish_row();
    } else if (ascii_ieq(name, "td") || ascii_ieq(name, "th")) {
      // Any td or th tag closes the open cell; only an opening one starts a new cell with its
      // spans.
      close_cell();
      if (!closing) {
        std::string_view attrs = content.substr(name_len);
        cell = HtmlCell{std::string(), span_attribute(attrs, "colspan"),
                        span_attribute(attrs, "rowspan")};
      }
    } else if (ascii_ieq(name, "p") || ascii_ieq(name, "br") || ascii_ieq(name, "li") ||
               ascii_ieq(name, "div")) {
      // These tags become a space so the words on either side stay apart; any other tag vanishes.
      append_space();
    }
  }
  // With no closing tag, the rest of the text is taken and `used` is the whole length.
  append_text(n);
  finish_row();
  return HtmlTable{grid_of(rows, budget, true), n};
}

std::vector<std::string> markdown_row_cells(std::string_view line) {
  // All leading pipes are skipped, then the row splits on unescaped pipes; "\|" gives a literal
  // pipe, while other backslashes and a final lone one are kept. Example: "| a | b\|c |" gives "a"
  // and "b|c", the blank piece after the last pipe being dropped.
  std::string_view t = trim_space(line);
  size_t b = 0;
  while (b < t.size() && t[b] == '|') ++b;
  std::vector<std::string> cells(1);
  bool escaped = false;
  for (size_t i = b; i < t.size(); ++i) {
    const char c = t[i];
    if (escaped) {
      if (c != '|') cells.back().push_back('\\');
      cells.back().push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '|') {
      cells.emplace_back();
    } else {
      cells.back().push_back(c);
    }
  }
  if (escaped) cells.back().push_back('\\');
  if (cells.size() > 1 && is_blank(cells.back())) cells.pop_back();
  for (std::string& cell : cells) {
    std::string_view trimmed = trim_space(cell);
    if (trimmed.size() != cell.size()) cell = std::string(trimmed);
  }
  return cells;
}

std::vector<TableGrid> find_markdown_tables(std::string_view text, TableBudget& budget) {
  std::vector<TableGrid> out;
  if (text.find('|') == npos) return out;  // no line can start a table
  TableGrid current;
  // A table is a run of lines starting with "|" after trimming; any other line, blank ones
  // included, ends it. Rows keep their own cell counts and are not padded.
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim_space(line);
    if (t.empty() || t[0] != '|') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (is_separator_row(t)) continue;
    std::vector<std::string> cells = markdown_row_cells(t);
    size_t bytes = 0;
    for (const std::string& c : cells) bytes += c.size();
    // When the budget runs out, the tables finished so far are returned and the one being built is
    // dropped; the caller sees budget.exceeded.
    if (!budget.take(cells.size(), bytes)) return out;
    current.push_back(std::move(cells));
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Result<std::vector<TableGrid>> find_tables(std::string_view text) {
  TableBudget budget;
  const size_t n = text.size();
  std::vector<TableGrid> out;
  auto add_markdown = [&](std::string_view piece) {
    for (TableGrid& g : find_markdown_tables(piece, budget)) out.push_back(std::move(g));
  };
  size_t search = 0, pending = 0;
  while (true) {
    // ASCII case folded in the search itself, not in a lower-cased copy.
    const auto found = search < n ? find_ignore_ascii_case(text.substr(search), "<table")
                                  : std::optional<size_t>{};
    const size_t at = found ? search + *found : npos;
    if (at == npos) {
      add_markdown(text.substr(pending));
      break;
    }
    // "<table" counts only when followed by white space, "/", ">" or the end of the text, so
    // "<tables" is passed over.
    const size_t after = at + 6;
    if (after < n) {
      const char c = text[after];
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ' && c != '/' && c != '>') {
        search = after;
        continue;
      }
    }
    // Only text outside HTML tables is searched for markdown tables.
    add_markdown(text.substr(pending, at - pending));
    HtmlTable table = parse_html_table(text.substr(at), budget);
    // An overrun here or in the markdown just before fails the whole call below.
    if (budget.exceeded) break;
    if (!table.grid.empty()) out.push_back(std::move(table.grid));
    size_t next = at + std::max<size_t>(table.used, 1);
    while (next < n && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    pending = search = next;
  }
  if (budget.exceeded) return fail(tables_too_large());
  return out;
}

Result<std::vector<TableGrid>> table_grids(std::string_view text, NormalizeOptions options) {
  // Cells are normalised only after every table is found, so the budget counts cell text before
  // normalisation.
  auto grids = find_tables(text);
  if (!grids) return grids;
  for (TableGrid& grid : *grids)
    for (auto& row : grid)
      for (std::string& cell : row) normalize_in_place(cell, options);
  return grids;
}

}  // namespace vantorel

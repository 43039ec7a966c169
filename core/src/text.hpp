// Markdown and HTML text utilities: plain text from provider markdown, HTML
// fragments to one line, simple HTML tables to pipe tables, field-key folding.
// All are pure, single-pass where possible, and safe on invalid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// Plain text from markdown with inline HTML: tags stripped, headings, list
// and quote markers, table pipes and emphasis markers removed line by line.
// Entities are left as they are.
std::string markdown_to_text(std::string_view md);

// Inline tags (b, span, code ...) vanish; every other tag becomes one space.
// A "<" not followed by an ASCII letter or "/" is ordinary text.
std::string strip_html_tags(std::string_view text);

// An HTML fragment as one line: tags stripped, the six common entities
// decoded, white space collapsed to single spaces and trimmed.
std::string decode_html_entities(std::string_view html);

// A simple HTML table (one table, no spans, equal row widths, at least two
// rows) as a markdown pipe table; nothing for anything else.
std::optional<std::string> html_table_to_markdown(std::string_view html);

// One pipe-table row "| a | b |" of exactly `ncols` cells (missing cells
// empty, extra ones dropped); "|" written as "\|", a line feed as a space.
std::string markdown_table_row(size_t ncols, const std::vector<std::string>& cells);

// An HTML table fragment as plain text: one line per row, the row's
// non-empty cells joined by single spaces. Without rows, the fragment as one
// line of text.
std::string table_html_to_text(std::string_view html);

// Every "|" written as "\|".
std::vector<std::string> escape_table_cells(const std::vector<std::string>& cells);

// Byte position of the first match of `pattern`, ASCII letters compared
// without case; non-ASCII bytes must match exactly.
std::optional<size_t> find_ignore_ascii_case(std::string_view text, std::string_view pattern);

// Letters and numbers only, fully lower-cased, for loose field-name matching:
// "Invoice Number", "invoice_number" and "INVOICE-NUMBER" all fold to
// "invoicenumber".
std::string normalize_field_key(std::string_view key);

}  // namespace vantorel

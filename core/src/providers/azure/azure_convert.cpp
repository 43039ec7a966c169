// An AnalyzeResult as an OCR result (pages of lines and words) or a parse
// result (typed blocks from paragraphs and tables, page markdown from the
// service's own content). The conversion never fails on odd geometry: it
// leaves a box out or a text empty instead.
#include <algorithm>
#include <cmath>
#include <limits>

#include "builders.hpp"
#include "providers/azure/azure.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using azure::Span;
using azure::WirePage;
using azure::WireTable;

namespace {

// Marker removed from span text in azure_span_text, so page text never shows it.
constexpr std::string_view kPageBreak = "<!-- PageBreak -->";
// Sentinel meaning "no offset". first_offset returns it for an empty span list, and saturating_add
// caps at it.
constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();

// Returns kNoOffset instead of wrapping, so a span end is never below its start; e.g. a = max-5, b
// = 10 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kNoOffset - a ? kNoOffset : a + b;
}

// Clamps a page count to uint32 for Usage.pages instead of truncating it.
std::uint32_t page_count(size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// A size only when both sides are present and positive; without one, boxes on that page are left
// out.
std::optional<std::pair<double, double>> page_size_of(const WirePage& page) {
  if (page.width && page.height && *page.width > 0 && *page.height > 0)
    return std::make_pair(*page.width, *page.height);
  return std::nullopt;
}

std::optional<std::pair<double, double>> size_in(const PageSizes& sizes, std::uint32_t page) {
  auto it = sizes.find(page);
  if (it == sizes.end()) return std::nullopt;
  return it->second;
}

// Table spans merged into disjoint ranges, so a paragraph offset is looked up
// by binary search however many tables the document has.
class OffsetRanges {
 public:
  // Each non-empty span becomes a half-open range [offset, offset+length); zero-length spans cover
  // nothing and are dropped.
  explicit OffsetRanges(const std::vector<WireTable>& tables) {
    for (const WireTable& t : tables)
      for (const Span& s : t.spans)
        if (s.length > 0) ranges_.emplace_back(s.offset, saturating_add(s.offset, s.length));
    // Sorting by start lets one pass merge overlaps in place, with kept as the write index.
    std::sort(ranges_.begin(), ranges_.end());
    size_t kept = 0;
    for (const auto& r : ranges_) {
      // Touching ranges merge too: [0,10) and [10,15) become [0,15). This does not change
      // membership because the ranges are half-open.
      if (kept > 0 && r.first <= ranges_[kept - 1].second) {
        ranges_[kept - 1].second = std::max(ranges_[kept - 1].second, r.second);
      } else {
        ranges_[kept++] = r;
      }
    }
    // Drops the slots left over after in-place compaction.
    ranges_.resize(kept);
  }

  bool contains(std::uint64_t offset) const {
    // upper_bound finds the first range starting after offset, so only its predecessor can hold
    // offset. With [0,15),[20,30), offset 17 checks [0,15) and fails; offset 25 checks [20,30) and
    // succeeds.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                               [](std::uint64_t v, const auto& r) { return v < r.first; });
    return it != ranges_.begin() && offset < std::prev(it)->second;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// A missing or unlisted role gives text; pageNumber maps to other.
BlockType block_type_of_role(const std::optional<std::string>& role) {
  if (!role) return BlockType::text;
  struct Entry {
    std::string_view role;
    BlockType type;
  };
  static constexpr Entry kRoles[] = {
      {"title", BlockType::title},         {"sectionHeading", BlockType::section_header},
      {"pageHeader", BlockType::header},   {"pageFooter", BlockType::footer},
      {"pageNumber", BlockType::other},    {"footnote", BlockType::footnote},
      {"formulaBlock", BlockType::formula},
  };
  for (const Entry& e : kRoles)
    if (e.role == *role) return e.type;
  return BlockType::text;
}

// Smallest span offset, used as the reading-order key; kNoOffset when there are no spans, which
// sorts the block last on its page.
std::uint64_t first_offset(const std::vector<Span>& spans) {
  std::uint64_t first = kNoOffset;
  for (const Span& s : spans) first = std::min(first, s.offset);
  return first;
}

// Sort key (page, offset) carried beside the block until the blocks are ordered.
struct Placed {
  std::uint32_t page;
  std::uint64_t offset;
  Block block;
};

// Page, box, confidence and sort key of a paragraph or table.
Placed place(const std::vector<azure::BoundingRegion>& regions, const std::vector<Span>& spans,
             const PageSizes& sizes, const WordConfidences& words) {
  // Page 1 when there are no regions. Only the first region sets the page and the box, and the box
  // is absent when that page has no valid size.
  Placed p{1, first_offset(spans), Block{}};
  if (!regions.empty()) {
    p.page = regions.front().pageNumber;
    p.block.bbox = azure_polygon_bbox(regions.front().polygon, size_in(sizes, p.page));
  }
  p.block.page_number = p.page;
  // Mean confidence of the words that start inside the spans, or none.
  p.block.confidence = azure_span_confidence(words, spans);
  return p;
}

// Every cell goes into the grid as 1x1 with its newlines turned into spaces, so a cell never
// breaks a markdown row.
std::string table_markdown(const WireTable& table) {
  std::vector<TableGridCell> cells;
  cells.reserve(table.cells.size());
  bool header = false;
  for (const auto& cell : table.cells) {
    cells.push_back(TableGridCell{cell.rowIndex, cell.columnIndex, 1, 1,
                                  std::string(trim_space(replace_all(cell.content, "\n", " ")))});
    // A header row is assumed when any row-0 cell is a column header or stub head.
    if (cell.rowIndex == 0 && (cell.kind == "columnHeader" || cell.kind == "stubHead"))
      header = true;
  }
  // The grid grows past the counts to hold the cells; spanning cells fill
  // only their first position.
  auto grid = fill_table_grid(table.rowCount, table.columnCount, cells, false);
  // An empty grid gives an empty string, and the caption is dropped with it.
  if (grid.empty()) return "";
  // The column count for every row and for the separator is taken from the first grid row.
  const size_t n = grid.front().size();

  std::string out;
  // Rows are separated by newlines, with none before the first row of output.
  auto line = [&](const std::vector<std::string>& cells_of_row) {
    if (!out.empty()) out += '\n';
    out += markdown_table_row(n, cells_of_row);
  };
  if (table.caption) {
    std::string_view caption = trim_space(table.caption->content);
    if (!caption.empty()) {
      out += caption;
      out += "\n";  // the empty line follows with the next row's "\n"
    }
  }
  // Markdown needs a header line before the separator, so without a header an empty cell list is
  // written there; with a header, the loop below starts at row 1 so row 0 is not repeated.
  line(header ? grid.front() : std::vector<std::string>{});
  line(std::vector<std::string>(n, "---"));
  for (size_t r = header ? 1 : 0; r < grid.size(); ++r) line(grid[r]);
  return out;
}

}  // namespace

// ---- Content, geometry and confidences -----------------------------------------

ContentIndex::ContentIndex(std::string_view content)
    : text_(content), budget_(text_slice_budget(content.size())) {
  // ASCII content leaves starts_ empty, so offsets are byte offsets and count_ is the byte count.
  if (is_ascii_text(content)) {
    count_ = content.size();
    return;
  }
  // starts_ holds the byte start of each code point. A byte that does not decode advances by one
  // and counts as its own point.
  starts_.reserve(content.size() + 1);
  for (size_t i = 0; i < content.size();) {
    starts_.push_back(i);
    char32_t cp = 0;
    size_t n = decode_utf8(content, i, cp);
    i += n == 0 ? 1 : n;
  }
  count_ = starts_.size();
  // Trailing sentinel so that starts_[end] is valid for end == count_.
  starts_.push_back(content.size());
}

// begin and end are code-point indexes with begin <= end <= size(); callers clamp them. When
// budget_.take refuses the byte count, an empty view is returned instead of the piece.
std::string_view ContentIndex::slice(std::uint64_t begin, std::uint64_t end) const {
  std::string_view piece = starts_.empty() ? text_.substr(begin, end - begin)
                                           : text_.substr(starts_[begin], starts_[end] - starts_[begin]);
  return budget_.take(piece.size()) ? piece : std::string_view();
}

// The polygon alternates x,y. Fewer than four numbers or no page size gives no box. Example:
// [1,2,3,2,3,4,1,4] on a 10x8 page gives x 0.1–0.3 and y 0.25–0.5 before clamped_bbox.
std::optional<BBox> azure_polygon_bbox(const std::vector<double>& polygon,
                                       std::optional<std::pair<double, double>> page_size) {
  if (polygon.size() < 4 || !page_size) return std::nullopt;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
  bool has_x = false, has_y = false;
  for (size_t i = 0; i < polygon.size(); ++i) {
    double v = polygon[i];
    // Non-finite coordinates are skipped instead of poisoning the min and max.
    if (!std::isfinite(v)) continue;
    if (i % 2 == 0) {
      min_x = std::min(min_x, v), max_x = std::max(max_x, v), has_x = true;
    } else {
      min_y = std::min(min_y, v), max_y = std::max(max_y, v), has_y = true;
    }
  }
  auto [width, height] = *page_size;
  // Written as !(w > 0) so a NaN width or height also fails.
  if (!has_x || !has_y || !(width > 0) || !(height > 0)) return std::nullopt;
  return clamped_bbox(min_x / width, min_y / height, (min_x + (max_x - min_x)) / width,
                      (min_y + (max_y - min_y)) / height);
}

// Spans are clamped to the content and joined in order; e.g. size 10 with span {8, 5} reads
// [8,10).
std::string azure_span_text(const ContentIndex& content, const std::vector<Span>& spans) {
  const std::uint64_t n = content.size();
  std::string out;
  for (const Span& s : spans) {
    std::uint64_t begin = std::min(n, s.offset);
    std::uint64_t end = std::min(n, saturating_add(s.offset, s.length));
    out += content.slice(begin, end);
  }
  if (out.find(kPageBreak) != std::string::npos) out = replace_all(out, kPageBreak, "");
  std::string_view trimmed = trim_space(out);
  // Avoids a second copy when trimming changed nothing.
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

// Each HTML comment is replaced by the value after its '=' with quotes stripped, so a comment like
// <!-- PageNumber="3" --> yields 3. Comments without '=' vanish, and an unclosed one is kept
// verbatim. The result then goes through markdown_to_text.
std::string azure_markdown_text(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size());
  size_t at = 0;
  while (at < markdown.size()) {
    size_t open = markdown.find("<!--", at);
    if (open == std::string_view::npos) {
      out += markdown.substr(at);
      break;
    }
    out += markdown.substr(at, open - at);
    size_t close = markdown.find("-->", open + 4);
    if (close == std::string_view::npos) {
      out += markdown.substr(open);
      break;
    }
    std::string_view body = trim_space(markdown.substr(open + 4, close - open - 4));
    size_t eq = body.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = trim_space(body.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      out += value;
    }
    at = close + 3;
  }
  return markdown_to_text(out);
}

// Pages without a valid size are absent from the map; a repeated page number keeps the later size.
PageSizes azure_page_sizes(const std::vector<WirePage>& pages) {
  PageSizes sizes;
  for (const WirePage& page : pages)
    if (auto size = page_size_of(page)) sizes[page.pageNumber] = *size;
  return sizes;
}

// Pairs of (word start offset, confidence) for words that have both. The stable sort by offset is
// what lets azure_span_confidence use lower_bound.
WordConfidences azure_word_confidences(const std::vector<WirePage>& pages) {
  WordConfidences words;
  for (const WirePage& page : pages)
    for (const auto& word : page.words)
      if (word.span && word.confidence) words.emplace_back(word.span->offset, *word.confidence);
  std::stable_sort(words.begin(), words.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return words;
}

// Averages words whose start lies in [offset, end) of any span. With words at 0 (0.9), 5 (0.7) and
// 12 (0.5) and span {0,10}, the result is 0.8. A word inside two overlapping spans counts twice.
std::optional<double> azure_span_confidence(const WordConfidences& words,
                                            const std::vector<Span>& spans) {
  double sum = 0;
  std::uint64_t count = 0;
  for (const Span& s : spans) {
    const std::uint64_t end = saturating_add(s.offset, s.length);
    auto it = std::lower_bound(words.begin(), words.end(), s.offset,
                               [](const auto& w, std::uint64_t v) { return w.first < v; });
    for (; it != words.end() && it->first < end; ++it) {
      sum += it->second;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

// ---- OCR --------------------------------------------------------------------------

Result<TextResponse> azure_text_response(AzureAnalysis analysis, std::string_view model) {
  const azure::AnalyzeResult& result = analysis.result;
  const ContentIndex content(result.content);
  const WordConfidences confidences = azure_word_confidences(result.pages);

  std::vector<OcrPage> pages;
  pages.reserve(result.pages.size());
  for (const WirePage& page : result.pages) {
    const auto size = page_size_of(page);
    OcrPage out;
    out.page_number = page.pageNumber;
    out.width = page.width;
    out.height = page.height;
    out.lines.reserve(page.lines.size());
    std::vector<std::string> line_texts;
    // Lines keep their untrimmed content, while page text is built only from trimmed, non-empty
    // lines.
    for (const auto& line : page.lines) {
      out.lines.push_back(TextSpan{line.content, azure_polygon_bbox(line.polygon, size),
                                   azure_span_confidence(confidences, line.spans)});
      std::string_view trimmed = trim_space(line.content);
      if (!trimmed.empty()) line_texts.emplace_back(trimmed);
    }
    out.words.reserve(page.words.size());
    for (const auto& word : page.words)
      out.words.push_back(
          TextSpan{word.content, azure_polygon_bbox(word.polygon, size), word.confidence});
    // A page without lines falls back to its span text, cleaned of comments and markdown.
    out.text = page.lines.empty() ? azure_markdown_text(azure_span_text(content, page.spans))
                                  : join(line_texts, "\n");
    pages.push_back(std::move(out));
  }

  Usage usage;
  usage.pages = page_count(result.pages.size());
  auto response = new_text_response(std::string(kAzureId), "azure/" + std::string(model),
                                    std::move(pages), usage);
  // A failed build is returned as it is, without provider fields.
  if (!response) return response;
  response->provider_job_id = std::move(analysis.result_id);
  response->raw = std::move(analysis.raw);
  response->metadata["azure_model_id"] = analysis.model_id;
  return response;
}

// ---- Parse ------------------------------------------------------------------------

Result<ParseResponse> azure_parse_response(AzureAnalysis analysis, std::string_view model,
                                           OutputKind output) {
  const azure::AnalyzeResult& result = analysis.result;
  const bool text_output = output == OutputKind::text;
  const ContentIndex content(result.content);
  const PageSizes sizes = azure_page_sizes(result.pages);
  const WordConfidences confidences = azure_word_confidences(result.pages);
  // Built once, so the check for each paragraph is a binary search per span.
  const OffsetRanges table_ranges(result.tables);

  std::vector<Placed> placed;
  placed.reserve(result.paragraphs.size() + result.tables.size());
  for (const auto& paragraph : result.paragraphs) {
    // Table text comes from the table block, not from its paragraphs.
    bool in_table = std::any_of(paragraph.spans.begin(), paragraph.spans.end(),
                                [&](const Span& s) { return table_ranges.contains(s.offset); });
    if (in_table) continue;
    Placed p = place(paragraph.boundingRegions, paragraph.spans, sizes, confidences);
    p.block.type = block_type_of_role(paragraph.role);
    p.block.content = text_output ? markdown_to_text(paragraph.content) : paragraph.content;
    placed.push_back(std::move(p));
  }
  for (const auto& table : result.tables) {
    Placed p = place(table.boundingRegions, table.spans, sizes, confidences);
    p.block.type = BlockType::table;
    std::string md = table_markdown(table);
    p.block.content = text_output ? markdown_to_text(md) : std::move(md);
    placed.push_back(std::move(p));
  }
  // Stable, so blocks with equal page and offset keep paragraphs before tables, each group in
  // input order.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.page != b.page ? a.page < b.page : a.offset < b.offset;
  });
  std::vector<Block> blocks;
  blocks.reserve(placed.size());
  for (Placed& p : placed) blocks.push_back(std::move(p.block));

  // by_number maps each page number to its index, so wire pages can find the page built from
  // blocks.
  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  std::map<std::uint32_t, size_t> by_number;
  for (size_t i = 0; i < pages.size(); ++i) by_number.emplace(pages[i].page_number, i);
  for (const WirePage& wire_page : result.pages) {
    std::string span_text = azure_span_text(content, wire_page.spans);
    // A wire page with no blocks still gets an empty page, appended at the end.
    auto [it, added] = by_number.emplace(wire_page.pageNumber, pages.size());
    if (added) {
      Page empty;
      empty.page_number = wire_page.pageNumber;
      pages.push_back(std::move(empty));
    }
    Page& page = pages[it->second];
    // Width and height always come from the wire page, overwriting what pages_from_blocks set.
    page.width = wire_page.width;
    page.height = wire_page.height;
    // The page text is the cleaned span text. In markdown mode the markdown stays raw, while in
    // text mode both fields hold the same text. With empty span text in markdown mode, both fields
    // stay as pages_from_blocks left them.
    if (!span_text.empty()) {
      page.text = azure_markdown_text(span_text);
      page.markdown = text_output ? page.text : std::move(span_text);
    } else if (text_output) {
      page.markdown = page.text;
    }
  }

  Usage usage;
  usage.pages = page_count(result.pages.size());
  auto response = new_parse_response(std::string(kAzureId), "azure/" + std::string(model),
                                     std::move(pages), usage);
  if (!response) return response;
  if (result.contentFormat) response->metadata["azure_content_format"] = *result.contentFormat;
  response->metadata["azure_model_id"] = analysis.model_id;
  response->provider_job_id = std::move(analysis.result_id);
  response->raw = std::move(analysis.raw);
  return response;
}

}  // namespace vantorel

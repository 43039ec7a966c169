// Upstage results to the unified parse result: merged batches, elements as
// typed blocks with page-relative boxes, pages, usage and metadata.
#include <algorithm>
#include <limits>

#include "builders.hpp"
#include "providers/upstage/upstage.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using upstage::Content;
using upstage::DigitizationResult;
using upstage::Element;

namespace {

// Saturating addition: a sum that would pass the uint32 maximum gives the maximum. Example: max −
// 1 plus 5 gives max.
std::uint32_t add_pages(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b
             ? std::numeric_limits<std::uint32_t>::max()
             : a + b;
}

void push_text(std::vector<std::string>& texts, const std::optional<std::string>& text) {
  // Absent or blank texts are dropped so the joins do not gain empty sections.
  if (!text) return;
  std::string_view trimmed = trim_space(*text);
  if (!trimmed.empty()) texts.emplace_back(trimmed);
}

std::optional<std::string> joined(const std::vector<std::string>& texts) {
  // An empty list gives no value rather than an empty string.
  if (texts.empty()) return std::nullopt;
  return join(texts, "\n\n");
}

// Categories not listed become BlockType::other; only heading1 maps to title.
BlockType block_type(std::string_view category) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  static constexpr Entry kTypes[] = {
      {"paragraph", BlockType::text},  {"code", BlockType::text},
      {"heading1", BlockType::title},  {"list", BlockType::list},
      {"table", BlockType::table},     {"figure", BlockType::figure},
      {"chart", BlockType::figure},    {"header", BlockType::header},
      {"footer", BlockType::footer},   {"caption", BlockType::caption},
      {"footnote", BlockType::footnote}, {"equation", BlockType::formula},
  };
  for (const Entry& e : kTypes)
    if (e.name == category) return e.type;
  return BlockType::other;
}

bool present(const std::optional<std::string>& s) { return s && !is_blank(*s); }

}  // namespace

DigitizationResult upstage_merge_batches(const upstage::AsyncStatus& status,
                                         const std::vector<UpstageBatchResult>& batches) {
  DigitizationResult merged;
  std::vector<std::string> markdown, text, html;
  for (const auto& [batch, result] : batches) {
    // The number of pages before this batch. Example: start_page 5 gives 4, while start_page 0 or
    // 1 gives 0.
    const std::uint32_t base = batch.start_page >= 2 ? batch.start_page - 1 : 0;
    std::optional<std::uint32_t> first_page;
    // first_page ends as the smallest page any element of the batch names, or empty if none names
    // one.
    for (const Element& e : result.elements)
      if (e.page) first_page = std::min(first_page.value_or(*e.page), *e.page);
    // Pages from 2 on are taken as counted from the document's start already.
    const std::uint32_t offset = first_page && *first_page >= 2 ? 0 : base;
    // Example: in a batch starting at page 11, elements on pages 1 and 2 become 11 and 12, and
    // elements already on 11 and 12 stay. An element with no page takes 1 plus the offset.
    for (const Element& e : result.elements) {
      Element& out = merged.elements.emplace_back(e);
      out.page = add_pages(e.page.value_or(1), offset);
    }
    if (result.content) {
      push_text(markdown, result.content->markdown);
      push_text(text, result.content->text);
      push_text(html, result.content->html);
    }
    // The first batch that reports an api value supplies it.
    if (!merged.api && result.api) merged.api = result.api;
  }
  merged.model = status.model;
  // Each format is joined with blank lines in batch order and stays absent if no batch had it.
  merged.content = Content{joined(html), joined(markdown), joined(text)};
  // Only the status's total page count is kept; the other usage fields are left empty.
  merged.usage = upstage::UsageWire{status.total_pages.value_or(0), std::nullopt, std::nullopt};
  return merged;
}

Block upstage_element_block(const Element& element, OutputKind output) {
  const Content& c = element.content;
  std::string_view source;
  // Markdown is used when not blank, else text, else HTML, the last two even if blank; with none
  // of them, source stays empty.
  if (present(c.markdown))
    source = *c.markdown;
  else if (c.text)
    source = *c.text;
  else if (c.html)
    source = *c.html;
  // plain holds the text only when it is not blank.
  const std::optional<std::string>& plain = present(c.text) ? c.text : std::nullopt;

  Block block;
  // Text output uses the plain text or, lacking it, the source converted from Markdown to text.
  if (output == OutputKind::text)
    block.content = std::string(trim_space(plain ? *plain : markdown_to_text(source)));
  else
    block.content = std::string(trim_space(source));
  if (plain) block.text = std::string(trim_space(*plain));
  block.type = block_type(element.category);
  std::vector<std::pair<double, double>> points;
  points.reserve(element.coordinates.size());
  for (const upstage::Point& p : element.coordinates) points.emplace_back(p.x, p.y);
  // Called with the points alone, with no page size supplied.
  block.bbox = bbox_around_points(points);
  // A missing page or page 0 becomes page 1.
  block.page_number = element.page && *element.page != 0 ? *element.page : 1;
  return block;
}

Result<ParseResponse> upstage_convert(const DigitizationResult& result,
                                      const DocumentRequest& request, std::string_view model,
                                      std::optional<std::string> request_id) {
  std::optional<Json> raw;
  // Written from the result before conversion; on the async path that is the merged result, not a
  // single reply.
  if (request.include_raw) raw = write_record(result);

  std::vector<Block> blocks;
  blocks.reserve(result.elements.size());
  for (const Element& e : result.elements) blocks.push_back(upstage_element_block(e, request.output));
  std::vector<Page> pages = pages_from_blocks(std::move(blocks), {});

  // When no element produced a page, the document-level content becomes a single page 1. Its text
  // is derived from the Markdown when no text is given.
  if (pages.empty() && result.content) {
    std::string md = result.content->markdown.value_or("");
    std::string tx = result.content->text ? *result.content->text : markdown_to_text(md);
    if (!is_blank(md) || !is_blank(tx)) {
      Page page;
      page.page_number = 1;
      page.text = std::string(trim_space(tx));
      page.markdown = request.output == OutputKind::text ? page.text : std::string(trim_space(md));
      pages.push_back(std::move(page));
    }
  }

  Usage usage;
  // The service's page count wins when it is not zero; otherwise the number of built pages is
  // used, capped at the uint32 maximum.
  usage.pages = result.usage && result.usage->pages != 0
                    ? result.usage->pages
                    : static_cast<std::uint32_t>(std::min<size_t>(
                          pages.size(), std::numeric_limits<std::uint32_t>::max()));
  auto response = new_parse_response(std::string(kUpstageId),
                                     "upstage/" + std::string(model), std::move(pages), usage);
  // An error from new_parse_response is returned unchanged.
  if (!response) return response;
  if (result.model) response->metadata["upstage_model_version"] = *result.model;
  if (result.usage && result.usage->enhanced && !result.usage->enhanced->empty())
    response->metadata["upstage_enhanced_pages"] = Json(*result.usage->enhanced);
  response->raw = std::move(raw);
  response->provider_job_id = std::move(request_id);

  // upstage_parse only validated the selection; it is parsed again here and applied to the built
  // response, and the metadata records the caller's original text.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    response->metadata["upstage_pages_filtered_client_side"] = *request.pages;
    return keep_selected_pages(std::move(*response), *selection);
  }
  return response;
}

}  // namespace vantorel

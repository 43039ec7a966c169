// LandingAI replies to unified results: chunks as typed blocks with grounding
// boxes, page texts from the page splits, and extraction references resolved
// to citations.
#include <algorithm>
#include <limits>

#include "builders.hpp"
#include "options.hpp"
#include "providers/landingai/landingai.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using landingai::Chunk;
using landingai::Grounding;
using landingai::ParseWire;

namespace {

// The service counts pages from 0.
std::uint32_t page_number(std::uint32_t index) {
  // Converts the service's 0-based index to a 1-based page number, so 0 becomes 1. The maximum
  // value is kept as it is rather than wrapping to 0.
  return index == std::numeric_limits<std::uint32_t>::max() ? index : index + 1;
}

BBox box_of(const landingai::GroundingBox& b) {
  return clamped_bbox(b.left, b.top, b.right, b.bottom);
}

// Returns null when the id is absent, the map is empty or the id is unknown. Callers then fall
// back to the chunk's own grounding or to defaults.
const Grounding* map_entry(const ParseWire& reply, const std::optional<std::string>& id) {
  if (!id || reply.grounding.empty()) return nullptr;
  auto it = reply.grounding.find(*id);
  return it == reply.grounding.end() ? nullptr : &it->second;
}

// "text", "form" and "key_value" chunks: the first line that is neither blank
// nor an anchor decides by its leading "#" marks.
BlockType heading_type(std::string_view markdown) {
  // For example, "<a id=x></a>" then "## Intro" skips the anchor line, counts 2 marks and gives
  // section_header. Any text with no marks gives text, and an all-blank input also gives text.
  for (std::string_view line : split_lines(markdown)) {
    line = trim_space(line);
    if (line.empty() || line.starts_with("<a id=")) continue;
    size_t marks = 0;
    while (marks < line.size() && line[marks] == '#') ++marks;
    return marks == 0 ? BlockType::text : marks == 1 ? BlockType::title : BlockType::section_header;
  }
  return BlockType::text;
}

BlockType block_type(std::string_view type, std::string_view markdown) {
  struct Entry {
    std::string_view name;
    BlockType type;
  };
  // A linear lookup over a small table; several service types map to one block type, and any type
  // not listed becomes other.
  static constexpr Entry kTypes[] = {
      {"title", BlockType::title},         {"list", BlockType::list},
      {"list_item", BlockType::list},      {"table", BlockType::table},
      {"figure", BlockType::figure},       {"logo", BlockType::figure},
      {"card", BlockType::figure},         {"attestation", BlockType::figure},
      {"header", BlockType::header},       {"page_header", BlockType::header},
      {"footer", BlockType::footer},       {"page_footer", BlockType::footer},
      {"footnote", BlockType::footnote},   {"caption", BlockType::caption},
      {"formula", BlockType::formula},     {"equation", BlockType::formula},
  };
  if (type == "text" || type == "form" || type == "key_value") return heading_type(markdown);
  for (const Entry& e : kTypes)
    if (e.name == type) return e.type;
  return BlockType::other;
}

}  // namespace

// Strips each "<a id=" up to its next "</a>". For example, "A<a id='x'></a>B" gives "AB". An
// anchor with no closing tag ends the scan, and the rest is kept verbatim.
std::string landingai_strip_anchors(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size());
  size_t at = 0;
  for (;;) {
    size_t open = markdown.find("<a id=", at);
    if (open == std::string_view::npos) break;
    size_t close = markdown.find("</a>", open);
    if (close == std::string_view::npos) break;
    out.append(markdown.substr(at, open - at));
    // 4 is the length of "</a>".
    at = close + 4;
  }
  out.append(markdown.substr(at));
  return std::string(trim_space(out));
}

Block landingai_chunk_block(const Chunk& chunk, const ParseWire& reply, OutputKind output) {
  const std::string markdown = landingai_strip_anchors(chunk.markdown);
  const Grounding* entry = map_entry(reply, chunk.id);
  // The chunk's own grounding is the single one or the first in its list.
  const Grounding* own = chunk.grounding ? chunk.grounding->first() : nullptr;

  Block block;
  // The box prefers the chunk's own grounding, while confidence below prefers the map entry. The
  // page takes the own grounding, then the entry, and defaults to page 1.
  if (own && own->box)
    block.bbox = box_of(*own->box);
  else if (entry && entry->box)
    block.bbox = box_of(*entry->box);
  block.page_number = own ? page_number(own->page) : entry ? page_number(entry->page) : 1;
  if (entry && entry->confidence)
    block.confidence = entry->confidence;
  else if (own)
    block.confidence = own->confidence;
  std::string text = markdown_to_text(markdown);
  // content follows the requested output, while text always holds the plain-text form.
  block.content = output == OutputKind::text ? text : markdown;
  block.text = std::move(text);
  block.type = block_type(chunk.type, markdown);
  return block;
}

Result<ParseResponse> landingai_convert_parse(const ParseWire& reply,
                                              const DocumentRequest& request,
                                              std::string_view model) {
  std::optional<Json> raw;
  if (request.include_raw) raw = write_record(reply);

  std::vector<Block> blocks;
  blocks.reserve(reply.chunks.size());
  for (const Chunk& chunk : reply.chunks)
    blocks.push_back(landingai_chunk_block(chunk, reply, request.output));
  // Pages are formed from the blocks first. Splits below only replace the text of pages that
  // already exist.
  std::vector<Page> pages = pages_from_blocks(std::move(blocks), {});

  // Only "page" splits are used, keyed by their first page index: pages [2] fills page 3. A split
  // with no matching page, or whose markdown is empty after stripping, leaves the block-derived
  // text.
  for (const landingai::Split& split : reply.splits) {
    if (split.class_name != "page" || split.pages.empty()) continue;
    const std::uint32_t number = page_number(split.pages.front());
    auto page = std::find_if(pages.begin(), pages.end(),
                             [&](const Page& p) { return p.page_number == number; });
    if (page == pages.end()) continue;
    std::string markdown = landingai_strip_anchors(split.markdown);
    if (markdown.empty()) continue;
    page->text = markdown_to_text(markdown);
    page->markdown = request.output == OutputKind::text ? page->text : std::move(markdown);
  }

  // A reply whose chunks produced no pages still yields one page from the top-level markdown,
  // unless that markdown is blank.
  if (pages.empty() && !is_blank(reply.markdown)) {
    Page page;
    std::string markdown = landingai_strip_anchors(reply.markdown);
    page.text = markdown_to_text(markdown);
    page.markdown = request.output == OutputKind::text ? page.text : std::move(markdown);
    pages.push_back(std::move(page));
  }

  const auto& meta = reply.metadata;
  Usage usage;
  // A page_count of 0 is treated as unknown and replaced by the page count, capped at the uint32
  // maximum.
  usage.pages = meta && meta->page_count != 0
                    ? meta->page_count
                    : static_cast<std::uint32_t>(
                          std::min<size_t>(pages.size(), std::numeric_limits<std::uint32_t>::max()));
  // Zero or negative credit figures are left unset.
  if (meta && meta->credit_usage && *meta->credit_usage > 0) usage.credits = meta->credit_usage;

  auto response = new_parse_response(std::string(kLandingaiId), "landingai/" + std::string(model),
                                     std::move(pages), usage);
  if (!response) return response;
  if (meta) {
    response->provider_job_id = meta->job_id;
    if (meta->version) response->metadata["landingai_version"] = *meta->version;
    if (!meta->failed_pages.empty()) {
      Json failed = Json::array();
      // Indexes are widened before adding 1, so the maximum uint32 index cannot wrap to 0.
      for (std::uint32_t index : meta->failed_pages) failed.push_back(std::uint64_t{index} + 1);
      response->metadata["landingai_failed_pages"] = std::move(failed);
    }
  }
  response->raw = std::move(raw);
  // The selection is applied here, after conversion, because the whole document was parsed. The
  // metadata records the caller's selection text.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    response->metadata["landingai_pages_filtered_client_side"] = *request.pages;
    return keep_selected_pages(std::move(*response), *selection);
  }
  return response;
}

// it is advanced past the returned reference, so repeated calls resume where the last stopped.
// With refs ["a", 5, "zz"] where only "a" has a grounding, the first call returns a; the next
// skips 5 and "zz" and returns none.
std::optional<Citation> landingai_chunk_reference(Json::const_iterator& it,
                                                  Json::const_iterator end,
                                                  const ParseWire& reply) {
  for (; it != end; ++it) {
    if (!it->is_string()) continue;
    const std::string& id = it->get_ref<const std::string&>();
    const Grounding* entry = map_entry(reply, id);
    if (!entry) continue;
    Citation c;
    c.page_number = page_number(entry->page);
    if (entry->box) c.bbox = box_of(*entry->box);
    // The citation text comes from the chunk whose id matches. When no chunk matches, the citation
    // still carries its page and box.
    auto chunk = std::find_if(reply.chunks.begin(), reply.chunks.end(),
                              [&](const Chunk& ch) { return ch.id == id; });
    if (chunk != reply.chunks.end()) c.text = landingai_strip_anchors(chunk->markdown);
    ++it;
    return c;
  }
  return std::nullopt;
}

void landingai_references(const Json& value, const std::string& path, const ParseWire& reply,
                          std::map<std::string, ExtractField>& fields) {
  // Array elements extend the path by index, for example "/items/0".
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i)
      landingai_references(value[i], path + "/" + std::to_string(i), reply, fields);
    return;
  }
  if (!value.is_object()) return;
  auto refs = value.find("references");
  // "chunk_references" is tried only when "references" is absent. If "references" exists but is
  // not an array, the object is not a leaf, and its members are walked below.
  if (refs == value.end()) refs = value.find("chunk_references");
  if (refs != value.end() && refs->is_array()) {
    ExtractField field;
    for (auto it = refs->cbegin(); auto citation = landingai_chunk_reference(it, refs->cend(), reply);)
      field.citations.push_back(std::move(*citation));
    if (auto c = value.find("confidence"); c != value.end() && c->is_number())
      field.confidence = c->get<double>();
    // A leaf with neither confidence nor any resolved citation adds no field. Later paths
    // overwrite earlier entries with the same key.
    if (field.confidence || !field.citations.empty())
      fields[path.empty() ? "/" : path] = std::move(field);
    return;
  }
  // Keys are escaped into the JSON Pointer, so "a/b" under the root becomes "/a~1b".
  for (const auto& [key, member] : value.items())
    landingai_references(member, escape_json_pointer(path, key), reply, fields);
}

}  // namespace vantorel

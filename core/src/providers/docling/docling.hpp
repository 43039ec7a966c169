// The Docling provider: a client of a docling-serve server the caller runs.
// The document goes to the asynchronous conversion API, the task is polled
// to its end, and the returned document JSON becomes pages and typed blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builders.hpp"
#include "error.hpp"
#include "json.hpp"
#include "options.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kDoclingId = "docling";
inline constexpr std::string_view kDoclingKeyVar = "DOCLING_API_KEY";
inline constexpr std::string_view kDoclingBaseUrlVar = "DOCLING_BASE_URL";
inline constexpr std::string_view kDoclingDefaultBaseUrl = "http://localhost:5001";
inline constexpr std::string_view kDoclingLogTarget = "vantorel_core::providers::docling";

// The implementation of provider "docling" for the table.
ProviderHandle docling_provider();

Task<Result<ParseResponse>> docling_parse(DocumentRequest request, std::string model);

// The key sent as "X-Api-Key": the request's api_key when it has one, else
// DOCLING_API_KEY; a blank key is no key (and a blank request key does not
// fall back to the variable).
std::optional<std::string> docling_api_key(const DocumentRequest& request);

// The request's base_url (a blank one selects the default), else
// DOCLING_BASE_URL, else the local default; trailing "/" removed.
std::string docling_base_url(const DocumentRequest& request);

// The conversion "options" before provider_options: json output without
// images, the hull of the selection as "page_range", the language as
// "ocr_lang".
Json docling_options(const DocumentRequest& request, const std::optional<PageSelection>& pages);

// {"options", "sources": [one source]}: a URL input as an "http" source,
// anything else as a "file" source with the bytes in Base64.
Json docling_request_body(const DocumentRequest& request, Json options,
                          const LoadedDocument& document);

// ---- Document conversion ---------------------------------------------------

// The pages of a docling document ("json_content"): the furniture and body
// trees walked in reading order, page headers first and footers last on each
// page, the selection applied, every sized page present. Never fails.
// `reply_bytes`, the size of the whole reply, sizes the table_budget that
// the document's tables share.
std::vector<Page> docling_document_pages(const Json& json_content, OutputKind output,
                                         const std::optional<PageSelection>& pages,
                                         std::uint64_t reply_bytes);

// Page sizes from "pages": "page_no", else the member key as a number.
PageSizes docling_page_sizes(const Json& json_content);

// A provenance entry's box as fractions of its page, origin top left.
std::optional<BBox> docling_bbox(const PageSizes& sizes, const Json& entry, std::uint32_t page);

// A table item's cell texts, from "grid" or from "table_cells" (at most
// 1,000,000 grid positions). Counts past the cells' share (table_grid_cap)
// hold only when within kTableGridFloor and `budget` pays for them, else the
// grid shrinks to what the cells reach; a spanning cell fills every position
// it covers while `budget` pays for them (its text and kTablePositionBytes
// each, so empty text too), else only its first.
std::vector<std::vector<std::string>> docling_table_rows(const Json& item, CopyBudget& budget);

}  // namespace vantorel

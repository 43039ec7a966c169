// The Zorvane parse record: result parts merged into it, then read and
// turned into a ParseResponse. The service reports failures per page, so a
// call may succeed with pages missing; those are listed in the metadata.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "builders.hpp"
#include "http.hpp"
#include "log.hpp"
#include "pages.hpp"
#include "providers/zorvane/zorvane.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using zorvane::ParseRecord;
using zorvane::WireElement;
using zorvane::WirePage;

namespace {

// Tags the error with the provider. Only the rate_limit and provider kinds are marked retryable. A
// non-empty record id becomes the job id, so a failure can be matched to the service request.
Error record_error(ErrorKind kind, std::string message, const ParseRecord& record) {
  bool retryable = kind == ErrorKind::rate_limit || kind == ErrorKind::provider;
  Error e = with_provider(make_error(kind, std::move(message), retryable), kZorvaneId);
  if (!record.id.empty()) e.job_id = record.id;
  return e;
}

// Several service types collapse into one block type: text, code, form and key_value all become
// text, and picture and chart become figure. An empty or unrecognised type falls to other rather
// than failing.
BlockType element_block_type(std::string_view type) {
  if (type == "text" || type == "code" || type == "form" || type == "key_value")
    return BlockType::text;
  if (type == "title") return BlockType::title;
  if (type == "section_header") return BlockType::section_header;
  if (type == "list_item") return BlockType::list;
  if (type == "table") return BlockType::table;
  if (type == "picture" || type == "chart") return BlockType::figure;
  if (type == "page_header") return BlockType::header;
  if (type == "page_footer") return BlockType::footer;
  if (type == "footnote") return BlockType::footnote;
  if (type == "caption") return BlockType::caption;
  if (type == "formula") return BlockType::formula;
  return BlockType::other;
}

// Lines first..last of the page markdown, joined and trimmed; none when the
// range lies outside the page or holds only blanks.
std::optional<std::string> element_text(const WireElement& element,
                                        const std::vector<std::string_view>& lines) {
  // Fewer than two numbers means no usable range; entries after the first two are ignored.
  if (!element.lines || element.lines->size() < 2) return std::nullopt;
  std::int64_t first = (*element.lines)[0];
  std::int64_t last = (*element.lines)[1];
  if (first < 0 || static_cast<std::uint64_t>(first) >= lines.size() || last < first)
    return std::nullopt;
  auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), lines.size() - 1);
  std::string text;
  for (auto i = static_cast<std::uint64_t>(first); i <= end; ++i) {
    // A newline goes between lines, never before the first, so the joined text matches the
    // markdown slice.
    if (i != static_cast<std::uint64_t>(first)) text += '\n';
    text += lines[i];
  }
  // Trimming makes an all-blank range empty, so it reports no text; such an element survives only
  // if it has a usable box.
  std::string trimmed(trim_space(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The union of the usable boxes, clamped to the page.
std::optional<BBox> element_box(const WireElement& element) {
  if (!element.boxes) return std::nullopt;
  std::optional<BBox> out;
  // Each bad box is skipped on its own, so one malformed box does not discard the element's other
  // boxes.
  for (const auto& b : *element.boxes) {
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.w) ||
        !std::isfinite(b.h) || b.w < 0 || b.h < 0)
      continue;
    if (!out) {
      // Turns x, y, w, h into corners. Example: {0.1, 0.2, 0.3, 0.4} gives x0 0.1, y0 0.2, x1 0.4,
      // y1 0.6.
      out = BBox{b.x, b.y, b.x + b.w, b.y + b.h};
    } else {
      // Each further box widens the union to cover it.
      out->x0 = std::min(out->x0, b.x);
      out->y0 = std::min(out->y0, b.y);
      out->x1 = std::max(out->x1, b.x + b.w);
      out->y1 = std::max(out->y1, b.y + b.h);
    }
  }
  // When every box was skipped, or the list was empty, the element reports no box.
  if (!out) return std::nullopt;
  return clamped_bbox(out->x0, out->y0, out->x1, out->y1);
}

// The blocks of a page's layout elements; elements with neither text nor a
// usable box yield none.
std::vector<Block> zorvane_convert_page(const WirePage& page,
                                        const std::vector<WireElement>& elements,
                                        OutputKind output) {
  // Split at every "\n" (a "\r" stays in its line), so line numbers match
  // the service's count, an empty last line included.
  std::string_view markdown = page.markdown ? std::string_view(*page.markdown) : "";
  // Always yields at least one entry: absent markdown gives one empty line, and "a\nb\n" gives
  // "a", "b" and "".
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = markdown.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(markdown.substr(start));
      break;
    }
    lines.push_back(markdown.substr(start, nl - start));
    start = nl + 1;
  }

  std::vector<Block> blocks;
  for (const auto& element : elements) {
    auto text = element_text(element, lines);
    auto box = element_box(element);
    // An element is dropped only when both are missing. A box-only element still becomes a block,
    // with empty text.
    if (!text && !box) continue;
    Block block;
    block.type = element_block_type(element.type);
    // A block without text converts the empty string, so block.text is always set and the
    // dereference below holds.
    std::string content = text.value_or("");
    block.text = markdown_to_text(content);
    // In text output mode the content is the plain text, so content and text are equal; otherwise
    // the content keeps the markdown slice.
    block.content = output == OutputKind::text ? *block.text : std::move(content);
    block.bbox = box;
    block.confidence = element.confidence;
    // The page number comes from the wire page; elements carry none.
    block.page_number = page.page;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Picks one of three shapes. A layout with status "ok" gives a page with dimensions and blocks.
// Otherwise, non-empty markdown goes through page_from_markdown. Failing both, the result is a
// bare page holding only its number.
Page convert_succeeded_page(const WirePage& page, OutputKind output) {
  // Trimming first makes whitespace-only markdown count as empty in the fallback below.
  std::string md(trim_space(page.markdown.value_or("")));
  std::string text = markdown_to_text(md);
  // In text output mode the page's markdown field carries plain text, matching what the blocks do.
  std::string markdown = output == OutputKind::text ? text : md;
  if (page.layout && page.layout->status == "ok") {
    Page out;
    out.page_number = page.page;
    out.width = page.layout->width;
    out.height = page.layout->height;
    out.markdown = std::move(markdown);
    out.text = std::move(text);
    // A layout reported "ok" without an elements list still gives a page with text, but no blocks.
    if (page.layout->elements)
      out.blocks = zorvane_convert_page(page, *page.layout->elements, output);
    return out;
  }
  // Reached when the layout is missing or not "ok", including an errored layout; such a page keeps
  // its markdown here.
  if (!md.empty()) return page_from_markdown(page.page, std::move(markdown), std::move(text));
  Page out;
  out.page_number = page.page;
  return out;
}

// "zorvane_layout_errors" entries of the succeeded pages.
Json zorvane_page_error_entries(const std::vector<const WirePage*>& pages) {
  Json entries = Json::array();
  for (const WirePage* page : pages) {
    // Only a status of exactly "error" counts; a missing layout or any other status adds no entry.
    if (!page->layout || page->layout->status != "error") continue;
    Json entry = Json::object();
    entry["page"] = page->page;
    const auto& error = page->layout->error;
    // A missing error object gives empty code and message rather than dropping the keys, so every
    // entry has the same shape.
    entry["code"] = error ? error->code : "";
    entry["message"] = error ? error->message.value_or("") : "";
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Builds "code: message (reason: r)" with each piece passed through service_text. An empty code
// reads as "error", and empty message or reason parts are left out. Example: code "x", message "y"
// and no reason give "x: y".
std::string describe_failed_page(const WirePage& page) {
  if (!page.error) return "unknown error";
  std::string out = page.error->code.empty() ? "error" : service_text(page.error->code);
  if (page.error->message && !page.error->message->empty())
    out += ": " + service_text(*page.error->message);
  if (page.error->reason && !page.error->reason->empty())
    out += " (reason: " + service_text(*page.error->reason) + ")";
  return out;
}

Error no_page_succeeded(const ParseRecord& record, const std::vector<const WirePage*>& failed) {
  ErrorKind kind = ErrorKind::provider;
  std::string suffix;
  // A record-level error code outranks the per-page codes when picking the kind.
  if (record.error_code) {
    kind = zorvane_error_kind(*record.error_code);
    suffix = ", error_code " + service_text(*record.error_code);
  } else {
    // Pages without an error object are skipped and leave both flags as they are; any records
    // whether any page was judged. Example: rate_limited plus at_capacity gives rate_limit, but
    // unreadable_page plus rate_limited stays provider.
    bool any = false, all_busy = true, all_unreadable = true;
    for (const WirePage* page : failed) {
      if (!page->error) continue;
      any = true;
      const auto& code = page->error->code;
      all_busy = all_busy && (code == "rate_limited" || code == "at_capacity");
      all_unreadable = all_unreadable && code == "unreadable_page";
    }
    if (any && all_busy) {
      kind = ErrorKind::rate_limit;
    } else if (any && all_unreadable) {
      kind = ErrorKind::bad_request;
    }
  }
  // No pages at all, either because pages was absent or the list was empty.
  if (failed.empty())
    return record_error(kind,
                        "request ended with status '" + service_text(record.status) + "'" + suffix +
                            " and returned no pages",
                        record);
  std::vector<std::string> parts;
  // At most ten pages are described. Example: 13 failed pages give ten entries plus "… and 3
  // more".
  for (size_t i = 0; i < failed.size() && i < 10; ++i)
    parts.push_back("page " + std::to_string(failed[i]->page) + ": " +
                    describe_failed_page(*failed[i]));
  if (failed.size() > 10) parts.push_back("\u2026 and " + std::to_string(failed.size() - 10) + " more");
  return record_error(kind,
                      "all " + std::to_string(failed.size()) + " pages failed (status '" +
                          service_text(record.status) + "'" + suffix + "): " + join(parts, "; "),
                      record);
}

}  // namespace

// Merges one result part into the accumulated record. Pages are appended in arrival order, and the
// listed keys are overwritten by the part's values. A part that is not an object, or lacks a pages
// array, adds no pages, yet the record still ends up an object with a pages entry.
void zorvane_read_part(Json& record, const Json& part) {
  Json pages = Json::array();
  if (part.is_object()) {
    if (auto it = part.find("pages"); it != part.end() && it->is_array()) pages = *it;
  }
  // A non-object record is replaced outright, and anything it held is lost.
  if (!record.is_object()) record = Json::object();
  Json& held = record["pages"];
  // When the held pages are not an array (for example missing or null), the part's pages replace
  // them.
  if (held.is_array()) {
    for (auto& page : pages) held.push_back(std::move(page));
  } else {
    held = std::move(pages);
  }
  if (!part.is_object()) return;
  for (const char* key :
       {"has_more", "next_cursor", "status", "usage", "charge_usd", "results_expire_at"}) {
    auto it = part.find(key);
    if (it == part.end()) continue;
    // has_more and next_cursor are copied even when null, so a final part can clear an earlier
    // true flag or cursor and stop the fetch loop. Other keys skip null, so an earlier value
    // survives.
    bool keeps_null = std::string_view(key) == "has_more" || std::string_view(key) == "next_cursor";
    if (it->is_null() && !keeps_null) continue;
    record[key] = *it;
  }
}

// Codes not listed, including the empty string, map to provider, which record_error marks
// retryable.
ErrorKind zorvane_error_kind(std::string_view code) {
  if (code == "unauthorized" || code == "account_paused") return ErrorKind::authentication;
  if (code == "rate_limited") return ErrorKind::rate_limit;
  for (std::string_view c : {"gone", "not_found", "too_large", "invalid_request", "url_not_allowed",
                             "unsupported_type", "results_not_stored", "unreadable_document",
                             "insufficient_credits"})
    if (code == c) return ErrorKind::bad_request;
  return ErrorKind::provider;
}

// A status that is absent or not a string counts as neither.
bool zorvane_is_rejected_or_expired(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("status");
  if (it == reply.end() || !it->is_string()) return false;
  const auto& status = it->get_ref<const std::string&>();
  return status == "expired" || status == "rejected";
}

// Settles in order: an expired or rejected request fails at once, then a request with no
// successful page fails. Otherwise the successful pages are converted, and usage and metadata are
// attached.
Result<ParseResponse> zorvane_convert_record(const ParseRecord& record, OutputKind output,
                                             std::string_view model) {
  // Expired is reported as a retryable provider error.
  if (record.status == "expired")
    return fail(record_error(ErrorKind::provider,
                             "request expired before it settled (it is free); send it again",
                             record));
  if (record.status == "rejected") {
    // Without an error code, the word "rejected" is classified; it matches none of
    // zorvane_error_kind's lists, so the kind is provider.
    std::string detail = record.error_code.value_or("rejected");
    return fail(record_error(zorvane_error_kind(detail),
                             "request rejected before it started: " + service_text(detail),
                             record));
  }

  std::vector<const WirePage*> succeeded, failed;
  if (record.pages)
    for (const auto& page : *record.pages) (page.status == "ok" ? succeeded : failed).push_back(&page);
  if (succeeded.empty()) return fail(no_page_succeeded(record, failed));

  std::vector<Page> pages;
  pages.reserve(succeeded.size());
  // Pages keep the order they arrived in; nothing sorts them by page number.
  for (const WirePage* page : succeeded) pages.push_back(convert_succeeded_page(*page, output));

  double charge = 0;
  if (record.charge_usd) {
    charge = *record.charge_usd;
  } else {
    // record.pages is present here because succeeded is non-empty. Failed pages' charges are
    // summed too.
    for (const auto& page : *record.pages)
      if (page.charge_usd) charge += *page.charge_usd;
  }
  Usage usage;
  // Only succeeded pages are counted.
  usage.pages = static_cast<std::uint32_t>(succeeded.size());
  // A NaN, infinite or negative charge leaves the cost unset rather than reporting it.
  if (std::isfinite(charge) && charge >= 0) usage.provider_cost_usd = charge;

  auto response = new_parse_response(std::string(kZorvaneId),
                                     "zorvane/" + std::string(model), std::move(pages), usage);
  // Errors from building the response are tagged with the provider as well.
  if (!response) return fail(with_provider(std::move(response.error()), kZorvaneId));
  if (!record.id.empty()) response->provider_job_id = record.id;

  JsonMap& meta = response->metadata;
  meta["zorvane_status"] = record.status;
  // Empty strings are left out, just like missing values.
  auto put_text = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) meta[key] = *value;
  };
  put_text("zorvane_mode", record.mode);
  put_text("zorvane_model_version", record.model_version);
  put_text("zorvane_price_version", record.price_version);
  put_text("zorvane_results_expire_at", record.results_expire_at);
  if (record.usage) {
    Json u = Json::object();
    // When usage is present both keys are always written; a missing count becomes JSON null.
    u["input_tokens"] = record.usage->input_tokens ? Json(*record.usage->input_tokens) : Json();
    u["output_tokens"] = record.usage->output_tokens ? Json(*record.usage->output_tokens) : Json();
    meta["zorvane_usage"] = std::move(u);
  }
  if (record.page_count) meta["zorvane_page_count"] = *record.page_count;

  // Only succeeded pages can be listed as cached; a missing flag counts as not cached.
  Json cached = Json::array();
  for (const WirePage* page : succeeded)
    if (page->cached.value_or(false)) cached.push_back(page->page);
  if (!cached.empty()) meta["zorvane_cached_pages"] = std::move(cached);

  if (!failed.empty()) {
    Json list = Json::array();
    for (const WirePage* page : failed) {
      Json entry = Json::object();
      entry["page"] = page->page;
      entry["code"] = page->error ? page->error->code : "";
      entry["message"] = page->error ? page->error->message.value_or("") : "";
      // Unlike the layout error entries, reason appears only when the service sent one.
      if (page->error && page->error->reason) entry["reason"] = *page->error->reason;
      list.push_back(std::move(entry));
    }
    meta["zorvane_failed_pages"] = std::move(list);
    // Checking the level first avoids building the log fields when warnings are off.
    if (log_enabled(kZorvaneLogTarget, LogLevel::warn))
      log_event(LogLevel::warn, kZorvaneLogTarget,
                "zorvane: some pages failed; see metadata.zorvane_failed_pages",
                {{"failed", std::to_string(failed.size())}, {"ok", std::to_string(succeeded.size())}});
  }
  // Pages that succeeded but whose layout failed are listed separately from the failed pages.
  if (Json layout_errors = zorvane_page_error_entries(succeeded); !layout_errors.empty())
    meta["zorvane_layout_errors"] = std::move(layout_errors);
  return response;
}

Result<ParseResponse> zorvane_read_record(const Json& record, const DocumentRequest& request,
                                          std::string_view model) {
  // Strict typed reading. On a shape mismatch the error carries the record's JSON text.
  auto typed = read_record<ParseRecord>(record);
  if (!typed)
    return fail(with_provider(response_shape_error(kZorvaneId, typed.error(), to_json_text(record)),
                              kZorvaneId));
  auto response = zorvane_convert_record(*typed, request.output, model);
  // The untyped JSON is attached only to a successful response, and only when the request asked
  // for it.
  if (response && request.include_raw) response->raw = record;
  return response;
}

}  // namespace vantorel

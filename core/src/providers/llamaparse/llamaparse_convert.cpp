// The JSON result of a parsing job as a unified result, and the webhook
// bodies of the service.
#include <algorithm>
#include <limits>

#include "builders.hpp"
#include "providers/llamaparse/llamaparse.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using llamaparse::JsonResult;
using llamaparse::WireItem;
using llamaparse::WirePage;

namespace {

// A heading with lvl 1 becomes a title, and any other level becomes a section header. Unknown
// types fall through to other.
BlockType block_type(const WireItem& item) {
  const std::string_view t = item.type;
  if (t == "text") return BlockType::text;
  if (t == "heading") return item.lvl == 1u ? BlockType::title : BlockType::section_header;
  if (t == "list" || t == "list_item") return BlockType::list;
  if (t == "table") return BlockType::table;
  if (t == "image" || t == "chart" || t == "figure") return BlockType::figure;
  if (t == "header") return BlockType::header;
  if (t == "footer") return BlockType::footer;
  if (t == "equation" || t == "formula") return BlockType::formula;
  return BlockType::other;
}

// Keeps a value within [0, 1]. With NaN, std::max(0.0, v) returns 0.0, so NaN ends up as 0.
double clamp_unit(double v) { return std::min(1.0, std::max(0.0, v)); }

// The pointer points into item and is valid only while item lives. It is null when the value is
// absent or not a string.
const std::string* string_value(const WireItem& item) {
  return item.value && item.value->is_string() ? item.value->get_ptr<const std::string*>()
                                                : nullptr;
}

// For markdown output, content is the item's md, or empty when md is absent. For other outputs, it
// is the string value, or else md converted to text. text is set only from a string value.
Block convert_item(const WireItem& item, const WirePage& page, bool sized, OutputKind output) {
  Block b;
  b.type = block_type(item);
  b.page_number = page.page;
  const std::string* value = string_value(item);
  const std::string md = item.md.value_or("");
  if (output == OutputKind::markdown)
    b.content = md;
  else
    b.content = value ? *value : markdown_to_text(md);
  if (value) b.text = *value;
  // The box's confidence is kept even on an unsized page, where no bbox is set.
  if (item.bBox) {
    const auto& box = *item.bBox;
    b.confidence = box.confidence;
    if (sized) {
      // sized guarantees that both dimensions are present and positive, so these dereferences and
      // divisions are valid. For example, a 600x800 page with x=60, y=80, w=300, h=400 gives (0.1,
      // 0.1, 0.6, 0.6).
      const double w = *page.width, h = *page.height;
      b.bbox = BBox{clamp_unit(box.x / w), clamp_unit(box.y / h), clamp_unit((box.x + box.w) / w),
                    clamp_unit((box.y + box.h) / h)};
    }
  }
  return b;
}

Page convert_page(const WirePage& wire, OutputKind output) {
  const bool sized = wire.width && wire.height && *wire.width > 0 && *wire.height > 0;
  Page page;
  page.page_number = wire.page;
  page.width = wire.width;
  page.height = wire.height;
  const std::string_view text = trim_space(wire.text);
  // Blank page text falls back to the page markdown converted to text.
  page.text = text.empty() ? markdown_to_text(wire.md) : std::string(text);
  // For text output, the markdown field holds the plain text too.
  page.markdown = output == OutputKind::text ? page.text : std::string(trim_space(wire.md));
  page.blocks.reserve(wire.items.size());
  for (const WireItem& item : wire.items)
    page.blocks.push_back(convert_item(item, wire, sized, output));
  return page;
}

Error webhook_error(std::string message) {
  Error e = input_error(std::move(message));
  e.provider = std::string(kLlamaparseId);
  return e;
}

// The job id of a webhook body: the first of data.job_id, data.id and a
// top-level job_id that is present decides, and only a non-empty string
// counts.
std::optional<std::string> webhook_job_id(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const Json* candidate = nullptr;
  auto data = payload.find("data");
  if (data != payload.end() && data->is_object()) {
    // The first key that is present decides, even when its value is unusable. For example,
    // data.job_id = 5 together with a top-level job_id "abc" yields no id.
    if (auto it = data->find("job_id"); it != data->end())
      candidate = &*it;
    else if (auto id = data->find("id"); id != data->end())
      candidate = &*id;
  }
  if (candidate == nullptr)
    if (auto it = payload.find("job_id"); it != payload.end()) candidate = &*it;
  if (candidate == nullptr || !candidate->is_string()) return std::nullopt;
  std::string id = candidate->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

bool is_pending_event(std::string_view event) {
  return event == "parse.pending" || event == "parse.running";
}

bool is_finished_event(std::string_view event) {
  return event == "parse.success" || event == "parse.partial_success" ||
         event == "parse.error" || event == "parse.cancelled";
}

}  // namespace

// The page count is the number of pages in the result, capped at the uint32 maximum. A nonzero
// job_pages replaces it.
Result<ParseResponse> llamaparse_convert_result(const JsonResult& result, OutputKind output,
                                                std::string_view model) {
  std::vector<Page> pages;
  pages.reserve(result.pages.size());
  for (const WirePage& page : result.pages) pages.push_back(convert_page(page, output));

  Usage usage;
  usage.pages = static_cast<std::uint32_t>(
      std::min<size_t>(result.pages.size(), std::numeric_limits<std::uint32_t>::max()));
  const auto& meta = result.job_metadata;
  if (meta) {
    if (meta->job_pages && *meta->job_pages != 0) usage.pages = *meta->job_pages;
    // job_credits_usage is preferred whenever it is present. If it is 0, credits_used is not
    // consulted, and credits stays unset.
    auto credits = meta->job_credits_usage ? meta->job_credits_usage : meta->credits_used;
    if (credits && *credits > 0) usage.credits = credits;
  }

  auto response = new_parse_response(std::string(kLlamaparseId),
                                     std::string(kLlamaparseId) + "/" + std::string(model),
                                     std::move(pages), usage);
  if (!response) return response;
  // Compares the optional flag with true, so an absent flag adds nothing.
  if (meta && meta->job_is_cache_hit == true) response->metadata["llamaparse_cache_hit"] = true;
  return response;
}

// A string event_type is checked first and decides, even when a "json" array is also present.
Result<WebhookResult> llamaparse_parse_webhook(std::string_view model, const Json& payload) {
  const std::optional<std::string> job_id = webhook_job_id(payload);
  WebhookResult out;
  // Moves out of out, and each path calls it at most once. Without a job id, no handle is
  // attached.
  auto with_job = [&](JobStatus status) {
    if (job_id) out.job = new_job_handle(std::string(kLlamaparseId), std::string(model), *job_id);
    out.status = std::move(status);
    return std::move(out);
  };

  if (payload.is_object()) {
    auto event = payload.find("event_type");
    if (event != payload.end() && event->is_string()) {
      const std::string& type = event->get_ref<const std::string&>();
      const bool finished = is_finished_event(type);
      if (!finished && !is_pending_event(type))
        return fail(webhook_error("llamaparse webhook event '" + service_text(type) +
                                  "' is not a parse event"));
      // An event needs a job id, while a result push below may lack one.
      if (!job_id) return fail(webhook_error("llamaparse webhook event has no data.job_id"));
      return with_job(finished ? JobStatus{JobFinished{}} : JobStatus{JobPending{}});
    }
    auto pushed = payload.find("json");
    if (pushed != payload.end() && pushed->is_array()) {
      auto pages = read_record<std::vector<WirePage>>(*pushed);
      if (!pages)
        return fail(
            webhook_error("llamaparse webhook result has an unexpected shape: " + pages.error()));
      JsonResult result;
      result.pages = std::move(*pages);
      // A push has no request to read an output kind from, so it is always converted as markdown.
      auto response = llamaparse_convert_result(result, OutputKind::markdown, model);
      if (!response) return fail(std::move(response.error()));
      response->provider_job_id = job_id;
      return with_job(JobSucceeded{std::move(*response)});
    }
  }
  return fail(webhook_error(
      "unrecognised llamaparse webhook body: expected an event (event_type + data.job_id) or a "
      "result push (txt / md / json)"));
}

}  // namespace vantorel

namespace vantorel {

// Writes every record field under its key, which is the raw form offered when include_raw is set.
Json llamaparse_result_to_value(const JsonResult& result) { return wire::write_record(result); }

Json llamaparse_extract_job_to_value(const llamaparse::ExtractJob& job) {
  return wire::write_record(job);
}

}  // namespace vantorel

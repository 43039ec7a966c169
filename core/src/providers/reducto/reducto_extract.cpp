// Reducto extraction: the extract body, the reply (from a request, a job or
// a result URL) and the walk that turns cited values into data and fields.
#include <algorithm>
#include <utility>

#include "builders.hpp"
#include "log.hpp"
#include "options.hpp"
#include "providers/reducto/reducto.hpp"
#include "strings.hpp"

namespace vantorel {

using reducto::WireBlock;
using reducto::WireExtractResponse;

namespace {

// Builds a provider-kind error and stamps it with kReductoId, so the caller can tell which service
// it came from.
Error reducto_error(std::string message) {
  Error e = make_error(ErrorKind::provider, std::move(message), true);
  e.provider = std::string(kReductoId);
  return e;
}

double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// Prefers the block's granular extract_confidence when it is present. Otherwise the label "high"
// maps to 0.9 and "low" to 0.5. Any other label, or none, gives no confidence, so the block adds
// nothing to its field's score.
std::optional<double> block_confidence(const WireBlock& b) {
  if (b.granular_confidence && b.granular_confidence->extract_confidence)
    return b.granular_confidence->extract_confidence;
  if (b.confidence == "high") return 0.9;
  if (b.confidence == "low") return 0.5;
  return std::nullopt;
}

Citation citation_from(const WireBlock& b) {
  Citation c;
  // A block without a bbox cites page 1 and carries no box. A box is turned from left, top, width
  // and height into corners, each clamped to 0..1: left 0.2 with width 0.9 gives a right edge of
  // 1.0, not 1.1.
  c.page_number = b.bbox ? b.bbox->page : 1;
  if (b.bbox) {
    const auto& box = *b.bbox;
    // Corners are not reordered: a negative width stays visible.
    c.bbox = BBox{clamp_unit(box.left), clamp_unit(box.top), clamp_unit(box.left + box.width),
                  clamp_unit(box.top + box.height)};
  }
  if (!b.content.empty()) c.text = b.content;
  return c;
}

// Only an object with exactly the two members value and citations is a cited leaf. One with a
// third member, such as {"value":1,"citations":[],"note":"x"}, is walked as ordinary data and
// keeps all three members.
bool is_cited_leaf(const Json& value) {
  return value.is_object() && value.size() == 2 && value.contains("value") &&
         value.contains("citations");
}

// Builds the extract call's JSON: the uploaded input reference; the schema and an optional system
// prompt under instructions; and settings for the model, citations and page range. The model must
// be extract or deep_extract, and any other name fails before anything is sent. Provider options
// are merged last, after every member here is set.
Result<Json> extract_body(const ExtractRequest& er, std::string_view model,
                          std::string_view input) {
  const DocumentRequest& request = er.request;
  Json body = Json::object();
  body["input"] = std::string(input);
  body["instructions"] = Json::object();
  body["instructions"]["schema"] = er.schema;
  body["settings"] = Json::object();
  if (er.instructions && !is_blank(*er.instructions))
    body["instructions"]["system_prompt"] = *er.instructions;

  if (model == "deep_extract") {
    body["settings"]["deep_extract"] = true;
  } else if (model != "extract") {
    return fail(make_error(ErrorKind::unsupported_model,
                           "reducto: unknown extract model '" + std::string(model) + "'"));
  }
  if (er.citations) {
    body["settings"]["citations"] = Json::object();
    body["settings"]["citations"]["enabled"] = true;
  }
  // A page selection that fails to parse ends the call with that error. A valid one is sent as
  // Reducto's page_range.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    body["settings"]["page_range"] = reducto_page_range(*selection);
  }
  reducto_merge_options(body, request);
  return body;
}

// A result that only says where it is: {"type": "url", "url": "..."}.
const std::string* result_url(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto type = result.find("type");
  auto url = result.find("url");
  // Both members must be strings and type must equal url. Anything else, including an inline
  // result, gives null and is walked as data.
  if (type == result.end() || !type->is_string() || type->get_ref<const std::string&>() != "url")
    return nullptr;
  if (url == result.end() || !url->is_string()) return nullptr;
  return &url->get_ref<const std::string&>();
}

}  // namespace

// Returns the next citation element that reads as a block, skipping any that do not, and leaves it
// just past the one returned. For [5, {block}, "x"], the first call skips 5 and returns the block;
// the second skips "x" and returns nothing, with it at end.
std::optional<WireBlock> reducto_read_citation_block(Json::const_iterator& it,
                                                     Json::const_iterator end) {
  while (it != end) {
    auto block = read_record<WireBlock>(*it);
    ++it;
    if (block) return std::move(*block);
  }
  return std::nullopt;
}

// Recursion depth is bounded: every result was read under the reader's
// nesting limit.
Json reducto_collect_citations(const Json& value, const std::string& path,
                               std::map<std::string, ExtractField>& fields) {
  // A cited leaf records a field under its path only when at least one block was read, and its
  // confidence is the highest of the blocks' confidences. The walk then continues into value under
  // the same path. The data therefore keeps only the plain value, and a cited leaf nested there
  // with blocks of its own replaces this field.
  if (is_cited_leaf(value)) {
    const Json& citations = value.at("citations");
    ExtractField field;
    size_t blocks = 0;
    if (citations.is_array()) {
      auto it = citations.cbegin();
      while (auto block = reducto_read_citation_block(it, citations.cend())) {
        ++blocks;
        if (auto c = block_confidence(*block))
          field.confidence = field.confidence ? std::max(*field.confidence, *c) : *c;
        field.citations.push_back(citation_from(*block));
      }
    }
    if (blocks > 0) fields.insert_or_assign(path, std::move(field));
    return reducto_collect_citations(value.at("value"), path, fields);
  }
  // Objects and arrays are rebuilt member by member. Keys go through escape_json_pointer, and
  // elements append "/" and their index, so {"items":[{"total":...}]} gives the path
  // /items/0/total from the empty root path.
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items())
      out[key] = reducto_collect_citations(member, escape_json_pointer(path, key), fields);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    size_t i = 0;
    for (const Json& element : value)
      out.push_back(reducto_collect_citations(element, path + "/" + std::to_string(i++), fields));
    return out;
  }
  return value;
}

// Runs one extract. It reads the settings, uploads the document and builds the body, then either
// submits an extract_async job and polls it, or posts to /extract with retries. The result,
// fetched first if it only names a URL, is walked into plain data and per-path fields. Usage, the
// job id, the raw reply and Reducto metadata are then attached.
Task<Result<ExtractResponse>> reducto_extract(ExtractRequest er, std::string model) {
  const DocumentRequest& request = er.request;
  auto settings = reducto_config(request);
  if (!settings) co_return fail(std::move(settings.error()));
  auto input = co_await reducto_upload_file(*settings, request);
  if (!input) co_return fail(std::move(input.error()));
  const bool async = reducto_wants_async(request);
  auto body = extract_body(er, model, *input);
  if (!body) co_return fail(std::move(body.error()));

  Result<WireExtractResponse> reply = fail(Error{});
  if (async) {
    auto job_id = co_await reducto_post_job(*settings, "extract_async", std::move(*body));
    if (!job_id) co_return fail(std::move(job_id.error()));
    if (log_enabled(kReductoLogTarget, LogLevel::debug))
      log_event(LogLevel::debug, kReductoLogTarget, "reducto: async extract job submitted",
                {service_field("job_id", *job_id)});
    auto result = co_await reducto_poll_job(*settings, *job_id);
    if (!result) co_return fail(std::move(result.error()));
    auto read = read_record<WireExtractResponse>(*result);
    if (!read) {
      // A job result that does not read as an extract reply is reported with the job id attached.
      Error e = reducto_error("unexpected job result shape: " + service_text(read.error()));
      e.job_id = *job_id;
      co_return fail(std::move(e));
    }
    reply = std::move(*read);
  } else {
    // Each attempt builds a fresh HTTP request from the same body, so a retry resends identical
    // JSON.
    reply = co_await send_with_retry(
        std::string(kReductoId), settings->retry, settings->deadline, [&] {
          HttpRequest r = reducto_http_request(*settings, "POST", "/extract");
          r.body = json_body(*body);
          return reducto_exchange<WireExtractResponse>(*settings, std::move(r));
        });
  }
  if (!reply) co_return fail(std::move(reply.error()));

  // A result given by URL is fetched; raw keeps the URL object.
  Json fetched_result;
  const Json* result = &reply->result;
  if (const std::string* url = result_url(reply->result)) {
    auto fetched = co_await reducto_fetch_url(*settings, *url);
    if (!fetched) co_return fail(std::move(fetched.error()));
    auto text = read_checked_body(std::move(*fetched), kReductoId);
    if (!text) co_return fail(std::move(text.error()));
    auto parsed = read_json_value(*text);
    if (!parsed)
      co_return fail(reducto_error("unexpected result URL payload: " +
                                   service_text(parsed.error()) + "; body starts: " +
                                   body_snippet(*text)));
    fetched_result = std::move(*parsed);
    result = &fetched_result;
  }

  std::optional<Json> raw;
  // Raw is written from the reply as read. For a URL result it holds the URL object, not the
  // fetched data, and members the records do not define are dropped.
  if (request.include_raw) raw = reducto::write_wire(*reply);

  // A one-element array is unwrapped, so [{"total":5}] is walked as {"total":5}. Longer arrays are
  // walked whole and give index paths.
  const Json& walked =
      result->is_array() && result->size() == 1 ? result->front() : *result;
  std::map<std::string, ExtractField> fields;
  Json data = reducto_collect_citations(walked, "", fields);

  Usage usage;
  if (reply->usage) {
    usage.pages = reply->usage->num_pages;
    usage.credits = reply->usage->credits;
  }
  auto response = new_extract_response(std::string(kReductoId), "reducto/" + model,
                                       std::move(data), usage);
  if (!response) co_return fail(std::move(response.error()));
  response->fields = std::move(fields);
  response->provider_job_id = reply->job_id;
  response->raw = std::move(raw);
  JsonMap& metadata = response->metadata;
  if (reply->studio_link) metadata["reducto_studio_link"] = *reply->studio_link;
  if (reply->usage && reply->usage->num_fields)
    metadata["reducto_num_fields"] = *reply->usage->num_fields;
  if (reply->usage && reply->usage->extract_mode)
    metadata["reducto_extract_mode"] = *reply->usage->extract_mode;
  if (reply->confidence) metadata["reducto_confidence"] = *reply->confidence;
  if (reply->confidence_reason) metadata["reducto_confidence_reason"] = *reply->confidence_reason;
  co_return std::move(*response);
}

}  // namespace vantorel

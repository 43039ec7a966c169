// Extraction through the service's extraction API: file upload, job
// creation, polling, and the completed job as a unified result with field
// confidence and citations.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "builders.hpp"
#include "document.hpp"
#include "log.hpp"
#include "options.hpp"
#include "providers/llamaparse/llamaparse.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using llamaparse::ExtractJob;
using llamaparse::UploadedFile;
using llamaparse::WireCitation;

namespace {

// Always builds ErrorKind::provider with true as the third argument, tagged with the provider and
// the job.
Error extract_job_error(std::string message, const std::string& job_id) {
  Error e = make_error(ErrorKind::provider, std::move(message), true);
  e.provider = std::string(kLlamaparseId);
  e.job_id = job_id;
  return e;
}

// A copy of the helper in llamaparse.cpp; each file has its own in a separate anonymous namespace.
HttpRequest authorized(const LlamaParseConfig& config, std::string method, std::string path) {
  HttpRequest r = service_request(config, std::move(method), config.base_url + path);
  r.headers.push_back({"Authorization", "Bearer " + config.api_key});
  return r;
}

// Extraction jobs use statuses different from parsing jobs; any status not listed keeps polling.
bool job_has_ended(std::string_view status) {
  return status == "COMPLETED" || status == "FAILED" || status == "CANCELLED";
}

// "3,5-7,9-100000": 1-based, as the selection was written.
std::string target_pages(const PageSelection& selection) {
  std::string out;
  for (const PageRange& r : selection) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.first);
    // An open range ends at page 100000. Pages stay 1-based here, unlike llamaparse_target_pages.
    if (!r.last)
      out += "-100000";
    else if (*r.last != r.first)
      out += "-" + std::to_string(*r.last);
  }
  return out;
}

bool is_evidence_key(std::string_view key) {
  return key == "citation" || key == "reasoning" || key == "confidence" ||
         key == "parsing_confidence" || key == "extraction_confidence";
}

double clamp_unit(double v) { return std::min(1.0, std::max(0.0, v)); }

// A citation without a page counts as page 1 and can raise highest_page. Empty matching_text is
// dropped. A citation without boxes gives one Citation with no bbox, and each box gives its own
// Citation sharing the page and text.
void read_evidence(const Json& evidence, const std::string& path,
                   std::map<std::string, ExtractField>& fields, std::uint32_t& highest_page) {
  ExtractField field;
  if (auto cited = evidence.find("citation"); cited != evidence.end() && cited->is_array()) {
    for (const Json& element : *cited) {
      auto citation = llamaparse_read_citation(element);
      if (!citation) continue;
      const std::uint32_t page = citation->page.value_or(1);
      highest_page = std::max(highest_page, page);
      std::optional<std::string> text;
      if (citation->matching_text && !citation->matching_text->empty())
        text = std::move(citation->matching_text);
      const auto& dims = citation->page_dimensions;
      const bool sized = dims && dims->width > 0 && dims->height > 0;
      if (citation->bounding_boxes.empty()) {
        field.citations.push_back(Citation{page, std::nullopt, text});
        continue;
      }
      for (const auto& box : citation->bounding_boxes) {
        std::optional<BBox> bbox;
        // Boxes become fractions only when the page dimensions are positive. For example, 612 wide
        // with x=61.2 and w=306 gives x from 0.1 to 0.6.
        if (sized)
          bbox = BBox{clamp_unit(box.x / dims->width), clamp_unit(box.y / dims->height),
                      clamp_unit((box.x + box.w) / dims->width),
                      clamp_unit((box.y + box.h) / dims->height)};
        field.citations.push_back(Citation{page, bbox, text});
      }
    }
  }
  // "confidence" decides when present, even when it is not a number.
  auto confidence = evidence.find("confidence");
  // extraction_confidence is read only when the "confidence" key is absent, and parsing_confidence
  // is never read.
  if (confidence == evidence.end()) confidence = evidence.find("extraction_confidence");
  if (confidence != evidence.end() && confidence->is_number())
    field.confidence = confidence->get<double>();
  // Evidence with neither citations nor a numeric confidence adds no entry. Otherwise the entry
  // replaces any earlier one at this path.
  if (field.citations.empty() && !field.confidence) return;
  fields[path] = std::move(field);
}

}  // namespace

// Credits per page are used to estimate pages from credits. A missing entry also marks a name that
// is not an extraction tier.
std::optional<double> llamaparse_extract_credits_per_page(std::string_view tier) {
  if (tier == "cost_effective") return 5.0;
  if (tier == "agentic") return 15.0;
  if (tier == "agentic_plus") return 50.0;
  if (tier == "turbo") return 35.0;
  return std::nullopt;
}

Result<Json> llamaparse_extract_configuration(const ExtractRequest& extract,
                                              std::string_view model) {
  const DocumentRequest& request = extract.request;
  Json config = Json::object();
  config["tier"] = std::string(model);
  config["data_schema"] = extract.schema;
  // The single citations flag turns on both source citations and confidence scores.
  config["cite_sources"] = extract.citations;
  config["confidence_scores"] = extract.citations;
  if (extract.instructions && !is_blank(*extract.instructions))
    config["system_prompt"] = *extract.instructions;
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    config["target_pages"] = target_pages(*selection);
  }
  // Members are written last and can replace any key, tier and data_schema included. Null values
  // are written too, unlike in the parse form, which skips them.
  if (request.provider_options && request.provider_options->is_object())
    for (const auto& [key, value] : request.provider_options->items()) config[key] = value;
  return config;
}

// A citation that does not read as a record is dropped, and its reason is discarded.
std::optional<WireCitation> llamaparse_read_citation(const Json& value) {
  auto citation = read_record<WireCitation>(value);
  if (!citation) return std::nullopt;
  return std::move(*citation);
}

// Array elements add their index to the path. An object made only of evidence keys is read as
// evidence; any other object is walked member by member under escaped keys. For example,
// {"items":[{"name":{"confidence":0.9}}]} gives an entry at /items/0/name.
void llamaparse_field_confidence(const Json& value, const std::string& path,
                                 std::map<std::string, ExtractField>& fields,
                                 std::uint32_t& highest_page) {
  if (value.is_array()) {
    std::size_t index = 0;
    for (const Json& element : value)
      llamaparse_field_confidence(element, path + "/" + std::to_string(index++), fields,
                                  highest_page);
    return;
  }
  // Scalars and empty objects add nothing.
  if (!value.is_object() || value.empty()) return;
  const bool evidence = std::all_of(value.items().begin(), value.items().end(),
                                    [](const auto& member) { return is_evidence_key(member.key()); });
  if (evidence) {
    read_evidence(value, path, fields, highest_page);
    return;
  }
  for (const auto& [key, member] : value.items())
    llamaparse_field_confidence(member, escape_json_pointer(path, key), fields, highest_page);
}

// The page count is, in order: the highest cited page; else the credits divided by the tier's
// per-page rate, rounded, at least 1; else 1. For example, agentic with 44 extract credits gives
// round(44 / 15) = 3 pages.
Result<ExtractResponse> llamaparse_convert_extract(const ExtractJob& job, Json data,
                                                   std::string_view model) {
  std::map<std::string, ExtractField> fields;
  std::uint32_t highest_page = 0;
  const auto& meta = job.extract_metadata;
  if (meta && meta->field_metadata && meta->field_metadata->document_metadata)
    llamaparse_field_confidence(*meta->field_metadata->document_metadata, "", fields,
                                highest_page);

  Usage usage;
  usage.pages = 1;
  const auto per_page = llamaparse_extract_credits_per_page(model);
  if (highest_page > 0) {
    usage.pages = highest_page;
  } else if (job.usage && job.usage->extract_credits && per_page) {
    const double pages = std::round(*job.usage->extract_credits / *per_page);
    const double max = std::numeric_limits<std::uint32_t>::max();
    // NaN compares false both ways and ends up as 1 page.
    const auto whole = pages >= max ? std::numeric_limits<std::uint32_t>::max()
                       : pages > 0  ? static_cast<std::uint32_t>(pages)
                                    : 0u;
    usage.pages = whole == 0 ? 1 : whole;
  }
  // credits is set only when positive.
  if (job.usage && job.usage->credits && *job.usage->credits > 0)
    usage.credits = job.usage->credits;

  auto response = new_extract_response(std::string(kLlamaparseId),
                                       std::string(kLlamaparseId) + "/" + std::string(model),
                                       std::move(data), usage);
  if (!response) return response;
  response->fields = std::move(fields);
  if (meta) {
    if (meta->parse_job_id) response->metadata["llamaparse_parse_job_id"] = *meta->parse_job_id;
    if (meta->parse_tier) response->metadata["llamaparse_parse_tier"] = *meta->parse_tier;
  }
  return response;
}

// Runs validation first: the settings, the tier and the configuration. It then loads the document,
// uploads it as a file, creates the job with the file id, polls the job to an end status and
// converts the result.
Task<Result<ExtractResponse>> llamaparse_extract(ExtractRequest extract, std::string model) {
  const DocumentRequest& request = extract.request;
  auto config = llamaparse_config(request);
  if (!config) co_return fail(std::move(config.error()));
  if (!llamaparse_extract_credits_per_page(model))
    co_return fail(make_error(ErrorKind::unsupported_model,
                              "llamaparse: unknown extract tier '" + model + "'"));
  auto configuration = llamaparse_extract_configuration(extract, model);
  if (!configuration) co_return fail(std::move(configuration.error()));

  auto loaded = co_await load_bytes(request.input, config->deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));
  ByteBuffer bytes;
  if (*loaded) {
    bytes = std::move(**loaded);
  } else {
    // A URL input is downloaded here, capped at kMaxFetchedBytes, and uploaded as bytes. An empty
    // download is accepted.
    auto downloaded = co_await download_input_url(
        std::string(kLlamaparseId), std::get<UrlInput>(request.input).url, config->deadline,
        kMaxFetchedBytes, DownloadRules{.allow_empty = true, .reason_phrase = true});
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    bytes = std::move(*downloaded);
  }

  // The request is rebuilt on each attempt from bytes, which outlives the call.
  auto file = co_await service_call<UploadedFile>(*config, [&] {
    HttpRequest r = authorized(*config, "POST", "/api/v1/beta/files");
    r.headers.push_back({"accept", "application/json"});
    MultipartForm form;
    form = add_purpose_field(std::move(form), "extract");
    form.add_file("file", document_part(bytes, request.input));
    r.body = std::move(form);
    return r;
  });
  if (!file) co_return fail(std::move(file.error()));
  if (log_enabled(kLlamaparseLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kLlamaparseLogTarget, "llamaparse: uploaded for extraction",
              {service_field("file_id", file->id)});

  Json body = Json::object();
  body["configuration"] = std::move(*configuration);
  body["file_input"] = file->id;
  // body is built once and serialized again on each attempt.
  auto created = co_await service_call<ExtractJob>(*config, [&] {
    HttpRequest r = authorized(*config, "POST", "/api/v2/extract");
    r.body = json_body(body);
    return r;
  });
  if (!created) co_return fail(std::move(created.error()));
  const std::string job_id = created->id;
  if (log_enabled(kLlamaparseLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kLlamaparseLogTarget, "llamaparse: extract job created",
              {service_field("job_id", job_id), service_field("status", created->status)});

  // The two expand parameters ask for usage and extract_metadata, which llamaparse_convert_extract
  // reads for credits, pages and field confidence.
  const std::string poll_path = "/api/v2/extract/" + percent_encode_segment(job_id) +
                                "?expand=usage&expand=extract_metadata";
  PollPolicy policy{1s, 5s, std::string(kLlamaparseId), config->deadline};
  auto job = co_await poll_until(
      std::move(policy),
      [&] { return service_exchange<ExtractJob>(*config, authorized(*config, "GET", poll_path)); },
      [](const ExtractJob& j) { return job_has_ended(j.status); });
  // A polling failure is tagged with the job id so the job can be looked up.
  if (!job) {
    Error e = std::move(job.error());
    e.job_id = job_id;
    co_return fail(std::move(e));
  }

  // FAILED and CANCELLED become a provider error such as "extract job FAILED: <message>", trimmed
  // when there is no message.
  if (job->status != "COMPLETED") {
    std::string message =
        "extract job " + job->status + ": " + service_text(job->error_message.value_or(""));
    co_return fail(extract_job_error(std::string(trim_space(message)), job_id));
  }
  if (!job->extract_result)
    co_return fail(extract_job_error("completed extract job has no result", job_id));

  std::optional<Json> raw;
  // raw holds the whole job, result included, and is built before conversion.
  if (request.include_raw) raw = llamaparse_extract_job_to_value(*job);
  auto response = llamaparse_convert_extract(*job, *job->extract_result, model);
  if (!response) co_return response;
  response->provider_job_id = job_id;
  response->raw = std::move(raw);
  co_return response;
}

}  // namespace vantorel

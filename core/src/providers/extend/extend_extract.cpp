// Extend extraction runs: the run body with the prepared schema, the run
// polled to its end, and the finished run mapped to the unified extract
// result with field confidence and citations.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "builders.hpp"
#include "http.hpp"
#include "log.hpp"
#include "options.hpp"
#include "providers/extend/extend.hpp"
#include "retry.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using extend::ExtractRun;

namespace {

// Pairs each extraction model name that extend_extract_body accepts with the parse engine sent in
// the run's parseConfig.
struct Processor {
  std::string_view model;
  std::string_view engine;
};
constexpr Processor kProcessors[] = {
    {"extraction_performance", "parse_performance"},
    {"extraction_light", "parse_light"},
};

// Only a string naming one of the four scalar JSON Schema types counts. A type given as an array,
// such as ["string","null"], does not.
bool is_scalar_type(const Json& type) {
  if (!type.is_string()) return false;
  const auto& t = type.get_ref<const std::string&>();
  return t == "string" || t == "number" || t == "integer" || t == "boolean";
}

// These three statuses end a run; with any other status, polling goes on.
bool extract_run_has_ended(std::string_view status) {
  return status == "PROCESSED" || status == "FAILED" || status == "CANCELLED";
}

Error extract_run_failure(const ExtractRun& run) {
  // Without a failure reason, the status itself, such as "CANCELLED", stands in as the reason, and
  // the error stays a non-retryable bad request.
  const std::string& reason = run.failure_reason ? *run.failure_reason : run.status;
  ErrorKind kind = ErrorKind::bad_request;
  bool retryable = false;
  if (run.failure_reason) {
    // Processing-side reasons become retryable provider errors. OUT_OF_CREDITS becomes a
    // non-retryable authentication error, and any other reason keeps bad_request.
    for (std::string_view r : {"OCR_ERROR", "PARSING_ERROR", "INTERNAL_ERROR",
                               "FAILED_TO_PROCESS_FILE", "PRE_PROCESSING_FAILURE",
                               "POST_PROCESSING_FAILURE"})
      if (reason == r) kind = ErrorKind::provider, retryable = true;
    if (reason == "OUT_OF_CREDITS") kind = ErrorKind::authentication;
  }
  Error e = make_error(kind,
                       "extract run failed: " + service_text(reason) + ": " +
                           service_text(run.failure_message.value_or("")),
                       retryable);
  e.provider = std::string(kExtendId);
  e.job_id = run.id;
  return e;
}

Task<Result<ExtractRun>> post_extract_run(const ExtendConfig& config, const Json& body) {
  // The POST request is built inside a callback handed to service_call. The GET below instead
  // hands service_exchange a request that is built once.
  co_return co_await service_call<ExtractRun>(config.service, [&] {
    HttpRequest r =
        service_request(config.service, "POST", config.service.base_url + "/extract_runs");
    extend_headers(r, config);
    r.body = json_body(body);
    return r;
  });
}

Task<Result<ExtractRun>> get_extract_run(const ExtendConfig& config, const std::string& id) {
  HttpRequest r = service_request(config.service, "GET",
                                  config.service.base_url + "/extract_runs/" +
                                      percent_encode_segment(id));
  extend_headers(r, config);
  co_return co_await service_exchange<ExtractRun>(config.service, std::move(r));
}

// Appends one reference token; an empty one adds nothing.
void json_pointer_push(std::string& pointer, std::string_view segment) {
  if (!segment.empty()) pointer = escape_json_pointer(pointer, segment);
}

// A count from a float: halves away from zero, held to 0 … 2^32 − 1.
std::uint32_t count_from(double value) {
  double r = std::round(value);
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

Citation convert_citation(const extend::WireCitation& c) {
  Citation out;
  // A citation without page information is placed on page 1 and gets no box.
  out.page_number = c.page ? c.page->number : 1;
  // An empty reference text is left unset rather than stored as an empty string.
  if (c.reference_text && !c.reference_text->empty()) out.text = c.reference_text;
  // The polygon becomes a box only when the page width and height are both known, since both are
  // passed to bbox_around_points.
  if (c.page && c.page->width && c.page->height) {
    std::vector<std::pair<double, double>> points;
    points.reserve(c.polygon.size());
    for (const auto& p : c.polygon) points.emplace_back(p.x, p.y);
    out.bbox = bbox_around_points(points, *c.page->width, *c.page->height);
  }
  return out;
}

std::uint32_t usage_pages(const ExtractRun& run) {
  // Takes the page count from three sources in turn. First comes the largest quantity among
  // charges whose unit is "page", then the file metadata's pageCount, then the highest cited page.
  // Example: page charges of 3 and 7 give 7.
  double most = 0;
  if (run.usage)
    for (const auto& entry : run.usage->breakdown)
      for (const auto& charge : entry.charges)
        if (charge.unit == "page" && charge.quantity) most = std::max(most, *charge.quantity);
  // No page charge, or a quantity that rounds to 0, falls through to the next source.
  if (std::uint32_t pages = count_from(most); pages != 0) return pages;

  if (run.file && run.file->is_object()) {
    auto meta = run.file->find("metadata");
    if (meta != run.file->end() && meta->is_object()) {
      auto count = meta->find("pageCount");
      if (count != meta->end() && count->is_number())
        if (std::uint32_t pages = count_from(count->get<double>()); pages != 0) return pages;
    }
  }

  // Starting at 1 means a run with no output or no citations still reports one page.
  std::uint32_t cited = 1;
  if (run.output)
    for (const auto& [name, meta] : run.output->metadata)
      for (const auto& c : meta.citations) cited = std::max(cited, c.page ? c.page->number : 1u);
  return cited;
}

}  // namespace

// Makes a schema nullable for the service. At each level walked with keep_scalars false, a scalar
// "type" becomes [type,"null"], and an enum gains null unless it already holds one. The root and
// every property are walked that way. Items are walked with keep_scalars true when their own type
// is scalar, so string array elements stay non-null. Example: a property {"type":"string"} becomes
// {"type":["string","null"]}. Non-object nodes come back unchanged.
Json extend_walk_schema(const Json& node, bool keep_scalars) {
  if (!node.is_object()) return node;
  Json out = node;
  if (auto it = out.find("properties"); it != out.end() && it->is_object())
    for (auto& [name, value] : it->items()) value = extend_walk_schema(value, false);
  if (auto it = out.find("items"); it != out.end()) {
    bool scalar_items = false;
    if (it->is_object())
      if (auto type = it->find("type"); type != it->end()) scalar_items = is_scalar_type(*type);
    *it = extend_walk_schema(*it, scalar_items);
  }
  if (!keep_scalars) {
    if (auto it = out.find("type"); it != out.end() && is_scalar_type(*it))
      *it = Json::array({*it, "null"});
    if (auto it = out.find("enum"); it != out.end() && it->is_array() &&
                                    std::none_of(it->begin(), it->end(),
                                                 [](const Json& v) { return v.is_null(); }))
      it->push_back(nullptr);
  }
  return out;
}

Result<Json> extend_extract_body(const ExtractRequest& extract, std::string_view model,
                                 Json file_reference) {
  // An unknown model fails here, before any request is sent.
  const Processor* processor = nullptr;
  for (const Processor& p : kProcessors)
    if (p.model == model) processor = &p;
  if (processor == nullptr)
    return fail(make_error(ErrorKind::unsupported_model,
                           "extend: unknown extract processor '" + std::string(model) + "'"));
  const DocumentRequest& request = extract.request;

  Json config = Json::object();
  config["baseProcessor"] = std::string(processor->model);
  config["schema"] = extend_walk_schema(extract.schema, false);
  config["parseConfig"] = Json{{"engine", std::string(processor->engine)}};
  // Blank instructions are left out rather than sent as empty extraction rules.
  if (extract.instructions && !is_blank(*extract.instructions))
    config["extractionRules"] = *extract.instructions;
  Json advanced = Json::object();
  if (extract.citations) advanced["citationsEnabled"] = true;
  // A page selection that fails to parse fails the whole body with that parse error.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    advanced["pageRanges"] = extend_page_ranges(*selection);
  }
  // advancedOptions is sent only when citations or page ranges put something in it.
  if (!advanced.empty()) config["advancedOptions"] = std::move(advanced);

  Json body = Json::object();
  body["file"] = std::move(file_reference);
  body["config"] = std::move(config);
  // Provider options are merged after the file and config are set. "workspace_id" and the six
  // config keys this body fills are passed as the two name lists.
  extend_merge_options(body, request.provider_options, {"workspace_id"},
                       {"baseProcessor", "baseVersion", "extractionRules", "schema",
                        "advancedOptions", "parseConfig"});
  return body;
}

Task<Result<ExtractResponse>> extend_extract(ExtractRequest extract, std::string model) {
  auto config = extend_config(extract.request);
  if (!config) co_return fail(std::move(config.error()));
  // Extraction status requests carry no response type.
  config->response_type.reset();
  auto file = co_await extend_file_reference(*config, extract.request);
  if (!file) co_return fail(std::move(file.error()));
  auto body = extend_extract_body(extract, model, std::move(*file));
  if (!body) co_return fail(std::move(body.error()));
  auto run = co_await post_extract_run(*config, *body);
  if (!run) co_return fail(std::move(run.error()));
  if (log_enabled(kExtendLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kExtendLogTarget, "extend: extract run created",
              {service_field("run_id", run->id), service_field("status", run->status)});

  if (!extract_run_has_ended(run->status)) {
    // The id is copied out before polling because run itself is reassigned with the poll's result.
    const std::string id = run->id;
    PollPolicy policy{1s, 10s, std::string(kExtendId), config->service.deadline};
    run = co_await poll_until(
        std::move(policy), [&] { return get_extract_run(*config, id); },
        [](const ExtractRun& r) { return extract_run_has_ended(r.status); });
    if (!run) co_return fail(std::move(run.error()));
  }
  // A run that ended FAILED or CANCELLED becomes an error built from its failure reason and
  // message.
  if (run->status != "PROCESSED") co_return fail(extract_run_failure(*run));
  // A processed run without output becomes a retryable provider error that carries the run id.
  if (!run->output) {
    Error e = make_error(ErrorKind::provider, "extract run finished without output", true);
    e.provider = std::string(kExtendId);
    e.job_id = run->id;
    co_return fail(std::move(e));
  }
  auto response = extend_convert_extract_run(*run, model);
  if (!response) co_return response;
  // raw is filled only on request and carries every run field.
  if (extract.request.include_raw) response->raw = extend_extract_run_to_value(*run);
  co_return response;
}

// Turns the service's dotted, bracketed field path into a JSON pointer. Each dot-separated name
// and each bracketed index is pushed as its own token, in order. Example: "items[0].price" pushes
// "items", "0", "price". Empty parts, as in "a..b", are skipped, and an unclosed bracket such as
// "a[0" drops the text after it.
std::string extend_field_pointer(std::string_view name) {
  std::string pointer;
  size_t from = 0;
  for (;;) {
    size_t dot = name.find('.', from);
    // When no dot remains, the count is npos, which takes the rest of the name.
    std::string_view part = name.substr(from, dot == std::string_view::npos ? dot : dot - from);
    size_t bracket = part.find('[');
    json_pointer_push(pointer, part.substr(0, bracket));
    std::string_view rest = bracket == std::string_view::npos ? std::string_view{}
                                                               : part.substr(bracket);
    while (!rest.empty() && rest.front() == '[') {
      size_t close = rest.find(']');
      if (close == std::string_view::npos) break;
      json_pointer_push(pointer, rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    }
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return pointer;
}

Result<ExtractResponse> extend_convert_extract_run(const ExtractRun& run, std::string_view model) {
  Json data = run.output ? run.output->value : Json();
  Usage usage;
  usage.pages = usage_pages(run);
  // totalCredits takes precedence; credits is used only when totalCredits is absent.
  if (run.usage) usage.credits = run.usage->total_credits ? run.usage->total_credits : run.usage->credits;

  auto response = new_extract_response(std::string(kExtendId), "extend/" + std::string(model),
                                       std::move(data), usage);
  if (!response) return response;
  if (run.output) {
    for (const auto& [name, meta] : run.output->metadata) {
      ExtractField field;
      // OCR confidence takes precedence over the logprobs confidence.
      field.confidence = meta.ocr_confidence ? meta.ocr_confidence : meta.logprobs_confidence;
      for (const auto& c : meta.citations) field.citations.push_back(convert_citation(c));
      // A field with neither confidence nor citations is left out. If two service paths give the
      // same pointer, the one later in the metadata map's sorted order is kept.
      if (!field.confidence && field.citations.empty()) continue;
      response->fields[extend_field_pointer(name)] = std::move(field);
    }
  }
  response->provider_job_id = run.id;
  if (run.parse_run_id) response->metadata["extend_parse_run_id"] = *run.parse_run_id;
  if (run.dashboard_url) response->metadata["extend_dashboard_url"] = *run.dashboard_url;
  // Comparing the optional with true records reviewed only when the service sent true, not when it
  // sent false or nothing.
  if (run.reviewed == true) response->metadata["extend_reviewed"] = true;
  return response;
}

}  // namespace vantorel

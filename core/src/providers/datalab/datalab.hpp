// The Datalab provider: one multipart convert request, its status polled at
// the check URL until the service reports an end, the full result fetched
// when the status names one; the block tree and the paginated markdown
// become pages here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "options.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "wire.hpp"

namespace vantorel {

inline constexpr std::string_view kDatalabId = "datalab";
inline constexpr std::string_view kDatalabKeyVar = "DATALAB_API_KEY";
inline constexpr std::string_view kDatalabBaseUrlVar = "DATALAB_BASE_URL";
inline constexpr std::string_view kDatalabDefaultBaseUrl = "https://www.datalab.to";
inline constexpr std::string_view kDatalabConvertPath = "/api/v1/convert";
inline constexpr std::string_view kDatalabLogTarget = "vantorel_core::providers::datalab";

// The implementation of provider "datalab" for the table.
ProviderHandle datalab_provider();

// The whole parse: `model` is the mode ("fast", "balanced" or "accurate").
Task<Result<ParseResponse>> datalab_parse(DocumentRequest request, std::string model);

namespace datalab {

// The reply of the convert request.
struct InitialResponse {
  std::optional<bool> success;
  std::optional<std::string> error;
  std::optional<std::string> request_id;
  std::optional<std::string> request_check_url;

  static constexpr auto wire_record() {
    using W = InitialResponse;
    return wire::record("InitialResponse", wire::optional<&W::success>("success"),
                        wire::optional<&W::error>("error"),
                        wire::optional<&W::request_id>("request_id"),
                        wire::optional<&W::request_check_url>("request_check_url"));
  }
};

// One node of the block tree: the root stands for the document, its
// children are the pages, theirs the content blocks.
struct JsonBlock {
  std::optional<std::string> id;
  std::string block_type;
  std::optional<std::string> html;
  std::optional<std::vector<std::vector<double>>> polygon;
  std::optional<std::vector<JsonBlock>> children;

  static constexpr auto wire_record();
};

// The finished result of a conversion.
struct ConvertResult {
  std::optional<std::string> status;
  std::optional<bool> success;
  std::optional<std::string> error;
  std::optional<std::string> markdown;
  std::optional<Json> json;
  std::optional<Json> metadata;
  std::optional<std::uint32_t> page_count;
  std::optional<double> parse_quality_score;
  std::optional<Json> cost_breakdown;
  std::optional<std::string> checkpoint_id;

  static constexpr auto wire_record() {
    using W = ConvertResult;
    return wire::record("ConvertResult", wire::optional<&W::status>("status"),
                        wire::optional<&W::success>("success"),
                        wire::optional<&W::error>("error"),
                        wire::optional<&W::markdown>("markdown"),
                        wire::optional<&W::json>("json"),
                        wire::optional<&W::metadata>("metadata"),
                        wire::optional<&W::page_count>("page_count"),
                        wire::optional<&W::parse_quality_score>("parse_quality_score"),
                        wire::optional<&W::cost_breakdown>("cost_breakdown"),
                        wire::optional<&W::checkpoint_id>("checkpoint_id"));
  }
};

constexpr auto JsonBlock::wire_record() {
  using W = JsonBlock;
  return wire::record("JsonBlock", wire::optional<&W::id>("id"),
                      wire::defaulted<&W::block_type>("block_type"),
                      wire::optional<&W::html>("html"), wire::optional<&W::polygon>("polygon"),
                      wire::optional<&W::children>("children"));
}

}  // namespace datalab

// ---- Client ----------------------------------------------------------------

// The convert form's text fields: mode, output format, pagination, the page
// range, then the provider options (each replacing a field of its name).
Result<FormFields> datalab_form_fields(const DocumentRequest& request, std::string_view model);

// A selection as the service's 0-based "page_range" text: "1-3,7" is
// "0-2,6"; an open range ends at index 6999.
std::string datalab_page_range(const PageSelection& selection);

// Where the status is polled: the base URL and the path of an absolute
// `check_url`, else the base URL, "/api/v1/convert/" and the request id as
// one path segment.
std::string datalab_check_url(std::string_view base_url,
                              const std::optional<std::string>& check_url,
                              std::string_view request_id);

// A status reply that ends the polling: status "complete" or "failed", or
// success false.
bool datalab_is_finished(const Json& status);

// A refused or failed conversion: rate_limit when the message speaks of a
// rate limit, else provider; always retryable.
Error datalab_failure_error(std::string message, std::optional<std::string> job_id);

// ---- Conversion ----------------------------------------------------------------

// The finished result as the unified result; never fails beyond the id
// builder.
Result<ParseResponse> datalab_result_to_pages(datalab::ConvertResult result, OutputKind output,
                                              std::string_view model);

// The paginated markdown split at its "{N}------------------------------------------------" lines
// (N counted from 0) into page texts by page number.
std::map<std::uint32_t, std::string> datalab_markdown_pages(std::string_view markdown);

// The blocks of one content block (a container gives its children's).
void datalab_block_markdown(const datalab::JsonBlock& block, std::uint32_t page,
                            const std::optional<std::pair<double, double>>& page_size,
                            OutputKind output, std::vector<Block>& out);

// The smallest n in 1..6 for which "<hn" occurs in the HTML (any case).
std::optional<int> datalab_heading_level(std::string_view html);

// The polygon's points with at least two numbers, as (x, y).
std::vector<std::pair<double, double>> datalab_polygon_points(const datalab::JsonBlock& block);

}  // namespace vantorel

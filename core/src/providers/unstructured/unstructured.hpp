// The Unstructured provider: one multipart POST to the partition API, whose
// reply is a list of typed elements; the elements become blocks and pages
// here, with the page selection applied to the reply.
#pragma once

#include <cstdint>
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

inline constexpr std::string_view kUnstructuredId = "unstructured";
inline constexpr std::string_view kUnstructuredKeyVar = "UNSTRUCTURED_API_KEY";
inline constexpr std::string_view kUnstructuredBaseUrlVar = "UNSTRUCTURED_BASE_URL";
inline constexpr std::string_view kUnstructuredDefaultBaseUrl = "https://api.unstructuredapp.io";
inline constexpr std::string_view kUnstructuredPath = "/general/v0/general";
inline constexpr std::string_view kUnstructuredLogTarget =
    "vantorel_core::providers::unstructured";

// The implementation of provider "unstructured" for the table.
ProviderHandle unstructured_provider();

// The whole parse: `model` is the strategy ("hi_res", "fast" or "auto").
Task<Result<ParseResponse>> unstructured_parse(DocumentRequest request, std::string model);

// The form's text fields: strategy, output format, coordinates, page
// breaks, languages, then the provider options merged in (arrays as
// repeated fields).
FormFields unstructured_form_fields(const DocumentRequest& request, std::string_view model);

namespace unstructured {

// One corner of an element's outline: exactly two numbers.
struct Point {
  double x = 0, y = 0;

  static std::expected<Point, std::string> wire_from_json(const Json& value);
  static Json wire_to_json(const Point& point);
};

struct Coordinates {
  std::vector<Point> points;
  std::optional<Json> system;
  std::optional<double> layout_width;
  std::optional<double> layout_height;

  static constexpr auto wire_record() {
    using W = Coordinates;
    return wire::record("Coordinates", wire::defaulted<&W::points>("points"),
                        wire::optional<&W::system>("system"),
                        wire::optional<&W::layout_width>("layout_width"),
                        wire::optional<&W::layout_height>("layout_height"));
  }
};

struct ElementMetadata {
  std::optional<std::uint32_t> page_number;
  std::optional<Coordinates> coordinates;
  std::optional<std::string> text_as_html;
  std::optional<double> detection_class_prob;
  std::optional<std::uint32_t> category_depth;
  std::optional<std::string> filetype;

  static constexpr auto wire_record() {
    using W = ElementMetadata;
    return wire::record("ElementMetadata", wire::optional<&W::page_number>("page_number"),
                        wire::optional<&W::coordinates>("coordinates"),
                        wire::optional<&W::text_as_html>("text_as_html"),
                        wire::optional<&W::detection_class_prob>("detection_class_prob"),
                        wire::optional<&W::category_depth>("category_depth"),
                        wire::optional<&W::filetype>("filetype"));
  }
};

// One item of the reply array.
struct Element {
  std::string type;
  std::string text;
  ElementMetadata metadata;

  static constexpr auto wire_record() {
    using W = Element;
    return wire::record("Element", wire::defaulted<&W::type>("type"),
                        wire::defaulted<&W::text>("text"),
                        wire::defaulted<&W::metadata>("metadata"));
  }
};

}  // namespace unstructured

// The layout width and height of an element's coordinates (the fields, else
// the "system" object's), only when both are above 0.
std::optional<std::pair<double, double>> unstructured_layout_size(
    const unstructured::Coordinates& coordinates);

// The reply (a JSON array of elements) as the unified result: blocks by
// type, pages from page numbers or page breaks, fractional boxes, the
// selection applied, usage and metadata.
Result<ParseResponse> unstructured_convert(Json reply, const DocumentRequest& request,
                                           std::string_view model,
                                           const std::optional<PageSelection>& selection);

}  // namespace vantorel

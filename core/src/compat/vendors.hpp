// The vendor shapes behind render_parse and render_extract, and the small
// value helpers they share. Callers outside compat/ go through render.hpp:
// these functions copy `data` as it is, so its depth must have been checked.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json.hpp"
#include "records.hpp"

namespace vantorel {

// A float member; NaN and the infinities have no JSON form and become null.
inline Json json_float(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}
inline Json json_float(const std::optional<double>& value) {
  return value ? json_float(*value) : Json(nullptr);
}
inline Json json_uint(std::uint64_t value) { return Json(value); }
inline Json json_text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
// The vendor's job id: the provider's own when it has one (even empty).
template <class R>
std::string vendor_job_id(const R& response) {
  return response.provider_job_id ? *response.provider_job_id : response.id;
}

// Page size in page units: the page's own when both sides are known and
// positive, else 1000 x 1000 (NaN fails the test).
struct PageSize {
  double width = 1000.0;
  double height = 1000.0;
  bool synthetic = true;
};
inline PageSize page_size(const Page& page) {
  if (page.width && page.height && *page.width > 0 && *page.height > 0)
    return {*page.width, *page.height, false};
  return {};
}

using FieldMap = std::map<std::string, ExtractField>;

// reducto
Json render_reducto_parse(const ParseResponse& response);
Json render_reducto_extract(const ExtractResponse& response);
// `node` at JSON Pointer `pointer`: wrapped with its citations when `fields`
// names the pointer, else copied with its children rendered the same way.
Json render_reducto_value(const Json& node, const std::string& pointer, const FieldMap& fields);
// A copy of `node` whose children go through render_reducto_value; the node
// itself is not looked up.
Json render_reducto_tree(const Json& node, const std::string& pointer, const FieldMap& fields);

// extend
Json render_extend_parse(const ParseResponse& response);
// One page as an Extend chunk, its blocks scaled to page units.
Json render_extend_chunks(const Page& page);
Json render_extend_extract(const ExtractResponse& response);

// llamaparse
Json render_llamaparse_parse(const ParseResponse& response);
Json render_llamaparse_extract(const ExtractResponse& response);

}  // namespace vantorel

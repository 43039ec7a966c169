/*
 * Reads integers that the reply may hold either as JSON numbers or as decimal strings, which is
 * how Index offsets and page indices are decoded. It also turns page dimensions and polygons into
 * page-fraction boxes. usable_page_size decides whether absolute vertices can be scaled in
 * google_documentai_poly_bbox.
 */
#include "providers/google_documentai/google_documentai_records.hpp"

#include <limits>

#include "builders.hpp"
#include "strings.hpp"

namespace vantorel::google_documentai {

std::expected<std::uint64_t, std::string> u64_from_number_or_string(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  // Any number that does not read as a 64-bit integer gives 0 instead of an error.
  if (v.is_number()) return 0;  // a fraction, an exponent, or beyond 64 bits
  if (v.is_string()) {
    std::string_view s = trim_space(v.get_ref<const std::string&>());
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    // A single leading '+' is accepted; "-5" fails because '-' is not a digit.
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : s) {
      if (!is_ascii_digit(c)) return std::unexpected(std::string("invalid digit found in string"));
      auto digit = static_cast<std::uint64_t>(c - '0');
      // This fires when value * 10 + digit would exceed the u64 maximum. Scanning continues after
      // that, so a later non-digit is still reported as an invalid digit rather than as too large.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_large = true;
      else value = value * 10 + digit;
    }
    if (too_large) return std::unexpected(std::string("number too large to fit in target type"));
    return value;
  }
  return std::unexpected("expected an integer, got " + to_json_text(v));
}

std::expected<Index, std::string> Index::wire_from_json(const Json& v) {
  auto value = u64_from_number_or_string(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return Index{*value};
}

std::optional<std::pair<double, double>> usable_page_size(const std::optional<Dimension>& d) {
  // Written as !(x > 0), so NaN sides are rejected along with zero and negative ones.
  if (!d || !(d->width > 0) || !(d->height > 0)) return std::nullopt;
  return std::pair{d->width, d->height};
}

namespace {

std::vector<std::pair<double, double>> points_of(const std::vector<Vertex>& vertices) {
  std::vector<std::pair<double, double>> points;
  points.reserve(vertices.size());
  for (const Vertex& v : vertices) points.emplace_back(v.x, v.y);
  return points;
}

}  // namespace

}  // namespace vantorel::google_documentai

namespace vantorel {

std::optional<BBox> google_documentai_poly_bbox(
    const std::optional<google_documentai::BoundingPoly>& poly,
    const std::optional<std::pair<double, double>>& page_size) {
  using google_documentai::points_of;
  if (!poly) return std::nullopt;
  // Normalized vertices take priority even when a page size is given.
  if (!poly->normalized_vertices.empty())
    return bbox_around_points(points_of(poly->normalized_vertices));
  // Absolute vertices without a usable page size give no box.
  if (!poly->vertices.empty() && page_size)
    return bbox_around_points(points_of(poly->vertices), page_size->first, page_size->second);
  return std::nullopt;
}

}  // namespace vantorel

/*
 * Reads and writes a field record whose fixed members go through a record descriptor, while every
 * other key is kept as a raw value. It also reads an analyze operation from text: a direct record
 * read first, then a JSON parse and a second record read, so that text that is not JSON can be
 * told apart from JSON of the wrong shape.
 */
#include "providers/azure/azure_records.hpp"

#include <string_view>

namespace vantorel::azure {

namespace {

// The members of a field that have a fixed type; the rest are its values.
struct FieldMembers {
  std::optional<std::string> type;
  std::optional<std::string> content;
  std::optional<double> confidence;
  std::vector<Span> spans;
  std::vector<BoundingRegion> boundingRegions;

  // type, content and confidence may be absent; spans and boundingRegions default when missing.
  static constexpr auto wire_record() {
    using W = FieldMembers;
    return wire::record("WireField", wire::optional<&W::type>("type"),
                        wire::optional<&W::content>("content"),
                        wire::optional<&W::confidence>("confidence"),
                        wire::defaulted<&W::spans>("spans"),
                        wire::defaulted<&W::boundingRegions>("boundingRegions"));
  }
};

// Must name exactly the members in wire_record; any other key becomes an entry in values.
bool is_listed_member(std::string_view key) {
  return key == "type" || key == "content" || key == "confidence" || key == "spans" ||
         key == "boundingRegions";
}

}  // namespace

std::expected<WireField, std::string> WireField::wire_from_json(const Json& value) {
  // Non-objects are rejected with an invalid-type error before any member is read.
  if (!value.is_object()) {
    wire::ValueReader r;
    r.invalid_type(value, "struct WireField");
    return std::unexpected(r.take_error());
  }
  auto members = wire::read_record<FieldMembers>(value);
  if (!members) return std::unexpected(std::move(members.error()));
  WireField out;
  out.type = std::move(members->type);
  out.content = std::move(members->content);
  out.confidence = members->confidence;
  out.spans = std::move(members->spans);
  out.boundingRegions = std::move(members->boundingRegions);
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!is_listed_member(it.key())) out.values.emplace(it.key(), *it);
  return out;
}

Json WireField::wire_to_json(const WireField& field) {
  // Values go in first, so the fixed members overwrite same-named keys. Spans and regions are
  // always written, even when empty.
  Json out(field.values);
  if (field.type) out["type"] = *field.type;
  if (field.content) out["content"] = *field.content;
  if (field.confidence) out["confidence"] = *field.confidence;
  out["spans"] = wire::write_record(field.spans);
  out["boundingRegions"] = wire::write_record(field.boundingRegions);
  return out;
}

// Sets operation on success. Otherwise sets not_json when the text is not JSON, or shape_fault
// with the second read's error.
OperationRead read_analyze_operation(std::string_view text) {
  OperationRead out;
  auto direct = wire::read_record<AnalyzeOperation>(text);
  if (direct) {
    out.operation = std::move(*direct);
    return out;
  }
  auto value = read_json_value(text);
  if (!value) {
    out.not_json = std::move(value.error());
    return out;
  }
  auto again = wire::read_record<AnalyzeOperation>(*value);
  if (again) {
    out.operation = std::move(*again);
  } else {
    out.shape_fault = std::move(again.error());
  }
  return out;
}

}  // namespace vantorel::azure

// Typed fields of the first analyzed document (or the layout's key-value
// pairs) as extracted data with per-path evidence, narrowed to the caller's
// schema properties when their names match.
#include <limits>

#include "builders.hpp"
#include "providers/azure/azure.hpp"
#include "strings.hpp"
#include "text.hpp"

namespace vantorel {

using azure::WireField;

namespace {

// The scalar value keys, in the order they are looked for.
constexpr std::string_view kScalarKeys[] = {
    "valueString",      "valueNumber",        "valueInteger",       "valueBoolean",
    "valueDate",        "valueTime",          "valuePhoneNumber",   "valueCountryRegion",
    "valueSelectionMark", "valueSignature",   "valueCurrency",      "valueAddress",
};

// One citation per region, all sharing the same text; a box is set only when that region's page
// has a known size.
std::vector<Citation> citations_of(const std::vector<azure::BoundingRegion>& regions,
                                   const std::optional<std::string>& text,
                                   const PageSizes& sizes) {
  std::vector<Citation> out;
  out.reserve(regions.size());
  for (const auto& region : regions) {
    Citation c;
    c.page_number = region.pageNumber;
    auto size = sizes.find(region.pageNumber);
    if (size != sizes.end()) c.bbox = azure_polygon_bbox(region.polygon, size->second);
    c.text = text;
    out.push_back(std::move(c));
  }
  return out;
}

// A nested member or element: its own value when it reads as a field,
// else copied as it stands.
Json nested_value(const Json& value, const std::string& path, const PageSizes& sizes,
                  std::map<std::string, ExtractField>& evidence) {
  // A value that does not read as a field object is returned unchanged. Otherwise it recurses, so
  // evidence is recorded under nested paths like /Items/0/Amount.
  auto field = WireField::wire_from_json(value);
  if (!field) return value;
  return azure_field_value(*field, path, sizes, evidence);
}

// Renames data keys to the schema property whose normalized name matches, taking the first match
// in data order. Data fields with no matching property are dropped. When nothing matches, data and
// evidence stay untouched and selected stays false.
void select_schema_fields(const Json& schema, Json& data,
                          std::map<std::string, ExtractField>& evidence, bool& selected) {
  selected = false;
  if (!schema.is_object()) return;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object() || props->empty()) return;

  Json picked = Json::object();
  std::map<std::string, ExtractField> picked_evidence;
  for (auto prop = props->begin(); prop != props->end(); ++prop) {
    const std::string fold = normalize_field_key(prop.key());
    auto match = data.end();
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (normalize_field_key(it.key()) == fold) {
        match = it;
        break;
      }
    }
    if (match == data.end()) continue;
    picked[prop.key()] = *match;
    const std::string from = "/" + match.key();
    const std::string to = "/" + prop.key();
    // The map is sorted, so every path starting with from follows lower_bound contiguously, and
    // the loop stops at the first key without that prefix.
    for (auto it = evidence.lower_bound(from); it != evidence.end(); ++it) {
      const std::string& path = it->first;
      if (!path.starts_with(from)) break;
      // The exact path or a '/' after the prefix is required, so /Total does not capture
      // /TotalTax. /Total/0 under property total becomes /total/0.
      if (path.size() == from.size()) {
        picked_evidence[to] = it->second;
      } else if (path[from.size()] == '/') {
        picked_evidence[to + path.substr(from.size())] = it->second;
      }
    }
  }
  if (picked.empty()) return;
  data = std::move(picked);
  evidence = std::move(picked_evidence);
  selected = true;
}

}  // namespace

// Evidence is recorded only when the field has a confidence or regions. The value is chosen in
// this order: array, then object, then the first scalar key in kScalarKeys order, then content,
// and null when none is present.
Json azure_field_value(const WireField& field, const std::string& path, const PageSizes& sizes,
                       std::map<std::string, ExtractField>& evidence) {
  if (field.confidence || !field.boundingRegions.empty())
    evidence[path] =
        ExtractField{field.confidence, citations_of(field.boundingRegions, field.content, sizes)};

  auto array = field.values.find("valueArray");
  if (array != field.values.end() && array->second.is_array()) {
    Json out = Json::array();
    size_t index = 0;
    for (const Json& element : array->second)
      out.push_back(nested_value(element, path + "/" + std::to_string(index++), sizes, evidence));
    return out;
  }
  auto object = field.values.find("valueObject");
  if (object != field.values.end() && object->second.is_object()) {
    Json out = Json::object();
    for (auto it = object->second.begin(); it != object->second.end(); ++it)
      out[it.key()] = nested_value(*it, path + "/" + it.key(), sizes, evidence);
    return out;
  }
  for (std::string_view key : kScalarKeys) {
    auto it = field.values.find(std::string(key));
    if (it != field.values.end()) return it->second;
  }
  if (field.content) return *field.content;
  return nullptr;
}

Result<ExtractResponse> azure_extract_response(AzureAnalysis analysis, std::string_view model,
                                               const Json& schema) {
  const azure::AnalyzeResult& result = analysis.result;
  const PageSizes sizes = azure_page_sizes(result.pages);
  Json data = Json::object();
  std::map<std::string, ExtractField> evidence;
  std::optional<std::string> doc_type;

  // Only the first document is used, and its type goes into metadata.
  if (!result.documents.empty()) {
    const azure::WireDocument& document = result.documents.front();
    doc_type = document.docType;
    for (const auto& [name, field] : document.fields)
      data[name] = azure_field_value(field, "/" + name, sizes, evidence);
  } else if (!result.keyValuePairs.empty()) {
    for (const auto& pair : result.keyValuePairs) {
      if (!pair.key || !pair.value) continue;
      std::string name(trim_space(pair.key->content));
      if (name.empty()) continue;
      data[name] = pair.value->content;
      evidence["/" + name] = ExtractField{
          pair.confidence, citations_of(pair.value->boundingRegions, pair.value->content, sizes)};
    }
  } else {
    // Neither documents nor key-value pairs means there is nothing to extract.
    Error e = make_error(ErrorKind::provider,
                         "analysis returned no documents; azure extract needs a prebuilt "
                         "extraction model or a custom model",
                         true);
    e.provider = std::string(kAzureId);
    return fail(std::move(e));
  }

  bool selected = false;
  // Runs after all evidence paths exist, so renaming carries the evidence along.
  select_schema_fields(schema, data, evidence, selected);

  Usage usage;
  usage.pages = result.pages.size() > std::numeric_limits<std::uint32_t>::max()
                    ? std::numeric_limits<std::uint32_t>::max()
                    : static_cast<std::uint32_t>(result.pages.size());
  auto response = new_extract_response(std::string(kAzureId), "azure/" + std::string(model),
                                       std::move(data), usage);
  if (!response) return response;
  response->fields = std::move(evidence);
  if (doc_type) response->metadata["azure_doc_type"] = *doc_type;
  response->metadata["azure_schema_selected_fields"] = selected;
  response->metadata["azure_model_id"] = analysis.model_id;
  response->provider_job_id = std::move(analysis.result_id);
  response->raw = std::move(analysis.raw);
  return response;
}

}  // namespace vantorel

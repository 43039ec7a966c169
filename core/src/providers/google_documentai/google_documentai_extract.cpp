// Extraction: the processor's entity tree as JSON keyed by entity type, with
// each value's confidence and citations under its JSON Pointer path. The
// processor's own types decide the fields; the caller's schema is not used.
#include <algorithm>
#include <limits>

#include "builders.hpp"
#include "log.hpp"
#include "options.hpp"
#include "providers/google_documentai/google_documentai.hpp"

namespace vantorel {

using google_documentai::Entity;

namespace {

// Typed values that are taken as they are.
constexpr std::string_view kPlainValues[] = {"booleanValue", "integerValue", "floatValue",
                                             "signatureValue"};
// Structured values that also carry the normalized text when they lack one.
constexpr std::string_view kTextedValues[] = {"moneyValue", "dateValue", "datetimeValue",
                                              "addressValue"};

// Takes the first plain key present, in list order, as it stands. Failing that, it takes the first
// structured key present, copying in the top-level "text" when the value is an object without one.
// Next comes a non-empty string "text". Otherwise it returns none, and the caller falls back to
// the mention text.
std::optional<Json> normalized_value(const std::map<std::string, Json>& nv) {
  for (std::string_view name : kPlainValues)
    if (auto it = nv.find(std::string(name)); it != nv.end()) return it->second;
  auto text = nv.find("text");
  for (std::string_view name : kTextedValues) {
    auto it = nv.find(std::string(name));
    if (it == nv.end()) continue;
    Json value = it->second;
    // Example: {"moneyValue": {"units": 5}, "text": "$5"} yields {"units": 5, "text": "$5"}.
    if (value.is_object() && text != nv.end() && !value.contains("text")) value["text"] = text->second;
    return value;
  }
  if (text != nv.end() && text->second.is_string() && !text->second.get_ref<const std::string&>().empty())
    return text->second;
  return std::nullopt;
}

std::vector<Citation> citations_of(const Entity& entity) {
  std::vector<Citation> out;
  if (!entity.page_anchor) return out;
  for (const auto& ref : entity.page_anchor->page_refs) {
    Citation c;
    // Pages are counted from 0 on the wire.
    c.page_number = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(ref.page.value, std::numeric_limits<std::uint32_t>::max() - 1) + 1);
    c.bbox = google_documentai_poly_bbox(ref.bounding_poly);
    // Every citation of an entity repeats the entity's whole mention text.
    c.text = entity.mention_text;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Turns sibling entities into one JSON object keyed by type, with an empty type keyed as
// "unknown". Entities with properties recurse under their own path, while leaves take a normalized
// value or their mention text. Per-path confidence and citations are collected into fields.
Json google_documentai_entity_value(const std::vector<Entity>& entities, const std::string& prefix,
                                    std::map<std::string, ExtractField>& fields) {
  auto key_of = [](const Entity& e) -> std::string { return e.type.empty() ? "unknown" : e.type; };
  std::map<std::string, size_t> counts;
  for (const Entity& e : entities) ++counts[key_of(e)];

  Json out = Json::object();
  std::map<std::string, size_t> seen;
  for (const Entity& e : entities) {
    const std::string key = key_of(e);
    const bool repeated = counts[key] >= 2;
    std::string path = escape_json_pointer(prefix, key);
    // With two "item" entities, the paths end in "/0" and "/1" after the escaped key, and
    // out["item"] becomes a two-element array in wire order. A single "item" stays a plain value
    // at the key's path.
    if (repeated) path += "/" + std::to_string(seen[key]++);

    Json value;
    if (!e.properties.empty()) {
      value = google_documentai_entity_value(e.properties, path, fields);
    } else if (auto normalized = e.normalized_value ? normalized_value(*e.normalized_value) : std::nullopt) {
      value = std::move(*normalized);
    } else {
      value = e.mention_text.value_or("");
    }

    std::vector<Citation> citations = citations_of(e);
    if (e.confidence || !citations.empty())
      fields[path] = ExtractField{e.confidence, std::move(citations)};

    if (repeated) {
      Json& list = out[key];
      if (!list.is_array()) list = Json::array();
      list.push_back(std::move(value));
    } else {
      out[key] = std::move(value);
    }
  }
  return out;
}

Result<ExtractResponse> google_documentai_extract_document(ProcessedDocument processed,
                                                           std::string_view model) {
  const auto& doc = processed.document;
  std::map<std::string, ExtractField> fields;
  Json data = google_documentai_entity_value(doc.entities, "", fields);
  Usage usage;
  // A reply with no pages still reports 1 page of usage.
  usage.pages = doc.pages.empty()
                    ? 1
                    : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                          doc.pages.size(), std::numeric_limits<std::uint32_t>::max()));
  auto response = new_extract_response(std::string(kGoogleDocumentAiId),
                                       std::string(kGoogleDocumentAiId) + "/" + std::string(model),
                                       std::move(data), usage);
  if (!response) return response;
  response->fields = std::move(fields);
  // The warning does not fail the call: the response is returned with an empty data object.
  if (doc.entities.empty())
    log_event(LogLevel::warn, kGoogleDocumentAiLogTarget,
              "google_documentai: processor returned no entities — is the configured processor an "
              "extractor (form parser, prebuilt or custom extractor)?");
  response->metadata["google_documentai_schema_source"] = "processor";
  response->raw = std::move(processed.raw);
  return response;
}

Task<Result<ExtractResponse>> google_documentai_extract(ExtractRequest request, std::string model) {
  // The schema, instructions and citations flag play no part: the
  // processor's entity types decide the fields.
  auto processed = co_await google_documentai_process_document(std::move(request.request), model);
  if (!processed) co_return fail(std::move(processed.error()));
  co_return google_documentai_extract_document(std::move(*processed), model);
}

}  // namespace vantorel

// JSON Schema to the restricted schema form of Gemini's response_schema.
#include <cstdint>
#include <string>

#include "providers/gemini/gemini.hpp"

namespace vantorel {

namespace {

// Level 12 is the deepest converted one.
constexpr std::uint32_t kMaxSchemaDepth = 12;
// Every node converted in one call, so definitions that refer to themselves
// several times cannot multiply the output beyond this (each level would
// otherwise multiply it by the number of references).
constexpr std::uint64_t kMaxSchemaNodes = 100'000;

// Returned for a node that is not an object, and for a $ref that is not "#/…" or names no
// collected definition.
const Json& object_placeholder() {
  static const Json kObject = {{"type", "object"}};
  return kObject;
}

// Stands in for any node past kMaxSchemaDepth or past the node budget, so self-referencing
// definitions still produce finite output.
const Json& depth_placeholder() {
  static const Json kDepth = {{"type", "string"}, {"description", "nesting depth exceeded"}};
  return kDepth;
}

// definitions is filled by gemini_response_schema before convert runs, with keys such as
// "$defs/Addr". nodes counts object nodes across the whole call and is shared by every recursion.
struct Converter {
  JsonMap definitions;
  std::uint64_t nodes = 0;

  Json convert(const Json& node, std::uint32_t depth) {
    if (!node.is_object()) return object_placeholder();
    // Depth is tested first and short-circuits, so a node at depth 13 returns the placeholder
    // without using up the node budget.
    if (depth > kMaxSchemaDepth || ++nodes > kMaxSchemaNodes) return depth_placeholder();

    // "#/$defs/Addr" looks up "$defs/Addr". The target is converted one level deeper, so a cycle
    // stops at the depth limit. Keys next to $ref are ignored.
    if (auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
      const std::string& text = ref->get_ref<const std::string&>();
      if (text.size() > 1 && text.starts_with("#/")) {
        auto hit = definitions.find(text.substr(2));
        if (hit != definitions.end()) {
          Json target = hit->second;  // a copy: the table stays as built
          return convert(target, depth + 1);
        }
      }
      return object_placeholder();
    }

    // Read before the loop because a "null" type, alone or in a list, also switches it on.
    bool nullable = false;
    if (auto n = node.find("nullable"); n != node.end() && n->is_boolean()) nullable = n->get<bool>();

    Json out = Json::object();
    for (const auto& [key, value] : node.items()) {
      if (key == "type") {
        if (value.is_string() && value == "null") {
          out["type"] = "string";
          nullable = true;
        } else if (value.is_array()) {
          bool typed = false;
          for (const Json& t : value) {
            if (!t.is_string()) continue;
            if (t == "null") {
              nullable = true;
            } else if (!typed) {
              out["type"] = t;
              typed = true;
            }
          }
        } else {
          out["type"] = value;
        }
      } else if (key == "properties") {
        if (!value.is_object()) continue;
        Json props = Json::object();
        for (const auto& [name, sub] : value.items()) props[name] = convert(sub, depth + 1);
        out["properties"] = std::move(props);
      } else if (key == "items") {
        out["items"] = convert(value, depth + 1);
      } else if (key == "anyOf" || key == "prefixItems") {
        if (value.is_array()) out[key] = convert_items(value, depth);
      } else if (key == "required" || key == "propertyOrdering") {
        if (!value.is_array()) continue;
        Json names = Json::array();
        for (const Json& v : value)
          if (v.is_string()) names.push_back(v);
        if (!names.empty()) out[key] = std::move(names);
      } else if (key == "enum" || key == "title" || key == "description" || key == "format" ||
                 key == "minimum" || key == "maximum" || key == "pattern" || key == "minItems" ||
                 key == "maxItems" || key == "minLength" || key == "maxLength") {
        out[key] = value;
      }
    }

    // oneOf becomes anyOf only when the node has no anyOf; an explicit anyOf wins.
    if (auto one_of = node.find("oneOf");
        one_of != node.end() && one_of->is_array() && !out.contains("anyOf"))
      out["anyOf"] = convert_items(*one_of, depth);

    // const becomes a one-element enum: const 3 gives enum [3] and, if untyped, type "integer".
    if (auto c = node.find("const"); c != node.end() && !out.contains("enum")) {
      out["enum"] = Json::array({*c});
      if (!out.contains("type")) out["type"] = const_type(*c);
    }

    // A node carrying only anyOf stays untyped; any other untyped node defaults to "string".
    if (!out.contains("type")) {
      if (out.contains("properties")) {
        out["type"] = "object";
      } else if (out.contains("items") || out.contains("prefixItems")) {
        out["type"] = "array";
      } else if (!out.contains("anyOf")) {
        out["type"] = "string";
      }
    }
    if (nullable) out["nullable"] = true;
    return out;
  }

  Json convert_items(const Json& list, std::uint32_t depth) {
    Json out = Json::array();
    for (const Json& element : list) out.push_back(convert(element, depth + 1));
    return out;
  }

  // Integer is tested before number, so 3 gives "integer" and 2.5 gives "number".
  static const char* const_type(const Json& value) {
    if (value.is_boolean()) return "boolean";
    if (value.is_number_integer()) return "integer";
    if (value.is_number()) return "number";
    if (value.is_array()) return "array";
    if (value.is_object()) return "object";
    return "string";  // strings and null
  }
};

}  // namespace

// Definitions from both sections are keyed as "section/name", so "$defs/x" and "definitions/x"
// never collide. The root is then converted from depth 0.
Json gemini_response_schema(const Json& schema) {
  Converter c;
  if (schema.is_object()) {
    for (const char* section : {"$defs", "definitions"}) {
      auto it = schema.find(section);
      if (it == schema.end() || !it->is_object()) continue;
      for (const auto& [name, def] : it->items())
        c.definitions.insert_or_assign(std::string(section) + "/" + name, def);
    }
  }
  return c.convert(schema, 0);
}

}  // namespace vantorel

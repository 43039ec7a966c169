// Generic JSON values and the one JSON text writer of the core.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel {

// Objects keep their keys in byte order (std::map); the last duplicate wins.
using Json = nlohmann::json;
using JsonMap = std::map<std::string, Json>;

// Deepest nesting any JSON value read from outside may have.
inline constexpr int kMaxJsonDepth = 128;

// Shortest text that reads back to the same double: plain decimal with at
// least one fractional digit for magnitudes in [1e-5, 1e16), exponent form
// otherwise ("1e21", "1.5e-7"). Non-finite values have no JSON form: "null".
std::string format_double(double value);
void append_double(std::string& out, double value);
// The same digits for a finite value, written plain from `min_plain` up to
// below 1e16 and in exponent form otherwise (the log's debug form of a float
// starts its exponent form below 1e-4).
void append_shortest(std::string& out, double value, double min_plain);

// Appends `text` as a quoted JSON string. Quote, backslash and control
// characters are escaped; other text is written as UTF-8, with invalid
// sequences replaced by U+FFFD so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends a generic value: compact, object keys in byte order.
void append_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);

// The member `key` of an object; none for a missing key or a value that is
// not an object.
inline const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member `key` when it is a string; none otherwise.
inline const std::string* json_string_member(const Json& value, std::string_view key) {
  const Json* m = json_member(value, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Depth of the deepest array or object in `value` (a scalar has depth 0),
// counted without recursion so any value can be measured safely.
int json_depth(const Json& value);

// Streaming writer for records, whose keys come in field order rather than
// sorted. Commas are tracked per open container.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& value(double number);
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint32_t number) { return value(static_cast<std::uint64_t>(number)); }
  JsonWriter& value(std::uint16_t number) { return value(static_cast<std::uint64_t>(number)); }
  JsonWriter& json(const Json& generic);
  JsonWriter& null();

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace vantorel

// The JSON writer round trip: any value the reader takes in is written as
// JSON that reads back to the same value, and any bytes written as a JSON
// string read back as the same text (made valid UTF-8).
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "json.hpp"
#include "strings.hpp"
#include "wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  auto text = fuzz::as_text(data, size);

  std::string quoted;
  append_json_string(quoted, text);
  auto string_back = wire::read_json_value(quoted);
  FUZZ_CHECK(string_back && string_back->is_string());
  FUZZ_CHECK(string_back->get<std::string>() == to_valid_utf8(text));

  auto value = wire::read_json_value(text);
  if (!value) return 0;
  FUZZ_CHECK(json_depth(*value) <= kMaxJsonDepth);
  std::string written = to_json_text(*value);
  auto back = wire::read_json_value(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *value);
  FUZZ_CHECK(to_json_text(*back) == written);
  return 0;
}

// The webhook body readers of the providers with their own job APIs. The
// first byte picks the provider; the rest is the body as it came in.
#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "lib.hpp"
#include "wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  static constexpr std::array<std::string_view, 4> references = {"reducto", "reducto/agentic",
                                                                 "llamaparse", "zorvane"};
  auto [selector, text] = fuzz::take_selector(fuzz::as_text(data, size));
  auto body = wire::read_json_value(text);
  if (!body) return 0;
  auto result = run_parse_webhook(references[selector % references.size()], *body);
  if (!result) FUZZ_CHECK(!result.error().message.empty());
  return 0;
}

// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <utility>

namespace vantorel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte picks what the rest is fed to; empty input picks 0.
inline std::pair<std::uint8_t, std::string_view> take_selector(std::string_view in) {
  if (in.empty()) return {0, in};
  return {static_cast<std::uint8_t>(in.front()), in.substr(1)};
}

// Splits at the first NUL byte: two texts from one input (the seeds are
// written the same way).
inline std::pair<std::string_view, std::string_view> split_pair(std::string_view in) {
  auto cut = in.find('\0');
  if (cut == std::string_view::npos) return {in, {}};
  return {in.substr(0, cut), in.substr(cut + 1)};
}

// A property that must hold; a failure is a finding like a crash.
#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

}  // namespace vantorel::fuzz

// Reading a large parse reply: straight into records, versus building a
// generic value first.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire.hpp"

namespace {

using namespace vantorel;

// Each record's wire_record lists its members with their JSON keys as required, defaulted or
// optional. read_record<Reply> reads the nested Reply, Result, Full, Chunk, Piece and Box through
// these lists.
struct Box {
  double left = 0, top = 0, width = 0, height = 0;
  std::uint32_t page = 1;
  std::optional<std::uint32_t> original_page;
  static constexpr auto wire_record() {
    using W = Box;
    return wire::record("Box", wire::required<&W::left>("left"), wire::required<&W::top>("top"),
                        wire::required<&W::width>("width"), wire::required<&W::height>("height"),
                        wire::defaulted<&W::page>("page"),
                        wire::optional<&W::original_page>("original_page"));
  }
};

struct Piece {
  std::string type;
  std::optional<Box> bbox;
  std::string content;
  std::optional<std::string> confidence;
  static constexpr auto wire_record() {
    using W = Piece;
    return wire::record("Piece", wire::defaulted<&W::type>("type"), wire::optional<&W::bbox>("bbox"),
                        wire::defaulted<&W::content>("content"),
                        wire::optional<&W::confidence>("confidence"));
  }
};

struct Chunk {
  std::string content;
  std::vector<Piece> blocks;
  static constexpr auto wire_record() {
    return wire::record("Chunk", wire::defaulted<&Chunk::content>("content"),
                        wire::defaulted<&Chunk::blocks>("blocks"));
  }
};

struct Full {
  std::vector<Chunk> chunks;
  static constexpr auto wire_record() {
    return wire::record("Full", wire::defaulted<&Full::chunks>("chunks"));
  }
};

struct Link {
  std::string url;
  static constexpr auto wire_record() { return wire::record("Link", wire::required<&Link::url>("url")); }
};

// The variant is chosen by the "type" key. Every reply built here carries "type":"full", which is
// why main can take std::get<Full>.
struct Result {
  std::variant<Full, Link> value;
  static constexpr auto wire_variants() {
    return wire::tagged<&Result::value>("Result", "type", "full", "url");
  }
};

struct Reply {
  std::string job_id;
  std::optional<double> duration;
  Result result;
  static constexpr auto wire_record() {
    using W = Reply;
    return wire::record("Reply", wire::required<&W::job_id>("job_id"),
                        wire::optional<&W::duration>("duration"), wire::required<&W::result>("result"));
  }
};

// Builds a reply of `chunks` chunks with eight blocks each. "embed" and "granular_confidence" have
// no member in any record. With tag_last the "type" key follows the whole chunks array, so the
// reader meets the variant tag only after the payload.
std::string make_reply(int chunks, bool tag_last) {
  std::string t = R"({"job_id":"8f2c1a9e-5d0b-4c3e-9a7f-2b6d4e1c0a93","duration":12.75,"result":{)";
  if (!tag_last) t += R"("type":"full",)";
  t += R"("chunks":[)";
  for (int c = 0; c < chunks; ++c) {
    if (c) t += ',';
    t += R"({"content":"## Section )" + std::to_string(c) +
         R"(\n\nLorem ipsum dolor sit amet, consectetur adipiscing elit.","embed":"ignored text","blocks":[)";
    for (int b = 0; b < 8; ++b) {
      if (b) t += ',';
      t += R"({"type":"Text","bbox":{"left":0.0812,"top":)" + std::to_string(0.1 + b * 0.05) +
           R"(,"width":0.8123,"height":0.0421,"page":)" + std::to_string(c / 10 + 1) +
           R"(,"original_page":)" + std::to_string(c / 10 + 1) +
           R"(},"content":"Sed do eiusmod tempor incididunt ut labore et dolore magna aliqua \u00e9.","confidence":"high","granular_confidence":{"parse_confidence":0.97}})";
    }
    t += "]}";
  }
  t += "]";
  if (tag_last) t += R"(,"type":"full")";
  t += "}}";
  return t;
}

template <class F>
double best_ms(int runs, F&& f) {
  // Starts far above any real time so the first run replaces it. The result is the fastest run.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count());
  }
  return best;
}

void report(const char* what, double ms, std::size_t bytes) {
  // Computes MB/s from bytes and milliseconds. For example, 20 MB in 50 ms is 20 / 0.05 = 400
  // MB/s.
  std::printf("%-44s %9.2f ms  %8.1f MB/s\n", what, ms, static_cast<double>(bytes) / 1e6 / (ms / 1e3));
}

}  // namespace

int main() {
  const int runs = 15;
  // Both tag orders use the same 4,000 chunks, which hold 32,000 blocks.
  for (bool tag_last : {false, true}) {
    std::string text = make_reply(4000, tag_last);
    std::printf("reply of %.1f MB, variant tag %s\n", static_cast<double>(text.size()) / 1e6,
                tag_last ? "last" : "first");
    // sink adds up a value from every timed run and is printed at the end, so no result goes
    // unused.
    std::size_t sink = 0;
    // A reply that fails to read exits before any timing. The second read is only to fetch the
    // error text.
    if (!read_record<Reply>(text)) {
      std::printf("reply did not read: %s\n", read_record<Reply>(text).error().c_str());
      return 1;
    }
    report("wire::read_record<Reply>(text)", best_ms(runs, [&] {
             auto r = read_record<Reply>(text);
             sink += std::get<Full>(r->result.value).chunks.size();
           }), text.size());
    report("nlohmann::json::parse(text)", best_ms(runs, [&] {
             auto v = Json::parse(text);
             sink += v.size();
           }), text.size());
    report("wire::read_json_value(text)", best_ms(runs, [&] {
             auto v = read_json_value(text);
             sink += v->size();
           }), text.size());
    // The text is parsed once outside the timing, so this run times only turning an existing value
    // into records. The MB/s still divides by the text size, so it compares with the rows above.
    Json value = Json::parse(text);
    report("wire::read_record<Reply>(value)", best_ms(runs, [&] {
             auto r = read_record<Reply>(value);
             sink += std::get<Full>(r->result.value).chunks.size();
           }), text.size());
    std::printf("(%zu)\n\n", sink);
  }
  return 0;
}

// Page selections and the option readers a request's values go through.
// The first byte picks the reader; for the two-value readers the rest is
// split at its first NUL byte.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "json.hpp"
#include "options.hpp"
#include "providers/tesseract/tesseract.hpp"
#include "records.hpp"
#include "wire.hpp"

namespace {

using namespace vantorel;

// Any selection the parser accepts must stay within the range limit, and its page list must be
// strictly ascending and capped. A list may be no longer than the page count when that count is
// known.
void pages(std::string_view text) {
  auto selection = parse_page_selection(text);
  if (!selection) return;
  FUZZ_CHECK(selection->size() <= kMaxPageRanges);
  auto count = selection_page_count(*selection);
  auto listed = list_selected_pages(*selection);
  if (!listed) {
    // A listing that fails as an open range is allowed only when the selection has no page count;
    // other faults need no such match.
    FUZZ_CHECK(listed.error() != PageListFault::open_range || !count);
    return;
  }
  FUZZ_CHECK(listed->size() <= kMaxListedPages);
  // Each page must be above the one before, which rules out both disorder and repeats.
  for (std::size_t i = 1; i < listed->size(); ++i) FUZZ_CHECK((*listed)[i - 1] < (*listed)[i]);
  if (count) FUZZ_CHECK(listed->size() <= *count);
}

// The JSON options come before the NUL and the language after it. An empty language leaves the
// request's default in place.
void tesseract_options(std::string_view text) {
  auto [options, language] = fuzz::split_pair(text);
  auto value = wire::read_json_value(options);
  if (!value) return;
  DocumentRequest request;
  request.provider_options = *value;
  if (!language.empty()) request.language = std::string(language);
  auto config = tesseract_config(request);
  if (config) (void)tesseract_args(*config, std::nullopt);
  for (const char* name : {"psm", "oem", "dpi"}) (void)tesseract_option_u32(request.provider_options, name);
  (void)tesseract_config_value(*value);
}

void merge(std::string_view text) {
  auto [target_text, patch_text] = fuzz::split_pair(text);
  auto target = wire::read_json_value(target_text);
  auto patch = wire::read_json_value(patch_text);
  if (!target || !patch) return;
  // Merging must not nest deeper than the deeper input: with a target of depth 2 and a patch of
  // depth 3, the result may be at most 3.
  int deepest = std::max(json_depth(*target), json_depth(*patch));
  merge_json(*target, *patch);
  FUZZ_CHECK(json_depth(*target) <= deepest);
}

void strings(std::string_view text) {
  // An escaped token reads back, through a JSON pointer, as the key itself.
  std::string pointer = escape_json_pointer("", text);
  FUZZ_CHECK(Json::json_pointer(pointer).back() == std::string(text));
  (void)check_region_name("fuzz", "region", text);
  DocumentRequest request;
  request.webhook_url = std::string(text);
  // The URL is checked only when both the outer and the inner result hold a value.
  if (auto url = check_webhook_url(request); url && *url) FUZZ_CHECK(!(*url)->empty());
  (void)tesseract_language(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector, text] = fuzz::take_selector(fuzz::as_text(data, size));
  // Byte 6 gives 6 % 4 = 2, which runs merge; bytes 3, 7 and 255 all fall to strings.
  switch (selector % 4) {
    case 0: pages(text); break;
    case 1: tesseract_options(text); break;
    case 2: merge(text); break;
    default: strings(text); break;
  }
  return 0;
}

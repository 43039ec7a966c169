// The vLLM provider: document-layout vision models served by a self-hosted
// vLLM server over its OpenAI-compatible chat-completions API. Every page
// (the image itself, or a PDF page rendered by pdftoppm) goes in its own
// request, several in flight; the model answers a JSON list of layout
// elements (box, category, text) that becomes typed blocks with boxes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "local.hpp"
#include "provider.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kVllmId = "vllm";
inline constexpr std::string_view kVllmBaseUrlVar = "VLLM_BASE_URL";
inline constexpr std::string_view kVllmApiKeyVar = "VLLM_API_KEY";
inline constexpr std::string_view kVllmServedModelVar = "VLLM_SERVED_MODEL";
inline constexpr std::string_view kVllmDefaultBaseUrl = "http://localhost:8000";

// Page requests in flight at once unless provider_options says otherwise.
inline constexpr std::uint32_t kVllmDefaultConcurrency = 4;
// Bound on what a caller may ask for: no gigapixel pages.
inline constexpr std::uint32_t kVllmMaxDpi = 1200;

// The implementation of provider "vllm" for the table.
ProviderHandle vllm_provider();

// ---- Presets and settings ---------------------------------------------------

// How a model's answers are read: category names and box coordinates.
enum class VllmLayoutDialect : std::uint8_t {
  infinity,  // lower-case categories with underscores; boxes on a 1000 x 1000 grid
  dots,      // capitalised categories with hyphens; boxes in resized-image pixels
};

// What is fixed per registry model.
struct VllmPreset {
  std::string_view name;
  std::string_view served_model;
  std::string_view prompt;
  std::string_view image_prefix;  // put directly before the prompt
  std::string_view max_tokens_key;
  std::uint64_t max_tokens = 0;
  double temperature = 0;
  double top_p = 1;
  std::uint32_t dpi = 0;
  VllmLayoutDialect dialect = VllmLayoutDialect::infinity;
};

// The preset of a model name (exact, case-sensitive); unsupported_model
// otherwise.
Result<const VllmPreset*> vllm_preset(std::string_view name);

// The settings of one call, shared read-only by its page requests.
struct VllmConfig {
  std::string endpoint;  // "{base}/v1/chat/completions"
  std::string served_model;
  std::string prompt;
  std::optional<std::string> api_key;
  std::optional<Json> extra_options;  // provider_options without the keys read here
  const VllmPreset* preset = nullptr;
  std::uint32_t concurrency = kVllmDefaultConcurrency;  // at least 1
  std::uint32_t dpi = 0;                                // 1 to kVllmMaxDpi
  Deadline deadline;
  RetryPolicy retry;
};

// Preset, options, endpoint, key and deadline of one call; fails before any
// input is read.
Result<VllmConfig> vllm_config(const DocumentRequest& request, std::string_view model);

// One page to send.
struct VllmPageImage {
  std::uint32_t page_number = 1;
  ByteBuffer bytes;
  std::string content_type;
  std::optional<ImageSize> size;
};

// The chat-completions body of one page: the image as a data URL, then the
// preset's prefix and the prompt; the caller's extra options merged last.
Json vllm_page_message(const VllmConfig& config, const VllmPageImage& page);

// ---- Reading layout answers ---------------------------------------------------

// The answer trimmed, with a surrounding code fence (and its "json" or
// "markdown" tag) removed.
std::string vllm_strip_fences(std::string_view answer);

// The layout items of the first complete JSON value of `text` (a list, a
// list of lists, an item, or an object holding a list); none when the text
// does not start with one or it is not layout JSON.
std::optional<std::vector<Json>> vllm_layout_items(std::string_view text);

// The items before the last `{"bbox"` of an answer cut off inside its list.
std::optional<std::vector<Json>> vllm_recover_layout(std::string_view text);

using VllmPageSize = std::optional<ImageSize>;

// One item as a block; none for an empty text (figures excepted).
std::optional<Block> vllm_item_block(const Json& item, std::uint32_t page_number,
                                     const VllmPageSize& size, VllmLayoutDialect dialect,
                                     OutputKind output);

// The working size of the dots models for an image of that pixel size.
ImageSize vllm_resized_size(std::uint32_t width, std::uint32_t height);

struct VllmPageBlocks {
  std::vector<Block> blocks;
  bool rescued = false;       // a cut-off list was read up to its last item
  bool unstructured = false;  // not layout JSON: one text block of the answer
};

VllmPageBlocks vllm_page_blocks(std::string_view answer, std::uint32_t page_number,
                                const VllmPageSize& size, VllmLayoutDialect dialect,
                                OutputKind output);

// ---- The parse operation ---------------------------------------------------------

// The outcome of one page request.
struct VllmPageReply {
  std::uint32_t page_number = 1;
  std::string content;  // the first choice's message content, else empty
  Json reply;
  std::optional<ImageSize> size;
  bool truncated = false;  // finish_reason "length"
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// A send failure: a refused connection names the endpoint and how to start
// the server; anything else stays as the transport gave it.
Error vllm_unreachable_error(Error error, std::string_view endpoint);

// The page's outcome read from a reply body; "response has no choices"
// without "/choices/0".
Result<VllmPageReply> vllm_read_reply(Json reply, const VllmPageImage& page);

// The result from the page replies in page order.
Result<ParseResponse> vllm_assemble(const VllmConfig& config, const DocumentRequest& request,
                                    std::string_view model, std::vector<VllmPageReply> replies);

Task<Result<ParseResponse>> vllm_parse(DocumentRequest request, std::string model);

}  // namespace vantorel

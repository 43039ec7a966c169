// Model presets, the settings of one call and the body of one page request.
#include <algorithm>
#include <limits>

#include "document.hpp"
#include "options.hpp"
#include "providers/vllm/vllm.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// Sent verbatim as the infinity preset's prompt unless provider_options.prompt replaces it; note
// that it starts with a newline.
constexpr std::string_view kInfinityPrompt =
    "\n"
    "- Extract layout information from the provided PDF image.\n"
    "- For each layout element, output its bbox, category, and the text content within the "
    "bbox.\n"
    "- Bbox format: [x1, y1, x2, y2].\n"
    "- Allowed layout categories: ['header', 'title', 'text', 'figure', 'table', 'formula', "
    "'figure_caption', 'table_caption', 'formula_caption', 'figure_footnote', 'table_footnote', "
    "'page_footnote', 'footer'].\n"
    "- Text extraction and formatting:\n"
    "  1) For 'figure', the text field must be an empty string.\n"
    "  2) For 'formula', format text as LaTeX.\n"
    "  3) For 'table', format text as HTML.\n"
    "  4) For all other categories (e.g., text, title), format text as Markdown.\n"
    "- The output text must be exactly the original text from the image, with no translation or "
    "rewriting.\n"
    "- Sort all layout elements in human reading order.\n"
    "- Final output must be a single JSON object.\n";

constexpr std::string_view kDotsPrompt =
    "Please output the layout information from the PDF image, including each layout element's "
    "bbox, its category, and the corresponding text content within the bbox.\n"
    "\n"
    "1. Bbox format: [x1, y1, x2, y2]\n"
    "\n"
    "2. Layout Categories: The possible categories are ['Caption', 'Footnote', 'Formula', "
    "'List-item', 'Page-footer', 'Page-header', 'Picture', 'Section-header', 'Table', 'Text', "
    "'Title'].\n"
    "\n"
    "3. Text Extraction & Formatting Rules:\n"
    "    - Picture: For the 'Picture' category, the text field should be omitted.\n"
    "    - Formula: Format its text as LaTeX.\n"
    "    - Table: Format its text as HTML.\n"
    "    - All Others (Text, Title, etc.): Format their text as Markdown.\n"
    "\n"
    "4. Constraints:\n"
    "    - The output text must be the original text from the image, with no translation.\n"
    "    - All layout elements must be sorted according to human reading order.\n"
    "\n"
    "5. Final Output: The entire output must be a single JSON object.\n";

// vllm_preset matches names here exactly, and the table's order is the order of names listed when
// no preset matches. The two presets name different max-tokens keys, each used as written when the
// body is built.
constexpr VllmPreset kPresets[] = {
    {.name = "infinity-parser2-flash",
     .served_model = "infly/Infinity-Parser2-Flash",
     .prompt = kInfinityPrompt,
     .image_prefix = "",
     .max_tokens_key = "max_tokens",
     .max_tokens = 32768,
     .temperature = 0.0,
     .top_p = 1.0,
     .dpi = 300,
     .dialect = VllmLayoutDialect::infinity},
    {.name = "dots.mocr",
     .served_model = "model",
     .prompt = kDotsPrompt,
     .image_prefix = "<|img|><|imgpad|><|endofimg|>",
     .max_tokens_key = "max_completion_tokens",
     .max_tokens = 32768,
     .temperature = 0.1,
     .top_p = 1.0,
     .dpi = 200,
     .dialect = VllmLayoutDialect::dots},
};

// Input errors from the option checks, stamped with the provider id.
Error vllm_input_error(std::string message) {
  Error e = input_error(std::move(message));
  e.provider = std::string(kVllmId);
  return e;
}

// A positive 32-bit JSON integer option; the default when absent or null.
Result<std::uint32_t> positive_option(const Json* options, std::string_view key,
                                      std::uint32_t fallback) {
  // No options, or an absent or null key, gives the fallback. Any other value must be an integer
  // from 1 to 2^32-1.
  if (options == nullptr) return fallback;
  auto it = options->find(key);
  if (it == options->end() || it->is_null()) return fallback;
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  // The upper bound rejects values such as 5000000000, which would not fit the 32-bit result.
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max())
    return fail(vllm_input_error("vllm: provider_options." + std::string(key) +
                                 " must be a positive integer"));
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<const VllmPreset*> vllm_preset(std::string_view name) {
  // Exact, case-sensitive comparison. A miss builds the list of known names joined with ", ".
  for (const VllmPreset& p : kPresets)
    if (p.name == name) return &p;
  std::string known;
  for (const VllmPreset& p : kPresets) {
    if (!known.empty()) known += ", ";
    known += p.name;
  }
  Error e = make_error(ErrorKind::unsupported_model,
                       "vllm: no preset for '" + std::string(name) + "' (known: " + known + ")");
  e.provider = std::string(kVllmId);
  return fail(std::move(e));
}

Result<VllmConfig> vllm_config(const DocumentRequest& request, std::string_view model) {
  auto preset = vllm_preset(model);
  if (!preset) return fail(std::move(preset.error()));
  // Absent options are allowed, but present ones must be an object; a JSON null held in the
  // optional is rejected too.
  const Json* options = request.provider_options ? &*request.provider_options : nullptr;
  if (options != nullptr && !options->is_object())
    return fail(vllm_input_error("vllm: provider_options must be a JSON object"));

  VllmConfig config;
  config.preset = *preset;

  // A blank base_url in the request means the built-in default, not the
  // variable.
  std::string base = request.base_url && is_blank(*request.base_url)
                         ? std::string(kVllmDefaultBaseUrl)
                         : resolve_base_url(request, kVllmBaseUrlVar, kVllmDefaultBaseUrl);
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  config.endpoint = base + "/v1/chat/completions";

  if (options != nullptr) {
    Json extra = *options;
    // The keys read here are removed so they never reach the request body through the merge;
    // everything else is passed through.
    for (const char* key : {"served_model", "dpi", "concurrency", "prompt"}) extra.erase(key);
    if (!extra.empty()) config.extra_options = std::move(extra);
  }

  if (request.api_key && !is_blank(*request.api_key))
    config.api_key = *request.api_key;
  else
    config.api_key = env_var_nonempty(kVllmApiKeyVar.data());
  // The key is taken from the request when non-blank, else from VLLM_API_KEY, and is then handed
  // to register_credential.
  if (config.api_key) register_credential(*config.api_key);

  const Json* served = nullptr;
  const Json* prompt = nullptr;
  if (options != nullptr) {
    // A served_model or prompt that is not a string is ignored, even though it was erased from
    // extra_options above. served_model then falls back to VLLM_SERVED_MODEL or the preset, and
    // prompt falls back to the preset.
    if (auto it = options->find("served_model"); it != options->end() && it->is_string())
      served = &*it;
    if (auto it = options->find("prompt"); it != options->end() && it->is_string()) prompt = &*it;
  }
  if (served != nullptr)
    config.served_model = served->get<std::string>();
  else if (auto env = env_var_nonempty(kVllmServedModelVar.data()))
    config.served_model = std::move(*env);
  else
    config.served_model = std::string(config.preset->served_model);
  config.prompt = prompt != nullptr ? prompt->get<std::string>() : std::string(config.preset->prompt);

  auto dpi = positive_option(options, "dpi", config.preset->dpi);
  if (!dpi) return fail(std::move(dpi.error()));
  // Capped silently at kVllmMaxDpi, so dpi 2400 becomes 1200. Without the option, the preset's dpi
  // of 300 or 200 is used.
  config.dpi = std::min(*dpi, kVllmMaxDpi);
  // The caller's own server: as many requests in flight as they ask for
  // (never more than the pages, which bounds what a call holds).
  auto concurrency = positive_option(options, "concurrency", kVllmDefaultConcurrency);
  if (!concurrency) return fail(std::move(concurrency.error()));
  // Not capped here; request_pages limits the window to the page count.
  config.concurrency = *concurrency;

  // The deadline starts now, so fetching, rendering and all page requests share one budget.
  config.deadline = start_deadline(request.timeout_secs);
  // Built from 500 ms, 20 s and the request's max_retries, this is the policy send_with_retry
  // applies to every page.
  config.retry = RetryPolicy{std::chrono::milliseconds(500), std::chrono::seconds(20),
                             request.max_retries};
  return config;
}

Json vllm_page_message(const VllmConfig& config, const VllmPageImage& page) {
  const VllmPreset& preset = *config.preset;
  Json image_part = {{"type", "image_url"},
                     {"image_url",
                      {{"url", "data:" + page.content_type + ";base64," +
                                   base64_encode(page.bytes ? std::string_view(*page.bytes)
                                                            : std::string_view())}}}};
  // The prefix is joined directly to the prompt with no separator; for the infinity preset it is
  // empty.
  Json text_part = {{"type", "text"}, {"text", std::string(preset.image_prefix) + config.prompt}};
  Json body = Json::object();
  body["model"] = config.served_model;
  body["messages"] = Json::array(
      {Json{{"role", "user"}, {"content", Json::array({std::move(image_part), std::move(text_part)})}}});
  body["temperature"] = preset.temperature;
  body["top_p"] = preset.top_p;
  // The key name comes from the preset, so one preset sends max_tokens and the other sends
  // max_completion_tokens.
  body[std::string(preset.max_tokens_key)] = preset.max_tokens;
  if (config.extra_options) merge_json(body, *config.extra_options);
  return body;
}

}  // namespace vantorel

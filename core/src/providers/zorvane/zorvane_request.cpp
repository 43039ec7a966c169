// What a Zorvane call prepares before it talks to the service: settings,
// the parse body, the mode, the page count that picks sync or async, the
// cache rule of async requests and the accepted content types.
#include <string>
#include <utility>

#include "options.hpp"
#include "pages.hpp"
#include "providers/zorvane/zorvane.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// Input errors are not retryable, and this tags them with the provider.
Error zorvane_input(std::string message) {
  return with_provider(input_error(std::move(message)), kZorvaneId);
}

}  // namespace

Result<ZorvaneConfig> zorvane_config(const DocumentRequest& request) {
  return service_settings(request, ServiceConfig{kZorvaneId, kZorvaneKeyVar, kZorvaneBaseUrlVar,
                                                 kZorvaneDefaultBaseUrl});
}

// The body starts with the model and layout set to true; provider_options may then overwrite or
// erase these keys.
Result<Json> zorvane_request_body(const DocumentRequest& request, std::string_view model) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["layout"] = true;

  if (request.pages) {
    std::string_view trimmed = trim_space(*request.pages);
    if (!trimmed.empty()) {
      // The selection is validated here, but the text is sent as given, minus spaces. Example: "
      // 1-3, 5 " is sent as "1-3,5".
      if (auto selection = parse_page_selection(trimmed); !selection)
        return fail(std::move(selection.error()));
      std::string compact;
      for (char c : trimmed)
        if (c != ' ') compact += c;
      body["pages"] = std::move(compact);
    }
  }

  if (request.provider_options && request.provider_options->is_object()) {
    for (const auto& [key, value] : request.provider_options->items()) {
      // "upload" only steers the document reference; a "document" option is
      // never sent in place of the real one.
      if (key == "document" || key == "upload") continue;
      // A null option erases the key, even model or layout. Example: {"layout": null} sends no
      // layout key.
      if (value.is_null()) {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
  }

  // Checked after the options are merged, because only options can set these keys to something
  // other than a boolean.
  for (std::string_view key : {"layout", "cache"}) {
    auto it = body.find(std::string(key));
    if (it != body.end() && !it->is_boolean())
      return fail(zorvane_input("zorvane: provider_options." + std::string(key) +
                                " must be true or false"));
  }
  return body;
}

// Absent or null means no mode was chosen, and the caller decides. Anything else must be exactly
// the string "sync" or "async".
Result<std::optional<ZorvaneMode>> zorvane_read_mode(const Json& body) {
  auto it = body.find("mode");
  if (it == body.end() || it->is_null()) return std::optional<ZorvaneMode>{};
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text == "sync") return std::optional<ZorvaneMode>{ZorvaneMode::sync};
    if (text == "async") return std::optional<ZorvaneMode>{ZorvaneMode::async};
  }
  return fail(zorvane_input("zorvane: provider_options.mode must be \"sync\" or \"async\", got " +
                            to_json_text(*it)));
}

// Returns a known count where it can, so the caller can pick sync or async. A selection with a
// countable size wins. Otherwise the loaded bytes decide, and an empty result means the count is
// unknown.
ZorvanePageCount zorvane_count_pages(std::optional<std::string_view> pages,
                                     const LoadedDocument& document) {
  if (pages) {
    if (auto selection = parse_page_selection(*pages)) {
      if (auto count = selection_page_count(*selection)) return {true, *count};
    }
  }
  // No usable closed selection: the whole document decides.
  if (!document || !*document) return {};
  std::string_view bytes = **document;
  // Fewer than five bytes cannot hold the PDF signature, so they count as one page.
  if (bytes.size() < 5) return {true, 1};
  if (bytes.starts_with("%PDF-")) {
    if (auto count = pdf_page_count(bytes)) return {true, *count};
    // A PDF whose page count cannot be read stays unknown rather than being guessed.
    return {};
  }
  return {true, 1};
}

// Rejects only an explicit cache: false. Otherwise it forces mode "async" and cache true,
// overwriting whatever the options set.
Result<void> zorvane_check_cache(Json& body) {
  auto it = body.find("cache");
  if (it != body.end() && it->is_boolean() && !it->get<bool>())
    return fail(zorvane_input(
        "zorvane: async requests need cache: true (results are stored encrypted for 24 hours); "
        "remove provider_options.cache = false, or select at most 50 pages with `pages`"));
  body["mode"] = "async";
  body["cache"] = true;
  return {};
}

Result<std::string> zorvane_check_type(std::string_view bytes, const DocumentInput& input) {
  std::string type = sniff_content_type(bytes, mime_from_file_name(input));
  if (type == "application/pdf" || type == "image/png" || type == "image/jpeg") return type;
  return fail(zorvane_input("zorvane accepts PDF, PNG and JPEG only; " +
                            document_file_name(input) + " looks like " + type));
}

}  // namespace vantorel

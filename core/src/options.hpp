// Readers of the request options every provider shares (key, endpoint,
// webhook, pages) and small JSON helpers for request bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "records.hpp"

namespace vantorel {

struct PageRange {
  std::uint32_t first = 1;
  std::optional<std::uint32_t> last;  // absent: to the end of the document

  friend bool operator==(const PageRange&, const PageRange&) = default;
};

// Ranges in the order written; neither sorted nor merged.
using PageSelection = std::vector<PageRange>;

// Most ranges one selection may hold.
inline constexpr size_t kMaxPageRanges = 100000;

// Registers a credential a call holds (register_secret) before anything
// is sent, whatever its shape: a service or gateway may quote it back in a
// form the engine's header registration does not foresee. A key written
// with its scheme word ("Bearer sk-…") is registered also without it, as the
// key the caller meant.
void register_credential(std::string_view credential);

// The request's api_key unless blank, else the environment variable
// `key_var` unless unset, not UTF-8 or blank; else an authentication error.
// The key found is registered (register_credential).
Result<std::string> resolve_api_key(const DocumentRequest& request, std::string_view key_var,
                                    std::string_view provider);

// The request's base_url, else the environment variable `var`, else
// `default_url`; trailing "/" removed.
std::string resolve_base_url(const DocumentRequest& request, std::string_view var,
                             std::string_view default_url);

// A base URL the caller gave (in the request or the environment), trailing
// "/" removed, its credentials registered (register_url_credentials).
std::string caller_base_url(std::string url);

// Nothing when no webhook URL is set; else the trimmed URL, which must be
// http or https.
Result<std::optional<std::string>> check_webhook_url(const DocumentRequest& request);

// "1-3,7", "5-" (open end), "+3".
Result<PageSelection> parse_page_selection(std::string_view text);

// The number of pages a selection names, ranges summed as written (overlaps
// count twice), in 64 bits and saturating; none when a range is open.
std::optional<std::uint64_t> selection_page_count(const PageSelection& selection);

// Why a selection could not be listed page by page.
enum class PageListFault : std::uint8_t {
  open_range,  // "5-": the last page is not known
  too_many,    // more than the bound of distinct pages
};

// The distinct pages of a selection, ascending. `max_pages` bounds the work
// before any page is listed, so "1-4294967295" fails at once.
inline constexpr size_t kMaxListedPages = 10000;
std::expected<std::vector<std::uint32_t>, PageListFault> list_selected_pages(
    const PageSelection& selection, size_t max_pages = kMaxListedPages);

// Deep merge: objects merge key by key, anything else replaces. Works
// without recursion, so any patch depth is safe.
void merge_json(Json& target, const Json& patch);

// `parent` + "/" + `key` escaped as a JSON-pointer token.
std::string escape_json_pointer(std::string_view parent, std::string_view key);

// For settings that become part of a host name, such as a region.
Result<void> check_region_name(std::string_view provider, std::string_view setting,
                               std::string_view value);

// Sets one key of the handle's provider_state object (made when absent); a
// provider_state that is not an object is left alone.
JobHandle insert_option(JobHandle job, std::string key, Json value);

// The numbers of the list in order; other elements are skipped.
std::vector<double> json_numbers(std::span<const Json> list);

// The text fields of a multipart form, in the order sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// A provider option as a form field's text: a string as itself, true and
// false, a number as its JSON text, an array or object as compact JSON
// (one field, not one per item); none for null.
std::optional<std::string> form_option_text(const Json& value);

// How provider options become form fields.
struct FormMergeRules {
  std::initializer_list<std::string_view> skip = {};  // keys the provider reads itself
  bool split_arrays = false;  // an array becomes one field per item (empty: only removes)
};

// Merges an options object into `fields`: keys in ascending byte order, the
// skipped keys and null values passed over; for every other key each field
// of that name is removed and (key, text) appended at the end (one per item
// of a split array). Anything but an object changes nothing.
void merge_form_options(FormFields& fields, const std::optional<Json>& options,
                        FormMergeRules rules = {});

// The Gemini file upload replied without a file name.
Error gemini_no_file_name_error();

// Message of a failed Google Document AI reply that carries none.
inline constexpr std::string_view google_documentai_default_error = "document processing failed";


}  // namespace vantorel

namespace vantorel {

// The variable's value trimmed of white space; none when it is unset, not
// UTF-8 or blank. Read now, not cached.
std::optional<std::string> env_var_nonempty(const char* name);

}  // namespace vantorel

/*
 * Reads the options every provider shares and holds small helpers for request bodies. Keys and
 * base URLs come from the request first, then from environment variables read at call time, and
 * each credential found is registered as a secret before it is returned. Page selections are
 * parsed into ranges in written order, then either counted or expanded into sorted distinct pages,
 * with a bound checked before any page is listed. JSON copying and merging walk an explicit stack
 * of node pairs instead of recursing, so deep nesting uses heap, not call stack.
 */
#include "options.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "document.hpp"
#include "redact.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// A usable value of an environment variable, read now (not cached), so a
// variable set while the process runs counts.
std::optional<std::string> env_value(std::string_view name) {
  // getenv needs a NUL-terminated name, so the view is copied into a string first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  // A value that is not UTF-8 or is blank counts as unset, so callers fall through to their next
  // source.
  if (!is_valid_utf8(text) || is_blank(text)) return std::nullopt;
  return std::string(text);
}

// Only an optional leading '+' and ASCII digits are accepted, with no spaces or '-'; "+" alone
// gives none.
std::optional<std::uint32_t> page_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit in 64 bits, so the next multiply cannot wrap: "4294967295" passes,
    // "4294967296" fails on its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "7" gives {7,7}, "5-" gives {5, open}, "2 - 4" gives {2,4}; page 0 and "3-1" fail. Only the
// first '-' splits, so in "1-2-3" the right side "2-3" fails as a number.
std::optional<PageRange> page_range(std::string_view item) {
  size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    auto page = page_number(item);
    if (!page || *page == 0) return std::nullopt;
    return PageRange{*page, *page};
  }
  auto first = page_number(trim_space(item.substr(0, dash)));
  if (!first || *first == 0) return std::nullopt;
  std::string_view right = trim_space(item.substr(dash + 1));
  if (right.empty()) return PageRange{*first, std::nullopt};
  auto last = page_number(right);
  // A last page of 0 always fails here, since first is at least 1.
  if (!last || *first > *last) return std::nullopt;
  return PageRange{*first, *last};
}

// Deep copy without recursion (the copy constructor of Json recurses).
Json copy_json(const Json& src) {
  if (!src.is_structured()) return src;
  Json out;
  // Each pair is a source node and its slot in the output; a structured child gets an empty
  // placeholder slot and is pushed to be filled later.
  std::vector<std::pair<const Json*, Json*>> stack{{&src, &out}};
  while (!stack.empty()) {
    auto [s, d] = stack.back();
    stack.pop_back();
    if (s->is_object()) {
      *d = Json::object();
      auto& dst = d->get_ref<Json::object_t&>();
      for (const auto& [key, value] : s->get_ref<const Json::object_t&>()) {
        if (value.is_structured()) {
          // Pointing into the map node is possible because std::map nodes stay put when later keys
          // are inserted.
          auto it = dst.emplace(key, Json()).first;
          stack.emplace_back(&value, &it->second);
        } else {
          dst.emplace(key, value);
        }
      }
    } else {
      *d = Json::array();
      auto& dst = d->get_ref<Json::array_t&>();
      const auto& items = s->get_ref<const Json::array_t&>();
      // Sized once before any address is taken, so the pointers pushed below stay valid while the
      // array is filled.
      dst.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_structured())
          stack.emplace_back(&items[i], &dst[i]);
        else
          dst[i] = items[i];
      }
    }
  }
  return out;
}

}  // namespace

// "Bearer sk-1" registers both "Bearer sk-1" and "sk-1"; the scheme word matches in any case. A
// key that is only "bearer " is not split, and the remainder is not trimmed again.
void register_credential(std::string_view credential) {
  register_secret(credential);
  std::string_view key = trim_space(credential);
  constexpr std::string_view kScheme = "bearer ";
  if (key.size() > kScheme.size() && ascii_lower(key.substr(0, kScheme.size())) == kScheme)
    register_secret(key.substr(kScheme.size()));
}

Result<std::string> resolve_api_key(const DocumentRequest& request, std::string_view key_var,
                                    std::string_view provider) {
  // A blank api_key in the request is ignored in favour of the environment; a non-blank one is
  // returned untrimmed.
  if (request.api_key && !is_blank(*request.api_key)) {
    register_credential(*request.api_key);
    return *request.api_key;
  }
  if (auto value = env_value(key_var)) {
    register_credential(*value);
    return std::move(*value);
  }
  // The message names both the variable and the request option, the two places a key is looked
  // for.
  Error e = make_error(ErrorKind::authentication, "no API key for " + std::string(provider) +
                                                      ": set " + std::string(key_var) +
                                                      " or pass api_key");
  e.provider = std::string(provider);
  return fail(std::move(e));
}

std::string resolve_base_url(const DocumentRequest& request, std::string_view var,
                             std::string_view default_url) {
  std::string url;
  // The default URL also passes through caller_base_url, so its credentials are registered like
  // the caller's.
  if (request.base_url && !is_blank(*request.base_url))
    url = *request.base_url;
  else if (auto value = env_value(var))
    url = std::move(*value);
  else
    url = default_url;
  return caller_base_url(std::move(url));
}

std::string caller_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The caller's own URL: what its user-info and query carry is a
  // credential of theirs, echoed by a gateway as readily as a key.
  register_url_credentials(url, UrlUse::base);
  return url;
}

Result<std::optional<std::string>> check_webhook_url(const DocumentRequest& request) {
  if (!request.webhook_url) return std::optional<std::string>();
  std::string_view url = trim_space(*request.webhook_url);
  // A webhook_url of white space only counts as unset.
  if (url.empty()) return std::optional<std::string>();
  auto scheme = parse_url_scheme(url);
  // Messages quote the URL through url_for_message; registration happens only once the scheme has
  // been accepted.
  if (!scheme)
    return fail(input_error("invalid webhook_url " + url_for_message(url) + ": " + scheme.error()));
  if (*scheme != "http" && *scheme != "https")
    return fail(input_error("webhook_url must be http(s), got " + url_for_message(url)));
  // Handed to the service, which may quote it back.
  register_url_credentials(url, UrlUse::for_service);
  return std::optional<std::string>(std::string(url));
}

// "1-3,7" gives [{1,3},{7,7}]. Empty items are skipped, so "1,,3," is accepted, while "" or ","
// yields no range and is refused.
Result<PageSelection> parse_page_selection(std::string_view text) {
  auto refuse = [&] {
    return fail(input_error("invalid page selection '" + quote_for_message(text) +
                            "' (expected e.g. \"1-3,7\")"));
  };
  PageSelection ranges;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string_view item =
        trim_space(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    if (!item.empty()) {
      auto range = page_range(item);
      // Tested before the push, so a selection holds at most kMaxPageRanges ranges.
      if (!range || ranges.size() == kMaxPageRanges) return refuse();
      ranges.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (ranges.empty()) return refuse();
  return ranges;
}

// {"a":{"b":1}} merged into {"a":{"c":2},"d":3} gives {"a":{"b":1,"c":2},"d":3}. A null in the
// patch replaces the value; it does not remove the key.
void merge_json(Json& target, const Json& patch) {
  std::vector<std::pair<Json*, const Json*>> stack{{&target, &patch}};
  while (!stack.empty()) {
    auto [t, p] = stack.back();
    stack.pop_back();
    if (!t->is_object() || !p->is_object()) {
      *t = copy_json(*p);
      continue;
    }
    auto& dst = t->get_ref<Json::object_t&>();
    for (const auto& [key, value] : p->get_ref<const Json::object_t&>()) {
      auto it = dst.find(key);
      if (it != dst.end() && it->second.is_object() && value.is_object())
        stack.emplace_back(&it->second, &value);
      else
        dst[key] = copy_json(value);
    }
  }
}

// Each '~' becomes "~0" and each '/' "~1": parent "" and key "a/b~" give "/a~1b~0". The parent is
// copied as is.
std::string escape_json_pointer(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out += '/';
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

Result<void> check_region_name(std::string_view provider, std::string_view setting,
                               std::string_view value) {
  // Like a host-name label: 1 to 63 characters, not starting or ending with '-'; the loop then
  // stops at the first character outside a-z, 0-9 and '-', so "US-East" fails.
  bool ok = !value.empty() && value.size() <= 63 && value.front() != '-' && value.back() != '-';
  for (char c : value) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-';
  }
  if (ok) return {};
  Error e = input_error(std::string(provider) + ": invalid " + std::string(setting) + " '" +
                        std::string(value) +
                        "' (expected lowercase letters, digits and '-', e.g. us-east-1)");
  e.provider = std::string(provider);
  return fail(std::move(e));
}

JobHandle insert_option(JobHandle job, std::string key, Json value) {
  if (!job.provider_state) job.provider_state = Json::object();
  // An existing key is overwritten; when provider_state is not an object the key and value are
  // dropped.
  if (job.provider_state->is_object()) (*job.provider_state)[std::move(key)] = std::move(value);
  return job;
}

std::vector<double> json_numbers(std::span<const Json> list) {
  std::vector<double> out;
  out.reserve(list.size());
  // Skipped elements shift the rest, so output positions need not match input positions.
  for (const Json& v : list)
    if (v.is_number()) out.push_back(v.get<double>());
  return out;
}

Error gemini_no_file_name_error() {
  Error e = make_error(ErrorKind::provider, "files API returned no file name", true);
  e.provider = "gemini";
  return e;
}

std::optional<std::uint64_t> selection_page_count(const PageSelection& selection) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  // Any open range makes the whole count none. An inverted range counts 0, and overlaps count
  // twice: "1-3,2-4" gives 6.
  for (const PageRange& r : selection) {
    if (!r.last) return std::nullopt;
    std::uint64_t n = *r.last >= r.first ? std::uint64_t{*r.last} - r.first + 1 : 0;
    // Saturates: once n exceeds the room left, total is pinned at the 64-bit maximum.
    total = n > kMax - total ? kMax : total + n;
  }
  return total;
}

std::expected<std::vector<std::uint32_t>, PageListFault> list_selected_pages(
    const PageSelection& selection, size_t max_pages) {
  for (const PageRange& r : selection)
    if (!r.last) return std::unexpected(PageListFault::open_range);
  // Ranges sorted and merged first: the distinct count is known before any
  // page is listed.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(selection.size());
  for (const PageRange& r : selection)
    if (*r.last >= r.first) spans.emplace_back(r.first, *r.last);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  std::uint64_t count = 0;
  for (const auto& [first, last] : spans) {
    // Overlapping or touching spans merge: "7,1-3,2-4,5" sorts to (1,3),(2,4),(5,5),(7,7) and
    // merges to (1,5),(7,7), count 6. The +1 cannot overflow, as ends are 32-bit values held in 64
    // bits.
    if (!merged.empty() && first <= merged.back().second + 1) {
      if (last > merged.back().second) {
        count += last - merged.back().second;
        merged.back().second = last;
      }
    } else {
      merged.emplace_back(first, last);
      count += last - first + 1;
    }
    // Checked after each span, so "1-4294967295" fails on its first span before anything is
    // allocated.
    if (count > max_pages) return std::unexpected(PageListFault::too_many);
  }
  std::vector<std::uint32_t> pages;
  pages.reserve(count);
  for (const auto& [first, last] : merged)
    for (std::uint64_t p = first; p <= last; ++p) pages.push_back(static_cast<std::uint32_t>(p));
  return pages;
}

std::optional<std::string> form_option_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Numbers, arrays and objects all go through to_json_text as compact JSON.
  return to_json_text(value);
}

void merge_form_options(FormFields& fields, const std::optional<Json>& options,
                        FormMergeRules rules) {
  if (!options || !options->is_object()) return;
  for (const auto& [key, value] : options->items()) {  // std::map: ascending keys
    if (std::find(rules.skip.begin(), rules.skip.end(), key) != rules.skip.end()) continue;
    if (value.is_null()) continue;
    // Fields already present under this key are removed, so the option replaces what the provider
    // set and lands at the end.
    std::erase_if(fields, [&](const auto& field) { return field.first == key; });
    if (rules.split_arrays && value.is_array()) {
      for (const Json& item : value)
        fields.emplace_back(key, form_option_text(item).value_or("null"));
    } else {
      // Never none here, since null values were skipped above.
      fields.emplace_back(key, *form_option_text(value));
    }
  }
}

}  // namespace vantorel

namespace vantorel {

std::optional<std::string> env_var_nonempty(const char* name) {
  auto value = env_value(name);
  if (!value) return std::nullopt;
  // env_value already refused blank text, so the trimmed result is not empty.
  return std::string(trim_space(*value));
}

}  // namespace vantorel

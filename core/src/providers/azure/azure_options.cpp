// Which Azure model analyzes the document and which query parameters go on
// the analyze URL: pure functions of the request.
#include <algorithm>
#include <string>

#include "options.hpp"
#include "providers/azure/azure.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

// Sent for the last page of an open range: the service wants both ends.
constexpr std::string_view kOpenRangeLastPage = "2000";

// Null when provider_options is absent, is not an object or lacks the key.
const Json* option(const DocumentRequest& request, std::string_view key) {
  const auto& options = request.provider_options;
  if (!options || !options->is_object()) return nullptr;
  auto it = options->find(key);
  return it == options->end() ? nullptr : &*it;
}

// Values of the wrong type count as absent, so defaults apply.
std::optional<std::string> string_option(const DocumentRequest& request, std::string_view key) {
  const Json* v = option(request, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Error model_error(std::string message) {
  Error e = make_error(ErrorKind::unsupported_model, std::move(message));
  e.provider = std::string(kAzureId);
  return e;
}

// Ranges joined by commas; e.g. {1,1},{3,5},{7,open} gives "1,3-5,7-2000".
std::string service_pages(const PageSelection& selection) {
  std::string out;
  for (const PageRange& r : selection) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.first);
    if (!r.last) {
      out += '-';
      out += kOpenRangeLastPage;
    } else if (*r.last != r.first) {
      out += '-';
      out += std::to_string(*r.last);
    }
  }
  return out;
}

}  // namespace

// A non-blank model_id option wins over any model name, including custom; a blank one falls
// through to the table.
Result<std::string> azure_model_to_id(const DocumentRequest& request, std::string_view model) {
  if (auto id = string_option(request, "model_id")) {
    std::string_view trimmed = trim_space(*id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  struct Entry {
    std::string_view model, id;
  };
  static constexpr Entry kModels[] = {
      {"read", "prebuilt-read"},           {"layout", "prebuilt-layout"},
      {"invoice", "prebuilt-invoice"},     {"receipt", "prebuilt-receipt"},
      {"id_document", "prebuilt-idDocument"}, {"tax_us_w2", "prebuilt-tax.us.w2"},
  };
  for (const Entry& e : kModels)
    if (e.model == model) return std::string(e.id);
  if (model == "custom")
    return fail(model_error(
        R"(azure/custom needs the model id: provider_options={"model_id": "<your custom model>"})"));
  return fail(model_error("azure: unknown model '" + std::string(model) + "'"));
}

// A single string becomes a one-element list, and non-string elements are written as JSON text.
// Other types are treated like a missing key.
std::optional<std::vector<std::string>> option_string_list(const DocumentRequest& request,
                                                           std::string_view key) {
  const Json* v = option(request, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return std::vector<std::string>{v->get<std::string>()};
  if (!v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : to_json_text(e));
  return out;
}

Result<QueryPairs> azure_query_params(const DocumentRequest& request, Mode mode) {
  QueryPairs q;
  q.emplace_back("api-version",
                 string_option(request, "api_version").value_or(std::string(kAzureDefaultApiVersion)));
  q.emplace_back("stringIndexType",
                 string_option(request, "string_index_type").value_or("unicodeCodePoint"));
  // The default follows the mode: markdown for parse, text otherwise.
  q.emplace_back("outputContentFormat", string_option(request, "output_content_format")
                                            .value_or(mode == Mode::parse ? "markdown" : "text"));
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    // A malformed page selection fails the whole request instead of being dropped.
    if (!selection) return fail(std::move(selection.error()));
    q.emplace_back("pages", service_pages(*selection));
  }
  // The locale option takes precedence over request.language.
  if (auto locale = string_option(request, "locale")) {
    q.emplace_back("locale", std::move(*locale));
  } else if (request.language) {
    q.emplace_back("locale", *request.language);
  }
  auto features = option_string_list(request, "features").value_or(std::vector<std::string>{});
  auto query_fields =
      option_string_list(request, "query_fields").value_or(std::vector<std::string>{});
  // query_fields imply the queryFields feature, which is added once if absent.
  if (!query_fields.empty() &&
      std::find(features.begin(), features.end(), "queryFields") == features.end())
    features.emplace_back("queryFields");
  // Empty lists add no parameter at all.
  if (!features.empty()) q.emplace_back("features", join(features, ","));
  if (!query_fields.empty()) q.emplace_back("queryFields", join(query_fields, ","));
  auto output = option_string_list(request, "output").value_or(std::vector<std::string>{});
  if (!output.empty()) q.emplace_back("output", join(output, ","));
  return q;
}

}  // namespace vantorel

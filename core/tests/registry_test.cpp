/*
 * Tests how textual model references resolve against the built-in provider registry, and how that
 * registry is laid out. A reference is trimmed, ASCII-lowercased and split at its first slash into
 * a provider name or alias and a model. With no model part, the provider's default for the
 * requested mode is chosen. Refusals are unsupported_model errors with exact messages. Later tests
 * cover list resolution, mode parsing, the PROVIDERS table, defaults per mode and agreement with
 * the default price table, pinning counts, order and text throughout.
 */
#include <gtest/gtest.h>

#include <set>

#include "pricing.hpp"
#include "registry.hpp"
#include "strings.hpp"

namespace vantorel {
namespace {

// Provider names in registry order, exactly as the unknown-provider message lists them; this is
// the same order as the Records table below.
constexpr std::string_view kAllProviders =
    "reducto, extend, llamaparse, mistral, azure, textract, gemini, openai, anthropic, mathpix, "
    "datalab, unstructured, upstage, landingai, google_documentai, zorvane, tesseract, docling, "
    "paddleocr, vllm";

// Builds the expected unknown-provider refusal. Callers pass the name already trimmed and
// lowercased, because that is how the message shows it.
std::string unknown_provider(std::string_view name) {
  return "unknown provider '" + std::string(name) + "'. Known providers: " +
         std::string(kAllProviders);
}

// One resolution case. An empty provider means the reference must be refused with exactly this
// message.
struct Case {
  std::string_view reference;
  std::optional<Mode> mode;
  std::string_view provider;  // empty when refused
  std::string_view model;
  std::string message;  // the refusal
};

TEST(ResolveModel, References) {
  // The trim also removes ideographic, no-break and em spaces. A bare provider takes a default
  // that may depend on mode, and with no mode it takes the ocr default. Everything after the first
  // slash is the model, so it may hold more slashes, and it is lowercased too. An empty model or
  // provider part is refused, not defaulted, and an alias spelled with a hyphen instead of an
  // underscore is unknown.
  const Case cases[] = {
      {" Reducto / Standard ", Mode::parse, "reducto", "standard", ""},
      {"REDUCTO", Mode::extract, "reducto", "extract", ""},
      {"reducto", std::nullopt, "reducto", "standard", ""},
      {"\u3000reducto/agentic\u00a0\t", Mode::ocr, "reducto", "agentic", ""},
      {"claude", Mode::ocr, "anthropic", "claude-sonnet-5", ""},
      {"GPT/gpt-6-luna", std::nullopt, "openai", "gpt-6-luna", ""},
      {"oai", Mode::extract, "openai", "gpt-5.6-luna", ""},
      {"Google_DocumentAI", Mode::extract, "google_documentai", "form", ""},
      {"docai/layout", Mode::parse, "google_documentai", "layout", ""},
      {"azure", Mode::ocr, "azure", "read", ""},
      {"azure", Mode::parse, "azure", "layout", ""},
      {"azure", Mode::extract, "azure", "invoice", ""},
      {"azure", std::nullopt, "azure", "read", ""},
      {"zorvane/google/gemini-3-flash", Mode::parse, "zorvane", "google/gemini-3-flash", ""},
      {"Zor-Vane/OpenAI/GPT-6-Luna", Mode::ocr, "zorvane", "openai/gpt-6-luna", ""},
      {"zvn", Mode::parse, "zorvane", "google/gemini-3.8-flash-low", ""},
      {"llama_cloud", Mode::extract, "llamaparse", "cost_effective", ""},
      {"landing-ai", std::nullopt, "landingai", "dpt-2", ""},
      {"paddle-ocr/vl", Mode::parse, "paddleocr", "vl", ""},
      {"openai-compatible", Mode::ocr, "vllm", "infinity-parser2-flash", ""},
      {"docling-serve", Mode::parse, "docling", "default", ""},
      {"tesseract", Mode::parse, "tesseract", "default", ""},
      // Refusals.
      {"zorvane", Mode::extract, "", "", "provider 'zorvane' has no model for mode 'extract'"},
      {"tesseract", Mode::extract, "", "", "provider 'tesseract' has no model for mode 'extract'"},
      {"reducto/", Mode::parse, "", "",
       "unknown model '' for provider 'reducto'. Known: standard, r-1, agentic, extract, "
       "deep_extract"},
      {"reducto/ Nope ", std::nullopt, "", "",
       "unknown model 'nope' for provider 'reducto'. Known: standard, r-1, agentic, extract, "
       "deep_extract"},
      {"/standard", Mode::parse, "", "", unknown_provider("")},
      {"llama-cloud", Mode::parse, "", "", unknown_provider("llama-cloud")},
      {"Foo", std::nullopt, "", "", unknown_provider("foo")},
      // Only ASCII letters fold; the alias must match exactly.
      {"CLAUDÉ", std::nullopt, "", "", unknown_provider("claudÉ")},
      {"openai ai", std::nullopt, "", "", unknown_provider("openai ai")},
      {"mathpix/pdf", Mode::extract, "", "",
       "model 'mathpix/pdf' does not support mode 'extract' (supports: parse, ocr). "
       "Models for 'extract' from mathpix: "},
      {"tesseract/default", Mode::extract, "", "",
       "model 'tesseract/default' does not support mode 'extract' (supports: ocr, parse). "
       "Models for 'extract' from tesseract: "},
      {"azure/read", Mode::parse, "", "",
       "model 'azure/read' does not support mode 'parse' (supports: ocr). "
       "Models for 'parse' from azure: layout, custom"},
      {"textract/forms", Mode::ocr, "", "",
       "model 'textract/forms' does not support mode 'ocr' (supports: extract). "
       "Models for 'ocr' from textract: detect-text, layout"},
      {" \t\u2003\n", Mode::parse, "", "", "model must not be empty"},
      {"", std::nullopt, "", "", "model must not be empty"},
  };
  // When a model is named explicitly, the mismatch message lists that model's modes in stored
  // order and then the provider's models for the requested mode, leaving nothing after the colon
  // when there are none. A bare provider with no model for the mode gets the shorter has-no-model
  // message instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reference));
    auto r = resolve_model(c.reference, c.mode);
    if (c.provider.empty()) {
      // The streamed text is evaluated only when the assertion fails, that is, when r holds a
      // value, so r->first is valid there.
      ASSERT_FALSE(r.has_value()) << r->first << "/" << r->second;
      // Every refusal here is of kind unsupported_model, including unknown providers and empty
      // references. The whole Error is compared, so its other members must keep make_error's
      // values.
      Error want = make_error(ErrorKind::unsupported_model, c.message);
      EXPECT_EQ(r.error(), want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->first, c.provider);
      EXPECT_EQ(r->second, c.model);
    }
  }
}

TEST(ResolveModel, ListStopsAtFirstRefusal) {
  const std::vector<std::string> refs = {"reducto", "nope", "claude"};
  // Resolution goes left to right and returns the first refusal; a valid earlier entry does not
  // yield a partial list.
  auto r = resolve_models(refs, Mode::parse);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, unknown_provider("nope"));

  // A later refusal is not reached once an earlier one ends the work.
  const std::vector<std::string> two_bad = {"x", "reducto/none"};
  EXPECT_EQ(resolve_models(two_bad, std::nullopt).error().message, unknown_provider("x"));

  // Repeated references stay repeated, in input order.
  const std::vector<std::string> good = {"claude", "reducto/r-1", "claude"};
  auto ok = resolve_models(good, Mode::ocr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(format_model_ids(*ok),
            (std::vector<std::string>{"anthropic/claude-sonnet-5", "reducto/r-1",
                                      "anthropic/claude-sonnet-5"}));

  // An empty list succeeds with an empty result.
  auto none = resolve_models(std::vector<std::string>{}, Mode::parse);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ParseMode, Texts) {
  // Modes are trimmed, including no-break space and newline, and ASCII-lowercased. Two aliases are
  // accepted: text for ocr and extraction for extract.
  const std::pair<std::string_view, Mode> good[] = {
      {"parse", Mode::parse},     {" TEXT ", Mode::ocr},         {"Ocr", Mode::ocr},
      {"Extraction", Mode::extract}, {"\u00a0extract\n", Mode::extract},
  };
  for (auto [text, mode] : good) {
    auto m = parse_mode(text);
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(*m, mode) << text;
  }
  // Unlike model refusals, these are input errors. The message shows the trimmed, lowercased text,
  // so blank input appears as ''.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"pdf", "unknown mode 'pdf' (parse | ocr | extract)"},
      {"  ", "unknown mode '' (parse | ocr | extract)"},
      {" PARSING ", "unknown mode 'parsing' (parse | ocr | extract)"},
  };
  for (auto [text, message] : bad) {
    auto m = parse_mode(text);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_EQ(m.error(), input_error(std::string(message)));
  }
}

TEST(Registry, ListingsAndCounts) {
  auto all = all_model_ids();
  // 79 is the sum of the per-provider model counts in Records. The set check proves that no id
  // repeats.
  ASSERT_EQ(all.size(), 79u);
  EXPECT_EQ(all.front(), "reducto/standard");
  EXPECT_EQ(all.back(), "vllm/dots.mocr");
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 79u);

  // A model may serve several modes, so these counts overlap and together exceed 79.
  EXPECT_EQ(model_ids_for_mode(Mode::parse).size(), 67u);
  EXPECT_EQ(model_ids_for_mode(Mode::ocr).size(), 69u);
  auto extract = model_ids_for_mode(Mode::extract);
  ASSERT_EQ(extract.size(), 39u);
  // Listings keep registry order. The last extract id is not from the last provider, because the
  // providers after it have no extract model, as DefaultsPerMode shows.
  EXPECT_EQ(extract.front(), "reducto/extract");
  EXPECT_EQ(extract.back(), "google_documentai/prebuilt");

  // Lookup takes only the exact canonical name, with no case folding, trimming or aliases. It
  // returns a pointer into PROVIDERS or nullptr.
  EXPECT_EQ(find_provider_info("reducto"), &PROVIDERS[0]);
  EXPECT_EQ(find_provider_info("Reducto"), nullptr);
  EXPECT_EQ(find_provider_info(" reducto"), nullptr);
  EXPECT_EQ(find_provider_info("claude"), nullptr);
}

TEST(Registry, Records) {
  struct Expect {
    std::string_view name, display, env_var;
    size_t models;
  };
  const Expect expect[] = {
      {"reducto", "Reducto", "REDUCTO_API_KEY", 5},
      {"extend", "Extend", "EXTEND_API_KEY", 5},
      {"llamaparse", "LlamaParse (LlamaCloud)", "LLAMA_API_KEY", 4},
      {"mistral", "Mistral Document AI", "MISTRAL_API_KEY", 4},
      {"azure", "Azure AI Document Intelligence", "AZURE_DOCUMENT_INTELLIGENCE_KEY", 7},
      {"textract", "AWS Textract", "AWS_ACCESS_KEY_ID", 4},
      {"gemini", "Google Gemini", "GEMINI_API_KEY", 8},
      {"openai", "OpenAI", "OPENAI_API_KEY", 5},
      {"anthropic", "Anthropic (Claude)", "ANTHROPIC_API_KEY", 5},
      {"mathpix", "Mathpix", "MATHPIX_APP_KEY", 2},
      {"datalab", "Datalab (Marker)", "DATALAB_API_KEY", 3},
      {"unstructured", "Unstructured", "UNSTRUCTURED_API_KEY", 3},
      {"upstage", "Upstage Document Parse", "UPSTAGE_API_KEY", 2},
      {"landingai", "Landing AI (Agentic Document Extraction)", "LANDINGAI_API_KEY", 1},
      {"google_documentai", "Google Cloud Document AI", "GOOGLE_DOCUMENTAI_ACCESS_TOKEN", 4},
      {"zorvane", "Zorvane", "ZOR_VANE_API_KEY", 11},
      {"tesseract", "Tesseract (local)", "", 1},
      {"docling", "Docling (docling-serve, self-hosted)", "DOCLING_API_KEY", 1},
      {"paddleocr", "PaddleOCR (PaddleX serving, self-hosted)", "", 2},
      {"vllm", "vLLM (OpenAI-compatible server, self-hosted)", "VLLM_API_KEY", 2},
  };
  // Rows are matched by index, so both tables must list providers in the same order.
  ASSERT_EQ(PROVIDERS.size(), std::size(expect));
  for (size_t i = 0; i < PROVIDERS.size(); ++i) {
    const ProviderInfo& p = PROVIDERS[i];
    SCOPED_TRACE(std::string(p.name));
    EXPECT_EQ(p.name, expect[i].name);
    EXPECT_EQ(p.display_name, expect[i].display);
    // An empty env_var marks a provider that needs no key.
    EXPECT_EQ(p.env_var, expect[i].env_var);
    EXPECT_EQ(p.models.size(), expect[i].models);
    EXPECT_EQ(p.base_url.empty(), p.name == "tesseract");
    EXPECT_FALSE(p.docs.empty());
    std::set<std::string_view> names;
    for (const ModelInfo& m : p.models) {
      SCOPED_TRACE(std::string(m.model));
      EXPECT_EQ(m.provider, p.name);
      EXPECT_TRUE(names.insert(m.model).second) << "repeated model name";
      // Model names must be lowercase, because references are lowercased before matching, and
      // unique within their provider. Only the routing provider's names carry a slash-separated
      // vendor prefix.
      EXPECT_EQ(m.model, ascii_lower(m.model));
      EXPECT_EQ(m.model.find('/') != std::string_view::npos, p.name == "zorvane");
      // Descriptions are single lines of 23 to 101 characters, and each model serves at least one
      // mode.
      EXPECT_GE(m.description.size(), 23u);
      EXPECT_LE(m.description.size(), 101u);
      EXPECT_EQ(m.description.find('\n'), std::string_view::npos);
      EXPECT_FALSE(m.modes.empty());
      if (p.name == "zorvane") EXPECT_NE(m.description.find("through Zorvane"), std::string_view::npos);
    }
  }
  // The first stored mode matters, because mismatch messages list a model's modes in stored order.
  EXPECT_EQ(find_provider_info("paddleocr")->models[0].modes.front(), Mode::ocr);
  EXPECT_EQ(find_provider_info("tesseract")->models[0].modes.front(), Mode::ocr);
  // Models are fetched by index, so reordering a provider's models changes which description is
  // checked.
  EXPECT_EQ(find_provider_info("reducto")->models[1].description,
            "Reducto Parse with settings.model=r-1 (newest model, cheaper)");
  EXPECT_EQ(find_provider_info("azure")->models[0].description,
            "Azure prebuilt-read: native OCR, words/lines with confidence (cheapest)");
  EXPECT_EQ(find_provider_info("datalab")->models[1].description,
            "Datalab Convert mode=balanced (Datalab's recommended default)");
}

// What a bare provider reference resolves to, per mode and with no mode;
// empty means refused.
TEST(Registry, DefaultsPerMode) {
  // One row per provider giving the model chosen for parse, ocr, extract and no mode. In every row
  // the no-mode column equals the ocr column.
  struct Row {
    std::string_view provider, parse, ocr, extract, none;
  };
  const Row rows[] = {
      {"reducto", "standard", "standard", "extract", "standard"},
      {"extend", "parse_performance", "parse_performance", "extraction_performance", "parse_performance"},
      {"llamaparse", "cost_effective", "cost_effective", "cost_effective", "cost_effective"},
      {"mistral", "ocr-latest", "ocr-latest", "ocr-latest", "ocr-latest"},
      {"azure", "layout", "read", "invoice", "read"},
      {"textract", "layout", "detect-text", "queries", "detect-text"},
      {"gemini", "2.5-flash", "2.5-flash", "2.5-flash", "2.5-flash"},
      {"openai", "gpt-5.6-luna", "gpt-5.6-luna", "gpt-5.6-luna", "gpt-5.6-luna"},
      {"anthropic", "claude-sonnet-5", "claude-sonnet-5", "claude-sonnet-5", "claude-sonnet-5"},
      {"mathpix", "pdf", "pdf", "", "pdf"},
      {"datalab", "balanced", "balanced", "", "balanced"},
      {"unstructured", "hi_res", "hi_res", "", "hi_res"},
      {"upstage", "document-parse", "document-parse", "", "document-parse"},
      {"landingai", "dpt-2", "dpt-2", "dpt-2", "dpt-2"},
      {"google_documentai", "ocr", "ocr", "form", "ocr"},
      {"zorvane", "google/gemini-3.8-flash-low", "google/gemini-3.8-flash-low", "",
       "google/gemini-3.8-flash-low"},
      {"tesseract", "default", "default", "", "default"},
      {"docling", "default", "default", "", "default"},
      {"paddleocr", "default", "default", "", "default"},
      {"vllm", "infinity-parser2-flash", "infinity-parser2-flash", "", "infinity-parser2-flash"},
  };
  // Rows are looked up by name, so only their count has to match PROVIDERS, not their order.
  ASSERT_EQ(std::size(rows), PROVIDERS.size());
  for (const Row& row : rows) {
    const std::pair<std::optional<Mode>, std::string_view> want[] = {
        {Mode::parse, row.parse}, {Mode::ocr, row.ocr}, {Mode::extract, row.extract},
        {std::nullopt, row.none}};
    for (auto [mode, model] : want) {
      SCOPED_TRACE(std::string(row.provider) + " " +
                   std::string(mode ? mode_name(*mode) : "no mode"));
      auto r = resolve_model(row.provider, mode);
      if (model.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::unsupported_model);
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, ResolvedModel(std::string(row.provider), std::string(model)));
      }
    }
  }
}

// The registry and the built-in price list describe the same models: an id
// has a price for a mode exactly when its model serves that mode.
TEST(Registry, EveryModelPricedForItsModes) {
  // default_price_table can fail, so the table must load before any id is checked.
  auto table = default_price_table();
  ASSERT_TRUE(table.has_value()) << table.error().message;
  std::set<std::string> ids;
  for (const ProviderInfo& p : PROVIDERS) {
    for (const ModelInfo& m : p.models) {
      const std::string id = canonical_model_id(p.name, m.model);
      ids.insert(id);
      auto it = table->find(id);
      ASSERT_NE(it, table->end()) << id;
      const PriceEntry& e = it->second;
      auto serves = [&](Mode mode) {
        return std::ranges::find(m.modes, mode) != m.modes.end();
      };
      // A price for a mode must exist exactly when the model lists that mode; an extra or a
      // missing price fails.
      EXPECT_EQ(e.parse.has_value(), serves(Mode::parse)) << id;
      EXPECT_EQ(e.ocr.has_value(), serves(Mode::ocr)) << id;
      EXPECT_EQ(e.extract.has_value(), serves(Mode::extract)) << id;
    }
  }
  // In the reverse direction, a priced id with no registry model fails, so adding or removing a
  // model means changing both lists.
  for (const auto& [id, entry] : *table) EXPECT_TRUE(ids.contains(id)) << id << " not registered";
}

TEST(FormatModelIds, Pairs) {
  const std::vector<ResolvedModel> pairs = {{"reducto", "standard"},
                                            {"zorvane", "openai/gpt-6-luna"}};
  // The model is appended after one slash without escaping, so a model that contains a slash
  // yields an id with two.
  EXPECT_EQ(format_model_ids(pairs),
            (std::vector<std::string>{"reducto/standard", "zorvane/openai/gpt-6-luna"}));
  EXPECT_TRUE(format_model_ids(std::vector<ResolvedModel>{}).empty());
}

}  // namespace
}  // namespace vantorel

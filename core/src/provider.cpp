/*
 * Builds the table that maps each provider id to its implementation and gives the base behaviour
 * every implementation inherits. Provider's default operations either reuse the implementation's
 * own parse (ocr) or fail with unsupported_model errors tagged with the provider id. Two adapters
 * fill table rows: FunctionProvider routes each operation to a supplied function pointer or, when
 * the pointer is null, to the base; PlannedProvider refuses the operations it is told it owns.
 * provider_for_id scans the rows and, only while a test override exists, consults an override map
 * under a mutex. The input loader and describer are free helpers used by the operations.
 */
#include "provider.hpp"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <variant>

#include "builders.hpp"
#include "providers/docling/docling.hpp"
#include "providers/paddleocr/paddleocr.hpp"
#include "providers/reducto/reducto.hpp"
#include "providers/tesseract/tesseract.hpp"
#include "strings.hpp"

namespace vantorel {

// Factories for the rows of table(); each runs once, the first time table() is called.
ProviderHandle vllm_provider();
ProviderHandle paddleocr_provider();
ProviderHandle docling_provider();
ProviderHandle tesseract_provider();
ProviderHandle zorvane_provider();
ProviderHandle google_documentai_provider();
ProviderHandle landingai_provider();
ProviderHandle upstage_provider();
ProviderHandle unstructured_provider();
ProviderHandle datalab_provider();
ProviderHandle mathpix_provider();
ProviderHandle anthropic_provider();
ProviderHandle openai_provider();
ProviderHandle gemini_provider();
ProviderHandle textract_provider();
ProviderHandle azure_provider();
ProviderHandle mistral_provider();
ProviderHandle llamaparse_provider();
ProviderHandle extend_provider();
ProviderHandle reducto_provider();

// Calls parse through the virtual interface, so a subclass's own parse is what runs; a parse error
// is passed on unchanged and only a success is converted to text.
Task<Result<TextResponse>> ocr_via_parse(const Provider& self, DocumentRequest request,
                                         std::string model) {
  auto parsed = co_await self.parse(std::move(request), std::move(model));
  if (!parsed) co_return fail(std::move(parsed.error()));
  co_return text_response_from_parse(*parsed);
}

// Not a coroutine itself: it hands back the task from ocr_via_parse, which keeps a reference to
// *this while it runs.
Task<Result<TextResponse>> Provider::ocr(DocumentRequest request, std::string model) const {
  return ocr_via_parse(*this, std::move(request), std::move(model));
}

// A coroutine, so the refusal arrives when the task is awaited rather than when it is called.
Task<Result<ExtractResponse>> Provider::extract(ExtractRequest, std::string model) const {
  co_return fail(unsupported_mode_error(name(), model, Mode::extract));
}

Task<Result<JobHandle>> Provider::submit(DocumentRequest, std::string model) const {
  co_return fail(no_job_api_error(name(), model));
}

Task<Result<RetrieveStatus>> Provider::retrieve(JobHandle, DocumentRequest,
                                                std::string model) const {
  co_return fail(no_job_api_error(name(), model));
}

Result<WebhookResult> Provider::parse_webhook(std::string_view model, const Json&) const {
  return fail(no_job_api_error(name(), model));
}

// Every error built here is unsupported_model and carries the provider id in e.provider, so
// callers can tell which row refused.
Error unsupported_mode_error(std::string_view provider_id, std::string_view model, Mode mode) {
  Error e = make_error(ErrorKind::unsupported_model,
                       std::string(provider_id) + "/" + std::string(model) +
                           " does not implement mode '" + std::string(mode_name(mode)) + "'");
  e.provider = std::string(provider_id);
  return e;
}

// The same refusal serves submit, retrieve and parse_webhook of every implementation without a job
// API.
Error no_job_api_error(std::string_view provider_id, std::string_view model) {
  Error e = make_error(ErrorKind::unsupported_model,
                       std::string(provider_id) + "/" + std::string(model) +
                           " has no asynchronous job API in Vantorel; use parse() (providers "
                           "with jobs: reducto, extend, llamaparse, zorvane)");
  e.provider = std::string(provider_id);
  return e;
}

Error provider_unavailable_error(std::string_view provider_id) {
  Error e = make_error(ErrorKind::unsupported_model,
                       std::string(provider_id) + ": provider not available in this build");
  e.provider = std::string(provider_id);
  return e;
}

namespace {

// A row whose client is not built yet: its own operations refuse with
// provider_unavailable_error, the others are the base ones, so the table
// already answers as it will once the client lands.
class PlannedProvider final : public Provider {
 public:
  // own is a mask of OwnOperations; id is kept as a view, so its characters must outlive the
  // object.
  PlannedProvider(std::string_view id, unsigned own) : id_(id), own_(own) {}

  std::string_view name() const override { return id_; }

  Task<Result<ParseResponse>> parse(DocumentRequest, std::string) const override {
    co_return fail(provider_unavailable_error(id_));
  }

  // With own = kOwnExtract, ocr falls through to the base ocr, which runs this class's parse,
  // which refuses too, so ocr still ends in provider_unavailable_error, only by way of parse.
  Task<Result<TextResponse>> ocr(DocumentRequest request, std::string model) const override {
    // ocr is not a coroutine and cannot co_return, so the refusal comes from the unavailable<T>()
    // coroutine instead.
    if (own_ & kOwnOcr) return unavailable<TextResponse>();
    return Provider::ocr(std::move(request), std::move(model));
  }

  Task<Result<ExtractResponse>> extract(ExtractRequest request,
                                        std::string model) const override {
    if (own_ & kOwnExtract) return unavailable<ExtractResponse>();
    return Provider::extract(std::move(request), std::move(model));
  }

  Task<Result<JobHandle>> submit(DocumentRequest request, std::string model) const override {
    if (own_ & kOwnJobs) return unavailable<JobHandle>();
    return Provider::submit(std::move(request), std::move(model));
  }

  Task<Result<RetrieveStatus>> retrieve(JobHandle job, DocumentRequest request,
                                        std::string model) const override {
    if (own_ & kOwnJobs) return unavailable<RetrieveStatus>();
    return Provider::retrieve(std::move(job), std::move(request), std::move(model));
  }

  Result<WebhookResult> parse_webhook(std::string_view model,
                                      const Json& payload) const override {
    // Synchronous, so the error is returned directly rather than through a task.
    if (own_ & kOwnJobs) return fail(provider_unavailable_error(id_));
    return Provider::parse_webhook(model, payload);
  }

 private:
  // One refusal coroutine for each result type the overrides need.
  template <class T>
  Task<Result<T>> unavailable() const {
    co_return fail(provider_unavailable_error(id_));
  }

  std::string_view id_;
  unsigned own_;
};

}  // namespace

namespace {

class FunctionProvider final : public Provider {
 public:
  // The struct holds only a view and function pointers, so a copy is cheap; parse is called
  // without a null check, which is why provider_from_functions requires it.
  explicit FunctionProvider(ProviderFunctions f) : f_(f) {}

  std::string_view name() const override { return f_.id; }

  Task<Result<ParseResponse>> parse(DocumentRequest request, std::string model) const override {
    return f_.parse(std::move(request), std::move(model));
  }
  Task<Result<TextResponse>> ocr(DocumentRequest request, std::string model) const override {
    // A null pointer means the operation is not the provider's own, so the base behaviour answers.
    if (f_.ocr) return f_.ocr(std::move(request), std::move(model));
    return Provider::ocr(std::move(request), std::move(model));
  }
  Task<Result<ExtractResponse>> extract(ExtractRequest request, std::string model) const override {
    if (f_.extract) return f_.extract(std::move(request), std::move(model));
    return Provider::extract(std::move(request), std::move(model));
  }
  Task<Result<JobHandle>> submit(DocumentRequest request, std::string model) const override {
    if (f_.submit) return f_.submit(std::move(request), std::move(model));
    return Provider::submit(std::move(request), std::move(model));
  }
  Task<Result<RetrieveStatus>> retrieve(JobHandle job, DocumentRequest request,
                                        std::string model) const override {
    if (f_.retrieve) return f_.retrieve(std::move(job), std::move(request), std::move(model));
    return Provider::retrieve(std::move(job), std::move(request), std::move(model));
  }
  Result<WebhookResult> parse_webhook(std::string_view model, const Json& payload) const override {
    if (f_.parse_webhook) return f_.parse_webhook(model, payload);
    return Provider::parse_webhook(model, payload);
  }

 private:
  ProviderFunctions f_;
};

}  // namespace

ProviderHandle provider_from_functions(ProviderFunctions functions) {
  // Handles point to const objects, so every operation runs through the const interface.
  return std::make_shared<const FunctionProvider>(functions);
}

ProviderHandle planned_provider(std::string_view id, unsigned own) {
  return std::make_shared<const PlannedProvider>(id, own);
}

namespace {

struct Row {
  std::string_view id;
  ProviderHandle handle;
};

// One row per registry provider. Each provider's file defines its
// `{id}_provider()` in providers/{id}/; a provider not built yet would be a
// planned_provider().
const std::array<Row, 20>& table() {
  // A function-local static, initialised once on the first call, with C++ guaranteeing that only
  // one thread runs the initialisation; the row order is also the scan order of provider_for_id.
  static const std::array<Row, 20> rows = {{
      {"vllm", vllm_provider()},
      {"paddleocr", paddleocr_provider()},
      {"docling", docling_provider()},
      {"tesseract", tesseract_provider()},
      {"zorvane", zorvane_provider()},
      {"google_documentai", google_documentai_provider()},
      {"landingai", landingai_provider()},
      {"upstage", upstage_provider()},
      {"unstructured", unstructured_provider()},
      {"datalab", datalab_provider()},
      {"mathpix", mathpix_provider()},
      {"anthropic", anthropic_provider()},
      {"openai", openai_provider()},
      {"gemini", gemini_provider()},
      {"textract", textract_provider()},
      {"azure", azure_provider()},
      {"mistral", mistral_provider()},
      {"llamaparse", llamaparse_provider()},
      {"extend", extend_provider()},
      {"reducto", reducto_provider()},
  }};
  return rows;
}

// Test overrides; the flag keeps the lock off the normal path.
std::atomic<bool> g_has_overrides{false};
// Guards the override map and every change to g_has_overrides.
std::mutex g_overrides_mutex;
std::map<std::string, ProviderHandle, std::less<>>& overrides() {
  // std::less<> lets find take a string_view without building a std::string.
  static std::map<std::string, ProviderHandle, std::less<>> map;
  return map;
}

}  // namespace

// The override map is consulted only after a row matched, so an override for an id with no row is
// never served and that id still fails as unknown.
Result<ProviderHandle> provider_for_id(std::string_view id) {
  for (const Row& row : table()) {
    if (row.id != id) continue;
    // Acquire pairs with the release store in set_provider_for_tests, so once the flag reads true
    // the map's insertions are visible; while it is false no lock is taken.
    if (g_has_overrides.load(std::memory_order_acquire)) {
      std::lock_guard lock(g_overrides_mutex);
      auto it = overrides().find(id);
      if (it != overrides().end()) return it->second;
    }
    return row.handle;
  }
  // The id is unknown only after all 20 rows fail to match byte for byte.
  return fail(make_error(ErrorKind::unsupported_model,
                         "unknown provider '" + quote_for_message(id) + "'"));
}

void set_provider_for_tests(std::string_view id, ProviderHandle provider) {
  std::lock_guard lock(g_overrides_mutex);
  // insert_or_assign replaces an earlier override for the same id; a null handle removes it, and
  // removing an absent id changes nothing.
  if (provider)
    overrides().insert_or_assign(std::string(id), std::move(provider));
  else if (auto it = overrides().find(id); it != overrides().end())
    overrides().erase(it);
  // Recomputed under the lock, so removing the last override puts lookups back on the lock-free
  // path.
  g_has_overrides.store(!overrides().empty(), std::memory_order_release);
}

// Only a path input leaves the calling thread; bytes and URL inputs are handled inline and get no
// deadline.
Task<Result<LoadedDocument>> load_bytes(DocumentInput input, std::optional<Deadline> deadline) {
  if (std::holds_alternative<PathInput>(input))
    co_return co_await run_blocking([&input, &deadline] {
      // The deadline is passed as a pointer, nullptr meaning no limit.
      return load_bytes_blocking(input, deadline ? &*deadline : nullptr);
    });
  co_return load_bytes_blocking(input);
}

std::string describe_input(const DocumentInput& input) {
  // The variant has three alternatives, so once path and URL are ruled out std::get<BytesInput>
  // matches.
  if (const auto* p = std::get_if<PathInput>(&input)) return path_for_message(p->path);
  if (const auto* u = std::get_if<UrlInput>(&input)) return url_for_message(u->url);
  const auto& b = std::get<BytesInput>(input);
  // A null data pointer counts as 0 bytes, so an input with a 1024-byte buffer reads as the quoted
  // file name followed by " (1024 bytes)".
  size_t n = b.data ? b.data->size() : 0;
  return quote_for_message(b.filename) + " (" + std::to_string(n) + " bytes)";
}

}  // namespace vantorel

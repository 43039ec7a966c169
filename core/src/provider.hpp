// The provider interface, its base operations, the table of the twenty
// implementations by provider id, and the document loader beside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "document.hpp"
#include "error.hpp"
#include "json.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {

// One stateless implementation per provider. The asynchronous operations are
// coroutines that own copies of their arguments, so the caller may drop its
// request as soon as the operation has started; destroying a pending
// operation abandons it at its current wait. The model name is the part of
// the canonical id after its first "/". Only the entry points (and the base
// ocr, which runs the same implementation's parse) call these.
class Provider {
 public:
  virtual ~Provider() = default;

  // The provider id, equal to the id of its row in the table.
  virtual std::string_view name() const = 0;

  virtual Task<Result<ParseResponse>> parse(DocumentRequest request, std::string model) const = 0;

  // Base: this implementation's parse converted to an OCR result.
  virtual Task<Result<TextResponse>> ocr(DocumentRequest request, std::string model) const;

  // Base: refuses the mode.
  virtual Task<Result<ExtractResponse>> extract(ExtractRequest request, std::string model) const;

  // Base: no job API.
  virtual Task<Result<JobHandle>> submit(DocumentRequest request, std::string model) const;

  // Base: no job API. `request` is the one rebuilt from the job.
  virtual Task<Result<RetrieveStatus>> retrieve(JobHandle job, DocumentRequest request,
                                                std::string model) const;

  // Synchronous, no network. Base: no job API, whatever the payload.
  virtual Result<WebhookResult> parse_webhook(std::string_view model, const Json& payload) const;
};

using ProviderHandle = std::shared_ptr<const Provider>;

// The base ocr, for implementations that convert their parse for some models
// only. `self` must outlive the operation (implementations are static).
Task<Result<TextResponse>> ocr_via_parse(const Provider& self, DocumentRequest request,
                                         std::string model);

// "{id}/{model} does not implement mode '{mode}'", unsupported_model.
Error unsupported_mode_error(std::string_view provider_id, std::string_view model, Mode mode);

// "{id}/{model} has no asynchronous job API in Vantorel; use parse() ...",
// unsupported_model.
Error no_job_api_error(std::string_view provider_id, std::string_view model);

// What the own operations of a provider that is not built yet answer:
// "{id}: provider not available in this build", unsupported_model.
Error provider_unavailable_error(std::string_view provider_id);

// The operations a provider supplies itself, beyond parse.
enum OwnOperations : unsigned {
  kOwnOcr = 1,
  kOwnExtract = 2,
  kOwnJobs = 4,  // submit, retrieve and parse_webhook
};

// A row whose client is not built yet: its own operations (`own`) refuse
// with provider_unavailable_error, the others are the base ones, so the
// table already answers as it will once the client lands. `id` must be a
// literal (it is kept as a view).
ProviderHandle planned_provider(std::string_view id, unsigned own);

// A provider made of free functions: the operations given are its own, the
// others (left null) the base ones. `id` must be a literal.
struct ProviderFunctions {
  std::string_view id;
  Task<Result<ParseResponse>> (*parse)(DocumentRequest, std::string) = nullptr;
  Task<Result<TextResponse>> (*ocr)(DocumentRequest, std::string) = nullptr;
  Task<Result<ExtractResponse>> (*extract)(ExtractRequest, std::string) = nullptr;
  Task<Result<JobHandle>> (*submit)(DocumentRequest, std::string) = nullptr;
  Task<Result<RetrieveStatus>> (*retrieve)(JobHandle, DocumentRequest, std::string) = nullptr;
  Result<WebhookResult> (*parse_webhook)(std::string_view, const Json&) = nullptr;
};

// `functions.parse` must be set.
ProviderHandle provider_from_functions(ProviderFunctions functions);

// The implementation whose id equals `id` byte for byte; otherwise
// unsupported_model "unknown provider '{id}'". A new handle on every call.
Result<ProviderHandle> provider_for_id(std::string_view id);

// Test hook: serve `id` with `provider` instead of its row (which must
// exist); an empty handle restores the row.
void set_provider_for_tests(std::string_view id, ProviderHandle provider);

// The document's bytes (path and bytes inputs) or nothing (a URL input,
// only checked). A path is read on the runtime's blocking pool; given the
// call's deadline, the read stops once it has passed.
Task<Result<LoadedDocument>> load_bytes(DocumentInput input,
                                        std::optional<Deadline> deadline = std::nullopt);

// Short text of the input for log events: the path, the URL without its
// query, fragment and user-info, or "{file name} ({n} bytes)".
std::string describe_input(const DocumentInput& input);

}  // namespace vantorel

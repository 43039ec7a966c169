// The Upstage provider: Document Parse as one synchronous request, or as an
// asynchronous request polled to completion whose result batches are
// downloaded and merged; elements become typed blocks on pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "http.hpp"
#include "options.hpp"
#include "provider.hpp"
#include "providers/upstage/upstage_records.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kUpstageId = "upstage";
inline constexpr std::string_view kUpstageLogTarget = "vantorel_core::providers::upstage";

// The implementation of provider "upstage" for the table.
ProviderHandle upstage_provider();

// ---- Client ------------------------------------------------------------------

Task<Result<ParseResponse>> upstage_parse(DocumentRequest request, std::string model);

// model, output_formats, ocr, coordinates, then the provider_options
// (less "async") merged in. Fails for a model other than the two served.
Result<FormFields> upstage_form_fields(const DocumentRequest& request, std::string_view model);

// True when provider_options is an object whose "async" is the value true.
bool upstage_wants_async(const DocumentRequest& request);

// One multipart POST: the text fields in order, then the file part
// "document"; Bearer key, accept JSON, the time left as its time-out.
HttpRequest upstage_build_request(const FormFields& fields, const ByteBuffer& document,
                                  const DocumentInput& input, std::string url,
                                  std::string_view api_key, const Deadline& deadline);

// ---- Elements and conversion -------------------------------------------------

struct UpstageBatchResult {
  upstage::Batch batch;
  upstage::DigitizationResult result;
};

// One result from the batches (in processing order): pages shifted by each
// batch's start page, document contents joined, model and page count from
// the status reply.
upstage::DigitizationResult upstage_merge_batches(const upstage::AsyncStatus& status,
                                                  const std::vector<UpstageBatchResult>& batches);

Block upstage_element_block(const upstage::Element& element, OutputKind output);

// Blocks, pages (with the document content as a fallback page), usage,
// metadata, the caller's page selection and raw.
Result<ParseResponse> upstage_convert(const upstage::DigitizationResult& result,
                                      const DocumentRequest& request, std::string_view model,
                                      std::optional<std::string> request_id);

}  // namespace vantorel

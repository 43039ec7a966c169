// The Textract provider: signed JSON 1.1 calls with the document's bytes, or
// an asynchronous job on an S3 object, and the block graph turned into OCR
// pages, layout blocks, or extracted fields (queries and forms).
//
// The building blocks take the operation's configuration by reference: they
// are awaited by the operation that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "http.hpp"
#include "json.hpp"
#include "options.hpp"
#include "provider.hpp"
#include "providers/textract/textract_records.hpp"
#include "records.hpp"
#include "retry.hpp"
#include "runtime.hpp"

namespace vantorel {

inline constexpr std::string_view kTextractId = "textract";
inline constexpr std::string_view kTextractLogTarget = "vantorel_core::providers::textract";
inline constexpr std::string_view kTextractBaseUrlVar = "TEXTRACT_BASE_URL";

// Built once per operation, before the document is loaded; read-only after.
struct TextractConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::string region;
  std::string endpoint;  // the base URL followed by "/"
  std::string host;      // host, with ":" and the port when not the default
  std::string path;      // path of the endpoint, "/" at least
  std::optional<PageSelection> pages;
  RetryPolicy retry;     // 500 ms base, 20 s cap, the request's max_retries
  Deadline deadline;
  std::optional<Json> s3_object;      // {"bucket", "name", ...}
  std::optional<Json> extra_options;  // provider_options less region and s3_object
  HttpClient* client = nullptr;
};

// The implementation of provider "textract" for the table.
ProviderHandle textract_provider();

// Credentials (key id from api_key or AWS_ACCESS_KEY_ID, the secret only
// from AWS_SECRET_ACCESS_KEY), region, endpoint (https, or http to a
// loopback host), S3 object, other options, pages, retry and deadline.
Result<TextractConfig> textract_config(const DocumentRequest& request);

// The headers of one signed request: x-amz-date, x-amz-content-sha256,
// authorization, and x-amz-security-token with a session token.
std::vector<HttpHeader> sigv4_sign(const TextractConfig& config, std::string_view target,
                                   std::string_view body, std::chrono::sys_seconds now);

// ---- Calls ------------------------------------------------------------------

// The blocks of one analysis, restricted to the selected pages.
struct TextractAnalysis {
  std::vector<textract::WireBlock> blocks;
  std::vector<Json> warnings;
  std::vector<std::string> feature_types;
  std::optional<std::string> model_version;
  std::optional<std::string> job_id;
  std::uint32_t pages = 0;  // DocumentMetadata.Pages of the document
};

// Synchronous call with the document's bytes, or the asynchronous job when
// the configuration names an S3 object. Empty feature types mean text
// detection; `queries` only for the queries model.
Task<Result<TextractAnalysis>> textract_analyze_document(const TextractConfig& config,
                                                         const DocumentRequest& request,
                                                         std::vector<std::string> feature_types,
                                                         std::optional<Json> queries);

// The error of a non-2xx Textract reply: its "__type" (or "code") after the
// last '#' or '.' picks the kind.
Error textract_api_error(std::uint16_t status, std::string_view body);

// Page objects of a PDF ("/Type /Page"), else its largest "/Count"; none
// when the bytes are not a PDF or neither is found.
std::optional<std::uint32_t> textract_pdf_page_count(std::string_view bytes);

// The refusal of a multi-page document on the synchronous operations; a
// count of 2 or more is named in the message.
Error textract_single_page_error(std::uint32_t count);

// Start, poll until the job leaves IN_PROGRESS, gather every result page.
Task<Result<TextractAnalysis>> textract_poll_job(const TextractConfig& config, Json start_body,
                                                 std::string start_operation,
                                                 std::string get_operation);

// One retried Get exchange.
Task<Result<textract::GetResponse>> textract_get_job_results(const TextractConfig& config,
                                                             std::string target, Json body);

// ---- Conversion ---------------------------------------------------------------

// The analysis shaped like a Textract reply, rebuilt from the records.
Json textract_raw_json(const TextractAnalysis& analysis);

// textract_region, and the model version, feature types and warnings when
// there are any.
void textract_metadata(const TextractAnalysis& analysis, JsonMap& metadata,
                       std::string_view region);

// Id to block; a later block with the same Id wins. Holds pointers into the
// blocks it was built from. Open addressing over (hash, block) slots: a
// reply of thousands of pages has hundreds of thousands of blocks, and a
// lookup then costs one slot and the block it names rather than a bucket
// and a chain of nodes.
class TextractBlockIndex {
 public:
  explicit TextractBlockIndex(const std::vector<textract::WireBlock>& blocks);
  const textract::WireBlock* find(std::string_view id) const;

 private:
  struct Slot {
    std::size_t hash = 0;
    const textract::WireBlock* block = nullptr;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

TextractBlockIndex textract_block_index(const std::vector<textract::WireBlock>& blocks);

// WORD texts and selection marks ("[x]", "[ ]") of the first CHILD list,
// joined by " ".
std::string textract_child_text(const std::vector<textract::Relationship>& relationships,
                                const TextractBlockIndex& index);

// Pipe-table markdown of a TABLE block's cells; "" when none can be built.
std::string textract_table_markdown(const std::vector<textract::Relationship>& relationships,
                                    const TextractBlockIndex& index);

// The text pieces of a layout block: its lines, and one piece per nested
// layout block (down to four levels).
std::vector<std::string> textract_layout_text(const textract::WireBlock& block,
                                              const TextractBlockIndex& index,
                                              std::uint8_t depth);

// The alias of a schema property in a query: [A-Za-z0-9._:-], other
// characters "_", outer "_" trimmed, "field" when empty, 200 at most.
std::string textract_query_alias(std::string_view name);

// An answer typed by the property's schema type (integer, number, boolean);
// a text that does not read as that type stays a string.
Json textract_typed_answer(std::string_view text, const Json* schema);

Task<Result<TextResponse>> textract_ocr(DocumentRequest request, std::string model);
Task<Result<ParseResponse>> textract_parse(DocumentRequest request, std::string model);
Task<Result<ExtractResponse>> textract_extract(ExtractRequest request, std::string model);

}  // namespace vantorel

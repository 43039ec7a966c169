/*
 * Sends documents to a PaddleOCR serving endpoint and maps its replies onto parse and OCR
 * responses. paddleocr_parse posts to /layout-parsing and groups layout blocks into pages, while
 * paddleocr_ocr posts to /ocr and builds text lines for each page. Both go through
 * paddleocr_post_pipeline, which sends a URL input as is or base64-encodes fetched bytes, merges
 * provider_options into the JSON body and retries until one deadline. paddleocr_read_response
 * turns the HTTP status and the body's errorCode into errors. The base URL comes from the request,
 * then from environment variables chosen by mode and model, then from the default. The caller's
 * page selection is applied after the reply, by position in the result list.
 */
#include "providers/paddleocr/paddleocr.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <variant>

#include "builders.hpp"
#include "document.hpp"
#include "http.hpp"
#include "local.hpp"
#include "options.hpp"
#include "providers/docling/docling.hpp"
#include "retry.hpp"
#include "strings.hpp"
#include "wire.hpp"

namespace vantorel {

using namespace std::chrono_literals;

namespace {

// Tags every error raised in this file with the paddleocr id, passing retryable on unchanged.
Error paddleocr_error(ErrorKind kind, std::string message, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kPaddleocrId);
  return e;
}

// A variable that is set, valid text and not blank.
std::optional<std::string> usable_env(std::string_view name) {
  // std::getenv needs a NUL-terminated name, hence the copy into a std::string.
  const char* value = std::getenv(std::string(name).c_str());
  // Unset, invalid-UTF-8 or whitespace-only values count as absent, so the caller moves on to its
  // next variable.
  if (value == nullptr || !is_valid_utf8(value) || is_blank(value)) return std::nullopt;
  return std::string(value);
}

// Both pointers point into the reply Json. They stay valid only while that reply is alive and not
// moved, which is why the operations move the reply into raw last.
struct ResultList {
  const Json* entries = nullptr;
  const Json* data_info = nullptr;
};

// "/result/{key}" as a list, with "/result/dataInfo" beside it.
Result<ResultList> result_list(const Json& reply, std::string_view key) {
  ResultList out;
  const Json* result = json_member(reply, "result");
  out.entries = result ? json_member(*result, key) : nullptr;
  // A missing result, a missing key and a non-array value all give the same retryable provider
  // error, naming result.<key>.
  if (out.entries == nullptr || !out.entries->is_array())
    return fail(paddleocr_error(ErrorKind::provider,
                                "response has no result." + std::string(key), true));
  // dataInfo may be absent; the null pointer is then passed on to paddleocr_page_sizes as is.
  out.data_info = json_member(*result, "dataInfo");
  return out;
}

Result<std::optional<PageSelection>> read_selection(const DocumentRequest& request) {
  // No pages string means no selection, and kept() then keeps every page. A malformed string fails
  // the operation, but only after the server has already been called.
  if (!request.pages) return std::optional<PageSelection>();
  auto parsed = parse_page_selection(*request.pages);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::optional<PageSelection>(std::move(*parsed));
}

bool kept(const std::optional<PageSelection>& selection, std::uint32_t page) {
  return !selection || page_selected(*selection, page);
}

const Json& pruned_result(const Json& entry) {
  // A static null Json lets callers hold a reference even when an entry has no prunedResult.
  static const Json kNull;
  const Json* pruned = json_member(entry, "prunedResult");
  return pruned ? *pruned : kNull;
}

// Turns a zero-based index into a one-based page number, clamped at the uint32 maximum. For
// example, index 0 gives page 1, and index 4294967295 or above gives 4294967295.
std::uint32_t page_number_of(size_t index) {
  return index >= std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(index + 1);
}

}  // namespace

// ---- Client ----------------------------------------------------------------

std::string paddleocr_base_url(const DocumentRequest& request, Mode mode, std::string_view model) {
  std::string url;
  // An explicit base_url always wins. A blank one means the default, not an environment lookup.
  if (request.base_url) {
    url = is_blank(*request.base_url) ? std::string(kPaddleocrDefaultBaseUrl) : *request.base_url;
  } else {
    std::vector<std::string_view> vars;
    // Parse mode, or model vl, first tries the vl variable (for vl) or the parse variable, then
    // the shared variable. OCR mode with any other model tries only the shared variable. For
    // example, OCR with model vl tries the vl variable, then the shared one.
    if (mode == Mode::parse || model == "vl")
      vars.push_back(model == "vl" ? kPaddleocrVlBaseUrlVar : kPaddleocrParseBaseUrlVar);
    vars.push_back(kPaddleocrBaseUrlVar);
    // The default stays if none of the variables is usable.
    url = std::string(kPaddleocrDefaultBaseUrl);
    for (std::string_view var : vars) {
      if (auto value = usable_env(var)) {
        url = std::move(*value);
        break;
      }
    }
  }
  return caller_base_url(std::move(url));
}

Error paddleocr_unreachable(Error error, std::string_view url) {
  // Only connection failures are rewritten into a retryable network error with start-up hints. Any
  // other transport error passes through unchanged.
  if (!is_connect_failure(error)) return error;
  return paddleocr_error(
      ErrorKind::network,
      "cannot reach PaddleOCR serving at " + url_for_message(url) + " (" + error.message +
          "); start it (`paddlex --serve --pipeline OCR` / `--pipeline PP-StructureV3` / "
          "`--pipeline PaddleOCR-VL`) or set " +
          std::string(kPaddleocrBaseUrlVar) + " / " + std::string(kPaddleocrParseBaseUrlVar) +
          " / " + std::string(kPaddleocrVlBaseUrlVar),
      true);
}

Result<Json> paddleocr_read_response(std::uint16_t status, std::string_view body) {
  // The body is parsed even on HTTP errors, so the server's errorCode and errorMsg can still shape
  // the error.
  auto parsed = read_json_value(body);
  std::int64_t error_code = 0;
  std::optional<std::string> error_msg;
  if (parsed && parsed->is_object()) {
    const Json* code = json_member(*parsed, "errorCode");
    // Only integer codes count. An unsigned code above the int64 maximum is left at 0, which means
    // no error.
    if (code != nullptr && code->is_number_integer()) {
      if (!code->is_number_unsigned())
        error_code = code->get<std::int64_t>();
      else if (code->get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        error_code = static_cast<std::int64_t>(code->get<std::uint64_t>());
    }
    const Json* msg = json_member(*parsed, "errorMsg");
    if (msg != nullptr && msg->is_string()) error_msg = msg->get<std::string>();
  }
  const bool ok_status = status >= 200 && status <= 299;
  if (error_code != 0 || !ok_status) {
    // A non-2xx HTTP status is handed on as is. On a 2xx with a nonzero errorCode, the code itself
    // is used when it fits 0..65535, otherwise 500. For example, 200 with errorCode 400 gives 400,
    // and 200 with errorCode 70000 gives 500.
    std::uint16_t handed = 500;
    if (!ok_status)
      handed = status;
    else if (error_code >= 0 && error_code <= 65535)
      handed = static_cast<std::uint16_t>(error_code);
    Json message = Json::object();
    // Uses errorMsg when it is non-empty, otherwise the raw body, passed through service_text with
    // 500. The result is wrapped as a {"message": ...} object for error_from_response.
    message["message"] = service_text(error_msg && !error_msg->empty() ? *error_msg : body, 500);
    return fail(error_from_response(kPaddleocrId, handed, to_json_text(message)));
  }
  // Reached only for a 2xx with errorCode 0 or no errorCode. A body that is not JSON, or has no
  // result object, is then a retryable provider error.
  if (!parsed)
    return fail(paddleocr_error(ErrorKind::provider,
                                "unexpected response (not JSON): " + body_snippet(body), true));
  const Json* result = json_member(*parsed, "result");
  if (result == nullptr || !result->is_object())
    return fail(paddleocr_error(ErrorKind::provider,
                                "response has no result object: " + body_snippet(body), true));
  return std::move(*parsed);
}

Task<Result<Json>> paddleocr_post_pipeline(const DocumentRequest& request, std::string url) {
  // One deadline covers fetching the input and every retry of the request.
  const Deadline deadline = start_deadline(request.timeout_secs);
  // Retry waits are bounded by 500 ms and 20 s, with the request's max_retries as the limit.
  const RetryPolicy retry{500ms, 20s, request.max_retries};

  Json body = Json::object();
  const std::string file_name = document_file_name(request.input);
  // fileType 0 marks a PDF and 1 an image. For a URL whose name shows neither, it stays unset and
  // no fileType key is sent.
  std::optional<int> file_type;
  if (const auto* u = std::get_if<UrlInput>(&request.input)) {
    // Only the name tells the kind; the server fetches the URL itself.
    InputKind kind = local_input_kind("", file_name);
    if (kind == InputKind::pdf) file_type = 0;
    if (kind == InputKind::image) file_type = 1;
    body["file"] = service_document_url(*u);
  } else {
    auto bytes = co_await local_fetch_input(std::string(kPaddleocrId), request.input, deadline);
    if (!bytes) co_return fail(std::move(bytes.error()));
    // A fetch that succeeds but holds no bytes is treated as empty data.
    const std::string_view data = *bytes ? std::string_view(**bytes) : std::string_view();
    InputKind kind = local_input_kind(data, file_name);
    // Local input that local_input_kind judges to be neither a PDF nor an image fails here, before
    // any request is sent.
    if (kind == InputKind::other)
      co_return fail(
          input_error("paddleocr reads images and PDFs only; '" + quote_for_message(file_name) + "' is neither"));
    file_type = kind == InputKind::pdf ? 0 : 1;
    body["file"] = base64_encode(data);
  }
  if (file_type) body["fileType"] = *file_type;
  // Set before the merge, so provider_options can override visualize, file or fileType.
  body["visualize"] = false;
  if (request.provider_options) {
    if (!request.provider_options->is_object())
      co_return fail(
          input_error("paddleocr: provider_options must be an object (request body fields)"));
    merge_json(body, *request.provider_options);
  }
  // The body is serialised once and the Json is dropped, so every retry reuses the same text
  // without keeping both copies in memory.
  const std::string body_text = to_json_text(body);
  body = Json();

  auto client = shared_http_client();
  if (!client) co_return fail(std::move(client.error()));
  HttpClient* http = *client;

  // Each attempt builds a new request whose timeout is whatever remains of the deadline. The
  // reference captures hold because send_with_retry is awaited right here.
  co_return co_await send_with_retry(
      std::string(kPaddleocrId), retry, deadline, [&]() -> Task<Result<Json>> {
        HttpRequest r;
        r.method = "POST";
        r.url = url;
        r.body = JsonBody{body_text};
        r.timeout = time_left(deadline);
        auto reply = co_await http->send(std::move(r));
        if (!reply) co_return fail(paddleocr_unreachable(std::move(reply.error()), url));
        // The body is made valid UTF-8 before it is parsed and before it is used in error text.
        co_return paddleocr_read_response(reply->status, to_valid_utf8(reply->body));
      });
}

// ---- Operations --------------------------------------------------------------

Task<Result<ParseResponse>> paddleocr_parse(DocumentRequest request, std::string model) {
  auto reply = co_await paddleocr_post_pipeline(
      request, paddleocr_base_url(request, Mode::parse, model) + "/layout-parsing");
  if (!reply) co_return fail(std::move(reply.error()));
  auto selection = read_selection(request);
  if (!selection) co_return fail(std::move(selection.error()));
  auto list = result_list(*reply, "layoutParsingResults");
  if (!list) co_return fail(std::move(list.error()));

  std::vector<Block> blocks;
  PageSizes sizes;
  std::vector<std::uint32_t> kept_pages;
  const Json& entries = *list->entries;
  // The i-th entry is taken as page i+1. Entries outside the selection are skipped before any
  // other work.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t page = page_number_of(i);
    if (!kept(*selection, page)) continue;
    kept_pages.push_back(page);
    const Json& pruned = pruned_result(entries[i]);
    auto size = paddleocr_page_sizes(list->data_info, i, pruned);
    // A page whose size cannot be read gets no entry in sizes, and its blocks are built with an
    // empty size.
    if (size) sizes[page] = *size;
    const Json* parsed = json_member(pruned, "parsing_res_list");
    if (parsed == nullptr || !parsed->is_array()) continue;
    for (const Json& element : *parsed)
      if (auto block = paddleocr_layout_block(element, size, page))
        blocks.push_back(std::move(*block));
  }
  // For text output, each block's content is replaced by its text. b.text is dereferenced, so
  // every block built above must carry text.
  if (request.output == OutputKind::text)
    for (Block& b : blocks) b.content = *b.text;

  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  // kept_pages lets add_empty_pages account for selected pages that produced no blocks.
  add_empty_pages(pages, kept_pages, sizes);

  Usage usage;
  // The page count is taken after selection, not from the number of entries the server sent.
  usage.pages = static_cast<std::uint32_t>(pages.size());
  auto response = new_parse_response(std::string(kPaddleocrId), "paddleocr/" + model,
                                     std::move(pages), usage);
  if (!response) co_return fail(std::move(response.error()));
  // Metadata is built from the full entry count, before selection.
  response->metadata = paddleocr_page_metadata(*reply, entries.size());
  // The reply is moved last, after every pointer into it has been used.
  if (request.include_raw) response->raw = std::move(*reply);
  co_return std::move(*response);
}

Task<Result<TextResponse>> paddleocr_ocr(DocumentRequest request, std::string model) {
  // For model vl, OCR goes through the layout-parsing path, and the parse result is converted to a
  // text response.
  if (model == "vl") {
    auto parsed = co_await paddleocr_parse(std::move(request), std::move(model));
    if (!parsed) co_return fail(std::move(parsed.error()));
    co_return text_response_from_parse(*parsed);
  }

  auto reply = co_await paddleocr_post_pipeline(
      request, paddleocr_base_url(request, Mode::ocr, model) + "/ocr");
  if (!reply) co_return fail(std::move(reply.error()));
  auto selection = read_selection(request);
  if (!selection) co_return fail(std::move(selection.error()));
  auto list = result_list(*reply, "ocrResults");
  if (!list) co_return fail(std::move(list.error()));

  std::vector<OcrPage> pages;
  const Json& entries = *list->entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t number = page_number_of(i);
    if (!kept(*selection, number)) continue;
    const Json& pruned = pruned_result(entries[i]);
    auto size = paddleocr_page_sizes(list->data_info, i, pruned);

    const Json* texts = json_member(pruned, "rec_texts");
    const Json* scores = json_member(pruned, "rec_scores");
    const Json* boxes = json_member(pruned, "rec_boxes");
    // rec_boxes is preferred; rec_polys is used only when rec_boxes is absent.
    if (boxes == nullptr) boxes = json_member(pruned, "rec_polys");
    // Values that are not arrays are dropped, so the size checks below can rely on arrays.
    if (texts != nullptr && !texts->is_array()) texts = nullptr;
    if (scores != nullptr && !scores->is_array()) scores = nullptr;
    if (boxes != nullptr && !boxes->is_array()) boxes = nullptr;

    OcrPage page;
    page.page_number = number;
    if (size) {
      page.width = size->first;
      page.height = size->second;
    }
    if (texts != nullptr) {
      // texts drives the loop, and boxes and scores are matched by the same index k. A shorter
      // boxes or scores list leaves bbox or confidence unset. Texts that are not strings, or are
      // blank, are skipped, but k still advances, so the three lists stay aligned.
      for (size_t k = 0; k < texts->size(); ++k) {
        const Json& t = (*texts)[k];
        if (!t.is_string()) continue;
        std::string_view trimmed = trim_space(t.get_ref<const std::string&>());
        if (trimmed.empty()) continue;
        TextSpan line;
        line.text = std::string(trimmed);
        if (boxes != nullptr && k < boxes->size())
          line.bbox = paddleocr_points_bbox((*boxes)[k], size);
        if (scores != nullptr && k < scores->size() && (*scores)[k].is_number())
          line.confidence = (*scores)[k].get<double>();
        page.lines.push_back(std::move(line));
      }
    }
    // Words are derived from the trimmed lines, and the page text is those lines joined with
    // newlines.
    page.words = paddleocr_line_words(page.lines);
    std::vector<std::string> line_texts;
    line_texts.reserve(page.lines.size());
    for (const TextSpan& line : page.lines) line_texts.push_back(line.text);
    page.text = join(line_texts, "\n");
    pages.push_back(std::move(page));
  }

  Usage usage;
  usage.pages = static_cast<std::uint32_t>(pages.size());
  auto response = new_text_response(std::string(kPaddleocrId), "paddleocr/" + model,
                                    std::move(pages), usage);
  if (!response) co_return fail(std::move(response.error()));
  response->metadata = paddleocr_page_metadata(*reply, entries.size());
  if (request.include_raw) response->raw = std::move(*reply);
  co_return std::move(*response);
}

// ---- The provider --------------------------------------------------------------

ProviderHandle paddleocr_provider() {
  // Only parse and ocr are given, so the handle offers no extract.
  return provider_from_functions({.id = kPaddleocrId,
                                  .parse = paddleocr_parse,
                                  .ocr = paddleocr_ocr});
}

}  // namespace vantorel

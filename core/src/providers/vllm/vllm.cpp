// The parse operation: pages as images (PDFs rendered by pdftoppm), one
// chat-completions request per page with a bounded, ordered window of
// requests in flight, and the page answers assembled into one result.
#include "providers/vllm/vllm.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "builders.hpp"
#include "document.hpp"
#include "http.hpp"
#include "options.hpp"
#include "strings.hpp"

namespace vantorel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Every error this file builds itself goes through here and carries the provider id kVllmId.
Error vllm_error(ErrorKind kind, std::string message, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kVllmId);
  return e;
}

// A non-negative JSON integer at `pointer`, else 0.
std::uint64_t token_count(const Json& reply, const char* pointer) {
  // The contains check keeps at() from being reached for a missing path. A float, string, negative
  // or absent value counts as 0; for example, prompt_tokens -3 gives 0.
  const Json::json_pointer ptr(pointer);
  if (!reply.contains(ptr)) return 0;
  const Json& v = reply.at(ptr);
  // Checked before is_number_integer so that a large unsigned count is read without going through
  // int64.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

// The whole file, or the system's reason it could not be read.
std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open or read. An empty file is a success with empty data.
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return data;
}

// One page sent under the retry rule; a reply without a first choice is
// not repeated.
Task<Result<VllmPageReply>> page_request(std::shared_ptr<const VllmConfig> config,
                                         HttpClient* client, VllmPageImage page) {
  // Serialised once, outside the retried lambda, so every attempt resends the same text.
  const std::string body = to_json_text(vllm_page_message(*config, page));
  auto reply = co_await send_with_retry(
      std::string(kVllmId), config->retry, config->deadline, [&]() -> Task<Result<Json>> {
        HttpRequest request;
        request.method = "POST";
        request.url = config->endpoint;
        // Recomputed on each attempt, so a later retry gets only the time the shared deadline has
        // left.
        request.timeout = time_left(config->deadline);
        if (config->api_key)
          request.headers.push_back({"Authorization", "Bearer " + *config->api_key});
        request.body = JsonBody{body};
        auto response = co_await client->send(std::move(request));
        if (!response)
          co_return fail(vllm_unreachable_error(std::move(response.error()), config->endpoint));
        co_return read_json<Json>(std::move(*response), kVllmId);
      });
  if (!reply) co_return fail(std::move(reply.error()));
  co_return vllm_read_reply(std::move(*reply), page);
}

// A page request running beside the call's own coroutine.
struct PageSlot {
  // Set once, by the spawned request's completion handler. It stays empty while the request runs,
  // which is how CancelRunning finds the requests to stop.
  std::optional<Result<VllmPageReply>> outcome;
  // Bound to the spawned coroutine, so emitting on it cancels that one page request only.
  asio::cancellation_signal cancel;
};

// Every page is requested with at most `concurrency` of them in flight or
// finished and waiting for an earlier one; outcomes come out in page order.
// The requests run interleaved on the call's own executor, each holding the
// call's scope: one cancelled with its reply already arriving resumes after
// this frame has gone, and still reports as the call's.
Task<std::vector<Result<VllmPageReply>>> request_pages(std::shared_ptr<const VllmConfig> config,
                                                       HttpClient* client,
                                                       std::vector<VllmPageImage> pages) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with every completion handler, which cancels it to wake this coroutine; the sharing
  // keeps it alive for a handler that runs after this frame has gone.
  auto wake = std::make_shared<asio::steady_timer>(executor);
  std::vector<std::shared_ptr<PageSlot>> slots;
  // Requests still running when this frame goes (the call cancelled or
  // dropped) are cancelled with it, so nothing more is sent.
  struct CancelRunning {
    std::vector<std::shared_ptr<PageSlot>>& slots;
    // Runs on every exit, including the exception thrown on cancellation below. On a normal exit
    // every slot has an outcome, so nothing is emitted.
    ~CancelRunning() {
      for (auto& slot : slots)
        if (!slot->outcome) slot->cancel.emit(asio::cancellation_type::terminal);
    }
  } cancel_running{slots};

  const size_t count = pages.size();
  // Concurrency is limited to the range 1 to the page count. With concurrency 4, 10 pages give a
  // window of 4 and 2 pages give 2. With 0 pages the window is 1, the loop below never runs and
  // the result is an empty vector.
  const size_t window = std::clamp<size_t>(config->concurrency, 1, std::max<size_t>(count, 1));
  std::vector<Result<VllmPageReply>> outcomes;
  outcomes.reserve(count);
  size_t started = 0;
  while (outcomes.size() < count) {
    // started - outcomes.size() counts requests spawned but not yet collected, finished ones
    // included. While page 1 is slow, finished pages 2 to 4 still fill a window of 4, so page 5
    // waits.
    while (started < count && started - outcomes.size() < window) {
      auto slot = std::make_shared<PageSlot>();
      slots.push_back(slot);
      // pages[started] is moved into the request, so each page image is handed over exactly once.
      asio::co_spawn(
          executor, as_call_work(page_request(config, client, std::move(pages[started]))),
          asio::bind_cancellation_slot(
              slot->cancel.slot(),
              [slot, wake](std::exception_ptr e, Result<VllmPageReply> result) {
                if (e) {
                  // An exception becomes the page's error. When error_from_exception yields none,
                  // the page reports a retryable "page request cancelled" error instead.
                  auto error = detail::error_from_exception(e, false);
                  slot->outcome.emplace(fail(error ? std::move(*error)
                                                   : vllm_error(ErrorKind::provider,
                                                                "page request cancelled", true)));
                } else {
                  slot->outcome.emplace(std::move(result));
                }
                // Wakes the waiter on any page's completion. The waiter then re-checks its own
                // slot, so a wake for another page only costs one more pass of the loop.
                wake->cancel();
              }));
      ++started;
    }
    // Outcomes are collected strictly by index, so a finished later page waits here until every
    // earlier one is collected.
    PageSlot& next = *slots[outcomes.size()];
    while (!next.outcome) {
      // The timer never expires on its own: only a handler's cancel() or the call's cancellation
      // ends the wait.
      wake->expires_at(asio::steady_timer::time_point::max());
      // as_tuple turns the operation_aborted of a cancelled wait into a value rather than an
      // exception, so the cause of the wake is checked below.
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      // A wake caused by the call's own cancellation throws operation_aborted, which unwinds
      // through CancelRunning and stops the pages still running.
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    outcomes.push_back(std::move(*next.outcome));
  }
  co_return outcomes;
}

// The images of the pages to send: the image itself, or the selected pages
// of a PDF rendered and read back into memory.
Task<Result<std::vector<VllmPageImage>>> page_images(const DocumentRequest& request,
                                                     const VllmConfig& config) {
  auto bytes = co_await local_fetch_input(std::string(kVllmId), request.input, config.deadline);
  if (!bytes) co_return fail(std::move(bytes.error()));
  const std::string file_name = document_file_name(request.input);
  std::optional<PageSelection> selection;
  // The selection is parsed before the input kind is known, so a malformed one fails even for a
  // single image, where it is otherwise unused.
  if (request.pages) {
    auto parsed = parse_page_selection(*request.pages);
    if (!parsed) co_return fail(std::move(parsed.error()));
    selection = std::move(*parsed);
  }

  std::vector<VllmPageImage> images;
  switch (local_input_kind(**bytes, file_name)) {
    case InputKind::other:
      co_return fail(vllm_error(ErrorKind::input,
                                "vllm reads images and PDFs only; '" + quote_for_message(file_name) +
                                    "' is neither (convert it to PDF first)",
                                false));
    case InputKind::image: {
      VllmPageImage page;
      // An image is always page 1 and needs no scratch directory or rendering.
      page.page_number = 1;
      page.content_type = sniff_content_type(**bytes, mime_from_file_name(request.input));
      page.size = local_image_size(**bytes);
      page.bytes = std::move(*bytes);
      images.push_back(std::move(page));
      co_return images;
    }
    case InputKind::pdf:
      break;
  }

  auto scratch = co_await local_scratch_dir(std::string(kVllmId));
  if (!scratch) co_return fail(std::move(scratch.error()));
  // Removed when this frame ends, on success and on every failure.
  ScratchDir dir = std::move(*scratch);
  // The program is taken from PDFTOPPM_CMD, with pdftoppm as the fallback. Pages are rendered at
  // the configured dpi into the scratch directory.
  auto pages = co_await local_rasterize_pdf(
      std::string(kVllmId), local_program_from_env("PDFTOPPM_CMD", "pdftoppm"), *bytes,
      dir.path(), selection, config.dpi, config.deadline);
  if (!pages) co_return fail(std::move(pages.error()));
  // A selection that matches no page renders nothing. That is an input error naming the selection,
  // not an empty result.
  if (pages->empty())
    co_return fail(vllm_error(ErrorKind::input,
                              quote_for_message(file_name) + ": no pages to parse (page selection " +
                                  debug_optional_text(request.pages) + ")",
                              false));
  for (const RasterPage& raster : *pages) {
    // Each file is read through run_blocking, and a failed read is a retryable provider error.
    auto data = co_await run_blocking([&] { return read_whole_file(raster.path); });
    if (!data)
      co_return fail(vllm_error(ErrorKind::provider,
                                "pdftoppm output " + to_valid_utf8(raster.path.native()) + ": " +
                                    data.error(),
                                true));
    VllmPageImage page;
    page.page_number = raster.page_number;
    // Every rendered page is labelled PNG, and its size is taken from the bytes themselves.
    page.content_type = "image/png";
    page.size = local_image_size(*data);
    page.bytes = make_bytes(std::move(*data));
    images.push_back(std::move(page));
  }
  // The scratch directory is removed here, once every page is in memory, rather than at the
  // frame's end.
  dir.reset();
  co_return images;
}

}  // namespace

ProviderHandle vllm_provider() {
  return provider_from_functions({.id = kVllmId,
                                  .parse = vllm_parse});
}

Error vllm_unreachable_error(Error error, std::string_view endpoint) {
  // The rewritten error is retryable and keeps the transport's message inside the new one.
  if (!is_connect_failure(error)) return error;
  return vllm_error(ErrorKind::network,
                    "cannot reach the vLLM server at " + url_for_message(endpoint) + " (" +
                        error.message +
                        "); start it with `vllm serve <model>` (see docs/providers/vllm.md) or "
                        "set " +
                        std::string(kVllmBaseUrlVar),
                    true);
}

Result<VllmPageReply> vllm_read_reply(Json reply, const VllmPageImage& page) {
  const Json::json_pointer first("/choices/0");
  // The no-choices error is retryable and quotes a snippet of the body.
  if (!reply.contains(first))
    return fail(vllm_error(ErrorKind::provider,
                           "response has no choices: " + body_snippet(to_json_text(reply)), true));
  VllmPageReply out;
  out.page_number = page.page_number;
  out.size = page.size;
  const Json& choice = reply.at(first);
  // A first choice that is not an object leaves content empty and truncated false. The reply still
  // counts its tokens and succeeds.
  if (choice.is_object()) {
    const Json::json_pointer content("/message/content");
    // A null or non-string content leaves content empty rather than failing the page.
    if (choice.contains(content) && choice.at(content).is_string())
      out.content = choice.at(content).get<std::string>();
    auto finish = choice.find("finish_reason");
    // Only the exact string "length" marks truncation; any other finish_reason, or none, leaves it
    // false.
    out.truncated = finish != choice.end() && finish->is_string() && *finish == "length";
  }
  out.input_tokens = token_count(reply, "/usage/prompt_tokens");
  out.output_tokens = token_count(reply, "/usage/completion_tokens");
  // Moved last, after every read of it above.
  out.reply = std::move(reply);
  return out;
}

Result<ParseResponse> vllm_assemble(const VllmConfig& config, const DocumentRequest& request,
                                    std::string_view model, std::vector<VllmPageReply> replies) {
  PageSizes sizes;
  std::uint64_t input_tokens = 0, output_tokens = 0;
  Json truncated = Json::array(), rescued = Json::array(), unstructured = Json::array();
  std::vector<Block> blocks;
  for (const VllmPageReply& r : replies) {
    // Pages with no known size get no entry in sizes.
    if (r.size) sizes[r.page_number] = {double(r.size->width), double(r.size->height)};
    input_tokens += r.input_tokens;
    output_tokens += r.output_tokens;
    if (r.truncated) truncated.push_back(r.page_number);
    // Each page's answer becomes its blocks under the preset's dialect. Rescued and unstructured
    // pages are listed by number in the metadata below.
    VllmPageBlocks page = vllm_page_blocks(r.content, r.page_number, r.size,
                                           config.preset->dialect, request.output);
    if (page.rescued) rescued.push_back(r.page_number);
    if (page.unstructured) unstructured.push_back(r.page_number);
    std::move(page.blocks.begin(), page.blocks.end(), std::back_inserter(blocks));
  }

  std::vector<Page> pages = pages_from_blocks(std::move(blocks), sizes);
  std::vector<std::uint32_t> sent;
  sent.reserve(replies.size());
  // sent lists every page that was requested, in request order, for add_empty_pages.
  for (const VllmPageReply& r : replies) sent.push_back(r.page_number);
  add_empty_pages(pages, sent, sizes);

  Usage usage;
  // Counts pages sent, one per reply; for example, a selection of 3 pages gives 3.
  usage.pages = static_cast<std::uint32_t>(replies.size());
  auto response = new_parse_response(std::string(kVllmId), "vllm/" + std::string(model),
                                     std::move(pages), usage);
  if (!response) return fail(std::move(response.error()));
  // The token totals are sums over all pages, and the three page lists are written only when they
  // are non-empty.
  response->metadata["vllm_served_model"] = config.served_model;
  response->metadata["vllm_input_tokens"] = input_tokens;
  response->metadata["vllm_output_tokens"] = output_tokens;
  if (!unstructured.empty()) response->metadata["vllm_unstructured_pages"] = std::move(unstructured);
  if (!rescued.empty()) response->metadata["vllm_recovered_pages"] = std::move(rescued);
  if (!truncated.empty()) response->metadata["vllm_truncated_pages"] = std::move(truncated);
  if (request.include_raw) {
    Json raw = Json::array();
    // raw is the array of full per-page replies in page order. replies is owned by value, so each
    // reply is moved out.
    for (VllmPageReply& r : replies) raw.push_back(std::move(r.reply));
    response->raw = std::move(raw);
  }
  return response;
}

Task<Result<ParseResponse>> vllm_parse(DocumentRequest request, std::string model) {
  // Settings are built before any input is read, so a bad model or option fails without fetching
  // or rendering anything.
  auto config = vllm_config(request, model);
  if (!config) co_return fail(std::move(config.error()));
  // Held by shared_ptr because every spawned page request keeps its own reference and may outlive
  // this frame.
  auto shared = std::make_shared<const VllmConfig>(std::move(*config));
  auto images = co_await page_images(request, *shared);
  if (!images) co_return fail(std::move(images.error()));
  auto client = shared_http_client();
  if (!client) co_return fail(std::move(client.error()));

  auto outcomes = co_await request_pages(shared, *client, std::move(*images));
  std::vector<VllmPageReply> replies;
  replies.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    // The first failed page, in page order, fails the whole call, and the remaining outcomes are
    // dropped.
    if (!outcome) co_return fail(std::move(outcome.error()));
    replies.push_back(std::move(*outcome));
  }
  co_return vllm_assemble(*shared, request, model, std::move(replies));
}

}  // namespace vantorel

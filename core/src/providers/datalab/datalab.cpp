/*
 * Runs one Datalab conversion from start to finish. datalab_parse checks the settings and the
 * mode, builds the form fields and loads the input, then posts a single multipart convert request.
 * It polls the check URL through poll_until until datalab_is_finished accepts a status. When that
 * status names a non-empty result_url, the fetched body becomes the result and the status's
 * non-null members are laid over it. The merged value is read as a ConvertResult, failures go
 * through datalab_failure_error, and datalab_result_to_pages builds the response, which is then
 * tagged with the request id.
 */
#include "providers/datalab/datalab.hpp"

#include <chrono>
#include <variant>

#include "document.hpp"
#include "http.hpp"
#include "log.hpp"
#include "service.hpp"
#include "strings.hpp"

namespace vantorel {

using namespace std::chrono_literals;
using datalab::ConvertResult;
using datalab::InitialResponse;

namespace {

constexpr ServiceConfig kConfig{kDatalabId, kDatalabKeyVar, kDatalabBaseUrlVar,
                                kDatalabDefaultBaseUrl};

// The last page index an open range asks for.
constexpr std::uint32_t kOpenRangeEnd = 6999;

// Every error raised by this provider goes through here, so each one carries the provider id
// "datalab".
Error datalab_error(ErrorKind kind, std::string message, bool retryable) {
  Error e = make_error(kind, std::move(message), retryable);
  e.provider = std::string(kDatalabId);
  return e;
}

// Returns null for a non-object value or a missing key, so callers can probe any reply shape
// without checks. The pointer lives only as long as `value`.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::string datalab_page_range(const PageSelection& selection) {
  std::vector<std::string> items;
  items.reserve(selection.size());
  for (const PageRange& r : selection) {
    // Converts 1-based page numbers to the service's 0-based indices. For example, range {1,3}
    // gives "0-2", {7,7} gives "6", and an open {5,-} gives "4-6999".
    std::string item = std::to_string(r.first - 1);
    if (!r.last)
      item += "-" + std::to_string(kOpenRangeEnd);
    else if (*r.last != r.first)
      item += "-" + std::to_string(*r.last - 1);
    items.push_back(std::move(item));
  }
  return join(items, ",");
}

Result<FormFields> datalab_form_fields(const DocumentRequest& request, std::string_view model) {
  FormFields fields{
      {"mode", std::string(model)}, {"output_format", "json,markdown"}, {"paginate", "true"}};
  // page_range is sent only when the request names pages. A malformed selection fails here, before
  // any input is loaded or any request is sent.
  if (request.pages) {
    auto selection = parse_page_selection(*request.pages);
    if (!selection) return fail(std::move(selection.error()));
    fields.emplace_back("page_range", datalab_page_range(*selection));
  }
  // The options are merged last, so an option can override mode, output_format or paginate.
  merge_form_options(fields, request.provider_options);
  return fields;
}

std::string datalab_check_url(std::string_view base_url,
                              const std::optional<std::string>& check_url,
                              std::string_view request_id) {
  // Only the path of the service's check URL is kept, so polling always goes to the configured
  // base URL. Without a usable path, the URL is built from the request id.
  if (check_url)
    if (auto path = url_path(*check_url)) return std::string(base_url) + *path;
  return std::string(base_url) + std::string(kDatalabConvertPath) + "/" +
         percent_encode_segment(request_id);
}

bool datalab_is_finished(const Json& status) {
  // An empty or non-object status never ends the polling. For example, {"status":"processing"}
  // keeps polling, while {"success":false} ends it even without a status member.
  if (!status.is_object() || status.empty()) return false;
  if (const Json* s = member(status, "status"); s && s->is_string()) {
    const auto& text = s->get_ref<const std::string&>();
    if (text == "complete" || text == "failed") return true;
  }
  const Json* ok = member(status, "success");
  return ok && ok->is_boolean() && !ok->get<bool>();
}

Error datalab_failure_error(std::string message, std::optional<std::string> job_id) {
  // The kind reads the whole text; the message shows it as service text.
  const bool rate_limited = ascii_lower(message).find("rate limit") != std::string::npos;
  Error e = datalab_error(rate_limited ? ErrorKind::rate_limit : ErrorKind::provider,
                          service_text(message), true);
  e.job_id = std::move(job_id);
  return e;
}

Task<Result<ParseResponse>> datalab_parse(DocumentRequest request, std::string model) {
  auto settings = service_settings(request, kConfig);
  if (!settings) co_return fail(std::move(settings.error()));
  // The mode is checked before the fields are built or the input is loaded, so an unknown mode
  // fails without any I/O.
  if (model != "fast" && model != "balanced" && model != "accurate")
    co_return fail(make_error(ErrorKind::unsupported_model, "datalab: unknown mode '" + model + "'"));
  auto fields = datalab_form_fields(request, model);
  if (!fields) co_return fail(std::move(fields.error()));
  auto loaded = co_await load_bytes(request.input, settings->deadline);
  if (!loaded) co_return fail(std::move(loaded.error()));

  const std::string convert_url = settings->base_url + std::string(kDatalabConvertPath);
  auto reply = co_await service_call<Json>(*settings, [&] {
    HttpRequest r = service_request(*settings, "POST", convert_url);
    r.headers.push_back({"X-API-Key", settings->api_key});
    r.headers.push_back({"accept", "application/json"});
    MultipartForm form;
    for (const auto& [name, value] : *fields) form.add_text(name, value);
    // An empty loaded value means the input was not read locally. It is sent as file_url for the
    // service to fetch, and the input must then hold a UrlInput.
    if (*loaded)
      form.add_file("file", document_part(**loaded, request.input));
    else
      form.add_text("file_url", service_document_url(std::get<UrlInput>(request.input)));
    r.body = std::move(form);
    return r;
  });
  if (!reply) co_return fail(std::move(reply.error()));
  auto initial = read_record<InitialResponse>(*reply);
  if (!initial) co_return fail(provider_json_error(initial.error()));
  // Only an explicit false rejects the request. A reply without success goes on to the request_id
  // check.
  if (initial->success == false)
    co_return fail(datalab_failure_error(initial->error.value_or("conversion request rejected"),
                                         std::nullopt));
  // Without a request id there is nothing to poll, so this case is reported as a retryable
  // provider error.
  if (!initial->request_id)
    co_return fail(
        datalab_error(ErrorKind::provider, "convert response carried no request_id", true));
  const std::string request_id = *initial->request_id;
  const std::string check_url =
      datalab_check_url(settings->base_url, initial->request_check_url, request_id);
  if (log_enabled(kDatalabLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kDatalabLogTarget, "datalab: conversion submitted",
              {service_field("request_id", request_id)});

  PollPolicy poll{2s, 10s, std::string(kDatalabId), settings->deadline};
  auto status = co_await poll_until(
      poll,
      [&]() -> Task<Result<Json>> {
        HttpRequest r = service_request(*settings, "GET", check_url);
        r.headers.push_back({"X-API-Key", settings->api_key});
        // Each poll is a bare GET that carries only the API key header.
        co_return co_await service_exchange<Json>(*settings, std::move(r));
      },
      [](const Json& s) { return datalab_is_finished(s); });
  if (!status) co_return fail(std::move(status.error()));

  Json final_value = std::move(*status);
  // The fetched body is the base. Each non-null member of the final status overwrites it, so the
  // polled status wins, while a null in the status never erases fetched markdown. A fetched body
  // that is not an object replaces the status whole.
  if (const Json* url = member(final_value, "result_url");
      url && url->is_string() && !url->get_ref<const std::string&>().empty()) {
    auto fetched = co_await fetch_named_url(*settings, url->get<std::string>());
    if (!fetched) co_return fail(std::move(fetched.error()));
    auto value = read_json<Json>(std::move(*fetched), kDatalabId);
    if (!value) co_return fail(std::move(value.error()));
    if (value->is_object()) {
      for (const auto& [key, item] : final_value.items())
        if (!item.is_null()) (*value)[key] = item;
    }
    final_value = std::move(*value);
  }

  auto result = read_record<ConvertResult>(final_value);
  if (!result) co_return fail(provider_json_error(result.error()));
  // Either an explicit success false or status "failed" fails the parse; here the error also
  // carries the request id as its job id.
  if (result->success == false || result->status == "failed")
    co_return fail(datalab_failure_error(result->error.value_or("conversion failed"), request_id));

  auto response = datalab_result_to_pages(std::move(*result), request.output, model);
  if (!response) co_return fail(std::move(response.error()));
  response->provider_job_id = request_id;
  // raw holds the merged value, that is, the fetched result with the status laid over it.
  if (request.include_raw) response->raw = std::move(final_value);
  co_return std::move(*response);
}

ProviderHandle datalab_provider() {
  return provider_from_functions({.id = kDatalabId,
                                  .parse = datalab_parse});
}

}  // namespace vantorel

// Reducto jobs: submit a parse job, look at it once, read a webhook body.
#include <utility>

#include "log.hpp"
#include "options.hpp"
#include "url.hpp"
#include "providers/reducto/reducto.hpp"

namespace vantorel {

// Submits a parse job. Settings, upload and body come from the shared Reducto helpers, then the
// caller's async object and any webhook are added and the body is posted to parse_async. The
// returned handle keeps the model, which reducto_retrieve later passes on when it reads the
// result.
Task<Result<JobHandle>> reducto_submit(DocumentRequest request, std::string model) {
  auto settings = reducto_config(request);
  if (!settings) co_return fail(std::move(settings.error()));
  auto input = co_await reducto_upload_file(*settings, request);
  if (!input) co_return fail(std::move(input.error()));
  auto body = reducto_request_body(request, model, *input);
  if (!body) co_return fail(std::move(body.error()));

  // The caller's own job settings ride along under "async".
  if (const auto& options = request.provider_options; options && options->is_object()) {
    auto it = options->find("async");
    // Only an object under async is copied into the body; any other value there is ignored.
    if (it != options->end() && it->is_object()) (*body)["async"] = *it;
  }

  auto webhook = check_webhook_url(request);
  if (!webhook) co_return fail(std::move(webhook.error()));
  if (*webhook) {
    // provider_options that are not an object took the place of the body.
    if (!body->is_object())
      co_return fail(input_error(
          "reducto: webhook_url needs provider_options to be a JSON object, as the webhook is "
          "sent inside the request body"));
    // The request's webhook is set as a direct hook, replacing any webhook the caller's async
    // object carried.
    Json& async = (*body)["async"];
    if (!async.is_object()) async = Json::object();
    Json hook = Json::object();
    hook["mode"] = "direct";
    hook["url"] = **webhook;
    async["webhook"] = std::move(hook);
  }
  // A webhook of the caller's job settings, where the request names none,
  // is handed to the service, which may quote it (check_webhook_url
  // registers the request's). Registered only now: a call refused before
  // this sends nothing.
  if (!*webhook && body->is_object())
    if (auto async = body->find("async"); async != body->end() && async->is_object())
      if (auto hook = async->find("webhook"); hook != async->end() && hook->is_object())
        if (auto url = hook->find("url"); url != hook->end() && url->is_string())
          register_url_credentials(url->get<std::string>(), UrlUse::for_service);

  auto job_id = co_await reducto_post_job(*settings, "parse_async", std::move(*body));
  if (!job_id) co_return fail(std::move(job_id.error()));
  if (log_enabled(kReductoLogTarget, LogLevel::debug))
    log_event(LogLevel::debug, kReductoLogTarget, "reducto: job submitted",
              {service_field("job_id", *job_id)});
  co_return new_job_handle(std::string(kReductoId), std::move(model), std::move(*job_id));
}

// Looks at a job once, using the configured retries for the status request. A job the service
// reports as failed becomes JobFailed, which is a normal result. Transport errors and results that
// cannot be read are returned as errors instead, and each carries the job id.
Task<Result<RetrieveStatus>> reducto_retrieve(JobHandle job, DocumentRequest request,
                                              std::string model) {
  auto settings = reducto_config(request);
  if (!settings) co_return fail(std::move(settings.error()));
  auto with_job = [&](Error e) {
    e.job_id = job.job_id;
    return fail(std::move(e));
  };

  auto reply = co_await send_with_retry(std::string(kReductoId), settings->retry,
                                        settings->deadline,
                                        [&] { return reducto_get_job(*settings, job.job_id); });
  if (!reply) co_return with_job(std::move(reply.error()));

  ReductoJobState state = reducto_read_job(*reply, job.job_id);
  if (std::holds_alternative<JobPending>(state)) co_return JobPending{};
  if (auto* error = std::get_if<Error>(&state)) {
    error->job_id = job.job_id;
    co_return JobFailed{std::move(*error)};
  }
  // A finished job's result is read as a parse reply, then handed to reducto_read_parse_response
  // with the settings, the request and the handle's model.
  auto response = reducto_read_job_result(std::get<ReductoJobDone>(state).result, job.job_id);
  if (!response) co_return with_job(std::move(response.error()));
  auto parsed = co_await reducto_read_parse_response(std::move(*response), *settings, request,
                                                     std::move(model));
  if (!parsed) co_return with_job(std::move(parsed.error()));
  co_return JobSucceeded{std::move(*parsed)};
}

// Reads a webhook body into a job handle and a status. job_id must be a non-empty string or the
// payload is refused. That check fails for any payload that is not an object, so the status lookup
// below only runs on objects.
Result<WebhookResult> reducto_parse_webhook(std::string_view model, const Json& payload) {
  const Json* job_id = nullptr;
  if (payload.is_object()) {
    auto it = payload.find("job_id");
    if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      job_id = &*it;
  }
  if (job_id == nullptr) {
    Error e = input_error("reducto webhook payload has no job_id");
    e.provider = std::string(kReductoId);
    return fail(std::move(e));
  }

  JobStatus status = JobPending{};
  if (auto it = payload.find("status"); it != payload.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // Completed, Failed and Cancelled all count as finished; whether the job succeeded is not read
    // here. Any other status, or none, stays pending.
    if (text == "Completed" || text == "Failed" || text == "Cancelled") status = JobFinished{};
  }
  WebhookResult result;
  result.job = new_job_handle(std::string(kReductoId), std::string(model),
                              job_id->get<std::string>());
  result.status = std::move(status);
  return result;
}

}  // namespace vantorel

// Conversion between Python values and the core's records: readers of the
// caller's dicts, writers of results, and the CoreError exception.
//
// Every function here must be called with the interpreter lock held.
#pragma once

#include <Python.h>

#include <expected>
#include <optional>
#include <string>

#include "bench/metrics.hpp"
#include "error.hpp"
#include "json.hpp"
#include "records.hpp"

namespace vantorel::py {

// ---- Readers ---------------------------------------------------------------
// Each gives the record, or the reason text without the caller's prefix. On
// failure no Python exception is left set. The records own copies of every
// text, byte and JSON value and refer to no Python object.
//
// Nested Python values (JSON values, document inputs) may be at most
// kMaxJsonDepth (128) containers deep; deeper ones fail with kTooDeepReason
// instead of recursing further.

inline constexpr const char* kTooDeepReason = "value nested more than 128 levels deep";
static_assert(kMaxJsonDepth == 128, "kTooDeepReason names the limit");

// "invalid request: {}"
std::expected<DocumentRequest, std::string> read_document_request(PyObject* obj);
// "invalid extract request: {}"
std::expected<ExtractRequest, std::string> read_extract_request(PyObject* obj);
// "invalid retrieve options: {}"; None gives the defaults.
std::expected<RetrieveOptions, std::string> read_retrieve_options(PyObject* obj);
// "invalid job: {}"
std::expected<JobHandle, std::string> read_job_handle(PyObject* obj);
// A JSON value of open shape (provider options, payloads).
std::expected<Json, std::string> read_json_value(PyObject* obj);
// A webhook body: as read_json_value, a key that is not a str failing with
// "dict keys must have type str".
std::expected<Json, std::string> read_webhook_payload(PyObject* obj);
// The document input alone, as a request's `input` key is read.
std::expected<DocumentInput, std::string> read_document_input(PyObject* obj);
// An OutputKind given as a name or a one-key mapping.
std::expected<OutputKind, std::string> read_output_kind(PyObject* obj);

// Replaces `input` by a bytes input holding a copy of `data` (a bytes
// object) under the file name of the input it replaces. False, with
// TypeError set, only when `data` is not bytes.
bool bytes_input_from_py(DocumentInput& input, PyObject* data);

// The readers with their ValueError: nothing, with ValueError set, when the
// dict cannot be read. `data` is a bytes object or null/None; when given it
// replaces the request's input (which must still be present and readable).
std::optional<DocumentRequest> request_from_py(PyObject* request, PyObject* data);
std::optional<ExtractRequest> extract_request_from_py(PyObject* request, PyObject* data);
std::optional<JobHandle> job_from_py(PyObject* job);
// `options` may be null or None for the defaults.
std::optional<RetrieveOptions> retrieve_options_from_py(PyObject* options);

// ---- Writers ---------------------------------------------------------------
// New references, or nullptr with a Python exception set.

PyObject* write_parse_response(const ParseResponse& response);
PyObject* write_text_response(const TextResponse& response);
PyObject* write_extract_response(const ExtractResponse& response);
PyObject* write_job_handle(const JobHandle& job);
PyObject* write_score_result(const ScoreResult& score);
// {"status": "pending"} or {"status": "succeeded", "result": {...}}; a
// failed outcome raises CoreError (returns nullptr with it set).
PyObject* write_retrieve_status(const RetrieveStatus& status);
// {"job": {...} | None, "status": {"status": ..., "result": ...}}; a failed
// job is reported as an error dict under "result", not raised.
PyObject* write_webhook_result(const WebhookResult& result);
// Objects become dicts in key order; NaN and infinities become None. Works
// without recursion, so any depth is safe.
PyObject* json_to_python(const Json& value);
// The six keys of the error in their fixed order, None for absent values.
PyObject* error_to_dict(const Error& error);

// ---- Errors ----------------------------------------------------------------

// The CoreError type, created once per process ("_core.CoreError", base
// Exception) and never released. Borrowed reference; nullptr with an
// exception set only if the interpreter refused to create it.
PyObject* core_error_type();
// Sets CoreError whose only argument is the error's compact JSON text.
void raise_core_error(const Error& error);
// Sets ValueError whose only argument is `prefix` followed by `reason`.
void raise_value_error(std::string_view prefix, std::string_view reason);

}  // namespace vantorel::py

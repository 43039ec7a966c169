// The synchronous and awaitable roads of calls.cpp, shared with the other
// callables that run core tasks (the Router methods).
//
// Every function here must be called with the interpreter lock held.
#pragma once

#include "module.hpp"

#include <optional>
#include <type_traits>

#include "convert.hpp"
#include "records.hpp"
#include "runtime.hpp"

namespace vantorel::py {

template <class T>
using ResultWriter = PyObject* (*)(const T&);

// The shared runtime and the exit hook, made on first use; false with an
// exception set when the hook cannot be registered.
bool prepare_runtime();

// `args` holds (request, data) as the call boundary matched them: request a
// dict, data left out, None or bytes. Nothing, with the exception set, when
// they do not fit or the request cannot be read.
std::optional<DocumentRequest> read_request(PyObject* const* args);
std::optional<ExtractRequest> read_extract(PyObject* const* args);

// Drives `task` to its end with the interpreter lock released. Call
// prepare_runtime first.
template <class T>
Result<T> run_blocking(Task<Result<T>> task);

// The written result, or null with CoreError set for a failure.
template <class T, class Writer>
PyObject* finish_sync(Result<T> out, Writer write) {
  if (!out) {
    raise_core_error(out.error());
    return nullptr;
  }
  return write(*out);
}

// Returns the running loop's new future for `task`, whose success `write`
// turns into the future's value; or null with the exception set, the task
// unrun (and destroyed).
template <class T>
PyObject* spawn_awaitable(Task<Result<T>> task, std::type_identity_t<ResultWriter<T>> write);

// Instantiated in calls.cpp.
extern template Result<ParseResponse> run_blocking(Task<Result<ParseResponse>>);
extern template Result<TextResponse> run_blocking(Task<Result<TextResponse>>);
extern template Result<ExtractResponse> run_blocking(Task<Result<ExtractResponse>>);
extern template PyObject* spawn_awaitable(Task<Result<ParseResponse>>,
                                          ResultWriter<ParseResponse>);
extern template PyObject* spawn_awaitable(Task<Result<TextResponse>>, ResultWriter<TextResponse>);
extern template PyObject* spawn_awaitable(Task<Result<ExtractResponse>>,
                                          ResultWriter<ExtractResponse>);

}  // namespace vantorel::py

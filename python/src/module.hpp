// What the files of the module surface share: the call boundary (argument
// matching, type-mismatch errors with their notes, faults turned into
// BoundaryPanic), Python references dropped without the interpreter lock,
// the shutdown gate, and the bodies of the module functions.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorel::py {

// ---- Parameter descriptions and argument matching -------------------------

inline constexpr int kMaxParams = 8;

struct Params {
  const char* name;            // the function's name in messages, e.g. "parse()"
  const char* names[kMaxParams];
  int count;
  int required;                // leading parameters that must be given
};

// Fills `out[0..count)` with borrowed references to the given arguments, or
// nullptr for a parameter left out. Raises the boundary's TypeError and gives
// false when the arguments do not fit.
bool match_arguments(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- Type checks and notes -------------------------------------------------

// "'{}' object is not an instance of '{}'", or "'None' is not an instance of
// '{}'"; with the note "while processing '{param}'" when `param` is given.
void raise_type_mismatch(PyObject* obj, const char* required, const char* param);

// Attaches "while processing '{param}'" to the exception now set, through its
// add_note method; a failure of that call is dropped.
void add_param_note(const char* param);

// The argument must be a dict (or subclass); raises otherwise.
bool check_dict(PyObject* obj, const char* param);

// A str argument as UTF-8 text; raises (with the note) otherwise.
std::optional<std::string> arg_str(PyObject* obj, const char* param);

// None (or left out) gives an empty optional; else as arg_str. The outer
// optional is empty when an exception was raised.
std::optional<std::optional<std::string>> arg_optional_str(PyObject* obj, const char* param);

// ---- Faults ----------------------------------------------------------------

// A broken internal invariant; the boundary raises it as BoundaryPanic.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void raise_boundary_panic(const char* message);

// Thrown where a Python exception is already set (a signal handler raised
// one during a wait): the boundary gives null and leaves it set.
struct PythonErrorSet {};

// The exception set now, as an object (normalised, traceback attached), and
// the error indicator cleared. Null when nothing was set.
PyObject* fetch_exception();

// ---- References dropped without the interpreter lock ----------------------

// Queues a reference to be released the next time a thread of the module
// holds the lock. Once the interpreter is shutting down the reference is
// left alone for good.
void release_later(PyObject* obj);
// Releases what was queued; the caller holds the lock.
void release_queued();

// ---- Shutdown gate -----------------------------------------------------------

// A thread of the runtime (or a synchronous call coming back from its wait)
// enters the gate before it takes the interpreter lock and leaves it after it
// gave the lock up again. Once the interpreter starts shutting down, the gate
// stays closed: enter() gives false and the caller must not touch Python.
bool gate_enter();
void gate_leave();
// Registers, once per process, the exit hook that closes the gate and waits
// for the threads inside it. The caller holds the lock.
bool ensure_exit_hook();
// Parks the calling thread for good (it may never take the lock again).
[[noreturn]] void park_forever();

// ---- The call boundary -------------------------------------------------------

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    release_queued();
    return body();
  } catch (const PythonErrorSet&) {
  } catch (const std::exception& e) {
    raise_boundary_panic(e.what());
  } catch (...) {
    raise_boundary_panic(nullptr);
  }
  return nullptr;
}

// ---- Function bodies ----------------------------------------------------------
// Each takes the matched arguments (nullptr for one left out) and returns a
// new reference or null with an exception set.

// calls.cpp: the synchronous and awaitable roads.
PyObject* fn_parse(PyObject* const* args);
PyObject* fn_aparse(PyObject* const* args);
PyObject* fn_ocr(PyObject* const* args);
PyObject* fn_aocr(PyObject* const* args);
PyObject* fn_extract(PyObject* const* args);
PyObject* fn_aextract(PyObject* const* args);
PyObject* fn_submit(PyObject* const* args);
PyObject* fn_asubmit(PyObject* const* args);
PyObject* fn_retrieve(PyObject* const* args);
PyObject* fn_aretrieve(PyObject* const* args);

// functions.cpp: registry, pricing, webhook and logging.
PyObject* fn_parse_webhook(PyObject* const* args);
PyObject* fn_list_models(PyObject* const* args);
PyObject* fn_modes();
PyObject* fn_providers();
PyObject* fn_pricing();
PyObject* fn_set_pricing(PyObject* const* args);
PyObject* fn_reset_pricing();
PyObject* fn_estimate_cost(PyObject* const* args);
PyObject* fn_resolve_model(PyObject* const* args);
PyObject* fn_init_logging(PyObject* const* args);

// router.cpp: the Router class, made once per process. Borrowed reference;
// null with an exception set when the type cannot be made.
PyObject* router_type_get_or_init();

}  // namespace vantorel::py

// The scoring and text functions: score (run with the interpreter lock
// released, since its edit distances grow with the product of the text
// lengths), normalize_text and markdown_to_text (quick, kept under the lock).
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "bench/metrics.hpp"
#include "bench/normalize.hpp"
#include "convert.hpp"
#include "convert_base.hpp"
#include "module.hpp"
#include "text.hpp"

namespace vantorel::py {

namespace {

// NumPy's boolean scalar (numpy.bool_, named numpy.bool from NumPy 2),
// recognised by its type so that NumPy need not be imported.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  Ref name(module ? PyObject_GetAttrString(type, "__name__") : nullptr);
  bool match = false;
  if (module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get())) {
    match = PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
            (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
             PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
  }
  PyErr_Clear();
  return match;
}

// A flag given as a bool (or NumPy bool); left out, it keeps `value`.
bool read_flag(PyObject* obj, const char* param, bool& value) {
  if (!obj) return true;
  if (obj == Py_True || obj == Py_False) {
    value = obj == Py_True;
    return true;
  }
  if (obj != Py_None && is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) {
      add_param_note(param);
      return false;
    }
    value = truth == 1;
    return true;
  }
  raise_type_mismatch(obj, "bool", param);
  return false;
}

// The three flags that follow the text arguments, in signature order.
std::optional<NormalizeOptions> read_options(PyObject* const* flags) {
  NormalizeOptions options;  // true, true, false
  if (!read_flag(flags[0], "case_insensitive", options.case_insensitive) ||
      !read_flag(flags[1], "strip_markdown", options.strip_markdown) ||
      !read_flag(flags[2], "strip_punctuation", options.strip_punctuation))
    return std::nullopt;
  return options;
}

// Runs `work` with the interpreter lock released. A fault is carried back
// and thrown once the lock is held again, for the boundary to report.
template <class Work>
auto without_lock(Work&& work) -> decltype(work()) {
  std::optional<decltype(work())> out;
  std::exception_ptr fault;
  PyThreadState* state = PyEval_SaveThread();
  try {
    out.emplace(work());
  } catch (...) {
    fault = std::current_exception();
  }
  // Once the interpreter is shutting down, taking the lock back would end
  // this thread inside our frames; it stays parked instead.
  if (!gate_enter()) park_forever();
  PyEval_RestoreThread(state);
  gate_leave();
  release_queued();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace

PyObject* fn_score(PyObject* const* args) {
  auto prediction = arg_str(args[0], "prediction");
  if (!prediction) return nullptr;
  auto truth = arg_str(args[1], "truth");
  if (!truth) return nullptr;
  auto options = read_options(args + 2);
  if (!options) return nullptr;
  // The exit hook closes the gate that the wait below comes back through.
  if (!ensure_exit_hook()) return nullptr;
  Result<ScoreResult> result =
      without_lock([&] { return vantorel::score(*prediction, *truth, *options); });
  if (!result) {
    raise_core_error(result.error());
    return nullptr;
  }
  return write_score_result(*result);
}

PyObject* fn_normalize_text(PyObject* const* args) {
  auto text = arg_str(args[0], "text");
  if (!text) return nullptr;
  auto options = read_options(args + 1);
  if (!options) return nullptr;
  return new_str(vantorel::normalize_text(*text, *options));
}

PyObject* fn_markdown_to_text(PyObject* const* args) {
  auto md = arg_str(args[0], "md");
  if (!md) return nullptr;
  return new_str(vantorel::markdown_to_text(*md));
}

}  // namespace vantorel::py

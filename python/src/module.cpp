// The extension module vantorel._core: its definition, the execution step
// that fills each module object, the function table, and the call boundary
// every exported callable runs inside.
#include "module.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convert.hpp"
#include "convert_base.hpp"
#include "lib.hpp"

namespace vantorel::py {

// ---- Argument matching -------------------------------------------------------

namespace {

void set_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// Example: two names give "'a' and 'b'", and three give "'a', 'b', and 'c'"; a single name is just
// quoted.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

}  // namespace

// Fills out with borrowed references taken from args and kwargs, leaving nullptr for each
// parameter not given; out needs room for params.count entries. Returns false with TypeError set
// on too many positionals, an unknown or repeated keyword, or a missing required parameter.
bool match_arguments(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out) {
  // Reset first so every parameter not supplied reads as nullptr, even on an early failure.
  for (int i = 0; i < params.count; ++i) out[i] = nullptr;
  Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) return false;
  // Example: kParse has count 2 and required 1, so parse(a, b, c) reports "parse() takes from 1 to
  // 2 positional arguments but 3 were given".
  if (given > params.count) {
    std::string text = std::string(params.name) + " takes ";
    if (params.required != params.count)
      text += "from " + std::to_string(params.required) + " to ";
    text += std::to_string(params.count) + " positional arguments but " + std::to_string(given) +
            (given == 1 ? " was" : " were") + " given";
    set_type_error(text);
    return false;
  }
  // Borrowed items, valid for the call because the caller holds the args tuple.
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int index = -1;
      // A key that is not a str never matches a name and is reported below as unexpected.
      if (PyUnicode_Check(key)) {
        for (int i = 0; i < params.count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
            index = i;
            break;
          }
        }
      }
      if (index < 0) {
        Py_ssize_t n = 0;
        // A key that is not a str, or one whose text cannot be encoded, is shown as '?' once its
        // encoding error is cleared.
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
        if (!name) {
          PyErr_Clear();
          name = "?";
        }
        set_type_error(std::string(params.name) + " got an unexpected keyword argument '" + name +
                       "'");
        return false;
      }
      // Dict keys are unique, so a clash here is always with a value already given positionally.
      if (out[index]) {
        set_type_error(std::string(params.name) + " got multiple values for argument '" +
                       params.names[index] + "'");
        return false;
      }
      out[index] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the first `required` parameters must be present; an optional one left nullptr is for the
  // function body to default.
  for (int i = 0; i < params.required; ++i)
    if (!out[i]) missing.push_back(params.names[i]);
  if (!missing.empty()) {
    // Example: score(p) with no truth reports "score() missing 1 required positional argument:
    // 'truth'".
    set_type_error(std::string(params.name) + " missing " + std::to_string(missing.size()) +
                   " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                   ": " + quoted_names(missing));
    return false;
  }
  return true;
}

// ---- Type checks and notes -------------------------------------------------------

void add_param_note(const char* param) {
  // Takes the pending error, attaches a note naming the parameter with add_note, and restores it;
  // with no error pending it does nothing. A failing add_note is cleared so the original error is
  // what stays set.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    std::string note = std::string("while processing '") + param + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

void raise_type_mismatch(PyObject* obj, const char* required, const char* param) {
  std::string text;
  // Example: passing 5 where a str is needed gives "'int' object is not an instance of 'str'".
  if (obj == Py_None) {
    text = std::string("'None' is not an instance of '") + required + "'";
  } else {
    std::string name = "<failed to extract type name>";
    if (PyObject* q = PyType_GetQualName(Py_TYPE(obj))) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_Check(q) ? PyUnicode_AsUTF8AndSize(q, &n) : nullptr)
        name.assign(s, static_cast<size_t>(n));
      Py_DECREF(q);
    }
    // Clears any error from reading the qualified name, so the TypeError set below is the only
    // error.
    PyErr_Clear();
    text = "'" + name + "' object is not an instance of '" + required + "'";
  }
  set_type_error(text);
  if (param) add_param_note(param);
}

bool check_dict(PyObject* obj, const char* param) {
  // PyDict_Check also accepts dict subclasses.
  if (PyDict_Check(obj)) return true;
  raise_type_mismatch(obj, "dict", param);
  return false;
}

std::optional<std::string> arg_str(PyObject* obj, const char* param) {
  if (!PyUnicode_Check(obj)) {
    raise_type_mismatch(obj, "str", param);
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  // Fails for strings holding lone surrogates; the explicit length keeps any embedded NUL
  // characters.
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) {
    add_param_note(param);
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(n));
}

std::optional<std::optional<std::string>> arg_optional_str(PyObject* obj, const char* param) {
  // Three outcomes: an empty outer value means an error is set, an empty inner value means omitted
  // or None, otherwise the text.
  if (!obj || obj == Py_None) return std::optional<std::string>();
  auto s = arg_str(obj, param);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

// ---- Faults ----------------------------------------------------------------------

namespace {

constexpr const char* kGenericPanicText = "vantorel: internal fault at the Python boundary";

// Created on first use and never released.
PyObject* g_boundary_panic = nullptr;

PyObject* boundary_panic_type() {
  if (g_boundary_panic) return g_boundary_panic;
  // A BaseException subclass, so Python handlers written as "except Exception" do not catch it.
  PyObject* t = PyErr_NewExceptionWithDoc(
      "_core.BoundaryPanic",
      "Raised when the core stopped on an internal fault instead of an error.",
      PyExc_BaseException, nullptr);
  if (!t) return nullptr;
  // Creating the type may run Python code; keep the first one made.
  if (g_boundary_panic)
    Py_DECREF(t);
  else
    g_boundary_panic = t;
  return g_boundary_panic;
}

}  // namespace

void raise_boundary_panic(const char* message) {
  // Any pending error is discarded and replaced by the panic; an empty or null message uses the
  // generic text.
  PyErr_Clear();
  PyObject* type = boundary_panic_type();
  if (!type) return;  // the interpreter's own error stays set
  PyErr_SetString(type, message && *message ? message : kGenericPanicText);
}

// Returns a new reference to the normalized exception instance, with its traceback attached, and
// clears the error indicator; nullptr when nothing is pending.
PyObject* fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// ---- Shutdown gate and references dropped without the lock ----------------------

namespace {

// Counts the threads working inside the module so shutdown can wait for them, and holds references
// waiting to be dropped.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Set once by on_exit and never reset; from then on gate_enter refuses entry and release_later
  // stops queueing.
  bool closing = false;
  // The number of threads between a successful gate_enter and its gate_leave.
  int active = 0;
  std::vector<PyObject*> queued;  // released under the lock
};

// Leaked: threads of the runtime may use it while the process exits.
Gate& gate() {
  // The prepare handler takes mu so no other thread holds it when the process forks, and the
  // parent and child handlers unlock it afterwards.
  static Gate* g = [] {
    // A forked child has none of the threads counted inside the gate.
    pthread_atfork([] { gate().mu.lock(); }, [] { gate().mu.unlock(); },
                   [] {
                     gate().active = 0;
                     gate().mu.unlock();
                   });
    return new Gate();
  }();
  return *g;
}

// Runs at the start of interpreter shutdown, before the interpreter stops
// serving threads: from then on no thread of the module touches Python.
PyObject* on_exit(PyObject*, PyObject*) {
  // Registered with atexit by ensure_exit_hook.
  Gate& g = gate();
  std::vector<PyObject*> items;
  {
    std::lock_guard lock(g.mu);
    // closing is set and the queue taken in one locked step, so no reference can be queued after
    // this drain.
    g.closing = true;
    items.swap(g.queued);
  }
  // Dropped here while this thread still holds the interpreter lock.
  for (PyObject* obj : items) Py_DECREF(obj);
  // The interpreter lock is let go while waiting, so threads still inside the gate that need it
  // can finish and call gate_leave.
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock lock(g.mu);
    g.cv.wait(lock, [&] { return g.active == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"_vantorel_shutdown", on_exit, METH_NOARGS, nullptr};
bool g_exit_registered = false;

}  // namespace

// Queues a reference for release_queued or on_exit to drop; once closing is set the object is not
// queued and its reference is not dropped.
void release_later(PyObject* obj) {
  if (!obj) return;
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (!g.closing) g.queued.push_back(obj);
}

// Must run holding the interpreter lock because it calls Py_DECREF. The references are dropped
// after mu is released, so code run by a destructor never waits on mu.
void release_queued() {
  Gate& g = gate();
  std::vector<PyObject*> items;
  {
    std::lock_guard lock(g.mu);
    if (g.queued.empty()) return;
    items.swap(g.queued);
  }
  for (PyObject* obj : items) Py_DECREF(obj);
}

// A false result means shutdown has begun and the caller must not touch Python; each true result
// needs exactly one matching gate_leave.
bool gate_enter() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (g.closing) return false;
  ++g.active;
  return true;
}

void gate_leave() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  // The last thread to leave after closing is set wakes on_exit.
  if (--g.active == 0 && g.closing) g.cv.notify_all();
}

bool ensure_exit_hook() {
  // The flag is set only after registration succeeds, so a failed attempt is tried again on the
  // next call.
  if (g_exit_registered) return true;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref fn(PyCFunction_NewEx(&g_exit_def, nullptr, nullptr));
  if (!fn) return false;
  Ref r(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!r) return false;
  g_exit_registered = true;
  return true;
}

// Blocks the calling thread for good; sleeping in a loop covers any single sleep that ends.
void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// score.cpp: the scoring and text functions.
PyObject* fn_score(PyObject* const* args);
PyObject* fn_normalize_text(PyObject* const* args);
PyObject* fn_markdown_to_text(PyObject* const* args);

// render.cpp: the output-format names and the rendering functions.
PyObject* fn_output_formats();
PyObject* fn_validate_output_format(PyObject* const* args);
PyObject* fn_render_parse(PyObject* const* args);
PyObject* fn_render_extract(PyObject* const* args);

// ---- The function table --------------------------------------------------------

namespace {

// Arguments are matched into a fixed array of kMaxParams entries, so P.count must not exceed
// kMaxParams; the body reads nullptr for any optional argument not given.
template <const Params& P, PyObject* (*Body)(PyObject* const*)>
PyObject* with_args(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* matched[kMaxParams];
    if (!match_arguments(P, args, kwargs, matched)) return nullptr;
    return Body(matched);
  });
}

// For METH_NOARGS functions, whose second argument is always null.
template <PyObject* (*Body)()>
PyObject* no_args(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { return Body(); });
}

// PyMethodDef stores every function as a PyCFunction, so other signatures are cast to it; the METH
// flags tell CPython which signature to call with. The cast goes through void(*)() as a generic
// function-pointer type.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Each function with parameters accepts them positionally or by keyword.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Fields: the display name, the parameter names, their count and the required count. The first
// `required` names are mandatory, so parse needs request and may leave data out.
constexpr Params kParse{"parse()", {"request", "data"}, 2, 1};
constexpr Params kAparse{"aparse()", {"request", "data"}, 2, 1};
constexpr Params kOcr{"ocr()", {"request", "data"}, 2, 1};
constexpr Params kAocr{"aocr()", {"request", "data"}, 2, 1};
constexpr Params kExtract{"extract()", {"request", "data"}, 2, 1};
constexpr Params kAextract{"aextract()", {"request", "data"}, 2, 1};
constexpr Params kSubmit{"submit()", {"request", "data"}, 2, 1};
constexpr Params kAsubmit{"asubmit()", {"request", "data"}, 2, 1};
constexpr Params kRetrieve{"retrieve()", {"job", "options"}, 2, 1};
constexpr Params kAretrieve{"aretrieve()", {"job", "options"}, 2, 1};
constexpr Params kParseWebhook{"parse_webhook()", {"model", "payload"}, 2, 2};
constexpr Params kValidateOutputFormat{"validate_output_format()", {"format"}, 1, 1};
constexpr Params kRenderParse{"render_parse()", {"response", "format"}, 2, 2};
constexpr Params kRenderExtract{"render_extract()", {"response", "format"}, 2, 2};
constexpr Params kListModels{"list_models()", {"mode"}, 1, 0};
constexpr Params kSetPricing{"set_pricing()", {"prices", "mode"}, 2, 1};
constexpr Params kEstimateCost{"estimate_cost()", {"model", "mode", "pages"}, 3, 3};
constexpr Params kResolveModel{"resolve_model()", {"model", "mode"}, 2, 1};
// Only prediction and truth are required; the three flags may be left out.
constexpr Params kScore{"score()",
                        {"prediction", "truth", "case_insensitive", "strip_markdown",
                         "strip_punctuation"},
                        5,
                        2};
constexpr Params kNormalizeText{"normalize_text()",
                                {"text", "case_insensitive", "strip_markdown",
                                 "strip_punctuation"},
                                4,
                                1};
constexpr Params kMarkdownToText{"markdown_to_text()", {"md"}, 1, 1};
constexpr Params kInitLogging{"init_logging()", {"level"}, 1, 1};

// The functions in the order the module lists them: the rendering functions
// (output_formats, validate_output_format, render_parse, render_extract)
// between parse_webhook and list_models, the scoring and text functions
// (score, normalize_text, markdown_to_text) between resolve_model and
// init_logging.
PyMethodDef g_functions[] = {
    {"parse", as_cfunction(&with_args<kParse, fn_parse>), kArgs,
     "parse(request, data=None)\n--\n\n"
     "Run a `parse`-mode request synchronously. `request` is a dict matching "
     "`DocumentRequest`; `data`\noptionally supplies the document bytes (avoids "
     "base64-encoding large files through the dict)."},
    {"aparse", as_cfunction(&with_args<kAparse, fn_aparse>), kArgs,
     "aparse(request, data=None)\n--\n\nAsync variant of [`parse`] returning an awaitable."},
    {"ocr", as_cfunction(&with_args<kOcr, fn_ocr>), kArgs,
     "ocr(request, data=None)\n--\n\n"
     "Run an `ocr`-mode request synchronously; returns a `TextResponse` dict (plain text + "
     "boxes)."},
    {"aocr", as_cfunction(&with_args<kAocr, fn_aocr>), kArgs,
     "aocr(request, data=None)\n--\n\nAsync variant of [`ocr`] returning an awaitable."},
    {"extract", as_cfunction(&with_args<kExtract, fn_extract>), kArgs,
     "extract(request, data=None)\n--\n\n"
     "Run an `extract`-mode request synchronously; returns an `ExtractResponse` dict."},
    {"aextract", as_cfunction(&with_args<kAextract, fn_aextract>), kArgs,
     "aextract(request, data=None)\n--\n\nAsync variant of [`extract`] returning an awaitable."},
    {"submit", as_cfunction(&with_args<kSubmit, fn_submit>), kArgs,
     "submit(request, data=None)\n--\n\n"
     "Start a `parse` job and return the job handle as a dict (see "
     "`vantorel_core::submit_parse`)."},
    {"asubmit", as_cfunction(&with_args<kAsubmit, fn_asubmit>), kArgs,
     "asubmit(request, data=None)\n--\n\nAsync variant of [`submit`]."},
    {"retrieve", as_cfunction(&with_args<kRetrieve, fn_retrieve>), kArgs,
     "retrieve(job, options=None)\n--\n\n"
     "Check a submitted job once. Returns `{\"status\": \"pending\"}` or\n"
     "`{\"status\": \"succeeded\", \"result\": <ParseResponse dict>}`; raises on a failed job."},
    {"aretrieve", as_cfunction(&with_args<kAretrieve, fn_aretrieve>), kArgs,
     "aretrieve(job, options=None)\n--\n\nAsync variant of [`retrieve`]."},
    {"parse_webhook", as_cfunction(&with_args<kParseWebhook, fn_parse_webhook>), kArgs,
     "parse_webhook(model, payload)\n--\n\n"
     "Interpret a provider webhook body (no network). Returns `{\"job\": <job dict> | None,\n"
     "\"status\": {\"status\": \"pending\" | \"finished\" | \"succeeded\" | \"failed\", "
     "\"result\": ...}}`."},
    {"output_formats", as_cfunction(&no_args<fn_output_formats>), METH_NOARGS,
     "output_formats()\n--\n\n"
     "Every value `output_format` accepts, in documentation order.\n\n"
     "The SDK and CLI quote this list in their error messages, so it has exactly one source."},
    {"validate_output_format",
     as_cfunction(&with_args<kValidateOutputFormat, fn_validate_output_format>), kArgs,
     "validate_output_format(format)\n--\n\n"
     "Fail fast on an unknown `output_format`, before any provider call."},
    {"render_parse", as_cfunction(&with_args<kRenderParse, fn_render_parse>), kArgs,
     "render_parse(response, format)\n--\n\n"
     "Render an already-computed unified `ParseResponse` dict in a provider's native JSON "
     "shape.\n\nThe rendering itself lives in `vantorel_core::compat`; this only bridges dict "
     "<-> struct so the\nPython package never has to know a vendor's payload layout."},
    {"render_extract", as_cfunction(&with_args<kRenderExtract, fn_render_extract>), kArgs,
     "render_extract(response, format)\n--\n\n"
     "Render an already-computed unified `ExtractResponse` dict in a provider's native JSON "
     "shape."},
    {"list_models", as_cfunction(&with_args<kListModels, fn_list_models>), kArgs,
     "list_models(mode=None)\n--\n\n"
     "All fully-qualified model names, optionally restricted to the ones serving `mode`."},
    {"modes", as_cfunction(&no_args<fn_modes>), METH_NOARGS,
     "modes()\n--\n\nThe known modes, in order."},
    {"providers", as_cfunction(&no_args<fn_providers>), METH_NOARGS, "providers()\n--\n\n"},
    {"pricing", as_cfunction(&no_args<fn_pricing>), METH_NOARGS, "pricing()\n--\n\n"},
    {"set_pricing", as_cfunction(&with_args<kSetPricing, fn_set_pricing>), kArgs,
     "set_pricing(prices, mode=\"parse\")\n--\n\n"},
    {"reset_pricing", as_cfunction(&no_args<fn_reset_pricing>), METH_NOARGS,
     "reset_pricing()\n--\n\n"},
    {"estimate_cost", as_cfunction(&with_args<kEstimateCost, fn_estimate_cost>), kArgs,
     "estimate_cost(model, mode, pages)\n--\n\n"},
    {"resolve_model", as_cfunction(&with_args<kResolveModel, fn_resolve_model>), kArgs,
     "resolve_model(model, mode=None)\n--\n\n"
     "Validate and canonicalise a model string (\"reducto\" -> \"reducto/standard\"). With "
     "`mode`, the\nmodel must support it and a bare provider resolves to its default model for "
     "that mode."},
    {"score", as_cfunction(&with_args<kScore, fn_score>), kArgs,
     "score(prediction, truth, case_insensitive=True, strip_markdown=True, "
     "strip_punctuation=False)\n--\n\n"
     "Benchmark metrics between a prediction and ground truth."},
    {"normalize_text", as_cfunction(&with_args<kNormalizeText, fn_normalize_text>), kArgs,
     "normalize_text(text, case_insensitive=True, strip_markdown=True, "
     "strip_punctuation=False)\n--\n\n"},
    {"markdown_to_text", as_cfunction(&with_args<kMarkdownToText, fn_markdown_to_text>), kArgs,
     "markdown_to_text(md)\n--\n\n"},
    {"init_logging", as_cfunction(&with_args<kInitLogging, fn_init_logging>), kArgs,
     "init_logging(level)\n--\n\n"
     "Enable core tracing output to stderr at the given level (e.g. \"info\", \"debug\")."},
};

// ---- The execution step --------------------------------------------------------

// A Python error as "TypeError: text", taking it.
std::string describe_python_error() {
  // Takes the pending error, so the indicator is clear afterwards; with nothing pending the text
  // is "unknown error".
  Ref exc(fetch_exception());
  if (!exc) return "unknown error";
  std::string out = "<failed to extract type name>";
  if (PyObject* q = PyType_GetQualName(Py_TYPE(exc.get()))) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(q, &n)) out.assign(s, static_cast<size_t>(n));
    Py_DECREF(q);
  }
  // Example: a TypeError whose str() is "bad" gives "TypeError: bad"; if str() fails, only the
  // type name is kept and its error is cleared.
  Ref text(PyObject_Str(exc.get()));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  PyErr_Clear();
  if (s) out += ": " + std::string(s, static_cast<size_t>(n));
  return out;
}

// Appends `name` to the module's __all__ (made when missing) and sets the
// attribute.
bool add(PyObject* module, PyObject* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  // A missing __all__ is created only on AttributeError; any other error from the lookup is passed
  // on.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all) return false;
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  // An __all__ that exists but is not a list is reported as a TypeError.
  if (!PyList_Check(all.get())) {
    raise_type_mismatch(all.get(), "list", nullptr);
    return false;
  }
  // The name goes into __all__ before the attribute is set.
  if (PyList_Append(all.get(), name) < 0)
    throw Fault("could not append __name__ to __all__: " + describe_python_error());
  return PyObject_SetAttr(module, name, value) == 0;
}

bool add(PyObject* module, const char* name, PyObject* value) {
  Ref key(PyUnicode_FromString(name));
  if (!key) return false;
  return add(module, key.get(), value);
}

// Fills a module object in a fixed order: __version__, CoreError, Router, then each entry of
// g_functions. The first failure returns -1 with an error set and leaves whatever was already
// added in place.
int exec_steps(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_type_mismatch(module, "module", nullptr);
    return -1;
  }
  // Made now, while this thread is the only one the library has: see
  // ready_for_fork.
  ready_for_fork();
  (void)gate();

  Ref version(PyUnicode_FromString("0.1.6"));
  if (!version || !add(module, "__version__", version.get())) return -1;

  PyObject* core_error = core_error_type();
  if (!core_error || !add(module, "CoreError", core_error)) return -1;

  PyObject* router = router_type_get_or_init();
  if (!router || !add(module, "Router", router)) return -1;

  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : g_functions) {
    // The module is the bound self, and its name becomes each function's __module__.
    Ref fn(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn) return -1;
    // The exported name is read back from the function object, so __all__ and the attribute use
    // the same name Python reports.
    Ref name(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
      raise_type_mismatch(name.get(), "str", nullptr);
      return -1;
    }
    if (!add(module, name.get(), fn.get())) return -1;
  }
  return 0;
}

// Adapts exec_steps to the Py_mod_exec contract: 0 on success, -1 with an error set on failure.
int module_exec(PyObject* module) {
  PyObject* r = guarded([&]() -> PyObject* {
    if (exec_steps(module) < 0) return nullptr;
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Multi-phase initialisation: module_exec runs on each module object CPython creates from
// g_module.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// m_size is 0, so the module keeps no per-module state, and the methods table is null because
// exec_steps adds the functions.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vantorel::py

// Returns the definition rather than a module; CPython then creates the module and runs the exec
// slot on it.
extern "C" PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&vantorel::py::g_module); }

// The Router class: a Python handle on one core router. The instance owns
// one count on the shared core router; every running synchronous call and
// every awaitable task owns another, so a collected instance never cuts a
// running call short.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "convert.hpp"
#include "convert_base.hpp"
#include "module.hpp"
#include "registry.hpp"
#include "router.hpp"

namespace vantorel::py {

namespace {

// Instance layout: the C++ members after PyObject_HEAD are built by placement new in
// router_construct and destroyed by hand in router_dealloc, because the Python allocator hands
// back raw memory and runs no C++ constructors or destructors.
struct RouterObject {
  PyObject_HEAD
  RouterHandle handle;
  // Method calls now using the instance. Every method takes it shared, so
  // none ever waits for another; the all-ones value would mark exclusive use.
  std::atomic<std::uint64_t> borrows;
};

// All bits set. No code in this class stores it; SharedBorrow only refuses to count up when it
// finds this value.
constexpr std::uint64_t kExclusive = ~std::uint64_t{0};

// Valid only for objects of the Router type, whose instances are allocated at
// sizeof(RouterObject).
RouterObject* as_router(PyObject* self) { return reinterpret_cast<RouterObject*>(self); }

// Counts a method call as a user of the instance for exactly the scope of the object. A Fault
// thrown here reaches guarded, which raises it as BoundaryPanic.
class SharedBorrow {
 public:
  // On failure, compare_exchange_weak reloads `n`, so the exclusive check runs again on every
  // retry. A spurious failure just loops.
  explicit SharedBorrow(PyObject* self) : counter_(as_router(self)->borrows) {
    std::uint64_t n = counter_.load(std::memory_order_relaxed);
    do {
      if (n == kExclusive) throw Fault("Router is already borrowed exclusively");
    } while (!counter_.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed));
  }
  // The release decrement pairs with the acquire increment, so the method's reads of the instance
  // happen before its count is given back.
  ~SharedBorrow() { counter_.fetch_sub(1, std::memory_order_release); }
  // A copy would decrement the counter a second time.
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  // Borrows live only on the stack of a method running on this instance, so the referenced counter
  // outlives them.
  std::atomic<std::uint64_t>& counter_;
};

// The handle was filled from a successful router_new before the instance was returned, so it is
// never empty here.
const Router& core_router(PyObject* self) { return *as_router(self)->handle; }

// ---- Constructor ---------------------------------------------------------------

constexpr Params kNew{"Router.__new__()", {"models", "mode", "strategy", "fallback_on"}, 4, 1};

// A length reported by the object only sizes the first allocation.
constexpr Py_ssize_t kMaxReserve = 1024;

// A sequence of str (not a str itself) as UTF-8 texts.
std::optional<std::vector<std::string>> read_texts(PyObject* obj, const char* param) {
  // A str is itself a sequence of str. Without this check "abc" would be read as ["a", "b", "c"].
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of texts");
    add_param_note(param);
    return std::nullopt;
  }
  // Iterables that are not sequences are refused with the "Sequence" mismatch message.
  if (!PySequence_Check(obj)) {
    raise_type_mismatch(obj, "Sequence", param);
    return std::nullopt;
  }
  std::vector<std::string> out;
  // The length is only a hint. A failing __len__ is cleared, and the read goes on. For example, a
  // reported length of 1,000,000 reserves 1024 entries, and the vector grows from there.
  Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0)
    PyErr_Clear();
  else
    out.reserve(static_cast<size_t>(std::min(hint, kMaxReserve)));
  // Items come from iteration, not from indexing, so the result depends on what the iterator
  // actually yields rather than on the reported length.
  Ref it(PyObject_GetIter(obj));
  if (!it) {
    add_param_note(param);
    return std::nullopt;
  }
  // PyIter_Next gives a new reference, or null on exhaustion or error. Ref owns each item, so it
  // is dropped on every path, including the early return.
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item(raw);
    // arg_str raises with the parameter note already attached, so the error is passed up as it is.
    auto text = arg_str(item.get(), param);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  // A null from PyIter_Next is ambiguous. A set exception is what tells a failed iteration from
  // the end of the items.
  if (PyErr_Occurred()) {
    add_param_note(param);
    return std::nullopt;
  }
  // An empty sequence gives an empty vector, which is passed on unchanged.
  return out;
}

// Names compared byte for byte with the kinds' own names.
std::optional<std::vector<ErrorKind>> parse_fallback_on(const std::vector<std::string>& names) {
  // Order and duplicates are kept as given.
  std::vector<ErrorKind> kinds;
  kinds.reserve(names.size());
  for (const std::string& name : names) {
    auto kind = error_kind_from_name(name);
    // The first unknown name stops the read. The error lists the eight accepted names.
    if (!kind) {
      raise_value_error("invalid fallback_on: ",
                        unknown_variant(name, {"authentication", "rate_limit", "bad_request",
                                               "provider", "timeout", "unsupported_model",
                                               "input", "network"}));
      return std::nullopt;
    }
    kinds.push_back(*kind);
  }
  return kinds;
}

// All four arguments are type-checked before any text is parsed. The strategy is parsed before the
// mode, so when both are bad, the strategy error is the one reported.
PyObject* router_construct(PyTypeObject* type, PyObject* const* a) {
  auto models = read_texts(a[0], "models");
  if (!models) return nullptr;
  // These defaults match the signature in the class docstring.
  std::string mode_text = "parse";
  if (a[1]) {
    auto s = arg_str(a[1], "mode");
    if (!s) return nullptr;
    mode_text = std::move(*s);
  }
  std::string strategy_text = "ordered";
  if (a[2]) {
    auto s = arg_str(a[2], "strategy");
    if (!s) return nullptr;
    strategy_text = std::move(*s);
  }
  std::optional<std::vector<std::string>> fallback_names;
  // Both a left-out argument and None select the default fallback kinds below.
  if (a[3] && a[3] != Py_None) {
    fallback_names = read_texts(a[3], "fallback_on");
    if (!fallback_names) return nullptr;
  }

  auto strategy = parse_router_strategy(strategy_text);
  if (!strategy) {
    raise_core_error(strategy.error());
    return nullptr;
  }
  auto mode = parse_mode(mode_text);
  if (!mode) {
    raise_core_error(mode.error());
    return nullptr;
  }
  // Used only when fallback_on was absent or None. An explicit empty list replaces it and leaves
  // the router with no fallback kinds.
  std::vector<ErrorKind> fallback_on{ErrorKind::provider, ErrorKind::rate_limit,
                                     ErrorKind::timeout, ErrorKind::network};
  if (fallback_names) {
    auto kinds = parse_fallback_on(*fallback_names);
    if (!kinds) return nullptr;
    fallback_on = std::move(*kinds);
  }
  // The core router is built before the instance is allocated, so a failure of either step leaves
  // no half-made object behind.
  auto router = router_new(RouterConfig{std::move(*models), *mode, *strategy, std::move(fallback_on)});
  if (!router) {
    raise_core_error(router.error());
    return nullptr;
  }

  // The allocation slot is read from the type object itself rather than called through a fixed
  // function.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc ? alloc(type, 0) : nullptr;
  if (!self) return nullptr;  // the core router goes with `router`
  // The handle is constructed first, then the counter, which starts at zero uses.
  new (&as_router(self)->handle) RouterHandle(std::move(*router));
  new (&as_router(self)->borrows) std::atomic<std::uint64_t>(0);
  return self;
}

// guarded first releases queued references, then turns any C++ exception into a Python error.
PyObject* router_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Sized for the largest parameter list. kNew uses four entries.
    PyObject* matched[kMaxParams];
    if (!match_arguments(kNew, args, kwargs, matched)) return nullptr;
    return router_construct(type, matched);
  });
}

// ---- Life of an instance ---------------------------------------------------------

int router_traverse(PyObject* self, visitproc visit, void* arg);
// Declared ahead so that base_slot can compare each slot it finds with this function's own
// address.
int router_clear(PyObject* self);

// The first slot up the base chain that is not this type's own; object has
// none.
template <class Fn>
Fn base_slot(PyObject* self, int slot, Fn own) {
  // The walk starts at the instance's actual type and goes up through Py_tp_base until a slot
  // differs from `own`.
  auto* type = Py_TYPE(self);
  while (type) {
    auto fn = reinterpret_cast<Fn>(PyType_GetSlot(type, slot));
    // The first differing slot is returned even when it is null. For Router, whose base is object,
    // this gives null.
    if (fn != own) return fn;
    type = static_cast<PyTypeObject*>(PyType_GetSlot(type, Py_tp_base));
  }
  return nullptr;
}

// The instance refers to no Python object: both only defer to the base.
int router_traverse(PyObject* self, visitproc visit, void* arg) {
  // With no base slot, nothing is visited and 0 reports success.
  auto base = base_slot<traverseproc>(self, Py_tp_traverse, &router_traverse);
  return base ? base(self, visit, arg) : 0;
}

int router_clear(PyObject* self) {
  auto base = base_slot<inquiry>(self, Py_tp_clear, &router_clear);
  return base ? base(self) : 0;
}

// Untracking comes first, so the collector never visits an instance whose members are already
// destroyed. Destroying the handle gives up only the instance's own count on the core router.
void router_dealloc(PyObject* self) {
  // The type is saved before the memory is freed, because `self` must not be read afterwards.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  as_router(self)->handle.~RouterHandle();
  as_router(self)->borrows.~atomic();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of a heap type hold a reference to their type, which is released last.
  Py_DECREF(type);
}

// ---- Methods ------------------------------------------------------------------------

PyObject* text_list(const std::vector<std::string>& texts) {
  // If a string cannot be made, Ref drops the partly filled list. PyList_SetItem takes over each
  // item's reference.
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* s = new_str(texts[i]);
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

std::vector<std::string> model_ids(const Router& router) {
  return format_model_ids(router.models());
}

// A METH_NOARGS method, so the second argument is always null.
PyObject* router_models(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    return text_list(model_ids(core_router(self)));
  });
}

PyObject* router_mode(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    return new_str(mode_name(core_router(self).mode()));
  });
}

PyObject* router_plan_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    return text_list(router_plan(core_router(self)));
  });
}

// Takes over `value`'s reference on every path. A null value means its constructor already raised.
bool put_item(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* router_stats_method(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    // Copied under the statistics lock; the dicts are built from the copy.
    const RouterStats stats = router_stats(core_router(self));
    // On any error the partly built dict is dropped by Ref.
    Ref result(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [id, s] : stats) {
      Ref key(new_str(id));
      Ref entry(PyDict_New());
      // Checked together: whichever of the two was made is still dropped by its Ref.
      if (!key || !entry) return nullptr;
      if (!put_item(entry.get(), "successes", new_u64(s.successes)) ||
          !put_item(entry.get(), "failures", new_u64(s.failures)) ||
          !put_item(entry.get(), "total_latency_ms", new_u64(s.total_latency_ms)) ||
          !put_item(entry.get(), "total_cost_usd", new_f64(s.total_cost_usd)) ||
          !put_item(entry.get(), "total_pages", new_u64(s.total_pages)))
        return nullptr;
      // PyDict_SetItem does not take over references, so `key` and `entry` are dropped when the
      // iteration ends.
      if (PyDict_SetItem(result.get(), key.get(), entry.get()) < 0) return nullptr;
    }
    return result.release();
  });
}

// Routed calls. The clone of the handle taken here travels with the task.
PyObject* routed_parse(PyObject* self, PyObject* const* a) {
  // The borrow is held for the whole blocking wait in run_blocking.
  SharedBorrow borrow(self);
  auto request = read_request(a);
  // prepare_runtime is called only on the synchronous road, after the request has been read
  // successfully.
  if (!request || !prepare_runtime()) return nullptr;
  return finish_sync(run_blocking(router_parse(as_router(self)->handle, std::move(*request))),
                     write_parse_response);
}

// The borrow ends when this method returns the awaitable, while the spawned task keeps its own
// count on the core router.
PyObject* routed_aparse(PyObject* self, PyObject* const* a) {
  SharedBorrow borrow(self);
  auto request = read_request(a);
  if (!request) return nullptr;
  return spawn_awaitable(router_parse(as_router(self)->handle, std::move(*request)),
                         write_parse_response);
}

PyObject* routed_ocr(PyObject* self, PyObject* const* a) {
  SharedBorrow borrow(self);
  auto request = read_request(a);
  if (!request || !prepare_runtime()) return nullptr;
  return finish_sync(run_blocking(router_ocr(as_router(self)->handle, std::move(*request))),
                     write_text_response);
}

PyObject* routed_aocr(PyObject* self, PyObject* const* a) {
  SharedBorrow borrow(self);
  auto request = read_request(a);
  if (!request) return nullptr;
  return spawn_awaitable(router_ocr(as_router(self)->handle, std::move(*request)),
                         write_text_response);
}

// Same shape as routed_parse, but the request is read with read_extract and written back as an
// extract response.
PyObject* routed_extract(PyObject* self, PyObject* const* a) {
  SharedBorrow borrow(self);
  auto request = read_extract(a);
  if (!request || !prepare_runtime()) return nullptr;
  return finish_sync(run_blocking(router_extract(as_router(self)->handle, std::move(*request))),
                     write_extract_response);
}

PyObject* routed_aextract(PyObject* self, PyObject* const* a) {
  SharedBorrow borrow(self);
  auto request = read_extract(a);
  if (!request) return nullptr;
  return spawn_awaitable(router_extract(as_router(self)->handle, std::move(*request)),
                         write_extract_response);
}

// One keyword-taking entry point per method, made from a Params description and a body. Every
// method therefore matches arguments and reports errors the same way, each under its own function
// name.
template <const Params& P, PyObject* (*Body)(PyObject*, PyObject* const*)>
PyObject* method_with_args(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* matched[kMaxParams];
    if (!match_arguments(P, args, kwargs, matched)) return nullptr;
    return Body(self, matched);
  });
}

// Models are joined with ", ". For example, models a and b in parse mode give Router(models=[a,
// b], mode=parse), with each text passed through quoted_text.
PyObject* router_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(self);
    const Router& router = core_router(self);
    std::string text = "Router(models=[";
    bool first = true;
    for (const std::string& id : model_ids(router)) {
      if (!first) text += ", ";
      first = false;
      text += quoted_text(id);
    }
    text += "], mode=";
    text += quoted_text(mode_name(router.mode()));
    text += ")";
    return new_str(text);
  });
}

// The cast goes through a generic function pointer type. The METH_KEYWORDS flag in the table tells
// Python the real three-argument signature.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Every routed method takes a required `request` and an optional `data`.
constexpr Params kParse{"Router.parse()", {"request", "data"}, 2, 1};
constexpr Params kAparse{"Router.aparse()", {"request", "data"}, 2, 1};
constexpr Params kOcr{"Router.ocr()", {"request", "data"}, 2, 1};
constexpr Params kAocr{"Router.aocr()", {"request", "data"}, 2, 1};
constexpr Params kExtract{"Router.extract()", {"request", "data"}, 2, 1};
constexpr Params kAextract{"Router.aextract()", {"request", "data"}, 2, 1};

// The all-null entry ends the table.
PyMethodDef g_methods[] = {
    {"models", router_models, METH_NOARGS, "models($self)\n--\n\n"},
    {"mode", router_mode, METH_NOARGS, "mode($self)\n--\n\n"},
    {"plan", router_plan_method, METH_NOARGS, "plan($self)\n--\n\n"},
    {"parse", as_cfunction(&method_with_args<kParse, routed_parse>), kArgs,
     "parse($self, request, data=None)\n--\n\n"},
    {"aparse", as_cfunction(&method_with_args<kAparse, routed_aparse>), kArgs,
     "aparse($self, request, data=None)\n--\n\n"},
    {"ocr", as_cfunction(&method_with_args<kOcr, routed_ocr>), kArgs,
     "ocr($self, request, data=None)\n--\n\n"},
    {"aocr", as_cfunction(&method_with_args<kAocr, routed_aocr>), kArgs,
     "aocr($self, request, data=None)\n--\n\n"},
    {"extract", as_cfunction(&method_with_args<kExtract, routed_extract>), kArgs,
     "extract($self, request, data=None)\n--\n\n"},
    {"aextract", as_cfunction(&method_with_args<kAextract, routed_aextract>), kArgs,
     "aextract($self, request, data=None)\n--\n\n"},
    {"stats", router_stats_method, METH_NOARGS, "stats($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No alloc or free slot is given, so router_construct and router_dealloc get the ones inherited
// from the base through PyType_GetSlot.
PyType_Slot g_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Router(models, mode=\"parse\", strategy=\"ordered\", fallback_on=None)\n--\n\n"
         "Multi-model router with fallbacks. All models must support the router's mode.")},
    {Py_tp_new, reinterpret_cast<void*>(&router_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&router_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&router_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&router_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(&router_repr)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Not a base type: the class cannot be subclassed. No dict or weak-reference
// slot is declared, so instances have neither.
PyType_Spec g_spec = {
    "vantorel._core.Router",
    static_cast<int>(sizeof(RouterObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

// Holds one reference to the created type, which is kept for the life of the process.
PyObject* g_router_type = nullptr;

PyObject* create_router_type() { return PyType_FromSpec(&g_spec); }

}  // namespace

// Runs with the interpreter lock held and gives a borrowed reference.
PyObject* router_type_get_or_init() {
  if (g_router_type) return g_router_type;
  PyObject* t = create_router_type();
  if (!t) return nullptr;
  // Making the type may run Python code; keep the first one made.
  if (g_router_type)
    Py_DECREF(t);
  else
    g_router_type = t;
  // Either the type just made or one made during its creation, the same object on every later
  // call.
  return g_router_type;
}

}  // namespace vantorel::py

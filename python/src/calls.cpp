// The two roads into the core: synchronous calls, which wait for the shared
// runtime with the interpreter lock released, and awaitables, whose outcome
// is posted back to the caller's asyncio loop.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "calls.hpp"
#include "convert.hpp"
#include "convert_base.hpp"
#include "lib.hpp"
#include "module.hpp"
#include "runtime.hpp"

namespace vantorel::py {

namespace {

constexpr const char* kNestedRuntimeText =
    "Cannot start a runtime from within a runtime. This happens because a function (like "
    "`block_on`) attempted to block the current thread while the thread is being used to drive "
    "asynchronous tasks.";

// True on the thread that hands outcomes to the event loops while it does so.
thread_local bool t_delivering = false;

// The attribute `name` of `module`, looked up once and kept for the process.
bool cached_function(PyObject*& cell, const char* module, const char* name) {
  if (cell) return true;
  Ref mod(PyImport_ImportModule(module));
  if (!mod) return false;
  PyObject* fn = PyObject_GetAttrString(mod.get(), name);
  if (!fn) return false;
  if (cell)
    Py_DECREF(fn);
  else
    cell = fn;
  return true;
}

}  // namespace

// The runtime and the exit hook, made on first use while the lock is held.
bool prepare_runtime() {
  (void)runtime_executor();
  return ensure_exit_hook();
}

namespace {

bool check_optional_bytes(PyObject* obj, const char* param) {
  if (!obj || obj == Py_None || PyBytes_Check(obj)) return true;
  raise_type_mismatch(obj, "bytes", param);
  return false;
}

bool check_optional_dict(PyObject* obj, const char* param) {
  if (!obj || obj == Py_None) return true;
  return check_dict(obj, param);
}

}  // namespace

// ---- Synchronous road ----------------------------------------------------------

namespace {

// How often a waiting main thread looks for signals, and how long a call it
// cancelled for one may take to end before the exception is raised anyway.
constexpr auto kSignalSlice = std::chrono::milliseconds(50);
constexpr auto kCancelGrace = std::chrono::milliseconds(300);

PyObject* g_main_thread = nullptr;  // threading.main_thread, kept for the process

// Only the main thread runs signal handlers, so only it waits in slices.
// Asked each time: the main thread of a forked child is the one that forked.
bool on_main_thread() {
  if (!cached_function(g_main_thread, "threading", "main_thread")) {
    PyErr_Clear();
    return false;
  }
  Ref main(PyObject_CallNoArgs(g_main_thread));
  Ref ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return id == PyThread_get_thread_ident();
}

}  // namespace

// Drives `task` to its end with the interpreter lock released. On the main
// thread the wait is cut into slices, between which signal handlers run; one
// that raises (KeyboardInterrupt for Ctrl-C) cancels the call, and its
// exception is raised at once.
template <class T>
Result<T> run_blocking(Task<Result<T>> task) {
  if (t_delivering) throw Fault(kNestedRuntimeText);
  const bool main = on_main_thread();
  std::optional<Result<T>> out;
  std::exception_ptr fault;
  PyThreadState* state = PyEval_SaveThread();
  try {
    if (main) {
      out = run_sync_interruptible(std::move(task), kSignalSlice, kCancelGrace, [&state] {
        if (!gate_enter()) return false;
        PyEval_RestoreThread(state);
        bool raised = PyErr_CheckSignals() < 0;
        state = PyEval_SaveThread();
        gate_leave();
        return raised;
      });
    } else {
      out.emplace(run_sync(std::move(task)));
    }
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
  if (!out) throw PythonErrorSet{};
  return std::move(*out);
}

namespace {

// ---- Awaitable road -------------------------------------------------------------

// Lookups cached for the process; never released.
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_context_none = nullptr;  // {"context": None}
PyObject* g_guarded_complete = nullptr;
PyObject* g_task_panic = nullptr;


PyObject* task_panic_type() {
  if (g_task_panic) return g_task_panic;
  PyObject* t = PyErr_NewExceptionWithDoc("_core.TaskPanic", nullptr, PyExc_Exception, nullptr);
  if (!t) return nullptr;
  if (g_task_panic)
    Py_DECREF(t);
  else
    g_task_panic = t;
  return g_task_panic;
}

// future.cancelled(); a failure is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) {
  Ref r(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!r) {
    PyErr_PrintEx(1);
    return false;
  }
  int truth = PyObject_IsTrue(r.get());
  if (truth < 0) {
    PyErr_PrintEx(1);
    return false;
  }
  return truth == 1;
}

// guarded_complete(future, method, value), on the loop's thread: completes
// the future unless it was cancelled since the outcome was posted.
PyObject* guarded_complete(PyObject*, PyObject* args) {
  PyObject *future = nullptr, *method = nullptr, *value = nullptr;
  if (!PyArg_UnpackTuple(args, "guarded_complete", 3, 3, &future, &method, &value))
    return nullptr;
  Ref cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  int truth = PyObject_IsTrue(cancelled.get());
  if (truth < 0) return nullptr;
  if (truth == 0) {
    Ref r(PyObject_CallFunctionObjArgs(method, value, nullptr));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_guarded_complete_def = {"guarded_complete", guarded_complete, METH_VARARGS,
                                      nullptr};

// Carries the cancellation of a future to its call. The call's handle
// arrives after the relay was attached; a cancel seen before that is kept.
struct CancelCell {
  std::mutex mu;
  CallHandle handle;
  bool has_handle = false;
  bool fired = false;

  void fire() {
    CallHandle h;
    {
      std::lock_guard lock(mu);
      if (fired) return;
      fired = true;
      if (!has_handle) return;
      h = handle;
    }
    h.cancel();
  }
  void set_handle(CallHandle h) {
    bool cancel_now = false;
    {
      std::lock_guard lock(mu);
      handle = h;
      has_handle = true;
      cancel_now = fired;
    }
    if (cancel_now) h.cancel();
  }
};

constexpr const char* kCancelCapsule = "vantorel._core.cancel_relay";

void delete_cancel_cell(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelCell>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// cancel_relay(future): added as the future's done callback.
PyObject* cancel_relay(PyObject* self, PyObject* future) {
  if (future_cancelled(future)) {
    auto* cell =
        static_cast<std::shared_ptr<CancelCell>*>(PyCapsule_GetPointer(self, kCancelCapsule));
    if (!cell) return nullptr;
    (*cell)->fire();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_cancel_relay_def = {"cancel_relay", cancel_relay, METH_O, nullptr};

// The outcome of a finished body, written as a Python value on delivery.
struct Outcome {
  virtual ~Outcome() = default;
  // The value, or null with the exception to set on the future.
  virtual PyObject* write() = 0;
};

template <class T, class Writer>
struct Success final : Outcome {
  Success(T v, Writer w) : value(std::move(v)), writer(w) {}
  PyObject* write() override { return writer(value); }
  T value;
  Writer writer;
};

struct Failure final : Outcome {
  explicit Failure(Error e) : error(std::move(e)) {}
  PyObject* write() override {
    raise_core_error(error);
    return nullptr;
  }
  Error error;
};

// One outcome on its way to a loop. The references are owned; they are
// released on delivery, or never once the interpreter shuts down.
struct Delivery {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  std::unique_ptr<Outcome> outcome;  // none: the call was cancelled
};

// The thread that takes the interpreter lock for finished bodies, so no
// worker of the runtime ever waits for it. Outcomes that arrive while it
// waits for the lock are handed over together.
struct Courier {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> queue;
};

// Leaked: the thread is never joined and may outlive everything else. A
// forked child gets a fresh one (and its own thread on its first awaitable
// call); the outcomes queued for the parent's loops are never delivered there.
std::atomic<Courier*> g_courier{nullptr};
std::atomic<bool> g_courier_started{false};

Courier& courier() {
  static const bool hooked = [] {
    g_courier.store(new Courier());
    pthread_atfork([] { g_courier.load()->mu.lock(); }, [] { g_courier.load()->mu.unlock(); },
                   [] {
                     g_courier.load()->mu.unlock();
                     g_courier.store(new Courier());
                     g_courier_started.store(false);
                   });
    return true;
  }();
  (void)hooked;
  return *g_courier.load();
}

PyObject* make_value(Delivery& d, const char*& method) {
  method = "set_result";
  PyObject* value = nullptr;
  try {
    value = d.outcome->write();
  } catch (...) {
    PyErr_Clear();
    if (PyObject* type = task_panic_type())
      PyErr_SetString(type, "vantorel: background task panicked: unknown error");
  }
  if (value) return value;
  method = "set_exception";
  return fetch_exception();
}

void deliver(Delivery& d) {
  if (d.outcome && !future_cancelled(d.future)) {
    const char* method_name = nullptr;
    Ref value(make_value(d, method_name));
    Ref method(value ? PyObject_GetAttrString(d.future, method_name) : nullptr);
    Ref post(method ? PyObject_GetAttrString(d.loop, "call_soon_threadsafe") : nullptr);
    Ref args(post ? PyTuple_Pack(4, g_guarded_complete, d.future, method.get(), value.get())
                  : nullptr);
    Ref r(args ? PyObject_Call(post.get(), args.get(), g_context_none) : nullptr);
    // A closed loop, say: the future stays pending.
    if (!r) PyErr_PrintEx(1);
  }
  d.outcome.reset();
  Py_XDECREF(d.loop);
  Py_XDECREF(d.future);
  Py_XDECREF(d.context);
}

void courier_main() {
  Courier& c = courier();
  for (;;) {
    std::deque<Delivery> batch;
    {
      std::unique_lock lock(c.mu);
      c.cv.wait(lock, [&] { return !c.queue.empty(); });
      batch.swap(c.queue);
    }
    if (!gate_enter()) {
      // Shutting down: the Python references are left alone.
      for (Delivery& d : batch) d.outcome.reset();
      continue;
    }
    PyGILState_STATE g = PyGILState_Ensure();
    t_delivering = true;
    release_queued();
    for (Delivery& d : batch) deliver(d);
    t_delivering = false;
    PyGILState_Release(g);
    gate_leave();
  }
}

bool start_courier() {
  (void)courier();
  if (g_courier_started.load()) return true;
  try {
    std::thread(courier_main).detach();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "vantorel: cannot start the delivery thread: %s", e.what());
    return false;
  }
  g_courier_started.store(true);
  return true;
}

void post_delivery(Delivery d) {
  Courier& c = courier();
  {
    std::lock_guard lock(c.mu);
    c.queue.push_back(std::move(d));
  }
  c.cv.notify_one();
}

bool prepare_bridge() {
  if (!cached_function(g_get_running_loop, "asyncio", "get_running_loop")) return false;
  if (!cached_function(g_copy_context, "contextvars", "copy_context")) return false;
  if (!g_context_none) {
    Ref kw(PyDict_New());
    if (!kw || PyDict_SetItemString(kw.get(), "context", Py_None) < 0) return false;
    g_context_none = kw.release();
  }
  if (!g_guarded_complete) {
    g_guarded_complete = PyCFunction_NewEx(&g_guarded_complete_def, nullptr, nullptr);
    if (!g_guarded_complete) return false;
  }
  return true;
}

}  // namespace

template <class T>
PyObject* spawn_awaitable(Task<Result<T>> task, std::type_identity_t<ResultWriter<T>> write) {
  using Writer = ResultWriter<T>;
  if (!prepare_bridge()) return nullptr;
  Ref loop(PyObject_CallNoArgs(g_get_running_loop));
  if (!loop) return nullptr;
  Ref context(PyObject_CallNoArgs(g_copy_context));
  if (!context) return nullptr;
  Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  auto cell = std::make_shared<CancelCell>();
  auto* holder = new std::shared_ptr<CancelCell>(cell);
  Ref capsule(PyCapsule_New(holder, kCancelCapsule, delete_cancel_cell));
  if (!capsule) {
    delete holder;
    return nullptr;
  }
  Ref relay(PyCFunction_NewEx(&g_cancel_relay_def, capsule.get(), nullptr));
  if (!relay) return nullptr;
  Ref added(PyObject_CallMethod(future.get(), "add_done_callback", "O", relay.get()));
  if (!added) return nullptr;

  if (!prepare_runtime() || !start_courier()) return nullptr;

  // The delivery owns its own references to the loop, future and context.
  PyObject* py_loop = Py_NewRef(loop.get());
  PyObject* py_future = Py_NewRef(future.get());
  PyObject* py_context = Py_NewRef(context.get());
  auto done = [py_loop, py_future, py_context, write](std::optional<Result<T>> out) {
    Delivery d;
    d.loop = py_loop;
    d.future = py_future;
    d.context = py_context;
    if (out) {
      if (*out)
        d.outcome = std::make_unique<Success<T, Writer>>(std::move(**out), write);
      else
        d.outcome = std::make_unique<Failure>(std::move(out->error()));
    }
    post_delivery(std::move(d));
  };
  CallHandle handle;
  try {
    handle = spawn_call<T>(std::move(task), std::move(done));
  } catch (...) {
    Py_DECREF(py_loop);
    Py_DECREF(py_future);
    Py_DECREF(py_context);
    throw;
  }
  cell->set_handle(handle);
  return future.release();
}

namespace {

// ---- The five calls, both roads ---------------------------------------------------

PyObject* write_parse(const ParseResponse& r) { return write_parse_response(r); }
PyObject* write_text(const TextResponse& r) { return write_text_response(r); }
PyObject* write_extract(const ExtractResponse& r) { return write_extract_response(r); }
PyObject* write_job(const JobHandle& j) { return write_job_handle(j); }
PyObject* write_status(const RetrieveStatus& s) { return write_retrieve_status(s); }

}  // namespace

std::optional<DocumentRequest> read_request(PyObject* const* a) {
  if (!check_dict(a[0], "request") || !check_optional_bytes(a[1], "data")) return std::nullopt;
  return request_from_py(a[0], a[1]);
}

std::optional<ExtractRequest> read_extract(PyObject* const* a) {
  if (!check_dict(a[0], "request") || !check_optional_bytes(a[1], "data")) return std::nullopt;
  return extract_request_from_py(a[0], a[1]);
}

namespace {

std::optional<std::pair<JobHandle, RetrieveOptions>> read_retrieve(PyObject* const* a) {
  if (!check_dict(a[0], "job") || !check_optional_dict(a[1], "options")) return std::nullopt;
  auto job = job_from_py(a[0]);
  if (!job) return std::nullopt;
  auto options = retrieve_options_from_py(a[1]);
  if (!options) return std::nullopt;
  return std::make_pair(std::move(*job), std::move(*options));
}

}  // namespace

PyObject* fn_parse(PyObject* const* a) {
  auto request = read_request(a);
  if (!request || !prepare_runtime()) return nullptr;
  return finish_sync(run_blocking(run_parse(std::move(*request))), write_parse);
}

PyObject* fn_aparse(PyObject* const* a) {
  auto request = read_request(a);
  if (!request) return nullptr;
  return spawn_awaitable(run_parse(std::move(*request)), write_parse);
}

PyObject* fn_ocr(PyObject* const* a) {
  auto request = read_request(a);
  if (!request || !prepare_runtime()) return nullptr;
  return finish_sync(run_blocking(run_ocr(std::move(*request))), write_text);
}

PyObject* fn_aocr(PyObject* const* a) {
  auto request = read_request(a);
  if (!request) return nullptr;
  return spawn_awaitable(run_ocr(std::move(*request)), write_text);
}

PyObject* fn_extract(PyObject* const* a) {
  auto request = read_extract(a);
  if (!request || !prepare_runtime()) return nullptr;
  return finish_sync(run_blocking(run_extract(std::move(*request))), write_extract);
}

PyObject* fn_aextract(PyObject* const* a) {
  auto request = read_extract(a);
  if (!request) return nullptr;
  return spawn_awaitable(run_extract(std::move(*request)), write_extract);
}

PyObject* fn_submit(PyObject* const* a) {
  auto request = read_request(a);
  if (!request || !prepare_runtime()) return nullptr;
  return finish_sync(run_blocking(submit_parse(std::move(*request))), write_job);
}

PyObject* fn_asubmit(PyObject* const* a) {
  auto request = read_request(a);
  if (!request) return nullptr;
  return spawn_awaitable(submit_parse(std::move(*request)), write_job);
}

PyObject* fn_retrieve(PyObject* const* a) {
  auto read = read_retrieve(a);
  if (!read || !prepare_runtime()) return nullptr;
  return finish_sync(
      run_blocking(retrieve_parse(std::move(read->first), std::move(read->second))),
      write_status);
}

PyObject* fn_aretrieve(PyObject* const* a) {
  auto read = read_retrieve(a);
  if (!read) return nullptr;
  return spawn_awaitable(retrieve_parse(std::move(read->first), std::move(read->second)),
                         write_status);
}

template Result<ParseResponse> run_blocking(Task<Result<ParseResponse>>);
template Result<TextResponse> run_blocking(Task<Result<TextResponse>>);
template Result<ExtractResponse> run_blocking(Task<Result<ExtractResponse>>);
template PyObject* spawn_awaitable(Task<Result<ParseResponse>>, ResultWriter<ParseResponse>);
template PyObject* spawn_awaitable(Task<Result<TextResponse>>, ResultWriter<TextResponse>);
template PyObject* spawn_awaitable(Task<Result<ExtractResponse>>, ResultWriter<ExtractResponse>);

}  // namespace vantorel::py

// The CoreError exception and the writers that carry errors and job states.
#include <atomic>
#include <mutex>

#include "convert.hpp"
#include "convert_base.hpp"

namespace vantorel::py {

namespace {

// Created once and never released; the atomic lets later calls read it without the mutex and
// without letting go of the interpreter lock.
std::atomic<PyObject*> g_core_error{nullptr};
std::mutex g_core_error_mutex;

constexpr const char* kCoreErrorDoc = "Raised by the core; args[0] is a JSON-encoded error.";

}  // namespace

PyObject* core_error_type() {
  // Fast path: the acquire load pairs with the release store below, so a reader that sees the
  // pointer also sees the fully made type object.
  if (PyObject* type = g_core_error.load(std::memory_order_acquire)) return type;
  // The mutex is only ever waited for without the interpreter lock, so the
  // thread that creates the type (which needs the lock) always gets it.
  PyThreadState* state = PyEval_SaveThread();
  std::unique_lock lock(g_core_error_mutex);
  PyEval_RestoreThread(state);
  // Checked again under the mutex because another thread may have made the type while this one
  // waited, so every caller gets the same type object.
  PyObject* type = g_core_error.load(std::memory_order_acquire);
  if (!type) {
    type = PyErr_NewExceptionWithDoc("_core.CoreError", kCoreErrorDoc, PyExc_Exception, nullptr);
    // On failure nothing is stored and the Python error stays set, so the next call tries again.
    if (type) g_core_error.store(type, std::memory_order_release);  // kept for the process
  }
  return type;
}

// Leaves a Python error set on every path: CoreError with the JSON text, CoreError with the
// display text when JSON encoding throws, MemoryError when both throw, or whatever core_error_type
// or new_str raised.
void raise_core_error(const Error& error) {
  std::string payload;
  try {
    payload = error_json(error);
  } catch (...) {
    try {
      payload = error_display(error);
    } catch (...) {
      PyErr_NoMemory();
      return;
    }
  }
  PyObject* type = core_error_type();
  if (!type) return;
  Ref text(new_str(payload));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

PyObject* error_to_dict(const Error& e) {
  const Strings* s = strings();
  if (!s) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  const auto kind = static_cast<size_t>(e.kind);
  auto opt_str = [](const std::optional<std::string>& v) {
    return v ? new_str(*v) : new_ref(Py_None);
  };
  // A kind value of 8 or more uses entry 3 instead of indexing with it. The chain stops at the
  // first failed put, and returning nullptr lets d discard the partial dict.
  if (!put(d.get(), K::kind, new_ref(s->error_kind[kind < 8 ? kind : 3])) ||
      !put(d.get(), K::message, new_str(e.message)) ||
      !put(d.get(), K::provider, opt_str(e.provider)) ||
      !put(d.get(), K::status_code, e.status_code ? new_u32(*e.status_code) : new_ref(Py_None)) ||
      !put(d.get(), K::job_id, opt_str(e.job_id)) ||
      !put(d.get(), K::retryable, new_bool(e.retryable)))
    return nullptr;
  return d.release();
}

PyObject* write_retrieve_status(const RetrieveStatus& status) {
  // A failed job is raised as CoreError rather than returned, so the returned dict only ever says
  // pending or succeeded.
  if (const auto* failed = std::get_if<JobFailed>(&status)) {
    raise_core_error(failed->error);
    return nullptr;
  }
  if (!strings()) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // Any state that is neither failed nor succeeded is written as pending, with no result key.
  if (const auto* done = std::get_if<JobSucceeded>(&status)) {
    if (!put(d.get(), K::status, new_ref(key(K::succeeded))) ||
        !put(d.get(), K::result, write_parse_response(done->response)))
      return nullptr;
  } else if (!put(d.get(), K::status, new_ref(key(K::pending)))) {
    return nullptr;
  }
  return d.release();
}

PyObject* write_webhook_result(const WebhookResult& result) {
  if (!strings()) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), K::job, result.job ? write_job_handle(*result.job) : new_ref(Py_None)))
    return nullptr;
  Ref status(PyDict_New());
  if (!status) return nullptr;
  PyObject* sd = status.get();
  // Each alternative of result.status gets its own branch chosen at compile time; the last branch
  // takes whatever is not pending, finished or succeeded, and writes it as failed with the error
  // dict as result.
  bool ok = std::visit(
      [&](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, JobPending>) {
          return put(sd, K::status, new_ref(key(K::pending)));
        } else if constexpr (std::is_same_v<T, JobFinished>) {
          return put(sd, K::status, new_ref(key(K::finished)));
        } else if constexpr (std::is_same_v<T, JobSucceeded>) {
          return put(sd, K::status, new_ref(key(K::succeeded))) &&
                 put(sd, K::result, write_parse_response(state.response));
        } else {
          return put(sd, K::status, new_ref(key(K::failed))) &&
                 put(sd, K::result, error_to_dict(state.error));
        }
      },
      result.status);
  // status.release() hands the inner dict to put; if the visit failed, both Refs discard their
  // dicts on the early return.
  if (!ok || !put(d.get(), K::status, status.release())) return nullptr;
  return d.release();
}

}  // namespace vantorel::py

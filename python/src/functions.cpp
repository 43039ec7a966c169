// The functions that run wholly on the caller's thread, holding the
// interpreter lock: registry and model resolution, the price table, webhook
// interpretation and logging set-up.
#include <climits>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "convert_base.hpp"
#include "lib.hpp"
#include "log.hpp"
#include "module.hpp"
#include "pricing.hpp"
#include "registry.hpp"

namespace vantorel::py {

namespace {

// Sets d[key] = value, taking the value's reference.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its maker already failed with an error set. PyDict_SetItemString does not
  // steal, so the reference is dropped here whether the insert worked or not.
  if (!value) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Same contract as set_item: takes the value's reference and treats a null value as a failure
// already reported.
bool append(PyObject* list, PyObject* value) {
  if (!value) return false;
  int rc = PyList_Append(list, value);
  Py_DECREF(value);
  return rc == 0;
}

// A failure partway returns nullptr and the Ref discards the half-built list; an empty vector
// gives an empty list.
PyObject* str_list(const std::vector<std::string>& items) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& s : items)
    if (!append(list.get(), new_str(s))) return nullptr;
  return list.release();
}

PyObject* mode_list(std::span<const Mode> modes) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (Mode m : modes)
    if (!append(list.get(), new_str(mode_name(m)))) return nullptr;
  return list.release();
}

// A mode text turned into a Mode; CoreError for an unknown one.
std::optional<Mode> mode_from_text(const std::string& text) {
  auto mode = parse_mode(text);
  if (!mode) {
    raise_core_error(mode.error());
    return std::nullopt;
  }
  return *mode;
}

// Only these four ids report self_hosted as true; any other provider name gives false.
bool is_self_hosted(std::string_view id) {
  return id == "vllm" || id == "docling" || id == "tesseract" || id == "paddleocr";
}

PyObject* model_dict(const ModelInfo& m) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  if (!set_item(d.get(), "provider", new_str(m.provider)) ||
      !set_item(d.get(), "model", new_str(m.model)) ||
      !set_item(d.get(), "description", new_str(m.description)) ||
      !set_item(d.get(), "default", PyBool_FromLong(m.is_default)) ||
      !set_item(d.get(), "modes", mode_list(m.modes)))
    return nullptr;
  return d.release();
}

PyObject* provider_dict(const ProviderInfo& p) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  if (!set_item(d.get(), "name", new_str(p.name)) ||
      !set_item(d.get(), "display_name", new_str(p.display_name)) ||
      !set_item(d.get(), "env_var", new_str(p.env_var)) ||
      !set_item(d.get(), "base_url", new_str(p.base_url)) ||
      !set_item(d.get(), "docs", new_str(p.docs)) ||
      !set_item(d.get(), "self_hosted", PyBool_FromLong(is_self_hosted(p.name))))
    return nullptr;
  Ref models(PyList_New(0));
  if (!models) return nullptr;
  for (const ModelInfo& m : p.models)
    if (!append(models.get(), model_dict(m))) return nullptr;
  if (!set_item(d.get(), "models", models.release())) return nullptr;
  return d.release();
}

PyObject* price_dict(const PriceEntry& e) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // Only fields present in the entry become keys, so an entry with none of them gives an empty
  // dict.
  if (e.parse && !set_item(d.get(), "parse", PyFloat_FromDouble(*e.parse))) return nullptr;
  if (e.ocr && !set_item(d.get(), "ocr", PyFloat_FromDouble(*e.ocr))) return nullptr;
  if (e.extract && !set_item(d.get(), "extract", PyFloat_FromDouble(*e.extract))) return nullptr;
  if (e.source && !set_item(d.get(), "source", new_str(*e.source))) return nullptr;
  if (e.updated && !set_item(d.get(), "updated", new_str(*e.updated))) return nullptr;
  return d.release();
}

// A page count: an int (or what PyNumber_Index makes one) from 0 to 2^32 - 1.
std::optional<std::uint32_t> read_page_count(PyObject* obj, const char* param) {
  // PyNumber_Index accepts an int or an object with __index__, and raises TypeError for a float or
  // a str.
  Ref index(PyNumber_Index(obj));
  if (!index) {
    add_param_note(param);
    return std::nullopt;
  }
  long long v = PyLong_AsLongLong(index.get());
  // -1 is also a real value, so only a set error marks failure; an int beyond long long fails here
  // with OverflowError.
  if (v == -1 && PyErr_Occurred()) {
    add_param_note(param);
    return std::nullopt;
  }
  // Example: -1 passes the check above and is rejected here, as is 4294967296; 4294967295 is the
  // largest count accepted.
  if (v < 0 || v > static_cast<long long>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_param_note(param);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- Registry and model resolution ----------------------------------------------

PyObject* fn_modes() {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (Mode m : kAllModes)
    if (!append(list.get(), new_str(mode_name(m)))) return nullptr;
  return list.release();
}

PyObject* fn_providers() {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const ProviderInfo& p : PROVIDERS)
    if (!append(list.get(), provider_dict(p))) return nullptr;
  return list.release();
}

PyObject* fn_list_models(PyObject* const* a) {
  auto mode_text = arg_optional_str(a[0], "mode");
  if (!mode_text) return nullptr;
  // An omitted or None mode lists every model id; a mode of the wrong type has already raised
  // TypeError.
  if (!*mode_text) return str_list(all_model_ids());
  auto mode = mode_from_text(**mode_text);
  if (!mode) return nullptr;
  return str_list(model_ids_for_mode(*mode));
}

PyObject* fn_resolve_model(PyObject* const* a) {
  auto model = arg_str(a[0], "model");
  if (!model) return nullptr;
  auto mode_text = arg_optional_str(a[1], "mode");
  if (!mode_text) return nullptr;
  std::optional<Mode> mode;
  if (*mode_text) {
    mode = mode_from_text(**mode_text);
    if (!mode) return nullptr;
  }
  // With no mode the resolution is unrestricted; the returned pair is joined back into one
  // canonical id string.
  auto resolved = resolve_model(*model, mode);
  if (!resolved) {
    raise_core_error(resolved.error());
    return nullptr;
  }
  return new_str(canonical_model_id(resolved->first, resolved->second));
}

// ---- Price table ---------------------------------------------------------------

PyObject* fn_pricing() {
  // The dict is built from a copy of the table rather than the table itself.
  PriceTable table = price_table_snapshot();
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [id, entry] : table) {
    Ref key(new_str(id));
    Ref value(price_dict(entry));
    // PyDict_SetItem does not steal, so both Refs drop their references after each insert, and any
    // failure discards d.
    if (!key || !value || PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* fn_set_pricing(PyObject* const* a) {
  if (!check_dict(a[0], "prices")) return nullptr;
  // A copy of the items, so conversions that run Python code cannot change
  // what is being walked.
  Ref items(PyDict_Items(a[0]));
  if (!items) {
    add_param_note("prices");
    return nullptr;
  }
  std::map<std::string, double> prices;
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyList_GetItem and PyTuple_GetItem return borrowed items, kept alive by items for the whole
    // loop.
    PyObject* item = PyList_GetItem(items.get(), i);
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* value = PyTuple_GetItem(item, 1);
    auto id = arg_str(key, "prices");
    if (!id) return nullptr;
    // Any value PyFloat_AsDouble accepts is taken, such as a float or an int; -1.0 is a valid
    // price, so only a set error marks failure.
    double price = PyFloat_AsDouble(value);
    if (price == -1.0 && PyErr_Occurred()) {
      add_param_note("prices");
      return nullptr;
    }
    // Every entry is converted before set_prices runs, so one bad key or value leaves the current
    // prices untouched.
    prices.insert_or_assign(std::move(*id), price);
  }
  std::string mode_text = "parse";
  // An omitted mode means "parse"; an explicit None is not treated as omitted and fails the str
  // check.
  if (a[1]) {
    auto text = arg_str(a[1], "mode");
    if (!text) return nullptr;
    mode_text = std::move(*text);
  }
  auto mode = mode_from_text(mode_text);
  if (!mode) return nullptr;
  set_prices(prices, *mode);
  Py_RETURN_NONE;
}

PyObject* fn_reset_pricing() {
  reset_prices();
  Py_RETURN_NONE;
}

PyObject* fn_estimate_cost(PyObject* const* a) {
  auto model = arg_str(a[0], "model");
  if (!model) return nullptr;
  auto mode_text = arg_str(a[1], "mode");
  if (!mode_text) return nullptr;
  // Arguments are checked in the order model, mode, pages before the mode text is parsed, so a
  // type error is reported ahead of an unknown mode.
  auto pages = read_page_count(a[2], "pages");
  if (!pages) return nullptr;
  auto mode = mode_from_text(*mode_text);
  if (!mode) return nullptr;
  auto price = price_per_page(*model, *mode);
  // A model with no price for the mode gives None. Otherwise price and pages multiply: 0.01 per
  // page for 30 pages gives 0.3.
  if (!price) Py_RETURN_NONE;
  return PyFloat_FromDouble(*price * static_cast<double>(*pages));
}

// ---- Webhooks and logging ---------------------------------------------------------

PyObject* fn_parse_webhook(PyObject* const* a) {
  auto model = arg_str(a[0], "model");
  if (!model) return nullptr;
  auto payload = read_webhook_payload(a[1]);
  if (!payload) {
    // A payload that cannot be read raises ValueError with this prefix, while one the core rejects
    // raises CoreError.
    raise_value_error("invalid webhook payload: ", payload.error());
    return nullptr;
  }
  auto result = run_parse_webhook(*model, *payload);
  if (!result) {
    raise_core_error(result.error());
    return nullptr;
  }
  return write_webhook_result(*result);
}

PyObject* fn_init_logging(PyObject* const* a) {
  auto level = arg_str(a[0], "level");
  if (!level) return nullptr;
  auto installed = install_logging(*level);
  if (!installed) {
    // An unusable level raises ValueError carrying the core's own message.
    PyErr_SetString(PyExc_ValueError, installed.error().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace vantorel::py

// Shared pieces of the conversion code: owned references, the cached
// constant strings, failure texts, Python value classification, JSON from
// Python and the buffered form.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace vantorel::py {

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

template <class T>
using Read = std::expected<T, std::string>;
inline std::unexpected<std::string> bad(std::string reason) {
  return std::unexpected<std::string>(std::move(reason));
}

// ---- Constant strings --------------------------------------------------------
// Interned once per process on first use and never released.

#define VANTOREL_PY_KEYS(X)                                                              \
  X(id) X(provider) X(model) X(provider_job_id) X(pages) X(markdown) X(text) X(usage)    \
  X(cost_usd) X(latency_ms) X(created_at) X(metadata) X(raw) X(page_number) X(width)     \
  X(height) X(blocks) X(type) X(content) X(bbox) X(confidence) X(x0) X(y0) X(x1) X(y1)   \
  X(credits) X(provider_cost_usd) X(lines) X(words) X(data) X(fields) X(citations)       \
  X(job_id) X(submitted_at) X(output) X(include_raw) X(base_url) X(provider_state)       \
  X(status) X(result) X(job) X(kind) X(message) X(status_code) X(retryable)              \
  X(char_similarity) X(cer) X(wer) X(word_recall) X(word_precision) X(word_f1)           \
  X(order_score) X(table_score) X(teds_grid) X(pred_chars) X(truth_chars)                \
  X(rule_pass_rate) X(rules_passed) X(rules_total)                                       \
  X(pending) X(finished) X(succeeded) X(failed)                                          \
  X(__dataclass_fields__) X(__dict__)

enum class K : int {
#define VANTOREL_PY_KEY_ENUM(name) name,
  VANTOREL_PY_KEYS(VANTOREL_PY_KEY_ENUM)
#undef VANTOREL_PY_KEY_ENUM
      count
};

struct Strings {
  PyObject* key[static_cast<int>(K::count)];
  PyObject* block_type[12];
  PyObject* output_kind[2];
  PyObject* error_kind[8];
};

// Null, with MemoryError set, only if the strings could not be made.
const Strings* strings();

extern Strings g_strings;  // filled by the first strings() that succeeds

// The cached string of `k`; strings() must have succeeded before. Inline:
// result writers look a key up for every member they write.
inline PyObject* key(K k) { return g_strings.key[static_cast<int>(k)]; }

// A new str from UTF-8 text; invalid bytes become U+FFFD instead of failing.
PyObject* new_str(std::string_view text);

// Inserts `value` (a new reference, or null after a failure) under `k` and
// gives the reference up.
inline bool put(PyObject* dict, K k, PyObject* value) {
  if (!value) return false;
  int rc = PyDict_SetItem(dict, key(k), value);
  Py_DECREF(value);
  return rc == 0;
}

inline PyObject* new_ref(PyObject* cached) {
  Py_INCREF(cached);
  return cached;
}
inline PyObject* new_f64(double v) { return PyFloat_FromDouble(v); }
inline PyObject* new_u32(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* new_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* new_bool(bool v) { return new_ref(v ? Py_True : Py_False); }

// ---- Failure texts ---------------------------------------------------------

// Takes the pending Python exception: "{type qualname}: {str(exc)}".
std::string python_error_reason();
// The qualified name of the object's type.
std::string type_qualname(PyObject* obj);
// "unexpected type: 'int' object is not an instance of 'str'", and the
// None form "unexpected type: 'None' is not an instance of 'str'".
std::string unexpected_type(PyObject* obj, std::string_view wanted);
// "unsupported type {qualname}"
std::string unsupported_type(PyObject* obj);

// `value` as Rust's Display prints a float in "floating point `{}`":
// shortest round trip, plain decimal, ".0" added to whole numbers.
std::string float_text(double value);
// `text` in double quotes with quote, backslash and control characters
// escaped, as "string \"{}\"" shows it.
std::string quoted_text(std::string_view text);
// "unknown variant `{}`, expected {}" with the names listed.
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);

// ---- Python values ---------------------------------------------------------

// The UTF-8 text of a str (valid while the str lives); an encoding error
// becomes its reason.
Read<std::string_view> str_view(PyObject* str);

// The name of a tagged-enum mapping (exactly one key, a str), handed to
// `from_text` while the key is still held. The value under the key is
// fetched, as a lookup, but not looked at.
template <class F>
auto read_tag_name(PyObject* mapping, F from_text) -> decltype(from_text(std::string_view{})) {
  Py_ssize_t n = PyMapping_Size(mapping);
  if (n < 0) return bad(python_error_reason());
  if (n != 1) return bad("expected tagged enum dict to have exactly 1 key");
  Ref keys(PyMapping_Keys(mapping));
  if (!keys) return bad(python_error_reason());
  Ref k(PySequence_GetItem(keys.get(), 0));
  if (!k) return bad(python_error_reason());
  if (!PyUnicode_Check(k.get())) return bad("dict keys must have type str");
  Ref value(PyObject_GetItem(mapping, k.get()));
  if (!value) return bad(python_error_reason());
  auto text = str_view(k.get());
  if (!text) return bad(std::move(text.error()));
  return from_text(*text);
}
// A str value, else the unexpected-type text naming 'str'.
Read<std::string> read_str(PyObject* obj);

// isinstance against the abstract classes of collections.abc: 1, 0, or -1
// with a Python exception set.
int is_sequence_abc(PyObject* obj);
int is_mapping_abc(PyObject* obj);
// The object's __dataclass_fields__ (new reference), nothing when it has
// none; a lookup that raises something other than AttributeError fails.
Read<Ref> dataclass_fields(PyObject* obj);

// The entries of a record-like value: a dict or another mapping (its keys
// and its values each taken once as a list), or a dataclass object (its
// declared fields with the values of its __dict__).
struct Entries {
  Ref keys;
  Ref values;
  Py_ssize_t size = 0;
  PyObject* key(Py_ssize_t i) const { return PyList_GetItem(keys.get(), i); }
  // Borrowed; null with IndexError set when the values list is short.
  PyObject* value(Py_ssize_t i) const { return PyList_GetItem(values.get(), i); }
};
enum class EntriesOf { dict, mapping, dataclass };
Read<Entries> entries_of(PyObject* obj, EntriesOf how, PyObject* dataclass_fields = nullptr);
// Dict, mapping or dataclass, else "unexpected type: ... 'Mapping'".
Read<Entries> mapping_entries(PyObject* obj);

// A Python int split by range.
struct IntValue {
  enum Kind { u64, i64, u128, i128 } kind;
  std::uint64_t u = 0;  // u64
  std::int64_t i = 0;   // i64
  std::string digits;   // u128 and i128: the decimal text
};
// Fails with the interpreter's OverflowError beyond 128 bits.
Read<IntValue> classify_int(PyObject* obj);

// ---- Walking containers ----------------------------------------------------

using Step = std::expected<void, std::string>;

enum class SeqOf { list, tuple, set, sequence };

// Calls `f` with every element; a strong reference is held meanwhile, so the
// caller's own code cannot pull an element away under us.
template <class F>
Step each_item(PyObject* obj, SeqOf how, F&& f) {
  switch (how) {
    case SeqOf::list: {
      Py_ssize_t n = PyList_Size(obj);
      for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::borrow(PyList_GetItem(obj, i));
        if (!item) return bad(python_error_reason());
        if (auto r = f(item.get()); !r) return r;
      }
      return {};
    }
    case SeqOf::tuple: {
      Py_ssize_t n = PyTuple_Size(obj);
      for (Py_ssize_t i = 0; i < n; ++i)
        if (auto r = f(PyTuple_GetItem(obj, i)); !r) return r;
      return {};
    }
    case SeqOf::set: {
      Ref it(PyObject_GetIter(obj));
      if (!it) return bad(python_error_reason());
      while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item(raw);
        if (auto r = f(item.get()); !r) return r;
      }
      if (PyErr_Occurred()) return bad(python_error_reason());
      return {};
    }
    case SeqOf::sequence: {
      Py_ssize_t n = PySequence_Size(obj);
      if (n < 0) return bad(python_error_reason());
      for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item(PySequence_GetItem(obj, i));
        if (!item) return bad(python_error_reason());
        if (auto r = f(item.get()); !r) return r;
      }
      return {};
    }
  }
  return {};
}

// The kinds of a value of open shape, in the order they are tested.
enum class Shape {
  none, boolean, integer, seq_list, seq_tuple, map_dict, str, bytes, bytearray, floating,
  seq_set, seq_other, map_other, map_dataclass, other,
};

// Classifies `obj`; for a dataclass object `fields` receives its
// __dataclass_fields__.
Read<Shape> shape_of(PyObject* obj, Ref& fields);

inline bool is_seq(Shape s) {
  return s == Shape::seq_list || s == Shape::seq_tuple || s == Shape::seq_set ||
         s == Shape::seq_other;
}
inline bool is_map(Shape s) {
  return s == Shape::map_dict || s == Shape::map_other || s == Shape::map_dataclass;
}
inline SeqOf seq_of(Shape s) {
  switch (s) {
    case Shape::seq_list: return SeqOf::list;
    case Shape::seq_tuple: return SeqOf::tuple;
    case Shape::seq_set: return SeqOf::set;
    default: return SeqOf::sequence;
  }
}
inline EntriesOf entries_kind(Shape s) {
  switch (s) {
    case Shape::map_dict: return EntriesOf::dict;
    case Shape::map_dataclass: return EntriesOf::dataclass;
    default: return EntriesOf::mapping;
  }
}

// JSON value from Python (generic JSON rules); `depth` counts the
// containers above `obj`.
// `key_message`, when given, is the text of a mapping key that is not a str
// (instead of the general type mismatch).
Read<Json> py_to_json(PyObject* obj, int depth, std::string_view key_message = {});

// ---- Field readers shared by the record readers ------------------------------

std::string duplicate_field(std::string_view name);  // "duplicate field `x`"
std::string missing_field(std::string_view name);    // "missing field `x`"
Read<std::optional<std::string>> read_opt_str(PyObject* v);  // None is absent
Read<double> read_f64(PyObject* v);                  // whatever float() takes
// An int or an index-convertible object, range-checked to 32 bits.
Read<std::uint32_t> read_u32(PyObject* v);
Read<std::optional<Json>> read_opt_json(PyObject* v);  // None is absent

// Reads a record's entries in order: keys must be str, a key naming no
// field is skipped without its value being looked at, a field may come
// once, and `set(index, value)` reads each field met. Gives which fields
// were met.
template <size_t N, class Set>
Read<std::array<bool, N>> read_fields(const Entries& e,
                                      const std::array<std::string_view, N>& names, Set&& set) {
  std::array<bool, N> seen{};
  for (Py_ssize_t i = 0; i < e.size; ++i) {
    PyObject* k = e.key(i);
    if (!PyUnicode_Check(k)) return bad("dict keys must have type str");
    auto name = str_view(k);
    if (!name) return bad(std::move(name.error()));
    size_t f = 0;
    while (f < N && names[f] != *name) ++f;
    if (f == N) continue;
    if (seen[f]) return bad(duplicate_field(names[f]));
    seen[f] = true;
    PyObject* v = e.value(i);
    if (!v) return bad(python_error_reason());
    if (Step r = set(f, v); !r) return bad(std::move(r.error()));
  }
  return seen;
}

// ---- Buffered form -----------------------------------------------------------
// A plain copy of a Python value, for values read before it is known what
// they must be. Integers keep the narrowest width that holds them.

struct Buffered {
  enum class Kind : std::uint8_t {
    unit, boolean, u8, u16, u32, u64, i8, i16, i32, i64, f64, string, bytes, seq, map,
  };
  Kind kind = Kind::unit;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;               // string and bytes
  std::vector<Buffered> items;  // seq: the elements; map: key, value, key, value, ...

  bool is_unsigned() const { return kind >= Kind::u8 && kind <= Kind::u64; }
  bool is_signed() const { return kind >= Kind::i8 && kind <= Kind::i64; }
};

Read<Buffered> py_to_buffered(PyObject* obj, int depth);
// The found value in "invalid type: {}, expected {}" texts.
std::string describe(const Buffered& value);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Buffered& value, std::string_view expected);
// A text from a string, or from bytes holding valid UTF-8.
Read<std::string> buffered_string(Buffered&& value, std::string_view expected);
// JSON from the buffered form.
Read<Json> buffered_to_json(Buffered&& value, int depth);

}  // namespace vantorel::py

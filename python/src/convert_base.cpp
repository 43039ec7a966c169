/*
 * Turns Python values into plain C++ data and failure texts, with the interpreter lock held
 * throughout. A value is first classified by shape_of; py_to_json then converts it straight to
 * JSON, while py_to_buffered copies it into the Buffered form for readers that decide its meaning
 * later, and buffered_to_json finishes that road. Mappings and dataclass objects are read through
 * entries_of, which snapshots keys and values into lists so reading by position stays stable. The
 * interned key strings are built once by strings(), which must succeed before key(), put() or any
 * writer runs. Failures become reason texts, with the pending Python exception taken and cleared
 * by python_error_reason.
 */
#include "convert_base.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "convert.hpp"
#include "strings.hpp"

namespace vantorel::py {

// ---- Constant strings --------------------------------------------------------

namespace {

// Built from the same X-macro list as enum K, so entry i is the spelling of K(i); the
// static_assert below keeps the two lengths equal.
constexpr const char* kKeyNames[] = {
#define VANTOREL_PY_KEY_NAME(name) #name,
    VANTOREL_PY_KEYS(VANTOREL_PY_KEY_NAME)
#undef VANTOREL_PY_KEY_NAME
};
static_assert(std::size(kKeyNames) == static_cast<size_t>(K::count));

// Set only after a complete table was copied into g_strings; a failed build leaves it false, so
// the next call tries again from scratch.
bool g_strings_ready = false;  // written and read only with the interpreter lock

// On failure the slot is left null with the exception set, which lets the cleanup in strings()
// release every slot with Py_XDECREF. Interning may swap the slot for an existing equal str,
// passing our reference on.
bool intern_into(PyObject*& slot, std::string_view text) {
  slot = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!slot) return false;
  PyUnicode_InternInPlace(&slot);
  return true;
}

}  // namespace

Strings g_strings;

// Builds into the local `s` and copies into g_strings only when every string was made, so key()
// never reads a half-filled table. The loop bounds 12, 2 and 8 are the array sizes of Strings.
const Strings* strings() {
  if (g_strings_ready) return &g_strings;
  // Making a str runs no Python code and never gives up the lock, so no
  // other thread can get here half way.
  Strings s{};
  bool ok = true;
  // The `ok &&` in each loop condition stops at the first failure, and the later loops then do not
  // run; their slots stay null from the zeroed `s{}`.
  for (int i = 0; ok && i < static_cast<int>(K::count); ++i) ok = intern_into(s.key[i], kKeyNames[i]);
  for (int i = 0; ok && i < 12; ++i)
    ok = intern_into(s.block_type[i], block_type_name(static_cast<BlockType>(i)));
  for (int i = 0; ok && i < 2; ++i)
    ok = intern_into(s.output_kind[i], output_kind_name(static_cast<OutputKind>(i)));
  for (int i = 0; ok && i < 8; ++i)
    ok = intern_into(s.error_kind[i], error_kind_name(static_cast<ErrorKind>(i)));
  // Releases whatever was made so far; the slots never reached are null, which Py_XDECREF skips.
  if (!ok) {
    for (PyObject* p : s.key) Py_XDECREF(p);
    for (PyObject* p : s.block_type) Py_XDECREF(p);
    for (PyObject* p : s.output_kind) Py_XDECREF(p);
    for (PyObject* p : s.error_kind) Py_XDECREF(p);
    return nullptr;
  }
  g_strings = s;
  g_strings_ready = true;
  return &g_strings;
}

PyObject* new_str(std::string_view text) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), n);
  if (s || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return s;
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(text.data(), n, "replace");
}

// ---- Failure texts ---------------------------------------------------------

namespace {

// Text of a str, or nothing (with the error cleared) when it has none.
std::optional<std::string> text_of(PyObject* str) {
  // A null argument means the call that made it failed; its exception is cleared so this helper
  // never leaves one set.
  if (!str) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(p, static_cast<size_t>(n));
}

std::string qualname_of(PyTypeObject* type) {
  Ref name(PyType_GetQualName(type));
  auto text = text_of(name.get());
  return text ? std::move(*text) : std::string("<failed to extract type name>");
}

}  // namespace

// Fetching removes the pending exception, so none is set on return. Normalizing turns a raw value
// into an instance, and the name then comes from that instance's own type. For example
// ValueError("bad") gives "ValueError: bad"; a str() that raises still yields the type name with a
// fixed placeholder.
std::string python_error_reason() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (!type) return "unknown error";
  PyErr_NormalizeException(&type, &value, &trace);
  Ref t(type), v(value), tb(trace);
  std::string out = v ? qualname_of(Py_TYPE(v.get()))
                      : qualname_of(reinterpret_cast<PyTypeObject*>(t.get()));
  Ref str(v ? PyObject_Str(v.get()) : nullptr);
  auto text = text_of(str.get());
  out += ": ";
  out += text ? *text : std::string("<exception str() failed>");
  return out;
}

std::string type_qualname(PyObject* obj) { return qualname_of(Py_TYPE(obj)); }

// For an int where a str was wanted this yields "unexpected type: 'int' object is not an instance
// of 'str'"; None gets its own wording without the word object.
std::string unexpected_type(PyObject* obj, std::string_view wanted) {
  std::string out = "unexpected type: '";
  if (obj == Py_None) {
    out += "None' is not an instance of '";
  } else {
    out += type_qualname(obj);
    out += "' object is not an instance of '";
  }
  out += wanted;
  out += '\'';
  return out;
}

std::string unsupported_type(PyObject* obj) { return "unsupported type " + type_qualname(obj); }

// Fixed notation without a precision gives the shortest text that reads back to the same double.
// For example 0.5 gives "0.5", while 3.0 gives "3" and then becomes "3.0".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string quoted_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8(text, i, cp);
    // An undecodable byte becomes one U+FFFD and the walk moves on by a single byte, so the loop
    // always advances.
    if (len == 0) {  // not expected from a str
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += "\\u{";
          bool started = false;
          // Six hex digits from bit 20 down cover every code point; leading zeros are skipped and
          // the last digit is always written, so 0x7F gives "7f" and 0x1 gives "1".
          for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned digit = (cp >> shift) & 0xF;
            if (digit || started || shift == 0) {
              out += kHex[digit];
              started = true;
            }
          }
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// With two names the list reads "expected `a` or `b`"; with three or more it reads "expected one
// of `a`, `b`, `c`"; with one name it reads "expected `a`".
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected ";
  if (names.size() > 2) out += "one of ";
  size_t i = 0;
  for (std::string_view n : names) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += n;
    out += '`';
    ++i;
  }
  return out;
}

// ---- Python values ---------------------------------------------------------

Read<std::string_view> str_view(PyObject* str) {
  // The view points into the UTF-8 buffer the str itself caches, so it is valid only while that
  // str is alive. A str that cannot be encoded, such as one holding a lone surrogate, becomes its
  // reason text.
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) return bad(python_error_reason());
  return std::string_view(p, static_cast<size_t>(n));
}

Read<std::string> read_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return bad(unexpected_type(obj, "str"));
  auto view = str_view(obj);
  if (!view) return bad(std::move(view.error()));
  return std::string(*view);
}

namespace {

// Looked up on first use and kept for the life of the process; each cell holds the one strong
// reference it took.
PyObject* g_sequence_abc = nullptr;
PyObject* g_mapping_abc = nullptr;

// The import can run Python code and give up the lock, so the cell is checked again afterwards and
// a duplicate class is dropped rather than overwriting the cell.
PyObject* abc_class(const char* name, PyObject*& cell) {
  if (cell) return cell;
  Ref module(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  PyObject* cls = PyObject_GetAttrString(module.get(), name);
  if (!cls) return nullptr;
  // The import may have let another thread fill the cell meanwhile.
  if (cell)
    Py_DECREF(cls);
  else
    cell = cls;
  return cell;
}

}  // namespace

int is_sequence_abc(PyObject* obj) {
  PyObject* cls = abc_class("Sequence", g_sequence_abc);
  return cls ? PyObject_IsInstance(obj, cls) : -1;
}

int is_mapping_abc(PyObject* obj) {
  PyObject* cls = abc_class("Mapping", g_mapping_abc);
  return cls ? PyObject_IsInstance(obj, cls) : -1;
}

// An empty Ref means the object has no __dataclass_fields__. Only an AttributeError is taken as
// absence; any other exception from the lookup becomes a failure.
Read<Ref> dataclass_fields(PyObject* obj) {
  PyObject* fields = PyObject_GetAttr(obj, key(K::__dataclass_fields__));
  if (fields) return Ref(fields);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return Ref();
  }
  return bad(python_error_reason());
}

namespace {

// A list of our own from what keys() or values() gave: a mapping may hand
// out a list it keeps and changes, and its entries are read by position.
Read<Ref> own_list(PyObject* seq, bool fresh) {
  // A null `seq` means the keys() or values() call itself failed. A fresh exact list is used as it
  // is; anything else is copied, so later changes made by the mapping cannot shift the positions
  // being read.
  if (!seq) return bad(python_error_reason());
  Ref given(seq);
  if (fresh && PyList_CheckExact(seq)) return given;
  Ref list(PySequence_List(seq));
  if (!list) return bad(python_error_reason());
  return list;
}

}  // namespace

// A dict or mapping gives its keys and its values as two lists read once each. A dataclass gives
// its declared field names, each looked up in the object's __dict__, so a field missing from
// __dict__ fails with that lookup's reason. PyList_SetItem steals each fetched value, so none is
// released here.
Read<Entries> entries_of(PyObject* obj, EntriesOf how, PyObject* fields) {
  Entries e;
  switch (how) {
    case EntriesOf::dict:
    case EntriesOf::mapping: {
      const bool fresh = how == EntriesOf::dict;  // PyDict_Keys and PyDict_Values make new lists
      auto keys = own_list(fresh ? PyDict_Keys(obj) : PyMapping_Keys(obj), fresh);
      if (!keys) return bad(std::move(keys.error()));
      auto values = own_list(fresh ? PyDict_Values(obj) : PyMapping_Values(obj), fresh);
      if (!values) return bad(std::move(values.error()));
      e.keys = std::move(*keys);
      e.values = std::move(*values);
      break;
    }
    case EntriesOf::dataclass: {
      Ref names(PySequence_List(fields));
      if (!names) return bad(python_error_reason());
      Ref attrs(PyObject_GetAttr(obj, key(K::__dict__)));
      if (!attrs) return bad(python_error_reason());
      Py_ssize_t n = PyList_Size(names.get());
      Ref values(PyList_New(n));
      if (!values) return bad(python_error_reason());
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyObject_GetItem(attrs.get(), PyList_GetItem(names.get(), i));
        if (!v) return bad(python_error_reason());
        PyList_SetItem(values.get(), i, v);
      }
      e.keys = std::move(names);
      e.values = std::move(values);
      break;
    }
  }
  // The size comes from the keys list alone; a mapping whose values list is shorter is caught per
  // entry by Entries::value returning null.
  e.size = PyList_Size(e.keys.get());
  return e;
}

// Tries a dict, then a Mapping instance, then a dataclass object, in that order; anything else
// fails naming 'Mapping'.
Read<Entries> mapping_entries(PyObject* obj) {
  if (PyDict_Check(obj)) return entries_of(obj, EntriesOf::dict);
  int is_map = is_mapping_abc(obj);
  if (is_map < 0) return bad(python_error_reason());
  if (is_map) return entries_of(obj, EntriesOf::mapping);
  auto fields = dataclass_fields(obj);
  if (!fields) return bad(std::move(fields.error()));
  if (*fields) return entries_of(obj, EntriesOf::dataclass, fields->get());
  return bad(unexpected_type(obj, "Mapping"));
}

// Every non-negative int that fits 64 bits is u64 and every negative one that fits is i64. Beyond
// that, the bits above the low 64 decide: 2**64 shifts to 1, so it is u128 with digits
// "18446744073709551616", and -2**63-1 shifts to -1, so it is i128.
Read<IntValue> classify_int(PyObject* obj) {
  IntValue out{};
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return bad(python_error_reason());
  if (overflow == 0) {
    if (v >= 0) {
      out.kind = IntValue::u64;
      out.u = static_cast<std::uint64_t>(v);
    } else {
      out.kind = IntValue::i64;
      out.i = v;
    }
    return out;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    // Values between 2**63 and 2**64-1 overflow the signed read but fit here, so they stay u64
    // with no digit text.
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out.kind = IntValue::u64;
      out.u = u;
      return out;
    }
    PyErr_Clear();
  }
  // Beyond 64 bits: it still has a name up to 128 bits, judged by the bits
  // above the low 64.
  Ref shift(PyLong_FromLong(64));
  if (!shift) return bad(python_error_reason());
  Ref upper(PyNumber_Rshift(obj, shift.get()));
  if (!upper) return bad(python_error_reason());
  if (overflow > 0) {
    unsigned long long hi = PyLong_AsUnsignedLongLong(upper.get());
    if (hi == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      // Read only to get the interpreter's own overflow text; the fixed message is set just in
      // case this read does not raise.
      PyLong_AsLong(upper.get());  // sets the interpreter's own OverflowError
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "int too big to convert");
      return bad(python_error_reason());
    }
    out.kind = IntValue::u128;
  } else {
    long hi = PyLong_AsLong(upper.get());
    if (hi == -1 && PyErr_Occurred()) return bad(python_error_reason());
    out.kind = IntValue::i128;
  }
  Ref digits(PyNumber_ToBase(obj, 10));
  if (!digits) return bad(python_error_reason());
  auto text = str_view(digits.get());
  if (!text) return bad(std::move(text.error()));
  out.digits = std::string(*text);
  return out;
}

// ---- Walking containers ----------------------------------------------------

Read<Shape> shape_of(PyObject* obj, Ref& fields) {
  // The exact builtin checks come before the abstract-class tests, which may run Python code. Bool
  // is tested before int because bool is a subclass of int.
  if (obj == Py_None) return Shape::none;
  if (PyBool_Check(obj)) return Shape::boolean;
  if (PyLong_Check(obj)) return Shape::integer;
  if (PyList_Check(obj)) return Shape::seq_list;
  if (PyTuple_Check(obj)) return Shape::seq_tuple;
  if (PyDict_Check(obj)) return Shape::map_dict;
  if (PyUnicode_Check(obj)) return Shape::str;
  if (PyBytes_Check(obj)) return Shape::bytes;
  if (PyByteArray_Check(obj)) return Shape::bytearray;
  if (PyFloat_Check(obj)) return Shape::floating;
  if (PyAnySet_Check(obj)) return Shape::seq_set;
  int r = is_sequence_abc(obj);
  if (r < 0) return bad(python_error_reason());
  if (r) return Shape::seq_other;
  r = is_mapping_abc(obj);
  if (r < 0) return bad(python_error_reason());
  if (r) return Shape::map_other;
  auto f = dataclass_fields(obj);
  if (!f) return bad(std::move(f.error()));
  if (*f) {
    fields = std::move(*f);
    return Shape::map_dataclass;
  }
  return Shape::other;
}

// ---- JSON from Python ------------------------------------------------------

Read<Json> py_to_json(PyObject* obj, int depth, std::string_view key_message) {
  Ref fields;
  auto shape = shape_of(obj, fields);
  if (!shape) return bad(std::move(shape.error()));
  switch (*shape) {
    case Shape::none: return Json(nullptr);
    case Shape::boolean: return Json(obj == Py_True);
    case Shape::integer: {
      auto v = classify_int(obj);
      if (!v) return bad(std::move(v.error()));
      if (v->kind == IntValue::u64) return Json(v->u);
      if (v->kind == IntValue::i64) return Json(v->i);
      return bad("JSON number out of range");
    }
    case Shape::str: {
      auto text = str_view(obj);
      if (!text) return bad(std::move(text.error()));
      return Json(std::string(*text));
    }
    case Shape::bytes: return bad("invalid type: byte array, expected any valid JSON value");
    case Shape::bytearray: return bad(unexpected_type(obj, "bytes"));
    case Shape::floating: {
      double d = PyFloat_AsDouble(obj);
      if (d == -1.0 && PyErr_Occurred()) return bad(python_error_reason());
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case Shape::seq_list:
    case Shape::seq_tuple:
    case Shape::seq_set:
    case Shape::seq_other: {
      if (depth >= kMaxJsonDepth) return bad(kTooDeepReason);
      Json out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      auto r = each_item(obj, seq_of(*shape), [&](PyObject* item) -> Step {
        auto j = py_to_json(item, depth + 1, key_message);
        if (!j) return bad(std::move(j.error()));
        arr.push_back(std::move(*j));
        return {};
      });
      if (!r) return bad(std::move(r.error()));
      return out;
    }
    case Shape::map_dict:
    case Shape::map_other:
    case Shape::map_dataclass: {
      if (depth >= kMaxJsonDepth) return bad(kTooDeepReason);
      auto e = entries_of(obj, entries_kind(*shape), fields.get());
      if (!e) return bad(std::move(e.error()));
      Json out = Json::object();
      auto& map = out.get_ref<Json::object_t&>();
      for (Py_ssize_t i = 0; i < e->size; ++i) {
        PyObject* key = e->key(i);
        // With a key message, a key that is not a str fails with that text; without one, read_str
        // below gives the general unexpected-type text instead.
        if (!key_message.empty() && key != nullptr && !PyUnicode_Check(key))
          return bad(std::string(key_message));
        auto k = read_str(key);
        if (!k) return bad(std::move(k.error()));
        PyObject* v = e->value(i);
        if (!v) return bad(python_error_reason());
        auto j = py_to_json(v, depth + 1, key_message);
        if (!j) return bad(std::move(j.error()));
        // For a mapping whose keys give the same text twice, the later value replaces the earlier
        // one.
        map.insert_or_assign(std::move(*k), std::move(*j));
      }
      return out;
    }
    case Shape::other: return bad(unsupported_type(obj));
  }
  return bad(unsupported_type(obj));
}

// ---- Buffered form -----------------------------------------------------------

Read<Buffered> py_to_buffered(PyObject* obj, int depth) {
  using BK = Buffered::Kind;
  Ref fields;
  auto shape = shape_of(obj, fields);
  if (!shape) return bad(std::move(shape.error()));
  Buffered out;
  switch (*shape) {
    case Shape::none: out.kind = BK::unit; return out;
    case Shape::boolean:
      out.kind = BK::boolean;
      out.b = obj == Py_True;
      return out;
    case Shape::integer: {
      auto v = classify_int(obj);
      if (!v) return bad(std::move(v.error()));
      switch (v->kind) {
        case IntValue::u64:
          out.u = v->u;
          // The narrowest width is chosen: 0 and 255 are u8, 300 is u16, 70000 is u32, and 2**40
          // is u64.
          out.kind = v->u <= 0xFF ? BK::u8 : v->u <= 0xFFFF ? BK::u16 : v->u <= 0xFFFFFFFF ? BK::u32 : BK::u64;
          return out;
        case IntValue::i64:
          out.i = v->i;
          // Negative values use only the signed kinds: -1 is i8, -200 is i16, -40000 is i32, and
          // -2**40 is i64.
          out.kind = v->i >= -128 ? BK::i8 : v->i >= -32768 ? BK::i16 : v->i >= INT32_MIN ? BK::i32 : BK::i64;
          return out;
        case IntValue::u128:
          return bad("invalid type: integer `" + v->digits + "` as u128, expected any value");
        case IntValue::i128:
          return bad("invalid type: integer `" + v->digits + "` as i128, expected any value");
      }
      return out;
    }
    case Shape::str: {
      auto text = str_view(obj);
      if (!text) return bad(std::move(text.error()));
      out.kind = BK::string;
      out.s = std::string(*text);
      return out;
    }
    case Shape::bytes: {
      char* p = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return bad(python_error_reason());
      out.kind = BK::bytes;
      out.s.assign(p, static_cast<size_t>(n));
      return out;
    }
    case Shape::bytearray: return bad(unexpected_type(obj, "bytes"));
    case Shape::floating: {
      double d = PyFloat_AsDouble(obj);
      if (d == -1.0 && PyErr_Occurred()) return bad(python_error_reason());
      out.kind = BK::f64;
      out.f = d;
      return out;
    }
    case Shape::seq_list:
    case Shape::seq_tuple:
    case Shape::seq_set:
    case Shape::seq_other: {
      if (depth >= kMaxJsonDepth) return bad(kTooDeepReason);
      out.kind = BK::seq;
      auto r = each_item(obj, seq_of(*shape), [&](PyObject* item) -> Step {
        auto b = py_to_buffered(item, depth + 1);
        if (!b) return bad(std::move(b.error()));
        out.items.push_back(std::move(*b));
        return {};
      });
      if (!r) return bad(std::move(r.error()));
      return out;
    }
    case Shape::map_dict:
    case Shape::map_other:
    case Shape::map_dataclass: {
      if (depth >= kMaxJsonDepth) return bad(kTooDeepReason);
      auto e = entries_of(obj, entries_kind(*shape), fields.get());
      if (!e) return bad(std::move(e.error()));
      out.kind = BK::map;
      // Keys and values alternate in `items`, so each entry takes two slots.
      out.items.reserve(static_cast<size_t>(e->size) * 2);
      for (Py_ssize_t i = 0; i < e->size; ++i) {
        auto k = py_to_buffered(e->key(i), depth + 1);
        if (!k) return bad(std::move(k.error()));
        PyObject* v = e->value(i);
        if (!v) return bad(python_error_reason());
        auto b = py_to_buffered(v, depth + 1);
        if (!b) return bad(std::move(b.error()));
        out.items.push_back(std::move(*k));
        out.items.push_back(std::move(*b));
      }
      return out;
    }
    case Shape::other: return bad(unsupported_type(obj));
  }
  return bad(unsupported_type(obj));
}

// Yields the found-value wording used in the invalid-type texts, for example "integer `300`",
// "boolean `true`" or "string \"ab\"".
std::string describe(const Buffered& v) {
  using BK = Buffered::Kind;
  switch (v.kind) {
    case BK::unit: return "unit value";
    case BK::boolean: return v.b ? "boolean `true`" : "boolean `false`";
    case BK::u8:
    case BK::u16:
    case BK::u32:
    case BK::u64: return "integer `" + std::to_string(v.u) + "`";
    case BK::i8:
    case BK::i16:
    case BK::i32:
    case BK::i64: return "integer `" + std::to_string(v.i) + "`";
    case BK::f64: return "floating point `" + float_text(v.f) + "`";
    case BK::string: return "string " + quoted_text(v.s);
    case BK::bytes: return "byte array";
    case BK::seq: return "sequence";
    case BK::map: return "map";
  }
  return "unit value";
}

std::string invalid_type(const Buffered& value, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe(value);
  out += ", expected ";
  out += expected;
  return out;
}

// Takes a string as it is, or bytes holding valid UTF-8; other bytes get an invalid-value text and
// any other kind gets an invalid-type text.
Read<std::string> buffered_string(Buffered&& value, std::string_view expected) {
  if (value.kind == Buffered::Kind::string) return std::move(value.s);
  if (value.kind == Buffered::Kind::bytes) {
    if (is_valid_utf8(value.s)) return std::move(value.s);
    return bad("invalid value: byte array, expected " + std::string(expected));
  }
  return bad(invalid_type(value, expected));
}

// Follows the same JSON rules as py_to_json: non-finite floats become null, and bytes fail. The
// map case reads `items` as key, value pairs and takes only string keys, with its own text for a
// bytes key.
Read<Json> buffered_to_json(Buffered&& v, int depth) {
  using BK = Buffered::Kind;
  switch (v.kind) {
    case BK::unit: return Json(nullptr);
    case BK::boolean: return Json(v.b);
    case BK::u8:
    case BK::u16:
    case BK::u32:
    case BK::u64: return Json(v.u);
    case BK::i8:
    case BK::i16:
    case BK::i32:
    case BK::i64: return Json(v.i);
    case BK::f64: return std::isfinite(v.f) ? Json(v.f) : Json(nullptr);
    case BK::string: return Json(std::move(v.s));
    case BK::bytes: return bad("invalid type: byte array, expected any valid JSON value");
    case BK::seq: {
      if (depth >= kMaxJsonDepth) return bad(kTooDeepReason);
      Json out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      arr.reserve(v.items.size());
      for (Buffered& item : v.items) {
        auto j = buffered_to_json(std::move(item), depth + 1);
        if (!j) return bad(std::move(j.error()));
        arr.push_back(std::move(*j));
      }
      return out;
    }
    case BK::map: {
      if (depth >= kMaxJsonDepth) return bad(kTooDeepReason);
      Json out = Json::object();
      auto& map = out.get_ref<Json::object_t&>();
      for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
        Buffered& k = v.items[i];
        if (k.kind == BK::bytes) return bad("invalid type: byte array, expected a string key");
        if (k.kind != BK::string) return bad(invalid_type(k, "a string key"));
        auto j = buffered_to_json(std::move(v.items[i + 1]), depth + 1);
        if (!j) return bad(std::move(j.error()));
        map.insert_or_assign(std::move(k.s), std::move(*j));
      }
      return out;
    }
  }
  return Json(nullptr);
}


// ---- Field readers shared by the record readers ------------------------------

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

Read<std::optional<std::string>> read_opt_str(PyObject* v) {
  if (v == Py_None) return std::optional<std::string>();
  auto s = read_str(v);
  if (!s) return bad(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Read<double> read_f64(PyObject* v) {
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) return bad(python_error_reason());
  return d;
}

// A non-int passes through __index__ first, so a float fails with the interpreter's TypeError
// reason. Negative values and values above 4294967295 get the fixed OverflowError text; for
// example -1 and 2**32 both fail this way.
Read<std::uint32_t> read_u32(PyObject* v) {
  Ref index;
  PyObject* number_obj = v;
  if (!PyLong_Check(v)) {
    index = Ref(PyNumber_Index(v));
    if (!index) return bad(python_error_reason());
    number_obj = index.get();
  }
  long n = PyLong_AsLong(number_obj);
  if (n == -1 && PyErr_Occurred()) return bad(python_error_reason());
  if (n < 0 || static_cast<unsigned long>(n) > std::numeric_limits<std::uint32_t>::max())
    return bad("OverflowError: out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(n);
}

// None gives an empty optional; any other value is read by py_to_json from depth 0, with no
// special key message.
Read<std::optional<Json>> read_opt_json(PyObject* v) {
  if (v == Py_None) return std::optional<Json>();
  auto j = py_to_json(v, 0);
  if (!j) return bad(std::move(j.error()));
  return std::optional<Json>(std::move(*j));
}

}  // namespace vantorel::py

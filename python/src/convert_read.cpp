// Readers of the caller's dicts: requests, document inputs, extract
// requests, retrieve options and job handles.
#include <array>
#include <limits>

#include "convert.hpp"
#include "convert_base.hpp"
#include "document.hpp"
#include "strings.hpp"

namespace vantorel::py {

namespace {


// A record's fields from its entries (see read_fields).
template <size_t N, class Set>
Read<std::array<bool, N>> read_record(PyObject* obj, const std::array<std::string_view, N>& names,
                                      Set&& set) {
  // Any failure from mapping_entries is passed through unchanged, so read_fields only runs on a
  // readable mapping. By the return type, its result holds one seen flag per entry of names, in
  // the same order; callers pass these flags to check_required.
  auto e = mapping_entries(obj);
  if (!e) return bad(std::move(e.error()));
  return read_fields(*e, names, std::forward<Set>(set));
}

// ---- Direct field values -----------------------------------------------------




Read<bool> read_truth(PyObject* v) {
  // PyObject_IsTrue gives -1 on a Python error, otherwise 0 or 1. Any object is accepted and
  // judged by Python truthiness, so 0, "" or [] read as false rather than being rejected.
  int t = PyObject_IsTrue(v);
  if (t < 0) return bad(python_error_reason());
  return t != 0;
}


// Each key must read as a str, and each value is converted by py_to_json at depth 0. The first
// failing key or value stops the read.
Read<JsonMap> read_json_map(PyObject* v) {
  auto e = mapping_entries(v);
  if (!e) return bad(std::move(e.error()));
  JsonMap out;
  for (Py_ssize_t i = 0; i < e->size; ++i) {
    auto k = read_str(e->key(i));
    if (!k) return bad(std::move(k.error()));
    PyObject* value = e->value(i);
    // A null value means the lookup raised, and the reason is taken from the Python error.
    if (!value) return bad(python_error_reason());
    auto j = py_to_json(value, 0);
    if (!j) return bad(std::move(j.error()));
    // insert_or_assign lets a later entry replace an earlier one if two keys read to the same
    // string.
    out.insert_or_assign(std::move(*k), std::move(*j));
  }
  return out;
}

// The error for an unknown name lists the two accepted names, markdown and text.
Read<OutputKind> output_kind_from_text(std::string_view text) {
  if (auto kind = output_kind_from_name(text)) return *kind;
  return bad(unknown_variant(text, {"markdown", "text"}));
}

// ---- Document input ----------------------------------------------------------

constexpr std::string_view kInputKinds[] = {"path", "bytes", "url"};
// Each table is indexed by variant (0 path, 1 bytes, 2 url). Loops over kFieldNames stop at
// kFieldCount[variant], so the second slot of a one-field variant is never reached.
constexpr int kFieldCount[] = {1, 2, 1};
constexpr std::string_view kFieldNames[3][2] = {{"path", ""}, {"data", "filename"}, {"url", ""}};
// These are the messages used when a sequence form holds fewer elements than its variant needs.
constexpr const char* kShortSeq[] = {
    "struct variant DocumentInput::Path with 1 element",
    "struct variant DocumentInput::Bytes with 2 elements",
    "struct variant DocumentInput::Url with 1 element",
};
// This text is named as the expected type in wrong-type errors for document input.
constexpr const char* kExpectedInput = "internally tagged enum DocumentInput";

// The returned index selects the rows of kFieldCount, kFieldNames and kShortSeq and the branch in
// make_input.
Read<int> input_kind_from_text(std::string_view text) {
  for (int i = 0; i < 3; ++i)
    if (kInputKinds[i] == text) return i;
  return bad(unknown_variant(text, {"path", "bytes", "url"}));
}

// The tag given as a Python value: it must be a str.
Read<int> read_input_kind(PyObject* v) {
  // A tag that is not a str is rejected here, in sequence form as well as map form, with the same
  // message.
  if (!PyUnicode_Check(v)) return bad("dict keys must have type str");
  auto text = str_view(v);
  if (!text) return bad(std::move(text.error()));
  return input_kind_from_text(*text);
}

// The tag given as a buffered value: a name, or the variant's index.
Read<int> read_input_kind_buffered(Buffered&& v) {
  using BK = Buffered::Kind;
  // Integer tags are taken as a variant index. For example, 1 selects bytes, while 3 fails with
  // "expected variant index 0 <= i < 3".
  switch (v.kind) {
    case BK::u8:
    case BK::u64:
      if (v.u < 3) return static_cast<int>(v.u);
      return bad("invalid value: integer `" + std::to_string(v.u) +
                 "`, expected variant index 0 <= i < 3");
    case BK::string: return input_kind_from_text(v.s);
    // Byte tags are compared as raw bytes. Only the error text is made valid UTF-8, so it can be
    // shown.
    case BK::bytes:
      for (int i = 0; i < 3; ++i)
        if (kInputKinds[i] == v.s) return i;
      return bad(unknown_variant(to_valid_utf8(v.s), {"path", "bytes", "url"}));
    default: return bad(invalid_type(v, "variant identifier"));
  }
}

// Only a string or bytes key equal to "kind" is the tag. Integer keys never are, even though they
// can name fields.
bool is_tag_key(const Buffered& k) {
  return (k.kind == Buffered::Kind::string || k.kind == Buffered::Kind::bytes) && k.s == "kind";
}

// One field's value: text, and for `data` the bytes its Base64 text holds.
Read<std::string> read_input_field(int variant, int field, Buffered&& v) {
  // Every field must be text. The path field gets the "path string" wording in errors. Only the
  // bytes variant's first field (data) is Base64-decoded; filename and url are returned as they
  // are.
  auto text = buffered_string(std::move(v), variant == 0 ? "path string" : "a string");
  if (!text) return bad(std::move(text.error()));
  if (variant == 1 && field == 0) {
    auto bytes = decode_base64(*text);
    if (!bytes) return bad(std::move(bytes.error()));
    return std::move(*bytes);
  }
  return text;
}

// Precondition: every slot below kFieldCount[variant] is filled, because got is dereferenced
// without a check; both callers ensure this first. Any variant other than 0 or 1 builds a URL
// input.
DocumentInput make_input(int variant, std::optional<std::string> (&got)[2]) {
  switch (variant) {
    case 0: return PathInput{std::move(*got[0])};
    case 1: return BytesInput{make_bytes(std::move(*got[0])), std::move(*got[1])};
    default: return UrlInput{std::move(*got[0])};
  }
}

// The variant's fields from the rest of a map form (key, value, ...).
Read<DocumentInput> read_variant_map(int variant, std::vector<Buffered>&& items) {
  using BK = Buffered::Kind;
  // items alternate key and value. The i + 1 bound ignores a trailing key that has no value.
  const int count = kFieldCount[variant];
  std::optional<std::string> got[2];
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    Buffered& k = items[i];
    int field = -1;
    // A key matches a field by name, or by an index below count. For example, key 1 in the bytes
    // variant means filename. Unknown names and out-of-range indexes are skipped, not rejected.
    if (k.kind == BK::string || k.kind == BK::bytes) {
      for (int f = 0; f < count; ++f)
        if (kFieldNames[variant][f] == k.s) field = f;
    } else if (k.kind == BK::u8 || k.kind == BK::u64) {
      if (k.u < static_cast<std::uint64_t>(count)) field = static_cast<int>(k.u);
    } else {
      // Keys of any other kind, such as floats or booleans, make the whole input invalid.
      return bad(invalid_type(k, "field identifier"));
    }
    if (field < 0) continue;
    // Duplicates are caught by slot, so "data" together with key 0 is rejected as a duplicate.
    if (got[field]) return bad(duplicate_field(kFieldNames[variant][field]));
    auto value = read_input_field(variant, field, std::move(items[i + 1]));
    if (!value) return bad(std::move(value.error()));
    got[field] = std::move(*value);
  }
  // Missing fields are reported only after every entry has been read, in declared field order.
  for (int f = 0; f < count; ++f)
    if (!got[f]) return bad(missing_field(kFieldNames[variant][f]));
  return make_input(variant, got);
}

// The variant's fields from the rest of a sequence form, in declared order.
Read<DocumentInput> read_variant_seq(int variant, std::vector<Buffered>&& items) {
  // Elements are converted before the length is checked. For example, a bytes variant with one
  // element first decodes its Base64 and only then fails with "invalid length 1, expected struct
  // variant DocumentInput::Bytes with 2 elements".
  const size_t count = static_cast<size_t>(kFieldCount[variant]);
  std::optional<std::string> got[2];
  for (size_t f = 0; f < count && f < items.size(); ++f) {
    auto value = read_input_field(variant, static_cast<int>(f), std::move(items[f]));
    if (!value) return bad(std::move(value.error()));
    got[f] = std::move(*value);
  }
  const std::string n = std::to_string(items.size());
  if (items.size() < count) return bad("invalid length " + n + ", expected " + kShortSeq[variant]);
  // For example, a path variant given two elements fails with "invalid length 2, expected 1
  // element in sequence".
  if (items.size() > count)
    return bad("invalid length " + n + ", expected " +
               (count == 1 ? "1 element in sequence" : "2 elements in sequence"));
  return make_input(variant, got);
}

// Every kind other than map is treated as a sequence. Both callers only build map or seq.
Read<DocumentInput> read_variant(int variant, Buffered&& rest) {
  if (rest.kind == Buffered::Kind::map) return read_variant_map(variant, std::move(rest.items));
  return read_variant_seq(variant, std::move(rest.items));
}

Read<DocumentInput> read_document_input_buffered(Buffered&& v) {
  using BK = Buffered::Kind;
  // In map form, "kind" may appear at any position. All other entries go into rest in their
  // original order, for read_variant_map.
  if (v.kind == BK::map) {
    std::optional<int> tag;
    Buffered rest;
    rest.kind = BK::map;
    for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
      if (is_tag_key(v.items[i])) {
        if (tag) return bad(duplicate_field("kind"));
        auto kind = read_input_kind_buffered(std::move(v.items[i + 1]));
        if (!kind) return bad(std::move(kind.error()));
        tag = *kind;
      } else {
        rest.items.push_back(std::move(v.items[i]));
        rest.items.push_back(std::move(v.items[i + 1]));
      }
    }
    if (!tag) return bad(missing_field("kind"));
    return read_variant(*tag, std::move(rest));
  }
  if (v.kind == BK::seq) {
    // In sequence form, the first element is the tag and the remaining elements are the fields. An
    // empty sequence is reported as a missing kind.
    if (v.items.empty()) return bad(missing_field("kind"));
    auto kind = read_input_kind_buffered(std::move(v.items.front()));
    if (!kind) return bad(std::move(kind.error()));
    Buffered rest;
    rest.kind = BK::seq;
    rest.items.assign(std::make_move_iterator(v.items.begin() + 1),
                      std::make_move_iterator(v.items.end()));
    return read_variant(*kind, std::move(rest));
  }
  return bad(invalid_type(v, kExpectedInput));
}

// ---- Buffered field values ---------------------------------------------------

Read<std::optional<std::string>> buffered_opt_string(Buffered&& v) {
  // A unit value means the field is absent. Anything else must be a string.
  if (v.kind == Buffered::Kind::unit) return std::optional<std::string>();
  auto s = buffered_string(std::move(v), "a string");
  if (!s) return bad(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// Two forms are accepted: a bare name, or a map with a single entry whose key names the variant
// and whose value is unit or an empty map. For example, {"text": None} gives text.
Read<OutputKind> buffered_output_kind(Buffered&& v) {
  using BK = Buffered::Kind;
  if (v.kind == BK::string) return output_kind_from_text(v.s);
  if (v.kind != BK::map) return bad(invalid_type(v, "string or map"));
  // items holds keys and values flattened together, so a map with one entry has exactly two items.
  if (v.items.size() != 2) return bad("invalid value: map, expected map with a single key");
  Buffered& k = v.items[0];
  OutputKind kind;
  switch (k.kind) {
    case BK::string: {
      auto r = output_kind_from_text(k.s);
      if (!r) return r;
      kind = *r;
      break;
    }
    case BK::bytes: {
      auto named = output_kind_from_name(k.s);
      if (!named) return bad(unknown_variant(to_valid_utf8(k.s), {"markdown", "text"}));
      kind = *named;
      break;
    }
    case BK::u8:
    case BK::u64:
      if (k.u >= 2)
        return bad("invalid value: integer `" + std::to_string(k.u) +
                   "`, expected variant index 0 <= i < 2");
      // Indexes 0 and 1 are cast directly to OutputKind after the range check above.
      kind = static_cast<OutputKind>(k.u);
      break;
    default: return bad(invalid_type(k, "variant identifier"));
  }
  const Buffered& value = v.items[1];
  // The value carries no data. Only unit or an empty map is accepted as "no payload".
  if (value.kind == BK::unit || (value.kind == BK::map && value.items.empty())) return kind;
  return bad(invalid_type(value, "unit"));
}

Read<JsonMap> buffered_json_map(Buffered&& v) {
  // Each key must be a string, and each value goes through buffered_to_json at depth 0. As in
  // read_json_map, a later duplicate key wins.
  if (v.kind != Buffered::Kind::map) return bad(invalid_type(v, "a map"));
  JsonMap out;
  for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
    auto k = buffered_string(std::move(v.items[i]), "a string");
    if (!k) return bad(std::move(k.error()));
    auto j = buffered_to_json(std::move(v.items[i + 1]), 0);
    if (!j) return bad(std::move(j.error()));
    out.insert_or_assign(std::move(*k), std::move(*j));
  }
  return out;
}

// ---- Requests ----------------------------------------------------------------

enum RequestField {
  // The enumerator order must match the positions in kRequestFields, because one index serves both
  // the name lookup and the switches below.
  f_input, f_model, f_pages, f_language, f_output, f_output_format, f_provider_options,
  f_include_raw, f_timeout_secs, f_max_retries, f_api_key, f_base_url, f_webhook_url, f_metadata,
};

constexpr std::array<std::string_view, 14> kRequestFields = {
    "input",       "model",        "pages",       "language",     "output",
    "output_format", "provider_options", "include_raw", "timeout_secs", "max_retries",
    "api_key",     "base_url",     "webhook_url", "metadata",
};

// It returns -1 for a name not in the list, and callers skip such entries.
int request_field_from_name(std::string_view name) {
  for (size_t i = 0; i < kRequestFields.size(); ++i)
    if (kRequestFields[i] == name) return static_cast<int>(i);
  return -1;
}

// On failure the target is left unchanged and the error is passed up as a Step.
template <class T>
Step assign(T& target, Read<T>&& value) {
  if (!value) return bad(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// field is the position of the name in kRequestFields. An index outside the enum matches no case
// and is a no-op.
Step set_request_field(DocumentRequest& r, size_t field, PyObject* v) {
  switch (field) {
    case f_input: return assign(r.input, read_document_input(v));
    case f_model: return assign(r.model, read_str(v));
    case f_pages: return assign(r.pages, read_opt_str(v));
    case f_language: return assign(r.language, read_opt_str(v));
    case f_output: return assign(r.output, read_output_kind(v));
    case f_output_format: return assign(r.output_format, read_opt_str(v));
    case f_provider_options: return assign(r.provider_options, read_opt_json(v));
    case f_include_raw: return assign(r.include_raw, read_truth(v));
    case f_timeout_secs: return assign(r.timeout_secs, read_f64(v));
    case f_max_retries: return assign(r.max_retries, read_u32(v));
    case f_api_key: return assign(r.api_key, read_opt_str(v));
    case f_base_url: return assign(r.base_url, read_opt_str(v));
    case f_webhook_url: return assign(r.webhook_url, read_opt_str(v));
    case f_metadata: return assign(r.metadata, read_json_map(v));
  }
  return {};
}

// This handles the request entries of an extract request, already buffered. Some fields are
// checked more strictly than on the PyObject path: include_raw must be a real boolean here,
// whereas read_truth accepts any object.
Step set_request_field_buffered(DocumentRequest& r, int field, Buffered&& v) {
  using BK = Buffered::Kind;
  switch (field) {
    case f_input: return assign(r.input, read_document_input_buffered(std::move(v)));
    case f_model: return assign(r.model, buffered_string(std::move(v), "a string"));
    case f_pages: return assign(r.pages, buffered_opt_string(std::move(v)));
    case f_language: return assign(r.language, buffered_opt_string(std::move(v)));
    case f_output: return assign(r.output, buffered_output_kind(std::move(v)));
    case f_output_format: return assign(r.output_format, buffered_opt_string(std::move(v)));
    case f_provider_options:
      // A unit value clears provider_options. Any other value is converted to JSON whole.
      if (v.kind == BK::unit) {
        r.provider_options.reset();
        return {};
      } else {
        auto j = buffered_to_json(std::move(v), 0);
        if (!j) return bad(std::move(j.error()));
        r.provider_options = std::move(*j);
        return {};
      }
    case f_include_raw:
      if (v.kind != BK::boolean) return bad(invalid_type(v, "a boolean"));
      r.include_raw = v.b;
      return {};
    case f_timeout_secs:
      // Unsigned, signed and float values are all accepted. Integers are converted to double, so
      // 30 becomes 30.0.
      if (v.is_unsigned())
        r.timeout_secs = static_cast<double>(v.u);
      else if (v.is_signed())
        r.timeout_secs = static_cast<double>(v.i);
      else if (v.kind == BK::f64)
        r.timeout_secs = v.f;
      else
        return bad(invalid_type(v, "f64"));
      return {};
    case f_max_retries:
      // Only unsigned values up to 4294967295 fit. Larger or negative integers give "invalid
      // value"; non-integers give "invalid type".
      if (v.is_unsigned() && v.u <= std::numeric_limits<std::uint32_t>::max()) {
        r.max_retries = static_cast<std::uint32_t>(v.u);
        return {};
      }
      if (v.is_unsigned() || v.is_signed())
        return bad("invalid value: " + describe(v) + ", expected u32");
      return bad(invalid_type(v, "u32"));
    case f_api_key: return assign(r.api_key, buffered_opt_string(std::move(v)));
    case f_base_url: return assign(r.base_url, buffered_opt_string(std::move(v)));
    case f_webhook_url: return assign(r.webhook_url, buffered_opt_string(std::move(v)));
    case f_metadata: return assign(r.metadata, buffered_json_map(std::move(v)));
  }
  return {};
}

// seen is indexed by field index. The first field in list order that was never seen is reported.
Read<void> check_required(const bool* seen, std::initializer_list<std::pair<int, std::string_view>> fields) {
  for (auto [index, name] : fields)
    if (!seen[index]) return bad(missing_field(name));
  return {};
}

// The request part of an extract request, from its buffered entries.
Read<DocumentRequest> read_document_request_buffered(
    std::vector<std::pair<std::string, Buffered>>& entries) {
  DocumentRequest r;
  // The 14 flags line up with kRequestFields. A name seen twice fails as a duplicate even if its
  // first value was valid.
  bool seen[14] = {};
  for (auto& [name, value] : entries) {
    int f = request_field_from_name(name);
    if (f < 0) continue;
    if (seen[f]) return bad(duplicate_field(kRequestFields[f]));
    seen[f] = true;
    if (Step s = set_request_field_buffered(r, f, std::move(value)); !s)
      return bad(std::move(s.error()));
  }
  // Only input and model are required. The other fields keep the defaults of DocumentRequest.
  if (auto ok = check_required(seen, {{f_input, "input"}, {f_model, "model"}}); !ok)
    return bad(std::move(ok.error()));
  return r;
}

// This sets a Python TypeError naming the object's qualified type, or 'None' for None, and the
// type that was wanted.
void raise_type_mismatch(PyObject* obj, const char* wanted) {
  std::string text = obj == Py_None ? "'None' is not an instance of '"
                                    : "'" + type_qualname(obj) + "' object is not an instance of '";
  text += wanted;
  text += '\'';
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

}  // namespace

// ---- Public readers ----------------------------------------------------------

Read<OutputKind> read_output_kind(PyObject* v) {
  // A str is read as a variant name. A dict, or an object that is_mapping_abc accepts, is read
  // through read_tag_name.
  if (PyUnicode_Check(v)) {
    auto text = str_view(v);
    if (!text) return bad(std::move(text.error()));
    return output_kind_from_text(*text);
  }
  int mapping = PyDict_Check(v) ? 1 : is_mapping_abc(v);
  // A negative result from is_mapping_abc signals a Python error, which is reported as the reason.
  if (mapping < 0) return bad(python_error_reason());
  if (!mapping) return bad("expected either a str or dict for enum");
  return read_tag_name(v, output_kind_from_text);
}

Read<DocumentInput> read_document_input(PyObject* obj) {
  // Each public reader checks strings() first. A false result is reported through
  // python_error_reason.
  if (!strings()) return bad(python_error_reason());
  Ref fields;
  // shape_of classifies obj and may fill fields, which entries_of then uses to list the map's
  // entries.
  auto shape = shape_of(obj, fields);
  if (!shape) return bad(std::move(shape.error()));

  // Only str or bytes keys can be the "kind" tag, and the tag's value must be a str here
  // (read_input_kind). The buffered path also accepts integer indexes. Other entries are buffered
  // at depth 1 for read_variant_map.
  if (is_map(*shape)) {
    auto e = entries_of(obj, entries_kind(*shape), fields.get());
    if (!e) return bad(std::move(e.error()));
    std::optional<int> tag;
    Buffered rest;
    rest.kind = Buffered::Kind::map;
    for (Py_ssize_t i = 0; i < e->size; ++i) {
      PyObject* k = e->key(i);
      bool is_tag = false;
      if (PyUnicode_Check(k)) {
        auto text = str_view(k);
        if (!text) return bad(std::move(text.error()));
        is_tag = *text == "kind";
      } else if (PyBytes_Check(k)) {
        char* p = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(k, &p, &n) < 0) return bad(python_error_reason());
        is_tag = std::string_view(p, static_cast<size_t>(n)) == "kind";
      }
      PyObject* v = e->value(i);
      if (!v) return bad(python_error_reason());
      if (is_tag) {
        if (tag) return bad(duplicate_field("kind"));
        auto kind = read_input_kind(v);
        if (!kind) return bad(std::move(kind.error()));
        tag = *kind;
        continue;
      }
      auto kb = py_to_buffered(k, 1);
      if (!kb) return bad(std::move(kb.error()));
      auto vb = py_to_buffered(v, 1);
      if (!vb) return bad(std::move(vb.error()));
      rest.items.push_back(std::move(*kb));
      rest.items.push_back(std::move(*vb));
    }
    if (!tag) return bad(missing_field("kind"));
    return read_variant(*tag, std::move(rest));
  }

  // The first item becomes the tag and must be a str. Later items are buffered at depth 1 and
  // checked for count by read_variant_seq.
  if (is_seq(*shape)) {
    std::optional<int> tag;
    Buffered rest;
    rest.kind = Buffered::Kind::seq;
    Step walked = each_item(obj, seq_of(*shape), [&](PyObject* item) -> Step {
      if (!tag) {
        auto kind = read_input_kind(item);
        if (!kind) return bad(std::move(kind.error()));
        tag = *kind;
        return {};
      }
      auto b = py_to_buffered(item, 1);
      if (!b) return bad(std::move(b.error()));
      rest.items.push_back(std::move(*b));
      return {};
    });
    if (!walked) return bad(std::move(walked.error()));
    if (!tag) return bad(missing_field("kind"));
    return read_variant(*tag, std::move(rest));
  }

  // The remaining shapes are all errors, each with its own wording. For example, the integer 5
  // gives "invalid type: integer `5`, expected internally tagged enum DocumentInput".
  switch (*shape) {
    case Shape::bytearray: return bad(unexpected_type(obj, "bytes"));
    case Shape::other: return bad(unsupported_type(obj));
    case Shape::integer: {
      auto v = classify_int(obj);
      if (!v) return bad(std::move(v.error()));
      std::string found;
      if (v->kind == IntValue::u64)
        found = "integer `" + std::to_string(v->u) + "`";
      else if (v->kind == IntValue::i64)
        found = "integer `" + std::to_string(v->i) + "`";
      else
        found = "integer `" + v->digits + (v->kind == IntValue::u128 ? "` as u128" : "` as i128");
      return bad("invalid type: " + found + ", expected " + kExpectedInput);
    }
    default: {
      // The object is buffered only so invalid_type can describe what was found. A failure while
      // buffering takes priority.
      auto b = py_to_buffered(obj, 0);
      if (!b) return bad(std::move(b.error()));
      return bad(invalid_type(*b, kExpectedInput));
    }
  }
}

Read<DocumentRequest> read_document_request(PyObject* obj) {
  if (!strings()) return bad(python_error_reason());
  DocumentRequest r;
  // read_record routes each known key, by index, to set_request_field. Afterwards input and model
  // must have been seen.
  auto seen = read_record(obj, kRequestFields,
                          [&](size_t f, PyObject* v) { return set_request_field(r, f, v); });
  if (!seen) return bad(std::move(seen.error()));
  if (auto ok = check_required(seen->data(), {{f_input, "input"}, {f_model, "model"}}); !ok)
    return bad(std::move(ok.error()));
  return r;
}

// schema, instructions and citations are read here. All other entries are buffered and parsed as
// the embedded DocumentRequest, so request fields sit at the same level as schema.
Read<ExtractRequest> read_extract_request(PyObject* obj) {
  if (!strings()) return bad(python_error_reason());
  auto e = mapping_entries(obj);
  if (!e) return bad(std::move(e.error()));
  ExtractRequest x;
  bool seen_schema = false, seen_instructions = false, seen_citations = false;
  std::vector<std::pair<std::string, Buffered>> rest;
  for (Py_ssize_t i = 0; i < e->size; ++i) {
    PyObject* k = e->key(i);
    // Unlike the other readers, non-str keys are rejected outright here.
    if (!PyUnicode_Check(k)) return bad("dict keys must have type str");
    auto name = str_view(k);
    if (!name) return bad(std::move(name.error()));
    PyObject* v = e->value(i);
    if (!v) return bad(python_error_reason());
    if (*name == "schema") {
      if (seen_schema) return bad(duplicate_field("schema"));
      seen_schema = true;
      auto j = py_to_json(v, 0);
      if (!j) return bad(std::move(j.error()));
      x.schema = std::move(*j);
    } else if (*name == "instructions") {
      if (seen_instructions) return bad(duplicate_field("instructions"));
      seen_instructions = true;
      auto s = read_opt_str(v);
      if (!s) return bad(std::move(s.error()));
      x.instructions = std::move(*s);
    } else if (*name == "citations") {
      if (seen_citations) return bad(duplicate_field("citations"));
      seen_citations = true;
      auto t = read_truth(v);
      if (!t) return bad(std::move(t.error()));
      x.citations = *t;
    } else {
      auto b = py_to_buffered(v, 0);
      if (!b) return bad(std::move(b.error()));
      rest.emplace_back(std::string(*name), std::move(*b));
    }
  }
  // A missing schema is reported before any problem with the request fields, such as a missing
  // input.
  if (!seen_schema) return bad(missing_field("schema"));
  auto request = read_document_request_buffered(rest);
  if (!request) return bad(std::move(request.error()));
  x.request = std::move(*request);
  return x;
}

Read<RetrieveOptions> read_retrieve_options(PyObject* obj) {
  RetrieveOptions o;
  // A null or None argument gives default options without calling strings().
  if (!obj || obj == Py_None) return o;
  if (!strings()) return bad(python_error_reason());
  static constexpr std::array<std::string_view, 4> kFields = {"api_key", "base_url",
                                                              "timeout_secs", "max_retries"};
  // The case numbers follow kFields order. Any index past 2 reads max_retries.
  auto seen = read_record(obj, kFields, [&](size_t f, PyObject* v) -> Step {
    switch (f) {
      case 0: return assign(o.api_key, read_opt_str(v));
      case 1: return assign(o.base_url, read_opt_str(v));
      case 2: return assign(o.timeout_secs, read_f64(v));
      default: return assign(o.max_retries, read_u32(v));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  return o;
}

Read<JobHandle> read_job_handle(PyObject* obj) {
  if (!strings()) return bad(python_error_reason());
  static constexpr std::array<std::string_view, 9> kFields = {
      "provider", "model",    "job_id",         "submitted_at", "output",
      "include_raw", "base_url", "provider_state", "metadata"};
  JobHandle j;
  // The case numbers follow kFields order, and the default case reads metadata. After reading,
  // provider, model, job_id and submitted_at must all be present.
  auto seen = read_record(obj, kFields, [&](size_t f, PyObject* v) -> Step {
    switch (f) {
      case 0: return assign(j.provider, read_str(v));
      case 1: return assign(j.model, read_str(v));
      case 2: return assign(j.job_id, read_str(v));
      case 3: return assign(j.submitted_at, read_str(v));
      case 4: return assign(j.output, read_output_kind(v));
      case 5: return assign(j.include_raw, read_truth(v));
      case 6: return assign(j.base_url, read_opt_str(v));
      case 7: return assign(j.provider_state, read_opt_json(v));
      default: return assign(j.metadata, read_json_map(v));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  if (auto ok = check_required(seen->data(),
                               {{0, "provider"}, {1, "model"}, {2, "job_id"}, {3, "submitted_at"}});
      !ok)
    return bad(std::move(ok.error()));
  return j;
}

Read<Json> read_json_value(PyObject* obj) {
  if (!strings()) return bad(python_error_reason());
  return py_to_json(obj, 0);
}

Read<Json> read_webhook_payload(PyObject* obj) {
  if (!strings()) return bad(python_error_reason());
  // The only difference from read_json_value is the message used when a dict key is not a str.
  return py_to_json(obj, 0, "dict keys must have type str");
}

// This replaces input with a bytes input holding a copy of data. On failure it returns false with
// a Python exception already set, either the TypeError built here or one from
// PyBytes_AsStringAndSize.
bool bytes_input_from_py(DocumentInput& input, PyObject* data) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (!PyBytes_Check(data)) {
    raise_type_mismatch(data, "bytes");
    return false;
  }
  if (PyBytes_AsStringAndSize(data, &p, &n) < 0) return false;
  // The file name is taken from the current input before the assignment below overwrites it.
  std::string name = document_file_name(input);
  input = BytesInput{make_bytes(std::string(p, static_cast<size_t>(n))), std::move(name)};
  return true;
}

// ---- Readers with their ValueError ---------------------------------------------

std::optional<DocumentRequest> request_from_py(PyObject* request, PyObject* data) {
  // A read failure becomes a ValueError prefixed "invalid request: ". A non-None data argument
  // then replaces whatever input the dict gave.
  auto r = read_document_request(request);
  if (!r) {
    raise_value_error("invalid request: ", r.error());
    return std::nullopt;
  }
  if (data && data != Py_None && !bytes_input_from_py(r->input, data)) return std::nullopt;
  return std::move(*r);
}

std::optional<ExtractRequest> extract_request_from_py(PyObject* request, PyObject* data) {
  auto r = read_extract_request(request);
  if (!r) {
    raise_value_error("invalid extract request: ", r.error());
    return std::nullopt;
  }
  // As in request_from_py, data replaces the input of the embedded request.
  if (data && data != Py_None && !bytes_input_from_py(r->request.input, data)) return std::nullopt;
  return std::move(*r);
}

std::optional<JobHandle> job_from_py(PyObject* job) {
  auto r = read_job_handle(job);
  if (!r) {
    raise_value_error("invalid job: ", r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

std::optional<RetrieveOptions> retrieve_options_from_py(PyObject* options) {
  // A null or None argument succeeds with defaults, because read_retrieve_options accepts both.
  auto r = read_retrieve_options(options);
  if (!r) {
    raise_value_error("invalid retrieve options: ", r.error());
    return std::nullopt;
  }
  return *r;
}

void raise_value_error(std::string_view prefix, std::string_view reason) {
  std::string text;
  text.reserve(prefix.size() + reason.size());
  text += prefix;
  text += reason;
  // Decoding with "replace" turns invalid UTF-8 in the reason into replacement characters instead
  // of failing. If the message cannot be built at all, the resulting Python error is left set in
  // place of the ValueError.
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return;  // the interpreter's own error stays set
  PyErr_SetObject(PyExc_ValueError, message.get());
}

}  // namespace vantorel::py

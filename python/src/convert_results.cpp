// Readers of unified parse and extract results handed back as dicts. The
// records have a fixed shape, so only the generic values inside them
// (data, metadata, raw) can nest, and those go through the bounded JSON
// reader.
#include "convert_results.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include "convert_base.hpp"

namespace vantorel::py {

namespace {


// The outcome of an isinstance test against an abstract class. A test that
// raises is reported as unraisable and counts as "not an instance", so an
// odd object fails with the plain type text instead of its own error.
bool instance_or_not(int tested, PyObject* obj) {
  if (tested >= 0) return tested != 0;
  PyErr_WriteUnraisable(obj);
  return false;
}

// The entries of a record or map: a dataclass object (checked first: its
// declared fields and its __dict__ must both be dicts), a dict, or another
// mapping; anything else is not a Mapping.
Read<Entries> record_entries(PyObject* obj) {
  // An exact dict is tested before the dataclass check, so a plain dict is read as a dict without
  // any attribute lookups.
  if (PyDict_CheckExact(obj)) return entries_of(obj, EntriesOf::dict);
  // A failed probe aborts with its reason; a set reference means obj is a dataclass, and an empty
  // one falls through to the dict and Mapping tests below.
  auto fields = dataclass_fields(obj);
  if (!fields) return bad(std::move(fields.error()));
  if (*fields) {
    if (!PyDict_Check(fields->get())) return bad(unexpected_type(fields->get(), "dict"));
    // The instance __dict__ is fetched and type-checked, though only the fields object is handed
    // to entries_of; an object without __dict__ fails with the reason of the Python error raised
    // here.
    Ref attrs(PyObject_GetAttr(obj, key(K::__dict__)));
    if (!attrs) return bad(python_error_reason());
    if (!PyDict_Check(attrs.get())) return bad(unexpected_type(attrs.get(), "dict"));
    return entries_of(obj, EntriesOf::dataclass, fields->get());
  }
  // Dict subclasses are tested after the dataclass check, so a dataclass that also derives from
  // dict is read by its declared fields.
  if (PyDict_Check(obj)) return entries_of(obj, EntriesOf::dict);
  // Any other Mapping is read through the mapping protocol; an isinstance test that raises ends in
  // the plain "Mapping" type error below.
  if (instance_or_not(is_mapping_abc(obj), obj)) return entries_of(obj, EntriesOf::mapping);
  return bad(unexpected_type(obj, "Mapping"));
}

// A record's fields from its entries (see read_fields).
template <size_t N, class Set>
Read<std::array<bool, N>> read_record(PyObject* obj, const std::array<std::string_view, N>& names,
                                      Set&& set) {
  // The setter gets the index into names of each field found, and the returned flags say which
  // names were seen; checking required names is left to require.
  auto e = record_entries(obj);
  if (!e) return bad(std::move(e.error()));
  return read_fields(*e, names, std::forward<Set>(set));
}

// The first required field (in the order given) that was not met.
template <size_t N>
Step require(const std::array<bool, N>& seen, const std::array<std::string_view, N>& names,
             std::initializer_list<size_t> required) {
  // Required indices are checked in the order listed, so a bbox missing both x0 and y1 reports x0;
  // an empty list always succeeds.
  for (size_t f : required)
    if (!seen[f]) return bad(missing_field(names[f]));
  return {};
}

// A map with str keys (metadata, fields): read like a record, but every
// key is kept and must be a str value.
template <class F>
Step each_entry(PyObject* obj, F&& f) {
  auto e = record_entries(obj);
  if (!e) return bad(std::move(e.error()));
  for (Py_ssize_t i = 0; i < e->size; ++i) {
    // Every key must be a str: one non-str key fails the whole map with read_str's reason, and no
    // entry after it is read.
    auto k = read_str(e->key(i));
    if (!k) return bad(std::move(k.error()));
    PyObject* v = e->value(i);
    // A null value means fetching it left a pending Python error, which becomes the reason.
    if (!v) return bad(python_error_reason());
    // The callback's first failure stops the walk and is returned as is.
    if (Step r = f(std::move(*k), v); !r) return r;
  }
  return {};
}

// A list of records: a list, a tuple or another Sequence by index, a set in
// its iteration order.
template <class F>
Step each_element(PyObject* obj, F&& f) {
  SeqOf how;
  // List and tuple are tested first and sets last; a set is read in its iteration order.
  if (PyList_Check(obj))
    how = SeqOf::list;
  else if (PyTuple_Check(obj))
    how = SeqOf::tuple;
  else if (instance_or_not(is_sequence_abc(obj), obj))
    how = SeqOf::sequence;
  else if (PyAnySet_Check(obj))
    how = SeqOf::set;
  else
    return bad(unexpected_type(obj, "Sequence"));
  // each_item walks obj by the chosen access kind and stops at the first failing callback.
  return each_item(obj, how, std::forward<F>(f));
}

// ---- Field values --------------------------------------------------------------

template <class T>
Step assign(T& target, Read<T>&& value) {
  // On failure target keeps its earlier value; every caller then drops the half-built record.
  if (!value) return bad(std::move(value.error()));
  target = std::move(*value);
  return {};
}



Read<std::optional<double>> read_opt_f64(PyObject* v) {
  // None is the only way to say "absent"; any other value must pass read_f64.
  if (v == Py_None) return std::optional<double>();
  auto d = read_f64(v);
  if (!d) return bad(std::move(d.error()));
  return std::optional<double>(*d);
}

// An int, or an object with an index conversion; a float is refused by
// that conversion.
Read<Ref> as_int(PyObject* v) {
  // Any int, including a bool since bool subclasses int, is used as is, so True reads as 1.
  if (PyLong_Check(v)) return Ref::borrow(v);
  // Other objects go through __index__; a float has none, so 3.0 is refused rather than truncated.
  Ref index(PyNumber_Index(v));
  if (!index) return bad(python_error_reason());
  return index;
}


Read<std::uint64_t> read_u64(PyObject* v) {
  auto number = as_int(v);
  if (!number) return bad(std::move(number.error()));
  // Negative values and values above 2**64-1 raise OverflowError here.
  unsigned long long n = PyLong_AsUnsignedLongLong(number->get());
  // All ones is also a real result (2**64-1), so only a set error marks failure.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return bad(python_error_reason());
  return static_cast<std::uint64_t>(n);
}

// The 0 is the starting depth the bounded reader counts from.
Read<Json> read_json(PyObject* v) { return py_to_json(v, 0); }


Read<JsonMap> read_metadata(PyObject* v) {
  JsonMap out;
  Step r = each_entry(v, [&](std::string k, PyObject* value) -> Step {
    auto j = py_to_json(value, 0);
    if (!j) return bad(std::move(j.error()));
    out.insert_or_assign(std::move(k), std::move(*j));
    return {};
  });
  if (!r) return bad(std::move(r.error()));
  return out;
}

// ---- Shared records --------------------------------------------------------------

Read<BlockType> block_type_from_text(std::string_view text) {
  // A known name maps straight to its type; any other text is reported along with the full list of
  // accepted names.
  if (auto type = block_type_from_name(text)) return *type;
  // These 12 names must stay in step with block_type_from_name and with the 12 cached block_type
  // strings the writer indexes.
  return bad(unknown_variant(text, {"text", "title", "section_header", "list", "table", "figure",
                                    "header", "footer", "footnote", "caption", "formula",
                                    "other"}));
}

// A name, or a mapping whose one key is the name (its value is fetched and
// then ignored).
Read<BlockType> read_block_type(PyObject* v) {
  // A str is matched by its text alone.
  if (PyUnicode_Check(v)) {
    auto text = str_view(v);
    if (!text) return bad(std::move(text.error()));
    return block_type_from_text(*text);
  }
  // Dicts and other Mappings go to the tag reader; any other type gets this fixed message rather
  // than the usual type text.
  if (!PyDict_Check(v) && !instance_or_not(is_mapping_abc(v), v))
    return bad("expected either a str or dict for enum");
  // read_tag_name takes the name from the mapping's single key and passes it to
  // block_type_from_text, so {"table": {...}} reads as table.
  return read_tag_name(v, block_type_from_text);
}

// The order here fixes the index f that read_bbox's setter and require use.
constexpr std::array<std::string_view, 4> kBBoxFields = {"x0", "y0", "x1", "y1"};

Read<std::optional<BBox>> read_bbox(PyObject* v) {
  // None means no box; any other value must carry all four corners.
  if (v == Py_None) return std::optional<BBox>();
  BBox b;
  // coords[f] lines up with kBBoxFields, so f = 2 ("x1") writes b.x1.
  double* coords[] = {&b.x0, &b.y0, &b.x1, &b.y1};
  auto seen = read_record(v, kBBoxFields,
                          [&](size_t f, PyObject* x) { return assign(*coords[f], read_f64(x)); });
  if (!seen) return bad(std::move(seen.error()));
  if (Step ok = require(*seen, kBBoxFields, {0, 1, 2, 3}); !ok) return bad(std::move(ok.error()));
  return std::optional<BBox>(b);
}

constexpr std::array<std::string_view, 3> kUsageFields = {"pages", "credits", "provider_cost_usd"};

Read<Usage> read_usage(PyObject* v) {
  Usage u;
  auto seen = read_record(v, kUsageFields, [&](size_t f, PyObject* x) -> Step {
    switch (f) {
      // pages is the only required field; credits and provider_cost_usd may be missing or None.
      case 0: return assign(u.pages, read_u32(x));
      case 1: return assign(u.credits, read_opt_f64(x));
      // The default label is index 2, provider_cost_usd.
      default: return assign(u.provider_cost_usd, read_opt_f64(x));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  if (Step ok = require(*seen, kUsageFields, {0}); !ok) return bad(std::move(ok.error()));
  return u;
}

// ---- Parse results ---------------------------------------------------------------

constexpr std::array<std::string_view, 6> kBlockFields = {"type", "content", "text",
                                                          "bbox", "confidence", "page_number"};

Read<Block> read_block(PyObject* v) {
  Block b;
  auto seen = read_record(v, kBlockFields, [&](size_t f, PyObject* x) -> Step {
    switch (f) {
      // The type may be a name or a one-key mapping (see read_block_type).
      case 0: return assign(b.type, read_block_type(x));
      case 1: return assign(b.content, read_str(x));
      case 2: return assign(b.text, read_opt_str(x));
      case 3: return assign(b.bbox, read_bbox(x));
      case 4: return assign(b.confidence, read_opt_f64(x));
      // The default label is index 5, page_number.
      default: return assign(b.page_number, read_u32(x));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  // type, content and page_number are required; text, bbox and confidence stay empty when missing.
  if (Step ok = require(*seen, kBlockFields, {0, 1, 5}); !ok) return bad(std::move(ok.error()));
  return b;
}

Read<std::vector<Block>> read_blocks(PyObject* v) {
  std::vector<Block> out;
  Step r = each_element(v, [&](PyObject* item) -> Step {
    // Blocks are appended in sequence order, and the first bad block fails the whole list.
    auto b = read_block(item);
    if (!b) return bad(std::move(b.error()));
    out.push_back(std::move(*b));
    return {};
  });
  if (!r) return bad(std::move(r.error()));
  return out;
}

constexpr std::array<std::string_view, 6> kPageFields = {"page_number", "width", "height",
                                                         "markdown",    "text",  "blocks"};

Read<Page> read_page(PyObject* v) {
  Page p;
  auto seen = read_record(v, kPageFields, [&](size_t f, PyObject* x) -> Step {
    switch (f) {
      case 0: return assign(p.page_number, read_u32(x));
      case 1: return assign(p.width, read_opt_f64(x));
      case 2: return assign(p.height, read_opt_f64(x));
      case 3: return assign(p.markdown, read_str(x));
      case 4: return assign(p.text, read_str(x));
      // The default label is index 5, blocks; when the key is missing, blocks stays an empty
      // vector.
      default: return assign(p.blocks, read_blocks(x));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  // page_number, markdown and text are required; width and height stay empty when missing.
  if (Step ok = require(*seen, kPageFields, {0, 3, 4}); !ok) return bad(std::move(ok.error()));
  return p;
}

Read<std::vector<Page>> read_pages(PyObject* v) {
  std::vector<Page> out;
  Step r = each_element(v, [&](PyObject* item) -> Step {
    auto p = read_page(item);
    if (!p) return bad(std::move(p.error()));
    out.push_back(std::move(*p));
    return {};
  });
  if (!r) return bad(std::move(r.error()));
  return out;
}

// Indices 0 to 12 are the case labels in read_parse_response, so adding or moving a name means
// renumbering that switch and its required list.
constexpr std::array<std::string_view, 13> kParseFields = {
    "id",    "provider", "model",   "provider_job_id", "pages",      "markdown", "text",
    "usage", "cost_usd", "latency_ms", "created_at",   "metadata",   "raw"};

// ---- Extract results -------------------------------------------------------------

constexpr std::array<std::string_view, 3> kCitationFields = {"page_number", "bbox", "text"};

Read<Citation> read_citation(PyObject* v) {
  Citation c;
  auto seen = read_record(v, kCitationFields, [&](size_t f, PyObject* x) -> Step {
    switch (f) {
      // Only page_number is required; bbox and text may be missing or None.
      case 0: return assign(c.page_number, read_u32(x));
      case 1: return assign(c.bbox, read_bbox(x));
      default: return assign(c.text, read_opt_str(x));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  if (Step ok = require(*seen, kCitationFields, {0}); !ok) return bad(std::move(ok.error()));
  return c;
}

Read<std::vector<Citation>> read_citations(PyObject* v) {
  std::vector<Citation> out;
  Step r = each_element(v, [&](PyObject* item) -> Step {
    auto c = read_citation(item);
    if (!c) return bad(std::move(c.error()));
    out.push_back(std::move(*c));
    return {};
  });
  if (!r) return bad(std::move(r.error()));
  return out;
}

constexpr std::array<std::string_view, 2> kFieldFields = {"confidence", "citations"};

// No field is required, so {} reads as an ExtractField with no confidence and no citations.
Read<ExtractField> read_extract_field(PyObject* v) {
  ExtractField field;
  auto seen = read_record(v, kFieldFields, [&](size_t f, PyObject* x) -> Step {
    if (f == 0) return assign(field.confidence, read_opt_f64(x));
    // Any index other than 0 is 1, citations.
    return assign(field.citations, read_citations(x));
  });
  if (!seen) return bad(std::move(seen.error()));
  return field;
}

Read<std::map<std::string, ExtractField>> read_extract_fields(PyObject* v) {
  std::map<std::string, ExtractField> out;
  // Keys are the field paths, each mapped to one ExtractField record.
  Step r = each_entry(v, [&](std::string path, PyObject* value) -> Step {
    auto field = read_extract_field(value);
    if (!field) return bad(std::move(field.error()));
    out.insert_or_assign(std::move(path), std::move(*field));
    return {};
  });
  if (!r) return bad(std::move(r.error()));
  return out;
}

// Indices 0 to 11 are the case labels in read_extract_response; keep both in step.
constexpr std::array<std::string_view, 12> kExtractFields = {
    "id",     "provider", "model",      "provider_job_id", "data",     "fields",
    "usage",  "cost_usd", "latency_ms", "created_at",      "metadata", "raw"};

}  // namespace

std::expected<ParseResponse, std::string> read_parse_response(PyObject* obj) {
  // The cached key strings must exist before any lookup; if they cannot be made, the pending
  // Python error becomes the reason.
  if (!strings()) return bad(python_error_reason());
  ParseResponse r;
  auto seen = read_record(obj, kParseFields, [&](size_t f, PyObject* v) -> Step {
    switch (f) {
      case 0: return assign(r.id, read_str(v));
      case 1: return assign(r.provider, read_str(v));
      case 2: return assign(r.model, read_str(v));
      case 3: return assign(r.provider_job_id, read_opt_str(v));
      case 4: return assign(r.pages, read_pages(v));
      case 5: return assign(r.markdown, read_str(v));
      case 6: return assign(r.text, read_str(v));
      case 7: return assign(r.usage, read_usage(v));
      case 8: return assign(r.cost_usd, read_opt_f64(v));
      case 9: return assign(r.latency_ms, read_u64(v));
      case 10: return assign(r.created_at, read_str(v));
      case 11: return assign(r.metadata, read_metadata(v));
      // The default label is index 12, raw, which may be missing or None.
      default: return assign(r.raw, read_opt_json(v));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  // Required: id, provider, model, pages, markdown, text, usage, latency_ms and created_at;
  // provider_job_id, cost_usd, metadata and raw may be missing.
  if (Step ok = require(*seen, kParseFields, {0, 1, 2, 4, 5, 6, 7, 9, 10}); !ok)
    return bad(std::move(ok.error()));
  return r;
}

std::expected<ExtractResponse, std::string> read_extract_response(PyObject* obj) {
  if (!strings()) return bad(python_error_reason());
  ExtractResponse r;
  auto seen = read_record(obj, kExtractFields, [&](size_t f, PyObject* v) -> Step {
    switch (f) {
      case 0: return assign(r.id, read_str(v));
      case 1: return assign(r.provider, read_str(v));
      case 2: return assign(r.model, read_str(v));
      case 3: return assign(r.provider_job_id, read_opt_str(v));
      // data is read by the bounded JSON reader, so it may be any value that reader accepts.
      case 4: return assign(r.data, read_json(v));
      case 5: return assign(r.fields, read_extract_fields(v));
      case 6: return assign(r.usage, read_usage(v));
      case 7: return assign(r.cost_usd, read_opt_f64(v));
      case 8: return assign(r.latency_ms, read_u64(v));
      case 9: return assign(r.created_at, read_str(v));
      case 10: return assign(r.metadata, read_metadata(v));
      default: return assign(r.raw, read_opt_json(v));
    }
  });
  if (!seen) return bad(std::move(seen.error()));
  // Required: id, provider, model, data, usage, latency_ms and created_at; fields and metadata
  // stay empty maps when missing.
  if (Step ok = require(*seen, kExtractFields, {0, 1, 2, 4, 6, 8, 9}); !ok)
    return bad(std::move(ok.error()));
  return r;
}

}  // namespace vantorel::py

// Writers of the core's results as Python dicts. Keys come in the records'
// field order; absent optionals, empty metadata and fields maps and empty
// citation lists are left out. Every key is a cached interned str.
#include <cmath>
#include <unordered_map>
#include <vector>

#include "convert.hpp"
#include "convert_base.hpp"

namespace vantorel::py {

namespace {

// A large result is tens of thousands of new containers, all reachable: a
// collection pass during the build can free nothing, so it is held off
// until the result is whole. The GIL is held throughout, and a collector
// the caller had switched off stays off.
class CollectorPause {
 public:
  // PyGC_Disable returns whether collection was on before this call.
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    // Only a collector that was on is switched back on, so nested pauses and a caller's own
    // disable both hold.
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& write) {
  // The list is made at full length and filled by index; an early return drops it through the Ref,
  // with the slots not yet filled still empty.
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    // write gives a new reference, or null with an error set.
    PyObject* item = write(items[i]);
    if (!item) return nullptr;
    // PyList_SetItem takes over item's reference, so no decref follows.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* bbox_dict(const BBox& b) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // All four corners are always written, in x0, y0, x1, y1 order, since the reader requires all
  // four.
  if (!put(d.get(), K::x0, new_f64(b.x0)) || !put(d.get(), K::y0, new_f64(b.y0)) ||
      !put(d.get(), K::x1, new_f64(b.x1)) || !put(d.get(), K::y1, new_f64(b.y1)))
    return nullptr;
  return d.release();
}

PyObject* usage_dict(const Usage& u) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // pages is always written; credits and provider_cost_usd only when set, and the reader treats
  // both as optional.
  if (!put(d.get(), K::pages, new_u32(u.pages))) return nullptr;
  if (u.credits && !put(d.get(), K::credits, new_f64(*u.credits))) return nullptr;
  if (u.provider_cost_usd && !put(d.get(), K::provider_cost_usd, new_f64(*u.provider_cost_usd)))
    return nullptr;
  return d.release();
}

// Another reference to `made` when `text` equals the text it was made from,
// else a new str: plain text often equals its markdown, and one str is half
// the decoding and memory of two.
PyObject* same_or_new_str(std::string_view text, std::string_view made_from, PyObject* made) {
  // Example: content "Total" with text "Total" puts the same str object under both keys, and
  // new_ref adds the second holder's reference.
  return text == made_from ? new_ref(made) : new_str(text);
}

// `number` is the page's own page_number object, shared by the blocks that
// carry the same number.
PyObject* block_dict(const Block& b, std::uint32_t page, PyObject* number) {
  const auto type = static_cast<size_t>(b.type);
  Ref d(PyDict_New());
  Ref content(new_str(b.content));
  if (!d || !content) return nullptr;
  // A type value past the table falls back to index 11, the last of the 12 cached names; content
  // goes in as an added reference so the local Ref can still be shared with text.
  if (!put(d.get(), K::type, new_ref(strings()->block_type[type < 12 ? type : 11])) ||
      !put(d.get(), K::content, new_ref(content.get())))
    return nullptr;
  if (b.text && !put(d.get(), K::text, same_or_new_str(*b.text, b.content, content.get())))
    return nullptr;
  if (b.bbox && !put(d.get(), K::bbox, bbox_dict(*b.bbox))) return nullptr;
  if (b.confidence && !put(d.get(), K::confidence, new_f64(*b.confidence))) return nullptr;
  // A block whose number equals its page's reuses the page's int; a block numbered 3 on page 2
  // gets its own int.
  if (!put(d.get(), K::page_number, b.page_number == page ? new_ref(number) : new_u32(b.page_number)))
    return nullptr;
  return d.release();
}

// markdown and text under their keys, one str for both when they are equal.
bool put_markdown_text(PyObject* d, std::string_view markdown, std::string_view text) {
  Ref md(new_str(markdown));
  if (!md) return false;
  // plain is built from md before md is released into the dict, so an equal text shares md's
  // object.
  Ref plain(same_or_new_str(text, markdown, md.get()));
  return plain && put(d, K::markdown, md.release()) && put(d, K::text, plain.release());
}

PyObject* page_dict(const Page& p) {
  Ref d(PyDict_New());
  // The number is made once and shared by the page's page_number key and by each block carrying
  // the same number; the local Ref holds one reference until the page is done.
  Ref number(new_u32(p.page_number));
  if (!d || !number) return nullptr;
  if (!put(d.get(), K::page_number, new_ref(number.get()))) return nullptr;
  if (p.width && !put(d.get(), K::width, new_f64(*p.width))) return nullptr;
  if (p.height && !put(d.get(), K::height, new_f64(*p.height))) return nullptr;
  // markdown and text go in before blocks, keeping the record's field order.
  if (!put_markdown_text(d.get(), p.markdown, p.text) ||
      !put(d.get(), K::blocks, list_of(p.blocks, [&](const Block& b) {
        return block_dict(b, p.page_number, number.get());
      })))
    return nullptr;
  return d.release();
}

PyObject* span_dict(const TextSpan& s) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // text is always written; bbox and confidence only when set.
  if (!put(d.get(), K::text, new_str(s.text))) return nullptr;
  if (s.bbox && !put(d.get(), K::bbox, bbox_dict(*s.bbox))) return nullptr;
  if (s.confidence && !put(d.get(), K::confidence, new_f64(*s.confidence))) return nullptr;
  return d.release();
}

PyObject* ocr_page_dict(const OcrPage& p) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), K::page_number, new_u32(p.page_number))) return nullptr;
  if (p.width && !put(d.get(), K::width, new_f64(*p.width))) return nullptr;
  if (p.height && !put(d.get(), K::height, new_f64(*p.height))) return nullptr;
  // text, lines and words are always written, even when the lists are empty.
  if (!put(d.get(), K::text, new_str(p.text)) || !put(d.get(), K::lines, list_of(p.lines, span_dict)) ||
      !put(d.get(), K::words, list_of(p.words, span_dict)))
    return nullptr;
  return d.release();
}

PyObject* citation_dict(const Citation& c) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), K::page_number, new_u32(c.page_number))) return nullptr;
  if (c.bbox && !put(d.get(), K::bbox, bbox_dict(*c.bbox))) return nullptr;
  // page_number is always written; bbox and text only when set, matching the reader's one required
  // field.
  if (c.text && !put(d.get(), K::text, new_str(*c.text))) return nullptr;
  return d.release();
}

PyObject* field_dict(const ExtractField& f) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // A field with neither part becomes {}, which the reader accepts since it requires nothing.
  if (f.confidence && !put(d.get(), K::confidence, new_f64(*f.confidence))) return nullptr;
  if (!f.citations.empty() && !put(d.get(), K::citations, list_of(f.citations, citation_dict)))
    return nullptr;
  return d.release();
}

// A map walked in key order into a new dict.
template <class Map, class F>
PyObject* map_dict(const Map& map, F&& write) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [k, v] : map) {
    Ref name(new_str(k));
    if (!name) return nullptr;
    // write gives a new reference and PyDict_SetItem adds its own, so ours is dropped right after,
    // whether or not the insert worked.
    PyObject* value = write(v);
    if (!value) return nullptr;
    int rc = PyDict_SetItem(d.get(), name.get(), value);
    Py_DECREF(value);
    if (rc < 0) return nullptr;
  }
  return d.release();
}

// id, provider, model, provider_job_id: the head every response shares.
template <class R>
bool put_head(PyObject* d, const R& r) {
  if (!put(d, K::id, new_str(r.id)) || !put(d, K::provider, new_str(r.provider)) ||
      !put(d, K::model, new_str(r.model)))
    return false;
  // provider_job_id is written only when set, and the reader accepts it missing.
  return !r.provider_job_id || put(d, K::provider_job_id, new_str(*r.provider_job_id));
}

// usage, cost_usd, latency_ms, created_at, metadata, raw: the shared tail.
template <class R>
bool put_tail(PyObject* d, const R& r) {
  if (!put(d, K::usage, usage_dict(r.usage))) return false;
  if (r.cost_usd && !put(d, K::cost_usd, new_f64(*r.cost_usd))) return false;
  if (!put(d, K::latency_ms, new_u64(r.latency_ms)) || !put(d, K::created_at, new_str(r.created_at)))
    return false;
  // Empty metadata is left out, and the reader then leaves it an empty map.
  if (!r.metadata.empty() && !put(d, K::metadata, map_dict(r.metadata, json_to_python))) return false;
  return !r.raw || put(d, K::raw, json_to_python(*r.raw));
}

// ---- JSON values -------------------------------------------------------------

PyObject* scalar_to_python(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return new_bool(j.get<bool>());
    // Signed and unsigned integers go to separate constructors, so a uint64 above the int64 range
    // still comes back as the same exact Python int.
    case Json::value_t::number_integer: return PyLong_FromLongLong(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(j.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = j.get<double>();
      // A NaN or infinite float is written as None, so the result holds only finite floats.
      return std::isfinite(d) ? PyFloat_FromDouble(d) : new_ref(Py_None);
    }
    case Json::value_t::string: return new_str(j.get_ref<const std::string&>());
    default: return new_ref(Py_None);  // null; binary and discarded never reach here
  }
}

PyObject* new_container(const Json& j) {
  // An array gets a list of its final length, filled by index below; an object gets an empty dict,
  // filled by key.
  return j.is_array() ? PyList_New(static_cast<Py_ssize_t>(j.size())) : PyDict_New();
}

}  // namespace

PyObject* json_to_python(const Json& root) {
  // A scalar needs no walk.
  if (!root.is_structured()) return scalar_to_python(root);
  // An explicit stack rather than recursion: values may be nested as deep as
  // their source made them.
  struct Frame {
    const Json* node;
    PyObject* target;  // borrowed: owned by its parent, or by `result`
    size_t index = 0;
    Json::object_t::const_iterator it{};
  };
  Ref result(new_container(root));
  if (!result) return nullptr;
  // Objects in one value tend to repeat their keys: one str per distinct
  // key, as json.loads does.
  std::unordered_map<std::string_view, Ref> names;
  std::vector<Frame> stack;
  stack.reserve(16);
  auto push = [&](const Json& node, PyObject* target) {
    Frame f{&node, target};
    // Object frames start their iterator at the first member; array frames count with index
    // instead.
    if (node.is_object()) f.it = node.get_ref<const Json::object_t&>().begin();
    stack.push_back(f);
  };
  push(root, result.get());
  while (!stack.empty()) {
    // f refers into stack, and push may reallocate it, so target is copied out first and f is not
    // touched after a push.
    Frame& f = stack.back();
    PyObject* target = f.target;
    if (f.node->is_array()) {
      const auto& arr = f.node->get_ref<const Json::array_t&>();
      if (f.index == arr.size()) {
        stack.pop_back();
        continue;
      }
      const size_t slot = f.index++;
      const Json& child = arr[slot];
      PyObject* value = child.is_structured() ? new_container(child) : scalar_to_python(child);
      if (!value) return nullptr;
      // PyList_SetItem takes over value, and the list keeps it alive, so the borrowed pointer
      // pushed below stays valid.
      PyList_SetItem(target, static_cast<Py_ssize_t>(slot), value);
      // A container child is pushed after it is placed in its parent, so it is filled depth first
      // before the parent's next member.
      if (child.is_structured()) push(child, value);
    } else {
      const auto& obj = f.node->get_ref<const Json::object_t&>();
      if (f.it == obj.end()) {
        stack.pop_back();
        continue;
      }
      const auto& [k, child] = *f.it++;
      // The cache keys are views into the Json's own key strings, which outlive this call.
      auto [slot, fresh] = names.try_emplace(k);
      if (fresh) {
        slot->second = Ref(new_str(k));
        if (!slot->second) return nullptr;
      }
      PyObject* name = slot->second.get();
      PyObject* value = child.is_structured() ? new_container(child) : scalar_to_python(child);
      if (!value) return nullptr;
      int rc = PyDict_SetItem(target, name, value);
      // The dict keeps its own reference, so value stays valid for the push below.
      Py_DECREF(value);  // the dict holds it now
      if (rc < 0) return nullptr;
      if (child.is_structured()) push(child, value);
    }
  }
  return result.release();
}

// ---- Result records ------------------------------------------------------------

PyObject* write_parse_response(const ParseResponse& r) {
  // The cached key strings must exist; without them nothing is written and null is returned.
  if (!strings()) return nullptr;
  // The pause lasts until return, on failure as on success.
  CollectorPause pause;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // Keys go id, provider, model, provider_job_id, pages, markdown, text and then the shared tail,
  // the same order as the reader's field list.
  if (!put_head(d.get(), r) || !put(d.get(), K::pages, list_of(r.pages, page_dict))) return nullptr;
  if (!put_markdown_text(d.get(), r.markdown, r.text) || !put_tail(d.get(), r)) return nullptr;
  return d.release();
}

PyObject* write_text_response(const TextResponse& r) {
  if (!strings()) return nullptr;
  CollectorPause pause;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // An OCR result has pages of text spans and a single text, with no markdown key.
  if (!put_head(d.get(), r) || !put(d.get(), K::pages, list_of(r.pages, ocr_page_dict)) ||
      !put(d.get(), K::text, new_str(r.text)) || !put_tail(d.get(), r))
    return nullptr;
  return d.release();
}

PyObject* write_extract_response(const ExtractResponse& r) {
  if (!strings()) return nullptr;
  CollectorPause pause;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // data is always written; fields only when the map is not empty.
  if (!put_head(d.get(), r) || !put(d.get(), K::data, json_to_python(r.data))) return nullptr;
  if (!r.fields.empty() && !put(d.get(), K::fields, map_dict(r.fields, field_dict))) return nullptr;
  if (!put_tail(d.get(), r)) return nullptr;
  return d.release();
}

PyObject* write_job_handle(const JobHandle& j) {
  const Strings* s = strings();
  if (!s) return nullptr;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  // An output value outside 0 to 1 is written as the first cached output_kind name.
  const auto output = static_cast<size_t>(j.output) < 2 ? static_cast<size_t>(j.output) : 0;
  if (!put(d.get(), K::provider, new_str(j.provider)) || !put(d.get(), K::model, new_str(j.model)) ||
      !put(d.get(), K::job_id, new_str(j.job_id)) ||
      !put(d.get(), K::submitted_at, new_str(j.submitted_at)) ||
      !put(d.get(), K::output, new_ref(s->output_kind[output])) ||
      !put(d.get(), K::include_raw, new_bool(j.include_raw)))
    return nullptr;
  if (j.base_url && !put(d.get(), K::base_url, new_str(*j.base_url))) return nullptr;
  // provider_state is converted as a JSON value, like metadata and raw elsewhere.
  if (j.provider_state && !put(d.get(), K::provider_state, json_to_python(*j.provider_state)))
    return nullptr;
  if (!j.metadata.empty() && !put(d.get(), K::metadata, map_dict(j.metadata, json_to_python)))
    return nullptr;
  return d.release();
}

PyObject* write_score_result(const ScoreResult& r) {
  if (!strings()) return nullptr;
  // A small fixed dict, so no collector pause is taken here.
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The six text scores are always written; the table, order and rule scores only when set.
  if (!put(o, K::char_similarity, new_f64(r.char_similarity)) || !put(o, K::cer, new_f64(r.cer)) ||
      !put(o, K::wer, new_f64(r.wer)) || !put(o, K::word_recall, new_f64(r.word_recall)) ||
      !put(o, K::word_precision, new_f64(r.word_precision)) ||
      !put(o, K::word_f1, new_f64(r.word_f1)))
    return nullptr;
  if (r.order_score && !put(o, K::order_score, new_f64(*r.order_score))) return nullptr;
  if (r.table_score && !put(o, K::table_score, new_f64(*r.table_score))) return nullptr;
  if (r.teds_grid && !put(o, K::teds_grid, new_f64(*r.teds_grid))) return nullptr;
  if (!put(o, K::pred_chars, new_u64(r.pred_chars)) || !put(o, K::truth_chars, new_u64(r.truth_chars)))
    return nullptr;
  if (r.rule_pass_rate && !put(o, K::rule_pass_rate, new_f64(*r.rule_pass_rate))) return nullptr;
  if (r.rules_passed && !put(o, K::rules_passed, new_u32(*r.rules_passed))) return nullptr;
  if (r.rules_total && !put(o, K::rules_total, new_u32(*r.rules_total))) return nullptr;
  return d.release();
}

}  // namespace vantorel::py

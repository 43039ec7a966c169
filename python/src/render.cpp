// The rendering functions: the output-format names, and unified results
// handed back by the caller rendered in a vendor's native shape. Pure
// computations, run on the caller's thread with the interpreter lock held.
#include <optional>
#include <string>
#include <string_view>

#include "compat/render.hpp"
#include "convert.hpp"
#include "convert_base.hpp"
#include "convert_results.hpp"
#include "module.hpp"

namespace vantorel::py {

namespace {

std::optional<OutputFormat> format_from_text(const std::string& text) {
  auto format = parse_output_format(text);
  if (!format) {
    raise_core_error(format.error());
    return std::nullopt;
  }
  return *format;
}

// The rendered value as Python objects. Running out of memory half way is
// a fault of the call, not a result the caller could act on.
PyObject* rendered_to_python(Result<Json>&& rendered) {
  if (!rendered) {
    raise_core_error(rendered.error());
    return nullptr;
  }
  PyObject* out = json_to_python(*rendered);
  if (!out && PyErr_ExceptionMatches(PyExc_MemoryError))
    raise_boundary_panic("out of memory while converting the rendered result");
  return out;
}

// The steps both renderers share: the response must be a dict and the
// format a str; the response is read before the format is looked at, so a
// bad response is reported even when the format is bad too.
template <class Reader, class Render>
PyObject* render_with(PyObject* const* a, std::string_view prefix, Reader&& read,
                      Render&& render) {
  if (!check_dict(a[0], "response")) return nullptr;
  auto format_text = arg_str(a[1], "format");
  if (!format_text) return nullptr;
  auto response = read(a[0]);
  if (!response) {
    raise_value_error(prefix, response.error());
    return nullptr;
  }
  auto format = format_from_text(*format_text);
  if (!format) return nullptr;
  return rendered_to_python(render(*response, *format));
}

}  // namespace

PyObject* fn_output_formats() {
  std::vector<std::string_view> names = output_formats();
  Ref list(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* name = new_str(names[i]);
    if (!name) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

PyObject* fn_validate_output_format(PyObject* const* a) {
  auto text = arg_str(a[0], "format");
  if (!text) return nullptr;
  auto format = format_from_text(*text);
  if (!format) return nullptr;
  return new_str(output_format_name(*format));
}

PyObject* fn_render_parse(PyObject* const* a) {
  return render_with(a, "invalid parse response: ", read_parse_response,
                     [](const ParseResponse& r, OutputFormat f) { return render_parse(r, f); });
}

PyObject* fn_render_extract(PyObject* const* a) {
  return render_with(a, "invalid extract response: ", read_extract_response,
                     [](const ExtractResponse& r, OutputFormat f) { return render_extract(r, f); });
}

}  // namespace vantorel::py

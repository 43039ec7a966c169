// Benchmark helper module `_convert_bench`: builds a large ParseResponse in
// C++ once, then hands it to Python through the module's result writer, or
// as its JSON text, so bench/python_convert_bench.py can time the two.
#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <string>

#include "convert.hpp"
#include "records.hpp"

namespace {

// The one response built by prepare, kept between calls so that convert and json_text time only
// the conversion. Each prepare replaces it.
vantorel::ParseResponse* g_response = nullptr;

// Builds pages × blocks blocks whose types cycle through six kinds. Boxes stack down the page:
// with blocks=4, block 1 spans y 0.25 to 0.375. Block contents are joined by blank lines into the
// page markdown, the pages likewise into the response markdown, and the text fields copy the
// markdown.
vantorel::ParseResponse make_response(unsigned pages, unsigned blocks) {
  using namespace vantorel;
  ParseResponse r;
  r.id = "5f0c6b2e-8d1a-4c3e-9b7f-2a6d4e8c1f03";
  r.provider = "reducto";
  r.model = "reducto/standard";
  r.provider_job_id = "job-1234";
  r.created_at = "2026-03-05T14:07:09.042Z";
  r.latency_ms = 1234;
  r.cost_usd = 0.015 * pages;
  r.usage.pages = pages;
  r.usage.credits = 1.0 * pages;
  r.metadata["reducto_duration_s"] = 2.5;
  r.metadata["reducto_studio_link"] = "https://studio.example/job-1234";
  static const BlockType kTypes[] = {BlockType::title, BlockType::text, BlockType::text,
                                     BlockType::table, BlockType::list, BlockType::footer};
  for (unsigned p = 1; p <= pages; ++p) {
    Page page;
    page.page_number = p;
    for (unsigned b = 0; b < blocks; ++b) {
      Block block;
      block.type = kTypes[b % 6];
      block.content = "Paragraph " + std::to_string(b) + " of page " + std::to_string(p) +
                      ": the quick brown fox jumps over the lazy dog.";
      block.page_number = p;
      double y = static_cast<double>(b) / blocks;
      block.bbox = BBox{0.1, y, 0.9, y + 0.5 / blocks};
      block.confidence = 0.9;
      if (!page.markdown.empty()) page.markdown += "\n\n";
      page.markdown += block.content;
      page.blocks.push_back(std::move(block));
    }
    page.text = page.markdown;
    if (!r.markdown.empty()) r.markdown += "\n\n";
    r.markdown += page.markdown;
    page.width = 612.0;
    page.height = 792.0;
    r.pages.push_back(std::move(page));
  }
  r.text = r.markdown;
  return r;
}

PyObject* prepare(PyObject*, PyObject* args) {
  unsigned pages = 0, blocks = 0;
  // "II" parses two Python ints as unsigned. On bad arguments Python has already set the
  // exception, and nullptr passes it on.
  if (!PyArg_ParseTuple(args, "II", &pages, &blocks)) return nullptr;
  // Deleting the null pointer on the first call does nothing.
  delete g_response;
  g_response = new vantorel::ParseResponse(make_response(pages, blocks));
  Py_RETURN_NONE;
}

PyObject* convert(PyObject*, PyObject*) {
  if (!g_response) {
    PyErr_SetString(PyExc_RuntimeError, "call prepare() first");
    return nullptr;
  }
  // The writer's result is returned as it is, so its reference and any error pass straight to
  // Python.
  return vantorel::py::write_parse_response(*g_response);
}

PyObject* json_text(PyObject*, PyObject*) {
  if (!g_response) {
    PyErr_SetString(PyExc_RuntimeError, "call prepare() first");
    return nullptr;
  }
  std::string text = vantorel::record_json(*g_response);
  // The length is passed, so the str is built from exactly the JSON bytes; invalid UTF-8 raises
  // instead.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Python requires a table ending in an all-null entry.
PyMethodDef g_methods[] = {
    {"prepare", prepare, METH_VARARGS, "prepare(pages, blocks): build the response"},
    {"convert", convert, METH_NOARGS, "convert(): the response as a dict"},
    {"json_text", json_text, METH_NOARGS, "json_text(): the response as JSON text"},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in globals rather than per module.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_convert_bench", "", -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The init function must be named PyInit_ followed by the module name, hence the double
// underscore.
extern "C" PyMODINIT_FUNC PyInit__convert_bench() { return PyModule_Create(&g_module); }

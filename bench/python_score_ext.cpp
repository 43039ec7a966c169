// Benchmark helper module `_score_bench`: the metric computations of score()
// one at a time, so bench/python_score_bench.py can time each against the
// Python tool that computes only that metric. Inputs are taken as they are
// (already normalised by the caller); the conversion from Python objects is
// part of what is timed, as the peers pay for theirs too.
#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/edit_distance.hpp"
#include "bench/tables.hpp"
#include "bench/teds.hpp"

namespace {

using namespace vantorel;

// The view points into the str object's own UTF-8 buffer, so it is valid only while that object
// lives. On a non-str or unencodable value, Python has set the error.
bool utf8_of(PyObject* o, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

// A list of rows, each a list of str.
bool grid_of(PyObject* o, TableGrid& grid) {
  // Items are borrowed references, so the lists must stay unchanged while the grid is read.
  if (!PyList_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a grid is a list of lists of str");
    return false;
  }
  const Py_ssize_t rows = PyList_Size(o);
  // Sized before the checks, so a grid whose check fails partway holds partial rows.
  grid.resize(static_cast<size_t>(rows));
  for (Py_ssize_t r = 0; r < rows; ++r) {
    PyObject* row = PyList_GetItem(o, r);
    if (!PyList_Check(row)) {
      PyErr_SetString(PyExc_TypeError, "a grid is a list of lists of str");
      return false;
    }
    const Py_ssize_t cols = PyList_Size(row);
    auto& cells = grid[static_cast<size_t>(r)];
    cells.reserve(static_cast<size_t>(cols));
    for (Py_ssize_t c = 0; c < cols; ++c) {
      std::string_view cell;
      if (!utf8_of(PyList_GetItem(row, c), cell)) return false;
      cells.emplace_back(cell);
    }
  }
  return true;
}

bool two_texts(PyObject* args, std::string_view& a, std::string_view& b) {
  PyObject *x = nullptr, *y = nullptr;
  // "UU" accepts only str objects and raises TypeError for anything else.
  if (!PyArg_ParseTuple(args, "UU", &x, &y)) return false;
  return utf8_of(x, a) && utf8_of(y, b);
}

bool two_grids(PyObject* args, TableGrid& a, TableGrid& b) {
  PyObject *x = nullptr, *y = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &x, &y)) return false;
  return grid_of(x, a) && grid_of(y, b);
}

// Splits only at single spaces. Runs of spaces yield no empty words, because sp > i skips them: "a
// b" gives ["a", "b"]. Tabs and newlines stay inside words.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t sp = s.find(' ', i);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > i) out.push_back(s.substr(i, sp - i));
    i = sp + 1;
  }
  return out;
}

PyObject* char_distance(PyObject*, PyObject* args) {
  std::string_view a, b;
  if (!two_texts(args, a, b)) return nullptr;
  size_t d = 0;
  Py_BEGIN_ALLOW_THREADS
  d = levenshtein(utf8_chars(a), utf8_chars(b));
  Py_END_ALLOW_THREADS
  return PyLong_FromSize_t(d);
}

// Word error rate of a prediction against a truth with at least one word.
PyObject* wer(PyObject*, PyObject* args) {
  std::string_view a, b;
  if (!two_texts(args, a, b)) return nullptr;
  size_t d = 0, truth_words = 0;
  Py_BEGIN_ALLOW_THREADS
  const std::vector<std::string_view> wa = words_of(a), wb = words_of(b);
  d = word_distance(wa, wb);
  truth_words = wb.size();
  Py_END_ALLOW_THREADS
  if (truth_words == 0) {
    PyErr_SetString(PyExc_ValueError, "the truth has no words");
    return nullptr;
  }
  return PyFloat_FromDouble(static_cast<double>(d) / static_cast<double>(truth_words));
}

PyObject* table_score(PyObject*, PyObject* args) {
  // One-element lists because the scorers take a list of tables. Note the order: Python passes
  // pred first, while the scorers get truth first.
  std::vector<TableGrid> pred(1), truth(1);
  if (!two_grids(args, pred[0], truth[0])) return nullptr;
  double v = 0;
  Py_BEGIN_ALLOW_THREADS
  v = table_text_score(truth, pred);
  Py_END_ALLOW_THREADS
  return PyFloat_FromDouble(v);
}

PyObject* teds_score(PyObject*, PyObject* args) {
  std::vector<TableGrid> pred(1), truth(1);
  if (!two_grids(args, pred[0], truth[0])) return nullptr;
  double v = 0;
  Py_BEGIN_ALLOW_THREADS
  v = teds_grid_score(truth, pred);
  Py_END_ALLOW_THREADS
  return PyFloat_FromDouble(v);
}

// Python requires a table ending in an all-null entry.
PyMethodDef g_methods[] = {
    {"char_distance", char_distance, METH_VARARGS, "char_distance(a, b): character edit distance"},
    {"wer", wer, METH_VARARGS, "wer(pred, truth): word error rate, words split at spaces"},
    {"table_score", table_score, METH_VARARGS,
     "table_score(pred_grid, truth_grid): similarity of the joined cell text"},
    {"teds", teds_score, METH_VARARGS, "teds(pred_grid, truth_grid): tree-edit-distance similarity"},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in globals rather than per module.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_score_bench", "", -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The init function must be named PyInit_ followed by the module name, hence the double
// underscore.
extern "C" PyMODINIT_FUNC PyInit__score_bench() { return PyModule_Create(&g_module); }

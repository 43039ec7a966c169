// Readers of unified results handed back by the caller (for rendering):
// the dicts the result writers wrote, possibly stored, loaded and edited.
//
// Call with the interpreter lock held. Each gives the record, or the reason
// text without the caller's prefix ("invalid parse response: " and
// "invalid extract response: "); on failure no Python exception is left
// set. The records refer to no Python object.
#pragma once

#include <Python.h>

#include <expected>
#include <string>

#include "records.hpp"

namespace vantorel::py {

std::expected<ParseResponse, std::string> read_parse_response(PyObject* obj);
std::expected<ExtractResponse, std::string> read_extract_response(PyObject* obj);

}  // namespace vantorel::py

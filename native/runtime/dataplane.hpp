// Helpers that the data-path files (pack.cpp, inputs.cpp, outputs.cpp) share;
// pack.cpp defines them.
#pragma once

#include <cstdint>

#include "runtime/runtime.hpp"

namespace q3::runtime {

bool exact_int(py::handle value, int64_t &out);
Py_ssize_t count_of(py::handle n);
py::handle interned(const char *text);
py::object global(const Globals &g, py::handle name);

}  // namespace q3::runtime

// An interned name made once per use site.
#define Q3_NAME(text) ([]() -> py::handle { static const py::handle name = interned(text); return name; }())

// Helpers that the data-path files (pack.cpp, inputs.cpp, outputs.cpp) share;
// pack.cpp defines them.
#pragma once

#include <cstdint>

#include "runtime/runtime.hpp"

namespace q3::runtime {

bool exact_int(py::handle value, int64_t &out);
Py_ssize_t count_of(py::handle n);

}  // namespace q3::runtime

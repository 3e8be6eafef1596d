// Helpers that the data-path files (pack.cpp, inputs.cpp, outputs.cpp) share;
// pack.cpp defines them, result_memory.cpp the arrays they return.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/runtime.hpp"

namespace q3::runtime {

bool exact_int(py::handle value, int64_t &out);
Py_ssize_t count_of(py::handle n);

// Results of at least this many bytes keep their memory for the next result
// of the same size once NumPy frees them (result_memory.cpp).
constexpr size_t kLargeResult = size_t{1} << 20;

// np.empty(shape, dtype): an ordinary array that owns its data; a large one
// takes its memory from blocks kept from earlier results.
py::array result_array(const py::dtype &dtype, std::vector<py::ssize_t> shape);

}  // namespace q3::runtime

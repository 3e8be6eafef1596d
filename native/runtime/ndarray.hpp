// NumPy's C API as the runtime module uses it: ndarray.cpp is the one file
// that includes NumPy's headers (its own compile unit, NumPy's API table under
// one symbol); every other file reaches arrays through these functions.
//
// The module is built against NumPy 2's headers for the oldest NumPy the
// package supports (1.22), so that one build runs on NumPy 1.22 to 2.x.
#pragma once

#include <Python.h>

#include <cstddef>

namespace q3::runtime::ndarray {

// Loads NumPy's API table; once, while the module initialises (NumPy already
// imported).  Null, with the error set, when NumPy's C API cannot be had.
bool import_api();

// Whether `obj`'s type is NumPy's ndarray itself (no subclass).
bool is_exact(PyObject *obj);

// The header of an ndarray (of its type or a subclass), read in place.
struct Header {
    int nd;
    char *data;
    const Py_intptr_t *dims;
    const Py_intptr_t *strides;
    PyObject *descr;  // borrowed
};
Header header(PyObject *array);

// The item size of a dtype, and whether it has fields (a structured type).
size_t item_size(PyObject *descr);
bool has_fields(PyObject *descr);

// A new array of `nd` dimensions in C order, NumPy's own type: over `data`
// when given (which the caller keeps alive, through set_base), else on fresh
// memory of the memory handler in force.  Takes the reference to `descr`.
// Null with the error set when it cannot be made.
PyObject *new_array(PyObject *descr, int nd, const Py_intptr_t *dims, void *data = nullptr);
// The array's base, which then keeps the array's data alive; takes the
// reference to `base`.  -1 with the error set.
int set_base(PyObject *array, PyObject *base);
// array.reshape(dims) in C order; null with NumPy's error set.
PyObject *reshaped(PyObject *array, Py_intptr_t *dims, int nd);

// The functions of a NumPy memory handler (each takes the handler's context first).
struct Allocator {
    void *(*malloc)(void *ctx, size_t size);
    void *(*calloc)(void *ctx, size_t nelem, size_t elsize);
    void *(*realloc)(void *ctx, void *ptr, size_t new_size);
    void (*free)(void *ctx, void *ptr, size_t size);
};
// The capsule of a memory handler named `name` over `allocator`, for
// set_memory_handler; one per process (the first call's), never freed, as
// arrays made under it may be freed through it until the process ends.
PyObject *memory_handler(const char *name, const Allocator &allocator);
// Puts the handler in force for this context; the previous one (a new
// reference), or null with the error set.
PyObject *set_memory_handler(PyObject *handler);

}  // namespace q3::runtime::ndarray

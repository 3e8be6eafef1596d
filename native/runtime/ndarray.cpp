// The runtime module's one use of NumPy's headers (see ndarray.hpp).
#define PY_ARRAY_UNIQUE_SYMBOL q3_runtime_ARRAY_API
// Hides NumPy's APIs deprecated since 1.7, so only the current names compile in this file.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION  // the oldest NumPy the package supports
#include "runtime/ndarray.hpp"

#include <numpy/arrayobject.h>

#if NPY_ABI_VERSION < 0x02000000
#error "the runtime module is built against NumPy 2's headers (NumPy 2.x at build time, any NumPy from 1.22 at run time)"
#endif

namespace q3::runtime::ndarray {

namespace {

PyArrayObject *as_array(PyObject *obj) { return reinterpret_cast<PyArrayObject *>(obj); }
PyArray_Descr *as_descr(PyObject *obj) { return reinterpret_cast<PyArray_Descr *>(obj); }

// The handler of memory_handler(): process state, written once under the
// interpreter lock, read by NumPy whenever an array made under it is freed.
PyDataMem_Handler handler;
PyObject *handler_capsule = nullptr;

}  // namespace

bool import_api() {
    // _import_array returns 0 on success and -1 with a Python error set; the bool reports which.
    return _import_array() == 0;
}

bool is_exact(PyObject *obj) { return PyArray_CheckExact(obj); }

Header header(PyObject *array) {
    PyArrayObject *a = as_array(array);
    // These pointers alias the array's own header, so they stay valid only while the array lives
    // and is not resized.
    return Header{PyArray_NDIM(a), PyArray_BYTES(a), PyArray_DIMS(a), PyArray_STRIDES(a),
                  reinterpret_cast<PyObject *>(PyArray_DESCR(a))};
}

size_t item_size(PyObject *descr) { return static_cast<size_t>(PyDataType_ELSIZE(as_descr(descr))); }

bool has_fields(PyObject *descr) { return PyDataType_HASFIELDS(as_descr(descr)); }

PyObject *new_array(PyObject *descr, int nd, const Py_intptr_t *dims, void *data) {
    // Null strides give C order; flags 0 with caller data leave the array read-only; NumPy takes
    // the descr reference.
    return PyArray_NewFromDescr(&PyArray_Type, as_descr(descr), nd, const_cast<Py_intptr_t *>(dims), nullptr, data,
                                0, nullptr);
}

// NumPy takes the base reference even when this fails.
int set_base(PyObject *array, PyObject *base) { return PyArray_SetBaseObject(as_array(array), base); }

PyObject *reshaped(PyObject *array, Py_intptr_t *dims, int nd) {
    PyArray_Dims shape{dims, nd};
    return PyArray_Newshape(as_array(array), &shape, NPY_CORDER);
}

PyObject *memory_handler(const char *name, const Allocator &allocator) {
    // Only the first call builds the handler; later calls' names and allocators are ignored.
    if (handler_capsule == nullptr) {
        PyDataMem_Handler made{};
        PyOS_snprintf(made.name, sizeof made.name, "%s", name);
        made.version = 1;
        // The context slot is null, so each allocator function receives null as its first
        // argument.
        made.allocator = PyDataMemAllocator{nullptr, allocator.malloc, allocator.calloc, allocator.realloc,
                                            allocator.free};
        handler = made;
        // NumPy accepts only a capsule named mem_handler; with no destructor, the static handler
        // is never freed. On failure the capsule stays null and the next call tries again.
        handler_capsule = PyCapsule_New(&handler, "mem_handler", nullptr);
    }
    return handler_capsule;
}

// The handler is set per context variable; passing null restores NumPy's default.
PyObject *set_memory_handler(PyObject *capsule) { return PyDataMem_SetHandler(capsule); }

}  // namespace q3::runtime::ndarray

// Memory of the large arrays that the data paths return.
//
// A program that packs or reads the same tensors again and again gets a new
// result array each time and drops the last one.  Through the C library's
// allocator a result of some megabytes is often fresh memory each time (it
// hands such blocks back to the system when they are freed beside other large
// blocks), and then every page of the result faults on first write: for a
// 3 MB packing that costs ten times the packing itself.  These arrays are
// therefore made through a NumPy memory handler of our own, set only for the
// moment of their creation: it takes blocks from the C allocator and, when
// NumPy frees them, keeps the last few large ones for the next result of the
// same size.  The arrays remain ordinary NumPy arrays that own their data;
// their handler object stays with them, so they are freed through it whatever
// the handler in force by then.
#include <pybind11/numpy.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/dataplane.hpp"
#include "runtime/ndarray.hpp"

namespace q3::runtime {

namespace {

constexpr size_t kKeptBlocks = 4;
constexpr size_t kKeptBytes = size_t{64} << 20;
constexpr size_t kAlignment = 64;  // whole cache lines, and room for aligned wide stores

// Blocks given back by NumPy and kept for reuse.  Process state: the arrays
// that hold the handler may outlive any module object.
struct Kept {
    std::mutex mutex;  // guards everything below (NumPy may free without the interpreter lock)
    void *block[kKeptBlocks] = {};
    size_t size[kKeptBlocks] = {};
    size_t bytes = 0;  // sum of size[]
    size_t next = 0;   // the slot to give up when every slot is taken
};

Kept &kept() {
    static Kept *k = new Kept;  // never destroyed: arrays may be freed at any time until exit
    return *k;
}

void *take(void *, size_t size) {
    if (size >= kLargeResult) {
        Kept &k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        for (size_t i = 0; i < kKeptBlocks; ++i) {
            if (k.block[i] != nullptr && k.size[i] == size) {
                void *p = k.block[i];
                k.block[i] = nullptr;
                k.bytes -= size;
                return p;
            }
        }
    }
    void *p = nullptr;
    return posix_memalign(&p, kAlignment, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void *take_zeroed(void *ctx, size_t nelem, size_t elsize) {
    size_t size = 0;
    if (__builtin_mul_overflow(nelem, elsize, &size)) {
        return nullptr;
    }
    void *p = take(ctx, size);
    if (p != nullptr) {
        std::memset(p, 0, size);
    }
    return p;
}

void *resize(void *, void *ptr, size_t size) { return std::realloc(ptr, size == 0 ? 1 : size); }

void give_back(void *, void *ptr, size_t size) {
    if (ptr == nullptr) {
        return;
    }
    if (size >= kLargeResult && size <= kKeptBytes) {
        Kept &k = kept();
        void *dropped = nullptr;
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            size_t slot = kKeptBlocks;
            for (size_t i = 0; i < kKeptBlocks && slot == kKeptBlocks; ++i) {
                slot = k.block[i] == nullptr ? i : slot;
            }
            if (slot == kKeptBlocks) {
                slot = k.next;
                k.next = (k.next + 1) % kKeptBlocks;
                dropped = k.block[slot];
                k.bytes -= k.size[slot];
                k.block[slot] = nullptr;
            }
            // Older blocks go first while the kept bytes would pass the cap.
            for (size_t i = 0; i < kKeptBlocks && k.bytes + size > kKeptBytes; ++i) {
                if (k.block[i] != nullptr) {
                    std::free(k.block[i]);
                    k.bytes -= k.size[i];
                    k.block[i] = nullptr;
                }
            }
            k.block[slot] = ptr;
            k.size[slot] = size;
            k.bytes += size;
        }
        std::free(dropped);
        return;
    }
    std::free(ptr);
}

const ndarray::Allocator kAllocator = {take, take_zeroed, resize, give_back};

// np.empty(shape, dtype) under the handler in force, straight through NumPy's
// array constructor (C order).
py::array empty_array(const py::dtype &dtype, const std::vector<py::ssize_t> &shape) {
    PyObject *made = ndarray::new_array(dtype.inc_ref().ptr(), static_cast<int>(shape.size()), shape.data());
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::array>(made);
}

}  // namespace

py::array result_array(const py::dtype &dtype, std::vector<py::ssize_t> shape) {
    size_t bytes = static_cast<size_t>(dtype.itemsize());
    for (py::ssize_t d : shape) {
        if (d <= 0 || __builtin_mul_overflow(bytes, static_cast<size_t>(d), &bytes)) {
            bytes = 0;
            break;
        }
    }
    if (bytes < kLargeResult) {
        return empty_array(dtype, shape);
    }
    PyObject *handler = ndarray::memory_handler("quor3lite_results", kAllocator);
    PyObject *previous = handler != nullptr ? ndarray::set_memory_handler(handler) : nullptr;
    if (previous == nullptr) {
        throw py::error_already_set();
    }
    py::object restore = py::reinterpret_steal<py::object>(previous);
    struct Restore {
        PyObject *handler;
        ~Restore() {
            PyObject *error_type, *error_value, *error_trace;
            PyErr_Fetch(&error_type, &error_value, &error_trace);
            Py_XDECREF(ndarray::set_memory_handler(handler));
            PyErr_Restore(error_type, error_value, error_trace);
        }
    } put_back{previous};
    return empty_array(dtype, shape);
}

}  // namespace q3::runtime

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
#include <string>

#include "runtime/dataplane.hpp"

namespace q3::runtime {

namespace {

// The layout of NumPy's PyDataMem_Handler (NumPy >= 1.22, version 1).
struct Allocator {
    void *ctx;
    void *(*malloc)(void *ctx, size_t size);
    void *(*calloc)(void *ctx, size_t nelem, size_t elsize);
    void *(*realloc)(void *ctx, void *ptr, size_t new_size);
    void (*free)(void *ctx, void *ptr, size_t size);
};
struct Handler {
    char name[127];
    uint8_t version;
    Allocator allocator;
};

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

Handler kHandler = {"quor3lite_results", 1, {nullptr, take, take_zeroed, resize, give_back}};

using SetHandler = PyObject *(*)(PyObject *);

// NumPy's PyDataMem_SetHandler, or null where NumPy has none.
SetHandler find_set_handler() {
    try {
        py::object numpy = py::module_::import("numpy");
        const bool two = py::cast<std::string>(numpy.attr("__version__")).rfind("1.", 0) != 0;
        py::object core = py::module_::import(two ? "numpy._core._multiarray_umath" : "numpy.core._multiarray_umath");
        py::object capsule = core.attr("_ARRAY_API");
        void **api = static_cast<void **>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
        if (api == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        // PyArray_GetNDArrayCFeatureVersion (slot 211): 0xf from NumPy 1.22 on,
        // whose slot 304 is PyDataMem_SetHandler.
        const auto feature = reinterpret_cast<unsigned (*)()>(api[211])();
        return feature >= 0xf ? reinterpret_cast<SetHandler>(api[304]) : nullptr;
    } catch (py::error_already_set &) {
        return nullptr;
    }
}

// Found once; guarded by the interpreter lock (not a function-local static: the
// import may let another thread run, which would then wait on the static's
// guard while holding the lock).  Two threads that both look find the same.
struct Found {
    bool looked = false;
    SetHandler set = nullptr;
    PyObject *capsule = nullptr;  // our handler, alive for the process
};
Found found;

// np.empty(shape, dtype) under the handler in force, straight through NumPy's
// array constructor (C order).
py::array empty_array(const py::dtype &dtype, const std::vector<py::ssize_t> &shape) {
    auto &api = py::detail::npy_api::get();
    PyObject *made = api.PyArray_NewFromDescr_(api.PyArray_Type_, dtype.inc_ref().ptr(), static_cast<int>(shape.size()),
                                               shape.data(), nullptr, nullptr, 0, nullptr);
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
    if (bytes >= kLargeResult && !found.looked) {
        const SetHandler set = find_set_handler();
        PyObject *capsule = set != nullptr ? PyCapsule_New(&kHandler, "mem_handler", nullptr) : nullptr;
        if (set != nullptr && capsule == nullptr) {
            throw py::error_already_set();
        }
        if (!found.looked) {
            found = Found{true, set, capsule};
        } else {
            Py_XDECREF(capsule);
        }
    }
    const SetHandler set = bytes >= kLargeResult ? found.set : nullptr;
    if (set == nullptr) {
        return empty_array(dtype, shape);
    }
    PyObject *previous = set(found.capsule);
    if (previous == nullptr) {
        throw py::error_already_set();
    }
    py::object restore = py::reinterpret_steal<py::object>(previous);
    struct Restore {
        SetHandler set;
        PyObject *handler;
        ~Restore() {
            PyObject *error_type, *error_value, *error_trace;
            PyErr_Fetch(&error_type, &error_value, &error_trace);
            Py_XDECREF(set(handler));
            PyErr_Restore(error_type, error_value, error_trace);
        }
    } put_back{set, previous};
    return empty_array(dtype, shape);
}

}  // namespace q3::runtime

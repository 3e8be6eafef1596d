// Auxiliary inputs: one block of library memory per auxiliary model input,
// filled from a NumPy array before a run and given back by destroy_tensor.
#include <cstring>
#include <string>

#include "common/retcode.hpp"
#include "session/copy_kernels.hpp"
#include "session/raw.hpp"
#include "session/session.hpp"

namespace q3::session {

namespace {

// The session's table of the blocks it allocated: the address of each
// block's QUOR3TensorMemory record -> the block's size in bytes.  creat_Aux
// fills it, destroy_tensor takes a block out when it gives the block back, and
// every copy into a block listed there is bounded by it, whichever descriptor
// (the one creat_Aux returned, a copy of it in an input record, one the caller
// filled with the same pointers) names the block.
constexpr const char *kBlockSizes = "_aux_block_sizes";

std::uintptr_t record_address(py::handle mem) {
    std::uintptr_t address = 0;
    return raw::pointer_value(mem, address) ? address : 0;
}

// The size of a block just allocated for `align_size`, without raising: the
// value as the declared unsigned 64-bit argument carries it; when the size
// cannot be read that way (an object the library call accepts through its
// parameter conversion), the size the library wrote into the block's record;
// when that cannot be read either, 0, so that nothing is ever copied into it.
py::object allocated_size(const Globals &g, py::handle align_size, py::handle mem) {
    try {
        return g("c_uint64")(align_size).attr("value");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    try {
        return py::int_(mem.attr("contents").attr("size"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    return py::int_(0);
}

void remember_block(const Globals &g, py::object &self, py::handle align_size, py::handle mem) {
    const std::uintptr_t address = record_address(mem);
    if (address == 0) {
        return;
    }
    py::object size = allocated_size(g, align_size, mem);
    py::object table;
    if (!try_getattr(self, kBlockSizes, table) || !PyDict_Check(table.ptr())) {
        table = py::dict();
        self.attr(kBlockSizes) = table;
    }
    table[py::int_(address)] = size;
}

void forget_block(py::object &self, std::uintptr_t address) {
    py::object table;
    if (address != 0 && try_getattr(self, kBlockSizes, table) && PyDict_Check(table.ptr())) {
        if (PyDict_DelItem(table.ptr(), py::int_(address).ptr()) != 0) {
            PyErr_Clear();  // not listed
        }
    }
}

// The size of the block that `mem` points to when this session allocated it;
// false for any other block (its size is not known here).
bool block_size_of(py::object &self, py::handle mem, py::object &size) {
    const std::uintptr_t address = record_address(mem);
    py::object table;
    if (address == 0 || !try_getattr(self, kBlockSizes, table) || !PyDict_Check(table.ptr())) {
        return false;
    }
    PyObject *found = PyDict_GetItemWithError(table.ptr(), py::int_(address).ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    size = py::reinterpret_borrow<py::object>(found);
    return true;
}

// Copies above this size run without the GIL.
constexpr Py_ssize_t kLargeCopy = 1 << 20;

void copy_into_block(void *dst, const raw::Buffer &src) {
    const auto *from = static_cast<const uint8_t *>(src.view.buf);
    auto *to = static_cast<uint8_t *>(dst);
    auto copy = [&] {
        if (PyBuffer_IsContiguous(&src.view, 'C')) {
            std::memcpy(to, from, static_cast<size_t>(src.view.len));
        } else {
            kernels::copy_row_major(from, src.view.ndim, src.view.shape, src.view.strides,
                                    static_cast<size_t>(src.view.itemsize), to);
        }
    };
    if (src.view.len > kLargeCopy) {
        // The source array is held through the buffer; the block is the session's.
        py::gil_scoped_release unlocked;
        copy();
    } else {
        copy();
    }
}

}  // namespace

py::object creat_Aux(const Globals &g, py::object self, py::object aux) {
    py::object inputs_attr = self.attr("get_input_tensor_attr")(aux.attr("index"));
    py::object create_mem = self.attr("lib").attr("quor3_create_mem");
    py::object context = self.attr("context");
    py::object align_size = aux.attr("align_size");
    py::object core_id = inputs_attr.attr("core_id");
    py::object flags = g("QUOR3MemAllocFlags").attr("QUOR3_FLAG_MEMORY_CACHEABLE");
    py::object inputs_mem = create_mem(context, align_size, core_id, flags);
    py::object inputs_tensor = g("QUOR3AuxTensor")();
    inputs_tensor.attr("mem") = inputs_mem;
    inputs_tensor.attr("attr") = g("pointer")(inputs_attr);
    remember_block(g, self, align_size, inputs_tensor.attr("mem"));
    return inputs_tensor;
}

void update_aux_tensor(const Globals &g, py::object self, py::object aux, py::object np_data) {
    py::object np = g("np");
    int is_array = PyObject_IsInstance(np_data.ptr(), np.attr("ndarray").ptr());
    if (is_array < 0) {
        throw py::error_already_set();
    }
    if (is_array == 0) {
        throw py::type_error("aux_data must be a numpy array");
    }
    py::object aux_type = aux.attr("attr").attr("contents").attr("dtype");
    aux_type = g("quor_dtype_to_numpy_dtype")(aux_type);
    if (py::object(np_data.attr("dtype")).not_equal(aux_type)) {
        np_data = np_data.attr("astype")(aux_type);
    }

    // The data in row-major order of their shape: a plain array is read
    // straight from its buffer; an array subclass gives the bytes of its own
    // tobytes (a masked array, for one, puts its fill value in the masked
    // places), and so does an element type without a buffer form.
    raw::Buffer src;
    const bool plain = Py_TYPE(np_data.ptr()) == reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr());
    if (!plain || !src.take(np_data, PyBUF_RECORDS_RO) || src.view.ndim > 64) {
        src.release();
        if (!src.take(np_data.attr("tobytes")(), PyBUF_SIMPLE)) {
            throw py::type_error("the serialised aux_data have no buffer");
        }
    }
    const Py_ssize_t n_bytes = src.view.len;

    py::object mem = aux.attr("mem");
    py::object virt_addr = mem.attr("contents").attr("virt_addr");
    py::object block_size;
    if (block_size_of(self, mem, block_size)) {
        py::int_ length(n_bytes);
        int too_long = PyObject_RichCompareBool(length.ptr(), block_size.ptr(), Py_GT);
        if (too_long < 0) {
            throw py::error_already_set();
        }
        if (too_long == 1) {
            throw py::value_error("aux_data of " + std::to_string(n_bytes) +
                                  " bytes does not fit the auxiliary block of " + std::string(py::str(block_size)) +
                                  " bytes");
        }
    }
    if (n_bytes == 0) {
        return;
    }
    if (virt_addr.is_none()) {
        raw::null_pointer_access();
    }
    void *dst = PyLong_AsVoidPtr(virt_addr.ptr());
    if (dst == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        raw::null_pointer_access();
    }
    copy_into_block(dst, src);
}

py::object destroy_tensor(const Globals &, py::object self) {
    py::object ret = py::int_(0);
    Py_ssize_t n = py::len(self.attr("aux_inputs"));
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::int_ i(k);
        if (py::bool_(self.attr("aux_inputs")[i].attr("mem"))) {
            py::object mem = self.attr("aux_inputs")[i].attr("mem");
            const std::uintptr_t address = record_address(mem);  // `mem` reads the field it came from
            ret = self.attr("destroy_mem")(mem);
            if (is_nonzero(ret)) {
                return ret;
            }
            self.attr("aux_inputs")[i].attr("mem") = py::none();
            forget_block(self, address);
        }
    }
    return ret;
}

bool is_stale_aux_record(const Globals &g, py::object &self, py::handle record) {
    py::object aux_type = g("QUOR3LLMInputType").attr("QUOR3_LLM_INPUT_AUX");
    if (!py::object(record.attr("input_type")).equal(aux_type)) {
        return false;
    }
    std::uintptr_t address = 0;
    if (!raw::pointer_value(record.attr("input_union").attr("aux_input").attr("mem"), address) || address == 0) {
        return false;
    }
    for (py::handle descriptor : self.attr("aux_inputs")) {
        std::uintptr_t live = 0;
        if (raw::pointer_value(descriptor.attr("mem"), live) && live == address) {
            return false;
        }
    }
    return true;
}

}  // namespace q3::session

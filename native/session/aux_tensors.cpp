// Auxiliary inputs: one block of library memory per auxiliary model input,
// filled from a NumPy array before a run and given back by destroy_tensor.
#include <cstring>
#include <string>

#include "common/blocks.hpp"
#include "common/layouts.hpp"
#include "common/nogil.hpp"
#include "common/retcode.hpp"
#include "session/copy_kernels.hpp"
#include "session/raw.hpp"
#include "session/session.hpp"

namespace q3::session {

namespace {

constexpr const char *kReleased =
    "Auxiliary tensor of input {} has been released: its memory block was given back to the library; "
    "nothing was copied.";

// The model input index that an auxiliary descriptor names, for messages.
py::object input_index(py::handle aux) {
    try {
        return aux.attr("attr").attr("contents").attr("index");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    return py::str("?");
}

void copy_into_block(void *dst, const layouts::Buffer &src) {
    const auto *from = static_cast<const uint8_t *>(src.view.buf);
    auto *to = static_cast<uint8_t *>(dst);
    // The source array is held through the buffer; the block is held by the
    // caller's copy (a release waits for it).
    without_gil(static_cast<size_t>(src.view.len), [&] {
        if (PyBuffer_IsContiguous(&src.view, 'C')) {
            std::memcpy(to, from, static_cast<size_t>(src.view.len));
        } else {
            kernels::copy_row_major(from, src.view.ndim, src.view.shape, src.view.strides,
                                    static_cast<size_t>(src.view.itemsize), to);
        }
    });
}

}  // namespace

py::object creat_Aux(const Globals &g, py::object self, py::object aux) {
    py::object inputs_attr = self.attr("get_input_tensor_attr")(aux.attr("index"));
    py::object create_mem = self.attr("lib").attr("quor3_create_mem");
    py::object context = self.attr("context");
    py::object align_size = aux.attr("align_size");
    py::object core_id = inputs_attr.attr("core_id");
    py::object flags = g("QUOR3MemAllocFlags").attr("QUOR3_FLAG_MEMORY_CACHEABLE");
    py::object args[] = {layouts::fit_arg(create_mem, 0, context), layouts::fit_arg(create_mem, 1, align_size),
                         layouts::fit_arg(create_mem, 2, core_id), layouts::fit_arg(create_mem, 3, flags)};
    py::object inputs_mem = create_mem(args[0], args[1], args[2], args[3]);
    py::object inputs_tensor = g("QUOR3AuxTensor")();
    inputs_tensor.attr("mem") = inputs_mem;
    inputs_tensor.attr("attr") = g("pointer")(inputs_attr);
    blocks::add(context, inputs_mem);
    blocks::stamp(inputs_tensor, inputs_tensor.attr("mem"));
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
    layouts::Buffer src;
    const bool plain = Py_TYPE(np_data.ptr()) == reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr());
    if (!plain || !src.take(np_data, PyBUF_RECORDS_RO) || src.view.ndim > 64) {
        src.release();
        if (!src.take(np_data.attr("tobytes")(), PyBUF_SIMPLE)) {
            throw py::type_error("the serialised aux_data have no buffer");
        }
    }
    const Py_ssize_t n_bytes = src.view.len;

    // Bounded by the size that the library gave the block when it was
    // allocated, whichever session or descriptor names it; the block is held
    // from here to the end of the copy.
    py::object mem = aux.attr("mem");
    const blocks::Copy copy(blocks::lookup(aux, mem));
    if (copy.refused()) {
        throw py::value_error(py::str(kReleased).format(input_index(aux)));
    }
    py::object virt_addr = mem.attr("contents").attr("virt_addr");
    if (copy.bounded() && static_cast<uint64_t>(n_bytes) > copy.size()) {
        throw py::value_error("aux_data of " + std::to_string(n_bytes) + " bytes does not fit the auxiliary block of " +
                              std::to_string(copy.size()) + " bytes");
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
            py::object descriptor = self.attr("aux_inputs")[i];
            py::object mem = descriptor.attr("mem");
            // A block released already (with its context, say) is not handed
            // to the library again.
            if (!blocks::lookup(descriptor, mem).released) {
                ret = self.attr("destroy_mem")(mem);
                if (is_nonzero(ret)) {
                    return ret;
                }
            }
            self.attr("aux_inputs")[i].attr("mem") = py::none();
        }
    }
    return ret;
}

bool is_stale_aux_record(const Globals &g, py::object &self, py::handle record) {
    py::object aux_type = g("QUOR3LLMInputType").attr("QUOR3_LLM_INPUT_AUX");
    if (!py::object(record.attr("input_type")).equal(aux_type)) {
        return false;
    }
    py::object mem = record.attr("input_union").attr("aux_input").attr("mem");
    const blocks::Ref ref = blocks::lookup(py::none(), mem);
    if (ref.record == 0) {
        return false;
    }
    if (ref.released) {
        return true;
    }
    for (py::handle descriptor : self.attr("aux_inputs")) {
        py::object held = descriptor.attr("mem");
        if (blocks::record_of(held) == ref.record) {
            return blocks::lookup(descriptor, held).released;
        }
    }
    return true;
}

}  // namespace q3::session

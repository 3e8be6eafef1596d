#include "common/blocks.hpp"
#include "common/layouts.hpp"
#include "common/retcode.hpp"
#include "runtime/runtime.hpp"

namespace q3::runtime {

namespace {

py::object range_of(py::handle n) { return q3::builtin("range")(n); }

// Describes and allocates `n` tensors: for each, its attribute record (queried
// through the object's own method), a block of `aligned_size` bytes on its
// core, and the descriptor that joins the two.  The descriptor holds the
// record through its `attr` pointer, which keeps the record alive.
py::list create_descriptors(const Globals &g, py::object &self, py::object n, const char *query) {
    py::object range = range_of(n);
    py::object attr_type = g("QUOR3TensorAttr");
    py::object mem_type = g("QUOR3TensorMemory");
    py::object tensor_type = g("QUOR3Tensor");
    py::list attrs, mems, tensors;
    for (py::handle i : range) {
        (void)i;
        attrs.append(attr_type());
    }
    for (py::handle i : range) {
        (void)i;
        mems.append(mem_type());
    }
    for (py::handle i : range) {
        (void)i;
        tensors.append(tensor_type());
    }
    for (py::handle i : range) {
        attrs[i] = self.attr(query)(i);
        py::object attr = attrs[i];
        py::object size = attr.attr("aligned_size");
        py::object core_id = attr.attr("core_id");
        py::object flags = g("QUOR3MemAllocFlags").attr("QUOR3_FLAG_MEMORY_CACHEABLE");
        mems[i] = self.attr("create_mem")(size, core_id, flags);
        py::object tensor = tensors[i];
        tensor.attr("mem") = mems[i];
        tensor.attr("attr") = g("pointer")(attrs[i]);
        blocks::stamp(tensor, tensor.attr("mem"));
    }
    return tensors;
}

// Gives back the block of every descriptor that has one; `mem` is emptied after
// each release whatever its result, and every `attr` is emptied.  A block
// that was released already (on its own, or with its context) is not handed
// to the library again.
void release_descriptors(py::object &self, const char *count, const char *list, py::object &ret) {
    for (py::handle i : range_of(self.attr(count))) {
        py::object d = self.attr(list)[i];
        py::object mem = d.attr("mem");
        if (py::bool_(mem)) {
            if (!blocks::lookup(d, mem).released) {
                ret = self.attr("destroy_mem")(mem);
            }
            d.attr("mem") = py::none();
        }
        d.attr("attr") = py::none();
    }
}

}  // namespace

py::object create_mem(const Globals &, py::object self, py::object size, py::object core_id,
                      py::object flags) {
    py::object fn = self.attr("lib").attr("quor3_create_mem");
    py::object context = self.attr("context");
    py::object args[] = {layouts::fit_arg(fn, 0, context), layouts::fit_arg(fn, 1, size),
                         layouts::fit_arg(fn, 2, core_id), layouts::fit_arg(fn, 3, flags)};  // in this order
    py::object mem = fn(args[0], args[1], args[2], args[3]);
    blocks::add(context, mem);
    return mem;
}

py::list creat_inputs(const Globals &g, py::object self, py::object inp_num) {
    return create_descriptors(g, self, inp_num, "get_input_tensor_attr");
}

py::list creat_outputs(const Globals &g, py::object self, py::object outp_num) {
    return create_descriptors(g, self, outp_num, "get_output_tensor_attr");
}

void creat_tensor(const Globals &, py::object self) {
    py::object counts = self.attr("get_io_num")();
    py::tuple items = unpack(counts, 2);
    py::object inp_num = items[py::int_(0)];
    py::object outp_num = items[py::int_(1)];
    py::object inputs_tensor = self.attr("creat_inputs")(inp_num);
    py::object outputs_tensor = self.attr("creat_outputs")(outp_num);
    self.attr("n_inputs") = inp_num;
    self.attr("n_outputs") = outp_num;
    self.attr("inputs") = inputs_tensor;
    self.attr("outputs") = outputs_tensor;
}

py::object destroy_tensor(const Globals &, py::object self) {
    py::object ret = py::int_(0);
    release_descriptors(self, "n_inputs", "inputs", ret);
    release_descriptors(self, "n_outputs", "outputs", ret);
    return ret;
}

}  // namespace q3::runtime

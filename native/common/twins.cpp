/*
 * Shared Python methods that query a loaded model through `self.lib` and `self.context`, and sync
 * or destroy its memory blocks. Every count and attribute query goes through query_step, which
 * fills a Python-side record in place and reports a negative code with the module's globals. The
 * list builders call the bound `get_io_num` and per-index methods through `self`, so those must be
 * on the class before a list method runs. mem_sync and destroy_mem check the block registry first,
 * so a released block raises ValueError and never reaches the library.
 */
#include "common/twins.hpp"

#include "common/blocks.hpp"
#include "common/layouts.hpp"
#include "common/plainclass.hpp"
#include "common/retcode.hpp"

namespace q3 {

namespace {

constexpr const char *kCountMessage = "QUOR3 load model failed. error code: {}";
constexpr const char *kQueryMessage = "QUOR3 query failed. error code: {}";
constexpr const char *kDestroyMemMessage = "QUOR3 destroy memory failed. error code: {}";

}  // namespace

// The record goes to the library as `byref(record)` with `sizeof(record)`, so the query writes
// straight into the Python structure the caller holds.
bool query_step(const Globals &g, py::object &self, py::object &record, const char *cmd_name,
                const char *message) {
    py::object cmd = g("QUOR3QueryCmd").attr(cmd_name);
    py::object fn = self.attr("lib").attr("quor3_query");
    py::object context = layouts::fit_arg(fn, 0, self.attr("context"));
    py::object address = g("byref")(record);
    py::object size = g("sizeof")(record);
    py::object ret = fn(context, cmd, address, size);
    if (is_negative(ret)) {
        fail(g, ret, message);
        return true;
    }
    return false;
}

namespace {

// The index is written into the record before the query so the library knows which tensor to
// describe. The record is returned even when the query failed, holding whatever the library left
// in it.
py::object attr_query(const Globals &g, py::object &self, py::object &index, const char *cmd_name) {
    py::object record = g("QUOR3TensorAttr")();
    layouts::set_field(record, "index", index);
    query_step(g, self, record, cmd_name, kQueryMessage);
    return record;
}

// `which` selects the inputs (0) or outputs (1) count. For example, if get_io_num gives (3, 2) and
// which is 1, then n is 2 and the list holds `single(0)` and `single(1)`. Because the count comes
// through `self`, a Python override of get_io_num decides the length.
py::list list_builder(const Globals &g, py::object &self, ListForm form, size_t which,
                      const char *single) {
    py::object counts = self.attr("get_io_num")();
    py::object n;
    if (form == ListForm::placeholders) {
        n = counts[py::int_(which)];
    } else {
        n = unpack(counts, 2)[which];
    }
    py::object range = q3::builtin("range")(n);
    py::list out;
    if (form == ListForm::placeholders) {
        py::object rec_type = g("QUOR3TensorAttr");
        // The first pass fills n slots with fresh records so that the assignment by index in the
        // second pass has a slot to replace.
        for (py::handle i : range) {
            (void)i;
            out.append(rec_type());
        }
        for (py::handle i : range) {
            out[i] = self.attr(single)(i);
        }
    } else {
        for (py::handle i : range) {
            out.append(self.attr(single)(i));
        }
    }
    return out;
}

}  // namespace

// Both counts are read from the record even when the query failed; the failure is only reported
// through query_step.
py::tuple get_io_num(const Globals &g, py::object self) {
    py::object record = g("QUOR3InputOutputNum")();
    query_step(g, self, record, "QUOR3_QUERY_IN_OUT_NUM", kCountMessage);
    py::object inp_num = record.attr("n_input");
    py::object outp_num = record.attr("n_output");
    return py::make_tuple(inp_num, outp_num);
}

py::object get_input_tensor_attr(const Globals &g, py::object self, py::object index) {
    return attr_query(g, self, index, "QUOR3_QUERY_INPUT_ATTR");
}

py::object get_output_tensor_attr(const Globals &g, py::object self, py::object index) {
    return attr_query(g, self, index, "QUOR3_QUERY_OUTPUT_ATTR");
}

py::list get_inputs_tensor_attr(const Globals &g, py::object self, ListForm form) {
    return list_builder(g, self, form, 0, "get_input_tensor_attr");
}

py::list get_outputs_tensor_attr(const Globals &g, py::object self, ListForm form) {
    return list_builder(g, self, form, 1, "get_output_tensor_attr");
}

namespace {

// A block that the bindings allocated and released is never handed to the
// library again.
[[noreturn]] void refuse_released(const blocks::Ref &ref) {
    throw py::value_error(py::str("The memory block at {} has been released; nothing was handed to the library.")
                              .format(py::module_::import("builtins").attr("hex")(static_cast<size_t>(ref.record))));
}

}  // namespace

// A caller that has just looked up the block passes it as `known`, which saves a second registry
// lookup on each input and output.
py::object mem_sync(const Globals &, py::object self, py::object mem, py::object sync_type, const blocks::Ref *known) {
    // A hot path (every input and output of every call): interned names, the
    // library function called without pybind11's argument tuple.
    py::object fn = self.attr(Q3_NAME("lib")).attr(Q3_NAME("quor3_mem_sync"));
    py::object context = layouts::fit_arg(fn, 0, self.attr(Q3_NAME("context")));
    py::object mode = layouts::fit_arg(fn, 2, sync_type);
    const blocks::Ref ref = known != nullptr ? *known : blocks::lookup(py::none(), mem);
    if (ref.released) {
        refuse_released(ref);
    }
    // The array holds borrowed pointers; context, mem and mode stay alive as locals until the call
    // returns. The three positional arguments are passed with no offset flag and no keywords.
    PyObject *args[] = {context.ptr(), mem.ptr(), mode.ptr()};
    return checked(PyObject_Vectorcall(fn.ptr(), args, 3, nullptr));
}

py::object destroy_mem(const Globals &g, py::object self, py::object mem) {
    py::object fn = self.attr("lib").attr("quor3_destroy_mem");
    py::object context = layouts::fit_arg(fn, 0, self.attr("context"));
    const blocks::Ref ref = blocks::lookup(py::none(), mem);
    // Release is built before the library call, so the wait for copies on the block comes before
    // the block is destroyed.
    blocks::Release release(ref);  // waits for the copies running on the block
    if (release.released_before()) {
        refuse_released(ref);
    }
    py::object ret = fn(context, mem);
    // The release is settled only after the call, with true when the library returned zero, so the
    // registry records the outcome the library actually reported.
    release.settle(!is_nonzero(ret));
    return outcome(g, ret, kDestroyMemMessage);
}

// Each lambda captures `g` by value, so every bound method keeps its own copy of the module's
// globals.
void def_get_io_num(py::handle cls, const Globals &g) {
    def_method(cls, "get_io_num", [g](py::object self) { return get_io_num(g, self); },
               "(number of inputs, number of outputs) of the loaded model.");
}

void def_get_input_tensor_attr(py::handle cls, const Globals &g) {
    def_method(cls, "get_input_tensor_attr",
               [g](py::object self, py::object index) { return get_input_tensor_attr(g, self, index); },
               py::arg("index"), "The QUOR3TensorAttr record of input `index`.");
}

void def_get_output_tensor_attr(py::handle cls, const Globals &g) {
    def_method(cls, "get_output_tensor_attr",
               [g](py::object self, py::object index) { return get_output_tensor_attr(g, self, index); },
               py::arg("index"), "The QUOR3TensorAttr record of output `index`.");
}

// The list form is captured at definition, so each class fixes its own fill order once.
void def_get_inputs_tensor_attr(py::handle cls, const Globals &g, ListForm form) {
    def_method(cls, "get_inputs_tensor_attr",
               [g, form](py::object self) { return get_inputs_tensor_attr(g, self, form); },
               "The attribute records of every input, in order.");
}

void def_get_outputs_tensor_attr(py::handle cls, const Globals &g, ListForm form) {
    def_method(cls, "get_outputs_tensor_attr",
               [g, form](py::object self) { return get_outputs_tensor_attr(g, self, form); },
               "The attribute records of every output, in order.");
}

// This Python binding passes no known block, so every call from Python looks the block up in the
// registry.
void def_mem_sync(py::handle cls, const Globals &g) {
    def_method(cls, "mem_sync",
               [g](py::object self, py::object mem, py::object sync_type) {
                   return mem_sync(g, self, mem, sync_type);
               },
               py::arg("quor3_tensor_mem"), py::arg("sync_type"),
               "Copies a memory block between host and device as `sync_type` says; returns the library's code.");
}

void def_destroy_mem(py::handle cls, const Globals &g) {
    def_method(cls, "destroy_mem", [g](py::object self, py::object mem) { return destroy_mem(g, self, mem); },
               py::arg("quor3_tensor_mem"), "Gives a memory block back to the library; returns 0 or an error name.");
}

}  // namespace q3

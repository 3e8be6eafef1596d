// Methods that the runtime and the session classes share word for word: the
// count and attribute queries, their list builders, and the memory sync and
// release.  Each takes the calling module's globals, so each binding reads its
// own records, constants, return-code table and logger.
#pragma once

#include "common/globals.hpp"

namespace q3 {

namespace blocks {
struct Ref;
}

// Fills `record` through quor3_query with the command named `cmd_name`; a
// negative result is looked up and logged with `message`.  True when the
// query failed; the record is then as the library left it.
bool query_step(const Globals &g, py::object &self, py::object &record, const char *cmd_name,
                const char *message);

py::tuple get_io_num(const Globals &g, py::object self);
py::object get_input_tensor_attr(const Globals &g, py::object self, py::object index);
py::object get_output_tensor_attr(const Globals &g, py::object self, py::object index);

// How a list builder fills its list: the runtime makes a list of placeholder
// records and replaces each; the session appends.  The results are equal.
enum class ListForm { placeholders, append };
py::list get_inputs_tensor_attr(const Globals &g, py::object self, ListForm form);
py::list get_outputs_tensor_attr(const Globals &g, py::object self, ListForm form);

// `known`: the block that `mem` names, when the caller has just looked it up.
py::object mem_sync(const Globals &g, py::object self, py::object mem, py::object sync_type,
                    const blocks::Ref *known = nullptr);
py::object destroy_mem(const Globals &g, py::object self, py::object mem);

// Each adds one shared method, with its parameters and docstring, to `cls`;
// each class calls them in its own method order.
void def_get_io_num(py::handle cls, const Globals &g);
void def_get_input_tensor_attr(py::handle cls, const Globals &g);
void def_get_output_tensor_attr(py::handle cls, const Globals &g);
void def_get_inputs_tensor_attr(py::handle cls, const Globals &g, ListForm form);
void def_get_outputs_tensor_attr(py::handle cls, const Globals &g, ListForm form);
void def_mem_sync(py::handle cls, const Globals &g);
void def_destroy_mem(py::handle cls, const Globals &g);

}  // namespace q3

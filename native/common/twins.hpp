// Methods that the runtime and the session classes share word for word: the
// count and attribute queries, their list builders, and the memory sync and
// release.  Each takes the calling module's globals, so each binding reads its
// own records, constants, return-code table and logger.
#pragma once

#include "common/globals.hpp"

namespace q3 {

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

py::object mem_sync(const Globals &g, py::object self, py::object mem, py::object sync_type);
py::object destroy_mem(const Globals &g, py::object self, py::object mem);

// Adds one of the seven shared methods to `cls`; each class calls this in its
// own method order.
void def_twin(py::handle cls, const Globals &g, const char *name, ListForm form);

}  // namespace q3

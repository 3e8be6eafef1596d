// self.mem_sync(...) and self.get_tensor_shape(...) as the data paths make
// them (methods.cpp): the class's own method runs directly, any other is
// called.
#pragma once

#include "common/blocks.hpp"
#include "common/globals.hpp"

namespace q3::runtime {

// `known`: the block that `mem` names, when the caller has just looked it up;
// passed on to the class's own method only, an override is called as always.
py::object call_mem_sync(const Globals &g, const py::object &self, const py::object &mem, py::handle mode,
                         const blocks::Ref *known = nullptr);
py::object call_get_tensor_shape(const Globals &g, const py::object &self, const py::object &attr);

}  // namespace q3::runtime

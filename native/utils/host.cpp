#include "utils/host.hpp"

namespace q3::utils {

Handling::Handling(const py::error_already_set &error) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    // PyErr_SetExcInfo takes over one reference of each.
    PyErr_SetExcInfo(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(),
                     error.trace().inc_ref().ptr());
}

Handling::~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }

}  // namespace q3::utils

// Raw reads of foreign-function values on the hot paths of the session
// binding.  Nothing here knows a record layout: field offsets and element
// kinds come from the common reader of the types module's own ctypes
// descriptions (common/layouts.hpp).
#pragma once

#include "common/globals.hpp"

namespace q3::session::raw {

// The object held by the box (a ctypes py_object) at `address`:
// `cast(address, POINTER(py_object)).contents.value`.  An integer address is
// read directly; any other value goes through the facility itself.
py::object unbox(const Globals &g, py::handle address);

// ValueError of the foreign-function facility for following a null pointer.
[[noreturn]] void null_pointer_access();

}  // namespace q3::session::raw

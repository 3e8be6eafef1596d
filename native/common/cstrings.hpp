// Values that the bindings hand to the library as pointers it reads through,
// C strings above all (byte strings that the library reads up to their first
// NUL).  The foreign-function facility takes more kinds of value for these
// than a caller means: an integer in a C-string field of a record is taken as
// an address, a character array or pointer given as an argument need not end
// in a NUL, and a NUL inside a byte string silently ends the text that the
// library sees.  Every such value that the bindings hand over from a caller's
// value goes through the checks here first.
#pragma once

#include <cstring>
#include <string>

#include "common/globals.hpp"

namespace q3 {

// Whether the foreign-function facility's kind `kind` (a module global such as
// "c_char_p" or "c_void_p") takes `value` as an argument, as its conversion at
// the call would.  Any error of that conversion means no; the call then
// refuses the value with the facility's own argument error.
inline bool facility_takes(const Globals &g, const char *kind, py::handle value) {
    try {
        g(kind).attr("from_param")(value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return false;
    }
    return true;
}

// Where a C string reaches the library: a field of a record, or an argument
// declared as a NUL-terminated byte string.
enum class Through { field, argument };

// Checks `value`, about to be handed to the library as a C string (`what`
// names it in the message; `kinds` says what the caller may give):
// - bytes (or a subclass) holding a NUL: ValueError "embedded null byte", the
//   words of the interpreter's own open();
// - bytes without a NUL, and None (a null pointer), pass;
// - any other value that the facility would hand over: TypeError.  Through a
//   field every other value is refused; through an argument a value that the
//   facility refuses anyway is left to it, so that its argument error stays
//   what the caller gets.
inline void check_c_string(const Globals &g, py::handle value, const char *what, Through through,
                           const char *kinds = "bytes or None") {
    PyObject *v = value.ptr();
    if (v == Py_None) {
        return;
    }
    if (PyBytes_Check(v)) {
        if (std::memchr(PyBytes_AS_STRING(v), '\0', static_cast<size_t>(PyBytes_GET_SIZE(v))) != nullptr) {
            throw py::value_error("embedded null byte");
        }
        return;
    }
    if (through == Through::argument && !facility_takes(g, "c_char_p", value)) {
        return;
    }
    throw py::type_error(std::string(what) + " must be " + kinds + ", not " + Py_TYPE(v)->tp_name);
}

}  // namespace q3

/*
 * Decides whether a library result reports a failure and, when it does, swaps it for its entry in
 * the module's code table and logs it; the log helpers format their message with the value through
 * str.format.
 */
#include "common/retcode.hpp"

namespace q3 {

namespace {
// `a < 0` (Py_LT) or `a != 0` (Py_NE); a plain int by its sign.
bool compare(py::handle a, int op) {
    // An exact int is judged by its sign alone, without the interpreter's comparison; on overflow
    // the sign comes from `overflow`, so 2**70 gives 1: not negative, but nonzero.
    if (PyLong_CheckExact(a.ptr())) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(a.ptr(), &overflow);
        const int sign = overflow != 0 ? overflow : (v > 0) - (v < 0);
        return op == Py_LT ? sign < 0 : sign != 0;
    }
    // Any other object is compared against int 0 by the interpreter; an error there becomes a C++
    // exception.
    py::int_ zero(0);
    int r = PyObject_RichCompareBool(a.ptr(), zero.ptr(), op);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}
}  // namespace

bool is_negative(py::handle ret) { return compare(ret, Py_LT); }
bool is_nonzero(py::handle ret) { return compare(ret, Py_NE); }

py::object fail(const Globals &g, py::object ret, const char *message) {
    py::object table = g("quor3_runtime_api_ret_code");
    // Result -5 is looked up under the text "-5".
    py::str key = py::str(ret);
    int has = PySequence_Contains(table.ptr(), key.ptr());
    if (has < 0) {
        throw py::error_already_set();
    }
    if (has) {
        ret = table[key];
    }
    // The logged value is the replaced one when the table had an entry.
    log_error(g, message, ret);
    return ret;
}

py::object outcome(const Globals &g, py::object ret, const char *message, Fails when) {
    const bool failed = when == Fails::below_zero ? is_negative(ret) : is_nonzero(ret);
    return failed ? fail(g, ret, message) : ret;
}

void log_error(const Globals &g, const char *message, py::handle value) {
    g("quor3Log").attr("e")(py::str(message).attr("format")(value));
}

void log_error(const Globals &g, const char *text) { g("quor3Log").attr("e")(py::str(text)); }

void log_warning(const Globals &g, const char *message, py::handle value) {
    g("quor3Log").attr("w")(py::str(message).attr("format")(value));
}

}  // namespace q3

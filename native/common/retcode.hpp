// The failure step shared by both bindings: a failing library result is looked
// up by its decimal text in the module's `quor3_runtime_api_ret_code`, replaced
// by the entry when there is one, and logged as one error line through
// `quor3Log.e` with the operation's message ("{}" filled with the result).
#pragma once

#include "common/globals.hpp"

namespace q3 {

// Replaced result, after the error line has been logged.
py::object fail(const Globals &g, py::object ret, const char *message);

// What a method makes of library result `ret`: `ret` itself, or when it
// reports a failure (below zero; with Fails::nonzero anything but zero) the
// replaced result of fail().
enum class Fails { below_zero, nonzero };
py::object outcome(const Globals &g, py::object ret, const char *message, Fails when = Fails::below_zero);
// The error line alone, with `value` as it came.
void log_error(const Globals &g, const char *message, py::handle value);
void log_error(const Globals &g, const char *text);
void log_warning(const Globals &g, const char *message, py::handle value);

// `ret < 0` / `ret != 0` with the interpreter's own comparison.
bool is_negative(py::handle ret);
bool is_nonzero(py::handle ret);

}  // namespace q3

// NumPy's error modes and the warnings module's filters, read for
// set_input_tensor(): whether a checked cast could raise.
#include "runtime/cast_errors.hpp"

#include <vector>

#include "common/internals.hpp"
#include "runtime/state.hpp"

namespace q3::runtime {

namespace {

// Whether NumPy's handling of a floating-point error in a cast (an invalid
// value, an overflow) could raise under the caller's settings: an error mode
// other than "ignore" and "warn", or "warn" while the warnings machinery could
// turn the warning into an exception.  A cast whose values are checked as they
// are written then takes the NumPy formulation, which raises before anything
// reaches the block; the copy pass could only stop part-way.
Modes read_modes(const Globals &g) {
    py::object modes = global(g, Q3_NAME("np")).attr(Q3_NAME("geterr"))();
    Modes verdict = Modes::quiet;
    for (const char *kind : {"invalid", "over", "under", "divide"}) {
        py::object mode = modes[py::str(kind)];
        if (mode.equal(Q3_NAME("warn"))) {
            verdict = Modes::warn;
        } else if (!mode.equal(Q3_NAME("ignore"))) {
            return Modes::may_raise;
        }
    }
    return verdict;
}

// NumPy 2 keeps the modes in a context variable; they are read again only
// when its value changes.
Modes error_modes(const Globals &g) {
    State &st = g.state<State>();
    if (!st.modes_variable) {
        st.modes_variable = internals::numpy_error_modes_variable();  // None: read every time
    }
    PyObject *variable = st.modes_variable->ptr();
    if (!PyContextVar_CheckExact(variable)) {
        return read_modes(g);
    }
    PyObject *value = nullptr;
    if (PyContextVar_Get(variable, nullptr, &value) != 0) {
        throw py::error_already_set();
    }
    py::object held = py::reinterpret_steal<py::object>(value);
    if (value == nullptr || !st.modes_seen.is(held)) {
        const Modes modes = read_modes(g);
        if (value != nullptr) {
            st.modes_seen = held;
            st.modes_verdict = modes;
        }
        return modes;
    }
    return st.modes_verdict;
}

// warnings.<name>, null when missing: from the module's dictionary when it is
// a plain module (its attribute read finds the same entry there), else the
// attribute read.
py::object warnings_attr(py::handle warnings, py::handle name) {
    if (PyModule_CheckExact(warnings.ptr())) {
        PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(warnings.ptr()), name.ptr());
        if (value != nullptr) {
            return py::reinterpret_borrow<py::object>(value);
        }
        PyErr_Clear();
    }
    PyObject *value = PyObject_GetAttr(warnings.ptr(), name.ptr());
    if (value == nullptr) {
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

// True unless the warnings machinery certainly shows a RuntimeWarning without
// raising: Python's own display function, no "error" action for the category.
bool judge_warnings(py::handle warnings, const py::object &show, const py::object &fallback,
                    const py::object &filters) {
    py::object original = internals::warnings_original_showwarning(warnings);
    if (!show || !show.is(original)) {
        return true;  // a function of the caller's shows warnings
    }
    if (!fallback || !PyUnicode_Check(fallback.ptr()) || PyUnicode_CompareWithASCIIString(fallback.ptr(), "error") == 0) {
        return true;
    }
    if (!filters || !PyList_Check(filters.ptr())) {
        return true;
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(filters.ptr()); ++k) {
        PyObject *entry = PyList_GET_ITEM(filters.ptr(), k);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 3 || !PyUnicode_Check(PyTuple_GET_ITEM(entry, 0))) {
            return true;
        }
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(entry, 0), "error") == 0) {
            const int covers = PyObject_IsSubclass(PyExc_RuntimeWarning, PyTuple_GET_ITEM(entry, 2));
            if (covers != 0) {
                PyErr_Clear();
                return true;
            }
        }
    }
    return false;
}

// Whether `filters` (a list) holds the very entries of `entries`, in order.
bool same_entries(const py::object &filters, const std::vector<py::object> &entries) {
    if (!PyList_CheckExact(filters.ptr()) || PyList_GET_SIZE(filters.ptr()) != static_cast<Py_ssize_t>(entries.size())) {
        return false;
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        if (PyList_GET_ITEM(filters.ptr(), static_cast<Py_ssize_t>(k)) != entries[k].ptr()) {
            return false;
        }
    }
    return true;
}

// judge_warnings() of the warnings module as it is now; judged again only
// when one of the objects it looks at has been replaced (the filter entries
// are tuples: a changed filter is a new entry).
bool warnings_may_raise(State &st) {
    if (!st.warnings) {
        st.warnings = py::module_::import("warnings");
    }
    const py::handle warnings = st.warnings;
    py::object show = warnings_attr(warnings, Q3_NAME("showwarning"));
    py::object fallback = warnings_attr(warnings, Q3_NAME("defaultaction"));
    py::object filters = warnings_attr(warnings, Q3_NAME("filters"));
    WarningsSeen &seen = st.warnings_seen;
    if (show && show.is(seen.show) && fallback.is(seen.fallback) && filters.is(seen.filters) &&
        same_entries(filters, seen.entries)) {
        return seen.may_raise;
    }
    const bool may_raise = judge_warnings(warnings, show, fallback, filters);
    seen = WarningsSeen();
    if (show && filters && PyList_CheckExact(filters.ptr())) {
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(filters.ptr()); ++k) {
            PyObject *entry = PyList_GET_ITEM(filters.ptr(), k);
            if (!PyTuple_CheckExact(entry)) {
                return may_raise;  // an entry that may change in place: nothing kept
            }
            seen.entries.push_back(py::reinterpret_borrow<py::object>(entry));
        }
        seen.show = show;
        seen.fallback = fallback;
        seen.filters = filters;
        seen.may_raise = may_raise;
    }
    return may_raise;
}

}  // namespace

bool cast_errors_may_raise(const Globals &g) {
    const Modes modes = error_modes(g);
    return modes == Modes::may_raise || (modes == Modes::warn && warnings_may_raise(g.state<State>()));
}

}  // namespace q3::runtime

#include "common/globals.hpp"

#include <string>

namespace q3 {

void import_module_as(py::module_ &m, const char *module, const char *as) {
    m.attr(as) = py::module_::import(module);
}

py::module_ import_sibling(const py::module_ &m, const char *sibling) {
    std::string name = py::str(m.attr("__name__"));
    auto dot = name.rfind('.');
    std::string package = dot == std::string::npos ? std::string() : name.substr(0, dot);
    py::object importlib = py::module_::import("importlib");
    return importlib.attr("import_module")(std::string(".") + sibling, package);
}

void import_as(py::module_ &m, const py::module_ &from, const char *name, const char *as) {
    py::object value;
    if (!try_getattr(from, name, value)) {
        std::string modname = py::str(from.attr("__name__"));
        throw py::import_error("cannot import name '" + std::string(name) + "' from '" + modname + "'");
    }
    m.attr(as) = value;
}

void import_names(py::module_ &m, const py::module_ &from, std::initializer_list<const char *> names) {
    for (const char *n : names) {
        import_as(m, from, n, n);
    }
}

void import_star(py::module_ &m, const char *module) {
    py::module_ src = py::module_::import(module);
    py::object all;
    if (try_getattr(src, "__all__", all)) {
        for (py::handle n : all) {
            m.attr(n) = src.attr(n);
        }
        return;
    }
    py::dict d = src.attr("__dict__");
    for (auto item : d) {
        std::string n = py::str(item.first);
        if (!n.empty() && n[0] != '_') {
            m.attr(item.first) = item.second;
        }
    }
}

py::tuple unpack(py::handle value, size_t n) {
    py::tuple items = py::module_::import("builtins").attr("tuple")(value);
    size_t got = py::len(items);
    if (got < n) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(got) + ")");
    }
    if (got > n) {
        throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    }
    return items;
}

bool try_getattr(py::handle obj, const char *name, py::object &out) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v != nullptr) {
        out = py::reinterpret_steal<py::object>(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

}  // namespace q3

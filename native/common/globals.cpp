/*
 * Carries out, inside the bindings, what Python statements do: reading a global from the module
 * and then the builtins, the import forms, unpacking, `t(*s)` calls and attribute reads that may
 * miss. Each path raises the interpreter's own error type and text, so a caller sees what the same
 * Python code would raise. Interned names and the builtins dictionary are held for the process and
 * never released.
 */
#include "common/globals.hpp"

#include <string>

namespace q3 {

py::object Globals::operator()(py::handle name) const {
    // GetItemWithError keeps an error from hashing or comparing the key apart from a plain miss;
    // only a clean miss in both dictionaries becomes NameError.
    PyObject *value = PyDict_GetItemWithError(dict_, name.ptr());
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        }
    }
    if (value == nullptr) {
        throw py::error_already_set();
    }
    // The dictionaries hand back borrowed references, so one is taken here before the value
    // leaves.
    return py::reinterpret_borrow<py::object>(value);
}

// Makes and hashes a new string on every call, unlike the handle overload fed an interned name.
py::object Globals::operator()(const char *name) const { return (*this)(py::str(name)); }

py::handle interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        throw py::error_already_set();
    }
    // The new reference is never dropped, so the string lives as long as the process.
    return name;
}

void import_module_as(py::module_ &m, const char *module, const char *as) {
    m.attr(as) = py::module_::import(module);
}

py::module_ import_sibling(const py::module_ &m, const char *sibling) {
    std::string name = py::str(m.attr("__name__"));
    auto dot = name.rfind('.');
    // For a module named "pkg.mod" and sibling "x", this imports ".x" relative to "pkg"; a
    // top-level module gives an empty package.
    std::string package = dot == std::string::npos ? std::string() : name.substr(0, dot);
    py::object importlib = py::module_::import("importlib");
    return importlib.attr("import_module")(std::string(".") + sibling, package);
}

void import_as(py::module_ &m, const py::module_ &from, const char *name, const char *as) {
    py::object value;
    // try_getattr answers false only for an AttributeError; any other error from the lookup
    // propagates unchanged.
    if (!try_getattr(from, name, value)) {
        // The interpreter's own error for `from module import name`.
        std::string modname = py::str(from.attr("__name__"));
        std::string text = "cannot import name '" + std::string(name) + "' from '" + modname + "'";
        py::object path = py::none();
        // Without a `__file__`, or with a None one, path stays None, and the message and the
        // ImportError's path carry no file.
        if (try_getattr(from, "__file__", path) && !path.is_none()) {
            text += " (" + std::string(py::str(path)) + ")";
        }
        py::str msg(text), missing(name);
        PyErr_SetImportError(msg.ptr(), missing.ptr(), path.ptr());
        throw py::error_already_set();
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
    // With `__all__`, every listed name is copied, underscored ones included, and a listed name
    // the module lacks raises AttributeError.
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
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        // The interpreter's own words for a value that has no way to iterate;
        // an error raised by the value's own __iter__ passes as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::list items;
    for (size_t got = 0;; ++got) {
        PyObject *item = PyIter_Next(it);
        if (item == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            if (got < n) {
                throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                      std::to_string(got) + ")");
            }
            break;
        }
        // At most n+1 items are drawn, so an endless iterator still ends in an error; for n=2 and
        // [1, 2, 3], the third item arrives with got==2 and raises.
        if (got == n) {
            Py_DECREF(item);
            throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        items.append(py::reinterpret_steal<py::object>(item));
    }
    return py::tuple(items);
}

py::object star_call(StarCall &cache, py::handle t, py::handle s) {
    if (!cache.lambda) {
        cache.array_base = py::module_::import("ctypes").attr("Array");
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        // Compiled once, with the builtins module as its builtins, and cached for every later
        // call.
        cache.lambda = checked(PyRun_String("lambda t, s: t(*s)", Py_eval_input, scope.ptr(), scope.ptr()));
    }
    auto *array_base = reinterpret_cast<PyTypeObject *>(cache.array_base.ptr());
    if ((PyList_CheckExact(s.ptr()) || PyTuple_CheckExact(s.ptr())) && PyType_Check(t.ptr())) {
        auto *type = reinterpret_cast<PyTypeObject *>(t.ptr());
        // Matching slots mean the type keeps Array's own construction, with nothing overridden.
        if (type->tp_init == array_base->tp_init && type->tp_new == array_base->tp_new) {
            py::object items = checked(PySequence_Tuple(s.ptr()));
            py::object array = checked(PyObject_CallNoArgs(t.ptr()));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
                if (PySequence_SetItem(array.ptr(), i, PyTuple_GET_ITEM(items.ptr(), i)) != 0) {
                    throw py::error_already_set();
                }
            }
            return array;
        }
    }
    PyObject *args[] = {t.ptr(), s.ptr()};
    return checked(PyObject_Vectorcall(cache.lambda.ptr(), args, 2, nullptr));
}

py::handle builtin(const char *name) {
    // release() keeps the module alive for good, so the borrowed dictionary stays valid.
    static PyObject *dict = PyModule_GetDict(py::module_::import("builtins").release().ptr());
    PyObject *value = PyDict_GetItemString(dict, name);  // borrowed; builtins live for the process
    if (value == nullptr) {
        throw py::attribute_error(std::string("no builtin named ") + name);
    }
    return value;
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

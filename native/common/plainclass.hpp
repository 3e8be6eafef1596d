// Plain Python classes whose methods are C++ functions.
//
// A class made here is what a `class Name:` statement makes: base `object`,
// attributes in the instance dictionary, subclassable.  Each method is a
// pybind11 function wrapped as an instance method, so it binds to the object
// like a Python function and a subclass may override it.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "common/interpreter.hpp"

namespace q3 {
namespace py = pybind11;

// `class <name>(object)` of module `m`, with the module's name as __module__.
// `signature` (e.g. "(target)") is what introspection shows for a call of the
// class; `doc` is its docstring.
py::object make_plain_class(const py::module_ &m, const char *name, const char *doc = nullptr,
                            const char *signature = nullptr);

// Makes a pybind11 method behave as a Python function of a plain class: it
// accepts any object (None included) as `self`, and an `__init__` is not taken
// for the constructor of a bound C++ type (a plain class has none).
void make_plain_method(py::handle method);

// Gives a pybind11 function (or the instance method around one) the
// docstring of a Python function: the first line of its own docstring
// preceded by "name(self, a, b=None)\n--\n\n", which the interpreter turns
// into `__text_signature__`, so that `inspect.signature` and `help()` show the
// parameter names and defaults given with py::arg.
void set_python_signature(py::handle function);

// Adds method `name` to `cls`; `extra` are pybind11 attributes (py::arg and the
// docstring).  The function's first parameter receives the object.  Like every
// function made here, it refuses a call from another interpreter than the main one.
template <typename Func, typename... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<Func>(f), py::name(name), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...,
                        py::call_guard<MainInterpreterCall>());
    make_plain_method(cf);
    set_python_signature(cf);
    py::setattr(cls, name, cf);
}

// A module-level function with the module's name as __module__.
template <typename Func, typename... Extra>
void def_function(py::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    m.def(name, std::forward<Func>(f), extra..., py::call_guard<MainInterpreterCall>());
    set_python_signature(m.attr(name));
}

}  // namespace q3

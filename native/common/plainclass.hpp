// Plain Python classes whose methods are C++ functions.
//
// A class made here is what a `class Name:` statement makes: base `object`,
// attributes in the instance dictionary, subclassable.  Its methods, and the
// module functions made here, are native functions of this file's own type:
// called through the interpreter's vectorcall protocol with the arguments
// bound as for a Python function (by position or keyword, defaults filled
// in, the interpreter's messages for a call that does not fit), and found on
// the class as a Python function is, so that they bind to the object, a
// subclass may override them, `Class.method(anything, ...)` takes any object
// as `self`, and `__qualname__`, `help()` and `inspect.signature` show them as
// the class's (or the module's) own.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/interpreter.hpp"

namespace q3 {
namespace py = pybind11;

// `class <name>(object)` of module `m`, with the module's name as __module__.
// `signature` (e.g. "(target)") is what introspection shows for a call of the
// class; `doc` is its docstring.
py::object make_plain_class(const py::module_ &m, const char *name, const char *doc = nullptr,
                            const char *signature = nullptr);

// What a native function is apart from its body: its names, its parameters
// (`self` first for a method) with their defaults, and its docstring.
class NativeFunction {
public:
    virtual ~NativeFunction() = default;
    // The body, given the arguments bound in parameter order; a new reference,
    // or null with the error set.  May throw.
    virtual PyObject *invoke(PyObject *const *args) const = 0;

    void add(const py::arg &a) { add_parameter(a.name, py::object()); }
    void add(const py::arg_v &a) { add_parameter(a.name, a.value); }
    void add(const char *docstring) { doc = docstring; }

    // The values of a call, `self` first for a method, in parameter order in
    // `bound`; false with the interpreter's TypeError when the call does not fit.
    bool bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **bound) const;

    // The most parameters a native function takes (self included).
    static constexpr size_t kMostParameters = 8;

    // Set by make_native_function, read by the function object.
    std::string name, qualname, doc, text_signature, repr;
    py::object module_name;
    std::vector<std::string> params;
    std::vector<py::object> interned;  // the parameter names as interned texts
    std::vector<py::object> defaults;  // per parameter, null when required

private:
    void add_parameter(const char *param, py::object value);
};

// The native function that `function` is; null for any other object.
const NativeFunction *native_function_of(PyObject *function);

// The function object of `f` named `name`, whose body takes `arity`
// arguments; `owner` is the class for a method (which then takes `self`
// first), the module for a module function.
py::object make_native_function(std::unique_ptr<NativeFunction> f, const char *name, size_t arity,
                                py::handle owner);

namespace bodies {

// The parameter count and result type of a callable taking py::object values.
template <typename T>
struct Callable : Callable<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct Callable<R (C::*)(A...) const> {
    static constexpr size_t arity = sizeof...(A);
    using Result = R;
};
template <typename R, typename... A>
struct Callable<R (*)(A...)> {
    static constexpr size_t arity = sizeof...(A);
    using Result = R;
};

// A native function whose body is the C++ callable `F`, each argument passed
// as a py::object, its result (py::object or a subclass, or nothing for None)
// returned.
template <typename F>
class Body final : public NativeFunction {
public:
    explicit Body(F f) : f_(std::move(f)) {}
    PyObject *invoke(PyObject *const *args) const override {
        return call(args, std::make_index_sequence<Callable<F>::arity>());
    }

private:
    template <size_t... I>
    PyObject *call(PyObject *const *args, std::index_sequence<I...>) const {
        using R = typename Callable<F>::Result;
        if constexpr (std::is_void_v<R>) {
            f_(py::reinterpret_borrow<py::object>(args[I])...);
            return py::none().release().ptr();
        } else {
            static_assert(std::is_base_of_v<py::object, R>, "a native function returns a Python object");
            return py::object(f_(py::reinterpret_borrow<py::object>(args[I])...)).release().ptr();
        }
    }
    F f_;
};

template <typename Func, typename... Extra>
py::object make(const char *name, py::handle owner, Func &&f, const Extra &...extra) {
    using F = std::decay_t<Func>;
    auto body = std::make_unique<Body<F>>(std::forward<Func>(f));
    (body->add(extra), ...);
    return make_native_function(std::move(body), name, Callable<F>::arity, owner);
}

}  // namespace bodies

// Adds method `name` to `cls`; `extra` are the parameters after `self`
// (py::arg, with a default as py::arg("x") = value) and the docstring.  The
// function's first parameter receives the object.
template <typename Func, typename... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::setattr(cls, name, bodies::make(name, cls, std::forward<Func>(f), extra...));
}

// A module-level function of `m`, its parameters and docstring as for def_method.
template <typename Func, typename... Extra>
void def_function(py::module_ &m, const char *name, Func &&f, const Extra &...extra) {
    py::setattr(m, name, bodies::make(name, m, std::forward<Func>(f), extra...));
}

}  // namespace q3

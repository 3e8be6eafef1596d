// The class's own methods called from inside the bindings: a method that the
// object still has as the class's own function, bound to the object itself,
// is run here directly; anything else found under its name (an override in
// a subclass, a function set on the object) is called as Python calls it.
#include "common/twins.hpp"
#include "runtime/methods.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace q3::runtime {

namespace {

// The function inside the class's entry `name` (an instance method).
py::object own_function(py::handle cls, const char *name) {
    py::object entry = py::object(cls.attr("__dict__"))[name];
    if (!PyInstanceMethod_Check(entry.ptr())) {
        throw std::logic_error(std::string("the class has no method ") + name);
    }
    return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(entry.ptr()));
}

// self.<name> when it is `own` bound to self: nothing; else what it is.
py::object found(py::handle self, py::handle name, const py::object &own) {
    py::object method = checked(PyObject_GetAttr(self.ptr(), name.ptr()));
    if (PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == self.ptr() &&
        PyMethod_GET_FUNCTION(method.ptr()) == own.ptr()) {
        return py::object();
    }
    return method;
}

}  // namespace

void remember_own_methods(State &state, py::handle cls) {
    state.own_mem_sync = own_function(cls, "mem_sync");
    state.own_get_tensor_shape = own_function(cls, "get_tensor_shape");
}

py::object call_mem_sync(const Globals &g, const py::object &self, const py::object &mem, py::handle mode) {
    py::object other = found(self, Q3_NAME("mem_sync"), g.state<State>().own_mem_sync);
    if (!other) {
        return mem_sync(g, self, mem, py::reinterpret_borrow<py::object>(mode));
    }
    return other(mem, mode);
}

py::object call_get_tensor_shape(const Globals &g, const py::object &self, const py::object &attr) {
    py::object other = found(self, Q3_NAME("get_tensor_shape"), g.state<State>().own_get_tensor_shape);
    if (!other) {
        return get_tensor_shape(g, self, attr);
    }
    return other(attr);
}

}  // namespace q3::runtime

// The class's own methods called from inside the bindings: a method that the
// object still has as the class's own function, bound to the object itself,
// is run here directly; anything else found under its name (an override in
// a subclass, a function set on the object) is called as Python calls it.
//
// Finding out costs a bound method per call; the answer "the class's own" is
// kept per method with the class and its version tag (which the interpreter
// changes on every assignment to the class or to one of its bases), so that
// while the tag holds only the object's own dictionary is looked at.
#include "common/internals.hpp"
#include "common/plainclass.hpp"
#include "common/twins.hpp"
#include "runtime/methods.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace q3::runtime {

namespace {

// The class's entry `name`, a native function.
py::object own_function(py::handle cls, const char *name) {
    py::object entry = py::object(cls.attr("__dict__"))[name];
    if (native_function_of(entry.ptr()) == nullptr) {
        throw std::logic_error(std::string("the class has no method ") + name);
    }
    return entry;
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

// The version tag of self's class when its attribute reads are the generic
// ones; false when it has none (or the tags are not read).
bool class_tag(py::handle self, unsigned int &tag) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    return type->tp_getattro == PyObject_GenericGetAttr &&
           internals::type_version(reinterpret_cast<PyObject *>(type), tag);
}

// Whether self's own dictionary holds `name`; true (so that the caller asks
// again) when that cannot be told without an error.
bool in_own_dict(py::handle self, py::handle name) {
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return true;
    }
    PyObject *value = PyDict_GetItemWithError(dict, name.ptr());
    Py_DECREF(dict);
    if (value == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return value != nullptr;
}

// self.<name> as found(), with the class's answer kept in `seen`.
py::object resolved(py::handle self, py::handle name, const py::object &own, OwnMethod &seen) {
    unsigned int tag = 0;
    if (seen.type.ptr() == reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())) && class_tag(self, tag) &&
        tag == seen.tag && !in_own_dict(self, name)) {
        return py::object();
    }
    py::object other = found(self, name, own);
    if (!other && class_tag(self, tag)) {  // the read above gave the class a tag
        seen.type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
        seen.tag = tag;
    }
    return other;
}

}  // namespace

void remember_own_methods(State &state, py::handle cls) {
    state.own_mem_sync = own_function(cls, "mem_sync");
    state.own_get_tensor_shape = own_function(cls, "get_tensor_shape");
}

py::object call_mem_sync(const Globals &g, const py::object &self, const py::object &mem, py::handle mode,
                         const blocks::Ref *known) {
    State &st = g.state<State>();
    py::object other = resolved(self, Q3_NAME("mem_sync"), st.own_mem_sync, st.mem_sync_seen);
    if (!other) {
        return mem_sync(g, self, mem, py::reinterpret_borrow<py::object>(mode), known);
    }
    return other(mem, mode);
}

py::object call_get_tensor_shape(const Globals &g, const py::object &self, const py::object &attr) {
    State &st = g.state<State>();
    py::object other = resolved(self, Q3_NAME("get_tensor_shape"), st.own_get_tensor_shape, st.get_tensor_shape_seen);
    if (!other) {
        return get_tensor_shape(g, self, attr);
    }
    return other(attr);
}

}  // namespace q3::runtime

/*
 * Defines one heap type of vectorcall function objects, each owning a NativeFunction, and builds
 * plain Python classes that carry a text signature. A call passes the main-interpreter check
 * first. It then hands the arguments straight to invoke when there are no keywords and their count
 * equals the parameter count, and otherwise has bind lay them out by parameter in a stack array,
 * filling in defaults. A C++ exception from invoke becomes the Python error that pybind11 would
 * set. make_native_function fills in the name, repr and signature, interns the parameter names for
 * keyword matching, and makes the type on first use. Given a class as owner, the function gains a
 * leading self parameter and binds to objects through the descriptor slot.
 */
#include "common/plainclass.hpp"

#include "common/interpreter.hpp"

#include <structmember.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace q3 {

namespace native_functions {
namespace {

// ----------------------------------------------------------- the function object
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    NativeFunction *function;  // owned
};

// No type check is made here, so callers must pass an object of function_type.
const NativeFunction &of(PyObject *self) { return *reinterpret_cast<FunctionObject *>(self)->function; }

// The C++ exception in flight as the Python error that pybind11's own
// translation would set for it.
void set_error_from_exception() {
    // The bare rethrow needs an exception in flight, so this may be called only from inside a
    // catch handler.
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_SetString(PyExc_MemoryError, "std::bad_alloc");
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (!main_interpreter_call()) {
        return nullptr;
    }
    const NativeFunction &f = of(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The array is sized for the largest parameter count, and make_native_function refuses any
    // function with more.
    PyObject *bound[NativeFunction::kMostParameters];
    PyObject *const *values = args;
    // A call with no keywords and exactly one argument per parameter, such as f(a, b) for two
    // parameters, uses the caller's array unchanged. Any other call is bound first, with defaults
    // filled in.
    if (kwnames != nullptr || static_cast<size_t>(nargs) != f.params.size()) {
        if (!f.bind(args, nargs, kwnames, bound)) {
            return nullptr;
        }
        values = bound;
    }
    try {
        return f.invoke(values);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

// Looked up on the class, the function itself; on an object, the method
// bound to it, as for a Python function.
PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // obj is null when the function is looked up on the class itself.
    if (obj == nullptr) {
        Py_INCREF(self);
        return self;
    }
    // The bound method passes `obj` as the first argument, which fills the "self" parameter that
    // make_native_function added.
    return PyMethod_New(self, obj);
}

void dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The owned NativeFunction is deleted before the object's memory is freed. The type reference
    // is dropped last, because it is still needed for tp_free.
    delete reinterpret_cast<FunctionObject *>(self)->function;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *text(const std::string &s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject *repr(PyObject *self) { return text(of(self).repr); }
PyObject *get_name(PyObject *self, void *) { return text(of(self).name); }
PyObject *get_qualname(PyObject *self, void *) { return text(of(self).qualname); }
PyObject *get_text_signature(PyObject *self, void *) { return text(of(self).text_signature); }
PyObject *get_module(PyObject *self, void *) { return py::object(of(self).module_name).release().ptr(); }
PyObject *get_doc(PyObject *self, void *) {
    const std::string &doc = of(self).doc;
    // An empty doc reads as None.
    return doc.empty() ? py::none().release().ptr() : text(doc);
}

PyGetSetDef getset[] = {
    {"__name__", &get_name, nullptr, nullptr, nullptr},
    {"__qualname__", &get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", &get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", &get_text_signature, nullptr, nullptr, nullptr},
    {"__module__", &get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The offset of the vectorcall field is exposed so that the interpreter can call through the
// stored function pointer directly.
PyMemberDef members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(&dealloc)},
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(&descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(&repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
constexpr unsigned long kNoInstances = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long kNoInstances = 0;
#endif

// METHOD_DESCRIPTOR lets the interpreter call a method with the object as first argument without
// making a bound method.
PyType_Spec spec = {
    "quor3lite.api.native_function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | kNoInstances, slots};

// The type of this module's native functions, made with its first function
// and held for the process (written once while the module initialises, under
// the GIL; only read after).
PyTypeObject *function_type = nullptr;

PyTypeObject *the_function_type() {
    if (function_type == nullptr) {
        PyObject *type = PyType_FromSpec(&spec);
        if (type == nullptr) {
            throw py::error_already_set();
        }
        function_type = reinterpret_cast<PyTypeObject *>(type);
        // Without the no-instantiation flag, clearing tp_new keeps Python code from making
        // instances, so they are made only in make_native_function.
        if (kNoInstances == 0) {
            function_type->tp_new = nullptr;  // made here only
        }
    }
    return function_type;
}

// Builds the list of quoted names for a missing-argument message. ["a"] gives 'a', ["a", "b"]
// gives 'a' and 'b', and ["a", "b", "c"] gives 'a', 'b', and 'c'.
std::string texts(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace
}  // namespace native_functions

using namespace native_functions;

// ----------------------------------------------------------------- binding
void NativeFunction::add_parameter(const char *param, py::object value) {
    // An empty py::object as the default marks the parameter as required.
    params.emplace_back(param);
    defaults.push_back(std::move(value));
}

bool NativeFunction::bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **bound) const {
    const size_t n = params.size();
    const char *fn = name.c_str();
    if (static_cast<size_t>(nargs) > n) {
        size_t required = 0;
        // required counts the leading parameters that have no default. With three parameters and a
        // default on the last only, the message reads "takes from 2 to 3 positional arguments".
        while (required < n && !defaults[required]) {
            ++required;
        }
        if (required == n) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fn, n,
                         n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd were given", fn,
                         required, n, nargs);
        }
        return false;
    }
    // Positional arguments fill the first slots, and the rest start as null to mark them unset.
    for (size_t i = 0; i < n; ++i) {
        bound[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        size_t slot = n;
        // The first pass compares the key with the interned names by identity. The second, by
        // string equality, runs only when that pass finds nothing.
        for (size_t i = 0; i < n && slot == n; ++i) {
            slot = key == interned[i].ptr() ? i : n;
        }
        for (size_t i = 0; i < n && slot == n; ++i) {
            const int same = PyUnicode_Compare(key, interned[i].ptr());
            // -1 with an error set is a comparison failure, not "less than".
            if (same == -1 && PyErr_Occurred()) {
                return false;
            }
            slot = same == 0 ? i : n;
        }
        if (slot == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn, key);
            return false;
        }
        // A keyword that names a slot already filled, by position or by an earlier keyword, is
        // refused.
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, params[slot].c_str());
            return false;
        }
        bound[slot] = args[nargs + k];
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < n; ++i) {
        // Default objects are borrowed from `defaults`, which lives as long as the function.
        if (bound[i] == nullptr && defaults[i]) {
            bound[i] = defaults[i].ptr();
        } else if (bound[i] == nullptr) {
            missing.push_back(params[i]);
        }
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fn, missing.size(),
                     missing.size() == 1 ? "" : "s", texts(missing).c_str());
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ making
const NativeFunction *native_function_of(PyObject *function) {
    // Gives null before the type exists and for any object of another type.
    return function_type != nullptr && Py_TYPE(function) == function_type ? &of(function) : nullptr;
}

py::object make_native_function(std::unique_ptr<NativeFunction> f, const char *name, size_t arity, py::handle owner) {
    // A class as owner makes a method. Any other owner, a module, makes a function.
    const bool method = PyType_Check(owner.ptr());
    if (method) {
        f->params.insert(f->params.begin(), "self");
        f->defaults.insert(f->defaults.begin(), py::object());
    }
    // arity counts self for a method. A mismatch, or more parameters than the stack array in call
    // can hold, is refused.
    if (f->params.size() != arity || arity > NativeFunction::kMostParameters) {
        throw std::logic_error(std::string("parameters of ") + name + " are not all named");
    }
    f->name = name;
    // A method takes its module name from the class's `__module__`, a function from the module's
    // `__name__`.
    f->module_name = owner.attr(method ? "__module__" : "__name__");
    if (method) {
        const std::string cls = py::str(owner.attr("__qualname__"));
        f->qualname = cls + "." + name;
        // For a method "area" of class "Shape", the repr reads "<method 'area' of 'Shape'
        // objects>".
        f->repr = "<method '" + f->name + "' of '" + cls + "' objects>";
    } else {
        f->qualname = name;
        f->repr = "<built-in function " + f->name + ">";
    }
    f->text_signature = "(";
    for (size_t i = 0; i < f->params.size(); ++i) {
        // The interned names serve bind's identity pass.
        PyObject *s = PyUnicode_InternFromString(f->params[i].c_str());
        if (s == nullptr) {
            throw py::error_already_set();
        }
        f->interned.push_back(py::reinterpret_steal<py::object>(s));
        f->text_signature += (i > 0 ? ", " : "") + f->params[i];
        if (f->defaults[i]) {
            // Defaults appear through their repr, so a method with a default of 0 shows "(self,
            // n=0)".
            f->text_signature += "=" + std::string(py::str(py::repr(f->defaults[i])));
        }
    }
    f->text_signature += ")";

    PyTypeObject *type = the_function_type();
    auto *object = PyObject_New(FunctionObject, type);
    if (object == nullptr) {
        throw py::error_already_set();
    }
    object->vectorcall = &call;
    // Ownership moves into the object and ends in dealloc.
    object->function = f.release();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(object));
}

// ------------------------------------------------------------------ classes
py::object make_plain_class(const py::module_ &m, const char *name, const char *doc, const char *signature) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    // The type keeps the docstring it was made with as its internal one, from
    // which the interpreter reads `__text_signature__`; `__doc__` is then set
    // to the docstring proper.
    std::string internal_doc;
    if (signature != nullptr) {
        // The "Name(signature)\n--\n\n" header is the form from which the interpreter reads
        // `__text_signature__`. "Point" with "(x, y)" gives "Point(x, y)\n--\n\n", followed by the
        // doc.
        internal_doc = std::string(name) + signature + "\n--\n\n";
    }
    if (doc != nullptr) {
        internal_doc += doc;
    }
    if (signature != nullptr || doc != nullptr) {
        ns["__doc__"] = py::str(internal_doc);
    }
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    // The class is made by calling type(name, (object,), ns), as a class statement would.
    py::object cls = type(py::str(name), bases, ns);
    if (signature != nullptr) {
        // With a signature, `__doc__` is reset to the doc alone, or to None. Without one, the
        // namespace already held the plain doc.
        cls.attr("__doc__") = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
    }
    return cls;
}

}  // namespace q3

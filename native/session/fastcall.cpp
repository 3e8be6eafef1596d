/*
 * Installs class methods that the interpreter calls through the vectorcall convention.
 * def_fast_method builds a FastMethod record, interns its parameter names, claims one of four
 * process-wide slots and sets that slot's entry point as the function's C pointer. A call enters
 * through dispatch<Slot>, which hands the slot's record to call. call binds the arguments to
 * parameter order only when the plain positional layout does not already match, runs the body, and
 * turns C++ exceptions into Python errors. fast_method_of recognises such a function by its C
 * pointer, which lets call_fast_method reach the same record without the function object's call
 * protocol.
 */
#include "session/fastcall.hpp"

#include <memory>
#include <string>

#include "common/interpreter.hpp"

namespace q3::session {

// def.ml_name and def.ml_doc point into name and text_signature_doc, so the record must stay at
// one address for as long as the function exists.
struct FastMethod {
    Globals g;
    std::string name;
    std::vector<std::string> params;  // self first
    // Same order as params, which is what lets a match's index serve as the slot in bound.
    std::vector<py::object> interned;  // the parameter names as interned strings
    std::string text_signature_doc;
    FastBody body;
    PyMethodDef def{};
};

namespace {

// The arguments in parameter order, from positional values and keyword names,
// with the interpreter's own messages for a call that does not fit.
bool bind_arguments(const FastMethod &m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    std::vector<PyObject *> &bound) {
    const size_t n = m.params.size();
    // One entry per parameter; a null entry marks a parameter still unfilled.
    bound.assign(n, nullptr);
    if (static_cast<size_t>(nargs) > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", m.name.c_str(), n,
                     nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[static_cast<size_t>(i)] = args[i];
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        size_t slot = n;
        // Keyword names in a call are usually interned, so an identity test against the interned
        // names settles most keywords without comparing text.
        for (size_t i = 0; i < n; ++i) {
            if (key == m.interned[i].ptr()) {
                slot = i;
                break;
            }
        }
        if (slot == n) {
            for (size_t i = 0; i < n; ++i) {
                // Fallback for an equal but separate string object; a comparison error is left set
                // and checked after the loop.
                int same = PyUnicode_Compare(key, m.interned[i].ptr()) == 0;
                if (same) {
                    slot = i;
                    break;
                }
            }
            if (PyErr_Occurred()) {
                return false;
            }
        }
        if (slot == n) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", m.name.c_str(), key);
            return false;
        }
        // A keyword naming a parameter that a positional value already filled.
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", m.name.c_str(),
                         m.params[slot].c_str());
            return false;
        }
        // The values of the keywords follow the nargs positional values in args, in the order of
        // kwnames.
        bound[slot] = args[nargs + k];
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < n; ++i) {
        if (bound[i] == nullptr) {
            missing.push_back("'" + m.params[i] + "'");
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) {
                // Three missing names join as "'a', 'b', and 'c'", and two as "'a' and 'b'".
                names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            }
            names += missing[i];
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", m.name.c_str(),
                     missing.size(), missing.size() == 1 ? "" : "s", names.c_str());
        return false;
    }
    return true;
}

PyObject *call(const FastMethod *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (!main_interpreter_call()) {
        return nullptr;
    }
    PyObject *const *values = args;
    std::vector<PyObject *> bound;
    // With no keywords and exactly one value per parameter, args is already in parameter order and
    // goes to the body unchanged. For example, with parameters (self, a, b), a call with three
    // positional values skips binding.
    if (kwnames != nullptr || static_cast<size_t>(nargs) != m->params.size()) {
        if (!bind_arguments(*m, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        values = bound.data();
    }
    // No exception may cross into the interpreter: each one becomes a pending Python error, and
    // the call returns null.
    try {
        return m->body(m->g, values);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// One entry point per method, so that the function's own object is the
// module, as for a function defined in it.  The methods of the entry points are
// process state outside the module's struct, as an entry point receives no
// more than the module: written while the module initialises, only read
// after (both under the GIL).
constexpr int kSlots = 4;
FastMethod *slots[kSlots] = {nullptr};

// Each instantiation is a separate function with its own address, and that address is how
// fast_method_of maps a function back to its record.
template <int Slot>
PyObject *dispatch(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call(slots[Slot], args, nargs, kwnames);
}

using Entry = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
// Holds one entry per slot, so a larger kSlots needs more entries here.
const Entry entries[kSlots] = {&dispatch<0>, &dispatch<1>, &dispatch<2>, &dispatch<3>};

}  // namespace

const FastMethod *fast_method_of(PyObject *function) {
    if (!PyCFunction_Check(function)) {
        return nullptr;
    }
    const PyCFunction meth = PyCFunction_GetFunction(function);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (slots[slot] != nullptr && meth == slots[slot]->def.ml_meth) {
            return slots[slot];
        }
    }
    return nullptr;
}

PyObject *call_fast_method(const FastMethod *m, PyObject *const *args, Py_ssize_t nargs) {
    return call(m, args, nargs, nullptr);
}

void def_fast_method(py::handle cls, const Globals &g, const char *name, std::initializer_list<const char *> params,
                     FastBody body, const char *doc) {
    auto *m = new FastMethod();  // lives as long as the class that holds the method
    m->g = g;
    m->name = name;
    m->params.push_back("self");
    for (const char *p : params) {
        m->params.push_back(p);
    }
    for (const std::string &p : m->params) {
        PyObject *s = PyUnicode_InternFromString(p.c_str());
        if (s == nullptr) {
            throw py::error_already_set();
        }
        m->interned.push_back(py::reinterpret_steal<py::object>(s));
    }
    m->body = body;
    // "name(self, a, b)\n--\n\n" gives the function its introspectable signature.
    std::string signature = std::string(name) + "(self";
    for (const char *p : params) {
        signature += std::string(", ") + p;
    }
    m->text_signature_doc = signature + ")\n--\n\n" + doc;
    int slot = 0;
    // Takes the first free slot; once all four slots are taken, the next definition throws.
    while (slot < kSlots && slots[slot] != nullptr) {
        ++slot;
    }
    if (slot == kSlots) {
        throw std::logic_error("no free slot for fast method " + m->name);
    }
    slots[slot] = m;
    m->def.ml_name = m->name.c_str();
    // The fastcall signature differs from PyCFunction; the flags on the next line tell the
    // interpreter which signature the pointer really has.
    m->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[slot]));
    m->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    m->def.ml_doc = m->text_signature_doc.c_str();

    py::module_ module = g.module();
    py::object module_name = module.attr("__name__");
    // Passing the module as self and its name as the module name makes the function look like one
    // defined in that module.
    py::object function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&m->def, module.ptr(), module_name.ptr()));
    if (!function) {
        throw py::error_already_set();
    }
    // The instance-method wrapper binds on attribute access like a plain function in a class body,
    // so the instance arrives as the first positional value.
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) {
        throw py::error_already_set();
    }
    py::setattr(cls, name, method);
}

}  // namespace q3::session

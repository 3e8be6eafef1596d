#include "common/plainclass.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace q3 {

namespace {

// The first record of the overload chain of a pybind11 function or of the
// instance method around one.
py::detail::function_record *record_of(py::handle function) {
    py::handle fn = py::detail::get_function(function);
    py::detail::function_record *rec =
        fn ? py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr())) : nullptr;
    if (rec == nullptr) {
        throw std::runtime_error("cannot reach the record of a bound method");
    }
    return rec;
}

}  // namespace

py::object make_plain_class(const py::module_ &m, const char *name, const char *doc, const char *signature) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    // The type keeps the docstring it was made with as its internal one, from
    // which the interpreter reads `__text_signature__`; `__doc__` is then set
    // to the docstring proper.
    std::string internal_doc;
    if (signature != nullptr) {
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
    py::object cls = type(py::str(name), bases, ns);
    if (signature != nullptr) {
        cls.attr("__doc__") = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
    }
    return cls;
}

void make_plain_method(py::handle method) {
    for (py::detail::function_record *rec = record_of(method); rec != nullptr; rec = rec->next) {
        rec->is_constructor = false;
        if (!rec->args.empty()) {
            rec->args[0].none = true;
        }
    }
}

void set_python_signature(py::handle function) {
    py::detail::function_record *rec = record_of(function);
    const size_t n = rec->nargs;
    // A method given no py::arg has no argument records; its one parameter is the object.
    const bool only_self = rec->is_method && rec->args.empty() && n == 1;
    if (rec->args.size() != n && !only_self) {
        throw std::logic_error(std::string("parameters of ") + rec->name + " are not all named");
    }
    std::string text = std::string(rec->name) + "(";
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            text += ", ";
        }
        if (only_self) {
            text += "self";
            continue;
        }
        const py::detail::argument_record &arg = rec->args[i];
        text += arg.name;
        if (arg.value) {
            text += "=" + std::string(py::str(py::repr(arg.value)));
        }
    }
    text += ")\n--\n\n";
    if (rec->doc != nullptr) {
        text += rec->doc;
    }
    char *doc = static_cast<char *>(std::malloc(text.size() + 1));  // freed by pybind11 with the record
    if (doc == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(doc, text.c_str(), text.size() + 1);
    std::free(const_cast<char *>(rec->def->ml_doc));
    rec->def->ml_doc = doc;
}

}  // namespace q3

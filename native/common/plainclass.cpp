#include "common/plainclass.hpp"

namespace q3 {

py::object make_plain_class(const py::module_ &m, const char *name, const char *doc) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc != nullptr) {
        ns["__doc__"] = py::str(doc);
    }
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    return type(py::str(name), bases, ns);
}

void make_plain_method(py::handle method) {
    py::handle fn = py::detail::get_function(method);
    py::detail::function_record *rec =
        fn ? py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr())) : nullptr;
    if (rec == nullptr) {
        throw std::runtime_error("cannot reach the record of a bound method");
    }
    for (; rec != nullptr; rec = rec->next) {
        rec->is_constructor = false;
        if (!rec->args.empty()) {
            rec->args[0].none = true;
        }
    }
}

}  // namespace q3

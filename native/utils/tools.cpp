// QUORFileType and its suffixes, version_compare, and the dump files.
#include "utils.hpp"

#include <utility>

namespace qu {
namespace {

// Members of QUORFileType in order, with the suffix each names.
const std::pair<const char *, const char *> kFileKinds[] = {
    {"model", ".json"},
    {"data", ".data"},
    {"quantize", ".quantize"},
    {"quantize_cfg", ".quantization.cfg"},
};

py::object checked(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// `a, b, c = value` with the interpreter's own checks and messages.
void unpack3(const py::object &value, py::object (&out)[3]) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyIter_Next(it);
        if (item == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            }
            throw py::error_already_set();
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
}

// int(major) * 10000 + int(minor) * 100 + int(revision), in that order.
py::object version_value(const py::object (&parts)[3]) {
    auto as_int = [](const py::object &piece) {
        return checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), piece.ptr()));
    };
    py::object value = checked(PyNumber_Multiply(as_int(parts[0]).ptr(), py::int_(10000).ptr()));
    value = checked(PyNumber_Add(
        value.ptr(), checked(PyNumber_Multiply(as_int(parts[1]).ptr(), py::int_(100).ptr())).ptr()));
    return checked(PyNumber_Add(value.ptr(), as_int(parts[2]).ptr()));
}

bool compares(const py::object &a, const py::object &b, int op) {
    return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// with open(path, mode) as f: body(f)
template <typename Body>
void with_open(const py::dict &g, const py::object &path, const char *mode, Body &&body) {
    py::object f = global(g, "open")(path, mode);
    run_finally(
        [&] {
            body(f);
            return py::object(py::none());
        },
        [&] { f.attr("close")(); });
}

}  // namespace

// What `class QUORFileType(Enum): model = 1 ...` makes: the enumeration's own
// metaclass prepares the namespace, the body fills it in order, the metaclass
// builds the class.
py::object make_file_type(const py::module_ &m) {
    py::object base = m.attr("Enum");
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    py::tuple bases = py::make_tuple(base);
    py::object body = meta.attr("__prepare__")("QUORFileType", bases);
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = py::str("QUORFileType");
    int value = 1;
    for (const auto &kind : kFileKinds) {
        body[kind.first] = py::int_(value++);
    }
    return meta(py::str("QUORFileType"), bases, body);
}

py::object fetch_quor_file_extension(const py::dict &g, const py::object &file_type) {
    for (const auto &kind : kFileKinds) {
        py::object member = global(g, "QUORFileType").attr(kind.first);
        if (compares(file_type, member, Py_EQ)) {
            return py::str(kind.second);
        }
    }
    return py::none();
}

py::object version_compare(const py::object &ver1, const py::object &ver2) {
    // Both texts are split and unpacked before any part is converted.
    py::object parts1[3], parts2[3];
    unpack3(ver1.attr("split")("."), parts1);
    unpack3(ver2.attr("split")("."), parts2);
    py::object ver1_value = version_value(parts1);
    py::object ver2_value = version_value(parts2);
    if (compares(ver1_value, ver2_value, Py_GT)) {
        return py::int_(1);
    }
    if (compares(ver1_value, ver2_value, Py_LT)) {
        return py::int_(-1);
    }
    return py::int_(0);
}

void init_dump_file(const py::dict &g, const py::object &filepath) {
    with_open(g, filepath, "w+", [](const py::object &) {});
}

void dump_stdout_str(const py::dict &g, const py::object &text, const py::object &file_path) {
    with_open(g, file_path, "a+", [&](const py::object &f) { f.attr("write")(text); });
}

}  // namespace qu

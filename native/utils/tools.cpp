// QUORFileType and its suffixes, version_compare, and the dump files.
#include "utils/utils.hpp"

#include <utility>

namespace q3::utils {
namespace {

// Members of QUORFileType in order, with the suffix each names.
const std::pair<const char *, const char *> kFileKinds[] = {
    {"model", ".json"},
    {"data", ".data"},
    {"quantize", ".quantize"},
    {"quantize_cfg", ".quantization.cfg"},
};

// int(major) * 10000 + int(minor) * 100 + int(revision), in that order.
py::object version_value(const py::tuple &parts) {
    auto as_int = [](py::handle piece) {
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
void with_open(const Globals &g, const py::object &path, const char *mode, Body &&body) {
    py::object f = g("open")(path, mode);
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

py::object fetch_quor_file_extension(const Globals &g, const py::object &file_type) {
    for (const auto &kind : kFileKinds) {
        py::object member = g("QUORFileType").attr(kind.first);
        if (compares(file_type, member, Py_EQ)) {
            return py::str(kind.second);
        }
    }
    return py::none();
}

py::object version_compare(const py::object &ver1, const py::object &ver2) {
    // Both texts are split and unpacked before any part is converted.
    py::tuple parts1 = unpack(ver1.attr("split")("."), 3);
    py::tuple parts2 = unpack(ver2.attr("split")("."), 3);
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

void init_dump_file(const Globals &g, const py::object &filepath) {
    with_open(g, filepath, "w+", [](const py::object &) {});
}

void dump_stdout_str(const Globals &g, const py::object &text, const py::object &file_path) {
    with_open(g, file_path, "a+", [&](const py::object &f) { f.attr("write")(text); });
}

}  // namespace q3::utils

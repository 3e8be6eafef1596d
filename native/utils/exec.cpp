// exec_command and exec_adb_command.
//
// The child runs through the interpreter's subprocess.check_output with its
// standard error sent into an anonymous tempfile.TemporaryFile; the result is
// (0, stdout) or (returncode, stderr), decoded as UTF-8 or else as GBK.
#include "utils/utils.hpp"

namespace q3::utils {
namespace {

using namespace pybind11::literals;

const char kDecodeError[] = "Execute command decode returncode error";

// The pair (status, data decoded as "utf-8", or else as "gbk").  Bytes that
// are neither close `t` and raise the plain Exception while the GBK error is
// being handled, so that error becomes its __context__.
py::tuple decoded_pair(const py::object &status, const py::object &data, const py::object &t) {
    try {
        return py::make_tuple(status, data.attr("decode")("utf-8"));
    } catch (py::error_already_set &utf8_error) {
        if (!utf8_error.matches(PyExc_UnicodeDecodeError)) {
            throw;
        }
        Handling handling_utf8(utf8_error);
        try {
            return py::make_tuple(status, data.attr("decode")("gbk"));
        } catch (py::error_already_set &gbk_error) {
            Handling handling_gbk(gbk_error);
            t.attr("close")();
            PyErr_SetString(PyExc_Exception, kDecodeError);
            throw py::error_already_set();
        }
    }
}

// The argument vector of a command run without the shell: a list as it is,
// anything else split at single spaces with the empty pieces dropped.
py::object argument_vector(const py::object &cmd) {
    int is_list = PyObject_IsInstance(cmd.ptr(), reinterpret_cast<PyObject *>(&PyList_Type));
    if (is_list < 0) {
        throw py::error_already_set();
    }
    if (is_list) {
        return cmd;
    }
    py::object cmd_tokens = cmd.attr("split")(" ");
    py::str empty("");
    py::list final_cmd;
    for (py::handle piece : cmd_tokens) {
        if (truth(checked(PyObject_RichCompare(piece.ptr(), empty.ptr(), Py_NE)))) {
            final_cmd.append(piece);
        }
    }
    return final_cmd;
}

// Runs the child and returns its standard output; its standard error goes to `t`.
py::object run_child(const Globals &g, const py::object &cmd, const py::object &use_shell,
                     const py::object &t) {
    py::object check_output = g("subprocess").attr("check_output");
    if (truth(use_shell)) {
        return check_output(cmd, "shell"_a = true, "stderr"_a = t);
    }
    py::object final_cmd = argument_vector(cmd);
    return check_output(final_cmd, "stderr"_a = t);
}

}  // namespace

py::object exec_command(const Globals &g, const py::object &cmd, const py::object &use_shell) {
    py::object t = g("tempfile").attr("TemporaryFile")();
    return run_finally(
        [&]() -> py::object {
            py::object output;
            try {
                output = run_child(g, cmd, use_shell, t);
            } catch (py::error_already_set &e) {
                Handling handling(e);
                if (!e.matches(g("subprocess").attr("CalledProcessError"))) {
                    throw;
                }
                // A failed child: its standard error, from the start of `t`.
                t.attr("seek")(0);
                py::object error_bytes = t.attr("read")();
                return decoded_pair(e.value().attr("returncode"), error_bytes, t);
            }
            return decoded_pair(py::int_(0), output, t);
        },
        [&] { t.attr("close")(); });
}

py::object exec_adb_command(const Globals &g, const py::object &adb_path,
                            const py::object &device_id, const py::object &cmd) {
    // Left-to-right `+`, so a value that is no text fails with the host's TypeError.
    auto plus = [](const py::object &a, const py::object &b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); };
    py::object line;
    if (!device_id.is_none()) {
        line = plus(plus(plus(plus(adb_path, py::str(" -s ")), device_id), py::str(" ")), cmd);
    } else {
        line = plus(plus(adb_path, py::str(" ")), cmd);
    }
    py::object output = g("exec_command")(line);
    return output;
}

}  // namespace q3::utils

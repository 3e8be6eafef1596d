// The module quor3lite.api.quor_utils.  Import binds, in this order: Enum,
// subprocess, tempfile, QUORFileType and the six functions.
#include "utils.hpp"

#include "common/plainclass.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quor_utils, m) {
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("subprocess") = py::module_::import("subprocess");
    m.attr("tempfile") = py::module_::import("tempfile");
    m.attr("QUORFileType") = qu::make_file_type(m);

    // The functions read the module's names through its globals at call time.
    py::dict g = m.attr("__dict__");
    q3::def_function(
        m, "init_dump_file", [g](py::object filepath) { qu::init_dump_file(g, filepath); },
        py::arg("filepath"), "Create the text file `filepath`, or empty it when it exists.");
    q3::def_function(
        m, "dump_stdout_str",
        [g](py::object text, py::object file_path) { qu::dump_stdout_str(g, text, file_path); },
        py::arg("text"), py::arg("file_path"), "Append `text` to the text file `file_path`.");
    q3::def_function(m, "version_compare", &qu::version_compare, py::arg("ver1"), py::arg("ver2"),
          "1, -1 or 0 as version 'major.minor.revision' `ver1` is higher than, lower than or "
          "equal to `ver2`.");
    q3::def_function(
        m, "fetch_quor_file_extension",
        [g](py::object file_type) { return qu::fetch_quor_file_extension(g, file_type); },
        py::arg("file_type"), "The file suffix of a QUORFileType member, or None.");
    q3::def_function(
        m, "exec_command",
        [g](py::object cmd, py::object use_shell) { return qu::exec_command(g, cmd, use_shell); },
        py::arg("cmd"), py::arg("use_shell") = false,
        "Run `cmd` (an argument list, or a text split at single spaces; the shell only when "
        "`use_shell` is true) and return (0, stdout) or (exit status, stderr).");
    q3::def_function(
        m, "exec_adb_command",
        [g](py::object adb_path, py::object device_id, py::object cmd) {
            return qu::exec_adb_command(g, adb_path, device_id, cmd);
        },
        py::arg("adb_path"), py::arg("device_id"), py::arg("cmd"),
        "Run the device-bridge tool `adb_path` with `cmd`, aimed at `device_id` unless it is None.");
}

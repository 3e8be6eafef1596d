// The module quor3lite.api.quor_utils.  Import binds, in this order: Enum,
// subprocess, tempfile, QUORFileType and the six functions.
#include "common/moduleinit.hpp"
#include "common/plainclass.hpp"
#include "utils/utils.hpp"

namespace py = pybind11;
using q3::Globals;

Q3_MODULE(quor_utils, m) {
    namespace ut = q3::utils;
    // The functions read the module's names through its globals at call time.
    const Globals g(m, new ut::State());

    // Must come before QUORFileType: make_file_type reads the module's Enum attribute and builds
    // the class through Enum's own metaclass.
    q3::import_as(m, py::module_::import("enum"), "Enum", "Enum");
    q3::import_module_as(m, "subprocess", "subprocess");
    q3::import_module_as(m, "tempfile", "tempfile");
    // The members model, data, quantize and quantize_cfg get the values 1 to 4 in that order.
    // fetch_quor_file_extension compares its argument with each member by equality, so anything
    // equal to none of the four yields None.
    m.attr("QUORFileType") = ut::make_file_type(m);

    using O = py::object;
    // Each lambda captures g by value, so the module's globals go with the function object. The
    // wrapped utility either returns nothing or returns its own Python object.
    q3::def_function(m, "init_dump_file", [g](O filepath) { ut::init_dump_file(g, filepath); },
                     py::arg("filepath"), "Create the text file `filepath`, or empty it when it exists.");
    q3::def_function(m, "dump_stdout_str", [g](O text, O file_path) { ut::dump_stdout_str(g, text, file_path); },
                     py::arg("text"), py::arg("file_path"), "Append `text` to the text file `file_path`.");
    // version_compare needs no globals and is bound directly. Worked case: '1.2.3' gives 10203 and
    // '1.10.0' gives 11000, so the result is -1.
    q3::def_function(m, "version_compare", &ut::version_compare, py::arg("ver1"), py::arg("ver2"),
                     "1, -1 or 0 as version 'major.minor.revision' `ver1` is higher than, lower than or "
                     "equal to `ver2`.");
    q3::def_function(m, "fetch_quor_file_extension",
                     [g](O file_type) { return ut::fetch_quor_file_extension(g, file_type); },
                     py::arg("file_type"), "The file suffix of a QUORFileType member, or None.");
    q3::def_function(m, "exec_command", [g](O cmd, O use_shell) { return ut::exec_command(g, cmd, use_shell); },
                     py::arg("cmd"), py::arg("use_shell") = false,
                     "Run `cmd` (an argument list, or a text split at single spaces; the shell only when "
                     "`use_shell` is true) and return (0, stdout) or (exit status, stderr).");
    q3::def_function(m, "exec_adb_command",
                     [g](O adb_path, O device_id, O cmd) { return ut::exec_adb_command(g, adb_path, device_id, cmd); },
                     py::arg("adb_path"), py::arg("device_id"), py::arg("cmd"),
                     "Run the device-bridge tool `adb_path` with `cmd`, aimed at `device_id` unless it is None.");
}

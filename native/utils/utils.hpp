// quor_utils: command execution, version comparison, file kinds, dump files.
// Every function receives `g`, its module's globals, and reads module names
// (subprocess, tempfile, QUORFileType, exec_command) from it at call time.
#pragma once

#include "host.hpp"

namespace qu {

// exec.cpp: child processes.
py::object exec_command(const py::dict &g, const py::object &cmd, const py::object &use_shell);
py::object exec_adb_command(const py::dict &g, const py::object &adb_path,
                            const py::object &device_id, const py::object &cmd);

// tools.cpp: the file-kind enumeration, versions, dump files.
py::object make_file_type(const py::module_ &m);
py::object fetch_quor_file_extension(const py::dict &g, const py::object &file_type);
py::object version_compare(const py::object &ver1, const py::object &ver2);
void init_dump_file(const py::dict &g, const py::object &filepath);
void dump_stdout_str(const py::dict &g, const py::object &text, const py::object &file_path);

}  // namespace qu

// quor_utils: command execution, version comparison, file kinds, dump files.
// Every function receives `g`, its module's globals, and reads module names
// (subprocess, tempfile, QUORFileType, exec_command, open) through it at call
// time.
#pragma once

#include "utils/host.hpp"

namespace q3::utils {

// The module's process state: the utilities keep nothing between calls.
struct State : ModuleState {};

// exec.cpp: child processes.
py::object exec_command(const Globals &g, const py::object &cmd, const py::object &use_shell);
py::object exec_adb_command(const Globals &g, const py::object &adb_path,
                            const py::object &device_id, const py::object &cmd);

// tools.cpp: the file-kind enumeration, versions, dump files.
py::object make_file_type(const py::module_ &m);
py::object fetch_quor_file_extension(const Globals &g, const py::object &file_type);
py::object version_compare(const py::object &ver1, const py::object &ver2);
void init_dump_file(const Globals &g, const py::object &filepath);
void dump_stdout_str(const Globals &g, const py::object &text, const py::object &file_path);

}  // namespace q3::utils

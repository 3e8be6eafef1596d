/*
 * Declares the argument and result types of the runtime library's functions on a loaded library
 * object, resolving every kind by name through the caller's globals. The table lists all eleven
 * functions; a declaration by function name finds its row and applies it.
 */
#include "common/signatures.hpp"

#include <stdexcept>
#include <string>

namespace q3 {

namespace {

// A "P:" prefix makes a pointer: "P:QUOR3Tensor" becomes POINTER(QUOR3Tensor), both names resolved
// through `g`; any other spec is resolved as it stands.
py::object kind(const Globals &g, const char *spec) {
    std::string s(spec);
    if (s.rfind("P:", 0) == 0) {
        return g("POINTER")(g(s.c_str() + 2));
    }
    return g(spec);
}

}  // namespace

const Signature kRuntimeTable[11] = {
    {"quor3_init", {"P:c_uint64", "P:QUOR3InitExtend"}, "c_int"},
    {"quor3_find_devices", {"P:QUOR3Devices"}, "c_int"},
    {"quor3_load_model_from_path", {"c_uint64", "c_char_p", "c_char_p"}, "c_int"},
    {"quor3_load_model_from_data", {"c_uint64", "c_void_p", "c_uint64", "c_void_p", "c_uint64"}, "c_int"},
    {"quor3_model_init", {"c_uint64", "P:QUOR3Config"}, "c_int"},
    {"quor3_query", {"c_uint64", "c_int", "c_void_p", "c_uint64"}, "c_int"},
    {"quor3_create_mem", {"c_uint64", "c_uint64", "c_int32", "c_int"}, "P:QUOR3TensorMemory"},
    {"quor3_mem_sync", {"c_uint64", "P:QUOR3TensorMemory", "c_int"}, "c_int"},
    {"quor3_destroy_mem", {"c_uint64", "P:QUOR3TensorMemory"}, "c_int"},
    {"quor3_run", {"c_uint64", "P:QUOR3Tensor", "c_uint32", "P:QUOR3Tensor", "c_uint32"}, "c_int"},
    {"quor3_destroy", {"c_uint64"}, "c_int"},
};

void declare_signature(const Globals &g, py::handle owner, const Signature &signature) {
    py::list argtypes;
    for (const char *a : signature.args) {
        argtypes.append(kind(g, a));
    }
    owner.attr("lib").attr(signature.function).attr("argtypes") = argtypes;
    // The result kind is resolved only after argtypes is set, so a kind that fails to resolve
    // leaves argtypes already declared.
    py::object restype = kind(g, signature.result);
    owner.attr("lib").attr(signature.function).attr("restype") = restype;
}

void declare_runtime_signature(const Globals &g, py::handle owner, const char *function) {
    // Linear search by exact name; a name absent from the table throws logic_error instead of
    // leaving the function undeclared.
    for (const Signature &s : kRuntimeTable) {
        if (std::string(s.function) == function) {
            declare_signature(g, owner, s);
            return;
        }
    }
    throw std::logic_error(std::string("no runtime signature for ") + function);
}

}  // namespace q3

// C signatures of the runtime library functions, declared on a loaded library
// object through the foreign-function facility.  Kinds are named, never held:
// "c_int" is the facility's C int of the calling module, "P:QUOR3Tensor" a
// pointer to the types module's QUOR3Tensor, so each binding declares with
// the types it imported.
#pragma once

#include <initializer_list>

#include "common/globals.hpp"

namespace q3 {

// One C signature: the function's name, its argument kinds and its result kind.
struct Signature {
    const char *function;
    std::initializer_list<const char *> args;
    const char *result;
};

// The eleven functions of the runtime interface, in declaration order.
extern const Signature kRuntimeTable[11];

// `owner.lib.<function>.argtypes = [...]`, then `owner.lib.<function>.restype = ...`:
// each value is made before its target is reached, and `owner.lib` is read
// again for every declaration (a library object may be shared by several
// objects that declare on it).
void declare_signature(const Globals &g, py::handle owner, const Signature &signature);
// One row of the runtime table (the session declares four of them again).
void declare_runtime_signature(const Globals &g, py::handle owner, const char *function);

}  // namespace q3

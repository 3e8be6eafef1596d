// The process state of quor3_runtime: what its calls keep from one call to
// the next, reached as g.state<runtime::State>() (made once by module.cpp).
// Each field says what guards it: the GIL, or a mutex named beside it.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "common/globals.hpp"
#include "kernels/layout.hpp"
#include "runtime/records.hpp"

namespace q3::runtime {

// The descriptor array that run() handed to the library last, with what it
// was made from: the count, the list and the record type.  It is handed over
// again only while every record of the list still holds the same bytes as
// its element (see outputs.cpp), and to one run at a time (`lent` while a
// library call that was handed it runs without the GIL).
struct DescriptorArray {
    py::object array, list, record_type;
    Py_ssize_t count = -1;
    bool lent = false;
    // The records of the list when none of their blocks was found released,
    // and the registry's count of changes before that was looked at: while
    // both hold, the same records name the same live blocks.
    std::vector<py::object> live_records;
    uint64_t live_at = 0;
    void forget() { *this = DescriptorArray(); }
};

// A (zero_point, scale) pair of a dequantisation, compared bit for bit.
struct TableKey {
    long long zero_point;
    double scale;
    bool operator==(const TableKey &o) const;
};

// What NumPy's error modes make of a cast's floating-point errors.
enum class Modes { quiet, warn, may_raise };

// What the warnings module held when set_input_tensor() last judged whether
// a RuntimeWarning could be raised (inputs.cpp): its display function, its
// default action, its filter list and that list's entries, all held, and the
// verdict.  While each is the very same object, so is the verdict.
struct WarningsSeen {
    py::object show, fallback, filters;
    std::vector<py::object> entries;
    bool may_raise = true;
};

// The class for which a method was last found to be the class's own, and its
// version tag then (methods.cpp).
struct OwnMethod {
    py::object type;
    unsigned int tag = 0;
};

struct State : ModuleState {
    // The functions that the class's own methods wrap, taken when the class
    // is made: a method found on an object as one of these, bound to that
    // object, is run here without the call machinery.  Set once at import.
    py::object own_mem_sync, own_get_tensor_shape;
    // The classes seen to give those methods unchanged (the GIL).
    OwnMethod mem_sync_seen, get_tensor_shape_seen;

    // Layouts of the tensor attribute record types seen (the GIL).
    AttrLayouts attr_layouts;
    // Where the memory records of the pointer types seen hold virt_addr (the GIL).
    MemLayouts mem_layouts;

    // run(): the last input and output arrays (the GIL).
    DescriptorArray run_inputs, run_outputs;

    // get_outputs(): dequantisation tables of the pairs seen last, at most 16
    // (the GIL).
    std::vector<std::pair<TableKey, kernels::Dequant>> dequant_tables;

    // set_input_tensor(): NumPy's context variable of its error modes (None:
    // an older NumPy, read every time), the value seen last and its verdict;
    // the warnings module and what it held when last looked at (the GIL).
    std::optional<py::object> modes_variable;
    py::object modes_seen;
    Modes modes_verdict = Modes::may_raise;
    py::object warnings;
    WarningsSeen warnings_seen;

    // run(): the starred call that makes the descriptor arrays (the GIL).
    StarCall star_call;
};

// Takes the functions of the class's own methods (module.cpp, once the class
// has them).
void remember_own_methods(State &state, py::handle cls);

}  // namespace q3::runtime

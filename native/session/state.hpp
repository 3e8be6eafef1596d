// The process state of quor3_session: what its calls and callbacks keep from
// one call to the next, reached as g.state<session::State>() (made once by
// module.cpp).  Each field says what guards it: the GIL, or a mutex named
// beside it.
#pragma once

#include <memory>
#include <vector>

#include "common/globals.hpp"
#include "common/layouts.hpp"

namespace q3::session {

// The members of the module's LLMCallState in the order in which the result
// callback tests them: error, finish, waiting, max new token, stop, normal.
struct CallStates {
    py::object enumeration;  // the class they were read from, held so its identity stays its own
    // The version tags of the class and of its metaclass when they were read
    // (common/internals.hpp); `tagged` false when there were none.
    bool tagged = false;
    unsigned int tag = 0, meta_tag = 0;
    // Without version tags: an Enum subclass, whose members cannot be
    // reassigned, so that they are still read once.
    bool is_enum = false;
    // A member whose value the class computes on each read (a descriptor, a
    // metaclass attribute): then every member is read at every call.
    bool any_volatile = false;
    py::object members[6];
    // When every member is an integer whose equality is the integers' own,
    // an integer state compares by value.
    bool by_value = false;
    long long values[6] = {0};
};

// Where `num_tokens` and `token_ids` lie in the result record that a pointer
// type points to, learnt from the record type's own field descriptions.
struct ResultLayout {
    py::object pointer_type;  // the POINTER(...) type it was learnt from
    bool usable = false;
    Py_ssize_t num_offset = 0, ids_offset = 0;
    layouts::IntKind num_kind, id_kind;
};

// A generation under way (callbacks.cpp).
struct OpenRun;

// A record of the caller's that the library holds for one session, with what
// it reaches (callbacks.cpp).
struct CallersRecord {
    PyObject *session;  // the session object, valid while `watch` lives
    // A weak reference to the session whose callback drops the entry, or the
    // session itself when it takes no weak references.
    py::object watch;
    py::object record;
};

struct State : ModuleState {
    // The call states read last, for the result callback (the GIL).  Replaced
    // whole; a reader that may run interpreter code holds its own share.
    std::shared_ptr<const CallStates> call_states;
    py::object enum_base;  // enum.Enum, once asked for (the GIL)
    // The starred call of run() (the GIL).
    StarCall star_call;
    // The generations under way, innermost last (the GIL): their scopes add
    // and remove themselves, the entries of the default records report to them.
    std::vector<OpenRun *> open_runs;
    // The record that the library was last given for a session when it was
    // the caller's own (the GIL): kept until the library accepts another for
    // that session, the session is destroyed or the session object goes.  The
    // default records are held by the sessions' `default_callback`.
    std::vector<CallersRecord> callers_records;
    py::object forget_session;  // the weak references' callback, made once (the GIL)
    // The layout of every result pointer type seen (the GIL).  Entries are
    // only added, never changed or freed, so a reference to one stays valid
    // while interpreter code runs.
    std::vector<std::unique_ptr<const ResultLayout>> result_layouts;
};

}  // namespace q3::session

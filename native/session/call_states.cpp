// The call-state cache of the result callback: LLMCallState's members read
// once and kept while neither the class, its bases nor its metaclass change.
#include "session/call_states.hpp"

#include "common/internals.hpp"

namespace q3::session {

namespace {

bool integer_equality(py::handle member) {
    if (PyLong_CheckExact(member.ptr())) {
        return true;
    }
    if (!PyLong_Check(member.ptr())) {
        return false;
    }
    py::object int_eq = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))
                            .attr("__eq__");
    return py::object(py::type::handle_of(member).attr("__eq__")).is(int_eq);
}

bool is_enumeration(State &st, py::handle cls) {
    if (!st.enum_base) {
        st.enum_base = py::module_::import("enum").attr("Enum");
    }
    int r = PyType_Check(cls.ptr()) ? PyObject_IsSubclass(cls.ptr(), st.enum_base.ptr()) : 0;
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// `name` as the class `type` or one of its bases defines it, without calling
// a descriptor; null when none does.
py::object defined_in(py::handle type, py::handle name) {
    for (py::handle base : py::reinterpret_borrow<py::tuple>(type.attr(Q3_NAME("__mro__")))) {
        py::object dict = base.attr(Q3_NAME("__dict__"));
        PyObject *value = PyObject_GetItem(dict.ptr(), name.ptr());
        if (value != nullptr) {
            return py::reinterpret_steal<py::object>(value);
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::object();
}

// Whether reading `name` on the class `cls` may give another value each time
// although the class is not changed: the class's own attribute is a
// descriptor, or the metaclass takes part in the lookup.
bool read_varies(py::handle cls, py::handle name) {
    if (!PyType_Check(cls.ptr())) {
        return true;  // any other namespace object: its attribute access is its own
    }
    py::object own = defined_in(cls, name);
    if (!own || Py_TYPE(own.ptr())->tp_descr_get != nullptr) {
        return true;
    }
    py::handle meta = reinterpret_cast<PyObject *>(Py_TYPE(cls.ptr()));
    if (meta.ptr() == reinterpret_cast<PyObject *>(&PyType_Type)) {
        return false;
    }
    py::object lookup = defined_in(meta, Q3_NAME("__getattribute__"));
    py::object types_own = defined_in(reinterpret_cast<PyObject *>(&PyType_Type), Q3_NAME("__getattribute__"));
    return static_cast<bool>(defined_in(meta, name)) || !lookup.is(types_own);
}

// The members of `enumeration` as it gives them now, with what decides how
// long they may be kept.
std::shared_ptr<const CallStates> read_call_states(State &st, py::object enumeration) {
    static const py::handle order[6] = {Q3_NAME("QUORGEN_RUN_ERROR"), Q3_NAME("QUORGEN_RUN_FINISH"),
                                        Q3_NAME("QUORGEN_RUN_WAITING"),
                                        Q3_NAME("QUORGEN_RUN_MAX_NEW_TOKEN_REACHED"), Q3_NAME("QUORGEN_RUN_STOP"),
                                        Q3_NAME("QUORGEN_RUN_NORMAL")};
    auto states = std::make_shared<CallStates>();
    states->enumeration = enumeration;
    states->by_value = true;
    for (int i = 0; i < 6; ++i) {
        states->members[i] = enumeration.attr(order[i]);
        int overflow = 1;
        if (states->by_value && integer_equality(states->members[i])) {
            states->values[i] = PyLong_AsLongLongAndOverflow(states->members[i].ptr(), &overflow);
        }
        states->by_value = states->by_value && overflow == 0;
    }
    // Decided after the reads, which give the class and its metaclass their tags.
    states->tagged = internals::type_version(enumeration.ptr(), states->tag) &&
                     internals::type_version(reinterpret_cast<PyObject *>(Py_TYPE(enumeration.ptr())),
                                             states->meta_tag);
    states->is_enum = !states->tagged && is_enumeration(st, enumeration);
    if (states->tagged || states->is_enum) {
        for (int i = 0; i < 6 && !states->any_volatile; ++i) {
            states->any_volatile = read_varies(enumeration, order[i]);
        }
    }
    return states;
}

// Whether `kept` still gives what `enumeration` would give if read now.
bool still_valid(const CallStates &kept, py::handle enumeration) {
    if (!kept.enumeration.is(enumeration) || kept.any_volatile) {
        return false;
    }
    unsigned int tag = 0, meta_tag = 0;
    if (kept.tagged) {
        return internals::type_version(enumeration.ptr(), tag) && tag == kept.tag &&
               internals::type_version(reinterpret_cast<PyObject *>(Py_TYPE(enumeration.ptr())), meta_tag) &&
               meta_tag == kept.meta_tag;
    }
    // Without tags only an enumeration's members are known not to change.
    return kept.is_enum;
}

}  // namespace

// The states as the module's LLMCallState gives them at this call: the ones
// kept in the module's state while the class is the same object and neither
// it, its bases nor its metaclass has been assigned to since; else read again
// (and kept when they may be).  The reference is to the kept share, which
// interpreter code may replace: a caller that runs any holds its own copy.
const std::shared_ptr<const CallStates> &call_states(const Globals &g) {
    State &st = g.state<State>();
    py::object enumeration = g(Q3_NAME("LLMCallState"));
    if (!st.call_states || !still_valid(*st.call_states, enumeration)) {
        st.call_states = read_call_states(st, enumeration);
    }
    return st.call_states;
}

}  // namespace q3::session

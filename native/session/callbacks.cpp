// The default callbacks: installation, the result callback that collects the
// generated token ids, and the embedding callback that answers embedding
// requests with rows of a half-precision table.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/internals.hpp"
#include "common/layouts.hpp"
#include "common/nogil.hpp"
#include "common/retcode.hpp"
#include "session/call_states.hpp"
#include "session/copy_kernels.hpp"
#include "session/raw.hpp"
#include "session/session.hpp"
#include "session/state.hpp"

namespace q3::session {

namespace {

// Name under which a newly made default record holds the record that the
// library may still call through, until the library has accepted the new one.
constexpr const char *kPrevious = "_previous_record";

// One line on standard output through the print function, as a method calls it.
void print_line(const Globals &g, const char *text) { g(Q3_NAME("print"))(py::str(text)); }

const char *const kBanners[5] = {
    "\n\nError occurred during inference",
    "\n\n--------------------Finished--------------------",
    "\n\nWaiting for UTF-8 encoded character",
    "\n\n--------------Max new token reached-------------",
    "\n\n-----------------------Stop---------------------",
};

// ------------------------------------------------------------ result record
ResultLayout learn_result_layout(py::handle pointer_type) {
    ResultLayout layout;
    layout.pointer_type = py::reinterpret_borrow<py::object>(pointer_type);
    try {
        py::object record_type;
        if (!layouts::pointed_structure(pointer_type, record_type)) {
            return layout;
        }
        const layouts::IntField num = layouts::int_field(record_type, "num_tokens");
        layouts::Field ids;
        if (!num || (num.size == 8 && !num.is_signed) || !layouts::find_field(record_type, "token_ids", ids) ||
            ids.bits != 0 || !layouts::is_pointer_type(ids.type)) {
            return layout;
        }
        layout.num_offset = num.offset;
        layout.num_kind = num;
        layout.ids_offset = ids.offset;
        layout.id_kind = layouts::element_kind(ids.type);
        layout.usable = layout.id_kind.plain;
    } catch (py::error_already_set &) {
        layout.usable = false;
    }
    return layout;
}

const ResultLayout &result_layout(const Globals &g, py::handle pointer_type) {
    std::vector<std::unique_ptr<const ResultLayout>> &seen = g.state<State>().result_layouts;
    for (const auto &layout : seen) {
        if (layout->pointer_type.is(pointer_type)) {
            return *layout;
        }
    }
    seen.push_back(std::make_unique<const ResultLayout>(learn_result_layout(pointer_type)));
    return *seen.back();
}

// Extends the token list by the ids of one normal result, read one at a time
// in index order, in one step.
void extend_by_result(const Globals &g, py::handle token_list, py::handle result_ptr) {
    const ResultLayout &layout = result_layout(g, reinterpret_cast<PyObject *>(Py_TYPE(result_ptr.ptr())));
    std::uintptr_t address = 0;
    py::object ids;
    if (!layout.usable || !layouts::pointer_value(result_ptr, address)) {
        // Any other kind of value: the facility's own field access.
        ids = py::list();
        py::object result = result_ptr.attr("contents");
        py::object token_ids = result.attr("token_ids");
        for (py::handle i : py::module_::import("builtins").attr("range")(result.attr("num_tokens"))) {
            ids.attr("append")(token_ids[i]);
        }
    } else {
        if (address == 0) {
            raw::null_pointer_access();
        }
        const auto *record = reinterpret_cast<const uint8_t *>(address);
        long long n = layouts::read_int(record + layout.num_offset, layout.num_kind);
        const uint8_t *base = nullptr;
        if (n > 0) {
            std::memcpy(&base, record + layout.ids_offset, sizeof base);
            if (base == nullptr) {
                raw::null_pointer_access();
            }
        }
        const size_t step = static_cast<size_t>(layout.id_kind.size);
        if (n <= 1 && PyList_CheckExact(token_list.ptr())) {
            // The common case, one id per result, is one append; no id, nothing.
            if (n == 1 && PyList_Append(token_list.ptr(), layouts::read_pyint(base, layout.id_kind).ptr()) != 0) {
                throw py::error_already_set();
            }
            return;
        }
        py::list read;
        for (long long i = 0; i < n; ++i) {
            read.append(layouts::read_pyint(base + static_cast<size_t>(i) * step, layout.id_kind));
        }
        ids = read;
    }
    if (PyList_CheckExact(token_list.ptr())) {
        // A plain list grows in one step, as its extend does.
        Py_ssize_t end = PyList_GET_SIZE(token_list.ptr());
        if (PyList_SetSlice(token_list.ptr(), end, end, ids.ptr()) != 0) {
            throw py::error_already_set();
        }
    } else {
        token_list.attr("extend")(ids);
    }
}

// ------------------------------------------------------------ embeddings
bool is_native_half(const char *format) {
    if (format == nullptr) {
        return false;
    }
    std::string f(format);
    if (f == "e" || f == "=e" || f == "@e") {
        return true;
    }
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return (first == 1 && f == "<e") || (first == 0 && (f == ">e" || f == "!e"));
}

// The NumPy formulation, for values that the direct path does not take.
py::object numpy_fill(const Globals &g, py::object table, py::object tokens_ptr, py::object num_tokens,
                      py::object embded) {
    py::object np = g("np");
    py::object n = num_tokens * table.attr("shape")[py::int_(1)];
    py::object pointer = g("cast")(embded, g("POINTER")(g("c_uint16")));
    py::object view = np.attr("ctypeslib").attr("as_array")(pointer, py::make_tuple(n));
    view = view.attr("view")(np.attr("float16"));
    py::list tokens;
    for (py::handle i : py::module_::import("builtins").attr("range")(num_tokens)) {
        tokens.append(tokens_ptr[i]);
    }
    py::object rows = table[tokens].attr("ravel")();
    view[py::slice(py::none(), py::none(), py::none())] = rows;
    return py::int_(0);
}

// Token ids of a request, read straight from the library's array when it is a
// pointer to integers; false when it is any other kind of value.
bool read_token_ids(py::handle tokens_ptr, long long count, std::vector<long long> &ids) {
    std::uintptr_t address = 0;
    if (!layouts::pointer_value(tokens_ptr, address)) {
        return false;
    }
    const layouts::IntKind kind = layouts::element_kind(py::type::handle_of(tokens_ptr));
    if (!kind.plain || (kind.size == 8 && !kind.is_signed)) {
        return false;
    }
    ids.resize(static_cast<size_t>(count));
    if (count > 0 && address == 0) {
        raw::null_pointer_access();
    }
    const auto *base = reinterpret_cast<const uint8_t *>(address);
    for (long long i = 0; i < count; ++i) {
        ids[static_cast<size_t>(i)] = layouts::read_int(base + static_cast<size_t>(i) * kind.size, kind);
    }
    return true;
}

// ------------------------------------------------------------ entries
// The library calls a default record through entries made here rather than
// through the bound methods themselves: an exception that leaves a method
// would otherwise be printed and dropped by the foreign-function facility,
// and the library would receive an undefined answer.  An entry catches it,
// hands it to the run under way, and answers -1, which ends the embedding
// request (and with it the run) in the error state.

}  // namespace

struct OpenRun {
    py::object session;
    unsigned long thread = 0;
    py::list kept;  // records that the run may call through
    std::optional<py::error_already_set> caught;
};

namespace {

// The run that an entry of `session` reports to: the innermost run of that
// session, else the innermost run on the calling thread (a record installed
// on another session), else none.
OpenRun *run_of(const State &st, PyObject *session) {
    const std::vector<OpenRun *> &runs = st.open_runs;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if ((*it)->session.ptr() == session) {
            return *it;
        }
    }
    const unsigned long me = PyThread_get_thread_ident();
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if ((*it)->thread == me) {
            return *it;
        }
    }
    return nullptr;
}

// Keeps `record` alive for every run of `session` under way.
void keep_for_open_runs(State &st, PyObject *session, py::handle record) {
    for (OpenRun *run : st.open_runs) {
        if (run->session.ptr() == session) {
            run->kept.append(record);
        }
    }
}

// ------------------------------------------------------------ the caller's records
// What keeps alive the record that `given` hands to the library: the value
// itself (a record, an array of records, or a pointer or reference that holds
// its record), and for a pointer also what it holds now, as the pointer may be
// turned to another record once the library has taken this one.
py::object holder_of(py::handle given) {
    py::object held;
    if (layouts::is_pointer(given) && try_getattr(given, "_objects", held) && PyDict_Check(held.ptr())) {
        return py::make_tuple(given, checked(PyDict_Copy(held.ptr())));
    }
    return py::reinterpret_borrow<py::object>(given);
}

// Takes the entry that `match` picks out of the list; an empty entry when
// none does.  What it holds is released by the caller once the list is whole.
template <class Match>
CallersRecord take_callers_record(State &st, Match match) {
    CallersRecord taken{};
    std::vector<CallersRecord> &entries = st.callers_records;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (match(*it)) {
            taken = std::move(*it);
            entries.erase(it);
            break;
        }
    }
    return taken;
}

// The weak references' callback: the entry of a session object that goes is dropped.
PyObject *forget_session(PyObject *capsule, PyObject *watch) {
    auto *st = static_cast<State *>(PyCapsule_GetPointer(capsule, nullptr));
    take_callers_record(*st, [watch](const CallersRecord &entry) { return entry.watch.ptr() == watch; });
    Py_RETURN_NONE;
}

PyMethodDef forget_session_def = {"forget_session", &forget_session, METH_O, nullptr};

// A weak reference to `session` that drops its entry when it goes; the
// session itself when it takes none.
py::object watch_of(const Globals &g, py::handle session) {
    State &st = g.state<State>();
    if (!st.forget_session) {
        // The state lives as long as the module, which outlives every reference made here.
        py::object state = checked(PyCapsule_New(&st, nullptr, nullptr));
        st.forget_session = checked(PyCFunction_NewEx(&forget_session_def, state.ptr(), nullptr));
    }
    PyObject *watch = PyWeakref_NewRef(session.ptr(), st.forget_session.ptr());
    if (watch == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(session);
    }
    return checked(watch);
}

// Keeps `holder` as the record that the library holds for `session`; the one
// it replaces stays alive for the runs of the session under way.
void keep_callers_record(const Globals &g, py::handle session, py::object holder) {
    State &st = g.state<State>();
    // Made first: making it may run a collection, which may drop entries.
    py::object watch = watch_of(g, session);
    py::object earlier;
    bool found = false;
    for (CallersRecord &entry : st.callers_records) {
        if (entry.session == session.ptr()) {
            earlier = std::move(entry.record);
            entry.record = std::move(holder);
            found = true;
            break;
        }
    }
    if (!found) {
        st.callers_records.push_back(CallersRecord{session.ptr(), std::move(watch), std::move(holder)});
    } else if (earlier) {
        keep_for_open_runs(st, session.ptr(), earlier);
    }
}

}  // namespace

void release_callers_record(const Globals &g, py::handle session) {
    State &st = g.state<State>();
    CallersRecord gone = take_callers_record(
        st, [&session](const CallersRecord &entry) { return entry.session == session.ptr(); });
    if (gone.record) {
        keep_for_open_runs(st, session.ptr(), gone.record);
    }
}

namespace {

// `self` of an entry: (bound method, session, capsule of the module's State).
PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *method = PyTuple_GET_ITEM(self, 0);
    PyObject *answer = PyObject_Vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
    if (answer != nullptr) {
        // The answer reaches the library as a C int; one that is no integer
        // is the callback's error, not an undefined answer.
        PyObject *index = PyNumber_Index(answer);
        Py_DECREF(answer);
        if (index != nullptr) {
            return index;
        }
    }
    const auto *st = static_cast<const State *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(self, 2), nullptr));
    OpenRun *run = st != nullptr ? run_of(*st, PyTuple_GET_ITEM(self, 1)) : nullptr;
    if (run != nullptr && !run->caught) {
        run->caught.emplace();  // takes the error that is set
    } else {
        // Nothing left to raise it (a call made outside a run, or a later
        // error of the same run): reported as the facility reports it.
        PyErr_WriteUnraisable(method);
    }
    return PyLong_FromLong(-1);
}

PyMethodDef entry_def = {"entry", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry)),
                         METH_FASTCALL, nullptr};

// A callback object of `callback_type` that calls `self.<name>` through an entry.
py::object entry_callback(const Globals &g, py::object self, const char *callback_type, const char *name) {
    // The state lives as long as the module, which outlives every record made here.
    py::object state = checked(PyCapsule_New(&g.state<State>(), nullptr, nullptr));
    py::object method = self.attr(name);
    py::tuple bound = py::make_tuple(method, self, state);
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&entry_def, bound.ptr(), nullptr));
    if (!fn) {
        throw py::error_already_set();
    }
    return g(callback_type)(fn);
}

}  // namespace

RunScope::RunScope(const Globals &g, py::object self) : module_(g.state<State>()), run_(new OpenRun) {
    run_->session = self;
    run_->thread = PyThread_get_thread_ident();
    py::object record;
    if (try_getattr(self, "default_callback", record)) {
        run_->kept.append(record);
    }
    module_.open_runs.push_back(run_.get());
}

RunScope::~RunScope() {
    std::vector<OpenRun *> &runs = module_.open_runs;
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        if (*it == run_.get()) {
            runs.erase(it);
            break;
        }
    }
}

void RunScope::raise_caught() {
    if (run_->caught) {
        py::error_already_set error = *run_->caught;
        run_->caught.reset();
        throw error;
    }
}

// ------------------------------------------------------------------ methods
void set_callback(const Globals &g, py::object self, py::object callback, py::object embed_path) {
    py::object ret;
    py::object equal_none = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(callback.ptr(), Py_None, Py_EQ));
    if (!equal_none) {
        throw py::error_already_set();
    }
    if (truth(equal_none)) {
        py::object previous;
        bool had_previous = try_getattr(self, "default_callback", previous);
        self.attr("generate_ids") = py::list();
        py::object record = g("QUORGENCallback")();
        if (had_previous) {
            // The library may still call through the earlier record.
            record.attr(kPrevious) = previous;
        }
        self.attr("default_callback") = record;
        self.attr("default_callback").attr("result_callback") =
            entry_callback(g, self, "LLMResultCallback", "result_callback");
        py::object list_box = g("py_object")(self.attr("generate_ids"));
        self.attr("default_callback").attr("result_userdata") = g("cast")(g("pointer")(list_box), g("c_void_p"));
        py::object np = g("np");
        py::object table = np.attr("fromfile")(embed_path, py::arg("dtype") = np.attr("float16"));
        self.attr("default_callback").attr("embed_callback") =
            entry_callback(g, self, "LLMGetEmbedCallback", "embed_callback");
        py::object table_box = g("py_object")(table);
        self.attr("default_callback").attr("embed_userdata") = g("cast")(g("pointer")(table_box), g("c_void_p"));
        py::object fn = self.attr("lib").attr("quor3_session_set_callback");
        ret = fn(self.attr("session"), self.attr("default_callback"));
        if (!is_nonzero(ret)) {
            // Accepted: the library calls through the new record only from now
            // on, but a run under way may still call through the earlier one
            // (and the ones that it held) until it returns.
            if (had_previous) {
                keep_for_open_runs(g.state<State>(), self.ptr(), previous);
                py::delattr(record, kPrevious);
            }
            release_callers_record(g, self);
        }
    } else {
        py::object fn = self.attr("lib").attr("quor3_session_set_callback");
        ret = fn(self.attr("session"), callback);
        if (!is_nonzero(ret)) {
            // The caller's record, taken by the library: kept for as long as
            // the library may call through it, whatever the caller drops.
            keep_callers_record(g, self, holder_of(callback));
        }
    }
    if (is_nonzero(ret)) {
        fail(g, ret, "QUOR3 session set callback failed. error code: {}");
    }
}

py::object result_callback(const Globals &g, py::object, py::object userdata, py::object result_ptr,
                           py::object state) {
    py::object token_list = raw::unbox(g, userdata);
    const std::shared_ptr<const CallStates> &kept = call_states(g);
    const CallStates *states = kept.get();
    int matched = 6;  // none
    int overflow = 1;
    long long value = PyLong_CheckExact(state.ptr()) ? PyLong_AsLongLongAndOverflow(state.ptr(), &overflow) : 0;
    if (states->by_value && overflow == 0) {
        // Integers compared by value: no interpreter code runs here.
        for (int i = 0; i < 6 && matched == 6; ++i) {
            if (value == states->values[i]) {
                matched = i;
            }
        }
    } else {
        // Held here: a member's equality may run interpreter code, which may
        // replace the kept states.
        const std::shared_ptr<const CallStates> held = kept;
        for (int i = 0; i < 6 && matched == 6; ++i) {
            if (equal(state, held->members[i])) {
                matched = i;
            }
        }
    }
    if (matched < 5) {
        print_line(g, kBanners[matched]);
    } else if (matched == 5) {
        extend_by_result(g, token_list, result_ptr);
    }
    return py::int_(0);
}

py::object embed_callback(const Globals &g, py::object self, py::object userdata, py::object tokens_ptr,
                          py::object num_tokens, py::object embded, py::object length) {
    py::object embed_table = raw::unbox(g, userdata);
    py::object table = embed_table.attr("reshape")(self.attr("vocab_size"), -1);
    py::object dim = table.attr("shape")[py::int_(1)];
    py::object np = g("np");
    py::object itemsize = np.attr("dtype")(np.attr("float16")).attr("itemsize");
    py::object expected_len = num_tokens * dim * itemsize;
    if (!equal(length, expected_len)) {
        print_line(g, "invalid embded path buffer, please confirm that embed.bin is of float16 type.");
        return py::int_(-1);
    }

    // Direct path: rows copied from the table straight into the library's
    // buffer, after every id has been checked as NumPy's row gather checks it.
    layouts::Buffer src;
    int overflow = 1;
    long long count = PyLong_CheckExact(num_tokens.ptr())
                          ? PyLong_AsLongLongAndOverflow(num_tokens.ptr(), &overflow) : 0;
    bool direct = overflow == 0 && PyLong_CheckExact(dim.ptr()) &&
                  (embded.is_none() || PyLong_CheckExact(embded.ptr())) &&
                  src.take(table, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) && src.view.ndim == 2 &&
                  src.view.itemsize == 2 && is_native_half(src.view.format);
    if (count < 0) {
        count = 0;  // no ids: range() of a negative count is empty
    }
    const long long rows = direct ? static_cast<long long>(src.view.shape[0]) : 0;
    const size_t row_bytes = direct ? static_cast<size_t>(src.view.shape[1]) * 2 : 0;
    uint8_t *out = nullptr;
    if (direct) {
        if (embded.is_none() || (out = static_cast<uint8_t *>(PyLong_AsVoidPtr(embded.ptr()))) == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            raw::null_pointer_access();
        }
        const auto *table_begin = static_cast<const uint8_t *>(src.view.buf);
        const uint8_t *table_end = table_begin + src.view.len;
        const size_t out_bytes = static_cast<size_t>(count) * row_bytes;
        if (out < table_end && table_begin < out + out_bytes) {
            direct = false;  // the buffer overlaps the table: NumPy copies the rows first
        }
    }
    std::vector<long long> ids;
    if (!direct || !read_token_ids(tokens_ptr, count, ids)) {
        return numpy_fill(g, table, tokens_ptr, num_tokens, embded);
    }
    std::vector<int64_t> wrapped(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        long long id = ids[i];
        if (id < -rows || id >= rows) {
            throw py::index_error("index " + std::to_string(id) + " is out of bounds for axis 0 with size " +
                                  std::to_string(rows));
        }
        wrapped[i] = id < 0 ? id + rows : id;
    }
    const auto *table_data = static_cast<const uint8_t *>(src.view.buf);
    // The table is held through its buffer and the library waits for the answer.
    without_gil(wrapped.size() * row_bytes,
                [&] { kernels::gather_rows(table_data, row_bytes, wrapped.data(), wrapped.size(), out); });
    return py::int_(0);
}

}  // namespace q3::session

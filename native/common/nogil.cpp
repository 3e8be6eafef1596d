#include "common/nogil.hpp"

#include <unistd.h>

#include "common/capi.hpp"

namespace q3 {
namespace {

// The rest of a thread that the interpreter has ended: no Python, no
// unwinding, no lock held; the process's exit takes it down.
[[noreturn]] void park() {
    for (;;) {
        pause();
    }
}

// call(), a call into the interpreter's C API, which throws no C++ exception
// of its own: what leaves it as one is the forced unwind of pthread_exit, with
// which the interpreter ends this thread as it takes the GIL back while
// finalising.  The thread stays parked here instead.  (Caught as `...`: the
// unwind is no C++ object, so a handler naming its type would bind a
// reference to null.)
template <class Call>
auto or_park(Call &&call) -> decltype(call()) {
    try {
        return call();
    } catch (...) {
        park();
    }
}

}  // namespace

namespace nogil {

PyThreadState *give_up() { return PyEval_SaveThread(); }

void take_back(PyThreadState *saved) {
    or_park([&] { PyEval_RestoreThread(saved); });
}

}  // namespace nogil

py::object call_vector(py::handle f, PyObject *const *args, size_t n) {
    return checked(or_park([&] { return PyObject_Vectorcall(f.ptr(), args, n, nullptr); }));
}

py::object call_python_kw(py::handle f, py::handle args, py::handle kwargs) {
    return checked(or_park([&] { return PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()); }));
}

}  // namespace q3

#include "common/nogil.hpp"

#include <unistd.h>

#include "common/capi.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define Q3_FORCED_UNWIND abi::__forced_unwind
#endif

namespace q3 {
namespace {

// The rest of a thread that the interpreter has ended: no Python, no
// unwinding, no lock held; the process's exit takes it down.
[[noreturn]] void park() {
    for (;;) {
        pause();
    }
}

// call(); a thread that the interpreter ends inside it (pthread_exit, as it
// takes the GIL back while the interpreter finalises) stays parked here.
template <class Call>
auto or_park(Call &&call) -> decltype(call()) {
#ifdef Q3_FORCED_UNWIND
    try {
        return call();
    } catch (Q3_FORCED_UNWIND &) {
        park();
    }
#else
    return call();
#endif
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

#include "common/nogil.hpp"

#include <unistd.h>
#include <unwind.h>

namespace q3 {
namespace {

// The rest of a thread that the interpreter has ended: no Python, no
// unwinding, no lock held; the process's exit takes it down.
[[noreturn]] void park() {
    for (;;) {
        pause();
    }
}

}  // namespace

namespace nogil {

PyThreadState *give_up() { return PyEval_SaveThread(); }

void take_back(PyThreadState *saved) { PyEval_RestoreThread(saved); }

}  // namespace nogil

}  // namespace q3

// The unwinder's entry into every frame of these modules that has cleanups or
// handlers, wrapped at link time (-Wl,--wrap=__gxx_personality_v0).  While the
// interpreter finalises, it ends a thread that takes the GIL back with
// pthread_exit, whose forced unwind may start anywhere that thread gives the
// GIL up: where the modules take it back themselves, in the facility's call of
// a library function, in NumPy, in the bytecode of a function that the
// modules call.  Before the first cleanup of the modules' own frames runs
// (each drops Python references, which it must not do without the GIL), the
// thread is parked for good.  Every other unwind goes on as it would.
extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                           _Unwind_Exception *, _Unwind_Context *);

extern "C" _Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                           _Unwind_Exception_Class kind,
                                                           _Unwind_Exception *exception,
                                                           _Unwind_Context *context) {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    if ((actions & _UA_FORCE_UNWIND) != 0 && finalizing) {
        q3::park();
    }
    return __real___gxx_personality_v0(version, actions, kind, exception, context);
}

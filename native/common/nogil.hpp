// Running without the GIL: the one place where the bindings give it up and
// take it back.
//
//   without_gil(bytes, work)  work(), with the GIL given up while it runs when
//                             it moves `bytes` or more (kUnlockedBytes), else
//                             with the GIL held; kWaits for work that waits on
//                             other threads and always runs without it
//
// Two ways out of such a region are made safe:
//   - an exception thrown by the work is caught while the GIL is given up and
//     thrown again once it is held, so it is translated with the thread state
//     in place;
//   - the interpreter ends a thread that takes the GIL back while it
//     finalises (pthread_exit, which unwinds with a forced-unwind exception),
//     here or wherever else the thread gave the GIL up (a library call
//     through the foreign-function facility, a child process, NumPy).
//     Unwinding through the bindings' frames would drop Python references
//     and run cleanups without the GIL, so the thread is parked instead, by
//     the unwinder's entry into the bindings' frames (nogil.cpp): it blocks,
//     holding nothing, until the process exits.  The interpreter waits for no
//     such (daemon) thread.
// The bindings give the GIL up nowhere else.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace q3 {
namespace py = pybind11;

// Copies of fewer bytes keep the GIL: giving it up and taking it back would
// cost more than the copy itself.  One threshold for every data path.
constexpr size_t kUnlockedBytes = size_t(64) << 10;

// The `bytes` of work that waits for other threads (they may need the GIL).
constexpr size_t kWaits = SIZE_MAX;

namespace nogil {

// PyEval_SaveThread.
PyThreadState *give_up();

// PyEval_RestoreThread (a thread that the interpreter ends meanwhile is
// parked, see above).
void take_back(PyThreadState *saved);

}  // namespace nogil

template <class Work>
auto without_gil(size_t bytes, Work &&work) -> decltype(work()) {
    using Result = decltype(work());
    if (bytes < kUnlockedBytes) {
        return work();
    }
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    PyThreadState *saved = nogil::give_up();
    try {
        if constexpr (std::is_void_v<Result>) {
            work();
        } else {
            result.emplace(work());
        }
    } catch (...) {
        error = std::current_exception();
    }
    nogil::take_back(saved);
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

}  // namespace q3

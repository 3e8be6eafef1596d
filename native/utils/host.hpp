// The pieces of Python's own statement semantics that the utilities need
// beyond common/globals.hpp: the exception being handled inside an `except`
// block, and `try`/`finally`.  With them each function below reads like the
// Python it behaves as, down to the __context__ of the errors it raises.
#pragma once

#include "common/globals.hpp"

#include <utility>

namespace q3::utils {

// While alive, `error` is the exception being handled, what sys.exc_info()
// reports inside `except`; an error raised meanwhile gets it as __context__.
class Handling {
public:
    explicit Handling(const py::error_already_set &error);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *trace_ = nullptr;
};

// try: return body()  finally: cleanup()
// An error of body() is being handled while cleanup() runs, and an error of
// cleanup() replaces it, as in Python.
template <typename Body, typename Cleanup>
py::object run_finally(Body &&body, Cleanup &&cleanup) {
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set &error) {
        {
            Handling handling(error);
            cleanup();
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    return result;
}

}  // namespace q3::utils

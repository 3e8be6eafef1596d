// The few pieces of Python's own statement semantics that the utilities need:
// reading a module global, the exception being handled inside an `except`
// block, and `try`/`finally`.  With them each function below reads like the
// Python it behaves as, down to the __context__ of the errors it raises.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qu {
namespace py = pybind11;

// `name` as Python code of the module with globals `g` reads it at call time:
// the module's globals, then the builtins; NameError when neither has it.
py::object global(const py::dict &g, const char *name);

// Python's truth test of `value`; an error of the test passes.
bool truth(py::handle value);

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

}  // namespace qu

// The one interpreter the modules live in.
//
// A module initialises once per process, and only in the main interpreter:
// its process state (the module's state struct, the names it caches) holds
// objects of the interpreter it initialised in, which must outlive every
// use, and before 3.12 the binding layer takes the GIL back through the
// thread's main-interpreter thread state, which waits forever for the GIL
// that a sub-interpreter of the same thread holds.  An import in a
// sub-interpreter (a web server's default for each application) therefore
// fails with ImportError, whether or not the main interpreter has imported
// the module.  A function or method that reaches another interpreter all the
// same (an object passed behind the interpreters' backs) raises RuntimeError
// before it touches anything, as the interpreter's own operations that a
// sub-interpreter cannot run (os.fork, a child's preexec_fn) do: the call is
// no import, and ImportError would name the wrong step.
#pragma once

#include <Python.h>

namespace q3 {

// Whether the calling thread runs in the main interpreter.
bool in_main_interpreter();

// For a module's entry point: true in the main interpreter; in any other,
// false with ImportError set for module `name`.
bool main_interpreter_import(const char *name);

// For every function and method of the modules, before it touches anything:
// false, with RuntimeError set, outside the main interpreter.
bool main_interpreter_call();

}  // namespace q3

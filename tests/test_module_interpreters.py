"""The modules live in the main interpreter only.

An import in a sub-interpreter (what a web server gives each application by
default) fails with ImportError, whether it comes first or after the main
interpreter's, and leaves the main interpreter's import working; a function
or method that reaches a sub-interpreter all the same raises RuntimeError.
Each case runs in a fresh interpreter with a time limit, so that a deadlock
shows as a failure.  The sub-interpreters are the interpreter's own test
facility's (`_testcapi.run_in_subinterp`: a fresh sub-interpreter sharing
the GIL, as the web servers make them), which every supported version has."""
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("_testcapi")

TIME_LIMIT = 60  # seconds; each case needs about one


# The child's means: `in_sub(code)` runs `code` in a fresh sub-interpreter,
# where (as in the main interpreter, after `exec(OUTCOME)`) `outcome(f)`
# prints what calling f gave: its result or its error.
PRELUDE = """
import _testcapi, importlib, sys

OUTCOME = '''
def outcome(f):
    try:
        print("returned", repr(f()), flush=True)
    except BaseException as e:
        print("raised", type(e).__name__, e, flush=True)
'''
exec(OUTCOME)

def in_sub(code):
    assert _testcapi.run_in_subinterp(OUTCOME + code) == 0
"""


def run_child(code):
    """The lines that `code` prints, run after PRELUDE in a fresh interpreter."""
    try:
        done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired as e:
        done = e
    if isinstance(done, subprocess.TimeoutExpired):
        pytest.fail("no answer within {} s (deadlocked); printed so far: {!r}".format(TIME_LIMIT, done.stdout))
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# module -> a call that works in the main interpreter once the module is
# imported, and what it prints
WORKING = {
    "quor3_runtime": ("m.QUOR3Runtime(None).quor_init()", "returned 0"),
    "quor3_session": ("m.QUOR3Session.query_lora(None)", "returned None"),
    "quor_utils": ("m.version_compare('1.2.3', '1.10.0')", "returned -1"),
}


@pytest.mark.parametrize("main_first", [False, True], ids=["first-import-in-sub", "main-imported-first"])
@pytest.mark.parametrize("module", sorted(WORKING))
def test_an_import_in_a_sub_interpreter_fails_and_the_main_one_still_works(module, main_first):
    name = "quor3lite.api." + module
    call, answer = WORKING[module]
    lines = run_child("""
        name = {name!r}
        if {main_first}:
            importlib.import_module(name)
        in_sub("import importlib; outcome(lambda: importlib.import_module({name!r}))")
        m = importlib.import_module(name)
        outcome(lambda: {call})
        # taken out of sys.modules and imported again: still whole
        del sys.modules[name]
        m = importlib.import_module(name)
        outcome(lambda: {call})
    """.format(name=name, main_first=main_first, call=call))
    assert len(lines) == 3, lines
    assert lines[0].startswith("raised ImportError ") and module in lines[0], lines
    assert lines[1:] == [answer, answer]


# An object of the main interpreter that reaches a sub-interpreter behind the
# interpreters' backs (here by its address): what makes it in the main
# interpreter, the call made of it in both interpreters, and what the call
# prints in the main one.
CALLS = {
    # the reported hang: a failing child's error path
    "module-function": ("from quor3lite.api.quor_utils import exec_command as target",
                        "target(['sh', '-c', 'echo fault >&2; exit 3'])", "returned (3, 'fault\\n')"),
    "class-construction": ("from quor3lite.api.quor3_runtime import QUOR3Runtime as target",
                           "target(None)", "returned <quor3lite.api.quor3_runtime.QUOR3Runtime object"),
    "method": ("from quor3lite.api.quor3_runtime import QUOR3Runtime; target = QUOR3Runtime(None).quor_init",
               "target()", "returned 0"),
    "per-token-method": ("from quor3lite.api.quor3_session import QUOR3Session as target",
                         "target.result_callback(None, None, None, None)", "raised ValueError NULL pointer access"),
}


@pytest.mark.parametrize("made, call, in_main", CALLS.values(), ids=CALLS.keys())
def test_a_call_from_a_sub_interpreter_raises_and_leaves_the_main_one_working(made, call, in_main):
    lines = run_child("""
        {made}
        in_sub("import ctypes\\n"
               "target = ctypes.cast(%d, ctypes.py_object).value\\n"
               "outcome(lambda: {call})" % id(target))
        outcome(lambda: {call})
    """.format(made=made, call=call))
    assert len(lines) == 2, lines
    assert lines[0].startswith("raised RuntimeError ") and "sub-interpreter" in lines[0], lines
    assert lines[1].startswith(in_main), lines

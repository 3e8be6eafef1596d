"""Each binding reads the names it uses as a method of its module reads a
global: from the module's namespace at the moment of the call, then from the
builtins, and NameError when neither has it."""
import contextlib

import pytest

from quor3lite.api import quor3_runtime, quor3_session, quor_utils


def make_runtime(runtime):
    return quor3_runtime.QUOR3Runtime(None)


def make_session(runtime):
    return quor3_session.QUOR3Session(runtime.lib, runtime.context)


def run_command(runtime):
    return quor_utils.exec_command("true")


@contextlib.contextmanager
def without(module, name):
    """The module's namespace without `name`, restored afterwards in its own
    order (other tests check the order in which the modules bind their names)."""
    namespace = vars(module)
    saved = dict(namespace)
    del namespace[name]
    try:
        yield
    finally:
        namespace.clear()
        namespace.update(saved)


@pytest.mark.parametrize("module, name, call", [
    pytest.param(quor3_runtime, "CDLL", make_runtime, id="runtime-constructor"),
    pytest.param(quor3_session, "c_int", make_session, id="session-signatures"),
    pytest.param(quor_utils, "tempfile", run_command, id="utils-exec"),
])
def test_a_name_missing_from_the_module_raises_name_error(runtime, module, name, call):
    with without(module, name), pytest.raises(NameError, match=rf"^name '{name}' is not defined$"):
        call(runtime)


def test_a_module_name_comes_before_the_builtin_of_that_name(tmp_path, monkeypatch):
    opened = []

    def fake_open(path, mode):
        opened.append((path, mode))
        return open(path, mode)

    target = tmp_path / "dump.txt"
    monkeypatch.setattr(quor_utils, "open", fake_open, raising=False)
    quor_utils.dump_stdout_str("abc", str(target))
    assert opened == [(str(target), "a+")]
    monkeypatch.undo()
    quor_utils.dump_stdout_str("def", str(target))  # the builtin again
    assert opened == [(str(target), "a+")]
    assert target.read_text() == "abcdef"

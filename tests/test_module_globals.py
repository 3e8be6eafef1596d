"""Each binding reads the names it uses as a method of its module reads a
global: from the module's namespace at the moment of the call, then from the
builtins, and NameError when neither has it."""
import pytest

from quor3lite.api import quor3_runtime, quor3_session, quor_utils


@pytest.fixture
def without():
    """`without(module, name)`: the module lacks `name` until the test ends; its
    namespace is then restored in its own order (other tests check the order)."""
    saved = []

    def remove(module, name):
        saved.append((module, dict(vars(module))))
        delattr(module, name)
    yield remove
    for module, names in reversed(saved):
        namespace = vars(module)
        namespace.clear()
        namespace.update(names)


def make_runtime(runtime):
    return quor3_runtime.QUOR3Runtime(None)


def make_session(runtime):
    return quor3_session.QUOR3Session(runtime.lib, runtime.context)


def run_command(runtime):
    return quor_utils.exec_command("true")


@pytest.mark.parametrize("module, name, call", [
    pytest.param(quor3_runtime, "CDLL", make_runtime, id="runtime-constructor"),
    pytest.param(quor3_session, "c_int", make_session, id="session-signatures"),
    pytest.param(quor_utils, "tempfile", run_command, id="utils-exec"),
])
def test_a_name_missing_from_the_module_raises_name_error(runtime, without, module, name, call):
    without(module, name)
    with pytest.raises(NameError, match=rf"^name '{name}' is not defined$"):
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
    monkeypatch.delattr(quor_utils, "open")
    quor_utils.dump_stdout_str("def", str(target))  # the builtin again
    assert opened == [(str(target), "a+")]
    assert target.read_text() == "abcdef"

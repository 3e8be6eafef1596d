"""exec_command and exec_adb_command: argument vectors, stream selection,
decoding, errors and the temporary file that takes the child's standard error."""
import os
import subprocess
import sys
import tempfile
import types

import pytest

from quor3lite.api import quor_utils

DECODE_ERROR = "Execute command decode returncode error"
GBK_TEXT = "中文输出"
GBK_ONLY = GBK_TEXT.encode("gbk")  # not valid UTF-8
NEITHER = b"ok \x80\xff"  # valid in neither codec


@pytest.fixture
def child(tmp_path):
    """child(out, err, status): argument vector of a program that writes the
    bytes `out` and `err` to its standard output and error, then exits."""
    # A shell's printf with every byte as an octal escape: a program that starts
    # at once, also where the interpreter itself runs under emulation.
    def octal(data):
        return "".join("\\%03o" % b for b in data)

    def make(out=b"", err=b"", status=0):
        return ["/bin/sh", "-c", 'printf "$1"; printf "$2" >&2; exit "$3"', "child",
                octal(out), octal(err), str(status)]

    return make


@pytest.fixture
def argv_tool(tmp_path):
    """Path of an executable (no spaces in it) that prints each of its arguments
    followed by a NUL byte (a shell script: it starts at once, also where the
    interpreter runs under emulation)."""
    tool = tmp_path / "tool"
    tool.write_text('#!/bin/sh\nfor a in "$@"; do printf \'%s\\000\' "$a"; done\n')
    tool.chmod(0o755)
    assert " " not in str(tool)
    return str(tool)


def run_args(result):
    status, text = result
    assert status == 0 and (text.endswith("\0") or text == "")
    return text.split("\0")[:-1]


@pytest.fixture
def temp_files(monkeypatch):
    """Every temporary file that exec_command creates, kept alive so that a
    missing close shows as an open file instead of being hidden by collection."""
    made = []

    def temporary_file(*args, **kwargs):
        f = tempfile.TemporaryFile(*args, **kwargs)
        made.append(f)
        return f

    monkeypatch.setattr(quor_utils, "tempfile", types.SimpleNamespace(TemporaryFile=temporary_file))
    yield made
    for f in made:
        f.close()


# ---------------------------------------------------------------- argument vectors
@pytest.mark.parametrize(
    "tail, expected",
    [
        ("a  b", ["a", "b"]),  # runs of spaces give no empty argument
        ("a b ", ["a", "b"]),  # nor do spaces at the end
        ("a\tb c\n", ["a\tb", "c\n"]),  # tabs and line ends are no separators
        ("", []),
    ],
)
def test_text_split_at_single_spaces(argv_tool, tail, expected):
    assert run_args(quor_utils.exec_command(f"  {argv_tool} {tail}")) == expected


class ArgList(list):
    pass


@pytest.mark.parametrize("kind", [list, ArgList])
def test_list_runs_as_given(argv_tool, kind):
    cmd = kind([argv_tool, "", " a  b ", "c"])
    assert run_args(quor_utils.exec_command(cmd)) == ["", " a  b ", "c"]


@pytest.mark.parametrize(
    "use_shell, expected",
    [
        (True, ["a  b"]),
        (1, ["a  b"]),
        ("yes", ["a  b"]),
        (False, ["'a", "b'"]),
        (0, ["'a", "b'"]),
        (None, ["'a", "b'"]),
        ("", ["'a", "b'"]),
    ],
)
def test_shell_only_when_use_shell_is_true(argv_tool, use_shell, expected):
    result = quor_utils.exec_command(cmd=f"{argv_tool} 'a  b'", use_shell=use_shell)
    assert run_args(result) == expected


def test_shell_interprets_the_text():
    assert quor_utils.exec_command("printf '%s-' x y | tr x z; exit 0", True) == (0, "z-y-")


# ---------------------------------------------------------------- streams and decoding
@pytest.mark.parametrize(
    "out, err, status, expected",
    [
        (b"one line\n", b"", 0, (0, "one line\n")),
        (b"a\r\nb\n\n", b"noise\n", 0, (0, "a\r\nb\n\n")),  # untrimmed; stderr not returned
        (b"", b"", 0, (0, "")),
        (b"dropped\n", b"failed\n", 3, (3, "failed\n")),  # stdout of a failed child dropped
        (b"", b"", 1, (1, "")),
        ("é".encode(), b"", 0, (0, "é")),  # UTF-8 is tried first (these bytes are GBK too)
        (GBK_ONLY, b"", 0, (0, GBK_TEXT)),
        (b"", GBK_ONLY, 2, (2, GBK_TEXT)),
        (NEITHER, GBK_ONLY, 4, (4, GBK_TEXT)),  # only the selected stream is decoded
    ],
)
def test_status_and_text_of_the_selected_stream(child, out, err, status, expected):
    result = quor_utils.exec_command(child(out, err, status))
    assert type(result) is tuple
    assert result == expected


@pytest.mark.parametrize(
    "out, err, status, handled",  # handled: what the first decoding ran under
    [(NEITHER, b"", 0, type(None)), (b"fine", NEITHER, 5, subprocess.CalledProcessError)],
)
def test_undecodable_output_raises_with_gbk_error_as_context(child, temp_files, out, err, status,
                                                            handled):
    with pytest.raises(Exception) as info:
        quor_utils.exec_command(child(out, err, status))
    error = info.value
    assert type(error) is Exception
    assert error.args == (DECODE_ERROR,)
    assert error.__cause__ is None and not error.__suppress_context__
    gbk_error = error.__context__
    assert isinstance(gbk_error, UnicodeDecodeError) and gbk_error.encoding == "gbk"
    assert gbk_error.object == NEITHER
    utf8_error = gbk_error.__context__
    assert isinstance(utf8_error, UnicodeDecodeError) and utf8_error.encoding == "utf-8"
    assert type(utf8_error.__context__) is handled
    assert [f.closed for f in temp_files] == [True]


def test_callers_handled_exception_is_left_as_it_was(child):
    try:
        raise KeyError("outer")
    except KeyError as e:
        outer = e
        with pytest.raises(Exception, match=DECODE_ERROR) as info:
            quor_utils.exec_command(child(b"", NEITHER, 1))
        assert sys.exc_info()[1] is outer
        assert quor_utils.exec_command(child(b"", b"e", 1)) == (1, "e")
        assert sys.exc_info()[1] is outer
    # The chain ends where Python's would: the child's failure arose under `outer`.
    failure = info.value.__context__.__context__.__context__
    assert isinstance(failure, subprocess.CalledProcessError) and failure.__context__ is outer
    assert sys.exc_info() == (None, None, None)


# ---------------------------------------------------------------- errors that pass unchanged
class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def host_error_of_empty_vector():
    """The child-process facility's own error kind and text for an empty vector."""
    try:
        subprocess.check_output([])
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("an empty argument vector was accepted")


EMPTY_VECTOR = host_error_of_empty_vector()


@pytest.mark.parametrize(
    "cmd, use_shell, kind, text",
    [
        ("", False, *EMPTY_VECTOR),
        ("   ", False, *EMPTY_VECTOR),
        ([], False, *EMPTY_VECTOR),
        (("true",), False, AttributeError, "'tuple' object has no attribute 'split'"),
        (None, False, AttributeError, "'NoneType' object has no attribute 'split'"),
        ("true", BadTruth(), ZeroDivisionError, "no truth"),
        ("/nonexistent/program arg", False, FileNotFoundError, None),
    ],
)
def test_errors_pass_and_temp_file_is_closed(temp_files, cmd, use_shell, kind, text):
    with pytest.raises(kind) as info:
        quor_utils.exec_command(cmd, use_shell)
    assert type(info.value) is kind
    if text is not None:
        assert str(info.value) == text
    assert [f.closed for f in temp_files] == [True]


def test_only_decoding_errors_lead_to_gbk(temp_files, monkeypatch):
    # Output that has no decode at all: its AttributeError passes, no GBK attempt.
    fake = types.SimpleNamespace(check_output=lambda *args, **kwargs: "already text",
                                 CalledProcessError=subprocess.CalledProcessError)
    monkeypatch.setattr(quor_utils, "subprocess", fake)
    with pytest.raises(AttributeError, match="decode"):
        quor_utils.exec_command(["anything"])
    assert [f.closed for f in temp_files] == [True]


def test_temp_file_failure_starts_no_child(monkeypatch):
    def no_temp_file():
        raise OSError("no space")

    def no_child(*args, **kwargs):
        raise AssertionError("child started")

    monkeypatch.setattr(quor_utils, "tempfile", types.SimpleNamespace(TemporaryFile=no_temp_file))
    monkeypatch.setattr(quor_utils, "subprocess", types.SimpleNamespace(check_output=no_child))
    with pytest.raises(OSError, match="no space"):
        quor_utils.exec_command(["true"])


def test_no_descriptor_left_open(child):
    cmds = [child(b"out\n"), child(b"", b"err\n", 7), child(NEITHER)]
    quor_utils.exec_command(cmds[0])  # lets the first call's one-time set-up happen
    before = sorted(os.listdir("/proc/self/fd"))
    for _ in range(20):
        for cmd in cmds:
            try:
                quor_utils.exec_command(cmd)
            except Exception as e:
                assert str(e) == DECODE_ERROR
    assert sorted(os.listdir("/proc/self/fd")) == before


# ---------------------------------------------------------------- device-bridge commands
@pytest.mark.parametrize(
    "device_id, cmd, expected",
    [
        (None, "shell  ls -l ", ["shell", "ls", "-l"]),
        ("0123ab", "devices", ["-s", "0123ab", "devices"]),
        ("", "shell ls", ["-s", "shell", "ls"]),  # the empty id is an id too
        ("dev 2", "devices", ["-s", "dev", "2", "devices"]),
    ],
)
def test_adb_command_line(argv_tool, device_id, cmd, expected):
    assert run_args(quor_utils.exec_adb_command(argv_tool, device_id, cmd)) == expected


def test_adb_path_with_space_and_keywords(argv_tool):
    result = quor_utils.exec_adb_command(cmd="x", device_id=None, adb_path=f"{argv_tool} pre")
    assert run_args(result) == ["pre", "x"]


def test_adb_never_uses_the_shell(argv_tool):
    assert run_args(quor_utils.exec_adb_command(argv_tool, None, "a;b $HOME")) == ["a;b", "$HOME"]


def test_adb_returns_what_exec_command_returns(child, monkeypatch):
    seen = []

    def fake_exec_command(*args, **kwargs):
        seen.append((args, kwargs))
        return "anything"

    monkeypatch.setattr(quor_utils, "exec_command", fake_exec_command)
    assert quor_utils.exec_adb_command("adb", "d1", "shell ls") == "anything"
    assert seen == [(("adb -s d1 shell ls",), {})]


@pytest.mark.parametrize(
    "adb_path, device_id, cmd, text",
    [
        ("adb", 5, "devices", 'can only concatenate str (not "int") to str'),
        (None, None, "devices", "unsupported operand type(s) for +: 'NoneType' and 'str'"),
        ("adb", "d1", b"devices", 'can only concatenate str (not "bytes") to str'),
    ],
)
def test_adb_non_text_fails_before_any_child(temp_files, monkeypatch, adb_path, device_id, cmd, text):
    monkeypatch.setattr(quor_utils, "subprocess", None)
    with pytest.raises(TypeError) as info:
        quor_utils.exec_adb_command(adb_path, device_id, cmd)
    assert str(info.value) == text
    assert temp_files == []

"""quor_utils at import, QUORFileType and its suffixes, version_compare and the dump files."""
import enum
import io
import pickle
import subprocess
import tempfile

import pytest

from quor3lite.api import quor_utils
from quor3lite.api.quor_utils import QUORFileType

FUNCTIONS = [
    "init_dump_file",
    "dump_stdout_str",
    "version_compare",
    "fetch_quor_file_extension",
    "exec_command",
    "exec_adb_command",
]


def test_import_binds_names_in_order():
    own = [n for n in vars(quor_utils) if not n.startswith("__")]
    assert own == ["Enum", "subprocess", "tempfile", "QUORFileType", *FUNCTIONS]
    assert quor_utils.Enum is enum.Enum
    assert quor_utils.subprocess is subprocess
    assert quor_utils.tempfile is tempfile
    for name in FUNCTIONS:
        assert getattr(quor_utils, name).__module__ == "quor3lite.api.quor_utils"


def test_file_type_is_a_plain_enumeration():
    assert issubclass(QUORFileType, enum.Enum) and not issubclass(QUORFileType, int)
    assert (QUORFileType.__module__, QUORFileType.__qualname__) == ("quor3lite.api.quor_utils", "QUORFileType")
    assert [(m.name, m.value) for m in QUORFileType] == [
        ("model", 1), ("data", 2), ("quantize", 3), ("quantize_cfg", 4)]
    assert QUORFileType(3) is QUORFileType.quantize
    assert QUORFileType.model != 1
    # Found again by module and qualified name.
    assert pickle.loads(pickle.dumps(QUORFileType.data)) is QUORFileType.data


# ---------------------------------------------------------------- file kinds
OtherKind = enum.Enum("OtherKind", [("model", 1)])


@pytest.mark.parametrize(
    "file_type, suffix",
    [
        (QUORFileType.model, ".json"),
        (QUORFileType.data, ".data"),
        (QUORFileType.quantize, ".quantize"),
        (QUORFileType.quantize_cfg, ".quantization.cfg"),
        (1, None),
        ("model", None),
        (OtherKind.model, None),
        (None, None),
    ],
)
def test_suffix_of_each_kind(file_type, suffix):
    assert quor_utils.fetch_quor_file_extension(file_type=file_type) == suffix


class EqualTo:
    """Equal to the members named in `equal`; records each comparison."""

    def __init__(self, *equal):
        self.equal, self.seen = equal, []

    def __eq__(self, other):
        self.seen.append(other.name)
        return other.name in self.equal


def test_first_equal_member_wins_and_comparisons_stop():
    probe = EqualTo("data", "quantize")
    assert quor_utils.fetch_quor_file_extension(probe) == ".data"
    assert probe.seen == ["model", "data"]


class Incomparable:
    def __eq__(self, other):
        raise RuntimeError("cannot compare")


def test_comparison_error_passes():
    with pytest.raises(RuntimeError, match="cannot compare"):
        quor_utils.fetch_quor_file_extension(Incomparable())


# ---------------------------------------------------------------- versions
@pytest.mark.parametrize(
    "ver1, ver2, expected",
    [
        ("1.2.3", "1.2.3", 0),
        ("1.2.4", "1.2.3", 1),
        ("1.2.3", "1.10.0", -1),  # numbers, not texts
        ("1.100.0", "2.0.0", 0),  # parts of 100 or more carry into the next part
        ("1.2.300", "1.5.0", 0),
        ("1.2.301", "1.5.0", 1),
        ("1.02.3", "1.2.3", 0),
        (" 1.2.+3 ", "1.2.3", 0),  # as int() takes blanks and signs
        ("-1.0.0", "0.0.0", -1),
        ("123456789012345678901234567890.0.0", "1.0.0", 1),  # no overflow
    ],
)
def test_version_order(ver1, ver2, expected):
    assert quor_utils.version_compare(ver1, ver2) == expected
    assert quor_utils.version_compare(ver2=ver1, ver1=ver2) == -expected


@pytest.mark.parametrize(
    "ver1, ver2, kind, text",
    [
        ("1.2", "1.2.3", ValueError, "not enough values to unpack (expected 3, got 2)"),
        ("1.2.3.4", "1.2.3", ValueError, "too many values to unpack (expected 3)"),
        ("1..3", "1.2.3", ValueError, "invalid literal for int() with base 10: ''"),
        # Both texts are split and unpacked before any part is converted ...
        ("1.x.3", "1.2", ValueError, "not enough values to unpack (expected 3, got 2)"),
        ("a.b.c", "1.2.3.4", ValueError, "too many values to unpack (expected 3)"),
        ("1.2.3", 7, AttributeError, "'int' object has no attribute 'split'"),
        # ... then the parts of ver1 first, in the order major, minor, revision.
        ("1.x.y", "z.2.3", ValueError, "invalid literal for int() with base 10: 'x'"),
        ("1.2.3", "1.2.q", ValueError, "invalid literal for int() with base 10: 'q'"),
        (None, "1.2", AttributeError, "'NoneType' object has no attribute 'split'"),
    ],
)
def test_version_errors_in_order(ver1, ver2, kind, text):
    with pytest.raises(kind) as info:
        quor_utils.version_compare(ver1, ver2)
    assert type(info.value) is kind
    assert str(info.value) == text


# ---------------------------------------------------------------- dump files
def test_init_dump_file_empties_or_creates(tmp_path):
    existing = tmp_path / "old.txt"
    existing.write_text("old content\n")
    missing = tmp_path / "new.txt"
    assert quor_utils.init_dump_file(str(existing)) is None
    assert quor_utils.init_dump_file(filepath=missing) is None
    assert existing.read_text() == "" and missing.read_text() == ""


def test_dump_appends_without_separator(tmp_path):
    path = tmp_path / "dump.txt"
    assert quor_utils.dump_stdout_str("first", str(path)) is None
    quor_utils.dump_stdout_str(file_path=path, text="second\n")
    assert path.read_text() == "firstsecond\n"
    quor_utils.init_dump_file(path)
    quor_utils.dump_stdout_str("third", path)
    assert path.read_text() == "third"


@pytest.fixture
def opened(monkeypatch):
    """Every file the dump functions open, kept alive so a missing close shows."""
    files = []

    def recording_open(*args, **kwargs):
        f = io.open(*args, **kwargs)
        files.append(f)
        return f

    monkeypatch.setattr(quor_utils, "open", recording_open, raising=False)
    yield files
    for f in files:
        f.close()


@pytest.mark.parametrize("text", [b"bytes", 42, None])
def test_dump_of_non_text_creates_closes_and_raises(tmp_path, opened, text):
    path = tmp_path / "dump.txt"
    with pytest.raises(TypeError):
        quor_utils.dump_stdout_str(text, path)
    assert path.read_text() == ""
    assert [(f.mode, f.closed) for f in opened] == [("a+", True)]


def test_files_are_closed_after_use(tmp_path, opened):
    path = tmp_path / "dump.txt"
    quor_utils.init_dump_file(path)
    quor_utils.dump_stdout_str("x", path)
    assert [(f.mode, f.closed) for f in opened] == [("w+", True), ("a+", True)]


@pytest.mark.parametrize("call", [
    lambda p: quor_utils.init_dump_file(p),
    lambda p: quor_utils.dump_stdout_str("x", p),
])
def test_missing_directory_raises(tmp_path, call):
    with pytest.raises(FileNotFoundError):
        call(tmp_path / "no" / "dir.txt")

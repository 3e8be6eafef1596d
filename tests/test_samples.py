"""The sample files that the installed package writes, and its version."""
import importlib.metadata
import pathlib
import subprocess
import sys

import pytest

import quor3lite
from quor3lite.api import quor3_types
from quor3lite.sim import samples

REPO = pathlib.Path(__file__).resolve().parents[1]


def run(args, cwd):
    proc = subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=str(cwd))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_module_command_writes_every_sample(tmp_path):
    out = run(["-m", "quor3lite.sim.samples", "--out", str(tmp_path / "data")], tmp_path)
    names = sorted(p.name for p in (tmp_path / "data").iterdir())
    assert names == sorted([n + ".q3m" for n in samples.MODELS] + ["embed.bin"])
    assert "embed: " in out and "(256 x 16 float16)" in out
    table = (tmp_path / "data" / "embed.bin").read_bytes()
    assert table == samples.embed_table().tobytes() and len(table) == 256 * 16 * 2


@pytest.mark.parametrize("tool, wanted", [
    ("gen_models.py", [n + ".q3m" for n in samples.MODELS]),
    ("gen_llm.py", ["embed.bin"]),
])
def test_repository_tools_write_the_package_samples(tool, wanted, tmp_path):
    run([str(REPO / "tools" / tool), "--out", str(tmp_path / "tool")], tmp_path)
    samples.write_models(tmp_path / "pkg")
    samples.write_llm_data(tmp_path / "pkg")
    assert sorted(p.name for p in (tmp_path / "tool").iterdir()) == sorted(wanted)
    for name in wanted:
        assert (tmp_path / "tool" / name).read_bytes() == (tmp_path / "pkg" / name).read_bytes(), name


@pytest.mark.parametrize("name", list(samples.MODELS))
def test_every_sample_model_loads_and_runs(name, tmp_path, sim):
    from quor3lite.api.quor3_runtime import QUOR3Runtime
    path = samples.write_models(tmp_path)[name]
    rt = QUOR3Runtime("sim")
    assert rt.quor_init() == 0
    try:
        assert rt.load_model_from_path(path, None) == 0
        assert rt.model_init(quor3_types.QUOR3Config()) == 0
        rt.creat_tensor()
        assert rt.run() == 0
        assert len(rt.get_outputs()) == rt.get_io_num()[1] >= 1
    finally:
        assert rt.release() == 0


def test_table_sizes_from_the_command_line(tmp_path):
    run(["-m", "quor3lite.sim.samples", "--out", str(tmp_path), "--vocab-size", "32", "--embed-dim", "4"], tmp_path)
    assert (tmp_path / "embed.bin").read_bytes() == samples.embed_table(32, 4).tobytes()


def test_version_is_the_package_metadata_version():
    assert quor3lite.__version__ == importlib.metadata.version("quor3lite")
    assert all(part.isdigit() for part in quor3lite.__version__.split("."))

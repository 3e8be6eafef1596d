"""The README's Python blocks run exactly as written, in a fresh folder with
the sample files that the README's own generator command writes.  A `print`
line whose comment reads `# TEXT: note` must print TEXT."""
import pathlib
import re
import subprocess
import sys

import pytest

README = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README, flags=re.S | re.M)
GENERATOR = re.search(r"^python (-m quor3lite\.sim\.samples .*)$", README, flags=re.M)


def expected_prints(block):
    """The texts that the block's commented print lines promise."""
    return [m.group(1) for m in re.finditer(r"^print\(.*\)\s+# ([^:\n]+):", block, flags=re.M)]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    assert GENERATOR, "the README shows no sample generator command"
    where = tmp_path_factory.mktemp("readme")
    proc = subprocess.run([sys.executable, *GENERATOR.group(1).split()], cwd=str(where), capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    return where


def test_the_readme_shows_an_inference_and_a_generation():
    assert len(BLOCKS) >= 2
    assert any("get_outputs()" in b and "release()" in b for b in BLOCKS)
    assert any("QUOR3Session" in b and "generate_ids" in b and "destroy()" in b for b in BLOCKS)


def test_the_readme_shows_a_generation_with_the_callers_own_callbacks():
    wanted = ("QUORGENCallback(", "LLMResultCallback(", "LLMGetEmbedCallback(", "set_callback(record, None)",
              "special_eos_id", "max_new_tokens=")
    assert any(all(name in b for name in wanted) for b in BLOCKS)


@pytest.mark.parametrize("block", BLOCKS, ids=["block{}".format(i + 1) for i in range(len(BLOCKS))])
def test_python_block_runs_as_written(block, folder):
    proc = subprocess.run([sys.executable, "-c", block], cwd=str(folder), capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""  # no warning or error line of the package either
    lines = [line.strip() for line in proc.stdout.splitlines()]
    for text in expected_prints(block):
        assert text.strip() in lines, (text, proc.stdout)

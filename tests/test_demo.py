"""The demo runs from start to end on the sample files and prints what a
reader can follow: every return code with its meaning, figures marked as the
simulated NPU's, generated ids as readable bytes."""
import pathlib
import re
import subprocess
import sys

from quor3lite.sim import samples

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"
sys.path.insert(0, str(DEMO.parent))
from demo_generation import render  # noqa: E402


def test_demo_runs_and_explains_its_output(tmp_path):
    samples.write_models(tmp_path)
    samples.write_llm_data(tmp_path)
    proc = subprocess.run([sys.executable, str(DEMO), str(tmp_path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    codes = re.findall(r"^    (?:quor_init|load_model_from_\w+\(.*?\)|model_init|run|set_chat_template|destroy_tensor|"
                       r"release): (.*)$", out, flags=re.M)
    assert len(codes) == 10 and set(codes) == {"0 (success)"}, out
    assert "from bytes in memory" in out  # the second load says why it is there
    timed = [line for line in out.splitlines() if re.search(r"\d (ms|tokens/s)\b", line)]
    assert len(timed) == 2 and all("simulated NPU" in line for line in timed), timed
    shown = re.search(r"^    as bytes of the simulated tokenizer: (.*)$", out, flags=re.M).group(1)
    assert shown.isascii() and shown.isprintable() and "\ufffd" not in out


def test_render_keeps_printable_bytes_and_escapes_the_rest():
    assert render([72, 105, 0, 10, 92, 127, 255, 300]) == "Hi\\x00\\x0a\\x5c\\x7f\\xff<300>"

"""Interpreter exit while daemon threads are inside the modules' calls.

The interpreter ends a daemon thread that takes the GIL back while it
finalises; a thread inside one of the modules' calls at that moment must not
take the process down with it.  Each case runs in a child process (a crash
shows as a failure), several times, since where the threads are at exit is a
matter of timing."""
import platform
import subprocess
import sys

import pytest

from quor3lite.sim.samples import model_text

# 1x3x128x128 float32: 192 KiB per tensor, so the copies in and out of the
# blocks run without the GIL.
MODEL = ("input x dtype=float32 layout=NCHW shape=1,3,128,128\n"
         "output y dtype=float32 layout=NCHW shape=1,3,128,128\nop relayout y x\n")

SCRIPT = """
import sys, threading, time
import numpy as np
from quor3lite.api import quor3_types, quor_utils
from quor3lite.api.quor3_runtime import QUOR3Runtime

call, model = sys.argv[1], sys.argv[2]
image = np.ones((1, 3, 128, 128), np.float32)
steps = {
    "set_input_tensor": lambda rt: rt.set_input_tensor([image], ["NCHW"]),
    "get_outputs": lambda rt: rt.get_outputs(),
    "exec_command": lambda rt: quor_utils.exec_command("true"),
}

def loop(rt):
    while True:
        steps[call](rt)

for _ in range(4):
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 0 and rt.load_model_from_path(model, None) == 0
    assert rt.model_init(quor3_types.QUOR3Config()) == 0
    rt.creat_tensor()
    threading.Thread(target=loop, args=(rt,), daemon=True).start()
time.sleep(0.2)
print("exiting", flush=True)
"""

EMULATED = platform.machine() in ("aarch64", "arm64")  # the aarch64 legs run under qemu-user
RUNS = 8 if EMULATED else 24
# Debian 11's CPython 3.9 for arm64: about one exit in 25 of the exec_command
# case waits forever for logging's module lock (seen only there; an open fault).
HANGS_IN_LOGGING = EMULATED and sys.version_info[:2] == (3, 9)


@pytest.mark.parametrize("call", ["set_input_tensor", "get_outputs",
                                  pytest.param("exec_command", marks=pytest.mark.skipif(
                                      HANGS_IN_LOGGING, reason="Debian 11's arm64 CPython 3.9: an exit may wait "
                                      "forever for logging's module lock while threads run exec_command"))])
def test_exit_with_daemon_threads_inside_a_call(tmp_path, call):
    """Several processes at once, so that the threads meet the exit at many
    different places (inside a library call, a copy, NumPy, the bytecode of a
    function that the call runs)."""
    model = tmp_path / "image.q3m"
    model.write_text(model_text(MODEL))
    children = [subprocess.Popen([sys.executable, "-c", SCRIPT, call, str(model)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    outcomes = []
    for child in children:
        out, err = child.communicate(timeout=120)
        outcomes.append((child.returncode, out, err[-2000:]))
    assert [(status, out) for status, out, _ in outcomes] == [(0, "exiting\n")] * RUNS, outcomes

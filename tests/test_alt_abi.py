"""The bindings learn every record layout, enumeration value, result code and
the library path from the types module: placed in a package whose types module
describes the alternative library build, they work unchanged."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import quor3lite.api as api_pkg
from conftest import alt_library

HERE = pathlib.Path(__file__).resolve().parent
INSTALLED = pathlib.Path(api_pkg.__file__).resolve().parent

SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    import numpy as np
    from quor3lite.api import quor3_types as t
    from quor3lite.api.quor3_runtime import QUOR3Runtime

    models = sys.argv[1]
    sim = ctypes.CDLL(t.LIBQUOR3RT_PATH)
    sim.quor3sim_journal.restype = ctypes.c_char_p
    sim.quor3sim_reset()
    sim.quor3sim_journal_enable(1)
    rt = QUOR3Runtime(None)
    out = {"init": rt.quor_init(0)}
    out["load"] = rt.load_model_from_path(models + "/two_in_one_out.q3m", None)
    out["model_init"] = rt.model_init(t.QUOR3Config())
    out["io"] = list(rt.get_io_num())
    attrs = rt.get_inputs_tensor_attr() + rt.get_outputs_tensor_attr()
    out["shapes"] = [rt.get_tensor_shape(a) for a in attrs]
    out["dtypes"] = [t.quor_dtype_to_numpy_dtype(a.dtype).__name__ for a in attrs]
    out["layouts"] = [t.quor3_get_layout_string(a.layout) for a in attrs]
    out["sizes"] = [a.aligned_size for a in attrs]
    out["cores"] = [a.core_id for a in attrs]
    out["version"] = rt.get_sdk_version()[1:]
    out["devices"] = rt.list_devices().n_devices
    rt.creat_tensor()
    out["blocks"] = [bool(d.mem) and bool(d.mem.contents.virt_addr) for d in rt.inputs + rt.outputs]
    out["bad_query"] = str(rt.get_output_tensor_attr(9).index)
    x = np.arange(48, dtype=np.float32).reshape(1, 3, 4, 4) / 8
    y = np.arange(48, dtype=np.uint8).reshape(1, 3, 4, 4)
    rt.set_input_tensor([x, y], [None, "nchw"])
    out["run"] = rt.run()
    out["sum"] = [o.tolist() for o in rt.get_outputs()]
    out["destroy_tensor_1"] = rt.destroy_tensor()
    for name, data in (("three_outputs", np.linspace(-2, 2, 8, dtype=np.float32).reshape(1, 2, 2, 2)),
                       ("nc1hwc2_in", np.arange(48, dtype=np.float32).reshape(1, 3, 4, 4))):
        rt.load_model_from_path(models + "/" + name + ".q3m", None)
        rt.model_init(t.QUOR3Config())
        rt.creat_tensor()
        rt.set_input_tensor([data], None)
        rt.run()
        out[name] = [[str(o.dtype), o.tolist()] for o in rt.get_outputs()]
        rt.destroy_tensor()
    from quor3lite.api.quor3_session import QUOR3Session
    s = QUOR3Session(rt.lib, rt.context)
    s.set_llm_param({"vocab_size": 256, "max_new_tokens": 6, "special_bos_id": 1})
    s.init()
    s.set_chat_template("sys ", None, "!")
    s.set_callback(None, sys.argv[2])
    s.set_llm_inputs("hello", None)
    ret, counts = s.run()
    out["generation"] = [ret, counts[:2], s.generate_ids]
    s.destroy()
    out["destroy_tensor"] = rt.destroy_tensor()
    out["release"] = rt.release()
    journal = sim.quor3sim_journal().decode().splitlines()
    out["journal"] = [line.split(" ")[0] for line in journal]
    out["query_cmds"] = sorted({f.split("=")[1] for line in journal for f in line.split(" ")
                                if line.startswith("quor3_query") and f.startswith("cmd=")})
    try:  # 2**32 fits a 64-bit device_id field, not a 32-bit one
        out["device_2_32"] = QUOR3Runtime(None).quor_init(2 ** 32)
    except OverflowError:
        out["device_2_32"] = "OverflowError"
    print(json.dumps(out))
""")


def make_package(root, types_file, extra):
    api = root / "quor3lite" / "api"
    api.mkdir(parents=True)
    (root / "quor3lite" / "__init__.py").write_text("")
    (api / "__init__.py").write_text("")
    for so in INSTALLED.glob("quor*.so"):
        shutil.copy(so, api)
    shutil.copy(INSTALLED / "quor3_log.py", api)
    shutil.copy(types_file, api / "quor3_types.py")
    for src, dst in extra:
        (api / dst).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(src, api / dst)
    return root


def run_in(root, models, embed_path):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(models), str(embed_path)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(root)), cwd=str(root))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])  # banners of the default callbacks come first


@pytest.fixture(scope="module")
def both(tmp_path_factory, models, llm_data):
    std = make_package(tmp_path_factory.mktemp("std"), INSTALLED / "quor3_types.py",
                       [(INSTALLED / "libquor3rt.so", "libquor3rt.so")])
    alt = make_package(tmp_path_factory.mktemp("alt"), HERE / "alt_abi" / "quor3_types.py",
                       [(INSTALLED / "quor3_types.py", "_std_types.py"),
                        (alt_library(), "_sim_alt/libquor3rt_alt.so")])
    return run_in(std, models, llm_data.embed_path), run_in(alt, models, llm_data.embed_path)


def test_alternative_layout_gives_the_same_answers(both):
    std, alt = both
    assert std["io"] == [2, 1]
    assert std["generation"][0] == 0 and len(std["generation"][2]) == 6
    for key in ("init", "load", "model_init", "io", "shapes", "dtypes", "layouts", "sizes", "cores", "blocks",
                "bad_query", "run", "sum", "three_outputs", "nc1hwc2_in", "generation", "destroy_tensor",
                "release", "journal", "devices"):
        assert std[key] == alt[key], key
    assert alt["version"] == std["version"] and alt["version"][0]


def test_alternative_values_reach_the_library(both):
    std, alt = both
    assert std["query_cmds"] == ["0", "1", "2", "5"]
    assert alt["query_cmds"] == ["100", "101", "102", "105"]


def test_integer_widths_come_from_the_types_module(both):
    std, alt = both
    assert std["device_2_32"] == "OverflowError"
    assert alt["device_2_32"] == "ALT_ERR_3"  # handed over whole; no such device

"""The simulated NPU runtime library driven directly through ctypes: record
layouts, handle checks, model files, queries, memory blocks, inference
results, the journal and programmed results."""
import ctypes
import importlib
import pathlib
import shutil
import threading
from ctypes import POINTER, byref, c_char_p, c_int, c_int32, c_uint32, c_uint64, c_void_p

import gen_models
import numpy as np
import pytest

from conftest import alt_library
from quor3lite.api import quor3_types as T

HERE = pathlib.Path(__file__).resolve().parent
CODE = {name: int(text) for text, name in T.quor3_runtime_api_ret_code.items()}
Q = T.QUOR3QueryCmd
DT = T.QUOR3TensorType
LAYOUT = T.QUOR3TensorLayout
CACHEABLE = T.QUOR3MemAllocFlags.QUOR3_FLAG_MEMORY_CACHEABLE
TO_DEVICE = T.QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_TO_DEVICE
FROM_DEVICE = T.QUOR3MemSyncMode.QUOR3_MEMORY_SYNC_FROM_DEVICE
MEM_P = POINTER(T.QUOR3TensorMemory)


def declare(lib):
    u64 = c_uint64
    for name, args, res in [
            ("quor3_init", [POINTER(u64), POINTER(T.QUOR3InitExtend)], c_int),
            ("quor3_find_devices", [POINTER(T.QUOR3Devices)], c_int),
            ("quor3_load_model_from_path", [u64, c_char_p, c_char_p], c_int),
            ("quor3_load_model_from_data", [u64, c_void_p, u64, c_void_p, u64], c_int),
            ("quor3_model_init", [u64, POINTER(T.QUOR3Config)], c_int),
            ("quor3_query", [u64, c_int, c_void_p, u64], c_int),
            ("quor3_create_mem", [u64, u64, c_int32, c_int], MEM_P),
            ("quor3_mem_sync", [u64, MEM_P, c_int], c_int),
            ("quor3_destroy_mem", [u64, MEM_P], c_int),
            ("quor3_run", [u64, POINTER(T.QUOR3Tensor), c_uint32, POINTER(T.QUOR3Tensor), c_uint32],
             c_int),
            ("quor3_destroy", [u64], c_int)]:
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, res
    return lib


@pytest.fixture(scope="module")
def lib():
    return declare(ctypes.CDLL(T.LIBQUOR3RT_PATH))


def new_context(lib):
    cell = c_uint64()
    assert lib.quor3_init(byref(cell), None) == 0
    return cell.value


@pytest.fixture
def ctx(lib, sim):
    handle = new_context(lib)
    yield handle
    lib.quor3_destroy(handle)


@pytest.fixture
def load(lib, ctx, models):
    """`load(name)`: the sample model loaded into `ctx` and initialised."""
    def load(name):
        assert lib.quor3_load_model_from_path(ctx, str(models / (name + ".q3m")).encode(), None) == 0
        assert lib.quor3_model_init(ctx, byref(T.QUOR3Config())) == 0
        return ctx
    return load


def counts(lib, ctx):
    num = T.QUOR3InputOutputNum()
    ret = lib.quor3_query(ctx, Q.QUOR3_QUERY_IN_OUT_NUM, byref(num), ctypes.sizeof(num))
    return ret, (num.n_input, num.n_output)


def attr_of(lib, ctx, cmd, index):
    attr = T.QUOR3TensorAttr(index=index)
    assert lib.quor3_query(ctx, cmd, byref(attr), ctypes.sizeof(attr)) == 0
    return attr


def host(mem, size):
    return ctypes.string_at(mem.contents.virt_addr, size)


def put(lib, ctx, mem, data):
    ctypes.memmove(mem.contents.virt_addr, data, len(data))
    assert lib.quor3_mem_sync(ctx, mem, TO_DEVICE) == 0


def model_data(name):
    return gen_models.model_text(gen_models.MODELS[name]).encode()


def load_data(lib, ctx, data):
    return lib.quor3_load_model_from_data(ctx, data, len(data), None, 0)


class Bound:
    """Blocks and descriptors for every tensor of the model loaded in a context."""

    def __init__(self, lib, ctx):
        self.lib, self.ctx = lib, ctx
        n_in, n_out = counts(lib, ctx)[1]
        self.in_attrs = [attr_of(lib, ctx, Q.QUOR3_QUERY_INPUT_ATTR, i) for i in range(n_in)]
        self.out_attrs = [attr_of(lib, ctx, Q.QUOR3_QUERY_OUTPUT_ATTR, i) for i in range(n_out)]
        self.inputs = (T.QUOR3Tensor * max(n_in, 1))()
        self.outputs = (T.QUOR3Tensor * max(n_out, 1))()
        for attrs, descs in ((self.in_attrs, self.inputs), (self.out_attrs, self.outputs)):
            for i, a in enumerate(attrs):
                descs[i].mem = lib.quor3_create_mem(ctx, a.aligned_size, a.core_id, CACHEABLE)
                descs[i].attr = ctypes.pointer(a)

    def run(self, **changed):
        args = dict(inputs=self.inputs, n_in=len(self.in_attrs), outputs=self.outputs,
                    n_out=len(self.out_attrs))
        args.update(changed)
        return self.lib.quor3_run(self.ctx, args["inputs"], args["n_in"], args["outputs"], args["n_out"])

    def infer(self, *arrays):
        """Writes the arrays' bytes to the inputs, garbage to the outputs, runs, and
        returns each output's `size` bytes as the device left them."""
        for i, data in enumerate(arrays):
            put(self.lib, self.ctx, self.inputs[i].mem, np.ascontiguousarray(data).tobytes())
        for i, a in enumerate(self.out_attrs):
            put(self.lib, self.ctx, self.outputs[i].mem, b"\x5a" * a.aligned_size)
        assert self.run() == 0
        out = []
        for i, a in enumerate(self.out_attrs):
            mem = self.outputs[i].mem
            assert self.lib.quor3_mem_sync(self.ctx, mem, FROM_DEVICE) == 0
            out.append(host(mem, a.size))
        return out


# ------------------------------------------------------------------------ record layouts
RECORDS = ["QUOR3InputOutputNum", "QUOR3QuantInfo", "QUOR3TensorAttr", "QUOR3SDKVersion",
           "QUOR3TensorMemory", "QUOR3Tensor", "QUOR3InitExtend", "QUOR3Devices", "QUOR3Config"]


def alt_types(tmp_path, monkeypatch):
    pkg = tmp_path / "alt_abi_pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(T.__file__, pkg / "_std_types.py")
    shutil.copy(HERE / "alt_abi" / "quor3_types.py", pkg / "quor3_types.py")
    monkeypatch.syspath_prepend(str(tmp_path))
    return importlib.import_module("alt_abi_pkg.quor3_types")


@pytest.mark.parametrize("variant", ["std", "alt"])
def test_record_layouts_match_the_types_module(variant, tmp_path, monkeypatch):
    lib_dir = pathlib.Path(T.LIBQUOR3RT_PATH).parent
    if variant == "std":
        types, path = T, lib_dir / "libquor3rt.so"
    else:
        path = alt_library()
        types = alt_types(tmp_path, monkeypatch)
    layout = ctypes.CDLL(str(path)).quor3sim_layout
    layout.restype = c_char_p
    fields, sizes = {}, {}
    for line in layout().decode().splitlines():
        name, a, b = line.split(" ")
        if a == "sizeof":
            sizes[name] = int(b)
        else:
            record, field = name.split(".")
            fields.setdefault(record, {})[field] = (int(a), int(b))
    assert sorted(sizes) == sorted(RECORDS)
    for record in RECORDS:
        cls = getattr(types, record)
        assert sizes[record] == ctypes.sizeof(cls), record
        described = {f[0]: (getattr(cls, f[0]).offset, getattr(cls, f[0]).size) for f in cls._fields_}
        assert fields[record] == described, record


# ------------------------------------------------------------------------ contexts and devices
def test_contexts_are_fresh_handles_that_take_their_blocks_along(lib, sim):
    contexts, blocks = sim.lib.quor3sim_live_contexts(), sim.live_blocks()
    a, b = new_context(lib), new_context(lib)
    assert 0 not in (a, b) and a != b
    mem = lib.quor3_create_mem(a, 64, 0, CACHEABLE)
    assert sim.live_blocks() == blocks + 1
    assert lib.quor3_destroy(a) == 0
    assert (sim.lib.quor3sim_live_contexts(), sim.live_blocks()) == (contexts + 1, blocks)
    c = new_context(lib)
    assert c not in (a, b)
    assert lib.quor3_destroy(a) == CODE["QUOR3_ERR_CTX_INVALID"]
    assert lib.quor3_destroy_mem(a, mem) == CODE["QUOR3_ERR_CTX_INVALID"]
    assert lib.quor3_destroy(b) == lib.quor3_destroy(c) == 0


@pytest.mark.parametrize("devices, device_id, ok", [
    (1, 0, True), (3, 2, True), (1, 1, False), (1, -1, False), (0, 0, False)])
def test_init_on_a_device(lib, sim, devices, device_id, ok):
    sim.set_devices(devices)
    cell = c_uint64(0xABC)
    ret = lib.quor3_init(byref(cell), byref(T.QUOR3InitExtend(device_id=device_id)))
    if ok:
        assert ret == 0 and cell.value != 0xABC
        assert lib.quor3_destroy(cell.value) == 0
    else:
        assert (ret, cell.value) == (CODE["QUOR3_ERR_DEVICE_UNAVAILABLE"], 0xABC)


@pytest.mark.parametrize("n", [0, 1, 3])
def test_find_devices(lib, sim, n):
    sim.set_devices(n)
    devs = T.QUOR3Devices()
    assert lib.quor3_find_devices(byref(devs)) == 0
    assert devs.n_devices == n
    assert [devs.ids[i].value for i in range(n)] == [b"sim%d" % i for i in range(n)]
    assert [devs.types[i].value for i in range(n)] == [b"QUOR3-SIM"] * n
    assert devs.ids[n].value == b""


def test_null_records_are_refused(lib, sim):
    contexts = sim.lib.quor3sim_live_contexts()
    assert lib.quor3_init(None, None) < 0
    assert lib.quor3_find_devices(None) < 0
    assert sim.lib.quor3sim_live_contexts() == contexts


CONTEXT_CALLS = {
    "load_path": lambda lib, h, m: lib.quor3_load_model_from_path(h, m, None),
    "load_data": lambda lib, h, m: load_data(lib, h, model_data("no_inputs")),
    "model_init": lambda lib, h, m: lib.quor3_model_init(h, byref(T.QUOR3Config())),
    "query": lambda lib, h, m: counts(lib, h)[0],
    "mem_sync": lambda lib, h, m: lib.quor3_mem_sync(h, None, TO_DEVICE),
    "destroy_mem": lambda lib, h, m: lib.quor3_destroy_mem(h, None),
    "run": lambda lib, h, m: lib.quor3_run(h, None, 0, None, 0),
    "destroy": lambda lib, h, m: lib.quor3_destroy(h),
}


@pytest.mark.parametrize("released", [False, True])
@pytest.mark.parametrize("call", sorted(CONTEXT_CALLS))
def test_unknown_contexts_are_refused(lib, sim, models, call, released):
    handle = new_context(lib) if released else 0x7777
    if released:
        lib.quor3_destroy(handle)
    path = str(models / "no_inputs.q3m").encode()
    assert CONTEXT_CALLS[call](lib, handle, path) == CODE["QUOR3_ERR_CTX_INVALID"]
    assert not lib.quor3_create_mem(handle, 64, 0, CACHEABLE)


# ------------------------------------------------------------------------ memory blocks
def test_create_mem_hands_out_zeroed_host_memory(lib, ctx):
    mem = lib.quor3_create_mem(ctx, 100, 1, CACHEABLE)
    assert (mem.contents.size, mem.contents.flags) == (100, CACHEABLE)
    assert host(mem, 100) == bytes(100)
    assert not lib.quor3_create_mem(ctx, 0, 0, CACHEABLE)


def test_sync_copies_between_host_and_a_separate_device_copy(lib, ctx):
    mem = lib.quor3_create_mem(ctx, 8, 0, CACHEABLE)
    ctypes.memmove(mem.contents.virt_addr, b"written!", 8)
    assert lib.quor3_mem_sync(ctx, mem, FROM_DEVICE) == 0
    assert host(mem, 8) == bytes(8)  # the device copy was never written
    put(lib, ctx, mem, b"to devic")
    ctypes.memset(mem.contents.virt_addr, 0x41, 8)
    assert lib.quor3_mem_sync(ctx, mem, FROM_DEVICE) == 0
    assert host(mem, 8) == b"to devic"
    assert lib.quor3_mem_sync(ctx, mem, 99) == CODE["QUOR3_ERR_PARAM_INVALID"]


@pytest.mark.parametrize("kind", ["released", "other context", "not handed out", "null"])
def test_blocks_are_checked_against_the_live_table(lib, ctx, sim, kind):
    other = new_context(lib)
    mem = lib.quor3_create_mem(other if kind == "other context" else ctx, 16, 0, CACHEABLE)
    if kind == "released":
        assert lib.quor3_destroy_mem(ctx, mem) == 0
    elif kind == "not handed out":
        mem = ctypes.pointer(T.QUOR3TensorMemory())
    elif kind == "null":
        mem = None
    blocks = sim.live_blocks()
    assert lib.quor3_mem_sync(ctx, mem, TO_DEVICE) == CODE["QUOR3_ERR_MEM_INVALID"]
    assert lib.quor3_destroy_mem(ctx, mem) == CODE["QUOR3_ERR_MEM_INVALID"]
    assert sim.live_blocks() == blocks
    assert lib.quor3_destroy(other) == 0


# ------------------------------------------------------------------------ loading models
def test_model_paths(lib, ctx, models, tmp_path):
    model = str(models / "two_in_one_out.q3m").encode()
    weights = tmp_path / "w.bin"
    weights.write_bytes(b"\0")
    invalid = CODE["QUOR3_ERR_MODEL_INVALID"]
    assert lib.quor3_load_model_from_path(ctx, str(tmp_path / "none.q3m").encode(), None) == invalid
    assert lib.quor3_load_model_from_path(ctx, str(tmp_path).encode(), None) == invalid
    assert lib.quor3_load_model_from_path(ctx, model, str(tmp_path / "none.bin").encode()) == invalid
    assert lib.quor3_load_model_from_path(ctx, None, None) < 0
    assert lib.quor3_load_model_from_path(ctx, model, str(weights).encode()) == 0
    assert counts(lib, ctx) == (0, (2, 1))


VALID = model_data("two_in_one_out").decode()
MALFORMED = [
    ("no magic line", VALID.split("\n", 1)[1]),
    ("other version", VALID.replace("quor3sim-model 1", "quor3sim-model 2")),
    ("missing end", VALID.replace("end\n", "")),
    ("line after end", VALID + "input z dtype=float32 shape=1\n"),
    ("unknown key", VALID.replace("core=1", "colour=1")),
    ("repeated key", VALID.replace("core=1", "core=1 core=1")),
    ("bad number", VALID.replace("shape=1,3,4,4 core=0", "shape=1,3,4,x core=0")),
    ("negative dimension", VALID.replace("shape=1,3,4,4 core=0", "shape=1,-3,4,4 core=0")),
    ("zero dimension", VALID.replace("shape=1,3,4,4 core=0", "shape=1,0,4,4 core=0")),
    ("unknown dtype", VALID.replace("dtype=uint8", "dtype=float64")),
    ("unknown layout", VALID.replace("layout=NHWC", "layout=HWC")),
    ("missing shape", VALID.replace(" shape=1,4,4,3", "")),
    ("repeated name", VALID.replace("input y", "input x")),
    ("aligned size below the data", VALID.replace("aligned=256", "aligned=47")),
    ("op shapes differ", VALID.replace("shape=1,4,4,3", "shape=1,4,4,2")),
    ("op writes an input", VALID.replace("op add sum x y", "op add x x y")),
    ("op reads an output", VALID.replace("op add sum x y", "op add sum sum y")),
    ("op names an unknown tensor", VALID.replace("op add sum x y", "op add sum x z")),
    ("op before its tensors",
     VALID.replace("op add sum x y\n", "").replace("input x", "op add sum x y\ninput x")),
    ("unknown op", VALID.replace("op add", "op mul")),
    ("output written twice", VALID.replace("end\n", "op relayout sum x\nend\n")),
    ("plane below H*W", VALID.replace("layout=NCHW shape=1,3,4,4 core=0",
                                      "layout=NC1HWC2 shape=1,1,4,4,16 plane=15")),
    ("channels beyond C1*C2", VALID.replace("layout=NCHW shape=1,3,4,4 core=0",
                                            "layout=NC1HWC2 shape=1,1,4,4,2 channels=3")),
    ("grouping on a plain layout", VALID.replace("core=0", "core=0 plane=16")),
    ("NC1HWC2 of four dimensions", VALID.replace("layout=NCHW shape=1,3,4,4 core=0",
                                                 "layout=NC1HWC2 shape=1,1,4,4")),
    ("name longer than the record", VALID.replace(" y ", " %s " % ("y" * T.QUOR3_MAX_NAME_LEN))
     .replace("x y\n", "x %s\n" % ("y" * T.QUOR3_MAX_NAME_LEN))),
    ("size beyond the record",
     VALID.replace("aligned=256", "aligned=%d" % 2 ** (8 * T.QUOR3TensorAttr.aligned_size.size))),
    ("NUL byte", VALID.replace("core=1", "core=1\0")),
]


@pytest.mark.parametrize("text", [t for _, t in MALFORMED], ids=[n for n, _ in MALFORMED])
def test_malformed_model_is_refused_and_the_loaded_model_kept(lib, ctx, text):
    assert text != VALID
    assert load_data(lib, ctx, model_data("no_inputs")) == 0
    assert load_data(lib, ctx, text.encode()) == CODE["QUOR3_ERR_MODEL_INVALID"]
    assert counts(lib, ctx) == (0, (0, 1))


def test_every_truncated_buffer_is_refused(lib, ctx):
    data = model_data("two_in_one_out")
    results = {n: lib.quor3_load_model_from_data(ctx, data, n, None, 0) for n in range(len(data) + 1)}
    assert {n for n, r in results.items() if r == 0} == {len(data) - 1, len(data)}  # "end" complete
    assert set(results.values()) == {0, CODE["QUOR3_ERR_MODEL_INVALID"]}


def test_model_buffer_arguments(lib, ctx):
    data = model_data("no_inputs")
    assert lib.quor3_load_model_from_data(ctx, None, 10, None, 0) == CODE["QUOR3_ERR_MODEL_INVALID"]
    assert lib.quor3_load_model_from_data(ctx, data, len(data), None, 4) < 0
    assert lib.quor3_load_model_from_data(ctx, data, len(data), b"wts", 3) == 0


# ------------------------------------------------------------------------ queries
@pytest.mark.parametrize("name, io", [
    ("two_in_one_out", (2, 1)), ("image", (1, 3)), ("nc1hwc2_in", (1, 1)), ("no_inputs", (0, 1)),
    ("three_outputs", (1, 3)), ("quantised_inputs", (2, 1)), ("demo_224", (1, 2))])
def test_sample_models_load_count_and_run(lib, load, name, io):
    ctx = load(name)
    assert counts(lib, ctx) == (0, io)
    assert Bound(lib, ctx).run() == 0


GROUPED_PLANE = 50272  # 224 * 224 pixels + 96 filler slots
ATTRS = [
    ("two_in_one_out", Q.QUOR3_QUERY_INPUT_ATTR, 0, dict(
        name=b"x", dtype=DT.QUOR3_TENSOR_FLOAT32, layout=LAYOUT.QUOR3_TENSOR_NCHW, shape=[1, 3, 4, 4],
        n_elems=48, size=192, aligned_size=192, core_id=0, stride=[192, 64, 16, 4], qnt_type=0)),
    ("two_in_one_out", Q.QUOR3_QUERY_INPUT_ATTR, 1, dict(
        name=b"y", dtype=DT.QUOR3_TENSOR_UINT8, layout=LAYOUT.QUOR3_TENSOR_NHWC, shape=[1, 4, 4, 3],
        n_elems=48, size=48, aligned_size=256, core_id=1, stride=[48, 12, 3, 1])),
    ("image", Q.QUOR3_QUERY_OUTPUT_ATTR, 0, dict(
        name=b"grouped", dtype=DT.QUOR3_TENSOR_INT8, layout=LAYOUT.QUOR3_TENSOR_NC1HWC2,
        shape=[1, 1, 224, 224, 16], n_elems=GROUPED_PLANE * 16, size=GROUPED_PLANE * 16,
        aligned_size=GROUPED_PLANE * 16,
        stride=[GROUPED_PLANE * 16, GROUPED_PLANE * 16, 224 * 16, 16, 1],
        qnt_type=T.QUOR3TensorQntType.QUOR3_TENSOR_QNT_AFFINE_ASYMMETRIC, zero_point=-5,
        scale=np.float32(0.05))),
    ("image", Q.QUOR3_QUERY_OUTPUT_ATTR, 1, dict(
        name=b"half", dtype=DT.QUOR3_TENSOR_FLOAT16, shape=[1, 3, 224, 224], n_elems=150528,
        size=301056, aligned_size=301056)),
    ("nc1hwc2_in", Q.QUOR3_QUERY_INPUT_ATTR, 0, dict(
        shape=[1, 1, 4, 4, 16], n_elems=320, size=1280, aligned_size=1280,
        stride=[1280, 1280, 256, 64, 4])),
    ("no_inputs", Q.QUOR3_QUERY_OUTPUT_ATTR, 0, dict(
        layout=LAYOUT.QUOR3_TENSOR_UNDEFINED, shape=[2, 3], size=24, aligned_size=64, stride=[12, 4])),
]


@pytest.mark.parametrize("name, cmd, index, expected", ATTRS)
def test_attribute_records(lib, load, name, cmd, index, expected):
    ctx = load(name)
    attr = T.QUOR3TensorAttr(index=index)
    attr.shape[15] = 77  # beyond every tensor's dimensions: left alone
    assert lib.quor3_query(ctx, cmd, byref(attr), ctypes.sizeof(attr)) == 0
    seen = dict(name=attr.name, dtype=attr.dtype, layout=attr.layout,
                shape=list(attr.shape[:attr.n_dims]), n_elems=attr.n_elems, size=attr.size,
                aligned_size=attr.aligned_size, core_id=attr.core_id,
                stride=list(attr.stride[:attr.n_stride]), qnt_type=attr.qnt_type,
                zero_point=attr.qnt_info.zero_point, scale=attr.qnt_info.scale)
    assert {k: seen[k] for k in expected} == expected
    assert (attr.index, attr.shape[15]) == (index, 77)


def test_explicit_strides_are_reported_as_given(lib, ctx):
    body = gen_models.MODELS["nc1hwc2_in"].replace("channels=3", "channels=3 strides=5,0,7")
    text = gen_models.model_text(body)
    assert load_data(lib, ctx, text.encode()) == 0
    attr = attr_of(lib, ctx, Q.QUOR3_QUERY_INPUT_ATTR, 0)
    assert list(attr.stride[:attr.n_stride]) == [5, 0, 7]


QUERY_ERRORS = [  # name, command, index, record size (None: no record, size 8)
    ("null record", Q.QUOR3_QUERY_IN_OUT_NUM, 0, None),
    ("count record too small", Q.QUOR3_QUERY_IN_OUT_NUM, 0, ctypes.sizeof(T.QUOR3InputOutputNum) - 1),
    ("attribute record too small", Q.QUOR3_QUERY_INPUT_ATTR, 0, ctypes.sizeof(T.QUOR3TensorAttr) - 1),
    ("version record too small", Q.QUOR3_QUERY_SDK_VERSION, 0, ctypes.sizeof(T.QUOR3SDKVersion) - 1),
    ("unknown command", 99, 0, 1024),
    ("input index out of range", Q.QUOR3_QUERY_INPUT_ATTR, 2, ctypes.sizeof(T.QUOR3TensorAttr)),
    ("output index out of range", Q.QUOR3_QUERY_OUTPUT_ATTR, 1, ctypes.sizeof(T.QUOR3TensorAttr)),
]


@pytest.mark.parametrize("cmd, index, size", [c[1:] for c in QUERY_ERRORS],
                         ids=[c[0] for c in QUERY_ERRORS])
def test_query_errors_leave_the_record_alone(lib, load, cmd, index, size):
    ctx = load("two_in_one_out")
    buf = ctypes.create_string_buffer(b"\xab" * 1024, 1024)
    ctypes.cast(buf, POINTER(T.QUOR3TensorAttr)).contents.index = index
    before = buf.raw
    ret = lib.quor3_query(ctx, cmd, None if size is None else buf, 8 if size is None else size)
    assert ret == CODE["QUOR3_ERR_PARAM_INVALID"]
    assert buf.raw == before


def test_queries_need_a_model_but_not_model_init(lib, ctx, models):
    assert counts(lib, ctx)[0] == CODE["QUOR3_ERR_MODEL_INVALID"]
    attr = T.QUOR3TensorAttr()
    assert lib.quor3_query(ctx, Q.QUOR3_QUERY_OUTPUT_ATTR, byref(attr), ctypes.sizeof(attr)) < 0
    assert lib.quor3_load_model_from_path(ctx, str(models / "three_outputs.q3m").encode(), None) == 0
    assert counts(lib, ctx) == (0, (1, 3))
    assert attr_of(lib, ctx, Q.QUOR3_QUERY_OUTPUT_ATTR, 2).name == b"q"


def test_versions(lib, ctx, sim):
    def query():
        v = T.QUOR3SDKVersion()
        assert lib.quor3_query(ctx, Q.QUOR3_QUERY_SDK_VERSION, byref(v), ctypes.sizeof(v)) == 0
        return v.api_version, v.drv_version

    assert query() == (b"1.6.0", b"0.9.3")
    sim.set_versions(b"\xff\xfe-api", b"x" * 1000)
    assert query() == (b"\xff\xfe-api", b"x" * (T.QUOR3_MAX_VERSION_LEN - 1))
    sim.reset()
    assert query() == (b"1.6.0", b"0.9.3")


# ------------------------------------------------------------------------ run
def spoil(side, i, field, value):
    """Sets one field of descriptor `i` of `side` to value(bound, other context)."""
    return lambda b, o: setattr(getattr(b, side)[i], field, value(b, o))


RUN_ERRORS = {  # name: (spoil the descriptors of two_in_one_out, run arguments, result)
    "too few inputs": (None, dict(n_in=1), "QUOR3_ERR_INPUT_INVALID"),
    "too many outputs": (None, dict(n_out=2), "QUOR3_ERR_OUTPUT_INVALID"),
    "null input array": (None, dict(inputs=None), "QUOR3_ERR_INPUT_INVALID"),
    "null output array": (None, dict(outputs=None), "QUOR3_ERR_OUTPUT_INVALID"),
    "null memory": (spoil("inputs", 1, "mem", lambda b, o: None), {}, "QUOR3_ERR_MEM_INVALID"),
    "memory of another context": (
        spoil("outputs", 0, "mem", lambda b, o: b.lib.quor3_create_mem(o, 4096, 0, CACHEABLE)), {},
        "QUOR3_ERR_MEM_INVALID"),
    "released memory": (lambda b, o: b.lib.quor3_destroy_mem(b.ctx, b.inputs[0].mem), {},
                        "QUOR3_ERR_MEM_INVALID"),
    "null attribute": (spoil("outputs", 0, "attr", lambda b, o: None), {}, "QUOR3_ERR_OUTPUT_INVALID"),
    "memory below the aligned size": (  # input 1 holds 48 bytes of data in 256 aligned bytes
        spoil("inputs", 1, "mem", lambda b, o: b.lib.quor3_create_mem(b.ctx, 255, 1, CACHEABLE)), {},
        "QUOR3_ERR_INPUT_INVALID"),
}


@pytest.mark.parametrize("case", sorted(RUN_ERRORS))
def test_run_refuses_bad_descriptors_and_writes_nothing(lib, load, case):
    ctx = load("two_in_one_out")
    other = new_context(lib)
    bound = Bound(lib, ctx)
    out = ctypes.pointer(bound.outputs[0].mem.contents)  # not a view of the descriptor field
    put(lib, ctx, out, b"\x5a" * 192)
    damage, args, code = RUN_ERRORS[case]
    if damage:
        damage(bound, other)
    assert bound.run(**args) == CODE[code]
    assert lib.quor3_mem_sync(ctx, out, FROM_DEVICE) == 0
    assert host(out, 192) == b"\x5a" * 192
    lib.quor3_destroy(other)


def test_run_needs_an_initialised_model(lib, ctx, models):
    assert lib.quor3_run(ctx, None, 0, None, 0) == CODE["QUOR3_ERR_MODEL_INVALID"]
    assert lib.quor3_load_model_from_path(ctx, str(models / "no_inputs.q3m").encode(), None) == 0
    bound = Bound(lib, ctx)
    assert bound.run() == CODE["QUOR3_ERR_MODEL_INVALID"]
    assert lib.quor3_model_init(ctx, None) == CODE["QUOR3_ERR_PARAM_INVALID"]
    assert lib.quor3_model_init(ctx, byref(T.QUOR3Config())) == 0
    assert lib.quor3_run(ctx, None, 0, bound.outputs, 1) == 0


def test_run_without_inputs_fills_its_output(lib, load):
    (const,) = Bound(lib, load("no_inputs")).infer()
    assert np.frombuffer(const, np.float32).tolist() == [1.5] * 6


def test_add_of_two_layouts_and_element_types(lib, load):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(1, 3, 4, 4)).astype(np.float32)
    y = rng.integers(0, 256, size=(1, 4, 4, 3), dtype=np.uint8)
    (out,) = Bound(lib, load("two_in_one_out")).infer(x, y)
    expected = x + y.transpose(0, 3, 1, 2).astype(np.float32)
    assert np.array_equal(np.frombuffer(out, np.float32).reshape(1, 3, 4, 4), expected)


def quantise(values, zp, scale, dtype):
    info = np.iinfo(dtype)
    q = np.rint(values.astype(np.float64) / np.float64(np.float32(scale))) + zp
    return np.clip(q, info.min, info.max).astype(dtype)


def test_image_relayouts(lib, load):
    rng = np.random.default_rng(2)
    x = rng.normal(0, 4, size=(1, 3, 224, 224)).astype(np.float32)
    x[0, 0, 0, :6] = [2.5, 3.5, -0.5, 300.0, -7.0, 1e6]  # ties to even, saturation
    grouped, half, as_bytes = Bound(lib, load("image")).infer(x)

    planes = np.zeros((1, 1, GROUPED_PLANE, 16), np.int8)  # filler slots and channels are 0
    planes[0, 0, :224 * 224, :3] = quantise(x, -5, 0.05, np.int8)[0].reshape(3, -1).T
    assert np.array_equal(np.frombuffer(grouped, np.int8).reshape(planes.shape), planes)
    with np.errstate(over="ignore"):
        expected_half = x.astype(np.float16)
    assert np.array_equal(np.frombuffer(half, np.uint16), expected_half.view(np.uint16).ravel())
    nhwc = np.clip(np.rint(x), 0, 255).astype(np.uint8).transpose(0, 2, 3, 1)
    assert np.array_equal(np.frombuffer(as_bytes, np.uint8).reshape(nhwc.shape), nhwc)


def test_grouped_input_is_read_without_its_filler(lib, load):
    x = np.arange(48, dtype=np.float32).reshape(1, 3, 4, 4)
    packed = np.full((1, 1, 20, 16), -99.0, np.float32)  # filler slots and channels hold garbage
    packed[0, 0, :16, :3] = x[0].reshape(3, 16).T
    (plain,) = Bound(lib, load("nc1hwc2_in")).infer(packed)
    assert np.array_equal(np.frombuffer(plain, np.float32).reshape(x.shape), x)


def test_half_and_int8_rounding(lib, load):
    x = np.array([0.25, 0.75, 1.25, -100.0, 100.0, 65520.0, 2049.0, 1e-7], np.float32)
    x = x.reshape(1, 2, 2, 2)
    copy, nhwc, q = Bound(lib, load("three_outputs")).infer(x)
    assert np.array_equal(np.frombuffer(copy, np.float32).reshape(x.shape), x)
    with np.errstate(over="ignore"):  # 65520 -> inf, 2049 -> 2048, 1e-7 subnormal
        half = x.astype(np.float16).transpose(0, 2, 3, 1)
    assert np.array_equal(np.frombuffer(nhwc, np.uint16), half.view(np.uint16).ravel())
    assert np.frombuffer(q, np.int8).tolist() == [3, 5, 5, -128, 127, 127, 127, 3]


def test_add_dequantises_int8_and_widens_half(lib, load):
    q = np.arange(-128, 127, 14, dtype=np.int8)[:18].reshape(1, 2, 3, 3)
    h = np.linspace(-3, 3, 18).astype(np.float16).reshape(1, 2, 3, 3)
    (out,) = Bound(lib, load("quantised_inputs")).infer(q, h)
    expected = ((q.astype(np.float64) - 3) * 0.5 + h.astype(np.float64)).astype(np.float32)
    assert np.array_equal(np.frombuffer(out, np.float32).reshape(q.shape), expected)


# ------------------------------------------------------------------------ journal
def test_journal_lines(lib, sim, tmp_path, models):
    path = tmp_path / "my model \u00e9.q3m"
    shutil.copy(models / "two_in_one_out.q3m", path)
    cell = c_uint64()
    lib.quor3_init(byref(cell), byref(T.QUOR3InitExtend(device_id=0)))
    ctx = cell.value
    lib.quor3_load_model_from_path(ctx, str(path).encode(), None)
    lib.quor3_model_init(ctx, byref(T.QUOR3Config(core_mask=3)))
    bound = Bound(lib, ctx)
    bound.run()
    mem = bound.inputs[0].mem
    lib.quor3_mem_sync(ctx, mem, FROM_DEVICE)
    lib.quor3_find_devices(None)
    lib.quor3_destroy_mem(ctx, mem)
    lib.quor3_destroy(ctx)

    c = hex(ctx)
    descriptors = (bound.inputs[0], bound.inputs[1], bound.outputs[0])
    mems = [hex(ctypes.addressof(d.mem.contents)) for d in descriptors]
    escaped = str(tmp_path).replace(" ", "\\x20") + "/my\\x20model\\x20\\xc3\\xa9.q3m"
    assert sim.lines() == [
        "quor3_init cell=%s ext.device_id=0 ctx=%s ret=0" % (hex(ctypes.addressof(cell)), c),
        "quor3_load_model_from_path ctx=%s path=%s weight=null ret=0" % (c, escaped),
        "quor3_model_init ctx=%s cfg.core_mask=3 cfg.priority=0 cfg.flags=0 ret=0" % c,
        "quor3_query ctx=%s cmd=0 size=8 ret=0" % c,
        "quor3_query ctx=%s cmd=1 size=432 index=0 ret=0" % c,
        "quor3_query ctx=%s cmd=1 size=432 index=1 ret=0" % c,
        "quor3_query ctx=%s cmd=2 size=432 index=0 ret=0" % c,
        "quor3_create_mem ctx=%s size=192 core=0 flags=1 mem=%s" % (c, mems[0]),
        "quor3_create_mem ctx=%s size=256 core=1 flags=1 mem=%s" % (c, mems[1]),
        "quor3_create_mem ctx=%s size=192 core=0 flags=1 mem=%s" % (c, mems[2]),
        "quor3_run ctx=%s n_in=2 n_out=1 in0.mem=%s in0.index=0 in1.mem=%s in1.index=1 "
        "out0.mem=%s out0.index=0 ret=0" % (c, mems[0], mems[1], mems[2]),
        "quor3_mem_sync ctx=%s mem=%s mode=2 ret=0" % (c, mems[0]),
        "quor3_find_devices devs=null ret=%d" % CODE["QUOR3_ERR_PARAM_INVALID"],
        "quor3_destroy_mem ctx=%s mem=%s ret=0" % (c, mems[0]),
        "quor3_destroy ctx=%s ret=0" % c,
    ]


def test_journal_of_data_loads_and_null_arguments(lib, ctx, sim):
    data = model_data("no_inputs")
    sim.clear()
    lib.quor3_load_model_from_data(ctx, data, len(data), None, 0)
    lib.quor3_init(byref(c_uint64()), None)
    lib.quor3_model_init(ctx, None)
    lib.quor3_query(ctx, Q.QUOR3_QUERY_IN_OUT_NUM, None, 8)
    lines = sim.lines()
    assert lines[0].startswith("quor3_load_model_from_data ctx=%s data=0x" % hex(ctx))
    assert lines[0].endswith(" len=%d weight=null weight_len=0 ret=0" % len(data))
    assert " ext=null " in lines[1]
    refused = CODE["QUOR3_ERR_PARAM_INVALID"]
    assert lines[2:] == ["quor3_model_init ctx=%s cfg=null ret=%d" % (hex(ctx), refused),
                         "quor3_query ctx=%s cmd=0 buf=null size=8 ret=%d" % (hex(ctx), refused)]
    lib.quor3_destroy(int(sim.calls("quor3_init")[0]["ctx"], 16))


GENERATION = """
import ctypes, sys
import numpy as np
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime
from quor3lite.api.quor3_session import QUOR3Session
rt = QUOR3Runtime(None)
rt.quor_init()
rt.load_model_from_path(sys.argv[1], None)
rt.model_init(T.QUOR3Config())
rt.creat_tensor()
s = QUOR3Session(rt.lib, rt.context)
s.set_llm_param({"vocab_size": 256, "max_new_tokens": 4})
s.init()
s.set_callback(None, sys.argv[2])
s.set_llm_inputs("hi", None)
for _ in range(int(sys.argv[3])):
    rt.set_input_tensor([np.ones((1, 3, 4, 4), np.float32), np.ones((1, 4, 4, 3), np.uint8)], None)
    assert rt.run() == 0 and len(rt.get_outputs()) == 1
    assert s.run()[0] == 0
s.destroy()
rt.release()
journal = ctypes.CDLL(T.LIBQUOR3RT_PATH)
journal.quor3sim_journal.restype = ctypes.c_char_p
print(len(journal.quor3sim_journal()))
"""


def test_journal_is_off_in_a_program_that_does_not_switch_it_on(models, llm_data):
    import subprocess
    import sys
    proc = subprocess.run([sys.executable, "-c", GENERATION, str(models / "two_in_one_out.q3m"),
                           llm_data.embed_path, "3"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "0"


@pytest.fixture
def journal_off(sim):
    sim.lib.quor3sim_journal_enable(0)
    yield
    sim.lib.quor3sim_journal_enable(1)


def test_long_runs_with_the_journal_off_hold_nothing(loaded, opened, sim, journal_off):
    rt = loaded("two_in_one_out")
    rt.creat_tensor()
    s = opened(max_new_tokens=8)
    s.set_llm_inputs("a prompt", None)
    live = (sim.lib.quor3sim_live_contexts(), sim.live_blocks(), sim.lib.quor3sim_live_sessions())
    x, y = np.ones((1, 3, 4, 4), np.float32), np.ones((1, 4, 4, 3), np.uint8)
    for _ in range(300):
        rt.set_input_tensor([x, y], None)
        assert rt.run() == 0
        rt.get_outputs()
        assert s.run()[0] == 0
    assert sim.lines() == []
    assert (sim.lib.quor3sim_live_contexts(), sim.live_blocks(), sim.lib.quor3sim_live_sessions()) == live
    sim.lib.quor3sim_journal_enable(1)
    assert s.run()[0] == 0
    assert sim.names() == ["quor3_session_run", "quor3_session_query_state"]
    rt.destroy_tensor()


# ------------------------------------------------------------------------ programmed results
def test_program_skips_then_covers_count_calls(lib, load, sim):
    ctx = load("two_in_one_out")
    sim.program("quor3_query", -9, count=2, skip=1)
    sim.clear()
    assert [counts(lib, ctx) for _ in range(4)] == [(0, (2, 1)), (-9, (0, 0)), (-9, (0, 0)), (0, (2, 1))]
    assert [(c["ret"], c.get("programmed")) for c in sim.calls("quor3_query")] == [
        ("0", None), ("-9", "1"), ("-9", "1"), ("0", None)]


@pytest.mark.parametrize("perform", [False, True])
def test_programmed_call_does_its_work_only_when_asked(lib, load, sim, perform):
    ctx = load("two_in_one_out")
    sim.program("quor3_query", -1, perform=perform)
    assert counts(lib, ctx) == (-1, (2, 1) if perform else (0, 0))


@pytest.mark.parametrize("perform", [False, True])
def test_programmed_null_block(lib, ctx, sim, perform):
    blocks = sim.live_blocks()
    sim.program("quor3_create_mem", 0, perform=perform)
    assert not lib.quor3_create_mem(ctx, 64, 0, CACHEABLE)
    assert sim.live_blocks() == blocks + perform
    assert sim.calls("quor3_create_mem")[-1]["mem"] == "null"
    assert lib.quor3_create_mem(ctx, 64, 0, CACHEABLE)


def test_programs_refuse_bad_requests(sim):
    program = sim.lib.quor3sim_program
    assert program(b"quor3_nothing", 0, 1, -1, 0) < 0
    assert program(None, 0, 1, -1, 0) < 0
    assert program(b"quor3_run", -1, 1, -1, 0) < 0
    assert program(b"quor3_run", 0, -1, -1, 0) < 0


def test_reset_forgets_programs_and_settings_but_not_contexts(lib, ctx, sim):
    sim.program("quor3_find_devices", -1, count=5)
    sim.set_devices(3)
    sim.lib.quor3sim_reset()
    devs = T.QUOR3Devices()
    assert lib.quor3_find_devices(byref(devs)) == 0 and devs.n_devices == 1
    assert sim.lines() == ["quor3_find_devices devs=%s n_devices=1 ret=0" % hex(ctypes.addressof(devs))]
    assert lib.quor3_destroy(ctx) == 0


# ------------------------------------------------------------------------ threads
def test_calls_from_several_threads(lib, sim):
    contexts, blocks = sim.lib.quor3sim_live_contexts(), sim.live_blocks()
    results = []

    def work():
        for _ in range(50):
            handle = new_context(lib)
            mem = lib.quor3_create_mem(handle, 256, 0, CACHEABLE)
            results.append(lib.quor3_mem_sync(handle, mem, TO_DEVICE))
            results.append(lib.quor3_destroy_mem(handle, mem))
            results.append(lib.quor3_destroy(handle))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [0] * 600
    assert (sim.lib.quor3sim_live_contexts(), sim.live_blocks()) == (contexts, blocks)
    assert len(sim.lines()) == 4 * 50 * 5

"""QUOR3Runtime: module import, construction, library declarations, context and model lifecycle."""
import ctypes
import subprocess
import sys
import textwrap

import pytest

from quor3lite.api import quor3_runtime, quor3_types
from quor3lite.api.quor3_runtime import QUOR3Runtime

MODULE_NAMES = ["os", "platform", "quor3Log", "QUOR3_MAX_DIMS", "LIBQUOR3RT_PATH", "quor3_context",
                "quor3_runtime_api_ret_code", "QUOR3QueryCmd", "QUOR3TensorAttr", "QUOR3Devices",
                "QOR3NodeMemInfo", "get_os_platform", "dump_tensor_attr", "CDLL", "POINTER",
                "Structure", "c_uint64", "memmove", "string_at", "np", "time", "nchw_to_nc1hwc2",
                "QUOR3Runtime"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, check=True).stdout


# ------------------------------------------------------------------------ module and class
def test_module_binds_its_names():
    for name in MODULE_NAMES:
        assert hasattr(quor3_runtime, name), name
    assert quor3_runtime.quor3Log is __import__("quor3lite.api.quor3_log", fromlist=["x"]).QUOR3Log
    assert quor3_runtime.QUOR3TensorAttr is quor3_types.QUOR3TensorAttr
    assert quor3_runtime.c_uint64 is ctypes.c_uint64


def test_import_fails_when_the_types_module_lacks_a_name():
    out = run_python("""
        import sys, types
        import quor3lite.api.quor3_types as real
        fake = types.ModuleType(real.__name__)
        fake.__dict__.update({k: v for k, v in vars(real).items() if k != "QUOR3Devices"})
        sys.modules[real.__name__] = fake
        try:
            import quor3lite.api.quor3_runtime
        except ImportError as e:
            print(e.name, "|", e.path == real.__file__, "|", e)
    """)
    assert out.strip() == ("QUOR3Devices | True | cannot import name 'QUOR3Devices' from "
                           "'quor3lite.api.quor3_types' ({})".format(quor3_types.__file__))


def test_plain_class_with_methods_in_order():
    cls = QUOR3Runtime
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__module__ == "quor3lite.api.quor3_runtime" and cls.__qualname__ == "QUOR3Runtime"
    methods = [n for n, v in vars(cls).items() if callable(v) and not n.startswith("__")]
    assert methods == ["_load_library", "quor_init", "load_model_from_path", "load_model_from_data",
                       "model_init", "get_io_num", "get_input_tensor_attr", "get_output_tensor_attr",
                       "list_devices", "create_mem", "mem_sync", "destroy_mem", "creat_inputs",
                       "get_inputs_tensor_attr", "get_outputs_tensor_attr", "creat_outputs",
                       "creat_tensor", "destroy_tensor", "set_input_tensor", "run", "get_tensor_shape",
                       "get_outputs", "destroy", "release", "get_sdk_version"]
    assert [n for n in vars(cls) if not n.startswith("_")][:4] == ["architecture", "machine", "system",
                                                                  "os_platform"]


def test_class_attributes_are_read_once_at_import():
    out = run_python("""
        import platform
        from quor3lite.api import quor3_types
        counts = {}
        def counting(owner, name):
            real = getattr(owner, name)
            def f(*a):
                counts[name] = counts.get(name, 0) + 1
                return real(*a)
            setattr(owner, name, f)
        for n in ("architecture", "machine", "system"):
            counting(platform, n)
        counting(quor3_types, "get_os_platform")
        from quor3lite.api.quor3_runtime import QUOR3Runtime
        QUOR3Runtime(1); QUOR3Runtime(2)
        print(sorted(counts.items()), QUOR3Runtime.architecture)
    """)
    assert out.split("] ")[0] + "]" == str(sorted(dict(architecture=1, get_os_platform=1, machine=1,
                                                          system=1).items()))
    assert out.strip().endswith("64bit")


def test_objects_are_plain_and_subclassable(sim):
    calls = []

    class Counting(QUOR3Runtime):
        def _load_library(self):
            calls.append(self.target)
            return super()._load_library()

    a, b = Counting(None), Counting("npu")
    assert calls == [None, "npu"]
    assert set(vars(a)) == {"target", "lib", "context"}
    assert a.context is None and b.target == "npu"
    assert a.lib is not b.lib
    a.extra = 1  # plain instance dictionary


# ------------------------------------------------------------------------ declarations
def test_signature_table_declared_on_the_library():
    from ctypes import POINTER, c_char_p, c_int, c_int32, c_uint32, c_uint64, c_void_p
    t = quor3_types
    expected = {
        "quor3_init": [POINTER(c_uint64), POINTER(t.QUOR3InitExtend)],
        "quor3_find_devices": [POINTER(t.QUOR3Devices)],
        "quor3_load_model_from_path": [c_uint64, c_char_p, c_char_p],
        "quor3_load_model_from_data": [c_uint64, c_void_p, c_uint64, c_void_p, c_uint64],
        "quor3_model_init": [c_uint64, POINTER(t.QUOR3Config)],
        "quor3_query": [c_uint64, c_int, c_void_p, c_uint64],
        "quor3_create_mem": [c_uint64, c_uint64, c_int32, c_int],
        "quor3_mem_sync": [c_uint64, POINTER(t.QUOR3TensorMemory), c_int],
        "quor3_destroy_mem": [c_uint64, POINTER(t.QUOR3TensorMemory)],
        "quor3_run": [c_uint64, POINTER(t.QUOR3Tensor), c_uint32, POINTER(t.QUOR3Tensor), c_uint32],
        "quor3_destroy": [c_uint64],
    }
    rt = QUOR3Runtime(None)
    for _ in range(2):  # a second declaration pass changes nothing
        for name, args in expected.items():
            fn = getattr(rt.lib, name)
            assert fn.argtypes == args, name
            assert fn.restype is (POINTER(t.QUOR3TensorMemory) if name == "quor3_create_mem" else c_int)
        assert rt._load_library() is None


def test_missing_library_fails_before_declarations(monkeypatch, tmp_path):
    monkeypatch.setattr(quor3_runtime, "LIBQUOR3RT_PATH", str(tmp_path / "absent.so"))
    declared = []

    class Recording(QUOR3Runtime):
        def _load_library(self):
            declared.append(True)

    with pytest.raises(OSError):
        Recording(None)
    assert declared == []


def test_library_without_run_fails_after_nine_declarations(monkeypatch):
    real = ctypes.CDLL

    class WithoutRun:
        def __init__(self, path):
            self._lib = real(path)

        def __getattr__(self, name):
            if name == "quor3_run":
                raise AttributeError("undefined symbol: quor3_run")
            fn = getattr(self._lib, name)
            setattr(self, name, fn)
            return fn

    made = []
    monkeypatch.setattr(quor3_runtime, "CDLL", lambda path: made.append(WithoutRun(path)) or made[-1])
    with pytest.raises(AttributeError, match="quor3_run"):
        QUOR3Runtime(None)
    lib = made[0]
    assert lib.quor3_destroy_mem.argtypes is not None  # ninth row declared
    assert "quor3_destroy" not in vars(lib)  # eleventh row never reached


# ------------------------------------------------------------------------ context
def test_quor_init_without_device_passes_no_extension(sim):
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 0
    (call,) = sim.calls("quor3_init")
    assert call["ext"] == "null"
    assert rt.context == int(call["ctx"], 16) and rt.context != 0
    assert rt.release() == 0


@pytest.mark.parametrize("device_id", [0, 1])
def test_quor_init_on_a_device(sim, device_id):
    sim.set_devices(2)
    rt = QUOR3Runtime(None)
    assert rt.quor_init(device_id) == 0
    (call,) = sim.calls("quor3_init")
    assert call["ext.device_id"] == str(device_id)
    rt.destroy()


@pytest.mark.parametrize("result, logged", [(-1, "QUOR3_ERR_FAIL"), (-99, "-99")])
def test_failed_init_logs_looked_up_code_and_keeps_cell(sim, log, result, logged):
    sim.program("quor3_init", result)
    rt = QUOR3Runtime(None)
    ret = rt.quor_init()
    assert str(ret) == logged
    assert log.errors() == ["QUOR3 init failed. error code: " + logged]
    assert rt.context == 0
    assert rt.destroy() == 0 and sim.names().count("quor3_destroy") == 0


def test_positive_init_result_is_returned_without_log(sim, log):
    sim.program("quor3_init", 3, perform=True)
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 3
    assert log.errors() == []
    rt.destroy()


def test_init_device_id_refused_by_field_kind(sim):
    rt = QUOR3Runtime(None)
    with pytest.raises(TypeError):
        rt.quor_init("zero")
    assert sim.calls("quor3_init") == []


def test_second_init_replaces_context(sim):
    rt = QUOR3Runtime(None)
    rt.quor_init()
    first = rt.context
    rt.quor_init()
    assert rt.context != first
    rt.destroy()


def test_destroy_forgets_the_released_context(sim, log):
    rt = QUOR3Runtime(None)
    rt.quor_init()
    handle = rt.context
    assert rt.destroy() == 0
    assert rt.context is None
    assert rt.destroy() == 0 and rt.release() == 0
    assert [c["ctx"] for c in sim.calls("quor3_destroy")] == [hex(handle)]
    assert log.errors() == []


def test_failed_destroy_is_logged_and_not_retried(sim, log):
    rt = QUOR3Runtime(None)
    rt.quor_init()
    sim.program("quor3_destroy", -7, perform=True)
    assert rt.destroy() == "QUOR3_ERR_CTX_INVALID"
    assert log.errors() == ["QUOR3 destroy failed. error code: QUOR3_ERR_CTX_INVALID"]
    assert rt.destroy() == 0
    assert len(sim.calls("quor3_destroy")) == 1


def test_new_object_destroy_makes_no_call(sim):
    assert QUOR3Runtime(None).destroy() == 0
    assert sim.calls("quor3_destroy") == []


# ------------------------------------------------------------------------ model loading
def model_line(sim, name):
    (call,) = sim.calls(name)
    return call


@pytest.mark.parametrize("as_text", [True, False])
def test_load_model_from_path(runtime, models, sim, as_text):
    path = str(models / "two_in_one_out.q3m")
    arg = path if as_text else path.encode()
    assert runtime.load_model_from_path(arg, None) == 0
    call = model_line(sim, "quor3_load_model_from_path")
    assert call["path"] == path and call["weight"] == "null"
    assert call["ctx"] == hex(runtime.context)


def test_load_model_with_weight_path_bytes(runtime, models, sim, tmp_path):
    weights = tmp_path / "w.bin"
    weights.write_bytes(b"\0" * 8)
    assert runtime.load_model_from_path(str(models / "two_in_one_out.q3m").encode(),
                                        str(weights).encode()) == 0
    assert model_line(sim, "quor3_load_model_from_path")["weight"] == str(weights)


def test_load_model_none_path_reaches_library_as_null(runtime, sim, log):
    ret = runtime.load_model_from_path(None, None)
    assert model_line(sim, "quor3_load_model_from_path")["path"] == "null"
    assert log.errors() == ["QUOR3 load model failed. error code: {}".format(ret)]
    assert ret == quor3_types.quor3_runtime_api_ret_code[model_line(sim, "quor3_load_model_from_path")["ret"]]


def test_text_weight_path_is_refused_by_the_declaration(runtime, models, sim, log):
    with pytest.raises(ctypes.ArgumentError):
        runtime.load_model_from_path(str(models / "two_in_one_out.q3m"), "weights.bin")
    assert sim.calls("quor3_load_model_from_path") == [] and log.errors() == []


def test_missing_model_file_is_logged(runtime, tmp_path, log):
    ret = runtime.load_model_from_path(str(tmp_path / "none.q3m"), None)
    assert isinstance(ret, str) and ret.startswith("QUOR3_ERR_")
    assert log.errors() == ["QUOR3 load model failed. error code: " + ret]


def test_load_model_from_data(runtime, models, sim):
    data = (models / "two_in_one_out.q3m").read_bytes()
    assert runtime.load_model_from_data(data, b"") == 0
    call = model_line(sim, "quor3_load_model_from_data")
    assert call["len"] == str(len(data)) and call["weight_len"] == "0"


def test_truncated_model_buffer_is_logged(runtime, models, log):
    data = (models / "two_in_one_out.q3m").read_bytes()
    ret = runtime.load_model_from_data(data[: len(data) // 2], b"")
    assert log.errors() == ["QUOR3 load model failed. error code: {}".format(ret)]


def test_load_model_from_data_without_weights_fails_before_the_library(runtime, models, sim):
    with pytest.raises(TypeError):
        runtime.load_model_from_data((models / "two_in_one_out.q3m").read_bytes(), None)
    assert sim.calls("quor3_load_model_from_data") == []


@pytest.mark.parametrize("method, args", [
    ("load_model_from_path", (b"m", None)),
    ("load_model_from_data", (b"m", b"")),
    ("model_init", (quor3_types.QUOR3Config(),)),
])
def test_model_calls_before_init_fail_in_the_facility(sim, method, args):
    rt = QUOR3Runtime(None)
    with pytest.raises(ctypes.ArgumentError):
        getattr(rt, method)(*args)
    assert sim.names() == []


def test_model_init(runtime, models, sim, log):
    runtime.load_model_from_path(str(models / "two_in_one_out.q3m"), None)
    config = quor3_types.QUOR3Config()
    assert runtime.model_init(config) == 0
    assert len(sim.calls("quor3_model_init")) == 1
    sim.program("quor3_model_init", -5)
    assert runtime.model_init(config) == "QUOR3_ERR_PARAM_INVALID"
    assert log.errors() == ["QUOR3 model init failed. error code: QUOR3_ERR_PARAM_INVALID"]


def test_model_init_refuses_other_records(runtime, sim):
    with pytest.raises((TypeError, ctypes.ArgumentError)):
        runtime.model_init(quor3_types.QUOR3InitExtend())
    assert sim.calls("quor3_model_init") == []


# ------------------------------------------------------------------------ release
class Tracking(QUOR3Runtime):
    def __init__(self, target):
        self.log = []
        super().__init__(target)

    def destroy_tensor(self):
        self.log.append("destroy_tensor")
        return super().destroy_tensor()

    def destroy(self):
        self.log.append("destroy")
        return super().destroy()


@pytest.mark.parametrize("n_inputs, expected", [(None, ["destroy"]), (0, ["destroy"]),
                                                (2, ["destroy_tensor", "destroy"])])
def test_release_frees_tensors_only_when_inputs_exist(sim, n_inputs, expected):
    rt = Tracking(None)
    rt.quor_init()
    if n_inputs is not None:
        rt.n_inputs, rt.n_outputs, rt.inputs, rt.outputs = n_inputs, 0, [quor3_types.QUOR3Tensor()
                                                                         for _ in range(n_inputs)], []
    assert rt.release() == 0
    assert rt.log == expected


def test_release_returns_what_destroy_returned(sim):
    rt = QUOR3Runtime(None)
    rt.quor_init()
    sim.program("quor3_destroy", -2, perform=True)
    assert rt.release() == "QUOR3_ERR_TIMEOUT"


def test_release_stops_when_destroy_tensor_raises(sim):
    class Failing(Tracking):
        def destroy_tensor(self):
            raise RuntimeError("boom")

    rt = Failing(None)
    rt.quor_init()
    rt.n_inputs = 1
    with pytest.raises(RuntimeError):
        rt.release()
    assert rt.log == [] and rt.context
    rt.destroy()

"""QUOR3Runtime: counts, tensor attributes, shapes, devices and versions."""
import ctypes

import pytest

from quor3lite.api import quor3_types, quor_utils
from quor3lite.api.quor3_runtime import QUOR3Runtime

Q = quor3_types.QUOR3QueryCmd
BANNER_RULE = "=" * 46


class Counting(QUOR3Runtime):
    """Counts the queries that reach the object's own methods."""

    def __init__(self, target):
        self.seen = []
        super().__init__(target)

    def get_io_num(self):
        self.seen.append("count")
        return super().get_io_num()

    def get_input_tensor_attr(self, index):
        self.seen.append(("in", index))
        return super().get_input_tensor_attr(index)

    def get_output_tensor_attr(self, index):
        self.seen.append(("out", index))
        return super().get_output_tensor_attr(index)


@pytest.fixture
def counting(loaded_as):
    return loaded_as(Counting)


def test_io_num_and_the_query_that_fills_it(loaded, sim, log):
    rt = loaded("two_in_one_out")
    assert rt.get_io_num() == (2, 1)
    (call,) = sim.calls("quor3_query")
    assert call["cmd"] == str(int(Q.QUOR3_QUERY_IN_OUT_NUM))
    assert call["size"] == str(ctypes.sizeof(quor3_types.QUOR3InputOutputNum))
    assert call["ctx"] == hex(rt.context)
    assert log.errors() == []


@pytest.mark.parametrize("perform, counts", [(False, (0, 0)), (True, (2, 1))])
def test_failed_count_query_returns_the_record_as_left(loaded, sim, log, perform, counts):
    rt = loaded("two_in_one_out")
    sim.program("quor3_query", -1, perform=perform)
    assert rt.get_io_num() == counts
    assert log.errors() == ["QUOR3 load model failed. error code: QUOR3_ERR_FAIL"]


def test_attribute_queries_fill_fresh_records(loaded, sim):
    rt = loaded("two_in_one_out")
    a = rt.get_input_tensor_attr(1)
    b = rt.get_input_tensor_attr(1)
    assert a is not b and isinstance(a, quor3_types.QUOR3TensorAttr)
    assert a.index == 1 and bytes(a) == bytes(b)
    out = rt.get_output_tensor_attr(0)
    calls = sim.calls("quor3_query")
    assert [c["cmd"] for c in calls] == [str(int(Q.QUOR3_QUERY_INPUT_ATTR))] * 2 + [
        str(int(Q.QUOR3_QUERY_OUTPUT_ATTR))]
    assert [c["index"] for c in calls] == ["1", "1", "0"]
    assert calls[0]["size"] == str(ctypes.sizeof(quor3_types.QUOR3TensorAttr))
    assert rt.get_tensor_shape(out) == [out.shape[i] for i in range(out.n_dims)]


@pytest.mark.parametrize("code, logged", [(-5, "QUOR3_ERR_PARAM_INVALID"), (-77, "-77")])
def test_failed_attribute_query_still_returns_the_record(loaded, sim, log, code, logged):
    rt = loaded("two_in_one_out")
    sim.program("quor3_query", code)
    attr = rt.get_input_tensor_attr(2)
    assert attr.index == 2 and attr.n_dims == 0
    assert log.errors() == ["QUOR3 query failed. error code: " + logged]


def test_attribute_index_out_of_range_is_logged(loaded, log):
    rt = loaded("two_in_one_out")
    attr = rt.get_output_tensor_attr(5)
    assert attr.index == 5
    assert len(log.errors()) == 1 and log.errors()[0].startswith("QUOR3 query failed. error code: ")


def test_index_refused_by_the_record_field(loaded, sim):
    with pytest.raises(TypeError):
        loaded("two_in_one_out").get_input_tensor_attr("0")
    assert sim.calls("quor3_query") == []


@pytest.mark.parametrize("model, method, expected", [
    ("two_in_one_out", "get_inputs_tensor_attr", ["count", ("in", 0), ("in", 1)]),
    ("three_outputs", "get_outputs_tensor_attr", ["count", ("out", 0), ("out", 1), ("out", 2)]),
    ("no_inputs", "get_inputs_tensor_attr", ["count"]),
])
def test_list_builders_query_through_the_object(counting, model, method, expected):
    rt = counting(model)
    records = getattr(rt, method)()
    assert rt.seen == expected
    assert [r.index for r in records] == list(range(len(expected) - 1))
    assert all(isinstance(r, quor3_types.QUOR3TensorAttr) for r in records)


def test_list_builder_after_failed_count_query_is_empty(counting, sim, log):
    rt = counting("two_in_one_out")
    sim.program("quor3_query", -1)
    assert rt.get_inputs_tensor_attr() == []
    assert rt.seen == ["count"] and len(log.errors()) == 1


def test_list_builder_records_equal_single_queries(loaded):
    rt = loaded("three_outputs")
    listed = rt.get_outputs_tensor_attr()
    assert [bytes(r) for r in listed] == [bytes(rt.get_output_tensor_attr(i)) for i in range(3)]


@pytest.mark.parametrize("n_dims, shape, expected", [(0, [7, 7], []), (4, [1, 3, 224, 224, 9], [1, 3, 224, 224]),
                                                      (1, [5], [5])])
def test_tensor_shape(n_dims, shape, expected):
    attr = quor3_types.QUOR3TensorAttr()
    attr.n_dims = n_dims
    for i, v in enumerate(shape):
        attr.shape[i] = v
    result = QUOR3Runtime.get_tensor_shape(None, attr)
    assert result == expected and type(result) is list and all(type(v) is int for v in result)


def test_tensor_shape_never_reads_past_the_array():
    attr = quor3_types.QUOR3TensorAttr()
    attr.n_dims = quor3_types.QUOR3_MAX_DIMS + 1
    with pytest.raises(IndexError):
        QUOR3Runtime.get_tensor_shape(None, attr)


# ------------------------------------------------------------------------ devices
def test_list_devices_before_init(sim, log):
    sim.set_devices(2)
    devs = QUOR3Runtime(None).list_devices()
    assert isinstance(devs, quor3_types.QUOR3Devices) and devs.n_devices == 2
    assert log.errors() == []


@pytest.mark.parametrize("devices, program, logged", [
    (0, None, "0"),
    (1, -3, "-3"),  # raw result, although the table knows -3
    (1, 0, "0"),  # success without filling: no device counted
])
def test_list_devices_failures_log_the_raw_result(sim, log, devices, program, logged):
    sim.set_devices(devices)
    if program is not None:
        sim.program("quor3_find_devices", program)
    assert QUOR3Runtime(None).list_devices() is None
    assert log.errors() == ["QUOR3 find devices fail! ret= " + logged]


# ------------------------------------------------------------------------ versions
def banner(api, drv):
    return "{0}\nQUOR3 VERSION:\n  API: {1}\n  DRV: {2}\n{0}\n".format(BANNER_RULE, api, drv)


def test_sdk_version(runtime, sim, log):
    sim.set_versions(b"1.2.0", b"0.9.8")
    assert runtime.get_sdk_version() == (banner("1.2.0", "0.9.8"), "1.2.0", "0.9.8")
    (call,) = sim.calls("quor3_query")
    assert call["cmd"] == str(int(Q.QUOR3_QUERY_SDK_VERSION))
    assert call["size"] == str(ctypes.sizeof(quor3_types.QUOR3SDKVersion))
    assert log.errors() == []


def test_the_librarys_own_versions_are_read_by_version_compare(runtime):
    # A caller's check of the library it runs on, with the versions as the library reports them.
    _, api, drv = runtime.get_sdk_version()
    for version in (api, drv):
        assert quor_utils.version_compare(version, version) == 0
        assert quor_utils.version_compare(version, "0.0.0") == 1
        assert quor_utils.version_compare("999.0.0", version) == 1


def test_failed_version_query_gives_empty_versions(runtime, sim, log):
    sim.program("quor3_query", -1, perform=True)
    text, api, drv = runtime.get_sdk_version()
    assert (api, drv) == ("", "")
    assert text.splitlines() == [BANNER_RULE, "QUOR3 VERSION:", "  API: ", "  DRV: ", BANNER_RULE]
    assert log.errors() == ["QUOR3 query failed. error code: QUOR3_ERR_FAIL"]


def test_version_that_is_not_utf8_raises(runtime, sim):
    sim.set_versions(b"\xff\xfe", b"1")
    with pytest.raises(UnicodeDecodeError):
        runtime.get_sdk_version()


def test_queries_before_init_fail_in_the_facility(sim):
    rt = QUOR3Runtime(None)
    for call in (rt.get_io_num, rt.get_sdk_version, lambda: rt.get_input_tensor_attr(0)):
        with pytest.raises(ctypes.ArgumentError):
            call()
    assert sim.names() == []

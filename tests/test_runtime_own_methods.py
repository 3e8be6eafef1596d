"""get_outputs and set_input_tensor call self.mem_sync and self.get_tensor_shape:
the class's own methods run without a call, and an override put in place after
earlier calls (on the object, on its class or on a base class) is called from
the next call on, and stops being called once removed."""
import numpy as np
import pytest

from quor3lite.api.quor3_runtime import QUOR3Runtime

MODEL = ("input x dtype=float32 layout=NCHW shape=1,2,2,2\n"
         "output y dtype=float32 layout=NCHW shape=1,2,2,2\nop relayout y x\n")
DATA = np.arange(8, dtype=np.float32).reshape(1, 2, 2, 2)


def on_object(rt, name, fn, monkeypatch):
    monkeypatch.setattr(rt, name, lambda *args: fn(rt, *args))


def on_class(rt, name, fn, monkeypatch):
    monkeypatch.setattr(type(rt), name, fn)


def on_base(rt, name, fn, monkeypatch):
    monkeypatch.setattr(QUOR3Runtime, name, fn)


WHERE = [pytest.param(f, id=f.__name__.replace("_", " ")) for f in (on_object, on_class, on_base)]


@pytest.fixture
def warmed(model_runtime):
    """A runtime of a subclass whose calls have already gone through the own methods."""
    rt = model_runtime(MODEL)
    rt.__class__ = type("Sub", (QUOR3Runtime,), {})
    for _ in range(2):
        rt.set_input_tensor([DATA], ["NCHW"])
        assert rt.run() == 0
        np.testing.assert_array_equal(rt.get_outputs()[0], DATA)
    return rt


@pytest.mark.parametrize("where", WHERE)
def test_a_mem_sync_put_in_place_later_is_called(warmed, where, monkeypatch):
    seen = []
    original = QUOR3Runtime.mem_sync

    def spy(self, mem, mode):
        seen.append(int(mode))
        return original(self, mem, mode)

    where(warmed, "mem_sync", spy, monkeypatch)
    warmed.set_input_tensor([DATA], ["NCHW"])
    assert warmed.run() == 0
    np.testing.assert_array_equal(warmed.get_outputs()[0], DATA)
    assert seen == [1, 2]  # to the device for the input, from it for the output
    monkeypatch.undo()
    warmed.get_outputs()
    assert seen == [1, 2]


@pytest.mark.parametrize("where", WHERE)
def test_a_get_tensor_shape_put_in_place_later_shapes_the_output(warmed, where, monkeypatch):
    where(warmed, "get_tensor_shape", lambda self, attr: [attr.n_elems], monkeypatch)
    assert warmed.get_outputs()[0].shape == (8,)
    monkeypatch.undo()
    assert warmed.get_outputs()[0].shape == (1, 2, 2, 2)


def test_the_block_address_is_read_on_every_call(warmed):
    """virt_addr of the memory record is read afresh: pointed elsewhere between two
    calls, the next call reads from there."""
    other = np.full(warmed.outputs[0].attr.contents.aligned_size // 4, 7, np.float32)  # what a read takes
    record = warmed.outputs[0].mem.contents
    kept = record.virt_addr
    record.virt_addr = other.ctypes.data
    try:
        np.testing.assert_array_equal(warmed.get_outputs()[0].ravel(), other[:8])
        record.virt_addr = None
        with pytest.raises(ValueError, match="virt_addr"):
            warmed.get_outputs()
    finally:
        record.virt_addr = kept
    np.testing.assert_array_equal(warmed.get_outputs()[0], DATA)

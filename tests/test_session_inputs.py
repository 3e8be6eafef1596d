"""QUOR3Session.set_llm_inputs: the prompt, embedding and multimodal cases, and
what the stored records keep alive."""
import ctypes
import gc

import numpy as np
import pytest

from quor3lite.api import quor3_types as T

K = T.QUOR3LLMInputType


def half_at(pointer, n):
    return np.frombuffer(ctypes.string_at(pointer, 2 * n), np.float16)


def is_zero(record):
    return bytes(record) == bytes(ctypes.sizeof(record))


# ------------------------------------------------------------------------ prompt case
def test_prompt_case(session):
    assert session.set_llm_inputs("Hi é", None, n_inputs=3, enable_thinking=True) is None
    records = session.llm_inputs
    assert type(records) is list and len(records) == 3 and session.n_inputs == 3
    first = records[0]
    assert first.input_type == K.QUOR3_LLM_INPUT_PROMPT
    tensor = first.input_union.llm_input
    assert (tensor.name, tensor.prompt, tensor.enable_thinking) == (b"input_embeds", "Hi é".encode(), True)
    assert not tensor.embed and tensor.n_tokens == 0
    assert is_zero(records[1]) and is_zero(records[2])


@pytest.mark.parametrize("kwargs, error", [
    (dict(n_inputs=0), IndexError),
    (dict(n_inputs="2"), TypeError),
    (dict(name=None), AttributeError),
    (dict(name=b"bytes"), AttributeError),
])
def test_prompt_case_failures_keep_the_stored_records(session, kwargs, error):
    session.set_llm_inputs("before", None)
    before = (session.llm_inputs, session.n_inputs)
    with pytest.raises(error):
        session.set_llm_inputs("after", None, **kwargs)
    assert (session.llm_inputs, session.n_inputs) == before


def test_no_case(session):
    session.set_llm_inputs(prompt=None, embed=None, n_inputs=5)
    assert (session.llm_inputs, session.n_inputs) == (None, 5)


# ------------------------------------------------------------------------ embedding case
def test_contiguous_half_array_is_not_copied(session):
    embed = np.arange(7 * 16, dtype=np.float16).reshape(1, 7, 16)
    session.set_llm_inputs(None, embed, inputs=["never examined"], name="emb", n_inputs=2)
    first, second = session.llm_inputs
    tensor = first.input_union.llm_input
    assert first.input_type == K.QUOR3_LLM_INPUT_EMBED
    assert ctypes.cast(tensor.embed, ctypes.c_void_p).value == embed.ctypes.data
    assert (tensor.n_tokens, tensor.name, tensor.prompt) == (7, b"emb", None)
    assert is_zero(second) and session.n_inputs == 2


@pytest.mark.parametrize("embed, n_tokens", [
    (np.arange(7 * 16, dtype=np.float32).reshape(1, 7, 16), 7),
    (np.arange(7 * 16, dtype=np.float16).reshape(1, 16, 7).transpose(0, 2, 1), 7),
    ([[[0.5], [1.5], [2.5]]], 3),
])
def test_other_embeddings_are_converted_to_contiguous_half(session, embed, n_tokens):
    session.set_llm_inputs(None, embed)
    tensor = session.llm_inputs[0].input_union.llm_input
    expected = np.ascontiguousarray(np.float16(embed))
    assert tensor.n_tokens == n_tokens
    assert half_at(tensor.embed, expected.size).tolist() == expected.ravel().tolist()


NOT_ROWS = "three-dimensional array \\(batch, tokens, width\\) holding its rows"


@pytest.mark.parametrize("embed, error, message", [
    (np.zeros((3, 16), np.float16), ValueError, NOT_ROWS + r"; got an array of shape \(3, 16\)"),
    (np.float16([1, 2]), ValueError, NOT_ROWS),
    (2.0, ValueError, NOT_ROWS),
    (np.zeros((1, 1, 3, 16), np.float16), ValueError, NOT_ROWS),
    (np.zeros((0, 3, 16), np.float16), ValueError, NOT_ROWS),   # tokens but no batch row
    (np.zeros((1, 3, 0), np.float16), ValueError, NOT_ROWS),    # tokens of no width
    ("text", ValueError, "could not convert"),
], ids=["tokens-by-width", "1-d", "scalar", "4-d", "no-batch", "no-width", "text"])
def test_embedding_failures(session, embed, error, message):
    with pytest.raises(error, match=message):
        session.set_llm_inputs(None, embed)
    assert not hasattr(session, "llm_inputs")


def test_a_refused_embedding_keeps_the_stored_records(opened, sim):
    s = opened(max_new_tokens=2)
    s.set_llm_inputs(None, np.full((1, 3, 16), 0.5, np.float16))
    before = s.llm_inputs
    with pytest.raises(ValueError, match=NOT_ROWS):
        s.set_llm_inputs(None, np.full((3, 16), 0.5, np.float16))
    assert s.llm_inputs is before
    assert s.run()[0] == 0
    (call,) = sim.calls("quor3_session_run")
    assert call["n_tokens"] == "3"


@pytest.mark.parametrize("shape", [(1, 0, 16), (2, 0, 0), (0, 0, 16)])
def test_an_embedding_of_no_tokens_is_taken(session, shape):
    session.set_llm_inputs(None, np.zeros(shape, np.float16))
    assert session.llm_inputs[0].input_union.llm_input.n_tokens == 0


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_stored_records_keep_the_embedding_alive(session, dtype):
    embed = np.full((1, 64, 16), 1.5, dtype)  # large enough for NumPy to give its memory back
    session.set_llm_inputs(None, embed)
    del embed
    gc.collect()
    np.full((1, 64, 16), -7.0, dtype)  # memory that a released array would have given back
    tensor = session.llm_inputs[0].input_union.llm_input
    assert half_at(tensor.embed, 64 * 16).tolist() == [1.5] * (64 * 16)


def test_stored_records_keep_their_texts_alive(session):
    session.set_llm_inputs("prompt " * 50, None, name="name " * 20)
    gc.collect()
    tensor = session.llm_inputs[0].input_union.llm_input
    assert (tensor.prompt, tensor.name) == (b"prompt " * 50, b"name " * 20)


# ------------------------------------------------------------------------ multimodal case
def image(n):
    return T.QUOR3Image(n_image=n, n_image_tokens=n, embed_size=4)


def test_multimodal_without_wrappers(session, sim):
    session.set_llm_inputs("look", None, inputs=[image(1), T.QUOR3Audio(n_audio_tokens=2), image(2),
                                                 T.QUOR3Video(n_frames=3)], n_inputs=9)
    records = session.llm_inputs
    assert isinstance(records, ctypes.Array) and len(records) == 1 and session.n_inputs == 1
    assert records[0].input_type == K.QUOR3_LLM_INPUT_MULTIMODAL
    mm = records[0].input_union.multimodal_input
    assert (mm.name, mm.prompt, mm.enable_thinking) == (b"input_embeds", b"look", False)
    assert (mm.image.n_image, mm.audio.n_audio_tokens, mm.video.n_frames) == (2, 2, 3)
    assert sim.lines() == []


def test_empty_inputs_is_the_multimodal_case(session, sim):
    session.set_llm_inputs("p", None, inputs=(), n_inputs=4)
    assert len(session.llm_inputs) == 1 and session.n_inputs == 1
    assert session.llm_inputs[0].input_type == K.QUOR3_LLM_INPUT_MULTIMODAL
    assert sim.lines() == [] and session.aux_inputs == []


@pytest.mark.parametrize("bad", ["text", None, T.QUOR3AuxTensor()])
def test_other_items_are_refused_before_anything_is_allocated(loaded, session, sim, bad):
    loaded("two_in_one_out")
    wrapper = T.QUOR3AuxTensorWrapper(0, 64, np.zeros(4, np.float32))
    with pytest.raises(TypeError) as e:
        session.set_llm_inputs("p", None, inputs=[wrapper, bad])
    assert str(e.value) == "inputs must be of type QUOR3Image, QUOR3Audio, QUOR3Video, or QUOR3AuxTensorWrapper"
    assert session.aux_inputs == [] and sim.lines() == []
    assert not hasattr(session, "llm_inputs")


class Wrapper(T.QUOR3AuxTensorWrapper):
    """Subclasses of the input kinds count as those kinds."""


def wrappers(*specs):
    return [Wrapper(index, size, np.asarray(data)) for index, size, data in specs]


@pytest.fixture
def two_aux(loaded, session, sim):
    """The session after a first multimodal call with two auxiliary inputs of
    the two-input model (float32 input 0, uint8 input 1)."""
    loaded("two_in_one_out")
    session.set_llm_inputs("p", None, inputs=wrappers((0, 32, np.float32([1, 2])), (1, 16, [7, 8, 9])) +
                           [image(1)], n_inputs=1)
    return session


def test_first_wrappers_create_the_descriptors(two_aux, sim):
    s = two_aux
    creates = sim.calls("quor3_create_mem")
    assert [(c["size"], c["core"]) for c in creates] == [("32", "0"), ("16", "1")]
    assert len(s.aux_inputs) == 2 and s.n_inputs == 3
    d0, d1 = s.aux_inputs
    assert ctypes.string_at(d0.mem.contents.virt_addr, 8) == np.float32([1, 2]).tobytes()
    assert ctypes.string_at(d1.mem.contents.virt_addr, 3) == bytes([7, 8, 9])
    records = s.llm_inputs
    assert [r.input_type for r in records] == [K.QUOR3_LLM_INPUT_MULTIMODAL, K.QUOR3_LLM_INPUT_AUX,
                                               K.QUOR3_LLM_INPUT_AUX]
    assert [bytes(r.input_union.aux_input) for r in records[1:]] == [bytes(d0), bytes(d1)]
    assert records[0].input_union.multimodal_input.image.n_image == 1


def test_later_wrappers_refill_the_same_blocks_by_position(two_aux, sim):
    s = two_aux
    blocks = [bytes(d) for d in s.aux_inputs]
    sim.clear()
    s.set_llm_inputs("q", None, inputs=wrappers((5, 4, np.float32([3, 4, 5])), (9, 1, np.uint8([6]))))
    assert sim.lines() == []
    assert [bytes(d) for d in s.aux_inputs] == blocks
    d0, d1 = s.aux_inputs
    assert ctypes.string_at(d0.mem.contents.virt_addr, 12) == np.float32([3, 4, 5]).tobytes()
    assert ctypes.string_at(d1.mem.contents.virt_addr, 3) == bytes([6, 8, 9])
    assert s.n_inputs == 3


def test_fewer_wrappers_than_descriptors(two_aux):
    s = two_aux
    before = (s.llm_inputs, s.n_inputs)
    with pytest.raises(IndexError):
        s.set_llm_inputs("q", None, inputs=wrappers((0, 0, np.float32([6]))))
    assert ctypes.string_at(s.aux_inputs[0].mem.contents.virt_addr, 4) == np.float32([6]).tobytes()
    assert (s.llm_inputs, s.n_inputs) == before


def test_more_wrappers_than_descriptors(two_aux):
    s = two_aux
    d1 = s.aux_inputs[1]
    s.set_llm_inputs("q", None, inputs=wrappers((0, 0, np.float32([1])), (1, 0, np.uint8([2])),
                                                (1, 0, np.uint8([99]))))
    assert s.n_inputs == 4 and len(s.llm_inputs) == 4 and is_zero(s.llm_inputs[3])
    assert ctypes.string_at(d1.mem.contents.virt_addr, 1) == bytes([2])
    assert len(s.aux_inputs) == 2


def test_wrappers_after_the_memory_was_given_back(two_aux, sim):
    s = two_aux
    assert s.destroy_tensor() == 0
    with pytest.raises(ValueError):
        s.set_llm_inputs("q", None, inputs=wrappers((0, 0, np.float32([1])), (1, 0, np.uint8([2]))))
    s.set_llm_inputs("no wrappers", None, inputs=[])
    assert s.n_inputs == 1


def test_the_object_own_methods_are_used(loaded, runtime):
    from quor3lite.api.quor3_session import QUOR3Session
    seen = []

    class Sub(QUOR3Session):
        def creat_Aux(self, aux):
            seen.append(("creat_Aux", aux.index))
            return super().creat_Aux(aux)

        def update_aux_tensor(self, aux, np_data):
            seen.append(("update", np_data.tolist()))

    loaded("two_in_one_out")
    s = Sub(runtime.lib, runtime.context)
    s.set_llm_inputs("p", None, inputs=wrappers((1, 8, [1]), (0, 8, [2])))
    assert seen == [("creat_Aux", 1), ("creat_Aux", 0), ("update", [1]), ("update", [2])]
    s.destroy_tensor()

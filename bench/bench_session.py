"""Cases of the session binding's callbacks (run through bench/bench.py).

- The default embedding callback called directly with 512 random ids,
  against a memmove of the bytes it writes and the NumPy formulation.
- The embedding answer: a run whose prompt of 512 tokens asks the default
  embedding callback for rows of width 4096, against the same run answered by
  a Python function of the same callback type that copies the same bytes with
  memmove (the limit), and by the NumPy formulation of the answer.
- The default result callback: a generation of 10 000 tokens, per token,
  against the same generation with an empty Python function installed through
  the same callback type.
"""
import contextlib
import ctypes
import io
import os
import types

import numpy as np

from harness import Case, page_aligned, plain_copy
from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime
from quor3lite.api.quor3_session import QUOR3Session

VOCAB, DIM, TOKENS = 4096, 4096, 512
GENERATED = 10000
PROMPT = "".join(chr(32 + (i * 37) % 95) for i in range(TOKENS))


def numpy_answer(session, userdata, tokens_ptr, num_tokens, embded, length):
    """The embedding answer written with NumPy, statement by statement."""
    table = ctypes.cast(userdata, ctypes.POINTER(ctypes.py_object)).contents.value
    table = table.reshape(session.vocab_size, -1)
    dim = table.shape[1]
    if length != num_tokens * dim * np.dtype(np.float16).itemsize:
        return -1
    view = np.ctypeslib.as_array(ctypes.cast(embded, ctypes.POINTER(ctypes.c_uint16)),
                                 shape=(num_tokens * dim,)).view(np.float16)
    tokens = [tokens_ptr[i] for i in range(num_tokens)]
    view[:] = table[tokens].ravel()
    return 0


def quiet(fn):
    """fn with the banners of the default callbacks kept off the terminal."""
    def call():
        with contextlib.redirect_stdout(io.StringIO()):
            return fn()
    return call


class Generation:
    """A session over a fresh context with the default callbacks installed from
    `embed_path`, or a record like theirs with `result` or `embed` replaced by
    a Python function through the same callback type; run() runs it once."""

    def __init__(self, embed_path, vocab, max_new_tokens, prompt, result=None, embed=None):
        self.rt = QUOR3Runtime(None)
        assert self.rt.quor_init() == 0
        self.session = QUOR3Session(self.rt.lib, self.rt.context)
        self.session.set_llm_param({"vocab_size": vocab, "max_new_tokens": max_new_tokens})
        self.session.init()
        self.session.set_llm_inputs(prompt, None)
        quiet(lambda: self.session.set_callback(None, embed_path))()
        if result or embed:
            default = self.default = self.session.default_callback  # keeps its user data alive
            record = self.record = T.QUORGENCallback()  # the library calls through it during the runs
            record.result_callback = T.LLMResultCallback(result) if result else default.result_callback
            record.result_userdata = default.result_userdata
            record.embed_callback = T.LLMGetEmbedCallback(embed) if embed else default.embed_callback
            record.embed_userdata = default.embed_userdata
            self.session.set_callback(record, None)
        self.run = quiet(self._run)

    def _run(self):
        ret, counts = self.session.run()
        assert ret == 0, ret


def cases(folder):
    sim = ctypes.CDLL(T.LIBQUOR3RT_PATH)
    sim.quor3sim_set_embed_dim(DIM)
    path = os.path.join(folder, "embed.bin")
    table = np.random.default_rng(7).standard_normal(VOCAB * DIM).astype(np.float16)
    table.tofile(path)
    session = types.SimpleNamespace(vocab_size=VOCAB)  # all that the formulation reads of its session
    rows = table.reshape(VOCAB, DIM)
    answer = {}  # the rows of the first request, which every later one asks for again
    formulation_table = ctypes.py_object(np.fromfile(path, np.float16))
    formulation_userdata = ctypes.cast(ctypes.pointer(formulation_table), ctypes.c_void_p).value

    def in_request_copy(userdata, tokens, n, buffer, size):
        if not answer:
            answer["rows"] = np.ascontiguousarray(rows[[tokens[i] for i in range(n)]])
        ctypes.memmove(buffer, answer["rows"].ctypes.data, size)
        return 0

    def formulation(userdata, tokens, n, buffer, size):
        return numpy_answer(session, formulation_userdata, tokens, n, buffer, size)

    # The same answer called directly, against a memmove of its bytes.
    gen = Generation(path, VOCAB, 1, PROMPT)
    ids = (ctypes.c_int32 * TOKENS)(*np.random.default_rng(3).integers(0, VOCAB, TOKENS).tolist())
    tokens_ptr = ctypes.cast(ids, ctypes.POINTER(ctypes.c_int32))
    length = TOKENS * DIM * 2
    out = page_aligned(length)
    args = (gen.session.default_callback.embed_userdata, tokens_ptr, TOKENS, out.ctypes.data, length)
    formulation_args = (formulation_userdata,) + args[1:]
    yield Case("embed_callback called directly, {} rows x {} f16".format(TOKENS, DIM), "copy",
               lambda: gen.session.embed_callback(*args), lambda: numpy_answer(session, *formulation_args),
               plain_copy(length), length)

    yield Case("embedding answer, {} tokens x {} f16".format(TOKENS, DIM), "request",
               Generation(path, VOCAB, 1, PROMPT).run, Generation(path, VOCAB, 1, PROMPT, embed=formulation).run,
               Generation(path, VOCAB, 1, PROMPT, embed=in_request_copy).run, turns=15)

    sim.quor3sim_set_embed_dim(16)
    np.full(256 * 16, 0.25, np.float16).tofile(path)

    def empty(userdata, result, state):
        return 0

    yield Case("result_callback per token ({} tokens)".format(GENERATED), "callback",
               Generation(path, 256, GENERATED, "benchmark").run, None,
               Generation(path, 256, GENERATED, "benchmark", result=empty).run, turns=9)


PER_RUN = {"result_callback per token ({} tokens)".format(GENERATED): GENERATED}

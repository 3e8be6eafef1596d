"""Benchmark of the session binding's callbacks.

Two measurements, each against its reference on the same data in one run:

- one embedding request of 512 tokens of width 4096 answered by the default
  embedding callback, against the NumPy formulation of the same answer
  (reshape, view of the library's buffer, list of ids, row gather, ravel and
  assignment) and against a plain copy of as many bytes;
- the per-token cost of a simulated generation of 10 000 tokens with the
  default result callback, against the floor: the same generation with an
  empty Python function installed through the same callback type.

Times are the best of several repeats.

    python bench/bench_session.py        (or: make bench)
"""
import contextlib
import ctypes
import io
import os
import tempfile
import time

import numpy as np

from quor3lite.api import quor3_types as T
from quor3lite.api.quor3_runtime import QUOR3Runtime
from quor3lite.api.quor3_session import QUOR3Session

VOCAB, DIM, TOKENS = 4096, 4096, 512
GENERATED = 10000


def fastest(fn, repeats=30):
    """Best time of one call of `fn`, in seconds."""
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


# ------------------------------------------------------------------ embedding request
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


def embedding_rows():
    rng = np.random.default_rng(7)
    table = rng.standard_normal(VOCAB * DIM).astype(np.float16)
    box = ctypes.py_object(table)
    userdata = ctypes.cast(ctypes.pointer(box), ctypes.c_void_p).value
    ids = (ctypes.c_int32 * TOKENS)(*rng.integers(0, VOCAB, TOKENS).tolist())
    tokens_ptr = ctypes.cast(ids, ctypes.POINTER(ctypes.c_int32))
    length = TOKENS * DIM * 2
    out = np.empty(TOKENS * DIM, np.float16)
    session = QUOR3Session.__new__(QUOR3Session)
    session.vocab_size = VOCAB
    args = (userdata, tokens_ptr, TOKENS, out.ctypes.data, length)

    assert session.embed_callback(*args) == 0
    native_rows = out.copy()
    assert numpy_answer(session, *args) == 0 and np.array_equal(out.view(np.uint16), native_rows.view(np.uint16))

    source = np.empty_like(out)
    native = fastest(lambda: session.embed_callback(*args))
    formulation = fastest(lambda: numpy_answer(session, *args))
    copy = fastest(lambda: np.copyto(out, source))
    mb = length / 1e6
    return [
        ("embed_callback, {} tokens x {} (float16)".format(TOKENS, DIM), native, mb / native),
        ("  NumPy formulation", formulation, mb / formulation),
        ("  plain copy of the same bytes", copy, mb / copy),
    ], native, formulation, copy


# ------------------------------------------------------------------ generation
def generation_rows(folder):
    path = os.path.join(folder, "embed.bin")
    np.full(256 * 16, 0.25, np.float16).tofile(path)
    rt = QUOR3Runtime(None)
    assert rt.quor_init() == 0
    session = QUOR3Session(rt.lib, rt.context)
    session.set_llm_param({"vocab_size": 256, "max_new_tokens": GENERATED})
    session.init()
    session.set_llm_inputs("benchmark", None)

    def empty(userdata, result_ptr, state):
        return 0

    def install_default():
        session.set_callback(None, path)

    def install_floor():
        session.set_callback(None, path)  # the default embedding callback serves the prompt
        record = T.QUORGENCallback()
        record.result_callback = T.LLMResultCallback(empty)
        record.embed_callback = session.default_callback.embed_callback
        record.embed_userdata = session.default_callback.embed_userdata
        session.floor_record = record  # the library calls through it during the run
        session.set_callback(record, None)

    def per_token(install):
        best = float("inf")
        for _ in range(15):
            install()
            with contextlib.redirect_stdout(io.StringIO()):
                start = time.perf_counter()
                ret, counts = session.run()
                elapsed = time.perf_counter() - start
            assert ret == 0 and counts[0] == GENERATED
            best = min(best, elapsed / GENERATED)
        return best

    default = per_token(install_default)
    assert len(session.generate_ids) == GENERATED
    floor = per_token(install_floor)
    session.destroy()
    rt.release()
    return [
        ("result_callback, per token of {} generated".format(GENERATED), default, None),
        ("  floor: empty function, same callback type", floor, None),
    ], default, floor


def main():
    with tempfile.TemporaryDirectory() as folder:
        embed, native, formulation, copy = embedding_rows()
        generation, default, floor = generation_rows(folder)
    head = "{:<52} {:>12} {:>10}".format("session callbacks", "time (us)", "MB/s")
    print(head)
    print("-" * len(head))
    for name, seconds, rate in embed + generation:
        print("{:<52} {:>12.3f} {:>10}".format(name, seconds * 1e6, "" if rate is None else "{:.0f}".format(rate)))
    print()
    print("embedding answer: {:.2f}x faster than the NumPy formulation (target >= 2), "
          "{:.2f}x the plain copy (target <= 2)".format(formulation / native, native / copy))
    print("result callback: {:.2f}x the floor per token (target <= 1.3)".format(default / floor))


if __name__ == "__main__":
    main()

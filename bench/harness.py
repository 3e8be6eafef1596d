"""Timing and reference pieces shared by the benchmark's cases.

A case is a set of callables measured side by side: the binding's path, the
NumPy formulation of the same steps on a plain-Python runtime object, and the
limit, a plain memmove of the case's memory traffic plus the library calls
that the path cannot do without, made bare through ctypes.  Each callable is
timed in turns that alternate between them, and each figure is the median of
its turns, so that a slow phase of the machine weighs on all of them alike.
"""
import ctypes
import statistics
import time

import numpy as np

TURN_SECONDS = 0.01


class Case:
    """One row of the table.

    kind is the target the row is held to: "convert" (a path that converts or
    re-lays data), "copy" (a path that only moves bytes), "per-call" (a path
    whose cost is the interpreter's, against the formulation), "callback"
    (against an empty function through the same callback type), "request"
    (an answer inside the library's request, against the same bytes copied
    there).  traffic is the bytes the limit moves (None: the limit is not a
    copy)."""

    def __init__(self, name, kind, native, formulation, limit, traffic=None, turns=25):
        self.name, self.kind, self.traffic, self.turns = name, kind, traffic, turns
        self.native, self.formulation, self.limit = native, formulation, limit


def page_aligned(nbytes):
    """A zeroed byte array of `nbytes` bytes starting on a 4096-byte boundary.

    The speed of a copy depends on how far apart its two addresses are within
    a page; the limit's buffers are both page-aligned so that it is not slowed
    by an unlucky pair."""
    raw = np.zeros(nbytes + 4096, np.uint8)
    skip = -raw.ctypes.data % 4096
    return raw[skip:skip + nbytes]


def plain_copy(nbytes):
    """memmove of `nbytes` between two page-aligned buffers, called through ctypes."""
    src, dst = page_aligned(nbytes), page_aligned(nbytes)
    src[:] = 1
    move, d, s = ctypes.memmove, dst.ctypes.data, src.ctypes.data

    def copy(keep=(src, dst)):  # the buffers live as long as the copy
        move(d, s, nbytes)
    return copy


def traffic(read, written):
    """The bytes of the plain copy that stands for reading `read` and writing `written`."""
    return (read + written) // 2


def _loops(fn):
    """How many calls make about one turn."""
    fn()
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    return max(1, int(TURN_SECONDS / once))


def measure(case):
    """Median seconds per call of the case's callables (None where a callable is absent)."""
    fns = [f for f in (case.native, case.formulation, case.limit) if f is not None]
    loops = [_loops(f) for f in fns]
    times = [[] for _ in fns]
    for turn in range(case.turns):
        # The order rotates, so that none is always first after a switch.
        for k in range(len(fns)):
            j = (turn + k) % len(fns)
            fn, n = fns[j], loops[j]
            start = time.perf_counter()
            for _ in range(n):
                fn()
            times[j].append((time.perf_counter() - start) / n)
    medians = iter(statistics.median(t) for t in times)
    return [next(medians) if f is not None else None for f in (case.native, case.formulation, case.limit)]


class PlainRuntime:
    """The runtime object of the formulation: the binding object's library,
    context and descriptors, and the two methods that the formulation calls,
    written in Python."""

    def __init__(self, rt):
        self.lib, self.context = rt.lib, rt.context
        self.inputs, self.outputs = rt.inputs, rt.outputs
        self.n_inputs, self.n_outputs = rt.n_inputs, rt.n_outputs

    def mem_sync(self, quor3_tensor_mem, sync_type):
        return self.lib.quor3_mem_sync(self.context, quor3_tensor_mem, sync_type)

    def get_tensor_shape(self, attr):
        shapes = []
        for i in range(attr.n_dims):
            shapes.append(attr.shape[i])
        return shapes

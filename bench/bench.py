"""Benchmark of the bindings' data paths and callbacks, with two types modules.

    PYTHONPATH=tests python bench/bench.py [--runs N]     (or: make bench)

tests/ must be on the path: the NumPy formulation the paths are measured
against is tests/numpy_formulation.py, the oracle of the differential tests.

Every case (bench_dataplane.py, bench_session.py) runs in a child process
once with the package's own quor3_types and once with a package whose types
module has other record layouts over the alternative library build and plain
classes for enumerations (plain_types.py).  Each child measures the binding's
path, the formulation and the limit in interleaved turns and reports medians;
with --runs N the children run N times and the table gives the median of each
figure over the runs and its range.  Nothing is asserted: the target columns
say whether the median over the runs meets the row's target.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent

# Targets: (the formulation's time over ours, at least), (ours over the limit, at most).
TARGETS = {
    "convert": (3.0, 1.5),
    "copy": (None, 1.5),
    "per-call": (1.3, None),
    "callback": (None, 1.3),
    "request": (None, 1.5),
}


def plain_package(root):
    """A package like the installed one, with plain_types.py as its types module."""
    from test_alt_abi import INSTALLED, make_package
    return make_package(root, HERE / "plain_types.py",
                        [(INSTALLED / "quor3_types.py", "_std_types.py"),
                         (REPO / "tests" / "alt_abi" / "quor3_types.py", "_alt_types.py"),
                         (INSTALLED / "_sim_alt" / "libquor3rt_alt.so", "_sim_alt/libquor3rt_alt.so")])


def child():
    """Measures every case with the types module on this process's path; prints JSON lines."""
    import harness
    import bench_dataplane
    import bench_session
    with tempfile.TemporaryDirectory() as folder:
        for module in (bench_dataplane, bench_session):
            per_run = getattr(module, "PER_RUN", {})
            for case in module.cases(folder):
                times = harness.measure(case)
                scale = per_run.get(case.name, 1)
                print(json.dumps({"name": case.name, "kind": case.kind, "traffic": case.traffic,
                                  "times": [t / scale if t is not None else None for t in times]}), flush=True)


def run_child(pythonpath):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(pythonpath))
    proc = subprocess.run([sys.executable, str(HERE / "bench.py"), "--child"], env=env, capture_output=True,
                          text=True)
    if proc.returncode != 0:
        sys.exit("benchmark child failed ({}):\n{}".format(proc.returncode, proc.stderr))
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def met(kind, speedup, to_limit, slack):
    low, high = TARGETS[kind]
    return (low is None or speedup is None or speedup >= low) and \
        (high is None or to_limit is None or to_limit <= high * slack)


def span(values, fmt):
    """The median of the runs' values, with their range."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    lo, mid, hi = min(values), statistics.median(values), max(values)
    return (fmt + " (" + fmt + "-" + fmt + ")").format(mid, lo, hi)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def table(results):
    """results: {types name: [run, ...]}, a run being the child's rows.  A
    target counts as met when the median over the runs meets it."""
    row_format = "{:<6} {:<56} {:>24} {:>24} {:>24} {:>7} {:>5}"
    head = row_format.format("types", "case", "ours us", "formulation/ours", "ours/limit", "target", "(2x)")
    print(head)
    print("-" * len(head))
    all_met = True
    for types, runs in results.items():
        for i, row in enumerate(runs[0]):
            rows = [run[i] for run in runs]
            ours = [r["times"][0] for r in rows]
            speedups = [r["times"][1] / r["times"][0] if r["times"][1] else None for r in rows]
            to_limit = [r["times"][0] / r["times"][2] if r["times"][2] else None for r in rows]
            strict = met(row["kind"], median(speedups), median(to_limit), 1.0)
            noisy = met(row["kind"], median(speedups), median(to_limit), 2.0 / 1.5)
            all_met = all_met and strict
            print(row_format.format(
                types, row["name"], span([t * 1e6 for t in ours], "{:.1f}"), span(speedups, "{:.2f}x"),
                span(to_limit, "{:.2f}x"), "met" if strict else "MISSED",
                "" if row["kind"] != "convert" else ("met" if noisy else "MISSED")))
    print()
    print("Targets, with both types modules: converting paths >= 3x faster than the formulation and <= 1.5x "
          "the limit\n(2x on a noisy machine: last column); copies <= 1.5x the limit; run() + get_outputs() "
          ">= 1.3x faster than the\nformulation; default result callback <= 1.3x an empty function through "
          "the same callback type; embedding\nanswer <= 1.5x the same bytes copied in the library's request. "
          "Limit: memmove of (read + written) / 2\nplus the library calls the path cannot avoid, bare through "
          "ctypes.  Each run's figure is the median of its\ninterleaved turns; the table gives the median of the "
          "runs and their range, and judges the median.")
    return all_met


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--runs", type=int, default=3, help="child runs per types module (default 3)")
    parser.add_argument("--types", choices=["ours", "plain", "both"], default="both")
    args = parser.parse_args()
    if args.child:
        return child()
    tests = str(REPO / "tests")
    paths = {"ours": [tests], "plain": None}
    results = {}
    with tempfile.TemporaryDirectory() as root:
        paths["plain"] = [str(plain_package(pathlib.Path(root))), tests]
        names = ["ours", "plain"] if args.types == "both" else [args.types]
        for name in names:
            results[name] = []
        for _ in range(args.runs):
            for name in names:  # the two types modules alternate run by run
                results[name].append(run_child(paths[name] + [str(HERE)]))
    table(results)


if __name__ == "__main__":
    main()

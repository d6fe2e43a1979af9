"""Timing: the clock of the workers, one round of calls, the calibration of
a round's length, and the interleaved rounds that the parent runs over all
workers."""

from __future__ import annotations

import statistics
import time


# The workers' clock: wall time by default; with --clock cpu the CPU time of
# the worker's thread, which other load on the machine disturbs far less but
# which leaves out waiting (fsync, a contended lock).
CLOCKS = {"wall": time.perf_counter_ns, "cpu": time.thread_time_ns}
_clock = CLOCKS["wall"]


def per_call(fn, pre, post, reps: int) -> float:
    """Seconds per call of ``fn`` over ``reps`` calls; ``pre`` and ``post``
    run around every call and are not timed."""
    clock = _clock
    if pre is None and post is None:
        start = clock()
        for _ in range(reps):
            fn()
        return (clock() - start) / reps / 1e9
    total = 0
    for _ in range(reps):
        if pre is not None:
            pre()
        start = clock()
        result = fn()
        total += clock() - start
        if post is not None:
            post(result)
    return total / reps / 1e9


def calibrate(case: dict, max_reps: int = 1_000_000) -> int:
    """Repetitions for one round of about ``case["target"]`` seconds of timed
    work (at least one call), after two warm-up calls."""
    fn, pre, post, target = case["fn"], case.get("pre"), case.get("post"), case["target"]
    for _ in range(2):
        per_call(fn, pre, post, 1)
    reps = 1
    while True:
        per = per_call(fn, pre, post, reps)
        if per * reps >= target / 10 or reps >= max_reps:
            break
        reps = min(max_reps, reps * 4)
    return max(1, min(max_reps, int(target / max(per, 1e-9))))



def set_clock(name: str) -> None:
    global _clock
    _clock = CLOCKS[name]


def measure_interleaved(tasks: list[tuple[Worker, str]], rounds: int, label: str) -> dict[str, dict[str, dict]]:
    """Median per-call time of each (worker, operation) task.  Every round
    runs every task once, in forward order on even rounds and backward on odd
    ones, so that a busy stretch of the machine spreads over all tasks alike
    instead of landing on one of them."""
    reps = {}
    for w, op in tasks:
        reps[w.kind, op] = w.ask(cmd="calibrate", op=op)["reps"]
    samples = {key: [] for key in reps}
    for r in range(rounds):
        print(f"{label}: round {r + 1} of {rounds}", flush=True)
        for w, op in tasks if r % 2 == 0 else tasks[::-1]:
            samples[w.kind, op].append(w.ask(cmd="round", op=op, reps=reps[w.kind, op])["t"])
    results: dict[str, dict[str, dict]] = {}
    for (kind, op), s in samples.items():
        results.setdefault(kind, {})[op] = {"median": statistics.median(s), "samples": s, "reps": reps[kind, op]}
    return results


"""Charts: time per call against the registry size, log-log, for both
implementations and the floor — ``verify_api_key`` of the last record in
``bench-verify.png``, the three writes in ``bench-writes.png``."""

from __future__ import annotations

import sys
from pathlib import Path

from plan import FLOOR_OF

WRITES = (("add_user", "add_user"), ("rotate_last", "rotate_api_key"), ("remove_last", "remove_user"))


def _series(runs, xs, kind: str, op: str) -> list[float]:
    return [runs[n][kind]["results"][op]["median"] * 1e6 for n in xs]


def _floor(runs, xs, op: str) -> list[float]:
    return [sum(runs[n]["floor"]["results"][c]["median"] for c in FLOOR_OF[op]) * 1e6 for n in xs]


def write_chart(out_dir: Path, sizes, runs) -> list[Path]:
    """Write the charts into ``out_dir``; the paths written (none without
    matplotlib)."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: charts skipped", file=sys.stderr)
        return []
    xs = list(sizes)
    written = []

    fig, ax = plt.subplots(figsize=(6.4, 4.4), dpi=120)
    ax.loglog(xs, _series(runs, xs, "native", "verify_last"), "o-", label="native (kelvra.mcp.mirrel)")
    ax.loglog(xs, _series(runs, xs, "pure", "verify_last"), "s-", label="pure Python")
    ax.loglog(xs, _floor(runs, xs, "verify_last"), "^--", label="floor (read + SHA-256 + mkdir/chmod)")
    ax.set_title("verify_api_key of the last record")
    written.append(_finish(plt, fig, ax, out_dir / "bench-verify.png"))

    fig, ax = plt.subplots(figsize=(6.4, 4.4), dpi=120)
    for (op, label), colour in zip(WRITES, ("C0", "C1", "C2")):
        ax.loglog(xs, _series(runs, xs, "native", op), "o-", color=colour, label=f"{label}, native")
        ax.loglog(xs, _series(runs, xs, "pure", op), "s:", color=colour, alpha=0.6, label=f"{label}, pure Python")
    ax.loglog(xs, _floor(runs, xs, "rotate_last"), "^--", color="k",
              label="write floor (lock + read + SHA-256 + fsync'd write + rename + directory sync)")
    ax.set_title("writes: whole call, lock to directory sync")
    written.append(_finish(plt, fig, ax, out_dir / "bench-writes.png"))
    return written


def _finish(plt, fig, ax, path: Path) -> Path:
    ax.set_xlabel("users in the registry (N)")
    ax.set_ylabel("time per call (µs)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return path

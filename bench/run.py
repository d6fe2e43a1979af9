"""Benchmark of the native registry ``kelvra.mcp.mirrel`` against the same
registry written directly in Python (``tests/support/pure_registry.py``, the
property tests' model too) and against the floor: the system work that any
implementation of the same operation has to do.

    python bench/run.py            full run: N = 10, 1 000, 10 000 users
    python bench/run.py --quick    smoke run: N = 10, 1 000, fewer rounds

Every implementation runs in its own interpreter process (this script in
worker mode, ``workers.py``) on an identical registry.  Each registry is
built once per N in the parent, with records shaped as ``add_user`` makes
them and written with the registry's own serialisation; each worker copies
that file into a fresh configuration directory of its own.

The same run times the floor in a process of its own and, on the largest
registry, the pieces that the native operations are made of (the
"breakdown").  Every round runs every operation of every process once,
forward and backward in turn (``timing.py``), so that other load on the
machine falls on all of them alike.  ``--profile`` adds a cProfile of the
native module's calls into Python code.

A full run writes ``docs/bench-results.md`` (``report.py``) and the charts
``docs/bench-verify.png`` and ``docs/bench-writes.png`` (``chart.py``); a
quick run writes the same files into ``build/bench/`` so that smoke runs
never overwrite the published numbers.  Raw samples go to
``build/bench/bench-raw.json`` in both modes.  What is measured (sizes,
operations, floor, breakdown steps) is in ``plan.py``.

Nothing here passes or fails on time: the numbers are reported, not judged.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path
from string import ascii_letters, digits

from chart import write_chart
from plan import FULL_SIZES, IMPLS, QUICK_SIZES, ROOT
from report import (breakdown_sections, build_rows, load_average, machine_info, text_table,
                    write_markdown)
from timing import CLOCKS, measure_interleaved
from workers import Worker, worker_command, worker_main


# ---------------------------------------------------------------------------
# Parent: fixtures, rounds over the workers, the run as a whole
# ---------------------------------------------------------------------------


def _new_key() -> str:
    alphabet = ascii_letters + digits
    return "kelvra-mcp-" + "".join(secrets.choice(alphabet) for _ in range(32))


def build_fixture(root: Path, n: int) -> tuple[Path, str]:
    """The registry of ``n`` users, as ``add_user`` would have written it,
    plus the keys the workers need.  Returns the fixture directory and the
    expected digest of the file after removing the last user."""
    fixture = root / f"n{n}"
    fixture.mkdir()
    users, keys, seen = [], [], set()
    for i in range(n):
        user_id = "u_" + secrets.token_hex(4)
        while user_id in seen:
            user_id = "u_" + secrets.token_hex(4)
        seen.add(user_id)
        key = _new_key()
        keys.append(key)
        users.append(
            {
                "user_id": user_id,
                "api_key_hash": "sha256:" + hashlib.sha256(key.encode("utf-8")).hexdigest(),
                "description": f"团队成员 {i + 1}",
                "created_at": datetime.now(timezone.utc).isoformat(),
            }
        )
    (fixture / "mcp_users.json").write_text(json.dumps(users, ensure_ascii=False, indent=2), encoding="utf-8")
    meta = {
        "n": n,
        "user_ids": [u["user_id"] for u in users],
        "first_id": users[0]["user_id"],
        "last_id": users[-1]["user_id"],
        "first_key": keys[0],
        "last_key": keys[-1],
        "unknown_key": _new_key(),
    }
    (fixture / "meta.json").write_text(json.dumps(meta), encoding="utf-8")
    expected = json.dumps(users[:-1], ensure_ascii=False, indent=2).encode("utf-8")
    return fixture, hashlib.sha256(expected).hexdigest()



def run_size(n: int, fixture: Path, expected_after_remove: str, args, independent: bool) -> dict:
    workers = {}
    try:
        for kind in ("floor",) + IMPLS:
            workers[kind] = Worker(kind, fixture, args, independent)
        hello = {kind: w.ask(cmd="hello") for kind, w in workers.items()}
        native_checks, pure_checks = hello["native"]["checks"], hello["pure"]["checks"]
        if native_checks != pure_checks or native_checks["after_remove"] != expected_after_remove:
            raise SystemExit(f"N={n}: the implementations disagree: {native_checks} vs {pure_checks}")
        tasks = [(workers[kind], op) for op in hello["native"]["ops"] for kind in IMPLS]
        tasks += [(workers["floor"], component) for component in hello["floor"]["ops"]]
        results = measure_interleaved(tasks, args.rounds, f"N={n:>6}")
        return {
            kind: {"results": results[kind], "python": h["python"], "module_file": h["module_file"]}
            for kind, h in hello.items()
        }
    finally:
        for w in workers.values():
            w.close()


def run_breakdown(n: int, fixture: Path, args) -> dict:
    worker = Worker("breakdown", fixture, args, False)
    try:
        ops = worker.ask(cmd="hello")["ops"]
        results = measure_interleaved([(worker, op) for op in ops], args.rounds, f"N={n:>6} breakdown")
        # The fastest round: the least disturbed estimate of each step's own
        # cost, which keeps the steps and the whole call comparable.
        return {op: min(r["samples"]) for op, r in results["breakdown"].items()}
    finally:
        worker.close()



def run_profile(fixture: Path, args) -> dict:
    cmd = worker_command("native", fixture, args, False) + ["--profile"]
    proc = subprocess.run(cmd, cwd=fixture, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit("profile worker failed")
    return json.loads(proc.stdout)



def parent_main(args) -> int:
    sizes = tuple(int(s) for s in args.sizes.split(",")) if args.sizes else (QUICK_SIZES if args.quick else FULL_SIZES)
    out_dir = Path(args.output_dir) if args.output_dir else (ROOT / "build" / "bench" if args.quick else ROOT / "docs")
    raw_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    raw_dir.mkdir(parents=True, exist_ok=True)

    work_root = Path(tempfile.mkdtemp(prefix="kelvra-bench-", dir=args.workdir))
    started = time.monotonic()
    load_at_start = load_average()
    runs: dict[int, dict] = {}
    profile = breakdown = None
    try:
        for index, n in enumerate(sizes):
            fixture, expected_after_remove = build_fixture(work_root, n)
            runs[n] = run_size(n, fixture, expected_after_remove, args, independent=index == 0)
        breakdown = run_breakdown(sizes[-1], work_root / f"n{sizes[-1]}", args)
        if args.profile:
            print(f"N={sizes[-1]:>6}: cProfile of the native module", flush=True)
            profile = run_profile(work_root / f"n{sizes[-1]}", args)
    finally:
        if not args.keep:
            shutil.rmtree(work_root, ignore_errors=True)

    elapsed = time.monotonic() - started
    rows = build_rows(sizes, runs)
    python_version = runs[sizes[0]]["native"]["python"]
    machine = machine_info(
        Path(args.workdir or tempfile.gettempdir()), python_version, load_at_start,
        runs[sizes[0]]["native"]["module_file"],
    )

    print()
    print(text_table(rows))
    sections = breakdown_sections(sizes[-1], breakdown)
    for title, table in sections:
        print()
        print(title)
        width = max(len(r[0]) for r in table)
        for r in table:
            print(f"  {r[0].replace(chr(0x2003), '  ').replace('**', ''):<{width}}  {r[1]:>10}  {r[2]:>5}")
    print()
    print(f"{machine['cpu']}, {machine['cores']} cores, Python {python_version}, {machine['date']}; {elapsed:.0f} s")

    md_path = out_dir / "bench-results.md"
    write_markdown(md_path, rows, machine, args, sizes, sections)
    charts = write_chart(out_dir, sizes, runs)
    raw = {"machine": machine, "sizes": sizes, "runs": runs, "rows": rows, "elapsed_s": elapsed}
    (raw_dir / "bench-raw.json").write_text(json.dumps(raw, indent=1), encoding="utf-8")
    print(f"wrote {md_path}" + "".join(f" and {path}" for path in charts))
    if profile:
        for name, report in profile.items():
            print(f"\n==== cProfile, native {name}, N={sizes[-1]} (5 calls) ====")
            print(report)
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: N = 10 and 1 000, 3 short rounds")
    parser.add_argument("--sizes", help="comma-separated registry sizes (overrides the defaults)")
    parser.add_argument("--rounds", type=int, help="rounds per operation (default 7, quick 3)")
    parser.add_argument("--target", type=float, help="seconds of timed work per round (default 0.15, quick 0.03)")
    parser.add_argument(
        "--clock", choices=tuple(CLOCKS), default="wall",
        help="wall time (default) or the worker thread's CPU time, steadier on a busy machine but blind to waits",
    )
    parser.add_argument("--output-dir", help="where the Markdown table and the chart go")
    parser.add_argument("--workdir", help="parent directory of the temporary registries (default: system temp)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary registries")
    parser.add_argument("--profile", action="store_true", help="also print a cProfile of native operations at the largest N")
    # worker mode
    parser.add_argument("--worker", choices=("native", "pure", "floor", "breakdown"), help=argparse.SUPPRESS)
    parser.add_argument("--fixture", help=argparse.SUPPRESS)
    parser.add_argument("--independent", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds is None:
        args.rounds = 3 if args.quick else 7
    if args.target is None:
        args.target = 0.03 if args.quick else 0.15
    if args.worker:
        return worker_main(args)
    return parent_main(args)


if __name__ == "__main__":
    sys.exit(main())

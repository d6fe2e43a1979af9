"""The report: the table of results (text and Markdown), the breakdown
tables, the machine the run took place on, and ``bench-results.md``."""

from __future__ import annotations

import os
import platform
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

from plan import BREAKDOWN, FLOOR_COMPONENTS, FLOOR_OF, OPERATIONS, ROOT


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    if seconds < 0:
        return "−" + fmt_time(-seconds)
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(value: float | None) -> str:
    if value is None:
        return "—"
    if value >= 100:
        return f"{value:.0f}×"
    if value >= 10:
        return f"{value:.1f}×"
    return f"{value:.2f}×"


def build_rows(sizes, runs) -> list[dict]:
    rows = []
    for op, label, independent in OPERATIONS:
        for n in sizes[:1] if independent else sizes:
            native = runs[n]["native"]["results"].get(op)
            pure = runs[n]["pure"]["results"].get(op)
            if native is None or pure is None:
                continue
            floor_parts = runs[n]["floor"]["results"]
            floor = sum(floor_parts[c]["median"] for c in FLOOR_OF[op])
            nat, pur = native["median"], pure["median"]
            rows.append(
                {
                    "op": op,
                    "label": label,
                    "n": None if independent else n,
                    "native": nat,
                    "pure": pur,
                    "speedup": pur / nat,
                    "floor": floor,
                    "over_floor": nat / floor,
                    "reps": (native["reps"], pure["reps"]),
                }
            )
    return rows


HEADERS = ["operation", "N", "native", "pure Python", "speedup", "floor", "native / floor"]


def row_cells(row: dict) -> list[str]:
    return [
        row["label"],
        "—" if row["n"] is None else f"{row['n']:,}".replace(",", " "),
        fmt_time(row["native"]),
        fmt_time(row["pure"]),
        fmt_ratio(row["speedup"]),
        fmt_time(row["floor"]),
        fmt_ratio(row["over_floor"]),
    ]


def text_table(rows: list[dict]) -> str:
    cells = [HEADERS] + [row_cells(r) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(HEADERS))]
    lines = []
    for k, line in enumerate(cells):
        parts = [line[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(line[1:], widths[1:])]
        lines.append("  ".join(parts))
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def markdown_table(rows: list[dict]) -> str:
    lines = ["| " + " | ".join(HEADERS) + " |", "|" + "|".join(["---"] + ["---:"] * (len(HEADERS) - 1)) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(row_cells(r)) + " |")
    return "\n".join(lines)


def load_average() -> str:
    try:
        return Path("/proc/loadavg").read_text().split()[0]
    except OSError:
        return "?"


def module_info(module_file: str | None) -> str:
    if not module_file:
        return "unknown"
    try:
        built = datetime.fromtimestamp(os.stat(module_file).st_mtime, timezone.utc)
    except OSError:
        return module_file
    return f"`{Path(module_file).name}`, built {built:%Y-%m-%d %H:%M} UTC"


def machine_info(workdir: Path, python_version: str, load_at_start: str, module_file: str | None) -> dict:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    fs = "unknown"
    try:
        best = ""
        target = str(workdir.resolve())
        for line in Path("/proc/mounts").read_text().splitlines():
            parts = line.split()
            mount, kind = parts[1], parts[2]
            if (target == mount or target.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best):
                best, fs = mount, kind
    except OSError:
        pass
    commit = ""
    try:
        git = ["git", "-C", str(ROOT)]
        commit = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True)
        commit = f"commit {commit.stdout.strip()}"
        changed = subprocess.run(
            git + ["status", "--porcelain", "--", "src", "CMakeLists.txt", "pyproject.toml"],
            capture_output=True, text=True, check=True,
        )
        if changed.stdout.strip():
            commit += " with uncommitted changes to the sources"
    except (OSError, subprocess.CalledProcessError):
        commit = ""
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "usable_cores": usable,
        "python": f"{platform.python_implementation()} {python_version}",
        "os": f"{platform.system()} {platform.release()}",
        "filesystem": fs,
        "date": datetime.now().astimezone().date().isoformat(),
        "load": f"{load_at_start} / {load_average()}",
        "module": module_info(module_file),
        "commit": commit,
    }


def write_markdown(path: Path, rows, machine: dict, args, sizes, sections) -> None:
    breakdown_md = []
    for title, table in sections:
        breakdown_md.append(f"### {title}\n\n| step | time | share |\n|---|---:|---:|")
        breakdown_md.extend("| " + " | ".join(r) + " |" for r in table)
        breakdown_md.append("")
    breakdown_text = "\n".join(breakdown_md)
    big_writes = f" (writes on 10 000 users or more: about {args.target / 2:g} s)" if max(sizes) >= 10_000 else ""
    floor_lines = "\n".join(f"- **{k}**: {v}" for k, v in FLOOR_COMPONENTS.items())
    composition = "\n".join(
        f"- {label}: {' + '.join(FLOOR_OF[op])}" for op, label, _ in OPERATIONS
    )
    text = f"""# Registry benchmark

Generated by `{' '.join(['bench/run.py'] + sys.argv[1:])}` on {machine['date']}.

## Machine

- CPU: {machine['cpu']}
- Cores: {machine['cores']} ({machine['usable_cores']} usable by the benchmark)
- Python: {machine['python']}
- OS: {machine['os']}, work directory on {machine['filesystem']}
- Load average (1 min) at start and end of the run: {machine['load']}
- Native module: {machine['module']}; checkout at {machine['commit'] or 'an unknown commit'}

## Results

Time per call ({'wall-clock time' if args.clock == 'wall' else 'CPU time of the worker thread, waits excluded'}), median of {args.rounds} rounds; each round repeats the call
enough times for about {args.target:g} s of timed work{big_writes}, at least once.
Every round runs every operation of both implementations and the floor
once, forward and backward in turn, so that a busy stretch of the machine
falls on all of them alike.  *speedup* is pure-Python time divided by
native time; *native / floor* is how many times the floor the native call
takes.

{markdown_table(rows)}

## What is timed

Registries of N = {', '.join(f'{n:,}'.replace(',', ' ') for n in sizes)} users, built once per N with
records as `add_user` writes them (id, key hash, a Chinese description,
creation time) and serialised as the registry serialises them; every process
works on its own copy.  Each implementation runs in its own interpreter
process; so does the floor.

- **verify_api_key**: the key of the last record (full scan), of the first
  record (one comparison) and a key that is not registered (full scan, no
  match).  A match also re-tightens the user's credential directory.  The
  file does not change between calls, as for a server between two changes
  of its registry: the native module validates its bytes on the first call
  and afterwards compares them with those it validated (a file that changed
  is validated again, at a few GB/s).
- **list_users**: all N users as `MCPUser` objects.
- **add_user**, **rotate_api_key**, **remove_user**: before every timed call
  the registry file is restored from the N-user master copy (and, for
  `remove_user`, the user's credential directory re-created; after `add_user`
  the new user's directory is removed).  These restores are not timed, and
  the restored file is synced before the call so that the call's own fsync
  does not flush it; every call sees the same N-user registry.  The time covers the whole
  call: lock, read, change, serialisation, atomic replacement and the
  credential-directory step.
- **normalize_api_key + hash_api_key**: a `Bearer` header value normalised
  and hashed, as a verification does before reading the file.
- **generate_api_key**: one new key.

The team MCP server's round trip (a `whoami` tool call through the SDK
client, with and without registry authentication) is timed by
`bench/server_roundtrip.py`, also run by `make bench`; its figures are in
[`bench-server.md`](bench-server.md).

Both registries do the same work on the disk: a write creates an
owner-only temporary file, writes and fsyncs it, renames it over the
registry and syncs the directory.  The pure-Python registry is
`tests/support/pure_registry.py`, the model the property tests hold the
native module to.

## Floor

Measured in the same run, in a process of the same kind, with the thinnest
calls Python offers (`os.open`, `os.read`, `os.fsync`, ... rather than file
objects).  Each still carries the interpreter's per-call overhead, about a
microsecond, so a native call that does little else can come out at or
slightly below the floor.

{floor_lines}

Floor of each operation:

{composition}

![verify_api_key time against N](bench-verify.png)

![add_user, rotate_api_key and remove_user time against N](bench-writes.png)

## Where the native module's time goes

Each step timed on its own, in one native-module process, on the largest
registry; all steps take turns round by round, and each is shown with its
fastest round (the least disturbed by other work on the machine), so the
whole call here can be below the median in the table above.  Unindented
steps are the registry's own methods; the rest is the whole call less those.
Indented steps are the interpreter-level calls that the general path of the
step above makes (`Path.read_text`, `json.loads`, `json.dumps`, pathlib
joins, ...), timed alone: what that work costs when done through the
interpreter, whether or not the native module currently takes a faster
path for it.

{breakdown_text}"""
    path.write_text(text, encoding="utf-8")



def fmt_share(part: float, total: float) -> str:
    return f"{100 * part / total:.0f} %".replace("-", "−")


def breakdown_sections(n: int, parts: dict) -> list[tuple[str, list[list[str]]]]:
    """One table per operation: step, time, share of the whole call."""
    labels = {op: label for op, label, _ in OPERATIONS}
    sections = []
    for op, steps in BREAKDOWN:
        total = parts[op]
        rows = [[f"**{labels[op]}**, whole call", fmt_time(total), "100 %"]]
        counted = 0.0
        for key, label, depth in steps:
            t = parts[key]
            if depth == 0:
                counted += t
            indent = "\u2003" * depth + ("↳ " if depth else "")
            rows.append([indent + label, fmt_time(t), fmt_share(t, total)])
        rest = total - counted
        if rest >= 0:
            rows.append(["rest: native glue, per-record loop, building the result", fmt_time(rest), fmt_share(rest, total)])
        else:
            # The whole call beats the sum of its parts: it takes a native
            # fast path instead of (some of) the methods listed.
            rows.append(["rest: none — the call takes a fast path that skips parts listed above", "—", "—"])
        sections.append((f"{labels[op]}, N = " + f"{n:,}".replace(",", " "), rows))
    return sections


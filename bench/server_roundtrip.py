"""What registry authentication costs a real MCP tool call.

Starts ``kelvra-mcp-server`` several times on 127.0.0.1, one
process per variant, and calls its ``whoami`` tool through the MCP SDK's own
client (``ClientSession`` over streamable HTTP):

- without authentication (``--no-auth``): the baseline;
- with the registry at 10 and at 1 000 users, the caller's record last in the
  file (a full scan), the key checked inline on the event loop (the server's
  default) and in a worker thread (``--verify-in-thread``).

Latency: one client, one call at a time, one call to each variant in turn
(forward and backward in alternate rounds), so that other load on the
machine falls on all of them alike; median and 95th percentile over all
rounds.  Throughput:
8 clients (8 sessions of their own) calling at once, requests per second,
median of the rounds.

    python bench/server_roundtrip.py            full run, writes docs/bench-server.md
    python bench/server_roundtrip.py --quick    smoke run, writes build/bench/bench-server.md

Nothing here passes or fails on time: the numbers are reported, not judged.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import hashlib
import os
import platform
import secrets
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from string import ascii_letters, digits
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import AsyncIterator, Callable

    from mcp.client.session import ClientSession

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "examples"))

CONCURRENT_CLIENTS = 8
# Authentication may add this much to a tool call (median latency).
GOALS = {10: 0.05, 1_000: 0.15}


@dataclass
class Variant:
    label: str
    users: int | None  # None: no authentication
    options: list[str]
    key: str = ""
    url: str = ""
    latencies: list[float] = field(default_factory=list)
    throughputs: list[float] = field(default_factory=list)


def build_registry(config_dir: Path, users: int) -> str:
    """A registry of ``users`` records as add_user writes them; return the key of the last one."""
    from kelvra.mcp.mirrel import API_KEY_PREFIX, MCPMirrel

    store = MCPMirrel(config_dir)
    alphabet = ascii_letters + digits
    records = []
    key = ""
    for i in range(users):
        key = API_KEY_PREFIX + "".join(secrets.choice(alphabet) for _ in range(32))
        records.append(
            {
                "user_id": f"u_{i:08x}",
                "api_key_hash": "sha256:" + hashlib.sha256(key.encode()).hexdigest(),
                "description": f"团队成员 {i}",
                "created_at": datetime.now(timezone.utc).isoformat(),
            }
        )
    with store._locked():
        store._save(records)
    return key


@contextlib.asynccontextmanager
async def client_session(variant: Variant) -> AsyncIterator[ClientSession]:
    """An initialised MCP client session to ``variant``'s server."""
    import httpx2
    from mcp.client.session import ClientSession
    from mcp.client.streamable_http import streamable_http_client

    headers = {"Authorization": f"Bearer {variant.key}"} if variant.key else {}
    async with (
        httpx2.AsyncClient(headers=headers, trust_env=False, timeout=60) as http,
        streamable_http_client(variant.url, http_client=http) as (read, write),
        ClientSession(read, write) as session,
    ):
        await session.initialize()
        await session.list_tools()  # the client validates whoami's result against its schema
        yield session


async def call_whoami(session: ClientSession) -> None:
    result = await session.call_tool("whoami", {})
    if result.is_error:
        raise RuntimeError(f"whoami failed: {result.content}")


async def measure(variants: list[Variant], rounds: int, calls: int, burst: int) -> None:
    async with contextlib.AsyncExitStack() as stack:
        sessions = [await stack.enter_async_context(client_session(v)) for v in variants]
        for session in sessions:  # warm-up: first connections, lazy imports
            for _ in range(max(10, calls // 4)):
                await call_whoami(session)
        pairs = list(zip(variants, sessions))
        for r in range(rounds):
            order = pairs if r % 2 == 0 else pairs[::-1]
            # One call to each variant in turn: a busy moment of the machine
            # falls on all of them alike.
            for _ in range(calls):
                for v, session in order:
                    start = time.perf_counter()
                    await call_whoami(session)
                    v.latencies.append(time.perf_counter() - start)
            for v, _ in order:
                v.throughputs.append(await throughput(v, burst))


async def throughput(variant: Variant, calls_per_client: int) -> float:
    async with contextlib.AsyncExitStack() as stack:
        sessions = [await stack.enter_async_context(client_session(variant)) for _ in range(CONCURRENT_CLIENTS)]

        async def client(session: ClientSession) -> None:
            for _ in range(calls_per_client):
                await call_whoami(session)

        start = time.perf_counter()
        await asyncio.gather(*(client(s) for s in sessions))
        elapsed = time.perf_counter() - start
    return CONCURRENT_CLIENTS * calls_per_client / elapsed


def best_per_call(fn: Callable[[], object], reps: int = 500, rounds: int = 5) -> float:
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - start) / reps)
    return best


def pieces(registries: dict[int, tuple[Path, str]]) -> dict[str, float]:
    """What the choice between inline and thread is about, timed in this process."""
    import anyio.to_thread

    from kelvra.mcp.mirrel import MCPMirrel

    timed = {}
    for users, (config_dir, key) in registries.items():
        store = MCPMirrel(config_dir)
        count = f"{users:,}".replace(",", " ")
        timed[f"`verify_api_key`, {count} users (caller last)"] = best_per_call(
            lambda: store.verify_api_key(key)
        )

    async def hand_offs(reps: int) -> float:
        start = time.perf_counter()
        for _ in range(reps):
            await anyio.to_thread.run_sync(int)
        return (time.perf_counter() - start) / reps

    timed["hand-off of a no-op to a worker thread and back (`anyio.to_thread.run_sync`)"] = min(
        asyncio.run(hand_offs(500)) for _ in range(5)
    )
    return timed


def fmt_ms(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms"


def pct(x: float) -> str:
    return f"{x * 100:+.1f} %"


def fmt_us(seconds: float) -> str:
    return f"{seconds * 1e6:.1f} µs"


def report(
    variants: list[Variant], timed: dict[str, float], args: argparse.Namespace, load: tuple[str, str]
) -> str:
    base = variants[0]
    base_median = statistics.median(base.latencies)
    base_rps = statistics.median(base.throughputs)
    lines = [
        "# MCP server round trip",
        "",
        f"Generated by `bench/server_roundtrip.py` on {datetime.now(timezone.utc):%Y-%m-%d}.",
        "",
        "## Machine",
        "",
        f"- CPU: {_cpu_model()}",
        f"- Cores: {os.cpu_count()} (shared by the client, the servers and other load)",
        f"- Python: {platform.python_implementation()} {platform.python_version()}",
        f"- Load average (1 min) at start and end of the run: {load[0]} / {load[1]}",
        "",
        "## Results",
        "",
        f"A `whoami` tool call through the MCP SDK client (`ClientSession`, streamable HTTP,"
        f" stateless JSON responses) to `kelvra-mcp-server` on 127.0.0.1."
        f" Latency: {args.rounds} rounds of {args.calls} sequential calls per variant, one call to each"
        f" variant in turn"
        f" ({args.rounds * args.calls} samples). Throughput: {CONCURRENT_CLIENTS} clients calling at once,"
        f" {args.burst} calls each, median of {args.rounds} rounds."
        " *overhead* compares with the same server without authentication.",
        "",
        "| variant | median | p95 | overhead (median) | req/s, 8 clients | throughput change |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for v in variants:
        median = statistics.median(v.latencies)
        p95 = statistics.quantiles(v.latencies, n=20)[-1]
        rps = statistics.median(v.throughputs)
        overhead = "—" if v is base else pct(median / base_median - 1)
        change = "—" if v is base else pct(rps / base_rps - 1)
        lines.append(f"| {v.label} | {fmt_ms(median)} | {fmt_ms(p95)} | {overhead} | {rps:.0f} | {change} |")
    lines += ["", "Goal: authentication adds at most 5 % at 10 users and 15 % at 1 000 (key checked inline).", ""]
    for v in variants[1:]:
        if v.users in GOALS and "inline" in v.label and "audit" not in v.label:
            added = statistics.median(v.latencies) / base_median - 1
            verdict = "met" if added <= GOALS[v.users] else "not met"
            lines.append(f"- {v.users:,} users: {pct(added)} ({verdict})".replace(",", " "))
    lines += [
        "",
        "Where the key is checked: the pieces, timed in the benchmark process (best of 5 × 500 calls).",
        "",
        "| piece | time per call |",
        "|---|---:|",
        *(f"| {name} | {fmt_us(seconds)} |" for name, seconds in timed.items()),
        "",
        "## What is timed",
        "",
        "Each variant is its own server process (one uvicorn worker, log level warning unless said) on its own"
        " registry; the caller's record is the last of the file. The registry file is read on every"
        " request (no user or key is cached); the native module compares its bytes with those it"
        " validated last and validates them again when they differ.",
        "",
        "- **no auth**: `--no-auth`, the same tools without the bearer middleware.",
        "- **inline**: the key is checked on the event loop (the server's default).",
        "- **thread**: `--verify-in-thread`, the check runs in a worker thread of the event loop.",
        "- **audit log**: log level info, so the audit log writes its line per request (to the"
        " server's standard error, here /dev/null); every other variant runs with it off.",
        "",
        "The client runs in the benchmark process on the same machine, so client work is part of"
        " every figure; ratios within one run are the meaningful numbers.",
        "",
    ]
    return "\n".join(lines)


def _cpu_model() -> str:
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def _load() -> str:
    return f"{os.getloadavg()[0]:.2f}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: fewer calls, output under build/bench")
    args = parser.parse_args(argv)
    args.rounds, args.calls, args.burst = (2, 30, 10) if args.quick else (7, 100, 40)

    try:
        import mcp  # noqa: F401
    except ImportError:
        print('server round trip skipped: the MCP SDK is not installed (the mcp extra: pip install ".[mcp]" in the clone, or pip install "kelvra-….whl[mcp]" from a wheel)')
        return 0
    from kelvra.mcp.server import serve_in_background

    variants = [
        Variant("no auth", None, ["--no-auth"]),
        Variant("10 users, inline", 10, []),
        # The same with the audit log on (a line per request to the server's stderr).
        Variant("10 users, inline, audit log", 10, ["--log-level", "info"]),
        Variant("10 users, thread", 10, ["--verify-in-thread"]),
        Variant("1 000 users, inline", 1_000, []),
        Variant("1 000 users, thread", 1_000, ["--verify-in-thread"]),
    ]
    load_start = _load()
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-server-") as tmp, contextlib.ExitStack() as servers:
        registries: dict[int, tuple[Path, str]] = {}
        for users in sorted({v.users for v in variants if v.users is not None}):
            config_dir = Path(tmp) / f"registry-{users}"
            registries[users] = (config_dir, build_registry(config_dir, users))
        (Path(tmp) / "no-auth").mkdir()  # the server starts on an existing directory only
        for v in variants:
            config_dir = registries[v.users][0] if v.users is not None else Path(tmp) / "no-auth"
            v.key = registries[v.users][1] if v.users is not None else ""
            v.url = servers.enter_context(serve_in_background(config_dir, options=["--log-level", "warning", *v.options]))
        asyncio.run(measure(variants, args.rounds, args.calls, args.burst))
        timed = pieces(registries)
    text = report(variants, timed, args, (load_start, _load()))
    out = ROOT / ("build/bench" if args.quick else "docs") / "bench-server.md"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text, encoding="utf-8")
    print(text)
    print(f"written to {out.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

"""What the team server's front layer and its audit log cost per request.

Calls one ASGI application in process, request after request, with an
initialize-sized JSON-RPC body: a stand-in for the MCP endpoint that reads the
body and answers 200, bare and behind ``kelvra.mcp.front.FrontDoor`` with the
audit log off (level WARNING), in text and in JSON to a file on disk (each
line flushed, as a ``StreamHandler`` does).  The difference is what the front
layer and one log line add to a request; compare with a whole tool call
(``bench/server_roundtrip.py``, 3-7 ms here).

    python bench/audit_log.py [--requests N] [--rounds R]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import statistics
import tempfile
import time
from pathlib import Path

from kelvra.mcp.front import AUDIT_LOGGER, FrontDoor, JsonAuditFormatter, TextAuditFormatter

BODY = json.dumps(
    {
        "jsonrpc": "2.0",
        "id": 7,
        "method": "tools/call",
        "params": {"name": "whoami", "arguments": {}},
    }
).encode()
SCOPE = {
    "type": "http",
    "method": "POST",
    "path": "/mcp",
    "raw_path": b"/mcp",
    "client": ("203.0.113.7", 51234),
    "headers": [(b"content-type", b"application/json"), (b"authorization", b"Bearer kelvra-mcp-x")],
}


async def endpoint(scope, receive, send):
    more = True
    while more:
        message = await receive()
        more = message.get("more_body", False)
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": b'{"jsonrpc":"2.0","id":7,"result":{}}'})


async def receive():
    return {"type": "http.request", "body": BODY, "more_body": False}


async def send(message):
    return None


async def per_request(app, requests: int) -> float:
    started = time.perf_counter()
    for _ in range(requests):
        await app(dict(SCOPE), receive, send)
    return (time.perf_counter() - started) / requests


def configure(level: int, formatter: logging.Formatter | None, path: Path) -> logging.Handler | None:
    logger = logging.getLogger(AUDIT_LOGGER)
    for old in list(logger.handlers):
        logger.removeHandler(old)
        old.close()
    logger.setLevel(level)
    logger.propagate = False
    if formatter is None:
        return None
    handler = logging.StreamHandler(path.open("a", encoding="utf-8"))
    handler.setFormatter(formatter)
    logger.addHandler(handler)
    return handler


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--requests", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    front = FrontDoor(endpoint, health=lambda: True, realm="bench")
    with tempfile.TemporaryDirectory() as tmp:
        log = Path(tmp) / "audit.log"
        variants = {
            "bare endpoint": (endpoint, logging.WARNING, None),
            "front, audit log off": (front, logging.WARNING, None),
            "front, text line to a file": (front, logging.INFO, TextAuditFormatter()),
            "front, JSON line to a file": (front, logging.INFO, JsonAuditFormatter()),
        }
        samples: dict[str, list[float]] = {name: [] for name in variants}
        for _ in range(args.rounds):  # the variants take turns, round by round
            for name, (app, level, formatter) in variants.items():
                configure(level, formatter, log)
                samples[name].append(asyncio.run(per_request(app, args.requests)))
        configure(logging.WARNING, None, log)
        lines = log.read_text(encoding="utf-8").splitlines()
    bare = statistics.median(samples["bare endpoint"])
    print(f"{args.rounds} rounds of {args.requests} requests; median time per request")
    print("| variant | per request | added to the bare endpoint |")
    print("|---|---:|---:|")
    for name, values in samples.items():
        median = statistics.median(values)
        added = "—" if name == "bare endpoint" else f"{(median - bare) * 1e6:+.1f} µs"
        print(f"| {name} | {median * 1e6:.1f} µs | {added} |")
    print(f"\nexample lines:\n{lines[0]}\n{lines[-1]}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

"""A running kelvra-mcp-server and the MCP SDK's own client to drive it.

Imported by test modules after they have checked that the SDK is installed.
"""

import contextlib
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import httpx2  # installed with the SDK
from mcp.client.session import ClientSession
from mcp.client.streamable_http import streamable_http_client

from kelvra.mcp.mirrel import MCPMirrel
from kelvra.mcp.server import free_port, serve_in_background

INITIALIZE = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}


@dataclass
class Server:
    url: str
    port: int
    store: MCPMirrel
    log: Path
    presented: list[str] = field(default_factory=list)  # every key sent to the server

    def add_user(self, description=""):
        created = self.store.add_user(description)
        self.presented.append(created["api_key"])
        return created

    def users_tool(self, *args):
        """kelvra-mcp-users in its own process, as an operator runs it."""
        done = subprocess.run(
            [sys.executable, "-m", "kelvra.mcp.users", "--config-dir", self.store.base_dir, *args],
            capture_output=True,
            encoding="utf-8",
            stdin=subprocess.DEVNULL,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        fields = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
        if "api_key" in fields:
            self.presented.append(fields["api_key"].strip())
        return {k: v.strip() for k, v in fields.items()}

    def post_initialize(self, authorization=None, *, url=None, **headers):
        """One raw initialize request: the HTTP status and headers are what the test looks at."""
        headers = {"Accept": "application/json, text/event-stream", **headers}
        if authorization is not None:
            headers["Authorization"] = authorization
        return httpx2.post(url or self.url, json=INITIALIZE, headers=headers, timeout=30, trust_env=False)

    def log_text(self):
        return self.log.read_text(encoding="utf-8", errors="replace")


@contextlib.contextmanager
def running_server(tmp_path, *options):
    """Start kelvra-mcp-server (bounded startup), stop its process group afterwards,
    then check that none of the keys presented to it shows up in its output."""
    store = MCPMirrel(tmp_path / "cfg")
    log = tmp_path / "server.log"
    port = free_port()
    with log.open("wb") as output, serve_in_background(store.base_dir, output=output, options=options, port=port) as url:
        server = Server(url, port, store, log)
        yield server
    text = server.log_text()
    leaked = [key for key in server.presented if key and key in text]
    assert not leaked, f"the server's output contains {len(leaked)} presented key(s)"


@contextlib.asynccontextmanager
async def mcp_session(url, key, **httpx_options):
    """An initialised MCP client session presenting ``key`` as its bearer token."""
    headers = {"Authorization": f"Bearer {key}", **httpx_options.pop("headers", {})}
    async with (
        httpx2.AsyncClient(headers=headers, timeout=30, trust_env=False, **httpx_options) as http,
        streamable_http_client(url, http_client=http) as (read, write),
        ClientSession(read, write, read_timeout_seconds=30) as session,
    ):
        await session.initialize()
        yield session


def wait_for_lines(server, text, count, timeout=60):
    deadline = time.monotonic() + timeout
    while server.log_text().count(text) < count:
        assert time.monotonic() < deadline, f"fewer than {count} {text!r} in the server output:\n{server.log_text()}"
        time.sleep(0.05)


def key_like():
    return "kelvra-mcp-" + os.urandom(16).hex()[:32]


def sdk_client_error(url, key, **httpx_options):
    """The MCPError an SDK client gets when it connects with ``key``."""
    import asyncio

    import pytest
    from mcp import MCPError

    async def scenario():
        async with mcp_session(url, key, **httpx_options):
            pass

    with pytest.raises(BaseExceptionGroup) as caught:  # from the client's task groups
        asyncio.run(asyncio.wait_for(scenario(), timeout=60))
    error = caught.value
    while isinstance(error, BaseExceptionGroup):
        error = error.exceptions[0]
    assert isinstance(error, MCPError), repr(caught.value)
    return error

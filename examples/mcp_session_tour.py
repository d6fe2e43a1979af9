"""A short authenticated MCP session with the team server, as a client sees it.

Starts ``kelvra-mcp-server`` on a free 127.0.0.1 port with a
throwaway registry, connects with the MCP SDK's client (initialize, whoami,
a note), then presents a key that the registry does not know.  Keys are
never printed.  Without the MCP SDK the tour says so and does nothing else.
"""

from __future__ import annotations

import asyncio
import importlib.util
import sys
import tempfile
from pathlib import Path


def show(title: str, value: object = "") -> None:
    print(f"- {title}{': ' if value != '' else ''}{value}")


async def session_tour(url: str, key: str, unknown_key: str) -> None:
    import httpx2
    from mcp import ClientSession, MCPError
    from mcp.client.streamable_http import streamable_http_client

    async with (
        httpx2.AsyncClient(headers={"Authorization": f"Bearer {key}"}, trust_env=False, timeout=30) as http,
        streamable_http_client(url, http_client=http) as (read, write),
        ClientSession(read, write) as session,
    ):
        init = await session.initialize()
        show("initialize", f"server {init.server_info.name!r}, protocol {init.protocol_version}")
        tools = await session.list_tools()
        show("tools", ", ".join(tool.name for tool in tools.tools))
        whoami = await session.call_tool("whoami", {})
        show("whoami", whoami.structured_content)
        await session.call_tool("save_note", {"text": "remember the milk"})
        note = await session.call_tool("read_note", {})
        show("save_note, then read_note", note.structured_content)

    response = httpx2.post(
        url,
        json={"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "whoami", "arguments": {}}},
        headers={"Authorization": f"Bearer {unknown_key}", "Accept": "application/json, text/event-stream"},
        trust_env=False,
        timeout=30,
    )
    show("an unknown key", f"HTTP {response.status_code}, WWW-Authenticate: {response.headers.get('www-authenticate')}")
    try:
        async with (
            httpx2.AsyncClient(headers={"Authorization": f"Bearer {unknown_key}"}, trust_env=False) as http,
            streamable_http_client(url, http_client=http) as (read, write),
            ClientSession(read, write) as session,
        ):
            await session.initialize()
    except* MCPError as refused:
        show("the SDK client with that key", f"MCPError: {_first(refused)}")


def _first(group: BaseException) -> BaseException:
    while isinstance(group, BaseExceptionGroup):
        group = group.exceptions[0]
    return group


def main() -> int:
    print("== Team MCP server ==")
    if importlib.util.find_spec("mcp") is None:
        show("skipped", 'the MCP SDK is not installed (the mcp extra: pip install ".[mcp]" in the clone, or pip install "kelvra-….whl[mcp]" from a wheel)')
        return 0
    from kelvra.mcp.server import serve_in_background

    from kelvra.mcp.mirrel import MCPMirrel, generate_api_key

    with tempfile.TemporaryDirectory(prefix="kelvra-mcp-tour-") as tmp:
        store = MCPMirrel(Path(tmp) / "config")
        created = store.add_user("alice (demo)")
        show("registry user", f"{created['user_id']} ({created['description']}); key handed to the client")
        with serve_in_background(store.base_dir) as url:
            show("server", url)
            asyncio.run(session_tour(url, created["api_key"], generate_api_key()))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

"""A minimal ASGI service that authenticates every request against the MCP user registry.

Clients send their API key in the ``Authorization`` header, either bare or as
``Bearer <key>``; ``MCPMirrel.verify_api_key`` accepts both forms.

    GET /whoami  ->  200 {"user_id": ..., "description": ..., "created_at": ...}
                     401 {"error": ...} without a key or with a key that is not
                         (or no longer) registered

Run it with uvicorn:

    python examples/asgi_service.py --config-dir /tmp/kelvra-demo --port 8000
    curl -H "Authorization: Bearer $KEY" http://127.0.0.1:8000/whoami

No web framework is needed: the app is a plain ASGI callable.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
from collections.abc import Awaitable, Callable, MutableMapping
from pathlib import Path
from typing import Any

from kelvra.mcp.mirrel import MCPMirrel, MCPUser

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]

log = logging.getLogger("kelvra.examples.asgi_service")


class RegistryAuthApp:
    """ASGI app: every HTTP request must carry a registered API key."""

    def __init__(self, store: MCPMirrel) -> None:
        self.store = store

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await self._lifespan(receive, send)
            return
        if scope["type"] != "http":
            raise RuntimeError(f"unsupported ASGI scope type {scope['type']!r}")

        key = _header(scope, b"authorization")
        if not key:
            await _respond(send, 401, {"error": "missing API key"}, challenge=True)
            return
        try:
            # The registry reads its file on every call: keep that off the event loop.
            user = await asyncio.to_thread(self.store.verify_api_key, key)
        except Exception:
            log.exception("user registry unavailable")
            await _respond(send, 500, {"error": "user registry unavailable"})
            return
        if user is None:
            await _respond(send, 401, {"error": "invalid API key"}, challenge=True)
            return

        if scope["path"] != "/whoami":
            await _respond(send, 404, {"error": "not found"})
        elif scope["method"] not in ("GET", "HEAD"):
            await _respond(send, 405, {"error": "method not allowed"})
        else:
            await _respond(send, 200, _user_body(user))

    @staticmethod
    async def _lifespan(receive: Receive, send: Send) -> None:
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return


def _header(scope: Scope, name: bytes) -> str | None:
    for key, value in scope["headers"]:
        if key == name:
            text: str = value.decode("latin-1")
            return text
    return None


def _user_body(user: MCPUser) -> dict[str, str]:
    # The credential directory is the server's business, not the client's.
    return {"user_id": user.user_id, "description": user.description, "created_at": user.created_at}


async def _respond(send: Send, status: int, body: dict[str, str], *, challenge: bool = False) -> None:
    payload = json.dumps(body, ensure_ascii=False).encode("utf-8")
    headers = [
        (b"content-type", b"application/json; charset=utf-8"),
        (b"content-length", str(len(payload)).encode("ascii")),
    ]
    if challenge:
        headers.append((b"www-authenticate", b"Bearer"))
    await send({"type": "http.response.start", "status": status, "headers": headers})
    await send({"type": "http.response.body", "body": payload})


def main(argv: list[str] | None = None) -> None:
    import uvicorn

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--config-dir", type=Path, default=None, help="registry directory (default: kelvra's)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args(argv)
    uvicorn.run(RegistryAuthApp(MCPMirrel(args.config_dir)), host=args.host, port=args.port)


if __name__ == "__main__":
    main()

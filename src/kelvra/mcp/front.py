"""The HTTP layer in front of the team server's MCP endpoint.

``FrontDoor`` is an ASGI middleware around the MCP SDK's application.  It

- answers ``GET /healthz`` itself, without authentication: 200
  ``{"status": "ok"}`` when the registry can be read, 503
  ``{"status": "unavailable"}`` when it cannot, and nothing about users,
  paths or keys;
- serves ``/mcp/`` as ``/mcp`` (no redirect to the address the server binds,
  which behind a proxy is an internal one);
- turns the SDK's 401 into one that explains itself: a JSON-RPC error whose
  message MCP clients show, and a ``WWW-Authenticate: Bearer`` challenge that
  carries ``error=`` only when a Bearer token was sent (RFC 6750, 3.1);
- writes the audit log: one line per request through the ``logging`` logger
  ``kelvra.mcp.audit`` (see ``AuditEntry``), never a key or a key hash.

It needs nothing but the standard library; the server assembles it in
``kelvra.mcp.server``.
"""

from __future__ import annotations

import json
import logging
import time
from collections.abc import Awaitable, Callable, MutableMapping
from datetime import UTC, datetime
from typing import Any

__all__ = [
    "AUDIT_LOGGER",
    "UNAUTHORIZED_MESSAGE",
    "AuditEntry",
    "FrontDoor",
    "JsonAuditFormatter",
    "TextAuditFormatter",
]

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

AUDIT_LOGGER = "kelvra.mcp.audit"

UNAUTHORIZED_MESSAGE = "API key missing or not recognised (rotated or removed?): ask the server's operator for a key"
# JSON-RPC leaves -32000 to -32099 to the server; the SDK client shows the
# message whatever the code.
UNAUTHORIZED_CODE = -32001

HEALTH_PATH = "/healthz"
MCP_PATH = "/mcp"

# Why a request was refused, in the audit log.
NO_CREDENTIALS = "no-credentials"
NOT_BEARER = "not-bearer"
UNKNOWN_KEY = "unknown-key"
REGISTRY_UNAVAILABLE = "registry-unavailable"
HOST_NOT_ALLOWED = "host-not-allowed"
ORIGIN_NOT_ALLOWED = "origin-not-allowed"

# Only this much of a request body is kept to name its MCP method; a larger
# body is logged without one.
_BODY_KEPT = 64 * 1024

_logger = logging.getLogger(AUDIT_LOGGER)


class AuditEntry:
    """One request as the audit log records it.

    ``fields()`` is the JSON form's object; ``str()`` the text form:
    ``TIME CLIENT METHOD PATH STATUS user=ID|- [mcp=METHOD [tool=NAME]]
    [reason=WHY] DURATIONms``, e.g. ``2027-01-04T23:10:00.123Z 203.0.113.7
    POST /mcp 200 user=u_1a2b3c4d mcp=tools/call tool=whoami 3.21ms``.
    """

    __slots__ = ("created", "client", "method", "path", "status", "user_id", "mcp_method", "tool", "reason", "duration")

    def __init__(self, created: float, client: str, method: str, path: str) -> None:
        self.created = created
        self.client = client
        self.method = method
        self.path = path
        self.status = 0
        self.user_id: str | None = None
        self.mcp_method: str | None = None
        self.tool: str | None = None
        self.reason: str | None = None
        self.duration = 0.0

    def time_text(self) -> str:
        moment = datetime.fromtimestamp(self.created, UTC)
        return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"

    def fields(self) -> dict[str, Any]:
        return {
            "time": self.time_text(),
            "client": self.client,
            "method": self.method,
            "path": self.path,
            "status": self.status,
            "user_id": self.user_id,
            "mcp_method": self.mcp_method,
            "tool": self.tool,
            "reason": self.reason,
            "duration_ms": round(self.duration * 1000, 3),
        }

    def __str__(self) -> str:
        parts = [
            self.time_text(),
            self.client,
            _token(self.method),
            _token(self.path),
            str(self.status),
            f"user={_token(self.user_id) if self.user_id else '-'}",
        ]
        if self.mcp_method is not None:
            parts.append(f"mcp={_token(self.mcp_method)}")
            if self.tool is not None:
                parts.append(f"tool={_token(self.tool)}")
        if self.reason is not None:
            parts.append(f"reason={self.reason}")
        parts.append(f"{self.duration * 1000:.2f}ms")
        return " ".join(parts)


def _token(text: str) -> str:
    """A client's text as one field of a text line: no blank, no control character."""
    if text.isprintable() and " " not in text:
        return text
    return "".join(c if c.isprintable() and c != " " else f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}"
                   for c in text)


class TextAuditFormatter(logging.Formatter):
    """The text form: the entry's own line (other records: their message)."""

    def format(self, record: logging.LogRecord) -> str:
        return record.getMessage()


class JsonAuditFormatter(logging.Formatter):
    """The JSON form: one object per line."""

    def format(self, record: logging.LogRecord) -> str:
        entry = record.args[0] if isinstance(record.args, tuple) and record.args else None
        if isinstance(entry, AuditEntry):
            return json.dumps(entry.fields(), ensure_ascii=False)
        return json.dumps({"time": datetime.fromtimestamp(record.created, UTC).isoformat(), "message": record.getMessage()})


def _header(scope: Scope, name: bytes) -> bytes | None:
    for key, value in scope.get("headers", ()):
        if key.lower() == name:
            return bytes(value)
    return None


def _refusal(scope: Scope) -> tuple[str, str | None]:
    """Why the SDK refused the request, and the ``error=`` of the challenge (None: none)."""
    authorization = _header(scope, b"authorization")
    if authorization is None or not authorization.strip():
        return NO_CREDENTIALS, None
    scheme, _, token = authorization.strip().partition(b" ")
    if scheme.lower() != b"bearer":
        # Another scheme: as good as no credentials for a Bearer resource.
        return NOT_BEARER, None
    if not token.strip():
        return NOT_BEARER, "invalid_request"
    return UNKNOWN_KEY, "invalid_token"


def _mcp_call(body: bytes) -> tuple[str | None, str | None]:
    """The JSON-RPC method of a request body, and the tool's name for ``tools/call`` (each at most 200 characters)."""
    method, tool = _mcp_call_whole(body)
    return (None if method is None else method[:200]), (None if tool is None else tool[:200])


def _mcp_call_whole(body: bytes) -> tuple[str | None, str | None]:
    try:
        message = json.loads(body)
    except (ValueError, RecursionError):
        return None, None
    if isinstance(message, list):  # a batch: its methods, in order
        methods = [m["method"] for m in message if isinstance(m, dict) and isinstance(m.get("method"), str)]
        return (",".join(methods) or None), None
    if not isinstance(message, dict) or not isinstance(message.get("method"), str):
        return None, None
    method: str = message["method"]
    tool = None
    if method == "tools/call":
        params = message.get("params")
        if isinstance(params, dict) and isinstance(params.get("name"), str):
            tool = params["name"]
    return method, tool


def _user_id(scope: Scope) -> str | None:
    # The SDK's authentication middleware puts the verified user in the
    # scope; its access token names the registry user as client_id.
    user = scope.get("user")
    token = getattr(user, "access_token", None)
    client_id = getattr(token, "client_id", None)
    return client_id if isinstance(client_id, str) else None


class FrontDoor:
    """ASGI middleware: health, ``/mcp/``, the explaining 401 and the audit log (module documentation).

    ``health`` is called for ``/healthz`` and returns whether the registry can
    be read.  ``realm`` names the server in the challenge.  ``is_unavailable``
    tells an exception raised because the registry could not be read (its
    request is logged with ``reason=registry-unavailable``).
    """

    def __init__(
        self,
        app: ASGIApp,
        *,
        health: Callable[[], bool],
        realm: str,
        authenticated: bool = True,
        is_unavailable: Callable[[BaseException], bool] = lambda exc: False,
    ) -> None:
        self.app = app
        self.health = health
        self.authenticated = authenticated
        self.is_unavailable = is_unavailable
        self._realm = realm.replace("\\", "\\\\").replace('"', '\\"')
        body = {"jsonrpc": "2.0", "id": None, "error": {"code": UNAUTHORIZED_CODE, "message": UNAUTHORIZED_MESSAGE}}
        self._unauthorized_body = json.dumps(body).encode()

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        path: str = scope["path"]
        if path == HEALTH_PATH:
            await self._health(scope, send)
            return
        if path == MCP_PATH + "/":
            scope = dict(scope, path=MCP_PATH, raw_path=MCP_PATH.encode())
            path = MCP_PATH
        client = scope.get("client")
        entry = AuditEntry(time.time(), client[0] if client else "-", scope.get("method", "-"), path)
        started = time.perf_counter()
        body = bytearray()
        body_complete = False
        replaced = False

        async def receive_kept() -> Message:
            nonlocal body_complete
            message = await receive()
            if message["type"] == "http.request" and not body_complete:
                chunk = message.get("body", b"")
                if len(body) + len(chunk) <= _BODY_KEPT:
                    body.extend(chunk)
                    body_complete = not message.get("more_body", False)
                else:
                    body.clear()
                    body_complete = True  # too large: not kept
                    entry.mcp_method = None
            return message

        async def send_seen(message: Message) -> None:
            nonlocal replaced
            if message["type"] == "http.response.start":
                entry.status = message["status"]
                if entry.status == 401 and self.authenticated and path == MCP_PATH:
                    replaced = True
                    await self._unauthorized(scope, entry, send)
                    return
            elif replaced:
                return  # the SDK's own 401 body
            await send(message)

        try:
            await self.app(scope, receive_kept, send_seen)
        except BaseException as exc:
            if self.is_unavailable(exc):
                entry.reason = REGISTRY_UNAVAILABLE
            raise
        finally:
            entry.duration = time.perf_counter() - started
            entry.user_id = _user_id(scope)
            if entry.reason is None:
                # The SDK's own refusals of a Host or Origin it does not allow.
                if entry.status == 421:
                    entry.reason = HOST_NOT_ALLOWED
                elif entry.status == 403 and _header(scope, b"origin") is not None:
                    entry.reason = ORIGIN_NOT_ALLOWED
            if body and body_complete:
                entry.mcp_method, entry.tool = _mcp_call(bytes(body))
            _logger.info("%s", entry)

    async def _unauthorized(self, scope: Scope, entry: AuditEntry, send: Send) -> None:
        reason, error = _refusal(scope)
        entry.reason = reason
        challenge = f'Bearer realm="{self._realm}"'
        if error is not None:
            challenge += f', error="{error}"'
        await send(
            {
                "type": "http.response.start",
                "status": 401,
                "headers": [
                    (b"content-type", b"application/json"),
                    (b"content-length", str(len(self._unauthorized_body)).encode()),
                    (b"www-authenticate", challenge.encode()),
                ],
            }
        )
        await send({"type": "http.response.body", "body": self._unauthorized_body})

    async def _health(self, scope: Scope, send: Send) -> None:
        started = time.perf_counter()
        client = scope.get("client")
        entry = AuditEntry(time.time(), client[0] if client else "-", scope.get("method", "-"), HEALTH_PATH)
        if scope.get("method") not in ("GET", "HEAD"):
            status, body = 405, b'{"status": "method not allowed"}'
            extra = [(b"allow", b"GET, HEAD")]
        elif self.health():
            status, body, extra = 200, b'{"status": "ok"}', []
        else:
            status, body, extra = 503, b'{"status": "unavailable"}', []
        await send(
            {
                "type": "http.response.start",
                "status": status,
                "headers": [
                    (b"content-type", b"application/json"),
                    (b"content-length", str(len(body)).encode()),
                    (b"cache-control", b"no-store"),
                    *extra,
                ],
            }
        )
        await send({"type": "http.response.body", "body": b"" if scope.get("method") == "HEAD" else body})
        entry.status = status
        entry.duration = time.perf_counter() - started
        # Polled every second by load balancers: kept out of the log unless asked for.
        _logger.debug("%s", entry)

"""Authentication of the team MCP server against the user registry.

``MirrelTokenVerifier`` plugs the registry into the MCP SDK as its bearer-token
verifier: the token a client presents is a registry API key, and the access
token handed back names the key's user as its ``client_id``.  The registry
file is read on every request (no cache), so a key rotated or a user removed
by ``kelvra-mcp-users`` in another process is refused at the very next
request.  Inside a tool, ``current_user(store)`` gives the calling user and
with it the credential directory the tool may use.

The MCP SDK is an optional dependency, the package's ``mcp`` extra: ``pip install ".[mcp]"``
in the clone, or ``pip install "kelvra-….whl[mcp]"`` from a wheel.

Where the registry lookup runs
------------------------------
``verify_api_key`` is synchronous file I/O: open, read and parse
``mcp_users.json``, hash the key once, compare, re-tighten the caller's
credential directory.  ``bench/server_roundtrip.py`` times it at about 20 µs
at 10 users and 40 µs at 1 000 (about 120 µs at 1 000 right after the file
changed), and a hand-off to a worker thread and back (``anyio.to_thread.run_sync``
of a no-op) at 80 to 150 µs: the thread costs as much as the check it would
move.  Through a whole tool call, checking inline
added less than the thread did at both sizes (``docs/bench-server.md``).  So
the check runs inline on the event loop by default.  ``in_thread=True`` moves it
to a worker thread: use it when the configuration directory lives on a
network file system whose reads can stall for milliseconds, so that one slow
read does not hold up every other request of the process.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

_INSTALL_HINT = 'the mcp extra: pip install ".[mcp]" in the clone, or pip install "kelvra-….whl[mcp]" from a wheel'

try:
    import anyio.to_thread
    from mcp.server.auth.middleware.auth_context import get_access_token
    from mcp.server.auth.provider import AccessToken
    from pydantic import ConfigDict, Field
    from starlette.requests import Request
    from starlette.responses import JSONResponse, PlainTextResponse, Response
except ImportError as exc:  # pragma: no cover - exercised in a subprocess by the tests
    raise ImportError(
        "kelvra.mcp.auth needs the MCP SDK, which is not installed: " + _INSTALL_HINT,
        name=exc.name,
    ) from exc

from kelvra.mcp.mirrel import MCPMirrel, MCPUser

if TYPE_CHECKING:
    from starlette.applications import Starlette

__all__ = [
    "MirrelTokenVerifier",
    "RegistryAccessToken",
    "RegistryUnavailable",
    "current_user",
    "install_registry_error_handler",
]

# What a registry that cannot be read raises from verify_api_key: a corrupt or
# non-array file (ValueError, UnicodeDecodeError), a file-system error (OSError),
# and records that are not what the registry writes (KeyError, AttributeError,
# TypeError).
_REGISTRY_ERRORS = (ValueError, OSError, KeyError, AttributeError, TypeError)

REGISTRY_UNAVAILABLE_MESSAGE = "user registry unavailable"


class RegistryUnavailable(RuntimeError):
    """The registry could not be read, so the request can be neither accepted nor refused."""

    def __init__(self, registry_file: Path) -> None:
        super().__init__(f"{REGISTRY_UNAVAILABLE_MESSAGE}: {registry_file}")
        self.registry_file = registry_file


class RegistryAccessToken(AccessToken):
    """An access token verified against the registry: it carries the user it was issued for.

    The key itself stays out of the token's ``repr`` so that logging a token
    never logs a key.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True)

    token: str = Field(repr=False)
    user: MCPUser = Field(exclude=True)
    registry_file: Path = Field(exclude=True)


class MirrelTokenVerifier:
    """The MCP SDK's ``TokenVerifier``, backed by a ``MCPMirrel`` registry.

    ``scopes`` are granted to every recognised key (none by default).  See the
    module documentation for ``in_thread``.
    """

    def __init__(self, store: MCPMirrel, scopes: Sequence[str] = (), *, in_thread: bool = False) -> None:
        self.store = store
        self.scopes = list(scopes)
        self.in_thread = in_thread

    async def verify_token(self, token: str) -> AccessToken | None:
        # The SDK hands over the header value after "Bearer ".  The registry
        # would also accept a second "Bearer " in it; only a key, optionally
        # padded by blanks, is a valid token here.
        key = token.strip()
        if not key or MCPMirrel.normalize_api_key(key) != key:
            return None
        if self.in_thread:
            user = await anyio.to_thread.run_sync(self._lookup, key)
        else:
            user = self._lookup(key)
        if user is None:
            return None
        return RegistryAccessToken(
            token=key,
            client_id=user.user_id,
            scopes=list(self.scopes),
            user=user,
            registry_file=self.store.path,
        )

    def _lookup(self, key: str) -> MCPUser | None:
        try:
            return self.store.verify_api_key(key)
        except _REGISTRY_ERRORS as exc:
            # The cause names the file and what is wrong with it, never the key.
            raise RegistryUnavailable(self.store.path) from exc


def current_user(store: MCPMirrel) -> MCPUser:
    """The user whose key authenticated the current request, as verified by ``store``.

    Only the access token that the SDK's authentication middleware verified
    for this request counts; nothing the client sends otherwise (arguments,
    headers, session ids) does.  Raises ``PermissionError`` outside an
    authenticated request or when the token was not verified against
    ``store``'s registry.
    """
    token = get_access_token()
    if not isinstance(token, RegistryAccessToken) or token.registry_file != store.path:
        raise PermissionError("no user of this registry authenticated the current request")
    return token.user


def _server_error(request: Request, exc: Exception) -> Response:
    if isinstance(exc, RegistryUnavailable):
        # A JSON-RPC error body: MCP clients show its message to their user.
        body: dict[str, Any] = {
            "jsonrpc": "2.0",
            "id": None,
            "error": {"code": -32603, "message": REGISTRY_UNAVAILABLE_MESSAGE},
        }
        return JSONResponse(body, status_code=503)
    return PlainTextResponse("Internal Server Error", status_code=500)


def install_registry_error_handler(app: Starlette) -> None:
    """Answer a request whose key could not be checked with 503 "user registry unavailable".

    The verifier runs in the SDK's authentication middleware, outside the
    routes, so only the application's outermost error handler sees its
    exception.  Call this on the app from ``streamable_http_app()`` before it
    serves its first request.  The exception is still logged by the server,
    with the registry file and the cause, never the key.
    """
    app.add_exception_handler(Exception, _server_error)

"""The team MCP server: ``kelvra-mcp-server``.

Serves MCP over streamable HTTP at ``http://HOST:PORT/mcp`` to the users of
the registry in the configuration directory.  Every request needs
``Authorization: Bearer <key>`` with a key that the registry recognises at
that moment; a key rotated or a user removed with ``kelvra-mcp-users`` is
refused at the next request, in every worker, without a restart.

Tools:

    whoami()          the caller: user_id, description, created_at, credential_dir
    save_note(text)   store text as note.txt in the caller's credential directory
    read_note()       the caller's note, "" when there is none

Besides ``/mcp``: ``GET /healthz`` (200 ``{"status": "ok"}`` while the
registry can be read, else 503 ``{"status": "unavailable"}``) and an audit
log line per request on standard error (``kelvra.mcp.front``).

Needs the MCP SDK: the package's ``mcp`` extra.  ``--no-auth`` serves the same
tools without authentication; it exists only to measure what authentication
costs (``bench/server_roundtrip.py``): never expose a server started with it.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import ipaddress
import json
import logging
import os
import secrets
import signal
import socket
import stat
import subprocess
import sys
import time
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from kelvra import __version__
from kelvra.config import CONFIG_DIR, CONFIG_DIR_VARIABLE, config_dir_from_environment

if TYPE_CHECKING:
    from mcp.server.mcpserver import MCPServer

    from kelvra.mcp.front import FrontDoor
    from kelvra.mcp.mirrel import MCPMirrel, MCPUser

PROG = "kelvra-mcp-server"
SERVER_NAME = "kelvra-team"
NOTE_FILE = "note.txt"
NOTE_LIMIT = 8 * 1024 * 1024
INSTALL_HINT = 'the mcp extra: pip install ".[mcp]" in the clone, or pip install "kelvra-….whl[mcp]" from a wheel'
# The options, handed from the command line to uvicorn's worker processes,
# which build the application afresh (app_from_environment).
_OPTIONS_VARIABLE = "KELVRA_MCP_SERVER_OPTIONS"

_LOOPBACK_NAMES = ("localhost",)


# --- the tools ---------------------------------------------------------------


def _caller(store: MCPMirrel | None) -> MCPUser:
    from kelvra.mcp.auth import current_user

    if store is None:
        raise PermissionError("this server runs without authentication: there is no caller")
    return current_user(store)


def build_server(store: MCPMirrel, *, issuer_url: str, auth: bool = True, verify_in_thread: bool = False) -> MCPServer:
    """The MCP server and its tools; with ``auth`` every request needs a registry key."""
    from mcp.server.auth.settings import AuthSettings
    from mcp.server.mcpserver import MCPServer
    from pydantic import AnyHttpUrl

    from kelvra.mcp.auth import MirrelTokenVerifier

    if auth:
        server = MCPServer(
            SERVER_NAME,
            token_verifier=MirrelTokenVerifier(store, in_thread=verify_in_thread),
            # The registry is the whole authorisation: there is no OAuth
            # authorisation server to advertise, so no resource metadata URL.
            auth=AuthSettings(issuer_url=AnyHttpUrl(issuer_url), resource_server_url=None),
            log_level="WARNING",
        )
    else:
        server = MCPServer(SERVER_NAME, log_level="WARNING")
    caller_store = store if auth else None

    @server.tool()
    async def whoami() -> dict[str, str]:
        """The calling user as the registry knows it."""
        if caller_store is None:
            return {"user_id": "", "description": "anonymous", "created_at": "", "credential_dir": ""}
        user = _caller(caller_store)
        return {
            "user_id": user.user_id,
            "description": user.description,
            "created_at": user.created_at,
            "credential_dir": str(user.credential_dir),
        }

    @server.tool()
    def save_note(text: str) -> str:
        """Keep a short text note in the caller's credential directory."""
        write_private_file(_caller(caller_store).credential_dir / NOTE_FILE, text)
        return "saved"

    @server.tool()
    def read_note() -> str:
        """The caller's note, or "" when there is none."""
        try:
            return read_private_file(_caller(caller_store).credential_dir / NOTE_FILE)
        except FileNotFoundError:
            return ""

    return server


def _open_directory(path: Path) -> int:
    # The directory itself, never a link standing in its place: a credential
    # directory swapped for a link must not send a note elsewhere.
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)


def write_private_file(path: Path, text: str) -> None:
    """Replace ``path`` atomically with ``text``; the file is readable by its owner only."""
    dir_fd = _open_directory(path.parent)
    try:
        tmp = f".{path.name}.{secrets.token_hex(8)}"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as out:
                out.write(text)
            os.replace(tmp, path.name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        except BaseException:
            os.unlink(tmp, dir_fd=dir_fd)
            raise
    finally:
        os.close(dir_fd)


def read_private_file(path: Path) -> str:
    """The text of the regular file ``path``; neither it nor its directory is reached through a link.

    Opened without waiting: a FIFO or a device planted in its place is
    refused at once instead of holding the request (and a worker) forever.
    """
    dir_fd = _open_directory(path.parent)
    try:
        fd = os.open(path.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                     dir_fd=dir_fd)
    finally:
        os.close(dir_fd)
    with os.fdopen(fd, "rb") as src:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", str(path))
        # save_note writes at most a request body's worth; a note grown (or
        # swapped) beyond that is not loaded into the server's memory.
        if st.st_size > NOTE_LIMIT:
            raise OSError(errno.EFBIG, f"note larger than {NOTE_LIMIT} bytes", str(path))
        return src.read(NOTE_LIMIT).decode("utf-8")


# --- Host and Origin -----------------------------------------------------------


def is_loopback(host: str) -> bool:
    """Whether binding ``host`` keeps the server on this machine."""
    if host in _LOOPBACK_NAMES:
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _is_wildcard(host: str) -> bool:
    try:
        return ipaddress.ip_address(host.strip("[]")).is_unspecified
    except ValueError:
        return False


def _host_with_port(host: str, port: int | str) -> str:
    return f"[{host}]:{port}" if ":" in host and not host.startswith("[") else f"{host}:{port}"


def allowed_hosts(host: str, port: int, extra: Sequence[str]) -> list[str]:
    """The ``Host`` values answered: the bind address's own, then ``extra`` (a name alone: any port)."""
    if is_loopback(host):
        hosts = ["127.0.0.1:*", "localhost:*", "[::1]:*"]
        if host not in ("127.0.0.1", "localhost", "::1"):
            hosts.append(_host_with_port(host, "*"))
    elif _is_wildcard(host):
        hosts = []
    else:
        hosts = [_host_with_port(host, port)]
    for name in extra:
        if name.endswith("]") or name.count(":") != 1:  # a name or an IPv6 address without a port
            hosts += [name, _host_with_port(name, "*")]
        else:
            hosts.append(name)
    return hosts


def allowed_origins(host: str, extra: Sequence[str]) -> list[str]:
    """The ``Origin`` values accepted: a loopback server's own pages, then ``extra``."""
    origins = ["http://127.0.0.1:*", "http://localhost:*", "http://[::1]:*"] if is_loopback(host) else []
    return origins + [origin.rstrip("/") for origin in extra]


# --- the application -----------------------------------------------------------


def _issuer_url(host: str, port: int) -> str:
    if _is_wildcard(host):
        host = "127.0.0.1"
    return f"http://{_host_with_port(host, port)}"


def create_app(
    config_dir: Path | None,
    *,
    host: str = "127.0.0.1",
    port: int = 8000,
    extra_hosts: Sequence[str] = (),
    extra_origins: Sequence[str] = (),
    auth: bool = True,
    verify_in_thread: bool = False,
) -> FrontDoor:
    """The ASGI application: the MCP endpoint at /mcp behind registry authentication, /healthz, the audit log."""
    from mcp.server.transport_security import TransportSecuritySettings

    from kelvra.mcp.auth import RegistryUnavailable, install_registry_error_handler
    from kelvra.mcp.front import FrontDoor
    from kelvra.mcp.mirrel import MCPMirrel

    store = MCPMirrel(config_dir)
    server = build_server(store, issuer_url=_issuer_url(host, port), auth=auth, verify_in_thread=verify_in_thread)
    security = TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        allowed_hosts=allowed_hosts(host, port, extra_hosts),
        allowed_origins=allowed_origins(host, extra_origins),
    )
    # Stateless and plain JSON: any worker (or replica) can answer any request,
    # as no session lives in one process's memory.
    app = server.streamable_http_app(
        stateless_http=True, json_response=True, host=host, transport_security=security
    )
    if auth:
        install_registry_error_handler(app)

    def healthy() -> bool:
        try:
            store.list_users()
        except Exception:  # whatever it is, the registry cannot serve requests
            return False
        return True

    return FrontDoor(
        app,
        health=healthy,
        realm=SERVER_NAME,
        authenticated=auth,
        is_unavailable=lambda exc: isinstance(exc, RegistryUnavailable),
    )


def configure_audit_log(log_format: str = "text", level: str = "info") -> None:
    """Send the audit log (``kelvra.mcp.audit``) to standard error in ``log_format``."""
    from kelvra.mcp.front import AUDIT_LOGGER, JsonAuditFormatter, TextAuditFormatter

    logger = logging.getLogger(AUDIT_LOGGER)
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(JsonAuditFormatter() if log_format == "json" else TextAuditFormatter())
    for old in list(logger.handlers):
        logger.removeHandler(old)
    logger.addHandler(handler)
    logger.setLevel(level.upper())
    logger.propagate = False


def app_from_environment() -> FrontDoor:
    """uvicorn's application factory in each worker process."""
    options: dict[str, Any] = json.loads(os.environ[_OPTIONS_VARIABLE])
    configure_audit_log(options["log_format"], options["log_level"])
    return create_app(
        Path(options["config_dir"]),
        host=options["host"],
        port=options["port"],
        extra_hosts=options["allowed_hosts"],
        extra_origins=options["allowed_origins"],
        auth=options["auth"],
        verify_in_thread=options["verify_in_thread"],
    )


# --- running it ----------------------------------------------------------------


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        port: int = sock.getsockname()[1]
        return port


@contextlib.contextmanager
def serve_in_background(
    config_dir: Path | str,
    *,
    output: IO[bytes] | None = None,
    options: Sequence[str] = (),
    port: int | None = None,
    timeout: float = 60.0,
) -> Iterator[str]:
    """Run ``kelvra-mcp-server`` in a child process on a 127.0.0.1 port; yield its MCP URL.

    For tests, tours and benchmarks.  The child's standard output and error go
    to ``output`` (default: discarded).  The server is ready when ``/healthz``
    answers; startup is bounded by ``timeout`` seconds.  On exit the whole
    process group (uvicorn's workers included) is stopped.
    """
    port = free_port() if port is None else port
    command = [sys.executable, "-m", "kelvra.mcp.server", "--config-dir", str(config_dir), "--port", str(port), *options]
    sink = output if output is not None else subprocess.DEVNULL
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink, stderr=sink, start_new_session=True)
    url = f"http://127.0.0.1:{port}/mcp"
    try:
        _wait_until_serving(child, f"http://127.0.0.1:{port}/healthz", timeout)
        yield url
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGTERM)
        try:
            child.wait(timeout=15)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()


def _wait_until_serving(child: subprocess.Popen[bytes], url: str, timeout: float) -> None:
    import httpx2

    deadline = time.monotonic() + timeout
    while True:
        if child.poll() is not None:
            raise RuntimeError(f"the server exited with status {child.returncode} during startup")
        try:
            httpx2.get(url, timeout=1.0, trust_env=False)  # any answer will do
            return
        except httpx2.TransportError:
            if time.monotonic() > deadline:
                raise TimeoutError(f"the server did not answer at {url} within {timeout} s") from None
            time.sleep(0.05)


def _parser() -> argparse.ArgumentParser:
    default = config_dir_from_environment()
    where = f"${CONFIG_DIR_VARIABLE}, now {default}" if default else f"${CONFIG_DIR_VARIABLE}, else {CONFIG_DIR}"
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Serve MCP over streamable HTTP at /mcp to the users of the kelvra registry "
        "(GET /healthz for load balancers; one audit log line per request on standard error).",
        epilog="Behind a TLS proxy that forwards the public Host: --allowed-host NAME, --allowed-origin "
        "https://NAME and --forwarded-allow-ips PROXY. Needs the MCP SDK (the package's mcp extra).",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    parser.add_argument(
        "--config-dir",
        metavar="DIR",
        type=Path,
        default=None,
        help=f"configuration directory holding mcp_users.json (default: {where})".replace("%", "%%"),
    )
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default: 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8000, help="port to bind (default: 8000)")
    parser.add_argument("--workers", type=int, default=1, help="server processes sharing the port (default: 1)")
    parser.add_argument(
        "--verify-in-thread",
        action="store_true",
        help="check keys in a worker thread instead of on the event loop (registry on a slow network file system)",
    )
    parser.add_argument(
        "--allowed-host",
        metavar="NAME[:PORT]",
        action="append",
        default=[],
        help="a Host header to answer besides the bind address (repeatable; NAME alone: any port); "
        "other Hosts get 421. Required to bind a non-loopback address",
    )
    parser.add_argument(
        "--allowed-origin",
        metavar="ORIGIN",
        action="append",
        default=[],
        help="an Origin header to accept, e.g. https://mcp.example.com (repeatable); other Origins get 403",
    )
    parser.add_argument(
        "--forwarded-allow-ips",
        metavar="IPS",
        default=None,
        help="comma-separated proxy addresses or networks ('*': any) whose X-Forwarded-For and "
        "X-Forwarded-Proto are believed (default: nobody's)",
    )
    parser.add_argument("--log-format", choices=["text", "json"], default="text", help="audit log form (default: text)")
    parser.add_argument("--log-level", default="info", choices=["critical", "error", "warning", "info", "debug"])
    parser.add_argument(
        "--no-auth",
        action="store_true",
        help="serve without authentication; for benchmarking only, never expose such a server",
    )
    return parser


def _missing_sdk() -> str | None:
    import importlib.util

    for module in ("mcp", "uvicorn", "httpx2"):
        try:
            found = importlib.util.find_spec(module) is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            return module
    return None


def main(argv: Sequence[str] | None = None) -> int:
    """Run the server with ``argv`` (default: the process arguments); the exit status when it stops."""
    parser = _parser()
    args = parser.parse_args(argv)

    def usage(message: str) -> int:
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 2

    if args.workers < 1:
        return usage("--workers must be at least 1")
    if not 0 <= args.port <= 65535:
        return usage(f"--port must be between 0 and 65535, not {args.port}")
    if not is_loopback(args.host) and not args.allowed_host:
        return usage(
            f"binding {args.host}, which is not a loopback address, needs --allowed-host NAME for every "
            "Host the server answers to (e.g. the public name its TLS proxy forwards); refusing to serve unprotected"
        )
    for name in args.allowed_host:
        if not name or any(c in name for c in "/ \t,*") or name.startswith(":"):
            return usage(f"--allowed-host takes NAME or NAME:PORT, not {name!r}")
    for origin in args.allowed_origin:
        if "://" not in origin or origin.endswith("://"):
            return usage(f"--allowed-origin takes SCHEME://NAME[:PORT], e.g. https://mcp.example.com, not {origin!r}")
    missing = _missing_sdk()
    if missing is not None:
        return usage(f"the MCP SDK is not installed (no module {missing!r}): {INSTALL_HINT}")
    config_dir = args.config_dir or config_dir_from_environment() or CONFIG_DIR
    if not config_dir.is_dir():
        return usage(
            f"configuration directory does not exist: {config_dir} "
            f"(create it with: kelvra-mcp-users --config-dir {config_dir} add --create)"
        )

    import uvicorn

    options = {
        "config_dir": str(config_dir.resolve()),
        "host": args.host,
        "port": args.port,
        "allowed_hosts": args.allowed_host,
        "allowed_origins": args.allowed_origin,
        "auth": not args.no_auth,
        "verify_in_thread": args.verify_in_thread,
        "log_format": args.log_format,
        "log_level": args.log_level,
    }
    os.environ[_OPTIONS_VARIABLE] = json.dumps(options)
    if args.no_auth:
        print("WARNING: authentication is off (--no-auth); this server is for benchmarking only", file=sys.stderr)
    uvicorn.run(
        "kelvra.mcp.server:app_from_environment",
        factory=True,
        host=args.host,
        port=args.port,
        workers=args.workers,
        log_level=args.log_level,
        # The audit log has one line per request, with the user; uvicorn's
        # access lines would only repeat part of it.
        access_log=False,
        proxy_headers=args.forwarded_allow_ips is not None,
        forwarded_allow_ips=args.forwarded_allow_ips or "",
        server_header=False,
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

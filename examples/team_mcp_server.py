"""A team MCP server whose users are the users of the kelvra registry.

Serves MCP over streamable HTTP at ``http://HOST:PORT/mcp``.  Every request
needs ``Authorization: Bearer <key>`` with a key that the registry in
``--config-dir`` recognises at that moment; otherwise the answer is 401 with a
``WWW-Authenticate: Bearer ...`` challenge.  Keys are managed with
``kelvra-mcp-users``; a rotation or removal applies to the next request, in
every worker, without a restart.

Tools:

    whoami()          the caller: user_id, description, created_at, credential_dir
    save_note(text)   store text as note.txt in the caller's credential directory
    read_note()       the caller's note, "" when there is none

Run it (needs ``pip install "kelvra[mcp]"``):

    kelvra-mcp-users --config-dir /srv/team-mcp add --description alice
    python examples/team_mcp_server.py --config-dir /srv/team-mcp --port 8000

``--no-auth`` serves the same tools without authentication.  It exists only
to measure what authentication costs (``bench/server_roundtrip.py``): never
expose a server started with it.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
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
from typing import IO, Any

import httpx2

from mcp.server.auth.settings import AuthSettings
from mcp.server.mcpserver import MCPServer
from pydantic import AnyHttpUrl
from starlette.applications import Starlette

from kelvra.mcp.auth import MirrelTokenVerifier, current_user, install_registry_error_handler
from kelvra.mcp.mirrel import MCPMirrel, MCPUser

NOTE_FILE = "note.txt"
# Options handed from the command line to the worker processes, which import
# this module afresh (see main()).
_OPTIONS_VARIABLE = "KELVRA_TEAM_MCP_SERVER_OPTIONS"


def _caller(store: MCPMirrel | None) -> MCPUser:
    if store is None:
        raise PermissionError("this server runs without authentication: there is no caller")
    return current_user(store)


def _http_url(host: str, port: int) -> str:
    return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def build_server(
    store: MCPMirrel, *, host: str, port: int, auth: bool = True, verify_in_thread: bool = False
) -> MCPServer:
    """The MCP server and its tools; with ``auth`` every request needs a registry key."""
    if auth:
        server = MCPServer(
            "kelvra-team",
            token_verifier=MirrelTokenVerifier(store, in_thread=verify_in_thread),
            # The registry is the whole authorisation: there is no OAuth
            # authorisation server to advertise, so no resource metadata URL.
            auth=AuthSettings(issuer_url=AnyHttpUrl(_http_url(host, port)), resource_server_url=None),
            log_level="WARNING",
        )
    else:
        server = MCPServer("kelvra-team", log_level="WARNING")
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
        return src.read(st.st_size).decode("utf-8")


def create_app(
    config_dir: Path | None, *, host: str, port: int, auth: bool = True, verify_in_thread: bool = False
) -> Starlette:
    """The ASGI application: the MCP endpoint at /mcp behind registry authentication."""
    store = MCPMirrel(config_dir)
    server = build_server(store, host=host, port=port, auth=auth, verify_in_thread=verify_in_thread)
    # Stateless and plain JSON: any worker (or replica) can answer any request,
    # as no session lives in one process's memory.
    app = server.streamable_http_app(stateless_http=True, json_response=True, host=host)
    if auth:
        install_registry_error_handler(app)
    return app


def app_from_environment() -> Starlette:
    """uvicorn's application factory in each worker process."""
    options: dict[str, Any] = json.loads(os.environ[_OPTIONS_VARIABLE])
    config_dir = options["config_dir"]
    return create_app(
        Path(config_dir) if config_dir is not None else None,
        host=options["host"],
        port=options["port"],
        auth=options["auth"],
        verify_in_thread=options["verify_in_thread"],
    )


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        port: int = sock.getsockname()[1]
        return port


@contextlib.contextmanager
def serve_in_background(
    config_dir: Path,
    *,
    output: IO[bytes] | None = None,
    options: Sequence[str] = (),
    timeout: float = 60.0,
) -> Iterator[str]:
    """Run this server in a child process on a free 127.0.0.1 port; yield its MCP URL.

    The child's standard output and error go to ``output`` (default: discarded).
    The server is ready when it answers an HTTP request; startup is bounded
    by ``timeout`` seconds.  On exit the whole process group (uvicorn's
    workers included) is stopped.
    """
    port = free_port()
    command = [sys.executable, __file__, "--config-dir", str(config_dir), "--port", str(port), *options]
    sink = output if output is not None else subprocess.DEVNULL
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink, stderr=sink, start_new_session=True)
    url = f"http://127.0.0.1:{port}/mcp"
    try:
        _wait_until_serving(child, url, timeout)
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
    deadline = time.monotonic() + timeout
    while True:
        if child.poll() is not None:
            raise RuntimeError(f"the server exited with status {child.returncode} during startup")
        try:
            # Any answer will do; / is outside the MCP endpoint, so it is a quick 404.
            httpx2.get(url.removesuffix("/mcp") + "/", timeout=1.0, trust_env=False)
            return
        except httpx2.TransportError:
            if time.monotonic() > deadline:
                raise TimeoutError(f"the server did not answer at {url} within {timeout} s") from None
            time.sleep(0.05)


def main(argv: list[str] | None = None) -> None:
    import uvicorn

    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--config-dir", type=Path, default=None, help="registry directory (default: kelvra's)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--workers", type=int, default=1, help="server processes sharing the port (default: 1)")
    parser.add_argument("--log-level", default="info", choices=["critical", "error", "warning", "info", "debug"])
    parser.add_argument(
        "--no-auth",
        action="store_true",
        help="serve without authentication; for benchmarking only, never expose such a server",
    )
    parser.add_argument(
        "--verify-in-thread",
        action="store_true",
        help="check keys in a worker thread instead of on the event loop (registry on a slow network file system)",
    )
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    config_dir = str(args.config_dir.resolve()) if args.config_dir is not None else None
    options = {
        "config_dir": config_dir,
        "host": args.host,
        "port": args.port,
        "auth": not args.no_auth,
        "verify_in_thread": args.verify_in_thread,
    }
    os.environ[_OPTIONS_VARIABLE] = json.dumps(options)
    if args.no_auth:
        print("WARNING: authentication is off (--no-auth); this server is for benchmarking only", file=sys.stderr)
    # An import string and a factory: uvicorn imports the app in every worker.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    uvicorn.run(
        "team_mcp_server:app_from_environment",
        factory=True,
        host=args.host,
        port=args.port,
        workers=args.workers,
        log_level=args.log_level,
    )


if __name__ == "__main__":
    main()

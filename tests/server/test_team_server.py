"""kelvra-mcp-server on 127.0.0.1, driven by the MCP SDK's own client and by raw HTTP requests."""

import asyncio
import contextlib
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mcp", reason='the MCP SDK is not installed (the mcp extra: pip install ".[mcp]")')

import httpx2  # noqa: E402
from mcp import MCPError  # noqa: E402
from server_support import key_like, mcp_session, running_server, sdk_client_error, wait_for_lines  # noqa: E402

from kelvra.mcp.front import UNAUTHORIZED_MESSAGE  # noqa: E402
from kelvra.mcp.server import NOTE_LIMIT  # noqa: E402

TOOLS = {"whoami", "save_note", "read_note"}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with running_server(tmp_path_factory.mktemp("team-server")) as server:
        yield server


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, timeout=60))


async def whoami(session):
    result = await session.call_tool("whoami", {})
    assert not result.is_error, result.content
    return result.structured_content


async def call_text(session, tool, **arguments):
    result = await session.call_tool(tool, arguments)
    assert not result.is_error, result.content
    return result.structured_content["result"]


def test_each_user_is_told_who_it_is(server):
    alice = server.add_user("alice")
    bob = server.add_user("bob")

    async def scenario():
        for created in (alice, bob):
            async with mcp_session(server.url, created["api_key"]) as session:
                assert {tool.name for tool in (await session.list_tools()).tools} == TOOLS
                assert await whoami(session) == {
                    "user_id": created["user_id"],
                    "description": created["description"],
                    "created_at": created["created_at"],
                    "credential_dir": created["credential_dir"],
                }

    run(scenario())


def test_notes_stay_in_their_owners_credential_directory(server):
    alice = server.add_user("alice")
    bob = server.add_user("bob")

    async def scenario():
        async with mcp_session(server.url, alice["api_key"]) as a, mcp_session(server.url, bob["api_key"]) as b:
            assert await call_text(a, "read_note") == ""
            assert await call_text(a, "save_note", text="alice's 笔记\n") == "saved"
            assert await call_text(b, "read_note") == ""
            await call_text(b, "save_note", text="bob's")
            await call_text(a, "save_note", text="alice again")
            assert await call_text(a, "read_note") == "alice again"
            assert await call_text(b, "read_note") == "bob's"

    run(scenario())
    for created, text in ((alice, "alice again"), (bob, "bob's")):
        note = os.path.join(created["credential_dir"], "note.txt")
        assert open(note, encoding="utf-8").read() == text
        assert stat.S_IMODE(os.stat(note).st_mode) == 0o600
        assert os.listdir(created["credential_dir"]) == ["note.txt"]  # no temporary file left behind


def _touch(path):
    path.touch()
    return path


def credential_dir_as_link(credential_dir, outside):
    credential_dir.rmdir()
    credential_dir.symlink_to(outside)


@pytest.mark.parametrize(
    ("plant", "tool", "arguments"),
    [
        # A FIFO opened for reading would wait for a writer forever.
        (lambda credential_dir, outside: os.mkfifo(credential_dir / "note.txt"), "read_note", {}),
        # A note beyond what save_note can write (a sparse file) is not loaded.
        (lambda credential_dir, outside: os.truncate(_touch(credential_dir / "note.txt"), NOTE_LIMIT + 1), "read_note", {}),
        (credential_dir_as_link, "read_note", {}),
        (credential_dir_as_link, "save_note", {"text": "sent elsewhere"}),
    ],
    ids=["fifo-read", "huge-note-read", "credential-dir-link-read", "credential-dir-link-save"],
)
def test_a_note_is_only_a_regular_file_in_the_callers_own_directory(server, tmp_path, plant, tool, arguments):
    created = server.add_user("planted")
    credential_dir = Path(created["credential_dir"])
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "note.txt").write_text("someone else's")
    plant(credential_dir, outside)

    async def scenario():
        async with mcp_session(server.url, created["api_key"]) as session:
            return await session.call_tool(tool, arguments)

    try:
        result = run(scenario())
    finally:
        with contextlib.suppress(OSError):  # a reader still waiting on the FIFO: let it go
            os.close(os.open(credential_dir / "note.txt", os.O_WRONLY | os.O_NONBLOCK | os.O_NOFOLLOW))
    assert result.is_error, result.content
    assert "someone else's" not in str(result.content)
    assert os.listdir(outside) == ["note.txt"] and (outside / "note.txt").read_text() == "someone else's"


# (Authorization header, the audit log's reason, the challenge's error= or None)
REFUSALS = {
    "no header": (lambda key, unknown: None, "no-credentials", None),
    "empty": (lambda key, unknown: "", "no-credentials", None),
    "other scheme": (lambda key, unknown: f"Basic {key}", "not-bearer", None),
    "bare key": (lambda key, unknown: key, "not-bearer", None),
    "Bearer alone": (lambda key, unknown: "Bearer", "not-bearer", "invalid_request"),
    "unknown key": (lambda key, unknown: f"Bearer {unknown}", "unknown-key", "invalid_token"),
    "doubled Bearer": (lambda key, unknown: f"Bearer Bearer {key}", "unknown-key", "invalid_token"),
    "key in another case": (lambda key, unknown: f"Bearer {key.upper()}", "unknown-key", "invalid_token"),
}


@pytest.mark.parametrize(("authorization", "reason", "error"), REFUSALS.values(), ids=REFUSALS.keys())
def test_requests_without_a_registered_key_get_an_explaining_401(server, authorization, reason, error):
    key = server.add_user()["api_key"]
    unknown = key_like()
    server.presented += [unknown, key.upper()]
    response = server.post_initialize(authorization(key, unknown))
    assert response.status_code == 401, response.text
    challenge = response.headers["www-authenticate"]
    assert challenge.startswith("Bearer ")
    # RFC 6750: no error code when the request carried no Bearer credentials.
    assert ('error="invalid_token"' in challenge, "error=" in challenge) == (error == "invalid_token", error is not None)
    assert response.json() == {
        "jsonrpc": "2.0",
        "id": None,
        "error": {"code": -32001, "message": UNAUTHORIZED_MESSAGE},
    }
    assert key not in response.text and unknown not in response.text
    wait_for_lines(server, "reason=" + reason, 1)
    assert server.post_initialize(f"bearer {key}").status_code == 200  # the scheme is case-insensitive


def test_rotation_and_removal_by_the_operator_tool_apply_to_the_next_request(server):
    created = server.add_user("rotating")
    old_key = created["api_key"]

    async def scenario():
        async with mcp_session(server.url, old_key) as session:
            assert (await whoami(session))["user_id"] == created["user_id"]
            new_key = server.users_tool("rotate", created["user_id"])["api_key"]
            # The open session presents the old key with its next request.
            with pytest.raises(MCPError):
                await session.call_tool("whoami", {})
        async with mcp_session(server.url, new_key) as session:
            assert (await whoami(session))["user_id"] == created["user_id"]
            server.users_tool("remove", created["user_id"])
            with pytest.raises(MCPError):
                await session.call_tool("whoami", {})
        return new_key

    new_key = run(scenario())
    for key in (old_key, new_key):
        assert server.post_initialize(f"Bearer {key}").status_code == 401
    assert not os.path.exists(created["credential_dir"])


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda path: path.write_text("[{", encoding="utf-8"), id="corrupt JSON"),
        pytest.param(lambda path: path.write_text("{}", encoding="utf-8"), id="not an array"),
        pytest.param(lambda path: path.write_bytes(b"[\xff]"), id="not UTF-8"),
        pytest.param(lambda path: (path.unlink(), path.mkdir()), id="a directory"),
    ],
)
def test_unreadable_registry_is_a_server_error_never_a_pass(server, damage):
    key = server.add_user()["api_key"]
    path = server.store.path
    good = path.read_bytes()
    try:
        damage(path)
        response = server.post_initialize(f"Bearer {key}")
    finally:
        if path.is_dir():
            path.rmdir()
        path.write_bytes(good)
    assert response.status_code == 503, response.text
    assert response.json()["error"]["message"] == "user registry unavailable"
    assert key not in response.text
    assert server.post_initialize(f"Bearer {key}").status_code == 200


def test_every_worker_honours_a_rotation(tmp_path):
    with running_server(tmp_path, "--workers", "2") as server:
        wait_for_lines(server, "Application startup complete", 2)
        created = server.add_user("two workers")
        assert all(server.post_initialize(f"Bearer {created['api_key']}").status_code == 200 for _ in range(10))
        new_key = server.users_tool("rotate", created["user_id"])["api_key"]
        # Each request on a connection of its own: the workers share the
        # listening socket, so the requests spread over both.
        statuses = [server.post_initialize(f"Bearer {k}").status_code for k in [created["api_key"], new_key] * 10]
        assert statuses == [401, 200] * 10

        async def scenario():
            async with mcp_session(server.url, new_key) as session:
                assert (await whoami(session))["user_id"] == created["user_id"]

        run(scenario())


def test_what_the_sdk_client_sees(server):
    key = server.add_user()["api_key"]
    unknown = key_like()
    server.presented.append(unknown)
    assert sdk_client_error(server.url, unknown).message == UNAUTHORIZED_MESSAGE

    good = server.store.path.read_bytes()
    server.store.path.write_text("[{", encoding="utf-8")
    try:
        assert sdk_client_error(server.url, key).message == "user registry unavailable"
    finally:
        server.store.path.write_bytes(good)


def audit_lines(server, marker):
    return [line for line in server.log_text().splitlines() if marker in line]


def test_audit_log_names_the_user_the_mcp_method_and_the_tool(server):
    created = server.add_user("audited")
    refused = key_like()
    server.presented.append(refused)

    async def scenario():
        async with mcp_session(server.url, created["api_key"]) as session:
            await session.call_tool("whoami", {})

    run(scenario())
    server.post_initialize(f"Bearer {refused}")
    wait_for_lines(server, "reason=unknown-key", 1)
    mine = audit_lines(server, f"user={created['user_id']}")
    assert any(" POST /mcp 200 " in line and "mcp=initialize" in line for line in mine), mine
    line = next(line for line in mine if "tool=whoami" in line)
    stamp, client, method, path, status, user, mcp, tool, duration = line.split(" ")
    assert (client, method, path, status, user, mcp, tool) == (
        "127.0.0.1", "POST", "/mcp", "200", f"user={created['user_id']}", "mcp=tools/call", "tool=whoami"
    )
    assert stamp.endswith("Z") and duration.endswith("ms")
    assert '"POST /mcp HTTP/1.1"' not in server.log_text()  # uvicorn's access lines are off: one line per request


def test_audit_log_as_json_and_forwarded_addresses_from_trusted_proxies_only(tmp_path):
    with running_server(tmp_path / "trusting", "--log-format", "json", "--forwarded-allow-ips", "127.0.0.1") as server:
        created = server.add_user()
        assert server.post_initialize(f"Bearer {created['api_key']}", **{"X-Forwarded-For": "203.0.113.7"}).is_success
        server.post_initialize(None, **{"X-Forwarded-For": "198.51.100.9"})
        wait_for_lines(server, "198.51.100.9", 1)
        entries = [json.loads(line) for line in server.log_text().splitlines() if line.startswith("{")]
    ok, refused = entries
    assert set(ok) == {"time", "client", "method", "path", "status", "user_id", "mcp_method", "tool", "reason", "duration_ms"}
    assert (ok["client"], ok["status"], ok["user_id"], ok["mcp_method"], ok["reason"]) == (
        "203.0.113.7", 200, created["user_id"], "initialize", None
    )
    assert (refused["client"], refused["status"], refused["user_id"], refused["reason"]) == (
        "198.51.100.9", 401, None, "no-credentials"
    )
    # Without --forwarded-allow-ips nobody's forwarded address is believed.
    with running_server(tmp_path / "default") as server:
        server.post_initialize(None, **{"X-Forwarded-For": "203.0.113.7"})
        wait_for_lines(server, "reason=no-credentials", 1)
        assert "203.0.113.7" not in server.log_text()
        assert " 127.0.0.1 POST /mcp 401 " in server.log_text()


def test_health_endpoint_and_the_path_with_a_slash(server):
    base = server.url.removesuffix("/mcp")
    response = httpx2.get(base + "/healthz", timeout=30, trust_env=False)
    assert (response.status_code, response.json()) == (200, {"status": "ok"})
    good = server.store.path.read_bytes()
    server.store.path.write_text("[{", encoding="utf-8")
    try:
        response = httpx2.get(base + "/healthz", timeout=30, trust_env=False)
    finally:
        server.store.path.write_bytes(good)
    assert (response.status_code, response.json()) == (503, {"status": "unavailable"})
    assert str(server.store.base_dir) not in response.text
    # /mcp/ is served, not redirected to the internal address.
    key = server.add_user()["api_key"]
    response = server.post_initialize(f"Bearer {key}", url=server.url + "/")
    assert response.status_code == 200, response.headers


ORIGINS = {
    # (extra options, Host, Origin, status)
    "own address": ((), None, None, 200),
    "public name refused": ((), "mcp.example.com", None, 421),
    "foreign origin refused": ((), None, "http://evil.example", 403),
    "allowed name": (("--allowed-host", "mcp.example.com"), "mcp.example.com", None, 200),
    "allowed name, any port": (("--allowed-host", "mcp.example.com"), "mcp.example.com:8443", None, 200),
    "allowed name:port only": (("--allowed-host", "mcp.example.com:443"), "mcp.example.com:8443", None, 421),
    "allowed origin": (
        ("--allowed-host", "mcp.example.com", "--allowed-origin", "https://mcp.example.com"),
        "mcp.example.com", "https://mcp.example.com", 200,
    ),
    "origin not implied by host": (("--allowed-host", "mcp.example.com"), "mcp.example.com", "https://mcp.example.com", 403),
}


@pytest.mark.parametrize(("options", "host", "origin", "status"), ORIGINS.values(), ids=ORIGINS.keys())
def test_host_and_origin_checks(tmp_path, options, host, origin, status):
    with running_server(tmp_path, *options) as server:
        key = server.add_user()["api_key"]
        headers = {name: value for name, value in (("Host", host), ("Origin", origin)) if value is not None}
        assert server.post_initialize(f"Bearer {key}", **headers).status_code == status


def server_command(*args, **env):
    return subprocess.run(
        [sys.executable, "-m", "kelvra.mcp.server", *args],
        capture_output=True,
        encoding="utf-8",
        stdin=subprocess.DEVNULL,
        timeout=60,
        env={**os.environ, **env},
    )


@pytest.mark.parametrize(
    ("args", "needle"),
    [
        (["--host", "0.0.0.0"], "--allowed-host"),
        (["--host", "192.0.2.1", "--allowed-host", "a b"], "--allowed-host takes NAME"),
        (["--allowed-origin", "mcp.example.com"], "--allowed-origin takes"),
        (["--workers", "0"], "--workers must be at least 1"),
        (["--config-dir", "{missing}"], "configuration directory does not exist"),
    ],
    ids=["wildcard bind unprotected", "bad host", "origin without scheme", "no workers", "missing directory"],
)
def test_start_up_refusals_are_one_line_and_exit_2(tmp_path, args, needle):
    args = [arg.format(missing=tmp_path / "missing") for arg in args]
    if "--config-dir" not in args:
        args += ["--config-dir", str(tmp_path)]
    done = server_command(*args)
    assert done.returncode == 2, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kelvra-mcp-server: error: ") and needle in lines[0], lines
    assert not (tmp_path / "missing").exists()


def test_without_the_sdk_the_command_says_what_to_install(tmp_path):
    # The SDK hidden from the interpreter, as in an environment without the extra.
    code = "import sys; sys.modules['mcp'] = None; from kelvra.mcp.server import main; raise SystemExit(main())"
    done = subprocess.run(
        [sys.executable, "-c", code, "--config-dir", str(tmp_path)],
        capture_output=True, encoding="utf-8", stdin=subprocess.DEVNULL, timeout=60,
    )
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and 'pip install ".[mcp]"' in done.stderr, done.stderr


def test_config_dir_from_the_environment_and_version(tmp_path):
    done = server_command("--help", KELVRA_MCP_CONFIG_DIR=str(tmp_path))
    assert done.returncode == 0 and "$KELVRA_MCP_CONFIG_DIR" in done.stdout
    assert server_command("--version").stdout.strip() == "kelvra-mcp-server 0.1.0"
    done = server_command("--host", "0.0.0.0", KELVRA_MCP_CONFIG_DIR=str(tmp_path / "nowhere"))
    assert done.returncode == 2
    done = server_command(KELVRA_MCP_CONFIG_DIR=str(tmp_path / "nowhere"))
    assert done.returncode == 2 and str(tmp_path / "nowhere") in done.stderr


def test_the_python_client_recipe_of_the_docs(server, tmp_path):
    # The snippet as the operator guide shows it, pointed at this server, the key in the environment.
    guide = (Path(__file__).resolve().parents[2] / "docs" / "team-server.md").read_text(encoding="utf-8")
    snippet = guide.split("**From Python**", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    assert snippet.count("https://mcp.example.com/mcp") == 1 and "KELVRA_MCP_KEY" in snippet
    body = snippet.replace("https://mcp.example.com/mcp", server.url)
    imports = [line for line in body.splitlines() if line.startswith(("import ", "from "))]
    rest = [line for line in body.splitlines() if line and not line.startswith(("import ", "from "))]
    script = tmp_path / "recipe.py"
    script.write_text("\n".join([*imports, "import asyncio", "", "async def main():",
                                  *("    " + line for line in rest), "", "asyncio.run(main())", ""]), encoding="utf-8")
    created = server.add_user("from the recipe")
    done = subprocess.run(
        [sys.executable, script], capture_output=True, encoding="utf-8", timeout=120, stdin=subprocess.DEVNULL,
        env={**os.environ, "KELVRA_MCP_KEY": created["api_key"], "NO_PROXY": "127.0.0.1"},
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"'user_id': '{created['user_id']}'" in done.stdout


def test_demo_session_tour(tmp_path):
    tour = Path(__file__).resolve().parents[2] / "examples" / "mcp_session_tour.py"
    done = subprocess.run(
        [sys.executable, tour], capture_output=True, encoding="utf-8", cwd=tmp_path, timeout=120, stdin=subprocess.DEVNULL
    )
    assert done.returncode == 0, done.stdout + done.stderr
    for line in ("- initialize: server 'kelvra-team'", "- whoami: {'user_id': 'u_", "- an unknown key: HTTP 401"):
        assert line in done.stdout, done.stdout

"""examples/team_mcp_server.py on 127.0.0.1, driven by the MCP SDK's own client."""

import asyncio
import contextlib
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mcp", reason='the MCP SDK is not installed (pip install "kelvra[mcp]")')

from mcp import MCPError  # noqa: E402
from server_support import key_like, mcp_session, running_server, wait_for_lines  # noqa: E402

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


def credential_dir_as_link(credential_dir, outside):
    credential_dir.rmdir()
    credential_dir.symlink_to(outside)


@pytest.mark.parametrize(
    ("plant", "tool", "arguments"),
    [
        # A FIFO opened for reading would wait for a writer forever.
        (lambda credential_dir, outside: os.mkfifo(credential_dir / "note.txt"), "read_note", {}),
        (credential_dir_as_link, "read_note", {}),
        (credential_dir_as_link, "save_note", {"text": "sent elsewhere"}),
    ],
    ids=["fifo-read", "credential-dir-link-read", "credential-dir-link-save"],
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


REFUSALS = {
    "no header": lambda key, unknown: None,
    "empty": lambda key, unknown: "",
    "Bearer alone": lambda key, unknown: "Bearer",
    "unknown key": lambda key, unknown: f"Bearer {unknown}",
    "other scheme": lambda key, unknown: f"Basic {key}",
    "bare key": lambda key, unknown: key,
    "doubled Bearer": lambda key, unknown: f"Bearer Bearer {key}",
    "key in another case": lambda key, unknown: f"Bearer {key.upper()}",
}


@pytest.mark.parametrize("authorization", REFUSALS.values(), ids=REFUSALS.keys())
def test_requests_without_a_registered_key_get_a_bearer_challenge(server, authorization):
    key = server.add_user()["api_key"]
    unknown = key_like()
    server.presented += [unknown, key.upper()]
    response = server.post_initialize(authorization(key, unknown))
    assert response.status_code == 401, response.text
    assert response.headers["www-authenticate"].startswith("Bearer ")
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


def sdk_client_error(url, key):
    """The MCPError an SDK client gets when it connects with ``key``."""

    async def scenario():
        async with mcp_session(url, key):
            pass

    with pytest.raises(BaseExceptionGroup) as caught:  # from the client's task groups
        run(scenario())
    error = caught.value
    while isinstance(error, BaseExceptionGroup):
        error = error.exceptions[0]
    assert isinstance(error, MCPError), repr(caught.value)
    return error


def test_what_the_sdk_client_sees(server):
    key = server.add_user()["api_key"]
    unknown = key_like()
    server.presented.append(unknown)
    assert sdk_client_error(server.url, unknown).message == "Server returned an error response"

    good = server.store.path.read_bytes()
    server.store.path.write_text("[{", encoding="utf-8")
    try:
        assert sdk_client_error(server.url, key).message == "user registry unavailable"
    finally:
        server.store.path.write_bytes(good)


def test_access_log_shows_requests(server):
    key = server.add_user()["api_key"]
    assert server.post_initialize(f"Bearer {key}").status_code == 200
    assert '"POST /mcp HTTP/1.1" 200' in server.log_text()  # keys are looked for when the server stops


def test_demo_session_tour(tmp_path):
    tour = Path(__file__).resolve().parents[2] / "examples" / "mcp_session_tour.py"
    done = subprocess.run(
        [sys.executable, tour], capture_output=True, encoding="utf-8", cwd=tmp_path, timeout=120, stdin=subprocess.DEVNULL
    )
    assert done.returncode == 0, done.stdout + done.stderr
    for line in ("- initialize: server 'kelvra-team'", "- whoami: {'user_id': 'u_", "- an unknown key: HTTP 401"):
        assert line in done.stdout, done.stdout

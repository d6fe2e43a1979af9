"""kelvra.mcp.auth on its own: the verifier's answers, and life without the MCP SDK."""

import asyncio
import subprocess
import sys
import textwrap

import pytest

from kelvra.mcp.mirrel import MCPMirrel


@pytest.fixture
def auth():
    pytest.importorskip("mcp", reason='the MCP SDK is not installed (the mcp extra: pip install ".[mcp]")')
    from kelvra.mcp import auth

    return auth


@pytest.fixture
def store(tmp_path):
    return MCPMirrel(tmp_path / "cfg")


def test_a_registered_key_becomes_an_access_token_of_its_user(auth, store):
    created = store.add_user("alice")
    verifier = auth.MirrelTokenVerifier(store, scopes=["notes"])
    token = asyncio.run(verifier.verify_token(created["api_key"]))
    assert (token.token, token.client_id, token.scopes, token.expires_at) == (
        created["api_key"],
        created["user_id"],
        ["notes"],
        None,
    )
    assert token.user == store.verify_api_key(created["api_key"])
    assert created["api_key"] not in repr(token) + str(token)
    assert asyncio.run(auth.MirrelTokenVerifier(store).verify_token(created["api_key"])).scopes == []


@pytest.mark.parametrize("in_thread", [False, True], ids=["inline", "thread"])
def test_verifier_asks_the_registry_every_time(auth, store, in_thread):
    verifier = auth.MirrelTokenVerifier(store, in_thread=in_thread)
    created = store.add_user()
    key = created["api_key"]

    def verified(token):
        found = asyncio.run(verifier.verify_token(token))
        return None if found is None else found.client_id

    assert verified(key) == created["user_id"]
    assert verified(f" {key} ") == created["user_id"]  # "Bearer  <key>": blanks around the key
    for other in ("", "   ", f"Bearer {key}", key.upper(), key[:-1]):
        assert verified(other) is None
    new_key = store.rotate_api_key(created["user_id"])["api_key"]
    assert (verified(key), verified(new_key)) == (None, created["user_id"])
    store.remove_user(created["user_id"])
    assert verified(new_key) is None


def test_unreadable_registry_raises_and_keeps_the_key_out_of_the_error(auth, store):
    key = store.add_user()["api_key"]
    store.path.write_text("[{", encoding="utf-8")
    with pytest.raises(auth.RegistryUnavailable) as caught:
        asyncio.run(auth.MirrelTokenVerifier(store).verify_token(key))
    assert isinstance(caught.value.__cause__, ValueError)
    assert str(store.path) in str(caught.value)
    assert key not in str(caught.value) + str(caught.value.__cause__)


def test_current_user_needs_a_token_verified_by_that_registry(auth, store, tmp_path):
    from mcp.server.auth.middleware.auth_context import auth_context_var
    from mcp.server.auth.middleware.bearer_auth import AuthenticatedUser
    from mcp.server.auth.provider import AccessToken

    with pytest.raises(PermissionError):
        auth.current_user(store)  # outside any request
    created = store.add_user()
    token = asyncio.run(auth.MirrelTokenVerifier(store).verify_token(created["api_key"]))
    other_registry = MCPMirrel(tmp_path / "other")
    foreign = AccessToken(token=created["api_key"], client_id=created["user_id"], scopes=[])
    for access_token, registry, expected in [
        (token, store, created["user_id"]),
        (token, other_registry, None),
        (foreign, store, None),  # a token some other verifier made
    ]:
        reset = auth_context_var.set(AuthenticatedUser(access_token))
        try:
            if expected is None:
                with pytest.raises(PermissionError):
                    auth.current_user(registry)
            else:
                assert auth.current_user(registry).user_id == expected
        finally:
            auth_context_var.reset(reset)


def test_without_the_sdk_only_the_auth_module_is_unavailable(tmp_path):
    script = textwrap.dedent(
        """
        import sys
        sys.modules["mcp"] = None  # as if the SDK were not installed

        from kelvra.mcp.mirrel import MCPMirrel
        from kelvra.mcp.users import main

        assert main(["--config-dir", sys.argv[1], "list"]) == 0
        try:
            import kelvra.mcp.auth
        except ImportError as exc:
            print(exc)
        else:
            raise SystemExit("kelvra.mcp.auth imported without the SDK")
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path)], capture_output=True, encoding="utf-8", timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert 'pip install ".[mcp]"' in done.stdout

"""Credential directories: path mapping, creation with 700, removal, confinement."""

import errno
import hashlib
import json
import os
import stat

import pytest


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def digest(key):
    return "sha256:" + hashlib.sha256(key.encode()).hexdigest()


def snapshot(root):
    """Every entry below root (links not followed) with its kind, bits and content."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(p)
            seen[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), content)
    seen["."] = stat.S_IMODE(os.stat(root).st_mode)
    return seen


@pytest.fixture
def umask022():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.fixture
def outside(tmp_path):
    """Things a credential directory may link to; they must survive its removal."""
    root = tmp_path / "outside"
    (root / "dir" / "sub").mkdir(parents=True)
    (root / "file.txt").write_text("file")
    (root / "dir" / "inner.txt").write_text("inner")
    (root / "dir" / "sub" / "deep.txt").write_text("deep")
    return root


# Ids that would name something other than one entry directly inside users_dir.
BAD_IDS = ["", ".", "..", "a/b", "../cfg", "/", "u_1/", "x\x00y", "\x00"]


# ---- credential_dir --------------------------------------------------------


@pytest.mark.parametrize("user_id", ["u_1a2b3c4d", "7", "..", "a/b", ""])
def test_credential_dir_is_a_pure_path(store, user_id):
    before = snapshot(store.base_dir)
    assert store.credential_dir(user_id) == store.users_dir / user_id
    assert snapshot(store.base_dir) == before


# ---- _ensure_credential_dir -----------------------------------------------


def test_ensure_creates_owner_only_directory(store, umask022):
    assert store._ensure_credential_dir("u_1") is None
    path = store.users_dir / "u_1"
    assert path.is_dir() and mode(path) == 0o700


def test_ensure_tightens_existing_directory_and_keeps_contents(store):
    path = store.users_dir / "u_1"
    path.mkdir()
    (path / "state.json").write_text("{}")
    path.chmod(0o755)
    store._ensure_credential_dir("u_1")
    assert mode(path) == 0o700
    assert (path / "state.json").read_text() == "{}"
    before = snapshot(store.base_dir)
    store._ensure_credential_dir("u_1")
    assert snapshot(store.base_dir) == before


def test_ensure_recreates_missing_users_dir(store, umask022):
    store.users_dir.rmdir()
    store._ensure_credential_dir("u_1")
    assert mode(store.users_dir / "u_1") == 0o700
    # Only the credential directory itself is tightened.
    assert mode(store.users_dir) == 0o755


def test_ensure_with_file_in_the_way(store):
    (store.users_dir / "u_1").write_text("not a dir")
    with pytest.raises(FileExistsError):
        store._ensure_credential_dir("u_1")
    assert (store.users_dir / "u_1").read_text() == "not a dir"


@pytest.mark.parametrize("user_id", ["...", ".hidden", "a b", "a\\b", "用户", "-", "7"])
def test_unusual_but_plain_ids_round_trip(store, user_id):
    store._ensure_credential_dir(user_id)
    path = store.users_dir / user_id
    assert path.parent == store.users_dir and path.is_dir() and mode(path) == 0o700
    assert os.listdir(store.users_dir) == [user_id]
    store._remove_credential_dir(user_id)
    assert os.listdir(store.users_dir) == []


# ---- _remove_credential_dir -----------------------------------------------


def test_remove_missing_directory(store):
    before = snapshot(store.base_dir)
    assert store._remove_credential_dir("u_1") is None
    assert snapshot(store.base_dir) == before


def test_remove_whole_tree_without_following_links(store, outside):
    path = store.users_dir / "u_1"
    (path / "a" / "b").mkdir(parents=True)
    (path / ".hidden").write_text("h")
    (path / ".hidden_dir").mkdir()
    (path / ".hidden_dir" / ".x").write_text("x")
    (path / "a" / "b" / "c.txt").write_text("c")
    (path / "a" / ".h2").write_text("h2")
    (path / "link_file").symlink_to(outside / "file.txt")
    (path / "link_dir").symlink_to(outside / "dir")
    (path / "a" / "b" / "link_dir2").symlink_to(outside / "dir", target_is_directory=True)
    (path / "dangling").symlink_to(outside / "missing")
    before = snapshot(outside)

    assert store._remove_credential_dir("u_1") is None
    assert not os.path.lexists(path)
    assert snapshot(outside) == before
    assert os.listdir(store.users_dir) == []


def test_remove_leaves_named_pipe_and_reports_not_empty(store):
    path = store.users_dir / "u_1"
    (path / "sub").mkdir(parents=True)
    (path / "file").write_text("x")
    (path / "sub" / "file").write_text("x")
    os.mkfifo(path / "pipe")
    with pytest.raises(OSError) as info:
        store._remove_credential_dir("u_1")
    assert info.value.errno == errno.ENOTEMPTY
    assert os.listdir(path) == ["pipe"]
    assert stat.S_ISFIFO(os.lstat(path / "pipe").st_mode)


def test_remove_regular_file_at_path(store):
    (store.users_dir / "u_1").write_text("keep")
    with pytest.raises(NotADirectoryError):
        store._remove_credential_dir("u_1")
    assert (store.users_dir / "u_1").read_text() == "keep"


@pytest.mark.parametrize("target", ["dir", "file.txt", "missing"])
def test_remove_link_at_path_removes_only_the_link(store, outside, target):
    link = store.users_dir / "u_1"
    link.symlink_to(outside / target)
    before = snapshot(outside)
    assert store._remove_credential_dir("u_1") is None
    assert not os.path.lexists(link)
    assert snapshot(outside) == before


def test_remove_user_with_link_at_credential_path(store, outside):
    store.path.write_text(json.dumps([{"user_id": "u_1", "api_key_hash": "h"}]), encoding="utf-8")
    (store.users_dir / "u_1").symlink_to(outside / "dir")
    before = snapshot(outside)
    assert store.remove_user("u_1") is True
    assert not os.path.lexists(store.users_dir / "u_1")
    assert snapshot(outside) == before


# ---- confinement of ids ----------------------------------------------------


@pytest.mark.parametrize("method", ["_ensure_credential_dir", "_remove_credential_dir"])
@pytest.mark.parametrize("user_id", BAD_IDS)
def test_bad_id_is_refused_before_the_disk(store, tmp_path, method, user_id):
    (store.users_dir / "a" / "b").mkdir(parents=True)
    (store.users_dir / "a" / "b" / "keep").write_text("k")
    store.users_dir.chmod(0o755)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError) as info:
        getattr(store, method)(user_id)
    assert str(info.value) == "无效的 MCP 用户 ID: " + repr(user_id)
    assert snapshot(tmp_path) == before


def hand_edited(store, user_id, key="kelvra-mcp-handmade"):
    store.path.write_text(
        json.dumps([{"user_id": "u_other", "api_key_hash": "h"}, {"user_id": user_id, "api_key_hash": digest(key)}]),
        encoding="utf-8",
    )
    return key


@pytest.fixture
def victims(store, tmp_path):
    """What a stray id could reach: the config dir, users dir, a nested dir, an absolute dir."""
    (store.users_dir / "a" / "b").mkdir(parents=True)
    (store.users_dir / "a" / "b" / "keep").write_text("k")
    absolute = tmp_path / "system"
    absolute.mkdir()
    (absolute / "passwd").write_text("root")
    for d in (store.base_dir, store.users_dir, absolute):
        d.chmod(0o755)
    return absolute


STRAY_IDS = ["..", "", ".", "a/b", "x\x00y", "ABSOLUTE"]


@pytest.mark.parametrize("user_id", STRAY_IDS)
def test_remove_user_never_deletes_outside_users_dir(store, tmp_path, victims, user_id):
    if user_id == "ABSOLUTE":
        user_id = str(victims)
    hand_edited(store, user_id)
    store.lock_path.touch()
    before = {k: v for k, v in snapshot(tmp_path).items() if not k.endswith("mcp_users.json")}
    with pytest.raises(ValueError) as info:
        store.remove_user(user_id)
    assert str(info.value) == "无效的 MCP 用户 ID: " + repr(user_id)
    # The record is gone (the save comes first); nothing else changed.
    assert json.loads(store.path.read_text(encoding="utf-8")) == [{"user_id": "u_other", "api_key_hash": "h"}]
    after = {k: v for k, v in snapshot(tmp_path).items() if not k.endswith("mcp_users.json")}
    assert after == before


@pytest.mark.parametrize("user_id", STRAY_IDS)
def test_verify_never_touches_outside_users_dir(store, tmp_path, victims, user_id):
    if user_id == "ABSOLUTE":
        user_id = str(victims)
    key = hand_edited(store, user_id)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError) as info:
        store.verify_api_key(key)
    assert str(info.value) == "无效的 MCP 用户 ID: " + repr(user_id)
    assert snapshot(tmp_path) == before


"""User records and their lifecycle: MCPUser, list/add/remove/rotate, ids."""

import contextlib
import dataclasses
import datetime as dt
import hashlib
import json
import re
import stat
from pathlib import Path

import pytest

ID_RE = re.compile(r"u_[0-9a-f]{8}")
KEY_RE = re.compile(r"kelvra-mcp-[A-Za-z0-9]{32}")
FIELDS = ("user_id", "description", "created_at", "credential_dir")
RECORD_KEYS = ["user_id", "api_key_hash", "description", "created_at"]


def digest(key):
    return "sha256:" + hashlib.sha256(key.encode()).hexdigest()


def write_records(store, records):
    store.path.write_text(json.dumps(records, ensure_ascii=False, indent=2), encoding="utf-8")


def read_records(store):
    return json.loads(store.path.read_text(encoding="utf-8"))


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def assert_utc_timestamp(text):
    moment = dt.datetime.fromisoformat(text)
    assert text.endswith("+00:00")
    assert moment.utcoffset() == dt.timedelta(0)
    assert moment.isoformat() == text


class RecordingDict(dict):
    """A record that logs every item access and every get()."""

    def __init__(self, log, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def __getitem__(self, key):
        self.log.append(("item", key))
        return super().__getitem__(key)

    def get(self, key, *default):
        self.log.append(("get", key, *default))
        return super().get(key, *default)


@pytest.fixture
def traced(mirrel, store, monkeypatch):
    """A store whose collaborators and lock log what happens, in order.

    The lock logs ("exit", None) when the block ended normally and
    ("exit", "<ExceptionName>") when an exception went through it.
    """
    log = []

    class Traced(mirrel.MCPMirrel):
        @contextlib.contextmanager
        def _locked(self):
            with super()._locked():
                log.append("enter")
                try:
                    yield
                except BaseException as exc:
                    log.append(("exit", type(exc).__name__))
                    raise
                log.append(("exit", None))

        def _load(self):
            log.append("_load")
            return super()._load()

        def _save(self, users):
            log.append("_save")
            return super()._save(users)

        def _new_user_id(self, users):
            log.append("_new_user_id")
            return super()._new_user_id(users)

        def _new_api_key(self):
            log.append("_new_api_key")
            return super()._new_api_key()

        @classmethod
        def hash_api_key(cls, api_key):
            log.append("hash_api_key")
            return super().hash_api_key(api_key)

        def credential_dir(self, user_id):
            log.append("credential_dir")
            return super().credential_dir(user_id)

        def _ensure_credential_dir(self, user_id):
            log.append("_ensure_credential_dir")
            return super()._ensure_credential_dir(user_id)

        def _remove_credential_dir(self, user_id):
            log.append("_remove_credential_dir")
            return super()._remove_credential_dir(user_id)

    class TracedDatetime(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            log.append("now")
            return dt.datetime.now(tz)

    monkeypatch.setattr(mirrel, "datetime", TracedDatetime)
    return Traced(store.base_dir), log


# ---- MCPUser ---------------------------------------------------------------


def test_mcpuser_fields_and_generated_members(mirrel):
    assert tuple(f.name for f in dataclasses.fields(mirrel.MCPUser)) == FIELDS
    assert mirrel.MCPUser.__match_args__ == FIELDS
    user = mirrel.MCPUser("u_1", "d", "c", Path("/x/u_1"))
    assert (user.user_id, user.description, user.created_at, user.credential_dir) == ("u_1", "d", "c", Path("/x/u_1"))
    match user:
        case mirrel.MCPUser(uid, desc, created, cred):
            assert (uid, desc, created, cred) == ("u_1", "d", "c", Path("/x/u_1"))
    assert repr(user) == "MCPUser(user_id='u_1', description='d', created_at='c', credential_dir=PosixPath('/x/u_1'))"
    with pytest.raises(TypeError):
        mirrel.MCPUser("u_1", "d", "c")


def test_mcpuser_is_frozen(mirrel):
    user = mirrel.MCPUser("u_1", "d", "c", Path("/x"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        user.description = "other"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del user.user_id
    assert user.description == "d"


def test_mcpuser_equality_and_hash_cover_all_fields(mirrel):
    base = ("u_1", "d", "c", Path("/x"))
    a, b = mirrel.MCPUser(*base), mirrel.MCPUser(*base)
    assert a == b and hash(a) == hash(b)
    assert {a, b} == {a}
    for i in range(4):
        changed = list(base)
        changed[i] = Path("/y") if i == 3 else "other"
        assert mirrel.MCPUser(*changed) != a


def test_to_dict(mirrel):
    user = mirrel.MCPUser(user_id="u_1", description=None, created_at=5, credential_dir=Path("/a/b"))
    d = user.to_dict()
    assert list(d) == ["user_id", "description", "created_at", "credential_dir"]
    assert d == {"user_id": "u_1", "description": None, "created_at": 5, "credential_dir": "/a/b"}
    assert type(d["credential_dir"]) is str
    assert user.to_dict() is not d
    # Not a Path: still turned into its text form.
    assert mirrel.MCPUser("u", "", "", 7).to_dict()["credential_dir"] == "7"


# ---- list_users ------------------------------------------------------------


def test_list_users_without_file(store):
    assert store.list_users() == []
    assert not store.path.exists()
    assert not store.lock_path.exists()


def test_list_users_matches_added_users(store):
    results = [store.add_user("alpha"), store.add_user("beta")]
    users = store.list_users()
    assert [u.user_id for u in users] == [r["user_id"] for r in results]
    for user, result in zip(users, results):
        assert user.credential_dir == store.credential_dir(result["user_id"])
        assert user.to_dict() == {k: v for k, v in result.items() if k != "api_key"}


def test_list_users_passes_values_as_read(mirrel, store):
    write_records(store, [
        {"user_id": "u_1"},
        {"user_id": "u_2", "description": None, "created_at": 5},
        {"user_id": "u_3", "description": "说明", "created_at": "c", "api_key_hash": "h", "extra": 1},
    ])
    assert store.list_users() == [
        mirrel.MCPUser("u_1", "", "", store.users_dir / "u_1"),
        mirrel.MCPUser("u_2", None, 5, store.users_dir / "u_2"),
        mirrel.MCPUser("u_3", "说明", "c", store.users_dir / "u_3"),
    ]
    assert list(store.users_dir.iterdir()) == []


def test_list_users_read_order(mirrel, store, monkeypatch):
    log = []
    records = [RecordingDict(log, user_id="u_1", description="d", created_at="c"), RecordingDict(log, user_id="u_2")]

    class Store(mirrel.MCPMirrel):
        def _load(self):
            return list(records)

        def credential_dir(self, user_id):
            log.append(("credential_dir", user_id))
            return super().credential_dir(user_id)

    real = mirrel.MCPUser

    def make_user(*args, **kwargs):
        log.append(("MCPUser", args, tuple(kwargs)))
        return real(*args, **kwargs)

    monkeypatch.setattr(mirrel, "MCPUser", make_user)
    users = Store(store.base_dir).list_users()

    def reads(uid):
        return [("item", "user_id"), ("get", "description", ""), ("get", "created_at", ""), ("item", "user_id"),
                ("credential_dir", uid), ("MCPUser", (), FIELDS)]

    assert log == reads("u_1") + reads("u_2")
    assert [u.description for u in users] == ["d", ""]


def test_list_users_looks_mcpuser_up_per_record_before_reading_it(mirrel, store, monkeypatch):
    write_records(store, [{"user_id": "u_1"}, {"user_id": "u_2"}])
    real = mirrel.MCPUser

    class Other:
        def __init__(self, **kwargs):
            self.kwargs = kwargs

    class Store(mirrel.MCPMirrel):
        def credential_dir(self, user_id):
            monkeypatch.setattr(mirrel, "MCPUser", Other)
            return super().credential_dir(user_id)

    first, second = Store(store.base_dir).list_users()
    assert type(first) is real
    assert type(second) is Other and second.kwargs["user_id"] == "u_2"


@pytest.mark.parametrize(
    "record, error, message",
    [
        ({"description": "no id"}, KeyError, "'user_id'"),
        ({"user_id": 7}, TypeError, "Argument 'user_id' has incorrect type (expected str, got int)"),
        ({"user_id": None}, TypeError, "Argument 'user_id' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_list_users_fails_on_unusable_record(store, record, error, message):
    write_records(store, [{"user_id": "u_ok"}, record])
    with pytest.raises(error) as info:
        store.list_users()
    assert str(info.value) == message


# ---- add_user --------------------------------------------------------------


def test_add_user_record_and_result(store):
    result = store.add_user("团队 共享")
    assert list(result) == ["user_id", "api_key", "description", "created_at", "credential_dir"]
    assert ID_RE.fullmatch(result["user_id"]) and KEY_RE.fullmatch(result["api_key"])
    assert result["description"] == "团队 共享"
    assert_utc_timestamp(result["created_at"])
    assert result["credential_dir"] == str(store.users_dir / result["user_id"])

    [record] = read_records(store)
    assert list(record) == RECORD_KEYS
    assert record == {
        "user_id": result["user_id"],
        "api_key_hash": digest(result["api_key"]),
        "description": "团队 共享",
        "created_at": result["created_at"],
    }
    assert "团队 共享" in store.path.read_text(encoding="utf-8")
    cred = Path(result["credential_dir"])
    assert cred.is_dir() and mode(cred) == 0o700


def test_add_user_default_description_and_append_order(store):
    first = store.add_user()
    second = store.add_user(description="second")
    assert first["description"] == ""
    assert first["user_id"] != second["user_id"]
    assert [(r["user_id"], r["description"]) for r in read_records(store)] == [
        (first["user_id"], ""),
        (second["user_id"], "second"),
    ]


def test_add_user_steps_and_lock(traced):
    store, log = traced
    store.add_user("x")
    # The credential directory is made inside the lock, the result after it.
    assert log == ["enter", "_load", "_new_user_id", "_new_api_key", "now", "hash_api_key", "_save",
                   "_ensure_credential_dir", "credential_dir", ("exit", None), "credential_dir"]


def test_add_user_redraws_id_taken_by_loaded_record(mirrel, store, monkeypatch):
    write_records(store, [{"user_id": "u_0000000a", "api_key_hash": "h"}])
    tokens = iter(["0000000a", "0000000b"])
    monkeypatch.setattr(mirrel.secrets, "token_hex", lambda n: next(tokens))
    assert store.add_user()["user_id"] == "u_0000000b"


# ---- remove_user -----------------------------------------------------------


def test_remove_user_removes_every_matching_record(store):
    write_records(store, [
        {"user_id": "u_a", "api_key_hash": "h1"},
        {"user_id": "u_b", "api_key_hash": "h2"},
        {"user_id": "u_a", "api_key_hash": "h3"},
        {"user_id": "U_A", "api_key_hash": "h4"},
    ])
    (store.users_dir / "u_a").mkdir()
    assert store.remove_user("u_a") is True
    assert read_records(store) == [{"user_id": "u_b", "api_key_hash": "h2"}, {"user_id": "U_A", "api_key_hash": "h4"}]
    assert not (store.users_dir / "u_a").exists()


@pytest.mark.parametrize(
    "kwargs, kept",
    [({}, False), ({"keep_credentials": True}, True), ({"keep_credentials": ""}, False),
     ({"keep_credentials": "yes"}, True), ({"keep_credentials": 0}, False)],
)
def test_remove_user_keep_credentials(store, kwargs, kept):
    uid = store.add_user()["user_id"]
    (store.credential_dir(uid) / "cookie").write_text("x")
    assert store.remove_user(uid, **kwargs) is True
    assert store.credential_dir(uid).exists() is kept
    assert read_records(store) == []


def test_remove_user_without_match_changes_nothing(store):
    assert store.remove_user("u_missing") is False
    assert not store.path.exists()

    write_records(store, [{"user_id": "u_a", "api_key_hash": "h"}])
    before = store.path.read_bytes()
    ghost = store.users_dir / "u_ghost"
    ghost.mkdir()
    assert store.remove_user("u_ghost") is False
    assert store.path.read_bytes() == before
    assert ghost.is_dir()


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ["enter", "_load", "_save", "_remove_credential_dir", "credential_dir", ("exit", None)]),
        ({"keep_credentials": True}, ["enter", "_load", "_save", ("exit", None)]),
    ],
)
def test_remove_user_steps_and_lock(traced, kwargs, expected):
    store, log = traced
    write_records(store, [{"user_id": "u_a"}])
    assert store.remove_user("u_a", **kwargs) is True
    assert log == expected


def test_remove_user_without_match_steps_and_lock(traced):
    store, log = traced
    assert store.remove_user("u_a") is False
    assert log == ["enter", "_load", ("exit", None)]


# ---- rotate_api_key --------------------------------------------------------


def test_rotate_api_key_twice(store):
    added = store.add_user("d")
    uid = added["user_id"]
    first = store.rotate_api_key(uid)
    assert list(first) == ["user_id", "api_key", "rotated_at", "credential_dir"]
    assert first["user_id"] == uid and KEY_RE.fullmatch(first["api_key"])
    assert first["credential_dir"] == str(store.users_dir / uid)
    assert_utc_timestamp(first["rotated_at"])
    [record] = read_records(store)
    assert list(record) == RECORD_KEYS + ["rotated_at"]
    assert record["api_key_hash"] == digest(first["api_key"])
    assert record["rotated_at"] == first["rotated_at"]

    second = store.rotate_api_key(uid)
    [record] = read_records(store)
    assert list(record) == RECORD_KEYS + ["rotated_at"]
    assert record["api_key_hash"] == digest(second["api_key"]) != digest(first["api_key"])
    assert record["rotated_at"] == second["rotated_at"]
    assert record["created_at"] == added["created_at"]
    assert record["description"] == "d"

    assert store.verify_api_key(added["api_key"]) is None
    assert store.verify_api_key(first["api_key"]) is None
    assert store.verify_api_key(second["api_key"]).user_id == uid


def test_rotate_api_key_changes_only_first_match(store):
    write_records(store, [
        {"user_id": "u_b", "api_key_hash": "hb"},
        {"user_id": "u_a", "api_key_hash": "h1"},
        {"user_id": "u_a", "api_key_hash": "h2"},
    ])
    result = store.rotate_api_key("u_a")
    assert read_records(store) == [
        {"user_id": "u_b", "api_key_hash": "hb"},
        {"user_id": "u_a", "api_key_hash": digest(result["api_key"]), "rotated_at": result["rotated_at"]},
        {"user_id": "u_a", "api_key_hash": "h2"},
    ]


def test_rotate_api_key_touches_no_credential_directory(store):
    write_records(store, [{"user_id": "u_a", "api_key_hash": "h"}])
    store.rotate_api_key("u_a")
    assert list(store.users_dir.iterdir()) == []


@pytest.mark.parametrize("user_id", ["u_missing", "用户", "U_A", " u_a"])
def test_rotate_api_key_unknown_id(store, user_id):
    with pytest.raises(ValueError) as info:
        store.rotate_api_key(user_id)
    assert str(info.value) == "未找到 MCP 用户: " + user_id
    assert not store.path.exists()

    write_records(store, [{"user_id": "u_a", "api_key_hash": "h"}])
    before = store.path.read_bytes()
    with pytest.raises(ValueError):
        store.rotate_api_key(user_id)
    assert store.path.read_bytes() == before


def test_rotate_api_key_steps_and_lock(traced):
    store, log = traced
    write_records(store, [{"user_id": "u_a"}])
    store.rotate_api_key("u_a")
    # The result, credential path included, is built while the lock is held.
    assert log == ["enter", "_load", "_new_api_key", "now", "hash_api_key", "_save", "credential_dir",
                   ("exit", None)]


def test_rotate_api_key_unknown_id_raises_after_lock_release(traced):
    store, log = traced
    with pytest.raises(ValueError, match="^未找到 MCP 用户: u_a$"):
        store.rotate_api_key("u_a")
    assert log == ["enter", "_load", "_new_api_key", "now", ("exit", None)]


# ---- records made by hand --------------------------------------------------


def test_unknown_keys_survive_in_place(store):
    records = [
        {"user_id": "u_a", "x_first": 1, "api_key_hash": "ha", "rotated_at": "old", "nested": {"k": [1, None]},
         "created_at": "c"},
        {"user_id": "u_b", "api_key_hash": "hb", "zz": None},
        {"user_id": "u_c", "api_key_hash": "hc", "note": "说明"},
    ]
    write_records(store, records)
    added = store.add_user("new")
    rotated = store.rotate_api_key("u_a")
    assert store.remove_user("u_b") is True

    first, third, new = read_records(store)
    assert list(first) == ["user_id", "x_first", "api_key_hash", "rotated_at", "nested", "created_at"]
    assert first == dict(records[0], api_key_hash=digest(rotated["api_key"]), rotated_at=rotated["rotated_at"])
    assert third == records[2]
    assert new["user_id"] == added["user_id"]


def test_record_without_user_id_does_not_stop_writers(store):
    write_records(store, [{"api_key_hash": "h0"}, {"user_id": "u_a", "api_key_hash": "ha"}])
    added = store.add_user()
    store.rotate_api_key("u_a")
    assert store.remove_user(added["user_id"]) is True
    records = read_records(store)
    assert records[0] == {"api_key_hash": "h0"}
    assert [r.get("user_id") for r in records] == [None, "u_a"]


def test_record_with_numeric_id(store):
    write_records(store, [{"user_id": 7, "api_key_hash": "h"}])
    before = store.path.read_bytes()
    assert store.remove_user("7") is False
    with pytest.raises(ValueError, match="^未找到 MCP 用户: 7$"):
        store.rotate_api_key("7")
    with pytest.raises(TypeError, match="Argument 'user_id'"):
        store.list_users()
    assert store.path.read_bytes() == before
    assert ID_RE.fullmatch(store.add_user()["user_id"])


@pytest.mark.parametrize("bad", [5, "text", None, [1], True])
@pytest.mark.parametrize("position", ["before", "after"])
def test_entry_that_is_not_an_object(store, bad, position):
    good = {"user_id": "u_a", "api_key_hash": "ha"}
    write_records(store, [bad, good] if position == "before" else [good, bad])
    before = store.path.read_bytes()

    with pytest.raises(AttributeError):
        store.add_user()
    with pytest.raises(AttributeError):
        store.remove_user("u_a")
    with pytest.raises(TypeError):
        store.list_users()
    assert store.path.read_bytes() == before

    if position == "before":
        with pytest.raises(AttributeError):
            store.rotate_api_key("u_a")
        assert store.path.read_bytes() == before
    else:
        result = store.rotate_api_key("u_a")
        assert read_records(store)[1] == bad
        assert read_records(store)[0]["api_key_hash"] == digest(result["api_key"])


def test_error_inside_lock_passes_through_it(traced):
    store, log = traced
    write_records(store, [5])
    with pytest.raises(AttributeError):
        store.remove_user("u_a")
    assert log == ["enter", "_load", ("exit", "AttributeError")]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.add_user(None), "Argument 'description' has incorrect type (expected str, got NoneType)"),
        (lambda s: s.remove_user(b"u_a"), "Argument 'user_id' has incorrect type (expected str, got bytes)"),
        (lambda s: s.remove_user("u_a", True), "remove_user() takes exactly 2 positional arguments (3 given)"),
        (lambda s: s.rotate_api_key(None), "Argument 'user_id' has incorrect type (expected str, got NoneType)"),
        (lambda s: s._new_user_id(()), "Argument 'users' has incorrect type (expected list, got tuple)"),
        (lambda s: s._new_user_id(None), "Argument 'users' has incorrect type (expected list, got NoneType)"),
    ],
)
def test_argument_errors_come_before_the_lock(store, call, message):
    with pytest.raises(TypeError) as info:
        call(store)
    assert str(info.value) == message
    assert not store.lock_path.exists()
    assert not store.path.exists()


# ---- _new_user_id ----------------------------------------------------------


def test_new_user_id_format(store):
    ids = {store._new_user_id([]) for _ in range(20)}
    assert all(type(i) is str and ID_RE.fullmatch(i) for i in ids)
    assert len(ids) > 1


def test_new_user_id_redraws_on_collision(mirrel, store, monkeypatch):
    calls = []
    tokens = iter(["0000000a", "0000000b", "0000000c", "0000000d"])

    def token_hex(n):
        calls.append(n)
        return next(tokens)

    class Named:
        def __str__(self):
            return "u_0000000b"

    monkeypatch.setattr(mirrel.secrets, "token_hex", token_hex)
    # Stored ids are compared by their text form; a record without an id is harmless.
    users = [{"user_id": "u_0000000a"}, {"user_id": Named()}, {"description": "no id"}]
    assert store._new_user_id(users) == "u_0000000c"
    assert calls == [4, 4, 4]


def test_new_user_id_uses_secrets_bound_at_call_time(mirrel, store, monkeypatch):
    class FakeSecrets:
        @staticmethod
        def token_hex(n):
            return "f" * (2 * n)

    monkeypatch.setattr(mirrel, "secrets", FakeSecrets)
    assert store._new_user_id([{"user_id": 7}]) == "u_ffffffff"


@pytest.mark.parametrize("bad", [5, "u_1", None])
def test_new_user_id_rejects_entry_without_get(store, bad):
    with pytest.raises(AttributeError):
        store._new_user_id([{"user_id": "u_1"}, bad])

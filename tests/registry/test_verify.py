"""Key verification: presented key (bare or Bearer) to the matching MCPUser."""

import hashlib
import json
import shutil
import stat
from pathlib import Path

import pytest

KEY = "kelvra-mcp-AbCdEfGhIjKlMnOpQrStUvWxYz012345"


def digest(key):
    return "sha256:" + hashlib.sha256(key.encode()).hexdigest()


def write_records(store, records):
    store.path.write_text(json.dumps(records, ensure_ascii=False), encoding="utf-8")


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


class RecordingDict(dict):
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
def user(store):
    write_records(store, [
        {"user_id": "u_other", "api_key_hash": digest("kelvra-mcp-other")},
        {"user_id": "u_1", "api_key_hash": digest(KEY), "description": "说明", "created_at": "c"},
    ])
    return store


@pytest.mark.parametrize("api_key", [None, ""])
def test_none_or_empty_returns_at_once(store, api_key):
    store.path.write_text("{corrupt", encoding="utf-8")
    store.users_dir.rmdir()
    assert store.verify_api_key(api_key) is None
    assert not store.users_dir.exists()


@pytest.mark.parametrize("api_key", [" ", "\t\n", "Bearer  "])
def test_whitespace_only_reads_the_file(store, api_key):
    store.path.write_text("{corrupt", encoding="utf-8")
    with pytest.raises(ValueError, match="^MCP 用户注册表 JSON 损坏: "):
        store.verify_api_key(api_key)


@pytest.mark.parametrize(
    "presented",
    [KEY, f"  {KEY}\n", f"\t{KEY}", f"Bearer {KEY}", f"bearer {KEY}", f"BEARER   {KEY}  ", f" BeArEr {KEY}"],
)
def test_presented_forms_find_the_user(mirrel, user, presented):
    before = user.path.read_bytes(), user.path.stat().st_mtime_ns
    found = user.verify_api_key(presented)
    assert found == mirrel.MCPUser("u_1", "说明", "c", user.users_dir / "u_1")
    assert (user.path.read_bytes(), user.path.stat().st_mtime_ns) == before


@pytest.mark.parametrize(
    "presented",
    [f"Bearer\t{KEY}", f"Bearer: {KEY}", KEY.upper(), KEY[:-1], f"Bearer Bearer {KEY}", f"{KEY} x", "kelvra-mcp-other2"],
)
def test_other_forms_find_nobody(user, presented):
    assert user.verify_api_key(presented) is None
    assert list(user.users_dir.iterdir()) == []


def test_no_registry_file(store):
    assert store.verify_api_key(KEY) is None
    assert not store.path.exists()


def test_missing_or_null_hash_never_matches(store):
    write_records(store, [
        {"user_id": "u_none"},
        {"user_id": "u_null", "api_key_hash": None},
        {"user_id": "u_empty", "api_key_hash": ""},
        {"user_id": "u_1", "api_key_hash": digest(KEY)},
    ])
    assert store.verify_api_key(KEY).user_id == "u_1"
    assert store.verify_api_key("None") is None


@pytest.mark.parametrize(
    "record, expected",
    [({}, ""), ({"api_key_hash": None}, "None"), ({"api_key_hash": 5}, "5"), ({"api_key_hash": [1]}, "[1]")],
)
def test_stored_hash_is_compared_as_text(mirrel, store, record, expected):
    class Store(mirrel.MCPMirrel):
        @classmethod
        def hash_api_key(cls, api_key):
            return expected

    write_records(store, [dict(record, user_id="u_1")])
    assert Store(store.base_dir).verify_api_key("anything").user_id == "u_1"


def test_earlier_duplicate_wins(store):
    write_records(store, [
        {"user_id": "u_first", "api_key_hash": digest(KEY)},
        {"user_id": "u_second", "api_key_hash": digest(KEY)},
    ])
    assert store.verify_api_key(KEY).user_id == "u_first"
    assert [p.name for p in store.users_dir.iterdir()] == ["u_first"]


def test_numeric_user_id(mirrel, store):
    write_records(store, [{"user_id": 7, "api_key_hash": digest(KEY)}])
    found = store.verify_api_key(KEY)
    assert found == mirrel.MCPUser("7", "", "", store.users_dir / "7")
    assert type(found.user_id) is str
    assert mode(store.users_dir / "7") == 0o700


def test_matching_entry_without_user_id(store):
    write_records(store, [{"api_key_hash": digest(KEY)}])
    with pytest.raises(KeyError, match="user_id"):
        store.verify_api_key(KEY)
    assert list(store.users_dir.iterdir()) == []


@pytest.mark.parametrize(
    "extra, description, created_at",
    [({}, "", ""), ({"description": None, "created_at": None}, None, None), ({"created_at": 5}, "", 5)],
)
def test_description_and_created_at_as_read(store, extra, description, created_at):
    write_records(store, [dict({"user_id": "u_1", "api_key_hash": digest(KEY)}, **extra)])
    found = store.verify_api_key(KEY)
    assert (found.description, found.created_at) == (description, created_at)


def test_credential_dir_recreated_and_tightened(store):
    added = store.add_user()
    path = Path(added["credential_dir"])
    shutil.rmtree(path)
    assert store.verify_api_key(added["api_key"]).credential_dir == path
    assert path.is_dir() and mode(path) == 0o700

    path.chmod(0o755)
    (path / "cookie").write_text("x")
    store.verify_api_key(added["api_key"])
    assert mode(path) == 0o700 and (path / "cookie").read_text() == "x"


@pytest.mark.parametrize("bad", [5, "text", None, [1], True])
def test_entry_that_is_not_an_object(store, bad):
    good = {"user_id": "u_1", "api_key_hash": digest(KEY)}
    write_records(store, [good, bad])
    assert store.verify_api_key(KEY).user_id == "u_1"
    write_records(store, [bad, good])
    with pytest.raises(AttributeError):
        store.verify_api_key(KEY)


def test_non_ascii_stored_hash(store):
    write_records(store, [{"user_id": "u_x", "api_key_hash": "sha256:é"}, {"user_id": "u_1", "api_key_hash": digest(KEY)}])
    with pytest.raises(TypeError):
        store.verify_api_key(KEY)
    assert list(store.users_dir.iterdir()) == []


def test_lone_surrogate_key(user):
    with pytest.raises(UnicodeEncodeError):
        user.verify_api_key("kelvra-mcp-\ud800")


def test_comparisons_in_file_order_until_first_match(mirrel, user, monkeypatch):
    real = mirrel.hmac.compare_digest
    calls = []

    class FakeHmac:
        @staticmethod
        def compare_digest(a, b):
            calls.append((a, b))
            return real(a, b)

    write_records(user, [
        {"user_id": "u_a", "api_key_hash": "sha256:" + "0" * 64},
        {"user_id": "u_1", "api_key_hash": digest(KEY)},
        {"user_id": "u_b", "api_key_hash": digest(KEY)},
    ])
    monkeypatch.setattr(mirrel, "hmac", FakeHmac)
    assert user.verify_api_key(f"Bearer {KEY}").user_id == "u_1"
    assert calls == [("sha256:" + "0" * 64, digest(KEY)), (digest(KEY), digest(KEY))]


def test_read_order_of_matching_entry(mirrel, store, monkeypatch):
    log = []
    entries = [
        RecordingDict(log, user_id="u_0", api_key_hash="no"),
        RecordingDict(log, user_id="u_1", api_key_hash=digest(KEY), description="d"),
        RecordingDict(log, user_id="u_2", api_key_hash=digest(KEY)),
    ]

    class Store(mirrel.MCPMirrel):
        def _load(self):
            return list(entries)

        def _ensure_credential_dir(self, user_id):
            log.append(("ensure", user_id))

        def credential_dir(self, user_id):
            log.append(("credential_dir", user_id))
            return super().credential_dir(user_id)

    real = mirrel.MCPUser

    def make_user(*args, **kwargs):
        log.append(("MCPUser", args, tuple(kwargs)))
        return real(*args, **kwargs)

    monkeypatch.setattr(mirrel, "MCPUser", make_user)
    found = Store(store.base_dir).verify_api_key(KEY)
    assert found == real("u_1", "d", "", store.users_dir / "u_1")
    assert log == [
        ("get", "api_key_hash", ""),
        ("get", "api_key_hash", ""),
        ("item", "user_id"),
        ("ensure", "u_1"),
        ("get", "description", ""),
        ("get", "created_at", ""),
        ("credential_dir", "u_1"),
        ("MCPUser", (), ("user_id", "description", "created_at", "credential_dir")),
    ]


def test_subclass_collaborators_are_honoured(mirrel, store, tmp_path):
    ensured = []
    elsewhere = tmp_path / "elsewhere"

    class Store(mirrel.MCPMirrel):
        @classmethod
        def normalize_api_key(cls, raw):
            return raw.strip("*")

        @classmethod
        def hash_api_key(cls, api_key):
            return "h:" + api_key

        def _load(self):
            return [{"user_id": "u_x", "api_key_hash": "h:k1"}]

        def _ensure_credential_dir(self, user_id):
            ensured.append(user_id)

        def credential_dir(self, user_id):
            return elsewhere / user_id

    found = Store(store.base_dir).verify_api_key("**k1**")
    assert found == mirrel.MCPUser("u_x", "", "", elsewhere / "u_x")
    assert ensured == ["u_x"]
    assert not store.path.exists() and list(store.users_dir.iterdir()) == []

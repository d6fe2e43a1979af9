"""Writes made on the registry's text agree with the general path.

When the file is exactly in the form the serialiser writes, add_user,
rotate_api_key and remove_user change its text instead of parsing and
re-serialising every record.  The files here are that form and its near
misses (escapes, repeated keys, other values, other spacing), which must be
handed to the general path.  remove_user is compared with the general path
(a subclass, so every fast path stands aside); add_user and rotate_api_key
draw random keys, so their files are compared with the model's bytes for the
values they returned.
"""

from __future__ import annotations

import json
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kelvra.mcp import mirrel
from pure_registry import hash_key, serialise

SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


class General(mirrel.MCPMirrel):
    """Same behaviour, but a subclass: every fast path declines."""


def outcome(fn, *args, **kwargs):
    try:
        return ("returned", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(exc), str(exc))


FIELDS = ["user_id", "api_key_hash", "description", "created_at", "rotated_at"]
texts = st.one_of(st.text(max_size=6), st.sampled_from(["", "中文描述", "a\"b", "\\", "\n", "\x7f", "\u2028", "😀"]))
values = st.one_of(*[texts] * 8, st.none(), st.integers(), st.lists(st.text(max_size=2), max_size=2))


@st.composite
def records(draw):
    keys = draw(st.lists(st.sampled_from(FIELDS) | st.text(max_size=4), unique=True, max_size=6))
    record = {key: draw(values) for key in keys}
    if draw(st.integers(0, 4)):
        record["user_id"] = draw(st.sampled_from(["u_1", "u_2", "u_3"]))
    return record


def near_miss(text: str, draw) -> str:
    """The serialiser's form with one detail changed."""
    choice = draw(st.integers(0, 7))
    if choice == 0:
        return text + "\n"
    if choice == 1:
        return text.replace('"user_id": ', '"user_id": "u_0",\n    "user_id": ', 1)  # a repeated key
    if choice == 2:
        return text.replace("u_", "\\u0075_", 1)  # an escape that spells the same text
    if choice == 3:
        return text.replace("\n", "\r\n")
    if choice == 4:
        return text.replace("  ", "\t", 1)
    if choice == 5:
        return text.replace(": ", ":", 1)
    if choice == 6:
        return text.replace("[", "[ ", 1)
    return "{}"


@st.composite
def registry_texts(draw):
    users = draw(st.lists(records(), max_size=5))
    text = json.dumps(users, ensure_ascii=False, indent=2)
    return near_miss(text, draw) if draw(st.integers(0, 3)) == 0 else text


user_ids = st.sampled_from(["u_1", "u_2", "u_3", "u_0", "nope"]) | st.text(max_size=3)


@pytest.fixture
def pair(tmp_path):
    return mirrel.MCPMirrel(tmp_path / "cfg"), General(tmp_path / "cfg")


def run(store, text, op, *args):
    store.path.write_text(text, encoding="utf-8", newline="")
    for child in store.users_dir.iterdir():
        child.rmdir()
    result = outcome(getattr(store, op), *args)
    return result, store.path.read_bytes()


@SETTINGS
@given(text=registry_texts(), user_id=user_ids, keep=st.booleans())
def test_remove_user_agrees(pair, text, user_id, keep):
    fast, general = pair
    expected = run(general, text, "remove_user", user_id)
    assert run(fast, text, "remove_user", user_id) == expected
    fast.path.write_text(text, encoding="utf-8", newline="")
    fast.users_dir.joinpath("u_1").mkdir(exist_ok=True)
    if outcome(fast.remove_user, "u_1", keep_credentials=keep) == ("returned", True):
        assert fast.users_dir.joinpath("u_1").exists() is keep


@SETTINGS
@given(text=registry_texts())
def test_list_users_agrees(pair, text):
    def listing(store):
        result = outcome(store.list_users)
        if result[0] == "raised":
            return result
        return [(type(u), tuple(vars(u).values())) for u in result[1]]

    fast, general = pair
    fast.path.write_text(text, encoding="utf-8", newline="")
    assert listing(fast) == listing(general)


def changed(pair, text, op, arg):
    """The result of ``op`` and the records it started from; None when it
    raised, as the general path does, leaving the file as it was."""
    fast, general = pair
    result, data = run(fast, text, op, arg)
    if result[0] == "raised":
        assert result == run(general, text, op, arg)[0]
        assert data == text.encode()
        return None
    return result[1], json.loads(text), data


@SETTINGS
@given(text=registry_texts(), user_id=user_ids)
def test_rotate_api_key_writes_what_the_model_writes(pair, text, user_id):
    if (done := changed(pair, text, "rotate_api_key", user_id)) is None:
        return
    rotated, users, data = done
    entry = next(e for e in users if e.get("user_id") == user_id)
    entry["api_key_hash"] = hash_key(rotated["api_key"])
    entry["rotated_at"] = rotated["rotated_at"]
    assert data == serialise(users)
    assert list(rotated) == ["user_id", "api_key", "rotated_at", "credential_dir"]


@SETTINGS
@given(text=registry_texts(), description=texts | st.just("\ud800"))
def test_add_user_writes_what_the_model_writes(pair, text, description):
    if (done := changed(pair, text, "add_user", description)) is None:
        return
    added, users, data = done
    assert added["user_id"] not in {str(e.get("user_id")) for e in users}
    users.append({"user_id": added["user_id"], "api_key_hash": hash_key(added["api_key"]),
                  "description": description, "created_at": added["created_at"]})
    assert data == serialise(users)
    assert pair[0].users_dir.joinpath(added["user_id"]).is_dir()


def test_changes_on_the_text_build_no_records(pair):
    """The text path allocates no interpreter objects per record; the general
    path builds every record as a dict."""
    users = [{"user_id": f"u_{i:08x}", "api_key_hash": hash_key(str(i)), "description": "成员", "created_at": "t"}
             for i in range(2000)]
    text = json.dumps(users, ensure_ascii=False, indent=2)

    def peak(store, op, *args):
        store.path.write_text(text, encoding="utf-8")
        tracemalloc.start()
        try:
            getattr(store, op)(*args)
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    for op, args in [("rotate_api_key", ("u_00000007",)), ("remove_user", ("u_00000007",)), ("add_user", ("x",))]:
        fast, general = (peak(store, op, *args) for store in pair)
        assert fast * 10 < general, (op, fast, general)

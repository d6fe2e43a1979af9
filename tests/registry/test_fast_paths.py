"""The native fast paths agree with the general path on every input.

The general path is forced with a subclass (whose methods could be
overridden, so the fast paths stand aside) or with a `json` module that is not
the one bound at import.  Results, exceptions (type, message, cause) and file
bytes must be identical.
"""

from __future__ import annotations

import json
import os
import random
import re
import secrets
import string
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kelvra.mcp import mirrel

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


class General(mirrel.MCPMirrel):
    """Same behaviour, but a subclass: every fast path declines."""


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        cause = exc.__cause__
        return ("raised", type(exc), str(exc), type(cause) if cause else None)
    return ("returned", value)


KEYS = [f"kelvra-mcp-{c * 32}" for c in "abcdef"]
HASHES = [mirrel.MCPMirrel.hash_api_key(k) for k in KEYS]

json_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(10**30), max_value=10**30),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=12),
)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=8), inner, max_size=4)
    ),
    max_leaves=12,
)
hash_values = st.one_of(st.sampled_from(HASHES), json_values, st.just("sha256:é"), st.sampled_from(HASHES).map(str.upper))
ids = st.one_of(st.text(alphabet=string.ascii_lowercase + string.digits + "_", min_size=1, max_size=10), json_scalars)


@st.composite
def records(draw):
    record = {}
    for key in draw(st.permutations(["user_id", "api_key_hash", "description", "created_at", "extra"])):
        if draw(st.booleans()) or key in ("user_id", "api_key_hash"):
            if key == "api_key_hash":
                record[key] = draw(hash_values)
            elif key == "user_id":
                record[key] = draw(ids) if draw(st.integers(0, 9)) == 0 else "u_" + draw(st.text("0123456789abcdef", min_size=8, max_size=8))
            else:
                record[key] = draw(json_values)
    return record


entries = st.one_of(records(), records(), records(), json_values)


def hostile(text: str, draw) -> bytes:
    """Variations that the scanner must hand over to the general path."""
    choice = draw(st.integers(0, 11))
    raw = text.encode("utf-8", "surrogatepass")
    if choice == 0:
        return b"\xef\xbb\xbf" + raw  # BOM
    if choice == 1:
        return raw[: draw(st.integers(0, max(0, len(raw) - 1)))]  # truncated
    if choice == 2:
        return raw.replace(b'"api_key_hash"', b'"api\\u005fkey_hash"', 1)  # escaped key
    if choice == 3:
        return raw.replace(b"sha256:", b"sha256\\u003a", 1)  # escaped hash text
    if choice == 4:
        return raw + b" x"  # trailing data
    if choice == 5:
        return raw.replace(b"\n", b"\r\n")
    if choice == 6:
        return b"[" * draw(st.integers(150, 400)) + b"]" * draw(st.integers(150, 400))
    if choice == 7:
        return b'[{"api_key_hash": ' + b"1" * 5000 + b"}]"  # beyond the integer text limit
    if choice == 8:
        return raw.replace(b"u_", b"\xff_", 1)  # not UTF-8
    if choice == 9:
        return b"{}"
    return raw


@st.composite
def registry_bytes(draw):
    users = draw(st.lists(entries, max_size=6))
    text = json.dumps(users, ensure_ascii=False, indent=draw(st.sampled_from([None, 2])))
    if draw(st.booleans()):
        return hostile(text, draw)
    return text.encode("utf-8", "surrogatepass")


@pytest.fixture
def pair(tmp_path):
    fast = mirrel.MCPMirrel(tmp_path / "cfg")
    general = General(tmp_path / "cfg")
    return fast, general


presented = st.one_of(st.sampled_from(KEYS), st.sampled_from(KEYS).map(lambda k: "  Bearer " + k), st.text(max_size=20))


@SETTINGS
@given(data=registry_bytes(), key=presented)
def test_verify_agrees(pair, data, key):
    fast, general = pair
    fast.path.write_bytes(data)

    def run(store):
        # Each call starts from an empty users directory, so that the
        # credential directory it makes (or not) is seen.
        for name in os.listdir(fast.users_dir):
            os.rmdir(fast.users_dir / name)
        result = outcome(store.verify_api_key, key)
        if result[0] == "returned" and result[1] is not None:
            # Field by field as a tuple: dataclass equality (3.13) tells a NaN
            # from itself, a tuple does not.
            result = ("returned", type(result[1]), tuple(vars(result[1]).values()))
        return result, sorted(os.listdir(fast.users_dir))

    assert run(fast) == run(general)


@SETTINGS
@given(data=registry_bytes())
def test_load_and_list_agree(pair, data):
    fast, general = pair
    fast.path.write_bytes(data)
    assert outcome(fast._load) == outcome(general._load)
    assert users_as_fields(outcome(fast.list_users)) == users_as_fields(outcome(general.list_users))


def users_as_fields(result):
    # Each user field by field as a tuple: dataclass equality (3.13) tells a
    # NaN (a record's created_at may be one) from itself, a tuple does not.
    if result[0] != "returned":
        return result
    return ("returned", [(type(user), tuple(vars(user).values())) for user in result[1]])


def general_json():
    proxy = types.ModuleType("json")
    proxy.__dict__.update(json.__dict__)
    return proxy


@SETTINGS
@given(users=st.lists(st.one_of(records(), json_values), max_size=6))
def test_save_bytes_agree(pair, monkeypatch, users):
    fast, general = pair
    first = outcome(fast._save, users)
    fast_bytes = fast.path.read_bytes() if first[0] == "returned" and fast.path.exists() else None
    with monkeypatch.context() as m:
        m.setattr(mirrel, "json", general_json())
        second = outcome(general._save, users)
        general_bytes = general.path.read_bytes() if second[0] == "returned" and general.path.exists() else None
    assert first == second
    assert fast_bytes == general_bytes


@pytest.mark.parametrize(
    "value",
    [
        ["\ud800"],
        [{"a": "\x00\x1f\x7f\"\\\n\r\t\b\f\u2028"}],
        [float("nan"), float("inf"), -float("inf"), 1e16, 0.1, -0.0, 10**40],
        [(1, 2)],
        [{1: 2}],
        [True, False, None, [], {}],
    ],
)
def test_save_edge_values_agree(pair, monkeypatch, value):
    fast, general = pair
    first = outcome(fast._save, value)
    fast_bytes = fast.path.read_bytes() if first[0] == "returned" else None
    monkeypatch.setattr(mirrel, "json", general_json())
    second = outcome(general._save, value)
    general_bytes = general.path.read_bytes() if second[0] == "returned" else None
    assert first == second
    assert fast_bytes == general_bytes


def test_rebound_module_names_switch_the_fast_paths_off(pair, monkeypatch):
    fast, _ = pair
    created = fast.add_user("x")
    seen = []
    proxy = general_json()
    real_loads = json.loads
    proxy.loads = lambda text: seen.append("loads") or real_loads(text)
    monkeypatch.setattr(mirrel, "json", proxy)
    assert fast.verify_api_key(created["api_key"]).user_id == created["user_id"]
    assert fast.list_users()[0].user_id == created["user_id"]
    assert seen == ["loads", "loads"]


def test_generated_keys_follow_the_current_alphabet(monkeypatch):
    monkeypatch.setattr(mirrel, "ascii_letters", "xy")
    monkeypatch.setattr(mirrel, "digits", "")
    monkeypatch.setattr(mirrel, "API_KEY_RANDOM_LENGTH", 64)
    key = mirrel.generate_api_key()
    assert key.startswith("kelvra-mcp-") and set(key[11:]) <= {"x", "y"} and len(key) == 75


def test_verification_sees_every_change_of_the_bytes(pair):
    """A verification of the same bytes as the last one reuses their
    validation; any other bytes (same size, same times) are judged anew."""
    fast, general = pair
    created = fast.add_user("a")
    original = fast.path.read_bytes()
    times = os.stat(fast.path).st_atime_ns, os.stat(fast.path).st_mtime_ns
    digit = original.index(b"sha256:") + 7
    other_hash = original[:digit] + (b"1" if original[digit:digit + 1] != b"1" else b"2") + original[digit + 1:]
    corrupt = original[:-1] + b"}"
    for data, expected in [(original, created["user_id"]), (other_hash, None), (corrupt, ValueError),
                           (original, created["user_id"])]:
        fast.path.write_bytes(data)
        os.utime(fast.path, ns=times)
        if expected is ValueError:
            with pytest.raises(ValueError, match="JSON 损坏"):
                fast.verify_api_key(created["api_key"])
        else:
            user = fast.verify_api_key(created["api_key"])
            assert (user and user.user_id) == expected
            assert outcome(general.verify_api_key, created["api_key"]) == outcome(fast.verify_api_key, created["api_key"])


# ---- what the gate must see: changes made in place, no name rebound ---------


class EmptyDecoder(json.JSONDecoder):
    def decode(self, s):
        return []


def _loads_returning_nothing(s, *, cls=None, object_hook=None, parse_float=None, parse_int=None,
                             parse_constant=None, object_pairs_hook=None, **kw):
    return []


# Each changes what json.loads returns for the registry's text, and is undone
# by monkeypatch.
DECODER_CHANGES = {
    "decode on the instance": lambda m: m.setattr(json._default_decoder, "decode", lambda s: [], raising=False),
    "raw_decode on the instance": lambda m: m.setattr(
        json._default_decoder, "raw_decode", lambda s, idx=0: ([], len(s)), raising=False),
    "the instance's class": lambda m: m.setattr(json._default_decoder, "__class__", EmptyDecoder),
    "the class's decode": lambda m: m.setattr(json.JSONDecoder, "decode", EmptyDecoder.decode),
    # decode skips what this matches first: here the opening bracket, so the
    # document is no longer one value.
    "decode.__defaults__": lambda m: m.setattr(json.JSONDecoder.decode, "__defaults__", (re.compile(r"\s*\[").match,)),
    "loads.__kwdefaults__ in place": lambda m: m.setitem(json.loads.__kwdefaults__, "cls", EmptyDecoder),
    "loads.__kwdefaults__": lambda m: m.setattr(json.loads, "__kwdefaults__",
                                                dict(json.loads.__kwdefaults__, object_hook=lambda d: "hooked")),
    "loads.__code__": lambda m: m.setattr(json.loads, "__code__", _loads_returning_nothing.__code__),
}


@pytest.mark.parametrize("change", DECODER_CHANGES.values(), ids=DECODER_CHANGES.keys())
def test_reads_follow_the_decoder_changed_in_place(pair, monkeypatch, change):
    fast, general = pair
    created = fast.add_user("a")
    with monkeypatch.context() as m:
        change(m)
        got = [outcome(store._load) for store in (fast, general)]
        got += [outcome(lambda s=store: [u.user_id for u in s.list_users()]) for store in (fast, general)]
        got += [outcome(lambda s=store: s.verify_api_key(created["api_key"]) is None) for store in (fast, general)]
    assert got[0::2] == got[1::2]
    assert got[0] != ("returned", json.loads(fast.path.read_text(encoding="utf-8")))  # the change shows
    # Undone, the fast paths answer again as before.
    assert fast.verify_api_key(created["api_key"]).user_id == created["user_id"]


class ZeroRandom(random.SystemRandom):
    def getrandbits(self, k):
        return 0


# Each makes secrets.choice draw index 0 every time: the key is all "a".
RANDOM_CHANGES = {
    "SystemRandom.getrandbits": lambda m: m.setattr(random.SystemRandom, "getrandbits", ZeroRandom.getrandbits),
    "SystemRandom._randbelow": lambda m: m.setattr(random.SystemRandom, "_randbelow", lambda self, n: 0),
    "Random.choice.__code__": lambda m: m.setattr(random.Random.choice, "__code__", (lambda self, seq: seq[0]).__code__),
    "getrandbits on the instance": lambda m: m.setattr(secrets._sysrand, "getrandbits", lambda k: 0, raising=False),
    "the instance's class": lambda m: m.setattr(secrets._sysrand, "__class__", ZeroRandom),
    "random._urandom": lambda m: m.setattr(random, "_urandom", lambda n: bytes(n)),
}


@pytest.mark.parametrize("change", RANDOM_CHANGES.values(), ids=RANDOM_CHANGES.keys())
def test_new_keys_follow_the_random_source_changed_in_place(store, monkeypatch, change):
    drawn = "kelvra-mcp-" + "a" * 32
    with monkeypatch.context() as m:
        change(m)
        assert secrets.choice("abc") == "a"
        assert mirrel.generate_api_key() == drawn
        assert store.add_user("x")["api_key"] == drawn
    assert mirrel.generate_api_key() != drawn


def test_first_verification_in_a_process_on_an_empty_registry(run_python):
    # The first verification a process makes compares the file's bytes with
    # the last ones it verified: none yet.  The sanitizer run checks that path.
    done = run_python(
        """
        from pathlib import Path
        from kelvra.mcp import mirrel

        store = mirrel.MCPMirrel(Path.cwd() / "cfg")
        store.path.write_bytes(b"")
        for _ in range(2):
            try:
                store.verify_api_key("kelvra-mcp-" + "a" * 32)
            except ValueError as exc:
                print(str(exc).split(":")[0], type(exc.__cause__).__name__)
        """
    )
    assert done.stdout.splitlines() == ["MCP 用户注册表 JSON 损坏 JSONDecodeError"] * 2

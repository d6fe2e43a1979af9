"""Property tests on arbitrary input: registry files, argument objects, pages.

Each operation is run against a plain Python model of its documented
algorithm and must agree with it: same result, or the same exception type
and message (for decoding errors, the same cause too).  The native code has
fast paths that decline to the general path on anything unusual; arbitrary
files, argument objects and pages are what reaches the seams between them.
Besides agreeing, nothing may crash the interpreter (the sanitizer run of the
suite holds these properties too) and no other exception type may escape.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st

from kelvra.mcp import mirrel
from pure_registry import CORRUPT, NOT_FOUND, tp_name
from pure_registry import MCPMirrel as PureMirrel
from pure_registry import hash_key as model_hash
from pure_registry import load as model_load
from pure_registry import normalize as model_normalize
from pure_registry import serialise as model_save_bytes

try:
    from kelvra.seller_sprite.scraping import captcha
except ImportError as exc:  # the module may not be built yet
    captcha = None
    CAPTCHA_MISSING = f"kelvra.seller_sprite.scraping.captcha cannot be imported: {exc}"
else:
    CAPTCHA_MISSING = ""

needs_captcha = pytest.mark.skipif(captcha is None, reason=CAPTCHA_MISSING or "captcha module present")

FUZZ = settings(
    max_examples=300,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.large_base_example],
)

KEY = "kelvra-mcp-" + "Q7" * 16
KEY_HASH = "sha256:" + hashlib.sha256(KEY.encode()).hexdigest()

# ---- the model ------------------------------------------------------------------
#
# The registry written directly in Python (tests/support/pure_registry.py, the
# benchmark's baseline too), on the same configuration directory as the
# native store under test.


def model_of(store) -> PureMirrel:
    return PureMirrel(store.base_dir)


def as_tuple(user):
    return (user.user_id, user.description, user.created_at, user.credential_dir)


def model_list(store):
    return [as_tuple(user) for user in model_of(store).list_users()]


def model_remove_dir(store, user_id: str) -> None:
    model_of(store)._remove_credential_dir(user_id)


def model_verify(store, api_key):
    user = model_of(store).verify_api_key(api_key)
    return None if user is None else as_tuple(user)


def same(a, b) -> bool:
    """Deep equality that also tells 1, 1.0 and True apart, -0.0 from 0.0,
    takes NaN as equal to itself, and compares key order; iterative, so that
    deeply nested values do not need the recursion limit."""
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if type(x) is not type(y):
            return False
        if type(x) is float:
            if math.isnan(x) or math.isnan(y):
                if not (math.isnan(x) and math.isnan(y)):
                    return False
            elif x != y or math.copysign(1.0, x) != math.copysign(1.0, y):
                return False
        elif type(x) is list:
            if len(x) != len(y):
                return False
            stack.extend(zip(x, y))
        elif type(x) is dict:
            if list(x) != list(y):
                return False
            stack.extend((x[k], y[k]) for k in x)
        elif x != y:
            return False
    return True


def outcome(fn, *args, **kwargs):
    """("ok", value) or ("raise", exception)."""
    try:
        return ("ok", fn(*args, **kwargs))
    except RecursionError as exc:  # depth at which it strikes differs by a frame or two
        return ("raise", exc)
    except BaseException as exc:  # noqa: BLE001 - every exception is compared
        if not isinstance(exc, Exception):
            raise
        return ("raise", exc)


def describe_error(exc: BaseException):
    if isinstance(exc, RecursionError):
        return (RecursionError,)
    cause = exc.__cause__
    return (type(exc), str(exc), type(cause), str(cause) if cause is not None else None)


def assert_same_error(native, model, what):
    assert describe_error(native) == describe_error(model), (
        f"{what}: native raised {native!r} (cause {native.__cause__!r}), the model {model!r} "
        f"(cause {model.__cause__!r})"
    )


# Exceptions the registry's operations may raise on a registry file of any
# content: the two registry messages, decoding and integer-size errors, the
# interpreter's own errors of a failed lookup or comparison on an unusable
# entry, and the refused credential-directory id.
ALLOWED = (ValueError, TypeError, KeyError, AttributeError, RecursionError, OSError)


def check_allowed(exc: BaseException, what: str) -> None:
    assert isinstance(exc, ALLOWED), f"{what}: unexpected exception type {type(exc).__name__}: {exc!r}"
    if type(exc) is ValueError and exc.__cause__ is not None:
        assert str(exc).startswith(CORRUPT), f"{what}: {exc!r}"


# ---- registry files -------------------------------------------------------------


class Obj(list):
    """A JSON object as a list of (key, value) members; keys may repeat."""


JSON_WS = " \t\n\r"


def has_surrogate(s: str) -> bool:
    return any(0xD800 <= ord(c) <= 0xDFFF for c in s)


def json_text(draw, value) -> str:
    """Render a value as JSON text with varied spacing and escaping."""
    def ws():
        return draw(st.sampled_from(["", "", " ", "\n  ", "\t", "\r\n"]))

    def string(s: str) -> str:
        # Lone surrogates are mostly written escaped (a valid file that parses
        # to unencodable text), now and then raw (a file that is not UTF-8).
        how = draw(st.sampled_from(["plain", "plain", "ascii", "escape-one"]))
        if has_surrogate(s) and draw(st.integers(0, 9)) != 9:
            how = "ascii"
        if how == "plain":
            return json.dumps(s, ensure_ascii=False)
        if how == "ascii" or not s:
            return json.dumps(s, ensure_ascii=True)
        i = draw(st.integers(0, len(s) - 1))
        if ord(s[i]) >= 0x10000:
            return json.dumps(s, ensure_ascii=True)
        head = json.dumps(s[:i], ensure_ascii=False)[:-1]
        tail = json.dumps(s[i + 1:], ensure_ascii=False)[1:]
        return f"{head}\\u{ord(s[i]):04x}{tail}"

    if isinstance(value, Obj):
        members = [f"{ws()}{string(k)}{ws()}:{ws()}{json_text(draw, v)}{ws()}" for k, v in value]
        return "{" + ",".join(members) + (ws() if not members else "") + "}"
    if isinstance(value, list):
        items = [f"{ws()}{json_text(draw, v)}{ws()}" for v in value]
        return "[" + ",".join(items) + (ws() if not items else "") + "]"
    if isinstance(value, str):
        return string(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        return draw(st.sampled_from([repr(value), f"{value:e}", f"{value:E}"]))
    return json.dumps(value)


plain_text = st.text(max_size=12)
# Text with lone surrogates: legal in a str, not encodable as UTF-8.
surrogate_text = st.lists(
    st.characters() | st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF), min_size=1, max_size=6
).map("".join)
any_text = st.one_of(*[plain_text] * 9, surrogate_text)
scalars = (
    st.none()
    | st.booleans()
    | st.integers(-(10**30), 10**30)
    | st.floats(allow_nan=True, allow_infinity=True)
    | any_text
)
json_values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=4)
    | st.lists(st.tuples(any_text, inner), max_size=4).map(Obj),
    max_leaves=12,
)

good_ids = st.integers(0, 2**32 - 1).map(lambda n: f"u_{n:08x}")
user_ids = st.one_of(
    good_ids,
    good_ids,
    good_ids,
    st.sampled_from(["", ".", "..", "a/b", "/etc", "x\0y", "~", "u_1", "u_1 ", "U_1", "\udc80", "é" * 200, 7, None]),
    any_text,
    json_values,
)
hashes = st.one_of(
    st.just(KEY_HASH),
    st.just(KEY_HASH),
    st.just(KEY_HASH.upper()),
    st.just(KEY_HASH[:-1] + "é"),
    st.binary(min_size=32, max_size=32).map(lambda b: "sha256:" + b.hex()),
    json_values,
)
MEMBER_KEYS = ["user_id", "api_key_hash", "description", "created_at", "rotated_at"]


@st.composite
def records(draw):
    """A user record: the usual members, each usually present, in their usual
    order, with odd values now and then, and a few extra or repeated members."""
    members = []
    # Hypothesis favours the value 0 of a drawn integer: 0 is the usual case.
    if draw(st.integers(0, 9)) != 9:
        members.append(("user_id", draw(user_ids)))
    if draw(st.integers(0, 9)) != 9:
        members.append(("api_key_hash", draw(hashes)))
    for key in ("description", "created_at", "rotated_at"):
        if draw(st.integers(0, 2)) != 2:
            members.append((key, draw(plain_text | json_values)))
    for _ in range(draw(st.integers(0, 2))):
        key = draw(st.sampled_from(MEMBER_KEYS) | plain_text)
        value = draw(user_ids if key == "user_id" else hashes if key == "api_key_hash" else json_values)
        members.insert(draw(st.integers(0, len(members))), (key, value))
    return Obj(members)


@st.composite
def registry_texts(draw):
    if draw(st.integers(0, 9)) == 9:
        return json_text(draw, draw(json_values))  # any JSON document at all
    entries = draw(st.lists(st.one_of(records(), records(), records(), json_values), max_size=6))
    return json_text(draw, entries)


def deep(n: int, open_: str = "[", close: str = "]") -> bytes:
    return (open_ * n + close * n).encode()


SPECIAL_FILES = [
    b"", b" ", b"[]", b"{}", b"null", b"[", b"]", b"[1,]", b"[01]", b"[1.]", b"[-]", b"[.5]", b"[1e]",
    b"[NaN, Infinity, -Infinity]", b"[nan]", b"[-NaN]", b"\xef\xbb\xbf[]", b"[]\x00", b"[]\x0b", b"\xa0[]",
    b"[\"\x01\"]", b'["\\x"]', b'["\\u12"]', b'["\\ud800"]', b'["\\udc80\\ud800"]', b'["\xed\xa0\x80"]',
    b'["\xf4\x90\x80\x80"]', b'["\xc0\xaf"]', b'["\xe0\x80\xaf"]', b'[{"api_key_hash": "' + KEY_HASH.encode() + b'"}',
    b"[" + b"1" * 4000 + b"]", b"[" + b"1" * 4300 + b"]", b"[" + b"1" * 4301 + b"]", b"[-" + b"9" * 4300 + b"]",
    b"[1" + b"0" * 5000 + b".5]", b"[1e999999]", b"[" + b"0." + b"1" * 5000 + b"]",
    deep(199), deep(200), deep(201), deep(5000), deep(100_000),
    ("[" + '{"a":' * 300 + "1" + "}" * 300 + "]").encode(),
    ("[" + "[" * 250 + "]" * 250 + ',{"api_key_hash":"' + KEY_HASH + '","user_id":"u_1"}]').encode(),
    json.dumps(["x" * 1_000_000]).encode(),
    json.dumps([{"api_key_hash": KEY_HASH, "user_id": "u_1", "description": "d" * 200_000}]).encode(),
]


def mutate(data: bytes, draw) -> bytes:
    for _ in range(draw(st.integers(1, 3))):
        how = draw(st.sampled_from(["cut", "insert", "replace", "delete"]))
        i = draw(st.integers(0, len(data)))
        if how == "cut":
            data = data[:i]
        elif how == "insert":
            data = data[:i] + draw(st.binary(min_size=1, max_size=3)) + data[i:]
        elif how == "replace" and i < len(data):
            data = data[:i] + draw(st.binary(min_size=1, max_size=1)) + data[i + 1:]
        elif how == "delete" and i < len(data):
            data = data[:i] + data[i + 1:]
    return data


@st.composite
def registry_files(draw):
    kind = draw(st.sampled_from(["json"] * 6 + ["mutated", "bytes", "special"]))
    if kind == "bytes":
        return draw(st.binary(max_size=64))
    if kind == "special":
        return draw(st.sampled_from(SPECIAL_FILES))
    data = draw(registry_texts()).encode("utf-8", "surrogatepass")
    return mutate(data, draw) if kind == "mutated" else data


class Scratch:
    """A fresh configuration directory per example (examples share a test)."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="kelvra-fuzz-"))
        self.n = 0

    def store(self, content: bytes | None = None):
        self.n += 1
        base = self.root / str(self.n)
        store = mirrel.MCPMirrel(base)
        if content is not None:
            store.path.write_bytes(content)
        return store

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def scratch():
    s = Scratch()
    yield s
    s.close()


def temp_files(store):
    return sorted(p.name for p in store.base_dir.glob("mcp_users.tmp-*"))


# ---- reading -------------------------------------------------------------------------


@FUZZ
@given(content=registry_files())
def test_load_and_list_agree_with_the_model(scratch, content):
    store = scratch.store(content)
    native, model = outcome(store._load), outcome(model_load, store.path)
    note(f"native={native!r:.300} model={model!r:.300}")
    if model[0] == "ok":
        assert native[0] == "ok", f"_load raised {native[1]!r}; the model read {len(model[1])} entries"
        assert type(native[1]) is list and same(native[1], model[1])
    else:
        assert native[0] == "raise", "_load returned a value; the model raised"
        assert_same_error(native[1], model[1], "_load")

    listed, model_listed = outcome(store.list_users), outcome(model_list, store)
    if model_listed[0] == "raise":
        assert listed[0] == "raise", f"list_users returned {listed[1]!r:.200}; the model raised {model_listed[1]!r}"
        assert_same_error(listed[1], model_listed[1], "list_users")
        check_allowed(listed[1], "list_users")
    else:
        assert listed[0] == "ok", f"list_users raised {listed[1]!r}"
        got = [(u.user_id, u.description, u.created_at, u.credential_dir) for u in listed[1]]
        assert len(got) == len(model_listed[1])
        for mine, theirs in zip(got, model_listed[1]):
            assert all(same(a, b) for a, b in zip(mine[:3], theirs[:3])) and mine[3] == theirs[3], (mine, theirs)
    assert store.path.read_bytes() == content, "a read changed the registry file"
    assert not store.users_dir.exists() or not any(store.users_dir.iterdir()), "list_users created a directory"


presented_keys = st.one_of(
    *[st.sampled_from([KEY, " " + KEY + "\n", "Bearer " + KEY, "bEaReR   " + KEY + "\t"])] * 3,
    st.sampled_from(["Bearer\t" + KEY, KEY.upper(), "Bearer", "   ", "", None, "\ud800", "Bearer \udfff",
                     KEY + "\x00"]),
    any_text,
)


@FUZZ
@given(content=registry_files(), api_key=presented_keys)
def test_verify_agrees_with_the_model(scratch, content, api_key):
    store = scratch.store(content)
    model = outcome(model_verify, store, api_key)
    native = outcome(store.verify_api_key, api_key)
    note(f"native={native!r:.300} model={model!r:.300}")
    if model[0] == "raise":
        assert native[0] == "raise", f"verify returned {native[1]!r}; the model raised {model[1]!r}"
        assert_same_error(native[1], model[1], "verify_api_key")
    elif model[1] is None:
        assert native == ("ok", None)
    else:
        assert native[0] == "ok" and native[1] is not None, f"verify gave {native!r}; the model {model[1]!r}"
        user = native[1]
        got = (user.user_id, user.description, user.created_at, user.credential_dir)
        assert all(same(a, b) for a, b in zip(got[:3], model[1][:3])) and got[3] == model[1][3], (got, model[1])
        assert stat.S_IMODE(user.credential_dir.stat().st_mode) == 0o700
    assert store.path.read_bytes() == content, "verify changed the registry file"


# ---- writing -------------------------------------------------------------------------


def model_new_ids(users):
    return {str(entry.get("user_id")) for entry in users}


@FUZZ
@given(content=registry_files() | st.none(), description=any_text)
def test_add_user_agrees_with_the_model(scratch, content, description):
    store = scratch.store(content)
    loaded = outcome(model_load, store.path)
    ids = outcome(model_new_ids, loaded[1]) if loaded[0] == "ok" else loaded
    native = outcome(store.add_user, description)
    note(f"native={native!r:.300} model={ids!r:.300}")
    if ids[0] == "raise":
        assert native[0] == "raise", f"add_user succeeded; the model raised {ids[1]!r}"
        assert_same_error(native[1], ids[1], "add_user")
    elif native[0] == "raise":
        # Only the save can fail now: text that json cannot write or UTF-8 cannot encode.
        record = {"user_id": "u_00000000", "api_key_hash": KEY_HASH, "description": description, "created_at": "t"}
        saved = outcome(model_save_bytes, loaded[1] + [record])
        assert saved[0] == "raise", f"add_user raised {native[1]!r}; the model saves"
        assert type(native[1]) is type(saved[1]), (native[1], saved[1])
    else:
        result = native[1]
        assert re.fullmatch(r"u_[0-9a-f]{8}", result["user_id"]) and result["user_id"] not in ids[1]
        assert re.fullmatch(r"kelvra-mcp-[A-Za-z0-9]{32}", result["api_key"])
        record = {"user_id": result["user_id"], "api_key_hash": model_hash(result["api_key"]),
                  "description": description, "created_at": result["created_at"]}
        assert store.path.read_bytes() == model_save_bytes(loaded[1] + [record]), (
            "the saved registry differs from the model's")
        assert stat.S_IMODE(store.path.stat().st_mode) == 0o600
        assert stat.S_IMODE(Path(result["credential_dir"]).stat().st_mode) == 0o700
        assert temp_files(store) == []
    if native[0] == "raise":
        assert (store.path.read_bytes() if store.path.exists() else None) == content, "a failed add changed the file"
        check_allowed(native[1], "add_user")


def model_remove(store, user_id):
    users = model_load(store.path)
    kept = [entry for entry in users if entry.get("user_id") != user_id]
    if len(kept) == len(users):
        return False, None
    return True, kept


@FUZZ
@given(content=registry_files(), data=st.data())
def test_remove_and_rotate_agree_with_the_model(scratch, content, data):
    try:  # ids present in the file, to pick from
        present = [e.get("user_id") for e in json.loads(content.decode("utf-8", "replace")) if isinstance(e, dict)]
    except Exception:  # noqa: BLE001 - an unreadable file has none
        present = []
    user_id = data.draw(st.sampled_from([i for i in present if type(i) is str] or ["u_1"]) | any_text, "user_id")

    # remove_user
    store = scratch.store(content)
    model = outcome(model_remove, store, user_id)
    native = outcome(store.remove_user, user_id)
    note(f"remove: native={native!r:.300} model={model!r:.300}")
    if model[0] == "raise":
        assert native[0] == "raise", f"remove_user gave {native[1]!r}; the model raised {model[1]!r}"
        assert_same_error(native[1], model[1], "remove_user")
        assert store.path.read_bytes() == content
    elif model[1][0] is False:
        assert native == ("ok", False)
        assert store.path.read_bytes() == content
    else:
        saved = outcome(model_save_bytes, model[1][1])
        if saved[0] == "raise":
            assert native[0] == "raise" and type(native[1]) is type(saved[1]), (native, saved)
            assert store.path.read_bytes() == content
        else:
            assert store.path.read_bytes() == saved[1], "the saved registry differs from the model's"
            bad_id = outcome(model_remove_dir, store, user_id)
            if bad_id[0] == "raise":  # saved first, then the directory step refuses the id
                assert native[0] == "raise"
                assert_same_error(native[1], bad_id[1], "remove_user")
            else:
                assert native == ("ok", True), native
    if native[0] == "raise":
        check_allowed(native[1], "remove_user")

    # rotate_api_key
    store = scratch.store(content)
    users = outcome(model_load, store.path)
    native = outcome(store.rotate_api_key, user_id)
    note(f"rotate: native={native!r:.300}")
    if users[0] == "raise":
        assert native[0] == "raise"
        assert_same_error(native[1], users[1], "rotate_api_key")
        return
    users = users[1]
    match = None
    scan_error = None
    for entry in users:
        try:
            if entry.get("user_id") == user_id:
                match = entry
                break
        except AttributeError as exc:
            scan_error = exc
            break
    if scan_error is not None:
        assert native[0] == "raise"
        assert_same_error(native[1], scan_error, "rotate_api_key")
    elif match is None:
        assert native[0] == "raise" and type(native[1]) is ValueError, native
        assert str(native[1]) == NOT_FOUND + user_id
    elif native[0] == "raise":
        match["api_key_hash"] = KEY_HASH
        match["rotated_at"] = "t"
        saved = outcome(model_save_bytes, users)
        assert saved[0] == "raise", f"rotate_api_key raised {native[1]!r}; the model saves"
        assert type(native[1]) is type(saved[1])
    else:
        result = native[1]
        assert list(result) == ["user_id", "api_key", "rotated_at", "credential_dir"]
        assert result["user_id"] == user_id
        match["api_key_hash"] = model_hash(result["api_key"])
        match["rotated_at"] = result["rotated_at"]
        assert store.path.read_bytes() == model_save_bytes(users), "the saved registry differs from the model's"
    if native[0] == "raise":
        check_allowed(native[1], "rotate_api_key")
        assert store.path.read_bytes() == content


# Values _save is handed directly: anything json.dumps may meet.
class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


def huge_int():
    return 10**5000  # beyond the integer-to-text limit


save_scalars = (
    scalars
    | st.builds(IntSub, st.integers())
    | st.builds(FloatSub, st.floats())
    | st.builds(StrSub, any_text)
    | st.builds(huge_int)
    | st.sampled_from([object(), b"bytes", 1j, (1, 2), set()])
)
save_keys = any_text | st.integers() | st.floats() | st.booleans() | st.none() | st.just((1, 2))
save_values = st.recursive(
    save_scalars,
    lambda inner: st.lists(inner, max_size=4)
    | st.tuples(inner, inner)
    | st.dictionaries(save_keys, inner, max_size=4)
    | st.dictionaries(any_text, inner, max_size=3).map(DictSub),
    max_leaves=10,
)


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def circular():
    value = [{"user_id": "u_1"}]
    value[0]["self"] = value
    return value


@FUZZ
@given(users=st.lists(save_values, max_size=5)
       | st.sampled_from([lambda: nested(199), lambda: nested(201), lambda: nested(5000), circular]).map(
           lambda make: make()))
def test_save_writes_exactly_what_json_writes(scratch, users):
    store = scratch.store(b"[]")
    model = outcome(model_save_bytes, users)
    native = outcome(store._save, users)
    if model[0] == "raise":
        assert native[0] == "raise", "_save succeeded; json.dumps or the encoding fails"
        if not isinstance(model[1], RecursionError):
            assert type(native[1]) is type(model[1]) and str(native[1]) == str(model[1]), (native[1], model[1])
        assert store.path.read_bytes() == b"[]", "a failed save replaced the registry file"
    else:
        assert native == ("ok", None), native
        assert store.path.read_bytes() == model[1], "the file differs from json.dumps(..., indent=2)"
        assert stat.S_IMODE(store.path.stat().st_mode) == 0o600
        assert temp_files(store) == []


# ---- arguments -----------------------------------------------------------------------


class LongNamed:
    pass


LongNamed.__name__ = "L" * 260


class RaisingBool:
    def __init__(self, exc):
        self.exc = exc

    def __bool__(self):
        raise self.exc


class RaisingLen:
    def __len__(self):
        raise OverflowError("length")


class StrLike:
    def __str__(self):
        return "u_1"

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class ListSub(list):
    pass


objects = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.binary(max_size=8), any_text,
    st.builds(StrSub, any_text), st.builds(ListSub), st.lists(st.integers(), max_size=3),
    st.tuples(st.integers()), st.dictionaries(any_text, st.integers(), max_size=2),
    st.builds(bytearray, st.binary(max_size=4)), st.builds(object), st.builds(LongNamed),
    st.builds(StrLike), st.builds(RaisingLen), st.just(Path("u_1")), st.just(1j), st.just(Ellipsis),
    st.just(type), st.just(str), st.just(sys), st.just(memoryview(b"x")),
    st.sampled_from([RaisingBool(ZeroDivisionError("bool")), RaisingBool(KeyError("bool"))]),
)


CHECKED = [
    # (method name, parameter, expected type name, exact types accepted)
    ("add_user", "description", "str", (str,)),
    ("remove_user", "user_id", "str", (str,)),
    ("rotate_api_key", "user_id", "str", (str,)),
    ("verify_api_key", "api_key", "str", (str, type(None))),
    ("credential_dir", "user_id", "str", (str,)),
    ("_ensure_credential_dir", "user_id", "str", (str,)),
    ("_remove_credential_dir", "user_id", "str", (str,)),
    ("normalize_api_key", "raw", "str", (str,)),
    ("hash_api_key", "api_key", "str", (str,)),
    ("_save", "users", "list", (list,)),
    ("_new_user_id", "users", "list", (list,)),
]


@FUZZ
@given(obj=objects, which=st.sampled_from(CHECKED), by_keyword=st.booleans(), keep=objects)
def test_argument_types_are_refused_exactly(scratch, obj, which, by_keyword, keep):
    name, param, expected, accepted = which
    store = scratch.store()
    method = getattr(store, name)
    kwargs = {param: obj} if by_keyword else {}
    args = () if by_keyword else (obj,)
    if name == "remove_user":
        kwargs["keep_credentials"] = keep
    result = outcome(method, *args, **kwargs)

    truth_error = None
    if name == "remove_user":
        try:
            bool(keep)
        except Exception as exc:  # noqa: BLE001 - the flag's own error comes first
            truth_error = exc
    if truth_error is not None:
        assert result[0] == "raise", result
        assert (type(result[1]), str(result[1])) == (type(truth_error), str(truth_error))
    elif type(obj) not in accepted:
        assert result[0] == "raise" and type(result[1]) is TypeError, f"{name}({obj!r}) gave {result!r}"
        message = f"Argument '{param}' has incorrect type (expected {expected}, got {tp_name(obj)})"
        assert str(result[1]) == message
        subclass = isinstance(obj, str if expected == "str" else list)
        assert bool(getattr(result[1], "__notes__", None)) == subclass, result[1]
    elif result[0] == "raise":
        exc = result[1]
        assert not (type(exc) is TypeError and str(exc).startswith("Argument ")), exc
        check_allowed(exc, name)
    assert not store.path.exists() or name in ("add_user", "_save")


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


base_dirs = st.one_of(
    st.sampled_from([None, "", 0, 0.0, False, [], (), b"", 7, 1.5, True, b"cfg", object(), 1j]),
    st.builds(FsPath, st.sampled_from(["cfg", b"cfg", 3, None])),
    st.builds(StrSub, st.sampled_from(["cfg", "sub/cfg"])),
    st.sampled_from(["cfg", "sub/dir", "~", "~/x", "./a/../b"]),
)


@FUZZ
@given(base_dir=base_dirs)
def test_constructor_takes_what_path_takes(scratch, base_dir):
    import kelvra.config

    root = scratch.root / f"ctor-{scratch.n}"
    scratch.n += 1
    root.mkdir()
    saved_config, saved_cwd = kelvra.config.CONFIG_DIR, os.getcwd()
    kelvra.config.CONFIG_DIR = root / "default"
    os.chdir(root)  # relative directories land here
    try:
        model = outcome(lambda: Path(base_dir or kelvra.config.CONFIG_DIR))
        native = outcome(mirrel.MCPMirrel, base_dir)
        if model[0] == "raise":
            assert native[0] == "raise", f"MCPMirrel({base_dir!r}) succeeded; Path refuses it"
            assert (type(native[1]), str(native[1])) == (type(model[1]), str(model[1]))
            assert [p.name for p in root.iterdir()] == [], "a refused base_dir created something"
        else:
            assert native[0] == "ok", f"MCPMirrel({base_dir!r}) raised {native[1]!r}"
            store = native[1]
            assert store.base_dir == model[1] and type(store.base_dir) is type(model[1])
            assert (store.users_dir, store.path, store.lock_path) == (
                model[1] / "users", model[1] / "mcp_users.json", model[1] / ".mcp_users.lock")
            assert mode_of(root / store.users_dir) == 0o700
            assert not (root / store.path).exists() and not (root / store.lock_path).exists()
    finally:
        os.chdir(saved_cwd)
        kelvra.config.CONFIG_DIR = saved_config


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


# `self` is an argument too: an instance may carry attributes of its own.
# Operations reach their collaborators by attribute lookup on the instance,
# so an instance attribute of a collaborator's name is what they use.  Each
# case runs in a fresh interpreter: whether a native shortcut is taken
# depends on what earlier code in the process has changed.

OVERRIDE_CASE = r"""
import json, sys
from pathlib import Path
from kelvra.mcp import mirrel

operation, collaborator, base = sys.argv[1], sys.argv[2], Path(sys.argv[3])

def refuse(*args):
    raise PermissionError("refused by the instance")

replacements = {
    "_load": lambda: [],
    "hash_api_key": lambda key: "sha256:" + "0" * 64,
    "normalize_api_key": lambda raw: "something else",
    "_ensure_credential_dir": refuse,
    "credential_dir": lambda user_id: Path("/elsewhere"),
}
user = mirrel.MCPMirrel(base).add_user("x")

def instances():
    yield "constructed", mirrel.MCPMirrel(base)
    trimmed = mirrel.MCPMirrel(base)
    del trimmed.lock_path
    yield "constructed, one path attribute deleted", trimmed
    bare = mirrel.MCPMirrel.__new__(mirrel.MCPMirrel)
    bare.path, bare.users_dir = base / "mcp_users.json", base / "users"
    yield "made without __init__", bare

results = {}
for how, store in instances():
    setattr(store, collaborator, replacements[collaborator])
    try:
        if operation == "verify_api_key":
            got = store.verify_api_key(user["api_key"])
            got = None if got is None else str(got.credential_dir)
        else:
            got = [str(u.credential_dir) for u in store.list_users()]
    except Exception as exc:
        got = type(exc).__name__
    results[how] = got
print(json.dumps(results))
"""

OVERRIDES = [
    # (operation, collaborator, what the operation must then give)
    pytest.param("verify_api_key", "_load", None),
    pytest.param("verify_api_key", "hash_api_key", None),
    pytest.param("verify_api_key", "normalize_api_key", None),
    pytest.param("verify_api_key", "_ensure_credential_dir", "PermissionError"),
    pytest.param("verify_api_key", "credential_dir", "/elsewhere"),
    pytest.param("list_users", "_load", []),
    pytest.param("list_users", "credential_dir", ["/elsewhere"]),
]


@pytest.mark.parametrize("operation, collaborator, expected", OVERRIDES,
                         ids=[f"{p.values[0]}-{p.values[1]}" for p in OVERRIDES])
def test_instance_attributes_take_the_place_of_methods(tmp_path, operation, collaborator, expected):
    done = subprocess.run([sys.executable, "-c", OVERRIDE_CASE, operation, collaborator, str(tmp_path / "cfg")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    wrong = {how: got for how, got in results.items() if got != expected}
    assert not wrong, f"{operation} ignored the instance's {collaborator} (expected {expected!r}): {wrong}"


BINDING_MESSAGES = [
    r"\w+\(\) takes (exactly|at most|at least) \d+ positional arguments? \(\d+ given\)",
    r"\w+\(\) got multiple values for keyword argument '.*'",
    r"\w+\(\) got an unexpected keyword argument '.*'",
    r"\w+\(\) keywords must be strings",
    r"\w+\(\) takes no (keyword )?arguments( \(\d+ given\))?",
    r"Argument '\w+' has incorrect type \(expected \w+, got .*\)",
]

SIGNATURES = {
    "add_user": ["description"],
    "remove_user": ["user_id", "keep_credentials"],
    "rotate_api_key": ["user_id"],
    "verify_api_key": ["api_key"],
    "credential_dir": ["user_id"],
    "normalize_api_key": ["raw"],
    "hash_api_key": ["api_key"],
    "list_users": [],
    "_load": [],
    "_new_api_key": [],
}


@FUZZ
@given(
    name=st.sampled_from(sorted(SIGNATURES)),
    args=st.lists(st.sampled_from(["u_1", "", None, 1]), max_size=3),
    kwargs=st.dictionaries(st.sampled_from(["user_id", "api_key", "raw", "description", "keep_credentials",
                                            "self", "cls", "x", "é"]), st.sampled_from(["u_1", 0]), max_size=3),
)
def test_binding_errors_have_the_documented_shapes(scratch, name, args, kwargs):
    store = scratch.store()
    result = outcome(getattr(store, name), *args, **kwargs)
    if result[0] == "raise" and type(result[1]) is TypeError:
        assert any(re.fullmatch(p, str(result[1])) for p in BINDING_MESSAGES), str(result[1])
    elif result[0] == "raise":
        check_allowed(result[1], name)


@FUZZ
@given(raw=st.one_of(
    any_text,
    st.text(st.sampled_from(" \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2028\u3000bBeEaArR\u212aİK"),
            max_size=12),
    st.builds(lambda pre, key, post: pre + key + post,
              st.sampled_from(["", " ", "Bearer ", "BEARER  ", "bearer\t", "Bearer Bearer ", "\u3000bearer "]),
              st.sampled_from([KEY, "", "x", "\udc80"]), st.sampled_from(["", " ", "\u2029", "\x00"])),
))
def test_normalise_and_hash_agree_with_the_model(raw):
    assert mirrel.MCPMirrel.normalize_api_key(raw) == model_normalize(raw)
    model = outcome(model_hash, raw)
    native = outcome(mirrel.MCPMirrel.hash_api_key, raw)
    if model[0] == "ok":
        assert native == model
    else:
        assert native[0] == "raise" and type(native[1]) is type(model[1]) and str(native[1]) == str(model[1])


# ---- captcha detector ----------------------------------------------------------------


class Stop(BaseException):
    """An interruption that is not an Exception (like a keyboard interrupt)."""


class Awaitable:
    def __init__(self, steps, then):
        self.steps, self.then = steps, then

    def __await__(self):
        for _ in range(self.steps):
            yield None
        return self.then()


class BadAwait:
    def __init__(self, returns):
        self.returns = returns

    def __await__(self):
        return self.returns


class BareYield:
    """An awaitable yielding a value the event loop refuses ("bad yield")."""

    def __await__(self):
        yield 42
        return object()


HANDLES = [None, None, object(), 0, "", [], False]
PROBE_ERRORS = [ValueError, KeyError, RuntimeError, TypeError, StopIteration, Stop, asyncio.CancelledError]


@st.composite
def behaviours(draw):
    kind = draw(st.sampled_from(["return", "raise", "not awaitable", "await raises", "suspend", "never",
                                 "bad await", "bare yield", "reenter", "append selector"]))
    handle = draw(st.sampled_from(HANDLES))
    error = draw(st.sampled_from(PROBE_ERRORS))
    steps = draw(st.integers(0, 3))
    return kind, handle, error, steps


class FakePage:
    """A page whose probes behave as planned, logging the selectors probed."""

    def __init__(self, plan, loop):
        self.plan, self.loop, self.log = plan, loop, []
        self.coroutine = None
        self.detector = None
        self.on_never = lambda: None

    def query_selector(self, selector):
        kind, handle, error, steps = self.plan[len(self.log) % len(self.plan)]
        self.log.append(selector)
        if kind == "return":
            return Awaitable(0, lambda: handle)
        if kind == "raise":
            raise error("probe")
        if kind == "not awaitable":
            return handle if handle is not None else 7
        if kind == "await raises":
            def fail():
                raise error("awaited")
            return Awaitable(steps, fail)
        if kind == "suspend":
            async def later():
                for _ in range(steps):
                    await asyncio.sleep(0)
                return handle
            return later()
        if kind == "never":
            self.on_never()
            return self.loop.create_future()
        if kind == "bad await":  # __await__ gives a non-iterator, or a coroutine
            return BadAwait(1 if steps % 2 else model_detect(self.detector, object()))
        if kind == "bare yield":
            return BareYield()
        if kind == "reenter":
            self.coroutine.send(None)  # raises: the coroutine is running
        own = vars(self.detector).get("DEFAULT_SELECTORS")
        if kind == "append selector" and isinstance(own, list) and len(self.log) < 20:
            own.append(f"extra-{len(self.log)}")
        return Awaitable(steps, lambda: handle)


async def model_detect(self, page):
    for selector in self.DEFAULT_SELECTORS:
        try:
            handle = await page.query_selector(selector)
        except Exception:  # noqa: BLE001 - the documented except clause
            handle = None
        if handle is not None:
            return True
    return False


selector_lists = st.one_of(
    st.none(),
    st.lists(st.text(max_size=5), max_size=5),
    st.lists(st.text(max_size=5), max_size=5).map(tuple),
    st.sampled_from([7, "ab", {"x": 1}]),
)


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


def run_detect(loop, detect_fn, plan, selectors, page_kind):
    detector = captcha.SellerSpriteCaptchaDetector()
    if selectors is not None:
        detector.DEFAULT_SELECTORS = list(selectors) if isinstance(selectors, list) else selectors
    page = FakePage(plan, loop)
    page.detector = detector
    if page_kind == "no query_selector":
        page = object()
    elif page_kind == "lookup raises":
        page = type("Broken", (), {"query_selector": property(lambda self: 1 / 0)})()
    elif page_kind == "lookup interrupts":
        def interrupt(self):
            raise Stop("lookup")
        page = type("Interrupting", (), {"query_selector": property(interrupt)})()
    coroutine = detect_fn(detector, page)

    async def guarded():
        task = asyncio.ensure_future(coroutine)
        if isinstance(page, FakePage):
            page.coroutine = coroutine
            # A probe that never finishes: the caller gives up on it, as a
            # time-out would, but at a fixed point rather than after a time.
            page.on_never = lambda: loop.call_soon(task.cancel)
        return await asyncio.wait_for(task, timeout=60)  # hang guard only

    try:
        result = ("ok", loop.run_until_complete(guarded()))
    except (Exception, Stop, asyncio.CancelledError) as exc:  # noqa: BLE001 - compared below
        result = ("raise", type(exc))
    log = page.log if isinstance(page, FakePage) else None
    return result, log


@needs_captcha
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
@FUZZ
@given(plan=st.lists(behaviours(), min_size=1, max_size=5), selectors=selector_lists,
       page_kind=st.sampled_from(["fake"] * 6 + ["no query_selector", "lookup raises", "lookup interrupts"]))
def test_detect_agrees_with_the_model(loop, plan, selectors, page_kind):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # never-awaited probes of the reenter case
        native = run_detect(loop, captcha.SellerSpriteCaptchaDetector.detect, plan, selectors, page_kind)
        model = run_detect(loop, model_detect, plan, selectors, page_kind)
    note(f"native={native!r} model={model!r}")
    assert native == model
    result = native[0]
    assert result[0] == "raise" or result[1] is True or result[1] is False
    if result[0] == "raise":  # only interruptions, time-outs and an unusable selector list get out
        assert result[1] in (Stop, asyncio.CancelledError, TypeError), result


# Driving the coroutine by hand: send, throw and close in any order.
actions = st.lists(
    st.one_of(
        st.just(("send", None)),
        st.just(("send", 1)),
        st.sampled_from([ValueError, KeyError, StopIteration, GeneratorExit, Stop, asyncio.CancelledError]).map(
            lambda e: ("throw", e)),
        st.just(("close", None)),
    ),
    min_size=1, max_size=8,
)


class GenProbe:
    """A probe whose await yields `steps` times (each yield returning what was
    sent in), and may catch what is thrown at it."""

    def __init__(self, steps, handle, catches):
        self.steps, self.handle, self.catches = steps, handle, catches

    def __await__(self):
        for _ in range(self.steps):
            try:
                yield "probe-yield"
            except ValueError:
                if not self.catches:
                    raise
        return self.handle


class HandPage:
    def __init__(self, plan):
        self.plan, self.log = plan, []

    def query_selector(self, selector):
        steps, handle, catches = self.plan[len(self.log) % len(self.plan)]
        self.log.append(selector)
        return GenProbe(steps, handle, catches)


def drive(coroutine, steps):
    trace = []
    for action, arg in steps:
        try:
            if action == "send":
                value = coroutine.send(arg)
            elif action == "throw":
                value = coroutine.throw(arg("thrown"))
            else:
                value = coroutine.close()
            trace.append(("value", value))
        except StopIteration as stop:
            trace.append(("return", stop.value))
        except (Exception, Stop, GeneratorExit, asyncio.CancelledError) as exc:  # noqa: BLE001 - compared
            trace.append(("raise", type(exc), str(exc)))
        trace.append(("suspended", coroutine.cr_suspended, coroutine.cr_await is None))
    return trace


@needs_captcha
@FUZZ
@given(plan=st.lists(st.tuples(st.integers(0, 2), st.sampled_from(HANDLES), st.booleans()), min_size=1, max_size=4),
       steps=actions)
def test_coroutine_protocol_agrees_with_the_model(plan, steps):
    traces = []
    for detect_fn in (captcha.SellerSpriteCaptchaDetector.detect, model_detect):
        page = HandPage(plan)
        coroutine = detect_fn(captcha.SellerSpriteCaptchaDetector(), page)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            trace = drive(coroutine, steps)
            trace.append(outcome(coroutine.close)[0])
        traces.append((trace, page.log))
    native, model = traces
    note(f"native={native!r}\nmodel={model!r}")
    assert native == model

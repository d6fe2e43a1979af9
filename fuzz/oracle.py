"""The general path, as the fuzzing harnesses consult it.

Each function answers for the registry's general path on the harness's input:
the file read as _load reads it (strict UTF-8 in text mode, then json.loads),
changes made on the parsed list, and json.dumps(..., indent=2,
ensure_ascii=False) encoded as UTF-8.  None of them raises: an exception of
the general path is part of the answer.
"""

from __future__ import annotations

import hmac
import io
import json
import math


def load(data: bytes):
    """("ok", value) or ("raise", description) for the file's bytes."""
    try:
        text = io.TextIOWrapper(io.BytesIO(data), encoding="utf-8").read()
        return ("ok", json.loads(text))
    except Exception as exc:  # noqa: BLE001 - any error of the general path is its answer
        return ("raise", f"{type(exc).__name__}: {exc}"[:300])


def same(a, b) -> bool:
    """Deep equality that tells 1, 1.0 and True apart, -0.0 from 0.0, takes
    NaN as equal to itself and compares key order; iterative."""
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


def save_bytes(users):
    """The bytes _save writes for `users`, or None when it raises."""
    try:
        return json.dumps(users, ensure_ascii=False, indent=2).encode("utf-8")
    except Exception:  # noqa: BLE001 - the fast path must then have declined
        return None


def ids_in_use(users):
    return {str(entry.get("user_id")) for entry in users}


def add(users, user_id, api_key_hash, description, created_at):
    users.append({"user_id": user_id, "api_key_hash": api_key_hash, "description": description,
                  "created_at": created_at})
    return save_bytes(users)


def first_with_id(users, user_id):
    """The index of the first entry whose user_id equals `user_id`, or -1."""
    for i, entry in enumerate(users):
        if entry.get("user_id") == user_id:
            return i
    return -1


def set_members(users, index, changes):
    for key, value in changes:
        users[index][key] = value
    return save_bytes(users)


def remove(users, user_id):
    """(how many entries go, the bytes written then)."""
    kept = [entry for entry in users if entry.get("user_id") != user_id]
    return len(users) - len(kept), save_bytes(kept)


def linear_scan(users, expected):
    """verify_api_key's scan: ("match", index), ("none",) or ("raise",)."""
    try:
        for i, entry in enumerate(users):
            stored = entry.get("api_key_hash", "")
            if type(stored) is not str:
                stored = str(stored)
            if hmac.compare_digest(stored, expected):
                return ("match", i)
        return ("none",)
    except Exception:  # noqa: BLE001 - the general path raises: the fast path must decline
        return ("raise",)


def entry_agrees(entry, kind, hash_bytes) -> bool:
    """Does the index's view of one entry hold for the parsed entry?
    kind: 0 no hash member, 1 a plain text (its UTF-8 bytes given), 2 a
    number or literal, 3 left to the general path (anything)."""
    if kind == 3:
        return True
    if type(entry) is not dict:
        return False
    if kind == 0:
        return "api_key_hash" not in entry
    if "api_key_hash" not in entry:
        return False
    value = entry["api_key_hash"]
    if kind == 1:
        return type(value) is str and value.encode("utf-8", "surrogatepass") == hash_bytes
    return value is None or type(value) in (bool, int, float)

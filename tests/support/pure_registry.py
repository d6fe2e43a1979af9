"""The registry written directly in Python: the model the property tests
compare ``kelvra.mcp.mirrel`` against, and the baseline the benchmark
(``bench/run.py``) measures it against.

Same algorithms, same file format and the same work on the disk as the
native module: the registry is ``mcp_users.json`` (a JSON array written with
``indent=2`` and unescaped non-ASCII text); writers hold an ``fcntl`` lock on
``.mcp_users.lock`` and replace the file atomically — a new owner-only
temporary file, written and fsync'd, renamed over the registry, then the
directory synced so that the rename itself is durable; keys are stored only
as ``sha256:`` hashes; every user owns an owner-only credential directory
below ``users``, named by an id that must stay directly inside it.

It is not part of the package.  pytest finds it through ``pythonpath`` in
``pyproject.toml``; the benchmark puts this directory on ``sys.path``.
"""

from __future__ import annotations

import contextlib
import hashlib
import hmac
import json
import os
import secrets
import stat
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from string import ascii_letters, digits
from typing import Iterator

try:
    import fcntl

    _FCNTL_AVAILABLE = True
except ImportError:
    _FCNTL_AVAILABLE = False

API_KEY_PREFIX = "kelvra-mcp-"
API_KEY_RANDOM_LENGTH = 32

CORRUPT = "MCP 用户注册表 JSON 损坏: "
NOT_ARRAY = "MCP 用户注册表必须是数组: "
NOT_FOUND = "未找到 MCP 用户: "
BAD_ID = "无效的 MCP 用户 ID: "

OWNER_FILE = stat.S_IRUSR | stat.S_IWUSR
OWNER_DIR = stat.S_IRUSR | stat.S_IWUSR | stat.S_IXUSR


# ---- the algorithms, one function each ------------------------------------------


def generate_api_key() -> str:
    """Return a new key: the prefix and 32 random ASCII letters or digits."""
    alphabet = ascii_letters + digits
    random_part = "".join(secrets.choice(alphabet) for _ in range(API_KEY_RANDOM_LENGTH))
    return API_KEY_PREFIX + random_part


def load(path: Path) -> list:
    """The registry's records: [] when there is no file."""
    if not path.exists():
        return []
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except json.JSONDecodeError as exc:
        raise ValueError(CORRUPT + str(path)) from exc
    if not isinstance(data, list):
        raise ValueError(NOT_ARRAY + str(path))
    return data


def serialise(users) -> bytes:
    """The bytes of the registry file holding ``users``."""
    return json.dumps(users, ensure_ascii=False, indent=2).encode("utf-8")


def normalize(raw: str) -> str:
    value = raw.strip()
    if value.lower().startswith("bearer "):
        value = value[7:].strip()
    return value


def hash_key(key: str) -> str:
    return "sha256:" + hashlib.sha256(key.encode("utf-8")).hexdigest()


def check_id(user_id: str) -> None:
    """Refuse an id that does not name one entry directly inside users/."""
    if user_id in ("", ".", "..") or "/" in user_id or "\0" in user_id:
        raise ValueError(BAD_ID + repr(user_id))


def tp_name(obj) -> str:
    """The type's name as the type object gives it (what %s of tp_name prints)."""
    t = type(obj)
    heap = t.__flags__ & (1 << 9)
    name = t.__name__ if heap or t.__module__ == "builtins" else f"{t.__module__}.{t.__name__}"
    return name[:200]


def write_durably(path: Path, data: bytes) -> None:
    """Replace ``path`` by a file holding ``data``: owner-only temporary file,
    written and fsync'd, renamed over ``path``, directory synced."""
    temp = path.with_suffix(".tmp-" + str(time.time_ns()))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    fd = os.open(temp, flags, OWNER_FILE)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    temp.chmod(OWNER_FILE)
    temp.replace(path)
    with contextlib.suppress(OSError):  # some file systems refuse directory syncs
        fd = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    path.chmod(OWNER_FILE)


# ---- the registry ---------------------------------------------------------------


@dataclass(frozen=True)
class MCPUser:
    """One registry user as callers see it."""

    user_id: str
    description: str
    created_at: str
    credential_dir: Path

    def to_dict(self) -> dict:
        return {
            "user_id": self.user_id,
            "description": self.description,
            "created_at": self.created_at,
            "credential_dir": str(self.credential_dir),
        }


class MCPMirrel:
    """Registry of users and their API-key hashes in one configuration directory."""

    def __init__(self, base_dir: Path | None = None):
        from kelvra.config import CONFIG_DIR

        self.base_dir = Path(base_dir or CONFIG_DIR)
        self.base_dir.mkdir(parents=True, exist_ok=True)
        self.users_dir = self.base_dir / "users"
        self.users_dir.mkdir(parents=True, exist_ok=True)
        self.users_dir.chmod(OWNER_DIR)
        self.path = self.base_dir / "mcp_users.json"
        self.lock_path = self.base_dir / ".mcp_users.lock"

    # ---- users -------------------------------------------------------------

    def list_users(self) -> list[MCPUser]:
        return [
            MCPUser(
                user_id=entry["user_id"],
                description=entry.get("description", ""),
                created_at=entry.get("created_at", ""),
                credential_dir=self.credential_dir(entry["user_id"]),
            )
            for entry in self._load()
        ]

    def add_user(self, description: str = "") -> dict:
        with self._locked():
            users = self._load()
            user_id = self._new_user_id(users)
            api_key = self._new_api_key()
            now = datetime.now(timezone.utc).isoformat()
            users.append(
                {
                    "user_id": user_id,
                    "api_key_hash": self.hash_api_key(api_key),
                    "description": description,
                    "created_at": now,
                }
            )
            self._save(users)
            self._ensure_credential_dir(user_id)
        return {
            "user_id": user_id,
            "api_key": api_key,
            "description": description,
            "created_at": now,
            "credential_dir": str(self.credential_dir(user_id)),
        }

    def remove_user(self, user_id: str, *, keep_credentials: bool = False) -> bool:
        with self._locked():
            users = self._load()
            kept = [entry for entry in users if entry.get("user_id") != user_id]
            if len(kept) == len(users):
                return False
            self._save(kept)
            if not keep_credentials:
                self._remove_credential_dir(user_id)
            return True

    def rotate_api_key(self, user_id: str) -> dict:
        with self._locked():
            users = self._load()
            api_key = self._new_api_key()
            rotated_at = datetime.now(timezone.utc).isoformat()
            for entry in users:
                if entry.get("user_id") == user_id:
                    entry["api_key_hash"] = self.hash_api_key(api_key)
                    entry["rotated_at"] = rotated_at
                    self._save(users)
                    return {
                        "user_id": user_id,
                        "api_key": api_key,
                        "rotated_at": rotated_at,
                        "credential_dir": str(self.credential_dir(user_id)),
                    }
        raise ValueError(NOT_FOUND + user_id)

    # ---- keys --------------------------------------------------------------

    def verify_api_key(self, api_key: str | None) -> MCPUser | None:
        if not api_key:
            return None
        expected = self.hash_api_key(self.normalize_api_key(api_key))
        for entry in self._load():
            stored = entry.get("api_key_hash", "")
            if type(stored) is not str:
                stored = str(stored)
            if not hmac.compare_digest(stored, expected):
                continue
            user_id = entry["user_id"]
            if type(user_id) is not str:
                user_id = str(user_id)
            self._ensure_credential_dir(user_id)
            return MCPUser(
                user_id=user_id,
                description=entry.get("description", ""),
                created_at=entry.get("created_at", ""),
                credential_dir=self.credential_dir(user_id),
            )
        return None

    def credential_dir(self, user_id: str) -> Path:
        if type(user_id) is not str:
            raise TypeError(f"Argument 'user_id' has incorrect type (expected str, got {tp_name(user_id)})")
        return self.users_dir / user_id

    @classmethod
    def normalize_api_key(cls, raw: str) -> str:
        return normalize(raw)

    @classmethod
    def hash_api_key(cls, api_key: str) -> str:
        return hash_key(api_key)

    # ---- registry file -----------------------------------------------------

    def _load(self) -> list:
        return load(self.path)

    def _save(self, users: list) -> None:
        write_durably(self.path, serialise(users))

    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]:
        self.lock_path.touch(exist_ok=True)
        with self.lock_path.open("w") as lock_file:
            if _FCNTL_AVAILABLE:
                fcntl.flock(lock_file, fcntl.LOCK_EX)
            try:
                yield
            finally:
                if _FCNTL_AVAILABLE:
                    fcntl.flock(lock_file, fcntl.LOCK_UN)

    # ---- credential directories --------------------------------------------

    def _ensure_credential_dir(self, user_id: str) -> None:
        check_id(user_id)
        path = self.credential_dir(user_id)
        path.mkdir(parents=True, exist_ok=True)
        path.chmod(OWNER_DIR)

    def _remove_credential_dir(self, user_id: str) -> None:
        """Remove the tree bottom-up; links are removed, never followed."""
        check_id(user_id)
        path = self.credential_dir(user_id)
        if path.is_symlink():
            path.unlink()
            return
        if not path.exists():
            return
        for entry in sorted(path.rglob("*"), reverse=True):
            if entry.is_file() or entry.is_symlink():
                entry.unlink()
            elif entry.is_dir():
                entry.rmdir()
        path.rmdir()

    # ---- ids and keys ------------------------------------------------------

    def _new_user_id(self, users: list) -> str:
        existing = {str(entry.get("user_id")) for entry in users}
        while True:
            user_id = "u_" + secrets.token_hex(4)
            if user_id not in existing:
                return user_id

    def _new_api_key(self) -> str:
        return generate_api_key()

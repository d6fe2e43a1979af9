"""Type information for the native module ``kelvra.mcp.mirrel``."""

import contextlib as contextlib
import hashlib as hashlib
import hmac as hmac
import json as json
import os
import secrets as secrets
import stat as stat
import sys
import time as time
from dataclasses import dataclass as dataclass
from datetime import datetime as datetime
from datetime import timezone as timezone
from pathlib import Path as Path
from string import ascii_letters as ascii_letters
from string import digits as digits
from typing import Any, TypedDict, type_check_only
from typing import Iterator as Iterator

if sys.platform != "win32":
    import fcntl as fcntl

_FCNTL_AVAILABLE: bool
API_KEY_PREFIX: str
API_KEY_RANDOM_LENGTH: int

# Shapes of the dicts handed back to callers.  They are plain dicts at run
# time; these names exist for type checking only.
@type_check_only
class _UserDict(TypedDict):
    user_id: str
    description: str
    created_at: str
    credential_dir: str

@type_check_only
class _AddedUser(TypedDict):
    user_id: str
    api_key: str
    description: str
    created_at: str
    credential_dir: str

@type_check_only
class _RotatedKey(TypedDict):
    user_id: str
    api_key: str
    rotated_at: str
    credential_dir: str

def generate_api_key() -> str: ...
@dataclass(frozen=True)
class MCPUser:
    user_id: str
    description: str
    created_at: str
    credential_dir: Path
    def to_dict(self) -> _UserDict: ...

class MCPMirrel:
    base_dir: Path
    users_dir: Path
    path: Path
    lock_path: Path
    def __init__(self, base_dir: str | os.PathLike[str] | None = None) -> None: ...
    def list_users(self) -> list[MCPUser]: ...
    def add_user(self, description: str = "") -> _AddedUser: ...
    def remove_user(self, user_id: str, *, keep_credentials: bool = False) -> bool: ...
    def rotate_api_key(self, user_id: str) -> _RotatedKey: ...
    def verify_api_key(self, api_key: str | None) -> MCPUser | None: ...
    def credential_dir(self, user_id: str) -> Path: ...
    @classmethod
    def normalize_api_key(cls, raw: str) -> str: ...
    @classmethod
    def hash_api_key(cls, api_key: str) -> str: ...
    def _load(self) -> list[dict[str, Any]]: ...
    def _save(self, users: list[dict[str, Any]]) -> None: ...
    @contextlib.contextmanager
    def _locked(self) -> Iterator[None]: ...
    def _ensure_credential_dir(self, user_id: str) -> None: ...
    def _remove_credential_dir(self, user_id: str) -> None: ...
    def _new_user_id(self, users: list[dict[str, Any]]) -> str: ...
    def _new_api_key(self) -> str: ...

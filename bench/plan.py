"""What the benchmark measures: registry sizes, the operations of the table,
the floor (the system work any implementation of an operation has to do) and
the steps of the native operations' breakdown."""

from __future__ import annotations

from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

FULL_SIZES = (10, 1_000, 10_000)
QUICK_SIZES = (10, 1_000)

IMPLS = ("native", "pure")

# Operations, in table order: (key, label, independent of N).  Those that do
# not depend on N are measured once, on the smallest registry.
OPERATIONS = [
    ("verify_last", "verify_api_key (last record)", False),
    ("verify_first", "verify_api_key (first record)", False),
    ("verify_unknown", "verify_api_key (unknown key)", False),
    ("list_users", "list_users", False),
    ("add_user", "add_user", False),
    ("rotate_last", "rotate_api_key (last user)", False),
    ("remove_last", "remove_user (last user)", False),
    ("normalize_hash", "normalize_api_key + hash_api_key", True),
    ("generate", "generate_api_key", True),
]

# Floor components: the system calls and primitive work that no
# implementation of the operation can skip.
FLOOR_COMPONENTS = {
    "read": "open + fstat + read + close of the registry file (os-level calls)",
    "sha256": "one SHA-256 of a key (hashlib)",
    "dir": "os.mkdir of an existing directory (FileExistsError caught) + os.chmod",
    "rmdir": "os.rmdir of an empty directory (made again between calls, outside the timing)",
    "lock": "open + flock(LOCK_EX) of the lock file, fstat + lstat by name (is the file locked the one at"
            " the name?), flock(LOCK_EX | LOCK_NB) + lstat again (the check before the rename),"
            " flock(LOCK_UN) + close",
    "write": "write of the whole registry file to a new file + fsync + close + rename over the registry"
             " + fsync of the directory",
    "random": "os.urandom(32)",
}

FLOOR_OF = {
    "verify_last": ("read", "sha256", "dir"),
    "verify_first": ("read", "sha256", "dir"),
    "verify_unknown": ("read", "sha256"),
    "list_users": ("read",),
    "add_user": ("lock", "read", "sha256", "write", "dir"),
    "rotate_last": ("lock", "read", "sha256", "write"),
    "remove_last": ("lock", "read", "write", "rmdir"),
    "normalize_hash": ("sha256",),
    "generate": ("random",),
}

# Breakdown of the native operations at the largest N: (part, label, depth).
# Depth-0 parts are the registry's own methods and add up, with the rest, to
# the whole call; deeper ones are the interpreter-level calls that the general
# path of the part above makes (a fast path may do that work natively).
BREAKDOWN = [
    ("verify_last", [
        ("normalize_hash", "normalize_api_key + hash_api_key", 0),
        ("load", "_load: read and parse the registry", 0),
        ("exists", "Path.exists", 1),
        ("read_text", "Path.read_text (UTF-8)", 1),
        ("read_bytes", "open + read + close of the bytes", 2),
        ("decode", "UTF-8 decoding of the bytes", 2),
        ("loads", "json.loads (including freeing its result)", 1),
        ("ensure_dir", "_ensure_credential_dir (directory exists)", 0),
        ("user_of_last", "credential_dir + MCPUser of the match", 0),
    ]),
    ("list_users", [
        ("load", "_load: read and parse the registry", 0),
        ("credential_dirs", "N × credential_dir", 0),
        ("joins", "N × pathlib join `users_dir / user_id` alone", 1),
        ("mcpusers", "N × MCPUser(...) (frozen dataclass)", 0),
    ]),
    ("add_user", [
        ("locked", "_locked: enter + exit", 0),
        ("load", "_load: read and parse the registry", 0),
        ("new_user_id", "_new_user_id (set of N ids)", 0),
        ("new_api_key", "_new_api_key", 0),
        ("save", "_save of N records", 0),
        ("ensure_new_dir", "_ensure_credential_dir (new directory)", 0),
    ]),
    ("rotate_last", [
        ("locked", "_locked: enter + exit", 0),
        ("load", "_load: read and parse the registry", 0),
        ("text_path", "in its place on a file in the serialiser's form: lock, read and recognition of the text"
                      " (remove_user of an unknown id)", 1),
        ("new_api_key", "_new_api_key", 0),
        ("save", "_save of N records", 0),
        ("dumps", "json.dumps(ensure_ascii=False, indent=2)", 1),
        ("encode", "UTF-8 encoding of the text", 1),
        ("write_fsync", "write + fsync + close of the temporary file", 1),
        ("rename", "rename over the registry file", 1),
        ("dir_fsync", "fsync of the directory", 1),
    ]),
    ("remove_last", [
        ("locked", "_locked: enter + exit", 0),
        ("load", "_load: read and parse the registry", 0),
        ("save", "_save of N records", 0),
        ("remove_dir", "_remove_credential_dir (empty directory)", 0),
    ]),
]


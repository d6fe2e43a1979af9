"""Health check of a configuration directory of the MCP user registry.

The engine behind ``kelvra-mcp-users check``: :func:`check` looks at a
configuration directory (the registry file ``mcp_users.json``, the lock file
``.mcp_users.lock``, the users directory ``users/`` with one credential
directory per user, temporary files ``mcp_users.tmp-*`` of saves) and returns
a :class:`Report`, one :class:`Finding` per line of the tool's output.

Without ``fix`` nothing is changed and nothing is created: files are opened
for reading, the lock file (only when it exists) is opened without creating or
truncating it, and its lock is held only while the directory is looked at.
With ``fix`` two repairs are made, nothing else:

* modes are tightened, never widened: group and other bits are taken off
  ``users/``, the registry file and the credential directories;
* leftover temporary files are removed, while the check holds the write lock,
  when no writer can still be using them: writers create, write and rename a
  temporary file only while they hold the lock, so on a local file system
  holding the lock is enough.  On a network or FUSE file system (or one this
  module does not know) a lock can be lost behind a writer's back, e.g. when
  the server restarts while the writer is stalled in its save; there a
  temporary file is removed only when it is also older than
  :data:`TEMP_FILE_MIN_AGE` seconds (by the time in its name and by its
  modification time).  A writer that still finds its temporary file gone
  fails with an error; it never reports a save that did not happen.

Nothing inside the directory is reached through a symbolic link: entries are
looked up relative to descriptors of the directory and of ``users/``, opened
without following a link and without blocking, and a mode is changed through
a descriptor of the very entry that was examined (same device and inode), so
that another process swapping an entry for a link meanwhile cannot steer a
change outside the directory.  The registry file and the lock file are used
only when they are regular files; anything else is a finding, as is a
registry file larger than :data:`REGISTRY_MAX_SIZE` (not read) or too large
for the process's memory.

Levels: ``error`` (something is wrong; exit status 1), ``info`` (worth
knowing, not wrong), ``ok`` (an area found healthy), ``fixed`` (repaired by
``fix``; the report's status is the state after the repairs).
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import re
import stat
import sys
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path

REGISTRY_NAME = "mcp_users.json"
LOCK_NAME = ".mcp_users.lock"
USERS_NAME = "users"
TEMP_PREFIX = "mcp_users.tmp-"

# How long the check tries to take the write lock, and how often it tries.
# A writer holds it for milliseconds (tens on a network file system).
LOCK_WAIT = 2.0
LOCK_POLL = 0.02
# Times the check locks the file at the lock file's name before it gives up (it keeps changing).
LOCK_FILE_ATTEMPTS = 5

# On a file system where locks can be lost (network, FUSE, unknown), the age
# a temporary file must reach before --fix removes it: far beyond any save,
# long enough for a writer stalled by a server outage to have given up.
TEMP_FILE_MIN_AGE = 600.0

DIR_MODE = 0o700
REGISTRY_MODE = 0o600

README_SHARING = 'README, "Replicas on several machines"'

# File systems whose locks and caches are this machine's own.  Anything else
# is treated as shared.
LOCAL_FS = frozenset(
    {
        "ext2", "ext3", "ext4", "xfs", "btrfs", "bcachefs", "f2fs", "jfs", "reiserfs", "nilfs2",
        "zfs", "tmpfs", "ramfs", "overlay", "vfat", "exfat", "ntfs3", "hfsplus",
    }
)  # fmt: skip
NETWORK_FS = frozenset(
    {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "glusterfs", "9p", "afs", "lustre",
        "gpfs", "beegfs", "ocfs2", "gfs2", "orangefs", "pvfs2", "davfs",
    }
)  # fmt: skip

USER_ID = re.compile(r"u_[0-9a-f]{8}")
KEY_HASH = re.compile(r"sha256:[0-9a-f]{64}")
# ASCII digits only (\d would also take other scripts' digits).
TIMESTAMP = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?\+00:00")
# Names of extra record fields are shown only when they are plain identifiers:
# nothing that could be a key or a key hash ('-' and ':' are not allowed).
SHOWN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,31}")
RECORD_FIELDS = ("user_id", "api_key_hash", "description", "created_at", "rotated_at")


@dataclass
class Finding:
    """One line of the report."""

    level: str  # "error", "info", "ok" or "fixed"
    code: str
    message: str
    path: str | None = None
    details: dict[str, object] = field(default_factory=dict)

    def to_dict(self) -> dict[str, object]:
        return {"level": self.level, "code": self.code, "path": self.path, "message": self.message,
                "details": self.details}


@dataclass
class Report:
    config_dir: Path
    findings: list[Finding] = field(default_factory=list)

    @property
    def status(self) -> int:
        """0 when healthy (after any repairs), 1 when something is wrong."""
        return 1 if any(f.level == "error" for f in self.findings) else 0

    def to_dict(self) -> dict[str, object]:
        return {"config_dir": shown(self.config_dir), "status": self.status,
                "findings": [f.to_dict() for f in self.findings]}


class UnreadableDirectory(Exception):
    """The configuration directory cannot be listed or entered, or is none (exit status 2)."""

    def __init__(self, config_dir: Path, error: OSError) -> None:
        super().__init__(config_dir, error)
        self.config_dir = config_dir
        self.error = error


def shown(path: os.PathLike[str] | str) -> str:
    """A path as text; bytes of a name that are not UTF-8 as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def reason(exc: OSError) -> str:
    """The system's reason: its text and the errno name, e.g. 'Permission denied (EACCES)'."""
    text = exc.strerror or str(exc)
    name = errno.errorcode.get(exc.errno) if isinstance(exc.errno, int) else None
    return f"{text} ({name})" if name else text


def age_text(seconds: float) -> str:
    if seconds < 120:
        return f"{max(seconds, 0):.0f} s"
    minutes = int(seconds // 60)
    if minutes < 120:
        return f"{minutes} min"
    hours = minutes // 60
    if hours < 48:
        return f"{hours} h {minutes % 60} min"
    return f"{hours // 24} d {hours % 24} h"


# --- file system -----------------------------------------------------------

def _unescape_mount_field(text: str) -> str:
    # mountinfo writes space, tab, newline and backslash as \ooo.
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), text)


def file_system(path: Path, mountinfo: str | None = None) -> tuple[str, str]:
    """(type, kind) of the file system holding `path`; kind is "local", "network", "fuse" or "unknown".

    The mount is the longest mount point of /proc/self/mountinfo (or the text
    `mountinfo`) that contains the resolved path; of mounts on the same point
    the last one, which covers the others.
    """
    if mountinfo is None:
        try:
            with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
                mountinfo = f.read()
        except OSError:
            return "unknown", "unknown"
    target = os.path.realpath(path)
    best: tuple[int, str] | None = None
    for line in mountinfo.splitlines():
        # id parent major:minor root mount-point options [optional...] - type source super-options
        fields = line.split(" ")
        try:
            fstype = fields[fields.index("-", 6) + 1]
        except (ValueError, IndexError):
            continue
        point = _unescape_mount_field(fields[4])
        inside = target == point or target.startswith(point.rstrip("/") + "/")
        if inside and fstype and (best is None or len(point) >= best[0]):
            best = (len(point), fstype)
    if best is None:
        return "unknown", "unknown"
    fstype = best[1]
    if fstype in LOCAL_FS:
        return fstype, "local"
    if fstype in NETWORK_FS or fstype.startswith(("nfs", "fuse.glusterfs", "fuse.ceph", "fuse.sshfs")):
        return fstype, "network"
    if fstype == "fuse" or fstype.startswith(("fuse.", "fuseblk")):
        return fstype, "fuse"
    return fstype, "unknown"


def _file_system_finding(config_dir: Path, fstype: str, kind: str) -> Finding:
    details: dict[str, object] = {"type": fstype, "kind": kind}
    if kind == "local":
        return Finding("ok", "file-system", f"file system: {fstype} (local)", shown(config_dir), details)
    what = {"network": "a network file system", "fuse": "a FUSE file system"}.get(
        kind, "a file system not known to be local"
    )
    return Finding(
        "info",
        "file-system",
        f"file system: {fstype} ({what}): sharing the directory between machines needs locks that span "
        f"hosts and fresh reads, see the {README_SHARING}; --fix removes temporary files here only "
        f"once they are {TEMP_FILE_MIN_AGE / 60:.0f} min old",
        shown(config_dir),
        details,
    )


# --- the write lock --------------------------------------------------------

class EntryReplaced(Exception):
    """The entry is no longer the one that was examined (another process replaced it meanwhile)."""


class NotRegularFile(Exception):
    """An entry that must be a regular file is something else; the text says what it is."""


def _kind(mode: int) -> str:
    """What a file that is not a regular file is, e.g. 'a FIFO'."""
    kinds = [(stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
             (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")]
    return next((text for test, text in kinds if test(mode)), "not a regular file")


def _open_regular(dir_fd: int, name: str, flags: int, mode: int = 0o666) -> tuple[int, os.stat_result]:
    """Open the regular file `name` of the directory `dir_fd`: (descriptor, its status).

    Never through a symbolic link, never waiting (a FIFO opens at once or not
    at all), never becoming the controlling terminal.  NotRegularFile for a
    link or anything but a regular file, EntryReplaced when it was one at
    the open and is a regular file again, OSError for a failed open.
    """
    flags |= os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        fd = os.open(name, flags, mode, dir_fd=dir_fd)
    except OSError as exc:
        # ELOOP: a link (O_NOFOLLOW); ENXIO: a FIFO without a reader or a
        # socket (O_NONBLOCK); EISDIR: a directory opened for writing.
        if exc.errno not in (errno.ELOOP, errno.ENXIO, errno.EISDIR):
            raise
        try:
            st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        except OSError:
            raise exc from None
        if stat.S_ISREG(st.st_mode):
            raise EntryReplaced from exc  # a link or a FIFO when opened, a file again now
        raise NotRegularFile(_kind(st.st_mode)) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise NotRegularFile(_kind(st.st_mode))
    except BaseException:
        os.close(fd)
        raise
    return fd, st


def _read_all(fd: int, size: int) -> bytes:
    """At most `size` bytes from `fd`: a regular file's contents, bounded by the size it had."""
    chunks = []
    while size > 0:
        chunk = os.read(fd, min(size, 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def _tighten(dir_fd: int, name: str, examined: os.stat_result, mode: int) -> None:
    """Set the mode of entry `name` of the directory `dir_fd`, which must still be the one `examined`.

    The entry is opened without following a link, its device and inode are
    compared with those examined, and the mode is changed through the
    descriptor: whatever another process does meanwhile, nothing outside the
    directory is changed.  EntryReplaced when the entry changed since.
    """
    directory = stat.S_ISDIR(examined.st_mode)
    flags = os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_DIRECTORY if directory else os.O_NONBLOCK | os.O_NOCTTY)
    by_path = False
    try:
        try:
            fd = os.open(name, os.O_RDONLY | flags, dir_fd=dir_fd)
        except PermissionError:
            # An owner without read permission (e.g. mode 300): a path
            # descriptor holds the entry all the same, and its mode is changed
            # through /proc, which names that very inode.
            fd = os.open(name, os.O_PATH | flags, dir_fd=dir_fd)
            by_path = True
    except OSError as exc:
        # ELOOP: now a link; ENOTDIR: no longer a directory; ENOENT: gone.
        if exc.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT, errno.ENXIO):
            raise EntryReplaced from None
        raise
    try:
        now = os.fstat(fd)
        # O_PATH with O_NOFOLLOW opens a link itself: its inode differs.
        if (now.st_dev, now.st_ino, stat.S_IFMT(now.st_mode)) != (
            examined.st_dev, examined.st_ino, stat.S_IFMT(examined.st_mode)
        ):
            raise EntryReplaced
        if by_path:
            os.chmod(f"/proc/self/fd/{fd}", mode)
        else:
            os.fchmod(fd, mode)
    finally:
        os.close(fd)


class _WriteLock:
    """The registry's write lock, taken with a bounded wait."""

    def __init__(self, dir_fd: int) -> None:
        self.dir_fd = dir_fd
        self.fd: int | None = None

    def take(self, *, create: bool) -> str:
        """'held' (by this check), 'busy' (by another process) or 'absent' (no lock file: nobody holds it).

        Opened for writing (a lock on NFS needs it) but never truncated, and
        created only when `create` is true; never through a link and never
        waiting for the open.  NotRegularFile for a lock file that is a link
        or not a regular file (writers refuse it too), OSError for a lock
        file that cannot be opened or locked.
        """
        deadline = time.monotonic() + LOCK_WAIT
        # A lock taken on a file that is no longer the lock file at its name
        # (removed, renamed or replaced while this check waited) excludes
        # nobody: writers lock the file now at the name.  Let it go and lock
        # that one, a bounded number of times.
        for _ in range(LOCK_FILE_ATTEMPTS):
            fd = self._open(create)
            if fd is None:
                return "absent"
            state = self._lock(fd, deadline)
            if state != "held":
                return state
            if self._still_the_lock_file(fd):
                self.fd = fd
                return "held"
            try:
                fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)
        return "busy"

    def _open(self, create: bool) -> int | None:
        for attempt in range(3):
            try:
                fd, _ = _open_regular(self.dir_fd, LOCK_NAME, os.O_WRONLY | (os.O_CREAT if create else 0))
                return fd
            except FileNotFoundError:
                if not create:
                    return None
                raise
            except FileExistsError:
                # Some network file systems answer a racing non-exclusive
                # create with EEXIST: the file is there, open it.
                if attempt == 2:
                    raise
                create = False
        raise AssertionError("unreachable")

    @staticmethod
    def _lock(fd: int, deadline: float) -> str:
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    os.close(fd)
                    return "busy"
                time.sleep(LOCK_POLL)
                continue
            except OSError:
                os.close(fd)
                raise
            return "held"

    def _still_the_lock_file(self, fd: int) -> bool:
        locked = os.fstat(fd)
        at_name = _lstat(self.dir_fd, LOCK_NAME)
        return at_name is not None and (at_name.st_dev, at_name.st_ino) == (locked.st_dev, locked.st_ino)

    def release(self) -> None:
        if self.fd is not None:
            fd, self.fd = self.fd, None
            try:
                fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)


# --- the check -------------------------------------------------------------
#
# One unit per concern, each a function of the shared view of the directory
# (_View) that adds its findings to it.  A new finding goes into the unit of
# its concern; a new concern is a unit of its own, listed in _UNDER_LOCK or
# _AFTER_LOCK at the place of its lines in the report.

Record = tuple[int, str | None, dict[str, object]]  # position, well-formed user id or None, the record


def _lstat(dir_fd: int, name: str) -> os.stat_result | None:
    """The status of entry `name` of the directory `dir_fd` itself (a link is not followed); None when absent."""
    try:
        return os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


@dataclass
class _View:
    """The configuration directory as every unit of the check sees it, and the findings so far.

    The directory is open (`dir_fd`) while the units run; entries are looked
    up relative to it.  What a unit learns that a later one needs is kept
    here too: the records (by _registry), and whether users/ is a usable
    directory and its entries by name (by _modes_and_owners; an entry that
    cannot be examined is None).
    """

    config_dir: Path
    fix: bool
    dir_fd: int
    config_st: os.stat_result
    fstype: str
    fs_kind: str
    lock_state: str = "absent"  # "held", "made", "busy", "absent" or why it cannot be taken
    uid: int = field(default_factory=os.geteuid)
    findings: list[Finding] = field(default_factory=list)
    records: list[Record] = field(default_factory=list)
    users_dir_ok: bool = False
    users_entries: dict[str, os.stat_result | None] = field(default_factory=dict)

    def add(self, level: str, code: str, message: str, path: Path | None = None, **details: object) -> None:
        self.findings.append(Finding(level, code, message, None if path is None else shown(path), details))

    def errors(self) -> int:
        return sum(f.level == "error" for f in self.findings)


def _config_dir(view: _View) -> None:
    view.add("ok", "config-dir", f"configuration directory {shown(view.config_dir)}: readable", view.config_dir)


# --- the registry's records ------------------------------------------------

# The largest registry file the check reads.  The registry writes some 220
# bytes a user, so this is about 300 000 users, thirty times the largest
# registry its benchmarks measure.  Every use of the registry reads and
# parses the file whole (a write rewrites it): at this size a write takes
# some 0.3 s, and the check some 3 s with the write lock held, holding the
# bytes, the text and the parsed records (several times the file).  Anything
# larger is a damaged or sparse file, reported without reading it.
REGISTRY_MAX_SIZE = 64 << 20


def _registry(view: _View) -> None:
    """Check the registry file; keep its records (JSON objects) in the view."""
    path = view.config_dir / REGISTRY_NAME
    # Opened without following a link and without blocking, and read only
    # as a regular file, as far as its size: a link to a FIFO would hang
    # the check (and, as it holds the write lock, every writer), a link
    # to an endless device would fill the memory.
    try:
        fd, st = _open_regular(view.dir_fd, REGISTRY_NAME, os.O_RDONLY)
    except FileNotFoundError:
        view.add("ok", "registry", f"registry {shown(path)}: no file yet (an empty registry)", path, users=0)
        return
    except EntryReplaced:
        view.add("error", "registry", f"registry {shown(path)}: replaced by another process while the check "
                 "opened it (run the check again)", path)
        return
    except NotRegularFile as exc:
        if str(exc) == "a symbolic link":
            view.add("error", "registry", f"registry {shown(path)}: a symbolic link, not a regular file "
                     "(not followed by the check; the next save replaces it by a file)", path)
        else:
            view.add("error", "registry", f"registry {shown(path)}: not a regular file ({exc})", path)
        return
    except OSError as exc:
        view.add("error", "registry", f"registry {shown(path)}: cannot be read: {reason(exc)}", path)
        return
    too_large = False
    try:
        if st.st_size > REGISTRY_MAX_SIZE:
            view.add("error", "registry", f"registry {shown(path)}: {st.st_size} bytes, more than the "
                     f"{REGISTRY_MAX_SIZE >> 20} MiB the check reads (some 300 000 users); not read: a damaged "
                     "or sparse file? (every use of the registry reads it whole)", path, size=st.st_size,
                     limit=REGISTRY_MAX_SIZE)
            return
        parsed = _parse(fd, st.st_size)
    except MemoryError:
        too_large = True  # reported below, once the frames holding the bytes are gone
    except OSError as exc:
        view.add("error", "registry", f"registry {shown(path)}: cannot be read: {reason(exc)}", path)
        return
    except UnicodeDecodeError as exc:
        view.add("error", "registry", f"registry {shown(path)}: not valid UTF-8 (byte {exc.start})", path)
        return
    except json.JSONDecodeError as exc:
        # The decoder's position only, never the text around it.
        view.add("error", "registry", f"registry {shown(path)}: not valid JSON ({exc.msg}: line "
                 f"{exc.lineno} column {exc.colno})", path)
        return
    except RecursionError:
        view.add("error", "registry", f"registry {shown(path)}: not valid JSON (nested too deeply)", path)
        return
    except ValueError:
        # The decoder refuses an integer longer than the interpreter's
        # limit of digits with a plain ValueError (no position).
        view.add("error", "registry", f"registry {shown(path)}: cannot be decoded (an integer of more than "
                 f"{sys.get_int_max_str_digits()} digits)", path)
        return
    finally:
        os.close(fd)
    if too_large:
        view.add("error", "registry", f"registry {shown(path)}: {st.st_size} bytes, more than this process's "
                 "memory holds; not read", path, size=st.st_size)
        return
    if not isinstance(parsed, list):
        view.add("error", "registry", f"registry {shown(path)}: not a JSON array (the top level is "
                 f"{_json_kind(parsed)})", path)
        return
    bad = 0
    for position, record in enumerate(parsed, 1):
        user_id, problems, extra = _check_record(record)
        label = f"record {position}" + (f" ({user_id})" if user_id else "")
        if problems:
            bad += 1
            view.add("error", "record", f"registry {shown(path)}: {label}: {'; '.join(problems)}", path,
                     record=position, user_id=user_id)
        if extra:
            view.add("info", "record-extra-fields", f"registry {shown(path)}: {label}: fields the registry "
                     f"does not write (every operation keeps them): {extra}", path, record=position,
                     user_id=user_id)
        if isinstance(record, dict):
            view.records.append((position, user_id, record))
    duplicates = _duplicates(view, path)
    if not bad and not duplicates:
        count = len(parsed)
        view.add("ok", "registry", f"registry {shown(path)}: {count} user{'s' if count != 1 else ''}, "
                 "every record as the registry writes it", path, users=count)


def _parse(fd: int, size: int) -> object:
    """The JSON value of the first `size` bytes of `fd` as UTF-8 text: what reading, decoding or parsing raises."""
    return json.loads(_read_all(fd, size).decode("utf-8"))


def _duplicates(view: _View, path: Path) -> int:
    by_id: dict[str, list[int]] = {}
    by_hash: dict[str, list[tuple[int, str | None]]] = {}
    for position, user_id, record in view.records:
        if user_id is not None:
            by_id.setdefault(user_id, []).append(position)
        digest = record.get("api_key_hash")
        if isinstance(digest, str):
            by_hash.setdefault(digest, []).append((position, user_id))
    found = 0
    for user_id, positions in by_id.items():
        if len(positions) > 1:
            found += 1
            view.add("error", "duplicate-user-id", f"registry {shown(path)}: user id {user_id} is in records "
                     f"{_and(str(p) for p in positions)} (a rotation changes only the first)", path,
                     user_id=user_id, records=positions)
    for holders in by_hash.values():
        if len(holders) > 1:
            found += 1
            named = _and(f"{p}" + (f" ({u})" if u else "") for p, u in holders)
            view.add("error", "duplicate-key-hash", f"registry {shown(path)}: records {named} have the same "
                     "key hash (the key authenticates only the first of them)", path,
                     records=[p for p, _ in holders])
    return found


def _check_record(record: object) -> tuple[str | None, list[str], str]:
    """(well-formed user id or None, problems, extra fields) of one record; never quotes a value."""
    if not isinstance(record, dict):
        return None, [f"not a JSON object ({_json_kind(record)})"], ""
    problems = []
    user_id = record.get("user_id")
    well_formed_id = user_id if isinstance(user_id, str) and USER_ID.fullmatch(user_id) else None
    forms = {
        "user_id": (USER_ID, "'u_' and 8 lower-case hexadecimal digits"),
        "api_key_hash": (KEY_HASH, "'sha256:' and 64 lower-case hexadecimal digits"),
        "description": (None, ""),
        "created_at": (TIMESTAMP, "a UTC time as the registry writes it (YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00)"),
        "rotated_at": (TIMESTAMP, "a UTC time as the registry writes it (YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00)"),
    }
    for name in RECORD_FIELDS:
        if name not in record:
            if name != "rotated_at":
                problems.append(f"no {name}")
            continue
        value = record[name]
        if not isinstance(value, str):
            problems.append(f"{name} is {_json_kind(value)}, not a string")
            continue
        pattern, form = forms[name]
        if pattern is not None and not (pattern.fullmatch(value) and _valid_time(name, value)):
            problems.append(f"{name} is not {form}")
    extra_names = [name for name in record if name not in RECORD_FIELDS]
    shown_names = [name for name in extra_names if SHOWN_NAME.fullmatch(name)]
    hidden = len(extra_names) - len(shown_names)
    extra = ", ".join(shown_names + ([f"{hidden} other{'s' if hidden > 1 else ''} (names not shown)"]
                                     if hidden else []))
    return well_formed_id, problems, extra


def _valid_time(name: str, value: str) -> bool:
    if not name.endswith("_at"):
        return True
    try:
        datetime.fromisoformat(value)
    except ValueError:
        return False
    return True


def _json_kind(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


# --- modes and owners ------------------------------------------------------

def _mode(view: _View, path: Path, st: os.stat_result, expected: int, what: str, *, dir_fd: int) -> None:
    """Check the mode of `path`, entry of the directory `dir_fd` examined as `st`; --fix tightens it."""
    mode = stat.S_IMODE(st.st_mode)
    if mode == expected:
        return
    tightened = mode & expected
    if view.fix and tightened != mode:
        try:
            _tighten(dir_fd, path.name, st, tightened)
        except EntryReplaced:
            view.add("error", "mode", f"{what} {shown(path)}: mode {mode:o}, expected {expected:o}; not "
                     "tightened: replaced by another process while the check looked at it (run the check "
                     "again)", path, mode=f"{mode:o}", expected=f"{expected:o}")
            return
        except OSError as exc:
            view.add("error", "mode", f"{what} {shown(path)}: mode {mode:o}, expected {expected:o}; "
                     f"cannot tighten it: {reason(exc)}", path, mode=f"{mode:o}", expected=f"{expected:o}")
            return
        view.add("fixed", "mode", f"{what} {shown(path)}: mode {mode:o} tightened to {tightened:o}", path,
                 mode=f"{tightened:o}", was=f"{mode:o}", expected=f"{expected:o}")
        mode = tightened
        if mode == expected:
            return
    advice = ("--fix tightens it" if tightened != mode
              else "missing owner bits: --fix never widens a mode; chmod it by hand")
    view.add("error", "mode", f"{what} {shown(path)}: mode {mode:o}, expected {expected:o} ({advice})", path,
             mode=f"{mode:o}", expected=f"{expected:o}")


def _owner(view: _View, path: Path, st: os.stat_result, what: str) -> None:
    if st.st_uid != view.uid:
        view.add("error", "owner", f"{what} {shown(path)}: owned by {_user(st.st_uid)}, not by the running user "
                 f"{_user(view.uid)} (--fix does not change owners)", path, uid=st.st_uid, expected_uid=view.uid)


def _modes_and_owners(view: _View) -> None:
    """Check modes and owners; keep in the view whether users/ is a usable directory, and its entries by name.

    An entry that cannot be examined (e.g. users/ readable but not
    enterable) is a finding of its own, and None among the entries.
    """
    errors_before = view.errors()
    _owner(view, view.config_dir, view.config_st, "configuration directory")
    registry = view.config_dir / REGISTRY_NAME
    st = _lstat(view.dir_fd, REGISTRY_NAME)
    registry_present = st is not None and stat.S_ISREG(st.st_mode)
    if st is not None and registry_present:
        _owner(view, registry, st, "registry file")
        _mode(view, registry, st, REGISTRY_MODE, "registry file", dir_fd=view.dir_fd)
    users_dir = view.config_dir / USERS_NAME
    entries = view.users_entries
    checked = 0
    # The directory is opened (never through a link) and its entries are
    # looked up relative to it: it cannot be swapped under the check.
    try:
        users_fd = os.open(USERS_NAME, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC,
                           dir_fd=view.dir_fd)
    except OSError as exc:
        st = _lstat(view.dir_fd, USERS_NAME)
        if st is None:
            view.add("info", "users-dir-missing", f"users directory {shown(users_dir)}: does not exist yet (the "
                     "next use of the registry makes it, mode 700)", users_dir)
        elif not stat.S_ISDIR(st.st_mode):
            kind = "a symbolic link" if stat.S_ISLNK(st.st_mode) else "not a directory"
            view.add("error", "users-dir", f"users directory {shown(users_dir)}: {kind} (opening the registry "
                     "fails)", users_dir)
        else:  # e.g. not readable by its owner
            _owner(view, users_dir, st, "users directory")
            _mode(view, users_dir, st, DIR_MODE, "users directory", dir_fd=view.dir_fd)
            view.add("error", "users-dir", f"users directory {shown(users_dir)}: cannot be listed: "
                     f"{reason(exc)}", users_dir)
        return
    try:
        st = os.fstat(users_fd)
        _owner(view, users_dir, st, "users directory")
        _mode(view, users_dir, st, DIR_MODE, "users directory", dir_fd=view.dir_fd)
        try:
            names = os.listdir(users_fd)
        except OSError as exc:
            view.add("error", "users-dir", f"users directory {shown(users_dir)}: cannot be listed: "
                     f"{reason(exc)}", users_dir)
            return
        for name in sorted(names):
            path = users_dir / name
            try:
                entry = _lstat(users_fd, name)
            except OSError as exc:
                # Listed but not looked up (users/ without search
                # permission): this entry is unknown, the others may not be.
                entries[name] = None
                view.add("error", "credential-dir", f"entry {shown(path)} of the users directory: cannot be "
                         f"examined: {reason(exc)}", path)
                continue
            if entry is None:
                continue
            entries[name] = entry
            if stat.S_ISDIR(entry.st_mode):
                checked += 1
                _owner(view, path, entry, "credential directory")
                _mode(view, path, entry, DIR_MODE, "credential directory", dir_fd=users_fd)
    finally:
        os.close(users_fd)
    view.users_dir_ok = True
    if view.errors() == errors_before:
        parts = ["users directory 700"] + (["registry file 600"] if registry_present else [])
        parts.append(f"{checked} credential director{'ies' if checked != 1 else 'y'} 700")
        view.add("ok", "modes", f"modes and owner: {', '.join(parts)}, owned by {_user(view.uid)}",
                 view.config_dir)


# --- credential directories against users ----------------------------------

def _credential_dirs(view: _View) -> None:
    users_dir = view.config_dir / USERS_NAME
    entries = view.users_entries
    ids = [user_id for _, user_id, _ in view.records if user_id is not None]
    problems = 0
    for user_id in dict.fromkeys(ids):
        path = users_dir / user_id
        entry = entries.get(user_id)
        if entry is None:
            if user_id in entries:
                problems += 1  # there, but it could not be examined: a finding already
            elif view.users_dir_ok or _lstat(view.dir_fd, USERS_NAME) is None:
                problems += 1
                view.add("info", "user-without-credential-dir", f"user {user_id}: no credential directory "
                         f"{shown(path)} (made again at the user's next sign-in)", path, user_id=user_id)
        elif stat.S_ISLNK(entry.st_mode):
            problems += 1
            view.add("error", "credential-dir", f"user {user_id}: credential directory {shown(path)} is a "
                     "symbolic link", path, user_id=user_id)
        elif not stat.S_ISDIR(entry.st_mode):
            problems += 1
            view.add("error", "credential-dir", f"user {user_id}: {shown(path)} is not a directory (this "
                     "user's sign-in fails)", path, user_id=user_id)
    known = set(ids)
    for name, entry in entries.items():
        if name in known or entry is None:
            continue
        problems += 1
        path = users_dir / name
        what = "credential directory" if stat.S_ISDIR(entry.st_mode) else "entry (not a directory)"
        view.add("info", "credential-dir-without-user", f"{what} {shown(path)}: no user in the registry (left "
                 "by remove --keep-credentials, or by hand; a later user given this id would find its "
                 "contents)", path)
    if not problems and view.users_dir_ok:
        view.add("ok", "credential-dirs", f"credential directories: one per user ({len(known)})", users_dir)


# --- temporary files of saves ----------------------------------------------

def _temp_files(view: _View) -> None:
    try:
        names = sorted(n for n in os.listdir(view.dir_fd) if n.startswith(TEMP_PREFIX))
    except OSError as exc:
        view.add("error", "temp-file", f"configuration directory {shown(view.config_dir)}: cannot be listed: "
                 f"{reason(exc)}", view.config_dir)
        return
    if not names:
        view.add("ok", "temp-files", "temporary files: none left by a save", view.config_dir)
        return
    # A writer makes its temporary file only once it holds the lock: with
    # no lock file there is no writer in a save.
    free = view.lock_state in ("held", "made", "absent")
    held = view.lock_state in ("held", "made")
    now = time.time()
    for name in names:
        path = view.config_dir / name
        try:
            st = _lstat(view.dir_fd, name)
        except OSError as exc:
            view.add("error", "temp-file", f"temporary file {shown(path)}: cannot be examined: {reason(exc)}",
                     path)
            continue
        if st is None:
            continue  # renamed or removed since the listing
        age = _temp_age(name, st, now)
        details: dict[str, object] = {"age_seconds": round(age, 3)}
        label = f"temporary file {shown(path)} (age {age_text(age)})"
        if not stat.S_ISREG(st.st_mode):
            view.add("error", "temp-file", f"{label}: not a regular file (--fix leaves it)", path, **details)
            continue
        old = age >= TEMP_FILE_MIN_AGE
        if not free and not old:
            view.add("info", "temp-file", f"{label}: maybe the save of the writer that holds the lock",
                     path, **details)
            continue
        # Held now, or (no lock file) --fix would make it and hold it.
        removable = old or view.fs_kind == "local"
        if view.fix and held and removable:
            try:
                os.unlink(name, dir_fd=view.dir_fd)
            except FileNotFoundError:
                continue
            except OSError as exc:
                view.add("error", "temp-file", f"{label}: left by a save; cannot remove it: {reason(exc)}",
                         path, **details)
                continue
            view.add("fixed", "temp-file", f"{label}: left by a save; removed", path, **details)
            continue
        if not free:
            advice = "--fix removes it once it can take the write lock"
        elif removable:
            advice = "--fix removes it"
        else:
            advice = (f"on this file system --fix removes it once it is {TEMP_FILE_MIN_AGE / 60:.0f} min old "
                      "(a writer whose lock was lost may still be using it)")
        view.add("error", "temp-file", f"{label}: left by a save ({advice})", path, **details)


def _temp_age(name: str, st: os.stat_result, now: float) -> float:
    """Seconds since the file was last written: the younger of its name's time and its modification time."""
    latest = st.st_mtime
    suffix = name[len(TEMP_PREFIX):]
    # ASCII digits only: str.isdigit() also accepts e.g. '²', which int() refuses.
    if suffix.isascii() and suffix.isdigit() and len(suffix) < 30:
        latest = max(latest, int(suffix) / 1e9)
    return now - latest


# --- the lock and the file system ------------------------------------------

def _take_lock(lock: _WriteLock, *, create: bool) -> str:
    """The lock's state once the check has tried to take it (see _View.lock_state)."""
    try:
        state = lock.take(create=create)
    except NotRegularFile as exc:
        return f"cannot be taken: {exc}, not a regular file (writers fail too)"
    except EntryReplaced:
        return "cannot be taken: the lock file was replaced while the check opened it (run the check again)"
    except OSError as exc:
        return f"cannot be taken: {reason(exc)} (writers fail too)"
    return "made" if create and state == "held" else state


def _lock(view: _View) -> None:
    path = view.config_dir / LOCK_NAME
    if view.lock_state == "absent":
        view.add("ok", "lock", f"write lock {shown(path)}: free (no lock file yet; the first write makes it)", path,
                 state="absent")
    elif view.lock_state == "held":
        view.add("ok", "lock", f"write lock {shown(path)}: free (taken and released)", path, state="free")
    elif view.lock_state == "made":
        view.add("ok", "lock", f"write lock {shown(path)}: free (the lock file was made by --fix, as the first "
                 "write would, to remove temporary files under the lock)", path, state="made")
    elif view.lock_state == "busy":
        view.add("error", "lock", f"write lock {shown(path)}: held by another process for more than "
                 f"{LOCK_WAIT:g} s (a writer running or stuck; the check went on without it)", path, state="held",
                 waited_seconds=LOCK_WAIT)
    else:
        view.add("error", "lock", f"write lock {shown(path)}: {view.lock_state}", path, state="error")


def _file_system(view: _View) -> None:
    view.findings.append(_file_system_finding(view.config_dir, view.fstype, view.fs_kind))


# The units, in the order of their lines.  Those under the write lock see
# users and directories as writers leave them: no writer is between its save
# and its credential directory.
_UNDER_LOCK: tuple[Callable[[_View], None], ...] = (
    _config_dir, _registry, _modes_and_owners, _credential_dirs, _temp_files,
)
_AFTER_LOCK: tuple[Callable[[_View], None], ...] = (_lock, _file_system)


def check(config_dir: Path, *, fix: bool = False) -> Report:
    """Check the configuration directory `config_dir` (repairing what is safe when `fix` is true).

    Raises UnreadableDirectory when the directory does not exist or cannot be
    listed or entered; nothing is created then, not even with `fix`.
    """
    config_dir = Path(config_dir)
    try:
        dir_fd = os.open(config_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as exc:
        raise UnreadableDirectory(config_dir, exc) from None
    try:
        try:
            config_st = os.fstat(dir_fd)
            names = os.listdir(dir_fd)
            # Listing it is not enough: looking up any entry needs search
            # permission too (a directory of mode r-- is listed, not entered).
            os.stat(".", dir_fd=dir_fd)
        except OSError as exc:
            raise UnreadableDirectory(config_dir, exc) from None
        fstype, fs_kind = file_system(config_dir)
        view = _View(config_dir, fix, dir_fd, config_st, fstype, fs_kind)
        lock = _WriteLock(dir_fd)
        # --fix makes the lock file only when it has temporary files to remove.
        create = fix and any(n.startswith(TEMP_PREFIX) for n in names) and LOCK_NAME not in names
        view.lock_state = _take_lock(lock, create=create)
        try:
            for unit in _UNDER_LOCK:
                unit(view)
        finally:
            lock.release()
        for unit in _AFTER_LOCK:
            unit(view)
        return Report(config_dir, view.findings)
    finally:
        os.close(dir_fd)


# --- helpers ---------------------------------------------------------------

def _user(uid: int) -> str:
    try:
        import pwd

        return f"uid {uid} ({pwd.getpwuid(uid).pw_name})"
    except (ImportError, KeyError):
        return f"uid {uid}"


def _and(items: Iterable[str]) -> str:
    parts = list(items)
    return ", ".join(parts[:-1]) + " and " + parts[-1] if len(parts) > 1 else "".join(parts)

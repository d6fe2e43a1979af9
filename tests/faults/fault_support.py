"""Fault injection shared by the fault tests: where each fault comes from,
how it is armed and cleared, and whether this machine can inject it."""

import contextlib
import errno
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from kelvra.mcp.mirrel import MCPMirrel

CHILD = Path(__file__).with_name("fault_child.py")
POSIX_PRELOAD = "/usr/lib/fiu/fiu_posix_preload.so"
LIBFIU = "libfiu.so.0"
# Only a bound against a hung child; a passing run takes a fraction of it.
REPLY_BOUND = 300.0

WRITERS = ("add_user", "rotate_api_key", "remove_user")
READERS = ("list_users", "verify_api_key")


# ---- where the faults come from ----------------------------------------------

def _mount_problem():
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    probe = tempfile.mkdtemp()
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            return f"cannot mount a tmpfs here: {done.stderr.strip() or done.returncode}"
        subprocess.run(["umount", probe], check=True)
        return None
    except OSError as exc:
        return f"cannot mount a tmpfs here: {exc}"
    finally:
        os.rmdir(probe)


_PROBE = """
import ctypes, errno, os, sys, tempfile
fiu = ctypes.CDLL(sys.argv[1])
fiu.fiu_enable.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint]
fiu.fiu_disable.argtypes = [ctypes.c_char_p]
assert fiu.fiu_init(0) == 0
work = tempfile.mkdtemp()
fd = os.open(os.path.join(work, "a"), os.O_WRONLY | os.O_CREAT)
calls = {"posix/io/rw/write": lambda: os.write(fd, b"x"),
         "posix/io/sync/fsync": lambda: os.fsync(fd),
         "posix/io/dir/rename": lambda: os.replace(os.path.join(work, "a"), os.path.join(work, "b"))}
missed = []
for name, call in calls.items():
    fiu.fiu_enable(name.encode(), 1, errno.EIO, 0)
    try:
        call()
        missed.append(name)
    except OSError as exc:
        if exc.errno != errno.EIO:
            missed.append(name)
    finally:
        fiu.fiu_disable(name.encode())
os.close(fd)
print(" ".join(missed) or "intercepted")
"""


def _failure_point_problem():
    if not os.path.exists(POSIX_PRELOAD):
        return f"libfiu's POSIX preload library is not installed ({POSIX_PRELOAD}: Debian package libfiu0)"
    done = subprocess.run([sys.executable, "-c", _PROBE, LIBFIU], capture_output=True, text=True,
                          env=_preload_env(), stdin=subprocess.DEVNULL, timeout=REPLY_BOUND)
    if done.returncode != 0 or done.stdout.strip() != "intercepted":
        return f"libfiu's preload does not intercept write/fsync/rename here: {done.stdout}{done.stderr}"
    return None


def _preload_env():
    env = dict(os.environ)
    env["LD_PRELOAD"] = POSIX_PRELOAD
    return env


@contextlib.contextmanager
def _tmpfs(tmp_path, size):
    point = tmp_path / "mnt"
    point.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=755", "tmpfs", str(point)], check=True)
    try:
        yield point
    finally:
        if subprocess.run(["umount", str(point)]).returncode != 0:
            subprocess.run(["umount", "-l", str(point)])


class Fault:
    """One way of making the file system fail; the base class injects nothing."""

    errno = 0
    requires = None        # "mount", "root" or "failure point": checked before the test runs
    large_registry = False

    def place(self, tmp_path):
        return contextlib.nullcontext(tmp_path)

    def prepared(self, base_dir):
        """Called once the registry is seeded."""

    def arm(self, base_dir):
        pass

    def clear(self, base_dir):
        pass

    def child_config(self):
        return {"child_fault": None}

    def child_env(self):
        return None


class DiskFull(Fault):
    """A small tmpfs holding a large registry, the rest taken by a filler file
    so that `free` bytes stay free: none at all, or less than the new copy of
    the registry needs (the new copy is partly written before it fails)."""

    errno = errno.ENOSPC
    requires = "mount"
    large_registry = True

    def __init__(self, free):
        self.free = free

    def place(self, tmp_path):
        return _tmpfs(tmp_path, "256k")

    def arm(self, base_dir):
        filler = base_dir.parent / "filler"
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError as exc:
                assert exc.errno == errno.ENOSPC
            if self.free:
                f.truncate(max(0, f.tell() - self.free))
        if self.free:
            assert 0 < shutil.disk_usage(base_dir).free < (base_dir / "mcp_users.json").stat().st_size

    def clear(self, base_dir):
        (base_dir.parent / "filler").unlink()


class ReadOnlyRemount(Fault):
    errno = errno.EROFS
    requires = "mount"

    def place(self, tmp_path):
        return _tmpfs(tmp_path, "1m")

    def arm(self, base_dir):
        subprocess.run(["mount", "-o", "remount,ro", str(base_dir.parent)], check=True)

    def clear(self, base_dir):
        subprocess.run(["mount", "-o", "remount,rw", str(base_dir.parent)], check=True)


class DescriptorsExhausted(Fault):
    """A low RLIMIT_NOFILE with descriptors opened up to it in the child;
    with one spare the write lock is taken before the next open fails."""

    errno = errno.EMFILE

    def __init__(self, spare):
        self.spare = spare

    def child_config(self):
        return {"child_fault": "descriptors", "spare": self.spare}


class ReadOnlyDirectory(Fault):
    """The child drops to an unprivileged uid that owns the configuration
    directory, which is then made read-only (mode 500)."""

    errno = errno.EACCES
    requires = "root"

    def __init__(self):
        user = pwd.getpwnam("nobody")
        self.ids = (user.pw_uid, user.pw_gid)

    @contextlib.contextmanager
    def place(self, tmp_path):
        # Outside tmp_path, whose owner-only parents the unprivileged user
        # could not pass through.
        where = Path(tempfile.mkdtemp(prefix="kelvra-faults-"))
        where.chmod(0o755)
        try:
            yield where
        finally:
            shutil.rmtree(where)

    def prepared(self, base_dir):
        for root, dirs, files in os.walk(base_dir):
            for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                os.chown(name, *self.ids)

    def arm(self, base_dir):
        base_dir.chmod(0o500)

    def clear(self, base_dir):
        base_dir.chmod(0o700)

    def child_config(self):
        return {"child_fault": None, "drop_to": self.ids}


class FailurePoint(Fault):
    """EIO from one C library function, through libfiu's POSIX preload; the
    child enables the failure point only around the operation."""

    errno = errno.EIO
    requires = "failure point"

    def __init__(self, point):
        self.point = point

    def child_config(self):
        return {"child_fault": "failure_point", "point": self.point, "libfiu": LIBFIU}

    def child_env(self):
        return _preload_env()


FAULTS = {
    "ENOSPC-full": DiskFull(free=0),
    "ENOSPC-new-copy-does-not-fit": DiskFull(free=16 * 1024),
    "EROFS": ReadOnlyRemount(),
    "EMFILE": DescriptorsExhausted(spare=0),
    "EMFILE-lock-taken": DescriptorsExhausted(spare=1),
    "EACCES": ReadOnlyDirectory(),
    "EIO-write": FailurePoint("posix/io/rw/write"),
    "EIO-fsync": FailurePoint("posix/io/sync/fsync"),
    "EIO-rename": FailurePoint("posix/io/dir/rename"),
    "EIO-read": FailurePoint("posix/io/rw/read,posix/io/rw/pread"),
}

_problems = {}


def problem(requirement):
    """Why a requirement cannot be met here (None when it can); asked once."""
    if requirement not in _problems:
        if requirement == "mount":
            _problems[requirement] = _mount_problem()
        elif requirement == "root":
            _problems[requirement] = None if os.geteuid() == 0 else "dropping to an unprivileged uid needs root"
        elif requirement == "failure point":
            _problems[requirement] = _failure_point_problem()
        else:
            _problems[requirement] = None
    return _problems[requirement]


def snapshot(base_dir):
    """Every entry below the configuration directory, with the bytes of files."""
    entries = {}
    for path in sorted(base_dir.rglob("*")):
        entries[str(path.relative_to(base_dir))] = path.read_bytes() if path.is_file() else "dir"
    return entries


def seed(base_dir, large):
    store = MCPMirrel(base_dir)
    users = [store.add_user(("record of a large registry " * 80) if large else f"user {n}")
             for n in range(16 if large else 3)]
    return users[0]


def errno_class(number):
    return type(OSError(number, "")).__name__


@contextlib.contextmanager
def registry_for(fault, tmp_path):
    """A seeded configuration directory where `fault` can be armed, and the
    first seeded user; skips the test when this machine cannot inject it."""
    if fault.requires and (reason := problem(fault.requires)):
        pytest.skip(reason)
    with fault.place(tmp_path) as where:
        base_dir = where / "cfg"
        user = seed(base_dir, fault.large_registry)
        fault.prepared(base_dir)
        yield base_dir, user

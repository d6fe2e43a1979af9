"""One registry operation under one injected fault, in a process of its own.

Started by test_file_system_faults.py with a JSON configuration as its only
argument.  It talks to the test over its standard streams, one JSON object
per line, and waits for a "go" line between the steps so that the test can
inject and clear faults that live outside this process (mounts, modes):

    -> {"ready": ...}        the store is open; the test now arms its fault
    <- go
    -> {"outcome": ...}      the operation ran under the fault (this process
                             arms and disarms its own faults around it); the
                             test now looks at the directory and clears its fault
    <- go
    -> {"retry": ...}        the same operation, with the fault gone

Nothing is written to standard output while a fault is armed: with a failure
point on write() it would be the output that fails.

With "argv" in the configuration it runs the operator tool instead, its
fault armed around the whole command ("once": a failure point fails only the
first call it covers, so that a failing write() leaves the tool its message).
"""

import contextlib
import ctypes
import errno
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

from kelvra.mcp import users
from kelvra.mcp.mirrel import MCPMirrel

CONFIG = json.loads(sys.argv[1])

OPERATIONS = {
    "add_user": lambda store: store.add_user("added under a fault"),
    "rotate_api_key": lambda store: store.rotate_api_key(CONFIG["user_id"]),
    "remove_user": lambda store: store.remove_user(CONFIG["user_id"]),
    "list_users": lambda store: store.list_users(),
    "verify_api_key": lambda store: store.verify_api_key(CONFIG["api_key"]),
}


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def wait_for_go():
    line = sys.stdin.readline()
    if line != "go\n":
        raise SystemExit(f"fault child: expected 'go', got {line!r}")


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def describe(exc):
    if exc is None:
        return None
    described = {"type": type(exc).__name__, "message": str(exc)}
    if isinstance(exc, OSError):
        described.update(errno=exc.errno, filename=None if exc.filename is None else os.fsdecode(exc.filename))
    return described


def run(operation, store):
    try:
        operation(store)
    except Exception as exc:  # reported to the test, which judges it
        return exc
    return None


def warm_up():
    """Every operation once on a scratch directory: whatever the interpreter
    loads lazily is loaded (and its descriptors settled) before the fault,
    and before this process gives up its privileges."""
    scratch = tempfile.mkdtemp()
    try:
        store = MCPMirrel(scratch)
        created = store.add_user("")
        store.verify_api_key(created["api_key"])
        store.list_users()
        store.rotate_api_key(created["user_id"])
        store.remove_user(created["user_id"])
    finally:
        shutil.rmtree(scratch)


@contextlib.contextmanager
def descriptors_exhausted(spare):
    """A low RLIMIT_NOFILE with descriptors opened up to it, less `spare`."""
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    fillers = []
    highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 16, saved[1]))
    try:
        while True:
            try:
                fillers.append(os.open(os.devnull, os.O_RDONLY))
            except OSError as exc:
                if exc.errno != errno.EMFILE:
                    raise
                break
        for _ in range(spare):
            os.close(fillers.pop())
        yield
    finally:
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, saved)


@contextlib.contextmanager
def failure_point(name, error, once):
    """A failure point of the preloaded POSIX wrappers, enabled only here."""
    fiu = ctypes.CDLL(CONFIG["libfiu"])
    fiu.fiu_enable.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint]
    fiu.fiu_disable.argtypes = [ctypes.c_char_p]
    names = name.split(",")  # one call, reached through several functions (read, pread)
    if fiu.fiu_init(0) != 0:
        raise SystemExit(f"fault child: cannot enable {name}")
    for one in names:
        if fiu.fiu_enable(one.encode(), 1, error, 1 if once else 0) != 0:
            raise SystemExit(f"fault child: cannot enable {one}")
    try:
        yield
    finally:
        for one in names:
            fiu.fiu_disable(one.encode())


def armed(once=False):
    kind = CONFIG["child_fault"]
    if kind == "descriptors":
        return descriptors_exhausted(CONFIG["spare"])
    if kind == "failure_point":
        return failure_point(CONFIG["point"], errno.EIO, once)
    return contextlib.nullcontext()


def lock_is_free(lock_path):
    """Whether another process gets the write lock at once."""
    done = subprocess.run(["flock", "--nonblock", "--conflict-exit-code", "75", lock_path, "true"],
                          stdin=subprocess.DEVNULL, capture_output=True)
    return done.returncode == 0


def main():
    warm_up()
    if CONFIG.get("drop_to"):
        uid, gid = CONFIG["drop_to"]
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    if "argv" in CONFIG:
        with armed(once=CONFIG.get("once", False)):
            status = users.main(CONFIG["argv"])
        raise SystemExit(status)
    operation = OPERATIONS[CONFIG["operation"]]
    store = MCPMirrel(CONFIG["base_dir"])
    send({"ready": True, "uid": os.geteuid()})
    wait_for_go()

    before = open_descriptors()
    with armed():
        error = run(operation, store)
    after = open_descriptors()
    send({"outcome": describe(error), "descriptors": [before, after], "lock_free": lock_is_free(store.lock_path)})
    wait_for_go()

    send({"retry": describe(run(operation, store))})


if __name__ == "__main__":
    main()

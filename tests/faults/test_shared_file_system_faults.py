"""Passing faults of a shared file system, injected on a local directory.

A file system shared between hosts answers a few calls in ways a local one
never does: a create that says the file exists while this client does not
see it yet, a mkdir that says "exists" while no directory is there, a read
that fails with ESTALE because the file was replaced between its look-up and
its reading.  None of them means something is wrong; each must cost a retry,
not a failed operation.  A fault that persists must still end in the error,
at once.

The faults come from a preload library of the tests' own (name_faults.c,
built here with the system's C compiler): it fails one call on one file by
name, switched by libfiu's control calls in the child process.  Each case
runs once through the fast paths (a plain MCPMirrel) and once through the
general path (a subclass, which the fast paths decline).
"""

import errno
import fcntl
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from kelvra.mcp.mirrel import MCPMirrel

SOURCE = Path(__file__).with_name("name_faults.c")
BOUND = 120.0  # a bound against a hung child only

CHILD = r"""
import ctypes, glob, json, os, sys
from kelvra.mcp.mirrel import MCPMirrel

config = json.loads(sys.argv[1])

class General(MCPMirrel):
    pass

def store():
    return (General if config["general"] else MCPMirrel)(config["base_dir"])

fiu = ctypes.CDLL("libfiu.so.0")
fiu.fiu_enable.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint]
fiu.fiu_disable.argtypes = [ctypes.c_char_p]
assert fiu.fiu_init(0) == 0
operations = {
    "construct": lambda: store(),
    "verify_api_key": lambda: store().verify_api_key(config["api_key"]).user_id,
    "list_users": lambda: len(store().list_users()),
    "add_user": lambda: store().add_user("added")["user_id"],
    "rotate_api_key": lambda: store().rotate_api_key(config["user_id"])["user_id"],
}
def run():
    try:
        operations[config["operation"]]()
    except OSError as exc:
        return [type(exc).__name__, exc.errno, *([exc.strerror] if config.get("messages") else [])]
    return None

def temporary_files():
    return len(glob.glob(os.path.join(config["base_dir"], "mcp_users.tmp-*")))

faults = ctypes.CDLL(config["preload"])
faults.name_faults_fail_times.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
for name, number, times in config["points"]:
    if times is None:
        assert fiu.fiu_enable(name.encode(), 1, number, 0) == 0, name
    else:
        assert faults.name_faults_fail_times(name.encode(), number, times) == 0, name
try:
    outcomes = [run()]
finally:
    for name, _, _ in config["points"]:
        fiu.fiu_disable(name.encode())
left = [temporary_files()]
if config.get("again"):
    outcomes.append(run())
    left.append(temporary_files())
print(json.dumps({"outcomes": outcomes, "left": left}))
"""


@pytest.fixture(scope="module")
def preload(tmp_path_factory):
    """The preload library, built for this run."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        pytest.skip("no C compiler to build the fault library")
    if not os.path.exists("/usr/include/fiu.h"):
        pytest.skip("libfiu's headers are not installed (Debian package libfiu-dev)")
    out = tmp_path_factory.mktemp("preload") / "name_faults.so"
    done = subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(out), str(SOURCE), "-lfiu", "-ldl"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=BOUND)
    if done.returncode != 0:
        pytest.skip(f"the fault library does not build here: {done.stderr.strip()}")
    return out


def run_child(preload, config, temporary_files=False):
    """The outcome of each run in the child; with `temporary_files`, also how
    many temporary files stood in the directory after each."""
    env = dict(os.environ)
    # The sanitizer's runtime, when present, must stay first.
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(preload)]))
    config = {**config, "preload": str(preload)}
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(config)], capture_output=True, text=True,
                          env=env, stdin=subprocess.DEVNULL, timeout=BOUND, cwd="/")
    assert done.returncode == 0, done.stderr
    reply = json.loads(done.stdout.splitlines()[-1])
    outcomes = reply["outcomes"] if config.get("again") else reply["outcomes"][0]
    return (outcomes, reply["left"]) if temporary_files else outcomes


@pytest.fixture
def registry(tmp_path):
    store = MCPMirrel(tmp_path / "cfg")
    first = store.add_user("first")
    store.add_user("second")
    return store, first


ONCE, ALWAYS = 1, None

# (case, operation, failure points as (point, errno), what to prepare): each
# fault once (the operation succeeds), and always (its error).
CASES = [
    # The lock file's create answers "exists" (the file is missing at first).
    ("lock-exists", "add_user", [("name/open/.mcp_users.lock", errno.EEXIST)], "no lock file"),
    # mkdir answers "exists" and makes nothing: users/ at construction, the
    # credential directory at verification.
    ("users-dir-phantom", "construct", [("name/mkdir/users", errno.EEXIST)], "fresh directory"),
    ("credential-dir-phantom", "verify_api_key", [("name/mkdir/{user_id}", errno.EEXIST)], "no credential dir"),
    # The directory vanishes again between mkdir and the change of its bits.
    ("users-dir-gone", "construct", [("name/chmod/users", errno.ENOENT)], "fresh directory"),
    # The registry was replaced under the reader: at open, at read.
    *((f"stale-{call}-{op}", op, [(f"name/{call}/mcp_users.json", errno.ESTALE)], None)
      for call in ("open", "read") for op in ("verify_api_key", "list_users", "rotate_api_key")),
]


def prepare(base_dir, what, user_id):
    if what == "no lock file":
        (base_dir / ".mcp_users.lock").unlink(missing_ok=True)
    elif what == "fresh directory":
        shutil.rmtree(base_dir)
    elif what == "no credential dir":
        (base_dir / "users" / user_id).rmdir()


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
@pytest.mark.parametrize("case, operation, points, what", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("times", [ONCE, ALWAYS], ids=["once", "always"])
def test_passing_fault_is_retried_and_a_lasting_one_reported(preload, registry, case, operation, points, what,
                                                             times, general):
    once = times == ONCE
    store, first = registry
    base_dir = store.base_dir
    prepare(base_dir, what, first["user_id"])
    before = (base_dir / "mcp_users.json").read_bytes() if base_dir.exists() else None
    config = {"base_dir": str(base_dir), "operation": operation, "general": general,
              "api_key": first["api_key"], "user_id": first["user_id"],
              "points": [(p.format(**first), number, times) for p, number in points]}
    outcome = run_child(preload, config)
    number = points[0][1]
    if once:
        assert outcome is None, outcome
    else:
        assert outcome == [type(OSError(number, "")).__name__, number]
    if what in ("fresh directory", "no credential dir") and once:
        made = base_dir / "users" / (first["user_id"] if what == "no credential dir" else "")
        assert stat.S_IMODE(made.stat().st_mode) == 0o700
    if operation == "add_user" and once:
        assert len(MCPMirrel(base_dir).list_users()) == 3
    if operation == "rotate_api_key" and not once:
        assert (base_dir / "mcp_users.json").read_bytes() == before
    assert not list(base_dir.glob("mcp_users.tmp-*"))


STALE_IN_A_ROW = [("name/open/mcp_users.json", errno.ESTALE, 2), ("name/read/mcp_users.json", errno.ESTALE, 2)]
IN_A_ROW = [
    ("verify_api_key", STALE_IN_A_ROW, None),
    ("list_users", STALE_IN_A_ROW, None),
    ("rotate_api_key", STALE_IN_A_ROW, None),
    ("verify_api_key", [("name/mkdir/{user_id}", errno.EEXIST, 3)], "no credential dir"),
    ("add_user", [("name/open/.mcp_users.lock", errno.EEXIST, 3)], "no lock file"),
]


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
@pytest.mark.parametrize("operation, points, what", IN_A_ROW, ids=[f"{op}-{p[0][0]}" for op, p, _ in IN_A_ROW])
def test_passing_faults_in_a_row_are_retried(preload, registry, operation, points, what, general):
    # More than the retries a fast path's fallback to the general path gives
    # by accident.
    store, first = registry
    prepare(store.base_dir, what, first["user_id"])
    config = {"base_dir": str(store.base_dir), "operation": operation, "general": general,
              "api_key": first["api_key"], "user_id": first["user_id"],
              "points": [(p.format(**first), number, times) for p, number, times in points]}
    assert run_child(preload, config) is None


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
def test_temporary_file_left_by_a_cut_save_goes_with_the_next_save(preload, registry, general):
    # A save cut by an outage: the rename fails, and so does the removal of
    # the temporary file.  The same process's next successful save removes
    # it.  Temporary files of other processes are never touched: another
    # writer may still be at work on its own.
    store, first = registry
    base_dir = store.base_dir
    foreign = base_dir / "mcp_users.tmp-0"
    foreign.write_text("another writer's")
    config = {"base_dir": str(base_dir), "operation": "add_user", "general": general,
              "api_key": first["api_key"], "user_id": first["user_id"],
              "points": [("name/rename/mcp_users.tmp-*", errno.EIO, ONCE),
                         ("name/unlink/mcp_users.tmp-*", errno.EIO, ONCE)]}
    assert run_child(preload, config) == ["OSError", errno.EIO]
    left_by_ended_process = set(base_dir.glob("mcp_users.tmp-*")) - {foreign}
    assert len(left_by_ended_process) == 1

    config["again"] = True
    assert run_child(preload, config) == [["OSError", errno.EIO], None]
    assert set(base_dir.glob("mcp_users.tmp-*")) == {foreign, *left_by_ended_process}
    assert foreign.read_text() == "another writer's"
    assert len(MCPMirrel(base_dir).list_users()) == 3


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
@pytest.mark.parametrize("removal, left", [("at once", [0, 0]), ("by the next save", [1, 0])])
def test_a_create_made_but_answered_with_a_failure_leaves_no_temporary_file(preload, registry, removal, left,
                                                                          general):
    # The file server made the temporary file and restarted before it
    # answered: the create fails with ENOTCONN while the file stands.  The
    # save removes it all the same; when that removal fails too (the server
    # is still down), the same process's next successful save does.
    store, first = registry
    base_dir = store.base_dir
    points = [("name/lost-create/mcp_users.tmp-*", errno.ENOTCONN, ONCE)]
    if removal == "by the next save":
        points.append(("name/unlink/mcp_users.tmp-*", errno.ENOTCONN, ONCE))
    config = {"base_dir": str(base_dir), "operation": "add_user", "general": general,
              "api_key": first["api_key"], "user_id": first["user_id"], "again": True, "points": points}
    outcomes, temporary_files = run_child(preload, config, temporary_files=True)
    assert outcomes == [["OSError", errno.ENOTCONN], None]
    assert temporary_files == left
    assert len(MCPMirrel(base_dir).list_users()) == 3


NFS = ("name/nfs/.mcp_users.lock", 0, ALWAYS)  # the lock file looks like one on NFS

# How a lock that was lost shows right before the rename: taken again without
# waiting, it answers "in bad state" (a lock the file server forgot) or
# "would block" (another host has it now); on NFS a lock the server dropped
# while nobody holds it answers only a write (or its sync) through its
# descriptor, with EIO.
PROBES = {
    "relock": ([("name/relock/.mcp_users.lock", errno.EBADFD)], [("name/relock/.mcp_users.lock", errno.EWOULDBLOCK)],
               os.strerror(errno.EBADFD)),
    "nfs-write": ([NFS[:2], ("name/pwrite/.mcp_users.lock", errno.EIO)], None,
                  "a write through the lock failed: " + os.strerror(errno.EIO)),
    "nfs-sync": ([NFS[:2], ("name/fsync/.mcp_users.lock", errno.EIO)], None,
                 "a write through the lock failed: " + os.strerror(errno.EIO)),
}


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
@pytest.mark.parametrize("operation", ["add_user", "rotate_api_key"])
@pytest.mark.parametrize("probe", PROBES)
def test_a_lock_lost_before_the_rename_stops_the_save(preload, registry, operation, general, probe):
    # The writer asks right before its rename whether it still holds the
    # lock.  Nothing is renamed, the temporary file is gone, the error says
    # the lock was lost, and the next write succeeds.
    once, always, reason = PROBES[probe]
    always = always or once
    store, first = registry
    base_dir = store.base_dir
    before = (base_dir / "mcp_users.json").read_bytes()
    config = {"base_dir": str(base_dir), "operation": operation, "general": general,
              "api_key": first["api_key"], "user_id": first["user_id"], "again": True, "messages": True,
              "points": [(point, number, ALWAYS if point == NFS[0] else ONCE) for point, number in once]}
    message = f"the registry's write lock was lost before the save ({reason}); the registry was not replaced"
    assert run_child(preload, config) == [["OSError", errno.ENOLCK, message], None]
    users = MCPMirrel(base_dir).list_users()
    assert len(users) == (3 if operation == "add_user" else 2)
    assert (base_dir / "mcp_users.json").read_bytes() != before  # the second write landed
    assert not list(base_dir.glob("mcp_users.tmp-*"))

    config = {**config, "again": False, "points": [(point, number, ALWAYS) for point, number in always]}
    before = (base_dir / "mcp_users.json").read_bytes()
    assert run_child(preload, config)[:2] == ["OSError", errno.ENOLCK]
    assert (base_dir / "mcp_users.json").read_bytes() == before
    assert not list(base_dir.glob("mcp_users.tmp-*"))


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
@pytest.mark.parametrize("nfs", [False, True], ids=["local", "nfs"])
def test_the_lock_is_waited_for_without_blocking_only_on_nfs(preload, registry, general, nfs):
    # A blocked lock on NFS is not woken by its release: there the writer
    # polls (attempts without waiting), elsewhere it blocks.  A lock call
    # that would block fails here, so each path shows which it made; on NFS
    # the write also goes through the lock file (one byte) before the rename.
    store, first = registry
    base_dir = store.base_dir
    (base_dir / ".mcp_users.lock").write_bytes(b"")
    config = {"base_dir": str(base_dir), "operation": "add_user", "general": general,
              "points": [("name/blocking-lock/.mcp_users.lock", errno.ENOLCK, ALWAYS), *([NFS] if nfs else [])]}
    assert run_child(preload, config) == (None if nfs else ["OSError", errno.ENOLCK])
    assert len(MCPMirrel(base_dir).list_users()) == (3 if nfs else 2)
    assert (base_dir / ".mcp_users.lock").stat().st_size == (1 if nfs else 0)


WAITER = r"""
import ctypes, signal, sys
from kelvra.mcp.mirrel import MCPMirrel

# Started from a shell's background job, SIGINT comes ignored: take it back.
signal.signal(signal.SIGINT, signal.default_int_handler)

class General(MCPMirrel):
    pass

base_dir, general = sys.argv[1], sys.argv[2] == "general"
fiu = ctypes.CDLL("libfiu.so.0")
fiu.fiu_enable.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint]
assert fiu.fiu_init(0) == 0
assert fiu.fiu_enable(b"name/nfs/.mcp_users.lock", 1, None, 0) == 0
assert fiu.fiu_enable(b"name/blocking-lock/.mcp_users.lock", 1, 37, 0) == 0  # ENOLCK
store = (General if general else MCPMirrel)(base_dir)
print("waiting", flush=True)
try:
    store.add_user("waited")
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("added", flush=True)
"""


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
@pytest.mark.parametrize("end", ["release", "interrupt"])
def test_a_writer_polling_for_the_lock_gets_it_or_its_interrupt(preload, registry, general, end):
    # On NFS the writer waits for a held lock by attempts without waiting
    # and pauses between them: it takes the lock once the holder lets it go,
    # and a Ctrl-C while it waits reaches the caller as KeyboardInterrupt
    # (with the lock still held by the other writer, and nothing written).
    store, first = registry
    base_dir = store.base_dir
    env = {**os.environ, "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(preload)]))}
    with open(base_dir / ".mcp_users.lock", "w") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        waiter = subprocess.Popen([sys.executable, "-c", WAITER, str(base_dir), "general" if general else "fast"],
                                  stdout=subprocess.PIPE, text=True, env=env, stdin=subprocess.DEVNULL, cwd="/")
        try:
            assert waiter.stdout.readline() == "waiting\n"
            # Polling now (or about to): whatever it does, it cannot take the lock.
            with pytest.raises(subprocess.TimeoutExpired):
                waiter.wait(timeout=0.5)
            assert len(MCPMirrel(base_dir).list_users()) == 2
            if end == "interrupt":
                waiter.send_signal(signal.SIGINT)
                out, _ = waiter.communicate(timeout=BOUND)
                assert out == "interrupted\n"
        except BaseException:
            waiter.kill()
            waiter.communicate(timeout=BOUND)
            raise
    if end == "release":
        out, _ = waiter.communicate(timeout=BOUND)
        assert out == "added\n"
    assert waiter.returncode == 0
    assert len(MCPMirrel(base_dir).list_users()) == (3 if end == "release" else 2)


@pytest.mark.parametrize("general", [False, True], ids=["fast", "general"])
@pytest.mark.parametrize("operation", ["add_user", "rotate_api_key"])
@pytest.mark.parametrize("calls, number", [(["unlock"], errno.EBADFD), (["unlock", "close"], errno.EBADFD),
                                           (["unlock"], errno.EIO), (["close"], errno.EBADFD)],
                         ids=["EBADFD-unlock", "EBADFD-unlock-close", "EIO-unlock", "EBADFD-close"])
def test_a_lock_forgotten_after_a_completed_write_is_not_a_failure(preload, registry, operation, general, calls,
                                                                   number):
    # After a write that completed, the unlock and the close of a lock the
    # file server forgot answer "in bad state": nothing is left to release
    # and the write stands, so the call returns, on both paths.  Any other
    # failure to unlock is reported.  (Every close of the lock file fails:
    # the general path also opens and closes it to look at it first.)
    store, first = registry
    base_dir = store.base_dir
    before = (base_dir / "mcp_users.json").read_bytes()
    config = {"base_dir": str(base_dir), "operation": operation, "general": general,
              "api_key": first["api_key"], "user_id": first["user_id"],
              "points": [(f"name/{call}/.mcp_users.lock", number, ALWAYS) for call in calls]}
    outcome = run_child(preload, config)
    assert outcome == (None if number == errno.EBADFD else [errno_name(number), number])
    assert (base_dir / "mcp_users.json").read_bytes() != before  # the write landed either way
    assert len(MCPMirrel(base_dir).list_users()) == (3 if operation == "add_user" else 2)
    with open(base_dir / ".mcp_users.lock") as lock_file:
        fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)  # nothing left locked


def errno_name(number):
    return type(OSError(number, "")).__name__

"""Writers in several processes and threads on one configuration directory."""

import contextlib
import errno
import fcntl
import json
import os
import secrets
import signal
import stat
import subprocess
import sys
import threading

import pytest

WRITER = r"""
import json, sys
from kelvra.mcp.mirrel import MCPMirrel

store = MCPMirrel(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
for i in range(int(sys.argv[2])):
    print(json.dumps(store.add_user(f"{sys.argv[3]}-{i}")), flush=True)
"""


def test_processes_adding_at_once(store):
    seed = store.add_user("seed")
    processes, per_process = 4, 15
    children = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(store.base_dir), str(per_process), f"p{n}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for n in range(processes)
    ]
    for child in children:
        assert child.stdout.readline() == "ready\n"

    done = threading.Event()
    reads, problems = [], []

    def reader():
        # Readers take no lock: each read must see a whole file, with the seed in it.
        while True:
            try:
                records = json.loads(store.path.read_text(encoding="utf-8"))
                assert seed["user_id"] in {r["user_id"] for r in records}
                assert seed["user_id"] in {u.user_id for u in store.list_users()}
                assert store.verify_api_key(seed["api_key"]).user_id == seed["user_id"]
            except Exception as exc:  # reported below
                problems.append(repr(exc))
            reads.append(1)
            if done.is_set():
                return

    thread = threading.Thread(target=reader)
    thread.start()
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    results = []
    try:
        for child in children:
            out, err = child.communicate()
            assert child.returncode == 0, err
            results += [json.loads(line) for line in out.splitlines()]
    finally:
        done.set()
        thread.join()

    assert problems == []
    assert reads
    ids = [r["user_id"] for r in results]
    assert len(ids) == processes * per_process
    assert len(set(ids) | {seed["user_id"]}) == len(ids) + 1
    records = json.loads(store.path.read_text(encoding="utf-8"))
    assert sorted(r["user_id"] for r in records) == sorted(ids + [seed["user_id"]])
    # Each process's own additions keep their order in the file.
    for n in range(processes):
        mine = [r["description"] for r in records if r["description"].startswith(f"p{n}-")]
        assert mine == [f"p{n}-{i}" for i in range(per_process)]
    for result in results:
        assert store.verify_api_key(result["api_key"]).user_id == result["user_id"]
    assert stat.S_IMODE(store.path.stat().st_mode) == 0o600
    assert [p.name for p in store.base_dir.iterdir() if p.name.startswith("mcp_users.tmp-")] == []


def test_threads_exclude_each_other(mirrel, store):
    holders = 0
    most = 0
    count = threading.Lock()

    class Probe(mirrel.MCPMirrel):
        @contextlib.contextmanager
        def _locked(self):
            nonlocal holders, most
            with super()._locked():
                with count:
                    holders += 1
                    most = max(most, holders)
                try:
                    yield
                finally:
                    with count:
                        holders -= 1

    threads, per_thread = 6, 10
    start = threading.Barrier(threads)
    results, errors = [], []

    def work(n):
        probe = Probe(store.base_dir)
        start.wait()
        try:
            for i in range(per_thread):
                results.append(probe.add_user(f"t{n}-{i}"))
                if i % 3 == 0:
                    probe.rotate_api_key(results[-1]["user_id"])
        except Exception as exc:  # reported below
            errors.append(repr(exc))

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    assert errors == []
    assert most == 1
    assert len({r["user_id"] for r in results}) == threads * per_thread
    assert sorted(u.user_id for u in store.list_users()) == sorted(r["user_id"] for r in results)


# ---- the writers' lock taken directly -----------------------------------------
#
# With nothing patched, add_user, rotate_api_key and remove_user take the
# write lock themselves (open and flock) instead of through _locked: the two
# must exclude each other, and the lock must be released and its file closed
# on every way out.

def lock_is_free(path):
    with open(path) as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


def lock_descriptors(path):
    target = os.path.realpath(path)
    return [fd for fd in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{fd}") == target]


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_writer_holds_the_lock_through_its_change(store, monkeypatch, fails):
    seen = []
    real = secrets.token_hex

    def token_hex(n):  # runs under the lock; secrets.token_hex is not one of the gate's names
        seen.append((lock_is_free(store.lock_path), len(lock_descriptors(store.lock_path))))
        if fails:
            raise LookupError("inside")
        return real(n)

    monkeypatch.setattr(secrets, "token_hex", token_hex)
    if fails:
        with pytest.raises(LookupError, match="inside"):
            store.add_user("x")
    else:
        store.add_user("x")
    assert seen == [(False, 1)]
    assert lock_is_free(store.lock_path) and lock_descriptors(store.lock_path) == []


def test_writer_waits_for_locked_and_a_signal_interrupts_the_wait(store):
    entered, release = threading.Event(), threading.Event()

    def holder():
        with store._locked():
            entered.set()
            release.wait(60)

    thread = threading.Thread(target=holder)
    thread.start()
    try:
        assert entered.wait(60)
        # A signal whose handler raises ends the wait with its error.
        def interrupt(signum, frame):
            raise TimeoutError("interrupted")

        previous = signal.signal(signal.SIGALRM, interrupt)
        main = threading.get_ident()
        timer = threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGALRM))
        try:
            timer.start()
            with pytest.raises(TimeoutError):
                store.add_user("waits")
        finally:
            timer.cancel()
            timer.join(60)
            signal.signal(signal.SIGALRM, previous)
        assert store.list_users() == []
        assert len(lock_descriptors(store.lock_path)) == 1  # the holder's only

        # Without a signal it waits until _locked is left, then goes on.
        done = []
        writer = threading.Thread(target=lambda: done.append(store.add_user("after")))
        writer.start()
        writer.join(0.3)
        assert done == [] and writer.is_alive()
        release.set()
        writer.join(60)
        assert [u.description for u in store.list_users()] == ["after"]
    finally:
        release.set()
        thread.join(60)
    assert lock_is_free(store.lock_path)


# ---- the lock file removed, renamed or replaced under a writer ----------------
#
# An operator clearing what looks like a stale lock, a restore or a sync tool
# changes the file at the lock file's name while a writer holds its lock.  The
# next writer then creates and locks a new file, and nothing excludes the two:
# a writer must confirm, once its lock is taken and again right before its
# rename, that the file it locked is still the one at the name.

class Writers:
    """Calls run in threads of their own; one started with `pause` stops
    inside its write, under the lock (in secrets.token_hex, which both paths
    call there and the fast paths do not watch), until `resume`."""

    def __init__(self, monkeypatch):
        self.inside, self.resumed = threading.Event(), threading.Event()
        self.pausing = set()
        real = secrets.token_hex

        def token_hex(n):
            if threading.get_ident() in self.pausing:
                self.inside.set()
                assert self.resumed.wait(60)
            return real(n)

        monkeypatch.setattr(secrets, "token_hex", token_hex)

    def start(self, call, pause=True):
        run = Run(call, self.pausing if pause else set())
        if pause:
            assert self.inside.wait(60)
        return run

    def resume(self):
        self.resumed.set()


class Run:
    def __init__(self, call, pausing):
        self.outcome = None

        def body():
            pausing.add(threading.get_ident())
            try:
                self.outcome = ("returned", call())
            except Exception as exc:  # judged by the test
                self.outcome = ("raised", exc)

        self.thread = threading.Thread(target=body)
        self.thread.start()

    def join(self):
        self.thread.join(60)
        assert not self.thread.is_alive()
        return self.outcome


def unlink(lock):
    lock.unlink()


def rename(lock):
    lock.rename(lock.with_name("lock.old"))


def replace(lock):
    new = os.path.join(os.path.dirname(lock), "lock.new")
    os.close(os.open(new, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC))
    os.replace(new, lock)


LOCK_FILE_CHANGES = [unlink, rename, replace]


@pytest.fixture(params=[False, True], ids=["fast", "general"])
def writer_class(request, mirrel):
    if not request.param:
        return mirrel.MCPMirrel
    return type("General", (mirrel.MCPMirrel,), {})  # a subclass: the fast paths stand aside


def descriptions(store):
    return sorted(u.description for u in store.list_users())


def temporary_files(store):
    return [p.name for p in store.base_dir.iterdir() if p.name.startswith("mcp_users.tmp-")]


@pytest.mark.parametrize("change", LOCK_FILE_CHANGES)
def test_lock_file_changed_under_a_writer_stops_its_save(mirrel, store, writer_class, monkeypatch, change):
    store.add_user("seed")
    writer = writer_class(store.base_dir)
    writers = Writers(monkeypatch)
    paused = writers.start(lambda: writer.add_user("paused"))
    change(store.lock_path)
    store.add_user("next")  # locks a new lock file: acknowledged
    writers.resume()
    kind, error = paused.join()
    assert kind == "raised" and isinstance(error, OSError), (kind, error)
    assert (error.errno, error.filename) == (errno.ENOLCK, str(store.lock_path))
    assert error.strerror.startswith("the registry's write lock was lost before the save (the lock file was ")
    assert error.strerror.endswith("); the registry was not replaced")
    assert descriptions(store) == ["next", "seed"]
    assert temporary_files(store) == []
    assert lock_is_free(store.lock_path) and lock_descriptors(store.lock_path) == []
    writer.add_user("again")  # repeated, the write starts from the registry as it is
    assert descriptions(store) == ["again", "next", "seed"]


def blocked_lock_requests():
    """This process's requests for a lock that wait for another's (/proc/locks)."""
    with open("/proc/locks") as f:
        return [line for line in f if "->" in line and f" {os.getpid()} " in line]


def wait_until(condition, what):
    for _ in range(6000):
        if condition():
            return
        threading.Event().wait(0.01)
    pytest.fail(f"waited 60 s for {what}")


@pytest.mark.parametrize("change", LOCK_FILE_CHANGES)
def test_writer_whose_lock_file_changed_while_it_waited_locks_the_new_one(store, writer_class, monkeypatch,
                                                                          change):
    # The writer waits for a lock held elsewhere; meanwhile the lock file is
    # changed and the next writer locks the new file and is still at work
    # when the old lock is released.  The waiting writer must not go on under
    # the old lock: it locks the new file, waits for that writer, and both
    # writes stand.
    store.add_user("seed")
    writer = writer_class(store.base_dir)
    writers = Writers(monkeypatch)
    holder = os.open(store.lock_path, os.O_WRONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        waiting = writers.start(lambda: writer.add_user("waited"), pause=False)
        wait_until(blocked_lock_requests, "the writer to wait for the lock")
        change(store.lock_path)
        paused = writers.start(lambda: store.add_user("next"))
    finally:
        os.close(holder)  # the old lock released
    wait_until(lambda: not waiting.thread.is_alive() or blocked_lock_requests(),
               "the writer to finish or to wait for the new lock")
    went_on = waiting.outcome
    writers.resume()
    assert paused.join()[0] == "returned"
    assert waiting.join()[0] == "returned", waiting.outcome
    assert went_on is None, f"the writer went on under the old lock: {went_on}"
    assert descriptions(store) == ["next", "seed", "waited"]
    assert lock_is_free(store.lock_path) and lock_descriptors(store.lock_path) == []


@pytest.mark.parametrize("replaced, outcome", [(1, "returned"), (None, "raised")], ids=["once", "every time"])
def test_lock_file_replaced_each_time_it_is_locked(mirrel, store, replaced, outcome):
    # A lock file whose name names another file each time it has been locked
    # is locked again, a bounded number of times.
    opened = []

    class Replacing(type(store.lock_path)):
        def open(self, *args, **kwargs):
            lock_file = super().open(*args, **kwargs)
            opened.append(lock_file)
            if replaced is None or len(opened) <= replaced:
                replace(self)
            return lock_file

    general = type("General", (mirrel.MCPMirrel,), {})(store.base_dir)
    general.lock_path = Replacing(store.lock_path)
    try:
        result = ("returned", general.add_user("replaced"))
    except OSError as exc:
        result = ("raised", exc)
    assert result[0] == outcome
    assert all(lock_file.closed for lock_file in opened)
    assert lock_is_free(store.lock_path)
    if outcome == "returned":
        assert len(opened) == 2 and descriptions(store) == ["replaced"]
    else:
        assert len(opened) == 5 and store.list_users() == []
        assert (result[1].errno, result[1].filename) == (errno.ENOLCK, str(store.lock_path))
        assert result[1].strerror == ("the registry's write lock could not be taken "
                                      "(the lock file was replaced, 5 times in a row)")

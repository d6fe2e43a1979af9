"""Writers in several processes and threads on one configuration directory."""

import contextlib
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

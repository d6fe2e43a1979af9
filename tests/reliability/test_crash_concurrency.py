"""Writers at once, readers meanwhile, and writers killed mid-operation.

- Several processes add, rotate and remove users on one directory at the same
  time: no update is lost (the final file holds exactly what the successful
  calls imply, every current key verifies, every replaced key does not), and
  readers running meanwhile never see a torn or missing registry.
- A writer killed with SIGKILL at arbitrary moments, many times over, always
  leaves a registry that parses, holds every change that was reported done,
  and a lock that the next writer gets at once.
- Threads of one process exclude each other through the lock just as
  processes do.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import threading

import pytest

from kelvra.mcp import mirrel

HANG_GUARD = 300  # seconds; only ever reached if something hangs


def key_hash(key: str) -> str:
    return "sha256:" + hashlib.sha256(key.encode()).hexdigest()


def spawn(code: str, *args: str, stdin=subprocess.PIPE) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", code, *args],
        stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def records(store) -> list[dict]:
    return json.loads(store.path.read_text(encoding="utf-8"))


# ---- several writer processes, readers meanwhile ------------------------------------

WRITER = r"""
import json, random, sys
from kelvra.mcp.mirrel import MCPMirrel

base, tag, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
store = MCPMirrel(base)
rnd = random.Random(seed)
mine = {}  # this writer's users and their current keys
print("ready", flush=True)
sys.stdin.readline()
for i in range(count):
    roll = rnd.random()
    if not mine or roll < 0.4:
        r = store.add_user(f"{tag}-{i}")
        mine[r["user_id"]] = r["api_key"]
        step = ["add", r["user_id"], r["api_key"]]
    elif roll < 0.75:
        user_id = rnd.choice(sorted(mine))
        r = store.rotate_api_key(user_id)
        step = ["rotate", user_id, r["api_key"], mine[user_id]]
        mine[user_id] = r["api_key"]
    else:
        user_id = rnd.choice(sorted(mine))
        step = ["remove", user_id, store.remove_user(user_id), mine.pop(user_id)]
    print(json.dumps(step), flush=True)
"""

READER = r"""
import json, sys, threading
from kelvra.mcp.mirrel import MCPMirrel

store = MCPMirrel(sys.argv[1])
seed_id, seed_key = sys.argv[2], sys.argv[3]
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
reads, problems = 0, []
print("ready", flush=True)
while not stop.is_set() or reads == 0:
    try:
        raw = store.path.read_bytes()  # the file itself, as any reader sees it
        ids = {r["user_id"] for r in json.loads(raw)}
        assert seed_id in ids, "seed user missing from a whole read"
        assert seed_id in {u.user_id for u in store.list_users()}, "list_users lost the seed user"
        user = store.verify_api_key(seed_key)
        assert user is not None and user.user_id == seed_id, f"seed key verified as {user!r}"
    except Exception as exc:
        problems.append(f"{type(exc).__name__}: {exc}"[:300])
    reads += 1
print(json.dumps({"reads": reads, "problems": problems[:10], "problem_count": len(problems)}), flush=True)
"""


def test_writers_at_once_lose_nothing_and_readers_see_whole_files(tmp_path):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    seed = store.add_user("seed")
    writers, per_writer = 4, 40

    readers = [spawn(READER, str(store.base_dir), seed["user_id"], seed["api_key"]) for _ in range(2)]
    children = [
        spawn(WRITER, str(store.base_dir), f"w{n}", str(per_writer), str(1000 + n)) for n in range(writers)
    ]
    for child in readers + children:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
    for child in children:  # all start at once
        child.stdin.write("go\n")
        child.stdin.flush()

    steps = []
    for n, child in enumerate(children):
        out, err = child.communicate(timeout=HANG_GUARD)
        assert child.returncode == 0, f"writer {n} failed:\n{err}"
        steps += [json.loads(line) for line in out.splitlines()]
    reports = []
    for reader in readers:
        out, err = reader.communicate("", timeout=HANG_GUARD)
        assert reader.returncode == 0, err
        reports.append(json.loads(out.splitlines()[-1]))

    # What the successful calls imply.
    current = {seed["user_id"]: seed["api_key"]}
    replaced = []
    for step in steps:
        if step[0] == "add":
            current[step[1]] = step[2]
        elif step[0] == "rotate":
            current[step[1]] = step[2]
            replaced.append(step[3])
        else:
            assert step[2] is True, f"remove_user of a live user returned {step[2]!r}"
            del current[step[1]]
            replaced.append(step[3])
    assert len(steps) == writers * per_writer

    final = records(store)
    assert [r["user_id"] for r in final].count(seed["user_id"]) == 1
    assert sorted(r["user_id"] for r in final) == sorted(current), "the registry does not hold what the calls imply"
    assert {r["user_id"]: r["api_key_hash"] for r in final} == {u: key_hash(k) for u, k in current.items()}
    for user_id, key in current.items():
        user = store.verify_api_key(key)
        assert user is not None and user.user_id == user_id
        assert store.credential_dir(user_id).is_dir()
    for key in replaced:
        assert store.verify_api_key(key) is None, "a replaced key still verifies"
    removed = {s[1] for s in steps if s[0] == "remove"}
    assert not any(store.credential_dir(u).exists() for u in removed - set(current))

    reads = sum(r["reads"] for r in reports)
    problems = [p for r in reports for p in r["problems"]]
    assert all(r["problem_count"] == 0 for r in reports), f"readers saw {problems} in {reads} reads"
    counts = {kind: sum(s[0] == kind for s in steps) for kind in ("add", "rotate", "remove")}
    print(f"{writers} processes x {per_writer} operations {counts}: nothing lost; {reads} reads, none torn")


# ---- a writer killed at arbitrary moments --------------------------------------------

# Each report is one write of a whole line, so that a kill never leaves half
# a report (print() may write its pieces separately).
VICTIM = r"""
import os, sys
from kelvra.mcp.mirrel import MCPMirrel

def report(*words):
    os.write(1, (" ".join(words) + "\n").encode())

store = MCPMirrel(sys.argv[1])
tag = sys.argv[2]
report("ready")
i = 0
while True:
    r = store.add_user(f"{tag}-{i}")
    report("A", r["user_id"], r["api_key"])
    user_id = r["user_id"]
    r = store.rotate_api_key(user_id)
    report("R", user_id, r["api_key"])
    if i % 2:
        store.remove_user(user_id)
        report("D", user_id)
    i += 1
"""


def in_flight(lines: list[list[str]]):
    """The operation the victim was in when it died, from what it reported:
    ("add", None), ("rotate", user_id) or ("remove", user_id)."""
    if not lines:
        return ("add", None)
    last = lines[-1]
    adds = sum(1 for line in lines if line[0] == "A")
    if last[0] == "A":
        return ("rotate", last[1])
    if last[0] == "R" and (adds - 1) % 2:
        return ("remove", last[1])
    return ("add", None)


def test_writer_killed_at_random_moments_leaves_a_usable_registry(tmp_path):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    rnd = random.Random(20261216)
    kills = 40
    known: dict[str, str | None] = {}  # user id -> current key (None: made by an unreported step)
    replaced: list[str] = []
    mid_save = temps_before = 0  # kills that left a temporary file: they landed inside a save

    for n in range(kills):
        victim = spawn(VICTIM, str(store.base_dir), f"k{n}", stdin=subprocess.DEVNULL)
        assert victim.stdout.readline() == "ready\n", victim.stderr.read()
        # Let it get into its work: a few reported steps, then a moment more.
        paced = [victim.stdout.readline() for _ in range(rnd.randrange(0, 4))]
        for _ in range(rnd.randrange(0, 20000)):
            pass
        victim.send_signal(signal.SIGKILL)
        # Read the rest through the same buffered stream that readline() used
        # (communicate() would read the pipe beneath it and miss what that
        # stream already holds).
        rest = victim.stdout.read()
        victim.stderr.read()
        assert victim.wait(timeout=HANG_GUARD) == -signal.SIGKILL
        lines = [line.split() for line in paced + rest.splitlines(keepends=True) if line.endswith("\n")]

        # The lock: free at once for the next writer.
        with open(store.lock_path, "a") as lock_file:
            fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises BlockingIOError if still held
            fcntl.flock(lock_file, fcntl.LOCK_UN)

        # Every reported step is in the file; the step in flight is there whole or not at all.
        for line in lines:
            if line[0] == "A":
                known[line[1]] = line[2]
            elif line[0] == "R":
                replaced.append(known[line[1]])
                known[line[1]] = line[2]
            else:
                replaced.append(known.pop(line[1]))
        final = {r["user_id"]: r["api_key_hash"] for r in records(store)} if store.path.exists() else {}
        step, target = in_flight(lines)
        expected_ids = set(known)
        if step == "add" and len(final) == len(known) + 1:
            (new_id,) = set(final) - expected_ids
            known[new_id] = None  # added, but its key was never reported
            expected_ids.add(new_id)
        elif step == "remove" and target not in final:
            replaced.append(known.pop(target))
            expected_ids.discard(target)
        elif step == "rotate" and final.get(target) != key_hash(known[target] or ""):
            replaced.append(known[target])
            known[target] = None  # rotated, new key never reported
        assert set(final) == expected_ids, f"kill {n}: registry {sorted(final)} after steps {lines}"
        for user_id, key in known.items():
            if key is not None:
                assert final[user_id] == key_hash(key), f"kill {n}: {user_id} lost its reported key"
        temps = len(list(store.base_dir.glob("mcp_users.tmp-*")))
        mid_save += temps > temps_before
        temps_before = temps

    # The next writer works, and every key is what the reports say.
    probe = store.add_user("after the kills")
    assert store.remove_user(probe["user_id"]) is True
    for user_id, key in known.items():
        if key is not None:
            assert store.verify_api_key(key).user_id == user_id
    for key in replaced:
        if key is not None:
            assert store.verify_api_key(key) is None
    print(f"{kills} kills survived, {mid_save} of them inside a save; {len(known)} users left")


# ---- threads of one process ----------------------------------------------------------


def run_threads(target, count, *args):
    errors = []

    def guarded(i):
        try:
            target(i, *args)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(repr(exc))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG_GUARD)
        assert not t.is_alive(), "a thread hangs"
    assert not errors, errors


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as possible
    yield
    sys.setswitchinterval(interval)


def test_threads_exclude_each_other(tmp_path, fast_switching):
    base = tmp_path / "cfg"
    shared = mirrel.MCPMirrel(base)
    counter = base / "counter"
    counter.write_text("0")
    state = {"inside": 0, "peak": 0}
    rounds = 200

    def work(i):
        store = shared if i % 2 else mirrel.MCPMirrel(base)  # shared and own instances alike
        for _ in range(rounds):
            with store._locked():
                state["inside"] += 1
                state["peak"] = max(state["peak"], state["inside"])
                value = int(counter.read_text())
                os.sched_yield()
                counter.write_text(str(value + 1))
                state["inside"] -= 1

    run_threads(work, 6)
    assert state["peak"] == 1, f"{state['peak']} threads were inside the lock at once"
    assert int(counter.read_text()) == 6 * rounds, "increments made under the lock were lost"


def test_threads_adding_at_once_lose_nothing(tmp_path, fast_switching):
    base = tmp_path / "cfg"
    shared = mirrel.MCPMirrel(base)
    results = [[] for _ in range(6)]

    def work(i):
        store = shared if i % 2 else mirrel.MCPMirrel(base)
        for n in range(15):
            results[i].append(store.add_user(f"t{i}-{n}"))
            if n % 5 == 4:
                victim = results[i].pop(0)
                assert store.remove_user(victim["user_id"]) is True

    run_threads(work, 6)
    expected = {r["user_id"]: r["api_key"] for rs in results for r in rs}
    final = records(shared)
    assert sorted(r["user_id"] for r in final) == sorted(expected)
    for user_id, key in expected.items():
        assert shared.verify_api_key(key).user_id == user_id


# ---- a fork while a write is under way ---------------------------------------------
#
# Each write that holds the lock registers it for the check before its rename;
# the record lives on the writing thread's stack.  A forked child has only the
# thread that forked: it must start with none of those records and never follow
# one made before the fork, and its writes must work.  The writer's stack is
# larger than the C library keeps for reuse, so that in the child it is unmapped
# as soon as another thread has come and gone: following a record on it is a
# crash, not a quiet write into some other thread's stack.

FORKING = r"""
import multiprocessing, os, secrets, sys, threading, traceback
from kelvra.mcp.mirrel import MCPMirrel

how, base = sys.argv[1], sys.argv[2]
threading.stack_size(64 << 20)
store, other = MCPMirrel(base + "/a"), MCPMirrel(base + "/b")
inside, resume = threading.Event(), threading.Event()
pausing, forking = set(), set()  # thread idents
parent, outcome = os.getpid(), {}
real_token_hex = secrets.token_hex


def token_hex(n):  # called under the write lock; not one of the names the fast paths watch
    me = threading.get_ident()
    if me in pausing:
        inside.set()
        resume.wait(60)
    elif me in forking:
        forking.discard(me)
        pid = os.fork()
        if pid:  # the child goes on with this write, then writes again (below)
            outcome["status"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return real_token_hex(n)


secrets.token_hex = token_hex


def in_child(stores):
    try:
        passing = threading.Thread(target=lambda: None)
        passing.start()
        passing.join()
        for s in stores:
            s.add_user("child")
            assert "child" in {u.description for u in s.list_users()}
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    os._exit(0)


def paused_writer(s):
    def write():
        pausing.add(threading.get_ident())
        s.add_user("paused")

    thread = threading.Thread(target=write)
    thread.start()
    assert inside.wait(60)
    return thread


if how == "writer forks":  # while another thread is in a write of its own, registered before
    thread = paused_writer(other)
    forking.add(threading.get_ident())
    store.add_user("forking")
    if os.getpid() != parent:
        in_child([store])
else:
    thread = paused_writer(store)
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            in_child([store, other])
    else:
        child = multiprocessing.get_context("fork").Process(target=in_child, args=([store, other],))
        child.start()
resume.set()
thread.join(60)
if how == "os.fork":
    outcome["status"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
elif how == "multiprocessing":
    child.join(60)
    outcome["status"] = child.exitcode
print(outcome["status"])
"""


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing", "writer forks"])
def test_a_child_forked_during_a_write_writes(tmp_path, how):
    # "os.fork", "multiprocessing": another thread forks while a writer is
    # paused under the lock; the writer goes on in the parent, the child
    # waits for the lock and writes.  "writer forks": a writer forks in the
    # middle of its write (the child goes on with it) while another thread
    # is inside a write it began earlier.
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKING, how, str(tmp_path)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=HANG_GUARD)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], f"the forked child ended with {done.stdout.strip()}\n{done.stderr}"
    if how != "writer forks":
        descriptions = sorted(u.description for u in mirrel.MCPMirrel(tmp_path / "a").list_users())
        assert descriptions == ["child", "paused"]

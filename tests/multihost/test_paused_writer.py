"""A writer paused inside its lock while the file server restarts.

Writer A on host A writes without pause (adds, rotations, removals of its
own users); the test stops it with SIGSTOP a few milliseconds into a write,
most often while it holds the lock and has read the registry, restarts the
file server meanwhile (the lock may vanish with it), lets writer B on host B
make a burst of writes, and then continues A.  Many rounds.  Whatever
happens to the lock, nothing acknowledged may be lost:

- every acknowledged write of A and of B is in the registry: an added user
  is there (unless an acknowledged removal took it away), an acknowledged
  removal holds, the last acknowledged key of each user verifies through
  both hosts (a rotation undone would bring an older key back);
- A's interrupted write either landed or raised an OSError;
- no user appears that nobody tried to add, and the registry reads the same
  through both hosts.

On NFS, where the lease (NFSv4) or the lock manager (NFSv3) decides what a
partition does to a held lock, one writer holds the lock across a
partition longer than the lease instead.
"""

import builtins
import errno
import os
import subprocess
import random
import signal
import time

import pytest
from test_two_hosts import finish, records, same_registry_through_both, wait_for

ROUNDS = int(os.environ.get("KELVRA_PAUSED_ROUNDS", "0")) or None
DEFAULT_ROUNDS = {"glusterfs": 15, "cephfs": 15}
PARTITION_ROUNDS = int(os.environ.get("KELVRA_PARTITION_ROUNDS", "5"))


def stopped_at(pid):
    """The system call a stopped process is in or has just made ("-1": in its
    own code, stopped through an interrupt)."""
    try:
        fields = open(f"/proc/{pid}/syscall").read().split()
    except OSError:
        return None
    return fields[0] if fields else None


# Where a stop may fall in the save's last check or right after it (x86_64
# numbers): the lock taken again (flock; fcntl), the look-up of the lock file's name (newfstatat; lstat
# and statx as well), and the writer's own code (-1), which holds the few
# microseconds between the end of the check and the rename.  A machine paused
# in exactly that gap while its lock vanishes can still replace another
# machine's write (the documented window); on a loaded test machine the gap
# grows by however long the writer waits for a CPU there, so the tests stop
# it elsewhere.
NEAR_THE_CHECK = {"72", "73", "262", "6", "4", "332", "-1"}


def stop_inside_a_write(process, output, rng):
    """SIGSTOP `process` 1-10 ms after it announces its next write.

    Not while it waits inside a lock call: the kernel then asks the FUSE
    client to interrupt the request, and a GlusterFS 10.3 client whose
    server restarts in the middle of handling that interrupt hangs for
    good (every call on the mount waits).  A paused machine sends no such
    interrupt; the pause is moved to another moment instead.  Nor next to the
    save's last check (NEAR_THE_CHECK)."""
    for _ in range(100):
        seen = len(records(output))
        wait_for(lambda: any(r.get("phase") == "begin" for r in records(output)[seen:]), "writer A's next write", 60)
        time.sleep(rng.uniform(0.001, 0.010))
        os.kill(process.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and open(f"/proc/{process.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
            time.sleep(0.001)
        if stopped_at(process.pid) not in NEAR_THE_CHECK:
            return
        os.kill(process.pid, signal.SIGCONT)
    pytest.fail("writer A could not be stopped outside a lock call and away from the save's last check")


def final_state(done):
    """What the acknowledged writes say about each user: present or not, and
    the key that must verify (None where the last write of the user failed,
    so that either outcome of it is allowed)."""
    expected = {}  # user_id -> ("present", key | None) or ("absent" | "either", None)
    for r in done:
        if r.get("phase") != "end":
            continue
        if r["op"] == "add":
            if r["ok"]:
                expected[r["user_id"]] = ("present", r["key"])
        elif r["op"] == "rotate":
            expected[r["subject"]] = ("present", r["key"]) if r["ok"] else ("present", None)
        elif r["op"] == "remove":
            expected[r["subject"]] = ("absent", None) if r["ok"] else ("either", None)
    return expected


def rounds_lose_nothing(hosts, shared, tmp_path, rounds, disturb, resume, wait_for_b):
    """Writer A writes without pause; each round disturbs it (`disturb(writer,
    output, rng)`), lets host B make a burst of writes (waiting up to
    `wait_for_b` seconds for it), then `resume()`s A.  Then the registry is
    judged against every acknowledged write."""
    rng = random.Random()
    stop = tmp_path / "stop"
    out_a = tmp_path / "a.jsonl"
    writer_a = shared.worker("a", "steady-writer", out_a, "A", stop)
    bursts = []
    try:
        for n in range(rounds):
            disturb(writer_a, out_a, rng)
            out_b = tmp_path / f"b{n}.jsonl"
            bursts.append(out_b)
            burst = shared.worker("b", "burst", out_b, f"B{n}")
            # Where A still holds the lock, B waits for A: resume A once B is
            # done or after a while.
            deadline = time.monotonic() + wait_for_b
            while burst.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            resume(writer_a)
            finish(burst)
    finally:
        stop.touch()
        os.kill(writer_a.pid, signal.SIGCONT)
    finish(writer_a)

    done_a = records(out_a)
    done_b = [r for path in bursts for r in records(path)]
    ends = [r for r in done_a + done_b if r.get("phase") == "end"]
    for r in ends:  # a write that did not succeed raised an OSError, nothing else
        if not r["ok"]:
            assert issubclass(getattr(builtins, r["error"]["type"], Exception), OSError), r
    failed_b = [r for r in done_b if r.get("phase") == "end" and not r["ok"]]
    assert failed_b == [], "host B was never disturbed and must not fail"

    users = same_registry_through_both(shared)
    by_id = {user["user_id"]: user for user in users}
    assert len(by_id) == len(users), "a user appears twice"
    tried = {r["subject"] for r in done_a + done_b if r.get("op") == "add"}
    assert {user["description"] for user in users} <= tried, "a user nobody added"

    expected = {**final_state(done_a), **final_state(done_b)}
    lost = []
    for user_id, (state, key) in expected.items():
        if state == "present" and user_id not in by_id:
            lost.append(f"{user_id}: acknowledged, gone")
        elif state == "absent" and user_id in by_id:
            lost.append(f"{user_id}: removal undone")
        elif state == "present" and key is not None:
            for host in "ab":
                found = shared.store(host).verify_api_key(key)
                if not found or found.user_id != user_id:
                    lost.append(f"{user_id}: its last acknowledged key is refused through host {host}")
    interrupted = sum(1 for r in done_a if r.get("phase") == "end" and not r["ok"])
    assert not lost, f"{len(lost)} acknowledged writes lost over {rounds} rounds ({interrupted} of A's writes raised):\n" + "\n".join(lost)


@pytest.mark.engines("glusterfs", "cephfs", "nfs", reason="NFSv3 has the partition case below; test_two_hosts.py "
                     "restarts and reboots the server under a held lock")
def test_a_writer_paused_inside_its_lock_loses_nobody_s_write(hosts, shared, tmp_path):
    def disturb(writer, output, rng):
        stop_inside_a_write(writer, output, rng)
        hosts.restart_file_server()
        for mount in hosts.mounts:
            hosts.wait_until_reachable(mount)

    def resume(writer):
        os.kill(writer.pid, signal.SIGCONT)

    rounds = ROUNDS or DEFAULT_ROUNDS.get(hosts.engine, 10)
    rounds_lose_nothing(hosts, shared, tmp_path, rounds, disturb, resume, wait_for_b=5)


@pytest.mark.engines("glusterfs", reason="a cut-off CephFS client is evicted; test_two_hosts.py has that case")
def test_a_writer_cut_off_from_the_server_loses_nobody_s_write(hosts, shared, tmp_path):
    """Host A is cut off from the file server a few milliseconds into a write
    of A's (every packet its client sends is dropped), with writer A stopped
    meanwhile, as on a machine that is paused and partitioned at once: the
    server gives up on A's client within seconds and drops its lock; B
    writes; the network comes back, A's client reconnects, and A goes on.
    (A writer that keeps making calls meets the partition as errors.)"""
    if reason := hosts.partition_problem():
        pytest.skip(reason)

    def disturb(writer, output, rng):
        stop_inside_a_write(writer, output, rng)
        hosts.cut_off()

    def resume(writer):
        hosts.reconnect()
        hosts.wait_until_reachable(hosts.mounts[0], 60)
        os.kill(writer.pid, signal.SIGCONT)

    with hosts.quick_failure_detection():
        try:
            rounds_lose_nothing(hosts, shared, tmp_path, PARTITION_ROUNDS, disturb, resume, wait_for_b=30)
        finally:
            hosts.reconnect()


@pytest.mark.engines("nfs", "nfs3", reason="the NFS client's lease (NFSv4) or its lock manager (NFSv3) decides")
def test_a_writer_paused_across_a_partition_longer_than_the_lease(hosts, shared, tmp_path, record_property):
    """Writer A holds the lock and has read the registry, and makes no call
    (a paused machine) while its host is cut off from the server (nftables in
    the client) for longer than the lease.  NFSv4 expires A's lease and hands
    the lock to B, whose add returns; NFSv3 has no lease and B waits until A
    is back and done.  Either way, after the heal and A's save, nothing
    acknowledged is lost: A's save either lands before B's add or fails."""
    first = shared.store("a").add_user("first")
    go, held, waited = tmp_path / "go", tmp_path / "holder.jsonl", tmp_path / "waiter.jsonl"
    holder = shared.worker("a", "hold", held, go)
    wait_for(lambda: records(held), "the holder did not take the lock")
    cut = time.time()
    hosts.cut_off(0)
    try:
        waiter = shared.worker("b", "add-one", waited)
        wait_for(lambda: records(waited), "the waiting writer did not start")
        if hosts.engine == "nfs":
            finish(waiter)  # the lease ran out: B has the lock
            record_property("b_added_after_cut_s", round(records(waited)[-1]["at"] - cut, 1))
        else:
            with pytest.raises(subprocess.TimeoutExpired):
                waiter.wait(timeout=2 * hosts.lease)
    finally:
        hosts.reconnect(0)
    hosts.wait_until_reachable(hosts.mounts[0])
    go.touch()
    finish(holder)
    finish(waiter)
    outcome = records(held)[-1]
    added = records(waited)[-1]
    record_property("holder_save", "ok" if outcome["ok"] else f"{outcome['error']['type']} {outcome['error']['errno']}")
    registry = same_registry_through_both(shared)
    by_id = {user["user_id"]: user for user in registry}
    assert added["user_id"] in by_id, f"host B's acknowledged user is gone (A's save: {outcome})"
    if outcome["ok"]:
        assert by_id[first["user_id"]]["description"] == "saved by the holder"
    else:
        assert issubclass(getattr(builtins, outcome["error"]["type"], Exception), OSError), outcome
        assert outcome["error"]["errno"] in {errno.EIO, errno.ENOLCK, errno.EAGAIN, errno.ESTALE}, outcome
        assert by_id[first["user_id"]]["description"] == "first"
    assert sorted(by_id) == sorted([first["user_id"], added["user_id"]])

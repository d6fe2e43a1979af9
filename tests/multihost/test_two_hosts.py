"""The registry on a network file system mounted on two "hosts", on each
engine: a GlusterFS volume and a CephFS (two FUSE clients each), and an NFS
export (two kernel clients in a virtual machine; NFSv4.2 and NFSv3).

Every test works on one configuration directory reached through both mounts;
the writers and readers that must be independent run in their own processes,
each on one mount.  Each engine's hosts come up once per session
(conftest.py) and are torn down afterwards, also when a test fails.  They run
under the sanitizers too (`make test-asan`): the outages drive the registry's
failure paths (a save cut in the middle, an unlock that fails) with real
errors.
"""

import builtins
import errno
import fcntl
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from hosts import LABELS, NFS_ENGINES

TEMP_PREFIX = "mcp_users.tmp-"


def finish(process, timeout=120):
    """Wait for a worker (bounded); its output is shown when it failed."""
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        output, _ = process.communicate()
        pytest.fail(f"a worker did not finish within {timeout} s:\n{output}")
    assert process.returncode == 0, output
    return output


def records(path):
    if not Path(path).exists():
        return []
    return [json.loads(line) for line in Path(path).read_text(encoding="utf-8").splitlines() if line]


def wait_for(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        time.sleep(0.05)


def same_registry_through_both(shared):
    """The registry's bytes, identical through both mounts, and its records."""
    through_a = (shared.a / "mcp_users.json").read_bytes()
    through_b = (shared.b / "mcp_users.json").read_bytes()
    assert through_a == through_b
    users = json.loads(through_a)
    assert isinstance(users, list) and all(isinstance(user, dict) for user in users)
    return users


def assert_verifies(shared, key, user_id):
    for host in "ab":
        found = shared.store(host).verify_api_key(key)
        assert (found and found.user_id) == user_id, f"through host {host}"


def test_a_registry_made_through_one_host_is_seen_by_the_other_that_had_found_none(shared):
    """Host B looks for the registry before there is one, through the lock
    file too; host A then makes it.  B's next verify accepts A's key, and
    B's next write keeps A's user.  (An NFS client remembers a name it found
    absent for as long as it trusts its directory's attributes: looked up by
    name, the registry would stay missing through B.)"""
    on_a = shared.store("a")
    (shared.a / ".mcp_users.lock").touch()
    on_b = shared.store("b")
    assert on_b.remove_user("u_00000000") is False  # under the lock: no registry yet
    assert on_b.list_users() == []
    made = on_a.add_user("through a")
    found = on_b.verify_api_key(made["api_key"])
    assert found is not None and found.user_id == made["user_id"]
    on_b.add_user("through b")
    assert sorted(user["description"] for user in same_registry_through_both(shared)) == ["through a", "through b"]


@pytest.mark.parametrize("holder, waiter", [("a", "b"), ("b", "a")])
def test_the_lock_held_through_one_host_blocks_a_writer_on_the_other(shared, tmp_path, holder, waiter,
                                                                      record_property):
    """The hand-over (from the release to the end of the waiter's add) is
    recorded, not judged (on NFS the waiter polls: its client never wakes it)."""
    holding = shared.store(holder)
    out = tmp_path / "waiter.jsonl"
    with holding._locked():
        process = shared.worker(waiter, "add-one", out)
        wait_for(lambda: records(out), "the waiting writer did not start")
        # It is at the lock now; given time, it still writes nothing.
        with pytest.raises(subprocess.TimeoutExpired):
            process.wait(timeout=1.5)
        assert holding._load() == []
        assert [r["op"] for r in records(out)] == ["waiting"]
    released = time.time()
    finish(process)
    added = records(out)[-1]
    record_property("hand_over_s", round(added["at"] - released, 3))
    assert [user.user_id for user in shared.store(holder).list_users()] == [added["user_id"]]


@pytest.mark.engines("glusterfs", "cephfs", "nfs", reason="NFSv3 runs the lock across hosts and the partition")
def test_four_writers_per_host_each_get_the_lock_again_and_again(shared, tmp_path, record_property):
    """Four writers per host add users one after another, until each has
    added three: a writer that lets the lock go and takes it again at once
    must not keep the others (waiting by polling on NFS) out for good.  The
    longest add (its wait for the lock included) is recorded, not judged."""
    stop = tmp_path / "stop"
    outputs = {f"{host}{n}": tmp_path / f"{host}{n}.jsonl" for host in "ab" for n in range(1, 5)}
    for name, path in outputs.items():
        shared.worker(name[0], "outage-writer", path, name, stop)
    try:
        wait_for(lambda: all(sum(r["ok"] for r in records(path)) >= 3 for path in outputs.values()),
                 "every writer adding three users", 110)
    finally:
        stop.touch()
        for process in shared.processes:
            finish(process)
    done = [record for path in outputs.values() for record in records(path)]
    record_property("adds", len(done))
    record_property("longest_add_s", max(record["took"] for record in done))
    assert [record for record in done if not record["ok"]] == []
    users = same_registry_through_both(shared)
    assert sorted(user["user_id"] for user in users) == sorted(record["user_id"] for record in done)


@pytest.mark.engines("glusterfs", "cephfs", "nfs", reason="NFSv3 runs the lock across hosts and the partition")
def test_writers_on_both_hosts_lose_nothing_and_readers_see_nothing_undone(shared, tmp_path):
    """Two writers per host add, rotate and remove users on one fresh
    directory (first use included) while a reader per host watches."""
    stop = tmp_path / "stop"
    pollers = {host: tmp_path / f"poller-{host}.jsonl" for host in "ab"}
    watching = [shared.worker(host, "poller", path, stop) for host, path in pollers.items()]
    writers = {f"{host}{n}": tmp_path / f"writer-{host}{n}.jsonl" for host in "ab" for n in (1, 2)}
    running = [shared.worker(name[0], "writer", path, name, 16) for name, path in writers.items()]
    for process in running:
        finish(process)
    stop.touch()
    for process in watching:
        finish(process)

    live, superseded, rotated_at = {}, [], {}
    for path in writers.values():
        for record in records(path):
            user_id = record["user_id"]
            if record["op"] == "add":
                live[user_id] = record["key"]
            elif record["op"] == "rotate":
                superseded.append(live[user_id])
                live[user_id] = record["key"]
                rotated_at[user_id] = record["rotated_at"]
            else:
                assert record["removed"] is True
                superseded.append(live.pop(user_id))
                rotated_at.pop(user_id, None)
    assert len(live) == 4 * 12 and len(superseded) == 4 * (8 + 4)

    users = same_registry_through_both(shared)
    assert sorted(user["user_id"] for user in users) == sorted(live)
    assert {u["user_id"]: u["rotated_at"] for u in users if "rotated_at" in u} == rotated_at
    for user_id, key in live.items():
        assert_verifies(shared, key, user_id)
        for cfg in (shared.a, shared.b):
            assert stat.S_IMODE((cfg / "users" / user_id).stat().st_mode) == 0o700
    for key in superseded:
        assert_verifies(shared, key, None)
    assert sorted(os.listdir(shared.a / "users")) == sorted(live)

    for host, path in pollers.items():
        events = records(path)
        assert events[-1]["event"] == "done" and events[-1]["reads"] > 0, f"reader on host {host}"
        assert events[:-1] == [], f"reader on host {host} saw: {events[:5]}"


@pytest.mark.parametrize("change", ["rotate", "remove"])
def test_a_change_through_one_host_is_refused_through_the_other_at_once(shared, change):
    stores = {"a": shared.store("a"), "b": shared.store("b")}
    for round_ in range(10):
        writer, reader = (stores["a"], stores["b"]) if round_ % 2 == 0 else (stores["b"], stores["a"])
        created = writer.add_user(f"round {round_}")
        user_id, key = created["user_id"], created["api_key"]
        assert reader.verify_api_key(key).user_id == user_id
        if change == "rotate":
            new_key = writer.rotate_api_key(user_id)["api_key"]
            assert reader.verify_api_key(key) is None
            assert reader.verify_api_key(new_key).user_id == user_id
        else:
            assert writer.remove_user(user_id) is True
            assert reader.verify_api_key(key) is None
            assert user_id not in [user.user_id for user in reader.list_users()]


def lock_file_identity(lock):
    try:
        st = os.stat(lock, follow_symlinks=False)
    except FileNotFoundError:
        return None
    return st.st_dev, st.st_ino


@pytest.mark.parametrize("change", ["removed", "replaced"])
def test_a_lock_file_changed_through_the_other_host_stops_the_holders_save(hosts, shared, tmp_path, change):
    """A writer on host A holds the lock and has read the registry; through
    host B the lock file is removed (or another file renamed onto its name),
    and a writer there creates and locks a new one and writes.  Once host A's
    client shows the change (on NFS the holder's own save shows it: the
    create of its temporary file brings the directory's new attributes),
    the holder's save stops: nothing of host B's write is lost."""
    first = shared.store("a").add_user("first")
    out, go = tmp_path / "holder.jsonl", tmp_path / "go"
    process = shared.worker("a", "hold", out, go)
    wait_for(lambda: records(out), "the holder did not take the lock")
    held = lock_file_identity(shared.a / ".mcp_users.lock")
    lock_b = shared.b / ".mcp_users.lock"
    if change == "removed":
        lock_b.unlink()
    else:
        (shared.b / "lock.new").write_bytes(b"")
        os.replace(shared.b / "lock.new", lock_b)
    added = shared.store("b").add_user("through b")  # acknowledged
    # GlusterFS: the kernel keeps a name's look-up for the mount's entry
    # timeout; CephFS: at once; NFS: as long as it trusts the directory's
    # attributes (up to a minute), so the holder goes on at once.
    if hosts.engine not in NFS_ENGINES:
        wait_for(lambda: lock_file_identity(shared.a / ".mcp_users.lock") != held, "host A to show the change")
    go.touch()
    finish(process)
    saved = records(out)[-1]
    assert saved["op"] == "save" and not saved["ok"], saved
    assert saved["error"]["errno"] == errno.ENOLCK and "lock was lost" in saved["error"]["message"], saved
    registry = same_registry_through_both(shared)
    assert [(user["user_id"], user["description"]) for user in registry] == [
        (first["user_id"], "first"), (added["user_id"], "through b")]
    assert not [p for p in shared.a.iterdir() if p.name.startswith(TEMP_PREFIX)]


def test_the_operator_tool_on_one_host_and_a_server_on_each(shared, tmp_path):
    pytest.importorskip("mcp", reason='the MCP SDK is not installed (the mcp extra: pip install ".[mcp]")')
    import httpx2

    from kelvra.mcp.server import serve_in_background

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "server"))
    try:
        from server_support import INITIALIZE
    finally:
        sys.path.pop(0)

    def tool(*args):
        done = subprocess.run(
            [sys.executable, "-m", "kelvra.mcp.users", "--config-dir", str(shared.a), *args],
            capture_output=True,
            encoding="utf-8",
            stdin=subprocess.DEVNULL,
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)

    def status(url, key):
        headers = {"Accept": "application/json, text/event-stream", "Authorization": f"Bearer {key}"}
        return httpx2.post(url, json=INITIALIZE, headers=headers, timeout=30, trust_env=False).status_code

    shared.store("a")  # the servers start on an existing directory, as in a deployment
    with (
        (tmp_path / "a.log").open("wb") as log_a,
        (tmp_path / "b.log").open("wb") as log_b,
        serve_in_background(shared.a, output=log_a) as url_a,
        serve_in_background(shared.b, output=log_b) as url_b,
    ):
        added = tool("add", "--description", "alice")
        user_id, key = added["user_id"].strip(), added["api_key"].strip()
        assert (status(url_a, key), status(url_b, key)) == (200, 200)
        for _ in range(3):
            new_key = tool("rotate", user_id)["api_key"].strip()
            # Server B first: its next request after the tool returned.
            assert (status(url_b, key), status(url_b, new_key)) == (401, 200)
            assert (status(url_a, key), status(url_a, new_key)) == (401, 200)
            key = new_key
        tool("remove", user_id)
        assert (status(url_b, key), status(url_a, key)) == (401, 401)


def writes_through_an_outage(shared, tmp_path, outage):
    """Two writers per host add users until told to stop; ``outage`` runs
    once 20 writes have succeeded, and the writers go on until 20 more have.
    Returns every outcome after checking what the registry promises: it stays
    whole and the same through both mounts, each write either returned
    success or raised OSError, and a success is kept."""
    stop = tmp_path / "stop"
    outputs = {f"{host}{n}": tmp_path / f"{host}{n}.jsonl" for host in "ab" for n in (1, 2)}
    for name, path in outputs.items():
        shared.worker(name[0], "outage-writer", path, name, stop)

    def outcomes():
        return [record for path in outputs.values() for record in records(path)]

    def successes():
        return sum(record["ok"] for record in outcomes())

    wait_for(lambda: successes() >= 20, "writes before the outage")
    outage(outcomes)
    before = successes()
    wait_for(lambda: successes() >= before + 20, "writes after the outage", 90)
    stop.touch()
    for process in shared.processes:
        finish(process)

    done = outcomes()
    for record in done:  # a failure is an OSError (ENOTCONN and the like), nothing else
        if not record["ok"]:
            error = record["error"]
            assert issubclass(getattr(builtins, error["type"], Exception), OSError), error

    users = same_registry_through_both(shared)
    by_description = {user["description"]: user for user in users}
    assert len(by_description) == len(users), "a user appears twice"
    attempted = {record["description"] for record in done}
    assert set(by_description) <= attempted, "a user nobody added"
    for record in done:
        if record["ok"]:
            assert by_description[record["description"]]["user_id"] == record["user_id"]
            assert_verifies(shared, record["key"], record["user_id"])
    left = sorted(name for name in os.listdir(shared.a) if name.startswith(TEMP_PREFIX))
    assert left == [], f"temporary files left after the writers finished: {left}"
    return done


@pytest.mark.engines("glusterfs", reason="a call blocks while the MDS is down instead of failing (restart tests below)")
def test_a_brick_outage_in_the_middle_of_writes(hosts, shared, tmp_path):
    """The volume's server is killed once while two writers per host add
    users, and started again.  Writes in flight fail at once (the client is
    disconnected).

    The success of each write is kept because the writers make calls all the
    time: locks do not survive the restart, so a writer that held the lock
    and made no file-system call during the whole outage (a paused process)
    would save over what others wrote after the restart, and nobody would
    get an error.  Here every writer in flight meets the outage with a
    failure instead."""

    def outage(outcomes):
        hosts.kill_brick()
        wait_for(lambda: len(outcomes()) > sum(1 for r in outcomes() if r["ok"]) + 3, "failures during the outage", 30)
        hosts.restart_brick()

    done = writes_through_an_outage(shared, tmp_path, outage)
    assert any(not record["ok"] for record in done), "no write met the outage"


@pytest.mark.engines("glusterfs", "cephfs", "nfs", reason="NFSv3 runs the restart with a writer in its lock (below)")
@pytest.mark.parametrize("server", ["file server", "OSD"])
def test_a_server_restart_in_the_middle_of_writes(hosts, shared, tmp_path, server):
    """The file server (GlusterFS: the brick; CephFS: the MDS), or CephFS's
    only OSD, is killed and started again while two writers per host add
    users.  On CephFS the calls in flight wait for it and none fails: the
    clients replay their sessions, caps and locks to the new MDS, and resend
    their operations to the new OSD."""
    restart = {"file server": "restart_file_server", "OSD": "restart_osd"}[server]
    if not hasattr(hosts, restart):
        pytest.skip(f"{LABELS[hosts.engine]} has no {server} of its own")
    done = writes_through_an_outage(shared, tmp_path, lambda outcomes: getattr(hosts, restart)())
    if hosts.engine == "cephfs":
        assert [record for record in done if not record["ok"]] == []


@pytest.mark.engines("glusterfs", reason="a CephFS client waits for a restarted MDS and resends: no reply is lost")
def test_a_create_made_by_a_brick_that_died_before_answering_leaves_no_temporary_file(hosts, shared):
    """The brick makes a save's temporary file and is killed before it
    replies: the client answers the create with ENOTCONN while the file
    stands.  The save fails, and the file goes all the same (the writer's
    own removal fails while the brick is down; its next save removes it)."""
    if shutil.which("strace") is None:
        pytest.skip("strace (Debian package strace) is not installed")
    store = shared.store("a")
    store.add_user("first")
    on_brick = hosts.brick / shared.a.name
    outcome = []

    def cut_save():
        try:
            store.add_user("cut")
        except OSError as exc:
            outcome.append(exc)
        else:
            outcome.append(None)

    # A create ends with the new file's link into the brick's own index
    # (linkat): held there, and the brick killed.
    with hosts.replies_held("linkat") as kill_brick:
        writer = threading.Thread(target=cut_save, daemon=True)
        writer.start()
        wait_for(lambda: any(name.startswith(TEMP_PREFIX) for name in os.listdir(on_brick)),
                 "the create did not reach the brick")
        kill_brick()
        writer.join(60)
    assert not writer.is_alive(), "the save did not return after the brick died"
    assert isinstance(outcome[0], OSError), outcome

    hosts.restart_brick()
    for mount in hosts.mounts:
        hosts.wait_until_reachable(mount)

    def saved():
        try:
            store.add_user("after")
        except OSError:
            return False
        return True

    wait_for(saved, "a save after the restart")
    for where in (shared.a, shared.b, on_brick):
        assert [name for name in os.listdir(where) if name.startswith(TEMP_PREFIX)] == [], where
    descriptions = {user["description"] for user in same_registry_through_both(shared)}
    assert {"first", "after"} <= descriptions and "cut" not in descriptions


OUTAGES = {"cephfs": ("restart_mds", "restart_osd"), "nfs": ("restart_file_server", "reboot_file_server")}


@pytest.mark.engines("cephfs", "nfs", reason="locks do not survive a restart of the brick (README: an outage)")
@pytest.mark.parametrize("outage", [name for names in OUTAGES.values() for name in names])
def test_the_lock_held_across_a_restart_still_excludes_the_other_host(hosts, shared, tmp_path, outage):
    """A writer holds the lock and has read the registry; the MDS or the OSD
    restarts (CephFS), nfsd restarts or the NFS server reboots (its clients
    reclaim their locks in the grace period); a writer on the other host
    still waits, the holder's save lands, and the other writer's change is
    made on top of it."""
    if outage not in OUTAGES[hosts.engine]:
        pytest.skip(f"{LABELS[hosts.engine]} has no {outage}")
    holding = shared.store("a")
    first = holding.add_user("first")
    out = tmp_path / "waiter.jsonl"
    with holding._locked():
        users = holding._load()
        getattr(hosts, outage)()
        process = shared.worker("b", "add-one", out)
        wait_for(lambda: records(out), "the waiting writer did not start")
        with pytest.raises(subprocess.TimeoutExpired):
            process.wait(timeout=1.5)
        users[0]["description"] = "saved after the restart"
        holding._save(users)
    finish(process)
    added = records(out)[-1]
    registry = same_registry_through_both(shared)
    assert [(user["user_id"], user["description"]) for user in registry] == [
        (first["user_id"], "saved after the restart"),
        (added["user_id"], "waiter"),
    ]


@pytest.mark.engines("cephfs", reason="evicting (blocklisting) one client is CephFS's")
def test_an_evicted_writer_cannot_save_over_the_other_host(hosts, shared, tmp_path):
    """Host A's client is evicted while a writer on it holds the lock: the
    MDS drops the client's session and locks, and the monitor blocklists it.
    Host B takes the lock at once and adds a user; A's save then fails with
    an OSError and overwrites nothing.  A's mount stays unusable until it is
    mounted again."""
    first = shared.store("a").add_user("first")
    go, held, waited = tmp_path / "go", tmp_path / "holder.jsonl", tmp_path / "waiter.jsonl"
    holder = shared.worker("a", "hold", held, go)
    try:
        wait_for(lambda: records(held), "the holder did not take the lock")
        hosts.evict_client(0)
        finish(shared.worker("b", "add-one", waited), timeout=60)
        go.touch()
        finish(holder)
        outcome = records(held)[-1]
        assert outcome["op"] == "save" and not outcome["ok"], outcome
        assert outcome["error"]["type"] in {"OSError", "ConnectionError", "BrokenPipeError"}, outcome
        assert outcome["error"]["errno"] in {errno.ESHUTDOWN, errno.EIO, errno.ENOTCONN}, outcome
        with pytest.raises(OSError) as raised:
            os.listdir(shared.a)
        assert raised.value.errno == errno.ESHUTDOWN
    finally:
        hosts.remount(0)
    added = records(waited)[-1]
    registry = same_registry_through_both(shared)
    assert [(user["user_id"], user["description"]) for user in registry] == [
        (first["user_id"], "first"),
        (added["user_id"], "waiter"),
    ]
    assert_verifies(shared, first["api_key"], first["user_id"])


def nfs_operations(path):
    """The NFS operations this process's client has sent on the mount that
    holds `path` (/proc/self/mountstats), by name."""
    best, counts = "", {}
    with open("/proc/self/mountstats", encoding="ascii") as stats:
        mount, ops, in_ops = None, {}, False
        for line in stats:
            if line.startswith("device "):
                mount, ops, in_ops = line.split(" mounted on ")[1].split(" ")[0], {}, False
                continue
            if line.strip() == "per-op statistics":
                in_ops = True
            elif in_ops and ":" in line:
                name, numbers = line.strip().split(":", 1)
                ops[name] = int(numbers.split()[0])
                if str(path).startswith(mount) and len(mount) > len(best):
                    best, counts = mount, ops
    return dict(counts)




def median_and_operations(call, path, nfs, times=20):
    """The median time of `call` in ms, and on NFS the operations it sent
    on the mount that holds `path`, per call."""
    before = nfs_operations(path) if nfs else {}
    took = []
    for _ in range(times):
        began = time.perf_counter()
        call()
        took.append(time.perf_counter() - began)
    after = nfs_operations(path) if nfs else {}
    sent = {op: (after[op] - before.get(op, 0)) / times for op in after if after[op] != before.get(op, 0)}
    return round(sorted(took)[times // 2] * 1e3, 3), sent


def test_what_the_lock_s_checks_cost(hosts, shared, record_property):
    """Recorded, not judged: what a write's look at its lock file's file
    system (fstatfs, once per lock) and, on NFS, the fence before the rename
    (one byte written and synced through the held lock) cost, against a
    whole rotate_api_key, in time and (on NFS) in operations sent."""
    nfs = hosts.engine.startswith("nfs")
    store = shared.store("a")
    user = store.add_user("measured")
    for _ in range(3):
        store.rotate_api_key(user["user_id"])  # warm
    measured = {}
    with open(shared.a / ".mcp_users.lock", "w") as lock_file:
        fcntl.flock(lock_file, fcntl.LOCK_EX)
        measured["fstatfs"] = median_and_operations(lambda: os.fstatvfs(lock_file.fileno()), shared.a, nfs)

        def fence():
            os.pwrite(lock_file.fileno(), b"\0", 0)
            os.fsync(lock_file.fileno())

        if nfs:
            measured["fence"] = median_and_operations(fence, shared.a, nfs)
        fcntl.flock(lock_file, fcntl.LOCK_UN)
    measured["rotate"] = median_and_operations(lambda: store.rotate_api_key(user["user_id"]), shared.a, nfs)
    for name, (ms, sent) in measured.items():
        record_property(f"{name}_ms", ms)
        if nfs:
            record_property(f"{name}_ops", sent)
    if nfs:
        assert measured["rotate"][1], "no NFS statistics for the mount"

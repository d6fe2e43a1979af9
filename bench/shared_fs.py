"""The registry on shared file systems: a GlusterFS mount, a CephFS mount and
NFS mounts (v4.2 and v3) against a local directory, and against each
operation's floor measured on the same mount.

    python bench/shared_fs.py                    every engine, N = 10, 100 and 1 000 users; writes docs/bench-shared-fs.md
    python bench/shared_fs.py --engine cephfs    one engine (glusterfs, cephfs, nfs, nfs3)
    python bench/shared_fs.py --quick            N = 10, fewer rounds; writes build/bench/bench-shared-fs.md
    make bench-shared-fs                         the full run (root: it mounts the file systems)

The two "hosts" of the tests (tests/multihost/hosts.py) come up for each
engine at the start of the run, side by side, and are torn down at its end;
only host A's mount of each is timed.  An engine that cannot run here is
left out with a message.  NFS runs inside the tests' virtual machine
(tests/multihost/nfs_hosts.py): this script runs there too, for both NFS
versions, against a directory on the machine's own disk, and hands its
figures back as JSON; that machine's CPU is emulated, so compare its ratios,
not its times with this machine's.

The floor of an operation is the fewest file-system calls it needs, made
with plain ``os`` calls on the same directory:

- ``verify_api_key``: open, read (into a buffer kept between calls; a
  short read is the end), close the registry; make sure
  the credential directory exists with mode 700 (mkdir, which finds it,
  then chmod);
- ``list_users``: open, read, close the registry;
- writes: the lock (open, fstatfs: is it on NFS?, flock; on NFS without
  waiting, as the registry polls there), then the file locked (fstat) compared
  with the file at the lock file's name (a look-up without following a
  link: a lock file removed or replaced meanwhile is not the one the next
  writer locks), on NFS the directory opened and closed (the client then
  looks the registry's name up again), the read, the new copy written to a temporary file (open,
  write, fsync, close), the lock taken again without waiting and the name
  looked up again (a lock the file server forgot, or a lock file removed or
  replaced, must stop the rename: a write that skips this check can lose
  another host's; on NFS a one-byte write and fsync through the lock's
  descriptor first, which a lock the server dropped with an expired lease
  answers with EIO), the rename, the directory's fsync (open, fsync, close),
  unlock and close; ``add_user`` also makes the credential directory (mkdir,
  chmod), ``remove_user`` removes it (rmdir).

Time per call: the registry and the floor, on the local directory and on
each mount, take turns call by call (20 calls of each read, 4 of each write
per round, 21 rounds); the median of all calls is reported.  ``add_user`` and
``remove_user`` come in pairs, so that the registry keeps its N users.  The
machine is shared: compare the ratios of one run, not figures of different
runs.

System calls: each operation runs once more in a process of its own under
``strace -f``, after one warm-up call, between two markers; the file-system
calls between them are counted (memory, clock and random-number calls are
not).  Nothing here passes or fails on time.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import fcntl
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "multihost"))

import nfs_hosts  # noqa: E402
from hosts import ENGINES, LABELS, NFS_ENGINES, HostsUnavailable, two_hosts, unavailable_reason  # noqa: E402
from workers import on_nfs  # noqa: E402

OPERATIONS = ["verify_api_key", "list_users", "add_user", "rotate_api_key", "remove_user"]
MARK = "/kelvra-bench-mark-"
KEPT = ROOT / "build" / "bench" / "bench-shared-fs-nfs.json"  # the last NFS figures (--nfs-from)
# Calls that are not the file system's: the interpreter's memory and clocks,
# the key generator's randomness.
NOT_FILE_SYSTEM = {"mmap", "munmap", "mprotect", "madvise", "brk", "futex", "getrandom", "mremap"}


# ---------------------------------------------------------------------------
# The operations: the registry's and the floor's
# ---------------------------------------------------------------------------


class Native:
    """The registry's own operations on one configuration directory."""

    def __init__(self, cfg: Path, rotated: str, user_id: str, key: str):
        from kelvra.mcp.mirrel import MCPMirrel

        self.store = MCPMirrel(cfg)
        self.rotated, self.key = rotated, key
        self.added: str | None = None

    def verify_api_key(self):
        assert self.store.verify_api_key(self.key) is not None

    def list_users(self):
        self.store.list_users()

    def add_user(self):
        self.added = self.store.add_user("bench")["user_id"]

    def remove_user(self):
        assert self.store.remove_user(self.added)

    def rotate_api_key(self):
        self.store.rotate_api_key(self.rotated)


class Floor:
    """The fewest file-system calls each operation needs, in plain ``os`` calls."""

    def __init__(self, cfg: Path, rotated: str, user_id: str, key: str):
        self.cfg = str(cfg)
        self.registry = str(cfg / "mcp_users.json")
        self.lock = str(cfg / ".mcp_users.lock")
        self.credentials = str(cfg / "users" / user_id)
        self.spare = str(cfg / "users" / "u_floor000")
        self.buffer = bytearray(64 * 1024)

    def _read(self) -> memoryview:
        # Into a buffer kept from call to call, as the registry's own reads
        # are (a 4 MiB bytes object made per call costs more than the read
        # on an emulated CPU); a read shorter than the buffer is the end of
        # a regular file, a full one is read again into a larger buffer.
        fd = os.open(self.registry, os.O_RDONLY | os.O_CLOEXEC)
        try:
            while True:
                n = os.preadv(fd, [self.buffer], 0)
                if n < len(self.buffer):
                    return memoryview(self.buffer)[:n]
                self.buffer = bytearray(2 * len(self.buffer))
        finally:
            os.close(fd)

    def _write(self) -> None:
        lock = os.open(self.lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            remote = on_nfs(lock)
            fcntl.flock(lock, fcntl.LOCK_EX | (fcntl.LOCK_NB if remote else 0))
            try:
                locked = os.fstat(lock)
                self._same_file(locked)
                if remote:  # the directory looked at again (its names)
                    os.close(os.open(self.cfg, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))
                data = self._read()
                temp = f"{self.cfg}/mcp_users.tmp-{time.time_ns()}"
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
                try:
                    os.write(fd, data)
                    os.fsync(fd)
                finally:
                    os.close(fd)
                if remote:
                    os.pwrite(lock, b"\0", 0)
                    os.fsync(lock)
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self._same_file(locked)
                os.rename(temp, self.registry)
                directory = os.open(self.cfg, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                try:
                    os.fsync(directory)
                finally:
                    os.close(directory)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
        finally:
            os.close(lock)

    def _same_file(self, locked: os.stat_result) -> None:
        now = os.stat(self.lock, follow_symlinks=False)
        if (now.st_dev, now.st_ino) != (locked.st_dev, locked.st_ino):
            raise RuntimeError("the lock file was replaced")

    def verify_api_key(self):
        self._read()
        try:
            os.mkdir(self.credentials, 0o700)
        except FileExistsError:
            pass
        os.chmod(self.credentials, 0o700)

    def list_users(self):
        self._read()

    def add_user(self):
        self._write()
        os.mkdir(self.spare, 0o700)
        os.chmod(self.spare, 0o700)

    def remove_user(self):
        self._write()
        os.rmdir(self.spare)

    def rotate_api_key(self):
        self._write()


IMPLEMENTATIONS = {"registry": Native, "floor": Floor}


def run_op(impl, op: str) -> None:
    getattr(impl, op)()


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------


def build_template(where: Path, n: int) -> tuple[Path, str, str, str]:
    """A configuration directory of ``n`` users made by the registry itself
    (locally, then copied); returns it with the first user's id (the one
    rotated) and the last user's id and key (the one verified)."""
    from kelvra.mcp.mirrel import MCPMirrel

    cfg = where / f"template-{n}"
    store = MCPMirrel(cfg)
    first = store.add_user("user 0")["user_id"]
    created = {"user_id": first}
    for i in range(1, n):
        created = store.add_user(f"user {i}")
    return cfg, first, created["user_id"], created["api_key"]


def install(template: Path, target: Path) -> Path:
    shutil.copytree(template, target)  # modes included
    return target


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------


def time_call(impl, op: str) -> float:
    """One call's time; add_user and remove_user come in pairs, so that the
    registry keeps its size, and only the operation asked for is timed."""
    clock = time.perf_counter
    if op == "remove_user":
        impl.add_user()
        t0 = clock()
        impl.remove_user()
        return clock() - t0
    t0 = clock()
    run_op(impl, op)
    elapsed = clock() - t0
    if op == "add_user":
        impl.remove_user()
    return elapsed


def measure(setups: dict, rounds: int, reads: int = 20, writes: int = 4) -> dict:
    """setups: (where, impl) -> implementation object.  Returns
    (where, impl, op) -> median time per call.

    The variants take turns call by call (in an order that turns round), so
    that a change in the machine's load falls on all of them alike."""
    samples: dict = collections.defaultdict(list)
    variants = list(setups)
    turn = 0
    for _ in range(rounds):
        for op in OPERATIONS:
            for _ in range(reads if op in ("verify_api_key", "list_users") else writes):
                turn += 1
                shift = turn % len(variants)
                for variant in variants[shift:] + variants[:shift]:
                    samples[(*variant, op)].append(time_call(setups[variant], op))
    return {key: statistics.median(values) for key, values in samples.items()}


def call_costs(dirs: dict, samples: int = 40) -> dict:
    """(call, where) -> median time of one system call of the kinds the
    operations make, each timed alone (its set-up and clean-up outside the
    clock), the local directory and the mounts taking turns."""
    clock = time.perf_counter

    def one(cfg: Path, call: str) -> float:
        registry, lock, users = str(cfg / "mcp_users.json"), str(cfg / ".mcp_users.lock"), cfg / "users"
        somebody = str(next(users.iterdir()))
        scratch, other = str(cfg / "cost-a"), str(cfg / "cost-b")
        if call == "stat (registry)":
            t0 = clock(); os.stat(registry); return clock() - t0
        if call == "open + close (registry)":
            t0 = clock(); os.close(os.open(registry, os.O_RDONLY)); return clock() - t0
        if call == "open + close (directory)":
            t0 = clock(); os.close(os.open(str(cfg), os.O_RDONLY | os.O_DIRECTORY)); return clock() - t0
        if call == "read (registry, after open)":
            fd = os.open(registry, os.O_RDONLY)
            t0 = clock(); os.read(fd, 1 << 22); elapsed = clock() - t0
            os.close(fd); return elapsed
        if call == "mkdir (exists)":
            t0 = clock()
            try:
                os.mkdir(somebody, 0o700)
            except FileExistsError:
                pass
            return clock() - t0
        if call == "chmod (directory)":
            t0 = clock(); os.chmod(somebody, 0o700); return clock() - t0
        if call == "utimensat (lock file)":
            t0 = clock(); os.utime(lock); return clock() - t0
        if call == "lstat (lock file)":
            t0 = clock(); os.stat(lock, follow_symlinks=False); return clock() - t0
        if call == "pwrite + fsync (lock file)":
            fd = os.open(lock, os.O_RDWR)
            t0 = clock(); os.pwrite(fd, b"\0", 0); os.fsync(fd); elapsed = clock() - t0
            os.close(fd); return elapsed
        if call == "flock + unlock":
            fd = os.open(lock, os.O_RDWR)
            t0 = clock(); fcntl.flock(fd, fcntl.LOCK_EX); fcntl.flock(fd, fcntl.LOCK_UN); elapsed = clock() - t0
            os.close(fd); return elapsed
        fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b"x" * 2000)
        try:
            if call == "fchmod":
                t0 = clock(); os.fchmod(fd, 0o600); return clock() - t0
            if call == "fsync (2 kB file)":
                t0 = clock(); os.fsync(fd); return clock() - t0
            os.fsync(fd)
            if call == "rename (onto a file)":
                open(other, "wb").close()
                t0 = clock(); os.rename(scratch, other); return clock() - t0
            raise ValueError(call)
        finally:
            os.close(fd)
            for leftover in (scratch, other):
                with _ignored():
                    os.unlink(leftover)

    calls = [
        "stat (registry)", "open + close (registry)", "open + close (directory)", "read (registry, after open)", "mkdir (exists)",
        "chmod (directory)", "utimensat (lock file)", "lstat (lock file)", "flock + unlock", "pwrite + fsync (lock file)", "fchmod", "fsync (2 kB file)",
        "rename (onto a file)",
    ]
    times: dict = collections.defaultdict(list)
    for i in range(samples):
        for call in calls:
            for where in (list(dirs) if i % 2 == 0 else list(dirs)[::-1]):
                times[(call, where)].append(one(dirs[where], call))
    return {key: statistics.median(values) for key, values in times.items()}


# ---------------------------------------------------------------------------
# System calls
# ---------------------------------------------------------------------------


def count_worker(cfg: str, impl_name: str, rotated: str, user_id: str, key: str) -> None:
    """Under strace: each operation once after a warm-up, between markers."""
    impl = IMPLEMENTATIONS[impl_name](Path(cfg), rotated, user_id, key)
    for op in OPERATIONS:
        if op == "remove_user":
            impl.add_user()
            impl.remove_user()
            impl.add_user()
        else:
            run_op(impl, op)
            if op == "add_user":
                impl.remove_user()
        with _ignored():
            os.stat(f"{MARK}begin-{op}")
        run_op(impl, op)
        with _ignored():
            os.stat(f"{MARK}end-{op}")
        if op == "add_user":
            impl.remove_user()


class _ignored:
    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        return kind is not None and issubclass(kind, OSError)


SYSCALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?([a-z_0-9]+)\(")


def count_calls(cfg: Path, impl_name: str, ids: tuple[str, str, str], scratch: Path) -> dict:
    """op -> Counter of file-system calls, from strace."""
    strace = shutil.which("strace")
    if strace is None:
        return {}
    log = scratch / f"strace-{impl_name}.txt"
    command = [
        strace, "-f", "-qq", "-o", str(log), "-e", "trace=%file,%desc,%fstat,%stat",
        sys.executable, __file__, "--count-worker", str(cfg), impl_name, *ids,
    ]
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"strace run failed: {done.stderr[-2000:]}")
    counts: dict = {}
    current = None
    for line in log.read_text(errors="replace").splitlines():
        if MARK in line:
            name = line.split(MARK, 1)[1].split('"', 1)[0]
            phase, _, op = name.partition("-")
            current = collections.Counter() if phase == "begin" else None
            if phase == "begin":
                counts[op] = current
            continue
        if current is None:
            continue
        match = SYSCALL.match(line)
        if match and match.group(1) not in NOT_FILE_SYSTEM:
            current[match.group(1)] += 1
    return counts


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def fmt_ms(seconds: float) -> str:
    ms = seconds * 1000
    return f"{ms:.3f} ms" if ms < 1 else f"{ms:.2f} ms"


def fmt_calls(counter) -> str:
    return ", ".join(f"{name} {n}" if n > 1 else name for name, n in sorted(counter.items()))


def machine(engines) -> dict:
    cpu = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    info = {
        "CPU": cpu,
        "Cores": f"{os.cpu_count()}" if nfs_hosts.IN_GUEST else f"{os.cpu_count()} (shared with other work)",
        "Python": f"{platform.python_implementation()} {platform.python_version()}",
    }
    versions = {
        "glusterfs": ["glusterfs", "--version"],
        "cephfs": ["ceph-fuse", "--version"],
        "nfs": ["dpkg-query", "-W", "-f", "nfs-kernel-server ${Version}, Linux " + platform.release(),
                "nfs-kernel-server"],
    }
    for engine in dict.fromkeys("nfs" if engine in NFS_ENGINES else engine for engine in engines):
        try:
            lines = subprocess.run(versions[engine], capture_output=True, text=True, timeout=30).stdout.splitlines()
        except (OSError, subprocess.SubprocessError):
            lines = []
        info["NFS" if engine == "nfs" else LABELS[engine]] = lines[0] if lines else "not installed"
    return info


def _load() -> str:
    return Path("/proc/loadavg").read_text().split()[0]


MOUNT_DESCRIPTIONS = {
    "glusterfs": "a GlusterFS volume (one brick on this machine, served on a loopback address) through its "
    "FUSE client, with the volume options of the tests",
    "cephfs": "a CephFS (one monitor, one OSD storing BlueStore in a file, one MDS, on this machine and a "
    "loopback address) through `ceph-fuse`, with the server options of the tests",
    "nfs": "the export (`sync`) of the kernel's NFS server in the same virtual machine, mounted by a kernel "
    "client in a network namespace of its own with the default options (NFSv4.2; the lease lowered to 10 s, "
    "as in the tests)",
    "nfs3": "the same export mounted by the same client with `vers=3` (locks through the lock manager, "
    "`lockd` and `rpc.statd`)",
}
SITES = {
    "host": ("on this machine", "*local*: a directory on this machine's own disk."),
    "guest": ("in a virtual machine", "*local*: a directory on the virtual machine's own disk (ext4 on a virtio "
              "disk). The machine's CPU is emulated (qemu TCG) unless its KVM is hardware: the times are "
              "several times this machine's; only the ratios of one run compare."),
}
HEADER = ["operation", "N", "local", "mount", "mount / local", "floor (mount)", "mount / floor", "calls",
          "floor's calls"]


# ---------------------------------------------------------------------------
# One site's measurements (this machine, or the NFS bed's virtual machine)
# ---------------------------------------------------------------------------


def measure_site(mounts: dict, sizes: list, rounds: int, scratch: Path) -> dict:
    results, calls, costs = {}, {}, {}
    engines = list(mounts)
    for n in sizes:
        template, *ids = build_template(scratch, n)
        dirs = {"local": install(template, scratch / f"local-{n}")}
        for engine, mount in mounts.items():
            dirs[engine] = install(template, mount / f"cfg-{engine}-{n}")  # NFS: both versions, one export
        setups = {
            (where, name): cls(cfg, *ids)
            for where, cfg in dirs.items()
            for name, cls in IMPLEMENTATIONS.items()
        }
        print(f"N = {n}: timing ({rounds} rounds, {', '.join(LABELS[e] for e in engines)})...", file=sys.stderr)
        results[n] = measure(setups, rounds)
        print(f"N = {n}: counting system calls...", file=sys.stderr)
        for engine in engines:
            calls[(engine, n)] = {name: count_calls(dirs[engine], name, ids, scratch) for name in IMPLEMENTATIONS}
        if n == sizes[0]:
            print("one call of each kind...", file=sys.stderr)
            costs = call_costs(dirs)
        for engine in engines:  # the next size starts from an empty directory on the mount
            shutil.rmtree(dirs[engine], ignore_errors=True)
    return {"engines": engines, "sizes": sizes, "rounds": rounds, "results": results, "calls": calls,
            "costs": costs}


def site_to_json(site: dict) -> dict:
    return {
        **{key: site[key] for key in ("engines", "sizes", "rounds", "info")},
        "results": [[n, *key, value] for n, times in site["results"].items() for key, value in times.items()],
        "calls": [[engine, n, impl, op, dict(counter)] for (engine, n), by_impl in site["calls"].items()
                  for impl, by_op in by_impl.items() for op, counter in by_op.items()],
        "costs": [[*key, value] for key, value in site["costs"].items()],
    }


def site_from_json(data: dict) -> dict:
    site = {key: data[key] for key in ("engines", "sizes", "rounds", "info")}
    site["results"] = collections.defaultdict(dict)
    for n, where, impl, op, value in data["results"]:
        site["results"][n][(where, impl, op)] = value
    site["calls"] = collections.defaultdict(lambda: collections.defaultdict(dict))
    for engine, n, impl, op, counter in data["calls"]:
        site["calls"][(engine, n)][impl][op] = collections.Counter(counter)
    site["costs"] = {(call, where): value for call, where, value in data["costs"]}
    return site


def nfs_site(engines: list, sizes: list, rounds: int, stack: contextlib.ExitStack) -> dict | None:
    """The NFS engines, measured by this script inside the bed's virtual machine."""
    reason = unavailable_reason("nfs")
    try:
        if reason is not None:
            raise HostsUnavailable(reason)
        bed = stack.enter_context(two_hosts("nfs"))
    except HostsUnavailable as exc:
        print(f"bench/shared_fs.py: the NFS hosts cannot run here: {exc}", file=sys.stderr)
        return None
    name = "bench-shared-fs.json"
    (bed.out_dir / name).unlink(missing_ok=True)
    argv = ["python3", "/src/bench/shared_fs.py", "--guest-json", f"/out/{name}",
            "--sizes", ",".join(map(str, sizes)), "--rounds", str(rounds)]
    for engine in engines:
        argv += ["--engine", engine]
    status = bed.run(argv, env=nfs_hosts.GUEST_ENV, cwd="/src", timeout=4 * 3600.0,
                     output=lambda text: (sys.stderr.write(text), sys.stderr.flush()))
    if status != 0:
        raise RuntimeError(f"the benchmark inside the NFS bed's virtual machine ended with status {status}")
    data = json.loads((bed.out_dir / name).read_text(encoding="utf-8"))
    data["info"]["Virtual machine"] = (f"qemu ({' '.join(nfs_hosts.accelerator())}), {nfs_hosts.CPUS} CPUs, "
                                       f"{nfs_hosts.MEMORY} MiB, on this machine ({machine([])['CPU']})")
    KEPT.parent.mkdir(parents=True, exist_ok=True)
    KEPT.write_text(json.dumps(data), encoding="utf-8")
    return site_from_json(data)


def guest_main(path: Path, engines: list, sizes: list, rounds: int) -> int:
    """Inside the NFS bed: measure, and write the figures for the host."""
    info = machine(engines)
    start = _load()
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-shared-") as scratch_name, \
            contextlib.ExitStack() as stack:
        mounts = {engine: stack.enter_context(two_hosts(engine)).mounts[0] for engine in engines}
        site = measure_site(mounts, sizes, rounds, Path(scratch_name))
    info["Load average (1 min) at start and end"] = f"{start} / {_load()}"
    site["info"] = info
    path.write_text(json.dumps(site_to_json(site)), encoding="utf-8")
    return 0


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def fmt_ms(seconds: float) -> str:
    ms = seconds * 1000
    return f"{ms:.3f} ms" if ms < 1 else f"{ms:.2f} ms"


def fmt_calls(counter) -> str:
    return ", ".join(f"{name} {n}" if n > 1 else name for name, n in sorted(counter.items()))


def rows_of(site: dict, engine: str) -> list:
    rows = []
    for n in site["sizes"]:
        times = site["results"][n]
        for op in OPERATIONS:
            local = times[("local", "registry", op)]
            mount = times[(engine, "registry", op)]
            floor = times[(engine, "floor", op)]
            own = site["calls"].get((engine, n), {}).get("registry", {}).get(op)
            least = site["calls"].get((engine, n), {}).get("floor", {}).get(op)
            rows.append([
                op, f"{n:,}".replace(",", " "), fmt_ms(local), fmt_ms(mount), f"{mount / local:.1f}×",
                fmt_ms(floor), f"{mount / floor:.2f}×",
                str(sum(own.values())) if own else "?", str(sum(least.values())) if least else "?",
            ])
    return rows


def report(sites: dict) -> tuple[str, str]:
    """sites: "host" and/or "guest" -> measurements.  Returns the text for
    the terminal and the Markdown page."""
    text_parts = []
    rounds = next(iter(sites.values()))["rounds"]
    md = [
        "# The registry on a shared file system",
        "",
        f"Generated by `bench/shared_fs.py` on {datetime.now(timezone.utc):%Y-%m-%d}.",
        "",
        "Time per call, median of all calls ("
        f"{rounds} rounds; in each, 20 calls of each read and 4 of each write, the variants — both "
        "implementations on the local directory and on every mount of one machine — taking turns call by "
        "call). *mount*: host A's mount of the engine; *floor*: the fewest file-system calls the operation "
        "needs, made with plain `os` calls on the same mount (see the script's documentation). *calls*: "
        "file-system calls of one operation, counted with `strace -f`.",
        "",
    ]
    for where, site in sites.items():
        title, local = SITES[where]
        md += [f"## {' and '.join(LABELS[e] for e in site['engines'])}, {title}", "", local, "",
               "Machine:", "", *(f"- {k}: {v}" for k, v in site["info"].items()), ""]
        for engine in site["engines"]:
            rows = rows_of(site, engine)
            widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(HEADER)]
            text_parts.append(LABELS[engine] + ":\n" + "\n".join(
                "  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(line, widths)))
                for line in [HEADER, *rows]
            ))
            md += [
                f"### {LABELS[engine]}",
                "",
                f"*mount*: {MOUNT_DESCRIPTIONS[engine]}.",
                "",
                "| " + " | ".join(HEADER) + " |",
                "|---|" + "---:|" * (len(HEADER) - 1),
                *("| " + " | ".join(r) + " |" for r in rows),
                "",
            ]
    first = {where: site["sizes"][0] for where, site in sites.items()}
    md += [
        "## The calls",
        "",
        "N = " + ", ".join(sorted({str(n) for n in first.values()})) + ", on each mount.",
        "",
        "| operation | engine | registry | floor |",
        "|---|---|---|---|",
    ]
    for op in OPERATIONS:
        for where, site in sites.items():
            for engine in site["engines"]:
                counted = site["calls"].get((engine, first[where]), {})
                own = counted.get("registry", {}).get(op)
                least = counted.get("floor", {}).get(op)
                md.append(f"| {op} | {LABELS[engine]} | {fmt_calls(own) if own else '?'} | "
                          f"{fmt_calls(least) if least else '?'} |")
    md += [
        "",
        "## One call of each kind",
        "",
        "Each call timed alone, median of 40, the local directory and the mounts of one machine taking "
        "turns: on a mount, a call that the client answers from its caches costs microseconds, one that "
        "goes to the server costs a round trip.",
        "",
    ]
    for where, site in sites.items():
        engines, costs = site["engines"], site["costs"]
        md += [
            f"{SITES[where][0][0].upper()}{SITES[where][0][1:]}:",
            "",
            "| call | local | " + " | ".join(LABELS[engine] for engine in engines) + " |",
            "|---|---:|" + "---:|" * len(engines),
            *(f"| {call} | {fmt_ms(costs[(call, 'local')])} | "
              + " | ".join(fmt_ms(costs[(call, engine)]) for engine in engines) + " |"
              for call in dict.fromkeys(call for call, _ in costs)),
            "",
        ]
        wheres = ["local", *engines]
        text_parts.append("one call, " + SITES[where][0] + " (" + " / ".join(LABELS.get(w, w) for w in wheres)
                          + "):\n" + "\n".join(
                              f"  {call}: " + " / ".join(fmt_ms(costs[(call, w)]) for w in wheres)
                              for call in dict.fromkeys(call for call, _ in costs)))
    return "\n\n".join(text_parts), "\n".join(md)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine", choices=[*ENGINES, "all"], action="append",
                        help="a shared file system to measure (repeatable; default: all)")
    parser.add_argument("--quick", action="store_true", help="N = 10, 3 rounds; writes build/bench/")
    parser.add_argument("--sizes", help="comma-separated registry sizes (default 10,100,1000)")
    parser.add_argument("--rounds", type=int, help="rounds (default 21, 3 with --quick)")
    parser.add_argument("--output", type=Path, help="the Markdown report's path")
    parser.add_argument("--skip-unavailable", action="store_true",
                        help="exit 0 with a message when no engine's hosts can run here")
    parser.add_argument("--count-worker", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--nfs-from", type=Path, metavar="JSON",
                        help=f"take the NFS figures from an earlier run (its copy: {KEPT.relative_to(ROOT)}) "
                             "instead of starting the virtual machine")
    parser.add_argument("--guest-json", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.count_worker:
        count_worker(*args.count_worker)
        return 0

    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else ([10] if args.quick else [10, 100, 1000])
    rounds = args.rounds or (3 if args.quick else 21)
    output = args.output or (ROOT / ("build/bench" if args.quick else "docs") / "bench-shared-fs.md")
    wanted = list(ENGINES) if not args.engine or "all" in args.engine else list(dict.fromkeys(args.engine))
    if args.guest_json:
        return guest_main(args.guest_json, [e for e in wanted if e in NFS_ENGINES], sizes, rounds)

    sites = {}
    with tempfile.TemporaryDirectory(prefix="kelvra-bench-shared-") as scratch_name, contextlib.ExitStack() as stack:
        scratch = Path(scratch_name)
        info = machine([e for e in wanted if e not in NFS_ENGINES])
        start = _load()
        mounts = {}
        for engine in wanted:
            if engine in NFS_ENGINES:
                continue
            try:
                reason = unavailable_reason(engine)
                if reason is not None:
                    raise HostsUnavailable(reason)
                mounts[engine] = stack.enter_context(two_hosts(engine)).mounts[0]
            except HostsUnavailable as exc:
                print(f"bench/shared_fs.py: the {LABELS[engine]} hosts cannot run here: {exc}", file=sys.stderr)
        if mounts:
            sites["host"] = measure_site(mounts, sizes, rounds, scratch)
            info["Load average (1 min) at start and end"] = f"{start} / {_load()}"
            sites["host"]["info"] = info
        stack.close()  # this machine's hosts down before the virtual machine starts
        on_nfs_engines = [e for e in wanted if e in NFS_ENGINES]
        if args.nfs_from:
            sites["guest"] = site_from_json(json.loads(args.nfs_from.read_text(encoding="utf-8")))
        elif on_nfs_engines:
            guest = nfs_site(on_nfs_engines, sizes, rounds, stack)
            if guest is not None:
                sites["guest"] = guest
    if not sites:
        return 0 if args.skip_unavailable else 1
    text, md = report(sites)
    print(text)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(md, encoding="utf-8")
    print(f"written: {output.relative_to(ROOT) if output.is_relative_to(ROOT) else output}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

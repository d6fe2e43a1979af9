"""Benchmark of the native registry ``kelvra.mcp.mirrel`` against a pure-Python
registry (``bench/pure_registry.py``) and against the floor: the system work
that any implementation of the same operation has to do.

    python bench/run.py            full run: N = 10, 1 000, 10 000 users
    python bench/run.py --quick    smoke run: N = 10, 1 000, fewer rounds

Every implementation runs in its own interpreter process (this script in
worker mode) on an identical registry.  Each registry is built once per N in
the parent, with records shaped as ``add_user`` makes them and written with
the registry's own serialisation; each worker copies that file into a fresh
configuration directory of its own.

The same run times the floor in a process of its own and, on the largest
registry, the pieces that the native operations are made of (the
"breakdown").  Every round runs every operation of every process once,
forward and backward in turn, so that other load on the machine falls on all
of them alike.  ``--profile`` adds a cProfile of the native module's calls
into Python code.

A full run writes ``docs/bench-results.md`` and ``docs/bench-verify.png``;
a quick run writes the same two files into ``build/bench/`` so that smoke
runs never overwrite the published numbers.  Raw samples go to
``build/bench/bench-raw.json`` in both modes.

Nothing here passes or fails on time: the numbers are reported, not judged.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import importlib
import json
import os
import platform
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path
from string import ascii_letters, digits

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

FULL_SIZES = (10, 1_000, 10_000)
QUICK_SIZES = (10, 1_000)

IMPLS = ("native", "pure")

# Operations, in table order: (key, label, independent of N).  Those that do
# not depend on N are measured once, on the smallest registry.
OPERATIONS = [
    ("verify_last", "verify_api_key (last record)", False),
    ("verify_first", "verify_api_key (first record)", False),
    ("verify_unknown", "verify_api_key (unknown key)", False),
    ("list_users", "list_users", False),
    ("add_user", "add_user", False),
    ("rotate_last", "rotate_api_key (last user)", False),
    ("remove_last", "remove_user (last user)", False),
    ("normalize_hash", "normalize_api_key + hash_api_key", True),
    ("generate", "generate_api_key", True),
]

# Floor components: the system calls and primitive work that no
# implementation of the operation can skip.
FLOOR_COMPONENTS = {
    "read": "open + fstat + read + close of the registry file (os-level calls)",
    "sha256": "one SHA-256 of a key (hashlib)",
    "dir": "os.mkdir of an existing directory (FileExistsError caught) + os.chmod",
    "lock": "open + flock(LOCK_EX) + flock(LOCK_UN) + close of the lock file",
    "write": "write of the whole registry file to a new file + fsync + close + rename over the registry",
    "random": "os.urandom(32)",
}

FLOOR_OF = {
    "verify_last": ("read", "sha256", "dir"),
    "verify_first": ("read", "sha256", "dir"),
    "verify_unknown": ("read", "sha256"),
    "list_users": ("read",),
    "add_user": ("lock", "read", "sha256", "write", "dir"),
    "rotate_last": ("lock", "read", "sha256", "write"),
    "remove_last": ("lock", "read", "write"),
    "normalize_hash": ("sha256",),
    "generate": ("random",),
}

# Breakdown of the native operations at the largest N: (part, label, depth).
# Depth-0 parts are the registry's own methods and add up, with the rest, to
# the whole call; deeper ones are the interpreter-level calls that the general
# path of the part above makes (a fast path may do that work natively).
BREAKDOWN = [
    ("verify_last", [
        ("normalize_hash", "normalize_api_key + hash_api_key", 0),
        ("load", "_load: read and parse the registry", 0),
        ("exists", "Path.exists", 1),
        ("read_text", "Path.read_text (UTF-8)", 1),
        ("read_bytes", "open + read + close of the bytes", 2),
        ("decode", "UTF-8 decoding of the bytes", 2),
        ("loads", "json.loads (including freeing its result)", 1),
        ("ensure_dir", "_ensure_credential_dir (directory exists)", 0),
        ("user_of_last", "credential_dir + MCPUser of the match", 0),
    ]),
    ("list_users", [
        ("load", "_load: read and parse the registry", 0),
        ("credential_dirs", "N × credential_dir", 0),
        ("joins", "N × pathlib join `users_dir / user_id` alone", 1),
        ("mcpusers", "N × MCPUser(...) (frozen dataclass)", 0),
    ]),
    ("add_user", [
        ("locked", "_locked: enter + exit", 0),
        ("load", "_load: read and parse the registry", 0),
        ("new_user_id", "_new_user_id (set of N ids)", 0),
        ("new_api_key", "_new_api_key", 0),
        ("save", "_save of N records", 0),
        ("ensure_new_dir", "_ensure_credential_dir (new directory)", 0),
    ]),
    ("rotate_last", [
        ("locked", "_locked: enter + exit", 0),
        ("load", "_load: read and parse the registry", 0),
        ("new_api_key", "_new_api_key", 0),
        ("save", "_save of N records", 0),
        ("dumps", "json.dumps(ensure_ascii=False, indent=2)", 1),
        ("encode", "UTF-8 encoding of the text", 1),
        ("write_fsync", "write + fsync + close of the temporary file", 1),
        ("rename", "rename over the registry file", 1),
        ("dir_fsync", "fsync of the directory", 1),
    ]),
    ("remove_last", [
        ("locked", "_locked: enter + exit", 0),
        ("load", "_load: read and parse the registry", 0),
        ("save", "_save of N records", 0),
        ("remove_dir", "_remove_credential_dir (empty directory)", 0),
    ]),
]


# ---------------------------------------------------------------------------
# Timing (in the workers)
# ---------------------------------------------------------------------------


# The workers' clock: wall time by default; with --clock cpu the CPU time of
# the worker's thread, which other load on the machine disturbs far less but
# which leaves out waiting (fsync, a contended lock).
CLOCKS = {"wall": time.perf_counter_ns, "cpu": time.thread_time_ns}
_clock = CLOCKS["wall"]


def _per_call(fn, pre, post, reps: int) -> float:
    """Seconds per call of ``fn`` over ``reps`` calls; ``pre`` and ``post``
    run around every call and are not timed."""
    clock = _clock
    if pre is None and post is None:
        start = clock()
        for _ in range(reps):
            fn()
        return (clock() - start) / reps / 1e9
    total = 0
    for _ in range(reps):
        if pre is not None:
            pre()
        start = clock()
        result = fn()
        total += clock() - start
        if post is not None:
            post(result)
    return total / reps / 1e9


def _calibrate(case: dict, max_reps: int = 1_000_000) -> int:
    """Repetitions for one round of about ``case["target"]`` seconds of timed
    work (at least one call), after two warm-up calls."""
    fn, pre, post, target = case["fn"], case.get("pre"), case.get("post"), case["target"]
    for _ in range(2):
        _per_call(fn, pre, post, 1)
    reps = 1
    while True:
        per = _per_call(fn, pre, post, reps)
        if per * reps >= target / 10 or reps >= max_reps:
            break
        reps = min(max_reps, reps * 4)
    return max(1, min(max_reps, int(target / max(per, 1e-9))))


# ---------------------------------------------------------------------------
# Worker: one implementation (or the floor) on one registry size.  It sets up
# its cases, then answers the parent's requests, one JSON object a line.
# ---------------------------------------------------------------------------


def _load_impl(name: str):
    if name == "native":
        return importlib.import_module("kelvra.mcp.mirrel")
    # bench/ itself is the first entry of sys.path when this script runs.
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    return importlib.import_module("pure_registry")


def _prepare_config_dir(fixture: Path, meta: dict) -> Path:
    """A fresh configuration directory holding a copy of the fixture's
    registry and the credential directories of all its users."""
    base = Path(tempfile.mkdtemp(prefix="cfg-", dir=fixture))
    users_dir = base / "users"
    users_dir.mkdir(mode=0o700)
    shutil.copyfile(fixture / "mcp_users.json", base / "mcp_users.json")
    os.chmod(base / "mcp_users.json", 0o600)
    for user_id in meta["user_ids"]:
        os.mkdir(users_dir / user_id, 0o700)
    return base


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _write_target(args, meta: dict) -> float:
    return args.target if meta["n"] < 10_000 else args.target / 2


def _impl_cases(args, fixture: Path, meta: dict) -> tuple[dict, dict, dict]:
    module = _load_impl(args.worker)
    base = _prepare_config_dir(fixture, meta)
    store = module.MCPMirrel(base)
    master = fixture / "mcp_users.json"
    first_key, last_key, unknown_key = meta["first_key"], meta["last_key"], meta["unknown_key"]
    first_id, last_id = meta["first_id"], meta["last_id"]
    n = meta["n"]

    # What the operations produce, checked once so that both implementations
    # are known to do the same work; the parent compares the digests.
    user = store.verify_api_key(last_key)
    assert user is not None and user.user_id == last_id, "last key did not verify"
    assert store.verify_api_key("Bearer " + first_key).user_id == first_id, "first key did not verify"
    assert store.verify_api_key(unknown_key) is None, "unknown key verified"
    listed = store.list_users()
    assert len(listed) == n and listed[-1].user_id == last_id, "listing incomplete"
    listing = [
        [u.user_id, u.description, u.created_at, str(Path(u.credential_dir).relative_to(base))] for u in listed
    ]
    checks = {"listing": hashlib.sha256(json.dumps(listing, ensure_ascii=False).encode()).hexdigest()}
    assert store.remove_user(last_id) is True, "last user not removed"
    checks["after_remove"] = hashlib.sha256(store.path.read_bytes()).hexdigest()

    def restore() -> None:
        shutil.copyfile(master, store.path)

    def restore_with_dir() -> None:
        restore()
        os.makedirs(store.credential_dir(last_id), 0o700, exist_ok=True)

    def drop_new_dir(result: dict) -> None:
        os.rmdir(result["credential_dir"])

    restore_with_dir()
    write_target = _write_target(args, meta)
    cases = {
        "verify_last": dict(fn=lambda: store.verify_api_key(last_key)),
        "verify_first": dict(fn=lambda: store.verify_api_key(first_key)),
        "verify_unknown": dict(fn=lambda: store.verify_api_key(unknown_key)),
        "list_users": dict(fn=store.list_users),
        "add_user": dict(fn=lambda: store.add_user("基准测试用户"), pre=restore, post=drop_new_dir, target=write_target),
        "rotate_last": dict(fn=lambda: store.rotate_api_key(last_id), pre=restore, target=write_target),
        "remove_last": dict(fn=lambda: store.remove_user(last_id), pre=restore_with_dir, target=write_target),
    }
    if args.independent:
        presented = "Bearer " + last_key
        cases["normalize_hash"] = dict(fn=lambda: store.hash_api_key(store.normalize_api_key(presented)))
        cases["generate"] = dict(fn=module.generate_api_key)
    context = {"store": store, "restore": restore, "restore_with_dir": restore_with_dir, "drop_new_dir": drop_new_dir}
    return cases, checks, context


def _breakdown_cases(args, fixture: Path, meta: dict) -> tuple[dict, dict]:
    """The native operations at one N together with the pieces they are made
    of, each timed on its own in the same process."""
    args.worker = "native"
    args.independent = False
    args.target /= 2  # shorter rounds: the breakdown keeps the fastest one
    whole, _, context = _impl_cases(args, fixture, meta)
    store, restore = context["store"], context["restore"]
    module = sys.modules["kelvra.mcp.mirrel"]
    last_id, last_key = meta["last_id"], meta["last_key"]
    users = store._load()
    ids = [entry["user_id"] for entry in users]
    text = store.path.read_text(encoding="utf-8")
    raw = text.encode("utf-8")
    serialised = json.dumps(users, ensure_ascii=False, indent=2)
    base = store.base_dir
    temp = base / "breakdown.tmp"
    other = base / "breakdown.json"
    other.write_bytes(raw)
    fresh_id = "u_" + "0" * 8

    def locked() -> None:
        with store._locked():
            pass

    def read_bytes() -> bytes:
        with open(store.path, "rb") as f:
            return f.read()

    def write_fsync() -> None:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            _write_all(fd, raw)
            os.fsync(fd)
        finally:
            os.close(fd)

    def dir_fsync() -> None:
        fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def drop_fresh() -> None:
        with contextlib.suppress(FileNotFoundError):
            os.rmdir(store.credential_dir(fresh_id))

    def make_last_dir() -> None:
        os.makedirs(store.credential_dir(last_id), 0o700, exist_ok=True)

    def join_all() -> list:
        users_dir = store.users_dir
        return [users_dir / user_id for user_id in ids]

    def credential_dirs() -> list:
        credential_dir = store.credential_dir
        return [credential_dir(user_id) for user_id in ids]

    def make_users() -> list:
        user, users_dir = module.MCPUser, store.users_dir
        return [
            user(user_id=e["user_id"], description=e.get("description", ""), created_at=e.get("created_at", ""),
                 credential_dir=users_dir)
            for e in users
        ]

    write_target = _write_target(args, meta)
    cases = {
        "verify_last": whole["verify_last"],
        "list_users": whole["list_users"],
        "add_user": whole["add_user"],
        "rotate_last": whole["rotate_last"],
        "remove_last": whole["remove_last"],
        "normalize_hash": dict(fn=lambda: store.hash_api_key(store.normalize_api_key(last_key))),
        "load": dict(fn=store._load),
        "exists": dict(fn=store.path.exists),
        "read_text": dict(fn=lambda: store.path.read_text(encoding="utf-8")),
        "read_bytes": dict(fn=read_bytes),
        "decode": dict(fn=lambda: raw.decode("utf-8")),
        "loads": dict(fn=lambda: json.loads(text)),
        "ensure_dir": dict(fn=lambda: store._ensure_credential_dir(last_id)),
        "ensure_new_dir": dict(fn=lambda: store._ensure_credential_dir(fresh_id), pre=drop_fresh),
        "remove_dir": dict(fn=lambda: store._remove_credential_dir(last_id), pre=make_last_dir),
        "user_of_last": dict(
            fn=lambda: module.MCPUser(user_id=last_id, description="", created_at="",
                                      credential_dir=store.credential_dir(last_id))
        ),
        "joins": dict(fn=join_all),
        "credential_dirs": dict(fn=credential_dirs),
        "mcpusers": dict(fn=make_users),
        "locked": dict(fn=locked),
        "new_api_key": dict(fn=store._new_api_key),
        "new_user_id": dict(fn=lambda: store._new_user_id(users)),
        "save": dict(fn=lambda: store._save(users), target=write_target),
        "dumps": dict(fn=lambda: json.dumps(users, ensure_ascii=False, indent=2)),
        "encode": dict(fn=lambda: serialised.encode("utf-8")),
        "write_fsync": dict(fn=write_fsync, target=write_target),
        "rename": dict(fn=lambda: os.replace(temp, other), pre=lambda: temp.write_bytes(raw)),
        "dir_fsync": dict(fn=dir_fsync),
    }
    restore()
    return cases, {}


def _floor_cases(args, fixture: Path, meta: dict) -> tuple[dict, dict]:
    import fcntl

    base = _prepare_config_dir(fixture, meta)
    registry = base / "mcp_users.json"
    data = (fixture / "mcp_users.json").read_bytes()
    key = meta["last_key"].encode()
    credential = base / "users" / meta["last_id"]
    lock_path = base / ".mcp_users.lock"
    temp = base / "mcp_users.tmp-floor"

    def read() -> bytes:
        fd = os.open(registry, os.O_RDONLY | os.O_CLOEXEC)
        try:
            return os.read(fd, os.fstat(fd).st_size + 1)
        finally:
            os.close(fd)

    def sha256() -> bytes:
        return hashlib.sha256(key).digest()

    def make_dir() -> None:
        try:
            os.mkdir(credential)
        except FileExistsError:
            pass
        os.chmod(credential, 0o700)

    def lock() -> None:
        fd = os.open(lock_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            fcntl.flock(fd, fcntl.LOCK_UN)
        finally:
            os.close(fd)

    def write() -> None:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, registry)

    def random() -> bytes:
        return os.urandom(32)

    cases = {
        "read": dict(fn=read),
        "sha256": dict(fn=sha256),
        "dir": dict(fn=make_dir),
        "lock": dict(fn=lock),
        "write": dict(fn=write, target=_write_target(args, meta)),
        "random": dict(fn=random),
    }
    return cases, {}


def _worker_profile(args, fixture: Path, meta: dict) -> dict:
    """cProfile of native operations.  The native frames themselves are
    invisible to the profiler; what it shows are the Python functions (and
    C functions called from Python code) that the native module reaches."""
    import cProfile
    import io
    import pstats

    module = _load_impl("native")
    base = _prepare_config_dir(fixture, meta)
    store = module.MCPMirrel(base)
    master = fixture / "mcp_users.json"
    last_key, last_id = meta["last_key"], meta["last_id"]
    reports = {}
    plans = {
        "verify_last": (lambda: store.verify_api_key(last_key), None),
        "list_users": (store.list_users, None),
        "rotate_last": (lambda: store.rotate_api_key(last_id), lambda: shutil.copyfile(master, store.path)),
    }
    for name, (fn, pre) in plans.items():
        fn()
        profiler = cProfile.Profile()
        for _ in range(5):
            if pre:
                pre()
            profiler.enable()
            fn()
            profiler.disable()
        out = io.StringIO()
        pstats.Stats(profiler, stream=out).sort_stats("tottime").print_stats(18)
        reports[name] = out.getvalue()
    return reports


def worker_main(args) -> int:
    global _clock
    _clock = CLOCKS[args.clock]
    fixture = Path(args.fixture)
    meta = json.loads((fixture / "meta.json").read_text(encoding="utf-8"))
    if args.profile:
        print(json.dumps(_worker_profile(args, fixture, meta)))
        return 0
    # The protocol owns stdout; anything else printed goes to stderr.
    channel = sys.stdout
    sys.stdout = sys.stderr
    if args.worker == "floor":
        cases, checks = _floor_cases(args, fixture, meta)
    elif args.worker == "breakdown":
        cases, checks = _breakdown_cases(args, fixture, meta)
    else:
        cases, checks, _ = _impl_cases(args, fixture, meta)
    for case in cases.values():
        case.setdefault("target", args.target)
    for line in sys.stdin:
        request = json.loads(line)
        command = request["cmd"]
        if command == "hello":
            native = sys.modules.get("kelvra.mcp.mirrel")
            reply = {
                "python": sys.version.split()[0],
                "checks": checks,
                "ops": list(cases),
                "module_file": getattr(native, "__file__", None),
            }
        elif command == "calibrate":
            reply = {"reps": _calibrate(cases[request["op"]])}
        elif command == "round":
            case = cases[request["op"]]
            reply = {"t": _per_call(case["fn"], case.get("pre"), case.get("post"), request["reps"])}
        elif command == "quit":
            break
        else:
            raise SystemExit(f"unknown request {command!r}")
        channel.write(json.dumps(reply) + "\n")
        channel.flush()
    return 0


# ---------------------------------------------------------------------------
# Parent: fixtures, workers, report
# ---------------------------------------------------------------------------


def _new_key() -> str:
    alphabet = ascii_letters + digits
    return "kelvra-mcp-" + "".join(secrets.choice(alphabet) for _ in range(32))


def build_fixture(root: Path, n: int) -> tuple[Path, str]:
    """The registry of ``n`` users, as ``add_user`` would have written it,
    plus the keys the workers need.  Returns the fixture directory and the
    expected digest of the file after removing the last user."""
    fixture = root / f"n{n}"
    fixture.mkdir()
    users, keys, seen = [], [], set()
    for i in range(n):
        user_id = "u_" + secrets.token_hex(4)
        while user_id in seen:
            user_id = "u_" + secrets.token_hex(4)
        seen.add(user_id)
        key = _new_key()
        keys.append(key)
        users.append(
            {
                "user_id": user_id,
                "api_key_hash": "sha256:" + hashlib.sha256(key.encode("utf-8")).hexdigest(),
                "description": f"团队成员 {i + 1}",
                "created_at": datetime.now(timezone.utc).isoformat(),
            }
        )
    (fixture / "mcp_users.json").write_text(json.dumps(users, ensure_ascii=False, indent=2), encoding="utf-8")
    meta = {
        "n": n,
        "user_ids": [u["user_id"] for u in users],
        "first_id": users[0]["user_id"],
        "last_id": users[-1]["user_id"],
        "first_key": keys[0],
        "last_key": keys[-1],
        "unknown_key": _new_key(),
    }
    (fixture / "meta.json").write_text(json.dumps(meta), encoding="utf-8")
    expected = json.dumps(users[:-1], ensure_ascii=False, indent=2).encode("utf-8")
    return fixture, hashlib.sha256(expected).hexdigest()


def _worker_command(kind: str, fixture: Path, args, independent: bool) -> list[str]:
    cmd = [
        sys.executable,
        str(Path(__file__).resolve()),
        "--worker", kind,
        "--fixture", str(fixture),
        "--target", str(args.target),
        "--clock", args.clock,
    ]
    if independent:
        cmd.append("--independent")
    return cmd


class Worker:
    """A worker process and its request channel."""

    def __init__(self, kind: str, fixture: Path, args, independent: bool):
        self.kind = kind
        self.log_path = fixture / f"worker-{kind}.log"
        self.log = open(self.log_path, "w+", encoding="utf-8")
        # Started from the fixture directory so that the checkout never
        # shadows the installed package.
        self.proc = subprocess.Popen(
            _worker_command(kind, fixture, args, independent),
            cwd=fixture,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.log,
            text=True,
        )

    def ask(self, **request) -> dict:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            self.log.seek(0)
            sys.stderr.write(self.log.read())
            raise SystemExit(f"worker {self.kind} failed (exit {self.proc.returncode})")
        return json.loads(line)

    def close(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def measure_interleaved(tasks: list[tuple[Worker, str]], rounds: int, label: str) -> dict[str, dict[str, dict]]:
    """Median per-call time of each (worker, operation) task.  Every round
    runs every task once, in forward order on even rounds and backward on odd
    ones, so that a busy stretch of the machine spreads over all tasks alike
    instead of landing on one of them."""
    reps = {}
    for w, op in tasks:
        reps[w.kind, op] = w.ask(cmd="calibrate", op=op)["reps"]
    samples = {key: [] for key in reps}
    for r in range(rounds):
        print(f"{label}: round {r + 1} of {rounds}", flush=True)
        for w, op in tasks if r % 2 == 0 else tasks[::-1]:
            samples[w.kind, op].append(w.ask(cmd="round", op=op, reps=reps[w.kind, op])["t"])
    results: dict[str, dict[str, dict]] = {}
    for (kind, op), s in samples.items():
        results.setdefault(kind, {})[op] = {"median": statistics.median(s), "samples": s, "reps": reps[kind, op]}
    return results


def run_size(n: int, fixture: Path, expected_after_remove: str, args, independent: bool) -> dict:
    workers = {}
    try:
        for kind in ("floor",) + IMPLS:
            workers[kind] = Worker(kind, fixture, args, independent)
        hello = {kind: w.ask(cmd="hello") for kind, w in workers.items()}
        native_checks, pure_checks = hello["native"]["checks"], hello["pure"]["checks"]
        if native_checks != pure_checks or native_checks["after_remove"] != expected_after_remove:
            raise SystemExit(f"N={n}: the implementations disagree: {native_checks} vs {pure_checks}")
        tasks = [(workers[kind], op) for op in hello["native"]["ops"] for kind in IMPLS]
        tasks += [(workers["floor"], component) for component in hello["floor"]["ops"]]
        results = measure_interleaved(tasks, args.rounds, f"N={n:>6}")
        return {
            kind: {"results": results[kind], "python": h["python"], "module_file": h["module_file"]}
            for kind, h in hello.items()
        }
    finally:
        for w in workers.values():
            w.close()


def run_breakdown(n: int, fixture: Path, args) -> dict:
    worker = Worker("breakdown", fixture, args, False)
    try:
        ops = worker.ask(cmd="hello")["ops"]
        results = measure_interleaved([(worker, op) for op in ops], args.rounds, f"N={n:>6} breakdown")
        # The fastest round: the least disturbed estimate of each step's own
        # cost, which keeps the steps and the whole call comparable.
        return {op: min(r["samples"]) for op, r in results["breakdown"].items()}
    finally:
        worker.close()


def fmt_share(part: float, total: float) -> str:
    return f"{100 * part / total:.0f} %".replace("-", "−")


def breakdown_sections(n: int, parts: dict) -> list[tuple[str, list[list[str]]]]:
    """One table per operation: step, time, share of the whole call."""
    labels = {op: label for op, label, _ in OPERATIONS}
    sections = []
    for op, steps in BREAKDOWN:
        total = parts[op]
        rows = [[f"**{labels[op]}**, whole call", fmt_time(total), "100 %"]]
        counted = 0.0
        for key, label, depth in steps:
            t = parts[key]
            if depth == 0:
                counted += t
            indent = "\u2003" * depth + ("↳ " if depth else "")
            rows.append([indent + label, fmt_time(t), fmt_share(t, total)])
        rest = total - counted
        if rest >= 0:
            rows.append(["rest: native glue, per-record loop, building the result", fmt_time(rest), fmt_share(rest, total)])
        else:
            # The whole call beats the sum of its parts: it takes a native
            # fast path instead of (some of) the methods listed.
            rows.append(["rest: none — the call takes a fast path that skips parts listed above", "—", "—"])
        sections.append((f"{labels[op]}, N = " + f"{n:,}".replace(",", " "), rows))
    return sections


def run_profile(fixture: Path, args) -> dict:
    cmd = _worker_command("native", fixture, args, False) + ["--profile"]
    proc = subprocess.run(cmd, cwd=fixture, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit("profile worker failed")
    return json.loads(proc.stdout)


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    if seconds < 0:
        return "−" + fmt_time(-seconds)
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(value: float | None) -> str:
    if value is None:
        return "—"
    if value >= 100:
        return f"{value:.0f}×"
    if value >= 10:
        return f"{value:.1f}×"
    return f"{value:.2f}×"


def build_rows(sizes, runs) -> list[dict]:
    rows = []
    for op, label, independent in OPERATIONS:
        for n in sizes[:1] if independent else sizes:
            native = runs[n]["native"]["results"].get(op)
            pure = runs[n]["pure"]["results"].get(op)
            if native is None or pure is None:
                continue
            floor_parts = runs[n]["floor"]["results"]
            floor = sum(floor_parts[c]["median"] for c in FLOOR_OF[op])
            nat, pur = native["median"], pure["median"]
            rows.append(
                {
                    "op": op,
                    "label": label,
                    "n": None if independent else n,
                    "native": nat,
                    "pure": pur,
                    "speedup": pur / nat,
                    "floor": floor,
                    "over_floor": nat / floor,
                    "reps": (native["reps"], pure["reps"]),
                }
            )
    return rows


HEADERS = ["operation", "N", "native", "pure Python", "speedup", "floor", "native / floor"]


def row_cells(row: dict) -> list[str]:
    return [
        row["label"],
        "—" if row["n"] is None else f"{row['n']:,}".replace(",", " "),
        fmt_time(row["native"]),
        fmt_time(row["pure"]),
        fmt_ratio(row["speedup"]),
        fmt_time(row["floor"]),
        fmt_ratio(row["over_floor"]),
    ]


def text_table(rows: list[dict]) -> str:
    cells = [HEADERS] + [row_cells(r) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(HEADERS))]
    lines = []
    for k, line in enumerate(cells):
        parts = [line[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(line[1:], widths[1:])]
        lines.append("  ".join(parts))
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def markdown_table(rows: list[dict]) -> str:
    lines = ["| " + " | ".join(HEADERS) + " |", "|" + "|".join(["---"] + ["---:"] * (len(HEADERS) - 1)) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(row_cells(r)) + " |")
    return "\n".join(lines)


def load_average() -> str:
    try:
        return Path("/proc/loadavg").read_text().split()[0]
    except OSError:
        return "?"


def module_info(module_file: str | None) -> str:
    if not module_file:
        return "unknown"
    try:
        built = datetime.fromtimestamp(os.stat(module_file).st_mtime, timezone.utc)
    except OSError:
        return module_file
    return f"`{Path(module_file).name}`, built {built:%Y-%m-%d %H:%M} UTC"


def machine_info(workdir: Path, python_version: str, load_at_start: str, module_file: str | None) -> dict:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    fs = "unknown"
    try:
        best = ""
        target = str(workdir.resolve())
        for line in Path("/proc/mounts").read_text().splitlines():
            parts = line.split()
            mount, kind = parts[1], parts[2]
            if (target == mount or target.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best):
                best, fs = mount, kind
    except OSError:
        pass
    commit = ""
    try:
        git = ["git", "-C", str(ROOT)]
        commit = subprocess.run(git + ["rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True)
        commit = f"commit {commit.stdout.strip()}"
        changed = subprocess.run(
            git + ["status", "--porcelain", "--", "src", "CMakeLists.txt", "pyproject.toml"],
            capture_output=True, text=True, check=True,
        )
        if changed.stdout.strip():
            commit += " with uncommitted changes to the sources"
    except (OSError, subprocess.CalledProcessError):
        commit = ""
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "usable_cores": usable,
        "python": f"{platform.python_implementation()} {python_version}",
        "os": f"{platform.system()} {platform.release()}",
        "filesystem": fs,
        "date": datetime.now().astimezone().date().isoformat(),
        "load": f"{load_at_start} / {load_average()}",
        "module": module_info(module_file),
        "commit": commit,
    }


def write_markdown(path: Path, rows, machine: dict, args, sizes, sections) -> None:
    breakdown_md = []
    for title, table in sections:
        breakdown_md.append(f"### {title}\n\n| step | time | share |\n|---|---:|---:|")
        breakdown_md.extend("| " + " | ".join(r) + " |" for r in table)
        breakdown_md.append("")
    breakdown_text = "\n".join(breakdown_md)
    big_writes = f" (writes on 10 000 users or more: about {args.target / 2:g} s)" if max(sizes) >= 10_000 else ""
    floor_lines = "\n".join(f"- **{k}**: {v}" for k, v in FLOOR_COMPONENTS.items())
    composition = "\n".join(
        f"- {label}: {' + '.join(FLOOR_OF[op])}" for op, label, _ in OPERATIONS
    )
    text = f"""# Registry benchmark

Generated by `{' '.join(['bench/run.py'] + sys.argv[1:])}` on {machine['date']}.

## Machine

- CPU: {machine['cpu']}
- Cores: {machine['cores']} ({machine['usable_cores']} usable by the benchmark)
- Python: {machine['python']}
- OS: {machine['os']}, work directory on {machine['filesystem']}
- Load average (1 min) at start and end of the run: {machine['load']}
- Native module: {machine['module']}; checkout at {machine['commit'] or 'an unknown commit'}

## Results

Time per call ({'wall-clock time' if args.clock == 'wall' else 'CPU time of the worker thread, waits excluded'}), median of {args.rounds} rounds; each round repeats the call
enough times for about {args.target:g} s of timed work{big_writes}, at least once.
Every round runs every operation of both implementations and the floor
once, forward and backward in turn, so that a busy stretch of the machine
falls on all of them alike.  *speedup* is pure-Python time divided by
native time; *native / floor* is how many times the floor the native call
takes.

{markdown_table(rows)}

## What is timed

Registries of N = {', '.join(f'{n:,}'.replace(',', ' ') for n in sizes)} users, built once per N with
records as `add_user` writes them (id, key hash, a Chinese description,
creation time) and serialised as the registry serialises them; every process
works on its own copy.  Each implementation runs in its own interpreter
process; so does the floor.

- **verify_api_key**: the key of the last record (full scan), of the first
  record (one comparison) and a key that is not registered (full scan, no
  match).  A match also re-tightens the user's credential directory.
- **list_users**: all N users as `MCPUser` objects.
- **add_user**, **rotate_api_key**, **remove_user**: before every timed call
  the registry file is restored from the N-user master copy (and, for
  `remove_user`, the user's credential directory re-created; after `add_user`
  the new user's directory is removed).  These restores are not timed, so
  every call sees the same N-user registry.  The time covers the whole
  call: lock, read, change, serialisation, atomic replacement and the
  credential-directory step.
- **normalize_api_key + hash_api_key**: a `Bearer` header value normalised
  and hashed, as a verification does before reading the file.
- **generate_api_key**: one new key.

The pure-Python registry writes with `write_text` + `chmod` + `replace` and
never syncs to stable storage; the floor's write includes one `fsync`, as
does an implementation that makes its replacement durable (the native module
syncs the temporary file and then the directory).  Pure-Python writes can
therefore come out below the floor on small registries.

## Floor

Measured in the same run, in a process of the same kind, with the thinnest
calls Python offers (`os.open`, `os.read`, `os.fsync`, ... rather than file
objects).  Each still carries the interpreter's per-call overhead, about a
microsecond, so a native call that does little else can come out at or
slightly below the floor.

{floor_lines}

Floor of each operation:

{composition}

![verify_api_key time against N](bench-verify.png)

## Where the native module's time goes

Each step timed on its own, in one native-module process, on the largest
registry; all steps take turns round by round, and each is shown with its
fastest round (the least disturbed by other work on the machine), so the
whole call here can be below the median in the table above.  Unindented
steps are the registry's own methods; the rest is the whole call less those.
Indented steps are the interpreter-level calls that the general path of the
step above makes (`Path.read_text`, `json.loads`, `json.dumps`, pathlib
joins, ...), timed alone: what that work costs when done through the
interpreter, whether or not the native module currently takes a faster
path for it.

{breakdown_text}"""
    path.write_text(text, encoding="utf-8")


def write_chart(path: Path, sizes, runs) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: chart skipped", file=sys.stderr)
        return False
    xs = list(sizes)
    native = [runs[n]["native"]["results"]["verify_last"]["median"] for n in xs]
    pure = [runs[n]["pure"]["results"]["verify_last"]["median"] for n in xs]
    floor = [sum(runs[n]["floor"]["results"][c]["median"] for c in FLOOR_OF["verify_last"]) for n in xs]
    fig, ax = plt.subplots(figsize=(6.4, 4.4), dpi=120)
    ax.loglog(xs, [t * 1e6 for t in native], "o-", label="native (kelvra.mcp.mirrel)")
    ax.loglog(xs, [t * 1e6 for t in pure], "s-", label="pure Python")
    ax.loglog(xs, [t * 1e6 for t in floor], "^--", label="floor (read + SHA-256 + mkdir/chmod)")
    ax.set_xlabel("users in the registry (N)")
    ax.set_ylabel("time per call (µs)")
    ax.set_title("verify_api_key of the last record")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def parent_main(args) -> int:
    sizes = tuple(int(s) for s in args.sizes.split(",")) if args.sizes else (QUICK_SIZES if args.quick else FULL_SIZES)
    out_dir = Path(args.output_dir) if args.output_dir else (ROOT / "build" / "bench" if args.quick else ROOT / "docs")
    raw_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    raw_dir.mkdir(parents=True, exist_ok=True)

    work_root = Path(tempfile.mkdtemp(prefix="kelvra-bench-", dir=args.workdir))
    started = time.monotonic()
    load_at_start = load_average()
    runs: dict[int, dict] = {}
    profile = breakdown = None
    try:
        for index, n in enumerate(sizes):
            fixture, expected_after_remove = build_fixture(work_root, n)
            runs[n] = run_size(n, fixture, expected_after_remove, args, independent=index == 0)
        breakdown = run_breakdown(sizes[-1], work_root / f"n{sizes[-1]}", args)
        if args.profile:
            print(f"N={sizes[-1]:>6}: cProfile of the native module", flush=True)
            profile = run_profile(work_root / f"n{sizes[-1]}", args)
    finally:
        if not args.keep:
            shutil.rmtree(work_root, ignore_errors=True)

    elapsed = time.monotonic() - started
    rows = build_rows(sizes, runs)
    python_version = runs[sizes[0]]["native"]["python"]
    machine = machine_info(
        Path(args.workdir or tempfile.gettempdir()), python_version, load_at_start,
        runs[sizes[0]]["native"]["module_file"],
    )

    print()
    print(text_table(rows))
    sections = breakdown_sections(sizes[-1], breakdown)
    for title, table in sections:
        print()
        print(title)
        width = max(len(r[0]) for r in table)
        for r in table:
            print(f"  {r[0].replace(chr(0x2003), '  ').replace('**', ''):<{width}}  {r[1]:>10}  {r[2]:>5}")
    print()
    print(f"{machine['cpu']}, {machine['cores']} cores, Python {python_version}, {machine['date']}; {elapsed:.0f} s")

    md_path = out_dir / "bench-results.md"
    write_markdown(md_path, rows, machine, args, sizes, sections)
    chart_path = out_dir / "bench-verify.png"
    charted = write_chart(chart_path, sizes, runs)
    raw = {"machine": machine, "sizes": sizes, "runs": runs, "rows": rows, "elapsed_s": elapsed}
    (raw_dir / "bench-raw.json").write_text(json.dumps(raw, indent=1), encoding="utf-8")
    print(f"wrote {md_path}" + (f" and {chart_path}" if charted else ""))
    if profile:
        for name, report in profile.items():
            print(f"\n==== cProfile, native {name}, N={sizes[-1]} (5 calls) ====")
            print(report)
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: N = 10 and 1 000, 3 short rounds")
    parser.add_argument("--sizes", help="comma-separated registry sizes (overrides the defaults)")
    parser.add_argument("--rounds", type=int, help="rounds per operation (default 7, quick 3)")
    parser.add_argument("--target", type=float, help="seconds of timed work per round (default 0.15, quick 0.03)")
    parser.add_argument(
        "--clock", choices=tuple(CLOCKS), default="wall",
        help="wall time (default) or the worker thread's CPU time, steadier on a busy machine but blind to waits",
    )
    parser.add_argument("--output-dir", help="where the Markdown table and the chart go")
    parser.add_argument("--workdir", help="parent directory of the temporary registries (default: system temp)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary registries")
    parser.add_argument("--profile", action="store_true", help="also print a cProfile of native operations at the largest N")
    # worker mode
    parser.add_argument("--worker", choices=("native", "pure", "floor", "breakdown"), help=argparse.SUPPRESS)
    parser.add_argument("--fixture", help=argparse.SUPPRESS)
    parser.add_argument("--independent", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds is None:
        args.rounds = 3 if args.quick else 7
    if args.target is None:
        args.target = 0.03 if args.quick else 0.15
    if args.worker:
        return worker_main(args)
    return parent_main(args)


if __name__ == "__main__":
    sys.exit(main())

"""Workers: the processes that time one implementation (native or pure
Python), the floor, or the breakdown of the native operations on one
registry size.  The parent starts each as ``run.py --worker KIND`` and talks
to it one JSON object a line; ``Worker`` is the parent's end of that
channel."""

from __future__ import annotations

import contextlib
import hashlib
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import timing
from plan import ROOT

SUPPORT = ROOT / "tests" / "support"


def _load_impl(name: str):
    if name == "native":
        return importlib.import_module("kelvra.mcp.mirrel")
    # The pure-Python registry lives with the tests, which use it as their model.
    if str(SUPPORT) not in sys.path:
        sys.path.insert(0, str(SUPPORT))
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


def _write_fsync(path: Path, data: bytes) -> None:
    """A new copy of ``data`` at ``path``, written and fsync'd."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        _write_all(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def _sync_dir(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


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
        # Synced here, outside the timing: otherwise the timed call's fsync
        # (a journal commit) would also flush the restored copy's data.
        shutil.copyfile(master, store.path)
        fd = os.open(store.path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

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
        "write_fsync": dict(fn=lambda: _write_fsync(temp, raw), target=write_target),
        "rename": dict(fn=lambda: os.replace(temp, other), pre=lambda: temp.write_bytes(raw)),
        "dir_fsync": dict(fn=lambda: _sync_dir(base)),
        "text_path": dict(fn=lambda: store.remove_user("u_unknown")),
    }
    restore()
    return cases, {}


def _on_nfs(fd: int) -> bool:
    """Whether `fd` is on NFS (fstatfs's f_type), as the registry decides it."""
    if _on_nfs.__dict__.get("libc") is None:
        import ctypes

        _on_nfs.libc = ctypes.CDLL(None)
        _on_nfs.buf = ctypes.create_string_buffer(256)  # struct statfs; f_type (a long) comes first
        _on_nfs.f_type = ctypes.c_long.from_buffer(_on_nfs.buf)
    return _on_nfs.libc.fstatfs(fd, _on_nfs.buf) == 0 and _on_nfs.f_type.value == 0x6969


def _floor_cases(args, fixture: Path, meta: dict) -> tuple[dict, dict]:
    import fcntl

    base = _prepare_config_dir(fixture, meta)
    registry = base / "mcp_users.json"
    data = (fixture / "mcp_users.json").read_bytes()
    key = meta["last_key"].encode()
    credential = base / "users" / meta["last_id"]
    spare = base / "users" / "u_floor"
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
            remote = _on_nfs(fd)  # NFS: the lock polled for, and fenced by a write through it
            fcntl.flock(fd, fcntl.LOCK_EX | (fcntl.LOCK_NB if remote else 0))
            locked = os.fstat(fd)
            for relock in (False, True):  # once taken, and again before the rename
                if relock:
                    if remote:
                        os.pwrite(fd, b"\0", 0)
                        os.fsync(fd)
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                now = os.stat(lock_path, follow_symlinks=False)
                assert (now.st_dev, now.st_ino) == (locked.st_dev, locked.st_ino)
            fcntl.flock(fd, fcntl.LOCK_UN)
        finally:
            os.close(fd)

    def write() -> None:
        _write_fsync(temp, data)
        os.replace(temp, registry)
        _sync_dir(base)

    def random() -> bytes:
        return os.urandom(32)

    cases = {
        "read": dict(fn=read),
        "sha256": dict(fn=sha256),
        "dir": dict(fn=make_dir),
        "rmdir": dict(fn=lambda: os.rmdir(spare), pre=lambda: os.mkdir(spare, 0o700)),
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
    timing.set_clock(args.clock)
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
            reply = {"reps": timing.calibrate(cases[request["op"]])}
        elif command == "round":
            case = cases[request["op"]]
            reply = {"t": timing.per_call(case["fn"], case.get("pre"), case.get("post"), request["reps"])}
        elif command == "quit":
            break
        else:
            raise SystemExit(f"unknown request {command!r}")
        channel.write(json.dumps(reply) + "\n")
        channel.flush()
    return 0



def worker_command(kind: str, fixture: Path, args, independent: bool) -> list[str]:
    cmd = [
        sys.executable,
        str(Path(__file__).resolve().with_name("run.py")),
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
            worker_command(kind, fixture, args, independent),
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


"""kelvra-mcp-users check: one line per finding, exit 0/1/2, nothing changed
without --fix, and --fix repairing only what is safe."""

import json
import fcntl
import os
import re
import resource
import select
import shutil
import stat
import subprocess
import sys
import sysconfig
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from ecosystem_support import clean_env, output, python

from kelvra.mcp import health
from kelvra.mcp.mirrel import MCPMirrel

REGISTRY = "mcp_users.json"
LOCK = ".mcp_users.lock"
SECRET = re.compile(r"kelvra-mcp-[A-Za-z0-9]{32}|sha256:[0-9a-fA-F]{64}")
ROOT = os.geteuid() == 0
BOUND = 60  # seconds any one run of the tool may take


def tool(cfg, *args, **kwargs):
    done = python("-m", "kelvra.mcp.users", "--config-dir", cfg, "check", *args, timeout=BOUND, **kwargs)
    # Never a key or a key hash, whatever the registry holds.
    assert not SECRET.search(done.stdout + done.stderr), output(done)
    return done


def snapshot(cfg):
    """Every entry from the configuration directory down: type, mode, owner, size, mtime and bytes."""
    tree = {}
    for path in [cfg, *sorted(cfg.rglob("*"))]:
        st = path.lstat()
        tree[str(path.relative_to(cfg))] = {
            "type": stat.S_IFMT(st.st_mode),
            "mode": stat.S_IMODE(st.st_mode),
            "uid": st.st_uid,
            "size": st.st_size if not path.is_dir() else None,
            "mtime": st.st_mtime_ns,
            "bytes": path.read_bytes() if stat.S_ISREG(st.st_mode) else None,
        }
    return tree


def seeded(tmp_path):
    """A configuration directory as the registry leaves it: two users, one key rotated."""
    cfg = tmp_path / "cfg"
    store = MCPMirrel(cfg)
    first, second = store.add_user("alice"), store.add_user("bob")
    store.rotate_api_key(first["user_id"])
    return cfg, first["user_id"], second["user_id"]


def findings(done):
    """The finding lines of the text output (level, message), without the summary."""
    lines = done.stdout.splitlines()
    assert lines and lines[-1].startswith("summary: "), output(done)
    return [(line[:5].strip(), line[6:]) for line in lines[:-1]]


# What a terminal acts on: C0 controls (but the line feed), DEL, C1 controls.
CONTROLS = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")


def unescaped(text):
    """The text that the \\xNN escapes of the text output stand for."""
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m[1], 16)), text)


# --- a healthy directory ------------------------------------------------------


@pytest.mark.parametrize("layout", ["seeded", "constructed", "bare"])
@pytest.mark.parametrize("args", [[], ["--json"], ["--fix"]], ids=["text", "json", "fix"])
def test_healthy_directory_exit_0_and_nothing_changed(tmp_path, layout, args):
    if layout == "seeded":
        cfg = seeded(tmp_path)[0]
    else:
        cfg = tmp_path / "cfg"
        MCPMirrel(cfg) if layout == "constructed" else cfg.mkdir()
    before = snapshot(cfg)
    done = tool(cfg, *args)
    assert done.returncode == 0, output(done)
    assert snapshot(cfg) == before  # not even the lock file is made
    if "--json" in args:
        document = json.loads(done.stdout)
        assert set(document) == {"config_dir", "status", "findings"} and document["status"] == 0
        assert document["config_dir"] == str(cfg)
        for finding in document["findings"]:
            assert set(finding) == {"level", "code", "path", "message", "details"}, finding
        codes = {f["code"] for f in document["findings"] if f["level"] == "ok"}
        assert {"config-dir", "registry", "temp-files", "lock", "file-system"} <= codes
        levels = {f["level"] for f in document["findings"]}
        assert levels <= ({"ok", "info"} if layout == "bare" else {"ok"}), document
    else:
        assert done.stdout.splitlines()[-1] == "summary: healthy (exit status 0)", output(done)
        assert all(level in ("ok", "info") for level, _ in findings(done)), output(done)


# --- one fixture per finding ----------------------------------------------------


def rewrite(change):
    """Setup: change the parsed records, then write them back as the registry does."""

    def setup(cfg, first, second):
        path = cfg / REGISTRY
        records = json.loads(path.read_text(encoding="utf-8"))
        change(records, first, second)
        path.write_text(json.dumps(records, ensure_ascii=False, indent=2), encoding="utf-8")

    return setup


def registry_bytes(data):
    return lambda cfg, first, second: (cfg / REGISTRY).write_bytes(data)


def chmod(relative, mode):
    return lambda cfg, first, second: os.chmod(cfg / relative.format(first=first, second=second), mode)


def leftover_temp(cfg, first, second):
    registry = (cfg / REGISTRY).read_bytes()
    written = time.time() - 3600  # an hour ago
    temp = cfg / f"mcp_users.tmp-{int(written * 1e9)}"
    temp.write_bytes(registry[: len(registry) // 2])  # cut in the middle of a save
    os.utime(temp, (written, written))


def leftover_temp_named(name):
    def setup(cfg, first, second):
        leftover_temp(cfg, first, second)
        next(cfg.glob("mcp_users.tmp-*")).rename(cfg / name)

    return setup


def credential_path_is_a_file(cfg, first, second):
    (cfg / "users" / first).rmdir()
    (cfg / "users" / first).write_text("")


def users_dir_is_a_file(cfg, first, second):
    shutil.rmtree(cfg / "users")
    (cfg / "users").write_text("")


def orphan(cfg, first, second):
    # ESC, DEL and CSI as one C1 character: escaped in every output.
    (cfg / "users" / "old\x1b[2J\x7f\x9b2Jdir").mkdir(mode=0o700)


def chown_to_nobody(cfg, first, second):
    os.chown(cfg / "users" / first, 65534, 65534)


def upper_case_hash(records, first, second):
    records[0]["api_key_hash"] = records[0]["api_key_hash"].upper()
    del records[0]["description"]
    records[0]["created_at"] = "yesterday"
    records[0]["rotated_at"] = 5


def extra_fields(records, first, second):
    records[0]["team"] = "ops"
    records[0]["kelvra-mcp-" + "B" * 32] = "a key as a field name"


def duplicate_id(records, first, second):
    records.append(dict(records[1], api_key_hash="sha256:" + "0" * 64))


def duplicate_hash(records, first, second):
    records[1]["api_key_hash"] = records[0]["api_key_hash"]


@dataclass
class Case:
    id: str
    setup: object
    level: str  # of the finding's line
    code: str
    fragment: str  # in that line ({first}, {second} replaced)
    # What --fix changes: relative path -> new mode, None (removed) or "made".
    fixed: dict = field(default_factory=dict)
    after_fix: int | None = None  # exit status of --fix; the same as check's when None

    @property
    def status(self):
        return 1 if self.level == "error" else 0


CASES = [
    Case("not-json", registry_bytes(b"[{"), "error", "registry", "not valid JSON (Expecting property name"),
    Case("not-utf8", registry_bytes(b"\xff\xfe[]"), "error", "registry", "not valid UTF-8 (byte 0)"),
    Case("not-an-array", registry_bytes(b"{}"), "error", "registry", "not a JSON array (the top level is an object)"),
    # Valid JSON, but the decoder refuses an integer that long (a plain ValueError).
    Case("integer-too-long", registry_bytes(b'[{"user_id": ' + b"9" * 5000 + b"}]"), "error", "registry",
         "cannot be decoded (an integer of more than 4300 digits)"),
    Case("record-not-an-object", rewrite(lambda r, a, b: r.append("kelvra-mcp-" + "A" * 32)), "error", "record",
         "record 3: not a JSON object (a string)"),
    Case("record-fields", rewrite(upper_case_hash), "error", "record",
         "record 1 ({first}): api_key_hash is not 'sha256:' and 64 lower-case hexadecimal digits; no description; "
         "created_at is not a UTC time as the registry writes it (YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00); "
         "rotated_at is a number, not a string"),
    Case("user-id-form", rewrite(lambda r, a, b: r[1].update(user_id="U_1")), "error", "record",
         "record 2: user_id is not 'u_' and 8 lower-case hexadecimal digits"),
    Case("duplicate-user-id", rewrite(duplicate_id), "error", "duplicate-user-id",
         "user id {second} is in records 2 and 3"),
    Case("duplicate-key-hash", rewrite(duplicate_hash), "error", "duplicate-key-hash",
         "records 1 ({first}) and 2 ({second}) have the same key hash"),
    Case("users-dir-mode", chmod("users", 0o755), "error", "mode", "/users: mode 755, expected 700",
         fixed={"users": 0o700}, after_fix=0),
    Case("registry-mode", chmod(REGISTRY, 0o644), "error", "mode", "mcp_users.json: mode 644, expected 600",
         fixed={REGISTRY: 0o600}, after_fix=0),
    Case("credential-dir-mode", chmod("users/{first}", 0o777), "error", "mode", "{first}: mode 777, expected 700",
         fixed={"users/{first}": 0o700}, after_fix=0),
    # Tightened as far as it goes, never widened: the owner's bits stay missing.
    Case("credential-dir-mode-too-tight", chmod("users/{first}", 0o510), "error", "mode",
         "{first}: mode 510, expected 700 (--fix tightens it)", fixed={"users/{first}": 0o500}),
    Case("leftover-temp-file", leftover_temp, "error", "temp-file", "(age 60 min): left by a save (--fix removes it)",
         fixed={"mcp_users.tmp-*": None}, after_fix=0),
    # Its time is judged by ASCII digits only: '\u00b2' is a digit to str.isdigit(), not to int().
    Case("leftover-temp-file-superscript-digit", leftover_temp_named("mcp_users.tmp-\u00b2"), "error", "temp-file",
         "mcp_users.tmp-\u00b2 (age 60 min): left by a save (--fix removes it)", fixed={"mcp_users.tmp-*": None},
         after_fix=0),
    # No lock file yet: --fix makes it (as the first write would) to hold the lock.
    Case("leftover-temp-file-no-lock-file", lambda cfg, a, b: (leftover_temp(cfg, a, b), (cfg / LOCK).unlink()),
         "error", "temp-file", "(age 60 min): left by a save (--fix removes it)",
         fixed={"mcp_users.tmp-*": None, LOCK: "made"}, after_fix=0),
    Case("credential-path-is-a-file", credential_path_is_a_file, "error", "credential-dir",
         "user {first}: {cfg}/users/{first} is not a directory"),
    Case("users-dir-is-a-file", users_dir_is_a_file, "error", "users-dir", "/users: not a directory"),
    pytest.param(
        Case("owner", chown_to_nobody, "error", "owner", "{first}: owned by uid 65534"),
        marks=pytest.mark.skipif(not ROOT, reason="giving a file to another user needs root"),
    ),
    Case("credential-dir-without-user", orphan, "info", "credential-dir-without-user",
         r"users/old\x1b[2J\x7f\x9b2Jdir: no user in the registry"),
    Case("user-without-credential-dir", lambda cfg, a, b: (cfg / "users" / b).rmdir(), "info",
         "user-without-credential-dir", "user {second}: no credential directory"),
    Case("extra-fields", rewrite(extra_fields), "info", "record-extra-fields",
         "record 1 ({first}): fields the registry does not write (every operation keeps them): team, "
         "1 other (names not shown)"),
    Case("users-dir-missing", lambda cfg, a, b: shutil.rmtree(cfg / "users"), "info", "users-dir-missing",
         "does not exist yet"),
]


def expected_after_fix(before, after, fixed):
    expected = {path: dict(entry) for path, entry in before.items()}
    for pattern, mode in fixed.items():
        if mode == "made":
            assert pattern in after and pattern not in before, pattern
            expected[pattern] = after[pattern]
            expected["."]["mtime"] = after["."]["mtime"]
            continue
        matches = [path for path in before if Path(path).match(pattern)]
        assert matches, pattern
        for path in matches:
            if mode is None:
                del expected[path]
                parent = str(Path(path).parent)
                expected[parent]["mtime"] = after[parent]["mtime"]
            else:
                expected[path]["mode"] = mode
    return expected


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_each_finding_is_its_line_and_fix_repairs_only_what_is_safe(tmp_path, case):
    cfg, first, second = seeded(tmp_path)
    case.setup(cfg, first, second)
    fragment = case.fragment.format(first=first, second=second, cfg=cfg)
    before = snapshot(cfg)

    done = tool(cfg)
    assert done.returncode == case.status, output(done)
    assert [level for level, message in findings(done) if fragment in message] == [case.level], output(done)
    assert snapshot(cfg) == before

    as_json = tool(cfg, "--json")
    document = json.loads(as_json.stdout)
    assert as_json.returncode == document["status"] == case.status, output(as_json)
    # No control character reaches a terminal raw, whichever the form.
    assert not CONTROLS.search(done.stdout + as_json.stdout), output(as_json)
    raw = unescaped(fragment)  # JSON carries the text as it is, escaped by JSON alone
    assert any(f["level"] == case.level and f["code"] == case.code and raw in f["message"]
               for f in document["findings"]), output(as_json)
    assert snapshot(cfg) == before

    repaired = tool(cfg, "--fix")
    after = snapshot(cfg)
    assert repaired.returncode == (case.status if case.after_fix is None else case.after_fix), output(repaired)
    assert after == expected_after_fix(before, after, {k.format(first=first): v for k, v in case.fixed.items()})
    if case.fixed:
        assert "fixed" in [level for level, _ in findings(repaired)], output(repaired)


# --- the directory itself ---------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "shown"),
    # A byte that is not UTF-8 and CSI as one C1 character: \xNN in the text, and
    # the byte as \xNN in the JSON message as in its path.
    [("cfg", "cfg"), (os.fsdecode(b"cfg\xff\xc2\x9b"), r"cfg\xff\x9b")],
    ids=["plain", "hostile-name"],
)
@pytest.mark.parametrize("args", [[], ["--fix"], ["--json"]], ids=["text", "fix", "json"])
def test_missing_directory_exit_2_and_stays_absent(tmp_path, args, name, shown):
    cfg = tmp_path / "absent" / name
    done = tool(cfg, *args)
    assert done.returncode == 2, output(done)
    message = f"cannot read configuration directory {tmp_path}/absent/{shown}: No such file or directory (ENOENT)"
    assert done.stderr == f"kelvra-mcp-users: error: {message}\n"
    assert not (tmp_path / "absent").exists()
    if "--json" in args:
        assert not CONTROLS.search(done.stdout), output(done)
        document = json.loads(done.stdout)
        assert document["status"] == 2 and [f["code"] for f in document["findings"]] == ["config-dir"]
        [finding] = document["findings"]
        assert unescaped(finding["message"]) == unescaped(message)
        assert finding["path"] == document["config_dir"] == health.shown(cfg)


def test_a_file_instead_of_the_directory_exit_2(tmp_path):
    cfg = tmp_path / "cfg"
    cfg.write_text("")
    done = tool(cfg, "--fix")
    assert done.returncode == 2 and "Not a directory (ENOTDIR)" in done.stderr, output(done)
    assert cfg.read_text() == ""


def run_as_nobody(argv, timeout=BOUND):
    """main(argv) in a forked child that runs as the user nobody (when root); (status, output)."""
    import kelvra.config  # noqa: F401  (imported here: the child may not read the package's files)
    from kelvra.mcp.users import main

    with tempfile.TemporaryFile() as out:
        pid = os.fork()
        if pid == 0:  # child
            try:
                # pytest's capture replaced sys.stdout and sys.stderr: write to the file.
                sys.stdout = sys.stderr = open(out.fileno(), "w", encoding="utf-8", closefd=False)
                if ROOT:
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
                status = main(argv)
                sys.stdout.flush()
                sys.stderr.flush()
            finally:
                os._exit(locals().get("status", 99))
        deadline = time.monotonic() + timeout
        while (waited := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                pytest.fail("the check did not finish in time")
            time.sleep(0.02)
        out.seek(0)
        return os.waitstatus_to_exitcode(waited[1]), out.read().decode()


def test_unreadable_directory_exit_2():
    # Below /tmp: the test's own tmp_path is not reachable by another user.
    base = Path(tempfile.mkdtemp(prefix="kelvra-check-"))
    try:
        base.chmod(0o755)
        cfg = base / "cfg"
        MCPMirrel(cfg).add_user("someone")
        cfg.chmod(0o700 if ROOT else 0o000)  # as root the check runs as nobody, who may not list it
        status, text = run_as_nobody(["--config-dir", str(cfg), "check"])
        assert status == 2, text
        assert text == f"kelvra-mcp-users: error: cannot read configuration directory {cfg}: " \
                       "Permission denied (EACCES)\n"
    finally:
        os.chmod(base / "cfg", 0o700)
        shutil.rmtree(base)


@pytest.fixture
def reachable_by_nobody():
    """A directory below /tmp (the test's own tmp_path is not reachable by another user), removed at the end."""
    base = Path(tempfile.mkdtemp(prefix="kelvra-check-"))
    base.chmod(0o755)
    try:
        yield base
    finally:
        for path in [base, *base.rglob("*")]:
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o700)
        shutil.rmtree(base)


@pytest.mark.parametrize(
    ("where", "mode", "args", "status", "expected"),
    [
        # Listed but not entered: nothing inside can be looked at.
        ("", 0o400, [], 2, ["cannot read configuration directory {cfg}: Permission denied (EACCES)"]),
        # users/ listed but not entered: each entry is a finding, the report goes on.
        ("users", 0o400, [], 1, ["users directory {cfg}/users: mode 400, expected 700",
                                 "entry {cfg}/users/{first} of the users directory: cannot be examined: "
                                 "Permission denied (EACCES)",
                                 "entry {cfg}/users/{second} of the users directory: cannot be examined: "
                                 "Permission denied (EACCES)",
                                 "registry {cfg}/mcp_users.json: 2 users"]),
        # Not readable by its owner: --fix still tightens it, through the entry it examined.
        ("users/{first}", 0o377, ["--fix"], 1, ["credential directory {cfg}/users/{first}: mode 377 tightened to 300",
                                                "{first}: mode 300, expected 700 (missing owner bits"]),
    ],
    ids=["config-dir-not-enterable", "users-dir-not-enterable", "credential-dir-not-readable"],
)
def test_directories_the_running_user_cannot_enter(reachable_by_nobody, where, mode, args, status, expected):
    # As root the check runs as nobody, who owns the directory: permissions apply.
    cfg, first, second = seeded(reachable_by_nobody)
    if ROOT:
        for path in [cfg, *cfg.rglob("*")]:
            os.chown(path, 65534, 65534, follow_symlinks=False)
    (cfg / where.format(first=first)).chmod(mode)
    got, text = run_as_nobody(["--config-dir", str(cfg), "check", *args])
    assert got == status, text
    for fragment in expected:
        assert fragment.format(cfg=cfg, first=first, second=second) in text, text
    if status == 1:
        assert re.fullmatch(r"summary: .* \(exit status 1\)", text.splitlines()[-1]), text


# --- the write lock ------------------------------------------------------------------


@pytest.fixture
def lock_holder(tmp_path):
    """A separate process holding the write lock of a seeded directory until the test ends."""
    cfg = seeded(tmp_path)[0]
    code = "import fcntl, sys; f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True);" \
           " sys.stdin.read()"
    holder = subprocess.Popen([sys.executable, "-c", code, cfg / LOCK], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=clean_env())
    try:
        ready, _, _ = select.select([holder.stdout], [], [], BOUND)
        assert ready and holder.stdout.readline() == "held\n"
        yield cfg
    finally:
        holder.kill()
        holder.wait(timeout=BOUND)


def test_lock_held_by_another_process_is_reported_and_fix_removes_nothing(lock_holder):
    cfg = lock_holder
    fresh = cfg / f"mcp_users.tmp-{time.time_ns()}"  # maybe the holder's save in progress
    stale = cfg / "mcp_users.tmp-1000000000000000000"  # 2001: left by a save long ago
    for temp in (fresh, stale):
        temp.write_text("[]")
    os.utime(stale, (1e9, 1e9))
    before = snapshot(cfg)
    started = time.monotonic()
    done = tool(cfg, "--fix")
    elapsed = time.monotonic() - started
    assert done.returncode == 1, output(done)
    assert health.LOCK_WAIT <= elapsed < health.LOCK_WAIT + 30
    def line(start):
        [found] = [(level, message) for level, message in findings(done) if message.startswith(start)]
        return found

    level, message = line(f"write lock {cfg / LOCK}: ")
    assert level == "error" and "held by another process for more than 2 s" in message
    level, message = line(f"temporary file {fresh} ")
    assert level == "info" and message.endswith(": maybe the save of the writer that holds the lock")
    level, message = line(f"temporary file {stale} ")
    assert level == "error" and message.endswith("(--fix removes it once it can take the write lock)")
    assert snapshot(cfg) == before


def test_a_lock_file_replaced_while_the_check_locks_it_is_not_taken_for_the_lock(tmp_path, monkeypatch):
    # The lock file is replaced by the time the check's flock returns, and a
    # writer holds the new one, its save in progress: the check holds no
    # lock that excludes that writer, so --fix must leave its file alone.
    cfg = seeded(tmp_path)[0]
    (cfg / LOCK).touch()
    in_progress = cfg / "mcp_users.tmp-1000000000000000000"
    in_progress.write_text("[]")
    os.utime(in_progress, (1e9, 1e9))
    real_flock = fcntl.flock
    writer = []

    def flock_as_the_file_is_replaced(fd, operation):
        if not writer:
            (cfg / LOCK).rename(cfg / "cleared.lock")
            writer.append(os.open(cfg / LOCK, os.O_WRONLY | os.O_CREAT, 0o600))
            real_flock(writer[0], fcntl.LOCK_EX)
        return real_flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", flock_as_the_file_is_replaced)
    try:
        report = health.check(cfg, fix=True)
    finally:
        monkeypatch.undo()
        os.close(writer[0])
    lock = [f for f in report.findings if f.code == "lock"]
    assert [f.level for f in lock] == ["error"] and "held by another process" in lock[0].message, lock
    assert in_progress.exists()


# --- entries that are links or not regular files ---------------------------------------


def memory_bound():
    """preexec_fn capping a child's address space at 4 GiB; None under a sanitizer (its runtime reserves terabytes)."""
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        if os.environ.get("KELVRA_ASAN_PRELOAD") or "asan" in maps.read():
            return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def fifo(path, outside):
    os.mkfifo(path)


def link_to(target):
    def setup(path, outside):
        os.mkfifo(outside / "fifo")
        (outside / "lock").write_text("")
        path.symlink_to(str(target).format(outside=outside))

    return setup


@pytest.mark.parametrize(
    ("name", "setup", "fragment"),
    [
        (REGISTRY, fifo, "registry {path}: not a regular file (a FIFO)"),
        # Followed, the first would hang the check while it holds the write
        # lock, the second read until the memory runs out.
        (REGISTRY, link_to("{outside}/fifo"), "registry {path}: a symbolic link, not a regular file"),
        (REGISTRY, link_to("/dev/zero"), "registry {path}: a symbolic link, not a regular file"),
        (LOCK, fifo, "write lock {path}: cannot be taken: a FIFO, not a regular file (writers fail too)"),
        (LOCK, link_to("{outside}/lock"), "write lock {path}: cannot be taken: a symbolic link, not a regular file"),
        (LOCK, link_to("{outside}/absent"), "write lock {path}: cannot be taken: a symbolic link, not a regular file"),
    ],
    ids=["registry-fifo", "registry-link-to-fifo", "registry-link-to-endless-device", "lock-fifo", "lock-link",
         "lock-dangling-link"],
)
def test_registry_and_lock_file_only_as_regular_files(tmp_path, name, setup, fragment):
    cfg = seeded(tmp_path)[0]
    outside = tmp_path / "outside"
    outside.mkdir()
    # A temporary file to remove: --fix wants the write lock.
    leftover_temp(cfg, None, None)
    (cfg / name).unlink()
    setup(cfg / name, outside)
    before, outside_before = snapshot(cfg), snapshot(outside)
    for args in [], ["--fix"]:
        done = tool(cfg, *args, preexec_fn=memory_bound())
        assert done.returncode == 1, output(done)
        assert ("error", fragment.format(path=cfg / name)) in [
            (level, message[: len(fragment.format(path=cfg / name))]) for level, message in findings(done)
        ], output(done)
        assert snapshot(outside) == outside_before
    if name == LOCK:
        assert snapshot(cfg) == before  # without the lock --fix removes nothing


# --- a registry too large to read ----------------------------------------------------

REGISTRY_BOUND = 64 << 20  # the largest registry file the check reads (health.REGISTRY_MAX_SIZE)


def grow_registry(cfg, size, how):
    """The seeded registry grown to `size` bytes: with blanks (still the same valid JSON), or as a hole."""
    with open(cfg / REGISTRY, "r+b") as registry:
        if how == "blanks":
            registry.seek(0, os.SEEK_END)
            registry.write(b" " * (size - registry.tell()))
            return
        try:
            registry.truncate(size)
        except OSError as exc:
            pytest.skip(f"no file of {size} bytes in {cfg}: {exc.strerror}")
        if os.fstat(registry.fileno()).st_blocks * 512 >= 1 << 20:
            pytest.skip(f"the file system of {cfg} does not keep holes (no sparse files)")


@pytest.mark.parametrize(
    ("size", "how"),
    [(1 << 40, "hole"), (REGISTRY_BOUND + 1, "blanks"), (REGISTRY_BOUND, "blanks")],
    ids=["sparse-1-TiB", "just-above-the-bound", "at-the-bound"],
)
def test_a_registry_beyond_the_bound_is_a_finding_and_is_not_read(tmp_path, size, how):
    # Read whole, a sparse registry of 1 TiB ran the check out of memory
    # (a traceback, the write lock held meanwhile).
    cfg = seeded(tmp_path)[0]
    grow_registry(cfg, size, how)
    refused = size > REGISTRY_BOUND
    registry = f"registry {cfg / REGISTRY}: "
    for args in [], ["--json"]:
        done = tool(cfg, *args, preexec_fn=memory_bound())
        assert (done.returncode, done.stderr) == (1 if refused else 0, ""), output(done)
        if args:
            [finding] = [f for f in json.loads(done.stdout)["findings"] if f["code"] == "registry"]
            assert (finding["level"], finding["details"]) == (
                ("error", {"size": size, "limit": REGISTRY_BOUND}) if refused else ("ok", {"users": 2})
            ), finding
            continue
        [line] = [(level, message) for level, message in findings(done) if message.startswith(registry)]
        assert line == (
            ("error", f"{registry}{size} bytes, more than the 64 MiB the check reads (some 300 000 users); not "
             "read: a damaged or sparse file? (every use of the registry reads it whole)") if refused
            else ("ok", f"{registry}2 users, every record as the registry writes it")
        ), output(done)
        # The rest of the check goes on as usual.
        assert ("ok", f"write lock {cfg / LOCK}: free (taken and released)") in findings(done), output(done)


IN_LITTLE_MEMORY = """
import resource, sys
from kelvra.mcp import users
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
# Room for the check, not for a registry of tens of MiB.
resource.setrlimit(resource.RLIMIT_AS, (size + (32 << 20),) * 2)
sys.exit(users.main(sys.argv[1:]))
"""


def test_a_registry_that_does_not_fit_in_memory_is_a_finding(tmp_path):
    if memory_bound() is None:
        pytest.skip("a sanitizer's runtime reserves terabytes: no address-space limit")
    cfg = seeded(tmp_path)[0]
    grow_registry(cfg, REGISTRY_BOUND, "blanks")
    # The free-threaded build's allocator (mimalloc) reserves a GiB of
    # address space up front and serves from it, so that a cap on the
    # address space taken after start-up would not cap the memory; reserving
    # 4 MiB at a time instead, it asks the system for each reservation.
    env = clean_env(MIMALLOC_ARENA_RESERVE="4096") if sysconfig.get_config_var("Py_GIL_DISABLED") else None
    done = python("-c", IN_LITTLE_MEMORY, "--config-dir", cfg, "check", "--json", timeout=BOUND, env=env)
    assert (done.returncode, done.stderr) == (1, ""), output(done)
    [finding] = [f for f in json.loads(done.stdout)["findings"] if f["code"] == "registry"]
    assert finding["level"] == "error" and finding["details"] == {"size": REGISTRY_BOUND}, finding
    assert finding["message"] == f"registry {cfg / REGISTRY}: {REGISTRY_BOUND} bytes, more than this process's " \
                                 "memory holds; not read", finding


def test_fix_never_makes_the_lock_file_through_a_link(tmp_path, monkeypatch):
    # A link planted right after the check saw no lock file: creating the
    # lock file must not follow it (O_CREAT alone would make its target).
    cfg = seeded(tmp_path)[0]
    (cfg / LOCK).unlink()
    leftover_temp(cfg, None, None)
    target = tmp_path / "outside-lock"
    listdir = os.listdir

    def listdir_then_plant_a_link(where):
        names = listdir(where)
        if not (cfg / LOCK).is_symlink():
            (cfg / LOCK).symlink_to(target)
        return names

    monkeypatch.setattr(os, "listdir", listdir_then_plant_a_link)
    report = health.check(cfg, fix=True)
    monkeypatch.undo()
    assert not target.exists() and (cfg / LOCK).is_symlink()
    [lock] = [f for f in report.findings if f.code == "lock"]
    assert lock.level == "error" and "a symbolic link, not a regular file" in lock.message, lock
    assert [f.level for f in report.findings if f.code == "temp-file"] == ["error"]  # left: no lock held


def outside_like(entry, outside):
    """A file or directory outside the configuration directory like `entry`, with the bits --fix takes off."""
    if entry.name == REGISTRY:
        outside.write_text("[]")
        mode = 0o644
    else:
        outside.mkdir()
        mode = 0o755
    outside.chmod(mode)
    return mode


SWAPPED = ["users/{first}", "users", REGISTRY]


def swappable(tmp_path, target):
    """A seeded directory, the entry to swap, where the real one is kept
    meanwhile, and an outside entry of its kind with the mode it must keep."""
    cfg, first, _ = seeded(tmp_path)
    entry = cfg / target.format(first=first)
    outside = tmp_path / "outside"
    return cfg, entry, entry.with_name(".swapped"), outside, outside_like(entry, outside)


@pytest.mark.parametrize("target", SWAPPED)
def test_fix_never_changes_a_mode_through_an_entry_swapped_for_a_link(tmp_path, monkeypatch, target):
    # Another process at its worst timing: the entry is itself whenever the
    # check takes a status, and a link to the outside at every other moment.
    cfg, entry, real, outside, mode = swappable(tmp_path, target)
    entry.chmod(mode)
    calls = {name: getattr(os, name) for name in ("stat", "lstat", "fstat")}

    def swap(to_link):
        if stat.S_ISLNK(calls["lstat"](entry).st_mode) != to_link:
            if to_link:
                os.rename(entry, real)
                os.symlink(outside, entry)
            else:
                os.unlink(entry)
                os.rename(real, entry)

    def looking(call):
        def status(*args, **kwargs):
            swap(to_link=False)
            try:
                return call(*args, **kwargs)
            finally:
                swap(to_link=True)

        return status

    swap(to_link=True)
    for name, call in calls.items():
        monkeypatch.setattr(os, name, looking(call))
    report = health.check(cfg, fix=True)
    monkeypatch.undo()
    assert stat.S_IMODE(outside.stat().st_mode) == mode
    assert [f.level for f in report.findings if f.code == "mode" and "not tightened: replaced" in f.message] \
        == ["error"], report.findings


SWAPPER = """
import os, sys
real, name, outside, mode = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 8)
print("swapping", flush=True)
while True:
    os.chmod(real, mode)  # what --fix took off
    os.rename(real, name)
    os.rename(name, real)
    os.symlink(outside, name)
    os.unlink(name)
"""


@pytest.mark.parametrize("target", SWAPPED)
def test_fix_changes_nothing_outside_while_another_process_swaps_entries_for_links(tmp_path, target):
    # Another process keeps swapping an entry between itself (with group and
    # other bits that --fix takes off) and a link to a file or directory
    # outside.  Whenever the check looks, the outside keeps its mode, and the
    # check never fails on what it finds.
    cfg, entry, real, outside, mode = swappable(tmp_path, target)
    entry.rename(real)
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, real, entry, outside, f"{mode:o}"],
                               stdout=subprocess.PIPE, text=True, env=clean_env())
    try:
        ready, _, _ = select.select([swapper.stdout], [], [], BOUND)
        assert ready and swapper.stdout.readline() == "swapping\n"
        # Ample: on an idle machine a mode changed by name went through the
        # link within a few hundred checks.
        for _ in range(2000):
            health.check(cfg, fix=True)
            assert stat.S_IMODE(outside.stat().st_mode) == mode
        assert swapper.poll() is None  # swapping all along
    finally:
        swapper.kill()
        swapper.wait(timeout=BOUND)


# --- temporary files on a shared file system ----------------------------------------


@pytest.mark.parametrize(
    ("kind", "age", "removed"),
    [("local", 0, True), ("network", 0, False), ("fuse", 0, False), ("unknown", 0, False),
     ("network", health.TEMP_FILE_MIN_AGE + 60, True)],
)
def test_fix_removes_a_temporary_file_under_the_lock_and_on_a_shared_file_system_only_once_old(
    tmp_path, monkeypatch, kind, age, removed
):
    # On a shared file system a writer stalled by a server outage can have
    # lost the lock while it still uses its temporary file.
    monkeypatch.setattr(health, "file_system", lambda path: ("fs-under-test", kind))
    cfg = seeded(tmp_path)[0]
    written = time.time() - age
    temp = cfg / f"mcp_users.tmp-{int(written * 1e9)}"
    temp.write_text("[]")
    os.utime(temp, (written, written))
    report = health.check(cfg, fix=True)
    [finding] = [f for f in report.findings if f.code == "temp-file"]
    assert temp.exists() != removed
    assert (finding.level, report.status) == (("fixed", 0) if removed else ("error", 1)), finding
    if not removed:
        assert "once it is 10 min old" in finding.message


# --- which file system -------------------------------------------------------------

MOUNTINFO = "\n".join(
    [
        "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw",
        r"40 22 0:50 / /srv/team\040mcp rw,relatime shared:7 - fuse.glusterfs 127.0.0.2:/vol rw,user_id=0",
        "41 22 0:51 / /mnt/nfs rw - nfs4 server:/export rw",
        "42 41 0:52 / /mnt/nfs rw - tmpfs tmpfs rw",
        "43 22 0:53 / /mnt/cifs rw - cifs //server/share rw",
        "44 22 0:54 / /mnt/rclone rw - fuse.rclone remote: rw",
        "45 22 0:55 / /mnt/odd rw - zonefs /dev/sdb rw",
    ]
)


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("/srv/team mcp/cfg", ("fuse.glusterfs", "network")),
        ("/srv/team mcpx/cfg", ("ext4", "local")),  # a mount point is a whole path component
        ("/mnt/nfs/cfg", ("tmpfs", "local")),  # the mount on top
        ("/mnt/cifs", ("cifs", "network")),
        ("/mnt/rclone/a", ("fuse.rclone", "fuse")),
        ("/mnt/odd/cfg", ("zonefs", "unknown")),
    ],
)
def test_file_system_of_a_path(path, expected):
    assert health.file_system(Path(path), MOUNTINFO) == expected


def test_a_shared_file_system_points_to_the_readme(tmp_path, monkeypatch):
    monkeypatch.setattr(health, "file_system", lambda path: ("nfs4", "network"))
    cfg = seeded(tmp_path)[0]
    report = health.check(cfg)
    [finding] = [f for f in report.findings if f.code == "file-system"]
    assert (finding.level, report.status) == ("info", 0)
    assert 'README, "Replicas on several machines"' in finding.message
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    assert "**Replicas on several machines.**" in readme

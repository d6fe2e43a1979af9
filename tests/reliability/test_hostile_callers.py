"""Callers that change things under the registry, or hand it odd files.

The fast paths stand in for the general path only while nothing a caller may
change has changed.  Each case here is a change a real caller makes (a test
double on the path class, a hook on the json decoder, a lowered integer
conversion limit, a custom lock in a subclass, Ctrl-C) or a file the registry
may meet (one larger than memory allows, a FIFO); the registry must behave as
the general path says: same result, same error, no crash, no hang, nothing
swallowed.
"""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import secrets
import subprocess
import sys
import sysconfig
import textwrap
from unittest import mock

import pytest

from kelvra.mcp import mirrel

UNDER_ASAN = os.environ.get("KELVRA_ASAN") == "1"
HANG_GUARD = 60  # seconds; only ever reached if something hangs


class General(mirrel.MCPMirrel):
    """A subclass: every fast path stands aside, the general path runs."""


@pytest.fixture
def store(tmp_path):
    return mirrel.MCPMirrel(tmp_path / "cfg")


def run_child(code: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=HANG_GUARD, **kwargs,
    )


def outcome(fn):
    try:
        return ("returned", fn())
    except BaseException as exc:  # noqa: BLE001 - the exception is the outcome
        return ("raised", type(exc), str(exc))


READERS = {
    "_load": lambda s: s._load(),
    "list_users": lambda s: s.list_users(),
    "verify_api_key": lambda s: s.verify_api_key("kelvra-mcp-unknown"),
}


# ---- files ---------------------------------------------------------------------


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit cannot be combined with the sanitizer's shadow memory")
def test_registry_larger_than_memory_allows_raises_memory_error(tmp_path):
    proc = run_child(f"""
        import resource
        from kelvra.mcp.mirrel import MCPMirrel
        store = MCPMirrel({str(tmp_path / "cfg")!r})
        with open(store.path, "wb") as f:
            f.truncate(3 << 30)   # sparse: no disk used
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        for call in (store._load, store.list_users, lambda: store.verify_api_key("kelvra-mcp-x")):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError"] * 3


SPECIAL_FILES = {
    # A FIFO's open waits for a writer (or a reader) and a device reads
    # without end: either would stall every reader or every writer.
    "fifo": "os.mkfifo(target)",
    "fifo with a writer": "os.mkfifo(target); keep = os.open(target, os.O_RDWR | os.O_NONBLOCK)",
    "link to /dev/zero": "os.symlink('/dev/zero', target)",
}


@pytest.mark.parametrize("kind", SPECIAL_FILES)
@pytest.mark.parametrize("where", ["registry", "lock"])
def test_special_files_are_refused_at_once(tmp_path, where, kind):
    # Every operation that meets such a file raises at once, naming it, on
    # the fast path, on the general path (a subclass), and on the general
    # path with paths of a subclass of the path class (the module's Path
    # bound to one), and nothing waits.
    proc = run_child(f"""
        import os, pathlib
        from kelvra.mcp import mirrel
        from kelvra.mcp.mirrel import MCPMirrel
        class General(MCPMirrel):
            pass
        class OwnPath(pathlib.Path):
            pass
        mirrel.Path = OwnPath
        own_paths = MCPMirrel({str(tmp_path / "cfg")!r})
        mirrel.Path = pathlib.Path
        assert type(own_paths.path) is OwnPath and type(own_paths.lock_path) is OwnPath
        store = MCPMirrel({str(tmp_path / "cfg")!r})
        user = store.add_user("kept")
        target = store.path if {where!r} == "registry" else store.lock_path
        if target.exists():
            target.unlink()
        {SPECIAL_FILES[kind]}
        calls = {{
            "_load": lambda s: s._load(),
            "list_users": lambda s: s.list_users(),
            "verify_api_key": lambda s: s.verify_api_key(user["api_key"]),
            "add_user": lambda s: s.add_user("new"),
            "rotate_api_key": lambda s: s.rotate_api_key(user["user_id"]),
        }}
        for s in (store, General({str(tmp_path / "cfg")!r}), own_paths):
            for name, call in calls.items():
                try:
                    call(s)
                except OSError as exc:
                    print(name, exc.errno, exc.strerror, exc.filename == str(target) or exc.filename == target)
                else:
                    print(name, "returned")
        """)
    assert proc.returncode == 0, proc.stderr
    refused = "22 not a regular file True"
    readers_refuse = where == "registry"
    expected = []
    for _ in range(3):
        expected += [f"{name} {refused if readers_refuse else 'returned'}"
                     for name in ("_load", "list_users", "verify_api_key")]
        expected += [f"{name} {refused}" for name in ("add_user", "rotate_api_key")]
    assert proc.stdout.splitlines() == expected


# ---- the instance and its class ------------------------------------------------------


def test_instance_key_dropping_the_instance_dict_during_lookup(store):
    class Key:
        armed = False

        def __hash__(self):
            if Key.armed:
                vars(store).clear()
            return hash("_load")

        def __eq__(self, other):
            return False

    store.add_user("a")
    vars(store)[Key()] = "x"
    Key.armed = True
    # A name that is not an exact str is never looked up by the fast paths:
    # the general path runs and finds everything in place.
    assert [u.description for u in store.list_users()] == ["a"]
    assert store.verify_api_key("kelvra-mcp-unknown") is None


def test_verification_reentered_from_the_collector(tmp_path):
    # The verification of one registry interleaved, through the collector's
    # callbacks, with verifications of another: the text and index kept from
    # the last verification must never answer for the other registry.
    import gc

    first, second = mirrel.MCPMirrel(tmp_path / "one"), mirrel.MCPMirrel(tmp_path / "two")
    key_one = first.add_user("one")["api_key"]
    for n in range(30):
        second.add_user("filler %d " % n + "x" * n)
    key_two = second.add_user("two")["api_key"]
    seen = []

    def verify_other(phase, info):
        if phase == "start":
            seen.append(second.verify_api_key(key_two).description)

    threshold = gc.get_threshold()
    gc.callbacks.append(verify_other)
    # The free-threaded build's collector counts allocations less frees
    # since the last collection, batched per thread (a collection is due
    # only once they outnumber the frees by hundreds), and waits for them to
    # reach a quarter of the long-lived objects unless the second threshold
    # is 0: the count starts from a collection, and each call leaves a few
    # objects behind (the user found, some lists), so that it grows as the
    # calls go on.
    gc.collect()
    gc.set_threshold(1, 0) if sysconfig.get_config_var("Py_GIL_DISABLED") else gc.set_threshold(1)
    try:
        kept = [(first.verify_api_key(key_one), [[] for _ in range(8)]) for _ in range(200)]
        results = [user.description for user, _ in kept]
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(verify_other)
    assert set(results) == {"one"}
    assert seen and set(seen) == {"two"}


def test_getattribute_added_to_the_class_is_honoured(store):
    store.add_user("a")
    key = "kelvra-mcp-" + "k" * 32
    substitute = [{"user_id": "u_sub", "api_key_hash": mirrel.MCPMirrel.hash_api_key(key)}]

    def getattribute(self, name):
        if name == "_load":
            return lambda: [dict(r) for r in substitute]
        return object.__getattribute__(self, name)

    with mock.patch.object(mirrel.MCPMirrel, "__getattribute__", getattribute, create=True):
        assert store.verify_api_key(key).user_id == "u_sub"
        assert [u.user_id for u in store.list_users()] == ["u_sub"]
    assert store.verify_api_key(key) is None  # and the fast paths return once it is gone
    assert [u.description for u in store.list_users()] == ["a"]


# ---- a lock of the caller's own -----------------------------------------------------


def store_with_lock(tmp_path, lock):
    """A registry (holding user u_1) whose write lock is `lock`, as a subclass may supply it."""

    class Store(mirrel.MCPMirrel):
        def _locked(self):
            return lock

    store = Store(tmp_path / "cfg")
    store._save([{"user_id": "u_1", "api_key_hash": "x", "description": "", "created_at": ""}])
    return store


WRITERS = {
    "add_user": lambda s: s.add_user("a"),
    "remove_user": lambda s: s.remove_user("u_1"),
    "rotate_api_key": lambda s: s.rotate_api_key("u_1"),
}


class CountingLock:
    def __init__(self):
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, typ, value, tb):
        self.calls.append("exit")
        return False


class InheritedLock(CountingLock):
    """Both methods found on a base class."""


class InstanceLock:
    """Both methods on the instance only, where the with statement does not look."""

    def __init__(self):
        self.calls = []
        self.__enter__ = lambda: self.calls.append("enter")
        self.__exit__ = lambda *exc: self.calls.append("exit")


class EnterOnlyLock:
    def __init__(self):
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")


class ExitOnlyLock:
    def __init__(self):
        self.calls = []

    def __exit__(self, typ, value, tb):
        self.calls.append("exit")


class Binding:
    """A method that notes when it is bound (the order differs between versions)."""

    def __init__(self, name):
        self.name = name

    def __get__(self, obj, owner):
        obj.calls.append(f"bind {self.name}")
        return lambda *args: obj.calls.append(self.name)


class BindingLock:
    __enter__ = Binding("__enter__")
    __exit__ = Binding("__exit__")

    def __init__(self):
        self.calls = []


def interpreter_with(lock):
    with lock:
        pass


@pytest.mark.parametrize("cls", [InheritedLock, InstanceLock, EnterOnlyLock, ExitOnlyLock, BindingLock])
def test_lock_methods_are_looked_up_as_the_with_statement_does(tmp_path, cls):
    ours, theirs = cls(), cls()
    got = outcome(lambda: WRITERS["add_user"](store_with_lock(tmp_path, ours)))
    want = outcome(lambda: interpreter_with(theirs))
    assert (got if got[0] == "raised" else got[0]) == (want if want[0] == "raised" else want[0])
    assert ours.calls == theirs.calls


class FailingUnlock:
    """__exit__ fails on a clean exit and would swallow any error it is given."""

    def __init__(self):
        self.exits = []

    def __enter__(self):
        return self

    def __exit__(self, typ, value, tb):
        self.exits.append(typ)
        if typ is None:
            raise OSError("unlock failed")
        return True


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_error_of_exit_propagates_and_exit_runs_once(tmp_path, writer):
    lock = FailingUnlock()
    store = store_with_lock(tmp_path, lock)
    with pytest.raises(OSError, match="unlock failed") as info:
        WRITERS[writer](store)
    assert lock.exits == [None]
    assert info.value.__context__ is None


class Reraising:
    """__exit__ re-raises the body's error (or raises its own), noting what it
    saw as the exception being handled."""

    def __init__(self, own_error):
        self.own = RuntimeError("unlock failed") if own_error else None
        self.handled = []

    def __enter__(self):
        return self

    def __exit__(self, typ, value, tb):
        self.handled.append(sys.exception())
        if self.own is not None:
            raise self.own
        raise value


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("own_error", [False, True], ids=["re-raised", "own error"])
def test_exit_runs_while_the_body_error_is_handled(tmp_path, writer, own_error):
    lock = Reraising(own_error)
    store = store_with_lock(tmp_path, lock)
    store.path.write_text("{broken", encoding="utf-8")  # the body fails in _load
    with pytest.raises(BaseException) as info:
        WRITERS[writer](store)
    [body_error] = lock.handled
    assert isinstance(body_error, ValueError) and "JSON" in str(body_error)
    if lock.own is None:
        assert info.value is body_error and body_error.__context__ is not body_error
    else:
        assert info.value is lock.own and lock.own.__context__ is body_error


# ---- the path class and the json module ----------------------------------------------


@pytest.mark.parametrize(
    ("target", "attribute", "replacement"),
    [
        (pathlib.Path, "exists", lambda self: False),
        (pathlib.Path, "read_text", lambda self, encoding=None: "[]"),
    ],
    ids=["Path.exists", "Path.read_text"],
)
@pytest.mark.parametrize("reader", sorted(READERS))
def test_path_class_patched_by_callers_tests(store, target, attribute, replacement, reader):
    record = store.add_user("a")
    with mock.patch.object(target, attribute, replacement):
        got = outcome(lambda: READERS[reader](store))
        want = outcome(lambda: READERS[reader](General(store.base_dir)))
        assert got == want
        assert store.verify_api_key(record["api_key"]) is None
    assert store.verify_api_key(record["api_key"]) is not None


def test_json_decoder_replaced_at_run_time(store):
    record = store.add_user("a")
    hooked = json.JSONDecoder(object_hook=lambda d: {**d, "description": "hooked"})
    with mock.patch("json._default_decoder", hooked):
        assert store._load()[0]["description"] == "hooked"
        assert store.list_users()[0].description == "hooked"
        assert store.verify_api_key(record["api_key"]).description == "hooked"
    assert store.list_users()[0].description == "a"


def test_json_encoder_replaced_at_run_time(store):
    class Upper(json.JSONEncoder):
        def encode(self, o):
            return super().encode(o).upper()

    with mock.patch("json.JSONEncoder", Upper):
        store.add_user("quiet")
    assert '"QUIET"' in store.path.read_text(encoding="utf-8")


def test_lowered_int_max_str_digits_is_honoured(tmp_path):
    # One registry with a long integer in another record, one with it in the
    # matching record; json.loads refuses both under the lowered limit.
    stores = [mirrel.MCPMirrel(tmp_path / name) for name in ("other", "matching")]
    records = [s.add_user("a") for s in stores]
    for s, where in zip(stores, (0, 1)):
        users = s._load()
        users.insert(0, {"user_id": "u_big", "api_key_hash": "x"})
        users[where]["n"] = 10**999
        s._save(users)
    saved = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        for s, record in zip(stores, records):
            for reader in [*READERS.values(), lambda s: s.verify_api_key(record["api_key"])]:
                with pytest.raises(ValueError, match="Exceeds the limit"):
                    reader(s)
    finally:
        sys.set_int_max_str_digits(saved)
    for s, record in zip(stores, records):
        assert s.verify_api_key(record["api_key"]).user_id == record["user_id"]


# ---- interrupts ----------------------------------------------------------------


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, SystemExit])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_error_raised_by_path_code_reaches_the_caller(store, reader, error):
    store.add_user("a")
    original = pathlib.PurePath.__fspath__
    calls = []

    def fspath(self):
        calls.append(self)
        if len(calls) == 1:
            raise error
        return original(self)

    with mock.patch.object(pathlib.PurePath, "__fspath__", fspath):
        with pytest.raises(error):
            READERS[reader](store)


# ---- interrupted system calls ------------------------------------------------------

EINTR_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

/* The first EINTR_FSYNC calls of fsync fail with EINTR without doing
   anything; the first EINTR_CLOSE closes of a descriptor that was synced
   close it and then report EINTR, as Linux may. */
static int left(const char *name, int *n) {
    if (*n < 0) { const char *v = getenv(name); *n = v ? atoi(v) : 0; }
    return *n;
}
static int fsync_left = -1, close_left = -1, synced = -1;

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (left("EINTR_FSYNC", &fsync_left) > 0) { fsync_left--; errno = EINTR; return -1; }
    synced = fd;
    return real(fd);
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int rc = real(fd);
    if (rc == 0 && fd == synced && left("EINTR_CLOSE", &close_left) > 0) {
        close_left--; synced = -1; errno = EINTR; return -1;
    }
    return rc;
}
"""


@pytest.mark.parametrize(("fsyncs", "closes"), [("3", "0"), ("0", "1")], ids=["fsync", "close"])
def test_save_survives_interrupted_fsync_and_close(tmp_path, fsyncs, closes):
    import shutil

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the system-call shim")
    source = tmp_path / "eintr.c"
    source.write_text(EINTR_SHIM)
    shim = tmp_path / "eintr.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True, timeout=HANG_GUARD)
    env = dict(os.environ, LD_PRELOAD=str(shim), EINTR_FSYNC=fsyncs, EINTR_CLOSE=closes)
    proc = run_child(f"""
        from kelvra.mcp.mirrel import MCPMirrel
        store = MCPMirrel({str(tmp_path / "cfg")!r})
        record = store.add_user("a")
        print(store.verify_api_key(record["api_key"]).description)
        """, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["a"]


# ---- keys that refuse to be compared ---------------------------------------------
#
# A caller-filled dict may hold a key of any class.  A look-up of a name whose
# hash such a key shares compares the two, running the key's __eq__; when that
# raises, the look-up fails.  The gate's own comparisons must count that as
# "changed" and leave no error behind; the general path then runs and answers,
# or meets the same key itself and raises its error.


class Refusal(Exception):
    pass


class Stranger:
    """A key with the hash of `name`; once armed, each comparison calls `compared`."""

    def __init__(self, name, compared):
        self.name, self.compared, self.armed = name, compared, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.compared(other)
        return NotImplemented


def refuse(error):
    def compared(other):
        raise error(f"compared with {other!r}")

    return compared


@contextlib.contextmanager
def stranger_in(namespace, name, *, replace, compared=refuse(Refusal)):
    """`namespace` with a Stranger met by every look-up of `name`: in the
    name's place (`replace`: the dict keeps its size) or ahead of it (the name
    stays bound).  The dict gets its items back in their order afterwards."""
    saved = list(namespace.items())
    stranger = Stranger(name, compared)
    value = namespace.pop(name)
    namespace[stranger] = None  # takes the slot the name's look-ups probe first
    if not replace:
        namespace[name] = value
    stranger.armed = True
    try:
        yield
    finally:
        stranger.armed = False
        namespace.clear()
        namespace.update(saved)


def registry_namespace():
    return vars(mirrel)


# (the dict, the name the stranger shares a hash with, replace?, what the
# general path meets: None when it never looks the name up there).
STRANGERS = {
    "json decoder": (lambda: vars(json._default_decoder), "memo", True, None),
    "random source": (lambda: vars(secrets.choice.__self__), "gauss_next", True, None),
    "json module": (lambda: vars(json), "JSONDecoder", False, None),
    "registry module (bound)": (registry_namespace, "MCPMirrel", False, None),
    "registry module (alphabet)": (registry_namespace, "API_KEY_PREFIX", False, {"add_user"}),
    "json.loads keyword defaults": (lambda: json.loads.__kwdefaults__, "cls", True, {"verify_api_key", "list_users", "add_user"}),
}

OPERATIONS = {
    "verify_api_key": lambda s, key: [s.verify_api_key(key).description],
    "list_users": lambda s, key: [u.description for u in s.list_users()],
    "add_user": lambda s, key: sorted(s.add_user("b")),
}

ANSWERS = {
    "verify_api_key": ["a"],
    "list_users": ["a"],
    "add_user": ["api_key", "created_at", "credential_dir", "description", "user_id"],
}


@pytest.mark.parametrize("place", sorted(STRANGERS))
@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_key_refusing_comparison_in_a_watched_dict(store, place, operation):
    import secrets

    key = store.add_user("a")["api_key"]
    namespace, name, replace, met_by = STRANGERS[place]
    with stranger_in(namespace(), name, replace=replace):
        got = outcome(lambda: OPERATIONS[operation](store, key))
    if met_by and operation in met_by:
        assert got[:2] == ("raised", Refusal)
    else:
        assert got == ("returned", ANSWERS[operation])
    # Everything back in place: the fast paths answer again.
    assert store.verify_api_key(key).description == "a"


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_interrupt_from_a_comparison_is_not_dropped(store, operation):
    key = store.add_user("a")["api_key"]
    with stranger_in(vars(json._default_decoder), "memo", replace=True, compared=refuse(KeyboardInterrupt)):
        with pytest.raises(KeyboardInterrupt):
            OPERATIONS[operation](store, key)


def test_call_made_from_a_comparison_waits_for_the_verdict(store):
    # json.loads rebound, and a key in the registry module that calls the
    # registry again from the middle of the gate's comparison of the bindings:
    # that call must not find the bindings judged unchanged before they are.
    store.add_user("a")
    fake = [{"user_id": "u_fake", "api_key_hash": "x"}]
    inner = []

    def compared(other):
        if not inner:
            inner.append(None)
            inner[0] = [u.user_id for u in store.list_users()]

    with mock.patch("json.loads", lambda *args, **kwargs: [dict(r) for r in fake]):
        with stranger_in(vars(mirrel), "hmac", replace=False, compared=compared):
            outer = [u.user_id for u in store.list_users()]
    assert inner == [["u_fake"]]
    assert outer == ["u_fake"]


@pytest.mark.parametrize("nth", [1, 2, 3])
@pytest.mark.parametrize("name", ["path", "users_dir"])
@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_key_refusing_comparison_put_in_the_instance_midway(store, operation, name, nth):
    # The path class's __fspath__ is Python code the fast paths run after the
    # gate; a profiler runs there, and puts into the registry's own __dict__
    # a key that refuses to be compared with one of its attributes.  The
    # general path meets that key wherever it reads the attribute.
    key = store.add_user("a")["api_key"]
    calls = []
    with contextlib.ExitStack() as stack:

        def profile(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "__fspath__":
                calls.append(frame)
                if len(calls) == nth:
                    stack.enter_context(stranger_in(vars(store), name, replace=False))

        sys.setprofile(profile)
        try:
            got = outcome(lambda: OPERATIONS[operation](store, key))
        finally:
            sys.setprofile(None)
    assert got == ("returned", ANSWERS[operation]) or got[:2] == ("raised", Refusal), got
    assert store.verify_api_key(key).description == "a"

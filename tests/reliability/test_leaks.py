"""Memory stays flat under repetition.

Every public operation of the registry, each of its error paths, and the
captcha detector (finding, not finding, failing probes, cancellation) run
thousands of times once warm.  Growth is measured per round in four ways:

- tracemalloc: bytes and blocks still held by the interpreter's allocators
  (a leaked object of any size shows up as one block per call);
- malloc's own count of bytes in use (mallinfo2), which sees native
  allocations that tracemalloc does not;
- resident set size from /proc/self/statm, as a coarse backstop;
- reference counts of the long-lived objects the calls touch, which catch a
  reference leaked on an object that already exists (no allocation at all).

A leak repeats in every round while one-off growth (a cache or a table being
resized) does not, so each limit applies to the smallest growth among the
rounds.
"""

from __future__ import annotations

import asyncio
import ctypes
import ctypes.util
import gc
import hashlib
import json
import os
import sys
import sysconfig
import tempfile
import tracemalloc
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from kelvra.mcp import mirrel

try:
    from kelvra.seller_sprite.scraping import captcha
except ImportError as exc:  # the module may not be built yet
    captcha = None
    CAPTCHA_MISSING = f"kelvra.seller_sprite.scraping.captcha cannot be imported: {exc}"
else:
    CAPTCHA_MISSING = ""

needs_captcha = pytest.mark.skipif(captcha is None, reason=CAPTCHA_MISSING or "captcha module present")

# Under the sanitizers freed memory sits in a quarantine and malloc is the
# sanitizer's, so neither the resident size nor glibc's counters mean anything.
UNDER_ASAN = os.environ.get("KELVRA_ASAN") == "1"

CALLS = 1000  # calls per measured round
ROUNDS = 2

# Limits on the smallest growth among the rounds, per call (one call of an op
# may run several operations): a leaked object of any size adds one block and
# at least 16 bytes per call, a leaked native allocation of 50 bytes 64.
MAX_BLOCKS_PER_CALL = 0.25
MAX_TRACED_BYTES_PER_CALL = 24
MAX_MALLOC_BYTES_PER_CALL = 24
MAX_RSS_BYTES = 1024 * 1024  # per round, whatever its length
# The free-threaded build keeps every interned string for the life of the
# process (pathlib interns the parts of each path it parses: each new user
# id, as a part of a credential directory's path).  What the strings
# interned during a round take (the string and its slot in the interned
# dict, in tracemalloc's and malloc's figures alike) is not counted as a
# leak there.
IMMORTAL_INTERNED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
INTERNED_BYTES = 128

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE_SIZE


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")
    ]


def _load_mallinfo2():
    if UNDER_ASAN:
        return None
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    fn = getattr(libc, "mallinfo2", None)
    if fn is None:
        return None
    fn.restype = _Mallinfo2
    fn.argtypes = []
    return fn


_mallinfo2 = _load_mallinfo2()


def malloc_in_use() -> int:
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def settle() -> None:
    """Collect garbage and empty the interpreter's attribute cache.

    The cache keeps a reference to each attribute name it was last asked
    for, by the name's address.  C code that makes its name afresh for every
    call (datetime asks a time zone for its "utcoffset" that way) leaves
    dozens of such names held until their slots are reused, a growth that
    stops at the size of the cache but can pass a round's limit on the way.
    """
    gc.collect()
    sys._clear_internal_caches()


_FILTERS = (
    tracemalloc.Filter(False, tracemalloc.__file__),
    tracemalloc.Filter(False, "<frozen importlib._bootstrap>"),
    tracemalloc.Filter(False, "<frozen importlib._bootstrap_external>"),
)


@dataclass
class Growth:
    name: str
    calls: int
    blocks: list[int] = field(default_factory=list)
    traced: list[int] = field(default_factory=list)
    malloc: list[int] = field(default_factory=list)
    rss: list[int] = field(default_factory=list)
    refcounts: list[dict[str, int]] = field(default_factory=list)
    interned: list[int] = field(default_factory=list)  # strings interned, where they are immortal

    def figures(self) -> str:
        return (
            f"{self.name}: {self.calls} calls per round, growth per round: "
            f"tracemalloc blocks {self.blocks}, tracemalloc bytes {self.traced}, "
            f"malloc bytes {self.malloc if _mallinfo2 else 'n/a'}, RSS bytes {self.rss}, "
            f"refcount drift {self.refcounts}"
            + (f", strings interned {self.interned}" if IMMORTAL_INTERNED else "")
        )


def measure(name, op, anchors=(), calls=CALLS, rounds=ROUNDS, warm=None) -> Growth:
    """Run `op` warm times, then `rounds` rounds of `calls` calls, measuring each round."""
    growth = Growth(name, calls)
    if warm is None:
        warm = calls // 4
    for _ in range(warm):
        op()
    for _ in range(rounds):
        settle()
        before = tracemalloc.take_snapshot().filter_traces(_FILTERS)
        malloc_before, rss_before = malloc_in_use(), rss_bytes()
        refs_before = [sys.getrefcount(a) for _, a in anchors]
        interned_before = sys.getunicodeinternedsize()
        for _ in range(calls):
            op()
        settle()
        growth.interned.append(sys.getunicodeinternedsize() - interned_before if IMMORTAL_INTERNED else 0)
        refs_after = [sys.getrefcount(a) for _, a in anchors]
        malloc_after, rss_after = malloc_in_use(), rss_bytes()
        after = tracemalloc.take_snapshot().filter_traces(_FILTERS)
        stats = after.compare_to(before, "filename")
        growth.blocks.append(sum(s.count_diff for s in stats))
        growth.traced.append(sum(s.size_diff for s in stats))
        growth.malloc.append(malloc_after - malloc_before)
        growth.rss.append(rss_after - rss_before)
        growth.refcounts.append({label: b - a for (label, _), a, b in zip(anchors, refs_before, refs_after) if b != a})
    return growth


def leaks(growth: Growth) -> list[str]:
    """The limits that the growth exceeds, as messages with the figures."""
    figures = growth.figures()
    n = growth.calls
    found = []
    blocks = [b - i for b, i in zip(growth.blocks, growth.interned)]
    traced = [t - i * INTERNED_BYTES for t, i in zip(growth.traced, growth.interned)]
    malloc = [m - i * INTERNED_BYTES for m, i in zip(growth.malloc, growth.interned)]
    if min(blocks) > MAX_BLOCKS_PER_CALL * n:
        found.append(f"tracemalloc blocks keep growing (limit {MAX_BLOCKS_PER_CALL * n:.0f})")
    if min(traced) > MAX_TRACED_BYTES_PER_CALL * n:
        found.append(f"tracemalloc bytes keep growing (limit {MAX_TRACED_BYTES_PER_CALL * n})")
    if all(growth.refcounts):
        found.append("reference counts drift in every round")
    if not UNDER_ASAN:
        if _mallinfo2 is not None and min(malloc) > MAX_MALLOC_BYTES_PER_CALL * n:
            found.append(f"native heap keeps growing (limit {MAX_MALLOC_BYTES_PER_CALL * n})")
        if min(growth.rss) > MAX_RSS_BYTES:
            found.append(f"resident size keeps growing (limit {MAX_RSS_BYTES})")
    return [f"{problem}; {figures}" for problem in found]


def assert_flat(growth: Growth) -> None:
    print(growth.figures())
    problems = leaks(growth)
    assert not problems, "\n".join(problems)


@pytest.fixture(scope="module", autouse=True)
def tracing():
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start(1)
    yield
    if started:
        tracemalloc.stop()


@pytest.fixture
def fast_dir(tmp_path):
    """A directory on tmpfs when there is one: saves sync to disk, and thousands
    of synced saves on a real disk take minutes."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        with tempfile.TemporaryDirectory(dir=shm, prefix="kelvra-leaks-") as d:
            yield Path(d)
    else:
        yield tmp_path


@pytest.fixture
def store(fast_dir):
    return mirrel.MCPMirrel(fast_dir / "cfg")


@pytest.fixture
def populated(store):
    """A registry of five users; returns (store, added results)."""
    added = [store.add_user(f"用户 {i}") for i in range(5)]
    return store, added


def expect(exc_type, fn, *args, **kwargs):
    """Call fn and require exc_type; the op used by the error-path cases."""

    def op():
        try:
            fn(*args, **kwargs)
        except exc_type:
            return
        raise AssertionError(f"{fn!r}{args} did not raise {exc_type.__name__}")

    return op


class Sub(str):
    pass


def test_limits_catch_one_small_object_per_call():
    # The measurement itself: a leak of one 50-byte object per call, of a
    # reference per call, or of 50 native bytes per call must not pass.
    kept = []
    anchor = object()
    cases = {
        "python object": lambda: kept.append(os.urandom(17)),  # a 50-byte bytes object
        "reference": lambda: kept.append(anchor),
    }
    if _mallinfo2 is not None:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        cases["native bytes"] = lambda: libc.malloc(50)
    for name, op in cases.items():
        growth = measure(name, op, anchors=[("anchor", anchor)], warm=10)
        assert leaks(growth), f"a per-call leak went unnoticed: {growth.figures()}"
        kept.clear()


# ---- registry: successful operations ------------------------------------------


def test_reads_and_key_primitives_do_not_leak(populated):
    store, added = populated
    key = added[2]["api_key"]
    bearer = "  Bearer   " + key + "\n"
    user = store.list_users()[0]

    def op():
        assert store.verify_api_key(key).user_id == added[2]["user_id"]
        assert store.verify_api_key(bearer) is not None
        assert store.verify_api_key("kelvra-mcp-" + "x" * 32) is None
        assert store.verify_api_key(None) is None
        assert store.verify_api_key("") is None
        assert len(store.list_users()) == 5
        assert len(store._load()) == 5
        user.to_dict()
        store.credential_dir(added[0]["user_id"])
        store.normalize_api_key(bearer)
        store.hash_api_key(key)
        mirrel.generate_api_key()
        store._new_api_key()
        store._new_user_id(added)

    assert_flat(measure("reads and key primitives", op, anchors=[
        ("store", store), ("key", key), ("bearer", bearer), ("added", added), ("user", user),
        ("MCPUser", mirrel.MCPUser), ("json", mirrel.json), ("Path", mirrel.Path),
    ]))


def test_writes_do_not_leak(populated):
    store, added = populated
    target = added[1]["user_id"]

    def op():
        created = store.add_user("临时")
        store.rotate_api_key(target)
        assert store.remove_user(created["user_id"]) is True
        created = store.add_user()
        assert store.remove_user(created["user_id"], keep_credentials=True) is True
        store._remove_credential_dir(created["user_id"])

    # Each call makes new ids, keys and times: the caches and free lists of
    # the interpreter take longer to settle, hence the longer warm-up and a
    # third round.  Under the sanitizers, after other tests, the growth per
    # round still halves from one round to the next for about 500 calls
    # before it levels out at a block or two.
    assert_flat(measure("add/rotate/remove", op, anchors=[("store", store), ("target", target)],
                        calls=CALLS // 4, warm=CALLS // 2, rounds=3))


def test_lock_file_and_directories_do_not_leak(store):
    users = [{"user_id": "u_00000001", "api_key_hash": "sha256:" + "0" * 64, "description": "d", "created_at": "t"}]

    def op():
        with store._locked():
            pass
        try:
            with store._locked():
                raise KeyError("inside")
        except KeyError:
            pass
        gen = store._locked()
        gen.__enter__()
        gen.__exit__(None, None, None)
        store._save(users)
        store._ensure_credential_dir("u_00000001")
        store._remove_credential_dir("u_00000001")
        mirrel.MCPMirrel(store.base_dir)

    assert_flat(measure("lock, save, directories, construction", op, anchors=[("store", store), ("users", users)],
                        calls=CALLS // 2))


def test_lock_without_fcntl_does_not_leak(store, monkeypatch):
    monkeypatch.setattr(mirrel, "_FCNTL_AVAILABLE", False)

    def op():
        with store._locked():
            pass

    assert_flat(measure("lock without fcntl", op, anchors=[("store", store)]))


# ---- registry: error paths ------------------------------------------------------


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("truth test")


def test_argument_errors_do_not_leak(store):
    sub = Sub("u_1")
    cases = [
        expect(TypeError, store.add_user, None),
        expect(TypeError, store.add_user, b"x"),
        expect(TypeError, store.remove_user, 1),
        expect(TypeError, store.remove_user, sub),
        expect(TypeError, store.rotate_api_key, None),
        expect(TypeError, store.verify_api_key, 1.5),
        expect(TypeError, store.verify_api_key, sub),
        expect(TypeError, store.credential_dir, []),
        expect(TypeError, store.normalize_api_key, None),
        expect(TypeError, store.hash_api_key, sub),
        expect(TypeError, store._save, ()),
        expect(TypeError, store._new_user_id, None),
        expect(TypeError, store._ensure_credential_dir, 3),
        expect(TypeError, store._remove_credential_dir, sub),
        expect(TypeError, store.remove_user, "u_1", True),
        expect(TypeError, store.credential_dir, user_id="u_1", foo=1),
        expect(TypeError, store.credential_dir, "u_1", user_id="u_2"),
        expect(TypeError, mirrel.MCPMirrel.list_users),
        expect(TypeError, mirrel.MCPMirrel, 1, 2),
        expect(TypeError, mirrel.generate_api_key, 1),
        expect(TypeError, mirrel.generate_api_key, x=1),
        expect(TypeError, store.credential_dir, **{"user_id": "u", "\udc80": 1}),
        expect(UnicodeEncodeError, store.hash_api_key, "\ud800"),
        expect(ValueError, store._ensure_credential_dir, ".."),
        expect(ValueError, store._remove_credential_dir, "a/b"),
        expect(TypeError, store._save, [object()]),
        expect(ZeroDivisionError, store.remove_user, "u_1", keep_credentials=Falsy()),
    ]

    def op():
        for case in cases:
            case()

    assert_flat(measure("argument errors", op, anchors=[("store", store), ("sub", sub)], calls=CALLS // 2))


KEY = "kelvra-mcp-" + "A" * 32
KEY_HASH = "sha256:" + hashlib.sha256(KEY.encode()).hexdigest()

# Registry files that make operations fail, and the writers that still
# succeed on them (they are left out so that the file stays as it is).
CORRUPT = {
    "broken json": (b'[{"user_id": ', ()),
    "empty file": (b"", ()),
    "not an array": (b'{"user_id": "u_1"}', ()),
    "not utf-8": (b'["\xff\xfe"]', ()),
    "entry not an object": (b'[1, "two", null]', ()),
    "missing user_id": (json.dumps([{"api_key_hash": KEY_HASH}]).encode(), ("add_user",)),
    "non-ascii hash": ('[{"api_key_hash": "sha256:é", "user_id": "u_9"}]'.encode(), ("add_user",)),
}


@pytest.mark.parametrize("kind", list(CORRUPT))
def test_corrupt_registry_errors_do_not_leak(store, kind):
    content, succeeding = CORRUPT[kind]
    store.path.write_bytes(content)
    calls = {
        "_load": store._load,
        "list_users": store.list_users,
        "add_user": store.add_user,
        "remove_user": lambda: store.remove_user("u_1"),
        "rotate_api_key": lambda: store.rotate_api_key("u_1"),
        "verify_api_key": lambda: store.verify_api_key(KEY),
    }
    calls = [call for name, call in calls.items() if name not in succeeding]

    def op():
        for call in calls:
            try:
                call()
            except (ValueError, TypeError, AttributeError, KeyError):
                pass

    growth = measure(f"corrupt registry ({kind})", op, anchors=[("store", store), ("key", KEY)], calls=CALLS // 2)
    assert_flat(growth)
    assert store.path.read_bytes() == content


def test_unknown_user_and_verify_failures_do_not_leak(store):
    key = "kelvra-mcp-" + "B" * 32
    good_hash = store.hash_api_key(key)
    store.path.write_text(json.dumps([
        {"user_id": "u_00000001", "api_key_hash": "sha256:" + "1" * 64},
        {"user_id": "..", "api_key_hash": good_hash},
    ]), encoding="utf-8")
    wrong = "kelvra-mcp-" + "C" * 32

    def op():
        expect(ValueError, store.rotate_api_key, "u_nobody")()
        assert store.remove_user("u_nobody") is False
        assert store.verify_api_key(wrong) is None
        assert store.verify_api_key("   ") is None
        expect(ValueError, store.verify_api_key, key)()  # matches a record whose id is refused

    assert_flat(measure("unknown user, verify failures", op, anchors=[("store", store), ("key", key)],
                        calls=CALLS // 2))


def test_return_check_and_late_binding_errors_do_not_leak(store, monkeypatch):
    generate = mirrel.generate_api_key

    def op():
        with monkeypatch.context() as m:
            m.setattr(mirrel, "generate_api_key", lambda: 7)
            expect(TypeError, store._new_api_key)()  # Expected str, got int
            expect(TypeError, store.add_user, "x")()
        with monkeypatch.context() as m:
            m.setattr(mirrel, "API_KEY_RANDOM_LENGTH", "32")
            expect(TypeError, generate)()  # range() of a text
        with monkeypatch.context() as m:
            m.delattr(mirrel, "json")
            expect(NameError, store.add_user, "x")()

    assert_flat(measure("return check and late binding errors", op, anchors=[("store", store)]))
    assert store._load() == []


# ---- captcha detector -------------------------------------------------------------


class Yield:
    """An awaitable that suspends once, like a pending future, then returns `value`."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield None
        return self.value


class Page:
    """query_selector answers from `answers`, one per call, cycling."""

    def __init__(self, *answers):
        self.answers = answers
        self.calls = 0

    def query_selector(self, selector):
        answer = self.answers[self.calls % len(self.answers)]
        self.calls += 1
        return answer(selector)


async def found(selector):
    return object()


async def nothing(selector):
    return None


def raises_now(selector):
    raise ValueError(selector)


async def raises_later(selector):
    raise RuntimeError(selector)


def run_to_end(coro):
    """Drive a coroutine to its result without an event loop."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


@needs_captcha
def test_detect_outcomes_do_not_leak():
    detector = captcha.SellerSpriteCaptchaDetector()
    pages = {
        "first matches": Page(found),
        "none match": Page(nothing),
        "last matches": Page(nothing, nothing, nothing, found),
        "probes raise": Page(raises_now, raises_later, lambda s: 42, lambda s: Yield(None)),
        "suspending probes": Page(lambda s: Yield(None), lambda s: Yield([])),
        "no query_selector": object(),
    }
    expected = {"first matches": True, "none match": False, "last matches": True, "probes raise": False,
                "suspending probes": True, "no query_selector": False}

    def op():
        for name, page in pages.items():
            assert run_to_end(detector.detect(page)) is expected[name], name

    anchors = [("detector", detector), ("selectors", captcha.SellerSpriteCaptchaDetector.DEFAULT_SELECTORS)]
    anchors += [(f"page {name}", page) for name, page in pages.items()]
    anchors += [(f"selector {s}", s) for s in captcha.SellerSpriteCaptchaDetector.DEFAULT_SELECTORS]
    assert_flat(measure("detect outcomes", op, anchors=anchors, calls=CALLS // 2))


class Stop(BaseException):
    pass


@needs_captcha
def test_interrupted_detect_does_not_leak():
    detector = captcha.SellerSpriteCaptchaDetector()
    page = Page(lambda s: Yield(None))

    def op():
        coro = detector.detect(page)
        coro.send(None)
        try:
            coro.throw(asyncio.CancelledError())
        except asyncio.CancelledError:
            pass
        coro = detector.detect(page)
        coro.send(None)
        coro.close()
        coro = detector.detect(page)
        coro.send(None)
        try:
            coro.throw(Stop("interrupt"))
        except Stop:
            pass
        coro = detector.detect(page)
        coro.send(None)
        assert coro.throw(ValueError("absorbed")) is None  # next probe suspends
        del coro  # dropped while suspended: closed by its finaliser
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            detector.detect(page)  # never awaited

    assert_flat(measure("cancelled, closed, interrupted, dropped detect", op,
                        anchors=[("detector", detector), ("page", page)]))


@needs_captcha
def test_cancelled_detect_task_does_not_leak():
    detector = captcha.SellerSpriteCaptchaDetector()
    loop = asyncio.new_event_loop()

    class Pending:
        def __init__(self):
            self.calls = 0

        def query_selector(self, selector):
            self.calls += 1
            return loop.create_future()  # never resolved

    page = Pending()

    async def cancel_one():
        task = asyncio.ensure_future(detector.detect(page))
        await asyncio.sleep(0)  # the task starts and suspends in its first probe
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        else:
            raise AssertionError("the cancellation did not reach the caller")

    def op():
        loop.run_until_complete(cancel_one())

    try:
        assert_flat(measure("cancelled detect tasks", op, anchors=[("detector", detector), ("page", page)],
                            calls=CALLS // 2))
    finally:
        loop.close()
    assert page.calls == CALLS // 8 + ROUNDS * (CALLS // 2)  # one probe per task, none after the cancellation

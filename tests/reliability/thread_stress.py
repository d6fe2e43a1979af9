"""Many threads of one process on shared registries and shared detectors.

Run as a script (by test_free_threading.py, in a child process so that a
crash is a failed test, not a dead test run):

    python thread_stress.py BASE_DIR ROUNDS

On the free-threaded build with the GIL off this is what runs truly at once;
with the GIL it still interleaves the threads at every release of it.

Registries: two directories, the first shared by two instances.  Threads:
  - writers: each adds users of its own, rotates their keys and removes some;
    after every acknowledged change it verifies through a registry object of
    the same directory: the new key names the user, the replaced one nobody;
  - readers: verify the keys of users made before the threads started (never
    changed: each must name its user every time) and keys nobody was given;
  - listers: list_users holds every one of those users every time;
  - detectors: asyncio.run(detector.detect(page)) on detectors and pages
    shared by the threads, each answer checked against the page;
  - steppers: several threads send into one coroutine at once; exactly one
    thread runs its body at a time, so the values it yields and its one
    result add up exactly;
  - attribute readers: the lazily made attributes of the native functions and
    coroutines (__code__, __annotations__, cr_frame, cr_await).
At the end, each directory holds exactly the users the acknowledged changes
leave, each with its last key.

Prints "ok" and exits 0, or prints what failed and exits 1.
"""

from __future__ import annotations

import asyncio
import os
import sys
import threading
import traceback
from pathlib import Path

from kelvra.mcp.mirrel import MCPMirrel
from kelvra.seller_sprite.scraping.captcha import SellerSpriteCaptchaDetector

WRITERS = 8
READERS = 6
LISTERS = 2
DETECTORS = 4
STEPPERS = 4
STABLE_USERS = 4
JOIN_TIMEOUT = 600  # seconds; reached only if something hangs

SELECTORS = list(SellerSpriteCaptchaDetector.DEFAULT_SELECTORS)


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items: list[str] = []

    def add(self, what: str) -> None:
        with self.lock:
            self.items.append(what)


class Page:
    """query_selector suspends once, then answers from `found` (a handle), or
    raises for the selectors in `failing` (the detector takes that for absent)."""

    def __init__(self, found=(), failing=()):
        self.found = set(found)
        self.failing = set(failing)

    async def query_selector(self, selector):
        await asyncio.sleep(0)
        if selector in self.failing:
            raise RuntimeError("probe failed")
        return object() if selector in self.found else None

    @property
    def expected(self) -> bool:
        return bool(self.found - self.failing)


class Yields:
    """An awaitable that yields `count` times, then gives None."""

    def __init__(self, count):
        self.count = count

    def __await__(self):
        for _ in range(self.count):
            yield None
        return None


class SlowPage:
    def __init__(self, count):
        self.count = count

    def query_selector(self, selector):
        return Yields(self.count)


def run_threads(targets) -> bool:
    threads = [threading.Thread(target=t, name=name) for name, t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    return not any(t.is_alive() for t in threads)


def guarded(failures: Failures, body):
    def run():
        try:
            body()
        except BaseException:  # noqa: BLE001 - reported, then the run fails
            failures.add(f"{threading.current_thread().name}: {traceback.format_exc()}")
    return run


def main(base: Path, rounds: int) -> int:
    failures = Failures()
    dirs = [base / "one", base / "two"]
    # Registry objects shared by the threads: two on the first directory.
    registries = [MCPMirrel(dirs[0]), MCPMirrel(dirs[0]), MCPMirrel(dirs[1])]
    by_dir = {0: [registries[0], registries[1]], 1: [registries[2]]}

    # Users no thread changes: made before the threads start.
    stable: dict[int, dict[str, str]] = {0: {}, 1: {}}  # dir -> user_id -> key
    for d in (0, 1):
        for i in range(STABLE_USERS):
            added = by_dir[d][0].add_user(f"stable {d}.{i}")
            stable[d][added["user_id"]] = added["api_key"]

    # What each writer's acknowledged changes leave: dir -> user_id -> key.
    live: list[dict[int, dict[str, str]]] = [{0: {}, 1: {}} for _ in range(WRITERS)]
    retired: list[list[tuple[int, str]]] = [[] for _ in range(WRITERS)]
    done = threading.Event()

    def writer(w: int):
        d = w % 2
        own = live[w][d]
        for r in range(rounds):
            store = by_dir[d][r % len(by_dir[d])]
            check = by_dir[d][(r + 1) % len(by_dir[d])]
            added = store.add_user(f"writer {w} round {r}")
            uid, key = added["user_id"], added["api_key"]
            own[uid] = key
            found = check.verify_api_key(key)
            if found is None or found.user_id != uid:
                failures.add(f"writer {w}: the key of {uid}, just added, verified as {found!r}")
            rotated = store.rotate_api_key(uid)
            new_key = rotated["api_key"]
            own[uid] = new_key
            retired[w].append((d, key))
            found = check.verify_api_key(new_key)
            if found is None or found.user_id != uid:
                failures.add(f"writer {w}: the rotated key of {uid} verified as {found!r}")
            if check.verify_api_key(key) is not None:
                failures.add(f"writer {w}: the replaced key of {uid} still verifies")
            if r % 3 == 2:
                victim = next(iter(own))
                if not store.remove_user(victim):
                    failures.add(f"writer {w}: removing {victim} found nobody")
                retired[w].append((d, own.pop(victim)))
                if check.verify_api_key(retired[w][-1][1]) is not None:
                    failures.add(f"writer {w}: the key of {victim}, removed, still verifies")

    def reader(n: int):
        d = n % 2
        keys = list(stable[d].items())
        while not done.is_set():
            for i, (uid, key) in enumerate(keys):
                store = by_dir[d][i % len(by_dir[d])]
                found = store.verify_api_key(f"  Bearer {key} " if i % 2 else key)
                if found is None or found.user_id != uid or found.credential_dir != store.credential_dir(uid):
                    failures.add(f"reader {n}: the key of {uid} verified as {found!r}")
            if by_dir[d][0].verify_api_key("kelvra-mcp-" + "x" * 32) is not None:
                failures.add(f"reader {n}: a key nobody was given verified")

    def lister(n: int):
        d = n % 2
        while not done.is_set():
            for store in by_dir[d]:
                ids = {u.user_id for u in store.list_users()}
                if not stable[d].keys() <= ids:
                    failures.add(f"lister {n}: a listing lacks {sorted(stable[d].keys() - ids)}")

    detectors = [SellerSpriteCaptchaDetector(), SellerSpriteCaptchaDetector()]
    pages = [
        Page(),
        Page(found=[SELECTORS[-1]]),
        Page(found=[SELECTORS[0]], failing=[SELECTORS[0]]),
        Page(found=SELECTORS[1:3], failing=[SELECTORS[1]]),
    ]

    def detector(n: int):
        for i in range(rounds * 4):
            page = pages[(n + i) % len(pages)]
            answer = asyncio.run(detectors[i % 2].detect(page))
            if answer is not page.expected:
                failures.add(f"detector {n}: {answer!r} for a page that says {page.expected!r}")

    def stepping():
        # One coroutine, several threads sending into it at once.
        yields_per_probe = 5
        coro = detectors[0].detect(SlowPage(yields_per_probe))
        counts = {"yielded": 0, "returned": []}
        lock = threading.Lock()
        start = threading.Barrier(STEPPERS)

        def step():
            start.wait()
            while True:
                try:
                    coro.send(None)
                except StopIteration as stop:
                    with lock:
                        counts["returned"].append(stop.value)
                    return
                except ValueError as e:  # another thread is running it
                    if "already executing" not in str(e):
                        raise
                    continue
                except RuntimeError as e:  # another thread finished it
                    if "cannot reuse already awaited coroutine" not in str(e):
                        raise
                    return
                with lock:
                    counts["yielded"] += 1

        def watch():
            while coro.cr_frame is not None:  # made on first access, None once it finished
                coro.cr_await  # noqa: B018 - read while others step it

        ok = run_threads([(f"stepper {i}", guarded(failures, step)) for i in range(STEPPERS)] +
                         [("watcher", guarded(failures, watch))])
        if not ok:
            failures.add("the steppers did not finish")
        expected = yields_per_probe * len(SELECTORS)
        if counts["yielded"] != expected or counts["returned"] != [False]:
            failures.add(f"one coroutine stepped by {STEPPERS} threads: {counts['yielded']} values "
                         f"(expected {expected}) and results {counts['returned']} (expected [False])")

    def attributes():
        fns = [MCPMirrel.verify_api_key, MCPMirrel.add_user, SellerSpriteCaptchaDetector.detect]
        while not done.is_set():
            for f in fns:
                if f.__code__.co_name != f.__name__ or not isinstance(f.__annotations__, dict):
                    failures.add(f"attributes of {f.__qualname__} changed")
            coro = detectors[1].detect(pages[0])
            frame = coro.cr_frame
            coro.close()
            if frame is None or coro.cr_frame is not None:
                failures.add("cr_frame of a fresh or closed coroutine")

    targets = [(f"writer {w}", guarded(failures, lambda w=w: writer(w))) for w in range(WRITERS)]
    targets += [(f"detector {n}", guarded(failures, lambda n=n: detector(n))) for n in range(DETECTORS)]
    background = [(f"reader {n}", guarded(failures, lambda n=n: reader(n))) for n in range(READERS)]
    background += [(f"lister {n}", guarded(failures, lambda n=n: lister(n))) for n in range(LISTERS)]
    background += [("attributes", guarded(failures, attributes))]

    bg_threads = [threading.Thread(target=t, name=name) for name, t in background]
    for t in bg_threads:
        t.start()
    finished = run_threads(targets)
    stepping()
    done.set()
    for t in bg_threads:
        t.join(JOIN_TIMEOUT)
    if not finished or any(t.is_alive() for t in bg_threads):
        failures.add("threads did not finish")

    # Every acknowledged change is there, nothing else.
    for d in (0, 1):
        expected = dict(stable[d])
        for w in range(WRITERS):
            expected.update(live[w][d])
        for store in by_dir[d]:
            ids = {u.user_id for u in store.list_users()}
            if ids != expected.keys():
                failures.add(f"directory {d}: users {sorted(ids ^ expected.keys())} differ from the acknowledged changes")
            for uid, key in expected.items():
                found = store.verify_api_key(key)
                if found is None or found.user_id != uid:
                    failures.add(f"directory {d}: the last key of {uid} verified as {found!r}")
        for w in range(WRITERS):
            for rd, key in retired[w]:
                if rd == d and by_dir[d][0].verify_api_key(key) is not None:
                    failures.add(f"directory {d}: a replaced or removed key verifies")

    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    if failures.items:
        print("\n".join(failures.items[:20]))
        print(f"{len(failures.items)} failures (GIL {'on' if gil else 'off'})")
        return 1
    print(f"ok (GIL {'on' if gil else 'off'})")
    return 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]), int(sys.argv[2])))

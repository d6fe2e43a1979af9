"""One process on one "host": writes to or watches a registry on one mount.

Run by the two-host tests with ``sys.executable``; every process uses only
the configuration directory it is given, so a writer on mount A and a writer
on mount B share nothing but the volume.  Each outcome is appended to the
output file as one JSON line, flushed at once, so that the test can read
what happened even of a process that died.

    host_worker.py writer CFG OUT NAME ADDS
    host_worker.py outage-writer CFG OUT NAME STOP_FILE
    host_worker.py poller CFG OUT STOP_FILE
    host_worker.py add-one CFG OUT
    host_worker.py steady-writer CFG OUT NAME STOP_FILE
    host_worker.py burst CFG OUT NAME
    host_worker.py hold CFG OUT GO_FILE
"""

import json
import os
import random
import sys
import time
from datetime import datetime

from kelvra.mcp.mirrel import MCPMirrel

LIMIT = 120.0  # seconds: no worker runs longer, whatever happens


def emit(out, **record):
    out.write(json.dumps(record) + "\n")
    out.flush()


def failure(exc):
    return {"type": type(exc).__name__, "errno": getattr(exc, "errno", None), "message": str(exc)}


def writer(store, out, name, adds):
    """Adds users; rotates and removes some of its own along the way."""
    rng = random.Random(name)
    mine = []
    for n in range(adds):
        created = store.add_user(f"{name}-{n}")
        mine.append(created["user_id"])
        emit(out, op="add", user_id=created["user_id"], key=created["api_key"])
        if n % 2 == 1:
            user_id = rng.choice(mine)
            rotated = store.rotate_api_key(user_id)
            emit(out, op="rotate", user_id=user_id, key=rotated["api_key"], rotated_at=rotated["rotated_at"])
        if n % 4 == 3:
            user_id = mine.pop(rng.randrange(len(mine)))
            emit(out, op="remove", user_id=user_id, removed=store.remove_user(user_id))


def outage_writer(store, out, name, stop_file):
    """add_user until the stop file appears; every outcome is recorded."""
    deadline = time.monotonic() + LIMIT
    n = 0
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        description = f"{name}-{n}"
        n += 1
        began = time.monotonic()
        try:
            created = store.add_user(description)
        except Exception as exc:  # noqa: BLE001 - every failure is recorded and judged by the test
            emit(out, op="add", description=description, ok=False, error=failure(exc),
                 took=round(time.monotonic() - began, 3))
            time.sleep(0.02)
        else:
            emit(out, op="add", description=description, ok=True, user_id=created["user_id"], key=created["api_key"],
                 took=round(time.monotonic() - began, 3))


def attempt(store, out, op, subject, call):
    """One write, announced before it starts and recorded when it ends."""
    emit(out, phase="begin", op=op, subject=subject)
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - every failure is recorded and judged by the test
        emit(out, phase="end", op=op, subject=subject, ok=False, error=failure(exc))
        return None
    emit(out, phase="end", op=op, subject=subject, ok=True, user_id=result.get("user_id"), key=result.get("api_key"))
    return result


def mixed_writes(store, out, name, rng, mine, count):
    """`count` writes: adds, and rotations and removals of this writer's own users."""
    for _ in range(count):
        roll = rng.random()
        if len(mine) < 3 or roll < 0.4:
            description = f"{name}-{rng.getrandbits(48):012x}"
            created = attempt(store, out, "add", description, lambda d=description: store.add_user(d))
            if created:
                mine.append(created["user_id"])
        elif roll < 0.8:
            user_id = rng.choice(mine)
            attempt(store, out, "rotate", user_id, lambda u=user_id: store.rotate_api_key(u))
        else:
            user_id = mine.pop(rng.randrange(len(mine)))
            attempt(store, out, "remove", user_id, lambda u=user_id: {"removed": store.remove_user(u)})


def steady_writer(store, out, name, stop_file):
    """Mixed writes one after another until the stop file appears."""
    rng = random.Random()
    mine = []
    deadline = time.monotonic() + 10 * LIMIT  # stopped and continued by the test for a while
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        mixed_writes(store, out, name, rng, mine, 1)


def poller(store, out, stop_file):
    """Reads the registry without the lock until told to stop, and reports
    what a reader must never see: a rotation or removal undone."""
    deadline = time.monotonic() + LIMIT
    hashes = {}  # user_id -> hashes seen, in order
    rotated = {}  # user_id -> latest rotated_at seen
    gone = set()  # user_ids seen and then missing
    reads = 0
    while not os.path.exists(stop_file) and time.monotonic() < deadline:
        try:
            records = store._load()
        except Exception as exc:  # noqa: BLE001
            emit(out, event="read-error", error=failure(exc))
            continue
        reads += 1
        present = set()
        for record in records:
            user_id = record["user_id"]
            present.add(user_id)
            if user_id in gone:
                emit(out, event="removal-undone", user_id=user_id)
            seen = hashes.setdefault(user_id, [])
            digest = record["api_key_hash"]
            if not seen or seen[-1] != digest:
                if digest in seen:
                    emit(out, event="rotation-undone", user_id=user_id)
                seen.append(digest)
            if "rotated_at" in record:
                stamp = datetime.fromisoformat(record["rotated_at"])
                if user_id in rotated and stamp < rotated[user_id]:
                    emit(out, event="rotated_at-went-back", user_id=user_id)
                rotated[user_id] = max(stamp, rotated.get(user_id, stamp))
            elif user_id in rotated:
                emit(out, event="rotated_at-lost", user_id=user_id)
        gone |= set(hashes) - present
    emit(out, event="done", reads=reads)


def hold(store, out, go_file):
    """Takes the lock and reads the registry, waits (making no file-system
    call) until the go file appears, then changes the first user's
    description and saves under the same lock; reports how that ended."""
    deadline = time.monotonic() + LIMIT
    try:
        with store._locked():
            users = store._load()
            emit(out, op="holding", users=len(users))
            while not os.path.exists(go_file) and time.monotonic() < deadline:
                time.sleep(0.02)
            users[0]["description"] = "saved by the holder"
            store._save(users)
    except Exception as exc:  # noqa: BLE001 - judged by the test
        emit(out, op="save", ok=False, error=failure(exc))
    else:
        emit(out, op="save", ok=True)


def main(argv):
    mode, cfg, output = argv[:3]
    store = MCPMirrel(cfg)
    with open(output, "a", encoding="utf-8") as out:
        if mode == "writer":
            writer(store, out, argv[3], int(argv[4]))
        elif mode == "outage-writer":
            outage_writer(store, out, argv[3], argv[4])
        elif mode == "poller":
            poller(store, out, argv[3])
        elif mode == "steady-writer":
            steady_writer(store, out, argv[3], argv[4])
        elif mode == "burst":
            mixed_writes(store, out, argv[3], random.Random(), [], 6)
        elif mode == "hold":
            hold(store, out, argv[3])
        elif mode == "add-one":
            emit(out, op="waiting")
            created = store.add_user("waiter")
            emit(out, op="add", user_id=created["user_id"], key=created["api_key"], at=time.time())
        else:
            raise SystemExit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    main(sys.argv[1:])

"""What every engine's two hosts share: bringing them up under a context
manager that always tears them down, tearing down hosts whose owner was
killed, and the command line (`up`, `down`, `run -- COMMAND`).

Each engine module (gluster_hosts.py, ceph_hosts.py) describes itself with
an `Engine`: its label, its hosts class (constructed as ``cls(root=...,
owner=...)``, with ``up()``, ``down() -> problems``, ``mounts`` and the
class method ``load(root)``), the prefix of its private directories and why
it cannot run here.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import signal
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

STATE_FILE = "hosts.json"


class HostsUnavailable(RuntimeError):
    """The two hosts cannot run here; the message says why."""


@dataclass(frozen=True)
class Engine:
    label: str  # "GlusterFS"
    hosts_class: type
    prefix: str  # of the private directories in the temporary directory
    default_root: Path  # of `up` and `down` from the command line
    unavailable_reason: Callable[[], str | None]


def alive(pid: int) -> bool:
    """A process that exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt(f"signal {signum}")


def refuse_if_in_use(root: Path) -> None:
    if (root / STATE_FILE).exists():
        raise HostsUnavailable(f"{root} holds running hosts (tear them down first: `down --root {root}`)")


def sweep_orphans(engine: Engine) -> list[Path]:
    """Tear down hosts whose owning process died without doing it (killed
    outright); returns their roots.  Hosts brought up by `up` have no owner
    and are left alone."""
    swept = []
    for state in Path(tempfile.gettempdir()).glob(engine.prefix + "*/" + STATE_FILE):
        try:
            hosts = engine.hosts_class.load(state.parent)
        except (OSError, ValueError, TypeError):
            continue
        if hosts.owner is not None and not alive(hosts.owner):
            hosts.down()
            swept.append(hosts.root)
    return swept


@contextlib.contextmanager
def managed(engine: Engine, root: Path | None = None) -> Iterator:
    """Bring the two hosts up, yield them, and always tear them down.

    Raises HostsUnavailable (after cleaning up) when they cannot come up.
    SIGTERM is turned into KeyboardInterrupt meanwhile, so that a terminated
    run still unmounts and stops what it started.
    """
    reason = engine.unavailable_reason()
    if reason is not None:
        raise HostsUnavailable(reason)
    sweep_orphans(engine)
    if root is None:
        root = Path(tempfile.mkdtemp(prefix=engine.prefix))
    refuse_if_in_use(Path(root))
    hosts = engine.hosts_class(root=Path(root), owner=os.getpid())
    previous = None
    with contextlib.suppress(ValueError):  # not the main thread: leave SIGTERM alone
        previous = signal.signal(signal.SIGTERM, interrupt)
    try:
        hosts.up()
        yield hosts
    finally:
        problems = hosts.down()
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
        if problems:
            raise RuntimeError(f"{engine.label} hosts not torn down: " + "; ".join(problems))


def main(engine: Engine, description: str, argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", type=Path, default=engine.default_root,
                        help=f"private directory (default {engine.default_root})")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("up", help="bring the hosts up and print the two mount points")
    sub.add_parser("down", help="tear down what `up` started")
    run = sub.add_parser("run", help="up, run COMMAND with the two mount points appended, down")
    run.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)

    if args.command == "down":
        if not (args.root / STATE_FILE).exists():
            print(f"nothing to tear down in {args.root}", file=sys.stderr)
            return 0
        problems = engine.hosts_class.load(args.root).down()
        for problem in problems:
            print(problem, file=sys.stderr)
        return 1 if problems else 0

    reason = engine.unavailable_reason()
    if reason is not None:
        print(f"cannot bring the hosts up: {reason}", file=sys.stderr)
        return 1
    if args.command == "up":
        refuse_if_in_use(args.root)
        hosts = engine.hosts_class(root=args.root)
        try:
            hosts.up()
        except BaseException:
            hosts.down()
            raise
        for mount in hosts.mounts:
            print(mount)
        return 0
    command = [c for c in args.cmd if c != "--"] if args.cmd[:1] == ["--"] else args.cmd
    if not command:
        parser.error("run needs a command")
    args.root.mkdir(parents=True, exist_ok=True)
    with managed(engine, args.root) as hosts:
        return subprocess.run([*command, *map(str, hosts.mounts)], check=False).returncode


def exit_with(run: Callable[[], int]) -> None:
    """The command line's exit: EHOSTDOWN when the hosts cannot come up."""
    try:
        sys.exit(run())
    except HostsUnavailable as exc:
        print(exc, file=sys.stderr)
        sys.exit(errno.EHOSTDOWN)

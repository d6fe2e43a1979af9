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
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import asdict, dataclass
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


def free_loopback_address(ports: Sequence[int], what: str) -> str:
    """A random 127.x.y.z address on which every one of ``ports`` is free
    (``what`` names their owner in the error when none is found)."""
    rng = random.Random()
    for _ in range(50):
        address = f"127.{rng.randint(100, 250)}.{rng.randint(0, 255)}.{rng.randint(2, 254)}"
        try:
            for port in ports:
                with socket.socket() as probe:
                    probe.bind((address, port))
        except OSError:
            continue
        return address
    raise HostsUnavailable(f"no free loopback address for {what} {tuple(ports)}")


def which(name: str) -> str | None:
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def stop(pid: int, timeout: float = 10.0) -> None:
    """SIGTERM, then SIGKILL after ``timeout``; returns once the process is gone (bounded)."""
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 10.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not alive(pid):
            return


def read_pid(path: Path) -> int | None:
    try:
        return int(path.read_text().strip())
    except (OSError, ValueError):
        return None


def mounted(path: Path) -> bool:
    target = str(path)
    with open("/proc/mounts", encoding="utf-8") as mounts:
        return any(line.split()[1] == target for line in mounts if len(line.split()) > 1)


def unmount(mount: Path) -> bool:
    """Unmount ``mount`` (lazily when a plain unmount fails); whether it is unmounted now."""
    if mounted(mount):
        for command in (["umount", str(mount)], ["umount", "-l", str(mount)]):
            with contextlib.suppress(subprocess.SubprocessError, OSError):
                if subprocess.run(command, capture_output=True, timeout=30).returncode == 0:
                    break
    return not mounted(mount)


def command_line_names(pid: int, *marks: str) -> bool:
    """The command line of process ``pid`` holds one of ``marks`` (our private
    directory, our address): a recorded pid still names one of our processes,
    not a reused pid."""
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return False
    return any(mark and mark in cmdline for mark in marks)


def wait_until_reachable(mount: Path, timeout: float) -> None:
    """Bounded wait until ``mount`` answers a directory listing."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if mounted(mount):
                os.listdir(mount)
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise HostsUnavailable(f"{mount} did not become reachable within {timeout} s")
        time.sleep(0.1)


def install_packages(label: str, packages: Mapping[str, str]) -> None:
    """Install the Debian packages (program -> package) that are missing (root with apt only)."""
    missing = sorted({package for program, package in packages.items() if which(program) is None})
    if not missing:
        return
    if os.geteuid() != 0 or which("apt-get") is None:
        raise HostsUnavailable(f"{label} is not installed ({' '.join(missing)}) and cannot be installed here")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "update", "-qq"], ["apt-get", "install", "-y", "-qq", *missing]):
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=900)
        if done.returncode != 0:
            raise HostsUnavailable(f"{' '.join(command)} failed: {done.stderr.decode(errors='replace')[-500:]}")


def unavailable_reason(label: str, root_for: str, ensure_packages: Callable[[], None]) -> str | None:
    """Why an engine's two hosts cannot be brought up here, or None."""
    if sys.platform != "linux":
        return f"{label} hosts need Linux"
    if os.geteuid() != 0:
        return f"{label} hosts need root ({root_for})"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse: FUSE mounts are not available"
    try:
        ensure_packages()
    except (HostsUnavailable, OSError, subprocess.SubprocessError) as exc:
        return str(exc)
    return None


class PersistentHosts:
    """The state file of a dataclass of hosts, so that `down` and the orphan
    sweep of another process can find everything it started; and the wait
    for a mount."""

    root: Path
    ready_timeout = 30.0  # seconds for a mount to answer

    def wait_until_reachable(self, mount: Path, timeout: float | None = None) -> None:
        """Bounded wait until ``mount`` answers a directory listing."""
        wait_until_reachable(mount, self.ready_timeout if timeout is None else timeout)

    def _save_state(self) -> None:
        state = asdict(self)
        state["root"] = str(self.root)
        tmp = self.root / (STATE_FILE + ".tmp")
        tmp.write_text(json.dumps(state), encoding="utf-8")
        tmp.replace(self.root / STATE_FILE)

    def _forget(self) -> None:
        """Everything is down: remove the state file and the private directory."""
        with contextlib.suppress(OSError):
            (self.root / STATE_FILE).unlink()
        shutil.rmtree(self.root, ignore_errors=True)

    @classmethod
    def load(cls, root: Path):
        state = json.loads((root / STATE_FILE).read_text(encoding="utf-8"))
        state["root"] = Path(state["root"])
        return cls(**state)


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

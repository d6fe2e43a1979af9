"""Two hosts sharing one GlusterFS volume, on this machine.

One ``glusterd`` on a loopback address, one volume on a fresh brick
directory, mounted twice through two independent FUSE clients: as far as the
registry can tell, two machines sharing a network file system.

Everything lives in one private directory (state, pid files, logs, brick,
mount points) and is torn down by pid: the mounts, the volume, the brick
process, the clients and glusterd, also when the caller fails or is
interrupted.  The system's /var/lib/glusterd is not touched.

As a context manager::

    with two_hosts() as hosts:
        hosts.mounts    # (Path A, Path B)

From the command line (``up`` prints the mount points, ``down`` removes
everything that ``up`` started)::

    python tests/multihost/gluster_hosts.py up [--root DIR]
    python tests/multihost/gluster_hosts.py down [--root DIR]
    python tests/multihost/gluster_hosts.py run -- COMMAND ...   # up, COMMAND A B, down
"""

from __future__ import annotations

import contextlib
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import host_lifecycle
from host_lifecycle import HostsUnavailable
from host_lifecycle import alive as _alive
from host_lifecycle import read_pid as _read_pid
from host_lifecycle import stop as _stop
from host_lifecycle import which as _which

VOLUME = "kelvra"
GLUSTERD_PORT = 24007  # the brick processes look glusterd up on this port, whatever glusterd.vol says
DEFAULT_ROOT = Path(tempfile.gettempdir()) / "kelvra-gluster-hosts"
PREFIX = "kelvra-gluster-"

# What the registry needs from the volume.  Readers open the registry file
# by name right after a writer on another host renamed a new file onto it,
# and writers read it under the lock to change it:
#   open-behind    answers open() from the client's cache of the old file:
#                  the other host reads the replaced registry (stale keys
#                  verify, a writer builds on the old list and loses users);
#   stat-prefetch  (md-cache) keeps the old file's attributes: opens and
#                  reads of the replaced file fail with ESTALE;
#   quick-read     serves small files' content from the client's cache.
# The other caches are off by default in this version; they are turned off
# here as well so that a different default cannot change what is tested.
#   strict-locks   a client that reconnects to a restarted server does not
#                  reopen a descriptor that held a lock (the server forgot
#                  the lock): every later call on it fails with EBADFD.  The
#                  registry's writers take their lock again through that
#                  descriptor right before the rename, so a writer whose lock
#                  vanished while it was paused fails instead of renaming
#                  over what another host wrote meanwhile.
VOLUME_OPTIONS = {
    "client.strict-locks": "on",
    "performance.open-behind": "off",
    "performance.stat-prefetch": "off",
    "performance.quick-read": "off",
    "performance.io-cache": "off",
    "performance.read-ahead": "off",
    "performance.readdir-ahead": "off",
    "performance.nl-cache": "off",
}

PACKAGES = {"glusterd": "glusterfs-server", "glusterfs": "glusterfs-client", "fusermount3": "fuse3"}
CLI_TIMEOUT = 60  # seconds for one gluster command
READY_TIMEOUT = 30  # seconds for glusterd, a brick or a mount to come up


def ensure_packages() -> None:
    """Install Debian's GlusterFS packages when missing (root with apt only)."""
    host_lifecycle.install_packages("GlusterFS", PACKAGES)


def unavailable_reason() -> str | None:
    """Why the two hosts cannot be brought up here, or None."""
    return host_lifecycle.unavailable_reason("GlusterFS", "glusterd and FUSE mounts", ensure_packages)


@dataclass
class GlusterHosts(host_lifecycle.PersistentHosts):
    """A running volume and its two mounts; ``down()`` removes all of it."""

    root: Path
    address: str = ""
    volume: str = VOLUME
    engine = "glusterfs"
    started: list[int] = field(default_factory=list)  # pids of every daemon we started, glusterd first
    owner: int | None = None  # the process that tears these hosts down; None: `down` from the command line
    sockets: list[str] = field(default_factory=list)  # the bricks' sockets, in the system's run directory
    # Host A's client runs with a group of its own, so that a firewall rule
    # on that group cuts host A off from the server (a network partition).
    partition_gid: int = field(default_factory=lambda: random.Random().randrange(42000, 60000))

    # ---- paths ------------------------------------------------------------
    @property
    def run_dir(self) -> Path:
        return self.root / "run"

    @property
    def log_dir(self) -> Path:
        return self.root / "log"

    @property
    def brick(self) -> Path:
        return self.root / "brick"

    @property
    def mounts(self) -> tuple[Path, Path]:
        return (self.root / "host-a", self.root / "host-b")

    @property
    def socket_path(self) -> Path:
        return self.run_dir / "glusterd.socket"

    # ---- the gluster command line -----------------------------------------
    def gluster(self, *args: str, check: bool = True) -> subprocess.CompletedProcess[str]:
        command = [
            _which("gluster") or "gluster",
            "--mode=script",
            f"--glusterd-sock={self.socket_path}",
            f"--log-file={self.log_dir / 'cli.log'}",
            *args,
        ]
        done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=CLI_TIMEOUT)
        if check and done.returncode != 0:
            raise HostsUnavailable(f"gluster {' '.join(args)}: {(done.stdout + done.stderr).strip()}")
        return done

    # ---- bringing it up ---------------------------------------------------
    def up(self) -> GlusterHosts:
        """Bring everything up; the caller runs ``down()`` whether this succeeds or not."""
        self.root.mkdir(parents=True, exist_ok=True)
        for sub in ("state", "run", "log"):
            (self.root / sub).mkdir(exist_ok=True)
        if self.brick.exists():  # a brick must be fresh for each volume
            shutil.rmtree(self.brick)
        self.brick.mkdir()
        self.address = host_lifecycle.free_loopback_address(
            (GLUSTERD_PORT,), "glusterd's port")  # the CLI refuses 127.0.0.1
        self._save_state()
        self._start_glusterd()
        self.gluster("volume", "create", self.volume, f"{self.address}:{self.brick}", "force")
        for option, value in VOLUME_OPTIONS.items():
            self.gluster("volume", "set", self.volume, option, value)
        self.gluster("volume", "start", self.volume)
        self._note_brick()
        for name, mount in zip("ab", self.mounts):
            self._mount(name, mount)
        return self

    def _started(self, pid: int | None) -> None:
        if pid is not None and pid not in self.started:
            self.started.append(pid)
            self._save_state()

    def _start_glusterd(self) -> None:
        vol = self.root / "glusterd.vol"
        port = random.Random().randrange(49200, 60000, 100)
        vol.write_text(
            "volume management\n"
            "    type mgmt/glusterd\n"
            f"    option working-directory {self.root / 'state'}\n"
            f"    option run-directory {self.run_dir}\n"
            f"    option logging-directory {self.log_dir}\n"
            f"    option glusterd-sockfile {self.socket_path}\n"
            "    option transport-type socket\n"
            f"    option transport.socket.bind-address {self.address}\n"
            f"    option transport.socket.listen-port {GLUSTERD_PORT}\n"
            "    option transport.socket.read-fail-log off\n"
            "    option ping-timeout 0\n"
            "    option event-threads 1\n"
            f"    option base-port {port}\n"
            f"    option max-port {port + 99}\n"
            "end-volume\n",
            encoding="utf-8",
        )
        pid_file = self.run_dir / "glusterd.pid"
        glusterd = _which("glusterd") or "glusterd"
        # glusterd forks into the background once it is listening.
        done = subprocess.run(
            [glusterd, "-f", str(vol), "-p", str(pid_file), "-l", str(self.log_dir / "glusterd.log")],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=READY_TIMEOUT,
        )
        self._started(_read_pid(pid_file))
        if done.returncode != 0:
            raise HostsUnavailable(f"glusterd did not start: {(done.stdout + done.stderr).strip()}; {self._log_tail()}")
        deadline = time.monotonic() + READY_TIMEOUT
        while True:
            self._started(_read_pid(pid_file))
            if self.socket_path.exists() and self.gluster("volume", "list", check=False).returncode == 0:
                return
            if time.monotonic() > deadline:
                raise HostsUnavailable(f"glusterd did not answer within {READY_TIMEOUT} s; {self._log_tail()}")
            time.sleep(0.1)

    def _log_tail(self) -> str:
        try:
            lines = (self.log_dir / "glusterd.log").read_text(errors="replace").splitlines()
        except OSError:
            return "no glusterd log"
        return "glusterd log: " + " | ".join(line for line in lines if "] E [" in line)[-800:]

    def brick_pid(self) -> int | None:
        pids = [_read_pid(p) for p in (self.run_dir / "vols" / self.volume).glob("*.pid")]
        live = [pid for pid in pids if pid is not None and _alive(pid)]
        return live[0] if live else None

    def _note_brick(self) -> None:
        deadline = time.monotonic() + READY_TIMEOUT
        while (pid := self.brick_pid()) is None:
            if time.monotonic() > deadline:
                raise HostsUnavailable(f"the brick process did not start within {READY_TIMEOUT} s")
            time.sleep(0.1)
        for path in self._brick_sockets():
            if str(path) not in self.sockets:
                self.sockets.append(str(path))
        self._started(pid)

    def _mount(self, name: str, mount: Path) -> None:
        mount.mkdir(exist_ok=True)
        pid_file = self.run_dir / f"client-{name}.pid"
        setpriv = _which("setpriv")
        own_group = [setpriv, f"--regid={self.partition_gid}", "--clear-groups"] if setpriv and name == "a" else []
        done = subprocess.run(
            [
                *own_group,
                _which("glusterfs") or "glusterfs",
                f"--volfile-server={self.address}",
                f"--volfile-id={self.volume}",
                f"--log-file={self.log_dir / f'client-{name}.log'}",
                f"--pid-file={pid_file}",
                str(mount),
            ],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=READY_TIMEOUT,
        )
        self._started(_read_pid(pid_file))
        if done.returncode != 0:
            raise HostsUnavailable(f"mounting {mount} failed: {(done.stdout + done.stderr).strip()}")
        self.wait_until_reachable(mount)

    # ---- an outage --------------------------------------------------------
    def kill_brick(self) -> int:
        """SIGKILL the brick process (the volume's only server); returns its pid."""
        pid = self.brick_pid()
        if pid is None:
            raise HostsUnavailable("no brick process is running")
        os.kill(pid, signal.SIGKILL)
        _wait_reaped(pid)
        return pid

    def restart_brick(self) -> int:
        """``gluster volume start VOL force``; returns the new brick's pid once it is up."""
        self.gluster("volume", "start", self.volume, "force")
        self._note_brick()
        pid = self.brick_pid()
        assert pid is not None
        return pid

    def restart_file_server(self) -> int:
        """Kill the brick (this engine's file server) and start it again; returns the new brick's pid."""
        self.kill_brick()
        return self.restart_brick()

    @contextlib.contextmanager
    def replies_held(self, syscall: str, seconds: float = 60.0) -> Iterator[Callable[[], int]]:
        """While the block runs, the brick makes every ``syscall`` but returns
        from it only ``seconds`` later (strace on the brick delays the
        return): a request that makes that call is carried out, and its
        reply is not sent meanwhile.  The block gets a function that kills
        the brick there (as ``kill_brick``, returning its pid), losing the
        reply of a change it made.  The tracer is ours, stopped by pid
        afterwards (the brick, when alive, goes on)."""
        strace = _which("strace")
        pid = self.brick_pid()
        if strace is None or pid is None:
            raise HostsUnavailable("strace (Debian package strace) is not installed" if strace is None
                                   else "no brick process is running")
        tracer = subprocess.Popen(
            [strace, "-f", "-qq", "-o", os.devnull, "-p", str(pid), "-e", f"trace={syscall}",
             "-e", f"inject={syscall}:delay_exit={int(seconds * 1_000_000)}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        try:
            deadline = time.monotonic() + READY_TIMEOUT
            while not _traced_by(pid, tracer.pid):
                if tracer.poll() is not None or time.monotonic() > deadline:
                    raise HostsUnavailable(f"strace did not attach to the brick (status {tracer.poll()})")
                time.sleep(0.02)

            def kill() -> int:
                os.kill(pid, signal.SIGKILL)
                # A dead tracee is reported to its tracer before its parent,
                # and strace would hold it until the delay ran out: with the
                # tracer gone, glusterd reaps the brick at once.
                tracer.kill()
                tracer.wait(timeout=READY_TIMEOUT)
                _wait_reaped(pid)
                return pid

            yield kill
        finally:
            if tracer.poll() is None:
                tracer.terminate()  # detaches: a held call returns
            try:
                tracer.wait(timeout=READY_TIMEOUT)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()

    # ---- a network partition ---------------------------------------------
    @property
    def _partition_table(self) -> str:
        return f"kelvra_partition_{self.partition_gid}"

    def partition_problem(self) -> str | None:
        """Why host A cannot be cut off here, or None."""
        if _which("nft") is None:
            return "nft (Debian package nftables) is not installed"
        if _which("setpriv") is None:
            return "setpriv (util-linux) is not installed"
        return None

    def _nft(self, *args: str, check: bool = True) -> subprocess.CompletedProcess[str]:
        done = subprocess.run([_which("nft") or "nft", *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=CLI_TIMEOUT)
        if check and done.returncode != 0:
            raise HostsUnavailable(f"nft {' '.join(args)}: {done.stderr.strip()}")
        return done

    def cut_off(self) -> None:
        """Drop every packet host A's client sends: the server stops hearing
        from it (and, with quick_failure_detection, drops it and its locks)."""
        table = self._partition_table
        self._nft("add", "table", "inet", table)
        self._nft("add", "chain", "inet", table, "out", "{ type filter hook output priority 0; }")
        self._nft("add", "rule", "inet", table, "out", "meta", "skgid", str(self.partition_gid), "drop")

    def reconnect(self) -> None:
        """End the partition."""
        self._nft("delete", "table", "inet", self._partition_table, check=False)

    @contextlib.contextmanager
    def quick_failure_detection(self) -> Iterator[None]:
        """Client and server give up on each other within seconds, not
        minutes, while the block runs (the defaults are put back after)."""
        options = {
            "network.ping-timeout": "3",
            "server.keepalive-time": "2",
            "server.keepalive-interval": "1",
            "server.keepalive-count": "2",
            "server.tcp-user-timeout": "4",
            "client.tcp-user-timeout": "4",
        }
        # Connections take the socket options when they are made: the
        # brick is restarted (with nobody writing), and the clients reconnect.
        try:
            for option, value in options.items():
                self.gluster("volume", "set", self.volume, option, value)
            self._reconnect_everyone()
            yield
        finally:
            for option in options:
                self.gluster("volume", "reset", self.volume, option, check=False)
            self._reconnect_everyone()

    def _reconnect_everyone(self) -> None:
        self.restart_file_server()
        for mount in self.mounts:
            self.wait_until_reachable(mount)

    # ---- tearing it down --------------------------------------------------
    def down(self) -> list[str]:
        """Unmount, stop and delete the volume, stop every process we started.

        Goes on past failures; returns what could not be done (empty: all clean).
        """
        problems: list[str] = []
        with contextlib.suppress(HostsUnavailable, subprocess.SubprocessError, OSError):
            if _which("nft"):
                self.reconnect()
        # Brick sockets live in the system's run directory, whatever glusterd.vol says.
        sockets = {*self._brick_sockets(), *map(Path, self.sockets)}
        for mount in self.mounts:
            if not host_lifecycle.unmount(mount):
                problems.append(f"{mount} is still mounted")
        glusterd = self.started[0] if self.started else None
        if glusterd is not None and _alive(glusterd) and self.socket_path.exists():
            with contextlib.suppress(HostsUnavailable, subprocess.SubprocessError, OSError):
                self.gluster("volume", "stop", self.volume, "force", check=False)
                self.gluster("volume", "delete", self.volume, check=False)
        pids = list(self.started)
        brick = self.brick_pid()
        if brick is not None and brick not in pids:
            pids.append(brick)
        for pid in reversed(pids):  # clients and bricks before glusterd
            if _alive(pid) and self._ours(pid):
                _stop(pid)
            if _alive(pid):
                problems.append(f"process {pid} is still running")
        for path in sockets:
            with contextlib.suppress(OSError):
                path.unlink()
        if not problems:
            self._forget()
        return problems

    def _ours(self, pid: int) -> bool:
        """A pid from our pid files still names one of our processes (not a reused pid)."""
        return host_lifecycle.command_line_names(pid, str(self.root), self.address)

    def _brick_sockets(self) -> list[Path]:
        found = []
        for pid in [*self.started, self.brick_pid()]:
            if pid is None:
                continue
            with contextlib.suppress(OSError):
                args = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                for flag, value in zip(args, args[1:]):
                    if flag == b"-S" and value.endswith(b".socket"):
                        found.append(Path(value.decode()))
        return found



def _wait_reaped(pid: int) -> None:
    """Until a dead brick is reaped, glusterd takes its pid for a running
    brick and `volume start force` starts none (bounded)."""
    deadline = time.monotonic() + 15
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.02)


def _traced_by(pid: int, tracer: int) -> bool:
    """Every thread of ``pid`` is traced by ``tracer``."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
        for task in tasks:
            status = Path(f"/proc/{pid}/task/{task}/status").read_text()
            if f"TracerPid:\t{tracer}\n" not in status:
                return False
    except OSError:
        return False
    return bool(tasks)


ENGINE = host_lifecycle.Engine("GlusterFS", GlusterHosts, PREFIX, DEFAULT_ROOT, unavailable_reason)


def two_hosts(root: Path | None = None) -> contextlib.AbstractContextManager[GlusterHosts]:
    """Bring the two hosts up, yield them, and always tear them down (see host_lifecycle.managed)."""
    return host_lifecycle.managed(ENGINE, root)


def sweep_orphans() -> list[Path]:
    return host_lifecycle.sweep_orphans(ENGINE)


def main(argv: Sequence[str] | None = None) -> int:
    return host_lifecycle.main(ENGINE, "Two hosts sharing one GlusterFS volume on loopback.", argv)


if __name__ == "__main__":
    host_lifecycle.exit_with(main)

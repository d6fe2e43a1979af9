"""Two hosts sharing one CephFS, on this machine.

A single-node Ceph cluster (one monitor, one OSD storing BlueStore in a
file, one MDS, pools of size 1) on a loopback address, and one CephFS
mounted twice through two ``ceph-fuse`` clients with different client names:
as far as the registry can tell, two machines sharing a network file system.

Everything lives in one private directory (``ceph.conf``, the daemons'
state, admin sockets, pid files, logs, mount points) and is torn down by pid:
the mounts, the clients and the daemons, also when the caller fails or is
interrupted.  The system's /etc/ceph and /var/lib/ceph are not touched.

As a context manager::

    with two_hosts() as hosts:
        hosts.mounts    # (Path A, Path B)

From the command line (``up`` prints the mount points, ``down`` removes
everything that ``up`` started)::

    python tests/multihost/ceph_hosts.py up [--root DIR]
    python tests/multihost/ceph_hosts.py down [--root DIR]
    python tests/multihost/ceph_hosts.py run -- COMMAND ...   # up, COMMAND A B, down
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time
import uuid
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

import host_lifecycle
from host_lifecycle import HostsUnavailable
from host_lifecycle import alive as _alive
from host_lifecycle import stop as _stop
from host_lifecycle import which as _which

FS_NAME = "kelvra"
DEFAULT_ROOT = Path(tempfile.gettempdir()) / "kelvra-ceph-hosts"
PREFIX = "kelvra-ceph-"
MON_PORTS = (3300, 6789)  # messenger v2 and v1, on our own address
CLIENTS = ("a", "b")  # client.a mounts host A, client.b host B

PACKAGES = {
    "ceph-mon": "ceph-mon",
    "ceph-osd": "ceph-osd",
    "ceph-mds": "ceph-mds",
    "ceph-fuse": "ceph-fuse",
    "ceph": "ceph-common",
}
CLI_TIMEOUT = 60  # seconds for one ceph command
# Seconds between SIGTERM and SIGKILL when tearing down: nothing of the
# cluster is kept, and the MDS takes about 5 s to stop on SIGTERM.
STOP_GRACE = 1.0
READY_TIMEOUT = 60  # seconds for a daemon, the file system or a mount to come up

# What the registry needs from the servers.  With early replies on (the
# default), the MDS answers a rename before its journal has it, and journals
# it at its next tick (every 5 s): until then the other host's next request
# on that name (its open of the registry, its own rename onto it) waits.
# Four writers on two hosts: median add_user 10 s with early replies, 81 ms
# without; one writer alone is no slower without them (11 ms against 28 ms).
SERVER_OPTIONS = {
    "mds_early_reply": "false",
}

# So that the clients of a restarted OSD go on within seconds (with the
# defaults, writes stalled 11-19 s): a client, or the MDS, notices an OSD
# that went away, fetches the new map and resends its operations only at its
# objecter's timeout and tick, and its reconnection attempts back off up to
# 15 s.  The OSD's read lease and the MDS's beacon grace made no difference
# here (a restarted MDS replaces its previous instance at once).  A
# restarted MDS waits this long for the sessions of clients that are gone
# (45 s by default) before it serves anyone.
RECOVERY_OPTIONS = {
    "objecter_timeout": "1",
    "objecter_tick_interval": "1",
    "ms_max_backoff": "1",
    "mds_reconnect_timeout": "10",
}


def _clean_env() -> dict[str, str]:
    """The environment of Ceph's own programs: the ceph command is Python,
    and must not pick up this interpreter's venv or preloads."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV", "LD_PRELOAD", "CEPH_"))}
    env["PATH"] = env.get("PATH", "") + ":/usr/sbin:/sbin"
    return env


def admin_socket(path: Path, prefix: str, timeout: float = 10.0, **args: object) -> object:
    """One command through a daemon's or a client's admin socket; its JSON answer."""
    request = json.dumps({"prefix": prefix, "format": "json", **args}).encode() + b"\0"
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(timeout)
        sock.connect(str(path))
        sock.sendall(request)
        header = b""
        while len(header) < 4:
            chunk = sock.recv(4 - len(header))
            if not chunk:
                raise OSError(errno.ECONNRESET, f"{path}: closed before answering {prefix!r}")
            header += chunk
        (length,) = struct.unpack(">I", header)
        body = bytearray()
        while len(body) < length:
            chunk = sock.recv(length - len(body))
            if not chunk:
                raise OSError(errno.ECONNRESET, f"{path}: answer to {prefix!r} cut short")
            body += chunk
    return json.loads(body) if body.strip() else None


def ensure_packages() -> None:
    """Install Debian's CephFS packages when missing (root with apt only)."""
    host_lifecycle.install_packages("CephFS", PACKAGES)


def unavailable_reason() -> str | None:
    """Why the two hosts cannot be brought up here, or None."""
    return host_lifecycle.unavailable_reason("CephFS", "the Ceph daemons and FUSE mounts", ensure_packages)


@dataclass
class CephHosts(host_lifecycle.PersistentHosts):
    """A running cluster and its two mounts; ``down()`` removes all of it."""

    ready_timeout = READY_TIMEOUT

    root: Path
    address: str = ""
    fsid: str = ""
    started: list[int] = field(default_factory=list)  # pids of every process we started, monitor first
    owner: int | None = None  # the process that tears these hosts down; None: `down` from the command line
    pids: dict[str, int] = field(default_factory=dict)  # the current pid of each role: mon, osd, mds, client.a, ...

    # ---- paths ------------------------------------------------------------
    @property
    def conf(self) -> Path:
        return self.root / "ceph.conf"

    @property
    def run_dir(self) -> Path:
        return self.root / "run"

    @property
    def log_dir(self) -> Path:
        return self.root / "log"

    @property
    def mounts(self) -> tuple[Path, Path]:
        return (self.root / "host-a", self.root / "host-b")

    def asok(self, name: str) -> Path:
        return self.run_dir / f"{name}.asok"

    # ---- the ceph command line --------------------------------------------
    def ceph(self, *args: str, check: bool = True, timeout: float = CLI_TIMEOUT) -> subprocess.CompletedProcess[str]:
        command = [_which("ceph") or "ceph", "-c", str(self.conf), "--connect-timeout", "10", *args]
        try:
            done = subprocess.run(
                command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=timeout, env=_clean_env()
            )
        except subprocess.TimeoutExpired as exc:
            if check:
                raise HostsUnavailable(f"ceph {' '.join(args)}: no answer within {timeout} s") from exc
            return subprocess.CompletedProcess(command, 1, "", "timeout")
        if check and done.returncode != 0:
            raise HostsUnavailable(f"ceph {' '.join(args)}: {(done.stdout + done.stderr).strip()[-800:]}")
        return done

    def ceph_json(self, *args: str) -> object:
        return json.loads(self.ceph(*args, "--format", "json").stdout)

    # ---- bringing it up ---------------------------------------------------
    def up(self) -> CephHosts:
        """Bring everything up; the caller runs ``down()`` whether this succeeds or not."""
        self.root.mkdir(parents=True, exist_ok=True)
        for sub in ("run", "log", "mon", "osd", "mds", "crash"):
            (self.root / sub).mkdir(exist_ok=True)
        self.address = host_lifecycle.free_loopback_address(MON_PORTS, "the monitor's ports")
        self.fsid = str(uuid.uuid4())
        self._save_state()
        self._write_conf()
        self._make_monitor()
        self.start_mon()
        self._make_osd()
        self.start_osd()
        for pool in ("meta", "data"):
            self.ceph("osd", "pool", "create", f"{FS_NAME}_{pool}", "8")
        self.ceph("fs", "new", FS_NAME, f"{FS_NAME}_meta", f"{FS_NAME}_data")
        self.start_mds()
        for name, mount in zip(CLIENTS, self.mounts):
            self.mount(name, mount)
        return self

    def _write_conf(self) -> None:
        # Every path under the root, every daemon on our address.  No
        # authentication: nothing listens beyond loopback, and the keys would
        # only slow the start.  One OSD: pools of one copy, placed on it.
        # Small fixed caches keep the whole cluster near 160 MiB.
        root, address = self.root, self.address
        options = {
            "global": {
                "fsid": self.fsid,
                "mon_host": f"[v2:{address}:{MON_PORTS[0]},v1:{address}:{MON_PORTS[1]}]",
                "public_addr": address,
                "cluster_addr": address,
                "auth_cluster_required": "none",
                "auth_service_required": "none",
                "auth_client_required": "none",
                "keyring": f"{root}/keyring",
                "run_dir": f"{root}/run",
                "admin_socket": f"{root}/run/$name.asok",
                "pid_file": f"{root}/run/$name.pid",
                "log_file": f"{root}/log/$name.log",
                "mon_cluster_log_file": f"{root}/log/cluster.log",
                "crash_dir": f"{root}/crash",
                "log_to_stderr": "false",
                "err_to_stderr": "true",
                "osd_pool_default_size": "1",
                "osd_pool_default_min_size": "1",
                "mon_allow_pool_size_one": "true",
                "mon_warn_on_pool_no_redundancy": "false",
                "osd_pool_default_pg_num": "8",
                "osd_pool_default_pgp_num": "8",
                "osd_pool_default_pg_autoscale_mode": "off",
                "osd_crush_chooseleaf_type": "0",
                **RECOVERY_OPTIONS,
            },
            "mon": {
                "mon_data": f"{root}/mon/$name",
                "mon_data_avail_warn": "5",
                "paxos_propose_interval": "0.1",
            },
            "osd": {
                "osd_data": f"{root}/osd/$name",
                "osd_objectstore": "bluestore",
                "bluestore_block_path": f"{root}/osd/$name/block.file",
                "bluestore_block_create": "true",
                "bluestore_block_size": str(4 << 30),
                "bluestore_fsck_on_mkfs": "false",
                "bluestore_fsck_on_mount": "false",
                "bluestore_cache_autotune": "false",
                "bluestore_cache_size": str(64 << 20),
            },
            "mds": {
                "mds_data": f"{root}/mds/$name",
                "mds_cache_memory_limit": str(64 << 20),
                **SERVER_OPTIONS,
            },
            "client": {
                "client_mount_timeout": "30",
            },
        }
        text = "".join(
            f"[{section}]\n" + "".join(f"    {key} = {value}\n" for key, value in values.items())
            for section, values in options.items()
        )
        self.conf.write_text(text, encoding="utf-8")

    def _tool(self, *command: str, timeout: float = READY_TIMEOUT) -> None:
        done = subprocess.run(
            [_which(command[0]) or command[0], *command[1:]],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=timeout,
            env=_clean_env(),
        )
        if done.returncode != 0:
            raise HostsUnavailable(f"{' '.join(command)}: {(done.stdout + done.stderr).strip()[-800:]}")

    def _make_monitor(self) -> None:
        keyring, monmap = self.root / "keyring", self.root / "monmap"
        self._tool("ceph-authtool", "--create-keyring", str(keyring), "--gen-key", "-n", "mon.", "--cap", "mon", "allow *")
        self._tool(
            "monmaptool", "--create", "--fsid", self.fsid,
            "--addv", "a", f"[v2:{self.address}:{MON_PORTS[0]},v1:{self.address}:{MON_PORTS[1]}]",
            str(monmap),
        )  # fmt: skip
        self._tool("ceph-mon", "-c", str(self.conf), "--mkfs", "-i", "a", "--monmap", str(monmap), "--keyring", str(keyring))

    def _make_osd(self) -> None:
        osd_uuid = str(uuid.uuid4())
        osd_id = self.ceph("osd", "new", osd_uuid).stdout.strip()
        if osd_id != "0":
            raise HostsUnavailable(f"the OSD got id {osd_id!r}, not 0")
        (self.root / "osd" / "osd.0").mkdir(exist_ok=True)
        self._tool("ceph-osd", "-c", str(self.conf), "-i", "0", "--mkfs", "--osd-uuid", osd_uuid)

    def _spawn(self, role: str, *command: str) -> int:
        log = (self.log_dir / f"{role}.out").open("ab")
        try:
            process = subprocess.Popen(
                [_which(command[0]) or command[0], *command[1:]],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                env=_clean_env(),
                start_new_session=True,  # Ctrl-C reaches us, not the daemons: we stop them in order
            )
        finally:
            log.close()
        self.pids[role] = process.pid
        if process.pid not in self.started:
            self.started.append(process.pid)
        self._save_state()
        # Reap it when it exits, so that a killed daemon does not linger as a zombie.
        _children[process.pid] = process
        return process.pid

    def _daemon(self, kind: str, ident: str) -> int:
        return self._spawn(kind, f"ceph-{kind}", "-f", "-c", str(self.conf), "-i", ident)

    def _wait(self, what: str, ready, role: str | None = None, timeout: float = READY_TIMEOUT) -> None:
        deadline = time.monotonic() + timeout
        while True:
            with contextlib.suppress(HostsUnavailable, OSError, ValueError, KeyError, IndexError):
                if ready():
                    return
            if role is not None and not self.running(role):
                raise HostsUnavailable(f"{what}: {role} exited; {self._log_tail(role)}")
            if time.monotonic() > deadline:
                raise HostsUnavailable(f"{what}: not within {timeout} s; {self._log_tail(role)}")
            time.sleep(0.1)

    def _log_tail(self, role: str | None) -> str:
        if role is None:
            return ""
        name = {"mon": "mon.a", "osd": "osd.0", "mds": "mds.a"}.get(role, role)
        lines = []
        for path in (self.log_dir / f"{name}.log", self.log_dir / f"{role}.out"):
            with contextlib.suppress(OSError):
                lines += path.read_text(errors="replace").splitlines()[-5:]
        return f"{role} log: " + " | ".join(lines)[-800:]

    def running(self, role: str) -> bool:
        pid = self.pids.get(role)
        return pid is not None and _alive(pid)

    # ---- the daemons -------------------------------------------------------
    def start_mon(self) -> int:
        pid = self._daemon("mon", "a")
        self._wait("the monitor", lambda: self.ceph("mon", "stat", check=False, timeout=15).returncode == 0, "mon")
        return pid

    def _osd_up(self) -> bool:
        return self.ceph_json("osd", "stat")["num_up_osds"] == 1

    def start_osd(self) -> int:
        pid = self._daemon("osd", "0")
        self._wait("the OSD", self._osd_up, "osd")
        return pid

    def mds_state(self) -> str:
        info = self.ceph_json("fs", "dump")["filesystems"][0]["mdsmap"]["info"]
        return " ".join(sorted(daemon["state"] for daemon in info.values())) or "none"

    def start_mds(self) -> int:
        pid = self._daemon("mds", "a")
        # Its own word first (a restarted MDS replays the journal and waits
        # for the clients to reconnect), then the monitor's map.
        self._wait("the MDS", lambda: admin_socket(self.asok("mds.a"), "status")["state"] == "up:active", "mds")
        self._wait("the MDS in the monitor's map", lambda: self.mds_state() == "up:active", "mds")
        return pid

    def _kill(self, role: str) -> int:
        pid = self.pids.get(role)
        if pid is None or not _alive(pid):
            raise HostsUnavailable(f"no {role} is running")
        os.kill(pid, signal.SIGKILL)
        # Gone, not merely a zombie: its other threads may still hold the
        # pid file's lock and its ports until the last of them has exited.
        deadline = time.monotonic() + 15
        while not _gone(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        return pid

    def kill_mds(self) -> int:
        """SIGKILL the MDS; returns its pid.  Calls on the mounts block until it is back."""
        return self._kill("mds")

    def restart_mds(self) -> int:
        """Start the MDS again (killing it first if it runs); returns its pid once it is active."""
        if self.running("mds"):
            self._kill("mds")
        return self.start_mds()

    def kill_osd(self) -> int:
        """SIGKILL the OSD; returns its pid.  Reads and writes of data block until it is back."""
        return self._kill("osd")

    def restart_osd(self) -> int:
        """Start the OSD again (killing it first if it runs); returns its pid once it is up."""
        if self.running("osd"):
            self._kill("osd")
        pid = self.start_osd()
        self._wait("the placement groups after the OSD's restart", self._pgs_active, "osd")
        return pid

    def _pgs_active(self) -> bool:
        # Without a manager the monitor keeps no placement-group statistics:
        # ask the OSD itself.
        pgs = admin_socket(self.asok("osd.0"), "status")
        return pgs["state"] == "active" and pgs["num_pgs"] > 0 and self._osd_up()

    def restart_file_server(self) -> int:
        """The file server of this engine is the MDS: kill it and start it again."""
        return self.restart_mds()

    # ---- the clients ------------------------------------------------------
    def mount(self, name: str, mount: Path, options: dict[str, str] | None = None) -> int:
        """Mount the file system at ``mount`` as client ``name``; ``options``
        are client options (ceph.conf names) for this mount only."""
        mount.mkdir(exist_ok=True)
        extra = [f"--{key}={value}" for key, value in (options or {}).items()]
        pid = self._spawn(
            f"client.{name}", "ceph-fuse", "-f", "-c", str(self.conf), "--id", name, *extra, str(mount)
        )
        self.wait_until_reachable(mount)
        return pid

    def client_id(self, index: int) -> int:
        """The global id of one host's client (its MDS session)."""
        return int(admin_socket(self.asok(f"client.{CLIENTS[index]}"), "status")["id"])

    def evict_client(self, index: int) -> int:
        """Evict host ``index``'s client from the MDS, which blocklists it at
        the monitor: its session, caps and locks are dropped.  Returns its id."""
        client = self.client_id(index)
        self.ceph("tell", "mds.a", "client", "evict", f"id={client}")
        return client

    def remount(self, index: int, options: dict[str, str] | None = None) -> None:
        """Unmount host ``index`` (lazily, whatever its state) and mount it
        again, with client ``options`` if given."""
        name, mount = CLIENTS[index], self.mounts[index]
        host_lifecycle.unmount(mount)
        pid = self.pids.get(f"client.{name}")
        if pid is not None and _alive(pid):
            _stop(pid, timeout=STOP_GRACE)
        self.mount(name, mount, options)

    # ---- tearing it down --------------------------------------------------
    def down(self) -> list[str]:
        """Unmount, stop every process we started (clients before daemons).

        Goes on past failures; returns what could not be done (empty: all clean).
        """
        problems: list[str] = []
        clients = [self.pids[f"client.{name}"] for name in CLIENTS if f"client.{name}" in self.pids]
        # A client blocked on a dead daemon may not exit on SIGTERM: unmount
        # lazily and kill it, before anything else stops.
        for pid in clients:
            if _alive(pid) and self._ours(pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
        for mount in self.mounts:
            if not host_lifecycle.unmount(mount):
                problems.append(f"{mount} is still mounted")
        for pid in reversed(self.started):  # clients, MDS, OSD, monitor
            if _alive(pid) and self._ours(pid):
                _stop(pid, timeout=STOP_GRACE)
            if _alive(pid) and self._ours(pid):
                problems.append(f"process {pid} is still running")
        _reap()
        if not problems:
            self._forget()
        return problems

    def _ours(self, pid: int) -> bool:
        """A recorded pid still names one of our processes (not a reused pid)."""
        return host_lifecycle.command_line_names(pid, str(self.root))



_children: dict[int, subprocess.Popen] = {}  # the processes this one started, by pid


def _gone(pid: int) -> bool:
    """The process has exited and been reaped (by us when it is our child)."""
    child = _children.get(pid)
    if child is not None:
        return child.poll() is not None
    return not os.path.exists(f"/proc/{pid}")


def _reap() -> None:
    for pid, process in list(_children.items()):
        if process.poll() is not None:
            del _children[pid]


ENGINE = host_lifecycle.Engine("CephFS", CephHosts, PREFIX, DEFAULT_ROOT, unavailable_reason)


def two_hosts(root: Path | None = None) -> contextlib.AbstractContextManager[CephHosts]:
    """Bring the two hosts up, yield them, and always tear them down (see host_lifecycle.managed)."""
    return host_lifecycle.managed(ENGINE, root)


def sweep_orphans() -> list[Path]:
    return host_lifecycle.sweep_orphans(ENGINE)


def main(argv: Sequence[str] | None = None) -> int:
    return host_lifecycle.main(ENGINE, "Two hosts sharing one CephFS on loopback.", argv)


if __name__ == "__main__":
    host_lifecycle.exit_with(main)

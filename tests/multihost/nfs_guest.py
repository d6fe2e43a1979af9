"""Inside the NFS bed's virtual machine (nfs_hosts.py): the NFS server, two
client "hosts", and the agent that runs the host's commands.

The machine boots Debian's kernel with ``init=/sbin/kelvra-init``, which
mounts the source tree (read-only, 9p) and runs this file as PID 1:

- the server runs in the machine's own namespaces: nfsd exporting
  /srv/export, with the NFSv4 lease and grace time and lockd's grace period
  lowered to LEASE seconds, rpcbind, rpc.statd, rpc.mountd and nfsdcld (the
  clients' records, so that a restarted server lets them reclaim their
  locks);
- each client host ``a`` and ``b`` has a network namespace (a veth pair to
  the server, nothing else), a host name (UTS namespace: the NFSv4 client
  id and NLM's caller name) and a mount namespace with its own /run and
  /var/lib/nfs, where its rpcbind and rpc.statd run (NFSv3's lock manager
  needs both on each client).  Each mounts the export twice, with default
  options (NFSv4.2) and with ``vers=3``; the mounts propagate to the
  machine's mount namespace, so that any process here reaches
  ``/mnt/a/v4`` through client a's connection, ``/mnt/b/v3`` through
  client b's, and so on.  The server sees two machines.

The agent reads one JSON request per line from the virtio-serial port
``kelvra.agent`` and answers with JSON lines: ``{"op": "hello"}`` ->
``{"ready": true}`` or ``{"ready": false, "error": ...}`` once the setup
has ended; ``{"argv": [...], "env": {...}, "cwd": ...}`` -> ``{"out": ...}``
lines with the command's output, then ``{"rc": N}``.

The tests inside the machine use ``GuestHosts`` (its two mounts of one NFS
version, a server restart and reboot, a client cut off by nftables).
"""

from __future__ import annotations

import contextlib
import glob
import json
import os
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

LEASE = 10  # seconds: NFSv4 lease and grace time, lockd's grace period
EXPORT = Path("/srv/export")
CLIENTS = {"a": ("10.77.1.1", "10.77.1.2"), "b": ("10.77.2.1", "10.77.2.2")}  # server side, client side
VERSIONS = {"nfs": ("v4", []), "nfs3": ("v3", ["-o", "vers=3"])}  # engine -> mount directory, options
NFSD_THREADS = "8"
HOLDERS = Path("/var/tmp/kelvra-hosts")  # pid files of the processes holding each client's namespaces
SETUP_ERROR = Path("/run/kelvra-setup-error")
COMMAND_TIMEOUT = 120


class GuestError(RuntimeError):
    pass


def run(*argv: str, check: bool = True, timeout: float = COMMAND_TIMEOUT, **kwargs) -> subprocess.CompletedProcess[str]:
    done = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)
    if check and done.returncode != 0:
        raise GuestError(f"{' '.join(argv)}: exit {done.returncode}: {(done.stdout + done.stderr).strip()[-600:]}")
    return done


def write(path: str | Path, text: str) -> None:
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def mount_point(host: str, engine: str) -> Path:
    return Path("/mnt") / host / VERSIONS[engine][0]


def in_client(host: str, *argv: str, check: bool = True, timeout: float = COMMAND_TIMEOUT):
    """Run a command in client host's namespaces (network, mount, host name)."""
    pid = (HOLDERS / f"{host}.pid").read_text().strip()
    return run("nsenter", "-t", pid, "-n", "-m", "-u", *argv, check=check, timeout=timeout)


# ---- the server -------------------------------------------------------------
def start_server_daemons() -> None:
    run("rpcbind", "-w")
    run("rpc.statd")
    if os.path.exists("/usr/sbin/nfsdcld"):
        run("nfsdcld")
    run("exportfs", "-r")
    run("rpc.mountd")


def stop_server_daemons() -> None:
    """Kill the server's daemons (those in this mount namespace, not the clients')."""
    names = {"rpc.mountd", "nfsdcld", "rpc.statd", "rpcbind"}
    ours = os.readlink("/proc/self/ns/mnt")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            if Path(f"/proc/{entry}/comm").read_text().strip() in names and os.readlink(f"/proc/{entry}/ns/mnt") == ours:
                os.kill(int(entry), 9)


def start_nfsd() -> None:
    write("/proc/fs/nfsd/nfsv4leasetime", f"{LEASE}\n")
    write("/proc/fs/nfsd/nfsv4gracetime", f"{LEASE}\n")
    run("rpc.nfsd", NFSD_THREADS)


def stop_nfsd() -> None:
    run("rpc.nfsd", "0")


def setup_server() -> None:
    for module in ("nfsd", "lockd", "nfsv3", "nfsv4", "veth", "nf_tables"):
        run("modprobe", module)
    write("/proc/sys/fs/nfs/nlm_grace_period", f"{LEASE}\n")
    run("mount", "-t", "nfsd", "nfsd", "/proc/fs/nfsd")
    os.makedirs("/run/rpc_pipefs", exist_ok=True)
    run("mount", "-t", "rpc_pipefs", "rpc_pipefs", "/run/rpc_pipefs")
    for directory in ("/var/lib/nfs/v4recovery", "/var/lib/nfs/nfsdcld", "/run/rpcbind"):
        os.makedirs(directory, exist_ok=True)
    EXPORT.mkdir(parents=True, exist_ok=True)
    EXPORT.chmod(0o777)
    write("/etc/exports", f"{EXPORT} 10.77.0.0/16(rw,sync,no_subtree_check,no_root_squash,fsid=1)\n")
    hosts = ["127.0.0.1 localhost", "10.77.1.1 bed-server"]
    hosts += [f"{client} host-{name}" for name, (_, client) in CLIENTS.items()]
    write("/etc/hosts", "\n".join(hosts) + "\n")
    start_server_daemons()
    start_nfsd()


# ---- the clients ------------------------------------------------------------
CLIENT_SETUP = """set -e
hostname host-{name}
ip link set lo up
mount -t tmpfs tmpfs /run
mkdir -p /run/rpcbind
mount -t tmpfs tmpfs /var/lib/nfs
mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak
chown statd /var/lib/nfs/sm /var/lib/nfs/sm.bak
rpcbind -w
rpc.statd
echo ready > {ready}
exec sleep infinity
"""


def setup_client(name: str) -> None:
    server_ip, client_ip = CLIENTS[name]
    outside, inside = f"v{name}0", f"v{name}1"
    run("ip", "netns", "add", name)
    run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
    run("ip", "link", "set", inside, "netns", name)
    run("ip", "addr", "add", f"{server_ip}/24", "dev", outside)
    run("ip", "link", "set", outside, "up")
    run("ip", "netns", "exec", name, "ip", "addr", "add", f"{client_ip}/24", "dev", inside)
    run("ip", "netns", "exec", name, "ip", "link", "set", inside, "up")
    # Its mount points are shared with the machine's namespace, everything
    # else it mounts is its own.
    top = Path("/mnt") / name
    top.mkdir(parents=True, exist_ok=True)
    run("mount", "--bind", str(top), str(top))
    run("mount", "--make-shared", str(top))
    HOLDERS.mkdir(parents=True, exist_ok=True)
    ready = HOLDERS / f"{name}.ready"
    holder = subprocess.Popen(
        ["nsenter", f"--net=/run/netns/{name}", "unshare", "--mount", "--uts", "--propagation", "unchanged",
         "sh", "-c", CLIENT_SETUP.format(name=name, ready=ready)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(f"/run/kelvra-client-{name}.log", "w"),
    )
    deadline = time.monotonic() + 60
    while not ready.exists():
        if holder.poll() is not None or time.monotonic() > deadline:
            raise GuestError(f"client {name} did not start: {Path(f'/run/kelvra-client-{name}.log').read_text()}")
        time.sleep(0.05)
    # nsenter and unshare exec: the holder's pid is the shell's, in the namespaces.
    (HOLDERS / f"{name}.pid").write_text(f"{holder.pid}\n")
    for engine, (directory, options) in VERSIONS.items():
        mount = mount_point(name, engine)
        mount.mkdir(exist_ok=True)
        in_client(name, "mount", "-t", "nfs", *options, f"{server_ip}:{EXPORT}", str(mount))


def setup() -> None:
    run("mount", "--make-rprivate", "/")
    run("hostname", "bed-server")
    run("ip", "link", "set", "lo", "up")
    setup_server()
    for name in CLIENTS:
        setup_client(name)


# ---- the hosts, as the tests inside the machine see them ----------------------
@dataclass
class GuestHosts:
    """Two client hosts' mounts of one NFS version (engine ``nfs``: the
    default options, NFSv4.2; ``nfs3``: vers=3) and the outages."""

    engine: str = "nfs"
    lease = LEASE
    ready_timeout = 120.0  # a client resends after a partition with its TCP back-off

    @property
    def mounts(self) -> tuple[Path, Path]:
        return (mount_point("a", self.engine), mount_point("b", self.engine))

    def wait_until_reachable(self, mount: Path, timeout: float | None = None) -> None:
        deadline = time.monotonic() + (self.ready_timeout if timeout is None else timeout)
        while True:
            done = subprocess.run(["timeout", "10", "ls", str(mount)], capture_output=True, stdin=subprocess.DEVNULL)
            if done.returncode == 0:
                return
            if time.monotonic() > deadline:
                raise GuestError(f"{mount} did not answer within the bound")
            time.sleep(0.1)

    def mount_options(self, index: int) -> str:
        target = str(self.mounts[index])
        with open("/proc/mounts", encoding="utf-8") as mounts:
            for line in mounts:
                fields = line.split()
                if fields[1] == target:
                    return fields[3]
        raise GuestError(f"{target} is not mounted")

    def restart_file_server(self) -> None:
        """Stop nfsd (it drops every client's state) and start it again: a
        grace period in which the clients reclaim their locks."""
        stop_nfsd()
        start_nfsd()

    def reboot_file_server(self, down_for: float = 3.0) -> None:
        """What a server reboot does to the clients: the server stops
        answering (its packets are dropped), nfsd and lockd stop and lose
        every client's state, the page cache is dropped, the daemons start
        again (rpc.statd with a new state number, notifying the NFSv3
        clients), nfsd starts in its grace period, and the server answers
        again.  The clients' machines keep running, as they do when their
        server reboots."""
        self._server_filter("add")
        try:
            stop_nfsd()
            stop_server_daemons()
            run("sync")
            write("/proc/sys/vm/drop_caches", "3\n")
            time.sleep(down_for)
            start_server_daemons()
            start_nfsd()
        finally:
            self._server_filter("delete")

    def _server_filter(self, action: str) -> None:
        if action == "add":
            run("nft", "add", "table", "inet", "kelvra_reboot")
            run("nft", "add", "chain", "inet", "kelvra_reboot", "in", "{ type filter hook input priority 0; }")
            run("nft", "add", "rule", "inet", "kelvra_reboot", "in", "iifname", "!=", "lo", "drop")
        else:
            run("nft", "delete", "table", "inet", "kelvra_reboot", check=False)

    def partition_problem(self) -> str | None:
        return None

    def cut_off(self, index: int = 0) -> None:
        """Drop every packet of client host ``index`` to and from the server
        (nftables in the client's network namespace)."""
        host = "ab"[index]
        inside = f"v{host}1"
        in_client(host, "nft", "add", "table", "inet", "kelvra_partition")
        for chain, hook, direction in (("in", "input", "iifname"), ("out", "output", "oifname")):
            in_client(host, "nft", "add", "chain", "inet", "kelvra_partition", chain,
                      f"{{ type filter hook {hook} priority 0; }}")
            in_client(host, "nft", "add", "rule", "inet", "kelvra_partition", chain, direction, inside, "drop")

    def reconnect(self, index: int = 0) -> None:
        in_client("ab"[index], "nft", "delete", "table", "inet", "kelvra_partition", check=False)

    @contextlib.contextmanager
    def quick_failure_detection(self) -> Iterator[None]:
        """The lease already is LEASE seconds."""
        yield


# ---- the agent --------------------------------------------------------------
def agent_port() -> str:
    for name in glob.glob("/sys/class/virtio-ports/*/name"):
        if Path(name).read_text().strip() == "kelvra.agent":
            return "/dev/" + Path(name).parent.name
    raise GuestError("no virtio-serial port kelvra.agent")


def serve(port: str) -> None:
    fd = os.open(port, os.O_RDWR)
    reader = os.fdopen(fd, "rb", buffering=0)

    def send(**message) -> None:
        data = (json.dumps(message) + "\n").encode()
        with contextlib.suppress(OSError):
            while data:
                data = data[os.write(fd, data):]

    pending = b""
    while True:
        chunk = reader.read(65536)
        if not chunk:
            time.sleep(0.1)  # the host side is not connected
            continue
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            try:
                request = json.loads(line)
            except ValueError:
                continue
            if request.get("op") == "hello":
                error = SETUP_ERROR.read_text() if SETUP_ERROR.exists() else None
                send(ready=error is None, error=error)
                continue
            try:
                process = subprocess.Popen(
                    request["argv"], cwd=request.get("cwd", "/"), env={**os.environ, **request.get("env", {})},
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                )
            except OSError as exc:
                send(out=f"{exc}\n")
                send(rc=127)
                continue
            assert process.stdout is not None
            while data := process.stdout.read1(65536):
                send(out=data.decode(errors="replace"))
            send(rc=process.wait())


def main() -> None:
    os.environ.setdefault("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
    try:
        setup()
    except Exception as exc:  # noqa: BLE001 - reported to the host by the agent
        SETUP_ERROR.write_text(f"{type(exc).__name__}: {exc}")
    print("kelvra bed: setup done" if not SETUP_ERROR.exists() else f"kelvra bed: {SETUP_ERROR.read_text()}",
          flush=True)
    serve(agent_port())


if __name__ == "__main__" and sys.argv[1:] == ["boot"]:
    main()

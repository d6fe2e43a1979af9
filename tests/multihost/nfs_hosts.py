"""Two hosts sharing one NFS export: a Linux virtual machine (qemu) with an
NFS server and two NFS clients, on this machine.

This machine's kernel has no NFS client or server, so the bed boots
Debian's kernel in qemu: one machine runs nfsd and, in two network
namespaces of its own, two NFS clients that the server sees as two machines
(nfs_guest.py describes the inside).  Each client mounts the export with
the default options (NFSv4.2; engine ``nfs``) and with ``vers=3`` (engine
``nfs3``).  The machine has no network device: the host talks to it through
a virtio-serial port (the agent of nfs_guest.py runs commands there) and
shares three directories with it over 9p: the source tree and this
interpreter's site-packages (read-only; the guest's Python 3.13 runs the
package built here) and a directory for the guest's reports.

The machine's disk image (debootstrap of Debian trixie with its kernel,
nfs-kernel-server, nftables, python3 and strace, for the benchmark's
system-call counts, made into an ext4 image by ``mkfs.ext4 -d``: no loop
device) is built once and cached under
KELVRA_NFS_BED_CACHE (default /var/cache/kelvra-nfs-bed); qemu writes to a
throw-away overlay (``snapshot=on``) in the bed's private directory.  The
bed is torn down by pid (qemu: everything else lives inside it), also on
failure, interruption or, through the orphan sweep, after its owner was
killed.

qemu runs with TCG (``-accel tcg,thread=multi -cpu max``) unless this
machine's KVM is hardware (no ``hypervisor`` CPU flag) or
KELVRA_NFS_ACCEL=kvm says so: a paravirtual /dev/kvm may not run a stock
kernel at all.  Under TCG the guest's CPU is about ten times slower than
this machine's: only counts and ratios of its timings mean anything.

The tests run inside the machine (conftest.py runs the NFS items there and
reports each one's outcome here).  From the command line::

    python tests/multihost/nfs_hosts.py up [--root DIR]
    python tests/multihost/nfs_hosts.py run -- COMMAND ...   # COMMAND runs in the guest, mounts appended
    python tests/multihost/nfs_hosts.py down [--root DIR]
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath

import host_lifecycle
import nfs_guest
from host_lifecycle import HostsUnavailable
from host_lifecycle import alive as _alive
from host_lifecycle import stop as _stop
from host_lifecycle import which as _which

IN_GUEST = os.environ.get("KELVRA_NFS_GUEST") == "1"
ENGINES = ("nfs", "nfs3")
REPO = Path(__file__).resolve().parents[2]
DEFAULT_ROOT = Path(tempfile.gettempdir()) / "kelvra-nfs-hosts"
PREFIX = "kelvra-nfs-"
CACHE = Path(os.environ.get("KELVRA_NFS_BED_CACHE", "/var/cache/kelvra-nfs-bed"))
SUITE = "trixie"
MIRROR = os.environ.get("KELVRA_NFS_BED_MIRROR", "http://deb.debian.org/debian")
GUEST_PACKAGES = ("linux-image-amd64", "initramfs-tools", "kmod", "nfs-kernel-server", "nfs-common", "rpcbind",
                  "python3", "nftables", "iproute2", "procps", "util-linux", "strace")
IMAGE_SIZE = "3G"  # sparse: the tree takes ~0.6 GiB, the rest is room for the export and the tests
PACKAGES = {"qemu-system-x86_64": "qemu-system-x86", "debootstrap": "debootstrap", "mkfs.ext4": "e2fsprogs"}
BOOT_TIMEOUT = 900.0  # seconds from qemu's start to the agent's answer (TCG on a busy 2-core machine)
BUILD_TIMEOUT = 1800
CPUS = os.environ.get("KELVRA_NFS_CPUS", "2")
MEMORY = os.environ.get("KELVRA_NFS_MEMORY", "1024")  # MiB

INIT = """#!/bin/sh
# kelvra NFS bed: mount the host's shares and hand over to nfs_guest.py.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
modprobe 9pnet_virtio
modprobe 9p
mkdir -p /src /site /out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro src /src
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro site /site
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out /out
/usr/bin/python3 /src/tests/multihost/nfs_guest.py boot
echo "kelvra-init: nfs_guest.py ended ($?)"
echo o > /proc/sysrq-trigger
"""


# ---- availability -------------------------------------------------------------
def ensure_packages() -> None:
    host_lifecycle.install_packages("The NFS bed", PACKAGES)


def unavailable_reason() -> str | None:
    if IN_GUEST:
        return None
    if os.environ.get("KELVRA_ASAN") == "1":
        return "the guest has no sanitizer runtime for the instrumented modules (the bed runs in `make test`)"
    if sys.platform != "linux" or os.uname().machine != "x86_64":
        return "the NFS bed needs Linux on x86_64"
    if os.geteuid() != 0:
        return "the NFS bed needs root (debootstrap, its image cache)"
    try:
        ensure_packages()
    except (HostsUnavailable, OSError, subprocess.SubprocessError) as exc:
        return str(exc)
    return None


def hardware_kvm() -> bool:
    """KVM that runs a stock kernel: /dev/kvm usable and this machine not itself a guest."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    with contextlib.suppress(OSError):
        for line in open("/proc/cpuinfo", encoding="ascii", errors="replace"):
            if line.startswith("flags"):
                return " hypervisor" not in line
    return False


def accelerator() -> list[str]:
    choice = os.environ.get("KELVRA_NFS_ACCEL") or ("kvm" if hardware_kvm() else "tcg")
    if choice == "kvm":
        return ["-accel", "kvm", "-cpu", "host"]
    return ["-accel", "tcg,thread=multi", "-cpu", "max"]


# ---- the image ------------------------------------------------------------------
@dataclass(frozen=True)
class Image:
    kernel: Path
    initrd: Path
    disk: Path


def image_key() -> str:
    recipe = json.dumps([SUITE, GUEST_PACKAGES, INIT, IMAGE_SIZE])
    return f"{SUITE}-{hashlib.sha256(recipe.encode()).hexdigest()[:12]}"


def _image_in(directory: Path) -> Image:
    return Image(directory / "vmlinuz", directory / "initrd.img", directory / "root.ext4")


def ensure_image(log: Callable[[str], None] = lambda line: None) -> Image:
    """The cached image, built first when missing (one builder at a time)."""
    CACHE.mkdir(parents=True, exist_ok=True)
    final = CACHE / image_key()
    with open(CACHE / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        image = _image_in(final)
        if all(path.exists() for path in (image.kernel, image.initrd, image.disk)):
            return image
        building = CACHE / (final.name + ".building")
        shutil.rmtree(building, ignore_errors=True)
        building.mkdir()
        try:
            _build(building, log)
            building.rename(final)
        finally:
            shutil.rmtree(building, ignore_errors=True)
        for old in CACHE.iterdir():  # earlier recipes
            if old.is_dir() and old != final:
                shutil.rmtree(old, ignore_errors=True)
        return _image_in(final)


def _build(directory: Path, log: Callable[[str], None]) -> None:
    tree = directory / "tree"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    command = [_which("debootstrap") or "debootstrap", "--variant=minbase", f"--include={','.join(GUEST_PACKAGES)}",
               SUITE, str(tree), MIRROR]
    log(" ".join(command))
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=env,
                          timeout=BUILD_TIMEOUT)
    if done.returncode != 0:
        raise HostsUnavailable(f"debootstrap {SUITE} failed: {(done.stdout + done.stderr).strip()[-800:]}")
    init = tree / "sbin" / "kelvra-init"
    init.write_text(INIT, encoding="ascii")
    init.chmod(0o755)
    (tree / "etc" / "hostname").write_text("bed-server\n")
    image = _image_in(directory)
    for pattern, target in (("vmlinuz-*", image.kernel), ("initrd.img-*", image.initrd)):
        found = sorted((tree / "boot").glob(pattern))
        if not found:
            raise HostsUnavailable(f"no {pattern} in the guest's /boot")
        shutil.copyfile(found[-1], target)
    shutil.rmtree(tree / "var" / "cache" / "apt" / "archives", ignore_errors=True)
    log(f"mkfs.ext4 -d {tree} {image.disk}")
    done = subprocess.run([_which("mkfs.ext4") or "mkfs.ext4", "-q", "-F", "-L", "kelvra-bed", "-d", str(tree),
                           str(image.disk), IMAGE_SIZE], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=BUILD_TIMEOUT)
    if done.returncode != 0:
        raise HostsUnavailable(f"mkfs.ext4 -d failed: {(done.stdout + done.stderr).strip()[-800:]}")
    shutil.rmtree(tree)


# ---- the machine ------------------------------------------------------------------
def site_packages() -> Path:
    return Path(sysconfig.get_paths()["purelib"])


@dataclass
class NfsBed(host_lifecycle.PersistentHosts):
    """The running machine; ``down()`` stops it.  ``mounts`` are paths inside it."""

    root: Path
    owner: int | None = None
    qemu: int | None = None
    engine = "nfs"
    started_at: float = 0.0
    timings: dict = field(default_factory=dict)

    @property
    def socket_path(self) -> Path:
        return self.root / "agent.sock"

    @property
    def out_dir(self) -> Path:
        return self.root / "out"

    @property
    def console(self) -> Path:
        return self.root / "console.log"

    @property
    def mounts(self) -> tuple[PurePosixPath, PurePosixPath]:
        return tuple(PurePosixPath(nfs_guest.mount_point(host, "nfs")) for host in "ab")  # type: ignore[return-value]

    def up(self) -> NfsBed:
        self.root.mkdir(parents=True, exist_ok=True)
        self.out_dir.mkdir(exist_ok=True)
        begun = time.monotonic()
        image = ensure_image()
        self.timings["image_s"] = round(time.monotonic() - begun, 1)
        command = [
            _which("qemu-system-x86_64") or "qemu-system-x86_64",
            "-name", f"kelvra-nfs-bed,debug-threads=off", *accelerator(),
            "-smp", CPUS, "-m", MEMORY, "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
            "-kernel", str(image.kernel), "-initrd", str(image.initrd),
            "-append", "console=ttyS0 root=/dev/vda rw init=/sbin/kelvra-init panic=-1 quiet loglevel=4",
            "-drive", f"file={image.disk},format=raw,if=virtio,snapshot=on,cache=unsafe",
            "-serial", f"file:{self.console}",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=agent,path={self.socket_path},server=on,wait=off",
            "-device", "virtserialport,chardev=agent,name=kelvra.agent",
            "-virtfs", f"local,path={REPO},mount_tag=src,security_model=none,readonly=on",
            "-virtfs", f"local,path={site_packages()},mount_tag=site,security_model=none,readonly=on",
            "-virtfs", f"local,path={self.out_dir},mount_tag=out,security_model=none",
        ]
        with open(self.root / "qemu.log", "wb") as log:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True, env=dict(os.environ, TMPDIR=str(self.root)))
        self.qemu = process.pid
        self.started_at = time.time()
        self._save_state()
        self._process = process
        booted = time.monotonic()
        self._wait_for_agent()
        self.timings["boot_s"] = round(time.monotonic() - booted, 1)
        self._save_state()
        return self

    def _qemu_running(self) -> bool:
        process = getattr(self, "_process", None)
        if process is not None:
            return process.poll() is None
        return self.qemu is not None and _alive(self.qemu)

    def _why_not(self) -> str:
        tail = []
        for path in (self.root / "qemu.log", self.console):
            with contextlib.suppress(OSError):
                tail.append(f"{path.name}: " + " | ".join(path.read_text(errors="replace").splitlines()[-12:]))
        return "; ".join(tail)

    def _wait_for_agent(self) -> None:
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            if not self._qemu_running():
                raise HostsUnavailable(f"the NFS bed's machine stopped during boot: {self._why_not()}")
            if time.monotonic() > deadline:
                raise HostsUnavailable(f"the NFS bed did not answer within {BOOT_TIMEOUT} s: {self._why_not()}")
            try:
                with self._connect(timeout=5) as channel:
                    channel.send({"op": "hello"})
                    answer = channel.receive(timeout=min(60.0, max(1.0, deadline - time.monotonic())))
            except (OSError, TimeoutError):
                time.sleep(0.5)
                continue
            if answer.get("ready"):
                return
            raise HostsUnavailable(f"the NFS bed's setup failed: {answer.get('error')}; {self._why_not()}")

    @contextlib.contextmanager
    def _connect(self, timeout: float) -> Iterator[_Channel]:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            sock.connect(str(self.socket_path))
            yield _Channel(sock)
        finally:
            sock.close()

    def run(self, argv: Sequence[str], env: dict | None = None, cwd: str = "/",
            output: Callable[[str], None] = lambda text: None, timeout: float = 3600.0) -> int:
        """Run a command in the guest (bounded); its output goes to ``output``; returns its exit status."""
        with self._connect(timeout=10) as channel:
            channel.send({"argv": list(argv), "env": env or {}, "cwd": cwd})
            deadline = time.monotonic() + timeout
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{argv[0]} in the NFS bed did not end within {timeout} s")
                try:
                    message = channel.receive(timeout=min(remaining, 30.0))
                except TimeoutError:
                    if not self._qemu_running():
                        raise HostsUnavailable(f"the NFS bed's machine stopped: {self._why_not()}") from None
                    continue
                if "out" in message:
                    output(message["out"])
                elif "rc" in message:
                    return int(message["rc"])

    def down(self) -> list[str]:
        problems: list[str] = []
        if self.qemu is not None and _alive(self.qemu):
            if host_lifecycle.command_line_names(self.qemu, str(self.root)):
                _stop(self.qemu, timeout=5.0)
            if _alive(self.qemu):
                problems.append(f"qemu (process {self.qemu}) is still running")
        process = getattr(self, "_process", None)
        if process is not None:
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(timeout=10)
        if not problems:
            self._forget()
        return problems


class _Channel:
    """JSON lines over the agent's socket."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.pending = b""

    def send(self, message: dict) -> None:
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def receive(self, timeout: float) -> dict:
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no answer from the NFS bed's agent")
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("no answer from the NFS bed's agent") from None
            if not chunk:
                raise OSError("the NFS bed's agent closed the connection")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)


# ---- the tests inside the machine ---------------------------------------------------
GUEST_ENV = {
    "PYTHONPATH": "/site",
    "PYTHONDONTWRITEBYTECODE": "1",
    "KELVRA_NFS_GUEST": "1",
    "KELVRA_NFS_REPORT": "/out/report.jsonl",
    "TMPDIR": "/var/tmp",
    "HOME": "/root",
}


class GuestSession:
    """One pytest run inside the machine, for the given test ids; each test's
    reports (setup, call, teardown) are read from its report file."""

    def __init__(self, bed: NfsBed, nodeids: Sequence[str], log_path: Path) -> None:
        self.bed = bed
        self.report = bed.out_dir / "report.jsonl"
        self.log_path = log_path
        self.rc: int | None = None
        self.error: str | None = None
        env = dict(GUEST_ENV)
        env.update({key: value for key, value in os.environ.items() if key.startswith("KELVRA_") and key not in env})
        self.argv = ["python3", "-m", "pytest", "-p", "no:cacheprovider", "-q", *nodeids]
        self.env = env
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        with open(self.log_path, "w", encoding="utf-8") as log:
            def output(text: str) -> None:
                log.write(text)
                log.flush()
            try:
                self.rc = self.bed.run(self.argv, env=self.env, cwd="/src", output=output)
            except Exception as exc:  # noqa: BLE001 - reported by every test still waiting
                self.error = f"{type(exc).__name__}: {exc}"

    def reports(self) -> list[dict]:
        try:
            text = self.report.read_text(encoding="utf-8")
        except OSError:
            return []
        found = []
        for line in text.splitlines():
            with contextlib.suppress(ValueError):
                found.append(json.loads(line))
        return found

    def wait(self, nodeid: str, timeout: float) -> list[dict]:
        """The reports of one test once its teardown is reported (bounded)."""
        deadline = time.monotonic() + timeout
        while True:
            mine = [r for r in self.reports() if r["nodeid"] == nodeid]
            if any(r["when"] == "teardown" for r in mine):
                return mine
            if not self.thread.is_alive() and not any(r["when"] == "teardown" for r in
                                                          (x for x in self.reports() if x["nodeid"] == nodeid)):
                raise HostsUnavailable(f"the run inside the NFS bed ended without this test "
                                       f"(rc {self.rc}, {self.error}): {self.log_tail()}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"{nodeid} did not end inside the NFS bed within {timeout} s")
            time.sleep(0.2)

    def log_tail(self) -> str:
        with contextlib.suppress(OSError):
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-30:])
        return ""


def two_hosts(root: Path | None = None, engine: str = "nfs") -> contextlib.AbstractContextManager:
    """Inside the machine: its two hosts of one NFS version; outside: the machine (see host_lifecycle.managed)."""
    if IN_GUEST:
        return contextlib.nullcontext(nfs_guest.GuestHosts(engine))
    return host_lifecycle.managed(ENGINE, root)


ENGINE = host_lifecycle.Engine("NFS", NfsBed, PREFIX, DEFAULT_ROOT, unavailable_reason)


def sweep_orphans() -> list[Path]:
    return host_lifecycle.sweep_orphans(ENGINE)


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if args[:1] == ["run"]:
        command = args[1:]
        command = command[1:] if command[:1] == ["--"] else command
        if not command:
            print("run needs a command", file=sys.stderr)
            return 2
        reason = unavailable_reason()
        if reason is not None:
            print(f"cannot bring the hosts up: {reason}", file=sys.stderr)
            return 1
        with host_lifecycle.managed(ENGINE) as bed:
            mounts = [str(nfs_guest.mount_point(host, engine)) for engine in ENGINES for host in "ab"]
            return bed.run([*command, *mounts], env=GUEST_ENV, cwd="/src",
                           output=lambda text: (sys.stdout.write(text), sys.stdout.flush()))
    return host_lifecycle.main(ENGINE, "Two hosts sharing one NFS export, in a virtual machine.", args)


if __name__ == "__main__":
    host_lifecycle.exit_with(main)

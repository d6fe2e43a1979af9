"""Two hosts sharing a GlusterFS volume, brought up once for the whole session."""

import itertools
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from gluster_hosts import HostsUnavailable, two_hosts, unavailable_reason

from kelvra.mcp.mirrel import MCPMirrel

WORKER = Path(__file__).with_name("host_worker.py")
_names = itertools.count()


@pytest.fixture(scope="session")
def hosts():
    reason = unavailable_reason()
    if reason is not None:
        pytest.skip(reason)
    try:
        context = two_hosts()
        running = context.__enter__()
    except HostsUnavailable as exc:
        pytest.skip(f"the GlusterFS hosts did not come up: {exc}")
    try:
        yield running
    finally:
        context.__exit__(*sys.exc_info())


@dataclass
class Shared:
    """One configuration directory on the volume, as each host sees it."""

    a: Path
    b: Path
    processes: list = field(default_factory=list)

    def store(self, host):
        return MCPMirrel(self.a if host == "a" else self.b)

    def worker(self, host, mode, output, *args):
        """host_worker.py in its own process, on one host's mount."""
        cfg = self.a if host == "a" else self.b
        process = subprocess.Popen(
            [sys.executable, str(WORKER), mode, str(cfg), str(output), *map(str, args)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self.processes.append(process)
        return process


@pytest.fixture
def shared(hosts):
    """A fresh configuration directory on the volume, reached through both mounts."""
    name = f"cfg-{next(_names)}"
    shared = Shared(hosts.mounts[0] / name, hosts.mounts[1] / name)
    yield shared
    for process in shared.processes:  # a failed test leaves no worker behind
        if process.poll() is None:
            process.kill()
        process.communicate()

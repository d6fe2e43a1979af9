"""Two hosts sharing a network file system, once per engine for the whole
session: every test that uses them runs on each engine of hosts.ENGINES.

An engine's hosts come up when the first test needs them and are torn down
when the session moves on to the next engine (pytest groups the tests by
engine) or ends, also when a test fails.  A test that only makes sense on
some engines says so with ``@pytest.mark.engines("cephfs", reason=...)``;
its other variants are skipped with that reason, before any hosts come up.
"""

import itertools
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from hosts import ENGINES, LABELS, HostsUnavailable, two_hosts, unavailable_reason

from kelvra.mcp.mirrel import MCPMirrel

WORKER = Path(__file__).with_name("host_worker.py")
_names = itertools.count()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "engines(*names, reason): run a two-host test only on these engines (hosts.ENGINES)"
    )


def pytest_generate_tests(metafunc):
    if "hosts" not in metafunc.fixturenames:
        return
    marker = metafunc.definition.get_closest_marker("engines")
    params = []
    for engine in ENGINES:
        marks = ()
        if marker is not None and engine not in marker.args:
            marks = pytest.mark.skip(reason=f"{LABELS[engine]}: {marker.kwargs['reason']}")
        params.append(pytest.param(engine, marks=marks, id=engine))
    metafunc.parametrize("hosts", params, indirect=True, scope="session")


@pytest.fixture(scope="session")
def hosts(request):
    engine = request.param
    reason = unavailable_reason(engine)
    if reason is not None:
        pytest.skip(f"{LABELS[engine]}: {reason}")
    try:
        context = two_hosts(engine)
        running = context.__enter__()
    except HostsUnavailable as exc:
        pytest.skip(f"the {LABELS[engine]} hosts did not come up: {exc}")
    running.engine = engine
    try:
        yield running
    finally:
        context.__exit__(*sys.exc_info())


@dataclass
class Shared:
    """One configuration directory on the shared file system, as each host sees it."""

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
    """A fresh configuration directory on the shared file system, reached through both mounts."""
    name = f"cfg-{next(_names)}"
    shared = Shared(hosts.mounts[0] / name, hosts.mounts[1] / name)
    yield shared
    for process in shared.processes:  # a failed test leaves no worker behind
        if process.poll() is None:
            process.kill()
        process.communicate()

"""Two hosts sharing a network file system, once per engine for the whole
session: every test that uses them runs on each engine of hosts.ENGINES.

An engine's hosts come up when the first test needs them and are torn down
when the session moves on to the next engine (pytest groups the tests by
engine) or ends, also when a test fails.  A test that only makes sense on
some engines says so with ``@pytest.mark.engines("cephfs", reason=...)``;
its other variants are skipped with that reason, before any hosts come up.
``@pytest.mark.engine_xfail("nfs", reason=...)`` marks a test's variants on
those engines as failing today (strict: they fail the run once they pass).

NFS runs inside a virtual machine (nfs_hosts.py): here the machine comes up
once for both NFS engines, one pytest run inside it runs this session's NFS
tests, and each NFS test here reports the outcome of its run there (its
failure text, its skip reason, its recorded properties).  Inside the
machine (KELVRA_NFS_GUEST=1) the NFS tests run as any other.
"""

import itertools
import json
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import nfs_hosts
import pytest
from hosts import ENGINES, LABELS, NFS_ENGINES, HostsUnavailable, two_hosts, unavailable_reason

from kelvra.mcp.mirrel import MCPMirrel

WORKER = Path(__file__).with_name("host_worker.py")
BED_TIMINGS = {}  # the NFS bed's bring-up and teardown, in seconds
_names = itertools.count()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "engines(*names, reason): run a two-host test only on these engines (hosts.ENGINES)"
    )
    config.addinivalue_line(
        "markers", "engine_xfail(*names, reason, strict=True): the test fails today on these engines"
    )


def pytest_generate_tests(metafunc):
    if "hosts" not in metafunc.fixturenames:
        return
    marker = metafunc.definition.get_closest_marker("engines")
    failing = metafunc.definition.get_closest_marker("engine_xfail")
    params = []
    for engine in ENGINES:
        marks = ()
        if marker is not None and engine not in marker.args:
            marks = pytest.mark.skip(reason=f"{LABELS[engine]}: {marker.kwargs['reason']}")
        elif failing is not None and engine in failing.args:
            marks = pytest.mark.xfail(strict=failing.kwargs.get("strict", True),
                                      reason=f"{LABELS[engine]}: {failing.kwargs['reason']}")
        params.append(pytest.param(engine, marks=marks, id=engine))
    metafunc.parametrize("hosts", params, indirect=True, scope="session")


def _engine_of(item):
    callspec = getattr(item, "callspec", None)
    return callspec.params.get("hosts") if callspec is not None else None


def _delegated(item):
    """An NFS test, here outside the machine: it runs inside."""
    return not nfs_hosts.IN_GUEST and _engine_of(item) in NFS_ENGINES


@pytest.fixture(scope="session")
def nfs_bed(request, tmp_path_factory):
    """The NFS machine, and one pytest run inside it of this session's NFS tests."""
    reason = unavailable_reason("nfs")
    if reason is not None:
        pytest.skip(f"NFS: {reason}")
    try:
        context = two_hosts("nfs")
        bed = context.__enter__()
    except HostsUnavailable as exc:
        pytest.skip(f"the NFS bed did not come up: {exc}")
    try:
        nodeids = [item.nodeid for item in request.session.items
                   if _delegated(item) and not any(item.iter_markers("skip"))]
        log = tmp_path_factory.mktemp("nfs-bed") / "pytest-in-the-bed.log"
        yield nfs_hosts.GuestSession(bed, nodeids, log)
    finally:
        begun = time.monotonic()
        try:
            context.__exit__(*sys.exc_info())
        finally:
            BED_TIMINGS.update(bed.timings, teardown_s=round(time.monotonic() - begun, 1))


@pytest.fixture(scope="session")
def hosts(request):
    engine = request.param
    if engine in NFS_ENGINES and not nfs_hosts.IN_GUEST:
        session = request.getfixturevalue("nfs_bed")
        stand_in = nfs_hosts.nfs_guest.GuestHosts(engine)
        stand_in.session = session
        yield stand_in
        return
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


# ---- NFS: the tests run inside the machine ------------------------------------
ITEM_TIMEOUT = 3600.0  # seconds for one test inside the machine (a bound, not a measure)


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """An NFS test outside the machine: its outcome inside, as this test's."""
    if not _delegated(pyfuncitem):
        return None
    session = pyfuncitem.funcargs["hosts"].session
    reports = session.wait(pyfuncitem.nodeid, ITEM_TIMEOUT)
    for report in reports:
        pyfuncitem.user_properties.extend(tuple(pair) for pair in report["properties"])
    where = " (inside the NFS bed, " + str(session.log_path) + ")"
    for report in reports:
        if report["outcome"] == "failed":
            if report["when"] == "call" and report["text"].startswith("[XPASS(strict)]"):
                return True  # passed inside: the strict xfail here reports it
            pytest.fail(f"{report['when']}{where}:\n{report['text']}", pytrace=False)
    for report in reports:
        if report["outcome"] == "skipped":
            if report["wasxfail"] is not None:
                raise AssertionError(f"failed{where}:\n{report['text']}")
            pytest.skip(report["text"].removeprefix("Skipped: "))
    return True


def pytest_runtest_logreport(report):
    """Inside the machine: every report, as one JSON line, for the outside."""
    path = os.environ.get("KELVRA_NFS_REPORT")
    if not path or not nfs_hosts.IN_GUEST:
        return
    if report.skipped and isinstance(report.longrepr, tuple):
        text = report.longrepr[2]
    else:
        text = report.longreprtext if not report.passed else ""
    record = {
        "nodeid": report.nodeid,
        "when": report.when,
        "outcome": report.outcome,
        "wasxfail": getattr(report, "wasxfail", None),
        "text": text,
        "duration": report.duration,
        "properties": [[str(k), v if isinstance(v, (int, float, str)) else str(v)] for k, v in report.user_properties],
    }
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")


def pytest_terminal_summary(terminalreporter):
    """What the two-host tests measured (their recorded properties)."""
    lines = []
    for reports in terminalreporter.stats.values():
        for report in reports:
            if getattr(report, "when", None) == "call" and getattr(report, "user_properties", None):
                values = ", ".join(f"{k}={v}" for k, v in report.user_properties)
                lines.append(f"{report.nodeid}: {values}")
    if BED_TIMINGS:
        lines.append("NFS bed: " + ", ".join(f"{k}={v}" for k, v in BED_TIMINGS.items()))
    if lines:
        terminalreporter.write_sep("-", "two-host measurements")
        for line in sorted(set(lines)):
            terminalreporter.write_line(line)

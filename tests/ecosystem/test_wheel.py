"""The wheel that `make wheel` builds is a manylinux wheel, installs into a fresh environment and works there."""

import email.parser
import io
import json
import os
import platform
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile
from ecosystem_support import NO_TWINE, EXAMPLES, REPO, build_dist, clean_env, fresh_venv, output, pip_install, python, run

import kelvra

pytestmark = [
    pytest.mark.slow,
    # The sanitizer run checks the instrumented modules; a wheel built here is not instrumented.
    pytest.mark.skipif(os.environ.get("KELVRA_ASAN") == "1", reason="packaging is not checked under the sanitizers"),
]

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# One wheel per minor version: cp313, cp314, cp315 (no stable ABI).
ABI = f"cp{sys.version_info.major}{sys.version_info.minor}"
CAPTCHA_SOURCES = sorted((REPO / "src/kelvra/seller_sprite/scraping/captcha").glob("*.cpp"))
ARCH = platform.machine()
# manylinux2014 (glibc 2.17): the newest symbol version of each system library
# it allows, and the libraries themselves.
CEILINGS = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}
# From glibc 2.38 on, the C library's headers bind C++ code's strtoll (and the
# rest of the strto* family) to __isoc23_strtoll@GLIBC_2.38: built on such a
# system the modules cannot be manylinux2014, and the wheel is tagged for the
# glibc it needs (`make wheel WHEEL_PLAT=auto`).
GLIBC = tuple(int(part) for part in os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")[:2])
MANYLINUX2014_BUILDS_HERE = GLIBC < (2, 38)
needs_manylinux2014_build = pytest.mark.skipif(
    not MANYLINUX2014_BUILDS_HERE,
    reason=f"glibc {GLIBC[0]}.{GLIBC[1]}'s headers bind newer symbol versions than manylinux2014 allows: "
           "the manylinux2014 wheel is built on a system with glibc older than 2.38",
)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    pytest.importorskip("twine", reason=NO_TWINE)
    # `make wheel` (which also runs `twine check`), with the build tree and the output kept out of the checkout.
    out = tmp_path_factory.mktemp("wheel")
    plat = [] if MANYLINUX2014_BUILDS_HERE else ["--plat", "auto"]
    return build_dist("wheel", out / "dist", "--build-dir", out / "build", *plat)


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    bin_dir = fresh_venv(tmp_path_factory.mktemp("venv") / "env")
    pip_install(bin_dir, "--no-index", wheel)
    return bin_dir


@pytest.fixture(scope="module")
def mcp_venv(wheel, tmp_path_factory):
    """A fresh environment with the wheel and its mcp extra, dependencies from the index at the pinned versions."""
    bin_dir = fresh_venv(tmp_path_factory.mktemp("mcp-venv") / "env")
    done = python(
        "-m", "pip", "--python", bin_dir / "python", "install", "--quiet", "-c", REPO / "constraints.txt", f"{wheel}[mcp]"
    )
    if done.returncode != 0 and "No matching distribution" in done.stderr + done.stdout and not os.environ.get("CI"):
        pytest.skip("the package index cannot be reached for the mcp extra's dependencies")
    assert done.returncode == 0, output(done)
    return bin_dir


def test_wheel_holds_the_package_and_nothing_else(wheel):
    archive = zipfile.ZipFile(wheel)
    names = {n for n in archive.namelist() if not n.endswith("/")}
    info = f"kelvra-{kelvra.__version__}.dist-info"
    expected = {
        "kelvra/__init__.py",
        "kelvra/config.py",
        "kelvra/py.typed",
        "kelvra/mcp/__init__.py",
        "kelvra/mcp/auth.py",
        "kelvra/mcp/front.py",
        "kelvra/mcp/server.py",
        "kelvra/mcp/health.py",
        "kelvra/mcp/users.py",
        "kelvra/mcp/mirrel.pyi",
        f"kelvra/mcp/mirrel{SUFFIX}",
        "kelvra/seller_sprite/__init__.py",
        "kelvra/seller_sprite/scraping/__init__.py",
        "kelvra/seller_sprite/scraping/captcha.pyi",
        *(f"{info}/{n}" for n in ("METADATA", "WHEEL", "RECORD", "entry_points.txt", "licenses/LICENSE")),
    }
    if CAPTCHA_SOURCES:
        expected.add(f"kelvra/seller_sprite/scraping/captcha{SUFFIX}")
    assert names == expected
    text = archive.read(f"{info}/entry_points.txt").decode()
    assert "kelvra-mcp-users = kelvra.mcp.users:main" in text
    assert "kelvra-mcp-server = kelvra.mcp.server:main" in text


@needs_manylinux2014_build
def test_wheel_is_manylinux2014_and_auditwheel_confirms_it(wheel):
    assert wheel.name == f"kelvra-{kelvra.__version__}-{ABI}-{ABI}-manylinux2014_{ARCH}.manylinux_2_17_{ARCH}.whl"
    shown = python("-m", "auditwheel", "show", wheel)
    assert shown.returncode == 0, output(shown)
    assert f'platform tag: "manylinux_2_17_{ARCH}"' in " ".join(shown.stdout.split()), output(shown)
    wheel_info = zipfile.ZipFile(wheel).read(f"kelvra-{kelvra.__version__}.dist-info/WHEEL").decode()
    tags = [line for line in wheel_info.splitlines() if line.startswith("Tag: ")]
    assert tags == [f"Tag: {ABI}-{ABI}-manylinux_2_17_{ARCH}", f"Tag: {ABI}-{ABI}-manylinux2014_{ARCH}"]


def needed_versions(elf):
    """{library: [version names]} the module needs (its version-needs section)."""
    section = elf.get_section_by_name(".gnu.version_r")
    if section is None:
        return {}
    return {
        verneed.name: [aux.name for aux in auxiliaries] for verneed, auxiliaries in section.iter_versions()
    }


@needs_manylinux2014_build
def test_modules_need_no_symbol_version_newer_than_manylinux2014(wheel):
    # The floor the tag promises, checked on the binaries themselves: a change
    # that binds a newer C library or C++ runtime symbol fails here, with its
    # name, before anyone's install does.
    archive = zipfile.ZipFile(wheel)
    modules = [n for n in archive.namelist() if n.endswith(SUFFIX)]
    assert modules
    highest = {}
    for name in modules:
        elf = ELFFile(io.BytesIO(archive.read(name)))
        libraries = {tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags() if tag.entry.d_tag == "DT_NEEDED"}
        assert libraries <= SYSTEM_LIBRARIES, (name, libraries)
        for library, versions in needed_versions(elf).items():
            for version in versions:
                family, _, number = version.partition("_")
                assert family in CEILINGS and number.replace(".", "").isdigit(), (name, library, version)
                parsed = tuple(int(part) for part in number.split("."))
                highest[family] = max(highest.get(family, parsed), parsed)
    too_new = {family: v for family, v in highest.items() if v > CEILINGS[family]}
    assert not too_new, f"newer than manylinux2014 allows: {too_new} (all: {highest})"


def test_metadata(wheel, venv, tmp_path):
    info = f"kelvra-{kelvra.__version__}.dist-info/METADATA"
    meta = email.parser.Parser().parsestr(zipfile.ZipFile(wheel).read(info).decode())
    assert meta["Requires-Python"] == "<3.16,>=3.13"
    assert meta["License-Expression"] == "LicenseRef-Proprietary" and meta["License-File"] == "LICENSE"
    classifiers = set(meta.get_all("Classifier"))
    assert {f"Programming Language :: Python :: 3.{minor}" for minor in (13, 14, 15)} <= classifiers
    assert "Operating System :: POSIX :: Linux" in classifiers
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload() == (REPO / "README.md").read_text(encoding="utf-8")
    # No required runtime dependency: anything required belongs to an extra.
    assert all("extra ==" in req for req in meta.get_all("Requires-Dist") or [])
    assert meta.get_all("Provides-Extra") == ["mcp"]
    assert [req for req in meta.get_all("Requires-Dist") if req.startswith("mcp")] == ['mcp<2.4,>=2.3; extra == "mcp"']

    probe = "import importlib.metadata, kelvra; print(kelvra.__version__, importlib.metadata.version('kelvra'))"
    done = run([venv / "python", "-c", probe], cwd=tmp_path)
    assert done.returncode == 0, output(done)
    assert done.stdout.split() == [kelvra.__version__, meta["Version"]]


def test_installed_modules_come_from_the_fresh_environment(venv, tmp_path):
    probe = "import json, kelvra.mcp.mirrel as m; print(json.dumps([m.__file__, m.API_KEY_PREFIX]))"
    done = run([venv / "python", "-c", probe], cwd=tmp_path)
    assert done.returncode == 0, output(done)
    where, prefix = json.loads(done.stdout)
    assert Path(where).is_relative_to(venv.parent) and prefix == "kelvra-mcp-"


def test_demo_runs_from_the_installed_wheel(venv, tmp_path):
    done = run([venv / "python", EXAMPLES / "demo.py"], cwd=tmp_path, env=clean_env(HOME=str(tmp_path)))
    assert done.returncode == 0, output(done)
    assert "== MCP user registry ==" in done.stdout
    # The wheel's environment has no MCP SDK: the server part says so and steps aside.
    assert 'the MCP SDK is not installed (the mcp extra: pip install ".[mcp]"' in done.stdout
    if CAPTCHA_SOURCES:
        assert "captcha module unavailable" not in done.stdout, output(done)


def test_console_script_and_cli_tour_from_the_installed_wheel(venv, tmp_path):
    cfg = tmp_path / "cfg"
    script = venv / "kelvra-mcp-users"
    added = run([script, "--config-dir", cfg, "add", "--create", "--description", "from the wheel"], cwd=tmp_path)
    assert added.returncode == 0, output(added)
    listed = run([script, "--config-dir", cfg, "list", "--json"], cwd=tmp_path)
    assert [u["description"] for u in json.loads(listed.stdout)] == ["from the wheel"]

    tour = run([venv / "python", EXAMPLES / "cli_tour.py"], cwd=tmp_path)
    assert tour.returncode == 0, output(tour)


def test_team_server_command_from_the_wheel_with_its_mcp_extra(mcp_venv, venv, tmp_path):
    import signal
    import socket
    import subprocess
    import time
    import urllib.request

    cfg = tmp_path / "cfg"
    added = run([mcp_venv / "kelvra-mcp-users", "--config-dir", cfg, "add", "--create", "--json"], cwd=tmp_path)
    assert added.returncode == 0, output(added)
    key = json.loads(added.stdout)["api_key"]
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    log = tmp_path / "server.log"
    with log.open("wb") as sink:
        server = subprocess.Popen(
            [mcp_venv / "kelvra-mcp-server", "--config-dir", cfg, "--port", str(port)],
            cwd=tmp_path, env=clean_env(), stdin=subprocess.DEVNULL, stdout=sink, stderr=sink, start_new_session=True,
        )
    try:
        deadline = time.monotonic() + 60
        while True:
            assert server.poll() is None, log.read_text()
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=2) as answer:
                    assert json.load(answer) == {"status": "ok"}
                break
            except OSError:
                assert time.monotonic() < deadline, log.read_text()
                time.sleep(0.1)
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/mcp",
            data=json.dumps({
                "jsonrpc": "2.0", "id": 1, "method": "initialize",
                "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
            }).encode(),
            headers={"Authorization": f"Bearer {key}", "Content-Type": "application/json",
                     "Accept": "application/json, text/event-stream"},
        )
        with urllib.request.urlopen(request, timeout=30) as answer:
            assert json.load(answer)["result"]["serverInfo"]["name"] == "kelvra-team"
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
    assert key not in log.read_text()

    # Without the extra the command says what to install, in one line.
    bare = run([venv / "kelvra-mcp-server", "--config-dir", cfg], cwd=tmp_path)
    assert bare.returncode == 2, output(bare)
    assert bare.stderr.count("\n") == 1 and 'pip install ".[mcp]"' in bare.stderr, output(bare)

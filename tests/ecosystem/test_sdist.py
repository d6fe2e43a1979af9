"""The sdist that `make sdist` builds holds the build inputs only, and builds and works in a fresh environment."""

import os
import shutil
import sysconfig
import tarfile

import pytest
from ecosystem_support import NO_TWINE, EXAMPLES, REPO, build_dist, clean_env, fresh_venv, output, pip_install, run

import kelvra

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(os.environ.get("KELVRA_ASAN") == "1", reason="packaging is not checked under the sanitizers"),
]

SOURCE_SUFFIXES = (".cpp", ".hpp", ".py", ".pyi")
# What the build of the native modules runs besides CMake and Ninja, and the
# C++ compiler this interpreter was configured with, which the build backend
# names to CMake (Debian's: x86_64-linux-gnu-g++).
CONFIGURED_CXX = os.path.basename((sysconfig.get_config_var("CXX") or "c++").split()[0])
COMPILER_TOOLS = tuple(dict.fromkeys(("c++", "g++", "as", "ld", CONFIGURED_CXX)))


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    pytest.importorskip("twine", reason=NO_TWINE)
    return build_dist("sdist", tmp_path_factory.mktemp("sdist"))


def test_sdist_holds_the_build_inputs_and_nothing_else(sdist):
    top = f"kelvra-{kelvra.__version__}"
    assert sdist.name == f"{top}.tar.gz"
    with tarfile.open(sdist) as archive:
        names = {m.name for m in archive.getmembers() if m.isfile()}
    sources = {
        f"{top}/{path.relative_to(REPO)}"
        for path in (REPO / "src").rglob("*")
        if path.is_file()
        and "__pycache__" not in path.parts
        and (path.suffix in SOURCE_SUFFIXES or path.name == "py.typed")
    }
    top_level = {f"{top}/{name}" for name in ("PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE")}
    assert names == top_level | sources


def test_sdist_builds_in_isolation_and_runs_in_a_fresh_environment(sdist, tmp_path):
    # The build may use the compiler, and nothing else of this machine: the build
    # backend, CMake and Ninja come from the package index (at the pinned versions).
    toolchain = tmp_path / "toolchain"
    toolchain.mkdir()
    for tool in COMPILER_TOOLS:
        found = shutil.which(tool)
        if found is None:
            pytest.skip(f"no {tool} on PATH to build the native modules with")
        (toolchain / tool).symlink_to(found)
    env = {k: v for k, v in clean_env(PATH=str(toolchain)).items() if k not in ("CC", "CXX", "CMAKE_EXECUTABLE")}

    bin_dir = fresh_venv(tmp_path / "env")
    pip_install(bin_dir, "--build-constraint", REPO / "constraints.txt", sdist, env=env)

    probe = run([bin_dir / "python", "-c", "import kelvra.mcp.mirrel as m; print(m.__file__)"], cwd=tmp_path)
    assert probe.returncode == 0, output(probe)
    assert probe.stdout.startswith(str(bin_dir.parent)), output(probe)

    demo = run([bin_dir / "python", EXAMPLES / "demo.py", "--registry-only"], cwd=tmp_path,
               env=clean_env(HOME=str(tmp_path)))
    assert demo.returncode == 0, output(demo)
    assert "== MCP user registry ==" in demo.stdout and "Captcha" not in demo.stdout

    helped = run([bin_dir / "kelvra-mcp-users", "--help"], cwd=tmp_path)
    assert helped.returncode == 0, output(helped)
    assert helped.stdout.startswith("usage: kelvra-mcp-users")

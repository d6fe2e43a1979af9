"""The wheel that `make wheel` builds installs into a fresh environment and works there."""

import json
import os
import sysconfig
import zipfile
from pathlib import Path

import pytest
from ecosystem_support import EXAMPLES, REPO, clean_env, output, python, run

pytestmark = [
    pytest.mark.slow,
    # The sanitizer run checks the instrumented modules; a wheel built here is not instrumented.
    pytest.mark.skipif(os.environ.get("KELVRA_ASAN") == "1", reason="packaging is not checked under the sanitizers"),
]

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
CAPTCHA_SOURCES = sorted((REPO / "src/kelvra/seller_sprite/scraping/captcha").glob("*.cpp"))


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    # Same command as `make wheel`, with the build tree and the output kept out of the checkout.
    done = python(
        "-m",
        "build",
        "--wheel",
        "--outdir",
        out / "dist",
        f"--config-setting=build-dir={out / 'build'}",
        REPO,
        cwd=REPO,
    )
    assert done.returncode == 0, output(done)
    wheels = list((out / "dist").glob("kelvra-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    root = tmp_path_factory.mktemp("venv") / "env"
    done = python("-m", "venv", "--without-pip", root)
    assert done.returncode == 0, output(done)
    bin_dir = root / "bin"
    done = python("-m", "pip", "--python", bin_dir / "python", "install", "--no-deps", "--no-index", wheel)
    assert done.returncode == 0, output(done)
    return bin_dir


def test_wheel_contents(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    expected = {
        "kelvra/__init__.py",
        "kelvra/config.py",
        "kelvra/py.typed",
        "kelvra/mcp/users.py",
        "kelvra/mcp/mirrel.pyi",
        f"kelvra/mcp/mirrel{SUFFIX}",
        "kelvra/seller_sprite/scraping/captcha.pyi",
    }
    if CAPTCHA_SOURCES:
        expected.add(f"kelvra/seller_sprite/scraping/captcha{SUFFIX}")
    assert expected <= names
    assert not [n for n in names if n.endswith((".cpp", ".hpp"))]
    entry_points = next(n for n in names if n.endswith(".dist-info/entry_points.txt"))
    text = zipfile.ZipFile(wheel).read(entry_points).decode()
    assert "kelvra-mcp-users = kelvra.mcp.users:main" in text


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
    assert 'the MCP SDK is not installed (pip install "kelvra[mcp]")' in done.stdout
    if CAPTCHA_SOURCES:
        assert "captcha module unavailable" not in done.stdout, output(done)


def test_console_script_and_cli_tour_from_the_installed_wheel(venv, tmp_path):
    cfg = tmp_path / "cfg"
    script = venv / "kelvra-mcp-users"
    added = run([script, "--config-dir", cfg, "add", "--description", "from the wheel"], cwd=tmp_path)
    assert added.returncode == 0, output(added)
    listed = run([script, "--config-dir", cfg, "list", "--json"], cwd=tmp_path)
    assert [u["description"] for u in json.loads(listed.stdout)] == ["from the wheel"]

    tour = run([venv / "python", EXAMPLES / "cli_tour.py"], cwd=tmp_path)
    assert tour.returncode == 0, output(tour)

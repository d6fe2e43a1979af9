"""The shipped type information matches the native modules and serves typed callers."""

import importlib.util
import re
import textwrap
from pathlib import Path

import pytest
from ecosystem_support import EXAMPLES, REPO, output, python

ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")
TYPED_FILES = ["py.typed", "mcp/mirrel.pyi", "seller_sprite/scraping/captcha.pyi"]


# mypy's run-time library has no free-threaded build: there it is not installed.
NO_MYPY = "mypy is not installed"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # Shared by the mypy runs of this module: the standard library is analysed once.
    pytest.importorskip("mypy", reason=NO_MYPY)
    return tmp_path_factory.mktemp("mypy-cache")


def mypy_strict(cache, cwd, *files):
    return python("-m", "mypy", "--strict", "--cache-dir", cache, *files, cwd=cwd)


@pytest.mark.parametrize("module", ["kelvra.mcp.mirrel", "kelvra.seller_sprite.scraping.captcha"])
def test_stubtest_finds_no_difference(module, tmp_path, request):
    pytest.importorskip("mypy", reason=NO_MYPY)
    if module.endswith("captcha"):
        request.getfixturevalue("captcha_module")  # skips while the module is not built
    done = python("-m", "mypy.stubtest", module, "--allowlist", ALLOWLIST, cwd=tmp_path)
    assert done.returncode == 0, output(done)


def test_installed_package_carries_the_current_type_files():
    import kelvra

    installed = Path(kelvra.__file__).parent
    for name in TYPED_FILES:
        path = installed / name
        assert path.is_file(), f"{name} is not installed with the package"
        assert path.read_bytes() == (REPO / "src" / "kelvra" / name).read_bytes(), (
            f"installed {name} differs from the source tree: reinstall the package"
        )


def test_typed_usage_example_passes_mypy_strict(mypy_cache, tmp_path):
    # Checked against the installed package: this is what a user's type checker sees.
    done = mypy_strict(mypy_cache, tmp_path, EXAMPLES / "typed_usage.py")
    assert done.returncode == 0, output(done)


def test_typed_usage_example_runs(captcha_module, tmp_path):
    pytest.importorskip("playwright", reason="Playwright is not installed (the example types its page with it)")
    done = python(EXAMPLES / "typed_usage.py", cwd=tmp_path)
    assert done.returncode == 0, output(done)
    assert "captcha on a page with #captcha: True" in done.stdout


def test_operator_tool_and_examples_pass_mypy_strict(mypy_cache, tmp_path):
    files = [REPO / "src/kelvra/mcp/users.py", REPO / "src/kelvra/mcp/health.py", REPO / "src/kelvra/mcp/front.py"]
    files += [EXAMPLES / name for name in ("asgi_service.py", "scrape_captcha.py", "cli_tour.py")]
    if importlib.util.find_spec("mcp") is not None:  # the team server needs the MCP SDK
        files += [REPO / "src/kelvra/mcp/auth.py", REPO / "src/kelvra/mcp/server.py"]
        files += [EXAMPLES / name for name in ("team_mcp_server.py", "mcp_session_tour.py")]
    done = mypy_strict(mypy_cache, tmp_path, *files)
    assert done.returncode == 0, output(done)


# Each line misuses the API once; the type checker must flag exactly that line
# with that error code.  Stubs that were missing or typed loosely (Any, bare
# dict) would let these through.
MISUSES = [
    ("store.add_user(None)", "arg-type"),
    ("store.remove_user('u_1', True)", "call-arg"),
    ("store.verify_api_key(b'key')", "arg-type"),
    ("created['apikey']", "typeddict-item"),
    ("store.rotate_api_key('u_1')['description']", "typeddict-item"),
    ("user.user_id = 'u_2'", "misc"),
    ("count: int = MCPMirrel.hash_api_key('k')", "assignment"),
    ("user.credential_dir + '/cookies'", "operator"),
    ("flag: str = asyncio.run(SellerSpriteCaptchaDetector().detect(page))", "assignment"),
    ("asyncio.run(SellerSpriteCaptchaDetector().detect(object()))", "arg-type"),
    ("SellerSpriteCaptchaProvider().solve_image('captcha.png')", "arg-type"),
]

PRELUDE = textwrap.dedent(
    """\
    import asyncio
    from pathlib import Path

    from kelvra.mcp.mirrel import MCPMirrel
    from kelvra.seller_sprite.scraping.captcha import SellerSpriteCaptchaDetector, SellerSpriteCaptchaProvider


    class Page:
        async def query_selector(self, selector: str) -> object | None:
            return None


    page = Page()
    store = MCPMirrel(Path("cfg"))
    created = store.add_user("x")
    user = store.verify_api_key(created["api_key"])
    assert user is not None
    """
)


def test_type_checker_rejects_misuse(mypy_cache, tmp_path):
    first = PRELUDE.count("\n") + 1
    source = tmp_path / "misuse.py"
    source.write_text(PRELUDE + "".join(line + "\n" for line, _ in MISUSES))
    done = mypy_strict(mypy_cache, tmp_path, source)
    found = {}
    for m in re.finditer(r"^misuse\.py:(\d+): error: .*\[([\w-]+)\]$", done.stdout, re.M):
        found.setdefault(int(m[1]), set()).add(m[2])
    expected = {first + i: {code} for i, (_, code) in enumerate(MISUSES)}
    assert found == expected, output(done)

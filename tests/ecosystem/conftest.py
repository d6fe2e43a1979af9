import importlib

import pytest
from ecosystem_support import CHROMIUM


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: builds and installs a wheel (a minute or two); deselect locally with -m 'not slow'"
    )


@pytest.fixture(scope="session")
def captcha_module():
    try:
        return importlib.import_module("kelvra.seller_sprite.scraping.captcha")
    except ImportError as exc:
        pytest.skip(f"kelvra.seller_sprite.scraping.captcha cannot be imported (not built yet?): {exc}")


@pytest.fixture(scope="session")
def chromium(captcha_module):
    pytest.importorskip("playwright.async_api", reason="Playwright is not installed")
    if not CHROMIUM.exists():
        pytest.skip(f"no Chromium at {CHROMIUM} (make system-deps installs it)")
    return CHROMIUM

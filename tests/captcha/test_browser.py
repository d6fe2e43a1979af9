"""SellerSpriteCaptchaDetector.detect on real pages of a headless Chromium.

One browser serves the whole module; it lives on an event loop owned by the
module fixture, and every test runs its coroutine on that loop.
"""

import asyncio
import os

import pytest

from kelvra.seller_sprite.scraping import captcha

CHROMIUM = "/usr/bin/chromium"
CHROMIUM_ARGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
    "--disable-sync",
]

if not os.access(CHROMIUM, os.X_OK):
    pytest.skip(f"{CHROMIUM} is not installed", allow_module_level=True)
async_api = pytest.importorskip("playwright.async_api", reason="playwright is not installed")

SELECTORS = captcha.SellerSpriteCaptchaDetector.DEFAULT_SELECTORS


class Browser:
    """The module's browser and the loop it runs on."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.playwright = self.run(async_api.async_playwright().start())
        self.browser = self.run(self.playwright.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS))

    def run(self, coro):
        return self.loop.run_until_complete(coro)

    def close(self):
        try:
            self.run(self.browser.close())
            self.run(self.playwright.stop())
        finally:
            self.loop.close()


@pytest.fixture(scope="module")
def chromium():
    browser = Browser()
    yield browser
    browser.close()


@pytest.fixture
def page(chromium):
    page = chromium.run(chromium.browser.new_page())
    yield page
    if not page.is_closed():
        chromium.run(page.close())


class Recording:
    """A page that records the selectors it is probed with."""

    def __init__(self, page):
        self.page = page
        self.probes = []

    def query_selector(self, selector):
        self.probes.append(selector)
        return self.page.query_selector(selector)


@pytest.mark.parametrize(
    ("html", "matched"),
    [
        pytest.param("<form><input name='username'><p class='hint'>login</p></form>", None, id="no-captcha"),
        pytest.param("<form><input name='login_captcha_code'></form>", 0, id="input-name"),
        pytest.param("<img alt='code' src='/verify/captcha.png?t=1'>", 1, id="img-src"),
        pytest.param("<div class='box captcha'>drag the slider</div>", 2, id="class"),
        pytest.param("<section id='captcha'></section>", 3, id="id"),
    ],
)
def test_detects_each_default_selector(chromium, page, html, matched):
    chromium.run(page.set_content(f"<html><body><h1>Seller</h1>{html}</body></html>"))
    recording = Recording(page)
    found = chromium.run(captcha.SellerSpriteCaptchaDetector().detect(recording))
    assert found is (matched is not None)
    assert recording.probes == (SELECTORS if matched is None else SELECTORS[: matched + 1])


def test_closed_page_is_not_a_captcha(chromium, page):
    chromium.run(page.set_content("<div id='captcha'></div>"))
    chromium.run(page.close())
    recording = Recording(page)
    assert chromium.run(captcha.SellerSpriteCaptchaDetector().detect(recording)) is False
    assert recording.probes == SELECTORS


class NeverFinishing:
    """Probes are page evaluations that never settle."""

    def __init__(self, page):
        self.page = page
        self.probes = []

    def query_selector(self, selector):
        self.probes.append(selector)
        return self.page.evaluate("() => new Promise(() => {})")


def test_wait_for_times_out_on_a_probe_that_never_finishes(chromium, page):
    chromium.run(page.set_content("<div class='captcha'></div>"))
    never = NeverFinishing(page)
    with pytest.raises(TimeoutError):
        chromium.run(asyncio.wait_for(captcha.SellerSpriteCaptchaDetector().detect(never), 0.05))
    assert never.probes == SELECTORS[:1]
    # The cancelled probe leaves the page usable.
    assert chromium.run(captcha.SellerSpriteCaptchaDetector().detect(page)) is True

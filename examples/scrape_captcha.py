"""Check pages for a captcha in headless Chromium, the way the scraper does.

    python examples/scrape_captcha.py                      # two built-in sample pages
    python examples/scrape_captcha.py page.html https://example.test/login

Each target (an HTML file or a URL) is opened in a fresh page, and
``SellerSpriteCaptchaDetector.detect`` is awaited on it.  One line per target:

    page.html: no captcha
    https://example.test/login: captcha

Exit status 0 when every target was checked, 1 when one could not be loaded.
Needs Playwright and a Chromium binary (``--chromium``, default /usr/bin/chromium).
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from pathlib import Path

from playwright.async_api import Browser, async_playwright
from playwright.async_api import Error as PlaywrightError

from kelvra.seller_sprite.scraping.captcha import SellerSpriteCaptchaDetector

CHROMIUM_ARGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
    "--disable-sync",
]

SAMPLE_PAGES = {
    "sample: product page": "<html><body><h1>Product</h1><p>No challenge here.</p></body></html>",
    "sample: login with captcha image": (
        "<html><body><form><input name='user'><img src='/verify/captcha.png'></form></body></html>"
    ),
}


def _as_url(target: str) -> str:
    if "://" in target:
        return target
    return Path(target).resolve().as_uri()


async def _check(
    browser: Browser, detector: SellerSpriteCaptchaDetector, label: str, *, url: str = "", html: str = ""
) -> bool:
    page = await browser.new_page()
    try:
        if url:
            await page.goto(url)
        else:
            await page.set_content(html)
        found = await detector.detect(page)
    except PlaywrightError as exc:
        first_line = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        print(f"{label}: cannot load ({first_line})", file=sys.stderr)
        return False
    finally:
        await page.close()
    print(f"{label}: {'captcha' if found else 'no captcha'}")
    return True


async def run(targets: list[str], chromium: Path) -> int:
    detector = SellerSpriteCaptchaDetector()
    ok = True
    async with async_playwright() as p:
        browser = await p.chromium.launch(executable_path=str(chromium), args=CHROMIUM_ARGS)
        try:
            if targets:
                for target in targets:
                    ok &= await _check(browser, detector, target, url=_as_url(target))
            else:
                for label, html in SAMPLE_PAGES.items():
                    ok &= await _check(browser, detector, label, html=html)
        finally:
            await browser.close()
    return 0 if ok else 1


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Tell whether pages show a captcha.")
    parser.add_argument("targets", nargs="*", metavar="TARGET", help="HTML file or URL")
    parser.add_argument("--chromium", type=Path, default=Path("/usr/bin/chromium"), help="Chromium binary")
    args = parser.parse_args(argv)
    if not args.chromium.exists():
        parser.error(f"Chromium not found at {args.chromium}")
    return asyncio.run(run(args.targets, args.chromium))


if __name__ == "__main__":
    raise SystemExit(main())

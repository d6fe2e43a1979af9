"""End-to-end tour of the registry, the team MCP server and the captcha detector.

Runs on a throwaway configuration directory; nothing outside it is touched.
`--registry-only` runs the registry and operator-tool parts and skips the
captcha detector (and with it any browser).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import shutil
import subprocess
import sys
import stat
import tempfile
from pathlib import Path

from kelvra.mcp import mirrel


def show(title: str, value: object = "") -> None:
    print(f"- {title}{': ' if value != '' else ''}{value}")


def registry_tour(base: Path) -> None:
    print("== MCP user registry ==")
    store = mirrel.MCPMirrel(base)
    show("configuration directory", store.base_dir)
    show("a fresh key from generate_api_key()", mirrel.generate_api_key())
    show("normalize_api_key('Bearer  abc ')", repr(store.normalize_api_key("Bearer  abc ")))
    show("hash_api_key('abc')", store.hash_api_key("abc"))

    created = store.add_user("demo user")
    show("add_user -> key shown once", created["api_key"])
    show("user id", created["user_id"])
    show("verify bare key", store.verify_api_key(created["api_key"]))
    show("verify 'Bearer <key>'", store.verify_api_key("Bearer " + created["api_key"]))

    rotated = store.rotate_api_key(created["user_id"])
    show("rotate_api_key -> new key", rotated["api_key"])
    show("old key now", store.verify_api_key(created["api_key"]))
    show("new key now", store.verify_api_key(rotated["api_key"]) is not None and "accepted")

    show("list_users", [u.to_dict() for u in store.list_users()])
    text = store.path.read_text(encoding="utf-8")
    show("registry file mode", oct(stat.S_IMODE(store.path.stat().st_mode)))
    show("registry file holds no clear key", created["api_key"] not in text and rotated["api_key"] not in text)
    show("registry records", json.loads(text))

    cred = Path(created["credential_dir"])
    show("credential directory", f"{cred} (mode {oct(stat.S_IMODE(cred.stat().st_mode))})")
    show("remove_user", store.remove_user(created["user_id"]))
    show("credential directory still there", cred.exists())
    show("users left", store.list_users())


class MemoryPage:
    """A page object answering query_selector from a set of matching selectors."""

    def __init__(self, matching: set[str]) -> None:
        self.matching = matching
        self.probed: list[str] = []

    async def query_selector(self, selector: str) -> object | None:
        self.probed.append(selector)
        return object() if selector in self.matching else None


async def captcha_tour() -> None:
    print("== Captcha detector ==")
    try:
        from kelvra.seller_sprite.scraping import captcha
    except ImportError as exc:  # the module is optional for the registry tour
        show("captcha module unavailable", exc)
        return
    detector = captcha.SellerSpriteCaptchaDetector()
    chromium = Path("/usr/bin/chromium")
    try:
        from playwright.async_api import async_playwright
    except ImportError:
        async_playwright = None
    if async_playwright is not None and chromium.exists():
        show("running on", "a real headless Chromium page (Playwright)")
        async with async_playwright() as p:
            browser = await p.chromium.launch(
                executable_path=str(chromium),
                args=["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                      "--disable-component-update", "--no-first-run", "--disable-sync"],
            )
            page = await browser.new_page()
            await page.set_content("<html><body><p>plain page</p></body></html>")
            show("page without captcha", await detector.detect(page))
            await page.set_content("<html><body><img src='/static/captcha.png'></body></html>")
            show("page with a captcha image", await detector.detect(page))
            await browser.close()
    else:
        show("running on", "an in-memory page object (Chromium or Playwright not installed)")
        plain = MemoryPage(set())
        show("page without captcha", await detector.detect(plain))
        show("selectors probed", plain.probed)
        shown = MemoryPage({"#captcha"})
        show("page with #captcha", await detector.detect(shown))
    try:
        captcha.SellerSpriteCaptchaProvider().solve_image(Path("captcha.png"))
    except NotImplementedError as exc:
        show("solve_image", f"NotImplementedError: {exc}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--registry-only", action="store_true", help="skip the captcha detector")
    args = parser.parse_args()
    base = Path(tempfile.mkdtemp(prefix="kelvra-demo-"))
    try:
        registry_tour(base / "config")
        subprocess.run([sys.executable, str(Path(__file__).with_name("cli_tour.py"))], check=True)
        # An authenticated MCP session (skipped, with a note, without the MCP SDK).
        subprocess.run([sys.executable, str(Path(__file__).with_name("mcp_session_tour.py"))], check=True)
        if not args.registry_only:
            asyncio.run(captcha_tour())
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()

"""Using kelvra's native modules from statically typed code.

The package ships type information for both extension modules, so this file
passes ``mypy --strict`` without any ignore comment: keys are ``str``, users
are ``MCPUser``, the dicts returned by ``add_user`` and ``rotate_api_key`` have
known keys, and ``detect`` accepts a Playwright page as well as any object
with an awaitable ``query_selector``.

Run it as a script for a short tour on a throwaway directory.
"""

from __future__ import annotations

import asyncio
import tempfile
from pathlib import Path

from playwright.async_api import Page

from kelvra.mcp.mirrel import API_KEY_PREFIX, MCPMirrel, MCPUser, generate_api_key
from kelvra.seller_sprite.scraping.captcha import SellerSpriteCaptchaDetector, SellerSpriteCaptchaProvider


def onboard(store: MCPMirrel, description: str) -> tuple[str, str]:
    """Create a user; return its id and its API key (shown only this once)."""
    created = store.add_user(description)
    return created["user_id"], created["api_key"]


def authenticate(store: MCPMirrel, authorization: str | None) -> MCPUser | None:
    """Map an Authorization header value (bare key or "Bearer <key>") to its user."""
    return store.verify_api_key(authorization)


def credential_file(store: MCPMirrel, user_id: str, name: str) -> Path:
    return store.credential_dir(user_id) / name


def describe(users: list[MCPUser]) -> list[str]:
    return [f"{u.user_id} {u.description or '-'} since {u.created_at}" for u in users]


def rotate(store: MCPMirrel, user_id: str) -> str:
    rotated = store.rotate_api_key(user_id)
    print("rotated at", rotated["rotated_at"])
    return rotated["api_key"]


async def page_shows_captcha(page: Page) -> bool:
    """What the scraper calls on a live Playwright page."""
    return await SellerSpriteCaptchaDetector().detect(page)


class StaticPage:
    """A page stand-in answering ``query_selector`` from a fixed set of selectors."""

    def __init__(self, matching: set[str]) -> None:
        self.matching = matching

    async def query_selector(self, selector: str) -> object | None:
        return object() if selector in self.matching else None


def solve(path: Path) -> str | None:
    try:
        return SellerSpriteCaptchaProvider().solve_image(path)
    except NotImplementedError:
        return None


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="kelvra-typed-") as tmp:
        store = MCPMirrel(Path(tmp))
        user_id, key = onboard(store, "typed example")
        assert key.startswith(API_KEY_PREFIX) and generate_api_key() != key
        user = authenticate(store, f"Bearer {key}")
        assert user is not None and user.user_id == user_id
        print("\n".join(describe(store.list_users())))
        print("credentials go to", credential_file(store, user_id, "cookies.json"))
        new_key = rotate(store, user_id)
        assert authenticate(store, key) is None and authenticate(store, new_key) == user
        assert store.remove_user(user_id, keep_credentials=False)

    detector = SellerSpriteCaptchaDetector()
    shown = asyncio.run(detector.detect(StaticPage({"#captcha"})))
    print("captcha on a page with #captcha:", shown)
    print("selectors:", ", ".join(SellerSpriteCaptchaDetector.DEFAULT_SELECTORS))
    print("solver:", solve(Path("captcha.png")) or "not available in this version")


if __name__ == "__main__":
    main()

"""Type information for the native module ``kelvra.seller_sprite.scraping.captcha``."""

from collections.abc import Awaitable
from pathlib import Path as Path
from typing import Protocol, type_check_only

# What ``detect`` needs from a browser page: ``query_selector`` called with one
# CSS selector, its result awaited, and ``None`` meaning "nothing matched".
# A Playwright ``Page`` fits.
@type_check_only
class _Page(Protocol):
    def query_selector(self, selector: str, /) -> Awaitable[object | None]: ...

class SellerSpriteCaptchaProvider:
    def solve_image(self, image_path: Path) -> str: ...

class SellerSpriteCaptchaDetector:
    DEFAULT_SELECTORS: list[str]
    async def detect(self, page: _Page) -> bool: ...

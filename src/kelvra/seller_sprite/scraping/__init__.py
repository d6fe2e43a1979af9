"""Scraping helpers: the captcha detector (``kelvra.seller_sprite.scraping.captcha``)."""

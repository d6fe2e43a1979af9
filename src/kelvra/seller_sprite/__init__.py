"""Seller-sprite integration."""

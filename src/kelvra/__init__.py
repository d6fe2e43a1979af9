"""kelvra: native modules of the kelvra command-line application."""

__version__ = "0.1.0"

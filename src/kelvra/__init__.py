"""kelvra: native modules of the kelvra command-line application."""

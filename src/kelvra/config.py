"""Configuration of kelvra for use without the host application.

``CONFIG_DIR`` is the user's configuration directory, ``~/.config/kelvra``,
already expanded.  ``kelvra.mcp.mirrel.MCPMirrel()`` uses it when no
``base_dir`` is given.
"""

from pathlib import Path

CONFIG_DIR = Path("~/.config/kelvra").expanduser()

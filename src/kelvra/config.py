"""Configuration of kelvra for use without the host application.

``CONFIG_DIR`` is the user's configuration directory, ``~/.config/kelvra``,
already expanded.  ``kelvra.mcp.mirrel.MCPMirrel()`` uses it when no
``base_dir`` is given.

``CONFIG_DIR_VARIABLE`` names the environment variable that the commands
(``kelvra-mcp-server``, ``kelvra-mcp-users``) read for their configuration
directory when ``--config-dir`` is not given; ``config_dir_from_environment()``
is that choice.  The registry itself never reads the environment: the commands
pass the directory on as ``base_dir``.
"""

import os
from pathlib import Path

CONFIG_DIR = Path("~/.config/kelvra").expanduser()

CONFIG_DIR_VARIABLE = "KELVRA_MCP_CONFIG_DIR"


def config_dir_from_environment() -> Path | None:
    """The directory named by ``$KELVRA_MCP_CONFIG_DIR``, or None when it is unset or empty."""
    value = os.environ.get(CONFIG_DIR_VARIABLE)
    return Path(value) if value else None

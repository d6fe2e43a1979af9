"""The team MCP server, as a script: the same as the ``kelvra-mcp-server`` command.

The server lives in the package (``kelvra.mcp.server``); this file only runs
it, for a checkout where the command is not on ``PATH``:

    python examples/team_mcp_server.py --config-dir /srv/team-mcp --port 8000

See ``kelvra-mcp-server --help`` and docs/team-server.md.
"""

from kelvra.mcp.server import main

if __name__ == "__main__":
    raise SystemExit(main())

"""MCP server support: the multi-user API-key registry (``kelvra.mcp.mirrel``)."""

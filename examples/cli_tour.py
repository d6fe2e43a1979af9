"""Tour of the operator tool ``kelvra-mcp-users`` on a throwaway configuration directory.

Runs the tool as an operator would (``python -m kelvra.mcp.users``, the same
code as the ``kelvra-mcp-users`` command) and shows each command with its
output.  Exits non-zero as soon as a step does not behave as expected.
"""

from __future__ import annotations

import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def tool(config_dir: Path, *args: str, stdin: str | None = None, expect: int = 0) -> str:
    command = [sys.executable, "-m", "kelvra.mcp.users", "--config-dir", str(config_dir), *args]
    shown = shlex.join(["kelvra-mcp-users", *args])
    print(f"$ {shown}" + (" < key" if stdin is not None else ""))
    done = subprocess.run(command, input=stdin or "", capture_output=True, text=True)
    for line in (done.stdout + done.stderr).splitlines():
        print(f"    {line}")
    print(f"    (exit {done.returncode})")
    if done.returncode != expect:
        raise SystemExit(f"cli tour: expected exit {expect} from {shown!r}, got {done.returncode}")
    return done.stdout


def field(output: str, name: str) -> str:
    for line in output.splitlines():
        key, _, value = line.partition(":")
        if key == name:
            return value.strip()
    raise SystemExit(f"cli tour: no {name!r} in the output")


def main() -> None:
    print("== Operator tool: kelvra-mcp-users ==")
    base = Path(tempfile.mkdtemp(prefix="kelvra-cli-tour-"))
    try:
        config = base / "config"
        added = tool(config, "add", "--create", "--description", "alice's laptop")
        user_id, key = field(added, "user_id"), field(added, "api_key")
        tool(config, "add", "--description", "nightly agent")
        tool(config, "list")
        tool(config, "verify", stdin=key)
        rotated = tool(config, "rotate", user_id)
        tool(config, "verify", stdin=key, expect=1)
        tool(config, "verify", stdin="Bearer " + field(rotated, "api_key"))
        tool(config, "remove", user_id)
        tool(config, "remove", user_id, expect=1)
        tool(config, "list", "--json")
        tool(config, "check")
        (config / "users").chmod(0o755)  # someone widened the users directory
        tool(config, "check", expect=1)
        tool(config, "check", "--fix")
        tool(base / "not-there", "check", expect=2)
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()

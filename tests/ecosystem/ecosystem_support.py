"""Paths and subprocess helpers shared by the ecosystem tests."""

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
CHROMIUM = Path("/usr/bin/chromium")


def clean_env(**overrides):
    """Environment for a child interpreter, without PYTHONPATH pulling the source tree in.

    Standard streams are UTF-8 whatever the locale, as the tests read them back as UTF-8.
    """
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(overrides)
    return env


def run(cmd, *, cwd=None, stdin="", env=None):
    return subprocess.run(
        [str(c) for c in cmd], cwd=cwd, input=stdin, capture_output=True, encoding="utf-8", env=env or clean_env()
    )


def python(*args, **kwargs):
    """Run the interpreter that runs the tests."""
    return run([sys.executable, *args], **kwargs)


def output(done):
    return f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"

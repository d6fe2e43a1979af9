"""Shared fixtures for the tests of ``kelvra.mcp.mirrel``."""

import os
import subprocess
import sys
import textwrap

import pytest

import kelvra.mcp.mirrel


@pytest.fixture
def mirrel():
    """The registry module itself (one module object per process)."""
    return kelvra.mcp.mirrel


@pytest.fixture
def store(mirrel, tmp_path):
    """A registry manager on a fresh configuration directory ``tmp_path / "cfg"``."""
    return mirrel.MCPMirrel(tmp_path / "cfg")


@pytest.fixture
def umask():
    """Set the process umask for one test; restored afterwards."""
    saved = os.umask(0o022)
    os.umask(saved)
    yield os.umask
    os.umask(saved)


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter of this environment; returns the
    completed process (stdout and stderr as text)."""

    def run(code, *, check=True, **kwargs):
        kwargs.setdefault("cwd", tmp_path)
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            **kwargs,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run

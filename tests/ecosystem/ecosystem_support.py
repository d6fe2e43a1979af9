"""Paths and subprocess helpers shared by the ecosystem tests."""

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
CHROMIUM = Path("/usr/bin/chromium")

# `make wheel` and `make sdist` check what they make with twine, whose
# cryptography has no free-threaded build: there it is not installed.
NO_TWINE = "twine is not installed (make wheel and make sdist check the distributions with it)"


def clean_env(**overrides):
    """Environment for a child interpreter, without PYTHONPATH pulling the source tree in.

    Standard streams are UTF-8 whatever the locale, as the tests read them back as UTF-8.
    """
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(overrides)
    return env


def run(cmd, *, cwd=None, stdin="", env=None, timeout=None, preexec_fn=None):
    return subprocess.run(
        [str(c) for c in cmd], cwd=cwd, input=stdin, capture_output=True, encoding="utf-8", env=env or clean_env(),
        timeout=timeout, preexec_fn=preexec_fn,
    )


def python(*args, **kwargs):
    """Run the interpreter that runs the tests."""
    return run([sys.executable, *args], **kwargs)


def output(done):
    return f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"


def build_dist(kind, outdir, *args):
    """Build a distribution with the command behind `make wheel` / `make sdist`; returns its path."""
    done = python(REPO / "scripts/dist.py", kind, "--outdir", outdir, *args, cwd=REPO)
    assert done.returncode == 0, output(done)
    return Path(done.stdout.splitlines()[-1])


def fresh_venv(root):
    """A new environment of the interpreter running the tests, without pip; returns its bin directory."""
    done = python("-m", "venv", "--without-pip", root)
    assert done.returncode == 0, output(done)
    return Path(root) / "bin"


def pip_install(bin_dir, *args, env=None):
    """pip (the tests' own) installing into the environment of bin_dir."""
    done = python("-m", "pip", "--python", bin_dir / "python", "install", "--no-deps", *args, env=env)
    assert done.returncode == 0, output(done)

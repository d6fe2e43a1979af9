"""Threads of one process at once: the native modules without the GIL.

Both modules declare that they do not need the GIL, so importing them on the
free-threaded build leaves it off (and says nothing).  The stress run
(thread_stress.py) has many threads write, verify and list on shared
registries and run shared detectors; it runs in a child process, so that a
crash fails the test instead of ending the run.  Short here; `make
test-pythons` runs it longer on the free-threaded build with PYTHON_GIL=0
(KELVRA_STRESS_ROUNDS).
"""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
STRESS = Path(__file__).with_name("thread_stress.py")
HANG_GUARD = 900  # seconds; only ever reached if something hangs


@pytest.mark.skipif(not FREE_THREADED, reason="the GIL can be off only on the free-threaded build")
def test_import_keeps_the_gil_off():
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = (
        "import sys\n"
        "import kelvra.mcp.mirrel, kelvra.seller_sprite.scraping.captcha\n"
        "print(sys._is_gil_enabled())\n"
    )
    run = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env, capture_output=True, text=True,
                         timeout=HANG_GUARD)
    assert (run.returncode, run.stdout, run.stderr) == (0, "False\n", "")


def test_threads_on_shared_registries_and_detectors(tmp_path):
    rounds = os.environ.get("KELVRA_STRESS_ROUNDS", "6")
    run = subprocess.run([sys.executable, str(STRESS), str(tmp_path), rounds], capture_output=True, text=True,
                         timeout=HANG_GUARD)
    assert run.returncode == 0, f"exit status {run.returncode}\n{run.stdout}\n{run.stderr[-4000:]}"
    if FREE_THREADED and os.environ.get("PYTHON_GIL") != "1":
        assert run.stdout.strip() == "ok (GIL off)"
    else:
        assert run.stdout.strip().startswith("ok")

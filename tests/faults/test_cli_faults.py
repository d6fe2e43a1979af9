"""kelvra-mcp-users under real file-system faults: one line on standard error
naming what failed, the file and the system's reason; exit status 1; no
traceback; no key; the registry as it was."""

import errno
import json
import os
import re
import subprocess
import sys

import pytest
from fault_support import CHILD, FAULTS, REPLY_BOUND, registry_for, snapshot

PREFIX = "kelvra-mcp-users: error: "

# (fault, command line, what the message says failed).  On a read-only file
# system the registry cannot even be opened: opening it sets the bits of the
# users directory.  A failure point on write() fails only the first write
# once the tool runs, the registry's save, and leaves the tool its message.
CASES = [
    ("ENOSPC-full", ["add"], "adding a user failed: "),
    ("ENOSPC-new-copy-does-not-fit", ["rotate", "{user_id}"], "rotating the API key of {user_id} failed: "),
    ("EROFS", ["list"], "cannot use configuration directory {base_dir}: "),
    ("EMFILE", ["verify"], "verifying the API key failed: "),
    ("EMFILE-lock-taken", ["add"], "adding a user failed: "),
    ("EACCES", ["add"], "adding a user failed: "),
    ("EIO-write", ["add"], "adding a user failed: "),
    ("EIO-fsync", ["rotate", "{user_id}"], "rotating the API key of {user_id} failed: "),
    ("EIO-rename", ["remove", "{user_id}"], "removing {user_id} failed: "),
    ("EIO-read", ["list"], "listing the users failed: "),
]


@pytest.mark.parametrize("fault_name, argv, action", CASES, ids=[c[0] for c in CASES])
def test_tool_reports_a_fault_in_one_line(tmp_path, fault_name, argv, action):
    fault = FAULTS[fault_name]
    with registry_for(fault, tmp_path) as (base_dir, user):
        argv = ["--config-dir", str(base_dir), *(a.format(**user) for a in argv)]
        config = {"base_dir": str(base_dir), "argv": argv, "once": fault_name == "EIO-write", **fault.child_config()}
        before = snapshot(base_dir)
        fault.arm(base_dir)
        try:
            done = subprocess.run([sys.executable, str(CHILD), json.dumps(config)], input=user["api_key"],
                                  capture_output=True, text=True, env=fault.child_env(), cwd="/",
                                  timeout=REPLY_BOUND)
            after = snapshot(base_dir)
        finally:
            fault.clear(base_dir)

    shown = f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"
    assert done.returncode == 1, shown
    [line] = done.stderr.splitlines()
    assert line.startswith(PREFIX + action.format(base_dir=base_dir, **user)), shown
    # The system's reason, and the file: one below the configuration directory,
    # or the registry itself where the error names none (a failed read).
    assert line.endswith(f": {os.strerror(fault.errno)} ({errno.errorcode[fault.errno]})"), shown
    assert f"{base_dir}/" in line, shown
    assert not re.search(r"kelvra-mcp-[A-Za-z0-9]{32}", done.stdout + done.stderr), shown
    assert after == before

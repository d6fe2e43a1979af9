"""The registry under real file-system faults, one operation at a time.

Each fault is injected for real: a small tmpfs that is full or remounted
read-only, a low descriptor limit, a read-only directory for an unprivileged
user, and EIO from the C library's write, fsync and rename through libfiu's
POSIX preload library (the native module calls the C library directly, so
patching Python's os module would prove nothing).  The operation runs in a
child process (fault_child.py); after it the test checks that

- the operation raised OSError with the fault's errno (or, where the fault
  does not concern it, worked);
- the registry file is byte for byte the old one and the directory holds
  exactly what it held before: no temporary file, nothing half-written;
- the write lock is free for another process at once;
- the child holds no more descriptors than before the operation;
- once the fault is gone, the same operation in the same process succeeds.
"""

import json
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest
from fault_support import CHILD, FAULTS, READERS, REPLY_BOUND, WRITERS, errno_class, registry_for, snapshot

# (operation, fault, whether the operation fails): every writer under every
# fault that concerns writing; readers where the fault touches reading, and
# where it must not stop them (a read-only file system still lists its users).
# Verification fails on a read-only file system: it sets the bits of the
# user's credential directory, which that file system refuses.
CASES = [
    *((op, fault, True) for fault in ("ENOSPC-full", "ENOSPC-new-copy-does-not-fit", "EROFS", "EMFILE",
                                      "EMFILE-lock-taken", "EACCES", "EIO-write", "EIO-fsync", "EIO-rename")
      for op in WRITERS),
    *((op, fault, True) for fault in ("EMFILE", "EIO-read") for op in READERS),
    ("list_users", "EROFS", False),
    ("verify_api_key", "EROFS", True),
    ("list_users", "EACCES", False),
    ("verify_api_key", "EACCES", False),
]

# The failure that each fault must produce inside _save itself (the temporary
# file is named in the error): proof that the fault reached the save.
IN_SAVE = {"ENOSPC-full", "ENOSPC-new-copy-does-not-fit", "EACCES", "EIO-write", "EIO-fsync", "EIO-rename"}


# ---- the child ---------------------------------------------------------------

class Child:
    def __init__(self, config, env, stderr_path):
        self.stderr_path = stderr_path
        with open(stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen([sys.executable, str(CHILD), json.dumps(config)], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=stderr, env=env, cwd="/", text=True)

    def reply(self, key):
        deadline = time.monotonic() + REPLY_BOUND
        while True:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                pytest.fail(f"the child did not answer {key!r} in time\n{self.stderr()}")
            line = self.proc.stdout.readline()
            if not line:
                self.proc.wait(timeout=REPLY_BOUND)
                pytest.fail(f"the child ended ({self.proc.returncode}) before {key!r}\n{self.stderr()}")
            message = json.loads(line)
            assert key in message, message
            return message

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def stderr(self):
        return Path(self.stderr_path).read_text(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=REPLY_BOUND)
        self.proc.stdin.close()
        self.proc.stdout.close()


@pytest.mark.parametrize("operation, fault_name, fails", CASES, ids=[f"{f}-{op}" for op, f, _ in CASES])
def test_operation_under_fault(tmp_path, operation, fault_name, fails):
    fault = FAULTS[fault_name]
    with registry_for(fault, tmp_path) as (base_dir, user):
        config = {"base_dir": str(base_dir), "operation": operation, "user_id": user["user_id"],
                  "api_key": user["api_key"], **fault.child_config()}
        child = Child(config, fault.child_env(), tmp_path / "child.stderr")
        try:
            child.reply("ready")
            before = snapshot(base_dir)
            fault.arm(base_dir)
            try:
                child.go()
                report = child.reply("outcome")
                during = snapshot(base_dir)
            finally:
                fault.clear(base_dir)
            child.go()
            retry = child.reply("retry")["retry"]
        finally:
            child.close()
        after_retry = snapshot(base_dir)

    outcome = report["outcome"]
    if fails:
        assert outcome is not None, f"{operation} did not fail under {fault_name}"
        assert (outcome["type"], outcome["errno"]) == (errno_class(fault.errno), fault.errno), outcome
        if fault_name in IN_SAVE:
            assert Path(outcome["filename"]).name.startswith("mcp_users.tmp-"), outcome
    else:
        assert outcome is None, outcome
    # Registry byte-exact, nothing left behind, nothing else changed.
    assert during == before
    assert report["lock_free"]
    descriptors_before, descriptors_after = report["descriptors"]
    assert descriptors_after <= descriptors_before
    # The fault gone, the same operation in the same process succeeds.
    assert retry is None, retry
    assert not [name for name in after_retry if name.startswith("mcp_users.tmp-")]
    assert isinstance(json.loads(after_retry["mcp_users.json"]), list)

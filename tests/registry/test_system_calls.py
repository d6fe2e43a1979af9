"""The file-system calls each operation makes, counted with strace.

On a file system shared over the network every path look-up, change of
attributes and sync is a trip to the server, so an operation makes the
calls it needs and no others.  The table holds the count for each
operation on a registry of 10 users in a local directory, with nothing
patched (the fast paths run); a change that adds a call fails here and has
to say why in the table.  What the calls are:

- verify_api_key: open (without blocking), pread from the start, close of
  the registry (a FIFO or terminal refuses pread before giving any data,
  and only an empty read, a failed one or a full buffer asks the open
  file's type, so a regular file costs no look-up by name and no fstat);
  mkdir of the credential directory (EEXIST) and chmod of it (700).
- list_users: open, pread, close of the registry.
- rotate_api_key: open (without blocking or following a link), fstat,
  fstatfs (is it on NFS? there the lock is polled for and fenced by a
  one-byte write + fsync through it before the rename, two calls more that
  a local disk does not make) and flock of the lock file, and a look-up of the lock file's name (is the file
  locked still the one there, or was it removed or replaced meanwhile?); the
  registry read (3); the temporary file created owner-only, fstat (an fchmod
  instead when the umask took owner bits: a change of bits is a trip to the
  server, a look at them often not), write, fsync, close; the lock taken
  again without waiting (is it still held?) and the lock file's name looked
  up again (is it still the file locked?); rename; open, fsync, close of the
  directory; unlock and close of the lock file.
- add_user: rotate_api_key's calls and mkdir + chmod of the new credential
  directory.
- remove_user: rotate_api_key's calls and one rmdir of the empty credential
  directory.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

CALLS = {
    "verify_api_key": 5,
    "list_users": 3,
    "add_user": 23,
    "rotate_api_key": 21,
    "remove_user": 22,
}

BOUND = 120.0  # a bound against a hung child only

CHILD = textwrap.dedent("""
    import os, sys
    from kelvra.mcp.mirrel import MCPMirrel

    store = MCPMirrel(sys.argv[1])
    users = [store.add_user(f"user {n}") for n in range(10)]
    operations = {
        "verify_api_key": lambda: store.verify_api_key(users[5]["api_key"]),
        "list_users": store.list_users,
        "add_user": lambda: store.add_user("another"),
        "rotate_api_key": lambda: store.rotate_api_key(users[4]["user_id"]),
        "remove_user": lambda: store.remove_user(users[3]["user_id"]),
    }
    # Whatever the interpreter loads on first use is loaded before the count.
    for operation in (operations["verify_api_key"], operations["list_users"], operations["rotate_api_key"]):
        operation()
    for name, operation in operations.items():
        os.path.exists("/@begin-" + name)
        operation()
        os.path.exists("/@end-" + name)
""")


def strace_problem():
    if os.environ.get("KELVRA_ASAN") == "1":
        return "the sanitizer runtime makes calls of its own"
    if not shutil.which("strace"):
        return "strace is not installed"
    done = subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=BOUND)
    if done.returncode != 0:
        return f"strace cannot trace here (ptrace not permitted?): {done.stderr.strip()}"
    return None


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    """The file-system calls of each operation, as strace prints them."""
    if reason := strace_problem():
        pytest.skip(reason)
    where = tmp_path_factory.mktemp("traced")
    log = where / "trace"
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file,%desc", "-o", str(log),
                    sys.executable, "-c", CHILD, str(where / "cfg")],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOUND)
    calls, current = {}, None
    for line in log.read_text().splitlines():
        if marker := re.search(r'"/@(begin|end)-(\w+)"', line):
            current = marker[2] if marker[1] == "begin" else None
            if current:
                calls[current] = []
        elif current:
            calls[current].append(line.split(None, 1)[-1])
    return calls


@pytest.mark.parametrize("operation", CALLS)
def test_operation_makes_only_the_calls_it_needs(traced, operation):
    calls = traced[operation]
    assert len(calls) == CALLS[operation], "\n".join(calls)

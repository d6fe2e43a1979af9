"""Two hosts sharing one network file system, on this machine: the engine is
a parameter.

- ``glusterfs``: one GlusterFS volume mounted through two FUSE clients
  (gluster_hosts.py);
- ``cephfs``: a single-node Ceph cluster's file system mounted through two
  ``ceph-fuse`` clients with different client names (ceph_hosts.py).

Both bring everything up in a private directory on a loopback address and
tear it down by pid, also on failure or interruption.  What every engine's
hosts offer:

- ``mounts``: (Path A, Path B), the same file system as each host sees it;
- ``wait_until_reachable(mount)``: bounded wait until a mount answers;
- ``restart_file_server()``: kill the engine's file server and start it again
  (GlusterFS: the brick; CephFS: the MDS), returning once it serves.

Engine-specific: GlusterFS ``kill_brick``/``restart_brick``; CephFS
``kill_mds``/``restart_mds``, ``kill_osd``/``restart_osd``,
``evict_client(index)`` and ``remount(index)``.

::

    with two_hosts("cephfs") as hosts:
        hosts.mounts

    python tests/multihost/hosts.py --engine cephfs up|down|run -- COMMAND ...
"""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import ceph_hosts
import gluster_hosts
import host_lifecycle
from gluster_hosts import HostsUnavailable

ENGINES = ("glusterfs", "cephfs")
_MODULES = {"glusterfs": gluster_hosts, "cephfs": ceph_hosts}
LABELS = {"glusterfs": "GlusterFS", "cephfs": "CephFS"}

__all__ = ["ENGINES", "LABELS", "HostsUnavailable", "two_hosts", "unavailable_reason"]


def _module(engine: str):
    try:
        return _MODULES[engine]
    except KeyError:
        raise ValueError(f"unknown engine {engine!r} (one of {', '.join(ENGINES)})") from None


def unavailable_reason(engine: str) -> str | None:
    """Why this engine's two hosts cannot be brought up here, or None."""
    return _module(engine).unavailable_reason()


@contextlib.contextmanager
def two_hosts(engine: str, root: Path | None = None) -> Iterator[Any]:
    """Bring the engine's two hosts up, yield them, always tear them down.

    Raises HostsUnavailable (after cleaning up) when they cannot come up."""
    with _module(engine).two_hosts(root) as hosts:
        yield hosts


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if len(args) < 2 or args[0] != "--engine" or args[1] not in ENGINES:
        print(f"usage: hosts.py --engine {{{','.join(ENGINES)}}} [--root DIR] {{up,down,run}} ...", file=sys.stderr)
        return 2
    return _module(args[1]).main(args[2:])


if __name__ == "__main__":
    host_lifecycle.exit_with(main)

"""Two hosts sharing one network file system, on this machine: the engine is
a parameter.

- ``glusterfs``: one GlusterFS volume mounted through two FUSE clients
  (gluster_hosts.py);
- ``cephfs``: a single-node Ceph cluster's file system mounted through two
  ``ceph-fuse`` clients with different client names (ceph_hosts.py);
- ``nfs`` and ``nfs3``: one NFS export mounted by two kernel NFS clients
  with the default options (NFSv4.2) and with ``vers=3``, inside a virtual
  machine (nfs_hosts.py; the tests run inside it).

Each brings everything up in a private directory (GlusterFS and CephFS on
a loopback address, NFS in its virtual machine) and tears it down by pid,
also on failure or interruption.  What every engine's
hosts offer:

- ``mounts``: (Path A, Path B), the same file system as each host sees it;
- ``wait_until_reachable(mount)``: bounded wait until a mount answers;
- ``restart_file_server()``: kill the engine's file server and start it again
  (GlusterFS: the brick; CephFS: the MDS), returning once it serves.

Engine-specific: GlusterFS ``kill_brick``/``restart_brick``; CephFS
``kill_mds``/``restart_mds``, ``kill_osd``/``restart_osd``,
``evict_client(index)`` and ``remount(index)``; NFS ``reboot_file_server``,
``cut_off``/``reconnect`` and ``lease``.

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
import nfs_hosts
from gluster_hosts import HostsUnavailable

ENGINES = ("glusterfs", "cephfs", "nfs", "nfs3")
NFS_ENGINES = nfs_hosts.ENGINES
_MODULES = {"glusterfs": gluster_hosts, "cephfs": ceph_hosts, "nfs": nfs_hosts, "nfs3": nfs_hosts}
LABELS = {"glusterfs": "GlusterFS", "cephfs": "CephFS", "nfs": "NFSv4.2", "nfs3": "NFSv3"}

__all__ = ["ENGINES", "LABELS", "NFS_ENGINES", "HostsUnavailable", "two_hosts", "unavailable_reason"]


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

    Raises HostsUnavailable (after cleaning up) when they cannot come up.
    NFS: outside its virtual machine this is the machine (its tests run
    inside it), inside the machine the hosts of that NFS version."""
    if engine in NFS_ENGINES:
        with nfs_hosts.two_hosts(root, engine) as hosts:
            yield hosts
        return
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

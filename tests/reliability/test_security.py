"""Secrets stay private: permissions, temporary files, stored keys, key
randomness, and confinement of credential directories.

- After every operation, even under umask 000, the registry file is 600 and
  the users and credential directories are 700.
- A temporary file of a save is never readable by group or others, at any
  moment: a watcher process looks while saves run, and a deterministic check
  looks at each temporary file as created and just before its rename.
- The registry file never holds a key in clear text.
- Keys have their format, never repeat, and their characters pass a
  chi-square test of uniformity.
- Ids of hand-made records cannot steer a change of permissions or a removal
  outside the users directory, and a link standing at a credential path is
  removed without touching what it points to.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import re
import stat
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from kelvra.mcp import mirrel

HANG_GUARD = 300
KEY_RE = re.compile(r"kelvra-mcp-[A-Za-z0-9]{32}")
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
BAD_ID = "无效的 MCP 用户 ID: "


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


def key_hash(key: str) -> str:
    return "sha256:" + hashlib.sha256(key.encode()).hexdigest()


@pytest.fixture
def umask_000():
    old = os.umask(0)
    try:
        yield
    finally:
        os.umask(old)


# ---- permissions after every operation ---------------------------------------------

MODES_UNDER_UMASK_000 = r"""
import json, os, stat, sys
from pathlib import Path
os.umask(0)
from kelvra.mcp.mirrel import MCPMirrel

base = Path(sys.argv[1])
report = []

def look(op, store):
    def m(p):
        return oct(stat.S_IMODE(p.lstat().st_mode))
    entry = {"op": op, "users_dir": m(store.users_dir),
             "temps": sorted(p.name for p in base.glob("mcp_users.tmp-*"))}
    if store.path.exists():
        entry["registry"] = m(store.path)
    entry["credential_dirs"] = {p.name: m(p) for p in sorted(store.users_dir.iterdir())}
    report.append(entry)

store = MCPMirrel(base)
look("construct", store)
a = store.add_user("a"); look("add a", store)
b = store.add_user("b"); look("add b", store)
store.rotate_api_key(a["user_id"]); look("rotate a", store)
os.chmod(store.credential_dir(b["user_id"]), 0o777)
store.verify_api_key(b["api_key"]); look("verify b (re-tightens 777)", store)
Path(store.credential_dir(b["user_id"])).rmdir()
store.verify_api_key(b["api_key"]); look("verify b (re-creates)", store)
store._ensure_credential_dir("u_0000beef"); look("ensure new", store)
os.chmod(store.users_dir, 0o777)
store = MCPMirrel(base); look("construct again (re-tightens users)", store)
store.remove_user(a["user_id"]); look("remove a", store)
store.remove_user(b["user_id"], keep_credentials=True); look("remove b, keep", store)
store._save([]); look("save", store)
store.path.chmod(0o666)
store._save([]); look("save over a widened file", store)
print(json.dumps(report))
"""


def test_modes_after_every_operation_under_umask_000(tmp_path):
    done = subprocess.run([sys.executable, "-c", MODES_UNDER_UMASK_000, str(tmp_path / "cfg")],
                          capture_output=True, text=True, timeout=HANG_GUARD)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    wrong = []
    for entry in report:
        if entry["users_dir"] != "0o700":
            wrong.append((entry["op"], "users", entry["users_dir"]))
        if entry.get("registry", "0o600") != "0o600":
            wrong.append((entry["op"], "registry", entry["registry"]))
        wrong += [(entry["op"], name, m) for name, m in entry["credential_dirs"].items() if m != "0o700"]
        if entry["temps"]:
            wrong.append((entry["op"], "temporary files left", entry["temps"]))
    assert not wrong, f"permissions not owner-only after: {wrong}"
    assert len(report) == 12 and "registry" in report[-1]


# ---- temporary files, at every moment ---------------------------------------------

SAVER = r"""
import os, sys
os.umask(0)
from kelvra.mcp.mirrel import MCPMirrel
store = MCPMirrel(sys.argv[1])
users = [{"user_id": "u_%08x" % i, "api_key_hash": "sha256:" + "0" * 64, "description": "x" * 200,
          "created_at": "t"} for i in range(200)]
print("ready", flush=True)
for _ in range(int(sys.argv[2])):
    store._save(users)
"""


def test_no_temporary_file_is_ever_readable_by_others_while_saves_run(tmp_path):
    base = tmp_path / "cfg"
    saver = subprocess.Popen([sys.executable, "-c", SAVER, str(base), "400"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert saver.stdout.readline() == "ready\n", saver.stderr.read()
    seen, exposed = 0, []
    while saver.poll() is None:
        try:
            names = [e.name for e in os.scandir(base) if e.name.startswith("mcp_users.tmp-")]
        except FileNotFoundError:
            continue
        for name in names:
            try:
                bits = stat.S_IMODE(os.lstat(base / name).st_mode)
            except FileNotFoundError:  # renamed in the meantime
                continue
            seen += 1
            if bits & 0o077:
                exposed.append((name, oct(bits)))
    _, err = saver.communicate(timeout=HANG_GUARD)
    assert saver.returncode == 0, err
    assert not exposed, f"temporary files readable by others: {exposed[:5]} ({len(exposed)} of {seen} looks)"
    assert mode(base / "mcp_users.json") == 0o600
    print(f"400 saves under umask 000 watched: {seen} looks at temporary files, none wider than 600")


def test_each_temporary_file_is_owner_only_as_created_and_before_rename(tmp_path, monkeypatch, umask_000):
    # The save creates and writes its temporary file natively, then calls
    # Path.chmod on it and Path.replace to rename it: both calls see the file
    # as it was created and written.
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    looks = []
    real_chmod, real_replace = Path.chmod, Path.replace

    def chmod(self, mode_, *args, **kwargs):
        if self.name.startswith("mcp_users.tmp-"):
            looks.append(("as created", mode(self)))
        return real_chmod(self, mode_, *args, **kwargs)

    def replace(self, target):
        if self.name.startswith("mcp_users.tmp-"):
            looks.append(("before rename", mode(self)))
        return real_replace(self, target)

    monkeypatch.setattr(Path, "chmod", chmod)
    monkeypatch.setattr(Path, "replace", replace)
    created = store.add_user("a")
    store.rotate_api_key(created["user_id"])
    store._save([{"x": 1}])
    store.remove_user("nobody")  # writes nothing
    store.path.chmod(0o644)
    store._save([])
    assert len(looks) == 2 * 4
    assert all(bits == 0o600 for _, bits in looks), looks
    assert mode(store.path) == 0o600


def test_a_link_planted_at_the_temporary_name_is_not_followed(tmp_path, monkeypatch):
    # Someone who can write the configuration directory (for instance one
    # created under a permissive umask) plants a link where the next save will
    # put its temporary file.  The save must not write through it, change the
    # bits of what it points to, or leave the registry a link.
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    store._save([])
    outside = tmp_path / "outside.txt"
    outside.write_text("precious")
    outside.chmod(0o644)

    class FixedClock:
        @staticmethod
        def time_ns():
            return 1234567890

    monkeypatch.setattr(mirrel, "time", FixedClock)
    (store.base_dir / "mcp_users.tmp-1234567890").symlink_to(outside)
    try:
        store._save([{"user_id": "u_00000001"}])
    except OSError:
        pass  # refusing to save is fine; writing through the link is not
    assert outside.read_text() == "precious", "the save wrote through a planted link"
    assert mode(outside) == 0o644, "the save changed the bits of a planted link's target"
    assert not store.path.is_symlink(), "the registry file is now a link"


# ---- no clear key on disk -----------------------------------------------------------


def test_registry_never_holds_a_clear_key(tmp_path):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    keys = []
    users = [store.add_user(f"user {i}") for i in range(20)]
    keys += [u["api_key"] for u in users]
    for u in users[:10]:
        for _ in range(3):
            keys.append(store.rotate_api_key(u["user_id"])["api_key"])
    for u in users[10:15]:
        store.remove_user(u["user_id"])
    for key in keys[:5]:
        store.verify_api_key("Bearer " + key)

    text = store.path.read_text(encoding="utf-8")
    assert "kelvra-mcp-" not in text
    assert not [k for k in keys if k[11:] in text], "a key's random part is in the registry file"
    for record in json.loads(text):
        assert re.fullmatch(r"sha256:[0-9a-f]{64}", record["api_key_hash"])
    assert store.lock_path.read_bytes() == b""
    # Nothing of the registry's own is written into credential directories.
    assert not [p for p in store.users_dir.rglob("*") if p.is_file()]


# ---- key format, uniqueness and uniformity -----------------------------------------


def chi_square_critical(df: int, z: float = 3.0902) -> float:
    """Upper critical value of chi-square with `df` degrees of freedom at the
    level whose normal quantile is z (3.0902: p = 0.001), Wilson-Hilferty."""
    h = 2.0 / (9.0 * df)
    return df * (1.0 - h + z * math.sqrt(h)) ** 3


def chi_square(counts: list[int]) -> float:
    expected = sum(counts) / len(counts)
    return sum((c - expected) ** 2 / expected for c in counts)


def uniformity(keys: list[str]) -> tuple[float, float, float, float]:
    """(statistic, critical) over all characters, and over characters by position."""
    overall = Counter(c for k in keys for c in k[11:])
    by_position = [Counter(k[11 + i] for k in keys) for i in range(32)]
    stat_all = chi_square([overall[c] for c in ALPHABET])
    stat_pos = sum(chi_square([pos[c] for c in ALPHABET]) for pos in by_position)
    return stat_all, chi_square_critical(61), stat_pos, chi_square_critical(32 * 61)


def test_generated_keys_have_the_format_never_repeat_and_are_uniform():
    count = 20_000
    keys = [mirrel.generate_api_key() for _ in range(count)]
    bad = [k for k in keys if not KEY_RE.fullmatch(k)]
    assert not bad, f"keys not of the form kelvra-mcp-<32 letters or digits>: {bad[:3]}"
    assert len(set(keys)) == count, "a key repeated"
    assert len({k[11:] for k in keys}) == count

    stat_all, crit_all, stat_pos, crit_pos = uniformity(keys)
    if stat_all > crit_all or stat_pos > crit_pos:
        # At p = 0.001 a fair generator fails one run in a thousand: a second,
        # independent sample must fail too before the generator is blamed.
        stat_all, crit_all, stat_pos, crit_pos = uniformity([mirrel.generate_api_key() for _ in range(count)])
    assert stat_all <= crit_all, (
        f"character counts over {count} keys: chi-square {stat_all:.1f} > {crit_all:.1f} (61 df, p = 0.001)"
    )
    assert stat_pos <= crit_pos, (
        f"characters by position over {count} keys: chi-square {stat_pos:.1f} > {crit_pos:.1f} (1952 df, p = 0.001)"
    )
    print(f"{count} keys: unique; chi-square {stat_all:.1f} (critical {crit_all:.1f}), "
          f"by position {stat_pos:.1f} (critical {crit_pos:.1f})")


def test_keys_handed_out_by_the_registry_have_the_format(tmp_path):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    added = [store.add_user() for _ in range(50)]
    rotated = [store.rotate_api_key(a["user_id"]) for a in added]
    keys = [r["api_key"] for r in added + rotated]
    assert all(KEY_RE.fullmatch(k) for k in keys)
    assert len(set(keys)) == len(keys)
    assert all(re.fullmatch(r"u_[0-9a-f]{8}", a["user_id"]) for a in added)
    assert len({a["user_id"] for a in added}) == len(added)


# ---- confinement of credential directories ------------------------------------------


@pytest.fixture
def outside(tmp_path):
    """A directory outside the registry with something in it, bits 755."""
    d = tmp_path / "outside"
    d.mkdir()
    (d / "keep.txt").write_text("keep")
    (d / "sub").mkdir()
    (d / "sub" / "deeper.txt").write_text("keep")
    d.chmod(0o755)
    return d


def survived(d: Path) -> bool:
    return (d / "keep.txt").read_text() == "keep" and (d / "sub" / "deeper.txt").exists() and mode(d) == 0o755


def hand_made(store, user_id, key):
    store.path.write_text(json.dumps([{"user_id": "u_00000001", "api_key_hash": "sha256:" + "1" * 64},
                                      {"user_id": user_id, "api_key_hash": key_hash(key)}]), encoding="utf-8")


def confining_ids(outside):
    return ["..", ".", "", "a/b", "../../outside", str(outside), "/", "x\0y", "users/../.."]


def test_hand_made_ids_cannot_steer_verification_outside(tmp_path, outside):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    base_bits = mode(store.base_dir)
    key = "kelvra-mcp-" + "K" * 32
    for user_id in confining_ids(outside):
        hand_made(store, user_id, key)
        with pytest.raises(ValueError) as raised:
            store.verify_api_key(key)
        assert str(raised.value) == BAD_ID + repr(user_id)
        assert survived(outside), f"id {user_id!r} reached outside"
        assert mode(store.base_dir) == base_bits, f"id {user_id!r} changed the bits of the configuration directory"
        assert sorted(p.name for p in store.users_dir.iterdir()) == []


def test_hand_made_ids_cannot_steer_removal_outside(tmp_path, outside):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    key = "kelvra-mcp-" + "K" * 32
    for user_id in confining_ids(outside):
        hand_made(store, user_id, key)
        with pytest.raises(ValueError) as raised:
            store.remove_user(user_id)
        assert str(raised.value) == BAD_ID + repr(user_id)
        # The record is gone (the save comes first); nothing else is.
        assert [r["user_id"] for r in json.loads(store.path.read_text())] == ["u_00000001"]
        assert survived(outside), f"id {user_id!r} reached outside"
        assert store.base_dir.is_dir() and store.users_dir.is_dir() and store.path.exists()
    with pytest.raises(ValueError):
        store._remove_credential_dir("..")
    with pytest.raises(ValueError):
        store._ensure_credential_dir(str(outside))
    assert survived(outside)


def test_link_at_a_credential_path_is_removed_not_followed(tmp_path, outside):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    user = store.add_user("linked")
    cred = store.credential_dir(user["user_id"])
    cred.rmdir()
    cred.symlink_to(outside, target_is_directory=True)
    assert store.remove_user(user["user_id"]) is True
    assert not cred.exists() and not cred.is_symlink()
    assert survived(outside)

    # A dangling link there is removed as well.
    user = store.add_user("dangling")
    cred = store.credential_dir(user["user_id"])
    cred.rmdir()
    cred.symlink_to(tmp_path / "nowhere")
    assert store.remove_user(user["user_id"]) is True
    assert not cred.is_symlink()


def test_links_inside_a_credential_directory_are_removed_not_followed(tmp_path, outside):
    store = mirrel.MCPMirrel(tmp_path / "cfg")
    user = store.add_user("links inside")
    cred = store.credential_dir(user["user_id"])
    (cred / ".hidden").write_text("x")
    (cred / "nested" / "deeper").mkdir(parents=True)
    (cred / "nested" / "deeper" / "state.json").write_text("{}")
    (cred / "to_dir").symlink_to(outside, target_is_directory=True)
    (cred / "nested" / "to_file").symlink_to(outside / "keep.txt")
    (cred / "dangling").symlink_to(tmp_path / "nowhere")
    assert store.remove_user(user["user_id"]) is True
    assert not cred.exists()
    assert survived(outside)

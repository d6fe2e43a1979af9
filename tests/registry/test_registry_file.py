"""The registry file and its write lock: construction, _load, _save, _locked."""

import fcntl
import json
import os
import pathlib
import stat
import subprocess
import sys
import textwrap
import types

import pytest

import kelvra
import kelvra.config


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def names(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir())


def temp_files(store):
    return [n for n in names(store.base_dir) if n.startswith("mcp_users.tmp-")]


# ---- constructor -------------------------------------------------------------

def test_constructor_creates_base_and_users_dirs_only(mirrel, tmp_path, umask):
    umask(0o022)
    base = tmp_path / "a" / "b" / "cfg"
    store = mirrel.MCPMirrel(base)
    assert list(vars(store)) == ["base_dir", "users_dir", "path", "lock_path"]
    assert store.base_dir == base
    assert store.users_dir == base / "users"
    assert store.path == base / "mcp_users.json"
    assert store.lock_path == base / ".mcp_users.lock"
    assert all(isinstance(v, pathlib.Path) for v in vars(store).values())
    assert names(base) == ["users"]
    assert mode(base) == mode(tmp_path / "a") == 0o755
    assert mode(base / "users") == 0o700


def test_constructor_leaves_base_bits_and_tightens_users_every_time(mirrel, tmp_path):
    base = tmp_path / "cfg"
    base.mkdir()
    base.chmod(0o751)
    (base / "users" / "u_1").mkdir(parents=True)
    (base / "users").chmod(0o777)
    mirrel.MCPMirrel(base)
    assert mode(base) == 0o751
    assert mode(base / "users") == 0o700
    (base / "users").chmod(0o755)
    mirrel.MCPMirrel(str(base))
    assert mode(base / "users") == 0o700
    assert names(base / "users") == ["u_1"]


def test_relative_base_dir_stays_relative(mirrel, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = mirrel.MCPMirrel("rel/cfg")
    assert store.base_dir == pathlib.Path("rel/cfg") and not store.base_dir.is_absolute()
    assert store.path == pathlib.Path("rel/cfg/mcp_users.json")
    assert store.lock_path == pathlib.Path("rel/cfg/.mcp_users.lock")
    assert (tmp_path / "rel" / "cfg" / "users").is_dir()
    store._save([1])
    assert json.loads((tmp_path / "rel" / "cfg" / "mcp_users.json").read_text()) == [1]
    # Resolved against the working directory of each operation.
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert store._load() == []


def test_tilde_is_not_expanded(mirrel, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    store = mirrel.MCPMirrel("~/cfg")
    assert store.base_dir == pathlib.Path("~/cfg")
    assert (tmp_path / "~" / "cfg" / "users").is_dir()
    assert names(home) == []


@pytest.mark.parametrize("config_dir_type", [str, pathlib.Path])
@pytest.mark.parametrize("args", [(), (None,), ("",), (0,)], ids=["omitted", "None", "empty", "zero"])
def test_falsy_base_dir_selects_config_dir(mirrel, tmp_path, monkeypatch, args, config_dir_type):
    config_dir = tmp_path / "home" / ".config" / "kelvra"
    monkeypatch.setattr(kelvra.config, "CONFIG_DIR", config_dir_type(config_dir))
    store = mirrel.MCPMirrel(*args)
    assert store.base_dir == config_dir and type(store.base_dir) is type(pathlib.Path())
    assert (config_dir / "users").is_dir()


def test_config_module_is_imported_on_every_construction(mirrel, tmp_path, monkeypatch):
    monkeypatch.setattr(kelvra, "config", kelvra.config)
    monkeypatch.delitem(sys.modules, "kelvra.config")
    mirrel.MCPMirrel(tmp_path / "cfg")
    assert "kelvra.config" in sys.modules
    # A loaded module is used as it is.
    fake = types.ModuleType("kelvra.config")
    fake.CONFIG_DIR = str(tmp_path / "fake")
    monkeypatch.setitem(sys.modules, "kelvra.config", fake)
    assert mirrel.MCPMirrel().base_dir == tmp_path / "fake"


@pytest.mark.parametrize("given", [False, True])
def test_missing_config_dir(mirrel, tmp_path, monkeypatch, given):
    monkeypatch.delattr(kelvra.config, "CONFIG_DIR")
    with pytest.raises(ImportError) as info:
        mirrel.MCPMirrel(tmp_path / "cfg" if given else None)
    assert str(info.value) == "cannot import name 'CONFIG_DIR'"
    assert names(tmp_path) == []


def test_unimportable_config_module(mirrel, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "kelvra.config", None)
    with pytest.raises(ModuleNotFoundError):
        mirrel.MCPMirrel(tmp_path / "cfg")
    assert names(tmp_path) == []


def test_constructor_failures_propagate(mirrel, tmp_path):
    with pytest.raises(TypeError):
        mirrel.MCPMirrel(5)
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError):
        mirrel.MCPMirrel(tmp_path / "file")


def test_constructor_uses_the_module_path_class(mirrel, tmp_path, monkeypatch):
    class MyPath(pathlib.Path):
        pass

    monkeypatch.setattr(mirrel, "Path", MyPath)
    store = mirrel.MCPMirrel(str(tmp_path / "cfg"))
    assert type(store.base_dir) is MyPath and type(store.path) is MyPath


# ---- _load -------------------------------------------------------------------

def test_load_without_registry_file(store):
    first, second = store._load(), store._load()
    assert first == [] and type(first) is list and first is not second
    assert names(store.base_dir) == ["users"]


@pytest.mark.parametrize("text, expected", [
    ("[]", []),
    ('  [1, "x", null, true, [2], {"a": {"b": 1.5}}]\n', [1, "x", None, True, [2], {"a": {"b": 1.5}}]),
    ('[{"user_id": "u_1", "description": "中文", "extra": 1}]',
     [{"user_id": "u_1", "description": "中文", "extra": 1}]),
])
def test_load_returns_the_array_as_parsed(store, text, expected):
    store.path.write_text(text, encoding="utf-8")
    assert store._load() == expected
    assert names(store.base_dir) == ["mcp_users.json", "users"]


@pytest.mark.parametrize("text", ["{}", '"[]"', "null", "1"])
def test_load_refuses_a_non_array(store, text):
    store.path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as info:
        store._load()
    assert type(info.value) is ValueError
    assert str(info.value) == "MCP 用户注册表必须是数组: " + str(store.path)
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert not info.value.__suppress_context__


@pytest.mark.parametrize("text", ["", "[1,", "[1] x", "\ufeff[]", "nope"], ids=["empty", "truncated", "trailing", "bom", "word"])
def test_load_reports_corrupt_json(store, text):
    store.path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as info:
        store._load()
    assert type(info.value) is ValueError
    assert str(info.value) == "MCP 用户注册表 JSON 损坏: " + str(store.path)
    assert type(info.value.__cause__) is json.JSONDecodeError
    assert info.value.__suppress_context__


def test_load_passes_other_errors_through(store):
    store.path.write_bytes(b'["\xff\xfe"]')
    with pytest.raises(UnicodeDecodeError):
        store._load()
    store.path.unlink()
    store.path.mkdir()
    with pytest.raises(IsADirectoryError):
        store._load()


def test_load_matches_decode_errors_of_the_module_json(mirrel, store, monkeypatch):
    class OwnDecodeError(Exception):
        pass

    class FakeJson:
        JSONDecodeError = OwnDecodeError
        error = OwnDecodeError("own")

        @classmethod
        def loads(cls, text):
            raise cls.error

    store.path.write_text("[]", encoding="utf-8")
    monkeypatch.setattr(mirrel, "json", FakeJson)
    with pytest.raises(ValueError, match="JSON 损坏") as info:
        store._load()
    assert info.value.__cause__ is FakeJson.error

    # A real decoding error no longer matches and passes through unchanged.
    FakeJson.error = json.JSONDecodeError("real", "doc", 0)
    with pytest.raises(json.JSONDecodeError) as info:
        store._load()
    assert info.value is FakeJson.error


def test_paths_are_read_from_the_instance_at_each_use(store, tmp_path):
    store.path = tmp_path / "other.json"
    store._save([1])
    assert store._load() == [1]
    assert json.loads((tmp_path / "other.json").read_text()) == [1]
    assert not (store.base_dir / "mcp_users.json").exists()


# ---- _save -------------------------------------------------------------------

@pytest.mark.parametrize("users", [
    [],
    [{}],
    [{"user_id": "u_0a1b2c3d", "api_key_hash": "sha256:" + "0" * 64, "description": "运营团队 · 测试",
      "created_at": "2026-12-16T08:00:00+00:00"}],
    [{"z": 1, "a": [1, {"b": None, "c": [True, False, 1.5, -2]}], "m": {"n": {"o": []}}}, "x", 3, None, []],
    [{"emoji": "🔑", "quote": "\"\\\n\t", "ctrl": "\x00"}],
])
def test_save_writes_the_exact_serialisation(store, users):
    assert store._save(users) is None
    assert store.path.read_bytes() == json.dumps(users, ensure_ascii=False, indent=2).encode("utf-8")
    assert store._load() == users
    assert temp_files(store) == []
    assert mode(store.path) == 0o600


def test_save_layout_by_example(store):
    store._save([])
    assert store.path.read_bytes() == b"[]"
    store._save([{"description": "中文", "n": [1]}])
    assert store.path.read_bytes() == (
        '[\n  {\n    "description": "中文",\n    "n": [\n      1\n    ]\n  }\n]'.encode("utf-8"))


@pytest.mark.parametrize("mask", [0o000, 0o022, 0o077])
def test_save_bits_and_temporary_file_under_any_umask(store, monkeypatch, umask, mask):
    store.path.write_text("[]")
    store.path.chmod(0o644)
    umask(mask)
    seen = []
    real_replace = pathlib.Path.replace

    def spy(self, target):
        seen.append((self.name, self.parent, mode(self), self.read_bytes(), target))
        return real_replace(self, target)

    monkeypatch.setattr(pathlib.Path, "replace", spy)
    store._save([{"d": "值"}])
    [(name, parent, bits, content, target)] = seen
    assert name.startswith("mcp_users.tmp-") and name[len("mcp_users.tmp-"):].isdigit()
    assert parent == store.base_dir and target == store.path
    assert bits == 0o600
    assert content == store.path.read_bytes()
    assert mode(store.path) == 0o600
    assert temp_files(store) == []


def _refuse(self, *args):
    raise FAILURE


def _remove_then_refuse(self, *args):
    # The temporary file is already gone: its removal fails, quietly.
    os.unlink(self)
    raise FAILURE


FAILURE = PermissionError(13, "refused")
FAILURE.__cause__ = KeyError("root cause")


@pytest.mark.parametrize("step, behaviour", [
    ("chmod", _refuse),
    ("replace", _refuse),
    ("replace", _remove_then_refuse),
], ids=["chmod", "replace", "replace-after-temporary-gone"])
def test_failed_save_removes_its_temporary_file(mirrel, store, monkeypatch, step, behaviour):
    store._save([1])
    monkeypatch.setattr(mirrel, "time", types.SimpleNamespace(time_ns=lambda: 1234567890123456789))
    real_step = getattr(pathlib.Path, step)
    seen = []

    def failing(self, *args):
        if self.name.startswith("mcp_users.tmp-"):
            seen.append((self.name, self.read_bytes()))
            behaviour(self, *args)
        return real_step(self, *args)

    monkeypatch.setattr(pathlib.Path, step, failing)
    with pytest.raises(PermissionError) as info:
        store._save([2])
    # The original error, unchanged: same object, errno, message and cause.
    assert info.value is FAILURE
    assert (info.value.errno, info.value.strerror) == (13, "refused")
    assert type(info.value.__cause__) is KeyError
    assert seen == [("mcp_users.tmp-1234567890123456789", b"[\n  2\n]")]
    assert temp_files(store) == []
    assert store.path.read_bytes() == b"[\n  1\n]"
    monkeypatch.setattr(pathlib.Path, step, real_step)
    store._save([2])
    assert store.path.read_bytes() == b"[\n  2\n]" and temp_files(store) == []


def _circular():
    users = []
    users.append(users)
    return users


@pytest.mark.parametrize("users, error", [([object()], TypeError), ([{"k": {1, 2}}], TypeError),
                                          (_circular(), ValueError)], ids=["object", "set", "circular"])
def test_unserialisable_list_touches_nothing(store, users, error):
    store._save([{"user_id": "u_1"}])
    before = store.path.read_bytes()
    with pytest.raises(error):
        store._save(users)
    assert store.path.read_bytes() == before
    assert names(store.base_dir) == ["mcp_users.json", "users"]


def test_text_that_cannot_be_encoded_leaves_the_registry(store):
    store._save([1])
    with pytest.raises(UnicodeEncodeError):
        store._save(["\ud800"])
    assert store.path.read_bytes() == b"[\n  1\n]"


def test_unserialisable_list_creates_no_registry(store):
    with pytest.raises(TypeError):
        store._save([object()])
    assert names(store.base_dir) == ["users"]


def test_save_uses_the_module_json(mirrel, store, monkeypatch):
    calls = []

    def dumps(users, **kwargs):
        calls.append((users, kwargs))
        return "custom"

    monkeypatch.setattr(mirrel, "json", types.SimpleNamespace(dumps=dumps))
    users = [1]
    store._save(users)
    assert store.path.read_bytes() == b"custom"
    assert calls == [(users, {"ensure_ascii": False, "indent": 2})] and calls[0][0] is users


# ---- _locked -----------------------------------------------------------------

def lock_is_free(path):
    """Probe the lock through a separate open file, without waiting."""
    with open(path) as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


def open_fds(path):
    target = os.path.realpath(path)
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                fds.append(fd)
        except OSError:
            pass
    return fds


def test_lock_file_created_empty_and_kept(store, umask):
    umask(0o022)
    assert not store.lock_path.exists()
    with store._locked() as value:
        assert value is None
        assert store.lock_path.read_bytes() == b""
        assert not lock_is_free(store.lock_path)
        assert len(open_fds(store.lock_path)) == 1
    assert lock_is_free(store.lock_path)
    assert open_fds(store.lock_path) == []
    assert store.lock_path.read_bytes() == b""
    assert mode(store.lock_path) == 0o644
    assert names(store.base_dir) == [".mcp_users.lock", "users"]


def test_existing_lock_file_is_truncated_and_keeps_its_bits(store):
    store.lock_path.write_text("left over")
    store.lock_path.chmod(0o640)
    with store._locked():
        pass
    assert store.lock_path.read_bytes() == b""
    assert mode(store.lock_path) == 0o640


@pytest.mark.parametrize("error", [ValueError("inside"), KeyboardInterrupt(), StopIteration("stop")],
                         ids=["ValueError", "KeyboardInterrupt", "StopIteration"])
def test_exception_in_block_propagates_unchanged(store, error):
    with pytest.raises(type(error)) as info:
        with store._locked():
            raise error
    assert info.value is error
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert lock_is_free(store.lock_path)
    assert open_fds(store.lock_path) == []
    with store._locked():  # a second entry does not block
        assert not lock_is_free(store.lock_path)
    assert lock_is_free(store.lock_path)


def test_entries_of_two_instances_exclude_each_other(mirrel, store):
    other = mirrel.MCPMirrel(store.base_dir)
    with other._locked():
        assert not lock_is_free(store.lock_path)
    with store._locked():
        assert not lock_is_free(other.lock_path)


def test_lock_excludes_another_process(store, run_python, tmp_path):
    code = textwrap.dedent("""
        import sys
        import kelvra.mcp.mirrel as m
        store = m.MCPMirrel(sys.argv[1])
        with store._locked():
            print("held", flush=True)
            sys.stdin.readline()
        print("released", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code, str(store.base_dir)], cwd=tmp_path,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "held\n"
        assert not lock_is_free(store.lock_path)
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline() == "released\n"
    finally:
        child.stdin.close()
        assert child.wait() == 0
    assert lock_is_free(store.lock_path)

    probe = f"""
        import fcntl
        with open({str(store.lock_path)!r}) as f:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                print("free")
            except BlockingIOError:
                print("busy")
    """
    with store._locked():
        assert run_python(probe).stdout == "busy\n"
    assert run_python(probe).stdout == "free\n"


class RecordingFcntl:
    LOCK_EX = "EX"
    LOCK_UN = "UN"

    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on

    def flock(self, f, operation):
        self.calls.append((f, operation, f.closed))
        if operation == self.fail_on:
            raise OSError(f"flock {operation} failed")


@pytest.mark.parametrize("at_entry, at_exit, expected", [
    (True, True, ["EX", "UN"]),
    (False, False, []),
    (True, False, ["EX"]),
    (False, True, ["UN"]),
])
def test_flock_follows_the_module_flag_at_each_step(mirrel, store, monkeypatch, at_entry, at_exit, expected):
    fake = RecordingFcntl()
    monkeypatch.setattr(mirrel, "fcntl", fake)
    monkeypatch.setattr(mirrel, "_FCNTL_AVAILABLE", at_entry)
    with store._locked():
        monkeypatch.setattr(mirrel, "_FCNTL_AVAILABLE", at_exit)
    assert [op for _, op, _ in fake.calls] == expected
    for f, _, closed_then in fake.calls:
        assert f.name == str(store.lock_path) and f.mode == "w"
        assert not closed_then and f.closed
    assert store.lock_path.exists()
    assert open_fds(store.lock_path) == []


def test_load_and_save_take_no_lock(mirrel, store, monkeypatch):
    fake = RecordingFcntl()
    monkeypatch.setattr(mirrel, "fcntl", fake)
    store._save([1])
    assert store._load() == [1]
    assert fake.calls == [] and not store.lock_path.exists()


def test_without_fcntl_flag_nothing_is_locked(mirrel, store, monkeypatch):
    monkeypatch.setattr(mirrel, "_FCNTL_AVAILABLE", False)
    with store._locked():
        assert lock_is_free(store.lock_path)
        assert len(open_fds(store.lock_path)) == 1
    assert open_fds(store.lock_path) == []


def test_failed_flock_closes_the_file_before_the_block(mirrel, store, monkeypatch):
    monkeypatch.setattr(mirrel, "fcntl", RecordingFcntl(fail_on="EX"))
    ran = []
    with pytest.raises(OSError, match="flock EX failed"):
        with store._locked():
            ran.append(1)
    assert ran == [] and open_fds(store.lock_path) == []


def test_failed_unlock_replaces_the_block_error(mirrel, store, monkeypatch):
    monkeypatch.setattr(mirrel, "fcntl", RecordingFcntl(fail_on="UN"))
    with pytest.raises(OSError, match="flock UN failed") as info:
        with store._locked():
            raise KeyError("block")
    assert isinstance(info.value.__context__, KeyError)
    assert open_fds(store.lock_path) == []


def lock_generator(mirrel, store):
    return vars(mirrel.MCPMirrel)["_locked"].__wrapped__(store)


def test_generator_runs_to_completion(mirrel, store):
    gen = lock_generator(mirrel, store)
    assert iter(gen) is gen
    assert not store.lock_path.exists()  # nothing runs before the first step
    assert next(gen) is None
    assert not lock_is_free(store.lock_path)
    with pytest.raises(StopIteration):
        next(gen)
    assert lock_is_free(store.lock_path) and open_fds(store.lock_path) == []
    with pytest.raises(StopIteration):
        gen.send(None)


def test_generator_throw(mirrel, store):
    gen = lock_generator(mirrel, store)
    next(gen)
    error = LookupError("thrown")
    with pytest.raises(LookupError) as info:
        gen.throw(error)
    assert info.value is error
    assert lock_is_free(store.lock_path) and open_fds(store.lock_path) == []
    with pytest.raises(StopIteration):
        next(gen)
    with pytest.raises(KeyError):  # an ended generator re-raises what is thrown in
        gen.throw(KeyError("late"))


def test_generator_throw_before_start_runs_nothing(mirrel, store):
    gen = lock_generator(mirrel, store)
    with pytest.raises(KeyError):
        gen.throw(KeyError("early"))
    assert not store.lock_path.exists()
    with pytest.raises(StopIteration):
        next(gen)


def test_generator_close(mirrel, store):
    fresh = lock_generator(mirrel, store)
    assert fresh.close() is None
    with pytest.raises(StopIteration):
        next(fresh)
    assert not store.lock_path.exists()

    gen = lock_generator(mirrel, store)
    next(gen)
    assert gen.close() is None
    assert lock_is_free(store.lock_path) and open_fds(store.lock_path) == []
    assert gen.close() is None
    with pytest.raises(StopIteration):
        next(gen)


def test_generator_send_and_release_on_collection(mirrel, store):
    gen = lock_generator(mirrel, store)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        gen.send(1)
    gen = lock_generator(mirrel, store)
    assert gen.send(None) is None
    with pytest.raises(StopIteration):
        gen.send("ignored")
    assert lock_is_free(store.lock_path)

    gen = lock_generator(mirrel, store)
    next(gen)
    assert not lock_is_free(store.lock_path)
    del gen
    assert lock_is_free(store.lock_path) and open_fds(store.lock_path) == []

"""The module as a whole: namespace, introspection, calling conventions,
late binding of module names and the once-per-process module object."""

import builtins
import contextlib
import ctypes
import dataclasses
import datetime
import hashlib
import hmac
import importlib
import importlib.machinery
import inspect
import json
import pathlib
import secrets
import stat
import string
import sys
import time
import typing

import pytest

MODULE_NAMES = [
    "contextlib", "hashlib", "hmac", "json", "secrets", "stat", "time",
    "dataclass", "datetime", "timezone", "Path", "ascii_letters", "digits", "Iterator",
    "fcntl", "_FCNTL_AVAILABLE", "API_KEY_PREFIX", "API_KEY_RANDOM_LENGTH",
    "generate_api_key", "MCPUser", "MCPMirrel",
]

METHOD_NAMES = [
    "__init__", "list_users", "add_user", "remove_user", "rotate_api_key", "verify_api_key",
    "credential_dir", "normalize_api_key", "hash_api_key", "_load", "_save", "_locked",
    "_ensure_credential_dir", "_remove_credential_dir", "_new_user_id", "_new_api_key",
]

MODULE_DOC = (
    "MCP 多用户注册表。\n"
    "\n"
    "本模块负责管理 `~/.config/kelvra/mcp_users.json`，为团队共享 MCP Server\n"
    "提供 API Key 到独立凭证目录的映射。注册表只保存 API Key 哈希，原始 Key\n"
    "仅在创建或轮换时展示一次。\n"
)

GENERATE_DOC = (
    "生成固定格式的高熵 API Key（模块级公共接口）。\n"
    "\n"
    "    格式：kelvra-mcp-<32位随机字母数字>\n"
    "    供 server 和 MCPMirrel 共用，避免重复实现。\n"
    "\n"
    "    Returns:\n"
    "        高熵 API Key 字符串\n"
    "    "
)


def test_namespace_binds_the_names_in_order(mirrel):
    names = [k for k in vars(mirrel) if not (k.startswith("__") and k.endswith("__"))]
    assert names == MODULE_NAMES
    assert not hasattr(mirrel, "__all__")


def test_namespace_values(mirrel):
    for name, module in [("contextlib", contextlib), ("hashlib", hashlib), ("hmac", hmac),
                         ("json", json), ("secrets", secrets), ("stat", stat), ("time", time)]:
        assert getattr(mirrel, name) is module
    assert mirrel.dataclass is dataclasses.dataclass
    assert mirrel.datetime is datetime.datetime
    assert mirrel.timezone is datetime.timezone
    assert mirrel.Path is pathlib.Path
    assert mirrel.ascii_letters == string.ascii_letters
    assert mirrel.digits == string.digits
    assert mirrel.Iterator is typing.Iterator
    assert mirrel.fcntl is importlib.import_module("fcntl")
    assert mirrel._FCNTL_AVAILABLE is True
    assert mirrel.API_KEY_PREFIX == "kelvra-mcp-" and type(mirrel.API_KEY_PREFIX) is str
    assert mirrel.API_KEY_RANDOM_LENGTH == 32 and type(mirrel.API_KEY_RANDOM_LENGTH) is int


def test_module_identity(mirrel):
    assert mirrel.__name__ == "kelvra.mcp.mirrel"
    assert mirrel.__doc__ == MODULE_DOC
    assert mirrel.__package__ == "kelvra.mcp"
    assert isinstance(mirrel.__loader__, importlib.machinery.ExtensionFileLoader)
    assert mirrel.__spec__.name == "kelvra.mcp.mirrel"
    assert mirrel.__file__ == mirrel.__spec__.origin
    assert importlib.import_module("kelvra.mcp").mirrel is mirrel


# ---- introspection --------------------------------------------------------

# owner, name, doc, annotations, __defaults__, __kwdefaults__, signature text
FUNCTIONS = [
    (None, "generate_api_key", GENERATE_DOC, {"return": "str"}, None, None, "() -> 'str'"),
    ("MCPUser", "to_dict", "转换为对外展示的 JSON 结构，不包含 API Key 哈希。", {"return": "dict"},
     None, None, "(self) -> 'dict'"),
    ("MCPMirrel", "__init__", None, {"base_dir": "Path | None"}, (None,), None,
     "(self, base_dir: 'Path | None' = None)"),
    ("MCPMirrel", "list_users", "列出所有 MCP 用户，不返回 API Key 哈希。", {"return": "list[MCPUser]"},
     None, None, "(self) -> 'list[MCPUser]'"),
    ("MCPMirrel", "add_user", "创建 MCP 用户，并返回只展示一次的明文 API Key。",
     {"description": "str", "return": "dict"}, ("",), None,
     "(self, description: 'str' = '') -> 'dict'"),
    ("MCPMirrel", "remove_user", "删除 MCP 用户，默认同步删除该用户的隔离凭证目录。",
     {"user_id": "str", "keep_credentials": "bool", "return": "bool"}, None, {"keep_credentials": False},
     "(self, user_id: 'str', *, keep_credentials: 'bool' = False) -> 'bool'"),
    ("MCPMirrel", "rotate_api_key", "轮换指定用户的 API Key，返回新 Key 明文。",
     {"user_id": "str", "return": "dict"}, None, None, "(self, user_id: 'str') -> 'dict'"),
    ("MCPMirrel", "verify_api_key", "校验 API Key，成功时返回对应 MCP 用户。",
     {"api_key": "str | None", "return": "MCPUser | None"}, None, None,
     "(self, api_key: 'str | None') -> 'MCPUser | None'"),
    ("MCPMirrel", "credential_dir", "返回指定用户的凭证隔离目录。", {"user_id": "str", "return": "Path"},
     None, None, "(self, user_id: 'str') -> 'Path'"),
    ("MCPMirrel", "normalize_api_key", "兼容 Bearer 头与纯 API Key 两种输入。",
     {"raw": "str", "return": "str"}, None, None, "(cls, raw: 'str') -> 'str'"),
    ("MCPMirrel", "hash_api_key", "计算 API Key 的 SHA256 哈希。", {"api_key": "str", "return": "str"},
     None, None, "(cls, api_key: 'str') -> 'str'"),
    ("MCPMirrel", "_load", "读取用户注册表，文件不存在时返回空列表。", {"return": "list[dict]"},
     None, None, "(self) -> 'list[dict]'"),
    ("MCPMirrel", "_save", "原子写入用户注册表，避免并发写导致 JSON 损坏。",
     {"users": "list[dict]", "return": "None"}, None, None, "(self, users: 'list[dict]') -> 'None'"),
    ("MCPMirrel", "_locked", "写操作文件锁；Windows 无 fcntl 时退化为单进程锁语义。",
     {"return": "Iterator[None]"}, None, None, "(self) -> 'Iterator[None]'"),
    ("MCPMirrel", "_ensure_credential_dir", "创建并收紧用户凭证目录权限。",
     {"user_id": "str", "return": "None"}, None, None, "(self, user_id: 'str') -> 'None'"),
    ("MCPMirrel", "_remove_credential_dir", "删除用户凭证目录，避免残留可复用登录态。",
     {"user_id": "str", "return": "None"}, None, None, "(self, user_id: 'str') -> 'None'"),
    ("MCPMirrel", "_new_user_id", "生成不冲突的短用户 ID。", {"users": "list[dict]", "return": "str"},
     None, None, "(self, users: 'list[dict]') -> 'str'"),
    ("MCPMirrel", "_new_api_key", "生成固定前缀的高熵 API Key（委托给模块级 generate_api_key）。",
     {"return": "str"}, None, None, "(self) -> 'str'"),
]


@pytest.mark.parametrize("owner, name, doc, annotations, defaults, kwdefaults, signature", FUNCTIONS,
                         ids=[f"{o or 'module'}.{n}" for o, n, *_ in FUNCTIONS])
def test_function_introspection(mirrel, owner, name, doc, annotations, defaults, kwdefaults, signature):
    raw = vars(getattr(mirrel, owner) if owner else mirrel)[name]
    if isinstance(raw, classmethod):
        raw = raw.__func__
    # _locked is the contextmanager wrapper; the generator function sits behind it.
    targets = [raw, raw.__wrapped__] if hasattr(raw, "__wrapped__") else [raw]
    for f in targets:
        assert f.__name__ == name
        assert f.__qualname__ == (f"{owner}.{name}" if owner else name)
        assert f.__module__ == "kelvra.mcp.mirrel"
        assert f.__doc__ == doc
        assert f.__annotations__ == annotations
        assert list(f.__annotations__) == list(annotations)
        assert all(type(v) is str for v in f.__annotations__.values())
        assert f.__defaults__ == defaults
        assert f.__kwdefaults__ == kwdefaults
        assert str(inspect.signature(f)) == signature


needs_annotate = pytest.mark.skipif(sys.version_info < (3, 14), reason="__annotate__ and annotationlib came with 3.14")


@needs_annotate
@pytest.mark.parametrize("owner, name, annotations", [(o, n, a) for o, n, _, a, *_ in FUNCTIONS],
                         ids=[f"{o or 'module'}.{n}" for o, n, *_ in FUNCTIONS])
def test_annotations_in_every_format(mirrel, owner, name, annotations):
    import annotationlib

    raw = vars(getattr(mirrel, owner) if owner else mirrel)[name]
    f = raw.__func__ if isinstance(raw, classmethod) else getattr(raw, "__wrapped__", raw)
    assert f.__annotate__ is f.__annotate__
    for fmt in (annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
        assert f.__annotate__(fmt) == annotations
        assert annotationlib.get_annotations(f, format=fmt) == annotations
        # The contextmanager wrapper of _locked holds what functools.wraps copied.
        assert annotationlib.get_annotations(raw, format=fmt) == annotations
    with pytest.raises(NotImplementedError):
        f.__annotate__(annotationlib.Format.VALUE_WITH_FAKE_GLOBALS)


@needs_annotate
def test_annotate_assignment_as_for_an_interpreter_function(mirrel):
    def add_user(self, description: "str" = "") -> "dict":
        pass

    def outcomes(f):
        seen = [callable(f.__annotate__), f.__annotate__(1) == f.__annotations__]
        f.__annotations__ = {"x": "int"}
        seen += [f.__annotate__, f.__annotations__]
        f.__annotate__ = lambda fmt: {"y": "bytes"}
        seen.append(f.__annotations__)
        f.__annotate__ = None
        seen.append(f.__annotations__)
        for change in ("del f.__annotate__", "f.__annotate__ = 1", "f.__annotate__ = lambda fmt: 5; f.__annotations__"):
            try:
                exec(change)
            except TypeError as exc:
                seen.append(str(exc))
        f.__annotations__ = None
        seen += [f.__annotate__, f.__annotations__]
        return seen

    native = mirrel.MCPMirrel.add_user
    own = native.__annotate__
    try:
        assert outcomes(native) == outcomes(add_user)
    finally:
        native.__annotate__ = own  # back to the annotations as defined
    assert native.__annotations__ == {"description": "str", "return": "dict"}


def test_lock_generator_state_as_an_interpreter_generator(mirrel, store):
    # gi_state (3.15+) is what inspect.getgeneratorstate() reads; neither has it before.
    def plain():
        yield

    def states(gen):
        seen = [getattr(gen, "gi_state", None)]
        next(gen)
        seen.append(getattr(gen, "gi_state", None))
        gen.close()
        return seen + [getattr(gen, "gi_state", None)]

    lock = vars(mirrel.MCPMirrel)["_locked"].__wrapped__(store)
    assert states(lock) == states(plain())
    if sys.version_info >= (3, 15):
        assert states(vars(mirrel.MCPMirrel)["_locked"].__wrapped__(store)) == \
            [inspect.GEN_CREATED, inspect.GEN_SUSPENDED, inspect.GEN_CLOSED]


def test_signatures_as_callers_see_them(mirrel, store):
    assert str(inspect.signature(mirrel.MCPMirrel)) == "(base_dir: 'Path | None' = None)"
    assert str(inspect.signature(store.remove_user)) == \
        "(user_id: 'str', *, keep_credentials: 'bool' = False) -> 'bool'"
    assert str(inspect.signature(store._locked)) == "() -> 'Iterator[None]'"
    for target in (mirrel.MCPMirrel, store):
        assert str(inspect.signature(target.normalize_api_key)) == "(raw: 'str') -> 'str'"
        assert str(inspect.signature(target.hash_api_key)) == "(api_key: 'str') -> 'str'"


def test_class_mcpmirrel_shape(mirrel, store):
    cls = mirrel.MCPMirrel
    assert cls.__bases__ == (object,)
    assert cls.__qualname__ == cls.__name__ == "MCPMirrel"
    assert cls.__module__ == "kelvra.mcp.mirrel"
    assert cls.__doc__ == "MCP 用户注册表管理器。"
    assert [k for k in vars(cls) if k not in ("__module__", "__doc__", "__dict__", "__weakref__")] == METHOD_NAMES
    assert isinstance(vars(cls)["normalize_api_key"], classmethod)
    assert isinstance(vars(cls)["hash_api_key"], classmethod)
    assert isinstance(store._locked(), contextlib.AbstractContextManager)
    assert inspect.isgeneratorfunction(vars(cls)["_locked"].__wrapped__)
    for name in METHOD_NAMES:
        if name != "_locked":
            assert not inspect.isgeneratorfunction(getattr(cls, name))
            assert not inspect.iscoroutinefunction(getattr(cls, name))
    assert list(vars(store)) == ["base_dir", "users_dir", "path", "lock_path"]
    store.extra = 1  # ordinary instance dictionary, no slots
    assert vars(store)["extra"] == 1


def test_bound_and_plain_lookup(mirrel, store):
    cls = mirrel.MCPMirrel
    for name in METHOD_NAMES:
        if name in ("normalize_api_key", "hash_api_key"):
            for target in (cls, store):
                bound = getattr(target, name)
                assert bound.__self__ is cls
                assert bound.__func__ is vars(cls)[name].__func__
        else:
            plain = getattr(cls, name)
            assert plain is vars(cls)[name]
            bound = getattr(store, name)
            assert bound.__self__ is store and bound.__func__ is plain
    user_cls = mirrel.MCPUser
    assert user_cls.to_dict is vars(user_cls)["to_dict"]


def test_classmethods_work_on_class_and_instance(mirrel, store):
    assert mirrel.MCPMirrel.normalize_api_key(" k ") == store.normalize_api_key(raw=" k ") == "k"
    plain_hash = vars(mirrel.MCPMirrel)["hash_api_key"].__func__
    assert plain_hash(cls=None, api_key="") == store.hash_api_key("") == mirrel.MCPMirrel.hash_api_key("")


def test_first_parameter_binds_by_keyword(mirrel, store, tmp_path):
    cls = mirrel.MCPMirrel
    assert cls._save(self=store, users=[1]) is None
    assert cls._load(self=store) == [1]
    other = cls.__new__(cls)
    assert cls.__init__(self=other, base_dir=tmp_path / "other") is None
    assert other.base_dir == tmp_path / "other"


def test_mcpuser_shape(mirrel):
    user = mirrel.MCPUser
    assert user.__bases__ == (object,)
    assert user.__qualname__ == "MCPUser" and user.__module__ == "kelvra.mcp.mirrel"
    assert user.__doc__ == "MCP 用户记录，包含凭证隔离目录。"
    assert user.__annotations__ == {
        "user_id": "str", "description": "str", "created_at": "str", "credential_dir": "Path"}
    fields = dataclasses.fields(user)
    assert [f.name for f in fields] == ["user_id", "description", "created_at", "credential_dir"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert user.__match_args__ == ("user_id", "description", "created_at", "credential_dir")

    @dataclasses.dataclass(frozen=True)
    class Reference:
        pass

    assert repr(user.__dataclass_params__) == repr(Reference.__dataclass_params__)
    assert str(inspect.signature(user)) == \
        "(user_id: 'str', description: 'str', created_at: 'str', credential_dir: 'Path') -> None"
    u = user("u_1", "d", "t", pathlib.Path("x"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        u.user_id = "u_2"


# ---- calling conventions ---------------------------------------------------

class SubStr(str):
    pass


class SubList(list):
    pass


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]


def vectorcall(func, args, kwargs):
    """Call through the C API with arbitrary keyword names (the interpreter
    refuses non-text names before they could reach the callee otherwise)."""
    values = list(args) + list(kwargs.values())
    array = (ctypes.py_object * max(len(values), 1))(*values)
    return _vectorcall(func, array, len(args), tuple(kwargs) or None)


# (id, call, message, a note about subclasses is attached)
CALL_ERRORS = [
    ("exactly-too-many", lambda m, s: s.remove_user("u_1", True),
     "remove_user() takes exactly 2 positional arguments (3 given)", False),
    ("exactly-none-given", lambda m, s: m.MCPMirrel.list_users(),
     "list_users() takes exactly 1 positional argument (0 given)", False),
    ("exactly-missing-after-keywords", lambda m, s: s.remove_user(keep_credentials=True),
     "remove_user() takes exactly 2 positional arguments (1 given)", False),
    ("exactly-counts-filled-keywords", lambda m, s: m.MCPMirrel.remove_user(self=s),
     "remove_user() takes exactly 2 positional arguments (1 given)", False),
    ("exactly-first-missing", lambda m, s: m.MCPMirrel.remove_user(user_id="u_1"),
     "remove_user() takes exactly 2 positional arguments (0 given)", False),
    ("exactly-classmethod", lambda m, s: m.MCPMirrel.hash_api_key("a", "b"),
     "hash_api_key() takes exactly 2 positional arguments (3 given)", False),
    ("at-most", lambda m, s: m.MCPMirrel(1, 2),
     "__init__() takes at most 2 positional arguments (3 given)", False),
    ("at-most-add-user", lambda m, s: s.add_user("a", "b"),
     "add_user() takes at most 2 positional arguments (3 given)", False),
    ("at-least", lambda m, s: m.MCPMirrel.add_user(),
     "add_user() takes at least 1 positional argument (0 given)", False),
    ("at-least-with-keywords", lambda m, s: m.MCPMirrel.__init__(base_dir="x"),
     "__init__() takes at least 1 positional argument (0 given)", False),
    ("unexpected-keyword", lambda m, s: s.credential_dir(user_id="u_1", foo=1),
     "credential_dir() got an unexpected keyword argument 'foo'", False),
    ("unexpected-keyword-optional", lambda m, s: s.add_user(descr="x"),
     "add_user() got an unexpected keyword argument 'descr'", False),
    ("multiple-values", lambda m, s: s.credential_dir("u_1", user_id="u_2"),
     "credential_dir() got multiple values for keyword argument 'user_id'", False),
    ("multiple-values-cls", lambda m, s: m.MCPMirrel.normalize_api_key(cls=None, raw="x"),
     "normalize_api_key() got multiple values for keyword argument 'cls'", False),
    ("keywords-must-be-strings", lambda m, s: vectorcall(m.MCPMirrel.credential_dir, (s, "u_1"), {1: 2}),
     "credential_dir() keywords must be strings", False),
    ("no-arguments-positional", lambda m, s: m.generate_api_key(1, 2),
     "generate_api_key() takes no arguments (2 given)", False),
    ("no-arguments-keyword", lambda m, s: m.generate_api_key(x=1),
     "generate_api_key() takes no keyword arguments", False),
    ("no-arguments-keyword-first", lambda m, s: m.generate_api_key(1, x=1),
     "generate_api_key() takes no keyword arguments", False),
    ("str-none", lambda m, s: s.add_user(None),
     "Argument 'description' has incorrect type (expected str, got NoneType)", False),
    ("str-subclass", lambda m, s: s.rotate_api_key(SubStr("u_1")),
     "Argument 'user_id' has incorrect type (expected str, got SubStr)", True),
    ("str-bytes", lambda m, s: s.hash_api_key(b"k"),
     "Argument 'api_key' has incorrect type (expected str, got bytes)", False),
    ("str-by-keyword", lambda m, s: m.MCPMirrel.normalize_api_key(raw=1),
     "Argument 'raw' has incorrect type (expected str, got int)", False),
    ("str-or-none-int", lambda m, s: s.verify_api_key(1),
     "Argument 'api_key' has incorrect type (expected str, got int)", False),
    ("str-or-none-subclass", lambda m, s: s.verify_api_key(SubStr("k")),
     "Argument 'api_key' has incorrect type (expected str, got SubStr)", True),
    ("list-tuple", lambda m, s: s._save(()),
     "Argument 'users' has incorrect type (expected list, got tuple)", False),
    ("list-none", lambda m, s: s._new_user_id(None),
     "Argument 'users' has incorrect type (expected list, got NoneType)", False),
    ("list-subclass", lambda m, s: s._save(SubList()),
     "Argument 'users' has incorrect type (expected list, got SubList)", True),
    ("user-id-checked-after-keep-credentials", lambda m, s: s.remove_user(None, keep_credentials=1),
     "Argument 'user_id' has incorrect type (expected str, got NoneType)", False),
]


@pytest.mark.parametrize("call, message, note", [c[1:] for c in CALL_ERRORS], ids=[c[0] for c in CALL_ERRORS])
def test_call_errors(mirrel, store, call, message, note):
    before = sorted(p.name for p in store.base_dir.iterdir())
    with pytest.raises(TypeError) as info:
        call(mirrel, store)
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    if note:
        assert len(notes) == 1 and "subclass" in notes[0]
    else:
        assert notes == []
    # Refused before the body ran: nothing on disk changed.
    assert sorted(p.name for p in store.base_dir.iterdir()) == before == ["users"]


def test_checked_arguments_accept_exact_types(mirrel, store):
    assert store.verify_api_key(None) is None
    assert store.verify_api_key("") is None
    assert store._save(users=[]) is None
    assert store.normalize_api_key(raw="") == ""


class Truth:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def test_keep_credentials_truth_test_runs_before_other_checks(mirrel, store):
    failing = Truth(ZeroDivisionError("truth"))
    with pytest.raises(ZeroDivisionError, match="truth"):
        store.remove_user(None, keep_credentials=failing)
    assert failing.calls == 1
    assert sorted(p.name for p in store.base_dir.iterdir()) == ["users"]


@pytest.mark.parametrize("flag, kept", [(Truth(True), True), (Truth(False), False), ("", False), ("x", True)])
def test_keep_credentials_reduced_to_bool(mirrel, store, monkeypatch, flag, kept):
    seen = []
    monkeypatch.setattr(mirrel.MCPMirrel, "_remove_credential_dir", lambda self, user_id: seen.append(user_id))
    store._save([{"user_id": "u_1"}])
    assert store.remove_user("u_1", keep_credentials=flag) is True
    assert seen == ([] if kept else ["u_1"])
    if isinstance(flag, Truth):
        assert flag.calls == 1


def test_return_checks(mirrel, store, monkeypatch):
    monkeypatch.setattr(mirrel, "generate_api_key", lambda: 5)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        store._new_api_key()
    monkeypatch.setattr(mirrel, "generate_api_key", lambda: SubStr("k"))
    with pytest.raises(TypeError, match=r"^Expected str, got SubStr$"):
        store._new_api_key()
    monkeypatch.setattr(mirrel, "generate_api_key", lambda: None)
    assert store._new_api_key() is None


def test_generate_api_key_checks_its_own_result(mirrel, monkeypatch):
    class Prefix:
        def __add__(self, other):
            return 5

    monkeypatch.setattr(mirrel, "API_KEY_PREFIX", Prefix())
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        mirrel.generate_api_key()


def test_load_checks_its_result(mirrel, store, monkeypatch):
    class FakeJson:
        JSONDecodeError = json.JSONDecodeError

        @staticmethod
        def loads(text):
            return SubList(json.loads(text))

    store.path.write_text("[1]", encoding="utf-8")
    monkeypatch.setattr(mirrel, "json", FakeJson)
    with pytest.raises(TypeError, match=r"^Expected list, got SubList$"):
        store._load()


# ---- late binding of module names ------------------------------------------

def _lock(s):
    with s._locked():
        pass


# (deleted name, a call that needs it)
NEEDS = [
    ("secrets", lambda m, s: m.generate_api_key()),
    ("API_KEY_PREFIX", lambda m, s: m.generate_api_key()),
    ("API_KEY_RANDOM_LENGTH", lambda m, s: m.generate_api_key()),
    ("ascii_letters", lambda m, s: m.generate_api_key()),
    ("digits", lambda m, s: m.generate_api_key()),
    ("generate_api_key", lambda m, s: s._new_api_key()),
    ("hashlib", lambda m, s: s.hash_api_key("k")),
    ("Path", lambda m, s: m.MCPMirrel(s.base_dir)),
    ("stat", lambda m, s: m.MCPMirrel(s.base_dir)),
    ("json", lambda m, s: s._save([])),
    ("time", lambda m, s: s._save([])),
    ("_FCNTL_AVAILABLE", lambda m, s: _lock(s)),
    ("fcntl", lambda m, s: _lock(s)),
]


@pytest.mark.parametrize("name, call", NEEDS, ids=[n for n, _ in NEEDS])
def test_missing_module_name_raises_name_error(mirrel, store, monkeypatch, name, call):
    monkeypatch.delattr(mirrel, name)
    with pytest.raises(NameError) as info:
        call(mirrel, store)
    assert str(info.value) == f"name '{name}' is not defined"
    assert type(info.value) is NameError


def test_module_names_fall_back_to_builtins(mirrel, monkeypatch):
    class FakeSecrets:
        @staticmethod
        def choice(alphabet):
            return "z"

    monkeypatch.delattr(mirrel, "secrets")
    monkeypatch.setattr(builtins, "secrets", FakeSecrets, raising=False)
    assert mirrel.generate_api_key() == "kelvra-mcp-" + "z" * 32


# ---- the module object: once per process, once per interpreter -------------

def test_reimport_after_removal_and_reload_keep_the_module(mirrel, monkeypatch):
    monkeypatch.setattr(mirrel, "SENTINEL", object(), raising=False)
    sentinel = mirrel.SENTINEL
    monkeypatch.setattr(mirrel, "API_KEY_PREFIX", "rebound-")
    monkeypatch.delitem(sys.modules, "kelvra.mcp.mirrel")
    again = importlib.import_module("kelvra.mcp.mirrel")
    assert again is mirrel
    assert sys.modules["kelvra.mcp.mirrel"] is mirrel
    assert importlib.reload(mirrel) is mirrel
    # Nothing ran again: additions and rebindings are still there.
    assert mirrel.SENTINEL is sentinel
    assert mirrel.API_KEY_PREFIX == "rebound-"
    assert mirrel.generate_api_key().startswith("rebound-")


def test_second_interpreter_is_refused(run_python):
    proc = run_python("""
        import sys, _interpreters
        import kelvra.mcp.mirrel
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        for _ in range(2):
            err = _interpreters.exec(interp, "import sys; sys.path[:] = %r; import kelvra.mcp.mirrel" % (sys.path,))
            print(err.type.__name__ if err else None)
            print(err.msg if err else None)
        _interpreters.destroy(interp)
        import kelvra.mcp.mirrel as m
        print(m.generate_api_key()[:11])
    """)
    message = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert proc.stdout.splitlines() == ["ImportError", message] * 2 + ["kelvra-mcp-"]


@pytest.mark.parametrize("setup", [
    "sys.modules['fcntl'] = None",
    "open('fcntl.py', 'w').write('raise ImportError(\"no file locks here\")')",
    "open('fcntl.py', 'w').write('class E(ImportError): pass\\nraise E()')",
], ids=["blocked", "import-error", "import-error-subclass"])
def test_import_without_fcntl(run_python, setup):
    proc = run_python(f"""
        import sys
        sys.path.insert(0, '.')
        # Where fcntl is built into the interpreter (Debian's), the path finder
        # goes first, so that ./fcntl.py still stands in for it.
        if 'fcntl' in sys.builtin_module_names:
            import importlib.machinery; sys.meta_path.insert(0, importlib.machinery.PathFinder)
        sys.modules.pop('fcntl', None)
        {setup}
        import kelvra.mcp.mirrel as m
        print(m._FCNTL_AVAILABLE, hasattr(m, 'fcntl'), 'fcntl' in vars(m))
        store = m.MCPMirrel('cfg')
        with store._locked():
            print(store.lock_path.exists())
    """)
    assert proc.stdout.splitlines() == ["False False False", "True"]


def test_other_failures_abort_the_import(run_python):
    proc = run_python("""
        import sys
        sys.path.insert(0, '.')
        # Where fcntl is built into the interpreter (Debian's), the path finder
        # goes first, so that ./fcntl.py still stands in for it.
        if 'fcntl' in sys.builtin_module_names:
            import importlib.machinery; sys.meta_path.insert(0, importlib.machinery.PathFinder)
        sys.modules.pop('fcntl', None)
        open('fcntl.py', 'w').write('raise RuntimeError("broken fcntl")')
        try:
            import kelvra.mcp.mirrel
        except RuntimeError as e:
            print('RuntimeError', e)
        print('kelvra.mcp.mirrel' in sys.modules)

        import os; os.remove('fcntl.py'); sys.path.pop(0)
        sys.modules.pop('fcntl', None)
        saved = sys.modules.pop('hmac', None)
        sys.modules['hmac'] = None
        try:
            import kelvra.mcp.mirrel
        except ImportError as e:
            print(type(e).__name__, e)
        del sys.modules['hmac']

        # A failed attempt leaves nothing behind: the next import starts over.
        import kelvra.mcp.mirrel as m
        print([k for k in vars(m) if not k.startswith('__')][:3], m._FCNTL_AVAILABLE)
    """)
    assert proc.stdout.splitlines() == [
        "RuntimeError broken fcntl",
        "False",
        "ModuleNotFoundError import of hmac halted; None in sys.modules",
        "['contextlib', 'hashlib', 'hmac'] True",
    ]


def test_functions_kept_from_a_failed_import_fail_cleanly(run_python):
    proc = run_python("""
        import sys, dataclasses
        kept = []

        def refuse(*args, **kwargs):
            kept.append(sys.modules['kelvra.mcp.mirrel'].generate_api_key)
            raise RuntimeError('no dataclass today')

        dataclasses.dataclass = refuse
        try:
            import kelvra.mcp.mirrel
        except RuntimeError as e:
            print(e)
        try:
            kept[0]()
        except Exception as e:
            print(type(e).__name__)
    """)
    assert proc.stdout.splitlines() == ["no dataclass today", "RuntimeError"]

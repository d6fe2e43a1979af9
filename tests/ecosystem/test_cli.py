"""kelvra-mcp-users, run as an operator runs it: a separate process per command."""

import json
import os
import pty
import re
import subprocess
import sys
from pathlib import Path

import pytest
from ecosystem_support import clean_env, output, python

import kelvra
from kelvra.config import CONFIG_DIR_VARIABLE
from kelvra.mcp.mirrel import MCPMirrel

PREFIX = "kelvra-mcp-users: error: "
KEY = re.compile(r"kelvra-mcp-[A-Za-z0-9]{32}")


def tool(config_dir, *args, stdin="", env=None):
    return python("-m", "kelvra.mcp.users", "--config-dir", config_dir, *args, stdin=stdin, env=env)


def environment(home, variable=None):
    """The tool's environment: HOME, and $KELVRA_MCP_CONFIG_DIR only when `variable` is given."""
    env = clean_env(HOME=str(home))
    env.pop(CONFIG_DIR_VARIABLE, None)
    if variable is not None:
        env[CONFIG_DIR_VARIABLE] = str(variable)
    return env


def fields(text):
    """The 'name: value' lines that add, rotate and verify print."""
    pairs = (line.split(":", 1) for line in text.splitlines() if ":" in line)
    return {name.strip(): value.strip() for name, value in pairs}


def assert_one_error_line(done, status, fragment):
    assert done.returncode == status, output(done)
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(PREFIX), output(done)
    assert fragment in lines[0], output(done)


@pytest.fixture
def cfg(tmp_path):
    return tmp_path / "cfg"


@pytest.fixture
def store(cfg):
    return MCPMirrel(cfg)


def test_add_prints_the_key_once_and_the_registry_keeps_only_its_hash(cfg):
    done = tool(cfg, "add", "--create", "--description", "张三的笔记本")
    assert done.returncode == 0, output(done)
    shown = fields(done.stdout)
    key, user_id = shown["api_key"], shown["user_id"]
    assert KEY.fullmatch(key)
    assert re.fullmatch(r"u_[0-9a-f]{8}", user_id)
    assert shown["description"] == "张三的笔记本"
    assert Path(shown["credential_dir"]) == cfg / "users" / user_id
    assert Path(shown["credential_dir"]).is_dir()
    assert done.stdout.count(key) == 1 and key not in done.stderr
    assert key not in (cfg / "mcp_users.json").read_text(encoding="utf-8")
    assert MCPMirrel(cfg).verify_api_key(key).user_id == user_id


def test_list_as_table_and_as_json(cfg, store):
    assert tool(cfg, "list", "--json").stdout == "[]\n"
    assert "No users" in tool(cfg, "list").stdout
    first = store.add_user("ops\tbot\nnightly")
    second = store.add_user()
    rotated = store.rotate_api_key(first["user_id"])

    table = tool(cfg, "list")
    assert table.returncode == 0, output(table)
    rows = [row.split() for row in table.stdout.splitlines()]
    assert len(rows) == 3  # header and one line per user, whatever the description holds
    assert rows[0] == ["USER_ID", "CREATED_AT", "ROTATED_AT", "DESCRIPTION"]
    assert rows[1] == [first["user_id"], first["created_at"], rotated["rotated_at"], "ops", "bot", "nightly"]
    assert rows[2] == [second["user_id"], second["created_at"], "-"]
    assert first["api_key"] not in table.stdout and rotated["api_key"] not in table.stdout

    as_json = tool(cfg, "list", "--json")
    rotations = {first["user_id"]: rotated["rotated_at"], second["user_id"]: None}
    expected = [{**user.to_dict(), "rotated_at": rotations[user.user_id]} for user in store.list_users()]
    assert json.loads(as_json.stdout) == expected
    assert not KEY.search(as_json.stdout)


def test_rotated_at_is_listed_as_the_record_holds_it(cfg, store):
    store.add_user("hand-edited")
    records = json.loads(store.path.read_text(encoding="utf-8"))
    records[0]["rotated_at"] = 7
    store.path.write_text(json.dumps(records), encoding="utf-8")
    assert tool(cfg, "list").stdout.splitlines()[1].split()[2] == "7"
    assert json.loads(tool(cfg, "list", "--json").stdout)[0]["rotated_at"] == 7


@pytest.mark.parametrize(
    ("command", "names"),
    [
        (["add", "--description", "json"], ["user_id", "api_key", "description", "created_at", "credential_dir"]),
        (["rotate", "{user_id}"], ["user_id", "api_key", "rotated_at", "credential_dir"]),
    ],
    ids=["add", "rotate"],
)
def test_new_key_as_one_json_object(cfg, store, command, names):
    existing = store.add_user("existing")
    text = tool(cfg, *(a.format(**existing) for a in command))
    as_json = tool(cfg, *(a.format(**existing) for a in command), "--json")
    assert as_json.returncode == 0, output(as_json)
    shown = json.loads(as_json.stdout)  # the whole of stdout: one object, nothing else
    assert list(shown) == names == list(fields(text.stdout))
    assert as_json.stdout.count(shown["api_key"]) == 1 and not KEY.search(as_json.stderr)
    assert "shown only this once" in as_json.stderr
    assert store.verify_api_key(shown["api_key"]).user_id == shown["user_id"]
    assert Path(shown["credential_dir"]).is_dir()


@pytest.mark.parametrize(
    ("presented", "status", "fragment"),
    [
        ("{key}", 0, ""),
        ("Bearer {key}\n", 0, ""),
        ("  bearer   {key}  ", 0, ""),
        ("{key}x", 1, "API key not recognised"),
        ("", 1, "no API key on standard input"),
        ("\n", 1, "no API key on standard input"),
    ],
)
def test_verify_reads_the_key_from_standard_input(cfg, store, presented, status, fragment):
    created = store.add_user("reader")
    done = tool(cfg, "verify", stdin=presented.format(key=created["api_key"]))
    if status == 0:
        assert done.returncode == 0, output(done)
        assert fields(done.stdout)["user_id"] == created["user_id"]
        assert fields(done.stdout)["credential_dir"] == created["credential_dir"]
    else:
        assert_one_error_line(done, status, fragment)


def test_verify_on_a_terminal_prompts_without_echo(cfg, store):
    created = store.add_user("at the console")
    pid, fd = pty.fork()
    if pid == 0:  # child: the tool with a terminal as its standard input
        try:
            os.execv(sys.executable, [sys.executable, "-m", "kelvra.mcp.users", "--config-dir", str(cfg), "verify"])
        finally:
            os._exit(127)
    seen = b""
    try:
        while b"API key: " not in seen:
            seen += os.read(fd, 1024)  # raises OSError once the child is gone
        os.write(fd, created["api_key"].encode() + b"\n")
        while chunk := os.read(fd, 1024):
            seen += chunk
    except OSError:
        pass
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    text = seen.decode()
    assert os.waitstatus_to_exitcode(status) == 0, text
    assert created["user_id"] in text and created["api_key"] not in text


def test_rotate_prints_a_new_key_and_the_old_one_stops_working(cfg, store):
    created = store.add_user("rotating")
    done = tool(cfg, "rotate", created["user_id"])
    assert done.returncode == 0, output(done)
    shown = fields(done.stdout)
    assert shown["user_id"] == created["user_id"]
    assert shown["api_key"] != created["api_key"]
    assert tool(cfg, "verify", stdin=created["api_key"]).returncode == 1
    assert tool(cfg, "verify", stdin=shown["api_key"]).returncode == 0


@pytest.mark.parametrize("keep", [False, True])
def test_remove(cfg, store, keep):
    created = store.add_user("leaving")
    other = store.add_user("staying")
    extra = ["--keep-credentials"] if keep else []
    done = tool(cfg, "remove", created["user_id"], *extra)
    assert done.returncode == 0, output(done)
    assert Path(created["credential_dir"]).exists() == keep
    assert [u.user_id for u in store.list_users()] == [other["user_id"]]
    assert tool(cfg, "verify", stdin=created["api_key"]).returncode == 1
    assert_one_error_line(tool(cfg, "remove", created["user_id"]), 1, "no such user: " + created["user_id"])


# Where the registry lands: --config-dir (before or after the command) beats
# $KELVRA_MCP_CONFIG_DIR, which beats ~/.config/kelvra; empty counts as unset.
@pytest.mark.parametrize(
    ("before", "after", "variable", "chosen"),
    [
        (["--config-dir", "{tmp}/option"], [], None, "option"),
        ([], ["--config-dir", "{tmp}/option"], None, "option"),
        ([], [], "{tmp}/variable", "variable"),
        (["--config-dir", "{tmp}/option"], [], "{tmp}/variable", "option"),
        ([], ["--config-dir", "{tmp}/option"], "{tmp}/variable", "option"),
        ([], [], "", "home/.config/kelvra"),
        ([], [], None, "home/.config/kelvra"),
    ],
    ids=["option", "option-late", "variable", "option-beats-variable", "late-option-beats-variable",
         "empty-variable", "default"],
)
def test_where_the_config_dir_comes_from(tmp_path, before, after, variable, chosen):
    home = tmp_path / "home"
    env = environment(home, None if variable is None else variable.format(tmp=tmp_path))
    argv = [a.format(tmp=tmp_path) for a in [*before, "add", "--create", *after]]
    done = python("-m", "kelvra.mcp.users", *argv, env=env)
    assert done.returncode == 0, output(done)
    assert Path(fields(done.stdout)["credential_dir"]).parent.parent == tmp_path / chosen
    made = {p.parent.relative_to(tmp_path) for p in tmp_path.rglob("mcp_users.json")}
    assert made == {Path(chosen)}
    listed = python("-m", "kelvra.mcp.users", *[a.format(tmp=tmp_path) for a in [*before, "list", *after]], env=env)
    assert listed.returncode == 0 and fields(done.stdout)["user_id"] in listed.stdout, output(listed)


ORIGINS = {
    "option": "(from --config-dir",
    "variable": f"(from ${CONFIG_DIR_VARIABLE}",
    "default": f"(the default: neither --config-dir nor ${CONFIG_DIR_VARIABLE} is set",
}


@pytest.mark.parametrize("origin", list(ORIGINS))
@pytest.mark.parametrize(
    "args",
    [["list"], ["verify"], ["rotate", "u_00000000"], ["remove", "u_00000000"], ["add"]],
    ids=["list", "verify", "rotate", "remove", "add"],
)
def test_a_missing_config_dir_is_refused_and_not_created(tmp_path, args, origin):
    home = tmp_path / "home"
    home.mkdir()
    missing = {"option": tmp_path / "cfg", "variable": tmp_path / "cfg", "default": home / ".config" / "kelvra"}[origin]
    option = ["--config-dir", missing] if origin == "option" else []
    env = environment(home, missing if origin == "variable" else None)
    done = python("-m", "kelvra.mcp.users", *option, *args, stdin="kelvra-mcp-x", env=env)
    hint = "; add --create creates it)" if args == ["add"] else ")"
    assert_one_error_line(done, 2, f"configuration directory does not exist: {missing} {ORIGINS[origin]}{hint}")
    assert done.stdout == ""
    assert sorted(tmp_path.rglob("*")) == [home]


@pytest.mark.parametrize("args", [["list"], ["add"], ["add", "--create"]], ids=["list", "add", "add-create"])
@pytest.mark.parametrize("where", ["file", "under-a-file"])
def test_a_config_dir_that_is_not_a_directory_is_a_usage_error(tmp_path, args, where):
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("")
    cfg = not_a_dir if where == "file" else not_a_dir / "cfg"
    expected = {
        "file": f"configuration directory is not a directory: {cfg} (from --config-dir)",
        "under-a-file": f"cannot use configuration directory {cfg}: Not a directory (ENOTDIR) (from --config-dir)",
    }[where]
    assert_one_error_line(tool(cfg, *args), 2, expected)
    assert not_a_dir.read_text() == ""


# The registry's own texts are Chinese: each reaches the operator behind an
# English line that says the same, what failed first.
@pytest.mark.parametrize(
    ("registry", "args", "message"),
    [
        (b"[{", ["list"], "listing the users failed: registry file {file} is not valid JSON (Expecting property"
         " name enclosed in double quotes: line 1 column 3) (registry: MCP 用户注册表 JSON 损坏: {file})"),
        (b"{}", ["add"], "adding a user failed: registry file {file} does not hold a JSON array"
         " (registry: MCP 用户注册表必须是数组: {file})"),
        (b"\xff\xfe[]", ["list"], "registry file is not valid UTF-8: {file}"),
        (b"[]", ["rotate", "u_00000000"],
         "rotating the API key of u_00000000 failed: no such user (registry: 未找到 MCP 用户: u_00000000)"),
        (b'[{"description": "no id"}]', ["list"], "malformed record in registry file {file} (KeyError: 'user_id')"),
        (b'["not an object"]', ["rotate", "u_00000000"], "malformed record in registry file {file} ("),
    ],
    ids=["corrupt", "not-an-array", "not-utf-8", "unknown-user", "no-user-id", "not-an-object"],
)
def test_registry_errors_are_one_english_line_without_traceback(cfg, registry, args, message):
    cfg.mkdir()
    (cfg / "mcp_users.json").write_bytes(registry)
    done = tool(cfg, *args, stdin="kelvra-mcp-x")
    assert_one_error_line(done, 1, "")
    assert done.stderr.startswith(PREFIX + message.format(file=cfg / "mcp_users.json")), output(done)
    assert (cfg / "mcp_users.json").read_bytes() == registry


def test_an_invalid_user_id_from_the_registry_is_explained(cfg):
    # A hand-edited record whose id would name the users directory's parent:
    # the registry refuses to touch its credential directory.
    cfg.mkdir()
    (cfg / "mcp_users.json").write_text('[{"user_id": "..", "description": "", "created_at": ""}]')
    done = tool(cfg, "remove", "..")
    assert_one_error_line(done, 1, "removing .. failed: not a valid user id (registry: 无效的 MCP 用户 ID: '..')")
    assert cfg.is_dir()


@pytest.mark.parametrize(
    ("stdin", "encoding", "fragment"),
    [
        (b"kelvra-mcp-\xff\xfe", "utf-8", "the API key on standard input is not valid utf-8 text"),
        (b"kelvra-mcp-\xff\xfe", "utf-8:surrogateescape", "the API key on standard input is not valid utf-8 text"),
        (None, "utf-8", "no standard input to read the API key from"),
        (b"k" * 4097, "utf-8", "standard input holds more than 4096 characters: that is not an API key"),
    ],
    ids=["undecodable", "undecodable-surrogateescape", "closed", "endless"],
)
def test_verify_blames_its_input_not_the_registry(cfg, store, stdin, encoding, fragment):
    store.add_user("reader")
    before = (cfg / "mcp_users.json").read_bytes()
    done = subprocess.run(
        [sys.executable, "-m", "kelvra.mcp.users", "--config-dir", cfg, "verify"],
        input=stdin,
        stdin=subprocess.DEVNULL if stdin is None else None,
        # Closed, not empty: the tool starts without a standard input at all.
        preexec_fn=(lambda: os.close(0)) if stdin is None else None,
        capture_output=True,
        env=clean_env(PYTHONIOENCODING=encoding),
    )
    done = subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode(), done.stderr.decode())
    assert_one_error_line(done, 1, fragment)
    assert "registry" not in done.stderr
    assert (cfg / "mcp_users.json").read_bytes() == before


# Text that a terminal would act on: a window title, a colour, CSI as one C1
# character, DEL.
HOSTILE = "x\x1b]0;title\x07\x1b[31m\x9b2J\x7fy"
HOSTILE_SHOWN = r"x\x1b]0;title\x07\x1b[31m\x9b2J\x7fy"
CONTROLS = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")


@pytest.mark.parametrize(
    ("args", "status", "shown"),
    [
        (["list"], 0, [HOSTILE_SHOWN]),
        (["add", "--description", HOSTILE], 0, [HOSTILE_SHOWN, r"cfg\x1b[2J"]),
        (["verify"], 0, [HOSTILE_SHOWN, r"cfg\x1b[2J"]),
        (["rotate", "{user_id}"], 0, [r"cfg\x1b[2J"]),
        (["remove", "{user_id}", "--keep-credentials"], 0, [r"cfg\x1b[2J"]),
        (["rotate", "u_\x1b[31m\nforged line"], 1, [r"u_\x1b[31m\nforged line"]),
    ],
    ids=["list", "add", "verify", "rotate", "remove", "error"],
)
def test_human_readable_output_escapes_control_characters(tmp_path, args, status, shown):
    cfg = tmp_path / "cfg\x1b[2J"
    created = MCPMirrel(cfg).add_user(HOSTILE)
    done = tool(cfg, *(a.format(**created) for a in args), stdin=created["api_key"])
    assert done.returncode == status, output(done)
    assert not CONTROLS.search(done.stdout + done.stderr), output(done)
    for text in shown:
        assert text in done.stdout + done.stderr, output(done)
    if status:
        assert_one_error_line(done, status, "")


@pytest.mark.parametrize(
    ("description", "shown"),
    # A lone surrogate: a hand-edited registry can hold one as a JSON escape.
    [(HOSTILE, HOSTILE_SHOWN), ("lone \ud800 surrogate", r"lone \ud800 surrogate")],
    ids=["controls", "lone-surrogate"],
)
def test_any_description_is_listed_as_json_and_as_text(cfg, store, description, shown):
    created = store.add_user("placeholder")
    records = json.loads(store.path.read_text(encoding="utf-8"))
    records[0]["description"] = description
    store.path.write_text(json.dumps(records), encoding="utf-8")
    as_json = tool(cfg, "list", "--json")
    assert as_json.returncode == 0 and not CONTROLS.search(as_json.stdout), output(as_json)
    assert json.loads(as_json.stdout)[0]["description"] == description  # escaped by JSON alone
    for done in tool(cfg, "list"), tool(cfg, "verify", stdin=created["api_key"]):
        assert done.returncode == 0 and shown in done.stdout, output(done)
        assert not CONTROLS.search(done.stdout + done.stderr), output(done)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_output_that_cannot_be_written_is_one_line(cfg, store):
    store.add_user("listed")
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-m", "kelvra.mcp.users", "--config-dir", cfg, "list"],
                              stdout=full, stderr=subprocess.PIPE, text=True, env=clean_env())
    assert done.returncode == 1
    assert done.stderr == PREFIX + "writing to standard output failed: No space left on device (ENOSPC)\n"


def test_unusable_config_dir_is_one_line_without_traceback(cfg):
    cfg.mkdir()
    (cfg / "users").write_text("")  # opening the registry makes users/: it cannot
    expected = f"cannot use configuration directory {cfg}: {cfg / 'users'}: File exists (EEXIST)"
    assert_one_error_line(tool(cfg, "list"), 1, expected)


@pytest.mark.parametrize(
    "args",
    [[], ["frobnicate"], ["rotate"], ["verify", "kelvra-mcp-on-the-command-line"], ["remove", "u_1", "--force"]],
)
def test_usage_errors_exit_2(cfg, args):
    done = tool(cfg, *args)
    assert done.returncode == 2, output(done)
    assert "usage:" in done.stderr and "Traceback" not in done.stderr


def test_main_returns_the_exit_status(capsys):
    from kelvra.mcp.users import main

    assert main(["--help"]) == 0
    assert main(["frobnicate"]) == 2
    assert "usage:" in capsys.readouterr().out


def test_version_and_help(tmp_path):
    version = python("-m", "kelvra.mcp.users", "--version")
    assert (version.returncode, version.stdout) == (0, f"kelvra-mcp-users {kelvra.__version__}\n"), output(version)
    home = tmp_path / "home%s"  # argparse %-formats help texts
    for args in ["--help"], ["add", "--help"]:
        done = python("-m", "kelvra.mcp.users", *args, env=environment(home))
        assert done.returncode == 0, output(done)
        flat = "".join(done.stdout.split())  # help wraps lines anywhere in a long path
        assert f"${CONFIG_DIR_VARIABLE}" in flat and f"{home}/.config/kelvra" in flat, output(done)
    assert not home.exists()

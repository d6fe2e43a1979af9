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

from kelvra.mcp.mirrel import MCPMirrel

PREFIX = "kelvra-mcp-users: error: "


def tool(config_dir, *args, stdin="", env=None):
    return python("-m", "kelvra.mcp.users", "--config-dir", config_dir, *args, stdin=stdin, env=env)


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
    done = tool(cfg, "add", "--description", "张三的笔记本")
    assert done.returncode == 0, output(done)
    shown = fields(done.stdout)
    key, user_id = shown["api_key"], shown["user_id"]
    assert re.fullmatch(r"kelvra-mcp-[A-Za-z0-9]{32}", key)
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

    table = tool(cfg, "list")
    assert table.returncode == 0, output(table)
    rows = table.stdout.splitlines()
    assert len(rows) == 3  # header and one line per user, whatever the description holds
    assert rows[1].startswith(first["user_id"]) and rows[1].endswith("ops bot nightly")
    assert rows[2].startswith(second["user_id"])
    assert first["api_key"] not in table.stdout

    as_json = tool(cfg, "list", "--json")
    assert json.loads(as_json.stdout) == [user.to_dict() for user in store.list_users()]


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


def test_config_dir_after_the_subcommand_and_the_default(tmp_path):
    late = python("-m", "kelvra.mcp.users", "add", "--config-dir", tmp_path / "late")
    assert late.returncode == 0, output(late)
    assert (tmp_path / "late" / "mcp_users.json").is_file()

    home = tmp_path / "home"
    default = python("-m", "kelvra.mcp.users", "add", env=clean_env(HOME=str(home)))
    assert default.returncode == 0, output(default)
    assert (home / ".config" / "kelvra" / "mcp_users.json").is_file()


@pytest.mark.parametrize(
    ("registry", "args", "fragment"),
    [
        (b"[{", ["list"], "MCP 用户注册表 JSON 损坏: "),
        (b"{}", ["add"], "MCP 用户注册表必须是数组: "),
        (b"\xff\xfe[]", ["list"], "registry file is not valid UTF-8"),
        (b"[]", ["rotate", "u_00000000"], "未找到 MCP 用户: u_00000000"),
        (b'[{"description": "no id"}]', ["list"], "malformed record in registry file"),
        (b'["not an object"]', ["rotate", "u_00000000"], "malformed record in registry file"),
    ],
)
def test_registry_errors_are_one_line_without_traceback(cfg, registry, args, fragment):
    cfg.mkdir()
    (cfg / "mcp_users.json").write_bytes(registry)
    assert_one_error_line(tool(cfg, *args, stdin="kelvra-mcp-x"), 1, fragment)
    assert (cfg / "mcp_users.json").read_bytes() == registry


@pytest.mark.parametrize(
    ("stdin", "encoding", "fragment"),
    [
        (b"kelvra-mcp-\xff\xfe", "utf-8", "the API key on standard input is not valid utf-8 text"),
        (b"kelvra-mcp-\xff\xfe", "utf-8:surrogateescape", "the API key on standard input is not valid utf-8 text"),
        (None, "utf-8", "no standard input to read the API key from"),
    ],
    ids=["undecodable", "undecodable-surrogateescape", "closed"],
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


def test_unusable_config_dir_is_one_line_without_traceback(tmp_path):
    not_a_dir = tmp_path / "file"
    not_a_dir.write_text("")
    assert_one_error_line(tool(not_a_dir, "list"), 1, f"cannot use configuration directory {not_a_dir}: ")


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

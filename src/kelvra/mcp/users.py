"""Operator tool for the MCP user registry: ``kelvra-mcp-users``.

Adds, lists, rotates, removes and verifies the users of the shared MCP
server's registry (``kelvra.mcp.mirrel``).  A new API key is printed exactly
once, by ``add`` or ``rotate`` (as ``name: value`` lines, or with ``--json`` as
one JSON object); ``verify`` reads the key from standard input so that it never
shows up in the process list or the shell history.  ``list`` shows each user's
creation and last rotation, never a key.  ``check`` reports whether a
configuration directory is healthy (``kelvra.mcp.health``) and, with ``--fix``,
tightens modes and removes temporary files left by saves.

The configuration directory is ``--config-dir`` (before or after the
command), else ``$KELVRA_MCP_CONFIG_DIR`` when set and not empty, else
``~/.config/kelvra``; the tool hands it to ``MCPMirrel(base_dir)``, the
registry never reads the environment.  It must exist: only ``add --create``
makes it.  A directory that does not exist, or a path that is not a
directory, is refused before the registry is opened, so nothing is created.

Every message is English.  The registry's own texts (it raises them in
Chinese) follow an English line in parentheses, ``(registry: …)``.

Exit status: 0 on success, 1 when the operation fails (unknown user, key not
recognised, unreadable or corrupt registry, file-system error), 2 for a usage
error, a configuration directory that does not exist (without ``add
--create``), is not a directory or cannot be looked up.  ``check``: 0 healthy,
1 something is wrong, 2 the directory cannot be listed or entered.
"""

from __future__ import annotations

import argparse
import errno
import getpass
import importlib
import io
import json
import os
import stat
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, TextIO

from kelvra.mcp import health

# argparse of Python 3.14 imports its colour support each time it makes a
# help formatter, which it does while the parser is built: imported here, with
# the tool, a failure to open files later (no descriptor left, an I/O error)
# cannot turn the tool's one error line into the traceback of that import.
try:
    importlib.import_module("_colorize")
except ImportError:
    pass

if TYPE_CHECKING:
    from kelvra.mcp.mirrel import MCPMirrel, MCPUser

PROG = "kelvra-mcp-users"


class CommandError(Exception):
    """A failure that is reported as one line on standard error (exit 1)."""


# C0 controls, DEL and C1 controls: written raw, text from the registry (or
# from the command line) could move the cursor, retitle the window or worse.
# Lone surrogates cannot be written at all: those that stand for a byte of a
# file name that is not UTF-8 (U+DC80-U+DCFF) are shown as that byte, \xNN,
# as health.shown() shows names; any other (a hand-edited registry can hold
# one, as a JSON escape) as \uXXXX.
_CONTROLS = {code: f"\\x{code:02x}" for code in (*range(0x20), *range(0x7F, 0xA0))}
_CONTROLS.update({0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"})
_CONTROLS.update({code: f"\\u{code:04x}" for code in range(0xD800, 0xE000)})
_CONTROLS.update({code: f"\\x{code - 0xDC00:02x}" for code in range(0xDC80, 0xDD00)})

# In JSON output C0 controls are escaped by the encoder itself; DEL, C1
# controls and lone surrogates it writes raw.  Escaped as JSON escapes they
# decode to the same text and never reach a terminal (or an encoder) raw.
_JSON_ESCAPES = {code: f"\\u{code:04x}" for code in (*range(0x7F, 0xA0), *range(0xD800, 0xE000))}


def _printable(value: object) -> str:
    """`value` as text safe to show on a terminal: control characters escaped."""
    return str(value).translate(_CONTROLS)


def _json_text(document: object) -> str:
    """`document` as indented JSON text (not ASCII-only) without a raw control character or lone surrogate."""
    return json.dumps(document, ensure_ascii=False, indent=2).translate(_JSON_ESCAPES) + "\n"


def _default_config_dir() -> Path:
    from kelvra.config import CONFIG_DIR

    return Path(CONFIG_DIR)


def _environment_variable() -> str:
    from kelvra.config import CONFIG_DIR_VARIABLE

    return CONFIG_DIR_VARIABLE


def _chosen_config_dir(args: argparse.Namespace) -> tuple[Path, str]:
    """The configuration directory and where it came from, for messages.

    --config-dir wins over $KELVRA_MCP_CONFIG_DIR (empty counts as unset),
    which wins over ~/.config/kelvra.
    """
    given: Path | None = getattr(args, "config_dir", None)
    if given is not None:
        return given, "from --config-dir"
    from kelvra.config import config_dir_from_environment

    from_environment = config_dir_from_environment()
    if from_environment is not None:
        return from_environment, f"from ${_environment_variable()}"
    return _default_config_dir(), f"the default: neither --config-dir nor ${_environment_variable()} is set"


def _refuse_config_dir(config_dir: Path, origin: str, args: argparse.Namespace) -> str | None:
    """Why `config_dir` cannot be used as it stands (a usage error), or None.

    Looked up before the registry is opened: opening it makes the directory
    (and users/ in it), which only add --create may do.
    """
    creating = args.command == "add" and args.create
    try:
        mode = os.stat(config_dir).st_mode
    except FileNotFoundError:
        if creating:
            return None
        hint = "; add --create creates it" if args.command == "add" else ""
        return f"configuration directory does not exist: {config_dir} ({origin}{hint})"
    except OSError as exc:
        return f"cannot use configuration directory {config_dir}: {_reason(exc)} ({origin})"
    except ValueError as exc:  # an embedded NUL character
        return f"cannot use configuration directory {config_dir}: {exc} ({origin})"
    if not stat.S_ISDIR(mode):
        return f"configuration directory is not a directory: {config_dir} ({origin})"
    return None


def _build_parser() -> argparse.ArgumentParser:
    # --config-dir is accepted before or after the subcommand.  The copy on the
    # subcommands uses SUPPRESS so that, when it is not given there, it does
    # not overwrite a value given before the subcommand.
    config = argparse.ArgumentParser(add_help=False)
    config.add_argument(
        "--config-dir",
        metavar="DIR",
        type=Path,
        default=argparse.SUPPRESS,
        # argparse %-formats help texts: escape a '%' in the path.
        help=(
            "configuration directory holding mcp_users.json; it must exist (add --create makes it) "
            "(default: $%s when set and not empty, else %s)"
        )
        % (_environment_variable(), str(_default_config_dir()).replace("%", "%%")),
    )

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Manage the users and API keys of the shared MCP server.",
        epilog=MAIN_EPILOG.format(variable=_environment_variable(), default=_default_config_dir()),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        parents=[config],
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    add = commands.add_parser(
        "add", parents=[config], help="create a user and print its API key (shown only this once)"
    )
    add.add_argument("--description", default="", metavar="TEXT", help="free text, e.g. the person or agent")
    add.add_argument("--create", action="store_true", help="create the configuration directory if it does not exist")
    add.add_argument("--json", action="store_true", help="print one JSON object (the API key included) instead of lines")

    listing = commands.add_parser("list", parents=[config], help="list the users (never their keys)")
    listing.add_argument("--json", action="store_true", help="print a JSON array of objects instead of a table")

    rotate = commands.add_parser(
        "rotate", parents=[config], help="give a user a new API key and print it; the old key stops working"
    )
    rotate.add_argument("user_id", metavar="USER_ID")
    rotate.add_argument(
        "--json", action="store_true", help="print one JSON object (the new API key included) instead of lines"
    )

    remove = commands.add_parser("remove", parents=[config], help="remove a user and its credential directory")
    remove.add_argument("user_id", metavar="USER_ID")
    remove.add_argument("--keep-credentials", action="store_true", help="leave the user's credential directory on disk")

    commands.add_parser(
        "verify",
        parents=[config],
        help="read an API key (bare or 'Bearer <key>') from standard input and print its user",
    )
    check = commands.add_parser(
        "check",
        parents=[config],
        help="report whether the configuration directory is healthy; --fix repairs what is safe",
        description=CHECK_DESCRIPTION,
        epilog=CHECK_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    check.add_argument("--json", action="store_true", help="print one JSON object instead of lines (shape below)")
    check.add_argument(
        "--fix", action="store_true", help="tighten modes and remove temporary files that no writer can be using"
    )
    return parser


def _version() -> str:
    from kelvra import __version__

    return __version__


MAIN_EPILOG = """\
configuration directory, the first of:
  --config-dir DIR           given before or after the command
  ${variable:<25} when set and not empty
  {default}
It must exist: add --create creates it, no other command does.

exit status: 0 success, 1 the operation failed (unknown user, key not
recognised, unreadable or corrupt registry, file-system error), 2 usage
error, including a configuration directory that does not exist or is not
a directory.  check has its own (see check --help)."""


CHECK_DESCRIPTION = f"""\
Report, one line per finding, whether a configuration directory is healthy:
the registry file (readable, at most {health.REGISTRY_MAX_SIZE >> 20} MiB; a JSON array of records with
the fields the registry writes, in their forms; no user id or key hash
twice), modes and owner (users/ 700, the registry file 600, each credential
directory 700, all owned by the running user), temporary files left by
saves (with their age), credential directories without a user and users
without one, the write lock (free within {health.LOCK_WAIT:g} s, else held by another
process), and the file system.
Never shows a key or a key hash.

Without --fix nothing is changed or created (the lock file neither: when it
does not exist nobody holds the lock).  --fix repairs only what is safe:
  - modes are tightened, never widened (owners are never changed);
  - temporary files mcp_users.tmp-* are removed while the check holds the
    write lock: every writer holds it while it uses its temporary file.  On a
    network, FUSE or unknown file system, where a writer stalled by a server
    outage can lose its lock, a temporary file must also be {health.TEMP_FILE_MIN_AGE / 60:g} min old (by
    the time in its name and its modification time).
Nothing else is repaired: records, duplicates and owners are the operator's."""

CHECK_EPILOG = """\
levels:
  error  something is wrong (exit status 1)
  info   worth knowing, not wrong: credential directories without a user
         (remove --keep-credentials leaves them), users without one (made
         again at the next sign-in), extra record fields, users/ not made
         yet, a network or FUSE file system (see the README, "Replicas on
         several machines"), a fresh temporary file while a writer holds
         the lock
  ok     an area found healthy
  fixed  repaired by --fix; the exit status is the state after the repairs

exit status: 0 healthy, 1 something is wrong, 2 the directory does not exist
or cannot be listed or entered (nothing is created, not even with --fix).

--json prints {"config_dir": str, "status": 0|1|2, "findings": [{"level":
str, "code": str, "path": str|null, "message": str, "details": {...}}]}."""


def _open_registry(config_dir: Path) -> MCPMirrel:
    from kelvra.mcp.mirrel import MCPMirrel

    return MCPMirrel(config_dir)


def _print_fields(out: TextIO, fields: Sequence[tuple[str, object]]) -> None:
    width = max(len(name) for name, _ in fields)
    for name, value in fields:
        out.write(f"{name + ':':<{width + 1}} {_printable(value)}\n")


def _one_line(text: object) -> str:
    """Descriptions are free text: keep each table row on one line."""
    return _printable(" ".join(str(text if text is not None else "").split()))


def _print_new_key(out: TextIO, args: argparse.Namespace, fields: Sequence[tuple[str, object]]) -> None:
    """The fields of add or rotate: one JSON object with --json, else 'name: value' lines."""
    if args.json:
        out.write(_json_text(dict(fields)))
    else:
        _print_fields(out, fields)


def _cmd_add(store: MCPMirrel, args: argparse.Namespace, out: TextIO) -> int:
    created = store.add_user(args.description)
    _print_new_key(
        out,
        args,
        [
            ("user_id", created["user_id"]),
            ("api_key", created["api_key"]),
            ("description", created["description"]),
            ("created_at", created["created_at"]),
            ("credential_dir", created["credential_dir"]),
        ],
    )
    print("The API key is shown only this once: hand it to the user now.", file=sys.stderr)
    return 0


def _rotations(store: MCPMirrel, users: Sequence[MCPUser]) -> list[object]:
    """Each user's rotated_at as its record holds it (None when it has none).

    MCPUser does not carry it: it comes from the records, read once more.  A
    save between the two reads may have added, removed or rotated users:
    records are matched by position while their ids agree, else by id.
    """
    records = [r for r in store._load() if isinstance(r, dict)]
    if [r.get("user_id") for r in records] == [u.user_id for u in users]:
        return [r.get("rotated_at") for r in records]
    by_id: dict[object, object] = {}
    for record in records:
        by_id.setdefault(record.get("user_id"), record.get("rotated_at"))
    return [by_id.get(u.user_id) for u in users]


def _cmd_list(store: MCPMirrel, args: argparse.Namespace, out: TextIO) -> int:
    users = store.list_users()
    rotations = _rotations(store, users) if users else []
    if args.json:
        listed = []
        for user, rotated_at in zip(users, rotations):
            shown: dict[str, object] = {}
            for name, value in user.to_dict().items():
                shown[name] = value
                if name == "created_at":  # the two times side by side
                    shown["rotated_at"] = rotated_at
            shown.setdefault("rotated_at", rotated_at)
            listed.append(shown)
        out.write(_json_text(listed))
        return 0
    if not users:
        out.write(f"No users in {_printable(store.path)}\n")
        return 0
    rows = [("USER_ID", "CREATED_AT", "ROTATED_AT", "DESCRIPTION")]
    rows += [
        (_one_line(u.user_id), _one_line(u.created_at), _one_line(r) if r not in (None, "") else "-",
         _one_line(u.description))
        for u, r in zip(users, rotations)
    ]
    w0 = max(len(r[0]) for r in rows)
    w1 = max(len(r[1]) for r in rows)
    w2 = max(len(r[2]) for r in rows)
    for user_id, created_at, rotated_at, description in rows:
        out.write(f"{user_id:<{w0}}  {created_at:<{w1}}  {rotated_at:<{w2}}  {description}".rstrip() + "\n")
    return 0


def _cmd_rotate(store: MCPMirrel, args: argparse.Namespace, out: TextIO) -> int:
    rotated = store.rotate_api_key(args.user_id)
    _print_new_key(
        out,
        args,
        [
            ("user_id", rotated["user_id"]),
            ("api_key", rotated["api_key"]),
            ("rotated_at", rotated["rotated_at"]),
            ("credential_dir", rotated["credential_dir"]),
        ],
    )
    print("The new API key is shown only this once; the old key no longer works.", file=sys.stderr)
    return 0


def _cmd_remove(store: MCPMirrel, args: argparse.Namespace, out: TextIO) -> int:
    credential_dir = store.credential_dir(args.user_id)
    if not store.remove_user(args.user_id, keep_credentials=args.keep_credentials):
        raise CommandError(f"no such user: {args.user_id}")
    out.write(f"removed {_printable(args.user_id)}\n")
    if args.keep_credentials:
        out.write(f"credential directory kept: {_printable(credential_dir)}\n")
    return 0


_KEY_INPUT_LIMIT = 4096


def _read_key(stdin: TextIO | None) -> str:
    # Problems with the input are the operator's to fix, not the registry's.
    if stdin is None:
        raise CommandError("no standard input to read the API key from (it is closed)")
    invalid = CommandError(f"the API key on standard input is not valid {stdin.encoding} text")
    try:
        if stdin.isatty():
            try:
                key = getpass.getpass("API key: ")
            except EOFError:
                return ""
        else:
            # A key with its "Bearer " and blanks is well under this; reading
            # more would let `verify < /dev/zero` fill the memory.
            key = stdin.read(_KEY_INPUT_LIMIT + 1)
            if len(key) > _KEY_INPUT_LIMIT:
                raise CommandError(f"standard input holds more than {_KEY_INPUT_LIMIT} characters: that is not an API key")
        # Undecodable bytes kept as lone surrogates (errors="surrogateescape").
        key.encode("utf-8")
    except UnicodeError:
        raise invalid from None
    except OSError as exc:
        raise CommandError(f"cannot read the API key from standard input: {_reason(exc)}") from None
    return key


def _cmd_verify(store: MCPMirrel, args: argparse.Namespace, out: TextIO) -> int:
    key = _read_key(sys.stdin)
    if not key.strip():
        raise CommandError("no API key on standard input")
    user: MCPUser | None = store.verify_api_key(key)
    if user is None:
        raise CommandError("API key not recognised")
    _print_fields(out, list(user.to_dict().items()))
    return 0


_COMMANDS = {
    "add": _cmd_add,
    "list": _cmd_list,
    "rotate": _cmd_rotate,
    "remove": _cmd_remove,
    "verify": _cmd_verify,
}


def _action(args: argparse.Namespace) -> str:
    """What the command was doing, for the message of a failure."""
    if args.command in ("rotate", "remove"):
        return f"{'rotating the API key of' if args.command == 'rotate' else 'removing'} {args.user_id}"
    return {"add": "adding a user", "list": "listing the users", "verify": "verifying the API key"}[args.command]


def _reason(exc: OSError) -> str:
    """The system's reason: its text and the errno name, e.g. 'No space left on device (ENOSPC)'."""
    text = exc.strerror or str(exc)
    name = errno.errorcode.get(exc.errno) if isinstance(exc.errno, int) else None
    return f"{text} ({name})" if name else text


def _file_and_reason(exc: OSError, unnamed: str) -> str:
    """'<file>: <reason>' for an OSError; `unnamed` stands for the file when the error names none."""
    names = [os.fsdecode(n) if isinstance(n, bytes) else str(n) for n in (exc.filename, exc.filename2) if n is not None]
    return f"{' -> '.join(names) if names else unnamed}: {_reason(exc)}"


def _json_error(exc: BaseException) -> str:
    """' (<what the parser says>: line L column C)' when `exc` came from a JSON parser, else ''."""
    cause = exc.__cause__
    if isinstance(cause, json.JSONDecodeError):
        return f" ({cause.msg}: line {cause.lineno} column {cause.colno})"
    return ""


# The registry's ValueError texts (Chinese), by the form of their start, and
# what they say in English; the rest of the text names the user or the file.
_REGISTRY_TEXTS: dict[str, Callable[[str, ValueError], str]] = {
    "未找到 MCP 用户: ": lambda rest, exc: "no such user",
    "无效的 MCP 用户 ID: ": lambda rest, exc: "not a valid user id",
    "MCP 用户注册表 JSON 损坏: ": lambda rest, exc: f"registry file {rest} is not valid JSON{_json_error(exc)}",
    "MCP 用户注册表必须是数组: ": lambda rest, exc: f"registry file {rest} does not hold a JSON array",
}


def _registry_text(exc: ValueError, action: str) -> str:
    """An English line for a ValueError of the registry, its own text after it."""
    text = str(exc)
    for prefix, english in _REGISTRY_TEXTS.items():
        if text.startswith(prefix):
            return f"{action} failed: {english(text[len(prefix):], exc)} (registry: {text})"
    if text.isascii():  # Python's own texts (an embedded NUL, ...) are English already
        return f"{action} failed: {text}"
    return f"{action} failed (registry: {text})"


def _describe(exc: BaseException, registry_file: Path, action: str) -> str:
    """One line for an error raised by the registry."""
    if isinstance(exc, UnicodeDecodeError):
        return f"registry file is not valid UTF-8: {registry_file}"
    if isinstance(exc, ValueError):
        return _registry_text(exc, action)
    if isinstance(exc, OSError):
        # What failed, on which file, and why: "adding a user failed:
        # /cfg/mcp_users.tmp-…: No space left on device (ENOSPC)".
        return f"{action} failed: {_file_and_reason(exc, f'registry {registry_file}')}"
    # KeyError, AttributeError, TypeError: a record that is not what the
    # registry writes (edited by hand, or written by something else).
    detail = f"{type(exc).__name__}: {exc}"
    return f"malformed record in registry file {registry_file} ({detail})"


def _fail(message: str, status: int = 1) -> int:
    print(f"{PROG}: error: {_printable(message)}", file=sys.stderr)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Run the tool with ``argv`` (default: the process arguments); return the exit status."""
    parser = _build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help (0) or a usage error (2), already printed
        return exc.code if isinstance(exc.code, int) else 2

    config_dir, origin = _chosen_config_dir(args)
    if args.command == "check":
        # Without --fix nothing may be created: the registry is never opened.
        return _cmd_check(config_dir, args)
    refusal = _refuse_config_dir(config_dir, origin, args)
    if refusal is not None:
        return _fail(refusal, 2)
    try:
        store = _open_registry(config_dir)
    except OSError as exc:
        return _fail(f"cannot use configuration directory {config_dir}: {_file_and_reason(exc, str(config_dir))}")
    except ImportError as exc:
        return _fail(f"cannot load the registry module: {exc}")
    registry_file = store.path
    out = io.StringIO()
    try:
        status = _COMMANDS[args.command](store, args, out)
    except CommandError as exc:
        return _fail(str(exc))
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
    except (ValueError, OSError, KeyError, AttributeError, TypeError) as exc:
        return _fail(_describe(exc, registry_file, _action(args)))
    return _write_output(out.getvalue()) or status


def _cmd_check(config_dir: Path, args: argparse.Namespace) -> int:
    try:
        report = health.check(config_dir, fix=args.fix)
    except health.UnreadableDirectory as exc:
        # The directory as the report shows every path: bytes that are not
        # UTF-8 as \xNN, in the message as in the path.
        message = f"cannot read configuration directory {health.shown(config_dir)}: {_reason(exc.error)}"
        if args.json:
            finding = health.Finding("error", "config-dir", message, health.shown(config_dir))
            document = {"config_dir": health.shown(config_dir), "status": 2, "findings": [finding.to_dict()]}
            _write_output(_json_text(document))
        _fail(message)
        return 2
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
    except OSError as exc:
        return _fail(f"checking {health.shown(config_dir)} failed: {_file_and_reason(exc, str(config_dir))}")
    status = report.status
    if args.json:
        return _write_output(_json_text(report.to_dict())) or status
    lines = [f"{finding.level:<5} {_printable(finding.message)}" for finding in report.findings]
    errors = sum(finding.level == "error" for finding in report.findings)
    fixed = sum(finding.level == "fixed" for finding in report.findings)
    summary = "healthy" if not errors else f"{errors} error{'s' if errors != 1 else ''}"
    if fixed:
        summary += f", {fixed} fixed"
    lines.append(f"summary: {summary} (exit status {status})")
    return _write_output("".join(line + "\n" for line in lines)) or status


def _write_output(text: str) -> int:
    """Write the command's output; 0, or 1 when standard output fails."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (e.g. piped into head); say nothing more.
        _silence_stdout()
        return 1
    except OSError as exc:
        # A full disk or an I/O error under a redirection: once, on stderr.
        _silence_stdout()
        return _fail(f"writing to standard output failed: {_reason(exc)}")
    return 0


def _silence_stdout() -> None:
    # Point stdout at /dev/null so that the interpreter's final flush does not
    # raise BrokenPipeError again at exit.
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


if __name__ == "__main__":
    raise SystemExit(main())

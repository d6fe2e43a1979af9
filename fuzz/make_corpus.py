"""Write the fuzzing harnesses' seed corpus (fuzz/corpus/<harness>/).

Registry files as the registry writes them (0, 1, a few and 100 records,
long and non-ASCII descriptions), the same files edited by hand (CRLF, a BOM,
tabs, compact, ASCII escapes) and near misses of the scanner's rules.  The
seeds are deterministic: running this again writes the same files.

    python3.13 fuzz/make_corpus.py
"""

from __future__ import annotations

import hashlib
import json
import shutil
from pathlib import Path

HERE = Path(__file__).resolve().parent


def key_hash(n: int) -> str:
    return "sha256:" + hashlib.sha256(f"kelvra-mcp-{n:032d}".encode()).hexdigest()


def record(n: int, description: str = "", rotated: bool = False) -> dict:
    r = {"user_id": f"u_{n * 2654435761 % 2**32:08x}", "api_key_hash": key_hash(n), "description": description,
         "created_at": f"2026-01-{n % 28 + 1:02d}T08:00:00.{n:06d}+00:00"}
    if rotated:
        r["api_key_hash"] = key_hash(n + 1000)
        r["rotated_at"] = "2026-02-01T00:00:00+00:00"
    return r


def dump(users, **kwargs) -> bytes:
    kwargs.setdefault("indent", 2)
    kwargs.setdefault("ensure_ascii", False)
    return json.dumps(users, **kwargs).encode("utf-8", "surrogatepass")


# ---- registry texts --------------------------------------------------------------

FEW = [record(1, "运营组"), record(2, "ops key", rotated=True), record(3)]
WRITTEN = {
    "empty": [],
    "one": [record(0, "first user")],
    "few": FEW,
    "hundred": [record(i, ["", "批量导入", "bot", "ключ"][i % 4], rotated=i % 7 == 0) for i in range(100)],
    "long_description": [record(5, "长" * 3000), record(6, "x" * 5000)],
    "non_ascii": [record(7, "😀 emoji, ß, é, 中文, \u2028, \U0010ffff"), record(8, "\u0080\u07ff\u0800\uffff")],
    "escapes": [record(9, 'quote " backslash \\ newline \n tab \t nul \x00 del \x7f'), record(10, "/slash/")],
    "odd_members": [{"user_id": "u_1"}, {}, {"user_id": "u_2", "api_key_hash": key_hash(2), "note": "extra"},
                    {"description": "no id"}],
}


def hand_edits(users) -> dict[str, bytes]:
    text = dump(users)
    return {
        "crlf": text.replace(b"\n", b"\r\n"),
        "bom": b"\xef\xbb\xbf" + text,
        "tabs": dump(users, indent="\t"),
        "compact": dump(users, indent=None),
        "compact_tight": dump(users, indent=None, separators=(",", ":")),
        "ascii": dump(users, ensure_ascii=True),
        "trailing_newline": text + b"\n",
        "spaced": b"  " + text.replace(b": ", b" :  ") + b" \n",
        "indent4": dump(users, indent=4),
    }


def near_misses() -> dict[str, bytes]:
    one = dump([record(0, "d")])
    deep = lambda n: b"[" * n + b"]" * n  # noqa: E731
    return {
        "truncated": one[:-3],
        "trailing_comma": one.replace(b'"\n  }', b'",\n  }'),
        "repeated_key": one.replace(b'"description"', b'"user_id": "u_other",\n    "description"'),
        "repeated_hash": one.replace(b'"description"', b'"api_key_hash": 7,\n    "description"'),
        "escaped_key": one.replace(b'"api_key_hash"', b'"api\\u005fkey_hash"'),
        "escaped_hash": one.replace(b"sha256:", b"sha256\\u003a"),
        "non_ascii_hash": one.replace(b"sha256:", "sha256é".encode()),
        "hash_number": b'[{"api_key_hash": 1e5, "user_id": "u_1"}, {"api_key_hash": null}, {"api_key_hash": true}]',
        "hash_nested": b'[{"api_key_hash": ["sha256:00"], "user_id": "u_1"}, {"api_key_hash": {"a": 1}}]',
        "not_objects": b'[1, "two", null, [], {"user_id": "u_1", "api_key_hash": "' + key_hash(0).encode() + b'"}]',
        "not_a_list": b'{"user_id": "u_1"}',
        "scalars": b'[0, -0, -0.0, 0.5, 1E+2, 1e-400, 1e400, 2.5e-320, 9007199254740993, 123456789012345678,'
                   b' 1234567890123456789, -9223372036854775809, true, false, null]',
        "nan_infinity": b"[NaN, Infinity, -Infinity, {\"a\": NaN}]",
        "bad_literals": b"[nan, inf, -NaN, +1, .5, 1., 01, -, 1e, 1e+, Infinit, nul]",
        "long_int_640": b"[" + b"7" * 640 + b", -" + b"7" * 640 + b"]",
        "long_int_641": b"[" + b"7" * 641 + b"]",
        "long_int_4301": b"[" + b"7" * 4301 + b"]",
        "long_float": b"[1" + b"0" * 3990 + b".5, 0." + b"3" * 4100 + b"]",
        "surrogates": b'["\\ud83d\\ude00", "\\ud800", "\\udc00\\ud800", "\\ud800\\u0041", "\\uD83D\\uDE00x"]',
        "escapes_all": b'["\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u001f\\u007f\\u00e9\\u4e2d"]',
        "bad_escapes": b'["\\x", "\\u12", "\\uZZZZ", "\\\'"]',
        "control_char": b'["a\x01b", "tab\there"]',
        "invalid_utf8": b'["\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xc3"]',
        "valid_utf8_edges": '["\u0080", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff", "\U00010000", "\U0010ffff"]'
        .encode(),
        "duplicate_keys": b'[{"a": 1, "b": 2, "a": 3}, {"k": 1, "k": {"k": 2}}]',
        "deep_199": deep(199),
        "deep_200": deep(200),
        "deep_201": deep(201),
        "deep_objects": b'[' + b'{"a":' * 205 + b"1" + b"}" * 205 + b"]",
        "utf8_four_bytes": "[\"\U00040000\U000fffff\U00100000\"]".encode(),
        "escaped_non_ascii": '["é\\n中\\t😀\\u00e9ß", {"ключ\\"": "значение\\\\"}]'.encode(),
        "bad_hex": b'["\\u12G4", "\\u00"]',
        "missing_comma": b"[1 2]",
        "missing_colon": b'[{"a" 1}]',
        "object_comma": b'[{"a": 1 "b": 2}]',
        "nested": b'[{"a": [1, [2, 3], {"b": [4, {}]}], "c": [], "d": {}, "api_key_hash": "sha256:00"}, [[], [1, 2]]]',
        "entry_error": b'[1, {"a": 1}, tru]',
        "object_entry_error": b'[{"a": [1, 2}]',
        "whitespace": b" \t\r\n[ \t\r\n1 \t\r\n, \t\r\n{ \"a\" : 2 } ] \t\r\n",
        "other_whitespace": b"[\x0b1]\x0c",
        "trailing_data": b"[] x",
        "empty": b"",
        "nul": b"[]\x00",
    }


def simd_boundaries() -> dict[str, bytes]:
    """Strings whose special byte (quote, backslash, control, non-ASCII) falls
    on each position around the 16-byte blocks of the string scan."""
    out = {}
    items = []
    for n in range(0, 34):
        items.append("a" * n)
        items.append("b" * n + "\\n")
        items.append("c" * n + "é")
    body = "[" + ", ".join(json.dumps(s, ensure_ascii=False).replace("\\\\n", "\\n") for s in items) + "]"
    out["simd_positions"] = body.encode()
    out["simd_control"] = b"[" + b", ".join(b'"' + b"d" * n + b'\x1f"' for n in range(0, 34)) + b"]"
    out["simd_unterminated"] = b'["' + b"e" * 40
    return out


def documents() -> dict[str, bytes]:
    docs = {f"written_{name}": dump(users) for name, users in WRITTEN.items()}
    for name, data in hand_edits(FEW).items():
        docs[f"edited_{name}"] = data
    docs["edited_ascii_non_ascii"] = dump(WRITTEN["non_ascii"], ensure_ascii=True)
    for name, data in near_misses().items():
        docs[f"near_{name}"] = data
    docs.update(simd_boundaries())
    return docs


# ---- the harnesses' inputs ---------------------------------------------------------

def texts(*values: str) -> bytes:
    out = b""
    for v in (list(values) + [""] * 5)[:5]:
        b = v.encode("utf-8", "surrogatepass")[:255]
        out += bytes([len(b)]) + b
    return out


def text_edit_inputs() -> dict[str, bytes]:
    ADD, SET, REMOVE, TWO = 0, 1, 2, 4  # op & 3, and the flag of a second member
    registry = {f"written_{name}": dump(users) for name, users in WRITTEN.items()}
    registry["edited_crlf"] = hand_edits(FEW)["crlf"]
    registry["edited_compact"] = hand_edits(FEW)["compact"]
    registry["near_repeated_key"] = near_misses()["repeated_key"]
    registry["near_escaped_key"] = near_misses()["escaped_key"]
    registry["near_number_value"] = dump([{"user_id": "u_1", "n": 1}])
    registry["empty_record"] = dump([{}, record(1)])
    registry["empty_list"] = b"[]"
    out = {}
    new_hash = key_hash(424242)
    when = "2026-03-01T10:00:00+00:00"
    for name, text in registry.items():
        if name == "written_hundred":  # large: two changes are enough
            out[f"{name}_rotate"] = bytes([SET | TWO, 77, 1 | 4 << 3]) + texts("", "", new_hash, "", when) + text
            out[f"{name}_add_new"] = bytes([ADD, 0x80, 0]) + texts("u_deadbeef", new_hash, "新用户", when) + text
            continue
        # add: a new id, then an id in use (selector picks a record).
        out[f"{name}_add_new"] = bytes([ADD, 0x80, 0]) + texts("u_deadbeef", new_hash, "新用户", when) + text
        out[f"{name}_add_taken"] = bytes([ADD, 0, 0]) + texts("u_x", new_hash, 'a"b\\c\n', when) + text
        # rotate: api_key_hash and rotated_at of a record.
        out[f"{name}_rotate"] = bytes([SET | TWO, 1, 1 | 4 << 3]) + texts("", "", new_hash, "", when) + text
        out[f"{name}_set_missing_id"] = bytes([SET, 0x80, 2]) + texts("u_none", "", "x") + text
        # remove a record, and an id nobody has.
        out[f"{name}_remove"] = bytes([REMOVE, 2, 0]) + texts() + text
        out[f"{name}_remove_none"] = bytes([REMOVE, 0x80, 0]) + texts("u_none") + text
    few = dump(FEW)
    out["set_new_member"] = bytes([SET | TWO, 0, 7 | 2 << 3]) + texts("", "note", "备注", "", "d2") + few
    out["set_same_member_twice"] = bytes([SET | TWO, 0, 2 | 2 << 3]) + texts("", "", "a", "", "b") + few
    out["set_escaped_name"] = bytes([SET, 0, 7]) + texts("", 'we"ird', "v") + few
    out["set_surrogate_value"] = bytes([SET, 0, 2]) + texts("", "", "\ud800") + few
    out["add_surrogate_id"] = bytes([ADD, 0x80, 0]) + texts("u_\udc80", new_hash, "d", when) + few
    out["add_control_description"] = bytes([ADD, 0x80, 0]) + texts("u_1", new_hash, "\x00\x1f\x7f\u2028", when) + few
    out["remove_surrogate_id"] = bytes([REMOVE, 0x80, 0]) + texts("\udcff") + few
    dup = dump([record(1), record(2), record(1)])
    out["remove_repeated_id"] = bytes([REMOVE, 0, 0]) + texts() + dup
    out["rotate_repeated_id"] = bytes([SET | TWO, 2, 1 | 4 << 3]) + texts("", "", new_hash, "", when) + dup
    out["add_none_id"] = bytes([ADD, 0x80, 0]) + texts("None", new_hash, "", when) + dump([{"description": "no id"}])
    return out


def index_inputs() -> dict[str, bytes]:
    out = {}
    for name, doc in documents().items():
        out[f"{name}_first"] = b"\x00" + doc
        if name.startswith("written_") and name != "written_hundred":
            out[f"{name}_second"] = b"\x01" + doc
            out[f"{name}_other"] = b"\x80\x40" + b"0" * 64 + doc
    out["match_after_unusual"] = b"\x00" + dump([{"api_key_hash": "sha256\\u003a00"}, {"api_key_hash": "sha256:00"}]) \
        .replace(b"\\\\u", b"\\u")
    out["match_after_non_object"] = b"\x00" + b'[7, {"api_key_hash": "sha256:00", "user_id": "u_1"}]'
    out["last_hash_wins"] = b"\x00" + b'[{"api_key_hash": "sha256:00", "api_key_hash": "sha256:11", "user_id": "u"}]'
    out["last_hash_number"] = b"\x00" + b'[{"api_key_hash": "sha256:00", "api_key_hash": 5, "user_id": "u"}]'
    out["same_hash_twice"] = b"\x00" + dump([record(1), record(1) | {"user_id": "u_2"}])
    out["hash_prefix"] = b"\x80\x02" + b"00" + b'[{"api_key_hash": "sha256:000"}, {"api_key_hash": "sha256:00"}]'
    out["long_hash"] = b"\x00" + b'[{"api_key_hash": "sha256:' + b"ab" * 100 + b'"}]'
    return out


def write(harness: str, files: dict[str, bytes]) -> None:
    target = HERE / "corpus" / harness
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    for name, data in sorted(files.items()):
        (target / name).write_bytes(data)


def main() -> None:
    write("fuzz_parse", documents())
    write("fuzz_text_edit", text_edit_inputs())
    write("fuzz_index", index_inputs())


if __name__ == "__main__":
    main()

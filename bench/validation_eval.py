"""How fast the registry's verification path validates a changed registry
file, against a SIMD JSON parser (the system's libsimdjson, when installed)
on the same bytes, with reading and copying the bytes as the floor; and
where that parser accepts or rejects differently from the decoder the
registry's general path uses (``json.loads`` of the UTF-8 text), for
registries of 10, 1 000 and 10 000 users: ``make bench-validation`` runs it
and it writes ``docs/validation-eval.md``.

Our scanner is timed through the module itself: ``verify_api_key`` of an
unknown key on a registry whose bytes change before every call (one digit
of the last description, same size) against the same call on unchanged
bytes.  Unchanged bytes are judged by one comparison with the last
validated copy; changed ones run the full scan, so the difference is the
scan (both calls compare the whole file: the changed digit is near its end).

The parser side is a small C++ program generated from the source below and
compiled into ``build/validation-eval/`` against the system package; without
the package (``simdjson.h`` and the library) that part is skipped and the
script still exits 0.  Nothing here passes or fails on time.
"""

from __future__ import annotations

import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from plan import FULL_SIZES, ROOT  # noqa: E402
from run import build_fixture  # noqa: E402
from timing import calibrate, per_call, set_clock  # noqa: E402
from workers import _prepare_config_dir  # noqa: E402

OUT = ROOT / "build" / "validation-eval"
HEADER = Path("/usr/include/simdjson.h")

# The parser side: `prog bench FILE ROUNDS` times copying, UTF-8 validation,
# a DOM parse and a full On-Demand walk of FILE under every implementation
# the CPU supports; `prog check FILE [POINTER]` parses FILE both ways and
# prints the outcome (and the value at POINTER) as one JSON line.
PROGRAM = r"""
#include <simdjson.h>
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace simdjson;

#define STRINGIFY2(x) #x
#define STRINGIFY(x) STRINGIFY2(x)
static const char *const ONDEMAND_KERNEL = STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION);

// The walk's own bound on nesting: On-Demand itself does not stop deep
// documents, and a recursive walk must not run out of stack.
constexpr int kWalkDepth = 10000;
static bool walk_bound_hit = false;

static simdjson::error_code walk(ondemand::value v, int depth = 1) {
    if (depth > kWalkDepth) {
        walk_bound_hit = true;
        return DEPTH_ERROR;
    }
    ondemand::json_type t;
    if (auto e = v.type().get(t)) return e;
    switch (t) {
    case ondemand::json_type::array: {
        ondemand::array a;
        if (auto e = v.get_array().get(a)) return e;
        for (auto child : a) {
            ondemand::value c;
            if (auto e = child.get(c)) return e;
            if (auto e = walk(c, depth + 1)) return e;
        }
        return SUCCESS;
    }
    case ondemand::json_type::object: {
        ondemand::object o;
        if (auto e = v.get_object().get(o)) return e;
        for (auto field : o) {
            std::string_view k;
            if (auto e = field.unescaped_key().get(k)) return e;
            ondemand::value c;
            if (auto e = field.value().get(c)) return e;
            if (auto e = walk(c, depth + 1)) return e;
        }
        return SUCCESS;
    }
    case ondemand::json_type::string: { std::string_view s; return v.get_string().get(s); }
    case ondemand::json_type::number: { ondemand::number n; return v.get_number().get(n); }
    case ondemand::json_type::boolean: { bool b; return v.get_bool().get(b); }
    case ondemand::json_type::null: { bool n; if (auto e = v.is_null().get(n)) return e; return n ? SUCCESS : N_ATOM_ERROR; }
    }
    return TAPE_ERROR;
}

static simdjson::error_code ondemand_full(ondemand::parser &p, const padded_string &s) {
    ondemand::document doc;
    if (auto e = p.iterate(s).get(doc)) return e;
    ondemand::json_type t;
    if (auto e = doc.type().get(t)) return e;
    if (t == ondemand::json_type::array || t == ondemand::json_type::object) {
        ondemand::value v;
        if (auto e = doc.get_value().get(v)) return e;
        if (auto e = walk(v)) return e;
    } else {
        if (t == ondemand::json_type::number) { ondemand::number n; if (auto e = doc.get_number().get(n)) return e; }
        else if (t == ondemand::json_type::string) { std::string_view sv; if (auto e = doc.get_string().get(sv)) return e; }
        else if (t == ondemand::json_type::boolean) { bool b; if (auto e = doc.get_bool().get(b)) return e; }
        else { bool n; if (auto e = doc.is_null().get(n)) return e; if (!n) return N_ATOM_ERROR; }
    }
    const char *where;  // past the end once the whole document is read
    return doc.current_location().get(where) == OUT_OF_BOUNDS ? SUCCESS : TRAILING_CONTENT;
}

// The thread's CPU time, as the Python side uses: other load on a shared
// machine disturbs it far less than wall time.
struct clk {
    struct time_point { double s; };
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return {double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9};
    }
};
static double seconds(clk::time_point a, clk::time_point b) { return b.s - a.s; }

template <class F> static double median_per_call(F &&f, int rounds) {
    size_t reps = 1;
    for (;;) {  // about 20 ms a round
        auto t0 = clk::now();
        for (size_t i = 0; i < reps; i++) f();
        double dt = seconds(t0, clk::now());
        if (dt > 0.002) { reps = std::max<size_t>(1, size_t(reps * 0.02 / dt)); break; }
        reps *= 4;
    }
    std::vector<double> s;
    for (int r = 0; r < rounds; r++) {
        auto t0 = clk::now();
        for (size_t i = 0; i < reps; i++) f();
        s.push_back(seconds(t0, clk::now()) / reps);
    }
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
}

static volatile size_t sink;

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    padded_string text;
    if (padded_string::load(argv[2]).get(text)) { std::puts("{\"error\": \"cannot read\"}"); return 1; }
    if (mode == "check") {
        dom::parser dp;
        dom::element root;
        auto dom_error = dp.parse(text).get(root);
        std::string value;
        if (!dom_error && argc > 3) {
            dom::element at;
            auto e = root.at_pointer(argv[3]).get(at);
            value = e ? std::string("error: ") + error_message(e) : simdjson::to_string(at);
        }
        ondemand::parser op;
        auto od_error = ondemand_full(op, text);
        std::printf("{\"utf8\": %s, \"dom\": \"%s\", \"ondemand\": \"%s\", \"at\": \"",
                    validate_utf8(text.data(), text.size()) ? "true" : "false", error_message(dom_error),
                    walk_bound_hit ? "none of its own: stopped by this program's walk at depth 10000"
                                   : error_message(od_error));
        for (unsigned char c : value) {
            if (c == '"' || c == '\\') std::printf("\\%c", c);
            else if (c < 0x20) std::printf("\\u%04x", c);
            else std::putchar(c);
        }
        std::puts("\"}");
        return 0;
    }
    int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    std::vector<char> copy(text.size());
    std::printf("{\"size\": %zu, \"memcpy\": %.9g, \"impls\": {", text.size(), median_per_call([&] {
        std::memcpy(copy.data(), text.data(), text.size());
        sink = sink + size_t(copy[text.size() / 2]);
    }, rounds));
    bool first = true;
    for (auto impl : get_available_implementations()) {
        if (!impl->supported_by_runtime_system()) continue;
        get_active_implementation() = impl;
        dom::parser dp;
        ondemand::parser op;
        dom::element root;
        if (dp.parse(text).get(root) || ondemand_full(op, text)) { std::puts("{\"error\": \"parse failed\"}"); return 1; }
        double utf8 = median_per_call([&] { sink = sink + validate_utf8(text.data(), text.size()); }, rounds);
        double dom_t = median_per_call([&] { sink = sink + size_t(dp.parse(text).error()); }, rounds);
        // On-Demand's first stage runs the kernel active when its parser is
        // made; the walk itself is compiled into the program for the kernel
        // the compiler flags allow.
        double od_t = median_per_call([&] { sink = sink + size_t(ondemand_full(op, text)); }, rounds);
        std::printf("%s\"%s\": {\"utf8\": %.9g, \"dom\": %.9g, \"ondemand\": %.9g}", first ? "" : ", ",
                    impl->name().c_str(), utf8, dom_t, od_t);
        first = false;
    }
    std::printf("}, \"builtin\": \"%s\", \"default\": \"%s\"}\n", ONDEMAND_KERNEL,
                get_available_implementations().detect_best_supported()->name().c_str());
    return 0;
}
"""


def build_programs() -> dict[str, Path]:
    """The parser program compiled against the system package: "generic"
    with the default flags (what a distributed module would be), plus
    "avx2" with -march=haswell when the CPU has AVX2 (On-Demand's kernel is
    chosen at compile time).  Empty, with the reason printed, when the
    package or a compiler is missing."""
    cxx = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if not HEADER.exists() or cxx is None:
        print(f"simdjson side skipped: {'no C++ compiler' if cxx is None else f'{HEADER} not found'}"
              " (Debian: apt-get install libsimdjson-dev)")
        return {}
    OUT.mkdir(parents=True, exist_ok=True)
    source = OUT / "simdjson_eval.cpp"
    source.write_text(PROGRAM)
    variants = {"generic": []}
    if "avx2" in cpu_flags():
        variants["avx2"] = ["-march=haswell"]
    programs = {}
    for name, flags in variants.items():
        binary = OUT / f"simdjson_eval_{name}"
        proc = subprocess.run([cxx, "-std=c++17", "-O2", *flags, "-o", str(binary), str(source), "-lsimdjson"],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"simdjson side skipped: the program did not build:\n{proc.stderr[-2000:]}")
            return {}
        programs[name] = binary
    return programs


# ---------------------------------------------------------------------------
# Our scanner, through the module
# ---------------------------------------------------------------------------


def _read(path: Path) -> bytes:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return os.read(fd, os.fstat(fd).st_size + 1)
    finally:
        os.close(fd)


def measure_ours(fixture: Path, rounds: int, target: float) -> dict:
    from kelvra.mcp import mirrel

    meta = json.loads((fixture / "meta.json").read_text())
    base = _prepare_config_dir(fixture, meta)
    store = mirrel.MCPMirrel(base)
    data = store.path.read_bytes()
    n = meta["n"]
    # The last digit of the last description: flipped between two digits,
    # the file keeps its size and stays valid.
    offset = data.rindex(f"团队成员 {n}\"".encode()) + len(f"团队成员 {n}".encode()) - 1
    digits = (data[offset:offset + 1], b"0" if data[offset:offset + 1] != b"0" else b"1")
    fd = os.open(store.path, os.O_WRONLY)
    state = [0]

    def flip() -> None:
        state[0] ^= 1
        os.pwrite(fd, digits[state[0]], offset)

    unknown = meta["unknown_key"]
    assert store.verify_api_key(unknown) is None
    assert store.verify_api_key(meta["last_key"]) is not None
    cases = {
        "read": dict(fn=lambda: _read(store.path), target=target),
        "unchanged": dict(fn=lambda: store.verify_api_key(unknown), target=target),
        "changed": dict(fn=lambda: store.verify_api_key(unknown), pre=flip, target=target),
    }
    try:
        reps = {name: calibrate(case) for name, case in cases.items()}
        samples = {name: [] for name in cases}
        for r in range(rounds):
            order = list(cases) if r % 2 == 0 else list(cases)[::-1]
            for name in order:
                case = cases[name]
                if name == "unchanged":
                    case["fn"]()  # the bytes last flipped, validated once outside the timing
                samples[name].append(per_call(case["fn"], case.get("pre"), None, reps[name]))
    finally:
        os.close(fd)
        shutil.rmtree(base)
    result = {name: statistics.median(s) for name, s in samples.items()}
    result["size"] = len(data)
    # The differences of paired samples, so that a busy stretch of the
    # machine cancels out within each round.
    result["scan"] = statistics.median(c - u for c, u in zip(samples["changed"], samples["unchanged"]))
    return result


# ---------------------------------------------------------------------------
# Where the parser and the decoder part ways
# ---------------------------------------------------------------------------


def _nested(depth: int) -> bytes:
    return b"[" * depth + b"]" * depth


# (name, document, JSON pointer whose value the parser reports, or "")
CASES = [
    ("a registry as written", None, "/0/user_id"),
    ("NaN literal", b'[{"a": NaN}]', ""),
    ("Infinity literal", b'[Infinity]', ""),
    ("-Infinity literal", b'[-Infinity]', ""),
    ("integer 2**64 (past 64 bits)", b"[18446744073709551616]", "/0"),
    ("integer -2**63 - 1", b"[-9223372036854775809]", "/0"),
    ("integer of 4 300 digits", b"[" + b"9" * 4300 + b"]", "/0"),
    ("integer of 4 301 digits (past the digit limit)", b"[" + b"9" * 4301 + b"]", ""),
    ("float 1e400 (overflow)", b"[1e400]", "/0"),
    ("float 1e-400 (underflow)", b"[1e-400]", "/0"),
    ("float of 400 digits", b"[0." + b"1" * 400 + b"]", "/0"),
    ("float 0.1", b"[0.1]", "/0"),
    ("lone high surrogate escape", b'["\\ud800"]', "/0"),
    ("lone low surrogate escape", b'["\\udc00"]', "/0"),
    ("high surrogate escape then a letter", b'["\\ud800\\u0041"]', "/0"),
    ("surrogate pair escape", b'["\\ud83d\\ude00"]', "/0"),
    ("UTF-8-encoded surrogate bytes", b'["\xed\xa0\x80"]', ""),
    ("overlong UTF-8", b'["\xc0\xaf"]', ""),
    ("escaped NUL", b'["\\u0000"]', ""),
    ("raw tab in a string", b'["a\tb"]', ""),
    ("duplicate keys", b'[{"a": 1, "a": 2}]', "/0/a"),
    ("UTF-8 byte order mark", b'\xef\xbb\xbf[]', ""),
    ("NUL after the document", b"[]\x00", ""),
    ("trailing comma", b"[1,]", ""),
    ("leading zero", b"[01]", ""),
    ("form feed as whitespace", b"[1]\x0c", ""),
    ("a second value after the document", b"[1] 2", ""),
    ("empty document", b"", ""),
    ("scalar document", b"17", ""),
    ("depth 900", _nested(900), ""),
    ("depth 1 024", _nested(1024), ""),
    ("depth 1 025", _nested(1025), ""),
    ("depth 5 000", _nested(5_000), ""),
    ("depth 100 000", _nested(100_000), ""),
]


def _decoder(data: bytes) -> tuple[str, object]:
    """What the registry's general path makes of ``data``: the UTF-8 text
    (as ``Path.read_text`` gives it), then ``json.loads``."""
    try:
        return "accepts", json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as e:
        return f"rejects ({type(e).__name__}: {str(e)[:48]}…)", None


def _pointer(value: object, pointer: str) -> object:
    for part in pointer.split("/")[1:]:
        value = value[int(part)] if isinstance(value, list) else value[part]
    return value


def check_cases(program: Path, registry: bytes) -> list[dict]:
    rows = []
    for name, doc, pointer in CASES:
        doc = registry if doc is None else doc
        path = OUT / "case.json"
        path.write_bytes(doc)
        out = json.loads(subprocess.run([str(program), "check", str(path), *([pointer] if pointer else [])],
                                        capture_output=True, check=True).stdout.decode("utf-8", "replace"))
        decoder, value = _decoder(doc)
        accepted = out["dom"] == "No error"
        if decoder == "accepts" and not accepted:
            verdict = "parser rejects, decoder accepts: decline to the general path"
        elif decoder != "accepts" and accepted:
            verdict = "PARSER ACCEPTS, DECODER REJECTS: must be caught before trusting the parser"
        elif decoder != "accepts":
            verdict = "both reject: fall back, the general path raises the error"
        elif pointer:
            # The parser's value at the pointer, read back as JSON, against the decoder's.
            ours = _pointer(value, pointer)
            try:
                theirs = json.loads(out["at"]) if not out["at"].startswith("error") else out["at"]
            except ValueError:
                theirs = out["at"]
            verdict = "both accept, same value" if theirs == ours else \
                f"both accept, DIFFERENT VALUE (parser {out['at'][:30]!r}, decoder {ours!r:.30}): must decline"
        else:
            verdict = "both accept"
        if (out["ondemand"] == "No error") != accepted:
            verdict += f"; On-Demand {'accepts' if out['ondemand'] == 'No error' else 'rejects'} (its depth limit not enforced)" \
                if "depth" in name else "; On-Demand differs from DOM"
        rows.append({"case": name, "decoder": decoder, "dom": out["dom"], "ondemand": out["ondemand"],
                     "utf8": out["utf8"], "verdict": verdict})
    return rows


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


def cpu_flags() -> list[str]:
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return []
    for line in text.splitlines():
        if line.startswith("flags"):
            flags = line.split(":", 1)[1].split()
            return [f for f in flags if f in ("sse4_2", "pclmulqdq", "avx", "avx2", "bmi1", "bmi2")
                    or f.startswith("avx512")]
    return []


def _text_size(path: Path) -> str:
    """The bytes of machine code (the .text sections) in an object file."""
    proc = subprocess.run(["size", "-A", str(path)], capture_output=True, text=True) if shutil.which("size") else None
    if proc is None or proc.returncode != 0:
        return "?"
    sizes = [int(line.split()[1]) for line in proc.stdout.splitlines() if line.startswith(".text")]
    return f"{sum(sizes):,}" if sizes else "?"


def _scanner_object() -> Path | None:
    """The scanner alone (json_fast.cpp), compiled as the release build
    compiles the module, so that its own code size can be told apart."""
    import sysconfig

    cxx = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if cxx is None:
        return None
    OUT.mkdir(parents=True, exist_ok=True)
    obj = OUT / "json_fast.o"
    proc = subprocess.run([cxx, "-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden",
                           f"-I{ROOT / 'src' / 'native'}", f"-I{sysconfig.get_paths()['include']}", "-c",
                           str(ROOT / "src" / "kelvra" / "mcp" / "mirrel" / "json_fast.cpp"), "-o", str(obj)],
                          capture_output=True, text=True)
    return obj if proc.returncode == 0 else None


def object_sizes(programs: dict[str, Path]) -> list[tuple[str, str, str, str]]:
    from kelvra.mcp import mirrel

    rows = []
    module = Path(mirrel.__file__).resolve()
    rows.append(("our module `mirrel` (whole registry, scanner included)", module.name,
                 f"{module.stat().st_size:,}", _text_size(module)))
    src = ROOT / "src" / "kelvra" / "mcp" / "mirrel"
    lines = sum(len(p.read_text().splitlines()) for p in (src / "json_fast.cpp", src / "json_fast.hpp"))
    obj = _scanner_object()
    rows.append(("our scanner alone (json_fast.cpp, -O3 object; parser and index for the other paths included)",
                 f"{lines:,} lines of source", f"{obj.stat().st_size:,}" if obj else "?",
                 _text_size(obj) if obj else "?"))
    for lib in sorted(Path("/usr/lib").glob("*/libsimdjson.*")) + sorted(Path("/usr/lib").glob("libsimdjson.*")):
        if lib.is_symlink():
            continue
        rows.append(("system simdjson library (all kernels: icelake, haswell, westmere, fallback)", str(lib),
                     f"{lib.stat().st_size:,}", _text_size(lib)))
    if HEADER.exists():
        rows.append(("system simdjson header (amalgamated)", str(HEADER),
                     f"{HEADER.stat().st_size:,}", f"{len(HEADER.read_text().splitlines()):,} lines"))
    for program in programs.values():
        rows.append(("this evaluation's parser program (DOM + On-Demand walk, linked to the library)",
                     program.name, f"{program.stat().st_size:,}", _text_size(program)))
    return rows


def _short(message: str) -> str:
    return message if len(message) <= 64 else message[:61] + "…"


def _gbs(size: int, seconds: float) -> str:
    return f"{size / seconds / 1e9:.2f}" if seconds > 0 else "n/a"


def _us(seconds: float) -> str:
    return f"{seconds * 1e6:.1f}"


def speed_table(results: dict) -> list[str]:
    impls = []
    for r in results.values():
        for name in r.get("simd", {}).get("generic", {}).get("impls", {}):
            if name not in impls:
                impls.append(name)
    head = ["users", "bytes", "read floor µs", "verify unchanged µs", "verify changed µs", "ours: scan µs",
            "ours GB/s", "memcpy GB/s"]
    for impl in impls:
        head += [f"{impl} utf8 GB/s", f"{impl} DOM GB/s", f"{impl} On-Demand GB/s"]
    head.append("On-Demand, AVX2 build GB/s")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for n, r in results.items():
        o = r["ours"]
        row = [f"{n:,}", f"{o['size']:,}", _us(o["read"]), _us(o["unchanged"]), _us(o["changed"]), _us(o["scan"]),
               _gbs(o["size"], o["scan"])]
        simd = r.get("simd", {})
        generic = simd.get("generic")
        row.append(_gbs(generic["size"], generic["memcpy"]) if generic else "skipped")
        for impl in impls:
            t = (generic or {}).get("impls", {}).get(impl)
            row += [_gbs(generic["size"], t[k]) for k in ("utf8", "dom", "ondemand")] if t else ["—"] * 3
        avx2 = simd.get("avx2")
        best = avx2["impls"].get(avx2["default"]) if avx2 else None
        row.append(f"{_gbs(avx2['size'], best['ondemand'])} ({avx2['builtin']} walk, {avx2['default']} stage 1)"
                   if best else "—")
        lines.append("| " + " | ".join(row) + " |")
    return lines


def ratio_lines(results: dict) -> list[str]:
    """Ratios within this run: the parser's time over our scan's, per size."""
    lines = []
    for n, r in results.items():
        o, generic = r["ours"], r.get("simd", {}).get("generic")
        if not generic or o["scan"] <= 0:
            continue
        parts = [f"{impl} DOM {t['dom'] / o['scan']:.2f}×, On-Demand {t['ondemand'] / o['scan']:.2f}×"
                 for impl, t in generic["impls"].items()]
        lines.append(f"- {n:,} users: time of the parser over our scan: {'; '.join(parts)}; "
                     f"our scan is {o['scan'] / o['read']:.1f}× the read floor and "
                     f"{o['scan'] / generic['memcpy']:.0f}× a memcpy of the bytes.")
    return lines


def write_report(path: Path, results: dict, cases: list[dict] | None, default_impl: str | None,
                 programs: dict[str, Path]) -> None:
    now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = os.getloadavg()
    out = [
        "# Registry validation: our scanner against a SIMD JSON parser",
        "",
        f"Generated by `make bench-validation` (`bench/validation_eval.py`) on {now}; "
        f"Python {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs, "
        f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}.",
        "",
        f"CPU features present (`/proc/cpuinfo`): {', '.join(cpu_flags()) or 'none of interest'}; "
        f"AVX-512: {'yes' if any(f.startswith('avx512') for f in cpu_flags()) else 'no'}.",
        "",
        "## Speed",
        "",
        "Medians over rounds of the thread's CPU time (our side's three calls interleaved), one process "
        "per side, same bytes. *ours: scan* is "
        "`verify_api_key` of an unknown key on bytes changed before every call minus the same call on "
        "unchanged bytes (paired per round): the full validation and index of the file. The parser's "
        "columns are per implementation it picks at run time (the default here is "
        f"`{default_impl or 'n/a'}`; `fallback` is what a CPU without SSE4.2/AVX2 gets): *utf8* is "
        "`validate_utf8` alone, *DOM* a full parse into its tape, *On-Demand* a walk that visits every "
        "value (keys and strings unescaped, numbers parsed). On-Demand's first stage (structural "
        "indexing, UTF-8) follows the kernel picked at run time, but its walk is compiled into the caller "
        "for the one kernel the compiler flags allow: the per-kernel On-Demand columns are a generic "
        "(`fallback`) walk, the last column a program built with `-march=haswell`, which would not start "
        "on a CPU without AVX2. *memcpy* is the copy of the bytes; *read floor* "
        "open + fstat + read + close of the file from Python.",
        "",
        *speed_table(results),
        "",
        *ratio_lines(results),
        "",
        "## Object sizes",
        "",
        "Machine code is the sum of the `.text` sections (`size -A`). Compiling the parser into the module "
        "would add roughly the library's code (its kernels) plus whatever of the header the module uses.",
        "",
        "| what | file | bytes | .text bytes / lines |",
        "|---|---|---|---|",
        *[f"| {a} | {b} | {c} | {d} |" for a, b, c, d in object_sizes(programs)],
        "",
        "## What each would have to decline",
        "",
    ]
    if cases is None:
        out.append("Not checked: the simdjson package was not installed when this report was made.")
    else:
        out += [
            "Each case is a tiny document given to the parser (DOM parse and a full On-Demand walk, default "
            "implementation) and to the decoder the general path uses (`json.loads` of the UTF-8 text). "
            "*Decline* means the fast path would have to fall back where the parser refuses; the cases in "
            "capitals are those where the parser's *acceptance* cannot be trusted alone.",
            "",
            "| case | decoder | DOM | On-Demand | validate_utf8 | verdict |",
            "|---|---|---|---|---|---|",
        ]
        for c in cases:
            out.append(f"| {c['case']} | {c['decoder']} | {_short(c['dom'])} | {_short(c['ondemand'])} | "
                       f"{c['utf8']} | {c['verdict']} |")
        out += ["", "The decoder's depth limit is the interpreter's C recursion limit, so where it gives up "
                "depends on how deep the caller's stack already is; a fast path can only decline well below "
                "it. Our own scanner is held to the general path's answers on generated and hostile "
                "registries by the differential tests (`tests/registry/test_fast_paths.py`)."]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


def main() -> int:
    rounds, target = 21, 0.05
    set_clock("cpu")  # both sides time the thread's CPU time
    programs = build_programs()
    results: dict[int, dict] = {}
    default_impl = None
    with tempfile.TemporaryDirectory(prefix="valeval-") as tmp:
        for n in FULL_SIZES:
            fixture, _ = build_fixture(Path(tmp), n)
            registry = fixture / "mcp_users.json"
            registry_bytes = registry.read_bytes()
            print(f"N={n:,}: our scanner ({len(registry_bytes):,} bytes)", flush=True)
            results[n] = {"ours": measure_ours(fixture, rounds, target), "simd": {}}
            for build, program in programs.items():
                print(f"N={n:,}: simdjson ({build} build)", flush=True)
                proc = subprocess.run([str(program), "bench", str(registry), str(rounds)], capture_output=True,
                                      text=True, check=True)
                results[n]["simd"][build] = json.loads(proc.stdout)
                default_impl = results[n]["simd"][build]["default"]
        cases = check_cases(programs["generic"], registry_bytes) if programs else None
    report = ROOT / "docs" / "validation-eval.md"
    write_report(report, results, cases, default_impl, programs)
    print(f"written: {report.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

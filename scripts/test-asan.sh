#!/usr/bin/env bash
# Build both native modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into their own venv (.venv-asan, build tree build/asan) and run the whole test
# suite against them.
#
# The sanitizer runtime has to be the first library of every process that loads
# the instrumented modules, so the interpreter runs with LD_PRELOAD.  Processes
# that are not the interpreter (the browser of the captcha tests in particular,
# which spins forever with the runtime preloaded) must not inherit it:
#   - a .pth file in the venv moves LD_PRELOAD out of os.environ at start-up,
#     so children of the interpreter start without it;
#   - the venv's python is a small wrapper that puts the runtime back for any
#     interpreter started through sys.executable (subprocess tests).
# Tests that still cannot run under the sanitizers check KELVRA_ASAN=1.
#
# Sanitizer reports are written to build/asan/reports (the test runner
# captures stderr, and a report of an aborted process would otherwise be lost);
# the run fails when any report exists.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

venv=.venv-asan
# The tool chain at the versions pinned by `make lock`.
constraints=$root/constraints.txt
build_dir=build/asan
reports=$root/$build_dir/reports
sanitize_flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

is_313() { "$1" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; }

# ---- Python 3.13: on PATH if it really is 3.13 (a pyenv shim may not be), else pyenv.
python=""
if command -v python3.13 >/dev/null 2>&1 && is_313 python3.13; then
    python=python3.13
else
    pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
    while IFS= read -r candidate; do
        if is_313 "$candidate"; then python=$candidate; break; fi
    done < <(ls -d "$pyenv_root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r)
fi
if [ -z "$python" ]; then
    echo "test-asan: Python 3.13 not found (PATH or \${PYENV_ROOT:-\$HOME/.pyenv}/versions/3.13*)" >&2
    exit 1
fi
# The binary itself, not a shim or a venv link.
real_python=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')

# ---- Sanitizer runtimes (GCC's; the modules are built by the same g++).
cxx=${CXX:-g++}
asan_lib=$("$cxx" -print-file-name=libasan.so)
ubsan_lib=$("$cxx" -print-file-name=libubsan.so)
for lib in "$asan_lib" "$ubsan_lib"; do
    if [ ! -e "$lib" ]; then
        echo "test-asan: sanitizer runtime not found: $lib (install the compiler's libasan/libubsan)" >&2
        exit 1
    fi
done
preload="$asan_lib:$ubsan_lib"

# ---- venv, created once and reused while it still runs 3.13.
if [ -e "$venv/pyvenv.cfg" ] && ! grep -q '^version = 3\.13\.' "$venv/pyvenv.cfg"; then
    echo "test-asan: $venv is not a Python 3.13 venv; recreating it" >&2
    rm -rf "$venv"
fi
if [ ! -e "$venv/pyvenv.cfg" ]; then
    "$real_python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet -c "$constraints" --upgrade pip
fi
# venv/bin/python: re-adds the runtime for interpreters started by the tests.
rm -f "$venv/bin/python"
cat > "$venv/bin/python" <<EOF
#!/usr/bin/env bash
# Written by scripts/test-asan.sh: the interpreter of this venv, with the
# sanitizer runtime preloaded when the sanitizer test run asks for it.
if [ -n "\${KELVRA_ASAN_PRELOAD:-}" ]; then
    export LD_PRELOAD="\$KELVRA_ASAN_PRELOAD\${LD_PRELOAD:+:\$LD_PRELOAD}"
fi
exec -a "\$0" "$real_python" "\$@"
EOF
chmod 755 "$venv/bin/python"
for alias in python3 python3.13; do
    ln -sfn python "$venv/bin/$alias"
done
py=$root/$venv/bin/python
site=$("$py" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
cat > "$site/kelvra_asan_env.pth" <<'EOF'
import os; os.environ.get("KELVRA_ASAN_PRELOAD") and os.environ.pop("LD_PRELOAD", None)
EOF

# ---- Test dependencies and the instrumented build.
"$py" -m pip install --quiet -c "$constraints" -r requirements-dev.txt
"$py" -m pip install --quiet -c "$constraints" --no-build-isolation \
    -C cmake.define.KELVRA_EXTRA_FLAGS="$sanitize_flags" \
    -C cmake.build-type=Debug \
    -C build-dir="$build_dir" \
    .

# Refuse to go on unless the installed modules really are instrumented.
for module in kelvra.mcp.mirrel kelvra.seller_sprite.scraping.captcha; do
    so=$("$py" -c "
import importlib, pathlib
package, _, name = '$module'.rpartition('.')
where = pathlib.Path(importlib.import_module(package).__file__).parent
print(*sorted(where.glob(name + '.*.so'))[:1])" 2>/dev/null || true)
    if [ -z "$so" ]; then
        echo "test-asan: $module is not built (no sources yet?); its tests skip" >&2
        continue
    fi
    if ! nm -D --undefined-only "$so" | grep -c '__asan_' >/dev/null; then
        echo "test-asan: $so is not instrumented" >&2
        exit 1
    fi
done

# ---- The whole suite under the sanitizers.
rm -rf "$reports"
mkdir -p "$reports"
export KELVRA_ASAN=1
export KELVRA_ASAN_PRELOAD="$preload"

export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export PYTHONMALLOC=malloc
export PYTHONFAULTHANDLER=1

# The runtime is in the interpreter, and in an interpreter that it starts;
# other children start without it.
LD_PRELOAD="$preload" "$py" - <<'PY'
import os, subprocess, sys
import kelvra.mcp.mirrel  # aborts here if the runtime is not first
maps = open("/proc/self/maps").read()
assert "libasan" in maps, "the sanitizer runtime is not loaded"
assert "LD_PRELOAD" not in os.environ, "LD_PRELOAD would reach every child process"
child = subprocess.run([sys.executable, "-c", "import kelvra.mcp.mirrel; print('libasan' in open('/proc/self/maps').read())"],
                       capture_output=True, text=True)
assert child.stdout.strip() == "True", f"an interpreter child runs without the runtime: {child.stderr}"
other = subprocess.run(["cat", "/proc/self/maps"], capture_output=True, text=True)
assert "libasan" not in other.stdout, "a non-interpreter child got the runtime"
PY

status=0
LD_PRELOAD="$preload" "$py" -m pytest -q -p no:cacheprovider "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "test-asan: sanitizer reports:" >&2
    for report in "$reports"/*; do
        echo "==== $report" >&2
        cat "$report" >&2
    done
    [ "$status" -ne 0 ] || status=1
fi
if [ "$status" -eq 0 ]; then
    echo "test-asan: clean (AddressSanitizer + UndefinedBehaviorSanitizer, whole suite)"
fi
exit "$status"

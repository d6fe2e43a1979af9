#!/usr/bin/env bash
# Coverage-guided fuzzing of the registry's native JSON code (libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, clang 14).
#
#   fuzz/fuzz.sh build            build the harnesses into build/fuzz/bin
#   fuzz/fuzz.sh run [harness..]  run each harness for FUZZ_SECONDS (default 60)
#   fuzz/fuzz.sh coverage         line coverage of the native sources reached
#                                 by the seed corpus (FUZZ_COVERAGE_CORPUS=grown:
#                                 by the corpus the runs grew as well)
#
# The harnesses compile our sources directly and embed the interpreter, which
# answers for the general path (fuzz/oracle.py).  Seeds: fuzz/corpus/<harness>;
# reproducers of past findings: fuzz/findings/<harness> (run as seeds too).
# What a run grows and finds stays under build/fuzz (corpus/, artifacts/, logs/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/fuzz
harnesses=(fuzz_parse fuzz_text_edit fuzz_index)
seconds=${FUZZ_SECONDS:-60}

is_313() { "$1" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; }

find_python() {
    python=""
    if command -v python3.13 >/dev/null 2>&1 && is_313 python3.13; then
        python=python3.13
    else
        local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv} candidate
        while IFS= read -r candidate; do
            if is_313 "$candidate"; then python=$candidate; break; fi
        done < <(ls -d "$pyenv_root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r)
    fi
    if [ -z "$python" ]; then
        echo "fuzz: Python 3.13 not found (PATH or \${PYENV_ROOT:-\$HOME/.pyenv}/versions/3.13*)" >&2
        exit 1
    fi
    # The interpreter itself (not a shim): its -config sits beside it.
    real_python=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
    python_config=${real_python}-config
    [ -x "$python_config" ] || python_config=$(command -v python3.13-config || true)
    if [ -z "$python_config" ] || [ ! -x "$python_config" ]; then
        echo "fuzz: python3.13-config not found (Debian: apt-get install python3.13-dev)" >&2
        exit 1
    fi
    libdir=$("$real_python" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')
}

cxx=${FUZZ_CXX:-clang++-14}
profdata=${FUZZ_PROFDATA:-llvm-profdata-14}
llvm_cov=${FUZZ_LLVM_COV:-llvm-cov-14}
mirrel=src/kelvra/mcp/mirrel

sources_of() {
    case $1 in
        fuzz_parse) echo "fuzz/fuzz_parse.cpp $mirrel/json_fast.cpp" ;;
        fuzz_index) echo "fuzz/fuzz_index.cpp $mirrel/json_fast.cpp" ;;
        fuzz_text_edit) echo "fuzz/fuzz_text_edit.cpp fuzz/support.cpp $mirrel/json_fast.cpp $mirrel/text_edit.cpp" ;;
    esac
}

# build <dir> <extra flags...>: each harness, when a source is newer than it.
build_into() {
    local dir=$1
    shift
    find_python
    if ! command -v "$cxx" >/dev/null 2>&1; then
        echo "fuzz: $cxx not found (make system-deps installs clang-14 and libclang-rt-14-dev)" >&2
        exit 1
    fi
    mkdir -p "$dir"
    local includes ldflags
    includes=$("$python_config" --includes)
    ldflags=$("$python_config" --embed --ldflags)
    local h
    for h in "${harnesses[@]}"; do
        local bin=$dir/$h srcs deps newer=0 s
        srcs=$(sources_of "$h")
        deps="$srcs fuzz/harness.hpp fuzz/fuzz.sh $(ls $mirrel/*.hpp src/native/*.hpp)"
        if [ -x "$bin" ]; then
            for s in $deps; do [ "$s" -nt "$bin" ] && newer=1; done
        else
            newer=1
        fi
        [ "$newer" = 1 ] || continue
        echo "fuzz: building $bin"
        # shellcheck disable=SC2086
        "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer "$@" \
            -Wall -Wextra -Wno-missing-field-initializers \
            -I src/native -I "$mirrel" $includes -DKELVRA_FUZZ_DIR="\"$root/fuzz\"" \
            $srcs -o "$bin" $ldflags -Wl,-rpath,"$libdir"
    done
}

build() {
    build_into "$out/bin" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
}

# Sanitizer settings of every run.  LeakSanitizer checks at exit, without
# suppressions: the harnesses run the interpreter with the malloc allocator,
# so what it keeps stays reachable and what our code leaks does not (see
# fuzz/harness.hpp).  libFuzzer's own leak check after each new input (a full
# LeakSanitizer scan, two orders of magnitude slower here) is off during runs
# (-detect_leaks=0); a leak found at exit fails the run all the same.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run() {
    build
    local selected=("$@")
    [ ${#selected[@]} -gt 0 ] || selected=("${harnesses[@]}")
    local failed=0 h
    for h in "${selected[@]}"; do
        local corpus=$out/corpus/$h artifacts=$out/artifacts/$h log=$out/logs/$h.log
        mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
        local seeds=(fuzz/corpus/$h)
        [ -d fuzz/findings/$h ] && seeds+=(fuzz/findings/$h)
        echo "fuzz: $h for ${seconds}s (log $log)"
        local status=0
        "$out/bin/$h" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048 -detect_leaks=0 \
            -dict=fuzz/json.dict -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" \
            </dev/null >"$log" 2>&1 || status=$?
        local inited done_line execs new
        inited=$(grep -m1 -o 'INITED cov: [0-9]* ft: [0-9]*' "$log" || true)
        done_line=$(grep -o 'DONE   cov: [0-9]* ft: [0-9]*' "$log" | tail -n1 || true)
        execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}' | tail -n1)
        new=$(grep -o 'stat::new_units_added: *[0-9]*' "$log" | awk '{print $2}' | tail -n1)
        echo "fuzz: $h: ${execs:-?} executions, ${new:-?} new inputs; ${inited#INITED } -> ${done_line#DONE   }"
        if [ "$status" != 0 ]; then
            failed=1
            echo "fuzz: $h FAILED (exit $status); reproducer(s):" >&2
            ls -1 "$artifacts"/ >&2 || true
            tail -n 60 "$log" >&2
        fi
    done
    return $failed
}

coverage() {
    local dir=$out/coverage
    build_into "$dir/bin" -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping
    rm -f "$dir"/*.profraw
    local h objects=()
    for h in "${harnesses[@]}"; do
        local inputs=(fuzz/corpus/$h)
        [ -d fuzz/findings/$h ] && inputs+=(fuzz/findings/$h)
        [ "${FUZZ_COVERAGE_CORPUS:-seeds}" = grown ] && [ -d "$out/corpus/$h" ] && inputs+=("$out/corpus/$h")
        LLVM_PROFILE_FILE=$dir/$h.profraw "$dir/bin/$h" -runs=0 "${inputs[@]}" </dev/null >"$dir/$h.log" 2>&1
        objects+=(-object "$dir/bin/$h")
    done
    "$profdata" merge -sparse "$dir"/*.profraw -o "$dir/all.profdata"
    local files=("$root/$mirrel/json_fast.cpp" "$root/$mirrel/text_edit.cpp")
    # (The harnesses' own entry points differ from binary to binary: llvm-cov
    # warns of their "mismatched data"; our sources are the same in each.)
    "$llvm_cov" report -instr-profile="$dir/all.profdata" "${objects[@]:1}" "${files[@]}"
    echo "fuzz: the verification index (functions of json_fast.cpp):"
    "$llvm_cov" report -show-functions -instr-profile="$dir/all.profdata" "${objects[@]:1}" "${files[0]}" 2>/dev/null |
        grep -E 'index_hashes|find_in_index|same_digest' |
        awk '{printf "    lines %4d, missed %2d (%7s)  %s\n", $(NF-5), $(NF-4), $(NF-3), $1}' | c++filt | cut -c1-150 || true
    "$llvm_cov" show -instr-profile="$dir/all.profdata" "${objects[@]:1}" "${files[@]}" \
        -show-line-counts-or-regions >"$dir/lines.txt"
    # Lines never executed, for the notes: "file:line: text".
    awk '/^\/.*:$/ {file=$0; sub(/:$/, "", file); n=split(file, parts, "/"); file=parts[n]; next}
         /^ *[0-9]+\| *0\|/ {split($0, f, "|"); gsub(/ /, "", f[1]); print file ":" f[1] ":" f[3]}' \
        "$dir/lines.txt" >"$dir/uncovered.txt"
    echo "fuzz: uncovered lines in $dir/uncovered.txt ($(wc -l <"$dir/uncovered.txt")), annotated sources in $dir/lines.txt"
}

case ${1:-run} in
    build) build ;;
    run) shift || true; run "$@" ;;
    coverage) coverage ;;
    *) echo "usage: fuzz/fuzz.sh build|run [harness...]|coverage" >&2; exit 2 ;;
esac

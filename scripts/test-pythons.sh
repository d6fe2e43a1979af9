#!/usr/bin/env bash
# `make test-pythons`: the package built and the suite run on the other
# Python versions it supports (3.14 and 3.15; the main one, 3.13, is `make
# test`'s), as a new user gets them: Debian's python3.X-dev in a Debian sid
# root, whose glibc bookworm's cannot run.  And on the free-threaded 3.13
# (3.13t), built in the root from the source Debian's archive serves for
# python3.13 (the upstream tarball of trixie's source package, checked
# against the archive's checksum) with --disable-gil: the suite with the GIL
# off (PYTHON_GIL=0) and the thread stress run longer
# (tests/reliability/thread_stress.py).  Needs root (debootstrap, chroot,
# mounts).
#
# Everything lives under PYTHONS_DIR (default build/pythons): the root (made
# by debootstrap once and reused while it is complete), a copy of this
# checkout in it, one venv per version.  The host's Python is not used.  The
# root's mounts (itself, /proc, /dev) are made in a mount namespace of this
# script's own, in a pid namespace of its own: they are gone, and so is every
# process started in the root, when the run ends in any way, a kill included;
# they are never visible outside.
#
#   PYTHONS="3.14 3.15 3.13t"  the versions (a trailing t: free-threaded, built from source)
#   PYTHONS_DIR=DIR        where everything lives
#   PYTHONS_MIRROR=URL     Debian archive (default http://deb.debian.org/debian)
#   PYTHONS_SOURCE_SUITE   the suite whose python3.13 source is built (default trixie)
#   PYTHONS_STRESS_ROUNDS  rounds of each thread of the stress on a free-threaded build (default 40)
#   PYTHONS_PYTEST_ARGS    more pytest arguments
#
# The two-host tests (tests/multihost) run on the main interpreter only: they
# bring up GlusterFS and Ceph daemons, and prove nothing version-specific.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
versions=${PYTHONS:-3.14 3.15 3.13t}
dir=${PYTHONS_DIR:-$repo/build/pythons}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
mirror=${PYTHONS_MIRROR:-http://deb.debian.org/debian}
source_suite=${PYTHONS_SOURCE_SUITE:-trixie}
log() { echo "test-pythons: $*" >&2; }

if [ "$(id -u)" != 0 ]; then
    log "needs root (debootstrap, chroot and mounts)"
    exit 1
fi

# What the build and the tests need: debootstrap brings the first set; the
# browser (whose desktop packages do not configure inside debootstrap) comes
# through apt afterwards.
base_packages=(ca-certificates g++ make git strace fiu-utils libfiu-dev nginx)
free_threaded=""
for v in $versions; do
    case $v in
        *t) free_threaded="$free_threaded $v" ;;
        *) base_packages+=("python$v-dev" "python$v-venv") ;;
    esac
done
# What a build of the interpreter from source needs for the modules the
# suite uses (ssl, ctypes, sqlite3, the compressors, readline).
if [ -n "$free_threaded" ]; then
    base_packages+=(xz-utils libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev)
fi
packages=("${base_packages[@]}" chromium)

# Run a command in the root, inside a mount and pid namespace of its own: the
# root bound onto itself (so that /proc/self/mountinfo inside shows the file
# system it is on), a /proc of the new pid namespace, the host's /dev with a
# /dev/shm and terminals (devpts) of its own.
in_root() {
    unshare --mount --pid --fork --propagation private --kill-child -- bash -euc '
        root=$1; shift
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --bind /dev "$root/dev"
        mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
        mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
        mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
        exec chroot "$root" /usr/bin/env -i \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            DEBIAN_FRONTEND=noninteractive CI="${CI:-}" PIP_DISABLE_PIP_VERSION_CHECK=1 \
            PIP_DEFAULT_TIMEOUT="${PIP_DEFAULT_TIMEOUT:-180}" ${PIP_INDEX_URL:+PIP_INDEX_URL="$PIP_INDEX_URL"} \
            ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} \
            ${no_proxy:+no_proxy="$no_proxy"} "$@"
    ' in-root "$root" "$@"
}

# Nothing of a run may stay mounted where the host sees it.
check_unmounted() {
    if grep -qF " $root" /proc/self/mountinfo; then
        log "mounts left under $root:"
        grep -F " $root" /proc/self/mountinfo >&2
        exit 1
    fi
}
trap check_unmounted EXIT

# ---- the root: made once, reused while complete.
if [ ! -e "$root/.complete" ]; then
    command -v debootstrap >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq debootstrap </dev/null; }
    check_unmounted
    rm -rf "$root"
    log "debootstrap of Debian sid into $root"
    start=$SECONDS
    debootstrap --variant=minbase --include="$(IFS=,; echo "${base_packages[*]}")" sid "$root" "$mirror" \
        >"$dir/debootstrap.log" 2>&1 || { tail -20 "$dir/debootstrap.log" >&2; exit 1; }
    # Packages that start services do not start them here.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
    touch "$root/.complete"
    log "root made in $((SECONDS - start)) s"
fi
# The host's name service and trust store (the package index is reached as
# the host reaches it).
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
if ! in_root dpkg -s "${packages[@]}" >/dev/null 2>&1; then
    log "installing into the root: ${packages[*]}"
    # The archive's copy may serve a Release past its Valid-Until date.
    in_root apt-get -o Acquire::Check-Valid-Until=false update -qq
    in_root apt-get install -y -qq --no-install-recommends "${packages[@]}" </dev/null >/dev/null
    cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
fi

# ---- free-threaded interpreters: built once per source version, under the root.
# The upstream tarball of the suite's python3.X source package, found through
# the archive's source index and checked against its SHA-256.
build_free_threaded() {
    local v=$1 minor=${1%t}
    local sources=$dir/sources
    mkdir -p "$sources"
    { command -v curl && command -v xz; } >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq curl xz-utils </dev/null; }
    curl -fsS --retry 3 -o "$sources/Sources-$source_suite.xz" "$mirror/dists/$source_suite/main/source/Sources.xz"
    local entry
    entry=$(xz -dc "$sources/Sources-$source_suite.xz" | awk -v p="python$minor" '
        $1 == "Package:" { inside = ($2 == p); sums = 0; next }
        !inside { next }
        $1 == "Directory:" { directory = $2 }
        /^Checksums-Sha256:/ { sums = 1; next }
        sums && /^ / { if ($3 ~ /\.orig\.tar\.xz$/) { sha = $1; file = $3 } next }
        { sums = 0 }
        END { if (file) print directory, file, sha }')
    local directory file sha
    read -r directory file sha <<<"$entry"
    [ -n "$file" ] || { log "no python$minor source in $source_suite"; return 1; }
    local upstream=${file#python"$minor"_}
    upstream=${upstream%.orig.tar.xz}
    local prefix=/work/python-$v
    # Without the interpreter's own test suite and test modules (the suite
    # here uses none); the static library is not kept either.
    local options="--disable-gil --disable-test-modules --with-ensurepip=no"
    if [ "$(cat "$root$prefix/.built" 2>/dev/null)" = "$upstream $options" ]; then return 0; fi
    if [ ! -e "$sources/$file" ] || ! echo "$sha  $sources/$file" | sha256sum -c --quiet 2>/dev/null; then
        curl -fsS --retry 3 -o "$sources/$file.part" "$mirror/$directory/$file"
        echo "$sha  $sources/$file.part" | sha256sum -c --quiet || { log "$file: checksum differs from the archive's"; return 1; }
        mv "$sources/$file.part" "$sources/$file"
    fi
    log "Python $v: building $upstream with --disable-gil (from $source_suite's python$minor)"
    local start=$SECONDS
    rm -rf "$root/work/cpython-$v" "$root$prefix"
    mkdir -p "$root/work/cpython-$v/build"
    tar -xJf "$sources/$file" -C "$root/work/cpython-$v"
    in_root bash -euc '
        cd "/work/cpython-$1/build"
        # shellcheck disable=SC2086  # the options are words
        ../Python-*/configure --prefix="$2" $3 -q >configure.log 2>&1 || { tail -20 configure.log; exit 1; }
        make -j"$(nproc)" -s >make.log 2>&1 || { tail -40 make.log; exit 1; }
        make -s install >install.log 2>&1 || { tail -20 install.log; exit 1; }
        rm -f "$2"/lib/python*/config-*/libpython*.a
    ' build "$v" "$prefix" "$options"
    rm -rf "$root/work/cpython-$v"
    echo "$upstream $options" >"$root$prefix/.built"
    log "Python $v: built in $((SECONDS - start)) s"
}

# ---- this checkout (tracked and new files, as `git status` sees them).
rm -rf "$root/work/src"
mkdir -p "$root/work/src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$root/work/src"

# ---- each version: `make install` into its own venv, then the suite.
status=0
summary=()
for v in $versions; do
    start=$SECONDS
    venv=/work/venv-$v
    python=python$v
    make_args=()
    run_env=()
    case $v in
        *t)
            if ! build_free_threaded "$v"; then
                summary+=("Python $v: the interpreter did not build")
                status=1
                continue
            fi
            python=/work/python-$v/bin/python$v
            # Its tool chain: what installs there (requirements-free-threaded.txt).
            make_args=(DEV_REQUIREMENTS=requirements-free-threaded.txt CONSTRAINTS=constraints-free-threaded.txt)
            run_env=(PYTHON_GIL=0 KELVRA_STRESS_ROUNDS="${PYTHONS_STRESS_ROUNDS:-40}")
            ;;
    esac
    log "Python $v: make install (venv $venv)"
    if ! in_root make -C /work/src install PYTHON="$python" VENV="$venv" "${make_args[@]}"; then
        summary+=("Python $v: make install failed")
        status=1
        continue
    fi
    log "Python $v: the suite${run_env[*]:+ (${run_env[*]})}"
    # shellcheck disable=SC2086  # PYTHONS_PYTEST_ARGS is a list of words
    if ! in_root env "${run_env[@]}" bash -c 'cd /work/src && exec "$0" -m pytest -q -p no:cacheprovider --ignore=tests/multihost "$@"' \
            "$venv/bin/python" ${PYTHONS_PYTEST_ARGS:-}; then
        status=1
        summary+=("Python $v: the suite failed ($((SECONDS - start)) s)")
    else
        summary+=("Python $v: passed ($((SECONDS - start)) s)")
    fi
done
printf 'test-pythons: %s\n' "${summary[@]}" >&2
log "$(du -sh "$dir" | cut -f1) in $dir"
exit $status

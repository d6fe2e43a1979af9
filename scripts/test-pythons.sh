#!/usr/bin/env bash
# `make test-pythons`: the package built and the suite run on the other
# Python versions it supports (3.14 and 3.15; the main one, 3.13, is `make
# test`'s), as a new user gets them: Debian's python3.X-dev in a Debian sid
# root, whose glibc bookworm's cannot run.  Needs root (debootstrap, chroot,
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
#   PYTHONS="3.14 3.15"   the versions
#   PYTHONS_DIR=DIR        where everything lives
#   PYTHONS_MIRROR=URL     Debian archive (default http://deb.debian.org/debian)
#   PYTHONS_PYTEST_ARGS    more pytest arguments
#
# The two-host tests (tests/multihost) run on the main interpreter only: they
# bring up GlusterFS and Ceph daemons, and prove nothing version-specific.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
versions=${PYTHONS:-3.14 3.15}
dir=${PYTHONS_DIR:-$repo/build/pythons}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root=$dir/root
mirror=${PYTHONS_MIRROR:-http://deb.debian.org/debian}
log() { echo "test-pythons: $*" >&2; }

if [ "$(id -u)" != 0 ]; then
    log "needs root (debootstrap, chroot and mounts)"
    exit 1
fi

# What the build and the tests need: debootstrap brings the first set; the
# browser (whose desktop packages do not configure inside debootstrap) comes
# through apt afterwards.
base_packages=(ca-certificates g++ make git strace fiu-utils libfiu-dev nginx)
for v in $versions; do base_packages+=("python$v-dev" "python$v-venv"); done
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
    log "Python $v: make install (venv $venv)"
    if ! in_root make -C /work/src install PYTHON="python$v" VENV="$venv"; then
        summary+=("Python $v: make install failed")
        status=1
        continue
    fi
    log "Python $v: the suite"
    # shellcheck disable=SC2086  # PYTHONS_PYTEST_ARGS is a list of words
    if ! in_root bash -c 'cd /work/src && exec "$0" -m pytest -q -p no:cacheprovider --ignore=tests/multihost "$@"' \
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

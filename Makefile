# Front door: `make demo` and `make test`; also test-pythons, test-asan, fuzz, bench,
# bench-shared-fs, wheel, sdist, lock.  `make demo` installs only what the demo
# needs: the package with its `mcp` extra, Playwright and (as root, through
# apt) Chromium.  `make test` installs the development tools and, as root, the
# system packages of the tests (test-deps); it then brings up two hosts sharing
# a GlusterFS volume and two sharing a CephFS, on loopback, and two sharing an
# NFS export inside a qemu machine (tests/multihost), and an nginx proxy in front of the team server, and tears them down.
# Without root nothing is installed and those tests skip.
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.installed
DEMO_STAMP := $(VENV)/.installed-demo
# Every tool the targets install comes at the version pinned here (`make lock`).
# The free-threaded interpreter takes the tool chain that installs there:
# DEV_REQUIREMENTS=requirements-free-threaded.txt CONSTRAINTS=constraints-free-threaded.txt.
CONSTRAINTS := constraints.txt
DEV_REQUIREMENTS := requirements-dev.txt
PIP_INSTALL := $(PY) -m pip install --quiet -c $(CONSTRAINTS)

# Python 3.13: on PATH (Debian) or under pyenv.  Another tested version
# (3.14, 3.15) builds in a venv of its own: PYTHON=python3.14 VENV=.venv-3.14.
PYTHON313 := $(shell for p in python3.13 $$(ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r); do \
	if "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then echo "$$p"; break; fi; done)
ifneq ($(origin PYTHON),command line)
PYTHON := $(PYTHON313)
endif

SOURCES := $(shell find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' -o -name py.typed \)) CMakeLists.txt pyproject.toml

.PHONY: all venv install demo test test-pythons test-asan fuzz fuzz-coverage bench bench-shared-fs bench-validation wheel sdist lock lock-check clean demo-deps test-deps system-deps

all: test

$(PY):
	@test -n "$(PYTHON)" || { echo "Python 3.13 not found (PATH or pyenv)" >&2; exit 1; }
	"$(PYTHON)" -m venv $(VENV)
	$(PIP_INSTALL) --upgrade pip

venv: $(PY)

# System packages are installed only as root and when apt is usable; each
# target lists what it misses (`need`) and hands the list to APT_INSTALL.
APT_INSTALL = if [ -n "$$need" ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
		DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$need </dev/null; fi

# The demo: a C++ compiler to build the package and Chromium for the captcha
# part (examples/demo.py drives it headless; without it the demo falls back
# to an in-memory page).
demo-deps:
	@need=""; \
	command -v g++ >/dev/null 2>&1 || need="$$need g++"; \
	[ -x /usr/bin/chromium ] || need="$$need chromium"; \
	$(APT_INSTALL)

# The tests: Chromium for the browser tests, libfiu (its POSIX preload library
# and tools) for the fault-injection tests, GlusterFS and Ceph (monitor, OSD,
# MDS, FUSE client and command line) and nftables (a network partition) for
# the two-host tests, qemu and debootstrap (the NFS bed's machine and its
# Debian image), nginx for the team server behind a TLS proxy, clang 14 (libFuzzer, sanitizers) and LLVM's coverage tools for the
# fuzzers, strace for the system-call counts.
test-deps:
	@need=""; \
	command -v g++ >/dev/null 2>&1 || need="$$need g++"; \
	[ -x /usr/bin/chromium ] || need="$$need chromium"; \
	[ -x /usr/sbin/glusterd ] || need="$$need glusterfs-server"; \
	command -v glusterfs >/dev/null 2>&1 || need="$$need glusterfs-client"; \
	command -v fusermount3 >/dev/null 2>&1 || need="$$need fuse3"; \
	for p in ceph-mon ceph-osd ceph-mds ceph-fuse; do command -v $$p >/dev/null 2>&1 || need="$$need $$p"; done; \
	command -v ceph >/dev/null 2>&1 || need="$$need ceph-common"; \
	[ -x /usr/sbin/nft ] || need="$$need nftables"; \
	command -v qemu-system-x86_64 >/dev/null 2>&1 || need="$$need qemu-system-x86"; \
	[ -x /usr/sbin/debootstrap ] || need="$$need debootstrap"; \
	{ command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; } || need="$$need nginx"; \
	command -v clang++-14 >/dev/null 2>&1 || need="$$need clang-14"; \
	ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need="$$need libclang-rt-14-dev"; \
	command -v llvm-cov-14 >/dev/null 2>&1 || need="$$need llvm-14"; \
	command -v strace >/dev/null 2>&1 || need="$$need strace"; \
	[ -e /usr/lib/fiu/fiu_posix_preload.so ] && [ -x /usr/bin/fiu-run ] || need="$$need fiu-utils"; \
	[ -e /usr/include/fiu.h ] || need="$$need libfiu-dev"; \
	$(APT_INSTALL)

# The name older notes and messages use for the tests' packages.
system-deps: test-deps

# The development tools (tests, benchmarks, distributions) and the package.
# They include everything the demo needs, so the demo's stamp is made too.
$(STAMP): $(PY) $(SOURCES) $(DEV_REQUIREMENTS) $(CONSTRAINTS)
	$(PIP_INSTALL) -r $(DEV_REQUIREMENTS)
	$(PIP_INSTALL) --no-build-isolation .
	@touch $(STAMP) $(DEMO_STAMP)

# The demo's share: the build backend, the package with its `mcp` extra (the
# SDK for the MCP session) and Playwright (the captcha part's browser driver).
$(DEMO_STAMP): $(PY) $(SOURCES) $(CONSTRAINTS)
	$(PIP_INSTALL) scikit-build-core cmake ninja playwright
	$(PIP_INSTALL) --no-build-isolation ".[mcp]"
	@touch $(DEMO_STAMP)

install: $(STAMP)

demo: demo-deps $(DEMO_STAMP)
	$(PY) examples/demo.py

test: test-deps $(STAMP)
	$(PY) -m pytest -q

# The package built and the suite run on Python 3.14 and 3.15 as well, and on
# the free-threaded 3.13t with the GIL off (PYTHONS="3.14 3.15 3.13t"), in a
# Debian sid root made once by debootstrap under PYTHONS_DIR (build/pythons)
# and reused; 3.13t is built there from the python3.13 source of Debian's
# archive.  Its mounts live in a namespace of the run's own.  Needs root.
# See scripts/test-pythons.sh.
test-pythons:
	bash scripts/test-pythons.sh

# Both modules built with AddressSanitizer and UndefinedBehaviorSanitizer into
# their own venv, and the whole suite run under them.
test-asan: test-deps
	bash scripts/test-asan.sh

# libFuzzer harnesses of the native scanner, parser, index and text splicer
# (fuzz/), each run for FUZZ_SECONDS; fuzz-coverage reports the line coverage
# the seed corpus reaches.  Not part of the wheel.
FUZZ_SECONDS ?= 60
fuzz: test-deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/fuzz.sh run

fuzz-coverage: test-deps
	bash fuzz/fuzz.sh coverage

bench: $(STAMP)
	$(PY) bench/run.py
	$(PY) bench/server_roundtrip.py
	$(PY) bench/audit_log.py
	$(PY) bench/shared_fs.py --skip-unavailable

# The registry on a GlusterFS mount, a CephFS mount (two hosts of each on
# loopback) and NFSv4.2 and NFSv3 mounts (inside the tests' virtual machine),
# brought up and torn down by the script (needs root), against a
# local directory and against each operation's floor on the same mount, with
# system-call counts: docs/bench-shared-fs.md.
bench-shared-fs: test-deps $(STAMP)
	$(PY) bench/shared_fs.py

# Our registry validation against a SIMD JSON parser (the system's
# libsimdjson-dev when installed; skipped without it): docs/validation-eval.md.
bench-validation: $(STAMP)
	$(PY) bench/validation_eval.py

# A manylinux wheel (built with the pinned build requirements, then retagged
# and checked by auditwheel) and the source distribution, both in dist/.
# WHEEL_PLAT=auto tags the wheel for the glibc it needs, on a system whose
# headers bind newer symbol versions than manylinux2014 (glibc 2.38+).
WHEEL_PLAT ?=
wheel: $(STAMP)
	$(PY) scripts/dist.py wheel --outdir dist $(if $(WHEEL_PLAT),--plat $(WHEEL_PLAT))

sdist: $(STAMP)
	$(PY) scripts/dist.py sdist --outdir dist

# Refresh constraints.txt from requirements-dev.txt and pyproject.toml's build
# requirements and extras; lock-check fails when one of them is not pinned.
lock: $(PY)
	$(PY) scripts/lock.py

lock-check: $(STAMP)
	$(PY) scripts/lock.py --check

clean:
	rm -rf build dist $(VENV) .venv-asan .pytest_cache

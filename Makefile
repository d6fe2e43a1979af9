# Front door: make demo, make test (and later test-asan, bench, wheel).
SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.installed

# Python 3.13: on PATH (Debian) or under pyenv.
PYTHON313 := $(shell for p in python3.13 $$(ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.13*/bin/python3.13 2>/dev/null | sort -V -r); do \
	if "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then echo "$$p"; break; fi; done)

SOURCES := $(shell find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' -o -name py.typed \)) CMakeLists.txt pyproject.toml

.PHONY: all venv install demo test test-asan bench wheel clean system-deps

all: test

$(PY):
	@test -n "$(PYTHON313)" || { echo "Python 3.13 not found (PATH or pyenv)" >&2; exit 1; }
	"$(PYTHON313)" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

venv: $(PY)

# Chromium for the browser tests: installed when missing and apt is usable.
system-deps:
	@if [ ! -x /usr/bin/chromium ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
		DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium </dev/null; fi

$(STAMP): $(PY) $(SOURCES) requirements-dev.txt
	$(PY) -m pip install --quiet -r requirements-dev.txt
	$(PY) -m pip install --quiet --no-build-isolation .
	@touch $(STAMP)

install: $(STAMP)

demo: system-deps $(STAMP)
	$(PY) examples/demo.py

test: system-deps $(STAMP)
	$(PY) -m pytest -q

# Both modules built with AddressSanitizer and UndefinedBehaviorSanitizer into
# their own venv, and the whole suite run under them.
test-asan: system-deps
	bash scripts/test-asan.sh

bench: $(STAMP)
	$(PY) bench/run.py
	$(PY) bench/server_roundtrip.py

wheel: $(STAMP)
	$(PY) -m build --wheel --outdir dist .

clean:
	rm -rf build dist $(VENV) .venv-asan .pytest_cache

# `make demo` and `make test` set up everything they need on a fresh machine
# (system packages, a Python virtual environment, the build) and then run.

PYTHON ?= python3.11
VENV   := .venv
VPY    := $(VENV)/bin/python
BUILD  := build/cpp
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup system-deps python-deps module cpp test test-cpp test-python demo clean

all: module

setup: system-deps python-deps

system-deps:
	@bash scripts/install-system-deps.sh

$(VENV)/.deps-stamp: requirements-dev.txt
	@command -v $(PYTHON) >/dev/null || { echo "$(PYTHON) not found: install CPython 3.11 (Debian: python3.11 python3.11-venv python3.11-dev)"; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

python-deps: $(VENV)/.deps-stamp

# The Python module, built and installed into the virtual environment.
module: setup
	$(VPY) -m pip install -q --no-build-isolation .

# The core library and the C++ tests.
cpp: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DYALM_BUILD_TESTS=ON -DYALM_BUILD_PYTHON=OFF
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: module
	$(VPY) -m pytest -q tests/python

test: test-cpp test-python

demo: module
	$(VPY) examples/quickstart.py

clean:
	rm -rf build _skbuild *.egg-info

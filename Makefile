# `make demo` and `make test` set up everything they need on a fresh machine
# (system packages, a Python virtual environment, the build) and then run.

# The oldest and the newest supported CPython: the Python suite runs on both.
# scripts/find-python.sh finds each interpreter (PATH, then pyenv's versions,
# then Debian's packages) or says how to install it.
OLDEST ?= 3.11
NEWEST ?= 3.13
PYTHON ?= python$(OLDEST)
PYTHON_NEWEST ?= python$(NEWEST)
VENV   := .venv
VPY    := $(VENV)/bin/python
VENV_NEWEST := .venv-$(NEWEST)
VPY_NEWEST  := $(VENV_NEWEST)/bin/python
BUILD  := build/cpp
SAN    := build/sanitize
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
# Wall time of the bounded fuzz run that `make test` includes.
FUZZ_SECONDS ?= 120

.PHONY: all setup system-deps python-deps module cpp test check test-cpp test-sanitize fuzz \
        test-python python-sanitize test-python-sanitize demo bench clean \
        python-deps-newest module-newest test-python-newest wheel

all: module

setup: system-deps python-deps

system-deps:
	@bash scripts/install-system-deps.sh

# A virtual environment with the build and test dependencies:
# $(1) its directory, $(2) the Python version, $(3) the preferred interpreter.
define make-venv
	py="$$(bash scripts/find-python.sh $(2) $(3))" && echo "Python $(2): $$py" && "$$py" -m venv $(1)
	$(1)/bin/python -m pip install -q --upgrade pip
	$(1)/bin/python -m pip install -q -r requirements-dev.txt
	touch $(1)/.deps-stamp
endef

$(VENV)/.deps-stamp: requirements-dev.txt
	$(call make-venv,$(VENV),$(OLDEST),$(PYTHON))

$(VENV_NEWEST)/.deps-stamp: requirements-dev.txt
	$(call make-venv,$(VENV_NEWEST),$(NEWEST),$(PYTHON_NEWEST))

python-deps: $(VENV)/.deps-stamp

python-deps-newest: $(VENV_NEWEST)/.deps-stamp

# The Python module, built and installed into the virtual environment. -v
# shows the build's steps as they happen (the compiler runs for minutes).
module: setup
	$(VPY) -m pip install -v --no-build-isolation .

# The same, plain (no sanitizers), for the newest supported Python; its build
# tree is its own (build/cp313-...), so the two builds do not disturb each other.
module-newest: system-deps python-deps-newest
	$(VPY_NEWEST) -m pip install -v --no-build-isolation .

# The core library and the C++ tests.
cpp: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DYALM_BUILD_TESTS=ON -DYALM_BUILD_PYTHON=OFF
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ tests, the fuzz target and its seed corpus, built with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	CC=clang CXX=clang++ cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DYALM_SANITIZE=ON -DYALM_BUILD_TESTS=ON -DYALM_BUILD_FUZZ=ON -DYALM_BUILD_PYTHON=OFF
	cmake --build $(SAN) -j $(JOBS)

test-sanitize: sanitize
	cd $(SAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Bounded fuzzing of the reader: the repository's regression corpus plus
# freshly written seed files; any finding fails the run.
fuzz: sanitize
	rm -rf $(SAN)/fuzz-work && mkdir -p $(SAN)/fuzz-work/corpus
	$(SAN)/fuzz/yalm_fuzz_seed $(SAN)/fuzz-work/seeds
	cd $(SAN)/fuzz-work && YALM_FUZZ_KEY=$(CURDIR)/$(SAN)/fuzz-work/fuzz-secret-key.bin \
	  ASAN_OPTIONS=detect_leaks=1 ../fuzz/yalm_fuzz_reader -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=131072 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	  corpus seeds $(CURDIR)/fuzz/corpus

test-python: module
	$(VPY) -m pytest -q tests/python

test-python-newest: module-newest
	$(VPY_NEWEST) -m pytest -q tests/python

# The Python module built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a package directory of its own (the pure
# Python files beside it) that is put ahead of the installed package.
PYSAN := build/python-sanitize
python-sanitize: setup
	CC=clang CXX=clang++ cmake -S . -B $(PYSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DYALM_SANITIZE=ON -DYALM_BUILD_PYTHON=ON -DYALM_BUILD_TESTS=OFF \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -Dpybind11_DIR="$$($(VPY) -m pybind11 --cmakedir)"
	cmake --build $(PYSAN) -j $(JOBS) --target yalm_ext
	rm -rf $(PYSAN)/package && mkdir -p $(PYSAN)/package
	cp -R python/yalm $(PYSAN)/package/yalm
	cp $(PYSAN)/yalm$$($(VPY) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))') \
	  $(PYSAN)/package/yalm/

# The Python suite against that module: the ASan runtime is preloaded into
# the interpreter (and the processes the tests start), leaks are not
# reported (the interpreter keeps its objects at exit), and any report of
# either sanitizer ends the process. pytest captures only Python's streams,
# so that a report written to the process's stderr is seen. `module`
# installs the console script the command-line tests run.
test-python-sanitize: python-sanitize module
	PYTHONPATH=$(CURDIR)/$(PYSAN)/package \
	  LD_PRELOAD="$$(clang -print-file-name=libclang_rt.asan-x86_64.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(VPY) -m pytest -q --capture=sys -p no:cacheprovider tests/python

test: test-cpp test-sanitize fuzz test-python test-python-newest test-python-sanitize

# A binary wheel in dist/ for the Python of WHEEL_VENV (.venv: 3.11;
# WHEEL_VENV=.venv-3.13 for 3.13), then a check that it installs as a binary
# (nothing built, no index) into a fresh virtual environment and reads back
# what it wrote there. The wheel links the system's libcrypto and libzstd
# (see the README for what a target machine needs).
WHEEL_VENV  ?= $(VENV)
WHEEL_CHECK := build/wheel-check
wheel: system-deps $(WHEEL_VENV)/.deps-stamp
	$(WHEEL_VENV)/bin/python -m pip wheel -v --no-build-isolation --no-deps -w dist .
	rm -rf $(WHEEL_CHECK) && $(WHEEL_VENV)/bin/python -m venv $(WHEEL_CHECK)
	$(WHEEL_CHECK)/bin/python -m pip install -q --no-index --only-binary :all: --find-links dist yalm-pqc
	$(WHEEL_CHECK)/bin/python scripts/wheel_smoke.py

# The quick loop while working: both suites on the plain builds, without
# the sanitizer builds and the fuzzing of `make test`.
check: test-cpp test-python

demo: module
	$(VPY) examples/quickstart.py

# The benchmark: yalm against the bare cost of its cryptography (the C++
# micro-benchmark) and against encrypted Parquet through pyarrow and DuckDB.
# BENCH_ARGS=--quick gives a small smoke run.
BENCH_BUILD := build/bench
BENCH_ARGS ?=

$(VENV)/.bench-deps-stamp: bench/requirements.txt $(VENV)/.deps-stamp
	$(VPY) -m pip install -q -r bench/requirements.txt
	touch $@

bench: module $(VENV)/.bench-deps-stamp
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DYALM_BUILD_BENCH=ON -DYALM_BUILD_PYTHON=OFF -DYALM_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target yalm_bench_limit
	$(VPY) bench/run_bench.py --limit-bin $(BENCH_BUILD)/yalm_bench_limit $(BENCH_ARGS)
	$(VPY) bench/signed_reads.py $(BENCH_BUILD)/signed

clean:
	rm -rf build _skbuild *.egg-info dist

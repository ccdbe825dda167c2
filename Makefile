# Thin wrapper over scripts/install-deps, CMake and CTest.
#   make run    build Release and start the agent on stdio
#   make test   build with sanitizers and run every test
#   make bench  build Release with benchmarks and run them

WERROR ?= OFF
JOBS   ?= $(shell nproc)
ARGS   ?=

# The nested make that cmake --build starts would otherwise announce every
# directory it enters.
MAKEFLAGS += --no-print-directory

DEBUG_DIR   := build/debug
RELEASE_DIR := build/release
BENCH_DIR   := build/bench

# `bench` and `tests` are also directory names; without .PHONY make would
# consider them up to date and do nothing.
.PHONY: all deps test run bench clean
all: test

deps:
	@bash scripts/install-deps

# Configuring every time is cheap once the cache exists, and it is how a
# changed WERROR reaches an existing build directory.
test: deps
	cmake -S . -B $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug -DVEZ_WERROR=$(WERROR)
	cmake --build $(DEBUG_DIR) -j$(JOBS)
	ctest --test-dir $(DEBUG_DIR) --output-on-failure -j$(JOBS)

# The front end speaks to the agent over this process's standard output, so
# nothing but the agent may write there: recipes are silent and the build
# talks on standard error.
run: deps
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release >&2
	@cmake --build $(RELEASE_DIR) --target vedidur-eriza-vadir -j$(JOBS) >&2
	@exec $(RELEASE_DIR)/vedidur-eriza-vadir $(ARGS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DVEZ_BENCH=ON
	cmake --build $(BENCH_DIR) -j$(JOBS)
	cmake --build $(BENCH_DIR) --target run_benchmarks

clean:
	rm -rf build

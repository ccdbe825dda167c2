# Thin wrapper over scripts/install-deps, CMake and CTest.
#   make run    build Release and start the agent on stdio
#   make test   build with sanitizers and run every test
#   make bench  build Release with benchmarks and run them
#   make fuzz   build the fuzz targets with sanitizers and run each for
#               FUZZ_SECONDS (not part of `make test` or CI)

WERROR ?= OFF
JOBS   ?= $(shell nproc)
ARGS   ?=
FUZZ_SECONDS ?= 60
# The reader's round trips, then the fast paths against the strict reader.
FUZZ_TARGETS ?= json_text_fuzz json_fast_paths_fuzz
# Extra libFuzzer flags, e.g. FUZZ_ARGS='-fork=4' or '-max_len=65536'.
FUZZ_ARGS    ?=

# The nested make that cmake --build starts would otherwise announce every
# directory it enters.
MAKEFLAGS += --no-print-directory

# Ninja starts a folder's compiles as soon as the headers they need exist,
# where CMake's makefiles wait for every library the folder links to be
# archived first; that alone halves a fresh build's wall time. A build
# directory keeps the generator it was first configured with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

DEBUG_DIR   := build/debug
RELEASE_DIR := build/release
BENCH_DIR   := build/bench
FUZZ_DIR    := build/fuzz

# `bench` and `tests` are also directory names; without .PHONY make would
# consider them up to date and do nothing.
.PHONY: all deps test run bench fuzz clean
all: test

deps:
	@bash scripts/install-deps

# Configuring every time is cheap once the cache exists, and it is how a
# changed WERROR reaches an existing build directory.
test: deps
	cmake -S . -B $(DEBUG_DIR) $(call generator,$(DEBUG_DIR)) -DCMAKE_BUILD_TYPE=Debug -DVEZ_WERROR=$(WERROR)
	cmake --build $(DEBUG_DIR) -j$(JOBS)
	ctest --test-dir $(DEBUG_DIR) --output-on-failure -j$(JOBS)

# The front end speaks to the agent over this process's standard output, so
# nothing but the agent may write there: recipes are silent and the build
# talks on standard error.
run: deps
	@cmake -S . -B $(RELEASE_DIR) $(call generator,$(RELEASE_DIR)) -DCMAKE_BUILD_TYPE=Release >&2
	@cmake --build $(RELEASE_DIR) --target vedidur-eriza-vadir -j$(JOBS) >&2
	@exec $(RELEASE_DIR)/vedidur-eriza-vadir $(ARGS)

bench: deps
	cmake -S . -B $(BENCH_DIR) $(call generator,$(BENCH_DIR)) -DCMAKE_BUILD_TYPE=Release -DVEZ_BENCH=ON
	cmake --build $(BENCH_DIR) -j$(JOBS) --target run_benchmarks

# Each target runs for FUZZ_SECONDS, one after the other. New inputs
# libFuzzer finds go to $(FUZZ_DIR)/corpus/<target> (kept between runs);
# fuzz/corpus holds the seeds and is only read. A crash, leak or failed
# check stops the run and leaves the input in $(FUZZ_DIR)/artifacts/.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) $(call generator,$(FUZZ_DIR)) -DCMAKE_BUILD_TYPE=Debug -DVEZ_SANITIZE=ON -DVEZ_FUZZ=ON
	cmake --build $(FUZZ_DIR) --target $(FUZZ_TARGETS) -j$(JOBS)
	mkdir -p $(FUZZ_DIR)/artifacts
	set -e; for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target; \
	  UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_DIR)/fuzz/$$target $(FUZZ_DIR)/corpus/$$target fuzz/corpus \
	    -dict=fuzz/json.dict -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/ $(FUZZ_ARGS); \
	done

clean:
	rm -rf build

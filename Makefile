# Developer goals. On a fresh Debian 12 machine, which has no make, the README's
# two set-up commands are ./run and ./test: they install make and what else is
# missing and then call `make run` and `make test`. Every goal that builds
# installs first what it needs (scripts/install-deps.sh, in groups).

RELEASE_DIR := build
ASAN_DIR    := build-asan
TSAN_DIR    := build-tsan
FUZZ_DIR    := build-fuzz
FUZZ_CXX    ?= clang++-19
FUZZ_SECONDS ?= 600
JOBS        ?= $(shell nproc)

.PHONY: all deps deps-test deps-bench build build-bench build-asan build-tsan run test unit-test \
        tsan-test e2e-test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh run

deps-test:
	@bash scripts/install-deps.sh test

deps-bench:
	@bash scripts/install-deps.sh bench

# Release build of the server alone; the binary ends up at build/fernhold.
build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFH_TESTS=OFF -DFH_BENCH=OFF
	ninja -C $(RELEASE_DIR)

# The same release build with the benchmarks (build/bench/).
build-bench: deps-bench
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFH_TESTS=OFF -DFH_BENCH=ON
	ninja -C $(RELEASE_DIR)

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, for the tests.
build-asan: deps-test
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFH_SANITIZE=ON -DFH_BENCH=OFF
	ninja -C $(ASAN_DIR)

# ThreadSanitizer build of the test executables whose code starts threads
# (worker pool, event loops, listing helpers, connection pool, authenticator,
# login flows, preview renderings, the avatar cache, admin jobs, serving lifecycle): every
# module's tests but config's. Only those executables are built.
TSAN_TESTS := util store vfs http preview avatar server web admin main
empty :=
space := $(empty) $(empty)

build-tsan: deps-test
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFH_TSAN=ON -DFH_BENCH=OFF
	ninja -C $(TSAN_DIR) $(addsuffix _test,$(TSAN_TESTS))

# Runs the server on ./var (database, data and cache below it), creating an
# admin account and printing its password the first time.
run: build
	@bash scripts/run-local.sh

unit-test: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# A report ends the test process at once with a failing status. Suppressions
# (each with its reason) are in scripts/tsan.supp.
tsan-test: build-tsan
	TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) \
	  -L '^($(subst $(space),|,$(TSAN_TESTS)))$$'

# End-to-end tests run the release binary against real clients.
e2e-test: deps-test build
	@bash e2e/run.sh $(RELEASE_DIR)/fernhold

test: unit-test tsan-test e2e-test

bench: build-bench
	@bash bench/run.sh $(RELEASE_DIR)

# libFuzzer targets of fuzz/ (clang, ASan and UBSan), each run for
# FUZZ_SECONDS from its seed corpus; a finding fails the goal. Not part of
# `make test`, which replays the seed corpora only.
fuzz:
	@bash scripts/install-deps.sh fuzz
	@command -v $(FUZZ_CXX) >/dev/null || { echo "make fuzz: $(FUZZ_CXX) is missing"; exit 1; }
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DFH_FUZZ=ON -DFH_TESTS=OFF -DFH_BENCH=OFF
	ninja -C $(FUZZ_DIR) fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(FUZZ_DIR)

clean:
	rm -rf $(RELEASE_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)

# The two set-up commands of a fresh Debian 12 machine are `make run` and
# `make test`; each installs what is missing first.

RELEASE_DIR := build
ASAN_DIR    := build-asan
FUZZ_DIR    := build-fuzz
FUZZ_CXX    ?= clang++-19
FUZZ_SECONDS ?= 600
JOBS        ?= $(shell nproc)

.PHONY: all deps build build-asan run test unit-test e2e-test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

# Release build; the server binary ends up at build/fernhold.
build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C $(RELEASE_DIR)

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, for the tests.
build-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFH_SANITIZE=ON -DFH_BENCH=OFF
	ninja -C $(ASAN_DIR)

# Runs the server on ./var (database, data and cache below it), creating an
# admin account and printing its password the first time.
run: build
	@bash scripts/run-local.sh

unit-test: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# End-to-end tests run the release binary against real clients.
e2e-test: build
	@bash e2e/run.sh $(RELEASE_DIR)/fernhold

test: unit-test e2e-test

bench: build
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
	rm -rf $(RELEASE_DIR) $(ASAN_DIR) $(FUZZ_DIR)

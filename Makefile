# Two commands set up a fresh machine: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
ifeq ($(CI),true)
CMAKE_COMMON += -DKOVRA_WERROR=ON
endif
# The trees of `make test` compile their sources in batches (a unity build):
# about half the CPU time of a full build.
CMAKE_TREES := $(CMAKE_COMMON) -DKOVRA_UNITY_BUILD=ON

.PHONY: all setup build build-asan build-fuzz test test-main test-asan test-fuzz run bench format clean \
  configure-main-tree build-main-tree build-main-test-programs run-main-road run-main-tests run-keyring-tests build-fuzz-tree run-fuzzers fuzz-long configure-asan-tree \
  build-asan-tree run-asan-tests run-asan-keyring-tests

all: build

# One line for each target a person runs.
.PHONY: help demo
help:
	@echo "make run         install what is missing, build, open the application window"
	@echo "make demo        build, then open the window against a loopback platform with a demo account and a throwaway home"
	@echo "make test        install what is missing, build the ASan+UBSan tree and run every test in it (unit, fuzz, shell, page, keyring), build the main tree's application and run the demo on it, with each phase's time"
	@echo "make build       build the application of make run and make demo (the main tree, build/main)"
	@echo "make test-main   build the main tree with its test programs and run its tests and the keyring tests"
	@echo "make test-asan   build and run the tests under ASan+UBSan (build/asan)"
	@echo "make test-fuzz   build the fuzzers and run each for 12 s"
	@echo "make fuzz-long   run every fuzzer for ten minutes (FUZZ_SECONDS to change), keeping what it finds"
	@echo "make bench       build and run the benchmarks in bench/"
	@echo "make setup       install the Debian packages and npm test peers that are missing"
	@echo "make setup-run   install only what building and running the application need (make run does)"
	@echo "make setup-demo  that, and the tools the demo runs (make demo does)"
	@echo "make format      format the C++ sources with clang-format"
	@echo "make clean       remove every build tree (build/)"

setup:
	@bash scripts/setup.sh

# What `make run` and `make demo` need: no test peers, no test-only packages.
.PHONY: setup-run setup-demo
setup-run:
	@bash scripts/setup.sh run

setup-demo:
	@bash scripts/setup.sh demo

build: setup
	@$(MAKE) --no-print-directory build-main-tree

build-asan: setup
	@$(MAKE) --no-print-directory build-asan-tree

build-fuzz: setup
	@$(MAKE) --no-print-directory build-fuzz-tree

test-main: build
	@$(MAKE) --no-print-directory build-main-test-programs run-main-tests run-keyring-tests

test-asan: build-asan
	@$(MAKE) --no-print-directory run-asan-tests

test-fuzz: build-fuzz
	@$(MAKE) --no-print-directory run-fuzzers

# The set-up; the main tree's application as `make build` builds it, with
# g++ (under CI its warnings are errors), and the demo road on that optimised
# build; then the sanitizer tree: its fuzzers, then everything else it builds
# and every test, with each phase's time at the end. Every test but the demo
# road runs in the sanitizer tree; the main tree builds only the application,
# its probe and the loopback platform, not the unit tests (their g++ build
# cost as much CPU as the sanitizer tree's libraries again).
test:
	@bash scripts/test-phases.sh "$(MAKE)" "set-up:setup" \
	  "main build:build-main-tree" "main road:run-main-road" \
	  "fuzz build:build-fuzz-tree" "fuzz runs:run-fuzzers" \
	  "asan build:build-asan-tree" "asan tests:run-asan-tests" "keyring tests:run-asan-keyring-tests"

# The steps themselves, without the setup.
# The main tree is the application of `make run`, `make build` and
# `make demo`, with g++: the window, its test build with the page probe
# (`make demo` runs it) and the loopback platform. It leaves the unit tests
# to the sanitizer tree; `make test-main` builds the rest of the tree and
# runs its shell, page and keyring tests and the few unit tests listed as
# plain-only (tests/CMakeLists.txt) on the uninstrumented build.
# MAIN_TARGETS builds only those targets (and what they need): `make run`
# needs the window alone, `make demo` the probe and the loopback platform.
MAIN_APP_TARGETS := kovra-desktop kovra-desktop-probe kovra-loopback-platform
configure-main-tree:
	@cmake -S . -B build/main $(CMAKE_TREES) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_UNIT_TESTS=OFF >/dev/null

build-main-tree: configure-main-tree
	@cmake --build build/main -j $(JOBS) --target $(or $(MAIN_TARGETS),$(MAIN_APP_TARGETS))

build-main-test-programs: configure-main-tree
	@cmake --build build/main -j $(JOBS)

# The one road of `make test` on the optimised build, so that a fault only
# the optimiser shows fails it too: `make demo`'s launcher signs in, sets up
# Codex CLI from inside the window and runs the real `codex exec` through
# the demo line; and the shipping executable carries no test hook.
run-main-road:
	@ctest --test-dir build/main --output-on-failure \
	  -R '^shell\.(demo_in_webkit|no_test_hooks_in_the_application)$$'

run-main-tests:
	@ctest --test-dir build/main --output-on-failure -j $(JOBS)

run-keyring-tests:
	@bash scripts/run-keyring-tests.sh build/main -j $(JOBS)

run-asan-keyring-tests:
	@bash scripts/run-keyring-tests.sh build/asan -j $(JOBS)

# The fuzzers are built in the sanitizer tree (below): its libraries carry the
# fuzzer's coverage instrumentation, so that they are compiled once for both.
# This builds the fuzzers and only the libraries they link.
build-fuzz-tree: configure-asan-tree
	@cmake --build build/asan -j $(JOBS) --target kovra_fuzzers

run-fuzzers:
	@bash scripts/run-fuzzers.sh build/asan

# Before a parser change lands: every fuzzer for ten minutes, the inputs it
# finds kept in build/fuzz/corpus for the next run. Not part of `make test`.
fuzz-long: build-fuzz
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-600} FUZZ_CORPUS_DIR=$(CURDIR)/build/fuzz/corpus \
	  bash scripts/run-fuzzers.sh build/asan

# The sanitizer tree: the tests and the fuzzers under ASan+UBSan, every
# source compiled once for both, with the fuzzers' coverage instrumentation,
# at -O0: at -O1 the optimiser took a third of the whole build's CPU time,
# and on two cores the build is most of the time CI has. The fuzzers run about
# a quarter as many inputs a second as at -O1; `make fuzz-long` is where they
# search deep. Line tables are all the sanitizers' reports need. clang
# compiles the instrumented tree in about 40 % less CPU time than g++ (the
# test server's Boost.Beast code most of all); the main tree keeps g++. A
# tree an earlier version configured with g++ or without the fuzzers is
# started afresh: CMake would drop the other settings when the compiler
# changes, and the libraries must all be rebuilt with the fuzzer's
# instrumentation.
configure-asan-tree:
	@if [ -f build/asan/CMakeCache.txt ] && \
	  { ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$$' build/asan/CMakeCache.txt || \
	    ! grep -q '^KOVRA_BUILD_FUZZ:BOOL=ON$$' build/asan/CMakeCache.txt; }; then rm -rf build/asan; fi
	@cmake -S . -B build/asan $(CMAKE_TREES) -DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON -DKOVRA_BUILD_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKOVRA_BUILD_APP=ON \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" >/dev/null

build-asan-tree: configure-asan-tree
	@cmake --build build/asan -j $(JOBS)

# The shell, page and keyring tests set options of their own
# (tests/CMakeLists.txt): the leak checker is off for them.
run-asan-tests:
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS) -LE keyring

# The application alone: what running it needs, then its executable.
run: setup-run
	@$(MAKE) --no-print-directory build-main-tree MAIN_TARGETS=kovra-desktop
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display here (DISPLAY and WAYLAND_DISPLAY are unset)."; \
	  echo "Run the application on a virtual display with:"; \
	  echo "  xvfb-run -a ./build/main/src/desktop/kovra-desktop"; \
	  exit 1; \
	fi
	@bash scripts/install-desktop-entry.sh ./build/main/src/desktop/kovra-desktop
	@./build/main/src/desktop/kovra-desktop

# The application window against the loopback platform of the tests, with a
# throwaway home under build/demo (scripts/demo.mjs says what it starts):
# what the demo's road uses, then the window's test build and the platform.
demo: setup-demo
	@$(MAKE) --no-print-directory build-main-tree MAIN_TARGETS="kovra-desktop-probe kovra-loopback-platform"
	@node scripts/demo.mjs build/main

bench: setup
	@cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_BENCH=ON \
	  -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_APP=OFF >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/kovra_bench_*; do echo "== $$b"; $$b; done
	@if [ -x build/main/tests/shell/kovra-desktop-probe ]; then echo "== page start-up in WebKitGTK"; \
	  bash bench/page_startup.sh build/main/tests/shell/kovra-desktop-probe; fi
	@if [ -d build/main/ui-dist ]; then echo "== page in Chromium and bundle sizes"; \
	  node bench/page_chromium.mjs build/main/ui-dist; \
	  echo "== bundle sizes from the build manifest"; node bench/page_sizes.mjs build/main/ui-dist; \
	  echo "== first render of 10,000 sessions"; node bench/sessions_render.mjs build/main/ui-dist; fi

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build

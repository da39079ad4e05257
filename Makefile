# Entry points. `make test` and `make run` install what is missing first:
# `make run` only what building and running need, the others everything.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)

.PHONY: deps deps-run build format-check test run deb bench test-asan test-tsan fuzz fuzz-build fuzz-smoke clean

deps:
	bash scripts/install-deps.sh
	bash scripts/install-node-peers.sh

deps-run:
	bash scripts/install-deps.sh run

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCAST_BUILD_TESTS=ON -DPELLUCAST_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every C++ file git tracks as the root .clang-format lays it out.
format-check: deps
	bash scripts/check-format.sh

# The format check first, so a badly formatted tree fails before the build.
test: format-check
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(MAKE) build BUILD=build-asan CMAKE_FLAGS="-DPELLUCAST_SANITIZE='address;undefined' -DPELLUCAST_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug"
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 600

# The threaded tests under ThreadSanitizer.
test-tsan: deps
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DPELLUCAST_SANITIZE=thread -DPELLUCAST_BUILD_BENCH=OFF -DPELLUCAST_BUILD_APP=OFF"
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600 -LE gui

# libFuzzer targets (clang-14, ASan+UBSan) in build-fuzz/: each runs
# FUZZ_SECONDS on a copy of its corpus; crash inputs stay in build-fuzz/crashes/.
fuzz-build: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCAST_BUILD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=15

# Installs what is missing, builds the program and starts the window, in its
# build folder, so the key file it keeps in the working directory stays out of
# the source tree.
run: deps-run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLUCAST_BUILD_TESTS=OFF -DPELLUCAST_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target pellucast
	cd $(BUILD)/app && ./pellucast

# The Debian package, pellucast_<version>_<arch>.deb in $(BUILD).
deb: build
	cd $(BUILD) && cpack -G DEB

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz

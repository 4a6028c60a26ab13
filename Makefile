# The two commands a newcomer needs: `make run` and `make test`. Both install
# what is missing on a Debian machine first.

BUILD_DIR ?= build
TSAN_DIR ?= build-tsan
ASAN_DIR ?= build-asan
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
WINDOWS_DIR ?= build-windows
LINT_DIR ?= build-lint
PAGE_TESTS := tests/page
CMAKE_FLAGS ?=
WINDOWS_CMAKE_FLAGS ?=
# Signing the Windows program (README.md, Windows): a PKCS#12 file, its
# password in the environment variable VELMO_SIGN_PASSWORD, and optionally
# RFC 3161 time-stamping servers (several, separated by blanks, are tried in turn).
SIGN_PKCS12 ?=
SIGN_TIMESTAMP_URL ?=

.PHONY: all deps deps-run build build-run test test-unit test-page test-tsan asan-configure test-asan fuzz-build fuzz lint run bench \
        clean windows test-windows windows-package

all: build

# What building and running need; `deps` adds what the tests and checks need.
deps-run:
	@bash scripts/install-deps.sh run

deps:
	@bash scripts/install-deps.sh test
	@if [ -f $(PAGE_TESTS)/package-lock.json ] && \
	    { [ ! -f $(PAGE_TESTS)/node_modules/.package-lock.json ] || \
	      [ $(PAGE_TESTS)/package-lock.json -nt $(PAGE_TESTS)/node_modules/.package-lock.json ]; }; then \
	  echo "Installing the browser test packages"; \
	  cd $(PAGE_TESTS) && npm ci --no-audit --no-fund; \
	fi

# The full build: the programs, tests and benchmarks. Configuring again is
# cheap and turns on the tests when `make run` configured the tree without them.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

# Only the two programs that `make run` starts; a new tree is configured
# without tests, so nothing the tests need has to be installed.
RUN_TARGETS := velmo-demo-platform velmo-setup-demo
build-run: deps-run
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS); \
	fi
	cmake --build $(BUILD_DIR) --target $(RUN_TARGETS)

test: build
	@$(MAKE) --no-print-directory test-unit test-page

test-unit:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

test-page:
	@if ls $(PAGE_TESTS)/*.test.mjs >/dev/null 2>&1; then \
	  VELMO_SETUP_BIN=$(abspath $(BUILD_DIR))/velmo-setup node --test $(PAGE_TESTS)/; \
	fi

# The C++ suite under ThreadSanitizer. The sanitizer builds keep line tables
# only (-g1): their reports name files and lines, and without full debugging
# information they compile and link sooner.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_BUILD_BENCHMARKS=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build $(TSAN_DIR)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/sanitizers/tsan.supp)" ctest --test-dir $(TSAN_DIR) --output-on-failure -j2

# One clang build instrumented with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer's coverage serves both the C++ suite (`make test-asan`) and the
# fuzz targets (`make fuzz`), so the tree is compiled once for the two.
asan-configure: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DVELMO_BUILD_BENCHMARKS=OFF -DVELMO_BUILD_FUZZERS=ON -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"

# The C++ suite under AddressSanitizer and UndefinedBehaviorSanitizer; the first
# report ends the run.
test-asan: asan-configure
	cmake --build $(ASAN_DIR)
	ASAN_OPTIONS="halt_on_error=1 detect_leaks=1" \
	UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" ctest --test-dir $(ASAN_DIR) --output-on-failure -j2

# The libFuzzer targets, each run for FUZZ_SECONDS from its seed corpus under
# tests/fuzz/corpus/.
fuzz-build: asan-configure
	cmake --build $(ASAN_DIR) --target fuzzers

fuzz: fuzz-build
	bash scripts/run-fuzzers.sh $(ASAN_DIR) $(FUZZ_SECONDS)

# Static checks: the shape of src/, clang-tidy (naming convention included),
# clang's thread-safety analysis, and the Windows files parsed as MinGW code.
lint: deps
	bash scripts/lint.sh $(abspath $(LINT_DIR))

# The Windows program, cross-built with MinGW-w64: $(WINDOWS_DIR)/velmo-setup.exe,
# static, needing no DLL beside it. Optimised with -O1, which compiles in a
# fraction of -O3's time and is plenty for a program that waits on the network.
windows: deps
	cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
	  -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCHMARKS=OFF $(WINDOWS_CMAKE_FLAGS)
	cmake --build $(WINDOWS_DIR) --target velmo-setup
	@if [ -n "$(SIGN_PKCS12)" ]; then \
	  bash scripts/sign-windows.sh $(foreach url,$(SIGN_TIMESTAMP_URL),--timestamp '$(url)') \
	    '$(SIGN_PKCS12)' $(WINDOWS_DIR)/velmo-setup.exe; \
	fi

# The zip for administrators: the program (signed when SIGN_PKCS12 is given),
# README.txt and SHA256SUMS, in $(WINDOWS_DIR)/package/.
windows-package: windows
	bash scripts/package-windows.sh $(WINDOWS_DIR)

# The C++ suite cross-built and run under Wine, then the smoke test of the
# .exe against the demo platform, which is built natively in $(BUILD_DIR).
test-windows: windows
	cmake --build $(WINDOWS_DIR) --target velmo_tests
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCHMARKS=OFF $(CMAKE_FLAGS); \
	fi
	cmake --build $(BUILD_DIR) --target velmo-demo-platform
	bash scripts/test-windows.sh $(WINDOWS_DIR) $(BUILD_DIR)

run: build-run
	@if [ -x scripts/run-demo.sh ]; then scripts/run-demo.sh $(BUILD_DIR); else ./$(BUILD_DIR)/velmo-setup; fi

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR) $(ASAN_DIR) $(LINT_DIR)
WINDOWS_DIR ?= build-windows

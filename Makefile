# SPDX-License-Identifier: MIT
# Thin wrapper over CMake.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build run test tests ctest bench fuzz fuzz-available sanitize
.PHONY: checks werror soft-amounts format format-check clean arm64
.PHONY: release install uninstall package

# `make`: the Release build that `sudo make install` installs.
all: release

# The program alone: a compiler, CMake and make are all it needs (the tests
# stay unbuilt even where `make test` configured them).
build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target teller

# Starts the program in the folder make was called from.
run: build
	cd "$(CURDIR)" && "$(abspath $(BUILD))/teller"

# The program and its tests (GoogleTest, Python).
tests:
	cmake -S . -B $(BUILD) -DTELLER_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then a short fuzz run of each fuzz target where clang's fuzzer
# runtime links, then the arm64 build's tests where its tools are installed.
test: ctest
	@if $(MAKE) --no-print-directory -s fuzz-available; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS); \
	else echo "fuzz: skipped, clang++ with its fuzzer runtime" \
	  "(libclang-rt-dev) is not installed"; fi
	@if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && \
	    command -v qemu-aarch64 >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory arm64; \
	else echo "arm64: skipped, needs aarch64-linux-gnu-g++" \
	  "(g++-aarch64-linux-gnu) and qemu-aarch64 (qemu-user)"; fi

TEST_FUZZ_SECONDS ?= 5
ctest: tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Whether a libFuzzer target can be built here.
fuzz-available:
	@printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long)%s\n' \
	  '{ return 0; }' | clang++ -x c++ -fsanitize=fuzzer,address,undefined \
	  -o /dev/null - >/dev/null 2>&1

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) ctest BUILD=build-asan CMAKE_FLAGS="-DTELLER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# N: the record counts of the data files, e.g. N=10000000 or N="1000000
# 10000000"; 1,000,000 when not given.
bench: tests
	python3 bench/bench.py "$(abspath $(BUILD))" $(N)

# The arm64 build (static, cmake/aarch64.cmake) and its tests under
# qemu-aarch64, then the same amounts shown by this build and by that one.
ARM64_BUILD ?= build-arm64
arm64: tests
	cmake -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake \
	  -DTELLER_TESTS=ON >/dev/null
	cmake --build $(ARM64_BUILD) -j $(JOBS)
	cd $(ARM64_BUILD) && ctest --output-on-failure -j $(JOBS)
	python3 tests/amounts_compare.py $(BUILD)/tests/format_amounts \
	  "qemu-aarch64 $(ARM64_BUILD)/tests/format_amounts"

FUZZ_SECONDS ?= 60
fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DTELLER_FUZZ=ON -DTELLER_TESTS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/run.sh build-fuzz

# The Release build that `make install` installs, tests off, hardened
# (cmake/hardening.cmake); built as the user, by `make` or `make release`.
# The stamp says when it was last brought up to date.
RELEASE ?= build-release
PREFIX ?= /usr/local
DESTDIR ?=
BUILT = $(RELEASE)/teller-built.stamp
# What the Release build is made from.
BUILD_SOURCES = CMakeLists.txt $(wildcard src/*.h src/*.cc cmake/*.cmake) \
  doc/teller.1.in

release:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DTELLER_TESTS=OFF >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)
	@touch $(BUILT)

# Copies the Release build (the program stripped), builds nothing: the
# program to PREFIX/bin, teller(1) to PREFIX/share/man/man1, the README to
# PREFIX/share/doc/teller; all under DESTDIR when it is set. Stops when the
# build is missing or older than its sources.
install:
	@if [ ! -f "$(BUILT)" ] || [ ! -x "$(RELEASE)/teller" ]; then \
	  echo "install: no Release build in $(RELEASE); build it first as" \
	    "yourself: make && sudo make install" >&2; exit 1; fi; \
	newer=$$(find $(BUILD_SOURCES) -newer "$(BUILT)" | head -n 3); \
	if [ -n "$$newer" ]; then \
	  echo "install: the Release build in $(RELEASE) is older than" \
	    $$newer"; build it again first: make && sudo make install" >&2; \
	  exit 1; fi
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)" --strip

# Removes what the last `make install` listed in its manifest (give the same
# DESTDIR), and the teller folders it made when they are left empty.
uninstall:
	@m="$(RELEASE)/install_manifest.txt"; \
	if [ ! -f "$$m" ]; then \
	  echo "uninstall: no $$m; run make install first with the same PREFIX" >&2; \
	  exit 1; fi; \
	while IFS= read -r f || [ -n "$$f" ]; do \
	  rm -fv "$(DESTDIR)$$f"; \
	  d=$$(dirname "$(DESTDIR)$$f"); \
	  case "$$d" in */teller) rmdir "$$d" 2>/dev/null || true;; esac; \
	done < "$$m"

# teller_VERSION-1_ARCH.deb in PACKAGE_DIR (this folder), built by
# dpkg-buildpackage with debhelper (debian/) in a scratch copy of what the
# package is made from, so that its clean step, its build folder and its
# .changes and .buildinfo files stay out of this tree; the scratch copy is
# removed afterwards. No debug-symbol package is made.
PACKAGE_DIR ?= .
PACKAGE_FILES = CMakeLists.txt LICENSE README.md CHANGELOG.md cmake debian \
  doc src
package:
	@for tool in dpkg-buildpackage:dpkg-dev dh:debhelper \
	    dpkg-shlibdeps:dpkg-dev; do \
	  command -v "$${tool%%:*}" >/dev/null 2>&1 || { \
	    echo "package: $${tool%%:*} is missing, and the package cannot be" \
	      "built without it: sudo apt-get install $${tool#*:}" >&2; \
	    exit 1; }; done
	@scratch=$$(mktemp -d "$${TMPDIR:-/tmp}/teller-package.XXXXXX") && \
	trap 'rm -rf "$$scratch"' EXIT && \
	mkdir "$$scratch/teller" && \
	cp -R $(PACKAGE_FILES) "$$scratch/teller/" && \
	(cd "$$scratch/teller" && \
	  DEB_BUILD_OPTIONS="$${DEB_BUILD_OPTIONS:+$$DEB_BUILD_OPTIONS }noddebs" \
	  dpkg-buildpackage -us -uc -b) && \
	rm -f "$(PACKAGE_DIR)"/teller_*.deb && \
	cp "$$scratch"/teller_*.deb "$(PACKAGE_DIR)/" && \
	ls "$(PACKAGE_DIR)"/teller_*.deb

# What CI checks beyond the tests: no warning with either compiler, the
# formatting, and the unit tests with the software amount arithmetic.
checks: werror format-check soft-amounts

werror:
	$(MAKE) --no-print-directory tests BUILD=build-werror-gcc \
	  CMAKE_FLAGS="-DTELLER_WERROR=ON -DCMAKE_CXX_COMPILER=g++"
	$(MAKE) --no-print-directory tests BUILD=build-werror-clang \
	  CMAKE_FLAGS="-DTELLER_WERROR=ON -DCMAKE_CXX_COMPILER=clang++"

soft-amounts:
	$(MAKE) --no-print-directory tests BUILD=build-soft \
	  CMAKE_FLAGS="-DTELLER_SOFT_AMOUNTS=ON"
	cd build-soft && ctest --output-on-failure -j $(JOBS) -L unit

FORMATTED = $(wildcard src/*.h src/*.cc tests/*.cc tests/support/*.h \
  tests/support/*.cc fuzz/*.h fuzz/*.cc)
format:
	clang-format -i $(FORMATTED)

format-check:
	clang-format --dry-run --Werror $(FORMATTED)

clean:
	rm -rf build build-asan build-fuzz build-arm64 build-werror-gcc \
	  build-werror-clang build-soft $(RELEASE) teller_*.deb

# SPDX-License-Identifier: MIT
# Thin wrapper over CMake. `make help` lists the targets.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# No "Entering directory" line for each make that CMake's makefiles start.
MAKEFLAGS += --no-print-directory
# Where the tests note each part skipped for want of root, loop devices or a
# tool (tests/skipping.py), and where a run notes its other parts and the
# JUnit reports of its CTest runs; the closing summary (tests/summary.py)
# reads both.
SKIP_LOG = $(abspath $(BUILD))/skipped.txt
RESULTS = $(abspath $(BUILD))/results.txt
# The parts CI's machine cannot run, each with its reason: with
# TELLER_REQUIRE_ALL=1 any other skipped part fails the run.
MAY_SKIP = $(CURDIR)/.ci/may-skip

.PHONY: all build run test check tests tests-configured ctest suite summary
.PHONY: bench fuzz fuzz-available fuzz-part arm64-part
.PHONY: sanitize strict werror werror-gcc werror-clang soft-amounts format
.PHONY: format-check tidy lint
.PHONY: clean mutants
.PHONY: arm64 release install uninstall package help

# `make`: the Release build that `sudo make install` installs.
all: release

help:
	@echo "make run       build the program alone and start it here (atm.txt here)"
	@echo "make build     build the program alone: $(BUILD)/teller"
	@echo "make test      build the program and its tests and run them all, a short"
	@echo "               fuzz run and the arm64 tests where their tools are; ends"
	@echo "               with a summary: each part skipped or failed, the counts"
	@echo "make summary   that summary of the last make test again"
	@echo "make check     the same as make test"
	@echo "make sanitize  the tests again under AddressSanitizer and UBSan"
	@echo "make strict    pyflakes, -Werror with g++ and clang, clang-format, unit"
	@echo "               tests with software amounts, clang-tidy; a part whose"
	@echo "               tool is missing is skipped; the verdict names each part"
	@echo "make tidy      clang-tidy over the sources (.clang-tidy)"
	@echo "make lint      pyflakes over the Python tests and the benchmark"
	@echo "make format    clang-format the sources in place"
	@echo "make mutants   each safety rule changed in turn, rebuilt, the fast tests"
	@echo "               run: each must fail (M=\"words\" for those whose name"
	@echo "               holds a word); slow"
	@echo "make bench     speed and memory on 1,000,000 records (N=... for others)"
	@echo "make fuzz      every fuzz target for 60 s (FUZZ_SECONDS=N)"
	@echo "make arm64     the arm64 build and its tests under qemu-aarch64"
	@echo "make release   the program alone, Release and hardened:"
	@echo "               build-release/teller (also: make)"
	@echo "make install   installs the make release build under PREFIX (/usr/local),"
	@echo "               DESTDIR honoured; builds nothing: make && sudo make install"
	@echo "make uninstall remove what the last make install installed"
	@echo "make package   the Debian package teller_VERSION-1_ARCH.deb"
	@echo "make clean     remove every build folder"
	@echo "$(BUILD)/compile_commands.json is written by every configure, for clangd"
	@echo "and clang-tidy."

# The program alone: a compiler, CMake and make are all it needs (the tests
# stay unbuilt even where `make test` configured them).
build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target teller

# Starts the program in the folder make was called from. The build says
# nothing unless it fails, so the menu is the first thing on the screen.
run:
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target teller \
	  >$(BUILD)/run-build.log 2>&1 || { cat $(BUILD)/run-build.log; exit 1; }
	@cd "$(CURDIR)" && "$(abspath $(BUILD))/teller"

# The program and its tests (GoogleTest, Python). Without either, one line
# names the packages to install.
tests: tests-configured
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then a short fuzz run of each fuzz target where clang's fuzzer
# runtime links, then the arm64 build's tests where its tools are installed;
# each part runs whatever the others did, and the summary at the end gives
# one line per part skipped, with its reason, one per part failed, and the
# counts; the run fails when a part failed.
test:
	@rm -f "$(SKIP_LOG)" "$(RESULTS)"
	@$(CONFIGURE_TESTS)
	@$(MAKE) suite
	@$(MAKE) fuzz-part
	@$(MAKE) arm64-part
	@$(SUMMARY) test

check: test

# Stops a run at once, with one line, when the tests cannot be configured:
# a shell command, so that no make of its own adds a line of its failure.
CONFIGURE_TESTS = mkdir -p $(BUILD) && { \
  cmake -S . -B $(BUILD) -DTELLER_TESTS=ON $(CMAKE_FLAGS) \
    >$(BUILD)/configure.log 2>&1 || { \
  if [ -s $(BUILD)/missing.txt ]; then cat $(BUILD)/missing.txt; \
  else cat $(BUILD)/configure.log; fi >&2; exit 1; }; }
tests-configured:
	@$(CONFIGURE_TESTS)

TEST_FUZZ_SECONDS ?= 5
# The tests alone; fails when one failed.
ctest: tests
	@rm -f "$(SKIP_LOG)"
	cd $(BUILD) && TELLER_SKIP_LOG="$(SKIP_LOG)" ctest --output-on-failure -j $(JOBS)

# One build's CTest tests (SUITE_PREFIX before their names), noted in
# RESULTS for the summary, which tells a failure or a build that failed.
SUITE_PREFIX ?=
suite:
	@echo "junit $(SUITE_PREFIX)=$(abspath $(BUILD))/junit.xml" >>"$(RESULTS)"
	@rm -f "$(abspath $(BUILD))/junit.xml"
	@$(MAKE) tests && cd $(BUILD) && TELLER_SKIP_LOG="$(SKIP_LOG)" \
	  ctest --output-on-failure -j $(JOBS) \
	    --output-junit "$(abspath $(BUILD))/junit.xml" || true

# The closing summary of a run named by its argument, from RESULTS and
# SKIP_LOG; `make summary RUN=...` shows it again.
SUMMARY = python3 tests/summary.py --results "$(RESULTS)" \
  --skips "$(SKIP_LOG)" --may-skip "$(MAY_SKIP)" --run
summary:
	@$(SUMMARY) "$(RUN)"

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# with its own summary.
ASAN_BUILD = build-asan
ASAN_FLAGS = -DTELLER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
sanitize:
	@rm -f "$(abspath $(ASAN_BUILD))/skipped.txt" "$(abspath $(ASAN_BUILD))/results.txt"
	@$(MAKE) -s tests-configured BUILD=$(ASAN_BUILD) CMAKE_FLAGS="$(ASAN_FLAGS)"
	@$(MAKE) suite BUILD=$(ASAN_BUILD) SUITE_PREFIX="sanitize " \
	  CMAKE_FLAGS="$(ASAN_FLAGS)"
	@python3 tests/summary.py --results "$(abspath $(ASAN_BUILD))/results.txt" \
	  --skips "$(abspath $(ASAN_BUILD))/skipped.txt" --may-skip "$(MAY_SKIP)" \
	  --run sanitize

# Changes each safety rule in turn (tests/mutants.py lists them), rebuilds
# and runs the fast tests, which must fail; every file is put back after.
# By hand only: it rewrites sources while it runs.
mutants: tests
	python3 tests/mutants.py "$(abspath $(BUILD))" $(M)

# N: the record counts of the data files, e.g. N=10000000 or N="1000000
# 10000000"; 1,000,000 when not given. Needs only a compiler and Python (as
# root, the file-system images need their mkfs too).
bench:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target teller maxrss
	python3 bench/bench.py "$(abspath $(BUILD))" $(N)

# The arm64 build (static, cmake/aarch64.cmake) and its tests under
# qemu-aarch64, then the same amounts shown by this build and by that one.
ARM64_BUILD ?= build-arm64
ARM64_FLAGS = -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64.cmake
arm64: tests
	cmake -S . -B $(ARM64_BUILD) $(ARM64_FLAGS) -DTELLER_TESTS=ON >/dev/null
	cmake --build $(ARM64_BUILD) -j $(JOBS)
	cd $(ARM64_BUILD) && TELLER_SKIP_LOG="$(SKIP_LOG)" ctest --output-on-failure -j $(JOBS)
	python3 tests/amounts_compare.py $(BUILD)/tests/format_amounts \
	  "qemu-aarch64 $(ARM64_BUILD)/tests/format_amounts"

# The same as parts of `make test`, noted in its RESULTS; without its tools,
# noted as skipped with the packages to install, for the summary to show.
arm64-part:
	@missing=; for tool in aarch64-linux-gnu-g++ qemu-aarch64; do \
	  command -v $$tool >/dev/null 2>&1 || \
	    missing="$${missing:+$$missing, }$$tool"; done; \
	if [ -n "$$missing" ]; then \
	  verb=is; case $$missing in *,*) verb=are;; esac; \
	  echo "skipped arm64: $$missing $$verb not installed (apt-get install" \
	    "g++-aarch64-linux-gnu qemu-user)" >>"$(RESULTS)"; exit 0; fi; \
	$(MAKE) suite BUILD=$(ARM64_BUILD) SUITE_PREFIX="arm64 " \
	  CMAKE_FLAGS="$(ARM64_FLAGS)" SKIP_LOG="$(SKIP_LOG)" RESULTS="$(RESULTS)"; \
	if python3 tests/amounts_compare.py $(BUILD)/tests/format_amounts \
	    "qemu-aarch64 $(ARM64_BUILD)/tests/format_amounts"; then \
	  echo "passed arm64 amounts_compare" >>"$(RESULTS)"; \
	else echo "failed arm64 amounts_compare" >>"$(RESULTS)"; fi

# Whether a libFuzzer target can be built here: a shell command.
FUZZ_PROBE = printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long)%s\n' \
  '{ return 0; }' | clang++ -x c++ -fsanitize=fuzzer,address,undefined \
  -o /dev/null - >/dev/null 2>&1
fuzz-available:
	@$(FUZZ_PROBE)

# The short fuzz run of `make test`, noted in its RESULTS; without clang's
# fuzzer runtime, noted as skipped with the packages to install.
fuzz-part:
	@if ! $(FUZZ_PROBE); then \
	  echo "skipped fuzz: clang++ with its fuzzer runtime is not installed" \
	    "(apt-get install clang libclang-rt-dev)" >>"$(RESULTS)"; \
	elif $(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS); then \
	  echo "passed fuzz" >>"$(RESULTS)"; \
	else echo "failed fuzz" >>"$(RESULTS)"; fi

FUZZ_SECONDS ?= 60
fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DTELLER_FUZZ=ON -DTELLER_TESTS=OFF -DTELLER_TOOLS=OFF >/dev/null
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
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DTELLER_TESTS=OFF -DTELLER_TOOLS=OFF >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)
	@touch $(BUILT)

# The folders under PREFIX an install puts files in.
INSTALL_FOLDERS = /bin /share/man/man1 /share/doc/teller
# What the last install made, for `make uninstall`: written anew by each
# install, its DESTDIR and PREFIX first, then each folder it made (those it
# puts files in and every one above them, DESTDIR's own included) and each
# file it copied, as paths with DESTDIR in front. A folder made by an
# earlier install into the same DESTDIR and PREFIX, and still there, counts
# as made, so that a reinstall leaves no folder behind.
INSTALL_RECORD = $(RELEASE)/install_record.txt
# Whether a variable was given to make (on its command line or in the
# environment): non-empty if so.
given = $(filter command environment,$(firstword $(origin $(1))))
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
	@record="$(INSTALL_RECORD)"; \
	place=$$(printf 'DESTDIR=%s\nPREFIX=%s' "$(DESTDIR)" "$(PREFIX)"); \
	same=; [ -f "$$record" ] && \
	  [ "$$(head -n 2 "$$record")" = "$$place" ] && same=1; \
	{ echo "$$place"; for d in $(INSTALL_FOLDERS); do \
	  f="$(DESTDIR)$(PREFIX)$$d"; \
	  while [ -n "$$f" ] && [ "$$f" != / ] && [ "$$f" != . ]; do \
	    echo "$$f"; f=$$(dirname "$$f"); done; \
	done | LC_ALL=C sort -u | while IFS= read -r f; do \
	  if [ ! -d "$$f" ] || { [ -n "$$same" ] && \
	      grep -qxF "folder $$f" "$$record"; }; then echo "folder $$f"; fi; \
	done; } >"$$record.new" && mv -f "$$record.new" "$$record"
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)" --strip
	@while IFS= read -r f || [ -n "$$f" ]; do echo "file $(DESTDIR)$$f"; \
	done <"$(RELEASE)/install_manifest.txt" >>"$(INSTALL_RECORD)"

# Removes what the last `make install` recorded: its files, then the
# folders it made, the deepest first, each when it is left empty. Given
# another DESTDIR or PREFIX than the install's, it removes nothing.
uninstall:
	@record="$(INSTALL_RECORD)"; \
	if [ ! -f "$$record" ]; then \
	  echo "uninstall: no install recorded in $$record; nothing removed" >&2; \
	  exit 1; fi; \
	destdir=$$(sed -n '1s/^DESTDIR=//p' "$$record"); \
	prefix=$$(sed -n '2s/^PREFIX=//p' "$$record"); \
	other=; \
	if [ -n "$(call given,DESTDIR)" ] && [ "$(DESTDIR)" != "$$destdir" ]; \
	then other="DESTDIR='$(DESTDIR)'"; fi; \
	if [ -n "$(call given,PREFIX)" ] && [ "$(PREFIX)" != "$$prefix" ]; \
	then other="$${other:+$$other }PREFIX='$(PREFIX)'"; fi; \
	if [ -n "$$other" ]; then \
	  echo "uninstall: the last install was made with DESTDIR='$$destdir'" \
	    "PREFIX='$$prefix', not $$other: nothing removed (give the" \
	    "install's DESTDIR and PREFIX, or neither)" >&2; \
	  exit 1; fi; \
	sed -n 's/^file //p' "$$record" | while IFS= read -r f; do \
	  rm -fv "$$f"; done; \
	sed -n 's/^folder //p' "$$record" | LC_ALL=C sort -r | \
	while IFS= read -r d; do \
	  rmdir "$$d" 2>/dev/null && echo "removed folder '$$d'"; \
	done; rm -f "$$record"

# teller_VERSION-1_ARCH.deb in PACKAGE_DIR (this folder), built by
# dpkg-buildpackage with debhelper (debian/) in a scratch copy of what the
# package is made from, so that its clean step, its build folder and its
# .changes and .buildinfo files stay out of this tree; the scratch copy is
# removed afterwards. No debug-symbol package is made. VERSION is the one
# this tree's build shows (cmake/version.cmake), written into the copy's
# debian/changelog, which has no git to tell it.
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
	@version=$$(cmake -DSOURCE="$(CURDIR)" -P cmake/version.cmake) && \
	scratch=$$(mktemp -d "$${TMPDIR:-/tmp}/teller-package.XXXXXX") && \
	trap 'rm -rf "$$scratch"' EXIT && \
	mkdir "$$scratch/teller" && \
	cp -R $(PACKAGE_FILES) "$$scratch/teller/" && \
	sed -i "1s/^teller ([^)-]*-/teller ($$version-/" \
	  "$$scratch/teller/debian/changelog" && \
	(cd "$$scratch/teller" && \
	  DEB_BUILD_OPTIONS="$${DEB_BUILD_OPTIONS:+$$DEB_BUILD_OPTIONS }noddebs" \
	  dpkg-buildpackage -us -uc -b) && \
	rm -f "$(PACKAGE_DIR)"/teller_*.deb && \
	cp "$$scratch"/teller_*.deb "$(PACKAGE_DIR)/" && \
	ls "$(PACKAGE_DIR)"/teller_*.deb

# What CI checks beyond the tests: no finding of pyflakes in the Python, no
# warning with either compiler, the formatting, the unit tests with the
# software amount arithmetic, and clang-tidy. Each part runs whatever the
# others did; one whose tool is not installed is skipped, naming the package
# to install (the builds' need GoogleTest and Python as well). The verdict
# names each part, passed, skipped or failed, and ends with the counts
# (tests/summary.py, which with TELLER_REQUIRE_ALL=1 fails a skip).
STRICT_PARTS = lint werror-gcc werror-clang format-check soft-amounts tidy
STRICT_RESULTS = $(abspath $(BUILD))/strict-results.txt
strict:
	@if ! command -v python3 >/dev/null 2>&1; then \
	  echo "strict: python3 is not installed (apt-get install python3)" >&2; \
	  exit 1; fi; \
	results="$(STRICT_RESULTS)"; mkdir -p "$(BUILD)"; rm -f "$$results"; \
	libraries=; \
	if ! $(MAKE) -s tests-configured >/dev/null 2>&1 && \
	    [ -s "$(BUILD)/missing.txt" ]; then \
	  for p in $$(sed -n 's/.*apt-get install //p' "$(BUILD)/missing.txt"); \
	  do case $$p in libgtest-dev) n=GoogleTest;; python3) n="Python 3";; \
	    *) n=$$p;; esac; names="$${names:+$$names, }$$n"; done; \
	  verb=is; case $$names in *,*) verb=are;; esac; \
	  libraries="$$names $$verb not installed (apt-get install $$(sed -n \
	    's/.*apt-get install //p' "$(BUILD)/missing.txt"))"; fi; \
	for part in $(STRICT_PARTS); do \
	  tool=; package=; build=; \
	  case $$part in \
	    lint) tool=pyflakes3 package=pyflakes3; \
	      python3 -c 'import pyflakes' 2>/dev/null && tool=python3;; \
	    werror-gcc|soft-amounts) tool=g++ package=g++ build=1;; \
	    werror-clang) tool=clang++ package=clang build=1;; \
	    format-check) tool=clang-format package=clang-format;; \
	    tidy) tool=clang-tidy package=clang-tidy build=1;; \
	  esac; \
	  if [ -n "$$tool" ] && ! command -v $$tool >/dev/null 2>&1; then \
	    echo "skipped $$part: $$tool is not installed (apt-get install" \
	      "$$package)" >>"$$results"; \
	  elif [ -n "$$build" ] && [ -n "$$libraries" ]; then \
	    echo "skipped $$part: $$libraries" >>"$$results"; \
	  elif $(MAKE) $$part; then echo "passed $$part" >>"$$results"; \
	  else echo "failed $$part" >>"$$results"; fi; \
	done; \
	python3 tests/summary.py --results "$$results" --may-skip "$(MAY_SKIP)" \
	  --run strict --name-passed

werror: werror-gcc werror-clang
werror-gcc:
	$(MAKE) tests BUILD=build-werror-gcc \
	  CMAKE_FLAGS="-DTELLER_WERROR=ON -DCMAKE_CXX_COMPILER=g++"
werror-clang:
	$(MAKE) tests BUILD=build-werror-clang \
	  CMAKE_FLAGS="-DTELLER_WERROR=ON -DCMAKE_CXX_COMPILER=clang++"

soft-amounts:
	$(MAKE) tests BUILD=build-soft \
	  CMAKE_FLAGS="-DTELLER_SOFT_AMOUNTS=ON"
	cd build-soft && ctest --output-on-failure -j $(JOBS) -L unit

FORMATTED = $(wildcard src/*.h src/*.cc tests/*.cc tests/support/*.h \
  tests/support/*.cc fuzz/*.h fuzz/*.cc)
format:
	clang-format -i $(FORMATTED)

format-check:
	clang-format --dry-run --Werror $(FORMATTED)

# clang-tidy with .clang-tidy over the program's and the tests' sources, from
# the build's compile_commands.json (the fuzz targets build with clang
# alone, in build-fuzz, and are left out). Any finding fails.
TIDIED = $(wildcard src/*.cc tests/*.cc tests/support/*.cc)
tidy: tests
	@echo "clang-tidy over $(words $(TIDIED)) files"
	@printf '%s\n' $(TIDIED) | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) --quiet 2>/dev/null

# pyflakes (Debian's pyflakes3) over every Python file of the tree, the
# build folders left out: unused imports and names, undefined names. Any
# finding fails.
PYTHON_SOURCES = $(shell find . -type d \( -name .git -o -name 'build*' -o \
  -name __pycache__ \) -prune -o -name '*.py' -print | LC_ALL=C sort)
lint:
	@if command -v pyflakes3 >/dev/null 2>&1; then set -- pyflakes3; \
	elif python3 -c 'import pyflakes' 2>/dev/null; then \
	  set -- python3 -m pyflakes; \
	else echo "lint: pyflakes is missing: sudo apt-get install pyflakes3" >&2; \
	  exit 1; fi; \
	echo "pyflakes over $(words $(PYTHON_SOURCES)) files"; \
	"$$@" $(PYTHON_SOURCES)

clean:
	rm -rf build build-asan build-fuzz build-arm64 build-werror-gcc \
	  build-werror-clang build-soft $(RELEASE) teller_*.deb

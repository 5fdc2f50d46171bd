# make run [IMAGE=path/to/file]   install what is missing, build, show IMAGE from its own folder
# make check                      incremental Release build, then the unit, core and end-to-end
#                                 tests in parallel: the loop before every commit (about two minutes)
# make test                       install what is missing, build, run every test (also under
#                                 ThreadSanitizer and AddressSanitizer+UndefinedBehaviorSanitizer),
#                                 then build, lint, install and try the Debian package (as root)
# make package-test               the Debian package alone: built, linted, installed, tried, removed
# make bench                      build and run the benchmarks
# make fuzz [FUZZ_SECONDS=300]    fuzz each decoder backend for that long (libFuzzer, ASan+UBSan)
# make install [PREFIX=/usr/local] [DESTDIR=...]   build and install; make uninstall removes it again

IMAGE ?= samples/aurora.jpg
JOBS  ?= $(shell nproc)
# Tests run in parallel: each end-to-end test starts its own X server. Every
# tree runs two a core, a test that computes throughout counting as two
# (tests/CMakeLists.txt): the release and AddressSanitizer trees' end-to-end
# tests wait a quarter to a third of their time. One place more is for the
# tests that only wait out a deadline, which count as one.
TWO_A_CORE_CTEST = ctest --output-on-failure --no-tests=error -j $$(( 2 * $(JOBS) + 1 ))

PREFIX ?= /usr/local

# Ninja where it is installed (the dependency script installs it): it keeps
# both cores busy across targets. A tree keeps the generator it was made with.
export CMAKE_GENERATOR ?= $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

.PHONY: install uninstall package-test test-package run test check build deps bench test-release e2e-programs test-tsan test-asan asan-build test-fuzz fuzz fuzz-build samples

FUZZ_SECONDS  ?= 300
# One target per row of the format table, one for animations, one for cached
# thumbnails, one for writing a JPEG's orientation.
FUZZ_BACKENDS  = $(shell sed -n 's/^ *X.\([a-z0-9]*\),.*/\1/p' src/image/formats.h) frames thumbnail orientation

deps:
	@sh scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target viewer

# Installs no packages and needs no test tools: its own tree, built for what
# it installs (the viewer finds its private programs relative to itself, so
# any PREFIX and DESTDIR work the first time).
install:
	cmake -S . -B build-install -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$(PREFIX)"
	cmake --build build-install -j $(JOBS) --target viewer
	sh scripts/install-tree.sh install build-install "$(PREFIX)" "$(DESTDIR)"

# The Debian package built from a clean copy, lintian, installed here and
# opened through its launcher, then removed (root; debhelper and lintian).
package-test:
	@test -x build-test/tests/e2e_install_tests || $(MAKE) --no-print-directory check LABEL=unit
	sh scripts/package-test.sh

# In the test command: installing a package on the machine needs root. The
# test command builds the package in the background while its tests run
# (PACKAGE_STEP=finish waits for that build); alone, all of it here.
PACKAGE_STEP ?= all
test-package:
	@if [ "$$(id -u)" -eq 0 ]; then sh scripts/package-test.sh $(PACKAGE_STEP); \
	 else echo "package test skipped: it installs the package, which needs root"; fi

# Removes exactly what the last install put in place, the folders it made included.
uninstall:
	sh scripts/install-tree.sh uninstall build-install "$(PREFIX)" "$(DESTDIR)"

run: build
	cd "$$(dirname -- "$(IMAGE)")" && "$(CURDIR)/build/viewer" "./$$(basename -- "$(IMAGE)")"

# The package is built, linted and installed from the start, at idle
# priority, on what the tests leave of the cores; it is tried and removed last.
test: deps
	@if [ "$$(id -u)" -eq 0 ]; then sh scripts/package-test.sh start; fi
	@$(MAKE) --no-print-directory test-release test-tsan test-asan test-fuzz || \
	 { [ "$$(id -u)" -ne 0 ] || sh scripts/package-test.sh cancel; exit 1; }
	@$(MAKE) --no-print-directory test-package PACKAGE_STEP=finish

RELEASE_TREE = cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON -DVIEWER_TESTS=ON -DVIEWER_BENCH=OFF

test-release:
	$(RELEASE_TREE)
	cmake --build build-test -j $(JOBS)
	cd build-test && $(TWO_A_CORE_CTEST)

# The end-to-end programs, built once in the release tree: the sanitized
# trees run them on their own viewers.
e2e-programs:
	@test -f build-test/CMakeCache.txt || $(RELEASE_TREE)
	cmake --build build-test -j $(JOBS) --target e2e_programs

# The quick loop: the same tree as test-release, without the dependency script,
# the sanitizers or the fuzzers. LABEL=unit, core or e2e runs one tier.
LABEL ?= unit|core|e2e
check:
	@test -f build-test/CMakeCache.txt || $(RELEASE_TREE)
	cmake --build build-test -j $(JOBS)
	cd build-test && $(TWO_A_CORE_CTEST) -L '^($(LABEL))$$'

# Mesa's software renderer and LibRaw's OpenMP loops sync their worker threads
# in ways ThreadSanitizer cannot see; with no workers (LP_NUM_THREADS=0,
# OMP_NUM_THREADS=1) it reports only our own code.
# The SDL backend's end-to-end run is the release tree's: SDL is not built
# with the sanitizers, and the viewer's own code is the same either way. The
# Wayland run is the release tree's and the AddressSanitizer tree's (its
# backend reads the compositor's bytes); under ThreadSanitizer the X11 run
# covers the viewer's threads, which are the same on either window system.
# ThreadSanitizer's tree counts each of its tests as two (tests/CMakeLists.txt),
# one a core but for those that only wait: with one more, its decode of a 24 MP
# first image outlasted the tests' deadline.
ASAN_CTEST = $(TWO_A_CORE_CTEST) -LE '^e2e-sdl$$'
test-tsan: e2e-programs
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIEWER_WERROR=ON -DVIEWER_SANITIZE=thread -DVIEWER_TESTS=ON -DVIEWER_BENCH=OFF \
	  -DVIEWER_E2E_PROGRAMS=$(CURDIR)/build-test
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && LP_NUM_THREADS=0 OMP_NUM_THREADS=1 \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" $(TWO_A_CORE_CTEST) -LE '^e2e-(sdl|wayland)$$'

# AddressSanitizer and UndefinedBehaviorSanitizer, built with clang so that
# the same tree holds the decoders' fuzz targets.
asan-build:
	cmake -S . -B build-asan -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVIEWER_WERROR=ON -DVIEWER_SANITIZE=address -DVIEWER_FUZZ=ON -DVIEWER_TESTS=ON -DVIEWER_BENCH=OFF \
	  -DVIEWER_E2E_PROGRAMS=$(CURDIR)/build-test
	cmake --build build-asan -j $(JOBS)

# intercept_tls_get_addr=0: clang 14's runtime takes a dynamic TLS block
# (Mesa's, for one) that happens to start 16 bytes into a page for a glibc
# 2.19 block and records the two words before it as its range; LeakSanitizer's
# tracer then dies scanning that range at exit ("Tracer caught signal 11"),
# a failure with no leak in it, about one run in a few hundred
# (google/sanitizers#1322; fixed in LLVM 17). Without it, dynamic TLS is not
# scanned for roots, and no test reports a leak for that.
ASAN_RUNTIME_OPTIONS = detect_leaks=1:intercept_tls_get_addr=0
test-asan: e2e-programs asan-build
	cd build-asan && ASAN_OPTIONS="$(ASAN_RUNTIME_OPTIONS)" LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" $(ASAN_CTEST)

# The decoders under libFuzzer: seeds made here, found crashes kept in
# tests/fuzz-regressions/<target>/ and replayed first. test-fuzz is the short
# run the test command makes; fuzz the long one.
fuzz-build: asan-build
	rm -rf build-asan/seeds && sh scripts/make_fuzz_seeds.sh build-asan/seeds

test-fuzz: fuzz-build
	@$(MAKE) --no-print-directory -j $(JOBS) run-fuzz FUZZ_SECONDS=10 FUZZ_REPLAY_ONLY="heif"  # see tests/fuzz-findings

fuzz: deps fuzz-build
	@$(MAKE) --no-print-directory -j $(JOBS) run-fuzz

# One target a fuzzer, so that -j runs them side by side.
run-fuzz: $(addprefix run-fuzz-,$(FUZZ_BACKENDS))

run-fuzz-%:
	@export ASAN_OPTIONS="$(ASAN_RUNTIME_OPTIONS)" LSAN_OPTIONS="suppressions=$(CURDIR)/tests/fuzz-lsan.supp"; \
	t=$*; { \
	  mkdir -p build-asan/corpus/$$t tests/fuzz-regressions/$$t; \
	  if ls tests/fuzz-regressions/$$t/* >/dev/null 2>&1; then \
	    build-asan/fuzz/fuzz_$$t tests/fuzz-regressions/$$t/* || exit 1; fi; \
	  seconds=$(FUZZ_SECONDS); \
	  case " $(FUZZ_REPLAY_ONLY) " in *" $$t "*) seconds=0;; esac; \
	  echo "fuzz_$$t: $$seconds s"; \
	  build-asan/fuzz/fuzz_$$t $$( [ $$seconds = 0 ] && echo -runs=0 || echo -max_total_time=$$seconds) -rss_limit_mb=4096 -max_len=65536 -timeout=10 \
	    -artifact_prefix=tests/fuzz-regressions/$$t/ -print_final_stats=0 \
	    build-asan/corpus/$$t build-asan/seeds/$$t 2>build-asan/fuzz_$$t.log \
	    || { tail -40 build-asan/fuzz_$$t.log; exit 1; }; \
	}

bench: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVIEWER_TESTS=ON -DVIEWER_BENCH=ON
	cmake --build build -j $(JOBS)
	build/bench/decode_bench
	build/bench/startup_bench
	build/bench/loader_bench
	build/bench/step_bench
	build/bench/hostile_bench
	build/bench/helper_bench
	build/bench/animation_bench
	@if command -v nsxiv >/dev/null && [ -d /tmp/vl-data/bigdir ]; then bench/grid-side-by-side.sh; \
	 else echo "grid side by side skipped: needs nsxiv and viewer-latency's data in /tmp/vl-data"; fi
	bench/actions-side-by-side.sh
	bench/large-side-by-side.sh

# Regenerates the bundled sample images.
samples: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target make_samples
	build/make_samples samples

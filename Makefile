# make run [IMAGE=path/to/file]   install what is missing, build, show IMAGE from its own folder
# make test                       install what is missing, build, run every test (also under
#                                 ThreadSanitizer and AddressSanitizer+UndefinedBehaviorSanitizer)
# make bench                      build and run the benchmarks

IMAGE ?= samples/aurora.jpg
JOBS  ?= $(shell nproc)
CTEST  = ctest --output-on-failure --no-tests=error

.PHONY: run test build deps bench test-release test-tsan test-asan samples

deps:
	@sh scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target viewer

run: build
	cd "$(dir $(IMAGE))" && "$(CURDIR)/build/viewer" "$(notdir $(IMAGE))"

test: deps test-release test-tsan test-asan

test-release:
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DVIEWER_WERROR=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && $(CTEST)

# Mesa's software renderer syncs its worker threads in ways ThreadSanitizer
# cannot see; with no workers (LP_NUM_THREADS=0) it reports only our own code.
test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIEWER_WERROR=ON -DVIEWER_SANITIZE=thread -DVIEWER_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && LP_NUM_THREADS=0 TSAN_OPTIONS="halt_on_error=1" $(CTEST)

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIEWER_WERROR=ON -DVIEWER_SANITIZE=address -DVIEWER_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp" UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" $(CTEST)

bench: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)
	build/bench/decode_bench
	build/bench/startup_bench
	build/bench/loader_bench
	build/bench/step_bench

# Regenerates the bundled sample images.
samples: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target make_samples
	build/make_samples samples

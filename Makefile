# Thin wrapper: install what is missing, configure, build, run.
.PHONY: deps test test-asan test-tsan bench fuzz run clean

# Tests run on every core this process may use (taskset included).
JOBS ?= $(shell nproc)
# The compiler cache (scripts/install-deps installs it; CMakeLists.txt uses
# it when present) keys on paths relative to the checkout, so a clone in
# another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime

deps:
	@scripts/install-deps

# One build serves the tests: AddressSanitizer, UBSan and the main-queue
# assertions on; the benchmarks are compiled in it too.
test: deps
	cmake --preset default >/dev/null
	cmake --build --preset default
	ctest --preset default -j $(JOBS)

test-asan: test

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan -j $(JOBS)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	@for b in build/bench/bench/vk_bench_*; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true || exit 1; done

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	@# Each target starts from its hand-made seeds in fuzz/corpus/<name>; what it
	@# finds beyond them goes to build/fuzz/corpus/<name>, not into the checkout.
	@for f in build/fuzz/fuzz/vk_fuzz_*; do name=$${f##*/vk_fuzz_}; echo "== $$f"; \
	  mkdir -p build/fuzz/corpus/$$name; \
	  $$f -max_total_time=$${FUZZ_SECONDS:-60} build/fuzz/corpus/$$name fuzz/corpus/$$name || exit 1; done

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target vantrel-kesto
	@echo "Settings: the microphone icon in the system tray; without a tray, edit $${XDG_CONFIG_HOME:-$$HOME/.config}/vantrel-kesto/defaults.json (edit it while Vantrel Kesto is not running)."
	build/release/programs/vantrel-kesto/vantrel-kesto

clean:
	rm -rf build

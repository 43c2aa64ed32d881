# Thin wrapper: install what is missing, configure, build, run.
.PHONY: deps test test-asan test-tsan bench fuzz run clean

deps:
	@scripts/install-deps

test: deps
	cmake --preset default >/dev/null
	cmake --build --preset default
	ctest --preset default

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	@for b in build/bench/bench/vk_bench_*; do echo "== $$b"; $$b --benchmark_repetitions=5 --benchmark_report_aggregates_only=true || exit 1; done

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	@for f in build/fuzz/fuzz/vk_fuzz_*; do echo "== $$f"; $$f -max_total_time=$${FUZZ_SECONDS:-60} || exit 1; done

run: deps
	cmake --preset default >/dev/null
	cmake --build --preset default --target vantrel-kesto
	@echo "Settings: the microphone icon in the system tray; without a tray, edit $${XDG_CONFIG_HOME:-$$HOME/.config}/vantrel-kesto/defaults.json (edit it while Vantrel Kesto is not running)."
	build/default/programs/vantrel-kesto/vantrel-kesto

clean:
	rm -rf build

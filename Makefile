# make test   configure, build and run every test (installs missing packages)
# make demo   build everything, then run psdcomp demo on the bundled samples into out/demo
# make bench  run the benchmarks and write bench/RESULTS.md

BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++

.PHONY: deps build test demo bench clean

deps:
	@scripts/install-deps

build: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/psdcomp demo -o out/demo

bench: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zinto_bench
	$(BUILD)/bench/zinto_bench --results bench/RESULTS.md --chart throughput.png --csv $(BUILD)/bench/results.csv \
	  --label "$$(git describe --always --dirty 2>/dev/null)"
	/usr/bin/python3 bench/chart.py $(BUILD)/bench/results.csv bench/throughput.png

clean:
	rm -rf $(BUILD)

# make test   configure, build and run every test (installs missing packages)
# make demo   build everything, then run psdcomp demo on the bundled samples into out/demo
# make bench  run the benchmarks and write bench/RESULTS.md
# make bench-tool  time psdcomp, ImageMagick and psd-tools as whole processes on a
#                  generated 4096 x 4096, 20-layer document; its section of bench/RESULTS.md
# make bench-python  the Python module in process against psd-tools, numpy and the C++ host;
#                    its section of bench/RESULTS.md
# make fidelity  grade psdcomp, ImageMagick and psd-tools against the composites stored in the
#                shared fidelity documents (and the Debian packages' documents); bench/FIDELITY.md
# make fidelity-expect  record psdcomp's grades of the shared documents in
#                       tests/tool/fidelity-expected.tsv, which a test holds it to
# make bench-atlas  the atlas: occupancy on Debian's sprite sheets, the packer against
#                   stb_rect_pack's, the packing's share of runs on the bench-tool document;
#                   its section of bench/RESULTS.md
# make check-extra  the sanitizer builds' tests (presets asan, tsan), then each
#                   fuzzer for FUZZ_SECONDS from its committed corpus (preset fuzz)

# make test CXX=g++ BUILD=build-gcc   the same with another compiler
# WERROR=ON                           warnings as errors (CI, developers)
# CTEST_ARGS=...                      passed to ctest, e.g. -LE exhaustive

BUILD ?= build
JOBS ?= $(shell nproc)
CXX = clang++
WERROR ?= OFF
CTEST_ARGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$(CXX) -DZINTO_WERROR=$(WERROR)

.PHONY: deps build test demo bench bench-tool bench-python bench-atlas fidelity fidelity-expect check-extra clean

deps:
	@scripts/install-deps

build: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	$(BUILD)/psdcomp demo -o out/demo

bench:
	@scripts/install-deps bench
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zinto_bench
	$(BUILD)/bench/zinto_bench --results bench/RESULTS.md --chart throughput.png --csv $(BUILD)/bench/results.csv \
	  --label "$$(git describe --always --dirty 2>/dev/null)"
	/usr/bin/python3 bench/chart.py $(BUILD)/bench/results.csv bench/throughput.png

BENCH_DOCUMENT = $(BUILD)/bench-tool/doc.psd
ROUNDS ?= 5

bench-tool: build
	@scripts/install-deps bench
	@test -f $(BENCH_DOCUMENT) || { mkdir -p $(dir $(BENCH_DOCUMENT)) && bench/tool/make-document.sh $(BENCH_DOCUMENT); }
	/usr/bin/python3 bench/tool/bench.py --psdcomp $(BUILD)/psdcomp --document $(BENCH_DOCUMENT) --rounds $(ROUNDS) \
	  --results bench/RESULTS.md --small samples/*.psd tests/tool/fixtures/*.psd --png-bands $(BUILD)/bench/psdcomp_png_bands \
	  --label "Commit $$(git describe --always --dirty 2>/dev/null), $$(nproc) cores."

bench-python: build
	@scripts/install-deps bench
	/usr/bin/python3 bench/python_bench.py --build $(BUILD) --rounds $(PYTHON_ROUNDS) --results bench/RESULTS.md \
	  --label "Commit $$(git describe --always --dirty 2>/dev/null), $$(nproc) cores."

PYTHON_ROUNDS ?= 7

# Beside the repository, as CI lays it out.
FIDELITY_DOCUMENTS ?= ../shared/fidelity/documents
FIDELITY = /usr/bin/python3 bench/fidelity.py --psdcomp $(BUILD)/psdcomp --documents $(FIDELITY_DOCUMENTS)

fidelity: deps
	@scripts/install-deps fidelity
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target psdcomp
	$(FIDELITY) --packages --report bench/FIDELITY.md

fidelity-expect: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target psdcomp
	$(FIDELITY) --no-peers --expect tests/tool/fidelity-expected.tsv --update

bench-atlas:
	@scripts/install-deps bench
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target psdcomp atlas_pack_compare
	@test -f $(BENCH_DOCUMENT) || { mkdir -p $(dir $(BENCH_DOCUMENT)) && bench/tool/make-document.sh $(BENCH_DOCUMENT); }
	/usr/bin/python3 bench/atlas_bench.py --psdcomp $(BUILD)/psdcomp --compare $(BUILD)/bench/atlas_pack_compare \
	  --document $(BENCH_DOCUMENT) --rounds $(ROUNDS) --results bench/RESULTS.md \
	  --label "Commit $$(git describe --always --dirty 2>/dev/null), $$(nproc) cores."

FUZZ_SECONDS ?= 60
FUZZERS = format jobs psd psd_decode vector_mask descriptor adjustment

check-extra: deps
	@for preset in asan tsan; do \
	  cmake --preset $$preset >/dev/null && cmake --build --preset $$preset -j $(JOBS) && \
	  ctest --preset $$preset -j $(JOBS) || exit 1; \
	done
	@cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS)
	@mkdir -p build-fuzz/crashes
	@for f in $(FUZZERS); do \
	  echo "fuzzing $$f for $(FUZZ_SECONDS) s"; \
	  mkdir -p build-fuzz/corpus/$$f && \
	  build-fuzz/fuzz/$${f}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crashes/$$f- build-fuzz/corpus/$$f fuzz/corpus/$$f >build-fuzz/$$f.log 2>&1 || \
	    { tail -40 build-fuzz/$$f.log; echo "fuzzer $$f failed: input in build-fuzz/crashes/"; exit 1; }; \
	  grep -E '^stat::(number_of_executed_units|new_units_added)' build-fuzz/$$f.log; \
	done

clean:
	rm -rf $(BUILD)

# The two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = dates messages dialogue telnet

# The build's own chatter stays in its log; what a command prints is the board's.
MAKEFLAGS += --no-print-directory

.PHONY: deps build run demo test fuzz bench format format-check lint tsan clean

deps:
	@./scripts/install-deps

# The bbshost command and the modules, without the tests (and without needing GoogleTest). The
# compiler's output is shown only when the build fails.
build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBBS_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target bbshost_cli hbkvacat >$(BUILD)/build.log 2>&1 \
	  || { cat $(BUILD)/build.log; exit 1; }

# Serves the board from ./bbsdata (set up at the first start) on 127.0.0.1:2323.
run: build
	@./$(BUILD)/bin/bbshost serve --data bbsdata

demo: build
	@./$(BUILD)/bin/bbshost play examples/demo.play

test: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBBS_SANITIZE=ON -DBBS_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Runs each fuzz target for FUZZ_SECONDS on its seeds (fuzz/corpus/NAME); what it finds grows a
# working corpus in the build directory, and a crash stops the run with its input kept there.
fuzz:
	@./scripts/install-deps --fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBBS_FUZZ=ON -DBBS_SANITIZE=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    ./$(FUZZ_BUILD)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 \
	    -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t 2>$(FUZZ_BUILD)/fuzz-$$t.log \
	    || { tail -n 60 $(FUZZ_BUILD)/fuzz-$$t.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units|^Done' $(FUZZ_BUILD)/fuzz-$$t.log || true; \
	done

# Builds the benchmarks without sanitizers, runs them and writes bench/RESULTS.md.
bench:
	@./scripts/install-deps --bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBBS_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target bbs_bench
	@./$(BENCH_BUILD)/bin/bbs_bench --results=bench/RESULTS.md

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# Fails, naming the files, when any source is not as clang-format would write it.
format-check:
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

# clang-tidy with the checks of .clang-tidy over every source of the test build.
lint: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBBS_SANITIZE=ON -DBBS_WERROR=ON >/dev/null
	@git ls-files '*.cc' | grep -v -e '^fuzz/' -e '^bench/' | xargs -P $(JOBS) -n 8 \
	  clang-tidy -p $(TEST_BUILD) --quiet --warnings-as-errors='*' 2>/dev/null

# The server's tests under ThreadSanitizer: the password pool and whatever threads come next.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBBS_TSAN=ON -DBBS_WERROR=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^(Serve|Board|Queue|Setup|LineInput|LogonThrottle)'

# Every build directory, whoever made it.
clean:
	@rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(TSAN_BUILD) build-*

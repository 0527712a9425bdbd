# The two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60

# The build's own chatter stays in its log; what a command prints is the board's.
MAKEFLAGS += --no-print-directory

.PHONY: deps build run demo test fuzz bench format format-check lint tsan clean install

deps:
	@./scripts/install-deps

# The bbshost command, libbbshost.so as it ships and the modules, without the tests, their seam
# into the host or GoogleTest. The compiler's output is shown only when the build fails.
build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBBS_TESTS=OFF -DBBS_INTERNALS=OFF \
	  >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target bbshost_cli hbkvacat >$(BUILD)/build.log 2>&1 \
	  || { cat $(BUILD)/build.log; exit 1; }

# Serves the board from ./bbsdata (set up at the first start) on 127.0.0.1:2323.
run: build
	@./$(BUILD)/bin/bbshost serve --data bbsdata

demo: build
	@./$(BUILD)/bin/bbshost play examples/demo.play

# The command, libbbshost.so, the modules and the systemd unit under PREFIX (DESTDIR for staging).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

test: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBBS_TESTS=ON -DBBS_INTERNALS=ON \
	  -DBBS_SANITIZE=ON -DBBS_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Runs every fuzz target (fuzz/NAME.cc) side by side for FUZZ_SECONDS, sharing the machine's cores,
# on its seeds (fuzz/corpus/NAME) and dictionary (fuzz/NAME.dict); what it finds grows a working
# corpus in the build directory, and a fault fails the run with its input kept there. Then names
# what the corpora never reached. See fuzz/README.
fuzz:
	@./scripts/install-deps --fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBBS_FUZZ=ON -DBBS_INTERNALS=ON -DBBS_SANITIZE=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@./fuzz/run.sh fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# Builds the benchmarks without sanitizers, runs them and writes bench/RESULTS.md. The board
# during its midnight sweep is measured at each number of members in BENCH_SWEEP_MEMBERS
# (comma-separated; 1000000 takes a few minutes more, most of them making its fixture once).
BENCH_SWEEP_MEMBERS ?= 100000
bench:
	@./scripts/install-deps --bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBBS_BENCH=ON -DBBS_INTERNALS=ON \
	  >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target bbs_bench
	@./$(BENCH_BUILD)/bin/bbs_bench --results=bench/RESULTS.md \
	  --during-sweep=$(BENCH_SWEEP_MEMBERS)

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# Fails, naming the files, when any source is not as clang-format would write it.
format-check:
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

# clang-tidy with the checks of .clang-tidy over every source of the test build. What clang-tidy
# says on its own (a source it cannot parse, a check it does not know) is shown; only its count of
# the warnings of headers outside the tree is left out.
lint: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBBS_TESTS=ON -DBBS_INTERNALS=ON \
	  -DBBS_SANITIZE=ON -DBBS_WERROR=ON >/dev/null
	@git ls-files '*.cc' | grep -v -e '^fuzz/' -e '^bench/' | xargs -P $(JOBS) -n 8 \
	  clang-tidy -p $(TEST_BUILD) --quiet --warnings-as-errors='*' 2>$(TEST_BUILD)/lint.log; \
	  status=$$?; grep -v -x -e '[0-9]* warnings\{0,1\} generated\.' $(TEST_BUILD)/lint.log >&2; \
	  exit $$status

# Every test of tests/server/ under ThreadSanitizer: the network's loop, the host thread and the
# password workers beside them. The suites are read from the test files, so a new one is in.
TSAN_SUITES = $(shell grep -ho '^TEST[_FP]*.[A-Za-z0-9_]*' tests/server/*_test.cc | \
  sed 's/^TEST[_FP]*.//' | sort -u | paste -sd'|')
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBBS_TESTS=ON -DBBS_INTERNALS=ON \
	  -DBBS_TSAN=ON -DBBS_WERROR=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests bbshost_cli
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -R '(^|/)($(TSAN_SUITES))\.'

# Every build directory, whoever made it.
clean:
	@rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(TSAN_BUILD) build-*

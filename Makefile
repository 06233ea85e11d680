# The two commands of a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/basic-vite-rsc
PORT ?= 3000

.PHONY: setup configure build run test bench asan tsan clean

setup:
	@bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the server, not the test binaries. Runs from the repository's
# root: development auto-registration looks for sources under
# examples/basic-vite-rsc/src/components relative to the working directory.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelp
	KELP_PUBLIC_DIR=$(EXAMPLE)/public $(BUILD)/kelp --mode development --port $(PORT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

asan:
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp $(MAKE) test BUILD=build-asan CMAKE_ARGS=-DKELP_ASAN=ON

# tests/lsan.supp: the process-wide transpiler isolate is held until exit.
# V8 inside libnode is not instrumented; tests/tsan.supp silences what it
# reports about its own threads.
tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_ARGS=-DKELP_TSAN=ON

clean:
	rm -rf $(BUILD)

# The two commands of a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/basic
PORT ?= 3000

.PHONY: setup configure build run test bench asan clean

setup:
	@bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(EXAMPLE) && ../../$(BUILD)/kelp --mode development --port $(PORT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benches
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

asan:
	$(MAKE) test BUILD=build-asan CMAKE_ARGS=-DKELP_ASAN=ON

clean:
	rm -rf $(BUILD)

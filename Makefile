# Front door. `make run` starts the application, `make test` runs every test.
# Both install what is missing first (scripts/install-deps), then configure and build.

NPROC := $(shell nproc)
SHELL := /bin/bash

.PHONY: all deps build run test test-cpp test-web asan tsan format format-check fuzz bench clean

all: build

deps:
	@./scripts/install-deps

build/dev/build.ninja: CMakeLists.txt CMakePresets.json
	@cmake --preset dev >/dev/null

build: deps build/dev/build.ninja
	@cmake --build --preset dev -j $(NPROC)

run: build
	./build/dev/src/sorvanel

test-cpp: build
	@./scripts/run-ctest dev -j $(NPROC)

test-web: deps
	@if [ -f web/package.json ]; then ./scripts/run-web-tests; fi

test: test-cpp test-web

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(NPROC)
	@./scripts/run-ctest asan -j $(NPROC)

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(NPROC)
	@./scripts/run-ctest tsan -j $(NPROC)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs -r clang-format -i

format-check:
	@git ls-files '*.cpp' '*.hpp' | xargs -r clang-format --dry-run --Werror

bench: build
	@for b in build/dev/bench/*; do [ -x "$$b" ] && "$$b"; done

fuzz: deps
	@./scripts/fuzz

clean:
	rm -rf build

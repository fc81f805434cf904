# A thin wrapper over the CMake presets. `make test` on a fresh machine sets up, builds and tests.
.PHONY: all deps configure build test run demo fuzz bench format clean package

FUZZ_SECONDS ?= 60

all: build

deps:
	@scripts/install-deps --check || scripts/install-deps

build/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset default

configure: deps
	cmake --preset default

build: deps build/build.ninja
	cmake --build --preset default

test: build
	ctest --preset default $(CTEST_ARGS)

# build/plumtide-link_<version>_amd64.deb
package: build
	cmake --build --preset default --target package

# Chromium's sandbox (inside Qt WebEngine) refuses to run as root; only then is it switched off,
# for this convenience target, never in the program itself.
run: build
	@if [ "$$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi; build/bin/plumtide-link

# The stand-in service, two simulated printers and a paired Link; Ctrl-C ends them all.
demo: build
	scripts/demo

# The same with plumtide-linkd, the Link without a desktop.
.PHONY: demo-headless
demo-headless: build
	scripts/demo --headless

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	scripts/run-fuzzers $(FUZZ_SECONDS)

bench: build
	scripts/run-benchmarks

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-fuzz

# The two commands a newcomer needs: `make test` and `make demo`.
PRESET ?= dev
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: test demo build configure bootstrap bench fuzz format clean

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	./scripts/demo $(BUILD)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: bootstrap
	@[ -f $(BUILD)/build.ninja ] || cmake --preset $(PRESET) >/dev/null

bootstrap:
	@./scripts/bootstrap

bench:
	$(MAKE) build PRESET=release
	./scripts/bench build/release

fuzz:
	./scripts/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

# The two commands a newcomer needs: `make test` and `make demo`.
PRESET ?= dev
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

# Debian's libraries are not built with ThreadSanitizer; its reports inside them are noise.
export TSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=0
# Tests talk to servers on loopback; a proxy from the environment must never sit in between.
comma := ,
export no_proxy := 127.0.0.1,localhost,::1$(if $(no_proxy),$(comma)$(no_proxy))

.PHONY: test demo build configure bootstrap bench bench-resume bench-baseline bench-watch bench-together fuzz format clean install \
        uninstall package install-darktable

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

# Installing and packaging build the release preset, unless PRESET is given, and only what is installed.
PREFIX ?= /usr/local
DIST_PRESET := $(if $(filter command line environment,$(origin PRESET)),$(PRESET),release)

# Into PREFIX (/usr/local), under DESTDIR when given: make install PREFIX=/opt/plinthmark DESTDIR=/tmp/stage
install:
	$(MAKE) configure PRESET=$(DIST_PRESET)
	cmake --build build/$(DIST_PRESET) --target plinthmark_installable -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install build/$(DIST_PRESET) --prefix "$(PREFIX)"

# What make install put in PREFIX (under DESTDIR when given), from that place's manifest in the build
# folder, and the folders it made once they are empty; installs elsewhere stay.
uninstall:
	cmake -DMANIFESTS="$(CURDIR)/build/$(DIST_PRESET)/install-manifests" -DPREFIX="$(PREFIX)" -DDESTDIR="$(DESTDIR)" \
	  -P cmake/uninstall.cmake

# The Debian packages plinthmark and plinthmark-sandbox, and their -dbgsym packages, in
# build/<preset>/packages/, checked by lintian (every tag down to the informational ones fails) and by
# appstreamcli.
package:
	$(MAKE) configure PRESET=$(DIST_PRESET)
	cmake --build build/$(DIST_PRESET) --target plinthmark_installable -j $(JOBS)
	rm -rf build/$(DIST_PRESET)/packages
	cd build/$(DIST_PRESET) && cpack -G DEB
	lintian -I --fail-on error,warning,info build/$(DIST_PRESET)/packages/*.deb
	appstreamcli validate --pedantic --no-net build/$(DIST_PRESET)/packaging/com.plinthmark.plinthmark.metainfo.xml

# The export storage for darktable, from an installed Plinthmark (PREFIX), into darktable's config
# folder (DARKTABLE_CONFIGDIR to choose another); the storage then uses that installation's plinthmark.
install-darktable:
	@installer="$(PREFIX)/share/plinthmark/darktable/install-darktable"; \
	if [ ! -x "$$installer" ]; then \
	  echo "install-darktable: Plinthmark is not installed in $(PREFIX): make install first, or give PREFIX=" >&2; \
	  exit 1; \
	fi; \
	"$$installer" "$(DARKTABLE_CONFIGDIR)"

bench:
	$(MAKE) build PRESET=release
	./scripts/bench build/release

# 100 photos through SIGKILLs and a sandbox that fails on purpose; prints what survived. Then the
# same photos through an outage: every upload answered 503 for OUTAGE seconds.
PHOTOS ?= 100
KILLS ?= 50
OUTAGE ?= 20
bench-resume:
	$(MAKE) build PRESET=release
	./build/release/bench/resume_storm build/release $(PHOTOS) $(KILLS)
	./build/release/bench/outage_run build/release $(PHOTOS) $(OUTAGE)

# A plain publish against the build of BASELINE (a commit; by default the last one before batches
# were journalled and retried), alternating runs; the baseline is built in build/baseline.
BASELINE ?= c0757c2
ROUNDS ?= 8
bench-baseline:
	$(MAKE) build PRESET=release
	./scripts/build-baseline $(BASELINE) build/baseline
	./bench/publish_vs_baseline.sh build/release build/baseline/build $(ROUNDS)

# A watched folder that a camera fills at RATE photos of MEGAPIXELS a second for WATCH_SECONDS:
# close-to-publication times and the watch's memory along the way.
WATCH_SECONDS ?= 180
RATE ?= 2
MEGAPIXELS ?= 12
bench-watch:
	$(MAKE) build PRESET=release
	./build/release/bench/watch_latency build/release $(WATCH_SECONDS) $(RATE) $(MEGAPIXELS)

# Every program on one state at once for TOGETHER_SECONDS: a watch fed a photo a second, the page's
# watch, terminal publishes (some killed), batches and status, tokens expiring every 30 s, an outage
# and refused tokens; prints what became of every photo.
TOGETHER_SECONDS ?= 600
bench-together:
	$(MAKE) build PRESET=release
	./build/release/bench/together build/release $(TOGETHER_SECONDS)

fuzz:
	./scripts/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

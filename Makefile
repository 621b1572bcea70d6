# roomcast: `make run` builds and runs with the shell's PLUGIN_* settings;
# `make test` installs what the tests need, builds and runs every test;
# `make install`, `make deb` and the Dockerfile ship it.
SHELL := /bin/bash
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

BUILD_PACKAGES := g++ cmake ninja-build pkg-config ca-certificates \
	libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libexpected-dev libmd4c-dev libmd4c-html0-dev
# The container image's build: Debian's shared libcurl gives way to one
# built from Debian's curl source (image/build-curl) and linked in, with the
# static archives of what it needs; STATIC_CURL names its prefix. Empty, as
# for `make build`, `make deb` and the tests: Debian's shared libcurl.
STATIC_CURL ?=
# The package always links Debian's shared libcurl, which the
# distribution's security updates reach.
ifneq ($(and $(STATIC_CURL),$(filter deb,$(MAKECMDGOALS))),)
$(error make deb links Debian's shared libcurl: leave STATIC_CURL empty)
endif
STATIC_CURL_PACKAGES := g++ cmake ninja-build pkg-config ca-certificates make \
	libssl-dev nlohmann-json3-dev libexpected-dev libmd4c-dev libmd4c-html0-dev \
	dpkg-dev autoconf automake libtool libnghttp2-dev zlib1g-dev
# dpkg-shlibdeps (dpkg-dev) writes the Depends; CPack finds binaries with file.
DEB_PACKAGES := $(BUILD_PACKAGES) dpkg-dev file
TEST_PACKAGES := $(DEB_PACKAGES) libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev openssl \
	nginx-light ngircd microsocks dante-server inspircd atheme-services man-db libolm-dev
IMAGE_PACKAGES := $(TEST_PACKAGES) podman runc mmdebstrap
BENCH_PACKAGES := $(TEST_PACKAGES) curl time libbenchmark-dev cmark-gfm
FUZZ_PACKAGES := $(BUILD_PACKAGES) clang-14 libclang-rt-14-dev llvm-14 zlib1g-dev
FUZZ_BUILD ?= build-fuzz
COVERAGE_BUILD ?= build-coverage
FUZZ_SECONDS ?= 60
MUTANT_SECONDS ?= 120
MUTANT_CORPUS ?=

.PHONY: all run test sanitize fuzz fuzz-coverage bench deps deps-build deps-static-curl static-curl-packages deps-deb deps-image deps-bench deps-fuzz build build-tests fuzz-mutants \
	install deb image-test hybrid-test synapse-test clean

all: build

# Installs only what is missing. Debian starts some servers as system services
# when they are installed; the tests start their own, so a policy-rc.d keeps
# the services from starting during the install.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  policy=/usr/sbin/policy-rc.d; made=""; \
	  if [ ! -e $$policy ]; then printf '#!/bin/sh\nexit 101\n' | $$sudo tee $$policy >/dev/null && $$sudo chmod +x $$policy && made=1; fi; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  status=$$?; [ -z "$$made" ] || $$sudo rm -f $$policy; exit $$status; \
	fi
endef

deps-build:
	$(call install_missing,$(BUILD_PACKAGES))

deps-static-curl:
	$(call install_missing,$(STATIC_CURL_PACKAGES))

# For make image-test, which puts them in the build stage's base.
static-curl-packages:
	@echo $(STATIC_CURL_PACKAGES)

deps:
	$(call install_missing,$(TEST_PACKAGES))

deps-deb:
	$(call install_missing,$(DEB_PACKAGES))

deps-image:
	$(call install_missing,$(IMAGE_PACKAGES))

deps-bench:
	$(call install_missing,$(BENCH_PACKAGES))

deps-fuzz:
	$(call install_missing,$(FUZZ_PACKAGES))

build: $(if $(STATIC_CURL),deps-static-curl,deps-build)
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
	  -DROOMCAST_STATIC_CURL=$(STATIC_CURL) >/dev/null
	cmake --build $(BUILD) --target roomcast -j $(JOBS)

run: build
	./$(BUILD)/roomcast

# bin/roomcast and share/man/man1/roomcast.1 under PREFIX (DESTDIR is honoured).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# $(BUILD)/roomcast_VERSION_ARCH.deb, for `apt-get install ./roomcast_*.deb`.
deb: build deps-deb
	cd $(BUILD) && cpack -G DEB

build-tests: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Builds the Dockerfile's image with podman and runs it against a fake
# homeserver, proxies and nginx; everything it makes lives in a temporary
# folder that it removes, except what the build fetches, kept in
# $(BUILD)/image-cache for the next run: the Debian base with the build
# stage's tools, and curl's source package.
image-test: deps-image
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) --target image_test -j $(JOBS)
	JOBS=$(JOBS) ./$(BUILD)/tests/image_test

# Long messages against ircd-hybrid's flood rules (the server family of most
# large networks). Its package conflicts with ngircd, so it runs under podman
# from a root file system of its own, made once by mmdebstrap and kept in
# $(BUILD)/image-cache; as root (podman, and a name server on 127.0.0.1:53
# that answers its look-ups). About 5.5 minutes, most of it the paced posts.
hybrid-test: deps-image
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) --target hybrid_test -j $(JOBS)
	./$(BUILD)/tests/hybrid_test

# The built roomcast against a real Synapse (Debian sid's matrix-synapse in a
# root file system made with mmdebstrap, kept in $(BUILD) like the image
# test's base) under podman; everything else lives in a temporary folder that
# it removes. Its receiving client is Element's matrix-js-sdk under Node.js
# (20 or later), which the element_client target installs from the npm
# registry into $(BUILD)/tests/element by the lock file.
synapse-test: deps-image
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
	cmake --build $(BUILD) --target synapse_test element_client -j $(JOBS)
	./$(BUILD)/tests/synapse_test

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the threaded parts (IRC, sockets, the fault table) under ThreadSanitizer.
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
	  -DROOMCAST_SANITIZE=address,undefined >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
	  -DROOMCAST_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) --target support_test irc_event_test irc_connection_test proxy_test fault_test -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^(support|irc_|proxy_|fault_)'

# Every fuzz target for FUZZ_SECONDS, built with clang's libFuzzer and the
# address and undefined-behaviour sanitizers in a folder of its own.
fuzz: deps-fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBUILD_TESTING=OFF -DROOMCAST_FUZZ=ON -DROOMCAST_SANITIZE=address,undefined >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$(cut -d' ' -f1 $(FUZZ_BUILD)/fuzz/targets.txt)
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Which functions of irc/, matrix/, proxy/ and support/ the fuzz targets'
# seeds and kept crashes execute, from a build with clang's source-based
# coverage; fails when one is unreached that fuzz/unreached.txt does not
# list with its reason.
fuzz-coverage: deps-fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(COVERAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBUILD_TESTING=OFF -DROOMCAST_COVERAGE=ON >/dev/null
	cmake --build $(COVERAGE_BUILD) -j $(JOBS) --target coverage_all $$(cut -d' ' -f1 $(COVERAGE_BUILD)/fuzz/targets.txt)
	fuzz/coverage $(COVERAGE_BUILD)

# Each planted bug of fuzz/mutants/ in a scratch copy of the tree, with its
# target run for at most MUTANT_SECONDS: every one must be caught. With
# MUTANT_CORPUS=empty the targets start from their dictionaries alone, no
# seeds. Not part of .ci/run, since it rebuilds once per mutant.
fuzz-mutants: deps-fuzz
	MUTANT_CORPUS=$(MUTANT_CORPUS) fuzz/mutants/run $(MUTANT_SECONDS) $(JOBS)

bench: deps-bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
	cmake --build build-bench --target roomcast fake_homeserver irc_parse_bench format_render -j $(JOBS)
	bench/matrix.sh build-bench
	bench/matrix_rooms.sh build-bench
	bench/irc.sh build-bench
	bench/skip_join.sh build-bench
	bench/format.sh build-bench
	bench/e2ee.sh $(BUILD)
	./build-bench/irc_parse_bench --benchmark_min_time=1

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(COVERAGE_BUILD) build-bench

# Entry points for developers and CI. Every target installs missing packages first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CONFIG ?= configs/example.yaml
# Developer and CI builds treat warnings as errors; a plain cmake build (packagers) only warns.
WERROR ?= ON

.PHONY: deps configure build test format format-check run bench install clean fuzz check check-sanitized \
  soak memcheck

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build format-check
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The C++ sources as .clang-format says; `make format` rewrites them in place.
SOURCES = $(shell git ls-files '*.cc' '*.h' 2>/dev/null || find . -path ./$(BUILD_DIR) -prune -o \( -name '*.cc' -o -name '*.h' \) -print)

format-check: deps
	@clang-format --dry-run -Werror $(SOURCES) && echo "format: ok"

format: deps
	@clang-format -i $(SOURCES)

run: build
	$(BUILD_DIR)/cmd/kms/kms -config $(CONFIG)

bench: build
	@scripts/bench.sh $(BUILD_DIR)

# kms and kmsctl to $(PREFIX)/bin, the systemd unit, examples and schema to
# $(PREFIX)/share/kms; DESTDIR stages the tree for packaging (make install DESTDIR=/tmp/pkg).
PREFIX ?= /usr/local
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# The built server checked with python3-grpcio, grpc-go and grpc-js clients (../shared/bench).
.PHONY: interop
interop: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kms
	@scripts/interop.sh $(BUILD_DIR)

# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan.
check: check-sanitized
check-sanitized: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKMS_SANITIZE=ON \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=$(WERROR) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# The service under SOAK_SECONDS of gRPC load with its HTTP endpoint polled and its log file
# deleted; fails on any failed call or RSS growth of 5 % after the warm-up.
SOAK_SECONDS ?= 120
soak: build
	@SOAK_SECONDS=$(SOAK_SECONDS) scripts/soak.sh $(BUILD_DIR)

# Every unit-test binary once under valgrind memcheck; fails on a memory error or definite leak.
memcheck: build
	@scripts/memcheck.sh $(BUILD_DIR)

# Every fuzz/<name>_fuzz.cc target (clang 14, in build-fuzz) run for FUZZ_SECONDS on its seeds in
# fuzz/corpus/<name>; new inputs and crash reproducers stay in build-fuzz. Only the fuzz targets
# are built.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/*_fuzz.cc)))
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DKMS_FUZZ=ON -DBUILD_TESTING=OFF \
	  -DKMS_BUILD_TOOLS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do n=$${t%_fuzz}; echo "== $$t"; \
	  mkdir -p build-fuzz/corpus/$$n build-fuzz/artifacts; \
	  build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=build-fuzz/artifacts/$$t- -print_final_stats=1 \
	    build-fuzz/corpus/$$n fuzz/corpus/$$n || exit 1; done

clean:
	rm -rf $(BUILD_DIR)

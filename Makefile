# Entry points for developers and CI. Every target installs missing packages first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CONFIG ?= configs/example.yaml

.PHONY: deps configure build test run bench install clean

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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

clean:
	rm -rf $(BUILD_DIR)

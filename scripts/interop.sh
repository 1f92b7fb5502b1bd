#!/usr/bin/env bash
# Checks the built key server with three independent gRPC client stacks (python3-grpcio, grpc-go,
# @grpc/grpc-js) through the shared harness's interop.sh: OK call, empty identifier, unknown
# method, 2000 concurrent calls on one connection, a request past the initial flow-control
# window, a request over the 4 MiB limit, a compressed request, and service afterwards.
#
# Usage: scripts/interop.sh [BUILD_DIR]   (`make interop` builds kms first)
#
# The harness lives beside the repository, in ../shared/bench. Its Go and Node clients are built
# once into $BENCH_BUILD_DIR (default ${TMPDIR:-/tmp}/kms-bench-build) by its build-peers.sh,
# which this script runs when they are missing (it installs golang-go, golang-google-grpc-dev,
# python3-grpcio, nodejs/npm and @grpc/grpc-js when absent, so it needs root then).
# Exits 1 when the harness is missing or any check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
harness=$root/../shared/bench

if [ ! -x "$harness/interop.sh" ] || [ ! -x "$harness/targets/project.sh" ]; then
  echo "interop: the shared harness is not at $(cd "$root/.." && pwd)/shared/bench" \
    "(expected ../shared/bench next to the repository, with interop.sh and targets/project.sh);" \
    "nothing was checked" >&2
  exit 1
fi
kms=$build_dir/cmd/kms/kms
[ -x "$kms" ] || { echo "interop: $kms is not built (run make interop)" >&2; exit 1; }

bench_build=${BENCH_BUILD_DIR:-${TMPDIR:-/tmp}/kms-bench-build}
if [ ! -x "$bench_build/bin/interop_client_go" ] ||
  [ ! -d "$bench_build/derive_node/node_modules/@grpc/grpc-js" ]; then
  echo "interop: building the harness's clients into $bench_build (once)"
  BENCH_BUILD_DIR=$bench_build "$harness/build-peers.sh"
fi

export BENCH_BUILD_DIR=$bench_build
exec "$harness/interop.sh" "kms=$harness/targets/project.sh $kms {PORT}"

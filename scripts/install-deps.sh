#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the key service.
# Idempotent: does nothing when every package is present; runs `apt-get update` once
# before installing when something is missing.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config g++
  libssl-dev openssl
  libsystemd-dev
  libnghttp2-dev
  libboost-dev
  libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  libyaml-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  prometheus-cpp-dev
  libfmt-dev
  libabsl-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  nghttp2-client wrk
  valgrind
  curl
  procps
  strace
  python3
  clang-format
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Load on the gRPC transport alone: h2load (4 connections x 16 streams, one gRPC-framed request)
# against rpc_bench_server on one event loop. Prints throughput and the server's CPU time per call.
# With two or more cores the server runs on core 1 and h2load on core 0.
# Usage: bench/rpc.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init rpc.sh "${1:-build}"
requests=${2:-300000}
server="$build_dir/bench/rpc_bench_server"
kb_skip_without_h2load
[ -x "$server" ] || { echo "rpc.sh: $server not built"; exit 1; }
kb_setup_workdir

# EchoRequest{text: "org-123"} with its gRPC prefix (uncompressed, 9 bytes).
printf '\x00\x00\x00\x00\x09\x0a\x07org-123' > "$work/req.bin"

kb_pin_server_and_client
kb_start_announcing "$server_cpu" "$work/server.out" 's/^listening on 127.0.0.1://p' 50 \
  "$server" 127.0.0.1:0 1 ||
  { echo "rpc.sh: server did not start"; cat "$work/server.out"; exit 1; }
srv_pid=$started_pid
port=$started_line

load() {
  $client_cpu h2load -c 4 -m 16 -t 1 -n "$1" -d "$work/req.bin" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$port/rpctest.Echo/Say"
}
ticks() { awk '{print $14 + $15}' "/proc/$srv_pid/stat"; }

load 20000 > /dev/null  # warm-up
before=$(ticks)
out=$(load "$requests")
after=$(ticks)
echo "$out" | grep -E "finished in|requests:"
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
  'BEGIN { printf "server CPU per call: %.2f us (%d calls, one event loop)\n", t / hz * 1e6 / n, n }'
echo "$out" | grep -q "$requests succeeded" || { echo "rpc.sh: not every call succeeded"; exit 1; }

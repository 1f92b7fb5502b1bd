#!/usr/bin/env bash
# Memory of the key service under stalled requests: rpc_memory_load opens CONNS connections to
# `kms`, each with STREAMS request streams that send BYTES of a larger message and then stall,
# so the server holds every byte it lets in. Prints the server's resident memory when idle,
# once loaded, its peak, and after every client has left; also how many streams the server
# refused. Loopback only; the run is bounded and stops the server it started.
#
# Usage: bench/rpc_memory.sh [BUILD_DIR] [CONNS] [STREAMS] [BYTES]   (1500 100 16384)
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init rpc_memory.sh "${1:-build}"
conns=${2:-1500}
streams=${3:-100}
bytes=${4:-16384}
load="$build_dir/bench/rpc_memory_load"
kb_need_built "$kms" "$load"
kb_check_range rpc_memory.sh CONNS "$conns" 1 10000
kb_check_range rpc_memory.sh STREAMS "$streams" 1 1000
kb_check_range rpc_memory.sh BYTES "$bytes" 6 4194304
# Client and server each hold one descriptor per connection.
need=$((conns + 256))
if [ "$(ulimit -n)" -lt "$need" ]; then
  ulimit -n "$need" 2>/dev/null || { echo "rpc_memory.sh: needs ulimit -n $need" >&2; exit 1; }
fi
kb_setup_workdir

port=$(kb_free_port)
kb_serve_kms "$kms" "" kms "$port"
kms_pid=$started_pid
sleep 0.5 # let start-up allocations settle before the idle reading

"$load" --addr "127.0.0.1:$port" --server-pid "$kms_pid" --conns "$conns" --streams "$streams" \
  --bytes "$bytes"
kill -0 "$kms_pid" 2>/dev/null || { echo "rpc_memory.sh: kms exited:" >&2; cat "$work/kms.log" >&2; exit 1; }

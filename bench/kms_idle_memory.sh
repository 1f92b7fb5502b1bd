#!/usr/bin/env bash
# What an idle connection costs the key service in memory: `kms` serving plain gRPC and, in a
# second instance, mutual TLS; bench/support/idle_connections.py opens CONNS connections to
# each, every one making one call before it goes quiet (as pooled gRPC clients do), and prints
# the server's resident memory before and with them and the difference per connection. With a
# baseline build directory its `kms` is measured the same way in turn, over the rounds.
#
# Usage: bench/kms_idle_memory.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
#   KMS_IDLE_CONNS (default 2000), KMS_IDLE_ROUNDS (default 1, 2 with a baseline).
# Exits 1 when a server did not start or a call failed.
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init kms_idle_memory.sh "${1:-build}"
builds=("$build_dir")
names=(this)
if [ -n "${2:-}" ]; then
  builds+=("$2")
  names+=(baseline)
fi
conns=$(kb_setting KMS_IDLE_CONNS 2000 1 20000)
rounds=$(kb_setting KMS_IDLE_ROUNDS "${#builds[@]}" 1 10)
tool="$(dirname "${BASH_SOURCE[0]}")/support/idle_connections.py"
command -v openssl >/dev/null || { echo "kms_idle_memory.sh: the openssl tool is not installed" >&2; exit 1; }
for b in "${builds[@]}"; do kb_need_built "$b/cmd/kms/kms"; done
# The client and each server hold one descriptor per connection.
need=$((conns + 256))
if [ "$(ulimit -n)" -lt "$need" ]; then
  ulimit -n "$need" 2>/dev/null || { echo "kms_idle_memory.sh: needs ulimit -n $need" >&2; exit 1; }
fi
kb_setup_workdir
kb_make_certs "$work" || { echo "kms_idle_memory.sh: making certificates with openssl failed" >&2; exit 1; }

for r in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    for mode in plain mtls; do
      port=$(kb_free_port)
      tls=()
      if [ "$mode" = mtls ]; then
        kb_serve_kms "${builds[$i]}/cmd/kms/kms" "" "$mode" "$port" "$work"
        tls=(--tls "$work")
      else
        kb_serve_kms "${builds[$i]}/cmd/kms/kms" "" "$mode" "$port"
      fi
      pid=$started_pid
      out=$(python3 "$tool" --port "$port" --server-pid "$pid" --conns "$conns" "${tls[@]}")
      kill "$pid"
      wait "$pid" 2>/dev/null || true
      per=$(kb_field "$(grep '^result' <<<"$out")" bytes_per_conn)
      echo "round $r ${names[$i]} ($mode): $per bytes per idle connection"
      echo "$i $mode $per" >>"$work/runs"
    done
  done
done
for mode in plain mtls; do
  this=$(awk -v m="$mode" '$1 == 0 && $2 == m { print $3 }' "$work/runs" | kb_median)
  line="$mode: median $this bytes per idle connection"
  if [ "${#builds[@]}" -gt 1 ]; then
    base=$(awk -v m="$mode" '$1 == 1 && $2 == m { print $3 }' "$work/runs" | kb_median)
    line+=", baseline $base"
  fi
  echo "$line"
done

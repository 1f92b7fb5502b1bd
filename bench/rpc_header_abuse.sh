#!/usr/bin/env bash
# A well-formed client's latency while the key service is fed abusive header blocks: `kms` on
# 127.0.0.1, one grpc_load connection making known-answer calls one at a time, first alone, then
# with two rpc_header_abuse attackers sending blocks of thousands of one-byte references to a
# 4 KB dynamic-table entry. Prints p50/p90/p99 of the good client for both runs, the attackers'
# counts and the server's CPU time during the attack (goal: p90 under 50 ms with the attackers).
# Nothing is pinned: the attackers compete with the server for the machine's cores, as a real
# attacker's traffic would. Exits 1 when a good call failed.
#
# Usage: bench/rpc_header_abuse.sh [BUILD_DIR]
#   ABUSE_SECONDS (default 10) per measured run.
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init rpc_header_abuse.sh "${1:-build}"
load="$build_dir/bench/grpc_load"
abuse="$build_dir/bench/rpc_header_abuse"
kb_need_built "$kms" "$load" "$abuse"
seconds=$(kb_setting ABUSE_SECONDS 10 1 120)
kb_setup_workdir

port=$(kb_free_port)
kb_serve_kms "$kms" "" kms "$port"
kms_pid=$started_pid
read -r want_key want_iv < <(kb_expected_pair "$KB_ORG")

# One measured run of the good client; prints its latency line and counts, and its errors when
# a call failed (then the script exits 1 at the end).
failed=0
good_client() {
  local out
  if ! out=$("$load" --addr "127.0.0.1:$port" --conns 1 --streams 1 --warmup 1 \
    --seconds "$seconds" --org "$KB_ORG" --want-key "$want_key" --want-iv "$want_iv" 2>&1); then
    failed=1
    echo "  the good client failed: $(grep '^errors:' <<<"$out")"
  fi
  echo "  $(grep '^latency ms:' <<<"$out")"
  echo "  $(grep '^result' <<<"$out" | tr ' ' '\n' | grep -E '^(calls|errors)=' | tr '\n' ' ')"
}

echo "good client alone (1 connection, 1 call at a time, ${seconds}s):"
good_client

echo "good client with two attackers:"
attack_pids=()
for i in 1 2; do
  "$abuse" --addr "127.0.0.1:$port" --seconds $((seconds + 2)) >"$work/attack$i.out" 2>&1 &
  attack_pids+=("$!")
  pids+=("$!")
done
sleep 0.5
c0=$(kb_cpu_seconds "$kms_pid")
good_client
c1=$(kb_cpu_seconds "$kms_pid")
for p in "${attack_pids[@]}"; do wait "$p" || true; done
for i in 1 2; do echo "  attacker $i: $(cat "$work/attack$i.out")"; done
awk -v a="$c0" -v b="$c1" -v s="$seconds" \
  'BEGIN { printf "  server CPU during the attack: %.2f s over %d s\n", b - a, s }'
kill -0 "$kms_pid" 2>/dev/null || { echo "rpc_header_abuse.sh: kms died" >&2; exit 1; }
[ "$failed" -eq 0 ] || { echo "rpc_header_abuse.sh: good calls failed" >&2; exit 1; }

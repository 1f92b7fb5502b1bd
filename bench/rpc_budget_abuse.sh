#!/usr/bin/env bash
# A well-behaved client of the key service while attackers hold its memory budgets: `kms` on
# 127.0.0.1, and for each attack a fresh server, rpc_memory_load as the attacker and its good
# client (one known-answer call at a time, each on a fresh connection) during the hold and
# after the attackers left. The attacks:
#   stall-25    25 connections x 100 streams, each announcing 4 MB and sending one 16 KiB DATA
#               frame, then silence
#   stall-1500  the same on 1,500 connections
#   pin-400     400 connections putting a 4,000-byte unknown path in the header table, then
#               sending tiny requests naming it and never reading the error replies
# Prints, per attack, the good client's success rate and p50/p99 during and after, and the
# server's RSS idle, loaded, highest while held, peak and 5 s after (goals: >= 99 % answered,
# p99 under 50 ms; RSS under idle + 2 x the 64 MiB budget, back within 64 MiB of idle).
# Loopback only; every phase is bounded and each server is stopped by its pid. Exits 1 when the
# good client got fewer than 99 % of its calls answered in any phase.
#
# Usage: bench/rpc_budget_abuse.sh [BUILD_DIR] [ATTACK...]   (all three)
#   ABUSE_HOLD (default 20) seconds each attack is held, ABUSE_AFTER (default 5).
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init rpc_budget_abuse.sh "${1:-build}"
shift || true
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(stall-25 stall-1500 pin-400)
load="$build_dir/bench/rpc_memory_load"
kb_need_built "$kms" "$load"
hold=$(kb_setting ABUSE_HOLD 20 1 600)
after=$(kb_setting ABUSE_AFTER 5 1 600)
# Client and server each hold one descriptor per connection.
need=$((1500 + 256))
if [ "$(ulimit -n)" -lt "$need" ]; then
  ulimit -n "$need" 2>/dev/null ||
    { echo "rpc_budget_abuse.sh: needs ulimit -n $need" >&2; exit 1; }
fi
kb_setup_workdir
read -r want_key want_iv < <(kb_expected_pair "$KB_ORG")
failed=0

for attack in "${attacks[@]}"; do
  case $attack in
    stall-25) args=(--attack stall --conns 25 --streams 100 --bytes 16384 --announce 4000000) ;;
    stall-1500) args=(--attack stall --conns 1500 --streams 100 --bytes 16384 --announce 4000000) ;;
    pin-400) args=(--attack pin --conns 400 --path-bytes 4000) ;;
    *) echo "rpc_budget_abuse.sh: unknown attack $attack" >&2; exit 2 ;;
  esac
  port=$(kb_free_port)
  kb_serve_kms "$kms" "" "kms-$attack" "$port"
  kms_pid=$started_pid
  sleep 0.5 # let start-up allocations settle before the idle reading
  echo "== $attack (held ${hold}s)"
  out=$("$load" --addr "127.0.0.1:$port" --server-pid "$kms_pid" "${args[@]}" --hold "$hold" \
    --after "$after" --org "$KB_ORG" --want-key "$want_key" --want-iv "$want_iv")
  printf '%s\n' "$out" | sed 's/^/  /' # indented under its heading
  result=$(grep '^result' <<<"$out")
  for phase in during after; do
    pct=$(kb_field "$result" "good_${phase}_pct")
    awk -v p="$pct" 'BEGIN { exit !(p < 99) }' && failed=1 &&
      echo "  the good client was answered in only $pct % of its calls $phase the attack"
  done
  kill -0 "$kms_pid" 2>/dev/null ||
    { echo "rpc_budget_abuse.sh: kms exited:" >&2; cat "$work/kms-$attack.log" >&2; exit 1; }
  kill "$kms_pid"
  wait "$kms_pid" 2>/dev/null || true
done
[ "$failed" -eq 0 ] || { echo "rpc_budget_abuse.sh: the good client lost calls" >&2; exit 1; }

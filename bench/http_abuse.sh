#!/usr/bin/env bash
# The HTTP endpoint of `kms` under two attacks, with a well-behaved client beside them: `kms` on
# 127.0.0.1 with a descriptor limit of 1024, then
#   1. 1000 silent connections (half send nothing, half half a request), replaced when closed,
#      and then 1200 of them, more than the limit admits;
#   2. 300 connections each sending a header section of about 1 MiB that never ends.
# For each attack it prints the good client's success rate and p50/p99 (fresh connection per
# request, /ping and /service-info in turn, 1 s deadline each; goal: >= 99 % and p99 < 50 ms
# during the attack) during the attack and 5 s after it, and the server's RSS idle (before),
# peak (during) and after (5 s after the attackers left). Last, a client scraping /metrics back
# to back on one connection: scrapes/s and the server's CPU per scrape. Every client stops by
# itself.
#
# Usage: bench/http_abuse.sh [BUILD_DIR]
#   ABUSE_SECONDS (default 10): the good client's measured run during and after each attack.
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init http_abuse.sh "${1:-build}"
load="$build_dir/bench/http_abuse_load"
kb_need_built "$kms" "$load"
seconds=$(kb_setting ABUSE_SECONDS 10 2 120)
kb_setup_workdir

# The server alone gets the low limit; this shell and the clients keep theirs.
old_limit=$(ulimit -Sn)
ulimit -Sn 1024
grpc_port=$(kb_free_port)
http_port=$(kb_free_port)
kb_write_config "$work/kms.yaml" "$grpc_port" "$http_port"
printf 'metrics:\n  enabled: true\n' >>"$work/kms.yaml"
kb_start_kms "$kms" "$work/kms.yaml" "" "$work/kms.log"
kms_pid=$started_pid
ulimit -Sn "$old_limit"
kb_wait_port "$kms_pid" "$grpc_port" "$work/kms.log"
kb_wait_port "$kms_pid" "$http_port" "$work/kms.log"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$kms_pid/status"; }

# Samples the server's RSS every 100 ms into FILE for at most SECONDS.
#   sample_rss FILE SECONDS &
sample_rss() {
  local file=$1 n=$(($2 * 10))
  for _ in $(seq "$n"); do
    rss_kib >>"$file" 2>/dev/null || return 0
    sleep 0.1
  done
}

good() {
  "$load" --addr "127.0.0.1:$http_port" --mode good --seconds "$seconds" | sed 's/^good /  /'
}

# attack NAME MODE CONNS
attack() {
  local name=$1 mode=$2 conns=$3 idle peak after attack_pid sampler_pid
  echo "$name:"
  idle=$(rss_kib)
  "$load" --addr "127.0.0.1:$http_port" --mode "$mode" --conns "$conns" \
    --seconds $((seconds + 3)) >"$work/$mode.out" 2>&1 &
  attack_pid=$!
  pids+=("$attack_pid")
  : >"$work/$mode.rss"
  sample_rss "$work/$mode.rss" $((seconds + 3)) &
  sampler_pid=$!
  pids+=("$sampler_pid")
  sleep 2  # the attackers ramp up
  echo " good client during the attack:"
  good
  wait "$attack_pid" || true
  wait "$sampler_pid" || true
  echo "  $(cat "$work/$mode.out")"
  sleep 5
  after=$(rss_kib)
  peak=$(sort -n "$work/$mode.rss" | tail -1)
  echo " good client after the attack:"
  good
  awk -v i="$idle" -v p="$peak" -v a="$after" \
    'BEGIN { printf " RSS MiB: idle %.1f  peak %.1f  after %.1f (5 s after the attackers left)\n", i / 1024, p / 1024, a / 1024 }'
  kill -0 "$kms_pid" 2>/dev/null || { echo "http_abuse.sh: kms died" >&2; exit 1; }
}

echo "good client alone:"
good
attack "1000 silent connections (descriptor limit 1024)" silent 1000
attack "1200 silent connections (descriptor limit 1024)" silent 1200
attack "300 connections sending endless 1 MiB header sections" header 300

echo "a tight /metrics loop (one connection, 5 s):"
c0=$(kb_cpu_seconds "$kms_pid")
scrape=$("$load" --addr "127.0.0.1:$http_port" --mode scrape --seconds 5) || true
c1=$(kb_cpu_seconds "$kms_pid")
n=$(kb_field "$scrape" ok)
awk -v a="$c0" -v b="$c1" -v n="${n:-0}" \
  'BEGIN { if (n > 0) printf "  %d scrapes, %.0f/s, server CPU %.1f us per scrape\n", n, n / 5, (b - a) * 1e6 / n;
           else print "  no scrape answered" }'

#!/usr/bin/env bash
# What opt-in metrics cost a gRPC call: two `kms` processes, one with metrics off and one with
# metrics.enabled, loaded in turn by h2load (4 connections x 16 streams) over several
# interleaved rounds, each server on core 1 and h2load on core 0, so a busy shared machine
# slows both alike. Prints calls/s and CPU per call of each and the ratios on/off (goal:
# throughput within 3 %). Afterwards scrapes the metrics instance once and checks that its call
# counter saw the load. Exits 1 when any call of any run failed.
#
# Usage: bench/kms_metrics.sh [BUILD_DIR]
#   KMS_BENCH_SECONDS (default 5) per measured run, KMS_BENCH_ROUNDS (default 3).
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init kms_metrics.sh "${1:-build}"
kb_skip_without_h2load
kb_need_built "$kms"
kb_round_settings KMS_BENCH
kb_setup_workdir
kb_pin_server_and_client
conns=4
streams=16

# ---- servers: "off" as configured by kb_write_config, "on" with metrics.enabled added.
declare -A port pid http
for name in off on; do
  port[$name]=$(kb_free_port)
  http[$name]=$(kb_free_port)
  kb_write_config "$work/$name.yaml" "${port[$name]}" "${http[$name]}"
  [ "$name" = on ] && printf 'metrics:\n  enabled: true\n' >>"$work/$name.yaml"
  kb_start_kms "$kms" "$work/$name.yaml" "$server_cpu" "$work/$name.log"
  pid[$name]=$started_pid
done
for name in off on; do kb_wait_port "${pid[$name]}" "${port[$name]}" "$work/$name.log"; done

# ---- load
kb_write_request "$work/req.bin"
# One measured run; appends "NAME ROUND rps cpu_us errors" to $work/runs.
run_one() {
  local name=$1 rnd=$2 out c0 c1 s good errors
  kb_h2load "$client_cpu" "$conns" "$streams" "${port[$name]}" 1 "$work/req.bin" >/dev/null
  c0=$(kb_cpu_seconds "${pid[$name]}")
  out=$(kb_h2load "$client_cpu" "$conns" "$streams" "${port[$name]}" "$seconds" "$work/req.bin")
  c1=$(kb_cpu_seconds "${pid[$name]}")
  read -r s good errors < <(kb_h2load_tally $((conns * streams)) <<<"$out")
  if [ "$errors" -lt 0 ] || [ "$s" = 0 ]; then
    echo "$name $rnd 0 0 -1" >>"$work/runs"
  else
    awk -v name="$name" -v rnd="$rnd" -v s="$s" -v good="$good" -v errors="$errors" \
      -v c0="$c0" -v c1="$c1" 'BEGIN {
        printf "%s %d %.0f %.3f %d\n", name, rnd, good / s, (c1 - c0) / good * 1e6, errors }' \
      >>"$work/runs"
  fi
  tail -1 "$work/runs" | awk '{ printf "  round %d metrics %-3s %9.0f calls/s  %5.2f us CPU/call  errors %d\n", $2, $1, $3, $4, $5 }'
}

echo "kms with metrics off vs on: h2load ${conns}x${streams}, ${seconds}s x ${rounds} rounds," \
  "server on core 1, h2load on core 0"
for r in $(seq "$rounds"); do
  # Alternate which goes first, so a drift of the machine's load favours neither.
  if [ $((r % 2)) -eq 1 ]; then order="off on"; else order="on off"; fi
  for name in $order; do run_one "$name" "$r"; done
done

errors=$(awk '{ e += ($5 < 0 ? 1 : $5) } END { print e + 0 }' "$work/runs")
printf '%-8s %12s %14s\n' metrics "calls/s" "CPU us/call"
for n in off on; do
  printf '%-8s %12.0f %14.2f\n' "$n" "$(kb_column_median "$work/runs" $n 3)" \
    "$(kb_column_median "$work/runs" $n 4)"
done
printf 'throughput on / off (median of rounds): %.3fx (goal >= 0.97x); errors: %d\n' \
  "$(kb_ratio "$work/runs" on off 3)" "$errors"
printf 'CPU per call on / off: %.3fx\n' "$(kb_ratio "$work/runs" on off 4)"

# ---- the metrics instance counted what it served
scrape=$(curl -sS --max-time 10 "http://127.0.0.1:${http[on]}/metrics")
counted=$(awk '/^kms_grpc_calls_total\{code="OK",method="\/kms.KmsService\/GetRecordsMasterKey"\}/ { print $2 }' <<<"$scrape")
echo "metrics instance counted ${counted:-no} OK calls"
if [ -z "$counted" ] || ! awk -v c="$counted" 'BEGIN { exit !(c > 0) }'; then
  echo "kms_metrics.sh: the metrics instance counted no calls" >&2
  exit 1
fi
[ "$errors" -eq 0 ] || { echo "kms_metrics.sh: calls failed under load (see the runs above)" >&2; exit 1; }

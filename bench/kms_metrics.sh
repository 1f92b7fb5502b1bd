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
build_dir=${1:-build}
seconds=${KMS_BENCH_SECONDS:-5}
rounds=${KMS_BENCH_ROUNDS:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib/kms_bench.bash
source "$here/lib/kms_bench.bash"

kms="$build_dir/cmd/kms/kms"
if ! command -v h2load >/dev/null; then
  echo "kms_metrics.sh: h2load not installed (package nghttp2-client); skipped"
  exit 0
fi
[ -x "$kms" ] || { echo "kms_metrics.sh: $kms is not built" >&2; exit 1; }
kb_check_range kms_metrics.sh KMS_BENCH_SECONDS "$seconds" 1 600
kb_check_range kms_metrics.sh KMS_BENCH_ROUNDS "$rounds" 1 20
kb_setup_workdir
server_cpu=$(kb_pin 1)
client_cpu=$(kb_pin 0)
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

# ---- load: GetRecordsMasterKeyRequest{OrganizationID: "org-123"} with its gRPC prefix.
printf '\x00\x00\x00\x00\x09\x0a\x07org-123' >"$work/req.bin"
frame_len=73 # 5-byte prefix + Key and InitVector, 32 hex characters each, tagged
h2() {
  $client_cpu h2load -t 1 -c "$conns" -m "$streams" -D "$2" -d "$work/req.bin" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$1/kms.KmsService/GetRecordsMasterKey"
}
# One measured run; appends "NAME ROUND rps cpu_us errors" to $work/runs.
run_one() {
  local name=$1 rnd=$2 out c0 c1
  h2 "${port[$name]}" 1 >/dev/null
  c0=$(kb_cpu_seconds "${pid[$name]}")
  out=$(h2 "${port[$name]}" "$seconds")
  c1=$(kb_cpu_seconds "${pid[$name]}")
  awk -v name="$name" -v rnd="$rnd" -v c0="$c0" -v c1="$c1" -v fl="$frame_len" \
    -v inflight=$((conns * streams)) '
    /finished in/ { s = $3; if (s ~ /ms,?$/) { sub(/ms,?/, "", s); s /= 1000 } else sub(/s,?/, "", s) }
    /^requests:/ { done = $6; ok = $8; failed = $10; errored = $12; timeout = $14 }
    /^traffic:/ { if (match($0, /\([0-9]+\) data/)) { data = substr($0, RSTART + 1, RLENGTH); sub(/\).*/, "", data) } }
    END {
      if (s == "" || ok == "" || data == "") { print name, rnd, 0, 0, -1; exit }
      surplus = data - ok * fl
      grpc_fail = surplus >= 0 ? 0 : int((-surplus + fl - 1) / fl)
      bad_size = surplus > inflight * fl ? 1 : 0
      errors = (done - ok) + failed + errored + timeout + grpc_fail + bad_size
      good = ok - grpc_fail
      printf "%s %d %.0f %.3f %d\n", name, rnd, good / s, (c1 - c0) / good * 1e6, errors
    }' <<<"$out" >>"$work/runs"
  tail -1 "$work/runs" | awk '{ printf "  round %d metrics %-3s %9.0f calls/s  %5.2f us CPU/call  errors %d\n", $2, $1, $3, $4, $5 }'
}

echo "kms with metrics off vs on: h2load ${conns}x${streams}, ${seconds}s x ${rounds} rounds," \
  "server on core 1, h2load on core 0"
for r in $(seq "$rounds"); do
  # Alternate which goes first, so a drift of the machine's load favours neither.
  if [ $((r % 2)) -eq 1 ]; then order="off on"; else order="on off"; fi
  for name in $order; do run_one "$name" "$r"; done
done

median_of() { awk -v n="$1" -v col="$2" '$1 == n { print $col }' "$work/runs" | kb_median; }
ratio() { # median over rounds of on's column C / off's
  awk -v c="$1" '{ v[$2, $1] = $c; r[$2] = 1 }
    END { for (k in r) if (v[k, "off"] > 0) print v[k, "on"] / v[k, "off"] }' "$work/runs" | kb_median
}
errors=$(awk '{ e += ($5 < 0 ? 1 : $5) } END { print e + 0 }' "$work/runs")
printf '%-8s %12s %14s\n' metrics "calls/s" "CPU us/call"
for n in off on; do
  printf '%-8s %12.0f %14.2f\n' "$n" "$(median_of $n 3)" "$(median_of $n 4)"
done
printf 'throughput on / off (median of rounds): %.3fx (goal >= 0.97x); errors: %d\n' \
  "$(ratio 3)" "$errors"
printf 'CPU per call on / off: %.3fx\n' "$(ratio 4)"

# ---- the metrics instance counted what it served
scrape=$(curl -sS --max-time 10 "http://127.0.0.1:${http[on]}/metrics")
counted=$(awk '/^kms_grpc_calls_total\{code="OK",method="\/kms.KmsService\/GetRecordsMasterKey"\}/ { print $2 }' <<<"$scrape")
echo "metrics instance counted ${counted:-no} OK calls"
[ -n "$counted" ] && awk -v c="$counted" 'BEGIN { exit !(c > 0) }' ||
  { echo "kms_metrics.sh: the metrics instance counted no calls" >&2; exit 1; }
[ "$errors" -eq 0 ] || { echo "kms_metrics.sh: calls failed under load (see the runs above)" >&2; exit 1; }

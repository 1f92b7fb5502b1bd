#!/usr/bin/env bash
# The key service against its ceiling: h2load (4 connections x 16 streams) on `kms` and on
# noop_kms_server (the same registration on the same transport, constant reply, no
# derivation), interleaved over several rounds, each server on core 1 and h2load on core 0.
# Prints calls/s, the server's CPU per call and the service's throughput as a multiple of the
# no-op's (goal: 0.95x or better). Exits 1 when any call of any run failed.
#
# h2load sees only HTTP statuses, so gRPC errors are counted from the reply bytes: every OK
# reply carries one 73-byte message, an error reply none. Before and after the load, grpc_load
# checks real calls: the derived pair, and 3 InvalidArgument for the empty identifier.
#
# Usage: bench/kms.sh [BUILD_DIR]
#   KMS_BENCH_SECONDS (default 5) per measured run, KMS_BENCH_ROUNDS (default 3).
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init kms.sh "${1:-build}"
noop="$build_dir/bench/noop_kms_server"
load="$build_dir/bench/grpc_load"
kb_skip_without_h2load
kb_need_built "$kms" "$noop" "$load"
kb_round_settings KMS_BENCH
kb_setup_workdir
kb_pin_server_and_client
conns=4
streams=16

# ---- servers
kms_port=$(kb_free_port)
kb_serve_kms "$kms" "$server_cpu" kms "$kms_port"
kms_pid=$started_pid
kb_start_announcing "$server_cpu" "$work/noop.log" 's/^listening on 127.0.0.1://p' 100 \
  "$noop" 127.0.0.1:0 ||
  { echo "kms.sh: noop_kms_server did not start:" >&2; cat "$work/noop.log" >&2; exit 1; }
noop_pid=$started_pid
noop_port=$started_line

# ---- real calls: the derived pair, the refusal of the empty identifier, the no-op's pair
read -r want_key want_iv < <(kb_expected_pair "$KB_ORG")
check() {
  local what=$1
  shift
  local out
  if ! out=$("$load" "$@" 2>&1); then
    echo "kms.sh: check failed ($what):" >&2
    echo "$out" >&2
    return 1
  fi
}
check_all() {
  check "kms: derived pair" --addr "127.0.0.1:$kms_port" --calls 64 --conns 2 --streams 8 \
    --org "$KB_ORG" --want-key "$want_key" --want-iv "$want_iv"
  check "kms: empty identifier" --addr "127.0.0.1:$kms_port" --calls 4 --conns 1 --streams 2 \
    --org "" --want-status 3
  check "no-op: constant pair" --addr "127.0.0.1:$noop_port" --calls 64 --conns 2 --streams 8
}
check_all

# ---- load
kb_write_request "$work/req.bin"
# One measured run; appends "NAME ROUND rps cpu_us errors client_cpu_pct" to $work/runs.
run_one() {
  local name=$1 port=$2 pid=$3 rnd=$4 out c0 c1 h0 h1 s good errors
  kb_h2load "$client_cpu" "$conns" "$streams" "$port" 1 "$work/req.bin" >/dev/null
  times >"$work/times"
  h0=$(kb_times_cpu "$work/times")
  c0=$(kb_cpu_seconds "$pid")
  out=$(kb_h2load "$client_cpu" "$conns" "$streams" "$port" "$seconds" "$work/req.bin")
  c1=$(kb_cpu_seconds "$pid")
  times >"$work/times"
  h1=$(kb_times_cpu "$work/times")
  echo "$out" >"$work/$name.r$rnd.h2load"
  read -r s good errors < <(kb_h2load_tally $((conns * streams)) <<<"$out")
  if [ "$errors" -lt 0 ] || [ "$s" = 0 ]; then
    echo "$name $rnd 0 0 -1 0" >>"$work/runs"
  else
    awk -v name="$name" -v rnd="$rnd" -v s="$s" -v good="$good" -v errors="$errors" \
      -v c0="$c0" -v c1="$c1" -v h0="$h0" -v h1="$h1" 'BEGIN {
        printf "%s %d %.0f %.3f %d %.0f\n", name, rnd, good / s, (c1 - c0) / good * 1e6, errors,
          100 * (h1 - h0) / s }' >>"$work/runs"
  fi
  tail -1 "$work/runs" | awk '{ printf "  round %d %-5s %9.0f calls/s  %5.2f us CPU/call  errors %d  h2load CPU %d %%\n", $2, $1, $3, $4, $5, $6 }'
}

echo "kms vs no-op registration: h2load ${conns}x${streams}, ${seconds}s x ${rounds} rounds," \
  "server on core 1, h2load on core 0"
for r in $(seq "$rounds"); do
  run_one noop "$noop_port" "$noop_pid" "$r"
  run_one kms "$kms_port" "$kms_pid" "$r"
done
check_all

errors=$(awk '{ e += ($5 < 0 ? 1 : $5) } END { print e + 0 }' "$work/runs")
printf '%-6s %12s %14s %12s\n' server "calls/s" "CPU us/call" "h2load CPU"
for n in noop kms; do
  printf '%-6s %12.0f %14.2f %10.0f %%\n' "$n" "$(kb_column_median "$work/runs" $n 3)" \
    "$(kb_column_median "$work/runs" $n 4)" "$(kb_column_median "$work/runs" $n 6)"
done
printf 'kms throughput / no-op (median of rounds): %.3fx (goal >= 0.95x); errors: %d\n' \
  "$(kb_ratio "$work/runs" kms noop 3)" "$errors"
printf 'kms CPU per call / no-op: %.3fx\n' "$(kb_ratio "$work/runs" kms noop 4)"
# A load client on a full core is the limit: then both servers run below capacity and the
# throughput ratio mostly measures the client; the CPU per call still compares the servers.
if awk '$6 >= 90 { busy = 1 } END { exit !busy }' "$work/runs"; then
  echo "note: h2load used 90 % or more of its core in some runs: it, not the server, set the pace there"
fi
printf 'kms peak RSS: %.1f MiB\n' "$(awk '/^VmHWM/ { print $2 / 1024 }' "/proc/$kms_pid/status")"
[ "$errors" -eq 0 ] || { echo "kms.sh: calls failed under load (see the runs above)" >&2; exit 1; }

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
build_dir=${1:-build}
seconds=${KMS_BENCH_SECONDS:-5}
rounds=${KMS_BENCH_ROUNDS:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib/kms_bench.bash
source "$here/lib/kms_bench.bash"

kms="$build_dir/cmd/kms/kms"
noop="$build_dir/bench/noop_kms_server"
load="$build_dir/bench/grpc_load"
if ! command -v h2load >/dev/null; then
  echo "kms.sh: h2load not installed (package nghttp2-client); skipped"
  exit 0
fi
for b in "$kms" "$noop" "$load"; do
  [ -x "$b" ] || { echo "kms.sh: $b is not built" >&2; exit 1; }
done
kb_check_range kms.sh KMS_BENCH_SECONDS "$seconds" 1 600
kb_check_range kms.sh KMS_BENCH_ROUNDS "$rounds" 1 20
kb_setup_workdir
server_cpu=$(kb_pin 1)
client_cpu=$(kb_pin 0)
conns=4
streams=16

# ---- servers
kms_port=$(kb_free_port)
kb_serve_kms "$kms" "$server_cpu" kms "$kms_port"
kms_pid=$started_pid
$server_cpu "$noop" 127.0.0.1:0 >"$work/noop.log" 2>&1 &
noop_pid=$!
pids+=("$noop_pid")
noop_port=""
for _ in $(seq 100); do
  noop_port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/noop.log")
  [ -n "$noop_port" ] && break
  kill -0 "$noop_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$noop_port" ] || { echo "kms.sh: noop_kms_server did not start:" >&2; cat "$work/noop.log" >&2; exit 1; }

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
# GetRecordsMasterKeyRequest{OrganizationID: "org-123"} with its gRPC prefix.
printf '\x00\x00\x00\x00\x09\x0a\x07org-123' >"$work/req.bin"
frame_len=73 # 5-byte prefix + Key and InitVector, 32 hex characters each, tagged
h2() {
  $client_cpu h2load -t 1 -c "$conns" -m "$streams" -D "$2" -d "$work/req.bin" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$1/kms.KmsService/GetRecordsMasterKey"
}
# One measured run; appends "NAME ROUND rps cpu_us errors client_cpu_pct" to $work/runs.
run_one() {
  local name=$1 port=$2 pid=$3 rnd=$4 out c0 c1 h0 h1
  h2 "$port" 1 >/dev/null
  times >"$work/times"
  h0=$(kb_times_cpu "$work/times")
  c0=$(kb_cpu_seconds "$pid")
  out=$(h2 "$port" "$seconds")
  c1=$(kb_cpu_seconds "$pid")
  times >"$work/times"
  h1=$(kb_times_cpu "$work/times")
  echo "$out" >"$work/$name.r$rnd.h2load"
  awk -v name="$name" -v rnd="$rnd" -v c0="$c0" -v c1="$c1" -v h0="$h0" -v h1="$h1" -v fl="$frame_len" \
    -v inflight=$((conns * streams)) '
    /finished in/ { s = $3; if (s ~ /ms,?$/) { sub(/ms,?/, "", s); s /= 1000 } else sub(/s,?/, "", s) }
    /^requests:/ { done = $6; ok = $8; failed = $10; errored = $12; timeout = $14 }
    /^traffic:/ { if (match($0, /\([0-9]+\) data/)) { data = substr($0, RSTART + 1, RLENGTH); sub(/\).*/, "", data) } }
    END {
      if (s == "" || ok == "" || data == "") { print name, rnd, 0, 0, -1, 0; exit }
      # Replies still in flight at the stop may have brought data without being counted:
      # up to one frame per stream is normal; a shortfall is that many replies without a
      # message, i.e. gRPC errors; a larger surplus means replies of another size.
      surplus = data - ok * fl
      grpc_fail = surplus >= 0 ? 0 : int((-surplus + fl - 1) / fl)
      bad_size = surplus > inflight * fl ? 1 : 0
      errors = (done - ok) + failed + errored + timeout + grpc_fail + bad_size
      good = ok - grpc_fail
      printf "%s %d %.0f %.3f %d %.0f\n", name, rnd, good / s, (c1 - c0) / good * 1e6, errors,
        100 * (h1 - h0) / s
    }' <<<"$out" >>"$work/runs"
  tail -1 "$work/runs" | awk '{ printf "  round %d %-5s %9.0f calls/s  %5.2f us CPU/call  errors %d  h2load CPU %d %%\n", $2, $1, $3, $4, $5, $6 }'
}

echo "kms vs no-op registration: h2load ${conns}x${streams}, ${seconds}s x ${rounds} rounds," \
  "server on core 1, h2load on core 0"
for r in $(seq "$rounds"); do
  run_one noop "$noop_port" "$noop_pid" "$r"
  run_one kms "$kms_port" "$kms_pid" "$r"
done
check_all

median_of() { awk -v n="$1" -v col="$2" '$1 == n { print $col }' "$work/runs" | kb_median; }
ratio() { # median over rounds of kms's column C / the no-op's
  awk -v c="$1" '{ v[$2, $1] = $c; r[$2] = 1 }
    END { for (k in r) if (v[k, "noop"] > 0) print v[k, "kms"] / v[k, "noop"] }' "$work/runs" | kb_median
}
errors=$(awk '{ e += ($5 < 0 ? 1 : $5) } END { print e + 0 }' "$work/runs")
printf '%-6s %12s %14s %12s\n' server "calls/s" "CPU us/call" "h2load CPU"
for n in noop kms; do
  printf '%-6s %12.0f %14.2f %10.0f %%\n' "$n" "$(median_of $n 3)" "$(median_of $n 4)" \
    "$(median_of $n 6)"
done
printf 'kms throughput / no-op (median of rounds): %.3fx (goal >= 0.95x); errors: %d\n' \
  "$(ratio 3)" "$errors"
printf 'kms CPU per call / no-op: %.3fx\n' "$(ratio 4)"
# A load client on a full core is the limit: then both servers run below capacity and the
# throughput ratio mostly measures the client; the CPU per call still compares the servers.
if awk '$6 >= 90 { busy = 1 } END { exit !busy }' "$work/runs"; then
  echo "note: h2load used 90 % or more of its core in some runs: it, not the server, set the pace there"
fi
printf 'kms peak RSS: %.1f MiB\n' "$(awk '/^VmHWM/ { print $2 / 1024 }' "/proc/$kms_pid/status")"
[ "$errors" -eq 0 ] || { echo "kms.sh: calls failed under load (see the runs above)" >&2; exit 1; }

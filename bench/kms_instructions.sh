#!/usr/bin/env bash
# The key service's CPU per call as instructions, which a loaded or shared machine does not
# disturb: `kms` runs under valgrind's callgrind while grpc_load makes a fixed number of calls
# (CONNS connections x STREAMS streams), plain and with mutual TLS, and again with ten times
# fewer calls; the difference of the two instruction totals over the difference of the calls is
# the cost of a call, without start-up, handshakes and shutdown. With a baseline build directory
# both builds are measured in turn over the rounds, and this build's change against it printed.
#
# Usage: bench/kms_instructions.sh [BUILD_DIR] [BASELINE_BUILD_DIR]
#   KMS_INSTR_CALLS (default 11000) calls of the long run, KMS_INSTR_ROUNDS (default 1, 2 with a
#   baseline), KMS_INSTR_CONNS (default 4), KMS_INSTR_STREAMS (default 16). Many calls per read
#   (the default) vary a little with how they batch; KMS_INSTR_CONNS=1 KMS_INSTR_STREAMS=1 gives
#   a count repeatable to a few instructions.
# Exits 1 when a call failed or a server did not start; skipped (0) without valgrind.
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init kms_instructions.sh "${1:-build}"
builds=("$build_dir")
names=(this)
if [ -n "${2:-}" ]; then
  builds+=("$2")
  names+=(baseline)
fi
calls=$(kb_setting KMS_INSTR_CALLS 11000 1000 1000000)
rounds=$(kb_setting KMS_INSTR_ROUNDS "${#builds[@]}" 1 10)
conns=$(kb_setting KMS_INSTR_CONNS 4 1 64)
streams=$(kb_setting KMS_INSTR_STREAMS 16 1 100)
short=$((calls / 10))
if ! command -v valgrind >/dev/null; then
  echo "kms_instructions.sh: valgrind not installed; skipped"
  exit 0
fi
command -v openssl >/dev/null || { echo "kms_instructions.sh: the openssl tool is not installed" >&2; exit 1; }
load="$build_dir/bench/grpc_load"
kb_need_built "$load"
for b in "${builds[@]}"; do kb_need_built "$b/cmd/kms/kms"; done
kb_setup_workdir
kb_make_certs "$work" || { echo "kms_instructions.sh: making certificates with openssl failed" >&2; exit 1; }

# Instructions of one run of BINARY serving CALLS calls, plain or mutual TLS (MODE).
#   total BINARY MODE CALLS
total() {
  local binary=$1 mode=$2 n=$3 port tls=() pid
  port=$(kb_free_port)
  if [ "$mode" = mtls ]; then
    kb_write_config "$work/kms.yaml" "$port" "$(kb_free_port)" "$work"
    tls=(--ca "$work/ca.pem" --cert "$work/client.pem" --key "$work/client.key")
  else
    kb_write_config "$work/kms.yaml" "$port" "$(kb_free_port)"
  fi
  rm -f "$work/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$binary" \
    -config "$work/kms.yaml" >"$work/kms.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  # Start-up under valgrind takes a while: up to a minute.
  for _ in $(seq 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "kms exited:" >&2; cat "$work/kms.log" >&2; return 1; }
    sleep 0.1
  done
  if ! "$load" --addr "127.0.0.1:$port" "${tls[@]}" --calls "$n" --conns "$conns" \
    --streams "$streams" --seconds 900 >"$work/load.log" 2>&1; then
    echo "kms_instructions.sh: calls failed:" >&2
    cat "$work/load.log" >&2
    kill "$pid"
    return 1
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  awk '/^totals:/ { print $2 }' "$work/callgrind.out"
}

echo "instructions per call of kms under callgrind: ($calls - $short calls) / difference;" \
  "$conns connections x $streams streams"
for r in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    for mode in plain mtls; do
      long=$(total "${builds[$i]}/cmd/kms/kms" "$mode" "$calls")
      brief=$(total "${builds[$i]}/cmd/kms/kms" "$mode" "$short")
      per=$(awk -v a="$long" -v b="$brief" -v n=$((calls - short)) 'BEGIN { printf "%.0f", (a - b) / n }')
      echo "round $r ${names[$i]} ($mode): $per instructions per call"
      echo "$i $mode $per" >>"$work/runs"
    done
  done
done
for mode in plain mtls; do
  this=$(awk -v m="$mode" '$1 == 0 && $2 == m { print $3 }' "$work/runs" | kb_median)
  line="$mode: median $this instructions per call"
  if [ "${#builds[@]}" -gt 1 ]; then
    base=$(awk -v m="$mode" '$1 == 1 && $2 == m { print $3 }' "$work/runs" | kb_median)
    line+=", baseline $base ($(awk -v a="$this" -v b="$base" 'BEGIN { printf "%+.2f", (a - b) / b * 100 }') %)"
  fi
  echo "$line"
done

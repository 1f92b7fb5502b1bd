#!/usr/bin/env bash
# A well-behaved client while silent connections hold the key service's descriptors: `kms` on
# 127.0.0.1 under a descriptor limit of DESCRIPTORS (soft and hard, so the service cannot raise
# it), then conn_pressure: a paced gRPC client (known-answer GetRecordsMasterKey) and a paced
# HTTP probe (GET /service-info), each on a fresh connection per call, before, during and after
# SILENT connections sit on each port (half silent from the start, half after the HTTP/2 preface
# or half an HTTP request; the ones the server closes are opened again).
# Prints, per phase, each client's calls, share answered correctly and p50/p99 in ms, and the
# server's RSS idle/peak/after (goal during the attack: >= 99 % answered, p99 under 50 ms).
# Exits 1 when kms died or the gRPC client missed that goal; the HTTP probe's verdict is printed.
#
# Usage: bench/conn_pressure.sh [BUILD_DIR]
#   PRESSURE_SECONDS (default 10) per phase, PRESSURE_SILENT (default 1000) per port,
#   PRESSURE_DESCRIPTORS (default 1024), KMS_BINARY (default BUILD_DIR/cmd/kms/kms).
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init conn_pressure.sh "${1:-build}"
kms=${KMS_BINARY:-$kms}
tool="$build_dir/bench/conn_pressure"
kb_need_built "$kms" "$tool"
command -v prlimit >/dev/null || { echo "conn_pressure.sh: prlimit (util-linux) missing" >&2; exit 1; }
seconds=$(kb_setting PRESSURE_SECONDS 10 1 120)
silent=$(kb_setting PRESSURE_SILENT 1000 0 5000)
descriptors=$(kb_setting PRESSURE_DESCRIPTORS 1024 64 1048576)
kb_setup_workdir

grpc_port=$(kb_free_port)
http_port=$(kb_free_port)
kb_write_config "$work/kms.yaml" "$grpc_port" "$http_port"
kb_start_kms "$kms" "$work/kms.yaml" "prlimit --nofile=$descriptors:$descriptors" "$work/kms.log"
kms_pid=$started_pid
kb_wait_port "$kms_pid" "$grpc_port" "$work/kms.log"
kb_wait_port "$kms_pid" "$http_port" "$work/kms.log"
read -r want_key want_iv < <(kb_expected_pair "$KB_ORG")

echo "kms under a limit of $descriptors descriptors; $silent silent connections per port;" \
  "${seconds}s per phase; one call every 10 ms per client, 2 s per call at most"
"$tool" --grpc "127.0.0.1:$grpc_port" --http "127.0.0.1:$http_port" --org "$KB_ORG" \
  --want-key "$want_key" --want-iv "$want_iv" --silent "$silent" --phase-seconds "$seconds" \
  --server-pid "$kms_pid" | tee "$work/result"
kill -0 "$kms_pid" 2>/dev/null || { echo "conn_pressure.sh: kms died:" >&2; tail -5 "$work/kms.log" >&2; exit 1; }
echo "kms log lines: $(wc -l <"$work/kms.log"); the first accept reports:"
grep -m3 'accept' "$work/kms.log" | cut -c1-200 || true

# The goal, per client, during the attack.
missed=0
for client in grpc http; do
  verdict=$(awk -v c="$client" '$1 == "during" && $2 == c {
      ok = $4; sub(/^ok=/, "", ok); sub(/%$/, "", ok); p99 = $6; sub(/^p99_ms=/, "", p99)
      print (ok + 0 >= 99 && p99 + 0 >= 0 && p99 + 0 < 50) ? "met" : "missed" }' "$work/result")
  echo "goal during the attack ($client): ${verdict:-missed}"
  [ "$client" = grpc ] && [ "$verdict" != met ] && missed=1
done
# Only the gRPC goal decides the status; the HTTP probe's figures are shown as they are.
[ "$missed" -eq 0 ] || { echo "conn_pressure.sh: the gRPC client missed its goal" >&2; exit 1; }

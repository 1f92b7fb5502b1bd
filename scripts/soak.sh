#!/usr/bin/env bash
# Soak: the key service under steady gRPC load (h2load, 4 connections x 16 streams) for
# SOAK_SECONDS while /ping and /service-info are polled every second and the log file is
# deleted every few seconds. Reports calls served, errors, and the service's RSS at start, after
# the warm-up and at the end. Fails on any failed call or poll, on an unclean stop, or when RSS
# grew by 5 % or more after the warm-up.
#
# Loopback only; the run is bounded (SOAK_SECONDS plus about 30 s of checks) and stops its
# server and load by their own pids.
#
# Usage: scripts/soak.sh [BUILD_DIR]
#   SOAK_SECONDS (default 120, 20..86400): the whole load; its first sixth (at most 30 s) is the
#   warm-up. SOAK_LOG_DELETE_EVERY (default 3): seconds between deletions of the log file.
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/../bench/lib/kms_bench.bash"
kb_init soak.sh "${1:-build}"
load="$build_dir/bench/grpc_load"
command -v h2load >/dev/null || { echo "soak.sh: h2load not installed (package nghttp2-client)" >&2; exit 1; }
command -v curl >/dev/null || { echo "soak.sh: curl not installed" >&2; exit 1; }
kb_need_built "$kms" "$load"
seconds=$(kb_setting SOAK_SECONDS 120 20 86400)
delete_every=$(kb_setting SOAK_LOG_DELETE_EVERY 3 1 3600)
warmup=$((seconds / 6 > 30 ? 30 : seconds / 6))
kb_setup_workdir

grpc_port=$(kb_free_port)
http_port=$(kb_free_port)
log_file="$work/logs/kms.log"
(
  umask 077
  cat >"$work/kms.yaml" <<YAML
recordsMasterKeySecret: $KB_SECRET
recordsPepper: $KB_PEPPER
grpc: {host: 127.0.0.1, port: $grpc_port}
http: {host: 127.0.0.1, port: $http_port}
log:
  level: 0
  writeToFile: true
  filePath: $log_file
consul:
  enabled: false
YAML
)
kb_start_kms "$kms" "$work/kms.yaml" "$(kb_pin 1)" "$work/kms.out" "$work/kms.err"
kms_pid=$started_pid
kb_wait_port "$kms_pid" "$grpc_port" "$work/kms.err"
kb_wait_port "$kms_pid" "$http_port" "$work/kms.err"

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$kms_pid/status"; }
read -r want_key want_iv < <(kb_expected_pair "$KB_ORG")
# Real calls with every reply checked: the derived pair for KB_ORG.
check_calls() {
  "$load" --addr "127.0.0.1:$grpc_port" --calls 64 --conns 2 --streams 8 --org "$KB_ORG" \
    --want-key "$want_key" --want-iv "$want_iv" >"$work/check.out" 2>&1 ||
    { echo "soak.sh: calls with a checked pair failed ($1):" >&2; cat "$work/check.out" >&2; exit 1; }
}
check_calls "before the load"
rss_start=$(rss_kib)

kb_write_request "$work/req.bin"
h2() { kb_h2load "$(kb_pin 0)" 4 16 "$grpc_port" "$1" "$work/req.bin"; }
# "served errors" of the h2load output in FILE: OK replies, and every failed, errored,
# timed-out or unfinished request plus every reply that carried no message (a gRPC error).
tally() {
  local good errors
  read -r _ good errors < <(kb_h2load_tally 0 <"$1")
  if [ "$errors" -lt 0 ]; then echo 0 1; else echo "$good $errors"; fi
}

# Pollers: the HTTP endpoint every second, the log file deleted every few seconds. Both stop
# when the load ends (and at the latest by the script's own bound).
poll_http() {
  local end=$((SECONDS + seconds + 5)) polls=0 bad=0 code
  while [ -e "$work/loading" ] && [ $SECONDS -lt $end ]; do
    for target in "/ping?service_node_id=soak" "/service-info"; do
      code=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$http_port$target" || true)
      polls=$((polls + 1))
      case $target in
        /ping*) [ "$code" = 400 ] || bad=$((bad + 1)) ;;
        *) [ "$code" = 200 ] || bad=$((bad + 1)) ;;
      esac
    done
    sleep 1
  done
  echo "$polls $bad" >"$work/polls"
}
delete_log() {
  local end=$((SECONDS + seconds + 5)) n=0
  while [ -e "$work/loading" ] && [ $SECONDS -lt $end ]; do
    sleep "$delete_every"
    rm -f "$log_file"
    n=$((n + 1))
    # Every other time the directory goes too.
    if [ $((n % 2)) -eq 0 ]; then rm -rf "$work/logs"; fi
  done
  echo "$n" >"$work/deletions"
}

echo "soak: ${seconds}s of h2load 4x16 on 127.0.0.1:$grpc_port (${warmup}s warm-up), /ping and" \
  "/service-info polled every second, log file deleted every ${delete_every}s"
touch "$work/loading"
poll_http &
pids+=($!)
delete_log &
pids+=($!)
h2 "$warmup" >"$work/warmup.h2load" || true
rss_warm=$(rss_kib)
h2 $((seconds - warmup)) >"$work/main.h2load" || true
rss_end=$(rss_kib)
rm -f "$work/loading"
wait "${pids[@]:1}" 2>/dev/null || true
check_calls "after the load"

read -r ok_w err_w < <(tally "$work/warmup.h2load")
read -r ok_m err_m < <(tally "$work/main.h2load")
read -r polls bad_polls <"$work/polls"
deletions=$(cat "$work/deletions")

# A clean stop: SIGTERM ends the process with status 0 within 10 s.
kill -TERM "$kms_pid"
status=timeout
for _ in $(seq 100); do
  if ! kill -0 "$kms_pid" 2>/dev/null; then
    set +e
    wait "$kms_pid"
    status=$?
    set -e
    break
  fi
  sleep 0.1
done

served=$((ok_w + ok_m))
errors=$((err_w + err_m))
growth=$(awk -v a="$rss_warm" -v b="$rss_end" 'BEGIN { printf "%.2f", (b - a) * 100 / a }')
printf 'calls served: %d (%d/s), errors: %d\n' "$served" $((served / seconds)) "$errors"
printf 'http polls: %d, failed: %d; log deletions: %d\n' "$polls" "$bad_polls" "$deletions"
printf 'RSS: start %.1f MiB, after warm-up %.1f MiB, end %.1f MiB (growth after warm-up %s %%)\n' \
  "$(awk -v k="$rss_start" 'BEGIN { print k / 1024 }')" \
  "$(awk -v k="$rss_warm" 'BEGIN { print k / 1024 }')" \
  "$(awk -v k="$rss_end" 'BEGIN { print k / 1024 }')" "$growth"
printf 'stop: exit status %s\n' "$status"

fail=0
[ "$errors" -eq 0 ] || { echo "soak.sh: $errors calls failed" >&2; fail=1; }
[ "$bad_polls" -eq 0 ] || { echo "soak.sh: $bad_polls HTTP polls failed" >&2; fail=1; }
[ "$served" -gt 0 ] || { echo "soak.sh: no call was served" >&2; fail=1; }
[ "$status" = 0 ] || { echo "soak.sh: no clean stop after SIGTERM ($status)" >&2; cat "$work/kms.err" >&2; fail=1; }
awk -v g="$growth" 'BEGIN { exit !(g < 5) }' ||
  { echo "soak.sh: RSS grew ${growth} % after the warm-up (limit 5 %)" >&2; fail=1; }
exit $fail

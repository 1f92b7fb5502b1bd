#!/usr/bin/env bash
# The key service's CPU per call with mutual TLS, next to plaintext: grpc_load (4 connections x
# 16 streams, presenting a client certificate) on `kms` serving mutual TLS, and on `kms` in
# plaintext, interleaved over several rounds; each server on core 1, the client on core 0. The
# server's CPU time (utime + stime from /proc/PID/stat) is read by the client at the edges of
# its measured interval. h2load is run on the plaintext server too, as a cross-check of the
# client's figures. Certificates (EC P-256) are made with the openssl tool in a temp dir.
#
# With KMS_TLS_BENCH_PEER set to a server command taking {PORT} (for example
# "/tmp/kms-bench-build/bin/derive_go {PORT}"), that plaintext server joins the rounds and the
# mutual-TLS CPU per call is also given as a multiple of its CPU per call (goal: 0.40x or less
# of the Go peer's plaintext figure). It gets the benchmark secret and pepper in its environment.
#
# Usage: bench/kms_tls.sh [BUILD_DIR]
#   KMS_TLS_BENCH_SECONDS (default 5) per measured run, KMS_TLS_BENCH_ROUNDS (default 3).
# Exits 1 when any call failed or a server did not start.
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init kms_tls.sh "${1:-build}"
peer_cmd=${KMS_TLS_BENCH_PEER:-}
load="$build_dir/bench/grpc_load"
kb_need_built "$kms" "$load"
command -v openssl >/dev/null || { echo "kms_tls.sh: the openssl tool is not installed" >&2; exit 1; }
kb_round_settings KMS_TLS_BENCH
kb_setup_workdir
kb_pin_server_and_client
conns=4
streams=16
warmup=2

kb_make_certs "$work" || { echo "kms_tls.sh: making certificates with openssl failed" >&2; exit 1; }
tls_args=(--ca "$work/ca.pem" --cert "$work/client.pem" --key "$work/client.key")

tls_port=$(kb_free_port)
kb_serve_kms "$kms" "$server_cpu" tls "$tls_port" "$work"
tls_pid=$started_pid
plain_port=$(kb_free_port)
kb_serve_kms "$kms" "$server_cpu" plain "$plain_port"
plain_pid=$started_pid
peer_pid=""
if [ -n "$peer_cmd" ]; then
  peer_port=$(kb_free_port)
  (
    export RECORDS_MASTER_KEY_SECRET=$KB_SECRET RECORDS_PEPPER=$KB_PEPPER
    exec $server_cpu bash -c "exec ${peer_cmd//\{PORT\}/$peer_port}"
  ) >"$work/peer.log" 2>&1 &
  peer_pid=$!
  pids+=("$peer_pid")
  kb_wait_port "$peer_pid" "$peer_port" "$work/peer.log"
fi

# ---- real calls first: the derived pair over mutual TLS and in plaintext, and the refusal
read -r want_key want_iv < <(kb_expected_pair "$KB_ORG")
check() {
  local what=$1 out
  shift
  if ! out=$("$load" "$@" 2>&1); then
    echo "kms_tls.sh: check failed ($what):" >&2
    echo "$out" >&2
    exit 1
  fi
}
check "mutual TLS: derived pair" --addr "127.0.0.1:$tls_port" "${tls_args[@]}" --calls 64 \
  --conns 2 --streams 8 --want-key "$want_key" --want-iv "$want_iv"
check "mutual TLS 1.2: derived pair" --addr "127.0.0.1:$tls_port" "${tls_args[@]}" --tls12 \
  --calls 8 --conns 1 --streams 4 --want-key "$want_key" --want-iv "$want_iv"
check "mutual TLS: empty identifier" --addr "127.0.0.1:$tls_port" "${tls_args[@]}" --calls 4 \
  --conns 1 --streams 2 --org "" --want-status 3
check "plaintext: derived pair" --addr "127.0.0.1:$plain_port" --calls 64 --conns 2 --streams 8 \
  --want-key "$want_key" --want-iv "$want_iv"

# ---- load
runs=$work/runs
# grpc_load run: NAME ROUND PID ARGS...; appends "NAME ROUND rps cpu_us errors p50 p99 hwm client%".
run_load() {
  local name=$1 rnd=$2 pid=$3 out res
  shift 3
  out=$($client_cpu "$load" --conns "$conns" --streams "$streams" --warmup "$warmup" \
    --seconds "$seconds" --server-pid "$pid" "$@" 2>&1) || true
  echo "$out" >"$work/$name.r$rnd.out"
  res=$(grep '^result ' <<<"$out" || true)
  if [ -z "$res" ]; then
    echo "kms_tls.sh: $name round $rnd: no result:" >&2
    echo "$out" >&2
    echo "$name $rnd 0 -1 1 - - - -" >>"$runs"
  else
    echo "$name $rnd $(kb_field "$res" rps) $(kb_field "$res" server_cpu_us)" \
      "$(kb_field "$res" errors) $(kb_field "$res" p50_ms) $(kb_field "$res" p99_ms)" \
      "$(kb_field "$res" server_hwm_kib) $(kb_field "$res" client_cpu_pct)" >>"$runs"
    grep -q '^errors: 0 ' <<<"$out" || grep '^errors:' <<<"$out" | sed "s/^/  $name: /" >&2
  fi
  if [ "$name" = mtls ] && [ "$rnd" = 1 ]; then grep '^grpc_load:' <<<"$out" | sed 's/^grpc_load: /  /'; fi
  tail -1 "$runs" | awk '{ printf "  round %d %-13s %9.0f calls/s  %5.2f us CPU/call  p50 %s ms  p99 %s ms  errors %d  client CPU %s %%\n", $2, $1, $3, $4, $6, $7, $5, $9 }'
}
# h2load run on the plaintext server, CPU read around it (a separate unmeasured warm-up first).
kb_write_request "$work/req.bin"
run_h2load() {
  local rnd=$1 out c0 c1
  kb_h2load "$client_cpu" "$conns" "$streams" "$plain_port" "$warmup" "$work/req.bin" >/dev/null
  c0=$(kb_cpu_seconds "$plain_pid")
  out=$(kb_h2load "$client_cpu" "$conns" "$streams" "$plain_port" "$seconds" "$work/req.bin")
  c1=$(kb_cpu_seconds "$plain_pid")
  awk -v rnd="$rnd" -v c0="$c0" -v c1="$c1" '
    /finished in/ { s = $3; if (s ~ /ms,?$/) { sub(/ms,?/, "", s); s /= 1000 } else sub(/s,?/, "", s) }
    /^requests:/ { ok = $8; bad = $10 + $12 + $14 }
    END { if (s == "" || ok == "" || ok == 0) print "plain-h2load", rnd, 0, -1, 1, "-", "-", "-", "-";
          else printf "plain-h2load %d %.0f %.3f %d - - - -\n", rnd, ok / s, (c1 - c0) / ok * 1e6, bad }' \
    <<<"$out" >>"$runs"
  tail -1 "$runs" | awk '{ printf "  round %d %-13s %9.0f calls/s  %5.2f us CPU/call  (h2load; HTTP failures %d)\n", $2, $1, $3, $4, $5 }'
}

echo "kms with mutual TLS vs plaintext: grpc_load ${conns}x${streams}, ${warmup}s warm-up +" \
  "${seconds}s x ${rounds} rounds, server on core 1, client on core 0"
have_h2load=0
command -v h2load >/dev/null && have_h2load=1
for r in $(seq "$rounds"); do
  run_load mtls "$r" "$tls_pid" --addr "127.0.0.1:$tls_port" "${tls_args[@]}"
  run_load plain "$r" "$plain_pid" --addr "127.0.0.1:$plain_port"
  [ $have_h2load -eq 0 ] || run_h2load "$r"
  [ -z "$peer_pid" ] || run_load peer "$r" "$peer_pid" --addr "127.0.0.1:$peer_port"
done

names=(mtls plain)
[ $have_h2load -eq 0 ] || names+=(plain-h2load)
[ -z "$peer_pid" ] || names+=(peer)
# Medians over rounds; peak RSS is the largest of the server's whole life so far.
printf '%-13s %10s %12s %8s %8s %9s\n' server "calls/s" "CPU us/call" "p50 ms" "p99 ms" "RSS MiB"
for n in "${names[@]}"; do
  rss=$(awk -v n="$n" '$1 == n && $8 != "-" && $8 + 0 > m { m = $8 + 0 }
                       END { if (m > 0) printf "%.1f", m / 1024; else print "-" }' "$runs")
  lat() { awk -v n="$n" -v c="$1" '$1 == n && $c != "-" { print $c }' "$runs" | kb_median; }
  printf '%-13s %10.0f %12.2f %8s %8s %9s\n' "$n" "$(kb_column_median "$runs" "$n" 3)" \
    "$(kb_column_median "$runs" "$n" 4)" "$(lat 6)" "$(lat 7)" "$rss"
done
printf 'CPU per call, mutual TLS / plaintext (same client): %.2fx\n' \
  "$(kb_ratio "$runs" mtls plain 4)"
[ $have_h2load -eq 0 ] ||
  printf 'CPU per call, plaintext: grpc_load / h2load: %.2fx\n' \
    "$(kb_ratio "$runs" plain plain-h2load 4)"
if [ -n "$peer_pid" ]; then
  printf 'CPU per call, mutual TLS / peer plaintext: %.2fx (goal <= 0.40x)\n' \
    "$(kb_ratio "$runs" mtls peer 4)"
  printf 'CPU per call, plaintext / peer plaintext: %.2fx\n' "$(kb_ratio "$runs" plain peer 4)"
  printf 'calls/s, plaintext / peer plaintext: %.2fx; mutual TLS / peer plaintext: %.2fx\n' \
    "$(kb_ratio "$runs" plain peer 3)" "$(kb_ratio "$runs" mtls peer 3)"
fi
errors=$(awk '{ e += ($4 < 0 ? 1 : $5) } END { print e + 0 }' "$runs")
echo "errors: $errors"
[ "$errors" -eq 0 ] || { echo "kms_tls.sh: calls failed under load (see above)" >&2; exit 1; }

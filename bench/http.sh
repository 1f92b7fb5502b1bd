#!/usr/bin/env bash
# /ping requests per second of the HTTP endpoint: wrk with 50 connections for a bounded run
# against a server this script starts on 127.0.0.1 with a free port and stops afterwards.
# Usage: bench/http.sh BUILD_DIR   (HTTP_BENCH_SECONDS overrides the 5-second run)
set -euo pipefail
build_dir=${1:-build}
seconds=${HTTP_BENCH_SECONDS:-5}
server="$build_dir/bench/http_bench_server"
id=6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab

if [[ ! -x "$server" ]]; then
  echo "http.sh: $server is not built" >&2
  exit 1
fi
if ! command -v wrk >/dev/null; then
  echo "http.sh: wrk is not installed" >&2
  exit 1
fi

out=$(mktemp)
"$server" "$id" >"$out" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT

# Wait (at most 10 s) for the start line, which names the port the OS picked.
addr=""
for _ in $(seq 100); do
  addr=$(sed -n 's/^⇨ http server started on \(.*\)$/\1/p' "$out")
  [[ -n "$addr" ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "http.sh: server exited: $(cat "$out")" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$addr" ]]; then
  echo "http.sh: server did not start" >&2
  exit 1
fi
url="http://127.0.0.1:${addr##*:}/ping?service_node_id=$id"

# The probe must answer 204 before its speed means anything.
status=$(curl -s -o /dev/null -w '%{http_code}' "$url")
if [[ "$status" != 204 ]]; then
  echo "http.sh: /ping answered $status, want 204" >&2
  exit 1
fi

echo "GET /ping, 50 connections, ${seconds}s"
wrk -t2 -c50 -d"${seconds}s" --latency "$url"

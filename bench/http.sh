#!/usr/bin/env bash
# /ping requests per second of the HTTP endpoint: wrk with 50 connections for a bounded run
# against a server this script starts on 127.0.0.1 with a free port and stops afterwards.
# Usage: bench/http.sh BUILD_DIR   (HTTP_BENCH_SECONDS overrides the 5-second run)
set -euo pipefail
# shellcheck source=bench/lib/kms_bench.bash
source "$(dirname "${BASH_SOURCE[0]}")/lib/kms_bench.bash"
kb_init http.sh "${1:-build}"
seconds=${HTTP_BENCH_SECONDS:-5}
server="$build_dir/bench/http_bench_server"
id=6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab

kb_need_built "$server"
if ! command -v wrk >/dev/null; then
  echo "http.sh: wrk is not installed" >&2
  exit 1
fi
kb_setup_workdir

# Wait (at most 10 s) for the start line, which names the port the OS picked.
started=0
kb_start_announcing "" "$work/server.out" 's/^⇨ http server started on \(.*\)$/\1/p' 100 \
  "$server" "$id" || started=$?
case $started in
  1) echo "http.sh: server exited: $(cat "$work/server.out")" >&2; exit 1 ;;
  2) echo "http.sh: server did not start" >&2; exit 1 ;;
esac
addr=$started_line
url="http://127.0.0.1:${addr##*:}/ping?service_node_id=$id"

# The probe must answer 204 before its speed means anything.
status=$(curl -s -o /dev/null -w '%{http_code}' "$url")
if [[ "$status" != 204 ]]; then
  echo "http.sh: /ping answered $status, want 204" >&2
  exit 1
fi

echo "GET /ping, 50 connections, ${seconds}s"
wrk -t2 -c50 -d"${seconds}s" --latency "$url"

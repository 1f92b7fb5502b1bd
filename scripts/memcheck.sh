#!/usr/bin/env bash
# Runs every unit-test binary of a build once under valgrind memcheck and fails on a memory
# error or a definite leak in any of them. The process-level tests (which start the service as a
# child and only measure the harness here) and script tests are left out. scripts/valgrind.supp
# silences library noise only: reports whose whole stack lies in system libraries.
#
# Usage: scripts/memcheck.sh [BUILD_DIR]
#   MEMCHECK_FILTER: a regular expression; only binaries whose name matches run (default all).
#   Logs: BUILD_DIR/memcheck/<binary>.log
set -euo pipefail
build_dir=${1:-build}
filter=${MEMCHECK_FILTER:-.}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v valgrind >/dev/null || { echo "memcheck.sh: valgrind not installed" >&2; exit 1; }
[ -f "$build_dir/CTestTestfile.cmake" ] || { echo "memcheck.sh: $build_dir is not a configured build" >&2; exit 1; }
build_dir=$(cd "$build_dir" && pwd)
logs="$build_dir/memcheck"
rm -rf "$logs"
mkdir -p "$logs"

# The distinct executables behind the registered tests, without the process-level ones.
mapfile -t binaries < <(cd "$build_dir" && ctest --show-only=json-v1 | python3 -c '
import json, os, sys
# Tests that start the service binary as a child process.
PROCESS_TESTS = {"kms_main_test", "kms_consul_test", "kms_blocked_stdout_test",
                 "kms_fault_test", "kmsctl_process_test"}
seen = set()
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or []
    if not cmd:
        continue
    exe = cmd[0]
    name = os.path.basename(exe)
    if exe in seen or not name.endswith("_test") or name in PROCESS_TESTS:
        continue
    seen.add(exe)
    print(exe)
' | grep -E "$filter")
[ ${#binaries[@]} -gt 0 ] || { echo "memcheck.sh: no test binaries match '$filter'" >&2; exit 1; }

# Tests valgrind cannot run as written: it keeps a lowered RLIMIT_NOFILE to itself instead of
# handing it to the kernel, so the server's accept never meets the limit the test sets.
not_under_valgrind="RpcServer.AcceptBacksOffWhenOutOfDescriptorsAndRecovers"
not_under_valgrind+=":ConnectionReclaim.OutOfDescriptorsTheIdlestMakesRoomForANewCaller"

failed=()
start=$SECONDS
for exe in "${binaries[@]}"; do
  name=$(basename "$exe")
  t0=$SECONDS
  # 99: valgrind found an error or a definite leak; anything else non-zero is the test's own.
  set +e
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=no \
    --num-callers=30 --suppressions="$here/valgrind.supp" --gen-suppressions=all \
    --log-file="$logs/$name.log" "$exe" --gtest_brief=1 --gtest_filter="-$not_under_valgrind" \
    >"$logs/$name.out" 2>&1
  rc=$?
  set -e
  case $rc in
    0) verdict=clean ;;
    99) verdict="MEMORY ERRORS OR LEAKS (see $logs/$name.log)" ;;
    *) verdict="TEST FAILED under valgrind, status $rc (see $logs/$name.out)" ;;
  esac
  printf '%-40s %4ds  %s\n' "$name" $((SECONDS - t0)) "$verdict"
  [ $rc -eq 0 ] || failed+=("$name")
done
printf 'memcheck: %d binaries in %ds, %d failed\n' "${#binaries[@]}" $((SECONDS - start)) "${#failed[@]}"
[ ${#failed[@]} -eq 0 ] || { echo "memcheck: failed: ${failed[*]}" >&2; exit 1; }

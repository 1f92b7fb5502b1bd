#!/usr/bin/env bash
# Checks a systemd unit file with systemd-analyze verify. Exits 77 (skipped) when the tool is
# not installed; fails on any message about the unit itself.
set -euo pipefail
unit=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || status=$?
status=${status:-0}
printf '%s\n' "$out"
# Outside a booted systemd (containers, CI) verify also reports unrelated units of the host;
# only lines about this unit count.
name=$(basename "$unit")
if [ "$status" -ne 0 ] && grep -q -- "$name" <<<"$out"; then
  echo "systemd-analyze verify failed for $name" >&2
  exit 1
fi
if grep -q -- "$name" <<<"$out"; then
  echo "systemd-analyze verify reported problems for $name" >&2
  exit 1
fi
echo "$name verified"

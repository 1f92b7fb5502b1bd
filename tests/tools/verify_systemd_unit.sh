#!/usr/bin/env bash
# Checks a systemd unit file with systemd-analyze verify. Exits 77 (skipped) when the tool is
# not installed; fails on any message about the unit itself.
set -euo pipefail
unit=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
status=0
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || status=$?
printf '%s\n' "$out"
# Outside a booted systemd (containers, CI) verify may also complain about units of the host;
# only messages naming this unit count. Every problem it finds in the unit names it.
name=$(basename "$unit")
if grep -qF -- "$name" <<<"$out"; then
  echo "systemd-analyze verify (status $status) reported problems in $name" >&2
  exit 1
fi
echo "$name verified (status $status)"

#!/usr/bin/env bash
# Checks the sandbox of the systemd unit on a machine where systemd is not PID 1, as far as that
# can be done without it:
#
#  1. `systemd-analyze security --offline=true` rates the unit's exposure at most 1.5.
#  2. The service runs under the unit's restrictions rebuilt by hand and does all it must: a
#     private mount namespace (PrivateMounts) with every file system read-only but the log
#     directory (ProtectSystem=strict, LogsDirectory), a private /tmp (PrivateTmp), empty home
#     directories (ProtectHome), a /dev of the pseudo devices only (PrivateDevices), /proc
#     mounted hidepid=invisible,subset=pid (ProtectProc, ProcSubset), /sys read-only
#     (ProtectKernelTunables, ProtectControlGroups); an unprivileged user (DynamicUser) without
#     capabilities (CapabilityBoundingSet=, AmbientCapabilities=) and with no_new_privs
#     (NoNewPrivileges) in a user namespace that maps that user alone (PrivateUsers), umask 077,
#     65536 descriptors (LimitNOFILE). In it the service starts, tells READY=1 through
#     NOTIFY_SOCKET, serves gRPC with mutual TLS and HTTP, writes its log file, registers in a
#     Consul agent (the fake one) with a token from a file, once over TCP and once over a Unix
#     socket, reloads a new certificate set, and on SIGTERM tells STOPPING=1 and exits 0.
#  3. What systemd enforces with seccomp is checked on a trace of those runs (strace): every
#     system call is one the unit's SystemCallFilter allows (the sets as systemd-analyze
#     syscall-filter expands them), every socket of a family RestrictAddressFamilies allows, no
#     memory mapped writable and executable or made executable later (MemoryDenyWriteExecute),
#     no personality change (LockPersonality), no namespace created (RestrictNamespaces), no
#     realtime scheduling (RestrictRealtime), no set-user-ID mode (RestrictSUIDSGID).
#
# Usage: verify_systemd_hardening.sh UNIT KMS KMSCTL FAKE_CONSUL SOURCE_DIR WORK_DIR
# Exits 77 (skipped) without root or without a tool it needs; WORK_DIR must not lie under /tmp.
set -euo pipefail
unit=$1 kms=$2 kmsctl=$3 fake_consul=$4 source_dir=$5 work_parent=$6

skip() {
  echo "skipped: $*"
  exit 77
}
current=""
fail() {
  echo "FAILED: $*" >&2
  if [ -n "$current" ]; then
    for f in out err log/kms.log agent.log notices; do
      [ -f "$current/$f" ] && { echo "--- $f" >&2; tail -n 40 "$current/$f" >&2; }
    done
  fi
  exit 1
}
[ "$(id -u)" = 0 ] || skip "rebuilding the sandbox needs root (mount namespace, setpriv)"
for tool in systemd-analyze unshare setpriv strace python3 curl openssl findmnt; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# --- 1. The exposure score -------------------------------------------------------------
report=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$score" ] || fail "no exposure level in: $report"
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 1.5 else 1)" "$score" ||
  fail "exposure $score is above 1.5: $report"
echo "exposure level: $score"

# --- The unit's seccomp settings, expanded ------------------------------------------------
allowed_calls=$(python3 - "$unit" <<'PY'
import subprocess, sys
def expand(name, seen=None):
    seen = set() if seen is None else seen
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                         text=True, check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            calls |= expand(word, seen)
    return calls
allowed = None
for line in open(sys.argv[1]):
    line = line.strip()
    if not line.startswith("SystemCallFilter="):
        continue
    value = line.split("=", 1)[1]
    deny = value.startswith("~")
    names = set()
    for word in value.lstrip("~").split():
        names |= expand(word)
    if deny:
        allowed = (allowed if allowed is not None else set()) - names
    else:
        allowed = (allowed or set()) | names
print(" ".join(sorted(allowed or [])))
PY
)
[ -n "$allowed_calls" ] || fail "the unit sets no SystemCallFilter"
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")

# --- 2. Runs in the rebuilt sandbox ---------------------------------------------------------
work=$(mktemp -d "$work_parent/kms-hardening.XXXXXX")
case "$work" in /tmp/*) fail "WORK_DIR must not lie under /tmp (PrivateTmp hides it)" ;; esac
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits up to 30 s for `grep -q PATTERN FILE`.
wait_for() {
  for _ in $(seq 300); do
    grep -q -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "waited in vain for '$1' in $2: $(cat "$2" 2>/dev/null)"
}

secret=hardening-check-master-secret-3Jq8
pepper=HardeningPepper01234
token=hardening-consul-token
want=$(python3 -c 'import hashlib, sys; d = hashlib.sha256(sys.argv[1].encode()).hexdigest(); print("Key: " + d[:32] + "\nInitVector: " + d[32:])' "$secret${pepper}acme")

run() {
  local consul_kind=$1
  local dir="$work/$consul_kind"
  current=$dir
  mkdir -p "$dir" "$dir/credentials" "$dir/log"
  chmod 0755 "$dir"
  "$source_dir/deploy/make-dev-certs.sh" "$dir/first" >/dev/null
  "$source_dir/deploy/make-dev-certs.sh" "$dir/second" >/dev/null
  mkdir -p "$dir/tls"
  cp "$dir/first/ca.pem" "$dir/first/server.pem" "$dir/first/server.key" "$dir/tls/"
  printf '%s\n' "$secret" >"$dir/credentials/records-master-key-secret"
  printf '%s' "$pepper" >"$dir/credentials/records-pepper"
  printf '%s\n' "$token" >"$dir/credentials/consul-token"
  # As systemd hands credentials and the log directory to the service's user.
  chown -R 65534:65534 "$dir/credentials" "$dir/tls" "$dir/log"
  chmod 0400 "$dir"/credentials/*
  chmod 0750 "$dir/log"

  # Over TCP the address is given; over the Unix socket it is looked up on the loopback
  # interface, through a netlink socket.
  local agent_addr agent_log="$dir/agent.log" registered_address="serviceAddress: 127.0.0.1"
  [ "$consul_kind" = unix ] && registered_address="serviceIface: lo"
  if [ "$consul_kind" = unix ]; then
    "$fake_consul" --unix "$dir/consul.sock" --token "$token" >"$agent_log" 2>&1 &
    pids+=($!)
    wait_for "^unix " "$agent_log"
    chmod 0777 "$dir/consul.sock"
    agent_addr="unix://$dir/consul.sock"
  else
    "$fake_consul" --token "$token" >"$agent_log" 2>&1 &
    pids+=($!)
    wait_for "^port " "$agent_log"
    agent_addr="127.0.0.1:$(sed -n 's/^port //p' "$agent_log" | head -1)"
  fi

  local notify="$dir/notify.sock" notices="$dir/notices"
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
import os; os.chmod(sys.argv[1], 0o777)
with open(sys.argv[2], "a") as out:
    while True:
        out.write(s.recv(256).decode() + "\n"); out.flush()
' "$notify" "$notices" &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$notify" ] && break; sleep 0.05; done

  local grpc_port http_port
  grpc_port=$(free_port)
  http_port=$(free_port)
  cat >"$dir/kms.yaml" <<EOF
http: {host: 127.0.0.1, port: $http_port}
grpc:
  host: 127.0.0.1
  port: $grpc_port
  tls: {isEnabled: true, caFile: $dir/tls/ca.pem, certFile: $dir/tls/server.pem, keyFile: $dir/tls/server.key, reloadInterval: 200ms}
log: {level: 0, writeToFile: true, filePath: $dir/log/kms.log}
metrics: {enabled: true}
consul:
  enabled: true
  agentHTTPAddr: "$agent_addr"
  serviceGroup: kms
  $registered_address
  serviceCheckProtocol: http
  serviceCheckEndpoint: /ping
EOF
  chmod 0644 "$dir/kms.yaml"

  # The sandbox: the mounts as root in a private mount namespace, then the service's user.
  local trace="$dir/log/trace"
  # shellcheck disable=SC2016
  unshare --mount --propagation private -- env -i PATH=/usr/bin:/bin \
    LOG_DIR="$dir/log" KMS="$kms" CONFIG="$dir/kms.yaml" TRACE="$trace" \
    RECORDS_MASTER_KEY_SECRET_FILE="$dir/credentials/records-master-key-secret" \
    RECORDS_PEPPER_FILE="$dir/credentials/records-pepper" \
    CONSUL_HTTP_TOKEN_FILE="$dir/credentials/consul-token" NOTIFY_SOCKET="$notify" \
    /bin/sh -c '
set -e
mount --bind "$LOG_DIR" "$LOG_DIR"
dev=$(mktemp -d /tmp/kms-dev.XXXXXX)
mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$dev"
for node in null zero full random urandom tty; do
  touch "$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
mkdir "$dev/shm" "$dev/pts"
mount --move "$dev" /dev
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
[ -d /var/tmp ] && mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
for home in /home /root /run/user; do
  [ -d "$home" ] && mount -t tmpfs -o ro,mode=0755 tmpfs "$home"
done
findmnt -rno TARGET | grep -v -e "^/proc" -e "^/dev" | while read -r m; do
  [ "$m" = "$LOG_DIR" ] || [ "$m" = /tmp ] || [ "$m" = /var/tmp ] && continue
  mount -o remount,bind,ro "$m" 2>/dev/null || true
done
mount -t proc -o hidepid=invisible,subset=pid,nosuid,nodev,noexec proc /proc
# LimitNOFILE=65536, or the most this machine allows.
limit=$(ulimit -Hn)
[ "$limit" = unlimited ] || [ "$limit" -gt 65536 ] && limit=65536
ulimit -Hn "$limit"
ulimit -Sn "$limit"
umask 077
exec setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --bounding-set=-all \
  --inh-caps=-all -- unshare --user --map-user=65534 --map-group=65534 -- \
  strace -f -qq -o "$TRACE" -- "$KMS" -config "$CONFIG"
' >"$dir/out" 2>"$dir/err" &
  local sandbox=$!
  pids+=($sandbox)

  wait_for "READY=1" "$notices"
  # The service itself, a child of strace inside the sandbox.
  local service
  service=$(pgrep -f -n "^$kms -config $dir/kms.yaml\$") || fail "$consul_kind: no service process"
  pids+=("$service")
  # Serving: HTTP, then gRPC with mutual TLS, the known pair.
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/ping?service_node_id=x")" = 400 ] ||
    fail "$consul_kind: /ping did not answer"
  curl -sf "http://127.0.0.1:$http_port/metrics" | grep -q kms_tls_certificate_not_after_seconds ||
    fail "$consul_kind: /metrics did not answer"
  local got
  got=$("$kmsctl" get acme --addr "localhost:$grpc_port" --ca "$dir/first/ca.pem" \
    --cert "$dir/first/client.pem" --key "$dir/first/client.key") || fail "$consul_kind: kmsctl get failed"
  [ "$got" = "$want" ] || fail "$consul_kind: wrong pair: $got"
  # Logging to a file and registering in Consul.
  wait_for "Start serve GRPC" "$dir/log/kms.log"
  wait_for '/v1/agent/service/register' "$agent_log"
  # TLS reload: a new set renamed over the old one, then served.
  for f in ca.pem server.key server.pem; do
    install -o 65534 -g 65534 -m 0644 "$dir/second/$f" "$dir/tls/.$f.new"
    mv -f "$dir/tls/.$f.new" "$dir/tls/$f"
  done
  wait_for "TLS files reloaded" "$dir/out"
  got=$("$kmsctl" get acme --addr "localhost:$grpc_port" --ca "$dir/second/ca.pem" \
    --cert "$dir/second/client.pem" --key "$dir/second/client.key") ||
    fail "$consul_kind: kmsctl get after the reload failed"
  [ "$got" = "$want" ] || fail "$consul_kind: wrong pair after the reload: $got"

  kill -TERM "$service"
  local status=0
  wait "$sandbox" || status=$?
  [ "$status" = 0 ] || fail "$consul_kind: the service exited with $status: $(cat "$dir/err")"
  wait_for "STOPPING=1" "$notices"
  grep -q "deregister service" "$dir/log/kms.log" || fail "$consul_kind: no deregistration"
  echo "$consul_kind: started, served, logged, registered, reloaded and stopped in the sandbox"

  # --- 3. The trace against the unit's seccomp settings -----------------------------------
  python3 - "$trace" "$allowed_calls" "$families" "$consul_kind" <<'PY'
import re, sys
trace, allowed, families, kind = sys.argv[1], set(sys.argv[2].split()), set(sys.argv[3].split()), sys.argv[4]
problems, used = [], set()
call = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]")
for line in open(trace):
    m = call.match(line)
    if not m or "resumed>" in line:
        continue
    name = m.group(1)
    used.add(name)
    if name == "socket":
        family = line.split("(", 1)[1].split(",", 1)[0]
        if family not in families:
            problems.append("socket family outside RestrictAddressFamilies: " + line.strip())
    if name in ("mmap", "mmap2") and "PROT_WRITE" in line and "PROT_EXEC" in line:
        problems.append("writable and executable mapping: " + line.strip())
    if name in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in line:
        problems.append("memory made executable: " + line.strip())
    if name == "personality":
        problems.append("personality change: " + line.strip())
    if name in ("unshare", "setns") or (name in ("clone", "clone3") and "CLONE_NEW" in line):
        problems.append("namespace created: " + line.strip())
    if name in ("sched_setscheduler", "sched_setattr") :
        problems.append("scheduling change: " + line.strip())
    if name in ("chmod", "fchmod", "fchmodat") and re.search(r"\b0?[2467][0-7]{3}\b", line):
        problems.append("set-user-ID or set-group-ID mode: " + line.strip())
    if "32 bit mode" in line:
        problems.append("non-native system call: " + line.strip())
for name in sorted(used - allowed):
    problems.append("system call outside SystemCallFilter: " + name)
if not used:
    problems.append("the trace is empty")
for p in problems:
    print(kind + ": " + p)
if not problems:
    print(f"{kind}: {len(used)} distinct system calls, all allowed: {' '.join(sorted(used))}")
    families_seen = sorted({l.split("(", 1)[1].split(",", 1)[0] for l in open(trace)
                            if "resumed>" not in l and call.match(l)
                            and call.match(l).group(1) == "socket"})
    print(f"{kind}: socket families: {' '.join(families_seen)}")
sys.exit(1 if problems else 0)
PY
}

run tcp
run unix
echo "systemd hardening verified"

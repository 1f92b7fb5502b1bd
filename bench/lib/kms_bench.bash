# Helpers shared by the key service's load scripts (bench/*.sh, scripts/soak.sh); sourced,
# never run. Servers are started on 127.0.0.1 with free ports and stopped by their own pid.
#
# The master secret and pepper below are public benchmark values, never a deployment's: every
# key derived from them is public. They are written to the server's config file only (mode 600
# in a private temp dir) and never printed.
KB_SECRET=bench-records-master-secret-0001
KB_PEPPER=BenchPepperABCDEF123
# shellcheck disable=SC2034  # read by the scripts that source this file
KB_ORG=org-123

# Names the calling script in the messages of the kb_ helpers (kb_script) and sets build_dir
# to BUILD_DIR and kms to the service binary built there.
#   kb_init SCRIPT BUILD_DIR
kb_init() {
  kb_script=$1
  build_dir=$2
  # shellcheck disable=SC2034  # read by the scripts that call this
  kms="$build_dir/cmd/kms/kms"
}

# Fails with status 2 unless VALUE is a whole number from LO to HI.
#   kb_check_range SCRIPT NAME VALUE LO HI
kb_check_range() {
  local script=$1 name=$2 value=$3 lo=$4 hi=$5
  [[ $value =~ ^[0-9]+$ && $value -ge $lo && $value -le $hi ]] ||
    { echo "$script: $name must be $lo..$hi" >&2; exit 2; }
}

# Prints the environment variable ENV (DEFAULT when unset or empty) once it has passed
# kb_check_range from LO to HI; in an assignment, its failure ends the script with status 2.
#   VAR=$(kb_setting ENV DEFAULT LO HI)
kb_setting() {
  local value=${!1:-$2}
  kb_check_range "$kb_script" "$1" "$value" "$3" "$4"
  echo "$value"
}

# Sets `seconds` per measured run (PREFIX_SECONDS, default 5, 1..600) and `rounds` of an
# interleaved comparison (PREFIX_ROUNDS, default 3, 1..20) through kb_setting.
#   kb_round_settings PREFIX
# shellcheck disable=SC2034  # read by the scripts that call this
kb_round_settings() {
  seconds=$(kb_setting "$1_SECONDS" 5 1 600)
  rounds=$(kb_setting "$1_ROUNDS" 3 1 20)
}

# Sets server_cpu and client_cpu to the kb_pin prefixes that put a server on core 1 and its
# load client on core 0.
# shellcheck disable=SC2034  # read by the scripts that call this
kb_pin_server_and_client() {
  server_cpu=$(kb_pin 1)
  client_cpu=$(kb_pin 0)
}

# Fails with status 1 unless every BINARY has been built.
#   kb_need_built BINARY...
kb_need_built() {
  local b
  for b in "$@"; do
    [ -x "$b" ] || { echo "$kb_script: $b is not built" >&2; exit 1; }
  done
}

# Ends the script with status 0 when h2load is not installed: the run is skipped, not failed.
kb_skip_without_h2load() {
  if ! command -v h2load >/dev/null; then
    echo "$kb_script: h2load not installed (package nghttp2-client); skipped"
    exit 0
  fi
}

# Makes the private work dir `work` and arranges that, on exit, every server whose pid was
# added to `pids` is stopped and the dir removed.
kb_setup_workdir() {
  work=$(mktemp -d)
  pids=()
  trap kb_cleanup EXIT
}
kb_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# A TCP port that was free a moment ago on 127.0.0.1.
kb_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# "taskset -c CPU" when the machine has two cores or more, else nothing: the server gets core 1
# and the load client core 0, so calls/s is "calls per server core".
kb_pin() {
  if [ "$(nproc)" -ge 2 ]; then echo "taskset -c $1"; fi
}

# Writes a kms config: gRPC on 127.0.0.1:GRPC_PORT, HTTP on HTTP_PORT, warnings only, no Consul;
# with TLS_DIR, mutual TLS from TLS_DIR/{ca.pem,server.pem,server.key}.
#   kb_write_config FILE GRPC_PORT HTTP_PORT [TLS_DIR]
kb_write_config() {
  local file=$1 grpc_port=$2 http_port=$3 tls_dir=${4:-}
  (
    umask 077
    cat >"$file" <<YAML
recordsMasterKeySecret: $KB_SECRET
recordsPepper: $KB_PEPPER
grpc:
  host: 127.0.0.1
  port: $grpc_port
YAML
    if [ -n "$tls_dir" ]; then
      cat >>"$file" <<YAML
  tls:
    isEnabled: true
    caFile: $tls_dir/ca.pem
    certFile: $tls_dir/server.pem
    keyFile: $tls_dir/server.key
YAML
    fi
    cat >>"$file" <<YAML
http:
  host: 127.0.0.1
  port: $http_port
log:
  level: 1
consul:
  enabled: false
YAML
  )
}

# Starts BINARY (kms) on CONFIG in the background without the environment variables that would
# override the file, so the file alone decides; standard output to OUT, standard error to ERR
# (to OUT when not given). CPU is a command prefix such as kb_pin prints, or "". Adds the server
# to `pids` and sets `started_pid`.
#   kb_start_kms BINARY CONFIG CPU OUT [ERR]
kb_start_kms() {
  local binary=$1 config=$2 cpu=$3 out=$4 err=${5:-}
  (
    unset RECORDS_MASTER_KEY_SECRET RECORDS_PEPPER HTTP_HOST HTTP_PORT GRPC_HOST GRPC_PORT \
      CONSUL_ENABLED CONSUL_AGENT_HTTP_ADDR CONSUL_TOKEN METRICS_ENABLED
    if [ -n "$err" ]; then exec 2>"$err"; else exec 2>&1; fi
    # shellcheck disable=SC2086  # CPU is a command prefix or nothing
    exec $cpu "$binary" -config "$config"
  ) >"$out" &
  started_pid=$!
  pids+=("$started_pid")
}

# Serves kms the usual way: writes $work/NAME.yaml (kb_write_config, a free HTTP port, mutual
# TLS with TLS_DIR), starts BINARY on it behind CPU with its output in $work/NAME.log, and waits
# until it listens on GRPC_PORT. Sets `started_pid`.
#   kb_serve_kms BINARY CPU NAME GRPC_PORT [TLS_DIR]
kb_serve_kms() {
  local binary=$1 cpu=$2 name=$3 grpc_port=$4 tls_dir=${5:-}
  kb_write_config "$work/$name.yaml" "$grpc_port" "$(kb_free_port)" "$tls_dir"
  kb_start_kms "$binary" "$work/$name.yaml" "$cpu" "$work/$name.log"
  kb_wait_port "$started_pid" "$grpc_port" "$work/$name.log"
}

# Starts COMMAND behind the command prefix CPU (what kb_pin prints, or "") in the background
# with its standard output and error in LOG, adds it to `pids` and sets `started_pid`; then
# waits up to TRIES tenths of a second for LOG to hold a line that the sed script SCRIPT prints,
# and sets `started_line` to what it printed. Returns 0 once that line came, 1 when the server
# exited first, 2 when the time ran out.
#   kb_start_announcing CPU LOG SCRIPT TRIES COMMAND...
kb_start_announcing() {
  local cpu=$1 log=$2 script=$3 tries=$4
  shift 4
  # shellcheck disable=SC2086  # CPU is a command prefix or nothing
  $cpu "$@" >"$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  started_line=""
  for _ in $(seq "$tries"); do
    started_line=$(sed -n "$script" "$log")
    [ -n "$started_line" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 2
}

# Waits (at most 10 s) until 127.0.0.1:PORT accepts TCP while PID lives.
#   kb_wait_port PID PORT LOG
kb_wait_port() {
  local pid=$1 port=$2 log=$3
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "server (pid $pid) exited before listening:" >&2
      cat "$log" >&2
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "server (pid $pid) not listening on port $port after 10 s" >&2
  return 1
}

# Prints "KEY IV": SHA-256 of secret, pepper and organization, split in two 16-byte halves.
#   kb_expected_pair ORG
kb_expected_pair() {
  local d
  d=$(printf '%s%s%s' "$KB_SECRET" "$KB_PEPPER" "$1" | openssl dgst -sha256 -r | cut -c1-64)
  echo "${d:0:32} ${d:32:32}"
}

# Makes a CA, a server certificate for 127.0.0.1/localhost and a client certificate (EC P-256,
# valid two days) in DIR with the openssl command-line tool.
#   kb_make_certs DIR
kb_make_certs() {
  local d=$1
  (
    set -e
    umask 077
    cd "$d"
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
      -subj "/CN=kms bench CA" -days 2 -out ca.pem \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    for who in server client; do
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$who.key" \
        -subj "/CN=kms bench $who" -out "$who.csr"
      openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$who.ext" -out "$who.pem"
    done
  ) >/dev/null 2>&1
}

# CPU seconds (utime + stime) used so far by PID.
kb_cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# CPU seconds (user + system) of a shell's finished children, from what `times` printed into
# FILE. Run `times >FILE` in the measuring shell itself (not in a command substitution, which
# would report its own subshell's children), then `kb_times_cpu FILE`.
kb_times_cpu() {
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}

# Median of the numbers on stdin (one per line); "-" when there are none.
kb_median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
                                       else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Writes to FILE the framed GetRecordsMasterKeyRequest{OrganizationID: "org-123"} (KB_ORG) that
# the h2load runs send. Every OK reply to it carries one message of KB_REPLY_BYTES (the 5-byte
# prefix, Key and InitVector of 32 hex characters each, tagged), an error reply none.
#   kb_write_request FILE
KB_REPLY_BYTES=73
kb_write_request() {
  printf '\x00\x00\x00\x00\x09\x0a\x07org-123' >"$1"
}

# h2load's GetRecordsMasterKey load on 127.0.0.1:PORT for SECONDS, CONNS connections x STREAMS
# streams sending the request in REQUEST (kb_write_request), behind the command prefix CPU
# (what kb_pin prints, or "").
#   kb_h2load CPU CONNS STREAMS PORT SECONDS REQUEST
kb_h2load() {
  # shellcheck disable=SC2086  # CPU is a command prefix or nothing
  $1 h2load -t 1 -c "$2" -m "$3" -D "$5" -d "$6" \
    -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:$4/kms.KmsService/GetRecordsMasterKey"
}

# Reads an h2load output of kb_h2load on stdin and prints "SECONDS GOOD ERRORS": how long it
# ran, the OK replies that carried their message, and every failed, errored, timed-out or
# unfinished request plus every reply without a message (a gRPC error); with INFLIGHT streams
# (0: not checked), a data surplus beyond one message per stream counts one error more, as
# replies of another size. "0 0 -1" when the output lacks the figures.
#   kb_h2load_tally INFLIGHT
kb_h2load_tally() {
  awk -v fl="$KB_REPLY_BYTES" -v inflight="$1" '
    /finished in/ { s = $3; if (s ~ /ms,?$/) { sub(/ms,?/, "", s); s /= 1000 } else sub(/s,?/, "", s) }
    /^requests:/ { done = $6; ok = $8; failed = $10; errored = $12; timeout = $14 }
    /^traffic:/ { if (match($0, /\([0-9]+\) data/)) { data = substr($0, RSTART + 1, RLENGTH); sub(/\).*/, "", data) } }
    END {
      if (ok == "" || data == "") { print 0, 0, -1; exit }
      # Replies still in flight at the stop may have brought data without being counted:
      # up to one frame per stream is normal; a shortfall is that many replies without a
      # message, i.e. gRPC errors.
      surplus = data - ok * fl
      grpc_fail = surplus >= 0 ? 0 : int((-surplus + fl - 1) / fl)
      bad_size = inflight > 0 && surplus > inflight * fl ? 1 : 0
      print s + 0, ok - grpc_fail, (done - ok) + failed + errored + timeout + grpc_fail + bad_size
    }'
}

# The median over rounds of column C of run A divided by that of run B, from a runs FILE of
# "NAME ROUND value..." lines.
#   kb_ratio FILE A B C
kb_ratio() {
  awk -v a="$2" -v b="$3" -v c="$4" '{ v[$2, $1] = $c; r[$2] = 1 }
    END { for (k in r) if (v[k, b] > 0) print v[k, a] / v[k, b] }' "$1" | kb_median
}

# The median over rounds of column C of run NAME, from a runs FILE as for kb_ratio.
#   kb_column_median FILE NAME C
kb_column_median() {
  awk -v n="$2" -v c="$3" '$1 == n { print $c }' "$1" | kb_median
}

# The value of KEY in a grpc_load "result k=v ..." line.
kb_field() {
  tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"
}

#!/usr/bin/env bash
# Creates a throw-away certificate authority, a server certificate and a client certificate
# for trying kms with mutual TLS on one machine. DEVELOPMENT ONLY: the CA key sits next to the
# certificates, unprotected.
#
# Usage: deploy/make-dev-certs.sh [DIR]     (default: ./dev-certs)
#
# Writes into DIR (created if missing; existing certificates are never overwritten):
#   ca.pem, ca.key          the development CA (trusted by the server for clients, and by
#                           kmsctl for the server)
#   server.pem, server.key  the server certificate for localhost, 127.0.0.1 and ::1
#   client.pem, client.key  a client certificate (CN kms-dev-client)
# Keys are EC P-256, certificates valid for 90 days, every file readable by the owner only.
set -euo pipefail

if [ "$#" -gt 1 ] || [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  [ "$#" -gt 1 ] && exit 2
  exit 0
fi
dir=${1:-dev-certs}
command -v openssl >/dev/null || { echo "make-dev-certs.sh: openssl not found" >&2; exit 1; }

umask 077
mkdir -p -- "$dir"
for f in ca.pem ca.key server.pem server.key client.pem client.key; do
  if [ -e "$dir/$f" ]; then
    echo "make-dev-certs.sh: $dir/$f exists; remove the old files or pick another directory" >&2
    exit 1
  fi
done
work=$(mktemp -d "$dir/.make-dev-certs.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

days=90
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
serial() { echo "0x$(openssl rand -hex 16)"; }

# The CA.
newkey "$work/ca.key"
openssl req -x509 -new -key "$work/ca.key" -out "$work/ca.pem" -days "$days" \
  -subj "/CN=kms development CA" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash"

# issue NAME CN EXTENSIONS: a key and a certificate signed by the CA.
issue() {
  local name=$1 cn=$2 ext=$3
  newkey "$work/$name.key"
  openssl req -new -key "$work/$name.key" -out "$work/$name.csr" -subj "/CN=$cn"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "authorityKeyIdentifier=keyid" "$ext" >"$work/$name.ext"
  openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -set_serial "$(serial)" -days "$days" -extfile "$work/$name.ext" -out "$work/$name.pem" \
    2>/dev/null
}
issue server localhost "extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
issue client kms-dev-client "extendedKeyUsage=clientAuth"

for f in ca.pem ca.key server.pem server.key client.pem client.key; do
  mv -- "$work/$f" "$dir/$f"
done
echo "development CA, server and client certificates written to $dir (valid $days days)"

#!/usr/bin/env bash
# Creates a throw-away test CA and a server certificate for 127.0.0.1 and localhost, for tests that
# need TLS against the local alert server. Usage: make-test-ca.sh DIR
# Writes into DIR: ca.pem (the CA certificate to trust), ca.key, server.pem (server certificate
# followed by the CA certificate), server.key. Keys are unencrypted and for tests only.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=quorvane test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout ca.key -out ca.pem 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null

cat > server.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server-leaf.pem 2>/dev/null
cat server-leaf.pem ca.pem > server.pem
rm -f server.csr server.ext server-leaf.pem ca.srl
chmod 644 ca.pem server.pem
echo "test CA written to $dir: ca.pem server.pem server.key"

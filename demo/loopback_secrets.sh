#!/usr/bin/env bash
# Makes, once, what a loopback profile of the launcher needs: a signing key for engine bundles
# (signing.key, public.hex) and a certificate authority for the loopback update server (ca.pem,
# ca.key) with a server certificate for 127.0.0.1 (server.pem, server.key). These are throwaway
# secrets for this machine: they live in the build directory and are never committed.
#   demo/loopback_secrets.sh OUT_DIR MORVANE_BUNDLE_TOOL
set -euo pipefail
out=$1
bundle_tool=$2

mkdir -p "$out"
chmod 700 "$out"
cd "$out"

if [ ! -s signing.key ]; then
  "$bundle_tool" keygen --out signing.key >/dev/null
fi
# The raw public key is the last 32 bytes of its DER form.
openssl pkey -in signing.key -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n' \
  > public.hex.new
mv public.hex.new public.hex

if [ ! -s ca.pem ] || [ ! -s ca.key ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 3650 \
    -keyout ca.key -out ca.pem -subj "/CN=Morvane loopback CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  rm -f server.pem server.key
fi
if [ ! -s server.pem ] || [ ! -s server.key ]; then
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
    -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -sha256 \
    -extfile server.ext -out server.pem 2>/dev/null
  rm -f server.csr server.ext ca.srl
fi
chmod 600 signing.key ca.key server.key

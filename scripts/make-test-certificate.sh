#!/usr/bin/env bash
# Makes a throw-away code-signing certificate for tests: a root CA and a
# code-signing leaf issued by it, valid for two days, with fresh keys. Nothing
# trusts it but a check that is given root.pem (`osslsigncode verify -CAfile`).
#
# usage: scripts/make-test-certificate.sh [--tsa] DIR [NAME]
# Writes into DIR (made if missing; files readable by the owner only):
#   root.pem     the root's certificate, to verify against
#   signer.p12   the leaf's key and certificate with the root, as PKCS#12
#   password     the PKCS#12 file's random password (no line feed)
# and with --tsa a time-stamping leaf of the same root for `openssl ts`:
#   tsa.pem, tsa.key, tsa.cnf (its configuration)
# The other keys and intermediate files are removed.
set -euo pipefail

usage="usage: make-test-certificate.sh [--tsa] DIR [NAME]"
tsa=0
if [ "${1:-}" = --tsa ]; then tsa=1; shift; fi
dir=${1:?$usage}
name=${2:-VELMO test signer}
command -v openssl >/dev/null || { echo "make-test-certificate: openssl is missing (apt-get install openssl)" >&2; exit 1; }

umask 077
mkdir -p "$dir"
cd "$dir"
rm -f root.pem signer.p12 password tsa.pem tsa.key tsa.cnf tsa.serial
trap 'rm -f root.key signer.key signer.csr signer.pem tsa.csr openssl.cnf' EXIT

cat >openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa_leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

serial() { echo "0x$(openssl rand -hex 12)"; }

openssl req -config openssl.cnf -x509 -newkey rsa:2048 -noenc -keyout root.key -out root.pem -days 2 \
  -set_serial "$(serial)" -subj "/CN=$name root (throw-away)" -extensions root 2>/dev/null
openssl req -config openssl.cnf -new -newkey rsa:2048 -noenc -keyout signer.key -out signer.csr \
  -subj "/CN=$name/O=$name" 2>/dev/null
openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial "$(serial)" -days 2 \
  -extfile openssl.cnf -extensions leaf -out signer.pem 2>/dev/null
openssl rand -hex 16 | tr -d '\n' >password
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile root.pem -name "$name" \
  -passout file:password -out signer.p12

if [ "$tsa" = 1 ]; then
  openssl req -config openssl.cnf -new -newkey rsa:2048 -noenc -keyout tsa.key -out tsa.csr \
    -subj "/CN=$name time stamps" 2>/dev/null
  openssl x509 -req -in tsa.csr -CA root.pem -CAkey root.key -set_serial "$(serial)" -days 2 \
    -extfile openssl.cnf -extensions tsa_leaf -out tsa.pem 2>/dev/null
  echo 01 >tsa.serial
  cat >tsa.cnf <<CNF
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = $PWD/tsa.serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
fi

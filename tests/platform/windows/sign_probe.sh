#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Signs a copy of a Windows program (Authenticode) for the code-signature suite, on the build
# machine: a test CA (ca.der, which the suite makes a trusted root of its Wine prefix), a
# code-signing certificate from it, and a second CA that nobody trusts with a signer of its own.
#   sign_probe.sh PROGRAM OUTDIR   ->  OUTDIR/{ca.der,signed.exe,untrusted.exe}
set -euo pipefail
program=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

make_chain() {  # make_chain NAME -> $work/NAME-ca.pem, $work/NAME-signer.{pem,key}
  local name=$1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$name-ca.key" -out "$work/$name-ca.pem" -days 3650 \
    -subj "/CN=Morvik $name test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$work/$name-signer.key" -out "$work/$name-signer.csr" \
    -subj "/CN=Morvik $name test publisher" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$work/ext"
  openssl x509 -req -in "$work/$name-signer.csr" -CA "$work/$name-ca.pem" -CAkey "$work/$name-ca.key" \
    -CAcreateserial -days 3650 -extfile "$work/ext" -out "$work/$name-signer.pem" 2>/dev/null
}

make_chain trusted
make_chain untrusted
openssl x509 -in "$work/trusted-ca.pem" -outform DER -out "$out/ca.der"
for name in trusted untrusted; do
  target="$out/$name.exe"
  [ "$name" = trusted ] && target="$out/signed.exe"
  rm -f "$target"
  osslsigncode sign -certs "$work/$name-signer.pem" -key "$work/$name-signer.key" -h sha256 \
    -n "Morvik test" -in "$program" -out "$target" >/dev/null
done

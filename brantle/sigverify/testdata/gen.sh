#!/usr/bin/env bash
# Makes the signature vectors of command_data_verifier_test.cc with the openssl command line.
# Run from this folder; the outputs are committed so the tests need no openssl at run time.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ca_ext="basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,digitalSignature"
printf '%s\n' "$ca_ext" >"$tmp/ca.ext"
printf 'basicConstraints=critical,CA:FALSE\n' >"$tmp/leaf.ext"

key() { # key FILE KIND
  case $2 in
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null ;;
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null ;;
    ed25519) openssl genpkey -algorithm ED25519 -out "$1" ;;
    dsa)
      openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out "$tmp/dsa.param"
      openssl genpkey -paramfile "$tmp/dsa.param" -out "$1" ;;
  esac
}
issue() { # issue NAME KIND CN ISSUER EXT
  key "$tmp/$1.key" "$2"
  openssl req -new -key "$tmp/$1.key" -subj "/CN=$3" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$4.crt" -CAkey "$4.key" -CAcreateserial -days 36500 \
    -extfile "$tmp/$5.ext" -out "$1.crt" 2>/dev/null
  cp "$tmp/$1.key" "$1.key"
}

key root.key ec
openssl req -x509 -new -key root.key -subj "/CN=Test Root" -days 36500 \
  -addext "basicConstraints=critical,CA:TRUE" -out root.crt
issue signer_ec ec "Script Signer EC" root ca
issue signer_rsa rsa "Script Signer RSA" root ca
issue other_ec ec "Other Signer" root ca
issue signer_dsa dsa "Script Signer DSA" root ca
issue signer_ed25519 ed25519 "Script Signer Ed25519" root ca
issue host ec "0123456789abcdef0123456789abcdef" root leaf

checksum=$(printf 'echo hello' | openssl dgst -sha256 -r | cut -d' ' -f1)
expiry=1800000000
printf '%s' "$checksum" >checksum.txt
printf '%s' "$expiry" >expiry.txt
sign() { # sign OUT KEY JSON
  printf '%s' "$3" | openssl base64 -A >"$tmp/msg"
  openssl dgst -sha256 -sign "$2" -out "$tmp/sig" "$tmp/msg"
  openssl base64 -A -in "$tmp/sig" >"$1"
}
canonical="{\"sha256Checksum\":\"$checksum\",\"expiry\":$expiry}"
sign ec_valid.sig signer_ec.key "$canonical"
sign rsa_valid.sig signer_rsa.key "$canonical"
sign other_ec.sig other_ec.key "$canonical"
sign ec_key_order.sig signer_ec.key "{\"expiry\":$expiry,\"sha256Checksum\":\"$checksum\"}"
sign ec_spaced.sig signer_ec.key "{\"sha256Checksum\": \"$checksum\", \"expiry\": $expiry}"
sign rsa_key_order.sig signer_rsa.key "{\"expiry\":$expiry,\"sha256Checksum\":\"$checksum\"}"
sign dsa_valid.sig signer_dsa.key "$canonical"
rm -f root.srl ./*.key

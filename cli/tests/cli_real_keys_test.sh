#!/usr/bin/env bash
# The g16 command over real keys made by another tool, from the optional shared
# material: cli_real_keys_test.sh <g16 binary> <shared dir>
# Exits 77 (skipped) when they are absent, or fails where G16_REQUIRE_SHARED=1.
G16=$1
SHARED=$2
source "$(dirname "$0")/checks.sh"

need_shared "$SHARED"/fixtures/legacy-keys/{small-9,mixer-728}/{proving_key,verification_key,witness,proof,public}.json

# Their proofs verify and a changed signal does not; a new proof of small-9
# verifies and carries the same public signals.
for k in small-9 mixer-728; do
  F=$SHARED/fixtures/legacy-keys/$k
  expect 0 "^proof is valid$" "$G16" verify "$F/verification_key.json" "$F/public.json" "$F/proof.json"
  sed -E 's/"[0-9]+"/"12345"/' "$F/public.json" >"$T/$k-public.json"
  expect 1 "^proof is invalid$" "$G16" verify "$F/verification_key.json" "$T/$k-public.json" "$F/proof.json"
done
F=$SHARED/fixtures/legacy-keys/small-9
expect 0 "" "$G16" prove --quiet "$F/proving_key.json" "$F/witness.json" "$T/s9-proof.json" "$T/s9-public.json"
expect 0 "" "$G16" verify "$F/verification_key.json" "$T/s9-public.json" "$T/s9-proof.json"
cmp -s "$F/public.json" "$T/s9-public.json" || {
  # same signals; the file format may differ in spacing only
  [ "$(tr -d ' \n' <"$F/public.json")" = "$(tr -d ' \n' <"$T/s9-public.json")" ] ||
    { echo "FAIL: small-9 public signals differ"; failures=$((failures + 1)); }
}

finish "real key"

#!/usr/bin/env bash
# Phase 2 from the command line against the JS tool's ceremony:
# ceremony_zkey_test.sh <g16 binary> <shared dir> (exit 77, skipped, when the
# fixtures are absent, or a failure where G16_REQUIRE_SHARED=1).
G16=$1
SHARED=$2
source "$(dirname "$0")/checks.sh"
q=--quiet
C=$SHARED/fixtures/ceremony
W=$SHARED/fixtures/circom/small
need_shared "$C"/{circuit.r1cs,pot12_final.ptau,pot12_beacon.ptau,pot12_other_final.ptau,small_0000.zkey,small_0001.zkey,small_final.zkey} \
  "$W"/{witness.wtns,witness.json}
H=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f

same() {  # same A B WHAT
  cmp -s "$1" "$2" || { echo "FAIL: $3 ($1 vs $2)"; failures=$((failures + 1)); }
}
absent() {  # absent FILE WHAT
  [ ! -e "$1" ] || { echo "FAIL: $2 left $1"; failures=$((failures + 1)); }
}

# The deterministic steps give the JS tool's bytes, with its argument spellings.
expect 0 "" "$G16" zkey new $q "$C/circuit.r1cs" "$C/pot12_final.ptau" "$T/k0.zkey"
same "$T/k0.zkey" "$C/small_0000.zkey" "zkey new"
expect 0 "5f4301a6 6ef11c54" "$G16" zkey beacon $q "$C/small_0001.zkey" "$T/final.zkey" $H 10 -n="final beacon"
same "$T/final.zkey" "$C/small_final.zkey" "zkey beacon"

# Verify: the JS tool's keys, and the key of another ceremony by its reason.
for k in small_0000 small_0001 small_final; do
  expect 0 "ZKey Ok!" "$G16" zkey verify $q "$C/circuit.r1cs" "$C/pot12_final.ptau" "$C/$k.zkey"
done
LAST=1 expect 1 "INVALID: alpha1 differs" "$G16" zkey verify $q "$C/circuit.r1cs" "$C/pot12_other_final.ptau" "$C/small_final.zkey"
expect_error "$C/pot12_beacon.ptau" "$G16" zkey verify $q "$C/circuit.r1cs" "$C/pot12_beacon.ptau" "$C/small_final.zkey"

# A whole phase 2 of our own: new, two contributions, a beacon; it verifies,
# proves and the proof verifies under its exported key.
expect 0 "" "$G16" zkey contribute $q "$T/k0.zkey" "$T/k1.zkey" -n="first" -e="some entropy"
expect 0 "Contribution Hash:" "$G16" zkey contribute $q "$T/k1.zkey" "$T/k2.zkey" --name second
expect 0 "" "$G16" zkey beacon $q "$T/k2.zkey" "$T/kf.zkey" $H 10
expect 0 "contribution #2 second:" "$G16" zkey verify $q "$C/circuit.r1cs" "$C/pot12_final.ptau" "$T/kf.zkey"
expect 0 "# of Variables: 587" "$G16" zkey info "$T/kf.zkey"
expect 0 "" "$G16" export vk $q "$T/kf.zkey" "$T/vk.json"
expect 0 "" "$G16" prove $q "$T/kf.zkey" "$W/witness.wtns" "$T/proof.json" "$T/public.json"
expect 0 "^proof is valid$" "$G16" verify "$T/vk.json" "$T/public.json" "$T/proof.json"

# What the JS tool reports as success and does nothing: an error and no file here.
expect_error 0x01 "$G16" zkey beacon $q "$T/k2.zkey" "$T/bad.zkey" 0x01 10
expect_error 123 "$G16" zkey beacon $q "$T/k2.zkey" "$T/bad.zkey" 123 10
expect_error 64 "$G16" zkey beacon $q "$T/k2.zkey" "$T/bad.zkey" $H 64
expect_error "$C/pot12_beacon.ptau" "$G16" zkey new $q "$C/circuit.r1cs" "$C/pot12_beacon.ptau" "$T/bad.zkey"
absent "$T/bad.zkey" "a refused step"
# A truncated key is an error, not a verdict.
head -c 200000 "$C/small_final.zkey" >"$T/cut.zkey"
expect_error "$T/cut.zkey" "$G16" zkey verify $q "$C/circuit.r1cs" "$C/pot12_final.ptau" "$T/cut.zkey"
expect_error "$T/cut.zkey" "$G16" zkey contribute $q "$T/cut.zkey" "$T/bad.zkey"
absent "$T/bad.zkey" "a contribution to a truncated key"

# r1cs info and wtns check: a witness with one value changed breaks a constraint.
expect 0 "# of Constraints: 584" "$G16" r1cs info "$C/circuit.r1cs"
expect 0 "satisfies all 584 constraints" "$G16" wtns check $q "$C/circuit.r1cs" "$W/witness.wtns"
expect 0 "satisfies" "$G16" wtns check $q "$C/circuit.r1cs" "$W/witness.json"
sed '5s/"5"/"6"/' "$W/witness.json" >"$T/bad-witness.json"
expect 1 "constraint [0-9]+ of .* does not hold" "$G16" wtns check $q "$C/circuit.r1cs" "$T/bad-witness.json"
head -n 10 "$W/witness.json" | sed '$s/,$//' >"$T/short.json"
echo "]" >>"$T/short.json"
expect_error "$T/short.json" "$G16" wtns check $q "$C/circuit.r1cs" "$T/short.json"
finish "ceremony zkey"

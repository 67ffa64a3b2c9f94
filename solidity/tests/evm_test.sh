#!/usr/bin/env bash
# The exported verifier in a real EVM: evm_test.sh <g16 binary> <shared dir> <work dir>
# Our contract must accept every valid proof, refuse tampered ones (a signal >= r,
# a coordinate >= q among them) by returning false, and cost at most the JS
# tool's contract for the same proof; `export calldata` must print the JS tool's
# line byte for byte. The npm packages (solc, @ethereumjs/evm) are installed
# into the work dir from the committed lock file.
G16=$1
SHARED=$2
WORK=$3
source "$(dirname "$0")/../../cli/tests/checks.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
q=--quiet

C=$SHARED/fixtures/ceremony
W=$SHARED/fixtures/circom/small/witness.wtns
need_shared "$C"/{small_final.zkey,verifier.sol,proof.json,public.json,calldata.txt} "$W"

mkdir -p "$WORK"
if ! cmp -s "$HERE/evm/package-lock.json" "$WORK/package-lock.json" || [ ! -d "$WORK/node_modules" ]; then
  cp "$HERE/evm/package.json" "$HERE/evm/package-lock.json" "$WORK/"
  (cd "$WORK" && npm ci --no-audit --no-fund --loglevel=error) || { echo "FAIL: npm ci"; exit 1; }
fi
cp "$HERE/evm/check.mjs" "$WORK/"

# The JS tool's line, byte for byte (one trailing newline).
"$G16" export calldata "$C/public.json" "$C/proof.json" >"$T/fixture.txt"
cmp -s "$T/fixture.txt" "$C/calldata.txt" || { echo "FAIL: calldata differs from the JS tool's"; failures=$((failures + 1)); }

expect 0 "" "$G16" export solidity $q "$C/small_final.zkey" "$T/small.sol"
"$G16" export solidity $q "$C/small_final.zkey" - >"$T/stdout.sol"
cmp -s "$T/small.sol" "$T/stdout.sol" || { echo "FAIL: export solidity to - differs"; failures=$((failures + 1)); }
small=("$T/fixture.txt")
for i in 1 2 3; do
  expect 0 "" "$G16" prove $q "$C/small_final.zkey" "$W" "$T/p$i.json" "$T/s$i.json"
  "$G16" export calldata "$T/s$i.json" "$T/p$i.json" >"$T/small$i.txt"
  small+=("$T/small$i.txt")
done

# Keys of other sizes from g16 setup, one of them without public signals.
gen=()
for k in 0 1 7; do
  expect 0 "" "$G16" setup $q --format zkey --constraints 40 --public $k --seed $((k + 3)) "$T/k$k"
  expect 0 "" "$G16" export solidity $q "$T/k$k/verification_key.json" "$T/k$k.sol"
  list=()
  for i in 1 2; do
    expect 0 "" "$G16" prove $q "$T/k$k/circuit.zkey" "$T/k$k/witness.wtns" "$T/k$k/p$i.json" "$T/k$k/s$i.json"
    "$G16" export calldata "$T/k$k/s$i.json" "$T/k$k/p$i.json" >"$T/k$k/c$i.txt"
    list+=("\"$T/k$k/c$i.txt\"")
  done
  gen+=("{\"name\": \"$k public\", \"contract\": \"$T/k$k.sol\", \"reference\": null, \"proofs\": [$(IFS=,; echo "${list[*]}")]}")
done

# Refusals of the command itself.
expect_error "$T/k1/circuit.zkey" "$G16" export calldata "$T/k1/circuit.zkey" "$T/k1/p1.json"
echo '["21888242871839275222246405745257275088548364400416034343698204186575808495617"]' >"$T/big.json"
expect_error "$T/big.json" "$G16" export calldata "$T/big.json" "$T/k1/p1.json"
expect_error "$T/k1/witness.wtns" "$G16" export solidity "$T/k1/witness.wtns" "$T/x.sol"
[ ! -e "$T/x.sol" ] || { echo "FAIL: a refused export left $T/x.sol"; failures=$((failures + 1)); }

quoted=$(printf '"%s",' "${small[@]}")
cat >"$T/cases.json" <<JSON
[{"name": "ceremony fixture", "contract": "$T/small.sol", "reference": "$C/verifier.sol", "proofs": [${quoted%,}]},
 $(IFS=,; echo "${gen[*]}")]
JSON
(cd "$WORK" && node check.mjs "$T/cases.json") || failures=$((failures + 1))
finish "solidity"

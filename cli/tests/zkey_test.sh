#!/usr/bin/env bash
# The g16 command with the circuit tools' files: zkey_test.sh <g16 binary> [shared dir]
# Without a shared dir: keys made by `g16 setup` and converted, every key form
# with every witness form, the conversions' round trips and the refusals.
# With one: the circom fixture made by the JS tool (exit 77, skipped, when it is
# absent, or a failure where G16_REQUIRE_SHARED=1).
G16=$1
SHARED=${2:-}
source "$(dirname "$0")/checks.sh"
q=--quiet

if [ -n "$SHARED" ]; then
  F=$SHARED/fixtures/circom/small
  L=$SHARED/fixtures/legacy-keys
  need_shared "$F"/{circuit_final.zkey,circuit_0000.zkey,witness.wtns,witness.json,verification_key.json,proof.json,public.json} \
    "$L"/{small-9,mixer-728}/{proving_key.json,verification_key.json,witness.json,public.json}
  # The JS tool's own proof verifies; ours, from either witness form and from
  # either key of the ceremony, verify under its verification key with its
  # public.json byte for byte.
  expect 0 "^proof is valid$" "$G16" verify "$F/verification_key.json" "$F/public.json" "$F/proof.json"
  for key in circuit_final circuit_0000; do
    for w in witness.wtns witness.json; do
      expect 0 "" "$G16" prove $q "$F/$key.zkey" "$F/$w" "$T/proof.json" "$T/public.json"
      same "$T/public.json" "$F/public.json" "public.json from $key and $w"
      want=0
      [ $key = circuit_final ] || want=1  # the other key's delta is not the final one
      expect $want "" "$G16" verify "$F/verification_key.json" "$T/public.json" "$T/proof.json"
    done
  done
  grep -q '"protocol": "groth16"' "$T/proof.json" && grep -q '"curve": "bn128"' "$T/proof.json" ||
    { echo "FAIL: a zkey's proof is not in the groth16 form"; failures=$((failures + 1)); }
  # The files the JS tool wrote come back byte for byte.
  expect 0 "" "$G16" export vk $q "$F/circuit_final.zkey" "$T/vk.json"
  same "$T/vk.json" "$F/verification_key.json" "exported verification key"
  expect 0 "" "$G16" convert $q "$F/witness.wtns" "$T/w.json"
  same "$T/w.json" "$F/witness.json" "witness.wtns to JSON"
  expect 0 "" "$G16" convert $q "$F/witness.json" "$T/w.wtns"
  same "$T/w.wtns" "$F/witness.wtns" "witness.json to .wtns"
  expect 0 "ok \(zkey, 587 variables, 3 public, domain 1024\)" "$G16" check "$F/circuit_final.zkey"
  # The verifier refuses another curve by name.
  sed 's/"bn128"/"bls12381"/' "$F/verification_key.json" >"$T/vk-bls.json"
  expect_error "$T/vk-bls.json" "$G16" verify "$T/vk-bls.json" "$F/public.json" "$F/proof.json"
  # Real legacy keys made by another tool, converted: proofs from the zkey and
  # the .wtns verify under the legacy verification key, with the same signals.
  for k in small-9 mixer-728; do
    expect 0 "" "$G16" convert $q "$L/$k/proving_key.json" "$L/$k/verification_key.json" "$T/$k.zkey"
    expect 0 "" "$G16" convert $q "$L/$k/witness.json" "$T/$k.wtns"
    expect 0 "" "$G16" prove $q "$T/$k.zkey" "$T/$k.wtns" "$T/$k-proof.json" "$T/$k-public.json"
    expect 0 "^proof is valid$" "$G16" verify "$L/$k/verification_key.json" "$T/$k-public.json" "$T/$k-proof.json"
    [ "$(tr -d ' \n' <"$T/$k-public.json")" = "$(tr -d ' \n' <"$L/$k/public.json")" ] ||
      { echo "FAIL: $k public signals differ"; failures=$((failures + 1)); }
  done
  finish "circom fixture"
  exit 0
fi

"$G16" setup $q --constraints 40 --public 3 --seed 5 "$T/c" 2>/dev/null || { echo "setup failed"; exit 1; }
"$G16" setup $q --constraints 12 --public 1 --seed 6 "$T/d" 2>/dev/null || { echo "setup failed"; exit 1; }
C=$T/c D=$T/d

# ---- conversions ----------------------------------------------------------------
expect 0 "" "$G16" convert $q "$C/proving_key.json" "$C/verification_key.json" "$T/c.zkey"
expect 0 "" "$G16" convert $q "$C/witness.json" "$T/c.wtns"
expect 0 "" "$G16" convert $q "$T/c.wtns" "$T/c-w.json"
expect 0 "" "$G16" convert $q "$T/c-w.json" "$T/c-w.wtns"
expect 0 "" "$G16" convert $q "$T/c-w.wtns" "$T/c-w2.json"
same "$T/c.wtns" "$T/c-w.wtns" "wtns -> JSON -> wtns"
same "$T/c-w.json" "$T/c-w2.json" "JSON -> wtns -> JSON"
expect 0 "" "$G16" export vk $q "$T/c.zkey" "$T/c-vk.json"
expect 0 "ok \(zkey, 43 variables, 3 public, domain 64\)" "$G16" check "$T/c.zkey"
expect 0 "ok \(legacy JSON, 43 variables, 3 public, domain 64\)" "$G16" check "$C/proving_key.json"

# ---- each key form with each witness form ------------------------------------------
for key in "$C/proving_key.json" "$T/c.zkey"; do
  for w in "$C/witness.json" "$T/c.wtns"; do
    expect 0 "" "$G16" prove $q "$key" "$w" "$T/proof.json" "$T/public.json"
    expect 0 "^proof is valid$" "$G16" verify "$C/verification_key.json" "$T/public.json" "$T/proof.json"
    expect 0 "^proof is valid$" "$G16" verify "$T/c-vk.json" "$T/public.json" "$T/proof.json"
    if [ "$key" = "$T/c.zkey" ]; then
      grep -q '"protocol": "groth16"' "$T/proof.json" || { echo "FAIL: zkey proof form"; failures=$((failures + 1)); }
    else
      # A legacy key's output stays as it always was: compact, "groth".
      grep -q '^{"pi_a":\[.*"protocol":"groth"}$' "$T/proof.json" ||
        { echo "FAIL: legacy proof form from $w"; failures=$((failures + 1)); }
    fi
    # The public signals are the same values in either form.
    tr -d ' \n' <"$T/public.json" >"$T/public-$(basename "$key")-$(basename "$w").txt"
  done
done
for f in "$T"/public-*.txt; do same "$f" "$T/public-proving_key.json-witness.json.txt" "public signals"; done

# ---- setup in the circuit tools' files ----------------------------------------------
expect 0 "" "$G16" setup $q --format zkey --constraints 30 --public 2 --seed 4 "$T/z"
for f in circuit.zkey witness.wtns verification_key.json; do
  [ -f "$T/z/$f" ] || { echo "FAIL: setup --format zkey wrote no $f"; failures=$((failures + 1)); }
done
expect 0 "" "$G16" prove $q "$T/z/circuit.zkey" "$T/z/witness.wtns" "$T/z/proof.json" "$T/z/public.json"
expect 0 "^proof is valid$" "$G16" verify "$T/z/verification_key.json" "$T/z/public.json" "$T/z/proof.json"
# A proof from a .zkey starts no OpenMP team, so it does not start itself again
# for the wait policy: the runtime shows its settings once, options before the key or not.
for opts in "" "--threads 2"; do
  starts=$(env -u OMP_WAIT_POLICY OMP_DISPLAY_ENV=true "$G16" prove $q $opts "$T/z/circuit.zkey" "$T/z/witness.wtns" \
    "$T/z/pw.json" "$T/z/sw.json" 2>&1 | grep -c "OPENMP DISPLAY ENVIRONMENT BEGIN")
  [ "$starts" = 1 ] || { echo "FAIL: prove of a .zkey ($opts) started $starts times"; failures=$((failures + 1)); }
done
expect 0 "" "$G16" export vk $q "$T/z/circuit.zkey" "$T/z/vk.json"
same "$T/z/vk.json" "$T/z/verification_key.json" "setup's and export's verification keys"
# "-": standard output, the same bytes, no file named "-".
g16=$(cd "$(dirname "$G16")" && pwd)/$(basename "$G16")
(cd "$T" && "$g16" export vk $q "$T/z/circuit.zkey" - >"$T/z/vk-stdout.json") ||
  { echo "FAIL: export vk to standard output"; failures=$((failures + 1)); }
same "$T/z/vk-stdout.json" "$T/z/verification_key.json" "export vk to standard output"
absent "$T/-" "export vk to standard output"
expect 2 "^g16: " "$G16" setup --format xml --constraints 3 --public 1 --seed 1 "$T/x"
absent "$T/x" "a refused setup"

# ---- refusals: one line naming the file, exit 2, nothing written ----------------
out=$T/out
prove_fails() {  # prove_fails FILE PATTERN KEY WITNESS
  LAST=1 expect 2 "^g16: $1: $2" "$G16" prove "$3" "$4" "$out-proof.json" "$out-public.json"
  absent "$out-proof.json" "a refused prove"
}
prove_fails "$T/c.wtns" "not a proving key" "$T/c.wtns" "$C/witness.json"
prove_fails "$T/c.zkey" "not a witness" "$T/c.zkey" "$T/c.zkey"
"$G16" convert $q "$D/witness.json" "$T/d.wtns"
prove_fails "$T/c.zkey, $T/d.wtns" "do not fit together" "$T/c.zkey" "$T/d.wtns"
prove_fails "$C/proving_key.json, $T/d.wtns" "do not fit together" "$C/proving_key.json" "$T/d.wtns"
prove_fails "$T/c.zkey, $D/witness.json" "do not fit together" "$T/c.zkey" "$D/witness.json"
# A witness that does not satisfy the circuit: the zkey's own verification key
# refuses the proof before it is written.
sed -E 's/"[0-9]+"\]$/"5"]/' "$C/witness.json" >"$T/unsatisfied.json"
"$G16" convert $q "$T/unsatisfied.json" "$T/unsatisfied.wtns"
for w in "$T/unsatisfied.json" "$T/unsatisfied.wtns"; do
  prove_fails "$w" "the witness does not satisfy the circuit$" "$T/c.zkey" "$w"
done
head -c 5000 "$T/c.zkey" >"$T/half.zkey"
prove_fails "$T/half.zkey" "" "$T/half.zkey" "$T/c.wtns"
expect_error "$T/half.zkey" "$G16" check "$T/half.zkey"
expect_error "$C/proving_key.json" "$G16" export vk "$C/proving_key.json" "$out-vk.json"
absent "$out-vk.json" "a refused export"
LAST=1 expect 2 "^g16: $C/proving_key.json, $D/verification_key.json: the verification key does not belong" \
  "$G16" convert "$C/proving_key.json" "$D/verification_key.json" "$out.zkey"
absent "$out.zkey" "a refused convert"
expect_error "$T/c.zkey" "$G16" convert "$T/c.zkey" "$C/verification_key.json" "$out.zkey"
printf '["2", "3"]' >"$T/not-one.json"
expect_error "$T/not-one.json" "$G16" convert "$T/not-one.json" "$out.wtns"
absent "$out.wtns" "a refused witness convert"
# A key no honest setup makes (delta at infinity): neither checked sound nor converted.
sed -E 's/"vk_delta_1":\[[^]]*\]/"vk_delta_1":["0","1","0"]/' "$C/proving_key.json" >"$T/pk-delta-inf.json"
expect_error "$T/pk-delta-inf.json" "$G16" check "$T/pk-delta-inf.json"
expect_error "$T/pk-delta-inf.json" "$G16" convert "$T/pk-delta-inf.json" "$C/verification_key.json" "$out.zkey"
absent "$out.zkey" "a refused convert"
expect 2 "^g16: " "$G16" convert "$C/witness.json"
expect 2 "^g16: " "$G16" export "$T/c.zkey" "$out-vk.json"
leftovers=$(find "$T" -maxdepth 1 -name '.*' ! -name . | wc -l)
[ "$leftovers" -eq 0 ] || { echo "FAIL: temporary files left in $T"; failures=$((failures + 1)); }

finish "zkey command"

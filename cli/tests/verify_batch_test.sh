#!/usr/bin/env bash
# g16 verify --batch: verify_batch_test.sh <g16 binary>
# Lists and folders of proofs of one key: the exact invalid ones named by index,
# the count line, the exit status, and the errors for lists that do not fit.
G16=$1
source "$(dirname "$0")/checks.sh"
q=--quiet

expect 0 "" "$G16" setup $q --format zkey --constraints 20 --public 2 --seed 5 "$T/k"
expect 0 "" "$G16" setup $q --format zkey --constraints 20 --public 2 --seed 6 "$T/other"
VK=$T/k/verification_key.json
mkdir -p "$T/dir"
for i in $(seq 1 12); do
  expect 0 "" "$G16" prove $q "$T/k/circuit.zkey" "$T/k/witness.wtns" "$T/dir/proof_$i.json" "$T/dir/public_$i.json"
done
expect 0 "" "$G16" prove $q "$T/other/circuit.zkey" "$T/other/witness.wtns" "$T/foreign.json" "$T/foreign_public.json"

# list FILE ENTRY...: a JSON array of {"proof": P, "public": S}, each ENTRY "P:S".
list() {
  local out=$1 sep="" e
  shift
  { printf '['
    for e in "$@"; do printf '%s{"proof": %s, "public": %s}' "$sep" "$(cat "${e%%:*}")" "$(cat "${e#*:}")"; sep=","; done
    printf ']'; } >"$out"
}
p() { echo "$T/dir/proof_$1.json:$T/dir/public_$1.json"; }

list "$T/valid.json" $(p 1) $(p 2) $(p 3) $(p 4) $(p 5) $(p 6)
expect 0 "^6 of 6 proofs valid$" "$G16" verify --batch "$VK" "$T/valid.json"
# Every proof here has the same public signals (one witness), so another key's
# proof and a proof with its two signals swapped stand for the invalid ones.
signals=($(grep -o '"[0-9]*"' "$T/dir/public_2.json"))
echo "[${signals[1]}, ${signals[0]}]" >"$T/changed.json"
list "$T/mixed.json" $(p 1) "$T/foreign.json:$T/foreign_public.json" $(p 3) $(p 4) "$T/dir/proof_5.json:$T/changed.json" $(p 6)
expect 1 "" "$G16" verify --batch "$VK" "$T/mixed.json"
out=$("$G16" verify --batch "$VK" "$T/mixed.json" 2>&1)
[ "$out" = $'proof 1 is invalid\nproof 4 is invalid\n4 of 6 proofs valid' ] || { echo "FAIL: mixed list said: $out"; failures=$((failures + 1)); }
expect 1 "" "$G16" verify --batch --quiet --threads 1 "$VK" "$T/mixed.json"
list "$T/bad.json" "$T/foreign.json:$T/foreign_public.json"
expect 1 "^proof 0 is invalid$" "$G16" verify --batch "$VK" "$T/bad.json"
echo '[]' >"$T/empty.json"
expect 0 "^0 of 0 proofs valid$" "$G16" verify --batch "$VK" "$T/empty.json"

# A folder: pairs by suffix, numbered in natural order (proof_10 after proof_9).
expect 0 "^12 of 12 proofs valid$" "$G16" verify --batch "$VK" "$T/dir"
cp "$T/foreign.json" "$T/dir/proof_10.json"
LAST=1 expect 1 "^11 of 12 proofs valid$" "$G16" verify --batch "$VK" "$T/dir"
expect 1 "^proof 9 \\($T/dir/proof_10.json\\) is invalid$" "$G16" verify --batch "$VK" "$T/dir"

# Errors: exit 2 and one line naming the file.
list "$T/short.json" $(p 1) "$T/dir/proof_2.json:$T/empty.json"
expect_error "$T/short.json" "$G16" verify --batch "$VK" "$T/short.json"
expect 2 "entry 1: 0 public signals" "$G16" verify --batch "$VK" "$T/short.json"
printf '[{"proof": 1, "public": []}]' >"$T/shape.json"
expect 2 "entry 0: proof: " "$G16" verify --batch "$VK" "$T/shape.json"
printf '[{"proof": {}}]' >"$T/shape.json"
expect 2 "entry 0: want" "$G16" verify --batch "$VK" "$T/shape.json"
head -c 100 "$T/valid.json" >"$T/cut.json"
expect_error "$T/cut.json" "$G16" verify --batch "$VK" "$T/cut.json"
printf '{"proof": %s, "public": %s}' "$(cat "$T/dir/proof_1.json")" "$(cat "$T/dir/public_1.json")" >"$T/one.json"
expect_error "$T/one.json" "$G16" verify --batch "$VK" "$T/one.json"
rm "$T/dir/proof_3.json"
expect_error "$T/dir/public_3.json" "$G16" verify --batch "$VK" "$T/dir"
mkdir "$T/none"
expect_error "$T/none" "$G16" verify --batch "$VK" "$T/none"
expect_error "$T/valid.json" "$G16" verify --batch "$VK" "$T/valid.json" "$T/valid.json"
LAST=1 expect 2 "^g16: verify --batch needs VERIFICATION_KEY LIST$" "$G16" verify --batch "$VK"
LAST=1 expect 2 "^g16: verify needs VERIFICATION_KEY PUBLIC PROOF" "$G16" verify "$VK" "$T/dir/public_1.json"
finish "verify --batch"

#!/usr/bin/env bash
# Drives the built g16 command: cli_test.sh <g16 binary>
# Checks exit codes, error lines and files left behind, over small circuits made
# by `g16 setup` with fixed seeds in a temporary folder.
G16=$1
source "$(dirname "$0")/checks.sh"

q=--quiet
"$G16" setup $q --constraints 4 --public 1 --seed 7 "$T/c" 2>/dev/null || { echo "setup failed"; exit 1; }
"$G16" setup $q --constraints 9 --public 2 --seed 8 "$T/d" 2>/dev/null || { echo "setup failed"; exit 1; }
C=$T/c D=$T/d

# ---- usage --------------------------------------------------------------------
expect 2 "^g16: .*subcommand" "$G16"
expect 2 "^g16: " "$G16" nonsense
expect 2 "^g16: " "$G16" prove "$C/proving_key.json"
expect 2 "^g16: " "$G16" verify a b c d
expect 2 "^g16: " "$G16" prove --threads -1 a b c d
# The version, either way; a subcommand that does not exist is named.
for v in --version version; do
  out=$("$G16" $v 2>&1) && grep -Eqx 'g16 [0-9]+\.[0-9]+\.[0-9]+' <<<"$out" ||
    { echo "FAIL: g16 $v: $out"; failures=$((failures + 1)); }
done
LAST=1 expect 2 '^g16: unknown subcommand "solidityverifier" \(see g16 --help\)$' "$G16" solidityverifier
LAST=1 expect 2 '^g16: unknown subcommand "nonsense"' "$G16" --quiet nonsense a b
expect 0 "prove" "$G16" --help
expect 0 "--threads" "$G16" prove --help
expect 0 "--threads" "$G16" verify --help
expect 0 "--constraints" "$G16" setup --help
expect 2 "^g16: " "$G16" setup --constraints 0 --public 0 --seed 1 "$T/x"
expect 2 "^g16: .*exceed" "$G16" setup --constraints 3 --public 4 --seed 1 "$T/x"
expect 2 "^g16: " "$G16" setup --constraints 3 --public 1 "$T/x"
expect 2 "^g16: " "$G16" setup --constraints 3 --public 1 --seed -3 "$T/x"
# A seed must fit in 64 bits: the option reader would clamp a larger one to
# 2^64 - 1, so different seeds would give the same keys.
expect 2 "^g16: .*2\^64" "$G16" setup --constraints 3 --public 1 --seed 18446744073709551616 "$T/x"
expect 2 "^g16: .*2\^64" "$G16" setup --constraints 3 --public 1 --seed 99999999999999999999999 "$T/x"
expect 0 "" "$G16" setup -q --constraints 3 --public 1 --seed 18446744073709551615 "$T/max-seed"
# An error naming a file with a newline in it is still one line, the name escaped.
out=$("$G16" prove "$T/no"$'\n'"such.json" "$T/w.json" "$T/p.json" "$T/s.json" 2>&1)
[ "$(wc -l <<<"$out")" -eq 1 ] && grep -qF "g16: $T/no\nsuch.json: " <<<"$out" ||
  { echo "FAIL: an error naming a file with a newline: $out"; failures=$((failures + 1)); }
echo file >"$T/afile"
expect_error "$T/afile" "$G16" setup --constraints 3 --public 1 --seed 3 "$T/afile"
[ ! -e "$T/x" ] || { echo "FAIL: refused setup left $T/x"; failures=$((failures + 1)); }

# ---- round trip ---------------------------------------------------------------
expect 0 "" "$G16" prove $q "$C/proving_key.json" "$C/witness.json" "$C/proof.json" "$C/public.json"
expect 0 "^proof is valid$" "$G16" verify "$C/verification_key.json" "$C/public.json" "$C/proof.json"
expect 0 "NVars 7" "$G16" prove --threads 1 "$C/proving_key.json" "$C/witness.json" "$T/p2.json" "$T/s2.json"
expect 0 "" "$G16" verify --threads 2 "$C/verification_key.json" "$T/s2.json" "$T/p2.json"
out=$("$G16" prove --quiet "$C/proving_key.json" "$C/witness.json" "$T/p3.json" "$T/s3.json" 2>&1)
[ -z "$out" ] || { echo "FAIL: prove --quiet printed: $out"; failures=$((failures + 1)); }
[ "$(stat -c %a "$C/proof.json")" = 644 ] || { echo "FAIL: proof.json mode"; failures=$((failures + 1)); }
cmp -s "$C/proof.json" "$T/p2.json" && { echo "FAIL: two proofs are equal"; failures=$((failures + 1)); }

# Idle workers sleep unless the user chose otherwise: the command sets the wait
# policy and starts again where none is set, and leaves a chosen one alone. The
# runtime shows its spin count last: 0 for sleeping workers.
spin() { env -u OMP_WAIT_POLICY "$@" OMP_DISPLAY_ENV=verbose "$G16" prove $q "$C/proving_key.json" "$C/witness.json" \
  "$T/pw.json" "$T/sw.json" 2>&1 | grep -o "GOMP_SPINCOUNT = '[0-9]*'" | tail -n 1; }
[ "$(spin)" = "GOMP_SPINCOUNT = '0'" ] || { echo "FAIL: default wait policy: $(spin)"; failures=$((failures + 1)); }
[ "$(spin OMP_WAIT_POLICY=active)" != "GOMP_SPINCOUNT = '0'" ] ||
  { echo "FAIL: a chosen wait policy was replaced"; failures=$((failures + 1)); }
expect 0 "" "$G16" verify "$C/verification_key.json" "$T/sw.json" "$T/pw.json"

# A changed public signal or a proof of another circuit: invalid, exit 1.
sed -E 's/"[0-9]+"/"12345"/' "$C/public.json" >"$T/pub-changed.json"
expect 1 "^proof is invalid$" "$G16" verify "$C/verification_key.json" "$T/pub-changed.json" "$C/proof.json"
"$G16" prove $q "$D/proving_key.json" "$D/witness.json" "$D/proof.json" "$D/public.json"
echo '["1"]' >"$T/pub-one.json"
expect 1 "" "$G16" verify "$C/verification_key.json" "$T/pub-one.json" "$D/proof.json"

# ---- bad input: one line naming the file, exit 2, nothing written --------------
printf '{' >"$T/trunc.json"
printf 'null' >"$T/null.json"
printf '{"pi_a": ["1", "3", "1"], "pi_b": [], "pi_c": []}' >"$T/offcurve.json"
expect_error "$T/none.json" "$G16" verify "$T/none.json" "$C/public.json" "$C/proof.json"
expect_error "$T/none.json" "$G16" verify "$C/verification_key.json" "$T/none.json" "$C/proof.json"
expect_error "$T/none.json" "$G16" verify "$C/verification_key.json" "$C/public.json" "$T/none.json"
expect_error "$T/trunc.json" "$G16" verify "$T/trunc.json" "$C/public.json" "$C/proof.json"
expect_error "$T/trunc.json" "$G16" verify "$C/verification_key.json" "$T/trunc.json" "$C/proof.json"
expect_error "$T/trunc.json" "$G16" verify "$C/verification_key.json" "$C/public.json" "$T/trunc.json"
expect_error "$T/offcurve.json" "$G16" verify "$C/verification_key.json" "$C/public.json" "$T/offcurve.json"
expect_error "$T" "$G16" verify "$T" "$C/public.json" "$C/proof.json"
expect_error "$T/null.json" "$G16" verify "$T/null.json" "$C/public.json" "$C/proof.json"
# Signals that do not belong to the key: count or range.
expect_error "$D/public.json" "$G16" verify "$C/verification_key.json" "$D/public.json" "$C/proof.json"
echo '["21888242871839275222246405745257275088548364400416034343698204186575808495617"]' >"$T/pub-r.json"
expect_error "$T/pub-r.json" "$G16" verify "$C/verification_key.json" "$T/pub-r.json" "$C/proof.json"

echo old >"$T/out-proof.json"
echo old >"$T/out-public.json"
prove_fails() {  # prove_fails FILE PK WITNESS
  local file=$1
  expect_error "$file" "$G16" prove "$2" "$3" "$T/out-proof.json" "$T/out-public.json"
}
prove_fails "$T/none.json" "$T/none.json" "$C/witness.json"
prove_fails "$T/none.json" "$C/proving_key.json" "$T/none.json"
prove_fails "$T/trunc.json" "$T/trunc.json" "$C/witness.json"
prove_fails "$T/trunc.json" "$C/proving_key.json" "$T/trunc.json"
head -c 3000 "$C/proving_key.json" >"$T/half-key.json"
prove_fails "$T/half-key.json" "$T/half-key.json" "$C/witness.json"
# A witness of another circuit is too short for this key.
LAST=1 expect 2 "^g16: $D/proving_key.json, $C/witness.json: do not fit" \
  "$G16" prove "$D/proving_key.json" "$C/witness.json" "$T/out-proof.json" "$T/out-public.json"
# A witness that satisfies no circuit is refused before anything is written,
# naming the first constraint it breaks; --no-check writes the proof, which the
# verifier then calls invalid.
sed -E 's/"[0-9]+"\]$/"5"]/' "$C/witness.json" >"$T/unsatisfied.json"
LAST=1 expect 2 "^g16: $T/unsatisfied.json: the witness does not satisfy the circuit \(constraint [0-9]+ is the first that fails\)$" \
  "$G16" prove "$C/proving_key.json" "$T/unsatisfied.json" "$T/out-proof.json" "$T/out-public.json"
expect 0 "" "$G16" prove $q --no-check "$C/proving_key.json" "$T/unsatisfied.json" "$T/nc-proof.json" "$T/nc-public.json"
expect 1 "^proof is invalid$" "$G16" verify "$C/verification_key.json" "$T/nc-public.json" "$T/nc-proof.json"
expect_error "$T/nodir/proof.json" "$G16" prove "$C/proving_key.json" "$C/witness.json" "$T/nodir/proof.json" \
  "$T/out-public.json"
expect_error "$T/nodir/public.json" "$G16" prove "$C/proving_key.json" "$C/witness.json" "$T/out-proof.json" \
  "$T/nodir/public.json"
expect_error "$T" "$G16" prove "$C/proving_key.json" "$C/witness.json" "$T/out-proof.json" "$T"
for f in out-proof out-public; do
  [ "$(cat "$T/$f.json")" = old ] || { echo "FAIL: failed prove changed $f.json"; failures=$((failures + 1)); }
done
leftovers=$(find "$T" -maxdepth 1 -name '.*' ! -name . | wc -l)
[ "$leftovers" -eq 0 ] || { echo "FAIL: temporary files left in $T"; failures=$((failures + 1)); }

# ---- the service commands run in g16-service ----------------------------------
# Their options and help come from g16-service, whatever follows them; a g16
# without g16-service beside it says where it looked. g16 itself must not load
# the HTTP and NATS libraries (their start-up is a tenth of a small proof).
expect 0 "--listen" "$G16" serve --help
expect 0 "--nats" "$G16" worker --help
LAST=1 expect 2 "^g16: --nats is required" "$G16" submit
mkdir "$T/alone" && cp "$G16" "$T/alone/g16"
for c in serve worker submit; do
  LAST=1 expect 2 "^g16: g16-service: not found beside $T/alone\$" "$T/alone/g16" "$c" --help
done
needed=$(readelf -d "$G16" 2>/dev/null | grep NEEDED)
if [ -z "$needed" ] || grep -Eq "httplib|nats|ssl|crypto" <<<"$needed"; then
  echo "FAIL: g16 needs $(grep -Eo 'lib[^]]*(httplib|nats|ssl|crypto)[^]]*' <<<"$needed" | tr '\n' ' ')"
  failures=$((failures + 1))
fi

# ---- bench passes its arguments on ---------------------------------------------
bench_dir=$(dirname "$G16")/../bench
if [ -x "$bench_dir/g16-bench" ] || [ -x "$(dirname "$G16")/g16-bench" ]; then
  expect 0 "setup/16" "$G16" bench --benchmark_list_tests=true --benchmark_filter=setup
fi

finish "g16 command"

#!/usr/bin/env bash
# The main job: install what g16 needs, build it, make the test circuits, run the
# prover's round-trip check, then make and verify proofs with the g16 command, from
# legacy JSON files and from the circuit tools' .zkey and .wtns.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build
echo "g16 built in build/"

# Test circuits in testdata/ (made only where absent; fixed seeds, keys for testing only).
cmake --build build --target testdata

# The round trip over testdata/circuit1k and testdata/circuit5k: load, prove, write
# proof.json and public.json, verify.
if [ -x build/prover/prover_runner ]; then
  (cd prover && ../build/prover/prover_runner)
fi

# The same by hand with the command.
dir=testdata/circuit1k
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
build/cli/g16 prove "$dir/proving_key.json" "$dir/witness.json" "$out/proof.json" "$out/public.json"
echo "public signals: $(cat "$out/public.json")"
build/cli/g16 verify "$dir/verification_key.json" "$out/public.json" "$out/proof.json"

# A circuit in the circuit tools' files (circuit.zkey, witness.wtns and their
# verification_key.json), proved and verified from those.
zdir=testdata/zkey5k
if [ ! -f "$zdir/circuit.zkey" ] || [ ! -f "$zdir/witness.wtns" ] || [ ! -f "$zdir/verification_key.json" ]; then
  build/cli/g16 setup --quiet --format zkey --constraints 5000 --public 2 --seed 5000 "$zdir"
fi
build/cli/g16 prove "$zdir/circuit.zkey" "$zdir/witness.wtns" "$out/zkey-proof.json" "$out/zkey-public.json"
echo "public signals: $(tr -d ' \n' <"$out/zkey-public.json")"
build/cli/g16 verify "$zdir/verification_key.json" "$out/zkey-public.json" "$out/zkey-proof.json"

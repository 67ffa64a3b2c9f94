#!/usr/bin/env bash
# Builds the decoder fuzzers with clang (ASan + UBSan + libFuzzer) in
# build-fuzz and runs each for a bounded time, seeded from hand-made shapes and,
# where the optional shared material is present, the real key files.
# G16_FUZZ_SECONDS sets the time per target (default 25; seven targets).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${G16_FUZZ_SECONDS:-25}
shared=${G16_SHARED_DIR:-$root/../shared}
fixtures=$shared/fixtures/legacy-keys
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

if [ ! -d "$fixtures" ]; then
  if [ "${G16_REQUIRE_SHARED:-}" = 1 ]; then
    echo "missing shared test material: $fixtures"
    exit 1
  fi
  echo "no shared test material: $fixtures (hand-made seeds only)"
fi

cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DG16_BUILD_FUZZERS=ON -DG16_BUILD_TESTS=OFF -DG16_BUILD_BENCHMARKS=OFF -DG16_SHARED_DIR="$shared" >/dev/null
targets=(parse_pk parse_vk parse_witness parse_proof parse_public parse_proof_list read_binary)
cmake --build "$root/build-fuzz" -j "$jobs" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seeds: small hand-made shapes, plus the real files of each kind where present
# (the large key is left out: it would only slow every run down).
seed() {  # seed <target> <file name in each fixture folder> <extra json>...
  local dir=$work/$1 file=$2
  shift 2
  mkdir -p "$dir"
  for f in "$fixtures"/*/"$file"; do  # the pattern itself when there are none
    [ -f "$f" ] && [ "$(stat -c %s "$f")" -lt 100000 ] && cp "$f" "$dir/$(basename "$(dirname "$f")")-$file"
  done
  local i=0
  for extra in "$@"; do
    printf '%s' "$extra" >"$dir/extra-$i.json"
    i=$((i + 1))
  done
}
seed parse_pk proving_key.json '{"C":[null,[]],"A":[["0","1","0"]],"polsA":[{"0":"0x1"}]}' \
  '{"vk_alfa_1":["0x00","0x01","0"],"B2":[[["0x0","0"],["1","0"],[]]]}'
seed parse_vk verification_key.json '{"IC":[],"vk_beta_2":null}'
seed parse_witness witness.json '["1","0x10","-3"]' 'null'
seed parse_proof proof.json '{"pi_a":["1","2","1"],"pi_b":[["0","0"],["1","0"],["1","0"]],"pi_c":["0","1","0"],"protocol":"groth"}'
seed parse_public public.json '["33","1"]' 'null'
seed parse_proof_list none '[{"proof":{"pi_a":["1","2","1"],"pi_b":[["0","0"],["1","0"],["1","0"]],"pi_c":["0","1","0"]},"public":["7"]},{"public":[]}]' \
  '{"proof":{},"public":null}' '[]'
# Binary files: small ones the fuzzer writes itself, and the circom fixtures that fit max_len.
G16_FUZZ_WRITE_SEEDS=$work/read_binary "$root/build-fuzz/fuzz/fuzz_read_binary" >/dev/null 2>&1
for f in "$shared"/fixtures/circom/small/*.{zkey,wtns,r1cs}; do
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -le 32768 ] && cp "$f" "$work/read_binary/"
done

status=0
for t in "${targets[@]}"; do
  echo "== fuzz_$t (${seconds}s)"
  if ! "$root/build-fuzz/fuzz/fuzz_$t" "$work/$t" -dict="$root/fuzz/json.dict" -max_len=32768 \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crash-$t-" >"$work/$t.log" 2>&1; then
    status=1
    echo "fuzz_$t FAILED"
    tail -60 "$work/$t.log"
    mkdir -p "$root/build-fuzz/artifacts"
    cp "$work"/crash-"$t"-* "$root/build-fuzz/artifacts/" 2>/dev/null || true
  else
    grep -E "stat::number_of_executed_units|cov:" "$work/$t.log" | tail -2
  fi
done
exit $status

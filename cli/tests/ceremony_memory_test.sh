#!/usr/bin/env bash
# The ceremony's long passes stream: ceremony_memory_test.sh <g16 binary> <zkey_ceremony_tests binary>
# A zkey contribution, a beacon, a proof from the result, a zkey verify and a
# ptau verify run inside a memory cgroup whose limit is below the size of the
# file each reads. Skipped (exit 77) where a cgroup cannot be made (no cgroup
# v1 memory controller, no permission) and under the sanitizers, whose shadow
# memory alone exceeds the limit.
G16=$1
PHASE2=$2
source "$(dirname "$0")/checks.sh"
q=--quiet
[ -z "${G16_SANITIZED:-}" ] || { echo "sanitized build: no memory-limit runs"; exit 77; }
root=/sys/fs/cgroup/memory
cg=$root/g16-zkey-test-$$
mkdir "$cg" 2>/dev/null || { echo "no memory cgroup can be made here"; exit 77; }
trap 'rmdir "$cg" 2>/dev/null; rm -rf "$T"' EXIT
limit=$((40 << 20))
echo $limit >"$cg/memory.limit_in_bytes" || { echo "the cgroup takes no limit"; exit 77; }

expect 0 "" "$G16" setup $q --format zkey --constraints 131000 --public 2 --seed 1 "$T/k"
size=$(stat -c %s "$T/k/circuit.zkey")
[ "$size" -gt "$limit" ] || { echo "FAIL: the key ($size bytes) is not larger than the limit"; failures=$((failures + 1)); }
# In the cgroup: the shell moves itself in, then becomes g16.
limited() { bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg" "$@"; }
expect 0 "Contribution Hash:" limited "$G16" zkey contribute $q "$T/k/circuit.zkey" "$T/c.zkey" -e=entropy
expect 0 "Contribution Hash:" limited "$G16" zkey beacon $q "$T/c.zkey" "$T/b.zkey" 0102 10
peak=$(cat "$cg/memory.max_usage_in_bytes")
[ "$peak" -le "$limit" ] || { echo "FAIL: peak $peak above the limit"; failures=$((failures + 1)); }
# The contributed key still proves, under its own verification key.
expect 0 "" "$G16" export vk $q "$T/b.zkey" "$T/vk.json"
expect 0 "" "$G16" prove $q "$T/b.zkey" "$T/k/witness.wtns" "$T/proof.json" "$T/public.json"
expect 0 "^proof is valid$" "$G16" verify "$T/vk.json" "$T/public.json" "$T/proof.json"

# ptau verify of a power-17 file with a beacon (50 MB), on two threads (each
# thread's MSM buckets add a few MB to the fixed working set).
expect 0 "" "$G16" ptau new $q bn128 17 "$T/p0.ptau"
expect 0 "" "$G16" ptau beacon $q "$T/p0.ptau" "$T/p1.ptau" 0102 10
size=$(stat -c %s "$T/p1.ptau")
[ "$size" -gt "$limit" ] || { echo "FAIL: the ptau ($size bytes) is not larger than the limit"; failures=$((failures + 1)); }
expect 0 "Powers of Tau Ok!" limited "$G16" ptau verify $q --threads 2 "$T/p1.ptau"
peak=$(cat "$cg/memory.max_usage_in_bytes")
[ "$peak" -le "$limit" ] || { echo "FAIL: peak $peak above the limit"; failures=$((failures + 1)); }
rm -f "$T"/p?.ptau

# zkey verify of a contributed key for a domain of 2^17 (73 MB; with its ptau
# and circuit 250 MB read) under 64 MB, on the made-up circuit and prepared
# ptau of the phase-2 tests: that ptau's powers are unrelated, so the verdict
# is the last check's, reached after every section was read.
limit=$((64 << 20))
echo $limit >"$cg/memory.limit_in_bytes" || { echo "FAIL: the cgroup takes no new limit"; failures=$((failures + 1)); }
G16_PHASE2_OUT=$T G16_PHASE2_LOG2N=17 "$PHASE2" --gtest_also_run_disabled_tests \
  --gtest_filter='*WriteInputsForTheJsTool' >/dev/null || { echo "FAIL: the phase-2 inputs"; failures=$((failures + 1)); }
expect 0 "" "$G16" zkey new $q "$T/c17.r1cs" "$T/p17.ptau" "$T/z0.zkey"
expect 0 "" "$G16" zkey contribute $q "$T/z0.zkey" "$T/z1.zkey" -e=entropy
size=$(stat -c %s "$T/z1.zkey")
[ "$size" -gt "$limit" ] || { echo "FAIL: the key ($size bytes) is not larger than the limit"; failures=$((failures + 1)); }
expect 1 "INVALID: section 9 \(H points\) does not match the ptau's powers" limited "$G16" zkey verify $q \
  "$T/c17.r1cs" "$T/p17.ptau" "$T/z1.zkey"
peak=$(cat "$cg/memory.max_usage_in_bytes")
[ "$peak" -le "$limit" ] || { echo "FAIL: peak $peak above the limit"; failures=$((failures + 1)); }
finish "ceremony memory"

#!/usr/bin/env bash
# Phase-2 contributions stream: ceremony_memory_test.sh <g16 binary>
# A zkey contribution and its verification-free follow-up (a proof) run inside
# a memory cgroup whose limit is below the key's size. Skipped (exit 77) where
# a cgroup cannot be made (no cgroup v1 memory controller, no permission) and
# under the sanitizers, whose shadow memory alone exceeds the limit.
G16=$1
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
finish "ceremony memory"

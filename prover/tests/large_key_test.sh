#!/usr/bin/env bash
# A key larger than the memory a proof may use. g16 prove of a 2^22-constraint
# key (about 2 GB) inside a memory cgroup whose limit (900 MB) is below the
# key's size, its pages evicted first: the proof completes and verifies, the
# key's pages read from the file as the sums pass over them. With a limit
# below the proof's own buffers the run says so before it starts (exit 2),
# instead of being killed halfway; so does the setup of such a key, in
# either form, and the key itself is made in a cgroup below its size; and a
# conversion of a legacy key too large for the limit.
#
# large_key_test.sh <g16> <work folder on a disk, not tmpfs>
# Exit 77 (skipped) where no memory cgroup can be made (not root, no memory
# controller, v2 without it delegated), cgroup v1 or v2 alike. About 2 to 3
# minutes on 2 cores; the key needs 2 GB of disk and its setup about 1 GB of
# memory.
set -uo pipefail
G16=$1
W=$2
mkdir -p "$W"
D=$(mktemp -d "$W/large.XXXXXX")
CGROUPS=()
cleanup() {
  local cg
  for cg in "${CGROUPS[@]}"; do rmdir "$cg" 2>/dev/null; done
  rm -rf "$D"
}
trap cleanup EXIT
failures=0

# make_cgroup LIMIT_MB: a new memory cgroup below this process's own, with
# that limit, its folder in CG (and in CGROUPS, to be removed); or fails.
make_cgroup() {
  local bytes=$(($1 * 1048576)) base cg
  base=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ {print $3}' /proc/self/cgroup)
  if [ -n "$base" ] && [ -d "/sys/fs/cgroup/memory$base" ]; then
    cg="/sys/fs/cgroup/memory${base%/}/g16-large-$$-$1"
    mkdir "$cg" 2>/dev/null || return 1
    CGROUPS+=("$cg")
    echo "$bytes" >"$cg/memory.limit_in_bytes" || return 1
    # No swap to escape to, where the kernel accounts it.
    [ -w "$cg/memory.memsw.limit_in_bytes" ] && echo "$bytes" >"$cg/memory.memsw.limit_in_bytes"
    CG=$cg
    return 0
  fi
  base=$(awk -F: '$1 == 0 {print $3}' /proc/self/cgroup)
  if [ -f /sys/fs/cgroup/cgroup.controllers ] && grep -qw memory "/sys/fs/cgroup${base%/}/cgroup.subtree_control" 2>/dev/null; then
    cg="/sys/fs/cgroup${base%/}/g16-large-$$-$1"
    mkdir "$cg" 2>/dev/null || return 1
    CGROUPS+=("$cg")
    echo "$bytes" >"$cg/memory.max" || return 1
    [ -w "$cg/memory.swap.max" ] && echo 0 >"$cg/memory.swap.max"
    CG=$cg
    return 0
  fi
  return 1
}

# in_cgroup CG CMD...: CMD as a member of CG.
in_cgroup() {
  local cg=$1
  shift
  bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$cg" "$@"
}

# The cgroups first: nothing to make where they cannot be.
make_cgroup 900 || { echo "no memory cgroup can be made here"; exit 77; }
BIG=$CG
make_cgroup 450 || { echo "no memory cgroup can be made here"; exit 77; }
SMALL=$CG
make_cgroup 1200 || { echo "no memory cgroup can be made here"; exit 77; }
SETUP=$CG

# The setup streams its key to disk too: it is made in a cgroup below the
# key's size (and below what a setup holding whole-domain vectors needs).
if ! in_cgroup "$SETUP" "$G16" setup --quiet --format zkey --constraints 4194000 --public 2 --seed 22 "$D/key" >"$D/setup.log" 2>&1; then
  echo "FAIL: setup of the 2^22 key in a 1200 MB cgroup"
  tail -5 "$D/setup.log"
  exit 1
fi
key=$D/key/circuit.zkey
size=$(stat -c %s "$key")
if [ "$size" -le $((1200 * 1048576)) ]; then
  echo "FAIL: the key ($size bytes) is not larger than the limit"
  exit 1
fi
evict() { dd if="$1" iflag=nocache count=0 status=none; }

evict "$key"
evict "$D/key/witness.wtns"
out=$(in_cgroup "$BIG" "$G16" prove --quiet "$key" "$D/key/witness.wtns" "$D/proof.json" "$D/public.json" 2>&1)
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "FAIL (exit $rc): prove of a $size-byte key in a 900 MB cgroup"
  echo "$out" | tail -5
  failures=$((failures + 1))
elif ! out=$("$G16" verify "$D/key/verification_key.json" "$D/public.json" "$D/proof.json" 2>&1); then
  echo "FAIL: the proof made in the cgroup does not verify: $out"
  failures=$((failures + 1))
fi

evict "$key"
out=$(in_cgroup "$SMALL" "$G16" prove --quiet "$key" "$D/key/witness.wtns" "$D/p2.json" "$D/s2.json" 2>&1)
rc=$?
if [ "$rc" -ne 2 ] || ! grep -Eq "^g16: .*circuit.zkey: not enough memory: .* needs about [0-9]+ MB .* [0-9]+ MB are available" <<<"$out"; then
  echo "FAIL (exit $rc, want 2 and the memory line): prove in a 450 MB cgroup"
  echo "$out" | tail -5
  failures=$((failures + 1))
fi
if [ -e "$D/p2.json" ] || [ -e "$D/s2.json" ]; then
  echo "FAIL: a refused run left an output"
  failures=$((failures + 1))
fi

# The setup of a key, in either form, says it cannot fit before it starts,
# and leaves nothing.
for format in zkey json; do
  out=$(in_cgroup "$SMALL" "$G16" setup --quiet --format $format --constraints 4194000 --public 2 --seed 22 "$D/refused" 2>&1)
  rc=$?
  if [ "$rc" -ne 2 ] || ! grep -Eq "^g16: .*refused: not enough memory: a setup of 4194000 constraints needs about [0-9]+ MB" <<<"$out"; then
    echo "FAIL (exit $rc, want 2 and the memory line): setup --format $format in a 450 MB cgroup"
    echo "$out" | tail -5
    failures=$((failures + 1))
  fi
  if [ -n "$(ls -A "$D/refused" 2>/dev/null)" ]; then
    echo "FAIL: a refused setup --format $format left files"
    failures=$((failures + 1))
  fi
done

# So does a conversion of a legacy key whose text alone is beyond the limit
# (a sparse file: nothing of it is read).
truncate -s 1G "$D/proving_key.json"
echo '{}' >"$D/verification_key.json"
out=$(in_cgroup "$SMALL" "$G16" convert --quiet "$D/proving_key.json" "$D/verification_key.json" "$D/converted.zkey" 2>&1)
rc=$?
if [ "$rc" -ne 2 ] || ! grep -Eq "^g16: .*proving_key.json: not enough memory: a conversion of a 1024 MB key needs about [0-9]+ MB" <<<"$out"; then
  echo "FAIL (exit $rc, want 2 and the memory line): convert in a 450 MB cgroup"
  echo "$out" | tail -5
  failures=$((failures + 1))
fi
if [ -n "$(ls -A "$D" | grep converted)" ]; then
  echo "FAIL: a refused conversion left a file"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "large key: all passed"
exit $((failures > 0))

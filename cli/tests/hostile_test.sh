#!/usr/bin/env bash
# What a hostile user tries against the command: keys with header points at
# infinity, absurd thread counts and process limits, outputs that are devices,
# FIFOs, links or one file twice, writes that fail halfway, runs racing on the
# same outputs, memory limits. hostile_test.sh <g16 binary> [prove-oom]
# Every circuit is made here by `g16 setup`; the second form runs only the
# memory-limit sweep of `g16 prove`.
G16=$1
MODE=${2:-all}
. "$(dirname "$0")/checks.sh"
q=--quiet

# expect_refused FILE PROBLEM CMD...: exit 2 and the last line
# "g16: <FILE>: <problem>", the problem matching the regex PROBLEM.
expect_refused() {
  local file=$1 problem=$2
  shift 2
  LAST=1 expect 2 "^g16: $(printf '%s' "$file" | sed 's/[.[\*^$/]/\\&/g'): ($problem)" "$@"
}

# check CMD... -- MESSAGE: a failure when CMD fails.
check() {
  local args=()
  while [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  shift
  "${args[@]}" || { echo "FAIL: $*"; failures=$((failures + 1)); }
}
# Two threads unless a case says otherwise: the runs are tiny, and a full team
# of spinning threads per run costs more than the work on a busy machine.
export OMP_NUM_THREADS=2

# ---- memory limits: out of memory ends in exit 2 and "g16: out of memory" -------
# sweep_memory LABEL KB... -- CMD...: runs CMD under each address-space limit;
# each run must succeed or end in exit 2 with the out-of-memory line (or the
# thread library's, when the limit leaves no room for thread stacks), never in a
# signal, and at least one limit must run out of memory.
sweep_memory() {
  local label=$1 limits=() hit=0 out rc
  shift
  if [ "${G16_SANITIZED:-0}" = 1 ]; then
    echo "skipped: $label under memory limits (sanitizer build)"
    return
  fi
  while [ "$1" != -- ]; do
    limits+=("$1")
    shift
  done
  shift
  for kb in "${limits[@]}"; do
    out=$( (ulimit -c 0; ulimit -v "$kb"; exec "$@") 2>&1)
    rc=$?
    local last
    last=$(tail -n 1 <<<"$out")
    if [ "$rc" -eq 2 ] && [[ "$last" =~ ^g16:\ (out\ of\ memory|the\ thread\ library) ]]; then
      [[ "$last" =~ out\ of\ memory ]] && hit=1
    elif [ "$rc" -ne 0 ]; then
      echo "FAIL ($label under ulimit -v $kb: exit $rc): $*"
      echo "$out" | tail -3 | sed 's/^/    /'
      failures=$((failures + 1))
    fi
  done
  [ "$hit" -eq 1 ] || { echo "FAIL ($label): no limit ran out of memory: ${limits[*]}"; failures=$((failures + 1)); }
}

if [ "$MODE" = prove-oom ]; then
  "$G16" setup $q --threads 4 --constraints 60000 --public 2 --seed 3 "$T/m" 2>/dev/null || { echo "setup failed"; exit 1; }
  sweep_memory "prove" 60000 80000 100000 120000 140000 160000 180000 200000 250000 300000 -- \
    "$G16" prove $q --threads 4 "$T/m/proving_key.json" "$T/m/witness.json" "$T/m/proof.json" "$T/m/public.json"
  finish "prove memory-limit"
  exit
fi

"$G16" setup $q --constraints 4 --public 1 --seed 7 "$T/c" 2>/dev/null || { echo "setup failed"; exit 1; }
"$G16" setup $q --constraints 24 --public 20 --seed 8 "$T/d" 2>/dev/null || { echo "setup failed"; exit 1; }
C=$T/c D=$T/d
"$G16" prove $q "$C/proving_key.json" "$C/witness.json" "$T/proof.json" "$T/public.json" || exit 1

# The setup writes its three files as a set: under a memory limit it finishes or
# leaves nothing behind.
sweep_memory "setup" 100000 150000 200000 250000 300000 -- "$G16" setup $q --threads 4 --constraints 50000 \
  --public 2 --seed 5 "$T/s"
if [ -d "$T/s" ]; then
  n=$(find "$T/s" -mindepth 1 | wc -l)
  [ "$n" -eq 0 ] || [ "$n" -eq 3 ] || { echo "FAIL: setup under a memory limit left $n files"; failures=$((failures + 1)); }
  rm -rf "$T/s"
fi

# ---- keys with a header point at infinity ---------------------------------------
G1_INF='["0","1","0"]'
G2_INF='[["0","0"],["1","0"],["0","0"]]'
G1_TEXT='\[[^]]*\]'
G2_TEXT='\[\[[^]]*\],\[[^]]*\],\[[^]]*\]\]'
text_of() {  # text_of FILE FIELD PATTERN: the field's value as written
  grep -oE "\"$2\":$3" "$1" | head -n 1 | sed -E "s/^\"$2\"://"
}
with_point() {  # with_point FILE FIELD PATTERN VALUE: the file with that field replaced
  sed -E "s/\"$2\":$3/\"$2\":$4/" "$1"
}
point_kind() { case $1 in *_1) echo G1 ;; *) echo G2 ;; esac; }

for f in vk_alfa_1 vk_beta_2 vk_gamma_2 vk_delta_2; do
  k=$(point_kind $f)
  pat=${k}_TEXT inf=${k}_INF
  with_point "$C/verification_key.json" $f "${!pat}" "${!inf}" >"$T/vk-$f.json"
  expect_refused "$T/vk-$f.json" "$f is the point at infinity" \
    "$G16" verify "$T/vk-$f.json" "$T/public.json" "$T/proof.json"
done
# The forgery such a key let through: with gamma at infinity, (alpha, beta, 0)
# "proves" any public signals without a witness.
printf '{"pi_a":%s,"pi_b":%s,"pi_c":%s,"protocol":"groth"}' "$(text_of "$C/verification_key.json" vk_alfa_1 "$G1_TEXT")" \
  "$(text_of "$C/verification_key.json" vk_beta_2 "$G2_TEXT")" "$G1_INF" >"$T/forged.json"
echo '["5"]' >"$T/any-public.json"
expect_refused "$T/vk-vk_gamma_2.json" "vk_gamma_2" "$G16" verify "$T/vk-vk_gamma_2.json" "$T/any-public.json" "$T/forged.json"
expect 1 "^proof is invalid$" "$G16" verify "$C/verification_key.json" "$T/any-public.json" "$T/forged.json"

# gamma = delta: the key still works, with one warning line.
with_point "$C/verification_key.json" vk_delta_2 "$G2_TEXT" "$(text_of "$C/verification_key.json" vk_gamma_2 "$G2_TEXT")" \
  >"$T/vk-gamma-delta.json"
expect 1 "^g16: warning: .*vk_gamma_2 equals vk_delta_2.*forge" \
  "$G16" verify "$T/vk-gamma-delta.json" "$T/public.json" "$T/proof.json"
out=$("$G16" verify "$T/vk-gamma-delta.json" "$T/public.json" "$T/proof.json" 2>&1 >/dev/null)
check [ "$(wc -l <<<"$out")" -eq 1 ] -- "gamma = delta: one warning line, got: $out"
out=$("$G16" verify "$C/verification_key.json" "$T/public.json" "$T/proof.json" 2>&1 >/dev/null)
check [ -z "$out" ] -- "a sound key gets no warning, got: $out"

cp "$T/proof.json" "$T/kept-proof.json"
cp "$T/public.json" "$T/kept-public.json"
for f in vk_alfa_1 vk_beta_1 vk_beta_2 vk_delta_1 vk_delta_2; do
  k=$(point_kind $f)
  pat=${k}_TEXT inf=${k}_INF
  with_point "$C/proving_key.json" $f "${!pat}" "${!inf}" >"$T/pk-$f.json"
  expect_refused "$T/pk-$f.json" "$f is the point at infinity" \
    "$G16" prove "$T/pk-$f.json" "$C/witness.json" "$T/proof.json" "$T/public.json"
done
check cmp -s "$T/proof.json" "$T/kept-proof.json" -- "a refused key changed proof.json"

# The same in a .zkey's header (section 2 of a key this command wrote: its body
# at byte 40; a point at infinity is all zeros): prove, check and export vk all
# refuse it, and export vk writes nothing.
"$G16" convert $q "$C/proving_key.json" "$C/verification_key.json" "$T/hdr.zkey" || exit 1
while read -r name at size; do
  cp "$T/hdr.zkey" "$T/hdr-$name.zkey"
  dd if=/dev/zero of="$T/hdr-$name.zkey" bs=1 seek="$at" count="$size" conv=notrunc status=none
  expect_refused "$T/hdr-$name.zkey" "$name is the point at infinity" "$G16" export vk "$T/hdr-$name.zkey" "$T/hdr-vk.json"
  expect_refused "$T/hdr-$name.zkey" "$name is the point at infinity" "$G16" check "$T/hdr-$name.zkey"
  expect_refused "$T/hdr-$name.zkey" "$name is the point at infinity" \
    "$G16" prove "$T/hdr-$name.zkey" "$C/witness.json" "$T/hdr-p.json" "$T/hdr-s.json"
done <<LIST
alpha1 124 64
beta1 188 64
beta2 252 128
gamma2 380 128
delta1 508 64
delta2 572 128
LIST
check [ ! -e "$T/hdr-vk.json" ] -- "export vk wrote the key of a refused zkey"
# gamma = delta (delta2's bytes over gamma2's): the one warning line, the same
# from check, export vk and prove.
cp "$T/hdr.zkey" "$T/hdr-gd.zkey"
dd if="$T/hdr.zkey" of="$T/hdr-gd.zkey" bs=1 skip=572 seek=380 count=128 conv=notrunc status=none
warned() { "$@" 2>&1 >/dev/null | grep '^g16: warning: '; }
line=$(warned "$G16" prove $q --no-check "$T/hdr-gd.zkey" "$C/witness.json" "$T/hdr-p.json" "$T/hdr-s.json")
check grep -q "gamma2 equals delta2.*forge" <<<"$line" -- "prove's gamma = delta warning: $line"
check [ "$(warned "$G16" check $q "$T/hdr-gd.zkey")" = "$line" ] -- "check's gamma = delta warning differs from prove's"
check [ "$(warned "$G16" export vk $q "$T/hdr-gd.zkey" "$T/hdr-gd-vk.json")" = "$line" ] -- \
  "export vk's gamma = delta warning differs from prove's"

# ---- threads ------------------------------------------------------------------
for n in 1025 50000 70000 100000; do
  LAST=1 expect 2 "^g16: --threads" "$G16" verify --threads $n "$C/verification_key.json" "$T/public.json" "$T/proof.json"
  LAST=1 expect 2 "^g16: --threads" "$G16" prove --threads $n "$C/proving_key.json" "$C/witness.json" "$T/p.json" \
    "$T/s.json"
done
expect 0 "^proof is valid$" "$G16" verify --threads 1024 "$C/verification_key.json" "$T/public.json" "$T/proof.json"
expect_refused OMP_NUM_THREADS "asks for 70000" env OMP_NUM_THREADS=70000 "$G16" verify "$C/verification_key.json" \
  "$T/public.json" "$T/proof.json"
# Threads that cannot start (no room for their stacks, a process limit): the
# runtime gives up, which is an error, never "invalid". A verify with a few
# public signals runs on the calling thread alone, so it still checks the proof;
# the proof's own loops run on a pool that takes no OpenMP stack size.
expect 0 "^proof is valid$" env OMP_STACKSIZE=200000G \
  "$G16" verify "$C/verification_key.json" "$T/public.json" "$T/proof.json"
expect 0 "" env OMP_STACKSIZE=200000G "$G16" prove $q "$C/proving_key.json" "$C/witness.json" "$T/stack-p.json" \
  "$T/stack-s.json"
LAST=1 expect 2 "^g16: the thread library" env OMP_STACKSIZE=200000G \
  "$G16" setup $q --constraints 20000 --public 2 --seed 1 "$T/stack-setup"
# The leak checker starts a thread of its own at exit, which the limit forbids.
# A proof with loops long enough to share out, under the same limit: whichever
# pool starts a thread first is refused, and nothing is written.
"$G16" setup $q --constraints 5000 --public 2 --seed 9 "$T/k5" 2>/dev/null || { echo "setup failed"; exit 1; }
"$G16" setup $q --format zkey --constraints 5000 --public 2 --seed 9 "$T/z5" 2>/dev/null ||
  { echo "setup failed"; exit 1; }
mkdir -p "$T/limited"
unsanitized="ASAN_OPTIONS=\${ASAN_OPTIONS:+\$ASAN_OPTIONS:}detect_leaks=0"
limited_verify="ulimit -u 1; $unsanitized exec \"\$0\" verify \"\$1\" \"\$2\" \"\$3\""
limited_prove="ulimit -u 1; $unsanitized exec \"\$0\" prove --quiet --threads 2 \"\$1\" \"\$2\" \"\$3\" \"\$4\""
# With room for a few threads but not the eight asked for (or one per core,
# which bounds the pool), the pool's own threads are the ones refused a sibling,
# where no caller can catch it: from three processes on, with four cores or more.
limited_some="ulimit -u \$1; shift; $unsanitized exec \"\$0\" prove --quiet --threads 8 \"\$@\""
as_limited=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  # Root ignores the process limit: as nobody, with the files readable to it.
  chmod -R a+rX "$T"
  chmod a+w "$T/limited"
  as_limited=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
if [ "$(id -u)" -ne 0 ] || [ ${#as_limited[@]} -gt 0 ]; then
  expect 0 "^proof is valid$" "${as_limited[@]}" bash -c "$limited_verify" "$G16" "$C/verification_key.json" \
    "$T/public.json" "$T/proof.json"
  LAST=1 expect 2 "^g16: the thread library" "${as_limited[@]}" bash -c "$limited_prove" "$G16" \
    "$T/k5/proving_key.json" "$T/k5/witness.json" "$T/limited/p.json" "$T/limited/s.json"
  check [ -z "$(ls -A "$T/limited")" ] -- "a prove refused for its threads left files behind"
  cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)  # nproc obeys them
  wanted=$((cores < 8 ? cores : 8))
  for u in 2 3 5; do
    [ "$u" -lt "$wanted" ] || continue
    LAST=1 expect 2 "^g16: the thread library" "${as_limited[@]}" bash -c "$limited_some" "$G16" $u \
      "$T/z5/circuit.zkey" "$T/z5/witness.wtns" "$T/limited/p.json" "$T/limited/s.json"
    check [ -z "$(ls -A "$T/limited")" ] -- "a prove with $u processes left files behind"
  done
fi
# Fewer threads than asked for (a thread limit, a dynamic team): the same proof.
for env in OMP_THREAD_LIMIT=2 OMP_DYNAMIC=true; do
  expect 0 "" env $env "$G16" prove $q --threads 8 "$D/proving_key.json" "$D/witness.json" "$T/tp.json" "$T/ts.json"
  expect 0 "^proof is valid$" env $env "$G16" verify --threads 8 "$D/verification_key.json" "$T/ts.json" "$T/tp.json"
done

# ---- outputs that are not plain files --------------------------------------------
prove_to() { "$G16" prove $q "$C/proving_key.json" "$C/witness.json" "$@"; }
# Never the machine's own devices: a broken build would replace them. A device
# node of our own (a copy of /dev/null's numbers, where we may make one) and a
# FIFO stand in.
mkfifo "$T/fifo"
ln -s fifo "$T/to-fifo"
expect_refused "$T/fifo" "exists and is not a regular file" prove_to "$T/fifo" "$T/p.json"
expect_refused "$T/to-fifo" "exists and is not a regular file" prove_to "$T/p.json" "$T/to-fifo"
check [ -p "$T/fifo" ] -- "the FIFO was replaced"
if mknod "$T/null" c 1 3 2>/dev/null; then
  ln -s null "$T/to-null"
  expect_refused "$T/null" "exists and is not a regular file" prove_to "$T/null" "$T/p.json"
  expect_refused "$T/to-null" "exists and is not a regular file" prove_to "$T/p.json" "$T/to-null"
  check [ -c "$T/null" ] -- "the device node was replaced"
fi
check [ ! -e "$T/p.json" ] -- "a refused run wrote p.json"
mkdir "$T/setup-fifo"
mkfifo "$T/setup-fifo/witness.json"
expect_refused "$T/setup-fifo/witness.json" "exists and is not a regular file" \
  "$G16" setup $q --constraints 4 --public 1 --seed 7 "$T/setup-fifo"
check [ -p "$T/setup-fifo/witness.json" ] -- "setup replaced a FIFO"
# A link is followed: the file it names is replaced, the link stays.
echo old >"$T/real-proof.json"
ln -s real-proof.json "$T/link-proof.json"
ln -s "$T/real-public.json" "$T/link-public.json"  # dangling: the run creates it
expect 0 "" prove_to "$T/link-proof.json" "$T/link-public.json"
check [ -L "$T/link-proof.json" ] -- "the link to proof.json was replaced"
check [ -L "$T/link-public.json" ] -- "the link to public.json was replaced"
expect 0 "^proof is valid$" "$G16" verify "$C/verification_key.json" "$T/real-public.json" "$T/real-proof.json"

# ---- one file for both outputs -----------------------------------------------------
cp "$T/kept-proof.json" "$T/same.json"
ln -s same.json "$T/link-same.json"
expect_refused "$T/same.json" "names the same file as" prove_to "$T/same.json" "$T/same.json"
expect_refused "$T/./same.json" "names the same file as" prove_to "$T/same.json" "$T/./same.json"
expect_refused "$T/link-same.json" "names the same file as" prove_to "$T/same.json" "$T/link-same.json"
expect_refused "$T/c/../same.json" "names the same file as" prove_to "$T/same.json" "$T/c/../same.json"
check cmp -s "$T/same.json" "$T/kept-proof.json" -- "a refused run changed same.json"

# ---- an output that names an input --------------------------------------------
# Refused before any work, by device and inode: a path, a link to it or a hard
# link, for every command that reads one file and writes another.
"$G16" convert $q "$C/proving_key.json" "$C/verification_key.json" "$T/in.zkey" || exit 1
"$G16" convert $q "$C/witness.json" "$T/in.wtns" || exit 1
cp "$C/proving_key.json" "$T/in-pk.json"
cp "$C/verification_key.json" "$T/in-vk.json"
cp "$C/witness.json" "$T/in-w.json"
ln -s in.zkey "$T/link-in.zkey"
ln "$T/in-w.json" "$T/hard-in-w.json"
cp "$T/in.zkey" "$T/kept-in.zkey"
cp "$T/in-pk.json" "$T/kept-in-pk.json"
cp "$T/in-w.json" "$T/kept-in-w.json"
while read -r out cmd; do
  # shellcheck disable=SC2086
  expect_refused "$out" "names the same file as the input" "$G16" $cmd
done <<LIST
$T/in-pk.json prove $T/in-pk.json $T/in-w.json $T/in-pk.json $T/o-public.json
$T/in-w.json prove $T/in-pk.json $T/in-w.json $T/o-proof.json $T/in-w.json
$T/hard-in-w.json prove $T/in-pk.json $T/in-w.json $T/hard-in-w.json $T/o-public.json
$T/in.zkey prove $T/in.zkey $T/in.wtns $T/o-proof.json $T/in.zkey
$T/link-in.zkey export vk $T/in.zkey $T/link-in.zkey
$T/in.zkey export vk $T/link-in.zkey $T/in.zkey
$T/in-pk.json convert $T/in-pk.json $T/in-vk.json $T/in-pk.json
$T/in-vk.json convert $T/in-pk.json $T/in-vk.json $T/in-vk.json
$T/in-w.json convert $T/in-w.json $T/in-w.json
$T/in.wtns convert $T/in.wtns $T/in.wtns
LIST
check cmp -s "$T/in.zkey" "$T/kept-in.zkey" -- "a refused run changed its .zkey input"
check cmp -s "$T/in-pk.json" "$T/kept-in-pk.json" -- "a refused run changed its key input"
check cmp -s "$T/in-w.json" "$T/kept-in-w.json" -- "a refused run changed its witness input"
check [ ! -e "$T/o-proof.json" ] -- "a refused run wrote o-proof.json"

# convert follows a link at its output as prove does: the file it names is
# replaced, the link stays (each output form).
for out in key.zkey w.wtns w.json; do
  echo old >"$T/conv-real-$out"
  ln -s "conv-real-$out" "$T/conv-link-$out"
done
expect 0 "" "$G16" convert $q "$C/proving_key.json" "$C/verification_key.json" "$T/conv-link-key.zkey"
expect 0 "" "$G16" convert $q "$C/witness.json" "$T/conv-link-w.wtns"
expect 0 "" "$G16" convert $q "$T/in.wtns" "$T/conv-link-w.json"
for out in key.zkey w.wtns w.json; do
  check [ -L "$T/conv-link-$out" ] -- "convert replaced the link conv-link-$out"
  check [ "$(head -c 3 "$T/conv-real-$out")" != old ] -- "convert did not write through the link conv-link-$out"
done
expect 0 "ok \(zkey" "$G16" check "$T/conv-real-key.zkey"

# ---- a .wtns count is compared with the key before its values are read ---------
# A sparse file claiming 2^27 values (4 GiB, its size consistent with the count)
# for a key of a few: refused at once. The data limit (private memory only; the
# mapped file is not counted) stands in for the gigabytes it used to take.
wtns_claiming() {  # wtns_claiming COUNT FILE: a .wtns header naming COUNT values, sized to match
  local count=$1 out=$2
  {
    printf 'wtns\x02\x00\x00\x00\x02\x00\x00\x00'
    printf '\x01\x00\x00\x00\x28\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00\x00'
    head -c 60 "$T/in.wtns" | tail -c 32  # the prime
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((count & 255)) $((count >> 8 & 255)) $((count >> 16 & 255)) $((count >> 24 & 255)))"
    printf '\x02\x00\x00\x00'
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x\\x%02x' \
      $((count * 32 & 255)) $((count * 32 >> 8 & 255)) $((count * 32 >> 16 & 255)) $((count * 32 >> 24 & 255)) \
      $((count * 32 >> 32 & 255)) 0 0 0)"
  } >"$out"
  truncate -s $((76 + count * 32)) "$out"
  printf '\x01' | dd of="$out" bs=1 seek=76 conv=notrunc status=none  # entry 0 is 1
}
wtns_claiming 134217728 "$T/huge.wtns"
if [ "${G16_SANITIZED:-0}" = 1 ]; then
  limit_data=()
else
  limit_data=(bash -c 'ulimit -d 500000; exec "$@"' _)
fi
for key in "$C/proving_key.json" "$T/in.zkey"; do
  LAST=1 expect 2 "^g16: $key, $T/huge.wtns: do not fit together: the witness has 134217728 values" \
    "${limit_data[@]}" "$G16" prove $q "$key" "$T/huge.wtns" "$T/o-proof.json" "$T/o-public.json"
done
rm -f "$T/huge.wtns"

# ---- the pair: both files or neither -------------------------------------------
# A write that fails on the second file (the file size limit stands in for a full
# disk: 1 KiB holds proof.json, not the 20 public signals) leaves both old files.
cp "$T/kept-proof.json" "$T/pair-proof.json"
cp "$T/kept-public.json" "$T/pair-public.json"
"$G16" prove $q "$D/proving_key.json" "$D/witness.json" "$T/d-proof.json" "$T/d-public.json"
if [ "$(wc -c <"$T/d-proof.json")" -lt 1024 ] && [ "$(wc -c <"$T/d-public.json")" -gt 1024 ]; then
  LAST=1 expect 2 "^g16: $T/pair-public.json: .*(too large|File too large)" \
    bash -c 'trap "" XFSZ; ulimit -f 1; exec "$@"' _ "$G16" prove $q "$D/proving_key.json" "$D/witness.json" \
    "$T/pair-proof.json" "$T/pair-public.json"
  check cmp -s "$T/pair-proof.json" "$T/kept-proof.json" -- "a failed pair write replaced proof.json"
  check cmp -s "$T/pair-public.json" "$T/kept-public.json" -- "a failed pair write replaced public.json"
else
  echo "FAIL: the pair-write case needs proof.json below 1 KiB and public.json above"
  failures=$((failures + 1))
fi
# Runs racing on the same two paths: each pair left behind belongs together.
for round in $(seq 1 25); do
  "$G16" prove $q "$C/proving_key.json" "$C/witness.json" "$T/race-proof.json" "$T/race-public.json" &
  "$G16" prove $q "$D/proving_key.json" "$D/witness.json" "$T/race-proof.json" "$T/race-public.json" &
  "$G16" prove $q "$C/proving_key.json" "$C/witness.json" "$T/race-proof.json" "$T/race-public.json" &
  wait
  "$G16" verify -q "$C/verification_key.json" "$T/race-public.json" "$T/race-proof.json" 2>/dev/null ||
    "$G16" verify -q "$D/verification_key.json" "$T/race-public.json" "$T/race-proof.json" 2>/dev/null ||
    { echo "FAIL: racing runs left a mixed pair (round $round)"; failures=$((failures + 1)); break; }
done
leftovers=$(find "$T" -maxdepth 1 -name '.*' ! -name . | wc -l)
check [ "$leftovers" -eq 0 ] -- "temporary files left in $T"

finish "hostile-input"

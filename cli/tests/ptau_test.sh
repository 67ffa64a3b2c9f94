#!/usr/bin/env bash
# g16 ptau: ptau_test.sh <g16 binary> [shared dir]
# Without a shared dir: a small ceremony made here (new, contributions, beacon,
# prepare, verify) and the refusals. With one: the JS tool's files reproduced
# byte for byte (exit 77, skipped, when they are absent, or a failure where
# G16_REQUIRE_SHARED=1).
G16=$1
SHARED=${2:-}
source "$(dirname "$0")/checks.sh"
q=--quiet

H=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f

if [ -n "$SHARED" ]; then
  F=$SHARED/fixtures/ceremony
  need_shared "$F"/{pot12_0000,pot12_0001,pot12_beacon,pot12_final,pot12_other_final}.ptau
  expect 0 "" "$G16" ptau new $q bn128 12 "$T/new.ptau"
  same "$T/new.ptau" "$F/pot12_0000.ptau" "ptau new"
  expect 0 "Contribution Response Hash:" "$G16" ptau beacon $q "$F/pot12_0001.ptau" "$T/beacon.ptau" $H 10 -n "final beacon"
  same "$T/beacon.ptau" "$F/pot12_beacon.ptau" "ptau beacon"
  expect 0 "" "$G16" ptau prepare $q "$F/pot12_beacon.ptau" "$T/final.ptau"
  same "$T/final.ptau" "$F/pot12_final.ptau" "ptau prepare"
  # The other ceremony from nothing: new, beacon, prepare.
  expect 0 "" "$G16" ptau new $q bn128 12 "$T/o0.ptau"
  expect 0 "" "$G16" ptau beacon $q "$T/o0.ptau" "$T/o1.ptau" $(printf 'fedcba9876543210%.0s' 1 2 3 4) 10 -n "other beacon"
  expect 0 "" "$G16" ptau prepare $q "$T/o1.ptau" "$T/o2.ptau"
  same "$T/o2.ptau" "$F/pot12_other_final.ptau" "the other ceremony"
  expect 0 "Powers of Tau Ok!" "$G16" ptau verify $q "$F/pot12_final.ptau"
  expect 0 "no phase-2 sections" "$G16" ptau verify $q "$F/pot12_beacon.ptau"
  expect 1 "no contribution" "$G16" ptau verify $q "$F/pot12_0000.ptau"
  expect 0 "Contribution #2: final beacon" "$G16" ptau info "$F/pot12_final.ptau"
  head -c 1000000 "$F/pot12_final.ptau" >"$T/cut.ptau"
  expect_error "$T/cut.ptau" "$G16" ptau verify $q "$T/cut.ptau"
  finish "ptau fixture"
  exit 0
fi

# A small ceremony of our own: the chain verifies at every step.
expect 0 "" "$G16" ptau new $q bn128 5 "$T/p0.ptau"
expect 0 "Next Challenge Hash:" "$G16" ptau contribute $q "$T/p0.ptau" "$T/p1.ptau" -n one -e "some entropy"
expect 0 "Powers of Tau Ok!" "$G16" ptau verify $q "$T/p1.ptau"
# -n="NAME" -e="TEXT", as the JS tool's users write them: the name without its '='.
expect 0 "" "$G16" ptau contribute $q "$T/p1.ptau" "$T/p2.ptau" -n="two" -e="more entropy"
expect 0 "Contribution #2: two$" "$G16" ptau info "$T/p2.ptau"
expect 0 "" "$G16" ptau beacon $q "$T/p2.ptau" "$T/p3.ptau" 00ff 10
expect 0 "" "$G16" ptau prepare $q "$T/p3.ptau" "$T/p4.ptau"
expect 0 "Contribution #3:" "$G16" ptau verify $q "$T/p4.ptau"
expect 0 "prepared for phase 2: yes" "$G16" ptau info "$T/p4.ptau"
# A contribution on a prepared file drops the phase-2 sections, with a warning.
expect 0 "not carried over" "$G16" ptau contribute $q "$T/p4.ptau" "$T/p5.ptau"
expect 0 "prepared for phase 2: no" "$G16" ptau info "$T/p5.ptau"
# Refusals: one line, exit 2, no output.
expect_error 9 "$G16" ptau beacon $q "$T/p3.ptau" "$T/bad.ptau" 00ff 9
expect_error 64 "$G16" ptau beacon $q "$T/p3.ptau" "$T/bad.ptau" 00ff 64
expect_error abc "$G16" ptau beacon $q "$T/p3.ptau" "$T/bad.ptau" abc 10
expect_error 0x00ff "$G16" ptau beacon $q "$T/p3.ptau" "$T/bad.ptau" 0x00ff 10
expect_error 29 "$G16" ptau new $q bn128 29 "$T/bad.ptau"
expect_error bls12381 "$G16" ptau new $q bls12381 4 "$T/bad.ptau"
absent "$T/bad.ptau" "a refused command"
head -c 3000 "$T/p4.ptau" >"$T/cut.ptau"
expect_error "$T/cut.ptau" "$G16" ptau prepare $q "$T/cut.ptau" "$T/bad.ptau"
expect_error "$T/cut.ptau" "$G16" ptau verify $q "$T/cut.ptau"
absent "$T/bad.ptau" "a failed prepare"
ls -a "$T" | grep -q '\.tmp' && { echo "FAIL: a temporary file was left"; failures=$((failures + 1)); }
# A run ended by a signal while it writes leaves neither the output nor its
# temporary file: SIGTERM once the temporary file is there (waited for, with a
# bound); a prepare at power 14 writes for seconds, so it is still writing.
mkdir "$T/killed"
expect 0 "" "$G16" ptau new $q bn128 14 "$T/killed/in.ptau"
"$G16" ptau prepare $q --threads 2 "$T/killed/in.ptau" "$T/killed/out.ptau" 2>/dev/null &
pid=$!
for _ in $(seq 1200); do
  ls -a "$T/killed" | grep -q '^\.out\.ptau\.tmp' && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
if [ "$status" -eq 143 ]; then
  ls -a "$T/killed" | grep -q '\.tmp' && { echo "FAIL: a killed run left its temporary file"; failures=$((failures + 1)); }
  absent "$T/killed/out.ptau" "a killed prepare"
elif [ "$status" -ne 0 ]; then
  echo "FAIL: a killed prepare ended with $status"
  failures=$((failures + 1))
fi
finish "ptau"

#!/usr/bin/env bash
# Drives `g16 worker` and `g16 submit` through real NATS JetStream brokers
# (nats-server on 127.0.0.1 only, each with its own store): queue_test.sh <g16 binary>
# Every process runs under `timeout` and is killed on exit; every wait is a
# bounded loop on an event (a log line, a metric, a process ending).
set -uo pipefail
G16=$1
if ! command -v nats-server >/dev/null; then
  if [ "${CI:-}" = true ] || [ "${G16_REQUIRE_SHARED:-}" = 1 ]; then
    echo "FAIL: nats-server is not installed (scripts/deps.sh installs it)"
    exit 1
  fi
  echo "skipped: nats-server is not installed (scripts/deps.sh installs it)"
  exit 77
fi
T=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  # G16_KEEP_TEST_DIR=1: the logs stay for a look.
  if [ -n "${G16_KEEP_TEST_DIR:-}" ]; then echo "kept $T"; else rm -rf "$T"; fi
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

echo "$(date +%T) test circuits"
"$G16" setup -q --threads 2 --format zkey --constraints 64 --public 2 --seed 21 "$T/z" 2>/dev/null || { echo "setup failed"; exit 1; }
"$G16" setup -q --threads 2 --constraints 40 --public 1 --seed 22 "$T/j" 2>/dev/null || { echo "setup failed"; exit 1; }
# Large enough that a one-thread proof takes a while (over half a second on a
# quiet machine, longer on a busy one): long past the moment the test sees it begin.
"$G16" setup -q --threads 2 --format zkey --constraints 12000 --public 1 --seed 24 "$T/mid" 2>/dev/null ||
  { echo "setup failed"; exit 1; }
"$G16" setup -q --threads 2 --format zkey --constraints 130000 --public 1 --seed 23 "$T/slow" 2>/dev/null ||
  { echo "setup failed"; exit 1; }
Z=$T/z J=$T/j S=$T/slow
KEYZ="z=$Z/circuit.zkey,$Z/verification_key.json"
KEYJ="j=$J/proving_key.json,$J/verification_key.json"
KEYM="mid=$T/mid/circuit.zkey,$T/mid/verification_key.json"
KEYS="slow=$S/circuit.zkey,$S/verification_key.json"

# section TITLE: one line per part, with the time, to see where a slow run spends it.
section() { echo "$(date +%T) $1"; }

# wait_for FILE PATTERN [TRIES]: until the file has a line matching; 1 when it never comes.
wait_for() {
  for _ in $(seq "${3:-300}"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# nats NAME [args...]: a JetStream server on a free port with its store in
# $T/NAME.store (-p PORT again to restart it); sets NPORT, NMON (monitoring) and NPID. A witness of the slow circuit is 4 MB,
# past the default payload limit. NATS_CONF=FILE: more lines for its configuration.
nats() {
  local name=$1
  shift
  printf 'max_payload: 8MB\n' >"$T/$name.conf"
  [ -z "${NATS_CONF:-}" ] || cat "$NATS_CONF" >>"$T/$name.conf"
  : >"$T/$name.log"
  timeout 300 nats-server -c "$T/$name.conf" -js -a 127.0.0.1 -p -1 -m -1 -sd "$T/$name.store" "$@" \
    >>"$T/$name.log" 2>&1 &
  pids+=($!)
  if ! wait_for "$T/$name.log" "Server is ready"; then
    [ -n "${NATS_SOFT:-}" ] && return 1
    echo "nats-server $name did not start:"
    sed 's/^/    /' "$T/$name.log"
    exit 1
  fi
  # The server itself, not the `timeout` above it: a kill must reach it.
  NPID=$(sed -n 's/^\[\([0-9]*\)\] .*Starting nats-server$/\1/p' "$T/$name.log" | tail -1)
  pids+=("$NPID")
  NPORT=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/$name.log" | tail -1)
  NMON=$(sed -n 's/.*Starting http monitor on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/$name.log" | tail -1)
}

# stream_state MONPORT STREAM FIELD: a number of the stream's state (messages, last_seq).
stream_state() {
  curl -s -m 10 "http://127.0.0.1:$1/jsz?streams=true" | tr -d ' \n' |
    grep -o "\"name\":\"$2\",[^}]*},\"state\":{[^}]*" | grep -o "\"$3\":[0-9]*" | grep -o '[0-9]*$'
}
stream_msgs() { stream_state "$1" "$2" messages; }
# ack_pending MONPORT STREAM: the stream's jobs out with workers and not yet acknowledged.
ack_pending() {
  curl -s -m 10 "http://127.0.0.1:$1/jsz?consumers=true" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(sum(c.get("num_ack_pending", 0) for a in d.get("account_details", []) for s in a.get("stream_detail", [])
          if s["name"] == sys.argv[1] for c in s.get("consumer_detail", [])))' "$2"
}

# worker NAME URL [args...]: a worker with one thread and short ack waits
# (ACK=DURATION: another); sets WPID and MPORT (its metrics), the log in $T/NAME.log.
worker() {
  local name=$1 url=$2
  shift 2
  timeout 300 "$G16" worker --nats "$url" --threads 1 --ack-wait "${ACK:-3s}" --metrics-listen 127.0.0.1:0 --name "$name" \
    "$@" >"$T/$name.log" 2>&1 &
  WPID=$!
  pids+=("$WPID")
  eval "TP_$name=$WPID"
  if ! wait_for "$T/$name.log" "^g16: worker .* taking jobs" 600; then
    echo "worker $name did not start:"
    sed 's/^/    /' "$T/$name.log"
    exit 1
  fi
  MPORT=$(sed -n 's/^g16: metrics on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/$name.log")
  # The worker itself, not the `timeout` above it: a kill must reach the prover.
  WPID=$(sed -n 's/^g16: worker .* (pid \([0-9]*\)) taking jobs.*/\1/p' "$T/$name.log")
  pids+=("$WPID")
  eval "M_$name=$MPORT P_$name=$WPID"
}

# metric PORT NAME: a worker's series.
metric() { curl -s -m 10 "http://127.0.0.1:$1/metrics" | sed -n "s/^$2 //p"; }
# sum_metric NAME PORT...: the series summed over workers.
sum_metric() {
  local name=$1 total=0 v
  shift
  for p in "$@"; do
    v=$(metric "$p" "$name")
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# submit URL ARGS...: g16 submit under a bound.
submit() {
  local url=$1
  shift
  timeout 120 "$G16" submit -q --nats "$url" --timeout 60s "$@"
}

# expect_error WHAT PATTERN COMMAND...: exit 2 and one error line matching.
expect_error() {
  local what=$1 pattern=$2
  shift 2
  local out rc
  out=$("$@" 2>&1 >/dev/null)
  rc=$?
  [ "$rc" = 2 ] || fail "$what: exit $rc, want 2 ($out)"
  [ "$(printf '%s\n' "$out" | grep -c .)" = 1 ] || fail "$what: want one line, got: $out"
  printf '%s\n' "$out" | grep -q -- "$pattern" || fail "$what: '$out' lacks '$pattern'"
}

# jobs_start TAG URL KEY KEYDIR N: N jobs TAG1..TAGN submitted at once, in the
# background (their pids in JOBS), each writing into $T/TAG/n.
jobs_start() {
  local tag=$1 url=$2 key=$3 dir=$4 n=$5 i
  JOBS=()
  for i in $(seq "$n"); do
    mkdir -p "$T/$tag/$i"
    submit "$url" --id "$tag$i" "$key" "$dir/witness.wtns" "$T/$tag/$i/proof.json" "$T/$tag/$i/public.json" \
      2>"$T/$tag/$i/err" &
    JOBS+=($!)
  done
}
# jobs_check TAG KEYDIR WHAT: every job of jobs_start succeeded and verifies.
jobs_check() {
  local tag=$1 dir=$2 what=$3 i
  for i in "${!JOBS[@]}"; do
    wait "${JOBS[$i]}" || fail "job $tag$((i + 1)) $what: $(cat "$T/$tag/$((i + 1))/err")"
    verify "$dir" "$T/$tag/$((i + 1))" || fail "job $tag$((i + 1)) $what does not verify"
  done
}

# verify KEYDIR OUTDIR: the pair a submit wrote checks out.
verify() { "$G16" verify "$1/verification_key.json" "$2/public.json" "$2/proof.json" >/dev/null 2>&1; }

section "3 workers, 100 jobs from 5 clients: one result each, each verifies"
nats many
U=nats://127.0.0.1:$NPORT
for w in a b c; do worker "$w" "$U" --key "$KEYZ" "$KEYJ"; done
for client in 1 2 3 4 5; do
  (
    for n in $(seq 20); do
      o=$T/out/$client-$n
      mkdir -p "$o"
      if [ $((n % 4)) = 0 ]; then k=j w=$J/witness.json; else k=z w=$Z/witness.wtns; fi
      submit "$U" --id "c$client-$n" "$k" "$w" "$o/proof.json" "$o/public.json" 2>"$o/err" && echo "$k" >"$o/key"
    done
  ) &
  clients+=($!)
done
wait "${clients[@]}"
bad=0
for client in 1 2 3 4 5; do
  for n in $(seq 20); do
    o=$T/out/$client-$n
    if [ ! -f "$o/key" ]; then bad=$((bad + 1)); [ "$bad" -le 3 ] && fail "job c$client-$n: $(cat "$o/err")"; continue; fi
    if [ "$(cat "$o/key")" = j ]; then d=$J; else d=$Z; fi
    verify "$d" "$o" || fail "job c$client-$n: the proof does not verify"
  done
done
[ "$bad" = 0 ] || fail "$bad of 100 jobs without a result"
proofs=$(( $(sum_metric 'g16_proofs_total{key="z"}' "$M_a" "$M_b" "$M_c") + $(sum_metric 'g16_proofs_total{key="j"}' "$M_a" "$M_b" "$M_c") ))
[ "$proofs" = 100 ] || fail "100 jobs made $proofs proofs"
# The proofs a JSON witness gets are the legacy files, as `g16 prove` writes them.
"$G16" prove -q "$J/proving_key.json" "$J/witness.json" "$T/jp.json" "$T/jpub.json" 2>/dev/null
cmp -s "$T/jpub.json" "$T/out/1-4/public.json" || fail "a JSON witness's public.json differs from g16 prove's"

section "the same id again collects the stored result instead of proving again"
mkdir -p "$T/again"
submit "$U" --id c1-1 z "$Z/witness.wtns" "$T/again/proof.json" "$T/again/public.json" 2>/dev/null ||
  fail "a second submit of job c1-1 failed"
cmp -s "$T/again/proof.json" "$T/out/1-1/proof.json" || fail "a second submit of c1-1 got another proof"
[ "$(( $(sum_metric 'g16_proofs_total{key="z"}' "$M_a" "$M_b" "$M_c") + $(sum_metric 'g16_proofs_total{key="j"}' "$M_a" "$M_b" "$M_c") ))" = 100 ] ||
  fail "collecting a finished job proved it again"

section "bad input: an error result for that job, no crash, no redelivery"
head -c 300 /dev/urandom >"$T/garbage"
printf '["1", "2"]' >"$T/short.json"
{ printf '['; for _ in $(seq 20000); do printf '"1",'; done; printf '"1"]'; } >"$T/big.json"
# A witness of the right size whose last entry breaks a constraint.
"$G16" convert -q "$Z/witness.wtns" "$T/z-witness.json" && tr -d ' \n' <"$T/z-witness.json" |
  sed -E 's/"[0-9]+"\]$/"5"]/' >"$T/unsatisfied.json" || fail "convert of the zkey's witness"
expect_error "garbage" "JSON syntax error" submit "$U" z "$T/garbage" "$T/x.json" "$T/y.json"
expect_error "a witness that does not satisfy the circuit" "^g16: request body: the witness does not satisfy the circuit" \
  submit "$U" z "$T/unsatisfied.json" "$T/x.json" "$T/y.json"
expect_error "a witness of the wrong size" "do not fit together" submit "$U" z "$T/short.json" "$T/x.json" "$T/y.json"
expect_error "a .wtns of another circuit" "do not fit together" submit "$U" j "$Z/witness.wtns" "$T/x.json" "$T/y.json"
expect_error "an unknown key" "key nokey: no worker serves it" submit "$U" nokey "$Z/witness.wtns" "$T/x.json" "$T/y.json"
expect_error "a body over the limit" "larger than .* bytes" submit "$U" z "$T/big.json" "$T/x.json" "$T/y.json"
expect_error "a bad job id" "--id a.b: want" submit "$U" --id a.b z "$Z/witness.wtns" "$T/x.json" "$T/y.json"
[ ! -e "$T/x.json" ] && [ ! -e "$T/y.json" ] || fail "a failed job wrote an output"
for w in a b c; do kill -0 "$(eval echo "\$P_$w")" 2>/dev/null || fail "worker $w is gone after the bad jobs"; done
failed=$(( $(sum_metric 'g16_failures_total{kind="bad_request"}' "$M_a" "$M_b" "$M_c") +
  $(sum_metric 'g16_failures_total{kind="witness_mismatch"}' "$M_a" "$M_b" "$M_c") +
  $(sum_metric 'g16_failures_total{kind="body_too_large"}' "$M_a" "$M_b" "$M_c") ))
[ "$failed" = 4 ] || fail "4 bad jobs counted as $failed failures"
[ "$(sum_metric 'g16_failures_total{kind="unsatisfied"}' "$M_a" "$M_b" "$M_c")" = 1 ] ||
  fail "an unsatisfied witness was not counted as one"
# Terminated, not left for redelivery: the work queue is empty once every job has its answer.
[ "$(sum_metric g16_redelivered_total "$M_a" "$M_b" "$M_c")" = 0 ] || fail "a job was delivered twice"
[ "$(stream_msgs "$NMON" G16)" = 0 ] || fail "witnesses stay stored after their jobs: $(stream_msgs "$NMON" G16)"
[ "$(stream_msgs "$NMON" G16_RESULTS)" = 105 ] || fail "105 jobs, $(stream_msgs "$NMON" G16_RESULTS) results"
MANY_MON=$NMON

section "g16 serve --queue: the HTTP front end enqueues, the workers prove"
# Not under `timeout`: the kill at the end must reach the server itself.
"$G16" serve --listen 127.0.0.1:0 --queue "$U" --key "$KEYZ" >/dev/null 2>"$T/sq.log" &
pids+=($!)
wait_for "$T/sq.log" "^g16: listening on" || fail "serve --queue did not start: $(cat "$T/sq.log")"
SQ=$(sed -n 's/^g16: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/sq.log")
before=$(sum_metric 'g16_proofs_total{key="z"}' "$M_a" "$M_b" "$M_c")
status=$(curl -s -m 60 -o "$T/sq.json" -w '%{http_code}' --data-binary @"$Z/witness.wtns" \
  -H 'Content-Type: application/octet-stream' "http://127.0.0.1:$SQ/v1/prove/z")
[ "$status" = 200 ] || fail "serve --queue: status $status ($(head -c 200 "$T/sq.json"))"
[ "$(curl -s -m 60 --data-binary @"$T/sq.json" "http://127.0.0.1:$SQ/v1/verify/z")" = '{"valid":true}' ] ||
  fail "serve --queue: the answer does not verify"
[ "$(sum_metric 'g16_proofs_total{key="z"}' "$M_a" "$M_b" "$M_c")" = $((before + 1)) ] ||
  fail "serve --queue: the proof was not made by a worker"
status=$(curl -s -m 60 -o "$T/sq.json" -w '%{http_code}' --data-binary @"$T/short.json" "http://127.0.0.1:$SQ/v1/prove/z")
[ "$status" = 400 ] || fail "serve --queue, a short witness: status $status"
# As the service's own proof answers it: the worker's check refuses it.
status=$(curl -s -m 60 -o "$T/sq.json" -w '%{http_code}' --data-binary @"$T/unsatisfied.json" "http://127.0.0.1:$SQ/v1/prove/z")
[ "$status" = 422 ] || fail "serve --queue, a witness that does not satisfy the circuit: status $status"

section "kill -9 of a worker mid-proof: redelivered after the ack wait, done once"
# Two workers on the slow key; whichever takes the job is killed once its
# metrics say it proves.
worker k1 "$U" --key "$KEYS"
worker k2 "$U" --key "$KEYS"
mkdir -p "$T/kill"
submit "$U" --id killed slow "$S/witness.wtns" "$T/kill/proof.json" "$T/kill/public.json" 2>"$T/kill/err" &
sub=$!
victim=
for _ in $(seq 600); do
  for w in k1 k2; do
    if [ "$(metric "$(eval echo "\$M_$w")" g16_proving)" = 1 ]; then victim=$w; break 2; fi
  done
  sleep 0.05
done
if [ -z "$victim" ]; then
  fail "no worker began the slow job"
else
  kill -KILL "$(eval echo "\$P_$victim")"
  if [ "$victim" = k1 ]; then other=k2; else other=k1; fi
  wait "$sub" || fail "the killed worker's job: $(cat "$T/kill/err")"
  verify "$S" "$T/kill" || fail "the killed worker's job: the proof does not verify"
  op=$(eval echo "\$M_$other")
  [ "$(metric "$op" g16_redelivered_total)" = 1 ] || fail "the killed worker's job was not redelivered once"
  [ "$(metric "$op" 'g16_proofs_total{key="slow"}')" = 1 ] || fail "the killed worker's job was not proven once after"
  grep -q "job killed (key slow): proving, delivery 2" "$T/$other.log" || fail "no second delivery in $other's log"
  kill -TERM "$(eval echo "\$P_$other")"
fi

section "--max-deliver: a job whose every worker died ends with an error result"
worker md1 "$U" --stream MD --max-deliver 1 --key "$KEYS"
mkdir -p "$T/md"
submit "$U" --stream MD --id doomed slow "$S/witness.wtns" "$T/md/proof.json" "$T/md/public.json" >/dev/null 2>"$T/md/err" &
sub=$!
wait_for "$T/md1.log" "job doomed (key slow): proving" 600 || fail "md1 never began the job"
kill -KILL "$P_md1"
worker md2 "$U" --stream MD --max-deliver 1 --key "$KEYS"
wait "$sub"
rc=$?
[ "$rc" = 2 ] || fail "a job past --max-deliver: exit $rc, want 2"
grep -q "delivered 1 times without a result" "$T/md/err" || fail "a job past --max-deliver: $(cat "$T/md/err")"
[ "$(metric "$M_md2" 'g16_failures_total{kind="max_deliver"}')" = 1 ] || fail "max_deliver not counted"
[ "$(metric "$M_md2" 'g16_proofs_total{key="slow"}')" = 0 ] || fail "a job past --max-deliver was proven"
kill -TERM "$P_md2"

section "a worker stopped while it holds its next job hands that job back at once"
# A long ack wait: a job not handed back would come again only after it.
ACK=60s worker h1 "$U" --stream HB --key "$KEYS"
hb=()
for j in 1 2; do
  mkdir -p "$T/hb/$j"
  submit "$U" --stream HB --id "held$j" slow "$S/witness.wtns" "$T/hb/$j/proof.json" "$T/hb/$j/public.json" \
    2>"$T/hb/$j/err" &
  hb+=($!)
done
# Both jobs with h1: one being proven, the next fetched while it runs.
held=
for _ in $(seq 300); do
  [ "$(ack_pending "$NMON" HB)" = 2 ] && held=1 && break
  sleep 0.05
done
[ -n "$held" ] || fail "the worker did not fetch its next job while proving"
kill -TERM "$P_h1"
wait "$TP_h1"
ACK=60s worker h2 "$U" --stream HB --key "$KEYS"
wait_for "$T/h2.log" "job held.*proving, delivery 2" 300 || fail "the held job was not handed back at the stop"
for j in 1 2; do
  wait "${hb[$((j - 1))]}" || fail "job held$j: $(cat "$T/hb/$j/err")"
  verify "$S" "$T/hb/$j" || fail "job held$j does not verify"
done
[ "$(grep -c "proved in" "$T/h1.log")" = 1 ] || fail "the stopped worker did not finish its one job"
kill -TERM "$P_h2"

section "the broker restarted mid-run (file storage): no accepted job is lost"
# Proofs of a tenth of a second or so: the run lasts long enough to be cut.
nats restart
RPORT=$NPORT
U=nats://127.0.0.1:$RPORT
worker r1 "$U" --key "$KEYM"
worker r2 "$U" --key "$KEYM"
jobs_start r "$U" mid "$T/mid" 30
# Every job accepted (stored in the stream), some of them done.
for _ in $(seq 600); do
  [ "$(stream_state "$NMON" G16 last_seq)" = 30 ] &&
    [ "$(sum_metric 'g16_proofs_total{key="mid"}' "$M_r1" "$M_r2")" -ge 3 ] && break
  sleep 0.05
done
before=$(sum_metric 'g16_proofs_total{key="mid"}' "$M_r1" "$M_r2")
[ "$before" -lt 30 ] || echo "note: every job was done before the broker's restart"
kill -KILL "$NPID"
for _ in $(seq 100); do kill -0 "$NPID" 2>/dev/null || break; sleep 0.05; done
nats restart -p "$RPORT"
jobs_check r "$T/mid" "across the broker's restart"
kill -TERM "$P_r1" "$P_r2"

section "a 3-node cluster, streams replicated 3 times, one node killed mid-run"
# A node of a cluster needs its routes at start, so route ports are picked
# before any node runs; one that turns out to be taken fails its node, and the
# cluster is tried again on other ports (a bounded number of times).
cluster_ok=0
for try in 1 2 3; do
  r1=$((20000 + RANDOM % 20000)) r2=$((20000 + RANDOM % 20000)) r3=$((20000 + RANDOM % 20000))
  routes="nats://127.0.0.1:$r1,nats://127.0.0.1:$r2,nats://127.0.0.1:$r3"
  nodes=()
  urls=()
  mons=()
  started=1
  for i in 1 2 3; do
    r=$(eval echo "\$r$i")
    NATS_SOFT=1 nats "n$i-$try" --server_name "n$i" --cluster_name g16test --cluster "nats://127.0.0.1:$r" \
      --routes "$routes" || { started=0; break; }
    nodes+=("$NPID")
    urls+=("nats://127.0.0.1:$NPORT")
    mons+=("$NMON")
  done
  # The cluster is up when every node says its JetStream is healthy (it
  # knows the meta leader).
  for _ in $(seq 300); do
    [ "$started" = 1 ] || break
    healthy=0
    for m in "${mons[@]}"; do
      curl -s -m 5 "http://127.0.0.1:$m/healthz" | grep -q '"ok"' && healthy=$((healthy + 1))
    done
    [ "$healthy" = 3 ] && cluster_ok=1 && break
    sleep 0.1
  done
  [ "$cluster_ok" = 1 ] && break
  kill -KILL "${nodes[@]}" 2>/dev/null
done
if [ "$cluster_ok" = 0 ]; then
  fail "the 3-node cluster did not form"
else
  CU=$(IFS=,; echo "${urls[*]}")
  worker c1 "$CU" --replicas 3 --key "$KEYZ"
  worker c2 "$CU" --replicas 3 --key "$KEYZ"
  jobs_start cl "$CU" z "$Z" 30
  for _ in $(seq 300); do
    [ "$(sum_metric 'g16_proofs_total{key="z"}' "$M_c1" "$M_c2")" -ge 5 ] && break
    sleep 0.05
  done
  kill -KILL "${nodes[0]}"
  jobs_check cl "$Z" "with a node down"
  kill -TERM "$P_c1" "$P_c2"
fi

section "authentication: refused without the token, one clear line"
nats auth --auth s3cret-token
U=nats://127.0.0.1:$NPORT
printf 's3cret-token\n' >"$T/token"
printf 'wrong\n' >"$T/wrong"
expect_error "a worker without the token" "nats://127.0.0.1:$NPORT: Authorization Violation" \
  timeout 60 "$G16" worker --nats "$U" --key "$KEYZ"
expect_error "a client with a wrong token" "Authorization Violation" \
  submit "$U" --token-file "$T/wrong" z "$Z/witness.wtns" "$T/x.json" "$T/y.json"
worker au "$U" --token-file "$T/token" --key "$KEYZ"
mkdir -p "$T/au"
submit "$U" --token-file "$T/token" z "$Z/witness.wtns" "$T/au/proof.json" "$T/au/public.json" 2>/dev/null &&
  verify "$Z" "$T/au" || fail "a job with the token"
nats users --user prover --pass pw
expect_error "a worker without user credentials" "Authorization Violation" \
  timeout 60 "$G16" worker --nats "nats://127.0.0.1:$NPORT" --key "$KEYZ"
worker us "nats://prover:pw@127.0.0.1:$NPORT" --key "$KEYZ"
mkdir -p "$T/us"
submit "nats://prover:pw@127.0.0.1:$NPORT" z "$Z/witness.wtns" "$T/us/proof.json" "$T/us/public.json" 2>/dev/null &&
  verify "$Z" "$T/us" || fail "a job with user credentials"

section "operator mode: a user's --creds (its JWT and nkey seed) proves; none, or another account's, is refused"
# serve --queue takes the same as --queue-creds.
# An operator, accounts and users of its own, made here (nats_creds.py says how).
if python3 "$(dirname "$0")/nats_creds.py" "$T" 2>"$T/creds.err"; then
  NATS_CONF=$T/auth.conf nats creds
  U=nats://127.0.0.1:$NPORT
  for who in worker client; do
    if [ $who = worker ]; then run=(timeout 60 "$G16" worker --nats "$U" --key "$KEYZ"); else
      run=(submit "$U" z "$Z/witness.wtns" "$T/x.json" "$T/y.json"); fi
    expect_error "a $who without creds" "nats://127.0.0.1:$NPORT: Authorization Violation" "${run[@]}"
    expect_error "a $who with a user of an account the server does not know" \
      "nats://127.0.0.1:$NPORT: Authorization Violation" "${run[@]}" --creds "$T/other.creds"
    expect_error "a $who with a creds file that is not there" "^g16: $T/none.creds: No such file" \
      "${run[@]}" --creds "$T/none.creds"
  done
  expect_error "serve --queue without creds" "nats://127.0.0.1:$NPORT: Authorization Violation" \
    timeout 60 "$G16" serve --listen 127.0.0.1:0 --queue "$U" --key "$KEYZ"
  worker cr "$U" --creds "$T/user.creds" --key "$KEYZ"
  mkdir -p "$T/cr"
  submit "$U" --creds "$T/user.creds" z "$Z/witness.wtns" "$T/cr/proof.json" "$T/cr/public.json" 2>"$T/cr/err" &&
    verify "$Z" "$T/cr" || fail "a job with user credentials (creds file): $(cat "$T/cr/err")"
  "$G16" serve --listen 127.0.0.1:0 --queue "$U" --queue-creds "$T/user.creds" --key "$KEYZ" >/dev/null 2>"$T/sqc.log" &
  sqc=$!
  pids+=("$sqc")
  if wait_for "$T/sqc.log" "^g16: listening on"; then
    port=$(sed -n 's/^g16: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/sqc.log")
    status=$(curl -s -m 60 -o "$T/sqc.json" -w '%{http_code}' --data-binary @"$Z/witness.wtns" \
      -H 'Content-Type: application/octet-stream' "http://127.0.0.1:$port/v1/prove/z")
    [ "$status" = 200 ] || fail "serve --queue --queue-creds: status $status ($(head -c 200 "$T/sqc.json"))"
  else
    fail "serve --queue --queue-creds did not start: $(cat "$T/sqc.log")"
  fi
  kill -TERM "$sqc" "$P_cr"
else
  fail "the test's NATS credentials could not be made: $(cat "$T/creds.err")"
fi

section "TLS: the broker's certificate checked against --tls-ca"
(
  cd "$T" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=g16 test CA" &&
    openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj "/CN=127.0.0.1" &&
    printf 'subjectAltName=IP:127.0.0.1\n' >srv.ext &&
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext
) >/dev/null 2>&1 || fail "openssl could not make the test certificates"
nats tls --tls --tlscert "$T/srv.pem" --tlskey "$T/srv.key"
U=nats://127.0.0.1:$NPORT
expect_error "a worker that cannot check the certificate" "nats://127.0.0.1:$NPORT: SSL handshake error" \
  timeout 60 "$G16" worker --nats "$U" --key "$KEYZ"
worker tl "$U" --tls-ca "$T/ca.pem" --key "$KEYZ"
mkdir -p "$T/tl"
submit "$U" --tls-ca "$T/ca.pem" z "$Z/witness.wtns" "$T/tl/proof.json" "$T/tl/public.json" 2>/dev/null &&
  verify "$Z" "$T/tl" || fail "a job over TLS"
kill -TERM "$P_tl"

section "a worker stops on SIGTERM after its job, exit 0"
kill -TERM "$P_us"
wait "$TP_us"
rc=$?
[ "$rc" = 0 ] || fail "a worker stopped by SIGTERM: exit $rc"
grep -q "^g16: stopped$" "$T/us.log" || fail "no stop line in the worker's log"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all queue tests passed"
